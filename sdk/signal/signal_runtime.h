// Task runners of the signalling client. Every object of the signalling stack
// (client, dialogs, transactions) runs its delayed and posted work through a
// runner of its own that is bound to the signalling thread; clearing a runner
// drops only that object's queued work. The runtime makes the runners and
// reads the clocks, so tests can drive the whole stack on virtual time.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "media_engine/rtc_base/location.h"

namespace rtc {
class MessageThread;
}  // namespace rtc

namespace zuv::signal {

class SignalTaskRunner {
 public:
  virtual ~SignalTaskRunner() = default;
  // True on the thread the runner is bound to.
  virtual bool IsCurrent() const = 0;
  // Runs `task` on the bound thread after `delay_ms` (now when <= 0).
  virtual void Post(const rtc::Location& from, std::function<void()> task, int delay_ms = 0) = 0;
  // Drops every task of this runner that is still queued.
  virtual void Clear() = 0;
  // Runs `task` on the bound thread and returns after it has run (in place
  // when already there).
  virtual void Invoke(const rtc::Location& from, const std::function<void()>& task) = 0;
  // Number of queued tasks of this runner.
  virtual size_t Pending() const = 0;
};

class SignalRuntime {
 public:
  virtual ~SignalRuntime() = default;
  virtual std::unique_ptr<SignalTaskRunner> CreateRunner(const std::string& name) = 0;
  // Monotonic milliseconds (rtc::TimeMillis in production).
  virtual int64_t NowMs() const = 0;
  // Milliseconds since the Unix epoch.
  virtual int64_t WallClockMs() const = 0;
};

// Runtime over the message-loop thread current at its creation; runners are
// zuv::base::ThreadProxy objects on that thread.
std::shared_ptr<SignalRuntime> CreateThreadSignalRuntime();
std::shared_ptr<SignalRuntime> CreateThreadSignalRuntime(rtc::MessageThread* thread);

}  // namespace zuv::signal
