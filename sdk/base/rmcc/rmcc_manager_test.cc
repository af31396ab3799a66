/*
 * Exercises RMCC_Manager from both sides of its thread: events are posted off it, where they
 * queue, and on it, where they run at once, and a recording handler turns each delivery into a
 * line to compare. Tests that depend on queueing hold the thread with a gate, post, open the gate
 * and then flush before reading the handler. The destruction tests pin down what happens to queued
 * and running deliveries when the manager goes. The routing tests adopt controlled and controller
 * sessions over recording channels and check which channel answers for a user. The last test
 * covers the factory function, whose manager runs on the SDK thread.
 */
#include "sdk/base/rmcc/rmcc_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/rmcc/rmcc_manager_test_util.h"
#include "sdk/base/rmcc/rmcc_session.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"

namespace zuv::base {
namespace {

using test::Lines;
using test::RecordingChannel;
using test::RecordingHandler;
using test::ThreadGate;
using vela::testing::LineRecorder;
using vela::testing::WaitUntil;

// Gives each test a started thread of its own with a manager on it. No handler is set here, so a
// test that expects events must call SetHandler first.
class RmccManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(thread_->Start());
    manager_ = std::make_unique<RMCC_Manager>(thread_.get(), nullptr, ThreadProxySwitches{});
  }
  void TearDown() override {
    // The manager works on the thread through a raw pointer, so it goes before the thread stops.
    // Tests that already destroyed it leave null here, and the reset then does nothing.
    manager_.reset();
    thread_->Stop();
  }
  // Runs `f` on the manager's thread and waits for it.
  void OnManagerThread(std::function<void()> f) {
    // Invoke blocks, which is what makes capturing `f` by reference sound. It overtakes posted
    // messages, so it does not replace Flush when earlier events must have been delivered.
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { f(); });
  }
  // Every task posted before this call has run.
  void Flush() { test::FlushThread(thread_.get()); }

  // Member order matters: handler_ takes the thread's pointer in its initializer, and manager_,
  // declared last, is destroyed first, while handler and thread still exist.
  std::unique_ptr<rtc::MessageThread> thread_ = rtc::MessageThread::Create();
  RecordingHandler handler_{thread_.get()};
  std::unique_ptr<RMCC_Manager> manager_;
};

// Each event entry point once, in a fixed order, and the line it gives.
struct EventCase {
  // Runs on whichever thread calls it, so one table serves both the queued and the immediate path.
  std::function<void(RMCC_Manager&)> post;
  std::string line;
};

// The last entry gives its line only after SetResponseSuppressed(false), since responses are
// dropped by default.
std::vector<EventCase> AllEvents() {
  return {
      {[](RMCC_Manager& m) { m.OnControlCancelled("u1", -7); }, "Cancelled u1 -7"},
      {[](RMCC_Manager& m) { m.OnControlStarted("sharer", "ctl"); }, "Started sharer ctl"},
      {[](RMCC_Manager& m) { m.OnControlStopped("sharer", "ctl"); }, "Stopped sharer ctl"},
      {[](RMCC_Manager& m) { m.OnSourceDimension("sharer", 1920, 1080); }, "Dimension sharer 1920x1080"},
      {[](RMCC_Manager& m) { m.OnMouseCursorStarted("sharer"); }, "CursorStarted sharer"},
      {[](RMCC_Manager& m) { m.OnMouseCursorStopped("sharer"); }, "CursorStopped sharer"},
      {[](RMCC_Manager& m) {
         // The handler trims trailing zeros and then a bare point: 1.500000 becomes 1.5, and
         // 640.000000 becomes 640.
         m.OnMouseCursorPosition({1.5f, 2, 640, 480});
       },
       "Position 1.5,2,640,480"},
      {[](RMCC_Manager& m) {
         // The icon dies when this lambda returns, which on the queued path is before delivery.
         // The expected line therefore also shows that the event carries its own image.
         MouseCursorIcon icon;
         icon.type = 3;
         icon.width = icon.height = 1;
         icon.image.assign(4, 1);
         m.OnMouseCursorIcon(&icon);
       },
       "Icon 3 1x1 hot 0,0 bytes 4"},
      {[](RMCC_Manager& m) { m.OnPeerResponse("u2", -5); }, "Response u2 -5"},
  };
}

