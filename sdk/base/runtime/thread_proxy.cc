/*
 * Routes posts, clears, stops and queries to the ThreadDelegate built in the constructor or, when
 * there is none, straight to the raw thread pointer. A payload travels as the message's pdata with
 * the proxy as handler and comes back through OnMessage(), which runs and deletes it. The proxy
 * does not own the thread, so without a delegate the thread has to outlive every call made here.
 * Clear2() is the one operation that hops onto the thread and blocks its caller until the clear
 * has run there.
 */
#include "sdk/base/runtime/thread_proxy.h"

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {

ThreadProxySwitches ReadThreadProxySwitches() {
  // One snapshot feeds all three switches, so they reflect a single state of the configuration.
  const vela::media::SdkConfig sdk =
      vela::media::GetMvxConfig()->Snapshot(&vela::media::MvxConfig::kSdkConfig);
  ThreadProxySwitches switches;
  switches.clear_message_in_dtor = sdk.thread_proxy_clear_message_in_dtor;
  switches.use_thread_delegate = sdk.use_thread_delegate;
  switches.use_clear2 = sdk.use_thread_proxy_clear2;
  return switches;
}

ThreadProxy::TaskMessage::TaskMessage(Task task,
                                      std::shared_ptr<TimeCostCollector> item,
                                      std::shared_ptr<TimeCostItem> trace)
    : task_(std::move(task)), item_(std::move(item)), trace_(std::move(trace)) {}

void ThreadProxy::TaskMessage::Run() {
  if (trace_) {
    // A trace without an item is still timed but joins no collector. With both, the trace is in
    // the collector before the task receives it.
    if (item_) item_->Add(trace_);
    trace_->Start();
    task_(item_);
    trace_->Stop();
  } else {
    task_(item_);
  }
}

ThreadProxy::ThreadProxy(const rtc::Location& location, rtc::MessageThread* thread)
    : ThreadProxy(location, thread, ReadThreadProxySwitches()) {}

ThreadProxy::ThreadProxy(const rtc::Location& location,
                         rtc::MessageThread* thread,
                         const ThreadProxySwitches& switches)
    : creator_(location.ToString()), thread_(thread), switches_(switches) {
  VELA_LOG_T(INFO) << "ThreadProxy::ctor, created from " << creator_;
  if (switches_.use_thread_delegate) delegate_ = ThreadDelegate::Create(thread_);
}

ThreadProxy::~ThreadProxy() {
  VELA_LOG_T(INFO) << "ThreadProxy::~dtor, created from " << creator_;
  // Has to precede the reset below: Clear2() picks its path by delegate_, and a null one would
  // send it to the raw thread pointer.
  if (switches_.clear_message_in_dtor) Clear2();
  delegate_.reset();
  // The message-handler base withdraws whatever is still addressed to us.
}

void ThreadProxy::Post(const rtc::Location& posted_from, Runnable* message) {
  if (delegate_)
    delegate_->Post(posted_from, this, 0, message, false);
  else
    thread_->Post(posted_from, this, 0, message);
}

void ThreadProxy::PostDelayed(const rtc::Location& posted_from, Runnable* message, int delay_ms) {
  if (delegate_)
    delegate_->PostDelayed(posted_from, delay_ms, this, 0, message);
  else
    thread_->PostDelayed(posted_from, delay_ms, this, 0, message);
}

void ThreadProxy::PostTask(const rtc::Location& posted_from,
                           Task task,
                           std::shared_ptr<TimeCostCollector> item,
                           std::shared_ptr<TimeCostItem> trace) {
  Post(posted_from, new TaskMessage(std::move(task), std::move(item), std::move(trace)));
}

void ThreadProxy::OnMessage(rtc::Message* msg) {
  Runnable* runnable = static_cast<Runnable*>(msg->pdata);
  // Detached before the run, so the message no longer refers to a payload that is deleted here.
  // After Run() only the local pointer is used, no member of the proxy.
  msg->pdata = nullptr;
  if (runnable == nullptr) return;
  runnable->Run();
  delete runnable;
}

void ThreadProxy::Clear(uint32_t id, rtc::MessageList* removed) {
  if (delegate_)
    delegate_->Clear(this, id, removed);
  else
    thread_->Clear(this, id, removed);
}

void ThreadProxy::ClearAll() {
  if (switches_.use_clear2)
    Clear2();
  else
    Clear(rtc::MQID_ANY, nullptr);
}

void ThreadProxy::Clear2() {
  // Compares addresses only: with a delegate the thread may already be gone.
  if (rtc::Thread::Current() == thread_) {
    Clear(rtc::MQID_ANY, nullptr);
    return;
  }
  // The lambda clears on thread_ directly, because a delegate orphaned while the call is pinned
  // would ignore a Clear(). When the thread is already gone, Invoke() runs nothing and its result
  // is ignored.
  if (delegate_) {
    // The delegate pins the thread for the call without holding its lock, so
    // a task running there may still post through this proxy meanwhile.
    delegate_->Invoke(rtc::Location("Clear2", "../../talk/zuv/sdk/base/thread_proxy.cc:79"),
                      [this] { thread_->Clear(this, rtc::MQID_ANY); });
    return;
  }
  thread_->Invoke<void>(rtc::Location("Clear2", "../../talk/zuv/sdk/base/thread_proxy.cc:83"),
                        [this] { Clear(rtc::MQID_ANY, nullptr); });
}

void ThreadProxy::Stop() {
  if (delegate_)
    delegate_->Stop();
  else
    thread_->Stop();
}

size_t ThreadProxy::size() {
  // Counts what is pending on the whole thread, including messages for other handlers.
  return delegate_ ? delegate_->size() : thread_->pending_count();
}

bool ThreadProxy::IsCurrentThread() {
  return delegate_ ? delegate_->IsCurrent() : thread_->IsCurrent();
}

}  // namespace zuv::base
