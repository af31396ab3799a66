// Costs of our audio path against the engine's own pieces, in one run:
//   transport: the engine's transport alone vs ours around it (taps off, and
//     tap 0 delivering 16 kHz mono to an observer), a capture and a playout
//     block of 48 kHz stereo per iteration;
//   full path (checked): the engine's transport over a
//     processing module with the capture stage vs ours around it with taps
//     0-3, the signal volumes, two capture and six playout sources: at most
//     1.2 x;
//   pushed audio: push + pull of a 48 kHz stereo block vs one UpdateFrame;
//   customized source (checked): push + pull of a 48 kHz mono block vs one
//     Accelerate::Process on 30 ms: at most 1.3 x;
//   Eq: one compressed push vs Accelerate::Process on the same 30 ms;
//   observer: 48 kHz stereo to 16 kHz mono vs voe::RemixAndResample.
// The table shows every row; each checked ratio is the median of many short
// paired rounds on the thread's CPU time, both sides made at once and run
// back to back in both orders (paired_ratio.h), so that a change of the
// machine's load falls on both halves of a pair alike. Exits non-zero when a
// checked ratio is above its limit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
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
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"
#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/audio_transport/audio_transport_mixer.h"
#include "sdk/base/audio_transport/customized_audio_source.h"
#include "sdk/base/audio_transport/external_audio_source_impl.h"
#include "sdk/base/audio_transport/external_eq_audio_source_impl.h"

namespace zuv::base {
namespace {

// Rounds of the checked ratios and the calls of a round: some 1.2 ms of
// the full path a round, 70 us of Accelerate.
constexpr int kFullPathRounds = 400;
constexpr int kFullPathCalls = 10;
constexpr int kSourceRounds = 200;
constexpr int kSourceCalls = 20;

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

// One capture and one playout block of 48 kHz stereo through `transport`
// a call.
class TransportCall {
 public:
  explicit TransportCall(webrtc::AudioTransport& transport) : transport_(transport) {}
  void operator()() {
    uint32_t level = 0;
    transport_.RecordedDataIsAvailable(block_.data(), 480, 4, 2, 48000, 10, 0, 0, false, level);
    size_t n = 0;
    int64_t elapsed = 0, ntp = 0;
    transport_.NeedMorePlayData(480, 4, 2, 48000, out_.data(), n, &elapsed, &ntp);
    for (size_t i = 0; i < n * 2 && i < out_.size(); ++i) {
      if (out_[i] != 0) {
        ++heard_;
        break;
      }
    }
    benchmark::DoNotOptimize(out_.data());
  }
  // Calls whose playout block was not silent.
  size_t heard() const { return heard_; }

