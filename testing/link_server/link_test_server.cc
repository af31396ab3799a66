/*
 * Picks the server by transport: both QUIC choices share one, and give null unless
 * VELA_LINK_SERVER_QUIC is defined.
 */
#include "testing/link_server/link_test_server.h"

namespace vela::testing {

std::unique_ptr<LinkTestServer> LinkTestServer::Start(const Options& options) {
  if (options.transport != Transport::kWebSocket) {
#ifdef VELA_LINK_SERVER_QUIC
    return StartQuicLinkServer(options);
#else
    return nullptr;
#endif
  }
  return StartWebSocketLinkServer(options);
}

}  // namespace vela::testing
