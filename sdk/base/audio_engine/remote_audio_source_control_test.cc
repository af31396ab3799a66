// The per-SSRC control of received audio: first its mixer layer pulled by the
// engine's own mixer from scripted sources (exact gains, records before and
// after arrival, refusals, the VAD notifier on a tone and on silence), then
// the dependency factory's records and the control on a real loopback call
// between two hardware-free factories, the far one sending a 440 Hz tone.
#include "sdk/base/audio_engine/remote_audio_source_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "rtc_base/ip_address.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_neteq.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;
using AudioFrameInfo = webrtc::AudioMixer::Source::AudioFrameInfo;

// A NaN compares false with every bound, so it passes a check written as "too low or too high";
// the refusal tests feed it beside the infinities and the values just outside each range.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kRate = 48000;
// 480 samples per channel: 10 ms at 48 kHz.
constexpr size_t kBlock = kRate / 100;

// RMS relative to int16 full scale, so a constant 32767 gives nearly 1 and the half-scale sine
// about 0.354. An empty block gives 0 instead of dividing by zero.
double Rms(const int16_t* data, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const double sample = data[i];
    sum += sample * sample;
  }
  return count ? std::sqrt(sum / count) / 32768.0 : 0;
}

// A received stream as the engine's mixer sees it: a 440 Hz tone at half
// scale, or silence, in 10 ms blocks of 48 kHz mono.
class ToneSource : public webrtc::AudioMixer::Source {
 public:
  explicit ToneSource(uint32_t ssrc) : ssrc_(ssrc) {}
  // The samples are computed for kRate whatever rate is asked for, while the frame is labelled
  // with the asked rate. The tone is therefore 440 Hz only while the mixer pulls at 48 kHz, the
  // rate PreferredSampleRate names.
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override {
    int16_t samples[kBlock];
    // phase_ runs on across calls, and also while silent. Restarting it in each block would break
    // the sine at block edges, because 440 Hz has 4.4 periods in 10 ms.
    for (size_t i = 0; i < kBlock; ++i, ++phase_) {
      samples[i] = tone_ ? static_cast<int16_t>(16384 * std::sin(2 * std::numbers::pi * 440 * phase_ / kRate)) : 0;
    }
    frame->UpdateFrame(0, samples, kBlock, sample_rate_hz, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadUnknown, 1);
    return AudioFrameInfo::kNormal;
  }
  // The cast keeps the 32 bits, so an SSRC of 0x80000000 or above comes out negative here and
  // returns to its value when cast back to uint32_t.
  int Ssrc() const override { return static_cast<int>(ssrc_); }
  int PreferredSampleRate() const override { return kRate; }
  void SetTone(bool tone) { tone_ = tone; }

 private:
  const uint32_t ssrc_;
  bool tone_ = true;
  int64_t phase_ = 0;
};

// ---- The mixer layer over scripted sources -----------------------------------------

class RemoteAudioMixerTest : public ::testing::Test {
 protected:
  // The layer under test wraps the engine's real mixer and shares one control with the fixture:
  // Record writes through that control, and the next Mix shows the effect in its samples.
  void SetUp() override {
    worker_ = rtc::Thread::Create();
    worker_->SetName("test_worker", nullptr);
    ASSERT_TRUE(worker_->Start());
    control_ = std::make_shared<RemoteAudioSourceControl>(worker_.get());
    mixer_ = rtc::make_ref_counted<RemoteAudioSourceMixer>(webrtc::AudioMixerImpl::Create(), control_);
  }
  void TearDown() override {
    for (ToneSource* source : added_) mixer_->RemoveSource(source);
    // The control was built with a raw pointer to this thread, so it is detached while the thread
    // still runs, ahead of Stop.
    control_->DetachWorker();
    worker_->Stop();
  }

