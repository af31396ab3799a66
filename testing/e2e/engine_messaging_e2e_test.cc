// Real-time messaging end to end: alice and bob, engines in peer processes
// of their own, joined over the conference-over-link stage
// (testing/e2e/engine_messaging_stage.h), meet in a messaging session and
// exchange data and properties through the public C++ API and, once, the C
// API; a killed link, server rejoins with a new identity and a new channel
// join are survived; Destroy with deliveries in flight calls nothing
// afterwards; the engines' logs hold none of the payloads and property
// values.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "testing/e2e/engine_messaging_stage.h"

namespace vela::messaging_e2e {
namespace {

constexpr char kSession[] = "s1";
// The default largest payload ("rtmConfig" sets no other).
constexpr size_t kMaxMsgLen = 32768;

// Server settings of the case whose link server goes: the heartbeat counts
// as lost after 2 s of silence, the transports are given up after 3 s, the
// migration's connection time-out is 2.5 s.
const std::string kQuickReconnect =
    R"("signalConfig":{"detectHeartbeatTimeoutInterval":250,"maxHeartbeatTimeoutTimeMs":2000,)"
    R"("clientTransactionOptions":{"intervals":[500,500,500,500,500],"lifeTime":2500,"waitFinishTime":500}},)"
    R"("signalTrialConfig":{"maxReconnectTimeoutMs":3000})";

class MessagingE2eTest : public ::testing::Test {
 protected:
  // A stage on WSS or QUIC; skips when node, openssl or a server is missing
  // (the caller returns when IsSkipped(): a skip ends only this helper).
  void MakeStage(bool quic, const std::string& server_settings = "") {
    MessagingStage::Options options;
    options.quic = quic;
    options.server_settings = server_settings;
    stage_ = std::make_unique<MessagingStage>(options);
    if (!stage_->ok()) GTEST_SKIP() << stage_->why();
  }
  void TearDown() override {
    if (stage_ && HasFailure()) {
      stage_->KeepWorkDir();
      std::printf("alice: %s\nbob: %s\n", stage_->alice.events.All().substr(0, 20000).c_str(),
                  stage_->bob.events.All().substr(0, 20000).c_str());
    }
    stage_.reset();
  }
  MessagingPeer& alice() { return stage_->alice; }
  MessagingPeer& bob() { return stage_->bob; }

  // Both engines started in `mode` and joined, each joining kSession from
  // inside its readiness callback; each hears the other in the session.
  void JoinBoth(PeerMode mode) {
    ASSERT_TRUE(stage_->Start(alice(), mode));
    ASSERT_TRUE(stage_->Start(bob(), mode));
    for (MessagingPeer* p : {&alice(), &bob()}) {
      SCOPED_TRACE(p->user);
      ASSERT_EQ(p->Call(std::string("autojoin ") + kSession), "0");
      ASSERT_TRUE(stage_->Join(*p));
      ASSERT_TRUE(p->Heard("rtm-state:1:0")) << p->events.All();
      EXPECT_TRUE(stage_->ReadyAfterAttach(*p)) << p->pid << ": " << p->events.All();
      // JoinSession inside the callback was accepted and answered.
      EXPECT_TRUE(p->Heard(std::string("rtm-autojoin:") + kSession + ":0", 1000)) << p->events.All();
      ASSERT_TRUE(p->Heard(std::string("rtm-join:") + kSession + ":0")) << p->events.All();
    }
    EXPECT_TRUE(alice().Heard(std::string("rtm-ujoin:") + kSession + ":bob")) << alice().events.All();
    EXPECT_TRUE(bob().Heard(std::string("rtm-ujoin:") + kSession + ":alice")) << bob().events.All();
  }

