/*
 * Keeps per-user records of conference tracks and answers lookups by user id, track id, stream id,
 * participant id or SSRC. AddTrack builds the entries, joining a remote user's separate microphone
 * and camera streams into one, and the removal methods split or drop them again. The other methods
 * resolve a user to a record, then a track or stream to an entry, and read or change that entry in
 * place. All of them share one non-recursive mutex: public methods lock it, while the Find helpers
 * for users and entries expect it held already. Objects taken out of the registry are moved into
 * locals that outlive the lock, so their destructors run after the unlock.
 */
#include "src/private/user_track_registry.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/streams/stream.h"
#include "src/private/video_sink_proxy.h"

namespace vela::rtc::priv {

namespace {

bool IsAudio(int32_t kind) { return kind == 1; }

// Returns a reference so that callers can write the id of the chosen kind through it; the const
// overload below only reads.
int32_t& TrackIdOf(TrackEntry& entry, int32_t kind) {
  return IsAudio(kind) ? entry.audio_track_id : entry.video_track_id;
}
int32_t TrackIdOf(const TrackEntry& entry, int32_t kind) {
  return IsAudio(kind) ? entry.audio_track_id : entry.video_track_id;
}

// Gives the first match in insertion order. Since -1 marks a missing kind, searching for -1 finds
// the first entry without that kind. The template serves const and mutable vectors alike.
template <class Entries>
auto FindByTrack(Entries& entries, int32_t track_id, int32_t kind) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const TrackEntry& e) { return TrackIdOf(e, kind) == track_id; });
}

// A null stream matches no id, so an entry added without a stream can be found only by its track
// id.
bool Carries(const std::shared_ptr<zuv::base::Stream>& stream, const std::string& stream_id) {
  return stream && stream->Id() == stream_id;
}

// A folded entry is found by the id of either of its two streams; the caller has to check which
// one matched.
template <class Entries>
auto FindByStream(Entries& entries, const std::string& stream_id) {
  return std::find_if(entries.begin(), entries.end(), [&](const TrackEntry& e) {
    return Carries(e.stream, stream_id) || Carries(e.audio_stream, stream_id);
  });
}

// The stream carrying `kind` of an entry.
const std::shared_ptr<zuv::base::Stream>& StreamOf(const TrackEntry& entry, int32_t kind) {
  return IsAudio(kind) && entry.audio_stream ? entry.audio_stream : entry.stream;
}

// A remote stream's main source: the camera's video track 1, or the
// microphone's audio of an audio-only stream (audio track ids are always 1).
constexpr int32_t kMainTrackId = 1;

// Where a remote stream's track joins an entry holding another stream of
// the same source: the audio of an audio-only stream joins the main entry
// that has video and no audio; the main video of a stream without audio
// joins an entry holding only such a microphone. End when neither applies.
template <class Entries>
auto FindFoldTarget(Entries& entries, const zuv::base::StreamSourceInfo& sources, int32_t track_id, int32_t kind) {
  if (IsAudio(kind)) {
    // For audio the second source must be unset, which marks the stream as having no video of its
    // own. A stream with both kinds gets its own entry instead.
    if (sources.second != zuv::base::kStreamSourceUnset) return entries.end();
    // Only video track 1 qualifies, so a microphone never joins an entry whose video track is 2.
    // The two audio checks keep an entry from taking a second microphone.
    return std::find_if(entries.begin(), entries.end(), [](const TrackEntry& e) {
      return e.video_track_id == kMainTrackId && e.audio_track_id == -1 && !e.audio_stream;
    });
  }
  if (track_id != kMainTrackId || sources.first != zuv::base::kStreamSourceUnset) return entries.end();
  return std::find_if(entries.begin(), entries.end(), [](const TrackEntry& e) {
    // The source check rules out an entry whose stream also has video that simply has not been
    // added yet: that entry's video id is still -1, but the place belongs to its own stream.
    return e.video_track_id == -1 && e.audio_track_id != -1 && !e.audio_stream && e.stream &&
           e.stream->Source().second == zuv::base::kStreamSourceUnset;
  });
}

