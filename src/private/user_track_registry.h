// UserTrackRegistry: the users of the call (the local one and every remote
// participant) with their participant ids, display names and one TrackEntry
// per conference stream, so that the private interface can name any track
// by (user id, track id).
//
// Users: an empty id or the local user id selects the local record; any
// other id a remote record (ordered byte-wise by id). Track kinds: 1 audio,
// anything else video. A track id of -1 in an entry means "none".
//
// Threads: any. One mutex guards everything; it is never held while a
// stream is asked to add a sink, while a removed sink proxy is destroyed, or
// while anything outside the registry is called.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuv::base {
class Stream;
}  // namespace zuv::base

namespace vela::rtc::priv {

class VideoSink;
class VideoSinkProxy;

// A remote user's entries are keyed by source: her main entry (camera,
// video track 1) also takes the audio of her audio-only microphone stream,
// as the engines publish microphone and camera as two conference streams.
// `stream` then carries the video and `audio_stream` the audio; lookups,
// SSRCs and removals see both.
struct TrackEntry {
  std::shared_ptr<zuv::base::Stream> stream;
  // The folded microphone stream; null when `stream` carries both kinds.
  std::shared_ptr<zuv::base::Stream> audio_stream;
  int32_t audio_track_id = -1;
  int32_t video_track_id = -1;
  std::string audio_session_id;
  std::string video_session_id;
  // Width in the low 32 bits, height in the high 32 bits.
  uint64_t video_resolution = (uint64_t{480} << 32) | 640u;
  std::vector<std::shared_ptr<VideoSinkProxy>> video_sinks;
};

struct UserTrackRecord {
  std::string participant_id;
  std::string display_name;
  std::vector<TrackEntry> entries;  // insertion order
};

// Remote users beyond this many streams are logged and not registered.
inline constexpr size_t kMaxTrackEntriesPerUser = 64;

inline constexpr uint64_t PackResolution(int32_t width, int32_t height) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(height)) << 32) | static_cast<uint32_t>(width);
}
inline constexpr int32_t ResolutionWidth(uint64_t packed) { return static_cast<int32_t>(packed & 0xffffffffu); }
inline constexpr int32_t ResolutionHeight(uint64_t packed) { return static_cast<int32_t>(packed >> 32); }

class UserTrackRegistry {
 public:
  UserTrackRegistry() = default;
  ~UserTrackRegistry();
  UserTrackRegistry(const UserTrackRegistry&) = delete;
  UserTrackRegistry& operator=(const UserTrackRegistry&) = delete;

  // ---- Users -----------------------------------------------------------------
  // Keeps the local track entries.
  void SetLocalUser(const std::string& user_id, std::string participant_id, std::string display_name);
  // Remote map only: finds or creates the record.
  void SetUserInfo(const std::string& user_id, std::string participant_id, std::string display_name);
  void RemoveUser(const std::string& user_id);
  // Forgets the local identity and every remote user; the local track
  // entries stay (local video tracks outlive a channel session).
  void Clear();
  // `out` holds 32 bytes. 0 found, -1 not.
  int GetParticipantId(const char* user_id, char* out) const;
  // 32- and 128-byte buffers.
  int GetUserInfo(const char* user_id, char* participant_id, char* display_name) const;
  std::string FindUserIdByParticipantId(const std::string& participant_id) const;
  // The whole participant id (requests address it uncut); false when the
  // user is not found.
  bool FindParticipantId(const char* user_id, std::string* participant_id) const;

  // ---- Track entries -------------------------------------------------------------
  void AddTrack(const std::string& user_id, const std::shared_ptr<zuv::base::Stream>& stream, int32_t track_id,
                int32_t kind);
  void ClearTrackId(const std::string& user_id, int32_t track_id, int32_t kind);
  void RemoveTrackByStreamId(const std::string& user_id, const std::string& stream_id);
  void SetTrackSessionId(const std::string& user_id, int32_t track_id, int32_t kind, std::string session_id);
  void SetVideoSessionIdByStreamId(const std::string& user_id, const std::string& stream_id,
                                   std::string session_id);
  void SetTrackResolution(const std::string& user_id, int32_t video_track_id, uint64_t resolution);
  int GetTrackResolution(const char* user_id, int32_t video_track_id, uint64_t* resolution) const;
  // 32-byte buffer.
  int GetTrackSessionId(const char* user_id, int32_t track_id, int32_t kind, char* out) const;
  // 64-byte buffer; -1 also when the matching entry has no stream.
  int GetTrackStreamId(const char* user_id, int32_t track_id, int32_t kind, char* out) const;
  // Remote map only; for kind 1 the stream carrying the audio.
  std::shared_ptr<zuv::base::Stream> FindTrackStream(const std::string& user_id, int32_t track_id,
                                                     int32_t kind) const;
  // Remote map only, in key order: the participant id of the first user
  // with a stream carrying `ssrc` (audio or video), else "".
  std::string FindParticipantIdBySsrc(uint32_t ssrc) const;

  // ---- Remote video sinks (remote map only) ------------------------------------
  int AddRemoteVideoSink(const char* user_id, int32_t video_track_id, VideoSink* sink);
  int RemoveRemoteVideoSink(const char* user_id, int32_t video_track_id, VideoSink* sink);

  // A copy of a user's entries (tests and diagnostics); false when the user
  // is not found.
  bool SnapshotUser(const std::string& user_id, UserTrackRecord* out) const;
  std::string local_user_id() const;
  size_t remote_user_count() const;

 private:
  // Under mutex_. Null when not found.
  UserTrackRecord* FindUser(const std::string& user_id);
  const UserTrackRecord* FindUser(const std::string& user_id) const;
  UserTrackRecord* FindRemote(const std::string& user_id);
  const UserTrackRecord* FindRemote(const std::string& user_id) const;

  mutable std::mutex mutex_;
  std::string local_user_id_;
  UserTrackRecord local_;
  std::map<std::string, UserTrackRecord> remote_;
};

// Copies min(strlen, limit) bytes and a NUL (the buffer holds limit + 1).
void CopyBounded(const std::string& text, char* out, size_t limit);

}  // namespace vela::rtc::priv
