/*
 * Keeps one track's publish flags, state and options as independent fields behind one mutex:
 * setting the state, for instance, leaves the published flag alone. State changes are timed with a
 * clock chosen at construction, and Reset takes that timing back to its start.
 */
#include "src/video/video_track_publish_state.h"

#include <chrono>

namespace vela::rtc {

namespace {

int64_t SystemClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A null clock is replaced here, so SetPublishState can call clock_ without a check.
VideoTrackPublishState::VideoTrackPublishState(Clock clock) : clock_(clock ? clock : &SystemClockMs) {}

void VideoTrackPublishState::SetPublishEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  publish_enabled_ = enabled;
}

bool VideoTrackPublishState::IsPublishEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publish_enabled_;
}

void VideoTrackPublishState::SetPublished(bool published) {
  std::lock_guard<std::mutex> lock(mutex_);
  published_ = published;
}

bool VideoTrackPublishState::IsPublished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

void VideoTrackPublishState::SetRepublishNeeded(bool needed) {
  std::lock_guard<std::mutex> lock(mutex_);
  republish_needed_ = needed;
}

bool VideoTrackPublishState::IsRepublishNeeded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return republish_needed_;
}

void VideoTrackPublishState::SetPublishState(int32_t state, int64_t* elapsed_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t old_state = state_;
  state_ = state;
  // Runs with mutex_ held, so an injected clock must not call back into this object. If it reads
  // 1000 at a change from idle and 1450 at the next change, the elapsed times are 0 and 450.
  const int64_t now = clock_();
  // The first change after idle has no previous change to measure from.
  if (elapsed_ms) *elapsed_ms = old_state == kTrackPublishIdle ? 0 : now - last_change_ms_;
  last_change_ms_ = now;
}

int32_t VideoTrackPublishState::GetPublishState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void VideoTrackPublishState::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  publish_enabled_ = false;
  published_ = false;
  // Idle makes the next SetPublishState report 0, so the time zeroed below is never subtracted.
  state_ = kTrackPublishIdle;
  last_change_ms_ = 0;
}

void VideoTrackPublishState::SetPublishOptions(const TrackPublishOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
  options_present_ = true;
}

bool VideoTrackPublishState::GetPublishOptions(TrackPublishOptions* options) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!options_present_) return false;
  // A null pointer turns the call into a plain test for a stored record.
  if (options) *options = options_;
  return true;
}

bool VideoTrackPublishState::IsCaptureOnAnyRetain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_present_ ? options_.captureOnAnyRetain : true;
}

}  // namespace vela::rtc
