// ConferenceClientImpl: remote control. The operations that invite, request,
// accept, reject, cancel and elevate remote control, the answers and
// candidates the application hands back, the events of the remote-control
// manager and peer connection channel, and the capture geometry forwarded to
// the manager. All state changes run on the SDK thread; only the data
// messages of the remote-control channel take their route on the thread that
// delivers them.
#include <utility>
#include <vector>

#include "api/data_channel_interface.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/copy_on_write_buffer.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/client/remote_control.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// The broadcast key that ends a session. HandleChannelBroadcastMessage compares keys with it, so
// the sending side has to use exactly this text.
constexpr char kChannelStopped[] = "ChannelStopped";

TextCallback WrapText(std::string name, TextCallback callback) {
  return WrapLoggedResultCallback<const std::string&>(std::move(name), std::move(callback));
}

}  // namespace

// Asks the configuration on each call and touches no SDK-thread state of its own, since the public
// operations call it on the caller's thread before they post.
bool ConferenceClientImpl::RemoteControlEnabled() const {
  return Config()->GetRmccConfig().enable;
}

void ConferenceClientImpl::SetupRemoteControl() {
  RTC_CHECK(sdk_thread::IsCurrent());
  MvxConfigPtr config = Config();
  const vela::media::RmccConfig rmcc = config->GetRmccConfig();
  const vela::media::LinkClientConfig link = config->GetLinkClientConfig();
  // All five switches must be on for the data sync path; one of them off is enough to fall back to
  // a channel factory made without the link client.
  rmcc_data_sync_path_ = rmcc.dsChannel && link.enable && link.enable_ds && link.enable_quic && link.enable_reliable;
  mouse_cursor_sender_enabled_ = config->GetSwitchValue("enable_mouse_cursor_sender", false);
  mouse_cursor_viewer_enabled_ = config->GetSwitchValue("enable_mouse_cursor_viewer", false);
  // Without a manager the switches above are still set, but the data route stays closed and
  // incoming data messages are dropped.
  if (!rmcc_manager_) return;
  rmcc_manager_->SetObserver(this);
  rmcc_manager_->SetActive(true);
  // The unsigned cast folds two tests into one: 60 stays 60, 121 becomes 0, and -1 turns into
  // 4294967295, which is above 120 and so becomes 0 too.
  const int32_t cursor_fps = static_cast<uint32_t>(rmcc.cursorFps) > 120 ? 0 : rmcc.cursorFps;
  rmcc_manager_->SetCursorFps(cursor_fps);
  if (services_.make_remote_channel_factory) {
    // The link client proxy is fetched only when the sync path is in use; otherwise the factory
    // gets null.
    rmcc_manager_->SetRemoteChannelFactory(services_.make_remote_channel_factory(
        rmcc_data_sync_path_, this, rmcc_data_sync_path_ ? GetLinkClientProxy() : nullptr));
  }
  if (mouse_cursor_sender_enabled_ && rmcc.reportFps > 0) {
    // Reports can't outpace the cursor rate: 30 reports at 60 cursor frames stay 30, while a
    // cursor rate reset to 0 above brings the report rate to 0 as well.
    rmcc_manager_->SetReportFps(std::min(rmcc.reportFps, cursor_fps));
  }
  rmcc_manager_->Start();
  // Opened last, because from this point the delivering thread can reach the manager, which by
  // then has its observer, its rates and its channel factory.
  rmcc_data_route_->Open(rmcc_manager_, RemoteControlEnabled());
}

void ConferenceClientImpl::MakeRmccChannelIfNeeded(
    const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& factory,
    const MvxConfigPtr& config,
    const char* info) {
  // An existing channel is kept, along with the info text of the operation that made it.
  // CancelRemoteControl drops the channel, after which the next operation makes a new one.
  if (rmcc_channel_ || !services_.make_rmcc_channel) return;
  // The call's channel uses the client's ICE servers and policies.
  rmcc_channel_ = services_.make_rmcc_channel(GetPeerConnectionChannelConfiguration(), factory, config);
  if (!rmcc_channel_) {
    VELA_LOG(ERROR) << "Cannot create remote control peer connection channel";
    return;
  }
  // Made once and used again for later channels. It refers to the client weakly, so a channel that
  // outlives the client doesn't keep it alive.
  if (!rmcc_channel_events_) {
    rmcc_channel_events_ = std::make_shared<RmccChannelEvents>(weak_this(), rmcc_data_route_);
  }
  // The channel receives just a weak reference, so the member rmcc_channel_events_ is what keeps
  // the observer alive. Passing a temporary here would end the events at once.
  rmcc_channel_->SetObserver(std::weak_ptr<ConferenceRmccPeerConnectionChannelObserver>(rmcc_channel_events_));
  // The room id is empty when a channel is made outside a conference.
  rmcc_channel_->SetCustomerInfo("roomid", conference_info_ ? conference_info_->id : std::string());
  rmcc_channel_->SetCustomerInfo("info", info);
}

// ---- Invite, request, accept -----------------------------------------------------------

