// The application's own audio end to end, through the public API of an
// engine made by RtcEngine::Create on the devices of a private PulseAudio
// server (null sink "spk", microphone "mic"; or a server without any sink):
// raw observers at the five positions, external capture and render, custom
// capture and render, and the playout pump without a playout device. The
// far end is a plain peer connection on 127.0.0.1 receiving a track of the
// engine's own peer-connection factory, and sending its own tone back.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <string.h>

#include "testing/pulse_rig/pulse_rig_platform.h"
#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/factory/zuv_factory.h"
#include "src/publish/engine_audio_io.h"
#include "src/publish/engine_publish_subscribe_impl.h"
#include "testing/common/engine_audio_call.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"

namespace vela::publish_e2e {
namespace {

using vela::testing::EngineAudioCall;
using vela::testing::PulseRig;
using Clock = std::chrono::steady_clock;
using vela::rtc::RtcEngineAudioFrame;
using vela::rtc::RtcEngineAudioFrameObserver;
using vela::testing::PulseRigOptions;

constexpr char kSpeaker[] = "spk";
constexpr char kMicrophone[] = "mic";
constexpr int kFarEndHz = 523;
constexpr int kPushHz = 1000;
constexpr double kHeard = 0.02;  // far-end RMS of a tone
constexpr double kSilent = 0.003;

// Threads of this process whose name starts with `prefix`.
int ThreadsNamed(const std::string& prefix) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name.rfind(prefix, 0) == 0;
  }
  closedir(dir);
  return n;
}

