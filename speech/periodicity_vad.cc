/*
 * Each frame is decimated to 8 kHz when needed and cut into 10 ms blocks, which are high-pass
 * filtered in sub-blocks of 16 into two alternating half buffers and an energy history. When 128
 * new samples are in, Analyse measures levels, noise floor and pitch over the last 256, and Decide
 * turns the measures into hangover counters. BlockFlags reads those counters at the end of a
 * block, so its flags rest on the latest analysis, which may have run in an earlier block. Init
 * must come before the first frame. Filter memory, histories and counters carry over between
 * frames, so frames must arrive in stream order.
 */
#include "speech/periodicity_vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "speech/fixed_fft.h"
#include "speech/periodicity_vad_tables.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

// The pre-filter, Q15 (a0 = 32768): a third-order high-pass, a zero at 0 Hz
// and a pole pair near 77 Hz.
constexpr int64_t kA1 = -92747, kA2 = 87515, kA3 = -27506;
constexpr int64_t kB0 = 30094, kB1 = -90174, kB2 = 90174, kB3 = -30094;

constexpr int32_t kBlock = 80;  // 10 ms at 8 kHz
// 16 divides both 80 and 128, so an analysis falls due exactly at the end of a sub-block, though
// often in the middle of a block.
constexpr int32_t kSubBlock = 16;
constexpr int32_t kHop = 128;  // samples between analyses

// The detector's 32-bit sums and products wrap: they are taken in unsigned
// arithmetic, the same bits without undefined behaviour.
int32_t Wrap(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
int32_t MulWrap(int32_t a, int32_t b) {
  return Wrap(static_cast<uint64_t>(static_cast<uint32_t>(a)) * static_cast<uint32_t>(b));
}
int32_t AddWrap(int32_t a, int32_t b) {
  return Wrap(static_cast<uint64_t>(static_cast<uint32_t>(a)) + static_cast<uint32_t>(b));
}

// The integer part of the square root of a band sum (through float, then
// double), scaled by the block exponent.
int32_t BandLevel(int32_t sum, int32_t shift) {
  // Sums of the transform's power stay below 2^29; a wrapped negative one
  // would have no root.
  const int32_t root = sum > 0 ? static_cast<int32_t>(std::sqrt(static_cast<double>(static_cast<float>(sum)))) : 0;
  // The shift is applied to the root, not to the sum: a sum of 10000 gives 800 with shift 3 and 25
  // with shift -2.
  return shift > 0 ? Wrap(static_cast<uint64_t>(static_cast<uint32_t>(root)) << shift) : root >> -shift;
}

}  // namespace

void PeriodicityVad::Init(int32_t sample_rate, int32_t frame_ms) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000)
    SPEECH_FAIL("PeriodicityVad::Init", "sample rate " << sample_rate << " is not 8000, 16000, 32000 or 48000");
  if (frame_ms != 10 && frame_ms != 20)
    SPEECH_FAIL("PeriodicityVad::Init", "frame duration " << frame_ms << " ms is not 10 or 20");
  *this = PeriodicityVad();
  std::fill(std::begin(energy_), std::end(energy_), 1);
  const double pi = 3.1415927410125732;  // single precision
  // This equals sin(k pi / 128) in Q15: it starts at 0 and stays below 32768, the factor that
  // stands for 1 in the untapered part.
  for (int k = 0; k < 64; ++k)
    taper_[k] = static_cast<int32_t>(32768.0 * std::sqrt(0.5 - 0.5 * std::cos(k * (1.0 / 64) * pi)));
  sample_rate_ = sample_rate;
  frame_ms_ = frame_ms;
  frame_samples_ = sample_rate / 1000 * frame_ms;
  if (sample_rate != 8000) {
    const DecimationTable table = PeriodicityVadDecimation(sample_rate);
    FirDecimatorInit(&decimator_, table.coefficients, table.taps, table.factor);
  }
}

