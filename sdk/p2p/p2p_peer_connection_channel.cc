// P2pPeerConnectionChannel: creation, the session state machine, the
// offer/answer exchange with the dialog layer, the description results, the
// failure and time-out reports and the statistics of the descriptions.
#include "sdk/p2p/p2p_peer_connection_channel.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/fec/fec_sdp.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "media_engine/turn/turn_manager.h"
#include "pc/session_description.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/callback_wrappers.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics_util.h"
#include "sdk/p2p/p2p_statistics.h"

namespace zuv::p2p {

namespace sdk_thread = zuv::base::sdk_thread;

namespace {

using zuv::base::SdkThread;

constexpr char kPhaseInvite[] = "invite";
constexpr char kPhaseAccept[] = "accept";

// The configured time-outs are taken only from 10 to 120 seconds.
int32_t CheckedTimeoutSeconds(int32_t seconds) {
  // A value out of range gives 30, not the nearest bound: 5 and 600 both become 30, while 10 and
  // 120 are kept.
  return seconds >= 10 && seconds <= 120 ? seconds : 30;
}

// rfind from position 0 can only match at the start, so this is a prefix test; a "stun:" URL does
// not count.
bool IsTurnUrl(const std::string& url) {
  return url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0;
}

// A server may carry its address in uri or in urls, so both are looked at.
bool HasTurnServer(const webrtc::PeerConnectionInterface::IceServers& servers) {
  for (const auto& server : servers) {
    if (IsTurnUrl(server.uri)) return true;
    for (const auto& url : server.urls) {
      if (IsTurnUrl(url)) return true;
    }
  }
  return false;
}

// The TURN servers of the "userIceConfig" section: one per host of its
// "iceServerList", with the section's port and credentials.
webrtc::PeerConnectionInterface::IceServers UserIceTurnServers(const vela::media::UserIceConfig& section) {
  webrtc::PeerConnectionInterface::IceServers servers;
  for (const auto& host : section.ips) {
    if (host.empty()) continue;
    // A bare IPv6 address needs its brackets in a URL.
    const bool bare_v6 = host.find(':') != std::string::npos && host.front() != '[';
    webrtc::PeerConnectionInterface::IceServer server;
    // A host that already starts with a bracket, or has no colon in it, goes into the URL as it
    // is; without brackets the colons of an IPv6 host would run into the one before the port.
    server.urls.push_back("turn:" + (bare_v6 ? "[" + host + "]" : host) + ":" + std::to_string(section.port));
    server.username = section.username;
    server.password = section.password;
    servers.push_back(std::move(server));
  }
  return servers;
}

}  // namespace

// ---- Creation and set-up -----------------------------------------------------------

std::shared_ptr<P2pPeerConnectionChannel> P2pPeerConnectionChannel::Create(
    const std::string& call_id,
    int32_t role,
    const zuv::base::PeerConnectionChannelConfiguration& configuration,
    std::shared_ptr<P2pStatistics> statistics,
    std::shared_ptr<DialogManagerInterface> dialog_manager,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    std::shared_ptr<zuv::base::MvxConfigHolder> config) {
  // The whole creation is one task on the SDK thread, because the constructor checks for that
  // thread. Invoke waits for it, so the result is complete, or empty on failure, when this
  // returns.
  std::shared_ptr<P2pPeerConnectionChannel> channel;
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Create"), [&] {
    // A copy, since the TURN servers are appended to it; the caller's configuration stays as it
    // was. The constructor sees the merged list, so these servers count for has_turn_server_ too.
    zuv::base::PeerConnectionChannelConfiguration copy = configuration;
    auto mvx = vela::media::GetMvxConfig(config ? config->config() : nullptr);
    const auto turn = UserIceTurnServers(mvx->GetUserIceConfig());
    if (!turn.empty()) {
      VELA_LOG(INFO) << "P2pPeerConnectionChannel: " << turn.size()
                     << " TURN server(s) from userIceConfig, password:******";
      copy.servers.insert(copy.servers.end(), turn.begin(), turn.end());
    }
    // The manager is asked as the gathering starts, which may be as soon as
    // the peer connection is made; each ask and each selection that ends may
    // end the wait for its relays.
    vela::media::TurnManager* turn_manager =
        mvx->IsTurnEnabled() && factory ? factory->GetTurnManager() : nullptr;
    // Read before the constructor runs: the gathering may start in there, and a count taken
    // afterwards could already include an ask made for this very connection.
    const uint64_t turn_asks = turn_manager ? turn_manager->GetSelections().asks : 0;
    channel.reset(new P2pPeerConnectionChannel(call_id, role, std::move(copy), std::move(statistics),
                                               std::move(dialog_manager), std::move(factory),
                                               std::move(config)));
    // Dropping the channel here runs its destructor at once on the SDK thread. No operation has
    // been started and no listener added, so there is nothing to answer or to undo.
    if (channel->IsPeerConnectionNull()) {
      VELA_LOG(ERROR) << "P2pPeerConnectionChannel::Create: no peer connection, call_id:" << call_id;
      channel.reset();
      return;
    }
    // This cannot be done in the constructor, where no shared_ptr owns the object yet. The posted
    // failures, the time-out checks and the description results all go through weak_this_ and do
    // nothing while it is empty.
    channel->weak_this_ = channel;
    channel->turn_manager_ = turn_manager;
    channel->turn_asks_at_creation_ = turn_asks;
    if (turn_manager) {
      std::weak_ptr<P2pPeerConnectionChannel> weak = channel;
      // The listener holds only a weak reference, so the manager does not keep the channel alive,
      // and it only posts, so the check runs on the SDK thread whichever thread reports the
      // selection.
      channel->turn_listener_id_ = channel->turn_manager_->AddSelectionListener([weak] {
        SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnTurnSelection"), [weak] {
          if (auto self = weak.lock()) self->CheckTurnManagerRelayWait();
        });
      });
      VELA_LOG(INFO) << "P2pPeerConnectionChannel: relays from the TURN manager, call_id:" << call_id;
    }
  });
  return channel;
}

