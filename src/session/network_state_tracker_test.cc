/*
 * Drives EngineNetwork through its public calls and compares the callback text collected by a
 * recording listener, so both the content and the order of callbacks are pinned. The tracker
 * applies status changes on the task thread and reports through the dispatcher, so the tests let
 * both run dry before reading the entries. In an entry such as Status(4,1) the first number is the
 * status and the second the reason. The fixture gives each test a fresh tracker, thread,
 * dispatcher and listener, while the last test builds its own so that the tracker can be destroyed
 * early.
 */
#include "src/session/network_state_tracker.h"

#include <gtest/gtest.h>

#include "media_engine/stats/stats_registry_interface.h"
#include "src/session/session_test_util.h"

namespace vela::rtc {
namespace {

using vela::media::StatsItem;
using Entries = std::vector<std::string>;

class EngineNetworkTest : public ::testing::Test {
 protected:
  EngineNetworkTest()
      : task_(std::make_shared<ThreadWrapper>("net-test-task")), dispatcher_(std::make_shared<EventDispatcher>()) {
    dispatcher_->SetEventListener(&listener_);
  }
  // Runs before the members are destroyed, so the dispatcher is stopped while the listener it was
  // given still exists.
  ~EngineNetworkTest() override { dispatcher_->Stop(); }

  // Everything posted so far has been applied and delivered.
  Entries Settle() {
    // The order matters: a change running on the task thread is what hands its callback to the
    // dispatcher, so draining the dispatcher first could miss entries.
    test::DrainThread(*task_);
    test::DrainDispatcher(*dispatcher_);
    return listener_.entries();
  }
  // Clears the recording after reading it, so the next expectation covers just what happened
  // since.
  Entries Take() {
    Entries e = Settle();
    listener_.Clear();
    return e;
  }
  // An item as the network measurement makes it: the family in `module`,
  // the item's own name (e.g. "bad_network") in `name`.
  static StatsItem Item(const std::string& module, int32_t code, const std::string& body,
                        const std::string& name = "") {
    // An empty name picks the one that belongs to the code; a test passes a name to make it
    // disagree with the module.
    return StatsItem(module, 1, code, name.empty() ? NameOf(code) : name, body);
  }
  static std::string NameOf(int32_t code) {
    switch (code) {
      case EngineNetwork::kCodeGoodNetwork: return "good_network";
      case EngineNetwork::kCodePoorNetwork: return "poor_network";
      case EngineNetwork::kCodeBadNetwork: return "bad_network";
      case EngineNetwork::kCodeUpDownQuality: return "network_up_down_quality";
      default: return "0";
    }
  }

