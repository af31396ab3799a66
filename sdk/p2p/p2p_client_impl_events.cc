// The P2P client's reactions to what the dialogs and the call channels
// report: call progress, incoming calls and their pending offers, session
// updates, hang-ups, connection milestones, errors and termination.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "pc/webrtc_sdp.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/p2p/p2p_client_impl.h"
#include "sdk/p2p/signaling/signaling_message.h"

namespace zuv::p2p {

using zuv::base::SdkThread;
namespace sdk_thread = zuv::base::sdk_thread;

namespace {

// Turns each report into some mix of a step on the call's channel, a telemetry event and a
// notification for the application's observer. Notifications leave as lambdas that own copies of
// their arguments, because they run after the handler has returned. A call is known by an entry in
// channels_, in pending_offers_, or for a while in both; handlers that can meet an unanswered call
// look in both. Parsed offers wait in pending_offers_ and gather remote candidates there until a
// channel exists. OnHangup and OnTerminated both end in MaybeTerminate, which acts once the
// dialogs have ended and the last channel is gone.
constexpr char kFile[] = "p2p_client_impl";

// Returns whether the text parsed, and drops the parser's own error text. The value can be of any
// JSON type, so OnSessionUpdate still checks isObject or isArray before it reads members.
bool ParseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

// Milliseconds since the Unix epoch. This clock can jump when the system time is set, and its
// values cannot be compared with rtc::TimeMillis, which OnHangup uses in detailed mode.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Dialog events ----------------------------------------------------------------------

void P2pClientImpl::OnIncomingCall(const std::string& call_id,
                                   const Party& caller,
                                   const std::string& call_type,
                                   const std::string& biz_type,
                                   const std::string& sdp,
                                   const std::string& attachment) {
  // RTC_CHECK stays active in release builds, so a call from another thread ends the process
  // rather than racing on pending_offers_ and channels_, which are used here without a lock.
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnIncomingCall, call_id:" << call_id;
  // Leaving before the parse keeps the first offer together with the candidates it has gathered
  // since, and the observer does not hear of the same call twice.
  if (pending_offers_.count(call_id)) {
    VELA_LOG_T(WARNING) << "Duplicate call incoming, call_id = " << call_id;
    return;
  }
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> offer =
      webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp, &error);
  if (!offer) {
    VELA_LOG_T(ERROR) << "Invalid sdp offer for call_id" << call_id;
    OnErrorOccurs(call_id, true, kErrorInvalidSdp, "Invalid offer");
    // Nothing can answer this offer: end the call so the caller stops ringing.
    if (dialog_manager_) {
      // The observer was never told of this call, so nobody waits for the outcome of the hang-up
      // and it only goes to the log callbacks.
      dialog_manager_->Hangup(call_id, kReasonNone, "", false, MakeSuccessLogCallback("Hangup invalid offer"),
                              MakeFailureLogCallback("Hangup invalid offer"));
    }
    return;
  }
  // Tested before the insert, so the map never grows past kMaxPendingOffers here. Tested after the
  // parse, so an unreadable offer is reported as invalid even when the table is full. The observer
  // hears nothing of a call refused here.
  if (pending_offers_.size() >= kMaxPendingOffers) {
    VELA_LOG_T(ERROR) << "Too many incoming calls waiting (" << kMaxPendingOffers << "), busy call_id:" << call_id;
    if (dialog_manager_) {
      dialog_manager_->Hangup(call_id, kReasonNone, "", false, MakeSuccessLogCallback("Hangup busy call"),
                              MakeFailureLogCallback("Hangup busy call"));
    }
    return;
  }
  // The map owns the offer from here on. It is stored before the observer is told, so an
  // application that answers straight from its callback finds it.
  pending_offers_[call_id] = std::move(offer);
  if (mvx_config_->GetStatsTrialConfig().enable_p2p_stats_remote_uid && statistics_)
    statistics_->SetRemoteUserId(caller.uid);
  // The SDP is not among the values handed on: the application answers by call id, and the offer
  // is looked up in pending_offers_ then.
  Deliver(Location("OnIncomingCall", __LINE__), "Call P2pClientObserver::OnIncomingCall",
          [call_id, caller, call_type, biz_type, attachment](P2pClientObserver& observer) {
            observer.OnIncomingCall(call_id, caller, call_type, biz_type, attachment);
          });
}

void P2pClientImpl::OnCallerConfirmed(const std::string& call_id, const Party& caller) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnCallerConfirmed, call_id:" << call_id;
  // The confirmation comes from the caller, so only a channel in the callee role may take it. A
  // caller channel of the same id counts as unknown.
  auto channel = FindChannelWithRole(call_id, kRoleCallee);
  if (!channel) {
    VELA_LOG_T(WARNING) << "Receiving CallerConfirmed of Unkonwn call " << call_id;
    return;
  }
  channel->OnCallerConfirmCall();
  SendOperationalEvent(call_id, "p2p_recv_200_ack");
  Deliver(Location("OnCallerConfirmed", __LINE__), "Call P2pClientObserver::OnCallerConfirmed",
          [call_id](P2pClientObserver& observer) { observer.OnCallerConfirmed(call_id); });
}

