/*
 * Turns each capturer creation into a log line and a queued stats event. The report finds its
 * registry's source through one process-wide table, which builds the source on first lookup. The
 * event then waits in that source until the registry collects it.
 */
#include "media_engine/stats/screen_capture_stats_source.h"

#include <mutex>

#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/per_registry_sources.h"

namespace vela::media {

namespace {

PerRegistrySources<ScreenCaptureStatsSource>& ScreenCaptureSources() {
  // Never deleted, so no static destructor can tear the table down at exit while a capture thread
  // still uses it.
  static auto* table = new PerRegistrySources<ScreenCaptureStatsSource>();
  return *table;
}

}  // namespace

std::shared_ptr<ScreenCaptureStatsSource> ScreenCaptureStatsSource::GetForRegistry(
    const std::shared_ptr<WebrtcStatistics>& registry) {
  return ScreenCaptureSources().GetOrCreate(registry, [](WebrtcStatistics* statistics) {
    return std::make_shared<ScreenCaptureStatsSource>(statistics);
  });
}

ScreenCaptureStatsSource::ScreenCaptureStatsSource(WebrtcStatistics* statistics)
    : StatsSource(kModule, statistics) {}

ScreenCaptureStatsSource::~ScreenCaptureStatsSource() { DeregisterStatsSource(); }

void ScreenCaptureStatsSource::ReportScreenCaptureType(const std::string& type) {
  // Held from reading the clock through the push, so no concurrent report slips between an event's
  // timestamp and its queueing.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent event(NowMs(), kModule, "stats", 2);
  event.SetAttribute("screen_capture_type", type);
  PushEvent(event);
}

void ReportCapturerCreated(bool window, const std::shared_ptr<WebrtcStatisticsInterface>& registry) {
  VELA_LOG(INFO) << (window ? "preference window capture is: " : "preference screen capture is: ")
                 << kDesktopCapturerTypeName;
  // Gives null for a null registry or another implementation; the lookup then returns null and the
  // report ends with the log line.
  auto statistics = std::dynamic_pointer_cast<WebrtcStatistics>(registry);
  if (std::shared_ptr<ScreenCaptureStatsSource> source = ScreenCaptureStatsSource::GetForRegistry(statistics))
    source->ReportScreenCaptureType(kDesktopCapturerTypeName);
}

}  // namespace vela::media
