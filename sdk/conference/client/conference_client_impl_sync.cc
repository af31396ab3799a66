// ConferenceClientImpl: keeping the conference picture in step with the
// server. The synchronisation event and the group version checks, the
// signalling migration, the participants-and-streams snapshot turned into
// ordinary events, the participant queries, and the departures the
// application server reports (the participants tracker).
#include <atomic>
#include <map>
#include <set>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/third_party/base64/base64.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/sys_info.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/client/participant_tracker.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

using zuv::base::SdkThread;
using Node = sio::message::ptr;

namespace {

// "group_ver": [{"id", "ver"}]; a later element with the same id wins.
std::unordered_map<std::string, int64_t> GroupVersions(const Node& message) {
  std::unordered_map<std::string, int64_t> versions;
  for (const Node& element : SioElements(SioMember(message, "group_ver"))) {
    // Assigning through the index overwrites, so [{"id":"g1","ver":3},{"id":"g1","ver":4}] gives
    // g1 -> 4.
    versions[SioText(element, "id")] = SioInt(element, "ver");
  }
  return versions;
}

// Builds the wrapper objects that the snapshot code below hands to the ordinary event handlers.
// The nodes are shared pointers, so a record taken from a snapshot is put in by reference and not
// copied; a change made through the event would show in the snapshot as well.
Node ObjectWith(std::initializer_list<std::pair<const char*, Node>> members) {
  Node object = sio::object_message::create();
  for (const auto& [key, value] : members) object->get_map()[key] = value;
  return object;
}

}  // namespace

// ---- Synchronisation event ---------------------------------------------------------------------

void ConferenceClientImpl::OnSync(sio::message::ptr message) {
  // The protector, the group state and the local tables read below belong to the SDK thread; a
  // call from another thread aborts here instead of racing on them.
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!consistency_protector_) return;
  const int64_t participants_ver = SioInt(message, "participants_ver");
  const int64_t streams_ver = SioInt(message, "streams_ver");
  // With audio groups off the join answer's group list is not kept and the stored list version
  // stays 0. Comparing that 0 with the server's number would report a difference on each
  // synchronisation, so the check is skipped.
  if (Config()->GetAudioGroupConfig().enable) {
    CheckGroupVersions(SioInt(message, "group_list_ver"), GroupVersions(message));
  }
  // The server's two versions go in together with the ids the client holds at this moment. The
  // handler compares nothing itself for participants and streams; that decision is left to the
  // protector.
  consistency_protector_->DoSync(participants_ver, streams_ver, GetParticipantIdsToSync(), CollectStreamIdsToSync());
}

// Compares in two steps, list first and then single groups, and asks for at most one kind of data
// per call. Used both for the synchronisation event and for the answer to a migration, which carry
// the same members.
void ConferenceClientImpl::CheckGroupVersions(int64_t group_list_ver,
                                              const std::unordered_map<std::string, int64_t>& group_vers) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<GroupState> state = Groups();
  if (!state || !consistency_protector_) return;
  // Any difference counts, also a server number below the local one. With local 5 and server 6 the
  // list is requested with the local version 5, and the single groups wait for a later check,
  // because the set of groups they would be compared against is itself out of date.
  if (group_list_ver != state->group_list_ver) {
    consistency_protector_->DoSyncData(kSyncTypeGroupList, state->group_list_ver, "", true, false);
    return;
  }
  std::map<std::string, int64_t> differing;
  for (const auto& [id, group] : state->groups) {
    // The loop walks the local groups, so a group known to one side alone is passed over. With
    // local g1:3, g2:4, g3:1 and server g1:3, g2:6, g4:2 the request holds just g2:4, that is the
    // local version and not the server's.
    auto it = group_vers.find(id);
    if (it != group_vers.end() && it->second != group->ver) differing[id] = group->ver;
  }
  if (!differing.empty()) consistency_protector_->DoSyncDataByIds(kSyncTypeGroups, differing, true, false);
}

// ---- Migration ---------------------------------------------------------------------------------

