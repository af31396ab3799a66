/*
 * Turns 16-bit audio into levels and activity decisions, queues and windows samples, and designs
 * low-pass filter sections. The activity detector runs the meter's envelope over a frame, updates
 * its noise floor from the peak and only then derives the threshold, so a frame is judged against
 * a floor that has already seen it. Meter and detector carry state between calls and need their
 * Configure call first, because the default decay of 0 would keep the envelope from falling. The
 * queues keep their data at the front of a flat array. The filter designer builds analog sections
 * and sends each through the bilinear transform.
 */
#include "media_engine/audio_processing/aec4/aec4_signal_utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace vela::media {

namespace {

float g_db_table[kAec4DbTableSize];
std::once_flag g_db_table_once;

// Full scale, entry 32768, is 0 dB and entry 16384 is about -6.02 dB.
void BuildDbTable() {
  g_db_table[0] = -std::numeric_limits<float>::infinity();
  for (int i = 1; i < kAec4DbTableSize; ++i) {
    g_db_table[i] = static_cast<float>(20.0 * std::log10(i / 32768.0));
  }
}

// The result is an int because the magnitude of -32768 is 32768, which int16_t cannot hold; it is
// also the table's last index.
inline int Magnitude(int16_t x) { return x < 0 ? -static_cast<int>(x) : x; }

// Returning 0 for other channel counts also avoids a division by zero. A trailing half frame is
// ignored: 5 stereo samples give 2 frames.
int FramesOf(const Aec4LevelMeter& meter, int count) {
  if (count <= 0 || (meter.channels != 1 && meter.channels != 2)) return 0;
  return count / meter.channels;
}

}  // namespace

const float* Aec4DbTable() {
  // Concurrent first callers wait here until the table is complete, so later reads need no lock.
  std::call_once(g_db_table_once, BuildDbTable);
  return g_db_table;
}

void Aec4LevelMeter_Configure(Aec4LevelMeter* meter) {
  // At 16 kHz this is 80000 / 4800000, about 0.0167 dB per sample or 267 dB per second.
  meter->decay = 80000.0f / (static_cast<float>(meter->rate) * kAec4MeterRelease);
  Aec4DbTable();
}

void Aec4LevelMeter_Envelope(Aec4LevelMeter* meter, const int16_t* samples, int count, float* out) {
  if (meter->channels != 1 && meter->channels != 2) return;
  const float* table = Aec4DbTable();
  const int frames = FramesOf(*meter, count);
  float e = meter->level;
  for (int i = 0; i < frames; ++i) {
    int m = Magnitude(samples[i * meter->channels]);
    if (meter->channels == 2) m = std::max(m, Magnitude(samples[i * 2 + 1]));
    // A zero sample looks up minus infinity, so the decay term wins and the envelope falls
    // steadily: from -20 dB to about -20.017 dB at 16 kHz.
    e = std::max(table[m], e - meter->decay);
    out[i] = e;
  }
  if (frames > 0) meter->level = e;
}

float Aec4LevelMeter_MeanEnvelope(Aec4LevelMeter* meter, const int16_t* samples, int count) {
  const int frames = FramesOf(*meter, count);
  // Checked before the envelope runs, since the stack buffer has a fixed size and the meter must
  // stay unchanged on refusal.
  if (frames == 0 || frames > kAec4MaxMeterFrames) return std::numeric_limits<float>::quiet_NaN();
  float envelope[kAec4MaxMeterFrames];
  Aec4LevelMeter_Envelope(meter, samples, count, envelope);
  float sum = 0.0f;
  for (int i = 0; i < frames; ++i) sum += envelope[i];
  return sum / static_cast<float>(frames);
}

// Keeps the channels, rate, decay and history length, which belong to Configure. A floor of 0 dB
// lets the first peak below full scale pull it straight down.
void Aec4ActivityDetector_Reset(Aec4ActivityDetector* d) {
  d->noise = 0.0f;
  d->history_fill = 0;
  d->meter.level = -150.0f;
  d->active = 1;
  d->peak = -95.0f;
  d->mean = -95.0f;
  d->hang = 11;
}

void Aec4ActivityDetector_Configure(Aec4ActivityDetector* d) {
  d->history_len = 100;
  // Processing reads the meter's copy, so a change to the detector's channels takes effect only
  // after another Configure.
  d->meter.channels = d->channels;
  d->meter.rate = d->rate;
  Aec4LevelMeter_Configure(&d->meter);
}

