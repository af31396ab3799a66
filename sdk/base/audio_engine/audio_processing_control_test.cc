#include "sdk/base/audio_engine/audio_processing_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/apm_test_support.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "sdk/base/audio_engine/playout_gain_mixer.h"
#include "testing/common/log_lines.h"

namespace zuv::base {
namespace {

using Config = webrtc::AudioProcessing::Config;
using Record = AudioProcessingControlConfig;

// The engine's start-up options as its voice engine applies them.
void EngineDefaults(webrtc::AudioProcessing& apm) {
  Config c = apm.GetConfig();
  vela::media::apm::testing::ApplyVoiceEngineOptions(c);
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
      // Our module's own switches (below): nothing in the configuration.
      {"enhance_ns", kControlEnhanceNs, [](Record& r, bool on) { r.enhance_ns = on; }, nullptr},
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

// Render mute (code 9) is our module's: the far end the engine plays out
// through the module fades out, stays silent and fades in again, the
// playout gain untouched; with a module not ours it is the playout gain.
TEST_F(AudioProcessingControlTest, RenderMuteIsOurModulesOrElseThePlayoutGain) {
  for (bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "our module" : "the release's module");
    rtc::scoped_refptr<webrtc::AudioProcessing> apm =
        ours ? AudioProcessingControl::BuildModule(stage_) : webrtc::AudioProcessingBuilder().Create();
    AudioProcessingControl control(apm, mixer_, stage_);
    EXPECT_EQ(control.our_modules().size(), ours ? 1u : 0u);
    const std::string before = apm->GetConfig().ToString();
    const webrtc::StreamConfig stream(48000, 1);
    // The first sample of each 10 ms of a constant far end as played out.
    const auto play = [&](bool mute, int frames) {
      Record record;
      record.render_mute = mute;
      control.UpdateAudioProcessingControlConfig(kControlRenderMute, record);
      std::vector<int> firsts;
      for (int f = 0; f < frames; ++f) {
        std::vector<int16_t> far(480, 4800);
        EXPECT_EQ(control.apm()->ProcessReverseStream(far.data(), stream, stream, far.data()), 0);
        firsts.push_back(far[0]);
        if (f == 0) {
          EXPECT_EQ(far[479], mute && ours ? 0 : 4800) << "the fade ends the first frame";
        }
      }
      return firsts;
    };
    EXPECT_EQ(play(false, 1), (std::vector<int>{4800}));
    EXPECT_EQ(play(true, 3), ours ? (std::vector<int>{4790, 0, 0}) : (std::vector<int>{4800, 4800, 4800}));
    EXPECT_TRUE(control.render_mute());
    EXPECT_EQ(mixer_->mute(), !ours);
    EXPECT_EQ(apm->GetConfig().ToString(), before);
    EXPECT_EQ(play(false, 2), ours ? (std::vector<int>{10, 4800}) : (std::vector<int>{4800, 4800}));
    EXPECT_FALSE(control.render_mute());
    EXPECT_FALSE(mixer_->mute());
  }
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

// The control over a plain module and an echo module whose canceller
// "qrvAecConfigV2" "ver" chooses; the test keeps both modules to look into.
struct EchoModules {
  explicit EchoModules(int ver) {
    auto mvx = std::make_shared<vela::media::MvxConfig>();
    mvx->UpdateConfig(R"({"qrvAecConfigV2":{"ver":)" + std::to_string(ver) + "}}");
    stage = std::make_shared<CapturePostProcessingStage>();
    plain = AudioProcessingControl::BuildModule(stage);
    AudioProcessingControl::EchoModule built = AudioProcessingControl::BuildEchoModule(stage, mvx);
    echo = built.apm;
    mixer = rtc::make_ref_counted<PlayoutGainMixer>(webrtc::AudioMixerImpl::Create());
    control = std::make_unique<AudioProcessingControl>(plain, mixer, stage, std::move(built));
  }
  std::shared_ptr<CapturePostProcessingStage> stage;
  rtc::scoped_refptr<webrtc::AudioProcessing> plain, echo;
  rtc::scoped_refptr<PlayoutGainMixer> mixer;
  std::unique_ptr<AudioProcessingControl> control;
};

// 48 kHz far and near ends: noise bursts far, near their echo 40 ms later
// through a low-pass at -6 dB over quiet noise.
struct EchoSignal {
  std::vector<int16_t> far, near;
};

EchoSignal MakeEcho(int seconds, uint32_t seed) {
  constexpr int kRate = 48000;
  const size_t n = static_cast<size_t>(kRate * seconds), delay = kRate / 25;
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  EchoSignal s{std::vector<int16_t>(n), std::vector<int16_t>(n)};
  std::vector<float> far(n), path(n);
  for (size_t i = 0; i < n; ++i)
    far[i] = std::clamp(3000.0f * g(rng), -32767.0f, 32767.0f) * (((i * 4) / kRate) % 3 != 2);
  for (size_t i = 0; i < n; ++i) path[i] = 0.4f * far[i] + (i > 0 ? 0.6f * path[i - 1] : 0.0f);
  for (size_t i = 0; i < n; ++i) {
    s.far[i] = static_cast<int16_t>(far[i]);
    s.near[i] = static_cast<int16_t>(std::lround((i >= delay ? 0.5f * path[i - delay] : 0.0f) + 3.0f * g(rng)));
  }
  return s;
}

// Runs `signal` through `apm` 10 ms at a time as the engine does (far end,
// delay, capture, both in place); `at_frame` runs before each frame.
EchoSignal RunEngine(webrtc::AudioProcessing& apm, const EchoSignal& signal,
                     const std::function<void(size_t)>& at_frame = nullptr) {
  const webrtc::StreamConfig stream(48000, 1);
  constexpr size_t kFrame = 480;
  EchoSignal out = signal;
  for (size_t at = 0, frame = 0; at + kFrame <= out.near.size(); at += kFrame, ++frame) {
    if (at_frame) at_frame(frame);
    EXPECT_EQ(apm.ProcessReverseStream(out.far.data() + at, stream, stream, out.far.data() + at), 0);
    apm.set_stream_delay_ms(40);
    EXPECT_EQ(apm.ProcessStream(out.near.data() + at, stream, stream, out.near.data() + at), 0);
  }
  return out;
}

double EnergyDb(const std::vector<int16_t>& v, size_t from, size_t to) {
  double e = 1e-3;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(v[i]) * v[i];
  return 10.0 * std::log10(e);
}

// What the capture stage hands its consumers.
struct Tap : webrtc::AudioTrackSinkInterface {
  void OnData(const void* data, int, int, size_t channels, size_t frames) override {
    const auto* begin = static_cast<const int16_t*>(data);
    samples.insert(samples.end(), begin, begin + channels * frames);
  }
  std::vector<int16_t> samples;
};

TEST(AudioProcessingControlEchoTest, EchoControlSwitchesTheCaptureBetweenTheModules) {
  // Off for 2 s, on (the engine's write) for 3 s, off again (the control's
  // code) for 1 s. Off, the capture is what the plain module alone makes of
  // it, sample for sample (a module with any echo-control factory
  // band-splits a 48 kHz capture even with echo control off); on, the
  // canceller "ver" chose removes the echo, and it has heard both ends
  // while it was off, so it removes it from the first half second on (a
  // canceller made at the switch removed 8 dB there).
  const EchoSignal signal = MakeEcho(6, 21);
  const rtc::scoped_refptr<webrtc::AudioProcessing> alone = AudioProcessingControl::BuildModule(nullptr);
  const EchoSignal plain = RunEngine(*alone, signal);
  constexpr size_t kOn = 200, kOff = 500, kFrame = 480;
  struct Case {
    int ver;
    const char* created;
    const char* not_created;
  };
  for (const Case& k : {Case{4, "Create AEC4", "Create AEC3"}, Case{5, "Create AEC3", "Create AEC4"},
                        Case{3, "Create AEC3", "Create AEC4"}}) {
    SCOPED_TRACE(k.ver);
    vela::testing::LineRecorder lines;
    EchoModules m(k.ver);
    Tap tap;
    m.stage->AddConsumer(&tap);
    webrtc::AudioProcessing& engine = *m.control->apm();
    const EchoSignal played = RunEngine(engine, signal, [&](size_t frame) {
      if (frame == kOn) {
        Config c = engine.GetConfig();
        c.echo_canceller.enabled = true;
        engine.ApplyConfig(c);
      } else if (frame == kOff) {
        Record r;
        r.aec = false;
        m.control->UpdateAudioProcessingControlConfig(kControlAec, r);
      }
    });
    EXPECT_GE(lines.Count(k.created), 1u);
    EXPECT_EQ(lines.Count(k.not_created), 0u);
    const std::vector<int16_t>& out = played.near;
    EXPECT_EQ(played.far, plain.far) << "the far end as the plain module gives it back";
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + kOn * kFrame, plain.near.begin())) << "before the switch";
    EXPECT_TRUE(std::equal(out.begin() + kOff * kFrame, out.end(), plain.near.begin() + kOff * kFrame))
        << "after the switch back";
    const auto removed = [&](size_t from, size_t to) {
      return EnergyDb(signal.near, from * kFrame, to * kFrame) - EnergyDb(out, from * kFrame, to * kFrame);
    };
    const double first = removed(kOn, kOn + 50), last = removed(kOff - 100, kOff);
    std::printf("ver %d: echo removed %.1f dB in the first half second on, %.1f dB in the last second\n", k.ver,
                first, last);
    EXPECT_GT(first, 20.0) << "the canceller had not heard the far end";
    EXPECT_GT(last, 20.0);
    m.stage->RemoveConsumer(&tap);
    EXPECT_EQ(tap.samples, out) << "the capture stage sees the capture used, each frame once";
  }
}

// Codes 4, 6, 7 and 12 switch our record in both modules (4: the enhanced
// suppressor's type) and nothing in the configuration; 13 stays
// unsupported. A module not ours keeps the earlier meanings: 4 the
// suppression level, 6, 7 and 12 unsupported.
TEST(AudioProcessingControlEchoTest, CodesOfOurRecordReachBothModules) {
  using vela::media::apm::ApmConfig;
  struct RecordCase {
    const char* name;
    int32_t code;
    std::function<void(Record&, bool)> fill;
    std::function<bool(const ApmConfig&)> read;
  };
  const RecordCase cases[] = {
      {"enhance_ns", kControlEnhanceNs, [](Record& r, bool on) { r.enhance_ns = on; },
       [](const ApmConfig& c) { return c.noise_suppression.type == 1; }},
      {"vad_report", kControlVadReport, [](Record& r, bool on) { r.vad_report = on; },
       [](const ApmConfig& c) { return c.voice_report.enabled; }},
      {"render_agc", kControlRenderAgc, [](Record& r, bool on) { r.render_agc = on; },
       [](const ApmConfig& c) { return c.render_gain.enabled; }},
      {"music_detection", kControlMusicDetection, [](Record& r, bool on) { r.music_detection = on; },
       [](const ApmConfig& c) { return c.music_detection.enabled; }},
  };
  EchoModules m(4);
  const std::vector<vela::media::apm::AudioProcessingModule*> ours = m.control->our_modules();
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(static_cast<webrtc::AudioProcessing*>(ours[0]), m.plain.get());
  EXPECT_EQ(static_cast<webrtc::AudioProcessing*>(ours[1]), m.echo.get());
  for (const RecordCase& c : cases) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (on ? " on" : " off"));
      vela::testing::LineRecorder lines;
      const std::string before = m.control->apm()->GetConfig().ToString();
      Record record;
      c.fill(record, on);
      m.control->UpdateAudioProcessingControlConfig(c.code, record);
      for (auto* module : ours) EXPECT_EQ(c.read(module->GetApmConfig()), on);
      EXPECT_EQ(m.control->apm()->GetConfig().ToString(), before);
      EXPECT_EQ(lines.Count("not supported by this media engine"), 0u);
      // The engine's re-apply keeps our record's switch.
      m.control->apm()->ApplyConfig(m.control->apm()->GetConfig());
      for (auto* module : ours) EXPECT_EQ(c.read(module->GetApmConfig()), on);
    }
  }
  vela::testing::LineRecorder lines;
  Record music;
  music.speech_mode = true;
  m.control->UpdateAudioProcessingControlConfig(kControlSpeechMode, music);
  EXPECT_EQ(lines.Count("music mode not supported by this media engine"), 1u);

  // A module not ours.
  AudioProcessingControl release(webrtc::AudioProcessingBuilder().Create(), nullptr, nullptr);
  EXPECT_TRUE(release.our_modules().empty());
  Record enhance;
  enhance.enhance_ns = true;
  release.UpdateAudioProcessingControlConfig(kControlEnhanceNs, enhance);
  EXPECT_EQ(release.apm()->GetConfig().noise_suppression.level, Config::NoiseSuppression::kVeryHigh);
  for (const RecordCase& c : cases) {
    if (c.code == kControlEnhanceNs) continue;
    Record record;
    c.fill(record, true);
    release.UpdateAudioProcessingControlConfig(c.code, record);
  }
  EXPECT_EQ(lines.Count("vad report not supported by this media engine"), 1u);
  EXPECT_EQ(lines.Count("render agc not supported by this media engine"), 1u);
  EXPECT_EQ(lines.Count("music detection not supported by this media engine"), 1u);
}