// Unlike the ring and accept handlers this one looks up no channel, as it has nothing to tell it.
// The event and the notification go out for whatever call id arrives.
void P2pClientImpl::OnCalleeTry(const std::string& call_id, const Party& callee, const std::string& attachment) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnCalleeTry, call_id:" << call_id;
  SendOperationalEvent(call_id, "p2p_recv_try");
  Deliver(Location("OnCalleeTry", __LINE__), "Call P2pClientObserver::OnCalleeTry",
          [call_id, callee, attachment](P2pClientObserver& observer) {
            observer.OnCalleeTry(call_id, callee, attachment);
          });
}

void P2pClientImpl::OnCalleeRing(const std::string& call_id, const Party& callee, const std::string& attachment) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnCalleeRing, call_id:" << call_id;
  auto channel = FindChannelWithRole(call_id, kRoleCaller);
  if (!channel) {
    VELA_LOG_T(WARNING) << "Receiving Ring of Unkonwn call " << call_id;
    return;
  }
  channel->OnCalleeRing();
  // Read once on the SDK thread and captured below, so that the event sent here and the report
  // sent from the posted lambda follow the same mode even if the configuration changes in between.
  const bool detailed = DetailedCollection(config());
  if (detailed) {
    SendOperationalEvent(call_id, "p2p_recv_180");
  } else {
    // Only this form carries the invite round trip and a wall-clock time. With a round trip of 42
    // the attributes hold invite_rtt "42".
    SendWorkflowEvent(call_id, "p2p_recv_180",
                      {{"invite_rtt", std::to_string(channel->invite_rtt())},
                       {"timestamp", std::to_string(WallClockMs())}});
  }
  // The posted lambda holds the client weakly: a queued notification does not keep the client
  // alive, and if it is gone by then the report is skipped.
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  Deliver(Location("OnCalleeRing", __LINE__), "Call P2pClientObserver::OnCalleeRing",
          [weak, detailed, call_id, callee, attachment](P2pClientObserver& observer) {
            if (detailed) {
              // Invoke waits until the SDK thread has run the inner lambda. That is why capturing
              // by reference works, and why the report event comes before the observer's own
              // handling. The SDK thread must not be waiting for the application's queue at that
              // moment, or both would block.
              SdkThread::Invoke(rtc::Location("operator()", kFile), [&]() {
                if (auto self = weak.lock())
                  self->SendOperationalEvent(call_id, "p2p_report_recv_ringing");
              });
            }
            observer.OnCalleeRing(call_id, callee, attachment);
          });
}

