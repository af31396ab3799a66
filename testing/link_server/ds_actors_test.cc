// The data-sync service's own members, seen by bare link clients over wss
// on loopback: the AI agent (a session member with its own pid and uid,
// its resource, its data both ways byte for byte, its leave) and the
// subtitle service (the session made for every attached pid, the speak
// updates at the top server, the language groups, pushed results, status,
// close and the session made again), and the message texts they send.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"
#include "testing/link_server/ds_actors.h"
#include "testing/link_server/ds_service.h"
#include "testing/link_server/ds_test_client.h"
#include "testing/link_server/link_test_server.h"
#include "testing/test_pki/test_pki.h"

namespace vela::testing {
namespace {

TestPki& Pki() { return SharedServerPki(); }

constexpr int kAgentType = 101;
constexpr char kAgentSession[] = "s1";

class DsActorsTest : public ::testing::Test {
 protected:
  // The data-sync service is switched on by the script after the start, so this must be done
  // before a test opens a client or makes an actor. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(Pki().ok());
    LinkTestServer::Options o;
    o.cert_file = Pki().cert_file("server");
    o.key_file = Pki().key_file("server");
    server_ = LinkTestServer::Start(o);
    ASSERT_TRUE(server_);
    LinkTestServer::Script script;
    script.ds_service = true;
    server_->SetScript(script);
  }
  // Actors go before the server, the server before the clients (its close
  // ends their wss connections at once).
  void TearDown() override {
    // Both actors' destructors call DsRun on the server, so it must still be running at this
    // point.
    agent_.reset();
    subtitles_.reset();
    server_.reset();
    clients_.clear();
  }

  // Opens a connection, binds the pid and takes both answers to the attach, leaving the node id in
  // the client. Returns null when a step fails, so tests assert the pointer before using it.
  std::shared_ptr<RawClient> Attached(const std::string& pid) {
    auto c = std::make_shared<RawClient>();
    c->pid_ = pid;
    if (!c->Open(false, false, server_->port(), TokenOf(pid), Pki().ca_file())) return nullptr;
    // Stored before the bind, so a client whose attach fails is also kept until TearDown.
    clients_.push_back(c);
    if (c->Bind(pid) != 0) return nullptr;
    DsIn in;
    if (!c->Take(dsmsg::TYPE_ATTACH_USER_CONFIRM, &in)) return nullptr;
    c->node_ = in.msg.attach_user_confirm().node_id();
    if (!c->Take(dsmsg::TYPE_NODE_MAP_SNAPSHOT, &c->switcher_snapshot_)) return nullptr;
    return c;
  }

  // Joins and takes the confirmation and the snapshot; the endpoint (0 on
  // failure), the snapshot in `snapshot`.
  static uint32_t Joined(RawClient& c, int type, const std::string& key, DsIn* snapshot = nullptr) {
    dsmsg::Message m = Msg(dsmsg::TYPE_JOIN_SESSION);
    m.mutable_join_session()->set_session_type(type);
    m.mutable_join_session()->set_session_key(key);
    m.mutable_join_session()->set_pid(c.pid_);
    m.mutable_join_session()->set_node_id(c.node_);
    c.Request(m);
    DsIn in;
    // A missing confirmation and a refused join both end as 0, which is why tests compare the
    // endpoint with 0.
    if (!c.Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM, &in) || in.msg.join_session_confirm().result() != 0) return 0;
    const uint32_t endpoint = static_cast<uint32_t>(in.msg.join_session_confirm().endpoint_id());
    // Snapshots for other endpoints, and parts before the closing one, are passed over. Only the
    // closing part is handed out. When no more snapshots come, Take fails and the loop ends with
    // 0.
    for (DsIn s; c.Take(dsmsg::TYPE_NODE_MAP_SNAPSHOT, &s);) {
      if (s.data.to() == Ep(c.node_, endpoint) && s.msg.node_map_snapshot().snapshot_end()) {
        if (snapshot) *snapshot = s;
        return endpoint;
      }
    }
    return 0;
  }

