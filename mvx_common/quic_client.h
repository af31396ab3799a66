// QUIC transport of the connection layer: our QUIC engine in client role,
// one engine per client, one UDP socket and one bidirectional stream per
// connection, all driven on the client's worker thread.
//
//   auto worker = std::make_shared<mvx_common::WorkerThread>("link");
//   worker->start();
//   auto client = mvx_common::createQuicClient(worker);
//   auto conn = client->createConnection(options, handler);
//   conn->connect();
//
// The server certificate is always verified, chain and host name. A client
// keeps the TLS session, the address-validation token and the transport
// parameters each server last gave it, and offers them when it connects to
// that server again.
#pragma once

#include <memory>
#include <string>

#include "mvx_common/connection.h"

namespace mvx_common {

class WorkerThread;

struct QuicClientOptions {
  // Trust anchors (a PEM bundle); empty uses the system's store. Tests point
  // this at the CA they made.
  std::string ca_file;
  // The connection layer's log level for the engine's lines, in the numbering
  // of rtc::LoggingSeverity (0 verbose, 1 info, 2 warning, 3 error).
  int log_level = 2;
};

// Engine log level for a connection-layer level: 2 -> 3 (warn), 3 -> 2
// (error), 0 -> 6 (debug), anything else -> 5 (info).
uint32_t quicEngineLogLevel(int level);

// QUIC client; callbacks run on `worker`. Null without a running worker or
// when the engine cannot be made (e.g. the TLS library is missing).
// Destroying the client closes its connections at once; a connection still
// held afterwards hears nothing more from the transport.
std::unique_ptr<IClient> createQuicClient(std::shared_ptr<WorkerThread> worker,
                                          const QuicClientOptions& options = {});

// What a QUIC connection knows of its TLS session; false for others.
// `resumed`: the handshake resumed a session this client stored earlier.
bool quicSessionResumed(const IConnection& connection);

}  // namespace mvx_common
