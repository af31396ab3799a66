/*
 * Keeps the source lists of recent frames in a map of streams by SSRC, each stream holding its
 * frames from oldest to newest. Records arrive through a global function pointer set during static
 * initialization, and Find() reads them back as copies. Both operations take the time before the
 * lock and drop idle streams under it, so expiry needs no timer but happens only when one of them
 * runs.
 */
#include "sdk/base/runtime/frame_source_table.h"

#include <algorithm>
#include <chrono>

#include "media_engine/hooks/engine_hooks.h"

namespace zuv::base {
namespace {

void RecordFrameSources(uint32_t ssrc, uint32_t rtp_timestamp, const uint32_t* sources, uint32_t count) {
  FrameSourceTable::Instance().Record(ssrc, rtp_timestamp, sources, count);
}

// Filled while the library loads, before any receiver runs.
[[maybe_unused]] const bool kFrameSourcesHookSet = [] {
  vela_video_frame_sources = &RecordFrameSources;
  return true;
}();

}  // namespace

FrameSourceTable::FrameSourceTable(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      })) {}

void FrameSourceTable::DropIdle(int64_t now_ms) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    // Exactly kIdleMs already counts as idle: a stream last recorded at 1000 stays at 10999 and
    // goes at 11000. A time slightly behind another thread's record gives a negative difference,
    // which keeps the stream.
    if (now_ms - it->second.last_recorded_ms >= kIdleMs) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

FrameSourceTable& FrameSourceTable::Instance() {
  // Never destroyed: receivers may still run while the process exits.
  static FrameSourceTable* const table = new FrameSourceTable();
  return *table;
}

void FrameSourceTable::Record(uint32_t ssrc, uint32_t rtp_timestamp, const uint32_t* sources, size_t count) {
  if (!sources || count == 0) return;
  // Copied before the lock is taken, which keeps this allocation outside it. Of 20 sources the
  // first 15 stay, in order.
  std::vector<uint32_t> list(sources, sources + std::min(count, kMaxSources));
  const int64_t now_ms = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  DropIdle(now_ms);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) {
    if (streams_.size() >= kMaxStreams) {
      auto oldest = std::min_element(streams_.begin(), streams_.end(), [](const auto& a, const auto& b) {
        // Compares the record counter and not the time, since several streams may be recorded
        // within one millisecond.
        return a.second.last_recorded < b.second.last_recorded;
      });
      streams_.erase(oldest);
    }
    it = streams_.emplace(ssrc, Stream()).first;
  }
  Stream& stream = it->second;
  stream.last_recorded = ++records_;
  stream.last_recorded_ms = now_ms;
  for (auto& frame : stream.frames) {
    if (frame.first == rtp_timestamp) {
      // The new list takes the old one's place, so a timestamp occurs once per stream and the
      // frame keeps its age for eviction.
      frame.second = std::move(list);
      return;
    }
  }
  stream.frames.emplace_back(rtp_timestamp, std::move(list));
  if (stream.frames.size() > kFramesPerStream) stream.frames.pop_front();
}

bool FrameSourceTable::Find(uint32_t* ssrc, uint32_t rtp_timestamp, std::vector<uint32_t>* sources) {
  auto frame_of = [rtp_timestamp](const Stream& stream) -> const std::vector<uint32_t>* {
    // Newest first: the frame being rendered is among the last recorded.
    for (auto it = stream.frames.rbegin(); it != stream.frames.rend(); ++it) {
      if (it->first == rtp_timestamp) return &it->second;
    }
    return nullptr;
  };
  const int64_t now_ms = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  DropIdle(now_ms);
  if (*ssrc != 0) {
    auto it = streams_.find(*ssrc);
    if (it != streams_.end()) {
      const std::vector<uint32_t>* found = frame_of(it->second);
      // A kept stream that lacks the frame ends the lookup; only a stream missing from the map
      // falls through to the search over all streams.
      if (!found) return false;
      *sources = *found;
      return true;
    }
  }
  const std::vector<uint32_t>* found = nullptr;
  uint32_t found_ssrc = 0;
  for (const auto& [stream_ssrc, stream] : streams_) {
    if (const std::vector<uint32_t>* frame = frame_of(stream)) {
      // A second match returns before anything is written to the outputs.
      if (found) return false;
      // Points into the map, so it holds only while the lock does; the list is copied out before
      // returning.
      found = frame;
      found_ssrc = stream_ssrc;
    }
  }
  if (!found) return false;
  *ssrc = found_ssrc;
  *sources = *found;
  return true;
}

// Idle streams are not dropped here, so the count may include some that the next Record() or
// Find() removes.
size_t FrameSourceTable::streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_.size();
}

size_t FrameSourceTable::frames(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(ssrc);
  return it == streams_.end() ? 0 : it->second.frames.size();
}

}  // namespace zuv::base