// The decimator's state, the band history behind the noise floor and the analysis count also
// survive. The energies restart at 0 here, but at 1 in Init.
void PeriodicityVad::Reset() {
  fill_ = 0;
  std::fill(std::begin(filtered_), std::end(filtered_), 0);
  w1_ = w2_ = w3_ = 0;
  std::fill(std::begin(energy_), std::end(energy_), 0);
  std::memset(halves_, 0, sizeof(halves_));
  std::fill(std::begin(lag_), std::end(lag_), 0);
  std::fill(std::begin(peak_), std::end(peak_), 0);
  std::fill(std::begin(level_), std::end(level_), 0);
  energy_index_ = half_index_ = 127;
  half_ = 0;
}

int32_t PeriodicityVad::ProcessFrame(const int16_t* samples, int32_t mode) {
  if (sample_rate_ == 0) SPEECH_FAIL("PeriodicityVad::ProcessFrame", "not initialised");
  if (samples == nullptr) SPEECH_FAIL("PeriodicityVad::ProcessFrame", "no samples");
  const int16_t* low = samples;
  if (sample_rate_ != 8000) {
    FirDecimatorProcess(&decimator_, samples, frame_samples_, decimated_);
    low = decimated_;
  }
  // All three modes are counted whatever mode is asked for, so VoiceCount can answer for the
  // others without running the frame again.
  std::fill(std::begin(counts_), std::end(counts_), 0);
  int32_t result = 0;
  for (int32_t b = 0; b < frame_ms_ / 10; ++b) {
    ProcessBlock(low + b * kBlock, b);
    for (int m = 0; m < 3; ++m) counts_[m] += (block_flags_[b] >> m) & 1;
    if (mode >= 0 && mode <= 2) result += (block_flags_[b] >> mode) & 1;
  }
  return result;
}

int32_t PeriodicityVad::VoiceCount(int32_t mode) const { return mode >= 0 && mode <= 2 ? counts_[mode] : 0; }

void PeriodicityVad::ProcessBlock(const int16_t* x, int32_t index) {
  // A constant block never enters the filter or the buffers and does not age the hangovers. The
  // Reset waits for the first block that varies, so a long silence costs one Reset and the samples
  // on its two sides are never analysed together.
  if (std::all_of(x, x + kBlock, [&](int16_t v) { return v == x[0]; })) {
    silence_ = true;
    block_flags_[index] = 0;
    return;
  }
  if (silence_) Reset();
  silence_ = false;
  for (int32_t sub = 0; sub < kBlock; sub += kSubBlock) {
    for (int32_t i = 0; i < kSubBlock; ++i) {
      // w1_ to w3_ hold the last three results of the recursive part, which the feed-forward line
      // below shares. The products need 64 bits, since the coefficients alone take up to 17.
      const int64_t w = int64_t{x[sub + i]} - ((kA1 * w1_ + kA2 * w2_ + kA3 * w3_) >> 15);
      filtered_[i] = static_cast<int32_t>((kB0 * w + kB1 * w1_ + kB2 * w2_ + kB3 * w3_) >> 15);
      w3_ = w2_;
      w2_ = w1_;
      w1_ = static_cast<int32_t>(w);
    }
    // Newest at the lowest index.
    int32_t* half = halves_[half_];
    for (int32_t i = 0; i < kSubBlock; ++i) {
      // The eight sub-blocks of a half fill indexes 127 down to 0; Analyse then puts both indexes
      // back to 127 before the next write.
      half[half_index_ - i] = filtered_[i];
      // Halving first lets a filtered sample of up to about 92000 in magnitude square without
      // wrapping.
      const int32_t h = filtered_[i] >> 1;
      energy_[energy_index_ - i] = MulWrap(h, h);
    }
    half_index_ -= kSubBlock;
    energy_index_ -= kSubBlock;
    fill_ += kSubBlock;
    if (fill_ > kHop - 1) {
      Analyse();
      fill_ -= kHop;
    }
  }
  block_flags_[index] = BlockFlags();
}

// The counter letters do not follow the modes: C drives mode 0, A mode 1 and B mode 2. Mode 0 also
// goes quiet once its unconfirmed run reaches kMode0Run, even while C is still running.
int32_t PeriodicityVad::BlockFlags() const {
  return (hangover_c_ > 0 && mode0_run_ < kMode0Run ? 1 : 0) | (hangover_a_ > 0 ? 2 : 0) | (hangover_b_ > 0 ? 4 : 0);
}