  // A failed ASSERT returns only from this helper, not from the test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop there.
  void Add(ToneSource& source) {
    ASSERT_TRUE(mixer_->AddSource(&source));
    added_.push_back(&source);
  }
  // RMS of the mix (mono, 48 kHz) after a change: the engine's mixer ramps
  // the first block of a source that comes or unmutes, so that one is left
  // out; five blocks hold 22 whole periods of the tone.
  double MixRms() {
    MixBlocks(1);
    double sum = 0;
    for (int i = 0; i < 5; ++i) {
      webrtc::AudioFrame frame;
      mixer_->Mix(1, &frame);
      // A muted frame counts as exact silence without its samples being read.
      const double rms = frame.muted() ? 0 : Rms(frame.data(), frame.samples_per_channel_);
      sum += rms * rms;
    }
    // The blocks are equally long, so the root of the mean of their squared RMS values is the RMS
    // of the whole 50 ms.
    return std::sqrt(sum / 5);
  }
  void MixBlocks(int count) {
    for (int i = 0; i < count; ++i) {
      webrtc::AudioFrame frame;
      mixer_->Mix(1, &frame);
    }
  }
  // Blocks until the step has run, which is why steps may capture locals by reference. On the
  // worker itself BlockingCall runs the step inline, so Find can be used inside a step.
  void OnWorker(const std::function<void()>& step) { worker_->BlockingCall([&] { step(); }); }
  // Looks the stream up on the worker. The pointer is handed back to the test thread, but the
  // tests call its methods only from inside OnWorker.
  RemoteAudioStreamControl* Find(uint32_t ssrc) {
    RemoteAudioStreamControl* found = nullptr;
    OnWorker([&] { found = control_->FindSendingStream(ssrc); });
    return found;
  }
  // Passes on what SetSourceConfig answers: false means that the record was refused.
  bool Record(uint32_t ssrc, bool muted, float gain) {
    bool set = false;
    OnWorker([&] { set = control_->SetSourceConfig(ssrc, {muted, gain}); });
    return set;
  }

  // Declared first and so destroyed last, after the mixer and the control that was given its
  // pointer.
  std::unique_ptr<rtc::Thread> worker_;
  std::shared_ptr<RemoteAudioSourceControl> control_;
  rtc::scoped_refptr<RemoteAudioSourceMixer> mixer_;
  std::vector<ToneSource*> added_;
};

// The RMS of a sine is its peak over the square root of two: 0.5 / 1.414 = 0.354.
const double kToneRms = 16384 / 32768.0 / std::numbers::sqrt2;

TEST_F(RemoteAudioMixerTest, StreamGainAndRecordsScaleTheirSsrcOnly) {
  ToneSource a(1111);
  ToneSource b(2222);
  ASSERT_NO_FATAL_FAILURE(Add(a));
  EXPECT_NEAR(MixRms(), kToneRms, 0.002);
  ASSERT_EQ(Find(2222), nullptr) << "a stream that is not received";
  RemoteAudioStreamControl* stream = Find(1111);
  ASSERT_NE(stream, nullptr);

  // Stream gain, by-user gain, both (they multiply), mute over both.
  struct Row {
    const char* what;
    float stream_gain;
    bool muted;
    float user_gain;
    // Expected level of the mix: 0 when muted, else kToneRms times both gains.
    double rms;
  };
  // With stream 0.5 and user 1.5 the product is 0.75, so about 0.265 is expected. The mute row
  // keeps those same gains, so its silence can come only from the flag.
  const Row rows[] = {
      {"unity", 1.0f, false, 1.0f, kToneRms},
      {"stream 0.5", 0.5f, false, 1.0f, kToneRms * 0.5},
      {"user 0.25", 1.0f, false, 0.25f, kToneRms * 0.25},
      {"stream 0.5 x user 1.5", 0.5f, false, 1.5f, kToneRms * 0.75},
      {"user mute", 0.5f, true, 1.5f, 0},
      {"stream 0", 0.0f, false, 1.0f, 0},
      {"user 0", 1.0f, false, 0.0f, 0},
  };
  // Each row sets the stream gain and the whole record anew, so no row depends on what the one
  // before it left.
  for (const Row& row : rows) {
    OnWorker([&] { stream->SetVolumeGain(1111, row.stream_gain); });
    ASSERT_TRUE(Record(1111, row.muted, row.user_gain)) << row.what;
    EXPECT_NEAR(MixRms(), row.rms, 0.002) << row.what;
  }
  // Removing the record leaves the stream's own gain.
  OnWorker([&] {
    // The last row left the user gain at 0. If the record were still in force the mix would stay
    // silent; with it gone only the stream's 0.5 counts, giving about 0.177.
    stream->SetVolumeGain(1111, 0.5f);
    control_->RemoveSourceConfig(1111);
  });
  EXPECT_NEAR(MixRms(), kToneRms * 0.5, 0.002);

  // A second stream keeps unity while the first is muted.
  ASSERT_NO_FATAL_FAILURE(Add(b));
  // The record mutes 1111 alone. Were it applied to the whole mix the level would be 0, and were
  // it ignored both tones would add up, so a single tone at unity tells the cases apart.
  ASSERT_TRUE(Record(1111, true, 1.0f));
  EXPECT_NEAR(MixRms(), kToneRms, 0.002) << "only 2222 plays";
  OnWorker([&] { control_->ClearSourceConfigs(); });
  EXPECT_FALSE(control_->SourceConfig(1111));
}