void ConferenceClientImpl::Migrate(const std::string& token, SuccessCallback on_success, FailureCallback on_failure) {
  // Wrapped first because the refusal below needs it before anything is posted. The lambdas
  // further down copy the wrapper, so the caller's function object need not outlive this call.
  FailureCallback failure = WrapLoggedCallback("ConferenceClient::Migrate->OnFailure", std::move(on_failure));
  bool supported = false;
  // The flag is read on the SDK thread, and Invoke waits for the read: the lambda writes to a
  // local variable that is tested on the very next line.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Migrate"), [&] { supported = signaling_migration_supported_; });
  if (!supported) {
    failure(MakeException(kErrorUnsupported, "Not supported"));
    return;
  }
  VELA_LOG(INFO) << "Migrate signaling server";
  SuccessCallback success = WrapLoggedCallback("ConferenceClient::Migrate->OnSuccess", std::move(on_success));
  // The queued task and both channel callbacks hold the client weakly, so a migration in progress
  // does not keep it alive. If the client is gone or released when one of them runs, it returns
  // and neither of the caller's callbacks is called.
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("RejoinServer"),
      [weak, token, success, failure] {
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released()) return;
        // The failure callback is handed over with the question, so a refused request ends here
        // without a second report.
        if (self->RefuseUnsupportedRequest("Migrate", failure)) return;
        // A copy is needed because the lambda is not mutable and its captured token is therefore
        // const, while the text may have to be replaced below.
        std::string channel_token = token;
        // The channel is given Base64 text. A token that does not pass the check is taken as
        // already decoded and is encoded again from its bytes, so "a b" becomes "YSBi"; one that
        // passes goes out unchanged.
        if (!zuv::base::IsBase64String(channel_token)) {
          VELA_LOG(WARNING)
              << "Passing token with Base64 decoded is deprecated, please pass it without modification.";
          std::string encoded;
          rtc::Base64::EncodeFromArray(token.data(), token.size(), &encoded);
          channel_token = std::move(encoded);
        }
        self->signaling_channel_->Migrate(
            channel_token,
            [weak, success](sio::message::ptr answer) {
              // Locked again and not carried over from the task: the answer comes later, and the
              // client may have been released in between.
              std::shared_ptr<ConferenceClientImpl> client = weak.lock();
              if (!client || client->Released()) return;
              client->HandleMigrateSuccess(std::move(answer), success);
            },
            [weak, failure](ExceptionPtr exception) {
              std::shared_ptr<ConferenceClientImpl> client = weak.lock();
              if (!client || client->Released()) return;
              failure(std::move(exception));
            });
      },
      true);
}

// Treats the answer like a synchronisation event: group versions first, then participants and
// streams. Whatever changed while the connection moved is thereby requested without waiting for
// the server's next event.
void ConferenceClientImpl::HandleMigrateSuccess(sio::message::ptr answer, const SuccessCallback& on_success) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!signaling_channel_connected_) signaling_channel_connected_ = true;
  const int64_t participants_ver = SioInt(answer, "participants_ver");
  const int64_t streams_ver = SioInt(answer, "streams_ver");
  VELA_LOG(INFO) << "Migrate signaling server success, " << participants_ver << ":" << streams_ver;
  if (Config()->GetAudioGroupConfig().enable) {
    CheckGroupVersions(SioInt(answer, "group_list_ver"), GroupVersions(answer));
  }
  // Unlike in OnSync, a missing protector must not end the method, since the caller still has to
  // hear that the migration succeeded.
  if (consistency_protector_) {
    consistency_protector_->DoSync(participants_ver, streams_ver, GetParticipantIdsToSync(), CollectStreamIdsToSync());
  }
  // Comes last, so the synchronisation has been started by then; its results may still be on their
  // way when the caller is told.
  if (on_success) on_success();
}

// ---- Participants-and-streams snapshot ---------------------------------------------------------

