// The statistics events the detectors raise: one record of the module
// "audio_processing", type 1, the code and name and no extra text, handed
// to the sink's registry (none: the event is dropped). Any thread: the
// registry's ReportEvent is.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "media_engine/stats/stats_registry_interface.h"

namespace vela::media {
class FactoryStatsSources;
}

namespace vela::media::apm {

enum DetectorEvent : int32_t {
  kEventVoicePresence = 18013,  // "detected voice presence"
  kEventMicLevelLow = 18021,    // "mic level low"
  kEventMusicOnce = 18028,      // "detected music"
  kEventNoMusic = 18029,        // "No music detected,"
  kEventMusic = 18030,          // "music detected"
};

// Where a detector's events go: one registry, or whichever registry an
// engine factory's statistics sources hold when the event is raised (the
// client sets it at join, after the factory made its modules). Empty: the
// events are dropped.
class DetectorEventSink {
 public:
  DetectorEventSink() = default;
  DetectorEventSink(std::shared_ptr<WebrtcStatisticsInterface> registry)  // NOLINT(runtime/explicit)
      : registry_(std::move(registry)) {}
  explicit DetectorEventSink(std::shared_ptr<FactoryStatsSources> sources);

  void Report(DetectorEvent code, const char* name) const;

 private:
  std::shared_ptr<WebrtcStatisticsInterface> registry_;
  std::shared_ptr<FactoryStatsSources> sources_;
};

inline void ReportDetectorEvent(const DetectorEventSink& sink, DetectorEvent code, const char* name) {
  sink.Report(code, name);
}

}  // namespace vela::media::apm
