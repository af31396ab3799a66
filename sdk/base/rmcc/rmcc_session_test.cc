/*
 * Runs controller and controlled sessions against a recording channel and compares what comes out
 * at two ends: the lines of the recording engine and hooks, and the lines of the manager's
 * handler. Events enter through the channel's observer, mostly from a thread that is not the
 * manager's, cross to the manager's thread, pass the input gate and only then reach the engine. So
 * a test first delivers, then flushes the manager's thread, and also polls with WaitUntil where
 * the gate may space messages out. The last group destroys sessions while deliveries are queued or
 * running.
 */
#include "sdk/base/rmcc/rmcc_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/rmcc/rmcc_manager.h"
#include "sdk/base/rmcc/rmcc_manager_test_util.h"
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

// The engine of the tests: records what reaches it; the first byte names the
// kind ('m' move, 'p' press, 'r' release, anything else other).
class RecordingEngine : public RmccProtocolEngine {
 public:
  explicit RecordingEngine(rtc::MessageThread* thread) : thread_(thread) {}
  // The size is checked before the first byte is read, so an empty payload counts as other.
  // Payloads such as "x1" or "one" are other too and share one pace with presses and releases.
  RmccInputKind Classify(const uint8_t* data, size_t size) const override {
    if (size == 0) return RmccInputKind::kOther;
    switch (data[0]) {
      case 'm':
        return RmccInputKind::kMove;
      case 'p':
        return RmccInputKind::kPress;
      case 'r':
        return RmccInputKind::kRelease;
      default:
        return RmccInputKind::kOther;
    }
  }
  // The payload is not null-terminated, so the string is built from pointer and size. The words
  // "bytes" and "text" in the lines show which overload was called.
  void OnUserMessage(const std::string& from, const uint8_t* data, size_t size) override {
    Add(from + " bytes " + std::string(reinterpret_cast<const char*>(data), size));
  }
  void OnUserMessage(const std::string& from, const std::string& text) override { Add(from + " text " + text); }
  // A role's hook, in the same list.
  void Note(std::string line) { Add(std::move(line)); }
  std::vector<std::string> lines() const { return lines_.Get(); }
  size_t count() const { return lines_.size(); }
  bool off_thread_call() const { return off_thread_.load(); }
  // Run at the end of Add, when the new line is already stored. It is a plain member without a
  // lock, so a test sets it while no message is under way.
  std::function<void()> on_message;

 private:
  // Every message and hook line passes here, so one thread check covers them all. The flag is set
  // and not cleared again: a single look at the end of a test speaks for the whole run.
  void Add(std::string line) {
    if (!thread_->IsCurrent()) off_thread_.store(true);
    lines_.Add(std::move(line));
    if (on_message) on_message();
  }
  rtc::MessageThread* const thread_;
  Lines lines_;
  std::atomic<bool> off_thread_{false};
};