void PeriodicityVad::Analyse() {
  // 1. The frame: the just-filled half, then the other, newest first, the
  // two outer quarters tapered.
  const int32_t* n = halves_[half_];
  const int32_t* o = halves_[1 - half_];
  int32_t v[256];
  for (int k = 0; k < 64; ++k) {
    v[k] = MulWrap(n[k], taper_[k]);
    v[64 + k] = MulWrap(n[64 + k], 32768);
    v[128 + k] = MulWrap(o[k], 32768);
    v[192 + k] = MulWrap(o[64 + k], taper_[63 - k]);
  }
  // The half just analysed becomes the older one next time, so successive frames overlap by 128
  // samples. New samples overwrite the other half, already copied into v.
  half_ = 1 - half_;
  half_index_ = 127;

  // 2-3. Power of bins 0 .. 123.
  const int32_t e = FixedRealFft256(v, v);
  int32_t power[124];
  power[0] = Wrap(static_cast<uint64_t>(int64_t{v[0]} * v[0]) >> 29);
  for (int k = 1; k < 124; ++k) {
    const uint64_t re = static_cast<uint64_t>(int64_t{v[2 * k]} * v[2 * k]);
    const uint64_t im = static_cast<uint64_t>(int64_t{v[2 * k + 1]} * v[2 * k + 1]);
    // Each square is at most 2^62, so the unsigned sum of two cannot overflow 64 bits.
    power[k] = Wrap((re + im) >> 29);
  }

  // 4. A low-frequency burst: bins 1-2 against the even bins 64 .. 100.
  int32_t high = 0;
  for (int k = 64; k <= 100; k += 2) high = AddWrap(high, power[k]);
  const int64_t burst = int64_t{power[1]} + power[2] - 2 * int64_t{high};
  if (burst > 40000) {
    burst_ = 1;
  } else if (burst_ > 0) {
    --burst_;
  }

  // 5. Band levels.
  int32_t s1 = 0, s2 = 0;
  // Bins are 31.25 Hz apart: u covers about 375 to 656 Hz, t about 125 to 3844 Hz.
  for (int k = 12; k <= 21; ++k) s1 = AddWrap(s1, power[k]);
  for (int k = 4; k <= 123; ++k) s2 = AddWrap(s2, power[k]);
  const int32_t u = BandLevel(s1, e + 9), t = BandLevel(s2, e + 9);
  level_[2] = level_[1];
  level_[1] = level_[0];
  level_[0] = Wrap(static_cast<uint64_t>(int64_t{u} + t)) >> 4;

  // 6. The noise floor: the minimum of the mean of 4 band levels, replaced
  // by a newer candidate after 300 analyses without a new minimum.
  band_history_[analysis_count_ & 3] = u;
  // Slots not yet written hold 0, so a first band level of 4000 gives a mean of 1000, which
  // becomes the first floor.
  const int32_t mean4 =
      static_cast<int32_t>((int64_t{band_history_[0]} + band_history_[1] + band_history_[2] + band_history_[3]) >> 2);
  if (mean4 < floor_) {
    floor_ = mean4;
    floor_counter_ = 0;
    floor_candidate_ = 10000000;
  } else {
    ++floor_counter_;
    if (floor_counter_ > 100 && mean4 < floor_candidate_) floor_candidate_ = mean4;
    // No mean was below the floor during the wait, so this step cannot lower it. The first
    // replacement takes 301 analyses; restarting the counter at 100 makes the following ones take
    // 201, all of which feed the new candidate.
    if (floor_counter_ > 300) {
      floor_ = floor_candidate_;
      floor_counter_ = 100;
      floor_candidate_ = 10000000;
    }
  }

  // 7. The energy flag.
  smoothed_ = smoothed_ == 0 ? u : static_cast<int32_t>(int64_t{u} * 15 / 100 + int64_t{smoothed_} * 85 / 100);
  energy_flag_ = 2 * int64_t{floor_} < smoothed_;
  ++analysis_count_;

  // 8. Pitch: the autocorrelation of the spectrum's peaks.
  lag_[2] = lag_[1];
  lag_[1] = lag_[0];
  peak_[2] = peak_[1];
  peak_[1] = peak_[0];
  int32_t r[256] = {};
  for (int k = 8; k <= 77; ++k) {
    const int64_t d = int64_t{power[k]} - ((int64_t{power[k - 2]} + power[k + 2]) >> 1);
    // Only real parts are set and the imaginary ones stay 0, so the inverse transform gives an
    // autocorrelation that peaks at multiples of the pitch period.
    if (d > 0) r[2 * k] = static_cast<int32_t>(d);
  }
  FixedRealIfft256(r, r);
  int32_t best = 0, best_index = 0;
  // Lags of 35 to 107 samples are pitches of about 229 down to 75 Hz; a higher voice is found at a
  // multiple of its period.
  for (int i = 35; i <= 107; ++i) {
    if (r[i] > best) best = r[i], best_index = i;
  }
  const int64_t r0 = r[0] != 0 ? r[0] : 1;
  peak_[0] = static_cast<int32_t>(int64_t{best} * 8192 / r0);
  lag_[0] = 2 * best_index;
  // 2457.6 is 0.3 in Q13: a peak below 30% of r[0] counts as unvoiced, and the zero lag keeps the
  // next two analyses from being judged stable too.
  if (peak_[0] < 2457.6) lag_[0] = 0;

  PeriodicityMeasures m;
  std::copy(std::begin(lag_), std::end(lag_), m.lag);
  std::copy(std::begin(level_), std::end(level_), m.level);
  m.band_level = u;
  m.energy = energy_flag_;
  m.burst = burst_ != 0;

  // 9. Pitch stability and the energy pattern over whole periods.
  if (lag_[0] != 0 && lag_[1] != 0 && lag_[2] != 0) {
    const int64_t mean_q = (int64_t{lag_[0]} + lag_[1] + lag_[2]) * 8192 / 3;
    const int64_t squares = (int64_t{lag_[0]} * lag_[0] + int64_t{lag_[1]} * lag_[1] + int64_t{lag_[2]} * lag_[2]);
    // Mean of the squares minus square of the mean. Lag codes 100, 100 and 112 have mean 104 and
    // variance 10848 - 10816 = 32, which passes the limit of 60; with 118 as the third it is 72
    // and fails.
    m.variance = static_cast<int32_t>((squares * 8192 / 3 - ((mean_q * mean_q) >> 13)) >> 13);
    m.strength = static_cast<int32_t>((int64_t{peak_[0]} + peak_[1] + peak_[2]) / 3);
    if (m.variance < 60) {
      // A lag code is twice the lag, hence the extra bit of shift. Codes 100, 100 and 102 give
      // period 50 and fraction 2730, a third of a sample in Q13.
      const int32_t period = static_cast<int32_t>(mean_q >> 14);
      const int32_t fraction = static_cast<int32_t>((mean_q >> 1) - int64_t{period} * 8192);
      int32_t count = 4;
      // Takes an even number of periods spanning at least 280 samples, even because the trend
      // below compares two halves. A period of 70 gives 4, 50 gives 6 and 40 gives 8.
      if (4 * period < 280) {
        count = 6;
        while (count * period < 280) count += 2;
      }
      int32_t energies[8];  // count is 4 to 8: the lags are 70 or more
      // Centres the span in the 512 energies. Low indexes are newest, so the first periods are the
      // latest ones.
      int32_t j = 256 - count * period / 2, g = 0;
      for (int32_t p = 0; p < count; ++p) {
        // Neighbouring spans share their edge sample: a part h goes to this one and 1 - h to the
        // next, which keeps the fractional period from drifting.
        int32_t h = g + fraction, end = j + period - 1;
        if (h >= 8192) {
          end = j + period;
          h -= 8192;
        }
        int32_t sum = static_cast<int32_t>((int64_t{energy_[j]} * (8192 - g)) >> 13);
        for (int32_t i = j + 1; i < end; ++i) sum = AddWrap(sum, energy_[i]);
        sum = AddWrap(sum, static_cast<int32_t>((int64_t{energy_[end]} * h) >> 13));
        // Dropping 6 bits bounds each value by 2^25, so neither the total of eight nor the 64-bit
        // sum of squares can overflow.
        energies[p] = sum >> 6;
        j = end;
        g = h;
      }
      int32_t total = 0;
      int64_t total_squares = 0;
      for (int32_t p = 0; p < count; ++p) {
        total = AddWrap(total, energies[p]);
        total_squares += int64_t{energies[p]} * energies[p];
      }
      const int32_t mean = total / count;
      const int64_t r2 = mean != 0 ? int64_t{mean} * mean : 1;
      const int64_t m2 = total_squares / count != 0 ? total_squares / count : 1;
      // Variance over mean square, in Q13: energies 300, 300, 100, 100 have mean 200 and mean
      // square 50000, so c = 10000 * 8192 / 50000 = 1638.
      m.c = static_cast<int32_t>(static_cast<int64_t>(static_cast<uint64_t>(m2 - r2) * 8192) / m2);
      int64_t ratios = 0;
      for (int32_t p = 0; p + 1 < count; ++p) {
        const int64_t a = energies[p] != 0 ? energies[p] : 1, b = energies[p + 1] != 0 ? energies[p + 1] : 1;
        ratios += (std::max(a, b) - std::min(a, b)) * 8192 / std::min(a, b);
      }
      m.b = static_cast<int32_t>(ratios / (count - 1));
      const int32_t q = count / 2;
      int32_t s = 0;
      // Newer half minus older half, so x is positive when the energy rises. For 300, 300, 100,
      // 100 s is 100 and x is 4096; in reverse order x is -4096. Decide subtracts half of x from
      // c, so the rising pattern passes and the falling one, at 3686, does not.
      for (int32_t p = 0; p < count; ++p) s = p < q ? AddWrap(s, energies[p] >> q) : AddWrap(s, -(energies[p] >> q));
      const int32_t shifted = Wrap(static_cast<uint64_t>(static_cast<uint32_t>(s)) << (q + 13));
      m.x = mean != 0 ? static_cast<int32_t>(int64_t{shifted} / (int64_t{mean} * count)) : shifted / count;
    }
  }
  last_ = m;
  Decide(m);

  // 12. The oldest 128 energies drop out.
  std::memmove(energy_ + kHop, energy_, sizeof(int32_t) * (512 - kHop));
  energy_index_ = 127;
}