// The base is initialised before the members, so it gets a copy of the factory and the member
// takes the original. The configuration has been moved into the base by then, which is why the
// body reads configuration_ and not the parameter.
P2pPeerConnectionChannel::P2pPeerConnectionChannel(const std::string& call_id,
                                                   int32_t role,
                                                   zuv::base::PeerConnectionChannelConfiguration configuration,
                                                   std::shared_ptr<P2pStatistics> statistics,
                                                   std::shared_ptr<DialogManagerInterface> dialog_manager,
                                                   std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
                                                   std::shared_ptr<zuv::base::MvxConfigHolder> config)
    : PeerConnectionChannel(std::move(configuration), factory, std::move(config)),
      role_(role),
      p2p_statistics_(std::move(statistics)),
      call_id_(call_id),
      dialog_manager_(std::move(dialog_manager)),
      pc_dependency_factory_(std::move(factory)) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Both are required, and a missing one is fatal here: the offer, the answer and the
  // acknowledgement later use the dialog manager without a check.
  RTC_CHECK(dialog_manager_);
  RTC_CHECK(p2p_statistics_);
  has_turn_server_ = HasTurnServer(configuration_.servers);
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::ctor, call_id:" << call_id_ << " role:" << role_
                   << " turn:" << has_turn_server_;
}

P2pPeerConnectionChannel::~P2pPeerConnectionChannel() {
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::dtor, call_id:" << call_id_;
  // The listener goes first, so no further selection is posted for a channel that is being taken
  // down. turn_manager_ is set only by Create, together with the listener.
  if (turn_manager_) turn_manager_->RemoveSelectionListener(turn_listener_id_);
  StopWatchingReceivers();
  // Every operation gets its one outcome, even when the client lets go of
  // the channel with one pending. Off the SDK thread (an engine notification
  // held the last reference) the answers and the releases go there in a
  // task: an engine thread never waits for the SDK thread.
  if (SdkThread::IsCurrent()) {
    FailPendingOperations(kErrorTerminated, "Client is terminated.");
    dialog_manager_.reset();
    stats_feed_.reset();
    p2p_statistics_.reset();
  } else {
    // The statistics sources leave their registry on the SDK thread too.
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("~P2pPeerConnectionChannel"),
                    [failure = std::move(failure_callback_), record_failure = std::move(record_failure_callback_),
                     dialog_manager = std::move(dialog_manager_), feed = std::move(stats_feed_),
                     statistics = std::move(p2p_statistics_)] {
                      if (failure) failure(kErrorTerminated, "Client is terminated.");
                      if (record_failure) record_failure(kErrorTerminated, "Client is terminated.");
                    });
  }
  pending_candidates_.clear();
}

// Read through the holder on each use and not kept, so a later step works with what the holder has
// by then.
std::shared_ptr<vela::media::MvxConfig> P2pPeerConnectionChannel::Config() const {
  return vela::media::GetMvxConfig(mvx_config_ ? mvx_config_->config() : nullptr);
}

std::shared_ptr<P2pPeerConnectionChannelObserver> P2pPeerConnectionChannel::Observer() const {
  return observer_.lock();
}

// Any role other than kRoleCaller counts as the accepting side. The text is the phase under which
// RecordEvent files this channel's events.
const char* P2pPeerConnectionChannel::Phase() const {
  return role_ == kRoleCaller ? kPhaseInvite : kPhaseAccept;
}

void P2pPeerConnectionChannel::RecordEvent(const char* event) {
  if (p2p_statistics_) p2p_statistics_->RecordEvent(Phase(), call_id_, event);
}

void P2pPeerConnectionChannel::SetObserver(std::weak_ptr<P2pPeerConnectionChannelObserver> observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  observer_ = std::move(observer);
}

void P2pPeerConnectionChannel::EnableWaitRelayCandidate(bool enable) {
  RTC_CHECK(sdk_thread::IsCurrent());
  need_wait_relay_candidate_ = enable;
}

void P2pPeerConnectionChannel::EnableVideoCall(bool enable) {
  RTC_CHECK(sdk_thread::IsCurrent());
  video_call_enabled_ = enable;
}

void P2pPeerConnectionChannel::EnableDataChannel(bool enable) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::EnableDataChannel:" << enable;
  data_channel_enabled_ = enable;
}

void P2pPeerConnectionChannel::SetStatisticsRegistry(std::weak_ptr<vela::media::WebrtcStatisticsInterface> registry) {
  RTC_CHECK(sdk_thread::IsCurrent());
  registry_ = std::move(registry);
}

// The switch alone is not enough: with neither a TURN server nor the TURN manager no relay
// candidate can be expected, so a description would be held for nothing.
bool P2pPeerConnectionChannel::waits_for_relay_candidate() const {
  return need_wait_relay_candidate_ && (has_turn_server_ || turn_manager_);
}

void P2pPeerConnectionChannel::OverrideTimeoutsMs(int32_t make_call_ms, int32_t accept_ms, int32_t confirm_ms) {
  RTC_CHECK(sdk_thread::IsCurrent());
  make_call_timeout_override_ms_ = make_call_ms;
  accept_timeout_override_ms_ = accept_ms;
  confirm_timeout_override_ms_ = confirm_ms;
}

