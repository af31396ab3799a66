/*
 * Exercises a message-loop thread through its public interface: dispatch order, removal of queued
 * messages, synchronous calls, shutdown, queue statistics and destruction notices. Many tests fill
 * the queue of a thread that has not been started, so the queue is fixed before anything can run,
 * and start the loop afterwards to see what is left. Recording handlers tell which ids ran and on
 * which thread, while counting payloads tell when ownership ended in a delete. Where a second
 * thread blocks in a synchronous send, the test first waits until that call shows up as pending,
 * and only then clears, stops or destroys something.
 */
#include "media_engine/rtc_base/message_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/test_util.h"
#include "rtc_base/event.h"
#include "rtc_base/time_utils.h"

namespace rtc {
namespace {

using vela::test::CountedData;
using vela::test::RecordingHandler;
using vela::test::WaitUntil;

// Runs a closure as a message.
class ClosureData : public MessageData {
 public:
  explicit ClosureData(std::function<void()> f) : f(std::move(f)) {}
  std::function<void()> f;
};
class ClosureHandler : public MessageHandler {
 public:
  // The cast is unchecked, so a message sent to this handler must carry a ClosureData. The payload
  // belongs to the handler once dispatched, and it is deleted only after the closure has returned
  // because the closure lives inside it.
  void OnMessage(Message* msg) override {
    static_cast<ClosureData*>(msg->pdata)->f();
    delete msg->pdata;
  }
};

// The ids are numbered in the order expected at dispatch, not in the order of posting. Posted
// messages 1 and 2 go first, then the delayed ones by due time: 3 at about 15 ms, 4 and 5 at 30
// ms, 6 at 60 ms. Between 4 and 5 the sequence number in the delayed key decides when the due
// times are equal.
TEST(MessageThreadTest, ImmediateInPostingOrderThenDelayedByDueTime) {
  auto thread = MessageThread::Create();
  RecordingHandler handler;
  // Queued before the loop runs, so the order is fully determined.
  thread->Post(RTC_FROM_HERE, &handler, 1);
  thread->PostDelayed(RTC_FROM_HERE, 60, &handler, 6);
  thread->PostDelayed(RTC_FROM_HERE, 30, &handler, 4);
  thread->PostDelayed(RTC_FROM_HERE, 30, &handler, 5);  // same due time: FIFO
  thread->PostAt(RTC_FROM_HERE, TimeMillis() + 15, &handler, 3);
  thread->Post(RTC_FROM_HERE, &handler, 2);
  EXPECT_EQ(thread->pending_count(), 6u);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(handler.WaitForCount(6));
  EXPECT_EQ(handler.ids(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  for (MessageThread* t : handler.threads()) EXPECT_EQ(t, thread.get());
  EXPECT_EQ(thread->pending_count(), 0u);
}

TEST(MessageThreadTest, ManyPostsFromOneThreadKeepTheirOrder) {
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  RecordingHandler handler;
  constexpr uint32_t kCount = 2000;
  // The loop is already running here, so posting overlaps with dispatching. Each id equals its
  // index, which lets the check below find the first message out of place.
  for (uint32_t i = 0; i < kCount; ++i) thread->Post(RTC_FROM_HERE, &handler, i);
  ASSERT_TRUE(handler.WaitForCount(kCount));
  std::vector<uint32_t> ids = handler.ids();
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(ids[i], i);
}

TEST(MessageThreadTest, DelayedMessageDoesNotRunEarly) {
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  RecordingHandler handler;
  // Read before the post, so the time measured below can only be longer than the message's own
  // wait, never shorter.
  int64_t posted_at = TimeMillis();
  thread->PostDelayed(RTC_FROM_HERE, 40, &handler, 1);
  thread->Post(RTC_FROM_HERE, &handler, 2);
  ASSERT_TRUE(handler.WaitForCount(2));
  EXPECT_GE(TimeMillis() - posted_at, 40);
  EXPECT_EQ(handler.ids(), (std::vector<uint32_t>{2, 1}));
}

// The count follows the peek slot: message 9 is delayed and 7 is peeked, which gives 2, and
// posting 8 gives 3. After the start 7 must still come before 8, and 9 remains because it is due
// only after 10 s. The handler is declared after the thread, so it is destroyed first and
// withdraws 9.
TEST(MessageThreadTest, PeekedMessageIsCountedAndDispatchedFirst) {
  auto thread = MessageThread::Create();
  RecordingHandler handler;
  Message peeked;
  EXPECT_FALSE(thread->Peek(&peeked));
  thread->PostDelayed(RTC_FROM_HERE, 10000, &handler, 9);
  EXPECT_FALSE(thread->Peek(&peeked));  // not due
  thread->Post(RTC_FROM_HERE, &handler, 7);
  ASSERT_TRUE(thread->Peek(&peeked));
  EXPECT_EQ(peeked.message_id, 7u);
  EXPECT_EQ(thread->pending_count(), 2u);
  thread->Post(RTC_FROM_HERE, &handler, 8);
  EXPECT_EQ(thread->pending_count(), 3u);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(handler.WaitForCount(2));
  EXPECT_EQ(handler.ids(), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(thread->pending_count(), 1u);
}

// With no handler to take over the payload, the loop has to delete it itself. The recorded thread
// shows that this happens at dispatch on the target thread and not in the posting call.
TEST(MessageThreadTest, NullHandlerMessageOnlyDisposesPayload) {
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  std::atomic<int> deleted{0};
  MessageThread* deleted_on = nullptr;
  thread->Post(RTC_FROM_HERE, nullptr, MQID_DISPOSE, new CountedData(&deleted, &deleted_on));
  ASSERT_TRUE(WaitUntil([&] { return deleted == 1; }));
  EXPECT_EQ(deleted_on, thread.get());
}

TEST(MessageThreadTest, CurrentIsTheRunningMessageThread) {
  // The test's own thread is not a MessageThread, so there is nothing to return.
  EXPECT_EQ(MessageThread::Current(), nullptr);
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  EXPECT_EQ(thread->Invoke<MessageThread*>(RTC_FROM_HERE, [] { return MessageThread::Current(); }),
            thread.get());
  EXPECT_TRUE(thread->Invoke<bool>(RTC_FROM_HERE, [&] { return thread->IsCurrent(); }));
}

// One filter given to Clear() and the number of queued messages it has to match. The filter's two
// parts are independent: a null handler can still be combined with a particular id.
struct ClearCase {
  const char* name;
  bool use_handler;  // false: null handler (every handler)
  uint32_t id;
  size_t removed;    // of the 5 messages queued by the fixture
};

class MessageThreadClearTest : public ::testing::TestWithParam<ClearCase> {};

// Queued: h1/1, h1/2, h2/1 posted; h1/1, h2/2 delayed.
TEST_P(MessageThreadClearTest, ListFormHandsBackMatchingMessages) {
  const ClearCase& c = GetParam();
  auto thread = MessageThread::Create();
  RecordingHandler h1, h2;
  std::atomic<int> deleted{0};
  thread->Post(RTC_FROM_HERE, &h1, 1, new CountedData(&deleted));
  thread->Post(RTC_FROM_HERE, &h1, 2, new CountedData(&deleted));
  thread->Post(RTC_FROM_HERE, &h2, 1, new CountedData(&deleted));
  thread->PostDelayed(RTC_FROM_HERE, 10, &h1, 1, new CountedData(&deleted));
  thread->PostDelayed(RTC_FROM_HERE, 10, &h2, 2, new CountedData(&deleted));

  MessageList removed;
  // Passing a list moves ownership of the payloads to the test, so the loop further down has to
  // delete them.
  thread->Clear(c.use_handler ? &h1 : nullptr, c.id, &removed);
  ASSERT_EQ(removed.size(), c.removed);
  for (const Message& msg : removed) {
    EXPECT_TRUE(msg.Match(c.use_handler ? &h1 : nullptr, c.id));
    EXPECT_NE(msg.pdata, nullptr);
  }
  EXPECT_EQ(deleted, 0);  // handed back, not deleted
  EXPECT_EQ(thread->pending_count(), 5 - c.removed);
  for (Message& msg : removed) delete msg.pdata;

  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(WaitUntil([&] { return h1.ids().size() + h2.ids().size() == 5 - c.removed; }));
  // The wait above ends as soon as the expected count is reached and would miss a message that
  // comes later. The pause outlasts the 10 ms delays, so a cleared message that still ran would
  // raise the count checked next.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(h1.ids().size() + h2.ids().size(), 5 - c.removed);
  // Checks ids only where the filter names a handler. With a null handler the condition is false
  // for each id, and the counts above carry the check.
  for (uint32_t id : h1.ids()) EXPECT_FALSE(c.use_handler && (c.id == MQID_ANY || c.id == id));
}

// The expected counts follow from the five queued messages. Handler h1 with id 1 matches one
// posted and one delayed message, so 2; h1 with any id adds h1/2, so 3. Id 2 with any handler
// matches h1/2 and the delayed h2/2, so 2.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    MessageThreadClearTest,
    ::testing::Values(ClearCase{"HandlerAndId", true, 1, 2},
                      ClearCase{"HandlerAnyId", true, MQID_ANY, 3},
                      ClearCase{"AnyHandlerAnyId", false, MQID_ANY, 5},
                      ClearCase{"AnyHandlerId", false, 2, 2},
                      ClearCase{"NoMatch", true, 42, 0}),
    [](const ::testing::TestParamInfo<ClearCase>& info) { return std::string(info.param.name); });

// How the messages taken out by a Clear were queued.
enum class Queued { kDelayed, kPosted, kPeeked, kWithdrawn };
struct SpareCase {
  const char* name;
  Queued how;
};
class MessageThreadSparePumpTest : public ::testing::TestWithParam<SpareCase> {};

// A cleared message's wake-up ends once it finds nothing due: waiting on
// for the next delayed message instead, it would stay queued as long as a
// delayed message is pending, one more for every clear (an engine's
// threads, which always have a time-out pending, gathered thousands), and
// wake with every delayed message after.
TEST_P(MessageThreadSparePumpTest, ClearedMessagesLeaveNoWakeUpBehind) {
  const SpareCase& c = GetParam();
  constexpr int kCleared = 50;
  auto thread = MessageThread::Create();
  RecordingHandler kept;
  auto cleared = std::make_unique<RecordingHandler>();
  // Posted and peeked messages are due at once, so a running loop could dispatch them before the
  // Clear. Those cases start the thread only after clearing, while the delayed ones can use a
  // running loop.
  if (c.how != Queued::kPosted && c.how != Queued::kPeeked) {
    ASSERT_TRUE(thread->Start());
  }
  // This is the pending delayed message that a leftover wake-up could wrongly wait for. Its 1500
  // ms are longer than the 1000 ms allowed below for the wake-ups to fall to one, so the one left
  // is its own.
  thread->PostDelayed(RTC_FROM_HERE, 1500, &kept, 1);
  for (int i = 0; i < kCleared; ++i) {
    if (c.how == Queued::kDelayed || c.how == Queued::kWithdrawn) {
      thread->PostDelayed(RTC_FROM_HERE, 5, cleared.get(), 2);
    } else {
      thread->Post(RTC_FROM_HERE, cleared.get(), 2);
    }
  }
  Message peeked;
  if (c.how == Queued::kPeeked) {
    // Moves one of the 50 posted messages into the peek slot, so the Clear has to take messages
    // from two places: 1 peeked and 49 still in the posted list.
    ASSERT_TRUE(thread->Peek(&peeked));
  }
  if (c.how == Queued::kWithdrawn) {
    cleared.reset();  // a handler's destructor withdraws its messages
  } else {
    thread->Clear(cleared.get());
  }
  EXPECT_EQ(thread->pending_count(), 1u);
  if (c.how == Queued::kPosted || c.how == Queued::kPeeked) {
    ASSERT_TRUE(thread->Start());
  }
  // The cleared ones were due within 5 ms: their wake-ups have run by now.
  EXPECT_TRUE(WaitUntil([&] { return thread->pending_pumps() == 1; }, 1000))
      << thread->pending_pumps() << " wake-ups queued for " << thread->pending_count() << " message";
  // The message left still runs when due, and its wake-up with it.
  ASSERT_TRUE(kept.WaitForCount(1, 5000));
  EXPECT_TRUE(WaitUntil([&] { return thread->pending_pumps() == 0; }, 1000)) << thread->pending_pumps();
  // In the withdrawn case the handler has already been destroyed and there is no record left to
  // read.
  if (cleared) {
    EXPECT_TRUE(cleared->ids().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    MessageThreadSparePumpTest,
    ::testing::Values(SpareCase{"Delayed", Queued::kDelayed}, SpareCase{"Posted", Queued::kPosted},
                      SpareCase{"Peeked", Queued::kPeeked}, SpareCase{"Withdrawn", Queued::kWithdrawn}),
    [](const ::testing::TestParamInfo<SpareCase>& info) { return std::string(info.param.name); });

// Both the posted and the delayed payload must be gone as soon as Clear() returns. The thread is
// never started, so the deletes can only have happened inside that call.
TEST(MessageThreadTest, ClearWithoutListDeletesPayloads) {
  auto thread = MessageThread::Create();
  RecordingHandler handler;
  std::atomic<int> deleted{0};
  thread->Post(RTC_FROM_HERE, &handler, 1, new CountedData(&deleted));
  thread->PostDelayed(RTC_FROM_HERE, 5, &handler, 1, new CountedData(&deleted));
  thread->Clear(&handler);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(thread->pending_count(), 0u);
}

TEST(MessageThreadTest, ClearCallbackGetsSentAndPostedListsOnce) {
  auto thread = MessageThread::Create();  // not started: everything stays queued
  RecordingHandler h1, h2;
  std::atomic<int> deleted{0};
  thread->Post(RTC_FROM_HERE, &h1, 1, new CountedData(&deleted));
  thread->PostDelayed(RTC_FROM_HERE, 10, &h1, 2, new CountedData(&deleted));
  thread->Post(RTC_FROM_HERE, &h2, 1, new CountedData(&deleted));
  std::atomic<bool> send_returned{false};
  std::thread sender([&] {
    thread->Send(RTC_FROM_HERE, &h1, 3);
    send_returned = true;
  });
  // The sender blocks because no loop serves it. Without this wait the Clear could run before the
  // send is queued, and the callback would get an empty sent list.
  ASSERT_TRUE(WaitUntil([&] { return thread->pending_send_count() == 1; }));

  int calls = 0;
  // The posted list holds posted messages before delayed ones, hence id 1 at the front and id 2 at
  // the back. The callback owns the posted payloads and must delete them.
  thread->Clear(&h1, MQID_ANY, [&](MessageList sent, MessageList posted) {
    ++calls;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().message_id, 3u);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted.front().message_id, 1u);
    EXPECT_EQ(posted.back().message_id, 2u);
    // The sender is released only after the callback returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(send_returned);
    for (Message& msg : posted) delete msg.pdata;
  });
  EXPECT_EQ(calls, 1);
  sender.join();
  EXPECT_TRUE(send_returned);
  EXPECT_EQ(deleted, 2);
  EXPECT_TRUE(h1.ids().empty());

  // Nothing left for h1: the callback is not called.
  thread->Clear(&h1, MQID_ANY, [&](MessageList, MessageList) { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(thread->pending_count(), 1u);
  // Null handler matches every handler.
  thread->Clear(nullptr, MQID_ANY, [&](MessageList sent, MessageList posted) {
    ++calls;
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted.front().phandler, &h2);
    for (Message& msg : posted) delete msg.pdata;
  });
  EXPECT_EQ(calls, 2);
  // Two payloads were deleted in the first callback and the one of h2 in the last, 3 in all. The
  // synchronous message carried none.
  EXPECT_EQ(deleted, 3);
}

TEST(MessageThreadTest, ListClearReleasesSenderWithoutRunning) {
  auto thread = MessageThread::Create();
  RecordingHandler handler;
  TypedMessageData<int> data(5);  // synchronous payloads stay with the sender
  std::thread sender([&] { thread->Send(RTC_FROM_HERE, &handler, 4, &data); });
  ASSERT_TRUE(WaitUntil([&] { return thread->pending_send_count() == 1; }));
  MessageList removed;
  thread->Clear(&handler, 4, &removed);
  // The thread never starts, so this join can return only because the Clear released the sender.
  sender.join();
  ASSERT_EQ(removed.size(), 1u);
  // The list hands back the sender's own pointer. It points to a local of this test, so unlike a
  // posted payload it must not be deleted.
  EXPECT_EQ(removed.front().pdata, &data);
  EXPECT_EQ(thread->pending_send_count(), 0u);
  EXPECT_TRUE(handler.ids().empty());
}

// The doomed handler has messages of three kinds on two threads: posted and delayed on a, posted
// and synchronous on b. Its destruction must remove all four and leave the survivor's message
// alone. Three of them carry counted payloads, so the delete count ends at 3.
TEST(MessageThreadTest, HandlerDestructorWithdrawsItsMessagesEverywhere) {
  auto a = MessageThread::Create();
  auto b = MessageThread::Create();
  RecordingHandler survivor;
  std::atomic<int> deleted{0};
  auto doomed = std::make_unique<RecordingHandler>();
  a->Post(RTC_FROM_HERE, doomed.get(), 1, new CountedData(&deleted));
  a->Post(RTC_FROM_HERE, &survivor, 1);
  a->PostDelayed(RTC_FROM_HERE, 5, doomed.get(), 2, new CountedData(&deleted));
  b->Post(RTC_FROM_HERE, doomed.get(), 3, new CountedData(&deleted));
  std::atomic<bool> send_returned{false};
  std::thread sender([&] {
    b->Send(RTC_FROM_HERE, doomed.get(), 4);
    send_returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return b->pending_send_count() == 1; }));

  doomed.reset();
  sender.join();
  EXPECT_TRUE(send_returned);
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(a->pending_count(), 1u);
  EXPECT_EQ(b->pending_count(), 0u);
  // The loops start only after the handler is gone. A message left behind would now be dispatched
  // to a destroyed object.
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(b->Start());
  ASSERT_TRUE(survivor.WaitForCount(1));
}

TEST(MessageThreadTest, InvokeRunsOnTargetAndReturnsResult) {
  // Both kinds of thread: without sockets and over the physical socket server.
  for (auto create : {&MessageThread::Create, &MessageThread::CreateWithSocketServer}) {
    std::unique_ptr<MessageThread> thread = create();
    ASSERT_TRUE(thread->Start());
    std::thread::id ran_on;
    // The call returns only when the functor has finished, so the functor may write to locals of
    // this test by reference and they can be read right afterwards without further
    // synchronisation.
    int result = thread->Invoke<int>(RTC_FROM_HERE, [&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    bool ran = false;
    thread->Invoke<void>(RTC_FROM_HERE, [&] { ran = true; });
    EXPECT_TRUE(ran);
    RecordingHandler handler;
    thread->PostDelayed(RTC_FROM_HERE, 5, &handler, 2);
    thread->Post(RTC_FROM_HERE, &handler, 1);
    ASSERT_TRUE(handler.WaitForCount(2));
    EXPECT_EQ(handler.ids(), (std::vector<uint32_t>{1, 2}));
  }
}

// A call queued to the own loop would wait for a loop that is itself busy waiting. Running in
// place gives the order 1, then 2 from the inner call, then its result 7.
TEST(MessageThreadTest, InvokeOnOwnThreadRunsInPlace) {
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  std::vector<int> order;
  thread->Invoke<void>(RTC_FROM_HERE, [&] {
    order.push_back(1);
    int v = thread->Invoke<int>(RTC_FROM_HERE, [&] {
      order.push_back(2);
      return 7;
    });
    order.push_back(v);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 7}));
}

// The functor is skipped, so the result is a value-initialised int, 0, and not the 1 it would have
// returned.
TEST(MessageThreadTest, InvokeOnQuittingThreadReturnsWithoutRunning) {
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  thread->Quit();
  EXPECT_TRUE(thread->IsQuitting());
  bool ran = false;
  EXPECT_EQ(thread->Invoke<int>(RTC_FROM_HERE, [&] {
    ran = true;
    return 1;
  }),
            0);
  EXPECT_FALSE(ran);
}

TEST(MessageThreadTest, NestedInvokeBackToCallerIsServedWhileWaiting) {
  auto a = MessageThread::Create();
  auto b = MessageThread::Create();
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(b->Start());
  // main -> a -> b -> a: the last call runs on a while a waits for b.
  MessageThread* innermost = nullptr;
  // The value 3 travels back through all three calls. The innermost can finish only if a serves
  // synchronous calls while blocked on b, as its loop is still inside the outermost functor.
  int v = a->Invoke<int>(RTC_FROM_HERE, [&] {
    return b->Invoke<int>(RTC_FROM_HERE, [&] {
      return a->Invoke<int>(RTC_FROM_HERE, [&] {
        innermost = MessageThread::Current();
        return 3;
      });
    });
  });
  EXPECT_EQ(v, 3);
  EXPECT_EQ(innermost, a.get());
}

TEST(MessageThreadTest, SimultaneousInvokesBothWaysDoNotDeadlock) {
  auto a = MessageThread::Create();
  auto b = MessageThread::Create();
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(b->Start());
  ClosureHandler handler;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    // Holds both closures until each thread is busy in its own, so that the two calls cross. The
    // barrier, the events and the results are locals of one round, and both waits below must
    // succeed before the round may end.
    std::barrier sync(2);
    Event a_done, b_done;
    MessageThread* a_ran_on = nullptr;
    MessageThread* b_ran_on = nullptr;
    a->Post(RTC_FROM_HERE, &handler, 0, new ClosureData([&] {
              sync.arrive_and_wait();
              b_ran_on = b->Invoke<MessageThread*>(RTC_FROM_HERE, [] { return MessageThread::Current(); });
              a_done.Set();
            }));
    b->Post(RTC_FROM_HERE, &handler, 0, new ClosureData([&] {
              sync.arrive_and_wait();
              a_ran_on = a->Invoke<MessageThread*>(RTC_FROM_HERE, [] { return MessageThread::Current(); });
              b_done.Set();
            }));
    // The time limit makes a deadlock show up as a failed wait that names its round. Each result
    // is written before its event is set, so it can be read once the waits have returned.
    ASSERT_TRUE(a_done.Wait(webrtc::TimeDelta::Seconds(5))) << "round " << round;
    ASSERT_TRUE(b_done.Wait(webrtc::TimeDelta::Seconds(5))) << "round " << round;
    EXPECT_EQ(b_ran_on, b.get());
    EXPECT_EQ(a_ran_on, a.get());
  }
}

TEST(MessageThreadTest, StopDropsQueuedAndDelayedMessages) {
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  ClosureHandler blocker;
  RecordingHandler handler;
  std::atomic<int> deleted{0};
  Event entered, release;
  // Keeps the loop busy, so that messages 1 and 2 are certainly still queued when the stop
  // arrives.
  thread->Post(RTC_FROM_HERE, &blocker, 0, new ClosureData([&] {
                 entered.Set();
                 release.Wait(webrtc::TimeDelta::Seconds(5));
               }));
  thread->Post(RTC_FROM_HERE, &handler, 1, new CountedData(&deleted));
  thread->PostDelayed(RTC_FROM_HERE, 20, &handler, 2, new CountedData(&deleted));
  // The blocker must be running before the stop. If it were still queued it would be dropped too,
  // and this event would never be set.
  ASSERT_TRUE(entered.Wait(webrtc::TimeDelta::Seconds(5)));
  // Stop() joins the loop, which cannot end until the blocker is released. It therefore runs on a
  // helper thread, leaving this one free to do the release.
  std::thread stopper([&] { thread->Stop(); });
  // The release has to come after the quit has taken effect. Otherwise the loop could go on to
  // dispatch message 1 as soon as the blocker returned.
  ASSERT_TRUE(WaitUntil([&] { return thread->IsQuitting(); }));
  release.Set();
  stopper.join();  // returns once the running message finished
  // Longer than the 20 ms delay of message 2, so that message has come due by the time of the
  // checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_TRUE(handler.ids().empty());
  // Stopping drops messages from dispatch but does not delete them: their payloads stay in the
  // queue until the thread object is destroyed.
  EXPECT_EQ(deleted, 0);

  // Posting to a stopped thread disposes of the payload at once.
  thread->Post(RTC_FROM_HERE, &handler, 3, new CountedData(&deleted));
  thread->PostDelayed(RTC_FROM_HERE, 1, &handler, 4, new CountedData(&deleted));
  EXPECT_EQ(deleted, 2);
  thread->Stop();  // twice is fine
  thread.reset();  // queued payloads die with the thread
  // Two payloads were deleted by the posts after the stop, and the two queued before it go with
  // the thread, which makes 4.
  EXPECT_EQ(deleted, 4);
  EXPECT_TRUE(handler.ids().empty());
}

TEST(MessageThreadTest, StopReleasesPendingSenders) {
  auto thread = MessageThread::Create();  // never started
  RecordingHandler handler;
  std::thread sender([&] { thread->Send(RTC_FROM_HERE, &handler, 1); });
  ASSERT_TRUE(WaitUntil([&] { return thread->pending_send_count() == 1; }));
  // With no loop to serve or refuse the call, the sender is let go by the stop alone. The join
  // below would hang otherwise.
  thread->Stop();
  sender.join();
  EXPECT_TRUE(handler.ids().empty());
}

TEST(MessageThreadTest, StopFromOwnThreadOnlyQuits) {
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  RecordingHandler handler;
  ClosureHandler closure;
  // A thread cannot join itself, so here Stop() only marks it as quitting. Message 1 does not run
  // in either order of events: posted before the quit it stays queued, posted after it is refused.
  thread->Post(RTC_FROM_HERE, &closure, 0, new ClosureData([&] { thread->Stop(); }));
  thread->Post(RTC_FROM_HERE, &handler, 1);
  ASSERT_TRUE(WaitUntil([&] { return thread->IsQuitting(); }));
  // This call comes from another thread and does join, so no handler can be running when the ids
  // are checked.
  thread->Stop();
  EXPECT_TRUE(handler.ids().empty());
}

TEST(MessageThreadTest, QueueStatsLineReportsCountersOncePerInterval) {
  // The sink and its scope are declared before the thread and so outlive it, which keeps them in
  // place for whatever the thread logs up to its end.
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  auto thread = MessageThread::Create();
  thread->SetName("stats-thread");
  thread->SetQueueStatsIntervalMs(200);
  RecordingHandler handler;
  for (uint32_t id = 1; id <= 3; ++id) thread->Post(RTC_FROM_HERE, &handler, id);
  thread->PostDelayed(RTC_FROM_HERE, 10000, &handler, 99);
  thread->Post(RTC_FROM_HERE, &handler, 4);
  // Takes out message 4 before the loop starts. It still counts as posted, and also as cleared.
  thread->Clear(&handler, 4);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(handler.WaitForCount(3));
  // The three messages ran within the first 200 ms interval, so no report is due yet.
  EXPECT_FALSE(sink.Contains("thread[stats-thread] queue stats"));

  // Lets the interval run out. A report is made only when there is something to dispatch, so it
  // takes message 5 to bring it out.
  std::this_thread::sleep_for(std::chrono::milliseconds(220));
  thread->Post(RTC_FROM_HERE, &handler, 5);
  ASSERT_TRUE(handler.WaitForCount(4));
  // Falls into the interval that the report has just begun, so the number of lines must stay at
  // one.
  thread->Post(RTC_FROM_HERE, &handler, 6);
  ASSERT_TRUE(handler.WaitForCount(5));
  std::vector<std::string> lines = sink.LinesContaining("thread[stats-thread] queue stats");
  // The counts are taken before message 5 is dispatched, which is why it is the 1 in the list
  // size. Posted is 5 for ids 1 to 5, processed is 3 for ids 1 to 3, and message 99 counts only as
  // delayed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("posted list size:1, posted:5, processed:3, delayed:1, cleared:1, sent:0"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("[I] (message_thread.cc:"), std::string::npos) << lines[0];
}

TEST(MessageThreadTest, QueueStatsAreOffByDefault) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  auto thread = MessageThread::Create();
  thread->SetName("quiet-thread");
  ASSERT_TRUE(thread->Start());
  RecordingHandler handler;
  thread->Post(RTC_FROM_HERE, &handler, 1);
  ASSERT_TRUE(handler.WaitForCount(1));
  EXPECT_FALSE(sink.Contains("queue stats"));
}

// Records what a delegate sees during the notification. The thread pointer is kept only to compare
// addresses, since the thread is gone when the test looks at it.
class TestDelegate : public ThreadDestroyObserver {
 public:
  void OnThreadDestroy(MessageThread* thread) override {
    ++calls;
    seen = thread;
    // The thread is still usable from here.
    pending_seen = thread->pending_count();
  }
  std::atomic<int> calls{0};
  MessageThread* seen = nullptr;
  size_t pending_seen = 0;
};

TEST(MessageThreadTest, DestructionNotifiesLiveDelegatesOnce) {
  auto thread = MessageThread::Create();
  // Kept for the address comparison after the reset and not dereferenced from then on.
  MessageThread* raw = thread.get();
  auto live = std::make_shared<TestDelegate>();
  auto removed = std::make_shared<TestDelegate>();
  auto expired = std::make_shared<TestDelegate>();
  thread->RegisterDelegate(live);
  thread->RegisterDelegate(live);
  thread->RegisterDelegate(removed);
  thread->RegisterDelegate(expired);
  // Four registrations give 3 entries because the second one of the live delegate is ignored.
  EXPECT_EQ(thread->delegate_count(), 3u);
  thread->UnregisterDelegate(removed);
  EXPECT_EQ(thread->delegate_count(), 2u);
  std::weak_ptr<TestDelegate> expired_weak = expired;
  // The registry holds only a weak reference, so dropping this pointer destroys the delegate. The
  // entry stays listed, and the notification has to skip it.
  expired.reset();
  ASSERT_TRUE(expired_weak.expired());

  RecordingHandler handler;
  // Still queued at destruction because of its long delay. The delegate must see a count of 1,
  // which shows that it is told before the queue is emptied.
  thread->PostDelayed(RTC_FROM_HERE, 10000, &handler, 1);
  ASSERT_TRUE(thread->Start());
  thread.reset();
  EXPECT_EQ(live->calls, 1);
  EXPECT_EQ(live->seen, raw);
  EXPECT_EQ(live->pending_seen, 1u);
  EXPECT_EQ(removed->calls, 0);
}

TEST(MessageThreadTest, DelegateMayUnregisterFromItsNotification) {
  struct SelfRemoving : ThreadDestroyObserver {
    void OnThreadDestroy(MessageThread* thread) override {
      ++calls;
      // The notification runs under the registry lock, so this call enters the registry again on
      // the same thread. The lock must allow that, and the walk over the delegates must survive an
      // entry being removed.
      thread->UnregisterDelegate(self);
    }
    // Weak, because a shared pointer to itself would keep the delegate alive for good.
    std::weak_ptr<ThreadDestroyObserver> self;
    int calls = 0;
  };
  auto thread = MessageThread::Create();
  auto delegate = std::make_shared<SelfRemoving>();
  delegate->self = delegate;
  thread->RegisterDelegate(delegate);
  thread.reset();
  EXPECT_EQ(delegate->calls, 1);
}

}  // namespace
}  // namespace rtc
