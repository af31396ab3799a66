// ConferenceClientImpl: groups. The seven group requests and their answers,
// the group records read from signalling messages, the version rules that
// apply, ignore or resynchronise group and group-list changes, the
// synchronisation answers, and the change notifications.
#include <algorithm>
#include <set>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

using zuv::base::SdkThread;
using Node = sio::message::ptr;

namespace {

constexpr char kInvalidGroupInfo[] = "Received invalid groupinfo";
constexpr char kInvalidCodeErrMsg[] = "Received invalid code err_msg";

// Returns null unless uid, pid and user_data are all present as strings, so a member that comes
// out of here is complete.
std::shared_ptr<GroupParticipant> ParseGroupMember(const Node& node) {
  if (!SioIsObject(node) || !SioIs(node, "uid", sio::message::flag_string) ||
      !SioIs(node, "pid", sio::message::flag_string) || !SioIs(node, "user_data", sio::message::flag_string)) {
    return nullptr;
  }
  auto member = std::make_shared<GroupParticipant>();
  member->uid = SioText(node, "uid");
  member->pid = SioText(node, "pid");
  member->user_data = SioText(node, "user_data");
  return member;
}

// Keeps the order of the array and drops malformed members one by one instead of rejecting the
// list. The result holds no null pointers, which OnGroupChange relies on when it dereferences the
// members of an update.
std::vector<std::shared_ptr<GroupParticipant>> ParseMembers(const Node& array) {
  std::vector<std::shared_ptr<GroupParticipant>> members;
  for (const Node& element : SioElements(array)) {
    if (std::shared_ptr<GroupParticipant> member = ParseGroupMember(element)) members.push_back(std::move(member));
  }
  return members;
}

// Elements that are not objects are skipped; a missing key or value reads
// as the empty text.
std::unordered_map<std::string, std::string> ParseProperties(const Node& array) {
  // A repeated key keeps its last value: the pairs a=1, a=2 give a=2. Objects without a key are
  // stored under the empty text.
  std::unordered_map<std::string, std::string> properties;
  for (const Node& element : SioElements(array)) {
    if (!SioIsObject(element)) continue;
    properties[SioText(element, "key")] = SioText(element, "value");
  }
  return properties;
}

// update_opt stays null unless the message has an object there with an update_action in it.
// OnGroupListChange then still takes the version and reports the change, but adds or deletes
// nothing.
std::shared_ptr<GroupListChangeLog> ParseGroupListChange(const Node& node) {
  auto change = std::make_shared<GroupListChangeLog>();
  change->ver = SioInt(node, "ver");
  change->type = static_cast<int32_t>(SioInt(node, "type"));
  change->msg_id = SioText(node, "msg_id");
  Node update = SioMember(node, "update_opt");
  if (SioIsObject(update) && SioHas(update, "update_action")) {
    change->update_opt = std::make_shared<GroupListUpdateOpt>();
    change->update_opt->update_action = static_cast<int32_t>(SioInt(update, "update_action"));
    change->update_opt->id = SioText(update, "id");
  }
  return change;
}

// Copies the record itself, while the participants it points to remain shared with the source. A
// null source gives an empty record, so the result can always be dereferenced.
std::shared_ptr<GroupInfo> CopyGroup(const std::shared_ptr<GroupInfo>& group) {
  return group ? std::make_shared<GroupInfo>(*group) : std::make_shared<GroupInfo>();
}

// The answer holds an integer "code" and a string "err_msg".
bool HasCodeAndMessage(const Node& answer) {
  // Checks types only. A nonzero code passes, and of the callers only ApplyGroupPropertiesAnswer
  // turns one into a failure; the others hand it to the application in their result record.
  return SioIsObject(answer) && SioIs(answer, "code", sio::message::flag_integer) &&
         SioIs(answer, "err_msg", sio::message::flag_string);
}

}  // namespace

// ---- Group state ----------------------------------------------------------------------------

std::shared_ptr<GroupState> ConferenceClientImpl::Groups() {
  // Creates the group table on first use, and only if audio groups are enabled in the
  // configuration. The result records are created in the same step, so code that got a non-null
  // state from here may dereference them without a further test. Once the table exists the
  // configuration is not consulted again.
  if (!group_infos_ && Config()->GetAudioGroupConfig().enable) {
    group_infos_ = std::make_shared<GroupState>();
    join_group_result_ = std::make_shared<JoinGroupResult>();
    leave_group_result_ = std::make_shared<LeaveGroupResult>();
    dismiss_group_result_ = std::make_shared<GroupRequestResult>();
    observe_all_groups_result_ = std::make_shared<GroupRequestResult>();
    unobserve_all_groups_result_ = std::make_shared<GroupRequestResult>();
    group_properties_result_ = std::make_shared<GroupPropertiesResult>();
    sync_data_result_ = std::make_shared<SyncDataResult>();
    sync_data_by_ids_result_ = std::make_shared<SyncDataByIdsResult>();
  }
  return group_infos_;
}

void ConferenceClientImpl::InitGroupsFromJoin(int64_t group_list_ver, const std::vector<std::string>& group_ids) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<GroupState> state = Groups();
  if (!state) return;
  // The version is overwritten unconditionally, without the comparison that OnGroupListChange
  // makes, because the join answer sets the starting point for later list changes.
  state->group_list_ver = group_list_ver;
  for (const std::string& id : group_ids) {
    // Groups known only by id get a placeholder whose own id field is still empty. That emptiness
    // marks it as unfilled for JoinGroup and ApplyGroupDataPage. Records already held are kept,
    // and groups missing from group_ids are not removed.
    if (!state->groups.count(id)) state->groups[id] = std::make_shared<GroupInfo>();
  }
}

// ---- Records ----------------------------------------------------------------------------------