// Calls `tick` every `period` on a thread of its own until destroyed.
class Pacer {
 public:
  Pacer(std::chrono::milliseconds period, std::function<void()> tick)
      : thread_([this, period, tick = std::move(tick)] {
          auto next = Clock::now();
          while (!stop_) {
            tick();
            next += period;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Pacer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A continuous tone cut into frames of `ms` at `rate` and `channels`.
class ToneFrames {
 public:
  ToneFrames(int hz, int rate, int channels, int ms) : hz_(hz), rate_(rate), channels_(channels), ms_(ms) {}
  RtcEngineAudioFrame* Next() {
    const size_t n = static_cast<size_t>(rate_) * ms_ / 1000;
    const auto mono = vela::testing::MakeTone(hz_, 0.5, rate_, n, 2 * M_PI * hz_ * at_ / rate_);
    at_ += n;
    pcm_.resize(n * channels_);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < channels_; ++c) pcm_[i * channels_ + c] = mono[i];
    frame_.bytesPerSample = 2;
    frame_.samplesPerSec = rate_;
    frame_.channels = channels_;
    frame_.samples = static_cast<int32_t>(n);
    frame_.buffer = pcm_.data();
    return &frame_;
  }

 private:
  const int hz_, rate_, channels_, ms_;
  size_t at_ = 0;
  std::vector<int16_t> pcm_;
  RtcEngineAudioFrame frame_;
};

// What an observer saw per method: frame count and the last format.
class FrameLog : public RtcEngineAudioFrameObserver {
 public:
  struct Seen {
    int frames = 0;
    int rate = 0, channels = 0, samples = 0, bytes = 0;
    std::string uid;
    int64_t timestamp = 0;
  };
  explicit FrameLog(std::string name = "", std::vector<std::string>* order = nullptr, std::mutex* order_mutex = nullptr)
      : name_(std::move(name)), order_(order), order_mutex_(order_mutex) {}

  void OnRemoteUserAudioFrame(const char* uid, RtcEngineAudioFrame& f) override { Take("remote", f, uid); }
  void OnPlaybackAudioFrame(RtcEngineAudioFrame& f) override { Take("playback", f); }
  void OnCapturedAudioFrame(RtcEngineAudioFrame& f) override { Take("captured", f); }
  void OnProcessCapturedAudioFrame(RtcEngineAudioFrame& f) override { Take("processed", f); }
  void OnPublishAudioFrame(RtcEngineAudioFrame& f) override { Take("publish", f); }

  Seen Get(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_[method];
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }
  using Hook = std::function<void(const std::string& method, RtcEngineAudioFrame&)>;
  // Called after each frame is logged; set while frames arrive on the
  // engine's audio threads.
  void SetHook(Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  void Take(const char* method, RtcEngineAudioFrame& f, const char* uid = "") {
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Seen& s = seen_[method];
      ++s.frames;
      s.rate = f.samplesPerSec;
      s.channels = f.channels;
      s.samples = f.samples;
      s.bytes = f.bytesPerSample;
      s.uid = uid;
      s.timestamp = f.timestamp;
      hook = hook_;
    }
    if (order_) {
      std::lock_guard<std::mutex> lock(*order_mutex_);
      order_->push_back(name_ + ":" + method);
    }
    if (hook) hook(method, f);
  }
  std::mutex mutex_;
  std::map<std::string, Seen> seen_;
  Hook hook_;  // guarded by mutex_
  const std::string name_;
  std::vector<std::string>* const order_;
  std::mutex* const order_mutex_;
};

class AudioIoE2eTest : public ::testing::Test {
 protected:
  void TearDown() override {
    call_.reset();
    if (engine_) RtcEngine::Destroy(engine_);
    engine_ = nullptr;
    vela::testing::StopPlatformPulse(rig_);
  }

  // The private PulseAudio server (with "spk" and "mic", or without any
  // sink) and an engine on its devices. False with skip_why_ without one.
  bool Start(bool with_sink) {
    PulseRigOptions options;
    if (with_sink) {
      options.sinks = {kSpeaker};
      options.microphones = {kMicrophone};
    } else {
      options.sine_sources = {{kMicrophone, 700}};
    }
    rig_ = vela::testing::StartPlatformPulse(options, with_sink ? kSpeaker : "", kMicrophone, &skip_why_);
    if (!rig_)
      return false;
    StageWorkDir();
    EngineTap::Install();
    engine_ = RtcEngine::Create(vela::e2e::kDefaultPathExtras);
    if (!engine_) {
      skip_why_ = "no engine";
      return false;
    }
    const EngineTap::Made made = EngineTap::Last();
    impl_ = made.engine.lock();
    publish_ = std::dynamic_pointer_cast<vela::rtc::EnginePublishSubscribeImpl>(made.publish.lock());
    return impl_ && publish_;
  }

  // The call to the far end with a track of the engine's factory.
  bool Connect(bool far_end_sends) {
    auto zuv = impl_->GetZuvFactory();
    auto pcd = zuv ? zuv->GetPeerConnectionDependencyFactory() : nullptr;
    if (!pcd) return false;
    auto track = pcd->CreateLocalAudioTrack("vela_audio_io_e2e", true);
    std::string why;
    call_ = EngineAudioCall::Start(*pcd, track, nullptr, {.sends = far_end_sends, .tone_hz = kFarEndHz}, &why);
    EXPECT_NE(call_, nullptr) << why;
    return call_ != nullptr;
  }

  // The far end's level averaged over `ms`.
  double FarEndLevel(int ms = 600) {
    double sum = 0;
    const int n = ms / 50;
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sum += call_->FarEndLevel();
    }
    return sum / n;
  }

  vela::testing::ToneReading HearSpeaker() { return vela::testing::HearSink(*rig_, kSpeaker, 800, 400); }

  vela::rtc::EngineAudioIo& io() { return *publish_->audio_io(); }

  std::unique_ptr<PulseRig> rig_;
  std::string skip_why_;
  RtcEngine* engine_ = nullptr;
  std::shared_ptr<RtcEngineImpl> impl_;
  std::shared_ptr<vela::rtc::EnginePublishSubscribeImpl> publish_;
  std::unique_ptr<EngineAudioCall> call_;
};

// The five positions arrive in the configured format (rate index and
// channels), two observers see each frame in registration order, and an
// observer that registers and clears from inside its callback returns at
// once.
TEST_F(AudioIoE2eTest, PositionsArriveInTheConfiguredFormat) {
  if (!Start(true)) GTEST_SKIP() << skip_why_;
  auto tone = rig_->PlayTone(PulseRig::FeedOf(kMicrophone), {.hz = 700});
  ASSERT_TRUE(Connect(true));
  // The far end's audio is user "far" for the remote position.
  uint32_t ssrc = 0;
  ASSERT_TRUE(Eventually([&] { return (ssrc = call_->ReceivedSsrc()) != 0; }, 8000));
  impl_->GetZuvFactory()->GetAudioDataObserver()->AddRemoteAudioSourceSsrcUid(ssrc, "far");

  std::mutex order_mutex;
  std::vector<std::string> order;
  FrameLog a("a", &order, &order_mutex);
  FrameLog b("b", &order, &order_mutex);
  ASSERT_EQ(engine_->RegisterAudioFrameObserver(&a), 0);
  ASSERT_EQ(engine_->RegisterAudioFrameObserver(&b), 0);
  const int rates[] = {8000, 16000, 32000, 44100, 48000};
  const char* methods[] = {"captured", "processed", "publish", "playback", "remote"};
  // Every position flows (default format) before the table starts.
  ASSERT_EQ(engine_->EnableAudioFrameObserver(true, 0x1F), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const char* m : methods)
          if (a.Get(m).frames == 0) return false;
        return true;
      },
      8000));
  for (int index = 0; index < 5; ++index) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << rates[index] << " Hz, " << channels << " channel(s)");
      vela::rtc::RtcEngineAudioFrameObserverConfig config;
      config.sampleRate = index;
      config.channels = channels;
      ASSERT_EQ(engine_->EnableAudioFrameObserver(true, 0x1F, config), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      a.Reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (const char* m : methods) {
        const FrameLog::Seen s = a.Get(m);
        EXPECT_GE(s.frames, 10) << m;
        EXPECT_EQ(s.rate, rates[index]) << m;
        EXPECT_EQ(s.channels, channels) << m;
        EXPECT_EQ(s.samples, rates[index] / 100) << m;
        EXPECT_EQ(s.bytes, 2) << m;
        EXPECT_GT(s.timestamp, 0) << m;
      }
      EXPECT_EQ(a.Get("remote").uid, "far");
    }
  }
  // Playback alone: each frame reaches a, then b.
  ASSERT_EQ(engine_->EnableAudioFrameObserver(false, 0x17), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(order_mutex);
    order.clear();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(order_mutex);
    ASSERT_GE(order.size(), 20u);
    for (size_t i = 0; i + 1 < order.size(); i += 2) {
      ASSERT_EQ(order[i], "a:playback") << i;
      ASSERT_EQ(order[i + 1], "b:playback") << i;
    }
  }

  // From inside a callback: register another observer, then clear all.
  FrameLog late;
  std::atomic<int> calls{0};
  std::atomic<int64_t> took_us{-1};
  a.SetHook([&](const std::string& method, RtcEngineAudioFrame&) {
    if (method != "playback" || calls++ != 0) return;
    const auto start = Clock::now();
    engine_->RegisterAudioFrameObserver(&late);
    engine_->RegisterAudioFrameObserver(nullptr);
    took_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  });
  ASSERT_TRUE(Eventually([&] { return took_us.load() >= 0; }, 3000));
  EXPECT_LT(took_us.load(), 50000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(b.Get("playback").frames, 0);
  EXPECT_EQ(late.Get("playback").frames, 0);
  // The delivery that cleared the list from inside went on to b; a clear
  // from this thread waits for it to end before the logs and the order go.
  EXPECT_EQ(engine_->RegisterAudioFrameObserver(nullptr), 0);
  a.SetHook(nullptr);
}

