// Multipath between our client and server over real UDP sockets, the
// client holding a second address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/quic_embedder/embedder_test_support.h"
#include "testing/quic_embedder/quic_embedder.h"

namespace vela::testing {
namespace {

// Two paths over real sockets: the client's second path leaves from
// 127.0.0.2; after path 0 is abandoned the echo goes on over path 1.
TEST(QuicEmbedderMultipath, SecondAddressCarriesTheConnectionOn) {
  ASSERT_TRUE(Pki().ok());
  mvx_common::WorkerThread server_worker("quic-server"), client_worker("quic-client");
  ASSERT_TRUE(server_worker.start());
  ASSERT_TRUE(client_worker.start());
  QuicEmbedder::Options so;
  so.server = true;
  so.multipath = true;
  so.cert_file = Pki().cert_file("server");
  so.key_file = Pki().key_file("server");
  auto server = QuicEmbedder::Create(server_worker, so);
  ASSERT_TRUE(server);
  QuicEmbedder::Options co;
  co.multipath = true;
  co.second_host = "127.0.0.2";
  co.ca_file = Pki().ca_file();
  auto client = QuicEmbedder::Create(client_worker, co);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Connect("127.0.0.1", server->port(), "localhost"));
  ASSERT_TRUE(client->Wait([](const auto& c) { return c.size() == 1 && c[0].handshake; }));

  // Spare connection ids arrive shortly after the handshake.
  uint64_t path = 0;
  int r = -1;
  for (int i = 0; i < 500 && r != 0; ++i) {
    r = client->CreatePath(&path);
    if (r != 0) usleep(10000);
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(path, 1u);
  for (int i = 0; i < 500 && (client->PathState(1) != 2 || server->PathState(1) != 2); ++i)
    usleep(10000);
  ASSERT_EQ(client->PathState(1), 2);
  ASSERT_EQ(server->PathState(1), 2);
  EXPECT_GT(client->second_endpoint()->stats().received, 0u);

  ASSERT_EQ(client->ClosePath(0), 0);
  EXPECT_EQ(client->ClosePath(1), -656);  // the only active path stays
  uint64_t before = client->second_endpoint()->stats().sent;
  const std::string payload = Payload(256 * 1024);
  ASSERT_TRUE(client->SendStream(payload));
  ASSERT_TRUE(client->Wait([](const auto& c) { return c[0].fin; }, 20000))
      << client->Conns()[0].received << " bytes came back";
  EXPECT_TRUE(client->Conns()[0].data == payload);
  EXPECT_GT(client->second_endpoint()->stats().sent - before, 100u);
  for (int i = 0; i < 500 && server->PathState(0) != 4; ++i) usleep(10000);
  EXPECT_EQ(server->PathState(0), 4);

  client->Close();
  ASSERT_TRUE(client->Wait([](const auto& c) { return c[0].closed; }));
  ASSERT_TRUE(server->Wait([](const auto& c) { return c.size() == 1 && c[0].closed; }));
}

}  // namespace
}  // namespace vela::testing
