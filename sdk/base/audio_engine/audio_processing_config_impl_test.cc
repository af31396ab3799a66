/*
 * Runs AudioProcessingConfigImpl against a dependency factory with a test audio device and reads
 * the outcome back through the factory's AudioProcessingControl. A table of switches is crossed
 * with a table of paths; expectations are built from the configuration read just before a call, so
 * leftovers of earlier cases do no harm. Three kinds of evidence are compared: the module
 * configuration as text, the records of the two modules, and the captured log, which shows the
 * path taken and the control codes sent. Further tests cover the stream dumps, the client audio
 * settings, a peer connection applying its own options, and a factory that is already gone.
 */
#include "sdk/base/audio_engine/audio_processing_config_impl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/jsep.h"
#include "common_audio/wav_file.h"
#include "api/make_ref_counted.h"
#include "rtc_base/event.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/pc/pc_observers.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/audio_engine/playout_gain_mixer.h"

namespace zuv::base {
namespace {

using Config = webrtc::AudioProcessing::Config;
using vela::media::MvxConfig;
using vela::media::testing::LogCapture;
using vela::media::apm::AudioProcessingModule;

// The factory gets the same configuration object that the tests later change, so a named switch
// flipped there is seen by factory and switchboard alike.
std::shared_ptr<PeerConnectionDependencyFactory> MakeFactory(const std::shared_ptr<MvxConfig>& config) {
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  return PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false, config, env);
}

// The peer connection needs an observer, but the tests look at nothing it reports; the empty
// overrides are the callbacks the interface leaves pure.
class NullObserver : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
};

// Creates an offer and sets it as the local description; false on failure.
bool SetLocalOffer(webrtc::PeerConnectionInterface& pc) {
  // The offer arrives by callback, so the event turns the creation into a blocking call. The
  // failure callback sets the event too and leaves the offer null, which makes a refused offer
  // return at once instead of after the ten seconds.
  rtc::Event created;
  std::unique_ptr<webrtc::SessionDescriptionInterface> offer;
  auto observer = rtc::make_ref_counted<vela::media::SdpCreated>(
      [&](std::unique_ptr<webrtc::SessionDescriptionInterface> desc) {
        offer = std::move(desc);
        created.Set();
      },
      [&](const webrtc::RTCError&) { created.Set(); });
  pc.CreateOffer(observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  if (!created.Wait(webrtc::TimeDelta::Seconds(10)) || !offer) return false;
  // The result is stored before the event is set, so it may be read as soon as the wait succeeds;
  // a timeout counts as failure through the short-circuit.
  rtc::Event set;
  bool ok = false;
  pc.SetLocalDescription(std::move(offer), rtc::make_ref_counted<vela::media::LocalSdpSet>(
                                               [&](const webrtc::RTCError& error) {
                                                 ok = error.ok();
                                                 set.Set();
                                               }));
  return set.Wait(webrtc::TimeDelta::Seconds(10)) && ok;
}

// The three routes a switch can take; kControl is the one with both named switches off.
enum class Path { kControl, kRefine, kRefineSync };

// The name appears in failure messages, which is how a failing round of the loops is told from the
// others.
struct PathCase {
  const char* name;
  Path path;
};

const PathCase kPaths[] = {{"control", Path::kControl},
                           {"refine", Path::kRefine},
                           {"refine_sync", Path::kRefineSync}};

// One row per switch: how to call it, the text it logs, and what must have changed afterwards. A
// row with neither a configuration change nor a record would check the log alone.
struct SwitchCase {
  const char* name;
  const char* label;
  std::vector<int32_t> codes;  // sent on the control path
  std::function<void(AudioProcessingConfig&, bool)> call;
  std::function<void(Config&, bool)> change;  // null: nothing in the module's configuration
  // On the control path the code reaches our modules' record instead: the
  // switch as each record holds it (null: `change` holds there too).
  std::function<bool(const vela::media::apm::ApmConfig&)> record = nullptr;
};

// Rows are built anew at each call, so a test may loop over them freely. The order of the codes in
// a row matters, because they are compared as a sequence with those in the log.
std::vector<SwitchCase> Switches() {
  return {
      {"ns", "noise suppression", {2}, [](AudioProcessingConfig& a, bool on) { a.EnableNoiseSuppression(on); },
       [](Config& c, bool on) { c.noise_suppression.enabled = on; }},
      {"agc", "auto gain control", {1}, [](AudioProcessingConfig& a, bool on) { a.EnableAutoGainControl(on); },
       [](Config& c, bool on) { c.gain_controller1.enabled = on; }},
      {"aec", "echo cancellation", {3}, [](AudioProcessingConfig& a, bool on) { a.EnableEchoCancellation(on); },
       [](Config& c, bool on) { c.echo_canceller.enabled = on; }},
      {"enhance_ns", "enhance noise", {4},
       [](AudioProcessingConfig& a, bool on) { a.EnableEhanceNoiseSuppression(on); },
       [](Config& c, bool on) {
         // This row has both a change and a record: the level moves on the two refine paths, while
         // on the control path the modules' record takes type 1 and the level must stay as it was.
         c.noise_suppression.level = on ? Config::NoiseSuppression::kVeryHigh : Config::NoiseSuppression::kHigh;
       },
       [](const vela::media::apm::ApmConfig& r) { return r.noise_suppression.type == 1; }},
      {"music_mode", "music mode", {2, 1, 8, 13}, [](AudioProcessingConfig& a, bool on) { a.EnableMusicMode(on); },
       [](Config& c, bool on) {
         // Music mode works in reverse: switched on, it turns these three members off. With on =
         // true all three are expected false, with on = false all three true.
         c.noise_suppression.enabled = !on;
         c.gain_controller1.enabled = !on;
         c.high_pass_filter.enabled = !on;
       }},
      {"mic_vol_adjust", "vol adjust", {11}, [](AudioProcessingConfig& a, bool on) { a.EnableMicVolAdjust(on); },
       [](Config& c, bool on) { c.gain_controller1.analog_gain_controller.enabled = on; }},
      {"music_detection", "music detection", {12},
       [](AudioProcessingConfig& a, bool on) { a.EnableMusicDetection(on); }, nullptr,
       [](const vela::media::apm::ApmConfig& r) { return r.music_detection.enabled; }},
      {"vad_report", "vad report", {6}, [](AudioProcessingConfig& a, bool on) { a.EnableVadReport(on); }, nullptr,
       [](const vela::media::apm::ApmConfig& r) { return r.voice_report.enabled; }},
      {"render_agc", "render agc", {7},
       [](AudioProcessingConfig& a, bool on) { a.EnableRenderIntelligibility(on); }, nullptr,
       [](const vela::media::apm::ApmConfig& r) { return r.render_gain.enabled; }},
  };
}

// The control codes in the order the log shows them.
std::vector<int32_t> CodesSent(const LogCapture& log) {
  // The number is read from the text right after the marker, and std::stoi stops at the first
  // character that is no digit: a line ending in "code 12" yields 12. Lines without the marker are
  // skipped.
  std::vector<int32_t> codes;
  const std::string marker = "UpdateAudioProcessingControlConfig: code ";
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) codes.push_back(std::stoi(line.substr(at + marker.size())));
  }
  return codes;
}

