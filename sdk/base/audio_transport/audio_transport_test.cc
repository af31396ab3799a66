// AudioTransportImpl2 around the engine's own transport and processing
// module (and, for the ultrasonic sweep, a recording stand-in): what is sent,
// what each tap sees, the mute's fades, the signal-volume law, the controls,
// the checks on malformed blocks, the external capture thread, the ultrasonic
// sweep after a capture restart, the playout sources beyond the engine
// mixer's three.
#include "sdk/base/audio_transport/audio_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include "audio/audio_transport_impl.h"
#include "call/audio_sender.h"
#include "call/audio_state.h"
#include "modules/audio_device/include/fake_audio_device.h"
#include "rtc_base/ref_counted_object.h"
#include "common_audio/wav_file.h"

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/audio_processing/mos/playout_mos_analyzer.h"
#include "media_engine/audio_processing/mos/vela_mos_impl.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/audio_engine/playout_gain_mixer.h"
#include "sdk/base/audio_transport/audio_receive_observer_proxy.h"
#include "sdk/base/audio_transport/audio_transport_mixer.h"
#include "sdk/base/audio_transport/customized_audio_source.h"
#include "sdk/base/audio_transport/signal_volume.h"
#include "sdk/base/audio_transport/ultrasonic_audio_source.h"
#include "sdk/base/runtime/logging_test_util.h"
#include "testing/common/thread_switches.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;
using vela::media::testing::LogCapture;

// The engine's transport, as far as ours forwards to it.
class RecordingEngine : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples,
                                  size_t spc,
                                  size_t bytes,
                                  size_t channels,
                                  uint32_t rate,
                                  uint32_t,
                                  int32_t,
                                  uint32_t,
                                  bool,
                                  uint32_t&) override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto* p = static_cast<const int16_t*>(samples);
    last.assign(p, p + spc * channels);
    last_bytes = bytes;
    last_rate = rate;
    ++recorded;
    return 0;
  }
  int32_t NeedMorePlayData(size_t spc,
                           size_t,
                           size_t channels,
                           uint32_t,
                           void* samples,
                           size_t& out,
                           int64_t* elapsed,
                           int64_t* ntp) override {
    auto* p = static_cast<int16_t*>(samples);
    for (size_t i = 0; i < spc * channels; ++i) p[i] = play_value;
    out = spc * channels;
    *elapsed = 0;
    *ntp = 0;
    ++played;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override { ++pulled; }

  std::vector<int16_t> Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return last;
  }

  std::mutex mutex;
  std::vector<int16_t> last;
  size_t last_bytes = 0;
  uint32_t last_rate = 0;
  std::atomic<int> recorded{0};
  std::atomic<int> played{0};
  std::atomic<int> pulled{0};
  int16_t play_value = 1000;
};

// A tap that keeps a copy of the last block and optionally scales it.
class TapRecorder : public AudioTapObserver {
 public:
  explicit TapRecorder(float scale = 1.0f) : scale_(scale) {}
  void OnData(int16_t* samples, size_t spc, size_t, size_t channels, int rate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < spc * channels; ++i)
      samples[i] = static_cast<int16_t>(samples[i] * scale_);
    last_.assign(samples, samples + spc * channels);
    rate_ = rate;
    ++calls_;
  }
  void OnDataWithSsrc(int16_t* samples, size_t spc, size_t bytes, size_t channels, int rate,
                      uint32_t ssrc) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ssrcs_.push_back(ssrc);
    }
    OnData(samples, spc, bytes, channels, rate);
  }
  std::vector<int16_t> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<uint32_t> ssrcs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ssrcs_;
  }

 private:
  const float scale_;
  std::mutex mutex_;
  std::vector<int16_t> last_;
  std::vector<uint32_t> ssrcs_;
  int rate_ = 0;
  int calls_ = 0;
};

// A source answering a constant block at whatever rate it is asked.
class ConstantSource : public webrtc::AudioMixer::Source {
 public:
  ConstantSource(int16_t value, size_t channels, int ssrc = 0)
      : value_(value), channels_(channels), ssrc_(ssrc) {}
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    ++pulls;
    std::vector<int16_t> data(static_cast<size_t>(rate / 100) * channels_, value_);
    frame->UpdateFrame(0, data.data(), static_cast<size_t>(rate / 100), rate,
                       webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive,
                       channels_);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return ssrc_; }
  int PreferredSampleRate() const override { return 48000; }
  std::atomic<int> pulls{0};

 private:
  const int16_t value_;
  const size_t channels_;
  const int ssrc_;
};

std::vector<int16_t> Block(int rate, size_t channels, int16_t value) {
  return std::vector<int16_t>(static_cast<size_t>(rate / 100) * channels, value);
}

// What the engine's transport hands to a sending stream: the block the far
// end encodes.
class RecordingSender : public webrtc::AudioSender {
 public:
  void SendAudioData(std::unique_ptr<webrtc::AudioFrame> frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int16_t* data = frame->data();
    last_.assign(data, data + frame->samples_per_channel_ * frame->num_channels_);
    last_rate_ = frame->sample_rate_hz_;
    last_channels_ = frame->num_channels_;
    ++sent;
  }
  std::vector<int16_t> Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  int last_rate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_rate_;
  }
  size_t last_channels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_channels_;
  }
  std::atomic<int> sent{0};

 private:
  std::mutex mutex_;
  std::vector<int16_t> last_;
  int last_rate_ = 0;
  size_t last_channels_ = 0;
};

// Every mix the playout mixer makes, as the playout data sink gets it.
class MixSink : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* p = static_cast<const int16_t*>(data);
    last_.assign(p, p + channels * frames);
    bits_ = bits;
    rate_ = rate;
    ++calls_;
  }
  std::vector<int16_t> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> last_;
  int bits_ = 0;
  int rate_ = 0;
  int calls_ = 0;
};

// Our transport around the engine's own over a processing module with the
// capture stage (every processing switch off, so a block passes it bit for
// bit), as the dependency factory hands it to the engine (the control's
// view), sending 48 kHz stereo to a recording sender and playing what the
// playout mixer mixes.
struct EnginePath {
  explicit EnginePath(std::shared_ptr<vela::media::MvxConfig> config = nullptr,
                      AudioTransportImpl2::Options::MosEstimatorMaker mos_estimator = {})
      : mixer(rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create())),
        stage(std::make_shared<CapturePostProcessingStage>()),
        control(AudioProcessingControl::BuildModule(stage), nullptr, stage),
        apm(control.apm()),
        engine(mixer.get(), apm.get(), nullptr) {
    engine.UpdateAudioSenders({&sender}, 48000, 2);
    AudioTransportImpl2::Options options;
    options.capture2_period = 2ms;
    options.config = std::move(config);
    options.apm = apm.get();
    options.mos_estimator = std::move(mos_estimator);
    transport = std::make_unique<AudioTransportImpl2>(&engine, mixer, stage, options);
  }

  int32_t Record(const std::vector<int16_t>& block, int rate, size_t channels,
                 uint32_t level = 0, uint32_t* new_level = nullptr) {
    uint32_t out = 0;
    const int32_t result = transport->RecordedDataIsAvailable(
        block.data(), static_cast<size_t>(rate / 100), 2 * channels, channels,
        static_cast<uint32_t>(rate), 0, 0, level, false, out);
    if (new_level) *new_level = out;
    return result;
  }

  std::vector<int16_t> Play(int rate, size_t channels) {
    std::vector<int16_t> out(static_cast<size_t>(rate / 100) * channels, -1);
    size_t n = 0;
    int64_t elapsed = 0, ntp = 0;
    EXPECT_EQ(transport->NeedMorePlayData(static_cast<size_t>(rate / 100), 2 * channels, channels,
                                          static_cast<uint32_t>(rate), out.data(), n, &elapsed,
                                          &ntp),
              0);
    EXPECT_EQ(n, out.size());
    return out;
  }

  RecordingSender sender;
  rtc::scoped_refptr<PlayoutSourceMixer> mixer;
  std::shared_ptr<CapturePostProcessingStage> stage;
  AudioProcessingControl control;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  webrtc::AudioTransportImpl engine;
  std::unique_ptr<AudioTransportImpl2> transport;
};

// Our transport over our processing module, made with `makers` (and with
// `stage` as its capture post-processor when given), sending 48 kHz mono to
// a recording sender.
struct ModulePath {
  ModulePath(std::shared_ptr<vela::media::MvxConfig> config, vela::media::apm::SubmoduleMakers makers,
             std::shared_ptr<CapturePostProcessingStage> stage = nullptr)
      : mixer(rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create())) {
    vela::media::apm::AudioProcessingModuleBuilder builder;
    builder.SetMvxConfig(config).SetSubmoduleMakers(std::move(makers));
    if (stage) builder.SetCapturePostProcessing(stage->MakeProcessor());
    apm = builder.Create();
    engine = std::make_unique<webrtc::AudioTransportImpl>(mixer.get(), apm.get(), nullptr);
    engine->UpdateAudioSenders({&sender}, 48000, 1);
    AudioTransportImpl2::Options options;
    options.config = std::move(config);
    options.apm = apm.get();
    transport = std::make_unique<AudioTransportImpl2>(engine.get(), mixer, std::move(stage), options);
  }

  rtc::scoped_refptr<PlayoutSourceMixer> mixer;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  std::unique_ptr<webrtc::AudioTransportImpl> engine;
  RecordingSender sender;
  std::unique_ptr<AudioTransportImpl2> transport;
};

std::shared_ptr<vela::media::MvxConfig> SignalVolumeConfig(bool on) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->ChangeArcRTCAudioConfig([on](vela::media::ArcRTCAudioConfig& c) {
    c.enableGeneralAudioOpt = on;
  });
  config->WithLock([](vela::media::MvxConfig& c) {
    c.audio_sfu_config_.enable_audio_playout_data_in_recorder = true;
  });
  return config;
}

// 10 ms of a 400 Hz sine (a whole number of periods), both channels alike.
std::vector<int16_t> Sine(int16_t peak, int rate = 48000, size_t channels = 2) {
  const size_t frames = static_cast<size_t>(rate / 100);
  std::vector<int16_t> block(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const double v = peak * std::sin(2 * M_PI * 400.0 * static_cast<double>(i) / rate);
    for (size_t c = 0; c < channels; ++c)
      block[i * channels + c] = static_cast<int16_t>(std::lround(v));
  }
  return block;
}

std::vector<int16_t> Scaled(std::vector<int16_t> block, uint32_t volume) {
  ScaleSignalVolume(block.data(), block.size(), volume);
  return block;
}

// 10 ms whose left and right channels hold `left` and `right`.
std::vector<int16_t> StereoBlock(int16_t left, int16_t right, int rate = 48000) {
  std::vector<int16_t> block(static_cast<size_t>(rate / 100) * 2);
  for (size_t i = 0; i < block.size(); i += 2) {
    block[i] = left;
    block[i + 1] = right;
  }
  return block;
}

