// The link server's data-sync service, driven by raw link frames and the
// generated hxmsg/dsmsg classes over loopback (wss, and QUIC where built):
// attach and its refusals, sessions and node maps, routing, commands,
// resources, message groups and queues, server-made sessions, re-attach and
// the scripted faults, the record of decoded messages and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_client/link_frame.h"
#include "mvx_common/connection.h"
#include "mvx_common/quic_client.h"
#include "mvx_common/worker.h"
#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"
#include "proto/signal_participant.pb.h"
#include "testing/common/process_counts.h"
#include "testing/link_server/ds_service.h"
#include "testing/link_server/ds_test_client.h"
#include "testing/link_server/link_rows.h"
#include "testing/link_server/link_server_core.h"
#include "testing/link_server/link_test_server.h"
#include "testing/test_pki/test_pki.h"

namespace vela::testing {
namespace {

using Frame = vela::link::Frame;
using Clock = std::chrono::steady_clock;

// The one shared PKI backs both ends: SetUp gives the server its certificate and key, and Connect
// gives the client its CA file. Taking the two from different instances would break the
// verification of the wss or QUIC connection.
TestPki& Pki() { return SharedServerPki(); }

// Join, Leave, Close and Settled all put this type in their requests, and the server_ queries pass
// it too. A session is looked up by type and key together, so a helper with another type would ask
// for a different session.
constexpr int kType = 3;  // the session type of these cases
// The low eight bits, where an address carries its endpoint, are clear here. Comparing two values
// under this mask therefore asks whether they name the same node, whatever endpoint each one
// holds.
constexpr uint64_t kNodeMask = 0x3c003ffffffff00ull;

using Row = LinkRow;

// Each test gets a server of its own, started for one transport row and stopped in TearDown. Tests
// count on that fresh start: the first attached client has node number 1, the second 2, and the
// first session takes endpoint 2, since 1 belongs to the switcher. An extra attach or join early
// in a test shifts those numbers.
class DsServiceTest : public ::testing::TestWithParam<Row> {
 protected:
  // The script is set before a test can connect, so the first bind already meets the data-sync
  // service. If the PKI or the server is not there, the fatal assertion ends SetUp and googletest
  // does not run the test body, which uses server_ unchecked.
  void SetUp() override {
    ASSERT_TRUE(Pki().ok());
    server_ = LinkTestServer::Start(GetParam().server_options(Pki().cert_file("server"), Pki().key_file("server")));
    ASSERT_TRUE(server_);
    LinkTestServer::Script script;
    script.ds_service = true;
    server_->SetScript(script);
  }
  // The server goes first: its close of every connection ends them at once,
  // while a client that closes its wss connection itself is gone only when
  // its one-second closing time-out ends (the cases' clients are kept here
  // until now, so that cost a second per wss client).
  void TearDown() override {
    // The explicit order matters: clients_ is declared after server_, and members are destroyed in
    // reverse order of declaration, so without these two lines the clients would go first.
    server_.reset();
    clients_.clear();
  }

  // A connected client whose hello carried `token` (the pid's by default).
  std::shared_ptr<RawClient> Connect(const std::string& pid, const std::string& token = "") {
    // The client is only connected here, with no bind, so node_ is not yet known and Join must not
    // be built from it. On a failed open the result is null and nothing is kept in clients_.
    auto c = std::make_shared<RawClient>();
    c->pid_ = pid;
    // An empty token stands for the default, the token made for the pid. A test can therefore not
    // use this helper to connect with a token that is really empty.
    if (!c->Open(GetParam().quic, GetParam().ipv6, server_->port(), token.empty() ? TokenOf(pid) : token,
                 Pki().ca_file()))
      return nullptr;
    // The fixture holds a second reference until TearDown, so a test that drops its own pointer
    // does not end the client. AClientLetGoInACallbackEndsWithTheRelease clears clients_ for that
    // reason.
    clients_.push_back(c);
    return c;
  }

  // A client attached as `pid`, its attach confirmation in `confirm`.
  std::shared_ptr<RawClient> Attached(const std::string& pid, dsmsg::AttachUserConfirm* confirm = nullptr,
                                      uint64_t epoch = 0) {
    // Three answers are read in the order they come: the code of the bind, the attach confirmation
    // and the switcher's snapshot. A failure at one of them gives null, though the connected
    // client stays in clients_ until TearDown. Tests that expect a refusal or want to look at the
    // confirmation themselves use Connect and Bind instead.
    auto c = Connect(pid);
    if (!c) return nullptr;
    if (c->Bind(pid, epoch) != 0) return nullptr;
    DsIn in;
    if (!c->Take(dsmsg::TYPE_ATTACH_USER_CONFIRM, &in)) return nullptr;
    // Join, Group and the address checks read node_ from the client, so it must hold the id the
    // server gave before one of them is used. A later Bind on the same client does not pass
    // through here and leaves node_ at its old value.
    c->node_ = in.msg.attach_user_confirm().node_id();
    if (confirm) *confirm = in.msg.attach_user_confirm();
    // The switcher-level node map follows the confirmation.
    if (!c->Take(dsmsg::TYPE_NODE_MAP_SNAPSHOT, &c->switcher_snapshot_)) return nullptr;
    return c;
  }

  // This only builds the request; the caller sends it. The pid and the node id come from the
  // client, so it has to be attached first, and a test that wants a mismatch overwrites the field
  // afterwards, as JoinRefusals does.
  static dsmsg::Message Join(const RawClient& c, const std::string& key, const std::string& custom = "") {
    dsmsg::Message m = Msg(dsmsg::TYPE_JOIN_SESSION);
    m.mutable_join_session()->set_session_type(kType);
    m.mutable_join_session()->set_session_key(key);
    m.mutable_join_session()->set_pid(c.pid_);
    m.mutable_join_session()->set_node_id(c.node_);
    m.mutable_join_session()->set_custom_session_data(custom);
    return m;
  }

  // Joins and takes the confirmation and the snapshot's end; the endpoint.
  uint32_t Joined(RawClient& c, const std::string& key) {
    c.Request(Join(c, key));
    DsIn in;
    // Zero reports a failure and cannot be mistaken for an endpoint, as sessions start at 2. A
    // refused join ends here, before the wait for a snapshot that would not come.
    if (!c.Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM, &in) || in.msg.join_session_confirm().result() != 0) return 0;
    const uint32_t endpoint = static_cast<uint32_t>(in.msg.join_session_confirm().endpoint_id());
    // Snapshots for another endpoint, such as the switcher's, are passed over, and so are
    // fragments before the last. When Take finds no further snapshot in its time, the loop ends
    // and the result is 0. On success the session's snapshot has been consumed, so a test that
    // wants to read it sends Join itself.
    for (DsIn s; c.Take(dsmsg::TYPE_NODE_MAP_SNAPSHOT, &s);)
      if (s.data.to() == Ep(c.node_, endpoint) && s.msg.node_map_snapshot().snapshot_end()) return endpoint;
    return 0;
  }

  // The tests rely on a call replacing the whole script: a case that leaves a field out runs
  // without the forced result, drop or delay of the case before it, and an empty script takes the
  // service back to plain behaviour.
  void SetDs(const LinkTestServer::DsScript& s) { server_->SetDsScript(s); }

  // Whether everything the service had sent `c` before the call has
  // arrived: the service works on one thread and a connection's frames go
  // on one stream, so its answer to a leave of a session that does not
  // exist, asked now, comes after all of them.
  static bool Settled(RawClient& c) {
    // Only the leave confirmation is taken out here. What the service sent before it stays queued
    // on the client, and that is what lets the caller then look for a message with a zero wait.
    dsmsg::Message m = Msg(dsmsg::TYPE_LEAVE_SESSION);
    m.mutable_leave_session()->set_session_type(kType);
    m.mutable_leave_session()->set_session_key(kSettleKey);
    c.Request(m);
    DsIn in;
    return c.Take(dsmsg::TYPE_LEAVE_SESSION_CONFIRM, &in) && in.msg.leave_session_confirm().session_key() == kSettleKey;
  }
  // Whether `c` got a message of the type once the service has handled
  // what `sender` sent before and what it sent `c` since has arrived: a
  // message not there by then was never sent (the waiting ends on the
  // answers, not on a time-out).
  static bool Arrived(RawClient& sender, RawClient& c, int type) {
    // A client that does not settle counts as having got the message. The callers mostly expect
    // false, so a dead connection makes their check fail instead of passing because nothing came.
    // The sender settles first: only then is its earlier work done, and the answer c asks for next
    // is behind whatever that work sent to c.
    if (!Settled(sender) || !Settled(c)) return true;
    return c.Gets(type, 0);
  }
  // No test may join a session under this key. Settled would then leave that session for real, and
  // the other members would see a node map update that the test did not cause.
  static constexpr const char* kSettleKey = "settle";

  std::unique_ptr<LinkTestServer> server_;
  std::vector<std::shared_ptr<RawClient>> clients_;
};

// --- attach ------------------------------------------------------------------

TEST_P(DsServiceTest, AttachGivesTheLaidOutIdsAndTheSwitcherNodeMap) {
  // The expected ids are written out as numbers because the server is fresh and alice attaches
  // first. The tests after this one take the layout for granted and compare against node_ and Ep.
  dsmsg::AttachUserConfirm a, b;
  auto alice = Attached("alice", &a);
  ASSERT_TRUE(alice);
  auto bob = Attached("bob", &b);
  ASSERT_TRUE(bob);
  EXPECT_EQ(a.pid(), "alice");
  EXPECT_EQ(a.result(), 0u);
  // The client's number sits above the endpoint byte: alice, first to attach, is 1 << 8, giving
  // 0x40000100, and bob, second, is 2 << 8, giving 0x40000200. The low byte is zero in a node id,
  // which leaves room for Ep to add an endpoint.
  EXPECT_EQ(a.node_id(), (uint64_t{1} << 30) | (1u << 8));
  EXPECT_EQ(b.node_id(), (uint64_t{1} << 30) | (2u << 8));
  EXPECT_EQ(a.switcher_node_id(), (uint64_t{1} << 41) | (uint64_t{1} << 30));
  EXPECT_EQ(a.endpoint_id(), 1);
  ASSERT_EQ(a.channels_size(), 1);
  EXPECT_EQ(a.channels(0).channel_type(), 1u);
  EXPECT_EQ(a.sessions_size(), 0);

  // Bob's switcher-level snapshot names both with the token's uid and nick;
  // alice hears of bob as a join at her switcher endpoint.
  DsIn update;
  const DsIn& snap = bob->switcher_snapshot_;
  EXPECT_EQ(snap.data.to(), Ep(b.node_id(), 1));
  EXPECT_EQ(snap.data.from(), Ep(kDsSwitcherNode, 1));
  // Bob attached second, so his snapshot holds alice and himself. Alice's own was taken when she
  // was alone, which is why she learns of bob through an update instead.
  ASSERT_EQ(snap.msg.node_map_snapshot().items_size(), 2);
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_NODE_MAP_UPDATE, &update));
  ASSERT_EQ(update.msg.node_map_update().items_size(), 1);
  const auto& item = update.msg.node_map_update().items(0);
  EXPECT_EQ(item.pid(), "bob");
  EXPECT_EQ(item.node_id(), b.node_id());
  EXPECT_EQ(item.action(), 0u);
  EXPECT_EQ(item.uid(), "u-bob");
  EXPECT_EQ(item.user_name(), "Nick bob");
}

TEST_P(DsServiceTest, ABindIsAttachedOnlyForTheTokensIdentity) {
  // The code is the bind's answer, 0 or 403. For an accepted bind the test also wants the
  // confirmation and one entry in the attached list, and for a refused one neither, so a refusal
  // that still attached the pid would show.
  struct Case {
    const char* name;
    std::string token;
    std::string pid;
    bool extra;  // the script lists the pid as accepted
    int code;
  };
  const Case cases[] = {
      {"token id", TokenOf("carol"), "carol", false, 0},
      {"another pid", TokenOf("carol"), "mallory", false, 403},
      {"empty pid", TokenOf("carol"), "", false, 403},
      {"listed extra pid", TokenOf("carol"), "carol-2", true, 0},
      {"plain token is the identity", "plain-ticket", "plain-ticket", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTestServer::DsScript s;
    if (c.extra) s.extra_pids = {c.pid};
    SetDs(s);
    auto client = Connect(c.pid.empty() ? "x" : c.pid, c.token);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Bind(c.pid), c.code);
    // An expected confirmation may take up to 3 seconds, while a refused bind is given 200 ms to
    // show that none follows. Lengthening the second wait slows the passing run, since it is spent
    // in full.
    EXPECT_EQ(client->Gets(dsmsg::TYPE_ATTACH_USER_CONFIRM, c.code == 0 ? 3000 : 200), c.code == 0);
    const auto attached = server_->ds_attached();
    EXPECT_EQ(std::count(attached.begin(), attached.end(), c.pid), c.code == 0 ? 1 : 0);
    client->Close();
  }
}

