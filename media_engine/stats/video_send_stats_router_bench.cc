// Cost of the send statistics proxy's encoded-image step with our hooks set
// (the router's lookup and the stream's source counting the image) against
// the same step with them empty, as the release runs it: one proxy of the
// patched archive, the same 640x360 VP8 images (a key frame every 30).
// Repetitions interleave; the lowest CPU time of each row counts. Checks
// that the hooks cost at most 1.5 times the release's step.
// Also the collection of a three-layer stream's period (the "stats" event,
// its 19002 item) against jsoncpp building and writing that event's members
// alone: at most twice its time.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>

#include "api/transport/field_trial_based_config.h"
#include "api/video/encoded_image.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/video_send_stats_router.h"
#include "media_engine/stats/video_send_stream_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "system_wrappers/include/clock.h"
#include "testing/common/bench_main.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/sanitized_build.h"
#include "video/send_statistics_proxy.h"

namespace vela::media::video_send_bench {

// One proxy made with the hooks set, its source registered; the images.
struct Rig {
  Rig() : config(nullptr) {
    VideoSendStatsRouter::Instance();
    registry = std::make_shared<WebrtcStatistics>();
    slot = std::make_shared<VideoSendStatsRouter::RegistrySlot>();
    slot->Set(registry);
    VideoSendStatsRouter::BindCurrentThread(slot);
    config.rtp.ssrcs = {1001};
    config.rtp.payload_name = "VP8";
    proxy = std::make_unique<webrtc::SendStatisticsProxy>(
        webrtc::Clock::GetRealTimeClock(), config, webrtc::VideoEncoderConfig::ContentType::kRealtimeVideo, trials);
    source = VideoSendStatsRouter::Instance().SourceOf(proxy.get());
    if (source) source->RegisterStatsSource("1001");
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(1500));
    image._encodedWidth = 640;
    image._encodedHeight = 360;
    image.qp_ = 30;
    image.SetSpatialIndex(0);
    info.codecType = webrtc::kVideoCodecVP8;
    hook = vela_video_send_proxy_image;
  }
  void Encode() {
    ++frame;
    image._frameType =
        frame % 30 == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.SetTimestamp(frame * 6000);
    image.capture_time_ms_ = frame * 66;
    proxy->OnSendEncodedImage(image, &info);
  }
  // As a call's collections every 2 s: the period's events never pile up.
  void Collect() {
    StatsEventList out;
    registry->CollectStats(&out, VideoSendStreamStatsSource::kModule, "1001");
  }

  webrtc::FieldTrialBasedConfig trials;
  webrtc::VideoSendStream::Config config;
  std::shared_ptr<WebrtcStatistics> registry;
  std::shared_ptr<VideoSendStatsRouter::RegistrySlot> slot;
  std::unique_ptr<webrtc::SendStatisticsProxy> proxy;
  std::shared_ptr<VideoSendStreamStatsSource> source;
  webrtc::EncodedImage image;
  webrtc::CodecSpecificInfo info;
  uint32_t frame = 0;
  void (*hook)(const void*, const void*, const void*) = nullptr;
};

Rig& TheRig() {
  static Rig* const rig = new Rig();
  return *rig;
}

void Run(benchmark::State& state, bool hooked) {
  Rig& rig = TheRig();
  if (!rig.source) {
    state.SkipWithError("the proxy made no source");
    return;
  }
  // The previous run's period, outside the timed loop.
  rig.Collect();
  vela_video_send_proxy_image = hooked ? rig.hook : nullptr;
  for (auto _ : state) rig.Encode();
  vela_video_send_proxy_image = rig.hook;
}

void EncodedImageHooked(benchmark::State& state) { Run(state, true); }
void EncodedImageRelease(benchmark::State& state) { Run(state, false); }

