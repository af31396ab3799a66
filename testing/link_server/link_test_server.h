// Test support: a loopback link-protocol server over WebSocket (ws or wss)
// or over QUIC (our engine in server role, ALPN "channel-interop") on
// 127.0.0.1 or ::1, started and stopped by the test that uses it. It is
// scriptable (hello and bind answers, pings, rpc answers, server closes,
// killed connections, raw bytes) and runs a small data-sync relay: a client
// whose data-sync channel is bound gets an attach confirmation, and every
// data frame is relayed to every other bound client.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vela::testing {

class LinkTestServer {
 public:
  enum class Transport { kWebSocket, kQuic };

  struct Options {
    Transport transport = Transport::kWebSocket;
    bool tls = true;  // WebSocket: wss instead of ws (QUIC always has TLS)
    std::string cert_file;  // PEM, for tls
    std::string key_file;
    bool ipv6 = false;
  };

  struct Script {
    bool answer_hello = true;
    uint32_t hello_code = 0;
    uint32_t bind_signal_code = 0;
    uint32_t bind_ds_code = 0;
    bool answer_pings = true;
    bool answer_requests = true;
    // Each answer is sent twice.
    bool duplicate_responses = false;
    // Answer payload for a client request; unset: the request's payload.
    std::function<std::string(const std::string& method, const std::string& payload)> responder;
    // pids of the attach confirmations, one per data-sync bind in order; the
    // last one repeats ("pid" when empty).
    std::vector<std::string> attach_pids;
  };

  struct Hello {
    std::string token;
    bool migrating = false;
  };
  struct Rpc {
    uint64_t id = 0;
    std::string method;
    std::string payload;
  };

  // Null when the server could not start (or QUIC is not built).
  static std::unique_ptr<LinkTestServer> Start(const Options& options);
  virtual ~LinkTestServer() = default;

  virtual uint16_t port() const = 0;
  virtual void SetScript(const Script& script) = 0;

  // Every call below runs on the server's thread and returns once done.
  // Sends Close{code, reason} and closes every connection.
  virtual void CloseAll(uint32_t code, const std::string& reason) = 0;
  // Drops every connection without a close frame.
  virtual void KillAll() = 0;
  // Sends the bytes as they are to every connection.
  virtual void SendRawAll(const std::string& bytes) = 0;
  // A server request to every connection with a bound signal channel.
  virtual void RequestAll(uint64_t id, const std::string& method, const std::string& payload,
                          bool need_response) = 0;

  virtual int open() const = 0;
  virtual int accepted() const = 0;
  virtual int signal_bound() const = 0;
  virtual int ds_bound() const = 0;
  virtual uint64_t pings() const = 0;
  virtual std::vector<Hello> hellos() const = 0;
  virtual std::vector<Rpc> requests() const = 0;       // client requests
  virtual std::vector<Rpc> answers() const = 0;        // answers to server requests
  virtual std::vector<uint32_t> client_closes() const = 0;
  virtual std::vector<std::string> relayed() const = 0;  // data payloads received
};

// The data frame payload of the attach confirmation sent for `pid`: an
// hxmsg envelope of kind kData whose payload is a dsmsg attach confirmation
// with result 0.
std::string AttachUserConfirmEnvelope(const std::string& pid);

// The transports behind LinkTestServer::Start.
std::unique_ptr<LinkTestServer> StartWebSocketLinkServer(const LinkTestServer::Options& options);
std::unique_ptr<LinkTestServer> StartQuicLinkServer(const LinkTestServer::Options& options);

}  // namespace vela::testing
