/*
 * Tests the control layer through its public calls and by reading the fields of Aec4Control and
 * its core directly. Most tests build an initialised instance, feed seeded noise as far-end and
 * near-end frames in the order a caller would, far end first, and check either the state left
 * behind or the energy of the output. They cover result codes, delay handling, pass-through,
 * far-end blocking, the watchdog reset, metric rounding, echo reduction and non-finite input.
 */
#include "media_engine/audio_processing/aec4/aec4_control.h"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common_audio/ring_buffer.h"
#include "gtest/gtest.h"

namespace vela::media {
namespace {

// Lets unique_ptr release the instance through Aec4Control_Free, which also frees the core and the
// ring buffers that a plain delete would leave behind.
struct ControlDeleter {
  void operator()(Aec4Control* c) const { Aec4Control_Free(c); }
};
using ControlPtr = std::unique_ptr<Aec4Control, ControlDeleter>;

// Init leaves the default configuration in place, so a test that needs another mode sets it on the
// returned instance.
ControlPtr MakeControl(int rate) {
  ControlPtr c(Aec4Control_Create());
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(Aec4Control_Init(c.get(), rate, 48000), 0);
  return c;
}

// The fixed seed gives the same samples on each run, and different seeds give unrelated signals.
std::vector<float> ControlNoise(size_t n, float amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Wraps one band in the pointer arrays that Process expects; near and out may be the same buffer.
int ProcessOne(Aec4Control* c, const float* near, float* out, size_t n, int16_t delay_ms) {
  const float* in[1] = {near};
  float* o[1] = {out};
  return Aec4Control_Process(c, in, 1, o, n, delay_ms, 0);
}

TEST(Aec4Control, ResultCodes) {
  // Created but not initialised, so init_flag is 0 and the calls below are refused before they
  // look at the audio.
  ControlPtr fresh(Aec4Control_Create());
  std::vector<float> frame(160, 0.0f), out(160);
  const float* in[1] = {frame.data()};
  float* o[1] = {out.data()};
  Aec4ControlMetrics metrics;
  EXPECT_EQ(Aec4Control_BufferFarend(fresh.get(), frame.data(), 160), kAec4ControlUninitialized);
  EXPECT_EQ(Aec4Control_Process(fresh.get(), in, 1, o, 160, 0, 0), kAec4ControlUninitialized);
  EXPECT_EQ(Aec4Control_SetConfig(fresh.get(), Aec4ControlConfig(), 1), kAec4ControlUninitialized);
  EXPECT_EQ(Aec4Control_GetMetrics(fresh.get(), &metrics), kAec4ControlUninitialized);
  // GetMetrics answers a null instance with -1, not with the null-pointer code it uses for a null
  // result.
  EXPECT_EQ(Aec4Control_GetMetrics(nullptr, &metrics), -1);

  struct InitCase {
    int rate;
    int card;
    int result;
  };
  // The sound-card rate is accepted from 1 to 96000 inclusive, so both ends and the values just
  // outside them are tried.
  for (const InitCase& c : {InitCase{8000, 48000, 0}, InitCase{48000, 1, 0}, InitCase{16000, 96000, 0},
                            InitCase{44100, 48000, kAec4ControlBadParameter},
                            InitCase{16000, 0, kAec4ControlBadParameter},
                            InitCase{16000, 96001, kAec4ControlBadParameter}}) {
    EXPECT_EQ(Aec4Control_Init(fresh.get(), c.rate, c.card), c.result) << c.rate << " " << c.card;
  }

  auto c = MakeControl(16000);
  EXPECT_EQ(Aec4Control_BufferFarend(c.get(), nullptr, 160), kAec4ControlNullPointer);
  // Only 80 and 160 are accepted, whatever the instance's rate; 320 is refused even though it is a
  // whole number of frames.
  for (size_t n : {0, 79, 81, 159, 320}) {
    EXPECT_EQ(Aec4Control_BufferFarend(c.get(), frame.data(), n), kAec4ControlBadParameter) << n;
    EXPECT_EQ(Aec4Control_Process(c.get(), in, 1, o, n, 0, 0), kAec4ControlBadParameter) << n;
  }
  EXPECT_EQ(c->far_frames, 0) << "a refused frame buffers nothing";
  EXPECT_EQ(Aec4Control_Process(c.get(), in, 1, nullptr, 160, 0, 0), kAec4ControlNullPointer);
  EXPECT_EQ(Aec4Control_GetMetrics(c.get(), nullptr), kAec4ControlNullPointer);

  struct ConfigCase {
    int16_t nlp, skew, metrics;
    int32_t logging;
    int result;
  };
  // The first case is the only one accepted and leaves nlp_mode 6 in the core, which the check
  // after the loop relies on. Each other case breaks one value.
  for (const ConfigCase& k : {ConfigCase{6, 1, 1, 0, 0}, ConfigCase{7, 0, 0, 1, kAec4ControlBadParameter},
                              ConfigCase{-1, 0, 0, 1, kAec4ControlBadParameter},
                              ConfigCase{2, 2, 0, 1, kAec4ControlBadParameter},
                              ConfigCase{2, 0, 2, 1, kAec4ControlBadParameter},
                              ConfigCase{2, 0, 0, 2, kAec4ControlBadParameter}}) {
    EXPECT_EQ(Aec4Control_SetConfig(c.get(), Aec4ControlConfig{k.nlp, k.skew, k.metrics}, k.logging), k.result)
        << k.nlp << " " << k.skew << " " << k.metrics << " " << k.logging;
  }
  // The skew mode is stored before the other values are checked.
  EXPECT_EQ(Aec4Control_SetConfig(c.get(), Aec4ControlConfig{9, 1, 0}, 1), kAec4ControlBadParameter);
  // The last case of the loop stored a skew mode of 0 before it was refused, so a 1 here can only
  // come from the refused call just above.
  EXPECT_EQ(c->skew_mode, 1);
  EXPECT_EQ(c->core->nlp_mode, 6) << "a refused configuration leaves the core's";

  // A count of 10 reaches the MDF filter, while 0 is refused by the core and reported as -1.
  EXPECT_EQ(Aec4Control_SetFilterBlocks(c.get(), 10), 0);
  EXPECT_EQ(c->core->mdf->M, 10);
  EXPECT_EQ(Aec4Control_SetFilterBlocks(c.get(), 0), -1);
  // The setters share one signature, so a single loop can check that each returns -1 for a null
  // instance.
  for (auto setter : {Aec4Control_SetSpx, Aec4Control_SetRefined, Aec4Control_SetExtended,
                      Aec4Control_SetDelayAgnostic, Aec4Control_SetDump, Aec4Control_SetFilterBlocks}) {
    EXPECT_EQ(setter(nullptr, 1), -1);
  }
  EXPECT_EQ(Aec4Control_ResetFarend(nullptr), -1);
  EXPECT_EQ(Aec4Control_RestartSuppressionStartup(nullptr), -1);
}

TEST(Aec4Control, ReportedDelays) {
  // Delays from 500 ms up count as 10 ms; beyond 500 or below 0 the call
  // warns but still processes.
  struct Case {
    int16_t reported;
    int result;
    int16_t stored;
  };
  // 500 and 501 sit on either side of the warning limit, yet both are stored as 10: the
  // replacement starts at 500, the warning above it. Negative delays warn and are stored as 0.
  for (const Case& k : {Case{0, 0, 0}, Case{120, 0, 120}, Case{500, 0, 10}, Case{501, kAec4ControlBadParameterWarning, 10},
                        Case{600, kAec4ControlBadParameterWarning, 10}, Case{-1, kAec4ControlBadParameterWarning, 0},
                        Case{-300, kAec4ControlBadParameterWarning, 0}}) {
    auto c = MakeControl(16000);
    const std::vector<float> far = ControlNoise(160, 1000.0f, 1);
    std::vector<float> out(160);
    // Without a far-end frame Process would pass the audio through and near_frames would stay 0,
    // so the check below could not show that the frame was processed.
    ASSERT_EQ(Aec4Control_BufferFarend(c.get(), far.data(), 160), 0);
    EXPECT_EQ(ProcessOne(c.get(), far.data(), out.data(), 160, k.reported), k.result) << k.reported;
    EXPECT_EQ(c->sound_card_delay_ms, k.stored) << k.reported;
    EXPECT_EQ(c->near_frames, 1) << "processed " << k.reported;
  }
}

TEST(Aec4Control, PassThroughAndTheEightKilohertzFifo) {
  // Until the first far-end frame the near end passes unchanged, in every
  // band; at 8000 Hz it comes out 80 samples late behind a first frame of
  // zeros.
  struct Case {
    int rate;
    size_t bands;
    size_t n;
    size_t lag;
  };
  // Only the 8000 Hz case has a lag: its frames of 80 wait in the FIFO until 160 samples are
  // there.
  for (const Case& k : {Case{16000, 1, 160, 0}, Case{32000, 2, 160, 0}, Case{48000, 3, 160, 0}, Case{8000, 1, 80, 80}}) {
    auto c = MakeControl(k.rate);
    const size_t frames = 30;
    std::vector<std::vector<float>> near, out;
    for (size_t b = 0; b < k.bands; ++b) {
      // Each band gets its own seed, so swapped bands would fail the comparison.
      near.push_back(ControlNoise(k.n * frames, 5000.0f, 2 + b));
      // Filled with -1 so that a sample Process did not write would show up.
      out.emplace_back(k.n * frames, -1.0f);
    }
    for (size_t f = 0; f < frames; ++f) {
      const float* in[kAec4MaxBands];
      float* o[kAec4MaxBands];
      for (size_t b = 0; b < k.bands; ++b) {
        in[b] = near[b].data() + f * k.n;
        o[b] = out[b].data() + f * k.n;
      }
      ASSERT_EQ(Aec4Control_Process(c.get(), in, k.bands, o, k.n, 50, 0), 0);
    }
    for (size_t b = 0; b < k.bands; ++b) {
      for (size_t i = 0; i < k.lag; ++i) ASSERT_EQ(out[b][i], 0.0f) << k.rate << " " << i;
      // Exact equality is right here, since passed-through samples are copied and not computed.
      for (size_t i = k.lag; i < out[b].size(); ++i) {
        ASSERT_EQ(out[b][i], near[b][i - k.lag]) << k.rate << " band " << b << " " << i;
      }
    }
    // Frames passed through before the far end starts are not counted.
    EXPECT_EQ(c->near_frames, 0) << k.rate;
  }
  // In place as well.
  auto c = MakeControl(16000);
  std::vector<float> frame = ControlNoise(160, 5000.0f, 9);
  const std::vector<float> copy = frame;
  // With input and output the same buffer the copy is skipped, so the frame has to come back
  // untouched.
  ProcessOne(c.get(), frame.data(), frame.data(), 160, 0);
  EXPECT_EQ(frame, copy);
}

TEST(Aec4Control, FarendPreBufferFeedsConsecutiveBlocks) {
  for (size_t n : {80u, 160u}) {
    auto c = MakeControl(n == 80 ? 8000 : 16000);
    const std::vector<float> far = ControlNoise(n * 8, 3000.0f, 10);
    for (size_t f = 0; f < 8; ++f) ASSERT_EQ(Aec4Control_BufferFarend(c.get(), far.data() + f * n, n), 0);
    // 8 frames of 80 are 640 samples or 5 blocks, and 8 of 160 are 1280 or 10, so no new sample is
    // left waiting for a full block.
    const int blocks = static_cast<int>(far.size() / kAec4PartLen);
    EXPECT_EQ(Aec4_FarendBlocksBuffered(c->core), blocks) << n;
    EXPECT_EQ(Aec4_SystemDelay(c->core), static_cast<int>(far.size())) << n;
    EXPECT_EQ(c->far_frames, 8);
    std::vector<float> got(static_cast<size_t>(blocks) * kAec4PartLen);
    // Elements of the core's buffer are whole blocks, so the count is in blocks while got is sized
    // in samples.
    ASSERT_EQ(WebRtc_ReadBuffer(c->core->far_buf, nullptr, got.data(), blocks), static_cast<size_t>(blocks));
    // Starting at far[0] shows that the zeros Init places in front serve as overlap and are not
    // handed on as audio.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], far[i]) << n << " " << i;
  }
}

TEST(Aec4Control, KnownDelayMovesAfterTwentyFiveQualifyingFrames) {
  // The start-up aligns the far-end buffer to the first frame's 10 ms; a
  // steady 120 ms after it lets the filtered delay grow, and known_delay
  // jumps only on the 26th frame in a row that asks for a change.
  auto c = MakeControl(16000);
  const std::vector<float> far = ControlNoise(160 * 200, 3000.0f, 11);
  std::vector<float> out(160);
  int moved_at = -1, run_at_move = 0, known_at_move = 0, filtered_at_move = 0;
  for (int f = 0; f < 200; ++f) {
    ASSERT_EQ(Aec4Control_BufferFarend(c.get(), far.data() + f * 160, 160), 0);
    const int before = c->known_delay;
    // Reporting 10 ms first lets the start-up alignment settle on 160 samples, the size of the one
    // frame buffered. The 120 ms that follow then ask for far more than is buffered.
    ProcessOne(c.get(), far.data() + f * 160, out.data(), 160, f == 0 ? 10 : 120);
    // Records the first move only, because known_delay may move again while the filtered delay is
    // still climbing.
    if (c->known_delay != before && moved_at < 0) {
      moved_at = f;
      run_at_move = c->time_for_delay_change;
      known_at_move = c->known_delay;
      filtered_at_move = c->filtered_delay;
    }
  }
  ASSERT_GE(moved_at, 25) << "known delay moved before 26 qualifying frames";
  // The first frame whose difference passes 384 only zeroes the counter, as the last difference
  // was still 0; the frames after it count up, and 26 is the first value above 25.
  EXPECT_EQ(run_at_move, 26);
  // Above 256 the margin can be taken off in full, so the next check does not meet the floor at 0.
  EXPECT_GT(filtered_at_move, 256);
  EXPECT_EQ(known_at_move, filtered_at_move - 256);
  // The filtered delay is the reported 120 ms less the far end in the
  // buffer, plus one frame, in samples (the buffer's level moves by up to
  // three blocks when the core re-reads).
  const int expected = 120 * 16 - Aec4_SystemDelay(c->core) + 320;
  // By now the smoothing has settled. Cutting to an integer each frame can leave it up to 20
  // samples short, because a 5 % step below 1 is lost; the tolerance is wide enough for that too.
  EXPECT_NEAR(c->filtered_delay, expected, 3 * kAec4PartLen);
}

TEST(Aec4Control, FarendRunningAheadIsResetAtThePeriod) {
  // Two far-end frames per near-end frame: at the 500th near-end frame the
  // balance has grown by more than 20 and the core holds more than 20
  // blocks, so the far-end path restarts and the near end passes through.
  auto c = MakeControl(16000);
  const std::vector<float> far = ControlNoise(160, 3000.0f, 12);
  const std::vector<float> near = ControlNoise(160, 3000.0f, 13);
  std::vector<float> out(160);
  // Stops one call short of the period, so the excess is already there but has not been looked at.
  for (int f = 0; f < 499; ++f) {
    Aec4Control_BufferFarend(c.get(), far.data(), 160);
    Aec4Control_BufferFarend(c.get(), far.data(), 160);
    ProcessOne(c.get(), near.data(), out.data(), 160, 50);
  }
  EXPECT_EQ(c->farend_started, 1);
  EXPECT_GT(Aec4_FarendBlocksBuffered(c->core), 20);
  Aec4Control_BufferFarend(c.get(), far.data(), 160);
  Aec4Control_BufferFarend(c.get(), far.data(), 160);
  // The 500th Process call: far_frames is 1000 and near_frames 500, a gain of 500 over the
  // starting balance of 0.
  ProcessOne(c.get(), near.data(), out.data(), 160, 50);
  EXPECT_EQ(c->farend_started, 0);
  EXPECT_EQ(Aec4_FarendBlocksBuffered(c->core), 0);
  EXPECT_EQ(c->far_frames, 0);
  EXPECT_EQ(c->near_frames, 0);
  EXPECT_EQ(c->frame_counter, 0);
  // The period's peak is stored in the same call that resets the far end.
  EXPECT_GT(c->level_max, 0);
  // No far-end frame has come since the reset, so this call copies the near end exactly.
  ProcessOne(c.get(), near.data(), out.data(), 160, 50);
  EXPECT_EQ(out, near);

  // A balanced far end keeps its path.
  auto balanced = MakeControl(16000);
  // One far-end frame per near-end frame leaves the balance at 0 when the period ends, so the
  // growth condition is not met.
  for (int f = 0; f < 500; ++f) {
    Aec4Control_BufferFarend(balanced.get(), far.data(), 160);
    ProcessOne(balanced.get(), near.data(), out.data(), 160, 50);
  }
  EXPECT_EQ(balanced->farend_started, 1);
}

TEST(Aec4Control, MetricsFromTheCoreStatistics) {
  auto c = MakeControl(16000);
  Aec4ControlMetrics m;
  // Before anything is measured the averages stay at -100 and the fraction comes through as the
  // core's starting value.
  ASSERT_EQ(Aec4Control_GetMetrics(c.get(), &m), 0);
  EXPECT_EQ(m.erl.average, -100);
  EXPECT_EQ(m.erl.min, -100);
  EXPECT_EQ(m.rerl.average, -100);
  EXPECT_EQ(m.divergent_filter_fraction, -1.0f);

  // Fractions are chosen so that truncation shows: 21.7 has to give 21 and 30.9 has to give 30,
  // where rounding would give 22 and 31.
  Aec4Stats erl;
  erl.instant = 21.7f;
  erl.average = 20.0f;
  erl.himean = 25.0f;
  erl.max = 30.9f;
  erl.min = 12.2f;
  Aec4Stats erle = erl;
  erle.average = 10.0f;
  erle.himean = 14.0f;
  // 100 is the value a minimum has before anything was measured, so it must be reported as -100.
  erle.min = 100.0f;
  // Written straight into the core, so the conversion is tested without running audio.
  c->core->erl = erl;
  c->core->erle = erle;
  c->core->divergent_filter_fraction.fraction = 0.25f;
  ASSERT_EQ(Aec4Control_GetMetrics(c.get(), &m), 0);
  EXPECT_EQ(m.erl.instant, 21);
  EXPECT_EQ(m.erl.average, 23);  // 0.7 x 25 + 0.3 x 20
  EXPECT_EQ(m.erl.max, 30);
  EXPECT_EQ(m.erl.min, 12);
  EXPECT_EQ(m.erle.average, 12);  // 0.7 x 14 + 0.3 x 10
  EXPECT_EQ(m.erle.min, -100);
  EXPECT_EQ(m.a_nlp.average, -100);
  // Sums the truncated averages, 23 + 12 = 35. Adding 23.5 and 12.8 first would have given 36.
  EXPECT_EQ(m.rerl.average, 35);
  EXPECT_EQ(m.rerl.min, 35);
  EXPECT_EQ(m.divergent_filter_fraction, 0.25f);
}

TEST(Aec4Control, CancelsAnEchoEndToEnd) {
  // A far end echoed 40 ms later at -6 dB, reported as 40 ms: after two
  // seconds the output stays far under the near end in every band layout.
  for (int rate : {8000, 16000, 48000}) {
    auto c = MakeControl(rate);
    const size_t n = rate == 8000 ? 80 : 160;
    const size_t band_rate = rate == 8000 ? 8000 : 16000;
    const size_t frames = 300;
    const std::vector<float> far = ControlNoise(n * frames, 8000.0f, 14);
    // 40 ms is 320 samples at 8000 Hz and 640 in the 16 kHz bands, matching the delay reported to
    // Process.
    const size_t echo_delay = band_rate * 40 / 1000;
    std::vector<float> near(far.size(), 0.0f), out(far.size());
    for (size_t i = echo_delay; i < near.size(); ++i) near[i] = 0.5f * far[i - echo_delay];
    std::vector<float> zeros(n, 0.0f), high_out(n);
    for (size_t f = 0; f < frames; ++f) {
      ASSERT_EQ(Aec4Control_BufferFarend(c.get(), far.data() + f * n, n), 0);
      // Only the first band carries the echo. The upper bands are silent and share one output
      // buffer, which is not read.
      const float* in[kAec4MaxBands] = {near.data() + f * n, zeros.data(), zeros.data()};
      float* o[kAec4MaxBands] = {out.data() + f * n, high_out.data(), high_out.data()};
      const size_t bands = rate == 48000 ? 3 : 1;
      ASSERT_EQ(Aec4Control_Process(c.get(), in, bands, o, n, 40, 0), 0);
    }
    double e_out = 0.0, e_near = 0.0;
    // Measures the second half of the 3 s, leaving the first half for the filter to converge.
    for (size_t i = near.size() / 2; i < near.size(); ++i) {
      e_out += static_cast<double>(out[i]) * out[i];
      e_near += static_cast<double>(near[i]) * near[i];
    }
    const double db = 10.0 * std::log10(e_out / e_near);
    std::printf("control layer %d Hz: out/near %.1f dB\n", rate, db);
    // -20 dB means the output holds less than a hundredth of the near end's energy.
    EXPECT_LT(db, -20.0) << rate;
  }
}

TEST(Aec4Control, NonFiniteAudioIsMuted) {
  // NaN or an infinity in a far-end or near-end frame: every output sample
  // stays finite, the frames that carried it come out as silence (comfort
  // noise at most), and the canceller goes on cancelling.
  struct Case {
    const char* name;
    bool in_far;
    float value;
  };
  const float nan = std::nanf("");
  const float inf = INFINITY;
  for (const Case& k : {Case{"near NaN", false, nan}, Case{"near inf", false, inf}, Case{"near -inf", false, -inf},
                        Case{"far NaN", true, nan}, Case{"far inf", true, inf}}) {
    for (int mode : {2, 4, 6}) {
      auto c = MakeControl(16000);
      // Has to follow MakeControl, because Init puts back the default mode.
      ASSERT_EQ(Aec4Control_SetConfig(c.get(), Aec4ControlConfig{static_cast<int16_t>(mode), 0, 0}, 1), 0);
      Aec4Control_SetSpx(c.get(), 1);
      const size_t frames = 400;
      std::vector<float> far = ControlNoise(160 * frames, 8000.0f, 15);
      std::vector<float> near(far.size(), 0.0f), out(far.size());
      // The echo is made before the bad samples are written, so a bad far end leaves the near end
      // finite and each case spoils one side only.
      for (size_t i = 640; i < near.size(); ++i) near[i] = 0.5f * far[i - 640];
      // Frame 100 is bad in its middle.
      std::vector<float>& bad = k.in_far ? far : near;
      // 20 samples in the middle of frame 100, 1 s into the signal, so the filter has already been
      // adapting when they arrive.
      for (size_t i = 100 * 160 + 40; i < 100 * 160 + 60; ++i) bad[i] = k.value;
      for (size_t f = 0; f < frames; ++f) {
        ASSERT_EQ(Aec4Control_BufferFarend(c.get(), far.data() + f * 160, 160), 0);
        ProcessOne(c.get(), near.data() + f * 160, out.data() + f * 160, 160, 40);
      }
      // Checks the whole output, including the bad frame itself, since a single NaN kept in a
      // filter's state would spread to later frames.
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i])) << k.name << " mode " << mode << " at " << i;
      }
      double e_out = 0.0, e_near = 0.0;
      // The last second starts at frame 300, 2 s after the bad frame, so passing requires the
      // canceller to be cancelling again by then.
      for (size_t i = out.size() - 16000; i < out.size(); ++i) {
        e_out += static_cast<double>(out[i]) * out[i];
        e_near += static_cast<double>(near[i]) * near[i];
      }
      EXPECT_LT(10.0 * std::log10(e_out / e_near), -20.0) << k.name << " mode " << mode;
    }
  }
}

}  // namespace
}  // namespace vela::media