void P2pClientImpl::OnCalleeAccept(const std::string& call_id, const Party& callee, const std::string& sdp) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnCalleeAccept, call_id:" << call_id;
  auto channel = FindChannel(call_id);
  if (!channel) {
    VELA_LOG_T(WARNING) << "Receing Ring of Unkonwn Accept " << call_id;
    return;
  }
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> answer =
      webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &error);
  // A bad answer is reported and nothing more: the channel stays registered and the acceptance is
  // not announced.
  if (!answer) {
    OnErrorOccurs(call_id, true, kErrorInvalidSdp, "Invalid answer");
    return;
  }
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  // The answer is lent as a raw pointer and destroyed when this handler returns, so the channel
  // has to copy whatever it needs later. Both callbacks may run long after that, hence the weak
  // client and the copied call id.
  channel->ConfirmCall(
      call_id, answer.get(),
      [weak, call_id]() {
        RTC_CHECK(sdk_thread::IsCurrent());
        if (auto self = weak.lock())
          self->SendOperationalEvent(call_id, "p2p_send_200_ack");
      },
      [weak, call_id](int32_t code, const std::string&) {
        // The channel's code passes through but its text is replaced: failure(4, "ConfirmCall
        // timeout") reaches the observer as code 4 with the fixed text below.
        RTC_CHECK(sdk_thread::IsCurrent());
        if (auto self = weak.lock())
          self->OnErrorOccurs(call_id, true, code, "Confirm called's accept error");
      });
  SendOperationalEvent(call_id, "p2p_recv_200");
  const bool detailed = DetailedCollection(config());
  // The acceptance is announced without waiting for the confirmation above. If that fails later,
  // the observer gets the acceptance first and an error after it.
  Deliver(Location("OnCalleeAccept", __LINE__), "Call P2pClientObserver::OnCalleeAccept",
          [weak, detailed, call_id, callee](P2pClientObserver& observer) {
            if (detailed) {
              SdkThread::Invoke(rtc::Location("operator()", kFile), [&]() {
                if (auto self = weak.lock())
                  self->SendOperationalEvent(call_id, "p2p_report_recv_200ok");
              });
            }
            observer.OnCalleeAccept(call_id, callee);
          });
}

void P2pClientImpl::OnSessionUpdate(const std::string& call_id,
                                    const Party& peer,
                                    uint8_t action,
                                    const std::string& payload) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnSessionUpdate, call_id:" << call_id;
  // A pending offer is enough for a call to be known, because the peer can send candidates before
  // the application has answered.
  if (!channels_.count(call_id) && !pending_offers_.count(call_id)) {
    VELA_LOG_T(WARNING) << "Receiving OnSessionUpdate Update call_id:" << call_id << " " << payload;
    return;
  }
  Json::Value value;
  if (!ParseJson(payload, &value)) {
    VELA_LOG_T(WARNING) << "Receiving Wrong Update call_id:" << call_id << " " << payload;
    return;
  }
  // Action 0 adds one candidate, given as an object with sdpMLineIndex, sdpMid and candidate.
  // Action 1 removes a list, given as an array of objects with transport_name and candidate. Other
  // actions are ignored once the payload has parsed.
  if (action == 0) {
    // The isObject test must come first, since isMember throws on an array and the chain stops at
    // the first true term. isInt also checks the range: 4294967296 is a number but fails it, so
    // asInt below cannot throw.
    if (!value.isObject() || !value.isMember("sdpMLineIndex") || !value.isMember("sdpMid") ||
        !value.isMember("candidate") || !value["sdpMLineIndex"].isInt() || !value["sdpMid"].isString() ||
        !value["candidate"].isString()) {
      VELA_LOG_T(WARNING) << "Candidate information invalid";
      return;
    }
    OnRemoteCandidateAdd(call_id, value["candidate"].asString(), value["sdpMid"].asString(),
                         value["sdpMLineIndex"].asInt());
  } else if (action == 1) {
    if (!value.isArray()) {
      VELA_LOG_T(WARNING) << "Error message format";
      return;
    }
    std::vector<cricket::Candidate> candidates;
    for (const Json::Value& element : value) {
      // On a const value, operator[] gives null for a missing key, and null is not a string, so
      // absent and mistyped fields are both skipped here. One bad element does not stop the rest
      // of the list.
      if (!element.isObject() || !element["transport_name"].isString() || !element["candidate"].isString())
        continue;
      const std::string transport = element["transport_name"].asString();
      const std::string text = element["candidate"].asString();
      cricket::Candidate candidate;
      webrtc::SdpParseError error;
      if (webrtc::SdpDeserializeCandidate(transport, text, &candidate, &error)) {
        candidates.push_back(candidate);
      } else {
        VELA_LOG_T(WARNING) << "SdpDeserializeCandidate return error " << transport << " " << text;
      }
    }
    // Removals reach a channel only. While the call is still just a pending offer they are
    // dropped, so a candidate added earlier stays in that offer.
    auto channel = FindChannel(call_id);
    if (!candidates.empty() && channel)
      channel->RemoveRemoteCandidates(candidates);
  }
}