int32_t P2pPeerConnectionChannel::TimeoutMs(int32_t configured_seconds, int32_t override_ms) const {
  // An override is in milliseconds and skips the range check, so 200 means 200 ms. With an
  // override of 0 or less, 45 configured seconds give 45000 ms and 5 give the default of 30000 ms.
  return override_ms > 0 ? override_ms : CheckedTimeoutSeconds(configured_seconds) * 1000;
}

// ---- Offer and answer ----------------------------------------------------------------

void P2pPeerConnectionChannel::MakeCall(const std::string& call_id,
                                        const Party& callee,
                                        const std::string& biz_type,
                                        std::shared_ptr<zuv::base::LocalStream> stream,
                                        const std::string& attachment,
                                        SuccessCallback on_success,
                                        FailureCallback on_failure) {
  // Starts an offer but does not send it. CreateOffer leads to OnCreateSessionDescriptionSuccess,
  // which sets the local description; SendLocalDescription hands the offer to the dialog layer
  // later, once a candidate allows it. The state stays kSessionReady until that moment.
  RTC_CHECK(sdk_thread::IsCurrent());
  rtc::TraceLogger trace(__FILE__, __LINE__, "P2pPeerConnectionChannel::MakeCall", this);
  // Wrapped before the first check, so the early returns answer the caller in the same way as a
  // later outcome does.
  auto success = zuv::base::WrapFailureCallback(
      rtc::Location("P2pPeerConnectionChannel::MakeCall->OnSuccess", "Wrapped"), std::move(on_success));
  auto failure = zuv::base::WrapErrorCallback(
      rtc::Location("P2pPeerConnectionChannel::MakeCall->OnFailure", "Wrapped"), std::move(on_failure));
  if (session_state_ != kSessionReady) {
    failure(kErrorWrongState, "pcc wrong state, cannot make call");
    return;
  }
  auto media = stream ? stream->MediaStream() : nullptr;
  if (!media) {
    VELA_LOG_T(INFO) << "media stream cannot be nullptr.";
    failure(kErrorNullStream, "Nullptr is not allowed.");
    return;
  }
  if (media->GetAudioTracks().empty() && media->GetVideoTracks().empty()) {
    VELA_LOG_T(ERROR) << "Local stream does not have audio & video";
    failure(kErrorStream, "No media track");
    return;
  }
  remote_party_ = callee;
  // A second MakeCall before the offer went out adds the same stream again;
  // only the first adds its tracks.
  const bool stream_added = local_stream_ == stream;
  local_stream_ = stream;
  local_stream_id_ = stream->Id();
  biz_type_ = biz_type;
  attachment_ = attachment;
  // Lets the offer go out by itself as soon as a suitable candidate is there; PrepareAnswer clears
  // the same flag to hold its answer back.
  send_local_description_on_candidate_ = true;
  SetConfig("p2p", true);
  if (!stream_added) AddStream(media);
  if (p2p_statistics_) p2p_statistics_->AddChannel(kPhaseInvite, call_id_, MediaLabel(*stream));
  offer_answer_options_.offer_to_receive_audio = 1;
  offer_answer_options_.offer_to_receive_video = video_call_enabled_ ? 1 : 0;
  // Stored before CreateOffer, so a result finds the callbacks however soon it comes.
  success_callback_ = std::move(success);
  failure_callback_ = std::move(failure);
  // Must come before CreateOffer, or the offer would have no section for the data channel. A
  // repeated MakeCall keeps the channel made the first time.
  if (data_channel_enabled_ && !data_channel_) CreateDataChannel(kDataChannelLabel);
  VELA_LOG_T(INFO) << "Create offer";
  CreateOffer(MakeCreateSdpObserver(weak_from_this()));
  // Covers only the time until the offer is sent: SendSdp moves the state to kSessionOfferSent,
  // after which the check does nothing. It does not limit how long the callee takes to answer.
  PostTimeoutCheck("MakeCall", TimeoutMs(Config()->GetP2pConfig().makecall_timeout_seconds,
                                         make_call_timeout_override_ms_),
                   kSessionReady, "makecall timeout");
}

void P2pPeerConnectionChannel::PrepareAnswer(const std::string& call_id,
                                             std::shared_ptr<zuv::base::LocalStream> stream,
                                             const webrtc::SessionDescriptionInterface* offer,
                                             SuccessCallback on_success,
                                             FailureCallback on_failure) {
  // Does the work of an answer ahead of the acceptance: the offer is applied and the answer
  // created, but it is sent only when AcceptCall follows.
  rtc::TraceLogger trace(__FILE__, __LINE__, "P2pPeerConnectionChannel::PrepareAnswer", this);
  auto success = zuv::base::WrapFailureCallback(
      rtc::Location("P2pPeerConnectionChannel::PrepareAnswer->OnSuccess", "Wrapped"), std::move(on_success));
  auto failure = zuv::base::WrapErrorCallback(
      rtc::Location("P2pPeerConnectionChannel::PrepareAnswer->OnFailure", "Wrapped"), std::move(on_failure));
  if (session_state_ != kSessionReady) {
    failure(kErrorWrongState, "pcc wrong state, cannot make call");
    return;
  }
  auto media = stream ? stream->MediaStream() : nullptr;
  if (!media) {
    VELA_LOG_T(INFO) << "media stream cannot be nullptr";
    failure(kErrorNullStream, "Nullptr is not allowed.");
    return;
  }
  if (media->GetAudioTracks().empty() && media->GetVideoTracks().empty()) {
    VELA_LOG_T(ERROR) << "Local stream does not have audio & video";
    failure(kErrorStream, "No media track");
    return;
  }
  // Keeps the candidates from triggering the answer while nobody has accepted yet; AcceptCall
  // sends it or sets the flag.
  send_local_description_on_candidate_ = false;
  DoPrepareAnswer(call_id, std::move(stream), offer, std::move(success), std::move(failure));
}

