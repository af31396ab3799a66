#include "media_engine/audio_processing/aec4/aec4_delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common_audio/third_party/ooura/fft_size_256/fft4g.h"

namespace vela::media {

namespace {

__attribute__((target("popcnt"))) int DifferingBitsPopcnt(const uint32_t* a, const uint32_t* b, int n) {
  int bits = 0;
  for (int j = 0; j < n; ++j) bits += __builtin_popcount(a[j] ^ b[j]);
  return bits;
}

int DifferingBitsPortable(const uint32_t* a, const uint32_t* b, int n) {
  int bits = 0;
  for (int j = 0; j < n; ++j) {
    uint32_t x = a[j] ^ b[j];
    x -= (x >> 1) & 0x55555555u;
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0fu;
    bits += static_cast<int>((x * 0x01010101u) >> 24);
  }
  return bits;
}

constexpr int kOverlap = kAec4AnalysisFrame - kAec4AnalysisHop;
constexpr int kWarmupDone = kAec4AnalysisFrame;
constexpr float kLoudLevelDb = -45.0f;
// Standard deviations of chance a move of the decision needs (above).
constexpr int kMoveEvidenceSigmas = 5;
// The first decision (below): searches its similarities are averaged over,
// in turns of the undecided search's window, and the lead the best average
// needs over every lag four or more from it.
constexpr int kFirstDecisionWindows = 3;
constexpr float kFirstDecisionLead = 0.03f;

}  // namespace

int Aec4DifferingBits(const uint32_t* a, const uint32_t* b, int n, bool use_popcnt) {
  return use_popcnt ? DifferingBitsPopcnt(a, b, n) : DifferingBitsPortable(a, b, n);
}

int Aec4DifferingBits(const uint32_t* a, const uint32_t* b, int n) {
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  return Aec4DifferingBits(a, b, n, popcnt);
}

int Aec4FingerprintAnalyser_Init(Aec4FingerprintAnalyser* a, int in_rate) {
  if (in_rate != 8000 && in_rate != 16000 && in_rate != kAec4AnalysisRate) return -1;
  a->in_rate = in_rate;
  if (in_rate != kAec4AnalysisRate && Aec4Resampler_Init(&a->resampler, in_rate, kAec4AnalysisRate) != 0) return -1;
  for (int i = 0; i < kAec4AnalysisFrame; ++i) {
    a->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / (kAec4AnalysisFrame - 1)));
  }
  for (int i = 0; i <= kAec4FingerprintBands; ++i) {
    const double f = 300.0 * std::pow(5500.0 / 300.0, i / 33.0);
    a->edges[i] = static_cast<int>(std::floor(f * kAec4AnalysisFrame / kAec4AnalysisRate + 0.5));
  }
  a->fft_ip[0] = 0;  // Ooura builds its tables on the first transform.
  a->meter.channels = 1;
  a->meter.rate = kAec4AnalysisRate;
  Aec4LevelMeter_Configure(&a->meter);
  Aec4FingerprintAnalyser_Reset(a);
  return 0;
}

void Aec4FingerprintAnalyser_Reset(Aec4FingerprintAnalyser* a) {
  if (a->in_rate != kAec4AnalysisRate) Aec4Resampler_Init(&a->resampler, a->in_rate, kAec4AnalysisRate);
  a->queue_fill = 0;
  std::fill(std::begin(a->overlap), std::end(a->overlap), 0.0f);
  a->warmup = 0;
  std::fill(std::begin(a->previous), std::end(a->previous), 0.0f);
  a->meter.level = -150.0f;
}

