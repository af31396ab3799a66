// The ngtcp2 peer against itself: it has to be a trustworthy reference before
// our library is measured against it.
#include "testing/quic_peer/quic_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_pki/test_pki.h"

namespace vela::testing {
namespace {

// Tests share one PKI per suite because it is made in SetUpTestSuite. The two parameterized
// fixtures below are suites of their own, so the setup runs again for each of them and pki_ is
// filled anew after the previous suite's teardown has cleared it.
class QuicPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    ASSERT_TRUE(pki_->ok());
    ASSERT_TRUE(pki_->MakeLocalhostLeaf("server"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Starts a server with the shared leaf certificate, placing extra flags after the common ones. A
  // server that reports port 0 is dropped and null returned, so a non-null result has a port that
  // clients can be pointed at.
  std::unique_ptr<QuicPeer> StartServer(const std::string& host,
                                        std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--server", "--host", host, "--cert",
                                     pki_->cert_file("server"), "--key",
                                     pki_->key_file("server")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = QuicPeer::Start(args);
    if (server && server->Port() == 0) return nullptr;
    return server;
  }

  // The client's own limit of 15000 ms is below the 20000 ms that tests usually give WaitExit, so
  // a stuck client can end by itself and leave an exit status before the test stops waiting.
  std::unique_ptr<QuicPeer> StartClient(const std::string& host, uint16_t port,
                                        std::vector<std::string> extra) {
    std::vector<std::string> args = {"--client", "--host", host, "--port", std::to_string(port),
                                     "--timeout-ms", "15000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return QuicPeer::Start(args);
  }

  static TestPki* pki_;
};

TestPki* QuicPeerTest::pki_ = nullptr;

class QuicPeerEchoTest : public QuicPeerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(QuicPeerEchoTest, EchoesOneMebibyteAndCarriesTheCloseCode) {
  const std::string host = GetParam();
  auto server = StartServer(host);
  ASSERT_TRUE(server);
  auto client = StartClient(host, server->Port(),
                            {"--ca", pki_->ca_file(), "--server-name", "localhost", "--payload",
                             "1048576", "--close-code", "0x17"});
  ASSERT_TRUE(client);
  // Waiting for the exit first is what lets the client's events be read below with a timeout of 0.
  // The server is still running at that point, so its events get up to 5000 ms.
  EXPECT_EQ(client->WaitExit(20000), 0);

  Json::Value handshake, echo;
  ASSERT_TRUE(client->WaitFor("handshake", 0, &handshake));
  EXPECT_EQ(handshake["alpn"].asString(), "channel-interop");
  ASSERT_TRUE(client->WaitFor("echo", 0, &echo));
  EXPECT_TRUE(echo["ok"].asBool());
  EXPECT_EQ(echo["bytes"].asUInt64(), 1048576u);

  Json::Value fin, closed;
  ASSERT_TRUE(server->WaitFor("stream_fin", 5000, &fin));
  EXPECT_EQ(fin["bytes"].asUInt64(), 1048576u);
  ASSERT_TRUE(server->WaitFor("closed", 5000, &closed));
  // Seen from the server, the client is the peer: its 0x17 (23) must arrive unchanged and as an
  // application close, not a transport one.
  EXPECT_EQ(closed["by"].asString(), "peer");
  EXPECT_EQ(closed["type"].asString(), "application");
  EXPECT_EQ(closed["code"].asUInt64(), 0x17u);
}

// Test names may hold only letters, digits and underscores, so the addresses can't serve as
// suffixes. The parameter is a C string; wrapping it in std::string compares the text and not the
// pointers.
INSTANTIATE_TEST_SUITE_P(Families, QuicPeerEchoTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
                           return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

// One certificate check: wrong_ca picks the CA file the client trusts, server_name is the name it
// verifies, and accepted selects which half of the test body applies. The name field becomes the
// test's suffix.
struct VerifyCase {
  const char* name;
  bool wrong_ca;
  const char* server_name;
  bool accepted;
};

class QuicPeerVerifyTest : public QuicPeerTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(QuicPeerVerifyTest, ChecksChainAndHostName) {
  const VerifyCase& c = GetParam();
  auto server = StartServer("127.0.0.1");
  ASSERT_TRUE(server);
  auto client = StartClient(
      "127.0.0.1", server->Port(),
      {"--ca", c.wrong_ca ? pki_->wrong_ca_file() : pki_->ca_file(), "--server-name",
       c.server_name, "--payload", "1000"});
  ASSERT_TRUE(client);
  int status = client->WaitExit(20000);
  if (c.accepted) {
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(client->WaitFor("echo", 0));
  } else {
    // A refusal has to show on both sides: the client exits with an error that carries a nonzero
    // verify_status and never reports a handshake, and the server has seen no finished stream.
    EXPECT_NE(status, 0);
    EXPECT_FALSE(client->WaitFor("handshake", 0));
    Json::Value error;
    ASSERT_TRUE(client->WaitFor("error", 0, &error));
    EXPECT_NE(error["verify_status"].asUInt(), 0u) << error.toStyledString();
    EXPECT_TRUE(server->Events("stream_fin").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicPeerVerifyTest,
    ::testing::Values(VerifyCase{"RightCaAndName", false, "localhost", true},
                      VerifyCase{"RightCaAndAddress", false, "127.0.0.1", true},
                      VerifyCase{"WrongCa", true, "localhost", false},
                      VerifyCase{"WrongHostName", false, "other.vela.test", false},
                      VerifyCase{"WrongAddress", false, "127.0.0.2", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicPeerTest, ServerCloseCodeReachesTheClient) {
  auto server = StartServer("127.0.0.1");
  ASSERT_TRUE(server);
  // With --wait-peer-close the client stays connected after its echo, which leaves the closing to
  // the server.
  auto client = StartClient("127.0.0.1", server->Port(),
                            {"--ca", pki_->ca_file(), "--server-name", "localhost", "--payload",
                             "4096", "--wait-peer-close"});
  ASSERT_TRUE(client);
  // The echo must be complete before the close is commanded; closing earlier could cut the
  // transfer short and fail the test for another reason.
  ASSERT_TRUE(client->WaitFor("echo", 15000));
  ASSERT_TRUE(server->Command("close 0x42"));
  Json::Value closed;
  ASSERT_TRUE(client->WaitFor("closed", 5000, &closed));
  EXPECT_EQ(closed["by"].asString(), "peer");
  EXPECT_EQ(closed["type"].asString(), "application");
  EXPECT_EQ(closed["code"].asUInt64(), 0x42u);
  // A close by the peer with a nonzero code still counts as success for this client, so the exit
  // status is 0 and the code is checked through the event alone.
  EXPECT_EQ(client->WaitExit(5000), 0);
}

TEST_F(QuicPeerTest, KeyUpdateStartedByTheServerKeepsTheEchoIntact) {
  // 262144 is a quarter of the 1048576-byte payload, so the update falls in the middle of the
  // transfer and plenty of data still follows under the new keys.
  auto server = StartServer("127.0.0.1", {"--key-update-after", "262144"});
  ASSERT_TRUE(server);
  auto client = StartClient("127.0.0.1", server->Port(),
                            {"--ca", pki_->ca_file(), "--server-name", "localhost", "--payload",
                             "1048576"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->WaitExit(20000), 0);
  Json::Value echo;
  ASSERT_TRUE(client->WaitFor("echo", 0, &echo));
  EXPECT_TRUE(echo["ok"].asBool());
  EXPECT_TRUE(server->WaitFor("key_update_initiated", 2000));
  // The client derived the next keys because the server's packets carried the new phase.
  EXPECT_TRUE(client->WaitFor("key_update", 0));
}

TEST_F(QuicPeerTest, DatagramsAreEchoedWhenBothSidesOfferThem) {
  // The server is given a count of 0 and the client 5: the datagrams start at the client, and the
  // server only has to accept and return them.
  auto server = StartServer("127.0.0.1", {"--datagrams", "0"});
  ASSERT_TRUE(server);
  auto client = StartClient("127.0.0.1", server->Port(),
                            {"--ca", pki_->ca_file(), "--server-name", "localhost",
                             "--datagrams", "5"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->WaitExit(20000), 0);
  Json::Value echo;
  ASSERT_TRUE(client->WaitFor("datagram_echo", 0, &echo));
  EXPECT_EQ(echo["sent"].asInt(), 5);
  EXPECT_GT(echo["received"].asInt(), 0);  // unreliable, but loopback loses none in practice
  EXPECT_FALSE(server->Events("datagram").empty());
}

}  // namespace
}  // namespace vela::testing
