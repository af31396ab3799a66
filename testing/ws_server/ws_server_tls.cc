// The wss test server endpoint: websocketpp's TLS Asio server configuration
// with a certificate and key from PEM files, instantiated here only. Built as
// C++17 (websocketpp).
#include <websocketpp/config/asio.hpp>

#include "testing/ws_server/ws_server_endpoint_impl.h"

namespace vela::testing {
namespace ws_endpoint {

using TlsConfig = QuickClose<websocketpp::config::asio_tls>;

template <>
void SetTls<TlsConfig>(websocketpp::server<TlsConfig>& endpoint, const WsServerEndpoint::Options& options) {
  endpoint.set_tls_init_handler([cert_file = options.cert_file, key_file = options.key_file](
                                    websocketpp::connection_hdl) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3);
    ctx->use_certificate_chain_file(cert_file);
    ctx->use_private_key_file(key_file, asio::ssl::context::pem);
    return ctx;
  });
}

}  // namespace ws_endpoint

std::unique_ptr<WsServerEndpoint> ListenTlsWsServer(boost::asio::io_context& io,
                                                    const WsServerEndpoint::Options& options,
                                                    WsServerEndpoint::Handlers handlers, const char* who) {
  return ws_endpoint::Listen<ws_endpoint::TlsConfig>(io, options, std::move(handlers), who);
}

}  // namespace vela::testing
