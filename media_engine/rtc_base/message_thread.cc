/*
 * Layers a queue of handler messages over Thread. Messages wait in this class's own lists, and
 * each queued one comes with a base-class task, a pump, that calls DispatchNext(). A pump belongs
 * to no particular message but takes the next one, so a cleared message leaves a spare pump to be
 * counted off. Send() goes through sendlist_ instead and blocks until its record is dispatched,
 * withdrawn or dropped by Quit(). The lists and counters are guarded by mutex_, which is released
 * before handlers, callbacks and payload destructors run, since these may call back into the
 * thread.
 */
#include "media_engine/rtc_base/message_thread.h"

#include <algorithm>
#include <condition_variable>

#include "api/units/time_delta.h"
#include "rtc_base/internal/default_socket_server.h"
#include "rtc_base/logging.h"
#include "rtc_base/null_socket_server.h"
#include "rtc_base/strings/string_builder.h"
#include "rtc_base/time_utils.h"

namespace rtc {

namespace {

// Every live MessageThread, for handlers withdrawing their messages.
struct ThreadRegistry {
  std::mutex mutex;
  std::vector<MessageThread*> threads;
};

ThreadRegistry& Registry() {
  // Never deleted, so that threads and handlers destroyed during static destruction still find it.
  static ThreadRegistry* registry = new ThreadRegistry();
  return *registry;
}

// Set only while Run() is active, so it is null on a thread that runs no MessageThread.
thread_local MessageThread* current_message_thread = nullptr;

bool SameDelegate(const std::weak_ptr<ThreadDestroyObserver>& a,
                  const std::weak_ptr<ThreadDestroyObserver>& b) {
  // Compares ownership, not objects, so an expired delegate is still recognised when lock() would
  // give only null.
  return !a.owner_before(b) && !b.owner_before(a);
}

// Runs a functor as a message; never outlives the Send that uses it.
class FunctorMessageHandler final : public MessageHandler {
 public:
  // Passing false skips the withdrawal sweep: Send() returns only when its record has left the
  // send list, so no queue still points here.
  explicit FunctorMessageHandler(FunctionView<void()> functor)
      : MessageHandler(false), functor_(functor) {}
  void OnMessage(Message*) override { functor_(); }

 private:
  FunctionView<void()> functor_;
};

}  // namespace

// Auto-reset wake-up of a thread blocked in Send().
struct MessageThread::SyncWaiter {
  void Signal() {
    std::lock_guard<std::mutex> lock(mutex);
    // The flag keeps a wake-up that arrives before the thread starts to wait; a bare notify would
    // be lost.
    signaled = true;
    cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool signaled = false;  // guarded by mutex
};

// One per blocked Send(), while the waiter may be shared by several nested ones of a thread. The
// flag done tells the end of this send from a wake-up for another reason.
struct MessageThread::SendCompletion {
  explicit SendCompletion(std::shared_ptr<SyncWaiter> w) : waiter(std::move(w)) {}

  void Complete() {
    std::lock_guard<std::mutex> lock(waiter->mutex);
    done = true;
    waiter->signaled = true;
    waiter->cv.notify_all();
  }

