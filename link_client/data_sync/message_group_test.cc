/*
 * Drives MessageGroupImpl through a real switcher and session, with the fixture's transport
 * standing in for the service. Tests call the public methods, inject the service's messages with
 * deliver, then compare the status, the messages sent and the notifications recorded. Group work
 * runs on the worker thread, so settle comes between a call and the checks on it. groupIn brings a
 * group to a chosen status and empties the logs, so that later checks see only what the tested
 * event caused. StatusTable walks pairs of status and event; the other tests cover addressing,
 * routing, queueing, groups made by the service and shutdown.
 */
#include "link_client/data_sync/message_group.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "link_client/data_sync/ds_switcher_fixture.h"

namespace velaRtc_ds::testing {
namespace {

using Events = std::vector<std::string>;
using Types = std::vector<int>;

constexpr int kJoinGroup = dsmsg::TYPE_JOIN_GROUP;
constexpr int kLeaveGroup = dsmsg::TYPE_LEAVE_GROUP;
constexpr int kJoinSession = dsmsg::TYPE_JOIN_SESSION;
// The channel that confirmations assign by default, and so the destination expected of group data.
constexpr int32_t kGroupChannel = 21;

// Turns each notification into one string, such as gjoin:21:g for a join of g refused with 21, so
// that content and order are compared in one step.
class GroupRecorder : public Session::MessageGroup::Callback {
 public:
  explicit GroupRecorder(EventLog& log) : log_(log) {}
  void OnGroupJoinConfirm(int result, const std::string& id) override {
    log_.add("gjoin:" + std::to_string(result) + ":" + id);
  }
  void OnGroupLeaveConfirm(int result, const std::string& id) override {
    log_.add("gleave:" + std::to_string(result) + ":" + id);
  }
  void OnGroupData(const std::string& data, const std::string& from, const std::string& id) override {
    log_.add("gdata:" + from + ":" + data + ":" + id);
  }

 private:
  EventLog& log_;
};

// Puts group creation and closing in the same log as the session's other events, so a test can
// compare them as one sequence.
class SessionEvents : public SessionRecorder {
 public:
  SessionEvents(EventLog& log) : SessionRecorder(log), log_(log) {}
  void onMessageGroupCreate(const std::string& id) override { log_.add("gcreate:" + id); }
  void onMessageGroupClose(const std::string& id) override { log_.add("gclose:" + id); }

 private:
  EventLog& log_;
};

// With the default node the confirmation is meant for this client; another node makes one that
// must be ignored. A refusal carries a channel too, which onJoinConfirm does not read when the
// result is nonzero.
dsmsg::Message GroupJoinConfirm(const std::string& id, uint32_t result, int32_t channel = kGroupChannel,
                                uint64_t node = kNodeId) {
  auto m = Msg(dsmsg::TYPE_JOIN_GROUP_CONFIRM);
  auto* c = m.mutable_join_group_confirm();
  c->set_node_id(node);
  c->set_group_id(id);
  c->set_result(result);
  c->mutable_channel()->set_channel_id(channel);
  c->mutable_channel()->set_channel_type(1);
  return m;
}

dsmsg::Message GroupLeaveConfirm(const std::string& id, uint32_t result, uint64_t node = kNodeId) {
  auto m = Msg(dsmsg::TYPE_LEAVE_GROUP_CONFIRM);
  auto* c = m.mutable_leave_group_confirm();
  c->set_node_id(node);
  c->set_group_id(id);
  c->set_result(result);
  return m;
}

dsmsg::Message GroupDestroyed(const std::string& id) {
  auto m = Msg(dsmsg::TYPE_GROUP_DESTROYED);
  m.mutable_group_destroyed()->set_group_id(id);
  return m;
}

// Starts each test with an attached switcher and a joined session, whose callback is kept alive by
// sessionOwner.
class GroupTest : public SwitcherTest {
 protected:
  void SetUp() override {
    SwitcherTest::SetUp();
    attach();
    s = joinedSession();
    sessionOwner = std::make_shared<SessionEvents>(sessionEvents);
    s->setCallback(sessionOwner);
  }

