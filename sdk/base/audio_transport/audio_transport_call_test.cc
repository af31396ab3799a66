// Our transport on a call between two dependency factories whose platform
// devices run against a private PulseAudio server: A's microphone carries
// 440 Hz, B's speaker is recorded from its monitor. The recorded-data mute,
// tap 0, a read-write tap 2, a capture source mixed in after the mute, an
// external source sent without a microphone, the receive observer at B, and
// B's ultrasonic sweep after a device restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/pc/loopback_call.h"
#include "modules/audio_device/include/audio_device.h"
#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/audio_transport/audio_receive_observer_proxy.h"
#include "sdk/base/audio_engine/audio_call_test_util.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/audio_transport/external_audio_source_impl.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;
using vela::media::AudioDeviceChoice;
using vela::media::MvxConfig;
using vela::testing::PulseRig;

constexpr double kMicAHz = 440;
constexpr double kMicBHz = 660;

double Db(double ratio) { return 20 * std::log10(ratio); }

// Keeps the mono 48 kHz blocks of a tap; optionally scales them (read-write).
class Collector : public RawAudioDataObserver {
 public:
  explicit Collector(float scale = 1.0f) : scale_(scale) {}
  void OnAudioData(int32_t, int16_t* samples, size_t spc, size_t, size_t channels,
                   int) override {
    for (size_t i = 0; i < spc * channels; ++i)
      samples[i] = static_cast<int16_t>(samples[i] * scale_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < spc; ++i) kept_.push_back(samples[i * channels]);
    if (kept_.size() > 48000) kept_.erase(kept_.begin(), kept_.end() - 48000);
  }
  void OnAudioDataWithUid(int32_t, int16_t*, size_t, size_t, size_t, int,
                          const std::string&) override {}
  std::vector<int16_t> kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }

 private:
  const float scale_;
  std::mutex mutex_;
  std::vector<int16_t> kept_;
};

// Pushes a 1 kHz stereo tone at 48 kHz into `source` in 10 ms blocks, in
// real time, until stopped.
class TonePusher {
 public:
  explicit TonePusher(ExternalAudioSourceImpl& source)
      : thread_([this, &source] {
          size_t phase = 0;
          auto next = std::chrono::steady_clock::now();
          std::vector<int16_t> block(960);
          while (pushing_.load()) {
            for (size_t i = 0; i < 480; ++i, ++phase) {
              const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * phase / 48000));
              block[2 * i] = block[2 * i + 1] = v;
            }
            if (!source.IsBufferFull(1)) source.PushAudio(block.data(), 480, 4, 2, 48000, 0);
            next += 10ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~TonePusher() { Stop(); }
  void Stop() {
    pushing_.store(false);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> pushing_{true};
  std::thread thread_;
};

class AudioTransportCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    rig_ = PulseRig::Start(rig_options_, &why);
    if (!rig_) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
    // Played microphones: the server's own sine sources fall behind real
    // time on a loaded machine.
    std::string error;
    tone_a_ = rig_->PlayTone("micA", {.hz = kMicAHz, .amplitude = 0.5}, &error);
    tone_b_ = rig_->PlayTone("micB", {.hz = kMicBHz, .amplitude = 0.5}, &error);
    ASSERT_TRUE(tone_a_ && tone_b_) << error;
    a_config_ = std::make_shared<MvxConfig>();
    b_config_ = std::make_shared<MvxConfig>();
    ConfigureB(*b_config_);
    // B's factory gets the receive observer proxy.
    b_config_->WithLock([](MvxConfig& c) { c.arc_rtc_sdk_config_.enableAudioRSApi = true; });
    a_ = testing::MakePlatformAudioFactory(a_config_);
    b_ = testing::MakePlatformAudioFactory(b_config_);
    ASSERT_TRUE(a_ && b_);
    ASSERT_TRUE(a_->audio_transport() && b_->audio_transport());
    ASSERT_NO_FATAL_FAILURE(testing::RouteSide(*a_, "micA", "spkA"));
    ASSERT_NO_FATAL_FAILURE(testing::RouteSide(*b_, "micB", "spkB"));
    // No gain control, noise suppression or high-pass filter on A's tone.
    AudioProcessingConfigImpl(a_config_, a_).EnableMusicMode(true);
  }

