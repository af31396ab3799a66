#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/turn/turn_network_manager.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {
namespace {

using vela::media::MvxConfig;

TEST(PcDependencyFactoryTurnTest, OneTurnManagerPerFactoryOverItsNetworkManager) {
  for (bool loopback : {true, false}) {
    SCOPED_TRACE(loopback ? "loopback" : "machine networks");
    auto config = std::make_shared<MvxConfig>();
    // Nothing listens at the service: a request fails at once.
    config->UpdateConfig(R"({"turnRequestConfig":{"enable":true},"userIceConfig":{"enableReselectTurn":true},
        "turnSelectConfig":{"privateKey":"k","url":"https://127.0.0.1:9/select"}})");
    PcFactoryEnvironment env;
    env.loopback_only = loopback;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    auto factory = PeerConnectionDependencyFactory::Create(0, false, config, env);
    ASSERT_TRUE(factory);
    vela::media::TurnManager* manager = factory->GetTurnManager();
    ASSERT_NE(manager, nullptr);
    // The same one from another thread and again on pc_thread.
    vela::media::TurnManager* elsewhere = nullptr;
    std::thread([&] { elsewhere = factory->GetTurnManager(); }).join();
    EXPECT_EQ(elsewhere, manager);
    EXPECT_EQ(factory->pc_thread()->Invoke<vela::media::TurnManager*>(RTC_FROM_HERE,
                                                                     [&] { return factory->GetTurnManager(); }),
              manager);
    auto* relays = factory->turn_network_manager();
    ASSERT_NE(relays, nullptr);
    // The injected manager: loopback-only or every interface of the machine.
    EXPECT_EQ(dynamic_cast<vela::media::LoopbackNetworkManager*>(relays) != nullptr, loopback);
    EXPECT_EQ(dynamic_cast<vela::media::TurnNetworkManager*>(relays) != nullptr, !loopback);
    vela::media::testing::LogCapture log;
    std::vector<cricket::RelayServerConfig> servers;
    EXPECT_FALSE(factory->network_thread()->BlockingCall([&] { return relays->GetTurnServers("127.0.0.1", &servers); }));
    EXPECT_TRUE(log.Contains("Request new turns, ip: 127.0.0.1"));
    const auto start = std::chrono::steady_clock::now();
    factory.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(log.Contains("TurnManager dtor, done"));
  }
}

// A selection service that takes the connection and never answers: the
// transfer stalls in its TLS handshake under a long time-out. Destroying the
// whole factory still returns at once.
TEST(PcDependencyFactoryTurnTest, DestroyedWhileATransferStallsReturnsSoon) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(R"({"turnRequestConfig":{"enable":true,"requestTimeout":20000},
      "userIceConfig":{"enableReselectTurn":true},
      "turnSelectConfig":{"privateKey":"k","url":"https://127.0.0.1:)" +
                       std::to_string(ntohs(addr.sin_port)) + R"(/select"}})");
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  auto factory = PeerConnectionDependencyFactory::Create(0, false, config, env);
  ASSERT_TRUE(factory);
  ASSERT_NE(factory->GetTurnManager(), nullptr);
  auto* relays = factory->turn_network_manager();
  std::vector<cricket::RelayServerConfig> servers;
  EXPECT_FALSE(factory->network_thread()->BlockingCall([&] { return relays->GetTurnServers("127.0.0.1", &servers); }));
  // The transfer has connected (and waits for the server's hello).
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  factory.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  close(connection);
  close(listener);
}

}  // namespace
}  // namespace zuv::base
