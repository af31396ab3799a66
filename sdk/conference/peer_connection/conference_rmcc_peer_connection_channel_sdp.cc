// ConferenceRmccPeerConnectionChannel: descriptions and candidate messages.
//
// Candidate messages (compact JSON, members in name order):
//   {"candidates":[{"candidate":<a=candidate text>,"sdpMLineIndex":<int>,"sdpMid":<text>},...],
//    "type":"addCandidates"}
//   {"candidates":[{"candidate":<a=candidate text>,"transportName":<text>},...],
//    "type":"removeCandidates"}
// A missing text member reads as "", a missing index as 0.
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "p2p/base/port.h"
#include "pc/webrtc_sdp.h"
#include "sdk/base/pc_channel/functional_sdp_observers.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_rmcc_peer_connection_channel.h"

namespace zuv::conference {

struct ConferenceRmccPeerConnectionChannel::RemoteCandidateEntry {
  std::string sdp_mid;
  int32_t sdp_mline_index = 0;
  std::string candidate;
  std::string transport_name;
};

namespace {

constexpr char kAddCandidates[] = "addCandidates";
constexpr char kRemoveCandidates[] = "removeCandidates";

std::string RmccWriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The readable form of a candidate for log lines, its password masked.
std::string RmccReadable(const cricket::Candidate& candidate) {
  return vela::base::MaskSdpSecrets(candidate.ToString());
}

// Queued candidates are compared by what survives their text round trip.
bool RmccSameCandidate(const cricket::Candidate& a, const cricket::Candidate& b) {
  return a.foundation() == b.foundation() && a.component() == b.component() && a.protocol() == b.protocol() &&
         a.address() == b.address() && a.type() == b.type();
}

// A text member: missing reads as "", anything but text is refused.
bool RmccReadText(const Json::Value& entry, const char* name, std::string* out) {
  const Json::Value& member = entry[name];
  if (member.isNull()) return true;
  if (!member.isString()) return false;
  *out = member.asString();
  return true;
}

std::string RmccParseFailure(const char* kind, const webrtc::SdpParseError& error) {
  return std::string("CreateSessionDescription for ") + kind + " sdp failed, line:" +
         vela::base::MaskSdpSecrets(error.line) + ", description:" + error.description;
}

}  // namespace

// ---- Descriptions -------------------------------------------------------------------

rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> ConferenceRmccPeerConnectionChannel::MakeCreateObserver() {
  // As the base's create observer, and bound to the current peer connection:
  // an offer or answer of one that a later call replaced must not reach the
  // new one.
  const uint64_t generation = pc_generation_.load();
  std::weak_ptr<ConferenceRmccPeerConnectionChannel> weak = weak_self();
  return zuv::base::MakeFunctionalCreateSdpObserver(
      [weak, generation](std::unique_ptr<webrtc::SessionDescriptionInterface> description) {
        zuv::base::SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("operator()"),
                                   [weak, generation, description = std::move(description)]() mutable {
                                     auto channel = weak.lock();
                                     if (!channel) return;
                                     if (channel->pc_generation_.load() != generation) {
                                       VELA_LOG(WARNING) << "action cancel";
                                       return;
                                     }
                                     channel->OnCreateSessionDescriptionSuccess(description.get());
                                   });
      },
      [weak, generation](const std::string& error) {
        zuv::base::SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("operator()"), [weak, generation, error] {
          auto channel = weak.lock();
          if (!channel) return;
          if (channel->pc_generation_.load() != generation) {
            VELA_LOG(WARNING) << "action canceled";
            return;
          }
          channel->OnCreateSessionDescriptionFailure(error);
        });
      });
}

rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> ConferenceRmccPeerConnectionChannel::MakeSetObserver(
    void (ConferenceRmccPeerConnectionChannel::*on_success)(),
    void (ConferenceRmccPeerConnectionChannel::*on_failure)(const std::string&)) {
  // The base's observer runs these on the SDK thread while the channel lives.
  const uint64_t generation = pc_generation_.load();
  return MakeSetSdpObserver(
      weak_from_this(),
      [this, generation, on_success] {
        if (pc_generation_.load() != generation) {
          VELA_LOG(WARNING) << "action canceled";
          return;
        }
        (this->*on_success)();
      },
      [this, generation, on_failure](const std::string& error) {
        if (pc_generation_.load() != generation) {
          VELA_LOG(WARNING) << "action canceled";
          return;
        }
        (this->*on_failure)(error);
      });
}

