#include "sdk/base/rmcc/dual_remote_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/rmcc/ds_wire.h"
#include "sdk/base/rmcc/remote_channel_test_util.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"
#include "testing/ds_fake/fake_data_sync.h"
#include "testing/ds_fake/manual_timer.h"

namespace zuv::base {
namespace {

using namespace test;  // NOLINT
using vela::testing::FakeDataSyncHub;
using vela::testing::FakeDataSyncService;
using vela::testing::LineRecorder;
using vela::testing::ManualClock;
using vela::testing::ManualTimer;

constexpr int kQuix = DualRemoteChannel::kSignallingPath;
constexpr int kDs = DualRemoteChannel::kDataSyncPath;

Bytes DsBytes(const std::string& key, int32_t sequence, const Bytes& payload) {
  std::string out;
  EXPECT_TRUE(EncodeDsMessage(key, sequence, payload.data(), payload.size(), &out));
  return ToBytes(out);
}

class DualRemoteChannelTest : public ::testing::Test {
 protected:
  void Make(bool is_controlled) {
    auto quix = std::make_unique<QuixRemoteChannel>(&sender_, clock_.AsClock());
    auto ds = std::make_unique<DSRemoteChannel>(std::make_unique<ManualTimer>(&clock_), service_, "sharer",
                                                is_controlled, clock_.AsClock());
    dual_ = std::make_unique<DualRemoteChannel>(std::move(quix), std::move(ds), clock_.AsClock());
    dual_->SetObserver(&observer_);
  }

  // One message as each path's wire delivers it: the signalling client's
  // channel message, or the data-sync session's unkeyed (positions) or
  // keyed (everything else) data.
  void Arrive(int path, const std::string& key, int32_t sequence, const Bytes& payload) {
    if (path == kQuix) {
      const Bytes bytes = SignallingMessage(key, sequence, payload);
      dual_->OnReceiveBroadcastMessage(key, "sharer", bytes.data(), bytes.size());
      return;
    }
    const Bytes bytes = DsBytes(key, sequence, payload);
    const std::string data(bytes.begin(), bytes.end());
    if (key == kCursorPositionKey)
      dual_->ds()->OnReceive("sharer", true, data);
    else
      dual_->ds()->OnResourceUpdateNotify(key, kDsResourceUpdate, data);
  }

