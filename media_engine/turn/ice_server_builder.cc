#include "media_engine/turn/ice_server_builder.h"

#include "api/peer_connection_interface.h"
#include "media_engine/api/mvx_config.h"
#include "pc/ice_server_parsing.h"

namespace vela::media {

std::vector<std::string> TurnUrlsForHost(const std::string& host, int filter, int port, int tls_port) {
  std::vector<std::string> urls;
  if (host.empty()) return urls;
  const bool bare_v6 = host.find(':') != std::string::npos && host.front() != '[';
  const std::string h = bare_v6 ? "[" + host + "]" : host;
  if (filter & kIceFilterUdp) urls.push_back("turn:" + h + ":" + std::to_string(port) + "?transport=udp");
  if (filter & kIceFilterTcp) urls.push_back("turn:" + h + ":" + std::to_string(port) + "?transport=tcp");
  if (filter & kIceFilterTlsPort) {
    urls.push_back("turn:" + h + ":" + std::to_string(tls_port) + "?transport=tcp");
  }
  return urls;
}

int ParseUserIceServers(const std::vector<std::string>& ips, const std::string& username,
                        const std::string& password, cricket::ServerAddresses* stun_servers,
                        std::vector<cricket::RelayServerConfig>* turn_servers, MvxConfig* config) {
  MvxConfig* mvx = GetMvxConfig(config);
  const UserIceConfig ice = mvx->GetUserIceConfig();
  std::vector<std::string> hosts = ips;
  std::string user = username;
  std::string pass = password;
  if (hosts.empty()) {
    hosts = ice.ips;
    const TurnAuthConfig token = mvx->GetTurnAuthConfig();
    const bool token_set = !token.username.empty() && !token.password.empty();
    user = token_set ? token.username : ice.username;
    pass = token_set ? token.password : ice.password;
  }
  webrtc::PeerConnectionInterface::IceServers servers;
  for (const auto& host : hosts) {
    auto urls = TurnUrlsForHost(host, ice.relay_filter, ice.port, ice.tls_port);
    if (urls.empty()) continue;
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = std::move(urls);
    server.username = user;
    server.password = pass;
    servers.push_back(std::move(server));
  }
  if (servers.empty()) return 0;
  // Parsed into copies so that a failure leaves the caller's lists as they were.
  cricket::ServerAddresses stun = *stun_servers;
  std::vector<cricket::RelayServerConfig> turn;
  const webrtc::RTCError error = webrtc::ParseIceServersOrError(servers, &stun, &turn);
  if (!error.ok()) return static_cast<int>(error.type());
  *stun_servers = std::move(stun);
  turn_servers->insert(turn_servers->end(), turn.begin(), turn.end());
  return 0;
}

int ParseDefaultIceServers(cricket::ServerAddresses* stun_servers,
                           std::vector<cricket::RelayServerConfig>* turn_servers, MvxConfig* config) {
  return ParseUserIceServers({}, "", "", stun_servers, turn_servers, config);
}

}  // namespace vela::media
