// One-to-one calls end to end over the loopback signalling relay
// (testing/signal_fixture/p2p_relay.js): each party's devices run in a peer
// process of this program (p2p_call_e2e_peer.h) as signalling clients over
// the real dialog and transaction layers, each on its own socket.io
// transport, with signalling timers short enough for keepalive and expiry
// to happen within seconds. The test drives them, then checks the relay's
// record of every message and the events each device reported. The
// program's main starts peer mode when the test asks for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "sdk/p2p/signaling/p2p_call_e2e_peer.h"
#include "sdk/p2p/signaling/signaling_message.h"
#include "testing/p2p_signaling/message_json.h"
#include "testing/p2p_signaling/p2p_relay_process.h"
#include "testing/peer_process/peer_event_log.h"
#include "testing/peer_process/peer_process.h"

namespace zuv::p2p::e2e {
namespace {

using vela::testing::PeerEventLog;
using vela::testing::PeerProcess;
using zuv::p2p::testing::P2pRelayProcess;

constexpr int kEventMs = 15000;
constexpr int kCommandMs = 15000;

// The signalling timers of every device (ms): retransmissions from 250 ms
// capped at timer_2, keepalive every timer_m, expiry timer_n after the
// last refresh, hang-up messages deliverable for hangup_msg_ttl.
constexpr int kTimer2Ms = 1000;
constexpr int kTimerMMs = 1000;
constexpr int kTimerNMs = 4000;
constexpr int kHangupTtlMs = 4000;

std::string SignalingSection() {
  return R"("p2pSignalingConfig":{"timer_1_ms":250,"timer_2_ms":)" + std::to_string(kTimer2Ms) +
         R"(,"timer_a_initial_ms":250,"timer_b_ms":20000,"timer_d_ms":3000,"timer_e_initial_ms":250,)"
         R"("timer_f_ms":5000,"timer_g_initial_ms":250,"timer_h_ms":3000,"timer_i_ms":2000,"timer_j_ms":3000,)"
         R"("timer_k_ms":2000,"timer_m_ms":)" +
         std::to_string(kTimerMMs) + R"(,"timer_n_ms":)" + std::to_string(kTimerNMs) +
         R"(,"hangup_msg_ttl":)" + std::to_string(kHangupTtlMs) + "}";
}

// A configuration listing bob's devices as the callee's.
std::string WithBobsDevices(const std::vector<std::string>& dids) {
  std::string peers;
  for (const std::string& did : dids) {
    if (!peers.empty()) peers += ",";
    peers += R"({"uid":"bob","domain":"example","did":")" + did + R"("})";
  }
  return "{" + SignalingSection() + R"(,"p2pCalleeConfig":{"peers":[)" + peers + "]}}";
}

std::string SignalingOnly() { return "{" + SignalingSection() + "}"; }

// One message of the relay's record, decoded.
struct Routed {
  double at_ms = 0;
  std::string sender;  // did
  SignalingMessage m;
  std::vector<std::string> delivered_to;
  std::string error;
};

bool IsRequest(const Routed& r, const char* method) {
  return r.m.type == SIGNALING_TYPE_REQUEST && r.m.method == method;
}
bool IsResponse(const Routed& r, const char* method, int32_t status) {
  return r.m.type == SIGNALING_TYPE_RESPONSE && r.m.method == method && r.m.status_code == status;
}

std::vector<Routed> Select(const std::vector<Routed>& all, const std::function<bool(const Routed&)>& keep) {
  std::vector<Routed> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), keep);
  return out;
}

std::set<std::string> Dids(const std::vector<std::string>& dids) { return {dids.begin(), dids.end()}; }

int StatusId(const std::string& status_json) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  if (!reader->parse(status_json.data(), status_json.data() + status_json.size(), &v, &errors)) return -1;
  return v["status_id"].asInt();
}

