#include "src/publish/engine_audio_controls.h"

// First: it lets qualified lookups through vela::rtc reach ::rtc.
#include "media_engine/rtc_base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/runtime/shared_constants.h"
#include "src/devices/engine_device_manager_impl.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/dispatcher/event_dispatcher_test_util.h"
#include "src/publish/publish_test_fakes.h"
#include "testing/common/log_lines.h"
#include "testing/scripted_device_ctl/scripted_device_ctl.h"
#include "testing/scripted_device_ctl/scripted_device_ctl_factory.h"

namespace vela::rtc {
namespace {

using ApmConfig = webrtc::AudioProcessing::Config;

// A real SDK factory (hardware-free audio device, loopback only) whose
// device control is a scripted one.
using ScriptedDeviceFactory = ::vela::testing::ScriptedDeviceCtlFactory;

class EngineAudioControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zuv::base::ZuvFactory::EnableMultiInst(true);
    std::shared_ptr<zuv::base::ZuvFactory> inner = zuv::base::ZuvFactory::Create();
    zuv::base::PcFactoryEnvironment environment;
    environment.loopback_only = true;
    environment.audio_device = vela::media::AudioDeviceChoice::kTest;
    inner->SetPcFactoryEnvironment(environment);
    ASSERT_EQ(inner->init(zuv::base::InitOptions{1, false}), 0);
    factory_ = std::make_shared<ScriptedDeviceFactory>(inner, device_.get());
    factory_->mvx_config()->ChangeArcRTCAudioConfig(
        [](vela::media::ArcRTCAudioConfig& c) { c.enableAudioCodecSetting = true; });
    host_->zuv_factory = factory_;
    dispatcher_->SetEventListener(&listener_);
    host_->dispatcher = dispatcher_;
    saved_format_ = zuv::base::GetAudioCaptureFormat();
    std::filesystem::remove_all(root_);
  }
  void TearDown() override {
    audio_->Release();
    dispatcher_->Stop();
    host_->zuv_factory.reset();
    if (factory_)
      factory_->Uninit();
    factory_.reset();
    zuv::base::ZuvFactory::EnableMultiInst(false);
    zuv::base::SetAudioCaptureFormat(saved_format_);
    std::filesystem::remove_all(root_);
  }