namespace {

// The noise floor follows falling peaks at once (unless a peak dips far
// below an already low floor) and rises, at most 7 dB, from the smallest of
// history_len peaks; a loud peak over a quiet floor is left out.
void UpdateNoiseFloor(Aec4ActivityDetector* d, float p) {
  if (d->noise > p) {
    // With the floor at -50, a peak of -55 is adopted but one of -65 is ignored, and the collected
    // history is kept.
    if (d->noise < -40.0f && d->noise - 10.0f > p) return;
    d->noise = std::max(p, -80.0f);
    d->history_fill = 0;
    return;
  }
  // With the floor at -50, a peak of -25 is skipped. At a floor of -56 or lower even loud peaks
  // enter the history, so the floor can still climb.
  if (p > d->noise + 21.0f && p > -40.0f && d->noise > -56.0f) return;
  const int len = std::clamp(d->history_len, 1, kAec4ActivityHistory);
  // The fill is reset on reaching len, at most 200, so this index stays inside the array.
  d->history[d->history_fill++] = p;
  if (d->history_fill < len) return;
  float m = 0.0f;
  for (int i = 0; i < d->history_fill; ++i) m = std::min(m, d->history[i]);
  // With the floor at -60 and a smallest peak of -45, successive full histories move it to -53,
  // -46 and then -45.
  d->noise = (m - d->noise > 7.0f) ? d->noise + 7.0f : m;
  d->history_fill = 0;
}

}  // namespace

int Aec4ActivityDetector_Process(Aec4ActivityDetector* d, const int16_t* samples, int count, float* threshold) {
  const bool layout_ok = d->meter.channels == 1 || d->meter.channels == 2;
  const int n = layout_ok && count > 0 ? count / d->meter.channels : 0;
  if (n > kAec4MaxMeterFrames) return -1;

  // NaN fails the quiet test further down, so an unsupported channel count, like an empty frame,
  // is reported as active.
  float mean1 = std::numeric_limits<float>::quiet_NaN();
  float mean2 = mean1;
  if (layout_ok) {
    float envelope[kAec4MaxMeterFrames];
    Aec4LevelMeter_Envelope(&d->meter, samples, count, envelope);
    float sum1 = 0.0f, sum2 = 0.0f, largest = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < n; ++i) {
      (i < n / 2 ? sum1 : sum2) += envelope[i];
      largest = std::max(largest, envelope[i]);
    }
    // Each half is scaled by 2 / n, so the average of the two is the mean of the whole frame, also
    // for odd n.
    mean1 = 2.0f * sum1 / static_cast<float>(n);
    mean2 = 2.0f * sum2 / static_cast<float>(n);
    d->mean = (mean1 + mean2) / 2.0f;
    d->peak = std::max(-140.0f, largest);
  } else {
    d->mean = mean1;
    d->peak = -140.0f;
  }

  UpdateNoiseFloor(d, d->peak);

  // Hysteresis: for a floor of -45 the base is -43.328 while active but -36.65 while inactive, so
  // becoming active takes a louder frame than staying active. The steps below favour a frame whose
  // second half is louder.
  float t = d->active ? d->noise + 1.672f : d->noise + 8.7f - 0.35f;
  if (d->noise < -42.0f) t += (mean1 >= mean2) ? 0.9f : 0.7f;
  if (mean1 < mean2) t -= 0.37f;
  t = std::clamp(t, -50.0f, -15.0f);

  const float mean = d->mean;
  // A mean of -22 dB or more counts as active whatever the threshold, which can reach -15.
  if (mean <= t && mean < -22.0f) {
    d->active = 0;
    // Hangover: the threshold is pulled toward -54 and released over ten quiet frames. From t =
    // -40, a count of 11 gives about -52.7 and a count of 2 about -41.3. The result can be 1 here
    // although d->active is already 0, so the next frame starts from the inactive threshold.
    if (d->hang > 0) {
      const int old_hang = d->hang--;
      if (old_hang > 1) {
        t += static_cast<float>(old_hang - 1) * (-54.0f - t) / 11.0f;
        if (mean1 < mean2) t -= 0.17f;
        if (mean2 > mean1 + 0.35f) t -= 0.67f;
        if (mean > t) {
          *threshold = t;
          return mean > d->noise - 1.0f ? 1 : 0;
        }
      }
    }
    *threshold = t;
    return 0;
  }
  d->active = 1;
  d->hang = 11;
  *threshold = t;
  return 1;
}

void Aec4SampleFifo_Clear(Aec4SampleFifo* fifo) { fifo->count = 0; }

