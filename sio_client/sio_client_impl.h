// Internal: the socket.io client's connection half over websocketpp.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sio_client/sio_client.h"
#include "sio_client/sio_packet.h"
#include "sio_client/sio_wspp.h"

namespace sio {

// Holds the one WebSocket connection and the namespace sockets that share it. The endpoint's
// handlers take in opens, failures, closes and frames; decoded packets go on to handle_packet, and
// sockets send theirs through send. Session fields and timers belong to the I/O thread and have no
// lock, while settings, listeners and the socket map each have a mutex because callers reach them
// from other threads. The connection state and the reconnect figures are atomics.
class client_impl : public log_observer {
 public:
  using con_state = client::con_state;
  using timer_ptr = std::shared_ptr<boost::asio::steady_timer>;

  client_impl(bool any_tls_version, int websocket_log_level);
  ~client_impl() override;

  void connect(const std::string& uri);
  std::shared_ptr<sio::socket> socket(const std::string& nsp);
  void close();
  void sync_stop();
  bool opened() const { return state_.load() == client::con_opened; }

  void set_reconnect_attempts(int attempts);
  void set_reconnect_delay(unsigned millis);

  void set_open_listener(const client::con_listener& l);
  void set_fail_listener(const client::con_listener& l);
  void set_reconnecting_listener(const client::con_listener& l);
  void set_close_listener(const client::close_listener& l);
  void set_socket_close_listener(const client::socket_listener& l);
  void set_log_listener(const client::log_listener& l);
  void clear_con_listeners();
  void clear_socket_listeners();
  void clear_log_listener();

  void set_proxy_url(const std::string& url);
  void set_proxy_credentials(const std::string& user, const std::string& password);
  void set_delays(const client::delays& d);

  void on_log(const std::string& text) override;

  // Used by the sockets.
  void send(packet& p);
  con_state state() const { return static_cast<con_state>(state_.load()); }
  boost::asio::io_context& io_service() { return endpoint_.get_io_service(); }
  client::delays delays() const;
  void on_socket_closed(const std::string& nsp);
  void remove_socket(const std::string& nsp);
  void log(const std::string& text) { hub_->write(text); }

 private:
  using hdl = websocketpp::connection_hdl;

  void run_io_loop();
  void reset_session();
  void open_connection(const std::string& uri);
  void connection_error(const std::string& message);

  void handle_open(hdl con);
  void handle_fail(hdl con);
  void handle_close(hdl con);
  void handle_message(hdl con, wspp::client_endpoint::message_ptr msg);
  std::shared_ptr<boost::asio::ssl::context> on_tls_init(hdl con);

  void handle_packet(const packet& p);
  void handle_handshake(const message::ptr& msg);
  // Each timer handler receives the timer it was started on beside the error code, so a late call
  // can be told from one for the timer now in the member.
  void send_ping(const timer_ptr& timer, const boost::system::error_code& ec);
  void arm_pong_wait();
  void pong_timeout(const timer_ptr& timer, const boost::system::error_code& ec);
  void clear_timers();
  void schedule_reconnect();
  void reconnect_timeout(const timer_ptr& timer, const boost::system::error_code& ec);
  void close_with_reason(websocketpp::close::status::value code, const std::string& reason);
  void close_and_stop(websocketpp::close::status::value code, const std::string& reason);
  void send_frame(bool binary, const buffer_ptr& payload);

  std::shared_ptr<sio::socket> find_socket(const std::string& nsp);
  template <typename F>
  void for_each_socket(F&& f);

  template <typename L>
  L copy_listener(const L& l) {
    // Only the copy is made under the lock. The caller can run it with the mutex free, so a
    // listener may set or clear listeners without deadlocking.
    std::lock_guard<std::mutex> lock(listener_mutex_);
    return l;
  }

  // Declared before the timers and sockets and therefore destroyed after them, as they can refer
  // to its io_context.
  wspp::client_endpoint endpoint_;
  std::shared_ptr<log_hub> hub_;
  const bool any_tls_version_;

  // I/O thread only (or while no I/O thread runs).
  hdl con_;
  std::string session_id_;
  std::string base_url_;
  // This value and the 60000 below also stand in when a handshake has no usable figure, for
  // example an interval of 2.5 or a missing time-out.
  unsigned ping_interval_ms_ = 25000;
  unsigned ping_timeout_ms_ = 60000;
  packet_manager packet_manager_;
  timer_ptr ping_timer_;
  timer_ptr pong_timer_;
  timer_ptr reconnect_timer_;

  std::unique_ptr<std::thread> network_thread_;
  // Holds a con_state as an int; state() casts it back.
  std::atomic<int> state_{client::con_closed};
  // Set by connect until its own attempt starts: a reconnect timer that fires
  // in between does nothing.
  std::atomic<bool> connect_requested_{false};
  std::mutex reconnect_mutex_;

  // With the maximum below, the waits run 5000, 7500, 11250, 16875 and then 25000 ms.
  std::atomic<unsigned> reconnect_delay_ms_{5000};
  std::atomic<unsigned> reconnect_delay_max_ms_{25000};
  // The largest unsigned value, which is also what -1 converts to, serves as no practical limit.
  std::atomic<unsigned> reconnect_attempts_{0xFFFFFFFFu};
  std::atomic<unsigned> reconnect_made_{0};

  // Mutable so that a const method such as delays() can lock it.
  mutable std::mutex settings_mutex_;
  std::string proxy_url_;
  std::string proxy_user_;
  std::string proxy_password_;
  client::delays delays_;

  std::mutex listener_mutex_;
  client::con_listener open_listener_;
  client::con_listener fail_listener_;
  client::con_listener reconnecting_listener_;
  client::close_listener close_listener_;
  client::socket_listener socket_close_listener_;

  std::mutex log_mutex_;
  client::log_listener log_listener_;

  std::mutex socket_mutex_;
  // Keyed by the namespace with its leading slash, as in "/chat". Shared ownership lets a caller
  // keep using a socket object after it has left the map.
  std::map<std::string, std::shared_ptr<sio::socket>> sockets_;
};

}  // namespace sio