  // B's settings before its factory is made.
  virtual void ConfigureB(MvxConfig&) {}

  void StartCall() { testing::StartAudioCall(*a_, *b_, call_); }

  // B's speaker after a change has settled: the last half second.
  vela::testing::ToneReading FarEnd() {
    std::this_thread::sleep_for(400ms);
    const std::vector<int16_t> tail = testing::HearSink(*rig_, "spkB");
    if (tail.empty()) return {};
    return vela::testing::FindDominantTone(tail, 48000);
  }

  void TearDown() override {
    if (call_) call_->Stop();
    call_.reset();
    a_.reset();
    b_.reset();
    tone_a_.reset();
    tone_b_.reset();
    rig_.reset();
  }

  vela::testing::PulseRigOptions rig_options_{.sinks = {"spkA", "spkB"}, .microphones = {"micA", "micB"}};
  std::unique_ptr<PulseRig> rig_;
  std::unique_ptr<vela::testing::TonePlayer> tone_a_, tone_b_;
  std::shared_ptr<MvxConfig> a_config_, b_config_;
  std::shared_ptr<PeerConnectionDependencyFactory> a_, b_;
  std::unique_ptr<vela::media::LoopbackCall> call_;
};

TEST_F(AudioTransportCallTest, MuteSilencesTheFarEndWhileTapZeroHearsTheMicrophone) {
  ASSERT_NO_FATAL_FAILURE(StartCall());
  const auto base = FarEnd();
  ASSERT_NEAR(base.frequency_hz, kMicAHz, 5);
  ASSERT_GT(base.rms, 0.01);

  auto observers = a_->GetAudioDataObserver();
  ASSERT_TRUE(observers);
  Collector tap0;
  ASSERT_EQ(observers->UpdateAudioDataObserverConfig(kAudioDataCaptured,
                                                     MakeAudioDataFormat(1, 48000),
                                                     kAudioDataReadOnly),
            0);
  observers->RegisterAudioDataObserver(kAudioDataCaptured, &tap0);
  a_->audio_transport()->SetRecordedDataMute(true);
  // A loaded machine's sound server may lag the call by more than a reading.
  auto muted = FarEnd();
  for (int i = 0; i < 4 && muted.rms >= base.rms / 30; ++i) muted = FarEnd();
  EXPECT_LT(muted.rms, base.rms / 30) << base.rms << " -> " << muted.rms;
  const auto heard = tap0.kept();
  ASSERT_GE(heard.size(), 24000u);
  const auto tap_tone = vela::testing::FindDominantTone(std::span(heard).last(24000), 48000);
  EXPECT_NEAR(tap_tone.frequency_hz, kMicAHz, 5);
  EXPECT_GT(tap_tone.tone_share, 0.8);

  a_->audio_transport()->SetRecordedDataMute(false);
  observers->UnRegisterAudioDataObserver(kAudioDataCaptured);
  // The far end takes a moment to come back after a silence.
  auto back = FarEnd();
  for (int i = 0; i < 4 && back.rms < base.rms / 2; ++i) back = FarEnd();
  EXPECT_NEAR(Db(back.rms / base.rms), 0, 2.0);
  std::cout << "far end " << base.rms << ", muted " << muted.rms << "\n";
}