void ConferenceRmccPeerConnectionChannel::CreateOffer() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "Create offer";
  if (weak_from_this().expired()) return;
  PeerConnectionChannel::CreateOffer(MakeCreateObserver());
}

void ConferenceRmccPeerConnectionChannel::CreateAnswer() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "Create answer";
  if (weak_from_this().expired()) return;
  PeerConnectionChannel::CreateAnswer(MakeCreateObserver());
}

void ConferenceRmccPeerConnectionChannel::OnCreateSessionDescriptionSuccess(
    webrtc::SessionDescriptionInterface* description) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (canceled_.load()) {
    VELA_LOG(WARNING) << "action cancel";
    return;
  }
  if (!description) return;
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::OnCreateSessionDescriptionSuccess, type:"
                 << description->type();
  SetLocalDescription(MakeSetObserver(&ConferenceRmccPeerConnectionChannel::OnSetLocalSessionDescriptionSuccess,
                                      &ConferenceRmccPeerConnectionChannel::OnSetLocalSessionDescriptionFailure),
                      description);
}

void ConferenceRmccPeerConnectionChannel::OnCreateSessionDescriptionFailure(const std::string& error) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(ERROR) << "ConferenceRmccPeerConnectionChannel::OnCreateSessionDescriptionFailure, error:" << error;
  if (canceled_.load()) {
    VELA_LOG(WARNING) << "action canceled";
    return;
  }
  ReportError(kErrorPeerConnection, "CreateSessionDescriptionFailure error:" + error);
}

void ConferenceRmccPeerConnectionChannel::OnSetLocalSessionDescriptionSuccess() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::OnSetLocalSessionDescriptionSuccess";
  if (canceled_.load()) {
    VELA_LOG(WARNING) << "action canceled";
    return;
  }
  // The description leaves with the first qualifying candidate, not here.
  ApplyBitrateSettings();
}

void ConferenceRmccPeerConnectionChannel::OnSetLocalSessionDescriptionFailure(const std::string& error) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(ERROR) << "ConferenceRmccPeerConnectionChannel::OnSetLocalSessionDescriptionFailure, error:" << error;
  if (canceled_.load()) {
    VELA_LOG(WARNING) << "action canceled";
    return;
  }
  ReportError(kErrorPeerConnection, "SetLocalSessionDescriptionFailure error:" + error);
}

bool ConferenceRmccPeerConnectionChannel::ApplyRemoteDescription(webrtc::SdpType type, const std::string& sdp) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const bool offer = type == webrtc::SdpType::kOffer;
  const char* kind = offer ? "offer" : "answer";
  if (sdp.size() > kMaxRemoteSdpBytes) {
    // Refused unparsed: the parser's cost grows with what the other side sends.
    const std::string message = std::string("CreateSessionDescription for ") + kind +
                                " sdp failed, line:, description:" + std::to_string(sdp.size()) +
                                " bytes, over the limit of " + std::to_string(kMaxRemoteSdpBytes);
    VELA_LOG(ERROR) << message;
    ReportError(kErrorBadRemoteSdp, message);
    return false;
  }
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> description =
      webrtc::CreateSessionDescription(type, sdp, &error);
  if (!description) {
    const std::string message = RmccParseFailure(kind, error);
    VELA_LOG(ERROR) << message;
    ReportError(kErrorBadRemoteSdp, message);
    return false;
  }
  session_state_ = offer ? kOfferReceived : kAnswerReceived;
  if (weak_from_this().expired()) return true;
  peer_connection_used_ = true;
  SetRemoteDescription(MakeSetObserver(&ConferenceRmccPeerConnectionChannel::OnSetRemoteSessionDescriptionSuccess,
                                       &ConferenceRmccPeerConnectionChannel::OnSetRemoteSessionDescriptionFailure),
                       description.get());
  return true;
}

