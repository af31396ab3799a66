/*
 * Keeps a mutex-guarded list of group records next to the local user's and the hall's ids, and
 * turns application calls into conference client requests that are answered later. A join, leave
 * or dismiss request sends an opening event and hands the client two callbacks; whichever runs
 * leads to a handler that tells the dispatcher and then sends a closing event with the elapsed
 * time. The join answer and the Apply... methods update the records, which the membership and
 * subscription checks read. Helpers ending in Locked expect the caller to hold mutex_; methods
 * that lock it themselves must not be called while it is held.
 */
#include "src/publish/engine_audio_group.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/client/conference_group_records.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

namespace {

// The system clock rather than a steady one, because the events carry this value as an absolute
// "date" as well as using it for durations.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::pair<int32_t, std::string> EngineAudioGroup::FailureOf(const std::unique_ptr<zuv::base::Exception>& error) {
  if (!error)
    return {-1, std::string()};
  // The exception's type serves as the code. It is not a server code, so the failure handlers pass
  // it to the application without the offset of ApplicationCode.
  return {static_cast<int32_t>(error->Type()), error->Message()};
}

// The object has to be owned by a shared_ptr: requests take weak_from_this(), which would be empty
// otherwise, and every answer would then be dropped. The constructor is private, so
// std::make_shared cannot be used here.
std::shared_ptr<EngineAudioGroup> EngineAudioGroup::Create(std::shared_ptr<EngineAudioGroupHost> host,
                                                           Options options) {
  return std::shared_ptr<EngineAudioGroup>(new EngineAudioGroup(std::move(host), std::move(options)));
}

EngineAudioGroup::EngineAudioGroup(std::shared_ptr<EngineAudioGroupHost> host, Options options)
    : host_(std::move(host)), options_(std::move(options)) {}

// Zero stays zero, so success remains recognisable. Otherwise the sum is formed in 64 bits and
// then clamped: 7 becomes 20007, while 2147483647 would give 2147503647 and is held at 2147483647.
int EngineAudioGroup::ApplicationCode(int32_t server_code) {
  if (server_code == 0)
    return 0;
  const int64_t code = static_cast<int64_t>(server_code) + kServerCodeOffset;
  return static_cast<int>(std::clamp<int64_t>(code, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max()));
}

int64_t EngineAudioGroup::Now() const { return options_.now_ms ? options_.now_ms() : WallClockMs(); }

void EngineAudioGroup::Send(const std::string& line) const {
  if (host_)
    host_->SendStatsEvent(line);
}

CompactJsonLine EngineAudioGroup::Event(const char* name) {
  CompactJsonLine line;
  line.Text("logCatgory", "room_stats").Text("module", "conference").Text("event", name);
  return line;
}

// Both times come from the caller, so the cost and the date rest on the same reading: start 1000
// and now 1250 give cost 250 and date 1250. The code is written as received, without the offset
// the application may see.
void EngineAudioGroup::SendAnswerEvent(const char* name, const std::string& group, int64_t start, int64_t now,
                                       int32_t code, const std::string& reason) const {
  Send(Event(name)
           .Text("attr_group", group)
           .Int("attr_cost", now - start)
           .Int("date", now)
           .Int("attr_code", code)
           .Text("attr_reason", reason)
           .Close());
}

// ---- Records ----------------------------------------------------------------

void EngineAudioGroup::Reset() {
  // The local user id is left as it is; the groups, the local stream and the hall's mix are
  // forgotten in one step.
  std::lock_guard<std::mutex> lock(mutex_);
  groups_.clear();
  local_stream_id_.clear();
  hall_label_.clear();
  hall_stream_id_.clear();
}

void EngineAudioGroup::SetLocalUserId(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_user_id_ = user_id;
}

void EngineAudioGroup::SetLocalStreamId(const std::string& stream_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_stream_id_ = stream_id;
}