namespace {

// The three operations share their shape; `kind` selects the texts.
struct RemoteControlTexts {
  const char* log;
  const char* success_name;
  const char* failure_name;
  const char* location;
  const char* info;
};

// These tables have static storage, so the posted tasks can read them without a capture, however
// late they run.
constexpr RemoteControlTexts kInviteTexts{"ConferenceClientImpl::InviteRemoteControl, participant_id: ",
                                          "ConferenceClientImpl::Invite->OnRemoteControlSuccess, pid:",
                                          "ConferenceClientImpl::Invite->OnFailure, pid:", "InviteRemoteControl",
                                          "conference:rmcc:invite"};
constexpr RemoteControlTexts kRequestTexts{"ConferenceClientImpl::RequestRemoteControl, participant_id: ",
                                           "ConferenceClientImpl::Request->OnRemoteControlSuccess, pid:",
                                           "ConferenceClientImpl::Request->OnFailure, pid:", "RequestRemoteControl",
                                           "conference:rmcc:request"};
constexpr RemoteControlTexts kAcceptTexts{"ConferenceClientImpl::AcceptRemoteControl, participant_id: ",
                                          "ConferenceClientImpl::AcceptRemoteControl->OnRemoteControlSuccess, pid:",
                                          "ConferenceClientImpl::AcceptRemoteControl->OnFailure, pid:",
                                          "AcceptRemoteControl", "conference:rmcc:accept"};

}  // namespace

// Checks the configuration on the caller's thread, then posts the work to the SDK thread. There
// the callbacks are stored as the pending operation, the manager is asked, and the peer connection
// channel places the call. OnRemoteControlResponse completes the operation, either directly with
// an error result or through OnSendLocalDescription once the local SDP exists.
void ConferenceClientImpl::InviteRemoteControl(const std::string& participant_id,
                                               TextCallback on_success,
                                               FailureCallback on_failure) {
  VELA_LOG(INFO) << kInviteTexts.log << participant_id;
  if (!RemoteControlEnabled()) {
    // This early failure calls the application's callback directly on the calling thread, before
    // any wrapping or posting.
    if (on_failure) on_failure(MakeException(kErrorRemoteControl, "not supported"));
    return;
  }
  TextCallback success = WrapText(kInviteTexts.success_name + participant_id, std::move(on_success));
  FailureCallback failure = WrapLoggedCallback(kInviteTexts.failure_name + participant_id, std::move(on_failure));
  // The task must not keep the client alive. If the client is gone or released when it runs, it
  // ends without calling either callback.
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("InviteRemoteControl"),
      [weak, participant_id, success, failure, factory = zuv_context_, config = mvx_config_]() mutable {
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released()) return;
        // Has to come before the manager is asked: a failed result is reported through
        // OnRemoteControlResponse, which looks for the callbacks in the members set here.
        self->StorePendingRemoteControl(participant_id, std::move(success), std::move(failure));
        // In mouse-cursor sender mode the manager isn't asked, and the invitation consists of the
        // channel's call alone.
        if (!self->mouse_cursor_sender_enabled_) {
          const int32_t result = self->rmcc_manager_ ? self->rmcc_manager_->InviteControl(participant_id)
                                                     : kRmccNoManager;
          // A refusal, or a missing manager, ends the operation here with the failure callback,
          // and no channel is made for it.
          if (result != 0) {
            self->OnRemoteControlResponse(participant_id, result);
            return;
          }
        }
        self->MakeRmccChannelIfNeeded(factory, config, kInviteTexts.info);
        // The operation remains pending after this unless an event has completed it. If no channel
        // could be made, the callbacks stay stored until a later event, a cancel or a newer
        // operation takes them.
        if (self->rmcc_channel_) self->rmcc_channel_->MakeCall(participant_id);
      },
      true);
}

// Same path as an invitation, with RequestControl in place of InviteControl. The roles are
// reversed: this side asks to become the controller.
void ConferenceClientImpl::RequestRemoteControl(const std::string& participant_id,
                                                TextCallback on_success,
                                                FailureCallback on_failure) {
  VELA_LOG(INFO) << kRequestTexts.log << participant_id;
  if (!RemoteControlEnabled()) {
    if (on_failure) on_failure(MakeException(kErrorRemoteControl, "not supported"));
    return;
  }
  TextCallback success = WrapText(kRequestTexts.success_name + participant_id, std::move(on_success));
  FailureCallback failure = WrapLoggedCallback(kRequestTexts.failure_name + participant_id, std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("RequestRemoteControl"),
      [weak, participant_id, success, failure, factory = zuv_context_, config = mvx_config_]() mutable {
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released()) return;
        // Stored first for the same reason as in the invitation: the error branch below completes
        // the operation through these members.
        self->StorePendingRemoteControl(participant_id, std::move(success), std::move(failure));
        if (!self->mouse_cursor_sender_enabled_) {
          const int32_t result = self->rmcc_manager_ ? self->rmcc_manager_->RequestControl(participant_id, false)
                                                     : kRmccNoManager;
          if (result != 0) {
            self->OnRemoteControlResponse(participant_id, result);
            return;
          }
        }
        self->MakeRmccChannelIfNeeded(factory, config, kRequestTexts.info);
        if (self->rmcc_channel_) self->rmcc_channel_->MakeCall(participant_id);
      },
      true);
}