// Our transport in front of the transport of a real audio state (the
// release's, as the voice engine makes it), with the same processing and
// stage as EnginePath: the audio state's own stereo swapping reaches it.
struct AudioStatePath {
  // Without `with_stage` our transport runs no steps after processing.
  explicit AudioStatePath(bool with_stage = true)
      : mixer(rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create())),
        stage(std::make_shared<CapturePostProcessingStage>()),
        control(AudioProcessingControl::BuildModule(stage), nullptr, stage),
        apm(control.apm()) {
    webrtc::AudioState::Config config;
    config.audio_mixer = mixer;
    config.audio_processing = apm;
    config.audio_device_module = rtc::scoped_refptr<webrtc::AudioDeviceModule>(
        new rtc::RefCountedObject<webrtc::FakeAudioDeviceModule>());
    state = webrtc::AudioState::Create(config);
    auto* engine = dynamic_cast<webrtc::AudioTransportImpl*>(state->audio_transport());
    EXPECT_TRUE(engine);
    if (engine) engine->UpdateAudioSenders({&sender}, 48000, 2);
    AudioTransportImpl2::Options options;
    options.apm = apm.get();
    transport = std::make_unique<AudioTransportImpl2>(state->audio_transport(), mixer,
                                                      with_stage ? stage : nullptr, options);
  }
  ~AudioStatePath() {
    transport.reset();
    if (auto* engine = dynamic_cast<webrtc::AudioTransportImpl*>(state->audio_transport()))
      engine->UpdateAudioSenders({}, 48000, 2);
  }

  RecordingSender sender;
  rtc::scoped_refptr<PlayoutSourceMixer> mixer;
  std::shared_ptr<CapturePostProcessingStage> stage;
  AudioProcessingControl control;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  rtc::scoped_refptr<webrtc::AudioState> state;
  std::unique_ptr<AudioTransportImpl2> transport;
};

// Stereo swapping, set on the transport or through the audio state: left
// and right trade places right after processing, so the in-ear path, the
// processed and published taps and the sent block all hear them swapped,
// once; the captured tap keeps the microphone's order. Not under bypass;
// a mono block passes as it is. Without a stage the release's transport
// swaps what is sent.
TEST(AudioTransportStereoSwapTest, LeftAndRightTradePlacesAfterProcessing) {
  // Our transport over the release's alone, or in front of an audio
  // state's, with or without a stage; the flag set on it or on the state.
  enum class Path { kEngine, kState, kStateWithoutStage };
  struct Case {
    const char* name;
    Path path;
    bool set_on_state;
    bool swap;
    bool bypass;
    size_t channels;
    bool swapped;
  };
  const Case cases[] = {
      {"off", Path::kEngine, false, false, false, 2, false},
      {"on", Path::kEngine, false, true, false, 2, true},
      {"on, bypass", Path::kEngine, false, true, true, 2, false},
      {"on, mono", Path::kEngine, false, true, false, 1, false},
      {"through the audio state, off", Path::kState, true, false, false, 2, false},
      {"through the audio state, on", Path::kState, true, true, false, 2, true},
      {"through the audio state, on, bypass", Path::kState, true, true, true, 2, false},
      {"through the audio state, on, no stage", Path::kStateWithoutStage, true, true, false, 2, true},
      {"on, no stage", Path::kStateWithoutStage, false, true, false, 2, true},
  };
  constexpr int16_t kLeft = 1000, kRight = -300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool through_state = c.path != Path::kEngine;
    const bool stage = c.path != Path::kStateWithoutStage;
    EnginePath direct;
    AudioStatePath via_state(stage);
    AudioTransportImpl2& transport = through_state ? *via_state.transport : *direct.transport;
    RecordingSender& sender = through_state ? via_state.sender : direct.sender;
    PlayoutSourceMixer& mixer = through_state ? *via_state.mixer : *direct.mixer;
    TapRecorder tap0, tap1, tap2;
    transport.RegistAudioDataObserver(kAudioDataCaptured, &tap0);
    transport.RegistAudioDataObserver(kAudioDataProcessed, &tap1);
    transport.RegistAudioDataObserver(kAudioDataPublish, &tap2);
    ASSERT_EQ(transport.SetInEarMonitoringEnable(true), 0);
    transport.SetBypass(c.bypass);
    // Set and cleared once first: the last setting holds.
    if (c.set_on_state) {
      via_state.state->SetStereoChannelSwapping(!c.swap);
      via_state.state->SetStereoChannelSwapping(c.swap);
    } else {
      transport.SetStereoChannelSwapping(!c.swap);
      transport.SetStereoChannelSwapping(c.swap);
    }
    EXPECT_EQ(transport.stereo_channel_swapping(), c.swap);

    const std::vector<int16_t> captured = c.channels == 2 ? StereoBlock(kLeft, kRight) : Block(48000, 1, kLeft);
    const std::vector<int16_t> expected =
        c.channels == 2 ? (c.swapped ? StereoBlock(kRight, kLeft) : StereoBlock(kLeft, kRight)) : captured;
    uint32_t level = 0;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(transport.RecordedDataIsAvailable(captured.data(), 480, 2 * c.channels, c.channels, 48000, 0, 0, 0,
                                                  false, level),
                0);
    }
    EXPECT_EQ(tap0.last(), captured);
    EXPECT_EQ(sender.Last(), expected);
    if (!stage) {
      EXPECT_EQ(tap1.calls(), 0);  // nothing of ours runs after processing
      continue;
    }
    EXPECT_EQ(tap1.last(), expected);
    EXPECT_EQ(tap2.last(), expected);
    if (c.channels == 2) {
      webrtc::AudioFrame mix;
      mixer.Mix(2, &mix);
      EXPECT_EQ(mix.data()[0], expected[0]);
      EXPECT_EQ(mix.data()[1], expected[1]);
    }
  }
}

class AudioTransportTest : public ::testing::Test {
 protected:
  int32_t Record(const std::vector<int16_t>& block, int rate, size_t channels) {
    return path_.Record(block, rate, channels);
  }
  std::vector<int16_t> Play(int rate, size_t channels) { return path_.Play(rate, channels); }

  EnginePath path_;
  AudioTransportImpl2& transport_ = *path_.transport;
  RecordingSender& sender_ = path_.sender;
  const rtc::scoped_refptr<PlayoutSourceMixer>& mixer_ = path_.mixer;
};

// One table over the recorded-data mute, a capture source and in-ear
// monitoring, a steady block after the fades: what taps 0-2 see, what the
// in-ear path plays and what is sent. Under "captureOutputUsageConfigv2" a
// held mute tells the module its output is unused, and the module then
// skips its post-processor: the same table holds.
TEST_F(AudioTransportTest, MuteSourcesAndInEarAtEachPoint) {
  struct Case {
    const char* name;
    bool mute;
    bool source;
    bool in_ear;
    int16_t tap0, tap1, tap2, heard, sent;
  };
  const Case cases[] = {
      {"plain", false, false, false, 1000, 1000, 1000, 0, 1000},
      {"muted", true, false, false, 1000, 0, 0, 0, 0},
      {"muted, a source", true, true, false, 1000, 0, 300, 0, 300},
      {"a source", false, true, false, 1000, 1000, 1300, 0, 1300},
      {"in-ear", false, false, true, 1000, 1000, 1000, 1000, 1000},
      {"muted, in-ear", true, false, true, 1000, 0, 0, 1000, 0},
      {"muted, a source, in-ear", true, true, true, 1000, 0, 300, 1000, 300},
  };
  for (bool output_usage : {false, true}) {
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->WithLock([output_usage](vela::media::MvxConfig& c) {
      c.capture_output_used_config_.enable = output_usage;
    });
    EnginePath path(config);
    AudioTransportImpl2& transport = *path.transport;
    ConstantSource source(300, 1);
    TapRecorder tap0, tap1, tap2;
    transport.RegistAudioDataObserver(kAudioDataCaptured, &tap0);
    transport.RegistAudioDataObserver(kAudioDataProcessed, &tap1);
    transport.RegistAudioDataObserver(kAudioDataPublish, &tap2);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (output_usage ? ", output usage told" : ""));
      transport.SetRecordedDataMute(c.mute);
      EXPECT_EQ(transport.IsRecordedDataMuted(), c.mute);
      if (c.source) transport.AddCaptureSource(&source);
      ASSERT_EQ(transport.SetInEarMonitoringEnable(c.in_ear), 0);
      const int tap1_calls = tap1.calls();
      const int tap2_calls = tap2.calls();
      for (int i = 0; i < 3; ++i) ASSERT_EQ(path.Record(Block(48000, 2, 1000), 48000, 2), 0);
      EXPECT_EQ(tap1.calls(), tap1_calls + 3);
      EXPECT_EQ(tap2.calls(), tap2_calls + 3);
      EXPECT_EQ(tap0.last(), Block(48000, 2, c.tap0));
      EXPECT_EQ(tap1.last(), Block(48000, 2, c.tap1));
      EXPECT_EQ(tap2.last(), Block(48000, 2, c.tap2));
      EXPECT_EQ(path.sender.Last(), Block(48000, 2, c.sent));
      EXPECT_EQ(path.sender.last_rate(), 48000);
      // The in-ear path keeps what was captured: the newest block last.
      webrtc::AudioFrame mix;
      int16_t heard = 0;
      for (int i = 0; i < 3; ++i) {
        path.mixer->Mix(2, &mix);
        heard = mix.data()[959];
      }
      EXPECT_EQ(heard, c.heard);
      transport.RemoveCaptureSource(&source);
    }
    transport.SetInEarMonitoringEnable(false);
  }
}

