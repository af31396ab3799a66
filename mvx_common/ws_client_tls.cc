// The wss endpoint of the WebSocket transport: websocketpp's TLS Asio client
// configuration over OpenSSL (ws_client.h).
//
// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "mvx_common/ws_client.h"

// Instantiated in ws_client_tls_connection.cc.
extern template class websocketpp::connection<
    mvx_common::ws_transport::ClientConfig<websocketpp::config::asio_tls_client>>;
extern template class websocketpp::transport::asio::connection<
    mvx_common::ws_transport::ClientConfig<websocketpp::config::asio_tls_client>::transport_config>;

namespace mvx_common {
namespace ws_transport {

namespace asio = websocketpp::lib::asio;
using TlsConfig = ClientConfig<websocketpp::config::asio_tls_client>;
using TlsClient = websocketpp::client<TlsConfig>;
using SslContext = asio::ssl::context;

namespace {

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Runs from the TCP pre-init handler, as the settings belong to this connection's SSL object and
// must be in place before its handshake. The name is server_name, or the host if that is empty.
template <>
void WsConnection<TlsClient>::prepareTls(TlsClient::connection_type& con, const std::string& name) {
  SSL* ssl = con.get_socket().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A certificate for "*.example.com" still matches, one for "f*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SNI carries host names only, so an address is matched against the certificate's IP entries and
  // no SNI is set here.
  if (isIpLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
}

template <>
void WsConnection<TlsClient>::endTlsOneSided(TlsClient::connection_type& con) {
  // As if the peer's close_notify had come: SSL_shutdown sends ours and
  // completes without a read.
  SSL* ssl = con.get_socket().native_handle();
  // The flag is or-ed in so that a close_notify already recorded as sent stays recorded.
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
}

namespace {

class TlsEndpoint final : public WsEndpoint {
 public:
  // options_ can be bound here because the core initialises its options before its endpoints.
  explicit TlsEndpoint(WsCore& core) : options_(core.options()) {
    client_.clear_access_channels(websocketpp::log::alevel::all);
    client_.clear_error_channels(websocketpp::log::elevel::all);
    client_.init_asio(&core.io());
    // Called for each new connection; all of them get the same context.
    client_.set_tls_init_handler([this](websocketpp::connection_hdl) { return tlsContext(); });
  }

  std::shared_ptr<IConnection> createConnection(std::shared_ptr<WorkerThread> worker, const ConnectOptions& options,
                                                std::weak_ptr<IConnectionHandler> handler,
                                                std::shared_ptr<WsCore> core) override {
    return ConnectionCore::create<WsConnection<TlsClient>>(std::move(worker), options, std::move(handler),
                                                           std::move(core), client_);
  }

 private:
  // Builds the context on first use, so a client that opens only ws connections never loads CA
  // certificates. It is then kept: a changed CA file takes effect only with a new client. No lock
  // is needed, as connections are opened on the Asio thread alone.
  std::shared_ptr<SslContext> tlsContext() {
    if (!context_) {
      auto ctx = std::make_shared<SslContext>(SslContext::tls_client);
      // tls_client negotiates the version; these options leave TLS 1.2 and newer.
      ctx->set_options(SslContext::default_workarounds | SslContext::no_sslv2 | SslContext::no_sslv3 |
                       SslContext::no_tlsv1 | SslContext::no_tlsv1_1);
      // Without this the handshake would succeed even if the chain or the name set in prepareTls()
      // did not match.
      ctx->set_verify_mode(asio::ssl::verify_peer);
      boost::system::error_code ec;
      // A configured CA file replaces the system's default paths, it does not add to them. The ec
      // overloads keep a failed load from throwing; certificates that depend on the missing roots
      // then fail verification in the handshake.
      if (options_.ca_file.empty()) {
        ctx->set_default_verify_paths(ec);
      } else {
        ctx->load_verify_file(options_.ca_file, ec);
      }
      context_ = ctx;
    }
    return context_;
  }

  const WebSocketClientOptions& options_;  // the core's
  TlsClient client_;
  std::shared_ptr<SslContext> context_;  // Asio thread
};

}  // namespace

std::unique_ptr<WsEndpoint> makeTlsEndpoint(WsCore& core) { return std::make_unique<TlsEndpoint>(core); }

}  // namespace ws_transport
}  // namespace mvx_common
