/*
 * Keeps the local picture of a conference, its participants and streams, in step with the version
 * numbers the server puts on its events. Public calls post tasks to the consistency protector's
 * queue, where an event carrying the next version is applied, an older one is skipped, and one
 * that leaves a gap is held or triggers a refresh. A refresh asks the server for entry versions,
 * compares them with a snapshot of the picture, fetches what differs, feeds it through the
 * callbacks given at construction, and then moves the version and drains the held events. Requests
 * block the running task until an answer, a timeout or Stop, so answers have to come in from
 * another thread or from within the send call. The per-kind state has no lock of its own and
 * relies on these tasks running one at a time; mutex_ covers the stop flag and the acknowledgement
 * state.
 */
#include "sdk/conference/protector/consistency_protector.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <json/value.h>
#include <json/writer.h>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/protector/observer_proxy.h"
#include "sdk/conference/protector/participant.h"

namespace zuv::conference {

namespace {

using zuv::base::SdkThread;
using Impl = ConferenceInfoConsistencyProtectorImpl;

constexpr char kFile[] = "talk/zuv/sdk/conference/conference_info_consistency_protector";
// At most this many events wait per kind.
constexpr size_t kMaxHeldEvents = 64;
// Floor for the hold time read from the config: a configured 0 or 50 gives 100 ms, while 500 stays
// 500.
constexpr int32_t kMinProtectTimeoutMs = 100;

// These words are part of the protocol, not just of the log: RefreshConferenceInfo builds
// "query-participants-ver" and "query-participants" from them and looks up the answer's array
// member under the same word.
const char* KindName(bool participants) {
  return participants ? "participants" : "streams";
}

// ---- Reading and building message trees ------------------------------------

const sio::message::ptr* Member(const sio::message::ptr& object, const char* key) {
  // A null object, a node that is not an object, a missing key and a null value all end as
  // nullptr, which lets the readers be chained without checks in between. The pointer returned
  // points into the object's own map, so it must not outlive the tree.
  if (!object || object->get_flag() != sio::message::flag_object) return nullptr;
  const auto& members = object->get_map();
  auto it = members.find(key);
  if (it == members.end() || !it->second) return nullptr;
  return &it->second;
}

// Gives 0 for a missing member and for one of another kind, a double or a numeric string included.
// Callers lean on that: a version of 0 counts as untracked in an event and as a bad answer in a
// refresh.
int64_t IntMember(const sio::message::ptr& object, const char* key) {
  const sio::message::ptr* node = Member(object, key);
  return node && (*node)->get_flag() == sio::message::flag_integer ? (*node)->get_int() : 0;
}

std::string StringMember(const sio::message::ptr& object, const char* key) {
  const sio::message::ptr* node = Member(object, key);
  return node && (*node)->get_flag() == sio::message::flag_string ? (*node)->get_string()
                                                                  : std::string();
}

// The array member, or empty when missing or of another kind.
sio::message::ptr ArrayMember(const sio::message::ptr& object, const char* key) {
  const sio::message::ptr* node = Member(object, key);
  return node && (*node)->get_flag() == sio::message::flag_array ? *node : nullptr;
}

// Null when the member is missing or is not an object; the other readers accept that null as their
// object.
sio::message::ptr ObjectMember(const sio::message::ptr& object, const char* key) {
  const sio::message::ptr* node = Member(object, key);
  return node && (*node)->get_flag() == sio::message::flag_object ? *node : nullptr;
}

// An empty list gives an empty array node, not null.
sio::message::ptr IdArray(const std::vector<std::string>& ids) {
  sio::message::ptr array = sio::array_message::create();
  auto& elements = array->get_vector();
  elements.reserve(ids.size());
  for (const std::string& id : ids) elements.push_back(sio::string_message::create(id));
  return array;
}

// Builds the body shared by the version and the info queries; for the ids a and b it is {"ids":
// ["a", "b"]}.
sio::message::ptr IdsRequest(const std::vector<std::string>& ids) {
  sio::message::ptr request = sio::object_message::create();
  request->get_map()["ids"] = IdArray(ids);
  return request;
}

// Log rendering of a tree: compact JSON, secrets masked.
Json::Value ToJson(const sio::message::ptr& node, std::string_view key) {
  // A null node becomes JSON null, so a tree with gaps can still be logged.
  if (!node) return Json::Value();
  switch (node->get_flag()) {
    case sio::message::flag_integer:
      return Json::Value(static_cast<Json::Int64>(node->get_int()));
    case sio::message::flag_double:
      return Json::Value(node->get_double());
    case sio::message::flag_string:
      // The decision rests on the member name handed down by the caller, so a new sensitive field
      // has to be added here by name before it is masked in the log.
      if (key == "token" || key == "reconnectionTicket") return Json::Value("******");
      if (key == "sdp" || key == "sdpOffer" || key == "sdpAnswer") return Json::Value("......");
      return Json::Value(node->get_string());
    case sio::message::flag_boolean:
      return Json::Value(node->get_bool());
    case sio::message::flag_array: {
      Json::Value array(Json::arrayValue);
      // An array passes its own key on to its elements, so strings in an array named "token" are
      // masked like a single one.
      for (const auto& element : node->get_vector()) array.append(ToJson(element, key));
      return array;
    }
    case sio::message::flag_object: {
      Json::Value object(Json::objectValue);
      for (const auto& [name, child] : node->get_map()) object[name] = ToJson(child, name);
      return object;
    }
    // Node kinds without a case above are logged as null and their content is lost from the log.
    default:
      return Json::Value();
  }
}

std::string JsonText(const sio::message::ptr& node) {
  if (!node) return "null";
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the whole tree on one line.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, ToJson(node, ""));
}

std::string IdListText(const std::vector<std::string>& ids) {
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) text += ", ";
    text += ids[i];
  }
  return text + "]";
}

// Versions that take no part in the ordering. An event with one of them is applied at once and
// leaves the stored version alone; since IntMember gives 0 for a missing member, an event without
// "total_ver" falls in this group.
bool Untracked(int64_t v) {
  return v == 0 || v == -999;
}

}  // namespace

