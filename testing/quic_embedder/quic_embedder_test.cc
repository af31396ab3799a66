// Our engine in both roles over real UDP sockets on a kev loop.
#include "testing/quic_embedder/quic_embedder.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/quic_embedder/embedder_test_support.h"

namespace vela::testing {
namespace {

// Runs a server and a client QuicEmbedder against each other over loopback, each on its own worker
// thread, and judges the outcome from the Conn records the two sides keep. The test thread starts
// an action, blocks in Wait until the records show its effect, and only then reads Conns. The echo
// test runs once per address family; the certificate test keeps one server and makes a new client
// for each name.
class QuicEmbedderEchoTest : public ::testing::TestWithParam<const char*> {};

TEST_P(QuicEmbedderEchoTest, OurClientAndServerEchoOneMebibyte) {
  ASSERT_TRUE(Pki().ok());
  // The workers are declared before the embedders so that they are destroyed after them:
  // ~QuicEmbedder tears its engine down on the loop thread, which must still be running.
  mvx_common::WorkerThread server_worker("quic-server"), client_worker("quic-client");
  ASSERT_TRUE(server_worker.start());
  ASSERT_TRUE(client_worker.start());
  QuicEmbedder::Options so;
  so.server = true;
  so.host = GetParam();
  so.cert_file = Pki().cert_file("server");
  so.key_file = Pki().key_file("server");
  auto server = QuicEmbedder::Create(server_worker, so);
  ASSERT_TRUE(server);
  QuicEmbedder::Options co;
  co.host = GetParam();
  co.ca_file = Pki().ca_file();
  auto client = QuicEmbedder::Create(client_worker, co);
  ASSERT_TRUE(client);

  ASSERT_TRUE(client->Connect(GetParam(), server->port(), "localhost"));
  // The size test comes first because the list is empty until the connection is recorded, and c[0]
  // would then be out of bounds.
  ASSERT_TRUE(client->Wait([](const auto& c) { return c.size() == 1 && c[0].handshake; }));
  const std::string payload = Payload(1 << 20);
  ASSERT_TRUE(client->SendStream(payload));
  ASSERT_TRUE(client->Wait([&](const auto& c) { return c[0].fin; }, 20000))
      << client->Conns()[0].received << " bytes came back\n"
      << client->Describe() << server->Describe();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of a mebibyte each.
  EXPECT_TRUE(client->Conns()[0].data == payload);

  client->Close();
  ASSERT_TRUE(client->Wait([](const auto& c) { return c[0].closed; }));
  // The client can record its close before the server has seen it, so the server needs its own
  // wait before its record is read.
  ASSERT_TRUE(server->Wait([](const auto& c) { return c.size() == 1 && c[0].closed; }));
  EXPECT_EQ(client->Conns()[0].close_notifies, 1);
  EXPECT_EQ(server->Conns()[0].close_notifies, 1);
  EXPECT_EQ(server->Conns()[0].received, payload.size());
}

INSTANTIATE_TEST_SUITE_P(Families, QuicEmbedderEchoTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
                           return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

// A server named by its address: the address is checked against the
// certificate's IP entries (not its DNS names) and is not sent as SNI.
TEST(QuicEmbedderTlsTest, AnAddressAsServerNameIsMatchedAgainstTheCertificateAddresses) {
  ASSERT_TRUE(Pki().ok());
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},   // IP entry
      {"::1", true},         // the other IP entry
      {"localhost", true},   // DNS entry
      {"127.0.0.2", false},  // an address the certificate does not carry
      {"::2", false},
  };
  mvx_common::WorkerThread server_worker("quic-server"), client_worker("quic-client");
  ASSERT_TRUE(server_worker.start());
  ASSERT_TRUE(client_worker.start());
  QuicEmbedder::Options so;
  so.server = true;
  so.cert_file = Pki().cert_file("server");
  so.key_file = Pki().key_file("server");
  auto server = QuicEmbedder::Create(server_worker, so);
  ASSERT_TRUE(server);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QuicEmbedder::Options co;
    co.ca_file = Pki().ca_file();
    auto client = QuicEmbedder::Create(client_worker, co);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Connect("127.0.0.1", server->port(), k.name));
    // Waiting for either outcome lets a refusal end the wait at once instead of running into the
    // timeout.
    ASSERT_TRUE(client->Wait([](const auto& c) { return c.size() == 1 && (c[0].handshake || c[0].closed); }));
    EXPECT_EQ(client->Conns()[0].handshake, k.accepted);
    if (!k.accepted) {
      // A certificate refusal is a CRYPTO_ERROR (0x100 + alert).
      EXPECT_GE(client->Conns()[0].close_error, 0x100u);
      EXPECT_LT(client->Conns()[0].close_error, 0x200u);
    }
  }
}

}  // namespace
}  // namespace vela::testing