TEST_F(AudioTransportCallTest, ReadWriteTapTwoHalvingHalvesTheFarEnd) {
  ASSERT_NO_FATAL_FAILURE(StartCall());
  const auto base = FarEnd();
  ASSERT_NEAR(base.frequency_hz, kMicAHz, 5);
  auto observers = a_->GetAudioDataObserver();
  Collector halve(0.5f);
  ASSERT_EQ(observers->UpdateAudioDataObserverConfig(kAudioDataPublish,
                                                     MakeAudioDataFormat(1, 48000),
                                                     kAudioDataReadWrite),
            0);
  observers->RegisterAudioDataObserver(kAudioDataPublish, &halve);
  // A loaded machine's sound server may lag the call by more than a reading.
  auto half = FarEnd();
  for (int i = 0; i < 4 && std::abs(Db(half.rms / base.rms) + 6.02) > 2.0; ++i) half = FarEnd();
  observers->UnRegisterAudioDataObserver(kAudioDataPublish);
  EXPECT_NEAR(Db(half.rms / base.rms), -6.02, 2.0) << base.rms << " -> " << half.rms;
  EXPECT_NEAR(half.frequency_hz, kMicAHz, 5);
  std::cout << "tap 2 halving: " << Db(half.rms / base.rms) << " dB\n";
}

TEST_F(AudioTransportCallTest, ExternalSourceIsHeardWithoutMicrophone) {
  ASSERT_NO_FATAL_FAILURE(StartCall());
  ASSERT_NEAR(FarEnd().frequency_hz, kMicAHz, 5);
  auto transport = a_->audio_transport();
  ExternalAudioSourceImpl source(48000, a_config_);
  ASSERT_EQ(a_->audio_device()->StopRecording(), 0);
  ASSERT_EQ(transport->StartExternalSourceAudioCapture(), 0);
  transport->AddCaptureSource(source.mixer_source());
  TonePusher pusher(source);
  const auto heard = FarEnd();
  pusher.Stop();
  transport->RemoveCaptureSource(source.mixer_source());
  ASSERT_EQ(transport->StopExternalSourceAudioCapture(), 0);
  EXPECT_FALSE(a_->audio_device()->Recording());
  EXPECT_NEAR(heard.frequency_hz, 1000, 5);
  EXPECT_GT(heard.tone_share, 0.8);
  EXPECT_GT(heard.rms, 0.01);
}

// A 1 kHz capture source beside A's 440 Hz microphone: both tones on tap 2
// and at the far end; muted, the microphone's tone goes (below -60 dBFS)
// and the source's stays, since the sources are mixed in after the mute.
TEST_F(AudioTransportCallTest, ACaptureSourceIsMixedAfterTheMute) {
  ASSERT_NO_FATAL_FAILURE(StartCall());
  ASSERT_NEAR(FarEnd().frequency_hz, kMicAHz, 5);
  auto transport = a_->audio_transport();
  ExternalAudioSourceImpl source(48000, a_config_);
  transport->AddCaptureSource(source.mixer_source());
  TonePusher pusher(source);
  auto observers = a_->GetAudioDataObserver();
  ASSERT_TRUE(observers);
  Collector tap2;
  ASSERT_EQ(observers->UpdateAudioDataObserverConfig(kAudioDataPublish, MakeAudioDataFormat(1, 48000),
                                                     kAudioDataReadOnly),
            0);
  observers->RegisterAudioDataObserver(kAudioDataPublish, &tap2);
  struct Heard {
    double mic, source;
  };
  auto far_end = [&] {
    std::this_thread::sleep_for(400ms);
    const std::vector<int16_t> tail = testing::HearSink(*rig_, "spkB");
    return Heard{vela::testing::ToneAmplitudeNear(tail, 48000, kMicAHz),
                 vela::testing::ToneAmplitudeNear(tail, 48000, 1000)};
  };
  const Heard both = far_end();
  const auto sent = tap2.kept();
  ASSERT_GE(sent.size(), 24000u);
  const auto sent_tail = std::span(sent).last(24000);
  EXPECT_GT(vela::testing::ToneAmplitudeNear(sent_tail, 48000, kMicAHz), 0.1);
  EXPECT_GT(vela::testing::ToneAmplitudeNear(sent_tail, 48000, 1000), 0.1);
  EXPECT_GT(both.mic, 0.05);
  EXPECT_GT(both.source, 0.05);

  transport->SetRecordedDataMute(true);
  const Heard muted = far_end();
  transport->SetRecordedDataMute(false);
  EXPECT_LT(muted.mic, 0.001) << "-60 dBFS";
  EXPECT_GT(muted.source, both.source / 2);
  observers->UnRegisterAudioDataObserver(kAudioDataPublish);
  pusher.Stop();
  transport->RemoveCaptureSource(source.mixer_source());
  std::cout << "far end: mic " << both.mic << ", source " << both.source << "; muted: mic " << muted.mic
            << ", source " << muted.source << "\n";
}

