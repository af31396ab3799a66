// Interoperability of our engine with an independent QUIC implementation
// (ngtcp2 with GnuTLS), in both roles, over loopback UDP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "testing/quic_embedder/embedder_test_support.h"
#include "testing/quic_embedder/quic_embedder.h"
#include "testing/quic_peer/quic_peer.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::testing {
namespace {

// Drives a QuicEmbedder against a QuicPeer, which is steered by command-line arguments and text
// commands and reports back as named JSON events. One fixture puts our engine in the client role,
// the other in the server role, and both run over IPv4 and IPv6 loopback. The two sides notice a
// step at different times, so a test waits on the side it is about to inspect. WaitUntil polls
// with 5 ms sleeps and checks its condition before the deadline, so a condition that already holds
// succeeds even with a timeout of 0.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Our client against the ngtcp2 server.
class OurClientTest : public ::testing::TestWithParam<const char*> {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the tests can rely on a running
  // worker and usable certificates.
  void SetUp() override {
    ASSERT_TRUE(Pki().ok());
    ASSERT_TRUE(worker_.start());
  }
  // Returns null both when the peer did not start and when it reports port 0, so one ASSERT_TRUE
  // in the test covers both. The extra arguments follow the common ones.
  std::unique_ptr<QuicPeer> StartPeerServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--server", "--host", GetParam(), "--cert",
                                     Pki().cert_file("server"), "--key", Pki().key_file("server")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto peer = QuicPeer::Start(args);
    // The move is required: a conditional expression with a plain `peer` operand would have to
    // copy the unique_ptr, which does not compile.
    return peer && peer->Port() ? std::move(peer) : nullptr;
  }
  // The client binds an address of the same family as the peer's. With max_datagram left at 0 it
  // accepts no DATAGRAM frames.
  std::unique_ptr<QuicEmbedder> StartClient(const std::string& ca, uint16_t max_datagram = 0) {
    QuicEmbedder::Options o;
    o.host = GetParam();
    o.ca_file = ca;
    o.max_datagram_frame_size = max_datagram;
    return QuicEmbedder::Create(worker_, o);
  }
  // As a fixture member the worker outlives the client, a local of the test body, whose destructor
  // still needs the loop thread.
  mvx_common::WorkerThread worker_{"interop-client"};
};

INSTANTIATE_TEST_SUITE_P(Families, OurClientTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // suffixes, so the address itself cannot serve as the name.
                           return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

TEST_P(OurClientTest, HandshakeEchoAndApplicationCloseCode) {
  auto peer = StartPeerServer();
  ASSERT_TRUE(peer);
  auto client = StartClient(Pki().ca_file());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Connect(GetParam(), peer->Port(), "localhost"));
  Json::Value handshake;
  ASSERT_TRUE(peer->WaitFor("handshake", 5000, &handshake));
  EXPECT_EQ(handshake["alpn"].asString(), "channel-interop");
  ASSERT_TRUE(client->Wait([](const auto& c) { return c.size() == 1 && c[0].handshake; }));

  const std::string payload = Payload(1 << 20);
  ASSERT_TRUE(client->SendStream(payload));
  ASSERT_TRUE(client->Wait([](const auto& c) { return c[0].fin; }, 20000))
      << client->Conns()[0].received << " bytes came back";
  EXPECT_TRUE(client->Conns()[0].data == payload);
  Json::Value fin;
  ASSERT_TRUE(peer->WaitFor("stream_fin", 2000, &fin));
  // The peer's count covers the way out and the comparison above the way back, so a loss can be
  // placed in one direction.
  EXPECT_EQ(fin["bytes"].asUInt64(), payload.size());

  // 0x1234 is above 0x1ff, so Close sends it as an application close; that is why the peer must
  // report the type "application". Its "by" field is told from its own side, where "peer" means
  // us.
  client->Close(0x1234);
  Json::Value closed;
  ASSERT_TRUE(peer->WaitFor("closed", 5000, &closed));
  EXPECT_EQ(closed["by"].asString(), "peer");
  EXPECT_EQ(closed["type"].asString(), "application");
  EXPECT_EQ(closed["code"].asUInt64(), 0x1234u);
  ASSERT_TRUE(client->Wait([](const auto& c) { return c[0].closed; }));
  EXPECT_EQ(client->Conns()[0].close_notifies, 1);
}

