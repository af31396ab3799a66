// Benchmarks of the application's own audio paths:
//   - PushExternal/<push ms>: PushExternalAudioFrame of one second of 48 kHz
//     stereo audio in pushes of 10 ms, 25 ms and 1 s (a source that takes
//     every block). Time per second of audio; the 1 s pushes must stay
//     within 1.5x of the 10 ms pushes of the same run (the buffer never moves
//     more than the rest of one block per push).
//   - RawDispatch/TwoObservers: one 10 ms frame (48 kHz stereo) through the
//     engine's sink to two observers; RawDispatch/RegistryTwoObservers the
//     same frame from the audio data observer registry's tap at the default
//     format (48 kHz stereo, read-only).
// The program fails when the ratio check fails.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "src/publish/engine_audio_io.h"
#include "src/publish/engine_audio_rawdata_impl.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/take_all_audio_source.h"

namespace vela::rtc {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

class SinkSource : public vela::testing::TakeAllAudioSource {
 public:
  SinkSource() : TakeAllAudioSource(1, kRate) {}
  int PushAudio(const int16_t* samples, unsigned int spc, unsigned int, unsigned int channels, int,
                uint16_t) override {
    sum += samples[spc * channels - 1];
    ++blocks;
    return 0;
  }
  int64_t sum = 0;
  int64_t blocks = 0;
};

class BenchSdk : public EngineAudioIoSdk {
 public:
  bool HasFactory() override { return true; }
  zuv::base::DeviceCtl* DeviceCtl() override { return nullptr; }
  zuv::base::ExternalAudioSource* CreateExternalAudioSource(int) override { return &source; }
  void DestroyExternalAudioSource(zuv::base::ExternalAudioSource*) override {}
  zuv::base::AudioDataObserver* AudioDataObserver() override { return nullptr; }
  zuv::base::CustomizedAudioDeviceImpl* CustomAudioDevice() override { return nullptr; }
  SinkSource source;
};

void PushExternal(benchmark::State& state) {
  const int push_ms = static_cast<int>(state.range(0));
  auto sdk = std::make_unique<BenchSdk>();
  BenchSdk* raw = sdk.get();
  EngineAudioIo io(nullptr, nullptr, std::move(sdk));
  io.SetExternalAudioSource(true, kRate, kChannels);
  const int samples = kRate * push_ms / 1000;
  std::vector<int16_t> pcm(static_cast<size_t>(samples) * kChannels, 3);
  RtcEngineAudioFrame frame;
  frame.bytesPerSample = 2;
  frame.samplesPerSec = kRate;
  frame.channels = kChannels;
  frame.samples = samples;
  frame.buffer = pcm.data();
  const int pushes = 1000 / push_ms;
  for (auto _ : state) {
    for (int i = 0; i < pushes; ++i) {
      if (io.PushExternalAudioFrame(&frame) != 0)
        state.SkipWithError("push refused");
    }
    benchmark::DoNotOptimize(raw->source.sum);
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(raw->source.blocks), benchmark::Counter::kIsRate);
  io.SetExternalAudioSource(false, 0, 0);
}
// 25 ms leaves 40 pushes for a second with a rest after every odd one.
BENCHMARK(PushExternal)->Arg(10)->Arg(25)->Arg(1000)->Unit(benchmark::kMicrosecond);

class CountingObserver : public RtcEngineAudioFrameObserver {
 public:
  void OnRemoteUserAudioFrame(const char*, RtcEngineAudioFrame& f) override { Take(f); }
  void OnPlaybackAudioFrame(RtcEngineAudioFrame& f) override { Take(f); }
  void OnCapturedAudioFrame(RtcEngineAudioFrame& f) override { Take(f); }
  void OnProcessCapturedAudioFrame(RtcEngineAudioFrame& f) override { Take(f); }
  void OnPublishAudioFrame(RtcEngineAudioFrame& f) override { Take(f); }
  int64_t sum = 0;

 private:
  void Take(RtcEngineAudioFrame& f) { sum += static_cast<int16_t*>(f.buffer)[f.samples - 1] + f.timestamp; }
};

void RawDispatchTwoObservers(benchmark::State& state) {
  RtcEngineAudioRawDataImpl sink;
  CountingObserver a, b;
  sink.AddObserver(&a);
  sink.AddObserver(&b);
  std::vector<int16_t> pcm(kRate / 100 * kChannels, 5);
  for (auto _ : state) {
    sink.OnAudioData(RtcEngineAudioRawDataImpl::kPlayback, pcm.data(), kRate / 100, 2, kChannels, kRate);
    benchmark::DoNotOptimize(a.sum + b.sum);
  }
}
BENCHMARK(RawDispatchTwoObservers);

void RawDispatchRegistryTwoObservers(benchmark::State& state) {
  RtcEngineAudioRawDataImpl sink;
  CountingObserver a, b;
  sink.AddObserver(&a);
  sink.AddObserver(&b);
  zuv::base::AudioDataObserverProxy tap(RtcEngineAudioRawDataImpl::kPlayback);
  tap.SetObserver(&sink);
  std::vector<int16_t> pcm(kRate / 100 * kChannels, 5);
  for (auto _ : state) {
    tap.OnData(pcm.data(), kRate / 100, 2, kChannels, kRate);
    benchmark::DoNotOptimize(a.sum + b.sum);
  }
}
BENCHMARK(RawDispatchRegistryTwoObservers);

}  // namespace
}  // namespace vela::rtc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  return recorder.CheckRatio("PushExternal/1000", "PushExternal/10", "PushExternal 1 s pushes / 10 ms pushes", 1.5);
}