// The entry of `track_id` of `kind` in `record`; null without either.
template <class Record>
auto FindTrackEntry(Record* record, int32_t track_id, int32_t kind) -> decltype(&record->entries.front()) {
  // Accepting null lets callers pass the result of FindUser or FindRemote straight in. The
  // returned pointer points into the entries vector, so it is valid only under the lock and until
  // an entry is added or erased.
  if (!record) return nullptr;
  auto it = FindByTrack(record->entries, track_id, kind);
  return it == record->entries.end() ? nullptr : &*it;
}

// A null C string becomes the empty id, which FindUser resolves to the local user but FindRemote
// looks up as an ordinary key.
std::string TextOf(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

void CopyBounded(const std::string& text, char* out, size_t limit) {
  if (out == nullptr) return;
  // The limit excludes the terminator. With limit 31, a 40-byte id is cut to 31 bytes and the NUL
  // lands at out[31], the last byte of a 32-byte buffer; a 5-byte id puts it at out[5].
  const size_t n = std::min(text.size(), limit);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

UserTrackRegistry::~UserTrackRegistry() = default;

UserTrackRecord* UserTrackRegistry::FindRemote(const std::string& user_id) {
  auto it = remote_.find(user_id);
  return it != remote_.end() ? &it->second : nullptr;
}

const UserTrackRecord* UserTrackRegistry::FindRemote(const std::string& user_id) const {
  auto it = remote_.find(user_id);
  return it != remote_.end() ? &it->second : nullptr;
}

UserTrackRecord* UserTrackRegistry::FindUser(const std::string& user_id) {
  // The local id is tested before the remote map, so a remote record under the same id is not
  // reached through here.
  if (user_id.empty() || user_id == local_user_id_) return &local_;
  return FindRemote(user_id);
}

const UserTrackRecord* UserTrackRegistry::FindUser(const std::string& user_id) const {
  if (user_id.empty() || user_id == local_user_id_) return &local_;
  return FindRemote(user_id);
}

void UserTrackRegistry::SetLocalUser(const std::string& user_id, std::string participant_id,
                                     std::string display_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_user_id_ = user_id;
  local_.participant_id = std::move(participant_id);
  local_.display_name = std::move(display_name);
}

void UserTrackRegistry::SetUserInfo(const std::string& user_id, std::string participant_id,
                                    std::string display_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The record may already exist because AddTrack creates one for an unknown user. Only the two
  // names are replaced, so tracks that arrived before the user info are kept.
  UserTrackRecord& record = remote_[user_id];
  record.participant_id = std::move(participant_id);
  record.display_name = std::move(display_name);
}

void UserTrackRegistry::RemoveUser(const std::string& user_id) {
  UserTrackRecord gone;  // its streams and sink proxies go after the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = remote_.find(user_id);
    if (it == remote_.end()) return;
    // Moving the contents out first leaves erase with only an emptied record to destroy under the
    // lock.
    gone = std::move(it->second);
    remote_.erase(it);
  }
}

void UserTrackRegistry::Clear() {
  std::map<std::string, UserTrackRecord> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    local_user_id_.clear();
    local_.participant_id.clear();
    local_.display_name.clear();
    // The swap hands over the whole map without touching its records; they are destroyed when the
    // function returns, after the inner scope has unlocked.
    gone.swap(remote_);
  }
}

int UserTrackRegistry::GetParticipantId(const char* user_id, char* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const UserTrackRecord* record = FindUser(TextOf(user_id));
  // An unknown user leaves the output buffer untouched.
  if (!record) return -1;
  CopyBounded(record->participant_id, out, 31);
  return 0;
}

bool UserTrackRegistry::FindParticipantId(const char* user_id, std::string* participant_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const UserTrackRecord* record = FindUser(TextOf(user_id));
  if (!record) return false;
  if (participant_id) *participant_id = record->participant_id;
  return true;
}

