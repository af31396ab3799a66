#include "media_engine/audio_processing/stages/render_level.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

// Mute switched on for one frame of 480 after unmuted frames fades from
// 479/480 to 0, a second muted frame is zeros, switching off fades in from
// 1/480 to 1; every channel alike, products truncated toward zero.
TEST(RenderMuteTest, RampsOnEachChange) {
  struct Step {
    bool mute;
    std::vector<int16_t> want;  // channel 0 at samples 0, 1, 239, 478, 479
  };
  // 30000 x 479/480 = 29937.5 -> 29937; x 1/480 = 62.5 -> 62.
  const std::vector<Step> steps = {
      {false, {30000, 30000, 30000, 30000, 30000}},
      {true, {29937, 29875, 15000, 62, 0}},
      {true, {0, 0, 0, 0, 0}},
      {false, {62, 125, 15000, 29937, 30000}},
      {false, {30000, 30000, 30000, 30000, 30000}},
  };
  testing::LineRecorder lines;
  RenderMute mute;
  for (size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE("frame " + std::to_string(s));
    if (steps[s].mute != mute.mute()) mute.SetMute(steps[s].mute);
    std::vector<int16_t> frame(480 * 2);
    for (size_t k = 0; k < 480; ++k) {
      frame[2 * k] = 30000;
      frame[2 * k + 1] = -30000;
    }
    mute.Process(frame.data(), 2, 480);
    const size_t at[] = {0, 1, 239, 478, 479};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(frame[2 * at[i]], steps[s].want[i]) << at[i];
      EXPECT_EQ(frame[2 * at[i] + 1], -steps[s].want[i]) << at[i];
    }
  }
  EXPECT_EQ(lines.Count("Render Mute: "), 2u);
}

// The pre-amplifier is made anew at the configured gain or dropped; a
// stored gain above 1 re-seeds it only with "readIf".
TEST(PreAmplifierTest, AppliesTheConfigurationAndTheStoredGain) {
  struct Case {
    const char* name;
    bool read_if;
    bool enabled;
    float fixed, stored;
    float want;  // -1: no pre-amplifier
    bool set_logged;
  };
  const std::vector<Case> cases = {
      {"stored gain, flag set", true, true, 1.0f, 1.7f, 1.7f, true},
      {"stored gain, flag clear", false, true, 1.2f, 1.7f, 1.2f, false},
      {"stored gain 1", true, true, 1.5f, 1.0f, 1.5f, false},
      {"disabled", true, false, 1.5f, 1.7f, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_shared<MvxConfig>();
    config->UpdateConfig(std::string("{\"AudioPreGainConfig\":{\"readIf\":") + (c.read_if ? "true" : "false") + "}}");
    testing::LineRecorder lines;
    PreAmplifierSlot pre(config);
    EXPECT_EQ(pre.saved_gain_flag(), c.read_if);
    pre.Apply(true, 3.0f, 0.0f);
    PreGainApplier* before = pre.applier();
    ASSERT_NE(before, nullptr);
    before->SetGainFactor(9.0f);
    pre.Apply(c.enabled, c.fixed, c.stored);
    if (c.want < 0) {
      EXPECT_EQ(pre.applier(), nullptr);
      EXPECT_EQ(lines.Count("pre gain off."), 1u);
      continue;
    }
    ASSERT_NE(pre.applier(), nullptr);
    EXPECT_FLOAT_EQ(pre.applier()->current_gain_factor(), c.want);
    EXPECT_EQ(lines.Count("pre gain on."), 2u);
    EXPECT_EQ(lines.Count("pre gain set gain:1.7"), c.set_logged ? 1u : 0u);
    // Hard clipping is on.
    std::vector<float> x(160, 30000.0f);
    float* ch[] = {x.data()};
    pre.applier()->ApplyGain(webrtc::AudioFrameView<float>(ch, 1, 160));
    EXPECT_EQ(x[159], 32767.0f);
  }
}

}  // namespace
}  // namespace vela::media::apm