// Answers an offer from the other side. The offer is copied into the task and given to AcceptCall,
// and the resulting local SDP reaches the success callback through OnSendLocalDescription.
void ConferenceClientImpl::AcceptRemoteControl(const std::string& participant_id,
                                               const std::string& offer,
                                               TextCallback on_success,
                                               FailureCallback on_failure) {
  VELA_LOG(INFO) << kAcceptTexts.log << participant_id;
  if (!RemoteControlEnabled()) {
    if (on_failure) on_failure(MakeException(kErrorRemoteControl, "not supported"));
    return;
  }
  TextCallback success = WrapText(kAcceptTexts.success_name + participant_id, std::move(on_success));
  FailureCallback failure = WrapLoggedCallback(kAcceptTexts.failure_name + participant_id, std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("AcceptRemoteControl"),
      [weak, participant_id, offer, success, failure, factory = zuv_context_, config = mvx_config_]() mutable {
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released()) return;
        self->StorePendingRemoteControl(participant_id, std::move(success), std::move(failure));
        // Mouse-cursor sender mode leaves the manager's AcceptControl out and goes straight to the
        // channel. It uses the manager only to find out whether this user shares the cursor.
        if (self->mouse_cursor_sender_enabled_) {
          self->MakeRmccChannelIfNeeded(factory, config, kAcceptTexts.info);
          self->rmcc_peer_id_ = participant_id;
          if (self->rmcc_channel_) self->rmcc_channel_->AcceptCall(participant_id, offer);
          const std::string local_id = self->LocalParticipantId();
          if (self->rmcc_manager_ && self->rmcc_manager_->IsCursorSharer(local_id)) {
            // The peer id becomes the local id in this case. The participant still passes
            // IsRemoteControlPeer, because rmcc_user_id_ was set to it by
            // StorePendingRemoteControl.
            self->rmcc_peer_id_ = local_id;
            // The start event is a task of its own, so it holds the client weakly and repeats the
            // release check. The local user is passed as the controlled side.
            SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("operator()"), [weak, local_id, participant_id] {
              std::shared_ptr<ConferenceClientImpl> client = weak.lock();
              if (!client || client->Released()) return;
              client->OnRemoteControlStarted(local_id, participant_id);
            });
          }
          return;
        }
        const int32_t result =
            self->rmcc_manager_ ? self->rmcc_manager_->AcceptControl(participant_id) : kRmccNoManager;
        // A refused accept leaves before the peer id is changed, so the earlier peer remains in
        // place.
        if (result != 0) {
          self->OnRemoteControlResponse(participant_id, result);
          return;
        }
        // The remote channel is prepared before AcceptCall, so that it is ready when the
        // connection can begin to carry messages.
        self->PrepareRemoteChannel(participant_id);
        self->MakeRmccChannelIfNeeded(factory, config, kAcceptTexts.info);
        if (self->rmcc_channel_) self->rmcc_channel_->AcceptCall(participant_id, offer);
        self->rmcc_peer_id_ = participant_id;
      },
      true);
}

void ConferenceClientImpl::StorePendingRemoteControl(const std::string& participant_id,
                                                     TextCallback on_success,
                                                     FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // A newer operation replaces a pending one, which is failed (not dropped).
  if (remote_control_failure_) {
    VELA_LOG(WARNING) << "Remote control operation with " << rmcc_user_id_ << " replaced by one with "
                      << participant_id;
    // Called while the new callbacks aren't stored yet, so the old operation gets its own failure
    // and the new one isn't touched. The old success callback is simply overwritten below.
    remote_control_failure_(MakeException(kErrorRemoteControl, "Replaced by a newer remote control operation"));
  }
  remote_control_success_ = std::move(on_success);
  remote_control_failure_ = std::move(on_failure);
  // This id outlives the operation: completing it clears the callbacks but not the id. Answers and
  // candidates that arrive after the offer was handed out can therefore still be matched to the
  // peer.
  rmcc_user_id_ = participant_id;
}

// Empty when there is no conference or no participant of its own in it. Callers must test for that
// before they compare the result with other ids.
std::string ConferenceClientImpl::LocalParticipantId() const {
  return conference_info_ && conference_info_->self_participant ? conference_info_->self_participant->Id()
                                                                 : std::string();
}

// The test for an empty id matters because both members can be empty when no session exists;
// without it an empty sender would match them and pass as the peer.
bool ConferenceClientImpl::IsRemoteControlPeer(const std::string& participant_id) const {
  return !participant_id.empty() && (participant_id == rmcc_user_id_ || participant_id == rmcc_peer_id_);
}

// ---- Reject, cancel, elevate -------------------------------------------------------------

void ConferenceClientImpl::RejectRemoteControl(const std::string& participant_id) {
  VELA_LOG(INFO) << "ConferenceClientImpl::RejectRemoteControl, participant_id: " << participant_id;
  if (!RemoteControlEnabled()) return;
  PostWhileAlive(
      RTC_FROM_HERE_WITH_FUNCTION("RejectRemoteControl"),
      [participant_id](ConferenceClientImpl* self) {
        // Just the manager is told. Pending callbacks, the channel and the session state stay as
        // they are, since rejecting concerns an offer from the other side.
        if (self->rmcc_manager_) self->rmcc_manager_->RejectControl(participant_id);
      },
      true);
}

void ConferenceClientImpl::CancelRemoteControl(const std::string& participant_id) {
  VELA_LOG(INFO) << "ConferenceClientImpl::CancelRemoteControl, participant_id: " << participant_id;
  if (!RemoteControlEnabled()) return;
  PostWhileAlive(
      RTC_FROM_HERE_WITH_FUNCTION("CancelRemoteControl"),
      [participant_id](ConferenceClientImpl* self) {
        // Cancelling drops the callbacks without calling them, so the application hears neither
        // success nor failure. They go first, so that events raised by the manager or the channel
        // during the cancel find nothing to complete.
        self->remote_control_success_ = nullptr;
        self->remote_control_failure_ = nullptr;
        // Otherwise a later operation that completes without a new description would hand out the
        // SDP of the cancelled call.
        self->rmcc_local_description_.clear();
        if (!self->mouse_cursor_sender_enabled_ && self->rmcc_manager_) {
          self->rmcc_manager_->CancelControl(participant_id);
          self->rmcc_manager_->OnCancelled(participant_id, 0);
        }
        if (self->rmcc_channel_) self->rmcc_channel_->CancelCall();
        // The channel is told to cancel before it is let go. With the member empty, the next
        // operation builds a fresh channel.
        self->rmcc_channel_.reset();
      },
      true);
}