void P2pPeerConnectionChannel::AcceptCall(const std::string& call_id,
                                          std::shared_ptr<zuv::base::LocalStream> stream,
                                          const webrtc::SessionDescriptionInterface* offer,
                                          SuccessCallback on_success,
                                          FailureCallback on_failure) {
  // Two ways in. From kSessionReady this applies the offer and answers in one go. From
  // kSessionOfferReceived a PrepareAnswer has applied the offer already, so only the sending is
  // left and the offer passed here is not applied again.
  RTC_CHECK(sdk_thread::IsCurrent());
  rtc::TraceLogger trace(__FILE__, __LINE__, "P2pPeerConnectionChannel::AcceptCall", this);
  auto success = zuv::base::WrapFailureCallback(
      rtc::Location("P2pPeerConnectionChannel::AcceptCall->OnSuccess", "Wrapped"), std::move(on_success));
  auto failure = zuv::base::WrapErrorCallback(
      rtc::Location("P2pPeerConnectionChannel::AcceptCall->OnFailure", "Wrapped"), std::move(on_failure));
  auto media = stream ? stream->MediaStream() : nullptr;
  if (!media) {
    VELA_LOG_T(INFO) << "media stream cannot be nullptr";
    failure(kErrorNullStream, "Nullptr is not allowed.");
    return;
  }
  if (session_state_ != kSessionReady && session_state_ != kSessionOfferReceived) {
    failure(kErrorWrongState, "pcc wrong state, cannot make call");
    return;
  }
  if (media->GetAudioTracks().empty() && media->GetVideoTracks().empty()) {
    VELA_LOG_T(ERROR) << "Local stream does not have audio & video";
    failure(kErrorStream, "No media track");
    return;
  }
  // A prepared answer is built from the tracks of the stream given to PrepareAnswer, so another
  // stream cannot take its place at this point.
  if (local_stream_ && local_stream_ != stream) {
    VELA_LOG_T(ERROR) << "pcc use another localstream";
    failure(kErrorStream, "pcc use another localstream");
    return;
  }
  if (session_state_ == kSessionOfferReceived) {
    // PrepareAnswer ran: the answer goes now when a candidate allows it
    // already, else with the next one that does. A PrepareAnswer still
    // waiting for its description ends with this call's outcome, so each of
    // the two operations hears once.
    if (success_callback_ || failure_callback_) {
      // The stored callback is moved into the new one before the member is overwritten, so both
      // stay reachable. The prepared operation hears first, then the accepted one.
      success_callback_ = [prepared = std::move(success_callback_), accepted = std::move(success)] {
        if (prepared) prepared();
        if (accepted) accepted();
      };
      failure_callback_ = [prepared = std::move(failure_callback_), accepted = std::move(failure)](
                              int32_t code, const std::string& message) {
        if (prepared) prepared(code, message);
        if (accepted) accepted(code, message);
      };
    } else {
      success_callback_ = std::move(success);
      failure_callback_ = std::move(failure);
    }
    // While a relay is waited for, an ordinary candidate is not enough: with only
    // candidate_gathered_ set the flag below is raised and the answer waits. A gathered relay, or
    // a wait that was given up, sends it at once.
    if (relay_candidate_gathered_ || relay_wait_released_ || (!waits_for_relay_candidate() && candidate_gathered_)) {
      SendLocalDescription();
    } else {
      send_local_description_on_candidate_ = true;
    }
    return;
  }
  send_local_description_on_candidate_ = true;
  DoPrepareAnswer(call_id, std::move(stream), offer, std::move(success), std::move(failure));
}

void P2pPeerConnectionChannel::DoPrepareAnswer(const std::string& call_id,
                                               std::shared_ptr<zuv::base::LocalStream> stream,
                                               const webrtc::SessionDescriptionInterface* offer,
                                               SuccessCallback on_success,
                                               FailureCallback on_failure) {
  // Comes first because the statistics channel and the "recv_offer" event below are filed under
  // this id.
  call_id_ = call_id;
  local_stream_ = std::move(stream);
  SetConfig("p2p", true);
  if (p2p_statistics_) p2p_statistics_->AddChannel(kPhaseAccept, call_id_, MediaLabel(*local_stream_));
  success_callback_ = std::move(on_success);
  failure_callback_ = std::move(on_failure);
  RecordEvent("recv_offer");
  // Must be set before the offer is applied: OnSetRemoteSessionDescriptionSuccess decides by the
  // state whether to create an answer or to acknowledge one.
  session_state_ = kSessionOfferReceived;
  SetRemoteSdp(offer);
  // Fires if the answer has not been sent by then. After a PrepareAnswer the state stays here
  // until AcceptCall, so the time the user takes counts as well; if no operation is pending at
  // that moment, the failure finds no callback and nobody is told.
  PostTimeoutCheck("DoPrepareAnswer", TimeoutMs(Config()->GetP2pConfig().acceptcall_timeout_seconds,
                                                accept_timeout_override_ms_),
                   kSessionOfferReceived, "accept timeout");
}

