#include "sdk/signal/transport_factory.h"

#include "link_client/link_client.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/signal/link_client_transport.h"
#include "sdk/signal/socketio_transport.h"

namespace zuv::signal {

std::shared_ptr<SignalTransport> SocketIOTransportFactory::CreateTransport(
    const std::shared_ptr<void>&, const std::shared_ptr<vela::media::MvxConfig>& config) {
  return SocketIOTransport::Create(config);
}

LinkClientTransportFactory::LinkClientTransportFactory(const std::shared_ptr<vela::media::MvxConfig>& config,
                                                       int32_t kind)
    : kind_(kind) {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": LinkClientTransportFactory::ctor, kind:" << kind
                 << ", link_client_config:" << vela::media::GetMvxConfig(config)->GetLinkClientConfig().ToString();
}

LinkClientTransportFactory::~LinkClientTransportFactory() {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": " << "LinkClientTransportFactory::~dtor";
  link_client_.reset();
}

std::shared_ptr<SignalTransport> LinkClientTransportFactory::CreateTransport(
    const std::shared_ptr<void>&, const std::shared_ptr<vela::media::MvxConfig>& config) {
  ++transport_count_;
  return LinkClientTransport::Create(kind_, config, link_client_, static_cast<uint32_t>(transport_count_));
}

TransportFactoryUnion::TransportFactoryUnion(const std::shared_ptr<vela::media::MvxConfig>& config,
                                             const std::shared_ptr<mvx::LinkClient>& link_client) {
  const auto link = vela::media::GetMvxConfig(config)->GetLinkClientConfig();
  if (link.enable_quic) {
    quic_factory_ = std::make_shared<LinkClientTransportFactory>(config, kTransportQuic);
    quic_factory_->SetLinkClient(link_client);
  }
  if (link.enable_websocket) {
    websocket_factory_ = std::make_shared<LinkClientTransportFactory>(config, kTransportWebSocket);
    websocket_factory_->SetLinkClient(link_client);
  }
}

TransportFactoryUnion::~TransportFactoryUnion() {
  VELA_LOG(INFO) << "TransportFactoryUnion::~dtor";
  websocket_factory_.reset();
  quic_factory_.reset();
}

std::vector<std::shared_ptr<SignalTransport>> TransportFactoryUnion::CreateTransports(
    const std::shared_ptr<void>& extra, const std::shared_ptr<vela::media::MvxConfig>& config, uint16_t port) {
  std::vector<std::shared_ptr<SignalTransport>> out;
  auto add = [&](const std::shared_ptr<LinkClientTransportFactory>& f) {
    if (f) out.push_back(f->CreateTransport(extra, config));
  };
  if (select_by_port_ && port == kQuicPort) {
    add(quic_factory_ ? quic_factory_ : websocket_factory_);
  } else if (select_by_port_ && (port == kWebSocketPort || port == kWebSocketTlsPort)) {
    add(websocket_factory_ ? websocket_factory_ : quic_factory_);
  } else {
    add(quic_factory_);
    add(websocket_factory_);
  }
  return out;
}

}  // namespace zuv::signal