  const std::shared_ptr<SyncWaiter> waiter;
  bool done = false;  // guarded by waiter->mutex
};

std::unique_ptr<MessageThread> MessageThread::Create() {
  return std::make_unique<MessageThread>(std::make_unique<NullSocketServer>());
}

std::unique_ptr<MessageThread> MessageThread::CreateWithSocketServer() {
  return std::make_unique<MessageThread>(CreateDefaultSocketServer());
}

MessageThread* MessageThread::Current() {
  return current_message_thread;
}

MessageThread::MessageThread(std::unique_ptr<SocketServer> ss)
    : Thread(std::move(ss), /*do_init=*/false),
      waiter_(std::make_shared<SyncWaiter>()),
      delegates_(std::make_shared<ThreadDelegateRegistry>()) {
  // The base constructor was told not to initialise, so it has to happen here.
  DoInit();
  ThreadRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.threads.push_back(this);
}

MessageThread::~MessageThread() {
  // Observers hear of the end first, before anything is torn down. Stop() then ends the loop, and
  // only after that is the object taken from the registry and emptied.
  delegates_->NotifyDestroy(this);
  Stop();
  {
    ThreadRegistry& registry = Registry();
    // A handler's sweep holds this mutex throughout, so the destructor waits for a running sweep,
    // and later ones no longer find this thread.
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& threads = registry.threads;
    threads.erase(std::remove(threads.begin(), threads.end(), this), threads.end());
  }
  std::vector<SendRecord> sends;
  MessageList posted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ExtractLocked(nullptr, MQID_ANY, &sends, &posted);
  }
  for (SendRecord& send : sends) send.completion->Complete();
  for (Message& msg : posted) delete msg.pdata;
}

void MessageThread::Run() {
  current_message_thread = this;
  Thread::Run();
  current_message_thread = nullptr;
}

void MessageThread::Post(const Location& posted_from,
                         MessageHandler* phandler,
                         uint32_t id,
                         MessageData* pdata,
                         bool time_sensitive) {
  Message msg;
  msg.posted_from = posted_from;
  msg.phandler = phandler;
  msg.message_id = id;
  msg.pdata = pdata;
  if (time_sensitive) msg.ts_sensitive = TimeMillis() + kMaxMsgLatencyMs;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quitting_) {
      posted_.push_back(msg);
      ++stats_.posted;
      // Counted under the same lock that queues the message and before the task exists, so the
      // decrement in DispatchNext() cannot come first.
      ++pumps_;
      queued = true;
    }
  }
  if (!queued) {
    // Posting hands over the payload even when the thread is quitting, so it is deleted here,
    // after the lock is released.
    delete pdata;
    return;
  }
  Thread::PostTask([this] { DispatchNext(); });
}

void MessageThread::PostDelayed(const Location& posted_from,
                                int delay_ms,
                                MessageHandler* phandler,
                                uint32_t id,
                                MessageData* pdata) {
  int64_t delay = std::max(delay_ms, 0);
  PostDelayedInternal(posted_from, delay, TimeMillis() + delay, phandler, id, pdata);
}

void MessageThread::PostAt(const Location& posted_from,
                           int64_t run_at_ms,
                           MessageHandler* phandler,
                           uint32_t id,
                           MessageData* pdata) {
  // A time already past gives a delay of 0 but stays the sort key: at 1000, a message for 900 is
  // queued ahead of one for 950.
  int64_t delay = std::max<int64_t>(run_at_ms - TimeMillis(), 0);
  PostDelayedInternal(posted_from, delay, run_at_ms, phandler, id, pdata);
}

void MessageThread::PostDelayedInternal(const Location& posted_from,
                                        int64_t delay_ms,
                                        int64_t run_at_ms,
                                        MessageHandler* phandler,
                                        uint32_t id,
                                        MessageData* pdata) {
  Message msg;
  msg.posted_from = posted_from;
  msg.phandler = phandler;
  msg.message_id = id;
  msg.pdata = pdata;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quitting_) {
      // The sequence number keeps messages due in the same millisecond apart and in posting order:
      // (500, 3) runs before (500, 4). With the time alone as key, emplace would drop the second.
      delayed_.emplace(DelayedKey(run_at_ms, delayed_seq_++), msg);
      ++stats_.delayed;
      ++pumps_;
      queued = true;
    }
  }
  if (!queued) {
    delete pdata;
    return;
  }
  Thread::PostDelayedTask([this] { DispatchNext(); }, webrtc::TimeDelta::Millis(delay_ms));
}

// Parks the front message in peeked_ and hands out a copy; the payload still belongs to the queue.
// Repeated calls give the same message until it is dispatched or cleared, and a null msg only asks
// whether there is one.
bool MessageThread::Peek(Message* msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!peeked_) {
    MoveDueDelayedLocked(TimeMillis());
    if (posted_.empty()) return false;
    peeked_ = posted_.front();
    posted_.pop_front();
  }
  if (msg) *msg = *peeked_;
  return true;
}

