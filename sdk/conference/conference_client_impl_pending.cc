// ConferenceClientImpl: operations that this build of the client does not
// carry out yet (publishing, subscribing, stream controls, messages, groups,
// remote control, server events after the join, statistics items). Each
// completes at once: a failure callback receives 3004 "unsupported
// operation" on the application observer queue, a result is -1 or empty,
// an event is logged and dropped.
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/conference_client_impl.h"

namespace zuv::conference {
namespace {

// Gives each operation one of three endings, which differ in what the caller learns. Methods that
// take a failure callback move it into FailUnsupported together with their own name, and leave the
// success callback unnamed, so these bodies cannot run it. Methods with a return value log through
// LogUnsupported and return a constant. The remaining ones return nothing: four vector overloads
// are empty and the others write one log line, at warning level except for two at verbose.
// Arguments other than the failure callback are never read, so their values cannot change the
// outcome.
void LogUnsupported(const char* operation) {
  // The operation name is streamed as a C string, so it must be non-null and terminated; callers
  // here pass literals. LogUnsupported("OnSync") gives "ConferenceClientImpl::OnSync: unsupported
  // operation".
  VELA_LOG(WARNING) << "ConferenceClientImpl::" << operation << ": unsupported operation";
}

}  // namespace

// ---- Operations with a failure callback -------------------------------------------------

void ConferenceClientImpl::JoinGroup(const std::string&, const std::string&, bool, bool, JoinGroupCallback,
                                     FailureCallback on_failure) {
  // The callback arrives by value and is moved on, so this frame must not use it afterwards. The
  // name is a hand-written literal: renaming the method does not change it.
  FailUnsupported("JoinGroup", std::move(on_failure));
}
void ConferenceClientImpl::LeaveGroup(const std::string&, int32_t, bool, LeaveGroupCallback,
                                      FailureCallback on_failure) {
  FailUnsupported("LeaveGroup", std::move(on_failure));
}
void ConferenceClientImpl::DismissGroup(const std::string&, int32_t, GroupRequestCallback,
                                        FailureCallback on_failure) {
  FailUnsupported("DismissGroup", std::move(on_failure));
}
void ConferenceClientImpl::ObserveAllGroups(GroupRequestCallback, FailureCallback on_failure) {
  FailUnsupported("ObserveAllGroups", std::move(on_failure));
}
void ConferenceClientImpl::UnObserveAllGroups(GroupRequestCallback, FailureCallback on_failure) {
  FailUnsupported("UnObserveAllGroups", std::move(on_failure));
}
// The map comes by const reference and is neither read nor stored, so an empty map fails just as a
// filled one does, and the caller may release it as soon as the call returns.
void ConferenceClientImpl::SetGroupProperties(const std::string&,
                                              const std::unordered_map<std::string, std::string>&,
                                              GroupPropertiesCallback,
                                              FailureCallback on_failure) {
  FailUnsupported("SetGroupProperties", std::move(on_failure));
}
void ConferenceClientImpl::RemoveGroupProperties(const std::string&, const std::vector<std::string>&,
                                                 GroupPropertiesCallback, FailureCallback on_failure) {
  FailUnsupported("RemoveGroupProperties", std::move(on_failure));
}
void ConferenceClientImpl::Send(const std::string&, const std::string&, SuccessCallback,
                                FailureCallback on_failure) {
  FailUnsupported("Send", std::move(on_failure));
}
// The failure callback is not the last parameter here: an untyped pointer follows it. That pointer
// is ignored, neither dereferenced nor kept.
void ConferenceClientImpl::SendStreamControl(const std::string&, const std::string&, const std::string&,
                                             SuccessCallback, FailureCallback on_failure, const void*) {
  FailUnsupported("SendStreamControl", std::move(on_failure));
}
void ConferenceClientImpl::GetParticipantsAndStreams(const std::vector<std::string>&, SuccessCallback,
                                                     FailureCallback on_failure) {
  FailUnsupported("GetParticipantsAndStreams", std::move(on_failure));
}
void ConferenceClientImpl::QueryParticipantsNetworkState(const std::vector<std::string>&, NetworkStateCallback,
                                                         FailureCallback on_failure) {
  FailUnsupported("QueryParticipantsNetworkState", std::move(on_failure));
}
// The target string is not looked at and this body changes no connection state itself, so a caller
// sees a failed request and not a half-done move.
void ConferenceClientImpl::Migrate(const std::string&, SuccessCallback, FailureCallback on_failure) {
  FailUnsupported("Migrate", std::move(on_failure));
}
void ConferenceClientImpl::InviteRemoteControl(const std::string&, TextCallback, FailureCallback on_failure) {
  FailUnsupported("InviteRemoteControl", std::move(on_failure));
}
void ConferenceClientImpl::RequestRemoteControl(const std::string&, TextCallback, FailureCallback on_failure) {
  FailUnsupported("RequestRemoteControl", std::move(on_failure));
}
void ConferenceClientImpl::AcceptRemoteControl(const std::string&, const std::string&, TextCallback,
                                               FailureCallback on_failure) {
  FailUnsupported("AcceptRemoteControl", std::move(on_failure));
}
// True and false end in the same failure, so giving a privilege back is refused exactly like
// asking for one.
void ConferenceClientImpl::ElevateRemoteControlPrivilege(bool, SuccessCallback, FailureCallback on_failure) {
  FailUnsupported("ElevateRemoteControlPrivilege", std::move(on_failure));
}
void ConferenceClientImpl::SendParticipantPropertiesMessage(const std::string&, const std::string&,
                                                            SuccessCallback, FailureCallback on_failure) {
  FailUnsupported("SendParticipantPropertiesMessage", std::move(on_failure));
}
void ConferenceClientImpl::SendStreamPropertiesMessage(const std::string&, const std::string&, SuccessCallback,
                                                       FailureCallback on_failure) {
  FailUnsupported("SendStreamPropertiesMessage", std::move(on_failure));
}

// ---- Operations with a result ----------------------------------------------------------

int32_t ConferenceClientImpl::SendMediaExtensionMsg(const uint8_t*, uint32_t, int32_t) {
  // The pointer and length are not read, so a null buffer or a zero length gets the same answer as
  // a real message.
  LogUnsupported("SendMediaExtensionMsg");
  // There is no callback on this method, so the negative result is the only sign of failure the
  // caller receives.
  return -1;
}
std::string ConferenceClientImpl::GetRemoteUserIdByAudioSsrc(uint32_t) {
  LogUnsupported("GetRemoteUserIdByAudioSsrc");
  // Every SSRC, 0 included, maps to the empty string. Callers have to treat empty as "no user
  // known" and not use it as an id.
  return std::string();
}
std::shared_ptr<LinkClientProxy> ConferenceClientImpl::GetLinkClientProxy() {
  LogUnsupported("GetLinkClientProxy");
  // The result is an empty shared_ptr on every call, so callers must test it before dereferencing.
  return nullptr;
}

// ---- Operations without an answer ------------------------------------------------------

// The one-peer-connection forms do nothing in this client.
void ConferenceClientImpl::Publish(const std::vector<TrackPublishRequest>&) {}
// These overloads take only a list and have no callback, and unlike the handlers further down they
// do not log. A call therefore leaves no trace, whether the list is empty or full.
void ConferenceClientImpl::UnPublish(const std::vector<TrackUnpublishRequest>&) {}
void ConferenceClientImpl::Subscribe(const std::vector<StreamSubscribeRequest>&) {}
void ConferenceClientImpl::UnSubscribe(const std::vector<StreamUnsubscribeRequest>&) {}

// All handlers that use this macro log at warning level through LogUnsupported, so changing it
// here changes them together. The three methods with a result call LogUnsupported directly and are
// not affected. The name is undefined again before the namespace closes, so a new handler that
// uses it must stand above that line.
#define VELA_CONF_DROPPED(name) LogUnsupported(name)

// The list is not walked: three departed participants give one warning, the same as an empty list.
void ConferenceClientImpl::NotifyParticipantsLeft(const std::vector<std::string>&) {
  VELA_CONF_DROPPED("NotifyParticipantsLeft");
}
// Accepting reports failure through a callback, but rejecting and cancelling return void and take
// none, so their callers are told nothing; only the log shows the call.
void ConferenceClientImpl::RejectRemoteControl(const std::string&) {
  VELA_CONF_DROPPED("RejectRemoteControl");
}
void ConferenceClientImpl::CancelRemoteControl(const std::string&) {
  VELA_CONF_DROPPED("CancelRemoteControl");
}
// The int32_t code is not examined, so a response takes the same path whatever result it carries.
void ConferenceClientImpl::HandleInviteRemoteControlResponse(const std::string&, int32_t, const std::string&) {
  VELA_CONF_DROPPED("HandleInviteRemoteControlResponse");
}
void ConferenceClientImpl::HandleRequestRemoteControlResponse(const std::string&, int32_t, const std::string&) {
  VELA_CONF_DROPPED("HandleRequestRemoteControlResponse");
}
void ConferenceClientImpl::HandleRemoteControlCandidate(const std::string&, const std::string&) {
  VELA_CONF_DROPPED("HandleRemoteControlCandidate");
}
// The bytes are neither read nor copied, so this body makes no demand on the buffer's lifetime,
// and a null pointer with size 0 is harmless.
void ConferenceClientImpl::HandleChannelBroadcastMessage(const std::string&, const std::string&, const uint8_t*,
                                                         size_t) {
  VELA_CONF_DROPPED("HandleChannelBroadcastMessage");
}
// The view pointer is not stored, so the client takes no ownership of it and the caller stays
// responsible for its lifetime.
void ConferenceClientImpl::UpdateRemoteControllerView(const std::string&, void*) {
  VELA_CONF_DROPPED("UpdateRemoteControllerView");
}
// The message pointer is passed by value and never dereferenced, so null is harmless; the
// reference held by the parameter is released once the call is over.
void ConferenceClientImpl::OnSync(sio::message::ptr) {
  VELA_CONF_DROPPED("OnSync");
}
// Only the log line results: this handler starts no leave or reconnect and calls no observer, so
// the client's state is the same after it as before.
void ConferenceClientImpl::OnServerDisconnected(const std::string&) {
  VELA_CONF_DROPPED("OnServerDisconnected");
}
void ConferenceClientImpl::OnCustomMessage(const std::string&, const std::string&, const std::string&) {
  VELA_CONF_DROPPED("OnCustomMessage");
}
void ConferenceClientImpl::OnSignalingMessage(sio::message::ptr) {
  VELA_CONF_DROPPED("OnSignalingMessage");
}
void ConferenceClientImpl::OnStreamError(sio::message::ptr) {
  VELA_CONF_DROPPED("OnStreamError");
}
void ConferenceClientImpl::OnServerFailover(sio::message::ptr) {
  VELA_CONF_DROPPED("OnServerFailover");
}
void ConferenceClientImpl::OnGroupChange(sio::message::ptr) {
  VELA_CONF_DROPPED("OnGroupChange");
}
void ConferenceClientImpl::OnGroupListChange(sio::message::ptr) {
  VELA_CONF_DROPPED("OnGroupListChange");
}
// The timeout and alive handlers share no flag or timer, so they may come in any order or repeat;
// each call adds its own warning.
void ConferenceClientImpl::OnSignalHeartbeatTimeout() {
  VELA_CONF_DROPPED("OnSignalHeartbeatTimeout");
}
void ConferenceClientImpl::OnSignalHeartbeatAlive() {
  VELA_CONF_DROPPED("OnSignalHeartbeatAlive");
}
void ConferenceClientImpl::OnServerDeletedChannel(const std::string&) {
  VELA_CONF_DROPPED("OnServerDeletedChannel");
}
void ConferenceClientImpl::OnServerMigration(const std::string&, const std::vector<std::string>&) {
  VELA_CONF_DROPPED("OnServerMigration");
}
void ConferenceClientImpl::OnNetworkState(sio::message::ptr) {
  VELA_CONF_DROPPED("OnNetworkState");
}
void ConferenceClientImpl::OnSignalStateEvent(const std::string&) {
  VELA_CONF_DROPPED("OnSignalStateEvent");
}
// The item is borrowed for the length of the call and no reference to it is kept, so the sender
// may reuse it afterwards.
void ConferenceClientImpl::OnMvxEvent(const vela::media::StatsItem&) {
  VELA_CONF_DROPPED("OnMvxEvent");
}
void ConferenceClientImpl::TriggerOnSyncData(sio::message::ptr) {
  VELA_CONF_DROPPED("TriggerOnSyncData");
}
void ConferenceClientImpl::TriggerOnSyncDataByIds(sio::message::ptr) {
  VELA_CONF_DROPPED("TriggerOnSyncDataByIds");
}
// Periodic: logged at verbose level only.
void ConferenceClientImpl::CollectPublishStats() {
  // This writes to the log directly because LogUnsupported is fixed at warning level; going
  // through it would put a warning in the log on every round.
  VELA_LOG(VERBOSE) << "ConferenceClientImpl::CollectPublishStats: unsupported operation";
}
void ConferenceClientImpl::ConsumeLogItems() {
  VELA_LOG(VERBOSE) << "ConferenceClientImpl::ConsumeLogItems: unsupported operation";
}
void ConferenceClientImpl::OnVideoEncodeResolutionChange(const std::string&, int32_t, int32_t) {
  VELA_CONF_DROPPED("OnVideoEncodeResolutionChange");
}
void ConferenceClientImpl::OnVideoDecodeSourceChange(const std::string&, const uint32_t&) {
  VELA_CONF_DROPPED("OnVideoDecodeSourceChange");
}
void ConferenceClientImpl::OnRemoteControlInvite(const std::string&) {
  VELA_CONF_DROPPED("OnRemoteControlInvite");
}
void ConferenceClientImpl::OnRemoteControlRequest(const std::string&, bool) {
  VELA_CONF_DROPPED("OnRemoteControlRequest");
}
void ConferenceClientImpl::OnRemoteControlResponse(const std::string&, int32_t) {
  VELA_CONF_DROPPED("OnRemoteControlResponse");
}
void ConferenceClientImpl::OnRemoteControlCancelled(const std::string&, int32_t) {
  VELA_CONF_DROPPED("OnRemoteControlCancelled");
}
void ConferenceClientImpl::OnRemoteControlStarted(const std::string&, const std::string&) {
  VELA_CONF_DROPPED("OnRemoteControlStarted");
}
void ConferenceClientImpl::OnRemoteControlStopped(const std::string&, const std::string&) {
  VELA_CONF_DROPPED("OnRemoteControlStopped");
}
void ConferenceClientImpl::OnRemoteControlMouseCursor(const std::string&, const MouseCursorInfo&) {
  VELA_CONF_DROPPED("OnRemoteControlMouseCursor");
}
void ConferenceClientImpl::OnRemoteControlSourceDimension(const std::string&, int32_t, int32_t) {
  VELA_CONF_DROPPED("OnRemoteControlSourceDimension");
}
void ConferenceClientImpl::OnChannelSendUserMessage(const std::string&, const uint8_t*, size_t) {
  VELA_CONF_DROPPED("OnChannelSendUserMessage");
}
void ConferenceClientImpl::OnChannelBroadcastMessage(const std::string&, const uint8_t*, size_t) {
  VELA_CONF_DROPPED("OnChannelBroadcastMessage");
}
// None of the three strings is passed on, so a description handed to this handler goes no further
// than this call.
void ConferenceClientImpl::OnSendLocalDescription(const std::string&, const std::string&, const std::string&) {
  VELA_CONF_DROPPED("OnSendLocalDescription");
}
void ConferenceClientImpl::OnLocalCandidatesUpdate(const std::string&) {
  VELA_CONF_DROPPED("OnLocalCandidatesUpdate");
}
void ConferenceClientImpl::OnRemoteChannelEvent(const std::string&, int32_t, int32_t) {
  VELA_CONF_DROPPED("OnRemoteChannelEvent");
}
// The code and text are left out of the log: OnError(3001, "x") and OnError(4001, "y") write the
// same line, so the log shows that an error came but not which one.
void ConferenceClientImpl::OnError(int32_t, const std::string&) {
  VELA_CONF_DROPPED("OnError");
}
void ConferenceClientImpl::OnMouseCursorStarted(const std::string&) {
  VELA_CONF_DROPPED("OnMouseCursorStarted");
}
void ConferenceClientImpl::OnMouseCursorStopped(const std::string&) {
  VELA_CONF_DROPPED("OnMouseCursorStopped");
}
void ConferenceClientImpl::OnScreenCaptureRegionChanged(int32_t, int32_t, int32_t, int32_t) {
  VELA_CONF_DROPPED("OnScreenCaptureRegionChanged");
}
void ConferenceClientImpl::OnScreenCaptureTypeChanged(int32_t) {
  VELA_CONF_DROPPED("OnScreenCaptureTypeChanged");
}
void ConferenceClientImpl::OnRenderRectChanged(int32_t, int32_t, int32_t, int32_t) {
  VELA_CONF_DROPPED("OnRenderRectChanged");
}
// The header bytes are not parsed and the pointer is not kept. Every call logs a warning, so the
// log grows with the rate at which this is called.
void ConferenceClientImpl::OnRtpExtensionHeader(const uint8_t*, uint32_t, uint32_t, int64_t) {
  VELA_CONF_DROPPED("OnRtpExtensionHeader");
}

#undef VELA_CONF_DROPPED

}  // namespace zuv::conference
