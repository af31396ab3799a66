// ConferenceClientImpl: participant and stream events of the server. Stream
// events pass the timestamp rule, then every participant and stream event
// goes with the ids to synchronise to the consistency protector, which runs
// it back on the SDK thread when it fits the client's versions. Also here:
// participants leaving, stream updates (track status, records, mirror,
// mixed-stream layout and active inputs), stream removal, and the
// conference and participant property events.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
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

namespace {

using Node = sio::message::ptr;

// A null node is no object either, so a caller needs no null check of its own before calling.
bool IsObject(const Node& node) {
  return node && node->get_flag() == sio::message::flag_object;
}

// The longest value, 4294967295, takes ten characters and the terminator, so it fits in the 16
// bytes without being cut.
std::string SsrcText(uint32_t ssrc) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%u", ssrc);
  return buffer;
}

// Linear search. The id lists are vectors that keep the order of insertion, so callers test here
// before they append an id that may already be in the list.
bool Contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Text map of the members of `object`: strings as they are, integers as
// decimal text when `integers_as_text`, every other member the empty text.
std::map<std::string, std::string> PropertyTexts(const Node& object, bool integers_as_text) {
  std::map<std::string, std::string> map;
  // A null node or one of another kind gives an empty map, which a caller cannot tell from an
  // object without members.
  if (!IsObject(object)) return map;
  // std::as_const picks the const overload of get_map, so the walk cannot change the message,
  // which other holders of the node may share.
  for (const auto& [key, member] : std::as_const(*object).get_map()) {
    // A member without a node is treated like an explicit null and ends in the last branch.
    const sio::message::flag kind = member ? member->get_flag() : sio::message::flag_null;
    if (kind == sio::message::flag_string) {
      map[key] = member->get_string();
    } else if (kind == sio::message::flag_integer && integers_as_text) {
      char buffer[32];
      // The longest int64_t text, with its minus sign, has 20 characters, so 32 bytes hold it and
      // the terminator.
      std::snprintf(buffer, sizeof(buffer), "%" PRId64, member->get_int());
      map[key] = buffer;
    } else {
      // The key is kept even though its value has no text form. With integers_as_text, {a:"x",
      // b:5, c:true} gives a="x", b="5", c=""; without it, b becomes empty as well.
      map[key] = std::string();
    }
  }
  return map;
}

// The texts of the string elements of an array node.
std::set<std::string> KeySet(const Node& array) {
  // Elements that are not strings are passed over and repeats collapse: ["a", 3, "a"] gives a set
  // with just "a". Anything but an array gives the empty set.
  std::set<std::string> keys;
  if (!array || array->get_flag() != sio::message::flag_array) return keys;
  for (const Node& element : array->get_vector()) {
    if (element && element->get_flag() == sio::message::flag_string) keys.insert(element->get_string());
  }
  return keys;
}

}  // namespace

// ---- Hand-over to the consistency protector ------------------------------------------------

bool ConferenceClientImpl::StreamEventProtectionV2() {
  // Picks between the protector's two sets of entry points, afresh for each event. The v3 trial
  // counts only when the conference information is present and reports protocol v2; in every other
  // case optimize_regular_conference decides alone.
  const vela::media::SdkTrialConfig trial = Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig);
  if (trial.optimize_big_conference_v3 && conference_info_ && conference_info_->protocol_v2()) return true;
  return trial.optimize_regular_conference;
}

namespace {

// A protector task that posts `step` to the SDK thread under `location`;
// the step runs unless the client is gone or released.
template <class Client, class Step>
ConferenceInfoConsistencyProtector::Callback DeferredStep(std::weak_ptr<Client> weak,
                                                          const rtc::Location& location,
                                                          Step step) {
  // There are two hops: the protector calls the outer function, which merely posts, and the step
  // itself runs later on the SDK thread. Both lambdas hold a weak pointer, so a waiting task does
  // not keep the client alive. The step outlives the handler that built it, so it must own what it
  // uses; the handlers capture ids and nodes by value.
  return [weak, location, step]() {
    SdkThread::Post(
        location,
        [weak, step]() {
          // Locked inside the posted part, because the client can go away between the protector's
          // call and this run. The shared pointer then keeps it alive until the step has returned.
          std::shared_ptr<Client> self = weak.lock();
          // A client that others still own may already be released, so a successful lock is not
          // enough.
          if (!self || self->destroyed()) return;
          step(*self);
        },
        true);
  };
}

}  // namespace

