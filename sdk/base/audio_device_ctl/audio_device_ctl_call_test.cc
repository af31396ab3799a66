// A call on real devices: two dependency factories whose platform devices
// run against a private PulseAudio server (tone microphones micA 440 Hz and
// micB 660 Hz, null sinks spkA and spkB) select their devices by id through
// DeviceCtlProxy and talk over two one-way peer-connection calls on
// 127.0.0.1. Checked on the sinks' monitors: each side hears the other's
// microphone, the recording device test puts A's microphone on A's speaker,
// and a WAV file made here plays on spkA and ends with one OnPlayFileEnded.
// Both with the device control's own path and with the audio device
// controller ("enable_audio_device_thread").
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/pc/loopback_call.h"
#include "sdk/base/audio_device_ctl/file_audio_player.h"
#include "sdk/base/audio_engine/audio_call_test_util.h"
#include "sdk/base/device_ctl/audio_device_collection.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "sdk/base/device_ctl/device_ctl_proxy.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;
using vela::media::MvxConfig;
using vela::testing::PulseRig;
using vela::testing::ToneAmplitudeNear;

constexpr double kMicA = 440;
constexpr double kMicB = 660;
constexpr double kFileHz = 1000;
// Amplitude (fraction of full scale) above which a tone counts as heard;
// the microphones play at about 0.3 or more (PulseAudio's default amplitudes).
constexpr double kHeard = 0.02;

class EndCounter : public AudioFileObserver {
 public:
  void OnPlayFileEnded(int32_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.push_back(id);
  }
  std::vector<int32_t> ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> ended_;
};

struct Side {
  std::shared_ptr<MvxConfig> config = std::make_shared<MvxConfig>();
  std::shared_ptr<PeerConnectionDependencyFactory> factory;
  std::shared_ptr<DeviceCtl> ctl;
  std::shared_ptr<DeviceCtlProxy> proxy;
};

class AudioDeviceCtlCallTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    // Tone microphones, not sine sources: a sine source hands its audio over
    // in blocks of 2 s, so the recording device test (which plays each block
    // as it is captured) left spkA silent for most of a second at a time.
    rig_ = PulseRig::Start({.sinks = {"spkA", "spkB"},
                            .tone_microphones = {{"micA", static_cast<int>(kMicA)},
                                             {"micB", static_cast<int>(kMicB)}}},
                           &why);
    if (!rig_) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
    SdkThread::Init();
    for (Side* side : {&a_, &b_}) {
      side->config->UpdateGrayConfig("audio_device_optimize", true);
      side->config->UpdateGrayConfig("enable_optimize_audio_device", true);
      side->config->UpdateGrayConfig("enable_audio_device_thread", GetParam());
      PcFactoryEnvironment env;
      env.loopback_only = true;
      env.audio_device = vela::media::AudioDeviceChoice::kPlatform;
      side->factory =
          PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false, side->config, env);
      ASSERT_TRUE(side->factory);
      side->ctl = DeviceCtlImpl::Create(side->config, side->factory, nullptr);
      ASSERT_EQ(side->ctl->Init(), 0);
      side->proxy = std::make_shared<DeviceCtlProxy>(side->config);
      side->proxy->SetImpl(side->ctl);
    }
    ASSERT_EQ(a_.proxy->SetRecordingDevice(std::string("micA")), 0);
    ASSERT_EQ(a_.proxy->SetPlayoutDevice(std::string("spkA")), 0);
    ASSERT_EQ(b_.proxy->SetRecordingDevice(std::string("micB")), 0);
    ASSERT_EQ(b_.proxy->SetPlayoutDevice(std::string("spkB")), 0);
    std::string current;
    EXPECT_EQ(a_.proxy->GetCurrentRecordingDevice(current), 0);
    EXPECT_EQ(current, "micA");

    a_to_b_ = StartCall(a_, b_);
    b_to_a_ = StartCall(b_, a_);
    ASSERT_TRUE(a_to_b_ && b_to_a_);
    std::this_thread::sleep_for(800ms);  // past the jitter buffers' start
  }

  std::unique_ptr<vela::media::LoopbackCall> StartCall(Side& from, Side& to) {
    vela::media::LoopbackCallConfig config;
    config.width = 160;
    config.height = 90;
    config.fps = 10;
    config.caller_factory = from.factory->GetPeerConnectionFactory().get();
    config.callee_factory = to.factory->GetPeerConnectionFactory().get();
    auto call = std::make_unique<vela::media::LoopbackCall>(config);
    if (!call->Start() || !call->WaitConnected(10000)) {
      ADD_FAILURE() << call->error();
      return nullptr;
    }
    return call;
  }

  // A second of a sink's monitor, the last half analysed.
  std::vector<int16_t> Hear(const char* sink) { return testing::HearSink(*rig_, sink); }

  void TearDown() override {
    for (auto* call : {&a_to_b_, &b_to_a_}) {
      if (*call) (*call)->Stop();
      call->reset();
    }
    for (Side* side : {&a_, &b_}) {
      if (side->ctl) side->ctl->Uninit();
      side->proxy.reset();
      side->ctl.reset();
      side->factory.reset();
    }
    if (rig_) SdkThread::Uninit();
    for (const auto& f : files_) std::remove(f.c_str());
    rig_.reset();
  }

  std::unique_ptr<PulseRig> rig_;
  Side a_;
  Side b_;
  std::unique_ptr<vela::media::LoopbackCall> a_to_b_;
  std::unique_ptr<vela::media::LoopbackCall> b_to_a_;
  std::vector<std::string> files_;
};