  // Everything the service sent `c` before now has arrived: its answer to
  // a leave of a session that does not exist comes after all of it (one
  // thread, one stream per connection).
  static bool Settled(RawClient& c) {
    // Makes a check that something did not arrive meaningful without a delay: after this, Gets
    // with a timeout of 0 can be relied on.
    dsmsg::Message m = Msg(dsmsg::TYPE_LEAVE_SESSION);
    m.mutable_leave_session()->set_session_type(kAgentType);
    m.mutable_leave_session()->set_session_key("settle");
    c.Request(m);
    DsIn in;
    // The key is compared so that the confirmation of some other leave is not taken for this one.
    return c.Take(dsmsg::TYPE_LEAVE_SESSION_CONFIRM, &in) && in.msg.leave_session_confirm().session_key() == "settle";
  }

  static dsmsg::Message Data(const std::string& data) {
    dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_DATA);
    m.mutable_session_common_data()->set_data(data);
    return m;
  }
  // Join and leave fill different submessages, so the type and the fields set must go together.
  // The node is always the client's own.
  static dsmsg::Message Group(bool join, const RawClient& c, const std::string& id) {
    dsmsg::Message m = Msg(join ? dsmsg::TYPE_JOIN_GROUP : dsmsg::TYPE_LEAVE_GROUP);
    if (join) {
      m.mutable_join_group()->set_node_id(c.node_);
      m.mutable_join_group()->set_group_id(id);
    } else {
      m.mutable_leave_group()->set_node_id(c.node_);
      m.mutable_leave_group()->set_group_id(id);
    }
    return m;
  }
  // Joins the group; the group's channel, 0 on failure.
  static int32_t JoinedGroup(RawClient& c, uint32_t endpoint, const std::string& id) {
    // Group requests go to the switcher's node but at the session's endpoint, unlike the session
    // join, which comes before the endpoint is known.
    c.SendDs(Group(true, c, id), endpoint, Ep(kDsSwitcherNode, endpoint));
    DsIn in;
    if (!c.Take(dsmsg::TYPE_JOIN_GROUP_CONFIRM, &in) || in.msg.join_group_confirm().result() != 0) return 0;
    return in.msg.join_group_confirm().channel().channel_id();
  }

  // The next node-map update at the session endpoint naming `pid`.
  static bool TakeUpdateAbout(RawClient& c, uint32_t endpoint, const std::string& pid, dsmsg::NodeMapUpdateItem* item) {
    // Updates for other endpoints or pids are used up on the way, so a test that needs several
    // must ask for them in the order they arrive. On failure the item is left unchanged.
    for (DsIn u; c.Take(dsmsg::TYPE_NODE_MAP_UPDATE, &u);) {
      if (u.data.to() != Ep(c.node_, endpoint)) continue;
      for (const auto& i : u.msg.node_map_update().items()) {
        if (i.pid() != pid) continue;
        *item = i;
        return true;
      }
    }
    return false;
  }

  // Should a test call this twice, the new agent is built before the assignment destroys the old
  // one, so for a moment both exist and the earlier reference then dangles.
  DsAgent& MakeAgent(const std::string& pid = "agent-pid") {
    DsAgent::Options o;
    o.session_type = kAgentType;
    o.session_key = kAgentSession;
    o.pid = pid;
    o.uid = "agent-uid";
    o.name = "Agent";
    agent_ = std::make_unique<DsAgent>(*server_, o);
    return *agent_;
  }

  // Plain member destruction would run in reverse and end the clients before the server; TearDown
  // sets the intended order by resetting each one itself.
  std::unique_ptr<LinkTestServer> server_;
  std::vector<std::shared_ptr<RawClient>> clients_;
  std::unique_ptr<DsAgent> agent_;
  std::unique_ptr<DsSubtitleService> subtitles_;
};

// --- agent -------------------------------------------------------------------

