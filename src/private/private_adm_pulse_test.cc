// The ADM_ operations of a real engine on a private PulseAudio server (two
// sinks, a 440 Hz and an 880 Hz source): with a private listener (so the
// changes run at once) the selected source is the one recorded from, a
// refused id answers its refusal, playout runs on the selected sink and a
// played file's end carries the id ADM_StartPlayingAudioFile returned; in
// an engine never given a listener the play id still comes back, a refused
// posted change is logged with its operation's name, accepted ones land in
// order, and an external source is released after its engine is gone. The
// current device after a selection is "default" on the legacy selection and
// the selected id through the device caches. The microphone level follows
// the source's volume: 99 when clipped, 50 at half scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "include/vela/rtc_engine_private.h"
#include "src/devices/engine_devices_test_util.h"
#include "src/private/recording_private_listener.h"
#include "testing/common/log_lines.h"

namespace vela::devices_testing {
namespace {

using vela::rtc::priv::RtcPrivateInterface;
using vela::rtc::priv::testing::RecordingPrivateListener;

class PrivateAdmPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    rig_ = EngineDeviceRig::Start(&why);
    if (!rig_) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  }
  void TearDown() override { rig_.reset(); }

  std::unique_ptr<EngineDeviceRig> rig_;
};

TEST_F(PrivateAdmPulseTest, SelectionMovesTheCaptureAndTheFileEndCarriesThePlayId) {
  EngineDeviceRig::Engine* e = rig_->NewEngine();
  ASSERT_TRUE(e && e->tap);
  RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(e->engine);
  ASSERT_NE(priv, nullptr);
  RecordingPrivateListener events;
  priv->SetPrivateEventListener(&events);

  char id[128] = {};
  ASSERT_EQ(priv->ADM_GetDefaultRecordingDevice(id), 0);
  EXPECT_GT(strlen(id), 0u);
  // Recording runs for a sending stream, which starts it: the selection is
  // passed through, so it is made while nothing records (a change while
  // recording is the device's answer), and the next start records from it.
  auto pcd = EngineDeviceRig::DependencyFactoryOf(*e);
  ASSERT_TRUE(pcd);
  std::string why;
  ASSERT_FALSE(priv->ADM_Recording());
  ASSERT_EQ(priv->ADM_SetCurrentRecordingDevice(kSine880), 0);
  auto call = SendingCall::Start(*pcd, &why);
  ASSERT_TRUE(call) << why;
  ASSERT_EQ(priv->ADM_StartRecording(), 0);
  EXPECT_TRUE(priv->ADM_Recording());
  const auto at_880 = e->tap->Fresh();
  EXPECT_NEAR(at_880.frequency_hz, 880, 5);
  EXPECT_GT(at_880.tone_share, 0.8);
  EXPECT_EQ(rig_->StreamsOn(false), std::vector<std::string>{kSine880});
  call.reset();
  ASSERT_EQ(priv->ADM_StopRecording(), 0);
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return !priv->ADM_Recording(); }, 5000));
  ASSERT_EQ(priv->ADM_SetCurrentRecordingDevice(kSine440), 0);
  call = SendingCall::Start(*pcd, &why);
  ASSERT_TRUE(call) << why;
  ASSERT_EQ(priv->ADM_StartRecording(), 0);
  EXPECT_NEAR(e->tap->Fresh().frequency_hz, 440, 5);
  EXPECT_EQ(rig_->StreamsOn(false), std::vector<std::string>{kSine440});
  // Direct, a refusal is the answer; capture stays where it was.
  EXPECT_NE(priv->ADM_SetCurrentRecordingDevice("no_such_source"), 0);
  EXPECT_NEAR(e->tap->Fresh().frequency_hz, 440, 5);
  const int32_t level = priv->ADM_GetCurMicLevel();
  EXPECT_GE(level, 0);
  EXPECT_LE(level, 99);

  // Playout on the other sink; a file's end carries its play id.
  ASSERT_EQ(priv->ADM_SetCurrentPlayoutDevice(kSpeakerB), 0);
  ASSERT_EQ(priv->ADM_StartPlayout(), 0);
  EXPECT_TRUE(priv->ADM_Playing());
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return rig_->StreamsOn(true) == std::vector<std::string>{kSpeakerB}; },
                                       5000));
  const std::string wav = rig_->MakeWav("adm.wav", 700, 300);
  const int32_t play_id = priv->ADM_StartPlayingAudioFile(wav.c_str(), 1, 1, 48000, 1.0f);
  ASSERT_GE(play_id, 1);
  ASSERT_TRUE(vela::testing::WaitUntil(
      [&] {
        for (const std::string& t : events.texts())
          if (t == "OnAudioPlayEnded(" + std::to_string(play_id) + ")") return true;
        return false;
      },
      10000))
      << "no end of play " << play_id;
  EXPECT_EQ(priv->ADM_StartPlayingAudioFile("/no/such/file.wav", 1, 1, 48000, 1.0f), -1);
  EXPECT_EQ(priv->ADM_StopPlayout(), 0);

  call.reset();
  EXPECT_EQ(priv->ADM_StopRecording(), 0);
  priv->SetPrivateEventListener(nullptr);
  rig_->Destroy(e);
}

