// A call on the default path whose engines run the hardware-free audio
// device, its recorded data muted, and push a tone of their own as stereo
// external audio, with a raw audio observer on the remote users' audio, as
// an application without a sound card runs. That device lists no playout
// device, so registering the observer starts the engine's playout pump
// beside it. Seconds into the call
// (served settings, one-connection uplink, the server an SFU for audio),
// each engine's remote-user position carries the other's pushed tone,
// through the speaker's echo cancellation and noise suppression (both on).
// Before the device could hold its playout, the pump and the device both
// pulled the playout mix, in two formats, and the speaker's audio processing
// re-initialised every 10 ms: what it sent was silence after the first
// second.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <numbers>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/engine_onepc_stage.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::onepc_e2e {
namespace {

// Peer mode: the tone the peer pushes.
constexpr char kPushedHzEnv[] = "VELA_PUSHED_AUDIO_E2E_HZ";
constexpr int kRate = 48000;
constexpr int kChannels = 2;
// Pushed at 0.73 of full scale, alone: the device's capture is muted.
constexpr double kPushedAmplitude = 24000.0 / 32768;
// The raw observer's position of the remote users' audio.
constexpr unsigned kRemoteUserPosition = 0x10;

// Each one's pushed tone: clear of the device's 440 Hz and its harmonics
// (880, 1320, 1760 Hz), should its capture leak, and of each other.
constexpr int kAlicePushedHz = 1000;
constexpr int kBobPushedHz = 1500;

// The first channel of each remote user's audio at the remote-user
// position, its last second.
class RemoteUserTap : public vela::rtc::RtcEngineAudioFrameObserver {
 public:
  static constexpr size_t kKept = kRate;

  void OnCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnProcessCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnPublishAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnPlaybackAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnRemoteUserAudioFrame(const char* uid, vela::rtc::RtcEngineAudioFrame& frame) override {
    if (!uid || !frame.buffer || frame.bytesPerSample != 2 || frame.channels <= 0 || frame.samples <= 0 ||
        frame.samplesPerSec != kRate)
      return;
    const auto* pcm = static_cast<const int16_t*>(frame.buffer);
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<int16_t>& kept = users_[uid];
    for (int i = 0; i < frame.samples; ++i) kept.push_back(pcm[i * frame.channels]);
    while (kept.size() > kKept) kept.pop_front();
  }

  // The last `count` samples of `uid`'s audio; fewer when not yet there.
  std::vector<int16_t> Last(const std::string& uid, size_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = users_.find(uid);
    if (it == users_.end()) return {};
    const std::deque<int16_t>& kept = it->second;
    const size_t n = std::min(count, kept.size());
    return std::vector<int16_t>(kept.end() - static_cast<std::ptrdiff_t>(n), kept.end());
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<int16_t>> users_;
};

// The stage's peer, its engine on the hardware-free device, pushing its tone
// every 10 ms from a thread of its own with the remote-user observer
// registered and its device's recorded data muted. Command
// "remote <uid> <hz>..." -> "<dominant hz> <block median> <whole>...": of the
// last half second of `uid`'s audio, the strongest tone between 600 and
// 4000 Hz (above the device's 440 Hz), then for each `hz` the lower median
// of its amplitudes in the half second's 50 ms blocks and its amplitude over
// the whole (fractions of full scale); "none" before there is half a second.
// A block is short enough that a stretch of the audio by the listener's
// jitter buffer, which moves the tone's phase, costs one block, not the
// reading.
class PushingPeer {
 public:
  static constexpr size_t kReading = kRate / 2;
  static constexpr size_t kBlock = kRate / 20;