std::shared_ptr<GroupInfo> ConferenceClientImpl::ParseGroupInfo(const sio::message::ptr& message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::ParseGroupInfo", this);
  // All five fields must be present with the right type, otherwise there is no record at all.
  // Callers treat null differently: JoinGroup fails the request, ParseGroupFullSync skips the
  // element, and a change log is left without its group_info.
  if (!SioIsObject(message) || !SioIs(message, "id", sio::message::flag_string) ||
      !SioIs(message, "ver", sio::message::flag_integer) ||
      !SioIs(message, "participants", sio::message::flag_array) ||
      !SioIs(message, "properties", sio::message::flag_array) ||
      !SioIs(message, "audio_info", sio::message::flag_object)) {
    VELA_LOG(WARNING) << "Invalid ver participants audio_info type";
    return nullptr;
  }
  auto group = std::make_shared<GroupInfo>();
  group->id = SioText(message, "id");
  group->ver = SioInt(message, "ver");
  group->participants = ParseMembers(SioMember(message, "participants"));
  group->properties = ParseProperties(SioMember(message, "properties"));
  Node audio_info = SioMember(message, "audio_info");
  if (!SioIs(audio_info, "label", sio::message::flag_string) || !SioIs(audio_info, "audio", sio::message::flag_object)) {
    VELA_LOG(WARNING) << "Invalid label audio type";
    return nullptr;
  }
  group->audio_info = std::make_shared<GroupAudioInfo>();
  group->audio_info->label = SioText(audio_info, "label");
  Node audio = SioMember(audio_info, "audio");
  // The stream description is processed before the lookup in remote_streams_ below, so the lookup
  // sees the table as that call leaves it.
  ParseStreamInfo(audio, false);
  if (!SioIs(audio, "id", sio::message::flag_string)) {
    VELA_LOG(WARNING) << "Invalid streamid type";
    return nullptr;
  }
  // An id that is not in the table is no error: the record is still returned, with its stream left
  // unset.
  auto it = remote_streams_.find(SioText(audio, "id"));
  if (it != remote_streams_.end()) group->audio_info->stream = it->second;
  return group;
}

namespace {

// The group parser is passed in because this is a free function, while ParseGroupInfo is a member
// that needs the client's stream table. Pushed events and synchronisation answers both build their
// change logs here, so they read the fields the same way.
std::shared_ptr<GroupChangeLog> ParseGroupChangeWith(
    const Node& node,
    const std::function<std::shared_ptr<GroupInfo>(const Node&)>& parse_group) {
  auto change = std::make_shared<GroupChangeLog>();
  change->ver = SioInt(node, "ver");
  change->type = static_cast<int32_t>(SioInt(node, "type"));
  change->id = SioText(node, "id");
  change->msg_id = SioText(node, "msg_id");
  // group_info is null both when the key is absent and when the record is malformed; the replace
  // branch of OnGroupChange tests for that.
  if (SioHas(node, "group_info")) change->group_info = parse_group(SioMember(node, "group_info"));
  Node update = SioMember(node, "update_opt");
  if (SioIsObject(update)) {
    change->update_opt = std::make_shared<GroupUpdateOpt>();
    const int32_t action = static_cast<int32_t>(SioInt(update, "update_action"));
    change->update_opt->update_action = action;
    // The action decides which payload is read. Participants sent along with a property action are
    // ignored, and for an action outside these four both lists stay empty.
    if (action == kGroupActionAddParticipants || action == kGroupActionRemoveParticipants) {
      change->update_opt->participants = ParseMembers(SioMember(update, "participants"));
    } else if (action == kGroupActionSetProperties || action == kGroupActionRemoveProperties) {
      change->update_opt->properties = ParseProperties(SioMember(update, "properties"));
    }
  }
  return change;
}

}  // namespace

// ---- Events ------------------------------------------------------------------------------------

void ConferenceClientImpl::OnGroupChange(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::OnGroupChange sio info";
  // Tested before parsing, because parsing a group record also processes its stream description,
  // which must not happen when groups are disabled.
  if (!Groups()) {
    VELA_LOG(WARNING) << "ConferenceClientImpl::OnGroupChange without audio groups, ignored";
    return;
  }
  OnGroupChange(ParseGroupChangeWith(message, [this](const Node& n) { return ParseGroupInfo(n); }), false);
}

void ConferenceClientImpl::OnGroupListChange(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::OnGroupListChange sio info ";
  if (!Groups()) {
    VELA_LOG(WARNING) << "ConferenceClientImpl::OnGroupListChange without audio groups, ignored";
    return;
  }
  // Passing false marks this as a pushed change, so it must be the direct successor of the local
  // list version to be applied.
  OnGroupListChange(ParseGroupListChange(message), false);
}