TEST_P(OurClientTest, PeerCloseCodeReachesUs) {
  auto peer = StartPeerServer();
  ASSERT_TRUE(peer);
  auto client = StartClient(Pki().ca_file());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Connect(GetParam(), peer->Port(), "localhost"));
  ASSERT_TRUE(client->Wait([](const auto& c) { return c.size() == 1 && c[0].handshake; }));
  // Our side can finish the handshake while our last flight is still on its way. A close issued in
  // that gap may arrive as a transport close with 0x0c instead of 0x4242, which would fail the
  // exact comparison below.
  ASSERT_TRUE(peer->WaitFor("handshake", 5000));  // the server got our Finished
  ASSERT_TRUE(peer->Command("close 0x4242"));
  ASSERT_TRUE(client->Wait([](const auto& c) { return c[0].closed; }, 5000))
      << [&] {
           std::string all;
           for (const Json::Value& e : peer->Events()) all += e.toStyledString();
           return all;
         }();
  EXPECT_EQ(client->Conns()[0].close_error, 0x4242u);
  EXPECT_EQ(client->Conns()[0].close_notifies, 1);
}

// The server closes before our Finished reached it (the relay drops all we
// send after the first flight): its CONNECTION_CLOSE comes in Initial and
// Handshake packets, coalesced, while we already dropped the Initial keys.
TEST_P(OurClientTest, PeerCloseBeforeItHasOurFinishedReachesUs) {
  auto peer = StartPeerServer();
  ASSERT_TRUE(peer);
  auto relay = UdpRelay::Start(std::string(GetParam()) == "::1", peer->Port());
  ASSERT_TRUE(relay);
  // Towards the server only index 0 passes: index 0 is forwarded, 1 and later are dropped.
  // Everything towards the client passes, so our side can complete the handshake while the server
  // cannot.
  relay->SetFilter([](UdpRelay::Direction d, uint64_t index, const uint8_t*, size_t) {
    return d == UdpRelay::kToServer && index > 0 ? UdpRelay::kDrop : UdpRelay::kPass;
  });
  auto client = StartClient(Pki().ca_file());
  ASSERT_TRUE(client);
  // The client must connect to the relay's port; going to the peer's port directly would bypass
  // the filter.
  ASSERT_TRUE(client->Connect(GetParam(), relay->port(), "localhost"));
  ASSERT_TRUE(client->Wait([](const auto& c) { return c.size() == 1 && c[0].handshake; }));
  // Shows that the server still lacks our Finished when it is told to close. Otherwise the test
  // would only repeat the ordinary close after a completed handshake.
  EXPECT_FALSE(peer->WaitFor("handshake", 100));
  ASSERT_TRUE(peer->Command("close 0x4242"));
  ASSERT_TRUE(client->Wait([](const auto& c) { return c[0].closed; }, 5000));
  // Before the handshake completes an application close travels as
  // APPLICATION_ERROR in a transport close (RFC 9000 §10.2.3).
  uint64_t err = client->Conns()[0].close_error;
  EXPECT_TRUE(err == 0x4242u || err == 0x0cu) << err;
  EXPECT_EQ(client->Conns()[0].close_notifies, 1);
}

TEST_P(OurClientTest, KeyUpdateStartedByThePeer) {
  // 262144 is a quarter of the 1048576 payload bytes, so a threshold counted in bytes is reached
  // with most of the transfer still ahead, and the data after it has to be read under the new
  // keys.
  auto peer = StartPeerServer({"--key-update-after", "262144"});
  ASSERT_TRUE(peer);
  auto client = StartClient(Pki().ca_file());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Connect(GetParam(), peer->Port(), "localhost"));
  ASSERT_TRUE(client->Wait([](const auto& c) { return c.size() == 1 && c[0].handshake; }));
  const std::string payload = Payload(1 << 20);
  ASSERT_TRUE(client->SendStream(payload));
  ASSERT_TRUE(client->Wait([](const auto& c) { return c[0].fin; }, 20000))
      << client->Conns()[0].received << " bytes came back";
  EXPECT_TRUE(client->Conns()[0].data == payload);
  // Without this check the test would also pass if the peer had never started an update, since the
  // echo alone does not show one.
  EXPECT_TRUE(peer->WaitFor("key_update_initiated", 1000));
  EXPECT_FALSE(client->Conns()[0].closed);
}

