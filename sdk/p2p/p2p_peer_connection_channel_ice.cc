// P2pPeerConnectionChannel: local and remote candidates, the candidate rule
// that lets the local description go, the ICE connection and DTLS events and
// the data channel.
#include <utility>

#include <json/value.h>

#include "api/jsep.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "media_engine/turn/turn_manager.h"
#include "pc/webrtc_sdp.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics_util.h"
#include "sdk/p2p/p2p_peer_connection_channel.h"

namespace zuv::p2p {

namespace sdk_thread = zuv::base::sdk_thread;

namespace {

using zuv::base::SdkThread;

constexpr uint8_t kActionAddCandidate = 0;
constexpr uint8_t kActionRemoveCandidates = 1;

// A candidate's description for the log: its type, protocol and address,
// never its credentials.
std::string CandidateText(const cricket::Candidate& candidate) {
  return candidate.type() + " " + candidate.protocol() + " " + candidate.address().ToSensitiveString() +
         " transport:" + candidate.transport_name();
}

}  // namespace

// ---- Local candidates -----------------------------------------------------------

void P2pPeerConnectionChannel::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (!candidate) return;
  std::string text;
  if (!candidate->ToString(&text)) return;
  PostTask("OnIceCandidate", [text = std::move(text), mid = candidate->sdp_mid(),
                              index = candidate->sdp_mline_index()](P2pPeerConnectionChannel& channel) {
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> rebuilt(webrtc::CreateIceCandidate(mid, index, text, &error));
    if (!rebuilt) return;
    channel.HandleLocalCandidate(std::move(rebuilt));
  });
}

void P2pPeerConnectionChannel::HandleLocalCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate) {
  const std::string type = candidate->candidate().type();
  std::string text;
  candidate->ToString(&text);
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::OnIceCandidate, sdp_mid:" << candidate->sdp_mid()
                   << " type:" << type << " need_wait_relay_candidate:" << need_wait_relay_candidate_
                   << " session_state:" << session_state_ << " " << vela::base::MaskSdpSecrets(text);
  if (session_state_ != kSessionReady && session_state_ != kSessionOfferReceived) {
    pending_candidates_.push_back(std::move(candidate));
    SendPendingCandidates();
    return;
  }
  // The description has not left yet: the candidate is in it when it is read.
  candidate_gathered_ = true;
  if (type == cricket::RELAY_PORT_TYPE) {
    relay_candidate_gathered_ = true;
  } else if (waits_for_relay_candidate()) {
    CheckTurnManagerRelayWait();
    return;
  } else if (need_wait_relay_candidate_ && !relay_wait_warned_) {
    relay_wait_warned_ = true;
    VELA_LOG_T(WARNING) << "P2pPeerConnectionChannel: no TURN server to wait for a relay candidate, the "
                        << type << " candidate lets the description go, call_id:" << call_id_;
  }
  LetDescriptionGo();
}

void P2pPeerConnectionChannel::LetDescriptionGo() {
  if (auto observer = Observer()) observer->OnAllocate(call_id_);
  if (send_local_description_on_candidate_) {
    SendLocalDescription();
  } else if (success_callback_) {
    // This completes PrepareAnswer.
    success_callback_();
    ResetCallback();
  }
}

void P2pPeerConnectionChannel::ReleaseRelayWait(const char* why) {
  if (role_ != kRoleCallee || relay_wait_released_ || session_state_ != kSessionOfferReceived ||
      !waits_for_relay_candidate() || relay_candidate_gathered_ || !candidate_gathered_) {
    return;
  }
  relay_wait_released_ = true;
  VELA_LOG_T(WARNING) << "P2pPeerConnectionChannel: " << why
                      << " before a relay candidate, the answer goes without one, call_id:" << call_id_;
  LetDescriptionGo();
}

