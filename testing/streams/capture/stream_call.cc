/*
 * Negotiates a call between two peer connections in one process, handing descriptions and
 * candidates straight from one side to the other. Start adds the tracks and asks for an offer;
 * OnOffer, OnAnswer and the candidate tasks then run one after another on the control_ thread, to
 * which the callbacks post their results. Failures in these asynchronous steps go to Fail, which
 * keeps the first one for WaitConnected and error(). Stop ends the control_ thread before it frees
 * the peers that the tasks point to.
 */
#include "testing/streams/capture/stream_call.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <vector>

#include "absl/strings/match.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/rtp_transceiver_interface.h"
#include "media_engine/pc/pc_observers.h"

namespace zuv::base::testing {

using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

// Observes one side's connection and passes its events to the StreamCall, with is_caller_ telling
// which side they come from. It is the observer of pc, so it has to live until pc is closed.
class StreamCall::Peer : public webrtc::PeerConnectionObserver {
 public:
  Peer(StreamCall* call, bool is_caller) : call_(call), is_caller_(is_caller) {}
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remote_video;
  std::atomic<PcState> state{PcState::kNew};

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    call_->OnCandidate(is_caller_, candidate);
  }
  void OnConnectionChange(PcState new_state) override {
    state = new_state;
    // Fail locks mutex_ itself, and the mutex is not recursive, so this call has to come before
    // the lock below.
    if (new_state == PcState::kFailed) call_->Fail(is_caller_ ? "caller failed" : "callee failed");
    // The state is stored without the lock, but locking before the notify means a waiter that has
    // just read the old state is already waiting and gets woken.
    std::lock_guard<std::mutex> lock(call_->mutex_);
    call_->changed_.notify_all();
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto receiver = transceiver->receiver();
    if (receiver->media_type() != cricket::MEDIA_TYPE_VIDEO || remote_video) return;
    {
      // Written under the lock because callee_video() reads the pointer from another thread.
      std::lock_guard<std::mutex> lock(call_->mutex_);
      remote_video = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
          static_cast<webrtc::VideoTrackInterface*>(receiver->track().get()));
    }
    remote_video->AddOrUpdateSink(&call_->received_, rtc::VideoSinkWants());
  }

 private:
  StreamCall* const call_;
  const bool is_caller_;
};

StreamCall::StreamCall(PeerConnectionDependencyFactory& caller_factory,
                       PeerConnectionDependencyFactory& callee_factory,
                       Options options)
    : options_(options), caller_factory_(caller_factory), control_(rtc::Thread::Create()) {
  // Has to run before the connections exist, since their callbacks post tasks to it.
  control_->Start();
  caller_ = std::make_unique<Peer>(this, true);
  callee_ = std::make_unique<Peer>(this, false);
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  caller_->pc = caller_factory.CreatePeerConnection(config, caller_.get(), options_.caller_statistics);
  // The config is changed only after the caller's connection was made from it, so the port range
  // applies to the callee alone. Equal minimum and maximum leave exactly one port, which a relay
  // can then be pointed at.
  if (options_.callee_port) {
    config.port_allocator_config.min_port = options_.callee_port;
    config.port_allocator_config.max_port = options_.callee_port;
  }
  callee_->pc = callee_factory.CreatePeerConnection(config, callee_.get());
}

StreamCall::~StreamCall() {
  Stop();
}

// Can be called twice, as the destructor does after an explicit Stop: the peers are null by then
// and are skipped.
void StreamCall::Stop() {
  if (callee_ && callee_->remote_video) callee_->remote_video->RemoveSink(&received_);
  for (Peer* peer : {caller_.get(), callee_.get()}) {
    if (peer && peer->pc) peer->pc->Close();
  }
  // Waits for a running task and lets no further one start. Tasks hold raw pointers to this object
  // and to the peers, so the peers may be freed only after this.
  if (control_) control_->Stop();
  caller_.reset();
  callee_.reset();
}

std::string StreamCall::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

rtc::scoped_refptr<webrtc::PeerConnectionInterface> StreamCall::caller_connection() const {
  return caller_ ? caller_->pc : nullptr;
}

rtc::scoped_refptr<webrtc::PeerConnectionInterface> StreamCall::callee_connection() const {
  return callee_ ? callee_->pc : nullptr;
}

rtc::scoped_refptr<webrtc::VideoTrackInterface> StreamCall::callee_video() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callee_ ? callee_->remote_video : nullptr;
}

