// Construction, start, the periodic jobs, stop, shutdown and destruction.
#include <thread>

#include "sdk/base/statistics/conference_statistics_test_util.h"

namespace zuv::conference::test {
namespace {

using vela::media::MvxConfig;

// The intervals set here differ from one another and from the fixed 1000 and 5000, so a delay
// alone tells which job was armed. Jobs wait in the test's scheduler until RunJobs, which makes
// each step repeatable without real waiting.
class LifecycleTest : public StatisticsTest {
 protected:
  void SetUp() override {
    StatisticsTest::SetUp();
    EditConfig([](MvxConfig& c) {
      c.stats_config_.stats_data_process_interval_ms = 300;
      c.stats_config_.quality_monitor_stats_interval_ms = 200;
      c.audio_volume_config_.remote_audio_vol_indication_interval_ms = 50;
    });
  }
  void Start() {
    OnSdk([&] { stats_->StartStats(); });
  }
  void Stop() {
    OnSdk([&] { stats_->StopStats(); });
  }
  // Returns the delays of the pending repeating jobs in the scheduler's order, and checks on the
  // way that StartStats posted each of them.
  std::vector<int> JobDelays() {
    std::vector<int> delays;
    for (const auto& [from, delay] : scheduler_->Repeating()) {
      EXPECT_EQ(from, "StartStats");
      delays.push_back(delay);
    }
    return delays;
  }
  // The processing loop is a chain of one-shot tasks, not a repeating job, so it has to be counted
  // by name. One pending LoopProcess means one live loop.
  size_t LoopRuns() {
    size_t n = 0;
    for (const auto& [from, delay] : scheduler_->OneShot()) n += from == "LoopProcess" ? 1 : 0;
    return n;
  }
};

TEST_F(LifecycleTest, JobsFollowSwitchesAndIntervalsAndASecondStartArmsNothing) {
  struct Case {
    bool quality_monitor;
    bool system_info;
    bool volume;
    int32_t metric_ms;
    std::vector<int> delays;
  };
  // The delays 1000 and 300 appear in each row; the others follow in a fixed order: 200 for the
  // quality monitor, 5000 for system info, 50 for volume, then the metric upload. A metric
  // interval of 0 or -5 arms no upload job.
  const Case cases[] = {
      {false, false, false, 0, {1000, 300}},
      {false, false, false, -5, {1000, 300}},
      {true, false, false, 0, {1000, 300, 200}},
      {false, true, false, 0, {1000, 300, 5000}},
      {false, false, true, 0, {1000, 300, 50}},
      {false, false, false, 7000, {1000, 300, 7000}},
      {true, true, true, 7000, {1000, 300, 200, 5000, 50, 7000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.quality_monitor << c.system_info << c.volume << " "
                                      << c.metric_ms);
    // Running SetUp again applies the fixture's intervals anew for each case. Switches and
    // configuration are set before Create, and Destroy closes the case before the next one begins.
    SetUp();
    SetSwitch("enable_quality_monitor", c.quality_monitor);
    SetSwitch("enable_system_info_report", c.system_info);
    SetSwitch("enable_remote_auido_volume_indication", c.volume);
    EditConfig([&](MvxConfig& cfg) { cfg.stats_config_.metric_upload_duration_ms = c.metric_ms; });
    Create();
    Start();
    Start();
    EXPECT_TRUE(stats_->IsStarted());
    EXPECT_EQ(JobDelays(), c.delays);
    EXPECT_EQ(LoopRuns(), 1u);
    EXPECT_TRUE(measurement_->sampling());
    EXPECT_EQ(measurement_->sampling_posts(), 1) << "sampling started once";
    Destroy();
  }
}

TEST_F(LifecycleTest, JobsDoTheirWorkWhileStartedAndFinishAfterStop) {
  Create();
  OnSdk([&] {
    // The channel and module must exist before the start, since the later counts look for calls
    // made for video_send_stream/111.
    stats_->OnChannelStart("publish", "c1", "", "", "", "opts", true);
    stats_->RegisterWebRTCStatsModule("c1", "video_send_stream", "111", "");
    stats_->SetProcessInterval(20);
  });
  Start();
  EXPECT_EQ(scheduler_->OneShot(), (std::vector<std::pair<std::string, int>>{{"LoopProcess", 20}}));
  // Calls made during setup and start are dropped, so the counts below belong to this single pass
  // of jobs.
  registry_->ClearCalls();
  RunJobs();
  EXPECT_EQ(registry_->CountCalls("tick video_send_stream/111"), 1);
  EXPECT_EQ(registry_->CountCalls("start video_send_stream/111"), 1);
  EXPECT_EQ(registry_->CountCalls("collect audio_mos/shared"), 1) << "one processing round";
  EXPECT_EQ(LoopRuns(), 1u) << "the loop re-arms itself";

  Stop();
  EXPECT_FALSE(stats_->IsStarted());
  registry_->ClearCalls();
  // Stopping does not empty the scheduler. The pending jobs run once more, notice that the
  // statistics are stopped, do no work and are not armed again.
  RunJobs();
  EXPECT_EQ(registry_->CountCalls("tick"), 0);
  EXPECT_EQ(registry_->CountCalls("collect"), 0);
  EXPECT_EQ(scheduler_->size(), 0u) << "every job answered finished, the loop ended";
}

TEST_F(LifecycleTest, DestructionEndsEveryJob) {
  SetSwitch("enable_quality_monitor", true);
  SetSwitch("enable_remote_auido_volume_indication", true);
  Create();
  Start();
  // The jobs with delays 1000, 300, 200 and 50 plus the loop make at least five pending tasks, all
  // of which outlive the object destroyed next.
  ASSERT_GT(scheduler_->size(), 3u);
  Destroy();
  RunJobs();
  EXPECT_EQ(scheduler_->size(), 0u);
}

// The jobs of the first start are still pending when the second start arms its own, hence six
// delays and two loops. A started flag alone could not tell them apart, because it is true again
// by then; old jobs must recognise that their start is over. Three rounds show that the old ones
// do not come back.
TEST_F(LifecycleTest, StopThenStartBeforeTheJobsRunLeavesOnlyTheNewJobs) {
  SetSwitch("enable_quality_monitor", true);
  Create();
  Start();
  Stop();
  Start();
  ASSERT_EQ(JobDelays(), (std::vector<int>{1000, 300, 200, 1000, 300, 200}));
  ASSERT_EQ(LoopRuns(), 2u);
  for (int round = 0; round < 3; ++round) {
    RunJobs();
    EXPECT_EQ(JobDelays(), (std::vector<int>{1000, 300, 200})) << round;
    EXPECT_EQ(LoopRuns(), 1u) << round;
  }
}

// The first Stop runs a last processing round, so data gathered since the previous round still
// ends up in reports. A second Stop finds the statistics already stopped and must neither notify
// modules nor queue anything.
TEST_F(LifecycleTest, StopRunsOneFinalRoundOnlyOnce) {
  Create();
  OnSdk([&] {
    stats_->OnChannelStart("publish", "c1", "", "", "", "opts", true);
    stats_->RegisterWebRTCStatsModule("c1", "audio_send_stream", "5", "");
  });
  Start();
  EXPECT_TRUE(measurement_->sampling());
  registry_->ClearCalls();
  Stop();
  EXPECT_EQ(registry_->CountCalls("notify audio_send_stream/5"), 1);
  EXPECT_EQ(registry_->CountCalls("start audio_send_stream/5"), 1);
  EXPECT_FALSE(measurement_->sampling());
  StatisticsReportList reports;
  // Taking the reports also empties the queue, so the later check sees only what the second Stop
  // adds.
  OnSdk([&] { reports = stats_->TakeQueuedReports(); });
  EXPECT_EQ(reports.size(), 2u) << "room_stats with create_client and publish, channel_stats";

  registry_->ClearCalls();
  Stop();
  EXPECT_EQ(registry_->CountCalls("notify"), 0);
  OnSdk([&] { reports = stats_->TakeQueuedReports(); });
  EXPECT_TRUE(reports.empty());
}

// Creation already sets a start time, and starting replaces it: with the clock moved on by 1234
// ms, the value moves by the same amount.
TEST_F(LifecycleTest, StartTimeIsTakenAtStart) {
  Create();
  EXPECT_EQ(stats_->start_time_ms(), kStartMs);
  now_ms_ = kStartMs + 1234;
  Start();
  EXPECT_EQ(stats_->start_time_ms(), kStartMs + 1234);
}

// Either flag adds system_info as the twelfth shared module, and both together still add it once.
// The ids are checked too, as shared modules all use the id "shared".
TEST_F(LifecycleTest, SharedModulesHoldSystemInfoOnlyWhenAFlagAsksForIt) {
  struct Case {
    bool performance_monitor;
    bool system_info_report;
    size_t count;
  };
  for (const Case& c : {Case{false, false, 11}, Case{true, false, 12}, Case{false, true, 12},
                        Case{true, true, 12}}) {
    SetUp();
    EditConfig([&](MvxConfig& cfg) {
      cfg.hardware_info_config_.systemPerformanceMonitor = c.performance_monitor;
    });
    SetSwitch("enable_system_info_report", c.system_info_report);
    Create();
    EXPECT_EQ(stats_->shared_modules().size(), c.count);
    EXPECT_EQ(stats_->shared_modules().count("system_info"), c.count == 12 ? 1u : 0u);
    for (const auto& [module, id] : stats_->shared_modules()) EXPECT_EQ(id, "shared");
    Destroy();
  }
}

TEST_F(LifecycleTest, HardwareStatisticsFollowThePerformanceMonitorFlag) {
  for (bool monitor : {false, true}) {
    SetUp();
    EditConfig([&](MvxConfig& c) { c.hardware_info_config_.systemPerformanceMonitor = monitor; });
    int started = 0;
    int stopped = 0;
    ConferenceStatisticsDeps deps = Deps();
    deps.start_hardware_stats = [&](const std::shared_ptr<MvxConfig>& c) {
      EXPECT_EQ(c, config_);
      ++started;
    };
    deps.stop_hardware_stats = [&](const std::shared_ptr<MvxConfig>&) { ++stopped; };
    // Create calls the start hook and StopStats the stop hook, both only with the monitor flag
    // set. StartStats is left out on purpose: the hardware statistics run from creation, so
    // stopping them cannot depend on a start.
    OnSdk([&] {
      stats_ = ConferenceStatistics::Create(config_, deps);
      stats_->StopStats();  // not started: still stops the hardware statistics
    });
    EXPECT_EQ(started, monitor ? 1 : 0);
    EXPECT_EQ(stopped, monitor ? 1 : 0);
    Destroy();
  }
}

// The registry gets the configuration's lock-optimisation and overflow
// switches at creation and again at each start, after the server's sections
// may have changed them.
TEST_F(LifecycleTest, TheRegistryTakesTheStatisticsSwitchesAtCreationAndStart) {
  Create();
  EXPECT_EQ(registry_->switches_applied(), (std::vector<std::pair<bool, bool>>{{true, false}}));
  EditConfig([](MvxConfig& c) {
    c.stats_opt_config_.opt_stats_lock = false;
    c.stats_trial_config_.event_overflow = true;
  });
  OnSdk([&] { stats_->StartStats(); });
  // The change made after Create reaches the registry only with the start. Each pair holds the
  // lock switch and then the overflow switch, so {true, false} turns into {false, true}.
  EXPECT_EQ(registry_->switches_applied(), (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
  OnSdk([&] { stats_->StopStats(); });
}

// The threshold is strict and needs the flag: 100 participants leave the report as it was, 101
// switch it, and 5000 without the flag do not. Once on, the mode stays on even when the count
// falls to 1.
TEST_F(LifecycleTest, OptimizedReportAboveOneHundredParticipantsWithTheTrialFlag) {
  struct Case {
    int32_t count;
    bool flag;
    bool optimized;
  };
  for (const Case& c : {Case{100, true, false}, Case{101, true, true}, Case{101, false, false},
                        Case{5000, false, false}}) {
    SetUp();
    EditConfig([&](MvxConfig& cfg) { cfg.kSdkTrialConfig.optimize_conference_report = c.flag; });
    Create();
    // The test measurement reports this number as its count, so a single AddParticipant call can
    // stand for a conference of 101.
    measurement_->participant_count = c.count;
    OnSdk([&] { stats_->AddParticipant("p"); });
    EXPECT_EQ(stats_->optimize_report(), c.optimized) << c.count << c.flag;
    measurement_->participant_count = 1;
    OnSdk([&] { stats_->RemoveParticipant("p"); });
    EXPECT_EQ(stats_->optimize_report(), c.optimized) << "never turned off again";
    EXPECT_EQ(measurement_->calls(),
              (std::vector<std::string>{"add_participant p", "remove_participant p"}));
    Destroy();
  }
}

TEST_F(LifecycleTest, ItemsArePostedToTheMeasurementAndFirstPacketsOnlyWithAudioOpt) {
  struct Case {
    int32_t code;
    bool audio_opt;
    size_t posts;
  };
  // Code 18002 with the audio option causes a second post, while 700000 never does here. Both
  // posts come from OnMvxEvent, yet the measurement receives the item once.
  for (const Case& c : {Case{18002, true, 2}, Case{18002, false, 1}, Case{700000, true, 1}}) {
    SetUp();
    EditConfig([&](MvxConfig& cfg) { cfg.arc_rtc_audio_config_.enableGeneralAudioOpt = c.audio_opt; });
    Create();
    // The registry calls its observer from a media thread.
    std::thread media([&] {
      registry_->ReportEvent(StatsItem("audio_recv_stream", 1, c.code, "n", R"({"index":"9"})"));
    });
    // Joining first makes sure the posts are in the scheduler before they are counted. The item
    // must still be waiting there, because the measurement belongs to the SDK thread.
    media.join();
    std::vector<std::pair<std::string, int>> posted = scheduler_->OneShot();
    EXPECT_EQ(posted.size(), c.posts) << c.code << c.audio_opt;
    for (const auto& [from, delay] : posted) EXPECT_EQ(from, "OnMvxEvent");
    EXPECT_TRUE(measurement_->items().empty()) << "nothing before the SDK thread runs it";
    RunJobs();
    ASSERT_EQ(measurement_->items().size(), 1u);
    EXPECT_EQ(measurement_->items()[0].code, c.code);
    Destroy();
  }
}

// Nothing takes the queued reports during a call: the queue keeps the
// newest kMaxQueuedReports (and one round's), where it grew by a room report
// every round with events for as long as the call lasted.
TEST_F(LifecycleTest, QueuedReportsStayBoundedWhenNothingTakesThem) {
  Create();
  // Running 100 rounds beyond the limit would overshoot the upper bound clearly if the queue were
  // not trimmed. Each round records an event first, to give Process something to report.
  constexpr size_t kRounds = ConferenceStatistics::kMaxQueuedReports + 100;
  StatisticsReportList reports;
  OnSdk([&] {
    stats_->OnChannelStart("publish", "c1", "", "", "", "opts", true);
    for (size_t i = 0; i < kRounds; ++i) {
      stats_->RecordEvent(vela::media::StatsEvent(static_cast<int64_t>(i), "m", "e", 0));
      stats_->Process();
    }
    reports = stats_->TakeQueuedReports();
  });
  EXPECT_GE(reports.size(), ConferenceStatistics::kMaxQueuedReports);
  EXPECT_LE(reports.size(), ConferenceStatistics::kMaxQueuedReports + 2);
}

// The posted task outlives the object it was meant for, so it has to detect the destruction and
// drop the item.
TEST_F(LifecycleTest, PostedItemsFindNoObjectAfterDestruction) {
  Create();
  registry_->ReportEvent(StatsItem("m", 1, 700000, "n", ""));
  Destroy();
  RunJobs();
  EXPECT_TRUE(measurement_->items().empty());
}

TEST_F(LifecycleTest, TheObserverIsRemovedByShutdownAndByDestruction) {
  Create();
  EXPECT_EQ(registry_->observer(), stats_.get());
  Destroy();
  EXPECT_EQ(registry_->observer(), nullptr);

  SetUp();
  Create();
  OnSdk([&] {
    stats_->OnChannelStart("publish", "c1", "", "", "", "", true);
    stats_->Process();
    stats_->Shutdown();
  });
  EXPECT_EQ(registry_->observer(), nullptr);
  EXPECT_TRUE(stats_->channels().empty());
  EXPECT_EQ(stats_->main_channel(), nullptr);
  EXPECT_FALSE(stats_->IsStarted());
  OnSdk([&] { EXPECT_TRUE(stats_->TakeQueuedReports().empty()); });
  // Shutdown has already removed the observer, so destruction must leave the registry alone. The
  // count of changes shows this, where a null observer would look the same either way.
  int changes = registry_->observer_changes();
  Destroy();
  EXPECT_EQ(registry_->observer_changes(), changes) << "cleared once, not twice";
}

TEST_F(LifecycleTest, TheSdkThreadSchedulerRunsAndEndsTheJobs) {
  EditConfig([](MvxConfig& c) { c.stats_config_.stats_data_process_interval_ms = 5; });
  ConferenceStatisticsDeps deps = Deps();
  // Without a scheduler in the dependencies, the jobs run on the real SDK thread, so this test has
  // to wait for real time to pass.
  deps.scheduler = nullptr;
  deps.tick_interval_ms = 5;
  OnSdk([&] {
    stats_ = ConferenceStatistics::Create(config_, deps);
    stats_->OnChannelStart("publish", "c1", "", "", "", "", true);
    stats_->RegisterWebRTCStatsModule("c1", "video_send_stream", "1", "");
    stats_->SetProcessInterval(5);
    stats_->StartStats();
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Three calls of each kind show that the jobs repeat and do not merely run once. The deadline
  // turns a stalled job into a failure instead of an endless wait.
  while (registry_->CountCalls("tick video_send_stream/1") < 3 ||
         registry_->CountCalls("start video_send_stream/1") < 3 ||
         registry_->CountCalls("collect audio_mos/shared") < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int ticks = 0;
  int rounds = 0;
  // The counts are read in the same SDK-thread task that stops the statistics, so no job can run
  // in between. The 40 ms wait then covers eight intervals of 5 ms, in which nothing may be added.
  OnSdk([&] {
    stats_->StopStats();
    ticks = registry_->CountCalls("tick");
    rounds = registry_->CountCalls("collect audio_mos/shared");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(registry_->CountCalls("tick"), ticks);
  EXPECT_EQ(registry_->CountCalls("collect audio_mos/shared"), rounds);
}

TEST_F(LifecycleTest, TraceLinesMarkConstructionStartAndDestruction) {
  // The capture has to exist before Create, or the constructor's lines would be missed.
  LogCapture log;
  Create();
  Start();
  Destroy();
  for (const char* name : {"ConferenceStatistics::ctor", "ConferenceStatistics::StartStats",
                           "ConferenceStatistics::dtor"}) {
    EXPECT_EQ(log.Lines(std::string("[trace enter][") + name + "]").size(), 1u) << name;
    EXPECT_EQ(log.Lines(std::string("[trace leave][") + name + "], elapse:").size(), 1u) << name;
  }
}

using LifecycleDeathTest = LifecycleTest;

// The threadsafe style runs the test program afresh for the child process, because forking a
// process with other threads running is unreliable. The pattern escapes the parentheses to match
// the failed check's text literally.
TEST_F(LifecycleDeathTest, OperationsOffTheSdkThreadAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Create();
  EXPECT_DEATH(stats_->StartStats(), "sdk_thread::IsCurrent\\(\\)");
  EXPECT_DEATH(stats_->RecordLeave("user_leave"), "sdk_thread::IsCurrent\\(\\)");
}

}  // namespace
}  // namespace zuv::conference::test