void ConferenceClientImpl::OnUserJoined(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  Node data = SioMember(message, "data");
  // The list names the participants whose streams are subscribed now, taken when the event arrives
  // and not when its task runs.
  std::vector<std::string> ids = GetParticipantIdsToSync();
  std::string task_name = "doRemoveParticipant";
  if (Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).optimize_big_conference_v2 && IsObject(data) &&
      SioIs(data, "id", sio::message::flag_string)) {
    const std::string id = SioText(data, "id");
    task_name += ":" + id;
    // With nobody subscribed the list would be empty, so the joining participant stands in for it.
    // When other ids are present, the new one is not added.
    if (ids.empty()) ids.push_back(id);
  }
  // Without a protector the event is dropped; there is no direct path to the step.
  if (!consistency_protector_) return;
  ConferenceInfoConsistencyProtector::Callback task =
      DeferredStep(weak_this(), RTC_FROM_HERE_WITH_FUNCTION("OnUserJoined"),
                   [data](ConferenceClientImpl& c) { c.TriggerOnUserJoined(data, false); });
  if (StreamEventProtectionV2()) {
    consistency_protector_->ProtectForParticipantEvent2(std::move(task), task_name, message, ids);
  } else {
    consistency_protector_->ProtectForParticipantEvent(std::move(task), task_name, message, ids);
  }
}

// Here "data" is the participant id itself, a plain string, whereas a join carries an object with
// an "id" member.
void ConferenceClientImpl::OnUserLeft(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!SioIs(message, "data", sio::message::flag_string)) return;
  const std::string pid = SioText(message, "data");
  std::vector<std::string> ids = GetParticipantIdsToSync();
  // The leaving participant goes into the list whether or not one of its streams is subscribed,
  // and without any trial switch, unlike a join.
  if (!Contains(ids, pid)) ids.push_back(pid);
  if (!consistency_protector_) return;
  ConferenceInfoConsistencyProtector::Callback task =
      DeferredStep(weak_this(), RTC_FROM_HERE_WITH_FUNCTION("OnUserLeft"),
                   [pid](ConferenceClientImpl& c) { c.HandleParticipantLeft(pid); });
  const std::string task_name = "doRemoveParticipant:" + pid;
  if (StreamEventProtectionV2()) {
    consistency_protector_->ProtectForParticipantEvent2(std::move(task), task_name, message, ids);
  } else {
    consistency_protector_->ProtectForParticipantEvent(std::move(task), task_name, message, ids);
  }
}

// Lets an event through unless a newer one was accepted for the same stream. With 100 stored, an
// event at 90 is dropped, one at 100 passes, and one at 105 passes and becomes the stored value.
// Added, removed and updated events share this one record, so a late "added" cannot bring back a
// stream whose removal carried a higher timestamp.
bool ConferenceClientImpl::AcceptStreamEventTimestamp(const char* kind,
                                                      const std::string& stream_id,
                                                      const sio::message::ptr& message) {
  // An event without an integer "ts" counts as time 0. It passes for a stream not seen before, but
  // is dropped once a positive timestamp is stored.
  int64_t remote = 0;
  if (SioIs(message, "ts", sio::message::flag_integer)) {
    remote = SioInt(message, "ts");
  } else {
    VELA_LOG(WARNING) << "not found ts field";
  }
  auto entry = stream_event_timestamps_.find(stream_id);
  const int64_t local = entry == stream_event_timestamps_.end() ? 0 : entry->second;
  if (local > remote) {
    VELA_LOG(INFO) << "ignore stream " << kind << " event, id:" << stream_id << ", remote_ts:" << remote
                   << ", local_ts:" << local;
    return false;
  }
  // Stored before the protector sees the event, so the event counts as the latest one even if its
  // task is not run.
  stream_event_timestamps_[stream_id] = remote;
  return true;
}

void ConferenceClientImpl::OnStreamAdded(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  Node data = SioMember(message, "data");
  // Without a text id there is nothing to key the timestamp or the task by, so the event is
  // dropped before it changes any state.
  if (!SioIs(data, "id", sio::message::flag_string)) return;
  const std::string id = SioText(data, "id");
  VELA_CONF_TRACE("ConferenceClientImpl::OnStreamAdded, session id:" + id, this);
  // This call also records the timestamp, and it comes before the protector check, so the time is
  // kept even when no protector exists.
  if (!AcceptStreamEventTimestamp("added", id, message)) return;
  if (!consistency_protector_) return;
  std::vector<std::string> ids = CollectStreamIdsToSync();
  // The new stream is listed only when nothing else is to be synchronised and the v2 trial is on.
  if (ids.empty() && Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).optimize_big_conference_v2) {
    ids.push_back(id);
  }
  // The lambda shares ownership of the data node, so the node outlives the message that brought
  // it.
  ConferenceInfoConsistencyProtector::Callback task =
      DeferredStep(weak_this(), RTC_FROM_HERE_WITH_FUNCTION("OnStreamAdded"),
                   [data](ConferenceClientImpl& c) { c.ParseStreamInfoAndSsrcGroups(data, false); });
  const std::string task_name = "doAddStream:" + id;
  if (StreamEventProtectionV2()) {
    consistency_protector_->ProtectForStreamEvent2(std::move(task), task_name, message, ids, nullptr);
  } else {
    consistency_protector_->ProtectForStreamEvent(std::move(task), task_name, message, ids, nullptr);
  }
}

