// EngineAudioCall: an audio call on 127.0.0.1 from the engine's own
// dependency factory (the side that sends, with the track the test gives) to
// a hardware-free factory of its own (the far end), which may send its
// device's tone back (FarEnd). Candidates stay on loopback and are handed
// over by the call itself; descriptions are exchanged as text, the way a
// signalling server would carry them.
// Start and the destructor run on the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/network_constants.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace vela::testing {

class EngineAudioCall {
 public:
  using Pc = webrtc::PeerConnectionInterface;
  // Called on the far end's signalling thread for each remote track.
  using OnRemoteTrack = std::function<void(rtc::scoped_refptr<webrtc::RtpTransceiverInterface>)>;

  // What the far end sends back: with `sends`, its own device's tone of
  // `tone_hz` goes to the engine's side on the same transceiver.
  struct FarEnd {
    bool sends = false;
    int tone_hz = 440;
  };

  // Null with the reason in `why` when the call did not connect within 10 s.
  static std::unique_ptr<EngineAudioCall> Start(zuv::base::PeerConnectionDependencyFactory& engine_side,
                                                rtc::scoped_refptr<webrtc::AudioTrackInterface> track,
                                                OnRemoteTrack on_remote_track, std::string* why) {
    return Start(engine_side, std::move(track), std::move(on_remote_track), FarEnd(), why);
  }
  static std::unique_ptr<EngineAudioCall> Start(zuv::base::PeerConnectionDependencyFactory& engine_side,
                                                rtc::scoped_refptr<webrtc::AudioTrackInterface> track,
                                                OnRemoteTrack on_remote_track, FarEnd far_end, std::string* why) {
    std::unique_ptr<EngineAudioCall> call(new EngineAudioCall);
    call->far_end_ = far_end;
    if (!call->Connect(engine_side, std::move(track), std::move(on_remote_track), why))
      return nullptr;
    return call;
  }

  ~EngineAudioCall() {
    for (Side* side : {&caller_, &callee_}) {
      if (side->pc)
        side->pc->Close();
      side->pc = nullptr;
    }
    callee_factory_.reset();
  }

  // RMS (0..1) of what the far end played out lately.
  double FarEndLevel() const { return callee_factory_ ? callee_factory_->PlayoutLevel() : 0; }

  // The SSRC of the audio the engine's side receives (FarEnd::sends), 0
  // without one yet.
  uint32_t ReceivedSsrc() {
    auto stats = rtc::make_ref_counted<Stats>();
    auto report = stats->done.get_future();
    caller_.pc->GetStats(stats.get());
    if (report.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return 0;
    for (const auto* in : report.get()->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
      if (in->kind.is_defined() && *in->kind == "audio" && in->ssrc.is_defined())
        return *in->ssrc;
    }
    return 0;
  }

  // Audio payload bytes the engine's side sent so far (-1 without a report).
  int64_t BytesSent() {
    auto stats = rtc::make_ref_counted<Stats>();
    auto report = stats->done.get_future();
    caller_.pc->GetStats(stats.get());
    if (report.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return -1;
    int64_t bytes = -1;
    for (const auto* out : report.get()->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (out->kind.is_defined() && *out->kind == "audio" && out->bytes_sent.is_defined())
        bytes = static_cast<int64_t>(*out->bytes_sent);
    }
    return bytes;
  }

 private:
  struct Side : webrtc::PeerConnectionObserver {
    rtc::scoped_refptr<Pc> pc;
    std::mutex mutex;
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> candidates;
    std::atomic<Pc::PeerConnectionState> state{Pc::PeerConnectionState::kNew};
    OnRemoteTrack on_track;

    void OnSignalingChange(Pc::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(Pc::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
      if (!rtc::IPIsLoopback(c->candidate().address().ipaddr()))
        return;
      std::string sdp;
      if (!c->ToString(&sdp))
        return;
      std::lock_guard<std::mutex> lock(mutex);
      candidates.emplace_back(webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), sdp, nullptr));
    }
    void OnConnectionChange(Pc::PeerConnectionState s) override { state = s; }
    void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
      if (on_track)
        on_track(transceiver);
    }
    void HandOver(Side& to) {
      std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> taken;
      {
        std::lock_guard<std::mutex> lock(mutex);
        taken.swap(candidates);
      }
      for (auto& c : taken) {
        if (c)
          to.pc->AddIceCandidate(std::move(c), [](webrtc::RTCError) {});
      }
    }
  };
  struct Described : webrtc::CreateSessionDescriptionObserver {
    std::promise<std::unique_ptr<webrtc::SessionDescriptionInterface>> done;
    void OnSuccess(webrtc::SessionDescriptionInterface* d) override {
      done.set_value(std::unique_ptr<webrtc::SessionDescriptionInterface>(d));
    }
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