// "enableAudioRSApi": the receive observer gets A's tone with the SSRC of
// its stream, and nothing once cleared. A's factory, without the switch, has
// no proxy.
TEST_F(AudioTransportCallTest, ReceiveObserverGetsTheToneAndItsSsrc) {
  EXPECT_EQ(a_->audio_receive_observer(), nullptr);
  auto proxy = b_->audio_receive_observer();
  ASSERT_NE(proxy, nullptr);
  class Received : public AudioTapObserver {
   public:
    void OnData(int16_t*, size_t, size_t, size_t, int) override {}
    void OnDataWithSsrc(int16_t* samples, size_t spc, size_t, size_t channels, int rate,
                        uint32_t ssrc) override {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      ssrcs_.push_back(ssrc);
      rate_ = rate;
      for (size_t i = 0; i < spc; ++i) kept_.push_back(samples[i * channels]);
      if (kept_.size() > 96000) kept_.erase(kept_.begin(), kept_.end() - 96000);
    }
    int calls() {
      std::lock_guard<std::mutex> lock(mutex_);
      return calls_;
    }
    std::vector<uint32_t> ssrcs() {
      std::lock_guard<std::mutex> lock(mutex_);
      return ssrcs_;
    }
    std::vector<int16_t> kept() {
      std::lock_guard<std::mutex> lock(mutex_);
      return kept_;
    }
    int rate() {
      std::lock_guard<std::mutex> lock(mutex_);
      return rate_;
    }

   private:
    std::mutex mutex_;
    int calls_ = 0;
    std::vector<uint32_t> ssrcs_;
    std::vector<int16_t> kept_;
    int rate_ = 0;
  } received;
  ASSERT_NO_FATAL_FAILURE(StartCall());
  ASSERT_NEAR(FarEnd().frequency_hz, kMicAHz, 5);
  proxy->SetObserver(&received);
  std::this_thread::sleep_for(1000ms);
  const auto kept = received.kept();
  ASSERT_GE(kept.size(), static_cast<size_t>(received.rate() / 2));
  const auto tone =
      vela::testing::FindDominantTone(std::span(kept).last(static_cast<size_t>(received.rate() / 2)),
                                      received.rate());
  EXPECT_NEAR(tone.frequency_hz, kMicAHz, 5);
  EXPECT_GT(tone.tone_share, 0.8);
  const auto ssrcs = received.ssrcs();
  ASSERT_FALSE(ssrcs.empty());
  EXPECT_NE(ssrcs.front(), 0u);
  EXPECT_EQ(std::count(ssrcs.begin(), ssrcs.end(), ssrcs.front()),
            static_cast<std::ptrdiff_t>(ssrcs.size()))
      << "one received stream";
  proxy->ClearObserver();
  const int calls = received.calls();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received.calls(), calls);
}

// Holds B's playout thread (tap 3 gets each block there before the device
// does) at chosen blocks counted from Arm: the server's stream runs dry, as
// it does when a loaded machine keeps the device's writes back, and the
// sink plays silence until the late blocks come; the stream's audio is
// delayed by that long, not lost.
class PlayoutStaller : public RawAudioDataObserver {
 public:
  struct Stall {
    int block;
    std::chrono::milliseconds length;
  };
  explicit PlayoutStaller(std::vector<Stall> stalls) : stalls_(std::move(stalls)) {}
  void Arm() { blocks_.store(0); }
  void OnAudioData(int32_t, int16_t*, size_t, size_t, size_t, int) override {
    const int block = blocks_.load();
    if (block < 0) return;
    blocks_.store(block + 1);
    for (const Stall& stall : stalls_)
      if (stall.block == block) std::this_thread::sleep_for(stall.length);
  }
  void OnAudioDataWithUid(int32_t, int16_t*, size_t, size_t, size_t, int,
                          const std::string&) override {}