  // Reaches the status through the calls and messages that lead there in use, not by setting it,
  // so the timestamps and the channel match the status as well.
  std::shared_ptr<MessageGroupImpl> groupIn(MessageGroupStatus status, const std::string& id = "g") {
    auto g = std::dynamic_pointer_cast<MessageGroupImpl>(s->getMessageGroup(id));
    // The group keeps only a weak reference to its callback, so groupOwners must hold the recorder
    // or its notifications would stop.
    groupOwners.push_back(std::make_shared<GroupRecorder>(groupEvents));
    g->setCallback(groupOwners.back());
    auto joined = [&] {
      g->join();
      settle();
      deliver(GroupJoinConfirm(id, 0));
    };
    switch (status) {
      case GroupIdle: break;
      case GroupJoining: g->join(); settle(); break;
      case GroupJoined: joined(); break;
      case GroupLeaving: joined(); g->leave(); settle(); break;
      // The join is still unconfirmed when the recovery starts, which gives GroupRecoverJoining; a
      // confirmed join, as in the next case, gives GroupRecoverJoined. The group's own re-join is
      // left unanswered in both.
      case GroupRecoverJoining: g->join(); settle(); recoverSession(); break;
      case GroupRecoverJoined: joined(); recoverSession(); break;
    }
    EXPECT_EQ(g->status(), status);
    transport->take();
    groupEvents.take();
    sessionEvents.take();
    return g;
  }
  // A re-attach and the session's own re-join, which re-joins its groups.
  void recoverSession() {
    // Read from the session because StatusTable gives each row a room name of its own.
    const std::string key = s->getSessionKey().uniqueId;
    deliverToSwitcher(AttachConfirm("me", 0, {{static_cast<int32_t>(kBroadcastChannel), 1}},
                                    {{101, key, kSessionEp, {{static_cast<int32_t>(kBroadcastChannel), 1}}}}));
    deliver(JoinConfirm(101, key, 0));
  }

  std::shared_ptr<SessionImpl> s;
  std::shared_ptr<SessionEvents> sessionOwner;
  // Declared before groupOwners and so destroyed after it, since the recorders hold a reference to
  // this log.
  EventLog groupEvents;
  std::vector<std::shared_ptr<GroupRecorder>> groupOwners;
};

// (status, event) -> (status, messages sent, group notifications).
TEST_F(GroupTest, StatusTable) {
  // The reported column holds group notifications only; session events are not compared in this
  // table.
  struct Row {
    MessageGroupStatus from;
    const char* event;
    MessageGroupStatus to;
    Types sent;
    Events reported;
  };
  // In the recover rows the session's join comes before the group's, and idle or leaving groups
  // send nothing of their own. A confirmation is reported in GroupJoining and GroupRecoverJoining
  // but not in GroupRecoverJoined, where the caller heard of the join before the recovery.
  const std::vector<Row> rows = {
      {GroupIdle, "join", GroupJoining, {kJoinGroup}, {}},
      {GroupJoining, "join", GroupJoining, {}, {}},
      {GroupJoined, "join", GroupJoined, {}, {"gjoin:0:g"}},
      {GroupLeaving, "join", GroupJoining, {kJoinGroup}, {}},
      {GroupJoining, "leave", GroupLeaving, {kLeaveGroup}, {}},
      {GroupJoined, "leave", GroupLeaving, {kLeaveGroup}, {}},
      {GroupRecoverJoined, "leave", GroupLeaving, {kLeaveGroup}, {}},
      {GroupJoining, "confirm-0", GroupJoined, {}, {"gjoin:0:g"}},
      {GroupRecoverJoining, "confirm-0", GroupJoined, {}, {"gjoin:0:g"}},
      {GroupRecoverJoined, "confirm-0", GroupJoined, {}, {}},
      {GroupJoined, "confirm-0", GroupJoined, {}, {}},
      {GroupLeaving, "confirm-0", GroupLeaving, {}, {}},
      {GroupJoining, "confirm-21", GroupIdle, {}, {"gjoin:21:g"}},
      {GroupRecoverJoined, "confirm-21", GroupIdle, {}, {"gjoin:21:g"}},
      {GroupLeaving, "leave-confirm-0", GroupIdle, {}, {"gleave:0:g"}},
      {GroupLeaving, "leave-confirm-4", GroupIdle, {}, {"gleave:4:g"}},
      {GroupIdle, "leave-confirm-0", GroupIdle, {}, {"gleave:0:g"}},
      {GroupJoined, "leave-confirm-0", GroupJoined, {}, {}},
      {GroupJoining, "timeout", GroupIdle, {}, {"gjoin:20:g"}},
      {GroupLeaving, "timeout", GroupIdle, {}, {"gleave:33:g"}},
      {GroupJoined, "timeout", GroupJoined, {}, {}},
      {GroupJoined, "recover", GroupRecoverJoined, {kJoinSession, kJoinGroup}, {}},
      {GroupJoining, "recover", GroupRecoverJoining, {kJoinSession, kJoinGroup}, {}},
      {GroupIdle, "recover", GroupIdle, {kJoinSession}, {}},
      {GroupLeaving, "recover", GroupLeaving, {kJoinSession}, {}},
      {GroupJoined, "destroyed", GroupIdle, {}, {}},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string id = "g";
    SCOPED_TRACE(std::string("from ") + std::to_string(r.from) + " on " + r.event);
    // Each row uses a fresh session so that groups do not carry over.
    switcher->destroySession(101, "room");
    s = joinedSession("room" + std::to_string(++n));
    s->setCallback(sessionOwner);
    auto g = groupIn(r.from, id);
    const std::string e = r.event;
    const std::string key = "room" + std::to_string(n);
    if (e == "join") {
      EXPECT_EQ(g->join(), 0);
      settle();
    } else if (e == "leave") {
      EXPECT_EQ(g->leave(), 0);
      settle();
    } else if (e.rfind("confirm-", 0) == 0) {
      // Dropping the 8 characters of the prefix turns confirm-21 into result 21.
      deliver(GroupJoinConfirm(id, std::stoi(e.substr(8))));
    } else if (e.rfind("leave-confirm-", 0) == 0) {
      // The prefix test above looks at position 0 only, so leave-confirm-4 does not match it
      // although it contains confirm-. Dropping 14 characters leaves 4.
      deliver(GroupLeaveConfirm(id, std::stoi(e.substr(14))));
    } else if (e == "timeout") {
      // checkTimeout wants strictly more than the limit to have passed, so the wait runs 150 ms
      // beyond it. In the GroupJoined row no request is outstanding and nothing may happen.
      std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 150));
      settle();
    } else if (e == "recover") {
      recoverSession();
    } else if (e == "destroyed") {
      deliver(GroupDestroyed(id));
    }
    EXPECT_EQ(g->status(), r.to);
    EXPECT_EQ(transport->takeTypes(), r.sent);
    EXPECT_EQ(groupEvents.take(), r.reported);
    switcher->destroySession(101, key);
  }
}