  EngineAudioCall() = default;

  // Offer (or answer) made on `from`, applied on both as text.
  static bool Exchange(Side& from, Side& to, bool offer) {
    constexpr auto kWait = std::chrono::seconds(10);
    auto made = rtc::make_ref_counted<Described>();
    auto description = made->done.get_future();
    if (offer)
      from.pc->CreateOffer(made.get(), Pc::RTCOfferAnswerOptions());
    else
      from.pc->CreateAnswer(made.get(), Pc::RTCOfferAnswerOptions());
    if (description.wait_for(kWait) != std::future_status::ready)
      return false;
    auto local = description.get();
    if (!local)
      return false;
    std::string sdp;
    local->ToString(&sdp);
    auto set_local = rtc::make_ref_counted<LocalSet>();
    auto local_done = set_local->done.get_future();
    from.pc->SetLocalDescription(std::move(local), set_local);
    if (local_done.wait_for(kWait) != std::future_status::ready || !local_done.get())
      return false;
    auto remote = webrtc::CreateSessionDescription(offer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer, sdp);
    if (!remote)
      return false;
    auto set_remote = rtc::make_ref_counted<RemoteSet>();
    auto remote_done = set_remote->done.get_future();
    to.pc->SetRemoteDescription(std::move(remote), set_remote);
    return remote_done.wait_for(kWait) == std::future_status::ready && remote_done.get();
  }

  bool Connect(zuv::base::PeerConnectionDependencyFactory& engine_side,
               rtc::scoped_refptr<webrtc::AudioTrackInterface> track, OnRemoteTrack on_remote_track,
               std::string* why) {
    zuv::base::PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    env.tone_hz = far_end_.tone_hz;
    callee_factory_ = zuv::base::PeerConnectionDependencyFactory::Create(
        zuv::base::kAudioDevicePlatformDefault, false, std::make_shared<vela::media::MvxConfig>(), env);
    auto caller_factory = engine_side.GetPeerConnectionFactory();
    if (!callee_factory_ || !caller_factory) {
      *why = "no factory";
      return false;
    }
    // The engine's factory gathers on loopback only here (it ignores
    // loopback and uses the host's interfaces by default).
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
    callee_.on_track = std::move(on_remote_track);
    if (!track || !caller_.pc->AddTrack(track, {"vela_engine_audio_call"}).ok()) {
      *why = "no audio track";
      return false;
    }
    if (!Exchange(caller_, callee_, true)) {
      *why = "negotiation failed";
      return false;
    }
    // The far end's track takes the offered transceiver: one sendrecv line.
    if (far_end_.sends) {
      auto back = callee_factory_->CreateLocalAudioTrack("vela_far_end_audio", true);
      if (!back || !callee_.pc->AddTrack(back, {"vela_far_end"}).ok()) {
        *why = "no far end track";
        return false;
      }
    }
    if (!Exchange(callee_, caller_, false)) {
      *why = "negotiation failed";
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && caller_.state != Pc::PeerConnectionState::kConnected) {
      caller_.HandOver(callee_);
      callee_.HandOver(caller_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (caller_.state != Pc::PeerConnectionState::kConnected) {
      *why = "not connected";
      return false;
    }
    return true;
  }

  FarEnd far_end_;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> callee_factory_;
  Side caller_;
  Side callee_;
};

}  // namespace vela::testing