 private:
  const std::vector<Stall> stalls_;
  std::atomic<int> blocks_{-1};
};

struct UnderflowCase {
  const char* name;
  // Counted from the first block played after the restart. The block that
  // arms the sweep (the first after the restarted microphone's first block:
  // block 0 or a few after) counts as the first of its 150, so the sweep
  // starts in block 149 or a few after.
  std::vector<PlayoutStaller::Stall> stalls;
};

// "ultrasonicConfig" {enable, delay 1500} on B, whose speaker's monitor is
// recorded across a restart of its recording and then its playout: the
// first block played after it (A's tone coming back) arms the sweep, which
// sounds 1.5 s of played audio later, 80 ms of 18-22 kHz, once; the band
// below 17 kHz stays as it was. The case's stalls of B's playout make the
// stream run dry on the way.
class AudioTransportUltrasonicCallTest : public AudioTransportCallTest,
                                         public ::testing::WithParamInterface<UnderflowCase> {
 protected:
  // A server at PulseAudio's own 44.1 kHz resamples the device's stream and
  // takes the sweep's upper half away (22 kHz came 42 dB under 18 kHz).
  AudioTransportUltrasonicCallTest() { rig_options_.default_rate_hz = 48000; }
  void ConfigureB(MvxConfig& config) override {
    config.UpdateGrayConfig("enable_audio_share_with_ultrasonic", true);
    config.WithLock([](MvxConfig& c) {
      c.ultrasonic_config_.enable = true;
      c.ultrasonic_config_.delay = 1500;
    });
  }
};

// `x` through `passes` second differences (a high-pass: A's 440 Hz tone
// falls by about 50 dB a pass against 18 kHz) or binomial smoothings (a
// low-pass: the sweep falls by 17 dB a pass).
std::vector<double> Filtered(std::span<const int16_t> x, bool high, int passes) {
  std::vector<double> y(x.begin(), x.end());
  for (int p = 0; p < passes; ++p) {
    std::vector<double> z(y.size(), 0.0);
    for (size_t i = 2; i < y.size(); ++i)
      z[i] = high ? y[i] - 2 * y[i - 1] + y[i - 2] : (y[i] + 2 * y[i - 1] + y[i - 2]) / 4;
    y = std::move(z);
  }
  return y;
}

// Root mean square of each `window` samples of `x`.
std::vector<double> Envelope(const std::vector<double>& x, size_t window) {
  std::vector<double> out;
  for (size_t at = 0; at + window <= x.size(); at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i) sum += x[i] * x[i];
    out.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  return out;
}

// [first, last) windows of each run of `env` above `threshold`.
std::vector<std::pair<size_t, size_t>> Runs(const std::vector<double>& env, double threshold) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < env.size(); ++i) {
    if (env[i] <= threshold) continue;
    size_t end = i;
    while (end < env.size() && env[end] > threshold) ++end;
    runs.emplace_back(i, end);
    i = end;
  }
  return runs;
}

// The runs of `x` from `first` on (past the silence `first` starts in) of
// at least `length` samples within `floor` of zero, as [first, last).
std::vector<std::pair<size_t, size_t>> Silences(std::span<const int16_t> x, size_t first, double floor,
                                                size_t length) {
  auto silent = [&](size_t i) { return std::abs(static_cast<double>(x[i])) <= floor; };
  size_t i = first;
  while (i < x.size() && silent(i)) ++i;
  std::vector<std::pair<size_t, size_t>> runs;
  while (i < x.size()) {
    if (!silent(i)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < x.size() && silent(end)) ++end;
    if (end - i >= length) runs.emplace_back(i, end);
    i = end;
  }
  return runs;
}