void EngineAudioGroup::ClearLocalStreamId() {
  std::lock_guard<std::mutex> lock(mutex_);
  local_stream_id_.clear();
}

void EngineAudioGroup::SetHallStream(const std::string& label, const std::string& stream_id) {
  // Label and stream id change under one lock, so code holding the mutex cannot pair the label of
  // one mix with the stream of another.
  std::lock_guard<std::mutex> lock(mutex_);
  hall_label_ = label;
  hall_stream_id_ = stream_id;
}

// The pointer leads into groups_, so it is good only while the mutex stays held and until the
// vector next grows or loses an element. Null means the group is unknown.
EngineAudioGroup::GroupRecord* EngineAudioGroup::FindLocked(const std::string& group_id) {
  auto it = std::find_if(groups_.begin(), groups_.end(),
                         [&](const GroupRecord& r) { return r.group_id == group_id; });
  return it == groups_.end() ? nullptr : &*it;
}

bool EngineAudioGroup::IsMemberLocked(const std::string& user_id, const std::string& group_id) const {
  for (const auto& r : groups_) {
    // The first record with this id settles the answer. Ids are unique in groups_, since each
    // place that appends a record looks for the id first.
    if (r.group_id == group_id)
      return std::find(r.members.begin(), r.members.end(), user_id) != r.members.end();
  }
  return false;
}

bool EngineAudioGroup::InAnyGroupLocked(const std::string& user_id) const {
  return std::any_of(groups_.begin(), groups_.end(), [&](const GroupRecord& r) {
    return std::find(r.members.begin(), r.members.end(), user_id) != r.members.end();
  });
}

bool EngineAudioGroup::IsGroupMember(const std::string& user_id, const std::string& group_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return IsMemberLocked(user_id, group_id);
}

bool EngineAudioGroup::IsUserInAnyGroup(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return InAnyGroupLocked(user_id);
}

void EngineAudioGroup::RemoveGroupMembers(std::vector<std::string>& users) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One lock covers the whole list, so all users are judged against the same memberships. Calling
  // IsUserInAnyGroup here would lock the non-recursive mutex twice. Those who remain keep their
  // order.
  std::erase_if(users, [&](const std::string& u) { return InAnyGroupLocked(u); });
}

// Repeated notices are harmless: adding a known group keeps its members, stream and label, and
// removing an unknown one changes nothing. The search yields an iterator instead of using
// FindLocked because erase needs one.
void EngineAudioGroup::ApplyGroupListChange(bool added, const std::string& group_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(groups_.begin(), groups_.end(),
                         [&](const GroupRecord& r) { return r.group_id == group_id; });
  if (it != groups_.end()) {
    if (!added)
      groups_.erase(it);
    return;
  }
  if (added)
    groups_.push_back(GroupRecord{group_id, {}, {}, {}});
}

// Returns whether the member list really changed. With members a and b, a join of b and c appends
// only c and returns true; the same call again returns false. A record whose last member leaves
// stays in groups_ with an empty list.
bool EngineAudioGroup::ApplyMemberChange(bool joined, const std::string& group_id,
                                         const std::vector<std::string>& users) {
  if (users.empty())
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  GroupRecord* record = FindLocked(group_id);
  if (!joined) {
    if (!record)
      return false;
    bool removed = false;
    for (const auto& u : users) {
      auto it = std::find(record->members.begin(), record->members.end(), u);
      if (it != record->members.end()) {
        record->members.erase(it);
        removed = true;
      }
    }
    return removed;
  }
  // Members may be reported for a group that has no record yet. One is created with empty stream
  // and label, which a later join answer can fill in.
  if (!record) {
    groups_.push_back(GroupRecord{group_id, {}, {}, {}});
    // Taken after push_back, because growing the vector may move its elements.
    record = &groups_.back();
  }
  bool appended = false;
  for (const auto& u : users) {
    if (std::find(record->members.begin(), record->members.end(), u) == record->members.end()) {
      record->members.push_back(u);
      appended = true;
    }
  }
  return appended;
}

