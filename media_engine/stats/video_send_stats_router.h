// VideoSendStatsRouter: the receiving end of the video send statistics
// proxies' hooks (vela_video_send_proxy_*, patch 0056). Each proxy has one
// VideoSendStreamStatsSource from its construction to its destruction, keyed
// by the proxy; every hook of that proxy feeds it. A source is made in a
// registry: the one the factory's connection feeds named for the thread that
// makes the proxy (the factory's worker thread, bound with
// BindCurrentThread), so that it counts from the stream's first frame; a
// proxy made without one gets its source when a feed attaches it.
//
// A connection's feed finds the proxy of each stream it reads through the
// streams' record (vela_video_send_stream_proxy, patch 0057, by send
// transport controller and SSRC: two engines of one process sending one SSRC
// each find their own) and attaches it in its registry, which registers it.
//
// A captured frame's capture time (its timestamp) and arrival (when the
// encoder took it) come from the encoder's frame point (patch 0017, through
// EncoderFrameDispatcher) just before its proxy's incoming-frame step on the
// same encoder queue; a frame without a timestamp has neither.
//
// Threads: any. The router's lock is held only for the lookups, never while
// a source runs; a source's registry stays alive while its proxy does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "media_engine/stats/video_send_stream_stats_source.h"

namespace vela::media {

class WebrtcStatistics;

// The kinds of vela_video_send_proxy_event (0056 numbers them the same).
enum class VideoSendProxyEvent : int {
  kEncodeTime = 1,       // encode ms, usage percent
  kIncomingFrame = 2,    // width, height
  kFrameDropped = 3,     // reason 0..4
  kReconfigured = 4,     // streams, screen (0/1)
  kAdaptation = 5,       // cpu changes, resolution, framerate; quality the same
  kSendDelay = 6,        // average ms, maximum ms
  kFrameCounts = 7,      // key frames, delta frames (all media SSRCs)
  kKeyFrameRequest = 8,  // stream index
};

class VideoSendStatsRouter {
 public:
  // The registry a factory's new proxies make their sources in; its feeds set
  // it, the factory binds its worker thread to it.
  class RegistrySlot {
   public:
    void Set(const std::shared_ptr<WebrtcStatistics>& registry);
    std::shared_ptr<WebrtcStatistics> Get() const;

   private:
    mutable std::mutex lock_;
    std::weak_ptr<WebrtcStatistics> registry_;
  };

  // The process instance; it fills the proxy hooks while the library loads.
  static VideoSendStatsRouter& Instance();
  VideoSendStatsRouter() = default;
  VideoSendStatsRouter(const VideoSendStatsRouter&) = delete;
  VideoSendStatsRouter& operator=(const VideoSendStatsRouter&) = delete;

  // Proxies made on this thread from now on make their sources in `slot`'s
  // registry (kept weakly); null unbinds.
  static void BindCurrentThread(const std::shared_ptr<RegistrySlot>& slot);

  // The source of `proxy` in `registry`: the proxy's own when it was made
  // there, else a new one in `registry` that the proxy's hooks feed from now
  // on; `*first_ssrc` (when not null) gets the proxy's first media SSRC (0
  // without one). Null for an unknown proxy or a null registry.
  std::shared_ptr<VideoSendStreamStatsSource> Attach(const void* proxy,
                                                     const std::shared_ptr<WebrtcStatistics>& registry,
                                                     uint32_t* first_ssrc = nullptr);
  std::shared_ptr<VideoSendStreamStatsSource> SourceOf(const void* proxy) const;
  // The stream's screen-cast mode as its sender knows it: a flowed screen
  // share's encoder takes it for camera video, so the proxy's screen flag
  // at each reconfiguration is the encoder's or this one. Given to the
  // source at once when it changes (logged then).
  void SetScreenCastMode(const void* proxy, bool screen, bool flowed, bool weak_flowed);
  size_t ProxyCount() const;
  // The proxy the encoder items on this thread go to (null: none).
  static const void* ProxyOfCurrentThread();

  // The hooks' bodies.
  void OnProxyCreated(const void* proxy, const uint32_t* ssrcs, size_t count,
                      const std::shared_ptr<WebrtcStatistics>& registry);
  void OnProxyDestroyed(const void* proxy);
  void OnImage(const void* proxy, const void* image, const void* codec_info);
  void OnCounters(const void* proxy, const void* counters, uint32_t ssrc);
  void OnEvent(const void* proxy, int kind, const int64_t* values, int count);

  // The encode error callback's items and init costs, on an encoder's
  // thread: they go to the source of the proxy whose encoder-queue hooks
  // (incoming and encoded frames, encode times, reconfiguration) last
  // ran on this thread, since a stream's encoder queue serves its one proxy;
  // before any, nowhere. An item goes to OnEncoderEvent and OnEncodeError
  // (simulcast: the proxy has more than one media SSRC), an init cost to
  // OnEncoderInit.
  void OnEncoderItem(const VideoEncoderEvent& event);
  void OnEncoderTimeCost(const VideoEncoderEvent& event, int32_t cost_ms);
  // A failed encode's result and minor code, likewise: OnEncodeError2.
  void OnEncoderFailure(int32_t error_code, int32_t minor_code);

 private:
  struct Entry {
    int streams = 0;
    uint32_t first_ssrc = 0;
    bool screen = false;  // the stream's own screen-cast mode
    bool flowed = false;
    bool weak_flowed = false;
    std::shared_ptr<WebrtcStatistics> registry;
    std::shared_ptr<VideoSendStreamStatsSource> source;
  };

  mutable std::mutex lock_;
  std::unordered_map<const void*, Entry> proxies_;
};

}  // namespace vela::media