  // `from` sends `payload` to `to` in `session` (broadcast: to everyone);
  // `to` gets exactly those bytes with `from`'s user id.
  void ExpectDelivered(MessagingPeer& from, MessagingPeer& to, const std::string& payload, bool broadcast,
                       const std::string& session = kSession) {
    const std::string prefix = "rtm-msg:" + session + ":" + from.user + ":" + (broadcast ? "1" : "0") + ":";
    const int before = to.events.Count(prefix);
    const std::string command = broadcast ? "rtm-bcast " + session + " " + HexWord(payload)
                                          : "rtm-send " + session + " " + to.user + " " + HexWord(payload);
    ASSERT_EQ(from.Call(command), "0") << payload.size() << " bytes";
    const int at = to.events.WaitFor(prefix, kWaitMs, before + 1);
    ASSERT_GE(at, 0) << payload.size() << " bytes: " << to.events.All();
    EXPECT_EQ(to.events.At(at), prefix + HexOf(payload)) << payload.size() << " bytes";
  }

  // The readiness changes `p` heard: exactly `n` (1, 0) and `lost` (0, -4).
  void ExpectReadiness(MessagingPeer& p, int n, int lost) {
    EXPECT_EQ(p.events.Count("rtm-state:1:0"), n) << p.user << ": " << p.events.All();
    EXPECT_EQ(p.events.Count("rtm-state:0:-4"), lost) << p.user << ": " << p.events.All();
    EXPECT_EQ(p.events.Count("rtm-state:"), n + lost) << p.user << ": " << p.events.All();
  }

  std::unique_ptr<MessagingStage> stage_;
};

// Secrets of the main scenario: none may reach a log file.
const std::string kTextSecret = "payload-text-6f1c39a2e5";
const std::string kZeroSecret = std::string("zero\0bytes\0in-7d40\0", 19) + "payload-5b92c1";
const std::string kMaxSecret = "payload-max-0a8e77d3";
const std::string kValueSecret = "property-value-3c5e9f10";
const std::string kBackValueSecret = "property-value-back-48d1";

// A payload of exactly `size` bytes that starts with `marker`.
std::string MarkedPayload(const std::string& marker, size_t size) {
  std::string p = PatternBytes(size);
  p.replace(0, marker.size(), marker);
  return p;
}

struct Row {
  const char* name;
  bool quic;
  PeerMode mode;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class MainScenarioTest : public MessagingE2eTest, public ::testing::WithParamInterface<Row> {};

// The main scenario: readiness once after the attach, a join from inside its
// callback, both members seen, data both ways (unicast and broadcast; empty,
// with zero bytes, exactly the largest size), a property set and heard,
// leave and a second join, close, and logs without the payloads or values.
TEST_P(MainScenarioTest, SessionCarriesDataAndPropertiesBothWaysUntilClosed) {
  ASSERT_NO_FATAL_FAILURE(MakeStage(GetParam().quic));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(JoinBoth(GetParam().mode));

  struct Payload {
    const char* name;
    std::string bytes;
  };
  const std::vector<Payload> payloads = {
      {"empty", ""},
      {"text", kTextSecret},
      {"zero bytes inside", kZeroSecret},
      {"exactly the largest", MarkedPayload(kMaxSecret, kMaxMsgLen)},
  };
  for (const Payload& p : payloads) {
    for (bool broadcast : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (broadcast ? ", broadcast" : ", unicast"));
      ASSERT_NO_FATAL_FAILURE(ExpectDelivered(alice(), bob(), p.bytes, broadcast));
      ASSERT_NO_FATAL_FAILURE(ExpectDelivered(bob(), alice(), p.bytes, broadcast));
    }
  }
  // One byte over the largest is refused at once, both ways.
  EXPECT_EQ(alice().Call("rtm-send-size s1 bob " + std::to_string(kMaxMsgLen + 1)), "-5");
  EXPECT_EQ(bob().Call("rtm-send-size s1 * " + std::to_string(kMaxMsgLen + 1)), "-5");
  // Nobody hears its own broadcast.
  EXPECT_EQ(alice().events.Count("rtm-msg:s1:alice:"), 0) << alice().events.All();
  EXPECT_EQ(bob().events.Count("rtm-msg:s1:bob:"), 0) << bob().events.All();

