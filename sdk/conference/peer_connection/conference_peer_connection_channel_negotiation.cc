// The offer/answer exchange with the media server: the offer and its "soac"
// message, the server's per-session notifications, the answer and ready
// watchdogs, the ICE restart, the observers and the common failure report.
#include <algorithm>
#include <memory>
#include <utility>

#include "api/jsep.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/simulcast_config_helper.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/sio_json_helper.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// Larger answers are refused unparsed: no media server sends one, and the
// parser's cost grows with the text.
constexpr size_t kMaxRemoteSdpBytes = 256 * 1024;

}  // namespace

// Guard shared by the steps of the exchange: once ArmRequestTimeout has set action_cancelled_, it
// logs the step named by the argument and returns true, and the caller gives up. Callbacks already
// under way in the engine can't be recalled, so each step has to ask for itself.
bool ConferencePeerConnectionChannel::cancelled_logged(const char* where) const {
  if (!action_cancelled_) return false;
  VELA_LOG_T(WARNING) << where << " action cancel, session_id:" << session_id_;
  return true;
}

// First link of the chain: the created description comes back through the observer, is set as the
// local one, and is sent once that has succeeded. The observer gets a weak reference, so a pending
// creation doesn't keep the channel alive.
void ConferencePeerConnectionChannel::CreateOffer() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Create offer";
  PeerConnectionChannel::CreateOffer(MakeCreateSdpObserver(weak_from_this()));
  // The restart flag belongs to this one offer (the engine copied the
  // options); the "IceRestart" constraint alone would keep the old ufrag.
  offer_answer_options_.ice_restart = false;
}

void ConferencePeerConnectionChannel::OnCreateSessionDescriptionSuccess(
    webrtc::SessionDescriptionInterface* description) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Create sdp success";
  if (cancelled_logged("OnCreateSessionDescriptionSuccess")) return;
  // Read before the description is handed on to SetLocalDescription below.
  UpdateStatisticsFromDescription("offer", description);
  // The callbacks hold the channel weakly and lock it when they run, so a result that arrives
  // after the channel's release does nothing.
  auto weak = weak_this_;
  SetLocalDescription(MakeSetSdpObserver(
                          weak_from_this(),
                          [weak] {
                            if (auto self = weak.lock()) self->OnSetLocalSessionDescriptionSuccess();
                          },
                          [weak](const std::string& error) {
                            if (auto self = weak.lock()) self->OnSetLocalSessionDescriptionFailure(error);
                          }),
                      description);
}

// Ends the pending request with 3001. With no request pending, ReportFailure finds no callback and
// nothing is delivered.
void ConferencePeerConnectionChannel::OnCreateSessionDescriptionFailure(const std::string& error) {
  VELA_LOG_T(INFO) << "Create sdp failed. " << error;
  ReportFailure(RTC_FROM_HERE, 3001, "Failed to create local description.");
}

// Turns the description the engine has just accepted into the offer message. The text is read back
// from the connection and not taken from the created description, so what is sent is what the
// engine holds.
void ConferencePeerConnectionChannel::OnSetLocalSessionDescriptionSuccess() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Set local sdp success";
  if (cancelled_logged("OnSetLocalSessionDescriptionSuccess")) return;
  ApplyBitrateSettings();
  // A copy read on the signalling thread; only the copy is read here.
  std::unique_ptr<webrtc::SessionDescriptionInterface> local = LocalDescription();
  if (!local) {
    VELA_LOG_T(WARNING) << "OnSetLocalSessionDescriptionSuccess error, peerconnection is null, session_id:"
                        << session_id_;
    return;
  }
  std::string sdp;
  // With safe_sdp off the second operand isn't evaluated and ToString makes the text. With it on,
  // GetLocalDescriptionString is tried first and ToString steps in when that returns false.
  if (!mvx()->kSdkTrialConfig.safe_sdp || !GetLocalDescriptionString(sdp)) local->ToString(&sdp);
  // Changes only the text that goes to the server; the engine's local description stays as set.
  // EngineAnswer does the matching step on the way back, in SetRemoteDescription.
  if (local->GetType() == webrtc::SdpType::kOffer) sdp = server_fec_.WireOffer(sdp, mvx());
  auto options = BuildOfferOptions(*local);
  // True marks the local description here; SetRemoteDescription passes false for the server's.
  if (published_stream_ && end_to_end_delay_enabled_) UpdateEndToEndDelayStreams(local.get(), true);
  SendLocalDescription(local->type(), sdp, options);
}