// Per kind: the held events and whether a failed refresh is still owed.
struct Impl::KindState {
  // Keyed and ordered by version, so begin() is the oldest held event and a version occurs once.
  std::map<int64_t, HeldInfoEvent> held;
  bool refresh_owed = false;
  // The last refresh: the versions it moved over, (from, to], and the
  // entries it looked at (asked, listed in the version answer, or removed).
  // An event of that range about another entry arrives late but is not
  // stale: the refresh did not see it.
  int64_t refreshed_from = 0;
  // Example: a refresh from 10 to 15 leaves from = 10 and to = 15. An event with version 12 that
  // arrives afterwards is applied when its entry is not in refreshed_ids, and skipped when it is;
  // see Skip.
  int64_t refreshed_to = 0;
  std::unordered_set<std::string> refreshed_ids;
};

// The local entries of one kind as (id, version), in container order, with a
// hash index (first entry of each id).
struct Impl::Snapshot {
  // Whether the entries came from the by-id map or from the list; CalculateInfoVersionDiff picks
  // its removal rule by it.
  bool keyed = false;
  std::vector<std::pair<std::string, int64_t>> entries;
  // The views point at the id strings inside entries. Entries must therefore be complete before
  // the index is built and stay unchanged afterwards, and a snapshot must not be copied, as the
  // copy's index would still point into the source.
  std::unordered_map<std::string_view, int64_t> index;

  template <class Container, class Read>
  void Fill(const Container& container, Read read) {
    entries.reserve(container.size());
    for (const auto& element : container) {
      // An entry for which read gives nothing, here a null pointer in the container, is left out
      // and so counts as not held locally.
      if (auto entry = read(element)) entries.push_back(std::move(*entry));
    }
    index.reserve(entries.size());
    // emplace keeps the value already there, so with a repeated id the first entry's version is
    // the one compared.
    for (const auto& [id, version] : entries) index.emplace(id, version);
  }
};

// What separates the picture from the server: ids unknown here, ids whose version differs, and ids
// to take out of the picture.
struct Impl::Diff {
  Ids need_add;
  Ids need_update;
  Ids need_remove;
};

ConferenceInfoConsistencyProtectorImpl::ConferenceInfoConsistencyProtectorImpl(
    std::shared_ptr<ConferenceInfo> info,
    SendMessageFunction send_message,
    InfoFunction on_participant_added,
    IdFunction on_participant_removed,
    InfoFunction on_stream_added,
    StreamUpdateFunction on_stream_updated,
    IdFunction on_stream_removed,
    InfoFunction on_sync_data,
    InfoFunction on_sync_data_by_ids,
    const std::shared_ptr<vela::media::MvxConfig>& config)
    : info_(std::move(info)),
      send_message_(std::move(send_message)),
      on_participant_added_(std::move(on_participant_added)),
      on_participant_removed_(std::move(on_participant_removed)),
      on_stream_added_(std::move(on_stream_added)),
      on_stream_updated_(std::move(on_stream_updated)),
      on_stream_removed_(std::move(on_stream_removed)),
      on_sync_data_(std::move(on_sync_data)),
      on_sync_data_by_ids_(std::move(on_sync_data_by_ids)),
      config_(config),
      participant_state_(std::make_unique<KindState>()),
      stream_state_(std::make_unique<KindState>()) {
  // Construction off the SDK thread, or without a picture, ends the process. The other methods use
  // info_ without a null check on the strength of the second check.
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(info_) << "the protector needs the conference picture";
  VELA_LOG(INFO) << "ConferenceInfoConsistencyProtectorImpl::ctor";
  // A config passed in wins over the process-wide one. The hold time is read once here, so a later
  // config change does not reach this object's protect_timeout_ms_.
  std::shared_ptr<vela::media::MvxConfig> cfg = config_ ? config_ : vela::media::GetMvxConfig();
  int32_t delay = cfg->WithLock(
      [](const vela::media::MvxConfig& c) { return c.kSdkTrialConfig.max_protect_delay_ms; });
  protect_timeout_ms_ = std::max(delay, kMinProtectTimeoutMs);
  // Shared rather than a plain member because the acknowledgement callbacks keep a reference to it
  // and may run after this object is gone.
  mutex_ = std::make_shared<std::mutex>();
}

ConferenceInfoConsistencyProtectorImpl::~ConferenceInfoConsistencyProtectorImpl() {
  VELA_LOG(INFO) << "ConferenceInfoConsistencyProtectorImpl::dtor";
}

// ---- Posting -------------------------------------------------------------------

void Impl::PostTask(const char* function, std::function<void(Impl&)> task) {
  // A queued task holds a weak reference, so it does not prolong the protector's life: if the
  // object is gone when the task comes up, the task does nothing. While the task runs, the locked
  // pointer keeps the object alive. This needs an object owned by a shared_ptr, as weak_from_this
  // is empty otherwise.
  std::weak_ptr<Impl> weak_self = weak_from_this();
  SdkThread::PostToConsistencyProtector(rtc::Location(function, kFile),
                                        [weak_self, task = std::move(task)]() {
                                          if (std::shared_ptr<Impl> self = weak_self.lock())
                                            task(*self);
                                        });
}

// Same lifetime rule as PostTask, with a delay. There is no way to cancel such a task, so
// CheckTimeout has to verify on arrival that its reason still stands.
void Impl::PostDelayedTask(const char* function, std::function<void(Impl&)> task, int delay_ms) {
  std::weak_ptr<Impl> weak_self = weak_from_this();
  SdkThread::PostToConsistencyProtector(rtc::Location(function, kFile),
                                        [weak_self, task = std::move(task)]() {
                                          if (std::shared_ptr<Impl> self = weak_self.lock())
                                            task(*self);
                                        },
                                        delay_ms);
}

void Impl::DoSync(int64_t participants_ver,
                  int64_t streams_ver,
                  const Ids& participant_ids,
                  const Ids& stream_ids) {
  // Counting entries takes both picture locks, so it is done just when the line would be logged.
  // The locks are taken one after the other, not nested, which means the two counts need not
  // belong to the same moment.
  if (rtc::LogMessage::GetMinLogSeverity() <= rtc::LS_INFO) {
    size_t participants = 0;
    size_t streams = 0;
    {
      std::lock_guard<std::mutex> lock(info_->participants_mutex);
      participants = info_->participants.size();
    }
    {
      std::lock_guard<std::mutex> lock(info_->streams_mutex);
      streams = info_->streams.size();
    }
    VELA_LOG(INFO) << "DoSync, participants{latest:" << participants_ver
                   << ", current:" << info_->participant_version.load()
                   << "}, streams{latest:" << streams_ver
                   << ", current:" << info_->stream_version.load() << "}, "
                   << participant_ids.size() << " " << stream_ids.size()
                   << ", Participants:" << participants << ", streams:" << streams;
  }
  // The id lists are captured by value because the caller's references may be gone by the time the
  // task runs.
  PostTask("DoSync", [participants_ver, streams_ver, participant_ids, stream_ids](Impl& self) {
    self.DoSyncTask(participants_ver, streams_ver, participant_ids, stream_ids);
  });
}