TEST_P(DsServiceTest, ASecondBindWithAnotherPidDetachesTheFirst) {
  auto alice = Attached("alice");
  auto bob = Attached("bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_NE(Joined(*alice, "room"), 0u);
  ASSERT_NE(Joined(*bob, "room"), 0u);
  LinkTestServer::DsScript s;
  // The token names alice, so a bind as alice-2 would be answered 403 without this entry. The bind
  // has to succeed for the test to reach the change of identity.
  s.extra_pids = {"alice-2"};
  SetDs(s);
  EXPECT_EQ(alice->Bind("alice-2"), 0);
  DsIn confirm, left;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_ATTACH_USER_CONFIRM, &confirm));
  EXPECT_EQ(confirm.msg.attach_user_confirm().pid(), "alice-2");
  // node_ still holds the id of the first attach, because Bind does not update it. The new pid
  // must be given another node, or bob could not tell the old one's leave from the new one's
  // arrival.
  EXPECT_NE(confirm.msg.attach_user_confirm().node_id(), alice->node_);
  // The old pid left the session: bob hears it, the service lists bob alone.
  ASSERT_TRUE(bob->Take(dsmsg::TYPE_NODE_MAP_UPDATE, &left));
  // Bob may also hear of the same change at the switcher endpoint, so updates are taken until one
  // is addressed to him at the room's endpoint and speaks of alice. The assertion inside the loop
  // ends the test if no such update comes.
  while (left.data.to() != Ep(bob->node_, server_->ds_endpoint(kType, "room")) ||
         left.msg.node_map_update().items(0).pid() != "alice")
    ASSERT_TRUE(bob->Take(dsmsg::TYPE_NODE_MAP_UPDATE, &left));
  EXPECT_EQ(left.msg.node_map_update().items(0).action(), 1u);
  const auto members = server_->ds_members(kType, "room");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].pid, "bob");
  // Bob and alice-2 are the two. A count of 3 would mean that the second bind added a pid without
  // detaching the first.
  EXPECT_EQ(server_->ds_attached().size(), 2u);
}

TEST_P(DsServiceTest, ALoginsTokenNamesAnotherPidTheConnectionMayBind) {
  auto carol = Connect("carol");
  ASSERT_TRUE(carol);
  // The refusal before the login is half of the proof: it shows that the later success comes from
  // the login's token and not from a service that lets carol bind as dave anyway.
  EXPECT_EQ(carol->Bind("dave"), 403);
  signal_msg::JoinRequest join;
  join.set_token(TokenOf("dave"));
  Frame login;
  auto* r = login.mutable_rpc()->mutable_request();
  r->set_id(1);
  r->set_method("login");
  r->set_payload(join.SerializeAsString());
  r->set_need_response(true);
  // The login's answer is not awaited. It goes out on the same connection ahead of the bind, so
  // the server has read the token by the time it judges the pid.
  carol->Send(login);
  EXPECT_EQ(carol->Bind("dave"), 0);
  DsIn confirm;
  ASSERT_TRUE(carol->Take(dsmsg::TYPE_ATTACH_USER_CONFIRM, &confirm));
  EXPECT_EQ(confirm.msg.attach_user_confirm().pid(), "dave");
  // The node takes the login token's uid and name.
  DsIn snap;
  ASSERT_TRUE(carol->Take(dsmsg::TYPE_NODE_MAP_SNAPSHOT, &snap));
  // One item is right because carol's connection is the only one on this server, and it is
  // attached as dave.
  ASSERT_EQ(snap.msg.node_map_snapshot().items_size(), 1);
  EXPECT_EQ(snap.msg.node_map_snapshot().items(0).uid(), "u-dave");
  // The hello's identity stays bindable; another login's token does not
  // make any pid so.
  EXPECT_EQ(carol->Bind("carol"), 0);
  EXPECT_EQ(carol->Bind("erin"), 403);
}

TEST_P(DsServiceTest, ScriptedAttachFaults) {
  struct Case {
    const char* name;
    bool wrong_pid;
    uint32_t result;
  };
  for (const Case& c : {Case{"refused", false, 9}, Case{"wrong pid", true, 0}}) {
    SCOPED_TRACE(c.name);
    LinkTestServer::DsScript s;
    s.wrong_pid = c.wrong_pid;
    // A zero is left out of the map, so the "wrong pid" case runs with no forced result at all.
    // Both cases have the bind itself answered with 0; the fault appears only in the confirmation
    // behind it.
    if (c.result) s.results[dsmsg::TYPE_ATTACH_USER_CONFIRM] = c.result;
    SetDs(s);
    // The pid differs per case, p-r and p-w, so the count taken below from the attached list
    // cannot include a client of the earlier case.
    const std::string pid = std::string("p-") + (c.wrong_pid ? "w" : "r");
    auto client = Connect(pid);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Bind(pid), 0);
    DsIn in;
    ASSERT_TRUE(client->Take(dsmsg::TYPE_ATTACH_USER_CONFIRM, &in));
    EXPECT_EQ(in.msg.attach_user_confirm().result(), c.result);
    EXPECT_EQ(in.msg.attach_user_confirm().pid() == pid, !c.wrong_pid);
    // The confirmation goes to the node it names, so the client reads it.
    EXPECT_EQ(in.data.to() & kNodeMask, in.msg.attach_user_confirm().node_id() & kNodeMask);
    const auto attached = server_->ds_attached();
    // The two faults differ in what the server keeps. A result of 9 leaves the pid unattached,
    // while a confirmation that names a wrong pid still attaches the real one.
    EXPECT_EQ(std::count(attached.begin(), attached.end(), pid), c.result == 0 ? 1 : 0);
  }
}

// --- sessions and node maps --------------------------------------------------

TEST_P(DsServiceTest, JoinConfirmsThenSendsTheSnapshotAndTellsTheOthers) {
  auto alice = Attached("alice");
  auto bob = Attached("bob");
  ASSERT_TRUE(alice && bob);
  alice->Request(Join(*alice, "room", "alice's data"));
  DsIn ac;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM, &ac));
  const auto& c = ac.msg.join_session_confirm();
  EXPECT_EQ(c.result(), 0u);
  EXPECT_EQ(c.session_type(), kType);
  EXPECT_EQ(c.session_key(), "room");
  // Endpoint 1 is the switcher's, so the first session of a fresh server is given 2. Bob's
  // confirmation must repeat it: the endpoint belongs to the session and not to the member.
  EXPECT_EQ(c.endpoint_id(), 2);
  EXPECT_EQ(c.custom_session_data(), "alice's data");
  ASSERT_EQ(c.channels_size(), 1);
  EXPECT_EQ(c.channels(0).channel_type(), 1u);
  EXPECT_EQ(ac.data.to() & kNodeMask, alice->node_ & kNodeMask);

  // Only the join that makes the session sets its custom data. Bob sends another text so that the
  // check below can tell the stored data from an echo of his own request.
  bob->Request(Join(*bob, "room", "ignored: the session has data"));
  DsIn bc, snap, upd;
  ASSERT_TRUE(bob->Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM, &bc));
  EXPECT_EQ(bc.msg.join_session_confirm().endpoint_id(), 2);
  EXPECT_EQ(bc.msg.join_session_confirm().custom_session_data(), "alice's data");
  // Bob's session snapshot: addressed to his node at the session endpoint,
  // both members with uid and name, one fragment opening and closing it.
  do {
    ASSERT_TRUE(bob->Take(dsmsg::TYPE_NODE_MAP_SNAPSHOT, &snap));
  } while (snap.data.to() != Ep(bob->node_, 2));
  const auto& s = snap.msg.node_map_snapshot();
  EXPECT_TRUE(s.snapshot_start());
  EXPECT_TRUE(s.snapshot_end());
  ASSERT_EQ(s.items_size(), 2);
  EXPECT_EQ(s.items(0).pid(), "alice");
  EXPECT_EQ(s.items(0).node_id(), alice->node_);
  EXPECT_EQ(s.items(0).user_name(), "Nick alice");
  do {
    // Alice has an earlier update waiting, the one for bob's attach at the switcher endpoint.
    // Taking the first update without looking at its address would check the attach instead of the
    // join.
    ASSERT_TRUE(alice->Take(dsmsg::TYPE_NODE_MAP_UPDATE, &upd));
  } while (upd.data.to() != Ep(alice->node_, 2));
  EXPECT_EQ(upd.msg.node_map_update().items(0).pid(), "bob");
  EXPECT_EQ(upd.msg.node_map_update().items(0).action(), 0u);
  EXPECT_EQ(upd.msg.node_map_update().items(0).uid(), "u-bob");

  const auto members = server_->ds_members(kType, "room");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(members[0].joined && members[1].joined);
}

TEST_P(DsServiceTest, SnapshotsGoInTheScriptedNumberOfFragments) {
  struct Case {
    int fragments;
    std::vector<int> sizes;  // items per fragment, three members
  };
  // The sizes match a cut where fragment i ends at (i + 1) * 3 / n, rounded down. For n = 2 the
  // cuts are 1 and 3, giving 1 and 2 items; for n = 5 they are 0, 1, 1, 2 and 3, giving 0, 1, 0, 1
  // and 1. Asking for more fragments than members thus yields empty ones, which a reader must
  // accept.
  const Case cases[] = {{1, {3}}, {3, {1, 1, 1}}, {2, {1, 2}}, {5, {0, 1, 0, 1, 1}}};
  auto a = Attached("a");
  auto b = Attached("b");
  ASSERT_TRUE(a && b);
  ASSERT_NE(Joined(*a, "room"), 0u);
  ASSERT_NE(Joined(*b, "room"), 0u);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragments);
    LinkTestServer::DsScript s;
    s.snapshot_fragments = c.fragments;
    SetDs(s);
    // A new pid per case keeps this an ordinary first attach. The same pid again would be a
    // re-attach, whose rules are tested elsewhere.
    auto late = Attached("late-" + std::to_string(n++));
    ASSERT_TRUE(late);
    late->Request(Join(*late, "room"));
    ASSERT_TRUE(late->Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM));
    std::vector<int> sizes;
    int items = 0;
    // The loop stops once the expected number of fragments is in, or when none comes in time. In
    // the second case the comparison of sizes below fails and shows how many did arrive.
    for (DsIn f; sizes.size() < c.sizes.size() && late->Take(dsmsg::TYPE_NODE_MAP_SNAPSHOT, &f);) {
      if (f.data.to() != Ep(late->node_, 2)) continue;  // the switcher's own
      const auto& snap = f.msg.node_map_snapshot();
      EXPECT_EQ(snap.snapshot_start(), sizes.empty());
      // The fragment is not yet in sizes at this point, so sizes.size() is its index. With three
      // expected, the end mark belongs on the one met at index 2, and with a single fragment start
      // and end are on the same one.
      EXPECT_EQ(snap.snapshot_end(), sizes.size() + 1 == c.sizes.size());
      sizes.push_back(snap.items_size());
      items += snap.items_size();
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(items, 3);
    // Leaves again so that each case sees three members.
    dsmsg::Message leave = Msg(dsmsg::TYPE_LEAVE_SESSION);
    leave.mutable_leave_session()->set_session_type(kType);
    leave.mutable_leave_session()->set_session_key("room");
    late->Request(leave);
    ASSERT_TRUE(late->Take(dsmsg::TYPE_LEAVE_SESSION_CONFIRM));
  }
}

