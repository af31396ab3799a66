// ReceiveStatsRoutes: the received-stream routes of one media factory, the
// jitter buffers' SSRC router, the event log's uplink router and the
// received-video router (event log, decoders, render sinks and the engine's
// hooks on the factory's threads), the audio send router (the senders'
// and send streams' hooks on the factory's worker thread) and the registry
// of the video send statistics proxies made there. Each
// factory (one per engine) makes its own and hands it to its NetEq and event
// log factories, its remote audio control and its connections' statistics
// feeds, so that two engines of one process receiving or sending the same
// SSRC never feed each other's sources. Shared by all of them (the last one frees it);
// the routers are thread-safe.
#pragma once

#include <memory>

#include "media_engine/stats/audio_send_stats_router.h"
#include "media_engine/stats/stats_event_log.h"
#include "media_engine/stats/stats_neteq.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/video_send_stats_router.h"

namespace vela::media {

struct ReceiveStatsRoutes {
  AudioRecvStatsRouter audio;
  AudioUplinkRttRouter uplink;
  VideoRecvStatsRouter video;
  AudioSendStatsRouter send_audio;
  // The registry the video send statistics proxies made on the factory's
  // worker thread make their sources in (its connections' feeds set it).
  VideoSendStatsRouter::RegistrySlot send_video;

  // The routers alone, each keeping the whole alive.
  static std::shared_ptr<AudioRecvStatsRouter> Audio(const std::shared_ptr<ReceiveStatsRoutes>& routes) {
    return routes ? std::shared_ptr<AudioRecvStatsRouter>(routes, &routes->audio) : nullptr;
  }
  static std::shared_ptr<AudioSendStatsRouter> SendAudio(const std::shared_ptr<ReceiveStatsRoutes>& routes) {
    return routes ? std::shared_ptr<AudioSendStatsRouter>(routes, &routes->send_audio) : nullptr;
  }
  static std::shared_ptr<VideoSendStatsRouter::RegistrySlot> SendVideo(
      const std::shared_ptr<ReceiveStatsRoutes>& routes) {
    return routes ? std::shared_ptr<VideoSendStatsRouter::RegistrySlot>(routes, &routes->send_video) : nullptr;
  }
  static std::shared_ptr<VideoRecvStatsRouter> Video(const std::shared_ptr<ReceiveStatsRoutes>& routes) {
    return routes ? std::shared_ptr<VideoRecvStatsRouter>(routes, &routes->video) : nullptr;
  }
};

}  // namespace vela::media