TEST_P(OurClientTest, DatagramsBothWays) {
  auto peer = StartPeerServer({"--datagrams", "0"});  // echoes what it receives
  ASSERT_TRUE(peer);
  // The limit must be non-zero for the client to accept the echoes. The longest datagram below has
  // 406 bytes, well under 1200.
  auto client = StartClient(Pki().ca_file(), 1200);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Connect(GetParam(), peer->Port(), "localhost"));
  ASSERT_TRUE(client->Wait([](const auto& c) { return c.size() == 1 && c[0].handshake; }));
  // Datagrams may arrive in any order, so the comparison ignores order; a multiset still counts
  // duplicates, which a set would hide.
  std::multiset<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    // The sizes differ on purpose of the index: i = 0 gives the 6 bytes "ours-0", i = 4 gives 6 +
    // 400 = 406 bytes.
    std::string d = "ours-" + std::to_string(i) + std::string(size_t(100 * i), 'x');
    ASSERT_TRUE(client->SendDatagram(d));
    sent.insert(d);
  }
  // Loopback loses nothing: every datagram comes back once.
  ASSERT_TRUE(client->Wait([](const auto& c) { return c[0].datagrams.size() >= 5; }, 5000))
      << client->Conns()[0].datagrams.size();
  auto echoed = client->Conns()[0].datagrams;
  EXPECT_EQ(std::multiset<std::string>(echoed.begin(), echoed.end()), sent);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer->WaitFor("datagram", 1000)) << i;

  ASSERT_TRUE(peer->Command("datagram from-ngtcp2"));
  // Five echoes are already recorded, so the sixth entry is the peer's own datagram, and back()
  // finds it because entries are kept in order of arrival.
  ASSERT_TRUE(client->Wait([](const auto& c) { return c[0].datagrams.size() == 6; }, 5000));
  EXPECT_EQ(client->Conns()[0].datagrams.back(), "from-ngtcp2");
  EXPECT_FALSE(client->Conns()[0].closed);
}

// One row of the verification table: wrong_ca picks the trust anchors the client gets, server_name
// is the name the certificate must match. The table also holds a row that must succeed.
struct RefusedCase {
  const char* name;
  bool wrong_ca;
  const char* server_name;
};

// Each of the first two rows spoils one input, the CA or the name. The third spoils neither and
// shows that the same setup connects, so the refusals cannot come from a broken setup.
TEST(OurClientVerifyTest, WrongCaOrHostNameIsRefused) {
  ASSERT_TRUE(Pki().ok());
  const RefusedCase cases[] = {{"WrongCa", true, "localhost"},
                               {"WrongName", false, "other.vela.test"},
                               {"RightCaAndName", false, "localhost"}};
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    mvx_common::WorkerThread worker("interop-verify");
    ASSERT_TRUE(worker.start());
    auto peer = QuicPeer::Start({"--server", "--host", "127.0.0.1", "--cert",
                                 Pki().cert_file("server"), "--key", Pki().key_file("server")});
    ASSERT_TRUE(peer && peer->Port());
    QuicEmbedder::Options o;
    o.ca_file = c.wrong_ca ? Pki().wrong_ca_file() : Pki().ca_file();
    auto client = QuicEmbedder::Create(worker, o);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Connect("127.0.0.1", peer->Port(), c.server_name));
    // The expected outcome hangs on the row's name, so renaming that row without changing this
    // string would turn its expectation into a refusal.
    bool accepted = std::string(c.name) == "RightCaAndName";
    if (accepted) {
      EXPECT_TRUE(client->Wait([](const auto& v) { return v.size() == 1 && v[0].handshake; }));
    } else {
      ASSERT_TRUE(client->Wait([](const auto& v) { return v.size() == 1 && v[0].closed; }));
      EXPECT_FALSE(client->Conns()[0].handshake);
      EXPECT_NE(client->Conns()[0].close_error, 0u);
      // The server must not count the handshake as finished either. As this expects a timeout,
      // each refused row spends the full 200 ms here.
      EXPECT_FALSE(peer->WaitFor("handshake", 200));
    }
  }
}

// The ngtcp2 client against our server.
class OurServerTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The port stays 0, so the system picks one and StartPeerClient asks the server for it. Echo is
  // on by default, and the datagram limit is set for every test though only the datagram test uses
  // it.
  void SetUp() override {
    ASSERT_TRUE(Pki().ok());
    ASSERT_TRUE(worker_.start());
    QuicEmbedder::Options o;
    o.server = true;
    o.host = GetParam();
    o.cert_file = Pki().cert_file("server");
    o.key_file = Pki().key_file("server");
    o.max_datagram_frame_size = 1200;
    server_ = QuicEmbedder::Create(worker_, o);
    ASSERT_TRUE(server_);
  }
  // Needs server_ to be set, as it reads its port. The peer's limit of 15000 ms lies below the
  // 20000 ms that tests give WaitExit, so a stuck peer can end by itself and be seen through its
  // exit code.
  std::unique_ptr<QuicPeer> StartPeerClient(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--client", "--host", GetParam(), "--port",
                                     std::to_string(server_->port()), "--ca", Pki().ca_file(),
                                     "--server-name", "localhost", "--timeout-ms", "15000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return QuicPeer::Start(args);
  }
  // Must stay declared before server_: members are destroyed in reverse order, and the server's
  // destructor needs this loop thread.
  mvx_common::WorkerThread worker_{"interop-server"};
  std::unique_ptr<QuicEmbedder> server_;
};

