// websocketpp's connection of the socket.io client's configuration
// (sio_wspp.h), instantiated here once; sio_client.cc declares it extern.
#include "sio_client/sio_wspp.h"

// Instantiated in sio_client_transport.cc.
extern template class websocketpp::transport::asio::connection<sio::wspp::config::transport_config>;

template class websocketpp::connection<sio::wspp::config>;
