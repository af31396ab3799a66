#include "media_engine/audio_processing/aec4/aec4_channel.h"

#include <cmath>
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
  // Delay-agnostic: the first estimate shortens the MDF filter to 10
  // blocks and restarts the far-end path; from 100 ms on it re-initialises
  // the control layer, below it keeps the control state.
  struct Case {
    int echo_ms;
    bool reinit;
  };
  for (const Case& k : {Case{200, true}, Case{60, false}}) {
    auto c = MakeChannel(16000, 4, 1);
    Aec4Channel_SetDelayAgnostic(c.get(), 1);
    Aec4Channel_SetSpx(c.get(), 1);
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
    ASSERT_GE(first_at, 0) << k.echo_ms << " ms: no estimate in 6 s";
    EXPECT_NEAR(first_delay, k.echo_ms, 15.0f) << k.echo_ms;
    EXPECT_EQ(c->control->core->mdf->M, 10) << k.echo_ms;
    // The aligned frame was buffered after the restart; a re-initialisation
    // starts the frame counts again from it.
    if (k.reinit) {
      EXPECT_EQ(c->control->far_frames, 1) << k.echo_ms;
      EXPECT_EQ(c->control->near_frames, 1) << k.echo_ms;
    } else {
      EXPECT_GT(c->control->far_frames, 2) << k.echo_ms;
      EXPECT_EQ(c->control->near_frames, near_frames_before + 1) << k.echo_ms;
    }
    // The stored settings survive a re-initialisation.
    EXPECT_EQ(c->control->core->use_mdf, 1) << k.echo_ms;
    EXPECT_EQ(Aec4_DelayAgnosticEnabled(c->control->core), 1) << k.echo_ms;
    EXPECT_EQ(c->control->core->nlp_mode, 4) << k.echo_ms;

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
    EXPECT_EQ(c->control->far_frames, far_frames + 5) << k.echo_ms;
  }
}

}  // namespace
}  // namespace vela::media