  // A property: the result at the sender, the update at the peer.
  const std::string key = "room.topic", back_key = "room.owner";
  ASSERT_EQ(alice().Call("rtm-prop s1 1 " + HexWord(key) + " " + HexWord(kValueSecret)), "0");
  EXPECT_TRUE(alice().Heard("rtm-propres:s1:" + HexOf(key) + ":0")) << alice().events.All();
  EXPECT_TRUE(bob().Heard("rtm-prop:s1:1:" + HexOf(key) + ":" + HexOf(kValueSecret))) << bob().events.All();
  ASSERT_EQ(bob().Call("rtm-prop s1 1 " + HexWord(back_key) + " " + HexWord(kBackValueSecret)), "0");
  EXPECT_TRUE(bob().Heard("rtm-propres:s1:" + HexOf(back_key) + ":0")) << bob().events.All();
  EXPECT_TRUE(alice().Heard("rtm-prop:s1:1:" + HexOf(back_key) + ":" + HexOf(kBackValueSecret)))
      << alice().events.All();
  EXPECT_EQ(alice().events.Count("rtm-prop:"), 1) << alice().events.All();
  EXPECT_EQ(bob().events.Count("rtm-prop:"), 1) << bob().events.All();

  // Bob leaves: his result, alice sees him go; a send to the session he
  // left is refused at his side; he joins again and data flows.
  ASSERT_EQ(bob().Call("rtm-leave s1"), "0");
  EXPECT_TRUE(bob().Heard("rtm-leave:s1:0")) << bob().events.All();
  EXPECT_TRUE(alice().Heard("rtm-uleave:s1:bob")) << alice().events.All();
  EXPECT_EQ(bob().Call("rtm-send s1 alice 00"), "-7");
  ASSERT_EQ(bob().Call("rtm-join s1"), "0");
  EXPECT_TRUE(bob().Heard("rtm-join:s1:0", kWaitMs, 2)) << bob().events.All();
  EXPECT_TRUE(alice().Heard("rtm-ujoin:s1:bob", kWaitMs, 2)) << alice().events.All();
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(alice(), bob(), "after the second join", false));

  // Alice closes the session: her result, bob hears it closed, and neither
  // knows the session any more.
  ASSERT_EQ(alice().Call("rtm-close s1"), "0");
  EXPECT_TRUE(alice().Heard("rtm-close:s1:0")) << alice().events.All();
  EXPECT_TRUE(bob().Heard("rtm-sclose:s1")) << bob().events.All();
  EXPECT_EQ(bob().Call("rtm-send s1 alice 00"), "-7");
  EXPECT_EQ(alice().Call("rtm-send s1 bob 00"), "-7");

  ExpectReadiness(alice(), 1, 0);
  ExpectReadiness(bob(), 1, 0);
  // Every callback ran on the dispatcher's thread ("kiso-rtc-message-cb",
  // as the kernel keeps its first 15 bytes).
  EXPECT_EQ(alice().Call("cb-threads"), "kiso-rtc-messag");
  EXPECT_EQ(bob().Call("cb-threads"), "kiso-rtc-messag");

