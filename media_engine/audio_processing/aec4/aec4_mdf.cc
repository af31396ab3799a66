#include "media_engine/audio_processing/aec4/aec4_mdf.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "rtc_base/logging.h"

namespace vela::media {

namespace {

void SetRateTerms(Aec4MdfState* st, int rate) {
  st->sampling_rate = rate;
  const float f = static_cast<float>(st->frame_size);
  st->spec_average = f / static_cast<float>(rate);
  st->beta0 = 2.0f * f / static_cast<float>(rate);
  st->beta_max = 0.5f * f / static_cast<float>(rate);
  st->notch_radius = rate < 12000 ? 0.9f : rate < 24000 ? 0.982f : 0.992f;
}

// Power spectrum (F + 1 bins) of a packed spectrum, added to `acc`.
void AddPowerSpectrum(const float* spectrum, int n, float* acc) {
  acc[0] += spectrum[0] * spectrum[0];
  for (int k = 1; k < n / 2; ++k) {
    acc[k] += spectrum[2 * k - 1] * spectrum[2 * k - 1] + spectrum[2 * k] * spectrum[2 * k];
  }
  acc[n / 2] += spectrum[n - 1] * spectrum[n - 1];
}

inline float* Block(std::vector<float>& v, int index, int n) { return v.data() + static_cast<size_t>(index) * n; }

// Filter blocks: pair (c, s) holds `blocks` consecutive blocks.
inline int FilterBlock(const Aec4MdfState* st, int c, int s, int j) { return (c * st->K + s) * st->blocks + j; }
// Far-end spectra: speaker s holds blocks + 1 consecutive blocks, newest first.
inline int FarBlock(const Aec4MdfState* st, int s, int j) { return s * (st->blocks + 1) + j; }

// The echo estimate of one microphone from filter `w`, into `out` (time domain).
void EchoEstimate(Aec4MdfState* st, const std::vector<float>& w, int c, float* out) {
  const int N = st->window_size;
  float acc[kAec4MaxFft];
  float part[kAec4MaxFft];
  for (int s = 0; s < st->K; ++s) {
    st->kernels->spectral_mul_accum(st->X.data() + static_cast<size_t>(FarBlock(st, s, 0)) * N,
                                    w.data() + static_cast<size_t>(FilterBlock(st, c, s, 0)) * N,
                                    s == 0 ? acc : part, N, st->M);
    if (s > 0) {
      for (int i = 0; i < N; ++i) acc[i] += part[i];
    }
  }
  Aec4Fft_Inverse(&st->fft, acc, out);
}

// Block step sizes decaying with the block's age, 0.8 in all.
void InitialStepSizes(Aec4MdfState* st) {
  const int M = st->blocks;
  st->prop.resize(M);
  st->prop[0] = 0.7f;
  float sum = st->prop[0];
  for (int i = 1; i < M; ++i) {
    st->prop[i] = st->prop[i - 1] * std::exp(-2.4f / static_cast<float>(M));
    sum += st->prop[i];
  }
  for (int i = 0; i < M; ++i) st->prop[i] = 0.8f * st->prop[i] / sum;
}

// The path-shift follower: lags of up to 12 ms at 16 kHz (the aligner moves
// the far end by larger steps), over a window of 64 ms, every fourth frame.
constexpr int kMaxShift = 192;
constexpr int kShiftWindow = 1024;
constexpr int kShiftHistory = kShiftWindow + 2 * kMaxShift;
constexpr int kShiftCheckFrames = 4;

// The path-jump hold: over the latest 256 samples, two frames in a row to
// begin, at most three frames after the filter last matched, each with an
// echo estimate that kept 80 % of its energy over the window a frame
// before and a residual 2.5 times the filter's at that match (a quarter of
// the near end against a tenth); four in a row of a filter that matches
// again, a quiet echo estimate or a near end louder than at that match to
// end; 3 s at most.
constexpr int kJumpWindow = 256;
constexpr int kJumpBegin = 2;
constexpr int kJumpEnd = 4;
constexpr int kJumpMaxFrames = 375;
constexpr int kJumpSudden = 3;  // frames from the filter's last match to the sign
constexpr double kJumpRunning = 0.8;  // the estimate's energy kept from a frame before
constexpr double kJumpGrown = 2.5;    // the residual against the filter's at its match

// Once the foreground filter has removed 10 dB: the latest near end against
// the foreground's echo estimate, the same sign the follower waits for (a
// loud estimate, under 6 dB removed, a residual opposing the estimate), but
// over 16 ms and every frame, so that the suppression holds from the jump's
// first frames on, long before the follower or the aligner moves. A near
// talker over a matched path adds to the estimate and begins no hold.
void TrackPathJump(Aec4MdfState* st) {
  const int window = std::min<int>(kJumpWindow, kShiftHistory);
  const float* d = st->shift_near.data() + kShiftHistory - window;
  const float* y = st->shift_echo.data() + kShiftHistory - window;
  double dd = 0.0, yy = 0.0, dy = 0.0;
  for (int n = 0; n < window; ++n) {
    dd += double{d[n]} * d[n];
    yy += double{y[n]} * y[n];
    dy += double{d[n]} * y[n];
  }
  const double residual = std::max(dd - 2.0 * dy + yy, 0.0);
  const bool loud = yy > 1000.0 * window;
  // A moved path leaves the near end no louder than the estimate (silent in
  // a playout gap); a near talker makes it louder. A filter that matched
  // short of the echo (relearning it after a jump, or after the path grew
  // louder) left the near end louder than its estimate by as much already.
  const double short_of = st->jump_estimate > 0.0 ? std::max(1.0, st->jump_level / st->jump_estimate) : 1.0;
  const bool moved = st->shift_armed && loud && dd < 1.25 * short_of * yy && residual > 0.25 * dd &&
                     dy - yy < -0.2 * std::sqrt(residual * yy);
  const bool matched = loud && residual < 0.1 * dd;
  // The reference runs on through a jump, and the estimate keeps its
  // energy. After a burst of the far end the estimate decays with the
  // room's tail, whose late part the filter overestimates: the same sign,
  // with no move.
  const float* y_before = y - st->frame_size;
  double yy_before = 0.0;
  for (int n = 0; n < window; ++n) yy_before += double{y_before[n]} * y_before[n];
  const bool running = yy >= kJumpRunning * yy_before;
  // A jump leaves the echo it no longer explains in the residual, which
  // grows from what the filter left at its match. A near talker there at
  // the match leaves it at the talker's level: when the echo then falls (a
  // pause of the far end), a filter the talk has left a dB or two over the
  // echo shows the same sign.
  const bool grown = residual > kJumpGrown * st->jump_residual;
  st->jump_frames = moved && running && grown ? st->jump_frames + 1 : 0;
  if (st->jump_hold == 0) {
    // A jump is sudden: the filter matched just before the sign appeared.
    // Talk that has disturbed the filter shows it only after many frames.
    if (matched) {
      st->jump_matched = 0;
      st->jump_level = dd;
      st->jump_estimate = yy;
      st->jump_residual = residual;
    } else if (st->jump_matched < kJumpSudden + kJumpBegin) {
      ++st->jump_matched;
    }
    // The second frame of the sign at most kJumpSudden + 1 frames after the
    // match; the count stops at a value that begins none.
    if (st->jump_frames >= kJumpBegin && st->jump_matched < kJumpSudden + kJumpBegin) {
      st->jump_hold = 1;
      st->jump_clear = 0;
      ++st->jump_count;
    }
    return;
  }
  // A near talker during the hold makes the near end louder than the echo
  // was: the hold ends for it as it would for a matched filter.
  const bool talk = dd > 1.5 * st->jump_level;
  const bool clear = !moved && (!loud || matched || talk);
  st->jump_clear = clear ? st->jump_clear + 1 : std::min(st->jump_clear, 0);
  if (st->jump_clear >= kJumpEnd || ++st->jump_hold > kJumpMaxFrames) st->jump_hold = 0;
}

// The impulse response of filter (c, s) of `filters`, its first `blocks`
// blocks, into `taps` (blocks*F).
void ReadTaps(Aec4MdfState* st, std::vector<float>& filters, int c, int s, int blocks, float* taps) {
  const int F = st->frame_size, N = st->window_size;
  for (int j = 0; j < blocks; ++j) {
    Aec4Fft_Inverse(&st->fft, Block(filters, FilterBlock(st, c, s, j), N), st->wtmp.data());
    std::copy_n(st->wtmp.begin(), F, taps + j * F);
  }
}

// Filter (c, s)'s first `blocks` blocks from the impulse response `taps`
// read from `offset` on, zeros from `length` on.
void WriteTaps(Aec4MdfState* st, std::vector<float>& filters, int c, int s, int blocks, const float* taps, int offset,
               int length) {
  const int F = st->frame_size, N = st->window_size;
  for (int j = 0; j < blocks; ++j) {
    for (int i = 0; i < F; ++i) {
      const int k = offset + j * F + i;
      st->wtmp[i] = k < length ? taps[k] : 0.0f;
    }
    std::fill(st->wtmp.begin() + F, st->wtmp.end(), 0.0f);
    Aec4Fft_Forward(&st->fft, st->wtmp.data(), Block(filters, FilterBlock(st, c, s, j), N));
  }
}

// Moves every filter of `filters` (C*K pairs of M blocks) by `lag` samples,
// later for a positive lag, through its impulse response.
void ShiftFilters(Aec4MdfState* st, std::vector<float>& filters, int lag) {
  const int F = st->frame_size, M = st->M;
  float* taps = st->shift_taps.data();
  const int length = M * F;
  for (int c = 0; c < st->C; ++c) {
    for (int s = 0; s < st->K; ++s) {
      ReadTaps(st, filters, c, s, M, taps);
      if (std::abs(lag) >= length) {
        std::fill_n(taps, length, 0.0f);  // fewer active blocks than the move
      } else if (lag > 0) {
        std::memmove(taps + lag, taps, static_cast<size_t>(length - lag) * sizeof(float));
        std::fill_n(taps, lag, 0.0f);
      } else {
        std::memmove(taps, taps - lag, static_cast<size_t>(length + lag) * sizeof(float));
        std::fill_n(taps + length + lag, -lag, 0.0f);
      }
      WriteTaps(st, filters, c, s, M, taps, 0, length);
    }
  }
}

// Every fourth frame once the foreground filter has removed 10 dB of a loud
// echo, while it removes less than 6 dB of a loud enough echo estimate and
// what it leaves opposes that estimate: the lag at which the near end best
// matches the echo estimate (normalised correlation; the smallest of those
// within 0.02 of the best). A lag other than 0 that reaches 0.5 and beats
// no lag by 0.1, found by two checks in a row, moves the foreground filter
// by it and the background with it; the histories start again after a move.
void FollowPathShift(Aec4MdfState* st) {
  if (++st->shift_frames < kShiftCheckFrames) return;
  st->shift_frames = 0;
  const float* d = st->shift_near.data() + kMaxShift;
  const float* y = st->shift_echo.data();
  double dd = 0.0, yy0 = 0.0, residual = 0.0;
  for (int n = 0; n < kShiftWindow; ++n) {
    const double echo = y[kMaxShift + n];
    dd += double{d[n]} * d[n];
    yy0 += echo * echo;
    residual += (d[n] - echo) * (d[n] - echo);
  }
  // Armed once the foreground filter has removed 10 dB of a loud echo: a
  // filter still converging has no path to follow.
  if (yy0 > 1000.0 * kShiftWindow && residual < 0.1 * dd) st->shift_armed = 1;
  if (!st->shift_armed) return;
  // A moved path leaves a residual that opposes the echo estimate (d(n) =
  // y(n - lag) makes sum (d - y) y = R(lag) - R(0) < 0); near-end talk
  // leaves one that does not.
  double cross0 = 0.0;
  for (int n = 0; n < kShiftWindow; ++n) cross0 += double{d[n]} * y[kMaxShift + n];
  if (!(yy0 > 1000.0 * kShiftWindow) || !(residual > 0.25 * dd) ||
      !(cross0 - yy0 < -0.2 * std::sqrt(residual * yy0))) {
    st->shift_candidate = 0;
    return;
  }
  // The echo estimate's energy over the window at each lag, slid along.
  double yy = 0.0;
  for (int n = 0; n < kShiftWindow; ++n) yy += double{y[2 * kMaxShift + n]} * y[2 * kMaxShift + n];
  double* rho = st->shift_rho.data();  // at lag - kMaxShift
  double best = -2.0;
  for (int lag = -kMaxShift; lag <= kMaxShift; ++lag) {
    // y[kMaxShift + n - lag], n in the window.
    const float* yl = y + kMaxShift - lag;
    if (lag > -kMaxShift) {
      const double leaving = yl[kShiftWindow];
      const double entering = yl[0];
      yy += entering * entering - leaving * leaving;
    }
    double cross = 0.0;
    for (int n = 0; n < kShiftWindow; ++n) cross += double{d[n]} * yl[n];
    rho[lag + kMaxShift] = cross / std::sqrt(dd * std::max(yy, 1.0));
    best = std::max(best, rho[lag + kMaxShift]);
  }
  // A periodic far end (a tone, a held vowel) matches as well a period or
  // more away: the smallest move of those that match within 0.02 of the
  // best is taken.
  int best_lag = 0;
  for (int distance = 0; distance <= kMaxShift; ++distance) {
    if (rho[kMaxShift + distance] >= best - 0.02) {
      best_lag = distance;
      break;
    }
    if (rho[kMaxShift - distance] >= best - 0.02) {
      best_lag = -distance;
      break;
    }
  }
  best = rho[kMaxShift + best_lag];
  const double at_zero = rho[kMaxShift];
  if (best_lag == 0 || best < 0.5 || best < at_zero + 0.1) {
    st->shift_candidate = 0;
    return;
  }
  if (st->shift_candidate != best_lag) {
    st->shift_candidate = best_lag;
    return;
  }
  // The foreground filter is the one that matched; the background has
  // adapted to the moved path since and starts again from it.
  ShiftFilters(st, st->foreground, best_lag);
  st->W = st->foreground;
  st->Davg1 = st->Davg2 = st->Dvar1 = st->Dvar2 = 0.0f;
  std::fill(st->shift_near.begin(), st->shift_near.end(), 0.0f);
  std::fill(st->shift_echo.begin(), st->shift_echo.end(), 0.0f);
  st->shift_candidate = 0;
  // The window of the jump's hold refills before it may end the hold.
  st->jump_clear = -kJumpWindow / st->frame_size;
  ++st->shift_count;
  st->shift_last = best_lag;
}

// Moving onto a far end at another alignment: the far end is looked for
// in windows of a quarter frame; frames with sound in a row found nowhere,
// once the far end queued before the move has passed, after which it is
// taken not to have moved; frames at most before the filter is reset
// instead.
constexpr int kRealignContinued = 2;
constexpr int kRealignFrames = 250;

void AppendFarHistory(Aec4MdfState* st, const int16_t* far) {
  const int F = st->frame_size;
  std::vector<int16_t>& h = st->far_history;
  std::memmove(h.data(), h.data() + F, (h.size() - F) * sizeof(int16_t));
  std::copy_n(far, F, h.end() - F);
}

// The one position before `at` where the history holds its `length`
// samples from `at` exactly; -1 for none, -2 for samples without sound
// (silence, or the zeros of a far end restarted), -3 for more than one (a
// far end that repeats itself exactly has no lag to take).
int FindEarlier(const Aec4MdfState* st, int at, int length) {
  const int16_t* h = st->far_history.data();
  double energy = 0.0;
  for (int i = 0; i < length; ++i) energy += static_cast<double>(h[at + i]) * h[at + i];
  if (energy < 4.0 * length) return -2;
  int found = -1;
  for (int q = 0; q + length <= at; ++q) {
    if (h[q] != h[at] || std::memcmp(h + q, h + at, length * sizeof(int16_t)) != 0) continue;
    if (found >= 0) return -3;
    found = q;
  }
  return found;
}

// Ends a move onto a far end that from the history's position `from` on
// runs `lag` samples later than before (0: it did not move). Each filter's
// impulse response moves `lag` earlier onto realign_blocks blocks; the
// history before `from` moves `lag` later, as the far end now aligned
// would have been, and the far-end spectra and the pre-emphasis are
// rebuilt from it up to the frame about to be cancelled (the history's
// latest). A foreground whose peak the blocks would not hold, or holding
// less than half its energy there, resets the filter instead (false).
bool MoveOntoNewFarEnd(Aec4MdfState* st, int from, int lag) {
  const int F = st->frame_size, N = st->window_size;
  const int length = st->M * F;
  const int blocks = st->realign_blocks;
  const int kept_length = blocks * F;
  float* taps = st->shift_taps.data();
  ReadTaps(st, st->foreground, 0, 0, st->M, taps);
  double total = 0.0, kept = 0.0, peak_value = -1.0;
  int peak = 0;
  for (int i = 0; i < length; ++i) {
    const double v = double{taps[i]} * taps[i];
    total += v;
    if (i >= lag && i < lag + kept_length) kept += v;
    if (v > peak_value) {
      peak_value = v;
      peak = i;
    }
  }
  st->realign_frames = 0;
  if (peak < lag || peak >= lag + kept_length || !(kept >= 0.5 * total)) {
    Aec4Mdf_Reset(st);
    st->M = blocks;
    return false;
  }
  // Each filter moves by the lag on its own.
  for (std::vector<float>* filter : {&st->foreground, &st->W}) {
    if (filter == &st->W) ReadTaps(st, *filter, 0, 0, st->M, taps);
    std::fill(filter->begin(), filter->end(), 0.0f);
    WriteTaps(st, *filter, 0, 0, blocks, taps, lag, length);
  }
  st->M = blocks;
  ++st->realign_count;
  st->realign_last = lag;
  if (lag == 0) return true;

  std::vector<int16_t>& history = st->far_history;
  std::memmove(history.data() + lag, history.data(), static_cast<size_t>(from - lag) * sizeof(int16_t));
  std::fill_n(history.begin(), lag, int16_t{0});
  const int16_t* h = history.data();
  auto raw = [&](int index) { return index >= 0 ? static_cast<float>(h[index]) : 0.0f; };
  const int current = static_cast<int>(history.size()) - F;
  std::fill(st->X.begin(), st->X.end(), 0.0f);
  for (int j = 0; j <= blocks; ++j) {
    const int start = current - (j + 2) * F;
    for (int i = 0; i < N; ++i) st->wtmp[i] = raw(start + i) - st->preemph * raw(start + i - 1);
    if (j == 0) std::copy_n(st->wtmp.begin(), N, st->x.begin());
    Aec4Fft_Forward(&st->fft, st->wtmp.data(), Block(st->X, FarBlock(st, 0, j), N));
  }
  st->memX[0] = raw(current - 1);

  // The error of the far end before takes no step; the trackers start
  // again on the moved far end.
  std::fill(st->E.begin(), st->E.end(), 0.0f);
  st->Davg1 = st->Davg2 = st->Dvar1 = st->Dvar2 = 0.0f;
  std::fill(st->shift_near.begin(), st->shift_near.end(), 0.0f);
  std::fill(st->shift_echo.begin(), st->shift_echo.end(), 0.0f);
  st->shift_candidate = st->shift_frames = 0;
  st->jump_frames = st->jump_hold = 0;
  st->jump_clear = -kJumpWindow / F;
  st->jump_matched = kJumpSudden + kJumpBegin;
  return true;
}

// One frame of a move onto a new far end, the frame the history's latest:
// returns the far end to cancel this frame on. A quarter of the frame
// found earlier in the history (the aligned far end repeats what the far
// end before it ended with) gives the lag; the repeat begins where the
// samples before it stop matching those `lag` earlier.
const int16_t* StepRealign(Aec4MdfState* st) {
  const int F = st->frame_size;
  const int H = static_cast<int>(st->far_history.size());
  // A reset clears the history: the frame as it came.
  std::copy(st->far_history.end() - F, st->far_history.end(), st->realign_frame.begin());
  const int window = F / 4;
  bool continued = true;
  for (int at = H - F; at + window <= H; at += window) {
    const int q = FindEarlier(st, at, window);
    if (q == -1) continue;
    continued = false;
    if (q < 0) continue;
    const int lag = at - q;
    const int16_t* h = st->far_history.data();
    int from = at;
    while (from > lag && h[from - 1] == h[from - 1 - lag]) --from;
    return MoveOntoNewFarEnd(st, from, lag) ? st->far_history.data() + H - F : st->realign_frame.data();
  }
  st->realign_continued = continued ? st->realign_continued + 1 : 0;
  if (st->realign_frames++ > st->realign_wait && st->realign_continued >= kRealignContinued) {
    MoveOntoNewFarEnd(st, H, 0);
  } else if (st->realign_frames > kRealignFrames) {
    const int blocks = st->realign_blocks;
    Aec4Mdf_Reset(st);
    st->M = blocks;
  }
  return st->realign_frame.data();
}

}  // namespace

Aec4MdfState* Aec4Mdf_Create(int frame_size, int filter_length, int microphones, int speakers, bool optimise) {
  const int N = 2 * frame_size;
  if (frame_size < 2 || N > kAec4MaxFft || (N & (N - 1)) != 0 || filter_length < 1 || microphones < 1 ||
      speakers < 1) {
    return nullptr;
  }
  auto* st = new Aec4MdfState();
  st->frame_size = frame_size;
  st->window_size = N;
  st->blocks = st->M = (filter_length + frame_size - 1) / frame_size;
  st->C = microphones;
  st->K = speakers;
  SetRateTerms(st, 16000);
  const int F = frame_size, M = st->M, C = st->C, K = st->K;

  st->in_copy.assign(C * F, 0);
  st->e.assign(C * N, 0.0f);
  st->echo_raw.assign(C * N, 0.0f);
  st->echo_deemph.assign(C * N, 0.0f);
  st->out_hist.assign(C * N, 0.0f);
  st->x.assign(K * N, 0.0f);
  st->X.assign(static_cast<size_t>(K) * (M + 1) * N, 0.0f);
  st->input.assign(C * F, 0.0f);
  st->y.assign(C * N, 0.0f);
  st->last_y.assign(C * N, 0.0f);
  st->Y.assign(C * N, 0.0f);
  st->E.assign(C * N, 0.0f);
  st->PHI.assign(N, 0.0f);
  st->W.assign(static_cast<size_t>(C) * K * M * N, 0.0f);
  st->foreground.assign(st->W.size(), 0.0f);
  for (auto* v : {&st->power, &st->power_1, &st->Rf, &st->Yf, &st->Xf, &st->Eh, &st->Yh, &st->corr_ey, &st->corr_ee,
                  &st->corr_yy}) {
    v->assign(F + 1, 0.0f);
  }
  std::fill(st->power_1.begin(), st->power_1.end(), 1.0f);
  st->wtmp.assign(N, 0.0f);
  st->echo_level.assign(C * N, 0.0f);
  st->cross_smooth.assign(F + 1, 0.0f);
  st->out_smooth.assign(F + 1, 0.0f);
  st->memX.assign(K, 0.0f);
  st->memD.assign(C, 0.0f);
  st->memE.assign(C, 0.0f);
  st->notch_mem.assign(2 * C, 0.0f);
  st->shift_near.assign(kShiftHistory, 0.0f);
  st->shift_echo.assign(kShiftHistory, 0.0f);
  st->shift_taps.assign(static_cast<size_t>(M) * F, 0.0f);
  st->shift_rho.assign(2 * kMaxShift + 1, 0.0);
  st->far_history.assign(static_cast<size_t>(2 * M + 1) * F, 0);
  st->realign_energy.assign(M, 0.0);
  st->realign_frame.assign(F, 0);
  Aec4Fft_Init(&st->fft, N);

  // The power-complementary window: window[i]^2 + window[F + i]^2 = 1.
  st->window.resize(N);
  constexpr double kShape = 1.271903 * M_PI / 2.0;
  auto bell = [&](double f) {
    const double v = 0.5 - 0.5 * std::cos(kShape * f);
    return v * v;
  };
  for (int i = 0; i < N; ++i) {
    const double f = 4.0 * i / N;
    double g;
    if (f < 1.0) {
      g = bell(f);
    } else if (f < 2.0) {
      g = 1.0 - bell(2.0 - f);
    } else if (f < 3.0) {
      g = 1.0 - bell(f - 2.0);
    } else {
      g = bell(4.0 - f);
    }
    st->window[i] = static_cast<float>(std::sqrt(g));
  }

  InitialStepSizes(st);
  st->preemph = 0.9f;
  st->memY = 0.0f;
  st->Pey = st->Pyy = 1.0f;
  st->kernels = &Aec4MdfChooseKernels(optimise);
  return st;
}

void Aec4Mdf_Destroy(Aec4MdfState* state) { delete state; }

void Aec4Mdf_Reset(Aec4MdfState* st) {
  const int F = st->frame_size;
  st->cancel_count = st->screwed_up = st->saturated = st->adapted = 0;
  st->sum_adapt = 0.0f;
  for (auto* v : {&st->W, &st->foreground, &st->X, &st->power, &st->Eh, &st->Yh, &st->E, &st->x, &st->notch_mem,
                  &st->memD, &st->memE, &st->memX, &st->shift_near, &st->shift_echo, &st->corr_ey, &st->corr_ee,
                  &st->corr_yy}) {
    std::fill(v->begin(), v->end(), 0.0f);
  }
  st->shift_candidate = st->shift_frames = st->shift_armed = 0;
  st->jump_frames = st->jump_hold = st->jump_clear = 0;
  st->jump_matched = kJumpSudden + kJumpBegin;
  st->jump_level = 0.0;
  st->jump_estimate = 0.0;
  st->jump_residual = 0.0;
  std::fill(st->far_history.begin(), st->far_history.end(), int16_t{0});
  st->realign_frames = st->realign_continued = 0;
  std::fill(st->power_1.begin(), st->power_1.end(), 1.0f);
  for (int c = 0; c < st->C; ++c) std::fill_n(st->last_y.begin() + c * st->window_size, F, 0.0f);
  st->memY = 0.0f;
  st->Pey = st->Pyy = 1.0f;
  st->discovery = 0;
  st->deemph_fg = st->deemph_bg = st->deemph_diff = 0.0f;
  st->Davg1 = st->Davg2 = st->Dvar1 = st->Dvar2 = 0.0f;
  // The step sizes are derived from the filter at the end of every frame,
  // but a reset ends its frame before that: the first frame after it would
  // take its gradient with the diverged filter's (NaN after a blow-up).
  InitialStepSizes(st);
}

void Aec4Mdf_Cancel(Aec4MdfState* st, const int16_t* near, const int16_t* far, int16_t* out, int32_t* peak_out) {
  if (st->C == 1 && st->K == 1) {
    AppendFarHistory(st, far);
    // A move onto a new far end may change the active blocks, and the far
    // end of this frame.
    if (st->realign_frames > 0) far = StepRealign(st);
  }
  const int F = st->frame_size, N = st->window_size, M = st->M, C = st->C, K = st->K;
  const Aec4MdfKernels& kern = *st->kernels;
  int32_t peak = st->peak_block;
  auto write_peak = [&](int value) {
    peak = value;
    if (peak_out != nullptr) *peak_out = value;
  };

  // 1-2. The raw input; the DC notch and pre-emphasis of the near end.
  std::copy(near, near + C * F, st->in_copy.begin());
  ++st->cancel_count;
  const float r = st->notch_radius;
  const float den2 = r * r + 0.7f * (1.0f - r) * (1.0f - r);
  for (int c = 0; c < C; ++c) {
    float* mem = st->notch_mem.data() + 2 * c;
    for (int i = 0; i < F; ++i) {
      const float v = near[i * C + c];
      const float sum = mem[0] + v;
      const float notched = r * sum;
      mem[0] = mem[1] + 2.0f * (r * sum - v);
      mem[1] = v - den2 * sum;
      st->input[c * F + i] = notched - st->preemph * st->memD[c];
      st->memD[c] = notched;
    }
  }

  // 3-5. The far end: pre-emphasis, the newest spectrum, its energy.
  float Sxx = 0.0f;
  for (int s = 0; s < K; ++s) {
    float* xs = st->x.data() + s * N;
    std::memmove(xs, xs + F, F * sizeof(float));
    for (int i = 0; i < F; ++i) {
      const float v = far[i * K + s];
      xs[F + i] = v - st->preemph * st->memX[s];
      st->memX[s] = v;
    }
    float* spectra = Block(st->X, FarBlock(st, s, 0), N);
    std::memmove(spectra + N, spectra, static_cast<size_t>(M) * N * sizeof(float));
    Aec4Fft_Forward(&st->fft, xs, spectra);
    for (int i = 0; i < F; ++i) Sxx += xs[F + i] * xs[F + i];
    AddPowerSpectrum(spectra, N, st->Xf.data());
  }

  // 6. The foreground filter's error.
  float Sff = 0.0f;
  for (int c = 0; c < C; ++c) {
    float* ec = st->e.data() + c * N;
    EchoEstimate(st, st->foreground, c, ec);
    if (c == 0) {
      std::memmove(st->shift_near.data(), st->shift_near.data() + F, (kShiftHistory - F) * sizeof(float));
      std::memmove(st->shift_echo.data(), st->shift_echo.data() + F, (kShiftHistory - F) * sizeof(float));
      std::copy_n(st->input.begin(), F, st->shift_near.end() - F);
      std::copy_n(ec + F, F, st->shift_echo.end() - F);
      TrackPathJump(st);
    }
    for (int i = 0; i < F; ++i) {
      ec[i] = st->input[c * F + i] - ec[F + i];
      Sff += ec[i] * ec[i];
    }
  }

  // 7-8. Block step sizes and the gradient step of the background filter.
  if (st->adapted) write_peak(kern.mdf_adjust_prop(st->W.data(), N, M, C * K, st->blocks, st->prop.data()));
  if (st->saturated == 0) {
    for (int c = 0; c < C; ++c) {
      for (int s = 0; s < K; ++s) {
        for (int j = M - 1; j >= 0; --j) {
          kern.weighted_spectral_mul_conj(st->power_1.data(), st->prop[j], Block(st->X, FarBlock(st, s, j + 1), N),
                                          st->E.data() + c * N, st->PHI.data(), N);
          float* w = Block(st->W, FilterBlock(st, c, s, j), N);
          for (int i = 0; i < N; ++i) w[i] += st->PHI[i];
        }
      }
    }
  } else {
    --st->saturated;
  }

  // 9. The constraint, on block 0 and one other block per frame in turn.
  for (int c = 0; c < C; ++c) {
    for (int s = 0; s < K; ++s) {
      for (int j = 0; j < M; ++j) {
        if (j != 0 && (M < 2 || st->cancel_count % (M - 1) != j - 1)) continue;
        float* w = Block(st->W, FilterBlock(st, c, s, j), N);
        Aec4Fft_Inverse(&st->fft, w, st->wtmp.data());
        std::fill(st->wtmp.begin() + F, st->wtmp.end(), 0.0f);
        Aec4Fft_Forward(&st->fft, st->wtmp.data(), w);
      }
    }
  }

  // 10. The background filter's echo and error; the echo histories.
  std::fill(st->Rf.begin(), st->Rf.end(), 0.0f);
  std::fill(st->Yf.begin(), st->Yf.end(), 0.0f);
  std::fill(st->Xf.begin(), st->Xf.end(), 0.0f);
  float Dbf = 0.0f, See = 0.0f;
  for (int c = 0; c < C; ++c) {
    float* yc = st->y.data() + c * N;
    float* ec = st->e.data() + c * N;
    float* raw = st->echo_raw.data() + c * N;
    float* deemph = st->echo_deemph.data() + c * N;
    EchoEstimate(st, st->W, c, yc);
    std::memmove(raw, raw + F, F * sizeof(float));
    std::memmove(deemph, deemph + F, F * sizeof(float));
    float diff = 0.0f, err = 0.0f;
    for (int i = 0; i < F; ++i) {
      st->memY = st->preemph * st->memY + yc[F + i];
      deemph[F + i] = st->memY;
      raw[F + i] = yc[F + i];
      ec[i] = ec[F + i] - yc[F + i];
      diff += ec[i] * ec[i];
      ec[i] = st->input[c * F + i] - yc[F + i];
      err += ec[i] * ec[i];
    }
    Dbf += 10.0f + diff;
    See += err;
  }

  // 11. Two paths: the foreground takes over a better background; a
  // diverging background is set back to the foreground. While the echo is
  // being discovered they are compared on their de-emphasised errors, as
  // the output has them: a white noise's pre-emphasised high band, where
  // speech's echo is weak, otherwise decides, and the foreground took the
  // learning background over 4-5 times in 5.5 s.
  float fg_err = Sff, bg_err = See, bf_diff = Dbf;
  if (C == 1) {
    double fg = 0.0, bg = 0.0, diff = 0.0;
    const float* ec = st->e.data();
    const float* yc = st->y.data();
    for (int i = 0; i < F; ++i) {
      st->deemph_fg = st->input[i] - ec[F + i] + st->preemph * st->deemph_fg;
      st->deemph_bg = ec[i] + st->preemph * st->deemph_bg;
      st->deemph_diff = ec[F + i] - yc[F + i] + st->preemph * st->deemph_diff;
      fg += st->deemph_fg * st->deemph_fg;
      bg += st->deemph_bg * st->deemph_bg;
      diff += st->deemph_diff * st->deemph_diff;
    }
    if (st->discovery) {
      fg_err = static_cast<float>(fg);
      bg_err = static_cast<float>(bg);
      bf_diff = static_cast<float>(10.0 + diff);
    }
  }
  const float d = fg_err - bg_err;
  st->Davg1 = 0.6f * st->Davg1 + 0.4f * d;
  st->Davg2 = 0.85f * st->Davg2 + 0.15f * d;
  st->Dvar1 = 0.36f * st->Dvar1 + (0.4f * fg_err) * (0.4f * bf_diff);
  st->Dvar2 = 0.7225f * st->Dvar2 + (0.15f * fg_err) * (0.15f * bf_diff);
  if (d * std::fabs(d) > fg_err * bf_diff || st->Davg1 * std::fabs(st->Davg1) > 0.5f * st->Dvar1 ||
      st->Davg2 * std::fabs(st->Davg2) > 0.25f * st->Dvar2) {
    st->Davg1 = st->Davg2 = st->Dvar1 = st->Dvar2 = 0.0f;
    st->foreground = st->W;
    for (int c = 0; c < C; ++c) {
      float* yc = st->y.data() + c * N;
      float* ec = st->e.data() + c * N;
      for (int i = 0; i < F; ++i) ec[F + i] = st->window[i] * yc[F + i] + st->window[F + i] * ec[F + i];
    }
  } else if (-st->Davg1 * std::fabs(st->Davg1) > 4.0f * st->Dvar1 ||
             -st->Davg2 * std::fabs(st->Davg2) > 4.0f * st->Dvar2 || -d * std::fabs(d) > 4.0f * fg_err * bf_diff) {
    st->W = st->foreground;
    for (int c = 0; c < C; ++c) {
      float* yc = st->y.data() + c * N;
      float* ec = st->e.data() + c * N;
      for (int i = 0; i < F; ++i) {
        yc[F + i] = ec[F + i];
        ec[i] = st->input[c * F + i] - yc[F + i];
      }
    }
    See = Sff;
    st->Davg1 = st->Davg2 = st->Dvar1 = st->Dvar2 = 0.0f;
  }

  // 12. The output (de-emphasised), the saturation guard, the error and
  // echo spectra for the next gradient and the learning rate.
  float Sey = 0.0f, Syy = 0.0f, Sdd = 0.0f;
  for (int c = 0; c < C; ++c) {
    float* yc = st->y.data() + c * N;
    float* ec = st->e.data() + c * N;
    float* hist = st->out_hist.data() + c * N;
    std::memmove(hist, hist + F, F * sizeof(float));
    for (int i = 0; i < F; ++i) {
      const float t = st->input[c * F + i] - ec[F + i] + st->preemph * st->memE[c];
      const int16_t raw = near[i * C + c];
      if ((raw <= -32000 || raw >= 32000) && st->saturated == 0) st->saturated = 1;
      const int16_t o = t < -32767.5f ? int16_t{-32768}
                        : t > 32766.5f ? int16_t{32767}
                                       : static_cast<int16_t>(std::floor(t + 0.5f));
      out[i * C + c] = o;
      st->memE[c] = t;
      hist[F + i] = o;
    }
    for (int i = 0; i < F; ++i) {
      ec[F + i] = ec[i];
      ec[i] = 0.0f;
      Sey += ec[F + i] * yc[F + i];
      Syy += yc[F + i] * yc[F + i];
      Sdd += st->input[c * F + i] * st->input[c * F + i];
    }
    Aec4Fft_Forward(&st->fft, ec, st->E.data() + c * N);
    std::fill(yc, yc + F, 0.0f);
    Aec4Fft_Forward(&st->fft, yc, st->Y.data() + c * N);
    AddPowerSpectrum(st->E.data() + c * N, N, st->Rf.data());
    AddPowerSpectrum(st->Y.data() + c * N, N, st->Yf.data());
  }
  if (st->discovery && !st->adapted) {
    // The error's correlation with the echo estimate per bin, smoothed over
    // about ten frames.
    for (int k = 0; k <= F; ++k) {
      float ey = 0.0f, ee = 0.0f, yy = 0.0f;
      for (int c = 0; c < C; ++c) {
        const float* Ec = st->E.data() + c * N;
        const float* Yc = st->Y.data() + c * N;
        const int re = k == 0 ? 0 : k == F ? N - 1 : 2 * k - 1;
        const float er = Ec[re], yr = Yc[re];
        const float ei = k == 0 || k == F ? 0.0f : Ec[2 * k];
        const float yi = k == 0 || k == F ? 0.0f : Yc[2 * k];
        ey += er * yr + ei * yi;
        ee += er * er + ei * ei;
        yy += yr * yr + yi * yi;
      }
      st->corr_ey[k] = 0.9f * st->corr_ey[k] + 0.1f * ey;
      st->corr_ee[k] = 0.9f * st->corr_ee[k] + 0.1f * ee;
      st->corr_yy[k] = 0.9f * st->corr_yy[k] + 0.1f * yy;
    }
  }

  // 13. Divergence: a blown-up frame is muted; 2000 points reset the state.
  const float limit = static_cast<float>(N) * 1e9f;
  if (!(Syy >= 0.0f && Sxx >= 0.0f && See >= 0.0f) || !(Sff < limit && Syy < limit && Sxx < limit)) {
    st->screwed_up += 50;
    std::fill(out, out + C * F, int16_t{0});
  } else if (Sff > Sdd + static_cast<float>(N) * 10000.0f) {
    st->screwed_up += 1;
  } else {
    st->screwed_up = 0;
  }
  st->reset_flag = 0;
  if (st->screwed_up >= 2000) {
    Aec4Mdf_Reset(st);
    st->reset_flag = 1;
    ++st->reset_count;
    st->peak_block = peak;
    return;
  }

  // 14. Energies of the far end once more (as the filter always had it).
  See = std::max(See, 100.0f * static_cast<float>(N));
  for (int s = 0; s < K; ++s) {
    const float* xs = st->x.data() + s * N;
    for (int i = 0; i < F; ++i) Sxx += xs[F + i] * xs[F + i];
    AddPowerSpectrum(Block(st->X, FarBlock(st, s, 0), N), N, st->Xf.data());
  }

  // 15. Leakage of the echo into the output: the learning rate's base.
  const float ss = 0.35f / static_cast<float>(M);
  for (int k = 0; k <= F; ++k) st->power[k] = (1.0f - ss) * st->power[k] + 1.0f + ss * st->Xf[k];
  float Pey = 1.0f, Pyy = 1.0f;
  for (int k = F; k >= 0; --k) {
    const float eh = st->Rf[k] - st->Eh[k];
    const float yh = st->Yf[k] - st->Yh[k];
    Pey += eh * yh;
    Pyy += yh * yh;
    st->Eh[k] = (1.0f - st->spec_average) * st->Eh[k] + st->spec_average * st->Rf[k];
    st->Yh[k] = (1.0f - st->spec_average) * st->Yh[k] + st->spec_average * st->Yf[k];
  }
  Pyy = std::sqrt(Pyy);
  Pey = Pey / Pyy;
  const float alpha = std::min(st->beta0 * Syy, st->beta_max * See) / See;
  st->Pey = (1.0f - alpha) * st->Pey + alpha * Pey;
  st->Pyy = (1.0f - alpha) * st->Pyy + alpha * Pyy;
  if (st->Pyy < 1.0f) st->Pyy = 1.0f;
  if (st->Pey < 0.005f * st->Pyy) st->Pey = 0.005f * st->Pyy;
  if (st->Pey > st->Pyy) st->Pey = st->Pyy;
  st->leak_estimate = st->Pey / st->Pyy;
  const float RER = std::max((3.0f * st->leak_estimate * Syy + 0.0001f * Sxx) / See, Sey * Sey / (See * Syy + 1.0f));

  // 16. The learning rate per bin.
  if (!st->adapted && st->sum_adapt > static_cast<float>(M) && st->leak_estimate * Syy > 0.03f * Syy) {
    st->adapted = 1;
  }
  const float rer = std::min(RER, 0.5f);
  // Discovering only while the error correlates with the estimate where the
  // far end has its power (the correlation weighted by the far end's power
  // per bin, 0.05 or more): an echo does, a steady near-end tone the filter
  // tracks from a broadband far end holds a bin or two of it (at 0.02 the
  // filter took a headset user's tone down by 9 dB, at 0.05 not at all).
  bool discovering = false;
  if (st->discovery && !st->adapted) {
    double weighted = 0.0, far_power = 1e-9;
    for (int k = 0; k <= F; ++k) {
      const float ey = std::max(st->corr_ey[k], 0.0f);
      weighted += ey * ey / (st->corr_ee[k] * st->corr_yy[k] + 1e-3f) * st->Xf[k];
      far_power += st->Xf[k];
    }
    discovering = weighted >= 0.05 * far_power;
  }
  auto learning_rates = [&](float leak) {
    for (int k = 0; k <= F; ++k) {
      const float ek = st->Rf[k] + 1.0f;
      float leaked = leak * st->Yf[k];
      if (discovering) {
        // Discovering, the step also follows the share of the error the
        // estimate explains: in a loud noise the leak estimate, averaged
        // over every bin, takes seconds to see the echo.
        const float ey = std::max(st->corr_ey[k], 0.0f);
        leaked = std::max(leaked, 0.5f * ey * ey / (st->corr_ee[k] * st->corr_yy[k] + 1e-3f) * ek);
      }
      const float r_k = std::min(leaked, 0.5f * ek);
      st->power_1[k] = (0.7f * r_k + 0.3f * rer * ek) / (ek * (st->power[k] + 10.0f));
    }
  };
  if (st->adapted) {
    learning_rates(st->leak_estimate);
  } else {
    const float adapt_rate =
        Sxx > static_cast<float>(N) * 1000.0f ? std::min(0.25f * Sxx, 0.25f * See) / See : 0.0f;
    st->sum_adapt += adapt_rate;
    learning_rates(2.0f * st->leak_estimate);
    write_peak(kern.mdf_adjust_prop(st->W.data(), N, M, C * K, st->blocks, st->prop.data()));
  }

  // 17. The echo-presence score (a reset keeps it: a frame that blew up
  // leaves it as it was).
  const float ratio = std::sqrt(Syy / (Sdd + 0.0001f) + 1e-9f);
  if (std::isfinite(ratio) && std::isfinite(RER)) {
    st->presence_ratio = 0.9f * st->presence_ratio + 0.1f * ratio;
    st->presence_rer = 0.9f * st->presence_rer + 0.1f * std::min(1.0f, RER);
  }
  const float s1 = st->presence_rer > 0.5f ? 9.6f : 4.8f;
  const float s2 = st->presence_ratio > 0.7f ? 9.6f : 4.8f;
  const float a = 0.25f * (std::tanh(s1 * (st->presence_rer - 0.5f)) + 1.0f) +
                  0.25f * (std::tanh(s2 * (st->presence_ratio - 0.7f)) + 1.0f);
  st->presence_score = st->presence_rer < a ? 0.8f * a + 0.2f * st->presence_rer : 0.1f * a + 0.9f * st->presence_rer;

  // 18-19.
  for (int c = 0; c < C; ++c) {
    float* ly = st->last_y.data() + c * N;
    for (int i = 0; i < F; ++i) {
      ly[i] = ly[F + i];
      if (st->adapted) ly[F + i] = static_cast<float>(near[i * C + c]) - static_cast<float>(out[i * C + c]);
    }
  }
  st->peak_block = peak;
  FollowPathShift(st);
}

void Aec4Mdf_GetEchoHistory(const Aec4MdfState* st, float* raw, float* deemphasised) {
  if (raw != nullptr) std::copy_n(st->echo_raw.begin(), st->window_size, raw);
  if (deemphasised != nullptr) std::copy_n(st->echo_deemph.begin(), st->window_size, deemphasised);
}

float Aec4Mdf_GetEchoPresence(const Aec4MdfState* st) { return st->presence_score; }

bool Aec4Mdf_PathJumpHeld(const Aec4MdfState* st) { return st->jump_hold > 0; }

int Aec4Mdf_RealignFarEnd(Aec4MdfState* st, int blocks, int queued) {
  if (blocks < 1 || blocks > st->blocks || st->C != 1 || st->K != 1) return 0;
  // Converged: half the foreground's energy or more within `blocks`
  // blocks in a row (spread over all of them, it has learnt no echo).
  const int N = st->window_size;
  std::vector<double>& energy = st->realign_energy;
  double total = 0.0;
  for (int j = 0; j < st->M; ++j) {
    const float* w = Block(st->foreground, FilterBlock(st, 0, 0, j), N);
    double e = 0.0;
    for (int i = 0; i < N; ++i) e += double{w[i]} * w[i];
    energy[j] = e;
    total += e;
  }
  double best = 0.0, run = 0.0;
  for (int j = 0; j < st->M; ++j) {
    run += energy[j] - (j >= blocks ? energy[j - blocks] : 0.0);
    best = std::max(best, run);
  }
  if (!(total > 0.0) || best < 0.5 * total) return 0;
  st->realign_frames = 1;
  st->realign_continued = 0;
  st->realign_wait = std::max(queued, 0) / st->frame_size + 1;
  st->realign_blocks = blocks;
  return 1;
}

int Aec4Mdf_Ctl(Aec4MdfState* st, int request, void* value) {
  const int F = st->frame_size, N = st->window_size;
  switch (request) {
    case kAec4MdfGetFrameSize:
      *static_cast<int*>(value) = F;
      return 0;
    case kAec4MdfSetSamplingRate: {
      const int rate = *static_cast<int*>(value);
      if (rate <= 0) return -1;
      SetRateTerms(st, rate);
      return 0;
    }
    case kAec4MdfGetSamplingRate:
      *static_cast<int*>(value) = st->sampling_rate;
      return 0;
    case kAec4MdfGetImpulseResponseSize:
      *static_cast<int*>(value) = st->M * F;
      return 0;
    case kAec4MdfGetImpulseResponse: {
      int* response = static_cast<int*>(value);
      for (int j = 0; j < st->M; ++j) {
        Aec4Fft_Inverse(&st->fft, st->W.data() + static_cast<size_t>(FilterBlock(st, 0, 0, j)) * N, st->wtmp.data());
        for (int i = 0; i < F; ++i) response[j * F + i] = static_cast<int>(32767.0f * st->wtmp[i]);
      }
      return 0;
    }
    case kAec4MdfGetLeakEstimate:
      *static_cast<float*>(value) = st->leak_estimate;
      return 0;
    case kAec4MdfGetResetFlag:
      *static_cast<int16_t*>(value) = static_cast<int16_t>(st->reset_flag);
      return 0;
    case kAec4MdfGetAdapted:
      *static_cast<int16_t*>(value) = static_cast<int16_t>(st->adapted);
      return 0;
    case kAec4MdfGetPeakBlock:
      *static_cast<int*>(value) = st->peak_block;
      return 0;
    case kAec4MdfGetResetCount:
      *static_cast<int*>(value) = st->reset_count;
      return 0;
    case kAec4MdfGetFarBuffer:
      *static_cast<float**>(value) = st->x.data();
      return 0;
    case kAec4MdfSetActiveBlocks: {
      // 0 would divide the step size by zero; more than the arrays hold is refused.
      const int blocks = *static_cast<int*>(value);
      if (blocks < 1 || blocks > st->blocks) return -1;
      st->M = blocks;
      return 0;
    }
    case kAec4MdfSetDiscovery:
      st->discovery = *static_cast<int*>(value) != 0;
      return 0;
    case kAec4MdfSetStartupFrames:
      st->startup_frames = *static_cast<int*>(value);
      return 0;
    default:
      RTC_LOG(LS_WARNING) << "warning: Unknown speex_echo_ctl request:  " << request;
      return -1;
  }
}

}  // namespace vela::media
