#include "sdk/base/audio_engine/audio_processing_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "sdk/base/audio_engine/playout_gain_mixer.h"

namespace zuv::base {
namespace {

using Config = webrtc::AudioProcessing::Config;
using Record = AudioProcessingControlConfig;

// The engine's start-up options as its voice engine applies them.
void EngineDefaults(webrtc::AudioProcessing& apm) {
  Config c = apm.GetConfig();
  c.echo_canceller.enabled = true;
  c.gain_controller1.enabled = true;
  c.gain_controller1.mode = Config::GainController1::kAdaptiveAnalog;
  c.high_pass_filter.enabled = true;
  c.noise_suppression.enabled = true;
  c.noise_suppression.level = Config::NoiseSuppression::kHigh;
  apm.ApplyConfig(c);
}

class AudioProcessingControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = std::make_shared<CapturePostProcessingStage>();
    apm_ = AudioProcessingControl::BuildModule(stage_);
    ASSERT_TRUE(apm_);
    EngineDefaults(*apm_);
    mixer_ = rtc::make_ref_counted<PlayoutGainMixer>(webrtc::AudioMixerImpl::Create());
    control_ = std::make_unique<AudioProcessingControl>(apm_, mixer_, stage_);
  }
  std::string Now() const { return apm_->GetConfig().ToString(); }

  std::shared_ptr<CapturePostProcessingStage> stage_;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
  rtc::scoped_refptr<PlayoutGainMixer> mixer_;
  std::unique_ptr<AudioProcessingControl> control_;
};

struct CodeCase {
  const char* name;
  int32_t code;
  std::function<void(Record&, bool)> fill;
  // The expected change of the module's configuration (null: none).
  std::function<void(Config&, bool)> change;
};

// The codes that switch a member of the module's configuration.
std::vector<CodeCase> SwitchingCodes() {
  return {
      {"agc", kControlAgc, [](Record& r, bool on) { r.agc = on; },
       [](Config& c, bool on) { c.gain_controller1.enabled = on; }},
      {"ns", kControlNs, [](Record& r, bool on) { r.ns = on; },
       [](Config& c, bool on) { c.noise_suppression.enabled = on; }},
      {"aec", kControlAec, [](Record& r, bool on) { r.aec = on; },
       [](Config& c, bool on) { c.echo_canceller.enabled = on; }},
      {"enhance_ns", kControlEnhanceNs, [](Record& r, bool on) { r.enhance_ns = on; },
       [](Config& c, bool on) {
         c.noise_suppression.level = on ? Config::NoiseSuppression::kVeryHigh : Config::NoiseSuppression::kHigh;
       }},
      {"high_pass", kControlHighPass, [](Record& r, bool on) { r.high_pass = on; },
       [](Config& c, bool on) { c.high_pass_filter.enabled = on; }},
      {"mic_vol_adjust", kControlMicVolAdjust, [](Record& r, bool on) { r.mic_vol_adjust = on; },
       [](Config& c, bool on) { c.gain_controller1.analog_gain_controller.enabled = on; }},
  };
}

TEST_F(AudioProcessingControlTest, EachCodeChangesOnlyItsMember) {
  std::vector<CodeCase> cases = SwitchingCodes();
  cases.insert(cases.end(), {
      {"none", kControlNone, [](Record&, bool) {}, nullptr},
      {"vad_report", kControlVadReport, [](Record& r, bool on) { r.vad_report = on; }, nullptr},
      {"render_agc", kControlRenderAgc, [](Record& r, bool on) { r.render_agc = on; }, nullptr},
      {"music_detection", kControlMusicDetection, [](Record& r, bool on) { r.music_detection = on; }, nullptr},
      {"speech_mode", kControlSpeechMode, [](Record& r, bool on) { r.speech_mode = on; }, nullptr},
      {"unknown", 14, [](Record& r, bool on) { r.aec = r.ns = r.agc = on; }, nullptr},
      {"negative", -1, [](Record& r, bool on) { r.aec = r.ns = r.agc = on; }, nullptr},
  });
  for (const CodeCase& c : cases) {
    for (bool on : {false, true, false}) {
      Config expected = apm_->GetConfig();
      if (c.change) c.change(expected, on);
      Record record;
      c.fill(record, on);
      control_->UpdateAudioProcessingControlConfig(c.code, record);
      EXPECT_EQ(Now(), expected.ToString()) << c.name << " " << on;
    }
  }
  EXPECT_FALSE(mixer_->mute());
  EXPECT_EQ(control_->lighting_path(), "");
}

