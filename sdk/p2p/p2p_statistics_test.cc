// P2P call statistics over a fake registry and a scheduler whose jobs the
// test runs: the bounded queues, the passes and their periods, the channels'
// life, signalling records, the log-item bound, and the items the registry
// reports on their way to the client's observer.
#include "sdk/p2p/p2p_statistics.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/threading_test_util.h"
#include "sdk/base/statistics/conference_statistics_test_util.h"
#include "sdk/p2p/p2p_network_measurement.h"
#include "sdk/p2p/p2p_stats_log_item.h"

namespace zuv::p2p {
namespace {

using vela::media::MvxConfig;
using vela::media::StatsEvent;
using vela::media::StatsItem;
using zuv::base::SdkThread;
using zuv::conference::test::FakeRegistry;
using zuv::conference::test::LogCapture;
using zuv::conference::test::ManualScheduler;

// Start value of the fake wall clock in milliseconds. Batches are compared with its decimal text,
// and SourceEvent multiplies it by 1000000 for create_time, which still fits in an int64_t.
constexpr int64_t kWallMs = 1700000000123;

// Records what reaches the client's side, and on which thread.
class ThreadNotingObserver : public MvxEventObserver {
 public:
  // Runs on the reporting side while the test body reads from its own thread, hence the lock. Both
  // vectors grow under the same lock, so entry i of one belongs to entry i of the other.
  void OnMvxEvent(const StatsItem& item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
    on_sdk_thread_.push_back(SdkThread::IsCurrent());
  }
  // Returns a copy, so that the caller can walk it without holding the lock while further items
  // arrive.
  std::vector<StatsItem> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  std::vector<bool> on_sdk_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_sdk_thread_;
  }

 private:
  std::mutex mutex_;
  std::vector<StatsItem> items_;
  std::vector<bool> on_sdk_thread_;
};

// Drives the statistics from the test body: whatever touches them goes through OnSdk, time stands
// still until a test moves a clock, and scheduled jobs run only when RunJobs is called.
class P2pStatisticsTest : public ::testing::Test {
 protected:
  // The zone is fixed before the SDK thread starts, because setenv must not run while another
  // thread reads the environment. The routing suite inherits this function, so it runs once for
  // each of the two suites.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    SdkThread::Init();
  }

  // The table tests also call this at the start of each case to get a fresh configuration,
  // registry and scheduler. It leaves stats_, the clocks and the sampling counter as they are, so
  // such a case releases its statistics itself and sets any clock it depends on.
  void SetUp() override {
    config_ = vela::media::CreateNewMvxConfig();
    handle_ = std::make_shared<MvxConfigHandle>(config_);
    registry_ = std::make_shared<FakeRegistry>();
    scheduler_ = std::make_shared<ManualScheduler>();
  }
  void TearDown() override {
    // The statistics are released on the SDK thread and before the fixture's members go, since
    // their dependencies hold closures over this object. A test that has already released them
    // passes through here with a null pointer, which is harmless.
    OnSdk([&] { stats_.reset(); });
  }

  // The closures capture the fixture and read the clocks at each call, so a test moves time by
  // assigning to now_ms_ or wall_ms_ after creation.
  P2pStatisticsDeps Deps() {
    P2pStatisticsDeps deps;
    deps.registry = registry_;
    deps.scheduler = scheduler_;
    deps.now_ms = [this] { return now_ms_.load(); };
    deps.wall_now_ms = [this] { return wall_ms_.load(); };
    // The sampling task is dropped and only counted: no sample is ever taken here, but a test can
    // see that one was asked for.
    deps.measurement_environment.post_repeating = [this](const rtc::Location&, absl::AnyInvocable<bool()>, int) {
      ++sampling_posts_;
    };
    return deps;
  }
  void Create() {
    OnSdk([&] { stats_ = P2pStatistics::Create(handle_, Deps()); });
  }

  template <class F>
  void OnSdk(F&& f) {
    // The view refers to f without owning it, and callers capture locals by reference and read the
    // results on the next line. Both depend on Invoke returning only after f has run.
    SdkThread::Invoke(RTC_FROM_HERE, rtc::FunctionView<void()>(f));
  }
  // Edits are made under the configuration's own lock because the SDK thread may be reading it.
  template <class F>
  void EditConfig(F&& f) {
    config_->WithLock([&](MvxConfig& c) { f(c); });
  }
  // Runs one round of jobs. A pass that posts its successor leaves it in the scheduler for the
  // next call, which is how the tests count passes.
  void RunJobs() {
    OnSdk([&] { scheduler_->RunOnce(); });
  }
  // The pass and the taking share one SDK task, so nothing can run between them. Taking empties
  // the list: a second call returns only what was queued since.
  P2pStatsLogItemList ProcessAndTake() {
    P2pStatsLogItemList items;
    OnSdk([&] {
      stats_->Process();
      items = stats_->TakeLogItems();
    });
    return items;
  }
  // The result points into the list and is valid only as long as the list is. An empty id finds
  // the client-level item, whose channel id is empty, and null means there is no such item.
  static const P2pStatsLogItem* Find(const P2pStatsLogItemList& items, const std::string& channel_id) {
    for (const auto& item : items) {
      if (item->channel_id() == channel_id) return item.get();
    }
    return nullptr;
  }
  // Timestamps of an item's flat records, in output order.
  static std::vector<int64_t> EntryTimes(const P2pStatsLogItem& item) {
    // The times are read back from the serialized records and not from the queue, so events below
    // the configured level do not show up here.
    std::vector<int64_t> times;
    for (const auto& [level, record] : item.entries()) {
      Json::Value flat;
      EXPECT_TRUE(zuv::conference::ParseJson(record, &flat));
      times.push_back(flat["timestamp"].asInt64());
    }
    return times;
  }
  // "module/event" of an item's flat records.
  static std::vector<std::string> EntryNames(const P2pStatsLogItem& item) {
    std::vector<std::string> names;
    for (const auto& [level, record] : item.entries()) {
      Json::Value flat;
      EXPECT_TRUE(zuv::conference::ParseJson(record, &flat));
      names.push_back(flat["module"].asString() + "/" + flat["event"].asString());
    }
    return names;
  }
  // An event as a registry source would hand it over, at level 2. The time t is on the now_ms_
  // scale and decides the order in an item, while create_time is the wall clock in nanoseconds.
  StatsEvent SourceEvent(int64_t t, const std::string& module, const std::string& event) {
    StatsEvent e(t, module, event, 2);
    e.create_time = kWallMs * 1000000;
    return e;
  }

