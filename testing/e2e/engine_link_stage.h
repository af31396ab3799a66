// The conference over the link for the engine stages: a loopback link
// server whose signal channel is the bridge to the stage's conference
// fixture (testing/link_server/conference_bridge.h) and whose data-sync side
// is the data-sync service. It serves the certificate of the socket.io test
// PKI (127.0.0.1 and ::1), whose CA the engine's process already trusts, so
// an engine reaches it on either family.
//
//   JoinStage stage;
//   ConferenceLinkServer link(stage, {});
//   const auto ids = stage.AnswerJoinsOverLink("e2e", "alice", {link.host()});
//   engine->JoinChannel(...);   // over the link; participant id = ids[0]
#pragma once

#include <memory>
#include <string>

#include "testing/e2e/engine_join_e2e_support.h"
#include "testing/link_server/conference_bridge.h"
#include "testing/link_server/link_test_server.h"

namespace vela::e2e {

class ConferenceLinkServer {
 public:
  struct Options {
    bool quic = false;  // else WSS
    bool ipv6 = false;  // ::1, else 127.0.0.1
    // With quic: wss too, on the server's websocket_port().
    bool websocket_too = false;
  };

  ConferenceLinkServer(JoinStage& stage, const Options& options)
      : ConferenceLinkServer(stage.conference().host(), options) {}
  // Bridged to the conference fixture at |conference_host| ("127.0.0.1:<port>").
  ConferenceLinkServer(const std::string& conference_host, const Options& options) : ipv6_(options.ipv6) {
    vela::testing::LinkTestServer::Options o;
    o.transport = !options.quic              ? vela::testing::LinkTestServer::Transport::kWebSocket
                  : options.websocket_too ? vela::testing::LinkTestServer::Transport::kQuicAndWebSocket
                                          : vela::testing::LinkTestServer::Transport::kQuic;
    o.ipv6 = options.ipv6;
    o.cert_file = zuv::signal::test::ConferenceFixture::cert_file();
    o.key_file = zuv::signal::test::ConferenceFixture::key_file();
    server_ = vela::testing::LinkTestServer::Start(o);
    if (!server_)
      return;
    bridge_ = std::make_shared<vela::testing::ConferenceBridge>(conference_host);
    vela::testing::LinkTestServer::Script script;
    script.conference = bridge_;
    script.ds_service = true;
    server_->SetScript(script);
  }
  ~ConferenceLinkServer() {
    server_.reset();
    bridge_.reset();
  }

  bool ok() const { return server_ != nullptr; }
  // The link server as a token's "relayServerHosts" names it.
  std::string host() const {
    return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(server_->port());
  }
  vela::testing::LinkTestServer& server() { return *server_; }
  vela::testing::ConferenceBridge& bridge() { return *bridge_; }

 private:
  const bool ipv6_;
  std::shared_ptr<vela::testing::ConferenceBridge> bridge_;
  std::unique_ptr<vela::testing::LinkTestServer> server_;
};

}  // namespace vela::e2e
