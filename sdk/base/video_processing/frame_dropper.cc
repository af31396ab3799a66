#include "sdk/base/video_processing/frame_dropper.h"

#include <algorithm>
#include <cmath>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace {

constexpr float kRatioFilterAlpha = 0.9f;
constexpr float kRatioFilterMax = 0.96f;

}  // namespace

// Traces of the dropper: its address, then the text, at the chosen level.
// The level is checked first: with any sink attached the archive's own check
// passes every line, and these run twice per captured frame.
#define DROPPER_LOG()                                                          \
  ::rtc::LogCheckLevel(log_at_info_ ? ::rtc::LS_INFO : ::rtc::LS_VERBOSE) &&   \
      RTC_LOG_V(log_at_info_ ? ::rtc::LS_INFO : ::rtc::LS_VERBOSE)             \
          << ::vela::base::AddressText(this)

FrameDropper::RatioFilter::RatioFilter(float alpha, float max_value) : max_(max_value) {
  Reset(alpha);
}

void FrameDropper::RatioFilter::Reset(float alpha) {
  UpdateBase(alpha);
  value_ = -1.0f;
}

void FrameDropper::RatioFilter::UpdateBase(float alpha) {
  // Called twice per frame, nearly always with the same alpha.
  if (alpha == alpha_) return;
  alpha_ = alpha;
  slow_alpha_ = std::pow(alpha, 0.25f);
}

float FrameDropper::RatioFilter::Apply(bool slow_when_falling, float exponent, float sample) {
  if (value_ == -1.0f) {
    value_ = sample;
  } else {
    float factor = (slow_when_falling && sample <= value_) ? slow_alpha_ : alpha_;
    if (exponent != 1.0f) factor = std::pow(factor, exponent);
    value_ = (1.0f - factor) * sample + factor * value_;
  }
  if (max_ != -1.0f && value_ > max_) value_ = max_;
  return value_;
}

FrameDropper::FrameDropper() : drop_ratio_(kRatioFilterAlpha, kRatioFilterMax) {
  Reset();
}

FrameDropper::~FrameDropper() = default;

void FrameDropper::Reset() {
  RTC_LOG(LS_INFO) << ::vela::base::AddressText(this) << "FrameDropper::Reset";
  accumulator_ = 0;
  accumulator_max_ = 0;
  drop_next_ = false;
  drop_ratio_.Reset(kRatioFilterAlpha);
  drop_ratio_.Apply(false, 0.0f, 0.0f);
  drop_count_ = 0;
  was_below_max_ = true;
}

void FrameDropper::Enable(bool enable) {
  enabled_ = enable;
}

void FrameDropper::SetMaxLimit(int32_t limit, float ratio) {
  max_limit_ = limit;
  accumulator_max_ = static_cast<int32_t>(ratio * static_cast<float>(limit));
}

float FrameDropper::GetDropRatio() const {
  return drop_ratio_.value();
}

void FrameDropper::SetLogAtInfo(bool log_at_info) {
  log_at_info_ = log_at_info;
}

void FrameDropper::IncreaseDropCount() {
  if (!enabled_) return;
  accumulator_ = std::min(accumulator_ + 1, max_limit_);
  UpdateRatio();
}

void FrameDropper::DecreaseDropCount() {
  if (!enabled_) return;
  accumulator_ -= 1;
  UpdateRatio();
}

void FrameDropper::UpdateRatio() {
  if (static_cast<float>(accumulator_) > 1.3f * static_cast<float>(accumulator_max_)) {
    drop_ratio_.UpdateBase(special_alpha_);
    DROPPER_LOG() << "FrameDropper::UpdateRatio, trigger special alpha";
  } else {
    drop_ratio_.UpdateBase(normal_alpha_);
    DROPPER_LOG() << "FrameDropper::UpdateRatio, go back to normal alpha";
  }
  DROPPER_LOG() << ": FrameDropper::UpdateRatio, accu:" << accumulator_
                << ", accu max:" << accumulator_max_;
  if (accumulator_ > accumulator_max_) {
    if (was_below_max_) {
      drop_next_ = true;
      DROPPER_LOG() << ": FrameDropper::UpdateRatio, state change: " << (was_below_max_ ? 1 : 0)
                    << ", accumulator: " << accumulator_ << ", accumulator_max: " << accumulator_max_
                    << ", rate:" << drop_ratio_.value();
    }
    drop_ratio_.Apply(false, 1.0f, 1.0f);
    drop_ratio_.UpdateBase(normal_alpha_);
    DROPPER_LOG() << ": FrameDropper::UpdateRatio(1), rate:" << drop_ratio_.value();
  } else {
    drop_ratio_.Apply(false, 1.0f, 0.0f);
    if (!was_below_max_) {
      DROPPER_LOG() << ": FrameDropper::UpdateRatio, state change: " << (was_below_max_ ? 1 : 0)
                    << ", accumulator: " << accumulator_ << ", accumulator_max: " << accumulator_max_
                    << ", rate:" << drop_ratio_.value();
    }
    DROPPER_LOG() << ": FrameDropper::UpdateRatio(0), rate:" << drop_ratio_.value();
  }
  was_below_max_ = accumulator_ < accumulator_max_;
}

bool FrameDropper::DropFrame() {
  if (!enabled_) return false;
  if (drop_next_) {
    drop_next_ = false;
    drop_count_ = 0;
  }
  const float ratio = drop_ratio_.value();
  if (ratio >= 0.5f) {
    // Several drops per kept frame.
    const float keep = 1.0f - ratio;
    int32_t limit = static_cast<double>(keep) < 1e-5
                        ? 99999
                        : static_cast<int32_t>(1.0f / keep - 1.0f + 0.5f);
    const int32_t cap = static_cast<int32_t>(static_cast<float>(incoming_frame_rate_) *
                                             max_drop_duration_secs_);
    limit = std::min(limit, cap);
    if (drop_count_ < 0) drop_count_ = -drop_count_;
    if (drop_count_ < limit) {
      ++drop_count_;
      DROPPER_LOG() << ": FrameDropper::DropFrame, drop_count_:" << drop_count_ << "," << limit
                    << ", max_limit:" << cap;
      return true;
    }
    drop_count_ = 0;
    return false;
  }
  if (ratio > 0.0f && ratio < 0.5f) {
    // Several kept frames per drop.
    const int32_t limit = static_cast<double>(ratio) < 1e-5
                              ? -99999
                              : -static_cast<int32_t>(0.5f + (1.0f / ratio - 1.0f));
    if (drop_count_ > 0) drop_count_ = -drop_count_;
    DROPPER_LOG() << ": FrameDropper::DropFrame, drop_count_:" << drop_count_ << "," << limit;
    if (drop_count_ > limit) {
      if (drop_count_ == 0) {
        drop_count_ = -1;
        return true;
      }
      --drop_count_;
      return false;
    }
    drop_count_ = 0;
    return false;
  }
  drop_count_ = 0;
  return false;
}

#undef DROPPER_LOG

}  // namespace zuv::base
