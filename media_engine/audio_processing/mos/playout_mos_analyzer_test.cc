// The analyser between playout and the estimator: events of "audio_mos"
// per window from the queue, the estimator chosen by the configuration,
// the 200-frame bound under a stalled estimator and queued frames dropped
// at destruction.
#include "media_engine/audio_processing/mos/playout_mos_analyzer.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "api/task_queue/default_task_queue_factory.h"
#include "gtest/gtest.h"
#include "media_engine/audio_processing/mos/mos_test_support.h"
#include "media_engine/audio_processing/mos/vela_mos_impl.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/event.h"
#include "testing/common/thread_switches.h"

namespace vela::media::test {
namespace {

// A 10 ms playout frame of `mono` (480 samples), as stereo when asked.
void FillFrame(webrtc::AudioFrame& frame, const int16_t* mono, bool stereo) {
  frame.sample_rate_hz_ = 48000;
  frame.samples_per_channel_ = 480;
  frame.num_channels_ = stereo ? 2 : 1;
  int16_t* data = frame.mutable_data();
  for (size_t i = 0; i < 480; ++i) {
    if (stereo) {
      // All on the left, twice as loud: only the mean is the signal.
      data[2 * i] = int16_t(std::clamp(2 * int32_t{mono[i]}, -32768, 32767));
      data[2 * i + 1] = 0;
    } else {
      data[i] = mono[i];
    }
  }
}

bool WaitIdle(const PlayoutMosAnalyzer& analyzer) {
  for (int i = 0; i < 2000 && analyzer.pending_frames() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return analyzer.pending_frames() == 0;
}

class PlayoutMosAnalyzerTest : public MosFakeTest {
 protected:
  void Play(PlayoutMosAnalyzer& analyzer, const std::vector<int16_t>& signal, size_t frames, bool stereo = true) {
    const size_t per_signal = signal.size() / 480;
    webrtc::AudioFrame frame;
    for (size_t f = 0; f < frames; ++f) {
      FillFrame(frame, signal.data() + (f % per_signal) * 480, stereo);
      analyzer.OnPlayoutFrame(frame);
      // Keeps under the bound: these cases are about the events.
      if (analyzer.pending_frames() > 100) {
        ASSERT_TRUE(WaitIdle(analyzer));
      }
    }
    ASSERT_TRUE(WaitIdle(analyzer));
  }
  std::vector<StatsEvent> Events() { return CollectEvents(registry_, "audio_mos", WebrtcStatistics::kSharedId); }

  WebrtcStatistics registry_;
  std::unique_ptr<webrtc::TaskQueueFactory> queues_ = webrtc::CreateDefaultTaskQueueFactory();
};

TEST_F(PlayoutMosAnalyzerTest, OneStatsEventPerWindowFromTheChosenEstimator) {
  const std::vector<int16_t> silence(480, 0);
  const struct {
    const char* name;
    std::string extra;
    std::vector<int16_t> signal;
    int mos;
    int seg_type;
  } rows[] = {
      {"first, silence", "", silence, 500, -1},
      {"first, speech without a model", "", apm::testing::Vowel(1.0, 140, 48000, 3000), -100, -1},
      {"second, noise at -40 dB", R"({"audioVelaMosConfigV2":{"velaMos":true}})", Tone(1000, -40, 480), 333, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // No library: the model is never ready, the field detector absent.
    PlayoutMosAnalyzer analyzer(apm::test::FakeLibraryConfig(dir_ + "/none", dir_ + "/none", row.extra), &registry_,
                                queues_.get());
    EXPECT_EQ(analyzer.stats_source()->measure_start_ms(), -1);
    Play(analyzer, row.signal, 500);
    EXPECT_TRUE(Events().empty());
    EXPECT_NE(analyzer.stats_source()->measure_start_ms(), -1);
    Play(analyzer, row.signal, 1);
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "stats");
    EXPECT_EQ(events[0].attributes["attr_mos"].asInt(), row.mos);
    EXPECT_EQ(events[0].attributes["attr_seg_type"].asInt(), row.seg_type);
    EXPECT_EQ(analyzer.dropped_frames(), 0u);
  }
}

TEST_F(PlayoutMosAnalyzerTest, StereoIsDownmixedByTheMean) {
  // Noise at -20 dB gives 2.0 in both layouts only when the mean is taken
  // (the left channel alone is 6 dB louder, the right one silent).
  const auto noise = NoiseAt(-20, 501);
  for (bool stereo : {false, true}) {
    PlayoutMosAnalyzer analyzer(std::make_shared<MvxConfig>(), &registry_, queues_.get());
    Play(analyzer, noise, 501, stereo);
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u) << stereo;
    EXPECT_NEAR(events[0].attributes["attr_mos"].asInt(), 200, 2) << stereo;
  }
}

TEST_F(PlayoutMosAnalyzerTest, TheSourceFollowsTheRegistryItIsGiven) {
  const std::vector<int16_t> silence(480, 0);
  auto first = std::make_shared<WebrtcStatistics>();
  auto second = std::make_shared<WebrtcStatistics>();
  PlayoutMosAnalyzer analyzer(std::make_shared<MvxConfig>(), nullptr, queues_.get());
  EXPECT_EQ(analyzer.stats_source(), nullptr);
  Play(analyzer, silence, 501);  // a window (501 frames) without a registry: dropped

  analyzer.SetStatistics(first);
  EXPECT_EQ(first->SourceCount("audio_mos"), 1u);
  // The estimator measures already: so does a source made after it.
  EXPECT_NE(analyzer.stats_source()->measure_start_ms(), -1);
  Play(analyzer, silence, 501);
  EXPECT_EQ(CollectEvents(*first, "audio_mos", WebrtcStatistics::kSharedId).size(), 1u);

  analyzer.SetStatistics(second);
  EXPECT_EQ(first->SourceCount("audio_mos"), 0u);
  EXPECT_EQ(second->SourceCount("audio_mos"), 1u);
  Play(analyzer, silence, 501);
  EXPECT_TRUE(CollectEvents(*first, "audio_mos", WebrtcStatistics::kSharedId).empty());
  const auto events = CollectEvents(*second, "audio_mos", WebrtcStatistics::kSharedId);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes["attr_mos"].asInt(), 500);