TEST_F(DsActorsTest, AnAgentIsAMemberWithItsOwnIdsItsResourceAndItsLeave) {
  auto alice = Attached("alice");
  ASSERT_TRUE(alice);
  // Alice joins first, so the agent's arrival reaches her as an update and not as part of her
  // snapshot.
  const uint32_t ep = Joined(*alice, kAgentType, kAgentSession);
  ASSERT_NE(ep, 0u);

  DsAgent& agent = MakeAgent();
  EXPECT_TRUE(agent.joined());
  dsmsg::NodeMapUpdateItem item;
  ASSERT_TRUE(TakeUpdateAbout(*alice, ep, "agent-pid", &item));
  // Action 0 is the arrival; the end of this test expects a nonzero one for the leave.
  EXPECT_EQ(item.action(), 0u);
  EXPECT_EQ(item.node_id(), agent.node_id());
  EXPECT_EQ(item.uid(), "agent-uid");
  EXPECT_EQ(item.user_name(), "Agent");
  EXPECT_NE(agent.node_id(), alice->node_);

  agent.Announce(7);
  DsIn notify;
  // Alice hears the change as a notification, while the agent gets its own confirmation, checked
  // through resource_results below.
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_RSC_UPDATE_NOTIFY, &notify));
  EXPECT_EQ(notify.msg.resource_update().resource_id(), "com.velatalk.rtm.agent.agent_id.7");
  EXPECT_EQ(notify.msg.resource_update().data(), "agent-uid");
  ASSERT_TRUE(agent.WaitResourceResults(1));
  EXPECT_EQ(agent.resource_results(), std::vector<uint32_t>{0});

  // A member joining later finds the agent in the snapshot and its
  // resource in the join's resource group.
  auto bob = Attached("bob");
  ASSERT_TRUE(bob);
  DsIn snapshot;
  // The same endpoint as alice's shows that bob came into the existing session and not a new one.
  ASSERT_EQ(Joined(*bob, kAgentType, kAgentSession, &snapshot), ep);
  DsIn group;
  ASSERT_TRUE(bob->Take(dsmsg::TYPE_SESSION_RSC_UPDATE_GROUP_NOTIFY, &group));
  ASSERT_EQ(group.msg.resource_update_group().updates_size(), 1);
  EXPECT_EQ(group.msg.resource_update_group().updates(0).resource_id(), "com.velatalk.rtm.agent.agent_id.7");
  EXPECT_EQ(group.msg.resource_update_group().updates(0).data(), "agent-uid");
  std::vector<std::string> listed;
  for (const auto& i : snapshot.msg.node_map_snapshot().items()) listed.push_back(i.pid() + "/" + i.uid());
  // Sorted because the order of the members in the snapshot is not part of what is tested.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"agent-pid/agent-uid", "alice/u-alice", "bob/u-bob"}));

  // The agent's end is a clean leave.
  agent_.reset();
  ASSERT_TRUE(TakeUpdateAbout(*alice, ep, "agent-pid", &item));
  EXPECT_NE(item.action(), 0u);
}