TEST_F(RmccManagerTest, EventsReachTheHandlerOnItsThreadInPostingOrder) {
  manager_->SetHandler(&handler_);
  manager_->SetResponseSuppressed(false);
  std::vector<std::string> expected;
  {
    // Held, so that every event is queued rather than delivered at once.
    ThreadGate gate(thread_.get());
    for (const EventCase& c : AllEvents()) {
      c.post(*manager_);
      expected.push_back(c.line);
    }
    // Read while the gate still holds the thread. A Flush inside this scope would never return,
    // because its task could not run.
    EXPECT_EQ(handler_.count(), 0u);
  }
  Flush();
  EXPECT_EQ(handler_.lines(), expected);
  // On the manager's thread they are delivered at once, in the same way.
  OnManagerThread([&] {
    for (const EventCase& c : AllEvents()) c.post(*manager_);
    // No flush comes before this count: the nine events of the second pass must have arrived
    // within the calls themselves, making 18.
    EXPECT_EQ(handler_.count(), 2 * expected.size());
  });
  EXPECT_FALSE(handler_.off_thread_call());
}

TEST_F(RmccManagerTest, EventsFromSeveralThreadsKeepEachThreadsOrder) {
  manager_->SetHandler(&handler_);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // The width carries the sequence number, so thread 2's 38th event reads "Dimension t2 37x1".
      // No order between different threads is expected.
      for (int i = 0; i < kEach; ++i) manager_->OnSourceDimension("t" + std::to_string(t), i, 1);
    });
  }
  for (std::thread& t : threads) t.join();
  Flush();
  // Holds the index expected next from each thread. A lost, repeated or swapped event breaks the
  // match at once: after 37 comes 39, say, where 38 is due. Events missing at the tail show up in
  // the final comparison with kEach.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : handler_.lines()) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "Dimension t%d %dx1", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  EXPECT_FALSE(handler_.off_thread_call());
}

TEST_F(RmccManagerTest, ResponseIsLoggedOnTheManagerThreadAndDeliveredOnlyUnsuppressed) {
  manager_->SetHandler(&handler_);
  // The suppressed round has to come first, because the handler's count runs on across rounds: 0
  // after the first, 1 after the second. The recorder is new in each round, so one log line is
  // expected both times.
  for (bool suppressed : {true, false}) {
    SCOPED_TRACE(suppressed);
    LineRecorder lines;
    manager_->SetResponseSuppressed(suppressed);
    std::thread([&] { manager_->OnControlResponse("u1", -3); }).join();
    Flush();
    EXPECT_EQ(lines.Count("RMCC_Manager::OnControlResponse, userId=u1, result=-3"), 1u);
    EXPECT_EQ(handler_.count(), suppressed ? 0u : 1u);
  }
  LineRecorder lines;
  manager_->OnControlCancelled("u4", 9);
  Flush();
  EXPECT_EQ(lines.Count("RMCC_Manager::OnControlCancelled, userId=u4, reason=9"), 1u);
}

TEST_F(RmccManagerTest, ResponsesAreSuppressedByDefault) {
  manager_->SetHandler(&handler_);
  manager_->OnPeerResponse("u1", 0);
  // Without the flush a count of 0 could just mean that the event was still waiting.
  Flush();
  EXPECT_EQ(handler_.count(), 0u);
}

TEST_F(RmccManagerTest, IconImageIsMovedOnlyWhenTheEventIsPosted) {
  manager_->SetHandler(&handler_);
  MouseCursorIcon icon;
  icon.width = icon.height = 2;
  icon.image.assign(16, 7);
  std::thread([&] { manager_->OnMouseCursorIcon(&icon); }).join();
  // Checked before the flush: the posting call itself takes the bytes, without waiting for
  // delivery.
  EXPECT_TRUE(icon.image.empty());
  Flush();
  // The first call emptied the image, so it is refilled to 2 x 2 x 4 = 16 bytes. The direct call
  // below must leave them with the caller.
  icon.image.assign(16, 7);
  OnManagerThread([&] { manager_->OnMouseCursorIcon(&icon); });
  EXPECT_EQ(icon.image.size(), 16u);
  EXPECT_EQ(handler_.lines(), std::vector<std::string>(2, "Icon 0 2x2 hot 0,0 bytes 16"));
}

