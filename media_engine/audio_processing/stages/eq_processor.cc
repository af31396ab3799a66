#include "media_engine/audio_processing/stages/eq_processor.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "modules/audio_processing/audio_buffer.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {
namespace {

// Outputs this small are flushed to 0: a decaying tail in denormals would
// cost far more per sample than the rest of the render path.
constexpr float kFlushBelow = 3.0517578e-05f;  // 2^-15

// Shelf and peaking bands closer to 0 dB than this are pass-throughs.
constexpr double kFlatGainDb = 0.01;

void SetNormalised(EqSection* s, double b0, double b1, double b2, double a0, double a1, double a2) {
  s->b0 = static_cast<float>(b0 / a0);
  s->b1 = static_cast<float>(b1 / a0);
  s->b2 = static_cast<float>(b2 / a0);
  s->a1 = static_cast<float>(a1 / a0);
  s->a2 = static_cast<float>(a2 / a0);
}

}  // namespace

void EqSection::Run(float* samples, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const float x = samples[i];
    float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    if (std::fabs(y) < kFlushBelow) y = 0.0f;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    samples[i] = y;
  }
}

bool DesignEqSection(const EqBand& band, int sample_rate_hz, EqSection* section) {
  const double w0 = 2.0 * M_PI * static_cast<double>(band.frequency_hz) / static_cast<double>(sample_rate_hz);
  const double a = std::pow(10.0, static_cast<double>(band.gain_db) / 40.0);
  if (w0 > M_PI) return false;
  *section = EqSection();
  const double cw = std::cos(w0);
  const double sw = std::sin(w0);
  const double q = band.q;
  const bool flat = std::fabs(static_cast<double>(band.gain_db)) <= kFlatGainDb;
  switch (static_cast<EqBandType>(band.type)) {
    case EqBandType::kLowShelf:
    case EqBandType::kHighShelf: {
      if (flat) return true;
      // q is the shelf slope S here.
      const double alpha = sw / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / q - 1.0) + 2.0);
      const double k = 2.0 * std::sqrt(a) * alpha;
      if (band.type == static_cast<int32_t>(EqBandType::kLowShelf)) {
        SetNormalised(section, a * ((a + 1) - (a - 1) * cw + k), 2 * a * ((a - 1) - (a + 1) * cw),
                      a * ((a + 1) - (a - 1) * cw - k), (a + 1) + (a - 1) * cw + k, -2 * ((a - 1) + (a + 1) * cw),
                      (a + 1) + (a - 1) * cw - k);
      } else {
        SetNormalised(section, a * ((a + 1) + (a - 1) * cw + k), -2 * a * ((a - 1) + (a + 1) * cw),
                      a * ((a + 1) + (a - 1) * cw - k), (a + 1) - (a - 1) * cw + k, 2 * ((a - 1) - (a + 1) * cw),
                      (a + 1) - (a - 1) * cw - k);
      }
      return true;
    }
    case EqBandType::kLowPass: {
      const double alpha = sw / (2.0 * q);
      SetNormalised(section, (1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
      return true;
    }
    case EqBandType::kHighPass: {
      const double alpha = sw / (2.0 * q);
      SetNormalised(section, (1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
      return true;
    }
    case EqBandType::kPeaking: {
      if (flat) return true;
      const double alpha = sw / (2.0 * q);
      SetNormalised(section, 1 + alpha * a, -2 * cw, 1 - alpha * a, 1 + alpha / a, -2 * cw, 1 - alpha / a);
      return true;
    }
  }
  return true;  // an unknown type: pass-through
}

bool EqSectionStable(const EqSection& s) {
  for (float c : {s.b0, s.b1, s.b2, s.a1, s.a2}) {
    if (!std::isfinite(c)) return false;
  }
  // Both poles inside the unit circle.
  return std::fabs(s.a2) < 1.0f && std::fabs(s.a1) < 1.0f + s.a2;
}

EqCascade EqCascade::Design(const std::vector<EqBand>& bands, int sample_rate_hz, size_t* replaced) {
  EqCascade cascade;
  cascade.sample_rate_hz = sample_rate_hz;
  for (const EqBand& band : bands) {
    EqSection section;
    if (!DesignEqSection(band, sample_rate_hz, &section)) {
      // One band out of range leaves the channel unfiltered altogether.
      cascade.sections.clear();
      break;
    }
    if (!EqSectionStable(section)) {
      // A frequency or Q of 0 or below, or a shelf slope too steep for its
      // gain, would ring up to infinity and hand NaNs to the echo canceller.
      section = EqSection();
      if (replaced) ++*replaced;
    }
    cascade.sections.push_back(section);
  }
  return cascade;
}

void EqCascade::Run(float* samples, size_t n) {
  for (EqSection& s : sections) {
    s.Run(samples, n);
    // A NaN or infinity that entered would stay in the recursion for good:
    // it spoils this block only, the state starts again from zero.
    if (!std::isfinite(s.y1) || !std::isfinite(s.y2) || !std::isfinite(s.x1) || !std::isfinite(s.x2)) {
      s.x1 = s.x2 = s.y1 = s.y2 = 0.0f;
    }
  }
}

EqProcessor::EqProcessor(std::vector<EqBand> bands) : bands_(std::move(bands)) { RTC_LOG(LS_INFO) << "ctor"; }

EqProcessor::~EqProcessor() { RTC_LOG(LS_INFO) << "dtor"; }

void EqProcessor::Initialize(int sample_rate_hz, int num_channels) {
  sample_rate_hz_ = sample_rate_hz;
  num_channels_ = num_channels;
  cascades_.assign(num_channels > 0 ? static_cast<size_t>(num_channels) : 0, EqCascade());
  size_t replaced = 0;
  for (size_t ch = 0; ch < cascades_.size(); ++ch) {
    cascades_[ch] = EqCascade::Design(bands_, sample_rate_hz, ch == 0 ? &replaced : nullptr);
  }
  if (replaced > 0) {
    RTC_LOG(LS_WARNING) << "EqProcessor: " << replaced << " of " << bands_.size() << " bands are no stable filter at "
                        << sample_rate_hz << " Hz and pass through";
  }
}

void EqProcessor::Process(webrtc::AudioBuffer* audio) {
  if (!audio) return;
  const size_t channels = std::min(audio->num_channels(), cascades_.size());
  float* const* data = audio->channels_f();
  for (size_t ch = 0; ch < channels; ++ch) cascades_[ch].Run(data[ch], audio->num_frames());
}

std::string EqProcessor::ToString() const { return name_; }

}  // namespace vela::media::apm