// Applies one list change under the version rule. With a local version of 5, a pushed 6 is
// applied, a pushed 5 or lower is ignored, and a pushed 8 means that 6 and 7 were missed, so a
// synchronisation from 5 is requested instead. A change from a synchronisation is accepted from 5
// upwards, gaps included.
void ConferenceClientImpl::OnGroupListChange(std::shared_ptr<GroupListChangeLog> change, bool is_from_sync) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<GroupState> state = Groups();
  if (!state || !change) return;
  const int64_t v = change->ver;
  const int64_t l = state->group_list_ver;
  const std::string id = change->update_opt ? change->update_opt->id : std::string();
  // Equality must be allowed for synchronised changes: ApplyGroupListDataPage issues several with
  // the same version, the first raises the local version to it, and the rest would be dropped if
  // only higher ones counted.
  if (!((is_from_sync && v >= l) || v == l + 1)) {
    if (v <= l + 1) {
      VELA_LOG(INFO) << "ConferenceClientImpl::OnGroupListChange, localver+1 >= ver, ignore, ver: " << v
                     << " local_ver: " << l << " id: " << id;
      return;
    }
    VELA_LOG(INFO) << "ConferenceClientImpl::OnGroupListChange, localver+1 < ver, doSyncData, ver: " << v
                   << " local_ver: " << l << " id: " << id;
    // Nothing is applied or reported on a gap. The local version stays at l, so the request covers
    // all that was missed, including the change that revealed the gap.
    if (consistency_protector_) consistency_protector_->DoSyncData(kSyncTypeGroupList, l, "", true, false);
    return;
  }
  VELA_LOG(INFO) << "ConferenceClientImpl::OnGroupListChange, ver: " << v << " local_ver: " << l
                 << " isFromSync: " << (is_from_sync ? 1 : 0) << " id: " << id;
  // The version moves even if the type or action below is not handled. Otherwise the next change
  // would look like a gap and cause a synchronisation.
  state->group_list_ver = v;
  if (change->type == kGroupChangeUpdate && change->update_opt) {
    if (change->update_opt->update_action == kGroupListActionAdd) {
      // An existing record is kept, since replacing it with an empty one would lose its members,
      // properties and version.
      if (!state->groups.count(id)) {
        VELA_LOG(INFO) << " ConferenceClientImpl::OnGroupListChange add group";
        state->groups[id] = std::make_shared<GroupInfo>();
      }
    } else if (change->update_opt->update_action == kGroupListActionDelete) {
      // Deleting an unknown group only logs a warning; the version has already advanced and the
      // change is still reported.
      if (state->groups.erase(id)) {
        VELA_LOG(INFO) << " ConferenceClientImpl::OnGroupListChange delete group";
      } else {
        VELA_LOG(WARNING) << " ConferenceClientImpl::OnGroupListChange want remote group " << id
                          << " not found in local group";
      }
    }
  }
  ReportGroupListChange(change);
}

// Applies one change to a held group. With a local version of 3, a pushed 4 is applied, a pushed 3
// is ignored, and a pushed 6 leads to a request for this one group from version 3. Unlike the list
// rule, is_from_sync skips the version test altogether, so callers that pass true are responsible
// for the version they put in.
void ConferenceClientImpl::OnGroupChange(std::shared_ptr<GroupChangeLog> change, bool is_from_sync) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<GroupState> state = Groups();
  if (!state || !change) return;
  const int64_t v = change->ver;
  const std::string& g = change->id;
  auto it = state->groups.find(g);
  // An unknown group means the list is behind, not the group, so the list is synchronised from its
  // own version. The change itself is dropped; the contents of the group follow once the list has
  // named it.
  if (it == state->groups.end()) {
    VELA_LOG(INFO) << "ConferenceClientImpl::OnGroupChange, add group but not exist in local, " << g
                   << " remote ver:" << v << " local ver is 0, no this group in local ";
    if (consistency_protector_) {
      consistency_protector_->DoSyncData(kSyncTypeGroupList, state->group_list_ver, "", true, false);
    }
    return;
  }
  // A reference to the table's slot, not a copy of the pointer: the replace branch assigns through
  // it, and with a copy the table would keep the old record.
  std::shared_ptr<GroupInfo>& group = it->second;
  const int64_t l = group->ver;
  if (!(v == l + 1 || is_from_sync)) {
    if (l < v) {
      VELA_LOG(INFO) << "ConferenceClientImpl::OnGroupChange, ver > local_ver+1, doSyncDataByids, " << v
                     << " local_ver: " << l << " id: " << g;
      if (consistency_protector_) consistency_protector_->DoSyncDataByIds(kSyncTypeGroups, {{g, l}}, true, false);
      return;
    }
    VELA_LOG(INFO) << "ConferenceClientImpl::OnGroupChange, ver <= local_ver, ignore, " << v << " local_ver: " << l
                   << " id: " << g;
    return;
  }
  VELA_LOG(INFO) << "ConferenceClientImpl::OnGroupChange, ver: " << v << " local_ver: " << l
                 << " isFromSync: " << (is_from_sync ? 1 : 0) << " id: " << g;
  group->ver = v;
  if (change->type == kGroupChangeReplace) {
    // The table keeps its own copy: the reported record is never changed later.
    if (change->group_info) {
      // The slot then carries the id and version of the record itself.
      group = CopyGroup(change->group_info);
    } else {
      VELA_LOG(WARNING) << "ConferenceClientImpl::OnGroupChange, replace without a group record, id: " << g;
    }
  } else if (change->type == kGroupChangeUpdate && change->update_opt) {
    const GroupUpdateOpt& update = *change->update_opt;
    switch (update.update_action) {
      case kGroupActionAddParticipants:
        // Members are copied because the change object goes on to the observers. They are appended
        // without comparing uids: pushed changes depend on the version rule to be applied once,
        // and ApplyGroupDataPage leaves out uids that are already held.
        for (const auto& member : update.participants) group->participants.push_back(std::make_shared<GroupParticipant>(*member));
        break;
      case kGroupActionRemoveParticipants: {
        // Removal works by position: look up the index of each uid, then erase from the highest
        // index down. For members a, b, c, d and a removal of b and d, the positions 1 and 3
        // become 3, 1, which leaves a, c. In ascending order, erasing 1 first would move d to
        // index 2, and the erase at 3 would miss it.
        std::unordered_map<std::string, size_t> positions;
        for (size_t i = 0; i < group->participants.size(); ++i) {
          // Null entries are passed over but still counted, so the indexes match the vector. A uid
          // held twice maps to its last position.
          if (group->participants[i]) positions[group->participants[i]->uid] = i;
        }
        std::vector<size_t> doomed;
        for (const auto& member : update.participants) {
          auto found = positions.find(member->uid);
          if (found == positions.end()) {
            VELA_LOG(WARNING) << " ConferenceClientImpl::OnGroupChange participant " << member->uid
                              << " not found in local group";
            continue;
          }
          doomed.push_back(found->second);
        }
        std::sort(doomed.begin(), doomed.end(), std::greater<size_t>());
        // An update that names b twice gives position 1 twice. Without this step the second erase
        // would remove c, which has moved into b's place. std::unique only drops neighbours, so it
        // has to follow the sort.
        doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
        for (size_t position : doomed) {
          if (position < group->participants.size()) {
            group->participants.erase(group->participants.begin() + static_cast<std::ptrdiff_t>(position));
          }
        }
        break;
      }
      case kGroupActionSetProperties:
        // Merges into the existing properties: named keys are added or overwritten, all others
        // stay.
        for (const auto& [key, value] : update.properties) group->properties[key] = value;
        break;
      case kGroupActionRemoveProperties:
        // Only the keys count. The values are ignored, which is why callers may fill them with
        // empty text, and a key that is not held is passed over.
        for (const auto& [key, value] : update.properties) group->properties.erase(key);
        break;
      default:
        break;
    }
  }
  // Reached only when the version was accepted, and after the table has been updated. Changes that
  // were ignored or led to a synchronisation are not reported.
  ReportGroupChange(change);
}

