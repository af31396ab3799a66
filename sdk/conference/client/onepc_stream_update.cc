/*
 * Turns a server's stream-update event into a StreamUpdate value and keeps the owner and SSRC
 * tables consistent as streams change or go. ReadStreamUpdate checks the event's outer shape and
 * fills in the field name, then hands over to the mixed or the forwarded reader by stream kind.
 * Both start from kNone and set another action only once the value has passed its checks, so a
 * refused event comes back as a no-op. The free functions keep no state. StreamSsrcRegistry holds
 * per-stream entries plus reverse owner tables, and a stream releases an SSRC or msid only while
 * the owner table still names it.
 */
#include "sdk/conference/client/onepc_stream_update.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/onepc_stream_info.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {
namespace {

using Node = sio::message::ptr;

// The update comes back with its field name still filled in; only the action is reset.
StreamUpdate Nothing(StreamUpdate update) {
  update.action = StreamUpdateAction::kNone;
  return update;
}

StreamUpdate ReadMixedUpdate(const Node& value, const Node& event, StreamUpdate u) {
  // The value is not examined here, so a layout event is accepted with any value or with none.
  if (u.field == "video.layout") {
    u.action = StreamUpdateAction::kVideoLayout;
    return u;
  }
  if (u.field != "activeInput") return u;
  // The type is checked before get_string() is called. An empty string passes, since it is still a
  // string.
  if (!IsNodeOf(value, sio::message::flag_string)) {
    VELA_LOG(WARNING) << "Invalid stream update data value";
    return Nothing(std::move(u));
  }
  u.action = StreamUpdateAction::kActiveInput;
  u.active_input = value->get_string();
  // The first place belongs to the active input even when it is empty, while empty extras are
  // dropped below. Value "s2" with extras ["s3","",4,"s4"] gives s2, s3, s4; value "" with
  // ["a",""] gives "", a. Duplicates are kept.
  u.active_inputs.push_back(u.active_input);
  Node extra = SioMember(event, "extra_value");
  // A missing or non-array "extra_value" is no error: the list then holds just the active input
  // and nothing is logged.
  if (IsNodeOf(extra, sio::message::flag_array)) {
    for (const Node& element : extra->get_vector()) {
      if (IsNodeOf(element, sio::message::flag_string) && !element->get_string().empty()) {
        u.active_inputs.push_back(element->get_string());
      }
    }
  }
  return u;
}

// Serves forwarded and screen-cast streams alike. `u` arrives with its field set and the action
// kNone, so each early return below answers "nothing to do".
StreamUpdate ReadForwardedUpdate(int32_t kind, const Node& value, StreamUpdate u) {
  if (u.field == "audio.status" || u.field == "video.status") {
    if (!IsNodeOf(value, sio::message::flag_string)) {
      VELA_LOG(WARNING) << "Invalid stream update data value";
      return u;
    }
    const std::string& status = value->get_string();
    // The match is exact and case-sensitive; "paused" or "Active" is refused with a warning.
    if (status != "active" && status != "inactive") {
      VELA_LOG(WARNING) << "Invalid stream update status";
      return u;
    }
    u.action = StreamUpdateAction::kStatus;
    // Must be set before `vad_logic`, which is derived from it.
    u.track_kind = u.field == "audio.status" ? zuv::base::kTrackAudio : zuv::base::kTrackVideo;
    u.status = status;
    u.muted = status == "inactive";
    // Voice activity follows the video of the active input only.
    u.vad_logic = u.track_kind == zuv::base::kTrackVideo;
    return u;
  }
  if (u.field == ".") {
    if (!IsNodeOf(value, sio::message::flag_object)) {
      VELA_LOG(WARNING) << "Invalid VideoInfo update value";
      return u;
    }
    u.action = StreamUpdateAction::kReplace;
    // Shares the event's node rather than copying the tree. Only its being an object has been
    // checked; its members are still unverified.
    u.record = value;
    return u;
  }
  // The branches above serve both kinds, those below forwarded streams only. A "properties" event
  // of a screen-cast stream therefore ends here as kNone without a warning.
  if (kind != kRemoteStreamForwarded) return u;
  if (u.field == "properties") {
    if (!IsNodeOf(value, sio::message::flag_object)) {
      VELA_LOG(WARNING) << "Invalid stream properties";
      return u;
    }
    // The action is set even when "mirror" is absent or not a boolean, as in {"mirror":1};
    // `mirror` then stays empty, so a caller must test it before use.
    u.action = StreamUpdateAction::kMirror;
    if (SioIs(value, "mirror", sio::message::flag_boolean)) u.mirror = SioBool(value, "mirror");
    return u;
  }
  // A level that is not an integer, such as the text "16", falls through to kNone without a
  // warning.
  if (u.field == "highestResolutionLevel" && IsNodeOf(value, sio::message::flag_integer)) {
    u.action = StreamUpdateAction::kHighestLevel;
    u.level = HighestResolutionLevelFromCode(value->get_int());
  }
  return u;
}

}  // namespace