int Aec4FingerprintAnalyser_Process(Aec4FingerprintAnalyser* a, const int16_t* samples, int n,
                                    uint32_t* fingerprints, float* levels) {
  if (n < 0 || n > kAec4MaxUpdateSamples) return -1;
  int16_t* tail = a->queue + a->queue_fill;
  if (a->in_rate == kAec4AnalysisRate) {
    std::memcpy(tail, samples, n * sizeof(int16_t));
    a->queue_fill += n;
  } else {
    a->queue_fill += Aec4Resampler_Process(&a->resampler, samples, n, tail);
  }

  int produced = 0;
  int consumed = 0;
  float frame[kAec4AnalysisFrame];
  while (a->queue_fill - consumed >= kAec4AnalysisHop) {
    const int16_t* hop = a->queue + consumed;
    consumed += kAec4AnalysisHop;
    const float level = Aec4LevelMeter_MeanEnvelope(&a->meter, hop, kAec4AnalysisHop);
    for (int i = 0; i < kOverlap; ++i) frame[i] = a->overlap[i] * a->window[i];
    for (int i = 0; i < kAec4AnalysisHop; ++i) frame[kOverlap + i] = hop[i] * a->window[kOverlap + i];
    std::memmove(a->overlap, a->overlap + kAec4AnalysisHop, (kOverlap - kAec4AnalysisHop) * sizeof(float));
    for (int i = 0; i < kAec4AnalysisHop; ++i) a->overlap[kOverlap - kAec4AnalysisHop + i] = hop[i];
    if (a->warmup < kWarmupDone) a->warmup += kAec4AnalysisHop;
    if (a->warmup < kWarmupDone || produced == kAec4MaxFramesPerCall) continue;

    webrtc::WebRtc_rdft(kAec4AnalysisFrame, 1, frame, a->fft_ip, a->fft_w);
    // Power of bins 0..128; the upper half of the 256-bin spectrum mirrors it.
    float power[kAec4AnalysisFrame / 2 + 1];
    power[0] = frame[0] * frame[0];
    power[kAec4AnalysisFrame / 2] = frame[1] * frame[1];
    for (int k = 1; k < kAec4AnalysisFrame / 2; ++k) {
      power[k] = frame[2 * k] * frame[2 * k] + frame[2 * k + 1] * frame[2 * k + 1];
    }
    float energy[kAec4FingerprintBands];
    for (int b = 0; b < kAec4FingerprintBands; ++b) {
      float e = 0.0f;
      for (int k = a->edges[b]; k < a->edges[b + 1]; ++k) {
        e += power[k <= kAec4AnalysisFrame / 2 ? k : kAec4AnalysisFrame - k];
      }
      energy[b] = e;
    }
    uint32_t fingerprint = 0;
    for (int b = 0; b < 32; ++b) {
      if (energy[b] - energy[b + 1] > a->previous[b] - a->previous[b + 1]) fingerprint |= 1u << b;
    }
    std::memcpy(a->previous, energy, sizeof(energy));
    fingerprints[produced] = fingerprint;
    levels[produced] = level;
    ++produced;
  }
  a->queue_fill -= consumed;
  std::memmove(a->queue, a->queue + consumed, a->queue_fill * sizeof(int16_t));
  return produced;
}

Aec4DelayEstimatorParams Aec4DelayEstimator_ChannelParams() {
  return {10, 10, 10, 0.68f, -36.0f, -75.0f, 0.45f, 1000, 5000};
}

Aec4DelayEstimatorParams Aec4DelayEstimator_AlignerParams() {
  return {20, 25, 30, 0.60f, -36.0f, -75.0f, 0.45f, 1000, 5000};
}