TEST_F(RmccManagerTest, AcceptAndCancelNeedAHandler) {
  LineRecorder lines;
  EXPECT_EQ(manager_->AcceptControl("u1"), kRmccNoHandler);
  EXPECT_EQ(manager_->CancelControl("u1"), kRmccNoHandler);
  // Counted without a flush, so the line must have been logged by the time the refused call
  // returned.
  EXPECT_EQ(lines.Count("RMCC_Manager::AcceptControl, handler is not set"), 1u);
  EXPECT_EQ(lines.Count("RMCC_Manager::CancelControl, handler is not set"), 1u);
  manager_->RejectControl("u1");  // no handler check
  manager_->SetHandler(&handler_);
  EXPECT_EQ(manager_->AcceptControl("u1"), kRmccOk);
  EXPECT_EQ(manager_->CancelControl("u1"), kRmccOk);
  OnManagerThread([&] {
    EXPECT_EQ(manager_->AcceptControl("u1"), kRmccOk);
    EXPECT_EQ(manager_->CancelControl("u1"), kRmccOk);
  });
  Flush();
  // Accepting starts nothing here: the handler hears nothing.
  EXPECT_EQ(handler_.count(), 0u);
  // Clearing through the interface's SetObserver undoes SetHandler: both act on the same handler.
  manager_->SetObserver(nullptr);
  EXPECT_EQ(manager_->AcceptControl("u1"), kRmccNoHandler);
}

TEST_F(RmccManagerTest, RequestsAreNotCarriedOut) {
  // With a handler set, the refusals below cannot come from a missing one, which has a different
  // code.
  manager_->SetHandler(&handler_);
  const std::vector<std::pair<const char*, std::function<int32_t()>>> requests = {
      {"InviteControl", [&] { return manager_->InviteControl("u1"); }},
      {"RequestControl", [&] { return manager_->RequestControl("u1", true); }},
      {"ElevatePrivilege", [&] { return manager_->ElevatePrivilege(true); }},
      {"StartController", [&] { return manager_->StartController("u1"); }},
      {"StopController", [&] { return manager_->StopController("u1"); }},
  };
  for (const auto& [name, request] : requests) EXPECT_EQ(request(), kRmccNotEnabled) << name;
  EXPECT_EQ(manager_->FindRemoteChannel("u1"), nullptr);
  EXPECT_FALSE(manager_->IsCursorSharer("u1"));
  EXPECT_EQ(manager_->OnParticipantLeft("u1"), kRmccOk);
  EXPECT_TRUE(manager_->IsOffManagerThread());
  OnManagerThread([&] { EXPECT_FALSE(manager_->IsOffManagerThread()); });
}

TEST_F(RmccManagerTest, DestroyedWithEventsQueuedDeliversNone) {
  manager_->SetHandler(&handler_);
  {
    ThreadGate gate(thread_.get());
    for (int i = 0; i < 100; ++i) manager_->OnMouseCursorStarted("u" + std::to_string(i));
    manager_->AcceptControl("u1");
    // The gate still holds the manager's thread, and this same thread would have to open it. The
    // destructor must therefore drop queued work without waiting for the thread to get to it, or
    // the test would hang.
    manager_.reset();
  }
  Flush();
  EXPECT_EQ(handler_.count(), 0u);
}

TEST_F(RmccManagerTest, DestructionWaitsForADeliveryInProgress) {
  manager_->SetHandler(&handler_);
  std::promise<void> entered;
  std::promise<void> leave;
  std::shared_future<void> may_leave = leave.get_future().share();
  std::atomic<bool> returned{false};
  // The recording handler clears on_event before calling it, so it fires for u1 only. A second run
  // would throw at set_value.
  handler_.on_event = [&] {
    entered.set_value();
    may_leave.wait();
    // The handler still works with the manager's values here.
    returned.store(true);
  };
  manager_->OnMouseCursorStarted("u1");
  manager_->OnMouseCursorStarted("u2");
  entered.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    manager_.reset();
    destroyed.store(true);
  });
  // Gives a destructor that fails to wait the time to return and be caught. A slow machine can
  // only hide such a failure, not cause a false one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  leave.set_value();
  destroyer.join();
  EXPECT_TRUE(returned.load());
  Flush();
  // u2 was queued behind the blocked delivery and is dropped with the manager. u1's line was
  // recorded before the handler blocked.
  EXPECT_EQ(handler_.lines(), std::vector<std::string>({"CursorStarted u1"}));
}

