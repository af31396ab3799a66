// One-to-one calls with media end to end: two parties, each a P2P client
// with its own factory in a peer process of this program, call each other
// over the loopback signalling relay; each checks the other's tone in the
// PCM it receives and the other's counters in the decoded frames. The
// program's main starts peer mode when the test asks for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "sdk/p2p/e2e/p2p_media_call_test.h"
#include "sdk/p2p/e2e/p2p_media_peer.h"
#include "sdk/p2p/signaling/p2p_call_e2e_peer.h"
#include "testing/https_server/test_server.h"
#include "testing/test_pki/test_pki.h"
#include "testing/turn/turn_server.h"
#include "testing/common/wait_until.h"
#include "testing/udp_relay/netem_namespace.h"

namespace zuv::p2p::e2e {
namespace {

using vela::testing::PeerEventLog;
using vela::testing::PeerProcess;
using vela::testing::TurnServer;
using zuv::p2p::testing::P2pRelayProcess;

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

// The values of the `prefix` lines ("a=ice-pwd:") of the descriptions.
std::set<std::string> SdpValues(const std::vector<std::string>& sdps, const std::string& prefix) {
  std::set<std::string> values;
  for (const std::string& sdp : sdps) {
    for (size_t at = sdp.find(prefix); at != std::string::npos; at = sdp.find(prefix, at + 1)) {
      const size_t from = at + prefix.size();
      const size_t end = sdp.find_first_of("\r\n", from);
      values.insert(sdp.substr(from, end == std::string::npos ? std::string::npos : end - from));
    }
  }
  return values;
}

// An event's words.
std::vector<std::string> Words(const std::string& event) {
  std::istringstream in(event);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// ---- Both roles, media both ways, hang-up from either side ----------------

struct RoleCase {
  const char* name;
  bool bob_calls;        // else alice calls bob
  const char* answer;    // the callee's answer to the incoming call
  bool caller_hangs_up;  // else the callee
};

class P2pMediaRoleTest : public P2pMediaCallTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(P2pMediaRoleTest, MediaFlowsBothWaysAndTheCallEndsOnBothSides) {
  const RoleCase& c = GetParam();
  alice_ = StartParty("alice", kAliceHz);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  NewClient(*alice_);
  NewClient(*bob_);
  PeerParty& caller = c.bob_calls ? *bob_ : *alice_;
  PeerParty& callee = c.bob_calls ? *alice_ : *bob_;
  const std::string call = std::string("call-") + c.name;
  ASSERT_TRUE(Establish(caller, callee, call, c.answer));
  Await(caller, "result MakeCall " + call + " ok");
  Await(callee, "result AcceptCall " + call + " ok");
  if (std::string(c.answer) == "apply") Await(callee, "result ApplyLocalStream " + call + " ok");
  Await(caller, "OnCalleeAccept " + call + " " + callee.did);
  Await(callee, "OnCallerConfirmed " + call);
  ExpectMediaFrom(*alice_, *bob_);
  ExpectMediaFrom(*bob_, *alice_);
  if (c.caller_hangs_up) {
    HangUp(caller, callee, call);
  } else {
    HangUp(callee, caller, call);
  }
  // Once each.
  for (PeerParty* party : {alice_.get(), bob_.get()}) {
    EXPECT_EQ(party->log->Count("OnMediaReady " + call + " "), 1) << party->name;
    EXPECT_EQ(party->log->Count("OnTerminated"), 1) << party->name;
    EXPECT_EQ(party->log->Count("OnErrorOccurs"), 0) << party->name;
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, P2pMediaRoleTest,
                         ::testing::Values(RoleCase{"AcceptAlone", false, "accept", false},
                                           RoleCase{"ApplyThenAccept", false, "apply", true},
                                           RoleCase{"BobCallsAliceAccepts", true, "accept", true}),
                         [](const ::testing::TestParamInfo<RoleCase>& info) { return std::string(info.param.name); });

// ApplyLocalStream and AcceptCall back to back, as an application that
// answers at once may call them: the accept comes before a candidate
// completed the preparation, and both still hear once.
TEST_F(P2pMediaCallTest, ApplyLocalStreamIsAnsweredWhenAcceptCallFollowsAtOnce) {
  alice_ = StartParty("alice", kAliceHz);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  NewClient(*alice_);
  NewClient(*bob_);
  const std::string call = "call-apply-now";
  ASSERT_TRUE(Establish(*alice_, *bob_, call, "apply-now"));
  Await(*bob_, "result AcceptCall " + call + " ok");
  Await(*bob_, "result ApplyLocalStream " + call + " ");
  EXPECT_EQ(bob_->log->Count("result ApplyLocalStream " + call + " "), 1);
  HangUp(*alice_, *bob_, call);
}

// ---- Data channel, custom messages and mute in one call --------------------

TEST_F(P2pMediaCallTest, DataChannelCustomMessageAndMuteChangesReachThePeer) {
  alice_ = StartParty("alice", kAliceHz);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  NewClient(*alice_);
  NewClient(*bob_);
  const std::string call = "call-talk";
  // Muted before the call exists: remembered for the call placed next.
  Do(*alice_, "mute " + call + " 1 1");
  Await(*alice_, "result SetMuteStatus " + call + " ok");
  ASSERT_TRUE(Establish(*alice_, *bob_, call));
  Await(*bob_, "OnRemoteStatusChanged " + call + " 1 1");

  // Text and binary both ways; binary with bytes a text would not carry.
  Await(*alice_, "OnDataChannelReady " + call);
  Await(*bob_, "OnDataChannelReady " + call);
  const std::string text = "hello bob \xc3\xa9 \xe2\x9c\x93";
  const std::string binary("\x00\x01\xff\xfe\x80\x00\x7f", 7);
  Do(*alice_, "send " + call + " " + Word(text));
  Do(*alice_, "send " + call + " " + Word(binary));
  Do(*bob_, "send " + call + " " + Word(binary + binary));
  Do(*bob_, "send " + call + " " + Word("hello alice"));
  Await(*bob_, "OnDataChannelRecvData " + call + " " + Word(text));
  Await(*bob_, "OnDataChannelRecvData " + call + " " + Word(binary));
  Await(*alice_, "OnDataChannelRecvData " + call + " " + Word(binary + binary));
  Await(*alice_, "OnDataChannelRecvData " + call + " " + Word("hello alice"));
  const auto received = bob_->log->Texts("OnDataChannelRecvData " + call);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], "OnDataChannelRecvData " + call + " " + Word(text)) << "out of order";

  // A custom message and its response, matched by the message id.
  Do(*alice_, "message " + call + " " + Word("text/plain") + " " + Word("ping?"));
  const int sent = Await(*alice_, "result SendCustomMessage " + call + " ok");
  const int got = Await(*bob_, "OnReceiveCustomMessage " + call + " ");
  ASSERT_GE(sent, 0);
  ASSERT_GE(got, 0);
  const std::vector<std::string> sent_words = Words(alice_->log->At(sent));
  const std::vector<std::string> got_words = Words(bob_->log->At(got));
  ASSERT_EQ(sent_words.size(), 5u);
  ASSERT_EQ(got_words.size(), 5u);
  EXPECT_EQ(got_words[2], sent_words[4]) << "the message id the sender was given";
  EXPECT_EQ(got_words[3], Word("text/plain"));
  EXPECT_EQ(got_words[4], Word("ping?"));
  Do(*bob_, "respond " + got_words[2] + " " + Word("text/plain") + " " + Word("pong!"));
  Await(*alice_, "OnReceiveCustomMessageResponse " + got_words[2] + " " + Word("text/plain") + " " + Word("pong!"));

  // Mute changes after establishment, once each.
  Do(*alice_, "mute " + call + " 1 0");
  Do(*bob_, "mute " + call + " 2 1");
  Await(*bob_, "OnRemoteStatusChanged " + call + " 1 0");
  Await(*alice_, "OnRemoteStatusChanged " + call + " 2 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(bob_->log->Count("OnRemoteStatusChanged " + call + " 1 1"), 1);
  EXPECT_EQ(bob_->log->Count("OnRemoteStatusChanged " + call + " 1 0"), 1);
  EXPECT_EQ(alice_->log->Count("OnRemoteStatusChanged " + call + " 2 1"), 1);
  EXPECT_EQ(alice_->log->Count("OnRemoteStatusChanged " + call + " 1"), 0) << "bob's audio never changed";
  EXPECT_EQ(bob_->log->Count("OnRemoteStatusChanged " + call + " 2"), 0) << "alice's video never changed";
  HangUp(*bob_, *alice_, call);
}

// ---- Media ready and DTLS with and without the media-ready switch ----------

struct ReadyCase {
  const char* name;
  bool opt;
};

class P2pMediaReadyTest : public P2pMediaCallTest, public ::testing::WithParamInterface<ReadyCase> {};

// The workflow events of one side's call, in order, among `names`.
std::vector<std::string> Workflow(const PeerParty& party, const std::string& call,
                                  const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& e : party.log->Texts("OnWorkflowEvent " + call + " ")) {
    const std::vector<std::string> w = Words(e);
    if (w.size() == 3 && names.count(w[2])) out.push_back(w[2]);
  }
  return out;
}

TEST_P(P2pMediaReadyTest, EachSideReportsMediaReadyOnceAfterItsTrigger) {
  const bool opt = GetParam().opt;
  alice_ = StartParty("alice", kAliceHz);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  ClientConfig config;
  config.media_ready_opt = opt;
  NewClient(*alice_, config);
  NewClient(*bob_, config);
  const std::string call = std::string("call-ready-") + GetParam().name;
  ASSERT_TRUE(Establish(*alice_, *bob_, call));
  // The first received audio packet is reported on both sides; it is the
  // caller's trigger without the switch, DTLS with it and always the callee's.
  Await(*alice_, "OnWorkflowEvent " + call + " p2p_recv_first_package");
  Await(*bob_, "OnWorkflowEvent " + call + " p2p_recv_first_package");
  Await(*alice_, "OnMvxEvent 18002 ");
  // Past the first tick of the connection's statistics sources, whose
  // received-audio source reports the first packet once more.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::set<std::string> names{"p2p_dtls", "p2p_media_ready"};
  EXPECT_EQ(Workflow(*bob_, call, names), (std::vector<std::string>{"p2p_dtls", "p2p_media_ready"}));
  if (opt) {
    EXPECT_EQ(Workflow(*alice_, call, names), (std::vector<std::string>{"p2p_dtls", "p2p_media_ready"}));
  } else {
    EXPECT_EQ(Workflow(*alice_, call, names), (std::vector<std::string>{"p2p_media_ready"}));
    // Media ready comes after the first packet, not before.
    const int first = alice_->log->WaitFor("OnWorkflowEvent " + call + " p2p_recv_first_package", 0);
    const int ready = alice_->log->WaitFor("OnWorkflowEvent " + call + " p2p_media_ready", 0);
    EXPECT_LT(first, ready);
  }
  EXPECT_EQ(alice_->log->Count("OnMediaReady " + call), 1);
  EXPECT_EQ(bob_->log->Count("OnMediaReady " + call), 1);
  HangUp(*alice_, *bob_, call);
}

INSTANTIATE_TEST_SUITE_P(Switch, P2pMediaReadyTest, ::testing::Values(ReadyCase{"Off", false}, ReadyCase{"On", true}),
                         [](const ::testing::TestParamInfo<ReadyCase>& info) { return std::string(info.param.name); });

// ---- Statistics items -------------------------------------------------------

// Each statistics item a party's application got so far, with its report.
template <class Visit>
void EachStatsReport(PeerParty& party, Visit visit) {
  for (const std::string& e : party.log->Texts("OnSdkStats")) {
    const std::vector<std::string> words = Words(e);
    for (size_t i = 1; i < words.size(); ++i) {
      Json::Value item, report;
      if (ParseJson(Unword(words[i]), &item) && ParseJson(item["text"].asString(), &report)) visit(item, report);
    }
  }
}

// What a party's channel statistics measured so far: each received stream
// with a bitrate, the ICE pair with a round trip.
std::set<std::string> MeasuredSources(PeerParty& party) {
  std::set<std::string> measured;
  EachStatsReport(party, [&](const Json::Value& item, const Json::Value& report) {
    if (item["category"].asString() != "MvxStats" || item["headers"]["logCatgory"].asString() != "channel_stats")
      return;
    for (const Json::Value& r : report["reports"]) {
      if (r["event"].asString() != "stats" || !r["attr"].isObject()) continue;
      const std::string source = r["module"].asString();
      const Json::Value& attr = r["attr"];
      if ((source == "audio_recv_stream" || source == "video_recv_stream") && attr["attr_bitrate"].isNumeric() &&
          attr["attr_bitrate"].asDouble() > 0)
        measured.insert(source);
      if (source == "ice_channel" && attr["attr_rtt"].isNumeric() && attr["attr_rtt"].asInt() >= 0)
        measured.insert(source);
    }
  });
  return measured;
}

TEST_F(P2pMediaCallTest, SdkStatsItemsCarryTheReportLayout) {
  alice_ = StartParty("alice", kAliceHz);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  NewClient(*alice_);
  NewClient(*bob_);
  const std::string call = "call-stats";
  ASSERT_TRUE(Establish(*alice_, *bob_, call));
  // A few statistics passes of the call, then until both sides measured it
  // (on a loaded machine the ICE pair's first round trip comes later).
  const std::set<std::string> all{"audio_recv_stream", "ice_channel", "video_recv_stream"};
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  vela::testing::WaitUntil([&] { return MeasuredSources(*alice_) == all && MeasuredSources(*bob_) == all; }, 15000);
  HangUp(*alice_, *bob_, call);

  // Each side's items; the call's own milestones among its channel's events.
  for (auto [party, module, milestone] : {std::tuple{alice_.get(), "invite", "send_offer"},
                                         std::tuple{bob_.get(), "accept", "recv_offer"}}) {
    SCOPED_TRACE(party->name);
    int channel_items = 0;
    bool milestone_seen = false;
    for (const std::string& e : party->log->Texts("OnSdkStats")) {
      const std::vector<std::string> words = Words(e);
      for (size_t i = 1; i < words.size(); ++i) {
        Json::Value item;
        ASSERT_TRUE(ParseJson(Unword(words[i]), &item)) << Unword(words[i]);
        if (item["category"].asString() != "MvxStats") continue;
        EXPECT_EQ(item["source"].asString(), "MvxSdk");
        EXPECT_EQ(item["format"].asString(), "JSON");
        const Json::Value& headers = item["headers"];
        const std::string category = headers["logCatgory"].asString();
        EXPECT_TRUE(category == "call_stats" || category == "channel_stats") << category;
        EXPECT_FALSE(headers["sdkVersion"].asString().empty());
        EXPECT_FALSE(headers["webrtcVersion"].asString().empty());
        if (category == "channel_stats") {
          ++channel_items;
          EXPECT_EQ(headers["channelId"].asString(), call);
        }
        Json::Value report;
        ASSERT_TRUE(ParseJson(item["text"].asString(), &report)) << item["text"].asString();
        EXPECT_EQ(report["logCatgory"].asString(), category);
        ASSERT_TRUE(report["reports"].isArray());
        ASSERT_GE(report["reports"].size(), 1u);
        int64_t previous = 0;
        for (const Json::Value& r : report["reports"]) {
          for (const char* key : {"timestamp", "date", "formatDate", "module", "event", "attr"}) {
            EXPECT_TRUE(r.isMember(key)) << key << " in " << r.toStyledString();
          }
          EXPECT_FALSE(r.isMember("level")) << "the level travels in the entries";
          EXPECT_GE(r["timestamp"].asInt64(), previous) << "reports in timestamp order";
          previous = r["timestamp"].asInt64();
          milestone_seen = milestone_seen || (category == "channel_stats" && r["module"].asString() == module &&
                                              r["event"].asString() == milestone);
        }
        ASSERT_EQ(item["entries"].size(), report["reports"].size());
        for (Json::ArrayIndex k = 0; k < item["entries"].size(); ++k) {
          const Json::Value& pair = item["entries"][k];
          EXPECT_GE(pair[0].asInt(), 2) << "the default threshold";
          Json::Value flat;
          ASSERT_TRUE(ParseJson(pair[1].asString(), &flat));
          const Json::Value& r = report["reports"][k];
          EXPECT_EQ(flat["event"], r["event"]);
          EXPECT_EQ(flat["timestamp"], r["timestamp"]);
          EXPECT_FALSE(flat.isMember("attr")) << "attributes are flat";
          if (r["attr"].isObject()) {
            for (const std::string& key : r["attr"].getMemberNames()) {
              EXPECT_EQ(key.rfind("attr_", 0), 0u) << key;
              EXPECT_EQ(flat[key], r["attr"][key]) << key;
            }
          }
          for (const std::string& key : headers.getMemberNames()) EXPECT_EQ(flat[key], headers[key]) << key;
        }
      }
    }
    EXPECT_GT(channel_items, 0) << "no statistics of the call reached the application";
    EXPECT_TRUE(milestone_seen) << module << " " << milestone;
    // The call's connection is measured: its received streams' bitrates and
    // the ICE pair's round trip come with the channel's items.
    EXPECT_EQ(MeasuredSources(*party), all) << "the call's received streams and its ICE pair were not measured";
  }
}

// ---- TURN -------------------------------------------------------------------

class P2pMediaTurnTest : public P2pMediaCallTest {
 protected:
  void SetUp() override {
    P2pMediaCallTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    turn_ = TurnServer::Start({}, &why);
    if (!turn_) GTEST_SKIP() << "coturn cannot run here: " << why;
  }
  void TearDown() override {
    P2pMediaCallTest::TearDown();
    turn_.reset();
  }
  ClientConfig WithTurn() {
    ClientConfig config;
    config.turn_port = turn_->port();
    config.turn_username = turn_->username();
    config.turn_password = turn_->password();
    return config;
  }
  std::unique_ptr<TurnServer> turn_;
};

TEST_F(P2pMediaTurnTest, TheOfferCarriesARelayCandidateAndNoSecretReachesALogLine) {
  alice_ = StartParty("alice", kAliceHz, true);
  bob_ = StartParty("bob", kBobHz, true);
  ASSERT_TRUE(alice_ && bob_);
  ClientConfig config = WithTurn();
  config.record = true;
  NewClient(*alice_, config);
  NewClient(*bob_, config);
  const std::string call = "call-turn";
  ASSERT_TRUE(Establish(*alice_, *bob_, call));
  const std::string offer = InviteSdp(call);
  EXPECT_NE(offer.find(" typ relay "), std::string::npos) << offer;
  // The callee's gathering ends once the caller's candidates connect it,
  // which on loopback comes before its relay candidate: then its answer
  // went without one, saying so once.
  const std::string answer_sdp = AnswerSdp(call);
  ASSERT_FALSE(answer_sdp.empty());
  const bool relay_answer = answer_sdp.find(" typ relay ") != std::string::npos;
  EXPECT_EQ(Ask(*bob_, "logcount " + Word("the answer goes without one")), relay_answer ? "0" : "1");
  ExpectMediaFrom(*bob_, *alice_);

  // The server asks for the push twice on the same channel: the second
  // setting keeps the receiver, and the ready answer is JSON without keys.
  Do(*alice_, "smc set");
  Do(*alice_, "smc set");
  Do(*alice_, "smc push " + call);
  const int sent = Await(*alice_, "ServerSend " + call + " ");
  ASSERT_GE(sent, 0);
  const std::string answer = Unword(Words(alice_->log->At(sent)).back());
  Json::Value ready;
  ASSERT_TRUE(ParseJson(answer, &ready)) << answer;
  EXPECT_EQ(ready["eventName"].asString(), "p2p_stream_push_ready") << answer;
  EXPECT_TRUE(ready["eventParams"].isObject()) << answer;

  HangUp(*alice_, *bob_, call);
  const std::vector<std::string> sdps = RoutedSdps();
  ASSERT_GE(sdps.size(), 2u);
  std::set<std::string> secrets = SdpValues(sdps, "a=ice-pwd:");
  for (const std::string& fingerprint : SdpValues(sdps, "a=fingerprint:")) {
    // "sha-256 AB:CD:...": the digest is the secret.
    secrets.insert(fingerprint.substr(fingerprint.find(' ') + 1));
  }
  ASSERT_GE(secrets.size(), 4u) << "two passwords and two fingerprints";
  secrets.insert(turn_->password());
  for (const std::string& secret : secrets) {
    ASSERT_GE(secret.size(), 8u);
    EXPECT_EQ(answer.find(secret), std::string::npos) << "keying material in the push answer";
    for (PeerParty* party : {alice_.get(), bob_.get()}) {
      EXPECT_EQ(Ask(*party, "logcount " + Word(secret)), "0") << party->name << " logged a secret";
    }
  }
  // The rig's own check that lines were recorded at all.
  EXPECT_NE(Ask(*alice_, "logcount " + Word("P2pClientImpl::MakeCall")), "0");
}

TEST_F(P2pMediaTurnTest, AStoppedTurnServerEndsTheCallWithMakeCallTimeout) {
  alice_ = StartParty("alice", kAliceHz);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  ClientConfig config = WithTurn();
  config.make_call_timeout_s = 10;
  turn_->Stop();
  NewClient(*alice_, config);
  NewClient(*bob_, config);
  Do(*bob_, "answer accept");
  const auto started = std::chrono::steady_clock::now();
  Do(*alice_, "make call-noturn " + bob_->uid + " " + bob_->did);
  Await(*alice_, "result MakeCall call-noturn fail 4 " + Word("makecall timeout"), 1, 30000);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_EQ(bob_->log->Count("OnIncomingCall call-noturn"), 0) << "no offer left without its relay candidate";
}

// ---- Relays from the TURN selection service ---------------------------------

constexpr char kSelectPath[] = "/v1/turn/select";
constexpr char kSelectKey[] = "p2p-selection-signing-key";

size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// The candidate pairs a party's calls selected, in order, as its statistics
// reported them to the application ("connection" "select": "<local type>
// <address>-><remote type> <address>").
std::vector<std::string> SelectedPairs(PeerParty& party) {
  std::vector<std::string> pairs;
  EachStatsReport(party, [&](const Json::Value&, const Json::Value& report) {
    for (const Json::Value& r : report["reports"]) {
      if (r["module"].asString() == "connection" && r["event"].asString() == "select")
        pairs.push_back(r["attr"]["attr_connection"].asString());
    }
  });
  return pairs;
}

struct SelectionCase {
  const char* name;
  // The service lists a dead server and coturn; else it answers a status
  // the manager drops.
  bool lists_servers;
  // The calls' ICE takes relay candidates alone.
  bool relay_only;
};

constexpr char kNoRelayWarning[] = "ICE gathering complete without a relay candidate, sending the description";

class P2pMediaSelectionTest : public P2pMediaTurnTest, public ::testing::WithParamInterface<SelectionCase> {
 protected:
  void SetUp() override {
    P2pMediaTurnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(pki_.MakeLeaf("select", {}, {"127.0.0.1"}));
    vela::testing::HttpsTestServer::Options options;
    options.listeners = {{"select"}};
    service_ = vela::testing::HttpsTestServer::Start(pki_, options);
    ASSERT_TRUE(service_);
  }
  vela::testing::TestPki pki_;
  std::unique_ptr<vela::testing::HttpsTestServer> service_;
};

// The manager's relays count for the relay wait: with servers listed the
// offer waits for its relay candidate; with none the description goes once
// the manager, asked for the call, has ended its selection, saying so once.
TEST_P(P2pMediaSelectionTest, CallsTakeTheRelaysTheTurnManagerSelected) {
  const SelectionCase& c = GetParam();
  const std::string servers = R"({"statusCode":200,"iceConfig":{"uisList":[{"iceServerList":["127.0.0.3",)"
                              R"("127.0.0.1"],"username":")" +
                              turn_->username() + R"(","password":")" + turn_->password() + R"("}]}})";
  ASSERT_TRUE(service_->Script(0, kSelectPath, {{200, c.lists_servers ? servers : R"({"statusCode":500})"}}));
  alice_ = StartParty("alice", kAliceHz, true, pki_.ca_file());
  bob_ = StartParty("bob", kBobHz, true, pki_.ca_file());
  ASSERT_TRUE(alice_ && bob_);
  ClientConfig config;
  config.select_url = "https://127.0.0.1:" + std::to_string(service_->port(0)) + kSelectPath;
  config.select_key = kSelectKey;
  config.select_turn_port = turn_->port();
  config.relay_only = c.relay_only;
  NewClient(*alice_, config);
  NewClient(*bob_, config);
  const std::string call = std::string("call-select-") + c.name;
  ASSERT_TRUE(Establish(*alice_, *bob_, call));
  ExpectMediaFrom(*bob_, *alice_);
  ExpectMediaFrom(*alice_, *bob_);

  // Each party's manager asked once for its one address, as a one-to-one
  // call's.
  const auto requests = service_->Requests(kSelectPath);
  EXPECT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    Json::Value body;
    ASSERT_TRUE(ParseJson(request.body, &body)) << request.body;
    EXPECT_EQ(body["mode"].asString(), "p2p") << request.body;
    EXPECT_EQ(body.size(), 2u) << "the timestamp and the mode: " << request.body;
  }
  // The caller's offer waited for the manager's relay when there was one.
  const std::string offer = InviteSdp(call);
  EXPECT_EQ(offer.find(" typ relay ") != std::string::npos, c.lists_servers) << offer;
  EXPECT_EQ(offer.find(" typ host ") != std::string::npos, !c.relay_only) << offer;
  const std::string answer_sdp = AnswerSdp(call);
  ASSERT_FALSE(answer_sdp.empty());
  const bool relay_answer = answer_sdp.find(" typ relay ") != std::string::npos;
  const std::string chosen = "OnFirstPingSuccessed, ip: 127.0.0.1, turn: 127.0.0.1:" + std::to_string(turn_->port());
  for (PeerParty* party : {alice_.get(), bob_.get()}) {
    SCOPED_TRACE(party->name);
    // The pair each call selected, once the statistics that carry it came.
    std::vector<std::string> pairs;
    for (int i = 0; i < 50 && (pairs = SelectedPairs(*party)).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(pairs.empty()) << "no selected pair in the statistics";
    const std::string& pair = pairs.back();
    if (c.relay_only) {
      EXPECT_EQ(pair.rfind("relay 127.0.0.1:", 0), 0u) << pair;
    } else if (!c.lists_servers) {
      EXPECT_EQ(pair.find("relay"), std::string::npos) << pair;
    }
    EXPECT_EQ(Ask(*party, "logcount " + Word(chosen)), c.lists_servers ? "1" : "0");
    EXPECT_EQ(Ask(*party, "logcount " + Word("OnFirstPingSuccessed")), c.lists_servers ? "1" : "0");
    // The manager is a TURN source: never "no TURN server"; the one warning
    // only when it brought nothing.
    EXPECT_EQ(Ask(*party, "logcount " + Word("no TURN server")), "0");
    const int no_relay = std::stoi(Ask(*party, "logcount " + Word(kNoRelayWarning)));
    if (party == alice_.get()) {
      EXPECT_EQ(no_relay, c.lists_servers ? 0 : 1);
    } else {
      // The callee's answer may go earlier, once its ICE connects.
      const int connected = std::stoi(Ask(*party, "logcount " + Word("the answer goes without one")));
      EXPECT_EQ(no_relay + connected, relay_answer ? 0 : 1);
      if (c.lists_servers) {
        EXPECT_EQ(no_relay, 0);
      }
    }
    // The service's answer is logged with its credentials masked; neither
    // they nor the signing key reach a line in clear.
    const std::string answers = Ask(*party, "loglines " + Word("OnTurnResponse, ip: 127.0.0.1, code: 200"));
    EXPECT_NE(answers, "-");
    if (c.lists_servers) {
      bool masked = false;
      for (const std::string& line : Words(answers))
        masked = masked || Unword(line).find(R"("password":"******")") != std::string::npos;
      EXPECT_TRUE(masked) << answers;
    }
    for (const std::string& secret : {turn_->password(), std::string(kSelectKey)}) {
      EXPECT_EQ(Ask(*party, "logcount " + Word(secret)), "0") << "a secret in the log";
    }
  }
  // coturn allocated for both parties' relay candidates only when listed.
  const size_t allocations = CountLines(turn_->log_tail(), "ALLOCATE processed, success");
  if (c.lists_servers) {
    EXPECT_GE(allocations, 2u) << ::testing::PrintToString(turn_->log_tail());
  } else {
    EXPECT_EQ(allocations, 0u) << ::testing::PrintToString(turn_->log_tail());
  }
  HangUp(*alice_, *bob_, call);
}