namespace {

enum SearchKind { kUndecided, kAfterQuiet, kDecided };

void ResizeActivityWindow(Aec4DelayEstimator* e, int len) {
  std::fill(std::begin(e->activity_flags), std::end(e->activity_flags), int16_t{0});
  e->activity_index = 0;
  e->activity_sum = 0;
  e->activity_len = len;
  e->activity_inverse = 1.0f / static_cast<float>(len);
}

void SetSearch(Aec4DelayEstimator* e, SearchKind kind) {
  const Aec4DelayEstimatorParams& p = e->params;
  const int len = kind == kUndecided ? p.search_undecided : kind == kAfterQuiet ? p.search_after_quiet : p.search_decided;
  e->search_len = len;
  ResizeActivityWindow(e, len);
  e->similarity_threshold = kind == kUndecided ? 0.665f : kind == kAfterQuiet ? 0.67f : p.similarity_decided;
}

int FarRingLimit(const Aec4DelayEstimator& e) { return e.max_lag_frames + e.params.search_decided; }

void AddFarFrame(Aec4DelayEstimator* e, uint32_t fingerprint, float level) {
  if (e->far_fill == kAec4FingerprintRing || e->far_fill >= FarRingLimit(*e)) {
    const int drop = e->far_fill - FarRingLimit(*e) + 1;
    std::memmove(e->far_ring, e->far_ring + drop, (e->far_fill - drop) * sizeof(uint32_t));
    e->far_fill -= drop;
  }
  e->far_ring[e->far_fill++] = fingerprint;

  const int16_t flag = level > e->params.activity_threshold_db ? 1 : 0;
  e->activity_sum += flag - e->activity_flags[e->activity_index];
  e->activity_flags[e->activity_index] = flag;
  e->activity_index = (e->activity_index + 1) % e->activity_len;
  e->activity = static_cast<float>(e->activity_sum) * e->activity_inverse;

  e->far_max_level = std::max(e->far_max_level, level);
  if (level > kLoudLevelDb) {
    if (e->loud_count > 10) e->quiet_count = 0;
    if (e->loud_count < 10000) ++e->loud_count;
  } else {
    const bool saturated = e->quiet_count >= 100000;
    if (!saturated) ++e->quiet_count;
    if (e->quiet_count > 60 || saturated) e->loud_count = 0;
  }
}

void AddNearFrame(Aec4DelayEstimator* e, uint32_t fingerprint) {
  const int len = e->params.search_decided;
  std::memmove(e->near_ring, e->near_ring + 1, (len - 1) * sizeof(uint32_t));
  e->near_ring[len - 1] = fingerprint;
  e->near_fill = std::min(e->near_fill + 1, len);
}

float MsOfLag(int lag) {
  return static_cast<float>(lag) * kAec4AnalysisHop * 1000.0f / static_cast<float>(kAec4AnalysisRate);
}

// The bits in which the far ring's search windows at ring indices `a` and
// `b` differ.
int FarBitsDiffering(const Aec4DelayEstimator& e, int a, int b) {
  return Aec4DifferingBits(e.far_ring + a, e.far_ring + b, e.search_len);
}

// Whether the near end prefers the far end at ring index `to` over index
// `from` by more than chance: only the bits where the two far windows differ
// can tell the lags apart, and `net` (the distance at `from` less the one at
// `to`) is what the near end's agreement on them sums to. A far end that
// repeats itself at the shift (a steady tone) leaves few such bits, and a
// noise-driven lead among its equally good lags must not move the decision.
// Each differing bit adds one or takes one away; by chance alone the net
// would spread by the root of their count, and it must reach five times
// that. `from` is the best-matching lag within one of the decided lag: the
// decision moves by one lag on the rules above, so a lag beside it that
// still matches says the echo is where it was (a steady tone's match slides
// between neighbouring lags as its pattern beats against the frame grid,
// and the decided lag alone falls to chance).
bool MoveHasEvidence(const Aec4DelayEstimator& e, int to, int from, int net) {
  const int differing = FarBitsDiffering(e, to, from);
  return net > 0 && net * net > kMoveEvidenceSigmas * kMoveEvidenceSigmas * differing;
}

// Where a move away from ring index `at` (whose best-matching neighbour is
// `from`) lands: the index nearest `at`, two or more from `best` (its
// neighbours stand with it), that `best` does not beat clearly, once the
// near end prefers it clearly over `from` (-1 until then); `best` if none. A
// repeating far end matches a moved echo equally at every period from it,
// and which of them is best is the noise's choice: taking it sent the line
// hundreds of milliseconds away on a path that had moved by two lags.
int NearestAlike(const Aec4DelayEstimator& e, const int* distance, int K, int best, int at, int from) {
  for (int d = 2; d < std::abs(best - at) - 1; ++d) {
    for (const int i : {at - d, at + d}) {
      if (i < 0 || i > K || MoveHasEvidence(e, best, i, distance[i] - distance[best])) continue;
      return MoveHasEvidence(e, i, from, distance[from] - distance[i]) ? i : -1;
    }
  }
  return best;
}

// While undecided, with the ring holding every lag the search may take: each
// lag's similarity averaged over the searches (exponentially, over three
// turns of the search's window), and the far end's similarity to itself at
// each shift.
void AverageUndecided(Aec4DelayEstimator* e, const int* distance, int K) {
  if (e->far_fill < FarRingLimit(*e)) return;
  const float bits = 32.0f * static_cast<float>(e->search_len);
  const float weight = 1.0f / static_cast<float>(kFirstDecisionWindows * e->params.search_undecided);
  for (int lag = 0; lag <= K; ++lag) {
    const float similarity = 1.0f - static_cast<float>(distance[K - lag]) / bits;
    float& average = e->undecided_similarity[lag];
    average = e->undecided_searches == 0 ? similarity : average + (similarity - average) * weight;
  }
  // The far end against itself, the newest window against the one `shift`
  // frames older.
  for (int shift = 1; shift <= K; ++shift) {
    const float similarity = 1.0f - static_cast<float>(FarBitsDiffering(*e, K, K - shift)) / bits;
    float& average = e->undecided_far_self[shift];
    average = e->undecided_searches == 0 ? similarity : average + (similarity - average) * weight;
  }
  ++e->undecided_searches;
}

// The ring index a first decision takes, or -1 while there is no evidence:
// once the averages span three turns of the window, the lag of the best
// average, when it leads every lag four or more from it by 0.03. A repeating
// far end (a steady tone) matches its echo alike at every period from the
// echo's lag, and the first decision had been noise's pick among them on one
// search, a period or more from the echo; noise picks again as the window
// turns over, so the average of alike lags stays even while the echo's lag
// draws ahead once anything in the far end does not repeat. A ring still
// filling holds only the alike lags short of the echo's. A weak match (a
// lead that wanders by a frame, a fractional lag) passes on its average
// where one search's best is any lag. Lags within three share analysis
// frames with the best's, and a steady tone's match slides between them.
// The best average must also lead, by as much, the far end's own
// resemblance across the two lags, averaged alike: a steady tone's echo
// matches best, and steadily, at the lag whose tone phase falls on the
// analysis frames exactly (a 620 Hz echo after 120 ms: 250 ms further on,
// 155 periods), a lead the far end explains, since it resembles itself
// across those lags as closely as the near end resembles it.
int FirstDecision(const Aec4DelayEstimator& e, int K) {
  if (e.far_fill < FarRingLimit(e) || e.undecided_searches < kFirstDecisionWindows * e.params.search_undecided) {
    return -1;
  }
  int best = 0;
  for (int lag = 1; lag <= K; ++lag) {
    if (e.undecided_similarity[lag] > e.undecided_similarity[best]) best = lag;
  }
  for (int lag = 0; lag <= K; ++lag) {
    if (std::abs(lag - best) < 4) continue;
    const float rival = std::max(e.undecided_similarity[lag], e.undecided_far_self[std::abs(lag - best)]);
    if (e.undecided_similarity[best] - rival < kFirstDecisionLead) return -1;
  }
  return K - best;
}

// Steps 2-6 of a near call: the search over every lag and the decision.
void Search(Aec4DelayEstimator* e) {
  const int L = e->search_len;
  const int D = e->far_fill;
  if (D <= L + 1) return;
  const int K = D - L;
  const int pc = e->params.search_decided;
  int distance[kAec4FingerprintRing + 1];
  int best = -1, second = -1;
  for (int i = 0; i <= K; ++i) {
    const int d = Aec4DifferingBits(e->near_ring + pc - L, e->far_ring + i, L);
    distance[i] = d;
    if (best < 0 || d < distance[best]) {
      second = best;
      best = i;
    } else if (second < 0 || d < distance[second]) {
      second = i;
    }
  }
  const float bits = 32.0f * static_cast<float>(L);
  auto similarity = [&](int index) { return 1.0f - static_cast<float>(distance[index]) / bits; };
  const int lag = K - best;
  const int second_lag = K - second;
  const float w = similarity(best);
  const float s2 = similarity(second);

  if (!e->has_decision) AverageUndecided(e, distance, K);

  const Aec4DelayEstimatorParams& p = e->params;
  float u = e->similarity_threshold;
  float* seen = L == p.search_undecided ? &e->max_similarity_a
                : L == p.search_after_quiet ? &e->max_similarity_b
                                            : &e->max_similarity_c;
  *seen = std::max(*seen, w);
  if (u > *seen) u = (seen == &e->max_similarity_c) ? 0.59f : 0.60f;

  if (!(w > u && e->far_max_level > p.min_far_level_db && e->activity > 0.9f * p.min_activity)) return;
  const int previous = e->decision_lag;
  bool accept;
  int first_target = -1;
  if (!e->has_decision) {
    first_target = FirstDecision(*e, K);
    if (first_target < 0) return;
    e->has_decision = 1;
    accept = true;
  } else if (std::abs(lag - second_lag) >= 2) {
    if (std::abs(previous - second_lag) <= 1) {
      accept = w - s2 > 0.02f;
    } else {
      const int at = K - previous;
      const float e_prev = (at >= 0 && at <= K) ? similarity(at) : 0.0f;
      accept = e_prev > u ? w - e_prev > 0.025f : w - e_prev > 0.009f;
    }
  } else if (second_lag == previous) {
    accept = w - s2 > (lag > second_lag ? 0.055f : 0.045f);
  } else {
    accept = lag <= previous || w - s2 > 0.013f;
  }
  // A move of two lags or more away from a decided lag still in the ring.
  const int at_previous = K - previous;
  int target = first_target >= 0 ? first_target : best;
  if (accept && previous >= 0 && std::abs(lag - previous) >= 2 && at_previous >= 0) {
    int from = at_previous;
    for (int i = std::max(at_previous - 1, 0); i <= std::min(at_previous + 1, K); ++i) {
      if (distance[i] < distance[from]) from = i;
    }
    accept = MoveHasEvidence(*e, best, from, distance[from] - distance[best]);
    if (accept) {
      target = NearestAlike(*e, distance, K, best, at_previous, from);
      accept = target >= 0;
    }
  }
  e->decision_updated = 1;
  if (accept) e->decision_lag = K - target;
}

// Step 7: the decided lag as a delay, an increase of jump_confirm_ms or
// more only on the fifth call that updated the decision.
void UpdateDelay(Aec4DelayEstimator* e) {
  const float b = MsOfLag(e->decision_lag);
  if (b < 0.0f) return;
  if (e->delay_ms < 0.0f || e->delay_ms > b || b - e->delay_ms < static_cast<float>(e->params.jump_confirm_ms)) {
    e->delay_ms = b;
    e->jump_confirmations = 0;
    return;
  }
  if (e->decision_updated && ++e->jump_confirmations >= 5) {
    e->delay_ms = b;
    e->jump_confirmations = 0;
  }
}

void CopyResults(const uint32_t* fingerprints, const float* levels, int count, uint32_t* to_fingerprints,
                 float* to_levels, int* to_count) {
  const int n = std::clamp(count, 0, kAec4MaxFramesPerCall);
  std::copy(fingerprints, fingerprints + n, to_fingerprints);
  std::copy(levels, levels + n, to_levels);
  *to_count = n;
}

}  // namespace

