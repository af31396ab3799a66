// VideoCodecStateStatsSource ("video_codec_state", id "shared"): exceptional
// states of the video codecs, today a video encoder or decoder call that the
// blocked-call watchdog found still running past its time-out ("exception",
// state_description "<call>_blocked"). One source per registry, made on first
// use; no periodic report.
#pragma once

#include <memory>
#include <string>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

class VideoCodecStateStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "video_codec_state";

  // Any thread: the registry's source, registered once; null without one.
  static std::shared_ptr<VideoCodecStateStatsSource> GetOrCreate(
      const std::shared_ptr<WebrtcStatistics>& registry);

  explicit VideoCodecStateStatsSource(WebrtcStatistics* statistics);
  ~VideoCodecStateStatsSource() override;

  void ReportException(const std::string& state_description);
};

}  // namespace vela::media
