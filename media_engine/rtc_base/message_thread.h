// rtc::MessageThread: the media engine's message-loop thread with the
// handler/message interface (post, delayed post, clear, synchronous send and
// invoke), queue statistics and destruction notification for delegates.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "api/function_view.h"
#include "media_engine/rtc_base/critical_section.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_handler.h"
#include "rtc_base/socket_server.h"
#include "rtc_base/thread.h"

namespace rtc {

class MessageThread;

// Something that holds on to a MessageThread and must learn of its end
// (the SDK's thread delegate derives from this).
class ThreadDestroyObserver {
 public:
  virtual ~ThreadDestroyObserver() = default;
  // Called from the thread's destructor, before its loop stops.
  virtual void OnThreadDestroy(MessageThread* thread) = 0;
};

// The delegate list of one MessageThread. It is shared with the delegates, so
// a delegate can leave it at any time, also while or after the thread is
// destroyed, without touching the thread itself.
class ThreadDelegateRegistry {
 public:
  // Appends `delegate` unless it is already listed. False once the thread has
  // announced its destruction: the delegate will never be told.
  bool Register(std::weak_ptr<ThreadDestroyObserver> delegate);
  void Unregister(const std::weak_ptr<ThreadDestroyObserver>& delegate);
  size_t size() const;

 private:
  friend class MessageThread;
  // Under the registry lock: closes the list and tells every delegate that is
  // still alive, in registration order.
  void NotifyDestroy(MessageThread* thread);

  CriticalSection lock_;
  bool closed_ = false;                                           // guarded by lock_
  std::vector<std::weak_ptr<ThreadDestroyObserver>> delegates_;  // guarded by lock_
};

class MessageThread : public Thread {
 public:
  // Latency allowed to a time-sensitive message.
  static constexpr int kMaxMsgLatencyMs = 150;

  // Callback form of Clear(): removed synchronously sent messages, then the
  // removed posted and delayed ones. Both lists belong to the callback.
  using ClearCallback = std::function<void(MessageList sent, MessageList posted)>;

  // A thread without socket input/output.
  static std::unique_ptr<MessageThread> Create();
  // A thread over the default (physical) socket server.
  static std::unique_ptr<MessageThread> CreateWithSocketServer();
  // The MessageThread the caller runs on, or null.
  static MessageThread* Current();

  explicit MessageThread(std::unique_ptr<SocketServer> ss);
  // Notifies live delegates, then stops the thread; messages still queued are
  // deleted without running.
  ~MessageThread() override;

  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;

  using Thread::SetName;
  bool SetName(absl::string_view name) { return Thread::SetName(name, nullptr); }

  // Queues a message. The payload belongs to the queue until dispatch, then to
  // the handler. Posting to a quitting thread deletes the payload.
  void Post(const Location& posted_from,
            MessageHandler* phandler,
            uint32_t id = 0,
            MessageData* pdata = nullptr,
            bool time_sensitive = false);
  void PostDelayed(const Location& posted_from,
                   int delay_ms,
                   MessageHandler* phandler,
                   uint32_t id = 0,
                   MessageData* pdata = nullptr);
  // `run_at_ms` is on the rtc::TimeMillis() clock.
  void PostAt(const Location& posted_from,
              int64_t run_at_ms,
              MessageHandler* phandler,
              uint32_t id = 0,
              MessageData* pdata = nullptr);

  // Moves the next due message into the peek slot (it stays pending and is
  // the next to be dispatched) and copies it to `msg`. False when none is due.
  bool Peek(Message* msg);

  // Removes the messages of `phandler` (null: every handler) with `id`
  // (MQID_ANY: every id). With `removed` the messages are appended to it and
  // their payloads belong to the caller; without, posted payloads are deleted.
  // Removed synchronous sends are marked done and their senders released.
  void Clear(MessageHandler* phandler,
             uint32_t id = MQID_ANY,
             MessageList* removed = nullptr);

  // Callback form: the callback is called once, after the queue lock is
  // released, when anything was removed. Senders of removed synchronous
  // messages stay blocked until the callback has returned and are released
  // then, without their message having run.
  template <class F,
            std::enable_if_t<std::is_invocable_v<F&, MessageList, MessageList>, int> = 0>
  void Clear(MessageHandler* phandler, uint32_t id, F&& callback) {
    ClearWithCallback(phandler, id, ClearCallback(std::forward<F>(callback)));
  }

  // Dispatches the message on this thread and returns once it has run. The
  // payload stays with the caller. On this thread it runs in place; to a
  // quitting thread it returns without running. While waiting, a caller that
  // is itself a MessageThread keeps serving the synchronous calls sent to it,
  // so two threads invoking each other at the same time do not deadlock.
  void Send(const Location& posted_from,
            MessageHandler* phandler,
            uint32_t id = 0,
            MessageData* pdata = nullptr);