  // The engines' logs (flushed when the peers end) hold none of the
  // payloads or property values.
  ASSERT_TRUE(stage_->QuitAll());
  EXPECT_GT(stage_->LogBytes("alice"), 0u);
  EXPECT_GT(stage_->LogBytes("bob"), 0u);
  for (const std::string& secret : {kTextSecret, kZeroSecret, kMaxSecret, kValueSecret, kBackValueSecret,
                                    std::string("payload-5b92c1")}) {
    EXPECT_EQ(stage_->FilesContaining(secret), std::vector<std::string>{}) << secret;
  }
}

const Row kMainRows[] = {
    {"Wss4", false, PeerMode::kCpp},
#ifdef VELA_LINK_SERVER_QUIC
    {"Quic4", true, PeerMode::kCpp},
#endif
    {"Wss4CApi", false, PeerMode::kC},
};
INSTANTIATE_TEST_SUITE_P(Rows, MainScenarioTest, ::testing::ValuesIn(kMainRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The link server drops alice's connection without a close (reliable mode
// reconnects): alice's readiness goes and comes back, bob's stays, and the
// joined session carries data both ways with no application action.
TEST_F(MessagingE2eTest, KilledLinkComesBackAndTheJoinedSessionCarriesOn) {
  ASSERT_NO_FATAL_FAILURE(MakeStage(false));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(JoinBoth(PeerMode::kCpp));
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(alice(), bob(), "before the kill", false));

  ASSERT_TRUE(stage_->server().DsKill(alice().pid));
  ASSERT_TRUE(alice().Heard("rtm-state:0:-4")) << alice().events.All();
  ASSERT_TRUE(alice().Heard("rtm-state:1:0", kWaitMs, 2)) << alice().events.All();
  EXPECT_TRUE(stage_->ReadyAfterAttach(alice(), 2)) << alice().events.All();
  const int lost = alice().events.WaitFor("rtm-state:0:-4", 0);
  const int back = alice().events.WaitFor("rtm-state:1:0", 0, 2);
  EXPECT_LT(lost, back) << alice().events.All();

  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(alice(), bob(), "after the kill, to bob", false));
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(bob(), alice(), "after the kill, to alice", false));
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(alice(), bob(), "after the kill, to all", true));
  ExpectReadiness(alice(), 2, 1);
  ExpectReadiness(bob(), 1, 0);
  for (MessagingPeer* p : {&alice(), &bob()}) {
    EXPECT_EQ(p->events.Count("rtm-removed:"), 0) << p->events.All();
    EXPECT_EQ(p->events.Count("rtm-join:"), 1) << p->events.All();
  }
}

// Alice rejoins with a new token id (a new participant id and data-sync
// pid): asked by the conference and answered with the same link server, or
// both engines move to another link server, asked or after theirs went away
// (each link server of the test bed runs a data-sync service of its own, as
// separate deployments do, so a session's members move together). Her readiness goes and comes back after the new pid's attach;
// the session of the old binding ends with OnRemovedFromSession(-4); the
// application joins again and data flows both ways with her user id.
enum class Rejoin { kSameServer, kAnotherServer, kServerGone };
class ServerRejoinTest : public MessagingE2eTest, public ::testing::WithParamInterface<Rejoin> {};

