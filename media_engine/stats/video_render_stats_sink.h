// VideoRenderStatsSink: a sink on a remote video track; each frame handed to
// rendering is a rendered frame, delivered now, of the received-video source
// its router routes to the stream's SSRC.
//
// The SSRC is the stream's name cell (`StreamSsrc`) which the receiver's
// owner keeps: the signalled SSRC, then the one the receiver's pre-decode
// reader stores for each frame (0: none yet, nothing is counted). The
// frame's own packet information is not read: that list is shared with the
// engine's encoded frame, which the decoding queue frees behind a reference
// count the thread sanitizer does not see.
//
// Threads: OnFrame on the track's rendering thread; the cell is stored from
// any thread; the router and the clock are thread-safe.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media_engine/stats/video_recv_stats_router.h"

namespace vela::media {

class VideoRenderStatsSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  using StreamSsrc = std::shared_ptr<std::atomic<uint32_t>>;
  using Clock = std::function<int64_t()>;
  // Named by `stream_ssrc` (null: a cell of its own holding 0).
  explicit VideoRenderStatsSink(StreamSsrc stream_ssrc,
                                VideoRecvStatsRouter* router = &VideoRecvStatsRouter::Instance(), Clock clock = {});
  // A stream whose SSRC is known and stays.
  explicit VideoRenderStatsSink(uint32_t ssrc, VideoRecvStatsRouter* router = &VideoRecvStatsRouter::Instance(),
                                Clock clock = {});
  void OnFrame(const webrtc::VideoFrame& frame) override;
  // The name cell, for the receiver's pre-decode reader to store into.
  const StreamSsrc& stream_ssrc() const { return ssrc_; }

 private:
  const StreamSsrc ssrc_;
  VideoRecvStatsRouter* const router_;
  const Clock clock_;
};

}  // namespace vela::media