// Bypass turns the processing off and back to what it was; the engine's
// re-apply of what it read before keeps it off; a second bypass changes
// nothing, and the members bypass does not touch stay.
TEST_F(AudioProcessingControlTest, BypassSwitchesTheProcessingOffAndBack) {
  webrtc::AudioProcessing* engine = control_->apm();
  const Config read = engine->GetConfig();
  const std::string before = Now();
  Record on;
  on.bypass = true;
  Config expected = apm_->GetConfig();
  expected.echo_canceller.enabled = false;
  expected.noise_suppression.enabled = false;
  expected.gain_controller1.enabled = false;
  expected.gain_controller2.enabled = false;
  expected.high_pass_filter.enabled = false;
  for (int i = 0; i < 2; ++i) {
    control_->UpdateAudioProcessingControlConfig(kControlBypass, on);
    EXPECT_TRUE(control_->bypass());
    EXPECT_EQ(Now(), expected.ToString()) << i;
  }
  engine->ApplyConfig(read);
  EXPECT_EQ(Now(), expected.ToString()) << "the engine's re-apply";
  control_->UpdateAudioProcessingControlConfig(kControlBypass, Record{});
  EXPECT_FALSE(control_->bypass());
  EXPECT_EQ(Now(), before);
}

// The voice engine re-applies its options through the module it was given:
// it reads the whole configuration and writes it back later, outside the
// control's lock. A switch made in between survives the write, as do the
// switches made before it; the engine's own change goes through.
TEST_F(AudioProcessingControlTest, EngineReapplyKeepsTheSwitchesMadeMeanwhile) {
  webrtc::AudioProcessing* engine = control_->apm();
  ASSERT_NE(engine, nullptr);
  int target_level = 3;
  for (const CodeCase& c : SwitchingCodes()) {
    for (bool on : {false, true}) {
      const Config read = engine->GetConfig();
      Record record;
      c.fill(record, on);
      control_->UpdateAudioProcessingControlConfig(c.code, record);
      Config expected = apm_->GetConfig();
      Config write = read;
      write.gain_controller1.target_level_dbfs = ++target_level;
      engine->ApplyConfig(write);
      expected.gain_controller1.target_level_dbfs = target_level;
      EXPECT_EQ(Now(), expected.ToString()) << c.name << " " << on;
    }
  }
  // Members no switch has touched are the engine's to write.
  Config write = engine->GetConfig();
  write.transient_suppression.enabled = true;
  write.pipeline.maximum_internal_processing_rate = 32000;
  engine->ApplyConfig(write);
  EXPECT_EQ(Now(), write.ToString());
}

// The engine's write keeps a recording volume set between its read and
// write, whether the volume went in as a configuration change (level
// adjustment off) or as a runtime setting the module has handled since.
TEST_F(AudioProcessingControlTest, EngineReapplyKeepsTheRecordingVolume) {
  webrtc::AudioProcessing* engine = control_->apm();
  ASSERT_TRUE(control_->ModifyAudioConfig([](Config& c) { c.capture_level_adjustment.enabled = false; }));
  Config read = engine->GetConfig();
  ASSERT_EQ(control_->SetRecordingSignalVolume(150), kVolumeOk);
  engine->ApplyConfig(read);
  EXPECT_TRUE(apm_->GetConfig().capture_level_adjustment.enabled);
  EXPECT_FLOAT_EQ(apm_->GetConfig().capture_level_adjustment.pre_gain_factor, 1.5f);

  read = engine->GetConfig();
  ASSERT_EQ(control_->SetRecordingSignalVolume(50), kVolumeOk);
  // The runtime setting is handled with the next block.
  std::vector<int16_t> block(480 * 2, 1000), out(block.size());
  const webrtc::StreamConfig format(48000, 2);
  ASSERT_EQ(engine->ProcessStream(block.data(), format, format, out.data()), 0);
  ASSERT_FLOAT_EQ(apm_->GetConfig().capture_level_adjustment.pre_gain_factor, 0.5f);
  engine->ApplyConfig(read);
  EXPECT_TRUE(apm_->GetConfig().capture_level_adjustment.enabled);
  EXPECT_FLOAT_EQ(apm_->GetConfig().capture_level_adjustment.pre_gain_factor, 0.5f);
}

