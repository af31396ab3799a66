/*
 * Tests the channel between a fake session, which raises events and records operations, and a
 * callback that turns each event into text. The first tests compare whole lists of lines or
 * recorded calls, so a missing, repeated or reordered item shows. The later ones cover lifetime
 * and locking: replacing and removing callbacks, removal during a delivery on another thread, and
 * destroying the channel from inside its own callback.
 */
#include "src/rtm/ds_session_channel.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/rtm/rtm_test_fakes.h"

namespace vela::rtc {
namespace {

using test::FakeDsSession;
using zuv::conference::DsCmdDataType;
using zuv::conference::DsSessionListener;
using zuv::conference::DsUserInfo;

// Writes each event as one line.
class RecordingCallback : public RtmSessionChannel::Callback {
 public:
  void onJoinConfirm(int result, const std::string& userData) override {
    Add("join " + std::to_string(result) + " " + userData);
  }
  void onStatusSync() override { Add("sync"); }
  void onServiceStatusChanged(int status, const std::string& extra) override {
    Add("status " + std::to_string(status) + " " + extra);
  }
  void onLeave(int reason) override { Add("leave " + std::to_string(reason)); }
  void onCloseConfirm(int result) override { Add("close " + std::to_string(result)); }
  void onNodeInfoUpdate(const std::vector<RtmSessionNodeInfo>& nodes) override {
    // Each node adds " id:state", so an empty update would give just "nodes".
    std::string line = "nodes";
    for (const auto& node : nodes) line += " " + node.participantId + ":" + std::to_string(node.state);
    Add(line);
  }
  void onSessionData(const std::string& sender, bool flag, const std::string& data) override {
    Add("data " + sender + " " + (flag ? "1" : "0") + " " + data);
  }
  void onSessionCmdData(const std::string& from, int type, const std::string& cmd, const std::string& data) override {
    Add("cmd " + from + " " + std::to_string(type) + " " + cmd + " " + data);
  }
  void onSessionCmdDataConfirm(int type, const std::string& cmd, int requestId, int result) override {
    Add("cmdack " + std::to_string(type) + " " + cmd + " " + std::to_string(requestId) + " " +
        std::to_string(result));
  }
  void onMessageGroupCreate(const std::string& groupId) override { Add("group+ " + groupId); }
  void onMessageGroupClose(const std::string& groupId) override { Add("group- " + groupId); }
  void onResourceUpdateNotify(const std::string& rscId, int action, const std::string& data) override {
    Add("rsc " + rscId + " " + std::to_string(action) + " " + data);
  }
  void onResourceUpdateConfirm(const std::string& rscId, int reqId, int result) override {
    Add("rscack " + rscId + " " + std::to_string(reqId) + " " + std::to_string(result));
  }

  // Returns a copy taken under the lock, since another thread may be adding lines.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Not guarded by mutex_, so set it before events can arrive on another thread.
  std::function<void()> during;  // run inside every event, after recording it