int Aec4DelayEstimator_Init(Aec4DelayEstimator* e, const Aec4DelayEstimatorParams& params, int band_rate) {
  const int longest = std::max({params.search_undecided, params.search_after_quiet, params.search_decided});
  if (std::min({params.search_undecided, params.search_after_quiet, params.search_decided}) < 1 ||
      longest > kAec4ActivityWindow || longest > params.search_decided || params.max_lag_ms < 0) {
    return -1;
  }
  const int max_lag_frames = params.max_lag_ms * kAec4AnalysisRate / 1000 / kAec4AnalysisHop;
  if (max_lag_frames + params.search_decided > kAec4FingerprintRing) return -1;
  if (Aec4FingerprintAnalyser_Init(&e->far_analyser, band_rate) != 0 ||
      Aec4FingerprintAnalyser_Init(&e->near_analyser, band_rate) != 0) {
    return -1;
  }
  e->params = params;
  e->max_lag_frames = max_lag_frames;
  e->noise.rate = band_rate;
  Aec4DelayEstimator_Reset(e);
  return 0;
}

void Aec4DelayEstimator_Reset(Aec4DelayEstimator* e) {
  Aec4FingerprintAnalyser_Reset(&e->far_analyser);
  Aec4FingerprintAnalyser_Reset(&e->near_analyser);
  std::fill(std::begin(e->far_ring), std::end(e->far_ring), 0u);
  std::fill(std::begin(e->near_ring), std::end(e->near_ring), 0u);
  e->far_fill = e->near_fill = 0;
  e->far_count = e->near_count = 0;
  e->delay_ms = -123.0f;
  e->decision_lag = -123;
  e->has_decision = 0;
  e->decision_updated = 0;
  e->activity = -1.0f;
  e->far_max_level = -90.0f;
  e->loud_count = e->quiet_count = 0;
  e->max_similarity_a = e->max_similarity_b = e->max_similarity_c = 0.0f;
  e->jump_confirmations = 0;
  e->undecided_searches = 0;
  e->far_supplied = e->near_supplied = 0;
  SetSearch(e, kUndecided);
  Aec4SignalConditioner_Reset(&e->noise);
  Aec4SignalConditioner_SetLevel(&e->noise, -85.0f);
}