TEST_P(DsServiceTest, JoinRefusals) {
  struct Case {
    const char* name;
    std::string key;
    std::string pid;  // in the request; empty: the sender's
    uint32_t forced;
    uint32_t result;
  };
  // The last three rows are refused by the service's own checks, the first by the script although
  // the request is valid. The key of 129 bytes is one over the limit, and the join after the loop
  // takes one of exactly 128.
  const Case cases[] = {
      {"forced 21", "room", "", 21, 21},
      {"empty key", "", "", 0, kDsBadRequest},
      {"key over 128 bytes", std::string(129, 'k'), "", 0, kDsBadRequest},
      {"another pid", "room", "mallory", 0, kDsBadRequest},
  };
  auto alice = Attached("alice");
  ASSERT_TRUE(alice);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTestServer::DsScript s;
    if (c.forced) s.results[dsmsg::TYPE_JOIN_SESSION] = c.forced;
    SetDs(s);
    dsmsg::Message join = Join(*alice, c.key);
    if (!c.pid.empty()) join.mutable_join_session()->set_pid(c.pid);
    alice->Request(join);
    DsIn in;
    ASSERT_TRUE(alice->Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM, &in));
    EXPECT_EQ(in.msg.join_session_confirm().result(), c.result);
    EXPECT_EQ(in.msg.join_session_confirm().endpoint_id(), 0);
    // Attached has already taken the switcher's snapshot, so a snapshot found now could only come
    // from the refused join. Alice stands as both sender and receiver because the answer to her
    // own request is in question.
    EXPECT_FALSE(Arrived(*alice, *alice, dsmsg::TYPE_NODE_MAP_SNAPSHOT));
    EXPECT_TRUE(server_->ds_members(kType, c.key).empty());
  }
  // A 128-byte key is taken.
  SetDs({});
  EXPECT_NE(Joined(*alice, std::string(128, 'k')), 0u);
}

// The request names just the session, with no pid or node as a join has. Who leaves is therefore
// decided by the connection it is sent on.
dsmsg::Message Leave(const std::string& key) {
  dsmsg::Message m = Msg(dsmsg::TYPE_LEAVE_SESSION);
  m.mutable_leave_session()->set_session_type(kType);
  m.mutable_leave_session()->set_session_key(key);
  return m;
}

// As with Leave, the sender is known by its connection. The difference is in the effect: a close
// by one member ends the session for the others too.
dsmsg::Message Close(const std::string& key) {
  dsmsg::Message m = Msg(dsmsg::TYPE_CLOSE_SESSION);
  m.mutable_close_session()->set_session_type(kType);
  m.mutable_close_session()->set_session_key(key);
  return m;
}

