// Costs of our audio path against the engine's own pieces, in one run:
//   transport: the engine's transport alone vs ours around it (taps off, and
//     tap 0 delivering 16 kHz mono to an observer), a capture and a playout
//     block of 48 kHz stereo per iteration;
//   pushed audio: push + pull of a 48 kHz stereo block vs one UpdateFrame;
//   Eq: one compressed push vs Accelerate::Process on the same 30 ms;
//   observer: 48 kHz stereo to 16 kHz mono vs voe::RemixAndResample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/audio_transport_impl.h"
#include "audio/remix_resample.h"
#include "media_engine/api/mvx_config.h"
#include "modules/audio_coding/neteq/accelerate.h"
#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/background_noise.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/audio_transport/audio_transport_mixer.h"
#include "sdk/base/audio_transport/external_audio_source_impl.h"
#include "sdk/base/audio_transport/external_eq_audio_source_impl.h"

namespace zuv::base {
namespace {

std::vector<int16_t> Tone(int rate, size_t channels, size_t blocks) {
  const size_t n = static_cast<size_t>(rate / 100) * blocks;
  std::vector<int16_t> out(n * channels);
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / rate));
  return out;
}

class NullObserver : public RawAudioDataObserver {
 public:
  void OnAudioData(int32_t, int16_t* samples, size_t, size_t, size_t, int) override {
    benchmark::DoNotOptimize(samples[0]);
  }
  void OnAudioDataWithUid(int32_t, int16_t*, size_t, size_t, size_t, int,
                          const std::string&) override {}
};

// The engine's transport with a processing module switched as the engine
// switches it by default (echo cancellation, noise suppression, gain
// control, high-pass filter).
rtc::scoped_refptr<webrtc::AudioProcessing> EngineProcessing() {
  auto apm = webrtc::AudioProcessingBuilder().Create();
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = true;
  config.gain_controller1.enabled = true;
  config.high_pass_filter.enabled = true;
  apm->ApplyConfig(config);
  return apm;
}

struct EngineTransport {
  EngineTransport()
      : mixer(rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create())),
        apm(EngineProcessing()),
        engine(mixer.get(), apm.get(), nullptr) {
    engine.UpdateAudioSenders({}, 48000, 2);
  }
  rtc::scoped_refptr<PlayoutSourceMixer> mixer;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  webrtc::AudioTransportImpl engine;
};

void RunTransport(benchmark::State& state, webrtc::AudioTransport& transport) {
  const auto block = Tone(48000, 2, 1);
  std::vector<int16_t> out(960);
  for (auto _ : state) {
    uint32_t level = 0;
    transport.RecordedDataIsAvailable(block.data(), 480, 4, 2, 48000, 10, 0, 0, false, level);
    size_t n = 0;
    int64_t elapsed = 0, ntp = 0;
    transport.NeedMorePlayData(480, 4, 2, 48000, out.data(), n, &elapsed, &ntp);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_EngineTransportAlone(benchmark::State& state) {
  EngineTransport engine;
  RunTransport(state, engine.engine);
}
BENCHMARK(BM_EngineTransportAlone);

void BM_OurTransportTapsOff(benchmark::State& state) {
  EngineTransport engine;
  AudioTransportImpl2 ours(&engine.engine, engine.mixer, nullptr);
  RunTransport(state, ours);
}
BENCHMARK(BM_OurTransportTapsOff);

void BM_OurTransportTap0At16kMono(benchmark::State& state) {
  EngineTransport engine;
  AudioTransportImpl2 ours(&engine.engine, engine.mixer, nullptr);
  AudioDataObserverProxy proxy(kAudioDataCaptured);
  NullObserver observer;
  proxy.SetObserver(&observer);
  proxy.UpdateConfig(MakeAudioDataFormat(1, 16000), kAudioDataReadOnly);
  ours.RegistAudioDataObserver(kAudioDataCaptured, &proxy);
  RunTransport(state, ours);
  ours.UnRegistAudioDataObserver(kAudioDataCaptured);
}
BENCHMARK(BM_OurTransportTap0At16kMono);

void BM_UpdateFrame48kStereo(benchmark::State& state) {
  const auto block = Tone(48000, 2, 1);
  webrtc::AudioFrame frame;
  for (auto _ : state) {
    frame.UpdateFrame(0, block.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 2);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_UpdateFrame48kStereo);

void BM_PushPull48kStereo(benchmark::State& state) {
  ExternalAudioSourceImpl source(48000, std::make_shared<vela::media::MvxConfig>());
  const auto block = Tone(48000, 2, 1);
  for (int i = 0; i < 4; ++i) source.PushAudio(block.data(), 480, 4, 2, 48000, 0);
  webrtc::AudioFrame frame;
  for (auto _ : state) {
    source.PushAudio(block.data(), 480, 4, 2, 48000, 0);
    source.GetAudioFrameWithInfo(48000, &frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_PushPull48kStereo);

void BM_AccelerateProcess30ms(benchmark::State& state) {
  webrtc::BackgroundNoise noise(1);
  webrtc::Accelerate accelerate(48000, 1, noise);
  const auto input = Tone(48000, 1, 3);
  webrtc::AudioMultiVector output(1);
  for (auto _ : state) {
    output.Clear();
    size_t removed = 0;
    accelerate.Process(input.data(), input.size(), false, &output, &removed);
    benchmark::DoNotOptimize(removed);
  }
}
BENCHMARK(BM_AccelerateProcess30ms);

void BM_EqCompressedPush(benchmark::State& state) {
  ExternalEqAudioSourceImpl source(48000, 1, std::make_shared<vela::media::MvxConfig>());
  const auto tone = Tone(48000, 1, 40);
  // Above the accelerate level: every push from here on is compressed.
  for (size_t b = 0; b < 40; ++b) source.PushAudio(tone.data() + b * 480, 480, 2, 1, 48000, 0);
  size_t b = 0;
  for (auto _ : state) {
    source.PushAudio(tone.data() + (b++ % 40) * 480, 480, 2, 1, 48000, 0);
  }
  state.counters["buffered_ms"] = static_cast<double>(source.buffered_samples()) / 48;
}
BENCHMARK(BM_EqCompressedPush);

void BM_RemixAndResample48kStereoTo16kMono(benchmark::State& state) {
  const auto block = Tone(48000, 2, 1);
  webrtc::PushResampler<int16_t> resampler;
  webrtc::AudioFrame frame;
  for (auto _ : state) {
    frame.sample_rate_hz_ = 16000;
    frame.num_channels_ = 1;
    webrtc::voe::RemixAndResample(block.data(), 480, 2, 48000, &resampler, &frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_RemixAndResample48kStereoTo16kMono);

void BM_Observer48kStereoTo16kMono(benchmark::State& state) {
  auto block = Tone(48000, 2, 1);
  AudioDataObserverProxy proxy(kAudioDataCaptured);
  NullObserver observer;
  proxy.SetObserver(&observer);
  proxy.UpdateConfig(MakeAudioDataFormat(1, 16000), kAudioDataReadOnly);
  for (auto _ : state) proxy.OnData(block.data(), 480, 2, 2, 48000);
}
BENCHMARK(BM_Observer48kStereoTo16kMono);

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
