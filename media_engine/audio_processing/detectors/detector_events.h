// The statistics events the detectors raise: one record of the module
// "audio_processing", type 1, the code and name and no extra text, handed
// to the registry the owner gave (none: the event is dropped). Any thread:
// the registry's ReportEvent is.
#pragma once

#include <cstdint>
#include <memory>

#include "media_engine/stats/stats_registry_interface.h"

namespace vela::media::apm {

enum DetectorEvent : int32_t {
  kEventVoicePresence = 18013,  // "detected voice presence"
  kEventMicLevelLow = 18021,    // "mic level low"
  kEventMusicOnce = 18028,      // "detected music"
  kEventNoMusic = 18029,        // "No music detected,"
  kEventMusic = 18030,          // "music detected"
};

inline void ReportDetectorEvent(const std::shared_ptr<WebrtcStatisticsInterface>& registry, DetectorEvent code,
                                const char* name) {
  if (registry) registry->ReportEvent(StatsItem("audio_processing", 1, code, name, ""));
}

}  // namespace vela::media::apm
