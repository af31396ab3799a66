/*
 * Synthesises 16-bit sine tones and WAV bytes, and measures recordings for loudness, dominant
 * frequency, the level of one chosen tone and burst starts. The frequency readers share one path:
 * keep the tail of the samples, subtract its mean, apply a Hann window, take power at candidate
 * frequencies, then divide by the window's sum to get back an amplitude. The one-shot functions
 * hold no state. ToneMeter keeps its window and the last windowed samples, so Take must come
 * before AmplitudeNear, and OnsetFinder carries its quiet count and peak from block to block.
 */
#include "testing/pulse_rig/tone_analysis.h"

#include <string>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace vela::testing {
namespace tone_analysis_detail {

// |X(f)|^2 of |x| by the Goertzel recurrence.
double GoertzelPower(const std::vector<double>& x, double hz, int rate_hz) {
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / rate_hz);
  double s1 = 0;
  double s2 = 0;
  for (double v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can push a near-zero power slightly negative, and callers take its square root, so it
  // is floored at 0.
  return std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
}

// |X(k rate / size)|^2 of |x| zero-padded to `size` (a power of two), for
// k in [0, size / 2]: the Goertzel powers at those frequencies, from one
// radix-2 transform instead of a recurrence over the samples per frequency.
std::vector<double> PowerSpectrum(const std::vector<double>& x, size_t size) {
  std::vector<std::complex<double>> a(size);
  for (size_t i = 0; i < x.size() && i < size; ++i) a[i] = x[i];
  // Bit-reversal reorder that the in-place butterflies rely on: j counts with its carry running
  // down from the top bit. For size 8 it goes 4, 2, 6, 1, 5, 3, 7. Swapping only when i < j keeps
  // a pair from being swapped back.
  for (size_t i = 1, j = 0; i < size; ++i) {
    size_t bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= size; len <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    std::vector<std::complex<double>> twiddle(len / 2);
    twiddle[0] = 1;
    for (size_t k = 1; k < len / 2; ++k) {
      // Exact cosines every 64 steps keep the recurrence's rounding small.
      twiddle[k] = k % 64 ? twiddle[k - 1] * step
                          : std::polar(1.0, angle * static_cast<double>(k));
    }
    for (size_t i = 0; i < size; i += len) {
      for (size_t k = 0; k < len / 2; ++k) {
        // Written out: the library's complex product checks for infinities
        // through a call per butterfly.
        const std::complex<double> w = twiddle[k];
        const std::complex<double> x = a[i + k + len / 2];
        const std::complex<double> v(x.real() * w.real() - x.imag() * w.imag(),
                                     x.real() * w.imag() + x.imag() * w.real());
        const std::complex<double> u = a[i + k];
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  // Real input makes the upper half a mirror of the lower, so the bins from 0 to half the rate
  // inclusive are enough.
  std::vector<double> power(size / 2 + 1);
  for (size_t k = 0; k < power.size(); ++k) power[k] = std::norm(a[k]);
  return power;
}

}  // namespace tone_analysis_detail

std::vector<int16_t> MakeTone(double hz, double amplitude, int rate_hz, size_t count,
                              double phase) {
  std::vector<int16_t> out(count);
  // Clamping to 1 and scaling by 32767 keeps every rounded sample within int16_t: an amplitude of
  // 2 peaks at 32767, as 1 does.
  const double scale = std::clamp(amplitude, 0.0, 1.0) * 32767;
  const double step = 2 * std::numbers::pi * hz / rate_hz;
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(std::lround(scale * std::sin(phase + step * i)));
  return out;
}

double RmsLevel(std::span<const int16_t> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / samples.size()) / 32768.0;
}

ToneReading FindDominantTone(std::span<const int16_t> samples, int rate_hz, double min_hz,
                             double max_hz) {
  ToneReading reading;
  reading.rms = RmsLevel(samples);
  // A short input still reports its rms, with frequency and share left at 0. The rms covers all
  // the samples, while everything below sees only the tail.
  if (samples.size() < 64 || rate_hz <= 0) return reading;
  const auto tail = samples.last(std::min(samples.size(), kMaxAnalysedSamples));
  const size_t n = tail.size();

  // An offset left in would leak through the window into the lowest bins and could outweigh a
  // quiet tone.
  double mean = 0;
  for (int16_t s : tail) mean += s;
  mean /= n;
  double mean_square = 0;
  std::vector<double> windowed(n);
  double window_sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double v = tail[i] - mean;
    // Power is summed before windowing, so that tone_share compares the sine with the signal as it
    // came.
    mean_square += v * v;
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1));
    window_sum += w;
    windowed[i] = v * w;
  }
  mean_square /= n;
  // Below a quarter of one quantisation step: nothing but rounding.
  if (mean_square < 0.25) return reading;

  // The search stays one bin away from both 0 and half the rate. With 480 samples at 48000 Hz a
  // bin is 100 Hz, so a min_hz of 50 is raised to 100.
  const double bin = static_cast<double>(rate_hz) / n;
  const double lo = std::max(min_hz, bin);
  const double hi = std::min(max_hz, rate_hz / 2.0 - bin);
  if (hi < lo) return reading;

  double best_hz = lo;
  // Below any real power, so the first candidate wins; still negative after the scan means that no
  // bin was in range.
  double best_power = -1;
  auto consider = [&](double hz) {
    const double power = tone_analysis_detail::GoertzelPower(windowed, hz, rate_hz);
    if (power > best_power) {
      best_power = power;
      best_hz = hz;
    }
  };
  // The coarse search reads a transform's bins (as fine as the window's
  // bin spacing or finer); a scan of Goertzel recurrences at that spacing
  // cost tens of milliseconds a reading, which a server reading thirty
  // tracks at once could not afford under load.
  size_t size = 1;
  while (size < n) size <<= 1;
  const std::vector<double> spectrum = tone_analysis_detail::PowerSpectrum(windowed, size);
  const double spacing = static_cast<double>(rate_hz) / size;
  for (size_t k = static_cast<size_t>(std::ceil(lo / spacing)); k < spectrum.size() && k * spacing <= hi; ++k) {
    if (spectrum[k] > best_power) {
      best_power = spectrum[k];
      best_hz = k * spacing;
    }
  }
  // A narrow range can fall between bins: with that 93.75 Hz spacing, 1000 to 1000 Hz contains
  // none, so lo itself is measured.
  if (best_power < 0) consider(lo);
  // Copied because consider moves best_hz while the loop below still needs a fixed centre. Both
  // power sources share one scale, so the coarse winner stays unless a refined frequency beats it.
  const double coarse = best_hz;
  for (double hz = std::max(lo, coarse - bin); hz <= std::min(hi, coarse + bin); hz += bin / 10)
    consider(hz);

  // A sine of amplitude A gives |X| = A * window_sum / 2 at its frequency.
  const double amplitude = 2 * std::sqrt(best_power) / window_sum;
  reading.frequency_hz = best_hz;
  // A sine of amplitude A has power A * A / 2: amplitude 1000 in a signal of mean square 1000000
  // gives a share of 0.5. Leakage and rounding can push the ratio past 1, hence the cap.
  reading.tone_share = std::min(1.0, amplitude * amplitude / 2 / mean_square);
  return reading;
}