// The switchboard under test is made in the tests themselves, since it keeps just a weak hold on
// the factory; the fixture's shared pointer is what keeps the factory alive meanwhile.
class AudioProcessingConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_shared<MvxConfig>();
    factory_ = MakeFactory(config_);
    ASSERT_TRUE(factory_);
    control_ = factory_->audio_processing_control();
    ASSERT_TRUE(control_);
  }
  // A failed read is reported as a test failure but still returns a default configuration, so the
  // caller's comparison goes on.
  Config Now() const {
    Config c;
    EXPECT_TRUE(control_->GetAudioConfig(&c));
    return c;
  }
  // Both switches are written at each call, so nothing remains of the path chosen before. For
  // kControl both comparisons are false, which gives the fallback.
  void Choose(Path path) {
    config_->UpdateGrayConfig("enable_audio_config_refine", path == Path::kRefine);
    config_->UpdateGrayConfig("enable_audio_config_refine_sync", path == Path::kRefineSync);
  }

  std::shared_ptr<MvxConfig> config_;
  std::shared_ptr<PeerConnectionDependencyFactory> factory_;
  std::shared_ptr<AudioProcessingControl> control_;
};

// The on round comes before the off round, so a switch that ignored its argument would fail at
// least one of them.
TEST_F(AudioProcessingConfigTest, EachSwitchOnEachPathChangesOnlyItsMembers) {
  AudioProcessingConfigImpl apc(config_, factory_);
  for (const PathCase& p : kPaths) {
    Choose(p.path);
    for (const SwitchCase& s : Switches()) {
      for (bool on : {true, false}) {
        // A fresh capture for each call keeps labels and codes of earlier rounds out of the checks
        // below.
        LogCapture log;
        Config expected = Now();
        // On the control path a row with a record leaves the expected configuration untouched, so
        // the comparison also proves that the switch did not leak into the engine's configuration.
        const bool to_record = p.path == Path::kControl && s.record;
        if (s.change && !to_record) s.change(expected, on);
        s.call(apc, on);
        const std::string where = std::string(p.name) + " " + s.name + " " + (on ? "on" : "off");
        EXPECT_EQ(Now().ToString(), expected.ToString()) << where;
        if (to_record) {
          const auto ours = control_->our_modules();
          EXPECT_EQ(ours.size(), 2u) << where;
          // Both modules must agree, whichever of them supplies the capture at the moment.
          for (auto* m : ours) EXPECT_EQ(s.record(m->GetApmConfig()), on) << where;
        }
        // The label tells the paths apart: echo cancellation switched on logs "echo
        // cancellation(ST): 1" on the sync path and "echo cancellation: 1" on the other two.
        const std::string label = std::string(s.label) + (p.path == Path::kRefineSync ? "(ST): " : ": ");
        EXPECT_TRUE(log.Contains(label + (on ? "1" : "0"))) << where;
        const std::vector<int32_t> sent = CodesSent(log);
        if (p.path == Path::kControl) {
          EXPECT_EQ(sent, s.codes) << where;
        } else {
          EXPECT_TRUE(sent.empty()) << where;
          // Without a configuration member to write, the refine paths have nothing to change and
          // must say so in the log.
          if (!s.change) {
            EXPECT_TRUE(log.Contains(std::string(s.label) + " not supported by this media engine")) << where;
          }
        }
      }
    }
  }
}

