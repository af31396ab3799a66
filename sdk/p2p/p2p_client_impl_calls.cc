// The P2P client's operations: placing, answering and ending calls, the
// settings every new call inherits, and the operations on a call that
// exists (custom messages, data, encoded frames, cloud recording).
#include <memory>
#include <string>
#include <utility>

#include "api/data_channel_interface.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/copy_on_write_buffer.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/callback_wrappers.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream.h"
#include "sdk/p2p/p2p_client_impl.h"

namespace zuv::p2p {

using zuv::base::SdkThread;
using zuv::base::WrapLoggedCallback;
namespace sdk_thread = zuv::base::sdk_thread;

namespace {

// Passed with the operation name to each rtc::Location here, so the blocking invokes and posts of
// these operations share one source label.
constexpr char kFile[] = "p2p_client_impl";

// Builds the label a wrapped callback is logged under: Name("MakeCall", "OnSuccess") gives
// "P2pClientImpl::MakeCall->OnSuccess".
std::string Name(const char* operation, const char* outcome) {
  return std::string("P2pClientImpl::") + operation + "->" + outcome;
}

}  // namespace

// One channel operation the application waits on: answered once, by the
// channel or, when the client goes first, by the client's teardown.
struct P2pClientImpl::PendingOperation {
  // Holds the application's own failure callback, not the closure ChannelFailure builds. Teardown
  // can therefore call it directly, without needing a live client or touching the channel map.
  FailureCallback on_failure;
  // Set before a callback runs, so whichever answer comes first wins and a later one does nothing.
  // It is a plain bool, so it must be read and written on the SDK thread.
  bool done = false;
};

// ---- Lookups ------------------------------------------------------------------------

std::shared_ptr<P2pCallChannel> P2pClientImpl::FindChannel(const std::string& call_id) const {
  // The map has no lock; staying on the SDK thread is what protects it, so a lookup from another
  // thread stops the process here.
  RTC_CHECK(sdk_thread::IsCurrent());
  auto it = channels_.find(call_id);
  return it == channels_.end() ? nullptr : it->second;
}

// A channel of the other role counts as absent: asking for kRoleCaller (0) when the call's channel
// has role 1 gives null.
std::shared_ptr<P2pCallChannel> P2pClientImpl::FindChannelWithRole(const std::string& call_id,
                                                                   int32_t role) const {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto channel = FindChannel(call_id);
  return channel && channel->role() == role ? channel : nullptr;
}

// The offer stays owned by pending_offers_. The returned pointer is valid only until that call's
// entry is erased, so use it within the current task and do not store it.
const webrtc::SessionDescriptionInterface* P2pClientImpl::FindPendingOffer(const std::string& call_id) const {
  auto it = pending_offers_.find(call_id);
  return it == pending_offers_.end() ? nullptr : it->second.get();
}

// ---- Channels and their completions ---------------------------------------------------

bool P2pClientImpl::CheckStream(const std::shared_ptr<zuv::base::LocalStream>& stream,
                                bool apply_texts,
                                const FailureCallback& on_failure) {
  // On false, on_failure has already been called, so the caller must only return; answering again
  // would report the same failure twice. apply_texts changes nothing but the wording of the
  // messages.
  if (!stream) {
    VELA_LOG_T(ERROR) << (apply_texts ? "Local stream cannot be nullptr." : "Local stream cannot be nullptr");
    on_failure(kP2pErrorNullPointer, "Null pointer is not allowed.");
    return false;
  }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media = stream->MediaStream();
  if (!media) {
    VELA_LOG_T(ERROR) << (apply_texts ? "Cannot publish a local stream without media stream."
                                      : "Cannot publish a local stream without media stream");
    on_failure(kP2pErrorNullPointer, "Null pointer is not allowed.");
    return false;
  }
  // One track of either kind is enough: an audio-only or a video-only stream passes, and only a
  // stream with both lists empty is refused.
  if (media->GetAudioTracks().empty() && media->GetVideoTracks().empty()) {
    VELA_LOG_T(ERROR) << "Cannot publish a local stream without audio & video";
    on_failure(kP2pErrorTerminated, apply_texts ? "Publishing local stream with neither audio nor video."
                                                : "Publishing local stream with neither audio nor video");
    return false;
  }
  return true;
}

// Builds the connection settings for one new channel. The constructor applies the aggressive
// preset first, so the assignments below must follow it to take precedence.
zuv::base::PeerConnectionChannelConfiguration P2pClientImpl::ChannelConfiguration(
    const P2pCallOptions& options) const {
  RTC_CHECK(sdk_thread::IsCurrent());
  zuv::base::PeerConnectionChannelConfiguration configuration(
      webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive);
  // Max bundling with mandatory RTCP multiplexing puts all media and its control packets on one
  // transport, so a peer that supports neither cannot connect.
  configuration.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  configuration.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  configuration.type = webrtc::PeerConnectionInterface::kAll;
  configuration.candidate_network_policy = webrtc::PeerConnectionInterface::kCandidateNetworkPolicyAll;
  // Gathering goes on after the first candidates are found, so a call can pick up a new network
  // interface while it is running.
  configuration.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
  configuration.disable_link_local_networks = true;
  // The switch says whether IPv6 is supported while the field says whether it is disabled, hence
  // the negation. With the switch unset, GetSwitchValue gives false and IPv6 is disabled.
  configuration.disable_ipv6 = !config().GetSwitchValue("mvx_support_ipv6", false);
  // The call's encodings are appended in the order the application gave them, after whatever the
  // configuration already holds.
  configuration.video.insert(configuration.video.end(), options.video.begin(), options.video.end());
  configuration.audio.insert(configuration.audio.end(), options.audio.begin(), options.audio.end());
  return configuration;
}

// Creates a channel, copies the client's current settings into it and registers it under the call
// id. On failure it returns null before channels_ is touched, so callers have nothing to undo. The
// caller still has to track an operation and start the channel.
std::shared_ptr<P2pCallChannel> P2pClientImpl::NewChannel(const std::string& call_id,
                                                          int32_t role,
                                                          const P2pCallOptions& options,
                                                          bool set_observer) {
  P2pCallChannelParams params;
  params.call_id = call_id;
  params.role = role;
  params.configuration = ChannelConfiguration(options);
  params.statistics = statistics_;
  params.dialog_manager = dialog_manager_;
  params.factory = pc_dependency_factory_;
  params.config = mvx_config_handle_;
  std::shared_ptr<P2pCallChannel> channel =
      deps_.channel_maker ? deps_.channel_maker(params) : MakePeerConnectionCallChannel(params);
  if (!channel) {
    VELA_LOG_T(ERROR) << "No channel for call_id:" << call_id;
    return nullptr;
  }
  if (statistics_)
    channel->SetStatisticsRegistry(statistics_->registry());
  // Settings made before the call existed reach the channel here. The relay, video and
  // data-channel setters only store a value, so a channel created earlier keeps what it was given.
  channel->EnableWaitRelayCandidate(wait_relay_candidate_);
  channel->EnableVideoCall(video_call_enabled_);
  channel->UpdateMuteStatus(local_audio_muted_, local_video_muted_);
  // Only the placing side tags its channel with the call id as "roomid" and takes the data-channel
  // setting; for a callee channel data_channel_enabled_ is not consulted.
  if (role == kRoleCaller) {
    channel->SetCustomerInfo("roomid", call_id);
    channel->SetCustomerInfo("info", "p2p");
    channel->EnableDataChannel(data_channel_enabled_);
  }
  // The dialog manager is shared by all calls, so this updates its video setting for the whole
  // client, not just for this call.
  dialog_manager_->EnableVideoCall(video_call_enabled_);
  // Must come before SetSwitchNetworkSmartlyEnable, which applies its value by walking channels_:
  // a channel not yet in the map would miss it. That call is also a blocking invoke made from the
  // SDK thread itself, so it relies on Invoke accepting that.
  channels_[call_id] = channel;
  SetSwitchNetworkSmartlyEnable(switch_network_smartly_);
  if (set_observer)
    channel->SetObserver(std::weak_ptr<P2pPeerConnectionChannelObserver>(weak_this_));
  return channel;
}

// Registers an operation so that teardown can answer it. Answered entries are removed only here,
// on the next registration: with three entries of which two are done, the call leaves one old
// entry plus the new one. Call it before handing closures to a channel, since both closures share
// the returned object.
std::shared_ptr<P2pClientImpl::PendingOperation> P2pClientImpl::TrackOperation(FailureCallback on_failure) {
  std::erase_if(pending_operations_, [](const auto& operation) { return operation->done; });
  auto operation = std::make_shared<PendingOperation>();
  operation->on_failure = std::move(on_failure);
  pending_operations_.push_back(operation);
  return operation;
}

// Wraps the application's success callback so that it runs at most once and only while the client
// exists. The channel stays in place, as the call goes on.
P2pClientImpl::SuccessCallback P2pClientImpl::ChannelSuccess(std::shared_ptr<PendingOperation> operation,
                                                             SuccessCallback on_success) {
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  return [weak, operation, on_success = std::move(on_success)]() {
    RTC_CHECK(sdk_thread::IsCurrent());
    // If the client is already gone, done is left unset here, so a success arriving late does not
    // block the termination answer.
    if (operation->done || !weak.lock())
      return;
    // Marked before the callback runs, because the callback may call back into the client, and a
    // second answer for this operation must then find it closed.
    operation->done = true;
    if (on_success)
      on_success();
  };
}

// Builds the failure answer for operations whose failure ends the call. It closes the channel
// first and informs the application last, so an application that reacts at once, for instance by
// trying the call again, no longer finds the old channel. Waiting offers are left alone, so a
// failed answer to an incoming call can be retried.
P2pClientImpl::FailureCallback P2pClientImpl::ChannelFailure(const std::string& call_id,
                                                             std::shared_ptr<PendingOperation> operation,
                                                             bool release_dialog) {
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  return [weak, call_id, operation, release_dialog](int32_t code, const std::string& message) {
    RTC_CHECK(sdk_thread::IsCurrent());
    auto self = weak.lock();
    if (operation->done || !self)
      return;
    operation->done = true;
    // The channel may already be gone. If Hangup closed the call and the channel then reports a
    // failure, the count is 0: nothing is closed or released again, and only the application's
    // callback runs.
    if (self->channels_.count(call_id)) {
      self->CloseChannel(call_id);
      // A placed call whose channel goes would leave its dialog repeating
      // the invite or waiting for the callee: release it without a message.
      if (release_dialog && self->dialog_manager_) {
        // The fourth argument is release_only, which ends the dialog without a message to the
        // callee. The two callbacks just log, since the application gets its answer from
        // on_failure below.
        self->dialog_manager_->Hangup(call_id, kReasonNone, "", true,
                                      MakeSuccessLogCallback("Release dialog after MakeCall failure"),
                                      MakeFailureLogCallback("Release dialog after MakeCall failure"));
      }
    }
    if (operation->on_failure)
      operation->on_failure(code, message);
  };
}

// Answers every operation still open when the client goes. It calls on_failure directly because
// the closures given to channels need a live client and would stay silent by then.
void P2pClientImpl::AnswerPendingOperations() {
  std::vector<std::shared_ptr<PendingOperation>> pending;
  // The list is emptied before any callback runs, so a callback that changes pending_operations_
  // cannot disturb the loop.
  pending.swap(pending_operations_);
  for (const auto& operation : pending) {
    if (operation->done)
      continue;
    operation->done = true;
    if (operation->on_failure)
      operation->on_failure(kP2pErrorTerminated, "Client is terminated.");
  }
}

// Removes one call's channel; an unknown id is ignored, so it can be called for a call that only
// has a waiting offer. call_id is still read after the map entry is erased, so pass a string of
// your own, never a reference to the map's key.
void P2pClientImpl::CloseChannel(const std::string& call_id) {
  auto it = channels_.find(call_id);
  if (it == channels_.end())
    return;
  // The local pointer keeps the channel alive until Close returns, while the map no longer shows
  // it. Code that Close triggers therefore finds no channel for this call.
  std::shared_ptr<P2pCallChannel> channel = std::move(it->second);
  channels_.erase(it);
  first_audio_packet_calls_.erase(call_id);
  // The call's statistics take what its sources hold while the peer
  // connection is still there, and leave after their next pass.
  if (statistics_)
    statistics_->RemoveChannel(call_id);
  channel->Close();
}

// ---- Calls ---------------------------------------------------------------------------

void P2pClientImpl::MakeCall(const std::string& call_id,
                             const Party& callee,
                             const std::string& biz_type,
                             std::shared_ptr<zuv::base::LocalStream> stream,
                             const P2pCallOptions& options,
                             const std::string& attachment,
                             SuccessCallback on_success,
                             FailureCallback on_failure) {
  VELA_LOG_T(INFO) << "P2pClientImpl::MakeCall, call_id:" << call_id << " biz_type:" << biz_type;
  auto success = WrapLoggedCallback(Name("MakeCall", "OnSuccess"), std::move(on_success));
  auto failure = WrapLoggedCallback(Name("MakeCall", "OnFailure"), std::move(on_failure));
  // The task takes the arguments by reference, which works because the invoke blocks until it has
  // run. The weak pointer is locked inside the task: self then keeps the client alive to the end
  // of it, and if the client is gone nothing happens.
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Invoke(rtc::Location("MakeCall", kFile), [&]() {
    auto self = weak.lock();
    if (!self)
      return;
    if (!alive_) {
      VELA_LOG_T(ERROR) << "call still running";
      failure(kP2pErrorTerminated, "Client is terminated.");
      return;
    }
    if (!CheckStream(stream, false, failure))
      return;
    if (FindChannelWithRole(call_id, kRoleCaller)) {
      failure(kP2pErrorCallId, "Duplicate callId");
      VELA_LOG_T(ERROR) << "Call id is exits";
      return;
    }
    // The observer is held back for a placed call and set just before MakeCall below, so the
    // channel's events reach the client only once the operation is tracked and the telemetry event
    // is sent.
    auto channel = NewChannel(call_id, kRoleCaller, options, false);
    if (!channel) {
      failure(P2pPeerConnectionChannel::kErrorPeerConnection, "Cannot create the call's peer connection");
      return;
    }
    // The checks above answer through failure directly, since no channel exists yet. From here on,
    // answers go through the operation, and true makes a failure also release the dialog that
    // MakeCall may have started.
    auto operation = TrackOperation(failure);
    auto channel_success = ChannelSuccess(operation, success);
    auto channel_failure = ChannelFailure(call_id, operation, true);
    // Passed on before the channel starts, and only when the trial setting asks for it. The id
    // goes to the statistics object, which all calls share.
    if (mvx_config_->GetStatsTrialConfig().enable_p2p_stats_remote_uid && statistics_)
      statistics_->SetRemoteUserId(callee.uid);
    if (DetailedCollection(config()))
      SendOperationalEvent(call_id, "p2p_make_call");
    channel->SetObserver(std::weak_ptr<P2pPeerConnectionChannelObserver>(weak_this_));
    channel->MakeCall(call_id, callee, biz_type, stream, attachment, std::move(channel_success),
                      std::move(channel_failure));
  });
}

void P2pClientImpl::ApplyLocalStream(const std::string& call_id,
                                     std::shared_ptr<zuv::base::LocalStream> stream,
                                     const P2pCallOptions& options,
                                     SuccessCallback on_success,
                                     FailureCallback on_failure) {
  VELA_LOG_T(INFO) << "P2pClientImpl::ApplyLocalStream, call_id:" << call_id;
  auto success = WrapLoggedCallback(Name("ApplyLocalStream", "OnSuccess"), std::move(on_success));
  auto failure = WrapLoggedCallback(Name("ApplyLocalStream", "OnFailure"), std::move(on_failure));
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Invoke(rtc::Location("ApplyLocalStream", kFile), [&]() {
    auto self = weak.lock();
    if (!self)
      return;
    if (!alive_) {
      failure(kP2pErrorTerminated, "Client is terminated.");
      return;
    }
    if (!CheckStream(stream, true, failure))
      return;
    // A channel of either role blocks this, so a stream can be applied once per incoming call and
    // only before AcceptCall. The stream is prepared here, and a later AcceptCall finds the
    // channel and finishes the answer.
    if (FindChannel(call_id)) {
      failure(kP2pErrorCallId, "Call is accepted");
      VELA_LOG_T(ERROR) << "Cannot accept a connected call";
      return;
    }
    // The offer is only read. It stays in pending_offers_ because AcceptCall needs it again and
    // reports "Call is not exist" without it.
    const webrtc::SessionDescriptionInterface* offer = FindPendingOffer(call_id);
    if (!offer) {
      failure(kP2pErrorCallId, "Call is not exist");
      VELA_LOG_T(ERROR) << "Not receive this call";
      return;
    }
    auto channel = NewChannel(call_id, kRoleCallee, options, true);
    if (!channel) {
      failure(P2pPeerConnectionChannel::kErrorPeerConnection, "Cannot create the call's peer connection");
      return;
    }
    auto operation = TrackOperation(failure);
    // If the channel fails during this very call, ChannelFailure removes it from the map; the
    // local channel pointer keeps it alive until PrepareAnswer returns. With release_dialog false
    // the dialog stays, so the call can still be answered or hung up.
    channel->PrepareAnswer(call_id, stream, offer, ChannelSuccess(operation, success),
                           ChannelFailure(call_id, operation, false));
  });
}

void P2pClientImpl::AcceptCall(const std::string& call_id,
                               std::shared_ptr<zuv::base::LocalStream> stream,
                               const P2pCallOptions& options,
                               SuccessCallback on_success,
                               FailureCallback on_failure) {
  VELA_LOG_T(INFO) << "P2pClientImpl::AcceptCall, call_id:" << call_id;
  auto success = WrapLoggedCallback(Name("AcceptCall", "OnSuccess"), std::move(on_success));
  auto failure = WrapLoggedCallback(Name("AcceptCall", "OnFailure"), std::move(on_failure));
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Invoke(rtc::Location("AcceptCall", kFile), [&]() {
    auto self = weak.lock();
    if (!self)
      return;
    if (!alive_) {
      VELA_LOG_T(ERROR) << "Client is terminated";
      failure(kP2pErrorTerminated, "Client is terminated");
      return;
    }
    if (!CheckStream(stream, false, failure))
      return;
    const webrtc::SessionDescriptionInterface* offer = FindPendingOffer(call_id);
    if (!offer) {
      failure(kP2pErrorCallId, "Call is not exist");
      VELA_LOG_T(ERROR) << "Not receive this call";
      return;
    }
    // There are two ways in. After ApplyLocalStream the channel exists and is reused, and the
    // options given here are ignored. Otherwise the channel is created now from these options.
    std::shared_ptr<P2pCallChannel> channel = FindChannel(call_id);
    if (channel) {
      VELA_LOG_T(INFO) << "exist call, accept it";
    } else {
      channel = NewChannel(call_id, kRoleCallee, options, true);
      if (!channel) {
        failure(P2pPeerConnectionChannel::kErrorPeerConnection, "Cannot create the call's peer connection");
        return;
      }
    }
    auto operation = TrackOperation(failure);
    // Runs inside the ChannelSuccess wrapper, after the operation is marked done. The offer is
    // dropped only now, on success: after a failed accept it is still there, and another
    // AcceptCall can build a fresh channel from it.
    SuccessCallback accepted = [weak, call_id, success]() {
      if (auto client = weak.lock()) {
        client->pending_offers_.erase(call_id);
        client->SendOperationalEvent(call_id, "p2p_send_200");
        success();
      }
    };
    channel->AcceptCall(call_id, stream, offer, ChannelSuccess(operation, std::move(accepted)),
                        ChannelFailure(call_id, operation, false));
  });
}

void P2pClientImpl::Hangup(const std::string& call_id,
                           int32_t reason,
                           bool release_only,
                           SuccessCallback on_success,
                           FailureCallback on_failure) {
  VELA_LOG_T(INFO) << "P2pClientImpl::Hangup, call_id:" << call_id << " reason_code:" << reason;
  auto success = WrapLoggedCallback(Name("Hangup", "OnSuccess"), std::move(on_success));
  auto failure = WrapLoggedCallback(Name("Hangup", "OnFailure"), std::move(on_failure));
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Invoke(rtc::Location("Hangup", kFile), [&]() {
    auto self = weak.lock();
    if (!self)
      return;
    // An incoming call not yet answered has an offer but no channel, and a placed call has a
    // channel but no offer, so either one proves the call exists.
    if (!FindChannel(call_id) && !FindPendingOffer(call_id)) {
      failure(kP2pErrorCallId, "Call is not exist");
      VELA_LOG_T(ERROR) << "Cannot hangup a unexisted call";
      // Off by default. It covers a placed call that failed: ChannelFailure has already removed
      // the channel, so the application's Hangup lands here. With the switch on, the client then
      // terminates after reporting the failure.
      if (config().GetSwitchValue("p2p_release_after_make_call_failed", false)) {
        VELA_LOG_T(ERROR) << "Will terminate after hangup.";
        OnTerminated();
      }
      return;
    }
    if (DetailedCollection(config())) {
      SendWorkflowEvent(call_id, "p2p_hangup_call",
                        {{"reason", std::to_string(reason)}, {"timestamp", std::to_string(rtc::TimeMillis())}});
    }
    // This answer comes from the dialog manager, not from a channel, so it is not tracked: once
    // the client is gone it is dropped instead of being answered by teardown.
    SuccessCallback done = [weak, success]() {
      if (weak.lock())
        success();
    };
    FailureCallback failed = [weak, failure](int32_t code, const std::string& message) {
      if (weak.lock())
        failure(code, message);
    };
    // The dialog is told first, then the channel is closed and the offer erased, without waiting
    // for the dialog's answer. The call is thus gone from the client's maps when Hangup returns,
    // even if the answer is a failure.
    dialog_manager_->Hangup(call_id, reason, "", release_only, std::move(done), std::move(failed));
    CloseChannel(call_id);
    // The dialog is gone: an offer left waiting would never be taken.
    pending_offers_.erase(call_id);
    // Must stay last, so that it runs when neither map holds this call any more.
    MaybeTerminate();
  });
}

void P2pClientImpl::SetMuteStatus(const std::string& call_id,
                                  int32_t kind,
                                  bool mute,
                                  SuccessCallback on_success,
                                  FailureCallback on_failure) {
  VELA_LOG_T(INFO) << "P2pClientImpl::SetMuteStatus, call_id:" << call_id << " TrackKind:" << kind
                   << " mute:" << (mute ? 1 : 0);
  auto success = WrapLoggedCallback(Name("SetMuteStatus", "OnSuccess"), std::move(on_success));
  auto failure = WrapLoggedCallback(Name("SetMuteStatus", "OnFailure"), std::move(on_failure));
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Invoke(
      rtc::Location("SetMuteStatus", kFile),
      [&]() {
        auto self = weak.lock();
        if (!self)
          return;
        // The flags belong to the client, not to the call, and are stored before the channel is
        // looked up. Muting audio with no channel sets local_audio_muted_ and reports success, and
        // NewChannel hands the value to the next call. An audio-only request leaves the video flag
        // as it was, and the reverse.
        if (kind == kP2pTrackAudio || kind == kP2pTrackAudioVideo)
          local_audio_muted_ = mute;
        if (kind == kP2pTrackVideo || kind == kP2pTrackAudioVideo)
          local_video_muted_ = mute;
        auto channel = FindChannel(call_id);
        if (!channel) {
          success();
          return;
        }
        auto operation = TrackOperation(failure);
        // A failed mute does not end the call: only the answer is tracked.
        FailureCallback failed = [weak, operation](int32_t code, const std::string& message) {
          if (operation->done || !weak.lock())
            return;
          operation->done = true;
          operation->on_failure(code, message);
        };
        // ChannelFailure is avoided here because it would close the channel. The operation is
        // still tracked, so a mute left unanswered gets the termination error at teardown.
        channel->SetMuteStatus(kind, mute, ChannelSuccess(operation, success), std::move(failed));
      },
      true);
}

// Stored in the dialog manager that all calls share, so the text is not tied to a call id.
void P2pClientImpl::SetRingAttachment(const std::string& attachment) {
  VELA_LOG_T(INFO) << "P2pClientImpl::SetRingAttachment, " << attachment;
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Invoke(rtc::Location("SetRingAttachment", kFile), [&]() {
    auto self = weak.lock();
    if (self && dialog_manager_)
      dialog_manager_->SetRingAttachment(attachment);
  });
}

// Unlike the video and data-channel setters, this also changes calls that already exist. The value
// is kept in switch_network_smartly_ because NewChannel calls this method again with it for each
// new channel.
void P2pClientImpl::SetSwitchNetworkSmartlyEnable(bool enable) {
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Invoke(rtc::Location("SetSwitchNetworkSmartlyEnable", kFile), [&]() {
    auto self = weak.lock();
    if (!self)
      return;
    VELA_LOG_T(INFO) << "SetSwitchNetworkSmartlyEnable, enable:" << enable;
    switch_network_smartly_ = enable;
    for (const auto& [call_id, channel] : channels_)
      channel->SetConfig("performance", enable);
  });
}

// Runs on the caller's thread, which is why the field is atomic. It takes effect at the next
// NewChannel, so call it before placing or answering a call.
void P2pClientImpl::EnableVideoCall(bool enable) {
  VELA_LOG_T(INFO) << "Enable video call:" << enable;
  video_call_enabled_ = enable;
}

// Like the video setting, an atomic value read when a channel is created, and then only for a
// placed call.
void P2pClientImpl::EnableDataChannel(bool enable) {
  VELA_LOG_T(INFO) << "P2pClientImpl::EnableDataChannel, enable:" << enable;
  data_channel_enabled_ = enable;
}

// The field is not atomic, so this must run on the SDK thread, where NewChannel reads it.
void P2pClientImpl::EnableWaitRelayCandidate(bool enable) {
  VELA_LOG_T(INFO) << "Enable Wait Relay Candidate:" << enable;
  wait_relay_candidate_ = enable;
}

// ---- Operations on a call -----------------------------------------------------------

void P2pClientImpl::SendCustomMessage(const std::string& call_id,
                                      const std::string& content_type,
                                      const std::string& content,
                                      TextCallback on_success,
                                      FailureCallback on_failure) {
  VELA_LOG_T(INFO) << "P2pClientImpl::SendCustomMessage, call_id:" << call_id << " content_type:" << content_type
                   << " content:" << content;
  auto success = WrapLoggedCallback(Name("SendCustomMessage", "OnSuccess"), std::move(on_success));
  auto failure = WrapLoggedCallback(Name("SendCustomMessage", "OnFailure"), std::move(on_failure));
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  // Messages go through the dialog manager, not the call's channel. No channel is looked up here,
  // and the callbacks are passed on without an entry in pending_operations_.
  SdkThread::Invoke(rtc::Location("SendCustomMessage", kFile), [&]() {
    auto self = weak.lock();
    if (self && dialog_manager_)
      dialog_manager_->SendCustomMessage(call_id, content_type, content, success, failure);
  });
}

void P2pClientImpl::RespondCustomMessage(const std::string& message_id,
                                         const std::string& content_type,
                                         const std::string& content,
                                         SuccessCallback on_success,
                                         FailureCallback on_failure) {
  VELA_LOG_T(INFO) << "P2pClientImpl::RespondCustomMessage, message_id:" << message_id
                   << " content_type:" << content_type << " content:" << content;
  auto success = WrapLoggedCallback(Name("RespondCustomMessage", "OnSuccess"), std::move(on_success));
  auto failure = WrapLoggedCallback(Name("RespondCustomMessage", "OnFailure"), std::move(on_failure));
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  // The answer is addressed by the id of the message received, not by a call id, so the dialog
  // manager has to match the two.
  SdkThread::Invoke(rtc::Location("RespondCustomMessage", kFile), [&]() {
    auto self = weak.lock();
    if (self && dialog_manager_)
      dialog_manager_->RespondCustomMessage(message_id, content_type, content, success, failure);
  });
}

// Returns before the data is sent, and no result is reported. The bytes are copied first, so the
// caller may reuse its memory at once. A null pointer counts as length 0, and true marks the data
// as binary. The unique_ptr sits in a shared_ptr so that the closure can be copied.
void P2pClientImpl::DataChannelSendData(const std::string& call_id, const uint8_t* data, size_t length) {
  auto buffer = std::make_shared<std::unique_ptr<webrtc::DataBuffer>>(std::make_unique<webrtc::DataBuffer>(
      rtc::CopyOnWriteBuffer(data, data ? length : 0), true));
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Post(rtc::Location("DataChannelSendData", kFile), [weak, call_id, buffer]() {
    auto self = weak.lock();
    if (!self)
      return;
    // With no channel for the call when the task runs, the data is dropped without a log entry.
    if (auto channel = self->FindChannel(call_id))
      channel->DataChannelSendData(*buffer);
  });
}

void P2pClientImpl::WithStreamChannel(
    const char* operation,
    const std::shared_ptr<zuv::base::LocalStream>& stream,
    const std::function<void(P2pCallChannel&, rtc::scoped_refptr<webrtc::MediaStreamInterface>)>& act) {
  if (!stream) {
    VELA_LOG_T(ERROR) << "Local stream cannot be nullptr.";
    return;
  }
  const std::string id = stream->Id();
  VELA_LOG_T(INFO) << "ConferenceClientImpl::" << operation << " stream id: " << id;
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Invoke(
      rtc::Location(operation, kFile),
      [&]() {
        auto self = weak.lock();
        if (!self)
          return;
        // Read inside the task, so the media stream is the one the local stream holds at the
        // moment the channel is used.
        rtc::scoped_refptr<webrtc::MediaStreamInterface> media = stream->MediaStream();
        if (!media) {
          VELA_LOG_T(ERROR) << "media stream cannot be nullptr";
          return;
        }
        // Matches by stream id, as the application names a stream here and not a call. If two
        // calls publish the same stream, only the first in call-id order is used. act must not
        // remove the call from channels_, because it works through a reference into the map.
        for (const auto& [call_id, channel] : channels_) {
          if (channel->local_stream_id() == id) {
            act(*channel, media);
            return;
          }
        }
        VELA_LOG_T(ERROR) << "Cannot find pc channel by stream id, id=" << id;
      },
      true);
}

void P2pClientImpl::SetEncodedFrameObserver(std::shared_ptr<zuv::base::LocalStream> stream,
                                            zuv::base::EncodedFrameObserver* observer) {
  // The lambda runs before WithStreamChannel returns, but the channel may keep the observer
  // longer, so the application must keep it alive for as long as the channel can use it.
  WithStreamChannel("SetEncodedFrameObserver", stream, [observer](P2pCallChannel& channel, auto media) {
    // The application keeps the observer; the channel only borrows it.
    std::shared_ptr<zuv::base::EncodedFrameObserver> borrowed(observer, [](zuv::base::EncodedFrameObserver*) {});
    // A null observer is passed as an empty pointer, not as a borrowed wrapper around null.
    channel.SetEncodedFrameObserver(media, observer ? borrowed : nullptr);
  });
}

void P2pClientImpl::RequestKeyFrame(std::shared_ptr<zuv::base::LocalStream> stream) {
  WithStreamChannel("RequestKeyFrame", stream,
                    [](P2pCallChannel& channel, auto media) { channel.RequestKeyFrame(media); });
}

void P2pClientImpl::StartCloudRecord(const std::string& call_id, TextCallback on_success, FailureCallback on_failure) {
  auto success = WrapLoggedCallback(Name("StartCloudRecord", "OnSuccess"), std::move(on_success));
  auto failure = WrapLoggedCallback(Name("StartCloudRecord", "OnFailure"), std::move(on_failure));
  // Checked before posting, so this failure reaches the application on the calling thread, before
  // the method returns. The failures below arrive on the SDK thread.
  if (!RecordEnabled()) {
    failure(kP2pErrorRecordDisabled, "P2P recording is not enabled");
    return;
  }
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  // Captured by value, since the task outlives this call. The operation is tracked only once the
  // task runs, so if the client is gone by then neither callback is called.
  SdkThread::Post(rtc::Location("StartCloudRecord", kFile), [weak, call_id, success, failure]() {
    auto self = weak.lock();
    if (!self)
      return;
    auto channel = self->FindChannel(call_id);
    if (!channel) {
      failure(kP2pErrorCallId, "Call is not exist");
      return;
    }
    auto operation = self->TrackOperation(failure);
    // These closures are written out because the success carries a text, which ChannelSuccess
    // cannot pass, and because a failed recording must not close the call as ChannelFailure would.
    // They check only done: teardown sets it when it answers, so a late reply is ignored.
    channel->StartCloudRecord(
        [operation, success](const std::string& parameters) {
          if (operation->done)
            return;
          operation->done = true;
          success(parameters);
        },
        [operation](int32_t code, const std::string& message) {
          if (operation->done)
            return;
          operation->done = true;
          operation->on_failure(code, message);
        });
  });
}

void P2pClientImpl::StopCloudRecord(const std::string& call_id, SuccessCallback on_success, FailureCallback on_failure) {
  auto success = WrapLoggedCallback(Name("StopCloudRecord", "OnSuccess"), std::move(on_success));
  auto failure = WrapLoggedCallback(Name("StopCloudRecord", "OnFailure"), std::move(on_failure));
  // Same order as for starting: the setting is tested on the calling thread, the call's existence
  // only later in the posted task, because channels_ may be read only on the SDK thread.
  if (!RecordEnabled()) {
    failure(kP2pErrorRecordDisabled, "P2P recording is not enabled");
    return;
  }
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Post(rtc::Location("StopCloudRecord", kFile), [weak, call_id, success, failure]() {
    auto self = weak.lock();
    if (!self)
      return;
    auto channel = self->FindChannel(call_id);
    if (!channel) {
      failure(kP2pErrorCallId, "Call is not exist");
      return;
    }
    channel->StopCloudRecord(success, failure);
  });
}

}  // namespace zuv::p2p