  test::RecordingListener listener_;
  std::shared_ptr<ThreadWrapper> task_;
  std::shared_ptr<EventDispatcher> dispatcher_;
  EngineNetwork network_;
};

TEST_F(EngineNetworkTest, StartStopAndRestart) {
  EXPECT_EQ(network_.GetConnectionStatus(), 0);
  network_.Start(task_, dispatcher_);
  EXPECT_EQ(Take(), Entries{"Status(2,6)"});
  EXPECT_EQ(network_.GetConnectionStatus(), 2);
  // Start reports (2, 6) even when the status already was 2.
  network_.Start(task_, dispatcher_);
  EXPECT_EQ(Take(), Entries{"Status(2,6)"});
  network_.OnJoinSuccess();
  EXPECT_EQ(Take(), Entries{"Status(3,4)"});
  network_.Stop();
  // The entries recorded around Stop are cleared unchecked; what is pinned is the final status 1
  // and the released task thread.
  Settle();
  EXPECT_EQ(network_.GetConnectionStatus(), 1);
  EXPECT_FALSE(network_.snapshot().in_call);
  listener_.Clear();
  network_.Start(task_, dispatcher_);
  EXPECT_EQ(Take(), Entries{"Status(2,6)"});
}

TEST_F(EngineNetworkTest, HeartbeatSequence) {
  network_.Start(task_, dispatcher_);
  network_.OnJoinSuccess();
  Take();
  network_.OnSignalHeartbeatTimeout();
  // This second timeout finds status 4 already in place and adds no entry, so three calls give
  // two.
  network_.OnSignalHeartbeatTimeout();
  network_.OnSignalHeartbeatAlive();
  EXPECT_EQ(Take(), (Entries{"Status(4,1)", "Status(3,2)"}));
}

TEST_F(EngineNetworkTest, BadLocalNetworkWarnings) {
  network_.Start(task_, dispatcher_);
  network_.OnJoinSuccess();
  Take();
  // Bad quality while connected changes no flag.
  network_.OnStatsItem(Item("network_status", EngineNetwork::kCodeBadNetwork, ""));
  EXPECT_EQ(Take(), Entries{});
  EXPECT_TRUE(network_.snapshot().local_network_connected);
  // Reconnecting with bad quality: warning 259 before the status.
  network_.OnSignalHeartbeatTimeout();
  EXPECT_EQ(Take(), (Entries{"Warning(259,local network disconnected)", "Status(4,1)"}));
  // Failed after that: no second warning.
  network_.OnJoinFailed();
  EXPECT_EQ(Take(), Entries{"Status(5,3)"});
  // Connected again: warning 261.
  network_.OnSignalHeartbeatAlive();
  // The last quality item was still bad, so returning to status 3 is enough by itself to restore
  // the local network flag.
  EXPECT_EQ(Take(), (Entries{"Warning(261,local network connected)", "Status(3,2)"}));
  // Good quality while reconnecting after a new timeout: no warning at all.
  network_.OnStatsItem(Item("network_status", EngineNetwork::kCodeGoodNetwork, ""));
  network_.OnSignalHeartbeatTimeout();
  EXPECT_EQ(Take(), Entries{"Status(4,1)"});
  // Quality turning bad while reconnecting raises the warning at once.
  network_.OnStatsItem(Item("network_status", EngineNetwork::kCodeBadNetwork, ""));
  EXPECT_EQ(Take(), Entries{"Warning(259,local network disconnected)"});
}

TEST_F(EngineNetworkTest, NetworkTypeIdleAndInCall) {
  // Outside a call the type still updates internet_connected, but no status change is reported.
  network_.UpdateNetworkType(1, false);
  EXPECT_FALSE(network_.snapshot().internet_connected);
  network_.UpdateNetworkType(2, false);
  EXPECT_TRUE(network_.snapshot().internet_connected);
  EXPECT_EQ(Take(), Entries{});
  EXPECT_EQ(network_.GetConnectionStatus(), 0);

  network_.Start(task_, dispatcher_);
  network_.OnJoinSuccess();
  Take();
  network_.UpdateNetworkType(3, true);  // still connected: nothing
  network_.UpdateNetworkType(1, false);
  // A repeated loss is not a change: types 3, 1, 1, 2 give one loss and one recovery.
  network_.UpdateNetworkType(1, false);
  network_.UpdateNetworkType(2, false);
  EXPECT_EQ(Take(), (Entries{"Status(4,8)", "Status(3,9)"}));
}

TEST_F(EngineNetworkTest, UpDownQualityItems) {
  network_.Start(task_, dispatcher_);
  Take();
  struct Case {
    const char* module;
    const char* name;  // empty: the measurement's own
    const char* body;
    Entries want;
  } cases[] = {
      {"network_status", "", R"({"enable_vpn":false,"up":1,"down":2})", {"Quality(null,1,2)"}},
      {"network_status", "", R"({"up":1,"down":2})", {}},  // unchanged
      {"network_status", "", R"({"up":0})", {"Quality(null,0,2)"}},  // down kept
      {"network_status", "", "not json", {}},
      {"network_status", "", R"({"up":"2","down":1.5})", {}},  // not integers
      {"other_item", "", R"({"up":2,"down":2})", {}},
      // The family is read from the module, never from the item's name.
      {"user_network_status", "network_status", R"({"up":2,"down":2})", {}},
  };
  // The rows run in order on one tracker and build on each other: the third sends just up 0 and
  // gets its down 2 from the first.
  for (const Case& c : cases) {
    network_.OnStatsItem(Item(c.module, EngineNetwork::kCodeUpDownQuality, c.body, c.name));
    EXPECT_EQ(Take(), c.want) << c.module << "/" << c.name << " " << c.body;
  }
  // Still the third row's result, so the malformed, non-integer and foreign items after it changed
  // neither value.
  auto s = network_.snapshot();
  EXPECT_EQ(s.up_quality, 0);
  EXPECT_EQ(s.down_quality, 2);
}

TEST_F(EngineNetworkTest, IceFailoverItems) {
  // Idle: only the state is recorded.
  network_.OnStatsItem(Item("any", EngineNetwork::kCodeIceFailover, R"({"status":14017})"));
  EXPECT_EQ(network_.snapshot().ice_failover, EngineNetwork::kIceFailed);
  EXPECT_EQ(Take(), Entries{});

  network_.Start(task_, dispatcher_);
  network_.OnJoinSuccess();
  Take();
  network_.OnStatsItem(Item("any", EngineNetwork::kCodeIceFailover, R"({"status":14016})"));
  network_.OnStatsItem(Item("any", EngineNetwork::kCodeIceFailover, R"({"status":14018})"));
  network_.OnStatsItem(Item("any", EngineNetwork::kCodeIceFailover, R"({"status":14017})"));
  // Status 1 is none of the three failover codes and the next body is not JSON; both are ignored,
  // so the failed state set by 14017 stays.
  network_.OnStatsItem(Item("any", EngineNetwork::kCodeIceFailover, R"({"status":1})"));
  network_.OnStatsItem(Item("any", EngineNetwork::kCodeIceFailover, "garbage"));
  EXPECT_EQ(Take(), (Entries{"Status(4,7)", "Status(3,7)", "Status(5,7)"}));
  EXPECT_EQ(network_.snapshot().ice_failover, EngineNetwork::kIceFailed);
}

TEST_F(EngineNetworkTest, EventsOutsideACallReportNothing) {
  network_.OnSignalHeartbeatTimeout();
  network_.OnJoinSuccess();
  network_.OnJoinFailed();
  network_.Stop();
  EXPECT_EQ(Take(), Entries{});
  EXPECT_EQ(network_.GetConnectionStatus(), 0);
}

TEST(EngineNetworkLifetimeTest, ChangeQueuedBehindTheTrackerIsHarmless) {
  auto task = std::make_shared<ThreadWrapper>("net-test-life");
  auto dispatcher = std::make_shared<EventDispatcher>();
  test::RecordingListener listener;
  dispatcher->SetEventListener(&listener);
  // Block the task thread so the changes stay queued while the tracker goes.
  std::promise<void> release;
  // Shared because the closure captures it by copy, and a plain std::future cannot be copied.
  auto gate = release.get_future().share();
  task->PostClosure(RTC_FROM_HERE, [gate] { gate.wait(); });
  {
    EngineNetwork network;
    network.Start(task, dispatcher);
    network.OnJoinSuccess();
  }
  // Released after the inner scope ends, so the changes queued by Start and OnJoinSuccess both run
  // with the tracker gone. Draining before this point would wait on the blocked thread.
  release.set_value();
  test::DrainThread(*task);
  test::DrainDispatcher(*dispatcher);
  EXPECT_TRUE(listener.entries().empty());
  // The listener is declared after the dispatcher and is destroyed before it, so the dispatcher is
  // stopped here while the listener still exists.
  dispatcher->Stop();
}

}  // namespace
}  // namespace vela::rtc