void ConferenceClientImpl::OnStreamRemoved(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // A removal carries its id at the top level of the message, not inside "data" as an added stream
  // does.
  if (!SioIs(message, "id", sio::message::flag_string)) return;
  const std::string id = SioText(message, "id");
  VELA_CONF_TRACE("ConferenceClientImpl::OnStreamRemoved, session id:" + id, this);
  if (!AcceptStreamEventTimestamp("removed", id, message)) return;
  if (!consistency_protector_) return;
  std::vector<std::string> ids = CollectStreamIdsToSync();
  // The stream being removed must be in the list even if it is not subscribed. The check avoids a
  // second entry when the collected ids already hold it.
  if (!Contains(ids, id)) ids.push_back(id);
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  ConferenceInfoConsistencyProtector::Callback task = DeferredStep(
      weak, RTC_FROM_HERE_WITH_FUNCTION("OnStreamRemoved"), [id](ConferenceClientImpl& c) { c.TriggerOnStreamRemoved(id); });
  // A second task for the protector, beside the removal itself. When run, it does not remove the
  // stream but marks it, so that CollectStreamIdsToSync names it in later events while resync
  // tracking is on.
  ConferenceInfoConsistencyProtector::Callback stale = DeferredStep(
      weak, RTC_FROM_HERE_WITH_FUNCTION("OnStreamRemoved"), [id](ConferenceClientImpl& c) { c.AddResyncRemovedStream(id); });
  const std::string task_name = "doRemoveStream:" + id;
  if (StreamEventProtectionV2()) {
    consistency_protector_->ProtectForStreamEvent2(std::move(task), task_name, message, ids, std::move(stale));
  } else {
    consistency_protector_->ProtectForStreamEvent(std::move(task), task_name, message, ids, std::move(stale));
  }
}

void ConferenceClientImpl::OnStreamUpdated(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!SioIs(message, "id", sio::message::flag_string)) return;
  const std::string id = SioText(message, "id");
  VELA_CONF_TRACE("ConferenceClientImpl::OnStreamUpdated, session id:" + id, this);
  if (!AcceptStreamEventTimestamp("updated", id, message)) return;
  if (!consistency_protector_) return;
  std::vector<std::string> ids = CollectStreamIdsToSync();
  if (ids.empty() && Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).optimize_big_conference_v2) {
    ids.push_back(id);
  }
  // Not checked here: TriggerOnStreamUpdated turns away data that is no object when the task runs.
  // The timestamp has been taken by then.
  Node data = SioMember(message, "data");
  ConferenceInfoConsistencyProtector::Callback task =
      DeferredStep(weak_this(), RTC_FROM_HERE_WITH_FUNCTION("OnStreamUpdated"),
                   [id, data](ConferenceClientImpl& c) { c.TriggerOnStreamUpdated(id, data); });
  const std::string task_name = "doUpdateStream:" + id;
  if (StreamEventProtectionV2()) {
    consistency_protector_->ProtectForStreamEvent2(std::move(task), task_name, message, ids, nullptr);
  } else {
    consistency_protector_->ProtectForStreamEvent(std::move(task), task_name, message, ids, nullptr);
  }
}

// Returns 0 for a stream without a record, the same starting value that AcceptStreamEventTimestamp
// assumes. An accepted event without "ts" also reads as 0.
int64_t ConferenceClientImpl::GetStreamEventTimestamp(const std::string& stream_id) {
  auto it = stream_event_timestamps_.find(stream_id);
  return it == stream_event_timestamps_.end() ? 0 : it->second;
}

// ---- Ids to synchronise -----------------------------------------------------------------