void ConferenceClientImpl::ElevateRemoteControlPrivilege(bool elevated,
                                                         SuccessCallback on_success,
                                                         FailureCallback on_failure) {
  VELA_LOG(INFO) << "ConferenceClientImpl::ElevateRemoteControlPrivilege, elevated:" << elevated;
  // Wrapped ahead of the configuration check, so the failure for disabled remote control passes
  // through the logging wrapper as well.
  SuccessCallback success = WrapLoggedCallback("ElevateRemoteControlPrivilege->OnSuccess", std::move(on_success));
  FailureCallback failure = WrapLoggedCallback("ElevateRemoteControlPrivilege->OnFailure", std::move(on_failure));
  if (!RemoteControlEnabled()) {
    failure(MakeException(kErrorRemoteControl, "Remote control is not enabled"));
    return;
  }
  PostWhileAlive(
      RTC_FROM_HERE_WITH_FUNCTION("ElevateRemoteControlPrivilege"),
      [elevated, success, failure](ConferenceClientImpl* self) {
        // Raising the privilege needs a started session in which this user is the controlled side
        // (role 0). Giving it back is allowed without a started session, but still needs role 0.
        // So a controller (role 1) fails with either value, and elevated=false with role 0 goes on
        // even after the start flag was cleared.
        if ((!self->remote_control_started_ && elevated) || self->rmcc_role_ != 0) {
          VELA_LOG(ERROR) << "Remote control is not started or rmcc role is not controlled";
          failure(MakeException(kErrorRemoteControl, "Remote control is not started or rmcc role is not controlled"));
          return;
        }
        // A missing manager is turned into an error code, so it takes the same failure path as a
        // refusal by the manager.
        const int32_t result = self->rmcc_manager_ ? self->rmcc_manager_->ElevatePrivilege(elevated) : kRmccNoManager;
        if (result != 0) {
          VELA_LOG(ERROR) << "Failed to elevate remote control privilege, ret:" << result;
          failure(MakeException(kErrorRemoteControl, "Failed to elevate remote control privilege"));
          return;
        }
        success();
      },
      true);
}

// ---- Answers and candidates from the application ---------------------------------------

void ConferenceClientImpl::HandleInviteRemoteControlResponse(const std::string& participant_id,
                                                             int32_t response,
                                                             const std::string& answer) {
  VELA_LOG(INFO) << "ConferenceClientImpl::HandleInviteRemoteControlResponse, participant_id: " << participant_id
                 << " , response: " << response;
  if (!RemoteControlEnabled()) return;
  PostWhileAlive(
      RTC_FROM_HERE_WITH_FUNCTION("HandleInviteRemoteControlResponse"),
      [participant_id, response, answer](ConferenceClientImpl* self) {
        // The peer is known from the stored operation or an accepted session. An answer from
        // anyone else is dropped before it can complete the operation or reach the channel.
        if (!self->IsRemoteControlPeer(participant_id)) {
          VELA_LOG(WARNING) << "Invite response from " << participant_id
                            << ", who is not the remote-control peer, dropped";
          return;
        }
        const std::string local_id = self->LocalParticipantId();
        if (self->mouse_cursor_sender_enabled_) {
          // A response of 0 means accepted and any other value refused. In this mode the refusal
          // completes the pending operation directly with -1.
          if (response != 0) {
            self->OnRemoteControlResponse(participant_id, -1);
            return;
          }
          if (self->rmcc_channel_) self->rmcc_channel_->ConfirmCall(answer);
          // If OnSendLocalDescription has already completed the invitation, the callbacks are gone
          // and this call does no more than log.
          self->OnRemoteControlResponse(participant_id, 0);
          // The inviting side is the one being controlled, so the local id goes first and the
          // participant is the controller. An empty local id, as outside a conference, starts
          // nothing.
          if (!local_id.empty()) self->OnRemoteControlStarted(local_id, participant_id);
          return;
        }
        if (response != 0) {
          // Outside mouse-cursor sender mode the manager hears of the refusal, and the pending
          // operation isn't completed in this task directly.
          if (self->rmcc_manager_) self->rmcc_manager_->OnPeerResponse(participant_id, -1);
          return;
        }
        // Preparation comes before the manager learns of the acceptance and before the answer is
        // confirmed, so the remote channel is in place for whatever these two set going.
        self->PrepareRemoteChannel(participant_id);
        if (self->rmcc_manager_) self->rmcc_manager_->OnPeerResponse(participant_id, 0);
        if (!local_id.empty()) self->OnRemoteControlStarted(local_id, participant_id);
        if (self->rmcc_channel_) self->rmcc_channel_->ConfirmCall(answer);
      },
      true);
}

void ConferenceClientImpl::HandleRequestRemoteControlResponse(const std::string& participant_id,
                                                              int32_t response,
                                                              const std::string& answer) {
  VELA_LOG(INFO) << "ConferenceClientImpl::HandleRequestRemoteControlResponse, participant_id: " << participant_id
                 << " , response: " << response;
  if (!RemoteControlEnabled()) return;
  PostWhileAlive(
      RTC_FROM_HERE_WITH_FUNCTION("HandleRequestRemoteControlResponse"),
      [participant_id, response, answer](ConferenceClientImpl* self) {
        // The same gate as for invite responses: without it, any participant could answer a
        // request made to somebody else.
        if (!self->IsRemoteControlPeer(participant_id)) {
          VELA_LOG(WARNING) << "Request response from " << participant_id
                            << ", who is not the remote-control peer, dropped";
          return;
        }
        if (self->mouse_cursor_sender_enabled_) {
          if (response != 0) {
            self->OnRemoteControlResponse(participant_id, -1);
            return;
          }
          if (self->rmcc_channel_) self->rmcc_channel_->ConfirmCall(answer);
          // Recorded before the operation is completed, so the peer is already known if the
          // success callback leads to further calls. Unlike an accepted invitation, an accepted
          // request starts no session from here.
          self->rmcc_peer_id_ = participant_id;
          self->OnRemoteControlResponse(participant_id, 0);
          return;
        }
        if (response != 0) {
          if (self->rmcc_manager_) self->rmcc_manager_->OnPeerResponse(participant_id, -1);
          return;
        }
        self->PrepareRemoteChannel(participant_id);
        if (self->rmcc_manager_) self->rmcc_manager_->OnPeerResponse(participant_id, 0);
        if (self->rmcc_channel_) self->rmcc_channel_->ConfirmCall(answer);
        // Reached on acceptance alone, since a refusal returns earlier and leaves the former peer
        // id in place.
        self->rmcc_peer_id_ = participant_id;
      },
      true);
}

