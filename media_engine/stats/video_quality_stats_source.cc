/*
 * Judges decoded video frames one at a time and turns the running figures into one "stats" event
 * per collection. VideoQualityStatsSource takes the lock and forwards to its observer, which
 * charges the gap before a frame either to freezes or to playback time. The freeze total and the
 * duration restart at each collection, while the percentages and the downswitch count run for the
 * observer's lifetime.
 */
#include "media_engine/stats/video_quality_stats_source.h"

#include <algorithm>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

namespace {

// The -1 for a codec without a threshold keeps its frames out of the blocky time, as the caller
// tests for threshold >= 0.
int BlockyThreshold(int32_t codec) {
  switch (codec) {
    case 1:
      return VideoQualityObserver::kVp8BlockyQp;
    case 2:
      return VideoQualityObserver::kVp9BlockyQp;
    case 3:
      return VideoQualityObserver::kH264BlockyQp;
    default:
      return -1;
  }
}

int ResolutionClass(int64_t pixels) {
  if (pixels >= VideoQualityObserver::kHighPixels) return 2;
  if (pixels >= VideoQualityObserver::kMediumPixels) return 1;
  return 0;
}

}  // namespace

VideoQualityObserver::VideoQualityObserver(uint8_t content_type, Clock clock)
    : content_type_(content_type), clock_(std::move(clock)) {}

// The delay is judged before the new frame's size is stored, so current_class_ still belongs to
// the previous frame. Blockiness goes by the QP of the frame just decoded.
void VideoQualityObserver::OnDecodedFrame(std::optional<uint8_t> qp, int32_t width, int32_t height, int64_t time_ms,
                                          int32_t codec) {
  if (frames_decoded_ == 0) {
    first_frame_ms_ = time_ms;
    last_unfreeze_ms_ = time_ms;
    report_ms_ = clock_();
  }
  ++frames_decoded_;
  if (frames_decoded_ > 1 && !paused_) {
    const int64_t delay = time_ms - last_frame_ms_;
    interframe_delays_.Add(delay);
    // The average over at least five delays, the current one included.
    const bool has_avg = interframe_delays_.count() >= 5;
    const int64_t avg = interframe_delays_.Average();
    // After thirty delays of 33 ms, one of 200 ms brings the average to 38 and the threshold to
    // max(188, 114), so it is a freeze. Above an average of 75 ms the triple takes over.
    if (has_avg && delay >= std::max(avg + 150, 3 * avg)) {
      freezes_.Add(delay);
      freeze_total_ms_ = SaturatingAdd(freeze_total_ms_, delay);
      last_unfreeze_ms_ = time_ms;
    } else {
      time_in_resolution_ms_[current_class_] = SaturatingAdd(time_in_resolution_ms_[current_class_], delay);
      const int threshold = BlockyThreshold(codec);
      if (threshold >= 0 && qp && *qp > threshold) blocky_ms_ = SaturatingAdd(blocky_ms_, delay);
    }
  }
  // The first frame after a pause ends it, its gap left unmeasured. If OnStreamActive came first,
  // the flag was already clear and the gap was judged above like any other.
  if (paused_) {
    paused_ = false;
    last_unfreeze_ms_ = time_ms;
  }
  const int64_t pixels = static_cast<int64_t>(width) * height;
  current_class_ = ResolutionClass(pixels);
  // last_pixels_ starts at 0, so the first frame cannot count as a drop.
  if (pixels < last_pixels_) ++downswitches_;
  last_frame_ms_ = time_ms;
  last_pixels_ = pixels;
  last_qp_ = qp.value_or(0);
}

void VideoQualityObserver::OnStreamInactive() {
  VELA_LOG(INFO) << "VideoQualityObserver::OnStreamInactive()";
  paused_ = true;
}

void VideoQualityObserver::OnStreamActive() {
  VELA_LOG(INFO) << "VideoQualityObserver::OnStreamActive()";
  paused_ = false;
}

void VideoQualityObserver::WriteStats(StatsEvent* event) {
  if (frames_decoded_ == 0) return;
  event->SetAttribute("mean_freeze_duration_ms", freeze_total_ms_);
  freeze_total_ms_ = 0;
  const int64_t now = clock_();
  event->SetAttribute("duration_ms", now - report_ms_);
  report_ms_ = now;
  const int64_t span = last_frame_ms_ - first_frame_ms_;
  int32_t hd = -1, blocky = -1;
  // The span includes freezes, which therefore lower both percentages. Multiplying in 128 bits
  // keeps a sum near the int64 limit from overflowing.
  if (span >= kMinSpanMs) {
    hd = static_cast<int32_t>(static_cast<__int128>(time_in_resolution_ms_[2]) * 100 / span);
    blocky = static_cast<int32_t>(static_cast<__int128>(blocky_ms_) * 100 / span);
  }
  event->SetAttribute("time_in_hd_percentage", hd);
  event->SetAttribute("time_in_blocky_video_percentage", blocky);
  event->SetAttribute("number_resolution_downswitches", downswitches_);
}

// The observer is built from clock_, so clock_ must stay declared before observer_.
VideoQualityStatsSource::VideoQualityStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config,
                                                 Clock clock)
    : StatsSource(kModule, statistics),
      config_(GetMvxConfig(config)),
      clock_(clock ? std::move(clock) : Clock(&StatsNowMs)),
      observer_(std::make_unique<VideoQualityObserver>(0, clock_)) {}

VideoQualityStatsSource::~VideoQualityStatsSource() = default;

void VideoQualityStatsSource::SetContentType(uint8_t content_type) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  observer_ = std::make_unique<VideoQualityObserver>(content_type, clock_);
}

void VideoQualityStatsSource::OnDecodedFrame(std::optional<uint8_t> qp, int32_t width, int32_t height,
                                             int64_t time_ms, int32_t codec) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  observer_->OnDecodedFrame(qp, width, height, time_ms, codec);
}

void VideoQualityStatsSource::SetStatus(const std::string& status) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (status == "inactive") {
    observer_->OnStreamInactive();
  } else if (status == "active") {
    observer_->OnStreamActive();
  }
}

// Before the first frame the event is pushed without attributes. A null `out` still runs
// WriteStats, which restarts the freeze total and the duration.
void VideoQualityStatsSource::CollectStats(StatsEventList* out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent e(NowMs(), module(), "stats", 0);
  observer_->WriteStats(&e);
  if (out) out->Push(e);
  DrainEvents(out);
}

}  // namespace vela::media
