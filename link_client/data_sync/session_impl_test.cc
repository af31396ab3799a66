#include "link_client/data_sync/session_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link_client/data_sync/ds_switcher_fixture.h"

namespace velaRtc_ds::testing {
namespace {

using Events = std::vector<std::string>;
using Types = std::vector<int>;

constexpr int kJoin = dsmsg::TYPE_JOIN_SESSION;
constexpr int kLeave = dsmsg::TYPE_LEAVE_SESSION;
constexpr int kClose = dsmsg::TYPE_CLOSE_SESSION;

class SessionTest : public SwitcherTest {
 protected:
  void SetUp() override {
    SwitcherTest::SetUp();
    attach();
    switcherEvents.take();
  }

  // Brings a fresh session into `status` the way an owner and the service
  // would, then forgets what that sent and reported.
  std::shared_ptr<SessionImpl> sessionIn(SessionStatus status) {
    auto s = session();
    auto joined = [&] {
      s->join();
      settle();
      deliver(JoinConfirm(101, "room", 0));
    };
    switch (status) {
      case Idle: break;
      case Joining: s->join(); settle(); break;
      case Joined: joined(); break;
      case RecoverJoining: s->join(); settle(); reattach(); break;
      case RecoverJoined: joined(); reattach(); break;
      case Leaving: joined(); s->leave(); settle(); break;
      case Closing: joined(); s->close(); settle(); break;
    }
    EXPECT_EQ(s->status(), status);
    transport->take();
    sessionEvents.take();
    return s;
  }
  void reattach() {
    deliverToSwitcher(AttachConfirm("me", 0, {{static_cast<int32_t>(kBroadcastChannel), 1}},
                                    {{101, "room", kSessionEp, {{static_cast<int32_t>(kBroadcastChannel), 1}}}}));
  }
  // Holds the worker in a task until the returned function is called, so
  // that what is queued meanwhile runs in a known order.
  std::function<void()> holdWorker() {
    auto gate = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    switcher->runOnWorker([] {});
    std::thread([this, open, entered] {
      switcher->runOnWorker([open, entered] {
        entered->set_value();
        open.wait();
      });
    }).detach();
    entered->get_future().wait();
    return [gate] { gate->set_value(); };
  }
  void waitTimeouts() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 150));
    settle();
  }
};