class P2pCallE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!P2pRelayProcess::Available(&why)) GTEST_SKIP() << why;
    relay_ = std::make_unique<P2pRelayProcess>();
    ASSERT_GT(relay_->port(), 0) << "the relay did not start";
  }

  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "events: " << log_.All();
      for (const Routed& r : Record()) {
        ADD_FAILURE() << r.at_ms << " " << r.sender << " -> " << JoinDids(r.delivered_to) << ": "
                      << SignalingMessageToString(r.m) << (r.error.empty() ? "" : " error " + r.error);
      }
    }
    for (auto& [name, p] : processes_) EXPECT_TRUE(p->Quit()) << name << " did not end cleanly";
    processes_.clear();
    relay_.reset();
  }

  static std::string JoinDids(const std::vector<std::string>& dids) {
    std::string s;
    for (const auto& d : dids) s += (s.empty() ? "" : ",") + d;
    return s;
  }

  // A device in the peer process `process` (started on first use).
  void AddDevice(const std::string& process, const std::string& device, const std::string& uid,
                 const std::string& did, const std::string& config) {
    auto& p = processes_[process];
    if (!p) {
      std::string why;
      p = PeerProcess::Start({std::string(kPeerModeEnv) + "=1"}, [this](const std::string& e) { log_.Add(e); },
                             nullptr, &why);
      ASSERT_TRUE(p) << why;
      ASSERT_TRUE(p->WaitEvent("ready", kEventMs)) << process << " did not start";
    }
    device_process_[device] = process;
    ASSERT_EQ(p->Call("device " + device + " " + uid + " example " + did + " " + relay_->uri() + " " + Word(config),
                      kCommandMs),
              "ok")
        << device;
  }

  // `command` for `device` with `args`; its answer must be "ok".
  void Do(const std::string& device, const std::string& command, const std::string& args = "") {
    ASSERT_EQ(processes_.at(device_process_.at(device))
                  ->Call(command + " " + device + (args.empty() ? "" : " " + args), kCommandMs),
              "ok")
        << command << " " << device << " " << args;
  }

  // The index of the event starting with `prefix` (the `n`th), -1 when it
  // did not come.
  int Await(const std::string& prefix, int n = 1, int timeout_ms = kEventMs) {
    const int i = log_.WaitFor(prefix, timeout_ms, n);
    EXPECT_GE(i, 0) << "no event " << prefix << " (#" << n << ")";
    return i;
  }

  // Alice's call to bob established with bob's device `answering`: invite,
  // accept, confirm.
  void Establish(const std::string& caller, const std::string& call_id, const std::string& answering) {
    Do(caller, "make", call_id + " bob example - " + Word("offer of " + call_id) + " - 0 0");
    Await(answering + " OnIncomingCall " + call_id + " " + caller);
    Do(answering, "accept", call_id + " " + Word("answer of " + call_id) + " 0 0");
    Await(caller + " OnCalleeAccept " + call_id + " " + answering + " " + Word("answer of " + call_id));
    Do(caller, "confirm", call_id);
    Await(answering + " OnCallerConfirmed " + call_id + " " + caller);
  }

  std::vector<Routed> Record() {
    std::vector<Routed> out;
    for (const P2pRelayProcess::Entry& e : relay_->Record()) {
      Routed r;
      r.at_ms = e.at_ms;
      r.sender = e.sender.did;
      std::optional<SignalingMessage> m = zuv::p2p::testing::SignalingMessageFromJson(e.message);
      EXPECT_TRUE(m.has_value()) << e.message.toStyledString();
      if (m) r.m = *m;
      r.delivered_to = e.delivered_to;
      r.error = e.error;
      out.push_back(std::move(r));
    }
    return out;
  }

  // The record once `done` holds for it (an event a device reported can
  // come before the message it sent at that moment reached the relay).
  std::vector<Routed> AwaitRecord(const std::function<bool(const std::vector<Routed>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventMs);
    for (;;) {
      std::vector<Routed> all = Record();
      if (done(all)) return all;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the relay's record never got what was awaited";
        return all;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static std::function<bool(const std::vector<Routed>&)> Has(std::function<bool(const Routed&)> match) {
    return [match](const std::vector<Routed>& all) { return std::any_of(all.begin(), all.end(), match); };
  }

  // Keepalives from `did` between two instants of the relay's clock: at
  // least two, spaced by timer_m, each answered 200.
  void ExpectKeepalivesEvery(const std::vector<Routed>& all, const std::string& did, double from_ms, double to_ms) {
    SCOPED_TRACE("keepalives of " + did);
    const auto sent = Select(all, [&](const Routed& r) {
      return IsRequest(r, kMethodKeepalive) && r.sender == did && r.at_ms >= from_ms && r.at_ms <= to_ms;
    });
    ASSERT_GE(sent.size(), 2u);
    std::vector<double> gaps;
    for (size_t i = 1; i < sent.size(); ++i) {
      // A copy repeated by its transaction has the key of the one before.
      if (sent[i].m.cseq == sent[i - 1].m.cseq) continue;
      gaps.push_back(sent[i].at_ms - sent[i - 1].at_ms);
    }
    ASSERT_FALSE(gaps.empty());
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps.front(), kTimerMMs - 100);
    EXPECT_GE(gaps[gaps.size() / 2], kTimerMMs * 0.95);
    EXPECT_LE(gaps[gaps.size() / 2], kTimerMMs * 1.3);
    for (const Routed& k : sent) {
      EXPECT_FALSE(Select(all, [&](const Routed& r) {
                     return IsResponse(r, kMethodKeepalive, 200) && MakeTransactionKey(r.m) == MakeTransactionKey(k.m);
                   }).empty())
          << "keepalive " << k.m.cseq << " unanswered";
    }
  }

  std::unique_ptr<P2pRelayProcess> relay_;
  PeerEventLog log_;
  std::map<std::string, std::unique_ptr<PeerProcess>> processes_;
  std::map<std::string, std::string> device_process_;
};