// Collects what this side supports for the server. A feature that is off is left out instead of
// being sent as 0, so with the default configuration the object holds just supportBFrame,
// supportCVO and supportLossRateBasedRR.
sio::message::ptr ConferencePeerConnectionChannel::BuildOfferOptions(
    const webrtc::SessionDescriptionInterface& description) const {
  auto config = mvx();
  const auto audio = config->GetAudioTransportConfig();
  auto options = sio::object_message::create();
  auto flag = [&](const char* key, bool on) {
    if (on) options->get_map()[key] = sio::int_message::create(1);
  };
  flag("supportCVO", true);
  flag("supportBFrame", !config->kSdkConfig.arcrtc_general);
  flag("supportAudioRed", audio.red);
  // Either source is enough: the audio transport settings or the switch, which counts as off when
  // it isn't set.
  flag("supportCSRC", audio.csrc_enable || config->GetSwitchValue("audio_csrc_enable", false));
  flag("supportRoundRTT", audio.round_trip_rtt_enable);
  // Needs both RED switches and no send-side bandwidth estimation. With all three on, this key is
  // missing while supportLossRateBasedRR below is present, since send_side_bwe alone turns that
  // one on.
  flag("supportNewRedLogic",
       audio.enable_new_red_turning_logic && audio.enable_new_red_nack_logic && !audio.send_side_bwe);
  flag("supportLossRateBasedRR", audio.enable_rr_lossrate_based_red || audio.send_side_bwe);
  flag("supportExtLossRate", support_ext_loss_rate_);
  flag("supportRTCPDelay", config->GetEndToEndDelayConfig().enable_rtcp_based_delay);
  // Simulcast layers describe what this side sends, so a subscription has none to announce.
  if (published_stream_) {
    const std::string track_id = vela::media::GetVideoTrackId(description.description());
    const bool screen = published_stream_->Source().second == kSourceKindScreenCast;
    VELA_LOG_T(INFO) << "Video track id: " << track_id << ", type:" << published_stream_->Source().second;
    auto helper = config->GetSimulcastConfigHelper();
    // The id is empty when the description has no video track, for instance in an audio-only
    // publication; there is then nothing to look layers up by.
    if (!track_id.empty() && helper) {
      // Screen-cast and camera have separate layers, so a screen-cast track gets none from a
      // configuration that has only camera layers.
      const std::string layers = helper->SimulcastStream2String(screen, track_id);
      if (!layers.empty()) {
        // Text that doesn't parse leaves the key out, and the offer still goes.
        if (auto tree = zuv::base::SioJsonHelper::ParseJsonString(layers)) {
          options->get_map()["simulcastStreamsInfo"] = tree;
        }
      }
    }
  }
  return options;
}

// Wraps the description as {id, signaling: {type, sdp, options}} and sends it. The acknowledgement
// of the send starts the answer watchdog; a refused send ends the request with the code it
// carries.
void ConferencePeerConnectionChannel::SendLocalDescription(const std::string& type,
                                                           const std::string& sdp,
                                                           sio::message::ptr options) {
  auto signaling = sio::object_message::create();
  signaling->get_map()["type"] = sio::string_message::create(type);
  signaling->get_map()["sdp"] = sio::string_message::create(sdp);
  signaling->get_map()["options"] = options;
  auto message = sio::object_message::create();
  message->get_map()["id"] = sio::string_message::create(session_id_);
  message->get_map()["signaling"] = signaling;
  // The description contains the ICE password, so the text is masked before it reaches the log.
  VELA_LOG_T(VERBOSE) << "SendLocalDescription " << type << ": " << vela::base::MaskSdpSecrets(sdp);
  if (published_stream_ || subscribed_stream_) RecordStep("send_offer");
  if (!signaling_channel_) return;
  // Numbers the offers so that a watchdog can tell its own from a later one. Offer 1 is answered
  // and answered_generation_ becomes 1; a restart sends offer 2, whose watchdog finds 1 < 2 until
  // a new answer comes, while the watchdog of offer 1 stays quiet.
  const uint64_t generation = ++offer_generation_;
  // Taken over into this offer's callbacks and cleared at once, so that a later ordinary offer
  // isn't treated as a restart.
  const bool restart = restarting_;
  restarting_ = false;
  signaling_channel_->SendSdp(
      message,
      [weak = weak_this_, generation, restart] {
        auto self = weak.lock();
        if (!self) return;
        // The time counts from the acknowledgement and not from the send, so a slow signalling
        // connection doesn't use up the server's time to answer.
        SdkThread::PostDelayed(
            rtc::Location("AnswerWatchdog", __FILE__),
            [weak, generation, restart] {
              auto self = weak.lock();
              if (!self || self->cancelled_logged("AnswerWatchdog")) return;
              // An answer to this offer or a later one has arrived; whether it could be applied is
              // handled in SetRemoteDescription.
              if (self->answered_generation_ >= generation) return;
              RTC_LOG(LS_WARNING) << vela::base::AddressText(self.get())
                                  << ": not receive answer, session_id=" << self->session_id_;
              // A restart offer has no pending request to fail: the session
              // is lost and the owner hears of it.
              if (restart) {
                self->OnStreamError("not receive answer");
              } else {
                self->ReportFailure(RTC_FROM_HERE, 5005, "not receive answer");
              }
            },
            self->timing_.answer_timeout_ms);
      },
      [weak = weak_this_](ExceptionPtr exception) {
        // A refusal without an exception is reported as 3001 with an empty text.
        const int32_t code = exception ? static_cast<int32_t>(exception->Type()) : 3001;
        const std::string text = exception ? exception->Message() : std::string();
        if (auto self = weak.lock()) self->ReportFailure(RTC_FROM_HERE, code, text);
      },
      false);
}