// Due messages join the end of the posted list, behind those already there. At 100, entries for 90
// and 100 move and one for 101 stays. The map is sorted by time, so the first entry not yet due
// ends the loop.
void MessageThread::MoveDueDelayedLocked(int64_t now_ms) {
  while (!delayed_.empty() && delayed_.begin()->first.first <= now_ms) {
    posted_.push_back(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
  }
}

void MessageThread::DispatchNext() {
  Message msg;
  bool have = false;
  int64_t repump_in_ms = -1;
  std::string stats_line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --pumps_;
    if (quitting_) return;
    int64_t now = TimeMillis();
    // Built under the lock but logged after its release, so that log sinks do not run with mutex_
    // held.
    stats_line = TakeStatsLineLocked(now);
    if (peeked_) {
      msg = *peeked_;
      peeked_.reset();
      have = true;
    } else {
      MoveDueDelayedLocked(now);
      if (!posted_.empty()) {
        msg = posted_.front();
        posted_.pop_front();
        have = true;
      } else if (spare_pumps_ > 0) {
        // A spare pump is used up only when nothing is ready. With three messages posted and one
        // cleared, two pumps dispatch, and the third finds the list empty and brings the spare
        // count from 1 to 0.
        --spare_pumps_;
      } else if (!delayed_.empty()) {
        // A pump that fires at 1003 for a message due at 1005 is queued again for 2 ms. It was
        // counted off above, so it is counted anew.
        repump_in_ms = std::max<int64_t>(delayed_.begin()->first.first - now, 0);
        ++pumps_;
      }
    }
    if (have) ++stats_.processed;
  }
  if (!stats_line.empty()) RTC_LOG(LS_INFO) << stats_line;
  if (have) {
    Dispatch(&msg);
  } else if (repump_in_ms >= 0) {
    // Every message has its own pump; this one only guards against a pump
    // that fired before its message was due. A pump whose message was
    // cleared ends above: waiting on, it would wake with every delayed
    // message after, for as long as one is pending.
    Thread::PostDelayedTask([this] { DispatchNext(); },
                            webrtc::TimeDelta::Millis(repump_in_ms));
  }
}

void MessageThread::Dispatch(Message* msg) {
  // With no handler there is nobody to take the payload, so it is deleted whatever the message id.
  if (msg->phandler == nullptr) {
    delete msg->pdata;
    return;
  }
  msg->phandler->OnMessage(msg);
}

std::string MessageThread::TakeStatsLineLocked(int64_t now_ms) {
  // An interval of 0 or less turns the line off. The check is made only when a pump runs, so a
  // window can last longer than the interval; that is why its real length is printed.
  if (stats_interval_ms_ <= 0 || now_ms - stats_window_start_ms_ < stats_interval_ms_)
    return std::string();
  StringBuilder sb;
  sb << "thread[" << name() << "] queue stats, posted list size:" << posted_.size()
     << ", posted:" << stats_.posted << ", processed:" << stats_.processed
     << ", delayed:" << stats_.delayed << ", cleared:" << stats_.cleared
     << ", sent:" << stats_.sent << ", interval ms:" << (now_ms - stats_window_start_ms_);
  stats_ = Stats();
  stats_window_start_ms_ = now_ms;
  return sb.Release();
}

void MessageThread::SetQueueStatsIntervalMs(int interval_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  stats_interval_ms_ = interval_ms;
  // The window restarts with the counters, so the first line under the new interval covers nothing
  // from before.
  stats_window_start_ms_ = TimeMillis();
  stats_ = Stats();
}

// Needs mutex_ held. The output lists are appended to and may already hold messages of other
// threads, so the counts are taken as differences. Nothing is completed or deleted here; the
// callers do that once the lock is released.
void MessageThread::ExtractLocked(MessageHandler* phandler,
                                  uint32_t id,
                                  std::vector<SendRecord>* sends,
                                  MessageList* posted) {
  size_t before = sends->size() + posted->size();
  const size_t posted_before = posted->size();
  for (auto it = sendlist_.begin(); it != sendlist_.end();) {
    if (it->msg.Match(phandler, id)) {
      sends->push_back(std::move(*it));
      it = sendlist_.erase(it);
    } else {
      ++it;
    }
  }
  if (peeked_ && peeked_->Match(phandler, id)) {
    posted->push_back(*peeked_);
    peeked_.reset();
  }
  for (auto it = posted_.begin(); it != posted_.end();) {
    if (it->Match(phandler, id)) {
      // The successor is taken first, because after the splice the iterator walks the other list.
      auto next = std::next(it);
      posted->splice(posted->end(), posted_, it);
      it = next;
    } else {
      ++it;
    }
  }
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->second.Match(phandler, id)) {
      posted->push_back(it->second);
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
  // Withdrawn sends count as cleared but leave no spare pump, as their task calls ReceiveSends().
  // One send and two posted messages add 3 here and 2 below.
  stats_.cleared += sends->size() + posted->size() - before;
  // Each taken message leaves its pump queued.
  spare_pumps_ += posted->size() - posted_before;
}

