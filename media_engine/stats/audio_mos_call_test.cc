// The playout MOS on a real call between two dependency factories on
// 127.0.0.1: the caller's test device captures a half-scale 440 Hz tone,
// the callee's plays what it receives in real time. Only the callee has
// "audioVelaMosConfig" on; each factory has a registry set as a conference
// client sets it at join, collected every 500 ms:
// - the callee's "audio_mos" source gives one "stats" event per 501 played
//   frames (5 s after measuring starts, then 5.01 s apart), the first
//   estimator's "seg_type" -1, the second's class under
//   "audioVelaMosConfigV2"; the caller, switch off, has neither an analyser
//   nor a source;
// - an estimator held for the whole call never holds up playout: from the
//   remote stream's pull in the mixer (tap 4) to the block leaving for the
//   device (tap 3), each playout request stays under 5 ms while the analyser
//   drops what it cannot queue, and the callee keeps playing the tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/audio_processing/mos/playout_mos_analyzer.h"
#include "media_engine/audio_processing/mos/vela_mos_impl.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_test_util.h"
#include "testing/common/sanitized_build.h"
#include "testing/common/thread_switches.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/event.h"
#include "sdk/base/audio_transport/audio_transport.h"

namespace vela::media {
namespace audio_mos_call_test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kWindowMs = 5010;  // 501 frames of 10 ms

std::shared_ptr<MvxConfig> ConfigOf(const std::string& json) {
  auto config = std::make_shared<MvxConfig>();
  if (!json.empty()) config->UpdateConfig(json);
  return config;
}

// Collects the events of "audio_mos" from `registry` every 500 ms for `run`.
std::vector<StatsEvent> CollectFor(WebrtcStatistics& registry, std::chrono::milliseconds run) {
  std::vector<StatsEvent> events;
  const auto end = std::chrono::steady_clock::now() + run;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(500ms);
    for (StatsEvent& e : CollectEvents(registry, "audio_mos", WebrtcStatistics::kSharedId)) events.push_back(std::move(e));
  }
  return events;
}