// The processing starts anew ("dvR") at the first block and at one after the
// microphone was idle; a block that comes late while the device kept
// recording (its delay holds the pause but for less than the idle time) is
// no restart. The music detector's initialisations count the module's.
TEST(AudioTransportRestartTest, OnlyARecordingStartedAnewInitialisesTheProcessing) {
  class InitCounter : public vela::media::apm::MusicDetector {
   public:
    explicit InitCounter(int* count) : count_(count) {}
    int Initialize(size_t, int) override { return ++*count_, 0; }
    int ProcessCaptureAudio(vela::media::apm::AudioBufferExt*) override { return 0; }
    float ProcessFrame(const int16_t*, size_t) override { return 0.0f; }
    int Enable(bool) override { return 0; }
    bool is_enabled() const override { return true; }
    int SetBandConversion(bool, bool) override { return 0; }
    void SetCaptureUsed(bool) override {}

   private:
    int* const count_;
  };
  const struct {
    const char* name;
    std::chrono::milliseconds pause;
    uint32_t delay_before_ms, delay_ms;
    int initialisations;
  } kCases[] = {
      {"a block in a row", 0ms, 0, 0, 0},
      {"a block in a row, the delay grown", 0ms, 0, 200, 0},
      {"after a pause", AudioTransportImpl2::kMicrophoneIdleAfter + 20ms, 0, 0, 1},
      {"after a longer pause than the delay", AudioTransportImpl2::kMicrophoneIdleAfter + 70ms, 40, 40, 1},
      {"late, the device held the pause but 10 ms", AudioTransportImpl2::kMicrophoneIdleAfter + 20ms, 10, 60, 0},
      {"late beside a long delay", AudioTransportImpl2::kMicrophoneIdleAfter + 20ms, 120, 180, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int count = 0;
    vela::media::apm::SubmoduleMakers makers;
    makers.music_detector = [&count] { return std::make_unique<InitCounter>(&count); };
    ModulePath path(std::make_shared<vela::media::MvxConfig>(), makers);
    ASSERT_TRUE(path.apm);
    AudioTransportImpl2& transport = *path.transport;
    const std::vector<int16_t> block = Block(48000, 1, 1000);
    auto record = [&](uint32_t delay_ms) {
      uint32_t level = 0;
      ASSERT_EQ(transport.RecordedDataIsAvailable(block.data(), 480, 2, 1, 48000, delay_ms, 0, 0, false, level), 0);
    };
    const int made = count;
    record(0);
    EXPECT_GT(count, made) << "the first block";
    record(c.delay_before_ms);
    const int before = count;
    std::this_thread::sleep_for(c.pause);
    record(c.delay_ms);
    EXPECT_EQ(count - before, c.initialisations);
    record(c.delay_ms);
    EXPECT_EQ(count - before, c.initialisations) << "the block after";
  }
}

// Whether the capture is used reaches the module at the first block and at
// each change, with or without "captureOutputUsageConfigv2" (which decides
// only what the module's suppressor and gain stages do): its music detector
// hears every one.
TEST(AudioTransportCaptureUsedTest, TheModuleHearsWhetherItsCaptureIsUsed) {
  class UsedRecorder : public vela::media::apm::MusicDetector {
   public:
    explicit UsedRecorder(std::vector<int>* told) : told_(told) {}
    int Initialize(size_t, int) override { return 0; }
    int ProcessCaptureAudio(vela::media::apm::AudioBufferExt*) override { return 0; }
    float ProcessFrame(const int16_t*, size_t) override { return 0.0f; }
    int Enable(bool) override { return 0; }
    bool is_enabled() const override { return true; }
    int SetBandConversion(bool, bool) override { return 0; }
    void SetCaptureUsed(bool used) override { told_->push_back(used ? 1 : 0); }

   private:
    std::vector<int>* const told_;
  };
  for (bool usage_flag : {false, true}) {
    SCOPED_TRACE(usage_flag ? "usage flag on" : "usage flag off");
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->WithLock([usage_flag](vela::media::MvxConfig& c) { c.capture_output_used_config_.enable = usage_flag; });
    std::vector<int> told;
    vela::media::apm::SubmoduleMakers makers;
    makers.music_detector = [&told] { return std::make_unique<UsedRecorder>(&told); };
    // The capture stage as the module's post-processor: it keeps the mute.
    ModulePath path(config, makers, std::make_shared<CapturePostProcessingStage>());
    ASSERT_TRUE(path.apm);
    AudioTransportImpl2& transport = *path.transport;
    const std::vector<int16_t> block = Block(48000, 1, 1000);
    auto record = [&] {
      uint32_t level = 0;
      ASSERT_EQ(transport.RecordedDataIsAvailable(block.data(), 480, 2, 1, 48000, 0, 0, 0, false, level), 0);
    };
    record();
    EXPECT_EQ(told, std::vector<int>{1});
    transport.SetRecordedDataMute(true);
    record();  // fades out: still used
    record();
    EXPECT_EQ(told, (std::vector<int>{1, 0}));
    transport.SetRecordedDataMute(false);
    record();
    EXPECT_EQ(told, (std::vector<int>{1, 0, 1}));
  }
}

// A change of the mute fades over the next block: its last 128 samples down
// to zero, or its first 128 up from zero; the block after is all zeros or
// all signal. Tap 1 sees what is sent.
TEST_F(AudioTransportTest, MuteFadesOverOneBlock) {
  TapRecorder tap1;
  transport_.RegistAudioDataObserver(kAudioDataProcessed, &tap1);
  const auto block = Block(48000, 1, 10000);
  ASSERT_EQ(Record(block, 48000, 1), 0);
  transport_.SetRecordedDataMute(true);
  ASSERT_EQ(Record(block, 48000, 1), 0);
  auto faded = sender_.Last();
  ASSERT_EQ(faded.size(), 480u);
  EXPECT_EQ(tap1.last(), faded);
  for (size_t i = 0; i < 352; ++i) ASSERT_EQ(faded[i], 10000) << i;
  for (size_t i = 353; i < 480; ++i) ASSERT_LE(faded[i], faded[i - 1]) << i;
  EXPECT_LT(faded[478], 200);
  EXPECT_GT(faded[352], 9800);
  ASSERT_EQ(Record(block, 48000, 1), 0);
  EXPECT_EQ(sender_.Last(), Block(48000, 1, 0));
  transport_.SetRecordedDataMute(false);
  ASSERT_EQ(Record(block, 48000, 1), 0);
  faded = sender_.Last();
  EXPECT_LT(faded[0], 200);
  for (size_t i = 1; i < 128; ++i) ASSERT_GE(faded[i], faded[i - 1]) << i;
  for (size_t i = 128; i < 480; ++i) ASSERT_EQ(faded[i], 10000) << i;
  ASSERT_EQ(Record(block, 48000, 1), 0);
  EXPECT_EQ(sender_.Last(), block);
}

// The signal-volume law on both paths, sample for sample: tap 2 against
// tap 1 (and what is sent), tap 3 against the playout mix. A new volume
// starts at the level of volume 0 and applies fully from the 26th block;
// 100 is bit-identical, 200 saturates. Without "enableGeneralAudioOpt"
// nothing changes.
TEST(AudioTransportSignalVolumeTest, TheLawOnBothPathsBlockByBlock) {
  for (bool on : {true, false}) {
    for (uint32_t volume : {0u, 50u, 99u, 100u, 150u, 200u}) {
      SCOPED_TRACE(std::string(on ? "on" : "off") + ", volume " + std::to_string(volume));
      EnginePath path(SignalVolumeConfig(on));
      AudioTransportImpl2& transport = *path.transport;
      EXPECT_EQ(transport.signal_volumes_applied(), on);
      TapRecorder tap1, tap2, tap3;
      transport.RegistAudioDataObserver(kAudioDataProcessed, &tap1);
      transport.RegistAudioDataObserver(kAudioDataPublish, &tap2);
      transport.RegistAudioDataObserver(kAudioDataPlayback, &tap3);
      auto sink = std::make_shared<MixSink>();
      transport.AddPlayoutDataSink(sink);
      class SineSource : public webrtc::AudioMixer::Source {
       public:
        AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
          const auto block = Sine(30000, rate, 1);
          frame->UpdateFrame(0, block.data(), block.size(), rate,
                             webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, 1);
          return AudioFrameInfo::kNormal;
        }
        int Ssrc() const override { return 0; }
        int PreferredSampleRate() const override { return 48000; }
      } source;
      ASSERT_TRUE(transport.AddPlayoutSource(&source));
      ASSERT_EQ(transport.SetPlayoutSignalVolume(volume), 0);
      ASSERT_EQ(transport.SetRecordingSignalVolume(volume), 0);
      const auto loud = Sine(30000);
      for (int b = 1; b <= 30; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        ASSERT_EQ(path.Record(loud, 48000, 2), 0);
        const auto played = path.Play(48000, 2);
        // The gain block b has: the fade's volume, then the volume.
        const uint32_t gain =
            b <= 25 ? static_cast<uint32_t>(static_cast<float>(volume) * (10.0f * (b - 1)) / 250.0f)
                    : volume;
        const bool applies = on && volume != 100;
        ASSERT_EQ(tap1.last(), loud);
        ASSERT_EQ(tap2.last(), applies ? Scaled(loud, gain) : loud);
        ASSERT_EQ(path.sender.Last(), tap2.last());
        ASSERT_EQ(sink->last().size(), played.size());
        ASSERT_EQ(played, applies ? Scaled(sink->last(), gain) : sink->last());
        ASSERT_EQ(tap3.last(), played);
      }
      if (on && volume == 200) {
        const auto sent = path.sender.Last();
        const auto peak = *std::max_element(sent.begin(), sent.end());
        EXPECT_EQ(peak, 32767) << "1.95 x 30000 saturates";
      }
      transport.RemovePlayoutSource(&source);
      transport.RemovePlayoutDataSink();
    }
  }
}