// Posts one task per observer to the application thread. Client and observer are both held weakly,
// so a task still queued does not keep either alive, and it does nothing if one of them is gone or
// the client was released in between. All observers receive the same change object, which is why
// OnGroupChange copies what it keeps from it.
void ConferenceClientImpl::ReportGroupChange(const std::shared_ptr<GroupChangeLog>& change) {
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  for (const ObserverRef& ref : observers_) {
    VELA_LOG(WARNING) << " ConferenceClientImpl::OnGroupChange notify demo ";
    SdkThread::Post2App("OnGroupChange", [ref, weak, change] {
      std::shared_ptr<ConferenceClientImpl> self = weak.lock();
      if (!self || self->Released()) return;
      if (std::shared_ptr<ConferenceClientObserver> observer = ref.lock()) observer->OnGroupChange(change);
    });
  }
}

// Works like ReportGroupChange. Since each list change is posted separately, a full list that adds
// two groups and deletes one gives every observer three calls.
void ConferenceClientImpl::ReportGroupListChange(const std::shared_ptr<GroupListChangeLog>& change) {
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  for (const ObserverRef& ref : observers_) {
    VELA_LOG(WARNING) << " ConferenceClientImpl::OnGroupListChange notify demo ";
    SdkThread::Post2App("OnGroupListChange", [ref, weak, change] {
      std::shared_ptr<ConferenceClientImpl> self = weak.lock();
      if (!self || self->Released()) return;
      if (std::shared_ptr<ConferenceClientObserver> observer = ref.lock()) observer->OnGroupListChange(change);
    });
  }
}

// ---- Requests ----------------------------------------------------------------------------------

bool ConferenceClientImpl::RefuseUnsupportedRequest(const char* operation, const FailureCallback& on_failure) {
  // A false result also guarantees that signaling_channel_ is set, which the requests rely on when
  // they use it without a test. On true the failure has already been delivered if there is a
  // callback, so the caller only has to return.
  if (signaling_channel_ && signaling_channel_->SupportsServerRequests()) return false;
  VELA_LOG(WARNING) << "ConferenceClientImpl::" << operation << ": the signalling channel cannot carry it";
  if (on_failure) on_failure(MakeException(kErrorUnsupported, "unsupported operation"));
  return true;
}

namespace {

// The failure relay of a group request: back on the SDK thread, forwards the
// channel's exception unless the client is gone or released.
FailureCallback GroupFailureRelay(std::weak_ptr<ConferenceClientImpl> weak, FailureCallback on_failure) {
  // The weak pointer keeps a pending request from prolonging the client's life. The thread check
  // documents that the channel must report failures on the SDK thread.
  return [weak, on_failure](ExceptionPtr exception) {
    RTC_CHECK(sdk_thread::IsCurrent());
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->destroyed()) return;
    on_failure(std::move(exception));
  };
}

}  // namespace

void ConferenceClientImpl::JoinGroup(const std::string& group_id,
                                     const std::string& user_data,
                                     bool auto_join_group_audio,
                                     bool auto_leave_channel_audio,
                                     JoinGroupCallback on_success,
                                     FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::JoinGroup", this);
  JoinGroupCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl::JoinGroup->OnSuccess", std::move(on_success));
  FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl::JoinGroup->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // This lambda captures by reference and therefore depends on Invoke running it before it
  // returns. The answer handler inside outlives the call, so it captures its own copies. If the
  // client is already released, neither callback is called.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("JoinGroup"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (!self->CheckSignalingChannelOnline(failure)) return;
    if (self->RefuseUnsupportedRequest("JoinGroup", failure)) return;
    AnswerCallback answer = [weak, success, failure](sio::message::ptr message) {
      RTC_CHECK(sdk_thread::IsCurrent());
      std::shared_ptr<ConferenceClientImpl> client = weak.lock();
      if (!client || client->Released()) return;
      VELA_LOG(INFO) << "join group success, " << "response value: " << SioMessageToString(message);
      std::shared_ptr<GroupState> state = client->Groups();
      // The group object is required besides code and err_msg, because the list change below needs
      // its id. The value of code is not judged here but passed on in the result.
      if (!state || !HasCodeAndMessage(message) || !SioIs(message, "group", sio::message::flag_object)) {
        failure(MakeException(kErrorRequest, kInvalidGroupInfo));
        return;
      }
      std::shared_ptr<GroupInfo> group = client->ParseGroupInfo(SioMember(message, "group"));
      if (!group) {
        failure(MakeException(kErrorRequest, kInvalidGroupInfo));
        return;
      }
      // One record serves all joins: each answer overwrites it, and the application gets a pointer
      // to this same object. If the answer has no join_group_audio_success, the earlier value
      // stays.
      JoinGroupResult& result = *client->join_group_result_;
      if (SioIs(message, "join_group_audio_success", sio::message::flag_boolean)) {
        result.join_group_audio_success = SioBool(message, "join_group_audio_success");
      }
      result.err_msg = SioText(message, "err_msg");
      result.code = static_cast<int32_t>(SioInt(message, "code"));
      result.group = group;
      // The list version comes from the answer when it carries one.
      auto change = std::make_shared<GroupListChangeLog>();
      // With a local list version of 5, an answer without a version gives 6, which the list rule
      // accepts. A version in the answer is tested as for any pushed change: 6 is applied, 5 is
      // ignored, and 8 starts a list synchronisation without adding the group at this point.
      change->ver = SioIs(message, "group_list_ver", sio::message::flag_integer) ? SioInt(message, "group_list_ver")
                                                                                  : state->group_list_ver + 1;
      change->type = kGroupChangeUpdate;
      change->update_opt = std::make_shared<GroupListUpdateOpt>();
      change->update_opt->update_action = kGroupListActionAdd;
      change->update_opt->id = group->id;
      // Going through the common path keeps the version rule in one place and tells the observers
      // about the new group.
      client->OnGroupListChange(change, false);
      // The joined group takes the answer's record (copied: the result is shared).
      auto it = state->groups.find(group->id);
      // The group may be missing here if the list change was not applied. A record that already
      // has an id is left alone, so only a placeholder is filled. Without the copy, later group
      // changes would alter the record the application received.
      if (it != state->groups.end() && it->second->id.empty()) it->second = CopyGroup(group);
      success(client->join_group_result_);
    };
    self->signaling_channel_->JoinGroup(group_id, user_data, auto_join_group_audio, auto_leave_channel_audio,
                                        std::move(answer), GroupFailureRelay(weak, failure));
  });
}