std::vector<std::string> ConferenceClientImpl::GetStreamIdsToSync() {
  std::vector<std::string> ids;
  for (const ChannelPtr& channel : subscribe_pcs_) {
    if (!channel) continue;
    const std::string id = channel->GetSubStreamId();
    auto type = remote_stream_types_.find(id);
    // Subscribed ids count only when the remote stream is known and is not a mixed one (type 3).
    // An id missing from remote_stream_types_ is left out.
    if (type != remote_stream_types_.end() && type->second != 3) ids.push_back(id);
  }
  for (const ChannelPtr& channel : publish_pcs_) {
    if (!channel) continue;
    std::string session_id = channel->GetSessionId();
    // A publishing channel may have no session id, and an empty one would name no stream.
    if (!session_id.empty()) ids.push_back(std::move(session_id));
  }
  return ids;
}

// Follows the same choice of subscribed streams as GetStreamIdsToSync, but maps each to its owner
// and leaves out published streams. Two subscribed streams of one participant give one id.
std::vector<std::string> ConferenceClientImpl::GetParticipantIdsToSync() {
  std::vector<std::string> ids;
  for (const ChannelPtr& channel : subscribe_pcs_) {
    if (!channel) continue;
    const std::string stream_id = channel->GetSubStreamId();
    auto type = remote_stream_types_.find(stream_id);
    if (type == remote_stream_types_.end() || type->second == 3) continue;
    std::string pid = GetParticipantIdByStreamId(stream_id);
    if (pid.empty()) {
      VELA_LOG(WARNING) << "not found participant id by stream id:" << stream_id;
    } else if (!Contains(ids, pid)) {
      ids.push_back(std::move(pid));
    }
  }
  return ids;
}

// Searches the stream sets of all participants, as there is no reverse index. The empty text means
// that no participant is recorded as the owner.
std::string ConferenceClientImpl::GetParticipantIdByStreamId(const std::string& stream_id) {
  for (const auto& [pid, streams] : participant_stream_ids_) {
    if (streams.count(stream_id) != 0) return pid;
  }
  return std::string();
}

// Widens the subscribed and published ids with the tracked screen-cast and resync sets, each under
// its own switch. Ids already present are not added twice.
std::vector<std::string> ConferenceClientImpl::CollectStreamIdsToSync() {
  std::vector<std::string> ids = GetStreamIdsToSync();
  if (track_screen_cast_streams_) {
    for (const std::string& id : screen_cast_stream_ids_) {
      if (!Contains(ids, id)) ids.push_back(id);
    }
  }
  if (track_resync_streams_) {
    for (const std::string& id : resync_removed_stream_ids_) {
      if (!Contains(ids, id)) ids.push_back(id);
    }
  }
  return ids;
}

// ---- Participants leaving ------------------------------------------------------------------

void ConferenceClientImpl::HandleParticipantLeft(const std::string& participant_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // With one peer connection, leaving also takes down the participant's streams. On the other path
  // they stay in the maps, and a later stream removal clears them.
  if (IsOnePcEnabled()) {
    CleanupOnUserLeft(participant_id, true);
    return;
  }
  if (conference_statistics_) conference_statistics_->RecordParticipantLeave(participant_id);
  // Comes before RemoveStoredParticipant, because the notice has to find the participant in the
  // conference information.
  NotifyParticipantLeft(participant_id);
  RemoveStoredParticipant(participant_id);
  participant_user_ids_.erase(participant_id);
}

void ConferenceClientImpl::NotifyParticipantLeft(const std::string& participant_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!conference_info_) return;
  if (std::shared_ptr<ParticipantImpl> participant = conference_info_->FindParticipant(participant_id)) {
    participant->TriggerOnParticipantLeft();
  }
}

void ConferenceClientImpl::CleanupOnUserLeft(const std::string& participant_id, bool notify) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::CleanupOnUserLeft, pid:" << participant_id
                 << ", notify:" << (notify ? 1 : 0);
  auto streams = participant_stream_ids_.find(participant_id);
  if (streams != participant_stream_ids_.end()) {
    // The set is moved out and its map entry erased before the loop. RemoveRemoteStream erases ids
    // from the owner's set, and the set itself once empty, which would invalidate a loop over the
    // live set.
    const std::set<std::string> ids = std::move(streams->second);
    participant_stream_ids_.erase(streams);
    participant_latest_stream_ids_.erase(participant_id);
    // This removal is the quiet one: stream observers get no OnStreamRemoved, and the stream's
    // timestamp is forgotten.
    for (const std::string& id : ids) CleanupOnStreamRemoved(id);
  } else if (auto latest = participant_latest_stream_ids_.find(participant_id);
             latest != participant_latest_stream_ids_.end()) {
    // Copied before the erase, since a reference into the map entry would dangle in the call
    // below.
    const std::string id = latest->second;
    participant_latest_stream_ids_.erase(latest);
    CleanupOnStreamRemoved(id);
  }
  if (conference_statistics_) conference_statistics_->RecordParticipantLeave(participant_id);
  if (notify) NotifyParticipantLeft(participant_id);
  RemoveStoredParticipant(participant_id);
  participant_user_ids_.erase(participant_id);
}

