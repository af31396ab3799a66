// VideoTrackPublishState: the publish bookkeeping of one local track unit:
// the application's wish to publish, whether a publish request succeeded,
// the publish state with the time of its last change, a pending republish
// and the optional publish options record.
//
// Threads: any. Every operation takes the record's own mutex for its whole
// duration and calls nothing while holding it, so it never nests with the
// unit's locks. The mute flag is an atomic beside the guarded fields.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

namespace vela::rtc {

// Publish states of a local track.
inline constexpr int32_t kTrackPublishIdle = 0;
inline constexpr int32_t kTrackNotPublished = 1;
inline constexpr int32_t kTrackPublishing = 2;
inline constexpr int32_t kTrackPublished = 3;

inline constexpr int32_t kDefaultTrackPublishTimeoutMs = 120000;

// What the private interface sets before asking for a publication.
struct TrackPublishOptions {
  int32_t publishTimeoutMs = kDefaultTrackPublishTimeoutMs;
  // Replaces the first video entry's maximum bitrate when not 0.
  int64_t videoMaxBitrate = 0;
  bool forwarded = false;
  // False: preview and publish alone do not start the capturer.
  bool captureOnAnyRetain = true;
};

class VideoTrackPublishState {
 public:
  // Milliseconds of the clock used for the elapsed times (system clock by
  // default; tests inject their own).
  using Clock = int64_t (*)();
  explicit VideoTrackPublishState(Clock clock = nullptr);

  void SetPublishEnabled(bool enabled);
  bool IsPublishEnabled() const;
  void SetPublished(bool published);
  bool IsPublished() const;
  void SetRepublishNeeded(bool needed);
  bool IsRepublishNeeded() const;
  // Stores `state`; `elapsed_ms` is the time since the previous change, 0
  // when the previous state was idle. Unchanged states are not filtered.
  void SetPublishState(int32_t state, int64_t* elapsed_ms);
  int32_t GetPublishState() const;
  // Back to idle and not wanted; the republish flag and options stay.
  void Reset();
  void SetPublishOptions(const TrackPublishOptions& options);
  // False (and `options` untouched) until a record was stored.
  bool GetPublishOptions(TrackPublishOptions* options) const;
  // True until a record is stored, then the record's flag.
  bool IsCaptureOnAnyRetain() const;

  void SetMute(bool mute) { mute_.store(mute); }
  bool IsMute() const { return mute_.load(); }

 private:
  const Clock clock_;
  mutable std::mutex mutex_;
  bool publish_enabled_ = false;
  bool published_ = false;
  int32_t state_ = kTrackPublishIdle;
  bool republish_needed_ = false;
  int64_t last_change_ms_ = 0;
  std::atomic<bool> mute_{false};
  TrackPublishOptions options_;
  bool options_present_ = false;
};

}  // namespace vela::rtc