// A three-layer stream's source on its own registry and clock; each period
// is two seconds of 30 fps on every layer with the streams' data counters.
struct Layers {
  Layers() : config(CreateNewMvxConfig()) {
    source = std::make_unique<VideoSendStreamStatsSource>(&registry, 3, config, [this] { return now; });
    source->RegisterStatsSource("2002");
    for (int i = 0; i < 3; ++i) images[i].SetEncodedData(webrtc::EncodedImageBuffer::Create(kBytes[i]));
    info.codecType = webrtc::kVideoCodecVP8;
    Period();
    Collect();  // the one-off first-frame and key-frame events
  }
  ~Layers() { source->DeregisterStatsSource(); }
  void Period() {
    for (int f = 0; f < 60; ++f) {
      for (int i = 0; i < 3; ++i) {
        webrtc::EncodedImage& image = images[i];
        image._encodedWidth = 320 << i;
        image._encodedHeight = 180 << i;
        image._frameType = frame == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
        image.qp_ = 24 + 4 * i + f % 5;
        image.SetSpatialIndex(i);
        source->OnCapturedFrame(now, now, 1280, 720);
        source->OnEncodedFrameTimeMeasured(3 + i, 20);
        source->OnEncodedFrame(image, &info);
      }
      ++frame;
      now += 33;
    }
    for (int i = 0; i < 3; ++i) {
      sent[i] += 60 * kBytes[i];
      webrtc::StreamDataCounters c;
      c.transmitted.payload_bytes = sent[i];
      c.transmitted.packets = static_cast<uint32_t>(sent[i] / 1100);
      c.fec.payload_bytes = sent[i] / 10;
      c.first_packet_time_ms = 1000;
      source->OnDataCountersUpdated(c, 3001 + i);
    }
    source->OnSendSideDelay(4, 12);
  }
  // The period's events; the "stats" one kept in `stats`.
  void Collect() {
    StatsEventList out;
    registry.CollectStats(&out, VideoSendStreamStatsSource::kModule, "2002");
    while (!out.empty()) {
      StatsEvent e = out.PopFront();
      if (e.event == "stats") stats = std::move(e);
    }
  }

  static constexpr size_t kBytes[3] = {600, 1800, 5200};
  int64_t now = 100000;
  uint32_t frame = 0;
  uint64_t sent[3] = {};
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  std::unique_ptr<VideoSendStreamStatsSource> source;
  webrtc::EncodedImage images[3];
  webrtc::CodecSpecificInfo info;
  StatsEvent stats{0, "", "", 0};
};

Layers& TheLayers() {
  static Layers* const layers = new Layers();
  return *layers;
}

void CollectionThreeLayers(benchmark::State& state) {
  Layers& layers = TheLayers();
  for (auto _ : state) {
    state.PauseTiming();
    layers.Period();
    state.ResumeTiming();
    layers.Collect();
  }
  if (!layers.stats.has_attributes) state.SkipWithError("the collection gave no stats event");
}

// The same event's members, set one by one into a fresh object with its
// module, name and time, then written compactly.
void JsoncppWritesTheSameEvent(benchmark::State& state) {
  Layers& layers = TheLayers();
  if (!layers.stats.has_attributes) {
    state.SkipWithError("the collection gave no stats event");
    return;
  }
  const StatsEvent& event = layers.stats;
  const std::vector<std::string> names = event.attributes.getMemberNames();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  size_t written = 0;
  for (auto _ : state) {
    Json::Value root;
    root["module"] = event.module;
    root["event"] = event.event;
    root["time"] = Json::Int64(event.time_ms);
    root["level"] = event.level;
    for (const std::string& name : names) root[name] = event.attributes[name];
    const std::string text = Json::writeString(builder, root);
    written += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  benchmark::DoNotOptimize(written);
}

}  // namespace vela::media::video_send_bench

BENCHMARK(vela::media::video_send_bench::EncodedImageHooked);
BENCHMARK(vela::media::video_send_bench::EncodedImageRelease);
BENCHMARK(vela::media::video_send_bench::CollectionThreeLayers);
BENCHMARK(vela::media::video_send_bench::JsoncppWritesTheSameEvent);

int main(int argc, char** argv) {
  // CPU time: both sides are one thread's work; a shared core's preemption
  // would otherwise fall on one side's rows.
  vela::testing::RatioRecorder recorder(vela::testing::RatioRecorder::Clock::kCpu);
  if (!vela::testing::RunQuietBenchmarks(&argc, argv, &recorder)) return 1;
  const int status = recorder.CheckRatio("vela::media::video_send_bench::EncodedImageHooked",
                                         "vela::media::video_send_bench::EncodedImageRelease",
                                         "OnSendEncodedImage, our hooks set over unset", 1.5);
  const int collection = recorder.CheckRatio("vela::media::video_send_bench::CollectionThreeLayers",
                                             "vela::media::video_send_bench::JsoncppWritesTheSameEvent",
                                             "three-layer collection over jsoncpp writing its event", 2.0);
  // The release's step is the archive's code, which a sanitizer does not
  // instrument; ours it does.
  if (!vela::testing::JudgesPlainLimit("the limits against the archive's step and jsoncpp",
                                       "our code is instrumented, the archive and jsoncpp are not"))
    return 0;
  return status | collection;
}
