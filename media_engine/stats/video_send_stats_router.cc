/*
 * Routes what the send statistics proxies report to one stats source per proxy. Free hook
 * functions forward to the process instance, which looks the proxy up in a locked map, takes a
 * shared pointer to its source and feeds that source once the lock is released. Encoder callbacks
 * name no proxy, so a thread-local remembers which proxy's encoder step last ran on the thread. A
 * second thread-local carries a frame's times from the encoder's frame point to the proxy step
 * that follows, so both must run on one thread.
 */
#include "media_engine/stats/video_send_stats_router.h"

#include <algorithm>
#include <utility>

#include "api/video/encoded_image.h"
#include "media_engine/api/mvx_config.h"
#include "api/video/video_frame.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/encoder_frame_dispatcher.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace vela::media {

namespace {

// Weak, so that a thread's binding does not keep the slot alive; once the slot is gone, new
// proxies on the thread are entered without a source.
thread_local std::weak_ptr<VideoSendStatsRouter::RegistrySlot> bound_slot;
// The proxy whose encoder-queue hooks last ran on this thread.
thread_local const void* encoder_proxy = nullptr;

// The capture and arrival times of the frame the encoder on this thread took
// last (0017), for its proxy's incoming-frame step, which follows in the same
// call unless the encoder drops the frame first.
struct FrameTimes {
  int64_t capture_ms = 0;
  int64_t arrival_ms = 0;
};
thread_local FrameTimes encoder_frame;

// A frame without a capture time (timestamp 0) leaves both empty.
class EncoderFrames final : public EncoderFrameConsumer {
 public:
  // Overwrites whatever an earlier dropped frame left. Microseconds are cut to whole milliseconds:
  // 1234567 gives 1234.
  void OnEncoderFrameIn(const void*, const void* frame, bool) override {
    const int64_t capture_us = static_cast<const webrtc::VideoFrame*>(frame)->timestamp_us();
    encoder_frame = capture_us > 0 ? FrameTimes{capture_us / 1000, rtc::TimeMillis()} : FrameTimes{};
  }
  // Encoded images arrive through the proxy's image hook, so nothing is taken here.
  void OnEncoderImageOut(const void*, const void*, const void*) override {}
};

// Holds the registry strongly across the call, so it cannot expire between the slot's lookup and
// the entry storing its own reference.
void ProxyCreatedHook(const void* proxy, const uint32_t* ssrcs, size_t count) {
  std::shared_ptr<WebrtcStatistics> registry;
  if (std::shared_ptr<VideoSendStatsRouter::RegistrySlot> slot = bound_slot.lock()) registry = slot->Get();
  VideoSendStatsRouter::Instance().OnProxyCreated(proxy, ssrcs, count, registry);
}
void ProxyDestroyedHook(const void* proxy) { VideoSendStatsRouter::Instance().OnProxyDestroyed(proxy); }
void ProxyImageHook(const void* proxy, const void* image, const void* codec_info) {
  VideoSendStatsRouter::Instance().OnImage(proxy, image, codec_info);
}
void ProxyCountersHook(const void* proxy, const void* counters, uint32_t ssrc) {
  VideoSendStatsRouter::Instance().OnCounters(proxy, counters, ssrc);
}
void ProxyEventHook(const void* proxy, int kind, const int64_t* values, int count) {
  VideoSendStatsRouter::Instance().OnEvent(proxy, kind, values, count);
}

// Limits instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
int Int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

void VideoSendStatsRouter::RegistrySlot::Set(const std::shared_ptr<WebrtcStatistics>& registry) {
  std::lock_guard<std::mutex> lock(lock_);
  registry_ = registry;
}

std::shared_ptr<WebrtcStatistics> VideoSendStatsRouter::RegistrySlot::Get() const {
  std::lock_guard<std::mutex> lock(lock_);
  // Null both before a registry is set and after the last one set has been destroyed.
  return registry_.lock();
}

VideoSendStatsRouter& VideoSendStatsRouter::Instance() {
  // Never deleted, so a hook that fires during process exit still finds a live router. The
  // initializer works on `r`, because calling Instance() from inside it would re-enter the
  // unfinished static.
  static VideoSendStatsRouter* const router = [] {
    auto* r = new VideoSendStatsRouter();
    vela_video_send_proxy_created = &ProxyCreatedHook;
    vela_video_send_proxy_destroyed = &ProxyDestroyedHook;
    vela_video_send_proxy_image = &ProxyImageHook;
    vela_video_send_proxy_counters = &ProxyCountersHook;
    vela_video_send_proxy_event = &ProxyEventHook;
    EncoderFrameDispatcher::Instance().Add(new EncoderFrames());  // for the process's life
    return r;
  }();
  return *router;
}

// Filled while the library loads: a stream made before any feed still has
// its proxy known.
[[maybe_unused]] static VideoSendStatsRouter& kSendProxyHooksInstalled = VideoSendStatsRouter::Instance();

void VideoSendStatsRouter::BindCurrentThread(const std::shared_ptr<RegistrySlot>& slot) { bound_slot = slot; }

void VideoSendStatsRouter::OnProxyCreated(const void* proxy, const uint32_t* ssrcs, size_t count,
                                          const std::shared_ptr<WebrtcStatistics>& registry) {
  Entry entry;
  // The minimum is taken as size_t before the cast, so a huge count cannot turn negative.
  entry.streams = static_cast<int>(std::min<size_t>(count, VideoSendStreamStatsSource::kMaxSendStreams));
  entry.first_ssrc = count > 0 && ssrcs ? ssrcs[0] : 0;
  if (registry) {
    entry.registry = registry;
    // The source gets a raw registry pointer, so the entry keeps the shared one beside it. Entry
    // declares the registry before the source; destroying an entry therefore releases the source
    // first.
    entry.source = std::make_shared<VideoSendStreamStatsSource>(registry.get(), entry.streams, GetMvxConfig());
  }
  std::lock_guard<std::mutex> lock(lock_);
  // Replaces any entry still kept under the same address. The source was built before locking,
  // which leaves only the map write under the lock.
  proxies_[proxy] = std::move(entry);
}

void VideoSendStatsRouter::OnProxyDestroyed(const void* proxy) {
  // Declared outside the locked block so that the entry's references are dropped, and any
  // destructors run, after the lock is released.
  Entry gone;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = proxies_.find(proxy);
    if (it == proxies_.end()) return;
    gone = std::move(it->second);
    proxies_.erase(it);
  }
  // A feed that registered the source deregisters it when the stream leaves
  // its reading; until then it holds it.
}