TEST_F(GroupTest, RequestsAreAddressedToTheParentServer) {
  auto g = groupIn(GroupIdle);
  // Both calls are refused on the calling thread without posting a task, so the join below must be
  // the only message sent.
  EXPECT_EQ(g->leave(), kDsNotMember);
  EXPECT_EQ(g->broadcast("x", false, false), kDsNotMember);
  g->join();
  settle();
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].from(), withEndpoint(kNodeId, kSessionEp));
  EXPECT_EQ(sent[0].to(), extractParentNodeId(withEndpoint(kNodeId, kSessionEp), 0));
  EXPECT_EQ(sent[0].priority, 2u);
  // The body carries the node id with its endpoint cleared, unlike the envelope's sender checked
  // above.
  EXPECT_EQ(sent[0].msg.join_group().node_id(), kNodeId);
  EXPECT_EQ(sent[0].msg.join_group().group_id(), "g");
  EXPECT_EQ(sent[0].msg.join_group().request_id(), 0u);
  // A confirmation for another client changes nothing.
  deliver(GroupJoinConfirm("g", 0, kGroupChannel, kBobNode));
  EXPECT_EQ(g->status(), GroupJoining);
  // Channel 7 differs from the default 21, which shows that the group takes its channel from the
  // confirmation.
  deliver(GroupJoinConfirm("g", 0, 7));
  // channelId_ is a plain field written on the worker thread, so it is read there too; status_ is
  // atomic and can be read directly.
  EXPECT_EQ(worker([&] { return g->channelId(); }), 7);
  EXPECT_EQ(worker([&] { return g->channelType(); }), 1u);
  EXPECT_EQ(groupEvents.take(), Events{"gjoin:0:g"});
}

TEST_F(GroupTest, GroupDataTravelsOnTheGroupsChannel) {
  auto g = groupIn(GroupJoined);
  ASSERT_EQ(g->broadcast("hi", true, true), 0);
  settle();
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  // The channel number itself is the destination: the envelope is addressed to 21 and not to a
  // node id.
  EXPECT_EQ(sent[0].to(), static_cast<uint64_t>(kGroupChannel));
  EXPECT_EQ(sent[0].from(), withEndpoint(kNodeId, kSessionEp));
  EXPECT_TRUE(sent[0].envelope.data().echo());
  EXPECT_TRUE(sent[0].envelope.data().uniform());
  EXPECT_EQ(sent[0].msg.session_common_data().data(), "hi");
  // Received on the group's channel: to the group, not to the session.
  deliver(Data("to-group"), kGroupChannel, withEndpoint(kBobNode, kSessionEp));
  // Sender and endpoint are the same as in the delivery above, so the channel alone decides
  // whether the group or the session gets the data.
  deliver(Data("to-all"), kBroadcastChannel, withEndpoint(kBobNode, kSessionEp));
  EXPECT_EQ(groupEvents.take(), Events{"gdata:bob:to-group:g"});
  EXPECT_EQ(sessionEvents.take(), Events{"data:bob:1:to-all"});
}

