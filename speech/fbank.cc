/*
 * Turns one frame of samples into log mel energies, with the frame's log energy as an optional
 * last value. The constructor checks the options and sizes the working buffers; Compute then
 * conditions and windows the frame, transforms it, folds the power spectrum into mel bins and
 * takes logs. The caller's frame is modified on the way. Buffers and dither generators are
 * members, so one object handles one frame at a time, and with dither the output depends on the
 * frames computed before.
 */
#include "speech/fbank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "speech/toolkit_log.h"
#include "speech/window.h"

namespace vela::speech {
namespace {

// The longest analysis window taken (4 s at 16 kHz): a longer one is a
// configuration fault, not a frame.
constexpr double kMaxWindowSamples = 1 << 16;

// The window length before rounding: refused when it is no count of samples.
double WindowSamples(const FrameOptions& opts) {
  const double samples = static_cast<double>(opts.samp_freq) * 0.001 * static_cast<double>(opts.frame_length_ms);
  // The negated test refuses NaN too. The bounds are one sample wider than the limit because the
  // caller truncates: 65536.9 still counts as 65536.
  if (!(samples > -1.0 && samples < kMaxWindowSamples + 1.0))
    SPEECH_FAIL("GetPaddedWindowSize", "sample-frequency " << opts.samp_freq << " and frame-length "
                                                           << opts.frame_length_ms << " give " << samples
                                                           << " samples a window, above " << kMaxWindowSamples);
  return samples;
}

}  // namespace

// At 16000 Hz, 25 ms is 400 samples, padded to 512 when rounding is on; a length that is already a
// power of two stays.
int32_t GetPaddedWindowSize(const FrameOptions& opts) {
  const int32_t samples = static_cast<int32_t>(WindowSamples(opts));
  if (!opts.round_to_power_of_two) return samples;
  ToolkitAssert(samples > 0);
  int32_t length = 1;
  while (length < samples) length <<= 1;
  return length;
}

// The clock counts whole seconds, so two calls within one second return the same seed.
uint32_t DitherSeedFromTime() {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  uint8_t bytes[sizeof now];
  std::memcpy(bytes, &now, sizeof now);
  uint32_t h = 0;
  for (uint8_t b : bytes) h = h * 65537u + b;
  return h;
}

FilterbankComputer::FilterbankComputer(const FilterbankOptions& opts, int32_t frame_samples, bool output_energy,
                                       uint32_t seed)
    : opts_(opts),
      frame_samples_(frame_samples),
      output_energy_(output_energy),
      banks_(opts.mel_opts, opts.frame_opts) {
  const FrameOptions& frame = opts_.frame_opts;
  if (!(frame.samp_freq > 0.0f) || !std::isfinite(frame.samp_freq))
    SPEECH_FAIL("FilterbankComputer", "sample-frequency " << frame.samp_freq << " must be a positive number");
  if (WindowSamples(frame) < 1.0)
    SPEECH_FAIL("FilterbankComputer", "frame-length " << frame.frame_length_ms << " gives no sample at "
                                                      << frame.samp_freq << " Hz");
  if (frame_samples < 1 || frame_samples > kMaxWindowSamples)
    SPEECH_FAIL("FilterbankComputer", "frame-length: frames of " << frame_samples << " samples");
  fft_length_ = GetPaddedWindowSize(frame);
  // PrepareFrame copies the whole frame into a buffer of fft_length_ values, so a longer frame
  // would write past its end.
  if (fft_length_ < frame_samples)
    SPEECH_FAIL("FilterbankComputer", "frame-length: the padded window of " << fft_length_
                                                                             << " samples is shorter than the frame of "
                                                                             << frame_samples);
  if (!(frame.preemph_coeff >= 0.0f && frame.preemph_coeff <= 1.0f))
    SPEECH_FAIL("FilterbankComputer", "preemphasis-coefficient " << frame.preemph_coeff << " is outside [0, 1]");
  // Noise beyond the samples' own 16-bit scale overflows the frame sums.
  if (!(std::fabs(frame.dither) <= 32768.0f))
    SPEECH_FAIL("FilterbankComputer", "dither " << frame.dither << " is outside -32768 to 32768");
  if (!std::isfinite(opts_.energy_floor))
    SPEECH_FAIL("FilterbankComputer", "energy-floor " << opts_.energy_floor << " is not a finite number");

  bank_ = &banks_.ForWarp(1.0f);
  dim_ = bank_->NumBins() + (output_energy_ ? 1 : 0);
  // Other lengths, such as 400, leave fft_ null; construction succeeds and Compute reports the
  // failure.
  if (fft_length_ >= 4 && (fft_length_ & (fft_length_ - 1)) == 0) fft_ = std::make_unique<PackedRealFft>(fft_length_);
  FeatureWindowFunction(frame.window_type, frame_samples_, &window_);
  buffer_.assign(fft_length_, 0.0f);
  power_.assign(fft_length_ / 2 + 1, 0.0f);
  mel_energies_.assign(bank_->NumBins(), 0.0f);
  scratch_.assign(fft_length_ / 2, 0.0f);
  // Only a positive floor has a logarithm to use; zero or less switches flooring off in Compute.
  if (opts_.energy_floor > 0.0f) log_energy_floor_ = std::log(opts_.energy_floor);
  SeedDither(seed);
}

// Seeds both generators, so the same seed repeats the noise in either dither mode.
void FilterbankComputer::SeedDither(uint32_t seed) {
  dither_state_ = seed;
  dither_gen_.seed(seed);
}

// Both branches add 1 before dividing, so the result is never zero and the logarithm in AddDither
// stays finite. In the deterministic branch, seed 0 steps to 2531011, whose upper bits give 38,
// hence 39 / 32769.
float FilterbankComputer::UniformDraw() {
  if (opts_.frame_opts.deterministic_dither) {
    dither_state_ = dither_state_ * 214013u + 2531011u;
    return static_cast<float>((((dither_state_ >> 16) & 0x7FFF) + 1.0) / 32769.0);
  }
  const uint32_t r = static_cast<uint32_t>(dither_gen_()) >> 1;
  return static_cast<float>((r + 1.0) / 2147483649.0);
}

void FilterbankComputer::AddDither(float* frame, float amount) {
  for (int32_t i = 0; i < frame_samples_; ++i) {
    const float u1 = UniformDraw();
    const float u2 = UniformDraw();
    const float angle = static_cast<float>(2.0 * M_PI * u2);
    // Box-Muller: two uniform draws make one Gaussian value of unit variance, scaled by amount.
    const float g = std::sqrt(-2.0f * std::log(u1)) * std::cos(angle);
    frame[i] += g * amount;
  }
}

void FilterbankComputer::ApplyPreemphasis(float* frame, float coefficient) const {
  ToolkitAssert(coefficient >= 0.0f && coefficient <= 1.0f);
  // Runs backwards so that frame[i - 1] is still unfiltered when used. With coefficient 0.5,
  // samples 1, 2, 3 become 0.5, 1.5, 2; the first sample serves as its own predecessor.
  for (int32_t i = frame_samples_ - 1; i > 0; --i) frame[i] -= coefficient * frame[i - 1];
  frame[0] -= coefficient * frame[0];
}

void FilterbankComputer::PrepareFrame(float* frame, float* log_energy) {
  const FrameOptions& o = opts_.frame_opts;
  const int32_t n = frame_samples_;
  if (o.dither != 0.0f) AddDither(frame, o.dither);
  if (o.remove_dc_offset) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum += frame[i];
    const float mean = sum / static_cast<float>(n);
    for (int32_t i = 0; i < n; ++i) frame[i] -= mean;
  }
  // Raw energy is taken here, after the mean is removed but before pre-emphasis and the window
  // change the samples.
  if (log_energy) {
    float energy = 0.0f;
    for (int32_t i = 0; i < n; ++i) energy += frame[i] * frame[i];
    *log_energy = static_cast<float>(std::log(static_cast<double>(std::max(energy, kLogEnergyFloorValue))));
  }
  if (o.preemph_coeff != 0.0f) ApplyPreemphasis(frame, o.preemph_coeff);
  for (int32_t i = 0; i < n; ++i) frame[i] *= window_[i];
  // The buffer still holds the previous frame's spectrum; clearing it also zeroes the padding, 112
  // values for 400 samples in 512.
  std::fill(buffer_.begin(), buffer_.end(), 0.0f);
  std::copy(frame, frame + n, buffer_.begin());
}

