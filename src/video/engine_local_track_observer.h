// The engine's observer of a local video track's stream: the session's
// stream observer keyed by the track, so that the renderers' events of a
// local stream (first frame drawn, rendered size, source mirror, render
// statistics) reach the video events' sink with the track id and source
// type. The engine adapter makes one per local stream for the track units
// (EngineTrackHost::CreateLocalStreamObserver).
//
// Threads: events arrive on the SDK's application observer queue and the
// renderers' threads; the observer holds the sink weakly and drops events
// once the sink is gone.
#pragma once

#include <stdint.h>

#include <memory>

#include "src/session/engine_observer_adapters.h"
#include "src/video/engine_track_host.h"

namespace vela::rtc {

// `stream_id` names the stream: the session's observer forwards nothing
// under an empty id.
std::shared_ptr<EngineTrackStreamObserver> MakeLocalTrackObserver(int32_t track_id, int32_t source_type,
                                                                  const std::string& stream_id,
                                                                  std::weak_ptr<EngineStreamEventSink> sink);

}  // namespace vela::rtc
