/*
 * Turns each frame into two calls, a count and a delivery time, on the source the router holds for
 * the SSRC at that moment.
 */
#include "media_engine/stats/video_render_stats_sink.h"

#include <utility>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

VideoRenderStatsSink::VideoRenderStatsSink(StreamSsrc stream_ssrc, VideoRecvStatsRouter* router, Clock clock)
    : ssrc_(stream_ssrc ? std::move(stream_ssrc) : std::make_shared<std::atomic<uint32_t>>(0)),
      router_(router),
      clock_(clock ? std::move(clock) : Clock(&StatsNowMs)) {}

VideoRenderStatsSink::VideoRenderStatsSink(uint32_t ssrc, VideoRecvStatsRouter* router, Clock clock)
    : VideoRenderStatsSink(std::make_shared<std::atomic<uint32_t>>(ssrc), router, std::move(clock)) {}

void VideoRenderStatsSink::OnFrame(const webrtc::VideoFrame&) {
  if (router_->empty()) return;
  const uint32_t ssrc = ssrc_->load(std::memory_order_relaxed);
  if (ssrc == 0) return;
  // Looked up for each frame, so a source that appears later is found; the shared pointer keeps it
  // alive through both calls.
  std::shared_ptr<VideoRecvStreamStatsSource> source = router_->Find(ssrc).stream;
  if (!source) return;
  source->OnRenderedFrame(ssrc);
  source->OnFrameDelivered(clock_());
}

}  // namespace vela::media