  // The handle is built on this same object, so an edit made after Create is seen by the next
  // pass.
  std::shared_ptr<MvxConfig> config_;
  std::shared_ptr<MvxConfigHandle> handle_;
  std::shared_ptr<FakeRegistry> registry_;
  std::shared_ptr<ManualScheduler> scheduler_;
  std::shared_ptr<P2pStatistics> stats_;
  // The clocks are atomic because the test body writes them and the SDK thread reads them.
  std::atomic<int64_t> now_ms_{1000};
  std::atomic<int64_t> wall_ms_{kWallMs};
  std::atomic<int> sampling_posts_{0};
};

TEST_F(P2pStatisticsTest, CreationRegistersWithTheRegistryAndQueuesTheClientEvent) {
  Create();
  EXPECT_EQ(registry_->observer(), stats_.get());
  // The creation event is already queued at this point. The level is compared when an item is
  // serialized, so changing it now still decides whether that event gets a record.
  EditConfig([](MvxConfig& c) { c.stats_config_.level = 1; });
  P2pStatsLogItemList items = ProcessAndTake();
  ASSERT_EQ(items.size(), 1u);
  const P2pStatsLogItem& item = *items[0];
  EXPECT_EQ(item.log_category(), kLogCategoryCallStats);
  EXPECT_EQ(item.batch(), std::to_string(kWallMs));
  EXPECT_EQ(EntryNames(item), std::vector<std::string>{"p2p/create_client"});
  EXPECT_EQ(item.header().count("roomId"), 0u) << "no call was added";
  // Every pass collects the process-wide sources, in name order.
  std::vector<std::string> collected;
  // The registry's call log also holds other entries, so only those that begin with the collect
  // prefix are compared.
  for (const std::string& call : registry_->calls()) {
    if (call.rfind("collect ", 0) == 0) collected.push_back(call);
  }
  std::vector<std::string> expected;
  for (const std::string& module : P2pStatistics::SharedModules()) expected.push_back("collect " + module + "/shared");
  // The pass collects in name order whatever the order of the list, hence the sort.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(collected, expected);
  // The expectation above is built from SharedModules itself and would follow any change to it.
  // The fixed number makes such a change visible.
  EXPECT_EQ(collected.size(), 11u);
  // Nothing queued, nothing collected: no item.
  EXPECT_TRUE(ProcessAndTake().empty());
}