void ConferenceClientImpl::LeaveGroup(const std::string& group_id,
                                      int32_t reason_code,
                                      bool auto_join_channel_audio,
                                      LeaveGroupCallback on_success,
                                      FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::LeaveGroup", this);
  LeaveGroupCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl::LeaveGroup->OnSuccess", std::move(on_success));
  FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl::LeaveGroup->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("LeaveGroup"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    std::shared_ptr<GroupState> state = self->Groups();
    // If the local record shows that the user is not a member, the method returns without sending
    // anything and without calling either callback. When the user or the group is not known
    // locally, this cannot be decided, so the request is sent.
    if (state && self->conference_info_ && self->conference_info_->self_participant) {
      const std::string user_id = self->conference_info_->self_participant->UserId();
      auto it = state->groups.find(group_id);
      if (it != state->groups.end() &&
          std::none_of(it->second->participants.begin(), it->second->participants.end(),
                       [&](const std::shared_ptr<GroupParticipant>& m) { return m && m->uid == user_id; })) {
        VELA_LOG(INFO) << "LeaveGroup: not a member of group " << group_id << ", nothing sent";
        return;
      }
    }
    if (self->RefuseUnsupportedRequest("LeaveGroup", failure)) return;
    AnswerCallback answer = [weak, success, failure](sio::message::ptr message) {
      RTC_CHECK(sdk_thread::IsCurrent());
      std::shared_ptr<ConferenceClientImpl> client = weak.lock();
      if (!client || client->Released()) return;
      // The handler fills the result and leaves the group table and its versions alone. The local
      // member list changes only through OnGroupChange.
      if (!client->Groups() || !HasCodeAndMessage(message)) {
        failure(MakeException(kErrorRequest, kInvalidGroupInfo));
        return;
      }
      LeaveGroupResult& result = *client->leave_group_result_;
      result.err_msg = SioText(message, "err_msg");
      result.code = static_cast<int32_t>(SioInt(message, "code"));
      if (SioIs(message, "join_channel_audio_success", sio::message::flag_boolean)) {
        result.join_channel_audio_success = SioBool(message, "join_channel_audio_success");
      }
      success(client->leave_group_result_);
    };
    self->signaling_channel_->LeaveGroup(group_id, reason_code, auto_join_channel_audio, std::move(answer),
                                         GroupFailureRelay(weak, failure));
  });
}

namespace {

// The answer handler of DismissGroup, ObserveAllGroups and UnObserveAllGroups.
AnswerCallback RequestResultAnswer(std::weak_ptr<ConferenceClientImpl> weak,
                                   std::function<std::shared_ptr<GroupRequestResult>(ConferenceClientImpl&)> record,
                                   GroupRequestCallback success,
                                   FailureCallback failure) {
  // The result record is fetched through a function at answer time, since a pointer taken earlier
  // could be null and a reference to the client could outlive it. A null record, as when groups
  // are disabled, is reported as a failure even if the answer is well formed.
  return [weak, record, success, failure](sio::message::ptr message) {
    RTC_CHECK(sdk_thread::IsCurrent());
    std::shared_ptr<ConferenceClientImpl> client = weak.lock();
    if (!client || client->destroyed()) return;
    std::shared_ptr<GroupRequestResult> result = record(*client);
    if (!result || !HasCodeAndMessage(message)) {
      failure(MakeException(kErrorRequest, kInvalidCodeErrMsg));
      return;
    }
    result->err_msg = SioText(message, "err_msg");
    result->code = static_cast<int32_t>(SioInt(message, "code"));
    success(result);
  };
}

}  // namespace

void ConferenceClientImpl::DismissGroup(const std::string& group_id,
                                        int32_t reason_code,
                                        GroupRequestCallback on_success,
                                        FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::DismissGroup", this);
  GroupRequestCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl::DismissGroup->OnSuccess", std::move(on_success));
  FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl::DismissGroup->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("DismissGroup"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (self->RefuseUnsupportedRequest("DismissGroup", failure)) return;
    // Called for its side effect: it creates dismiss_group_result_. Without it, a first request
    // made before any other group activity could find no record, and a good answer would be
    // reported as a failure.
    self->Groups();
    self->signaling_channel_->DismissGroup(
        group_id, reason_code,
        RequestResultAnswer(
            weak, [](ConferenceClientImpl& c) { return c.dismiss_group_result_; }, success, failure),
        GroupFailureRelay(weak, failure));
  });
}

