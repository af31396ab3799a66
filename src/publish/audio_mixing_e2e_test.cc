// File mixing end to end: an engine made by RtcEngine::Create on the devices
// of a private PulseAudio server (null sink "spk", microphone "mic"), a plain
// peer connection on 127.0.0.1 as the far end receiving a track of the
// engine's own peer-connection factory. The mixing runs over the engine's SDK
// factory: the real decoder, pushed-audio sources and device control.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/media_stream_interface.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "sdk/base/factory/zuv_factory.h"
#include "src/publish/engine_audio_mixing_manager_impl.h"
#include "src/publish/engine_audio_mixing_test_support.h"
#include "src/publish/engine_publish_subscribe_impl.h"
#include "testing/audio_files/audio_files.h"
#include "testing/audio_files/tone_set_suite.h"
#include "testing/common/engine_audio_call.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/pulse_rig_platform.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"

namespace vela::publish_e2e {
namespace {

using vela::rtc::RtcEngineAudioMixingConfig;
using vela::rtc::test::RecordingObserver;
using vela::testing::EngineAudioCall;
using vela::testing::PulseRig;
using vela::testing::PulseRigOptions;
using Clock = std::chrono::steady_clock;

constexpr char kSpeaker[] = "spk";
constexpr char kMicrophone[] = "mic";
constexpr int kToneHz = 440;

// The far end's received audio (the remote track's sink), last second kept.
class FarEndTap : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
    if (bits != 16 || channels == 0) return;
    const int16_t* samples = static_cast<const int16_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = rate;
    for (size_t i = 0; i < frames; ++i) pcm_.push_back(samples[i * channels]);
    const size_t keep = static_cast<size_t>(rate);
    if (pcm_.size() > 2 * keep) pcm_.erase(pcm_.begin(), pcm_.end() - keep);
  }
  // 440 Hz amplitude over the last 500 ms (0 before enough arrived).
  double ToneAmplitude() {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = static_cast<size_t>(rate_) / 2;
    if (rate_ == 0 || pcm_.size() < n) return 0;
    return vela::testing::ToneAmplitudeNear(std::span<const int16_t>(pcm_).last(n), rate_, kToneHz, 10);
  }

 private:
  std::mutex mutex_;
  int rate_ = 0;
  std::vector<int16_t> pcm_;
};

// The application's listener: the mixing states it was told, in order.
class MixingListener : public vela::rtc::RtcEngineEventListener {
 public:
  void OnAudioMixingStateChanged(const vela::rtc::RtcEngineAudioMixingStatusConfig& s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(s.state);
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> states_;
};

class AudioMixingE2eTest : public vela::testing::ToneSetSuite {
 protected:
  static void SetUpTestSuite() {
    ToneSetSuite::SetUpTestSuite();
    if (::testing::Test::HasFatalFailure())
      return;
    vela::testing::ToneFile tone;
    tone.duration_ms = 30000;
    ASSERT_TRUE(vela::testing::WriteToneMp3(dir_->File("long.mp3"), tone));
  }

  void TearDown() override {
    manager_.reset();
    if (remote_track_) remote_track_->RemoveSink(&tap_);
    remote_track_ = nullptr;  // before the far end's factory goes
    call_.reset();
    if (engine_) RtcEngine::Destroy(engine_);
    engine_ = nullptr;
    vela::testing::StopPlatformPulse(rig_);
  }

  bool Start() {
    PulseRigOptions options;
    options.sinks = {kSpeaker};
    options.microphones = {kMicrophone};
    rig_ = vela::testing::StartPlatformPulse(options, kSpeaker, kMicrophone, &skip_why_);
    if (!rig_)
      return false;
    StageWorkDir();
    EngineTap::Install();
    engine_ = RtcEngine::Create(vela::e2e::kDefaultPathExtras);
    if (!engine_) {
      skip_why_ = "no engine";
      return false;
    }
    impl_ = EngineTap::Last().engine.lock();
    if (!impl_ || !impl_->GetZuvFactory()) return false;
    manager_ = vela::rtc::MakeAudioMixingManager(impl_->GetZuvFactory(), &observer_);
    return true;
  }

  bool Connect() {
    auto pcd = impl_->GetZuvFactory()->GetPeerConnectionDependencyFactory();
    if (!pcd) return false;
    auto track = pcd->CreateLocalAudioTrack("vela_audio_mixing_e2e", true);
    std::string why;
    call_ = EngineAudioCall::Start(
        *pcd, track,
        [this](rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
          auto remote = transceiver->receiver()->track();
          if (!remote || remote->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) return;
          remote_track_ =
              rtc::scoped_refptr<webrtc::AudioTrackInterface>(static_cast<webrtc::AudioTrackInterface*>(remote.get()));
          remote_track_->AddSink(&tap_);
        },
        &why);
    EXPECT_NE(call_, nullptr) << why;
    return call_ != nullptr;
  }