// The controls' refusals and replacements (44.102's table).
TEST_F(AudioTransportTest, ControlsRefuseAndReplace) {
  // Volumes: 201 and -1 (unsigned on the way in) refused, the volume kept.
  LogCapture log(rtc::LS_INFO);
  ASSERT_EQ(transport_.SetPlayoutSignalVolume(70), 0);
  ASSERT_EQ(transport_.SetRecordingSignalVolume(30), 0);
  for (uint32_t refused : {201u, static_cast<uint32_t>(-1)}) {
    EXPECT_EQ(transport_.SetPlayoutSignalVolume(refused), -1);
    EXPECT_EQ(transport_.SetRecordingSignalVolume(refused), -1);
  }
  EXPECT_EQ(transport_.playout_signal_volume(), 70u);
  EXPECT_EQ(transport_.recording_signal_volume(), 30u);
  EXPECT_EQ(log.Count("SetPlayoutSignalVolume, volume is out of range[0-200]"), 2u);
  EXPECT_TRUE(log.Contains("SetRecordingSignalVolume, current volume: 30, volume: 201"));
  EXPECT_EQ(transport_.SetPlayoutSignalVolume(200), 0);
  EXPECT_EQ(transport_.SetRecordingSignalVolume(0), 0);

  // A second observer of a type replaces the first; null is refused and the
  // one registered stays.
  TapRecorder first, second;
  transport_.RegistAudioDataObserver(kAudioDataProcessed, &first);
  transport_.RegistAudioDataObserver(kAudioDataProcessed, &second);
  EXPECT_EQ(transport_.RegistAudioDataObserver(kAudioDataProcessed, nullptr), 0);
  ASSERT_EQ(Record(Block(16000, 1, 5), 16000, 1), 0);
  EXPECT_EQ(first.calls(), 0);
  EXPECT_EQ(second.calls(), 1);
  EXPECT_EQ(transport_.UnRegistAudioDataObserver(kAudioDataProcessed), 0);
  EXPECT_EQ(transport_.UnRegistAudioDataObserver(kAudioDataProcessed), 0) << "none registered";

  // Type 4 is the remote tap of the playout mixer; above 4 nothing.
  ConstantSource remote(10, 1, 4242);
  ASSERT_TRUE(mixer_->AddSource(&remote));
  TapRecorder tap4, tap5;
  EXPECT_EQ(transport_.RegistAudioDataObserver(kAudioDataRemote, &tap4), 0);
  EXPECT_EQ(transport_.RegistAudioDataObserver(5, &tap5), 0);
  Play(48000, 2);
  EXPECT_EQ(tap4.ssrcs(), std::vector<uint32_t>{4242});
  EXPECT_EQ(tap5.calls(), 0);
  transport_.UnRegistAudioDataObserver(kAudioDataRemote);
  Play(48000, 2);
  EXPECT_EQ(tap4.ssrcs().size(), 1u);
  mixer_->RemoveSource(&remote);

  // In-ear twice: one line.
  log.Clear();
  ASSERT_EQ(transport_.SetInEarMonitoringEnable(true), 0);
  ASSERT_EQ(transport_.SetInEarMonitoringEnable(true), 0);
  EXPECT_EQ(log.Count("SetInEarMonitoringEnable enable :1"), 1u);
  transport_.SetInEarMonitoringEnable(false);

  // The playout data sink: null refused, a second replaces the first, a
  // removal without one warns. Without "enableAPDInRecorder" none is fed.
  log.Clear();
  auto sink = std::make_shared<MixSink>();
  transport_.AddPlayoutDataSink(nullptr);
  EXPECT_TRUE(log.Contains("The playout data sink added to audio transport is nullptr."));
  transport_.AddPlayoutDataSink(sink);
  Play(48000, 2);
  EXPECT_EQ(sink->calls(), 0);
  transport_.RemovePlayoutDataSink();
  transport_.RemovePlayoutDataSink();
  EXPECT_EQ(log.Count("playout_data_sink_ removed from audio transport is nullptr."), 1u);

  // What has no path here answers 0 and changes nothing.
  const auto status = transport_.GetProcessingStatus();
  EXPECT_FALSE(status.first_flag);
  EXPECT_FALSE(status.second_flag);
  EXPECT_EQ(status.value, 0.0f);
  EXPECT_EQ(transport_.SetLoopbackEnable(true), 0);
  EXPECT_EQ(transport_.SetLoopbackAecEnable(true), 0);
  EXPECT_EQ(transport_.SetLoopbackDataMute(true), 0);
  EXPECT_EQ(transport_.GetLoopbackSource(), nullptr);
}

TEST(AudioTransportSinkTest, ASecondSinkReplacesTheFirstAndGetsEveryMix) {
  EnginePath path(SignalVolumeConfig(false));
  auto first = std::make_shared<MixSink>();
  auto second = std::make_shared<MixSink>();
  ConstantSource source(321, 2);
  ASSERT_TRUE(path.transport->AddPlayoutSource(&source));
  path.transport->AddPlayoutDataSink(first);
  path.Play(48000, 2);
  path.transport->AddPlayoutDataSink(second);
  path.Play(48000, 2);
  path.Play(48000, 2);
  EXPECT_EQ(first->calls(), 1);
  EXPECT_EQ(second->calls(), 2);
  EXPECT_EQ(second->last(), Block(48000, 2, 321));
  path.transport->RemovePlayoutDataSink();
  path.Play(48000, 2);
  EXPECT_EQ(second->calls(), 2);
  path.transport->RemovePlayoutSource(&source);
}

// An observer still running when it is unregistered: the unregistration
// returns after it, and no call follows (run under TSan).
TEST_F(AudioTransportTest, UnregisterWaitsForARunningCallback) {
  class SlowTap : public AudioTapObserver {
   public:
    void OnData(int16_t*, size_t, size_t, size_t, int) override {
      entered.store(true);
      std::this_thread::sleep_for(50ms);
      ++calls;
      left.store(true);
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::atomic<int> calls{0};
  } slow;
  for (uint32_t type : {uint32_t{kAudioDataCaptured}, uint32_t{kAudioDataProcessed},
                        uint32_t{kAudioDataPublish}}) {
    SCOPED_TRACE(type);
    slow.entered = slow.left = false;
    slow.calls = 0;
    transport_.RegistAudioDataObserver(type, &slow);
    std::thread capture([&] { Record(Block(48000, 2, 1), 48000, 2); });
    while (!slow.entered.load()) std::this_thread::yield();
    transport_.UnRegistAudioDataObserver(type);
    EXPECT_TRUE(slow.left.load());
    capture.join();
    ASSERT_EQ(Record(Block(48000, 2, 1), 48000, 2), 0);
    EXPECT_EQ(slow.calls.load(), 1);
  }
}

TEST_F(AudioTransportTest, ReadWriteTapsChangeThePath) {
  TapRecorder halve(0.5f);
  transport_.RegistAudioDataObserver(kAudioDataPublish, &halve);
  ASSERT_EQ(Record(Block(16000, 1, 1000), 16000, 1), 0);
  EXPECT_EQ(sender_.Last(), Block(16000, 1, 500));
  TapRecorder double_captured(2.0f);
  transport_.RegistAudioDataObserver(kAudioDataCaptured, &double_captured);
  ASSERT_EQ(Record(Block(16000, 1, 1000), 16000, 1), 0);
  EXPECT_EQ(sender_.Last(), Block(16000, 1, 1000));
  transport_.UnRegistAudioDataObserver(kAudioDataCaptured);

  ConstantSource playing(1000, 2);
  ASSERT_TRUE(transport_.AddPlayoutSource(&playing));
  TapRecorder double_playout(2.0f);
  transport_.RegistAudioDataObserver(kAudioDataPlayback, &double_playout);
  EXPECT_EQ(Play(48000, 2), Block(48000, 2, 2000));

  // Unregistered, nothing changes and the observer is not called again.
  transport_.UnRegistAudioDataObserver(kAudioDataPublish);
  transport_.UnRegistAudioDataObserver(kAudioDataPlayback);
  const int calls = halve.calls();
  ASSERT_EQ(Record(Block(16000, 1, 1000), 16000, 1), 0);
  EXPECT_EQ(sender_.Last(), Block(16000, 1, 1000));
  EXPECT_EQ(Play(48000, 2), Block(48000, 2, 1000));
  EXPECT_EQ(halve.calls(), calls);
  transport_.RemovePlayoutSource(&playing);
}

// Six playout sources besides the engine's: every one reaches tap 3.
TEST_F(AudioTransportTest, SixPlayoutSourcesAllReachTapThree) {
  std::vector<std::unique_ptr<ConstantSource>> sources;
  for (int i = 0; i < 6; ++i) {
    sources.push_back(std::make_unique<ConstantSource>(static_cast<int16_t>(100 << i), i % 2 + 1));
    ASSERT_TRUE(transport_.AddPlayoutSource(sources.back().get()));
  }
  EXPECT_FALSE(transport_.AddPlayoutSource(sources[0].get())) << "once only";
  TapRecorder tap3;
  transport_.RegistAudioDataObserver(kAudioDataPlayback, &tap3);
  Play(48000, 2);
  EXPECT_EQ(tap3.last(), Block(48000, 2, 100 + 200 + 400 + 800 + 1600 + 3200));
  for (auto& source : sources) transport_.RemovePlayoutSource(source.get());
  Play(48000, 2);
  EXPECT_EQ(tap3.last(), Block(48000, 2, 0));
}

TEST_F(AudioTransportTest, ExternalCaptureSourcesAreMixedAfterTheMute) {
  ConstantSource mono(100, 1), stereo(200, 2), third(300, 1), fourth(400, 2);
  for (auto* source : {&mono, &stereo, &third, &fourth}) transport_.AddCaptureSource(source);
  transport_.AddCaptureSource(&mono);  // once only
  transport_.AddCaptureSource(nullptr);
  EXPECT_EQ(transport_.capture_source_count(), 4u);
  transport_.SetRecordedDataMute(true);
  ASSERT_EQ(Record(Block(32000, 2, 5000), 32000, 2), 0);  // the fading block
  ASSERT_EQ(Record(Block(32000, 2, 5000), 32000, 2), 0);
  // Muted microphone, all four sources in, each remixed to the block's two
  // channels.
  EXPECT_EQ(sender_.Last(), Block(32000, 2, 1000));
  EXPECT_EQ(sender_.last_rate(), 32000);
  transport_.SetRecordedDataMute(false);
  ASSERT_EQ(Record(Block(32000, 1, 32000), 32000, 1), 0);  // the fading block
  ASSERT_EQ(Record(Block(32000, 1, 32000), 32000, 1), 0);
  EXPECT_EQ(sender_.Last(), Block(32000, 1, 32767));  // saturated, not wrapped
  transport_.RemoveCaptureSource(&stereo);
  transport_.RemoveCaptureSource(&third);
  ASSERT_EQ(Record(Block(32000, 1, 0), 32000, 1), 0);
  EXPECT_EQ(sender_.Last(), Block(32000, 1, 500));
}

TEST_F(AudioTransportTest, MalformedBlocksAreRefusedWithOneLine) {
  struct Case {
    const char* name;
    bool data;
    size_t spc;
    size_t bytes;
    size_t channels;
    uint32_t rate;
  };
  const Case cases[] = {
      {"20 ms", true, 960, 4, 2, 48000},  {"3 channels", true, 480, 6, 3, 48000},
      {"rate 0", true, 0, 2, 1, 0},       {"22050", true, 220, 2, 1, 22050},
      {"no data", false, 480, 2, 1, 48000}, {"bytes", true, 480, 3, 1, 48000},
      {"0 channels", true, 480, 0, 0, 48000},
  };
  const std::vector<int16_t> big(7680 * 2, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(rtc::LS_WARNING);
    uint32_t level = 0;
    EXPECT_EQ(transport_.RecordedDataIsAvailable(c.data ? big.data() : nullptr, c.spc, c.bytes,
                                                 c.channels, c.rate, 0, 0, 0, false, level),
              -1);
    EXPECT_EQ(log.Lines().size(), 1u);
    std::vector<int16_t> out(7680 * 2, 3);
    size_t n = 99;
    int64_t elapsed = 0, ntp = 0;
    EXPECT_EQ(transport_.NeedMorePlayData(c.spc, c.bytes, c.channels, c.rate,
                                          c.data ? out.data() : nullptr, n, &elapsed, &ntp),
              -1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out, std::vector<int16_t>(7680 * 2, 3));
  }
  EXPECT_EQ(sender_.sent.load(), 0);
  // Every supported rate passes, 44.1 kHz included: sent at the lowest
  // processing rate not below the smaller of it and the send rate.
  for (int rate : {8000, 16000, 32000, 44100, 48000, 96000}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(Record(Block(rate, 2, 1), rate, 2), 0);
    EXPECT_EQ(sender_.last_rate(), rate == 44100 || rate == 96000 ? 48000 : rate);
  }
}

// The microphone level goes to the processing and its recommendation comes
// back; a device reporting none (0) and bypass leave the level as it is.
TEST_F(AudioTransportTest, TheMicrophoneLevelGoesThroughTheProcessing) {
  auto config = path_.apm->GetConfig();
  config.gain_controller1.enabled = true;
  config.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveAnalog;
  config.gain_controller1.analog_gain_controller.enabled = true;
  path_.apm->ApplyConfig(config);
  // A clipping microphone: the gain control asks for a lower level (it
  // acts on the second clipping it sees, 300 blocks after the first).
  std::vector<int16_t> clipping(960);
  for (size_t i = 0; i < clipping.size(); ++i) clipping[i] = (i / 2) % 2 ? 32767 : -32768;
  uint32_t level = 0;
  uint32_t lowest = 200;
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(path_.Record(clipping, 48000, 2, 200, &level), 0);
    if (i == 0) {
      EXPECT_EQ(level, 200u) << "no recommendation yet: the level given";
    }
    lowest = std::min(lowest, level);
  }
  EXPECT_EQ(lowest, 185u) << "one step of 15 down";
  ASSERT_EQ(path_.Record(clipping, 48000, 2, 0, &level), 0);
  EXPECT_EQ(level, 0u) << "no level reported";
  transport_.SetBypass(true);
  EXPECT_TRUE(transport_.bypass());
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(path_.Record(clipping, 48000, 2, 200, &level), 0);
    ASSERT_EQ(level, 200u) << "bypassed";
  }
}