// No observing state is kept in this method. Whatever changes then arrive pass through the same
// version rules as those of joined groups.
void ConferenceClientImpl::ObserveAllGroups(GroupRequestCallback on_success, FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::ObserveAllGroups", this);
  GroupRequestCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl::ObserveAllGroups->OnSuccess", std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::ObserveAllGroups->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("ObserveAllGroups"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (self->RefuseUnsupportedRequest("ObserveAllGroups", failure)) return;
    // Ensures that observe_all_groups_result_ exists before the answer handler asks for it.
    self->Groups();
    self->signaling_channel_->ObserveAllGroups(
        RequestResultAnswer(
            weak, [](ConferenceClientImpl& c) { return c.observe_all_groups_result_; }, success, failure),
        GroupFailureRelay(weak, failure));
  });
}

void ConferenceClientImpl::UnObserveAllGroups(GroupRequestCallback on_success, FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::UnObserveAllGroups", this);
  GroupRequestCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl::UnObserveAllGroups->OnSuccess", std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::UnObserveAllGroups->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("UnObserveAllGroups"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (self->RefuseUnsupportedRequest("UnObserveAllGroups", failure)) return;
    // The record for this answer is separate from the one for ObserveAllGroups, so a pointer given
    // out by one request is not overwritten by the other.
    self->Groups();
    self->signaling_channel_->UnobserveAllGroups(
        RequestResultAnswer(
            weak, [](ConferenceClientImpl& c) { return c.unobserve_all_groups_result_; }, success,
            failure),
        GroupFailureRelay(weak, failure));
  });
}

// Common end of SetGroupProperties and RemoveGroupProperties. The answer is not expected to carry
// the new properties; the ones from the request are applied locally once it has been accepted.
void ConferenceClientImpl::ApplyGroupPropertiesAnswer(const sio::message::ptr& message,
                                                      const std::string& group_id,
                                                      int32_t action,
                                                      std::unordered_map<std::string, std::string> properties,
                                                      const GroupPropertiesCallback& success,
                                                      const FailureCallback& failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<GroupState> state = Groups();
  if (!state || !HasCodeAndMessage(message)) {
    failure(MakeException(kErrorRequest, kInvalidGroupInfo));
    return;
  }
  const int32_t code = static_cast<int32_t>(SioInt(message, "code"));
  const std::string err_msg = SioText(message, "err_msg");
  if (code != 0) {
    // A refused request changes nothing locally.
    VELA_LOG(WARNING) << "Group properties request refused, group:" << group_id << ", code:" << code
                      << ", err_msg:" << err_msg;
    // The server's own text is preferred, and the fixed text only stands in when it is empty.
    failure(MakeException(kErrorRequest, err_msg.empty() ? "Group properties request refused" : err_msg));
    return;
  }
  group_properties_result_->err_msg = err_msg;
  group_properties_result_->code = code;
  auto it = state->groups.find(group_id);
  if (it != state->groups.end()) {
    auto change = std::make_shared<GroupChangeLog>();
    change->type = kGroupChangeUpdate;
    change->id = group_id;
    // Uses the current local version, so the properties change but the version does not. At
    // version 3 the change is applied as 3, and a pushed change with version 4 is still accepted
    // afterwards. Raising the version here would make that push look outdated.
    change->ver = it->second->ver;
    change->update_opt = std::make_shared<GroupUpdateOpt>();
    change->update_opt->update_action = action;
    change->update_opt->properties = std::move(properties);
    // True is needed because a change with the version already held would otherwise be ignored.
    // The observer tasks are posted before the success callback is called.
    OnGroupChange(change, true);
  } else {
    // The request succeeded even though there is no record to update, so success is still reported
    // below.
    VELA_LOG(WARNING) << "Group properties answer for group " << group_id << " that is not held locally";
  }
  success(group_properties_result_);
}

void ConferenceClientImpl::SetGroupProperties(const std::string& group_id,
                                              const std::unordered_map<std::string, std::string>& properties,
                                              GroupPropertiesCallback on_success,
                                              FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::SetGroupProperties", this);
  GroupPropertiesCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl::SetGroupProperties->OnSuccess", std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::SetGroupProperties->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("SetGroupProperties"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (self->RefuseUnsupportedRequest("SetGroupProperties", failure)) return;
    // group_id and properties are references to the caller's objects, which may be gone when the
    // answer arrives, hence the copies in the capture.
    AnswerCallback answer = [weak, group_id, properties, success, failure](sio::message::ptr message) {
      std::shared_ptr<ConferenceClientImpl> client = weak.lock();
      if (!client || client->Released()) return;
      client->ApplyGroupPropertiesAnswer(message, group_id, kGroupActionSetProperties, properties, success, failure);
    };
    // The channel is given an ordered map, so it receives the properties sorted by key.
    std::map<std::string, std::string> ordered(properties.begin(), properties.end());
    self->signaling_channel_->SetGroupProperties(group_id, ordered, std::move(answer),
                                                 GroupFailureRelay(weak, failure));
  });
}

void ConferenceClientImpl::RemoveGroupProperties(const std::string& group_id,
                                                 const std::vector<std::string>& keys,
                                                 GroupPropertiesCallback on_success,
                                                 FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::RemoveGroupProperties", this);
  GroupPropertiesCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl::RemoveGroupProperties->OnSuccess", std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::RemoveGroupProperties->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("RemoveGroupProperties"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (self->RefuseUnsupportedRequest("RemoveGroupProperties", failure)) return;
    std::unordered_map<std::string, std::string> removed;
    // Keys with empty values let a removal use the same property map as a set, since only the keys
    // are read when it is applied. Repeated keys collapse here, while the channel receives the
    // caller's list unchanged.
    for (const std::string& key : keys) removed[key] = std::string();
    AnswerCallback answer = [weak, group_id, removed, success, failure](sio::message::ptr message) {
      std::shared_ptr<ConferenceClientImpl> client = weak.lock();
      if (!client || client->Released()) return;
      client->ApplyGroupPropertiesAnswer(message, group_id, kGroupActionRemoveProperties, removed, success, failure);
    };
    self->signaling_channel_->RemoveGroupProperties(group_id, keys, std::move(answer),
                                                    GroupFailureRelay(weak, failure));
  });
}

