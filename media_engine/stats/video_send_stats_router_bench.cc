// Cost of the send statistics proxy's encoded-image step with our hooks set
// (the router's lookup and the stream's source counting the image) against
// the same step with them empty, as the release runs it: one proxy of the
// patched archive, the same 640x360 VP8 images (a key frame every 30).
// Repetitions interleave; the lowest CPU time of each row counts. Checks
// that the hooks cost at most 1.5 times the release's step.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "api/transport/field_trial_based_config.h"
#include "api/video/encoded_image.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/video_send_stats_router.h"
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

}  // namespace vela::media::video_send_bench

BENCHMARK(vela::media::video_send_bench::EncodedImageHooked);
BENCHMARK(vela::media::video_send_bench::EncodedImageRelease);

int main(int argc, char** argv) {
  // CPU time: both sides are one thread's work; a shared core's preemption
  // would otherwise fall on one side's rows.
  vela::testing::RatioRecorder recorder(vela::testing::RatioRecorder::Clock::kCpu);
  if (!vela::testing::RunQuietBenchmarks(&argc, argv, &recorder)) return 1;
  const int status = recorder.CheckRatio("vela::media::video_send_bench::EncodedImageHooked",
                                         "vela::media::video_send_bench::EncodedImageRelease",
                                         "OnSendEncodedImage, our hooks set over unset", 1.5);
  // The release's step is the archive's code, which a sanitizer does not
  // instrument; ours it does.
  if (!vela::testing::JudgesPlainLimit("the limit against the archive's step",
                                       "our code is instrumented, the archive is not"))
    return 0;
  return status;
}
