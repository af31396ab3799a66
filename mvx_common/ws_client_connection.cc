// websocketpp's connection of the ws configuration and the Asio transport
// connection under it, instantiated here once for ws_client.cc, which
// declares them extern (ws_client.h).
//
// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#include "mvx_common/ws_client.h"

template class websocketpp::connection<mvx_common::ws_transport::PlainConfig>;
template class websocketpp::transport::asio::connection<mvx_common::ws_transport::PlainConfig::transport_config>;