TEST_P(AudioDeviceCtlCallTest, EachSideHearsTheOtherThenAFile) {
  // Each direction: the far microphone's tone dominates the near speaker.
  const auto at_b = testing::HearToneOnSink(*rig_, "spkB", kMicA);
  const auto at_a = testing::HearToneOnSink(*rig_, "spkA", kMicB);
  EXPECT_NEAR(vela::testing::FindDominantTone(at_b, 48000).frequency_hz, kMicA, 5);
  EXPECT_NEAR(vela::testing::FindDominantTone(at_a, 48000).frequency_hz, kMicB, 5);
  EXPECT_LT(ToneAmplitudeNear(at_a, 48000, kMicA), kHeard) << "A hears itself before the test";

  // A 1.5 s WAV made here plays on spkA and ends once.
  const std::string path = ::testing::TempDir() + "/vela_call_file.wav";
  std::ofstream(path, std::ios::binary)
      << vela::testing::WavBytes(vela::testing::MakeTone(kFileHz, 0.4, 16000, 24000), 16000);
  files_.push_back(path);
  auto ends = std::make_shared<EndCounter>();
  ASSERT_EQ(a_.proxy->RegisterAudioFileObserver(ends), 0);
  const int32_t id = a_.proxy->StartPlayingAudioFile(path, kFileFormatWav, 1, 16000, 1.0f);
  ASSERT_GT(id, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(ToneAmplitudeNear(Hear("spkA"), 48000, kFileHz), kHeard);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ends->ended().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);  // a second end would arrive by now
  EXPECT_EQ(ends->ended(), std::vector<int32_t>{id});
  EXPECT_LT(ToneAmplitudeNear(Hear("spkA"), 48000, kFileHz), kHeard);
}

// The recording device test: micA on spkA, beside B's tone.
TEST_P(AudioDeviceCtlCallTest, TheRecordingDeviceTestPlaysTheMicrophoneBesideTheCall) {
  ASSERT_EQ(a_.proxy->StartRecordingDeviceTest(), 0);
  std::this_thread::sleep_for(300ms);
  const auto testing_a = Hear("spkA");
  EXPECT_GT(ToneAmplitudeNear(testing_a, 48000, kMicA), kHeard);
  EXPECT_GT(ToneAmplitudeNear(testing_a, 48000, kMicB), kHeard);
  ASSERT_EQ(a_.proxy->StopRecordingDeviceTest(), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(ToneAmplitudeNear(Hear("spkA"), 48000, kMicA), kHeard);
}

INSTANTIATE_TEST_SUITE_P(Paths, AudioDeviceCtlCallTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "controller" : "device_control");
                         });

}  // namespace
}  // namespace zuv::base

namespace zuv::base {
namespace {

// One side over the platform device, with the audio device controller.
struct ControlledSide {
  std::shared_ptr<MvxConfig> config = std::make_shared<MvxConfig>();
  std::shared_ptr<PeerConnectionDependencyFactory> factory;
  std::shared_ptr<DeviceCtl> ctl;
  std::shared_ptr<DeviceCtlProxy> proxy;