INSTANTIATE_TEST_SUITE_P(Answers, P2pMediaSelectionTest,
                         ::testing::Values(SelectionCase{"ListedServers", true, true},
                                           SelectionCase{"ListedServersAnyCandidate", true, false},
                                           SelectionCase{"NothingUseful", false, false}),
                         [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST_F(P2pMediaCallTest, WithoutTurnTheFirstHostCandidateLetsTheOfferGoWithOneWarning) {
  alice_ = StartParty("alice", kAliceHz, true);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  NewClient(*alice_);
  NewClient(*bob_);
  const std::string call = "call-host";
  ASSERT_TRUE(Establish(*alice_, *bob_, call));
  const std::string offer = InviteSdp(call);
  EXPECT_NE(offer.find(" typ host "), std::string::npos) << offer;
  EXPECT_EQ(offer.find(" typ relay "), std::string::npos) << offer;
  EXPECT_EQ(Ask(*alice_, "logcount " + Word("no TURN server")), "1");
  HangUp(*alice_, *bob_, call);
}

// ---- Faults -----------------------------------------------------------------

TEST_F(P2pMediaCallTest, AnOfferTheCalleeCannotParseEndsTheCallOnBothSides) {
  alice_ = StartParty("alice", kAliceHz);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  NewClient(*bob_);
  Do(*bob_, "answer accept");
  const auto started = std::chrono::steady_clock::now();
  Do(*alice_, "raw call-bad " + bob_->uid + " " + bob_->did + " " + Word("v=0\r\nthis is no description\r\n"));
  Await(*bob_, "OnErrorOccurs call-bad 5 " + Word("Invalid offer"));
  Await(*alice_, "raw OnHangup call-bad " + bob_->did + " ");
  // At once: long before any of the caller's signalling timers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(bob_->log->Count("OnIncomingCall call-bad"), 0);
  bool declined = false;
  for (const SignalingMessage& m : Routed()) {
    if (m.type == SIGNALING_TYPE_RESPONSE && m.method == kMethodInvite && m.call_id == "call-bad") {
      declined = declined || m.status_code == 486;
    }
  }
  EXPECT_TRUE(declined) << "bob declined with 486";
  // Bob's side ended too: with its only dialog gone his client terminates.
  Await(*bob_, "OnTerminated");
  // Nothing of the refused call stays in the way of the next one.
  NewClient(*alice_);
  NewClient(*bob_);
  ASSERT_TRUE(Establish(*alice_, *bob_, "call-good"));
  ExpectMediaFrom(*bob_, *alice_);
  HangUp(*alice_, *bob_, "call-good");
}

TEST_F(P2pMediaCallTest, EnhancedUfragWithADotInTheCallIdKeepsThePlainUfrag) {
  alice_ = StartParty("alice", kAliceHz, true);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  ClientConfig config;
  config.record = true;
  config.enhance_ufrag = true;
  NewClient(*alice_, config);
  NewClient(*bob_, config);
  const std::string call = "call.with.dot";
  ASSERT_TRUE(Establish(*alice_, *bob_, call));
  const std::set<std::string> ufrags = SdpValues({InviteSdp(call)}, "a=ice-ufrag:");
  ASSERT_FALSE(ufrags.empty());
  for (const std::string& ufrag : ufrags) EXPECT_EQ(ufrag.find(call), std::string::npos) << ufrag;
  // Kept with a warning, not silently.
  EXPECT_EQ(Ask(*alice_, "logcount " + Word("Update ice ufrag skipped")), "1");
  ExpectMediaFrom(*bob_, *alice_);
  HangUp(*alice_, *bob_, call);
}

// Requests made while the call is not connected yet wait for it; one that
// a newer request replaces, or a stop ends, is answered as cancelled.
TEST_F(P2pMediaCallTest, ReplacedAndStoppedCloudRecordRequestsAreAnsweredEach) {
  alice_ = StartParty("alice", kAliceHz);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  ClientConfig config;
  config.record = true;
  NewClient(*alice_, config);
  NewClient(*bob_, config);
  const std::string call = "call-record";
  Do(*bob_, "answer none");
  Do(*alice_, "make " + call + " " + bob_->uid + " " + bob_->did);
  Do(*alice_, "record start " + call);
  Do(*alice_, "record start " + call);
  Await(*bob_, "OnIncomingCall " + call);
  Do(*bob_, "accept " + call);
  Do(*bob_, "record start " + call);
  Do(*bob_, "record stop " + call);
  Await(*alice_, "OnMediaReady " + call + " ");
  Await(*alice_, "result StartCloudRecord " + call, 2);
  Await(*bob_, "result StopCloudRecord " + call + " ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string cancelled = " fail 6 " + Word("Cloud record cancelled");
  const auto alice_results = alice_->log->Texts("result StartCloudRecord " + call);
  ASSERT_EQ(alice_results.size(), 2u) << "one outcome per request";
  EXPECT_EQ(alice_results[0], "result StartCloudRecord " + call + cancelled);
  const std::vector<std::string> ok = Words(alice_results[1]);
  ASSERT_EQ(ok.size(), 5u) << alice_results[1];
  EXPECT_EQ(ok[3], "ok");
  Json::Value parameters;
  EXPECT_TRUE(ParseJson(Unword(ok[4]), &parameters) && parameters.isObject()) << Unword(ok[4]);
  EXPECT_EQ(bob_->log->Texts("result StartCloudRecord " + call),
            (std::vector<std::string>{"result StartCloudRecord " + call + cancelled}));
  HangUp(*alice_, *bob_, call);
}

// ---- Loss ---------------------------------------------------------------------

// A whole call at 5 % loss each way: where a network namespace with netem
// can be made, its loopback loses 5 % of all packets (the signalling's
// too); elsewhere each party's UDP candidates sit behind relays that drop
// 5 % of what reaches the party (p2p_media_peer.h). The call connects and
// media keeps flowing both ways. `loss` is the parties' own relays' share.
// No test assertions here (it may run in the namespace's process): each
// step that fails prints why and gives its own status.
int RunLossyCall(double loss) {
  P2pRelayProcess relay;
  if (relay.port() <= 0) return 10;
  struct Side {
    std::string name;
    int tone;
    std::shared_ptr<PeerEventLog> log = std::make_shared<PeerEventLog>();
    std::unique_ptr<PeerProcess> process;
  };
  Side sides[2] = {{"alice", kAliceHz}, {"bob", kBobHz}};
  const std::string config = Word(ConfigText(ClientConfig{}));
  for (Side& side : sides) {
    std::string why;
    auto log = side.log;
    side.process = PeerProcess::Start({std::string(kMediaPeerEnv) + "=1"},
                                      [log](const std::string& e) { log->Add(e); }, nullptr, &why);
    if (!side.process || !side.process->WaitEvent("ready", 20000)) return 11;
    if (side.process->Call("setup " + std::to_string(side.tone) + " " + side.name + " " + side.name + "-dev " +
                               relay.uri() + " 0 " + std::to_string(loss),
                           30000) != "ok" ||
        side.process->Call("client " + config + " 1", 30000) != "ok") {
      fprintf(stderr, "%s could not be set up\n", side.name.c_str());
      return 12;
    }
  }
  Side& alice = sides[0];
  Side& bob = sides[1];
  if (bob.process->Call("answer accept", 20000) != "ok" ||
      alice.process->Call("make call-lossy bob bob-dev", 20000) != "ok") {
    return 13;
  }
  if (alice.log->WaitFor("OnMediaReady call-lossy ", 30000) < 0 ||
      bob.log->WaitFor("OnMediaReady call-lossy ", 30000) < 0) {
    fprintf(stderr, "not connected: alice %s / bob %s\n", alice.log->All().c_str(), bob.log->All().c_str());
    return 14;
  }
  for (Side* receiver : {&alice, &bob}) {
    const Side& sender = receiver == &alice ? bob : alice;
    MediaFigures m;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!HearsClearly(m = ParseMediaFigures(receiver->process->Call("media", 20000)), sender.tone, receiver->tone) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!HearsClearly(m, sender.tone, receiver->tone)) {
      fprintf(stderr, "%s: %s\n", receiver->name.c_str(), MediaFiguresText(m).c_str());
      return 15;
    }
    // Still flowing three seconds on.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const MediaFigures later = ParseMediaFigures(receiver->process->Call("media", 20000));
    if (!(later.count("readable") && later.at("readable") > m.at("readable") + 20 &&
          later.at("blocks") > m.at("blocks") + 100)) {
      fprintf(stderr, "%s stalled: %s then %s\n", receiver->name.c_str(), MediaFiguresText(m).c_str(),
              MediaFiguresText(later).c_str());
      return 16;
    }
  }
  if (loss > 0) {
    // The media crossed the relays (mostly one party's: the pair ICE picked
    // runs through it both ways), and they dropped about their share.
    double received = 0, dropped = 0;
    for (Side& side : sides) {
      std::istringstream in(side.process->Call("lossstats", 20000));
      double r = 0, d = 0;
      in >> r >> d;
      received += r;
      dropped += d;
    }
    printf("the relays: %.0f received, %.0f dropped\n", received, dropped);
    if (received < 500 || dropped < 0.4 * loss * received || dropped > 2.0 * loss * received) return 18;
  }
  alice.process->Call("hangup call-lossy 0", 20000);
  const bool ended = bob.log->WaitFor("OnHangup call-lossy", 20000) >= 0 &&
                     alice.log->WaitFor("OnTerminated", 20000) >= 0 && bob.log->WaitFor("OnTerminated", 20000) >= 0;
  // Both parties end cleanly (under a sanitizer, without a report at exit).
  bool clean = true;
  for (Side& side : sides) clean = side.process->Quit() && clean;
  if (!ended) return 17;
  return clean ? 0 : 19;
}

TEST(P2pMediaLossTest, TheCallConnectsAndMediaKeepsFlowingAtFivePercentLoss) {
  std::string why;
  if (!P2pRelayProcess::Available(&why)) GTEST_SKIP() << why;
  const vela::testing::NetemRun run = vela::testing::RunUnderNetem("loss 5%", [] { return RunLossyCall(0); });
  int status = run.exit_code;
  if (!run.available) {
    std::cout << "no netem (" << run.reason << "): relays in front of both parties' candidates\n";
    status = RunLossyCall(0.05);
  }
  EXPECT_EQ(status, 0) << "see the step's message above (10 relay, 11-13 set-up, 14 connect, 15 media, "
                          "16 stall, 17 hang-up, 18 the loss relays, 19 a party that did not end cleanly)";
}

// ---- Fifty calls leave nothing behind --------------------------------------

TEST_F(P2pMediaCallTest, ThreadsDescriptorsAndMemoryStayFlatOverFiftyCalls) {
  alice_ = StartParty("alice", kAliceHz);
  bob_ = StartParty("bob", kBobHz);
  ASSERT_TRUE(alice_ && bob_);
  Do(*bob_, "answer accept");
  auto one_call = [&](int i) {
    NewClient(*alice_);
    NewClient(*bob_);
    const std::string call = "call-" + std::to_string(i);
    ASSERT_TRUE(Establish(*alice_, *bob_, call)) << call;
    PeerParty& by = i % 2 ? *alice_ : *bob_;
    PeerParty& other = i % 2 ? *bob_ : *alice_;
    Do(by, "hangup " + call + " 0");
    Await(other, "OnHangup " + call + " ");
    Await(*alice_, "OnTerminated", i + 1);
    Await(*bob_, "OnTerminated", i + 1);
    Do(*alice_, "drop");
    Do(*bob_, "drop");
  };
  auto counts = [&](PeerParty& party) {
    std::istringstream in(Ask(party, "counts"));
    std::vector<double> v(4, -1);
    in >> v[0] >> v[1] >> v[2] >> v[3];
    return v;
  };
  // Warm-up: pools, caches and the first calls' allocations.
  constexpr int kWarmUp = 5;
  constexpr int kCalls = 50;
  for (int i = 0; i < kWarmUp; ++i) {
    one_call(i);
    if (HasFatalFailure()) return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto alice_before = counts(*alice_);
  const auto bob_before = counts(*bob_);
  for (int i = kWarmUp; i < kWarmUp + kCalls; ++i) {
    one_call(i);
    if (HasFatalFailure()) return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(alice_->log->Count("OnMediaReady "), kWarmUp + kCalls);
  EXPECT_EQ(bob_->log->Count("OnMediaReady "), kWarmUp + kCalls);
  for (auto [party, before] : {std::pair{alice_.get(), alice_before}, std::pair{bob_.get(), bob_before}}) {
    const auto after = counts(*party);
    std::cout << party->name << " over " << kCalls << " calls: threads " << before[0] << " -> " << after[0]
              << ", descriptors " << before[1] << " -> " << after[1] << ", resident "
              << before[2] / (1024 * 1024) << " -> " << after[2] / (1024 * 1024) << " MiB, live heap "
              << before[3] / 1024 << " -> " << after[3] / 1024 << " KiB\n";
    EXPECT_EQ(after[0], before[0]) << party->name << " threads";
    EXPECT_LE(after[1], before[1] + 2) << party->name << " descriptors";
    // A leak of a call's peer connection or stream would be megabytes over
    // fifty calls. AddressSanitizer's resident set also holds the freed
    // blocks it keeps (its quarantine, 256 MiB, and their shadow, an eighth
    // of that): 247-258 MiB over the fifty calls with the live heap flat.
    // ThreadSanitizer's holds the shadow of the memory the calls used and
    // freed and the traces of the threads they ended: 23.7-29.5 MiB over the
    // fifty calls, the live heap 165-223 KiB up (four runs, both parties).
#if defined(__SANITIZE_ADDRESS__)
    constexpr double kKeptFreed = (256.0 + 32.0) * 1024 * 1024;
#elif defined(__SANITIZE_THREAD__)
    constexpr double kKeptFreed = 48.0 * 1024 * 1024;
#else
    constexpr double kKeptFreed = 0;
#endif
    EXPECT_LT(after[2], before[2] + kKeptFreed + 12.0 * 1024 * 1024) << party->name << " resident bytes";
    // The heap as the allocator counts it, which under a sanitizer is the
    // figure that follows the program's own memory.
    EXPECT_GT(after[3], 0) << party->name << " live heap bytes";
    EXPECT_LT(after[3], before[3] + 2 * 1024.0 * 1024) << party->name << " live heap bytes";
  }
}

}  // namespace
}  // namespace zuv::p2p::e2e

int main(int argc, char** argv) {
  if (getenv(zuv::p2p::e2e::kMediaPeerEnv)) return zuv::p2p::e2e::RunP2pMediaPeer();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