TEST_F(AudioProcessingControlTest, RenderMuteIsThePlayoutGainNotTheModule) {
  const std::string before = Now();
  Record record;
  record.render_mute = true;
  control_->UpdateAudioProcessingControlConfig(kControlRenderMute, record);
  EXPECT_TRUE(mixer_->mute());
  EXPECT_TRUE(control_->render_mute());
  EXPECT_EQ(Now(), before);
  control_->UpdateAudioProcessingControlConfig(kControlRenderMute, Record{});
  EXPECT_FALSE(mixer_->mute());
}

TEST_F(AudioProcessingControlTest, VolumesAcceptZeroToTwoHundredOnly) {
  struct VolumeCase {
    int32_t volume;
    int32_t result;
  };
  const VolumeCase cases[] = {{0, 0}, {200, 0}, {100, 0}, {201, -1}, {-1, -1}, {INT32_MIN, -1}, {73, 0}};
  int32_t playout = 100;
  int32_t recording = 100;
  for (const VolumeCase& c : cases) {
    EXPECT_EQ(control_->SetPlayoutSignalVolume(c.volume), c.result) << c.volume;
    EXPECT_EQ(control_->SetRecordingSignalVolume(c.volume), c.result) << c.volume;
    if (c.result == 0) playout = recording = c.volume;
    EXPECT_EQ(control_->playout_signal_volume(), playout) << c.volume;
    EXPECT_EQ(mixer_->volume(), playout) << c.volume;
    EXPECT_EQ(control_->recording_signal_volume(), recording) << c.volume;
  }
}

TEST_F(AudioProcessingControlTest, RecordingVolumeTurnsTheLevelAdjustmentBackOn) {
  ASSERT_TRUE(control_->ModifyAudioConfig([](Config& c) { c.capture_level_adjustment.enabled = false; }));
  ASSERT_EQ(control_->SetRecordingSignalVolume(40), kVolumeOk);
  const Config now = apm_->GetConfig();
  EXPECT_TRUE(now.capture_level_adjustment.enabled);
  EXPECT_FLOAT_EQ(now.capture_level_adjustment.pre_gain_factor, 0.4f);
}

// Once the volumes have targets (the audio transport's), each checked
// volume goes there and the target's answer is the result; the linear gains
// are back at unity and stay there, the volumes set before carried over.
TEST_F(AudioProcessingControlTest, VolumesGoToTheirTargetsOnceSet) {
  ASSERT_EQ(control_->SetPlayoutSignalVolume(150), kVolumeOk);
  ASSERT_EQ(control_->SetRecordingSignalVolume(40), kVolumeOk);
  std::vector<uint32_t> playout, recording;
  bool refuse = false;
  control_->SetSignalVolumeTargets(
      [&](uint32_t v) {
        playout.push_back(v);
        return !refuse;
      },
      [&](uint32_t v) {
        recording.push_back(v);
        return !refuse;
      });
  EXPECT_EQ(playout, std::vector<uint32_t>{150});
  EXPECT_EQ(recording, std::vector<uint32_t>{40});
  EXPECT_EQ(mixer_->volume(), 100);
  EXPECT_FLOAT_EQ(apm_->GetConfig().capture_level_adjustment.pre_gain_factor, 1.0f);

  struct Case {
    int32_t volume;
    bool refuse;
    int32_t result;
    bool reaches;
  };
  const Case cases[] = {
      {0, false, kVolumeOk, true},        {200, false, kVolumeOk, true},
      {201, false, kVolumeRefused, false}, {-1, false, kVolumeRefused, false},
      {70, true, kVolumeRefused, true},    {100, false, kVolumeOk, true},
  };
  int32_t expected = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    refuse = c.refuse;
    playout.clear();
    recording.clear();
    EXPECT_EQ(control_->SetPlayoutSignalVolume(c.volume), c.result);
    EXPECT_EQ(control_->SetRecordingSignalVolume(c.volume), c.result);
    const auto reached = c.reaches ? std::vector<uint32_t>{static_cast<uint32_t>(c.volume)}
                                   : std::vector<uint32_t>{};
    EXPECT_EQ(playout, reached);
    EXPECT_EQ(recording, reached);
    if (c.result == kVolumeOk) expected = c.volume;
    EXPECT_EQ(control_->recording_signal_volume(), expected);
    if (c.result == kVolumeOk) {
      EXPECT_EQ(control_->playout_signal_volume(), expected);
    }
    EXPECT_EQ(mixer_->volume(), 100) << "no linear gain";
    // A configuration written now puts no pre-gain back.
    ASSERT_TRUE(control_->ModifyAudioConfig([](Config& cfg) { cfg.high_pass_filter.enabled = true; }));
    EXPECT_FLOAT_EQ(apm_->GetConfig().capture_level_adjustment.pre_gain_factor, 1.0f);
  }
}