void Aec4DelayEstimator_SupplyFar(Aec4DelayEstimator* e, const uint32_t* fingerprints, const float* levels,
                                  int count) {
  CopyResults(fingerprints, levels, count, e->far_fingerprints, e->far_levels, &e->far_count);
  e->far_supplied = kAec4SuppliedMarker;
}

void Aec4DelayEstimator_SupplyNear(Aec4DelayEstimator* e, const uint32_t* fingerprints, const float* levels,
                                   int count) {
  CopyResults(fingerprints, levels, count, e->near_fingerprints, e->near_levels, &e->near_count);
  e->near_supplied = kAec4SuppliedMarker;
}

int Aec4DelayEstimator_UpdateFar(Aec4DelayEstimator* e, const int16_t* far, int n) {
  if (n < 0 || n > kAec4MaxUpdateSamples) return -1;
  if (e->far_supplied == kAec4SuppliedMarker) {
    e->far_supplied = 0;
  } else {
    int16_t conditioned[kAec4MaxUpdateSamples];
    Aec4SignalConditioner_Process(&e->noise, far, n, conditioned);
    e->far_count = Aec4FingerprintAnalyser_Process(&e->far_analyser, conditioned, n, e->far_fingerprints,
                                                   e->far_levels);
  }
  e->far_max_level = -90.0f;
  for (int i = 0; i < e->far_count; ++i) AddFarFrame(e, e->far_fingerprints[i], e->far_levels[i]);

  const SearchKind kind = !e->has_decision ? kUndecided : e->quiet_count < 51 ? kDecided : kAfterQuiet;
  const Aec4DelayEstimatorParams& p = e->params;
  const int target = kind == kUndecided ? p.search_undecided : kind == kAfterQuiet ? p.search_after_quiet
                                                                                    : p.search_decided;
  if (target != e->search_len) SetSearch(e, kind);
  return 0;
}