// A record belongs to the SSRC and needs no stream to exist. The test sets one first, then lets
// the stream come, go and return.
TEST_F(RemoteAudioMixerTest, RecordBeforeArrivalActsOnArrivalAndOutlivesTheStream) {
  ASSERT_TRUE(Record(3333, true, 1.0f));
  ToneSource first(3333);
  ASSERT_NO_FATAL_FAILURE(Add(first));
  webrtc::AudioFrame first_block;
  // Mixed directly because MixRms throws away its first block, and that block is the one in
  // question: a record applied one block late would let 10 ms of tone out.
  mixer_->Mix(1, &first_block);
  // The mixer may flag the frame as muted or deliver zero samples; either counts as silence.
  EXPECT_TRUE(first_block.muted() || Rms(first_block.data(), first_block.samples_per_channel_) == 0)
      << "muted from its first block";
  EXPECT_EQ(MixRms(), 0);
  ASSERT_TRUE(Record(3333, false, 0.5f));
  EXPECT_NEAR(MixRms(), kToneRms * 0.5, 0.002);

  // The stream goes and comes back under the same SSRC: the record stays,
  // the stream's own gain does not.
  OnWorker([&] { Find(3333)->SetVolumeGain(3333, 0.5f); });
  mixer_->RemoveSource(&first);
  // TearDown removes whatever is listed here, and this source has already been taken out of the
  // mixer.
  added_.clear();
  EXPECT_EQ(Find(3333), nullptr);
  EXPECT_TRUE(control_->ReceivingSsrcs().empty());
  ToneSource again(3333);
  ASSERT_NO_FATAL_FAILURE(Add(again));
  // Before removal the gains were 0.5 by record and 0.5 by stream, a product of 0.25. Reading 0.5
  // now shows that the record stayed and that the new stream began at its own unity gain.
  EXPECT_NEAR(MixRms(), kToneRms * 0.5, 0.002);
  EXPECT_EQ(control_->ReceivingSsrcs(), std::vector<uint32_t>{3333});
}

TEST_F(RemoteAudioMixerTest, GainsOutsideTheirRangeAreRefused) {
  ToneSource a(4444);
  ASSERT_NO_FATAL_FAILURE(Add(a));
  RemoteAudioStreamControl* stream = Find(4444);
  ASSERT_NE(stream, nullptr);
  OnWorker([&] { stream->SetVolumeGain(4444, 0.5f); });
  ASSERT_TRUE(Record(4444, false, 0.5f));
  // A stream's own gain ends at 1, so 1.01 is refused here although the same number is a valid
  // user gain.
  for (float gain : {kNaN, kInf, -kInf, -0.01f, 1.01f}) {
    OnWorker([&] { stream->SetVolumeGain(4444, gain); });
    EXPECT_NEAR(MixRms(), kToneRms * 0.25, 0.002) << "stream gain " << gain;
  }
  // Each refused record also asks for mute. If any part of it were taken over despite the refusal,
  // the mix would fall to 0.
  for (float gain : {kNaN, kInf, -kInf, -0.01f, 10.01f}) {
    EXPECT_FALSE(Record(4444, true, gain)) << gain;
    EXPECT_NEAR(MixRms(), kToneRms * 0.25, 0.002) << "user gain " << gain;
    EXPECT_EQ(control_->SourceConfig(4444)->volume_gain, 0.5f);
  }
  // The upper bound itself is accepted, as are the bounds in the two checks that follow.
  EXPECT_TRUE(Record(4444, false, 10.0f));
  EXPECT_TRUE(IsValidStreamVolumeGain(0.0f) && IsValidStreamVolumeGain(1.0f));
  EXPECT_TRUE(IsValidSourceVolumeGain(0.0f) && IsValidSourceVolumeGain(10.0f));
}

