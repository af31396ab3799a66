// WsServerEndpoint over one websocketpp server configuration; included by
// ws_server_plain.cc and ws_server_tls.cc only, each instantiating its own.
// Built as C++17 (websocketpp).
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "testing/ws_server/ws_server_endpoint.h"

namespace vela::testing::ws_endpoint {

namespace asio = websocketpp::lib::asio;

// A test server gives a peer little time for the closing handshakes.
template <typename Base>
struct QuickClose : Base {
  // websocketpp takes this timeout from the nested transport_config, so it must be overridden
  // here; a member placed directly in QuickClose would have no effect. Both timeouts are in
  // milliseconds.
  struct transport_config : Base::transport_config {
    static const long timeout_socket_shutdown = 300;
  };
  // Needed because the transport_type inherited from Base is still bound to Base's
  // transport_config and would ignore the shorter shutdown timeout.
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
  static const long timeout_close_handshake = 1000;
};

// TLS setup of the endpoint; each configuration's source defines it.
template <typename Config>
void SetTls(websocketpp::server<Config>& endpoint, const WsServerEndpoint::Options& options);

template <typename Config>
class Endpoint final : public WsServerEndpoint {
 public:
  using Server = websocketpp::server<Config>;

  // Quiet logs, the io context and address reuse, TLS and the handlers, then
  // listening; the port, or 0 on failure.
  uint16_t Listen(asio::io_context& io, const Options& options, Handlers handlers, const char* who) {
    endpoint_.clear_access_channels(websocketpp::log::alevel::all);
    endpoint_.clear_error_channels(websocketpp::log::elevel::all);
    // Uses the caller's context instead of creating one, and must come before listen, which needs
    // an initialised transport.
    endpoint_.init_asio(&io);
    endpoint_.set_reuse_addr(true);
    // Called whatever options.tls says, so a configuration without TLS needs a SetTls definition
    // too, or the link fails.
    SetTls(endpoint_, options);
    handlers_ = std::move(handlers);
    // The lambdas capture this, so the endpoint must stay at one address. All three handlers must
    // be set, since calling an empty std::function throws.
    endpoint_.set_open_handler([this](websocketpp::connection_hdl hdl) { handlers_.open(hdl); });
    endpoint_.set_close_handler([this](websocketpp::connection_hdl hdl) { handlers_.close(hdl); });
    // websocketpp reports a connection that fails before opening here, not to the close handler,
    // so a handler never sees a close without an open.
    endpoint_.set_fail_handler([](websocketpp::connection_hdl) {});
    endpoint_.set_message_handler([this](websocketpp::connection_hdl hdl, typename Server::message_ptr msg) {
      // The payload is a reference into msg; a handler that keeps it past the call must copy it.
      handlers_.message(hdl, msg->get_payload(), msg->get_opcode() == websocketpp::frame::opcode::binary);
    });

    websocketpp::lib::error_code ec;
    asio::ip::tcp::endpoint at(asio::ip::make_address(options.ipv6 ? "::1" : "127.0.0.1"), 0);
    endpoint_.listen(at, ec);
    if (ec) {
      std::cerr << who << ": listen: " << ec.message() << "\n";
      return 0;
    }
    asio::error_code aec;
    // Binding to port 0 lets the system choose, so the real port has to be read back from the
    // socket. A bound port is never 0, which leaves 0 free to mean failure.
    auto local = endpoint_.get_local_endpoint(aec);
    if (aec) return 0;
    // Only queues the first accept; connections are taken once the caller runs io.
    endpoint_.start_accept(ec);
    port_ = ec ? 0 : local.port();
    return port_;
  }

  uint16_t port() const override { return port_; }

  void StopListening() override {
    // Closes the acceptor only; connections already open carry on.
    websocketpp::lib::error_code ec;
    endpoint_.stop_listening(ec);
  }

  void Send(const Hdl& hdl, const std::string& payload, bool binary) override {
    // The overload taking an error code doesn't throw, and ignoring the code makes sending to an
    // expired handle a no-op.
    websocketpp::lib::error_code ec;
    endpoint_.send(hdl, payload, binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text,
                   ec);
  }

  void Close(const Hdl& hdl, uint16_t code, const std::string& reason) override {
    websocketpp::lib::error_code ec;
    endpoint_.close(hdl, code, reason, ec);
  }

  void Terminate(const Hdl& hdl) override {
    websocketpp::lib::error_code ec;
    // The lookup yields null once the weak handle has expired.
    if (auto con = endpoint_.get_con_from_hdl(hdl, ec)) con->terminate(websocketpp::lib::error_code());
  }

  std::string Resource(const Hdl& hdl) override {
    websocketpp::lib::error_code ec;
    auto con = endpoint_.get_con_from_hdl(hdl, ec);
    return con ? con->get_resource() : std::string();
  }

 private:
  Server endpoint_;
  Handlers handlers_;
  uint16_t port_ = 0;
};

template <typename Config>
std::unique_ptr<WsServerEndpoint> Listen(asio::io_context& io, const WsServerEndpoint::Options& options,
                                         WsServerEndpoint::Handlers handlers, const char* who) {
  auto endpoint = std::make_unique<Endpoint<Config>>();
  // On failure the unique_ptr destroys the half-set-up endpoint.
  if (endpoint->Listen(io, options, std::move(handlers), who) == 0) return nullptr;
  return endpoint;
}

}  // namespace vela::testing::ws_endpoint
