// What every loopback websocketpp test server shares: a server endpoint (ws
// or wss) with quick-closing configurations, TLS from a PEM pair, listening
// on an ephemeral loopback port. The servers see this interface only; the
// websocketpp configurations are instantiated once each, in
// ws_server_plain.cc and ws_server_tls.cc.
//
// Every handler and every call below runs on the thread that runs the io
// context, except Listen (before that thread starts).
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace vela::testing {

class WsServerEndpoint {
 public:
  // A connection, as websocketpp hands it to the handlers
  // (websocketpp::connection_hdl).
  using Hdl = std::weak_ptr<void>;

  struct Options {
    bool tls = false;
    std::string cert_file;  // PEM, for tls
    std::string key_file;
    bool ipv6 = false;
  };

  struct Handlers {
    std::function<void(Hdl)> open;
    std::function<void(Hdl)> close;  // closed or dropped after it was open
    std::function<void(Hdl, const std::string& payload, bool binary)> message;
  };

  // Listens on an ephemeral port of 127.0.0.1 or ::1 and starts accepting on
  // `io`, which the caller runs and which outlives the endpoint. Null on
  // failure (the reason is printed with `who`).
  static std::unique_ptr<WsServerEndpoint> Listen(boost::asio::io_context& io, const Options& options,
                                                  Handlers handlers, const char* who);
  virtual ~WsServerEndpoint() = default;

  virtual uint16_t port() const = 0;
  virtual void StopListening() = 0;
  // Each does nothing for a connection that is gone.
  virtual void Send(const Hdl& hdl, const std::string& payload, bool binary) = 0;
  // A close frame with `code` (websocketpp::close::status) and `reason`.
  virtual void Close(const Hdl& hdl, uint16_t code, const std::string& reason) = 0;
  // Drops the connection without a close frame.
  virtual void Terminate(const Hdl& hdl) = 0;
  // The request's resource (path and query); empty for a connection that is gone.
  virtual std::string Resource(const Hdl& hdl) = 0;
};

// The configurations behind WsServerEndpoint::Listen.
std::unique_ptr<WsServerEndpoint> ListenPlainWsServer(boost::asio::io_context& io,
                                                      const WsServerEndpoint::Options& options,
                                                      WsServerEndpoint::Handlers handlers, const char* who);
std::unique_ptr<WsServerEndpoint> ListenTlsWsServer(boost::asio::io_context& io,
                                                    const WsServerEndpoint::Options& options,
                                                    WsServerEndpoint::Handlers handlers, const char* who);

inline std::unique_ptr<WsServerEndpoint> WsServerEndpoint::Listen(boost::asio::io_context& io,
                                                                  const Options& options, Handlers handlers,
                                                                  const char* who) {
  return options.tls ? ListenTlsWsServer(io, options, std::move(handlers), who)
                     : ListenPlainWsServer(io, options, std::move(handlers), who);
}

}  // namespace vela::testing