// (status, event) -> (status, messages sent, owner notifications).
TEST_F(SessionTest, StatusTable) {
  struct Row {
    SessionStatus from;
    const char* event;
    SessionStatus to;
    Types sent;
    Events reported;
  };
  const std::vector<Row> rows = {
      {Idle, "join", Joining, {kJoin}, {}},
      {Leaving, "join", Joining, {kJoin}, {}},
      {Closing, "join", Joining, {kJoin}, {}},
      {RecoverJoining, "join", RecoverJoining, {kJoin}, {}},
      {RecoverJoined, "join", RecoverJoined, {kJoin}, {}},
      {Joining, "join", Joining, {}, {}},
      {Joined, "join", Joined, {}, {"join:0:"}},
      {Joining, "leave", Leaving, {kLeave}, {}},
      {Joined, "leave", Leaving, {kLeave}, {}},
      {RecoverJoining, "leave", Leaving, {kLeave}, {}},
      {RecoverJoined, "leave", Leaving, {kLeave}, {}},
      {Joined, "close", Closing, {kClose}, {}},
      {RecoverJoined, "close", Closing, {kClose}, {}},
      {Joining, "join-confirm-0", Joined, {}, {"join:0:"}},
      {RecoverJoining, "join-confirm-0", Joined, {}, {"join:0:"}},
      {RecoverJoined, "join-confirm-0", Joined, {}, {}},
      {Joined, "join-confirm-0", Joined, {}, {}},        // no join outstanding
      {Joining, "join-confirm-21", Idle, {}, {"join:21:"}},
      {RecoverJoined, "join-confirm-21", RecoverJoined, {}, {"join:21:"}},
      {Leaving, "leave-confirm-0", Idle, {}, {"leave:30"}},
      {Leaving, "leave-confirm-7", Leaving, {}, {"leave:32"}},
      {Joined, "leave-confirm-0", Joined, {}, {}},
      {Closing, "close-confirm-0", Idle, {}, {"close:0"}},
      {Closing, "close-confirm-9", Idle, {}, {"close:9"}},
      {Joined, "close-confirm-0", Joined, {}, {}},
      {Joined, "closed", Idle, {}, {"leave:31"}},
      {Joining, "closed", Idle, {}, {"leave:31"}},
      {Idle, "closed", Idle, {}, {}},
      {Joining, "recover", RecoverJoining, {kJoin}, {}},
      {Joined, "recover", RecoverJoined, {kJoin}, {}},
      {RecoverJoined, "recover", RecoverJoined, {kJoin}, {}},
      {Idle, "recover", Idle, {}, {}},
      {Leaving, "recover", Leaving, {kLeave}, {}},
      {Closing, "recover", Closing, {kClose}, {}},
      {Joining, "timeout", Idle, {}, {"join:20:"}},
      {RecoverJoining, "timeout", RecoverJoining, {}, {"join:20:"}},
      {Leaving, "timeout", Leaving, {}, {"leave:33"}},
      {Closing, "timeout", Closing, {}, {"close:40"}},
      {Joined, "timeout", Joined, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("from ") + std::to_string(r.from) + " on " + r.event);
    auto s = sessionIn(r.from);
    const std::string e = r.event;
    if (e == "join") {
      EXPECT_EQ(s->join(), 0);
      settle();
    } else if (e == "leave") {
      EXPECT_EQ(s->leave(), 0);
      settle();
    } else if (e == "close") {
      EXPECT_EQ(s->close(), 0);
      settle();
    } else if (e.rfind("join-confirm-", 0) == 0) {
      deliver(JoinConfirm(101, "room", std::stoi(e.substr(13))));
    } else if (e.rfind("leave-confirm-", 0) == 0) {
      deliver(LeaveConfirm(101, "room", std::stoi(e.substr(14))));
    } else if (e.rfind("close-confirm-", 0) == 0) {
      deliver(CloseConfirm(101, "room", std::stoi(e.substr(14))));
    } else if (e == "closed") {
      deliverToSwitcher(SessionClosedMsg(101, "room"));
    } else if (e == "recover") {
      reattach();
    } else if (e == "timeout") {
      waitTimeouts();
    }
    EXPECT_EQ(s->status(), r.to);
    EXPECT_EQ(transport->takeTypes(), r.sent);
    EXPECT_EQ(sessionEvents.take(), r.reported);
    switcherEvents.take();
    switcher->destroySession(101, "room");
  }
}

TEST_F(SessionTest, RefusedStepsAndOutcomesHappenOnce) {
  auto s = sessionIn(Idle);
  EXPECT_EQ(s->leave(), kDsInvalidState);
  EXPECT_EQ(s->close(), kDsInvalidState);
  s->join();
  settle();
  EXPECT_EQ(s->close(), kDsInvalidState);  // still joining
  EXPECT_EQ(transport->takeTypes(), Types{kJoin});
  // A refused join returns to Idle, so join() sends again.
  deliver(JoinConfirm(101, "room", 21));
  EXPECT_EQ(s->status(), Idle);
  s->join();
  settle();
  EXPECT_EQ(transport->takeTypes(), Types{kJoin});
  // The time-out reports the join once; a late confirmation is dropped.
  waitTimeouts();
  deliver(JoinConfirm(101, "room", 0));
  EXPECT_EQ(sessionEvents.take(), (Events{"join:21:", "join:20:"}));
  EXPECT_EQ(s->status(), Idle);
  EXPECT_TRUE(capture.has("handleJoinSessionConfirm, last join has been confirmed or timeout", 1));
}