// The channel and the engine are held by shared pointers in the fixture as well, so their records
// can still be read after a session, or the whole manager, is gone.
class RmccSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(thread_->Start());
    manager_ = std::make_unique<RMCC_Manager>(thread_.get(), nullptr, ThreadProxySwitches{});
    manager_->SetHandler(&handler_);
    manager_->SetResponseSuppressed(false);
  }
  // The manager goes while its thread still runs, and the sessions it adopted go with it. A test
  // that has already reset the manager makes the first step a no-op.
  void TearDown() override {
    manager_.reset();
    thread_->Stop();
  }
  // Bounds far above what the tests send, unless a test wants the real ones.
  RmccSessionOptions Options() {
    // At 100000 per second the gate's interval is (1000000 + 99999) / 100000 = 10 us, a spacing
    // that the test with the standing clock counts on. The queue bound stays at the default of 64.
    RmccSessionOptions options;
    options.proxy_switches = ThreadProxySwitches{};
    if (!real_limits_) options.limits = RmccInputLimits{100000, 100000, 64};
    return options;
  }
  // Read only in Options(), so it has to be set before the session is added.
  bool real_limits_ = false;
  // A controller of "sharer" (or the controlled side accepting "ctl"), joined,
  // with the recording engine, owned by the manager.
  RMCC_Controller* AddController(const std::string& sharer = "sharer") {
    // The engine is set before Join, so it is in place by the time a joined channel reports
    // messages. The checks are EXPECT, not ASSERT, because ASSERT needs a function that returns
    // void.
    auto session = std::make_unique<RMCC_Controller>(manager_.get(), channel_, sharer, Options());
    session->SetEngine(engine_);
    EXPECT_EQ(session->Join("room"), 0);
    // Taken before the move empties the unique_ptr. It dangles once the manager drops the session,
    // for instance when a test adopts nullptr for the same user.
    RMCC_Controller* raw = session.get();
    manager_->AdoptController(sharer, std::move(session));
    return raw;
  }
  RMCC_Controlled* AddControlled(const std::string& controller = "ctl") {
    auto session = std::make_unique<RMCC_Controlled>(manager_.get(), channel_, controller, Options());
    session->SetEngine(engine_);
    EXPECT_EQ(session->Join("room"), 0);
    RMCC_Controlled* raw = session.get();
    manager_->AdoptControlled(std::move(session));
    return raw;
  }
  // Invoke blocks until `f` has run, so capturing by reference is enough and the test can use the
  // results right after the call.
  void OnManagerThread(std::function<void()> f) {
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { f(); });
  }
  // Covers what is already queued on the thread, not a message the gate holds until a later time;
  // tests with several messages in a row therefore wait for a count first.
  void Flush() { test::FlushThread(thread_.get()); }
  // The channel delivers from a thread of its own, as the network does.
  void DeliverFromAnotherThread(std::function<void(RemoteChannelObserver*)> deliver) {
    // Joined in the same statement: `deliver` and what it captured outlive the thread, and
    // everything it reports comes before the test's next step.
    std::thread([&] { channel_->Deliver(deliver); }).join();
  }
  // The pointer leads into the caller's string and is good only for this call, so a session that
  // queues the message must copy the bytes.
  void Bytes(RemoteChannelObserver* o, const std::string& from, const std::string& payload) {
    o->OnMessage(from, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  }

  // Declared first because the initializers of the handler and the engine take this pointer, and
  // members are initialized in the order of declaration.
  std::unique_ptr<rtc::MessageThread> thread_ = rtc::MessageThread::Create();
  RecordingHandler handler_{thread_.get()};
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>(thread_.get());
  std::unique_ptr<RMCC_Manager> manager_;
};

// ---- Join states and result codes ------------------------------------------------------------

struct StateCase {
  std::function<void(RemoteChannelObserver*)> event;
  int32_t state;
  // The tail of the log line; the test puts the role's own prefix in front of it.
  std::string log;
};

// The cases run in order on one session: joined, a failed join that ends in left, joined again,
// left with the channel's reason. A session can thus be joined again after it was left.
TEST_F(RmccSessionTest, JoinAndLeaveSetTheStateOnTheManagerThread) {
  const std::vector<StateCase> cases = {
      {[](RemoteChannelObserver* o) { o->OnJoinResult(0); }, kRmccSessionJoined, "state=2, reason=0"},
      {[](RemoteChannelObserver* o) { o->OnJoinResult(-1); }, kRmccSessionLeft, "state=5, reason=-1"},
      {[](RemoteChannelObserver* o) { o->OnJoinResult(0); }, kRmccSessionJoined, "state=2, reason=0"},
      {[](RemoteChannelObserver* o) { o->OnLeave(3); }, kRmccSessionLeft, "state=5, reason=3"},
  };
  for (bool controlled : {false, true}) {
    SCOPED_TRACE(controlled);
    RMCC_Session* session =
        controlled ? static_cast<RMCC_Session*>(AddControlled()) : static_cast<RMCC_Session*>(AddController());
    EXPECT_EQ(session->state(), kRmccSessionIdle);
    EXPECT_EQ(session->IsControlled(), controlled);
    const std::string prefix =
        controlled ? "RMCC_Controlled::OnSessionStateChanged, " : "RMCC_Controller::OnSessionStateChanged, ";
    for (const StateCase& c : cases) {
      // A new recorder for each case, so that the count of one means this event alone logged the
      // line; the first and third cases log the same text.
      LineRecorder lines;
      DeliverFromAnotherThread(c.event);
      Flush();
      EXPECT_EQ(session->state(), c.state);
      EXPECT_EQ(lines.Count(prefix + c.log), 1u) << c.log;
    }
  }
  // Both channels observed and joined under the id given.
  EXPECT_EQ(channel_->calls()[0], "SetObserver");
  // Both sessions share one channel, so the first two calls belong to the controller, which is
  // added first. The observer comes before the join, so that the join's result has somewhere to
  // go.
  EXPECT_EQ(channel_->calls()[1], "Join room");
}

