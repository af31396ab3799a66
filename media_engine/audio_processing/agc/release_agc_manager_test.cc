// ReleaseAgcManager over the release's gain control: its set-up from the
// configuration, the first refused gain-control call, and the compression
// gain it applies with and without hold.
#include "media_engine/audio_processing/agc/release_agc_manager.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/audio_processing/agc/agc_test_support.h"
#include "media_engine/audio_processing/agc/curve_agc.h"
#include "modules/audio_processing/gain_control_impl.h"

namespace vela::media::apm {
namespace {

using AnalogConfig = ReleaseAgcManager::AnalogConfig;

AnalogConfig Analog(bool digital_adaptive) {
  AnalogConfig analog;
  analog.enable_digital_adaptive = digital_adaptive;
  return analog;
}

// What the set-up leaves in the release's gain control.
TEST(ReleaseAgcManagerTest, InitializeSetsTheGainControlUpFromTheConfiguration) {
  struct Case {
    const char* name;
    std::string sections;
    bool digital_adaptive;
    int target, compression;
    bool limiter;
  };
  // The last two rows configure 9 but expect 2 and 0, so a target copied straight from the
  // configuration would fail.
  const Case cases[] = {
      {"defaults", "", true, 6, 7, true},
      {"agcConfig target", R"("agcConfig":{"target":9})", true, 9, 7, true},
      {"agcConfig off", R"("agcConfig":{"enable":false,"target":9})", true, 2, 7, true},
      {"digital adaptive off", R"("agcConfig":{"target":9})", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::GainControlImpl gc;
    // ReleaseAgcManager never initialises the gain control itself, so the channel count and rate
    // have to be set before its set-up calls.
    gc.Initialize(1, 16000);
    ReleaseAgcManager manager(&gc, Analog(c.digital_adaptive), ConfigWith(c.sections));
    EXPECT_EQ(manager.Initialize(), 0);
    const webrtc::GainControl& view = gc;
    EXPECT_EQ(view.mode(), webrtc::GainControl::kFixedDigital);
    EXPECT_EQ(view.target_level_dbfs(), c.target);
    EXPECT_EQ(view.compression_gain_db(), c.compression);
    EXPECT_EQ(view.is_limiter_enabled(), c.limiter);
  }
}

// A gain control that refuses its n-th set-up call (0: none).
class RefusingGainControl : public webrtc::GainControl {
 public:
  explicit RefusingGainControl(int refused) : refused_(refused) {}
  int set_stream_analog_level(int) override { return 0; }
  int stream_analog_level() const override { return 0; }
  int set_mode(Mode) override { return Call(); }
  Mode mode() const override { return kFixedDigital; }
  int set_target_level_dbfs(int) override { return Call(); }
  int target_level_dbfs() const override { return 0; }
  int set_compression_gain_db(int) override { return Call(); }
  int compression_gain_db() const override { return 0; }
  int enable_limiter(bool) override { return Call(); }
  bool is_limiter_enabled() const override { return true; }
  int set_analog_level_limits(int, int) override { return 0; }
  int analog_level_minimum() const override { return 0; }
  int analog_level_maximum() const override { return 255; }
  bool stream_is_saturated() const override { return false; }
  int calls() const { return calls_; }

 private:
  // Counts from 1 and includes the refused call, so refused_ 0 never matches. With 3, the mode and
  // target calls pass, the compression call returns -1, and the limiter call is not reached.
  int Call() { return ++calls_ == refused_ ? -1 : 0; }
  const int refused_;
  int calls_ = 0;
};

TEST(ReleaseAgcManagerTest, FirstRefusedGainControlCallEndsTheSetUp) {
  // In the order of the set-up calls: message i belongs to call i + 1, which the log check below
  // relies on.
  const char* const messages[] = {"set_mode(GainControl::kFixedDigital) failed.", "set_target_level_dbfs() failed.",
                                  "set_compression_gain_db() failed.", "enable_limiter() failed."};
  for (int refused = 0; refused <= 4; ++refused) {
    SCOPED_TRACE(refused);
    testing::LogCapture log;
    RefusingGainControl gc(refused);
    ReleaseAgcManager manager(&gc, Analog(true), ConfigWith(""));
    EXPECT_EQ(manager.Initialize(), refused == 0 ? 0 : -1);
    // A count above `refused` would mean that the set-up went on after the refusal.
    EXPECT_EQ(gc.calls(), refused == 0 ? 4 : refused);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(log.Count(messages[i]), i + 1 == refused ? 1u : 0u) << messages[i];
    }
  }
}

using SteadyCurveAgc = SteadyErrorAnalyser<CurveAgc>;

// The compression gain the gain control applies after set-up and just
// before each of four analyser updates, and where the input volume goes
// (128 at the start): hold moves the target 7, 5, 4, 3, 2 and never raises
// the volume; the maximum is "mgG" (18 unless set), the minimum
// "agcConfig2"'s.
TEST(ReleaseAgcManagerTest, HoldAndTheConfiguredRangeSteerTheAppliedCompression) {
  struct Case {
    const char* name;
    std::string sections;
    int error;
    bool hold;
    std::vector<int> compression;
    int level;  // -1 lower, 0 same, 1 higher
  };
  // Each update moves the target half of the way to the wanted gain, in whole dB rounded towards
  // the old target; the last 1 dB is taken only at the range's ends. Hold wants the minimum: from
  // 7 towards 2 gives 5, 4, 3, then 2. Error 10 plus the minimum 2 wants 12: 9, 10, 11, then 11
  // again, as 12 is not the maximum of 18. Error 30 exceeds either maximum, so the gain heads for
  // 18 or 12 and the remaining error raises the volume.
  const Case cases[] = {
      {"hold", "", 10, true, {7, 5, 4, 3, 2}, 0},
      {"hold, far below target", "", 30, true, {7, 5, 4, 3, 2}, 0},
      {"no hold", "", 10, false, {7, 9, 10, 11, 11}, 0},
      {"no hold, mgG 18", "", 30, false, {7, 12, 15, 16, 17}, 1},
      {"no hold, mgG 12", R"("agcConfig":{"mgG":12})", 30, false, {7, 9, 10, 11, 12}, 1},
      {"hold, minimum 4", R"("agcConfig2":{"fix":true,"min":4})", 10, true, {7, 6, 5, 4, 4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::GainControlImpl gc;
    gc.Initialize(1, 16000);
    // The injected analyser reports a fixed error, so the tone's loudness does not decide the
    // gains.
    ReleaseAgcManager manager(&gc, Analog(true), ConfigWith(c.sections), std::make_unique<SteadyCurveAgc>(c.error));
    ASSERT_EQ(manager.Initialize(), 0);
    // The first entry is read before any frame, so it shows the set-up's own gain of 7.
    std::vector<int> applied = {gc.compression_gain_db()};
    std::vector<int16_t> frame(160);
    int level = 128;
    for (int f = 0; f < 400; ++f) {
      for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<int16_t>(300 * std::sin(2 * M_PI * 440.0 * (f * 160 + i) / 16000));
      }
      manager.set_stream_analog_level(level);
      manager.AnalyzePreProcess(frame.data(), 1, frame.size());
      manager.Process(frame.data(), frame.size(), 16000, c.hold);
      // Fed back as the next frame's volume, like a device that obeys. Reporting a different
      // volume would look to the manager like a manual change by the user.
      level = manager.recommended_analog_level();
      // Reads at frames 99, 199, 299 and 399. The gain moves 0.05 dB a frame, so the largest step,
      // 7 to 12, needs the full 100 frames.
      if (f % 100 == 99) applied.push_back(gc.compression_gain_db());
    }
    EXPECT_EQ(applied, c.compression);
    // Reduces the volume to its direction: 140 gives 1, 128 gives 0 and 100 gives -1.
    EXPECT_EQ((level > 128) - (level < 128), c.level) << "level " << level;
  }
}

// While muted nothing moves; a frame at another rate than the low band's
// is not analysed.
TEST(ReleaseAgcManagerTest, MutedOrOffRateFramesLeaveTheGainAlone) {
  // The two modes leave Process by different early returns: muted frames have the right size and
  // rate, and the 32 kHz ones arrive unmuted.
  for (const char* mode : {"muted", "32 kHz frames"}) {
    SCOPED_TRACE(mode);
    webrtc::GainControlImpl gc;
    gc.Initialize(1, 16000);
    ReleaseAgcManager manager(&gc, Analog(true), ConfigWith(""), std::make_unique<SteadyCurveAgc>(10));
    ASSERT_EQ(manager.Initialize(), 0);
    const bool muted = std::string(mode) == "muted";
    manager.SetCaptureMuted(muted);
    EXPECT_EQ(manager.capture_muted(), muted);
    std::vector<int16_t> frame(muted ? 160 : 320, 300);
    for (int f = 0; f < 200; ++f) {
      manager.set_stream_analog_level(128);
      manager.Process(frame.data(), frame.size(), muted ? 16000 : 32000, true);
    }
    // With the same error and hold, analysed 16 kHz frames would have brought the gain to 5 after
    // 100 frames and 4 after 200, so 7 shows that no frame got through.
    EXPECT_EQ(gc.compression_gain_db(), 7);
    EXPECT_EQ(manager.recommended_analog_level(), 128);
  }
}

}  // namespace
}  // namespace vela::media::apm