TEST_F(DsActorsTest, AnAgentExchangesDataWithAMemberByteForByte) {
  auto alice = Attached("alice");
  auto carol = Attached("carol");  // attached, not in the session
  ASSERT_TRUE(alice && carol);
  const uint32_t ep = Joined(*alice, kAgentType, kAgentSession);
  ASSERT_NE(ep, 0u);
  DsAgent& agent = MakeAgent();
  ASSERT_TRUE(agent.joined());

  // The length is given because the text holds a zero byte: 10 characters of JSON, the zero and
  // 0xff make 12. Without it the string would stop after 10.
  const std::string out = std::string("{\"type\":3}\0\xff", 12);
  ASSERT_TRUE(agent.Send("alice", out));
  DsIn in;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_DATA, &in));
  EXPECT_EQ(in.msg.session_common_data().data(), out);
  // Both addresses carry the session's endpoint in the low byte, so sender and receiver are
  // compared as node and endpoint together.
  EXPECT_EQ(in.data.from(), Ep(agent.node_id(), ep));
  EXPECT_EQ(in.data.to(), Ep(alice->node_, ep));

  // Not to a pid outside the session, nor to an unknown one.
  EXPECT_FALSE(agent.Send("carol", "x"));
  // The two refusals have different grounds: carol has a node but is no member, while this pid is
  // not attached at all.
  EXPECT_FALSE(agent.Send("nobody", "x"));
  agent.Broadcast("to all");
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_DATA, &in));
  EXPECT_EQ(in.msg.session_common_data().data(), "to all");
  // A broadcast arrives addressed to the channel itself and not to alice's node.
  EXPECT_EQ(in.data.to(), static_cast<uint64_t>(kDsBroadcastChannel));
  // Carol must have received everything sent so far before the check with no wait; otherwise a
  // late broadcast would go unnoticed.
  ASSERT_TRUE(Settled(*carol));
  EXPECT_FALSE(carol->Gets(dsmsg::TYPE_SESSION_DATA, 0));

  const std::string unicast = std::string("{\"type\":2}\0\x80", 12);
  // Both messages leave on alice's one connection, so the agent must record them in this order and
  // the test can use fixed positions.
  alice->SendDs(Data(unicast), ep, Ep(agent.node_id(), ep));
  alice->SendDs(Data("everyone"), ep, kDsBroadcastChannel);
  ASSERT_TRUE(agent.WaitReceived(2));
  const auto got = agent.received();
  // The wait is satisfied by two or more records, so the exact number is checked separately.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from_pid, "alice");
  EXPECT_FALSE(got[0].broadcast);
  EXPECT_EQ(got[0].data, unicast);
  EXPECT_EQ(got[1].from_pid, "alice");
  EXPECT_TRUE(got[1].broadcast);
  EXPECT_EQ(got[1].data, "everyone");
}

// --- subtitle service ----------------------------------------------------------

TEST_F(DsActorsTest, TheSubtitleServiceMakesTheSessionForEveryPidAttachedOverTheLink) {
  auto alice = Attached("alice");
  ASSERT_TRUE(alice);
  MakeAgent();  // a member of the service's own gets no subtitle session
  // Alice is already attached, so she is served by the constructor; bob, who attaches afterwards,
  // is served by the attached callback.
  subtitles_ = std::make_unique<DsSubtitleService>(*server_);
  DsIn created;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_CREATED, &created));
  EXPECT_EQ(created.msg.session_created().session_type(), kSubtitleSessionType);
  EXPECT_EQ(created.msg.session_created().session_key(), kSubtitleSessionKey);
  auto bob = Attached("bob");
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->Take(dsmsg::TYPE_SESSION_CREATED, &created));
  EXPECT_EQ(created.msg.session_created().session_key(), kSubtitleSessionKey);
  std::vector<std::string> members;
  for (const auto& m : server_->ds_members(kSubtitleSessionType, kSubtitleSessionKey)) members.push_back(m.pid);
  // The agent is attached too but must be missing from this list.
  EXPECT_EQ(members, (std::vector<std::string>{"alice", "bob"}));

  // Without making it at attach, only on command.
  subtitles_.reset();
  // Destroying the actor removed only its observer, so the session is closed through the server to
  // start the second half without one.
  ASSERT_TRUE(server_->DsCloseSession(kSubtitleSessionType, kSubtitleSessionKey));
  DsSubtitleService::Options o;
  o.create_on_attach = false;
  subtitles_ = std::make_unique<DsSubtitleService>(*server_, o);
  auto carol = Attached("carol");
  ASSERT_TRUE(carol);
  // Carol's attach has been fully answered after this, so a session made for her would already
  // have been announced.
  ASSERT_TRUE(Settled(*carol));
  EXPECT_FALSE(carol->Gets(dsmsg::TYPE_SESSION_CREATED, 0));
  EXPECT_NE(subtitles_->CreateSessions(), 0u);
  ASSERT_TRUE(carol->Take(dsmsg::TYPE_SESSION_CREATED, &created));
  EXPECT_EQ(created.msg.session_created().session_key(), kSubtitleSessionKey);
}