TEST_F(RmccSessionTest, ResultCodesAreMappedOnTheirWayToTheManager) {
  // The pairs sit on both sides of each edge: -16 passes and -17 becomes -1; -101 and -102 pass
  // while -100 and -103 do not; -301 passes but not its neighbours. Positive codes become -1 as
  // well.
  const std::vector<std::pair<int32_t, int32_t>> map = {{0, 0},
                                                        {-1, -1},
                                                        {-2, -2},
                                                        {-9, -9},
                                                        {-16, -16},
                                                        {-17, -1},
                                                        {1, -1},
                                                        {-100, -1},
                                                        {-101, -101},
                                                        {-102, -102},
                                                        {-103, -1},
                                                        {-300, -1},
                                                        {-301, -301},
                                                        {-302, -1},
                                                        {std::numeric_limits<int32_t>::min(), -1},
                                                        {std::numeric_limits<int32_t>::max(), -1}};
  for (const auto& [code, mapped] : map) EXPECT_EQ(MapRmccResult(code), mapped) << code;

  RMCC_Controlled* controlled = AddControlled();
  RMCC_Controller* controller = AddController("sharer");
  // 42 is no known code and arrives as -1, while -101 in the next call arrives unchanged.
  controlled->OnControlResponse("ctl", 42);
  controlled->OnControlCancelled("ctl", -101);
  // The controller always names its controlled user.
  controller->OnControlResponse("whoever", -5, "unused");
  controller->OnControlCancelled("whoever", 7, "unused");
  // These two calls leave no line at the handler: six calls are made here and four lines are
  // expected below.
  controlled->OnControlStateChanged(true);
  controller->OnControlStateChanged();
  Flush();
  EXPECT_EQ(handler_.lines(), std::vector<std::string>({"Response ctl -1", "Cancelled ctl -101", "Response sharer -5",
                                                        "Cancelled sharer -1"}));
}

TEST_F(RmccSessionTest, ControllerForwardsNameTheControlledUser) {
  RMCC_Controller* controller = AddController("sharer");
  LineRecorder lines;
  controller->onControlStarted("me");
  controller->onControlStopped("me");
  controller->onSourceDimension(1280, 720);
  controller->onMouseCursorStarted();
  controller->onMouseCursorStopped();
  MouseCursorInfo cursor;
  // The cursor image shows up only in the log, as its type and byte count (t=2, sz=12). Of the
  // seven forwards in this test, five reach the handler; onMouseCursor and OnControlReserved do
  // not.
  cursor.type = 2;
  cursor.image.assign(12, 0);
  controller->onMouseCursor(cursor);
  controller->OnControlReserved();
  Flush();
  EXPECT_EQ(handler_.lines(),
            std::vector<std::string>({"Started sharer me", "Stopped sharer me", "Dimension sharer 1280x720",
                                      "CursorStarted sharer", "CursorStopped sharer"}));
  EXPECT_EQ(lines.Count("RMCC_Controller::onControlStarted, controlled=sharer, controller=me"), 1u);
  EXPECT_EQ(lines.Count("RMCC_Controller::onSourceDimension, w=1280, h=720"), 1u);
  EXPECT_EQ(lines.Count("RMCC_Controller::onMouseCursor, t=2, sz=12"), 1u);
  // Every line starts with the object's address.
  for (const std::string& line : lines.Matching("RMCC_Controller::"))
    EXPECT_NE(line.find(vela::base::AddressText(controller) + ": RMCC_Controller::"), std::string::npos) << line;
}

// ---- Sending ---------------------------------------------------------------------------------

TEST_F(RmccSessionTest, SendsGoThroughTheChannelAndFailuresBecomeMinusOne) {
  RMCC_Controlled* controlled = AddControlled();
  RMCC_Controller* controller = AddController("sharer");
  const uint8_t data[] = {'h', 'i'};
  // Only 0 is success. The positive 7 has to become kRmccFailed just like the negative codes, so a
  // caller sees no raw channel result.
  for (int32_t channel_result : {0, -1, -4, 7}) {
    SCOPED_TRACE(channel_result);
    channel_->result = channel_result;
    const int32_t expected = channel_result == 0 ? kRmccOk : kRmccFailed;
    EXPECT_EQ(controlled->SendMessage("ctl", data, 2), expected);
    EXPECT_EQ(controlled->BroadcastMessage("CursorStatus", data, 2), expected);
    // The controller sends to its controlled user whatever name it is given: "ignored" turns up as
    // "Send sharer hi" below.
    EXPECT_EQ(controller->SendMessage("ignored", data, 2), expected);
  }
  const std::vector<std::string> calls = channel_->calls();
  // Four calls each, one per channel result: a failed send does not keep the next one from
  // reaching the channel.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Send ctl hi"), 4);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Broadcast CursorStatus hi"), 4);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Send sharer hi"), 4);
}

// ---- Untrusted peers -------------------------------------------------------------------------

