// A join and its first offer over the link transport: the converters write the
// token and the SDP in clear into the wire messages, and no log line written
// meanwhile holds either.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "proto/signal_participant.pb.h"
#include "proto/signal_peer_connection.pb.h"
#include "proto/signal_response.pb.h"
#include "sdk/signal/fake_link_client.h"
#include "sdk/signal/link_client_transport.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"
#include "sdk/signal/signal_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::signal {
namespace {

using test::MessageBox;
using test::Obj;
using test::OwnerThread;
using test::Str;

// Distinctive enough that a hit in the recorded lines points to this token and not to ordinary log
// text.
constexpr char kToken[] = "tok-7d1e29c04b-join-secret";
// Its session id and ICE password stand for the whole text in the checks.
constexpr char kSdp[] =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=ice-ufrag:Zq1x\r\na=ice-pwd:pwX7bq2LmN4vR9tY6uE3oI1a\r\n";
// None of these pieces contains a line break, so they also match when a logged SDP is split over
// several lines or has its breaks escaped.
const std::vector<std::string> kSecrets = {kToken, "4611731400430051336", "pwX7bq2LmN4vR9tY6uE3oI1a"};

// Holds one transport over a fake link. The transport is created, used and destroyed through
// owner.Run; the test thread itself only talks to the fake channel, the ack box and the recorder.
class JoinLog : public ::testing::Test {
 protected:
  // The transport lives and goes on its owner thread, also when a check ends
  // the test early.
  void TearDown() override {
    // Does nothing when the test ran to its end, because the pointer is already null by then.
    owner.Run([&] { transport.reset(); });
  }