TEST_F(DsActorsTest, TheSubtitleServiceKeepsSpeakUpdatesWatchesGroupsAndPushesResults) {
  // Made before anybody attaches, so here both clients get the session through the attached
  // callback.
  subtitles_ = std::make_unique<DsSubtitleService>(*server_);
  auto alice = Attached("alice");
  auto bob = Attached("bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_CREATED));
  ASSERT_TRUE(bob->Take(dsmsg::TYPE_SESSION_CREATED));
  // The service making the session does not join anyone; each client still has to join before it
  // can send or enter groups.
  const uint32_t ep = Joined(*alice, kSubtitleSessionType, kSubtitleSessionKey);
  ASSERT_NE(ep, 0u);
  ASSERT_EQ(Joined(*bob, kSubtitleSessionType, kSubtitleSessionKey), ep);

  // Data to the top server is a speak update; to the switcher it is not.
  alice->SendDs(Data(R"({"event":"subtitleInfoUpdate"})"), ep, Ep(kDsTopServerNode, ep));
  alice->SendDs(Data("not for the service"), ep, Ep(kDsSwitcherNode, ep));
  // Alice and bob use separate connections with no order between them, so alice's messages must be
  // handled before bob sends for the positions below to hold.
  ASSERT_TRUE(Settled(*alice));  // alice's first
  bob->SendDs(Data("bob's"), ep, Ep(kDsTopServerNode, ep));
  ASSERT_TRUE(subtitles_->WaitSpeakUpdates(2));
  const auto updates = subtitles_->speak_updates();
  // Alice's message to the switcher was handled before bob's, so had it been recorded by mistake
  // there would be 3 here.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].pid, "alice");
  EXPECT_EQ(updates[0].text, R"({"event":"subtitleInfoUpdate"})");
  EXPECT_EQ(updates[1].pid, "bob");
  EXPECT_EQ(updates[1].text, "bob's");

  // The channel numbers are kept because pushed results are addressed to them; the one for "en" is
  // compared further down.
  const int32_t source = JoinedGroup(*alice, ep, "source");
  const int32_t en = JoinedGroup(*alice, ep, "en");
  ASSERT_TRUE(source && en);
  ASSERT_NE(JoinedGroup(*bob, ep, "cn"), 0);
  EXPECT_EQ(subtitles_->group_members("en"), std::vector<std::string>{"alice"});

  // A result reaches the group's members only, from the top server on the
  // group's channel.
  EXPECT_EQ(subtitles_->Push("en", "hello in en"), 1);
  EXPECT_EQ(subtitles_->Push("fr", "nobody"), 0);
  DsIn in;
  // Only "en" had a member, so this is the one result alice receives; the push to "fr" sent
  // nothing.
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_DATA, &in));
  EXPECT_EQ(in.msg.session_common_data().data(), "hello in en");
  EXPECT_EQ(in.data.to(), static_cast<uint64_t>(en));
  EXPECT_EQ(in.data.from(), Ep(kDsTopServerNode, ep));
  ASSERT_TRUE(Settled(*bob));
  // Bob is in "cn" alone, so he must have nothing even though he is in the same session.
  EXPECT_FALSE(bob->Gets(dsmsg::TYPE_SESSION_DATA, 0));

  alice->SendDs(Group(false, *alice, "en"), ep, Ep(kDsSwitcherNode, ep));
  // Waiting for the confirmation makes sure the leave has been handled before the next push counts
  // the members.
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_LEAVE_GROUP_CONFIRM));
  EXPECT_EQ(subtitles_->Push("en", "after the leave"), 0);
  // Four records: alice's two joins, bob's one and alice's leave.
  ASSERT_TRUE(subtitles_->WaitGroupChanges(4));
  std::vector<std::string> changes;
  for (const auto& c : subtitles_->group_changes())
    changes.push_back(c.pid + (c.join ? " joins " : " leaves ") + c.group + " " + std::to_string(c.result));
  EXPECT_EQ(changes, (std::vector<std::string>{"alice joins source 0", "alice joins en 0", "bob joins cn 0",
                                               "alice leaves en 0"}));

  EXPECT_TRUE(subtitles_->Status(1, "running"));
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SERVICE_STATUS, &in));
  EXPECT_EQ(in.msg.service_status().status(), 1);
  EXPECT_EQ(in.msg.service_status().data(), "running");

  // Closed and made again: both hear it, the new session starts without
  // groups on another endpoint.
  EXPECT_TRUE(subtitles_->CloseSession());
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_CLOSED));
  // Both closings are taken here, so the ones taken later belong to the later close.
  ASSERT_TRUE(bob->Take(dsmsg::TYPE_SESSION_CLOSED));
  // With no session left a status has nowhere to go and reports false.
  EXPECT_FALSE(subtitles_->Status(1, "gone"));
  const uint32_t again = subtitles_->CreateSessions();
  EXPECT_NE(again, 0u);
  // A fresh endpoint lets late traffic for the closed session be told from that of the new one.
  EXPECT_NE(again, ep);
  DsIn created;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_CREATED, &created));
  EXPECT_EQ(created.msg.session_created().groups_size(), 0);
  ASSERT_TRUE(bob->Take(dsmsg::TYPE_SESSION_CREATED));
  EXPECT_TRUE(subtitles_->group_members("source").empty());

  // Both at once: the close, then the new session, in one turn.
  const uint32_t third = subtitles_->Recreate();
  EXPECT_NE(third, 0u);
  EXPECT_NE(third, again);
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_CLOSED));
  // The earlier announcement was already taken, so this one must come from Recreate, as its
  // endpoint confirms.
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_CREATED, &created));
  EXPECT_EQ(created.msg.session_created().endpoint_id(), static_cast<int32_t>(third));
  const std::vector<int> h = alice->history();
  // Guards the step back from the end below, which needs two entries.
  ASSERT_GE(h.size(), 2u);
  // The last two entries must be the close and the creation with nothing between them, which shows
  // that they came back to back.
  EXPECT_EQ(std::vector<int>(h.end() - 2, h.end()),
            (std::vector<int>{dsmsg::TYPE_SESSION_CLOSED, dsmsg::TYPE_SESSION_CREATED}));
}