// A read-write observer that zeroes the published audio (position 0x04)
// silences the far end; with the observer gone the tone is back.
TEST_F(AudioIoE2eTest, ReadWriteObserverZeroingThePublishedAudioSilencesTheFarEnd) {
  if (!Start(true)) GTEST_SKIP() << skip_why_;
  auto tone = rig_->PlayTone(PulseRig::FeedOf(kMicrophone), {.hz = 700});
  ASSERT_TRUE(Connect(false));
  ASSERT_TRUE(Eventually([&] { return call_->FarEndLevel() > kHeard; }, 8000)) << call_->FarEndLevel();
  FrameLog zeroing;
  zeroing.SetHook([](const std::string& method, RtcEngineAudioFrame& f) {
    if (method == "publish") memset(f.buffer, 0, static_cast<size_t>(f.samples) * f.channels * 2);
  });
  ASSERT_EQ(engine_->RegisterAudioFrameObserver(&zeroing), 0);
  vela::rtc::RtcEngineAudioFrameObserverConfig config;
  config.sampleRate = 4;
  config.channels = 1;
  config.mode = 1;
  ASSERT_EQ(engine_->EnableAudioFrameObserver(true, 0x04, config), 0);
  // The zeroed audio reaches the far end after the call's own delay (its
  // jitter buffer's, which grows on a loaded host): the silence is awaited,
  // as the tone's return is below.
  double level = 1;
  EXPECT_TRUE(Eventually([&] { return (level = FarEndLevel()) < kSilent; }, 5000)) << level;
  EXPECT_GT(zeroing.Get("publish").frames, 0);
  ASSERT_EQ(engine_->RegisterAudioFrameObserver(nullptr), 0);
  EXPECT_TRUE(Eventually([&] { return call_->FarEndLevel() > kHeard; }, 5000)) << call_->FarEndLevel();
}