TEST_P(DsServiceTest, LeaveAndItsRefusals) {
  auto alice = Attached("alice");
  auto bob = Attached("bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_NE(Joined(*alice, "room"), 0u);
  ASSERT_NE(Joined(*bob, "room"), 0u);
  struct Step {
    const char* name;
    std::string key;
    uint32_t forced;
    uint32_t result;
    size_t members_after;
  };
  // The steps build on each other and must stay in this order. The forced refusal has to leave bob
  // a member, or "left" would not succeed, and "again" needs that leave to have happened.
  const Step steps[] = {
      {"forced refusal", "room", 7, 7, 2},
      {"no such session", "nowhere", 0, kDsNoSession, 2},
      {"left", "room", 0, 0, 1},
      {"again: no longer a member", "room", 0, kDsNotMember, 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    LinkTestServer::DsScript s;
    if (st.forced) s.results[dsmsg::TYPE_LEAVE_SESSION] = st.forced;
    SetDs(s);
    bob->Request(Leave(st.key));
    DsIn in;
    ASSERT_TRUE(bob->Take(dsmsg::TYPE_LEAVE_SESSION_CONFIRM, &in));
    EXPECT_EQ(in.msg.leave_session_confirm().result(), st.result);
    EXPECT_EQ(server_->ds_members(kType, "room").size(), st.members_after);
  }
  // Alice heard bob join, then leave once (not at the refused leave).
  std::vector<uint32_t> actions;
  // The drain below uses a zero wait, so whatever the service sent alice has to be there first.
  // Without this an update still on its way would be left out and the list would come out short.
  ASSERT_TRUE(Settled(*alice));
  for (DsIn u; alice->Take(dsmsg::TYPE_NODE_MAP_UPDATE, &u, 0);) {
    // Bob's attach reached alice at the switcher endpoint with the same action value 0 as his
    // join. Counting it would give 0, 0, 1 in place of 0, 1.
    if (u.data.to() != Ep(alice->node_, 2)) continue;
    EXPECT_EQ(u.msg.node_map_update().items(0).pid(), "bob");
    actions.push_back(u.msg.node_map_update().items(0).action());
  }
  EXPECT_EQ(actions, (std::vector<uint32_t>{0, 1}));
}

TEST_P(DsServiceTest, CloseEndsTheSessionForEveryMemberAndItsEndpointIsNotGivenAgain) {
  for (const bool reuse : {false, true}) {
    for (const bool duplicate : {false, true}) {
      SCOPED_TRACE(std::string(reuse ? "reuse" : "fresh") + (duplicate ? ", duplicate closed" : ""));
      // Keys and pids carry the combination, for example room-fs and room-rd, so the four rounds
      // share one server without meeting each other's sessions or re-attaching a known pid.
      const std::string key = std::string("room-") + (reuse ? "r" : "f") + (duplicate ? "d" : "s");
      LinkTestServer::DsScript s;
      s.reuse_endpoints = reuse;
      s.duplicate_session_closed = duplicate;
      SetDs(s);
      auto alice = Attached("alice-" + key);
      auto bob = Attached("bob-" + key);
      ASSERT_TRUE(alice && bob);
      const uint32_t first = Joined(*alice, key);
      ASSERT_NE(first, 0u);
      ASSERT_NE(Joined(*bob, key), 0u);
      alice->Request(Close(key));
      DsIn confirm, closed;
      ASSERT_TRUE(alice->Take(dsmsg::TYPE_CLOSE_SESSION_CONFIRM, &confirm));
      EXPECT_EQ(confirm.msg.close_session_confirm().result(), 0u);
      ASSERT_TRUE(bob->Take(dsmsg::TYPE_SESSION_CLOSED, &closed));
      EXPECT_EQ(closed.msg.session_closed().session_key(), key);
      // Bob has taken one notice already, so a further one is there just when the script asks for
      // duplicates.
      EXPECT_EQ(Arrived(*alice, *bob, dsmsg::TYPE_SESSION_CLOSED), duplicate);
      // The closer is told by its confirmation alone. A client may depend on that to treat a
      // closed notice as news from somebody else.
      EXPECT_FALSE(Arrived(*alice, *alice, dsmsg::TYPE_SESSION_CLOSED));
      EXPECT_EQ(server_->ds_endpoint(kType, key), 0u);
      // The same key again is a new session.
      const uint32_t second = Joined(*alice, key);
      ASSERT_NE(second, 0u);
      // With reuse the new session gets the very endpoint that was freed. Without it the number
      // only rises, for instance from 2 to 3, so an address kept from the closed session cannot
      // reach the new one.
      if (reuse) {
        EXPECT_EQ(second, first);
      } else {
        EXPECT_GT(second, first);
      }
      alice->Request(Close(key));
      ASSERT_TRUE(alice->Take(dsmsg::TYPE_CLOSE_SESSION_CONFIRM));
    }
  }
}

TEST_P(DsServiceTest, CloseRefusals) {
  auto alice = Attached("alice");
  auto bob = Attached("bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_NE(Joined(*alice, "room"), 0u);
  struct Case {
    const char* name;
    // These are plain pointers into alice and bob, which are locals of the test and outlive the
    // table.
    RawClient* who;
    std::string key;
    uint32_t forced;
    uint32_t result;
  };
  const Case cases[] = {
      {"forced", alice.get(), "room", 12, 12},
      {"not a member", bob.get(), "room", 0, kDsNotMember},
      {"no session", alice.get(), "nowhere", 0, kDsNoSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTestServer::DsScript s;
    if (c.forced) s.results[dsmsg::TYPE_CLOSE_SESSION] = c.forced;
    SetDs(s);
    c.who->Request(Close(c.key));
    DsIn in;
    ASSERT_TRUE(c.who->Take(dsmsg::TYPE_CLOSE_SESSION_CONFIRM, &in));
    EXPECT_EQ(in.msg.close_session_confirm().result(), c.result);
    // A refused close must leave the session standing. The endpoint lookup gives 0 for a session
    // that is gone, and the next case also needs the room to exist.
    EXPECT_NE(server_->ds_endpoint(kType, "room"), 0u);
  }
}

// --- routing -----------------------------------------------------------------

class RoutingTest : public DsServiceTest {
 protected:
  // The base SetUp has to run first, as Attached needs its server. Three members share "room",
  // while the outsider is attached to the same server but joined to another session; it proves
  // that routing goes by membership and not merely by a node being known.
  void SetUp() override {
    DsServiceTest::SetUp();
    a_ = Attached("a");
    b_ = Attached("b");
    c_ = Attached("c");
    outsider_ = Attached("outsider");
    ASSERT_TRUE(a_ && b_ && c_ && outsider_);
    ep_ = Joined(*a_, "room");
    ASSERT_NE(ep_, 0u);
    ASSERT_NE(Joined(*b_, "room"), 0u);
    ASSERT_NE(Joined(*c_, "room"), 0u);
    ASSERT_NE(Joined(*outsider_, "elsewhere"), 0u);
  }
  // Wraps the bytes as session data without an address; the sender picks the destination in
  // Envelope or SendDs.
  static dsmsg::Message Data(const std::string& bytes) {
    dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_DATA);
    m.mutable_session_common_data()->set_data(bytes);
    return m;
  }
  std::shared_ptr<RawClient> a_, b_, c_, outsider_;
  uint32_t ep_ = 0;
};

TEST_P(RoutingTest, SessionDataByDestinationKind) {
  struct Case {
    const char* name;
    // Values 0 and 1000 are markers that the loop turns into real addresses, since node ids are
    // known only at run time. The 1 and the 9 are used as they are: an address with no node part
    // is a channel, 1 being the broadcast one.
    uint64_t to;  // 0: b's node at the session endpoint
    bool echo;
    bool a, b, c, outsider;  // who receives it
  };
  const Case cases[] = {
      {"unicast", 0, false, false, true, false, false},
      {"unicast, echo ignored", 0, true, false, true, false, false},
      {"broadcast", 1, false, false, true, true, false},
      {"broadcast with echo", 1, true, true, true, true, false},
      {"channel without a group", 9, false, false, false, false, false},
      {"node outside the session", 1000, false, false, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text changes with each case, payload-0, payload-1 and so on, so a message left over from
    // an earlier case cannot satisfy a later one.
    const std::string payload = "payload-" + std::to_string(n++);
    uint64_t to = c.to == 0 ? Ep(b_->node_, ep_) : c.to;
    // The outsider's node is real and attached, but it is paired here with the endpoint of a
    // session it has not joined. The service must drop this and not deliver on the node alone.
    if (c.to == 1000) to = Ep(outsider_->node_, ep_);
    const std::string env = a_->Envelope(Data(payload), ep_, to, c.echo, /*uniform=*/true);
    a_->SendEnvelope(env);
    RawClient* all[] = {a_.get(), b_.get(), c_.get(), outsider_.get()};
    const bool expect[] = {c.a, c.b, c.c, c.outsider};
    for (int i = 0; i < 4; ++i) {
      DsIn in;
      // A receiver that should get the message waits for it. For one that should not, Arrived
      // settles both ends first, so that the absence is shown without sitting out a time-out.
      const bool got = expect[i] ? all[i]->Take(dsmsg::TYPE_SESSION_DATA, &in)
                                 : Arrived(*a_, *all[i], dsmsg::TYPE_SESSION_DATA);
      EXPECT_EQ(got, expect[i]) << "receiver " << i;
      // The rest reads the received message, which is filled in only when Take was used and
      // succeeded. An unexpected arrival has been reported above and leaves it empty.
      if (!got || !expect[i]) continue;
      // Forwarded as it was sent: addresses, flags and payload unchanged.
      EXPECT_EQ(in.envelope, env);
      EXPECT_EQ(in.msg.session_common_data().data(), payload);
      EXPECT_TRUE(in.data.uniform());
      EXPECT_EQ(in.frame_priority, 2u);
    }
  }
}

TEST_P(RoutingTest, ADataFrameFromANodeThatIsNotTheSendersIsDropped) {
  hxmsg::Message hx;
  // The envelope is put together by hand because its from address has to name b's node while the
  // bytes travel over a's connection. The broadcast destination would otherwise be valid, so the
  // sender's address is the only reason to drop it.
  hx.set_type(hxmsg::kData);
  hx.mutable_data()->set_from(Ep(b_->node_, ep_));  // a claims to be b
  hx.mutable_data()->set_to(kDsBroadcastChannel);
  Data("spoofed").SerializeToString(hx.mutable_data()->mutable_payload());
  a_->SendEnvelope(hx.SerializeAsString());
  EXPECT_FALSE(Arrived(*a_, *c_, dsmsg::TYPE_SESSION_DATA));
  // The service goes on: the next broadcast arrives.
  a_->SendDs(Data("real"), ep_, kDsBroadcastChannel);
  DsIn in;
  ASSERT_TRUE(c_->Take(dsmsg::TYPE_SESSION_DATA, &in));
  EXPECT_EQ(in.msg.session_common_data().data(), "real");
}

// The echo flag fills the command's own broadcast option; the caller passes it to SendDs as well
// for the envelope. The from_pid is fixed at "a", and the notification check compares against it.
dsmsg::Message Cmd(const std::string& cmd, uint32_t req, bool broadcast, bool echo, uint64_t node) {
  dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_CMD_DATA);
  auto* c = m.mutable_session_cmd_data();
  c->set_cmd_type(2);
  c->set_cmd(cmd);
  c->set_req_id(req);
  c->set_data("cmd-data");
  c->set_broadcast(broadcast);
  c->set_broadcast_option(echo);
  c->set_node_id(node);
  c->set_from_pid("a");
  return m;
}

TEST_P(RoutingTest, CommandsAreNotifiedAndConfirmed) {
  struct Case {
    const char* name;
    bool broadcast;
    bool echo;
    int target;  // 0 b, 1 outsider (not in the session)
    uint32_t forced;
    uint32_t result;
    bool a, b, c;  // notified
  };
  const Case cases[] = {
      {"to one member", false, false, 0, 0, 0, false, true, false},
      {"to a node outside the session", false, false, 1, 0, kDsTargetGone, false, false, false},
      {"broadcast", true, false, 0, 0, 0, false, true, true},
      {"broadcast with echo", true, true, 0, 0, 0, true, true, true},
      {"forced result", false, false, 0, 51, 51, false, false, false},
  };
  // The counter is raised before use, so the five cases send 4294967291 up to 4294967295, the
  // largest 32-bit value. That shows the id comes back whole from the top of its range. A sixth
  // case would wrap to 0.
  uint32_t req = 4294967290u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTestServer::DsScript s;
    if (c.forced) s.results[dsmsg::TYPE_SESSION_CMD_DATA] = c.forced;
    SetDs(s);
    // A broadcast names no node and sends 0. Otherwise the target is b or the outsider, the latter
    // giving kDsTargetGone because it is attached but not in this session.
    const uint64_t node = c.broadcast ? 0 : (c.target == 0 ? b_->node_ : outsider_->node_);
    // The command is addressed to the switcher's node at the session's endpoint, not to the
    // target. The service answers it and makes the notifications; the target stands inside the
    // command.
    a_->SendDs(Cmd("go", ++req, c.broadcast, c.echo, node), ep_, Ep(kDsSwitcherNode, ep_), c.echo);
    DsIn confirm;
    ASSERT_TRUE(a_->Take(dsmsg::TYPE_SESSION_CMD_DATA_CONFIRM, &confirm));
    const auto& cc = confirm.msg.session_cmd_data_confirm();
    EXPECT_EQ(cc.req_id(), req);
    EXPECT_EQ(cc.cmd(), "go");
    EXPECT_EQ(cc.cmd_type(), 2u);
    // The confirmation also comes when nothing was delivered. In the two failing cases its result
    // is what the sender learns, and the loop below checks that no member was notified.
    EXPECT_EQ(cc.result(), c.result);
    EXPECT_EQ(confirm.data.to(), Ep(a_->node_, ep_));
    RawClient* all[] = {a_.get(), b_.get(), c_.get()};
    const bool expect[] = {c.a, c.b, c.c};
    for (int i = 0; i < 3; ++i) {
      DsIn n;
      const bool got = expect[i] ? all[i]->Take(dsmsg::TYPE_SESSION_CMD_DATA_NOTIFICATION, &n)
                                 : Arrived(*a_, *all[i], dsmsg::TYPE_SESSION_CMD_DATA_NOTIFICATION);
      EXPECT_EQ(got, expect[i]) << "member " << i;
      if (!got || !expect[i]) continue;
      EXPECT_EQ(n.msg.session_cmd_data_noti().from_pid(), "a");
      EXPECT_EQ(n.msg.session_cmd_data_noti().data(), "cmd-data");
      EXPECT_EQ(n.msg.session_cmd_data_noti().req_id(), req);
      // A broadcast command comes on the session's channel, one to a member
      // to its node; both from the session endpoint.
      EXPECT_EQ(n.data.to(), c.broadcast ? uint64_t(kDsBroadcastChannel) : Ep(all[i]->node_, ep_));
      EXPECT_EQ(n.data.from() & 0xff, ep_);
    }
  }
}

TEST_P(RoutingTest, DroppedAndDelayedRequestTypes) {
  LinkTestServer::DsScript s;
  s.drop_types = {dsmsg::TYPE_SESSION_CMD_DATA};
  SetDs(s);
  a_->SendDs(Cmd("lost", 1, false, false, b_->node_), ep_, Ep(kDsSwitcherNode, ep_));
  // Silence is the expected outcome, so the full 300 ms pass here. The 50 ms for b can be shorter,
  // since that time has gone by already.
  EXPECT_FALSE(a_->Gets(dsmsg::TYPE_SESSION_CMD_DATA_CONFIRM, 300));
  EXPECT_FALSE(b_->Gets(dsmsg::TYPE_SESSION_CMD_DATA_NOTIFICATION, 50));

  s = {};
  s.delay_ms[dsmsg::TYPE_SESSION_CMD_DATA] = 400;
  SetDs(s);
  // The clock starts before the sends, so the delayed answer cannot measure less than 400 ms for
  // reasons of test timing. The check that the data took less than that does depend on a
  // reasonably quick machine.
  const auto start = Clock::now();
  a_->SendDs(Cmd("late", 2, false, false, b_->node_), ep_, Ep(kDsSwitcherNode, ep_));
  // This is sent after the command and must arrive before it is answered. The delay therefore
  // holds back only the listed type and does not stall the service's thread or the connection.
  a_->SendDs(Data("overtakes"), ep_, Ep(b_->node_, ep_));
  ASSERT_TRUE(b_->Take(dsmsg::TYPE_SESSION_DATA));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
  DsIn confirm;
  ASSERT_TRUE(a_->Take(dsmsg::TYPE_SESSION_CMD_DATA_CONFIRM, &confirm));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(confirm.msg.session_cmd_data_confirm().req_id(), 2u);
  EXPECT_TRUE(b_->Gets(dsmsg::TYPE_SESSION_CMD_DATA_NOTIFICATION, 1000));
}

// --- resources, groups, queues -----------------------------------------------

dsmsg::Message Resource(int action, uint32_t req, const std::string& id, const std::string& data) {
  // Actions 0 and 1 carry a value in these tests and 2 removes the resource. The session endpoint
  // is not part of the message and comes from the address it is sent to.
  dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_RSC_UPDATE);
  m.mutable_resource_update()->set_action(action);
  m.mutable_resource_update()->set_request_id(req);
  m.mutable_resource_update()->set_resource_id(id);
  m.mutable_resource_update()->set_data(data);
  return m;
}

TEST_P(RoutingTest, ResourcesAreConfirmedNotifiedAndReachALateMember) {
  const uint64_t top = Ep(kDsTopServerNode, ep_);
  a_->SendDs(Resource(0, 7, "title", "v1"), ep_, top);
  a_->SendDs(Resource(1, 8, "topic", "v2"), ep_, top);
  a_->SendDs(Resource(2, 9, "topic", ""), ep_, top);  // removed again
  // The three requests went out without waiting, and the answers are expected in that same order,
  // each under its own request id.
  for (uint32_t req : {7u, 8u, 9u}) {
    DsIn in;
    ASSERT_TRUE(a_->Take(dsmsg::TYPE_SESSION_RSC_UPDATE_CONFIRM, &in));
    EXPECT_EQ(in.msg.resource_update_confirm().request_id(), req);
    EXPECT_EQ(in.msg.resource_update_confirm().result(), 0);
  }
  // The topic appears twice because its removal is notified like its update. The sender itself
  // gets confirmations only, which the check after the loop makes sure of.
  for (const char* id : {"title", "topic", "topic"}) {
    DsIn in;
    ASSERT_TRUE(b_->Take(dsmsg::TYPE_SESSION_RSC_UPDATE_NOTIFY, &in));
    EXPECT_EQ(in.msg.resource_update().resource_id(), id);
  }
  EXPECT_FALSE(Arrived(*a_, *a_, dsmsg::TYPE_SESSION_RSC_UPDATE_NOTIFY));

  // A late member gets what stands, after its confirmation and before its
  // snapshot ends.
  auto late = Attached("late");
  ASSERT_TRUE(late);
  ASSERT_NE(Joined(*late, "room"), 0u);
  DsIn group;
  ASSERT_TRUE(late->Take(dsmsg::TYPE_SESSION_RSC_UPDATE_GROUP_NOTIFY, &group));
  // Of the two resources set above only the title is left. A group of two here would mean that the
  // removal was notified but the stored topic was kept.
  ASSERT_EQ(group.msg.resource_update_group().updates_size(), 1);
  EXPECT_EQ(group.msg.resource_update_group().updates(0).resource_id(), "title");
  EXPECT_EQ(group.msg.resource_update_group().updates(0).data(), "v1");
  const auto h = late->history();
  // find gives the first place where each type appears in the order of arrival, so comparing the
  // two distances compares arrival order. The last entry must be a snapshot, since Joined returned
  // on the fragment that closes it.
  const auto confirm = std::find(h.begin(), h.end(), dsmsg::TYPE_JOIN_SESSION_CONFIRM);
  const auto rsc = std::find(h.begin(), h.end(), dsmsg::TYPE_SESSION_RSC_UPDATE_GROUP_NOTIFY);
  ASSERT_NE(confirm, h.end());
  EXPECT_LT(confirm - h.begin(), rsc - h.begin());
  EXPECT_EQ(h.back(), dsmsg::TYPE_NODE_MAP_SNAPSHOT);

  LinkTestServer::DsScript s;
  s.results[dsmsg::TYPE_SESSION_RSC_UPDATE] = 13;
  SetDs(s);
  a_->SendDs(Resource(0, 10, "refused", "x"), ep_, top);
  DsIn refused;
  ASSERT_TRUE(a_->Take(dsmsg::TYPE_SESSION_RSC_UPDATE_CONFIRM, &refused));
  EXPECT_EQ(refused.msg.resource_update_confirm().result(), 13);
  // B has taken its three notifications, so one found now would belong to the refused update. A
  // forced result must stop the effect as well as change the answer.
  EXPECT_FALSE(Arrived(*a_, *b_, dsmsg::TYPE_SESSION_RSC_UPDATE_NOTIFY));
}

// Joining and leaving a group use two message types with the same two fields. The join flag picks
// the type and must pick the matching sub-message with it.
dsmsg::Message Group(bool join, const RawClient& c, const std::string& id) {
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

TEST_P(RoutingTest, AGroupConfirmsWithItsChannelAndCarriesDataToItsOtherMembers) {
  const uint64_t parent = Ep(kDsSwitcherNode, ep_);
  a_->SendDs(Group(true, *a_, "g"), ep_, parent);
  DsIn ja, created, jb;
  ASSERT_TRUE(a_->Take(dsmsg::TYPE_JOIN_GROUP_CONFIRM, &ja));
  const auto& conf = ja.msg.join_group_confirm();
  EXPECT_EQ(conf.result(), 0u);
  EXPECT_EQ(conf.node_id(), a_->node_);
  ASSERT_TRUE(conf.has_channel());
  const int32_t channel = conf.channel().channel_id();
  // A channel number has to stay clear of the broadcast channel and within one byte. It is used
  // below as a complete destination address with no node part, so a larger number would run into
  // the node bits.
  EXPECT_GT(channel, kDsBroadcastChannel);
  EXPECT_LT(channel, 256);
  // The other members learn of the group.
  ASSERT_TRUE(c_->Take(dsmsg::TYPE_GROUP_CREATED, &created));
  EXPECT_EQ(created.msg.group_created().channel().channel_id(), channel);
  b_->SendDs(Group(true, *b_, "g"), ep_, parent);
  ASSERT_TRUE(b_->Take(dsmsg::TYPE_JOIN_GROUP_CONFIRM, &jb));
  // The second member must be given the channel that the first got. With a channel each, data sent
  // by a would not reach b.
  EXPECT_EQ(jb.msg.join_group_confirm().channel().channel_id(), channel);

  a_->SendDs(Data("to the group"), ep_, uint64_t(channel));
  DsIn in;
  ASSERT_TRUE(b_->Take(dsmsg::TYPE_SESSION_DATA, &in));
  EXPECT_EQ(in.data.to(), uint64_t(channel));
  EXPECT_FALSE(Arrived(*a_, *a_, dsmsg::TYPE_SESSION_DATA));
  // C knows the group's channel from the created notice, yet gets none of its data. Knowing of a
  // group and being in it are separate, and the next step tries the same from the sending side.
  EXPECT_FALSE(Arrived(*a_, *c_, dsmsg::TYPE_SESSION_DATA));
  // c is not in the group: its data on the channel goes nowhere.
  c_->SendDs(Data("not a member"), ep_, uint64_t(channel));
  EXPECT_FALSE(Arrived(*c_, *b_, dsmsg::TYPE_SESSION_DATA));

  struct Step {
    const char* name;
    uint32_t forced;
    uint32_t result;
  };
  // The order of the steps carries the test: after the forced refusal b is still a member, so the
  // plain leave succeeds, and only then does a further one give kDsNotMember.
  for (const Step& st : {Step{"forced", 30, 30}, Step{"left", 0, 0}, Step{"again", 0, kDsNotMember}}) {
    SCOPED_TRACE(st.name);
    LinkTestServer::DsScript s;
    if (st.forced) s.results[dsmsg::TYPE_LEAVE_GROUP] = st.forced;
    SetDs(s);
    b_->SendDs(Group(false, *b_, "g"), ep_, parent);
    DsIn lc;
    ASSERT_TRUE(b_->Take(dsmsg::TYPE_LEAVE_GROUP_CONFIRM, &lc));
    EXPECT_EQ(lc.msg.leave_group_confirm().result(), st.result);
    EXPECT_EQ(lc.msg.leave_group_confirm().group_id(), "g");
  }
  a_->SendDs(Data("after the leave"), ep_, uint64_t(channel));
  EXPECT_FALSE(Arrived(*a_, *b_, dsmsg::TYPE_SESSION_DATA));

  // A refused join still carries a channel, so the client acts on it.
  LinkTestServer::DsScript s;
  s.results[dsmsg::TYPE_JOIN_GROUP] = 44;
  SetDs(s);
  c_->SendDs(Group(true, *c_, "g2"), ep_, parent);
  DsIn refused;
  ASSERT_TRUE(c_->Take(dsmsg::TYPE_JOIN_GROUP_CONFIRM, &refused));
  EXPECT_EQ(refused.msg.join_group_confirm().result(), 44u);
  EXPECT_TRUE(refused.msg.join_group_confirm().has_channel());
}

dsmsg::Message Publish(uint32_t req, const std::string& subject, const std::string& data) {
  dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_MQ_PUBLISH_MESSAGE);
  m.mutable_mq_publish_message()->set_request_id(req);
  m.mutable_mq_publish_message()->set_pid("a");
  m.mutable_mq_publish_message()->set_subject(subject);
  m.mutable_mq_publish_message()->set_data(data);
  return m;
}

// The from value is the first sequence number wanted, so 0 asks for the whole backlog. With on set
// to false the same message unsubscribes, and the confirmation repeats that flag.
dsmsg::Message Subscribe(uint32_t req, const std::string& subject, uint32_t from, bool on) {
  dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_MQ_SUBSCRIBE);
  m.mutable_mq_subscribe()->set_request_id(req);
  m.mutable_mq_subscribe()->set_subject(subject);
  m.mutable_mq_subscribe()->set_from_seq(from);
  m.mutable_mq_subscribe()->set_subscribe(on);
  return m;
}

