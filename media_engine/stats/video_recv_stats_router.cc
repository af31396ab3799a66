/*
 * Carries events of received video streams from the engine's hooks to the statistics sources of
 * the stream concerned. A hook picks the router bound to its thread, or the process-wide one, and
 * the router finds the source by SSRC or, for NACK events, by requester. The maps hold weak
 * pointers, so routing does not keep a source alive. Lookups take lock_ and yield a strong
 * pointer, and the source is called after the lock is released. RTP packets also update per-route
 * counters and loss state under that lock.
 */
#include "media_engine/stats/video_recv_stats_router.h"

#include <algorithm>
#include <string>

#include "media_engine/api/mvx_config.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

namespace {

// The thread's router; `bound_router` tells a bound thread from one never
// bound without touching the weak pointer.
thread_local const VideoRecvStatsRouter* bound_router = nullptr;
// Weak, so that a thread's binding does not prolong the router's life. The raw pointer beside it
// is only compared and tested, not dereferenced.
thread_local std::weak_ptr<VideoRecvStatsRouter> bound_weak;

// An event on a thread whose bound router has died is dropped. It must not fall back to the
// process-wide router, which would mix it into another router's statistics.
template <typename Call>
void OnThreadRouter(Call&& call) {
  if (!bound_router) {
    call(VideoRecvStatsRouter::Instance());
  } else if (std::shared_ptr<VideoRecvStatsRouter> router = bound_weak.lock()) {
    call(*router);
  }
}

// The hooks are plain function pointers without a context argument, so each wrapper has to find
// its router through the thread.
void FrameAssembledHook(uint32_t ssrc, int temporal_id, int independent, int rotation, int64_t span_ms,
                        int times_nacked) {
  OnThreadRouter([&](VideoRecvStatsRouter& r) {
    r.OnFrameAssembled(ssrc, temporal_id, independent != 0, rotation, span_ms, times_nacked);
  });
}
void NackRequesterHook(const void* requester, uint32_t ssrc) {
  OnThreadRouter([&](VideoRecvStatsRouter& r) { r.BindNackRequester(requester, ssrc); });
}
void NackListSizeHook(const void* requester, int64_t size) {
  OnThreadRouter([&](VideoRecvStatsRouter& r) { r.OnNackListSize(requester, size); });
}
void NackGaveUpHook(const void* requester, uint16_t seq) {
  OnThreadRouter([&](VideoRecvStatsRouter& r) { r.OnNackGaveUp(requester, seq); });
}
void FecRecoveredHook(uint32_t ssrc, uint32_t packets) {
  OnThreadRouter([&](VideoRecvStatsRouter& r) { r.OnFecRecovered(ssrc, packets); });
}
void FrameBufferDelaysHook(uint32_t ssrc, int current, int jitter, int render) {
  OnThreadRouter([&](VideoRecvStatsRouter& r) { r.OnFrameBufferDelays(ssrc, current, jitter, render); });
}
void FramesDroppedHook(uint32_t ssrc, uint32_t frames) {
  OnThreadRouter([&](VideoRecvStatsRouter& r) { r.OnFramesDropped(ssrc, frames); });
}
void StreamInactiveHook(uint32_t ssrc) {
  OnThreadRouter([&](VideoRecvStatsRouter& r) { r.OnStreamInactive(ssrc); });
}
void TransportSeqHook(uint32_t ssrc, int64_t sequence_number) {
  OnThreadRouter([&](VideoRecvStatsRouter& r) { r.OnTransportSeqPacket(ssrc, sequence_number); });
}

}  // namespace

VideoRecvStatsRouter& VideoRecvStatsRouter::Instance() {
  // Never destroyed: receive streams may run while the process exits.
  static VideoRecvStatsRouter* const router = [] {
    auto* r = new VideoRecvStatsRouter();
    vela_video_frame_assembled = &FrameAssembledHook;
    vela_video_nack_requester = &NackRequesterHook;
    vela_video_nack_list_size = &NackListSizeHook;
    vela_video_nack_gave_up = &NackGaveUpHook;
    vela_video_fec_recovered = &FecRecoveredHook;
    vela_video_frame_buffer_delays = &FrameBufferDelaysHook;
    vela_video_frames_dropped = &FramesDroppedHook;
    vela_video_stream_inactive = &StreamInactiveHook;
    vela_recv_transport_seq_packet = &TransportSeqHook;
    return r;
  }();
  return *router;
}

