// The MDF adaptive echo filter of AEC4: a multidelay block frequency-domain
// filter with a foreground and a background filter (the background adapts,
// the foreground takes it over when it does better, and gives it back when
// it diverges), the alternately applied block constraint, proportionate
// block step sizes and a learning rate from the estimated leakage of echo
// into the output.
//
// Ours beyond the textbook filter: a power-complementary analysis window,
// a learning rule of its own before the filter has adapted, a divergence
// reset only after 2000 points of blow-up (40 muted frames), the peak
// filter block, echo-estimate and output histories for the residual-echo
// estimates, an echo-presence score, per-state kernels (portable or SSE2)
// and a follower of path shifts: once the foreground filter has removed
// 10 dB, while it removes less than 6 dB, the near end is matched against
// its echo estimate at lags of up to 12 ms every fourth frame, and a lag
// that matches clearly better than none twice in a row (of those matching
// about as well as the best, the smallest, for a periodic far end) moves
// both filters by it (the echo path moved as a whole, as a playout
// underflow or a delay under the aligner's step moves it: the filter would
// take seconds to learn it again), and a hold of the residual suppression
// from the first frames of such a jump until the filter matches again, and
// a move of a converged filter onto a far end at another alignment (the
// aligner's first decision), by the lag found in its own far-end history.
//
// A state belongs to one thread. Nothing allocates per frame.
#pragma once

#include <cstdint>
#include <vector>

#include "media_engine/audio_processing/aec4/aec4_fft.h"
#include "media_engine/audio_processing/aec4/aec4_mdf_kernels.h"

namespace vela::media {

// Control requests (Aec4Mdf_Ctl).
enum Aec4MdfRequest {
  kAec4MdfGetFrameSize = 3,
  kAec4MdfSetSamplingRate = 24,
  kAec4MdfGetSamplingRate = 25,
  kAec4MdfGetImpulseResponseSize = 27,
  kAec4MdfGetImpulseResponse = 29,
  kAec4MdfGetLeakEstimate = 30,
  kAec4MdfGetResetFlag = 31,
  kAec4MdfGetAdapted = 32,
  kAec4MdfGetPeakBlock = 33,
  kAec4MdfGetResetCount = 34,
  kAec4MdfGetFarBuffer = 35,
  kAec4MdfSetActiveBlocks = 36,
  kAec4MdfSetStartupFrames = 37,
  kAec4MdfSetDiscovery = 38,
};

struct Aec4MdfState {
  int32_t frame_size = 0;   // F
  int32_t window_size = 0;  // N = 2F
  int32_t M = 0;            // active blocks
  int32_t blocks = 0;       // blocks at creation (the arrays' stride)
  int32_t cancel_count = 0;
  int32_t adapted = 0;
  int32_t saturated = 0;
  int32_t screwed_up = 0;
  int32_t C = 1;  // microphones
  int32_t K = 1;  // speakers
  int32_t sampling_rate = 16000;
  float spec_average = 0.0f;
  float beta0 = 0.0f;
  float beta_max = 0.0f;
  float sum_adapt = 0.0f;
  float leak_estimate = 0.0f;