void ConferenceClientImpl::HandleRemoteControlCandidate(const std::string& participant_id,
                                                        const std::string& candidate) {
  VELA_LOG(INFO) << "ConferenceClientImpl::HandleRemoteControlCandidate, participant_id: " << participant_id;
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("HandleRemoteControlCandidate"),
      [weak, participant_id, candidate] {
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        // Candidates make sense only for a call in progress. Without a channel they are dropped
        // and not kept for a later one.
        if (!self || self->Released() || !self->rmcc_channel_) return;
        if (!self->IsRemoteControlPeer(participant_id)) {
          VELA_LOG(WARNING) << "Candidates from " << participant_id << ", who is not the remote-control peer, dropped";
          return;
        }
        self->rmcc_channel_->UpdateRemoteCandidates(candidate);
      },
      true);
}

void ConferenceClientImpl::HandleChannelBroadcastMessage(const std::string& participant_id,
                                                         const std::string& key,
                                                         const uint8_t* data,
                                                         size_t length) {
  // Runs on the caller's thread, so the cursor switch is read from the configuration and not from
  // mouse_cursor_sender_enabled_, which belongs to the SDK thread. Either feature is enough to let
  // the message through.
  if (!RemoteControlEnabled() && !Config()->GetSwitchValue("enable_mouse_cursor_sender", false)) return;
  // The client's members live on the SDK thread: the message is handled there.
  std::vector<uint8_t> bytes;
  // The caller's buffer need not outlive this call, so the bytes are copied before posting. Null
  // data gives an empty message, whatever the length says.
  if (data && length > 0) bytes.assign(data, data + length);
  PostWhileAlive(
      RTC_FROM_HERE_WITH_FUNCTION("HandleChannelBroadcastMessage"),
      [participant_id, key, bytes = std::move(bytes)](ConferenceClientImpl* self) {
        if (!self->conference_info_ || !self->conference_info_->self_participant || !self->rmcc_manager_) return;
        // Tested before the channel lookup, so a stop takes effect even if no remote channel
        // exists for the sender.
        if (key == kChannelStopped) {
          self->StopRemoteControlChannel(participant_id);
          return;
        }
        std::shared_ptr<RemoteChannel> channel = self->rmcc_manager_->FindRemoteChannel(participant_id);
        if (!channel) {
          VELA_LOG(INFO) << "HandleChannelBroadcastMessage, participant_id: " << participant_id
                         << ", message_key: " << key << " failed, remoteChannel not found!";
          return;
        }
        channel->OnReceiveBroadcastMessage(key, participant_id, bytes.data(), bytes.size());
      },
      true);
}

void ConferenceClientImpl::StopRemoteControlChannel(const std::string& participant_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Only the session's peer may stop it.
  if (!IsRemoteControlPeer(participant_id)) {
    VELA_LOG(WARNING) << "ChannelStopped from " << participant_id << ", who is not the remote-control peer, dropped";
    return;
  }
  // The flag is true just for the duration of this reset and is taken back at the end, whether or
  // not there was a session to clear.
  remote_control_channel_stopped_.store(true);
  VELA_LOG(INFO) << "rmcc channel is stopped";
  // With neither remote control nor a cursor session started, the ids and the role are left alone.
  if (remote_control_started_ || mouse_cursor_started_) {
    rmcc_peer_id_.clear();
    rmcc_controller_id_.clear();
    rmcc_controlled_id_.clear();
    rmcc_sharer_id_.clear();
    // Role 2 stands for no session. ElevateRemoteControlPrivilege refuses it, as it accepts role 0
    // alone.
    rmcc_role_ = 2;
    remote_control_started_ = false;
    mouse_cursor_started_ = false;
  }
  remote_control_channel_stopped_.store(false);
}

void ConferenceClientImpl::UpdateRemoteControllerView(const std::string& participant_id, void* view) {
  VELA_LOG(INFO) << "UpdateRemoteControllerView, participant_id: " << participant_id
                 << ", view: " << vela::base::AddressText(view);
}

// ---- Completion of a pending operation ---------------------------------------------------

void ConferenceClientImpl::OnRemoteControlResponse(const std::string& user_id, int32_t result) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnRemoteControlResponse, userId: " << user_id << " , result: " << result;
  RTC_CHECK(sdk_thread::IsCurrent());
  // The callbacks are moved out and the members cleared before either is called. A callback that
  // starts a new operation can then store its own, and a second response for the same operation
  // finds nothing to complete.
  TextCallback success = std::move(remote_control_success_);
  FailureCallback failure = std::move(remote_control_failure_);
  // A moved-from callback may still hold something, so the members are emptied explicitly;
  // StorePendingRemoteControl tests them to decide whether an operation is pending.
  remote_control_success_ = nullptr;
  remote_control_failure_ = nullptr;
  if (result == 0) {
    // Success carries the SDP stored last by OnSendLocalDescription, which is empty if none has
    // been stored or a cancel cleared it.
    if (success) success(rmcc_local_description_);
  } else if (failure) {
    failure(MakeException(kErrorRemoteControl, "Failed response from user:" + user_id));
  }
}