// ---- Stream updates ----------------------------------------------------------------------

void ConferenceClientImpl::TriggerOnStreamUpdated(const std::string& stream_id, sio::message::ptr data) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!IsObject(data)) return;
  auto stream_it = remote_streams_.find(stream_id);
  auto type_it = remote_stream_types_.find(stream_id);
  // Looked up when the task runs, not when the event arrived, since the stream may have been
  // removed while the update was waiting.
  if (stream_it == remote_streams_.end() || !stream_it->second || type_it == remote_stream_types_.end()) {
    VELA_LOG(WARNING) << "Invalid stream or type.";
    return;
  }
  // The shared copy and the copied type stay valid even if a callback further down removes the
  // stream from the maps.
  std::shared_ptr<RemoteStream> stream = stream_it->second;
  const int32_t type = type_it->second;
  if (!SioIs(data, "field", sio::message::flag_string)) {
    VELA_LOG(WARNING) << "Invalid stream update event";
    return;
  }
  const std::string field = SioText(data, "field");
  Node value = SioMember(data, "value");
  const bool value_is_text = value && value->get_flag() == sio::message::flag_string;

  // A mixed stream's own fields end here; its track status goes the common
  // way below, so that its observers hear its mutes too.
  if (type == 3 && field != "audio.status" && field != "video.status") {
    // The cast may give null. Then only the calls on the mixed stream are skipped; the active
    // stream id and the statistics are still updated.
    auto mixed = std::dynamic_pointer_cast<RemoteMixedStream>(stream);
    if (field == "video.layout") {
      if (mixed) mixed->OnVideoLayoutChanged();
    } else if (field == "activeInput") {
      if (!value_is_text) {
        VELA_LOG(WARNING) << "Invalid stream update data value";
        return;
      }
      const std::string active = value->get_string();
      std::vector<std::string> inputs{active};
      // An empty value leaves the last active stream in place, yet it still goes to the mixed
      // stream as the first input.
      if (!active.empty()) vad_active_stream_id_ = active;
      // Muted is the starting assumption, so an active stream that is not known here is reported
      // as muted.
      bool muted = true;
      auto active_stream = remote_streams_.find(active);
      if (active_stream != remote_streams_.end() && active_stream->second) {
        muted = active_stream->second->VideoStatus() == "inactive";
      } else if (!active.empty()) {
        VELA_LOG(WARNING) << "activeInput not find stream " << active;
      }
      if (!active.empty()) {
        for (const ChannelPtr& channel : subscribe_pcs_) {
          // The channels concerned are recognised by the text "vad_logic" within their subscribed
          // id, not by the id of the active stream.
          if (!channel || channel->GetSubStreamId().find("vad_logic") == std::string::npos) continue;
          VELA_LOG(INFO) << "activeInput find vad muted:" << (muted ? 1 : 0);
          if (conference_statistics_) {
            conference_statistics_->OnSourceMuteOrUnmute(SsrcText(channel->GetAudioSsrc()), 2, muted);
          }
        }
      }
      // The further inputs follow the active one, which stays first. Value "s1" with extra_value
      // ["s2", "", 7, "s3"] gives s1, s2, s3.
      Node extra = SioMember(data, "extra_value");
      if (extra && extra->get_flag() == sio::message::flag_array) {
        for (const Node& element : extra->get_vector()) {
          if (element && element->get_flag() == sio::message::flag_string && !element->get_string().empty()) {
            inputs.push_back(element->get_string());
          }
        }
      }
      if (mixed) mixed->OnActiveAudioInputChange(inputs);
    }
    // Reached by every other field of a mixed stream as well, so "." and "properties" have no
    // effect on one.
    return;
  }

  if (field == "audio.status" || field == "video.status") {
    if (!value_is_text) {
      VELA_LOG(WARNING) << "Invalid stream update data value";
      return;
    }
    const std::string status = value->get_string();
    // Other texts are refused before the track, the statistics or the observers have been touched.
    if (status != "active" && status != "inactive") {
      VELA_LOG(WARNING) << "Invalid stream update status";
      return;
    }
    const int32_t kind = field == "audio.status" ? kTrackAudio : kTrackVideo;
    const bool muted = status == "inactive";
    stream->SetTrackStatus(kind, status);
    if (conference_statistics_) conference_statistics_->RecordMuteEvent(stream_id, kind, muted);
    for (const ChannelPtr& channel : subscribe_pcs_) {
      // Several channels may be subscribed to the same stream, so the loop goes on after a match
      // and reports each of them.
      if (!channel || channel->GetSubStreamId() != stream_id) continue;
      VELA_LOG(INFO) << "source stream:" << stream_id << ",muted" << (muted ? 1 : 0) << "," << kind;
      if (conference_statistics_) {
        conference_statistics_->OnStreamActiveChange(channel->GetStreamId(), kind, muted);
        conference_statistics_->OnSourceMuteOrUnmute(SsrcText(channel->GetAudioSsrc()), kind, muted);
      }
    }
    if (stream_id == vad_active_stream_id_) {
      for (const ChannelPtr& channel : subscribe_pcs_) {
        if (!channel || channel->GetSubStreamId().find("vad_logic") == std::string::npos) continue;
        VELA_LOG(INFO) << "video.status find vad muted:" << (muted ? 1 : 0);
        if (conference_statistics_) {
          conference_statistics_->OnSourceMuteOrUnmute(SsrcText(channel->GetAudioSsrc()), 2, muted);
        }
      }
    }
    // A copy: an observer may add or remove observers while it is told.
    const std::vector<std::weak_ptr<ConferenceStreamObserver>> observers = stream_observers_;
    for (const std::weak_ptr<ConferenceStreamObserver>& ref : observers) {
      // Observers are held weakly: one that has expired is skipped, and the lock keeps a live one
      // in being during its call.
      if (std::shared_ptr<ConferenceStreamObserver> observer = ref.lock()) {
        observer->OnStreamMuteOrUnmute(stream_id, static_cast<TrackKind>(kind), muted);
      }
    }
    NotifyStreamMuteOrUnmute(stream_id, kind, status);
    return;
  }
  // The field "." carries a whole description of the stream, which is parsed again instead of
  // changing a single value.
  if (field == ".") {
    if (!IsObject(value)) {
      VELA_LOG(WARNING) << "Invalid VideoInfo update value";
      return;
    }
    ParseStreamInfo(value, false);
    return;
  }
  if (field == "properties" && type == 1) {
    if (!IsObject(value)) {
      VELA_LOG(WARNING) << "Invalid stream properties";
      return;
    }
    // Only a boolean "mirror" is acted on; other properties are ignored without a log line. The
    // change goes to the stream held by the conference information, not to the entry in
    // remote_streams_.
    if (SioIs(value, "mirror", sio::message::flag_boolean)) {
      std::shared_ptr<RemoteStream> stored =
          conference_info_ ? std::dynamic_pointer_cast<RemoteStream>(conference_info_->FindRemoteStream(stream_id))
                           : nullptr;
      if (stored) {
        stored->SetStreamMirror(SioBool(value, "mirror"), false);
      } else {
        VELA_LOG(WARNING) << "Remote stream not exist " << stream_id;
      }
    }
  }
}

