// Factories of signalling transports: socket.io transports while the link
// client is off, link-client transports of one kind (QUIC or WebSocket), and
// the union that picks link-client factories by the server port.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "sdk/signal/signal_transport.h"

namespace mvx {
class LinkClient;
}
namespace vela::media {
class MvxConfig;
}

namespace zuv::signal {

// Ports that select the kind of link-client transport.
constexpr uint16_t kQuicPort = 10768;
constexpr uint16_t kWebSocketPort = 80;
constexpr uint16_t kWebSocketTlsPort = 443;

class SignalTransportFactory {
 public:
  virtual ~SignalTransportFactory() = default;
  // `extra` is handed through unchanged by the pool; `config` may be empty
  // (the process-wide configuration is read then).
  virtual std::shared_ptr<SignalTransport> CreateTransport(
      const std::shared_ptr<void>& extra,
      const std::shared_ptr<vela::media::MvxConfig>& config) = 0;
};

class SocketIOTransportFactory : public SignalTransportFactory {
 public:
  std::shared_ptr<SignalTransport> CreateTransport(
      const std::shared_ptr<void>& extra,
      const std::shared_ptr<vela::media::MvxConfig>& config) override;
};

class LinkClientTransportFactory : public SignalTransportFactory {
 public:
  // `kind` kTransportQuic or kTransportWebSocket.
  LinkClientTransportFactory(const std::shared_ptr<vela::media::MvxConfig>& config, int32_t kind);
  ~LinkClientTransportFactory() override;

  // Transports named "quic-N" / "ws-N", N counting from 1 per factory.
  std::shared_ptr<SignalTransport> CreateTransport(
      const std::shared_ptr<void>& extra,
      const std::shared_ptr<vela::media::MvxConfig>& config) override;

  void SetLinkClient(std::shared_ptr<mvx::LinkClient> link_client) { link_client_ = std::move(link_client); }
  int32_t kind() const { return kind_; }
  int32_t transport_count() const { return transport_count_; }

 private:
  int32_t transport_count_ = 0;
  const int32_t kind_;
  std::shared_ptr<mvx::LinkClient> link_client_;
};

class TransportFactoryUnion {
 public:
  // Makes a QUIC factory when "enable_quic" of the link-client section is
  // set and a WebSocket factory when "enable_websocket" is.
  TransportFactoryUnion(const std::shared_ptr<vela::media::MvxConfig>& config,
                        const std::shared_ptr<mvx::LinkClient>& link_client);
  ~TransportFactoryUnion();

  // Port 10768: QUIC alone (else WebSocket alone); ports 80 and 443:
  // WebSocket alone (else QUIC alone); any other port, or with the selection
  // switched off: QUIC then WebSocket. Each existing factory used gives one.
  std::vector<std::shared_ptr<SignalTransport>> CreateTransports(
      const std::shared_ptr<void>& extra,
      const std::shared_ptr<vela::media::MvxConfig>& config,
      uint16_t port);

  // The pool switches the selection by port on for every Connect() and off
  // while it waits for the connecting limit.
  void SetSelectByPort(bool on) { select_by_port_ = on; }
  bool select_by_port() const { return select_by_port_; }
  bool has_quic() const { return quic_factory_ != nullptr; }
  bool has_websocket() const { return websocket_factory_ != nullptr; }

 private:
  std::shared_ptr<LinkClientTransportFactory> quic_factory_;
  std::shared_ptr<LinkClientTransportFactory> websocket_factory_;
  bool select_by_port_ = true;
};

}  // namespace zuv::signal