dsmsg::Message QueueSize(uint32_t req, const std::string& subject, int size) {
  dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_MQ_UPDATE_MAX_QUEUE_SIZE);
  m.mutable_mq_update_max_queue_size()->set_request_id(req);
  m.mutable_mq_update_max_queue_size()->set_subject(subject);
  m.mutable_mq_update_max_queue_size()->set_max_queue_size(size);
  return m;
}

TEST_P(RoutingTest, QueuesKeepABacklogPublishToSubscribersAndHonourTheLimit) {
  const uint64_t top = Ep(kDsTopServerNode, ep_), sw = Ep(kDsSwitcherNode, ep_);
  // The queue numbers the messages 1, 2 and 3 in the order they are published. The request ids
  // happen to be equal, but they belong to the publisher and play no part in the numbering.
  for (uint32_t i = 1; i <= 3; ++i) a_->SendDs(Publish(i, "news", "m" + std::to_string(i)), ep_, top);
  // Publishes are not confirmed: a confirmed request behind them on the same
  // connection tells that the service has them.
  a_->SendDs(Resource(0, 99, "barrier", ""), ep_, top);
  ASSERT_TRUE(a_->Take(dsmsg::TYPE_SESSION_RSC_UPDATE_CONFIRM));
  // From sequence 2: the backlog holds 2 and 3, with publisher and node.
  b_->SendDs(Subscribe(20, "news", 2, true), ep_, sw);
  DsIn sc, backlog;
  ASSERT_TRUE(b_->Take(dsmsg::TYPE_SESSION_MQ_SUBSCRIBE_CONFIRM, &sc));
  EXPECT_EQ(sc.msg.mq_subscribe_confirm().request_id(), 20u);
  EXPECT_TRUE(sc.msg.mq_subscribe_confirm().subscribe());
  EXPECT_EQ(sc.msg.mq_subscribe_confirm().result(), 0);
  ASSERT_TRUE(b_->Take(dsmsg::TYPE_SESSION_MQ_MESSAGES_NOTIFY, &backlog));
  const auto& g = backlog.msg.mq_messages_notify();
  ASSERT_EQ(g.messages_size(), 2);
  // Asking from 2 leaves out m1 and includes m2 itself, so the start is inclusive. The backlog
  // comes as one notice of two messages, not one notice each.
  EXPECT_EQ(g.messages(0).seq(), 2u);
  EXPECT_EQ(g.messages(1).seq(), 3u);
  EXPECT_EQ(g.messages(1).data(), "m3");
  EXPECT_EQ(g.messages(1).pid(), "a");
  EXPECT_EQ(g.messages(1).node_id(), a_->node_);
  EXPECT_EQ(g.max_queue_size(), 100);

  // The limit: confirmed with the size in force; the queue keeps the newest.
  struct Step {
    const char* name;
    int size;
    int32_t result;
    int in_force;
  };
  // The first step cuts the limit to 1, which drops m1 and m2 from the queue. The two refused
  // sizes must then report 1, the size still in force, and not the number that was asked for.
  for (const Step& st : {Step{"one", 1, 0, 1}, Step{"negative", -1, kDsBadRequest, 1},
                         Step{"over the bound", DsService::kMaxQueueSize + 1, kDsBadRequest, 1}}) {
    SCOPED_TRACE(st.name);
    a_->SendDs(QueueSize(30, "news", st.size), ep_, top);
    DsIn qc;
    ASSERT_TRUE(a_->Take(dsmsg::TYPE_SESSION_MQ_UPDATE_MAX_QUEUE_SIZE_CONFIRM, &qc));
    EXPECT_EQ(qc.msg.mq_update_max_queue_size_confirm().result(), st.result);
    EXPECT_EQ(qc.msg.mq_update_max_queue_size_confirm().max_queue_size(), st.in_force);
  }
  a_->SendDs(Publish(4, "news", "m4"), ep_, top);
  DsIn live;
  ASSERT_TRUE(b_->Take(dsmsg::TYPE_SESSION_MQ_MESSAGES_NOTIFY, &live));
  ASSERT_EQ(live.msg.mq_messages_notify().messages_size(), 1);
  // The numbering goes on at 4 although the limit has thrown older messages away. A subscriber can
  // use the number to see where it stands even when the queue is short.
  EXPECT_EQ(live.msg.mq_messages_notify().messages(0).seq(), 4u);
  EXPECT_EQ(live.msg.mq_messages_notify().messages(0).request_id(), 4u);
  EXPECT_FALSE(Arrived(*a_, *a_, dsmsg::TYPE_SESSION_MQ_MESSAGES_NOTIFY));  // not subscribed
  c_->SendDs(Subscribe(21, "news", 0, true), ep_, sw);
  DsIn only;
  ASSERT_TRUE(c_->Take(dsmsg::TYPE_SESSION_MQ_MESSAGES_NOTIFY, &only));
  // C asks from 0, but with a limit of 1 the arrival of m4 has pushed out m3, so m4 alone is left
  // to send.
  ASSERT_EQ(only.msg.mq_messages_notify().messages_size(), 1);  // limit 1
  EXPECT_EQ(only.msg.mq_messages_notify().messages(0).seq(), 4u);

  // Size 0 closes the subject; a forced result fails a publish too.
  a_->SendDs(QueueSize(31, "news", 0), ep_, top);
  ASSERT_TRUE(a_->Take(dsmsg::TYPE_SESSION_MQ_UPDATE_MAX_QUEUE_SIZE_CONFIRM));
  a_->SendDs(Publish(5, "news", "m5"), ep_, top);
  DsIn failed;
  // A publish is answered only when it fails, which is why the earlier ones needed a confirmed
  // request behind them. The request id is what ties the failure to its message.
  ASSERT_TRUE(a_->Take(dsmsg::TYPE_SESSION_MQ_PUBLISH_FAILED, &failed));
  EXPECT_EQ(failed.msg.mq_publish_failed().request_id(), 5u);
  EXPECT_EQ(failed.msg.mq_publish_failed().result(), kDsQueueClosed);
  EXPECT_FALSE(Arrived(*a_, *b_, dsmsg::TYPE_SESSION_MQ_MESSAGES_NOTIFY));
  LinkTestServer::DsScript s;
  s.results[dsmsg::TYPE_SESSION_MQ_PUBLISH_MESSAGE] = 61;
  SetDs(s);
  // Another subject is used because "news" is closed and would fail by itself with kDsQueueClosed.
  // On this one only the script can be the cause of 61.
  a_->SendDs(Publish(6, "other", "m"), ep_, top);
  ASSERT_TRUE(a_->Take(dsmsg::TYPE_SESSION_MQ_PUBLISH_FAILED, &failed));
  EXPECT_EQ(failed.msg.mq_publish_failed().result(), 61);

  // Unsubscribing ends the deliveries; a second time is refused.
  SetDs({});
  // Closing the queue did not end b's subscription, so the first unsubscribe still succeeds. The
  // second finds none and gets kDsNotMember.
  for (int32_t expected : {0, int32_t(kDsNotMember)}) {
    b_->SendDs(Subscribe(22, "news", 0, false), ep_, sw);
    ASSERT_TRUE(b_->Take(dsmsg::TYPE_SESSION_MQ_SUBSCRIBE_CONFIRM, &sc));
    EXPECT_FALSE(sc.msg.mq_subscribe_confirm().subscribe());
    EXPECT_EQ(sc.msg.mq_subscribe_confirm().result(), expected);
  }
}

// --- the service's own messages ------------------------------------------------