std::shared_ptr<VideoSendStreamStatsSource> VideoSendStatsRouter::Attach(
    const void* proxy, const std::shared_ptr<WebrtcStatistics>& registry, uint32_t* first_ssrc) {
  // Cleared first, so that both null returns leave 0 in it.
  if (first_ssrc) *first_ssrc = 0;
  if (!registry) return nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  auto it = proxies_.find(proxy);
  if (it == proxies_.end()) return nullptr;
  Entry& entry = it->second;
  // Attaching again in the same registry returns the same source with its counts; a different
  // registry starts a new source. Construction happens under the lock, so concurrent attaches
  // cannot each make one, and nothing it calls may come back into the router, whose mutex is not
  // recursive.
  if (!entry.source || entry.registry != registry) {
    entry.registry = registry;
    entry.source = std::make_shared<VideoSendStreamStatsSource>(registry.get(), entry.streams, GetMvxConfig());
  }
  if (first_ssrc) *first_ssrc = entry.first_ssrc;
  return entry.source;
}

std::shared_ptr<VideoSendStreamStatsSource> VideoSendStatsRouter::SourceOf(const void* proxy) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = proxies_.find(proxy);
  // The copied pointer keeps the source alive for the caller even if the proxy is destroyed right
  // after the lookup.
  return it == proxies_.end() ? nullptr : it->second.source;
}

size_t VideoSendStatsRouter::ProxyCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return proxies_.size();
}

// Use the result as a key only: it stays set after the proxy's destruction, when lookups simply
// find no entry.
const void* VideoSendStatsRouter::ProxyOfCurrentThread() { return encoder_proxy; }

void VideoSendStatsRouter::OnEncoderItem(const VideoEncoderEvent& event) {
  std::shared_ptr<VideoSendStreamStatsSource> source;
  bool simulcast = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Source and stream count are read under one lock, so both come from the same entry.
    auto it = encoder_proxy ? proxies_.find(encoder_proxy) : proxies_.end();
    if (it == proxies_.end()) return;
    source = it->second.source;
    simulcast = it->second.streams > 1;
  }
  if (!source) return;
  source->OnEncoderEvent(event);
  source->OnEncodeError(event, simulcast);
}

void VideoSendStatsRouter::OnEncoderTimeCost(const VideoEncoderEvent& event, int32_t cost_ms) {
  if (!encoder_proxy) return;
  if (std::shared_ptr<VideoSendStreamStatsSource> source = SourceOf(encoder_proxy)) {
    // A negative cost counts as 0; cast directly, -1 would become 4294967295.
    source->OnEncoderInit(event.method, event.codec, event.codec_name, static_cast<uint32_t>(std::max(cost_ms, 0)));
  }
}

void VideoSendStatsRouter::SetScreenCastMode(const void* proxy, bool screen, bool flowed, bool weak_flowed) {
  std::shared_ptr<VideoSendStreamStatsSource> source;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = proxies_.find(proxy);
    if (it == proxies_.end()) return;
    Entry& entry = it->second;
    // A new entry starts with all three false, so a first call with all false does nothing either.
    if (entry.screen == screen && entry.flowed == flowed && entry.weak_flowed == weak_flowed) return;
    entry.screen = screen;
    entry.flowed = flowed;
    entry.weak_flowed = weak_flowed;
    // The flags are stored even without a source; the next reconfiguration hands them to one
    // attached later.
    source = entry.source;
  }
  VELA_LOG(INFO) << "SendStatisticsProxy::OnScreenCastModeChange, screen:" << screen << ", flowed:" << flowed
                 << ", weak flowed:" << weak_flowed;
  if (source) source->OnScreenCastModeChange(screen, flowed, weak_flowed);
}

