// FramingDelayRegistry: the two framing-delay estimators of each frame buffer
// controller of the engine's receive side (patched member
// video/video_stream_buffer_controller.cc), keyed by the controller's address
// from its construction to its destruction, which the controller tells
// through vela_video_framing_delay_stream. For each temporal unit the
// controller releases it adds the unit's assembly time and arrival deviation
// (inter-frame delay) and returns the larger of the two averages, at or above
// which the controller keeps its jitter delay. Each controller's averages are
// logged once a second on its clock.
//
// Instance() fills the hooks; the library does so while it loads.
// Threads: any; each controller calls from its worker queue, a lock guards
// the table.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "media_engine/video_coding/framing_delay_estimator.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace vela::media {

class FramingDelayRegistry {
 public:
  static constexpr int64_t kLogIntervalMs = 1000;

  struct Averages {
    int64_t assembly_ms = 0;
    int64_t arrival_ms = 0;
  };

  // The process's registry; never destroyed (controllers may run while the
  // process exits).
  static FramingDelayRegistry& Instance();

  FramingDelayRegistry() = default;
  FramingDelayRegistry(const FramingDelayRegistry&) = delete;
  FramingDelayRegistry& operator=(const FramingDelayRegistry&) = delete;

  // A controller made, timed by `clock` (not owned, outlives it): fresh
  // estimators, whatever a controller at that address had.
  void Add(const void* controller, webrtc::Clock* clock);
  void Remove(const void* controller);
  // One temporal unit: a negative figure is none. Returns the larger
  // average, -1 for a controller not added.
  int64_t OnFrame(const void* controller, int64_t assembly_ms, int64_t arrival_ms);
  std::optional<Averages> Find(const void* controller) const;
  size_t size() const;

 private:
  struct Entry {
    explicit Entry(webrtc::Clock* clock);
    webrtc::Clock* const clock;
    FramingDelayEstimator assembly;
    FramingDelayEstimator arrival;
    int64_t next_log_ms;
  };

  mutable std::mutex mutex_;
  std::unordered_map<const void*, std::unique_ptr<Entry>> entries_;
};

}  // namespace vela::media
