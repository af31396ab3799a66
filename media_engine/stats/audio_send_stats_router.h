// AudioSendStatsRouter: the receiving end of vela_audio_packet_sent, the
// audio RTP senders' per-packet hook. The owner of an audio send stream adds
// the stream's source under its media SSRC (and its RTX SSRC, when it has
// one); the hook hands each sent packet of a known SSRC to that source, with
// the stream's cumulative counters and the packet's level extension. A route
// is keyed by the sender's call as well (its identity from the hooks,
// ConnectionAudioSendCall for the owner of a connection's route): two
// connections of one factory send the same SSRC when their offers fix it,
// as two engines do when each draws it. Packets
// of other SSRCs (video retransmissions, padding and FEC reach the hook too)
// are dropped after one lookup.
//
// The router keeps each source weakly: one destroyed without Remove stops
// receiving. The padding-only packet count, which the senders' counters lack,
// is kept here per SSRC, and a route's counters start at its first packet.
//
// The audio send streams tell their encoder's target bitrate through
// vela_audio_encoder_target, from their codec setup on, before any route
// exists, and their channels the loss rate they hand the encoder through
// vela_audio_encoder_loss; the router keeps the latest of both per call and
// media SSRC (until its stream says it is gone) and attaches them to each
// packet of that stream and its RTX.
//
// Each media factory has a router of its own (ReceiveStatsRoutes::send_audio):
// the hooks reach the router bound to the thread they run on, the
// factory's worker thread (the senders' worker queue, the channels' RTCP
// reports and the streams' codec setup), bound when the factory starts. A
// stream's target set on its call's transport queue, which no factory binds,
// reaches the router its codec setup reached. A thread bound to none reaches
// the process's router.
//
// Threads: Add/Remove from any thread; the hooks on the senders' worker
// queues and the streams' worker thread and transport queue. The router's
// lock is held only for the lookup, never while a source runs.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/stats/audio_send_stream_stats_source.h"

namespace vela::media {

class AudioSendStatsRouter {
 public:
  // The process instance; it fills vela_audio_packet_sent while the library
  // loads.
  static AudioSendStatsRouter& Instance();
  AudioSendStatsRouter() = default;
  ~AudioSendStatsRouter();
  AudioSendStatsRouter(const AudioSendStatsRouter&) = delete;
  AudioSendStatsRouter& operator=(const AudioSendStatsRouter&) = delete;

  // The hooks called on this thread from now on go to `router` (kept
  // weakly: once it is gone they go nowhere); null unbinds.
  static void BindCurrentThread(const std::shared_ptr<AudioSendStatsRouter>& router);
  // The router the hooks on this thread reach: the bound one (null when it
  // is gone), else the process's.
  static std::shared_ptr<AudioSendStatsRouter> OfCurrentThread();

  // Routes `ssrc` (and `rtx_ssrc` when not 0) of the call `call` to
  // `source`, replacing an earlier source of the same call and SSRC. A null
  // source or SSRC 0 changes nothing.
  void Add(const void* call, uint32_t ssrc, uint32_t rtx_ssrc,
           const std::shared_ptr<AudioSendStreamStatsSource>& source);
  // Drops the routes that lead to `source`.
  void Remove(const AudioSendStreamStatsSource* source);
  size_t RouteCount() const;

  // The hooks' bodies.
  void OnPacketSent(const void* call, uint32_t ssrc, bool is_rtx, const VelaAudioSendCounters& counters, int voice,
                    int level);
  // `target_bps` 0: `stream` is gone; below 0: it has no encoder now.
  void OnEncoderTarget(const void* call, const void* stream, uint32_t ssrc, int target_bps);
  // For a stream whose codec was set up (a loss before that is dropped).
  void OnEncoderLoss(const void* call, uint32_t ssrc, float loss_rate);
  // The target kept for `ssrc` of `call`, 0 when none.
  uint32_t EncoderTarget(const void* call, uint32_t ssrc) const;

 private:
  // A sender's call and SSRC.
  struct Key {
    const void* call;
    uint32_t ssrc;
    bool operator==(const Key& o) const { return call == o.call && ssrc == o.ssrc; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.call) ^ (static_cast<size_t>(k.ssrc) * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Route {
    std::weak_ptr<AudioSendStreamStatsSource> source;
    uint32_t media_ssrc = 0;  // whose encoder target the packets carry
    uint32_t padding_packets = 0;
    // What the stream had sent before its first packet here: a source added
    // to a stream that already sent counts from that packet on.
    bool seen = false;
    VelaRtpCounter base_transmitted{};
    VelaRtpCounter base_retransmitted{};
    VelaRtpCounter base_fec{};
  };
  mutable std::mutex lock_;
  std::unordered_map<Key, Route, KeyHash> routes_;
  struct EncoderTargetOf {
    const void* stream = nullptr;
    uint32_t target_bps = 0;
    float loss_rate = 0;
  };
  std::unordered_map<Key, EncoderTargetOf, KeyHash> encoder_targets_;
};

// The packet type of the hook's padding-only packets.
inline constexpr int kVelaPaddingPacketType = 4;

}  // namespace vela::media
