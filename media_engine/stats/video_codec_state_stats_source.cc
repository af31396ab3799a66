/*
 * Keeps one source for each statistics registry in a process-wide table, and turns each reported
 * exception into a timestamped event pushed through that source.
 */
#include "media_engine/stats/video_codec_state_stats_source.h"

#include <mutex>

#include "media_engine/stats/per_registry_sources.h"

namespace vela::media {

namespace {

PerRegistrySources<VideoCodecStateStatsSource>& CodecStateSources() {
  // Allocated once and never deleted, so no static destructor tears the table down at process exit
  // while another thread may still be looking up a source.
  static auto* table = new PerRegistrySources<VideoCodecStateStatsSource>();
  return *table;
}

}  // namespace

std::shared_ptr<VideoCodecStateStatsSource> VideoCodecStateStatsSource::GetOrCreate(
    const std::shared_ptr<WebrtcStatistics>& registry) {
  return CodecStateSources().GetOrCreate(registry, [](WebrtcStatistics* statistics) {
    return std::make_shared<VideoCodecStateStatsSource>(statistics);
  });
}

VideoCodecStateStatsSource::VideoCodecStateStatsSource(WebrtcStatistics* statistics)
    : StatsSource(kModule, statistics) {}

// Deregisters before the base destructor starts, while this is still a complete
// VideoCodecStateStatsSource.
VideoCodecStateStatsSource::~VideoCodecStateStatsSource() { DeregisterStatsSource(); }

void VideoCodecStateStatsSource::ReportException(const std::string& state_description) {
  StatsEvent event(NowMs(), kModule, "exception", 2);
  event.SetAttribute("state_description", state_description);
  PushEvent(event);
}

}  // namespace vela::media