void ConferenceRmccPeerConnectionChannel::OnSetRemoteSessionDescriptionSuccess() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::OnSetRemoteSessionDescriptionSuccess";
  if (canceled_.load()) {
    VELA_LOG(WARNING) << "action canceled";
    return;
  }
  if (session_state_ == kOfferReceived) {
    const uint64_t generation = pc_generation_.load();
    const bool can_answer = CanCreateAnswer();  // waits on the signalling thread
    if (CallChangedSince(generation, kOfferReceived)) {
      VELA_LOG(WARNING) << "action canceled";
      return;
    }
    if (!can_answer) {
      ReportError(kErrorPeerConnection, "peerconnection can not create answer");
      return;
    }
    offer_answer_options_.offer_to_receive_audio = 0;
    offer_answer_options_.offer_to_receive_video = 0;
    CreateAnswer();
  } else if (session_state_ == kAnswerReceived) {
    session_state_ = kConfirmed;
    if (!queued_local_candidates_.empty()) SendCandidatesAdd();
  }
}

void ConferenceRmccPeerConnectionChannel::OnSetRemoteSessionDescriptionFailure(const std::string& error) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(ERROR) << "ConferenceRmccPeerConnectionChannel::OnSetRemoteSessionDescriptionFailure, error:" << error;
  if (canceled_.load()) {
    VELA_LOG(WARNING) << "action canceled";
    return;
  }
  // A description the engine refused leaves the state where it was, so that
  // a good one can follow.
  if (session_state_ == kOfferReceived) session_state_ = kReady;
  if (session_state_ == kAnswerReceived) session_state_ = kOfferSent;
  ReportError(kErrorPeerConnection, "SetRemoteSessionDescriptionFailure error:" + error);
}

bool ConferenceRmccPeerConnectionChannel::CallChangedSince(uint64_t generation, int32_t state) const {
  return canceled_.load() || pc_generation_.load() != generation || session_state_ != state;
}

void ConferenceRmccPeerConnectionChannel::SendLocalDescription() {
  RTC_CHECK(sdk_thread::IsCurrent());
  const uint64_t generation = pc_generation_.load();
  const int32_t state = session_state_;
  // A copy made on the signalling thread.
  std::unique_ptr<webrtc::SessionDescriptionInterface> local = LocalDescription();
  if (CallChangedSince(generation, state)) {
    VELA_LOG(WARNING) << "action canceled";
    return;
  }
  if (!local) {
    VELA_LOG(ERROR) << "SendLocalDescription without valid SDP";
    return;
  }
  const std::string type = session_state_ == kReady ? "offer" : "answer";
  const bool safe_sdp = vela::media::GetMvxConfig(mvx_config_ ? mvx_config_->config() : nullptr)
                            ->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig)
                            .safe_sdp;
  std::string sdp;
  if (!safe_sdp || !GetLocalDescriptionString(sdp)) {
    sdp.clear();
    local->ToString(&sdp);
  }
  if (CallChangedSince(generation, state)) {  // the string, too, is made on the signalling thread
    VELA_LOG(WARNING) << "action canceled";
    return;
  }
  if (auto target = observer()) {
    VELA_LOG(INFO) << "SendLocalDescription, type:" << type << ", sdp:\n" << vela::base::MaskSdpSecrets(sdp);
    target->OnSendLocalDescription(remote_user_id(), type, sdp);
  }
  if (type == "offer") {
    session_state_ = kOfferSent;
  } else {
    session_state_ = kAnswerSent;
    OnCallerConfirmCall();
  }
}

// ---- Local candidates ---------------------------------------------------------------

