// websocketpp's connection of the wss configuration and the Asio transport
// connection under it, instantiated here once for ws_client_tls.cc, which
// declares them extern (ws_client.h).
//
// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#include <websocketpp/config/asio_client.hpp>

#include "mvx_common/ws_client.h"

template class websocketpp::connection<
    mvx_common::ws_transport::ClientConfig<websocketpp::config::asio_tls_client>>;
template class websocketpp::transport::asio::connection<
    mvx_common::ws_transport::ClientConfig<websocketpp::config::asio_tls_client>::transport_config>;