void Impl::DoSyncData(int32_t type,
                      int64_t ver,
                      const std::string& id,
                      bool force_full_sync,
                      bool support_paging_sync) {
  PostTask("DoSyncData", [type, ver, id, force_full_sync, support_paging_sync](Impl& self) {
    self.DoSyncDataTask(type, ver, id, force_full_sync, support_paging_sync);
  });
}

void Impl::DoSyncDataByIds(int32_t type,
                           const std::map<std::string, int64_t>& ids,
                           bool force_full_sync,
                           bool support_paging_sync) {
  PostTask("DoSyncDataByIds", [type, ids, force_full_sync, support_paging_sync](Impl& self) {
    self.DoSyncDataByIdsTask(type, ids, force_full_sync, support_paging_sync);
  });
}

void Impl::ProtectForParticipantEvent(Callback callback,
                                      const std::string& task_name,
                                      sio::message::ptr data,
                                      const Ids& ids) {
  // Refresh-first handling: the final false selects HandleEventRefreshFirst, where a gap asks the
  // server at once. The closure is mutable because it moves the event out, so it can be run just
  // once.
  PostTask("ProtectForParticipantEvent",
           [event = HeldInfoEvent{std::move(callback), task_name, std::move(data), ids, nullptr}](
               Impl& self) mutable { self.HandleEvent(Kind::kParticipants, std::move(event), false); });
}

void Impl::ProtectForStreamEvent(Callback callback,
                                 const std::string& task_name,
                                 sio::message::ptr data,
                                 const Ids& ids,
                                 Callback on_skip) {
  // Unlike participant events, a stream event carries on_skip, which tells its sender that the
  // event was discarded as stale or dropped for lack of room.
  PostTask("ProtectForStreamEvent",
           [event = HeldInfoEvent{std::move(callback), task_name, std::move(data), ids,
                                  std::move(on_skip)}](Impl& self) mutable {
             self.HandleEvent(Kind::kStreams, std::move(event), false);
           });
}

void Impl::ProtectForParticipantEvent2(Callback callback,
                                       const std::string& task_name,
                                       sio::message::ptr data,
                                       const Ids& ids) {
  // Hold-first handling: the final true selects HandleEventHoldFirst, which gives the missing
  // versions protect_timeout_ms_ to arrive before the server is asked.
  PostTask("ProtectForParticipantEvent2",
           [event = HeldInfoEvent{std::move(callback), task_name, std::move(data), ids, nullptr}](
               Impl& self) mutable { self.HandleEvent(Kind::kParticipants, std::move(event), true); });
}

void Impl::ProtectForStreamEvent2(Callback callback,
                                  const std::string& task_name,
                                  sio::message::ptr data,
                                  const Ids& ids,
                                  Callback on_skip) {
  PostTask("ProtectForStreamEvent2",
           [event = HeldInfoEvent{std::move(callback), task_name, std::move(data), ids,
                                  std::move(on_skip)}](Impl& self) mutable {
             self.HandleEvent(Kind::kStreams, std::move(event), true);
           });
}

// Releases a task blocked in SendMessageWithAck. The flag is not reset in this file, so later
// requests return null without waiting for their answer. Queued tasks still run, and events that
// need no request are still applied.
void Impl::Stop() {
  VELA_LOG(INFO) << "ConferenceInfoConsistencyProtectorImpl::Stop";
  // Copied under the lock and notified after it is released, so the woken thread does not run
  // straight into a held mutex. It is null when no request is being waited for.
  std::shared_ptr<std::condition_variable> waiter;
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    stopped_ = true;
    waiter = ack_waiter_;
  }
  if (waiter) waiter->notify_all();
}

size_t Impl::held_participant_events() const {
  return participant_state_->held.size();
}

size_t Impl::held_stream_events() const {
  return stream_state_->held.size();
}

bool Impl::stopped() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return stopped_;
}

// ---- Acknowledged send ---------------------------------------------------------

sio::message::ptr Impl::SendMessageWithAck(const std::string& name, sio::message::ptr message) {
  // Turns the callback-style send into a blocking call. The callbacks and the waiting thread share
  // a Completion; the result is the answer on success and null on failure, timeout or stop, with
  // the reason in the log alone.
  struct Completion {
    int status = 0;  // 0 open, 1 acknowledged, -1 failed
    sio::message::ptr answer;
    std::unique_ptr<zuv::base::Exception> error;
  };
  auto state = std::make_shared<Completion>();
  auto waiter = std::make_shared<std::condition_variable>();
  // The callbacks capture this copy and not `this`, so an answer that arrives after the timeout,
  // or after the protector is destroyed, still finds a live mutex and a live Completion.
  std::shared_ptr<std::mutex> mutex = mutex_;

  MessageCallback on_success = [state, waiter, mutex](sio::message::ptr answer) {
    {
      std::lock_guard<std::mutex> lock(*mutex);
      // The first outcome wins; a second acknowledgement, or a failure after a success, is
      // ignored.
      if (state->status != 0) return;
      state->status = 1;
      state->answer = std::move(answer);
      state->error.reset();
    }
    waiter->notify_all();
  };
  FailureCallback on_failure = [state, waiter, mutex](std::unique_ptr<zuv::base::Exception> error) {
    {
      std::lock_guard<std::mutex> lock(*mutex);
      if (state->status != 0) return;
      state->status = -1;
      state->answer.reset();
      state->error = std::move(error);
    }
    waiter->notify_all();
  };

  RTC_CHECK(send_message_) << "no send function";
  // Sent without holding the mutex: a send function that calls back before it returns would
  // otherwise deadlock, since the callbacks lock the same mutex.
  send_message_(name, std::move(message), std::move(on_success), std::move(on_failure));

  const int32_t timeout_ms = ack_timeout_ms_.load();
  std::unique_lock<std::mutex> lock(*mutex_);
  ack_waiter_ = waiter;
  // One deadline for the whole wait. A spurious wake-up goes round the loop with the time that is
  // left, not with a fresh timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the first wait, so an answer that came in between the send and
  // the lock is seen and its notification is not missed.
  while (!stopped_ && state->status == 0) {
    // A timeout counts just when nothing else has happened: if the answer or Stop got in before
    // the lock was taken again, the loop condition ends the wait and the code below decides.
    if (waiter->wait_until(lock, deadline) == std::cv_status::timeout && !stopped_ &&
        state->status == 0) {
      ack_waiter_.reset();
      lock.unlock();
      VELA_LOG(ERROR) << "wait message:" << name << " ack more then " << timeout_ms / 1000
                      << " seconds";
      return nullptr;
    }
  }
  ack_waiter_.reset();
  // Stop takes precedence here, so an answer that arrived together with it is discarded and the
  // caller sees a cancelled request.
  if (stopped_ || state->status == 0) {
    lock.unlock();
    VELA_LOG(ERROR) << "send message:" << name << " cancelled";
    return nullptr;
  }
  if (state->status == 1) return state->answer;
  std::unique_ptr<zuv::base::Exception> error = std::move(state->error);
  lock.unlock();
  if (error) {
    VELA_LOG(ERROR) << "send message:" << name << " failed" << ", error code:"
                    << static_cast<int32_t>(error->Type()) << ", msg:" << error->Message();
  } else {
    VELA_LOG(ERROR) << "send message:" << name << " failed";
  }
  return nullptr;
}