void ConferenceRmccPeerConnectionChannel::OnLocalCandidateAdded(const std::string& candidate,
                                                                int32_t sdp_mline_index,
                                                                const std::string& sdp_mid) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (canceled_.load()) {
    VELA_LOG(INFO) << "action canceled";
    return;
  }
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::IceCandidateInterface> ice(
      webrtc::CreateIceCandidate(sdp_mid, sdp_mline_index, candidate, &error));
  if (!ice) {
    VELA_LOG(ERROR) << "CreateIceCandidate error, line:" << vela::base::MaskSdpSecrets(error.line)
                    << ", description:" << error.description;
    return;
  }
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::OnLocalCandidateAdded, session_state_:" << session_state_
                 << ", candidate:" << candidate;
  if (session_state_ == kReady || session_state_ == kOfferReceived) {
    // The description is still to go; it will list this candidate.
    local_candidate_gathered_.store(true);
    if (ice->candidate().type() == cricket::RELAY_PORT_TYPE) {
      relay_candidate_gathered_.store(true);
    } else if (wait_relay_candidate_) {
      return;
    }
    if (auto target = observer()) target->OnLocalCandidateReady();
    if (send_description_on_candidate_) SendLocalDescription();
    return;
  }
  queued_local_candidates_.push_back(std::move(ice));
  if (session_state_ == kConfirmed) SendCandidatesAdd();
}

void ConferenceRmccPeerConnectionChannel::OnGatheringComplete() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (canceled_.load()) {
    VELA_LOG(INFO) << "action canceled";
    return;
  }
  if (session_state_ != kReady && session_state_ != kOfferReceived) return;
  // No relay candidate came (no TURN server, or none reachable): the
  // description goes with what was gathered rather than never.
  VELA_LOG(WARNING) << "ConferenceRmccPeerConnectionChannel: ICE gathering complete without a relay candidate, "
                       "sending the description, session_state_:"
                    << session_state_;
  SendLocalDescription();
}

void ConferenceRmccPeerConnectionChannel::OnLocalCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (session_state_ == kConfirmed) {
    SendCadidatesRemove(candidates);
    return;
  }
  for (const auto& removed : candidates) {
    VELA_LOG(INFO) << "OnIceCandidatesRemoved:" << RmccReadable(removed);
    auto it = std::find_if(queued_local_candidates_.begin(), queued_local_candidates_.end(),
                           [&removed](const std::unique_ptr<webrtc::IceCandidateInterface>& queued) {
                             return RmccSameCandidate(queued->candidate(), removed);
                           });
    if (it != queued_local_candidates_.end()) queued_local_candidates_.erase(it);
  }
}

void ConferenceRmccPeerConnectionChannel::SendCandidatesAdd() {
  RTC_CHECK(sdk_thread::IsCurrent());
  Json::Value list(Json::arrayValue);
  for (const auto& queued : queued_local_candidates_) {
    std::string text;
    if (!queued->ToString(&text)) {
      VELA_LOG(ERROR) << "Failed to serialize candidate";
      continue;
    }
    Json::Value entry(Json::objectValue);
    entry["sdpMid"] = queued->sdp_mid();
    entry["sdpMLineIndex"] = queued->sdp_mline_index();
    entry["candidate"] = text;
    list.append(std::move(entry));
  }
  queued_local_candidates_.clear();
  Json::Value message(Json::objectValue);
  message["type"] = kAddCandidates;
  message["candidates"] = std::move(list);
  const std::string text = RmccWriteJson(message);
  VELA_LOG(INFO) << "SendCandidatesAdd, msg: " << text;
  if (auto target = observer()) target->OnLocalCandidatesUpdate(text);
}

void ConferenceRmccPeerConnectionChannel::SendCadidatesRemove(const std::vector<cricket::Candidate>& candidates) {
  RTC_CHECK(sdk_thread::IsCurrent());
  Json::Value list(Json::arrayValue);
  for (const auto& candidate : candidates) {
    Json::Value entry(Json::objectValue);
    entry["transportName"] = candidate.transport_name();
    entry["candidate"] = webrtc::SdpSerializeCandidate(candidate);
    list.append(std::move(entry));
    VELA_LOG(INFO) << "Send remove candidate to peer:" << RmccReadable(candidate);
  }
  Json::Value message(Json::objectValue);
  message["type"] = kRemoveCandidates;
  message["candidates"] = std::move(list);
  const std::string text = RmccWriteJson(message);
  VELA_LOG(INFO) << "SendCadidatesRemove, msg: " << text;
  if (auto target = observer()) target->OnLocalCandidatesUpdate(text);
}