  bool Make() {
    config->UpdateGrayConfig("enable_audio_device_thread", true);
    PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = vela::media::AudioDeviceChoice::kPlatform;
    factory = PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false, config, env);
    if (!factory) return false;
    ctl = DeviceCtlImpl::Create(config, factory, nullptr);
    ctl->Init();
    proxy = std::make_shared<DeviceCtlProxy>(config);
    proxy->SetImpl(ctl);
    return true;
  }
  ~ControlledSide() {
    if (ctl) ctl->Uninit();
    proxy.reset();
    ctl.reset();
    factory.reset();
  }
};

int32_t CountOf(AudioDeviceCollection* devices) {
  if (!devices) return -1;
  const int32_t count = devices->GetCount();
  devices->Release();
  return count;
}

// Every answer within a bound: a dead server must not hang a caller.
template <class F>
auto Timed(F&& f) {
  const auto begin = std::chrono::steady_clock::now();
  auto answer = f();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  return answer;
}

// The dead-server cases' server: a speaker and a microphone.
std::unique_ptr<PulseRig> StartServerWithDevices(std::string* why) {
  return PulseRig::Start({.sinks = {"spkA"}, .sine_sources = {{"micA", 440}}}, why);
}

// Kills the server and gives the module time to notice.
void KillServer(PulseRig& rig) {
  rig.Kill();
  std::this_thread::sleep_for(300ms);
}

// Starts the server again and initialises the module anew, which
// reconnects it.
void RestartAndReinitialise(PulseRig& rig, DeviceCtl& ctl) {
  std::string why;
  ASSERT_TRUE(rig.Restart(&why)) << why;
  EXPECT_EQ(ctl.Uninit(), 0);
  EXPECT_EQ(ctl.Init(), 0);
}

TEST(AudioDeviceCtlDeviceChanges, ServerKilledGivesAnswersAndARestartResumes) {
  std::string why;
  auto rig = StartServerWithDevices(&why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  ControlledSide side;
  ASSERT_TRUE(side.Make());
  DeviceCtl& ctl = *side.proxy;
  ASSERT_EQ(ctl.SetPlayoutDevice(std::string("spkA")), 0);
  ASSERT_EQ(ctl.StartAudioPlayout(), 0);

  KillServer(*rig);
  // Defined answers, whatever they are, and no crash.
  Timed([&] { return ctl.PlayoutDevices(); });
  Timed([&] { return CountOf(ctl.EnumeratePlayoutDevices()); });
  Timed([&] { return ctl.SetPlayoutDevice(std::string("spkA")); });
  Timed([&] { return ctl.StopAudioPlayout(); });
  Timed([&] { return ctl.StartAudioPlayout(); });
  Timed([&] { return ctl.IsInitialized(); });

  // The module reconnects when it is initialised again.
  ASSERT_NO_FATAL_FAILURE(RestartAndReinitialise(*rig, ctl));
  EXPECT_EQ(ctl.SetPlayoutDevice(std::string("spkA")), 0);
  EXPECT_EQ(ctl.StartAudioPlayout(), 0);
  EXPECT_TRUE(ctl.Playing());
  EXPECT_GE(CountOf(ctl.EnumeratePlayoutDevices()), 2);  // "default" and spkA
}

// The capture side of the case above. A stop after the server's death cannot
// disconnect the module's stream; it must still release the stream and its
// buffer, which the next start would otherwise replace and lose (a leak that
// LeakSanitizer reports at the process's exit).
TEST(AudioDeviceCtlDeviceChanges, RecordingStoppedOnADeadServerRestartsOnTheNewOne) {
  std::string why;
  auto rig = StartServerWithDevices(&why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  ControlledSide side;
  ASSERT_TRUE(side.Make());
  DeviceCtl& ctl = *side.proxy;
  ASSERT_EQ(ctl.SetRecordingDevice(std::string("micA")), 0);
  ASSERT_EQ(ctl.StartAudioRecording(), 0);
  ASSERT_TRUE(ctl.Recording());

  KillServer(*rig);
  Timed([&] { return ctl.StopAudioRecording(); });
  EXPECT_FALSE(ctl.Recording());

  ASSERT_NO_FATAL_FAILURE(RestartAndReinitialise(*rig, ctl));
  EXPECT_EQ(ctl.SetRecordingDevice(std::string("micA")), 0);
  EXPECT_EQ(ctl.StartAudioRecording(), 0);
  EXPECT_TRUE(ctl.Recording());
  EXPECT_EQ(ctl.StopAudioRecording(), 0);
}

TEST(AudioDeviceCtlDeviceChanges, NoServerMeansNoDevicesAndDefinedAnswers) {
  const char* previous = getenv("PULSE_SERVER");
  const std::string saved = previous ? previous : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/vela-no-server", 1);
  {
    ControlledSide side;
    ASSERT_TRUE(side.Make());
    DeviceCtl& ctl = *side.proxy;
    // ALSA without sound hardware (or the silent stand-in): no devices.
    EXPECT_EQ(Timed([&] { return CountOf(ctl.EnumerateRecordDevices()); }), 0);
    EXPECT_EQ(Timed([&] { return CountOf(ctl.EnumeratePlayoutDevices()); }), 0);
    EXPECT_EQ(Timed([&] { return ctl.SetPlayoutDevice(std::string("spkA")); }), -1);
    std::string id = "stale";
    EXPECT_EQ(Timed([&] { return ctl.GetCurrentPlayoutDevice(id); }), 0);
    Timed([&] { return ctl.StartAudioPlayout(); });
    Timed([&] { return ctl.StartAudioRecording(); });
  }
  if (previous) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace zuv::base
