// Audio groups: the public group operations, the conference's group notices
// and the hall member list.
#include <algorithm>

#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

namespace {
constexpr const char* kHallId = "@Hall@";

std::string Text(const String& s) { return s.c_str() ? std::string(s.c_str()) : std::string(); }
}  // namespace

int RtcEngineImpl::JoinGroup(const String& groupId, const String& usrData) {
  const std::string id = Text(groupId);
  if (!IsValidIdString(id, false)) {
    VELA_LOG(ERROR) << "JoinGroup with invalid groupid " << id;
    return -1;
  }
  auto group = Load(audio_group_);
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
  if (id.empty()) {
    auto publish = Load(publish_);
    return publish ? publish->SubscribeAllRemoteAudioStreamsInternal(false, kChannelAudioUser) : -1;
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
  if (!channel.audio.subscribed)
    return String();
  auto group = Load(audio_group_);
  if (!group)
    return String();
  return String(group->GroupOfStream(channel.audio.subscribed_source).c_str());
}

void RtcEngineImpl::OnGroupChange(std::shared_ptr<zuv::conference::GroupChangeLog> change) {
  auto group = Load(audio_group_);
  if (!group || !change || change->type != zuv::conference::kGroupChangeUpdate)
    return;
  if (!change->update_opt) {
    VELA_LOG(WARNING) << "OnGroupChange: invalid update operation!";
    return;
  }
  auto dispatcher = Load(event_dispatcher_);
  const zuv::conference::GroupUpdateOpt& update = *change->update_opt;
  const int32_t action = update.update_action;
  if (action == zuv::conference::kGroupActionSetProperties ||
      action == zuv::conference::kGroupActionRemoveProperties) {
    auto name = update.properties.find("name");
    if (dispatcher && name != update.properties.end())
      dispatcher->OnGroupNameChanged(RTC_FROM_HERE, change->id,
                                     action == zuv::conference::kGroupActionSetProperties ? name->second
                                                                                          : std::string());
    return;
  }
  std::vector<std::string> users;
  std::vector<RtcEngineAudioGroupMember> members;
  for (const auto& member : update.participants) {
    if (!member)
      continue;
    users.push_back(member->uid);
    RtcEngineAudioGroupMember m;
    m.userId = String(member->uid.c_str());
    m.userData = String(member->user_data.c_str());
    members.push_back(m);
  }
  const bool joined = action == zuv::conference::kGroupActionAddParticipants;
  if (group->ApplyMemberChange(joined, change->id, users) && dispatcher)
    dispatcher->OnAudioGroupMemberChange(RTC_FROM_HERE, joined, change->id, members, GetHallMemberList());
}

void RtcEngineImpl::OnGroupListChange(std::shared_ptr<zuv::conference::GroupListChangeLog> change) {
  auto group = Load(audio_group_);
  if (!group || !change)
    return;
  if (change->type != zuv::conference::kGroupChangeUpdate) {
    VELA_LOG(WARNING) << "OnGroupListChange: UNEXPECTED type " << change->type << "!!!!!!!!!!!!!";
    return;
  }
  if (!change->update_opt) {
    VELA_LOG(WARNING) << "OnGroupListChange: invalid update operation!!!!!!!";
    return;
  }
  const bool added = change->update_opt->update_action == zuv::conference::kGroupListActionAdd;
  const std::string group_id = change->update_opt->id;
  group->ApplyGroupListChange(added, group_id);
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnAudioGroupListUpdate(RTC_FROM_HERE, added, group_id);
  // The members of a removed group are back in the hall.
  if (!added)
    NotifyHallMemberList();
}

std::vector<std::string> RtcEngineImpl::GetHallMemberList() {
  std::vector<std::string> users;
  if (!IsInCall())
    return users;
  auto remote = Load(remote_manager_);
  if (remote)
    users = remote->GetOnlineRemoteUsers();
  users.push_back(user_id());
  auto group = Load(audio_group_);
  if (group)
    group->RemoveGroupMembers(users);
  return users;
}

void RtcEngineImpl::NotifyHallMemberList() {
  std::vector<std::string> hall = GetHallMemberList();
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnAudioGroupMemberChange(RTC_FROM_HERE, true, "", {}, hall);
}

}  // namespace vela::rtc