// ---- A real loopback call ----------------------------------------------------------

// A peer connection whose candidates on 127.0.0.1 are kept for the other side.
struct CallSide : webrtc::PeerConnectionObserver {
  using Pc = webrtc::PeerConnectionInterface;
  rtc::scoped_refptr<Pc> pc;
  // Guards candidates, which the engine's callback fills on its signaling thread while the test
  // thread empties it.
  std::mutex mutex;
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> candidates;
  // Written by the engine's callback and polled by Connect on the test thread, hence atomic.
  std::atomic<Pc::PeerConnectionState> state{Pc::PeerConnectionState::kNew};

  void OnSignalingChange(Pc::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(Pc::IceGatheringState) override {}
  void OnConnectionChange(Pc::PeerConnectionState s) override { state = s; }
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    // Other addresses are dropped, so the two sides can only be offered paths over loopback.
    if (!rtc::IPIsLoopback(c->candidate().address().ipaddr())) return;
    std::string sdp;
    if (!c->ToString(&sdp)) return;
    std::lock_guard<std::mutex> lock(mutex);
    // The candidate passed in still belongs to the engine, so a copy is built from its text.
    // CreateIceCandidate returns null for text it cannot parse, and HandOver skips such entries.
    candidates.emplace_back(webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), sdp, nullptr));
  }
  void HandOver(CallSide& to) {
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> taken;
    {
      // The list is swapped out under the lock and used after its release. AddIceCandidate has to
      // reach the signaling thread, and a callback there could be waiting for this same mutex,
      // which would deadlock.
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(candidates);
    }
    for (auto& c : taken) {
      if (c) to.pc->AddIceCandidate(std::move(c), [](webrtc::RTCError) {});
    }
  }
};

// Turns the engine's callback into a future for Make. Failure delivers an empty string, so the
// waiting side learns of it at once and not by running into its timeout.
struct Described : webrtc::CreateSessionDescriptionObserver {
  std::promise<std::string> done;
  void OnSuccess(webrtc::SessionDescriptionInterface* d) override {
    // OnSuccess hands over ownership of the description, so it has to be freed here.
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(d);
    std::string sdp;
    owned->ToString(&sdp);
    done.set_value(sdp);
  }
  void OnFailure(webrtc::RTCError) override { done.set_value(""); }
};
struct LocalSet : webrtc::SetLocalDescriptionObserverInterface {
  std::promise<bool> done;
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { done.set_value(e.ok()); }
};
struct RemoteSet : webrtc::SetRemoteDescriptionObserverInterface {
  std::promise<bool> done;
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { done.set_value(e.ok()); }
};