bool StreamCall::PreferCodec(PeerConnectionDependencyFactory& factory) {
  // Only the first argument is upper-cased, so the second must already be in capitals: a codec
  // named "rtx" matches "RTX", but a video_codec option of "vp8" would match nothing.
  auto same = [](std::string a, const std::string& b) {
    std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return a == b;
  };
  std::vector<webrtc::RtpCodecCapability> preferred;
  for (const auto& codec : factory.PeerConnectionFactory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) {
    // One name can stand for several entries, such as H264 with different profiles; all of them
    // are kept in the engine's order.
    if (same(codec.name, options_.video_codec)) preferred.push_back(codec);
  }
  // Checked before the second pass, which could fill the list with redundancy formats alone and
  // hide that the codec is absent.
  if (preferred.empty()) {
    Fail("video codec " + options_.video_codec + " is not available");
    return false;
  }
  for (const auto& codec : factory.PeerConnectionFactory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) {
    if (same(codec.name, "RTX") || same(codec.name, "RED") || same(codec.name, "ULPFEC") ||
        same(codec.name, "FLEXFEC-03")) {
      preferred.push_back(codec);
    }
  }
  for (const auto& transceiver : caller_->pc->GetTransceivers()) {
    if (transceiver->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
    if (auto result = transceiver->SetCodecPreferences(preferred); !result.ok()) {
      Fail(std::string("SetCodecPreferences: ") + result.message());
      return false;
    }
  }
  return true;
}

// Moves RED to the front and keeps the other codecs behind it in their order, so opus, red, G722
// becomes red, opus, G722. Opus has to stay in the list because RED carries it as payload.
bool StreamCall::PreferAudioRed(PeerConnectionDependencyFactory& factory) {
  std::vector<webrtc::RtpCodecCapability> red_first;
  for (const auto& codec : factory.PeerConnectionFactory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_AUDIO).codecs) {
    if (absl::EqualsIgnoreCase(codec.name, "red")) {
      red_first.insert(red_first.begin(), codec);
    } else {
      red_first.push_back(codec);
    }
  }
  if (red_first.empty() || !absl::EqualsIgnoreCase(red_first.front().name, "red")) {
    Fail("audio RED is not available");
    return false;
  }
  for (const auto& transceiver : caller_->pc->GetTransceivers()) {
    if (transceiver->media_type() != cricket::MEDIA_TYPE_AUDIO) continue;
    if (auto result = transceiver->SetCodecPreferences(red_first); !result.ok()) {
      Fail(std::string("SetCodecPreferences: ") + result.message());
      return false;
    }
  }
  return true;
}

void StreamCall::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first error wins, since later ones are often only its consequences.
  if (error_.empty()) error_ = what;
  changed_.notify_all();
}

// Returns true once the offer has been requested, not once the call is up; later failures show in
// error() and WaitConnected.
bool StreamCall::Start(webrtc::MediaStreamInterface& stream) {
  if (!caller_->pc || !callee_->pc) return false;
  for (const auto& track : stream.GetAudioTracks()) {
    if (!caller_->pc->AddTrack(track, {stream.id()}).ok()) return false;
  }
  for (const auto& track : stream.GetVideoTracks()) {
    if (!caller_->pc->AddTrack(track, {stream.id()}).ok()) return false;
  }
  // Preferences are set on transceivers, which AddTrack creates, so this comes after the tracks;
  // it comes before CreateOffer because the offer lists the codecs by preference.
  if (!options_.video_codec.empty() && !PreferCodec(caller_factory_)) return false;
  if (options_.audio_red && !PreferAudioRed(caller_factory_)) return false;
  if (options_.start_bitrate_bps > 0) {
    webrtc::BitrateSettings bitrate;
    bitrate.start_bitrate_bps = options_.start_bitrate_bps;
    caller_->pc->SetBitrate(bitrate);
  }
  caller_->pc->CreateOffer(rtc::make_ref_counted<vela::media::SdpCreated>(
                               [this](std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
                                 // Leaves the callback's thread, so that OnOffer and the
                                 // before_remote hook run on control_.
                                 control_->PostTask([this, offer = std::move(offer)]() mutable {
                                   OnOffer(std::move(offer));
                                 });
                               },
                               [this](const webrtc::RTCError& e) { Fail(std::string("offer: ") + e.message()); })
                               .get(),
                           webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  return true;
}

void StreamCall::OnOffer(std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
  std::string sdp;
  offer->ToString(&sdp);
  // The step name is kept as a bare pointer until the callback runs, so pass string literals only.
  auto check = [this](const char* step) {
    return [this, step](const webrtc::RTCError& e) {
      if (!e.ok()) Fail(std::string(step) + ": " + e.message());
    };
  };
  // Runs before either side has the offer, so both see the rewritten text. A before_remote change
  // further down reaches only the callee, because the caller's own description is set by then.
  if (options_.rewrite_offer) {
    sdp = options_.rewrite_offer(sdp);
    offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp);
    if (!offer) return Fail("the rewritten offer does not parse");
  }
  caller_->pc->SetLocalDescription(std::move(offer), rtc::make_ref_counted<vela::media::LocalSdpSet>(check("caller SLD")));
  if (options_.before_remote) options_.before_remote(false, *callee_->pc, sdp);
  // Tracks added before the offer is applied take the offered transceivers
  // of their kinds.
  if (webrtc::MediaStreamInterface* own = options_.callee_stream.get()) {
    for (const auto& track : own->GetVideoTracks()) {
      if (!callee_->pc->AddTrack(track, {own->id()}).ok()) Fail("callee AddTrack");
    }
    for (const auto& track : own->GetAudioTracks()) {
      if (!callee_->pc->AddTrack(track, {own->id()}).ok()) Fail("callee AddTrack");
    }
  }
  callee_->pc->SetRemoteDescription(webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp),
                                    rtc::make_ref_counted<vela::media::RemoteSdpSet>(check("callee SRD")));
  // Needs no wait for the remote description: the peer connection queues these operations and runs
  // them in call order.
  callee_->pc->CreateAnswer(rtc::make_ref_counted<vela::media::SdpCreated>(
                                [this](std::unique_ptr<webrtc::SessionDescriptionInterface> answer) {
                                  control_->PostTask([this, answer = std::move(answer)]() mutable {
                                    OnAnswer(std::move(answer));
                                  });
                                },
                                check("answer"))
                                .get(),
                            webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
}