// External capture: a 1 kHz tone pushed 25 ms at a time is heard at the far
// end (a push gives two 10 ms blocks and keeps 240 samples); pushed faster
// than it plays, the source fills up (17236225) and the same frame goes in
// once it drained. External render: the tone is heard at "spk".
TEST_F(AudioIoE2eTest, ExternalCaptureAndRenderAreHeard) {
  if (!Start(true)) GTEST_SKIP() << skip_why_;
  ASSERT_TRUE(Connect(false));
  ASSERT_EQ(engine_->SetExternalAudioSource(true, 48000, 1), 0);
  ToneFrames frames(kPushHz, 48000, 1, 25);
  ASSERT_EQ(engine_->PushExternalAudioFrame(frames.Next()), 0);
  EXPECT_EQ(io().external_buffered(), 240u);
  {
    std::atomic<int> refused{0};
    Pacer pacer(std::chrono::milliseconds(25), [&] {
      if (engine_->PushExternalAudioFrame(frames.Next()) != 0) ++refused;
    });
    EXPECT_TRUE(Eventually([&] { return call_->FarEndLevel() > kHeard; }, 8000)) << call_->FarEndLevel();
    EXPECT_EQ(refused.load(), 0);
  }
  // As fast as it goes: the source's queue fills.
  int result = 0;
  RtcEngineAudioFrame* frame = nullptr;
  for (int i = 0; i < 10000 && result == 0; ++i) result = engine_->PushExternalAudioFrame(frame = frames.Next());
  ASSERT_EQ(result, 17236225);
  ASSERT_TRUE(Eventually([&] { return engine_->PushExternalAudioFrame(frame) == 0; }, 10000));
  ASSERT_EQ(engine_->SetExternalAudioSource(false, 0, 0), 0);

  ASSERT_EQ(engine_->SetExternalAudioRender(true, 48000, 2), 0);
  ToneFrames render(kPushHz, 48000, 2, 10);
  Pacer pacer(std::chrono::milliseconds(10), [&] { engine_->PushExternalAudioRenderFrame(render.Next()); });
  vela::testing::ToneReading heard;
  for (int i = 0; i < 4 && std::abs(heard.frequency_hz - kPushHz) > 5; ++i) heard = HearSpeaker();
  EXPECT_NEAR(heard.frequency_hz, kPushHz, 5);
  EXPECT_GT(heard.rms, 0.05);
}