  std::vector<int16_t> in_copy;   // C*F, the raw near end of this frame
  std::vector<float> e;           // C*N
  std::vector<float> echo_raw;    // C*N, background echo, previous and current frame
  std::vector<float> echo_deemph; // C*N, the same de-emphasised
  std::vector<float> out_hist;    // C*N, previous and current output
  std::vector<float> x;           // K*N, far end, pre-emphasised
  std::vector<float> X;           // K*(blocks+1)*N, far-end spectra, newest first
  std::vector<float> input;       // C*F, notched and pre-emphasised near end
  std::vector<float> y, last_y, Y, E;  // C*N each
  std::vector<float> PHI;         // N
  std::vector<float> W;           // C*K*blocks*N, background filter
  std::vector<float> foreground;  // C*K*blocks*N
  float Davg1 = 0.0f, Davg2 = 0.0f, Dvar1 = 0.0f, Dvar2 = 0.0f;
  std::vector<float> power, power_1;  // F+1
  std::vector<float> wtmp;            // N
  std::vector<float> Rf, Yf, Xf, Eh, Yh;  // F+1
  float Pey = 1.0f, Pyy = 1.0f;
  // Discovery (set by the caller while the echo has not been found): the
  // two filters compared on their de-emphasised errors (memories of the
  // foreground's, the background's and their difference), and per bin the
  // error's correlation with the echo estimate (smoothed real part of
  // E conj(Y), |E|^2, |Y|^2).
  int32_t discovery = 0;
  float deemph_fg = 0.0f, deemph_bg = 0.0f, deemph_diff = 0.0f;
  std::vector<float> corr_ey, corr_ee, corr_yy;  // F+1
  std::vector<float> window;  // N
  std::vector<float> prop;    // blocks
  std::vector<float> memX, memD, memE;  // K, C, C
  float memY = 0.0f;
  float preemph = 0.9f;
  float notch_radius = 0.982f;
  std::vector<float> notch_mem;  // 2*C
  float presence_ratio = 0.0f, presence_rer = 0.0f, presence_score = 0.0f;
  // The path-shift follower (microphone 0, speaker 0): the latest
  // pre-emphasised near end and foreground echo estimate, oldest first; the
  // lag the last check found (0: none), frames since it, shifts made and
  // the last one's lag.
  std::vector<float> shift_near, shift_echo;
  std::vector<float> shift_taps;  // blocks*F, a filter's impulse response (a shift or a move onto a new far end)
  std::vector<double> shift_rho;  // the match at each lag
  int32_t shift_armed = 0;  // the foreground filter once removed 10 dB
  int32_t shift_candidate = 0;
  int32_t shift_frames = 0;
  int32_t shift_count = 0;
  int32_t shift_last = 0;
  // The path-jump hold (microphone 0, speaker 0): frames in a row whose
  // latest 16 ms show a moved path, frames the current hold has lasted (0:
  // none), frames in a row of it without that sign, holds begun.
  int32_t jump_frames = 0;
  int32_t jump_hold = 0;
  int32_t jump_clear = 0;
  int32_t jump_count = 0;
  // Frames since the filter last matched (removed 10 dB of a loud
  // estimate) outside a hold, and the near end's, the estimate's and the
  // residual's energy over the window then.
  int32_t jump_matched = 5;
  double jump_level = 0.0;
  double jump_estimate = 0.0;
  double jump_residual = 0.0;
  // Moving the filter onto a far end at another alignment (microphone 0,
  // speaker 0, Aec4Mdf_RealignFarEnd): the raw far end of the latest
  // 2 * blocks + 1 frames, oldest first; the impulse responses moved and the
  // foreground's energy per block; frames of the move seen (0: none under
  // way), the latest of them in a row found nowhere, the frames of the far
  // end queued before it, the blocks to run on, moves made (an unmoved far
  // end's included) and the last one's lag.
  std::vector<int16_t> far_history;
  std::vector<double> realign_energy;  // blocks
  std::vector<int16_t> realign_frame;  // F, the far end of a frame that reset
  int32_t realign_frames = 0;
  int32_t realign_continued = 0;
  int32_t realign_wait = 0;
  int32_t realign_blocks = 0;
  int32_t realign_count = 0;
  int32_t realign_last = 0;
  Aec4Fft fft;
  int32_t reset_flag = 0;
  int32_t reset_count = 0;
  int32_t peak_block = 0;
  const Aec4MdfKernels* kernels = nullptr;