int UserTrackRegistry::GetUserInfo(const char* user_id, char* participant_id, char* display_name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const UserTrackRecord* record = FindUser(TextOf(user_id));
  if (!record) return -1;
  CopyBounded(record->participant_id, participant_id, 31);
  CopyBounded(record->display_name, display_name, 127);
  return 0;
}

std::string UserTrackRegistry::FindUserIdByParticipantId(const std::string& participant_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The local user is compared first, then the remote users in key order, so the first holder of a
  // shared participant id wins. The maps are keyed by user id, hence the linear scan.
  if (local_.participant_id == participant_id) return local_user_id_;
  for (const auto& [id, record] : remote_) {
    if (record.participant_id == participant_id) return id;
  }
  return {};
}

void UserTrackRegistry::AddTrack(const std::string& user_id, const std::shared_ptr<zuv::base::Stream>& stream,
                                 int32_t track_id, int32_t kind) {
  // The stream's id is read before the lock: a stream guards its own fields.
  const std::string stream_id = stream ? stream->Id() : std::string();
  const zuv::base::StreamSourceInfo sources =
      stream ? stream->Source() : zuv::base::StreamSourceInfo{zuv::base::kStreamSourceUnset, zuv::base::kStreamSourceUnset};
  std::lock_guard<std::mutex> lock(mutex_);
  const bool local = user_id.empty() || user_id == local_user_id_;
  // Indexing creates the remote record when it is missing, which FindUser would not do.
  UserTrackRecord& record = local ? local_ : remote_[user_id];
  if (stream) {
    auto it = FindByStream(record.entries, stream_id);
    if (it != record.entries.end()) {
      // The second kind of a known stream lands in the same entry: audio 1 and then video 1 of one
      // stream give a single entry with both ids set. Adding the same track again changes nothing.
      TrackIdOf(*it, kind) = track_id;
      return;
    }
    if (!local) {
      // Either arrival order gives the same result. Microphone M first makes an entry with stream
      // M and audio 1; camera C then becomes its stream and M moves to audio_stream. With C first,
      // M goes directly into audio_stream.
      auto target = FindFoldTarget(record.entries, sources, track_id, kind);
      if (target != record.entries.end()) {
        if (IsAudio(kind)) {
          target->audio_stream = stream;
        } else {
          // The microphone must be moved aside before the next line overwrites the stream, or the
          // entry would lose it.
          target->audio_stream = std::move(target->stream);
          target->stream = stream;
        }
        TrackIdOf(*target, kind) = track_id;
        return;
      }
    }
  }
  // Checked after the lookups above, so a full record still accepts a second kind or a fold; only
  // a 65th entry is refused. Local entries are not limited.
  if (!local && record.entries.size() >= kMaxTrackEntriesPerUser) {
    VELA_LOG(WARNING) << "user track registry full, uid:" << user_id << ", stream_id:" << stream_id
                      << ", trackId:" << track_id;
    return;
  }
  TrackEntry entry;
  entry.stream = stream;
  TrackIdOf(entry, kind) = track_id;
  record.entries.push_back(std::move(entry));
}

void UserTrackRegistry::ClearTrackId(const std::string& user_id, int32_t track_id, int32_t kind) {
  TrackEntry gone;
  std::lock_guard<std::mutex> lock(mutex_);
  UserTrackRecord* record = FindUser(user_id);
  if (!record) return;
  auto it = FindByTrack(record->entries, track_id, kind);
  if (it == record->entries.end()) return;
  TrackIdOf(*it, kind) = -1;
  if (it->audio_stream) {
    // A folded entry keeps the stream of the other kind.
    gone.audio_stream = std::move(it->audio_stream);
    it->audio_stream = nullptr;
    // Clearing the video must keep the microphone. The move above put it in gone, so the swap
    // returns it as the entry's main stream and takes the camera out. Clearing the audio needs no
    // swap. Either way the entry is no longer folded.
    if (!IsAudio(kind)) std::swap(it->stream, gone.audio_stream);
    return;
  }
  // A stream carrying both kinds keeps its entry until the second id is cleared: after clearing
  // audio 1 with video 1 still set, nothing is erased.
  if (it->audio_track_id == -1 && it->video_track_id == -1) {
    gone = std::move(*it);
    record->entries.erase(it);
  }
  // `gone` is declared before the guard, so it is destroyed after the unlock.
}