void ConferenceClientImpl::OnSendLocalDescription(const std::string& remote_user_id,
                                                  const std::string& type,
                                                  const std::string& sdp) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::OnSendLocalDescription, remote_user_id: " << remote_user_id
                 << " ,type: " << type;
  // An unknown type leaves the stored description and the pending operation untouched, so the
  // operation can still be completed later.
  if (type != "offer" && type != "answer") {
    VELA_LOG(ERROR) << "OnSendLocalDescription invalid type:" << type;
    return;
  }
  // Stored first, because OnRemoteControlResponse passes this member to the success callback.
  rmcc_local_description_ = sdp;
  OnRemoteControlResponse(remote_user_id, 0);
}

void ConferenceClientImpl::PrepareRemoteChannel(const std::string& participant_id) {
  // Preparation is best effort: with remote control off, no manager, no conference or no channel
  // for the participant, nothing happens and the caller isn't told.
  if (!RemoteControlEnabled() || !rmcc_manager_) return;
  if (!conference_info_ || !conference_info_->self_participant) return;
  if (std::shared_ptr<RemoteChannel> channel = rmcc_manager_->FindRemoteChannel(participant_id)) {
    channel->Prepare(participant_id);
  }
}

void ConferenceClientImpl::StartController(const std::string& controlled_user_id, int32_t video_source_kind) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Acts for source kind 2 and no other, and needs either remote control or the cursor viewer. The
  // viewer alone is enough, so a user can follow a shared cursor with remote control off.
  if (video_source_kind != 2 || !(RemoteControlEnabled() || mouse_cursor_viewer_enabled_)) return;
  VELA_LOG(INFO) << "ConferenceClientImpl::StartController, controlledUserId: " << controlled_user_id;
  if (rmcc_manager_) rmcc_manager_->StartController(controlled_user_id);
}

void ConferenceClientImpl::StopController(const std::string& controlled_user_id, int32_t video_source_kind) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Same conditions as in StartController, so a start that was let through is matched by a stop as
  // long as the configuration doesn't change in between.
  if (video_source_kind != 2 || !(RemoteControlEnabled() || mouse_cursor_viewer_enabled_)) return;
  VELA_LOG(INFO) << "ConferenceClientImpl::StopController, controlledUserId: " << controlled_user_id;
  if (rmcc_manager_) rmcc_manager_->StopController(controlled_user_id);
}

// ---- Manager events ------------------------------------------------------------------------

template <class Call>
void ConferenceClientImpl::NotifyObserversOnce(const char* location, const std::string& trace, Call call) {
  // The list is copied on the SDK thread, so the application thread never reads observers_ while
  // it is being changed. An observer added after this point doesn't get the event.
  std::vector<ObserverRef> observers = observers_;
  SdkThread::Post2App(location, [observers = std::move(observers), trace, call] {
    VELA_CONF_TRACE(trace, nullptr);
    for (const ObserverRef& ref : observers) {
      // The copies are weak references: an observer destroyed before the task runs is skipped, and
      // one that still exists is held for the length of its call.
      if (std::shared_ptr<ConferenceClientObserver> observer = ref.lock()) call(*observer);
    }
  });
}

void ConferenceClientImpl::OnRemoteControlInvite(const std::string& user_id) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnRemoteControlInvite, userId: " << user_id;
  RTC_CHECK(sdk_thread::IsCurrent());
  NotifyObserversOnce("OnRemoteControlInvite", "Call ConferenceClientObserver::OnRemoteControlInvite",
                      [user_id](ConferenceClientObserver& o) { o.OnRemoteControlInvite(user_id); });
}

void ConferenceClientImpl::OnRemoteControlRequest(const std::string& user_id, bool need_elevation) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnRemoteControlRequest, userId: " << user_id
                 << " , needElevation: " << need_elevation;
  RTC_CHECK(sdk_thread::IsCurrent());
  // The need for elevation is written to the log above but isn't passed on; observers receive the
  // user id alone.
  NotifyObserversOnce("OnRemoteControlRequest", "Call ConferenceClientObserver::OnRemoteControlRequest",
                      [user_id](ConferenceClientObserver& o) { o.OnRemoteControlRequest(user_id); });
}

void ConferenceClientImpl::OnRemoteControlCancelled(const std::string& user_id, int32_t reason) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnRemoteControlCancelled, userId: " << user_id << " , reason: " << reason;
  RTC_CHECK(sdk_thread::IsCurrent());
  // The reason code is forwarded unchanged from whoever raised the event.
  NotifyObserversOnce("OnRemoteControlCancelled", "Call ConferenceClientObserver::OnRemoteControlCancelled",
                      [user_id, reason](ConferenceClientObserver& o) { o.OnRemoteControlCancelled(user_id, reason); });
}

void ConferenceClientImpl::OnLocalCandidatesUpdate(const std::string& candidates) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::OnLocalCandidatesUpdate, msg: " << candidates;
  NotifyObserversOnce(
      "OnLocalCandidatesUpdate", "Call ConferenceClientObserver::OnRemoteControlLocalCandidateUpdated",
      [candidates](ConferenceClientObserver& o) { o.OnRemoteControlLocalCandidateUpdated(candidates); });
}