INSTANTIATE_TEST_SUITE_P(Families, OurServerTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
                           return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

TEST_P(OurServerTest, HandshakeEchoAndTheClientsCloseCode) {
  auto client = StartPeerClient({"--payload", "1048576", "--close-code", "0x17"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->WaitExit(20000), 0);
  Json::Value handshake, echo;
  // The peer has already exited, so a timeout of 0 is enough: the event is either among those
  // collected or will never come.
  ASSERT_TRUE(client->WaitFor("handshake", 0, &handshake));
  EXPECT_EQ(handshake["alpn"].asString(), "channel-interop");
  ASSERT_TRUE(client->WaitFor("echo", 0, &echo));
  EXPECT_TRUE(echo["ok"].asBool());
  EXPECT_EQ(echo["bytes"].asUInt64(), 1048576u);
  // The client's exit does not mean that our loop has processed its close, so the record is read
  // only after this wait.
  ASSERT_TRUE(server_->Wait([](const auto& c) { return c.size() == 1 && c[0].closed; }));
  EXPECT_TRUE(server_->Conns()[0].handshake);
  EXPECT_EQ(server_->Conns()[0].received, 1048576u);
  EXPECT_EQ(server_->Conns()[0].close_error, 0x17u);
  EXPECT_EQ(server_->Conns()[0].close_notifies, 1);
}

TEST_P(OurServerTest, OurCloseReachesTheClient) {
  auto client = StartPeerClient({"--payload", "4096", "--wait-peer-close"});
  ASSERT_TRUE(client);
  // With --wait-peer-close the client stays until we close, so the test waits for the echo event
  // and not for the exit. Closing only after the echo also keeps the close from cutting the stream
  // short.
  ASSERT_TRUE(client->WaitFor("echo", 10000));
  server_->Close(0x5151);
  Json::Value closed;
  ASSERT_TRUE(client->WaitFor("closed", 5000, &closed));
  EXPECT_EQ(closed["by"].asString(), "peer");
  EXPECT_EQ(closed["type"].asString(), "application");
  EXPECT_EQ(closed["code"].asUInt64(), 0x5151u);
  EXPECT_EQ(client->WaitExit(5000), 0);
}

TEST_P(OurServerTest, DatagramsBothWays) {
  auto client = StartPeerClient({"--datagrams", "8"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->WaitExit(20000), 0);
  Json::Value echo;
  ASSERT_TRUE(client->WaitFor("datagram_echo", 0, &echo));
  EXPECT_EQ(echo["sent"].asInt(), 8);
  EXPECT_EQ(echo["received"].asInt(), 8);  // our server echoed each one
  ASSERT_TRUE(server_->Wait([](const auto& c) { return c.size() == 1 && c[0].closed; }));
  auto got = server_->Conns()[0].datagrams;
  ASSERT_EQ(got.size(), 8u);
  // With the size fixed at 8, finding all eight names in the set proves that each datagram arrived
  // exactly once.
  std::set<std::string> names(got.begin(), got.end());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(names.count("datagram-" + std::to_string(i)), 1u) << i;
}

TEST_P(OurServerTest, KeyUpdateStartedByThePeer) {
  auto client = StartPeerClient({"--payload", "1048576", "--key-update-after", "262144"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->WaitExit(20000), 0);
  Json::Value echo;
  ASSERT_TRUE(client->WaitFor("echo", 0, &echo));
  EXPECT_TRUE(echo["ok"].asBool());
  EXPECT_TRUE(client->WaitFor("key_update_initiated", 0));
}

TEST_P(OurServerTest, NewConnectionIdWithRetirePriorToMovesThePeer) {
  auto client = StartPeerClient({"--payload", "1048576", "--wait-peer-close"});
  ASSERT_TRUE(client);
  // Rotates while the transfer is under way: past 100000 of 1048576 bytes the client still has
  // most of its payload to send, and must send it to the new id. The empty test guards c[0] before
  // the connection exists.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto c = server_->Conns();
        return !c.empty() && c[0].received > 100000;
      },
      10000));
  EXPECT_EQ(server_->RotateConnectionIds(), 0);
  Json::Value echo;
  ASSERT_TRUE(client->WaitFor("echo", 15000, &echo));
  EXPECT_TRUE(echo["ok"].asBool());
  // ngtcp2 left the retired ids and moved to the new one.
  bool moved = false;
  for (const Json::Value& e : client->Events("dcid")) {
    // Sequence numbers start at 0 with the handshake's own id, so a move to 1 alone does not
    // count; one activation of 2 or higher among the events is enough.
    moved |= e["type"].asString() == "activate" && e["seq"].asUInt64() >= 2;
  }
  EXPECT_TRUE(moved);
  // The client was started to wait for our close, so without this call the exit wait below would
  // run out.
  server_->Close();
  EXPECT_EQ(client->WaitExit(5000), 0);
}

}  // namespace
}  // namespace vela::testing
