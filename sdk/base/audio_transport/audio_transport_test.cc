// AudioTransportImpl2 and PlayoutSourceMixer over a recording stand-in of the
// engine's transport: what reaches the engine, what each tap sees, the
// checks on malformed blocks, the external capture thread, the ultrasonic
// sweep after a capture restart, the playout sources beyond the engine
// mixer's three.
#include "sdk/base/audio_transport/audio_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "sdk/base/audio_transport/audio_transport_mixer.h"
#include "sdk/base/audio_transport/ultrasonic_audio_source.h"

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

class AudioTransportTest : public ::testing::Test {
 protected:
  AudioTransportTest()
      : mixer_(rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create())),
        stage_(std::make_shared<CapturePostProcessingStage>()),
        transport_(&engine_, mixer_, stage_, Options()) {}

  static AudioTransportImpl2::Options Options() {
    AudioTransportImpl2::Options options;
    options.capture2_period = 2ms;
    return options;
  }

  int32_t Record(const std::vector<int16_t>& block, int rate, size_t channels) {
    uint32_t level = 0;
    return transport_.RecordedDataIsAvailable(block.data(), static_cast<size_t>(rate / 100),
                                              2 * channels, channels,
                                              static_cast<uint32_t>(rate), 0, 0, 0, false, level);
  }

  std::vector<int16_t> Play(int rate, size_t channels) {
    std::vector<int16_t> out(static_cast<size_t>(rate / 100) * channels, -1);
    size_t n = 0;
    int64_t elapsed = 0, ntp = 0;
    EXPECT_EQ(transport_.NeedMorePlayData(static_cast<size_t>(rate / 100), 2 * channels, channels,
                                          static_cast<uint32_t>(rate), out.data(), n, &elapsed,
                                          &ntp),
              0);
    return out;
  }

  RecordingEngine engine_;
  rtc::scoped_refptr<PlayoutSourceMixer> mixer_;
  std::shared_ptr<CapturePostProcessingStage> stage_;
  AudioTransportImpl2 transport_;
};

TEST_F(AudioTransportTest, MuteZeroesWhatReachesTheEngineButNotTapZero) {
  TapRecorder tap0, tap2;
  transport_.RegistAudioDataObserver(kAudioDataCaptured, &tap0);
  transport_.RegistAudioDataObserver(kAudioDataPublish, &tap2);
  transport_.SetRecordedDataMute(true);
  EXPECT_TRUE(transport_.IsRecordedDataMuted());
  ASSERT_EQ(Record(Block(48000, 2, 1234), 48000, 2), 0);
  EXPECT_EQ(tap0.last(), Block(48000, 2, 1234));
  EXPECT_EQ(tap2.last(), Block(48000, 2, 0));
  EXPECT_EQ(engine_.Last(), Block(48000, 2, 0));
  EXPECT_EQ(engine_.last_bytes, 4u);

  transport_.SetRecordedDataMute(false);
  ASSERT_EQ(Record(Block(48000, 2, 1234), 48000, 2), 0);
  EXPECT_EQ(engine_.Last(), Block(48000, 2, 1234));
}

TEST_F(AudioTransportTest, ReadWriteTapsChangeThePath) {
  TapRecorder halve(0.5f);
  transport_.RegistAudioDataObserver(kAudioDataPublish, &halve);
  ASSERT_EQ(Record(Block(16000, 1, 1000), 16000, 1), 0);
  EXPECT_EQ(engine_.Last(), Block(16000, 1, 500));

  TapRecorder double_playout(2.0f);
  transport_.RegistAudioDataObserver(kAudioDataPlayback, &double_playout);
  EXPECT_EQ(Play(48000, 2), Block(48000, 2, 2000));

  // Unregistered, nothing changes and the observer is not called again.
  transport_.UnRegistAudioDataObserver(kAudioDataPublish);
  transport_.UnRegistAudioDataObserver(kAudioDataPlayback);
  const int calls = halve.calls();
  ASSERT_EQ(Record(Block(16000, 1, 1000), 16000, 1), 0);
  EXPECT_EQ(engine_.Last(), Block(16000, 1, 1000));
  EXPECT_EQ(Play(48000, 2), Block(48000, 2, 1000));
  EXPECT_EQ(halve.calls(), calls);
}