TEST_P(DsServiceTest, ServerMadeSessionsStatusGroupsAndSwitcherUpdate) {
  auto alice = Attached("alice");
  ASSERT_TRUE(alice);
  // One listed pid is attached and one is not. The attached one hears of the session at once, and
  // the other must find it in its attach confirmation later.
  const uint32_t ep = server_->DsCreateSession(kType, "made", "its data", {"alice", "absent"});
  ASSERT_NE(ep, 0u);
  DsIn created;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_CREATED, &created));
  EXPECT_EQ(created.msg.session_created().session_key(), "made");
  EXPECT_EQ(created.msg.session_created().endpoint_id(), int32_t(ep));
  EXPECT_EQ(created.msg.session_created().custom_session_data(), "its data");
  // Listed, not joined: nothing is sent to it until it joins.
  auto members = server_->ds_members(kType, "made");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_FALSE(members[0].joined);
  // The call reports true although there is no joined member to send to. The result says that the
  // session was found, not that somebody received the status.
  EXPECT_TRUE(server_->DsServiceStatus(kType, "made", 5, "x"));
  EXPECT_FALSE(Arrived(*alice, *alice, dsmsg::TYPE_SERVICE_STATUS));
  // Joining a session that the server made must give the endpoint announced in the created notice,
  // not a new one.
  EXPECT_EQ(Joined(*alice, "made"), ep);

  // A pid listed before it attaches finds the session in its attach list.
  dsmsg::AttachUserConfirm confirm;
  auto absent = Attached("absent", &confirm);
  ASSERT_TRUE(absent);
  ASSERT_EQ(confirm.sessions_size(), 1);
  EXPECT_EQ(confirm.sessions(0).session_key(), "made");
  EXPECT_EQ(confirm.sessions(0).endpoint_id(), int32_t(ep));

  EXPECT_TRUE(server_->DsServiceStatus(kType, "made", 7, "status data"));
  DsIn status;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SERVICE_STATUS, &status));
  EXPECT_EQ(status.msg.service_status().status(), 7);
  EXPECT_EQ(status.msg.service_status().data(), "status data");
  EXPECT_EQ(status.data.to(), Ep(alice->node_, ep));

  EXPECT_TRUE(server_->DsCreateGroup(kType, "made", "stage"));
  // The second call with the same id is refused, so the server keeps a single group and channel
  // under that name.
  EXPECT_FALSE(server_->DsCreateGroup(kType, "made", "stage"));
  DsIn gc, update, gd;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_GROUP_CREATED, &gc));
  EXPECT_EQ(gc.msg.group_created().group_id(), "stage");
  ASSERT_TRUE(gc.msg.group_created().has_channel());
  EXPECT_TRUE(server_->DsSwitcherUpdate(kType, "made"));
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SWITCHER_UPDATE, &update));
  const auto& u = update.msg.switcher_update();
  // The three entries are the switcher's own endpoint, the session and the session's group. Only
  // the last carries a group id, and its channel must be the one announced when the group was
  // created.
  ASSERT_EQ(u.updates_size(), 3);
  EXPECT_EQ(u.updates(0).endpoint_id(), int32_t(kDsSwitcherEndpoint));
  EXPECT_EQ(u.updates(1).endpoint_id(), int32_t(ep));
  EXPECT_EQ(u.updates(1).channel().channel_type(), 1u);
  EXPECT_EQ(u.updates(2).group_id(), "stage");
  EXPECT_EQ(u.updates(2).channel().channel_id(), gc.msg.group_created().channel().channel_id());
  EXPECT_TRUE(server_->DsDestroyGroup(kType, "made", "stage"));
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_GROUP_DESTROYED, &gd));
  EXPECT_EQ(gd.msg.group_destroyed().group_id(), "stage");

  EXPECT_TRUE(server_->DsCloseSession(kType, "made"));
  EXPECT_TRUE(alice->Gets(dsmsg::TYPE_SESSION_CLOSED, 3000));
  // Absent is attached but has not joined, and it is still told of the close. A listed pid knows
  // the session from its attach list, so it has to learn that the entry is gone, unlike status
  // messages, which wait for a join.
  EXPECT_TRUE(absent->Gets(dsmsg::TYPE_SESSION_CLOSED, 3000));
  EXPECT_FALSE(server_->DsCloseSession(kType, "made"));
}

// --- re-attach ---------------------------------------------------------------

TEST_P(DsServiceTest, ReattachAfterALostConnection) {
  using Reattach = LinkTestServer::DsScript::Reattach;
  struct Case {
    const char* name;
    Reattach mode;
    bool renumber;
    std::vector<std::string> listed;  // session keys in the new attach list
    bool bob_sees_leave;
  };
  // With kMemberships the new attach lists the old room and bob notices nothing, even if the node
  // id changes. The other two modes forget the room at the re-attach, so bob sees alice leave;
  // they differ in whether the new list is empty or names a session she was not in.
  const Case cases[] = {
      {"memberships", Reattach::kMemberships, false, {"room"}, false},
      {"renumbered", Reattach::kMemberships, true, {"room"}, false},
      {"amnesia", Reattach::kNone, false, {}, true},
      {"another list", Reattach::kListed, false, {"other"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDs({});
    const std::string tag = std::to_string(n++);
    auto alice = Attached("alice" + tag);
    auto bob = Attached("bob" + tag);
    ASSERT_TRUE(alice && bob);
    const std::string room = "room" + tag;
    const uint32_t ep = Joined(*alice, room);
    ASSERT_NE(ep, 0u);
    ASSERT_NE(Joined(*bob, room), 0u);
    const uint64_t old_node = alice->node_;

    LinkTestServer::DsScript s;
    s.reattach = c.mode;
    s.renumber_on_reattach = c.renumber;
    // The "room" entry comes from the kept membership, so only other keys go into the scripted
    // list. In the last case that is "other3", the key with the round's tag.
    for (const auto& key : c.listed)
      if (key != "room") s.reattach_sessions.emplace_back(kType, key + tag);
    // The script must be in place before the kill, as it governs the attach that follows.
    SetDs(s);
    ASSERT_TRUE(server_->DsKill(alice->pid_));
    // The new connection is opened only after the old one has ended, so the bind counts as a
    // return after a loss and not as a takeover of a live connection.
    ASSERT_TRUE(alice->WaitClosed());
    // A lost connection keeps the memberships for the re-attach.
    EXPECT_EQ(server_->ds_members(kType, room).size(), 2u);

    auto again = Connect(alice->pid_);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->Bind(alice->pid_), 0);
    DsIn confirm;
    ASSERT_TRUE(again->Take(dsmsg::TYPE_ATTACH_USER_CONFIRM, &confirm));
    const auto& ac = confirm.msg.attach_user_confirm();
    // Attached is not used here because the confirmation is what is being tested. Its work is done
    // by hand: without the new node id, the join below would name the old node in the renumbered
    // case.
    again->node_ = ac.node_id();
    EXPECT_EQ(ac.node_id() != old_node, c.renumber);
    std::vector<std::string> listed;
    for (const auto& e : ac.sessions()) listed.push_back(e.session_key());
    std::vector<std::string> expected;
    for (const auto& key : c.listed) expected.push_back(key + tag);
    EXPECT_EQ(listed, expected);
    if (!ac.sessions().empty() && c.listed[0] == "room") {
      EXPECT_EQ(ac.sessions(0).endpoint_id(), int32_t(ep));
    }

    bool saw_leave = false;
    // Alice's new connection settles first, so the service has dealt with the re-attach, and then
    // bob's, so the resulting updates are in his queue. Only after that can an empty queue be read
    // as "no leave".
    ASSERT_TRUE(Settled(*again) && Settled(*bob));
    for (DsIn u; bob->Take(dsmsg::TYPE_NODE_MAP_UPDATE, &u, 0);)
      if (u.data.to() == Ep(bob->node_, ep) && u.msg.node_map_update().items(0).action() == 1) saw_leave = true;
    EXPECT_EQ(saw_leave, c.bob_sees_leave);

    if (c.mode == Reattach::kMemberships) {
      // The recovering join is confirmed with the same endpoint; a new node
      // id reaches bob as the old one leaving and the new one joining.
      EXPECT_EQ(Joined(*again, room), ep);
      std::vector<std::pair<uint32_t, uint64_t>> changes;
      ASSERT_TRUE(Settled(*again) && Settled(*bob));
      for (DsIn u; bob->Take(dsmsg::TYPE_NODE_MAP_UPDATE, &u, 0);) {
        if (u.data.to() == Ep(bob->node_, ep))
          changes.emplace_back(u.msg.node_map_update().items(0).action(), u.msg.node_map_update().items(0).node_id());
      }
      if (c.renumber) {
        // The leave must come before the join. Both carry the same pid, so in the other order a
        // client that keeps its members by pid would add the new node and then remove it.
        EXPECT_EQ(changes, (std::vector<std::pair<uint32_t, uint64_t>>{{1, old_node}, {0, again->node_}}));
      } else {
        EXPECT_TRUE(changes.empty());
      }
    }
  }
}

TEST_P(DsServiceTest, ACleanCloseEndsTheMemberships) {
  auto alice = Attached("alice");
  auto bob = Attached("bob");
  ASSERT_TRUE(alice && bob);
  const uint32_t ep = Joined(*alice, "room");
  ASSERT_NE(Joined(*bob, "room"), 0u);
  Frame close;
  // Sending a Close frame is what sets this apart from the re-attach cases. There DsKill cuts the
  // connection without one and the room keeps two members; here the membership ends.
  close.mutable_close()->set_code(1);
  close.mutable_close()->set_reason("bye");
  alice->Send(close);
  alice->Close();
  bool left = false;
  // Updates are taken until the leave at the room's endpoint shows up. Bob may also be told at the
  // switcher endpoint that alice is gone, and that one must not count.
  for (DsIn u; !left && bob->Take(dsmsg::TYPE_NODE_MAP_UPDATE, &u);)
    left = u.data.to() == Ep(bob->node_, ep) && u.msg.node_map_update().items(0).action() == 1;
  EXPECT_TRUE(left);
  EXPECT_EQ(server_->ds_members(kType, "room").size(), 1u);
}

// The client's Close frame ends the attachment and the memberships at once,
// while its transport is still open: nothing follows that frame.
TEST_P(DsServiceTest, ACloseFrameDetachesBeforeTheTransportEnds) {
  auto alice = Attached("alice");
  auto bob = Attached("bob");
  ASSERT_TRUE(alice && bob);
  const uint32_t ep = Joined(*alice, "room");
  ASSERT_NE(Joined(*bob, "room"), 0u);
  Frame close;
  close.mutable_close()->set_code(1);
  close.mutable_close()->set_reason("bye");
  // The transport is left open on purpose until the last line. The leave that bob sees can
  // therefore only be the effect of the frame.
  alice->Send(close);
  bool left = false;
  for (DsIn u; !left && bob->Take(dsmsg::TYPE_NODE_MAP_UPDATE, &u);)
    left = u.data.to() == Ep(bob->node_, ep) && u.msg.node_map_update().items(0).action() == 1;
  EXPECT_TRUE(left);
  EXPECT_EQ(server_->ds_members(kType, "room").size(), 1u);
  EXPECT_EQ(server_->ds_attached(), std::vector<std::string>{"bob"});
  alice->Close();
}

// Each data frame is followed by a ping, as the link client writes them, all
// in one write: the connection ends at the killed frame, so the ping behind
// it is neither read nor answered (its pong would tell the client the frame
// was read), and neither is anything after it. The killed frame itself is
// dropped unhandled, or handled first.
TEST_P(DsServiceTest, TheScriptKillsAConnectionAtItsNthDataFrame) {
  auto bob = Attached("bob");
  ASSERT_TRUE(bob);
  ASSERT_NE(Joined(*bob, "room"), 0u);
  struct Case {
    const char* pid;
    bool handling;
    std::vector<std::string> delivered;
  };
  for (const Case& c : {Case{"alice", false, {"d1", "d2"}}, Case{"carol", true, {"d1", "d2", "d3"}}}) {
    SCOPED_TRACE(c.pid);
    auto sender = Attached(c.pid);
    ASSERT_TRUE(sender);
    const uint32_t ep = Joined(*sender, "room");
    ASSERT_NE(ep, 0u);
    LinkTestServer::DsScript s;
    s.kill_pid = c.pid;
    // The script is set after the join, and the expected results show that counting starts there:
    // d1 is the first frame, so the connection ends at d3. Set before the join, the count would
    // take in the join request as well.
    s.kill_after = 3;
    s.kill_after_handling = c.handling;
    SetDs(s);
    // The counter belongs to the server and runs on through both cases, so only its growth is
    // compared.
    const uint64_t pings_before = server_->pings();
    std::string bytes;
    for (int i = 1; i <= 4; ++i) {
      dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_DATA);
      m.mutable_session_common_data()->set_data("d" + std::to_string(i));
      Frame data;
      data.mutable_data()->set_priority(2);
      data.mutable_data()->set_payload(sender->Envelope(m, ep, Ep(bob->node_, ep)));
      Frame ping;
      ping.mutable_ping()->set_seq(static_cast<uint64_t>(i));
      bytes += mvx::link::EncodeFrame(data) + mvx::link::EncodeFrame(ping);
    }
    // One write puts d3, its ping and the fourth pair in the server's hands together. That makes
    // the test strict: the server may already hold those bytes and must still stop at the killed
    // frame.
    sender->SendRaw(bytes);
    ASSERT_TRUE(sender->WaitClosed());
    ASSERT_TRUE(Settled(*bob));
    std::vector<std::string> got;
    for (DsIn in; bob->Take(dsmsg::TYPE_SESSION_DATA, &in, 0);) got.push_back(in.msg.session_common_data().data());
    EXPECT_EQ(got, c.delivered);
    // The pings behind d1 and d2 are the two. The number is the same when d3 is handled first,
    // because its ping comes after the point where reading stops.
    EXPECT_EQ(server_->pings() - pings_before, 2u);
    // The drop may overtake the pongs of the frames that were read, never
    // bring one of a frame that was not.
    for (Frame f; sender->NextFrame(&f, 100);) {
      if (f.has_pong()) {
        EXPECT_LE(f.pong().seq(), 2u);
      }
    }
    SetDs({});
  }
}