int Aec4SampleFifo_Push(Aec4SampleFifo* fifo, const int16_t* samples, int n) {
  // With 52800 stored and 128 offered, 10 are taken. The count must never exceed the capacity, or
  // the clamp bounds would cross.
  const int taken = std::clamp(n, 0, kAec4SampleFifoSize - fifo->count);
  if (taken > 0) std::memcpy(fifo->samples + fifo->count, samples, taken * sizeof(int16_t));
  fifo->count += taken;
  return taken;
}

int Aec4SampleFifo_Pop(Aec4SampleFifo* fifo, int16_t* out, int n) {
  if (n < 0 || fifo->count < n) return 0;
  std::memcpy(out, fifo->samples, n * sizeof(int16_t));
  // The ranges can overlap, which memmove allows and memcpy does not.
  std::memmove(fifo->samples, fifo->samples + n, (fifo->count - n) * sizeof(int16_t));
  fifo->count -= n;
  return 1;
}

int Aec4SampleQueue_Take(Aec4SampleFifo* queue, int16_t* out, int n) {
  if (n <= 0) return 0;
  // Unlike Pop, a short queue is drained: with 100 stored and 128 wanted, 28 zeros follow and 28
  // is returned.
  const int copied = std::min(n, queue->count);
  std::memcpy(out, queue->samples, copied * sizeof(int16_t));
  std::fill(out + copied, out + n, int16_t{0});
  std::memmove(queue->samples, queue->samples + copied, (queue->count - copied) * sizeof(int16_t));
  queue->count -= copied;
  return n - copied;
}

void Aec4ValueFifo_Clear(Aec4ValueFifo* fifo) { fifo->count = 0; }

int Aec4ValueFifo_Push(Aec4ValueFifo* fifo, const int* values, int n) {
  const int taken = std::clamp(n, 0, kAec4ValueFifoSize - fifo->count);
  if (taken > 0) std::memcpy(fifo->values + fifo->count, values, taken * sizeof(int));
  fifo->count += taken;
  return taken;
}

void Aec4ValueFifo_Drop(Aec4ValueFifo* fifo, int n) {
  if (n <= 0) return;
  if (n >= fifo->count) {
    fifo->count = 0;
    return;
  }
  std::memmove(fifo->values, fifo->values + n, (fifo->count - n) * sizeof(int));
  fifo->count -= n;
}

void Aec4HistoryPair_Clear(Aec4HistoryPair* pair) {
  std::memset(pair->samples, 0, sizeof(pair->samples));
  std::memset(pair->values, 0, sizeof(pair->values));
}

int Aec4WindowedFramer_Init(Aec4WindowedFramer* framer, int length, int hop, int type) {
  // Checked before anything is written, so a refused call leaves the earlier setup intact. The
  // minimum of 2 keeps L - 1 from being zero.
  if (length < 2 || length > kAec4MaxWindow || hop < 1 || hop > length || type < kAec4Hann ||
      type > kAec4Triangle) {
    return -1;
  }
  framer->length = length;
  framer->hop = hop;
  framer->type = type;
  Aec4_MakeWindow(framer);
  std::memset(framer->history, 0, sizeof(framer->history));
  return 0;
}

void Aec4_MakeWindow(Aec4WindowedFramer* framer) {
  const int L = framer->length;
  if (L < 2 || L > kAec4MaxWindow) return;
  const double span = L - 1;
  for (int i = 0; i < L; ++i) {
    double w;
    switch (framer->type) {
      case kAec4Hamming:
        w = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / span);
        break;
      case kAec4Triangle:
        // Length 4 gives 0, 2/3, 2/3, 0.
        w = i < L / 2 ? 2.0 * i / span : 2.0 - 2.0 * i / span;
        break;
      default:
        w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / span);
        break;
    }
    framer->window[i] = static_cast<float>(w);
  }
}

void Aec4WindowedFramer_Next(Aec4WindowedFramer* framer, const int16_t* hop_samples, float* out) {
  const int L = framer->length;
  const int H = framer->hop;
  const int kept = L - H;
  for (int i = 0; i < kept; ++i) out[i] = framer->window[i] * framer->history[i];
  for (int i = 0; i < H; ++i) out[kept + i] = framer->window[kept + i] * hop_samples[i];
  // The next history: the last L - H samples of this frame.
  if (kept == 0) return;
  // For L = 8 and H = 6 the hop alone supplies the 2 kept samples. For H = 2 the history shifts by
  // 2, keeping 4, and the hop is appended.
  if (H >= kept) {
    std::memcpy(framer->history, hop_samples + (H - kept), kept * sizeof(int16_t));
  } else {
    std::memmove(framer->history, framer->history + H, (kept - H) * sizeof(int16_t));
    std::memcpy(framer->history + (kept - H), hop_samples, H * sizeof(int16_t));
  }
}