void P2pClientImpl::OnRemoteCandidateAdd(const std::string& call_id,
                                         const std::string& candidate,
                                         const std::string& sdp_mid,
                                         int sdp_mline_index) {
  VELA_LOG_T(INFO) << "P2pClientImpl::OnRemoteCandidateAdd:" << candidate;
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::IceCandidateInterface> ice(
      webrtc::CreateIceCandidate(sdp_mid, sdp_mline_index, candidate, &error));
  if (!ice) {
    VELA_LOG_T(WARNING) << "Receive an invalid candidate, call_id = " << call_id;
    return;
  }
  // The channel is tried first because an offer can remain in pending_offers_ while its channel is
  // still answering. A candidate put into the offer at that point would miss the running channel.
  if (auto channel = FindChannel(call_id)) {
    channel->AddRemoteCandidate(std::move(ice));
    return;
  }
  auto it = pending_offers_.find(call_id);
  // AddCandidate copies, so the candidate is still freed here. It returns false when neither the
  // mid nor the index leads to a media section of the offer.
  if (it != pending_offers_.end() && !it->second->AddCandidate(ice.get()))
    VELA_LOG_T(WARNING) << "Candidate does not fit the pending offer, call_id = " << call_id;
}

void P2pClientImpl::OnRemoteStatusChanged(const std::string& call_id, bool audio_muted, bool video_muted) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnRemoteStatusChanged, call_id:" << call_id
                   << " audio_muted:" << (audio_muted ? 1 : 0) << " video_muted:" << (video_muted ? 1 : 0);
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  // The comparison with the last reported flags happens inside the posted lambda, so reports
  // queued in a row each see what the one before them left. Starting from unmuted, (true, true),
  // (true, true), (true, false) gives audio on and video on, then nothing, then video off.
  SdkThread::Post2App(Location("OnRemoteStatusChanged", __LINE__),
                      [weak, observer = observer_, call_id, audio_muted, video_muted]() {
                        VELA_TRACE_LOGGER("Call P2pClientObserver::OnRemoteStatusChanged", nullptr);
                        auto self = weak.lock();
                        if (!self || !observer)
                          return;
                        if (audio_muted != self->reported_remote_audio_muted_) {
                          self->reported_remote_audio_muted_ = audio_muted;
                          observer->OnRemoteStatusChanged(call_id, kP2pTrackAudio, audio_muted);
                        }
                        if (video_muted != self->reported_remote_video_muted_) {
                          self->reported_remote_video_muted_ = video_muted;
                          observer->OnRemoteStatusChanged(call_id, kP2pTrackVideo, video_muted);
                        }
                      });
}

// The call id is passed on without a lookup, so a message can still reach the observer after its
// call or even the client has ended.
void P2pClientImpl::OnReceiveCustomMessage(const std::string& call_id,
                                           const std::string& message_id,
                                           const std::string& content_type,
                                           const std::string& content) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnReceiveCustomMessage, call_id:" << call_id << " message_id:" << message_id
                   << " content_type:" << content_type << " content:" << content;
  Deliver(Location("OnReceiveCustomMessage", __LINE__), "Call P2pClientObserver::OnReceiveCustomMessage",
          [call_id, message_id, content_type, content](P2pClientObserver& observer) {
            observer.OnReceiveCustomMessage(call_id, message_id, content_type, content);
          });
}