TEST_F(AudioProcessingConfigTest, SyncPathDoesNotReadTheOtherSwitch) {
  config_->UpdateGrayConfig("enable_audio_config_refine_sync", true);
  config_->UpdateGrayConfig("enable_audio_config_refine", false);
  AudioProcessingConfigImpl apc(config_, factory_);
  LogCapture log;
  apc.EnableEchoCancellation(false);
  EXPECT_TRUE(log.Contains("echo cancellation(ST): 0"));
  // "(ST)" stands between the name and the colon, so the sync line checked above cannot match this
  // text by accident.
  EXPECT_FALSE(log.Contains("echo cancellation: 0"));
  EXPECT_TRUE(CodesSent(log).empty());
  EXPECT_FALSE(Now().echo_canceller.enabled);
}

// The engine's dump switch reaches both of the factory's modules through
// code 0: each dumps what it processes from its next initialisation (the
// first 48 kHz frame through the engine's view), the plain module's
// "_mic.wav" carrying on its right what the engine got back; switched off,
// each writes its frame order.
TEST_F(AudioProcessingConfigTest, LightingDumpsTheModulesStreamsThroughTheEngineView) {
  AudioProcessingConfigImpl apc(config_, factory_);
  // With echo control off the engine gets the plain module's output, which the comparison with the
  // right channel below depends on. With it on, the plain module would not process the capture at
  // all.
  apc.EnableEchoCancellation(false);
  // The process id keeps test processes running side by side out of each other's folder. A
  // leftover folder is removed first, because create_directory returns false for one that exists.
  const std::string dir = std::filesystem::temp_directory_path().string() + "/vela_lighting_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const auto ours = control_->our_modules();
  ASSERT_EQ(ours.size(), 2u);
  apc.EnableLighting(true, dir.c_str());
  for (auto* m : ours) EXPECT_EQ(m->GetAudioDumpPath(), dir);
  webrtc::AudioProcessing* engine = control_->apm();
  // 480 samples at 48 kHz are 10 ms, so the 30 rounds make 300 ms of a continuous 440 Hz tone; the
  // phase runs on across frames through i * 480 + k.
  const webrtc::StreamConfig format(48000, 1);
  std::vector<int16_t> sent;
  for (int i = 0; i < 30; ++i) {
    std::vector<int16_t> in(480), out(480);
    for (size_t k = 0; k < in.size(); ++k)
      in[k] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i * 480 + k) / 48000)));
    // The render call comes first and its output is overwritten by the capture call, so what is
    // collected is purely the processed capture.
    ASSERT_EQ(engine->ProcessReverseStream(in.data(), format, format, out.data()), 0);
    ASSERT_EQ(engine->ProcessStream(in.data(), format, format, out.data()), 0);
    sent.insert(sent.end(), out.begin(), out.end());
  }
  apc.EnableLighting(false, nullptr);
  for (auto* m : ours) EXPECT_FALSE(m->IsAudioDumpEnabled());
  // Both modules write into one folder, so files are told apart by instance number. The leading
  // underscore matters: "_3_mic.wav" does not match a name ending in "_13_mic.wav".
  const auto file_of = [&](const AudioProcessingModule* m, const std::string& suffix) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with("_" + std::to_string(m->instance_number()) + suffix)) found.push_back(entry.path().string());
    }
    return found;
  };
  for (auto* m : ours) {
    SCOPED_TRACE(m == ours[0] ? "plain module" : "echo module");
    // The render's first frame initialises the module, the capture's again:
    // the files of the first are replaced (new names), empty.
    std::vector<std::string> mic = file_of(m, "_mic.wav");
    ASSERT_GE(mic.size(), 1u);
    // Directory iteration has no defined order. The check relies on later names sorting last, so
    // the final entry is the file that holds the frames.
    std::sort(mic.begin(), mic.end());
    for (size_t i = 0; i + 1 < mic.size(); ++i) EXPECT_EQ(webrtc::WavReader(mic[i]).num_samples(), 0u) << mic[i];
    webrtc::WavReader reader(mic.back());
    ASSERT_EQ(reader.num_channels(), 2u);
    EXPECT_EQ(reader.sample_rate(), 48000);
    // The reader counts samples over both channels: 30 frames of 480 give 14400 collected samples,
    // hence 28800 in the file.
    ASSERT_EQ(reader.num_samples(), 2 * sent.size());
    std::vector<int16_t> written(reader.num_samples());
    ASSERT_EQ(reader.ReadSamples(written.size(), written.data()), written.size());
    if (m == ours[0]) {
      std::vector<int16_t> right;
      // Samples are interleaved, left first, so the odd positions are the right channel.
      for (size_t k = 1; k < written.size(); k += 2) right.push_back(written[k]);
      EXPECT_EQ(right, sent);
    }
    EXPECT_GE(file_of(m, "_lpb.wav").size(), 1u);
    const auto order = file_of(m, ".dat");
    ASSERT_EQ(order.size(), 1u);
    // One byte per processed frame, render and capture together.
    EXPECT_EQ(std::filesystem::file_size(order[0]), 60u) << "30 render and 30 capture frames";
  }
  // The modules took the dump over, so the control's own WAV file must not appear.
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + AudioProcessingControl::kLightingFileName));
  std::filesystem::remove_all(dir);
}