  // Gone without being replaced: later windows go nowhere.
  second.reset();
  Play(analyzer, silence, 501);
  analyzer.SetStatistics(nullptr);
  EXPECT_EQ(analyzer.stats_source(), nullptr);
  EXPECT_EQ(first->SourceCount("audio_mos"), 0u);
  Play(analyzer, silence, 501);
  EXPECT_TRUE(CollectEvents(*first, "audio_mos", WebrtcStatistics::kSharedId).empty());
  EXPECT_EQ(analyzer.dropped_frames(), 0u);
}

// An estimator whose frames wait for the test.
class HeldMos : public VelaMosImpl {
 public:
  HeldMos(std::shared_ptr<MvxConfig> config, VelaMosObserver* observer, rtc::Event* gate, std::atomic<int>* processed,
          rtc::Event* entered)
      : VelaMosImpl(std::move(config), observer), gate_(gate), processed_(processed), entered_(entered) {}
  void Process(const int16_t* samples, int rate, size_t channels, int count) override {
    entered_->Set();
    gate_->Wait(rtc::Event::kForever);
    ++*processed_;
    VelaMosImpl::Process(samples, rate, channels, count);
  }

 private:
  rtc::Event* const gate_;
  std::atomic<int>* const processed_;
  rtc::Event* const entered_;
};

bool QueueThreadRuns() {
  DIR* tasks = opendir("/proc/self/task");
  bool found = false;
  while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
    std::string name;
    std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm") >> name;
    found |= name == "vela_mos_queue";
  }
  if (tasks)
    closedir(tasks);
  return found;
}

TEST_F(PlayoutMosAnalyzerTest, AStalledEstimatorHoldsTwoSecondsAndNeverPlayout) {
  rtc::Event gate;
  rtc::Event entered;
  std::atomic<int> processed{0};
  auto analyzer = std::make_unique<PlayoutMosAnalyzer>(
      std::make_shared<MvxConfig>(), &registry_, queues_.get(),
      [&](std::shared_ptr<MvxConfig> config, VelaMosObserver* observer) {
        return std::make_unique<HeldMos>(std::move(config), observer, &gate, &processed, &entered);
      });
  EXPECT_TRUE(QueueThreadRuns());
  const auto noise = NoiseAt(-20, 1000);
  // A call that waits gives up its core (a voluntary switch); one that a
  // loaded machine preempts does not. Only the first can break the 5 ms
  // promise, so a slow call counts when it also waited.
  double slowest_ms = 0;
  double slowest_waiting_ms = 0;
  size_t preempted_slow = 0;
  webrtc::AudioFrame frame;
  for (size_t f = 0; f < 1000; ++f) {
    FillFrame(frame, noise.data() + f * 480, true);
    const long waits_before = vela::testing::ThreadSwitches::Now().waited;
    const auto start = std::chrono::steady_clock::now();
    analyzer->OnPlayoutFrame(frame);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const bool waited = vela::testing::ThreadSwitches::Now().waited != waits_before;
    slowest_ms = std::max(slowest_ms, ms);
    if (waited) slowest_waiting_ms = std::max(slowest_waiting_ms, ms);
    if (!waited && ms >= 5.0) ++preempted_slow;
  }
  EXPECT_LT(slowest_waiting_ms, 5.0) << "slowest call " << slowest_ms << " ms, " << preempted_slow
                                     << " over 5 ms only preempted";
  EXPECT_EQ(analyzer->pending_frames(), PlayoutMosAnalyzer::kMaxPendingFrames);
  EXPECT_EQ(analyzer->dropped_frames(), 1000u - PlayoutMosAnalyzer::kMaxPendingFrames);
  EXPECT_EQ(processed.load(), 0);

  // Destroyed while the first frame is held: the other 199 go unanalysed.
  // On a loaded machine the queue's thread may not have taken it yet.
  ASSERT_TRUE(entered.Wait(webrtc::TimeDelta::Seconds(5))) << "the queue's thread never took the first frame";
  std::thread destroy([&] { analyzer.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate.Set();
  destroy.join();
  EXPECT_EQ(processed.load(), 1);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace vela::media::test