// Alice calls bob, whose three devices are listed for him. bob-c comes
// late: the INVITE repeats until all three rang. bob-b answers; alice
// confirms and cancels the two others, which answer and end; candidates,
// mute status and a message with its answer cross; keepalives flow both
// ways; alice hangs up.
TEST_F(P2pCallE2eTest, WholeCallToThreeDevicesOfTheCallee) {
  const std::string config = WithBobsDevices({"bob-a", "bob-b", "bob-c"});
  AddDevice("alice", "alice-1", "alice", "alice-1", config);
  AddDevice("bob", "bob-a", "bob", "bob-a", SignalingOnly());
  AddDevice("bob", "bob-b", "bob", "bob-b", SignalingOnly());
  const auto made = std::chrono::steady_clock::now();
  Do("alice-1", "make", "call-1 bob example - " + Word("offer") + " " + Word("from alice") + " 0 0");
  Await("alice-1 result MakeCall call-1 ok");
  for (const char* did : {"bob-a", "bob-b"}) {
    Await(std::string(did) + " OnIncomingCall call-1 alice-1 - - " + Word("offer") + " " + Word("from alice"));
    Await(std::string("alice-1 OnCalleeRing call-1 ") + did);
  }
  // Past the first INVITE's ttl (timer_2) before bob-c is there at all.
  std::this_thread::sleep_until(made + std::chrono::milliseconds(kTimer2Ms + 500));
  AddDevice("bob", "bob-c", "bob", "bob-c", SignalingOnly());
  Await("bob-c OnIncomingCall call-1 alice-1");
  Await("alice-1 OnCalleeRing call-1 bob-c");
  // Two retransmission caps: any INVITE still repeating would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTimer2Ms));

  Do("bob-b", "accept", "call-1 " + Word("answer") + " 0 0");
  Await("alice-1 OnCalleeAccept call-1 bob-b " + Word("answer"));
  Do("alice-1", "confirm", "call-1");
  Await("bob-b OnCallerConfirmed call-1 alice-1");
  for (const char* did : {"bob-a", "bob-c"}) {
    Await(std::string(did) + " OnHangup call-1 alice-1 6548701 -");
    Await(std::string(did) + " OnTerminated");
  }

  Do("alice-1", "update", "call-1 0 " + Word("candidate:1 1 udp 1 127.0.0.1 5000 typ host"));
  Await("bob-b OnSessionUpdate call-1 alice-1 0 " + Word("candidate:1 1 udp 1 127.0.0.1 5000 typ host"));
  Do("bob-b", "update", "call-1 1 " + Word("candidate:2"));
  Await("alice-1 OnSessionUpdate call-1 bob-b 1 " + Word("candidate:2"));
  Do("alice-1", "status", "call-1 1 0");
  Await("bob-b OnRemoteStatusChanged call-1 1 0");
  Do("bob-b", "status", "call-1 0 1");
  Await("alice-1 OnRemoteStatusChanged call-1 0 1");

  Do("alice-1", "message", "call-1 " + Word("text/plain") + " " + Word("hello bob"));
  const int sent_at = Await("alice-1 result SendCustomMessage call-1 ok ");
  ASSERT_GE(sent_at, 0);
  const std::string message_id = Unword(log_.At(sent_at).substr(log_.At(sent_at).rfind(' ') + 1));
  EXPECT_EQ(message_id.rfind("call-1@alice-1#", 0), 0u) << message_id;
  Await("bob-b OnReceiveCustomMessage call-1 " + Word(message_id) + " " + Word("text/plain") + " " + Word("hello bob"));
  Do("bob-b", "respond", Word(message_id) + " " + Word("text/plain") + " " + Word("hi alice"));
  Await("bob-b result RespondCustomMessage " + Word(message_id) + " ok");
  Await("alice-1 OnReceiveCustomMessageResponse " + Word(message_id) + " " + Word("text/plain") + " " +
        Word("hi alice"));

  // Keepalives for a few intervals, then the bye.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTimerMMs + 500));
  Do("alice-1", "hangup", "call-1 1234 0");
  Await("alice-1 result Hangup call-1 ok");
  Await("bob-b OnHangup call-1 alice-1 1234 -");
  Await("alice-1 OnTerminated");
  Await("bob-b OnTerminated");
  EXPECT_EQ(log_.Count("alice-1 OnHangup"), 0) << "the cancelled devices' answers do not end alice's call";
  for (const char* did : {"bob-a", "bob-b", "bob-c"}) {
    EXPECT_EQ(log_.Count(std::string(did) + " OnIncomingCall call-1"), 1) << did << ": repeated INVITEs are absorbed";
  }

  const std::vector<Routed> all =
      AwaitRecord(Has([](const Routed& r) { return IsResponse(r, kMethodBye, 200) && r.sender == "bob-b"; }));
  for (const Routed& r : all) EXPECT_TRUE(r.error.empty()) << r.error;

  // The INVITE repeated until bob-c's first 180 and not after it.
  const auto invites = Select(all, [](const Routed& r) { return IsRequest(r, kMethodInvite); });
  const auto rings_c = Select(all, [](const Routed& r) { return IsResponse(r, kMethodInvite, 180) && r.sender == "bob-c"; });
  ASSERT_GE(invites.size(), 3u);
  ASSERT_FALSE(rings_c.empty());
  EXPECT_EQ(Dids(invites.front().delivered_to), (std::set<std::string>{"bob-a", "bob-b"}));
  EXPECT_TRUE(std::any_of(invites.begin(), invites.end(),
                          [](const Routed& r) { return Dids(r.delivered_to).count("bob-c") > 0; }));
  const double first_ring_c = rings_c.front().at_ms;
  const auto after = Select(invites, [&](const Routed& r) { return r.at_ms > first_ring_c; });
  EXPECT_LE(after.size(), 1u) << "INVITEs after every device rang";
  for (const Routed& r : after) EXPECT_LT(r.at_ms, first_ring_c + kTimer2Ms);
  for (const Routed& r : invites) {
    EXPECT_EQ(r.m.to.did, "");
    EXPECT_EQ(SignalingRouteFromJson(r.m.route).ttl, kTimer2Ms);
  }

  // The cancels of the others: one per other listed device, reason
  // 6548701, the answering device excluded; each answered 200 and its
  // INVITE 487 with the cancel's reason.
  const auto cancels = Select(all, [](const Routed& r) { return IsRequest(r, kMethodCancel); });
  std::set<std::string> cancelled;
  for (const Routed& c : cancels) {
    cancelled.insert(c.m.to.did);
    EXPECT_EQ(c.sender, "alice-1");
    EXPECT_EQ(c.m.reason_code, kReasonCancelOthers);
    EXPECT_EQ(SignalingRouteFromJson(c.m.route).exclude_device_ids, std::vector<std::string>{"bob-b"});
    EXPECT_EQ(Dids(c.delivered_to), std::set<std::string>{c.m.to.did});
  }
  EXPECT_EQ(cancelled, (std::set<std::string>{"bob-a", "bob-c"}));
  for (const char* did : {"bob-a", "bob-c"}) {
    SCOPED_TRACE(did);
    EXPECT_FALSE(Select(all, [&](const Routed& r) { return IsResponse(r, kMethodCancel, 200) && r.sender == did; })
                     .empty());
    const auto terminated =
        Select(all, [&](const Routed& r) { return IsResponse(r, kMethodInvite, 487) && r.sender == did; });
    ASSERT_FALSE(terminated.empty());
    EXPECT_EQ(terminated.front().m.reason_code, kReasonCancelOthers);
    EXPECT_EQ(terminated.front().m.status_msg, "Request Terminated");
  }
  EXPECT_TRUE(Select(all, [](const Routed& r) { return IsRequest(r, kMethodCancel) && r.m.to.did == "bob-b"; })
                  .empty());

  // bob-b's 200 and alice's ACK to it.
  const auto answers = Select(all, [](const Routed& r) { return IsResponse(r, kMethodInvite, 200); });
  ASSERT_FALSE(answers.empty());
  for (const Routed& a : answers) EXPECT_EQ(a.sender, "bob-b");
  const auto acks = Select(all, [](const Routed& r) { return IsRequest(r, kMethodAck); });
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.front().m.to.did, "bob-b");
  EXPECT_EQ(acks.front().m.cseq, invites.front().m.cseq);
  EXPECT_EQ(Dids(acks.front().delivered_to), std::set<std::string>{"bob-b"});

  // Updates: the two candidates and the two statuses, each answered 200.
  const auto updates = Select(all, [](const Routed& r) { return IsRequest(r, kMethodUpdate); });
  std::set<std::string> actions;
  for (const Routed& u : updates) {
    actions.insert(u.sender + " " + GetSignalingHeader(u.m.headers, kHeaderUpdateAction));
    EXPECT_FALSE(Select(all, [&](const Routed& r) {
                   return IsResponse(r, kMethodUpdate, 200) && MakeTransactionKey(r.m) == MakeTransactionKey(u.m);
                 }).empty());
  }
  EXPECT_EQ(actions, (std::set<std::string>{"alice-1 add_candidate", "bob-b remove_candidate", "alice-1 status",
                                            "bob-b status"}));

  // The message and its 200 share the message id.
  const auto messages = Select(all, [](const Routed& r) { return IsRequest(r, kMethodMessage); });
  const auto message_answers = Select(all, [](const Routed& r) { return IsResponse(r, kMethodMessage, 200); });
  ASSERT_FALSE(messages.empty());
  ASSERT_FALSE(message_answers.empty());
  EXPECT_EQ(MakeTransactionKey(messages.front().m), message_id);
  EXPECT_EQ(MakeTransactionKey(message_answers.front().m), message_id);
  EXPECT_EQ(GetSignalingHeader(message_answers.front().m.headers, kHeaderContent), "hi alice");

  // Keepalives both ways while established, then the bye with the
  // hang-up's reason and ttl, answered 200.
  const double established = answers.front().at_ms;
  const auto byes = Select(all, [](const Routed& r) { return IsRequest(r, kMethodBye); });
  ASSERT_FALSE(byes.empty());
  EXPECT_EQ(byes.front().sender, "alice-1");
  EXPECT_EQ(byes.front().m.reason_code, 1234);
  EXPECT_EQ(SignalingRouteFromJson(byes.front().m.route).ttl, kHangupTtlMs);
  EXPECT_EQ(Dids(byes.front().delivered_to), std::set<std::string>{"bob-b"});
  EXPECT_FALSE(Select(all, [](const Routed& r) { return IsResponse(r, kMethodBye, 200) && r.sender == "bob-b"; })
                   .empty());
  ExpectKeepalivesEvery(all, "alice-1", established, byes.front().at_ms);
  ExpectKeepalivesEvery(all, "bob-b", established, byes.front().at_ms);
}