  // Runs `functor` on this thread, as Send() does, and returns its result
  // (a value-initialised one when the thread was quitting).
  template <class ReturnT>
  ReturnT Invoke(const Location& posted_from, FunctionView<ReturnT()> functor) {
    if constexpr (std::is_void_v<ReturnT>) {
      InvokeInternal(posted_from, functor);
    } else {
      ReturnT result{};
      InvokeInternal(posted_from, [&functor, &result] { result = functor(); });
      return result;
    }
  }

  // Quit(): stop dispatching; pending senders are released.
  void Quit() override;
  // Quit and join. Queued messages do not run. On the thread itself it only
  // quits.
  void Stop() override;
  void Restart() override;

  // Posted + delayed messages, plus one when a peeked message waits.
  size_t pending_count() const;
  // Synchronous calls from other threads waiting to be served.
  size_t pending_send_count() const;
  // Wake-ups (pump tasks) queued on the underlying task queue and not yet
  // run: one per posted or delayed message, none left by a cleared one.
  size_t pending_pumps() const;

  // > 0: at most once per interval the thread logs at info its name, its
  // posted list length and its posted/processed/delayed/cleared/sent counts
  // since the previous report. 0 turns it off (the default).
  void SetQueueStatsIntervalMs(int interval_ms);

  // Delegates are held weakly; registering one twice keeps one entry.
  void RegisterDelegate(std::weak_ptr<ThreadDestroyObserver> delegate);
  void UnregisterDelegate(const std::weak_ptr<ThreadDestroyObserver>& delegate);
  size_t delegate_count() const;
  const std::shared_ptr<ThreadDelegateRegistry>& delegate_registry() const {
    return delegates_;
  }

  // Removes every message of `phandler` from every live MessageThread.
  static void WithdrawFromAllThreads(MessageHandler* phandler);

 protected:
  void Run() override;

 private:
  struct SyncWaiter;
  struct SendCompletion;
  struct SendRecord {
    Message msg;
    std::shared_ptr<SendCompletion> completion;
  };
  struct Stats {
    uint64_t posted = 0;
    uint64_t delayed = 0;
    uint64_t processed = 0;
    uint64_t cleared = 0;
    uint64_t sent = 0;
  };
  using DelayedKey = std::pair<int64_t, uint64_t>;  // due time, sequence

  void PostDelayedInternal(const Location& posted_from,
                           int64_t delay_ms,
                           int64_t run_at_ms,
                           MessageHandler* phandler,
                           uint32_t id,
                           MessageData* pdata);
  void InvokeInternal(const Location& posted_from, FunctionView<void()> functor);
  void ClearWithCallback(MessageHandler* phandler, uint32_t id, const ClearCallback& callback);
  // Takes matching messages out of the queues (caller holds mutex_).
  void ExtractLocked(MessageHandler* phandler,
                     uint32_t id,
                     std::vector<SendRecord>* sends,
                     MessageList* posted);
  void MoveDueDelayedLocked(int64_t now_ms);
  std::string TakeStatsLineLocked(int64_t now_ms);
  // Pump tasks run on this thread through rtc::Thread's task queue.
  void DispatchNext();
  void ReceiveSends();
  void Dispatch(Message* msg);

  mutable std::mutex mutex_;
  bool quitting_ = false;                          // guarded by mutex_
  MessageList posted_;                             // guarded by mutex_
  std::map<DelayedKey, Message> delayed_;          // guarded by mutex_
  uint64_t delayed_seq_ = 0;                       // guarded by mutex_
  std::optional<Message> peeked_;                  // guarded by mutex_
  std::list<SendRecord> sendlist_;                 // guarded by mutex_
  int stats_interval_ms_ = 0;                      // guarded by mutex_
  int64_t stats_window_start_ms_ = 0;              // guarded by mutex_
  Stats stats_;                                    // guarded by mutex_
  // Pumps queued and not yet run, and how many of them lost their message
  // to a Clear: such a pump ends when it finds nothing due instead of
  // waiting on for the next delayed message, which has a pump of its own.
  size_t pumps_ = 0;                               // guarded by mutex_
  size_t spare_pumps_ = 0;                         // guarded by mutex_

  // Woken when a synchronous call arrives for this thread or one it made ends.
  const std::shared_ptr<SyncWaiter> waiter_;

  const std::shared_ptr<ThreadDelegateRegistry> delegates_;
};

}  // namespace rtc