void MessageThread::Clear(MessageHandler* phandler, uint32_t id, MessageList* removed) {
  std::vector<SendRecord> sends;
  MessageList posted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ExtractLocked(phandler, id, &sends, &posted);
  }
  // A withdrawn sender is released without its handler having run, and Send() returns nothing that
  // would tell it so. Its payload is not deleted here.
  for (SendRecord& send : sends) {
    if (removed) removed->push_back(send.msg);
    send.completion->Complete();
  }
  // With a list given, the caller takes over the posted payloads; without one they are deleted.
  if (removed) {
    removed->splice(removed->end(), posted);
  } else {
    for (Message& msg : posted) delete msg.pdata;
  }
}

void MessageThread::ClearWithCallback(MessageHandler* phandler,
                                      uint32_t id,
                                      const ClearCallback& callback) {
  std::vector<SendRecord> sends;
  MessageList posted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ExtractLocked(phandler, id, &sends, &posted);
  }
  if (callback) {
    if (!sends.empty() || !posted.empty()) {
      MessageList sent;
      for (const SendRecord& send : sends) sent.push_back(send.msg);
      // Senders are released only after the callback, so they are still blocked while it looks at
      // their messages. The posted messages are moved into it together with their payloads. With
      // nothing withdrawn it is not called.
      callback(std::move(sent), std::move(posted));
    }
  } else {
    for (Message& msg : posted) delete msg.pdata;
  }
  for (SendRecord& send : sends) send.completion->Complete();
}

void MessageThread::WithdrawFromAllThreads(MessageHandler* phandler) {
  std::vector<SendRecord> sends;
  MessageList posted;
  {
    ThreadRegistry& registry = Registry();
    // Lock order is the registry first, then a thread's mutex_. Both are released before payloads
    // are deleted, since a payload's destructor may destroy another handler and come back here.
    std::lock_guard<std::mutex> registry_lock(registry.mutex);
    for (MessageThread* thread : registry.threads) {
      std::lock_guard<std::mutex> lock(thread->mutex_);
      thread->ExtractLocked(phandler, MQID_ANY, &sends, &posted);
    }
  }
  for (SendRecord& send : sends) send.completion->Complete();
  for (Message& msg : posted) delete msg.pdata;
}

void MessageThread::Send(const Location& posted_from,
                         MessageHandler* phandler,
                         uint32_t id,
                         MessageData* pdata) {
  Message msg;
  msg.posted_from = posted_from;
  msg.phandler = phandler;
  msg.message_id = id;
  msg.pdata = pdata;
  // On its own thread the handler runs at once, ahead of what is queued; waiting would block the
  // only thread that could serve it.
  if (IsCurrent()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quitting_) return;
      ++stats_.sent;
    }
    Dispatch(&msg);
    return;
  }

  MessageThread* current = Current();
  // A calling message thread waits on its own waiter, the one signalled when others send to it.
  // Two threads sending to each other can thus serve each other's message while both are blocked.
  std::shared_ptr<SyncWaiter> waiter =
      current ? current->waiter_ : std::make_shared<SyncWaiter>();
  auto completion = std::make_shared<SendCompletion>(waiter);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quitting_) return;
    sendlist_.push_back(SendRecord{msg, completion});
    ++stats_.sent;
  }
  // The target serves it from its loop, or from its own Send() wait.
  waiter_->Signal();
  Thread::PostTask([this] { ReceiveSends(); });

  while (true) {
    // Called without the waiter's mutex, as handlers run in it. A send that arrives just
    // afterwards leaves signaled set, so the wait below ends at once.
    if (current) current->ReceiveSends();
    std::unique_lock<std::mutex> lock(waiter->mutex);
    // Checked before waiting, because a nested Send() from a handler served above shares this
    // waiter and may have used up the signal that announced this completion.
    if (completion->done) break;
    waiter->cv.wait(lock, [&] { return waiter->signaled; });
    waiter->signaled = false;
    if (completion->done) break;
  }
}

