// Interoperability of our engine with an independent QUIC implementation
// (ngtcp2 with GnuTLS), in both roles, over loopback UDP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/quic_embedder/embedder_test_support.h"
#include "testing/quic_embedder/quic_embedder.h"
#include "testing/quic_peer/quic_peer.h"

namespace vela::testing {
namespace {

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
  void SetUp() override {
    ASSERT_TRUE(Pki().ok());
    ASSERT_TRUE(worker_.start());
  }
  std::unique_ptr<QuicPeer> StartPeerServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--server", "--host", GetParam(), "--cert",
                                     Pki().cert_file("server"), "--key", Pki().key_file("server")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto peer = QuicPeer::Start(args);
    return peer && peer->Port() ? std::move(peer) : nullptr;
  }
  std::unique_ptr<QuicEmbedder> StartClient(const std::string& ca) {
    QuicEmbedder::Options o;
    o.host = GetParam();
    o.ca_file = ca;
    return QuicEmbedder::Create(worker_, o);
  }
  mvx_common::WorkerThread worker_{"interop-client"};
};

INSTANTIATE_TEST_SUITE_P(Families, OurClientTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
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
  EXPECT_EQ(fin["bytes"].asUInt64(), payload.size());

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

TEST_P(OurClientTest, KeyUpdateStartedByThePeer) {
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
  EXPECT_TRUE(peer->WaitFor("key_update_initiated", 1000));
  EXPECT_FALSE(client->Conns()[0].closed);
}

struct RefusedCase {
  const char* name;
  bool wrong_ca;
  const char* server_name;
};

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
    bool accepted = std::string(c.name) == "RightCaAndName";
    if (accepted) {
      EXPECT_TRUE(client->Wait([](const auto& v) { return v.size() == 1 && v[0].handshake; }));
    } else {
      ASSERT_TRUE(client->Wait([](const auto& v) { return v.size() == 1 && v[0].closed; }));
      EXPECT_FALSE(client->Conns()[0].handshake);
      EXPECT_NE(client->Conns()[0].close_error, 0u);
      EXPECT_FALSE(peer->WaitFor("handshake", 200));
    }
  }
}

// The ngtcp2 client against our server.
class OurServerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Pki().ok());
    ASSERT_TRUE(worker_.start());
    QuicEmbedder::Options o;
    o.server = true;
    o.host = GetParam();
    o.cert_file = Pki().cert_file("server");
    o.key_file = Pki().key_file("server");
    server_ = QuicEmbedder::Create(worker_, o);
    ASSERT_TRUE(server_);
  }
  std::unique_ptr<QuicPeer> StartPeerClient(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--client", "--host", GetParam(), "--port",
                                     std::to_string(server_->port()), "--ca", Pki().ca_file(),
                                     "--server-name", "localhost", "--timeout-ms", "15000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return QuicPeer::Start(args);
  }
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
  ASSERT_TRUE(client->WaitFor("handshake", 0, &handshake));
  EXPECT_EQ(handshake["alpn"].asString(), "channel-interop");
  ASSERT_TRUE(client->WaitFor("echo", 0, &echo));
  EXPECT_TRUE(echo["ok"].asBool());
  EXPECT_EQ(echo["bytes"].asUInt64(), 1048576u);
  ASSERT_TRUE(server_->Wait([](const auto& c) { return c.size() == 1 && c[0].closed; }));
  EXPECT_TRUE(server_->Conns()[0].handshake);
  EXPECT_EQ(server_->Conns()[0].received, 1048576u);
  EXPECT_EQ(server_->Conns()[0].close_error, 0x17u);
  EXPECT_EQ(server_->Conns()[0].close_notifies, 1);
}

TEST_P(OurServerTest, OurCloseReachesTheClient) {
  auto client = StartPeerClient({"--payload", "4096", "--wait-peer-close"});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitFor("echo", 10000));
  server_->Close(0x5151);
  Json::Value closed;
  ASSERT_TRUE(client->WaitFor("closed", 5000, &closed));
  EXPECT_EQ(closed["by"].asString(), "peer");
  EXPECT_EQ(closed["type"].asString(), "application");
  EXPECT_EQ(closed["code"].asUInt64(), 0x5151u);
  EXPECT_EQ(client->WaitExit(5000), 0);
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
    moved |= e["type"].asString() == "activate" && e["seq"].asUInt64() >= 2;
  }
  EXPECT_TRUE(moved);
  server_->Close();
  EXPECT_EQ(client->WaitExit(5000), 0);
}

}  // namespace
}  // namespace vela::testing
