// The received-video statistics routes: remote video SSRC -> the stream's
// "video_recv_stream" and "video_quality" sources, which the statistics feed
// makes per connection (VideoReceiverSources) and the engine's seams feed:
// the calls' event log (every received RTP packet of the stream and of its
// retransmission stream: data counters, first packet, loss by sequence
// number; key-frame requests going out), the decoder factory's wrapper
// (complete and decoded frames, decoder events) and a sink on each remote
// video track (rendered frames).
//
// Each media factory has a router of its own (ReceiveStatsRoutes); the
// engine's hooks, which know only the stream, reach the router bound to the
// thread they run on: the factory's worker thread, bound when the factory
// starts, and each stream's decode thread, bound by the factory's decoders.
// A thread bound to none reaches the process's router.
//
// Threads: any. The router's lock is held for lookups and the packet
// counters only; a source is fed after it is released.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media_engine/stats/receiver_sources.h"
#include "media_engine/stats/recv_transport_seq_stats_source.h"
#include "media_engine/stats/video_quality_stats_source.h"
#include "media_engine/stats/video_recv_stream_stats_source.h"

namespace vela::media {

class VideoRecvStatsRouter {
 public:
  static VideoRecvStatsRouter& Instance();
  VideoRecvStatsRouter() = default;

  // The hooks called on this thread from now on go to `router` (kept
  // weakly: once it is gone they go nowhere); null unbinds.
  static void BindCurrentThread(const std::shared_ptr<VideoRecvStatsRouter>& router);
  // The router the hooks on this thread reach: the bound one (null when it
  // is gone), else the process's.
  static std::shared_ptr<VideoRecvStatsRouter> OfCurrentThread();

  struct Sources {
    std::shared_ptr<VideoRecvStreamStatsSource> stream;
    std::shared_ptr<VideoQualityStatsSource> quality;

    // Both, made with the process configuration.
    static Sources Make(WebrtcStatistics* statistics);
    template <class F>
    void ForEach(F&& f) const {
      f(*stream);
      f(*quality);
    }
  };
  // Routes `ssrc` to the sources (kept weakly), replacing earlier ones; the
  // route's packet counters start at 0.
  void Add(uint32_t ssrc, const Sources& sources);
  // Drops the route of `ssrc` when it still leads to `stream`.
  void Remove(uint32_t ssrc, const VideoRecvStreamStatsSource* stream);
  Sources Find(uint32_t ssrc) const;
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
  size_t RouteCount() const;
  // Changes with every Add and Remove.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // One received RTP packet of the stream `media_ssrc` (its own or, with
  // `retransmission`, its RTX stream's): the counters, and for the stream's
  // own packets the loss by sequence number. A `fec` packet (ULPFEC in RED,
  // on the stream's own numbers) counts in the FEC bytes and the sequence,
  // not as a media packet. Nothing without a route.
  void OnRtpPacket(uint32_t media_ssrc, bool retransmission, uint16_t sequence_number, size_t header_bytes,
                   size_t payload_bytes, size_t padding_bytes, int64_t now_ms, bool fec = false);
  // A key-frame request (PLI or FIR) sent about `media_ssrc`.
  void OnKeyFrameRequest(uint32_t media_ssrc);

  // The stream receivers' figures (the engine's hooks, which the process
  // instance fills when it is made): an assembled frame of `ssrc`; the
  // stream a NACK requester serves (0: none any more); a requester's list
  // size and the packets it gave up. Requesters are kept at most
  // kMaxNackRequesters (a stream that never unbinds cannot grow the table).
  static constexpr size_t kMaxNackRequesters = 1024;
  void OnFrameAssembled(uint32_t ssrc, int temporal_id, bool independent, int rotation, int64_t span_ms,
                        int times_nacked);
  void BindNackRequester(const void* requester, uint32_t ssrc);
  void OnNackListSize(const void* requester, int64_t size);
  void OnNackGaveUp(const void* requester, uint16_t sequence_number);
  // Media packets of `ssrc` recovered by ULPFEC.
  void OnFecRecovered(uint32_t ssrc, uint32_t packets);
  // The receive statistics proxy's: frame buffer delays, dropped frames, the
  // stream gone inactive (the viewing quality pauses).
  void OnFrameBufferDelays(uint32_t ssrc, int current_delay_ms, int jitter_buffer_ms, int render_delay_ms);
  void OnFramesDropped(uint32_t ssrc, uint32_t frames);
  void OnStreamInactive(uint32_t ssrc);

  // The connections' receive transport-sequence sources by media SSRC (audio
  // and video: a connection's packets share one transport-wide numbering),
  // kept weakly; the remote estimator proxies' numbers (0058) reach them.
  void AddTransportSeq(uint32_t ssrc, const std::shared_ptr<RecvTransportSeqStatsSource>& source);
  // Drops the routes that lead to `source`.
  void RemoveTransportSeq(const RecvTransportSeqStatsSource* source);
  void OnTransportSeqPacket(uint32_t ssrc, int64_t sequence_number);
  // The retransmission SSRC of a received video stream (the calls' event
  // log, from the stream's configuration): its numbered packets, padding
  // included, go where the stream's do. The latest kMaxRetransmissionSsrcs.
  static constexpr size_t kMaxRetransmissionSsrcs = 1024;
  void NoteRetransmissionSsrc(uint32_t rtx_ssrc, uint32_t media_ssrc);

 private:
  struct Route {
    std::weak_ptr<VideoRecvStreamStatsSource> stream;
    std::weak_ptr<VideoQualityStatsSource> quality;
    VideoRecvDataCounters counters;
    bool started = false;
    uint16_t highest_seq = 0;
    // Packets expected (by the highest number) and received, and the loss
    // reported so far.
    int64_t expected = 0, received = 0, lost = 0;
  };
  std::shared_ptr<VideoRecvStreamStatsSource> SourceOfRequester(const void* requester) const;

  mutable std::mutex lock_;
  std::unordered_map<uint32_t, Route> routes_;
  std::unordered_map<const void*, uint32_t> requesters_;
  std::unordered_map<uint32_t, std::weak_ptr<RecvTransportSeqStatsSource>> transport_seq_;
  std::atomic<size_t> transport_seq_count_{0};
  std::unordered_map<uint32_t, uint32_t> rtx_media_;
  std::deque<uint32_t> rtx_order_;
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> generation_{1};
};

// The received-video sources of one connection, per remote SSRC, routed to
// the engine's seams that see its packets and frames.
class VideoReceiverSources : public ReceiverSources<VideoRecvStatsRouter> {
 public:
  using ReceiverSources::ReceiverSources;
};

}  // namespace vela::media
