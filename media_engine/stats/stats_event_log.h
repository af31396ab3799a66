// The statistics seam of the engine's event log: an RtcEventLog (in place of
// the release's, which writes nothing unless a log is started, and no log is)
// that reads the RTCP the calls send and receive. Every sender report going
// out is kept (its compact NTP time and when it left) for the audio SSRCs
// routed here; every report block coming in about such an SSRC gives the
// uplink round trip against the kept report it names (now - sent - the
// peer's delay since it), or none when it names no report, and the block's
// jitter field, to that SSRC's "audio_end_to_end" source.
//
// For the received video streams routed in a VideoRecvStatsRouter it reads
// every received RTP packet (the stream's own and its retransmission
// stream's, told apart by the receive stream's configuration the call logs)
// and the key-frame requests (PLI, FIR) going out. A packet of the stream's
// own whose payload type is none of its codecs' is RED: its (single) block's
// payload type tells a media packet (one of the codecs) from ULPFEC.
//
// Threads: Log on any engine thread (the RTCP sender's, the worker's); the
// log's own lock guards the kept reports. The router's lock is held only for
// lookups; a source is fed after it is released.
#pragma once

#include <stdint.h>

#include <atomic>
#include <bitset>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/rtc_event_log/rtc_event_log.h"
#include "api/rtc_event_log/rtc_event_log_factory_interface.h"
#include "media_engine/stats/audio_end_to_end_stats_source.h"
#include "media_engine/stats/video_recv_stats_router.h"

namespace vela::media {

class WebrtcStatistics;

// Local audio SSRC -> its uplink source, kept weakly so either side may go
// first.
class AudioUplinkRttRouter {
 public:
  static AudioUplinkRttRouter& Instance();
  AudioUplinkRttRouter() = default;

  void Add(uint32_t ssrc, const std::shared_ptr<AudioEndToEndStatsSource>& source);
  // Drops the route of `ssrc` when it still leads to `source`.
  void Remove(uint32_t ssrc, const AudioEndToEndStatsSource* source);
  std::shared_ptr<AudioEndToEndStatsSource> Find(uint32_t ssrc) const;
  // Without routes the event log parses nothing.
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

 private:
  mutable std::mutex lock_;
  std::unordered_map<uint32_t, std::weak_ptr<AudioEndToEndStatsSource>> routes_;
  std::atomic<size_t> count_{0};
};

// The uplink sources of one connection's audio senders: made (with the
// process configuration) only while "roundRTTEnable" is on when the sender
// first shows, registered under the SSRC in decimal and routed. The owner's
// thread.
class AudioUplinkSources {
 public:
  explicit AudioUplinkSources(WebrtcStatistics* statistics,
                              AudioUplinkRttRouter* router = &AudioUplinkRttRouter::Instance());
  // Deregisters and unroutes every SSRC.
  ~AudioUplinkSources();
  AudioUplinkSources(const AudioUplinkSources&) = delete;
  AudioUplinkSources& operator=(const AudioUplinkSources&) = delete;

  void Ensure(uint32_t ssrc);
  void Remove(uint32_t ssrc);
  std::vector<uint32_t> Ssrcs() const;

 private:
  WebrtcStatistics* const statistics_;
  AudioUplinkRttRouter* const router_;
  std::map<uint32_t, std::shared_ptr<AudioEndToEndStatsSource>> sources_;
};

class StatsRtcEventLog : public webrtc::RtcEventLog {
 public:
  // Milliseconds of a monotonic clock; defaults to the statistics clock.
  using Clock = std::function<int64_t()>;
  // Sender reports kept per SSRC (a peer names the last one it received).
  static constexpr size_t kKeptReports = 16;
  // SSRCs with kept reports; beyond it the oldest-made entries go.
  static constexpr size_t kMaxSenders = 64;

  // Retransmission SSRCs, and streams with their codecs' payload types, kept
  // (one per video receive stream made).
  static constexpr size_t kMaxRtxStreams = 256;

  explicit StatsRtcEventLog(AudioUplinkRttRouter* router = &AudioUplinkRttRouter::Instance(), Clock clock = {},
                            VideoRecvStatsRouter* video = &VideoRecvStatsRouter::Instance());
  ~StatsRtcEventLog() override;

  // No output is written: a started log answers false.
  bool StartLogging(std::unique_ptr<webrtc::RtcEventLogOutput> output, int64_t output_period_ms) override;
  void StopLogging() override;
  void Log(std::unique_ptr<webrtc::RtcEvent> event) override;

 private:
  struct SentReport {
    uint32_t compact_ntp;
    int64_t sent_ms;
  };
  void OnRtcpOut(const uint8_t* data, size_t size, int64_t now_ms);
  void OnRtcpIn(const uint8_t* data, size_t size, int64_t now_ms);
  void OnRtcpOutVideo(const uint8_t* data, size_t size);

  AudioUplinkRttRouter* const router_;
  VideoRecvStatsRouter* const video_;
  const Clock clock_;
  std::mutex lock_;
  std::unordered_map<uint32_t, std::deque<SentReport>> sent_;
  std::deque<uint32_t> sent_order_;
  // Retransmission SSRC -> its stream's SSRC, and the stream's SSRC -> its
  // codecs' payload types, under rtx_lock_.
  std::mutex rtx_lock_;
  std::unordered_map<uint32_t, uint32_t> rtx_;
  std::deque<uint32_t> rtx_order_;
  std::unordered_map<uint32_t, std::bitset<128>> codecs_;
  std::deque<uint32_t> codecs_order_;
};

class StatsRtcEventLogFactory : public webrtc::RtcEventLogFactoryInterface {
 public:
  // `owner`, when given, keeps the routers alive as long as the factory
  // (whose logs go before it).
  explicit StatsRtcEventLogFactory(AudioUplinkRttRouter* router = &AudioUplinkRttRouter::Instance(),
                                   VideoRecvStatsRouter* video = &VideoRecvStatsRouter::Instance(),
                                   std::shared_ptr<const void> owner = nullptr);
  std::unique_ptr<webrtc::RtcEventLog> Create(webrtc::RtcEventLog::EncodingType encoding_type) const override;
  std::unique_ptr<webrtc::RtcEventLog> CreateRtcEventLog(webrtc::RtcEventLog::EncodingType encoding_type) override;

 private:
  AudioUplinkRttRouter* const router_;
  VideoRecvStatsRouter* const video_;
  const std::shared_ptr<const void> owner_;
};

}  // namespace vela::media