void UserTrackRegistry::RemoveTrackByStreamId(const std::string& user_id, const std::string& stream_id) {
  TrackEntry gone;
  std::lock_guard<std::mutex> lock(mutex_);
  UserTrackRecord* record = FindUser(user_id);
  if (!record) return;
  auto it = FindByStream(record->entries, stream_id);
  if (it == record->entries.end()) return;
  if (it->audio_stream) {
    // A folded entry loses only the kind that stream carried.
    if (Carries(it->audio_stream, stream_id)) {
      gone.audio_stream = std::move(it->audio_stream);
      it->audio_track_id = -1;
      it->audio_session_id.clear();
    } else {
      // The sink proxies were made for this video stream, so they leave with it. The microphone
      // then takes the main stream slot, giving the shape an audio-only entry has, and a later
      // camera can fold into it again.
      gone.stream = std::move(it->stream);
      gone.video_sinks = std::move(it->video_sinks);
      // A moved-from vector has no guaranteed contents, so it is cleared explicitly.
      it->video_sinks.clear();
      it->stream = std::move(it->audio_stream);
      it->audio_stream = nullptr;
      it->video_track_id = -1;
      it->video_session_id.clear();
      // Reads the default from a fresh entry, 640 by 480, so the value stays defined in one place.
      it->video_resolution = TrackEntry().video_resolution;
    }
    return;
  }
  // An unfolded entry goes as a whole, including both track ids, even when the stream carried
  // audio and video.
  gone = std::move(*it);
  record->entries.erase(it);
}

void UserTrackRegistry::SetTrackSessionId(const std::string& user_id, int32_t track_id, int32_t kind,
                                          std::string session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  TrackEntry* entry = FindTrackEntry(FindUser(user_id), track_id, kind);
  // An unknown user or track is ignored without creating anything, so AddTrack has to come first
  // for the session id to be stored.
  if (!entry) return;
  (IsAudio(kind) ? entry->audio_session_id : entry->video_session_id) = std::move(session_id);
}

void UserTrackRegistry::SetVideoSessionIdByStreamId(const std::string& user_id, const std::string& stream_id,
                                                    std::string session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  UserTrackRecord* record = FindUser(user_id);
  if (!record) return;
  auto it = FindByStream(record->entries, stream_id);
  if (it == record->entries.end()) return;
  it->video_session_id = std::move(session_id);
}

void UserTrackRegistry::SetTrackResolution(const std::string& user_id, int32_t video_track_id,
                                           uint64_t resolution) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kind 2 selects the video id, as does any value other than 1.
  TrackEntry* entry = FindTrackEntry(FindUser(user_id), video_track_id, 2);
  if (!entry) return;
  entry->video_resolution = resolution;
}

int UserTrackRegistry::GetTrackResolution(const char* user_id, int32_t video_track_id,
                                          uint64_t* resolution) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const TrackEntry* entry = FindTrackEntry(FindUser(TextOf(user_id)), video_track_id, 2);
  if (!entry) return -1;
  // A null pointer is allowed, which turns the call into a test for whether the track exists.
  if (resolution) *resolution = entry->video_resolution;
  return 0;
}

int UserTrackRegistry::GetTrackSessionId(const char* user_id, int32_t track_id, int32_t kind, char* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const TrackEntry* entry = FindTrackEntry(FindUser(TextOf(user_id)), track_id, kind);
  if (!entry) return -1;
  CopyBounded(IsAudio(kind) ? entry->audio_session_id : entry->video_session_id, out, 31);
  return 0;
}