  // Waits until the far end's 440 Hz amplitude satisfies `pred`.
  template <typename Pred>
  bool FarEnd(Pred pred, int timeout_ms = 8000) {
    return Eventually([&] { return pred(tap_.ToneAmplitude()); }, timeout_ms, 50);
  }
  // The far end's 440 Hz amplitude averaged over a few readings.
  double SteadyFarEnd() {
    double sum = 0;
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      sum += tap_.ToneAmplitude();
    }
    return sum / 6;
  }

  vela::testing::ToneReading HearSpeaker() { return vela::testing::HearSink(*rig_, kSpeaker, 600, 400); }

  static RtcEngineAudioMixingConfig Config(bool publish, bool playout, int cycles = 1) {
    RtcEngineAudioMixingConfig c;
    c.publish = publish;
    c.playout = playout;
    c.cycles = cycles;
    return c;
  }

  MixingListener listener_;  // outlives the engine
  std::unique_ptr<PulseRig> rig_;
  std::string skip_why_;
  RtcEngine* engine_ = nullptr;
  std::shared_ptr<RtcEngineImpl> impl_;
  RecordingObserver observer_;
  std::unique_ptr<vela::rtc::RtcEngineAudioMixingManagerImpl> manager_;
  FarEndTap tap_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> remote_track_;
  std::unique_ptr<EngineAudioCall> call_;
};

// Every format is heard at the far end while it plays and not after stop.
TEST_F(AudioMixingE2eTest, PublishSideIsHeardAtTheFarEndForEveryFormat) {
  if (!Start()) GTEST_SKIP() << skip_why_;
  ASSERT_TRUE(Connect());
  int id = 0;
  for (const char* name : vela::testing::kToneSetFiles) {
    SCOPED_TRACE(name);
    ++id;
    ASSERT_EQ(manager_->CreateAudioMixing(id, File(name).c_str()), 0);
    ASSERT_EQ(manager_->StartAudioMixing(id, Config(true, false)), 0);
    EXPECT_TRUE(FarEnd([](double a) { return a > 0.05; })) << tap_.ToneAmplitude();
    ASSERT_EQ(manager_->StopAudioMixing(id), 0);
    EXPECT_TRUE(FarEnd([](double a) { return a < 0.005; }, 3000)) << tap_.ToneAmplitude();
  }
}

TEST_F(AudioMixingE2eTest, PlayoutSideIsHeardAtTheSpeaker) {
  if (!Start()) GTEST_SKIP() << skip_why_;
  ASSERT_TRUE(Connect());
  // Nothing is received in this call: the playout device runs on request.
  zuv::base::DeviceCtl* ctl = impl_->GetZuvFactory()->GetDeviceCtl();
  ctl->InitPlayout();
  ctl->StartPlayout();
  ASSERT_TRUE(Eventually([&] { return ctl->Playing(); }, 3000));
  ASSERT_EQ(manager_->CreateAudioMixing(1, File("long.mp3").c_str()), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config(false, true)), 0);
  vela::testing::ToneReading heard;
  for (int i = 0; i < 5 && std::abs(heard.frequency_hz - kToneHz) > 5; ++i) heard = HearSpeaker();
  EXPECT_NEAR(heard.frequency_hz, kToneHz, 5);
  EXPECT_GT(heard.rms, 0.05);
}