TEST_F(GroupTest, BroadcastsDuringARecoveryWaitForTheRejoinAndAreBounded) {
  auto g = groupIn(GroupRecoverJoined);
  dsSetLogLevel(1);
  // The values 0 to 1000 make 1001 frames, one more than the queue holds, so 0 is dropped and 1 to
  // 1000 remain. Each call still returns 0 because the drop happens later, on the worker.
  for (int i = 0; i < 1001; ++i) ASSERT_EQ(g->broadcast(std::to_string(i), false, false), 0);
  settle();
  EXPECT_TRUE(transport->sent().empty());
  EXPECT_EQ(worker([&] { return g->queuedCount(); }), MessageGroupImpl::kMaxQueuedFrames);
  // The logged size is taken after the drop, hence 1000 and not 1001.
  EXPECT_TRUE(capture.has("broadcast, queued frames full, oldest dropped, size: 1000", 1));
  deliver(GroupJoinConfirm("g", 0));
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1000u);
  EXPECT_EQ(sent.front().msg.session_common_data().data(), "1");
  EXPECT_EQ(sent.back().msg.session_common_data().data(), "1000");
  EXPECT_EQ(worker([&] { return g->queuedCount(); }), 0u);
  // The re-join is silent, since the join was already reported before the recovery.
  EXPECT_TRUE(groupEvents.events().empty());
}

TEST_F(GroupTest, TheServiceCreatesAndDestroysGroups) {
  auto created = Msg(dsmsg::TYPE_GROUP_CREATED);
  created.mutable_group_created()->set_group_id("made");
  created.mutable_group_created()->mutable_channel()->set_channel_id(33);
  deliver(created);
  EXPECT_EQ(sessionEvents.take(), Events{"gcreate:made"});
  // Must find the group the service made, not start a new one: channel 33 is known here although
  // the client sent no join.
  auto g = std::dynamic_pointer_cast<MessageGroupImpl>(s->getMessageGroup("made"));
  EXPECT_EQ(worker([&] { return g->channelId(); }), 33);
  deliver(Data("in-made"), 33, withEndpoint(kBobNode, kSessionEp));
  EXPECT_TRUE(sessionEvents.events().empty());  // the group's channel, no owner on the group yet
  deliver(GroupDestroyed("made"));
  EXPECT_EQ(sessionEvents.take(), Events{"gclose:made"});
  // The value resetStatus leaves behind; the object itself lives on because g holds it.
  EXPECT_EQ(worker([&] { return g->channelId(); }), -1);
  // Unknown groups' leave confirmations and destructions make no group.
  const size_t before = s->groupCount();
  deliver(GroupDestroyed("ghost"));
  deliver(GroupLeaveConfirm("ghost2", 0));
  EXPECT_EQ(s->groupCount(), before);
  EXPECT_TRUE(sessionEvents.events().empty());
  // Ids are checked and groups bounded.
  EXPECT_EQ(s->getMessageGroup("bad\xff"), nullptr);
  dsSetLogLevel(1);
  // Starting at the current count takes in groups that are already there, so the loop ends with
  // the session exactly full.
  for (size_t i = s->groupCount(); i < SessionImpl::kMaxGroups; ++i) ASSERT_NE(s->getMessageGroup("x" + std::to_string(i)), nullptr);
  EXPECT_EQ(s->getMessageGroup("one-too-many"), nullptr);
  EXPECT_TRUE(capture.has("getMessageGroupImpl, too many groups", 1));
}

TEST_F(GroupTest, LeavingTheSessionDropsItsGroups) {
  auto g = groupIn(GroupJoined);
  s->leave();
  settle();
  deliver(LeaveConfirm(101, "room", 0));
  // g keeps the object alive after the session has dropped it, so its status can still be read.
  EXPECT_EQ(g->status(), GroupIdle);
  EXPECT_EQ(s->groupCount(), 0u);
  // Data that arrives on the old channel after the leave must not reach the group's callback,
  // which is still alive in groupOwners.
  deliver(Data("late"), kGroupChannel, withEndpoint(kBobNode, kSessionEp));
  EXPECT_TRUE(groupEvents.events().empty());
}

TEST_F(GroupTest, CleanupEndsOutstandingGroupRequests) {
  auto joining = groupIn(GroupJoining, "a");
  auto leaving = groupIn(GroupLeaving, "b");
  // Neither request has been answered, so both get their time-out results at once, 20 for the join
  // and 33 for the leave, without the time limit having to pass.
  EXPECT_EQ(switcher->cleanup(), 0);
  auto events = groupEvents.take();
  // Sorted so that the test does not depend on the order in which the groups are ended.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Events{"gjoin:20:a", "gleave:33:b"}));
  EXPECT_EQ(joining->join(), kDsNotMember);  // the loop is gone
}

}  // namespace
}  // namespace velaRtc_ds::testing