// ---- Synchronisation answers ----------------------------------------------------------------

namespace {

// A template so that both synchronisation result records can be filled by the same code. The logs
// are only stored in the result; nothing here applies them to the group table.
template <class Result>
void ReadChangeLogs(const Node& message,
                    Result& result,
                    const std::function<std::shared_ptr<GroupInfo>(const Node&)>& parse_group) {
  // An absent key leaves the logs of the previous answer in place, while a present but empty array
  // clears them.
  if (!SioHas(message, "change_logs")) return;
  result.change_logs.clear();
  for (const Node& element : SioElements(SioMember(message, "change_logs"))) {
    auto logs = std::make_shared<GroupChangeLogs>();
    for (const Node& c : SioElements(SioMember(element, "group_list_change_logs"))) {
      logs->group_list_change_logs.push_back(ParseGroupListChange(c));
    }
    for (const Node& c : SioElements(SioMember(element, "group_change_logs"))) {
      logs->group_change_logs.push_back(ParseGroupChangeWith(c, parse_group));
    }
    result.change_logs.push_back(std::move(logs));
  }
}

}  // namespace

void ConferenceClientImpl::TriggerOnSyncData(sio::message::ptr result) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << " TriggerOnSyncData:data " << " " << SioMessageToString(result);
  if (!Groups()) return;
  SyncDataResult& record = *sync_data_result_;
  // The record is reused between answers, and only keys that are present overwrite it. An answer
  // without err_msg therefore leaves the earlier text.
  if (SioHas(result, "code")) record.code = static_cast<int32_t>(SioInt(result, "code"));
  if (SioHas(result, "err_msg")) record.err_msg = SioText(result, "err_msg");
  // More than parsing: ParseGroupFullSync also applies the data to the group table, reports the
  // differences and may request further groups.
  if (SioHas(result, "full_sync")) record.full_sync = ParseGroupFullSync(SioMember(result, "full_sync"));
  ReadChangeLogs(result, record, [this](const Node& n) { return ParseGroupInfo(n); });
}

void ConferenceClientImpl::TriggerOnSyncDataByIds(sio::message::ptr result) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << " TriggerOnSyncDataByIds:data " << " " << SioMessageToString(result);
  if (!Groups()) return;
  SyncDataByIdsResult& record = *sync_data_by_ids_result_;
  if (SioHas(result, "code")) record.code = static_cast<int32_t>(SioInt(result, "code"));
  if (SioHas(result, "err_msg")) record.err_msg = SioText(result, "err_msg");
  if (SioHas(result, "full_sync")) record.full_sync = ParseGroupFullSync(SioMember(result, "full_sync"));
  ReadChangeLogs(result, record, [this](const Node& n) { return ParseGroupInfo(n); });
  // The ids are only recorded, and groups named here are not removed from the table. Elements that
  // are not strings are skipped.
  if (SioHas(result, "not_found_ids")) {
    record.not_found_ids.clear();
    for (const Node& id : SioElements(SioMember(result, "not_found_ids"))) {
      if (id && id->get_flag() == sio::message::flag_string) record.not_found_ids.push_back(id->get_string());
    }
  }
}

// Parses a full synchronisation and applies it on the way. Group data comes before the list, so
// the versions taken from it are already in place when ApplyGroupListDataPage builds its request:
// a group raised from 3 to 5 by the data is then requested from 5, not from 3.
std::shared_ptr<GroupFullSync> ConferenceClientImpl::ParseGroupFullSync(const sio::message::ptr& message) {
  auto full = std::make_shared<GroupFullSync>();
  full->ver = SioInt(message, "ver");
  full->total_pages = static_cast<int32_t>(SioInt(message, "total_pages"));
  full->paging_seq = static_cast<int32_t>(SioInt(message, "paging_seq"));
  if (SioHas(message, "group_data")) {
    Node data = SioMember(message, "group_data");
    auto page = std::make_shared<GroupDataPage>();
    page->paging_seq = SioInt(data, "paging_seq");
    page->cur_page = static_cast<int32_t>(SioInt(data, "cur_page"));
    for (const Node& element : SioElements(SioMember(data, "group_infos"))) {
      // Malformed records are dropped, so ApplyGroupDataPage can dereference every element.
      if (std::shared_ptr<GroupInfo> group = ParseGroupInfo(element)) page->group_infos.push_back(std::move(group));
    }
    VELA_LOG(INFO) << vela::base::AddressText(this) << ": " << "  remoteGroupInfo size: " << page->group_infos.size();
    ApplyGroupDataPage(page->group_infos);
    full->group_data = page;
  }
  if (SioHas(message, "group_list_data")) {
    Node data = SioMember(message, "group_list_data");
    auto page = std::make_shared<GroupListDataPage>();
    page->paging_seq = SioInt(data, "paging_seq");
    page->cur_page = static_cast<int32_t>(SioInt(data, "cur_page"));
    for (const Node& id : SioElements(SioMember(data, "group_ids"))) {
      if (id && id->get_flag() == sio::message::flag_string) page->group_ids.push_back(id->get_string());
    }
    // The version of the whole synchronisation becomes the list version, as the list page has none
    // of its own here.
    ApplyGroupListDataPage(page->group_ids, full->ver);
    full->group_list_data = page;
  }
  return full;
}