TEST_P(ServerRejoinTest, ANewIdentityEndsTheSessionAndItJoinsAgain) {
  const Rejoin how = GetParam();
  const std::string settings = how == Rejoin::kServerGone ? kQuickReconnect : "";
  ASSERT_NO_FATAL_FAILURE(MakeStage(false, settings));
  if (IsSkipped()) return;
  // The quick settings give up after 2 s without signalling, which a join
  // slowed by a loaded machine spans: "sync" keeps the quiet channel heard
  // from the first join on, so that only the first server's going ends it.
  if (how == Rejoin::kServerGone) stage_->KeepSignalling(true);
  ASSERT_NO_FATAL_FAILURE(JoinBoth(PeerMode::kCpp));
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  const std::string first_pid = alice().pid;
  const std::string bob_first_pid = bob().pid;
  const bool both = how != Rejoin::kSameServer;
  std::string host = stage_->link().host();
  if (how != Rejoin::kSameServer) {
    vela::e2e::ConferenceLinkServer* spare = stage_->StartSpare({});
    ASSERT_NE(spare, nullptr);
    host = spare->host();
  }
  std::vector<std::string> rejoiners = {"alice"};
  if (both) rejoiners.push_back("bob");
  std::vector<std::string> rejoin_ids;
  for (const auto& user : rejoiners) {
    const auto ids = stage_->stage().AnswerRejoinsOverLink(kChannel, user, {host}, 4, settings);
    rejoin_ids.insert(rejoin_ids.end(), ids.begin(), ids.end());
  }
  if (how == Rejoin::kServerGone) {
    // The first server goes, and with it the "sync" that kept the channel heard.
    stage_->StopLinkServer();
  } else {
    ASSERT_TRUE(stage_->stage().conference().RejoinMvx(first_pid));
    // Both at once: each hears the other's new participant although its own
    // refresh may overtake the other's leave and join.
    if (both) {
      ASSERT_TRUE(stage_->stage().conference().RejoinMvx(bob_first_pid));
    }
  }
  for (MessagingPeer* p : {&alice(), &bob()}) {
    if (p == &bob() && !both) continue;
    SCOPED_TRACE(p->user);
    ASSERT_TRUE(p->Heard("rtm-state:0:-4", 2 * kWaitMs)) << p->events.All();
    ASSERT_TRUE(p->Heard("rtm-state:1:0", 2 * kWaitMs, 2)) << p->events.All();
    EXPECT_TRUE(p->Heard("rtm-removed:s1:-4")) << p->events.All();
    // The second readiness came with one of the new ids attached.
    const int at = p->events.WaitFor("attached-at-ready:", kWaitMs, 2);
    ASSERT_GE(at, 0);
    const std::string attached = p->events.At(at);
    bool new_id = false;
    for (const auto& id : rejoin_ids) new_id = new_id || attached.find(id + ",") != std::string::npos;
    EXPECT_TRUE(new_id) << attached;
  }
  // The old pid goes with its binding: at once on the same server, with the
  // migrated-from connection's close on another one (which comes after the
  // new binding's readiness).
  const auto detach_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (stage_->AttachedPids().find(first_pid + ",") != std::string::npos &&
         std::chrono::steady_clock::now() < detach_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage_->AttachedPids().find(first_pid + ","), std::string::npos) << stage_->AttachedPids();

  for (MessagingPeer* p : {&alice(), &bob()}) {
    if (p == &bob() && !both) continue;
    ASSERT_EQ(p->Call("rtm-join s1"), "0");
    ASSERT_TRUE(p->Heard("rtm-join:s1:0", kWaitMs, 2)) << p->events.All();
  }
  EXPECT_TRUE(bob().Heard("rtm-ujoin:s1:alice", kWaitMs, 2)) << bob().events.All();
  // A joined session learns its members from the snapshot that follows the
  // join's result: alice addresses bob once she has heard him in her new
  // session (with a new identity when he rejoined too).
  ASSERT_TRUE(alice().Heard("rtm-ujoin:s1:bob", kWaitMs, 2)) << alice().events.All();
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(alice(), bob(), "after the rejoin, to bob", false));
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(bob(), alice(), "after the rejoin, to alice", false));
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(alice(), bob(), "after the rejoin, to all", true));
  EXPECT_EQ(alice().events.Count("bye:"), 0) << alice().events.All();
  ExpectReadiness(alice(), 2, 1);
  if (both)
    ExpectReadiness(bob(), 2, 1);
  else
    ExpectReadiness(bob(), 1, 0);
}

INSTANTIATE_TEST_SUITE_P(Rejoins, ServerRejoinTest,
                         ::testing::Values(Rejoin::kSameServer, Rejoin::kAnotherServer, Rejoin::kServerGone),
                         [](const ::testing::TestParamInfo<Rejoin>& info) {
                           return info.param == Rejoin::kSameServer      ? "RequestedOnTheSameLinkServer"
                                  : info.param == Rejoin::kAnotherServer ? "RequestedOnAnotherLinkServer"
                                                                         : "LinkServerGone";
                         });

// A new channel join (leave, then join with a new token id and a new
// data-sync client): the leave ends the joined session with
// OnRemovedFromSession(-4) and nothing follows for it; readiness comes once
// more after the new attach; the application joins again and data flows.
TEST_F(MessagingE2eTest, NewChannelJoinEndsTheSessionAndItJoinsAgain) {
  ASSERT_NO_FATAL_FAILURE(MakeStage(false));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(JoinBoth(PeerMode::kCpp));
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  const std::string first_pid = alice().pid;
  ASSERT_EQ(alice().Call("leave"), "0");
  ASSERT_TRUE(alice().Heard("leave:0")) << alice().events.All();
  EXPECT_TRUE(alice().Heard("rtm-removed:s1:-4")) << alice().events.All();
  EXPECT_EQ(alice().Call("rtm-send s1 bob 00"), "-3");

  ASSERT_TRUE(stage_->Join(alice()));
  EXPECT_NE(alice().pid, first_pid);
  ASSERT_TRUE(alice().Heard("rtm-state:1:0", kWaitMs, 2)) << alice().events.All();
  EXPECT_TRUE(stage_->ReadyAfterAttach(alice(), 2)) << alice().events.All();
  ASSERT_EQ(alice().Call("rtm-join s1"), "0");
  ASSERT_TRUE(alice().Heard("rtm-join:s1:0", kWaitMs, 2)) << alice().events.All();
  EXPECT_TRUE(bob().Heard("rtm-ujoin:s1:alice", kWaitMs, 2)) << bob().events.All();
  // Bob reaches her new session in the snapshot after her join's result.
  ASSERT_TRUE(alice().Heard("rtm-ujoin:s1:bob", kWaitMs, 2)) << alice().events.All();
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(alice(), bob(), "after the new join, to bob", false));
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(bob(), alice(), "after the new join, to alice", false));
  EXPECT_EQ(alice().events.Count("rtm-removed:"), 1) << alice().events.All();
  ExpectReadiness(alice(), 2, 0);
}