TEST_P(AudioTransportUltrasonicCallTest, ARestartPlaysTheSweepOnceOneAndAHalfSecondsLater) {
  ASSERT_NO_FATAL_FAILURE(StartCall());
  ASSERT_NEAR(FarEnd().frequency_hz, kMicAHz, 5);
  // The call's own start armed a sweep too: let it pass.
  std::this_thread::sleep_for(1500ms);
  webrtc::AudioDeviceModule* adm = b_->audio_device();
  auto observers = b_->GetAudioDataObserver();
  ASSERT_TRUE(observers);
  PlayoutStaller staller(GetParam().stalls);
  ASSERT_EQ(observers->UpdateAudioDataObserverConfig(kAudioDataPlayback, MakeAudioDataFormat(1, 48000),
                                                     kAudioDataReadOnly),
            0);
  observers->RegisterAudioDataObserver(kAudioDataPlayback, &staller);
  std::optional<std::vector<int16_t>> heard;
  std::string error;
  std::thread recorder([&] { heard = rig_->Record("spkB.monitor", 5000ms, 1, &error); });
  // Also when the restart fails: the recording ends and the staller
  // leaves tap 3 before they go.
  struct Finish {
    std::function<void()> run;
    ~Finish() { run(); }
  } finish{[&] {
    if (!recorder.joinable()) return;
    recorder.join();
    observers->UnRegisterAudioDataObserver(kAudioDataPlayback);
  }};
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(adm->StopPlayout(), 0);
  ASSERT_EQ(adm->StopRecording(), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  staller.Arm();
  ASSERT_EQ(adm->StartPlayout(), 0);
  finish.run();
  ASSERT_TRUE(heard) << error;
  constexpr size_t kMs = 48;
  ASSERT_GE(heard->size(), 4000 * kMs);

  // The restart's gap: the last run of silent milliseconds before the
  // sweep's time; playout comes back at its end.
  const std::vector<double> level = Envelope(Filtered(*heard, false, 0), kMs);
  const double steady = *std::max_element(level.begin(), level.end());
  std::vector<std::pair<size_t, size_t>> quiet;
  {
    std::vector<double> silent(level.size());
    for (size_t i = 0; i < level.size(); ++i) silent[i] = level[i] < steady / 100 ? 1.0 : 0.0;
    for (const auto& run : Runs(silent, 0.5))
      if (run.second - run.first >= 100) quiet.push_back(run);
  }
  ASSERT_EQ(quiet.size(), 1u) << "one gap of 100 ms or more: the restart";
  const size_t back_ms = quiet[0].second;

  // Underflows after the restart: the server's stream ran dry and the sink
  // played silence inside the steady tone (half a millisecond or more under
  // a hundredth of its level, where the tone spends no two samples); what
  // the device wrote next came that much later. With them cut out the
  // recording is the played stream, in which the sweep's delay, its length
  // and the band below it are measured.
  const auto underflows = Silences(*heard, back_ms * kMs, steady / 100, kMs / 2);
  std::vector<int16_t> played;
  played.reserve(heard->size());
  std::vector<size_t> splices;  // where a cut joins two parts of `played`
  size_t kept = 0;
  std::cout << "underflows:";
  for (const auto& [first, last] : underflows) {
    played.insert(played.end(), heard->begin() + static_cast<std::ptrdiff_t>(kept),
                  heard->begin() + static_cast<std::ptrdiff_t>(first));
    splices.push_back(played.size());
    kept = last;
    std::cout << " " << static_cast<double>(last - first) / kMs << " ms at "
              << static_cast<double>(first) / kMs << " ms";
  }
  played.insert(played.end(), heard->begin() + static_cast<std::ptrdiff_t>(kept), heard->end());
  std::cout << (underflows.empty() ? " none" : "") << std::endl;
  if (!GetParam().stalls.empty()) {
    EXPECT_FALSE(underflows.empty()) << "the stalls ran the stream dry";
  }
  ASSERT_GE(played.size(), 4000 * kMs);

  // The stop and the start click (a step, a millisecond of every band):
  // not a sweep.
  std::vector<double> high = Envelope(Filtered(played, true, 2), kMs);
  for (const size_t edge : {quiet[0].first, back_ms})
    for (size_t i = edge > 3 ? edge - 3 : 0; i < std::min(edge + 3, high.size()); ++i) high[i] = 0;
  const double loudest = *std::max_element(high.begin() + back_ms, high.end());
  // An underflow's cut clicks too (a millisecond or two of every band); a
  // sweep, once or twice, is tens of milliseconds.
  std::vector<std::pair<size_t, size_t>> sweeps;
  std::cout << "restart gap " << quiet[0].first << "-" << back_ms << " ms;";
  for (const auto& run : Runs(high, loudest / 4)) {
    const bool click = run.second - run.first < 10;
    std::cout << (click ? " a click at " : " 18-22 kHz at ") << run.first << "-" << run.second << " ms";
    if (!click) sweeps.push_back(run);
  }
  std::cout << std::endl;
  ASSERT_EQ(sweeps.size(), 1u) << "the sweep once";
  const auto [from, to] = sweeps[0];
  EXPECT_NEAR(static_cast<double>(to - from), 80, 2);
  EXPECT_NEAR(static_cast<double>(from - back_ms), 1500, 30);
  // Below 17 kHz: the 80 ms under the sweep against the 80 ms before it
  // and after it.
  ASSERT_GE(from, back_ms + 200);
  ASSERT_LE(to + 80, played.size() / kMs);
  const std::vector<double> low = Filtered(played, false, 4);
  auto low_rms = [&](size_t first_ms) {
    const std::vector<double> part(low.begin() + first_ms * kMs, low.begin() + (first_ms + 80) * kMs);
    return Envelope(part, part.size())[0];
  };
  const double during = low_rms(from), before = low_rms(from - 80), after = low_rms(to);
  std::cout << "below 17 kHz: before " << before << ", during " << during << ", after " << after << std::endl;
  EXPECT_NEAR(Db(during / before), 0, 0.5);
  EXPECT_NEAR(Db(during / after), 0, 0.5);
  // A's tone under it, read between the cuts: the tone on the two sides of
  // a cut underflow need not join in phase, and a jump inside the 80 ms
  // moves the reading by up to 12 Hz: each stretch of 30 ms or more is read
  // on its own (one cut leaves at least 40 ms on one side).
  std::vector<size_t> bounds{from * kMs};
  for (const size_t at : splices)
    if (at > bounds.front() && at < (from + 80) * kMs) bounds.push_back(at);
  bounds.push_back((from + 80) * kMs);
  int read = 0;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    if (bounds[i + 1] - bounds[i] < 30 * kMs) continue;
    const std::span<const int16_t> under(played.data() + bounds[i], bounds[i + 1] - bounds[i]);
    const double hz = vela::testing::FindDominantTone(under, 48000).frequency_hz;
    std::cout << "under the sweep at " << bounds[i] / kMs << "-" << bounds[i + 1] / kMs << " ms: " << hz << " Hz"
              << std::endl;
    EXPECT_NEAR(hz, kMicAHz, 5);
    ++read;
  }
  EXPECT_GE(read, 1) << "no 30 ms under the sweep without a cut";
}

INSTANTIATE_TEST_SUITE_P(
    Underflows, AudioTransportUltrasonicCallTest,
    ::testing::Values(UnderflowCase{"None", {}},
                      UnderflowCase{"OnTheWayAndJustBeforeTheSweep", {{50, 60ms}, {147, 40ms}}},
                      UnderflowCase{"InTheSweep", {{154, 40ms}}}),
    [](const ::testing::TestParamInfo<UnderflowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::base
