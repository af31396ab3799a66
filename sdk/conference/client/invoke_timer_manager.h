// InvokeTimerManager: time-outs of the signalling operations the conference
// client sends. One InvokeTimer per timed operation name ("join", "leave",
// "publish", "unpublish", "subscribe", "updatesubscribe", "unsubscribe",
// "mute", "unmute") hands out increasing invoke numbers (from 1, per name)
// and remembers which of them are armed. The client takes a number when it
// starts an operation, arms it with a delay and a time-out callback, and
// disarms it when the answer comes. When the delay passes while the number
// is armed, the callback gets Exception 4001 "<name> timeout.". A disarmed
// number stays in the armed map until its delay has passed.
//
// Threads: SDK thread only ("zuv-sdk-main"), fatal check otherwise; the
// time-out runs there as a delayed task that holds only a weak reference to
// its timer, so no time-out is reported once the manager is gone.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "sdk/signal/conference_signaling_channel_interface.h"

namespace zuv::conference {

class InvokeTimer : public std::enable_shared_from_this<InvokeTimer> {
 public:
  static constexpr int32_t kTimeoutError = 4001;

  // Builds the timer on the SDK thread ("Create"); empty when that thread
  // does not take calls.
  static std::shared_ptr<InvokeTimer> Create(const std::string& name);

  explicit InvokeTimer(const std::string& name);
  // Clears the armed map on the SDK thread ("~InvokeTimer").
  ~InvokeTimer();
  InvokeTimer(const InvokeTimer&) = delete;
  InvokeTimer& operator=(const InvokeTimer&) = delete;

  // The next number (after INT32_MAX it starts again at 1).
  int32_t GetInvokeNumber();
  // Arms the number most recently issued, once: false ("SetTimer fail, error
  // invoke number." / "SetTimer fail, invoke number already insert.")
  // otherwise. The callback may be empty: the time-out then reports nothing.
  bool SetTimer(int32_t number, int32_t delay_ms, FailureCallback on_timeout);
  // Disarms an armed or disarmed number still in the map; false ("UnsetTimer
  // fail, error invoke number.") when it is not there.
  bool UnsetTimer(int32_t number);

  const std::string& name() const { return name_; }
  // Numbers in the armed map, armed or disarmed.
  size_t size() const { return armed_.size(); }

 private:
  void OnTimeout(int32_t number, FailureCallback on_timeout);

  const std::string name_;
  int64_t next_invoke_number_ = 1;
  std::map<int32_t, bool> armed_;
};

class InvokeTimerManager {
 public:
  static std::shared_ptr<InvokeTimerManager> Create();

  InvokeTimerManager();
  // Logs "InvokeTimerManager size=" and drops the timers on the SDK thread
  // ("~InvokeTimerManager").
  ~InvokeTimerManager();
  InvokeTimerManager(const InvokeTimerManager&) = delete;
  InvokeTimerManager& operator=(const InvokeTimerManager&) = delete;

  // True with a fresh number in `number` for a timed operation name (exact,
  // case-sensitive); false, `number` untouched, for any other name or when
  // the name's timer cannot be created.
  bool GetInvokeNumber(const std::string& name, int32_t* number);
  // Arm and disarm on the name's timer; false when the name has none.
  bool SetTimer(const std::string& name, int32_t number, int32_t delay_ms, FailureCallback on_timeout);
  bool UnsetTimer(const std::string& name, int32_t number);

  // The name's timer, or null.
  std::shared_ptr<InvokeTimer> timer(const std::string& name) const;
  size_t size() const { return timers_.size(); }

 private:
  std::map<std::string, std::shared_ptr<InvokeTimer>> timers_;
};

}  // namespace zuv::conference