void P2pClientImpl::OnReceiveCustomMessageResponse(const std::string& message_id,
                                                   const std::string& content_type,
                                                   const std::string& content) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnReceiveCustomMessageResponse, message_id:" << message_id
                   << " content_type:" << content_type << " content:" << content;
  Deliver(Location("OnReceiveCustomMessageResponse", __LINE__),
          "Call P2pClientObserver::OnReceiveCustomMessageResponse",
          [message_id, content_type, content](P2pClientObserver& observer) {
            observer.OnReceiveCustomMessageResponse(message_id, content_type, content);
          });
}

void P2pClientImpl::OnHangup(const std::string& call_id, const Party& peer, int32_t reason, const std::string& extra) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnHangup, call_id:" << call_id << " reason_code:" << reason;
  // Captures by reference because it is called only before this handler returns. The inner lambda
  // runs later and therefore copies.
  auto deliver = [&]() {
    Deliver(Location("OnHangup", __LINE__), "Call P2pClientObserver::OnHangup",
            [call_id, peer, reason, extra](P2pClientObserver& observer) {
              observer.OnHangup(call_id, peer, reason, extra);
            });
  };
  if (!channels_.count(call_id) && !pending_offers_.count(call_id)) {
    VELA_LOG_T(WARNING) << "Receiving OnHangup of Unkonwn call " << call_id;
    // With the switch off, which is the default, the observer does not hear of a hang-up for an
    // unknown call.
    if (config().GetSwitchValue("external_release_p2p_client", false))
      deliver();
    return;
  }
  SendWorkflowEvent(call_id, "on_hangup",
                    {{"reason", std::to_string(reason)},
                     {"timestamp", DetailedCollection(config()) ? std::to_string(rtc::TimeMillis())
                                                                : std::to_string(WallClockMs())}});
  // Queued ahead of MaybeTerminate, so the application hears of the hang-up before it hears of the
  // termination this may cause.
  deliver();
  // The call may be in either table or in both, so both are cleared. MaybeTerminate has to come
  // last, because it looks at whether channels_ is empty: when the dialogs have already ended,
  // hanging up the last call ends the client here.
  CloseChannel(call_id);
  pending_offers_.erase(call_id);
  MaybeTerminate();
}

// ---- Channel events ------------------------------------------------------------------------

void P2pClientImpl::OnRemoteStreamPrepared(const std::string& call_id,
                                           std::shared_ptr<zuv::base::RemoteStream> stream) {
  RTC_CHECK(sdk_thread::IsCurrent());
  Deliver(Location("OnRemoteStreamPrepared", __LINE__), "P2pClientImpl::OnRemoteStreamPrepared",
          [call_id, stream](P2pClientObserver& observer) { observer.OnRemoteStreamPrepared(call_id, stream); });
}

void P2pClientImpl::OnLocalStreamReady(const std::string& call_id) {
  Deliver(Location("OnLocalStreamReady", __LINE__), "P2pClientImpl::OnLocalStreamReady",
          [call_id](P2pClientObserver& observer) { observer.OnLocalStreamReady(call_id); });
}

void P2pClientImpl::OnDataChannelReady(const std::string& call_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  Deliver(Location("OnDataChannelReady", __LINE__), "",
          [call_id](P2pClientObserver& observer) { observer.OnDataChannelReady(call_id); });
}

void P2pClientImpl::OnDataChannelRecvData(const std::string& call_id, std::unique_ptr<webrtc::DataBuffer> buffer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // A lambda holding a unique_ptr cannot be copied, which std::function requires, so ownership
  // moves into a shared_ptr. The bytes live as long as the lambda does, and an observer that wants
  // them longer has to copy them.
  std::shared_ptr<webrtc::DataBuffer> held(std::move(buffer));
  Deliver(Location("OnDataChannelRecvData", __LINE__), "", [call_id, held](P2pClientObserver& observer) {
    // A missing buffer and an empty one look the same to the observer: a null pointer and length
    // 0.
    if (!held || held->size() == 0) {
      observer.OnDataChannelRecvData(call_id, nullptr, 0);
      return;
    }
    observer.OnDataChannelRecvData(call_id, held->data.cdata(), held->size());
  });
}

