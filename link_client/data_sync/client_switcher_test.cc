/*
 * Drives ClientSwitcherImpl through a fake transport and checks what comes out of it. A typical
 * case injects serialized messages as the service would, waits for the worker to drain, then
 * compares recorded owner events, captured log lines, sent envelopes and the session registry.
 * Since parsing, dispatch and owner callbacks happen on the worker thread, a case must settle
 * before it reads results and must read worker state through runOnWorker. Taking events or sent
 * messages also empties their log, so the order of the takes decides which step an expectation
 * covers. Later cases hold the worker or queue envelopes from it to fix an exact interleaving of
 * close, create, transport update and cleanup.
 */
#include "link_client/data_sync/client_switcher.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_client/data_sync/ds_switcher_fixture.h"
#include "mvx_common/test_util.h"

namespace velaRtc_ds::testing {
namespace {

using Events = std::vector<std::string>;
using mvx_common::test::waitUntil;

// ---------------------------------------------------------------- core

TEST_F(SwitcherTest, SessionsExistOnlyAfterTheAttach) {
  // The refusal is visible twice: a null session for the caller and an error line (level 1) that
  // names the key and the pid.
  EXPECT_EQ(switcher->getSession(101, "room"), nullptr);
  EXPECT_TRUE(capture.has("getSession, switcher not ready,sessionType:101,uniqueId:room,my pid:me", 1));
  attach();
  EXPECT_EQ(switcherEvents.take(), Events{"ready"});
  EXPECT_EQ(switcher->nodeId(), kNodeId);
  EXPECT_EQ(switcher->switcherNodeId(), kServerNode);
  EXPECT_EQ(switcher->switcherEndpointId(), kSwitcherEp);
  auto a = switcher->getSession(101, "room");
  ASSERT_NE(a, nullptr) << capture.find("getSession");
  // The first call logged a creation, so the capture is emptied here; otherwise the check for a
  // missing "getSession,new" line would see the old one.
  capture.clear();
  EXPECT_EQ(switcher->getSession(101, "room"), a);
  EXPECT_FALSE(capture.has("getSession,new"));
  // The registry key is the type together with the id, so 102/"room" is a second session beside
  // 101/"room" and the count becomes 2.
  EXPECT_NE(switcher->getSession(102, "room"), a);
  EXPECT_EQ(switcher->sessionCount(), 2u);
}

TEST_F(SwitcherTest, UniqueIdsAreBoundedAndUtf8) {
  attach();
  // The bound kMaxUniqueIdLength is inclusive: 128 characters pass and 129 are refused.
  EXPECT_NE(switcher->getSession(1, std::string(128, 'a')), nullptr);
  EXPECT_EQ(switcher->getSession(1, std::string(129, 'a')), nullptr);
  EXPECT_TRUE(capture.has("getSession, uniqueId too long(max=128),sessionType:1,current size:129", 1));
  // The byte 0xff cannot occur in UTF-8, so the id is refused although its length is fine.
  EXPECT_EQ(switcher->getSession(1, "bad\xff"), nullptr);
  EXPECT_EQ(switcher->getSession(1, "\xc0\xaf"), nullptr);  // an overlong slash
  EXPECT_NE(switcher->getSession(1, "caf\xc3\xa9"), nullptr);
  // Refused ids must leave nothing behind: of the five requests just the 128-character id and the
  // accented one are registered.
  EXPECT_EQ(switcher->sessionCount(), 2u);
}

TEST(SwitcherTimeoutTest, TheMessageTimeOutHasAFloor) {
  struct Row {
    int32_t option;
    SwitcherTuning tuning;
    int32_t expected;
  };
  // The expected value is the larger of option and floor. With the default floor 5000 becomes
  // 11000 and 20000 stays; with a floor of 100, 50 becomes 100 and 300 stays. An option of 0 is
  // raised like any other small value.
  const Row rows[] = {
      {5000, {}, 11000}, {20000, {}, 20000}, {11000, {}, 11000}, {0, {}, 11000}, {50, {100, 20}, 100},
      {300, {100, 20}, 300},
  };
  for (const Row& r : rows) {
    auto transport = std::make_shared<FakeTransport>();
    SwitcherOptions options;
    options.msgTimeoutInMs = r.option;
    auto s = ClientSwitcherImpl::create(2, "me", transport, nullptr, options, r.tuning);
    EXPECT_EQ(s->msgTimeoutInMs(), r.expected) << r.option;
    EXPECT_TRUE(transport->hasHandler());
    // Each row ends its own switcher: cleanup stops the worker and takes the handler off the
    // transport, which would otherwise keep referring to the switcher.
    s->cleanup();
    EXPECT_FALSE(transport->hasHandler());
  }
}

TEST_F(SwitcherTest, AttachConfirmationsFromAnotherPidOrWithAResultChangeNoIdentity) {
  // The pid is checked before anything is adopted: this confirmation has result 0 and a node id,
  // yet nodeId stays 0. The owner hears nothing of it either, as the take further down holds the
  // 403 alone.
  deliverToSwitcher(AttachConfirm("someone-else", 0, {}, {}, 0x0000010140700c00ULL));
  EXPECT_EQ(switcher->nodeId(), 0u);
  EXPECT_EQ(switcher->state(), kNotReady);
  EXPECT_TRUE(capture.has("handleAttachUserConfirm, pid not match", 1));
  // A refusal for our own pid reaches the owner as an error but does not close the switcher. It
  // stays kNotReady, so the successful attach that follows can still make it ready.
  deliverToSwitcher(AttachConfirm("me", 403));
  EXPECT_EQ(switcher->nodeId(), 0u);
  EXPECT_EQ(switcher->state(), kNotReady);
  EXPECT_EQ(switcherEvents.take(), Events{"error:403"});
  attach();
  EXPECT_EQ(switcherEvents.take(), Events{"ready"});
  // A refusal after readiness reports the error and keeps the state.
  deliverToSwitcher(AttachConfirm("me", 7));
  EXPECT_EQ(switcher->state(), kReady);
  EXPECT_EQ(switcherEvents.take(), Events{"error:7"});
}

TEST_F(SwitcherTest, TheLastBroadcastChannelOfTheAttachIsTheDefault) {
  // Each pair is a channel id and its type. The last entry of type 1 is 9, so 9 becomes the
  // default; the 7 has type 0 and does not count. Id 5 comes twice and keeps its first type, 1.
  deliverToSwitcher(AttachConfirm("me", 0, {{5, 1}, {7, 0}, {9, 1}, {5, 2}}));
  uint64_t channel = 0;
  ChannelMap channels;
  ASSERT_TRUE(switcher->runOnWorker([&] {
    channel = switcher->defaultBroadcastChannelId();
    channels = switcher->channels();
  }));
  EXPECT_EQ(channel, 9u);
  EXPECT_EQ(channels, (ChannelMap{{5, 1}, {7, 0}, {9, 1}}));
  // A negative wire id is sign-extended.
  deliverToSwitcher(AttachConfirm("me", 0, {{-2, 1}}));
  // Widening the signed 32-bit -2 to 64 bits fills the upper half with ones; a zero-extension
  // would give 0x00000000fffffffe and address another channel.
  ASSERT_TRUE(switcher->runOnWorker([&] { channel = switcher->defaultBroadcastChannelId(); }));
  EXPECT_EQ(channel, 0xfffffffffffffffeULL);
}

TEST_F(SwitcherTest, ADetachClosesTheSwitcherOnce) {
  attach();
  auto detach = Msg(dsmsg::TYPE_DETACH_USER_CONFIRM);
  detach.mutable_detach_user_confirm()->set_pid("me");
  deliverToSwitcher(detach);
  EXPECT_EQ(switcher->state(), kClosed);
  // The repeat meets state 2, which is kClosed, and ends in a log line without a further state
  // change.
  deliverToSwitcher(detach);
  EXPECT_TRUE(capture.has("handleDetachUserConfirm, already closed, state: 2", 2));
  EXPECT_EQ(switcher->getSession(101, "room"), nullptr);
}

TEST_F(SwitcherTest, DestroySessionForgetsTheSessionAndItsOwner) {
  attach();
  auto s = joinedSession();
  EXPECT_TRUE(switcher->endpointIndexed(kSessionEp));
  // Both the registry entry and the endpoint index entry go, so later traffic for that endpoint no
  // longer finds the session.
  EXPECT_EQ(switcher->destroySession(101, "room"), 0);
  EXPECT_EQ(switcher->sessionCount(), 0u);
  EXPECT_FALSE(switcher->endpointIndexed(kSessionEp));
  // Destroying a key that was never made counts as success, so an owner may call this without
  // tracking what still exists.
  EXPECT_EQ(switcher->destroySession(101, "never"), 0);
  EXPECT_TRUE(capture.has("destroySession, not existed, sessionType: 101, uniqueId: never", 3));
  // Still usable by whoever holds it, silent towards its former owner.
  EXPECT_EQ(s->leave(), 0);
  settle();
  EXPECT_EQ(transport->takeTypes(), std::vector<int>{dsmsg::TYPE_LEAVE_SESSION});
  // The key is free again, so this call makes a new object although the caller still holds the old
  // one in s.
  EXPECT_EQ(switcher->getSession(101, "room") == s, false);
  EXPECT_TRUE(sessionEvents.events().empty());
}

TEST_F(SwitcherTest, UpdateTransportMovesTheHandlerAndMarksEndpointsUnavailable) {
  attach();
  auto s = joinedSession();
  const int sets = transport->setCount();
  // Passing the transport already in use must not bind the handler again, hence the unchanged set
  // count and no reset. The endpoints are marked unavailable all the same, as after a real change.
  EXPECT_EQ(switcher->updateTransport(transport), 0);
  settle();
  EXPECT_EQ(transport->setCount(), sets);
  EXPECT_EQ(transport->resetCount(), 0);
  EXPECT_FALSE(s->endpointAvailable());

  auto fresh = std::make_shared<FakeTransport>();
  EXPECT_EQ(switcher->updateTransport(fresh), 0);
  settle();
  EXPECT_FALSE(transport->hasHandler());
  EXPECT_TRUE(fresh->hasHandler());
  auto old = transport;
  transport = fresh;  // deliver() now injects through the new one
  // With its handler gone the old transport has nobody to deliver to, so the injection itself
  // reports false.
  EXPECT_FALSE(old->inject(Envelope(0, 0, Data("x"))));
  // Requests wait for the endpoint; the next snapshot's end replays them.
  EXPECT_EQ(s->send("bob", "held", false), 0);
  settle();
  EXPECT_TRUE(fresh->sent().empty());
  // The 0 from send means accepted, not sent. The pending count, read on the worker that owns it,
  // shows that the request was kept and not dropped.
  EXPECT_EQ(worker([&] { return s->pendingCount(); }), 1u);
}

TEST_F(SwitcherTest, CleanupIsFinalAndIdempotent) {
  attach();
  auto s = session();
  EXPECT_EQ(switcher->cleanup(), 0);
  EXPECT_EQ(switcher->state(), kClosed);
  EXPECT_FALSE(transport->hasHandler());
  // The registry lets go of the session even though s still holds it, so s outlives the switcher's
  // use of it and must fail cleanly below.
  EXPECT_EQ(switcher->sessionCount(), 0u);
  EXPECT_EQ(switcher->cleanup(), 0);
  EXPECT_EQ(switcher->getSession(101, "room"), nullptr);
  // The loop is gone: a posting operation says so instead of accepting.
  EXPECT_EQ(s->join(), kDsInvalidState);
  EXPECT_EQ(switcher->sendSwitcherData(kServerNode, false, 0, false, false, "x"), kDsInvalidState);
}

// A transport update still queued when the owner cleans up (a rebuild met
// by a destroy) runs after the cleanup let go of the transport: it must not
// bind the fresh one, whose handler would hold the switcher and the
// switcher it, so that neither is ever freed.
TEST_F(SwitcherTest, ATransportUpdateQueuedBeforeTheCleanupBindsNothingAfterIt) {
  // The case needs the order: worker blocked, update queued, cleanup past its release of the
  // transport, worker freed. The promise and the two waits below enforce it without relying on
  // timing.
  attach();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  // runOnWorker blocks its caller until the task ends, so the task that parks the worker needs a
  // thread of its own.
  std::thread holder([&] {
    switcher->runOnWorker([&] {
      holding = true;
      released.wait();
    });
  });
  // Until the worker is known to be parked, an update posted now could run at once, and the case
  // would not test a queued one.
  ASSERT_TRUE(waitUntil([&] { return holding.load(); }, 5000));
  auto fresh = std::make_shared<FakeTransport>();
  ASSERT_EQ(switcher->updateTransport(fresh), 0);
  // Cleanup joins the worker, which is still parked; called on this thread it would never return,
  // because the release comes later on this same thread.
  std::thread cleaner([&] { switcher->cleanup(); });
  // The cleanup has let go of the transport; the update still waits.
  ASSERT_TRUE(waitUntil([&] { return !transport->hasHandler(); }, 5000));
  release.set_value();
  holder.join();
  cleaner.join();
  EXPECT_FALSE(fresh->hasHandler());
  EXPECT_FALSE(transport->hasHandler());
  // Nothing but the case holds the switcher.
  EXPECT_EQ(switcher.use_count(), 1);
}

// ---------------------------------------------------------------- wire path

TEST_F(SwitcherTest, SendsBeforeTheAttachAreDroppedNotKept) {
  // The 0 says that the send was posted. Readiness is checked later, on the worker, which drops
  // the data with an error line; the attach that follows does not replay it.
  EXPECT_EQ(switcher->sendSwitcherData(kServerNode, false, 0, false, false, "early"), 0);
  settle();
  attach();
  settle();
  EXPECT_TRUE(transport->sent().empty());
  EXPECT_TRUE(capture.has("sendSwitcherData, switcher not ready,toNodeId:", 1));
  // This path sends on the calling thread, so the envelope can be read back right away with no
  // settle between.
  EXPECT_EQ(switcher->sendData_w(1, Envelope(kNodeId, kBroadcastChannel, Data("group"))), 0);
  ASSERT_EQ(transport->sent().size(), 1u);
  EXPECT_EQ(transport->sent()[0].msg.session_common_data().data(), "group");
}

TEST(SwitcherWireTest, DirectSendsNeedReadinessAndATransport) {
  LogCapture capture;
  SwitcherOptions options;
  // Neither a transport nor an attach exists here. The line reports state 0, kNotReady, and the
  // caller gets -1 at once since nothing is queued on this path.
  auto s = ClientSwitcherImpl::create(2, "me", nullptr, nullptr, options, {100, 20});
  EXPECT_EQ(s->sendData_w(1, "x"), -1);
  EXPECT_TRUE(capture.has("sendData_w, switcher not ready: 0", 1));
  s->cleanup();
}

TEST_F(SwitcherTest, EnvelopesCarryTheAddressingOfTheirKind) {
  // The attach gives the switcher endpoint 3, which the expected switcher-level addresses below
  // build on.
  deliverToSwitcher(AttachConfirm("me", 0, {{static_cast<int32_t>(kBroadcastChannel), 1}}, {}, kNodeId, kServerNode, 3));
  struct Row {
    std::function<int()> send;
    uint64_t from, to;
    uint32_t priority;
    bool echo, uniform;
  };
  // A broadcast ignores the node it was given, here 0x123, and goes to the default broadcast
  // channel. A direct switcher send puts the switcher's endpoint into the destination, so 5
  // becomes 3. Session sends use the session's endpoint 7 as sender and leave the destination as
  // passed, node or channel.
  const std::vector<Row> rows = {
      {[&] { return switcher->sendSwitcherData(0x123, true, 0, false, true, "a"); }, withEndpoint(kNodeId, 3),
       kBroadcastChannel, 0, false, true},
      {[&] { return switcher->sendSwitcherData(withEndpoint(kServerNode, 5), false, 1, true, false, "b"); },
       withEndpoint(kNodeId, 3), withEndpoint(kServerNode, 3), 1, true, false},
      {[&] { return switcher->sendSessionData(withEndpoint(kBobNode, 7), 7, 2, false, true, "c"); },
       withEndpoint(kNodeId, 7), withEndpoint(kBobNode, 7), 2, false, true},
      {[&] { return switcher->sendSessionData(kBroadcastChannel, 7, 2, true, false, "d"); },
       withEndpoint(kNodeId, 7), kBroadcastChannel, 2, true, false},
  };
  // From another thread the send is queued to the worker; from the worker
  // (a session's task) it goes out in place, before the call returns.
  for (size_t n = 0; n < 2 * rows.size(); ++n) {
    // Four rows make eight rounds: 0 to 3 send from this thread, 4 to 7 from the worker. Round 5,
    // for example, is row 1 on the worker.
    const size_t i = n % rows.size();
    const bool onWorker = n >= rows.size();
    const Row& r = rows[i];
    if (onWorker) {
      size_t sentInPlace = 0;
      ASSERT_TRUE(switcher->runOnWorker([&] {
        EXPECT_EQ(r.send(), 0);
        // The size is read while the task still occupies the worker. A send that had been posted
        // could not have run yet and would leave it at 0.
        sentInPlace = transport->sent().size();
      }));
      EXPECT_EQ(sentInPlace, 1u) << i;
    } else {
      EXPECT_EQ(r.send(), 0);
      settle();
    }
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u) << i << (onWorker ? " on the worker" : "");
    const auto& d = sent[0].envelope.data();
    EXPECT_EQ(sent[0].envelope.type(), hxmsg::kData);
    EXPECT_EQ(d.from(), r.from) << i;
    EXPECT_EQ(d.to(), r.to) << i;
    EXPECT_EQ(d.priority(), r.priority) << i;
    // The priority travels twice, inside the envelope and as the argument to the transport, and
    // the two must agree.
    EXPECT_EQ(sent[0].priority, r.priority) << i;
    EXPECT_EQ(d.echo(), r.echo) << i;
    EXPECT_EQ(d.uniform(), r.uniform) << i;
    EXPECT_FALSE(d.extra_flag());
    EXPECT_EQ(d.node_list_size(), 0);
  }
  // Sends of both kinds made on the worker and queued to it leave in the
  // order they were made.
  ASSERT_TRUE(switcher->runOnWorker([&] {
    // These four go out in place during the task, and runOnWorker returns after it. The four
    // posted below can therefore only follow, which gives "abcd" twice.
    for (size_t i = 0; i < rows.size(); ++i) rows[i].send();
  }));
  for (size_t i = 0; i < rows.size(); ++i) rows[i].send();
  settle();
  const auto sent = transport->take();
  ASSERT_EQ(sent.size(), 2 * rows.size());
  const char* const payloads = "abcdabcd";
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(sent[i].envelope.data().payload(), std::string(1, payloads[i])) << i;
}

TEST_F(SwitcherTest, ATransportRefusalIsLogged) {
  attach();
  // The send is posted before the transport refuses it, so the caller cannot learn of the failure
  // from the return value; the log line is the one trace.
  transport->setSendResult(-1);
  switcher->sendSwitcherData(kServerNode, false, 0, false, false, "x");
  settle();
  EXPECT_TRUE(capture.has("sendSwitcherData, sendData failed, res: -1", 1));
}

// Which message types each receive path takes: every other type is logged
// as unexpected by that path.
TEST_F(SwitcherTest, DispatchByTypeAndPath) {
  attach();
  // These types are accepted when addressed to the node and refused on a channel; those in the
  // next set are accepted on both paths. Type 4 is thus unexpected on a channel only, while type
  // 7, in neither set, is unexpected on both. A newly handled type has to be added to one of the
  // sets.
  const std::set<int> nodeOnly = {4, 5, 11, 13, 15, 18};
  const std::set<int> both = {6, 9, 16, 19, 20, 21, 25, 27, 28, 29, 31, 32, 35, 36, 37, 39, 40, 42, 44};
  for (int type = 0; type <= 46; ++type) {
    for (bool channel : {false, true}) {
      // Each pass judges a single message, so lines of the previous type or path must be gone.
      capture.clear();
      dsmsg::Message m;
      m.set_version(1);
      m.set_type(static_cast<dsmsg::MessageType>(type));
      if (channel) {
        // Destination 3 is a channel id and carries no endpoint; the sender's address supplies it.
        deliver(m, 3, withEndpoint(kServerNode, kSessionEp));
      } else {
        deliver(m);
      }
      const bool taken = both.count(type) || (!channel && nodeOnly.count(type));
      const std::string line = std::string(channel ? "handleChannelMessage" : "handleMessage") +
                               ", unexpected msg type: " + std::to_string(type) + ",";
      EXPECT_EQ(capture.has(line, 1), !taken) << "type " << type << (channel ? " on a channel" : " to the node");
    }
  }
  EXPECT_EQ(switcher->state(), kReady);  // the bodiless attach and detach changed nothing
}

TEST_F(SwitcherTest, TheReceivePathChecksEnvelopesAndAddresses) {
  attach();
  auto s = joinedSession();
  // Not an envelope.
  ASSERT_TRUE(transport->inject("\xff\xff\xff"));
  settle();
  EXPECT_TRUE(capture.has("OnRecvData, hxmsg parse failed,my pid:me", 1));
  // A ping: dropped without a line of its own.
  capture.clear();
  ASSERT_TRUE(transport->inject(Envelope(kServerNode, kNodeId, Data("x"), hxmsg::kPing)));
  settle();
  EXPECT_EQ(capture.count("", 1) + capture.count("", 2) + capture.count("", 3), 0);
  // A destination that is neither a terminal nor a channel.
  deliver(Data("x"), kServerNode);
  EXPECT_TRUE(capture.has("OnRecvData, unexpected id type: 1", 1));
  // A payload that is not a message.
  hxmsg::Message env;
  // The envelope is built by hand so that it parses while its payload does not. That puts the
  // failure in handleMessage, one step after the check in OnRecvData.
  env.set_type(hxmsg::kData);
  env.mutable_data()->set_to(withEndpoint(kNodeId, kSessionEp));
  env.mutable_data()->set_payload("\x0a\xff");
  ASSERT_TRUE(transport->inject(env.SerializeAsString()));
  settle();
  EXPECT_TRUE(capture.has("handleMessage, dsmsg parse failed", 1));
  // A join confirmation for another node is not for us; an attach is.
  deliver(JoinConfirm(101, "room", 0), withEndpoint(kEveNode, kSessionEp));
  EXPECT_TRUE(capture.has("handleMessage, msg not for me", 1));
  // An attach has to pass the destination check because the client has no node id to compare until
  // one is accepted. The message lists "room" again at its endpoint, since a session that a new
  // attach leaves out is closed.
  deliver(AttachConfirm("me", 0, {{static_cast<int32_t>(kBroadcastChannel), 1}}, {{101, "room", kSessionEp}}),
          withEndpoint(kEveNode, kSwitcherEp));
  EXPECT_FALSE(capture.has("handleAttachUserConfirm, pid not match"));
  EXPECT_TRUE(capture.has("handleAttachUserConfirm, pid: me, result: 0", 3));
  // Data on a channel takes its endpoint from the sender.
  sessionEvents.take();
  deliver(Data("fan-out"), kBroadcastChannel, withEndpoint(kBobNode, kSessionEp));
  // The third field tells the fan-out from a direct message: 1 for data that came on a channel, 0
  // for data sent to this node.
  EXPECT_EQ(sessionEvents.take(), Events{"data:bob:1:fan-out"});
  deliver(Data("direct"), withEndpoint(kNodeId, kSessionEp), withEndpoint(kBobNode, kSessionEp));
  EXPECT_EQ(sessionEvents.take(), Events{"data:bob:0:direct"});
}

// ---------------------------------------------------------------- routing

TEST_F(SwitcherTest, TrafficForAnUnknownEndpointReachesNoSession) {
  attach();
  auto s = joinedSession();
  // Endpoint 77 was never indexed. The lookup logs the miss, the handler logs the lost message,
  // and the joined session at another endpoint must not receive it instead.
  deliver(Data("lost"), withEndpoint(kNodeId, 77), withEndpoint(kBobNode, 77));
  EXPECT_TRUE(capture.has("fetchSessionWithEndpointId, not existed, endpoint: 77", 2));
  EXPECT_TRUE(capture.has("handleSessionData, session not existed,from:", 1));
  EXPECT_TRUE(sessionEvents.events().empty());
}

TEST_F(SwitcherTest, ServiceCreatedSessionsAreRegisteredAndReported) {
  attach();
  // The owner makes this session before the service announces the same key, so the announcement
  // has to fill in the existing object rather than replace it.
  auto mine = session("mine");
  deliverToSwitcher(SessionCreatedMsg({101, "mine", 6, {{5, 1}, {7, 1}, {5, 2}}, "hello"}));
  deliverToSwitcher(SessionCreatedMsg({202, "theirs", 8, {}, "u"}));
  EXPECT_EQ(switcherEvents.take(), (Events{"ready", "create:101:mine:hello", "create:202:theirs:u"}));
  EXPECT_EQ(switcher->sessionCount(), 2u);
  auto theirs = switcher->fetchSession(202, "theirs");
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(switcher->fetchSessionWithEndpointId(6), mine);
  EXPECT_EQ(switcher->fetchSessionWithEndpointId(8), theirs);
  ChannelMap channels;
  uint64_t broadcast = 0;
  ASSERT_TRUE(switcher->runOnWorker([&] {
    channels = mine->channels();
    broadcast = mine->defaultBroadcastChannelId();
  }));
  // As at the attach, the repeated id 5 keeps its first type and the last entry of type 1, here 7,
  // becomes the session's broadcast channel.
  EXPECT_EQ(channels, (ChannelMap{{5, 1}, {7, 1}}));
  EXPECT_EQ(broadcast, 7u);
  EXPECT_TRUE(mine->endpointAvailable());
  // An announcement supplies endpoint and channels but joins nothing; joining remains the owner's
  // step.
  EXPECT_EQ(mine->status(), Idle);
}

TEST_F(SwitcherTest, ServiceCreatedSessionsAreBounded) {
  attach();
  dsSetLogLevel(1);
  // The loop includes its bound: 1025 distinct keys, s0 to s1024, are announced, and the last one
  // is refused.
  for (size_t i = 0; i <= ClientSwitcherImpl::kMaxServerSessions; ++i)
    ASSERT_TRUE(transport->inject(Envelope(withEndpoint(kServerNode, kSwitcherEp), withEndpoint(kNodeId, kSwitcherEp),
                                           SessionCreatedMsg({1, "s" + std::to_string(i), 0}))));
  settle();
  EXPECT_EQ(switcher->sessionCount(), ClientSwitcherImpl::kMaxServerSessions);
  EXPECT_TRUE(capture.has("handleSessionCreated, too many sessions created by the service", 1));
  // The owner's own sessions are not counted against it.
  EXPECT_NE(switcher->getSession(2, "own"), nullptr);
}

TEST_F(SwitcherTest, ASessionClosedIsReportedOnceAndRemovedAfterwards) {
  attach();
  auto s = joinedSession();
  switcherEvents.take();
  // Two closures already queued: the removal runs behind both.
  const auto closed = Envelope(withEndpoint(kServerNode, kSwitcherEp), withEndpoint(kNodeId, kSwitcherEp),
                               SessionClosedMsg(101, "room"));
  ASSERT_TRUE(transport->inject(closed));
  ASSERT_TRUE(transport->inject(closed));
  settle();
  // The removal is posted while a closure is being handled and runs on a later turn, so one more
  // settle is needed before the registry is checked.
  settle();
  // The second closure still finds the session registered, yet neither owner is told again: one
  // close here, one leave in the session's own log.
  EXPECT_EQ(switcherEvents.take(), Events{"sessionclose:101:room:0"});
  EXPECT_EQ(sessionEvents.take(), Events{"leave:31"});
  EXPECT_EQ(switcher->sessionCount(), 0u);
  EXPECT_FALSE(switcher->endpointIndexed(kSessionEp));
  // Handled after the removal: nothing is found.
  deliverToSwitcher(SessionClosedMsg(101, "room"));
  EXPECT_TRUE(capture.has("handleSessionClosed, session not existed,type:101,uniqueId:room", 1));
  EXPECT_TRUE(switcherEvents.events().empty());
}

// The service closes a joined session and makes it again in the same read,
// and the owner asks for the key again (on the new announcement, or on the
// close itself). The close's queued removal takes only the closed session,
// so the new one is another object whose join is answered.
TEST_F(SwitcherTest, ASessionMadeAgainAfterItsCloseIsANewOneTheRemovalLeaves) {
  struct Row {
    const char* name;
    bool destroyOnClose;  // the owner lets the closed one go on the close
    bool askOnClose;      // the owner asks for the key again on the close
    int32_t madeAt;       // endpoint of the service's new session, 0: none
  };
  const Row rows[] = {
      {"destroyed on the close, made again at its endpoint", true, false, static_cast<int32_t>(kSessionEp)},
      {"destroyed on the close, made again elsewhere", true, false, 6},
      {"still held at the new announcement, made again at its endpoint", false, false,
       static_cast<int32_t>(kSessionEp)},
      {"still held at the new announcement, made again elsewhere", false, false, 6},
      {"asked for again on the close, no new announcement", false, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row starts from a new switcher, so the endpoints and queued removals of one row cannot
    // affect the next.
    switcher->cleanup();
    make();
    capture.clear();
    attach();
    auto closed = joinedSession();
    switcherEvents.take();
    // The new session records into its own log, which lets the end of the row prove that the
    // closed session heard none of the new one's events.
    EventLog again;
    auto againOwner = std::make_shared<SessionRecorder>(again);
    std::shared_ptr<SessionImpl> made;
    auto askAgain = [&](const SessionKey& key) {
      made = std::dynamic_pointer_cast<SessionImpl>(switcher->getSession(key.type, key.uniqueId));
      ASSERT_NE(made, nullptr);
      made->setCallback(againOwner);
      EXPECT_EQ(made->join(), 0);
    };
    // These run on the worker inside the owner callback. Calling destroySession and getSession
    // from there works because callbacks are made with no switcher lock held.
    owner->onClose = [&](const SessionKey& key) {
      if (r.destroyOnClose) {
        EXPECT_EQ(switcher->destroySession(key.type, key.uniqueId), 0);
      }
      if (r.askOnClose) askAgain(key);
    };
    owner->onCreate = askAgain;
    // One read: both envelopes are queued before the close is handled.
    ASSERT_TRUE(switcher->runOnWorker([&] {
      const uint64_t from = withEndpoint(kServerNode, kSwitcherEp), to = withEndpoint(kNodeId, kSwitcherEp);
      EXPECT_TRUE(transport->inject(Envelope(from, to, SessionClosedMsg(101, "room"))));
      if (r.madeAt != 0) {
        EXPECT_TRUE(transport->inject(Envelope(from, to, SessionCreatedMsg({101, "room", r.madeAt}))));
      }
    }));
    settle();
    EXPECT_EQ(switcherEvents.take(), r.madeAt != 0 ? (Events{"sessionclose:101:room:0", "create:101:room:"})
                                                   : Events{"sessionclose:101:room:0"});
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, closed);
    EXPECT_EQ(switcher->fetchSession(101, "room"), made);
    EXPECT_EQ(switcher->sessionCount(), 1u);
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.type(), dsmsg::TYPE_JOIN_SESSION);

    // Without a new announcement the endpoint is first learned from the join confirmation, for
    // which 7 is used here.
    const uint32_t joinedAt = r.madeAt != 0 ? static_cast<uint32_t>(r.madeAt) : 7u;
    deliver(JoinConfirm(101, "room", 0, static_cast<int32_t>(joinedAt)));
    EXPECT_EQ(again.take(), Events{"join:0:"});
    EXPECT_EQ(made->status(), Joined);
    EXPECT_EQ(switcher->fetchSessionWithEndpointId(joinedAt), made);
    // The old endpoint may stay indexed only if the new session sits there; in the other rows the
    // closed session's entry must be gone.
    EXPECT_EQ(switcher->endpointIndexed(kSessionEp), joinedAt == kSessionEp);
    EXPECT_FALSE(capture.has("handleJoinSessionConfirm, session not existed", 1));
    // The closed one heard its close only.
    EXPECT_EQ(sessionEvents.take(), Events{"leave:31"});
    EXPECT_EQ(closed->status(), Idle);
    switcher->cleanup();
    // The functions refer to locals of this row, so they are cleared before those go out of scope,
    // and after the cleanup has ended the worker that calls them.
    owner->onClose = owner->onCreate = nullptr;
  }
}