  PushingPeer() : hz_(std::stoi(Env(kPushedHzEnv))) {
    if (!peer_.ok()) return;
    RtcEngine* engine = peer_.engine();
    // The pushed tone goes alone: both test devices capture the same 440 Hz,
    // which each one's echo canceller takes for an echo of the other's, and
    // on a loaded machine it then suppressed the speaker's whole capture, the
    // pushed tone with it. The device still runs; pushed audio is still
    // mixed in.
    vela::rtc::RtcEngineAudioDeviceManager* devices = engine->GetAudioDeviceManager();
    set_up_ = devices && devices->SetRecordingDataMute(true) == 0 &&
              engine->SetExternalAudioSource(true, kRate, kChannels) == 0 &&
              engine->RegisterAudioFrameObserver(&tap_) == 0 &&
              engine->EnableAudioFrameObserver(true, kRemoteUserPosition) == 0;
    if (set_up_) pusher_ = std::thread([this] { Push(); });
  }
  ~PushingPeer() {
    running_ = false;
    if (pusher_.joinable()) pusher_.join();
    if (peer_.ok()) peer_.engine()->RegisterAudioFrameObserver(nullptr);
  }

  bool ok() const { return peer_.ok() && set_up_; }
  std::string why() const {
    return peer_.ok() ? "muting the capture, external audio or the observer refused" : peer_.why();
  }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command != "remote") return peer_.Handle(in, command);
    std::string uid;
    in >> uid;
    const std::vector<int16_t> last = tap_.Last(uid, kReading);
    if (last.size() < kReading) return "none";
    std::ostringstream out;
    out << vela::testing::FindDominantTone(last, kRate, 600, 4000).frequency_hz;
    for (double hz; in >> hz;) {
      std::vector<double> blocks;
      for (size_t at = 0; at + kBlock <= last.size(); at += kBlock) {
        block_meter_.Take(std::span<const int16_t>(last).subspan(at, kBlock));
        blocks.push_back(block_meter_.AmplitudeNear(hz));
      }
      std::sort(blocks.begin(), blocks.end());
      out << " " << blocks[(blocks.size() - 1) / 2] << " " << vela::testing::ToneAmplitudeNear(last, kRate, hz);
    }
    return out.str();
  }

 private:
  void Push() {
    constexpr int kSamples = kRate / 100;
    std::vector<int16_t> block(kSamples * kChannels);
    const double step = 2 * std::numbers::pi * hz_ / kRate;
    double phase = 0;
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      for (int i = 0; i < kSamples; ++i) {
        const auto v = static_cast<int16_t>(std::lround(kPushedAmplitude * 32767 * std::sin(phase)));
        for (int c = 0; c < kChannels; ++c) block[i * kChannels + c] = v;
        phase = std::fmod(phase + step, 2 * std::numbers::pi);
      }
      vela::rtc::RtcEngineAudioFrame frame;
      frame.bytesPerSample = 2;
      frame.samplesPerSec = kRate;
      frame.channels = kChannels;
      frame.samples = kSamples;
      frame.buffer = block.data();
      peer_.engine()->PushExternalAudioFrame(&frame);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }

  Peer peer_;
  const int hz_;
  RemoteUserTap tap_;
  vela::testing::ToneMeter block_meter_{kBlock, kRate};
  bool set_up_ = false;
  std::atomic<bool> running_{true};
  std::thread pusher_;
};

// A remote reading: the dominant tone, then for each tone asked for its
// 50 ms blocks' lower median and its amplitude over the half second.
struct Remote {
  double dominant_hz = -1;
  std::vector<double> medians;
  std::vector<double> amplitudes;
};

const bool kPushingPeerKind = vela::e2e::AddPeerKind("pushing", [] { return ServePeer<PushingPeer>(); });

class PushedAudioCallTest : public OnePcCallTest {
 protected:
  const char* PeerKind() const override { return "pushing"; }
  void AdjustServices(zuv::signal::test::LoopbackServices::Options& options) override {
    // Audio goes by the server's SFU where the channel offers it: the
    // client's half of that mode is send-side bandwidth estimation.
    options.scheduling.static_config =
        R"({"linkClientConfig":{"enable":false},"audioTransportConfig":{"sendSideBwe":true}})";
  }