void ConferenceClientImpl::NotifyStreamMuteOrUnmute(const std::string& stream_id,
                                                    int32_t kind,
                                                    const std::string& status) {
  if (!conference_info_) return;
  // The cast filters out a stored stream that is not a RemoteStream, and a missing one gives null
  // too; in both cases nothing is told.
  if (auto stream = std::dynamic_pointer_cast<RemoteStream>(conference_info_->FindRemoteStream(stream_id))) {
    stream->TriggerOnStreamMuteOrUnmute(stream_id, kind, status);
  }
}

// ---- Stream removal ---------------------------------------------------------------------

void ConferenceClientImpl::TriggerOnStreamRemoved(const std::string& stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RemoveRemoteStream(stream_id, true);
}

void ConferenceClientImpl::CleanupOnStreamRemoved(const std::string& stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::CleanupOnStreamRemoved, stream_id:" << stream_id;
  RemoveRemoteStream(stream_id, false);
}

// Both ways of removal meet here. With notify, the stream observers are told and the event
// timestamp is kept; without it, the removal is silent to them and the timestamp is dropped.
void ConferenceClientImpl::RemoveRemoteStream(const std::string& stream_id, bool notify) {
  auto stream_it = remote_streams_.find(stream_id);
  auto type_it = remote_stream_types_.find(stream_id);
  // A repeated removal of the same stream ends here, because the first one erased both entries.
  if (stream_it == remote_streams_.end() || !stream_it->second || type_it == remote_stream_types_.end()) {
    VELA_LOG(WARNING) << "Invalid stream or type. stream_id:" << stream_id;
    return;
  }
  // Keeps the stream alive past the erase below, whatever the map held.
  const std::shared_ptr<RemoteStream> stream = stream_it->second;
  if (type_it->second == 2) RemoveScreenCastStream(stream_id);
  // Without this the ended stream would still be listed by CollectStreamIdsToSync for later
  // events.
  RemoveResyncStream(stream_id);
  if (audio_sfu_enabled_ && stream->HasAudio()) {
    VELA_LOG(INFO) << "Deregister sfu audio channelstatistics for unsubscribed stream.";
    if (conference_statistics_) conference_statistics_->OnChannelStop(stream_id + "-audio");
  }
  if (stream_id == vad_active_stream_id_) {
    for (const ChannelPtr& channel : subscribe_pcs_) {
      if (!channel || channel->GetSubStreamId().find("vad_logic") == std::string::npos) continue;
      VELA_LOG(INFO) << "vad active stream removed";
      if (conference_statistics_) {
        // With their active source gone, these channels are recorded as muted.
        conference_statistics_->OnSourceMuteOrUnmute(SsrcText(channel->GetAudioSsrc()), 2, true);
      }
    }
  }
  for (const ChannelPtr& channel : subscribe_pcs_) {
    if (channel && channel->GetSubStreamId() == stream_id) {
      channel->RemoveRemoteReceiverObserver();
      // Stops at the first channel subscribed to the stream; further ones are not looked at.
      break;
    }
  }
  const std::string owner = stream->OwnerId();
  // stream_id is still needed after these erasures, so a caller must not pass a reference to a key
  // or element of the containers changed here. CleanupOnUserLeft passes copies for this reason.
  remote_streams_.erase(stream_id);
  remote_stream_types_.erase(stream_id);
  // Kept after a server removal so that late events stay out: with a removal at 200, an "added" at
  // 150 is still refused. Once erased, the stream starts again from 0.
  if (!notify) stream_event_timestamps_.erase(stream_id);
  participant_latest_stream_ids_.erase(owner);
  if (auto owned = participant_stream_ids_.find(owner); owned != participant_stream_ids_.end()) {
    owned->second.erase(stream_id);
    // An owner without streams keeps no empty set, so finding an entry means that at least one
    // stream is left.
    if (owned->second.empty()) participant_stream_ids_.erase(owned);
  }
  // Must come before the removal from the conference information queued below, since the stream is
  // looked up there.
  TriggerOnStreamEnded(stream_id);

  // Removed from the conference information only after the application
  // callbacks queued before have run, so that they still find the stream.
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post2App("operator()", [weak, stream_id]() {
    // Goes back to the SDK thread, where the conference information is used. Capturing by
    // reference relies on Invoke returning only after the inner function has run.
    SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("operator()"), [&] {
      // Locked only at this point, since the client may have gone while the application queue was
      // working through its callbacks.
      std::shared_ptr<ConferenceClientImpl> self = weak.lock();
      if (!self || self->Released() || !self->conference_info_) return;
      self->conference_info_->RemoveStream(stream_id);
    });
  });
  if (conference_statistics_) conference_statistics_->RecordStreamEnded(stream_id);
  if (!notify) return;
  VELA_LOG(INFO) << "App::ConferenceClient::OnStreamRemoved, stream_id:" << stream_id;
  // Copied for the same reason as in the mute notice: an observer may change the list during its
  // call.
  const std::vector<std::weak_ptr<ConferenceStreamObserver>> observers = stream_observers_;
  for (const std::weak_ptr<ConferenceStreamObserver>& ref : observers) {
    VELA_CONF_TRACE("App::ConferenceClient::OnStreamRemoved, stream_id:" + stream_id, this);
    if (std::shared_ptr<ConferenceStreamObserver> observer = ref.lock()) observer->OnStreamRemoved(stream_id);
  }
}