// Two calls at once to one device: the caller of the second call counts
// its status ids from 1 while the first caller's are higher already; each
// call's statuses are taken by the ids of that call.
TEST_F(P2pCallE2eTest, TwoCallsAtOnceKeepTheirOwnStatusIds) {
  AddDevice("alice", "alice-1", "alice", "alice-1", SignalingOnly());
  AddDevice("carol", "carol-1", "carol", "carol-1", SignalingOnly());
  AddDevice("bob", "bob-b", "bob", "bob-b", SignalingOnly());
  Establish("alice-1", "call-a", "bob-b");
  Establish("carol-1", "call-c", "bob-b");

  const struct Step {
    const char* device;
    const char* call_id;
    const char* flags;
    const char* hears;
  } steps[] = {
      {"alice-1", "call-a", "1 0", "bob-b"},  {"alice-1", "call-a", "0 0", "bob-b"},
      {"alice-1", "call-a", "1 1", "bob-b"},  {"carol-1", "call-c", "1 0", "bob-b"},
      {"alice-1", "call-a", "0 1", "bob-b"},  {"bob-b", "call-a", "1 1", "alice-1"},
      {"bob-b", "call-c", "0 1", "carol-1"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.device) + " " + s.call_id + " " + s.flags);
    Do(s.device, "status", std::string(s.call_id) + " " + s.flags);
    Await(std::string(s.device) + " result UpdateSessionStatus " + s.call_id + " ok");
    Await(std::string(s.hears) + " OnRemoteStatusChanged " + s.call_id + " " + s.flags);
  }
  EXPECT_EQ(log_.Count("bob-b OnRemoteStatusChanged call-a"), 4);
  EXPECT_EQ(log_.Count("bob-b OnRemoteStatusChanged call-c"), 1);

  // The ids each manager sent, in order.
  std::map<std::string, std::vector<int>> ids;
  for (const Routed& r : AwaitRecord(Has([](const Routed& r) {
         return IsResponse(r, kMethodUpdate, 200) && r.sender == "carol-1";
       }))) {
    if (IsRequest(r, kMethodUpdate) && GetSignalingHeader(r.m.headers, kHeaderUpdateAction) == "status") {
      std::vector<int>& sent = ids[r.sender];
      const int id = StatusId(GetSignalingHeader(r.m.headers, kHeaderUpdatePayload));
      if (sent.empty() || sent.back() != id) sent.push_back(id);  // a repeated copy
    }
  }
  EXPECT_EQ(ids["alice-1"], (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ids["carol-1"], (std::vector<int>{1}));
  EXPECT_EQ(ids["bob-b"], (std::vector<int>{1, 2}));

  Do("alice-1", "hangup", "call-a 0 0");
  const int first = Await("bob-b OnHangup call-a alice-1 0 -");
  Do("carol-1", "hangup", "call-c 0 0");
  const int second = Await("bob-b OnHangup call-c carol-1 0 -");
  const int terminated = Await("bob-b OnTerminated");
  EXPECT_GT(terminated, std::max(first, second)) << "bob-b ended while a call was still up";
}