// A null router returns the thread to the process-wide one.
void VideoRecvStatsRouter::BindCurrentThread(const std::shared_ptr<VideoRecvStatsRouter>& router) {
  // Decoders bind on every frame: the same live router costs a compare.
  if (bound_router == router.get() && (!router || !bound_weak.expired())) return;
  bound_router = router.get();
  bound_weak = router;
}

// On an unbound thread the result points to the process-wide router but owns nothing, which suits
// an object that is never destroyed. On a bound thread it is null once the router is gone.
std::shared_ptr<VideoRecvStatsRouter> VideoRecvStatsRouter::OfCurrentThread() {
  if (!bound_router) return std::shared_ptr<VideoRecvStatsRouter>(std::shared_ptr<void>(), &Instance());
  return bound_weak.lock();
}

// The hooks are filled while the library loads: a receive stream made before
// any source is routed still binds its NACK requester.
[[maybe_unused]] static VideoRecvStatsRouter& kInstalled = VideoRecvStatsRouter::Instance();

void VideoRecvStatsRouter::OnFrameAssembled(uint32_t ssrc, int temporal_id, bool independent, int rotation,
                                            int64_t span_ms, int times_nacked) {
  if (empty()) return;
  std::shared_ptr<VideoRecvStreamStatsSource> source = Find(ssrc).stream;
  if (!source) return;
  // 0xFF stands for a temporal id that is absent or does not fit: -1 and 300 both become 0xFF,
  // while 2 stays 2.
  const uint8_t tid = temporal_id >= 0 && temporal_id < 0xFF ? static_cast<uint8_t>(temporal_id) : 0xFF;
  source->OnAssembledFrame(&tid, independent, rotation);
  // Clamping before the cast keeps a span beyond 32 bits at the limit instead of letting it wrap.
  source->OnFrameSpan(static_cast<int32_t>(std::clamp<int64_t>(span_ms, INT32_MIN, INT32_MAX)), times_nacked);
}

void VideoRecvStatsRouter::OnFrameBufferDelays(uint32_t ssrc, int current_delay_ms, int jitter_buffer_ms,
                                               int render_delay_ms) {
  if (empty()) return;
  if (std::shared_ptr<VideoRecvStreamStatsSource> source = Find(ssrc).stream) {
    source->OnFrameBufferDelays(current_delay_ms, jitter_buffer_ms, render_delay_ms, 0);
  }
}

void VideoRecvStatsRouter::OnFramesDropped(uint32_t ssrc, uint32_t frames) {
  if (empty()) return;
  if (std::shared_ptr<VideoRecvStreamStatsSource> source = Find(ssrc).stream) source->OnFramesDropped(frames);
}

// The caller must keep the source alive, as only a weak pointer is stored. A second call for the
// same SSRC replaces the earlier source.
void VideoRecvStatsRouter::AddTransportSeq(uint32_t ssrc, const std::shared_ptr<RecvTransportSeqStatsSource>& source) {
  if (!source || ssrc == 0) return;
  std::lock_guard<std::mutex> lock(lock_);
  transport_seq_[ssrc] = source;
  transport_seq_count_.store(transport_seq_.size(), std::memory_order_release);
}

// Walks the whole map because a source may be routed under several SSRCs. Entries whose source has
// died go too, which also covers a call made when the last owner has already let go.
void VideoRecvStatsRouter::RemoveTransportSeq(const RecvTransportSeqStatsSource* source) {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = transport_seq_.begin(); it != transport_seq_.end();) {
    std::shared_ptr<RecvTransportSeqStatsSource> routed = it->second.lock();
    if (!routed || routed.get() == source) {
      it = transport_seq_.erase(it);
    } else {
      ++it;
    }
  }
  transport_seq_count_.store(transport_seq_.size(), std::memory_order_release);
}

// Keeps a bounded map from retransmission to media SSRC. rtx_order_ lists each key of rtx_media_
// once, oldest first, so going over the limit evicts the earliest noted pair. Noting a known SSRC
// again updates its media SSRC but not its place in the order.
void VideoRecvStatsRouter::NoteRetransmissionSsrc(uint32_t rtx_ssrc, uint32_t media_ssrc) {
  if (rtx_ssrc == 0 || media_ssrc == 0) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (rtx_media_.emplace(rtx_ssrc, media_ssrc).second) {
    rtx_order_.push_back(rtx_ssrc);
    if (rtx_order_.size() > kMaxRetransmissionSsrcs) {
      rtx_media_.erase(rtx_order_.front());
      rtx_order_.pop_front();
    }
  } else {
    rtx_media_[rtx_ssrc] = media_ssrc;
  }
}