TEST_F(SessionTest, ALeaveSentDuringTheJoinEndsTheJoin) {
  auto s = sessionIn(Joining);
  s->leave();
  settle();
  EXPECT_EQ(worker([&] { return s->joinTimestamp(); }), 0);
  waitTimeouts();
  // Only the leave times out; the join is not reported as well.
  EXPECT_EQ(sessionEvents.take(), Events{"leave:33"});
}

TEST_F(SessionTest, ALeaveThatLostTheRaceWithAClosureIsRefused) {
  auto s = sessionIn(Joined);
  // The closure is queued before the leave task while the worker waits.
  auto release = holdWorker();
  ASSERT_TRUE(transport->inject(Envelope(withEndpoint(kServerNode, kSwitcherEp), withEndpoint(kNodeId, kSwitcherEp),
                                         SessionClosedMsg(101, "room"))));
  EXPECT_EQ(s->leave(), 0);
  release();
  settle();
  EXPECT_EQ(sessionEvents.take(), (Events{"leave:31", "leave:11"}));
  EXPECT_TRUE(transport->sent().empty());
}

TEST_F(SessionTest, AConfirmedLeaveEmptiesTheSession) {
  auto s = sessionIn(Joined);
  deliver(Snapshot(true, true, {{"bob", kBobNode}}));
  s->sendCmdData(kCmdData1, "ping", "bob", "d", 3);
  settle();
  s->setEndpointUnavailable();
  s->broadcast("parked", false, false);
  settle();
  EXPECT_EQ(worker([&] { return s->sentDatas().size(); }), 1u);
  EXPECT_EQ(worker([&] { return s->pendingCount(); }), 1u);
  s->leave();
  settle();
  deliver(LeaveConfirm(101, "room", 0));
  EXPECT_EQ(s->memberCount(), 0u);
  EXPECT_TRUE(worker([&] { return s->sentDatas().empty(); }));
  EXPECT_EQ(worker([&] { return s->pendingCount(); }), 0u);
  EXPECT_FALSE(switcher->endpointIndexed(kSessionEp));
  waitTimeouts();
  // No command outcome after the leave.
  EXPECT_EQ(sessionEvents.take(), (Events{"nodes:+bob(,)", "sync", "leave:30"}));
}

TEST_F(SessionTest, UserDataIsSetOnceAndTheServiceHasTheLastWord) {
  auto s = session();
  s->initUserData("");
  s->initUserData("first");
  s->initUserData("second");
  s->initUserData("bad\xfe");
  s->join();
  settle();
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  const auto& j = sent[0].msg.join_session();
  EXPECT_EQ(j.custom_session_data(), "first");
  EXPECT_EQ(j.session_type(), 101);
  EXPECT_EQ(j.session_key(), "room");
  EXPECT_EQ(j.pid(), "me");
  EXPECT_EQ(j.node_id(), kNodeId);
  EXPECT_EQ(sent[0].to(), withEndpoint(kServerNode, kSwitcherEp));
  EXPECT_EQ(sent[0].msg.version(), 1);
  EXPECT_TRUE(capture.has("initUserData, user_data is already set", 2));
  EXPECT_TRUE(capture.has("initUserData, user data is not UTF-8", 1));
  deliver(JoinConfirm(101, "room", 0, kSessionEp, {}, "from-service"));
  EXPECT_EQ(sessionEvents.take(), Events{"join:0:from-service"});
}

TEST_F(SessionTest, NodeMapReportsAndTheEndOfTheSnapshot) {
  auto s = sessionIn(Joined);
  deliver(Snapshot(true, false, {{"me", kNodeId}, {"bob", kBobNode}}));
  EXPECT_TRUE(sessionEvents.events().empty());
  deliver(Snapshot(false, true, {{"eve", kEveNode}}));
  EXPECT_EQ(sessionEvents.take(), (Events{"nodes:+bob(,)+eve(,)", "sync"}));
  deliver(Snapshot(true, true, {{"me", kNodeId}, {"bob", kBobNode}, {"eve", kEveNode}}));
  EXPECT_EQ(sessionEvents.take(), Events{"sync"});
  deliver(NodeUpdate({{"eve", kEveNode, 1}}));
  EXPECT_EQ(sessionEvents.take(), Events{"nodes:-eve(,)"});
  EXPECT_EQ(s->memberCount(), 2u);
}