void VideoSendStatsRouter::OnEncoderFailure(int32_t error_code, int32_t minor_code) {
  if (!encoder_proxy) return;
  if (std::shared_ptr<VideoSendStreamStatsSource> source = SourceOf(encoder_proxy))
    source->OnEncodeError2(error_code, minor_code);
}

void VideoSendStatsRouter::OnImage(const void* proxy, const void* image, const void* codec_info) {
  // Set before the lookup, so the thread is tied to its proxy even while that proxy has no source.
  encoder_proxy = proxy;
  if (std::shared_ptr<VideoSendStreamStatsSource> source = SourceOf(proxy)) {
    source->OnEncodedFrame(*static_cast<const webrtc::EncodedImage*>(image),
                           static_cast<const webrtc::CodecSpecificInfo*>(codec_info));
  }
}

// Leaves `encoder_proxy` alone, since counters are not an encoder-queue step.
void VideoSendStatsRouter::OnCounters(const void* proxy, const void* counters, uint32_t ssrc) {
  if (std::shared_ptr<VideoSendStreamStatsSource> source = SourceOf(proxy)) {
    source->OnDataCountersUpdated(*static_cast<const webrtc::StreamDataCounters*>(counters), ssrc);
  }
}

void VideoSendStatsRouter::OnEvent(const void* proxy, int kind, const int64_t* values, int count) {
  const auto what = static_cast<VideoSendProxyEvent>(kind);
  if (what == VideoSendProxyEvent::kIncomingFrame || what == VideoSendProxyEvent::kReconfigured ||
      what == VideoSendProxyEvent::kEncodeTime) {
    encoder_proxy = proxy;  // steps of the encoder queue
  }
  std::shared_ptr<VideoSendStreamStatsSource> source = SourceOf(proxy);
  if (!source) return;
  // Values the proxy did not give read 0.
  auto v = [&](int i) -> int64_t { return i < count && values ? values[i] : 0; };
  // A kind outside the enum matches no case and is ignored.
  switch (static_cast<VideoSendProxyEvent>(kind)) {
    case VideoSendProxyEvent::kEncodeTime:
      source->OnEncodedFrameTimeMeasured(Int(v(0)), Int(v(1)));
      break;
    case VideoSendProxyEvent::kIncomingFrame: {
      // The frame's size from the proxy, its times from the encoder (0017).
      const FrameTimes times = std::exchange(encoder_frame, FrameTimes{});
      // The exchange emptied the stored times, so a step without a new encoder frame passes 0 and
      // 0, not the previous frame's times.
      source->OnCapturedFrame(times.capture_ms, times.arrival_ms, Int(v(0)), Int(v(1)));
      source->OnIncomingFrame();
      break;
    }
    case VideoSendProxyEvent::kFrameDropped:
      source->OnFrameDropped(Int(v(0)));
      break;
    case VideoSendProxyEvent::kReconfigured: {
      bool screen = false, flowed = false, weak_flowed = false;
      {
        // Copied out under the lock, so the source runs without it; if the proxy has gone
        // meanwhile, all three stay false.
        std::lock_guard<std::mutex> lock(lock_);
        if (auto it = proxies_.find(proxy); it != proxies_.end()) {
          screen = it->second.screen;
          flowed = it->second.flowed;
          weak_flowed = it->second.weak_flowed;
        }
      }
      source->OnEncoderReconfigured(Int(v(0)));
      // With a flowed share the proxy may report 0 while the stored flag is true; the source then
      // still gets screen as true.
      source->OnScreenCastModeChange(v(1) != 0 || screen, flowed, weak_flowed);
      break;
    }
    case VideoSendProxyEvent::kAdaptation:
      source->OnAdaptationStats(Int(v(0)), Int(v(1)), Int(v(2)), Int(v(3)), Int(v(4)), Int(v(5)));
      break;
    case VideoSendProxyEvent::kSendDelay:
      source->OnSendSideDelay(Int(v(0)), Int(v(1)));
      break;
    case VideoSendProxyEvent::kFrameCounts:
      // Cast directly because counts are unsigned: 3000000000 passes unchanged, where Int would
      // cap it.
      source->OnFrameCounts(static_cast<uint32_t>(v(0)), static_cast<uint32_t>(v(1)));
      break;
    case VideoSendProxyEvent::kKeyFrameRequest:
      source->OnReceivedKeyFrameRequest(static_cast<uint32_t>(v(0)));
      break;
  }
}

}  // namespace vela::media
