// The switcher's threading contract: owner threads racing the worker,
// cleanup from every side, sessions dropped while their traffic arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "link_client/data_sync/ds_switcher_fixture.h"

namespace velaRtc_ds::testing {
namespace {

// An owner that takes its own lock in every notification and calls back
// into the switcher from there, as the link client's adaptor may.
class LockingOwner : public Session::Callback {
 public:
  LockingOwner(std::shared_ptr<ClientSwitcherImpl> switcher, std::mutex& lock) : switcher_(switcher), lock_(lock) {}
  void onJoinConfirm(int result, const std::string&) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto s = switcher_.lock()) s->getSession(7, "other");
    std::lock_guard<std::mutex> count(countMutex_);
    ++outcomes_[result];
  }
  std::map<int, int> outcomes() {
    std::lock_guard<std::mutex> count(countMutex_);
    return outcomes_;
  }

 private:
  std::weak_ptr<ClientSwitcherImpl> switcher_;
  std::mutex& lock_;
  std::mutex countMutex_;
  std::map<int, int> outcomes_;
};

TEST_F(SwitcherTest, CleanupRacesOwnersSendsAndAFiringTimeOut) {
  attach();
  dsSetLogLevel(1);
  std::mutex ownerLock;
  constexpr int kSessions = 20;
  std::vector<std::shared_ptr<Session>> sessions;
  auto owner = std::make_shared<LockingOwner>(switcher, ownerLock);
  for (int i = 0; i < kSessions; ++i) {
    auto s = switcher->getSession(1, "s" + std::to_string(i));
    ASSERT_NE(s, nullptr);
    s->setCallback(owner);
    ASSERT_EQ(s->join(), 0);
    sessions.push_back(s);
  }
  settle();
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    int i = 0;
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> guard(ownerLock);
        switcher->getSession(2, "r" + std::to_string(i++ % 50));
      }
      switcher->sendSwitcherData(kServerNode, false, 0, false, false, "x");
      sessions[i % kSessions]->broadcast("y", false, false);
    }
  });
  // Let the join time-outs start firing, then close everything.
  std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 30));
  EXPECT_EQ(switcher->cleanup(), 0);
  stop = true;
  racer.join();
  // Each join got exactly one outcome, the time-out.
  auto outcomes = owner->outcomes();
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[kDsJoinTimeout], kSessions);
  EXPECT_EQ(switcher->getSession(3, "after"), nullptr);
  EXPECT_EQ(switcher->sessionCount(), 0u);
}

class CleaningOwner : public Session::Callback {
 public:
  explicit CleaningOwner(std::shared_ptr<ClientSwitcherImpl> switcher) : switcher_(switcher) {}
  void onJoinConfirm(int result, const std::string&) override {
    if (auto s = switcher_.lock()) {
      onWorker = s->isWorkerThread();
      cleaned = s->cleanup();
    }
  }
  std::weak_ptr<ClientSwitcherImpl> switcher_;
  std::atomic<bool> onWorker{false};
  std::atomic<int> cleaned{-1};
};

TEST_F(SwitcherTest, CleanupFromACallbackDetachesTheWorker) {
  attach();
  auto owner = std::make_shared<CleaningOwner>(switcher);
  auto s = switcher->getSession(1, "room");
  auto other = std::dynamic_pointer_cast<SessionImpl>(switcher->getSession(1, "other"));
  s->setCallback(owner);
  other->setCallback(recorders.emplace_back(std::make_shared<SessionRecorder>(sessionEvents)));
  other->join();
  s->join();
  settle();
  // cleanup runs inside this delivery, on the worker
  ASSERT_TRUE(transport->inject(Envelope(withEndpoint(kServerNode, kSessionEp), withEndpoint(kNodeId, kSessionEp),
                                         JoinConfirm(1, "room", 0))));
  for (int i = 0; i < 200 && owner->cleaned.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(owner->cleaned.load(), 0);
  EXPECT_TRUE(owner->onWorker.load());
  EXPECT_EQ(switcher->state(), kClosed);
  // The other session's outstanding join still got its one outcome.
  EXPECT_TRUE(sessionEvents.waitCount(1));
  EXPECT_EQ(sessionEvents.take(), std::vector<std::string>{"join:20:"});
  EXPECT_EQ(switcher->cleanup(), 0);
  switcher.reset();  // destroyed off the worker after a detach: nothing to join
}

TEST_F(SwitcherTest, DestroySessionWhileItsTrafficArrives) {
  attach();
  dsSetLogLevel(1);
  auto s = joinedSession();
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    const auto bytes = Envelope(withEndpoint(kBobNode, kSessionEp), withEndpoint(kNodeId, kSessionEp), Data("p"));
    while (!stop.load()) {
      for (int i = 0; i < 10; ++i) transport->inject(bytes);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 100; ++i) {
    switcher->destroySession(101, "room");
    auto again = std::dynamic_pointer_cast<SessionImpl>(switcher->getSession(101, "room"));
    ASSERT_NE(again, nullptr);
    again->setCallback(recorders.back());
    again->join();
    deliver(JoinConfirm(101, "room", 0));
  }
  stop = true;
  traffic.join();
  settle();
  EXPECT_EQ(switcher->sessionCount(), 1u);
  EXPECT_TRUE(switcher->endpointIndexed(kSessionEp));
}

// The service announces a session while its owner destroys it on another
// thread: whichever comes first, nothing of it stays indexed by endpoint
// once both are done (a destroy that read the endpoint before the worker
// wrote it left the announcement's entry behind).
TEST_F(SwitcherTest, DestroySessionWhileTheServiceAnnouncesIt) {
  attach();
  dsSetLogLevel(1);
  constexpr uint32_t kAnnounced = 9;
  const auto created = Envelope(withEndpoint(kServerNode, kSwitcherEp), withEndpoint(kNodeId, kSwitcherEp),
                                SessionCreatedMsg({101, "room", kAnnounced}));
  int left_behind = 0;
  for (int round = 0; round < 500; ++round) {
    ASSERT_TRUE(transport->inject(created));
    for (int spin = round % 50; spin > 0; --spin) std::this_thread::yield();
    EXPECT_EQ(switcher->destroySession(101, "room"), 0);
    settle();
    EXPECT_EQ(switcher->destroySession(101, "room"), 0);
    if (switcher->endpointIndexed(kAnnounced)) ++left_behind;
    ASSERT_EQ(switcher->sessionCount(), 0u);
  }
  EXPECT_EQ(left_behind, 0) << "rounds of 500 that left the endpoint indexed";
  EXPECT_EQ(switcher->endpointCount(), 0u);
}

TEST_F(SwitcherTest, TwoThreadsCleaningUpAtOnce) {
  attach();
  auto s = session();
  s->join();
  settle();
  std::thread other([&] { EXPECT_EQ(switcher->cleanup(), 0); });
  EXPECT_EQ(switcher->cleanup(), 0);
  other.join();
  EXPECT_EQ(switcher->state(), kClosed);
  EXPECT_TRUE(sessionEvents.waitCount(1));
  EXPECT_EQ(sessionEvents.take(), std::vector<std::string>{"join:20:"});
}

TEST(SwitcherLifetimeTest, ADroppedSwitcherStopsItsWorker) {
  auto transport = std::make_shared<FakeTransport>();
  SwitcherOptions options;
  std::weak_ptr<ClientSwitcherImpl> weak;
  {
    auto s = ClientSwitcherImpl::create(2, "me", transport, nullptr, options, {100, 20});
    weak = s;
    // Without cleanup the transport holds the switcher as its handler.
    transport->resetDataHandler();
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace velaRtc_ds::testing
