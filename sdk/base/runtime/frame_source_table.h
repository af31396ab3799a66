// FrameSourceTable: the contributing sources (the CSRC list of the first
// packet) of the video frames the engine's stream receivers assembled, by
// (SSRC, RTP timestamp), so that a sink on the rendering thread names a
// frame's source without reading the decoded frame's packet list. That
// list is shared with the engine's encoded frame, which the decoding queue
// frees behind a reference count the thread sanitizer does not see.
//
// The process's table (Instance) is filled by the engine's stream receivers
// through the hook vela_video_frame_sources, which it sets while the library
// loads. Only frames whose first packet names a source are kept: per stream
// the newest kFramesPerStream (some seconds of video, far more than a frame
// spends between assembly and rendering), for at most kMaxStreams streams
// (the one recorded longest ago goes first); a stream with no frame recorded
// for kIdleMs goes (its SSRC changed, or it names nobody for a while), so
// that a sink learns its stream anew. Lookups leave entries in place: two
// sinks (two engines of one process) may render the same stream.
//
// Threads: every operation on any thread; one lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace zuv::base {

class FrameSourceTable {
 public:
  static constexpr size_t kFramesPerStream = 128;
  static constexpr size_t kMaxStreams = 64;
  // RTP allows 15 contributing sources; more are not kept.
  static constexpr size_t kMaxSources = 15;
  static constexpr int64_t kIdleMs = 10000;

  // Milliseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;
  // Empty `clock`: the steady clock.
  explicit FrameSourceTable(Clock clock = {});

  // The process's table, which the engine's stream receivers fill.
  static FrameSourceTable& Instance();

  // The frame of stream `ssrc` at `rtp_timestamp` whose first packet named
  // `count` sources; nothing kept for none. A frame recorded again (a
  // retransmitted key frame) takes the new list.
  void Record(uint32_t ssrc, uint32_t rtp_timestamp, const uint32_t* sources, size_t count);

  // The sources of the frame at `rtp_timestamp` of the stream `*ssrc`, into
  // `*sources`; false (nothing written) when that frame is not known. With
  // `*ssrc` 0, or naming a stream of which nothing is kept any more (its
  // SSRC changed), the stream is the one stream that has a frame at
  // `rtp_timestamp`, and `*ssrc` learns it; several such streams are
  // ambiguous (false, `*ssrc` unchanged).
  bool Find(uint32_t* ssrc, uint32_t rtp_timestamp, std::vector<uint32_t>* sources);

  // Streams and frames kept.
  size_t streams() const;
  size_t frames(uint32_t ssrc) const;

 private:
  struct Stream {
    // Oldest first.
    std::deque<std::pair<uint32_t, std::vector<uint32_t>>> frames;
    uint64_t last_recorded = 0;
    int64_t last_recorded_ms = 0;
  };
  // Under the lock: streams idle for kIdleMs go.
  void DropIdle(int64_t now_ms);

  const Clock clock_;
  mutable std::mutex mutex_;
  std::map<uint32_t, Stream> streams_;
  uint64_t records_ = 0;
};

}  // namespace zuv::base