TEST_F(PrivateAdmPulseTest, WithoutAListenerChangesArePostedAndRefusalsLogged) {
  EngineDeviceRig::Engine* e = rig_->NewEngine(nullptr, /*tap=*/false);
  ASSERT_TRUE(e);
  RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(e->engine);
  ASSERT_NE(priv, nullptr);
  vela::testing::LineRecorder lines;
  const std::string wav = rig_->MakeWav("posted.wav", 500, 200);
  EXPECT_GE(priv->ADM_StartPlayingAudioFile(wav.c_str(), 1, 1, 48000, 1.0f), 1);
  // Posted: 0 at once, the refusal logged on the manager's thread.
  EXPECT_EQ(priv->ADM_SetCurrentPlayoutDevice("no_such_sink"), 0);
  EXPECT_TRUE(vela::testing::WaitUntil(
      [&] { return lines.Count("ADM_SetCurrentPlayoutDevice refused by the device control, code:") == 1; }, 5000));
  // Accepted posted changes land, in order: playout starts on the other
  // sink.
  EXPECT_EQ(priv->ADM_SetCurrentPlayoutDevice(kSpeakerB), 0);
  EXPECT_EQ(priv->ADM_StartPlayout(), 0);
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return rig_->StreamsOn(true) == std::vector<std::string>{kSpeakerB}; },
                                       5000));
  EXPECT_EQ(priv->ADM_StopPlayout(), 0);
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return !priv->ADM_Playing(); }, 5000));

  // An external source added to the engine's device control and released
  // after the engine is gone: the handle still holds the factory, so the
  // source leaves the (now detached) control and is freed.
  vela::rtc::priv::ExternalAudioSourceHandle* handle = priv->ADM_CreateExternalAudioSource(48000);
  ASSERT_NE(handle, nullptr);
  std::vector<int16_t> block(480, 1000);
  EXPECT_EQ(handle->PushAudioFrame(block.data(), 480, 2, 1, 48000, 1), 0);
  EXPECT_EQ(priv->ADM_AddExternalAudioSource(handle), 0);
  rig_->Destroy(e);
  EXPECT_EQ(handle->PushAudioFrame(block.data(), 480, 2, 1, 48000, 2), 0);
  handle->Release();
}