TEST_F(AudioProcessingConfigTest, LightingRenderMuteAndBypassUseControlCodesOnEveryPath) {
  AudioProcessingConfigImpl apc(config_, factory_);
  const std::string test_dir_ = std::filesystem::temp_directory_path().string();
  for (const PathCase& p : kPaths) {
    Choose(p.path);
    LogCapture log;
    const std::string before = Now().ToString();
    apc.EnableLighting(true, test_dir_.c_str());
    EXPECT_EQ(control_->lighting_path(), test_dir_) << p.name;
    // The path given when switching off is logged but not used, so the stored path ends up empty.
    apc.EnableLighting(false, "/ignored/when/off");
    EXPECT_EQ(control_->lighting_path(), "") << p.name;
    EXPECT_TRUE(log.Contains("Lighting: 0, path: /ignored/when/off")) << p.name;
    apc.EnableRenderMute(true);
    EXPECT_TRUE(control_->render_mute()) << p.name;
    apc.EnableRenderMute(false);
    EXPECT_FALSE(control_->render_mute()) << p.name;
    apc.EnableBypass(true);
    EXPECT_TRUE(control_->bypass()) << p.name;
    apc.EnableBypass(false);
    EXPECT_FALSE(control_->bypass()) << p.name;
    EXPECT_EQ(CodesSent(log), (std::vector<int32_t>{0, 0, 9, 9, 10, 10})) << p.name;
    // Leaving bypass must put back exactly what entering it took away; the text comparison covers
    // the whole configuration.
    EXPECT_EQ(Now().ToString(), before) << p.name;
  }
}

TEST_F(AudioProcessingConfigTest, DeprecatedAndInertSwitchesOnlyLog) {
  AudioProcessingConfigImpl apc(config_, factory_);
  LogCapture log;
  const std::string before = Now().ToString();
  apc.EnableHowling(true);
  apc.EnableBeamforming(true);
  EXPECT_FALSE(apc.IsExternalProcessingActive());
  EXPECT_TRUE(log.Contains("howling deprecated"));
  EXPECT_TRUE(log.Contains("beamforming process: 1"));
  EXPECT_TRUE(CodesSent(log).empty());
  EXPECT_EQ(Now().ToString(), before);
}