TEST_F(RmccSessionTest, MessagesOnlyFromTheTrustedPeerReachTheEngine) {
  AddController("sharer");
  LineRecorder lines;
  DeliverFromAnotherThread([&](RemoteChannelObserver* o) {
    Bytes(o, "sharer", "x1");
    Bytes(o, "mallory", "x2");
    o->OnMessage("mallory", std::string("x3"));
    o->OnMessage("sharer", std::string("x4"));
    Bytes(o, "", "x5");
  });
  // "x4" falls due 10 us after "x1", so a flush alone could come too early for it.
  ASSERT_TRUE(WaitUntil([&] { return engine_->count() >= 2; }));
  Flush();
  EXPECT_EQ(engine_->lines(), std::vector<std::string>({"sharer bytes x1", "sharer text x4"}));
  // Two messages from mallory were dropped, one as bytes and one as text, but the log has a single
  // line: repeated drops from one sender do not fill the log.
  EXPECT_EQ(lines.Count("RMCC_Controller user message from mallory dropped: only sharer is trusted"), 1u);
  EXPECT_FALSE(engine_->off_thread_call());
}

// The accepted name changes twice. The flush before each change lets the messages already
// delivered be judged under the old name, and the change itself is made on the manager's thread.
TEST_F(RmccSessionTest, ControlledSideTrustsOnlyTheAcceptedController) {
  RMCC_Controlled* controlled = AddControlled("ctl");
  DeliverFromAnotherThread([&](RemoteChannelObserver* o) {
    Bytes(o, "ctl", "a");
    Bytes(o, "other", "b");
  });
  Flush();
  OnManagerThread([&] { controlled->SetAcceptedController("ctl2"); });
  DeliverFromAnotherThread([&](RemoteChannelObserver* o) {
    Bytes(o, "ctl", "c");
    Bytes(o, "ctl2", "d");
  });
  Flush();
  OnManagerThread([&] { controlled->SetAcceptedController(""); });
  DeliverFromAnotherThread([&](RemoteChannelObserver* o) { Bytes(o, "ctl2", "e"); });
  ASSERT_TRUE(WaitUntil([&] { return engine_->count() >= 2; }));
  Flush();
  EXPECT_EQ(engine_->lines(), std::vector<std::string>({"ctl bytes a", "ctl2 bytes d"}));
  // The three are "b" from another user, "c" from the controller that had just been replaced, and
  // "e" after the last change.
  EXPECT_EQ(controlled->foreign_messages(), 3u);
}

// The count is checked inside the same Invoke, before any posted task could run, so only a direct
// call to the engine passes. The gate lets the first message through because nothing was taken
// before it.
TEST_F(RmccSessionTest, MessagesOnTheManagerThreadAreHandledAtOnce) {
  AddController("sharer");
  OnManagerThread([&] {
    channel_->Deliver([&](RemoteChannelObserver* o) { Bytes(o, "sharer", "now"); });
    EXPECT_EQ(engine_->count(), 1u);
  });
}

// Every channel event a role's hooks see, in one list with the engine's
// messages, noting a call off the manager's thread.
class HookRecordingController : public RMCC_Controller {
 public:
  // The parameter is moved into the member, so the body hands the member to SetEngine; the
  // parameter is empty by then.
  HookRecordingController(RMCC_Manager* manager, std::shared_ptr<RemoteChannel> channel,
                          const RmccSessionOptions& options, std::shared_ptr<RecordingEngine> engine)
      : RMCC_Controller(manager, std::move(channel), "sharer", options), engine_(std::move(engine)) {
    SetEngine(engine_);
  }
  // Does not call the base class, yet the tests still see state() change, so the session stores
  // its state outside this hook.
  void OnSessionStateChanged(int32_t state, int32_t reason) override {
    engine_->Note("state " + std::to_string(state) + " " + std::to_string(reason));
  }
  void OnUserJoined(const std::string& user_id) override { engine_->Note("user-join " + user_id); }
  void OnUserLeft(const std::string& user_id) override { engine_->Note("user-leave " + user_id); }

 private:
  const std::shared_ptr<RecordingEngine> engine_;
};

