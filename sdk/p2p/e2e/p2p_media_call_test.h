// One-to-one calls with media end to end, the test's side: the fixture that
// starts the loopback signalling relay and two parties in peer processes of
// this program (p2p_media_peer.h): alice captures a 440 Hz tone, bob 660 Hz,
// both send the counter camera. The test programs of this folder share it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/p2p/signaling/signaling_message.h"
#include "testing/p2p_signaling/p2p_relay_process.h"
#include "testing/peer_process/peer_event_log.h"
#include "testing/peer_process/peer_process.h"

namespace zuv::p2p::e2e {

inline constexpr int kAliceHz = 440;
inline constexpr int kBobHz = 660;

// The parts of a client's "mvx-config" the tests vary; the rest is fixed:
// signalling timers short enough for calls to end within seconds, a
// statistics pass every second.
struct ClientConfig {
  bool media_ready_opt = false;  // "connectionTrialConfig" "p2pmediaready"
  // TURN servers of the "userIceConfig" section; none when the port is 0.
  int turn_port = 0;
  std::string turn_username;
  std::string turn_password;
  bool record = false;            // "p2pRecordConfig" "enable"
  bool enhance_ufrag = false;     // "p2pRecordConfig" "enhanceUfrag"
  int make_call_timeout_s = 0;    // "p2pConfig" "makeCallTimeoutSeconds"; 0: the default
  bool data_channel = true;       // EnableDataChannel before the calls
  // The TURN manager's selection service ("turnSelectConfig" "url" and
  // "privateKey", its requests on without the default servers); the relays
  // it lists are taken at `select_turn_port` over UDP ("userIceConfig"
  // "uis"). None when the URL is empty.
  std::string select_url;
  std::string select_key;
  int select_turn_port = 0;
  bool relay_only = false;  // the calls' ICE takes relay candidates alone
};
std::string ConfigText(const ClientConfig& config);

// One party in its peer process, and what it reported.
struct PeerParty {
  std::string name;
  std::string uid;
  std::string did;
  int tone_hz = 0;
  std::unique_ptr<vela::testing::PeerProcess> process;
  std::shared_ptr<vela::testing::PeerEventLog> log = std::make_shared<vela::testing::PeerEventLog>();
};

// What a party's media watch read (p2p_media_peer.h "media"), by key.
using MediaFigures = std::map<std::string, double>;
MediaFigures ParseMediaFigures(const std::string& text);
std::string MediaFiguresText(const MediaFigures& m);
// The sender's tone (`tone_hz`) dominates at least ten times over the other
// party's tone and over the band between the two, and the sender's counters
// were read (at least 20) in order.
bool HearsClearly(const MediaFigures& m, int tone_hz, int other_hz);

class P2pMediaCallTest : public ::testing::Test {
 protected:
  static constexpr int kEventMs = 20000;
  static constexpr int kCommandMs = 20000;

  void SetUp() override;
  void TearDown() override;

  // A party (peer process set up, no client yet). `record_logs`: the peer
  // keeps every log line for logcount. `turn_ca_file`: the anchors its TURN
  // manager trusts the selection service by (empty: the system's).
  std::unique_ptr<PeerParty> StartParty(const std::string& name, int tone_hz, bool record_logs = false,
                                        const std::string& turn_ca_file = "");
  // Its answer to `command`.
  std::string Ask(PeerParty& party, const std::string& command);
  // `command` must be answered "ok".
  void Do(PeerParty& party, const std::string& command);
  // A new client of `party` with `config`.
  void NewClient(PeerParty& party, const ClientConfig& config = {});
  // The index of the `n`th event of `party` starting with `prefix`; -1
  // (and a failure) when it did not come in time.
  int Await(PeerParty& party, const std::string& prefix, int n = 1, int timeout_ms = kEventMs);
  // `caller` calls `callee` (whose answer mode is set here), both see
  // media ready. Returns false (with failures) when the call did not come up.
  bool Establish(PeerParty& caller, PeerParty& callee, const std::string& call_id,
                 const std::string& answer_mode = "accept");
  MediaFigures Media(PeerParty& party);
  // Until `party` hears `from`'s tone clearly over the other tone and the
  // band between, and reads its counters rising in order.
  void ExpectMediaFrom(PeerParty& party, const PeerParty& from);
  // Ends the call from `by`: the other side hears OnHangup, both terminate.
  void HangUp(PeerParty& by, PeerParty& other, const std::string& call_id);

  // The routed signalling records (decoded) so far.
  std::vector<SignalingMessage> Routed();
  // The description of the call's first routed invite ("" when none).
  std::string InviteSdp(const std::string& call_id);
  // The description of the call's last routed 200 answer to an invite ("" when none).
  std::string AnswerSdp(const std::string& call_id);
  // Every description the relay routed, in order.
  std::vector<std::string> RoutedSdps();

  std::unique_ptr<zuv::p2p::testing::P2pRelayProcess> relay_;
  std::unique_ptr<PeerParty> alice_;
  std::unique_ptr<PeerParty> bob_;
};

}  // namespace zuv::p2p::e2e
