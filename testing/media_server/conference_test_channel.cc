/*
 * Drives one side of an offer/answer negotiation and reports each outcome as a short event string
 * through the hooks. Offer prepares the senders or the receive options and asks for a description;
 * the success callback sets it as the local one, and once that is done its text goes out through
 * `send_offer`. ApplyAnswer later completes the exchange with the remote text. Connection state
 * changes and incoming streams are reported separately, as they occur.
 */
#include "testing/media_server/conference_test_channel.h"

#include <utility>

#include "api/jsep.h"

namespace vela::media_server::test {

using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

// Entries are appended, so preferences already in `configuration` stay ahead of these.
void ConferenceTestChannel::UseTestCodecs(zuv::base::PeerConnectionChannelConfiguration& configuration) {
  zuv::base::VideoCodecPreference vp8;
  vp8.codec.name = zuv::base::VideoCodecType::VP8;
  configuration.video.push_back(vp8);
  zuv::base::AudioCodecPreference opus;
  opus.codec.name = zuv::base::AudioCodecType::OPUS;
  configuration.audio.push_back(opus);
}

std::shared_ptr<ConferenceTestChannel> ConferenceTestChannel::Create(
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    std::shared_ptr<zuv::base::MvxConfigHolder> config,
    Hooks hooks) {
  zuv::base::PeerConnectionChannelConfiguration configuration;
  configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  // With max-bundle and required RTCP muxing, audio, video and RTCP share one transport.
  configuration.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  configuration.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  configuration.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  UseTestCodecs(configuration);
  // The object must be owned by a shared_ptr: weak_from_this(), used for the observers, yields an
  // empty pointer otherwise.
  return std::make_shared<ConferenceTestChannel>(std::move(configuration), std::move(factory), std::move(config),
                                                 std::move(hooks));
}

ConferenceTestChannel::ConferenceTestChannel(zuv::base::PeerConnectionChannelConfiguration configuration,
                                             std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
                                             std::shared_ptr<zuv::base::MvxConfigHolder> config,
                                             Hooks hooks)
    : PeerConnectionChannel(std::move(configuration), std::move(factory), std::move(config)),
      hooks_(std::move(hooks)) {}

void ConferenceTestChannel::Offer(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream,
                                  bool receive_audio,
                                  bool receive_video) {
  if (IsPeerConnectionNull()) return hooks_.event("offer-failed:no peer connection");
  if (stream) {
    // A publication only sends.
    offer_answer_options_.offer_to_receive_audio = 0;
    offer_answer_options_.offer_to_receive_video = 0;
    // Comes before the loop, which finds the new senders by the stream's id, and before
    // CreateOffer, so that the offer describes the tracks.
    AddStream(stream);
    // The counter pattern is read back: frames are dropped, never scaled.
    for (const auto& sender : GetSenders(stream->id())) {
      if (sender->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
      // WebRTC accepts only parameters obtained from the sender's latest GetParameters, so they
      // are read, changed in one field and written back.
      webrtc::RtpParameters parameters = sender->GetParameters();
      parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
      sender->SetParameters(parameters);
    }
  } else {
    // Both options are written each time, so nothing carries over from an earlier call: audio true
    // and video false give 1 and 0.
    offer_answer_options_.offer_to_receive_audio = receive_audio ? 1 : 0;
    offer_answer_options_.offer_to_receive_video = receive_video ? 1 : 0;
  }
  CreateOffer(MakeCreateSdpObserver(weak_from_this()));
}

void ConferenceTestChannel::OnCreateSessionDescriptionSuccess(webrtc::SessionDescriptionInterface* description) {
  std::weak_ptr<PeerConnectionChannel> weak = weak_from_this();
  // The text is sent only after the local description is set, and is read back from the connection
  // rather than from `description`.
  SetLocalDescription(MakeSetSdpObserver(
                          weak,
                          [weak, this] {
                            if (!weak.lock()) return;
                            std::string sdp;
                            if (!GetLocalDescriptionString(sdp)) return hooks_.event("offer-failed:no local text");
                            hooks_.send_offer(sdp);
                          },
                          [this](const std::string& error) { hooks_.event("offer-failed:" + error); }),
                      description);
}

// Shares the "offer-failed:" prefix with the other offer errors, so one prefix match covers them.
void ConferenceTestChannel::OnCreateSessionDescriptionFailure(const std::string& error) {
  hooks_.event("offer-failed:" + error);
}

void ConferenceTestChannel::ApplyAnswer(const std::string& sdp) {
  // Null means the text did not parse; text that parses but is refused when set gives
  // "answer-failed" instead.
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp);
  if (!answer) return hooks_.event("answer-unparsable");
  SetRemoteDescription(MakeSetSdpObserver(
                           weak_from_this(), [this] { hooks_.event("answer-applied"); },
                           [this](const std::string&) { hooks_.event("answer-failed"); }),
                       answer.get());
}

void ConferenceTestChannel::OnConnectionChange(PcState state) {
  switch (state) {
    case PcState::kConnecting: hooks_.event("connecting"); break;
    case PcState::kConnected: hooks_.event("connected"); break;
    case PcState::kDisconnected: hooks_.event("disconnected"); break;
    case PcState::kFailed: hooks_.event("failed"); break;
    case PcState::kClosed: hooks_.event("closed"); break;
    // The initial state, which is no progress to report.
    case PcState::kNew: break;
  }
}

void ConferenceTestChannel::OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  // The subscribed stream arrives as the conference channel expects it: one
  // remote media stream, named by the server after the stream it forwards.
  hooks_.event("stream:" + stream->id());
  // This hook may be left empty; `event` and `send_offer` are called unchecked and must be set.
  if (hooks_.remote_stream) hooks_.remote_stream(stream);
}

}  // namespace vela::media_server::test