// Join, user join, messages, user leave and leave, from the channel's thread
// and from the manager's, reach the role's hooks and the engine on the
// manager's thread in the order the channel reported them.
TEST_F(RmccSessionTest, EveryEventReachesTheRoleOnTheManagerThreadInPostingOrder) {
  auto session = std::make_unique<HookRecordingController>(manager_.get(), channel_, Options(), engine_);
  HookRecordingController* role = session.get();
  ASSERT_EQ(session->Join("room"), 0);
  manager_->AdoptController("sharer", std::move(session));
  DeliverFromAnotherThread([&](RemoteChannelObserver* o) {
    o->OnJoinResult(0);
    o->OnUserJoin("sharer");
    Bytes(o, "sharer", "one");
  });
  // "two" arrives on the manager's thread and could be handled in place, but it must not pass
  // "one", which may still be queued or waiting for its turn.
  OnManagerThread([&] {
    channel_->Deliver([&](RemoteChannelObserver* o) { o->OnMessage("sharer", std::string("two")); });
  });
  DeliverFromAnotherThread([&](RemoteChannelObserver* o) {
    Bytes(o, "sharer", "three");
    o->OnUserLeave("sharer");
    o->OnLeave(0);
  });
  // Seven lines: two states, two user events and three messages. The messages are 10 us apart,
  // hence the wait before the flush.
  ASSERT_TRUE(WaitUntil([&] { return engine_->count() >= 7; })) << testing::PrintToString(engine_->lines());
  Flush();
  EXPECT_EQ(engine_->lines(), std::vector<std::string>({"state 2 0", "user-join sharer", "sharer bytes one",
                                                        "sharer text two", "sharer bytes three", "user-leave sharer",
                                                        "state 5 0"}));
  EXPECT_FALSE(engine_->off_thread_call());
  EXPECT_EQ(role->state(), kRmccSessionLeft);
}

// The input bounds hold a message back (its turn not yet come on a clock
// that stands): the user's leave and the session's, reported after it, wait
// behind it, and the message reported after them waits behind them.
TEST_F(RmccSessionTest, EventsWaitBehindTheMessagesTheBoundsHoldBack) {
  // The gate sees only this clock. "one" goes out at 1000000, which makes "two" due at 1000010; as
  // long as the clock stands, nothing behind "two" can move either.
  std::atomic<int64_t> now_us{1000000};
  RmccSessionOptions options = Options();
  options.now_us = [&] { return now_us.load(); };
  auto session = std::make_unique<HookRecordingController>(manager_.get(), channel_, options, engine_);
  HookRecordingController* role = session.get();
  ASSERT_EQ(session->Join("room"), 0);
  manager_->AdoptController("sharer", std::move(session));
  DeliverFromAnotherThread([&](RemoteChannelObserver* o) {
    o->OnJoinResult(0);
    Bytes(o, "sharer", "one");
    Bytes(o, "sharer", "two");  // due 10 us after "one"
    o->OnUserLeave("sharer");
    o->OnLeave(0);
    Bytes(o, "sharer", "three");
  });
  Flush();
  // Long enough for the drains meanwhile to find nothing due.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Flush();
  EXPECT_EQ(engine_->lines(), std::vector<std::string>({"state 2 0", "sharer bytes one"}));
  // The leave was reported long ago, but the state changes only when the event is taken from the
  // queue, so it still reads joined here.
  EXPECT_EQ(role->state(), kRmccSessionJoined);
  // At 1000010 "two" is due. The two events behind it are not paced and come out in the same pass,
  // while "three" becomes due at 1000020 and stays.
  now_us += 10;
  ASSERT_TRUE(WaitUntil([&] { return engine_->count() >= 5; })) << testing::PrintToString(engine_->lines());
  Flush();
  EXPECT_EQ(engine_->lines(), std::vector<std::string>({"state 2 0", "sharer bytes one", "sharer bytes two",
                                                        "user-leave sharer", "state 5 0"}));
  EXPECT_EQ(role->state(), kRmccSessionLeft);
  // Now 1000020, the turn of "three". It still reaches the engine although the session has already
  // been left.
  now_us += 10;
  ASSERT_TRUE(WaitUntil([&] { return engine_->count() >= 6; })) << testing::PrintToString(engine_->lines());
  Flush();
  EXPECT_EQ(engine_->lines().back(), "sharer bytes three");
  EXPECT_EQ(engine_->count(), 6u);
  EXPECT_FALSE(engine_->off_thread_call());
}