void VideoRecvStatsRouter::OnTransportSeqPacket(uint32_t ssrc, int64_t sequence_number) {
  // Lets packets pass without taking the lock while no transport sequence source is routed. The
  // count is stored under the lock after each change to the map.
  if (transport_seq_count_.load(std::memory_order_acquire) == 0) return;
  std::shared_ptr<RecvTransportSeqStatsSource> source;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = transport_seq_.find(ssrc);
    if (it == transport_seq_.end()) {
      // A retransmission (or padding) packet numbers its stream's sequence.
      auto media = rtx_media_.find(ssrc);
      if (media == rtx_media_.end()) return;
      // For example, with 200 noted as the retransmission SSRC of 100, a packet on 200 reaches the
      // source routed under 100. A direct route for 200 would win, as it is looked up first.
      it = transport_seq_.find(media->second);
      if (it == transport_seq_.end()) return;
    }
    source = it->second.lock();
  }
  if (source) source->OnPacket(sequence_number);
}

// Pauses the quality observer, so the gap until the next decoded frame is not taken for a freeze.
void VideoRecvStatsRouter::OnStreamInactive(uint32_t ssrc) {
  if (empty()) return;
  if (std::shared_ptr<VideoQualityStatsSource> quality = Find(ssrc).quality) quality->SetStatus("inactive");
}

void VideoRecvStatsRouter::OnFecRecovered(uint32_t ssrc, uint32_t packets) {
  if (empty()) return;
  if (std::shared_ptr<VideoRecvStreamStatsSource> source = Find(ssrc).stream) {
    // The source counts one recovered packet per call, so a batch is replayed packet by packet.
    for (uint32_t i = 0; i < packets; ++i) source->OnFecRecoveredPacket();
  }
}

// The requester's address serves only as a key, and an SSRC of 0 unbinds it. Unbinding matters
// because a later requester may get the same address.
void VideoRecvStatsRouter::BindNackRequester(const void* requester, uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(lock_);
  if (ssrc == 0) {
    requesters_.erase(requester);
    return;
  }
  // A full table is emptied when a new requester arrives, which bounds its size. Requesters
  // dropped this way have to bind again before their events are routed.
  if (requesters_.size() >= kMaxNackRequesters && !requesters_.count(requester)) requesters_.clear();
  requesters_[requester] = ssrc;
}

// The requester is resolved to an SSRC and then to a source at each event, both under one lock. A
// requester bound before its SSRC was routed therefore starts to report as soon as Add is called.
std::shared_ptr<VideoRecvStreamStatsSource> VideoRecvStatsRouter::SourceOfRequester(const void* requester) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto r = requesters_.find(requester);
  if (r == requesters_.end()) return nullptr;
  auto it = routes_.find(r->second);
  return it == routes_.end() ? nullptr : it->second.stream.lock();
}

void VideoRecvStatsRouter::OnNackListSize(const void* requester, int64_t size) {
  if (empty()) return;
  if (std::shared_ptr<VideoRecvStreamStatsSource> source = SourceOfRequester(requester)) source->SetNackListSize(size);
}

void VideoRecvStatsRouter::OnNackGaveUp(const void* requester, uint16_t sequence_number) {
  if (empty()) return;
  if (std::shared_ptr<VideoRecvStreamStatsSource> source = SourceOfRequester(requester)) {
    source->OnNackMaxRetry(sequence_number);
  }
}