int Aec4DelayEstimator_UpdateNear(Aec4DelayEstimator* e, const int16_t* near, int n, float* delay_ms) {
  if (n < 0 || n > kAec4MaxUpdateSamples) return -1;
  e->decision_updated = 0;
  if (e->near_supplied == kAec4SuppliedMarker) {
    e->near_supplied = 0;
  } else {
    e->near_count = Aec4FingerprintAnalyser_Process(&e->near_analyser, near, n, e->near_fingerprints,
                                                    e->near_levels);
  }
  for (int i = 0; i < e->near_count; ++i) AddNearFrame(e, e->near_fingerprints[i]);
  if (e->far_fill > e->search_len + 1) {
    Search(e);
    UpdateDelay(e);
  }
  if (e->delay_ms >= 0.0f) {
    *delay_ms = e->delay_ms;
    return 1;
  }
  *delay_ms = kAec4NoDelay;
  return 0;
}

void Aec4Aligner_Set(Aec4Aligner* a, int band_rate, int frame_length, int margin_ms) {
  a->rate = band_rate;
  a->frame_length = frame_length;
  a->margin_ms = std::clamp(margin_ms, 0, 50);
}

int Aec4Aligner_Init(Aec4Aligner* a) {
  if (a->frame_length < 1 || a->frame_length > kAec4MaxUpdateSamples) return -1;
  const Aec4DelayEstimatorParams params = Aec4DelayEstimator_AlignerParams();
  if (Aec4DelayEstimator_Init(&a->est1, params, a->rate) != 0 ||
      Aec4DelayEstimator_Init(&a->est2, params, a->rate) != 0) {
    return -1;
  }
  a->line_max = std::min<int32_t>((params.max_lag_ms + 100) * a->rate / 1000, kAec4SampleFifoSize);
  Aec4Aligner_Reset(a);
  return 0;
}

void Aec4Aligner_Reset(Aec4Aligner* a) {
  Aec4SampleFifo_Clear(&a->line);
  Aec4SampleFifo_Clear(&a->pending);
  Aec4DelayEstimator_Reset(&a->est1);
  Aec4DelayEstimator_Reset(&a->est2);
  a->realign_pending = 0;
  a->line_active = 0;
  a->read_offset = 0;
  a->used_delay_ms = 0.0f;
  a->event = kAec4AlignNone;
  a->read_count = 0;
  a->started = 0;
}

