/*
 * Routes delay figures from two global hooks to the table entry of the controller they name, and
 * answers with the larger of its two averages. The stream hook makes or replaces an entry when
 * given a clock and drops it when given null; the framing hook feeds the entry. One mutex guards
 * the table and also the estimators inside it, which have no lock of their own.
 */
#include "media_engine/video_coding/framing_delay_registry.h"

#include <algorithm>

#include "media_engine/hooks/engine_hooks.h"
#include "rtc_base/logging.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {

namespace {

void StreamHook(const void* controller, void* clock) {
  if (clock) {
    FramingDelayRegistry::Instance().Add(controller, static_cast<webrtc::Clock*>(clock));
  } else {
    FramingDelayRegistry::Instance().Remove(controller);
  }
}

int64_t FramingHook(const void* controller, int64_t assembly_ms, int64_t arrival_ms) {
  return FramingDelayRegistry::Instance().OnFrame(controller, assembly_ms, arrival_ms);
}

}  // namespace

FramingDelayRegistry& FramingDelayRegistry::Instance() {
  // A local static is initialized once even when several threads arrive together, so the hooks are
  // set a single time, after the registry they lead to exists.
  static FramingDelayRegistry* const registry = [] {
    auto* r = new FramingDelayRegistry();
    vela_video_framing_delay_stream = &StreamHook;
    vela_video_framing_delay = &FramingHook;
    return r;
  }();
  return *registry;
}

// The hooks are filled while the library loads, before any controller is
// made.
[[maybe_unused]] static FramingDelayRegistry& kInstalled = FramingDelayRegistry::Instance();

FramingDelayRegistry::Entry::Entry(webrtc::Clock* c)
    : clock(c), assembly(c), arrival(c), next_log_ms(c->TimeInMilliseconds() + kLogIntervalMs) {}

void FramingDelayRegistry::Add(const void* controller, webrtc::Clock* clock) {
  auto entry = std::make_unique<Entry>(clock);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[controller] = std::move(entry);
}

void FramingDelayRegistry::Remove(const void* controller) {
  // Declared before the lock and so destroyed after it: the entry is freed once the mutex is
  // released.
  std::unique_ptr<Entry> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(controller);
  if (it == entries_.end()) return;
  gone = std::move(it->second);
  entries_.erase(it);
}

int64_t FramingDelayRegistry::OnFrame(const void* controller, int64_t assembly_ms, int64_t arrival_ms) {
  Averages averages;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(controller);
    if (it == entries_.end()) return -1;
    Entry& e = *it->second;
    // A skipped figure leaves its window as it was, and the old average still counts in the
    // result: with arrival at 52, a unit of 60 and -1 can still return 52.
    if (assembly_ms >= 0) e.assembly.AddSample(assembly_ms);
    if (arrival_ms >= 0) e.arrival.AddSample(arrival_ms);
    averages = {e.assembly.GetAverage(), e.arrival.GetAverage()};
    const int64_t now_ms = e.clock->TimeInMilliseconds();
    if (now_ms < e.next_log_ms) return std::max(averages.assembly_ms, averages.arrival_ms);
    // Counted from this frame, not from the missed deadline, so a pause gives one line and no
    // burst: due at 6000 but reached at 9500, the next is due at 10500.
    e.next_log_ms = now_ms + kLogIntervalMs;
  }
  RTC_LOG(LS_INFO) << "framing delay averages, assembly: " << averages.assembly_ms
                   << " ms, arrival: " << averages.arrival_ms << " ms";
  return std::max(averages.assembly_ms, averages.arrival_ms);
}

std::optional<FramingDelayRegistry::Averages> FramingDelayRegistry::Find(const void* controller) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(controller);
  if (it == entries_.end()) return std::nullopt;
  return Averages{it->second->assembly.GetAverage(), it->second->arrival.GetAverage()};
}

size_t FramingDelayRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace vela::media
