/*
 * Runs calls between two peer processes by sending them text commands, then judges the outcome
 * from the events they send back and the messages the relay recorded. The relay has to be up
 * before a party starts, because its address is part of the party's setup command; a client must
 * then exist before a call is made. A command's reply only acknowledges it, while the outcome of a
 * call arrives later as an event in the party's log. Most helpers report problems as non-fatal
 * failures, so a test goes on unless it asserts on what they return.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "json/value.h"
#include "json/writer.h"
#include "sdk/p2p/e2e/p2p_media_call_test.h"
#include "sdk/p2p/e2e/p2p_media_peer.h"
#include "sdk/p2p/signaling/p2p_call_e2e_peer.h"
#include "testing/p2p_signaling/message_json.h"

namespace zuv::p2p::e2e {

using vela::testing::PeerProcess;
using zuv::p2p::testing::P2pRelayProcess;

// Both NewClient and the lossy call build their clients from this text, so a changed value here
// reaches the calls of both.
std::string ConfigText(const ClientConfig& config) {
  Json::Value root(Json::objectValue);
  Json::Value& signaling = root["p2pSignalingConfig"];
  for (const auto& [key, ms] : std::vector<std::pair<const char*, int>>{
           {"timer_1_ms", 250}, {"timer_2_ms", 1000}, {"timer_a_initial_ms", 250}, {"timer_b_ms", 20000},
           {"timer_d_ms", 1000}, {"timer_e_initial_ms", 250}, {"timer_f_ms", 5000}, {"timer_g_initial_ms", 250},
           {"timer_h_ms", 1000}, {"timer_i_ms", 500}, {"timer_j_ms", 1000}, {"timer_k_ms", 500},
           {"timer_m_ms", 1000}, {"timer_n_ms", 6000}, {"hangup_msg_ttl", 4000}}) {
    signaling[key] = ms;
  }
  root["statsConfig"]["statsIntervalMs"] = 1000;
  root["statsConfig"]["uploadIntervalMs"] = 1200;
  root["connectionTrialConfig"]["p2pmediaready"] = config.media_ready_opt;
  // Port 0 means no TURN server: the section is left out, not written with empty values.
  if (config.turn_port > 0) {
    Json::Value& uis = root["userIceConfig"]["uis"];
    uis["iceServerList"].append("127.0.0.1");
    uis["port"] = config.turn_port;
    uis["username"] = config.turn_username;
    uis["password"] = config.turn_password;
  }
  if (!config.select_url.empty()) {
    root["turnRequestConfig"]["enable"] = true;
    root["turnRequestConfig"]["combineDefault"] = false;
    root["userIceConfig"]["enableReselectTurn"] = true;
    root["userIceConfig"]["uis"]["filter"] = 1;
    // Written after the block above, so with both kinds of TURN configured this port replaces
    // turn_port, while the server list and credentials set there stay.
    root["userIceConfig"]["uis"]["port"] = config.select_turn_port;
    root["turnSelectConfig"]["url"] = config.select_url;
    root["turnSelectConfig"]["privateKey"] = config.select_key;
  }
  root["p2pRecordConfig"]["enable"] = config.record;
  root["p2pRecordConfig"]["enhanceUfrag"] = config.enhance_ufrag;
  if (config.make_call_timeout_s > 0) root["p2pConfig"]["makeCallTimeoutSeconds"] = config.make_call_timeout_s;
  Json::StreamWriterBuilder builder;
  // An empty indentation makes jsoncpp write the whole document on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, root);
}

void P2pMediaCallTest::SetUp() {
  std::string why;
  // The skip returns from SetUp with relay_ still null, so a derived fixture has to check
  // IsSkipped() before it goes on.
  if (!P2pRelayProcess::Available(&why)) GTEST_SKIP() << why;
  relay_ = std::make_unique<P2pRelayProcess>();
  ASSERT_GT(relay_->port(), 0) << "the relay did not start";
}

void P2pMediaCallTest::TearDown() {
  for (auto* party : {alice_.get(), bob_.get()}) {
    // A test may have been skipped or stopped before it started both parties.
    if (!party) continue;
    // Checked before Quit, so a party's events are printed for failures up to this point; if alice
    // then fails to end cleanly, bob's events are printed too.
    if (HasFailure()) ADD_FAILURE() << party->name << " events: " << party->log->All();
    if (party->process) {
      EXPECT_TRUE(party->process->Quit()) << party->name << " did not end cleanly";
    }
  }
  // The parties go before the relay their clients talk to.
  alice_.reset();
  bob_.reset();
  relay_.reset();
}

// Returns null when the process does not start or refuses its setup, having already recorded the
// failure; tests therefore assert on both parties before using them. The name yields the ids:
// "bob" gets uid "bob" and did "bob-dev".
std::unique_ptr<PeerParty> P2pMediaCallTest::StartParty(const std::string& name, int tone_hz, bool record_logs,
                                                        const std::string& turn_ca_file) {
  auto party = std::make_unique<PeerParty>();
  party->name = name;
  party->uid = name;
  party->did = name + "-dev";
  party->tone_hz = tone_hz;
  std::string why;
  // The event callback captures this pointer and not the party, which is destroyed on the early
  // returns below.
  auto log = party->log;
  party->process = PeerProcess::Start({std::string(kMediaPeerEnv) + "=1"},
                                      [log](const std::string& e) { log->Add(e); }, nullptr, &why);
  EXPECT_TRUE(party->process) << why;
  if (!party->process) return nullptr;
  EXPECT_TRUE(party->process->WaitEvent("ready", kEventMs)) << name << " did not start";
  // Arguments are positional. The "0" before the CA file fills the loss place that RunLossyCall
  // uses, so the file is read as the argument after it.
  const std::string setup = party->process->Call("setup " + std::to_string(tone_hz) + " " + party->uid + " " +
                                                     party->did + " " + relay_->uri() + " " + (record_logs ? "1" : "0") +
                                                     (turn_ca_file.empty() ? "" : " 0 " + Word(turn_ca_file)),
                                                 kCommandMs);
  EXPECT_EQ(setup, "ok") << name;
  if (setup != "ok") return nullptr;
  return party;
}

std::string P2pMediaCallTest::Ask(PeerParty& party, const std::string& command) {
  return party.process->Call(command, kCommandMs);
}

void P2pMediaCallTest::Do(PeerParty& party, const std::string& command) {
  EXPECT_EQ(Ask(party, command), "ok") << party.name << ": " << command;
}

// Word turns the JSON into a single word, as the command is split at spaces.
void P2pMediaCallTest::NewClient(PeerParty& party, const ClientConfig& config) {
  Do(party, "client " + Word(ConfigText(config)) + " " + (config.data_channel ? "1" : "0") + " " +
                (config.relay_only ? "1" : "0"));
}

// Counts matches from the start of the log, beginning at 1: a party's third call waits for
// "OnTerminated" with n = 3. The returned index can be passed to the log's At; it is negative
// after a timeout.
int P2pMediaCallTest::Await(PeerParty& party, const std::string& prefix, int n, int timeout_ms) {
  const int i = party.log->WaitFor(prefix, timeout_ms, n);
  EXPECT_GE(i, 0) << party.name << ": no event \"" << prefix << "\" (#" << n << ")";
  return i;
}

bool P2pMediaCallTest::Establish(PeerParty& caller, PeerParty& callee, const std::string& call_id,
                                 const std::string& answer_mode) {
  // Set before the call is made, so the callee already knows its answer when the offer arrives.
  Do(callee, "answer " + answer_mode);
  Do(caller, "make " + call_id + " " + callee.uid + " " + callee.did);
  // The space after the id keeps "call-1" from matching the events of "call-10". If the caller
  // never gets ready, the callee is not waited for.
  const bool up =
      Await(caller, "OnMediaReady " + call_id + " ") >= 0 && Await(callee, "OnMediaReady " + call_id + " ") >= 0;
  EXPECT_EQ(caller.log->Count("result MakeCall " + call_id + " fail"), 0) << caller.log->All();
  return up;
}

// Reads words such as "hz=440.2 readable=31". A word without "=" is skipped, a repeated key keeps
// its last value, and a value that is no number becomes 0.
MediaFigures ParseMediaFigures(const std::string& text) {
  MediaFigures figures;
  std::istringstream in(text);
  for (std::string pair; in >> pair;) {
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) figures[pair.substr(0, eq)] = std::atof(pair.c_str() + eq + 1);
  }
  return figures;
}

std::string MediaFiguresText(const MediaFigures& m) {
  std::ostringstream seen;
  for (const auto& [k, v] : m) seen << k << "=" << v << " ";
  return seen.str();
}

bool HearsClearly(const MediaFigures& m, int tone_hz, int other_hz) {
  const std::string tone = "a" + std::to_string(tone_hz);
  const std::string other = "a" + std::to_string(other_hz);
  // Checked first because at() throws on a missing key; an incomplete report counts as not heard.
  for (const char* key : {"hz", "a550", "readable", "disorder"}) {
    if (!m.count(key)) return false;
  }
  if (!m.count(tone) || !m.count(other)) return false;
  // The expected tone must stand out tenfold: at 0.05, both the other party's tone and the 550
  // figure have to stay below 0.005.
  return m.at(tone) > 0.005 && m.at(tone) > 10 * m.at(other) && m.at(tone) > 10 * m.at("a550") &&
         std::fabs(m.at("hz") - tone_hz) < 15 && m.at("readable") >= 20 && m.at("disorder") == 0;
}

MediaFigures P2pMediaCallTest::Media(PeerParty& party) { return ParseMediaFigures(Ask(party, "media")); }

void P2pMediaCallTest::ExpectMediaFrom(PeerParty& party, const PeerParty& from) {
  // The listener's own tone, which must not dominate what it receives.
  const int other_hz = from.tone_hz == kAliceHz ? kBobHz : kAliceHz;
  MediaFigures m;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Media needs time to settle after the call connects, so samples are taken until one passes or
  // 15 seconds are over.
  do {
    m = Media(party);
    if (HearsClearly(m, from.tone_hz, other_hz)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(HearsClearly(m, from.tone_hz, other_hz)) << party.name << " from " << from.name << ": "
                                                       << MediaFiguresText(m);
  // Still flowing: more counters arrive, still in order.
  const double readable = m["readable"];
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  MediaFigures later = Media(party);
  // With 40 readable before the pause, at least 44 are needed now. A missing figure reads as 0
  // through operator[], so an empty report fails here.
  EXPECT_GT(later["readable"], readable + 3) << party.name;
  EXPECT_EQ(later["disorder"], 0) << party.name;
  EXPECT_GT(later["last"], m["last"]) << party.name;
}

// Returns after both sides reported termination, or after the waits ran out. The other side's
// event must name the did of the party that hung up.
void P2pMediaCallTest::HangUp(PeerParty& by, PeerParty& other, const std::string& call_id) {
  Do(by, "hangup " + call_id + " 0");
  Await(by, "result Hangup " + call_id + " ok");
  Await(other, "OnHangup " + call_id + " " + by.did + " ");
  Await(by, "OnTerminated");
  Await(other, "OnTerminated");
}

// Reads the relay's record afresh on each call, in its order; entries that do not parse as
// signalling messages are dropped.
std::vector<SignalingMessage> P2pMediaCallTest::Routed() {
  std::vector<SignalingMessage> out;
  for (const P2pRelayProcess::Entry& e : relay_->Record()) {
    std::optional<SignalingMessage> m = zuv::p2p::testing::SignalingMessageFromJson(e.message);
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

// Takes the first matching INVITE, or returns an empty string when none was routed.
std::string P2pMediaCallTest::InviteSdp(const std::string& call_id) {
  for (const SignalingMessage& m : Routed()) {
    if (m.type == SIGNALING_TYPE_REQUEST && m.method == kMethodInvite && m.call_id == call_id) {
      return GetSignalingHeader(m.headers, kHeaderSdp);
    }
  }
  return "";
}

// Runs through the whole record, so the last 200 response to the INVITE decides; other statuses,
// such as a 486, are ignored.
std::string P2pMediaCallTest::AnswerSdp(const std::string& call_id) {
  std::string sdp;
  for (const SignalingMessage& m : Routed()) {
    if (m.type == SIGNALING_TYPE_RESPONSE && m.method == kMethodInvite && m.status_code == 200 &&
        m.call_id == call_id) {
      sdp = GetSignalingHeader(m.headers, kHeaderSdp);
    }
  }
  return sdp;
}

// Covers the descriptions of all calls, in requests and responses alike, and keeps repeats.
std::vector<std::string> P2pMediaCallTest::RoutedSdps() {
  std::vector<std::string> sdps;
  for (const SignalingMessage& m : Routed()) {
    const std::string sdp = GetSignalingHeader(m.headers, kHeaderSdp);
    if (!sdp.empty()) sdps.push_back(sdp);
  }
  return sdps;
}

}  // namespace zuv::p2p::e2e
