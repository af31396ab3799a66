// A call that may only relay, over the TURN server the TURN manager selected
// for the factory's loopback address: the selection service (the loopback
// HTTPS server) lists a dead server and coturn A; the check port finds A, its
// relay configurations reach the factory's port allocator for 127.0.0.1, and
// two connections of the factory connect relay to relay through A with video
// decoding at the far end; the factory's network source queues the one
// "turn_update".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "media_engine/turn/turn_https_fetcher.h"
#include "media_engine/turn/turn_manager.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "testing/https_server/test_server.h"
#include "testing/test_pki/test_pki.h"
#include "testing/turn/turn_server.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::WaitFor;

constexpr char kPath[] = "/v1/turn/select";

size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

TEST(PcDependencyFactoryRelayCall, SelectedServerCarriesARelayOnlyCall) {
  pc_test::SdkThreadRunning sdk;
  std::string why;
  auto turn = vela::testing::TurnServer::Start({}, &why);
  ASSERT_TRUE(turn) << "coturn did not start: " << why;
  vela::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(pki.MakeLeaf("select", {}, {"127.0.0.1"}));
  vela::testing::HttpsTestServer::Options server_options;
  server_options.listeners = {{"select"}};
  auto service = vela::testing::HttpsTestServer::Start(pki, server_options);
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->Script(0, kPath,
                              {{200, R"({"statusCode":200,"iceConfig":{"uisList":[{"iceServerList":["127.0.0.3",)"
                                     R"("127.0.0.1"],"username":")" +
                                         turn->username() + R"(","password":")" + turn->password() + R"("}]}})"}}));

  auto config = vela::media::CreateNewMvxConfig();
  config->UpdateConfig(R"({"turnRequestConfig":{"enable":true,"combineDefault":false},
      "userIceConfig":{"enableReselectTurn":true,"uis":{"filter":3,"port":)" +
                       std::to_string(turn->port()) + R"(}},
      "turnSelectConfig":{"privateKey":"k","url":"https://127.0.0.1:)" +
                       std::to_string(service->port(0)) + kPath + R"("}})");
  auto factory = pc_test::MakeFactory(config, 440);
  ASSERT_TRUE(factory);
  ASSERT_NE(factory->turn_network_manager(), nullptr);
  auto registry = std::make_shared<vela::media::WebrtcStatistics>();
  factory->SetStatisticsRegistry(registry);

  // The factory's own manager trusts the system's anchors only; this one,
  // over the factory's network manager and network thread, the test PKI's.
  std::unique_ptr<rtc::BasicPacketSocketFactory> sockets;
  factory->network_thread()->BlockingCall(
      [&] { sockets = std::make_unique<rtc::BasicPacketSocketFactory>(factory->network_thread()->socketserver()); });
  vela::media::TurnManager::Options options;
  vela::media::TurnHttpsOptions https;
  https.ca_file = pki.ca_file();
  options.fetcher = vela::media::MakeTurnHttpsFetcher(https);
  auto manager = std::make_unique<vela::media::TurnManager>(config, factory->turn_network_manager(), sockets.get(),
                                                            factory->network_thread(), options);

  CallOptions call_options;
  call_options.caller_configuration.type = webrtc::PeerConnectionInterface::kRelay;
  call_options.callee_configuration.type = webrtc::PeerConnectionInterface::kRelay;
  call_options.caller_config = config;
  call_options.callee_config = config;
  {
    ChannelCall call(factory, factory, call_options);
    ASSERT_TRUE(call.Start()) << call.error();
    ASSERT_TRUE(call.WaitConnected(20000)) << call.error();
    for (pc_test::TestChannel* side : {call.caller.get(), call.callee.get()}) {
      EXPECT_TRUE(WaitFor([&] { return ChannelCall::SelectedPairTypes(*side) == "relay/relay"; }, 5000))
          << ChannelCall::SelectedPairTypes(*side);
    }
    EXPECT_TRUE(WaitFor(
        [&] {
          const auto inbound = ChannelCall::Inbound(*call.callee, "video");
          return inbound && inbound->frames_decoded.is_defined() && *inbound->frames_decoded >= 100;
        },
        20000));
    // One request, for the one address; A allocated for both connections.
    EXPECT_EQ(service->Requests(kPath).size(), 1u);
    const auto info = manager->TurnInfoFor("127.0.0.1");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->selected_turn, "127.0.0.1");
    EXPECT_GE(CountLines(turn->log_tail(), "ALLOCATE processed, success"), 2u)
        << ::testing::PrintToString(turn->log_tail());
    vela::media::StatsEventList events;
    registry->CollectStats(&events, "network", "shared");
    std::vector<std::string> updates;
    while (!events.empty()) {
      const auto event = events.PopFront();
      if (event.event == "turn_update") updates.push_back(event.text);
    }
    EXPECT_EQ(updates, std::vector<std::string>{"      {\"attr_local_ip\":\"127.0.0.1\"},\n      "
                                                "{\"attr_turn_address\":\"127.0.0.1:" +
                                                std::to_string(turn->port()) + "\"},\n"});
    call.Stop();
  }
  factory->SetStatisticsRegistry(nullptr);
  manager.reset();
  factory->network_thread()->BlockingCall([&] { sockets.reset(); });
  factory.reset();
}

}  // namespace
}  // namespace zuv::base