// Volume 50 with publish volume 80 is 0.4 of full volume at the far end;
// pause silences it with one 102, resume brings it back with 103; a second
// start reports 101 then 100.
TEST_F(AudioMixingE2eTest, VolumePauseResumeAndRestart) {
  if (!Start()) GTEST_SKIP() << skip_why_;
  ASSERT_TRUE(Connect());
  ASSERT_EQ(manager_->CreateAudioMixing(1, File("long.mp3").c_str()), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config(true, false)), 0);
  ASSERT_TRUE(FarEnd([](double a) { return a > 0.05; }));
  const double full = SteadyFarEnd();
  RtcEngineAudioMixingConfig config = Config(true, false);
  config.publishVolume = 80;
  config.startPosMs = 5000;
  ASSERT_EQ(manager_->StartAudioMixing(1, config), 0);
  ASSERT_EQ(manager_->SetAudioMixingVolume(1, 50), 0);
  ASSERT_TRUE(FarEnd([](double a) { return a > 0.02; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double scaled = SteadyFarEnd();
  EXPECT_NEAR(scaled / full, 0.4, 0.1) << scaled << " of " << full;
  printf("far end 440 Hz amplitude: full volume %.4f, volume 50 x publish 80 %.4f (%.2f)\n", full, scaled,
         scaled / full);

  const int64_t before = manager_->GetAudioMixingCurrentPosition(1);
  EXPECT_GE(before, 5000);
  ASSERT_EQ(manager_->PauseAudioMixing(1), 0);
  ASSERT_EQ(manager_->PauseAudioMixing(1), 0);
  EXPECT_TRUE(FarEnd([](double a) { return a < 0.005; }, 3000)) << tap_.ToneAmplitude();
  ASSERT_EQ(manager_->ResumeAudioMixing(1), 0);
  EXPECT_TRUE(FarEnd([](double a) { return a > 0.02; })) << tap_.ToneAmplitude();
  ASSERT_EQ(manager_->SetAudioMixingPosition(1, 20000), 0);
  EXPECT_GE(manager_->GetAudioMixingCurrentPosition(1), 20000);
  EXPECT_EQ(observer_.states(), (std::vector<int>{100, 101, 100, 102, 103}));
}

// cycles 2 plays the 2 s file twice (about 4 s of tone) with one 104.
TEST_F(AudioMixingE2eTest, CyclesPlayTwiceWithOneEnd) {
  if (!Start()) GTEST_SKIP() << skip_why_;
  ASSERT_TRUE(Connect());
  ASSERT_EQ(manager_->CreateAudioMixing(1, File("tone.mp3").c_str()), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config(true, false, 2)), 0);
  const auto begin = Clock::now();
  ASSERT_TRUE(observer_.WaitFor(vela::rtc::kAudioMixingEnded, 1, 10000));
  const auto played = Clock::now() - begin;
  EXPECT_GT(played, std::chrono::milliseconds(3300));
  EXPECT_LT(played, std::chrono::milliseconds(5500));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(observer_.Count(vela::rtc::kAudioMixingEnded), 1);
}

// With playout stopped (no one pulls the playout side) the publish side
// keeps flowing.
TEST_F(AudioMixingE2eTest, PublishKeepsFlowingWithPlayoutStopped) {
  if (!Start()) GTEST_SKIP() << skip_why_;
  ASSERT_TRUE(Connect());
  zuv::base::DeviceCtl* ctl = impl_->GetZuvFactory()->GetDeviceCtl();
  ctl->StopPlayout();
  ASSERT_FALSE(ctl->Playing());
  ASSERT_EQ(manager_->CreateAudioMixing(1, File("long.mp3").c_str()), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config(true, true)), 0);
  ASSERT_TRUE(FarEnd([](double a) { return a > 0.05; }));
  // Still there well after the playout source would have filled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GT(SteadyFarEnd(), 0.05);
  const int64_t position = manager_->GetAudioMixingCurrentPosition(1);
  EXPECT_GT(position, 1500);
}

// The engine hands out the manager; its states reach the application's
// listener in order, and the handle answers -1 once the engine is gone.
TEST_F(AudioMixingE2eTest, TheEngineHandleReportsToTheListener) {
  if (!Start()) GTEST_SKIP() << skip_why_;
  engine_->SetEngineEventListener(&listener_);
  vela::rtc::RtcEngineAudioMixingManager* handle = engine_->GetAudioMixingManager();
  ASSERT_NE(handle, nullptr) << "the engine hands out no mixing manager";
  ASSERT_EQ(handle->CreateAudioMixing(1, File("tone.mp3").c_str()), 0);
  ASSERT_EQ(handle->StartAudioMixing(1, Config(true, true)), 0);
  ASSERT_EQ(handle->PauseAudioMixing(1), 0);
  ASSERT_EQ(handle->ResumeAudioMixing(1), 0);
  ASSERT_EQ(handle->StopAudioMixing(1), 0);
  EXPECT_TRUE(Eventually([&] { return listener_.Get().size() >= 4; }, 3000));
  EXPECT_EQ(listener_.Get(), (std::vector<int>{100, 102, 103, 101}));
  RtcEngine::Destroy(engine_);
  engine_ = nullptr;
  EXPECT_EQ(handle->CreateAudioMixing(2, File("tone.mp3").c_str()), -1);
  EXPECT_EQ(handle->StartAudioMixing(1, Config(true, true)), -1);
}

}  // namespace
}  // namespace vela::publish_e2e