TEST_F(SwitcherTest, AReattachReconcilesTheRegistryWithTheService) {
  attach();
  auto kept = joinedSession("kept");
  auto dropped = joinedSession("dropped");
  switcherEvents.take();
  // The service's list wins: "kept" moves to endpoint 12, "new" was unknown here and gets
  // registered, and "dropped" is absent and gets closed.
  deliverToSwitcher(AttachConfirm("me", 0, {{static_cast<int32_t>(kBroadcastChannel), 1}},
                                  {{101, "kept", 12, {{3, 1}}}, {303, "new", 13, {}, "nd"}}));
  settle();
  // No second ready; the new one reported; the one the service lost closed.
  EXPECT_EQ(switcherEvents.take(), (Events{"create:303:new:nd", "sessionclose:101:dropped:0"}));
  EXPECT_EQ(kept->status(), RecoverJoined);
  EXPECT_EQ(worker([&] { return kept->endpoint(); }), 12u);
  auto sent = transport->take();
  // Just one join goes out. The session that was joined before is rejoined without its owner
  // asking, while the newly announced one waits for its owner.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.type(), dsmsg::TYPE_JOIN_SESSION);
  EXPECT_EQ(sent[0].msg.join_session().session_key(), "kept");
  EXPECT_EQ(dropped->status(), Idle);
  EXPECT_EQ(switcher->fetchSession(101, "dropped"), nullptr);
  EXPECT_NE(switcher->fetchSession(303, "new"), nullptr);
  // The confirmation of the re-join moves the endpoint index to 12.
  deliver(JoinConfirm(101, "kept", 0, 12));
  EXPECT_EQ(kept->status(), Joined);
  EXPECT_EQ(switcher->fetchSessionWithEndpointId(12), kept);
  EXPECT_EQ(sessionEvents.take(), Events{"leave:31"});  // the dropped one's; the kept one is silent
}