TEST(AudioProcessingControlEchoTest, EveryWriteReachesBothModules) {
  // Each code, the engine's writes and the recording volume (a runtime
  // setting) reach both modules; the plain one keeps echo control off, the
  // echo module on (toggled, it would make its canceller anew), and the
  // configuration read is the echo module's with the switch as written.
  EchoModules m(4);
  const auto expect_same = [&](const std::string& what) {
    Config plain = m.plain->GetConfig(), echo = m.echo->GetConfig(), read;
    ASSERT_TRUE(m.control->GetAudioConfig(&read));
    EXPECT_FALSE(plain.echo_canceller.enabled) << what;
    EXPECT_TRUE(echo.echo_canceller.enabled) << what;
    EXPECT_EQ(m.control->apm()->GetConfig().ToString(), read.ToString()) << what;
    plain.echo_canceller.enabled = echo.echo_canceller.enabled = read.echo_canceller.enabled;
    EXPECT_EQ(read.ToString(), echo.ToString()) << what;
    EXPECT_EQ(plain.ToString(), echo.ToString()) << what;
  };
  Config c = m.control->apm()->GetConfig();
  c.echo_canceller.enabled = true;
  c.transient_suppression.enabled = true;
  m.control->apm()->ApplyConfig(c);
  EXPECT_TRUE(m.control->apm()->GetConfig().echo_canceller.enabled);
  expect_same("the engine's write");
  for (const CodeCase& k : SwitchingCodes()) {
    for (bool on : {true, false}) {
      Record r;
      k.fill(r, on);
      m.control->UpdateAudioProcessingControlConfig(k.code, r);
      expect_same(std::string(k.name) + (on ? " on" : " off"));
    }
  }
  Record bypass;
  bypass.bypass = true;
  m.control->UpdateAudioProcessingControlConfig(kControlBypass, bypass);
  expect_same("bypass");
  bypass.bypass = false;
  m.control->UpdateAudioProcessingControlConfig(kControlBypass, bypass);
  expect_same("bypass off");

  // A near-end tone at half the recording volume comes out at half its
  // level from either module.
  ASSERT_EQ(m.control->SetRecordingSignalVolume(50), kVolumeOk);
  EchoSignal tone{std::vector<int16_t>(48000), std::vector<int16_t>(48000)};
  for (size_t i = 0; i < tone.near.size(); ++i)
    tone.near[i] = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 620.0 * i / 48000.0)));
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "echo on" : "echo off");
    Record r;
    r.aec = on;
    m.control->UpdateAudioProcessingControlConfig(kControlAec, r);
    const std::vector<int16_t> out = RunEngine(*m.control->apm(), tone).near;
    const double gain_db = EnergyDb(out, 24000, 48000) - EnergyDb(tone.near, 24000, 48000);
    EXPECT_NEAR(gain_db, -6.02, 0.5);
  }
}

}  // namespace
}  // namespace zuv::base