// Reports on both ways: ReportFailure reaches a request that is still pending, OnStreamError the
// observers of the stream.
void ConferencePeerConnectionChannel::OnSetLocalSessionDescriptionFailure(const std::string& error) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Set local sdp failed " << error;
  if (cancelled_logged("OnSetLocalSessionDescriptionFailure")) return;
  ReportFailure(RTC_FROM_HERE, 3001, "Failed to set local description");
  OnStreamError("Failed to set local description");
}

// Parses the server's answer and hands it to the engine. An answer that is too large, one that
// doesn't parse and one the engine rejects all end a pending request with the same code and text,
// 3001.
void ConferencePeerConnectionChannel::SetRemoteDescription(const std::string& type, const std::string& wire_sdp) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::unique_ptr<webrtc::SessionDescriptionInterface> description;
  std::string sdp;
  // The limit is inclusive: 262144 bytes are parsed, one more leaves the description null and
  // takes the same failure path as broken text.
  if (wire_sdp.size() <= kMaxRemoteSdpBytes) {
    // Our FEC, where the answer takes it, is registered before the engine
    // makes the streams.
    sdp = server_fec_.EngineAnswer(wire_sdp, peer_connection().get(), factory() ? factory()->worker_thread() : nullptr,
                                   mvx());
    webrtc::SdpParseError error;
    description = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &error);
  }
  if (!description) {
    VELA_LOG_T(ERROR) << "Failed to create session description. (" << wire_sdp.size() << " bytes, type " << type << ")";
    // The request ends here; a restarted session that gets a broken answer
    // is lost.
    if (completed_) OnStreamError("Failed to set remote description.");
    ReportFailure(RTC_FROM_HERE, 3001, "Fail to set remote description.");
    return;
  }
  if (end_to_end_delay_enabled_) UpdateEndToEndDelayStreams(description.get(), false);
  UpdateStatisticsFromDescription("answer", description.get());
  if (cancelled_logged("SetRemoteDescription")) return;
  auto weak = weak_this_;
  // The pointer is only lent: the unique_ptr keeps ownership and destroys the description when
  // this method returns.
  PeerConnectionChannel::SetRemoteDescription(
      MakeSetSdpObserver(
          weak_from_this(),
          [weak] {
            if (auto self = weak.lock()) self->OnSetRemoteSessionDescriptionSuccess();
          },
          [weak](const std::string& error) {
            if (auto self = weak.lock()) self->OnSetRemoteSessionDescriptionFailure(error);
          }),
      description.get());
  // Armed without waiting for the engine's result, so that an answer whose application never
  // finishes is covered as well.
  ArmReadyWatchdog();
}

// Fails a pending request with 5006 when the server's ready message, or the media of a
// subscription, doesn't arrive in time. After a restart ready_received_ is still set and no
// subscription waits, so the task ends without a report.
void ConferencePeerConnectionChannel::ArmReadyWatchdog() {
  SdkThread::PostDelayed(
      rtc::Location("ReadyWatchdog", __FILE__),
      [weak = weak_this_] {
        auto self = weak.lock();
        if (!self) return;
        // Also a subscription whose "success" came but whose media did not.
        const bool media_missing = self->ready_received_ && self->subscribe_success_callback_;
        if (self->ready_received_ && !media_missing) return;
        RTC_LOG(LS_WARNING) << vela::base::AddressText(self.get())
                            << ": no receive ready, session_id=" << self->session_id_;
        self->ReportFailure(RTC_FROM_HERE, 5006, "Not receive ready.");
      },
      timing_.ready_timeout_ms);
}