TEST_F(SwitcherTest, SwitcherNodeMapTrafficStaysWithTheSwitcher) {
  attach();
  auto s = joinedSession();
  // The destination endpoint decides whose map is updated. Sent to the switcher's endpoint, the
  // same message type changes the switcher's map and the session owner hears nothing.
  deliverToSwitcher(NodeUpdate({{"bob", kBobNode, 0, "u-bob", "Bob"}}));
  EXPECT_TRUE(sessionEvents.events().empty());
  NodeRecord bob;
  ASSERT_TRUE(switcher->runOnWorker([&] { bob = switcher->switcherNodeMap().findNode(kBobNode).value_or(bob); }));
  EXPECT_EQ(bob.uname, "Bob");
  // Session reports take uid and name from the switcher's map.
  deliver(NodeUpdate({{"bob", kBobNode, 1}, {"amy", 0x0000010140700d00ULL, 0}}));
  // The 1 on bob's record reports him as gone, the 0 on amy's as added. Neither record carries a
  // uid or name: bob's come from the switcher's map, and amy, unknown there, shows empty ones.
  EXPECT_EQ(sessionEvents.take(), Events{"nodes:-bob(u-bob,Bob)+amy(,)"});
}

TEST_F(SwitcherTest, SwitcherUpdatesReplaceTheSwitchersChannels) {
  attach();
  auto update = Msg(dsmsg::TYPE_SWITCHER_UPDATE);
  // With withChannel false the channel field is never touched and stays unset, which is what the
  // has_channel check looks for.
  auto add = [&](int32_t ep, int32_t id, uint32_t type, bool withChannel = true) {
    auto* u = update.mutable_switcher_update()->add_updates();
    u->set_endpoint_id(ep);
    if (withChannel) {
      u->mutable_channel()->set_channel_id(id);
      u->mutable_channel()->set_channel_type(type);
    }
  };
  add(kSwitcherEp, 7, 1);
  add(kSwitcherEp, 5, 1);
  add(kSwitcherEp, 4, 0, false);
  deliverToSwitcher(update);
  uint64_t channel = 0;
  ChannelMap channels;
  ASSERT_TRUE(switcher->runOnWorker([&] {
    channel = switcher->defaultBroadcastChannelId();
    channels = switcher->channels();
  }));
  // The default follows the order of the entries, not of the ids: 7 comes first and 5 last, so 5
  // wins. The entry without a channel is skipped with a log line.
  EXPECT_EQ(channel, 5u);
  EXPECT_EQ(channels, (ChannelMap{{5, 1}, {7, 1}}));
  EXPECT_TRUE(capture.has("handleSwitcherUpdate, !has_channel", 2));
  // No entry for the switcher: its map empties, its default stays.
  update = Msg(dsmsg::TYPE_SWITCHER_UPDATE);
  // Endpoint 42 is neither the switcher nor a known session, so the entry itself is ignored. The
  // update still replaces the switcher's channels, with nothing, while the default of 5 survives.
  add(42, 3, 1);
  deliverToSwitcher(update);
  ASSERT_TRUE(switcher->runOnWorker([&] {
    channel = switcher->defaultBroadcastChannelId();
    channels = switcher->channels();
  }));
  EXPECT_EQ(channel, 5u);
  EXPECT_TRUE(channels.empty());
  EXPECT_TRUE(capture.has("handleSwitcherUpdate, session not found", 2));
}

}  // namespace
}  // namespace velaRtc_ds::testing

