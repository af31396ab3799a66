// Audio groups: the public group operations, the conference's group notices
// and the hall member list.
#include <algorithm>

#include "media_engine/rtc_base/log.h"
#include "src/engine_impl.h"
#include "src/event_dispatcher.h"

namespace vela::rtc {

namespace {
// Checks public group requests before handing them to the audio group object, and turns incoming
// group notices into dispatcher events. The request methods copy the id, validate it and refuse
// with -1 when it is invalid or the group object is absent. The notice handlers update the group
// object first and report afterwards, so that the hall list is built after the update. The hall
// has this reserved id, which mixing and switching accept ahead of the ordinary id check and
// SetGroupName refuses.
constexpr const char* kHallId = "@Hall@";

// Building a std::string from a null pointer is undefined, so a null c_str() becomes an empty
// string here.
std::string Text(const String& s) { return s.c_str() ? std::string(s.c_str()) : std::string(); }
}  // namespace

int RtcEngineImpl::JoinGroup(const String& groupId, const String& usrData) {
  const std::string id = Text(groupId);
  if (!IsValidIdString(id, false)) {
    VELA_LOG(ERROR) << "JoinGroup with invalid groupid " << id;
    return -1;
  }
  auto group = Load(audio_group_);
  // The group object's own result is returned as it is, whereas MixAudioToGroup and
  // SwitchSubscriptionToGroup turn a bool into 0 or -1.
  return group ? group->JoinGroup(id, Text(usrData)) : -1;
}

int RtcEngineImpl::LeaveGroup(const String& groupId) {
  const std::string id = Text(groupId);
  if (!IsValidIdString(id, false)) {
    VELA_LOG(ERROR) << "LeaveGroup with invalid groupid " << id;
    return -1;
  }
  auto group = Load(audio_group_);
  return group ? group->LeaveGroup(id) : -1;
}

int RtcEngineImpl::DismissGroup(const String& groupId) {
  const std::string id = Text(groupId);
  if (!IsValidIdString(id, false)) {
    VELA_LOG(ERROR) << "DismissGroup with invalid groupid " << id;
    return -1;
  }
  auto group = Load(audio_group_);
  return group ? group->DismissGroup(id) : -1;
}

int RtcEngineImpl::MixAudioToGroup(bool mix, const String& groupId) {
  const std::string id = Text(groupId);
  if (id != kHallId && !IsValidIdString(id, false)) {
    VELA_LOG(ERROR) << "MixAudioToGroup with invalid groupid " << id;
    return -1;
  }
  auto group = Load(audio_group_);
  return (group && group->MixAudioToGroup(mix, id)) ? 0 : -1;
}

int RtcEngineImpl::SwitchSubscriptionToGroup(const String& groupId) {
  const std::string id = Text(groupId);
  // An empty id is a request of its own, to subscribe to all remote audio streams. It has to be
  // handled before the validity check and needs the publish object, not the group.
  if (id.empty()) {
    auto publish = Load(publish_);
    return publish ? publish->SubscribeAllRemoteAudioStreamsInternal(0, kChannelAudioUser) : -1;
  }
  if (id != kHallId && !IsValidIdString(id, false)) {
    VELA_LOG(ERROR) << "SwitchSubscriptionToGroup with invalid groupid " << id;
    return -1;
  }
  auto group = Load(audio_group_);
  return (group && group->SwitchSubscriptionToGroup(id)) ? 0 : -1;
}

int RtcEngineImpl::SetGroupName(const String& groupId, const String& name) {
  const std::string id = Text(groupId);
  if (id == kHallId || !IsValidIdString(id, false)) {
    VELA_LOG(ERROR) << "SetGroupName with unexpected groupid " << id;
    return -1;
  }
  std::string text = Text(name);
  // The limit is 64 bytes, not characters, so the cut can fall inside a character. With 22
  // three-byte characters (66 bytes), 64 bytes hold 21 whole ones and a stray lead byte; the next
  // step drops that byte and leaves 63.
  if (text.size() > 64)
    text.resize(64);
  text = TruncateInvalidUtf8(text);
  auto group = Load(audio_group_);
  return group ? group->SetGroupName(id, text) : -1;
}

String RtcEngineImpl::GetCurrentGroupName() {
  auto remote = Load(remote_manager_);
  if (!remote)
    return String();
  EngineRemoteUser channel = remote->GetChannelAudioUser();
  // The name is looked up by the subscribed audio stream, so without a subscription there is
  // nothing to look up and the result is empty.
  if (!channel.audio.subscribed)
    return String();
  auto group = Load(audio_group_);
  if (!group)
    return String();
  return String(group->GetGroupNameByStreamId(channel.audio.subscribedStreamId).c_str());
}

void RtcEngineImpl::OnGroupChange(const GroupChange& change) {
  auto group = Load(audio_group_);
  if (!group || change.kind != 2)
    return;
  if (!change.update) {
    VELA_LOG(WARNING) << "OnGroupChange: invalid update operation!";
    return;
  }
  auto dispatcher = Load(event_dispatcher_);
  const auto& update = *change.update;
  // Operations 4 and 5 concern the name: 4 reports the new value, 5 reports an empty one. Both are
  // reported only if the "name" property is present.
  if (update.operation == 4 || update.operation == 5) {
    auto name = update.properties.find("name");
    if (dispatcher && name != update.properties.end())
      dispatcher->OnGroupNameChanged(RTC_FROM_HERE, change.groupId,
                                     update.operation == 4 ? name->second : std::string());
    return;
  }
  std::vector<std::string> users;
  std::vector<RtcEngineAudioGroupMember> members;
  for (const GroupMember& member : update.members) {
    users.push_back(member.userId);
    RtcEngineAudioGroupMember m;
    m.userId = String(member.userId.c_str());
    m.userData = String(member.userData.c_str());
    members.push_back(m);
  }
  // Past the name operations, 2 means joined and any other value is treated as leaving.
  const bool joined = update.operation == 2;
  // UpdateMembers stands first so that the group is updated even without a dispatcher. A false
  // result suppresses the event.
  if (group->UpdateMembers(joined, change.groupId, users) && dispatcher)
    dispatcher->OnAudioGroupMemberChange(RTC_FROM_HERE, joined, change.groupId, members, GetHallMemberList());
}

void RtcEngineImpl::OnGroupListChange(const GroupListChange& change) {
  auto group = Load(audio_group_);
  if (!group)
    return;
  if (change.kind != 2) {
    VELA_LOG(WARNING) << "OnGroupListChange: UNEXPECTED type " << change.kind;
    return;
  }
  if (!change.item) {
    VELA_LOG(WARNING) << "OnGroupListChange: invalid update operation!";
    return;
  }
  // Operation 0 adds the group; any other value counts as removal.
  const bool added = change.item->operation == 0;
  group->UpdateGroupList(added, change.item->groupId);
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnAudioGroupListUpdate(RTC_FROM_HERE, added, change.item->groupId);
  if (!added)
    NotifyHallMemberList();
}

std::vector<std::string> RtcEngineImpl::GetHallMemberList() {
  std::vector<std::string> users;
  // Outside a call the hall is empty, and the local user is not listed either.
  if (!IsInCall())
    return users;
  auto remote = Load(remote_manager_);
  if (remote)
    users = remote->GetOnlineRemoteUsers();
  // Added before FilterHall, so the local user passes through the same filter as the remote ones.
  users.push_back(user_id());
  auto group = Load(audio_group_);
  if (group)
    group->FilterHall(users);
  return users;
}

void RtcEngineImpl::NotifyHallMemberList() {
  std::vector<std::string> hall = GetHallMemberList();
  auto dispatcher = Load(event_dispatcher_);
  // The empty group id and member list mark no particular group; the hall list is the content of
  // this event.
  if (dispatcher)
    dispatcher->OnAudioGroupMemberChange(RTC_FROM_HERE, true, "", {}, hall);
}

}  // namespace vela::rtc