void ConferenceClientImpl::GetParticipantsAndStreams(const std::vector<std::string>& ids,
                                                     SuccessCallback on_success,
                                                     FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::GetParticipantsAndStreams", this);
  SuccessCallback success =
      WrapLoggedCallback("ConferenceClientImpl::GetParticipantsAndStreams->OnSuccess", std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::GetParticipantsAndStreams->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // Invoke runs the body before this method returns, which is why capturing by reference is
  // allowed here. The answer handler runs later and must own what it uses, so it copies the ids
  // and the success callback.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("GetParticipantsAndStreams"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (!self->CheckSignalingChannelOnline(failure)) return;
    if (self->RefuseUnsupportedRequest("GetParticipantsAndStreams", failure)) return;
    // The ids travel with the answer handler because the snapshot alone cannot show who has left:
    // an absent participant is noticed by comparing with what was asked for.
    self->signaling_channel_->GetParticipantsAndStreams(
        ids,
        [weak, success, ids](sio::message::ptr snapshot) {
          std::shared_ptr<ConferenceClientImpl> client = weak.lock();
          if (!client || client->Released()) return;
          client->HandleParticipantsAndStreams(std::move(snapshot), ids, success);
        },
        failure);
  });
}

// A missing or non-integer "ts" gives 0 and a warning, so an event without a time is still
// processed.
int64_t ConferenceClientImpl::GetEventTimestamp(const sio::message::ptr& message) {
  if (SioIs(message, "ts", sio::message::flag_integer)) return SioInt(message, "ts");
  VELA_LOG(WARNING) << "not found ts field";
  return 0;
}