namespace velaRtc_ds::testing {
namespace {

TEST_F(SwitcherTest, TheWorkerIsNamedAndCarriesEveryNotification) {
  std::string name;
  std::thread::id worker;
  ASSERT_TRUE(switcher->runOnWorker([&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    name = buf;
    worker = std::this_thread::get_id();
  }));
  EXPECT_EQ(name, "ds-switcher");
  attach();
  auto s = joinedSession();
  s->sendCmdData(kCmdData1, "c", "bob", "", 1);
  s->send("bob", "d", false);
  deliver(Data("in"), withEndpoint(kNodeId, kSessionEp), withEndpoint(kBobNode, kSessionEp));
  deliver(NodeUpdate({{"amy", 0x0000010140700d00ULL, 0}}));
  // The sleep exceeds the message time-out by 150 ms because expiry is noticed by a periodic
  // check, not at the exact moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 150));  // the command times out
  settle();
  deliverToSwitcher(SessionCreatedMsg({5, "made", 9}));
  // The three are the incoming data, the node change and the command's time-out; the plain send
  // reports nothing. Checking the count first keeps the thread check from passing on an empty log.
  EXPECT_EQ(sessionEvents.events().size(), 3u);
  EXPECT_TRUE(sessionEvents.allOn(worker));
  EXPECT_FALSE(switcherEvents.events().empty());
  EXPECT_TRUE(switcherEvents.allOn(worker));
}

}  // namespace
}  // namespace velaRtc_ds::testing