std::string EngineAudioGroup::GroupOfStream(const std::string& stream_id) {
  // An unset hall or group stream is stored as an empty string, so without this test an empty id
  // would match one of them and name a group by mistake.
  if (stream_id.empty())
    return std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_id == hall_stream_id_)
    return kHallId;
  for (const auto& r : groups_) {
    if (r.audio_stream_id == stream_id)
      return r.group_id;
  }
  return std::string();
}

std::vector<EngineAudioGroup::GroupRecord> EngineAudioGroup::Groups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return groups_;
}
std::string EngineAudioGroup::LocalUserId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_user_id_;
}
std::string EngineAudioGroup::LocalStreamId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_stream_id_;
}
std::string EngineAudioGroup::HallLabel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hall_label_;
}
std::string EngineAudioGroup::HallStreamId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hall_stream_id_;
}

// ---- Join, leave, dismiss ---------------------------------------------------------

std::shared_ptr<EngineConferenceClient> EngineAudioGroup::RequestClient(const std::string& group_id) const {
  if (group_id.empty() || group_id == kHallId)
    return nullptr;
  // This check also serves the answer handlers: host_ is const, so once a request has gone out it
  // is known to be non-null, and they call it without testing again. Alive() can change in the
  // meantime, so they do ask that anew.
  if (!host_ || !host_->Alive())
    return nullptr;
  return host_->ConferenceClient();
}

// Returning 0 means only that the request was handed to the client; the outcome comes through
// OnJoinAnswer or OnJoinFailure. With -1 neither an event nor a dispatcher call follows.
int EngineAudioGroup::JoinGroup(const std::string& group_id, const std::string& user_data) {
  VELA_LOG(INFO) << "JoinGroup: group:" << group_id << ", userdata:" << user_data;
  auto client = RequestClient(group_id);
  if (!client)
    return -1;
  const int64_t start = Now();
  // Sent before the client is called, so that it precedes the result event even if the answer
  // arrives at once on another thread.
  Send(Event("join_group").Text("attr_group", group_id).Text("attr_usrdata", user_data).Int("date", start).Close());
  // A weak pointer keeps a pending request from prolonging the object's life. The callback's
  // lock() then holds the object for as long as the handler runs.
  std::weak_ptr<EngineAudioGroup> weak = weak_from_this();
  client->JoinGroup(
      group_id, user_data, false, true,
      [weak, group_id, start](std::shared_ptr<zuv::conference::JoinGroupResult> answer) {
        if (auto self = weak.lock())
          self->OnJoinAnswer(group_id, start, answer);
      },
      FailureCallback([group_id, start](EngineAudioGroup& self, int32_t code, const std::string& message) {
        self.OnJoinFailure(group_id, start, code, message);
      }));
  return 0;
}