void ConferencePeerConnectionChannel::OnSetRemoteSessionDescriptionSuccess() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (cancelled_logged("OnSetRemoteSessionDescriptionSuccess")) return;
  // The groups matter only to a subscription with audio whose selective forwarding is supported;
  // an empty list has nothing to add.
  if (subscribed_stream_ && subscribed_stream_->HasAudio() && support_audio_selective_ && !ssrc_groups_.empty()) {
    PeerConnectionChannel::AddSSRCGroups(ssrc_groups_);
    // With fix_sfu_failover_ssrc the groups are kept and added again after the next answer, such
    // as that of an ICE restart; otherwise they are used once.
    if (!mvx()->GetAudioSfuConfig().fix_sfu_failover_ssrc) ssrc_groups_.clear();
  }
}

void ConferencePeerConnectionChannel::OnSetRemoteSessionDescriptionFailure(const std::string& error) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Set remote sdp failed. " << error;
  if (cancelled_logged("OnSetRemoteSessionDescriptionFailure")) return;
  // Nothing is delivered here if the request has already completed; the stream error below then
  // carries the news.
  ReportFailure(RTC_FROM_HERE, 3001, "Fail to set remote description.");
  OnStreamError("Failed to set remote description.");
}

// ---- Server messages --------------------------------------------------------------

void ConferencePeerConnectionChannel::OnReadyMessage() {
  // Posted so that the flag is written on the SDK thread, where the ready watchdog and the request
  // timeouts read it.
  SdkThread::Post(rtc::Location("OnReadyMessage", __FILE__), [weak = weak_this_] {
    auto self = weak.lock();
    if (!self) return;
    RTC_LOG(LS_INFO) << vela::base::AddressText(self.get()) << ": ConferencePeerConnectionChannel::OnReadyMessage";
    self->ready_received_ = true;
  });
}

// The task shares ownership of the message, so the caller may drop its own reference as soon as
// this returns.
void ConferencePeerConnectionChannel::OnSignalingMessage(sio::message::ptr message) {
  SdkThread::Post(rtc::Location("OnSignalingMessage", __FILE__), [weak = weak_this_, message] {
    if (auto self = weak.lock()) self->HandleSignalingMessage(message);
  });
}

// A string is a status, an object must be an answer with its text. Whatever else arrives is logged
// and dropped without ending the request, so one malformed notification doesn't cost the session.
void ConferencePeerConnectionChannel::HandleSignalingMessage(const sio::message::ptr& message) {
  if (!message) {
    VELA_LOG_T(INFO) << "Ignore empty signaling message";
    return;
  }
  if (message->get_flag() == sio::message::flag_string) {
    VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel::OnSignalingMessage:" << message->get_string();
    HandleStatusMessage(message->get_string());
    return;
  }
  if (message->get_flag() != sio::message::flag_object) {
    VELA_LOG_T(WARNING) << "Ignore invalid signaling message from MCU.";
    return;
  }
  const auto& map = message->get_map();
  auto type = map.find("type");
  if (type == map.end() || !type->second) {
    VELA_LOG_T(INFO) << "Ignore erizo message without type from MCU.";
    return;
  }
  auto sdp = map.find("sdp");
  // Flags are checked before get_string is called, as both members come from outside and may be of
  // another kind.
  if (type->second->get_flag() != sio::message::flag_string || sdp == map.end() || !sdp->second ||
      sdp->second->get_flag() != sio::message::flag_string) {
    VELA_LOG_T(ERROR) << "Invalid signaling message";
    return;
  }
  const std::string type_text = type->second->get_string();
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel::OnSignalingMessage:" << type_text;
  if (type_text != "answer") {
    VELA_LOG_T(ERROR) << "Ignoring signaling message from server other than answer.";
    return;
  }
  if (published_stream_ || subscribed_stream_) RecordStep("recv_answer");
  answer_received_ = true;
  // An answer doesn't say which offer it belongs to, so it counts for the newest one. This is set
  // before parsing: a broken answer is reported as such and not a second time as a missing one.
  answered_generation_ = offer_generation_;
  SetRemoteDescription("answer", sdp->second->get_string());
}

