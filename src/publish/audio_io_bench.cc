// Benchmarks of the application's own audio paths:
//   - PushExternal/<push ms>: PushExternalAudioFrame of one second of 48 kHz
//     stereo audio in pushes of 10 ms, 25 ms and 1 s (a source that takes
//     every block). Time per second of audio; the 1 s pushes must stay
//     within 1.5x of the 10 ms pushes of the same run (the buffer never moves
//     more than the rest of one block per push). That limit is checked on
//     paired rounds of both in the thread's CPU time (see PairedRatio): the
//     benchmarks' table times each once, in wall time, one after the other,
//     and on a loaded host the CPU share of the two stretches differed by
//     more than the limit allows.
//   - RawDispatch/TwoObservers: one 10 ms frame (48 kHz stereo) through the
//     engine's sink to two observers; RawDispatch/RegistryTwoObservers the
//     same frame from the audio data observer registry's tap at the default
//     format (48 kHz stereo, read-only).
// The program fails when the ratio check fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "src/publish/engine_audio_io.h"
#include "src/publish/engine_audio_rawdata_impl.h"
#include "testing/common/paired_ratio.h"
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

// One second of audio into an external source in pushes of `push_ms`.
class Pusher {
 public:
  explicit Pusher(int push_ms) : pushes_(1000 / push_ms) {
    auto sdk = std::make_unique<BenchSdk>();
    sdk_ = sdk.get();
    io_ = std::make_unique<EngineAudioIo>(nullptr, nullptr, std::move(sdk));
    io_->SetExternalAudioSource(true, kRate, kChannels);
    const int samples = kRate * push_ms / 1000;
    pcm_.assign(static_cast<size_t>(samples) * kChannels, 3);
    frame_.bytesPerSample = 2;
    frame_.samplesPerSec = kRate;
    frame_.channels = kChannels;
    frame_.samples = samples;
    frame_.buffer = pcm_.data();
  }
  ~Pusher() { io_->SetExternalAudioSource(false, 0, 0); }

  // False when a push was refused.
  bool PushOneSecond() {
    bool ok = true;
    for (int i = 0; i < pushes_; ++i) ok &= io_->PushExternalAudioFrame(&frame_) == 0;
    benchmark::DoNotOptimize(sdk_->source.sum);
    return ok;
  }
  int64_t blocks() const { return sdk_->source.blocks; }

 private:
  const int pushes_;
  BenchSdk* sdk_ = nullptr;
  std::unique_ptr<EngineAudioIo> io_;
  std::vector<int16_t> pcm_;
  RtcEngineAudioFrame frame_;
};

void PushExternal(benchmark::State& state) {
  Pusher pusher(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!pusher.PushOneSecond()) state.SkipWithError("push refused");
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(pusher.blocks()), benchmark::Counter::kIsRate);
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A second of audio takes some 3 us either way: 250 seconds a side a round.
  vela::rtc::Pusher whole(1000), tens(10);
  bool pushed = true;
  const vela::testing::PairedRatio ratio = vela::testing::MeasurePairedRatio(
      201, 250, [&] { pushed &= whole.PushOneSecond(); }, [&] { pushed &= tens.PushOneSecond(); });
  if (!pushed) {
    std::printf("a push was refused\n");
    return 1;
  }
  return vela::testing::CheckPairedRatio("PushExternal 1 s pushes / 10 ms pushes", ratio, 1.5);
}