// --- numbered data frames ----------------------------------------------------

// A numbered data frame at or below the highest read in its numbering (the
// pid and epoch of its connection's data-sync bind) is a copy sent again and
// is dropped before the service or the relay takes it; an unnumbered one
// never is. The sender's first connection ends (lost, or dropped by the
// kill script at its second data frame) before a second binds.
struct NumberedStep {
  // The step that first names connection 2 makes the test end the first one and bind again, so a
  // case cannot go back to 1. A seq of 0 marks a frame as unnumbered.
  int connection;  // 1 or 2
  uint64_t seq;
  const char* text;
};
// The two kill flags pick one script with different handling, so at most one may be set. Both
// epochs are given even where the steps use one connection; the second is then unused.
struct NumberedCase {
  const char* name;
  bool relay;              // the raw relay instead of the service
  bool kill_handled;       // the kill script: at the 2nd frame, handled first
  bool kill_unhandled;     // ... or discarding it
  uint64_t epochs[2];      // of the two connections' binds
  std::vector<NumberedStep> steps;
  std::vector<std::string> delivered;  // to bob, in order
  uint64_t repeats;                    // dropped as copies
};

// In "repeats" the highest number read is 2 when the copies of 2 and 1 arrive, so both are
// dropped, while the two unnumbered frames pass. In "killed_unhandled" d2 was thrown away with the
// connection, so its number must not count as read and the copy is delivered. Epoch 0 gives each
// connection a numbering of its own, so 1 is taken again on the second.
const NumberedCase kNumberedCases[] = {
    {"repeats", false, false, false, {7, 7},
     {{1, 1, "d1"}, {1, 2, "d2"}, {1, 2, "d2 again"}, {1, 1, "d1 again"}, {1, 0, "u"}, {1, 0, "u"}, {1, 3, "d3"}},
     {"d1", "d2", "u", "u", "d3"}, 2},
    {"rebound_same_epoch", false, false, false, {7, 7},
     {{1, 1, "d1"}, {1, 2, "d2"}, {2, 2, "d2 again"}, {2, 3, "d3"}}, {"d1", "d2", "d3"}, 1},
    {"rebound_new_epoch", false, false, false, {7, 8},
     {{1, 1, "d1"}, {1, 2, "d2"}, {2, 1, "e1"}, {2, 2, "e2"}}, {"d1", "d2", "e1", "e2"}, 0},
    {"epoch_0_per_connection", false, false, false, {0, 0},
     {{1, 1, "d1"}, {1, 1, "d1 again"}, {1, 2, "d2"}, {2, 1, "e1"}}, {"d1", "d2", "e1"}, 1},
    {"killed_handled", false, true, false, {7, 7},
     {{1, 1, "d1"}, {1, 2, "d2"}, {2, 2, "d2 again"}, {2, 3, "d3"}}, {"d1", "d2", "d3"}, 1},
    {"killed_unhandled", false, false, true, {7, 7},
     {{1, 1, "d1"}, {1, 2, "d2"}, {2, 2, "d2 again"}, {2, 3, "d3"}}, {"d1", "d2 again", "d3"}, 0},
    {"relay_repeats", true, false, false, {7, 7},
     {{1, 1, "d1"}, {1, 1, "d1 again"}, {1, 0, "u"}, {1, 0, "u"}, {1, 2, "d2"}}, {"d1", "u", "u", "d2"}, 1},
    {"relay_rebound_same_epoch", true, false, false, {7, 7},
     {{1, 1, "d1"}, {1, 2, "d2"}, {2, 2, "d2 again"}, {2, 3, "d3"}}, {"d1", "d2", "d3"}, 1},
    {"relay_rebound_new_epoch", true, false, false, {7, 9},
     {{1, 1, "d1"}, {1, 2, "d2"}, {2, 1, "e1"}}, {"d1", "d2", "e1"}, 0},
};

TEST_P(DsServiceTest, ANumberedFrameIsTakenOncePerNumbering) {
  for (const NumberedCase& c : kNumberedCases) {
    SCOPED_TRACE(c.name);
    // The numbering is kept per pid and epoch and the server runs through all the cases, most of
    // which use epoch 7. A shared pid would have later cases dropped as copies of earlier ones.
    const std::string pid = std::string("s-") + c.name;
    LinkTestServer::Script script;
    script.ds_service = !c.relay;
    server_->SetScript(script);
    std::shared_ptr<RawClient> bob, sender;
    uint32_t ep = 0;
    // Binds a connection of the sender: attached and in the session, or,
    // on the relay, bound (its attach confirmation taken).
    auto bind = [&](uint64_t epoch) -> std::shared_ptr<RawClient> {
      if (c.relay) {
        auto r = Connect(pid);
        if (!r || r->Bind(pid, epoch) != 0 || !r->Take(dsmsg::TYPE_ATTACH_USER_CONFIRM)) return nullptr;
        return r;
      }
      auto r = Attached(pid, nullptr, epoch);
      // Only the first bind joins. The second connection sends to the room without joining again,
      // relying on the membership that survives a lost connection, which is why the first must not
      // end with a Close frame.
      if (r && ep == 0) ep = Joined(*r, "room");
      return ep != 0 ? r : nullptr;
    };
    if (c.relay) {
      bob = Connect("bob-" + std::string(c.name));
      ASSERT_TRUE(bob && bob->Bind("bob", 0) == 0 && bob->Take(dsmsg::TYPE_ATTACH_USER_CONFIRM));
    } else {
      bob = Attached("bob-" + std::string(c.name));
      ASSERT_TRUE(bob);
      ASSERT_NE(Joined(*bob, "room"), 0u);
    }
    sender = bind(c.epochs[0]);
    ASSERT_TRUE(sender);
    if (c.kill_handled || c.kill_unhandled) {
      LinkTestServer::DsScript s;
      s.kill_pid = pid;
      s.kill_after = 2;
      s.kill_after_handling = c.kill_handled;
      // The second connection binds the same pid and sends two data frames as well. Without the
      // limit of one kill it would be cut at d3.
      s.kill_times = 1;
      SetDs(s);
    }
    const uint64_t repeats_before = server_->data_repeats();
    int on = 1;
    for (const NumberedStep& step : c.steps) {
      if (step.connection != on) {
        // Everything before is read; the first connection is lost (the
        // kill script ended it already), then the second binds.
        if (c.kill_handled || c.kill_unhandled) {
          ASSERT_TRUE(sender->WaitClosed());
        } else {
          // The fence makes sure that the server has read the frames before the connection goes.
          // Otherwise a frame lost in the close would look like one dropped as a copy.
          ASSERT_TRUE(sender->Fence());
          sender->Close();
        }
        sender = bind(c.epochs[1]);
        ASSERT_TRUE(sender);
        on = step.connection;
      }
      dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_DATA);
      m.mutable_session_common_data()->set_data(step.text);
      // On the relay ep stays 0 and bob's node id was not read, so the addresses in the envelope
      // say nothing useful there. The number goes on the link frame outside the envelope, which
      // lets both modes use the same check.
      sender->SendEnvelope(sender->Envelope(m, ep, Ep(bob->node_, ep)), 2, step.seq);
    }
    // Once the server has read the sender's frames, their copies to bob are
    // written ahead of its pong to bob's ping.
    ASSERT_TRUE(sender->Fence());
    // The order of the fences matters. If bob's went first, his pong could come before the copies
    // of the sender's last frames, and the zero-wait drain below would stop short.
    ASSERT_TRUE(bob->Fence());
    std::vector<std::string> got;
    for (DsIn in; bob->Take(dsmsg::TYPE_SESSION_DATA, &in, 0);) {
      got.push_back(in.msg.session_common_data().data());
      // The server's frames carry no number: the relay takes the sender's off.
      EXPECT_EQ(in.frame_seq, 0u) << got.back();
    }
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(server_->data_repeats() - repeats_before, c.repeats);
    SetDs({});
  }
}

// --- records, raw and mutated envelopes, hostile input -------------------------

TEST_P(DsServiceTest, EveryDecodedMessageIsRecorded) {
  auto alice = Attached("alice");
  auto bob = Attached("bob");
  ASSERT_TRUE(alice && bob);
  const uint32_t ep = Joined(*alice, "room");
  ASSERT_NE(Joined(*bob, "room"), 0u);
  // The attaches and joins have filled the record, so it is emptied here to make the broadcast
  // entry 0. The checks below work by index and depend on it.
  server_->ClearDsRecords();
  dsmsg::Message m = Msg(dsmsg::TYPE_SESSION_DATA);
  m.mutable_session_common_data()->set_data("x");
  alice->SendDs(m, ep, kDsBroadcastChannel, /*echo=*/true, /*uniform=*/true);
  ASSERT_TRUE(bob->Take(dsmsg::TYPE_SESSION_DATA));
  // Both copies are awaited before byte keeping is turned on, so the first three entries are made
  // without it, as the check for an empty envelope needs.
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SESSION_DATA));
  LinkTestServer::DsScript keep;
  keep.record_bytes = true;
  SetDs(keep);
  // These bytes cannot be parsed, so there is no type or address to note. The entry is marked
  // kNoEnvelope and keeps the bytes, as it comes after the change of script.
  alice->SendEnvelope("\xff\xff not an envelope");
  alice->SendDs(Join(*alice, "second"), kDsSwitcherEndpoint, Ep(kDsSwitcherNode, 1));
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM));

  const auto records = server_->ds_records();
  ASSERT_GE(records.size(), 5u);
  // In, out to both (echo), the unreadable bytes, the join and its answer.
  EXPECT_TRUE(records[0].from_client);
  EXPECT_EQ(records[0].pid, "alice");
  EXPECT_EQ(records[0].type, dsmsg::TYPE_SESSION_DATA);
  EXPECT_EQ(records[0].envelope_type, uint32_t(hxmsg::kData));
  EXPECT_EQ(records[0].from, Ep(alice->node_, ep));
  EXPECT_EQ(records[0].to, uint64_t(kDsBroadcastChannel));
  EXPECT_EQ(records[0].priority, 2u);
  EXPECT_TRUE(records[0].echo);
  EXPECT_TRUE(records[0].uniform);
  std::vector<std::string> out_to;
  for (size_t i = 1; i <= 2; ++i) {
    EXPECT_FALSE(records[i].from_client);
    EXPECT_EQ(records[i].type, dsmsg::TYPE_SESSION_DATA);
    out_to.push_back(records[i].pid);
  }
  // The order in which a broadcast reaches its members is not fixed by this test, so the two
  // receivers are sorted before they are compared.
  std::sort(out_to.begin(), out_to.end());
  EXPECT_EQ(out_to, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(records[0].envelope.empty());  // bytes kept only when asked
  EXPECT_EQ(records[3].type, LinkTestServer::DsRecord::kNoEnvelope);
  EXPECT_EQ(records[3].envelope, "\xff\xff not an envelope");
  // A kept envelope is the one on the wire.
  hxmsg::Message kept;
  ASSERT_TRUE(kept.ParseFromString(records[5].envelope));
  EXPECT_EQ(kept.data().to() & kNodeMask, alice->node_ & kNodeMask);
  dsmsg::Message answer;
  ASSERT_TRUE(answer.ParseFromString(kept.data().payload()));
  EXPECT_EQ(answer.join_session_confirm().session_key(), "second");
  EXPECT_EQ(records[4].type, dsmsg::TYPE_JOIN_SESSION);
  EXPECT_EQ(records[4].to, Ep(kDsSwitcherNode, 1));
  EXPECT_EQ(records[5].type, dsmsg::TYPE_JOIN_SESSION_CONFIRM);
  EXPECT_EQ(records[5].pid, "alice");
}