// Under "enable_audio_device_support_22050" a device's 20 ms block at 22.05
// kHz goes through as two 10 ms blocks at 44.1 kHz each way: a 1 kHz
// microphone is sent twice per device block at its pitch, a 600 Hz playout
// source fills a 441-frame request at its pitch. Without the switch such a
// block is malformed: -1, nothing sent, nothing played.
TEST(AudioTransport22050Test, TwentyMsBlocksGoThroughAsTwoTenMsBlocksEachWay) {
  constexpr int kRate = AudioTransportImpl2::k22050Rate;
  constexpr size_t kFrames = AudioTransportImpl2::k22050Frames;
  class SineSource : public webrtc::AudioMixer::Source {
   public:
    AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
      std::vector<int16_t> block(static_cast<size_t>(rate / 100));
      for (int16_t& v : block) v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 600.0 * phase_++ / rate));
      frame->UpdateFrame(0, block.data(), block.size(), rate, webrtc::AudioFrame::kNormalSpeech,
                         webrtc::AudioFrame::kVadActive, 1);
      return AudioFrameInfo::kNormal;
    }
    int Ssrc() const override { return 0; }
    int PreferredSampleRate() const override { return 48000; }

   private:
    int64_t phase_ = 0;
  };
  for (bool on : {true, false}) {
    for (size_t channels : {1u, 2u}) {
      SCOPED_TRACE(std::string(on ? "on, " : "off, ") + std::to_string(channels) + " channels");
      auto config = std::make_shared<vela::media::MvxConfig>();
      config->UpdateGrayConfig("enable_audio_device_support_22050", on);
      EnginePath path(config);
      SineSource source;
      ASSERT_TRUE(path.transport->AddPlayoutSource(&source));
      std::vector<int16_t> sent;  // first channel of what is sent
      std::vector<int16_t> played;  // first channel of what the device got
      int64_t phase = 0;
      for (int block = 0; block < 50; ++block) {
        std::vector<int16_t> mic(kFrames * channels);
        for (size_t i = 0; i < kFrames; ++i, ++phase)
          for (size_t c = 0; c < channels; ++c)
            mic[i * channels + c] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * phase / kRate));
        const int sent_before = path.sender.sent.load();
        uint32_t level = 0;
        const int32_t recorded = path.transport->RecordedDataIsAvailable(
            mic.data(), kFrames, 2 * channels, channels, kRate, 0, 0, 0, false, level);
        std::vector<int16_t> out(kFrames * channels, -1);
        size_t n = 0;
        int64_t elapsed = 0, ntp = 0;
        const int32_t playing = path.transport->NeedMorePlayData(kFrames, 2 * channels, channels, kRate,
                                                                  out.data(), n, &elapsed, &ntp);
        if (!on) {
          ASSERT_EQ(recorded, -1);
          ASSERT_EQ(playing, -1);
          ASSERT_EQ(n, 0u);
          continue;
        }
        ASSERT_EQ(recorded, 0);
        ASSERT_EQ(playing, 0);
        ASSERT_EQ(path.sender.sent.load(), sent_before + 2) << "two 10 ms blocks a device block";
        ASSERT_EQ(n, kFrames * channels);
        ASSERT_EQ(path.sender.last_rate(), 48000);
        const auto last = path.sender.Last();
        const size_t sent_channels = path.sender.last_channels();
        ASSERT_EQ(last.size(), 480 * sent_channels);
        for (size_t i = 0; i < last.size(); i += sent_channels) sent.push_back(last[i]);
        for (size_t i = 0; i < out.size(); i += channels) played.push_back(out[i]);
      }
      path.transport->RemovePlayoutSource(&source);
      if (!on) {
        EXPECT_EQ(path.sender.sent.load(), 0);
        continue;
      }
      // The latest block sent (each block's second half) carries the tone;
      // the played tail is the source's.
      EXPECT_NEAR(vela::testing::FindDominantTone(std::span(sent).last(480 * 20), 48000).frequency_hz, 1000,
                  5);
      const auto tone = vela::testing::FindDominantTone(std::span(played).last(kFrames * 25), kRate);
      EXPECT_NEAR(tone.frequency_hz, 600, 5);
      EXPECT_GT(tone.rms, 0.1);  // the source's 8000 peak reads 0.17
      EXPECT_GT(tone.tone_share, 0.9);
    }
  }
}

TEST_F(AudioTransportTest, InEarMonitoringPlaysTheProcessedCaptureScaled) {
  ASSERT_EQ(transport_.SetInEarMonitoringEnable(true), 0);
  EXPECT_EQ(mixer_->playout_source_count(), 1u);
  ASSERT_EQ(transport_.SetLoopbackDataScale(50), 0);
  EXPECT_EQ(transport_.SetLoopbackDataScale(201), -1);
  EXPECT_EQ(transport_.SetLoopbackDataScale(-1), -1);
  EXPECT_EQ(transport_.LoopbackDataScale(), 50);
  transport_.SetRecordedDataMute(true);  // the mute is for the far end only
  ASSERT_EQ(Record(Block(48000, 1, 4000), 48000, 1), 0);
  webrtc::AudioFrame mix;
  mixer_->Mix(1, &mix);
  ASSERT_EQ(mix.samples_per_channel_, 480u);
  EXPECT_EQ(mix.data()[0], 2000);
  EXPECT_EQ(mix.data()[479], 2000);
  // Nothing captured since: the in-ear path adds nothing.
  mixer_->Mix(1, &mix);
  EXPECT_EQ(mix.data()[0], 0);
  ASSERT_EQ(transport_.SetInEarMonitoringEnable(false), 0);
  EXPECT_EQ(mixer_->playout_source_count(), 0u);
}

// How the device pulls decides how much of the captured audio the in-ear
// path keeps: every block of a bursty device, the newest of a stalled one.
TEST_F(AudioTransportTest, InEarMonitoringFollowsHowTheDevicePulls) {
  struct Case {
    const char* name;
    int rounds;
    int pushes;  // blocks captured between two runs of pulls
    int pulls;
    std::vector<int16_t> heard_first;  // first values of the last round
    size_t heard;                      // blocks heard in the last round
  };
  const Case cases[] = {
      {"steady", 50, 1, 1, {50}, 1},
      {"bursts of half a second", 3, 50, 50, {101, 102, 103}, 50},
      {"stalled for three seconds", 1, 300, 300, {201, 202, 203}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(transport_.SetInEarMonitoringEnable(true), 0);
    int16_t value = 0;
    std::vector<int16_t> heard;
    for (int round = 0; round < c.rounds; ++round) {
      for (int i = 0; i < c.pushes; ++i) ASSERT_EQ(Record(Block(48000, 1, ++value), 48000, 1), 0);
      heard.clear();
      for (int i = 0; i < c.pulls; ++i) {
        webrtc::AudioFrame mix;
        mixer_->Mix(1, &mix);
        if (mix.data()[0] != 0) heard.push_back(mix.data()[0]);
      }
    }
    ASSERT_EQ(heard.size(), c.heard);
    EXPECT_TRUE(std::equal(c.heard_first.begin(), c.heard_first.end(), heard.begin()));
    // In order, none lost inside what was kept.
    for (size_t i = 1; i < heard.size(); ++i) EXPECT_EQ(heard[i], heard[i - 1] + 1);
    ASSERT_EQ(transport_.SetInEarMonitoringEnable(false), 0);
  }
}

TEST_F(AudioTransportTest, ExternalCaptureThreadRunsOnlyWithoutMicrophone) {
  ConstantSource source(700, 2);
  transport_.AddCaptureSource(&source);
  ASSERT_EQ(transport_.StartExternalSourceAudioCapture(), 0);
  EXPECT_EQ(transport_.StartExternalSourceAudioCapture(), 0);  // already running
  EXPECT_TRUE(transport_.ExternalSourceAudioCaptureRunning());
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (sender_.sent.load() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(sender_.sent.load(), 5);
  EXPECT_EQ(sender_.Last(), Block(48000, 2, 700));

  // A microphone block keeps the thread quiet for a while.
  ASSERT_EQ(Record(Block(16000, 1, 1), 16000, 1), 0);
  const int after_microphone = sender_.sent.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sender_.sent.load(), after_microphone);
  EXPECT_EQ(sender_.last_rate(), 16000);

  ASSERT_EQ(transport_.StopExternalSourceAudioCapture(), 0);
  EXPECT_EQ(transport_.StopExternalSourceAudioCapture(), 0);
  EXPECT_FALSE(transport_.ExternalSourceAudioCaptureRunning());
  transport_.RemoveCaptureSource(&source);
}

// A capture source of the capturer's cases: a 900 block while open, after
// taking `cost_us` of the mixing thread's time.
class CapturerSource : public webrtc::AudioMixer::Source {
 public:
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    std::this_thread::sleep_for(std::chrono::microseconds(cost_us.load()));
    if (!open.load()) return AudioFrameInfo::kError;
    const auto block = Block(rate, 1, 900);
    frame->UpdateFrame(0, block.data(), block.size(), rate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 1);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 0; }
  int PreferredSampleRate() const override { return 48000; }
  std::atomic<bool> open{true};
  std::atomic<int> cost_us{0};
};