void StreamCall::OnAnswer(std::unique_ptr<webrtc::SessionDescriptionInterface> answer) {
  std::string sdp;
  answer->ToString(&sdp);
  auto check = [this](const char* step) {
    return [this, step](const webrtc::RTCError& e) {
      if (!e.ok()) Fail(std::string(step) + ": " + e.message());
    };
  };
  callee_->pc->SetLocalDescription(std::move(answer), rtc::make_ref_counted<vela::media::LocalSdpSet>(check("callee SLD")));
  // Edited after the callee has applied its own answer, so only the caller sees the change. Format
  // parameters in a remote description state what the receiver wants, which is how the caller's
  // encoder learns to use DTX. For example, "minptime=10;useinbandfec=1" becomes
  // "minptime=10;useinbandfec=1;usedtx=1".
  if (options_.opus_dtx) {
    const std::string fec = "useinbandfec=1";
    const size_t at = sdp.find(fec);
    if (at == std::string::npos) return Fail("no Opus format parameters in the answer");
    sdp.insert(at + fec.size(), ";usedtx=1");
  }
  if (options_.before_remote) options_.before_remote(true, *caller_->pc, sdp);
  caller_->pc->SetRemoteDescription(webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp),
                                    rtc::make_ref_counted<vela::media::RemoteSdpSet>(check("caller SRD")));
}

void StreamCall::OnCandidate(bool from_caller, const webrtc::IceCandidateInterface* candidate) {
  const cricket::Candidate& c = candidate->candidate();
  if (c.protocol() != "udp") return;
  // Through a relay the callee hears of the caller only from its checks.
  if (from_caller && options_.relay_port) return;
  cricket::Candidate copy = c;
  // The far side learns a candidate from its text, which has no adapter type
  // (the engine's statistics check that a remote candidate has none).
  copy.set_network_type(rtc::ADAPTER_TYPE_UNKNOWN);
  // With callee_port 5000 and relay_port 6000, a callee candidate at port 5000 reaches the caller
  // as port 6000, so the caller's checks go to the relay. The IP address is unchanged.
  if (!from_caller && options_.relay_port) {
    rtc::SocketAddress address = copy.address();
    address.SetPort(options_.relay_port);
    copy.set_address(address);
  }
  std::unique_ptr<webrtc::IceCandidateInterface> out =
      webrtc::CreateIceCandidate(candidate->sdp_mid(), candidate->sdp_mline_index(), copy);
  Peer* target = from_caller ? callee_.get() : caller_.get();
  // Gathering starts when a side's local description is set, inside OnOffer or OnAnswer on this
  // same thread. A task posted from there runs after that method has returned, so the target has
  // already been given its remote description, without which it would refuse the candidate.
  control_->PostTask([this, target, out = std::shared_ptr<webrtc::IceCandidateInterface>(std::move(out))]() mutable {
    std::unique_ptr<webrtc::IceCandidateInterface> candidate = webrtc::CreateIceCandidate(
        out->sdp_mid(), out->sdp_mline_index(), out->candidate());
    target->pc->AddIceCandidate(std::move(candidate), [this](webrtc::RTCError error) {
      if (!error.ok()) Fail(std::string("candidate: ") + error.message());
    });
  });
}

// Needs a received video frame as well as two connected sides, so a call with audio only runs into
// the timeout. A recorded error ends the wait early, and a timeout of zero returns false without
// checking. Call it before Stop, which frees the peers read here.
bool StreamCall::WaitConnected(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!error_.empty()) return false;
    if (caller_->state.load() == PcState::kConnected && callee_->state.load() == PcState::kConnected &&
        received_.frames() > 0) {
      return true;
    }
    // A state change or an error notifies changed_, but an arriving frame does not, so the 20 ms
    // limit makes the loop look at the frame count again.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zuv::base::testing
