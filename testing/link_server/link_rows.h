// The rows of the tests over the loopback link server: WebSocket and QUIC
// (both over TLS) on 127.0.0.1 and ::1, the QUIC rows only where the server
// was built with QUIC.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>

#include "link_client/link_client.h"
#include "testing/link_server/link_test_server.h"

namespace vela::testing {

struct LinkRow {
  const char* name;
  bool quic;
  bool ipv6;

  LinkTestServer::Transport server() const {
    return quic ? LinkTestServer::Transport::kQuic : LinkTestServer::Transport::kWebSocket;
  }
  int32_t connection_type() const { return quic ? mvx::kSignalConnectionQuic : mvx::kSignalConnectionWebSocket; }
  const char* address() const { return ipv6 ? "::1" : "127.0.0.1"; }
  // A server on this row (over TLS) with the PEM certificate and key.
  LinkTestServer::Options server_options(const std::string& cert_file, const std::string& key_file) const {
    LinkTestServer::Options o;
    o.transport = server();
    o.ipv6 = ipv6;
    o.cert_file = cert_file;
    o.key_file = key_file;
    return o;
  }
  // A signal channel to the server at `port` on this row, its hello
  // carrying `token`.
  mvx::SignalChannelOptions channel_options(uint16_t port, const std::string& token) const {
    mvx::SignalChannelOptions o;
    o.connection_type = connection_type();
    o.is_ipv6 = ipv6;
    o.address = address();
    o.port = port;
    o.transport_option = token;
    return o;
  }
};

inline constexpr LinkRow kLinkRows[] = {
    {"Wss4", false, false},
    {"Wss6", false, true},
#ifdef VELA_LINK_SERVER_QUIC
    {"Quic4", true, false},
    {"Quic6", true, true},
#endif
};

// The row's name as the test's parameter name.
struct LinkRowName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

inline void PrintTo(const LinkRow& row, std::ostream* os) { *os << row.name; }

}  // namespace vela::testing