TEST(AudioMosCallTest, ThePlayedToneIsJudgedEveryFiveSecondsByTheChosenEstimator) {
  const struct {
    const char* name;
    std::string config;
    int seg_type;
  } rows[] = {
      {"first estimator", R"({"audioVelaMosConfig":{"velaMos":true}})", -1},
      // No field detector: no frame is speech, so the steady tone is noise
      // (class 1, its MOS from the level).
      {"second estimator", R"({"audioVelaMosConfig":{"velaMos":true},"audioVelaMosConfigV2":{"velaMos":true}})", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StatsCallRig rig(AudioDeviceChoice::kTest, std::make_shared<MvxConfig>(), 440, 0.5, nullptr, ConfigOf(row.config));
    ASSERT_TRUE(rig.caller && rig.callee);
    auto caller_registry = std::make_shared<WebrtcStatistics>();
    auto callee_registry = std::make_shared<WebrtcStatistics>();
    rig.caller->SetStatisticsRegistry(caller_registry);
    rig.callee->SetStatisticsRegistry(callee_registry);
    ASSERT_TRUE(rig.callee->audio_transport());
    PlayoutMosAnalyzer* analyzer = rig.callee->audio_transport()->mos_analyzer();
    ASSERT_NE(analyzer, nullptr);
    EXPECT_EQ(rig.caller->audio_transport()->mos_analyzer(), nullptr);
    EXPECT_EQ(callee_registry->SourceCount("audio_mos"), 1u);
    EXPECT_EQ(caller_registry->SourceCount("audio_mos"), 0u);

    rig.AddStream("mos");
    ASSERT_NO_FATAL_FAILURE(rig.Connect(zuv::base::testing::StreamCall::Options(), 15000));
    const std::vector<StatsEvent> events = CollectFor(*callee_registry, 11500ms);
    const int64_t start_ms = analyzer->stats_source()->measure_start_ms();
    ASSERT_NE(start_ms, -1);
    ASSERT_GE(events.size(), 2u);
    ASSERT_LE(events.size(), 3u);
    std::cout << row.name << ": first window after " << events[0].time_ms - start_ms << " ms, then";
    for (size_t i = 0; i < events.size(); ++i) {
      const Json::Value& a = events[i].attributes;
      EXPECT_EQ(events[i].event, "stats");
      EXPECT_EQ(a["attr_seg_type"].asInt(), row.seg_type) << i;
      const int mos = a["attr_mos"].asInt();
      EXPECT_TRUE(mos == -100 || (mos >= 100 && mos <= 500)) << mos;
      if (i > 0) {
        const int64_t gap = events[i].time_ms - events[i - 1].time_ms;
        std::cout << " " << gap;
        EXPECT_NEAR(static_cast<double>(gap), kWindowMs, 300) << i;
      }
      std::cout << " (mos " << mos << ")";
    }
    std::cout << std::endl;
    // Playout starts before the call's audio arrives; measuring starts with
    // the first played frame, which the first window's 501 include.
    EXPECT_NEAR(static_cast<double>(events[0].time_ms - start_ms), kWindowMs - 10, 300);
    EXPECT_EQ(analyzer->dropped_frames(), 0u);
    EXPECT_TRUE(CollectEvents(*caller_registry, "audio_mos", WebrtcStatistics::kSharedId).empty());
  }
}

// An estimator that holds its first frame until released.
class HeldMos : public VelaMosImpl {
 public:
  HeldMos(std::shared_ptr<MvxConfig> config, VelaMosObserver* observer, rtc::Event* gate)
      : VelaMosImpl(std::move(config), observer), gate_(gate) {}
  void Process(const int16_t* samples, int rate, size_t channels, int count) override {
    gate_->Wait(rtc::Event::kForever);
    VelaMosImpl::Process(samples, rate, channels, count);
  }

 private:
  rtc::Event* const gate_;
};

// Every playout request (tap 3), and the time from the remote stream's pull
// (tap 4, inside the mix) to the block leaving for the device, per request
// that pulled it. A request before the call's first decoded audio mixes
// nothing remote: it counts, with no span. Both taps run on the playout
// thread. A span counts against the promise when the thread waited in it
// (a voluntary switch); one a loaded machine preempted only shows in the
// slowest of all.
class PlayoutSpan : public zuv::base::AudioTapObserver {
 public:
  void OnData(int16_t*, size_t, size_t, size_t, int) override {
    ++requests_;
    const int64_t begun = begun_ns_.exchange(0);
    if (begun == 0) return;
    const int64_t span = NowNs() - begun;
    const bool waited = vela::testing::ThreadSwitches::Now().waited != begun_waits_;
    Raise(slowest_ns_, span);
    if (waited) Raise(slowest_waiting_ns_, span);
  }
  void OnDataWithSsrc(int16_t*, size_t, size_t, size_t, int, uint32_t) override {
    begun_waits_ = vela::testing::ThreadSwitches::Now().waited;
    begun_ns_.store(NowNs());
  }
  double slowest_ms() const { return static_cast<double>(slowest_ns_.load()) / 1e6; }
  double slowest_waiting_ms() const { return static_cast<double>(slowest_waiting_ns_.load()) / 1e6; }
  int requests() const { return requests_.load(); }

 private:
  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static void Raise(std::atomic<int64_t>& slowest, int64_t span) {
    int64_t was = slowest.load();
    while (span > was && !slowest.compare_exchange_weak(was, span)) {
    }
  }
  long begun_waits_ = 0;  // the playout thread's only
  std::atomic<int64_t> begun_ns_{0};
  std::atomic<int64_t> slowest_ns_{0};
  std::atomic<int64_t> slowest_waiting_ns_{0};
  std::atomic<int> requests_{0};
};

// Releases the held estimator whichever way the case ends.
struct Release {
  rtc::Event& gate;
  ~Release() { gate.Set(); }
};

TEST(AudioMosCallTest, AHeldEstimatorNeverHoldsUpPlayout) {
  rtc::Event gate(/*manual_reset=*/true, /*initially_signaled=*/false);
  StatsCallRig rig(
      AudioDeviceChoice::kTest, std::make_shared<MvxConfig>(), 440, 0.5,
      [&](zuv::base::PcFactoryEnvironment& env) {
        env.mos_estimator = [&gate](std::shared_ptr<MvxConfig> config, VelaMosObserver* observer) {
          return std::make_unique<HeldMos>(std::move(config), observer, &gate);
        };
      },
      ConfigOf(R"({"audioVelaMosConfig":{"velaMos":true}})"));
  const Release release{gate};
  ASSERT_TRUE(rig.caller && rig.callee);
  auto callee_registry = std::make_shared<WebrtcStatistics>();
  rig.callee->SetStatisticsRegistry(callee_registry);
  zuv::base::AudioTransportImpl2& transport = *rig.callee->audio_transport();
  PlayoutMosAnalyzer* analyzer = transport.mos_analyzer();
  ASSERT_NE(analyzer, nullptr);
  PlayoutSpan span;
  transport.RegistAudioDataObserver(zuv::base::kAudioDataRemote, &span);
  transport.RegistAudioDataObserver(zuv::base::kAudioDataPlayback, &span);

  rig.AddStream("mos-held");
  ASSERT_NO_FATAL_FAILURE(rig.Connect(zuv::base::testing::StreamCall::Options(), 15000));
  std::this_thread::sleep_for(4000ms);
  const double level = rig.callee->PlayoutLevel();
  transport.UnRegistAudioDataObserver(zuv::base::kAudioDataPlayback);
  transport.UnRegistAudioDataObserver(zuv::base::kAudioDataRemote);
  std::cout << "held estimator: " << span.requests() << " requests, slowest " << span.slowest_ms()
            << " ms (waiting " << span.slowest_waiting_ms() << " ms); dropped " << analyzer->dropped_frames() << ", waiting " << analyzer->pending_frames()
            << "; playout level " << level << std::endl;
  EXPECT_GT(span.requests(), 300);
  // Under a sanitizer the instrumented mix and its locks take several times
  // as long, and a wait on a lock whose holder a loaded machine preempted
  // counts as waiting (13.6-14.5 ms beside the thread suite, 0.4-4.5 ms
  // alone): the 5 ms is the plain build's.
  if (vela::testing::JudgesPlainLimit("the playout span's 5 ms",
                                      "the mix and its locks are instrumented, the device's pace is not")) {
    EXPECT_LT(span.slowest_waiting_ms(), 5.0);
  }
  EXPECT_EQ(analyzer->pending_frames(), PlayoutMosAnalyzer::kMaxPendingFrames);
  EXPECT_GT(analyzer->dropped_frames(), 100u);
  // One frame per playout request (the taps were set just before the call).
  EXPECT_NEAR(static_cast<double>(analyzer->dropped_frames() + analyzer->pending_frames()), span.requests(), 5);
  // The tone still plays (-18.6 dBFS measured here; silence would read 0).
  EXPECT_GT(level, 0.05);
  EXPECT_TRUE(CollectEvents(*callee_registry, "audio_mos", WebrtcStatistics::kSharedId).empty());
}

}  // namespace
}  // namespace audio_mos_call_test
}  // namespace vela::media