int Aec4_BilinearTransform(const double* num, const double* den, int n, double* b, double* a) {
  if (n < 0 || n > kAec4MaxBilinearOrder) return -1;
  const int size = n + 1;
  // Row j: the coefficients of (1 - z^-1)^j (1 + z^-1)^(n - j).
  std::vector<double> matrix(size * size, 0.0);
  std::vector<double> poly(size);
  // For n = 2 the rows are 1 2 1, 1 0 -1 and 1 -2 1.
  for (int j = 0; j < size; ++j) {
    std::fill(poly.begin(), poly.end(), 0.0);
    poly[0] = 1.0;
    int degree = 0;
    for (int f = 0; f < n; ++f) {
      const double sign = f < j ? -1.0 : 1.0;
      // k runs downward so that poly[k - 1] still holds the value from before this factor.
      for (int k = degree + 1; k > 0; --k) poly[k] += sign * poly[k - 1];
      ++degree;
    }
    for (int k = 0; k < size; ++k) matrix[j * size + k] = poly[k];
  }
  // b and a must not overlap num and den, which are read again for each k.
  for (int k = 0; k < size; ++k) {
    double bk = 0.0, ak = 0.0;
    for (int j = 0; j < size; ++j) {
      bk += num[j] * matrix[j * size + k];
      ak += den[j] * matrix[j * size + k];
    }
    b[k] = bk;
    a[k] = ak;
  }
  const double a0 = a[0];
  if (a0 == 0.0 || !std::isfinite(a0)) return -1;
  for (int k = 0; k < size; ++k) {
    b[k] /= a0;
    a[k] /= a0;
  }
  return 0;
}

int Aec4_DesignChebyshev2Lowpass(int n, double* b, double* a, double fp, double fs, double attenuation_db) {
  if (n < 1 || n > 32 || !(fp > 0.0 && fp < 0.5) || !(fs > 0.0 && fs < 0.5) || !(attenuation_db > 0.0)) {
    return -1;
  }
  // The tangent is the bilinear transform's frequency mapping, so the digital edges land exactly
  // on fs and fp.
  const double ws = std::tan(M_PI * fs);
  const double wp = std::tan(M_PI * fp);
  const double r = ws / wp;
  const double mu = std::acosh(std::pow(10.0, attenuation_db / 20.0)) / n;
  const int pairs = n / 2;
  int section = 0;
  for (int k = 0; k < pairs; ++k, ++section) {
    const double theta = (2 * k + 1) * M_PI / (2.0 * n);
    const double c = std::cosh(mu) * std::cos(theta);
    const double d = -std::sinh(mu) * std::sin(theta);
    const double e = c * c + d * d;
    const double re = r * d / e;
    const double im = -r * c / e;
    const double p = re * re + im * im;
    const double z = (r / std::cos(theta)) * (r / std::cos(theta));
    // Both constant terms are p * z, so the gain at zero frequency is 1. The numerator vanishes at
    // r / cos(theta), at or above the stop-band edge.
    double num[3] = {p * z, 0.0, p};
    double den[3] = {p * z, -2.0 * re * z, z};
    for (int j = 1; j < 3; ++j) {
      // Replaces s by s / wp, turning frequencies relative to fp into actual ones.
      num[j] /= std::pow(wp, j);
      den[j] /= std::pow(wp, j);
    }
    if (Aec4_BilinearTransform(num, den, 2, b + 3 * section, a + 3 * section) != 0) return -1;
  }
  if (n % 2 == 1) {
    // The real pole of an odd order (theta = pi / 2): c = 0, d = -sinh(mu).
    const double q = -r / std::sinh(mu);
    double num[2] = {-q, 0.0};
    double den[2] = {-q, 1.0 / wp};
    double* bs = b + 3 * section;
    double* as = a + 3 * section;
    if (Aec4_BilinearTransform(num, den, 1, bs, as) != 0) return -1;
    // The first-order transform writes two values, so the third is filled in to keep three per
    // section.
    bs[2] = 0.0;
    as[2] = 0.0;
    ++section;
  }
  return section;
}

}  // namespace vela::media