TEST_F(AudioTransportTest, ExternalCaptureSourcesAreMixedAfterTheMute) {
  ConstantSource mono(100, 1), stereo(200, 2), third(300, 1), fourth(400, 2);
  for (auto* source : {&mono, &stereo, &third, &fourth}) transport_.AddCaptureSource(source);
  transport_.AddCaptureSource(&mono);  // once only
  transport_.AddCaptureSource(nullptr);
  EXPECT_EQ(transport_.capture_source_count(), 4u);
  transport_.SetRecordedDataMute(true);
  ASSERT_EQ(Record(Block(32000, 2, 5000), 32000, 2), 0);
  // Muted microphone, all four sources in, each remixed to the block's two
  // channels.
  EXPECT_EQ(engine_.Last(), Block(32000, 2, 1000));
  transport_.SetRecordedDataMute(false);
  ASSERT_EQ(Record(Block(32000, 1, 32000), 32000, 1), 0);
  EXPECT_EQ(engine_.Last(), Block(32000, 1, 32767));  // saturated, not wrapped
  transport_.RemoveCaptureSource(&stereo);
  transport_.RemoveCaptureSource(&third);
  ASSERT_EQ(Record(Block(32000, 1, 0), 32000, 1), 0);
  EXPECT_EQ(engine_.Last(), Block(32000, 1, 500));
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
  EXPECT_EQ(engine_.recorded.load(), 0);
  EXPECT_EQ(engine_.played.load(), 0);
  // Every supported rate passes, 44.1 kHz included.
  for (int rate : {8000, 16000, 32000, 44100, 48000, 96000}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(Record(Block(rate, 2, 1), rate, 2), 0);
    EXPECT_EQ(engine_.last_rate, static_cast<uint32_t>(rate));
  }
}

TEST_F(AudioTransportTest, TapOneSeesTheStagesProcessedBlock) {
  TapRecorder tap1;
  EXPECT_EQ(stage_->consumer_count(), 0u);
  transport_.RegistAudioDataObserver(kAudioDataProcessed, &tap1);
  EXPECT_EQ(stage_->consumer_count(), 1u);
  transport_.UnRegistAudioDataObserver(kAudioDataProcessed);
  EXPECT_EQ(stage_->consumer_count(), 0u);
  // Types beyond 4 and null observers change nothing and answer 0.
  EXPECT_EQ(transport_.RegistAudioDataObserver(5, &tap1), 0);
  EXPECT_EQ(transport_.RegistAudioDataObserver(kAudioDataCaptured, nullptr), 0);
  EXPECT_EQ(transport_.UnRegistAudioDataObserver(7), 0);
}

TEST_F(AudioTransportTest, InEarMonitoringPlaysTheCaptureScaled) {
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
  while (engine_.recorded.load() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(engine_.recorded.load(), 5);
  EXPECT_EQ(engine_.Last(), Block(48000, 2, 700));

  // A microphone block keeps the thread quiet for a while.
  ASSERT_EQ(Record(Block(16000, 1, 1), 16000, 1), 0);
  const int after_microphone = engine_.recorded.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(engine_.recorded.load(), after_microphone);
  EXPECT_EQ(engine_.last_rate, 16000u);

  ASSERT_EQ(transport_.StopExternalSourceAudioCapture(), 0);
  EXPECT_EQ(transport_.StopExternalSourceAudioCapture(), 0);
  EXPECT_FALSE(transport_.ExternalSourceAudioCaptureRunning());
  transport_.RemoveCaptureSource(&source);
}

// Controls racing both audio threads and the external capture thread (run
// under TSan): every block still reaches the engine whole.
TEST_F(AudioTransportTest, ControlsRaceTheAudioThreads) {
  std::atomic<bool> run{true};
  std::atomic<int> bad_blocks{0};
  std::thread capture([&] {
    const auto block = Block(48000, 2, 100);
    while (run.load()) {
      Record(block, 48000, 2);
      const auto last = engine_.Last();
      if (last.size() != 960) ++bad_blocks;
    }
  });
  std::thread playout([&] {
    std::vector<int16_t> out(960);
    while (run.load()) {
      size_t n = 0;
      int64_t elapsed = 0, ntp = 0;
      transport_.NeedMorePlayData(480, 4, 2, 48000, out.data(), n, &elapsed, &ntp);
      webrtc::AudioFrame mix;
      mixer_->Mix(2, &mix);
    }
  });
  ConstantSource source(5, 1);
  TapRecorder tap;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    transport_.SetRecordedDataMute(i % 2);
    transport_.RegistAudioDataObserver(static_cast<uint32_t>(i % 5), &tap);
    transport_.AddCaptureSource(&source);
    transport_.SetInEarMonitoringEnable(i % 3 == 0);
    transport_.SetLoopbackDataScale(i % 200);
    if (i % 10 == 0) transport_.StartExternalSourceAudioCapture();
    if (i % 10 == 5) transport_.StopExternalSourceAudioCapture();
    std::this_thread::sleep_for(1ms);
    transport_.RemoveCaptureSource(&source);
    transport_.UnRegistAudioDataObserver(static_cast<uint32_t>(i % 5));
  }
  run.store(false);
  capture.join();
  playout.join();
  transport_.StopExternalSourceAudioCapture();
  transport_.SetInEarMonitoringEnable(false);
  EXPECT_EQ(bad_blocks.load(), 0);
  EXPECT_GT(engine_.recorded.load(), 100);
  EXPECT_GT(engine_.played.load(), 100);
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

}  // namespace
}  // namespace zuv::base
