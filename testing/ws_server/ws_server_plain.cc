// The ws test server endpoint: websocketpp's plain Asio server configuration,
// instantiated here only. Built as C++17 (websocketpp).
#include "testing/ws_server/ws_server_endpoint_impl.h"

namespace vela::testing {
namespace ws_endpoint {

using PlainConfig = QuickClose<websocketpp::config::asio>;

template <>
void SetTls<PlainConfig>(websocketpp::server<PlainConfig>&, const WsServerEndpoint::Options&) {}

}  // namespace ws_endpoint

std::unique_ptr<WsServerEndpoint> ListenPlainWsServer(boost::asio::io_context& io,
                                                      const WsServerEndpoint::Options& options,
                                                      WsServerEndpoint::Handlers handlers, const char* who) {
  return ws_endpoint::Listen<ws_endpoint::PlainConfig>(io, options, std::move(handlers), who);
}

}  // namespace vela::testing