// Turns the difference between the snapshot and the local tables into the same events the server
// would send. Participants are handled before streams, so an owner who is new has joined before
// its streams are added. Ids that were not requested cause no event, even if the snapshot lists
// them.
void ConferenceClientImpl::HandleParticipantsAndStreams(sio::message::ptr snapshot,
                                                        const std::vector<std::string>& requested_ids,
                                                        const SuccessCallback& on_success) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Success means that the snapshot arrived. It is signalled before the events below are raised
  // and also when the snapshot turns out to hold no valid lists.
  if (on_success) on_success();
  const int64_t ts = snapshot ? GetEventTimestamp(snapshot) : 0;

  Node participants = SioMember(snapshot, "participants");
  // An absent list and an empty one differ. Without an array nobody is touched; with an empty
  // array each requested id counts as having left.
  if (participants && participants->get_flag() == sio::message::flag_array) {
    std::map<std::string, Node> listed;
    for (const Node& element : participants->get_vector()) {
      if (SioIsObject(element) && SioIs(element, "id", sio::message::flag_string)) {
        // emplace keeps the first of two records with the same id, the opposite of the group
        // versions above, where the later one wins.
        listed.emplace(SioText(element, "id"), element);
      } else {
        VELA_LOG(WARNING) << "not found pid field";
      }
    }
    std::vector<std::string> left;
    std::map<std::string, Node> joined;
    // Decides first and raises events afterwards, so each id is judged against the state before
    // the first event. Requested a, b, c with b, c, d listed and b already known: a has left, c
    // has joined, b stays as it is and d is ignored.
    for (const std::string& id : requested_ids) {
      auto it = listed.find(id);
      if (it == listed.end()) {
        left.push_back(id);
      } else if (!participant_user_ids_.count(id)) {
        joined.emplace(id, it->second);
      }
    }
    // The two events differ in shape: a join carries the whole record under "data", a departure
    // just the id as text.
    for (const auto& [id, record] : joined) OnUserJoined(ObjectWith({{"data", record}}));
    for (const std::string& id : left) OnUserLeft(ObjectWith({{"data", sio::string_message::create(id)}}));
  } else {
    VELA_LOG(WARNING) << "participants doesn't contain valid users.";
  }

  Node streams = SioMember(snapshot, "streams");
  // The participant events above stand even if there is no stream list. Returning here leaves the
  // local streams alone, since a missing list says nothing about which of them ended.
  if (!streams || streams->get_flag() != sio::message::flag_array) {
    VELA_LOG(WARNING) << "streams doesn't contain valid stream.";
    return;
  }
  // Two views of the accepted streams: the record by stream id, needed to build an event, and the
  // stream ids by owner, needed for the comparison per participant.
  std::map<std::string, Node> records;
  std::map<std::string, std::set<std::string>> owned;
  for (const Node& element : streams->get_vector()) {
    if (!SioIsObject(element) || !SioIs(element, "id", sio::message::flag_string)) {
      VELA_LOG(WARNING) << "stream doesn't contain id field.";
      continue;
    }
    Node info = SioMember(element, "info");
    if (!SioIsObject(info)) {
      VELA_LOG(WARNING) << "stream doesn't contain info field or incorrect type";
      continue;
    }
    if (!SioIs(info, "owner", sio::message::flag_string)) {
      VELA_LOG(WARNING) << "info doesn't contain owner field.";
      continue;
    }
    if (!SioIs(element, "ver", sio::message::flag_integer)) {
      VELA_LOG(WARNING) << "stream doesn't contain ver field.";
      continue;
    }
    const std::string id = SioText(element, "id");
    Node attributes = SioMember(info, "attributes");
    // A hidden stream is left out of both maps and so looks absent from the snapshot. If it is
    // held locally and its owner was requested, the comparison below therefore tries to remove it.
    if (SioIsObject(attributes) && SioIs(attributes, "visible", sio::message::flag_string) &&
        SioText(attributes, "visible") == "hidden") {
      VELA_LOG(WARNING) << "ignore hidden stream, stream_id=" << id;
      continue;
    }
    records.emplace(id, element);
    owned[SioText(info, "owner")].insert(id);
    // Stored for each accepted stream, also when its owner was not requested or no event follows.
    // They share the snapshot's single time.
    stream_event_timestamps_[id] = ts;
  }

  auto add = [&](const std::string& id) {
    OnStreamAdded(ObjectWith({{"data", records[id]}, {"ts", sio::int_message::create(ts)}}));
  };
  auto remove = [&](const std::string& id) {
    // A stream whose type was never recorded is not removed, just logged, and one of type 2 stays
    // although the snapshot lacks it.
    auto type = remote_stream_types_.find(id);
    if (type == remote_stream_types_.end()) {
      VELA_LOG(WARNING) << "not found stream type by stream id:" << id;
      return;
    }
    if (type->second == 2) return;
    OnStreamRemoved(
        ObjectWith({{"id", sio::string_message::create(id)}, {"ts", sio::int_message::create(ts)}}));
  };
  auto compare = [&](const std::string& id) {
    auto stream = remote_streams_.find(id);
    if (stream == remote_streams_.end() || !stream->second) return;
    const int64_t remote_ver = SioInt(records[id], "ver");
    const int64_t local_ver = stream->second->CreationVersion();
    if (remote_ver < local_ver) {
      VELA_LOG(INFO) << "stream updated, stream id:" << id << ", local version:" << local_ver
                     << ", remote version:" << remote_ver;
    }
  };
  // Works owner by owner. With s1, s2 held locally and s2, s3 in the snapshot, s1 is removed, s3
  // is added and s2 is compared, in that order. The local table is read after the participant
  // events, so their effect on it is included.
  for (const std::string& pid : requested_ids) {
    auto local_it = participant_stream_ids_.find(pid);
    auto snap_it = owned.find(pid);
    const bool has_local = local_it != participant_stream_ids_.end();
    const bool has_snap = snap_it != owned.end();
    // Copies: the events below change the local tables.
    const std::set<std::string> local = has_local ? local_it->second : std::set<std::string>();
    const std::set<std::string> snap = has_snap ? snap_it->second : std::set<std::string>();
    if (!has_local && !has_snap) continue;
    for (const std::string& id : local) {
      if (!snap.count(id)) remove(id);
    }
    for (const std::string& id : snap) {
      if (!local.count(id)) add(id);
    }
    for (const std::string& id : snap) {
      if (local.count(id)) compare(id);
    }
  }
}

// ---- Participant queries -------------------------------------------------------------------------