void P2pPeerConnectionChannel::OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState new_state) {
  if (new_state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
  PostTask("OnIceGatheringChange", [](P2pPeerConnectionChannel& channel) {
    // The TURN manager's relays may come after the gathering ended.
    if (channel.has_turn_server_ || !channel.turn_manager_) channel.ReleaseRelayWait("ICE gathering ended");
  });
}

void P2pPeerConnectionChannel::CheckTurnManagerRelayWait() {
  if (!turn_manager_ || has_turn_server_ || !need_wait_relay_candidate_ || relay_candidate_gathered_ ||
      relay_wait_released_ || !candidate_gathered_) {
    return;
  }
  if (session_state_ != kSessionReady && session_state_ != kSessionOfferReceived) return;
  const vela::media::TurnManager::Selections selections = turn_manager_->GetSelections();
  if (selections.asks == turn_asks_at_creation_ || selections.pending > 0 || selections.selected > 0) return;
  relay_wait_released_ = true;
  // The remote control channel's line: the relay part of the gathering has
  // ended (the whole never does, gathering continually).
  VELA_LOG_T(WARNING) << "P2pPeerConnectionChannel: ICE gathering complete without a relay candidate, "
                         "sending the description, session_state_:"
                      << session_state_ << " call_id:" << call_id_;
  LetDescriptionGo();
}

void P2pPeerConnectionChannel::SendPendingCandidates() {
  if (!call_established_) return;
  for (const auto& candidate : pending_candidates_) {
    std::string text;
    candidate->ToString(&text);
    Json::Value payload(Json::objectValue);
    payload["candidate"] = text;
    payload["sdpMLineIndex"] = candidate->sdp_mline_index();
    payload["sdpMid"] = candidate->sdp_mid();
    VELA_LOG_T(INFO) << "Send a new candidate to peer:" << vela::base::MaskSdpSecrets(text);
    dialog_manager_->UpdateSession(
        call_id_, kActionAddCandidate, zuv::conference::CompactJson(payload),
        [] { VELA_LOG(INFO) << "Send a new candidate to peer OK, "; },
        [](int32_t code, const std::string& message) {
          VELA_LOG(WARNING) << "Send a new candidate to peer failed, error_code:" << code << " " << message;
        });
  }
  pending_candidates_.clear();
}

std::vector<cricket::Candidate> P2pPeerConnectionChannel::pending_candidates() const {
  std::vector<cricket::Candidate> result;
  result.reserve(pending_candidates_.size());
  for (const auto& candidate : pending_candidates_) result.push_back(candidate->candidate());
  return result;
}

void P2pPeerConnectionChannel::OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) {
  PostTask("OnIceCandidatesRemoved", [candidates](P2pPeerConnectionChannel& channel) {
    channel.HandleRemovedCandidates(candidates);
  });
}

void P2pPeerConnectionChannel::HandleRemovedCandidates(const std::vector<cricket::Candidate>& candidates) {
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::OnIceCandidatesRemoved";
  if (session_state_ == kSessionConfirmed) {
    SendRemovedCandidates(candidates);
    return;
  }
  for (const auto& removed : candidates) {
    VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::OnIceCandidatesRemoved:" << CandidateText(removed);
    for (auto it = pending_candidates_.begin(); it != pending_candidates_.end(); ++it) {
      if ((*it)->candidate() == removed) {
        pending_candidates_.erase(it);
        break;
      }
    }
  }
}

void P2pPeerConnectionChannel::SendRemovedCandidates(const std::vector<cricket::Candidate>& candidates) {
  Json::Value payload(Json::arrayValue);
  for (const auto& removed : candidates) {
    VELA_LOG_T(INFO) << "Send remove candidate to peer:" << CandidateText(removed);
    Json::Value entry(Json::objectValue);
    entry["candidate"] = webrtc::SdpSerializeCandidate(removed);
    entry["transport_name"] = removed.transport_name();
    payload.append(entry);
  }
  dialog_manager_->UpdateSession(
      call_id_, kActionRemoveCandidates, zuv::conference::CompactJson(payload),
      [] { VELA_LOG(INFO) << "Send candidates remove to peer OK"; },
      [](int32_t code, const std::string& message) {
        VELA_LOG(WARNING) << "Send candidates remove to peer failed, error_code:" << code << " " << message;
      });
}

// ---- Remote candidates ----------------------------------------------------------

void P2pPeerConnectionChannel::AddRemoteCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate) {
  if (!candidate) return;
  SetRemoteIceCandidate(candidate.get());
}

void P2pPeerConnectionChannel::RemoveRemoteCandidates(const std::vector<cricket::Candidate>& candidates) {
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::RemoveRemoteCandidates";
  RemoveRemoteIceCandidates(candidates);
}

// ---- Connection events -------------------------------------------------------------

void P2pPeerConnectionChannel::OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) {
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::OnIceConnectionChange (aggregate), state:"
                   << static_cast<int>(new_state);
}

