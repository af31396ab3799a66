#include "sdk/signal/transport_factory.h"

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "sdk/signal/fake_link_client.h"
#include "sdk/signal/signal_test_util.h"

namespace zuv::signal {
namespace {

struct UnionCase {
  const char* name;
  bool quic;
  bool websocket;
  uint16_t port;
  std::vector<int32_t> kinds;
};

TEST(TransportFactoryUnionTest, PortSelectsTheFactories) {
  const UnionCase cases[] = {
      {"only websocket, quic port", false, true, 10768, {kTransportWebSocket}},
      {"only quic, https port", true, false, 443, {kTransportQuic}},
      {"both, quic port", true, true, 10768, {kTransportQuic}},
      {"both, http port", true, true, 80, {kTransportWebSocket}},
      {"both, other port", true, true, 8443, {kTransportQuic, kTransportWebSocket}},
      {"none", false, false, 443, {}},
  };
  test::OwnerThread owner;
  auto link = std::make_shared<test::FakeLinkClient>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = vela::media::CreateNewMvxConfig();
    config->WithLock([&](vela::media::MvxConfig& m) {
      m.link_client_config_.enable_quic = c.quic;
      m.link_client_config_.enable_websocket = c.websocket;
    });
    owner.Run([&] {
      TransportFactoryUnion factories(config, link);
      auto made = factories.CreateTransports(nullptr, config, c.port);
      std::vector<int32_t> kinds;
      for (const auto& t : made) kinds.push_back(t->GetTransportType());
      EXPECT_EQ(kinds, c.kinds);
      factories.SetSelectByPort(false);
      if (c.quic && c.websocket) {
        EXPECT_EQ(factories.CreateTransports(nullptr, config, 443).size(), 2u);
      }
    });
  }
}

TEST(LinkClientTransportFactoryTest, IndexesCountPerFactory) {
  test::OwnerThread owner;
  owner.Run([] {
    LinkClientTransportFactory quic(nullptr, kTransportQuic);
    LinkClientTransportFactory ws(nullptr, kTransportWebSocket);
    EXPECT_EQ(quic.CreateTransport(nullptr, nullptr)->GetTransportId(), "quic-1");
    EXPECT_EQ(quic.CreateTransport(nullptr, nullptr)->GetTransportId(), "quic-2");
    EXPECT_EQ(ws.CreateTransport(nullptr, nullptr)->GetTransportId(), "ws-1");
    EXPECT_EQ(quic.CreateTransport(nullptr, nullptr)->GetTransportId(), "quic-3");
    EXPECT_EQ(quic.transport_count(), 3);
  });
}

TEST(SocketIOTransportFactoryTest, MakesSocketIOTransports) {
  test::OwnerThread owner;
  owner.Run([] {
    SocketIOTransportFactory factory;
    auto t = factory.CreateTransport(nullptr, vela::media::CreateNewMvxConfig());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->GetTransportType(), kTransportSocketIO);
    EXPECT_EQ(t->GetTransportInfo().status, kDisconnected);
  });
}

}  // namespace
}  // namespace zuv::signal