void ConferenceClientImpl::TriggerOnStreamEnded(const std::string& stream_id) {
  VELA_LOG(INFO) << "TriggerOnStreamEnded stream_id:" << stream_id;
  if (!conference_info_) return;
  if (auto stream = std::dynamic_pointer_cast<RemoteStream>(conference_info_->FindRemoteStream(stream_id))) {
    // The renderers are detached first, so none is attached any more when the end of the stream is
    // announced.
    stream->DetachAllVideoRenderer();
    stream->TriggerOnStreamEnded();
  }
}

void ConferenceClientImpl::RemoveScreenCastStream(const std::string& stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // erase returns the number of ids taken out, so the log line appears only when the stream was
  // really in the set.
  if (track_screen_cast_streams_ && screen_cast_stream_ids_.erase(stream_id) != 0) {
    VELA_LOG(INFO) << "Remove screen-cast stream:" << stream_id;
  }
}

void ConferenceClientImpl::RemoveResyncStream(const std::string& stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (track_resync_streams_ && resync_removed_stream_ids_.erase(stream_id) != 0) {
    VELA_LOG(INFO) << "Remove resync stream:" << stream_id;
  }
}

void ConferenceClientImpl::AddResyncRemovedStream(const std::string& stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Only a stream still held in remote_streams_ is marked; one already removed would have nothing
  // left to take its id out again. Marking twice has no effect, as the ids form a set.
  if (!track_resync_streams_ || remote_streams_.find(stream_id) == remote_streams_.end()) return;
  VELA_LOG(INFO) << "Add resync removed stream:" << stream_id;
  resync_removed_stream_ids_.insert(stream_id);
}