// Ends the pending request, or reports a failed session when none is pending. A repeated "success"
// finds no callback and changes nothing.
void ConferencePeerConnectionChannel::HandleStatusMessage(const std::string& status) {
  if (status == "success") {
    if (publish_success_callback_) {
      RecordStep("ready");
      // Moved out before the callbacks are reset, so the function outlives the reset and the
      // request can't be ended again from inside its own callback.
      auto success = std::move(publish_success_callback_);
      ResetCallbacks();
      // Set before the callback runs, so that code called from it already sees a completed
      // publication.
      completed_ = true;
      success(session_id_);
    } else if (subscribe_success_callback_) {
      RecordStep("ready");
      // Without its media the subscription completes when the media comes.
      ready_success_pending_ = true;
      MaybeCompleteSubscription();
    }
    return;
  }
  // Once the connection is up a "failure" is ignored, because it speaks of establishing the
  // connection. Unknown statuses end here too.
  if (status != "failure" || connected_) return;
  // A pending request gets the failure itself; only a completed session turns it into a stream
  // error for the observers. A second "failure" after the first finds neither and does nothing.
  if (failure_callback_) {
    auto failure = std::move(failure_callback_);
    ResetCallbacks();
    failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{3001},
                                                   "MCU internal error during connection establishment."));
  } else if (completed_) {
    OnStreamError("MCU internal error during connection establishment.");
  }
}

// ---- ICE restart, observers, failure report --------------------------------------

void ConferencePeerConnectionChannel::IceRestart() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "ICE restart, SignalingState:" << GetSignalingState();
  webrtc::MediaConstraints::Constraints mandatory = media_constraints_.GetMandatory();
  // An entry left by an earlier restart is removed first, so the key stays single however often
  // the connection is restarted.
  auto entry = std::find_if(mandatory.begin(), mandatory.end(),
                            [](const auto& constraint) { return constraint.key == "IceRestart"; });
  if (entry != mandatory.end()) mandatory.erase(entry);
  mandatory.push_back({"IceRestart", "true"});
  // The engine's constraints are immutable records: the set is rebuilt.
  webrtc::MediaConstraints::Constraints optional = media_constraints_.GetOptional();
  // Both lists have to be copied out before this point, since the old object can't be read once it
  // is destroyed.
  std::destroy_at(&media_constraints_);
  std::construct_at(&media_constraints_, std::move(mandatory), std::move(optional));
  ++ice_restart_count;
  offer_answer_options_.ice_restart = true;
  // Read by SendLocalDescription when the offer goes out: an unanswered restart then becomes a
  // stream error and not a failed request.
  restarting_ = true;
  CreateOffer();
  AddStatsEvent("media_connection_reoffer");
}

// Common end of a failing request, callable from within other steps because the callback runs in a
// task of its own. The first report takes the callback and later ones find none: if applying an
// answer fails with 3001 and the ready watchdog follows with 5006, the application hears only
// 3001.
void ConferencePeerConnectionChannel::ReportFailure(const rtc::Location& location,
                                                    int32_t code,
                                                    const std::string& message) {
  SdkThread::Post(
      location,
      [weak = weak_this_, code, message] {
        auto self = weak.lock();
        if (!self || !self->failure_callback_) return;
        // Taken out before ResetCallbacks, which would otherwise drop the function about to be
        // called.
        auto failure = std::move(self->failure_callback_);
        self->ResetCallbacks();
        failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, message));
      },
      /*log=*/true);
}

// Limits a whole request; zero or a negative time means no limit. The task keeps the text as a
// bare pointer, so it has to be a string literal or something else that outlives the delay.
void ConferencePeerConnectionChannel::ArmRequestTimeout(const char* name, int32_t timeout_ms, const char* text) {
  if (timeout_ms <= 0) return;
  SdkThread::PostDelayed(
      rtc::Location(name, __FILE__),
      [weak = weak_this_, text] {
        auto self = weak.lock();
        // The ready message ends the interest of this timeout; from there on the ready watchdog
        // looks after a subscription's media.
        if (!self || self->ready_received_) return;
        RTC_LOG(LS_WARNING) << vela::base::AddressText(self.get()) << ": " << text
                            << ", session_id=" << self->session_id_;
        // Every later step of the exchange stops here.
        self->action_cancelled_ = true;
        self->ReportFailure(RTC_FROM_HERE, 4001, text);
      },
      timeout_ms);
}

// Steps are filed under the stream's id and module, and skipped without statistics.
void ConferencePeerConnectionChannel::RecordStep(const std::string& step) {
  if (statistics_) statistics_->RecordChannelStep(stats_module_, stream_id_, step);
}

}  // namespace zuv::conference