// ---- Picture access -------------------------------------------------------------

Impl::KindState& Impl::StateOf(Kind kind) {
  return kind == Kind::kParticipants ? *participant_state_ : *stream_state_;
}

// A reference to the picture's own atomic, so a store through it is visible to other readers of
// the picture straight away.
std::atomic<int64_t>& Impl::VersionOf(Kind kind) {
  return kind == Kind::kParticipants ? info_->participant_version : info_->stream_version;
}

// Read from the config on each call, so a change of the setting takes effect from the next task
// on.
bool Impl::OptRegularConf() const {
  std::shared_ptr<vela::media::MvxConfig> cfg = config_ ? config_ : vela::media::GetMvxConfig();
  return cfg->WithLock([](const vela::media::MvxConfig& c) {
    return c.kSdkTrialConfig.optimize_regular_conference;
  });
}

// Chooses between the by-id maps and the lists of the picture for DoSync and for the retry of an
// owed refresh. The regular-conference setting alone is enough, even without protocol v2; the
// removal rule then still follows the protocol.
bool Impl::UseKeyedContainer() const {
  return (info_->keyed_refresh && info_->conf_protocol_v2) || OptRegularConf();
}

// Copies the container under its lock and reads versions and builds the index after the lock is
// released, so other users of the picture wait just for the copy.
Impl::Snapshot Impl::TakeSnapshot(Kind kind, bool keyed) const {
  Snapshot snapshot;
  snapshot.keyed = keyed;
  if (kind == Kind::kParticipants) {
    auto read = [](const auto& participant) -> std::optional<std::pair<std::string, int64_t>> {
      if (!participant) return std::nullopt;
      // Participants are compared by Version() and streams by CreationVersion(); these have to
      // match what the server sends as "ver", or the entry is fetched again as changed.
      return std::make_pair(participant->Id(), participant->Version());
    };
    if (keyed) {
      std::unordered_map<std::string, ConferenceInfo::ParticipantPtr> copy;
      {
        std::lock_guard<std::mutex> lock(info_->participants_mutex);
        copy = info_->participants_by_id;
      }
      // The map's keys are the ids the picture knows the entries by.
      snapshot.entries.reserve(copy.size());
      // A null pointer in the map keeps its id with version 0, so a nonzero server version puts it
      // in need_update. In the list form below, a null entry is dropped and the server's entry
      // lands in need_add instead.
      for (const auto& [id, participant] : copy)
        snapshot.entries.emplace_back(id, participant ? participant->Version() : 0);
      snapshot.index.reserve(snapshot.entries.size());
      for (const auto& [id, version] : snapshot.entries) snapshot.index.emplace(id, version);
    } else {
      std::vector<ConferenceInfo::ParticipantPtr> copy;
      {
        std::lock_guard<std::mutex> lock(info_->participants_mutex);
        copy = info_->participants;
      }
      snapshot.Fill(copy, read);
    }
  } else {
    auto read = [](const auto& stream) -> std::optional<std::pair<std::string, int64_t>> {
      if (!stream) return std::nullopt;
      return std::make_pair(stream->Id(), stream->CreationVersion());
    };
    if (keyed) {
      std::unordered_map<std::string, ConferenceInfo::StreamPtr> copy;
      {
        std::lock_guard<std::mutex> lock(info_->streams_mutex);
        copy = info_->streams_by_id;
      }
      snapshot.entries.reserve(copy.size());
      for (const auto& [id, stream] : copy)
        snapshot.entries.emplace_back(id, stream ? stream->CreationVersion() : 0);
      snapshot.index.reserve(snapshot.entries.size());
      for (const auto& [id, version] : snapshot.entries) snapshot.index.emplace(id, version);
    } else {
      std::vector<ConferenceInfo::StreamPtr> copy;
      {
        std::lock_guard<std::mutex> lock(info_->streams_mutex);
        copy = info_->streams;
      }
      snapshot.Fill(copy, read);
    }
  }
  return snapshot;
}

// ---- Event protection ------------------------------------------------------------