// --- message texts -------------------------------------------------------------

TEST(DsActorTextsTest, AreCompactWithMembersInByteOrder) {
  AgentTranscription t;
  // These two bytes are one accented letter in UTF-8; the expected text has the same bytes, not an
  // escape.
  t.text = "h\xc3\xa9";
  t.end = true;
  t.speaker_id = "agent-uid";
  t.round_id = 5;
  // Larger than 4294967295, so a time cut to 32 bits would show in the text.
  t.begin_time = 5000000000;
  t.is_delta = true;
  // In field order: index 3, not the end of a sentence, from 100 to 900. The translation case adds
  // a second sentence with only an empty text and index 4, so its other values show the defaults.
  SubtitleSentence s{"hello", 3, false, 100, 900};
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {AgentStateJson("a1", "thinking"), R"({"data":{"agentUserId":"a1","state":"thinking"},"type":3})"},
      {AgentTranscriptionJson(t),
       "{\"data\":{\"beginTime\":5000000000,\"customAttribute\":\"\",\"end\":true,\"isDelta\":true,"
       "\"reasoningText\":\"\",\"roundId\":5,\"speakerId\":\"agent-uid\",\"speakerType\":2,\"text\":\"h\xc3\xa9\"},"
       "\"type\":0}"},
      {SubtitleSourceJson("u2", "en", s),
       R"({"event":"subtitleResult","header":{"sourceLang":"en"},"payload":{"sourceResult":{"beginTime":100,)"
       R"("endTime":900,"result":"hello","sentenceEnd":false,"sentenceIndex":3,"userId":"u2"}}})"},
      {SubtitleTranslationJson("u2", "cn", {s, SubtitleSentence{"", 4}}),
       R"({"event":"subtitleResult","header":{"targetLang":"cn"},"payload":{"translateResult":{"result":[)"
       R"({"beginTime":100,"endTime":900,"sentenceEnd":false,"sentenceIndex":3,"text":"hello"},)"
       R"({"beginTime":0,"endTime":0,"sentenceEnd":true,"sentenceIndex":4,"text":""}],"userId":"u2"}}})"},
  };
  // EXPECT and not ASSERT, so one wrong text does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace vela::testing
