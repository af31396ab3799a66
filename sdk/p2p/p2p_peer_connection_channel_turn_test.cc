// The call channel's TURN servers come from the "userIceConfig" section: with
// coturn listed there the offer waits for and carries a relay candidate and
// the call connects; without a TURN server the first candidate lets them
// go, with one warning a side. No log line of either run carries the TURN
// password or a description's ICE password or fingerprint.
#include <gtest/gtest.h>

#include <string>

#include "sdk/p2p/p2p_peer_connection_channel.h"
#include "sdk/p2p/p2p_peer_connection_channel_test_util.h"
#include "testing/common/log_lines.h"
#include "testing/turn/turn_server.h"

namespace zuv::p2p {
namespace {

using channel_test::ChannelPair;
using channel_test::PairOptions;
using zuv::base::pc_test::OnSdk;

std::string Attribute(const std::string& sdp, const std::string& attribute) {
  const std::string key = "a=" + attribute + ":";
  const size_t at = sdp.find(key);
  if (at == std::string::npos) return {};
  const size_t end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at + key.size(), end - at - key.size());
}

// No recorded line holds a secret of the call's descriptions.
void ExpectNoDescriptionSecrets(const vela::testing::LineRecorder& lines, const ChannelPair& pair) {
  for (const std::string* sdp : {&pair.offer_text, &pair.answer_text}) {
    const std::string pwd = Attribute(*sdp, "ice-pwd");
    const std::string fingerprint = Attribute(*sdp, "fingerprint");
    ASSERT_FALSE(pwd.empty());
    ASSERT_FALSE(fingerprint.empty());
    EXPECT_EQ(lines.Count(pwd), 0u) << ::testing::PrintToString(lines.Matching(pwd));
    const std::string hex = fingerprint.substr(fingerprint.find(' ') + 1);
    EXPECT_EQ(lines.Count(hex), 0u) << ::testing::PrintToString(lines.Matching(hex));
  }
}

class P2pChannelTurnTest : public zuv::base::pc_test::FactoryPairTest<440, 660> {};

// Both gathering policies: with continual gathering (the client's) the
// aggregate ICE state stays "checking" while two pairs share the loopback
// network, so only the standardized state can tell the callee it connected.
TEST_F(P2pChannelTurnTest, UserIceTurnServerGivesARelayCandidateAndTheCallConnects) {
  std::string why;
  auto turn = vela::testing::TurnServer::Start({}, &why);
  ASSERT_TRUE(turn) << "coturn did not start: " << why;
  for (auto policy : {webrtc::PeerConnectionInterface::GATHER_CONTINUALLY, webrtc::PeerConnectionInterface::GATHER_ONCE}) {
    SCOPED_TRACE(policy == webrtc::PeerConnectionInterface::GATHER_ONCE ? "gather once" : "gather continually");
    vela::testing::LineRecorder lines;
    PairOptions options;
    options.caller_configuration.continual_gathering_policy = policy;
    options.callee_configuration.continual_gathering_policy = policy;
    options.caller_config_json = R"({"userIceConfig":{"uis":{"iceServerList":["127.0.0.1"],"port":)" +
                                 std::to_string(turn->port()) + R"(,"username":")" + turn->username() +
                                 R"(","password":")" + turn->password() + R"("}}})";
    options.callee_config_json = options.caller_config_json;
    ChannelPair pair(caller_factory_, callee_factory_, options);
    ASSERT_TRUE(pair.Create());
    OnSdk([&] {
      EXPECT_TRUE(pair.caller->has_turn_server());
      EXPECT_TRUE(pair.caller->waits_for_relay_candidate());
      EXPECT_TRUE(pair.callee->waits_for_relay_candidate());
    });
    ASSERT_TRUE(pair.Connect(20000)) << pair.make_call->message() << " " << pair.accept->message();
    // The offer left with a relay candidate in it. The answer did too, unless
    // the callee's ICE connected (over the offer's candidates) before its own
    // relay candidate came: then it left without one, with one warning.
    EXPECT_NE(pair.offer_text.find(" typ relay"), std::string::npos) << pair.offer_text;
    const bool answer_relayed = pair.answer_text.find(" typ relay") != std::string::npos;
    EXPECT_EQ(lines.Count("before a relay candidate, the answer goes without one"), answer_relayed ? 0u : 1u);
    EXPECT_EQ(lines.Count("no TURN server to wait for a relay candidate"), 0u);
    // The credentials never reach a log line.
    EXPECT_EQ(lines.Count(turn->password()), 0u) << ::testing::PrintToString(lines.Matching(turn->password()));
    ExpectNoDescriptionSecrets(lines, pair);
  }
}

TEST_F(P2pChannelTurnTest, WithoutTurnServerTheFirstCandidateLetsTheDescriptionGo) {
  vela::testing::LineRecorder lines;
  PairOptions options;
  options.wait_relay = true;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  OnSdk([&] {
    EXPECT_FALSE(pair.caller->has_turn_server());
    EXPECT_FALSE(pair.caller->waits_for_relay_candidate());
  });
  ASSERT_TRUE(pair.Connect());
  EXPECT_EQ(pair.offer_text.find(" typ relay"), std::string::npos);
  EXPECT_NE(pair.offer_text.find(" typ host"), std::string::npos) << pair.offer_text;
  // One warning a side, however many candidates came.
  EXPECT_EQ(lines.Count("no TURN server to wait for a relay candidate"), 2u);
  ExpectNoDescriptionSecrets(lines, pair);
}

TEST_F(P2pChannelTurnTest, WaitSwitchedOffNeedsNoWarning) {
  vela::testing::LineRecorder lines;
  PairOptions options;
  options.wait_relay = false;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  ASSERT_TRUE(pair.Connect());
  EXPECT_EQ(lines.Count("no TURN server to wait for a relay candidate"), 0u);
}

}  // namespace
}  // namespace zuv::p2p