  ApmConfig Apm() const {
    ApmConfig config;
    auto control = factory_->GetPeerConnectionDependencyFactory()->audio_processing_control();
    EXPECT_TRUE(control && control->GetAudioConfig(&config));
    return config;
  }
  vela::media::ArcRTCAudioConfig Arc() const { return factory_->mvx_config()->GetArcRTCAudioConfig(); }
  std::vector<std::string> StereoCalls() const {
    return device_->CallsOf({"SetStereoRecording", "SetStereoPlayout"});
  }
  // The application callbacks posted so far.
  std::vector<std::string> Events() {
    dispatcher_->OnStatisticsLog(RTC_FROM_HERE, "mark");
    for (int i = 0; i < 500; ++i) {
      auto entries = journal_.entries();
      if (!entries.empty() && entries.back() == "OnStatisticsLog(mark)") {
        entries.pop_back();
        journal_.Clear();
        return entries;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "callbacks did not arrive";
    return {};
  }

  const std::string root_ = ::testing::TempDir() + "vela-audio-controls-" + std::to_string(getpid());
  std::shared_ptr<vela::testing::ScriptedDeviceCtl> device_ = std::make_shared<vela::testing::ScriptedDeviceCtl>();
  std::shared_ptr<ScriptedDeviceFactory> factory_;
  std::shared_ptr<PublishCallLog> log_ = std::make_shared<PublishCallLog>();
  std::shared_ptr<FakePublishHost> host_ = std::make_shared<FakePublishHost>(log_);
  std::shared_ptr<EngineAudioControls> audio_ = std::make_shared<EngineAudioControls>(host_);
  std::shared_ptr<EventDispatcher> dispatcher_ = std::make_shared<EventDispatcher>();
  test::Journal journal_;
  test::RecordingEventListener listener_{&journal_};
  zuv::base::AudioCaptureFormat saved_format_;
  vela::testing::LineRecorder lines_;
};

TEST(EngineAudioProfileTable, EveryProfileAndTheFallbackRow) {
  struct Row {
    int profile;
    int channels;
    int rate;
    int bitrate;
    bool stereo;
  };
  const Row kRows[] = {
      {0, 1, 16000, 24000, false}, {1, 1, 48000, 64000, false}, {2, 1, 48000, 96000, false},
      {3, 2, 48000, 80000, true},  {4, 2, 48000, 128000, true}, {5, 1, 48000, 64000, false},
      {9, 1, 48000, 64000, false}, {-1, 1, 48000, 64000, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.profile);
    const EngineAudioControls::AudioProfile profile = EngineAudioControls::ProfileFor(row.profile);
    EXPECT_EQ(profile.channels, row.channels);
    EXPECT_EQ(profile.sample_rate, row.rate);
    EXPECT_EQ(profile.max_bitrate_bps, row.bitrate);
    EXPECT_EQ(profile.stereo, row.stereo);
  }
}

// Construction switches stereo off and makes the objects; release gives
// them back.
TEST_F(EngineAudioControlsTest, InitMakesTheObjectsWithStereoOff) {
  EXPECT_EQ(audio_->SetPlayoutSignalVolume(50), -1) << "no audio engine before Init";
  EXPECT_EQ(lines_.Count("SetPlayoutSignalVolume audio_engine_ null"), 1u);
  audio_->Init();
  EXPECT_EQ(device_->CallsOf({"GetCustomizedAudioDevice", "SetStereoRecording", "SetStereoPlayout"}),
            (std::vector<std::string>{"GetCustomizedAudioDevice()", "SetStereoRecording(false)",
                                      "SetStereoPlayout(false)"}));
  EXPECT_NE(audio_->audio_data_observer(), nullptr);
  EXPECT_EQ(audio_->SetPlayoutSignalVolume(50), 0);
  audio_->Release();
  EXPECT_EQ(audio_->audio_data_observer(), nullptr);
  EXPECT_EQ(audio_->SetPlayoutSignalVolume(60), -1);
  EXPECT_EQ(audio_->GetPlayoutSignalVolume(), 50);
}

// Profile and scene: capture format, bitrate, processing stereo, device
// stereo only where available, music mode and voice processing.
TEST_F(EngineAudioControlsTest, SetAudioProfileAppliesTheRowAndTheScene) {
  audio_->Init();
  struct Case {
    int profile;
    int scene;
    bool playout_stereo_available;
    std::vector<std::string> stereo_calls;
    int channels;
    int rate;
    int bitrate;
    bool music;
  };
  const Case kCases[] = {
      {3, 0, true, {"SetStereoRecording(true)", "SetStereoPlayout(true)"}, 2, 48000, 80000, false},
      {4, 0, false, {"SetStereoRecording(true)"}, 2, 48000, 128000, false},
      {9, 1, true, {"SetStereoRecording(false)", "SetStereoPlayout(false)"}, 1, 48000, 64000, true},
      {0, 0, true, {"SetStereoRecording(false)", "SetStereoPlayout(false)"}, 1, 16000, 24000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "profile " << c.profile << ", scene " << c.scene);
    if (c.playout_stereo_available)
      device_->ClearResult("StereoPlayoutIsAvailable");
    else
      device_->SetResult("StereoPlayoutIsAvailable", -1);
    device_->ClearCalls();
    EXPECT_EQ(audio_->SetAudioProfile(c.profile, c.scene), 0);
    EXPECT_EQ(StereoCalls(), c.stereo_calls);
    EXPECT_EQ(zuv::base::GetAudioCaptureFormat().channels, c.channels);
    EXPECT_EQ(zuv::base::GetAudioCaptureFormat().sample_rate, c.rate);
    EXPECT_EQ(Arc().audio_max_encode_bitrate_bps, c.bitrate);
    EXPECT_EQ(Arc().music_mode, c.music);
    const ApmConfig apm = Apm();
    EXPECT_EQ(apm.pipeline.multi_channel_capture, c.channels == 2);
    EXPECT_EQ(apm.pipeline.multi_channel_render, c.channels == 2);
    EXPECT_EQ(apm.gain_controller1.enabled, !c.music);
    EXPECT_EQ(apm.high_pass_filter.enabled, !c.music);
    EXPECT_EQ(audio_->audio_scene(), c.scene);
  }
  // Another scene is only stored.
  EXPECT_EQ(audio_->SetAudioProfile(1, 5), 0);
  EXPECT_EQ(audio_->audio_scene(), 5);
  EXPECT_FALSE(Arc().music_mode);
}

// Denoise modes in each scene; a mode outside 0..2 is refused and changes
// nothing.
TEST_F(EngineAudioControlsTest, DenoiseFollowsTheSceneAndRefusesUnknownModes) {
  audio_->Init();
  struct Case {
    int scene;
    int mode;
    bool enabled;
    ApmConfig::NoiseSuppression::Level level;
  };
  const Case kCases[] = {
      {0, 1, true, ApmConfig::NoiseSuppression::kHigh},  {0, 2, true, ApmConfig::NoiseSuppression::kVeryHigh},
      {0, 0, false, ApmConfig::NoiseSuppression::kHigh}, {1, 1, true, ApmConfig::NoiseSuppression::kLow},
      {1, 2, true, ApmConfig::NoiseSuppression::kLow},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "scene " << c.scene << ", mode " << c.mode);
    audio_->SetAudioProfile(1, c.scene);
    RtcEngineAudioDenoiseOptions options;
    options.mode = static_cast<RtcEngineAudioDenoiseMode>(c.mode);
    EXPECT_EQ(audio_->SetAudioDenoise(options), 0);
    EXPECT_EQ(Apm().noise_suppression.enabled, c.enabled);
    if (c.enabled) {
      EXPECT_EQ(Apm().noise_suppression.level, c.level);
    }
  }
  // The denoise of the old scene stays until denoise is set again.
  audio_->SetAudioProfile(1, 0);
  RtcEngineAudioDenoiseOptions on;
  on.mode = static_cast<RtcEngineAudioDenoiseMode>(2);
  audio_->SetAudioDenoise(on);
  const ApmConfig before = Apm();
  for (int mode : {3, -1}) {
    RtcEngineAudioDenoiseOptions bad;
    bad.mode = static_cast<RtcEngineAudioDenoiseMode>(mode);
    EXPECT_EQ(audio_->SetAudioDenoise(bad), -1);
  }
  EXPECT_EQ(lines_.Count("SetAudioDenoise failed, mode out of range[0-2]"), 2u);
  EXPECT_EQ(Apm().noise_suppression.enabled, before.noise_suppression.enabled);
  EXPECT_EQ(Apm().noise_suppression.level, before.noise_suppression.level);
  EXPECT_EQ(log_->Count("host:ReportApiEvent SetAudioDenoise (null) (null)"), 8);
}

// Volumes 0..200 reach the processing control; others are refused with
// their log line and leave the stored value.
TEST_F(EngineAudioControlsTest, SignalVolumesKeepTheirBounds) {
  audio_->Init();
  auto control = factory_->GetPeerConnectionDependencyFactory()->audio_processing_control();
  struct Case {
    int volume;
    int result;
    int stored;
  };
  const Case kCases[] = {{50, 0, 50}, {-1, -1, 50}, {201, -1, 50}, {200, 0, 200}, {0, 0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(audio_->SetPlayoutSignalVolume(c.volume), c.result);
    EXPECT_EQ(audio_->GetPlayoutSignalVolume(), c.stored);
    EXPECT_EQ(control->playout_signal_volume(), c.stored);
    EXPECT_EQ(audio_->SetRecordingSignalVolume(c.volume), c.result);
    EXPECT_EQ(audio_->GetRecordingSignalVolume(), c.stored);
    EXPECT_EQ(control->recording_signal_volume(), c.stored);
  }
  EXPECT_EQ(lines_.Count("SetPlayoutSignalVolume failed, volume out of range[0-200]"), 2u);
  EXPECT_EQ(lines_.Count("SetRecordingSignalVolume failed, volume out of range[0-200]"), 2u);
}

TEST_F(EngineAudioControlsTest, SetParametersTable) {
  audio_->Init();
  std::filesystem::create_directories(root_ + "/velartc_1");
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->log_dir = root_ + "/velartc_1";
  }
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    const char* text;  // null: a null text
    bool log_dir_ok;
    int result;
    std::vector<std::string> host_calls;  // EnableVideoDump lines
    const char* log_line;
    int route_mode;
  };
  const Case kCases[] = {
      {"null", nullptr, true, -1, {}, "SetParameters, params is empty.", 0},
      {"empty", "", true, -1, {}, "SetParameters, params is empty.", 0},
      {"unparsable", "{\"video_dump_config\":{", true, -1, {}, "Cannot parse params: ", 0},
      {"trailing text", "{} x", true, -1, {}, "Cannot parse params: ", 0},
      {"array", "[{\"video_dump_config\":{\"enable\":true}}]", true, 0, {}, "SetParameters, params json: ", 0},
      {"empty video dump object", "{\"video_dump_config\":{}}", true, 0, {"host:EnableVideoDump 0"},
       "SetParameters, params json: ", 0},
      {"video dump on", "{\"video_dump_config\":{\"enable\":true}}", true, 0, {"host:EnableVideoDump 1"},
       "SetParameters, video dump enable: 1", 0},
      {"wrong member types", "{\"video_dump_config\":{\"enable\":\"yes\"},\"default_audio_route_config\":[3]}", true,
       0, {"host:EnableVideoDump 0"}, "SetParameters, params json: ", 0},
      {"wrong section type", "{\"video_dump_config\":true,\"default_audio_route_config\":{\"audio_route_mode\":\"2\"}}",
       true, 0, {}, "SetParameters, params json: ", 0},
      {"route mode", "{\"default_audio_route_config\":{\"audio_route_mode\":2}}", true, 0, {},
       "SetParameters, audio route mode: 2", 2},
      {"dump folder failure", "{\"audio_dump_config\":{\"enable\":true},\"video_dump_config\":{\"enable\":true}}", false,
       -1, {}, "SetParameters, GetLogDirPath path failed, path: ", 0},
      {"dump off without folder", "{\"audio_dump_config\":{\"enable\":false},\"video_dump_config\":{\"enable\":true}}",
       false, 0, {"host:EnableVideoDump 1"}, "SetParameters, audio dump path: ", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    factory_->mvx_config()->ChangeArcRTCAudioConfig([](vela::media::ArcRTCAudioConfig& a) { a.audio_session_route_mode = 0; });
    {
      std::lock_guard<std::mutex> lock(host_->mutex);
      host_->log_dir_ok = c.log_dir_ok;
    }
    log_->Clear();
    vela::testing::LineRecorder lines;
    EXPECT_EQ(audio_->SetParameters(c.text), c.result);
    EXPECT_EQ(log_->With("host:EnableVideoDump"), c.host_calls);
    EXPECT_EQ(lines.Count(c.log_line), 1u);
    EXPECT_EQ(Arc().audio_session_route_mode, c.route_mode);
  }

  // Deep nesting is refused before the parser recurses.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(audio_->SetParameters(deep.c_str()), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  std::string nested = "{\"video_dump_config\":{\"enable\":true},\"x\":";
  for (int i = 0; i < EngineAudioControls::kMaxJsonDepth - 1; ++i)
    nested += "[";
  for (int i = 0; i < EngineAudioControls::kMaxJsonDepth - 1; ++i)
    nested += "]";
  nested += "}";
  log_->Clear();
  EXPECT_EQ(audio_->SetParameters(nested.c_str()), 0) << "the deepest accepted nesting";
  EXPECT_EQ(log_->Count("host:EnableVideoDump 1"), 1);
  EXPECT_EQ(audio_->SetParameters(("[" + nested + "]").c_str()), -1);
}

// Secrets in the parameters never reach the log.
TEST_F(EngineAudioControlsTest, SetParametersMasksSecretsInItsLogLine) {
  vela::testing::LineRecorder lines;
  EXPECT_EQ(audio_->SetParameters("{\"token\":\"abc123secret\",\"video_dump_config\":{}}"), 0);
  EXPECT_EQ(audio_->SetParameters("{\"password\":\"hunter2\""), -1);
  EXPECT_EQ(lines.Count("abc123secret"), 0u);
  EXPECT_EQ(lines.Count("hunter2"), 0u);
  EXPECT_EQ(lines.Count("******"), 1u);
}

// The dump goes beside the session folders, never into the one that is
// uploaded; disabling stops it even when the folder cannot be had.
TEST_F(EngineAudioControlsTest, AudioDumpWritesBesideTheSessionFolders) {
  struct Folder {
    const char* log_dir;
    const char* dump;
  };
  const Folder kFolders[] = {
      {"/logs/velartc_2024-05-01T093005042", "/logs/audio_dump"},
      {"/logs/velartc_2024-05-01T093005042/", "/logs/audio_dump"},
      {"/logs", "/logs/audio_dump"},
      {"/logs/", "/logs/audio_dump"},
  };
  for (const Folder& f : kFolders)
    EXPECT_EQ(EngineAudioControls::AudioDumpFolderFor(f.log_dir), f.dump) << f.log_dir;

  audio_->Init();
  const std::string session = root_ + "/velartc_2026-12-18T070000000";
  std::filesystem::create_directories(session);
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->log_dir = session;
  }
  auto control = factory_->GetPeerConnectionDependencyFactory()->audio_processing_control();
  EXPECT_EQ(audio_->EnableAudioDump(true), 0);
  EXPECT_EQ(control->lighting_path(), root_ + "/audio_dump");
  // 10 ms of capture through the processing modules reach their dumps: each
  // module opens its microphone file as the first frame initialises it.
  const webrtc::StreamConfig format(48000, 1);
  std::vector<int16_t> in(480, 1000);
  std::vector<int16_t> out(480);
  ASSERT_EQ(control->apm()->ProcessStream(in.data(), format, format, out.data()), 0);
  size_t microphone_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/audio_dump"))
    microphone_files += entry.path().filename().string().ends_with("_mic.wav");
  EXPECT_GE(microphone_files, 1u);
  EXPECT_TRUE(std::filesystem::is_empty(session));
  EXPECT_EQ(audio_->EnableAudioDump(false), 0);
  EXPECT_EQ(control->lighting_path(), "");

  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->log_dir_ok = false;
  }
  EXPECT_EQ(audio_->EnableAudioDump(false), 0);
  EXPECT_EQ(audio_->SetParameters("{\"audio_dump_config\":{\"enable\":true}}"), -1);
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->log_dir_ok = true;
  }
  EXPECT_EQ(audio_->SetParameters("{\"audio_dump_config\":{\"enable\":true}}"), 0);
  EXPECT_EQ(control->lighting_path(), root_ + "/audio_dump");
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->log_dir_ok = false;
  }
  EXPECT_EQ(audio_->EnableAudioDump(true), -1);
  EXPECT_EQ(lines_.Count("EnableAudioDump, GetLogDirPath path failed, path: "), 1u);
  EXPECT_EQ(control->lighting_path(), root_ + "/audio_dump") << "a refused enable changes nothing";
  EXPECT_EQ(audio_->EnableAudioDump(false), 0);
  EXPECT_EQ(control->lighting_path(), "") << "disabling works without a folder";

  // A folder that cannot be made (a file stands in its place).
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->log_dir_ok = true;
  }
  std::filesystem::remove_all(root_ + "/audio_dump");
  std::ofstream(root_ + "/audio_dump") << "x";
  EXPECT_EQ(audio_->EnableAudioDump(true), -1);
  EXPECT_EQ(control->lighting_path(), "");
}

