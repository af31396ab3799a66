// socket.io client: one secure WebSocket to a signalling server (directly or
// through an HTTP CONNECT or SOCKS5 proxy), the Engine.IO handshake with a
// client-driven heartbeat, reconnection with a growing delay, and the sockets
// of its namespaces. Network work and callbacks run on the client's own I/O
// thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "sio_client/sio_log.h"
#include "sio_client/sio_message.h"
#include "sio_client/sio_socket.h"

namespace sio {

class client_impl;

class client {
 public:
  enum con_state {
    con_opening = 0,
    con_opened = 1,
    con_closing = 2,
    con_closed = 3,
  };

  enum close_reason {
    close_reason_normal = 0,
    close_reason_drop = 1,
  };

  using con_listener = std::function<void()>;
  using close_listener = std::function<void(close_reason)>;
  using socket_listener = std::function<void(const std::string& nsp)>;
  using log_listener = std::function<void(const std::string& text)>;

  // Fixed waits of the client, its sockets and its connection stages; tests
  // shorten them.
  struct delays {
    unsigned namespace_connect_timeout_ms = 20000;  // a namespace's confirmation
    unsigned socket_close_ms = 3000;                // a closing socket's wait for the server
    unsigned proxy_step_timeout_ms = 5000;          // each proxy request with its reply
    unsigned tls_handshake_timeout_ms = 5000;       // the TLS handshake
    unsigned close_timeout_ms = 5000;               // a close's wait for the server's close frame
  };

  // `any_tls_version` false allows exactly TLS 1.2. `websocket_log_level` 0
  // leaves the WebSocket layer's own lines on standard output and error; any
  // other level sends them to the log listener.
  explicit client(bool any_tls_version = false, int websocket_log_level = 0);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Starts connecting to the signalling server at `uri` (its host and port;
  // the connection is always "wss://host:port/socket.io/"). Returns at once.
  void connect(const std::string& uri);

  // The socket of a namespace ("" and "/" are the default namespace), made on
  // first use.
  std::shared_ptr<sio::socket> socket(const std::string& nsp = std::string());

  // Closes asynchronously with code 1000.
  void close();
  // Stops at once and joins the I/O thread; no listener runs afterwards.
  void sync_stop();
  bool opened() const;

  // 0 disables reconnecting; a negative count means no practical limit.
  void set_reconnect_attempts(int attempts);
  // First reconnect delay; raises the maximum delay to it when smaller.
  void set_reconnect_delay(unsigned millis);

  void set_open_listener(const con_listener& l);
  void set_fail_listener(const con_listener& l);
  void set_reconnecting_listener(const con_listener& l);
  void set_close_listener(const close_listener& l);
  void set_socket_close_listener(const socket_listener& l);
  void set_log_listener(const log_listener& l);
  void clear_con_listeners();
  void clear_socket_listeners();
  void clear_log_listener();

  // "socks5://host:port" selects a SOCKS5 proxy, "https://host:port" (or
  // another scheme) an HTTP CONNECT proxy; empty connects directly.
  void set_proxy_url(const std::string& url);
  void set_proxy_credentials(const std::string& user, const std::string& password);

  void set_delays(const delays& d);

  // Delay before the reconnect attempt that follows `made` earlier attempts:
  // min(delay x 1.5^min(made, 32), maximum), in whole milliseconds.
  static unsigned next_reconnect_delay(unsigned delay_ms, unsigned delay_max_ms, unsigned made);

 private:
  std::unique_ptr<client_impl> impl_;
};

}  // namespace sio