  // Declared first, so it is built before the other members and destroyed after them, and records
  // during their whole life.
  vela::testing::LineRecorder lines;
  OwnerThread owner;
  // The test keeps its own reference next to the transport's, to reach the channel that Connect
  // opens.
  std::shared_ptr<test::FakeLinkClient> link = std::make_shared<test::FakeLinkClient>();
  std::shared_ptr<LinkClientTransport> transport;
};

TEST_F(JoinLog, TokenAndSdpReachTheWireButNoLogLine) {
  transport = owner.Run(
      [&] { return LinkClientTransport::Create(kTransportQuic, vela::media::CreateNewMvxConfig(), link, 1); });
  // A result of 0 only says that the attempt was started. A later failure arrives in the second
  // callback, which marks the test as failed.
  ASSERT_EQ(owner.Run([&] {
              return transport->Connect("https://127.0.0.1:10768", NetInterfaceInfo(), [] {},
                                        [](ExceptionPtr) { ADD_FAILURE() << "connect failed"; });
            }),
            0);
  auto channel = link->last_channel();
  ASSERT_TRUE(channel);
  // The fake link does not connect by itself. The status is waited for afterwards, because sending
  // starts only once it reads kConnected.
  channel->SimulateConnected();
  ASSERT_TRUE(owner.WaitOn([&] { return transport->GetTransportInfo().status == kConnected; }, 5000));

  // The login, the first offer of a session and a peer connection's offer and
  // answer, as the client sends them; the answers as the server gives them.
  signal_msg::Response joined;
  joined.set_status(signal_msg::Ok);
  joined.mutable_join_response()->set_id("p1");
  signal_msg::Response ok;
  ok.set_status(signal_msg::Ok);
  signal_msg::Response answered;
  answered.set_status(signal_msg::Ok);
  answered.mutable_create_peer_connection_response()->set_connection_id("c1");
  // The reply carries the SDP too, so the log check covers received messages as well as sent ones.
  answered.mutable_create_peer_connection_response()->set_sdp_answer(kSdp);
  struct Exchange {
    const char* event;
    sio::message::ptr request;
    std::string reply;
  };
  // The secrets sit both in typed fields ("token", "sdp", "sdpOffer") and inside the free-form
  // "config" and "options", which become JSON text on the wire. The order of the rows matters:
  // requests and acks are looked up by position further down.
  const Exchange exchanges[] = {
      {"login",
       Obj({{"data", Obj({{"token", Str(kToken)},
                          {"protocol", Str("1.0")},
                          {"config", Obj({{"sdp", Str(kSdp)}, {"sdpOffer", Str(kSdp)}, {"token", Str(kToken)}})}})}}),
       joined.SerializeAsString()},
      {"soac",
       Obj({{"data", Obj({{"id", Str("session-1")},
                          {"signaling", Obj({{"type", Str("offer")},
                                             {"sdp", Str(kSdp)},
                                             {"options", Obj({{"sdp", Str(kSdp)}, {"token", Str(kToken)}})}})}})}}),
       ok.SerializeAsString()},
      {"create-peer-connection",
       Obj({{"data",
             Obj({{"connectionId", Str("c1")}, {"sdpOffer", Str(kSdp)}, {"options", Obj({{"sdp", Str(kSdp)}})}})}}),
       answered.SerializeAsString()},
  };
  MessageBox acks;
  size_t sent = 0;
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.event);
    // Gives each exchange its own transaction id, for example "t-login".
    const std::string tid = std::string("t-") + exchange.event;
    ASSERT_EQ(owner.Run([&] {
                return transport->Send(SignalMessage{tid, exchange.event, {exchange.request}}, acks.Callback());
              }),
              0);
    ASSERT_TRUE(channel->Respond(exchange.reply));
    // Waits for 1, then 2, then 3 acks in total, so an exchange is complete before the next one is
    // sent and the positions stay fixed.
    ASSERT_TRUE(acks.WaitFor(++sent, 5000));
  }

  // The wire carries both in clear, the JSON text fields included.
  const auto requests = channel->requests();
  // Must be an ASSERT, since the three indexed reads below rely on it.
  ASSERT_EQ(requests.size(), 3u);
  signal_msg::JoinRequest join_request;
  ASSERT_TRUE(join_request.ParseFromString(requests[0].payload));
  EXPECT_EQ(join_request.token(), kToken);
  // Parsed back instead of compared as text, so key order and the escaping of the line breaks in
  // the SDP do not matter.
  sio::message::ptr config = JsonTextToSioMessage(join_request.config_json_str());
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->get_map()["sdp"]->get_string(), kSdp);
  EXPECT_EQ(config->get_map()["token"]->get_string(), kToken);
  signal_msg::SoacRequest soac_request;
  ASSERT_TRUE(soac_request.ParseFromString(requests[1].payload));
  EXPECT_EQ(soac_request.signaling().sdp(), kSdp);
  sio::message::ptr options = JsonTextToSioMessage(soac_request.signaling().options_json_str());
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->get_map()["sdp"]->get_string(), kSdp);
  signal_msg::CreatePeerConnectionRequest create_request;
  ASSERT_TRUE(create_request.ParseFromString(requests[2].payload));
  EXPECT_EQ(create_request.sdp_offer(), kSdp);
  // Index 2 is the ack of "create-peer-connection", whose second argument is the object with the
  // answer.
  const SignalMessage answer = acks.at(2);
  ASSERT_EQ(answer.args.size(), 2u);
  EXPECT_EQ(answer.args[1]->get_map()["sdpAnswer"]->get_string(), kSdp);

  // Destroys the transport before the lines are examined, so that anything logged during its
  // teardown is checked as well.
  owner.Run([&] { transport.reset(); });
  for (const auto& exchange : exchanges) {
    // Proves that the recorder did see the send and the ack of each event. Without this, the
    // search for secrets would also pass if nothing had been recorded.
    EXPECT_GT(lines.Count(std::string("send(") + exchange.event + ")"), 0u) << exchange.event << " was logged";
    EXPECT_GT(lines.Count(std::string("ack(") + exchange.event + ")"), 0u) << exchange.event << " was logged";
  }
  for (const auto& secret : kSecrets) {
    // Compares with an empty list rather than a count of 0, so a failure prints the offending
    // lines.
    EXPECT_EQ(lines.Matching(secret), std::vector<std::string>()) << "logged in clear: " << secret;
  }
}

}  // namespace
}  // namespace zuv::signal
