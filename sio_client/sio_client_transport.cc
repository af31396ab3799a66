// The Asio transport connection of the socket.io client's websocketpp
// configuration (sio_wspp.h), with the proxy and TLS socket under it,
// instantiated here once; sio_client.cc and sio_client_connection.cc declare
// it extern.
#include "sio_client/sio_wspp.h"

template class websocketpp::transport::asio::connection<sio::wspp::config::transport_config>;