void ConferenceClientImpl::OnRemoteControlStarted(const std::string& controlled, const std::string& controller) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnRemoteControlStarted, controlledUserId: " << controlled
                 << ", controllerUserId: " << controller << ", cursor:" << mouse_cursor_started_;
  RTC_CHECK(sdk_thread::IsCurrent());
  // The session's state, which elevation and the channel-stopped reset read:
  // role 0 when this user is the controlled side, 1 the controller.
  const std::string local_id = LocalParticipantId();
  // The state changes only if this user takes part. For a session between two other participants
  // the observers are informed, but role and ids stay as they were.
  if (!local_id.empty() && (local_id == controlled || local_id == controller)) {
    rmcc_controlled_id_ = controlled;
    rmcc_controller_id_ = controller;
    rmcc_role_ = local_id == controlled ? 0 : 1;
    // True on the controlled side alone: a controller gets role 1 and keeps this flag false, which
    // fits the check in ElevateRemoteControlPrivilege. With local id "a", a session controlled by
    // "a" gives role 0 and true, one controlled by "b" with "a" as controller gives role 1 and
    // false.
    remote_control_started_ = local_id == controlled;
  }
  NotifyObserversOnce(
      "OnRemoteControlStarted", "Call ConferenceClientObserver::OnRemoteControlStarted",
      [controlled, controller](ConferenceClientObserver& o) { o.OnRemoteControlStarted(controlled, controller); });
}

void ConferenceClientImpl::OnRemoteControlStopped(const std::string& controlled, const std::string& controller) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnRemoteControlStopped, controlledUserId: " << controlled
                 << ", controllerUserId: " << controller << ", cursor:" << mouse_cursor_started_;
  RTC_CHECK(sdk_thread::IsCurrent());
  const std::string local_id = LocalParticipantId();
  // Mirrors the start: a stop between two other participants must not end the session this user is
  // in. The peer id is kept here; StopRemoteControlChannel is where it is cleared.
  if (!local_id.empty() && (local_id == controlled || local_id == controller)) {
    rmcc_controlled_id_.clear();
    rmcc_controller_id_.clear();
    rmcc_role_ = 2;
    remote_control_started_ = false;
  }
  NotifyObserversOnce(
      "OnRemoteControlStopped", "Call ConferenceClientObserver::OnRemoteControlStopped",
      [controlled, controller](ConferenceClientObserver& o) { o.OnRemoteControlStopped(controlled, controller); });
}

void ConferenceClientImpl::OnRemoteControlMouseCursor(const std::string& user_id, const MouseCursorInfo& cursor) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnRemoteControlMouseCursor, userId: " << user_id
                 << ", type: " << cursor.type;
  RTC_CHECK(sdk_thread::IsCurrent());
}

void ConferenceClientImpl::OnRemoteControlSourceDimension(const std::string& user_id, int32_t width, int32_t height) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnRemoteControlSourceDimension, userId: " << user_id
                 << " ,width: " << width << " ,height: " << height;
  RTC_CHECK(sdk_thread::IsCurrent());
}

void ConferenceClientImpl::OnMouseCursorStarted(const std::string& sharer) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnMouseCursorStarted, sharer:" << sharer
                 << ", control:" << remote_control_started_;
  RTC_CHECK(sdk_thread::IsCurrent());
  // Cursor sharing is tracked apart from remote control, as either can run without the other.
  // StopRemoteControlChannel resets the session if one of the two is on.
  mouse_cursor_started_ = true;
  rmcc_sharer_id_ = sharer;
  NotifyObserversOnce("OnMouseCursorStarted", "Call ConferenceClientObserver::OnMouseCursorStarted",
                      [sharer](ConferenceClientObserver& o) { o.OnMouseCursorStarted(sharer); });
}

void ConferenceClientImpl::OnMouseCursorStopped(const std::string& sharer) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnMouseCursorStopped, sharer:" << sharer
                 << ", control:" << remote_control_started_;
  RTC_CHECK(sdk_thread::IsCurrent());
  mouse_cursor_started_ = false;
  // Cleared whoever the sharer named in the event is, since there is one sharer id for the client.
  rmcc_sharer_id_.clear();
  NotifyObserversOnce("OnMouseCursorStopped", "Call ConferenceClientObserver::OnMouseCursorStopped",
                      [sharer](ConferenceClientObserver& o) { o.OnMouseCursorStopped(sharer); });
}

void ConferenceClientImpl::OnMouseCursorPosition(float x, float y, float width, float height) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(VERBOSE) << "ConferenceClientImpl::OnMouseCursorPosition, x: " << x << ", y: " << y << ", width: " << width
                    << ", height: " << height;
}

void ConferenceClientImpl::OnMouseCursorIcon(const MouseCursorIcon* icon) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The pointer may be null, and the fields are read only after this test.
  if (!icon) return;
  VELA_LOG(VERBOSE) << "ConferenceClientImpl::OnMouseCursorIcon, type: " << icon->type << ", size: " << icon->width
                    << "x" << icon->height;
}

void ConferenceClientImpl::OnError(int32_t code, const std::string& description) {
  VELA_LOG(INFO) << "ConferenceClientImpl::OnError, code: " << code << " ,desc: " << description;
  RTC_CHECK(sdk_thread::IsCurrent());
  // The remote-control session in progress is the pending or accepted peer.
  const std::string peer = !rmcc_user_id_.empty() ? rmcc_user_id_ : rmcc_peer_id_;
  // Completes the pending operation with a failure. If none is pending, the response finds no
  // callbacks and is only logged; an error before any session has no peer and ends here.
  if (!peer.empty()) OnRemoteControlResponse(peer, -1);
}

// ---- Data channel traffic -----------------------------------------------------------------