// Handles each answer the server gave, including refusals and a null answer, which counts as code
// -1. The order is: store the record, tell the application, leave the hall's audio on success,
// send the event.
void EngineAudioGroup::OnJoinAnswer(const std::string& requested, int64_t start,
                                    const std::shared_ptr<zuv::conference::JoinGroupResult>& answer) {
  if (!host_->Alive())
    return;
  const int64_t now = Now();
  const int32_t code = answer ? answer->code : -1;
  const std::string message = answer ? answer->err_msg : std::string();
  VELA_LOG(INFO) << "JoinGroup response: group:" << requested << ", code:" << code << ", msg:" << message;
  const zuv::conference::GroupInfo* info = answer ? answer->group.get() : nullptr;
  // The id in the answer takes precedence over the requested one, both for the record and in what
  // is reported; the requested id is used when no group info came.
  const std::string answered = info ? info->id : requested;
  std::vector<RtcEngineAudioGroupMember> members;
  if (info) {
    GroupRecord record;
    record.group_id = info->id;
    for (const auto& p : info->participants) {
      if (!p)
        continue;
      record.members.push_back(p->uid);
      RtcEngineAudioGroupMember m;
      m.userId = String(p->uid.c_str());
      m.userData = String(p->user_data.c_str());
      members.push_back(m);
    }
    // Audio info and its stream are both optional. Without them the label or the stream id stays
    // empty, which the record treats as no mix known.
    if (info->audio_info) {
      record.label = info->audio_info->label;
      if (info->audio_info->stream)
        record.audio_stream_id = info->audio_info->stream->Id();
    }
    VELA_LOG(INFO) << "audio id:" << record.audio_stream_id << ", label:" << record.label;
    // The lock ends with this block, before the dispatcher and LeaveHallAudio are called;
    // application code that calls back into this object would otherwise block on the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    // The answer replaces a known record as a whole, so members, stream and label gathered from
    // earlier notices give way to the server's list.
    if (GroupRecord* existing = FindLocked(record.group_id))
      *existing = std::move(record);
    else
      groups_.push_back(std::move(record));
  }
  if (auto dispatcher = host_->Dispatcher())
    dispatcher->OnAudioGroupJoinResult(RTC_FROM_HERE, ApplicationCode(code), message, answered, members);
  // Runs after the record is stored, so the new membership is already visible to the checks made
  // on the way.
  if (code == 0)
    LeaveHallAudio();
  SendAnswerEvent("join_group_result", answered, start, now, code, message);
}

// No answer came, so the records and the hall's audio stay untouched, and the application gets the
// requested id with an empty member list.
void EngineAudioGroup::OnJoinFailure(const std::string& requested, int64_t start, int32_t code,
                                     const std::string& message) {
  if (!host_->Alive())
    return;
  const int64_t now = Now();
  VELA_LOG(ERROR) << "JoinGroup failed to get response, group:" << requested << ", code:" << code
                  << ", msg:" << message;
  if (auto dispatcher = host_->Dispatcher())
    dispatcher->OnAudioGroupJoinResult(RTC_FROM_HERE, code, message, requested, {});
  SendAnswerEvent("join_group_failed", requested, start, now, code, message);
}

int EngineAudioGroup::LeaveGroup(const std::string& group_id) {
  VELA_LOG(INFO) << "LeaveGroup: group:" << group_id;
  auto client = RequestClient(group_id);
  if (!client)
    return -1;
  const int64_t start = Now();
  Send(Event("leave_group").Text("attr_group", group_id).Int("date", start).Close());
  // Whether the channel audio follows this group is settled when the request is made and carried
  // in the callback, so a subscription change before the answer does not alter it.
  const std::string followed_group = host_->SubscribedAudioGroup();
  const bool followed = !followed_group.empty() && followed_group == group_id;
  std::weak_ptr<EngineAudioGroup> weak = weak_from_this();
  client->LeaveGroup(
      group_id, 0, false,
      [weak, group_id, followed, start](std::shared_ptr<zuv::conference::LeaveGroupResult> answer) {
        if (auto self = weak.lock())
          self->OnLeaveAnswer(group_id, followed, start, answer ? answer->code : -1,
                              answer ? answer->err_msg : std::string());
      },
      FailureCallback([group_id, start](EngineAudioGroup& self, int32_t code, const std::string& message) {
        self.OnLeaveFailure(group_id, start, code, message);
      }));
  return 0;
}

// The code is not consulted before the subscription is switched: any answer ends the following of
// the group's mix. The empty stream id makes SwitchAudioSubscription ask with subscribe false. The
// record in groups_ is not edited here; ApplyMemberChange and ApplyGroupListChange do that.
void EngineAudioGroup::OnLeaveAnswer(const std::string& group_id, bool followed, int64_t start, int32_t code,
                                     const std::string& message) {
  if (!host_->Alive())
    return;
  const int64_t now = Now();
  VELA_LOG(INFO) << "LeaveGroup response: group:" << group_id << ", code:" << code << ", msg:" << message;
  // The channel audio that followed the group's mix stops first.
  if (followed)
    SwitchAudioSubscription(std::string());
  if (auto dispatcher = host_->Dispatcher())
    dispatcher->OnAudioGroupLeaveResult(RTC_FROM_HERE, ApplicationCode(code), message, group_id);
  host_->NotifyHallMemberList();
  SendAnswerEvent("leave_group_result", group_id, start, now, code, message);
}

