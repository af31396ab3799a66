#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zuv::base