// Brings held groups to the state of the page by expressing the differences as ordinary changes,
// so that observers hear about them. Records for groups not in the table are ignored, and held
// groups not on the page stay as they are.
void ConferenceClientImpl::ApplyGroupDataPage(const std::vector<std::shared_ptr<GroupInfo>>& records) {
  std::shared_ptr<GroupState> state = Groups();
  if (!state) return;
  std::unordered_map<std::string, std::shared_ptr<GroupInfo>> page;
  for (const auto& record : records) page[record->id] = record;
  std::vector<std::string> changed;
  for (const auto& [id, local] : state->groups) {
    auto it = page.find(id);
    // Any difference counts, not just a higher remote version; equal versions are taken to mean
    // equal contents.
    if (it != page.end() && local->ver != it->second->ver) changed.push_back(id);
  }
  // The ids were collected first so that no iteration over the table is under way while
  // OnGroupChange works on it.
  for (const std::string& id : changed) {
    auto local_it = state->groups.find(id);
    if (local_it == state->groups.end()) continue;
    // Points to the same object as the table. The changes below are all updates, which edit that
    // object in place, so the final assignments to local still reach the table. A replace would
    // put a new object in the slot and detach this pointer.
    const std::shared_ptr<GroupInfo> local = local_it->second;
    const std::shared_ptr<GroupInfo>& remote = page[id];
    std::unordered_map<std::string, std::string> to_set;
    std::unordered_map<std::string, std::string> to_remove;
    std::vector<std::shared_ptr<GroupParticipant>> to_add;
    std::vector<std::shared_ptr<GroupParticipant>> to_drop;
    // With local a=1, b=2, d=5 and remote a=1, b=3, c=4, the set is b=3, c=4 and the removal is d.
    // The equal a appears in neither, so observers see only real differences. All differences are
    // worked out before the first change is applied.
    for (const auto& [key, value] : remote->properties) {
      auto found = local->properties.find(key);
      if (found == local->properties.end() || found->second != value) to_set[key] = value;
    }
    for (const auto& [key, value] : local->properties) {
      if (!remote->properties.count(key)) to_remove[key] = std::string();
    }
    // Members are compared by uid alone. The sets serve for lookup only; the member objects
    // themselves come from the record that has them.
    std::set<std::string> local_uids;
    std::set<std::string> remote_uids;
    for (const auto& m : local->participants) local_uids.insert(m->uid);
    for (const auto& m : remote->participants) remote_uids.insert(m->uid);
    for (const auto& m : remote->participants) {
      if (!local_uids.count(m->uid)) to_add.push_back(m);
    }
    for (const auto& m : local->participants) {
      if (!remote_uids.count(m->uid)) to_drop.push_back(m);
    }
    // Sends up to four changes per group, all with the page's version. The first raises the local
    // version to it, so the later ones pass only because is_from_sync is true.
    auto apply = [&](int32_t action, auto fill) {
      auto change = std::make_shared<GroupChangeLog>();
      change->type = kGroupChangeUpdate;
      change->id = id;
      change->ver = remote->ver;
      change->update_opt = std::make_shared<GroupUpdateOpt>();
      change->update_opt->update_action = action;
      fill(*change->update_opt);
      OnGroupChange(change, true);
    };
    if (!to_set.empty()) apply(kGroupActionSetProperties, [&](GroupUpdateOpt& u) { u.properties = to_set; });
    if (!to_remove.empty()) apply(kGroupActionRemoveProperties, [&](GroupUpdateOpt& u) { u.properties = to_remove; });
    if (!to_add.empty()) apply(kGroupActionAddParticipants, [&](GroupUpdateOpt& u) { u.participants = to_add; });
    if (!to_drop.empty()) {
      apply(kGroupActionRemoveParticipants, [&](GroupUpdateOpt& u) { u.participants = to_drop; });
    }
    // A group whose members and properties already match still takes the
    // page's version, so that it is not requested again at the next sync.
    local->ver = remote->ver;
    // Completes a placeholder, which was created without an id or audio information. Values that
    // are already set are kept.
    if (local->id.empty()) local->id = remote->id;
    if (!local->audio_info) local->audio_info = remote->audio_info;
  }
}

// Brings the table in line with a list of ids. With local a at version 3 and b at version 2, and
// ids a and c, it adds c, deletes b and requests a from 3 and c from 0.
void ConferenceClientImpl::ApplyGroupListDataPage(const std::vector<std::string>& ids, int64_t list_ver) {
  std::shared_ptr<GroupState> state = Groups();
  if (!state) return;
  // The set removes repeated ids, so no group is added twice.
  const std::set<std::string> remote(ids.begin(), ids.end());
  std::map<std::string, int64_t> request;
  std::vector<std::string> to_add;
  std::vector<std::string> to_delete;
  for (const std::string& id : remote) {
    auto it = state->groups.find(id);
    request[id] = it == state->groups.end() ? 0 : it->second->ver;
    if (it == state->groups.end()) to_add.push_back(id);
  }
  for (const auto& [id, group] : state->groups) {
    // The ids are taken as the entire list: every held group they do not name is deleted.
    if (!remote.count(id)) to_delete.push_back(id);
  }
  auto apply = [&](int32_t action, const std::string& id) {
    auto change = std::make_shared<GroupListChangeLog>();
    // All changes carry the same list version. If it is lower than the local one,
    // OnGroupListChange ignores each of them and the table stays as it is.
    change->ver = list_ver;
    change->type = kGroupChangeUpdate;
    change->update_opt = std::make_shared<GroupListUpdateOpt>();
    change->update_opt->update_action = action;
    change->update_opt->id = id;
    OnGroupListChange(change, true);
  };
  for (const std::string& id : to_add) apply(kGroupListActionAdd, id);
  for (const std::string& id : to_delete) apply(kGroupListActionDelete, id);
  // Sent after the additions, because ApplyGroupDataPage fills only groups that are already in the
  // table. Groups that were held before are included with their version, so that they can be
  // brought up to date too.
  if (!request.empty() && consistency_protector_) {
    consistency_protector_->DoSyncDataByIds(kSyncTypeGroups, request, true, false);
  }
}

}  // namespace zuv::conference