StreamUpdate ReadStreamUpdate(std::optional<int32_t> stream_kind, const sio::message::ptr& update) {
  StreamUpdate u;
  // Tested before the stream kind, so a non-object event logs nothing even for an unknown stream.
  if (!IsNodeOf(update, sio::message::flag_object)) return u;
  if (!stream_kind) {
    VELA_LOG(WARNING) << "Invalid stream or type.";
    return u;
  }
  if (!SioIs(update, "field", sio::message::flag_string)) {
    VELA_LOG(WARNING) << "Invalid stream update event";
    return u;
  }
  u.field = SioText(update, "field");
  // Not validated here, because the type it must have depends on the field.
  Node value = SioMember(update, "value");
  // The mixed reader also gets the whole event because "extra_value" sits beside "value", not
  // inside it.
  if (*stream_kind == kRemoteStreamMixed) return ReadMixedUpdate(value, update, std::move(u));
  if (*stream_kind == kRemoteStreamForwarded || *stream_kind == kRemoteStreamScreenCast) {
    return ReadForwardedUpdate(*stream_kind, value, std::move(u));
  }
  return u;
}

std::vector<VadLogicReport> VadLogicReports(const std::vector<std::string>& subscribed_stream_ids,
                                            const std::function<uint32_t(const std::string&)>& video_ssrc_of,
                                            bool muted,
                                            std::string_view log_text,
                                            bool log_flag) {
  std::vector<VadLogicReport> reports;
  for (const std::string& id : subscribed_stream_ids) {
    // The marker may stand anywhere in the id, so "a-vad_logic" and "c-vad_logic-2" both count.
    if (id.find("vad_logic") == std::string::npos) continue;
    if (log_flag) {
      VELA_LOG(INFO) << log_text << (muted ? 1 : 0);
    } else {
      VELA_LOG(INFO) << log_text;
    }
    // An empty function is allowed and gives 0. Such a stream is not skipped: its report carries
    // the SSRC text "0".
    const uint32_t ssrc = video_ssrc_of ? video_ssrc_of(id) : 0;
    reports.push_back(VadLogicReport{std::to_string(ssrc), zuv::base::kTrackVideo, muted});
  }
  return reports;
}

zuv::base::SubscribableMediaOptions CapabilitiesWithLevel(const zuv::base::SubscribableMediaOptions& current,
                                                           int32_t level) {
  zuv::base::SubscribableMediaOptions next = current;
  next.highest_resolution_level = level;
  return next;
}

// The two tables are handled independently, and an unknown owner or stream changes nothing. With
// latest s2 and set {s1, s2}, removing s2 leaves the set {s1} but no latest entry: s1 is not
// promoted.
void RemoveFromOwnerTables(std::unordered_map<std::string, std::string>& owner_last_stream,
                           std::unordered_map<std::string, std::set<std::string>>& owner_streams,
                           const std::string& owner,
                           const std::string& stream_id) {
  // The owner's other stream stays the latest one when this is not it.
  if (auto last = owner_last_stream.find(owner); last != owner_last_stream.end() && last->second == stream_id) {
    owner_last_stream.erase(last);
  }
  if (auto set = owner_streams.find(owner); set != owner_streams.end()) {
    set->second.erase(stream_id);
    if (set->second.empty()) owner_streams.erase(set);
  }
}