// A session in use while the channel's signalling says nothing for longer
// than the signalling transport's idle lifetime (15 s, and 5 s between its
// checks): every message alice sends in 25 s (50 a second) reaches bob once, none is
// refused, and neither readiness nor the session changes. (The link
// connection under the idle signalling transport also carries the data
// sync.)
TEST_F(MessagingE2eTest, QuietSignallingKeepsTheSessionCarryingData) {
  ASSERT_NO_FATAL_FAILURE(MakeStage(false));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(JoinBoth(PeerMode::kCpp));
  ASSERT_EQ(bob().Call("bench-rx 1"), "0");
  const std::string sent = alice().Call("rtm-stream s1 bob 1250 50 256", 60000);
  EXPECT_EQ(sent, "1250 0 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::istringstream got(bob().Call("latency"));
  size_t received = 0;
  got >> received;
  EXPECT_EQ(received, 1250u);
  for (MessagingPeer* p : {&alice(), &bob()}) {
    ExpectReadiness(*p, 1, 0);
    EXPECT_EQ(p->events.Count("rtm-removed:"), 0) << p->events.All();
    EXPECT_EQ(p->events.Count("rtm-sclose:"), 0) << p->events.All();
  }
}

// Destroy while both engines send as fast as they may (bob's data arriving,
// alice's going out): nothing reaches alice's listeners once Destroy has
// returned, her wrapper answers -1 afterwards, and both peers end cleanly
// (under a sanitizer, a report fails the peer's exit status).
TEST_F(MessagingE2eTest, DestroyWithDeliveriesInFlightCallsNothingAfterwards) {
  ASSERT_NO_FATAL_FAILURE(MakeStage(false, R"("rtmConfig":{"qps":5000})"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(JoinBoth(PeerMode::kCpp));
  ASSERT_EQ(bob().Call("flood-start s1 alice 1000"), "0");
  ASSERT_EQ(alice().Call("flood-start s1 bob 1000"), "0");
  ASSERT_TRUE(alice().Heard("rtm-msg:s1:bob:", kWaitMs, 200)) << alice().events.Count("rtm-msg:");
  ASSERT_EQ(alice().Call("destroy"), "0");
  const size_t heard = alice().events.size();
  // Bob keeps sending for a while after the Destroy.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::istringstream sent(bob().Call("flood-stop"));
  int accepted = 0;
  sent >> accepted;
  EXPECT_GT(accepted, 200);
  EXPECT_EQ(alice().events.Count("after-destroy:"), 0) << alice().events.All().substr(0, 2000);
  EXPECT_EQ(alice().events.size(), heard);
  EXPECT_EQ(alice().Call("rtm-send s1 bob 00"), "-1");
  EXPECT_EQ(alice().Call("rtm-join s2"), "-1");
  EXPECT_TRUE(stage_->QuitAll());
}

}  // namespace
}  // namespace vela::messaging_e2e

// The main of the program of this folder's join and messaging stages: the
// other files' peer kinds and flags are theirs (e2e_program.h).
int main(int argc, char** argv) { return vela::messaging_e2e::PeerOrTestsMain(argc, argv); }