// The far end sends its device's 440 Hz tone; the receiving factory (its
// device silent) plays it out. `before_receive` runs with the SSRC of the
// far end's audio taken from its offer, before the receiver applies it.
class RemoteAudioCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One environment serves both factories. The sender is created with the tone on; the capture
    // tone is then switched off and the same settings go to the receiver.
    PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    env.tone_hz = 440;
    // Kept as a member because music mode is set through this configuration once the sender
    // exists.
    sender_config_ = std::make_shared<vela::media::MvxConfig>();
    sender_ = PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false, sender_config_, env);
    env.tone_capture = false;
    receiver_ = PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false,
                                                        std::make_shared<vela::media::MvxConfig>(), env);
    ASSERT_TRUE(sender_ && receiver_);
    ASSERT_TRUE(receiver_->remote_audio_source_control());
    // Music mode: no noise suppression or gain control working on the tone.
    AudioProcessingConfigImpl(sender_config_, sender_).EnableMusicMode(true);
  }
  void TearDown() override {
    // The connections hold raw pointers to these observers, which are members of the fixture. They
    // are closed and released first, then the track, then the factories that made them.
    for (CallSide* side : {&send_side_, &receive_side_}) {
      if (side->pc) side->pc->Close();
      side->pc = nullptr;
    }
    track_ = nullptr;
    receiver_.reset();
    sender_.reset();
  }

  // Waits up to 10 s for an offer or an answer and returns its SDP; a failure and a timeout both
  // give an empty string.
  static std::string Make(CallSide& side, bool offer) {
    // Reference counted, and the engine holds its own reference while it works. A result that
    // comes after the timeout therefore still finds a live promise.
    auto made = rtc::make_ref_counted<Described>();
    auto sdp = made->done.get_future();
    if (offer) {
      side.pc->CreateOffer(made.get(), {});
    } else {
      side.pc->CreateAnswer(made.get(), {});
    }
    return sdp.wait_for(10s) == std::future_status::ready ? sdp.get() : "";
  }
  // Parses the text and applies it as the local or the remote description. Text that does not
  // parse, an engine error and a 10 s timeout all return false.
  static bool Apply(CallSide& side, const std::string& sdp, webrtc::SdpType type, bool local) {
    auto description = webrtc::CreateSessionDescription(type, sdp);
    if (!description) return false;
    if (local) {
      auto set = rtc::make_ref_counted<LocalSet>();
      auto done = set->done.get_future();
      side.pc->SetLocalDescription(std::move(description), set);
      return done.wait_for(10s) == std::future_status::ready && done.get();
    }
    auto set = rtc::make_ref_counted<RemoteSet>();
    auto done = set->done.get_future();
    side.pc->SetRemoteDescription(std::move(description), set);
    return done.wait_for(10s) == std::future_status::ready && done.get();
  }

  // Runs the whole offer and answer exchange. `before_receive` is called when the SSRC is known
  // but the receiver has not seen the offer, so no stream can exist there yet.
  void Connect(const std::function<void(uint32_t)>& before_receive = nullptr) {
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    auto send_pc = sender_->GetPeerConnectionFactory()->CreatePeerConnectionOrError(
        config, webrtc::PeerConnectionDependencies(&send_side_));
    auto receive_pc = receiver_->GetPeerConnectionFactory()->CreatePeerConnectionOrError(
        config, webrtc::PeerConnectionDependencies(&receive_side_));
    ASSERT_TRUE(send_pc.ok() && receive_pc.ok());
    send_side_.pc = send_pc.MoveValue();
    receive_side_.pc = receive_pc.MoveValue();
    track_ = sender_->CreateLocalAudioTrack("tone", true);
    // The track has to be added before the offer is made; without it the offer would describe no
    // audio and hold no SSRC.
    ASSERT_TRUE(track_ && send_side_.pc->AddTrack(track_, {"far_end"}).ok());

    const std::string offer = Make(send_side_, true);
    ASSERT_FALSE(offer.empty());
    ASSERT_TRUE(Apply(send_side_, offer, webrtc::SdpType::kOffer, true));
    const size_t at = offer.find("a=ssrc:");
    ASSERT_NE(at, std::string::npos) << offer;
    // Skips the 7 characters of "a=ssrc:" and lets stoul stop at the first non-digit: "a=ssrc:1234
    // cname:x" gives 1234. The offer carries one track, so the first match is its stream.
    ssrc_ = static_cast<uint32_t>(std::stoul(offer.substr(at + 7)));
    if (before_receive) before_receive(ssrc_);
    ASSERT_TRUE(Apply(receive_side_, offer, webrtc::SdpType::kOffer, false));
    const std::string answer = Make(receive_side_, false);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(Apply(receive_side_, answer, webrtc::SdpType::kAnswer, true));
    ASSERT_TRUE(Apply(send_side_, answer, webrtc::SdpType::kAnswer, false));
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Candidates turn up over time, so both lists are handed over every 20 ms until the receiver
    // is connected or 10 s are gone. Both sides have their remote descriptions by now, which
    // adding a candidate requires.
    while (std::chrono::steady_clock::now() < end &&
           receive_side_.state != webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) {
      send_side_.HandOver(receive_side_);
      receive_side_.HandOver(send_side_);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(receive_side_.state, webrtc::PeerConnectionInterface::PeerConnectionState::kConnected);
  }

  // The receiver's playout once a change settled (the meter spans 500 ms):
  // the mean of ten readings over half a second.
  double Playout() {
    // Longer than the meter's 500 ms span, so audio from before the change has left the reading,
    // with 300 ms over for the change to reach playout.
    std::this_thread::sleep_for(800ms);
    double sum = 0;
    for (int i = 0; i < 10; ++i) {
      sum += receiver_->PlayoutLevel();
      std::this_thread::sleep_for(50ms);
    }
    return sum / 10;
  }
  // Polls for up to 10 s, since decoding starts some time after the connection. The answer comes
  // from one more reading after the loop, so it is false if the tone never came.
  bool PlaysTone() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && receiver_->PlayoutLevel() < 0.2)
      std::this_thread::sleep_for(20ms);
    return receiver_->PlayoutLevel() >= 0.2;
  }
  // The step gets null when no stream with this SSRC is received, so a test checks for that before
  // it uses the pointer.
  void OnWorker(const std::function<void(RemoteAudioStreamControl*)>& step) {
    receiver_->worker_thread()->Invoke<void>(RTC_FROM_HERE, [&] {
      step(receiver_->remote_audio_source_control()->FindSendingStream(ssrc_));
    });
  }
  // The floor of 1e-9 keeps log10 away from zero: full silence reads as -180 dBFS, and an RMS of
  // 0.001 as -60.
  static double Dbfs(double rms) { return 20 * std::log10(std::max(rms, 1e-9)); }

  std::shared_ptr<vela::media::MvxConfig> sender_config_;
  std::shared_ptr<PeerConnectionDependencyFactory> sender_;
  std::shared_ptr<PeerConnectionDependencyFactory> receiver_;
  CallSide send_side_;
  CallSide receive_side_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> track_;
  // Zero until Connect has read it from the sender's offer.
  uint32_t ssrc_ = 0;
};

