/*
 * Turns the model's probability for each frame into a steady music state, and that state into
 * events. ProcessCaptureAudio merges a copy of the frame, asks the core for a probability, lets
 * Update smooth it and move the state, then lets ReportIfNeeded compare the state with the one
 * last reported. Two ring windows share the work: onset_ is written while there is no music, hold_
 * while there is. Frames are refused until Initialize has succeeded and the core is enabled.
 */
#include "media_engine/audio_processing/detectors/music_detection_impl2.h"

#include <algorithm>
#include <utility>

#include "common_audio/include/audio_util.h"
#include "media_engine/audio_processing/apm/audio_buffer_ext.h"
#include "media_engine/audio_processing/detectors/detector_events.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {
namespace {

// Weight of the new probability in the smoothed value.
constexpr float kSmoothing = 0.5f;

}  // namespace

MusicDetectionImpl2::MusicDetectionImpl2(std::shared_ptr<MvxConfig> config,
                                         DetectorEventSink statistics)
    : statistics_(std::move(statistics)), core_(std::move(config)) {
  ClearDecision();
}

MusicDetectionImpl2::~MusicDetectionImpl2() = default;

int MusicDetectionImpl2::Initialize(size_t, int sample_rate_hz) {
  const bool was_initialized = initialized_;
  const int result = core_.Initialize(sample_rate_hz);
  if (result != 0) return result;
  if (!buffer_ || sample_rate_hz != sample_rate_hz_) {
    buffer_ = std::make_unique<AudioBufferExt>(sample_rate_hz, 1, sample_rate_hz, 1, sample_rate_hz, 1);
    sample_rate_hz_ = sample_rate_hz;
  }
  initialized_ = true;
  // An initialised core has only reset its model's input: the decision
  // goes with it.
  if (was_initialized) RestartDecision();
  return 0;
}

// Each count must equal the number of its window's entries above kThreshold, because Update only
// adjusts it by the value that leaves and the one that enters. Hence hold_ full of ones goes with
// a count of kHoldWindow.
void MusicDetectionImpl2::ClearDecision() {
  smoothed_ = 0.0f;
  onset_.fill(0.0f);
  onset_count_ = 0;
  onset_index_ = 0;
  hold_.fill(1.0f);
  hold_count_ = kHoldWindow;
  hold_index_ = 0;
}

void MusicDetectionImpl2::Reset() {
  core_.Reset();
  RestartDecision();
}

// last_reported_ is left alone: the report on frame 300 goes out without comparing and sets it
// again.
void MusicDetectionImpl2::RestartDecision() {
  first_smoothing_ = true;
  music_ = false;
  frame_counter_ = 0;
  first_report_mode_ = true;
  ClearDecision();
}

int MusicDetectionImpl2::Enable(bool enable) {
  // Read before the core's flag changes, so that Enable(true) on a running detector keeps its
  // windows.
  const bool was = core_.is_enabled();
  // Switching on resets the core's model input.
  core_.Enable(enable);
  if (enable && !was) RestartDecision();
  return 0;
}

float MusicDetectionImpl2::ProcessFrame(const int16_t* samples, size_t count) {
  return core_.ProcessFrame(samples, count);
}

int MusicDetectionImpl2::ProcessCaptureAudio(AudioBufferExt* audio) {
  if (!core_.is_enabled() || !initialized_ || !audio || !buffer_) return -1;
  audio->CopyToBuffer(buffer_.get());
  buffer_->MergeFrequencyBands2();
  frame16_.resize(buffer_->num_frames());
  webrtc::FloatS16ToS16(buffer_->channels_const()[0], frame16_.size(), frame16_.data());
  Update(core_.ProcessFrame(frame16_.data(), frame16_.size()));
  ReportIfNeeded();
  return music_ ? 1 : 0;
}

void MusicDetectionImpl2::Update(float probability) {
  if (first_smoothing_) {
    smoothed_ = probability;
    first_smoothing_ = false;
  } else {
    // From a steady 1.0, a single zero gives 0.5, then 0.75 and 0.875 as the ones return, so it
    // costs two values below the threshold.
    smoothed_ = kSmoothing * probability + (1.0f - kSmoothing) * smoothed_;
  }
  const bool high = smoothed_ > kThreshold;
  bool state;
  if (music_) {
    // The slot at the index holds the oldest value, which leaves the count before it is
    // overwritten.
    if (hold_[hold_index_] > kThreshold) --hold_count_;
    hold_[hold_index_] = smoothed_;
    hold_count_ += high;
    state = hold_count_ > kHoldNeeded;
    hold_index_ = (hold_index_ + 1) % kHoldWindow;
  } else {
    if (onset_[onset_index_] > kThreshold) --onset_count_;
    onset_[onset_index_] = smoothed_;
    onset_count_ += high;
    state = onset_count_ >= kOnsetNeeded;
    onset_index_ = (onset_index_ + 1) % kOnsetWindow;
  }
  // Clearing also zeroes smoothed_ while first_smoothing_ stays false, so a probability of 1.0
  // right after a switch is smoothed to 0.5.
  if (state != music_) {
    music_ = state;
    // The hold window starts full, so leaving music takes 450 - 270 low
    // values.
    ClearDecision();
  }
}

// The counter stops at 301, which makes frame 301 the last one in first-report mode. From 302 on,
// the comparison is with the last report, not the previous frame, so a change on 301 is still
// caught.
void MusicDetectionImpl2::ReportIfNeeded() {
  if (frame_counter_ > kFirstReportFrame) {
    first_report_mode_ = false;
  } else {
    ++frame_counter_;
    if (frame_counter_ == kFirstReportFrame) {
      Report();
      return;
    }
    if (first_report_mode_) return;
  }
  if (music_ != last_reported_) Report();
}

void MusicDetectionImpl2::Report() {
  last_reported_ = music_;
  if (music_) {
    ReportDetectorEvent(statistics_, kEventMusic, "music detected");
  } else {
    ReportDetectorEvent(statistics_, kEventNoMusic, "No music detected,");
  }
  if (first_report_mode_) RTC_LOG(LS_INFO) << "music detect firt report, result : " << music_;
}

}  // namespace vela::media::apm