// Destroyed on another thread just as its thread takes an event from the
// queue, the moment moved a little every round: an event taken before the
// destructor's clear is dispatched through the manager's proxy while the
// destructor goes on. ThreadSanitizer tells when the proxy is deleted under
// that dispatch.
TEST_F(RmccManagerTest, DestroyedWhileItsThreadDispatchesAnEvent) {
  constexpr int kRounds = 3000;
  constexpr int kSteps = 100;
  for (int round = 0; round < kRounds; ++round) {
    if (!manager_) manager_ = std::make_unique<RMCC_Manager>(thread_.get(), nullptr, ThreadProxySwitches{});
    {
      ThreadGate gate(thread_.get());
      manager_->OnMouseCursorStarted("u1");
    }
    // The delay runs from 0 to 4950 ns in steps of 50, and 3000 rounds sweep it 30 times; round
    // 237 waits 37 x 50 = 1850 ns. It is spun because a sleep is far too coarse for this.
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(50 * (round % kSteps));
    while (std::chrono::steady_clock::now() < until) {
    }
    manager_.reset();
  }
  Flush();
  EXPECT_EQ(thread_->pending_count(), 0u);
}

TEST_F(RmccManagerTest, HandlerMayDestroyTheManagerInsideAnEvent) {
  manager_->SetHandler(&handler_);
  // The destructor runs on the manager's thread inside its own delivery, so it must not wait for
  // that delivery to end. The Stopped event queued behind it is dropped.
  handler_.on_event = [&] { manager_.reset(); };
  {
    ThreadGate gate(thread_.get());
    manager_->OnMouseCursorStarted("u1");
    manager_->OnMouseCursorStopped("u1");
  }
  Flush();
  EXPECT_EQ(manager_, nullptr);
  EXPECT_EQ(handler_.lines(), std::vector<std::string>({"CursorStarted u1"}));
}

// Records the text messages a session passed on.
class RoutedTextEngine : public RmccProtocolEngine {
 public:
  void OnUserMessage(const std::string& from, const uint8_t*, size_t size) override {
    got.Add(from + " bytes " + std::to_string(size));
  }
  void OnUserMessage(const std::string& from, const std::string& text) override { got.Add(from + " " + text); }
  Lines got;
};

// Which adopted session's channel answers a user's messages.
class RmccManagerRoutingTest : public RmccManagerTest {
 protected:
  RmccSessionOptions Options() {
    RmccSessionOptions options;
    options.proxy_switches = ThreadProxySwitches{};
    return options;
  }
  // A controlled session made for `controller` over a fresh channel.
  std::shared_ptr<RecordingChannel> AdoptControlled(const std::string& controller) {
    // The test keeps its own reference so it can still read the channel's calls after the manager
    // has let go of the session.
    auto channel = std::make_shared<RecordingChannel>();
    manager_->AdoptControlled(std::make_unique<RMCC_Controlled>(manager_.get(), channel, controller, Options()),
                              channel);
    return channel;
  }
  std::shared_ptr<RecordingChannel> AdoptController(const std::string& sharer) {
    auto channel = std::make_shared<RecordingChannel>();
    manager_->AdoptController(sharer, std::make_unique<RMCC_Controller>(manager_.get(), channel, sharer, Options()),
                              channel);
    return channel;
  }
  // The returned reference is dropped at once, so the raw pointer serves for comparing identity
  // and stays valid only while the test holds the channel.
  RemoteChannel* Find(const std::string& user) { return manager_->FindRemoteChannel(user).get(); }
};