void FilterbankComputer::PowerSpectrum(float* buffer, int32_t length) {
  // The packed transform keeps the Nyquist term in slot 1, which the first loop step overwrites.
  const float nyquist = buffer[1];
  buffer[0] = buffer[0] * buffer[0];
  // In place is fine going upwards: step k writes slot k and reads slots 2k and 2k + 1, which no
  // earlier step has written.
  for (int32_t k = 1; k < length / 2; ++k) buffer[k] = buffer[2 * k] * buffer[2 * k] + buffer[2 * k + 1] * buffer[2 * k + 1];
  buffer[length / 2] = nyquist * nyquist;
}

void FilterbankComputer::Compute(float* frame, float* out) {
  const bool raw = output_energy_ && opts_.raw_energy;
  float log_energy = 0.0f;
  PrepareFrame(frame, raw ? &log_energy : nullptr);
  // The windowed energy must be summed before the transform overwrites buffer_.
  if (output_energy_ && !raw) {
    float energy = 0.0f;
    for (float v : buffer_) energy += v * v;
    log_energy = static_cast<float>(std::log(static_cast<double>(std::max(energy, kLogEnergyFloorValue))));
  }
  if (!fft_)
    SPEECH_FAIL("MfccCompute", "for now not support alternative algorithm that works for non-powers-of-two ");
  fft_->Transform(buffer_.data(), true, &scratch_);
  PowerSpectrum(buffer_.data(), fft_length_);
  std::copy(buffer_.begin(), buffer_.begin() + fft_length_ / 2 + 1, power_.begin());
  bank_->Energies(power_.data(), &mel_energies_);
  const int32_t bins = bank_->NumBins();
  for (int32_t b = 0; b < bins; ++b) {
    float& e = mel_energies_[b];
    // Keeps an empty bin from reaching log(0).
    if (e < kLogEnergyFloorValue) e = kLogEnergyFloorValue;
    out[b] = std::log(e);
  }
  if (output_energy_) {
    // energy_floor limits only the energy value; the mel bins have their own fixed floor above.
    if (opts_.energy_floor > 0.0f) log_energy = std::max(log_energy_floor_, log_energy);
    out[dim_ - 1] = log_energy;
  }
}

}  // namespace vela::speech