// The current device after a selection is what the device control keeps:
// the legacy selection by id only switches the module and leaves the
// control following the default, so it answers "default"; with
// "audio_device_optimize" the selection goes through the device caches and
// the control answers the selected id.
TEST_F(PrivateAdmPulseTest, CurrentDeviceAfterASelectionFollowsTheSelectionPath) {
  const struct {
    bool optimize;
    std::string recording;
    std::string playout;
  } rows[] = {
      {false, "default", "default"},
      {true, kSine880, kSpeakerB},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.optimize ? "cache path" : "legacy path");
    EngineDeviceRig::Engine* e = rig_->NewEngine(nullptr, /*tap=*/false);
    ASSERT_TRUE(e);
    auto pcd = EngineDeviceRig::DependencyFactoryOf(*e);
    ASSERT_TRUE(pcd && pcd->mvx_config());
    pcd->mvx_config()->UpdateGrayConfig("audio_device_optimize", row.optimize);
    RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(e->engine);
    ASSERT_NE(priv, nullptr);
    RecordingPrivateListener events;
    priv->SetPrivateEventListener(&events);
    ASSERT_EQ(priv->ADM_SetCurrentRecordingDevice(kSine880), 0);
    ASSERT_EQ(priv->ADM_SetCurrentPlayoutDevice(kSpeakerB), 0);
    char id[128] = {};
    ASSERT_EQ(priv->ADM_GetCurrentRecordingDevice(id), 0);
    EXPECT_EQ(std::string(id), row.recording);
    ASSERT_EQ(priv->ADM_GetCurrentPlayoutDevice(id), 0);
    EXPECT_EQ(std::string(id), row.playout);
    // Either way the module plays on the selected sink.
    ASSERT_EQ(priv->ADM_StartPlayout(), 0);
    EXPECT_TRUE(vela::testing::WaitUntil(
        [&] { return rig_->StreamsOn(true) == std::vector<std::string>{kSpeakerB}; }, 5000));
    EXPECT_EQ(priv->ADM_StopPlayout(), 0);
    pcd->mvx_config()->UpdateGrayConfig("audio_device_optimize", false);
    priv->SetPrivateEventListener(nullptr);
    rig_->Destroy(e);
  }
}

// The microphone level is the recorded block's peak on 0..99: the source's
// volume on the rig sets the peak (read back from the source itself), a
// clipping volume gives the full 32767 and 99, a peak of 16384..16711 gives
// 50.
TEST_F(PrivateAdmPulseTest, MicLevelFollowsTheSourceVolume) {
  EngineDeviceRig::Engine* e = rig_->NewEngine();
  ASSERT_TRUE(e && e->tap);
  RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(e->engine);
  ASSERT_NE(priv, nullptr);
  RecordingPrivateListener events;
  priv->SetPrivateEventListener(&events);
  auto pcd = EngineDeviceRig::DependencyFactoryOf(*e);
  ASSERT_TRUE(pcd);
  ASSERT_EQ(priv->ADM_SetCurrentRecordingDevice(kSine440), 0);
  std::string why;
  auto call = SendingCall::Start(*pcd, &why);
  ASSERT_TRUE(call) << why;
  ASSERT_EQ(priv->ADM_StartRecording(), 0);
  ASSERT_NEAR(e->tap->Fresh().frequency_hz, 440, 5);

  // The source's own peak at a linear volume factor.
  auto source_peak = [&](double factor) {
    if (!rig_->pulse().Pactl({"set-source-volume", kSine440, std::to_string(factor)})) return -1;
    const auto pcm = rig_->pulse().Record(kSine440, std::chrono::milliseconds(400));
    if (!pcm || pcm->empty()) return -1;
    int peak = 0;
    for (int16_t v : *pcm) peak = std::max(peak, v == INT16_MIN ? 32767 : std::abs(static_cast<int>(v)));
    return peak;
  };
  // The engine's level of the next recorded blocks once the volume settled.
  auto level_settles_at = [&](int32_t want) {
    return vela::testing::WaitUntil([&] { return priv->ADM_GetCurMicLevel() == want; }, 5000);
  };
  const int unit_peak = source_peak(1.0);
  ASSERT_GT(unit_peak, 1000) << "the sine source is silent";
  // Clipped: every block reaches full scale.
  ASSERT_EQ(source_peak(4.0 * 32767.0 / unit_peak), 32767);
  EXPECT_TRUE(level_settles_at(99)) << priv->ADM_GetCurMicLevel();
  // Half scale: aim at the middle of the peaks that give 50 and check the
  // source's own peak landed in it.
  const int half_peak = source_peak(16548.0 / unit_peak);
  ASSERT_GE(half_peak, 16384);
  ASSERT_LE(half_peak, 16711);
  EXPECT_TRUE(level_settles_at(50)) << priv->ADM_GetCurMicLevel() << " at a source peak of " << half_peak;
  std::printf("sine source peak %d at volume 1.0, %d aimed at half scale\n", unit_peak, half_peak);

  ASSERT_TRUE(rig_->pulse().Pactl({"set-source-volume", kSine440, "1.0"}));
  call.reset();
  EXPECT_EQ(priv->ADM_StopRecording(), 0);
  priv->SetPrivateEventListener(nullptr);
  rig_->Destroy(e);
}

}  // namespace
}  // namespace vela::devices_testing
