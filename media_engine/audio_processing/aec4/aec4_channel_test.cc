#include "media_engine/audio_processing/aec4/aec4_channel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace vela::media {
namespace {

struct ChannelDeleter {
  void operator()(Aec4Channel* c) const { Aec4Channel_Free(c); }
};
using ChannelPtr = std::unique_ptr<Aec4Channel, ChannelDeleter>;

ChannelPtr MakeChannel(int rate, int nlp_mode = 4, int speex_using = 1) {
  ChannelPtr c(Aec4Channel_Create());
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(Aec4Channel_Init(c.get(), rate, nlp_mode, speex_using), 0);
  return c;
}

// Noise in syllable-like bursts (loud 120-300 ms, pauses 40-150 ms at a
// tenth), the kind of far end the delay estimator decides on.
std::vector<float> BurstyFar(int rate, double seconds, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> loud_ms(120, 300), pause_ms(40, 150);
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  size_t i = 0;
  bool loud = true;
  while (i < out.size()) {
    const size_t len = static_cast<size_t>((loud ? loud_ms(rng) : pause_ms(rng)) * rate / 1000);
    const float amplitude = loud ? 8000.0f : 800.0f;
    for (size_t k = 0; k < len && i < out.size(); ++k, ++i) out[i] = std::trunc(amplitude * unit(rng));
    loud = !loud;
  }
  return out;
}

// A room of `delay` samples: the direct path at half the far end's level,
// then 100 ms of reverberation 30 dB under it.
std::vector<float> Echo(const std::vector<float>& far, size_t delay, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> h(1600);
  h[0] = 0.5f;
  for (size_t i = 1; i < h.size(); ++i) h[i] = 0.016f * normal(rng) * std::exp(-6.9f * i / h.size());
  std::vector<float> near(far.size(), 0.0f);
  for (size_t i = delay; i < near.size(); ++i) {
    double v = 0.0;
    for (size_t k = 0; k < h.size() && k + delay <= i; ++k) v += h[k] * far[i - delay - k];
    near[i] = std::trunc(static_cast<float>(v));
  }
  return near;
}

// Appends the MDF filter's output of the channel's last call (its output
// history holds the last two frames of 128), or the capture it passed
// through (`near`, 160 samples) when the filter did not run; a
// re-initialisation starts the filter's frame count again.
void AppendLinear(const Aec4Channel& c, const float* near, int32_t* frames, std::vector<float>* linear) {
  const Aec4MdfState& mdf = *c.control->core->mdf;
  const int32_t count = mdf.cancel_count;
  const int32_t blocks = std::min<int32_t>(count >= *frames ? count - *frames : count, 2);
  *frames = count;
  if (blocks == 0) {
    linear->insert(linear->end(), near, near + 160);
    return;
  }
  linear->insert(linear->end(), mdf.out_hist.end() - blocks * mdf.frame_size, mdf.out_hist.end());
}

double EnergyDb(const std::vector<float>& v, size_t from, size_t to) {
  double sum = 1e-9;
  for (size_t i = from; i < to && i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
  return 10.0 * std::log10(sum);
}

TEST(Aec4Channel, InitialisationAndBadLengths) {
  struct Case {
    int rate;
    int frame;
    int band_frame;
    int bands;
  };
  for (const Case& k : {Case{8000, 80, 80, 1}, Case{16000, 160, 160, 1}, Case{32000, 320, 160, 2},
                        Case{48000, 480, 160, 3}}) {
    auto c = MakeChannel(k.rate);
    EXPECT_EQ(c->frame_length, k.frame);
    EXPECT_EQ(c->band_frame_length, k.band_frame);
    EXPECT_EQ(c->num_bands, k.bands);
    EXPECT_EQ(c->extended_filter, 1);
    EXPECT_EQ(c->last_delay_ms, -1.0f);
    EXPECT_EQ(c->control->core->nlp_mode, 4);
    Aec4ChannelMetrics m;
    ASSERT_EQ(Aec4Channel_GetMetrics(c.get(), &m), 0);
    EXPECT_EQ(m.delay_ms, -1);
    EXPECT_EQ(m.echo.erl.average, -100);
  }

  // Lengths that are not a multiple of the band frame are refused and
  // buffer nothing.
  auto c = MakeChannel(16000);
  std::vector<float> frame(480, 100.0f), out(480);
  const float* in[1] = {frame.data()};
  float* o[1] = {out.data()};
  for (size_t n : {100u, 159u, 161u}) {
    EXPECT_EQ(Aec4Channel_BufferFarend(c.get(), frame.data(), n), -2) << n;
    EXPECT_EQ(Aec4Channel_Process(c.get(), in, 1, o, n, 0, 0), -2) << n;
    EXPECT_EQ(Aec4Channel_AnalyzeFarend(c.get(), frame.data(), n), -2) << n;
  }
  EXPECT_EQ(c->control->far_frames, 0);
  EXPECT_EQ(Aec4Channel_BufferFarend(c.get(), frame.data(), 160), 0);
  EXPECT_EQ(c->control->far_frames, 1);
  EXPECT_EQ(Aec4Channel_Process(nullptr, in, 1, o, 160, 0, 0), -1);
  EXPECT_EQ(Aec4Channel_SetSpx(nullptr, 1), -1);
  EXPECT_EQ(Aec4Channel_GetMetrics(c.get(), nullptr), -1);

  // An unsupported rate is reported and the channel passes audio through.
  ChannelPtr bad(Aec4Channel_Create());
  EXPECT_EQ(Aec4Channel_Init(bad.get(), 44100, 2, 1), kAec4ControlBadParameter);
  std::vector<float> near(441, 0.0f);
  for (size_t i = 0; i < near.size(); ++i) near[i] = static_cast<float>(i);
  std::vector<float> passed(441, -1.0f);
  const float* bin[1] = {near.data()};
  float* bout[1] = {passed.data()};
  EXPECT_NE(Aec4Channel_ProcessWithAlignment(bad.get(), bin, 1, bout, 441, 0, 0), 0);
  EXPECT_EQ(passed, near);
  EXPECT_EQ(Aec4Channel_AnalyzeFarend(bad.get(), near.data(), 441), 0);
}

TEST(Aec4Channel, WithoutDelayAgnosticItIsTheControlLayer) {
  // The channel's output equals the control layer's fed directly.
  for (int rate : {16000, 48000}) {
    auto channel = MakeChannel(rate, 2, 1);
    Aec4Channel_SetSpx(channel.get(), 1);
    std::unique_ptr<Aec4Control, void (*)(Aec4Control*)> control(Aec4Control_Create(), Aec4Control_Free);
    ASSERT_EQ(Aec4Control_Init(control.get(), rate, 48000), 0);
    ASSERT_EQ(Aec4Control_SetConfig(control.get(), Aec4ControlConfig{2, 0, 0}, 1), 0);
    Aec4Control_SetSpx(control.get(), 1);
    const size_t bands = rate / 16000;
    const std::vector<float> far = BurstyFar(16000, 2.0, 3);
    std::vector<float> near(far.size(), 0.0f);
    for (size_t i = 1600; i < near.size(); ++i) near[i] = 0.5f * far[i - 1600];
    std::vector<float> high(160, 0.0f);
    std::vector<std::vector<float>> out_a(bands, std::vector<float>(160)), out_b = out_a;
    for (size_t j = 0; j + 160 <= far.size(); j += 160) {
      const float* in[kAec4MaxBands] = {near.data() + j, high.data(), high.data()};
      float* oa[kAec4MaxBands];
      float* ob[kAec4MaxBands];
      for (size_t b = 0; b < bands; ++b) {
        oa[b] = out_a[b].data();
        ob[b] = out_b[b].data();
      }
      ASSERT_EQ(Aec4Channel_AnalyzeFarend(channel.get(), far.data() + j, 160), 0);
      ASSERT_EQ(Aec4Channel_ProcessWithAlignment(channel.get(), in, bands, oa, 160 * bands, 100, 0), 0);
      ASSERT_EQ(Aec4Control_BufferFarend(control.get(), far.data() + j, 160), 0);
      ASSERT_EQ(Aec4Control_Process(control.get(), in, bands, ob, 160, 100, 0), 0);
      for (size_t b = 0; b < bands; ++b) ASSERT_EQ(out_a[b], out_b[b]) << rate << " at " << j << " band " << b;
    }
    EXPECT_EQ(channel->last_delay_ms, -1.0f);
  }
}

TEST(Aec4Channel, FirstDelayEstimateAlignsTheFarEnd) {
  // Delay-agnostic: the first estimate puts the MDF filter on 10 blocks and
  // the far end through the aligner's line. A converged MDF filter keeps
  // the control state and moves onto the aligned far end a few frames
  // later (the far end already queued reaches it first); otherwise the
  // far-end path restarts at once, and from 100 ms on the control layer is
  // re-initialised: the core's own filter, and an MDF filter that cannot
  // hold an echo beyond its 42 blocks (336 ms).
  struct Case {
    int echo_ms;
    int speex;
    bool kept;
    bool reinit;
  };
  for (const Case& k : {Case{200, 1, true, false}, Case{60, 1, true, false}, Case{400, 1, false, true},
                        Case{200, 0, false, true}, Case{60, 0, false, false}}) {
    SCOPED_TRACE(::testing::Message() << k.echo_ms << " ms, speex " << k.speex);
    auto c = MakeChannel(16000, 4, k.speex);
    Aec4Channel_SetDelayAgnostic(c.get(), 1);
    Aec4Channel_SetSpx(c.get(), k.speex);
    const std::vector<float> far = BurstyFar(16000, 6.0, 4);
    const size_t delay = static_cast<size_t>(k.echo_ms) * 16;
    std::vector<float> near(far.size(), 0.0f), out(160);
    for (size_t i = delay; i < near.size(); ++i) near[i] = 0.5f * far[i - delay];
    int first_at = -1;
    float first_delay = -1.0f;
    int near_frames_before = 0;
    for (size_t j = 0; j + 160 <= far.size(); j += 160) {
      ASSERT_EQ(Aec4Channel_AnalyzeFarend(c.get(), far.data() + j, 160), 0);
      const float* in[1] = {near.data() + j};
      float* o[1] = {out.data()};
      const float last = c->last_delay_ms;
      near_frames_before = c->control->near_frames;
      Aec4Channel_ProcessWithAlignment(c.get(), in, 1, o, 160, 0, 0);
      if (last < 0.0f && c->last_delay_ms >= 0.0f) {
        first_at = static_cast<int>(j / 160);
        first_delay = c->last_delay_ms;
        break;
      }
    }
    ASSERT_GE(first_at, 0) << "no estimate in 6 s";
    EXPECT_NEAR(first_delay, k.echo_ms, 15.0f);
    EXPECT_EQ(c->control->core->mdf->M, k.kept ? 42 : 10);
    EXPECT_EQ(c->control->core->mdf->realign_frames > 0, k.kept);
    // The aligned frame was buffered after the restart; a re-initialisation
    // starts the frame counts again from it.
    if (k.reinit) {
      EXPECT_EQ(c->control->far_frames, 1);
      EXPECT_EQ(c->control->near_frames, 1);
    } else {
      EXPECT_GT(c->control->far_frames, 2);
      EXPECT_EQ(c->control->near_frames, near_frames_before + 1);
    }
    // The stored settings survive a re-initialisation.
    EXPECT_EQ(c->control->core->use_mdf, k.speex);
    EXPECT_EQ(Aec4_DelayAgnosticEnabled(c->control->core), 1);
    EXPECT_EQ(c->control->core->nlp_mode, 4);

    // From then on the far end reaches the control layer through the line
    // only: one frame per near-end frame.
    const int far_frames = c->control->far_frames;
    for (int f = 0; f < 5; ++f) {
      const size_t j = static_cast<size_t>(first_at + 1 + f) * 160;
      Aec4Channel_AnalyzeFarend(c.get(), far.data() + j, 160);
      Aec4Channel_AnalyzeFarend(c.get(), far.data() + j, 160);
      const float* in[1] = {near.data() + j};
      float* o[1] = {out.data()};
      Aec4Channel_ProcessWithAlignment(c.get(), in, 1, o, 160, 0, 0);
    }
    EXPECT_EQ(c->control->far_frames, far_frames + 5);
    // The kept filter has moved by then: the line runs (200 - 35) or
    // (60 - 35) ms behind the far end as it arrived, within 12 ms.
    EXPECT_EQ(c->control->core->mdf->M, 10);
    EXPECT_EQ(c->control->core->mdf->realign_frames, 0);
    if (k.kept) {
      EXPECT_EQ(c->control->core->mdf->realign_count, 1);
      EXPECT_NEAR(c->control->core->mdf->realign_last, (first_delay - 35.0f) * 16.0f, 12 * 16);
    }
  }
}

// A first delay decision at about 2 s, the MDF filter converged by then at
// the far end as it arrived: the aligned far end reaches it 25-215 ms
// later, within what its 42 blocks held. The filter moves onto the aligned
// far end with what it learnt: over the half second after the decision its
// linear stage removes within 6 dB of what it removed over the half second
// before (re-initialised, it removed -0.8 to 2.9 dB where it had removed
// 11.7-16.4 dB, converging again), and the aligned blocks hold the echo
// from then on.
TEST(Aec4Channel, ALateFirstDecisionKeepsAConvergedFilter) {
  for (int echo_ms : {60, 150, 250}) {
    SCOPED_TRACE(::testing::Message() << echo_ms << " ms");
    auto c = MakeChannel(16000, 4, 1);
    Aec4Channel_SetDelayAgnostic(c.get(), 1);
    Aec4Channel_SetSpx(c.get(), 1);
    const std::vector<float> far = BurstyFar(16000, 5.0, 6);
    const std::vector<float> near = Echo(far, static_cast<size_t>(echo_ms) * 16, 7);
    std::vector<float> linear, out(160);
    int32_t frames = 0;
    size_t decided_at = 0;
    bool decided = false;
    for (size_t j = 0; j + 160 <= far.size(); j += 160) {
      ASSERT_EQ(Aec4Channel_AnalyzeFarend(c.get(), far.data() + j, 160), 0);
      const float* in[1] = {near.data() + j};
      float* o[1] = {out.data()};
      const float last = c->last_delay_ms;
      Aec4Channel_ProcessWithAlignment(c.get(), in, 1, o, 160, 0, 0);
      AppendLinear(*c, near.data() + j, &frames, &linear);
      if (last < 0.0f && c->last_delay_ms >= 0.0f) {
        decided = true;
        decided_at = j;
        EXPECT_NEAR(c->last_delay_ms, echo_ms, 15.0f);
      }
    }
    ASSERT_TRUE(decided);
    ASSERT_GE(decided_at, 16000u * 19 / 10) << "the decision came early";
    ASSERT_LE(decided_at + 8000, linear.size()) << "the decision came too late to judge";
    // The linear stage's output runs up to a block apart from the capture.
    auto removed = [&](size_t from, size_t to) { return EnergyDb(near, from, to) - EnergyDb(linear, from, to); };
    const size_t until = decided_at - 320;
    const double before = removed(until - 8000, until);
    const double after = removed(decided_at, decided_at + 8000);
    const double at_end = removed(linear.size() - 8000, linear.size());
    std::printf("%d ms: decided at %.2f s; removed %.1f dB before, %.1f after, %.1f over the last half second\n",
                echo_ms, static_cast<double>(decided_at) / 16000.0, before, after, at_end);
    EXPECT_GE(before, 10.0) << "the filter had not converged before the decision";
    EXPECT_GE(after, before - 6.0) << "before the decision " << before << " dB";
    EXPECT_GE(at_end, before - 6.0);
    EXPECT_EQ(c->control->core->mdf->M, 10);
  }
}

}  // namespace
}  // namespace vela::media