void P2pPeerConnectionChannel::ConfirmCall(const std::string& call_id,
                                           const webrtc::SessionDescriptionInterface* answer,
                                           SuccessCallback on_success,
                                           FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  rtc::TraceLogger trace(__FILE__, __LINE__, "P2pPeerConnectionChannel::ConfirmCall", this);
  auto success = zuv::base::WrapFailureCallback(
      rtc::Location("P2pPeerConnectionChannel::ConfirmCall->OnSuccess", "Wrapped"), std::move(on_success));
  auto failure = zuv::base::WrapErrorCallback(
      rtc::Location("P2pPeerConnectionChannel::ConfirmCall->OnFailure", "Wrapped"), std::move(on_failure));
  // Only an offer that is out can be answered. The state moves on right below, so a second answer
  // for the same call is refused here.
  if (session_state_ != kSessionOfferSent) {
    failure(kErrorWrongState, "pcc wrong state, cannot make call");
    return;
  }
  RecordEvent("recv_answer");
  session_state_ = kSessionAnswerReceived;
  SetRemoteSdp(answer);
  // A failure from SetRemoteSdp goes through PostFailure and so runs in a later task on this
  // thread; it finds these callbacks although they are stored after the call.
  failure_callback_ = std::move(failure);
  success_callback_ = std::move(success);
  // Covers both the applying of the answer and the sending of the acknowledgement, since the state
  // leaves kSessionAnswerReceived only in OnAckSent.
  PostTimeoutCheck("ConfirmCall", TimeoutMs(Config()->GetP2pConfig().confirmcall_timeout_seconds,
                                            confirm_timeout_override_ms_),
                   kSessionAnswerReceived, "ConfirmCall timeout");
}

void P2pPeerConnectionChannel::SetRemoteSdp(const webrtc::SessionDescriptionInterface* description) {
  // A missing description is fatal, not reported: callers must have parsed the offer or answer
  // successfully before they come here.
  RTC_CHECK(description) << "sdp";
  auto self = weak_this_.lock();
  if (!self) {
    VELA_LOG_T(WARNING) << "Failed to set remote sdp, weak_this is expired.";
    return;
  }
  // The results hold a weak reference, so a description still being applied does not keep the
  // channel alive, and a result that comes after its end is dropped.
  std::weak_ptr<P2pPeerConnectionChannel> weak = weak_this_;
  SetRemoteDescription(MakeSetSdpObserver(
                           weak_from_this(),
                           [weak] {
                             if (auto channel = weak.lock()) channel->OnSetRemoteSessionDescriptionSuccess();
                           },
                           [weak](const std::string& error) {
                             if (auto channel = weak.lock()) channel->OnSetRemoteSessionDescriptionFailure(error);
                           }),
                       description);
  ReportSdpInfo(/*local=*/false, description);
}

void P2pPeerConnectionChannel::OnSetRemoteSessionDescriptionSuccess() {
  VELA_LOG_T(INFO) << "Set remote sdp success.";
  // Results still under way when Close was called end here, so a closed channel creates no answer
  // and sends no acknowledgement.
  if (closed_) {
    VELA_LOG_T(WARNING) << "action cancel, call_id:" << call_id_;
    return;
  }
  if (session_state_ == kSessionOfferReceived) {
    if (!CanCreateAnswer()) {
      PostFailure(kErrorPeerConnection, "peerconnection can not create answer");
      return;
    }
    offer_answer_options_.offer_to_receive_video = 0;
    offer_answer_options_.offer_to_receive_audio = 1;
    // The tracks are added after the offer is applied and before the answer is created, so that
    // the answer can describe them.
    if (local_stream_ && local_stream_->MediaStream()) AddStream(local_stream_->MediaStream());
    VELA_LOG_T(INFO) << "Create answer";
    CreateAnswer(MakeCreateSdpObserver(weak_from_this()));
  } else if (session_state_ == kSessionAnswerReceived) {
    std::weak_ptr<P2pPeerConnectionChannel> weak = weak_this_;
    // The caller's last step: the answer is in place and the callee is told so. The call counts as
    // established only once this message is reported as sent.
    dialog_manager_->ConfirmCall(
        call_id_,
        [weak] {
          if (auto channel = weak.lock()) channel->OnAckSent();
        },
        [weak](int32_t code, const std::string& message) {
          if (auto channel = weak.lock()) channel->OnAckFailed(code, message);
        });
  }
}

void P2pPeerConnectionChannel::OnSetRemoteSessionDescriptionFailure(const std::string& error) {
  VELA_LOG_T(INFO) << "Set remote sdp failed." << error;
  if (closed_) {
    VELA_LOG_T(WARNING) << "action cancel, call_id:" << call_id_;
    return;
  }
  PostFailure(kErrorPeerConnection, "Failed to set remote sdp");
}

void P2pPeerConnectionChannel::OnAckSent() {
  RecordEvent("send_ack");
  session_state_ = kSessionConfirmed;
  // Set before the two sends below: from here on the call is up on the caller's side, and the
  // candidates and mute flags held back until now can go out.
  call_established_ = true;
  SendPendingCandidates();
  SendMuteStatus();
  // ResetCallback drops the failure together with the success, so a failure posted later finds
  // nothing to call and the operation hears only one outcome.
  if (success_callback_) {
    success_callback_();
    ResetCallback();
  }
  VELA_LOG_T(INFO) << "Send ack to callee";
}

// The state stays kSessionAnswerReceived. The pending time-out check may therefore still fire, but
// by then the callbacks are used up and it reaches nobody.
void P2pPeerConnectionChannel::OnAckFailed(int32_t code, const std::string& message) {
  RecordEvent("send_ack_fail");
  PostFailure(code, message);
  VELA_LOG_T(INFO) << "Failed to send ack to callee";
}

