// ReceiveStatsRoutes: the received-audio routes of one media factory, the
// jitter buffers' SSRC router and the event log's uplink router. Each
// factory (one per engine) makes its own and hands it to its NetEq and event
// log factories, its remote audio control and its connections' statistics
// feeds, so that two engines of one process receiving the same SSRC never
// feed each other's sources. Shared by all of them (the last one frees it);
// the routers are thread-safe.
#pragma once

#include <memory>

#include "media_engine/stats/stats_event_log.h"
#include "media_engine/stats/stats_neteq.h"

namespace vela::media {

struct ReceiveStatsRoutes {
  AudioRecvStatsRouter audio;
  AudioUplinkRttRouter uplink;

  // The routers alone, each keeping the whole alive.
  static std::shared_ptr<AudioRecvStatsRouter> Audio(const std::shared_ptr<ReceiveStatsRoutes>& routes) {
    return routes ? std::shared_ptr<AudioRecvStatsRouter>(routes, &routes->audio) : nullptr;
  }
};

}  // namespace vela::media