// ---------------------------------------------------------------- data and commands

TEST_F(SessionTest, DataAndCommandsAreAddressedByKind) {
  auto s = joinedSession();
  ASSERT_EQ(s->send("bob", "to-bob", true), 0);
  ASSERT_EQ(s->broadcast("to-all", true, false), 0);
  ASSERT_EQ(s->sendCmdData(kCmdData2, "do", "bob", "args", 7), 0);
  ASSERT_EQ(s->broadcastCmdData(kCmdData1, "all", "x", 8, true), 0);
  ASSERT_EQ(s->send("TopServer", "top", false), 0);
  settle();
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].to(), withEndpoint(kBobNode, kSessionEp));
  EXPECT_EQ(sent[0].from(), withEndpoint(kNodeId, kSessionEp));
  EXPECT_EQ(sent[0].priority, 2u);
  EXPECT_TRUE(sent[0].envelope.data().uniform());
  EXPECT_FALSE(sent[0].envelope.data().echo());
  EXPECT_EQ(sent[0].msg.session_common_data().data(), "to-bob");
  EXPECT_EQ(sent[1].to(), kBroadcastChannel);
  EXPECT_TRUE(sent[1].envelope.data().echo());
  EXPECT_EQ(sent[2].to(), withEndpoint(kServerNode, kSessionEp));
  EXPECT_EQ(sent[2].priority, 1u);
  const auto& cmd = sent[2].msg.session_cmd_data();
  EXPECT_EQ(cmd.node_id(), kBobNode);
  EXPECT_EQ(cmd.cmd_type(), 2u);
  EXPECT_EQ(cmd.req_id(), 7u);
  EXPECT_EQ(cmd.from_pid(), "me");
  EXPECT_FALSE(cmd.broadcast());
  const auto& bcmd = sent[3].msg.session_cmd_data();
  EXPECT_TRUE(bcmd.broadcast());
  EXPECT_TRUE(bcmd.broadcast_option());
  EXPECT_EQ(bcmd.node_id(), 0u);
  EXPECT_TRUE(sent[3].envelope.data().echo());
  EXPECT_EQ(sent[4].to(), withEndpoint(0x20000000000ULL, kSessionEp));
  EXPECT_EQ(worker([&] { return s->sentDatas().size(); }), 2u);
}

TEST_F(SessionTest, RequestsAreRefusedByStatusMembershipAndEncoding) {
  auto s = sessionIn(Joining);
  EXPECT_EQ(s->send("bob", "x", false), kDsInvalidState);
  EXPECT_EQ(s->broadcast("x", false, false), kDsInvalidState);
  EXPECT_EQ(s->setResource("r", 1, "x", 1), kDsInvalidState);
  switcher->destroySession(101, "room");
  s = joinedSession();
  EXPECT_EQ(s->send("nobody", "x", false), kDsPidNotMember);
  EXPECT_EQ(s->sendCmdData(kCmdData0, "c", "nobody", "x", 1), kDsNotMember);
  EXPECT_EQ(s->send("bob\xff", "x", false), kDsInvalidArgument);
  EXPECT_EQ(s->sendCmdData(kCmdData0, "\xff", "bob", "x", 1), kDsInvalidArgument);
  EXPECT_EQ(s->broadcastCmdData(kCmdData0, "\xe2\x82", "x", 1, false), kDsInvalidArgument);
  EXPECT_EQ(s->publishMessage("s\xff", "x", 1), kDsInvalidArgument);
  EXPECT_EQ(s->subscribeSubject("s\xff", 0, 1), kDsInvalidArgument);
  EXPECT_EQ(s->unsubscribeSubject("\xed\xa0\x80", 1), kDsInvalidArgument);  // a surrogate
  EXPECT_EQ(s->setMaxQueueSize("\xf4\x90\x80\x80", 3, 1), kDsInvalidArgument);  // beyond U+10FFFF
  EXPECT_EQ(s->setResource("r\x80", 1, "\xff binary data is fine", 1), kDsInvalidArgument);
  EXPECT_EQ(s->setResource("r", 1, "\xff binary data is fine", 2), 0);
  settle();
  ASSERT_EQ(transport->take().size(), 1u);  // only the valid one went out
  EXPECT_EQ(s->send("Server", "up", false), 0);
  settle();
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to(), withEndpoint(extractParentNodeId(kNodeId, 0), kSessionEp));
}