void ConferenceClientImpl::QueryParticipantsNetworkState(const std::vector<std::string>& participant_ids,
                                                         NetworkStateCallback on_success,
                                                         FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::QueryParticipantsNetworkState", this);
  // When the configuration turns the query off, the method returns without calling either
  // callback. A caller must not wait for an outcome in that case.
  if (!Config()->GetConnectionTrialConfig().enable_query_netstate) return;
  NetworkStateCallback success = WrapLoggedResultCallback<const std::vector<ParticipantNetworkState>&>(
      "ConferenceClientImpl::QueryParticipantsNetworkState->OnSuccess", std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::QueryParticipantsNetworkState->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("QueryParticipantsNetworkState"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (!self->CheckSignalingChannelOnline(failure)) return;
    if (self->RefuseUnsupportedRequest("QueryParticipantsNetworkState", failure)) return;
    self->signaling_channel_->QueryParticipantsNetworkState(
        participant_ids,
        [weak, success](sio::message::ptr answer) {
          std::shared_ptr<ConferenceClientImpl> client = weak.lock();
          if (!client || client->Released()) return;
          client->HandleNetworkStateAnswer(std::move(answer), success);
        },
        failure);
  });
}

// The answer is an object keyed by participant id, while the pushed message in OnNetworkState is
// an array with "pid" members. Both feed the statistics; this one also returns the states to the
// caller.
void ConferenceClientImpl::HandleNetworkStateAnswer(sio::message::ptr answer, const NetworkStateCallback& on_success) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<ParticipantNetworkState> states;
  Node participants = SioMember(answer, "participants");
  if (SioIsObject(participants)) {
    for (const auto& [pid, value] : participants->get_map()) {
      ParticipantNetworkState state;
      state.participant_id = pid;
      state.timestamp = SioInt(value, "timestamp");
      state.loss_rate = static_cast<double>(SioInt(value, "loseRate"));
      state.rtt = SioInt(value, "rtt");
      // An entry without a usable time is dropped from the statistics and from the result alike.
      // The caller can thus receive fewer states than it asked for.
      if (state.timestamp > 0 && !pid.empty()) {
        if (conference_statistics_) {
          conference_statistics_->RecordParticipantNetworkState(pid, state.timestamp,
                                                                static_cast<int64_t>(state.loss_rate), state.rtt);
        }
        // The move has to come after the recording above, which still reads the state.
        states.push_back(std::move(state));
      }
    }
  } else {
    VELA_LOG(WARNING) << "participants doesn't contain valid users.";
  }
  // Called also with an empty list, for instance when "participants" is missing, so a valid but
  // useless answer still ends the request.
  if (on_success) on_success(states);
}

// Handles states the server pushes unasked. No caller is waiting, so an element of the wrong form
// is skipped silently and the rest are still recorded.
void ConferenceClientImpl::OnNetworkState(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!SioIsObject(message)) return;
  Node data = SioMember(message, "data");
  if (!data || data->get_flag() != sio::message::flag_array) return;
  for (const Node& element : data->get_vector()) {
    if (!SioIs(element, "pid", sio::message::flag_string)) continue;
    Node value = SioMember(element, "value");
    if (!SioIsObject(value)) continue;
    const std::string pid = SioText(element, "pid");
    const int64_t lose_rate = SioInt(value, "loseRate");
    const int64_t rtt = SioInt(value, "rtt");
    if (!SioIs(value, "timestamp", sio::message::flag_integer)) continue;
    const int64_t timestamp = SioInt(value, "timestamp");
    if (timestamp > 0 && !pid.empty() && conference_statistics_) {
      conference_statistics_->RecordParticipantNetworkState(pid, timestamp, lose_rate, rtt);
    }
  }
}

// ---- Departures reported by the application server ----------------------------------------------

void ConferenceClientImpl::NotifyParticipantsLeft(const std::vector<std::string>& participant_ids) {
  // The tracker that takes these reports is made only under the same switch, so with it off
  // nothing needs to be posted.
  if (!Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).optimize_big_conference) return;
  // The time is taken on the calling thread, before the task is queued. A busy SDK thread then
  // delays the processing but not the recorded moment of departure.
  const int64_t now = services_.now_ms ? services_.now_ms() : rtc::TimeMillis();
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("NotifyParticipantsLeft"),
      [weak, participant_ids, now] {
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released() || !self->participants_tracker_) return;
        self->participants_tracker_->OnParticipantsLeftFromAppServer(participant_ids, now);
      },
      true);
}

