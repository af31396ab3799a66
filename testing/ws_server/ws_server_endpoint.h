// Pieces every loopback websocketpp test server shares: quick-closing
// configurations, TLS from a PEM pair, listening on a loopback port, and
// choosing the plain or TLS server at start. Built as C++17 (websocketpp).
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

namespace vela::testing::ws_endpoint {

namespace asio = websocketpp::lib::asio;

// A test server gives a peer little time for the closing handshakes.
template <typename Base>
struct QuickClose : Base {
  struct transport_config : Base::transport_config {
    static const long timeout_socket_shutdown = 300;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
  static const long timeout_close_handshake = 1000;
};
using PlainConfig = QuickClose<websocketpp::config::asio>;
using TlsConfig = QuickClose<websocketpp::config::asio_tls>;

// Quiet logs, the io context and address reuse: before any handler is set.
template <typename Config>
void Prepare(websocketpp::server<Config>& endpoint, asio::io_context& io) {
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  endpoint.init_asio(&io);
  endpoint.set_reuse_addr(true);
}

inline void SetTls(websocketpp::server<PlainConfig>&, const std::string&, const std::string&) {}

inline void SetTls(websocketpp::server<TlsConfig>& endpoint, const std::string& cert_file,
                   const std::string& key_file) {
  endpoint.set_tls_init_handler([cert_file, key_file](websocketpp::connection_hdl) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3);
    ctx->use_certificate_chain_file(cert_file);
    ctx->use_private_key_file(key_file, asio::ssl::context::pem);
    return ctx;
  });
}

// Listens on an ephemeral port of 127.0.0.1 or ::1 and starts accepting;
// the port, or 0 on failure (the reason is printed with `who`).
template <typename Config>
uint16_t ListenOnLoopback(websocketpp::server<Config>& endpoint, bool ipv6, const char* who) {
  websocketpp::lib::error_code ec;
  asio::ip::tcp::endpoint at(asio::ip::make_address(ipv6 ? "::1" : "127.0.0.1"), 0);
  endpoint.listen(at, ec);
  if (ec) {
    std::cerr << who << ": listen: " << ec.message() << "\n";
    return 0;
  }
  asio::error_code aec;
  auto local = endpoint.get_local_endpoint(aec);
  if (aec) return 0;
  endpoint.start_accept(ec);
  return ec ? 0 : local.port();
}

// `Server<PlainConfig>` or `Server<TlsConfig>` after its `Init(options)`;
// null when that fails.
template <typename Interface, template <typename> class Server, typename Options>
std::unique_ptr<Interface> Start(const Options& options) {
  if (options.tls) {
    auto server = std::make_unique<Server<TlsConfig>>();
    if (!server->Init(options)) return nullptr;
    return server;
  }
  auto server = std::make_unique<Server<PlainConfig>>();
  if (!server->Init(options)) return nullptr;
  return server;
}

}  // namespace vela::testing::ws_endpoint