void P2pPeerConnectionChannel::OnCreateSessionDescriptionSuccess(webrtc::SessionDescriptionInterface* description) {
  VELA_LOG_T(INFO) << "Create sdp success";
  if (closed_) {
    VELA_LOG_T(WARNING) << "action cancel, session_id:" << (description ? description->session_id() : "");
    return;
  }
  if (weak_this_.expired() || !description || !description->description()) return;
  if (Config()->GetP2pRecordConfig().enhance_ufrag) {
    // All transports or none: a fragment the engine refuses would fail the
    // whole local description.
    auto& transports = description->description()->transport_infos();
    // New fragments are collected first and written only when each of them is valid. If the second
    // of three transports is refused, the loop stops with two entries, the last one empty, and the
    // description keeps its plain fragments.
    std::vector<std::string> enhanced;
    for (const auto& transport : transports) {
      enhanced.push_back(EnhancedUfrag(call_id_, transport.description.ice_ufrag));
      if (enhanced.back().empty()) break;
    }
    if (!enhanced.empty() && enhanced.back().empty()) {
      VELA_LOG_T(WARNING) << "Update ice ufrag skipped, call_id:" << call_id_
                          << " and the fragment make no valid ICE fragment; the plain one stays";
    } else {
      for (size_t i = 0; i < transports.size(); ++i) {
        VELA_LOG_T(INFO) << "Update ice ufrag:" << transports[i].description.ice_ufrag;
        transports[i].description.ice_ufrag = enhanced[i];
      }
    }
  }
  // After the fragment change, so the statistics are registered under the fragment that is really
  // used, and before the description is handed on.
  ReportSdpInfo(/*local=*/true, description);
  std::weak_ptr<P2pPeerConnectionChannel> weak = weak_this_;
  SetLocalDescription(MakeSetSdpObserver(
                          weak_from_this(),
                          [weak] {
                            if (auto channel = weak.lock()) channel->OnSetLocalSessionDescriptionSuccess();
                          },
                          [weak](const std::string& error) {
                            if (auto channel = weak.lock()) channel->OnSetLocalSessionDescriptionFailure(error);
                          }),
                      description);
}

void P2pPeerConnectionChannel::OnCreateSessionDescriptionFailure(const std::string& error) {
  VELA_LOG_T(INFO) << "Create sdp failed. " << error;
  if (closed_) {
    VELA_LOG_T(WARNING) << "action cancel, call_id:" << call_id_;
    return;
  }
  PostFailure(kErrorPeerConnection, "Failed to create local description.");
}

// Nothing is sent from here: the text would lack its candidates. The gathering that follows leads
// to SendLocalDescription.
void P2pPeerConnectionChannel::OnSetLocalSessionDescriptionSuccess() {
  VELA_LOG_T(INFO) << "Set local sdp success.";
  if (closed_) {
    VELA_LOG_T(WARNING) << "action cancel, call_id:" << call_id_;
    return;
  }
  ApplyBitrateSettings();
}

void P2pPeerConnectionChannel::OnSetLocalSessionDescriptionFailure(const std::string& error) {
  VELA_LOG_T(INFO) << "Set local sdp failed. " << error;
  if (closed_) {
    VELA_LOG_T(WARNING) << "action cancel, call_id:" << call_id_;
    return;
  }
  PostFailure(kErrorPeerConnection, "Failed to set local description.");
}

void P2pPeerConnectionChannel::SendLocalDescription() {
  // The type comes from the state, so this has to run before SendSdp changes it: kSessionReady
  // means that our offer is still to go out, any other state that we answer one.
  const std::string type = session_state_ == kSessionReady ? "offer" : "answer";
  // Without a usable description the state stays as it was and nothing is sent; the time-out check
  // of the running operation then reports the failure.
  auto local = LocalDescription();
  if (!local) {
    VELA_LOG_T(WARNING) << "P2pPeerConnectionChannel::SendLocalDescription without valid SDP";
    return;
  }
  std::string text;
  const bool safe_sdp =
      Config()->WithLock([](const vela::media::MvxConfig& config) { return config.kSdkTrialConfig.safe_sdp; });
  if (safe_sdp) {
    // Cleared on failure, so a partly written text ends at the check below and is not sent.
    if (!GetLocalDescriptionString(text)) text.clear();
  } else {
    local->ToString(&text);
  }
  if (text.empty()) {
    VELA_LOG_T(WARNING) << "P2pPeerConnectionChannel::SendLocalDescription without valid SDP";
    return;
  }
  // The engine's FlexFEC-03 (on under "enableFec") serves the media server's
  // connections with our FEC (sdk/base/pc_channel/server_fec.h); a call
  // between two peers keeps the release's protection.
  SendSdp(type, vela::fec::WithoutFlexfec(text));
}