TEST_F(SessionTest, CommandOutcomes) {
  auto s = joinedSession();
  // Confirmed, then confirmed again (unknown), by key "cmd_<id>".
  s->sendCmdData(kCmdData1, "a", "bob", "", 4294967295u);
  settle();
  EXPECT_EQ(worker([&] { return s->sentDatas().count("cmd_4294967295"); }), 1u);
  deliver(CmdConfirm(1, "a", 4294967295u, 0));
  deliver(CmdConfirm(1, "a", 4294967295u, 0));
  EXPECT_TRUE(capture.has("handleSessionCmdDataConfirm, cmd not found or timeout, key: cmd_4294967295", 1));
  // Two commands with one id: both sent, the first entry kept.
  s->sendCmdData(kCmdData1, "first", "bob", "", 7);
  s->sendCmdData(kCmdData1, "second", "bob", "", 7);
  s->broadcastCmdData(kCmdData1, "all", "", 8, false);
  settle();
  EXPECT_EQ(transport->take().size(), 4u);
  // A member gone between the call and the loop's turn: 51, no entry.
  auto release = holdWorker();
  ASSERT_TRUE(transport->inject(Envelope(withEndpoint(kServerNode, kSessionEp), withEndpoint(kNodeId, kSessionEp),
                                         NodeUpdate({{"eve", kEveNode, 1}}))));
  EXPECT_EQ(s->sendCmdData(kCmdData2, "late", "eve", "", 9), 0);
  release();
  settle();
  EXPECT_EQ(worker([&] { return s->sentDatas().count("cmd_9"); }), 0u);
  // The command to bob times out with 50; the broadcast one leaves silently.
  waitTimeouts();
  EXPECT_TRUE(worker([&] { return s->sentDatas().empty(); }));
  // Not joined any more when the task runs: 52.
  release = holdWorker();
  ASSERT_TRUE(transport->inject(Envelope(withEndpoint(kServerNode, kSwitcherEp), withEndpoint(kNodeId, kSwitcherEp),
                                         SessionClosedMsg(101, "room"))));
  EXPECT_EQ(s->sendCmdData(kCmdData0, "gone", "bob", "", 10), 0);
  release();
  settle();
  EXPECT_EQ(sessionEvents.take(), (Events{"cmdconfirm:1:a:4294967295:0", "nodes:-eve(,)", "cmdconfirm:2:late:9:51",
                                          "cmdconfirm:1:first:7:50", "leave:31", "cmdconfirm:0:gone:10:52"}));
}

TEST_F(SessionTest, ThePendingListKeepsTheLatestThousandAndReplaysThemInOrder) {
  auto s = joinedSession();
  dsSetLogLevel(2);
  reattach();  // RecoverJoined: requests are parked
  transport->take();
  for (int i = 0; i < 1001; ++i) ASSERT_EQ(s->broadcast(std::to_string(i), false, false), 0);
  settle();
  EXPECT_EQ(worker([&] { return s->pendingCount(); }), 1000u);
  EXPECT_TRUE(capture.has("broadcast, pending data full, size: 1000", 1));
  EXPECT_EQ(worker([&] { return s->pendingDatas().front().data; }), "1");
  deliver(JoinConfirm(101, "room", 0));
  EXPECT_TRUE(transport->sent().empty());  // parked until the snapshot ends
  deliver(Snapshot(true, true, {{"me", kNodeId}, {"bob", kBobNode}}));
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1000u);
  EXPECT_EQ(sent.front().msg.session_common_data().data(), "1");
  EXPECT_EQ(sent.back().msg.session_common_data().data(), "1000");
  EXPECT_EQ(worker([&] { return s->pendingCount(); }), 0u);
  EXPECT_EQ(sessionEvents.take(), (Events{"nodes:-eve(,)", "sync"}));
}