  ManualClock clock_;
  RecordingSender sender_;
  RecordingObserver observer_;
  std::shared_ptr<FakeDataSyncHub> hub_ = std::make_shared<FakeDataSyncHub>();
  std::shared_ptr<FakeDataSyncService> service_ = std::make_shared<FakeDataSyncService>(hub_, "viewer");
  std::unique_ptr<DualRemoteChannel> dual_;
};

struct Arrival {
  int path;
  const char* key;
  int32_t sequence;
};

struct MergeCase {
  const char* name;
  std::vector<Arrival> arrivals;
  // Indices into `arrivals` of the copies delivered, in order.
  std::vector<size_t> delivered;
};

TEST_F(DualRemoteChannelTest, MergesBothPathsOnceAndInOrder) {
  const char* P = kCursorPositionKey;
  const char* S = kCursorStatusKey;
  const MergeCase cases[] = {
      {"position on both paths", {{kQuix, P, 10}, {kDs, P, 10}, {kDs, P, 11}, {kQuix, P, 11}}, {0, 2}},
      {"12 before 11", {{kDs, P, 12}, {kQuix, P, 11}, {kDs, P, 11}, {kQuix, P, 12}, {kQuix, P, 13}}, {0, 4}},
      {"first position has any number", {{kQuix, P, 5000}, {kDs, P, 4999}, {kDs, P, 5001}}, {0, 2}},
      {"wrap past 2^31 - 1",
       {{kQuix, P, 2147483646},
        {kDs, P, 2147483647},
        {kQuix, P, -2147483647 - 1},
        {kDs, P, -2147483647},
        {kQuix, P, 2147483647}},
       {0, 1, 2, 3}},
      {"statuses once and in order",
       {{kQuix, S, 3}, {kDs, S, 3}, {kDs, S, 2}, {kQuix, S, 4}, {kQuix, S, 3}, {kDs, S, 5}, {kQuix, S, 5}},
       {0, 3, 5}},
      {"statuses wrap", {{kDs, S, 2147483647}, {kQuix, S, -2147483647 - 1}, {kDs, S, -2147483647 - 1}}, {0, 1}},
      {"other keys pass", {{kQuix, "Icon", 0}, {kDs, "Icon", 0}, {kQuix, P, 1}, {kDs, "Icon", 0}}, {0, 1, 2, 3}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    observer_.Clear();
    Make(false);
    dual_->Join("sharer");
    observer_.Clear();
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      const Arrival& a = c.arrivals[i];
      Arrive(a.path, a.key, a.sequence, B({int(i), a.path}));
    }
    std::vector<Event> expected;
    for (size_t i : c.delivered)
      expected.push_back({"message", "sharer", B({int(i), c.arrivals[i].path})});
    EXPECT_EQ(observer_.Events(), expected);
  }
}

TEST_F(DualRemoteChannelTest, SkippedCopiesAreLoggedAndCounted) {
  LineRecorder log;
  Make(false);
  Arrive(kQuix, kCursorPositionKey, 10, {});
  Arrive(kDs, kCursorPositionKey, 10, {});
  Arrive(kDs, kCursorStatusKey, 0, {});
  Arrive(kDs, kCursorStatusKey, 0, {});
  EXPECT_EQ(log.Count("DualRemoteChannel, first cursor pos, seqnum=10, from=1"), 1u);
  EXPECT_EQ(log.Count("DualRemoteChannel, skip DS pos, seqnum=10, last_seq=10"), 1u);
  EXPECT_EQ(log.Count("DualRemoteChannel, first cursor status, seqnum=0"), 1u);
  EXPECT_EQ(log.Count("DualRemoteChannel, skip DS status, seqnum=0, last_status_seq=0"), 1u);
  EXPECT_EQ(dual_->quix()->received_positions(), 1u);
  EXPECT_EQ(dual_->ds()->received_positions(), 1u);
}

TEST_F(DualRemoteChannelTest, DelayProbeAndStatsReport) {
  LineRecorder log;
  Make(false);
  Arrive(kDs, kCursorPositionKey, 200, {});
  clock_.Advance(40);
  Arrive(kQuix, kCursorPositionKey, 200, {});
  // Lower probe numbers are ignored; numbers off the hundreds are not probed.
  Arrive(kQuix, kCursorPositionKey, 100, {});
  Arrive(kQuix, kCursorPositionKey, 250, {});
  EXPECT_EQ(log.Count("DualRemoteChannel, delay report, delay_ms=40, seq=200, last_seq=200, from=1"), 1u);
  EXPECT_EQ(log.Count("delay report"), 1u);

  // Positions every 100 ms from both paths; one report per five seconds.
  for (int32_t seq = 251; seq <= 351; ++seq) {
    clock_.Advance(100);
    Arrive(kQuix, kCursorPositionKey, seq, {});
    if (seq % 2 == 0)
      Arrive(kDs, kCursorPositionKey, seq, {});
  }
  const std::vector<std::string> reports = log.Matching("DualRemoteChannel, stats report");
  ASSERT_EQ(reports.size(), 2u);
  // The period began with the data-sync copy of 200; 300 on path 1 is the
  // first position 5 s later (its path-2 copy comes after the report).
  EXPECT_NE(reports[0].find(", quix_valid0=53, ds_valid0=24, quix_valid1=51, ds_valid1=0, quix_recv=53, ds_recv=24, "
                            "quix_total=53, ds_total=25, seq=300, from=1"),
            std::string::npos)
      << reports[0];
  EXPECT_NE(reports[1].find(", quix_valid0=50, ds_valid0=25, quix_valid1=50, ds_valid1=0, quix_recv=50, ds_recv=25, "
                            "quix_total=103, ds_total=50, seq=350, from=1"),
            std::string::npos)
      << reports[1];
}

struct JoinCase {
  const char* name;
  bool is_controlled;
  // "q+": the signalling path joins (it answers at once); "d+" / "d-": the
  // data-sync session confirms or refuses; "ql": the signalling path leaves;
  // "dl" / "dl!": the data-sync session leaves normally or not.
  std::vector<std::string> steps;
  std::vector<std::string> reported;
};

TEST_F(DualRemoteChannelTest, JoinAndLeaveReportingPerSide) {
  const JoinCase cases[] = {
      {"controller: first success once", false, {"q+", "d+"}, {"join 0"}},
      {"controller: data-sync first", false, {"d+", "q+"}, {"join 0"}},
      {"controller: a failure unreported", false, {"d-"}, {}},
      {"controlled: the data-sync answer counts", true, {"q+", "d+"}, {"join 0"}},
      {"controlled: a data-sync failure reports joined", true, {"q+", "d-"}, {"join 0"}},
      {"controlled: signalling alone unreported", true, {"q+"}, {}},
      {"leave once both paths left", false, {"q+", "d+", "dl", "ql"}, {"join 0", "leave 0"}},
      {"leave of the only joined path", false, {"q+", "ql"}, {"join 0", "leave 0"}},
      {"abnormal leave last", true, {"d+", "ql", "dl!"}, {"join 0", "leave -1"}},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.is_controlled);
    for (const std::string& step : c.steps) {
      if (step == "q+")
        dual_->quix()->Join("sharer");
      if (step == "ql")
        dual_->quix()->Leave();
      if (step == "d+")
        dual_->ds()->OnJoinConfirm(0);
      if (step == "d-")
        dual_->ds()->OnJoinConfirm(5);
      if (step == "dl")
        dual_->ds()->OnLeave(0);
      if (step == "dl!")
        dual_->ds()->OnLeave(3);
    }
    std::vector<Event> expected;
    for (const std::string& r : c.reported)
      expected.push_back({r, "", {}});
    EXPECT_EQ(observer_.Events(), expected);
    observer_.Clear();
  }
}

TEST_F(DualRemoteChannelTest, SendsBothPathsWithOneSequence) {
  Make(false);
  dual_->SetMaxCursorPosFps(0);
  const Bytes payload = B({0xaa});
  // Before the data-sync path joined only the signalling path carries it.
  dual_->BroadcastMessage(kCursorPositionKey, payload.data(), payload.size());
  EXPECT_EQ(dual_->Join("sharer"), kRemoteChannelOk);
  ASSERT_TRUE(hub_->WaitIdle());
  ASSERT_TRUE(dual_->ds()->joined());
  dual_->BroadcastMessage(kCursorPositionKey, payload.data(), payload.size());
  dual_->BroadcastMessage(kCursorStatusKey, payload.data(), payload.size());
  dual_->BroadcastMessage("Icon", payload.data(), payload.size());
  dual_->SendMessage("peer", payload.data(), payload.size());

  const std::vector<Sent> quix = sender_.sent();
  ASSERT_EQ(quix.size(), 5u);
  EXPECT_EQ(quix[0].bytes, B({0, 0, 0, 0, 0xaa}));
  EXPECT_EQ(quix[1].bytes, B({1, 0, 0, 0, 0xaa}));
  EXPECT_EQ(quix[2].bytes, B({0, 0, 0, 0, 0xaa}));
  EXPECT_EQ(quix[3].bytes, B({0xaa}));
  EXPECT_TRUE(quix[4].to_one);

  const std::vector<FakeDataSyncHub::Sent> ds = hub_->sent();
  ASSERT_EQ(ds.size(), 4u);
  EXPECT_EQ(ds[0].kind, FakeDataSyncHub::Kind::kBroadcast);
  EXPECT_EQ(ToBytes(ds[0].data), B({0, 2, 0, 0, 0, 1, 0xaa}));
  EXPECT_EQ(ds[1].kind, FakeDataSyncHub::Kind::kResource);
  EXPECT_EQ(ds[1].key, kCursorStatusKey);
  EXPECT_EQ(ToBytes(ds[1].data), B({0, 0, 0, 0, 0, 0xaa}));
  EXPECT_EQ(ds[2].key, "Icon");
  EXPECT_EQ(ToBytes(ds[2].data), B({0, 0xaa}));
  EXPECT_EQ(ds[3].kind, FakeDataSyncHub::Kind::kSend);
  EXPECT_EQ(ds[3].key, "peer");
  EXPECT_EQ(hub_->sent()[0].from, "viewer");
  EXPECT_EQ(service_->created().size(), 1u);
}

TEST_F(DualRemoteChannelTest, PassThroughAndRelease) {
  Make(false);
  dual_->OnChannelEvent("k", 3, 4);
  const uint8_t byte = 1;
  dual_->OnRemoteDataMessage("peer", &byte, 1, true);
  dual_->ds()->OnReceive("peer", false, "to one");
  EXPECT_EQ(
      observer_.Events(),
      (std::vector<Event>{{"event k 3 4", "", {}}, {"message", "peer", {1}}, {"text", "peer", ToBytes("to one")}}));
  EXPECT_EQ(dual_->GetType(), kRemoteChannelDual);
  dual_->Release();
  Arrive(kQuix, kCursorPositionKey, 1, {});
  Arrive(kDs, kCursorPositionKey, 2, {});
  dual_->OnChannelEvent("k", 3, 4);
  EXPECT_EQ(observer_.Events().size(), 3u);
}

// Both paths deliver from their own threads: every number at most once and
// increasing.
TEST_F(DualRemoteChannelTest, ConcurrentPathsDeliverOnceInOrder) {
  class OrderObserver : public RemoteChannelObserver {
   public:
    void OnMessage(const std::string&, const uint8_t* data, size_t size) override {
      ASSERT_EQ(size, 4u);
      int32_t seq;
      memcpy(&seq, data, 4);
      if (count > 0 && seq <= last)
        ++faults;
      last = seq;
      ++count;
    }
    int32_t last = 0;
    int count = 0;
    int faults = 0;
  } order;
  Make(false);
  dual_->SetObserver(&order);
  constexpr int32_t kCount = 20000;
  auto run = [&](int path) {
    for (int32_t seq = 1; seq <= kCount; ++seq) {
      Bytes payload(4);
      memcpy(payload.data(), &seq, 4);
      Arrive(path, kCursorPositionKey, seq, payload);
    }
  };
  std::thread quix([&] { run(kQuix); });
  std::thread ds([&] { run(kDs); });
  quix.join();
  ds.join();
  dual_->SetObserver(nullptr);
  EXPECT_EQ(order.faults, 0);
  EXPECT_EQ(order.last, kCount);
  EXPECT_GE(order.count, 1);
  EXPECT_LE(order.count, kCount);
}

// The observer releases the channel from inside a delivery: no deadlock, and
// nothing more reaches it.
TEST_F(DualRemoteChannelTest, ReleaseFromInsideADelivery) {
  class ReleasingObserver : public RemoteChannelObserver {
   public:
    void OnMessage(const std::string&, const uint8_t*, size_t) override {
      ++count;
      channel->Release();
    }
    RemoteChannel* channel = nullptr;
    int count = 0;
  } releasing;
  Make(false);
  releasing.channel = dual_.get();
  dual_->SetObserver(&releasing);
  Arrive(kQuix, kCursorPositionKey, 1, {});
  Arrive(kDs, kCursorPositionKey, 2, {});
  Arrive(kQuix, "Icon", 0, {});
  EXPECT_EQ(releasing.count, 1);
}

// The viewer's channel is destroyed while the sharer floods positions over
// the data-sync session on the hub's thread.
TEST_F(DualRemoteChannelTest, DestroyedWhileTheDataSyncPathDelivers) {
  auto sharer_service = std::make_shared<FakeDataSyncService>(hub_, "sharer");
  RecordingSender sharer_sender;
  DualRemoteChannel sharer(std::make_unique<QuixRemoteChannel>(&sharer_sender),
                           std::make_unique<DSRemoteChannel>(nullptr, sharer_service, "sharer", true));
  Make(false);
  sharer.Join("sharer");
  dual_->Join("sharer");
  ASSERT_TRUE(hub_->WaitIdle());
  ASSERT_TRUE(sharer.ds()->joined());
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const uint8_t byte = 1;
    while (!stop.load())
      sharer.BroadcastMessage(kCursorPositionKey, &byte, 1);
  });
  const bool flowing = vela::testing::WaitUntil([&] { return dual_->ds()->received_positions() > 100; }, 20000);
  dual_.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  flood.join();
  ASSERT_TRUE(flowing);
  EXPECT_TRUE(hub_->WaitIdle());
  EXPECT_FALSE(observer_.Events().empty());
}

// The observer leaves from inside deliveries of both paths' threads: the
// children's locks and the merge lock never wait on each other in a cycle.
TEST_F(DualRemoteChannelTest, LeaveFromInsideDeliveriesOfBothPaths) {
  class LeavingObserver : public RemoteChannelObserver {
   public:
    void OnMessage(const std::string&, const uint8_t*, size_t) override {
      if (++count % 50 == 0)
        channel->Leave();
    }
    void OnLeave(int32_t) override { ++leaves; }
    RemoteChannel* channel = nullptr;
    int count = 0;   // under the merge lock
    int leaves = 0;  // under the merge lock
  } leaving;
  Make(false);
  leaving.channel = dual_.get();
  dual_->SetObserver(&leaving);
  auto run = [&](int path) {
    for (int32_t seq = 1; seq <= 5000; ++seq)
      Arrive(path, "Icon", seq, {});
  };
  std::thread quix([&] { run(kQuix); });
  std::thread ds([&] { run(kDs); });
  quix.join();
  ds.join();
  dual_->SetObserver(nullptr);
  EXPECT_EQ(leaving.count, 10000);
  EXPECT_EQ(leaving.leaves, 200);
}

}  // namespace
}  // namespace zuv::base