// The text is taken by value because it may be rewritten before it goes out. The state moves to
// "sent" ahead of the request and is set back if the request fails.
void P2pPeerConnectionChannel::SendSdp(const std::string& type, std::string text) {
  const bool drop_audio_rtx = Config()->WithLock(
      [](const vela::media::MvxConfig& config) { return config.kSdkConfig.disable_p2p_audio_rtx_send; });
  if (drop_audio_rtx) text = RemoveAudioRtxSsrcGroup(text);
  // The log gets a masked text, while the peer gets the real one.
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::SendSdp type:" << type << "\n" << vela::base::MaskSdpSecrets(text);
  if (auto observer = Observer()) observer->OnLocalStreamReady(call_id_);
  std::weak_ptr<P2pPeerConnectionChannel> weak = weak_this_;
  const MuteFlags mute{audio_muted_, video_muted_};
  // The current mute flags travel inside this message, so the peer knows them without a separate
  // one.
  mute_status_synced_ = true;
  if (type == "offer") {
    // Set before the request, so a ring or an answer that comes in quickly is not turned away for
    // arriving in the wrong state.
    session_state_ = kSessionOfferSent;
    dialog_manager_->MakeCall(
        call_id_, remote_party_, "", biz_type_, text, attachment_, mute,
        [weak] {
          auto channel = weak.lock();
          if (!channel) return;
          channel->RecordEvent("send_offer");
          // Holds the time of sending for now; OnCalleeRing turns it into the time that passed.
          channel->invite_rtt_ = vela::media::StatsNowMs();
          if (channel->success_callback_) {
            channel->success_callback_();
            channel->ResetCallback();
          }
        },
        [weak](int32_t code, const std::string& message) {
          auto channel = weak.lock();
          if (!channel) return;
          channel->RecordEvent("send_offer_fail");
          // Back to kSessionReady, so that another MakeCall passes its state check.
          channel->session_state_ = kSessionReady;
          channel->PostFailure(code, message);
        });
  } else {
    session_state_ = kSessionAnswerSent;
    dialog_manager_->AcceptCall(
        call_id_, text, mute,
        [weak] {
          auto channel = weak.lock();
          if (!channel) return;
          channel->RecordEvent("send_answer");
          if (channel->success_callback_) {
            channel->success_callback_();
            channel->ResetCallback();
          }
        },
        [weak](int32_t code, const std::string& message) {
          auto channel = weak.lock();
          if (!channel) return;
          channel->RecordEvent("send_answer_fail");
          // Back to kSessionOfferReceived: the offer is still applied, so AcceptCall can be tried
          // again without a new one.
          channel->session_state_ = kSessionOfferReceived;
          channel->PostFailure(code, message);
        });
  }
}

void P2pPeerConnectionChannel::OnCalleeRing() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::OnCalleeRing";
  if (session_state_ != kSessionOfferSent) return;
  // An offer reported as sent at 5000 ms and a ring at 5180 ms leave 180 here. The ring counts
  // only while the offer is out and unanswered.
  invite_rtt_ = vela::media::StatsNowMs() - invite_rtt_;
  RecordEvent("recv_ring");
}

void P2pPeerConnectionChannel::OnCallerConfirmCall() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::OnCallerConfirmCall";
  // Only a sent answer can be confirmed. A repeated confirmation finds kSessionConfirmed and is
  // ignored, so the pending candidates and the mute flags are not sent twice on its account.
  if (session_state_ != kSessionAnswerSent) return;
  call_established_ = true;
  SendPendingCandidates();
  SendMuteStatus();
  session_state_ = kSessionConfirmed;
  RecordEvent("recv_ready");
}

// Always goes through a task, so the code that found the failure finishes first and the callback
// cannot call back into the middle of it. Which callback hears it is decided when the task runs:
// if the operation was answered meanwhile, nothing happens.
void P2pPeerConnectionChannel::PostFailure(int32_t code, const std::string& message) {
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("PostFailure"), [weak = weak_this_, code, message] {
    auto channel = weak.lock();
    if (!channel) return;
    VELA_LOG(INFO) << vela::base::AddressText(channel.get()) << ": FailureCallback error_code:" << code
                   << " error_msg:" << message;
    if (channel->failure_callback_) {
      channel->failure_callback_(code, message);
      channel->ResetCallback();
    }
  });
}

// A check is never cancelled; it compares the state when its time is up and does nothing if the
// session has moved on. An expired check only answers the pending operation, it neither changes
// the state nor closes the connection.
void P2pPeerConnectionChannel::PostTimeoutCheck(const char* location,
                                                int32_t delay_ms,
                                                int32_t expected,
                                                const char* message) {
  SdkThread::PostDelayed(
      RTC_FROM_HERE_WITH_FUNCTION(location),
      [weak = weak_this_, expected, message] {
        auto channel = weak.lock();
        if (!channel || channel->session_state_ != expected) return;
        channel->PostFailure(kErrorTimeout, message);
      },
      delay_ms);
}

// Forgets both callbacks without calling them, so it belongs after one of them has run or has been
// moved out.
void P2pPeerConnectionChannel::ResetCallback() {
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::ResetCallback";
  success_callback_ = nullptr;
  failure_callback_ = nullptr;
}

// Answers the call operation and the recording operation separately, each with the same code, and
// clears their success callbacks. With nothing pending it has no effect, so it may run more than
// once.
void P2pPeerConnectionChannel::FailPendingOperations(int32_t code, const std::string& message) {
  if (failure_callback_) {
    // The wrapped failure posts; the copy is taken first so that a reset
    // cannot drop it.
    auto failure = std::move(failure_callback_);
    ResetCallback();
    failure(code, message);
  }
  success_callback_ = nullptr;
  if (record_failure_callback_) {
    auto failure = std::move(record_failure_callback_);
    record_success_callback_ = nullptr;
    failure(code, message);
  }
  record_success_callback_ = nullptr;
}

void P2pPeerConnectionChannel::Close() {
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::Close, call_id:" << call_id_;
  // Set first, so that description results arriving during the steps below are already ignored.
  // The peer connection goes last, after the recording and the receiver watch that depend on the
  // call are ended.
  closed_ = true;
  CancelCloudRecord();
  StopWatchingReceivers();
  ClosePeerConnection();
}

// ---- Statistics of the descriptions --------------------------------------------------

void P2pPeerConnectionChannel::RegisterStatsModule(const char* module, const std::string& source_id) {
  // Ties a source id to this call. Statistics items carry such an id as their "index", which is
  // how P2pMeasurement finds the channel to evaluate them on.
  if (p2p_statistics_) p2p_statistics_->RegisterWebRTCStatsModule(call_id_, module, source_id);
}