void ConferenceClientImpl::OnChannelSendUserMessage(const std::string& key, const uint8_t* data, size_t length) {
  std::vector<uint8_t> buffer;
  // The bytes are copied because the task runs after the caller's buffer may have gone. Null data
  // sends an empty message.
  if (data && length > 0) buffer.assign(data, data + length);
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("OnChannelSendUserMessage"),
      [weak, key, buffer = std::move(buffer)]() mutable {
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        // The channel may have been dropped by a cancel between posting and running; the message
        // is then discarded.
        if (!self || self->Released() || !self->rmcc_channel_) return;
        // The last argument of DataBuffer marks the payload as binary, so the receiver doesn't
        // treat it as text.
        self->rmcc_channel_->SendDataChannelMessage(
            webrtc::DataBuffer(rtc::CopyOnWriteBuffer(buffer.data(), buffer.size()), true));
      },
      true);
}

void ConferenceClientImpl::OnRemoteDataMessage(const std::string& remote_user_id,
                                               const uint8_t* data,
                                               size_t length,
                                               bool binary) {
  // The delivering thread: only the route is read (made with the client).
  rmcc_data_route_->Deliver(remote_user_id, data, length, binary);
}

// ---- Data route and channel observer ------------------------------------------------------

void RmccDataRoute::Open(std::shared_ptr<RmccManager> manager, bool enabled) {
  // Manager and switch change under one lock, so a delivery on another thread sees either both old
  // values or both new ones.
  std::lock_guard<std::mutex> lock(mutex_);
  manager_ = std::move(manager);
  enabled_ = enabled;
}

void RmccDataRoute::Close() {
  // Taken under the lock (after a delivery in progress), released outside it.
  std::shared_ptr<RmccManager> manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The move empties the member, so later deliveries see no manager. The local was declared
    // outside the locked block, so a manager destroyed by this release can run its destructor
    // without the mutex being held.
    manager = std::move(manager_);
    enabled_ = false;
  }
}

void RmccDataRoute::Deliver(const std::string& remote_user_id, const uint8_t* data, size_t length, bool binary) {
  // Null data is accepted with length 0, as an empty message, and refused with any other length.
  if (!data && length > 0) return;
  // Held until the channel has handled the message, which is what makes Close wait for a delivery
  // in progress. The mutex isn't recursive, so a handler that calls back into Open, Close or
  // Deliver of this route on the same thread would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_ || !manager_) return;
  std::shared_ptr<RemoteChannel> channel = manager_->FindRemoteChannel(remote_user_id);
  if (!channel) {
    VELA_LOG(VERBOSE) << "OnRemoteDataMessage, no remote channel of " << remote_user_id << ", " << length
                      << " bytes dropped";
    return;
  }
  channel->OnRemoteDataMessage(remote_user_id, data, length, binary);
}

// Returns the client only while it can be used: null once the object is gone, and null too if it
// still exists but is marked as destroyed. The events below do nothing in both cases.
std::shared_ptr<ConferenceClientImpl> RmccChannelEvents::Client() const {
  std::shared_ptr<ConferenceClientImpl> client = client_.lock();
  return client && !client->destroyed() ? client : nullptr;
}

void RmccChannelEvents::OnError(int32_t code, const std::string& description) {
  // Forwarded on the thread that raises it. The client's handler checks for the SDK thread, so the
  // channel has to raise this event there; the same holds for the description and candidate events
  // below.
  if (std::shared_ptr<ConferenceClientImpl> client = Client()) client->OnError(code, description);
}

void RmccChannelEvents::OnSendLocalDescription(const std::string& remote_user_id,
                                               const std::string& type,
                                               const std::string& sdp) {
  if (std::shared_ptr<ConferenceClientImpl> client = Client()) {
    client->OnSendLocalDescription(remote_user_id, type, sdp);
  }
}

void RmccChannelEvents::OnLocalCandidatesUpdate(const std::string& candidates) {
  if (std::shared_ptr<ConferenceClientImpl> client = Client()) client->OnLocalCandidatesUpdate(candidates);
}

void RmccChannelEvents::OnRemoteDataMessage(const std::string& remote_user_id,
                                            const uint8_t* data,
                                            size_t length,
                                            bool binary) {
  // Goes to the route without locking the client, so this event, unlike the others, may arrive on
  // a thread other than the SDK thread.
  route_->Deliver(remote_user_id, data, length, binary);
}

// ---- Capture geometry ----------------------------------------------------------------------

void ConferenceClientImpl::OnScreenCaptureRegionChanged(int32_t x, int32_t y, int32_t width, int32_t height) {
  VELA_LOG(INFO) << "OnScreenCaptureRegionChanged, x: " << x << ", y: " << y << ", width: " << width
                 << ", height: " << height;
  if (!RemoteControlEnabled()) return;
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnScreenCaptureRegionChanged"), [weak, x, y, width, height] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released() || !self->rmcc_manager_) return;
    // The manager takes edges, not a size: x 100, y 50, width 800 and height 600 become 100, 50,
    // 900, 650.
    self->rmcc_manager_->SetCaptureRegion(x, y, x + width, y + height);
  });
}

void ConferenceClientImpl::OnScreenCaptureTypeChanged(int32_t type) {
  VELA_LOG(INFO) << "OnScreenCaptureTypeChanged, new: " << type;
}

void ConferenceClientImpl::OnRenderRectChanged(int32_t left, int32_t right, int32_t top, int32_t bottom) {
  VELA_LOG(INFO) << "OnRenderRectChanged, left: " << left << " ,right: " << right << " ,top: " << top
                 << " ,bottom: " << bottom;
  // Read on the caller's thread before posting, so a rectangle change costs no SDK-thread task
  // while remote control is off.
  if (!RemoteControlEnabled()) return;
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnRenderRectChanged"), [weak, left, right, top, bottom] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released() || !self->rmcc_manager_) return;
    // The order is left, right, top, bottom, which differs from the capture region above, where
    // both left and top come before right and bottom.
    self->rmcc_manager_->SetRenderRect(left, right, top, bottom);
  });
}

}  // namespace zuv::conference
