/*
 * Turns 10 ms playout frames into windows and leaves the judgement to the derived estimator.
 * Process resamples a frame for Analyze, which stores features and a smoothed level under the
 * frame's index, calls Classify and, from index 500 on, Evaluate. Evaluate reads the window back
 * through MeanLevel and ModelMos, then calls Deliver before ResetWindow, since the reset puts the
 * window MOS back to 5.0. A derived constructor has to call BindModel, as Process ignores every
 * frame until resamplers exist.
 */
#include "media_engine/audio_processing/mos/vela_mos.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "common_audio/third_party/ooura/fft_size_256/fft4g.h"
#include "media_engine/audio_processing/mos/vela_mos_impl.h"
#include "media_engine/audio_processing/mos/vela_mos_impl2.h"

namespace vela::media {
namespace {

constexpr float kMelFmax = 500.0f;

float HzToMel(float hz, bool htk) {
  if (htk)
    return 2595.0f * log10f(1.0f + hz / 700.0f);
  // The scale is linear below 1000 Hz and logarithmic above, and the two pieces meet at 15 mel:
  // 500 Hz gives 7.5 and 2000 Hz about 25.1.
  return hz < 1000.0f ? hz / 66.666664f : 15.000001f + logf(hz / 1000.0f) / 0.068751775f;
}

float MelToHz(float mel, bool htk) {
  if (htk)
    return 700.0f * (powf(10.0f, mel / 2595.0f) - 1.0f);
  return mel < 15.000001f ? 66.666664f * mel : 1000.0f * expf((mel - 15.000001f) * 0.068751775f);
}

}  // namespace

std::unique_ptr<VelaMos> VelaMos::Create(std::shared_ptr<MvxConfig> config, VelaMosObserver* observer) {
  if (GetMvxConfig(config)->GetVelaMosConfigV2().enable_velamos)
    return std::make_unique<VelaMosImpl2>(std::move(config), observer);
  return std::make_unique<VelaMosImpl>(std::move(config), observer);
}

VelaMos::VelaMos(std::shared_ptr<MvxConfig> config, VelaMosObserver* observer)
    : config_(std::move(config)),
      observer_(observer),
      levels_(kFrameSlots, 0.0f),
      analysis_(kFftLength, 0.0f),
      hann_(kFftLength, 0.0f),
      fft_(kFftLength, 0.0f),
      features_(kFeatureRows, FeatureRow{}) {
  static_assert(kFftWindow > 0 && kFftWindow <= kFftLength, "the window fits the transform");
  const size_t pad = (kFftLength - kFftWindow) / 2;
  for (size_t i = 0; i < kFftWindow; ++i)
    hann_[pad + i] = 0.5f * (1.0f - cosf(2.0f * float(M_PI) * float(i) / float(kFftWindow)));
  bank_ = BuildMelFilterBank(0.0f, kMelFmax, false);
  for (size_t j = 0; j < kMosBands; ++j) {
    size_t first = kBins, last = 0;
    for (size_t k = 0; k < kBins; ++k) {
      if (bank_[j][k] != 0.0f) {
        first = std::min(first, k);
        last = k + 1;
      }
    }
    // A band that no weighted bin falls into gets an empty range. Over 0-500 Hz the edges lie 20
    // Hz apart and the bins 46.875 Hz, so band 0 (0 to 40 Hz) holds only bin 0, at weight 0, and
    // its energy stays at the -80 dB floor.
    band_bins_[j] = first < last ? std::make_pair(first, last) : std::make_pair(size_t{0}, size_t{0});
  }
}

VelaMos::~VelaMos() = default;

void VelaMos::BindModel(apm::QorvPathRule model_rule) {
  runner_ = std::make_unique<MosModelRunner>(MosModelPathsFor(config(), model_rule));
  InitResamplers(kRate, 1, kFrame);
}

MvxConfig& VelaMos::config() const { return *GetMvxConfig(config_); }

VelaMos::FilterBank VelaMos::BuildMelFilterBank(float fmin_hz, float fmax_hz, bool htk) {
  if (fmax_hz == 0.0f)
    fmax_hz = kRate / 2.0f;
  constexpr size_t kEdges = kMosBands + 2;
  const float mel_min = HzToMel(fmin_hz, htk);
  const float step = (HzToMel(fmax_hz, htk) - mel_min) / float(kEdges - 1);
  std::array<float, kEdges> mel_f{};
  for (size_t i = 0; i < kEdges; ++i)
    mel_f[i] = MelToHz(mel_min + float(i) * step, htk);
  FilterBank bank(kMosBands);
  for (size_t j = 0; j < kMosBands; ++j) {
    const float fdiff_low = mel_f[j + 1] - mel_f[j];
    const float fdiff_high = mel_f[j + 2] - mel_f[j + 1];
    const float norm = 2.0f / (mel_f[j + 2] - mel_f[j]);
    for (size_t k = 0; k < kBins; ++k) {
      const float fft_f = float(kRate) / float(kFftLength) * float(k);
      // Band 1 spans 20 to 60 Hz: bin 1 at 46.875 Hz has slopes of 1.34 and 0.66, the smaller one
      // wins, and the norm 2 / 40 makes the weight 0.033.
      float lower = -(mel_f[j] - fft_f);
      float upper = mel_f[j + 2] - fft_f;
      // A divisor below 1 is not applied.
      if (fdiff_low >= 1.0f)
        lower /= fdiff_low;
      if (fdiff_high >= 1.0f)
        upper /= fdiff_high;
      bank[j][k] = std::max(0.0f, std::min(lower, upper)) * norm;
    }
  }
  return bank;
}

float VelaMos::LevelDbfs(const int16_t* samples, size_t n) {
  if (!n)
    return kSilentDbfs;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = samples[i] / 32767.0;
    sum += x * x;
  }
  const double r = sqrt(sum / double(n));
  if (r <= 0)
    return kSilentDbfs;
  // A frame full of -32768 has an RMS just above 1, hence the cap at 0. The -90 for silence is no
  // floor: one sample of 1 among 479 zeros gives about -117.
  return r >= 1.0 ? 0.0f : float(20.0 * log10(r));
}