// A dual channel delivers one path on the manager's thread and the other
// from its own: a message taken on the manager's thread while events posted
// earlier still wait there goes behind them.
TEST_F(RmccSessionTest, MessagesOnTheManagerThreadDoNotOvertakeQueuedEvents) {
  RMCC_Controller* controller = AddController("sharer");
  // Empties the manager's thread, so that only the tasks queued below are waiting when the gate
  // opens.
  Flush();
  {
    // Holds the manager's thread until Open(), which fixes the order of the queue: first the
    // closure that delivers "second" and "third", then the leave and "first".
    ThreadGate gate(thread_.get());
    // Queued first; delivers in its turn, when the events below are queued.
    ThreadProxy proxy(RTC_FROM_HERE, thread_.get(), ThreadProxySwitches{});
    proxy.PostClosure(RTC_FROM_HERE, [&] {
      channel_->Deliver([&](RemoteChannelObserver* o) {
        Bytes(o, "sharer", "second");
        o->OnMessage("sharer", std::string("third"));
      });
    });
    DeliverFromAnotherThread([&](RemoteChannelObserver* o) {
      o->OnLeave(0);
      Bytes(o, "sharer", "first");
    });
    gate.Open();
    Flush();  // before the proxy goes with what it posted
  }
  // Spaced out by the input bounds: the last ones come a little later.
  ASSERT_TRUE(WaitUntil([&] { return engine_->count() >= 3; })) << testing::PrintToString(engine_->lines());
  Flush();
  // The closure runs first, but finds the leave and "first" reported before its own messages, so
  // those go behind. The leave does not stop later messages from reaching the engine.
  EXPECT_EQ(engine_->lines(),
            std::vector<std::string>({"sharer bytes first", "sharer bytes second", "sharer text third"}));
  EXPECT_EQ(controller->state(), kRmccSessionLeft);
  // With nothing queued, in place again.
  OnManagerThread([&] {
    channel_->Deliver([&](RemoteChannelObserver* o) { Bytes(o, "sharer", "now"); });
    EXPECT_EQ(engine_->count(), 4u);
  });
}

