// Group records of the conference client: groups with their members, audio
// and properties, the group and group-list change records handed to the
// application, the answer records of the group requests, the local group
// table with its versions, and the records kept from synchronisation answers.
// All records are plain structures held through shared references.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zuv::base {
class RemoteStream;
}  // namespace zuv::base

namespace zuv::conference {

using RemoteStream = zuv::base::RemoteStream;

// One member of a group.
struct GroupParticipant {
  std::string uid;
  std::string pid;
  std::string user_data;
};

// The mixed audio of a group.
struct GroupAudioInfo {
  std::string label;
  std::shared_ptr<RemoteStream> stream;  // empty when the client holds no such stream
};

// One group. A record made by a group-list change is empty (no id, version 0).
struct GroupInfo {
  std::string id;
  int64_t ver = 0;
  std::vector<std::shared_ptr<GroupParticipant>> participants;
  std::shared_ptr<GroupAudioInfo> audio_info;
  std::unordered_map<std::string, std::string> properties;
};

// Update actions of a group change.
inline constexpr int32_t kGroupActionAddParticipants = 2;
inline constexpr int32_t kGroupActionRemoveParticipants = 3;
inline constexpr int32_t kGroupActionSetProperties = 4;
inline constexpr int32_t kGroupActionRemoveProperties = 5;
// Update actions of a group-list change.
inline constexpr int32_t kGroupListActionAdd = 0;
inline constexpr int32_t kGroupListActionDelete = 1;
// Change types: 0 carries the whole group, 2 an update.
inline constexpr int32_t kGroupChangeReplace = 0;
inline constexpr int32_t kGroupChangeUpdate = 2;
// Synchronisation types of the consistency protector.
inline constexpr int32_t kSyncTypeGroupList = 3;
inline constexpr int32_t kSyncTypeGroups = 4;

struct GroupUpdateOpt {
  int32_t update_action = 0;
  std::vector<std::shared_ptr<GroupParticipant>> participants;  // actions 2 and 3
  std::unordered_map<std::string, std::string> properties;      // actions 4 and 5
};

// One change of one group.
struct GroupChangeLog {
  int64_t ver = 0;
  int32_t type = 0;
  std::string id;
  std::shared_ptr<GroupInfo> group_info;
  std::shared_ptr<GroupUpdateOpt> update_opt;
  std::string msg_id;
};

struct GroupListUpdateOpt {
  int32_t update_action = 0;
  std::string id;
};

// One change of the list of groups.
struct GroupListChangeLog {
  int64_t ver = 0;
  int32_t type = 0;
  std::shared_ptr<GroupListUpdateOpt> update_opt;
  std::string msg_id;
};

// ---- Answer records of the group requests (overwritten in place) ---------------
struct GroupRequestResult {
  int32_t code = 0;
  std::string err_msg;
};

struct JoinGroupResult {
  int32_t code = 0;
  std::string err_msg;
  std::shared_ptr<GroupInfo> group;
  bool join_group_audio_success = false;
};

struct LeaveGroupResult {
  int32_t code = 0;
  std::string err_msg;
  bool join_channel_audio_success = false;
};

struct GroupPropertiesResult {
  int32_t code = 0;
  std::string err_msg;
};

// ---- Local group table ------------------------------------------------------------
struct GroupState {
  int64_t group_list_ver = 0;
  std::map<std::string, std::shared_ptr<GroupInfo>> groups;
};

// ---- Synchronisation answers -------------------------------------------------------
struct GroupDataPage {
  int64_t paging_seq = 0;
  int32_t cur_page = 0;
  std::vector<std::shared_ptr<GroupInfo>> group_infos;
};

struct GroupListDataPage {
  int64_t paging_seq = 0;
  int32_t cur_page = 0;
  std::vector<std::string> group_ids;
};

struct GroupFullSync {
  int64_t ver = 0;
  int32_t total_pages = 0;
  int64_t paging_seq = 0;
  std::shared_ptr<GroupDataPage> group_data;
  std::shared_ptr<GroupListDataPage> group_list_data;
};

struct GroupChangeLogs {
  std::vector<std::shared_ptr<GroupChangeLog>> group_change_logs;
  std::vector<std::shared_ptr<GroupListChangeLog>> group_list_change_logs;
};

struct SyncDataResult {
  int32_t code = 0;
  std::string err_msg;
  std::shared_ptr<GroupFullSync> full_sync;
  std::vector<std::shared_ptr<GroupChangeLogs>> change_logs;
};

struct SyncDataByIdsResult {
  int32_t code = 0;
  std::string err_msg;
  std::vector<std::string> not_found_ids;
  std::shared_ptr<GroupFullSync> full_sync;
  std::vector<std::shared_ptr<GroupChangeLogs>> change_logs;
};

}  // namespace zuv::conference
