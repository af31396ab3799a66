// The audio profile at a plain peer connection on 127.0.0.1: the engine's
// own dependency factory makes the local audio track the way a published
// microphone's is made, after SetAudioProfile through the public API; a
// hardware-free factory receives it. The channel count the sender encodes
// (read from the Opus frames the far end receives) and the sender's payload
// bitrate are measured per profile.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/frame_transformer_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/network_constants.h"
#include "sdk/base/pc_dependency_factory.h"
#include "sdk/base/zuv_factory.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"

namespace vela::publish_e2e {
namespace {

using namespace std::chrono_literals;
using Pc = webrtc::PeerConnectionInterface;

// One side of the call: candidates on loopback only, handed over by the test.
struct Side : webrtc::PeerConnectionObserver {
  rtc::scoped_refptr<Pc> pc;
  std::mutex mutex;
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> candidates;
  std::atomic<Pc::PeerConnectionState> state{Pc::PeerConnectionState::kNew};
  std::function<void(rtc::scoped_refptr<webrtc::RtpTransceiverInterface>)> on_track;

  void OnSignalingChange(Pc::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(Pc::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    if (!rtc::IPIsLoopback(c->candidate().address().ipaddr())) return;
    std::string sdp;
    if (!c->ToString(&sdp)) return;
    std::lock_guard<std::mutex> lock(mutex);
    candidates.emplace_back(webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), sdp, nullptr));
  }
  void OnConnectionChange(Pc::PeerConnectionState s) override { state = s; }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    if (on_track) on_track(transceiver);
  }
  void HandOver(Side& to) {
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(candidates);
    }
    for (auto& c : taken) {
      if (c) to.pc->AddIceCandidate(std::move(c), [](webrtc::RTCError) {});
    }
  }
};

struct Described : webrtc::CreateSessionDescriptionObserver {
  std::promise<std::unique_ptr<webrtc::SessionDescriptionInterface>> done;
  void OnSuccess(webrtc::SessionDescriptionInterface* d) override { done.set_value(std::unique_ptr<webrtc::SessionDescriptionInterface>(d)); }
  void OnFailure(webrtc::RTCError) override { done.set_value(nullptr); }
};
struct LocalSet : webrtc::SetLocalDescriptionObserverInterface {
  std::promise<bool> done;
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { done.set_value(e.ok()); }
};
struct RemoteSet : webrtc::SetRemoteDescriptionObserverInterface {
  std::promise<bool> done;
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { done.set_value(e.ok()); }
};
struct Stats : webrtc::RTCStatsCollectorCallback {
  std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> done;
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    done.set_value(report);
  }
};

// Offer (or answer) made on `from`, applied on both.
bool Exchange(Side& from, Side& to, bool offer) {
  auto made = rtc::make_ref_counted<Described>();
  auto description = made->done.get_future();
  if (offer) {
    from.pc->CreateOffer(made.get(), Pc::RTCOfferAnswerOptions());
  } else {
    from.pc->CreateAnswer(made.get(), Pc::RTCOfferAnswerOptions());
  }
  if (description.wait_for(10s) != std::future_status::ready) return false;
  auto local = description.get();
  if (!local) return false;
  std::string sdp;
  local->ToString(&sdp);
  auto set_local = rtc::make_ref_counted<LocalSet>();
  auto local_done = set_local->done.get_future();
  from.pc->SetLocalDescription(std::move(local), set_local);
  if (local_done.wait_for(10s) != std::future_status::ready || !local_done.get()) return false;
  auto remote = webrtc::CreateSessionDescription(offer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer, sdp);
  if (!remote) return false;
  auto set_remote = rtc::make_ref_counted<RemoteSet>();
  auto remote_done = set_remote->done.get_future();
  to.pc->SetRemoteDescription(std::move(remote), set_remote);
  return remote_done.wait_for(10s) == std::future_status::ready && remote_done.get();
}

// The blocks the far end decodes.
class BlockTap : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void*, int, int, size_t, size_t) override { ++blocks_; }
  int64_t blocks() const { return blocks_; }

 private:
  std::atomic<int64_t> blocks_{0};
};

// The far end's encoded audio frames on their way to the decoder: an Opus
// frame's first byte (its TOC) tells whether it was encoded in stereo (bit
// 2), whatever the receiver decodes it to. Frames pass on unchanged.
class OpusChannelWatch : public webrtc::FrameTransformerInterface {
 public:
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    const auto data = frame->GetData();
    if (!data.empty()) ++((data[0] & 0x04) ? stereo_ : mono_);
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sinks_.find(frame->GetSsrc());
      callback = it != sinks_.end() ? it->second : callback_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_[ssrc] = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.erase(ssrc);
  }

  // 2 when most frames so far were stereo, 1 when most were mono, 0 before any.
  int channels() const {
    const int64_t stereo = stereo_, mono = mono_;
    return stereo + mono == 0 ? 0 : (stereo > mono ? 2 : 1);
  }

 private:
  std::atomic<int64_t> stereo_{0};
  std::atomic<int64_t> mono_{0};
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;
};

// A one-way call from the engine's factory (the published microphone's
// track) to a hardware-free factory.
class PlainCall {
 public:
  ~PlainCall() {
    if (remote_track_) remote_track_->RemoveSink(&tap_);
    for (Side* s : {&caller_, &callee_}) {
      if (s->pc) s->pc->Close();
      s->pc = nullptr;
    }
    remote_track_ = nullptr;
    callee_factory_.reset();
  }

