// Two dual channels, the sharer's and the viewer's, over an in-process
// signalling relay and data-sync hub with delay, jitter, loss and
// duplicates.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/base/rmcc/dual_remote_channel.h"
#include "sdk/base/rmcc/remote_channel_test_util.h"
#include "testing/common/wait_until.h"
#include "testing/ds_fake/fake_data_sync.h"
#include "testing/ds_fake/manual_timer.h"
#include "testing/ds_fake/signalling_relay.h"

namespace zuv::base {
namespace {

using namespace test;  // NOLINT
using vela::testing::FakeDataSyncHub;
using vela::testing::FakeDataSyncService;
using vela::testing::ManualClock;
using vela::testing::ManualTimer;
using vela::testing::RelayKnobs;
using vela::testing::SignallingRelay;

// Payloads carry "<kind letter><int32 number>".
class NumberObserver : public RemoteChannelObserver {
 public:
  void OnJoinResult(int32_t result) override { joins += result == 0; }
  void OnMessage(const std::string& from, const uint8_t* data, size_t size) override {
    if (size != 5)
      return;
    int32_t n;
    memcpy(&n, data + 1, 4);
    std::lock_guard<std::mutex> lock(mutex);
    (data[0] == 'p' ? positions : data[0] == 's' ? statuses : others).push_back(n);
  }
  std::vector<int32_t> Positions() {
    std::lock_guard<std::mutex> lock(mutex);
    return positions;
  }
  std::mutex mutex;
  std::vector<int32_t> positions, statuses, others;
  std::atomic<int> joins{0};
};

Bytes Numbered(char kind, int32_t n) {
  Bytes out(5);
  out[0] = static_cast<uint8_t>(kind);
  memcpy(out.data() + 1, &n, 4);
  return out;
}

bool StrictlyIncreasing(const std::vector<int32_t>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] <= v[i - 1])
      return false;
  return true;
}

struct RelayCase {
  const char* name;
  RelayKnobs signalling;
  RelayKnobs data_sync;
};

// By name: the knobs' padding bytes are not for printing.
void PrintTo(const RelayCase& c, std::ostream* os) {
  *os << c.name;
}

class DualRelayTest : public ::testing::TestWithParam<RelayCase> {};

TEST_P(DualRelayTest, PositionsArriveOnceAndInOrder) {
  const RelayCase& c = GetParam();
  ManualClock resend_clock;
  auto hub = std::make_shared<FakeDataSyncHub>(c.data_sync);
  auto sharer_service = std::make_shared<FakeDataSyncService>(hub, "sharer");
  auto viewer_service = std::make_shared<FakeDataSyncService>(hub, "viewer");
  NumberObserver sharer_observer, viewer_observer;

  auto sharer_timer = std::make_unique<ManualTimer>(&resend_clock);
  ManualTimer::Handle sharer_resend(*sharer_timer);
  auto to_viewer = std::make_unique<SignallingRelay>("sharer", c.signalling);
  auto to_sharer = std::make_unique<SignallingRelay>("viewer", c.signalling);
  // The resend runs on the manual clock; the rest on the steady one.
  auto sharer_ds = std::make_unique<DSRemoteChannel>(std::move(sharer_timer), sharer_service, "sharer", true,
                                                     resend_clock.AsClock());
  auto sharer =
      std::make_unique<DualRemoteChannel>(std::make_unique<QuixRemoteChannel>(to_viewer.get()), std::move(sharer_ds));
  auto viewer =
      std::make_unique<DualRemoteChannel>(std::make_unique<QuixRemoteChannel>(to_sharer.get()),
                                          std::make_unique<DSRemoteChannel>(nullptr, viewer_service, "sharer", false));
  to_viewer->SetPeer(viewer.get());
  to_sharer->SetPeer(sharer.get());
  sharer->SetObserver(&sharer_observer);
  viewer->SetObserver(&viewer_observer);
  sharer->SetMaxCursorPosFps(0);

  sharer->Join("sharer");
  viewer->Join("sharer");
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return sharer->ds()->joined() && viewer->ds()->joined(); }));
  EXPECT_EQ(sharer_observer.joins.load(), 1);
  EXPECT_EQ(viewer_observer.joins.load(), 1);

  constexpr int32_t kPositions = 2000;
  for (int32_t n = 0; n < kPositions; ++n) {
    const Bytes position = Numbered('p', n);
    sharer->BroadcastMessage(kCursorPositionKey, position.data(), position.size());
    if (n % 100 == 0) {
      const Bytes status = Numbered('s', n / 100);
      sharer->BroadcastMessage(kCursorStatusKey, status.data(), status.size());
    }
    if (n % 50 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The cursor rests: the last position comes once more as keyed data.
  resend_clock.Advance(2000);
  ASSERT_EQ(sharer_resend.RunDue(), 1);
  ASSERT_TRUE(to_viewer->line().WaitIdle());
  ASSERT_TRUE(hub->WaitIdle());
  ASSERT_TRUE(to_viewer->line().WaitIdle());

  const std::vector<int32_t> positions = viewer_observer.Positions();
  EXPECT_TRUE(StrictlyIncreasing(positions));
  EXPECT_FALSE(positions.empty());
  std::lock_guard<std::mutex> lock(viewer_observer.mutex);
  EXPECT_TRUE(StrictlyIncreasing(viewer_observer.statuses));
  // With one path lossless the last of each arrives; with an in-order
  // lossless signalling path and nothing on the other, every one.
  if (c.signalling.loss == 0 || c.data_sync.loss == 0) {
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.back(), kPositions - 1);
    ASSERT_FALSE(viewer_observer.statuses.empty());
    EXPECT_EQ(viewer_observer.statuses.back(), kPositions / 100 - 1);
  }
  if (c.signalling.loss == 0 && c.signalling.jitter_ms == 0 && c.data_sync.loss == 1) {
    EXPECT_EQ(positions.size(), static_cast<size_t>(kPositions));
    EXPECT_EQ(viewer_observer.statuses.size(), static_cast<size_t>(kPositions / 100));
  }
  EXPECT_TRUE(sharer_observer.positions.empty());
}

INSTANTIATE_TEST_SUITE_P(Knobs,
                         DualRelayTest,
                         ::testing::Values(RelayCase{"clean", {}, {}},
                                           RelayCase{"data_sync_lossy", {1, 0, 0, 0, 1}, {0, 4, 0.3, 0.3, 2}},
                                           RelayCase{"signalling_lossy", {0, 4, 0.3, 0.3, 3}, {1, 0, 0, 0, 4}},
                                           RelayCase{"both_lossy_and_late", {2, 6, 0.2, 0.2, 5}, {0, 6, 0.2, 0.4, 6}},
                                           RelayCase{"data_sync_lost_entirely", {1, 0, 0, 0, 7}, {0, 0, 1, 0, 8}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::base