namespace {

// Total version of the kind after this event; it is compared with the picture's participant or
// stream version, not with the version of a single entry.
int64_t EventVersion(const sio::message::ptr& data) {
  return IntMember(data, "total_ver");
}

// The entry an event is about: "id" of its object "data" (a stream added, a
// participant joined), else its own "id" (a stream removed or updated), else
// a text "data" (a participant left); empty when it names none.
std::string EventSubject(const sio::message::ptr& event) {
  // When "data" is text, ObjectMember gives null and StringMember turns that into an empty string,
  // so the search goes on to the next place.
  std::string id = StringMember(ObjectMember(event, "data"), "id");
  if (id.empty()) id = StringMember(event, "id");
  if (id.empty()) id = StringMember(event, "data");
  return id;
}

// Keeps the order of first appearance and leaves out empty ids, which stand for an event that
// names no entry.
void AddUnique(std::vector<std::string>& ids, std::string id) {
  if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

}  // namespace

void Impl::Apply(HeldInfoEvent& event) {
  if (event.callback) event.callback();
}

void Impl::Skip(Kind kind, HeldInfoEvent& event, int64_t v) {
  const KindState& state = StateOf(kind);
  // The lower bound is exclusive and the upper inclusive, as version refreshed_from was already in
  // the picture before the refresh. With a refresh from 10 to 15, versions 11 to 15 qualify.
  if (v > state.refreshed_from && v <= state.refreshed_to) {
    const std::string subject = EventSubject(event.data);
    if (!subject.empty() && !state.refreshed_ids.count(subject)) {
      VELA_LOG(INFO) << "apply " << event.task_name << ", version:" << v
                     << ", its entry was not part of the refresh to version:" << state.refreshed_to;
      // Applied without SetVersion, because the stored version has already passed this event and
      // must not go back.
      Apply(event);
      return;
    }
  }
  VELA_LOG(WARNING) << "skip " << event.task_name
                    << ", expected version:" << VersionOf(kind).load() + 1 << ", but receive:" << v;
  // on_skip runs for events that are really discarded; the late event applied above returns before
  // reaching it.
  if (kind == Kind::kStreams && event.on_skip) event.on_skip();
}

// A plain store without a comparison. The callers keep the version from going back: they pass
// either exactly the current version plus one or, after a refresh, a maximum that includes the
// current one.
void Impl::SetVersion(Kind kind, int64_t v, const char* label) {
  VELA_LOG(INFO) << label
                 << (kind == Kind::kParticipants ? ", update participant version:"
                                                 : ", update stream version:")
                 << v;
  VersionOf(kind).store(v);
}

void Impl::HandleEvent(Kind kind, HeldInfoEvent event, bool hold_first) {
  KindState& state = StateOf(kind);
  // A refresh that failed earlier is tried again before the new event is judged. If it succeeds,
  // the event goes through the normal path against the new version; one the refresh has covered is
  // then skipped as stale, since its own entry was among those asked about.
  if (state.refresh_owed) RetryOwedRefresh(kind, event);
  if (state.refresh_owed) {
    // The picture is behind and the server cannot be asked now: settle what
    // local versions allow, keep the rest for the next refresh.
    const int64_t v = EventVersion(event.data);
    const int64_t expected = VersionOf(kind).load() + 1;
    if (Untracked(v)) {
      Apply(event);
    } else if (v == expected) {
      // The callback comes before the version moves, here and in the other in-order cases, so the
      // version is not advanced for an event whose callback has not yet returned.
      Apply(event);
      SetVersion(kind, v, "Protect");
      Drain(kind);
    } else if (v < expected) {
      Skip(kind, event, v);
    } else {
      // Neither a timer nor another request is started on this path; the event waits for a later
      // refresh or for the versions before it.
      HoldAfterFailedRefresh(kind, std::move(event), v);
    }
    return;
  }
  if (hold_first) {
    HandleEventHoldFirst(kind, std::move(event));
  } else {
    HandleEventRefreshFirst(kind, std::move(event));
  }
}

void Impl::HandleEventRefreshFirst(Kind kind, HeldInfoEvent event) {
  const bool v2 = info_->conf_protocol_v2;
  // With the precheck, events that need no request are settled here and just a gap goes on to
  // Protect. Without it Protect makes the same three decisions itself.
  if (info_->precheck_total_version && v2) {
    const int64_t v = EventVersion(event.data);
    const int64_t expected = VersionOf(kind).load() + 1;
    if (Untracked(v)) {
      Apply(event);
      return;
    }
    if (v == expected) {
      Apply(event);
      SetVersion(kind, v, "Protect");
      Drain(kind);
      return;
    }
    if (v < expected) {
      Skip(kind, event, v);
      return;
    }
  }
  // The container is chosen by the picture's own flags alone; unlike UseKeyedContainer, this path
  // does not look at the regular-conference setting.
  Protect(kind, std::move(event), info_->keyed_refresh && v2);
}

// Example with the picture at version 10: event 13 is held and a check is armed. Event 11 is
// applied, and 13 stays held because 12 is still missing. Event 12 is applied and Drain then
// applies 13, without a request to the server. If 12 stays away, the check for 13 leads to a
// refresh.
void Impl::HandleEventHoldFirst(Kind kind, HeldInfoEvent event) {
  KindState& state = StateOf(kind);
  const int64_t v = EventVersion(event.data);
  const int64_t expected = VersionOf(kind).load() + 1;
  if (Untracked(v)) {
    Apply(event);
    return;
  }
  if (v == expected) {
    Apply(event);
    SetVersion(kind, v, "Protect");
    Drain(kind);
    return;
  }
  if (v < expected) {
    Skip(kind, event, v);
    return;
  }
  // The size before the insertion, which tells the first held event from one that joins others.
  const size_t n = state.held.size();
  if (n == 0) {
    VELA_LOG(WARNING) << (kind == Kind::kParticipants ? "ProtectForParticipantEvent, task_name:"
                                                      : "ProtectForStreamEvent, task_name:")
                      << event.task_name << ", latest_version:" << v
                      << ", expected_version:" << expected;
  }
  // A later event of the same version replaces the held one, which is
  // dropped without any callback.
  state.held.insert_or_assign(v, std::move(event));
  // Just the event that enters an empty map starts a check here; CheckTimeout re-arms itself while
  // events remain.
  if (n == 0) {
    ArmCheck(kind, v);
    return;
  }
  // The 65th event pushes out the oldest without waiting for its timeout. Its version is usually
  // still ahead, so ApplyVersioned turns it into a refresh, and Drain then settles the held events
  // that the new version reaches.
  if (state.held.size() > kMaxHeldEvents) {
    auto oldest = state.held.begin();
    const int64_t oldest_version = oldest->first;
    HeldInfoEvent forced = std::move(oldest->second);
    state.held.erase(oldest);
    ApplyVersioned(kind, std::move(forced), oldest_version);
    Drain(kind);
  }
}

// Settles one event now, without waiting for missing versions: a gap is closed by a refresh in the
// same task, which blocks the queue until the server has answered.
void Impl::Protect(Kind kind, HeldInfoEvent event, bool keyed) {
  const int64_t v = EventVersion(event.data);
  const int64_t expected = VersionOf(kind).load() + 1;
  if (Untracked(v)) {
    Apply(event);
    return;
  }
  if (v < expected) {
    Skip(kind, event, v);
    return;
  }
  if (v > expected) {
    VELA_LOG(WARNING) << "Call RefreshConferenceInfo in ConsistencyProtector::Protect, "
                      << event.task_name << ", expected_version:" << expected
                      << ", latest_version:" << v << ", array_size:" << event.ids.size();
    // The refresh replaces the event; when it fails the event waits for the
    // next attempt.
    if (!RefreshConferenceInfo(kind, keyed, event.ids, "Protect", EventSubject(event.data)))
      HoldAfterFailedRefresh(kind, std::move(event), v);
    return;
  }
  Apply(event);
  SetVersion(kind, v, "Protect");
  Drain(kind);
}

// Used for events taken out of the held map. The expected version is read anew because it may have
// moved since the event was held. The in-order branch does not drain, so the callers do that.
void Impl::ApplyVersioned(Kind kind, HeldInfoEvent event, int64_t v) {
  const int64_t expected = VersionOf(kind).load() + 1;
  if (Untracked(v)) {
    Apply(event);
  } else if (v == expected) {
    Apply(event);
    SetVersion(kind, v, "Protect");
  } else if (v > expected) {
    // Reached from a timeout or an overflow; Drain hands over nothing beyond the current version
    // plus one. The refresh started here reads the by-id maps regardless of the settings.
    Protect(kind, std::move(event), true);
  } else {
    Skip(kind, event, v);
  }
}

void Impl::Drain(Kind kind) {
  KindState& state = StateOf(kind);
  // With version 10 and held events 11, 12 and 14, it applies 11 and then 12 and stops, as 14 is
  // beyond 13. The version is read again on each round because ApplyVersioned moves it. Held
  // versions the picture has passed are taken out too and go through Skip.
  while (!state.held.empty() && state.held.begin()->first <= VersionOf(kind).load() + 1) {
    auto oldest = state.held.begin();
    const int64_t v = oldest->first;
    HeldInfoEvent event = std::move(oldest->second);
    // Removed before it is applied, so the map holds no half-consumed event and no iterator is
    // kept across the callback.
    state.held.erase(oldest);
    ApplyVersioned(kind, std::move(event), v);
  }
}

// t is the version at the front of the map when the check is armed; CheckTimeout compares it with
// the front at that later time to see whether the same event is still blocking.
void Impl::ArmCheck(Kind kind, int64_t t) {
  PostDelayedTask(
      kind == Kind::kParticipants ? "CheckTimeoutParticipantEvents" : "CheckTimeoutStreamEvents",
      [kind, t](Impl& self) { self.CheckTimeout(kind, t); }, protect_timeout_ms_);
}

void Impl::CheckTimeout(Kind kind, int64_t t) {
  KindState& state = StateOf(kind);
  // While a failed refresh is owed, the next event retries it.
  if (state.held.empty() || state.refresh_owed) return;
  // The front is still the event the check was armed for, so the versions before it did not arrive
  // in time. If the front has changed, the new one is given a full delay of its own by the
  // re-arming below.
  if (state.held.begin()->first == t) {
    HeldInfoEvent event = std::move(state.held.begin()->second);
    state.held.erase(state.held.begin());
    VELA_LOG(INFO) << (kind == Kind::kParticipants ? "CheckTimeoutParticipantEvents, latest_version:"
                                                   : "CheckTimeoutStreamEvents, latest_version:")
                   << t << ", task_name:" << event.task_name;
    ApplyVersioned(kind, std::move(event), t);
    Drain(kind);
  }
  // Tested again because the refresh above may have failed. In that case the event is back in the
  // map and the retry is left to the next event, not to a timer.
  if (!state.held.empty() && !state.refresh_owed) ArmCheck(kind, state.held.begin()->first);
}

void Impl::HoldAfterFailedRefresh(Kind kind, HeldInfoEvent event, int64_t v) {
  KindState& state = StateOf(kind);
  // An event of the same version already waiting is replaced, and its on_skip is not called.
  state.held.insert_or_assign(v, std::move(event));
  // Drops from the low end, so the event just put in can itself be the one dropped if its version
  // is the lowest. The dropped event's callback does not run, but a stream event's on_skip does.
  while (state.held.size() > kMaxHeldEvents) {
    auto oldest = state.held.begin();
    HeldInfoEvent dropped = std::move(oldest->second);
    const int64_t dropped_version = oldest->first;
    state.held.erase(oldest);
    VELA_LOG(WARNING) << "drop " << dropped.task_name << ", version:" << dropped_version
                      << ", " << kMaxHeldEvents << " events wait for a refresh";
    if (kind == Kind::kStreams && dropped.on_skip) dropped.on_skip();
  }
}

void Impl::RetryOwedRefresh(Kind kind, const HeldInfoEvent& next) {
  // After Stop a request would just be cancelled, so the refresh stays owed and HandleEvent
  // settles what it can from the local version.
  if (stopped()) return;
  // The result is not looked at here; HandleEvent reads refresh_owed afterwards, which
  // RefreshConferenceInfo has set or cleared.
  RefreshConferenceInfo(kind, UseKeyedContainer(), next.ids, "Protect", EventSubject(next.data));
}

// ---- Requests and reconciliation ----------------------------------------------------

void Impl::DoSyncTask(int64_t participants_ver,
                      int64_t streams_ver,
                      const Ids& participant_ids,
                      const Ids& stream_ids) {
  TraceScope trace(__FILE__, __LINE__, "ConferenceInfoConsistencyProtectorImpl::DoSync");
  const bool keyed = UseKeyedContainer();
  // Compared when the task runs, not when DoSync was called, so events applied in the meantime can
  // make the refresh unnecessary. A failure is not reported to the caller; it leaves refresh_owed
  // set for the next event of that kind.
  if (info_->participant_version.load() < participants_ver)
    RefreshConferenceInfo(Kind::kParticipants, keyed, participant_ids, "DoSync");
  if (info_->stream_version.load() < streams_ver)
    RefreshConferenceInfo(Kind::kStreams, keyed, stream_ids, "DoSync");
}

void Impl::DoSyncDataTask(int32_t type,
                          int64_t ver,
                          const std::string& id,
                          bool force_full_sync,
                          bool support_paging_sync) {
  TraceScope trace(__FILE__, __LINE__, "ConferenceInfoConsistencyProtectorImpl::DoSyncData");
  sio::message::ptr request = sio::object_message::create();
  auto& members = request->get_map();
  members["type"] = sio::int_message::create(type);
  members["ver"] = sio::int_message::create(ver);
  // The id is sent for this type alone and is ignored for the others.
  if (type == 4) members["id"] = sio::string_message::create(id);
  members["force_full_sync"] = sio::bool_message::create(force_full_sync);
  members["support_paging_sync"] = sio::bool_message::create(support_paging_sync);
  sio::message::ptr answer = SendMessageWithAck("sync-data", std::move(request));
  if (!answer) {
    VELA_LOG(ERROR) << "sync-data failed";
    return;
  }
  // The answer goes to the callback as it came. This path changes neither the stored versions nor
  // refresh_owed.
  if (on_sync_data_) on_sync_data_(std::move(answer));
}

void Impl::DoSyncDataByIdsTask(int32_t type,
                               const std::map<std::string, int64_t>& ids,
                               bool force_full_sync,
                               bool support_paging_sync) {
  TraceScope trace(__FILE__, __LINE__, "ConferenceInfoConsistencyProtectorImpl::DoSyncDataByIds");
  sio::message::ptr request = sio::object_message::create();
  auto& members = request->get_map();
  members["type"] = sio::int_message::create(type);
  sio::message::ptr array = sio::array_message::create();
  // Each entry pairs an id with its version, so {a: 3} becomes [{"id": "a", "ver": 3}].
  for (const auto& [id, ver] : ids) {
    sio::message::ptr entry = sio::object_message::create();
    entry->get_map()["id"] = sio::string_message::create(id);
    entry->get_map()["ver"] = sio::int_message::create(ver);
    array->get_vector().push_back(std::move(entry));
  }
  members["ids"] = std::move(array);
  members["force_full_sync"] = sio::bool_message::create(force_full_sync);
  members["support_paging_sync"] = sio::bool_message::create(support_paging_sync);
  sio::message::ptr answer = SendMessageWithAck("sync-data-by-ids", std::move(request));
  if (!answer) {
    VELA_LOG(ERROR) << "sync-data-by-ids failed";
    return;
  }
  if (on_sync_data_by_ids_) on_sync_data_by_ids_(std::move(answer));
}

// Returns true once the picture has been updated and the version set. Nothing is applied until
// both info queries have succeeded, so a failure leaves the picture and its version as they were
// and just marks the refresh as owed.
bool Impl::RefreshConferenceInfo(Kind kind,
                                 bool keyed,
                                 const Ids& ids,
                                 const char* version_label,
                                 const std::string& subject) {
  KindState& state = StateOf(kind);
  const bool participants = kind == Kind::kParticipants;
  const std::string kind_name = KindName(participants);
  VELA_LOG(INFO) << "begin RefreshConferenceInfo, infoType:" << kind_name;
  // Taken before the first request, as the lower end of the range that Skip checks late events
  // against.
  const int64_t version_before = VersionOf(kind).load();
  const Snapshot snapshot = TakeSnapshot(kind, keyed);

  // A server that answers only the entries named would leave out an entry
  // the picture does not hold yet: the one the triggering event is about,
  // or one a held event is about (the refresh overtakes the held events,
  // which are then dropped as stale). They are named too; removals still
  // come from the caller's ids alone.
  Ids asked = ids;
  AddUnique(asked, subject);
  for (const auto& [version, held] : state.held) AddUnique(asked, EventSubject(held.data));
  sio::message::ptr versions = SendMessageWithAck("query-" + kind_name + "-ver", IdsRequest(asked));
  if (!versions) {
    VELA_LOG(ERROR) << "refreshConferenceInfo " << kind_name << " failed";
    state.refresh_owed = true;
    return false;
  }
  const int64_t total = IntMember(versions, "total_ver");
  sio::message::ptr entries = ArrayMember(versions, kind_name.c_str());
  // A zero total covers both a missing and a non-integer "total_ver". An empty array is accepted,
  // while a missing one is not, since it would look like a server without entries and could lead
  // to removals.
  if (total == 0 || !entries) {
    VELA_LOG(ERROR) << "incorrect result of query-" << kind_name << "-ver, "
                    << "total_ver" << ":" << total << ", " << kind_name << ":"
                    << (entries ? "array" : "null");
    state.refresh_owed = true;
    return false;
  }

  // The diff gets the caller's ids, not the widened list: an id added here from an event must not
  // turn into a removal because the server leaves it out.
  Diff diff = CalculateInfoVersionDiff(entries, snapshot, ids);
  int64_t applied_total = total;
  // applied_total starts at the version answer's total and is raised by the info answers. With a
  // total of 15 and an info answer at 16, the refresh ends at version 16.
  sio::message::ptr added = QueryInfo(kind_name, "need_add", diff.need_add, total, &applied_total);
  // A failed first query decides the outcome; the second is not sent.
  sio::message::ptr updated =
      added ? QueryInfo(kind_name, "need_update", diff.need_update, total, &applied_total)
            : nullptr;
  if (!added || !updated) {
    VELA_LOG(ERROR) << "incorrect result of query-" << kind_name
                    << ", need_add_result:" << JsonText(added)
                    << ", need_update_result:" << JsonText(updated);
    state.refresh_owed = true;
    return false;
  }

  for (const auto& info : added->get_vector()) {
    if (participants) {
      if (on_participant_added_) on_participant_added_(info);
    } else if (on_stream_added_) {
      on_stream_added_(info);
    }
  }
  if (!participants) {
    for (const auto& info : updated->get_vector()) UpdateStreamInfo(info);
  }
  // Removals come after additions and updates, so for a moment the picture can hold old and new
  // entries together.
  for (const std::string& id : diff.need_remove) {
    const IdFunction& remove = participants ? on_participant_removed_ : on_stream_removed_;
    if (remove) remove(id);
  }
  // The data applied may be newer than the version answer; never go back.
  const int64_t version = std::max(applied_total, VersionOf(kind).load());
  state.refreshed_from = version_before;
  state.refreshed_to = version;
  state.refreshed_ids.clear();
  // Entries that were asked about count as looked at even if the server did not list them: the
  // answer covered them, so a late event about them in the refreshed range is stale.
  state.refreshed_ids.insert(asked.begin(), asked.end());
  for (const auto& element : entries->get_vector()) state.refreshed_ids.insert(StringMember(element, "id"));
  state.refreshed_ids.insert(diff.need_remove.begin(), diff.need_remove.end());
  SetVersion(kind, version, version_label);
  VELA_LOG(INFO) << "RefreshConferenceInfo done, add:" << diff.need_add.size()
                 << ", update:" << diff.need_update.size()
                 << ", remove:" << diff.need_remove.size() << ", latest_version:" << version;
  state.refresh_owed = false;
  // After a refresh to 15 with 12 and 16 held, 12 goes to Skip and 16 is applied as the next
  // version.
  Drain(kind);
  return true;
}

// With local entries a:1, b:2, c:3 and server entries a:1, b:5, d:4, it yields d to add and b to
// update. Whether c is removed depends on the rule chosen below: it is if missing local entries
// count, or if the caller named c.
Impl::Diff Impl::CalculateInfoVersionDiff(const sio::message::ptr& entries,
                                          const Snapshot& snapshot,
                                          const Ids& ids) const {
  Diff diff;
  const bool v2 = info_->conf_protocol_v2;
  const auto& elements = entries->get_vector();
  std::vector<std::pair<std::string, int64_t>> server;
  server.reserve(elements.size());
  for (const auto& element : elements)
    server.emplace_back(StringMember(element, "id"), IntMember(element, "ver"));
  // Views into the strings of server, which is no longer changed from here on.
  std::unordered_set<std::string_view> on_server;
  on_server.reserve(server.size());
  for (const auto& entry : server) on_server.insert(entry.first);

  for (const auto& [id, ver] : server) {
    auto local = snapshot.index.find(id);
    if (local == snapshot.index.end()) {
      // Inequality decides, not order, so a server version lower than the local one leads to an
      // update too.
      diff.need_add.push_back(id);
    } else if (local->second != ver) {
      diff.need_update.push_back(id);
    }
  }
  // For answers that cover just the ids asked for, where the absence of another entry says
  // nothing. The snapshot is not consulted, so an id that the picture does not hold can be listed
  // for removal as well.
  auto ids_missing_on_server = [&] {
    for (const std::string& id : ids)
      if (!on_server.count(id)) diff.need_remove.push_back(id);
  };
  // For answers that list the whole conference: whatever the picture holds and the answer lacks is
  // gone.
  auto locals_missing_on_server = [&] {
    for (const auto& entry : snapshot.entries)
      if (!on_server.count(entry.first)) diff.need_remove.push_back(entry.first);
  };

  if (snapshot.keyed) {
    if (v2) {
      ids_missing_on_server();
    } else {
      locals_missing_on_server();
    }
    if (!diff.need_remove.empty())
      VELA_LOG(INFO) << "CalculateInfoVersionDiff, need remove size:" << diff.need_remove.size();
    return diff;
  }

  std::shared_ptr<vela::media::MvxConfig> cfg = config_ ? config_ : vela::media::GetMvxConfig();
  struct Keys {
    bool big_conf;
    bool regular_conf;
    bool check_need_remove;
  };
  // The three settings are copied under one lock, so they belong to the same state of the config.
  const Keys keys = cfg->WithLock([](const vela::media::MvxConfig& c) {
    return Keys{c.kSdkTrialConfig.optimize_big_conference,
                c.kSdkTrialConfig.optimize_regular_conference,
                c.kSignalConfig.check_need_remove_stream_id_in_big_conference};
  });
  // The list form falls back on the same two rules as the keyed form when one of these
  // optimizations is on.
  if ((keys.big_conf && v2) || keys.regular_conf) {
    if (v2) {
      ids_missing_on_server();
    } else {
      locals_missing_on_server();
    }
    return diff;
  }
  locals_missing_on_server();
  // Narrows the removals to entries the caller named: with x and y missing on the server and just
  // y in ids, y alone is removed. With an empty ids nothing is removed.
  if (v2 && keys.check_need_remove && !diff.need_remove.empty()) {
    std::unordered_set<std::string_view> held(ids.begin(), ids.end());
    Ids kept;
    for (const std::string& id : diff.need_remove)
      if (held.count(id)) kept.push_back(id);
    VELA_LOG(INFO) << "last need remove size:" << kept.size()
                   << ", origin need remove size:" << diff.need_remove.size();
    diff.need_remove = std::move(kept);
  }
  return diff;
}

// Fetches the full data of the given entries. Null means failure and makes the whole refresh fail;
// an empty array means there was nothing to fetch or the server returned no entries.
sio::message::ptr Impl::QueryInfo(const std::string& kind_name,
                                  const char* purpose,
                                  const Ids& ids,
                                  int64_t latest,
                                  int64_t* answer_total) {
  if (rtc::LogMessage::GetMinLogSeverity() <= rtc::LS_VERBOSE) {
    VELA_LOG(VERBOSE) << "query " << kind_name << "." << purpose << ", id_array:" << IdListText(ids)
                      << ", latest_total_version" << latest;
  }
  // No request is sent for an empty list, and answer_total stays as it was.
  if (ids.empty()) return sio::array_message::create();
  sio::message::ptr answer = SendMessageWithAck("query-" + kind_name, IdsRequest(ids));
  if (!answer) {
    VELA_LOG(ERROR) << "query " << kind_name << "." << purpose << " info failed";
    return nullptr;
  }
  const int64_t total = IntMember(answer, "total_ver");
  // Data older than the version answer would not match the diff, so it is refused: with latest 15,
  // an answer at 14 fails, while 15 and 16 pass.
  if (total < latest) {
    VELA_LOG(ERROR) << "total_ver is changed during refresh " << kind_name << "." << purpose
                    << " info, expect:" << latest << ", but:" << total;
    return nullptr;
  }
  sio::message::ptr infos = ArrayMember(answer, kind_name.c_str());
  if (!infos) {
    // An answer without its member says nothing about the entries asked for.
    VELA_LOG(ERROR) << "info_array is null, " << kind_name << "." << purpose;
    return nullptr;
  }
  sio::message::ptr result = sio::array_message::create();
  auto& out = result->get_vector();
  out.reserve(infos->get_vector().size());
  for (const auto& element : infos->get_vector()) {
    sio::message::ptr data = ObjectMember(element, "data");
    // An element without object data is replaced by an empty object, so the callbacks get a node
    // and not a null. For a stream update, UpdateStreamInfo then rejects it for its missing id.
    out.push_back(data ? data : sio::object_message::create());
  }
  *answer_total = std::max(*answer_total, total);
  return result;
}

// Presents refreshed stream data in the shape of an update event: field "." with the whole info as
// value, together with the stream's own version.
void Impl::UpdateStreamInfo(const sio::message::ptr& info) {
  const std::string id = StringMember(info, "id");
  const int64_t ver = IntMember(info, "ver");
  // A stream without an id or version is logged and left out; the rest of the refresh goes on and
  // still moves the total version.
  if (id.empty() || ver == 0) {
    VELA_LOG(ERROR) << "Try to update stream info, but argument incorrect, missing id or ver"
                    << ", arg:" << JsonText(info);
    return;
  }
  sio::message::ptr update = sio::object_message::create();
  auto& members = update->get_map();
  members["field"] = sio::string_message::create(".");
  members["value"] = info;
  members["ver"] = sio::int_message::create(ver);
  if (on_stream_updated_) on_stream_updated_(id, std::move(update));
}

}  // namespace zuv::conference