TEST_F(RmccManagerRoutingTest, AnswersTheChannelOfTheSessionServingTheUser) {
  EXPECT_EQ(Find("ctl"), nullptr);
  auto controlled = AdoptControlled("ctl");
  auto to_a = AdoptController("sharerA");
  auto to_b = AdoptController("sharerB");
  struct Case {
    const char* user;
    RemoteChannel* expected;
  };
  const std::vector<Case> cases = {
      {"ctl", controlled.get()}, {"sharerA", to_a.get()}, {"sharerB", to_b.get()},
      {"mallory", nullptr},      {"", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(c.user), c.expected) << c.user;
  // Also from another thread, as the client asks on its signalling thread.
  RemoteChannel* found = nullptr;
  std::thread([&] { found = Find("sharerB"); }).join();
  EXPECT_EQ(found, to_b.get());
}

TEST_F(RmccManagerRoutingTest, AControllerSessionForTheUserWinsOverTheControlledOne) {
  auto controlled = AdoptControlled("peer");
  EXPECT_EQ(Find("peer"), controlled.get());
  auto controller = AdoptController("peer");
  EXPECT_EQ(Find("peer"), controller.get());
  // A null session removes the entry for that user, and the lookup falls back to the controlled
  // session, which was there all along.
  manager_->AdoptController("peer", nullptr);
  EXPECT_EQ(Find("peer"), controlled.get());
}

TEST_F(RmccManagerRoutingTest, FollowsTheAcceptedControllerAndTheAdoptedSessions) {
  auto controlled = AdoptControlled("ctl");
  // Changes which user the controlled session answers to, while session and channel stay the same.
  manager_->SetAcceptedController("ctl2");
  EXPECT_EQ(Find("ctl"), nullptr);
  EXPECT_EQ(Find("ctl2"), controlled.get());
  // An empty id means nobody is accepted; it must not turn into a key that a lookup of "" would
  // match.
  manager_->SetAcceptedController("");
  EXPECT_EQ(Find("ctl2"), nullptr);
  EXPECT_EQ(Find(""), nullptr);

  // A new controlled session routes from its own peer again.
  auto next = AdoptControlled("ctl3");
  EXPECT_EQ(Find("ctl3"), next.get());
  // Replaced and removed sessions are found by nobody, and their channels
  // were released.
  EXPECT_EQ(controlled->calls().back(), "Release");
  manager_->AdoptControlled(nullptr);
  EXPECT_EQ(Find("ctl3"), nullptr);
  EXPECT_EQ(next->calls().back(), "Release");
  auto to_a = AdoptController("sharerA");
  auto again = AdoptController("sharerA");
  EXPECT_EQ(Find("sharerA"), again.get());
  EXPECT_EQ(to_a->calls().back(), "Release");
  manager_->AdoptController("sharerA", nullptr);
  EXPECT_EQ(Find("sharerA"), nullptr);
  // Without its channel a session is found by nobody.
  manager_->AdoptControlled(std::make_unique<RMCC_Controlled>(manager_.get(), next, "ctl4", Options()));
  EXPECT_EQ(Find("ctl4"), nullptr);
}

TEST_F(RmccManagerRoutingTest, TheAcceptedControllerReachesTheSessionsOwnCheck) {
  auto channel = std::make_shared<RecordingChannel>();
  auto session = std::make_unique<RMCC_Controlled>(manager_.get(), channel, "ctl", Options());
  auto engine = std::make_shared<RoutedTextEngine>();
  session->SetEngine(engine);
  ASSERT_EQ(session->Join("room"), 0);
  // Ownership moves to the manager on the next line. The raw pointer stays good for the final
  // count as long as the manager keeps this session.
  RMCC_Controlled* raw = session.get();
  manager_->AdoptControlled(std::move(session), channel);
  manager_->SetAcceptedController("ctl2");
  // Lets anything the two calls above queued on the manager's thread run before messages arrive
  // under the new controller id.
  Flush();
  std::thread([&] {
    channel->Deliver([](RemoteChannelObserver* o) {
      o->OnMessage("ctl", std::string("old"));
      o->OnMessage("ctl2", std::string("new"));
    });
  }).join();
  ASSERT_TRUE(WaitUntil([&] { return engine->got.size() >= 1; }));
  // The wait ends at the first text. The flush lets work still queued finish, so a wrongly
  // forwarded "old" would show in the comparison.
  Flush();
  EXPECT_EQ(engine->got.Get(), std::vector<std::string>({"ctl2 new"}));
  // The message from ctl, no longer the accepted controller, is counted as foreign instead of
  // reaching the engine.
  EXPECT_EQ(raw->foreign_messages(), 1u);
}

TEST(RmccManagerMakerTest, RunsOnTheSdkThreadWhileItRuns) {
  // Before SdkThread::Init there is no thread to run on, and the maker returns null.
  EXPECT_EQ(MakeRmccManager(nullptr), nullptr);
  SdkThread::Init();
  std::shared_ptr<RmccManager> made = MakeRmccManager(nullptr);
  ASSERT_NE(made, nullptr);
  auto* manager = static_cast<RMCC_Manager*>(made.get());
  EXPECT_TRUE(manager->IsOffManagerThread());
  bool on_sdk_thread = false;
  SdkThread::Invoke(RTC_FROM_HERE, [&] { on_sdk_thread = !manager->IsOffManagerThread(); });
  EXPECT_TRUE(on_sdk_thread);
  // The manager goes while its thread still runs, hence before Uninit. The raw `manager` pointer
  // must not be used from here on.
  made.reset();
  SdkThread::Uninit();
}

}  // namespace
}  // namespace zuv::base