TEST_F(RemoteAudioCallTest, StreamGainHalvesAndUserRecordMutesAndRestores) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(PlaysTone()) << "level " << receiver_->PlayoutLevel();
  bool found = false;
  OnWorker([&](RemoteAudioStreamControl* stream) { found = stream != nullptr; });
  ASSERT_TRUE(found) << "no control for the received SSRC " << ssrc_;

  // The gain 0.5 measured between two readings at gain 1.
  const double before = Playout();
  // The stream object was already found by its SSRC; the call passes 0 as the SSRC, and the level
  // measured next shows the gain at work on this stream.
  OnWorker([](RemoteAudioStreamControl* stream) { stream->SetVolumeGain(0, 0.5f); });
  const double half = Playout();
  OnWorker([](RemoteAudioStreamControl* stream) { stream->SetVolumeGain(0, 1.0f); });
  const double after = Playout();
  // Averaging the readings on either side of the halved one cancels a slow, steady drift of the
  // level.
  const double unity = (before + after) / 2;
  std::cout << "[ figures  ] RMS at gain 1: " << before << ", " << after << "; at 0.5: " << half
            << " (ratio " << half / unity << ")\n";
  ASSERT_GT(unity, 0.2);
  // Allows 5% of the expected ratio, that is 0.475 to 0.525.
  EXPECT_NEAR(half / unity, 0.5, 0.5 * 0.05);

  // The by-user record through the factory: muted, then gone.
  const RemoteAudioSourceConfig muted{true, 1.0f};
  // From here the change goes in through the factory and no longer through the stream's control.
  // The stream's gain is back at 1, so the record alone decides the level.
  ASSERT_EQ(receiver_->AddRemoteAudioSourceConfig(ssrc_, &muted), 0);
  const double silent = Playout();
  std::cout << "[ figures  ] muted: " << Dbfs(silent) << " dBFS\n";
  EXPECT_LT(Dbfs(silent), -60);
  ASSERT_EQ(receiver_->RemoveRemoteAudioSourceConfig(ssrc_), 0);
  EXPECT_NEAR(Playout() / unity, 1.0, 0.05) << "unmuted";
}

