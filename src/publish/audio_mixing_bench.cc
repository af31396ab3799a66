// File-mixing CPU per second of 48 kHz stereo MP3 against a bare libavcodec
// decode and resample of the same file in the same run. The run fails when
// the mixing costs more than 1.5 times the bare decode (in a plain build:
// under a sanitizer our mixing is instrumented and libavcodec's decode, on
// both sides, is not).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "benchmark/benchmark.h"
#include "src/publish/engine_audio_mixing_manager_impl.h"
#include "src/publish/engine_audio_mixing_test_support.h"
#include "testing/audio_files/audio_files.h"
#include "testing/common/sanitized_build.h"
#include "testing/common/take_all_audio_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr int kSeconds = 60;

vela::testing::TempDir* g_dir = nullptr;
std::string g_mp3;
double g_bare_cpu_per_second = 0;
double g_mixing_cpu_per_second = 0;

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Decodes and resamples the whole file to 48 kHz stereo 16-bit; the samples.
int64_t BareDecode(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
  avformat_find_stream_info(format, nullptr);
  const AVCodec* codec = nullptr;
  int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, format->streams[stream]->codecpar);
  avcodec_open2(ctx, codec, nullptr);
  SwrContext* swr = nullptr;
  AVChannelLayout out_layout;
  av_channel_layout_default(&out_layout, 2);
  swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, 48000, &ctx->ch_layout, ctx->sample_fmt, ctx->sample_rate,
                      0, nullptr);
  swr_init(swr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> out(48000 * 4);
  int64_t samples = 0;
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == stream && avcodec_send_packet(ctx, packet) >= 0) {
      while (avcodec_receive_frame(ctx, frame) == 0) {
        uint8_t* dst[] = {out.data()};
        int got = swr_convert(swr, dst, 48000, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (got > 0) samples += got;
      }
    }
    av_packet_unref(packet);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  swr_free(&swr);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  return samples;
}

void BM_BareDecodeAndResample(benchmark::State& state) {
  // The least CPU of the runs: other load on the machine only adds.
  double best = 1e9;
  for (auto _ : state) {
    const double begin = ProcessCpuSeconds();
    int64_t samples = BareDecode(g_mp3);
    best = std::min(best, ProcessCpuSeconds() - begin);
    if (samples < 48000 * (kSeconds - 1)) state.SkipWithError("decode failed");
  }
  state.counters["cpu_ms_per_audio_s"] = best / kSeconds * 1000;
}

// A source that takes every frame and keeps none.
class NullSource : public vela::testing::TakeAllAudioSource {
 public:
  int PushAudio(const int16_t* samples, unsigned n, unsigned, unsigned channels, int, uint16_t) override {
    benchmark::DoNotOptimize(samples[n * channels - 1]);
    ++frames;
    return 0;
  }
  int64_t frames = 0;
};

class NullBackend : public vela::rtc::AudioMixingBackend {
 public:
  std::unique_ptr<zuv::base::AudioDecoder> CreateDecoder() override { return zuv::base::CreateFfmpegAudioDecoder(); }
  zuv::base::ExternalAudioSource* CreateSource(int) override { return new NullSource(); }
  void DestroySource(zuv::base::ExternalAudioSource* source) override { delete source; }
  void AttachPublish(zuv::base::ExternalAudioSource*) override {}
  void DetachPublish(zuv::base::ExternalAudioSource*) override {}
  void AttachPlayout(zuv::base::ExternalAudioSource*) override {}
  void DetachPlayout(zuv::base::ExternalAudioSource*) override {}
};

// One mixing of the whole file: decoder, data thread, 10 ms pushes into
// sources that never fill. The process CPU it took.
double MixOnce(benchmark::State& state) {
  auto backend = std::make_shared<NullBackend>();
  vela::rtc::test::RecordingObserver observer;
  vela::rtc::RtcEngineAudioMixingManagerImpl manager(backend, &observer);
  manager.CreateAudioMixing(1, g_mp3.c_str());
  vela::rtc::RtcEngineAudioMixingConfig config;
  config.publish = true;
  config.playout = true;
  const double begin = ProcessCpuSeconds();
  manager.StartAudioMixing(1, config);
  if (!observer.WaitFor(vela::rtc::kAudioMixingEnded, 1, 60000)) state.SkipWithError("no end");
  manager.StopAudioMixing(1);
  return ProcessCpuSeconds() - begin;
}

void BM_FileMixing(benchmark::State& state) {
  double best = 1e9;
  for (auto _ : state) best = std::min(best, MixOnce(state));
  state.counters["cpu_ms_per_audio_s"] = best / kSeconds * 1000;
}

// The verdict: mixing and bare decode in turns, so that load elsewhere on
// the machine falls on both alike; the least of each.
void BM_MixingAgainstBareDecode(benchmark::State& state) {
  double best_mix = 1e9;
  double best_bare = 1e9;
  for (auto _ : state) {
    best_mix = std::min(best_mix, MixOnce(state));
    const double begin = ProcessCpuSeconds();
    BareDecode(g_mp3);
    best_bare = std::min(best_bare, ProcessCpuSeconds() - begin);
  }
  g_mixing_cpu_per_second = best_mix / kSeconds;
  g_bare_cpu_per_second = best_bare / kSeconds;
  state.counters["ratio"] = best_mix / best_bare;
}

BENCHMARK(BM_BareDecodeAndResample)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FileMixing)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MixingAgainstBareDecode)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_dir = new vela::testing::TempDir();
  g_mp3 = g_dir->File("bench.mp3");
  vela::testing::ToneFile tone;
  tone.duration_ms = kSeconds * 1000;
  if (!vela::testing::WriteToneMp3(g_mp3, tone)) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_dir;
  if (g_bare_cpu_per_second <= 0 || g_mixing_cpu_per_second <= 0) return 0;  // filtered out
  const double ratio = g_mixing_cpu_per_second / g_bare_cpu_per_second;
  printf(
      "file mixing / bare decode CPU per audio second: %.3f ms / %.3f ms = "
      "%.2fx (limit 1.5x)\n",
      g_mixing_cpu_per_second * 1000, g_bare_cpu_per_second * 1000, ratio);
  if (!vela::testing::JudgesPlainLimit("the limit of 1.5x", "libavcodec's decode is not instrumented")) return 0;
  return ratio <= 1.5 ? 0 : 1;
}