TEST_P(DsServiceTest, RawAndMutatedEnvelopes) {
  auto alice = Attached("alice");
  ASSERT_TRUE(alice);
  dsmsg::Message status = Msg(dsmsg::TYPE_SERVICE_STATUS);
  status.mutable_service_status()->set_status(3);
  hxmsg::Message hx;
  hx.set_type(hxmsg::kData);
  // Alice has no session at endpoint 9. A raw send must still go out untouched, because it passes
  // over the service's routing and picks the connection by pid alone.
  hx.mutable_data()->set_to(Ep(alice->node_, 9));
  status.SerializeToString(hx.mutable_data()->mutable_payload());
  const std::string raw = hx.SerializeAsString();
  ASSERT_TRUE(server_->DsSendRaw("alice", raw, 4));
  DsIn in;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_SERVICE_STATUS, &in));
  EXPECT_EQ(in.envelope, raw);
  EXPECT_EQ(in.frame_priority, 4u);
  EXPECT_FALSE(server_->DsSendRaw("nobody", raw, 0));

  // Every envelope the service sends passes the script's mutation.
  LinkTestServer::DsScript s;
  s.mutate = [](std::string* envelope) {
    hxmsg::Message m;
    if (!m.ParseFromString(*envelope)) return;
    // Bit 8 is the lowest bit above the endpoint byte, so flipping it changes alice's number from
    // 1 to 0 and leaves the endpoint alone. The raw client reads it regardless, which lets the
    // test compare the address with the same flip applied.
    m.mutable_data()->set_to(m.data().to() ^ 0x100);  // another terminal
    *envelope = m.SerializeAsString();
  };
  SetDs(s);
  alice->Request(Join(*alice, "room"));
  DsIn mutated;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM, &mutated));
  EXPECT_EQ(mutated.data.to(), Ep(alice->node_, 1) ^ 0x100);
}

TEST_P(DsServiceTest, HostileInputIsDroppedAndTheServiceGoesOn) {
  auto alice = Attached("alice");
  auto quiet = Connect("quiet");  // hello only, no data-sync bind
  ASSERT_TRUE(alice && quiet);
  struct Case {
    const char* name;
    std::string envelope;
  };
  hxmsg::Message ping;
  ping.set_type(hxmsg::kPing);
  hxmsg::Message bad_payload;
  bad_payload.set_type(hxmsg::kData);
  // The sender's address is alice's real one at the switcher endpoint, so the unreadable payload
  // is the only thing wrong. The envelope for the unknown server does the same, so that each case
  // is dropped for the reason it names.
  bad_payload.mutable_data()->set_from(alice->node_ | 1);
  bad_payload.mutable_data()->set_to(Ep(kDsSwitcherNode, 1));
  bad_payload.mutable_data()->set_payload("\x12\xff\xff");
  dsmsg::Message odd = Msg(dsmsg::TYPE_KICK_USER);
  hxmsg::Message unknown_server;
  unknown_server.set_type(hxmsg::kData);
  unknown_server.mutable_data()->set_from(alice->node_ | 1);
  // The number differs from the switcher's node only in the field above bit 30, 7 in place of 1.
  // It has the form of a server node but is not one the service answers for.
  unknown_server.mutable_data()->set_to(Ep((uint64_t{1} << 41) | (uint64_t{7} << 30), 1));
  Join(*alice, "room").SerializeToString(unknown_server.mutable_data()->mutable_payload());
  const Case cases[] = {
      {"not protobuf", std::string("\xff\xff\xff\xff", 4)},
      {"empty", ""},
      {"ping envelope", ping.SerializeAsString()},
      {"payload not dsmsg", bad_payload.SerializeAsString()},
      {"unexpected request type", alice->Envelope(odd, 1, Ep(kDsSwitcherNode, 1))},
      {"request to an unknown server node", unknown_server.SerializeAsString()},
      {"invalid node id as destination", alice->Envelope(Join(*alice, "room"), 1, 0x0000030000000000ull)},
      {"request for an endpoint without a session", alice->Envelope(Cmd("c", 1, true, false, 0), 77,
                                                                    Ep(kDsSwitcherNode, 77))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alice->SendEnvelope(c.envelope);
    // The same bytes also come from a connection that has said hello but never bound, so the
    // service meets them without an attached pid behind them.
    quiet->SendEnvelope(c.envelope);
  }
  // Several of the cases contain a valid join with a bad address. A confirmation or a member in
  // "room" would mean that the address was not checked before the request was carried out.
  EXPECT_FALSE(Arrived(*alice, *alice, dsmsg::TYPE_JOIN_SESSION_CONFIRM));
  EXPECT_TRUE(server_->ds_members(kType, "room").empty());
  // Still serving both.
  EXPECT_NE(Joined(*alice, "room"), 0u);
  // Both connections must still be open: bad input costs the sender the message, not the link.
  EXPECT_EQ(server_->open(), 2);
}

TEST_P(DsServiceTest, SessionEndpointsEndAtTheEndpointByte) {
  auto alice = Attached("alice");
  ASSERT_TRUE(alice);
  // Endpoints 2 to 255: 254 sessions; the next is refused, not given an
  // endpoint that would not fit the address's low byte.
  for (int i = 0; i < 254; ++i) {
    alice->Request(Join(*alice, "s" + std::to_string(i)));
    DsIn in;
    ASSERT_TRUE(alice->Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM, &in)) << i;
    // The endpoints are handed out without gaps, s0 getting 2 and s253 getting 255, the largest
    // value the address's low byte can hold.
    ASSERT_EQ(in.msg.join_session_confirm().endpoint_id(), i + 2);
  }
  alice->Request(Join(*alice, "one too many"));
  DsIn refused;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM, &refused));
  EXPECT_EQ(refused.msg.join_session_confirm().result(), uint32_t(kDsFull));
  EXPECT_EQ(server_->ds_endpoint(kType, "one too many"), 0u);
  // Told to reuse, a closed session's endpoint serves the next one.
  LinkTestServer::DsScript s;
  s.reuse_endpoints = true;
  SetDs(s);
  alice->Request(Close("s7"));
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_CLOSE_SESSION_CONFIRM));
  alice->Request(Join(*alice, "one too many"));
  DsIn again;
  ASSERT_TRUE(alice->Take(dsmsg::TYPE_JOIN_SESSION_CONFIRM, &again));
  EXPECT_EQ(again.msg.join_session_confirm().result(), 0u);
  // Session s7 had endpoint 7 + 2 = 9. It is the only free one, so the join that was refused
  // before must now get exactly this number.
  EXPECT_EQ(again.msg.join_session_confirm().endpoint_id(), 9);
}

// A client let go while its worker is inside one of its callbacks: the
// last release ends it there and then (its worker and the transport's
// threads joined), rather than the callback's end on the worker, with the
// owner gone on (into a process's exit, beside the client's threads).
TEST_P(DsServiceTest, AClientLetGoInACallbackEndsWithTheRelease) {
  auto alice = Attached("alice");
  ASSERT_TRUE(alice);
  // Both threads share the gate through a shared_ptr that the callback captures. It stays valid
  // even if the callback were to run on after the test had returned.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false, let_go = false, returned = false;
  };
  auto gate = std::make_shared<Gate>();
  alice->SetOnData([gate](const Frame&) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // Later frames, such as the snapshot behind the confirmation, return at once. Only the first
    // call is held, so the release has a single callback to wait for.
    if (gate->inside) return;
    gate->inside = true;
    gate->cv.notify_all();
    // The limit of 5 seconds keeps a failed test from hanging: if the main thread gives up before
    // opening the gate, the callback still ends.
    gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->let_go; });
    // The lock is let go for the sleep so that the check of returned can run in the meantime. A
    // release that did not wait would then find it false; with the lock held, the check would
    // block until it was true and prove nothing.
    lock.unlock();
    // Long past a release that did not wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lock.lock();
    gate->returned = true;
  });
  alice->Request(Join(*alice, "room"));  // its confirmation is a data frame
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(3), [&] { return gate->inside; }));
    gate->let_go = true;
    gate->cv.notify_all();
  }
  // The fixture's reference has to go first. Otherwise the reset on the next line would not be the
  // last release, and the client would live on until TearDown.
  clients_.clear();
  alice.reset();
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    EXPECT_TRUE(gate->returned) << "the release did not wait for the callback";
  }
  EXPECT_FALSE(ThreadNamedStaysListed("ds-raw-client", 50)) << "the client's worker outlived its release";
}

TEST(DsServiceIdentityTest, TheHelloTokenNamesTheParticipant) {
  struct Case {
    const char* name;
    std::string token;
    std::string id, uid, nick;
  };
  std::string url_safe = Base64(R"({"tokenId":"t?>","user":"u"})");  // '?>' makes '/' and '+' appear
  // This turns standard Base64 into the URL-safe alphabet. The token id is chosen so that both
  // replaced characters occur, and the decoder has to give back the same id.
  for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  std::string unpadded = Base64(R"({"tokenId":"t1"})");
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // A token that cannot be decoded into JSON with a tokenId string is taken whole as the id, with
  // no uid or name. The plain-ticket row of the bind test relies on that. A number as tokenId
  // counts as none, so the id is then the Base64 text itself.
  const Case cases[] = {
      {"full token", TokenOf("p1"), "p1", "u-p1", "Nick p1"},
      {"url-safe alphabet", url_safe, "t?>", "u", ""},
      {"no padding", unpadded, "t1", "", ""},
      {"JSON without tokenId", Base64(R"({"user":"u"})"), Base64(R"({"user":"u"})"), "", ""},
      {"tokenId not a string", Base64(R"({"tokenId":7})"), Base64(R"({"tokenId":7})"), "", ""},
      {"not Base64", "a ticket", "a ticket", "", ""},
      {"empty", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto identity = LinkServerCore::IdentityOfToken(c.token);
    EXPECT_EQ(identity.id, c.id);
    EXPECT_EQ(identity.uid, c.uid);
    EXPECT_EQ(identity.name, c.nick);
  }
}

TEST(DsServiceFrameTest, DataFramesAreTheFrameCodecsBytes) {
  struct Case {
    uint32_t priority;
    size_t size;
  };
  // The sizes lie on both sides of the points where protobuf's length prefix grows: 127 fits in
  // one byte and 128 takes two, 16383 still takes two and 16384 three. An encoder written by hand
  // goes wrong there first, so equality with EncodeFrame is checked at these points.
  const Case cases[] = {{0, 0}, {2, 0}, {0, 1}, {1, 127}, {2, 128}, {300, 16383}, {4294967295u, 16384}, {2, 70000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.priority) + "/" + std::to_string(c.size));
    Frame f;
    f.mutable_data()->set_priority(c.priority);
    f.mutable_data()->set_payload(std::string(c.size, 'e'));
    EXPECT_EQ(DataFrameBytes(c.priority, std::string(c.size, 'e')), mvx::link::EncodeFrame(f));
  }
}

// Each row of kLinkRows runs the fixture's tests once over its transport, with the row's name in
// the test name. RoutingTest is a suite of its own and needs its own line: deriving from
// DsServiceTest gives it the helpers but not that suite's tests.
INSTANTIATE_TEST_SUITE_P(Transports, DsServiceTest, ::testing::ValuesIn(kLinkRows), LinkRowName());
INSTANTIATE_TEST_SUITE_P(Transports, RoutingTest, ::testing::ValuesIn(kLinkRows), LinkRowName());

}  // namespace
}  // namespace vela::testing
