// A peer connection's reading (rtc_stats_reading.h) taken from the engine's
// own objects instead of its standard statistics report: the report's
// collector builds every object of the connection (candidates, certificates,
// codecs, tracks, every stream's full figures) on the signalling, network
// and worker threads each time, before anything reads it, which was most of
// the statistics component's CPU. This reading asks only for what the
// statistics feed reads: the selected candidate pair (the transports'
// ICE statistics, on the network thread), the sender's estimate (the call's
// statistics, on the worker thread), each sent video stream's counters (its
// statistics proxy, through vela_video_send_stream_stats) and the SSRCs of
// the other streams (the transceivers' senders and receivers).
//
// It holds what ReadPeerConnectionStats reads of the same connection, but
// for the counters of the audio streams and the received video streams,
// which the feed takes from their own hooks, not from the reading.
//
// Threads: RequestConnectionReading on any thread; it only posts. The
// reading is taken, and delivered, on the connection's signalling thread.
#pragma once

#include <functional>

#include "api/scoped_refptr.h"
#include "media_engine/stats/rtc_stats_reading.h"

namespace webrtc {
class Call;
class PeerConnectionInterface;
}

namespace vela::media {

// Delivers `pc`'s reading to `callback->OnReading`, or, where such a reading
// cannot stand for the report, `pc`'s standard report to
// `callback->OnStatsDelivered`: when `pc` is not the engine's own connection
// (a test's fake), is closed, the video send streams' hook is unset, or a
// receiving transceiver's stream has no signalled SSRC yet (the report
// names the stream the engine made for it). Null `pc` or `callback`: nothing.
void RequestConnectionReading(webrtc::PeerConnectionInterface* pc,
                              rtc::scoped_refptr<ConnectionReadingCallback> callback);

// Runs `read` with `pc`'s call on its worker thread, blocking on the
// signalling and worker threads (so from any thread but the worker thread);
// nothing when `pc` is not the engine's own connection, is closed or has no
// call.
void ReadConnectionCall(webrtc::PeerConnectionInterface* pc, const std::function<void(webrtc::Call&)>& read);

// The identity of `pc`'s call in the audio senders' hooks (engine_hooks.h):
// its send transport controller's transport feedback observer. Null where
// ReadConnectionCall reads nothing. Threads: as ReadConnectionCall.
const void* ConnectionAudioSendCall(webrtc::PeerConnectionInterface* pc);

}  // namespace vela::media
