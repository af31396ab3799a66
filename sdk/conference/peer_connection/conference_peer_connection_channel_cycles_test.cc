// Repeated publication and subscription through the loopback media server:
// every operation of every cycle ends exactly once, and what the channels
// use (threads, descriptors) is given back when they go.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conference/peer_connection/conference_peer_connection_channel_server_test_util.h"

namespace zuv::conference::pc_test {
namespace {

constexpr int kCycles = 50;

// Entries of a /proc directory of this process ("." and ".." left out).
int CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // The directory stream's own descriptor was open while counting.
  return std::string(path) == "/proc/self/fd" ? n - 1 : n;
}

struct Usage {
  int threads = 0;
  int descriptors = 0;
};

Usage Now() { return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd")}; }

class ServerChannelCyclesTest : public ServerChannelTest {
 protected:
  // The outcomes of one cycle's operations.
  struct Cycle {
    Outcome published, subscribed, unsubscribed, unpublished;
    bool media = false;  // the subscription decoded the publication's counters
    Usage live;          // while both channels were up
  };

  // Publishes, subscribes until counters are decoded, unsubscribes,
  // unpublishes and releases both channels and the camera.
  void Run(Participant* alice, Participant* bob, int index, Cycle& cycle) {
    const std::string id = "cycle-" + std::to_string(index);
    auto publisher = Publish(alice, id, cycle.published);
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(cycle.published.Wait(kReadyMs)) << id;
    const Outcome::Entry pub = cycle.published.entries().front();
    ASSERT_TRUE(pub.success) << id << ": " << pub.code << " " << pub.message;

    auto remote = std::make_shared<TestRemoteStream>(pub.session_id);
    auto subscriber = Subscribe(bob, remote, cycle.subscribed);
    ASSERT_TRUE(subscriber);
    CounterWatch* watch = Watch(remote);
    ASSERT_TRUE(watch) << id;
    cycle.media = WaitFor([&] { return watch->figures().readable > 0; }, kReadyMs);
    ASSERT_TRUE(cycle.subscribed.Wait(kReadyMs)) << id;
    const Outcome::Entry sub = cycle.subscribed.entries().front();
    ASSERT_TRUE(sub.success) << id << ": " << sub.code << " " << sub.message;
    cycle.live = Now();

    OnSdk([&] {
      subscriber->Unsubscribe(sub.session_id, cycle.unsubscribed.success(), cycle.unsubscribed.failure());
      publisher->Unpublish(pub.session_id, cycle.unpublished.success(), cycle.unpublished.failure());
    });
    EXPECT_TRUE(cycle.unsubscribed.Wait(5000)) << id;
    EXPECT_TRUE(cycle.unpublished.Wait(5000)) << id;
    Unwatch(watch);
    Drop(subscriber);
    Drop(publisher);
    StopSources();
  }

  // Waits (bounded) until the process is back to `baseline`; the usage then.
  static Usage Settle(const Usage& baseline, int timeout_ms = 10000) {
    WaitFor(
        [&] {
          const Usage now = Now();
          return now.threads <= baseline.threads && now.descriptors <= baseline.descriptors;
        },
        timeout_ms);
    return Now();
  }
};

TEST_F(ServerChannelCyclesTest, FiftyCyclesEndEveryOperationOnceAndGiveBackThreadsAndDescriptors) {
  Participant* alice = Join("alice");
  Participant* bob = Join("bob");
  // The warm-up cycle starts what stays for the process (the engine's
  // threads, the participants' sockets, caches).
  Cycle warm_up;
  ASSERT_NO_FATAL_FAILURE(Run(alice, bob, 0, warm_up));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Usage baseline = Now();
  ASSERT_GT(baseline.threads, 0);
  ASSERT_GT(baseline.descriptors, 0);

  std::vector<std::unique_ptr<Cycle>> cycles;
  Usage peak = baseline;
  for (int i = 1; i <= kCycles; ++i) {
    cycles.push_back(std::make_unique<Cycle>());
    ASSERT_NO_FATAL_FAILURE(Run(alice, bob, i, *cycles.back())) << "cycle " << i;
    peak.threads = std::max(peak.threads, cycles.back()->live.threads);
    peak.descriptors = std::max(peak.descriptors, cycles.back()->live.descriptors);
  }
  // The count sees what live channels hold (their sockets).
  EXPECT_GT(peak.descriptors, baseline.descriptors);

  // Nothing ends twice, late or not at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (size_t i = 0; i < cycles.size(); ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    const Cycle& c = *cycles[i];
    EXPECT_TRUE(c.media);
    for (const Outcome* outcome : {&c.published, &c.subscribed, &c.unsubscribed, &c.unpublished}) {
      const auto entries = outcome->entries();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_TRUE(entries[0].success) << entries[0].code << " " << entries[0].message;
      EXPECT_TRUE(entries[0].on_sdk_thread);
    }
  }

  const Usage after = Settle(baseline);
  RecordProperty("baseline_threads", baseline.threads);
  RecordProperty("baseline_descriptors", baseline.descriptors);
  RecordProperty("peak_threads", peak.threads);
  RecordProperty("peak_descriptors", peak.descriptors);
  EXPECT_LE(after.threads, baseline.threads) << "peak " << peak.threads;
  EXPECT_LE(after.descriptors, baseline.descriptors) << "peak " << peak.descriptors;
}

}  // namespace
}  // namespace zuv::conference::pc_test