// Custom capture replaces the microphone and is heard at the far end;
// custom render hands the far end's tone to the application, whole, while
// "spk" stays silent. Both are enabled before the call, the only order an
// application can use: the call's receiving stream then asks the engine's
// audio state to start the playout device, which would pull half the audio.
TEST_F(AudioIoE2eTest, CustomCaptureAndRenderReplaceTheDevices) {
  if (!Start(true)) GTEST_SKIP() << skip_why_;
  ASSERT_EQ(engine_->EnableCustomAudioCapture(true), 0);
  ASSERT_EQ(engine_->EnableCustomAudioRender(true), 0);
  ASSERT_TRUE(Connect(true));
  ToneFrames capture(kPushHz, 16000, 1, 10);
  std::mutex pulled_mutex;
  std::vector<int16_t> pulled;
  std::vector<int16_t> block(480 * 2);
  std::atomic<int> pull_failures{0};
  Pacer pacer(std::chrono::milliseconds(10), [&] {
    engine_->PushCustomAudioCaptureFrame(capture.Next());
    RtcEngineAudioFrame f;
    f.bytesPerSample = 2;
    f.samplesPerSec = 48000;
    f.channels = 2;
    f.samples = 480;
    f.buffer = block.data();
    if (engine_->PullCustomAudioRenderFrame(&f) != 0) ++pull_failures;
    std::lock_guard<std::mutex> lock(pulled_mutex);
    pulled.insert(pulled.end(), block.begin(), block.end());
  });
  EXPECT_TRUE(Eventually([&] { return call_->FarEndLevel() > kHeard; }, 8000)) << call_->FarEndLevel();
  // The call's sending stream did not open the microphone: its blocks would
  // interleave with the pushed ones in the transport.
  EXPECT_FALSE(impl_->GetZuvFactory()->GetPeerConnectionDependencyFactory()->audio_device()->Recording())
      << "the microphone stays closed";
  // The left channel of what was pulled from sample `from` on.
  auto pulled_left = [&](size_t from) {
    std::lock_guard<std::mutex> lock(pulled_mutex);
    from = std::min(from, pulled.size()) & ~size_t{1};
    return vela::testing::ExtractChannel(std::span<const int16_t>(pulled).subspan(from), 2, 0);
  };
  auto pulled_size = [&] {
    std::lock_guard<std::mutex> lock(pulled_mutex);
    return pulled.size();
  };
  ASSERT_TRUE(Eventually(
      [&] {
        const size_t n = pulled_size();
        return n >= 9600 && vela::testing::ToneAmplitudeNear(pulled_left(n - 9600), 48000, kFarEndHz) > 0.05;
      },
      8000))
      << "the far end's tone never reached the custom render";
  // Two seconds pulled once the tone flows.
  const size_t mark = pulled_size();
  ASSERT_TRUE(Eventually([&] { return pulled_size() >= mark + 2 * 96000; }, 5000));
  std::vector<int16_t> left = pulled_left(mark);
  left.resize(96000);
  const auto tone = vela::testing::FindDominantTone(left, 48000, 100, 4000);
  EXPECT_NEAR(tone.frequency_hz, kFarEndHz, 5);
  const double whole = vela::testing::ToneAmplitudeNear(left, 48000, kFarEndHz);
  // The far end's tone, whole, comes out of the engine at about 0.1 of full
  // scale. A second puller (the playout device) takes its share of every
  // 10 ms: what the application gets fades and breaks up.
  constexpr double kWholeTone = 0.1;
  int toned = 0;
  double weakest = 1;
  for (size_t at = 0; at + 480 <= left.size(); at += 480) {
    const double block = vela::testing::ToneAmplitudeNear(std::span<const int16_t>(left).subspan(at, 480), 48000,
                                                          kFarEndHz, 50);
    weakest = std::min(weakest, block);
    toned += block > 0.5 * kWholeTone;
  }
  std::printf("custom render: tone %.1f Hz, amplitude %.3f, blocks with the tone %d/200, weakest %.3f\n",
              tone.frequency_hz, whole, toned, weakest);
  EXPECT_GT(whole, 0.7 * kWholeTone);
  EXPECT_GE(toned, 198);
  EXPECT_EQ(pull_failures.load(), 0);
  EXPECT_LT(HearSpeaker().rms, kSilent) << "the playout device stays idle";
}

// Without any sink: an observer starts "custom_adm_play_thread" and the far
// end's frames keep coming; clearing stops it, but never the application's
// own custom render.
TEST_F(AudioIoE2eTest, WithoutASinkThePumpKeepsRemoteAudioFlowing) {
  if (!Start(false)) GTEST_SKIP() << skip_why_;
  ASSERT_EQ(rig_->Pactl({"list", "short", "sinks"}).value_or("x"), "");
  ASSERT_TRUE(Connect(true));
  const std::string pump = std::string("custom_adm_play_thread").substr(0, 15);
  ASSERT_EQ(ThreadsNamed(pump), 0);
  FrameLog log;
  ASSERT_EQ(engine_->RegisterAudioFrameObserver(&log), 0);
  // The thread names itself once it runs.
  EXPECT_TRUE(Eventually([&] { return ThreadsNamed(pump) == 1; }, 2000));
  ASSERT_EQ(engine_->EnableAudioFrameObserver(true, 0x08), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  log.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GE(log.Get("playback").frames, 30);
  ASSERT_EQ(engine_->RegisterAudioFrameObserver(nullptr), 0);
  EXPECT_EQ(ThreadsNamed(pump), 0);

  // The application's custom render survives the pump's end.
  ASSERT_EQ(engine_->EnableCustomAudioRender(true), 0);
  ASSERT_EQ(engine_->RegisterAudioFrameObserver(&log), 0);
  EXPECT_TRUE(Eventually([&] { return ThreadsNamed(pump) == 1; }, 2000));
  ASSERT_EQ(engine_->RegisterAudioFrameObserver(nullptr), 0);
  EXPECT_EQ(ThreadsNamed(pump), 0);
  std::vector<int16_t> block(480 * 2);
  RtcEngineAudioFrame f;
  f.bytesPerSample = 2;
  f.samplesPerSec = 48000;
  f.channels = 2;
  f.samples = 480;
  f.buffer = block.data();
  EXPECT_EQ(engine_->PullCustomAudioRenderFrame(&f), 0);
  ASSERT_EQ(engine_->EnableCustomAudioRender(false), 0);
}

}  // namespace
}  // namespace vela::publish_e2e