void VideoRecvStatsRouter::Add(uint32_t ssrc, const Sources& sources) {
  std::lock_guard<std::mutex> lock(lock_);
  Route& route = routes_[ssrc];
  // Routing an SSRC again starts from a fresh Route, so the new source does not inherit byte
  // counters, highest sequence number or loss from the old one.
  route = Route();
  route.stream = sources.stream;
  route.quality = sources.quality;
  count_.store(routes_.size(), std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void VideoRecvStatsRouter::Remove(uint32_t ssrc, const VideoRecvStreamStatsSource* stream) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = routes_.find(ssrc);
  if (it == routes_.end()) return;
  std::shared_ptr<VideoRecvStreamStatsSource> routed = it->second.stream.lock();
  // If another live source has taken over the SSRC, the old stream's late removal must leave that
  // route alone. An expired route is erased whichever stream asks.
  if (routed && routed.get() != stream) return;
  routes_.erase(it);
  count_.store(routes_.size(), std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Either pointer may be null, for an unknown SSRC or a source that has died. The strong pointers
// keep the sources alive through the caller's use, even if the route is removed meanwhile.
VideoRecvStatsRouter::Sources VideoRecvStatsRouter::Find(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = routes_.find(ssrc);
  if (it == routes_.end()) return {};
  return Sources{it->second.stream.lock(), it->second.quality.lock()};
}

size_t VideoRecvStatsRouter::RouteCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return routes_.size();
}

// Updates the route under the lock, then reports a copy of the counters after releasing it.
// Packets for an unrouted SSRC or a dead source are not counted.
void VideoRecvStatsRouter::OnRtpPacket(uint32_t media_ssrc, bool retransmission, uint16_t sequence_number,
                                       size_t header_bytes, size_t payload_bytes, size_t padding_bytes,
                                       int64_t now_ms, bool fec) {
  std::shared_ptr<VideoRecvStreamStatsSource> source;
  VideoRecvDataCounters counters;
  int32_t expected = 0, lost = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = routes_.find(media_ssrc);
    if (it == routes_.end()) return;
    Route& r = it->second;
    source = r.stream.lock();
    if (!source) return;
    VideoRecvDataCounters& c = r.counters;
    // Zero means that no packet has been stamped yet.
    if (c.first_packet_ms == 0) c.first_packet_ms = now_ms;
    // Retransmissions add only to their byte counters. They leave the sequence state alone, so a
    // packet recovered this way still counts as lost here.
    if (retransmission) {
      c.rtx_header_bytes += header_bytes;
      c.rtx_payload_bytes += payload_bytes;
      c.rtx_padding_bytes += padding_bytes;
    } else {
      // FEC packets have their own byte counters and stay out of c.packets, but they do pass
      // through the sequence steps below. Skipping those would make their numbers look like gaps.
      if (fec) {
        c.fec_header_bytes += header_bytes;
        c.fec_payload_bytes += payload_bytes;
        c.fec_padding_bytes += padding_bytes;
      } else {
        c.header_bytes += header_bytes;
        c.payload_bytes += payload_bytes;
        c.padding_bytes += padding_bytes;
        ++c.packets;
      }
      // Loss as the receiver reports it: expected (by the highest number)
      // less received, so a late packet takes back a loss counted before.
      if (!r.started) {
        r.started = true;
        r.highest_seq = sequence_number;
        r.expected = 1;
        expected = 1;
      } else {
        // The 16-bit difference survives wraparound: from 65534 to 1 it is 3. A late 65535 then
        // gives 65534, which is not below 0x8000, so the highest number does not move back.
        const uint16_t d = static_cast<uint16_t>(sequence_number - r.highest_seq);
        if (d != 0 && d < 0x8000) {
          expected = d;
          r.expected += d;
          r.highest_seq = sequence_number;
        }
      }
      ++r.received;
      // After packets 10 and 13, four are expected and two received, so lost is 2. When 11 arrives
      // late the total falls to 1 and lost is -1. Duplicates also count as received, and the clamp
      // at 0 keeps them from making the total negative.
      const int64_t lost_total = std::max<int64_t>(0, r.expected - r.received);
      lost = static_cast<int32_t>(lost_total - r.lost);
      r.lost = lost_total;
    }
    counters = c;
  }
  source->OnDataCountersUpdated(counters);
  // A packet that changes neither figure, such as a retransmission, is not reported as loss.
  if (expected != 0 || lost != 0) source->OnPacketLoss(expected, lost);
}

void VideoRecvStatsRouter::OnKeyFrameRequest(uint32_t media_ssrc) {
  if (std::shared_ptr<VideoRecvStreamStatsSource> source = Find(media_ssrc).stream) source->OnKeyFrameRequested();
}

// Both sources share one configuration. They receive nothing until the pair is passed to Add, and
// the caller must hold on to it because the router will not.
VideoRecvStatsRouter::Sources VideoRecvStatsRouter::Sources::Make(WebrtcStatistics* statistics) {
  std::shared_ptr<MvxConfig> config = GetMvxConfig();
  return Sources{std::make_shared<VideoRecvStreamStatsSource>(statistics, config),
                 std::make_shared<VideoQualityStatsSource>(statistics, config)};
}

}  // namespace vela::media