TEST_F(SessionTest, ReceivedDataNamesItsSender) {
  auto s = joinedSession();
  deliverToSwitcher(NodeUpdate({{"carl", 0x0000010140700e00ULL, 0}}));  // known to the switcher only
  struct Row {
    uint64_t from;
    std::string pid;
  };
  const Row rows[] = {
      {withEndpoint(kBobNode, kSessionEp), "bob"},
      {withEndpoint(0x20000000000ULL, kSessionEp), "TopServer"},
      {withEndpoint(kServerNode, kSessionEp), "Server"},
      {withEndpoint(0x0000010140700e00ULL, kSessionEp), "carl"},
      {withEndpoint(0x0000010140700f00ULL, kSessionEp), "Unknown"},
  };
  for (const Row& r : rows) {
    deliver(Data("p"), withEndpoint(kNodeId, kSessionEp), r.from);
    EXPECT_EQ(sessionEvents.take(), Events{"data:" + r.pid + ":0:p"}) << r.from;
  }
  auto noti = Msg(dsmsg::TYPE_SESSION_CMD_DATA_NOTIFICATION);
  auto* n = noti.mutable_session_cmd_data_noti();
  n->set_cmd_type(2);
  n->set_cmd("c");
  n->set_req_id(3);
  n->set_data("d");
  n->set_from_pid("bob");
  deliver(noti, kBroadcastChannel, withEndpoint(kBobNode, kSessionEp));
  EXPECT_EQ(sessionEvents.take(), Events{"cmd:bob:2:c:d:1"});
}

// ---------------------------------------------------------------- resources and queues

TEST_F(SessionTest, ResourceAndQueueRequestsAndAnswers) {
  auto s = joinedSession();
  s->setResource("r1", kResourceRemove, "ignored", 1);
  s->setResource("r2", 5, "", 2);
  s->unsubscribeSubject("news", 5);
  s->subscribeSubject("news", 17, 6);
  s->publishMessage("news", "hello", 7);
  s->setMaxQueueSize("news", 30, 8);
  settle();
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_FALSE(sent[0].msg.resource_update().data().size());
  EXPECT_EQ(sent[0].to(), withEndpoint(0x20000000000ULL, kSessionEp));
  EXPECT_EQ(sent[1].msg.resource_update().action(), 5);
  EXPECT_EQ(sent[2].msg.mq_subscribe().request_id(), 5u);
  EXPECT_FALSE(sent[2].msg.mq_subscribe().subscribe());
  EXPECT_EQ(sent[2].msg.mq_subscribe().from_seq(), 0u);
  EXPECT_EQ(sent[2].to(), withEndpoint(kServerNode, kSessionEp));
  EXPECT_EQ(sent[3].msg.mq_subscribe().from_seq(), 17u);
  EXPECT_EQ(sent[4].msg.mq_publish_message().data(), "hello");
  EXPECT_EQ(sent[5].msg.mq_update_max_queue_size().max_queue_size(), 30);
  for (const auto& m : sent) EXPECT_EQ(m.priority, 1u);

  auto confirm = Msg(dsmsg::TYPE_SESSION_MQ_SUBSCRIBE_CONFIRM);
  confirm.mutable_mq_subscribe_confirm()->set_request_id(9);
  confirm.mutable_mq_subscribe_confirm()->set_subject("news");
  deliver(confirm);
  auto group = Msg(dsmsg::TYPE_SESSION_MQ_MESSAGES_NOTIFY);
  for (int i = 0; i < 3; ++i) {
    auto* m = group.mutable_mq_messages_notify()->add_messages();
    m->set_subject("news");
    m->set_seq(10 + i);
    m->set_node_id(100 + i);
    m->set_pid("bob");
    m->set_data("m" + std::to_string(i));
  }
  deliver(group);
  deliver(Msg(dsmsg::TYPE_SESSION_MQ_MESSAGES_NOTIFY));  // without a body: a line, nothing else
  auto rscGroup = Msg(dsmsg::TYPE_SESSION_RSC_UPDATE_GROUP_NOTIFY);
  for (int i = 0; i < 2; ++i) {
    auto* u = rscGroup.mutable_resource_update_group()->add_updates();
    u->set_resource_id("r" + std::to_string(i));
    u->set_action(i);
    u->set_data("v");
  }
  deliver(rscGroup);
  auto status = Msg(dsmsg::TYPE_SERVICE_STATUS);
  status.mutable_service_status()->set_status(4);
  status.mutable_service_status()->set_data("busy");
  deliver(status);
  EXPECT_EQ(sessionEvents.take(), (Events{"unsub:news:9:0", "mq:news:10:100:bob:m0", "mq:news:11:101:bob:m1",
                                          "mq:news:12:102:bob:m2", "rsc:r0:0:v", "rsc:r1:1:v", "status:4:busy"}));
  EXPECT_TRUE(capture.has("handleMQMessagesNotify, not mq_messages_notify", 1));
}

