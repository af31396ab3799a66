// What the statistics sources read of a peer connection's standard
// statistics report (GetStats): the cumulative counters of every RTP stream
// by kind, direction and SSRC, with the remote receiver's report of each sent
// stream, and the selected candidate pair's round trip and outgoing bitrate.
// The same reading is taken without a report from the engine's own objects
// (connection_reading.h); the sources work from either.
//
// Threads: pure functions and values; any thread.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "api/stats/rtc_stats_collector_callback.h"

namespace webrtc {
class RTCStatsReport;
}

namespace vela::media {

// Cumulative figures of one RTP stream; members the report lacks stay at
// their defaults.
struct RtpStreamCounters {
  uint64_t bytes = 0;         // payload bytes received / sent
  uint64_t packets = 0;
  int64_t packets_lost = 0;   // inbound: the stream's own count
  uint64_t retransmitted_bytes = 0;
  uint32_t frames = 0;          // video: decoded (inbound) / encoded (outbound)
  uint32_t network_frames = 0;  // video: received (inbound) / sent (outbound)
  uint32_t key_frames = 0;      // video inbound: key frames decoded
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t key_frame_requests = 0;  // PLI + FIR
  uint32_t nack_count = 0;
  double freezes_duration_s = 0;
  uint64_t total_samples = 0;      // audio inbound
  uint64_t concealed_samples = 0;  // audio inbound
  uint64_t silent_concealed_samples = 0;  // audio inbound
  double audio_level = -1;         // 0..1; -1 unknown
  uint32_t source_frames = 0;      // video outbound: frames the source delivered
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  std::string codec;           // e.g. "VP8", from the codec's MIME type
  std::string implementation;  // decoder / encoder implementation
  // Outbound: the far receiver's report; -1 until one arrived.
  double remote_rtt_s = -1;
  double remote_fraction_lost = -1;  // 0..1
};

struct RtpStreamReading {
  bool audio = false;
  bool inbound = false;
  uint32_t ssrc = 0;
  RtpStreamCounters counters;
  // A sent video stream's send statistics proxy (vela_video_send_stream_proxy);
  // null when read from a report.
  const void* send_proxy = nullptr;
  // A sent video stream's track as its sender has it (read with the proxy):
  // known, its source a screen cast, its content hint fluid (a flowed
  // screen share, which the engine encodes as camera video).
  bool track_known = false;
  bool screen = false;
  bool flowed = false;
};

struct PeerConnectionReading {
  std::vector<RtpStreamReading> streams;
  // The selected (nominated, succeeded) candidate pair; -1 without one.
  double current_rtt_s = -1;
  double available_outgoing_bitrate = -1;  // bit/s
  uint64_t transport_bytes_sent = 0;
  uint64_t transport_bytes_received = 0;
  // Its connectivity checks: requests sent, responses received.
  uint64_t ice_requests_sent = 0;
  uint64_t ice_responses_received = 0;
  // Its local candidate's network type ("wifi", "ethernet", ...); empty
  // when the report does not name one.
  std::string local_network_type;
};

PeerConnectionReading ReadPeerConnectionStats(const webrtc::RTCStatsReport& report);

// What a statistics feed hands its request: it takes either a connection's
// standard report (OnStatsDelivered) or a reading taken without one
// (OnReading, connection_reading.h). Either on the engine's signalling
// thread or a test's.
class ConnectionReadingCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  virtual void OnReading(const PeerConnectionReading& reading) = 0;
};

}  // namespace vela::media