void MessageThread::ReceiveSends() {
  while (true) {
    SendRecord send;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sendlist_.empty()) return;
      send = std::move(sendlist_.front());
      // Records are taken one at a time, so a handler may itself send, or clear those still
      // waiting. The task and a blocked Send() can both get here; the later one finds the list
      // empty.
      sendlist_.pop_front();
    }
    Dispatch(&send.msg);
    send.completion->Complete();
  }
}

// The handler can live on the stack because Send() blocks. On a thread that is quitting the
// functor is not run and the call still returns.
void MessageThread::InvokeInternal(const Location& posted_from, FunctionView<void()> functor) {
  FunctorMessageHandler handler(functor);
  Send(posted_from, &handler);
}

void MessageThread::Quit() {
  std::vector<SendRecord> sends;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock that empties the send list: a concurrent Send() is either in the
    // list and released below, or sees the flag and returns.
    quitting_ = true;
    for (SendRecord& send : sendlist_) sends.push_back(std::move(send));
    sendlist_.clear();
  }
  Thread::Quit();
  // Synchronous payloads stay with their senders.
  for (SendRecord& send : sends) send.completion->Complete();
}

void MessageThread::Stop() {
  Quit();
  // A thread cannot join itself, so from its own loop this only quits.
  if (IsCurrent()) return;
  Join();
}

void MessageThread::Restart() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quitting_ = false;
  }
  Thread::Restart();
}

size_t MessageThread::pending_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A peeked message has left the posted list and is added separately; waiting sends are not
  // included.
  return posted_.size() + delayed_.size() + (peeked_ ? 1u : 0u);
}

size_t MessageThread::pending_pumps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pumps_;
}

size_t MessageThread::pending_send_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sendlist_.size();
}

void MessageThread::RegisterDelegate(std::weak_ptr<ThreadDestroyObserver> delegate) {
  delegates_->Register(std::move(delegate));
}

void MessageThread::UnregisterDelegate(const std::weak_ptr<ThreadDestroyObserver>& delegate) {
  delegates_->Unregister(delegate);
}

size_t MessageThread::delegate_count() const {
  return delegates_->size();
}

bool ThreadDelegateRegistry::Register(std::weak_ptr<ThreadDestroyObserver> delegate) {
  CritScope cs(&lock_);
  // False only after the destroy notification; registering the same delegate twice keeps one entry
  // and returns true.
  if (closed_) return false;
  for (const auto& entry : delegates_) {
    if (SameDelegate(entry, delegate)) return true;
  }
  delegates_.push_back(std::move(delegate));
  return true;
}

void ThreadDelegateRegistry::Unregister(const std::weak_ptr<ThreadDestroyObserver>& delegate) {
  CritScope cs(&lock_);
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                  [&](const std::weak_ptr<ThreadDestroyObserver>& entry) {
                                    return SameDelegate(entry, delegate);
                                  }),
                   delegates_.end());
}

size_t ThreadDelegateRegistry::size() const {
  CritScope cs(&lock_);
  return delegates_.size();
}

void ThreadDelegateRegistry::NotifyDestroy(MessageThread* thread) {
  CritScope cs(&lock_);
  closed_ = true;
  std::vector<std::weak_ptr<ThreadDestroyObserver>> delegates;
  // The loop works on a local list, so a change to the member list cannot disturb it.
  delegates.swap(delegates_);
  // A delegate whose destructor is running can no longer be locked and is
  // skipped; it leaves this registry, not the thread, so it never waits for us.
  for (const auto& weak : delegates) {
    if (std::shared_ptr<ThreadDestroyObserver> delegate = weak.lock())
      delegate->OnThreadDestroy(thread);
  }
}

}  // namespace rtc