TEST_F(SessionTest, QueueRequestsParkWhileRecoveringAndAreRefusedOnceIdle) {
  auto s = joinedSession();
  reattach();
  transport->take();
  EXPECT_EQ(s->publishMessage("news", "later", 3), 0);
  settle();
  ASSERT_EQ(worker([&] { return s->pendingCount(); }), 1u);
  EXPECT_EQ(worker([&] { return s->pendingDatas().front().kind; }), PendingData::kPublish);
  deliver(JoinConfirm(101, "room", 0));
  deliver(Snapshot(true, true, {{"bob", kBobNode}, {"eve", kEveNode}}));
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.mq_publish_message().request_id(), 3u);
  EXPECT_EQ(sent[0].msg.mq_publish_message().data(), "later");
  sessionEvents.take();
  // Accepted while joined, refused by the task after the service closed it.
  auto release = holdWorker();
  ASSERT_TRUE(transport->inject(Envelope(withEndpoint(kServerNode, kSwitcherEp), withEndpoint(kNodeId, kSwitcherEp),
                                         SessionClosedMsg(101, "room"))));
  EXPECT_EQ(s->subscribeSubject("news", 0, 4), 0);
  EXPECT_EQ(s->setMaxQueueSize("news", 3, 5), 0);
  release();
  settle();
  EXPECT_EQ(sessionEvents.take(), (Events{"leave:31", "sub:news:4:11", "maxq:news:5:11"}));
  EXPECT_TRUE(transport->sent().empty());
}

// ---------------------------------------------------------------- teardown

TEST_F(SessionTest, CleanupGivesEveryOutstandingRequestItsOneOutcome) {
  auto joining = session("joining");
  joining->join();
  auto s = joinedSession();
  s->sendCmdData(kCmdData1, "c", "bob", "", 1);
  s->broadcastCmdData(kCmdData1, "b", "", 2, false);
  settle();
  s->leave();
  settle();
  sessionEvents.take();
  std::thread::id worker;
  ASSERT_TRUE(switcher->runOnWorker([&] { worker = std::this_thread::get_id(); }));
  EXPECT_EQ(switcher->cleanup(), 0);
  auto events = sessionEvents.events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Events{"cmdconfirm:1:c:1:50", "join:20:", "leave:33"}));
  EXPECT_TRUE(sessionEvents.allOn(worker));
  // Nothing more, not even after the time-out would have passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 100));
  EXPECT_EQ(sessionEvents.events().size(), 3u);
  EXPECT_EQ(s->leave(), kDsInvalidState);
}

}  // namespace
}  // namespace velaRtc_ds::testing