// ---- Properties ---------------------------------------------------------------------------

void ConferenceClientImpl::OnPropertiesUpdated(const std::string& target, sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::OnPropertiesUpdated", this);
  if (target == "conference") {
    // Conference properties sit at the top level of the message; those of a participant sit under
    // "data", next to the id.
    if (!SioHas(message, "properties")) {
      VELA_LOG(WARNING) << "OnPropertiesUpdated error, not found properties";
      return;
    }
    // Integers are not converted for the conference, so a property of 5 reaches the observers as
    // the empty text.
    const std::map<std::string, std::string> properties = PropertyTexts(SioMember(message, "properties"), false);
    NotifyObservers("OnPropertiesUpdated", "Call ConferenceClientObserver::OnPropertiesUpdated",
                    [properties](ConferenceClientObserver& o) { o.OnPropertiesUpdated(properties); });
    return;
  }
  if (target == "participant") {
    Node data = SioMember(message, "data");
    if (!data || !SioHas(data, "properties")) {
      VELA_LOG(WARNING) << "OnPropertiesUpdated error, not found properties";
      return;
    }
    // For a participant the conversion depends on the configuration: 5 becomes "5" with
    // arcrtc_general on and the empty text otherwise.
    const bool integers =
        Config()->Snapshot(&vela::media::MvxConfig::kSdkConfig).arcrtc_general;
    const std::map<std::string, std::string> properties = PropertyTexts(SioMember(data, "properties"), integers);
    if (!SioHas(data, "id")) {
      VELA_LOG(WARNING) << "OnPropertiesUpdated error, not found participant id";
      return;
    }
    if (!conference_info_) return;
    // A participant not held in the conference information is passed over without a log line.
    if (std::shared_ptr<ParticipantImpl> participant = conference_info_->FindParticipant(SioText(data, "id"))) {
      participant->TriggerOnPropertiesUpdated(properties);
    }
    return;
  }
  VELA_LOG(WARNING) << "OnPropertiesUpdated error, unknown target:" << target;
}

void ConferenceClientImpl::OnPropertiesRemoved(const std::string& target, sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::OnPropertiesRemoved", this);
  Node data = SioMember(message, "data");
  // Passes when either place has the list. It does not yet show that the list is where the target
  // needs it, so each branch below checks its own place again.
  if (!SioHas(message, "properties") && !SioHas(data, "properties")) {
    VELA_LOG(WARNING) << "OnPropertiesRemoved error, not found properties";
    return;
  }
  if (target == "conference") {
    if (!SioHas(message, "properties")) {
      VELA_LOG(WARNING) << "OnPropertiesRemoved error, not found properties";
      return;
    }
    const std::set<std::string> keys = KeySet(SioMember(message, "properties"));
    // Removed keys travel as a set and updated properties as a map, so the argument type tells the
    // two OnPropertiesUpdated calls apart.
    NotifyObservers("OnPropertiesRemoved", "Call ConferenceClientObserver::OnPropertiesUpdated",
                    [keys](ConferenceClientObserver& o) { o.OnPropertiesUpdated(keys); });
    return;
  }
  if (target == "participant") {
    if (!SioHas(data, "properties")) {
      VELA_LOG(WARNING) << "OnPropertiesRemoved error, not found properties";
      return;
    }
    // Only the names of the removed properties are passed on; the values are not part of this
    // event.
    const std::set<std::string> keys = KeySet(SioMember(data, "properties"));
    if (!SioHas(data, "id")) {
      VELA_LOG(WARNING) << "OnPropertiesRemoved error, not found participant id";
      return;
    }
    if (!conference_info_) return;
    if (std::shared_ptr<ParticipantImpl> participant = conference_info_->FindParticipant(SioText(data, "id"))) {
      participant->TriggerOnPropertiesRemoved(keys);
    }
    return;
  }
  VELA_LOG(WARNING) << "OnPropertiesRemoved error, unknown target:" << target;
}

}  // namespace zuv::conference
