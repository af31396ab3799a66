// Session operations whose bodies are not in this tree yet: each refuses
// (-1, false, an idle status) or does nothing, never reports success.
#include "media_engine/rtc_base/log.h"
#include "sdk/base/exception.h"
#include "src/engine_impl.h"
#include "src/event_dispatcher.h"

namespace vela::rtc {

// Answers session calls with fixed results, keeps the room state and passes events and errors on.
// room_state_ is the shared value: leaveChannelInternal sets it to 0, while IsInCall and
// GetRoomState read it. Session events go to the statistics reporter and errors to the dispatcher,
// and either is dropped when its receiver is absent.
EngineCollaborators DefaultEngineCollaborators() { return EngineCollaborators(); }

RtcEngineConnectionStatus RtcEngineImpl::GetCurrentConnectionStatus() {
  return RtcEngineConnectionStatusDisconnected;
}

int RtcEngineImpl::JoinChannel(const RtcEngineAuthInfo& authInfo, const char* userName) {
  (void)authInfo;
  (void)userName;
  VELA_LOG(ERROR) << "JoinChannel: session support is not available";
  return -1;
}

int RtcEngineImpl::LeaveChannel() {
  // The ping is stopped before the room state is reset, and this happens whatever the state was.
  StopPing();
  return leaveChannelInternal(0);
}

int RtcEngineImpl::leaveChannelInternal(int call_from) {
  (void)call_from;
  // From here on IsInCall is false and GetHallMemberList returns an empty list. The state is reset
  // even though the result is -1.
  room_state_.store(0);
  return -1;
}

// The array is left as it was passed in and is not cleared.
void RtcEngineImpl::GetOnlineRemoteUsers(StringArray& uids) { (void)uids; }

int RtcEngineImpl::GetUserInfo(const char* uid, Dictionary& userInfo) {
  (void)uid;
  (void)userInfo;
  // userInfo is not written, so callers must check the result before reading it.
  return -1;
}

bool RtcEngineImpl::IsUserOnline(const char* uid) {
  (void)uid;
  return false;
}

// Only state 2 counts as being in a call; any other value gives false.
bool RtcEngineImpl::IsInCall() { return room_state_.load() == 2; }

int RtcEngineImpl::GetRoomState() { return room_state_.load(); }

void RtcEngineImpl::ReportSessionEvent(const std::string& event) {
  // Loaded once into a local, so the null test and the call use the same pointer.
  auto stats = Load(engine_stats_);
  if (stats)
    stats->PostSessionLogs(event);
}

void RtcEngineImpl::NotifyOccurError(const ::rtc::Location& from, int code, const std::string& message) {
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnOccurError(from, code, message);
}

void RtcEngineImpl::NotifyOccurErrorDetail(const ::rtc::Location& from,
                                           std::shared_ptr<RtcEngineErrorDescription> error) {
  auto dispatcher = Load(event_dispatcher_);
  // The description is moved on only when there is a dispatcher; otherwise it is released on
  // return.
  if (dispatcher)
    dispatcher->OnOccurErrorDetail(from, std::move(error));
}

void RtcEngineImpl::StartRejoin() {}
void RtcEngineImpl::OnSchedulingAnswer(const GslbResult& answer) { (void)answer; }
void RtcEngineImpl::JoinMvxChannel(const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&) {}
void RtcEngineImpl::OnJoinMvxSuccess(const std::string&, std::shared_ptr<zuv::conference::ConferenceRoomInfo>) {}
void RtcEngineImpl::OnJoinMvxFailure(const std::string&, std::unique_ptr<zuv::base::Exception>) {}
void RtcEngineImpl::OnLeaveMvxSuccess() {}
void RtcEngineImpl::OnLeaveMvxFailure(std::unique_ptr<zuv::base::Exception>) {}
void RtcEngineImpl::OnRejoinSchedulingAnswer(const std::string&, bool, const std::string&) {}
int RtcEngineImpl::RejoinMvxChannel(const std::string&) { return -1; }
void RtcEngineImpl::OnRejoinMvxSuccess() {}
void RtcEngineImpl::OnRejoinMvxFailure(std::unique_ptr<zuv::base::Exception>) {}
void RtcEngineImpl::SetConferenceClientConfiguration(const ConferenceClientConfigInput&) {}
void RtcEngineImpl::RelayStatisticsLogItems(std::vector<std::unique_ptr<zuv::conference::LogItem>>) {}

}  // namespace vela::rtc