  bool Start(zuv::base::PeerConnectionDependencyFactory& engine_side, std::string* why) {
    zuv::base::PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    callee_factory_ = zuv::base::PeerConnectionDependencyFactory::Create(
        zuv::base::kAudioDevicePlatformDefault, false, std::make_shared<vela::media::MvxConfig>(), env);
    auto caller_factory = engine_side.GetPeerConnectionFactory();
    if (!callee_factory_ || !caller_factory) {
      *why = "no factory";
      return false;
    }
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = ~static_cast<int>(rtc::ADAPTER_TYPE_LOOPBACK);
    caller_factory->SetOptions(options);
    Pc::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    auto caller = caller_factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&caller_));
    auto callee = callee_factory_->GetPeerConnectionFactory()->CreatePeerConnectionOrError(
        config, webrtc::PeerConnectionDependencies(&callee_));
    if (!caller.ok() || !callee.ok()) {
      *why = "no peer connection";
      return false;
    }
    caller_.pc = caller.MoveValue();
    callee_.pc = callee.MoveValue();
    callee_.on_track = [this](rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
      transceiver->receiver()->SetDepacketizerToDecoderFrameTransformer(channels_);
      auto track = transceiver->receiver()->track();
      if (track && track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind) {
        remote_track_ = rtc::scoped_refptr<webrtc::AudioTrackInterface>(
            static_cast<webrtc::AudioTrackInterface*>(track.release()));
        remote_track_->AddSink(&tap_);
      }
    };
    // The published microphone's track: the factory's local audio track with
    // the process's capture format.
    auto track = engine_side.CreateLocalAudioTrack("vela_publish_mic", true);
    if (!track || !caller_.pc->AddTrack(track, {"vela_publish"}).ok()) {
      *why = "no audio track";
      return false;
    }
    if (!Exchange(caller_, callee_, true) || !Exchange(callee_, caller_, false)) {
      *why = "negotiation failed";
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && caller_.state != Pc::PeerConnectionState::kConnected) {
      caller_.HandOver(callee_);
      callee_.HandOver(caller_);
      std::this_thread::sleep_for(20ms);
    }
    if (caller_.state != Pc::PeerConnectionState::kConnected) {
      *why = "not connected";
      return false;
    }
    return true;
  }

  const BlockTap& tap() const { return tap_; }
  // The channels the sender encodes.
  int encoded_channels() const { return channels_->channels(); }

  // Audio payload bytes the caller sent so far (-1 without a report).
  int64_t BytesSent() {
    auto stats = rtc::make_ref_counted<Stats>();
    auto report = stats->done.get_future();
    caller_.pc->GetStats(stats.get());
    if (report.wait_for(5s) != std::future_status::ready) return -1;
    int64_t bytes = -1;
    for (const auto* out : report.get()->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (out->kind.is_defined() && *out->kind == "audio" && out->bytes_sent.is_defined()) {
        bytes = static_cast<int64_t>(*out->bytes_sent);
      }
    }
    return bytes;
  }

 private:
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> callee_factory_;
  Side caller_;
  Side callee_;
  BlockTap tap_;
  const rtc::scoped_refptr<OpusChannelWatch> channels_ = rtc::make_ref_counted<OpusChannelWatch>();
  rtc::scoped_refptr<webrtc::AudioTrackInterface> remote_track_;
};

class PublishPeerE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!SubscribeStage::Available(&why)) GTEST_SKIP() << why;
    stage_ = std::make_unique<SubscribeStage>();
    ASSERT_TRUE(stage_->ok());
  }
  void TearDown() override { stage_.reset(); }
  std::unique_ptr<SubscribeStage> stage_;
};

// Each row of the profile table, as a plain peer receives the published
// microphone: the channels it is encoded with, and a payload bitrate at or
// under the profile's maximum.
TEST_F(PublishPeerE2eTest, AudioProfilesReachThePeer) {
  const struct {
    int profile;
    int channels;
    int max_bps;
  } rows[] = {{0, 1, 24000}, {1, 1, 64000}, {2, 1, 96000}, {3, 2, 80000}, {4, 2, 128000}, {7, 1, 64000}};
  StageEngine* e = stage_->NewEngine();
  ASSERT_NE(e, nullptr);
  auto impl = e->impl.lock();
  ASSERT_NE(impl, nullptr);
  auto zuv = impl->GetZuvFactory();
  auto pcd = zuv ? zuv->GetPeerConnectionDependencyFactory() : nullptr;
  ASSERT_NE(pcd, nullptr);
  for (const auto& row : rows) {
    SCOPED_TRACE("profile " + std::to_string(row.profile));
    // Set before the track is made: its source reads the capture format then.
    ASSERT_EQ(e->engine->SetAudioProfile(row.profile, 0), 0);
    std::string why;
    {
      PlainCall call;
      ASSERT_TRUE(call.Start(*pcd, &why)) << why;
      ASSERT_TRUE(Eventually([&] { return call.tap().blocks() > 50; }, 5000));
      const int64_t from = call.BytesSent();
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(1500ms);
      const int64_t to = call.BytesSent();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ASSERT_GE(from, 0);
      const double bps = (to - from) * 8 / seconds;
      EXPECT_GT(bps, 4000) << "nothing sent";
      EXPECT_LE(bps, row.max_bps * 1.05) << bps;
      EXPECT_EQ(call.encoded_channels(), row.channels);
    }
  }
}

}  // namespace
}  // namespace vela::publish_e2e