double ToneAmplitudeNear(std::span<const int16_t> samples, int rate_hz, double hz,
                         double tolerance_hz) {
  if (samples.size() < 64 || rate_hz <= 0 || hz <= 0 || hz >= rate_hz / 2.0) return 0;
  const auto tail = samples.last(std::min(samples.size(), kMaxAnalysedSamples));
  const size_t n = tail.size();
  double mean = 0;
  for (int16_t s : tail) mean += s;
  mean /= n;
  std::vector<double> windowed(n);
  double window_sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1));
    window_sum += w;
    windowed[i] = (tail[i] - mean) * w;
  }
  double best = 0;
  // A tenth of a bin, held between 0.1 and 1 Hz: 1920 samples at 48000 Hz would give 2.5, so 1 is
  // used, and a tolerance of 5 tries 11 frequencies.
  const double step = std::max(0.1, std::min(1.0, static_cast<double>(rate_hz) / n / 10));
  for (double f = std::max(step, hz - tolerance_hz); f <= hz + tolerance_hz; f += step)
    best = std::max(best, tone_analysis_detail::GoertzelPower(windowed, f, rate_hz));
  // Dividing by 32767 matches MakeTone's scale, so a tone made at 0.5 reads about 0.5; RmsLevel
  // divides by 32768.
  return 2 * std::sqrt(best) / window_sum / 32767.0;
}

// windowed_ is sized from hann_, which works because hann_ is declared first in the class.
ToneMeter::ToneMeter(size_t window, int rate_hz)
    : rate_hz_(rate_hz), hann_(std::min(window, kMaxAnalysedSamples)), windowed_(hann_.size()) {
  const size_t n = hann_.size();
  for (size_t i = 0; i < n; ++i) {
    hann_[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1));
    hann_sum_ += hann_[i];
  }
}

void ToneMeter::Take(std::span<const int16_t> samples) {
  // Set on every call, so a block that is too short makes later readings 0 instead of leaving them
  // on the previous block's samples.
  taken_ = samples.size() >= 64 && samples.size() >= hann_.size() && rate_hz_ > 0;
  if (!taken_) return;
  const auto tail = samples.last(hann_.size());
  double mean = 0;
  for (int16_t s : tail) mean += s;
  mean /= tail.size();
  // The results are stored in the meter, so the caller's samples need not outlive this call.
  for (size_t i = 0; i < tail.size(); ++i) windowed_[i] = (tail[i] - mean) * hann_[i];
}

