// ScreenCaptureStatsSource ("screen_capture", id "shared"): which kind of
// capturer the desktop capture chose each time it made a screen or window
// capturer, one "stats" event (screen_capture_type) per creation. One source
// per registry, shared by every capturer of that registry's client.
#pragma once

#include <memory>
#include <string>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

class ScreenCaptureStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "screen_capture";

  // Any capture thread: the registry's source, registered once; null
  // without a registry.
  static std::shared_ptr<ScreenCaptureStatsSource> GetForRegistry(
      const std::shared_ptr<WebrtcStatistics>& registry);

  explicit ScreenCaptureStatsSource(WebrtcStatistics* statistics);
  ~ScreenCaptureStatsSource() override;

  void ReportScreenCaptureType(const std::string& type);
};

// What the desktop capture module's base answers for the type of both Linux
// capturers.
inline constexpr char kDesktopCapturerTypeName[] = "unknown";

// A screen or window capturer was just made: logs "preference screen (or
// window) capture is: " with its type and queues the type in the registry's
// source. A registry that is not the media engine's (or none) only logs.
void ReportCapturerCreated(bool window, const std::shared_ptr<WebrtcStatisticsInterface>& registry);

}  // namespace vela::media