// ---- Remote candidates --------------------------------------------------------------

void ConferenceRmccPeerConnectionChannel::UpdateRemoteCandidates(const std::string& candidates) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (candidates.size() > kMaxCandidateMessageBytes) {
    VELA_LOG(ERROR) << "invalid candidate list: " << candidates.size() << " bytes, over the limit of "
                    << kMaxCandidateMessageBytes;
    return;
  }
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::UpdateRemoteCandidates, candidate:" << candidates;

  Json::Value root;
  vela::base::JsonReadOptions options;
  options.fail_if_extra = true;
  options.max_depth = 32;
  if (!vela::base::ReadJsonText(candidates, &root, options)) {
    VELA_LOG(ERROR) << "parse json failed";
    return;
  }
  if (!root.isObject() || !root["candidates"].isArray() || root["candidates"].empty() ||
      root["candidates"].size() > kMaxCandidateEntries) {
    VELA_LOG(ERROR) << "invalid candidate list";
    return;
  }
  const Json::Value& list = root["candidates"];
  for (const auto& entry : list) {
    if (!entry.isObject()) {
      VELA_LOG(ERROR) << "invalid candidate list: an entry is not an object";
      return;
    }
  }
  const Json::Value& type = root["type"];
  const bool add = type.isString() && type.asString() == kAddCandidates;
  const bool remove = type.isString() && type.asString() == kRemoveCandidates;
  if (!add && !remove) {
    VELA_LOG(ERROR) << "invalid message type";
    return;
  }

  // Every member is type-checked before any entry is used: a message with a
  // malformed entry is refused whole.
  std::vector<RemoteCandidateEntry> entries;
  entries.reserve(list.size());
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& entry = list[i];
    RemoteCandidateEntry parsed;
    bool ok = RmccReadText(entry, "candidate", &parsed.candidate);
    if (add) {
      ok = ok && RmccReadText(entry, "sdpMid", &parsed.sdp_mid);
      const Json::Value& index = entry["sdpMLineIndex"];
      if (!index.isNull()) {
        ok = ok && index.isInt() && index.asInt() >= 0;
        if (ok) parsed.sdp_mline_index = index.asInt();
      }
    } else {
      ok = ok && RmccReadText(entry, "transportName", &parsed.transport_name);
    }
    if (!ok) {
      VELA_LOG(ERROR) << "invalid candidate list: entry " << i << " has a member of the wrong type";
      return;
    }
    entries.push_back(std::move(parsed));
  }
  if (add) {
    AddRemoteCandidates(entries);
  } else {
    RemoveRemoteCandidates(entries);
  }
}

void ConferenceRmccPeerConnectionChannel::AddRemoteCandidates(const std::vector<RemoteCandidateEntry>& entries) {
  for (const auto& entry : entries) {
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(
        webrtc::CreateIceCandidate(entry.sdp_mid, entry.sdp_mline_index, entry.candidate, &error));
    if (!candidate) {
      VELA_LOG(ERROR) << "CreateIceCandidate error, line:" << vela::base::MaskSdpSecrets(error.line)
                      << ", description:" << error.description;
      continue;
    }
    SetRemoteIceCandidate(candidate.get());
  }
}

void ConferenceRmccPeerConnectionChannel::RemoveRemoteCandidates(const std::vector<RemoteCandidateEntry>& entries) {
  std::vector<cricket::Candidate> removed;
  for (const auto& entry : entries) {
    cricket::Candidate candidate;
    webrtc::SdpParseError error;
    if (!webrtc::SdpDeserializeCandidate(entry.transport_name, entry.candidate, &candidate, &error)) {
      VELA_LOG(ERROR) << "SdpDeserializeCandidate error, line:" << vela::base::MaskSdpSecrets(error.line)
                      << ", description:" << error.description;
      continue;
    }
    removed.push_back(std::move(candidate));
  }
  if (!removed.empty()) RemoveRemoteIceCandidates(removed);
}

}  // namespace zuv::conference