TEST_F(AudioProcessingConfigTest, SettingsReachTheClientAudioSection) {
  AudioProcessingConfigImpl apc(config_, factory_);
  apc.SetSetting("nsEnable", true);
  apc.SetSetting("vadNsEnable", true);
  apc.SetSetting("modelPath", "/models/ns.bin");
  // A snapshot: the refused settings below must leave the section equal to it.
  auto section = config_->GetClientAudioConfig();
  EXPECT_TRUE(section.ns_enable);
  EXPECT_TRUE(section.vad_ns_enable);
  EXPECT_EQ(section.model_path, "/models/ns.bin");

  LogCapture log;
  apc.SetSetting("NsEnable", false);       // case matters
  apc.SetSetting("modelPath", false);      // a text key with a flag
  apc.SetSetting("nsEnable", "false");     // a flag key with a text
  apc.SetSetting("qorvSoPath", "/x.so");   // paths of other kinds are not settings
  EXPECT_EQ(log.Count("AudioProcessingConfigImpl:: NOT RECOGNIZE SETTING: key, "), 4u);
  EXPECT_TRUE(log.Contains("NOT RECOGNIZE SETTING: key, NsEnable. value, 0"));
  EXPECT_EQ(config_->GetClientAudioConfig(), section);

  EXPECT_EQ(apc.SetConfig(""), 0);
  EXPECT_EQ(config_->GetClientAudioConfig(), section);
  // A key in the JSON text reaches the same member that SetSetting wrote as true above.
  EXPECT_EQ(apc.SetConfig(R"({"nsEnable":false})"), 0);
  EXPECT_FALSE(config_->GetClientAudioConfig().ns_enable);
}

// A local audio source made after a switch, carried by a peer connection
// whose voice channel makes the engine apply its options again: the SDK's
// options leave the four functions unset, so the switch stands.
TEST_F(AudioProcessingConfigTest, ALaterLocalAudioSourceDoesNotUndoASwitch) {
  AudioProcessingConfigImpl apc(config_, factory_);
  apc.EnableEchoCancellation(false);
  apc.EnableMusicMode(true);
  // Taken after both switches and before any track exists, so a difference later can come only
  // from the audio source or the connection.
  const std::string switched = Now().ToString();
  ASSERT_FALSE(Now().echo_canceller.enabled);

  config_->ChangeArcRTCAudioConfig([](vela::media::ArcRTCAudioConfig& c) { c.enableGeneralAudioOpt = true; });
  auto track = factory_->CreateLocalAudioTrack("audio", true);
  ASSERT_TRUE(track && track->GetSource());
  webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
  rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  // Declared before the connection and therefore destroyed after it, so the observer outlives its
  // user.
  NullObserver observer;
  auto pc = factory_->CreatePeerConnection(rtc_config, &observer);
  ASSERT_TRUE(pc);
  ASSERT_TRUE(pc->AddTrack(track, {"s"}).ok());
  ASSERT_TRUE(SetLocalOffer(*pc));
  EXPECT_EQ(Now().ToString(), switched);
  pc->Close();
}

TEST(AudioProcessingConfigWithoutFactoryTest, SwitchesAfterTheFactoryWentDoNothing) {
  auto config = std::make_shared<MvxConfig>();
  auto factory = MakeFactory(config);
  ASSERT_TRUE(factory);
  // The control is fetched while the factory lives and kept by its own shared pointer, so its
  // state can still be read once the factory is released.
  std::shared_ptr<AudioProcessingControl> control = factory->audio_processing_control();
  AudioProcessingConfigImpl apc(config, factory);
  factory.reset();
  Config before;
  ASSERT_TRUE(control->GetAudioConfig(&before));
  for (const PathCase& p : kPaths) {
    config->UpdateGrayConfig("enable_audio_config_refine", p.path == Path::kRefine);
    config->UpdateGrayConfig("enable_audio_config_refine_sync", p.path == Path::kRefineSync);
    LogCapture log;
    // The calls pass through all three paths; a switch that reached the control would show as a
    // code in the log or a changed configuration.
    for (const SwitchCase& s : Switches()) s.call(apc, false);
    apc.EnableLighting(true, "/tmp");
    apc.EnableRenderMute(true);
    EXPECT_TRUE(CodesSent(log).empty()) << p.name;
  }
  Config after;
  ASSERT_TRUE(control->GetAudioConfig(&after));
  EXPECT_EQ(after.ToString(), before.ToString());
  EXPECT_FALSE(control->render_mute());
}

}  // namespace
}  // namespace zuv::base
