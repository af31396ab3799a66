// Posting operations of the audio-group callbacks (event listener), the
// real-time messaging listener and the extension listener.
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/dispatcher/event_dispatcher_internal.h"
#include "src/api/log_tracer.h"

#define CALLBACK_TRACE(callback) \
  ::vela::rtc::LogTracer trace(__FILE__, __LINE__, "RtcEngine[API][Callback] " callback, self)

namespace vela::rtc {

namespace {

using EventListener = RtcEngineEventListener;

// Member texts stored as bytes; turned into String values at delivery.
struct MemberText {
  std::string user_id;
  std::string user_data;
};

std::vector<MemberText> CopyMembers(const std::vector<RtcEngineAudioGroupMember>& members) {
  std::vector<MemberText> copies;
  copies.reserve(members.size());
  for (const RtcEngineAudioGroupMember& m : members) copies.push_back({m.userId.c_str(), m.userData.c_str()});
  return copies;
}

std::vector<RtcEngineAudioGroupMember> ToMembers(const std::vector<MemberText>& texts) {
  std::vector<RtcEngineAudioGroupMember> members(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    members[i].userId = texts[i].user_id.c_str();
    members[i].userData = texts[i].user_data.c_str();
  }
  return members;
}

RtcEngineAudioGroupMember* FirstOrNull(std::vector<RtcEngineAudioGroupMember>& members) {
  return members.empty() ? nullptr : members.data();
}

}  // namespace

// ---- Audio groups: untraced ------------------------------------------------

void EventDispatcher::OnListAllAudioGroups(const ::rtc::Location& from, const std::vector<std::string>& groups) {
  if (Refused()) return;
  Post<EventListener>(from, [groups](EventListener& l, const void*) {
    StringArray array;
    for (const std::string& group : groups) array.addString(String(group.c_str()));
    l.OnListAllAudioGroups(array);
  });
}

void EventDispatcher::OnAudioGroupJoinResult(const ::rtc::Location& from, int result, CallbackText reason,
                                             CallbackText groupId,
                                             const std::vector<RtcEngineAudioGroupMember>& members) {
  if (Refused()) return;
  Post<EventListener>(from, [result, reason = reason.str(), group = groupId.str(), texts = CopyMembers(members)](
                                EventListener& l, const void*) {
    std::vector<RtcEngineAudioGroupMember> array = ToMembers(texts);
    l.OnAudioGroupJoinResult(result, String(reason.c_str()), String(group.c_str()), FirstOrNull(array),
                             static_cast<int>(array.size()));
  });
}

void EventDispatcher::OnAudioGroupLeaveResult(const ::rtc::Location& from, int result, CallbackText reason,
                                              CallbackText groupId) {
  if (Refused()) return;
  Post<EventListener>(from, [result, reason = reason.str(), group = groupId.str()](EventListener& l, const void*) {
    l.OnAudioGroupLeaveResult(result, String(reason.c_str()), String(group.c_str()));
  });
}

void EventDispatcher::OnAudioGroupDismissResult(const ::rtc::Location& from, int result, CallbackText reason,
                                                CallbackText groupId) {
  if (Refused()) return;
  Post<EventListener>(from, [result, reason = reason.str(), group = groupId.str()](EventListener& l, const void*) {
    l.OnAudioGroupDismissResult(result, String(reason.c_str()), String(group.c_str()));
  });
}

void EventDispatcher::OnAudioGroupMixResult(const ::rtc::Location& from, CallbackText groupId, bool mix, int result,
                                            CallbackText reason) {
  if (Refused()) return;
  Post<EventListener>(from, [group = groupId.str(), mix, result, reason = reason.str()](EventListener& l,
                                                                                         const void*) {
    l.OnAudioGroupMixResult(String(group.c_str()), mix, result, String(reason.c_str()));
  });
}

void EventDispatcher::OnAudioGroupMemberChange(const ::rtc::Location& from, bool joined, CallbackText groupId,
                                               const std::vector<RtcEngineAudioGroupMember>& members,
                                               const std::vector<std::string>& hallUserIds) {
  if (Refused()) return;
  Post<EventListener>(from, [joined, group = groupId.str(), texts = CopyMembers(members), hall = hallUserIds](
                                EventListener& l, const void*) {
    if (!texts.empty()) {
      std::vector<RtcEngineAudioGroupMember> array = ToMembers(texts);
      l.OnAudioGroupMemberUpdate(joined ? 1 : -1, String(group.c_str()), array.data(),
                                 static_cast<int>(array.size()));
    }
    VELA_LOG(INFO) << "DEBUG: OnAudioGroupChangeLogResult: preparing hall member list..";
    VELA_LOG(INFO) << "DEBUG: OnAudioGroupChangeLogResult: hall member size = " << hall.size();
    std::vector<RtcEngineAudioGroupMember> hall_members(hall.size());
    for (size_t i = 0; i < hall.size(); ++i) hall_members[i].userId = hall[i].c_str();
    VELA_LOG(INFO) << "DEBUG: OnAudioGroupChangeLogResult: call OnAudioGroupHallMembers..";
    l.OnAudioGroupHallMembers(FirstOrNull(hall_members), static_cast<int>(hall_members.size()));
    VELA_LOG(INFO) << "DEBUG: OnAudioGroupChangeLogResult: call OnAudioGroupHallMembers done";
  });
}

void EventDispatcher::OnAudioGroupListUpdate(const ::rtc::Location& from, bool added, CallbackText groupId) {
  if (Refused()) return;
  Post<EventListener>(from, [added, group = groupId.str()](EventListener& l, const void*) {
    l.OnAudioGroupListUpdate(added ? 1 : -1, String(group.c_str()));
  });
}

void EventDispatcher::OnGroupNameChanged(const ::rtc::Location& from, CallbackText groupId, CallbackText name) {
  if (Refused()) return;
  Post<EventListener>(from, [group = groupId.str(), name = name.str()](EventListener& l, const void*) {
    l.OnGroupNameChanged(String(group.c_str()), String(name.c_str()));
  });
}

void EventDispatcher::OnSetGroupNameResult(const ::rtc::Location& from, int result, CallbackText reason,
                                           CallbackText groupId, CallbackText name) {
  if (Refused()) return;
  Post<EventListener>(from, [result, reason = reason.str(), group = groupId.str(), name = name.str()](
                                EventListener& l, const void*) {
    l.OnSetGroupNameResult(result, String(reason.c_str()), String(group.c_str()), String(name.c_str()));
  });
}

// ---- Real-time messaging ---------------------------------------------------

void EventDispatcher::OnRtmServerStateChanged(const ::rtc::Location& from, RtmServerState state, int reason) {
  if (Refused()) return;
  Post<RtmEventListener>(from, [state, reason](RtmEventListener& l, const void* self) {
    CALLBACK_TRACE("OnRtmServerStateChanged:");
    trace << AsInt(state) << ", reason:" << reason;
    trace.WriteEnter();
    l.OnRtmServerStateChanged(state, reason);
  });
}

namespace {

// The session-result callbacks: a session and one number.
template <void (RtmEventListener::*Method)(const String&, int)>
auto SessionResultDelivery(const char* name, const char* label, std::string session, int value) {
  return [name, label, session = std::move(session), value](RtmEventListener& l, const void* self) {
    LogTracer trace(__FILE__, __LINE__, name, self);
    trace << ", sessionId:" << session << label << value;
    trace.WriteEnter();
    (l.*Method)(String(session.c_str()), value);
  };
}

// The session-user callbacks: a session and a user.
template <void (RtmEventListener::*Method)(const String&, const String&)>
auto SessionUserDelivery(const char* name, std::string session, std::string uid) {
  return [name, session = std::move(session), uid = std::move(uid)](RtmEventListener& l, const void* self) {
    LogTracer trace(__FILE__, __LINE__, name, self);
    trace << ", sessionId:" << session << ", uid:" << uid;
    trace.WriteEnter();
    (l.*Method)(String(session.c_str()), String(uid.c_str()));
  };
}

}  // namespace

void EventDispatcher::OnJoinSessionResult(const ::rtc::Location& from, CallbackText sessionId, int result) {
  if (Refused()) return;
  Post<RtmEventListener>(from, SessionResultDelivery<&RtmEventListener::OnJoinSessionResult>(
                                   "RtcEngine[API][Callback] OnJoinSessionResult", ", result:", sessionId.str(),
                                   result));
}

void EventDispatcher::OnLeaveSessionResult(const ::rtc::Location& from, CallbackText sessionId, int result) {
  if (Refused()) return;
  Post<RtmEventListener>(from, SessionResultDelivery<&RtmEventListener::OnLeaveSessionResult>(
                                   "RtcEngine[API][Callback] OnLeaveSessionResult", ", result:", sessionId.str(),
                                   result));
}

void EventDispatcher::OnCloseSessionResult(const ::rtc::Location& from, CallbackText sessionId, int result) {
  if (Refused()) return;
  Post<RtmEventListener>(from, SessionResultDelivery<&RtmEventListener::OnCloseSessionResult>(
                                   "RtcEngine[API][Callback] OnCloseSessionResult", ", result:", sessionId.str(),
                                   result));
}

void EventDispatcher::OnRemovedFromSession(const ::rtc::Location& from, CallbackText sessionId, int reason) {
  if (Refused()) return;
  Post<RtmEventListener>(from, SessionResultDelivery<&RtmEventListener::OnRemovedFromSession>(
                                   "RtcEngine[API][Callback] OnRemovedFromSession", ", reason:", sessionId.str(),
                                   reason));
}

void EventDispatcher::OnSessionCreate(const ::rtc::Location& from, CallbackText sessionId) {
  if (Refused()) return;
  // The one callback that leaves a trace when nobody listens.
  Post<RtmEventListener>(from, [session = sessionId.str()](RtmEventListener* l, const void* self) {
    if (l == nullptr) {
      LogTracer trace(__FILE__, __LINE__, "Not set rtm event listener yet.", self);
      trace.WriteEnter();
      return;
    }
    CALLBACK_TRACE("OnSessionCreate");
    trace << ", sessionId:" << session;
    trace.WriteEnter();
    l->OnSessionCreate(String(session.c_str()));
  });
}

void EventDispatcher::OnSessionClose(const ::rtc::Location& from, CallbackText sessionId) {
  if (Refused()) return;
  Post<RtmEventListener>(from, [session = sessionId.str()](RtmEventListener& l, const void* self) {
    CALLBACK_TRACE("OnSessionClose");
    trace << ", sessionId:" << session;
    trace.WriteEnter();
    l.OnSessionClose(String(session.c_str()));
  });
}

void EventDispatcher::OnSessionRemoteUserJoin(const ::rtc::Location& from, CallbackText sessionId,
                                              CallbackText uid) {
  if (Refused()) return;
  Post<RtmEventListener>(from, SessionUserDelivery<&RtmEventListener::OnSessionRemoteUserJoin>(
                                   "RtcEngine[API][Callback] OnSessionRemoteUserJoin", sessionId.str(), uid.str()));
}

void EventDispatcher::OnSessionRemoteUserLeave(const ::rtc::Location& from, CallbackText sessionId,
                                               CallbackText uid) {
  if (Refused()) return;
  Post<RtmEventListener>(from, SessionUserDelivery<&RtmEventListener::OnSessionRemoteUserLeave>(
                                   "RtcEngine[API][Callback] OnSessionRemoteUserLeave", sessionId.str(), uid.str()));
}

void EventDispatcher::OnSessionPropertySettingResult(const ::rtc::Location& from, CallbackText sessionId,
                                                     CallbackText key, int result) {
  if (Refused()) return;
  Post<RtmEventListener>(from, [session = sessionId.str(), key = key.str(), result](RtmEventListener& l,
                                                                                    const void* self) {
    CALLBACK_TRACE("OnSessionPropertySettingResult");
    trace << ", sessionId: " << session << ", key: " << key << ", result: " << result;
    trace.WriteEnter();
    l.OnSessionPropertySettingResult(String(session.c_str()), String(key.c_str()), result);
  });
}

void EventDispatcher::OnSessionPropertyUpdate(const ::rtc::Location& from, CallbackText sessionId,
                                              const SessionPropertyData& property) {
  if (Refused()) return;
  Post<RtmEventListener>(from, [session = sessionId.str(), property](RtmEventListener& l, const void* self) {
    CALLBACK_TRACE("OnSessionPropertyUpdate");
    trace << ", sessionId: " << session << ", action: " << static_cast<int>(property.action)
          << ", key: " << property.key.c_str() << ", value: " << std::strlen(property.value.c_str())
          << " bytes";  // a property value may be anything the application shares
    trace.WriteEnter();
    l.OnSessionPropertyUpdate(String(session.c_str()), property);
  });
}

void EventDispatcher::OnMessage(const ::rtc::Location& from, CallbackText sessionId, CallbackText uid, bool broadcast,
                                std::string&& payload) {
  if (Refused()) return;
  Post<RtmEventListener>(from, [session = sessionId.str(), uid = uid.str(), broadcast, payload = std::move(payload)](
                                   RtmEventListener& l, const void*) {
    RtmData data;
    data.data = reinterpret_cast<const uint8_t*>(payload.data());
    data.size = payload.size();
    l.OnMessage(String(session.c_str()), String(uid.c_str()), broadcast, data);
  });
}

// ---- Extension listener ----------------------------------------------------

void EventDispatcher::OnRemoteUserAudioSubscribeStateChanged(const ::rtc::Location& from, CallbackText uid,
                                                             int state) {
  if (Refused()) return;
  Post<RtcEngineEventListenerExt>(from, [uid = uid.str(), state](RtcEngineEventListenerExt& l, const void* self) {
    CALLBACK_TRACE("OnRemoteUserAudioSubscribeStateChanged");
    trace << ", uid:" << uid << ", state:" << state;
    trace.WriteEnter();
    l.OnRemoteUserAudioSubscribeStateChanged(uid.c_str(), state);
  });
}

// ---- Closures ----------------------------------------------------------------

namespace {

class ClosureTask final : public zuv::base::ThreadProxy::Runnable {
 public:
  explicit ClosureTask(std::function<void()> task) : task_(std::move(task)) {}
  void Run() override {
    if (task_) task_();
  }

 private:
  std::function<void()> task_;
};

}  // namespace

bool EventDispatcher::PostTask(const ::rtc::Location& from, std::function<void()> task) {
  Core::InFlight guard(*core_);
  if (!guard.accepted()) return false;
  core_->Enqueue(from, kTaskMessage, new ClosureTask(std::move(task)));
  return true;
}

}  // namespace vela::rtc