  // The residual-echo estimate and the suppression bound
  // (aec4_mdf_residual.cc).
  std::vector<float> echo_level;   // C*N, |reference| of the previous and current call
  std::vector<float> cross_smooth; // F+1
  std::vector<float> out_smooth;   // F+1
  float in_out_ratio_db = 0.0f;
  float band_out = 0.0f;
  float band_cross = 0.0f;
  float level_smooth = 0.0f;
  int32_t startup_frames = 150;
  int32_t hold_frames = 0;
  int32_t dt_state = 0;  // 0, 1 or 2
  float corr_near_echo = 0.0f;
  float corr_out_echo = 0.0f;
};

// A state for frames of `frame_size` samples and a filter of `filter_length`
// samples ((filter_length + F - 1) / F blocks), at 16000 Hz. `optimise`
// allows the SSE2 kernels where the CPU has them. Null for a frame size
// whose window is not a power of two up to 512, or counts below 1.
Aec4MdfState* Aec4Mdf_Create(int frame_size, int filter_length, int microphones, int speakers, bool optimise);
void Aec4Mdf_Destroy(Aec4MdfState* state);
// Clears the filters, the far-end spectra and histories of the adaptation;
// the echo and output histories, the presence score and reset_count stay.
void Aec4Mdf_Reset(Aec4MdfState* state);
// One frame: near (F*C interleaved), far (F*K interleaved), out (F*C). The
// peak filter block is written to `peak_block` (when not null) in frames
// that compute it.
void Aec4Mdf_Cancel(Aec4MdfState* state, const int16_t* near, const int16_t* far, int16_t* out,
                    int32_t* peak_block);
// Copies the N values of echo_raw and of echo_deemph (each when not null).
void Aec4Mdf_GetEchoHistory(const Aec4MdfState* state, float* raw, float* deemphasised);
float Aec4Mdf_GetEchoPresence(const Aec4MdfState* state);
// True while the echo path is held to have jumped: the filter had removed
// 10 dB, and suddenly (within three frames of its last match) over the
// latest 16 ms, two frames in a row, it removes less than 6 dB of a loud
// echo estimate, the near end no louder than that estimate (than the
// estimate scaled by the near end's excess over it at that match, for a
// filter still short of the echo), while what it
// leaves opposes the estimate (a path that moved as a whole; a near talker
// adds to the estimate instead) and the estimate kept 80 % of its energy
// of a frame before (the reference runs on through a jump; the tail after
// a far-end burst decays), what it leaves 2.5 times what it left at that
// match (a near talker there then keeps it at the talker's level). It ends after four frames in a row in
// which the filter removes 10 dB again (the follower or the aligner
// re-aligned it), the echo estimate is quiet or the near end is 1.8 dB
// louder than at the last match (a near talker), or after 3 s. Meanwhile
// no gain of the residual suppression opens beyond its gain before the
// jump: a playout underflow's jump otherwise reads as a near talker and
// opens it to the full echo.
bool Aec4Mdf_PathJumpHeld(const Aec4MdfState* state);
// The residual echo power (F + 1 bins) of the current frame: the echo
// estimate's spectrum (before adaptation five times the previous far-end
// frame) scaled by a gain chosen from the leak estimate and from how well
// the near end and the output correlate with the echo estimate.
void Aec4Mdf_GetResidualEcho(Aec4MdfState* state, float* residual);
// A per-bin bound (F + 1 bins) on the echo power left in the output, from the
// output's and the echo reference's spectra; `frame` is the caller's output
// frame (F samples), `noise` its noise power (F + 1 bins). Returns the cap
// on the output-to-reference ratio used (150 during the start-up period).
float Aec4Mdf_GetSuppressionBound(Aec4MdfState* state, float* bound, const int16_t* frame, const float* noise);
// The far end is about to reach the filter at another alignment (the
// aligner's first delay decision), after the `queued` samples of it
// already on their way. A filter that has converged (half its foreground's
// energy or more within `blocks` blocks in a row; spread over all of them
// it has learnt no echo) is kept, and 1 returned. In each frame after it
// the quarters of the frame are looked for earlier in the far end's
// history (exactly, and at one place only; not samples without sound): a
// far end that now runs later first repeats what it ended with, and the
// first quarter found gives that lag. The filters' impulse responses move
// that much earlier onto `blocks` blocks, and the far-end spectra are
// rebuilt from the history as the far end now aligned would have left
// them, so that the filter cancels on with what it had learnt. Two frames
// in a row found nowhere, once the queued far end has passed, say that it
// runs on unmoved: the filters only keep their first `blocks` blocks. A
// move that would leave the foreground's peak outside the blocks, or less
// than half its energy in them, and no answer within 250 frames (a far end
// silent, or repeating itself exactly) reset the filter onto `blocks`
// blocks instead. 0 with nothing done for a filter that has not converged,
// for more than one microphone or speaker, and for `blocks` outside
// 1..blocks at creation.
int Aec4Mdf_RealignFarEnd(Aec4MdfState* state, int blocks, int queued);
// 0, or -1 for an unknown request (logged at warning) or a refused value.
int Aec4Mdf_Ctl(Aec4MdfState* state, int request, void* value);

}  // namespace vela::media