// May be called repeatedly: an existing tracker is kept. It needs the big-conference switch,
// protocol version 2 and a timeout above 10 seconds; otherwise none is made and
// NotifyParticipantsLeft has no effect.
void ConferenceClientImpl::MakeParticipantsTracker() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (participants_tracker_) return;
  // One snapshot serves both the switch and the timeout, so the two values come from the same
  // reading of the configuration.
  const vela::media::SdkTrialConfig trial = Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig);
  if (!trial.optimize_big_conference || !conference_info_ || !conference_info_->protocol_v2() ||
      trial.participant_timeout_s <= 10) {
    return;
  }
  // The client owns the tracker and the tracker keeps these callbacks. Strong references in them
  // would form a cycle and neither object would ever be freed.
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  ParticipantsTracker::Client client;
  client.has_participant = [weak](const std::string& pid) {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    return self && self->HasParticipant(pid);
  };
  client.cleanup_timed_out = [weak](const std::vector<std::string>& pids) {
    if (std::shared_ptr<ConferenceClientImpl> self = weak.lock()) self->CleanupTimedOutParticipants(pids);
  };
  // Seconds become milliseconds: 11 gives 11000, while 10 has been refused above. That check also
  // keeps zero and negative numbers away from the unsigned cast.
  participants_tracker_ = ParticipantsTracker::Create(std::move(client),
                                                      static_cast<uint32_t>(trial.participant_timeout_s) * 1000u,
                                                      services_.now_ms, services_.tracker_scheduler);
}

bool ConferenceClientImpl::HasParticipant(const std::string& participant_id) {
  return conference_info_ && conference_info_->FindParticipant(participant_id) != nullptr;
}

// Each id is looked up again because a participant may have gone by an ordinary event since the
// tracker noted it; cleaning up is then skipped.
void ConferenceClientImpl::CleanupTimedOutParticipants(const std::vector<std::string>& participant_ids) {
  RTC_CHECK(sdk_thread::IsCurrent());
  for (const std::string& pid : participant_ids) {
    if (HasParticipant(pid)) CleanupOnUserLeft(pid, false);
  }
}

// ---- Audio SSRC lookup ------------------------------------------------------------------------------

namespace {

// The first miss is logged, then one in every 1001.
bool AllowMissLog() {
  // The static limiter is shared by all clients in the process. Its counter starts at 0, so call 1
  // is allowed and reloads it to 1001; the following calls leave 1000, 999 and so on, and call
  // 1002 reaches 0 and is allowed again.
  static EveryNthLimiter limiter(1001);
  return limiter.Allow();
}

}  // namespace

// Blocks the caller until the SDK thread has searched the remote streams. An empty result covers
// both a vanished client and an unknown SSRC, so callers cannot tell these apart.
std::string ConferenceClientImpl::GetRemoteUserIdByAudioSsrc(uint32_t ssrc) {
  std::string user_id;
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("GetRemoteUserIdByAudioSsrc"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self) return;
    for (const auto& [id, stream] : self->remote_streams_) {
      if (!stream || !stream->HasAudio()) continue;
      const std::vector<uint32_t> ssrcs = stream->AudioSsrcs();
      for (uint32_t s : ssrcs) {
        if (s == ssrc) {
          user_id = stream->UserId();
          // Leaves the lambda and not the method, which also skips the log line for a miss.
          return;
        }
      }
    }
    // The log level is tested first, so misses do not use up the limiter's count while this level
    // is switched off.
    if (!rtc::LogMessage::IsNoop(rtc::LS_INFO) && AllowMissLog()) {
      VELA_LOG(INFO) << "No userId for ssrc: " << ssrc;
    }
  });
  return user_id;
}

}  // namespace zuv::conference
