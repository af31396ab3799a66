// Test support: a loopback WebSocket server (websocketpp, ws or wss) on
// 127.0.0.1 or ::1, started and stopped by the test that uses it.
//
// Paths: "/echo" (and any other) sends every message back; "/sink?n=N"
// counts what arrives and sends "done" once N bytes came in.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace vela::testing {

class WsTestServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file;  // PEM, for tls
    std::string key_file;
    bool ipv6 = false;
  };

  // Null when the server could not start (the reason is printed).
  static std::unique_ptr<WsTestServer> Start(const Options& options);
  virtual ~WsTestServer() = default;

  virtual uint16_t port() const = 0;
  // Connections accepted so far and currently open.
  virtual int accepted() const = 0;
  virtual int open() const = 0;
  virtual uint64_t bytes_received() const = 0;
  // Closes every open connection with a normal close frame.
  virtual void CloseAll() = 0;
};

}  // namespace vela::testing