// The capturer without a microphone: its own clock, a block per cycle (10 ms
// by default; 2 ms here), silent ones too unless "audio_capture_optimize"
// holds them back while no source contributes; a source is sent once, not
// mixed in a second time after processing.
TEST(AudioTransportCapturerTest, CadenceAndTheOptimisedEngine) {
  for (bool optimize : {false, true}) {
    SCOPED_TRACE(optimize ? "optimised" : "every cycle");
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->UpdateGrayConfig("audio_capture_optimize", optimize);
    EnginePath path(config);
    CapturerSource source;
    source.open = false;
    path.transport->AddCaptureSource(&source);
    ASSERT_EQ(path.transport->StartExternalSourceAudioCapture(), 0);
    std::this_thread::sleep_for(100ms);
    if (optimize) {
      EXPECT_EQ(path.sender.sent.load(), 0) << "nothing while no source contributes";
    } else {
      EXPECT_GE(path.sender.sent.load(), 10);
      EXPECT_EQ(path.sender.Last(), Block(48000, 2, 0));
    }
    source.open = true;
    // 3,000 cycles of 2 ms (300 of the optimised engine): the mean period
    // within a twentieth.
    const int cycles = optimize ? 300 : 3000;
    const int start = path.sender.sent.load();
    const auto t0 = std::chrono::steady_clock::now();
    while (path.sender.sent.load() < start + cycles) std::this_thread::sleep_for(1ms);
    const double period_ms = std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count() /
                             cycles;
    EXPECT_NEAR(period_ms, 2.0, 0.1);
    EXPECT_EQ(path.sender.Last(), Block(48000, 2, 900)) << "once, not twice";
    source.open = false;
    std::this_thread::sleep_for(20ms);
    const int closed = path.sender.sent.load();
    std::this_thread::sleep_for(50ms);
    if (optimize) {
      EXPECT_LE(path.sender.sent.load(), closed + 1);
    } else {
      EXPECT_GE(path.sender.sent.load(), closed + 10);
    }
    ASSERT_EQ(path.transport->StopExternalSourceAudioCapture(), 0);
    path.transport->RemoveCaptureSource(&source);
  }
}

// A cycle whose mixing takes longer than its period is told, once per late
// cycle, and the next starts at once instead of catching up in a burst.
TEST(AudioTransportCapturerTest, ALateCycleIsToldAndNotMadeUp) {
  constexpr char kLate[] = "Cost too much time to mix and send audio data. This may leads to large latency";
  EnginePath path;  // 2 ms cycles
  CapturerSource source;
  path.transport->AddCaptureSource(&source);
  LogCapture log(rtc::LS_WARNING);
  ASSERT_EQ(path.transport->StartExternalSourceAudioCapture(), 0);
  // On time: a loaded machine may delay a few of 100 cycles, not most.
  int start = path.sender.sent.load();
  while (path.sender.sent.load() < start + 100) std::this_thread::sleep_for(1ms);
  EXPECT_LT(log.Count(kLate), 50u);
  // 6 ms of mixing a 2 ms cycle: every cycle is late, and the cycles follow
  // one another without a wait (about one a 6 ms), not three at once.
  source.cost_us = 6000;
  std::this_thread::sleep_for(20ms);
  log.Clear();
  start = path.sender.sent.load();
  const auto t0 = std::chrono::steady_clock::now();
  while (path.sender.sent.load() < start + 30) std::this_thread::sleep_for(1ms);
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(log.Count(kLate), 25u);
  EXPECT_GE(elapsed_ms, 30 * 6.0 * 0.95);
  ASSERT_EQ(path.transport->StopExternalSourceAudioCapture(), 0);
  path.transport->RemoveCaptureSource(&source);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The audio callbacks never wait for the configuration: with its lock held
// 200 ms by another thread, no capture or playout call that waited (gave up
// its core) takes over 5 ms; a call a loaded machine preempted only says the
// machine was busy. And 20 transports made and destroyed with the capturer
// running leave no thread behind.
TEST(AudioTransportThreadsTest, NoConfigurationLockAndNoThreadLeft) {
  auto config = SignalVolumeConfig(true);
  config->UpdateGrayConfig("enable_audio_share_with_ultrasonic", true);
  EnginePath path(config);
  ASSERT_EQ(path.transport->SetPlayoutSignalVolume(50), 0);
  ASSERT_EQ(path.transport->SetRecordingSignalVolume(150), 0);
  std::atomic<bool> held{false};
  std::thread holder([&] {
    config->WithLock([&](vela::media::MvxConfig&) {
      held.store(true);
      std::this_thread::sleep_for(200ms);
    });
  });
  while (!held.load()) std::this_thread::yield();
  double longest_ms = 0, longest_waiting_ms = 0;
  const auto block = Sine(8000);
  for (int i = 0; i < 15; ++i) {
    const long waits = vela::testing::ThreadSwitches::Now().waited;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(path.Record(block, 48000, 2), 0);
    path.Play(48000, 2);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    longest_ms = std::max(longest_ms, ms);
    if (vela::testing::ThreadSwitches::Now().waited != waits) longest_waiting_ms = std::max(longest_waiting_ms, ms);
    std::this_thread::sleep_for(10ms);
  }
  holder.join();
  EXPECT_LT(longest_waiting_ms, 5.0) << "longest call " << longest_ms << " ms";

  const size_t before = ThreadCount();
  for (int i = 0; i < 20; ++i) {
    EnginePath other(config);
    ASSERT_EQ(other.transport->StartExternalSourceAudioCapture(), 0);
    ASSERT_EQ(other.Record(block, 48000, 2), 0);
  }
  EXPECT_EQ(ThreadCount(), before);
}

// Controls racing both audio threads and the external capture thread (run
// under TSan): every block is still sent whole.
TEST_F(AudioTransportTest, ControlsRaceTheAudioThreads) {
  std::atomic<bool> run{true};
  std::atomic<int> bad_blocks{0};
  std::atomic<int> played{0};
  std::thread capture([&] {
    const auto block = Block(48000, 2, 100);
    while (run.load()) {
      Record(block, 48000, 2);
      const auto last = sender_.Last();
      if (last.size() != 960) ++bad_blocks;
    }
  });
  std::thread playout([&] {
    std::vector<int16_t> out(960);
    while (run.load()) {
      size_t n = 0;
      int64_t elapsed = 0, ntp = 0;
      transport_.NeedMorePlayData(480, 4, 2, 48000, out.data(), n, &elapsed, &ntp);
      ++played;
    }
  });
  ConstantSource source(5, 1);
  ConstantSource playing(7, 2);
  TapRecorder tap;
  auto sink = std::make_shared<MixSink>();
  const auto until = std::chrono::steady_clock::now() + 300ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    transport_.SetRecordedDataMute(i % 2);
    transport_.RegistAudioDataObserver(static_cast<uint32_t>(i % 5), &tap);
    transport_.AddCaptureSource(&source);
    transport_.AddPlayoutSource(&playing);
    transport_.SetInEarMonitoringEnable(i % 3 == 0);
    transport_.SetLoopbackDataScale(i % 200);
    transport_.SetPlayoutSignalVolume(static_cast<uint32_t>(i % 201));
    transport_.SetRecordingSignalVolume(static_cast<uint32_t>(i % 201));
    transport_.SetBypass(i % 4 == 0);
    transport_.AddPlayoutDataSink(sink);
    if (i % 10 == 0) transport_.StartExternalSourceAudioCapture();
    if (i % 10 == 5) transport_.StopExternalSourceAudioCapture();
    std::this_thread::sleep_for(1ms);
    transport_.RemoveCaptureSource(&source);
    transport_.RemovePlayoutSource(&playing);
    transport_.RemovePlayoutDataSink();
    transport_.UnRegistAudioDataObserver(static_cast<uint32_t>(i % 5));
  }
  run.store(false);
  capture.join();
  playout.join();
  transport_.StopExternalSourceAudioCapture();
  transport_.SetInEarMonitoringEnable(false);
  EXPECT_EQ(bad_blocks.load(), 0);
  EXPECT_GT(sender_.sent.load(), 100);
  EXPECT_GT(played.load(), 100);
}

// "enable_audio_share_with_ultrasonic": the sweep joins the playout mix the
// configured delay after the first capture block, and again after a pause
// in capture, never for blocks in a row; off, no source joins.
TEST(AudioTransportUltrasonicTest, ACaptureRestartPlaysTheSweepTheDelayLater) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->UpdateGrayConfig("enable_audio_share_with_ultrasonic", on);
    config->WithLock([](vela::media::MvxConfig& c) {
      c.ultrasonic_config_.enable = true;
      c.ultrasonic_config_.delay = 100;
    });
    RecordingEngine engine;
    auto mixer = rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create());
    AudioTransportImpl2::Options options;
    options.config = config;
    AudioTransportImpl2 transport(&engine, mixer, nullptr, options);
    EXPECT_EQ(mixer->playout_source_count(), on ? 1u : 0u);
    EXPECT_EQ(transport.ultrasonic_source() != nullptr, on);
    auto record = [&] {
      const auto block = Block(48000, 1, 0);
      uint32_t level = 0;
      ASSERT_EQ(transport.RecordedDataIsAvailable(block.data(), 480, 2, 1, 48000, 0, 0, 0, false,
                                                  level),
                0);
    };
    auto play = [&] {
      std::vector<int16_t> out(480, 0);
      size_t n = 0;
      int64_t elapsed = 0, ntp = 0;
      ASSERT_EQ(transport.NeedMorePlayData(480, 2, 1, 48000, out.data(), n, &elapsed, &ntp), 0);
    };
    // The blocks of the mix (pulled as the engine's transport does after
    // each playout request) that carry audio, numbered from 1.
    auto sounding = [&](int blocks) {
      std::vector<int> out;
      for (int b = 1; b <= blocks; ++b) {
        play();
        webrtc::AudioFrame frame;
        frame.UpdateFrame(0, nullptr, 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                          webrtc::AudioFrame::kVadUnknown, 1);
        mixer->Mix(1, &frame);
        bool any = false;
        for (size_t i = 0; i < 480 && !any; ++i) any = frame.data()[i] != 0;
        if (any) out.push_back(b);
      }
      return out;
    };
    const std::vector<int> sweep = on ? std::vector<int>{10, 11, 12, 13, 14, 15, 16, 17}
                                      : std::vector<int>{};
    EXPECT_EQ(sounding(30), std::vector<int>{}) << "before any capture";
    record();
    EXPECT_EQ(sounding(30), sweep) << "after the first capture block";
    record();
    EXPECT_EQ(sounding(30), std::vector<int>{}) << "a block in a row is no restart";
    std::this_thread::sleep_for(AudioTransportImpl2::kMicrophoneIdleAfter + 20ms);
    record();
    EXPECT_EQ(sounding(30), sweep) << "after a pause";
  }
}