void P2pPeerConnectionChannel::StartStatsFeed(const std::string& session_id) {
  // Without a registry there is nowhere to report to and the call goes on without a feed.
  // local_ice_ufrag_ must be set by now, since the feed's options are made from it.
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry = registry_.lock();
  if (!registry) return;
  auto options = vela::media::PeerConnectionStatsFeed::ChannelOptions(session_id, local_ice_ufrag_, *Config());
  options.connection_statistics = connection_statistics();
  if (pc_dependency_factory_) options.routes = pc_dependency_factory_->receive_stats_routes();
  // The feed asks from inside a statistics walk: the ask only posts.
  vela::media::PeerConnectionStatsFeed::Ensure(
      registry, peer_connection().get(), std::move(options),
      vela::media::ChannelStatsRequest(weak_this_,
                                       [](zuv::base::SdkThread::Closure ask) {
                                         zuv::base::SdkThread::Post(RTC_FROM_HERE, std::move(ask));
                                       }),
      &stats_feed_, &stats_feed_pc_);
  // The feed may still be empty after Ensure, so each source is attached only if there is one.
  if (stats_feed_) AttachPeerConnectionStats(stats_feed_->peer_connection_source());
  // The selected pair's switches, unless the connection's ICE statistics are on.
  if (stats_feed_ && !Config()->GetStatsConfig().ice_stats) AttachConnectionStats(stats_feed_->connection_source());
}

void P2pPeerConnectionChannel::ReportSdpInfo(bool local, const webrtc::SessionDescriptionInterface* description) {
  const cricket::SessionDescription* body = description ? description->description() : nullptr;
  if (!body) {
    VELA_LOG_T(ERROR) << "P2pPeerConnectionChannel desc error.";
    return;
  }
  const std::string session_id = description->session_id();
  if (local) {
    // Checked because front() on an empty list is undefined. The first transport's fragment then
    // stands for the whole connection.
    if (body->transport_infos().empty()) {
      VELA_LOG_T(ERROR) << "P2pPeerConnectionChannel offer transport info error.";
      return;
    }
    local_ice_ufrag_ = body->transport_infos().front().description.ice_ufrag;
    // An empty id would register sources that no item could be matched to. Returning here also
    // leaves out the send streams below.
    if (session_id.empty() || local_ice_ufrag_.empty()) {
      VELA_LOG_T(ERROR) << "P2pPeerConnectionChannel offer get session id or ice ufrag error.";
      return;
    }
    RegisterStatsModule("peerconnection", session_id);
    RegisterStatsModule("connection", local_ice_ufrag_);
    StartStatsFeed(session_id);
  }
  // 0 stands for no stream. Of a section only the first stream's first SSRC counts: with streams
  // 111 and 222 it is 111. If several sections have the same kind, the last one decides.
  uint32_t audio_ssrc = 0;
  uint32_t video_ssrc = 0;
  for (const auto& content : body->contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    if (!media) continue;
    const uint32_t ssrc = media->streams().empty() ? 0 : media->streams().front().first_ssrc();
    if (media->type() == cricket::MEDIA_TYPE_AUDIO) audio_ssrc = ssrc;
    if (media->type() == cricket::MEDIA_TYPE_VIDEO) video_ssrc = ssrc;
  }
  if (!local) {
    // Kept even when it is 0, so an earlier value does not outlive a description without remote
    // audio.
    remote_audio_ssrc_ = audio_ssrc;
    if (audio_ssrc != 0) {
      RegisterStatsModule("audio_recv_stream", std::to_string(audio_ssrc));
      RegisterStatsModule("audio_neteq", std::to_string(audio_ssrc));
    }
    if (video_ssrc != 0) {
      RegisterStatsModule("video_recv_stream", std::to_string(video_ssrc));
      RegisterStatsModule("video_quality", std::to_string(video_ssrc));
    }
    return;
  }
  if (audio_ssrc != 0) RegisterStatsModule("audio_send_stream", std::to_string(audio_ssrc));
  if (video_ssrc != 0) RegisterStatsModule("video_send_stream", std::to_string(video_ssrc));
  auto config = Config();
  const bool send_side_bwe = config->GetAudioTransportConfig().send_side_bwe;
  const bool bwe = send_side_bwe && config->GetStatsConfig().audio_bwe_stats;
  // The congestion controllers report "bwe" under the id it is collected by.
  std::string bwe_id;
  // With audio in the estimate and its statistics on, the session id is used as soon as there is
  // any stream. Otherwise the video SSRC is: video 222 gives "222". An audio-only call without
  // those statistics has no id and registers no "bwe".
  if (bwe && (audio_ssrc != 0 || video_ssrc != 0)) {
    bwe_id = session_id;
  } else if (!bwe && video_ssrc != 0) {
    bwe_id = std::to_string(video_ssrc);
  }
  if (!bwe_id.empty()) {
    RegisterStatsModule("bwe", bwe_id);
    // Bound under the very id registered above; with a different one the values would not be found
    // for this call.
    if (auto registry = registry_.lock()) BindConnectionStatistics(registry, bwe_id);
  }
  // Needs send-side estimation but not the audio bandwidth statistics, so it can be registered
  // under the session id even when "bwe" goes by the video SSRC.
  if (send_side_bwe && config->GetStatsTrialConfig().enable_recv_transport_lossrate_stats) {
    RegisterStatsModule("recv_transport_seq", session_id);
  }
}

}  // namespace zuv::p2p