// An established call whose peer falls silent ends by expiry: between
// timer_n and timer_n + 500 ms after the peer's last keepalive, with a bye
// of reason 6560199 and OnHangup "Dialog expired".
TEST_F(P2pCallE2eTest, AnEstablishedCallExpiresWhenThePeerFallsSilent) {
  AddDevice("alice", "alice-1", "alice", "alice-1", SignalingOnly());
  AddDevice("bob", "bob-b", "bob", "bob-b", SignalingOnly());
  Establish("alice-1", "call-x", "bob-b");
  // A keepalive of bob's reached alice, then bob goes without a word.
  AwaitRecord(Has([](const Routed& r) {
    return IsRequest(r, kMethodKeepalive) && r.sender == "bob-b" && !r.delivered_to.empty();
  }));
  Do("bob-b", "drop");
  Await("alice-1 OnHangup call-x bob-b 6560199 " + Word("Dialog expired"), 1, kTimerNMs + kEventMs);
  Await("alice-1 OnTerminated");

  const std::vector<Routed> all =
      AwaitRecord(Has([](const Routed& r) { return IsRequest(r, kMethodBye) && r.sender == "alice-1"; }));
  const auto from_bob =
      Select(all, [](const Routed& r) { return IsRequest(r, kMethodKeepalive) && r.sender == "bob-b"; });
  const auto byes = Select(all, [](const Routed& r) { return IsRequest(r, kMethodBye) && r.sender == "alice-1"; });
  ASSERT_FALSE(from_bob.empty());
  ASSERT_FALSE(byes.empty());
  EXPECT_EQ(byes.front().m.reason_code, kReasonDialogExpired);
  EXPECT_EQ(SignalingRouteFromJson(byes.front().m.route).ttl, kHangupTtlMs);
  const double silent_for = byes.front().at_ms - from_bob.back().at_ms;
  // The relay stamps both; alice's refresh came a little after bob's
  // keepalive passed the relay, and her check a little after its time.
  EXPECT_GE(silent_for, kTimerNMs - 20);
  EXPECT_LE(silent_for, kTimerNMs + 500 + 1000);
}

}  // namespace
}  // namespace zuv::p2p::e2e

int main(int argc, char** argv) {
  if (getenv(zuv::p2p::e2e::kPeerModeEnv)) return zuv::p2p::e2e::RunP2pCallPeer();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
