/*
 * Takes the audio senders' packet, target-bitrate and loss-rate hooks and turns them into
 * per-source updates. The free functions that Instance() installs as hook pointers pick a router,
 * by thread or by stream, and forward to its On... method. A packet is looked up by call and SSRC,
 * rebased to the route's first packet, given the latest encoder target and loss, and handed to the
 * source once lock_ is released. Targets live in a map apart from the routes, so one told before
 * Add is kept. The stream map's lock and a router's lock_ are never held together.
 */
#include "media_engine/stats/audio_send_stats_router.h"

namespace vela::media {

namespace {

// The thread's router; `bound_router` tells a bound thread from one never
// bound without touching the weak pointer.
thread_local const AudioSendStatsRouter* bound_router = nullptr;
// Weak, so a binding does not keep a router alive. bound_router may therefore dangle: compare it
// with null, never dereference it.
thread_local std::weak_ptr<AudioSendStatsRouter> bound_weak;

template <typename Call>
void OnThreadRouter(Call&& call) {
  // Three outcomes: unbound goes to the process's router, bound and alive to that router (the
  // locked pointer keeps it alive during the call), bound but gone drops the call.
  if (!bound_router) {
    call(AudioSendStatsRouter::Instance());
  } else if (std::shared_ptr<AudioSendStatsRouter> router = bound_weak.lock()) {
    call(*router);
  }
}

// The router of each live stream whose codec setup ran on a bound thread:
// its targets set on the call's transport queue, bound to no factory, go
// there too.
struct StreamRouters {
  std::mutex lock;
  std::unordered_map<const void*, std::weak_ptr<AudioSendStatsRouter>> of;
};
StreamRouters& Streams() {
  // Left allocated on purpose, so a hook that runs during process exit still finds the mutex and
  // map.
  static StreamRouters* const streams = new StreamRouters();
  return *streams;
}

void RoutePacketSent(const void* call, uint32_t ssrc, int is_rtx, const VelaAudioSendCounters* counters, int voice,
                     int level) {
  if (!counters) return;
  OnThreadRouter([&](AudioSendStatsRouter& r) { r.OnPacketSent(call, ssrc, is_rtx != 0, *counters, voice, level); });
}

// A bound thread records which router the stream belongs to; an unbound one looks it up. With
// 32000 told on a bound thread and 24000 later on an unbound one, both reach the same router. A
// target of 0 ends the record but is still forwarded, so the router can forget the stream too.
void RouteEncoderTarget(const void* call, const void* stream, uint32_t ssrc, int target_bps) {
  StreamRouters& streams = Streams();
  std::shared_ptr<AudioSendStatsRouter> router;
  if (bound_router) {
    router = bound_weak.lock();
    std::lock_guard<std::mutex> lock(streams.lock);
    if (target_bps == 0) {
      streams.of.erase(stream);
    } else {
      streams.of[stream] = bound_weak;
    }
  } else {
    std::lock_guard<std::mutex> lock(streams.lock);
    auto it = streams.of.find(stream);
    if (it == streams.of.end()) {
      // An aliasing pointer with no owner: it is non-null yet never deletes the process's router.
      router = std::shared_ptr<AudioSendStatsRouter>(std::shared_ptr<void>(), &AudioSendStatsRouter::Instance());
    } else {
      // Locked before the erase below, which invalidates `it`.
      router = it->second.lock();
      if (target_bps == 0) streams.of.erase(it);
    }
  }
  // Runs after streams.lock is released; null here means the stream's router is gone and the
  // target is dropped.
  if (router) router->OnEncoderTarget(call, stream, ssrc, target_bps);
}

void RouteEncoderLoss(const void* call, uint32_t ssrc, float loss_rate) {
  OnThreadRouter([&](AudioSendStatsRouter& r) { r.OnEncoderLoss(call, ssrc, loss_rate); });
}

// `c` less `base`.
AudioRtpCounter FromHook(const VelaRtpCounter& c, const VelaRtpCounter& base) {
  AudioRtpCounter out;
  out.header_bytes = c.header_bytes - base.header_bytes;
  out.payload_bytes = c.payload_bytes - base.payload_bytes;
  out.padding_bytes = c.padding_bytes - base.padding_bytes;
  out.packets = c.packets - base.packets;
  return out;
}

VelaRtpCounter Less(const VelaRtpCounter& c, const VelaRtpCounter& packet) {
  return VelaRtpCounter{c.header_bytes - packet.header_bytes, c.payload_bytes - packet.payload_bytes,
                        c.padding_bytes - packet.padding_bytes, c.packets - packet.packets};
}

constexpr int kRetransmissionType = 2;
constexpr int kFecType = 3;

// The hook is filled while the library loads, before any sender runs: the
// senders read the plain pointer without synchronisation.
[[maybe_unused]] const bool kPacketHookFilled = (AudioSendStatsRouter::Instance(), true);

}  // namespace

AudioSendStatsRouter& AudioSendStatsRouter::Instance() {
  // Never destroyed: senders may send while the process exits.
  static AudioSendStatsRouter* const router = [] {
    auto* r = new AudioSendStatsRouter();
    vela_audio_packet_sent = &RoutePacketSent;
    vela_audio_encoder_target = &RouteEncoderTarget;
    vela_audio_encoder_loss = &RouteEncoderLoss;
    return r;
  }();
  return *router;
}

AudioSendStatsRouter::~AudioSendStatsRouter() = default;

void AudioSendStatsRouter::BindCurrentThread(const std::shared_ptr<AudioSendStatsRouter>& router) {
  bound_router = router.get();
  bound_weak = router;
}

std::shared_ptr<AudioSendStatsRouter> AudioSendStatsRouter::OfCurrentThread() {
  if (!bound_router) return std::shared_ptr<AudioSendStatsRouter>(std::shared_ptr<void>(), &Instance());
  return bound_weak.lock();
}

void AudioSendStatsRouter::Add(const void* call, uint32_t ssrc, uint32_t rtx_ssrc,
                               const std::shared_ptr<AudioSendStreamStatsSource>& source) {
  if (!source || ssrc == 0) return;
  std::lock_guard<std::mutex> lock(lock_);
  // Media and RTX get separate Route entries because each SSRC has its own cumulative counters,
  // but both name the media SSRC, under which the target is stored. Adding again starts a fresh
  // Route, so its counts restart at the next packet.
  routes_[Key{call, ssrc}] = Route{source, ssrc};
  if (rtx_ssrc != 0 && rtx_ssrc != ssrc) routes_[Key{call, rtx_ssrc}] = Route{source, ssrc};
}

void AudioSendStatsRouter::Remove(const AudioSendStreamStatsSource* source) {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = routes_.begin(); it != routes_.end();) {
    // Expired routes of other sources are swept along with those of `source`.
    std::shared_ptr<AudioSendStreamStatsSource> live = it->second.source.lock();
    if (!live || live.get() == source) {
      it = routes_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t AudioSendStatsRouter::RouteCount() const {
  // Counts keys, not sources: a stream with RTX counts twice, and a destroyed source counts until
  // a lookup or Remove drops its routes.
  std::lock_guard<std::mutex> lock(lock_);
  return routes_.size();
}

void AudioSendStatsRouter::OnPacketSent(const void* call, uint32_t ssrc, bool is_rtx,
                                        const VelaAudioSendCounters& counters, int voice, int level) {
  // Declared outside the locked block so the source stays alive for the call at the end, made
  // without lock_. A packet already looked up can thus still be delivered after Remove returns.
  std::shared_ptr<AudioSendStreamStatsSource> source;
  AudioSendCounters in;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = routes_.find(Key{call, ssrc});
    if (it == routes_.end()) return;
    source = it->second.source.lock();
    if (!source) {
      routes_.erase(it);
      return;
    }
    Route& route = it->second;
    if (!route.seen) {
      route.seen = true;
      const VelaRtpCounter none{};
      // The hook's counters already include this packet, so it is taken out of the base: after 10
      // earlier packets the first one here arrives as 11, the base is 10 and the source sees 1.
      route.base_transmitted = Less(counters.transmitted, counters.packet);
      // The packet is taken out only if its type was counted here; otherwise a plain audio packet
      // would lower the base and show up as a retransmission.
      route.base_retransmitted =
          Less(counters.retransmitted, counters.packet_type == kRetransmissionType ? counters.packet : none);
      route.base_fec = Less(counters.fec, counters.packet_type == kFecType ? counters.packet : none);
    }
    if (counters.packet_type == kVelaPaddingPacketType) ++route.padding_packets;
    in.padding.packets = route.padding_packets;
    in.transmitted = FromHook(counters.transmitted, route.base_transmitted);
    in.retransmitted = FromHook(counters.retransmitted, route.base_retransmitted);
    in.fec = FromHook(counters.fec, route.base_fec);
    // Looked up by media SSRC, so an RTX packet carries its media stream's target.
    if (auto target = encoder_targets_.find(Key{call, route.media_ssrc}); target != encoder_targets_.end()) {
      in.encoder_target_bps = target->second.target_bps;
      in.encoder_loss_rate = target->second.loss_rate;
    }
  }
  // Padding bytes are counted by the sender in every packet's counter.
  in.padding.padding_bytes = in.transmitted.padding_bytes;
  AudioPacketLevel packet_level;
  // A negative level means the packet had none; larger ones are capped, so 200 becomes 127.
  if (level >= 0) {
    packet_level.present = true;
    packet_level.voice = voice != 0;
    packet_level.level = static_cast<uint8_t>(level > 127 ? 127 : level);
  }
  source->OnPacketSent(ssrc, in, is_rtx, packet_level);
}

void AudioSendStatsRouter::OnEncoderTarget(const void* call, const void* stream, uint32_t ssrc, int target_bps) {
  std::lock_guard<std::mutex> lock(lock_);
  if (target_bps == 0) {
    // A stream that replaced this one under the same SSRC keeps its entry.
    auto it = encoder_targets_.find(Key{call, ssrc});
    if (it != encoder_targets_.end() && it->second.stream == stream) encoder_targets_.erase(it);
    return;
  }
  EncoderTargetOf& entry = encoder_targets_[Key{call, ssrc}];
  // A new stream under the SSRC starts over, which also clears the loss rate of the one before.
  if (entry.stream != stream) entry = EncoderTargetOf{stream};
  // A negative target keeps the entry with 0, so later loss rates are still accepted.
  entry.target_bps = target_bps > 0 ? static_cast<uint32_t>(target_bps) : 0;
}

void AudioSendStatsRouter::OnEncoderLoss(const void* call, uint32_t ssrc, float loss_rate) {
  std::lock_guard<std::mutex> lock(lock_);
  // Uses find so that a loss rate cannot create an entry that belongs to no stream.
  auto it = encoder_targets_.find(Key{call, ssrc});
  // A rate that is not a fraction (NaN among them) is no rate.
  if (it != encoder_targets_.end() && loss_rate >= 0 && loss_rate <= 1) it->second.loss_rate = loss_rate;
}

uint32_t AudioSendStatsRouter::EncoderTarget(const void* call, uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = encoder_targets_.find(Key{call, ssrc});
  // 0 also covers a known stream that has no encoder now.
  return it == encoder_targets_.end() ? 0 : it->second.target_bps;
}

}  // namespace vela::media