// First-packet items: a JSON object with a non-empty string "uid" reports
// it; anything else reports nothing.
TEST_F(EngineAudioControlsTest, FirstAudioPacketItemsReportTheirUser) {
  struct Case {
    std::string payload;
    bool reported;
  };
  const Case kCases[] = {
      {"{\"uid\":\"u1\",\"ssrc\":7}", true},
      {"{\"uid\":\"\"}", false},
      {"{\"uid\":17}", false},
      {"{\"user\":\"u1\"}", false},
      {"[\"u1\"]", false},
      {"\"u1\"", false},
      {"{\"uid\":\"u1\"", false},
      {"", false},
      {std::string(100000, '{'), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    vela::media::StatsItem item("audio_recv", 1, EngineAudioControls::kFirstAudioPacketReceivedCode, "first_packet",
                                c.payload);
    audio_->HandleAudioRecvStreamFirstPacketEvent(item);
    std::vector<std::string> expected;
    if (c.reported)
      expected.push_back(test::Call("OnFirstAudioPacketReceived", "u1", 0));
    EXPECT_EQ(Events(), expected);
  }
  audio_->OnFirstAudioPacketSend(1);
  audio_->OnFirstAudioPacketReceived("u2", "s2", 1);
  audio_->OnAudioDeviceError(1101, "no mic");
  RtcEngineAudioMixingStatusConfig mixing;
  mixing.state = 2;
  mixing.fileName = "a.wav";
  audio_->OnAudioMixingStateChanged(mixing);
  EXPECT_EQ(Events(), (std::vector<std::string>{test::Call("OnFirstAudioPacketSend", 0),
                                                test::Call("OnFirstAudioPacketReceived", "u2", 0),
                                                test::Call("OnOccurError", 1101, "no mic"),
                                                test::Call("OnAudioMixingStateChanged", 2, "a.wav")}));
  // Without a dispatcher nothing is posted anywhere.
  host_->dispatcher.reset();
  audio_->OnFirstAudioPacketSend(1);
  vela::media::StatsItem item("audio_recv", 1, EngineAudioControls::kFirstAudioPacketReceivedCode, "first_packet",
                              "{\"uid\":\"u1\"}");
  audio_->HandleAudioRecvStreamFirstPacketEvent(item);
  EXPECT_TRUE(Events().empty());
}

// Recording and playout wishes through the device manager: custom capture
// and render leave the devices alone, the external renderer keeps playout
// running, and a restart repeats only what is wished.
TEST_F(EngineAudioControlsTest, RecordingAndPlayoutWishes) {
  auto manager = std::make_shared<RtcEngineAudioDeviceManagerImpl>(nullptr, false);
  manager->Init(manager, device_.get());
  host_->audio_device_manager = manager;
  const std::vector<std::string> kDeviceOps = {"StartAudioRecording", "StopAudioRecording", "StartAudioPlayout",
                                               "StopAudioPlayout"};
  device_->ClearCalls();

  audio_->StartAudioRecording();
  audio_->StartAudioPlayout();
  EXPECT_EQ(device_->CallsOf(kDeviceOps),
            (std::vector<std::string>{"StartAudioRecording()", "StartAudioPlayout()"}));
  EXPECT_TRUE(audio_->recording_started());
  EXPECT_TRUE(audio_->playout_started());

  device_->ClearCalls();
  audio_->SetCustomAudioFlags(false, false, true);
  audio_->StopAudioPlayout();
  EXPECT_TRUE(device_->CallsOf(kDeviceOps).empty()) << "the external renderer needs the device";
  EXPECT_FALSE(audio_->playout_started());

  audio_->SetCustomAudioFlags(false, false, false);
  audio_->MaybeNeedRestartAudioRecording();
  audio_->MaybeNeedRestartAudioPlayout();
  EXPECT_EQ(lines_.Count("MaybeNeedRestartAudioPlayout"), 1u);
  EXPECT_EQ(lines_.Count("StartAudioPlayout"), 1u) << "playout is not wished: no restart";
  EXPECT_EQ(lines_.Count("StartAudioRecording"), 2u);

  audio_->StopAudioRecording();
  audio_->StopAudioPlayout();
  device_->ClearCalls();
  audio_->SetCustomAudioFlags(true, true, false);
  audio_->StartAudioRecording();
  audio_->StartAudioPlayout();
  EXPECT_TRUE(device_->CallsOf(kDeviceOps).empty()) << "custom devices replace the real ones";
  EXPECT_TRUE(audio_->recording_started());
  EXPECT_TRUE(audio_->playout_started());
  audio_->StopAudioRecording();
  EXPECT_FALSE(audio_->recording_started());
  host_->audio_device_manager.reset();
}

TEST_F(EngineAudioControlsTest, MuteAndPublishSwitchesWithoutTheirUnits) {
  EXPECT_EQ(audio_->MuteRecordingData(true), 0);
  EXPECT_EQ(device_->CallsOf({"SetMicrophoneDataMute"}), (std::vector<std::string>{"SetMicrophoneDataMute(true)"}));
  EXPECT_EQ(audio_->PublishLocalAudioStream(true), -1);
  EXPECT_EQ(audio_->PublishLocalVideoStream(true), -1);
  EXPECT_FALSE(audio_->IsLocalAudioStreamPublished());
  EXPECT_FALSE(audio_->IsLocalVideoStreamPublished());
  EXPECT_FALSE(audio_->IsScreenSharePublished());
  host_->zuv_factory.reset();
  EXPECT_EQ(audio_->MuteRecordingData(false), 0);
  EXPECT_EQ(device_->CallsOf({"SetMicrophoneDataMute"}).size(), 1u);
}

}  // namespace
}  // namespace vela::rtc