// ---- StreamSsrcRegistry --------------------------------------------------------------

std::optional<uint32_t> StreamSsrcRegistry::RegisterSelective(const std::string& stream_id, uint32_t ssrc) {
  // Returns before by_stream_[] can create an entry, so 0 neither adds a stream nor disturbs its
  // earlier SSRC.
  if (ssrc == 0) return std::nullopt;
  Entry& entry = by_stream_[stream_id];
  std::optional<uint32_t> released;
  // After s1 and then s2 register 7, the owner of 7 is s2. When s1 then moves to 8, the owner
  // check fails and nothing is released, so s2 keeps 7.
  if (entry.selective_ssrc && *entry.selective_ssrc != ssrc) {
    auto owner = selective_owner_.find(*entry.selective_ssrc);
    if (owner != selective_owner_.end() && owner->second == stream_id) {
      released = *entry.selective_ssrc;
      selective_owner_.erase(owner);
    }
  }
  entry.selective_ssrc = ssrc;
  // Overwrites any former owner without touching that stream's own entry. The outdated entry this
  // leaves is why releases consult the owner table first.
  selective_owner_[ssrc] = stream_id;
  return released;
}

std::optional<StreamSsrcRegistry::Groups> StreamSsrcRegistry::RegisterGroups(const std::string& stream_id,
                                                                             const std::string& msid,
                                                                             GroupMap groups) {
  // Empty groups keep the stream's old registration, even when they come with a different msid.
  if (groups.empty()) return std::nullopt;
  Entry& entry = by_stream_[stream_id];
  std::optional<Groups> released;
  if (entry.msid && *entry.msid != msid) {
    auto owner = msid_owner_.find(*entry.msid);
    if (owner != msid_owner_.end() && owner->second == stream_id) {
      // The groups are moved out before their map entry is erased; the other way round they would
      // be lost to the caller.
      released = Groups{*entry.msid, std::move(groups_by_msid_[*entry.msid])};
      groups_by_msid_.erase(*entry.msid);
      msid_owner_.erase(owner);
    }
  }
  entry.msid = msid;
  // Under an unchanged msid this replaces the groups in place and reports no release. It also
  // replaces groups another stream had under this msid, which that stream can then no longer
  // release.
  groups_by_msid_[msid] = std::move(groups);
  msid_owner_[msid] = stream_id;
  return released;
}

StreamSsrcRegistry::Released StreamSsrcRegistry::Remove(const std::string& stream_id) {
  Released released;
  auto it = by_stream_.find(stream_id);
  if (it == by_stream_.end()) return released;
  // Refers into by_stream_, so the stream's entry may be erased only after both releases below
  // have read it.
  const Entry& entry = it->second;
  if (entry.selective_ssrc) {
    auto owner = selective_owner_.find(*entry.selective_ssrc);
    if (owner != selective_owner_.end() && owner->second == stream_id) {
      released.selective_ssrc = *entry.selective_ssrc;
      selective_owner_.erase(owner);
    }
  }
  if (entry.msid) {
    auto owner = msid_owner_.find(*entry.msid);
    if (owner != msid_owner_.end() && owner->second == stream_id) {
      released.groups = Groups{*entry.msid, std::move(groups_by_msid_[*entry.msid])};
      groups_by_msid_.erase(*entry.msid);
      msid_owner_.erase(owner);
    }
  }
  by_stream_.erase(it);
  return released;
}

std::string StreamSsrcRegistry::SelectiveStream(uint32_t ssrc) const {
  auto it = selective_owner_.find(ssrc);
  return it == selective_owner_.end() ? std::string() : it->second;
}

}  // namespace zuv::conference