 private:
  webrtc::AudioTransport& transport_;
  const std::vector<int16_t> block_ = Tone(48000, 2, 1);
  std::vector<int16_t> out_ = std::vector<int16_t>(960);
  size_t heard_ = 0;
};

void RunTransport(benchmark::State& state, webrtc::AudioTransport& transport) {
  TransportCall call(transport);
  for (auto _ : state) call();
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

// A playout or capture source answering a tone block at the rate asked.
class ToneSource : public webrtc::AudioMixer::Source {
 public:
  explicit ToneSource(size_t channels) : channels_(channels) {}
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    if (block_.size() != static_cast<size_t>(rate / 100) * channels_)
      block_ = Tone(rate, channels_, 1);
    frame->UpdateFrame(0, block_.data(), static_cast<size_t>(rate / 100), rate,
                       webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive,
                       channels_);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 0; }
  int PreferredSampleRate() const override { return 48000; }

 private:
  const size_t channels_;
  std::vector<int16_t> block_;
};

class NullTap : public AudioTapObserver {
 public:
  void OnData(int16_t* samples, size_t, size_t, size_t, int) override {
    benchmark::DoNotOptimize(samples[0]);
  }
};

// The engine's transport over the module a dependency factory builds (its
// capture stage included), switched as the engine switches it by default.
struct StagedEngineTransport {
  StagedEngineTransport()
      : mixer(rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create())),
        stage(std::make_shared<CapturePostProcessingStage>()),
        apm(AudioProcessingControl::BuildModule(stage)),
        engine(mixer.get(), apm.get(), nullptr) {
    webrtc::AudioProcessing::Config config = apm->GetConfig();
    config.echo_canceller.enabled = true;
    config.noise_suppression.enabled = true;
    config.gain_controller1.enabled = true;
    config.high_pass_filter.enabled = true;
    apm->ApplyConfig(config);
    engine.UpdateAudioSenders({}, 48000, 2);
  }
  rtc::scoped_refptr<PlayoutSourceMixer> mixer;
  std::shared_ptr<CapturePostProcessingStage> stage;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  webrtc::AudioTransportImpl engine;
};

// The engine's transport playing the same six sources through its own
// mixer (which mixes the three loudest): its processing sees a playout
// signal as ours does.
class StagedEngineFullPath {
 public:
  StagedEngineFullPath() {
    for (int i = 0; i < 6; ++i) {
      sources_.push_back(std::make_unique<ToneSource>(i % 2 + 1));
      engine_.mixer->AddSource(sources_.back().get());
    }
  }
  ~StagedEngineFullPath() {
    for (auto& source : sources_) engine_.mixer->RemoveSource(source.get());
  }
  webrtc::AudioTransport& transport() { return engine_.engine; }

 private:
  StagedEngineTransport engine_;
  std::vector<std::unique_ptr<ToneSource>> sources_;
};

// Ours around the engine's transport with taps 0-3, the signal volumes, two
// capture and six playout sources.
class OurFullPathTransport {
 public:
  OurFullPathTransport() : config_(std::make_shared<vela::media::MvxConfig>()), ours_(Make(engine_, config_)) {
    ours_->SetPlayoutSignalVolume(150);
    ours_->SetRecordingSignalVolume(70);
    for (uint32_t type = 0; type < 4; ++type) ours_->RegistAudioDataObserver(type, &taps_[type]);
    for (int i = 0; i < 2; ++i) {
      sources_.push_back(std::make_unique<ToneSource>(i + 1));
      ours_->AddCaptureSource(sources_.back().get());
    }
    for (int i = 0; i < 6; ++i) {
      sources_.push_back(std::make_unique<ToneSource>(i % 2 + 1));
      ours_->AddPlayoutSource(sources_.back().get());
    }
  }
  ~OurFullPathTransport() {
    for (auto& source : sources_) {
      ours_->RemoveCaptureSource(source.get());
      ours_->RemovePlayoutSource(source.get());
    }
    for (uint32_t type = 0; type < 4; ++type) ours_->UnRegistAudioDataObserver(type);
  }
  webrtc::AudioTransport& transport() { return *ours_; }

 private:
  static std::unique_ptr<AudioTransportImpl2> Make(StagedEngineTransport& engine,
                                                   const std::shared_ptr<vela::media::MvxConfig>& config) {
    config->ChangeArcRTCAudioConfig([](vela::media::ArcRTCAudioConfig& c) { c.enableGeneralAudioOpt = true; });
    AudioTransportImpl2::Options options;
    options.config = config;
    options.apm = engine.apm.get();
    return std::make_unique<AudioTransportImpl2>(&engine.engine, engine.mixer, engine.stage, options);
  }

