// InvokeTimerManager: one-shot time-outs of the client's timed operations
// (join, leave, publish, unpublish, subscribe, updatesubscribe, unsubscribe,
// mute, unmute). Each timer is numbered per operation name; ending it before
// it fires keeps it from firing, and a timer fires at most once. SDK thread
// only; the timers run as delayed tasks on the SDK thread.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sdk/conference/signaling/conference_signaling_channel_interface.h"

namespace zuv::conference {

class InvokeTimerManager : public std::enable_shared_from_this<InvokeTimerManager> {
 public:
  static std::shared_ptr<InvokeTimerManager> Create();

  // The next number of `name` (from 1), or 0 when `name` is not timed.
  int32_t NextId(const std::string& name);
  // Arms timer (name, id): after `timeout_ms` it logs name + " invoke
  // timeout!" and calls `on_timeout` with 4001 name + " timeout.".
  void SetTimer(const std::string& name, int32_t id, int32_t timeout_ms, FailureCallback on_timeout);
  // Ends timer (name, id); true when it was still armed (it will not fire),
  // false when it had fired already or never existed.
  bool EndTimer(const std::string& name, int32_t id);
  size_t armed() const { return timers_.size(); }

 private:
  void Fire(const std::string& name, int32_t id);

  std::map<std::string, int32_t> next_ids_;
  std::map<std::pair<std::string, int32_t>, FailureCallback> timers_;
};

}  // namespace zuv::conference