TEST_F(RmccSessionTest, AFloodReachesTheEngineAtTheBoundWithABoundedQueue) {
  // Set before the session is added, since the limits are fixed when it is built.
  real_limits_ = true;
  RMCC_Controller* controller = AddController("sharer");
  // 10 000 clicks and 10 000 moves within one second, from the channel's thread.
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int ms = 0; ms < 1000; ++ms) {
      channel_->Deliver([&](RemoteChannelObserver* o) {
        for (int i = 0; i < 10; ++i) {
          Bytes(o, "sharer", "p");
          Bytes(o, "sharer", "m");
        }
      });
      // Sleeps until a point counted from `start`, not for a fixed span, so time spent delivering
      // does not add up and the flood stays at about one second.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
    }
  });
  size_t most_queued = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) {
    // Read on the manager's thread, because the gate behind it has no lock.
    OnManagerThread([&] { most_queued = std::max(most_queued, controller->queued_inputs()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sender.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Flush();
  size_t presses = 0, moves = 0;
  // Each payload is a single letter, so the last character of a line tells a press from a move.
  for (const std::string& line : engine_->lines()) (line.back() == 'p' ? presses : moves)++;
  // The extra one is the first message, which is due at once: with 20000 us between presses, one
  // second has turns at 0, 20000 and so on up to 1000000, which makes 51.
  EXPECT_LE(presses, static_cast<size_t>(50 * seconds) + 1);
  EXPECT_LE(moves, static_cast<size_t>(120 * seconds) + 1);
  // Far from a stall: most of the budget is used.
  // Moves queued between presses wait for them (order holds), so an
  // interleaved flood passes moves at about the press rate.
  EXPECT_GE(presses, 25u);
  EXPECT_GE(moves, 25u);
  EXPECT_LE(most_queued, 64u);
  // Presses do not coalesce. Of 10 000, about 51 get through and at most 64 wait, so the presses
  // alone account for more than 9000 drops.
  OnManagerThread([&] { EXPECT_GT(controller->dropped_inputs(), 9000u); });
}

// ---- What the engine reports -----------------------------------------------------------------

struct PositionCase {
  const char* name;
  RmccRect region;
  MouseCursorPosition position;
  std::string expected;  // empty: dropped
};

// Positions are reported from a thread of their own and handled on the manager's. A value that is
// not finite drops the whole position, while one out of range is only pulled to the nearest edge.
TEST_F(RmccSessionTest, PositionsAreFiniteAndClampedToTheRegionAndTheScreen) {
  RMCC_Controlled* controlled = AddControlled();
  manager_->SetScreenRect({0, 0, 1920, 1080});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Edges are inclusive: x 5000 becomes 1920, not 1919. In the window region x 50 rises to 100 and
  // y 250 falls to 200. A region reaching to 2500 admits x 2400, but the screen still cuts it to
  // 1920. Width and height have a range of their own, 0 to 16384.
  const std::vector<PositionCase> cases = {
      {"inside", {}, {10, 20, 100, 50}, "Position 10,20,100,50"},
      {"nan x", {}, {nan, 20, 100, 50}, ""},
      {"nan height", {}, {10, 20, 100, nan}, ""},
      {"infinite y", {}, {10, -inf, 100, 50}, ""},
      {"beyond the screen", {}, {5000, -30, 100, 50}, "Position 1920,0,100,50"},
      {"window region", {100, 100, 300, 200}, {50, 250, 100, 50}, "Position 100,200,100,50"},
      {"region past the screen edge", {1800, 0, 2500, 500}, {2400, 10, 1, 1}, "Position 1920,10,1,1"},
      {"size out of range", {}, {1, 1, -5, 1e9f}, "Position 1,1,0,16384"},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->SetCaptureRegion(c.region.left, c.region.top, c.region.right, c.region.bottom);
    // The handler's list grows over all cases, so each one is judged by the change in its count.
    const size_t before = handler_.count();
    std::thread([&] { controlled->OnMouseCursorPosition(c.position); }).join();
    Flush();
    if (c.expected.empty()) {
      EXPECT_EQ(handler_.count(), before);
    } else {
      ASSERT_EQ(handler_.count(), before + 1);
      EXPECT_EQ(handler_.lines().back(), c.expected);
    }
  }
}

struct IconCase {
  int32_t width;
  int32_t height;
  size_t bytes;
  int32_t hotspot_x;
  int32_t hotspot_y;
  std::string expected;  // empty: dropped
};

TEST_F(RmccSessionTest, IconsNeedSidesOfOneTo256AndExactBytes) {
  RMCC_Controlled* controlled = AddControlled();
  // Some cases have a byte count that fits and must fail on the sides alone: -2 times -2 times 4
  // is 16, and 65536 times 65536 times 4 wraps to 0 in 32 bits. The hotspot is clamped to the last
  // pixel, so 99 in a width of 32 becomes 31 and -3 becomes 0.
  const std::vector<IconCase> cases = {
      {2, 2, 16, 1, 1, "Icon 0 2x2 hot 1,1 bytes 16"},
      {1, 1, 4, 0, 0, "Icon 0 1x1 hot 0,0 bytes 4"},
      {256, 256, 256 * 256 * 4, 0, 0, "Icon 0 256x256 hot 0,0 bytes 262144"},
      {32, 16, 32 * 16 * 4, 99, -3, "Icon 0 32x16 hot 31,0 bytes 2048"},
      {0, 0, 0, 0, 0, ""},
      {2, 2, 15, 0, 0, ""},
      {2, 2, 17, 0, 0, ""},
      {257, 1, 257 * 4, 0, 0, ""},
      {1, 257, 257 * 4, 0, 0, ""},
      {-2, -2, 16, 0, 0, ""},
      {65536, 65536, 0, 0, 0, ""},
  };
  for (const IconCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.bytes));
    MouseCursorIcon icon;
    icon.width = c.width;
    icon.height = c.height;
    icon.hotspot_x = c.hotspot_x;
    icon.hotspot_y = c.hotspot_y;
    icon.image.assign(c.bytes, 0x80);
    const size_t before = handler_.count();
    std::thread([&] { controlled->OnMouseCursorIcon(&icon); }).join();
    Flush();
    if (c.expected.empty()) {
      EXPECT_EQ(handler_.count(), before);
      // A refused icon keeps its bytes. An accepted one is left with an empty image, because the
      // session takes the buffer over from the caller.
      EXPECT_EQ(icon.image.size(), c.bytes);
    } else {
      ASSERT_EQ(handler_.count(), before + 1);
      EXPECT_EQ(handler_.lines().back(), c.expected);
      EXPECT_TRUE(icon.image.empty());
    }
  }
  // No expectation follows: the test passes if a null icon is simply ignored.
  controlled->OnMouseCursorIcon(nullptr);
}

TEST_F(RmccSessionTest, SourceDimensionsAreOneTo16384) {
  RMCC_Controller* controller = AddController("sharer");
  // Both limits are tried on each side, 1 against 0 and 16384 against 16385. One bad side is
  // enough to drop the pair.
  const std::vector<std::tuple<int32_t, int32_t, bool>> cases = {
      {1, 1, true},      {16384, 16384, true}, {1920, 1080, true},
      {0, 1, false},     {1, 0, false},        {16385, 1, false},
      {1, 16385, false}, {-5, 5, false},       {std::numeric_limits<int32_t>::max(), 1, false}};
  for (const auto& [w, h, accepted] : cases) {
    const size_t before = handler_.count();
    controller->onSourceDimension(w, h);
    Flush();
    EXPECT_EQ(handler_.count(), before + (accepted ? 1 : 0)) << w << "x" << h;
  }
}

// ---- Lifetimes -------------------------------------------------------------------------------

TEST_F(RmccSessionTest, DestructionLeavesAndReleasesTheChannelFirstAndDropsQueuedTasks) {
  AddController("sharer");
  {
    // Keeps the manager's thread busy, so the three events are still queued when the session is
    // destroyed. The destruction runs on the test's thread and must not wait for the manager's, or
    // it would hang here.
    ThreadGate gate(thread_.get());
    DeliverFromAnotherThread([&](RemoteChannelObserver* o) {
      o->OnJoinResult(0);
      o->OnUserJoin("sharer");
      Bytes(o, "sharer", "queued");
    });
    manager_->AdoptController("sharer", nullptr);
    // Detached: a later delivery finds no observer.
    DeliverFromAnotherThread([&](RemoteChannelObserver* o) { Bytes(o, "sharer", "late"); });
  }
  // Now the leftover tasks get their turn. They must notice that their session is gone: neither
  // "queued" nor "late" may reach the engine.
  Flush();
  EXPECT_EQ(engine_->count(), 0u);
  const std::vector<std::string> calls = channel_->calls();
  ASSERT_GE(calls.size(), 2u);
  // The last two calls, in this order: the session leaves the room before it lets go of the
  // channel.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), std::vector<std::string>({"Leave", "Release"}));
}

TEST_F(RmccSessionTest, SessionDestroyedWhileItsChannelDelivers) {
  for (int round = 0; round < 20; ++round) {
    // A channel for each round, so a delivery from one round cannot reach the session of the next.
    auto channel = std::make_shared<RecordingChannel>();
    auto session = std::make_unique<RMCC_Controller>(manager_.get(), channel, "sharer", Options());
    session->SetEngine(engine_);
    session->Join("room");
    manager_->AdoptController("sharer", std::move(session));
    std::atomic<bool> stop{false};
    std::thread network([&] {
      while (!stop.load()) {
        channel->Deliver([&](RemoteChannelObserver* o) {
          Bytes(o, "sharer", "p");
          o->OnUserJoin("x");
          o->OnJoinResult(0);
        });
        // Lets the releasing thread in (the channel's lock is not fair).
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Even rounds destroy the session on the test's thread, odd ones on the manager's, since
    // either may meet a delivery in progress.
    if (round % 2 == 0)
      manager_->AdoptController("sharer", nullptr);
    else
      OnManagerThread([&] { manager_->AdoptController("sharer", nullptr); });
    // Only after the session is gone, so deliveries go on before, during and after its
    // destruction. Apart from the thread check below, the test passes by neither crashing nor
    // hanging.
    stop.store(true);
    network.join();
  }
  Flush();
  EXPECT_FALSE(engine_->off_thread_call());
}

// The session goes away while its own code is calling the engine, so after the call returns it
// must not touch its members or take the next message.
TEST_F(RmccSessionTest, EngineMayDestroyItsSessionInsideACall) {
  AddController("sharer");
  engine_->on_message = [this] {
    engine_->on_message = nullptr;
    manager_->AdoptController("sharer", nullptr);
  };
  DeliverFromAnotherThread([&](RemoteChannelObserver* o) {
    Bytes(o, "sharer", "p1");
    Bytes(o, "sharer", "p2");
  });
  Flush();
  // "p2" would have been due 10 us after "p1"; the pause gives it ample time to show up if the
  // drain went on by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Flush();
  EXPECT_EQ(engine_->lines(), std::vector<std::string>({"sharer bytes p1"}));
  // The same inside a delivery on the manager's thread, handled at once.
  AddController("sharer");
  engine_->on_message = [this] {
    engine_->on_message = nullptr;
    manager_->AdoptController("sharer", nullptr);
  };
  // Here the session is destroyed inside the channel's own delivery. "p4" comes in a second
  // delivery, which finds no observer any more.
  OnManagerThread([&] {
    channel_->Deliver([&](RemoteChannelObserver* o) { Bytes(o, "sharer", "p3"); });
    channel_->Deliver([&](RemoteChannelObserver* o) { Bytes(o, "sharer", "p4"); });
  });
  Flush();
  EXPECT_EQ(engine_->lines(), std::vector<std::string>({"sharer bytes p1", "sharer bytes p3"}));
}

TEST_F(RmccSessionTest, ManagerDestroysItsSessionsWithoutDeadlock) {
  AddControlled("ctl");
  AddController("a");
  AddController("b");
  std::atomic<bool> stop{false};
  std::thread network([&] {
    while (!stop.load()) {
      channel_->Deliver([&](RemoteChannelObserver* o) { Bytes(o, "a", "m"); });
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Destroys three sessions at once while the other thread keeps delivering. A destructor that
  // waited for a delivery while holding a lock the delivery needs would hang here.
  manager_.reset();
  stop.store(true);
  network.join();
  const std::vector<std::string> calls = channel_->calls();
  // One channel serves all three sessions, so its record holds a Leave and a Release for each of
  // them.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Leave"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Release"), 3);
}

}  // namespace
}  // namespace zuv::base