TEST(PlayoutSourceMixerTest, MixesEveryPlayoutSourceAndTapsRemoteSources) {
  auto mixer = rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create());
  // Five engine sources: the inner mixer takes three of them.
  std::vector<std::unique_ptr<ConstantSource>> remote;
  for (int i = 0; i < 5; ++i) {
    remote.push_back(std::make_unique<ConstantSource>(10, 1, 100 + i));
    ASSERT_TRUE(mixer->AddSource(remote.back().get()));
  }
  EXPECT_FALSE(mixer->AddSource(remote[0].get()));
  // Five playout sources: every one is mixed.
  std::vector<std::unique_ptr<ConstantSource>> ours;
  for (int i = 0; i < 5; ++i) {
    ours.push_back(std::make_unique<ConstantSource>(1000, i % 2 ? 2 : 1));
    ASSERT_TRUE(mixer->AddPlayoutSource(ours.back().get()));
  }
  EXPECT_FALSE(mixer->AddPlayoutSource(ours[0].get()));
  TapRecorder tap;
  mixer->SetRemoteTap(&tap);
  webrtc::AudioFrame mix;
  mixer->Mix(2, &mix);
  ASSERT_EQ(mix.num_channels_, 2u);
  ASSERT_EQ(mix.samples_per_channel_, 480u);
  // The engine mixer's own output for three sources plus 5 x 1000.
  EXPECT_GE(mix.data()[0], 5000);
  EXPECT_GE(mix.data()[959], 5000);
  for (const auto& source : ours) EXPECT_EQ(source->pulls.load(), 1);
  EXPECT_EQ(tap.ssrcs().size(), 5u);  // every decoded remote block, with its SSRC
  EXPECT_EQ(tap.ssrcs()[0] >= 100 && tap.ssrcs()[0] < 105, true);

  mixer->SetRemoteTap(nullptr);
  for (auto& source : remote) mixer->RemoveSource(source.get());
  for (auto& source : ours) mixer->RemovePlayoutSource(source.get());
  mixer->Mix(2, &mix);
  EXPECT_EQ(tap.ssrcs().size(), 5u);
  EXPECT_EQ(mixer->playout_source_count(), 0u);
  EXPECT_EQ(ours[0]->pulls.load(), 1);
}

// The receive observer proxy on the playout mixer: every remote block with
// its SSRC, beside the type 4 tap; a clear returns after a running call and
// none follows (run under TSan).
TEST(AudioReceiveObserverProxyTest, ForwardsWithTheSsrcUntilCleared) {
  auto mixer = rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create());
  auto proxy = std::make_shared<AudioReceiveObserverProxy>();
  mixer->SetReceiveObserver(proxy);
  ConstantSource remote(123, 1, 55);
  ASSERT_TRUE(mixer->AddSource(&remote));
  class Slow : public AudioTapObserver {
   public:
    void OnData(int16_t*, size_t, size_t, size_t, int) override { ++plain; }
    void OnDataWithSsrc(int16_t* samples, size_t, size_t, size_t, int, uint32_t ssrc) override {
      entry_calls.store(calls.load());
      entered.store(true);
      first.store(samples[0]);
      last_ssrc.store(ssrc);
      std::this_thread::sleep_for(20ms);
      ++calls;
    }
    std::atomic<bool> entered{false};
    std::atomic<int> calls{0}, entry_calls{0}, plain{0};
    std::atomic<int16_t> first{0};
    std::atomic<uint32_t> last_ssrc{0};
  } observer;
  TapRecorder tap4;
  mixer->SetRemoteTap(&tap4);
  proxy->SetObserver(&observer);
  std::atomic<bool> run{true};
  std::thread playout([&] {
    webrtc::AudioFrame mix;
    while (run.load()) mixer->Mix(1, &mix);
  });
  while (observer.calls.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(observer.first.load(), 123);
  EXPECT_EQ(observer.last_ssrc.load(), 55u);
  EXPECT_EQ(observer.plain.load(), 0);
  EXPECT_FALSE(tap4.ssrcs().empty()) << "the type 4 tap still sees it";
  observer.entered = false;
  while (!observer.entered.load()) std::this_thread::yield();
  const int at_entry = observer.entry_calls.load();
  proxy->ClearObserver();
  EXPECT_GT(observer.calls.load(), at_entry) << "the running call finished first";
  const int calls = observer.calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(observer.calls.load(), calls);
  run.store(false);
  playout.join();
  mixer->SetRemoteTap(nullptr);
  mixer->RemoveSource(&remote);
}

// The frames the MOS estimator is handed, as it gets them.
class FrameRecordingMos : public vela::media::VelaMosImpl {
 public:
  struct Frame {
    int rate;
    size_t channels;
    int count;
    std::vector<int16_t> samples;
  };
  FrameRecordingMos(std::shared_ptr<vela::media::MvxConfig> config, vela::media::VelaMosObserver* observer,
                    std::shared_ptr<std::vector<Frame>> frames, std::shared_ptr<std::mutex> mutex)
      : VelaMosImpl(std::move(config), observer), frames_(std::move(frames)), mutex_(std::move(mutex)) {}
  void Process(const int16_t* samples, int rate, size_t channels, int count) override {
    {
      std::lock_guard<std::mutex> lock(*mutex_);
      frames_->push_back({rate, channels, count, std::vector<int16_t>(samples, samples + count * channels)});
    }
    VelaMosImpl::Process(samples, rate, channels, count);
  }

 private:
  const std::shared_ptr<std::vector<Frame>> frames_;
  const std::shared_ptr<std::mutex> mutex_;
};

// Left and right apart, at whatever rate it is asked.
class StereoSource : public webrtc::AudioMixer::Source {
 public:
  StereoSource(int16_t left, int16_t right) : left_(left), right_(right) {}
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    const size_t n = static_cast<size_t>(rate / 100);
    std::vector<int16_t> data(2 * n);
    for (size_t i = 0; i < n; ++i) data[2 * i] = left_, data[2 * i + 1] = right_;
    frame->UpdateFrame(0, data.data(), n, rate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 2);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 0; }
  int PreferredSampleRate() const override { return 48000; }

 private:
  const int16_t left_, right_;
};

bool MosQueueRuns() {
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    comm >> name;
    found |= name == "vela_mos_queue";
  }
  return found;
}

// Under "audioVelaMosConfig" the estimator gets, as mono, each mix of a
// playout request before the resampling to the device rate and before the
// playout volume and tap 3 change it; PullRenderData's mixes are not its.
// Its source follows the registry the factory's sources are given. Off, no
// analyser and no queue.
TEST_F(AudioTransportTest, PlayoutMixesReachTheMosEstimatorUnderItsSwitch) {
  EXPECT_EQ(transport_.mos_analyzer(), nullptr);
  EXPECT_FALSE(MosQueueRuns());

  auto config = SignalVolumeConfig(true);
  config->UpdateConfig(R"({"audioVelaMosConfig":{"velaMos":true}})");
  auto frames = std::make_shared<std::vector<FrameRecordingMos::Frame>>();
  auto frames_mutex = std::make_shared<std::mutex>();
  auto path = std::make_unique<EnginePath>(
      config, [&](std::shared_ptr<vela::media::MvxConfig> c, vela::media::VelaMosObserver* observer) {
        return std::make_unique<FrameRecordingMos>(std::move(c), observer, frames, frames_mutex);
      });
  vela::media::PlayoutMosAnalyzer* analyzer = path->transport->mos_analyzer();
  ASSERT_NE(analyzer, nullptr);
  EXPECT_TRUE(MosQueueRuns());
  auto sources = std::make_shared<vela::media::FactoryStatsSources>();
  path->transport->SetStatsSources(sources);
  auto registry = std::make_shared<vela::media::WebrtcStatistics>();
  EXPECT_EQ(registry->SourceCount("audio_mos"), 0u);
  sources->SetRegistry(registry);
  EXPECT_EQ(registry->SourceCount("audio_mos"), 1u);

  StereoSource source(1000, 3001);
  ASSERT_TRUE(path->transport->AddPlayoutSource(&source));
  ASSERT_EQ(path->transport->SetPlayoutSignalVolume(50), 0);
  TapRecorder double_playout(2.0f);
  path->transport->RegistAudioDataObserver(kAudioDataPlayback, &double_playout);
  for (int i = 0; i < 3; ++i) path->Play(16000, 1);
  std::vector<int16_t> pulled(160);
  int64_t elapsed = 0, ntp = 0;
  path->transport->PullRenderData(16, 16000, 1, 160, pulled.data(), &elapsed, &ntp);
  for (int i = 0; i < 200 && analyzer->pending_frames() > 0; ++i) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard<std::mutex> lock(*frames_mutex);
    ASSERT_EQ(frames->size(), 3u);
    for (const auto& frame : *frames) {
      EXPECT_EQ(frame.rate, 48000);
      EXPECT_EQ(frame.channels, 1u);
      ASSERT_EQ(frame.count, 480);
      EXPECT_EQ(frame.samples, std::vector<int16_t>(480, 2000));
    }
  }
  EXPECT_EQ(analyzer->dropped_frames(), 0u);

  sources->ClearRegistry(registry);
  EXPECT_EQ(registry->SourceCount("audio_mos"), 0u);
  sources->SetRegistry(registry);
  EXPECT_EQ(registry->SourceCount("audio_mos"), 1u);
  path->transport->UnRegistAudioDataObserver(kAudioDataPlayback);
  path->transport->RemovePlayoutSource(&source);
  // Gone with the transport: the source leaves the registry, the mixer
  // (which the engine may still pull) no longer feeds it, the queue stops.
  path->transport.reset();
  EXPECT_EQ(registry->SourceCount("audio_mos"), 0u);
  EXPECT_FALSE(MosQueueRuns());
  size_t out = 0;
  std::vector<int16_t> played(960);
  ASSERT_EQ(path->engine.NeedMorePlayData(480, 4, 2, 48000, played.data(), out, &elapsed, &ntp), 0);
  sources->SetRegistry(nullptr);
  std::lock_guard<std::mutex> lock(*frames_mutex);
  EXPECT_EQ(frames->size(), 3u);
}