// Both queues are min-heaps on the timestamp with a bound: over it the
// earliest event goes, not the first one pushed.
TEST_F(P2pStatisticsTest, QueuesKeepTheLatestEventsWithinTheirBound) {
  // The same check runs on both queues, which are fed by different calls: signalling goes to the
  // client level, call events go to the channel.
  struct Case {
    const char* name;
    bool channel;
    size_t bound;
  };
  for (const Case& c : {Case{"client level", false, P2pStatistics::kMaxEvents},
                        Case{"call channel", true, P2pStatsChannel::kMaxEvents}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The clock survives SetUp, so the second case would otherwise create its statistics at the
    // last timestamp of the first.
    now_ms_ = 1;
    Create();
    // Signalling events have level 1. A threshold of 0 keeps the level filter from removing
    // records, so that a missing one can only be due to the bound.
    EditConfig([](MvxConfig& c) { c.stats_config_.level = 0; });
    // Creating the client and adding the call queue events of their own. The pass below takes them
    // out, so the queue is empty when the counted events arrive.
    OnSdk([&] { stats_->AddChannel(kP2pChannelKindInvite, "call-1", "audio:mic/"); });
    (void)ProcessAndTake();
    // bound + 37 events with timestamps 1000..(bound+1036) in a scrambled order.
    const size_t total = c.bound + 37;
    std::vector<int64_t> pushed;
    // 7919 is prime, so unless it divides total the remainders visit each value from 0 to total -
    // 1 once: i = 0 gives 1000 and i = 1 gives 1000 + 7919 % total. The earliest events are thus
    // not the first ones pushed.
    for (size_t i = 0; i < total; ++i) pushed.push_back(1000 + static_cast<int64_t>((i * 7919) % total));
    SignalingMessage message;
    message.type = SIGNALING_TYPE_REQUEST;
    message.method = "keepalive";
    OnSdk([&] {
      for (int64_t t : pushed) {
        // An event takes its timestamp from the clock at the moment it is recorded.
        now_ms_ = t;
        if (c.channel) {
          stats_->RecordEvent(kP2pChannelKindInvite, "call-1", "recv_ring");
        } else {
          stats_->RecordSignaling("send", message);
        }
      }
    });
    P2pStatsLogItemList items = ProcessAndTake();
    const P2pStatsLogItem* item = Find(items, c.channel ? "call-1" : "");
    ASSERT_NE(item, nullptr);
    std::vector<int64_t> expected;
    // total - c.bound is 37, so timestamps 1000 to 1036 are gone and 1037 to bound + 1036 remain,
    // in ascending order although they were pushed scrambled.
    for (int64_t t = 1000 + static_cast<int64_t>(total - c.bound); t < 1000 + static_cast<int64_t>(total); ++t) {
      expected.push_back(t);
    }
    EXPECT_EQ(EntryTimes(*item), expected);
    // Must happen before the next SetUp replaces the registry and the scheduler, and on the SDK
    // thread.
    OnSdk([&] { stats_.reset(); });
  }
}

TEST_F(P2pStatisticsTest, StartPostsOnePassAndThePeriodicTasks) {
  // Each case lists what has to be in the scheduler after starting: the pass as a one-shot job
  // with its name and delay, the other tasks as repeating delays.
  struct Case {
    const char* name;
    std::function<void(MvxConfig&)> edit;
    int64_t period = 0;  // 0: the default stays
    std::vector<std::pair<std::string, int>> one_shot;
    std::vector<int> repeating;  // delays, in posting order
  };
  // In the defaults the 1000 is the tick and the 5000 the processing of the sources, which the
  // interval cases below change or remove. For the low 32 bits, (1 << 32) + 1500 is 4294968796,
  // and narrowing it leaves 1500.
  const std::vector<Case> cases = {
      {"defaults", nullptr, 0, {{"LoopProcess", 60000}}, {1000, 5000}},
      {"period set", nullptr, 20000, {{"LoopProcess", 20000}}, {1000, 5000}},
      {"the low 32 bits of the period", nullptr, (int64_t{1} << 32) + 1500, {{"LoopProcess", 1500}}, {1000, 5000}},
      {"a period of 0 leaves the pass off", nullptr, -1, {}, {1000, 5000}},
      {"a negative period leaves the pass off", nullptr, -20000, {}, {1000, 5000}},
      {"a processing interval of 0 leaves that task off",
       [](MvxConfig& c) { c.stats_config_.stats_data_process_interval_ms = 0; }, 0, {{"LoopProcess", 60000}}, {1000}},
      {"processing interval set",
       [](MvxConfig& c) { c.stats_config_.stats_data_process_interval_ms = 3000; }, 0, {{"LoopProcess", 60000}},
       {1000, 3000}},
      {"system information in a projection",
       [](MvxConfig& c) {
         c.projection_config_.is_p2p_projection = true;
         c.projection_config_.enable_p2p_system_info_stats = true;
         c.projection_config_.p2p_system_info_stats_interval_ms = 7000;
       },
       0, {{"LoopProcess", 60000}}, {1000, 5000, 7000}},
      {"system information needs the projection",
       [](MvxConfig& c) {
         // Same switch and interval as in the case above but without is_p2p_projection, so the
         // 7000 ms task must not appear.
         c.projection_config_.enable_p2p_system_info_stats = true;
         c.projection_config_.p2p_system_info_stats_interval_ms = 7000;
       },
       0, {{"LoopProcess", 60000}}, {1000, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.edit) EditConfig(c.edit);
    Create();
    OnSdk([&] {
      // In the table 0 already means that the period is not set, so -1 stands for setting it to 0.
      if (c.period != 0) stats_->SetStatsPeriod(c.period == -1 ? 0 : c.period);
      stats_->StartStats();
      // The second start must post nothing, otherwise each delay would be listed twice.
      stats_->StartStats();
    });
    EXPECT_TRUE(stats_->IsStarted());
    EXPECT_EQ(scheduler_->OneShot(), c.one_shot);
    std::vector<int> delays;
    // Only the delays are compared. The posting location that comes with each is ignored.
    for (const auto& [from, delay] : scheduler_->Repeating()) delays.push_back(delay);
    EXPECT_EQ(delays, c.repeating);
    OnSdk([&] { stats_.reset(); });
  }
}

TEST_F(P2pStatisticsTest, PassesRunPerPeriodAndStopEndsTheTasks) {
  Create();
  OnSdk([&] {
    stats_->AddChannel(kP2pChannelKindAccept, "call-1", "audio:mic/");
    stats_->RegisterWebRTCStatsModule("call-1", "audio_recv_stream", "4242");
    stats_->StartStats();
  });
  // Registering the source may have left entries in the call log. Clearing it lets the counts
  // below start from zero.
  registry_->ClearCalls();
  RunJobs();  // the pass, the tick and the source processing
  EXPECT_EQ(registry_->CountCalls("tick audio_recv_stream/4242"), 1);
  EXPECT_EQ(registry_->CountCalls("start audio_recv_stream/4242"), 1);
  EXPECT_EQ(registry_->CountCalls("collect audio_recv_stream/4242"), 1);
  EXPECT_EQ(stats_->log_item_count(), 2u) << "the client's creation and the call";
  EXPECT_EQ(scheduler_->OneShot().size(), 1u) << "the next pass";
  RunJobs();
  EXPECT_EQ(registry_->CountCalls("collect audio_recv_stream/4242"), 2);
  EXPECT_EQ(registry_->CountCalls("tick audio_recv_stream/4242"), 2);

  registry_->ClearCalls();
  // Queued after the last regular pass, so only the final pass of StopStats can deliver it.
  registry_->AddSource("audio_recv_stream", "4242").pending.push_back(SourceEvent(9000, "audio_recv_stream", "stats"));
  // The items of the earlier passes are taken first. What is left after the stop then comes from
  // the final pass alone.
  OnSdk([&] {
    (void)stats_->TakeLogItems();
    stats_->StopStats();
  });
  EXPECT_FALSE(stats_->IsStarted());
  // The final pass: the sources' processing hook, then their events.
  EXPECT_EQ(registry_->calls().front(), "start audio_recv_stream/4242");
  P2pStatsLogItemList items;
  OnSdk([&] { items = stats_->TakeLogItems(); });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(EntryNames(*items[0]), std::vector<std::string>{"audio_recv_stream/stats"});
  // Every task finds the statistics stopped and ends.
  registry_->ClearCalls();
  // The jobs posted before the stop are still in the scheduler. They are not cancelled but end by
  // themselves at their next run, without reaching the registry or posting again.
  RunJobs();
  EXPECT_EQ(scheduler_->size(), 0u);
  EXPECT_EQ(registry_->calls(), std::vector<std::string>{});
  // A second stop runs no pass.
  OnSdk([&] {
    // Gives a pass something to report, so that a count of 0 proves that none ran. With an empty
    // queue the check would hold either way.
    stats_->RecordEvent(kP2pChannelKindAccept, "call-1", "recv_ready");
    stats_->StopStats();
  });
  EXPECT_EQ(stats_->log_item_count(), 0u);
}

TEST_F(P2pStatisticsTest, StopWithoutStartRunsNoPassAndSamplingFollowsTheSwitch) {
  // Set before the start, because the sampling asked for in StartStats depends on this switch.
  EditConfig([](MvxConfig& c) { c.network_quality_monitor_trial_config_.p2p_report_peer_network_quality = true; });
  Create();
  OnSdk([&] { stats_->StopStats(); });
  // The creation event is waiting in the queue, so any pass would have left an item. The final
  // pass further down does turn it into one.
  EXPECT_EQ(stats_->log_item_count(), 0u);
  OnSdk([&] { stats_->StartStats(); });
  EXPECT_TRUE(stats_->measurement()->sampling());
  EXPECT_EQ(sampling_posts_.load(), 1);
  OnSdk([&] { stats_->StopStats(); });
  EXPECT_FALSE(stats_->measurement()->sampling());
  EXPECT_EQ(stats_->log_item_count(), 1u) << "the final pass";
}

TEST_F(P2pStatisticsTest, ACallsChannelLeavesAfterThePassThatFollowsItsEnd) {
  Create();
  // The reference stays in use after the registration, so the test can add pending events to the
  // source while the call is running and after it has ended.
  FakeRegistry::Source& source = registry_->AddSource("video_recv_stream", "777");
  OnSdk([&] {
    stats_->AddChannel(kP2pChannelKindInvite, "call-1", "video:camera/");
    stats_->AddChannel(kP2pChannelKindInvite, "call-2", "audio:mic/");
    stats_->RegisterWebRTCStatsModule("call-1", "video_recv_stream", "777");
    // No fake source was added under this id. The registry still notes the calls made for it,
    // which shows that each registered module is read.
    stats_->RegisterWebRTCStatsModule("call-1", "connection", "ufrag-1");
  });
  (void)ProcessAndTake();
  source.pending.push_back(SourceEvent(2000, "video_recv_stream", "stats"));
  registry_->ClearCalls();
  // Lies between the source's two events at 2000 and 2500. The merged item can then show that its
  // records are ordered by time and not by origin.
  now_ms_ = 2200;
  OnSdk([&] {
    stats_->RecordEvent(kP2pChannelKindInvite, "call-1", "send_ack");
    // Ending the call reads its sources immediately but keeps the channel, so that the events
    // collected so far still go out with the next pass.
    stats_->RemoveChannel("call-1");
  });
  // Its sources are read at once: they go with the peer connection.
  EXPECT_EQ(registry_->calls(),
            (std::vector<std::string>{"start connection/ufrag-1", "start video_recv_stream/777",
                                      "collect connection/ufrag-1", "collect video_recv_stream/777"}));
  // Arrives after the end of the call. The channel is still there for one more pass, and that pass
  // collects from the source again.
  source.pending.push_back(SourceEvent(2500, "video_recv_stream", "late"));
  OnSdk([&] {
    // The ended call's id cannot come back before its channel left.
    stats_->AddChannel(kP2pChannelKindInvite, "call-1", "video:camera/");
    EXPECT_TRUE(stats_->HasChannel("call-1"));
    EXPECT_EQ(stats_->measurement()->FindChannel("call-1"), nullptr) << "no longer part of the network view";
    EXPECT_NE(stats_->measurement()->FindChannel("call-2"), nullptr);
  });
  P2pStatsLogItemList items = ProcessAndTake();
  const P2pStatsLogItem* item = Find(items, "call-1");
  ASSERT_NE(item, nullptr);
  // The order is 2000, 2200, 2500: the event read when the call ended, the one recorded directly,
  // and the one the last pass picked up.
  EXPECT_EQ(EntryNames(*item), (std::vector<std::string>{"video_recv_stream/stats", "invite/send_ack",
                                                         "video_recv_stream/late"}));
  // Captures from here on, so warnings from the steps above cannot satisfy or spoil the checks.
  LogCapture log(vela::base::LogSeverity::kWarning);
  OnSdk([&] {
    stats_->RemoveChannel("never-added");
    // The pass above was the last one for this channel. The other call is unaffected.
    EXPECT_FALSE(stats_->HasChannel("call-1"));
    EXPECT_TRUE(stats_->HasChannel("call-2"));
    stats_->RecordEvent(kP2pChannelKindInvite, "call-1", "send_ack");
  });
  EXPECT_TRUE(log.Contains("P2pStatistics channel not found:call-1"));
  EXPECT_FALSE(log.Contains("never-added")) << "a call without a channel ends quietly";
  // Nothing queued anywhere (call-2 has neither events nor sources): no item.
  EXPECT_TRUE(ProcessAndTake().empty());
}

TEST_F(P2pStatisticsTest, AddingAndRegisteringTwiceKeepTheFirst) {
  Create();
  // Both sources have an event waiting. Had the second registration replaced the first or been
  // added beside it, the event named x would turn up in the call's item.
  registry_->AddSource("audio_send_stream", "first").pending.push_back(SourceEvent(3000, "audio_send_stream", "stats"));
  registry_->AddSource("audio_send_stream", "second").pending.push_back(SourceEvent(3001, "audio_send_stream", "x"));
  LogCapture log(vela::base::LogSeverity::kWarning);
  OnSdk([&] {
    stats_->AddChannel(kP2pChannelKindInvite, "call-1", "audio:mic/");
    stats_->RegisterWebRTCStatsModule("call-1", "audio_send_stream", "first");
    // Differs from the first call in kind and options, so either one would show if the channel had
    // been overwritten.
    stats_->AddChannel(kP2pChannelKindAccept, "call-1", "video:camera/");
    stats_->RegisterWebRTCStatsModule("call-1", "audio_send_stream", "second");
    // The measurement kept the channel and holds both source ids.
    const auto channel = stats_->measurement()->FindChannel("call-1");
    // An ASSERT inside a lambda returns from the lambda only. The checks after OnSdk still run.
    ASSERT_NE(channel, nullptr);
    EXPECT_TRUE(channel->HasStream("first"));
    EXPECT_TRUE(channel->HasStream("second"));
    EXPECT_EQ(stats_->FindChannel("call-1")->options, "audio:mic/");
  });
  EXPECT_EQ(log.Lines("P2pStatistics channel already exist.").size(), 1u);
  // Lowered so that the creation and call events get records too and their number can be checked.
  EditConfig([](MvxConfig& c) { c.stats_config_.level = 1; });
  P2pStatsLogItemList items = ProcessAndTake();
  ASSERT_EQ(items.size(), 2u);
  // A second call event would appear here as p2p/accept, from the repeated AddChannel.
  EXPECT_EQ(EntryNames(*Find(items, "")), (std::vector<std::string>{"p2p/create_client", "p2p/invite"}))
      << "one call event only";
  EXPECT_EQ(EntryNames(*Find(items, "call-1")),
            (std::vector<std::string>{"invite/initialize", "audio_send_stream/stats"}));
  EXPECT_EQ(Find(items, "call-1")->stream_options(), "audio:mic/");
}

TEST_F(P2pStatisticsTest, RemoteUserAndStreamOptionsOfAChannelItem) {
  // A null remote_user means that the header must not have the member at all, which is different
  // from an empty value.
  struct Case {
    const char* name;
    bool uid_switch;
    bool add_option;
    // The channel takes the remote user when it is added. A user set later does not reach a
    // channel that already exists.
    bool uid_before_add;
    const char* remote_user;  // in the item's header
    const char* options;
  };
  const Case cases[] = {
      {"uid known before the call", true, true, true, "bob", "audio:mic/"},
      {"uid set after the call was added", true, true, false, nullptr, "audio:mic/"},
      {"uid switch off", false, true, true, nullptr, "audio:mic/"},
      {"options off", true, false, true, "bob", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EditConfig([&](MvxConfig& cfg) {
      // The switch is consulted when the item is serialized, so an item can hold a user id and
      // still leave it out of its header.
      cfg.stats_trial_config_.enable_p2p_stats_remote_uid = c.uid_switch;
      cfg.p2p_stats_config_.add_option = c.add_option;
    });
    Create();
    OnSdk([&] {
      if (c.uid_before_add) stats_->SetRemoteUserId("bob");
      stats_->AddChannel(kP2pChannelKindAccept, "call-1", "audio:mic/");
      if (!c.uid_before_add) stats_->SetRemoteUserId("bob");
    });
    P2pStatsLogItemList items = ProcessAndTake();
    const P2pStatsLogItem* item = Find(items, "call-1");
    ASSERT_NE(item, nullptr);
    if (c.remote_user) {
      EXPECT_EQ(item->header().at("remoteUserId"), c.remote_user);
    } else {
      EXPECT_EQ(item->header().count("remoteUserId"), 0u);
    }
    EXPECT_EQ(item->stream_options(), c.options);
    // A call has no room of its own: its id serves as both the room and the channel.
    EXPECT_EQ(item->room_id(), "call-1");
    EXPECT_EQ(Find(items, "")->room_id(), "call-1") << "the client-level item names the latest call";
    OnSdk([&] { stats_.reset(); });
  }
}

TEST_F(P2pStatisticsTest, ShutdownLeavesTheRegistryAndDropsEverything) {
  Create();
  OnSdk([&] {
    stats_->AddChannel(kP2pChannelKindInvite, "call-1", "audio:mic/");
    // Leaves an untaken item and a running set of tasks behind, so that Shutdown has something to
    // drop and to stop.
    stats_->Process();
    stats_->StartStats();
  });
  // Another object took the registry meanwhile: Shutdown still clears it.
  ThreadNotingObserver other;
  registry_->SetEventObserver(&other);
  LogCapture log(vela::base::LogSeverity::kWarning);
  OnSdk([&] {
    stats_->Shutdown();
    EXPECT_TRUE(stats_->TakeLogItems().empty());
    // The call's channel was dropped with the rest, so this ends in the warning checked below
    // instead of in a queue.
    stats_->RecordEvent(kP2pChannelKindInvite, "call-1", "send_ack");
  });
  EXPECT_FALSE(stats_->IsStarted());
  EXPECT_EQ(registry_->observer(), nullptr);
  EXPECT_TRUE(log.Contains("P2pStatistics channel not found:call-1"));
  // The registry is not touched again when the object goes.
  registry_->SetEventObserver(&other);
  // The other observer must still be registered afterwards: a destructor that cleared the registry
  // again would cut off whoever took it over after the shutdown.
  OnSdk([&] { stats_.reset(); });
  EXPECT_EQ(registry_->observer(), &other);
}

TEST_F(P2pStatisticsTest, DestructionWithoutShutdownLeavesTheRegistry) {
  Create();
  // The registry holds a plain pointer to its observer. Without this clean-up by the destructor it
  // would go on pointing to a destroyed object.
  OnSdk([&] { stats_.reset(); });
  EXPECT_EQ(registry_->observer(), nullptr);
}

TEST_F(P2pStatisticsTest, SignalingRecordsCarryTheMessage) {
  struct Case {
    const char* name;
    const char* action;
    SignalingMessage message;
  };
  SignalingMessage invite;
  invite.type = SIGNALING_TYPE_REQUEST;
  invite.method = "invite";
  invite.call_id = "c1";
  invite.cseq = 1;
  invite.from = {"alice", "d", "Al", "dev-a", "ua"};
  invite.to = {"bob", "d", "", "dev-b", ""};
  invite.route = R"({"ttl":8000})";
  invite.call_type = "video";
  invite.biz_type = "meet";
  // One header for each rule: a line feed becomes a caret, credentials in an offer are masked, and
  // a long value is shortened.
  invite.headers = {{"attachment", "line1\nline2"},
                    {"offer", "a=ice-pwd:SECRETPWDSECRETPWD\r\na=fingerprint:sha-256 AB:CD:EF\r\n"},
                    {"sdp", std::string(60, 'x')}};
  // Leaves the users, the route, the call type and the business type empty, to show which of them
  // are written all the same.
  SignalingMessage busy;
  busy.type = SIGNALING_TYPE_RESPONSE;
  busy.method = "invite";
  busy.call_id = "c2";
  busy.cseq = 4;
  busy.status_code = 486;
  busy.status_msg = "Busy Here";
  busy.reason_code = 3;
  const std::string from = SignalingUserToString(invite.from);
  const std::string to = SignalingUserToString(invite.to);
  const std::string empty_user = SignalingUserToString(SignalingUser{});
  const std::vector<Case> cases = {
      {"request with headers", "send", invite},
      {"response", "recv", busy},
  };
  // The expected objects, built member by member.
  Json::Value invite_attrs(Json::objectValue);
  invite_attrs["attr_act"] = "send";
  invite_attrs["attr_type"] = "req";
  invite_attrs["attr_call_id"] = "c1";
  invite_attrs["attr_method"] = "invite";
  invite_attrs["attr_cseq"] = 1;
  invite_attrs["attr_from"] = from;
  invite_attrs["attr_to"] = to;
  invite_attrs["attr_route"] = R"({"ttl":8000})";
  invite_attrs["attr_call_type"] = "video";
  invite_attrs["attr_biz"] = "meet";
  invite_attrs["attr_attachment"] = "line1^line2";
  // The carriage return stays and only the line feed is replaced. The raw offer has 62 characters,
  // and a cut at 50 before masking would have lost the end of its second line. The masked text has
  // 40 and is complete.
  invite_attrs["attr_offer"] = "a=ice-pwd:******\r^a=fingerprint:******\r^";
  // 60 characters are shortened to the first 50 plus three dots.
  invite_attrs["attr_sdp"] = std::string(50, 'x') + "...";
  Json::Value busy_attrs(Json::objectValue);
  busy_attrs["attr_act"] = "recv";
  busy_attrs["attr_type"] = "rsp";
  busy_attrs["attr_call_id"] = "c2";
  busy_attrs["attr_method"] = "invite";
  busy_attrs["attr_cseq"] = 4;
  // Unset users are written in the text form of a default user, and the route below as an empty
  // string. The call type and the business type have no member here.
  busy_attrs["attr_from"] = empty_user;
  busy_attrs["attr_to"] = empty_user;
  busy_attrs["attr_route"] = "";
  busy_attrs["attr_status"] = 486;
  busy_attrs["attr_status_msg"] = "Busy Here";
  busy_attrs["attr_reason"] = 3;
  // Both this array and orders are indexed like cases, so a new case needs an entry in each.
  const Json::Value* expected[] = {&invite_attrs, &busy_attrs};
  // The dump lines come in the order the attributes are set.
  const std::vector<std::string> invite_order = {"act", "type", "call_id", "method", "cseq", "from", "to",
                                                 "route", "call_type", "biz", "attachment", "offer", "sdp"};
  const std::vector<std::string> busy_order = {"act",   "type",   "call_id",    "method", "cseq",  "from",
                                               "to",    "route",  "status",     "status_msg", "reason"};
  const std::vector<std::string>* orders[] = {&invite_order, &busy_order};
  Create();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    OnSdk([&] {
      // Empties the queue of the creation event or the previous case's record, so that the front
      // is the record under test.
      stats_->Process();
      (void)stats_->TakeLogItems();
      stats_->RecordSignaling(cases[i].action, cases[i].message);
      ASSERT_EQ(stats_->event_queue().size(), 1u);
      const StatsEvent& e = stats_->event_queue().Front();
      EXPECT_EQ(e.module, "p2p");
      EXPECT_EQ(e.event, "signaling");
      EXPECT_EQ(e.level, 1);
      EXPECT_EQ(e.attributes, *expected[i]);
      std::string order_text;
      for (const std::string& key : *orders[i]) {
        // The expected line for the first key is six spaces, then {"attr_act":"send"}, a comma and
        // a line feed.
        order_text += "      {\"attr_" + key + "\":" + zuv::conference::CompactJson((*expected[i])["attr_" + key]) + "},\n";
      }
      EXPECT_EQ(e.text, order_text);
      // The secrets must be missing from the dump text as well, since it is kept apart from the
      // attributes.
      EXPECT_EQ(e.text.find("SECRETPWD"), std::string::npos);
      EXPECT_EQ(e.text.find("AB:CD:EF"), std::string::npos);
    });
  }
}

TEST_F(P2pStatisticsTest, UntakenLogItemsStayWithinTheirBound) {
  Create();
  OnSdk([&] { stats_->AddChannel(kP2pChannelKindInvite, "call-1", "audio:mic/"); });
  LogCapture log(vela::base::LogSeverity::kWarning);
  // The first pass makes two items (the client's and the call's), each later
  // one the call's item: 999 passes fill the bound.
  OnSdk([&] {
    stats_->Process();
    // Passes 1 to 998 add one item each to the two of the first pass, 1000 in all. Each moves the
    // wall clock by one millisecond, so an item's batch tells which pass made it.
    for (int pass = 1; pass < 999; ++pass) {
      wall_ms_ = kWallMs + pass;
      stats_->RecordEvent(kP2pChannelKindInvite, "call-1", "recv_ring");
      stats_->Process();
    }
  });
  EXPECT_EQ(stats_->log_item_count(), P2pStatistics::kMaxLogItems);
  // Reaching the bound exactly drops nothing.
  EXPECT_TRUE(log.Lines("untaken log items").empty());
  // A pass that brings two more drops the two oldest, with one line.
  SignalingMessage message;
  message.type = SIGNALING_TYPE_REQUEST;
  message.method = "keepalive";
  OnSdk([&] {
    wall_ms_ = kWallMs + 999;
    stats_->RecordEvent(kP2pChannelKindInvite, "call-1", "recv_ring");
    // Gives the client level an event too, so this pass makes two items and brings the count to
    // 1002.
    stats_->RecordSignaling("recv", message);
    stats_->Process();
  });
  // Both drops are reported in a single line with their number, not in a line for each item.
  EXPECT_EQ(log.Lines("untaken log items").size(), 1u);
  EXPECT_TRUE(log.Contains("P2pStatistics drops 2 untaken log items"));
  P2pStatsLogItemList items;
  OnSdk([&] { items = stats_->TakeLogItems(); });
  ASSERT_EQ(items.size(), P2pStatistics::kMaxLogItems);
  EXPECT_EQ(items.front()->channel_id(), "call-1");
  EXPECT_EQ(items.front()->batch(), std::to_string(kWallMs + 1)) << "the first pass's two items went";
  EXPECT_EQ(items.back()->batch(), std::to_string(kWallMs + 999));
  // Within a pass the client-level item comes before the call's, so it is the last but one.
  EXPECT_EQ(items[items.size() - 2]->log_category(), kLogCategoryCallStats);
}

// The registry's items reach the client's observer on the SDK thread, in
// order and unchanged; those naming a call's source are also evaluated on
// that call's channel.
class P2pStatisticsRoutingTest : public P2pStatisticsTest {
 protected:
  void CreateOnSdkThread() {
    // Creation and setting the observer share one SDK task, so nothing queued on that thread can
    // run between them.
    OnSdk([&] {
      P2pStatisticsDeps deps = Deps();
      deps.scheduler = nullptr;  // the SDK thread
      stats_ = P2pStatistics::Create(handle_, std::move(deps));
      stats_->SetNetworkObserver(&observer_);
    });
  }
  // Reports from a thread of its own, as the media engine does.
  void ReportFromEngineThread(const std::vector<StatsItem>& items) {
    // Joining makes sure that every item has been reported, and the flush then lets the hand-over
    // tasks queued on the SDK thread finish. Only after both is the observer's list complete.
    std::thread engine([&] {
      for (const StatsItem& item : items) registry_->ReportEvent(item);
    });
    engine.join();
    zuv::base::test::FlushSdkThread();
  }
  // Outlives the statistics that point to it, because TearDown releases them before the members
  // are destroyed.
  ThreadNotingObserver observer_;
};

TEST_F(P2pStatisticsRoutingTest, RegistryItemsReachTheObserverOnTheSdkThread) {
  CreateOnSdkThread();
  OnSdk([&] {
    // Two calls with different connection ids, so that an item naming one of them can be shown to
    // leave the other alone.
    stats_->AddChannel(kP2pChannelKindInvite, "call-a", "audio:mic/");
    stats_->AddChannel(kP2pChannelKindInvite, "call-b", "audio:mic/");
    stats_->RegisterWebRTCStatsModule("call-a", "audio_recv_stream", "4242");
    stats_->RegisterWebRTCStatsModule("call-a", "connection", "ufrag-a");
    stats_->RegisterWebRTCStatsModule("call-b", "connection", "ufrag-b");
  });
  // The index in the extra text names the source. Items without one still have to reach the
  // observer, in the order given here and with the same extra text.
  const std::vector<StatsItem> items = {
      {"audio_recv_stream", 1, 18002, "audio_recv_stream_first_packet", R"({"index":"4242"})"},
      {"connection", 1, 14007, "ice_stats", R"({"index":"ufrag-a","receiving":true,"rtt":120,"rr":0.9})"},
      {"something", 2, 24000, "other", ""},
      {"video_send_stream", 2, 19017, "encoder_warning", R"({"fps":3})"},
      {"video_send_stream", 2, 14100, "encoder_timestamp", R"({"timestamp":"77"})"},
      {"video_send_stream", 2, 19022, "encoder_warning", "{}"},
      {"video_send_stream", 2, 19023, "encoder_warning", "{}"},
      {"video_send_stream", 2, 19024, "encoder_warning", "{}"},
  };
  ReportFromEngineThread(items);
  std::vector<StatsItem> got;
  for (const StatsItem& item : observer_.items()) {
    // The statistics put their own network_status items into the same stream. They are left out so
    // that the rest can be compared by position.
    if (item.module != "network_status") got.push_back(item);
  }
  // Stops the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(got.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].code);
    EXPECT_EQ(got[i].module, items[i].module);
    EXPECT_EQ(got[i].type, items[i].type);
    EXPECT_EQ(got[i].code, items[i].code);
    EXPECT_EQ(got[i].name, items[i].name);
    EXPECT_EQ(got[i].extra, items[i].extra);
  }
  for (bool on_sdk : observer_.on_sdk_thread()) EXPECT_TRUE(on_sdk);
  OnSdk([&] {
    // From the ice_stats item, rtt 120 is stored as it is and rr 0.9 as 9. No item names ufrag-b,
    // so call-b keeps its 0.
    EXPECT_EQ(stats_->measurement()->FindChannel("call-a")->ice_rtt_ms, 120u);
    EXPECT_EQ(stats_->measurement()->FindChannel("call-a")->ice_loss_rate, 9u);
    EXPECT_EQ(stats_->measurement()->FindChannel("call-b")->ice_rtt_ms, 0u);
  });
  // The 14007 of call-a is a quality event: the verdict follows it.
  bool verdict = false;
  // Searches the unfiltered list, because the verdict is one of the items that were left out
  // above.
  for (const StatsItem& item : observer_.items()) verdict = verdict || item.code == 22003;
  EXPECT_TRUE(verdict);
}

TEST_F(P2pStatisticsRoutingTest, NothingArrivesOnceTheObserverOrTheStatisticsAreGone) {
  CreateOnSdkThread();
  OnSdk([&] { stats_->SetNetworkObserver(nullptr); });
  ReportFromEngineThread({{"x", 1, 24000, "n", ""}});
  EXPECT_TRUE(observer_.items().empty());

  // The observer is put back, so in the second half only the missing statistics can keep the item
  // from arriving.
  OnSdk([&] { stats_->SetNetworkObserver(&observer_); });
  // Reported from the SDK thread itself: the hand-over task runs after the
  // statistics are gone and does nothing.
  OnSdk([&] {
    registry_->ReportEvent({"x", 1, 24000, "n", ""});
    stats_.reset();
  });
  // Runs the hand-over task that was queued before the statistics went. Without the flush the
  // empty list would prove nothing.
  zuv::base::test::FlushSdkThread();
  EXPECT_TRUE(observer_.items().empty());
  EXPECT_EQ(registry_->observer(), nullptr);
}

// The client's statistics over a registry of their own: the engine's
// registry, whose items reach the client's observer the same way.
TEST_F(P2pStatisticsRoutingTest, TheClientsOwnRegistryReportsToItsStatistics) {
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry;
  OnSdk([&] {
    stats_ = MakeP2pClientStatistics(handle_);
    stats_->SetNetworkObserver(&observer_);
    // Kept by the test so that the registry outlives the statistics and can still be asked to
    // report once they are gone.
    registry = stats_->registry();
  });
  // Tells the engine's own implementation from a substitute such as the fake used elsewhere.
  ASSERT_NE(dynamic_cast<vela::media::WebrtcStatistics*>(registry.get()), nullptr);
  std::thread engine([&] { registry->ReportEvent({"audio_recv_stream", 1, 18002, "first", R"({"index":"1"})"}); });
  engine.join();
  zuv::base::test::FlushSdkThread();
  ASSERT_EQ(observer_.items().size(), 1u);
  EXPECT_EQ(observer_.items()[0].code, 18002);
  // Gone without a shutdown, the statistics no longer hear the registry.
  OnSdk([&] { stats_.reset(); });
  // The registry must have dropped its pointer to the statistics by now. The count stays at the
  // one item from before.
  registry->ReportEvent({"x", 1, 24000, "n", ""});
  zuv::base::test::FlushSdkThread();
  EXPECT_EQ(observer_.items().size(), 1u);
}

}  // namespace
}  // namespace zuv::p2p
