// The named worker thread the scheduling clients post delayed work to (the
// scheduling client's "gslb-client-timer", the HTTP-DNS client's refresh
// thread), behind a small interface so that tests can run the work by hand
// instead of waiting for real delays.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "media_engine/rtc_base/location.h"

namespace vela::rtc {

class SchedulingThread {
 public:
  virtual ~SchedulingThread() = default;
  // Runs `task` on the thread after `delay_ms` (at once when 0 or less),
  // unless it is cleared or the thread is released first.
  virtual void PostDelayed(const ::rtc::Location& posted_from, std::function<void()> task, int delay_ms) = 0;
  // Drops every task still waiting; the thread keeps running.
  virtual void Clear() = 0;
};

using SchedulingThreadFactory = std::function<std::shared_ptr<SchedulingThread>(const std::string& name)>;

// The engine's worker thread of that name: started at once; releasing the
// last reference stops and joins it (also from the thread itself) and
// discards what still waits.
std::shared_ptr<SchedulingThread> MakeSchedulingThread(const std::string& name);

}  // namespace vela::rtc