// The loopback sources under the sharing switch (and the macOS one beside
// it): pushed audio reaches what is sent, a reset silences it until the
// next push, the macOS source is a silent playout source, and the mixer
// holds none of them once the transport is gone.
TEST(AudioTransportLoopbackTest, PushedAudioIsSentUntilAResetAndTheSourcesLeaveWithTheTransport) {
  struct Row {
    const char* name;
    bool share;
    bool mac;
    size_t playout_sources;  // ultrasonic, macOS loopback
  };
  const Row rows[] = {
      {"off", false, false, 0},
      {"mac alone", false, true, 0},
      {"sharing", true, false, 1},
      {"sharing and mac", true, true, 2},
  };
  const std::vector<int16_t> silence = Block(48000, 2, 0);
  const std::vector<int16_t> tone = Sine(6000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->UpdateGrayConfig("enable_audio_share_with_ultrasonic", row.share);
    config->UpdateGrayConfig("enable_mac_audio_loopback_source", row.mac);
    auto path = std::make_unique<EnginePath>(config);
    const rtc::scoped_refptr<PlayoutSourceMixer> mixer = path->mixer;
    AudioTransportImpl2& transport = *path->transport;
    EXPECT_EQ(mixer->playout_source_count(), row.playout_sources);
    EXPECT_EQ(transport.mac_loopback_source() != nullptr, row.share && row.mac);
    CustomizedAudioSource* loopback = transport.GetLoopbackSource();
    ASSERT_EQ(loopback != nullptr, row.share);
    EXPECT_EQ(transport.capture_source_count(), row.share ? 1u : 0u);
    // The macOS source plays nothing: the mix of nothing stays silent.
    EXPECT_EQ(path->Play(48000, 2), silence);
    if (loopback) {
      // Before a push the loopback source adds nothing.
      ASSERT_EQ(path->Record(silence, 48000, 2), 0);
      EXPECT_EQ(path->sender.Last(), silence);
      // 200 ms pushed: the source's wait is over, each sent block is the tone.
      for (int i = 0; i < 20; ++i)
        ASSERT_EQ(loopback->DeliverFrame(tone.data(), 480, 4, 2, 48000, 0), 0);
      for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(path->Record(silence, 48000, 2), 0);
        EXPECT_EQ(path->sender.Last(), tone) << "block " << i;
      }
      // The microphone and the loopback audio add up.
      ASSERT_EQ(path->Record(Block(48000, 2, 100), 48000, 2), 0);
      std::vector<int16_t> sum = tone;
      for (int16_t& v : sum) v = static_cast<int16_t>(v + 100);
      EXPECT_EQ(path->sender.Last(), sum);
      // A reset drops out of the mix although 140 ms are still buffered.
      EXPECT_EQ(transport.SetLoopbackEnable(true), 0);
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(path->Record(silence, 48000, 2), 0);
        EXPECT_EQ(path->sender.Last(), silence) << "block " << i << " after the reset";
      }
    }
    path.reset();
    EXPECT_EQ(mixer->playout_source_count(), 0u) << "the transport's sources left the mixer";
  }
}

std::shared_ptr<vela::media::MvxConfig> DumpConfig(bool recv_dump, bool send_dump) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([&](vela::media::MvxConfig& c) {
    c.audio_dump_config_.audio_recv_dump = recv_dump;
    c.audio_dump_config_.audio_send_dump = send_dump;
  });
  return config;
}

// Every sample of a dump file, or none when there is no readable file.
std::vector<int16_t> ReadDump(const std::string& file, int* rate = nullptr, size_t* channels = nullptr) {
  if (!std::filesystem::exists(file)) return {};
  webrtc::WavReader reader(file);
  std::vector<int16_t> samples(reader.num_samples());
  samples.resize(reader.ReadSamples(samples.size(), samples.data()));
  if (rate) *rate = reader.sample_rate();
  if (channels) *channels = reader.num_channels();
  return samples;
}

// The playout ("ardump") and send ("asdump") dumps: each switch alone
// decides its dump, both write every block of their path as it went on,
// and a folder that is not one or a file that cannot be made stops that
// dump alone with one error line while the audio goes on unchanged.
TEST(AudioTransportDumpTest, EachDumpWritesItsPathOrStopsAloneWithOneLine) {
  enum class Folder { kGood, kMissing, kFileInPlace, kFolderForTheFile };
  struct Row {
    const char* name;
    bool recv_switch;
    bool send_switch;
    Folder folder;
    bool playout_file;  // expected whole
    bool send_file;
    size_t error_lines;
    const char* error;
  };
  const Row rows[] = {
      {"both", true, true, Folder::kGood, true, true, 0, ""},
      {"playout only", true, false, Folder::kGood, true, false, 0, ""},
      {"send only", false, true, Folder::kGood, false, true, 0, ""},
      {"switches off", false, false, Folder::kGood, false, false, 0, ""},
      {"missing folder", true, true, Folder::kMissing, false, false, 2, "not a folder"},
      {"a file for the folder", true, true, Folder::kFileInPlace, false, false, 2, "not a folder"},
      {"a folder for the files", true, true, Folder::kFolderForTheFile, false, false, 2, "cannot make"},
  };
  constexpr int kBlocks = 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    std::string folder = dir.path();
    if (row.folder == Folder::kMissing) folder = dir.Sub("missing");
    if (row.folder == Folder::kFileInPlace) {
      folder = dir.Sub("plain_file");
      std::ofstream(folder) << "x";
    }
    if (row.folder == Folder::kFolderForTheFile) {
      std::filesystem::create_directory(dir.Sub(AudioTransportImpl2::kPlayoutDumpFileName));
      std::filesystem::create_directory(dir.Sub(AudioTransportImpl2::kSendDumpFileName));
    }
    EnginePath path(DumpConfig(row.recv_switch, row.send_switch));
    ConstantSource played(1234, 2);
    ASSERT_TRUE(path.transport->AddPlayoutSource(&played));
    LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(path.transport->SetAudioDumpConfig({true, folder}), 0);
    EXPECT_EQ(path.transport->SetSendStreamDumpConfig({true, folder}), 0);
    EXPECT_EQ(path.transport->audio_dump_config().path, folder);
    std::vector<int16_t> sent, mixed;
    for (int i = 0; i < kBlocks; ++i) {
      const std::vector<int16_t> block = Sine(static_cast<int16_t>(1000 + 500 * i));
      ASSERT_EQ(path.Record(block, 48000, 2), 0);
      ASSERT_EQ(path.sender.Last(), block) << "sent as without a dump, block " << i;
      sent.insert(sent.end(), block.begin(), block.end());
      const std::vector<int16_t> out = path.Play(48000, 2);
      ASSERT_EQ(out, Block(48000, 2, 1234)) << "played as without a dump, block " << i;
      mixed.insert(mixed.end(), out.begin(), out.end());
    }
    // Switched off: the files are completed; nothing is written after.
    EXPECT_EQ(path.transport->SetAudioDumpConfig({false, ""}), 0);
    EXPECT_EQ(path.transport->SetSendStreamDumpConfig({false, ""}), 0);
    ASSERT_EQ(path.Record(Sine(300), 48000, 2), 0);
    path.Play(48000, 2);
    EXPECT_EQ(log.Lines().size(), row.error_lines);
    EXPECT_EQ(log.Count(row.error), row.error_lines);
    const std::string playout_file =
        (std::filesystem::path(folder) / AudioTransportImpl2::kPlayoutDumpFileName).string();
    const std::string send_file =
        (std::filesystem::path(folder) / AudioTransportImpl2::kSendDumpFileName).string();
    if (row.folder == Folder::kGood || row.folder == Folder::kMissing) {
      EXPECT_EQ(std::filesystem::exists(playout_file), row.playout_file);
      EXPECT_EQ(std::filesystem::exists(send_file), row.send_file);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("missing")));
    if (row.playout_file) {
      int rate = 0;
      size_t channels = 0;
      EXPECT_EQ(ReadDump(playout_file, &rate, &channels), mixed);
      EXPECT_EQ(rate, 48000);
      EXPECT_EQ(channels, 2u);
    }
    if (row.send_file) {
      EXPECT_EQ(ReadDump(send_file), sent);
    }
    path.transport->RemovePlayoutSource(&played);
  }
}

// The dumps nothing writes here: one line each, at the first enabling call
// with its switch on, none for a switch that is off.
TEST(AudioTransportDumpTest, DumpsWithoutAWriterAreToldOnce) {
  for (const bool device : {false, true}) {
    SCOPED_TRACE(device ? "andump and addump" : "andump");
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->WithLock([&](vela::media::MvxConfig& c) {
      c.audio_dump_config_.audio_neteq_dump = true;
      c.audio_dump_config_.audio_device_dump = device;
    });
    EnginePath path(config);
    test::TempDir dir;
    LogCapture log(rtc::LS_WARNING);
    EXPECT_EQ(path.transport->SetAudioDumpConfig({false, ""}), 0);
    EXPECT_EQ(log.Count("nothing writes"), 0u) << "not while off";
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(path.transport->SetAudioDumpConfig({true, dir.path()}), 0);
      EXPECT_EQ(path.transport->SetAudioDumpConfig({false, ""}), 0);
    }
    EXPECT_EQ(log.Count("\"andump\" is on, but nothing writes"), 1u);
    EXPECT_EQ(log.Count("\"addump\" is on, but nothing writes"), device ? 1u : 0u);
    EXPECT_EQ(log.Lines().size(), device ? 2u : 1u);
  }
}

// The child's part of the case below: its exit code says what went wrong.
[[noreturn]] void DumpsUnderASizeLimit() {
  signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  constexpr rlim_t kLimit = 20000;
  constexpr size_t kBlockBytes = 1920;  // 10 ms at 48 kHz stereo
  const rlimit limit{kLimit, kLimit};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
  char pattern[] = "/tmp/vela_transport_dump_XXXXXX";
  if (!mkdtemp(pattern)) std::_Exit(4);
  int code = 0;
  {
    EnginePath path(DumpConfig(true, true));
    ConstantSource played(1234, 2);
    path.transport->AddPlayoutSource(&played);
    LogCapture log(rtc::LS_ERROR);
    path.transport->SetAudioDumpConfig({true, pattern});
    path.transport->SetSendStreamDumpConfig({true, pattern});
    // 50 blocks each way: past the limit after 10.
    const std::vector<int16_t> block = Sine(12000);
    for (int i = 0; i < 50; ++i) {
      if (path.Record(block, 48000, 2) != 0 || path.sender.Last() != block) code = 5;
      if (path.Play(48000, 2) != Block(48000, 2, 1234)) code = 5;
    }
    if (log.Count("Playout dump: writing") != 1 || log.Count("Send dump: writing") != 1 ||
        log.Lines().size() != 2)
      code = 6;
    path.transport->SetAudioDumpConfig({false, ""});
    path.transport->SetSendStreamDumpConfig({false, ""});
    path.transport->RemovePlayoutSource(&played);
  }
  for (const char* name : {AudioTransportImpl2::kPlayoutDumpFileName, AudioTransportImpl2::kSendDumpFileName}) {
    const std::string file = std::string(pattern) + "/" + name;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kLimit || size < kLimit - kBlockBytes) code = 7;
    const std::vector<int16_t> samples = ReadDump(file);
    const uintmax_t written = 44 + 2 * samples.size();
    if (written > size || written + 2 * kBlockBytes < size) code = 8;
  }
  std::filesystem::remove_all(pattern);
  std::_Exit(code);
}

// A file-size limit reached mid-call (in a child process: the limit is the
// process's): each dump stops with one error line, every block is still
// sent and played as it was, and what was written is a readable file.
TEST(AudioTransportDumpDeathTest, ASizeLimitStopsBothDumpsAndTheAudioGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DumpsUnderASizeLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zuv::base
