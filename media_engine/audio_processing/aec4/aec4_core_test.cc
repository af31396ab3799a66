#include "media_engine/audio_processing/aec4/aec4_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace vela::media {
namespace {

struct CoreDeleter {
  void operator()(Aec4Core* core) const { Aec4_FreeCore(core); }
};
using CorePtr = std::unique_ptr<Aec4Core, CoreDeleter>;

CorePtr MakeCore(int rate, int nlp_mode = 2, bool optimise = true) {
  CorePtr core(Aec4_CreateCore(0, optimise));
  EXPECT_NE(core, nullptr);
  EXPECT_EQ(Aec4_InitCore(core.get(), rate), 0);
  Aec4_SetConfigCore(core.get(), nlp_mode, 0, 1);
  return core;
}

std::vector<float> Noise(size_t n, float amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Runs `frames` frames of one band through the core; the far end (when
// given) is buffered block by block ahead of each frame, the way the
// control layer feeds it.
std::vector<float> RunLowBand(Aec4Core* core, const std::vector<float>& near, const std::vector<float>* far,
                              int reported_delay = 0) {
  std::vector<float> out(near.size());
  size_t far_pos = 0;
  for (size_t j = 0; j + kAec4FrameLen <= near.size(); j += kAec4FrameLen) {
    if (far != nullptr) {
      while (far_pos + kAec4PartLen <= j + kAec4FrameLen && far_pos + kAec4PartLen <= far->size()) {
        Aec4_BufferFarendBlock(core, far->data() + far_pos);
        Aec4_SetSystemDelay(core, Aec4_SystemDelay(core) + kAec4PartLen);
        far_pos += kAec4PartLen;
      }
    }
    const float* in[1] = {near.data() + j};
    float* o[1] = {out.data() + j};
    Aec4_ProcessFrames(core, in, 1, kAec4FrameLen, reported_delay, o);
  }
  return out;
}

double Energy(const std::vector<float>& v, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return sum;
}

// ---- The core: re-cutting, latency, far-end buffer, configuration ----

TEST(Aec4Core, FramesAreRecutIntoBlocksBehindAFixedLatency) {
  // Mode 4 with a silent far end passes the linear output through overlap-
  // add, and the own filter with no far end leaves the near end as it is:
  // the output is the input 96 + 128 samples later (the initial fill and
  // the overlap-add's block).
  auto core = MakeCore(16000, 4);
  const std::vector<float> near = Noise(kAec4FrameLen * 40, 8000.0f, 1);
  const std::vector<float> out = RunLowBand(core.get(), near, nullptr);
  constexpr size_t kLatency = kAec4OutputLatency + kAec4PartLen;
  for (size_t i = 0; i < kAec4OutputLatency; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (size_t i = kAec4OutputLatency; i < kLatency; ++i) ASSERT_NEAR(out[i], 0.0f, 1e-3f) << i;
  double worst = 0.0;
  for (size_t i = kLatency; i < out.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(out[i] - near[i - kLatency])));
  EXPECT_LT(worst, 0.05);
}

TEST(Aec4Core, FourFramesCarryFiveBlocks) {
  struct Case {
    int frames;
    int blocks;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{4, 5}, Case{8, 10}, Case{9, 11}}) {
    auto core = MakeCore(16000);
    const std::vector<float> near = Noise(kAec4FrameLen * c.frames, 1000.0f, 2);
    RunLowBand(core.get(), near, nullptr);
    // The start-up noise counter counts blocks (it stops at 1000 at 16 kHz).
    EXPECT_EQ(core->noiseEstCtr, c.blocks) << c.frames << " frames";
    EXPECT_EQ(core->nearend_buffer_size, (c.frames % 4) * 32) << c.frames << " frames";
  }
  // Several frames in one call are the same as one frame per call.
  auto one_call = MakeCore(16000, 4);
  auto per_frame = MakeCore(16000, 4);
  const std::vector<float> near = Noise(kAec4FrameLen * 7, 3000.0f, 3);
  std::vector<float> out(near.size());
  const float* in[1] = {near.data()};
  float* o[1] = {out.data()};
  Aec4_ProcessFrames(one_call.get(), in, 1, near.size(), 0, o);
  EXPECT_EQ(out, RunLowBand(per_frame.get(), near, nullptr));
}

TEST(Aec4Core, BandsBeyondTheRateAreLeftAlone) {
  // More bands than the rate has: the core processes its own and leaves the
  // rest of the output as it was.
  auto core = MakeCore(16000, 2);
  const std::vector<float> near = Noise(kAec4FrameLen * 8, 3000.0f, 25);
  std::vector<float> extra(near.size(), 7.0f), out0(near.size()), out1(near.size(), 12345.0f);
  const float* in[3] = {near.data(), extra.data(), extra.data()};
  float* o[3] = {out0.data(), out1.data(), out1.data()};
  Aec4_ProcessFrames(core.get(), in, 3, near.size(), 0, o);
  EXPECT_TRUE(std::all_of(out1.begin(), out1.end(), [](float v) { return v == 12345.0f; }));
}

TEST(Aec4Core, FarendBufferOverflowAndRereads) {
  auto core = MakeCore(16000);
  const std::vector<float> block(kAec4PartLen, 100.0f);
  for (int i = 0; i < kAec4FarendBufferBlocks; ++i) Aec4_BufferFarendBlock(core.get(), block.data());
  EXPECT_EQ(Aec4_FarendBlocksBuffered(core.get()), kAec4FarendBufferBlocks);
  EXPECT_EQ(core->farend_space, 1);
  // The 101st block finds no space: everything buffered is dropped first.
  Aec4_BufferFarendBlock(core.get(), block.data());
  EXPECT_EQ(core->farend_space, 0);
  EXPECT_EQ(Aec4_FarendBlocksBuffered(core.get()), 1);

  // Moving the read position changes system_delay by 128 per block moved,
  // and never further than the buffer holds.
  for (int i = 0; i < 9; ++i) Aec4_BufferFarendBlock(core.get(), block.data());
  Aec4_SetSystemDelay(core.get(), 10 * kAec4PartLen);
  EXPECT_EQ(Aec4_AdjustFarendBufferSizeAndSystemDelay(core.get(), 4), 4);
  EXPECT_EQ(Aec4_SystemDelay(core.get()), 6 * kAec4PartLen);
  EXPECT_EQ(Aec4_FarendBlocksBuffered(core.get()), 6);
  EXPECT_EQ(Aec4_AdjustFarendBufferSizeAndSystemDelay(core.get(), -2), -2);
  EXPECT_EQ(Aec4_SystemDelay(core.get()), 8 * kAec4PartLen);
  EXPECT_EQ(Aec4_AdjustFarendBufferSizeAndSystemDelay(core.get(), 50), 8);
  EXPECT_EQ(Aec4_FarendBlocksBuffered(core.get()), 0);
  for (int i = 0; i < 3; ++i) Aec4_BufferFarendBlock(core.get(), block.data());
  Aec4_ResetFarendBuffer(core.get());
  EXPECT_EQ(Aec4_FarendBlocksBuffered(core.get()), 0);
}

TEST(Aec4Core, RateAndFilterSettings) {
  struct RateCase {
    int rate;
    size_t bands;
    int mult;
  };
  for (const RateCase& c : {RateCase{8000, 1, 1}, RateCase{16000, 1, 2}, RateCase{32000, 2, 2},
                            RateCase{48000, 3, 2}}) {
    auto core = MakeCore(c.rate);
    EXPECT_EQ(core->num_bands, c.bands) << c.rate;
    EXPECT_EQ(core->mult, c.mult) << c.rate;
    EXPECT_EQ(core->output_buffer_size, kAec4OutputLatency) << c.rate;
    EXPECT_EQ(core->delayIdx, -1) << c.rate;
  }
  {
    CorePtr core(Aec4_CreateCore(0));
    for (int rate : {0, 11025, 22050, 44100, 96000}) EXPECT_EQ(Aec4_InitCore(core.get(), rate), -1) << rate;
  }

  // Init keeps the extended flag but falls back to 12 partitions until the
  // extended mode is set again.
  auto core = MakeCore(16000);
  Aec4_EnableExtendedFilter(core.get(), 1);
  EXPECT_EQ(core->num_partitions, kAec4MaxPartitions);
  ASSERT_EQ(Aec4_InitCore(core.get(), 16000), 0);
  EXPECT_EQ(core->num_partitions, kAec4NormalPartitions);
  EXPECT_EQ(Aec4_ExtendedFilterEnabled(core.get()), 1);
  Aec4_EnableExtendedFilter(core.get(), 1);
  EXPECT_EQ(core->num_partitions, kAec4MaxPartitions);
  Aec4_EnableExtendedFilter(core.get(), 0);
  EXPECT_EQ(core->num_partitions, kAec4NormalPartitions);

  struct StepCase {
    bool refined;
    int extended;
    int rate;
    float step;
    float threshold;
  };
  for (const StepCase& c : {StepCase{true, 1, 16000, 0.05f, 1e-6f}, StepCase{true, 0, 8000, 0.05f, 2e-6f},
                            StepCase{true, 0, 48000, 0.05f, 1.5e-6f}, StepCase{false, 1, 8000, 0.4f, 1e-6f},
                            StepCase{false, 0, 8000, 0.6f, 2e-6f}, StepCase{false, 0, 32000, 0.5f, 1.5e-6f}}) {
    auto k = MakeCore(c.rate);
    Aec4_EnableRefinedAdaptiveFilter(k.get(), c.refined);
    Aec4_EnableExtendedFilter(k.get(), c.extended);
    EXPECT_EQ(k->filter_step_size, c.step) << c.refined << c.extended << " " << c.rate;
    EXPECT_EQ(k->error_threshold, c.threshold) << c.refined << c.extended << " " << c.rate;
    // Init re-derives them from the stored flags.
    ASSERT_EQ(Aec4_InitCore(k.get(), c.rate), 0);
    EXPECT_EQ(k->filter_step_size, c.step);
  }

  // Delay logging is reported on when either switch asks for it.
  Aec4_SetConfigCore(core.get(), 2, 0, 0);
  EXPECT_EQ(core->delay_logging_enabled, 0);
  Aec4_EnableDelayAgnostic(core.get(), 1);
  Aec4_SetConfigCore(core.get(), 2, 0, 0);
  EXPECT_EQ(core->delay_logging_enabled, 1);
  EXPECT_EQ(Aec4_DelayAgnosticEnabled(core.get()), 1);
}

TEST(Aec4Core, MdfControlsAndDumps) {
  auto core = MakeCore(16000);
  struct Case {
    int partitions;
    int result;
  };
  for (const Case& c : {Case{1, 0}, Case{12, 0}, Case{42, 0}, Case{0, -1}, Case{43, -1}, Case{-5, -1}}) {
    const int before = core->mdf->M;
    EXPECT_EQ(Aec4_SetMdfPartitions(core.get(), c.partitions), c.result) << c.partitions;
    EXPECT_EQ(core->mdf->M, c.result == 0 ? c.partitions : before) << c.partitions;
  }
  core->onsetHold = 3;
  core->mdf->startup_frames = 0;
  Aec4_RearmFarendOnsetGuard(core.get());
  EXPECT_EQ(core->onsetHold, kAec4OnsetHold);
  EXPECT_EQ(core->mdf->startup_frames, kAec4OnsetHold);

  // With the switch on, every block appends 128 samples to each attached file.
  for (int dump : {0, 1}) {
    auto k = MakeCore(16000);
    k->farFile = std::tmpfile();
    k->outFile = std::tmpfile();
    ASSERT_NE(k->farFile, nullptr);
    ASSERT_NE(k->outFile, nullptr);
    Aec4_SetDump(k.get(), dump);
    RunLowBand(k.get(), Noise(kAec4FrameLen * 4, 1000.0f, 22), nullptr);
    const long expected = dump ? 5 * kAec4PartLen * 2 : 0;
    EXPECT_EQ(std::ftell(k->farFile), expected) << dump;
    EXPECT_EQ(std::ftell(k->outFile), expected) << dump;
  }
}

TEST(Aec4Core, EachCoreKeepsItsKernelSet) {
  // A core that may not optimise keeps the portable kernels when an
  // optimising one is created after it; both cancel alike.
  auto portable = MakeCore(16000, 2, false);
  auto optimised = MakeCore(16000, 2, true);
  EXPECT_EQ(portable->kernels, &Aec4CorePortableKernels());
  EXPECT_EQ(optimised->kernels, &Aec4CoreChooseKernels(true));
  const std::vector<float> far = Noise(kAec4FrameLen * 100, 8000.0f, 23);
  std::vector<float> near(far.size(), 0.0f);
  for (size_t i = 900; i < near.size(); ++i) near[i] = 0.5f * far[i - 900];
  const std::vector<float> a = RunLowBand(portable.get(), near, &far);
  const std::vector<float> b = RunLowBand(optimised.get(), near, &far);
  double diff = 0.0;
  for (size_t i = 0; i < a.size(); ++i) diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
  EXPECT_LT(diff, 1.0);
  EXPECT_EQ(portable->kernels, &Aec4CorePortableKernels());
}

TEST(Aec4Core, KnownDelayMovesTheFarendReadPosition) {
  // Without delay-agnostic mode, a reported delay below the known one moves
  // the read position forward by whole blocks; with it the position stays.
  for (int agnostic : {0, 1}) {
    auto core = MakeCore(16000);
    Aec4_EnableDelayAgnostic(core.get(), agnostic);
    const std::vector<float> block(kAec4PartLen, 0.0f);
    for (int i = 0; i < 20; ++i) Aec4_BufferFarendBlock(core.get(), block.data());
    Aec4_SetSystemDelay(core.get(), 20 * kAec4PartLen);
    core->knownDelay = 5 * kAec4PartLen + 32;
    std::vector<float> near(kAec4FrameLen, 0.0f), out(kAec4FrameLen);
    const float* in[1] = {near.data()};
    float* o[1] = {out.data()};
    Aec4_ProcessFrames(core.get(), in, 1, kAec4FrameLen, 0, o);
    // One block is consumed by the frame itself.
    EXPECT_EQ(Aec4_FarendBlocksBuffered(core.get()), agnostic ? 19 : 14) << agnostic;
    EXPECT_EQ(core->knownDelay, agnostic ? 5 * kAec4PartLen + 32 : 32) << agnostic;
    EXPECT_EQ(Aec4_SystemDelay(core.get()), 20 * kAec4PartLen - kAec4FrameLen) << agnostic;
  }
  // A system delay under one frame re-reads mult + 1 blocks.
  auto core = MakeCore(16000);
  const std::vector<float> block(kAec4PartLen, 0.0f);
  for (int i = 0; i < 6; ++i) Aec4_BufferFarendBlock(core.get(), block.data());
  Aec4_AdjustFarendBufferSizeAndSystemDelay(core.get(), 6);
  Aec4_SetSystemDelay(core.get(), 0);
  std::vector<float> near(kAec4FrameLen, 0.0f), out(kAec4FrameLen);
  const float* in[1] = {near.data()};
  float* o[1] = {out.data()};
  Aec4_ProcessFrames(core.get(), in, 1, kAec4FrameLen, 0, o);
  EXPECT_EQ(Aec4_SystemDelay(core.get()), 3 * kAec4PartLen - kAec4FrameLen);
  EXPECT_EQ(Aec4_FarendBlocksBuffered(core.get()), 2);
}

TEST(Aec4Core, MetricsFollowTheLevels) {
  // A far end echoed at -20 dB into the near end: once the far end stands
  // 40 times over its quiet start, ERL is about 20 dB and the divergent
  // fraction is a fraction.
  auto core = MakeCore(16000, 2);
  Aec4_SetConfigCore(core.get(), 2, 1, 1);
  std::vector<float> far = Noise(16000 * 4, 10000.0f, 4);
  for (size_t i = 0; i < 8000; ++i) far[i] *= 0.005f;
  std::vector<float> near(far.size(), 0.0f);
  for (size_t i = 1000; i < near.size(); ++i) near[i] = 0.1f * far[i - 1000];
  RunLowBand(core.get(), near, &far);
  Aec4Stats erl, erle, a_nlp;
  float fraction = 0.0f;
  Aec4_GetEchoStats(core.get(), &erl, &erle, &a_nlp, &fraction);
  ASSERT_GT(erl.counter, 0u);
  EXPECT_NEAR(erl.average, 20.0f, 1.5f);
  EXPECT_GE(erl.max, erl.min);
  EXPECT_GT(erle.average, 10.0f);
  EXPECT_GE(fraction, 0.0f);
  EXPECT_LE(fraction, 1.0f);
  // Switching metrics on again resets them.
  Aec4_SetConfigCore(core.get(), 2, 1, 1);
  Aec4_GetEchoStats(core.get(), &erl, &erle, &a_nlp, &fraction);
  EXPECT_EQ(erl.counter, 0u);
  EXPECT_EQ(erl.average, -100.0f);
  EXPECT_EQ(erl.min, 100.0f);
  EXPECT_EQ(fraction, -1.0f);
}

// ---- The block processor and the own linear stage ----

struct BlockRunner {
  explicit BlockRunner(Aec4Core* core) : core(core) {}
  // One block: the far end's previous and current block, the near end.
  void Run(const float* far_prev, const float* far_cur, const float* near) {
    float f[kAec4PartLen2];
    std::copy_n(far_prev, kAec4PartLen, f);
    std::copy_n(far_cur, kAec4PartLen, f + kAec4PartLen);
    const float* n[kAec4MaxBands] = {near, zeros, zeros};
    float* o[kAec4MaxBands] = {out[0], out[1], out[2]};
    Aec4_ProcessBlock(core, f, n, o);
  }
  Aec4Core* core;
  float zeros[kAec4PartLen] = {};
  float out[kAec4MaxBands][kAec4PartLen] = {};
};

TEST(Aec4BlockProcessor, LinearStageEdges) {
  // A zero filter leaves e equal to the near block even with a loud far end.
  {
    auto core = MakeCore(16000, 2);
    BlockRunner r(core.get());
    const std::vector<float> far = Noise(2 * kAec4PartLen, 20000.0f, 5);
    const std::vector<float> near = Noise(kAec4PartLen, 5000.0f, 6);
    r.Run(far.data(), far.data() + kAec4PartLen, near.data());
    for (int i = 0; i < kAec4PartLen; ++i) ASSERT_NEAR(core->eBuf[i], near[i], 1e-2f) << i;
  }
  // A silent far end never moves the filter off zero: e stays the near end,
  // and the partition delay taken every 10 x mult blocks is 0.
  {
    auto core = MakeCore(16000, 2);
    BlockRunner r(core.get());
    const std::vector<float> near = Noise(kAec4PartLen * 20, 5000.0f, 24);
    for (int b = 0; b < 20; ++b) {
      r.Run(r.zeros, r.zeros, near.data() + b * kAec4PartLen);
      for (int i = 0; i < kAec4PartLen; ++i) ASSERT_EQ(core->eBuf[i], near[b * kAec4PartLen + i]) << b << " " << i;
    }
    EXPECT_EQ(core->delayIdx, 0);
    EXPECT_TRUE(std::all_of(core->wfBuf[0], core->wfBuf[0] + kAec4PartitionStore, [](float v) { return v == 0.0f; }));
  }
  // The refined filter's far-end power sums the stored spectra only: zero on
  // the first block, so the first errors are clipped to the threshold.
  {
    auto core = MakeCore(16000, 2);
    Aec4_EnableRefinedAdaptiveFilter(core.get(), true);
    BlockRunner r(core.get());
    const std::vector<float> far = Noise(3 * kAec4PartLen, 20000.0f, 7);
    const std::vector<float> near = Noise(kAec4PartLen, 5000.0f, 8);
    r.Run(far.data(), far.data() + kAec4PartLen, near.data());
    EXPECT_TRUE(std::all_of(core->xPow, core->xPow + kAec4PartLen1, [](float v) { return v == 0.0f; }));
    // Every bin's error is clipped to step x threshold, so the update's
    // energy is that of mu T |X| less what the constraint takes away.
    float xf[2][kAec4PartLen1];
    Aec4CoreFft_Forward(&core->fft, far.data(), xf);
    double bound = 0.0, update = 0.0;
    const double mu_t = static_cast<double>(core->filter_step_size) * core->error_threshold;
    for (int k = 0; k < kAec4PartLen1; ++k) {
      bound += mu_t * mu_t * (static_cast<double>(xf[0][k]) * xf[0][k] + static_cast<double>(xf[1][k]) * xf[1][k]);
    }
    for (int p = 0; p < 2; ++p) {
      for (int i = 0; i < kAec4PartitionStore; ++i) update += static_cast<double>(core->wfBuf[p][i]) * core->wfBuf[p][i];
    }
    std::printf("refined first update / clipped bound %.3f\n", update / bound);
    EXPECT_GT(update, 0.25 * bound);
    EXPECT_LT(update, 1.01 * bound);
    r.Run(far.data() + kAec4PartLen, far.data() + 2 * kAec4PartLen, near.data());
    EXPECT_GT(*std::max_element(core->xPow, core->xPow + kAec4PartLen1), 0.0f);
  }
  // The noise floor never exceeds 20000, even under a louder near end.
  {
    auto core = MakeCore(16000, 2);
    BlockRunner r(core.get());
    std::fill_n(core->dMinPow, kAec4PartLen1, 19990.0f);
    const std::vector<float> near = Noise(kAec4PartLen * 80, 20000.0f, 9);
    for (int b = 0; b < 80; ++b) r.Run(r.zeros, r.zeros, near.data() + b * kAec4PartLen);
    EXPECT_EQ(*std::max_element(core->dMinPow, core->dMinPow + kAec4PartLen1), 20000.0f);
  }
  // The filter position counts down and wraps from 0 to the last partition.
  for (int extended : {0, 1}) {
    auto core = MakeCore(16000, 2);
    Aec4_EnableExtendedFilter(core.get(), extended);
    const int P = core->num_partitions;
    BlockRunner r(core.get());
    std::vector<int> positions;
    for (int b = 0; b < P + 2; ++b) {
      r.Run(r.zeros, r.zeros, r.zeros);
      positions.push_back(core->xfBufBlockPos);
    }
    EXPECT_EQ(positions[0], P - 1);
    EXPECT_EQ(positions[P - 1], 0);
    EXPECT_EQ(positions[P], P - 1);
    EXPECT_EQ(positions[P + 1], P - 2);
  }
}

TEST(Aec4BlockProcessor, LinearStagesCancelAnEcho) {
  // A far end of noise echoed through a short room at -6 dB: both linear
  // stages remove most of it within three seconds.
  struct Case {
    int use_mdf;
    int extended;
    double limit_db;
  };
  const std::vector<float> far = Noise(16000 * 4, 8000.0f, 10);
  std::vector<float> near(far.size(), 0.0f);
  const float room[] = {0.5f, 0.0f, -0.2f, 0.1f, 0.05f};
  for (size_t i = 1000; i < near.size(); ++i) {
    for (int t = 0; t < 5; ++t) near[i] += room[t] * far[i - 900 - t * 7];
  }
  for (const Case& c : {Case{0, 0, -15.0}, Case{0, 1, -15.0}, Case{1, 1, -15.0}}) {
    auto core = MakeCore(16000, 2);
    Aec4_EnableExtendedFilter(core.get(), c.extended);
    Aec4_SelectLinearStage(core.get(), c.use_mdf);
    // Record the linear output block by block through the metrics' level.
    Aec4_SetConfigCore(core.get(), 2, 1, 1);
    std::vector<float> e_out;
    size_t far_pos = 0;
    std::vector<float> out(kAec4FrameLen);
    for (size_t j = 0; j + kAec4FrameLen <= near.size(); j += kAec4FrameLen) {
      while (far_pos + kAec4PartLen <= j + kAec4FrameLen) {
        Aec4_BufferFarendBlock(core.get(), far.data() + far_pos);
        Aec4_SetSystemDelay(core.get(), Aec4_SystemDelay(core.get()) + kAec4PartLen);
        far_pos += kAec4PartLen;
      }
      const float* in[1] = {near.data() + j};
      float* o[1] = {out.data()};
      Aec4_ProcessFrames(core.get(), in, 1, kAec4FrameLen, 0, o);
      e_out.insert(e_out.end(), core->eBuf + kAec4PartLen, core->eBuf + kAec4PartLen2);
    }
    // eBuf's upper half holds the last block's e for modes 0-4 (the last of
    // two blocks in a frame carrying two): compare the last second's levels.
    const size_t n = e_out.size();
    const double e_power = Energy(e_out, n - n / 4, n) / (n / 4);
    const double near_power = Energy(near, near.size() - near.size() / 4, near.size()) / (near.size() / 4);
    const double ratio_db = 10.0 * std::log10(e_power / near_power);
    EXPECT_LT(ratio_db, c.limit_db) << "mdf " << c.use_mdf << " extended " << c.extended;
    std::printf("linear stage mdf %d extended %d: e/near %.1f dB\n", c.use_mdf, c.extended, ratio_db);
  }
}

// ---- Residual suppression and comfort noise ----

TEST(Aec4Suppression, FarendOnsetGuard) {
  // A loud far end in delay-agnostic mode starts the guard on each of at
  // most 150 blocks; each start holds it for 125 / mult blocks.
  struct Case {
    int rate;
    int agnostic;
    int hold_blocks;
  };
  for (const Case& c : {Case{16000, 1, 62}, Case{8000, 1, 125}, Case{48000, 1, 62}, Case{16000, 0, 0}}) {
    auto core = MakeCore(c.rate, 2);
    Aec4_EnableDelayAgnostic(core.get(), c.agnostic);
    BlockRunner r(core.get());
    const std::vector<float> far = Noise(kAec4PartLen * 2, 10000.0f, 11);
    auto loud_block = [&] { r.Run(far.data(), far.data() + kAec4PartLen, r.zeros); };
    loud_block();
    if (c.hold_blocks == 0) {
      EXPECT_EQ(core->onsetHold, kAec4OnsetHold) << c.rate;
      EXPECT_EQ(core->onsetCount, 0) << c.rate;
      continue;
    }
    EXPECT_EQ(core->onsetHold, kAec4OnsetHold - 1) << c.rate;
    EXPECT_EQ(core->onsetCount, c.hold_blocks - 1) << c.rate;
    for (int b = 1; b < kAec4OnsetHold; ++b) loud_block();
    EXPECT_EQ(core->onsetHold, 0) << c.rate;
    EXPECT_EQ(core->onsetCount, c.hold_blocks - 1) << c.rate;
    for (int b = 0; b < c.hold_blocks - 1; ++b) loud_block();
    EXPECT_EQ(core->onsetCount, 0) << c.rate;
    loud_block();
    EXPECT_EQ(core->onsetCount, 0) << "the guard is spent " << c.rate;
    Aec4_RearmFarendOnsetGuard(core.get());
    EXPECT_EQ(core->onsetHold, kAec4OnsetHold);
    loud_block();
    EXPECT_EQ(core->onsetCount, c.hold_blocks - 1) << "re-armed " << c.rate;
  }

  // While the guard runs the gains are the cubes of the unguarded ones.
  auto guarded = MakeCore(16000, 2);
  auto plain = MakeCore(16000, 2);
  Aec4_EnableDelayAgnostic(guarded.get(), 1);
  const std::vector<float> far = Noise(kAec4PartLen * 2, 10000.0f, 12);
  const std::vector<float> near = Noise(kAec4PartLen, 3000.0f, 13);
  BlockRunner rg(guarded.get()), rp(plain.get());
  rg.Run(far.data(), far.data() + kAec4PartLen, near.data());
  rp.Run(far.data(), far.data() + kAec4PartLen, near.data());
  ASSERT_GT(guarded->onsetCount, 0);
  int below_one = 0;
  for (int k = 0; k < kAec4PartLen1; ++k) {
    const float h = plain->lastGains[k];
    ASSERT_NEAR(guarded->lastGains[k], h * h * h, 1e-6f) << k;
    below_one += h < 0.9f;
  }
  EXPECT_GT(below_one, 0) << "the case must have gains to cube";
}

TEST(Aec4Suppression, DivergedFilterSuppressesTheNearEnd) {
  // A filter far off makes e twenty times louder than the near end: the
  // suppressor then works on the near end's spectrum, and outside extended
  // mode the next block clears the filter.
  for (int extended : {0, 1}) {
    auto core = MakeCore(16000, 2);
    Aec4_EnableExtendedFilter(core.get(), extended);
    for (int i = 0; i < kAec4PartLen1; ++i) core->wfBuf[0][i] = 2.0f;
    BlockRunner r(core.get());
    const std::vector<float> far = Noise(kAec4PartLen * 3, 10000.0f, 14);
    const std::vector<float> near = Noise(kAec4PartLen, 300.0f, 15);
    r.Run(far.data(), far.data() + kAec4PartLen, near.data());
    float e_peak = 0.0f, out_peak = 0.0f;
    for (int i = 0; i < kAec4PartLen; ++i) {
      e_peak = std::max(e_peak, std::fabs(core->eBuf[i]));
      out_peak = std::max(out_peak, std::fabs(r.out[0][i]));
    }
    EXPECT_EQ(core->divergeState, 1) << extended;
    EXPECT_EQ(core->extreme_filter_divergence, 1) << extended;
    EXPECT_GT(e_peak, 20.0f * 300.0f) << extended;
    EXPECT_LT(out_peak, 2.0f * 300.0f) << extended;
    r.Run(far.data() + kAec4PartLen, far.data() + 2 * kAec4PartLen, near.data());
    float w_peak = 0.0f;
    for (int i = 0; i < kAec4PartitionStore; ++i) w_peak = std::max(w_peak, std::fabs(core->wfBuf[0][i]));
    if (extended) {
      EXPECT_GT(w_peak, 0.1f);
    } else {
      EXPECT_LT(w_peak, 0.1f);
    }
  }
}

TEST(Aec4Suppression, UpperBandGains) {
  // Modes 5 and 6: both upper bands get the preprocessor's mean gain of
  // bins 64..127 on the previous near-end block; nlpGainHband is the mean
  // of bins 0..63. With a single band nothing above is written.
  for (int mode : {5, 6}) {
    auto core = MakeCore(48000, mode);
    const std::vector<float> far = Noise(kAec4PartLen * 2, 8000.0f, 16);
    const std::vector<float> near0 = Noise(kAec4PartLen, 4000.0f, 17);
    const std::vector<float> high = Noise(kAec4PartLen, 2000.0f, 18);
    float out[kAec4MaxBands][kAec4PartLen];
    float fe[kAec4PartLen2];
    std::copy(far.begin(), far.end(), fe);
    const float* n[kAec4MaxBands] = {near0.data(), high.data(), high.data()};
    float* o[kAec4MaxBands] = {out[0], out[1], out[2]};
    for (int b = 0; b < 3; ++b) Aec4_ProcessBlock(core.get(), fe, n, o);
    float* gains = nullptr;
    ASSERT_EQ(Aec4Preprocessor_Control(core->preprocessor, kAec4PreprocessGetGains, &gains), 0);
    float low = 0.0f, upper = 0.0f;
    for (int k = 0; k < 64; ++k) low += gains[k];
    for (int k = 64; k < 128; ++k) upper += gains[k];
    EXPECT_FLOAT_EQ(core->nlpGainHband, low / 64) << mode;
    for (int i = 0; i < kAec4PartLen; ++i) {
      ASSERT_EQ(out[1][i], out[2][i]) << mode << " " << i;
      ASSERT_NEAR(out[1][i], high[i] * (upper / 64), 1e-2f) << mode << " " << i;
    }
  }
  for (int mode : {2, 4, 5}) {
    auto core = MakeCore(16000, mode);
    BlockRunner r(core.get());
    std::fill_n(r.out[1], kAec4PartLen, 12345.0f);
    const std::vector<float> near = Noise(kAec4PartLen, 4000.0f, 19);
    r.Run(r.zeros, r.zeros, near.data());
    EXPECT_TRUE(std::all_of(r.out[1], r.out[1] + kAec4PartLen, [](float v) { return v == 12345.0f; })) << mode;
  }
}

TEST(Aec4Suppression, EveryModeAtEveryRate) {
  // An echo of a noise far end at -6 dB with near-end noise at -40 dB: every
  // mode with either linear stage keeps the output finite and in range, and
  // the suppressors take the echo down.
  struct Case {
    int rate;
    int use_mdf;
  };
  for (const Case& c : {Case{8000, 0}, Case{16000, 0}, Case{16000, 1}, Case{32000, 0}, Case{48000, 1}}) {
    for (int mode = 0; mode <= 6; ++mode) {
      auto core = MakeCore(c.rate, mode);
      Aec4_SelectLinearStage(core.get(), c.use_mdf);
      const size_t bands = core->num_bands;
      const size_t samples = kAec4FrameLen * 200;
      std::vector<std::vector<float>> near(bands, std::vector<float>(samples, 0.0f)), out = near;
      const std::vector<float> far = Noise(samples, 8000.0f, 20);
      const std::vector<float> floor = Noise(samples, 80.0f, 21);
      for (size_t b = 0; b < bands; ++b) {
        for (size_t i = 0; i < samples; ++i) near[b][i] = (i >= 900 ? 0.5f * far[i - 900] : 0.0f) + floor[i];
      }
      size_t far_pos = 0;
      for (size_t j = 0; j + kAec4FrameLen <= samples; j += kAec4FrameLen) {
        while (far_pos + kAec4PartLen <= j + kAec4FrameLen) {
          Aec4_BufferFarendBlock(core.get(), far.data() + far_pos);
          Aec4_SetSystemDelay(core.get(), Aec4_SystemDelay(core.get()) + kAec4PartLen);
          far_pos += kAec4PartLen;
        }
        const float* in[kAec4MaxBands];
        float* o[kAec4MaxBands];
        for (size_t b = 0; b < bands; ++b) {
          in[b] = near[b].data() + j;
          o[b] = out[b].data() + j;
        }
        Aec4_ProcessFrames(core.get(), in, bands, kAec4FrameLen, 0, o);
      }
      for (size_t b = 0; b < bands; ++b) {
        for (size_t i = 0; i < samples; ++i) {
          ASSERT_TRUE(std::isfinite(out[b][i]) && out[b][i] >= -32768.0f && out[b][i] <= 32767.0f)
              << c.rate << " mode " << mode << " band " << b << " " << i;
        }
      }
      const double db = 10.0 * std::log10(Energy(out[0], samples / 2, samples) / Energy(near[0], samples / 2, samples));
      std::printf("rate %d mdf %d mode %d: out/near %.1f dB\n", c.rate, c.use_mdf, mode, db);
      // Modes 4-6 take their echo estimate from the MDF filter only.
      if (mode <= 3 || c.use_mdf) {
        EXPECT_LT(db, -10.0) << c.rate << " mdf " << c.use_mdf << " mode " << mode;
      }
    }
  }
}

// A long reverberant room for mode 4 with the MDF filter: the direct path
// after `delay` samples and a tail (a reflection every third sample)
// decaying by 60 dB over `t60` samples, of which the filter's 5376 taps
// hold only the first part.
std::vector<float> ReverberantRoom(size_t delay, size_t t60, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> h(delay + t60, 0.0f);
  h[delay] = 0.5f;
  for (size_t n = delay + 3; n < h.size(); n += 3) {
    h[n] = 0.14f * g(rng) * std::pow(10.0f, -3.0f * static_cast<float>(n - delay) / static_cast<float>(t60));
  }
  return h;
}

std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  for (size_t k = 0; k < h.size(); ++k) {
    if (h[k] == 0.0f) continue;
    for (size_t i = k; i < x.size(); ++i) y[i] += h[k] * x[i - k];
  }
  return y;
}

// Far-end talk in bursts (noise, 0.4 s on and 0.1 s off; with `dull`
// through a one-pole low-pass at about 270 Hz, as speech's power falls
// over its lowest formants, and brought back to its level) through `room`
// and, from `move_at` on, through `moved`; from `talk_at` on a near talker,
// noise in bursts of its own (0.5 s on, 0.2 s off) as loud as the echo, and
// a floor of uniform noise up to `floor`. `core` (mode 4 on the MDF filter)
// cancels it frame by frame, `each_frame` called after each frame with its
// first sample.
struct DoubleTalk {
  std::vector<float> far, echo, talk, near, out;
};
DoubleTalk RunDoubleTalk(Aec4Core* core, const std::vector<float>& room, const std::vector<float>& moved,
                         size_t move_at, size_t samples, size_t talk_at,
                         const std::function<void(size_t)>& each_frame = nullptr, float floor = 300.0f,
                         bool dull = false) {
  DoubleTalk d;
  d.far = Noise(samples, 6000.0f, 40);
  if (dull) {
    const double before = Energy(d.far, 0, samples);
    float low = 0.0f;
    for (float& v : d.far) v = low = 0.9f * low + 0.1f * v;
    const float gain = static_cast<float>(std::sqrt(before / Energy(d.far, 0, samples)));
    for (float& v : d.far) v *= gain;
  }
  for (size_t i = 0; i < samples; ++i) {
    if (i % 8000 >= 6400) d.far[i] = 0.0f;
  }
  d.echo = Convolve(d.far, room);
  if (move_at < samples) {
    const std::vector<float> after = Convolve(d.far, moved);
    std::copy(after.begin() + static_cast<std::ptrdiff_t>(move_at), after.end(),
              d.echo.begin() + static_cast<std::ptrdiff_t>(move_at));
  }
  const std::vector<float> raw = Noise(samples, 1.0f, 41);
  d.talk.assign(samples, 0.0f);
  for (size_t i = talk_at; i < samples; ++i) {
    if ((i - talk_at) % 11200 < 8000) d.talk[i] = raw[i];
  }
  if (talk_at < samples) {
    const double echo_power = Energy(d.echo, talk_at, samples), talk_power = Energy(d.talk, talk_at, samples);
    for (float& v : d.talk) v = static_cast<float>(v * std::sqrt(echo_power / talk_power));
  }
  const std::vector<float> noise = Noise(samples, floor, 42);
  d.near.resize(samples);
  for (size_t i = 0; i < samples; ++i) d.near[i] = d.echo[i] + d.talk[i] + noise[i];
  d.out.assign(samples, 0.0f);
  size_t far_pos = 0;
  for (size_t j = 0; j + kAec4FrameLen <= samples; j += kAec4FrameLen) {
    while (far_pos + kAec4PartLen <= j + kAec4FrameLen) {
      Aec4_BufferFarendBlock(core, d.far.data() + far_pos);
      Aec4_SetSystemDelay(core, Aec4_SystemDelay(core) + kAec4PartLen);
      far_pos += kAec4PartLen;
    }
    const float* in[1] = {d.near.data() + j};
    float* o[1] = {d.out.data() + j};
    Aec4_ProcessFrames(core, in, 1, kAec4FrameLen, 0, o);
    if (each_frame) each_frame(j);
  }
  return d;
}

// The level (dB) of `part` in `out` over [from, to): the projection of the
// output, at its best lag up to 400 samples late, on `part`.
double KeptDb(const std::vector<float>& out, const std::vector<float>& part, size_t from, size_t to) {
  double best = -200.0;
  const double pp = Energy(part, from, to);
  for (size_t lag = 0; lag <= 400; ++lag) {
    double op = 0.0;
    for (size_t i = from; i < to && i + lag < out.size(); ++i) op += static_cast<double>(out[i + lag]) * part[i];
    if (op > 0.0) best = std::max(best, 20.0 * std::log10(op / pp));
  }
  return best;
}

TEST(Aec4Suppression, WienerKeepsTheNearTalkerOfALongRoom) {
  // A 120 ms room with a 300 ms tail: mode 4's echo estimate (the filter's,
  // pre-emphasised) stands several dB over what the output holds of the
  // echo in the upper bands, and the near talker's gains paid for it (in the
  // quiet room 25.3 dB of the talker taken before the estimate was
  // calibrated against the output in far-end single talk, 18.8 after); and
  // the strong gains that a low output level selects took it in most of the
  // talk (14.3 dB taken once a near talker over the matched, calibrated echo
  // keeps the gentler ones; in the noisy room 24.5 before, 19.9 after). The
  // echo stays removed in single talk: 64.1 and 46.0 dB under the echo
  // before and after (25.5 in the noisy room while the rule read the noise
  // from the core's capped near-end floor and took it for a talker).
  //
  // The channel's first delay decision re-arms the start-up guard, often
  // just before the talk: calibrated only outside the guard, the estimate
  // met a talker at 2.5 s after a re-arming at 2 s uncalibrated (no block
  // since the re-arming; 19.2 dB of the talker taken, 18.2 once it is
  // calibrated through the guard too).
  //
  // A far end whose power lies low, as speech's, beside white noise: in the
  // filter's pre-emphasised domain the noise outweighs the echo, and the
  // near end's correlation with the estimate stayed under 0.9 (4 blocks
  // calibrated at the talk, 51.1 dB of the talker taken); judged in the
  // plain domain too and beside the near end's floor, 285 blocks and 25.4.
  //
  // The gentle gains passed a bin whose output stood 26 dB over its echo
  // estimate and held one just under that at less than a half: 14.3, 19.9,
  // 18.3 and 25.4 dB of the talker taken in the four rows; 12.0, 16.8, 15.4
  // and 22.5 with the gain rising continuously over 14-26 dB.
  struct Case {
    float floor;       // the room's noise, uniform up to this
    size_t talk_at;    // the talker's start
    size_t rearm_at;   // the start-up guard re-armed here (0: never)
    double kept_db;    // the least of the talker kept
    double single_db;  // single talk's output under the echo, at least
    bool dull = false;  // the far end low-passed, as speech
  };
  const size_t samples = 16000 * 9;
  const std::vector<float> room = ReverberantRoom(1920, 4800, 43);
  for (const Case& c : {Case{300.0f, 16000 * 4, 0, -13.5, 60.0}, Case{3000.0f, 16000 * 4, 0, -18.5, 40.0},
                        Case{1500.0f, 16000 * 5 / 2, 16000 * 2, -17.0, 40.0},
                        Case{1500.0f, 16000 * 4, 0, -24.0, 40.0, true}}) {
    auto core = MakeCore(16000, 4);
    Aec4_SelectLinearStage(core.get(), 1);
    int32_t resets_at_talk = -1, calibrated_at_talk = -1;
    const DoubleTalk d = RunDoubleTalk(
        core.get(), room, room, samples, samples, c.talk_at,
        [&](size_t at) {
          if (at + kAec4FrameLen > c.talk_at && resets_at_talk < 0) {
            resets_at_talk = core->calResets;
            calibrated_at_talk = core->calUpdates;
          }
          if (at < c.rearm_at && at + kAec4FrameLen >= c.rearm_at) Aec4_RearmFarendOnsetGuard(core.get());
        },
        c.floor, c.dull);
    const double kept = KeptDb(d.out, d.talk, c.talk_at + 8000, samples);
    const double single =
        10.0 * std::log10(Energy(d.out, 16000 * 2, c.talk_at) / Energy(d.echo, 16000 * 2, c.talk_at));
    std::printf("long room, noise up to %.0f, talk from %.1f s%s: near talker kept at %.1f dB, single talk's output "
                "%.1f dB under the echo, %d blocks calibrated at the talk\n",
                c.floor, c.talk_at / 16000.0, c.dull ? ", far end low-passed" : "", kept, -single, calibrated_at_talk);
    EXPECT_GT(kept, c.kept_db) << c.floor;
    EXPECT_LT(single, -c.single_db) << c.floor;
    EXPECT_GE(calibrated_at_talk, 25) << c.floor;
    // A near talker is no moved path: the calibration holds through the talk.
    EXPECT_EQ(core->calResets, resets_at_talk) << c.floor;
    EXPECT_TRUE(std::any_of(core->echoCal, core->echoCal + kAec4EchoCalBands, [](float v) { return v < 0.5f; }))
        << c.floor;
  }
}

TEST(Aec4Suppression, WienerCalibrationStartsAgainOnAMovedPath) {
  // Far-end single talk through the long room, then through new reflections
  // 8 ms later (the loudspeaker moved): the near end no longer holds the
  // echo the filter predicts, and within 150 ms every band's calibration is
  // back at 1 (the output had been calibrated 3 dB or more under the
  // estimate), and the near-talker rule keeps the strong gains: the output
  // over the half second after the move 16.0 dB under the echo (12.6 when
  // the rule let a near end that holds part of the estimate count as a
  // talker). Over the same path on, the calibration holds.
  struct Case {
    const char* name;
    size_t shift;
    bool moved;
    bool reset;
  };
  const size_t samples = 16000 * 5, move_at = 16000 * 4 + 1000;
  const std::vector<float> room = ReverberantRoom(1920, 4800, 43);
  for (const Case& c : {Case{"moved", 128, true, true}, Case{"unchanged", 0, false, false}}) {
    auto core = MakeCore(16000, 4);
    Aec4_SelectLinearStage(core.get(), 1);
    std::vector<float> moved = c.moved ? ReverberantRoom(1920, 4800, 44) : room;
    moved.insert(moved.begin(), c.shift, 0.0f);
    int32_t before = -1, after = -1;
    float lowest = 1.0f, after_min = 0.0f;
    const DoubleTalk d = RunDoubleTalk(core.get(), room, moved, move_at, samples, samples, [&](size_t at) {
      if (at < move_at && at + kAec4FrameLen >= move_at) {
        before = core->calResets;
        lowest = *std::min_element(core->echoCal, core->echoCal + kAec4EchoCalBands);
      }
      if (at < move_at + 2400 && at + kAec4FrameLen >= move_at + 2400) {
        after = core->calResets;
        after_min = *std::min_element(core->echoCal, core->echoCal + kAec4EchoCalBands);
      }
    });
    const double left =
        10.0 * std::log10(Energy(d.out, move_at, move_at + 8000) / Energy(d.echo, move_at, move_at + 8000));
    std::printf("%s path: the output over the 0.5 s after the change %.1f dB under the echo\n", c.name, -left);
    EXPECT_LT(left, -14.5) << c.name;
    EXPECT_LT(lowest, 0.5f) << c.name;
    if (c.reset) {
      EXPECT_GT(after, before) << c.name;
    } else {
      EXPECT_EQ(after, before) << c.name;
      EXPECT_LT(after_min, 1.0f) << c.name;
    }
  }
}

}  // namespace
}  // namespace vela::media
