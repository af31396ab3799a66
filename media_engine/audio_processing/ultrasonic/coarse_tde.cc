/*
 * Turns two filtered band streams into a single delay by comparing where their power peaks.
 * GetDelay counts off the warm-up, then hands each block pair to Update, which runs both filters
 * and lets Track keep the running peak and mean. When the window closes, Update judges the peaks
 * and latches the answer until Reset. The public operations take the mutex; Update and InitState
 * take no lock and rely on the caller holding it with a non-null state_.
 */
#include "media_engine/audio_processing/ultrasonic/coarse_tde.h"

#include <stdint.h>

#include <new>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/ultrasonic/ultrasonic_probe.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {

// Everything an analysis accumulates, so that assigning a fresh State forgets it all, filter
// history included.
struct CoarseTde::State {
  int32_t block_counter = 0;
  int32_t last_delay = 0;  // band samples; -1: no probe found
  int32_t capture_peak_pos = 0;
  int32_t render_peak_pos = 0;
  float capture_peak = 0, capture_mean = 0, render_peak = 0, render_mean = 0;
  int16_t done = 0;
  PartitionedFir render_filter;
  PartitionedFir capture_filter;
};

namespace {

// Integer division truncates: 1500 ms gives 375 blocks, 7 gives 1, 2 gives 0, and -4 gives -1,
// which Update rejects.
int WindowBlocks(const std::shared_ptr<MvxConfig>& config) {
  return GetMvxConfig(config)->GetUltrasonicConfig().delay / CoarseTde::kBlockMs;
}

// Running mean and peak of y^2 at stream position `c`.
void Track(float y, int32_t c, float* mean, float* peak, int32_t* peak_pos) {
  // The mean is cumulative, so `c` must start at 0 and rise by one: powers 4 then 8 give 4, then 4
  // * 1/2 + 8/2 = 6. The strict comparison keeps the earliest of equal peaks.
  const float p = y * y;
  const float cf = static_cast<float>(c);
  *mean = *mean * cf / (cf + 1.0f) + p / (cf + 1.0f);
  if (p > *peak) {
    *peak = p;
    *peak_pos = c;
  }
}

}  // namespace

CoarseTde::CoarseTde(std::shared_ptr<MvxConfig> config) : CoarseTde(config, WindowBlocks(config)) {}

CoarseTde::CoarseTde(int delay_ms) : CoarseTde(nullptr, delay_ms / kBlockMs) {}

CoarseTde::CoarseTde(std::shared_ptr<MvxConfig> config, int window)
    : config_(std::move(config)), window_(window), state_(new (std::nothrow) State) {
  // A failed allocation doesn't throw: state_ stays null, Reset does nothing, and IsDone and
  // GetDelay return -1.
  if (!state_) VELA_LOG_T(ERROR) << "CoarseTde: ultrasonic tde initialization failed.";
  VELA_LOG_T(INFO) << "CoarseTde: ultrasonic tde created.";
  Reset();
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
CoarseTde::~CoarseTde() = default;

bool CoarseTde::InitState() {
  *state_ = State{};
  // Both filters take the same taps, so their own delay cancels when the peak positions are
  // subtracted.
  const auto taps = CoarseTdeReference();
  const bool render_ok = state_->render_filter.Reset(taps);
  const bool capture_ok = state_->capture_filter.Reset(taps);
  return render_ok && capture_ok;
}

void CoarseTde::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_) return;
  if (!InitState()) VELA_LOG_T(ERROR) << "Reset: UltraSonic TDE reset failed.";
  warm_up_ = true;
  // A reset during the warm-up starts a full one, not the rest of the old.
  warm_up_count_ = 0;
}

int CoarseTde::IsDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_) return -1;
  return state_->done;
}

int CoarseTde::GetDelay(const float* render, const float* capture) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_) return -1;
  if (warm_up_) {
    // The increment comes first, so with N = 375 calls 1 to 374 return here and call 375 is
    // already analysed. N of 1 or less skips no call.
    if (++warm_up_count_ < window_) return -1;
    warm_up_count_ = 0;
    warm_up_ = false;
  }
  // A null block leaves the window where it was: block_counter doesn't move and neither filter
  // sees the call.
  if (!render || !capture) {
    VELA_LOG_T(WARNING) << "GetDelay: capture or render is empty.";
    return -1;
  }
  int result = -1;
  if (!Update(capture, render, &result)) {
    VELA_LOG_T(WARNING) << "GetDelay: coarse time estimation delay failed.";
    return -1;
  }
  return result;
}

bool CoarseTde::Update(const float* capture, const float* render, int* result) {
  if (window_ < 0 || !capture || !render) return false;
  State& s = *state_;
  *result = -1;
  // Once latched, the blocks are no longer filtered; the stored delay, possibly -1, is repeated.
  if (s.done) {
    *result = s.last_delay;
    ++s.block_counter;
    return true;
  }
  float y_capture[kBlockSamples];
  float y_render[kBlockSamples];
  if (!s.capture_filter.Filter(capture, y_capture) || !s.render_filter.Filter(render, y_render)) return false;
  for (int i = 0; i < kBlockSamples; ++i) {
    // Both streams share this position, counted from the window's start: block 3, sample 5 is 197.
    const int32_t c = s.block_counter * kBlockSamples + i;
    Track(y_capture[i], c, &s.capture_mean, &s.capture_peak, &s.capture_peak_pos);
    Track(y_render[i], c, &s.render_mean, &s.render_peak, &s.render_peak_pos);
  }
  // Capture peak at 1150 and render peak at 1000 give 150. Until the window closes this is
  // provisional and `*result` stays -1.
  s.last_delay = s.capture_peak_pos - s.render_peak_pos;
  // The counter runs from 0 to N inclusive, hence N + 1 blocks; with N = 0 the first block
  // decides.
  if (s.block_counter < window_) {
    ++s.block_counter;
    return true;
  }
  s.done = 1;
  // The small constant avoids 0/0 on silence, whose ratio becomes 0 and fails. A ratio exactly at
  // its limit passes.
  if (s.render_peak / (s.render_mean + 1e-10f) < kRenderPeakToMean ||
      s.capture_peak / (s.capture_mean + 1e-10f) < kCapturePeakToMean)
    s.last_delay = -1;
  *result = s.last_delay;
  s.block_counter = 0;
  s.capture_peak_pos = s.render_peak_pos = 0;
  s.capture_peak = s.capture_mean = s.render_peak = s.render_mean = 0;
  return true;
}

}  // namespace vela::media