void PeriodicityVad::Decide(const PeriodicityMeasures& m) {
  // 10. Candidates, from voiced and stable analyses at a level no lower
  // than the last two's.
  const bool stable = m.lag[0] != 0 && m.lag[1] != 0 && m.lag[2] != 0 && m.variance < 60 && m.c <= 4176 &&
                      int64_t{m.c} - (m.x >> 1) < 1638 && m.b < 12288;
  const int64_t l0 = m.level[0];
  const bool level = m.level[1] <= 4 * l0 && m.level[2] <= 4 * l0 + 28 * l0 / 100;
  // Zero is below every threshold that follows, so an unstable or falling analysis can set no
  // hangover and only lets them run down.
  const int32_t f = stable && level ? m.strength : 0;
  const bool loud = m.band_level > 16000;
  const bool mode0 = f > 4500 && loud, mode2 = f > 5500 && loud;
  const bool set_a = (f >= 5001 && loud && m.energy) || f >= 8001;
  // 11. Hangovers.
  if (set_a) {
    hangover_a_ = kHangover;
  } else if (hangover_a_ > 0) {
    --hangover_a_;
  }
  if ((mode0 && m.energy) || f > 7000) {
    hangover_c_ = kHangover;
  } else if (hangover_c_ > 0) {
    --hangover_c_;
  }
  // Mode 2 needs its condition on two analyses in a row.
  if (mode2 && !m.burst && m.energy) {
    // The first passing analysis only arms the candidate, and B keeps running down meanwhile; any
    // failing one disarms it.
    if (mode2_candidate_) {
      hangover_b_ = kHangover;
    } else if (hangover_b_ > 0) {
      --hangover_b_;
    }
    mode2_candidate_ = true;
  } else {
    mode2_candidate_ = false;
    if (hangover_b_ > 0) --hangover_b_;
  }
  // Counts the analyses in which C holds without A. The run returns to 0 when A joins or C ends,
  // which lets mode 0 be flagged again.
  if (hangover_a_ == 0 && hangover_c_ > 0) {
    ++mode0_run_;
  } else if ((hangover_a_ > 0) == (hangover_c_ > 0)) {
    mode0_run_ = 0;
  }
}

}  // namespace vela::speech
