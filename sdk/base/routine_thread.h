// RoutineThread: delayed, repeated and one-shot closures on a message-loop
// thread it does not own. One-shot closures go through the routine thread's
// own ThreadProxy; repeated tasks (rtc::QueuedTask) are handled by the
// routine thread itself, which reposts a task with the same delay for as long
// as its Run() returns false.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "absl/functional/any_invocable.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_handler.h"
#include "media_engine/rtc_base/message_thread.h"
#include "media_engine/rtc_base/queued_task.h"
#include "sdk/base/thread_proxy.h"

namespace zuv::base {

class RoutineThread : public rtc::MessageHandler {
 public:
  RoutineThread(const rtc::Location& location, rtc::MessageThread* thread);
  // Removes its messages from the thread and deletes its proxy; the thread
  // is neither stopped nor deleted. With "use_thread_proxy_clear2" on, the
  // removal runs on the thread (which must be running or quitting), so none
  // of its tasks is running there once this returns.
  ~RoutineThread() override;

  RoutineThread(const RoutineThread&) = delete;
  RoutineThread& operator=(const RoutineThread&) = delete;

  // Runs `closure` once on the thread after `delay_ms`.
  void PostTask(const rtc::Location& posted_from,
                absl::AnyInvocable<void()> closure,
                int delay_ms = 0);
  // Runs `task` after `delay_ms`, again after the same delay each time Run()
  // returns false; deletes it after a true.
  void PostDelayed(const rtc::Location& posted_from,
                   std::unique_ptr<rtc::QueuedTask> task,
                   int delay_ms);
  void PostDelayedTask(const rtc::Location& posted_from,
                       absl::AnyInvocable<bool()> closure,
                       int delay_ms);

  // Moves this routine thread's messages with `id` (rtc::MQID_ANY: all), its
  // own and its proxy's, into `removed`; their payloads become the caller's.
  void ClearMessages(uint32_t id, rtc::MessageList* removed);

  void OnMessage(rtc::Message* msg) override;

  ThreadProxy* proxy() const { return proxy_.get(); }
  rtc::MessageThread* thread() const { return thread_; }
  const std::string& creator() const { return creator_; }

 private:
  const std::string creator_;
  rtc::MessageThread* const thread_;
  const bool use_clear2_;
  std::unique_ptr<ThreadProxy> proxy_;
};

}  // namespace zuv::base