// Unlike an answer, a failure leaves the channel audio subscription as it was and does not trigger
// a hall member notice.
void EngineAudioGroup::OnLeaveFailure(const std::string& group_id, int64_t start, int32_t code,
                                      const std::string& message) {
  if (!host_->Alive())
    return;
  const int64_t now = Now();
  VELA_LOG(ERROR) << "LeaveGroup failed to get response, group:" << group_id << ", code:" << code
                  << ", msg:" << message;
  if (auto dispatcher = host_->Dispatcher())
    dispatcher->OnAudioGroupLeaveResult(RTC_FROM_HERE, code, message, group_id);
  SendAnswerEvent("leave_group_failed", group_id, start, now, code, message);
}

int EngineAudioGroup::DismissGroup(const std::string& group_id) {
  VELA_LOG(INFO) << "DismissGroup: group:" << group_id;
  auto client = RequestClient(group_id);
  if (!client)
    return -1;
  const int64_t start = Now();
  Send(Event("dismiss_group").Text("attr_group", group_id).Int("date", start).Close());
  std::weak_ptr<EngineAudioGroup> weak = weak_from_this();
  client->DismissGroup(
      group_id, 0,
      [weak, group_id, start](std::shared_ptr<zuv::conference::GroupRequestResult> answer) {
        if (auto self = weak.lock())
          self->OnDismissAnswer(group_id, start, true, answer ? answer->code : -1,
                                answer ? answer->err_msg : std::string());
      },
      FailureCallback([group_id, start](EngineAudioGroup& self, int32_t code, const std::string& message) {
        self.OnDismissAnswer(group_id, start, false, code, message);
      }));
  return 0;
}

// Serves both callbacks. `ok` tells whether an answer arrived, not whether the dismissal
// succeeded: an answer with code 5 has ok true, is logged as a response and still refreshes the
// hall member list.
void EngineAudioGroup::OnDismissAnswer(const std::string& group_id, int64_t start, bool ok, int32_t code,
                                       const std::string& message) {
  if (!host_->Alive())
    return;
  const int64_t now = Now();
  if (ok)
    VELA_LOG(INFO) << "DismissGroup response: group:" << group_id << ", code:" << code << ", msg:" << message;
  else
    VELA_LOG(ERROR) << "DismissGroup failed to get response, group:" << group_id << ", code:" << code
                    << ", msg:" << message;
  // Dismiss codes reach the application unchanged.
  if (auto dispatcher = host_->Dispatcher())
    dispatcher->OnAudioGroupDismissResult(RTC_FROM_HERE, code, message, group_id);
  if (ok)
    host_->NotifyHallMemberList();
  SendAnswerEvent(ok ? "dismiss_group_result" : "dismiss_group_failed", group_id, start, now, code, message);
}

// ---- Rename --------------------------------------------------------------------

