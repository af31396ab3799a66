// The viewing quality of one received video stream, module "video_quality"
// under the remote SSRC in decimal: VideoQualityObserver judges every decoded
// frame (freezes, time in high resolution, time in blocky video, resolution
// drops) and VideoQualityStatsSource reports its figures in one "stats" event
// per collection. "inactive" pauses the observer (the gap is neither playback
// nor a freeze), "active" resumes it. A switch between screen sharing and
// camera video (bit 0 of the content type) starts a new observer.
//
// Threads: OnDecodedFrame and SetContentType on the decode thread; SetStatus
// and CollectStats on the collectors' thread. The base's lock guards the
// observer.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>

#include "media_engine/stats/stats_sample_counter.h"
#include "media_engine/stats/stats_source.h"

namespace vela::media {

class MvxConfig;

class VideoQualityObserver {
 public:
  using Clock = std::function<int64_t()>;
  // Blocky QP thresholds by the engine's codec type.
  static constexpr int kVp8BlockyQp = 70;
  static constexpr int kVp9BlockyQp = 60;
  static constexpr int kH264BlockyQp = 44;
  // Pixel counts from which a frame is medium (640x360) or high (960x540).
  static constexpr int64_t kMediumPixels = 230400;
  static constexpr int64_t kHighPixels = 518400;
  // A span of decoded frames shorter than this gives no percentages.
  static constexpr int64_t kMinSpanMs = 3000;

  VideoQualityObserver(uint8_t content_type, Clock clock);

  // `time_ms` the frame's decode time; `codec` the engine's codec type.
  void OnDecodedFrame(std::optional<uint8_t> qp, int32_t width, int32_t height, int64_t time_ms, int32_t codec);
  void OnStreamInactive();
  void OnStreamActive();
  // Nothing before the first decoded frame.
  void WriteStats(StatsEvent* event);

  uint8_t content_type() const { return content_type_; }

 private:
  const uint8_t content_type_;
  const Clock clock_;
  int64_t last_frame_ms_ = -1;
  int64_t frames_decoded_ = 0;
  int64_t first_frame_ms_ = -1;
  int64_t last_pixels_ = 0;
  int64_t report_ms_ = 0;
  int64_t last_unfreeze_ms_ = 0;
  StatsSampleCounter interframe_delays_;
  StatsSampleCounter freezes_;
  int64_t freeze_total_ms_ = 0;
  int64_t time_in_resolution_ms_[3] = {0, 0, 0};
  int current_class_ = 0;
  int32_t downswitches_ = 0;
  int64_t blocky_ms_ = 0;
  bool paused_ = false;
  uint8_t last_qp_ = 0;
};

class VideoQualityStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "video_quality";
  using Clock = VideoQualityObserver::Clock;

  // `config` is kept for the registry's configuration; `clock` (ms) defaults
  // to the statistics clock.
  VideoQualityStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config, Clock clock = {});
  ~VideoQualityStatsSource() override;

  // Replaces the observer (its figures are lost).
  void SetContentType(uint8_t content_type);
  void OnDecodedFrame(std::optional<uint8_t> qp, int32_t width, int32_t height, int64_t time_ms, int32_t codec);
  void SetStatus(const std::string& status) override;
  void CollectStats(StatsEventList* out) override;

 private:
  int64_t NowMs() const override { return clock_(); }

  const std::shared_ptr<MvxConfig> config_;
  const Clock clock_;
  std::unique_ptr<VideoQualityObserver> observer_;
};

}  // namespace vela::media