void P2pPeerConnectionChannel::OnStandardizedIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState new_state) {
  PostTask("OnIceConnectionChange",
           [new_state](P2pPeerConnectionChannel& channel) { channel.HandleIceConnectionChange(new_state); });
}

void P2pPeerConnectionChannel::HandleIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) {
  if (state == ice_connection_state_) return;
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::OnIceConnectionChange, state:" << static_cast<int>(state);
  ice_connection_state_ = state;
  if (state == webrtc::PeerConnectionInterface::kIceConnectionConnected && record_success_callback_) {
    ReportMediaContentInfo();
  }
  if (state == webrtc::PeerConnectionInterface::kIceConnectionConnected ||
      state == webrtc::PeerConnectionInterface::kIceConnectionCompleted) {
    ReleaseRelayWait("ICE connected");
  }
}

void P2pPeerConnectionChannel::OnIceConnectionDtlsHandShakeStarted() {
  PostTask("OnIceConnectionDtlsHandShakeStarted", [](P2pPeerConnectionChannel& channel) {
    rtc::TraceLogger trace(__FILE__, __LINE__, "P2pPeerConnectionChannel::OnIceConnectionDtlsHandShakeStarted",
                           &channel);
    if (auto observer = channel.Observer()) observer->OnIceConnectionDtlsHandShakeStarted(channel.call_id_);
  });
}

void P2pPeerConnectionChannel::OnIceConnectionDtlsHandShakeSuccess() {
  PostTask("OnIceConnectionDtlsHandShakeSuccess", [](P2pPeerConnectionChannel& channel) {
    rtc::TraceLogger trace(__FILE__, __LINE__, "P2pPeerConnectionChannel::OnIceConnectionDtlsHandShakeSuccess",
                           &channel);
    if (auto observer = channel.Observer()) observer->OnIceConnectionDtlsHandShakeSuccess(channel.call_id_);
  });
}

void P2pPeerConnectionChannel::OnIceConnectionDtlsHandShakeError() {
  PostTask("OnIceConnectionDtlsHandShakeError", [](P2pPeerConnectionChannel& channel) {
    rtc::TraceLogger trace(__FILE__, __LINE__, "P2pPeerConnectionChannel::OnIceConnectionDtlsHandShakeError",
                           &channel);
    if (auto observer = channel.Observer()) observer->OnIceConnectionDtlsHandShakeError(channel.call_id_);
  });
}

// ---- Data channel -------------------------------------------------------------------

void P2pPeerConnectionChannel::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) {
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::OnDataChannel, data_channel:"
                   << vela::base::AddressText(data_channel.get());
  PostTask("OnDataChannel", [data_channel = std::move(data_channel)](P2pPeerConnectionChannel& channel) mutable {
    channel.SetDataChannel(std::move(data_channel));
    if (auto observer = channel.Observer()) observer->OnDataChannelReady(channel.call_id_);
  });
}

void P2pPeerConnectionChannel::SetDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The base unregisters and closes a data channel it replaces.
  AdoptDataChannel(std::move(data_channel));
}

void P2pPeerConnectionChannel::OnDataChannelStateChange() {
  // Signalling thread. The state is read on the SDK thread, where the data
  // channel member lives; a channel replaced or gone by then reports nothing.
  PostTask("OnDataChannelStateChange", [](P2pPeerConnectionChannel& channel) {
    if (!channel.data_channel_) {
      VELA_LOG(WARNING) << vela::base::AddressText(&channel)
                        << ": P2pPeerConnectionChannel::OnDataChannelStateChange without data channel";
      return;
    }
    const auto state = channel.data_channel_->state();
    VELA_LOG(INFO) << vela::base::AddressText(&channel)
                   << ": P2pPeerConnectionChannel::OnDataChannelStateChange, state:" << static_cast<int>(state);
    if (state != webrtc::DataChannelInterface::kOpen) return;
    if (auto observer = channel.Observer()) observer->OnDataChannelReady(channel.call_id_);
  });
}

void P2pPeerConnectionChannel::OnDataChannelMessage(const webrtc::DataBuffer& buffer) {
  auto copy = std::make_unique<webrtc::DataBuffer>(buffer.data, buffer.binary);
  PostTask("OnDataChannelMessage", [copy = std::move(copy)](P2pPeerConnectionChannel& channel) mutable {
    if (auto observer = channel.Observer()) observer->OnDataChannelRecvData(channel.call_id_, std::move(copy));
  });
}

}  // namespace zuv::p2p