double ToneMeter::AmplitudeNear(double hz, double tolerance_hz) const {
  if (!taken_ || hz <= 0 || hz >= rate_hz_ / 2.0) return 0;
  // The frequencies ToneAmplitudeNear tries, each with its own Goertzel
  // recurrence; the recurrences of a batch share one pass over the samples.
  const size_t n = windowed_.size();
  // Must stay the same as the step in ToneAmplitudeNear, or the two would try different
  // frequencies and their readings would differ.
  const double step = std::max(0.1, std::min(1.0, static_cast<double>(rate_hz_) / n / 10));
  std::vector<double> coeffs;
  for (double f = std::max(step, hz - tolerance_hz); f <= hz + tolerance_hz; f += step)
    coeffs.push_back(2 * std::cos(2 * std::numbers::pi * f / rate_hz_));
  constexpr size_t kBatch = 8;
  double best = 0;
  for (size_t first = 0; first < coeffs.size(); first += kBatch) {
    const size_t count = std::min(kBatch, coeffs.size() - first);
    // Eleven frequencies make a batch of 8 and one of 3. The spare lanes of the second run with a
    // zero coefficient, and the final loop skips them by stopping at count.
    double c[kBatch] = {}, s1[kBatch] = {}, s2[kBatch] = {};
    for (size_t k = 0; k < count; ++k) c[k] = coeffs[first + k];
    for (double v : windowed_) {
      for (size_t k = 0; k < kBatch; ++k) {
        const double s0 = v + c[k] * s1[k] - s2[k];
        s2[k] = s1[k];
        s1[k] = s0;
      }
    }
    for (size_t k = 0; k < count; ++k)
      best = std::max(best, std::max(0.0, s1[k] * s1[k] + s2[k] * s2[k] - c[k] * s1[k] * s2[k]));
  }
  return 2 * std::sqrt(best) / hann_sum_ / 32767.0;
}

std::vector<int16_t> ExtractChannel(std::span<const int16_t> interleaved, size_t channels,
                                    size_t channel) {
  std::vector<int16_t> out;
  if (channels == 0 || channel >= channels) return out;
  out.reserve(interleaved.size() / channels);
  // A cut-off last frame still gives the samples it has: 5 samples in 2 channels yield 3 for
  // channel 0 and 2 for channel 1.
  for (size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

std::vector<size_t> OnsetFinder::Take(std::span<const int16_t> interleaved, size_t channels, int rate_hz) {
  std::vector<size_t> onsets;
  if (channels == 0 || rate_hz <= 0) return onsets;
  // Quiet is counted in frames: 100 ms at 48000 Hz is 4800. The count starts at 0, so with that
  // rule a tone at the very start of a stream is not an onset.
  const int64_t quiet_needed = static_cast<int64_t>(rate_hz) * rule_.quiet_ms / 1000;
  const size_t frames = interleaved.size() / channels;
  for (size_t i = 0; i < frames; ++i) {
    const double v = std::abs(static_cast<int>(interleaved[i * channels])) / 32768.0;
    if (v > peak_) peak_ = v;
    if (v >= rule_.level) {
      if (quiet_ >= quiet_needed) onsets.push_back(i);
      // Each loud sample restarts the count, so with a nonzero quiet requirement the rest of a
      // burst adds no further onsets.
      quiet_ = 0;
    } else if (v < rule_.quiet_level) {
      ++quiet_;
    }
  }
  return onsets;
}

std::string WavBytes(std::span<const int16_t> samples, int rate, int channels, int bits,
                     int64_t declared_bytes) {
  // Writes the low byte first whatever the host's byte order, as WAV requires.
  auto put = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  // The 36 bytes are the header after this field: 4 for WAVE, 24 for the fmt chunk and 8 for the
  // data chunk's header. This size follows the real samples even when declared_bytes overrides the
  // data size.
  put(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, static_cast<uint32_t>(channels), 2);
  put(out, static_cast<uint32_t>(rate), 4);
  put(out, static_cast<uint32_t>(rate * channels * bits / 8), 4);
  put(out, static_cast<uint32_t>(channels * bits / 8), 2);
  put(out, static_cast<uint32_t>(bits), 2);
  out += "data";
  // Zero counts as an override too; only a negative value selects the real size.
  put(out, declared_bytes >= 0 ? static_cast<uint32_t>(declared_bytes) : data_bytes, 4);
  for (int16_t v : samples) put(out, static_cast<uint16_t>(v), 2);
  return out;
}

}  // namespace vela::testing