namespace {

// One frame from the queue into the line, through the first estimator.
void MoveFrameIntoLine(Aec4Aligner* a) {
  int16_t frame[kAec4MaxUpdateSamples];
  if (!Aec4SampleFifo_Pop(&a->pending, frame, a->frame_length)) return;
  Aec4DelayEstimator_UpdateFar(&a->est1, frame, a->frame_length);
  Aec4SampleFifo_Push(&a->line, frame, a->frame_length);
  if (a->line.count > a->line_max) {
    const int drop = a->line.count - a->line_max;
    int16_t discard[kAec4MaxUpdateSamples];
    while (a->line.count > a->line_max) {
      Aec4SampleFifo_Pop(&a->line, discard, std::min<int>(a->line.count - a->line_max, kAec4MaxUpdateSamples));
    }
    a->read_offset -= drop;
  }
  a->line_active = 1;
  a->realign_pending = 1;
}

void MoveAllFramesIntoLine(Aec4Aligner* a) {
  while (a->pending.count >= a->frame_length) MoveFrameIntoLine(a);
}

}  // namespace

int Aec4Aligner_PushFar(Aec4Aligner* a, const int16_t* far, int n, const Aec4DelayEstimator* analysed) {
  if (n != a->frame_length) return -1;
  if (a->started) {
    Aec4SampleFifo_Push(&a->pending, far, n);
    if (a->pending.count > a->line_max) {
      MoveAllFramesIntoLine(a);
      a->event = kAec4AlignFlushedOnOverflow;
    }
  }
  if (analysed != nullptr) {
    Aec4DelayEstimator_SupplyFar(&a->est2, analysed->far_fingerprints, analysed->far_levels, analysed->far_count);
  }
  Aec4DelayEstimator_UpdateFar(&a->est2, far, n);
  return 0;
}

int Aec4Aligner_ProcessNear(Aec4Aligner* a, const int16_t* near, int n, int16_t* aligned_far, float* delay_ms) {
  if (n != a->frame_length) return -1;
  a->started = 1;
  if (a->pending.count >= a->frame_length) MoveFrameIntoLine(a);

  ++a->read_count;
  if (!a->line_active) {
    std::fill(aligned_far, aligned_far + n, int16_t{0});
    *delay_ms = -123.0f;
    return 0;
  }
  float d1 = kAec4NoDelay;
  const int has_estimate = Aec4DelayEstimator_UpdateNear(&a->est1, near, n, &d1);
  a->event = kAec4AlignNone;
  const int m = a->line.count - a->frame_length;
  const float dd = std::max(0.0f, d1 - static_cast<float>(a->margin_ms));
  if (has_estimate != 1) {
    a->read_offset = m;
  } else {
    a->read_offset += a->frame_length;
    if (a->est1.decision_updated && a->realign_pending) {
      const int target = a->line.count - static_cast<int>(dd * static_cast<float>(a->rate) / 1000.0f) - a->frame_length;
      if (std::abs(target - a->read_offset) > 0.012f * static_cast<float>(a->rate)) {
        a->read_offset = target;
        a->used_delay_ms = dd;
        a->event = kAec4AlignRealigned;
      }
      a->realign_pending = 0;
    }
  }
  a->read_offset = std::clamp(a->read_offset, 0, std::max(m, 0));
  std::memcpy(aligned_far, a->line.samples + a->read_offset, n * sizeof(int16_t));

  Aec4DelayEstimator_SupplyNear(&a->est2, a->est1.near_fingerprints, a->est1.near_levels, a->est1.near_count);
  float d2 = kAec4NoDelay;
  const int est2_has_estimate = Aec4DelayEstimator_UpdateNear(&a->est2, near, n, &d2);
  const int p = a->pending.count;
  if (a->est2.decision_updated && est2_has_estimate == 1 && p >= a->frame_length) {
    const int ds = static_cast<int>(d2 * static_cast<float>(a->rate) / 1000.0f);
    if (ds < p) {
      const int margin = a->margin_ms * a->rate / 1000;
      const int t = std::max(0, std::min(margin + (p - ds - a->frame_length), p - a->frame_length));
      std::memcpy(aligned_far, a->pending.samples + t, n * sizeof(int16_t));
      MoveAllFramesIntoLine(a);
      a->event = kAec4AlignFlushedAtProcessing;
      // The queue's p samples are now the line's newest: read on from where
      // this output came from, not from the line's oldest samples.
      a->read_offset = a->line.count - p + t;
    }
  }
  *delay_ms = d1;
  return 0;
}

}  // namespace vela::media