TEST_F(RemoteAudioCallTest, RecordMadeBeforeTheStreamActsOnArrival) {
  ASSERT_NO_FATAL_FAILURE(Connect([&](uint32_t ssrc) {
    const RemoteAudioSourceConfig muted{true, 1.0f};
    EXPECT_EQ(receiver_->AddRemoteAudioSourceConfig(ssrc, &muted), 0);
    // Confirms that the record was accepted while no stream was being received.
    EXPECT_TRUE(receiver_->remote_audio_source_control()->ReceivingSsrcs().empty());
  }));
  // The stream is there and playing out (the device pulls it), silenced.
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Silence alone would also be measured if no audio had arrived, so the test first waits until
  // the SSRC is listed as received.
  while (std::chrono::steady_clock::now() < end && receiver_->remote_audio_source_control()->ReceivingSsrcs().empty())
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(receiver_->remote_audio_source_control()->ReceivingSsrcs(), std::vector<uint32_t>{ssrc_});
  std::this_thread::sleep_for(1s);
  EXPECT_LT(Dbfs(Playout()), -60);
  // Unmuted at half gain by the user: the tone comes, then the record goes.
  const RemoteAudioSourceConfig half{false, 0.5f};
  ASSERT_EQ(receiver_->AddRemoteAudioSourceConfig(ssrc_, &half), 0);
  const double at_half = Playout();
  ASSERT_EQ(receiver_->ClearRemoteAudioSourceConfigs(), 0);
  // With the records cleared nothing scales the stream, so this reading is the reference for the
  // one at half gain.
  const double unity = Playout();
  ASSERT_GT(unity, 0.2);
  EXPECT_NEAR(at_half / unity, 0.5, 0.5 * 0.05);
}

