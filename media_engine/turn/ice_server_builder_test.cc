#include "media_engine/turn/ice_server_builder.h"

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/turn/turn_request.h"

namespace vela::media {
namespace {

struct Relay {
  std::string address;  // IP:port
  cricket::ProtocolType proto;
  std::string username;
  std::string password;
};

std::vector<Relay> Describe(const std::vector<cricket::RelayServerConfig>& turn) {
  std::vector<Relay> out;
  for (const auto& c : turn) {
    EXPECT_EQ(c.ports.size(), 1u);
    if (c.ports.empty()) continue;
    out.push_back({c.ports[0].address.ToString(), c.ports[0].proto, c.credentials.username, c.credentials.password});
  }
  return out;
}

std::unique_ptr<MvxConfig> ConfigWith(const std::string& json) {
  auto config = std::make_unique<MvxConfig>();
  config->UpdateConfig(json);
  return config;
}

TEST(IceServerBuilder, FilterBitsChooseTheUrlForms) {
  struct Row {
    int filter;
    std::vector<std::string> urls;
  };
  const Row rows[] = {
      {1, {"turn:10.0.0.1:3500?transport=udp"}},
      {2, {"turn:10.0.0.1:3500?transport=tcp"}},
      {4, {"turn:10.0.0.1:5349?transport=tcp"}},
      {3, {"turn:10.0.0.1:3500?transport=udp", "turn:10.0.0.1:3500?transport=tcp"}},
      {5, {"turn:10.0.0.1:3500?transport=udp", "turn:10.0.0.1:5349?transport=tcp"}},
      {7,
       {"turn:10.0.0.1:3500?transport=udp", "turn:10.0.0.1:3500?transport=tcp",
        "turn:10.0.0.1:5349?transport=tcp"}},
      {0, {}},
      {8, {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TurnUrlsForHost("10.0.0.1", row.filter, 3500, 5349), row.urls) << "filter " << row.filter;
  }
  EXPECT_EQ(TurnUrlsForHost("fd00::1", 1, 3478, 443), std::vector<std::string>{"turn:[fd00::1]:3478?transport=udp"});
  EXPECT_EQ(TurnUrlsForHost("", 7, 3478, 443), std::vector<std::string>{});
}

TEST(IceServerBuilder, UserServersUseSectionPortsAndGivenCredentials) {
  auto config = ConfigWith(R"({"userIceConfig":{"uis":{"filter":7,"port":3500,"tlsPort":5349,
      "iceServerList":["9.9.9.9"],"username":"uis-user","password":"uis-pass"}}})");
  cricket::ServerAddresses stun;
  std::vector<cricket::RelayServerConfig> turn;
  // A relay already in the list stays first.
  turn.emplace_back("1.1.1.1", 3478, "old", "old", cricket::PROTO_UDP);
  ASSERT_EQ(ParseUserIceServers({"127.0.0.1", "127.0.0.4"}, "u", "p", &stun, &turn, config.get()), 0);
  const auto relays = Describe(turn);
  ASSERT_EQ(relays.size(), 7u);
  EXPECT_EQ(relays[0].address, "1.1.1.1:3478");
  const std::pair<std::string, cricket::ProtocolType> expected[] = {
      {"127.0.0.1:3500", cricket::PROTO_UDP}, {"127.0.0.1:3500", cricket::PROTO_TCP},
      {"127.0.0.1:5349", cricket::PROTO_TCP}, {"127.0.0.4:3500", cricket::PROTO_UDP},
      {"127.0.0.4:3500", cricket::PROTO_TCP}, {"127.0.0.4:5349", cricket::PROTO_TCP}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(relays[i + 1].address, expected[i].first) << i;
    EXPECT_EQ(relays[i + 1].proto, expected[i].second) << i;
    EXPECT_EQ(relays[i + 1].username, "u");
    EXPECT_EQ(relays[i + 1].password, "p");
  }
  // TURN URLs give no STUN addresses of their own.
  EXPECT_TRUE(stun.empty());
}

TEST(IceServerBuilder, DefaultServersCarryTokenCredentialsWhenSet) {
  const std::string section = R"({"userIceConfig":{"uis":{"filter":1,
      "iceServerList":["127.0.0.9"],"username":"uis-user","password":"uis-pass"}}})";
  struct Row {
    std::string token_json;  // empty: no token
    std::string username;
    std::string password;
  };
  const Row rows[] = {
      {"", "uis-user", "uis-pass"},
      {R"({"turnAuth":{"username":"tok-user","password":"tok-pass"}})", "tok-user", "tok-pass"},
  };
  for (const auto& row : rows) {
    auto config = ConfigWith(section);
    if (!row.token_json.empty()) config->ParseToken(TurnBase64(row.token_json));
    cricket::ServerAddresses stun;
    std::vector<cricket::RelayServerConfig> turn;
    ASSERT_EQ(ParseDefaultIceServers(&stun, &turn, config.get()), 0);
    const auto relays = Describe(turn);
    ASSERT_EQ(relays.size(), 1u) << row.token_json;
    EXPECT_EQ(relays[0].address, "127.0.0.9:3478");
    EXPECT_EQ(relays[0].proto, cricket::PROTO_UDP);
    EXPECT_EQ(relays[0].username, row.username);
    EXPECT_EQ(relays[0].password, row.password);
  }
  // No default servers: nothing added, no error.
  auto empty = ConfigWith("{}");
  cricket::ServerAddresses stun;
  std::vector<cricket::RelayServerConfig> turn;
  EXPECT_EQ(ParseDefaultIceServers(&stun, &turn, empty.get()), 0);
  EXPECT_TRUE(turn.empty());
}

TEST(IceServerBuilder, ErrorsLeaveTheListsUnchanged) {
  auto config = ConfigWith(R"({"userIceConfig":{"uis":{"filter":3}}})");
  cricket::ServerAddresses stun;
  std::vector<cricket::RelayServerConfig> turn;
  ASSERT_EQ(ParseUserIceServers({"127.0.0.1"}, "u", "p", &stun, &turn, config.get()), 0);
  ASSERT_EQ(turn.size(), 2u);
  struct Row {
    std::vector<std::string> ips;
    std::string username;
    std::string password;
    webrtc::RTCErrorType error;
  };
  const Row rows[] = {
      // A TURN server needs credentials.
      {{"127.0.0.2"}, "", "p", webrtc::RTCErrorType::INVALID_PARAMETER},
      {{"127.0.0.2"}, "u", "", webrtc::RTCErrorType::INVALID_PARAMETER},
      // The first host is fine, the second is not a host.
      {{"127.0.0.2", "bad host/x"}, "u", "p", webrtc::RTCErrorType::SYNTAX_ERROR},
  };
  for (const auto& row : rows) {
    const int err = ParseUserIceServers(row.ips, row.username, row.password, &stun, &turn, config.get());
    EXPECT_EQ(err, static_cast<int>(row.error)) << row.ips.back();
    EXPECT_EQ(turn.size(), 2u);
    EXPECT_TRUE(stun.empty());
  }
}

}  // namespace
}  // namespace vela::media