  StagedEngineTransport engine_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::unique_ptr<AudioTransportImpl2> ours_;
  NullTap taps_[4];
  std::vector<std::unique_ptr<ToneSource>> sources_;
};

void BM_StagedEngineTransportAlone(benchmark::State& state) {
  StagedEngineFullPath engine;
  RunTransport(state, engine.transport());
}
BENCHMARK(BM_StagedEngineTransportAlone);

void BM_OurFullPath(benchmark::State& state) {
  OurFullPathTransport ours;
  RunTransport(state, ours.transport());
}
BENCHMARK(BM_OurFullPath);

// Push + pull of a 48 kHz mono block through a customized source a call.
class CustomizedPushPull {
 public:
  CustomizedPushPull() {
    // Past the 100 ms a pull waits for: every pull delivers.
    for (int i = 0; i < 15; ++i) source_.DeliverFrame(block_.data(), 480, 2, 1, 48000, 0);
  }
  void operator()() {
    source_.DeliverFrame(block_.data(), 480, 2, 1, 48000, 0);
    if (source_.GetAudioFrameWithInfo(48000, &frame_) == webrtc::AudioMixer::Source::AudioFrameInfo::kNormal)
      ++delivered_;
    benchmark::DoNotOptimize(frame_.data());
  }
  int delivered() const { return delivered_; }

 private:
  CustomizedAudioSource source_{std::make_shared<vela::media::MvxConfig>()};
  const std::vector<int16_t> block_ = Tone(48000, 1, 1);
  webrtc::AudioFrame frame_;
  int delivered_ = 0;
};

void BM_CustomizedPushPull48kMono(benchmark::State& state) {
  CustomizedPushPull call;
  for (auto _ : state) call();
}
BENCHMARK(BM_CustomizedPushPull48kMono);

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

// Accelerate::Process on 30 ms of a 48 kHz mono tone a call.
class AccelerateProcess {
 public:
  void operator()() {
    output_.Clear();
    size_t removed = 0;
    accelerate_.Process(input_.data(), input_.size(), false, &output_, &removed);
    benchmark::DoNotOptimize(removed);
  }

 private:
  webrtc::BackgroundNoise noise_{1};
  webrtc::Accelerate accelerate_{48000, 1, noise_};
  const std::vector<int16_t> input_ = Tone(48000, 1, 3);
  webrtc::AudioMultiVector output_{1};
};

void BM_AccelerateProcess30ms(benchmark::State& state) {
  AccelerateProcess call;
  for (auto _ : state) call();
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

int main(int argc, char** argv) {
  using namespace zuv::base;
  // The table shows every row; the checked pairs are measured after it.
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;
  int status = 0;
  {
    // Both paths at once, each call one capture and one playout block.
    StagedEngineFullPath engine;
    OurFullPathTransport ours;
    TransportCall engine_call(engine.transport()), ours_call(ours.transport());
    const vela::testing::PairedRatio ratio = vela::testing::MeasureOrderBalancedRatio(
        kFullPathRounds, kFullPathCalls, [&] { ours_call(); }, [&] { engine_call(); });
    if (ours_call.heard() == 0 || engine_call.heard() == 0) {
      std::printf("full path: a transport played only silence (ours %zu, the engine's %zu blocks heard)\n",
                  ours_call.heard(), engine_call.heard());
      status = 1;
    }
    status |= vela::testing::CheckPairedRatio(
        "capture + playout at 48 kHz, all taps, 2 + 6 sources, over the engine's", ratio, 1.2);
  }
  {
    CustomizedPushPull push_pull;
    AccelerateProcess accelerate;
    const vela::testing::PairedRatio ratio = vela::testing::MeasureOrderBalancedRatio(
        kSourceRounds, kSourceCalls, [&] { push_pull(); }, [&] { accelerate(); });
    if (push_pull.delivered() == 0) {
      std::printf("customized source: no pull delivered\n");
      status = 1;
    }
    status |= vela::testing::CheckPairedRatio("customized push + pull over Accelerate::Process", ratio, 1.3);
  }
  // Both references are the archive's (its transport, its Accelerate), which
  // a sanitizer does not instrument; ours it does (2.44 and 1.27 under
  // ThreadSanitizer).
  if (!vela::testing::JudgesPlainLimit("each limit against the archive's code",
                                       "our code is instrumented, the archive is not"))
    return 0;
  return status;
}