int EngineAudioGroup::SetGroupName(const std::string& group_id, const std::string& name) {
  // RequestClient is not used here, so an empty id or the hall's id is passed on to the client
  // instead of being refused.
  if (!host_ || !host_->Alive())
    return -1;
  auto client = host_->ConferenceClient();
  if (!client)
    return -1;
  VELA_LOG(INFO) << "SetGroupName:" << group_id << ", name:" << name;
  std::unordered_map<std::string, std::string> properties{{"name", name}};
  std::weak_ptr<EngineAudioGroup> weak = weak_from_this();
  // Shared by both callbacks, each of which holds its own copy. It captures the object weakly and
  // keeps the group and name by value, since the caller's strings may be gone when the answer
  // comes. The code is reported without an offset.
  auto report = [weak, group_id, name](bool ok, int32_t code, const std::string& message) {
    auto self = weak.lock();
    if (!self || !self->host_->Alive())
      return;
    if (ok)
      VELA_LOG(INFO) << "SetGroupName response: group:" << group_id << ", code:" << code << ", msg:" << message;
    else
      VELA_LOG(ERROR) << "SetGroupName failed to get response, group:" << group_id << ", code:" << code
                      << ", msg:" << message;
    if (auto dispatcher = self->host_->Dispatcher())
      dispatcher->OnSetGroupNameResult(RTC_FROM_HERE, code, message, group_id, name);
  };
  client->SetGroupProperties(
      group_id, properties,
      [report](std::shared_ptr<zuv::conference::GroupPropertiesResult> answer) {
        report(true, answer ? answer->code : -1, answer ? answer->err_msg : std::string());
      },
      [report](std::unique_ptr<zuv::base::Exception> error) {
        auto [code, message] = FailureOf(error);
        report(false, code, message);
      });
  return 0;
}

// ---- Channel audio ----------------------------------------------------------------

bool EngineAudioGroup::SwitchSubscriptionToGroup(const std::string& group_id) {
  VELA_LOG(INFO) << "SwitchSubscriptionToGroup: group:" << group_id;
  if (group_id.empty())
    return false;
  const std::string user = LocalUserId();
  // Without a local user id membership cannot be decided, so the switch is refused.
  if (user.empty())
    return false;
  std::string target;
  if (group_id == kHallId) {
    // The hall's audio is open only to a user who is in no group, and a group's audio only to its
    // members.
    if (IsUserInAnyGroup(user))
      return false;
    target = kChannelAudio;
  } else {
    if (!IsGroupMember(user, group_id))
      return false;
    // IsGroupMember has released the lock by now, so the record may have vanished since and is
    // looked up again. This lock ends with the branch; SwitchAudioSubscription takes it anew
    // through GroupOfStream.
    std::lock_guard<std::mutex> lock(mutex_);
    if (const GroupRecord* record = FindLocked(group_id))
      target = record->audio_stream_id;
  }
  return SwitchAudioSubscription(target) == 0;
}

// The stream id decides the direction: non-empty subscribes to that stream, empty unsubscribes.
// The event goes out before the host is asked, and 0 says only that it was asked.
int EngineAudioGroup::SwitchAudioSubscription(const std::string& stream_id) {
  if (!host_ || !host_->Alive() || !host_->ConferenceClient())
    return -1;
  const bool subscribe = !stream_id.empty();
  Send(Event("switch_audio")
           .Text("attr_subscribe", subscribe ? "true" : "false")
           .Text("attr_group", GroupOfStream(stream_id))
           .Text("attr_streamid", stream_id)
           .Int("date", Now())
           .Close());
  host_->SubscribeAllRemoteAudioStreamsInternal(subscribe, stream_id);
  return 0;
}

// Called after a successful join. The host is asked directly instead of through
// SwitchAudioSubscription, so no switch_audio event is sent, and only if the hall is what the
// channel audio follows now; a subscription to a group is kept.
void EngineAudioGroup::LeaveHallAudio() {
  if (!host_ || !host_->Alive())
    return;
  host_->NotifyHallMemberList();
  if (host_->SubscribedAudioGroup() == kHallId)
    host_->SubscribeAllRemoteAudioStreamsInternal(false, kChannelAudio);
  VELA_LOG(INFO) << "MixAudioToGroup: group:" << kHallId << ", mix:false";
  // Takes the local audio out of the hall's mix whether or not the hall was being listened to. The
  // result is not passed on, as this method returns nothing.
  MixLocalAudio(false, kHallId);
}

}  // namespace vela::rtc