 private:
  // The lock is released before the hook runs. The hook may therefore block for long, or call
  // lines(), without holding up or deadlocking on this non-recursive mutex.
  void Add(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    }
    if (during) during();
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(DsSessionChannelTest, ForwardsEveryEventConverted) {
  auto session = std::make_shared<FakeDsSession>(zuv::conference::DsSessionKey{101, "s"});
  auto channel = DsSessionChannel::Create(session);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(session->has_listener());
  RecordingCallback callback;
  EXPECT_EQ(channel->SetCallback(&callback), 0);

  struct Case {
    std::function<void(DsSessionListener&)> event;
    std::string line;
  };
  // The data case gives its lengths, 3 and 13, because a string built from a plain literal would
  // end at the embedded null byte. It shows that payloads pass as binary data and are not cut at
  // that byte.
  const Case cases[] = {
      {[](DsSessionListener& l) { l.OnJoinConfirm(21, "ud"); }, "join 21 ud"},
      {[](DsSessionListener& l) { l.OnStatusSync(); }, "sync"},
      {[](DsSessionListener& l) { l.OnServiceStatusChanged(3, "x"); }, "status 3 x"},
      {[](DsSessionListener& l) { l.OnLeave(31); }, "leave 31"},
      {[](DsSessionListener& l) { l.OnCloseConfirm(-2); }, "close -2"},
      // joined is state 0 on the proxy's side, order kept.
      {[](DsSessionListener& l) {
         l.OnUserInfoUpdate({DsUserInfo{true, "p1"}, DsUserInfo{false, "p2"}, DsUserInfo{true, "p3"}});
       },
       "nodes p1:0 p2:1 p3:0"},
      {[](DsSessionListener& l) { l.OnReceive("p9", true, std::string("a\0b", 3)); },
       std::string("data p9 1 a\0b", 13)},
      {[](DsSessionListener& l) { l.OnCmdDataNotify("p4", DsCmdDataType::kType2, "c", "d"); }, "cmd p4 2 c d"},
      // value1 is the request id, value2 the result.
      {[](DsSessionListener& l) { l.OnCmdDataConfirm(DsCmdDataType::kType1, "c", 7, 0xFFFFFFFFu); },
       "cmdack 1 c 7 -1"},
      {[](DsSessionListener& l) { l.OnMessageGroupCreate("g"); }, "group+ g"},
      {[](DsSessionListener& l) { l.OnMessageGroupClose("g"); }, "group- g"},
      {[](DsSessionListener& l) { l.OnResourceUpdateNotify("k", 2, "v"); }, "rsc k 2 v"},
      {[](DsSessionListener& l) { l.OnResourceUpdateConfirm("k", 5, 13); }, "rscack k 5 13"},
  };
  std::vector<std::string> expected;
  // One callback records all cases and the comparison comes after the loop, so each event must
  // give exactly one line, in the order raised.
  for (const Case& c : cases) {
    ASSERT_TRUE(session->Emit(c.event));
    expected.push_back(c.line);
  }
  EXPECT_EQ(callback.lines(), expected);
}

TEST(DsSessionChannelTest, ForwardsOperationsAndTheirResults) {
  auto session = std::make_shared<FakeDsSession>(zuv::conference::DsSessionKey{101, "s"});
  auto channel = DsSessionChannel::Create(session);
  // The results differ so that an operation forwarded to the wrong session method shows up. Send
  // and Broadcast share send_result, hence 14 for both.
  session->join_result = 11;
  session->leave_result = 12;
  session->close_result = 13;
  session->send_result = 14;
  session->resource_result = 15;
  EXPECT_EQ(channel->Join(), 11);
  EXPECT_EQ(channel->Leave(), 12);
  EXPECT_EQ(channel->Close(), 13);
  EXPECT_EQ(channel->Send("p1", "one"), 14);
  // Unequal flags reveal a swap of the two on the way through.
  EXPECT_EQ(channel->Broadcast("two", true, false), 14);
  EXPECT_EQ(channel->SetResource("key", 3, "val", 99), 15);
  EXPECT_EQ(session->joins, 1);
  EXPECT_EQ(session->leaves, 1);
  EXPECT_EQ(session->closes, 1);
  auto sent = session->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, "p1");
  EXPECT_EQ(sent[0].data, "one");
  EXPECT_TRUE(sent[1].broadcast);
  EXPECT_EQ(sent[1].data, "two");
  EXPECT_TRUE(sent[1].flag1);
  EXPECT_FALSE(sent[1].flag2);
  auto resources = session->resources();
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].id, "key");
  EXPECT_EQ(resources[0].action, 3);
  EXPECT_EQ(resources[0].data, "val");
  EXPECT_EQ(resources[0].request_id, 99u);
  EXPECT_EQ(DsSessionChannel::Create(nullptr), nullptr);
}