// The switch reaches the stream's decoding quality source, fed by the
// engine's jitter buffer: one voice start while the far end's tone plays, one
// voice end on the fourth one-second tick of its silence.
TEST_F(RemoteAudioCallTest, VoiceItemsOfTheFarEndsToneComeFromTheJitterBuffer) {
  auto registry = std::make_shared<vela::media::WebrtcStatistics>();
  struct VoiceItems : vela::media::StatsEventObserver {
    void OnMvxEvent(const vela::media::StatsItem& item) override {
      // Other events pass through the same observer; the assertions below concern items with this
      // code only.
      if (item.code != 18103) return;
      std::lock_guard<std::mutex> lock(mutex);
      extras.push_back(item.extra);
    }
    // Empties the list while reading it, so each check sees only what came since the previous one.
    std::vector<std::string> Take() {
      std::lock_guard<std::mutex> lock(mutex);
      return std::exchange(extras, {});
    }
    std::mutex mutex;
    std::vector<std::string> extras;
  } items;
  registry->SetEventObserver(&items);
  // The receiving factory's own routes, which its jitter buffers and its
  // control's voice switch reach.
  auto sources = std::make_unique<vela::media::AudioReceiverSources>(
      registry.get(), &receiver_->receive_stats_routes()->audio);
  // The source for this SSRC is registered before the receiver applies the offer, so it is already
  // there when the stream's jitter buffer appears.
  ASSERT_NO_FATAL_FAILURE(Connect([&](uint32_t ssrc) { sources->Ensure(ssrc); }));
  ASSERT_TRUE(PlaysTone());
  const std::string id = std::to_string(ssrc_);
  registry->TickSources("audio_neteq", id);
  EXPECT_TRUE(items.Take().empty()) << "voice items while the notifier is off";

  OnWorker([](RemoteAudioStreamControl* stream) { stream->EnableVadChangedNotifier("far-end", true); });
  std::vector<std::string> got;
  // Waits at most 2 s and ticks nothing meanwhile: the voice start is reported without a call to
  // TickSources.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    got = items.Take();
  }
  EXPECT_EQ(got, std::vector<std::string>{R"({"session_id":"far-end","vad":1})"});
  // Tone: ticks see voice, nothing more is reported.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(1s);
    registry->TickSources("audio_neteq", id);
  }
  EXPECT_TRUE(items.Take().empty());

  // A disabled track keeps sending, but silence, so the stream and its jitter buffer live on.
  track_->set_enabled(false);
  // This tick's second still plays the tone the jitter buffer held; the
  // silent ticks count from the next.
  std::this_thread::sleep_for(1s);
  registry->TickSources("audio_neteq", id);
  EXPECT_TRUE(items.Take().empty());
  int ticks = 0;
  // The increment follows the body, so ticks includes the tick that brought the item: three empty
  // rounds and a fourth with the voice end leave 4. The limit of 8 ends the loop if it never
  // comes.
  for (; ticks < 8 && got.size() < 2; ++ticks) {
    std::this_thread::sleep_for(1s);
    registry->TickSources("audio_neteq", id);
    for (std::string& e : items.Take()) got.push_back(std::move(e));
  }
  ASSERT_EQ(got.size(), 2u) << "no voice end";
  EXPECT_EQ(got[1], R"({"session_id":"far-end","vad":0})");
  EXPECT_EQ(ticks, 4);

  // The notifier goes off before the tone returns; in the other order the returning voice could
  // still be reported.
  OnWorker([](RemoteAudioStreamControl* stream) { stream->EnableVadChangedNotifier("far-end", false); });
  track_->set_enabled(true);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(500ms);
    registry->TickSources("audio_neteq", id);
  }
  EXPECT_TRUE(items.Take().empty()) << "voice items after the notifier went off";
  // The sources were built on raw pointers to the registry and to the factory's routes, so they go
  // while both still exist. The observer is a local of this test and is unhooked last.
  sources.reset();
  registry->SetEventObserver(nullptr);
}

TEST_F(RemoteAudioCallTest, FactoryRefusesBadRecordsBeforeTheEngine) {
  const uint32_t ssrc = 777;
  const RemoteAudioSourceConfig kept{false, 0.5f};
  ASSERT_EQ(receiver_->AddRemoteAudioSourceConfig(ssrc, &kept), 0);
  for (float gain : {kNaN, kInf, -kInf, -0.01f, 10.01f}) {
    // The bad record also differs in its mute flag, so the checks of the kept record would show a
    // partial overwrite as well.
    const RemoteAudioSourceConfig bad{true, gain};
    EXPECT_EQ(receiver_->AddRemoteAudioSourceConfig(ssrc, &bad), -1) << gain;
    // Stops the test if the record is gone, since the next two checks dereference the optional.
    ASSERT_TRUE(receiver_->remote_audio_source_control()->SourceConfig(ssrc));
    EXPECT_EQ(receiver_->remote_audio_source_control()->SourceConfig(ssrc)->volume_gain, 0.5f) << gain;
    EXPECT_FALSE(receiver_->remote_audio_source_control()->SourceConfig(ssrc)->muted) << gain;
  }
  EXPECT_EQ(receiver_->AddRemoteAudioSourceConfig(ssrc, nullptr), -1);
  // Both ends of the user gain range are accepted, and each call replaces the record already held
  // for the SSRC.
  for (float gain : {0.0f, 10.0f}) {
    const RemoteAudioSourceConfig edge{false, gain};
    EXPECT_EQ(receiver_->AddRemoteAudioSourceConfig(ssrc, &edge), 0) << gain;
  }
  EXPECT_EQ(receiver_->RemoveRemoteAudioSourceConfig(ssrc), 0);
  EXPECT_FALSE(receiver_->remote_audio_source_control()->SourceConfig(ssrc));
}

}  // namespace
}  // namespace zuv::base