int UserTrackRegistry::GetTrackStreamId(const char* user_id, int32_t track_id, int32_t kind, char* out) const {
  std::shared_ptr<zuv::base::Stream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const TrackEntry* entry = FindTrackEntry(FindUser(TextOf(user_id)), track_id, kind);
    if (!entry || !StreamOf(*entry, kind)) return -1;
    // The copy keeps the stream alive once the lock is released, even if another thread removes
    // the entry before Id() is called below.
    stream = StreamOf(*entry, kind);
  }
  CopyBounded(stream->Id(), out, 63);
  return 0;
}

std::shared_ptr<zuv::base::Stream> UserTrackRegistry::FindTrackStream(const std::string& user_id,
                                                                      int32_t track_id, int32_t kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses the remote map directly, so an empty id does not fall back to the local user here.
  const TrackEntry* entry = FindTrackEntry(FindRemote(user_id), track_id, kind);
  return entry ? StreamOf(*entry, kind) : nullptr;
}

std::string UserTrackRegistry::FindParticipantIdBySsrc(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, record] : remote_) {
    for (const TrackEntry& entry : record.entries) {
      for (const auto* stream : {entry.stream.get(), entry.audio_stream.get()}) {
        // The cast yields null both for an empty stream slot and for a stream that is not a
        // RemoteStream, so one test skips both.
        auto* remote = dynamic_cast<const zuv::base::RemoteStream*>(stream);
        if (remote && (remote->HasAudioSsrc(ssrc) || remote->HasVideoSsrc(ssrc))) return record.participant_id;
      }
    }
  }
  return {};
}

int UserTrackRegistry::AddRemoteVideoSink(const char* user_id, int32_t video_track_id, VideoSink* sink) {
  std::shared_ptr<VideoSinkProxy> proxy;
  std::shared_ptr<zuv::base::Stream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TrackEntry* entry = FindTrackEntry(FindRemote(TextOf(user_id)), video_track_id, 2);
    if (!entry) return -1;
    for (const auto& existing : entry->video_sinks) {
      // Adding the same sink twice to one track counts as success and makes no second proxy.
      if (existing->sink() == sink) return 0;
    }
    // In a folded entry this slot holds the camera, so no choice between the two streams is needed
    // for video.
    stream = entry->stream;
    proxy = std::make_shared<VideoSinkProxy>(stream, sink);
    // Recorded before the unlock, so a concurrent call with the same sink finds it and does not
    // attach a second one.
    entry->video_sinks.push_back(proxy);
  }
  // An entry without a stream still keeps its proxy and the call returns 0, but there is nothing
  // to attach to.
  if (stream) stream->AddVideoSink(proxy->frame_sink());
  return 0;
}

int UserTrackRegistry::RemoveRemoteVideoSink(const char* user_id, int32_t video_track_id, VideoSink* sink) {
  std::shared_ptr<VideoSinkProxy> gone;  // its detach from the stream runs after the unlock
  std::lock_guard<std::mutex> lock(mutex_);
  TrackEntry* entry = FindTrackEntry(FindRemote(TextOf(user_id)), video_track_id, 2);
  // A missing user, track or sink is not an error; this method returns 0 in every case, so removal
  // can be repeated.
  if (!entry) return 0;
  auto found = std::find_if(entry->video_sinks.begin(), entry->video_sinks.end(),
                            [&](const std::shared_ptr<VideoSinkProxy>& p) { return p->sink() == sink; });
  if (found == entry->video_sinks.end()) return 0;
  gone = std::move(*found);
  entry->video_sinks.erase(found);
  return 0;
}

bool UserTrackRegistry::SnapshotUser(const std::string& user_id, UserTrackRecord* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const UserTrackRecord* record = FindUser(user_id);
  if (!record) return false;
  // Strings and ids are copied, but streams and sink proxies are shared pointers, so the snapshot
  // refers to the same objects and keeps them alive while it exists.
  if (out) *out = *record;
  return true;
}

std::string UserTrackRegistry::local_user_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_user_id_;
}

size_t UserTrackRegistry::remote_user_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Includes users known only through AddTrack, whose participant id and display name are still
  // empty.
  return remote_.size();
}

}  // namespace vela::rtc::priv