TEST(DsSessionChannelTest, CallbackChangesAndDestructionWithdrawRegistrations) {
  auto session = std::make_shared<FakeDsSession>(zuv::conference::DsSessionKey{101, "s"});
  auto channel = DsSessionChannel::Create(session);
  RecordingCallback first, second;
  channel->SetCallback(&first);
  channel->RemoveCallback(&second);  // not the stored one: nothing changes
  // The reason numbers 1, 2 and 3 tell which callback was in place for each event; the third must
  // appear in neither list.
  session->Emit([](DsSessionListener& l) { l.OnLeave(1); });
  channel->SetCallback(&second);  // replaces
  session->Emit([](DsSessionListener& l) { l.OnLeave(2); });
  channel->RemoveCallback(&second);
  session->Emit([](DsSessionListener& l) { l.OnLeave(3); });
  EXPECT_EQ(first.lines(), std::vector<std::string>{"leave 1"});
  EXPECT_EQ(second.lines(), std::vector<std::string>{"leave 2"});
  // This is the only strong reference, so the destructor has run, and withdrawn the listener, by
  // the time reset returns.
  channel.reset();
  EXPECT_FALSE(session->has_listener());
}

TEST(DsSessionChannelTest, RemoveCallbackWaitsForTheDeliveryInProgress) {
  auto session = std::make_shared<FakeDsSession>(zuv::conference::DsSessionKey{101, "s"});
  auto channel = DsSessionChannel::Create(session);
  RecordingCallback callback;
  // entered tells the test that the delivery is inside the callback; release lets that callback
  // finish.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  callback.during = [&] {
    // Only the first event blocks. A second pass through here would set the promise again, which
    // throws.
    if (!once.exchange(true)) {
      entered.set_value();
      released.wait();
    }
  };
  channel->SetCallback(&callback);
  std::thread delivery([&] { session->Emit([](DsSessionListener& l) { l.OnReceive("p", false, "x"); }); });
  // Without this wait the remover could take the channel's mutex before the delivery does and
  // return at once, failing the check below.
  entered.get_future().wait();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    channel->RemoveCallback(&callback);
    removed = true;
  });
  // Gives the remover time to reach the mutex held by the delivery. A remover that starts late
  // leaves removed false, so a slow machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removed.load()) << "RemoveCallback returned while the callback was running";
  // Must come before the joins: the delivery waits for this promise and the remover waits for the
  // delivery's lock, so joining first would hang.
  release.set_value();
  delivery.join();
  remover.join();
  EXPECT_TRUE(removed.load());
  // Raised after the removal has returned, so "y" must leave no line.
  session->Emit([](DsSessionListener& l) { l.OnReceive("p", false, "y"); });
  EXPECT_EQ(callback.lines(), std::vector<std::string>{"data p 0 x"});
}

TEST(DsSessionChannelTest, TheLastReferenceMayGoInsideItsOwnDelivery) {
  auto session = std::make_shared<FakeDsSession>(zuv::conference::DsSessionKey{101, "s"});
  auto channel = DsSessionChannel::Create(session);
  RecordingCallback callback;
  // The callback drops the channel, as the messaging client drops a session
  // record on its close answer.
  callback.during = [&] {
    // Takes the channel's mutex a second time on the thread that already holds it for the
    // delivery, which works only because that mutex is recursive.
    channel->RemoveCallback(&callback);
    // Drops the test's reference, but the one held by Deliver keeps the channel alive until its
    // lock is released. The destructor then runs as Deliver returns, still inside Emit, so the
    // session has to accept SetListener(nullptr) during an event.
    channel.reset();
  };
  channel->SetCallback(&callback);
  EXPECT_TRUE(session->Emit([](DsSessionListener& l) { l.OnCloseConfirm(0); }));
  EXPECT_EQ(channel, nullptr);
  // Already withdrawn without any further step here, which shows that the channel was destroyed
  // before Emit returned.
  EXPECT_FALSE(session->has_listener());
  EXPECT_EQ(callback.lines(), std::vector<std::string>{"close 0"});
}

}  // namespace
}  // namespace vela::rtc