void P2pClientImpl::OnIceConnectionDtlsHandShakeStarted(const std::string& call_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::OnIceConnectionDtlsHandShakeStarted:";
}

void P2pClientImpl::OnAllocate(const std::string& call_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SendOperationalEvent(call_id, "p2p_allocate");
}

void P2pClientImpl::OnIceConnectionDtlsHandShakeSuccess(const std::string& call_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // With the switch on, a channel of either role becomes ready here. With it off only the callee
  // does, and the caller becomes ready with its first audio packet instead.
  if (config().GetConnectionTrialConfig().p2p_mediaready_opt) {
    if (!FindChannel(call_id))
      return;
    VELA_LOG_T(INFO) << "P2pClientImpl::OnIceConnectionDtlsHandShakeSuccess:" << call_id;
  } else if (!FindChannelWithRole(call_id, kRoleCallee)) {
    return;
  }
  SendOperationalEvent(call_id, "p2p_dtls");
  if (FindChannel(call_id))
    OnMediaReady(call_id);
}

void P2pClientImpl::OnIceConnectionDtlsHandShakeError(const std::string& call_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  Json::Value extra(Json::objectValue);
  extra["call_id"] = call_id;
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put everything on one line, as in {"call_id":"c1"}.
  builder["indentation"] = "";
  OnMvxEvent(StatsItem("p2p_ice", 3, 24000, "p2p_dtls_handshake_error", Json::writeString(builder, extra)));
  SendOperationalEvent(call_id, "p2p_dtls_fail");
}

void P2pClientImpl::OnMediaReady(const std::string& call_id) {
  auto channel = FindChannel(call_id);
  if (!channel)
    return;
  const char* phase = channel->role() == kRoleCallee ? kP2pChannelKindAccept : kP2pChannelKindInvite;
  if (statistics_)
    statistics_->RecordEvent(phase, call_id, "media_ready");
  SendOperationalEvent(call_id, "p2p_media_ready");
  Deliver(Location("OnMediaReady", __LINE__), "Call P2pClientImpl::OnMediaReady",
          [call_id](P2pClientObserver& observer) { observer.OnMediaReady(call_id); });
}

// Only reports; no channel or offer is touched, so each caller decides what becomes of the call.
// OnIncomingCall hangs up after it, while OnCalleeAccept leaves the channel in place.
void P2pClientImpl::OnErrorOccurs(const std::string& call_id, bool flag, int32_t code, const std::string& message) {
  Deliver(Location("OnErrorOccurs", __LINE__), "", [call_id, flag, code, message](P2pClientObserver& observer) {
    VELA_LOG(INFO) << "Call P2pClientImpl::OnErrorOccurs call_id:" << call_id << " error_code:" << code
                   << " error_msg:" << message;
    observer.OnErrorOccurs(call_id, flag, code, message);
  });
}

// ---- Termination ------------------------------------------------------------------------------

void P2pClientImpl::OnTerminated() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(WARNING) << "Call P2pClientImpl::OnTerminated";
  // The flag stays set, so if channels are left now, the hang-up that removes the last one
  // finishes the job.
  terminate_pending_ = true;
  MaybeTerminate();
}

void P2pClientImpl::MaybeTerminate() {
  // Only channels hold the termination back; offers still waiting for an answer do not.
  if (!channels_.empty() || !terminate_pending_)
    return;
  VELA_LOG_T(WARNING) << "Terminate Client!!!";
  if (statistics_)
    statistics_->StopStats();
  // Drained after the statistics have stopped and before OnTerminated is queued, so what they left
  // behind goes out ahead of the final notification.
  ConsumeLogItems();
  Deliver(Location("MaybeTerminate", __LINE__), "Call P2pClientImpl::MaybeTerminate",
          [](P2pClientObserver& observer) { observer.OnTerminated(); });
  // From here on Init and new calls are refused, while events that still arrive are passed to the
  // observer.
  alive_ = false;
}

}  // namespace zuv::p2p