TEST(AudioProcessingControlWithoutModuleTest, AFailedReadWritesNothing) {
  auto mixer = rtc::make_ref_counted<PlayoutGainMixer>(webrtc::AudioMixerImpl::Create());
  AudioProcessingControl control(nullptr, mixer, nullptr);
  Config config;
  config.echo_canceller.enabled = true;
  EXPECT_FALSE(control.GetAudioConfig(&config));
  EXPECT_TRUE(config.echo_canceller.enabled) << "left as it was";
  bool changed = false;
  EXPECT_FALSE(control.ModifyAudioConfig([&](Config&) { changed = true; }));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(control.SetAudioConfig(config));
  EXPECT_EQ(control.SetRecordingSignalVolume(50), kVolumeRefused);
  EXPECT_EQ(control.recording_signal_volume(), 100);
  EXPECT_EQ(control.SetPlayoutSignalVolume(50), kVolumeOk) << "the mixer is there";
  Record lighting;
  lighting.lighting = true;
  lighting.path = "/tmp";
  control.UpdateAudioProcessingControlConfig(kControlLighting, lighting);
  EXPECT_EQ(control.lighting_path(), "") << "no stage to tap";
}

// Two writers of different members, each flipping its member many times: the
// last value of each survives (two separate get/set calls would lose some),
// and the volumes race the writers without a data race (TSan).
TEST_F(AudioProcessingControlTest, ConcurrentWritersLoseNoUpdate) {
  constexpr int kRounds = 400;
  std::atomic<bool> go{false};
  auto writer = [&](std::function<void(Config&, bool)> set) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) control_->ModifyAudioConfig([&](Config& c) { set(c, i % 2 == 0); });
  };
  std::thread a(writer, [](Config& c, bool on) { c.echo_canceller.enabled = on; });
  std::thread b(writer, [](Config& c, bool on) { c.high_pass_filter.enabled = on; });
  // The voice engine re-applying its options all along, its own member only.
  std::atomic<bool> writers_done{false};
  std::thread e([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; !writers_done.load(); ++i) {
      Config c = control_->apm()->GetConfig();
      c.transient_suppression.enabled = i % 2 == 0;
      control_->apm()->ApplyConfig(c);
    }
  });
  std::thread v([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      control_->SetRecordingSignalVolume(i % 201);
      control_->SetPlayoutSignalVolume(i % 201);
    }
  });
  go = true;
  a.join();
  b.join();
  v.join();
  writers_done = true;
  e.join();
  const Config now = apm_->GetConfig();
  // kRounds - 1 is odd: the last write of each wrote false.
  EXPECT_FALSE(now.echo_canceller.enabled);
  EXPECT_FALSE(now.high_pass_filter.enabled);
  ASSERT_TRUE(control_->ModifyAudioConfig([](Config& c) {
    c.echo_canceller.enabled = true;
    c.high_pass_filter.enabled = true;
  }));
  EXPECT_TRUE(apm_->GetConfig().echo_canceller.enabled);
  EXPECT_TRUE(apm_->GetConfig().high_pass_filter.enabled);
}

}  // namespace
}  // namespace zuv::base