void VelaMos::InitResamplers(int, size_t channels, size_t) {
  resamplers_.clear();
  for (size_t i = 0; i < channels; ++i)
    resamplers_.push_back(std::make_unique<webrtc::Resampler>());
}

void VelaMos::Process(const int16_t* samples, int sample_rate_hz, size_t channels, int samples_per_channel) {
  if (!samples || channels != 1 || samples_per_channel <= 0 || resamplers_.empty() ||
      (sample_rate_hz != 16000 && sample_rate_hz != 32000 && sample_rate_hz != 48000))
    return;
  webrtc::Resampler& resampler = *resamplers_.front();
  size_t produced = 0;
  if (resampler.ResetIfNeeded(sample_rate_hz, kRate, 1) != 0 ||
      resampler.Push(samples, size_t(samples_per_channel), frame_.data(), frame_.size(), produced) != 0)
    return;
  Analyze(frame_.data(), frame_.size());
}

void VelaMos::Analyze(const int16_t* frame, size_t n) {
  uint64_t p = window_samples_;
  if (p + n > kWindowCapacity) {
    DropWindow();
    p = 0;
  }
  // Advanced before Evaluate, whose reset to 0 must be the last write; ModelMos also refuses a
  // window whose count is 0.
  window_samples_ = p + n;
  const size_t f = size_t(p / n);
  if (n == kFrame)
    ComputeFrameFeatures(frame, f);
  levels_[f] = LevelDbfs(frame, n);
  if (f > 4) {
    float sum = 0;
    // From frame 5 on the stored entries are themselves averages, so a jump in level fades over
    // more than five frames. Classify and MeanLevel see this smoothed value.
    for (size_t i = f - 4; i <= f; ++i)
      sum += levels_[i];
    levels_[f] = sum / 5.0f;
  }
  Classify(frame, f);
  if (f >= kWindowFrame)
    Evaluate(f);
}

void VelaMos::ComputeFrameFeatures(const int16_t* frame, size_t row) {
  // Successive transforms overlap: 544 old samples stay and 480 new ones join at the end. The
  // history runs on across windows, since ResetWindow leaves it alone.
  memmove(analysis_.data(), analysis_.data() + kFrame, (kFftLength - kFrame) * sizeof(float));
  for (size_t i = 0; i < kFrame; ++i)
    analysis_[kFftLength - kFrame + i] = frame[i] / 32767.0f;
  for (size_t i = 0; i < kFftLength; ++i)
    fft_[i] = analysis_[i] * hann_[i];
  // The zeroed fft_ip_ makes the first call build its tables there and in fft_w_; later calls
  // reuse them, so both must persist unchanged.
  webrtc::WebRtc_rdft(kFftLength, 1, fft_.data(), fft_ip_.data(), fft_w_.data());
  // Only the bins a band weights are unpacked: bin 0 is a[0], bin k a[2k], a[2k+1].
  auto magnitude = [this](size_t k) {
    if (k == 0)
      return fabsf(fft_[0]);
    if (k == kBins - 1)
      return fabsf(fft_[1]);
    return sqrtf(fft_[2 * k] * fft_[2 * k] + fft_[2 * k + 1] * fft_[2 * k + 1]);
  };
  FeatureRow energies;
  for (size_t j = 0; j < kMosBands; ++j) {
    float e = 0;
    for (size_t k = band_bins_[j].first; k < band_bins_[j].second; ++k)
      e += magnitude(k) * bank_[j][k];
    // The clamp bounds the result to -80..0 dB and keeps log10 away from zero: e = 0.1 gives -20.
    energies[j] = 10.0f * log10f(std::clamp(e * e, 1e-8f, 1.0f));
  }
  if (row < kFeatureRows)
    features_[row] = energies;
}

float VelaMos::MeanLevel(size_t index) const {
  float sum = 0;
  for (size_t i = 0; i <= index && i < kFrameSlots; ++i)
    sum += levels_[i];
  return sum / float(index + 1);
}

float VelaMos::ModelMos(size_t index) {
  float mos = window_mos_;
  if (window_samples_ == 0 ||
      runner_->Run(features_.data(), features_.size(), index, &mos) != MosModelRunner::RunResult::kRan)
    return kUnknownMos;
  return mos;
}

// levels_ is left as it is: MeanLevel reads only 0..index, which the new window has overwritten by
// then.
void VelaMos::ResetWindow() {
  window_samples_ = 0;
  std::fill(features_.begin(), features_.end(), FeatureRow{});
  window_mos_ = 5.0f;
}

void VelaMos::Deliver(int32_t seg_type) {
  VelaMosResult result;
  result.mos = window_mos_;
  result.bad_ratio = bad_ratio_;
  result.int_ratio = int_ratio_;
  result.bad_windows = int32_t(bad_);
  result.int_windows = int32_t(interference_windows_);
  result.bad_call = bad_call_;
  result.int_call = int_call_;
  result.seg_type = seg_type;
  last_result_ = result;
  if (observer_)
    observer_->OnMosResult(result);
}

}  // namespace vela::media