  bool StartPushing(Engine& e, int hz) {
    return StartPeer(e, kDefaultPathExtras, false,
                     {std::string(kAudioDeviceEnv) + "=test", std::string(kPushedHzEnv) + "=" + std::to_string(hz)});
  }

  Remote Read(Engine& listener, const std::string& speaker, const std::vector<int>& hz) {
    std::string command = "remote " + speaker;
    for (int h : hz) command += " " + std::to_string(h);
    std::istringstream in(listener.process->Call(command, 5000));
    Remote r;
    if (!(in >> r.dominant_hz)) return {};
    for (double median, whole; in >> median >> whole;) {
      r.medians.push_back(median);
      r.amplitudes.push_back(whole);
    }
    if (r.amplitudes.size() != hz.size()) return {};
    return r;
  }
};

// Readings of each remote user's audio: the first seconds of it cover the
// start of the call, while the speaker's processing settles; every half
// second of the seconds after is checked: the speaker's pushed tone
// dominant above the device's (within kHzTolerance) and at kPushedToneFloor
// or more in most of the reading's 50 ms blocks (it arrives near 0.15), the
// listener's own below kOwnToneCeiling over the whole half second (never
// sent back to it; the codec's noise near it reads up to about 0.003).
constexpr auto kSettling = std::chrono::seconds(3);
constexpr int kCheckedReadings = 6;
constexpr double kHzTolerance = 10;
constexpr double kPushedToneFloor = 0.05;
constexpr double kOwnToneCeiling = 0.02;

TEST_F(PushedAudioCallTest, EachHearsTheOthersPushedToneThroughEchoCancellationAndNoiseSuppression) {
  ASSERT_TRUE(fixture().SetRoomFlags(kChannel, R"("audioSelectiveEnableV1":true)"));
  ASSERT_TRUE(StartPushing(alice_, kAlicePushedHz));
  ASSERT_TRUE(StartPushing(bob_, kBobPushedHz));
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  // The default path subscribes the channel's conference mix; the server, an
  // SFU here, answers with each speaker's own audio.
  ASSERT_TRUE(AddConferenceMix());

  struct Case {
    Engine* listener;
    const char* speaker;
    int spoken_hz;
    int own_hz;
  };
  const Case cases[] = {{&bob_, kAlice.name, kAlicePushedHz, kBobPushedHz},
                        {&alice_, kBob.name, kBobPushedHz, kAlicePushedHz}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listener->user.name) + " hears " + c.speaker);
    Remote r;
    ASSERT_TRUE(Eventually([&] { return (r = Read(*c.listener, c.speaker, {c.spoken_hz, c.own_hz})).dominant_hz >= 0; },
                           30000, 100))
        << "no remote audio of " << c.speaker;
  }
  std::this_thread::sleep_for(kSettling);
  for (int i = 0; i < kCheckedReadings; ++i) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.listener->user.name) + " hears " + c.speaker + ", reading " + std::to_string(i));
      const Remote r = Read(*c.listener, c.speaker, {c.spoken_hz, c.own_hz});
      ASSERT_EQ(r.amplitudes.size(), 2u);
      EXPECT_NEAR(r.dominant_hz, c.spoken_hz, kHzTolerance);
      EXPECT_GE(r.medians[0], kPushedToneFloor) << c.spoken_hz << " Hz, " << r.amplitudes[0] << " over the whole";
      EXPECT_LT(r.amplitudes[1], kOwnToneCeiling) << c.own_hz << " Hz";
      printf("%s hears %s: %.1f Hz dominant, %d Hz at %.4f (blocks' median %.4f), %d Hz at %.5f\n",
             c.listener->user.name, c.speaker, r.dominant_hz, c.spoken_hz, r.amplitudes[0], r.medians[0], c.own_hz,
             r.amplitudes[1]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace
}  // namespace vela::onepc_e2e
