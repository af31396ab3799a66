// socket.io socket: the client's view of one namespace on its connection.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "sio_client/sio_message.h"

namespace sio {

class client_impl;
class log_hub;
class packet;

// One received event.
class event {
 public:
  event(const std::string& nsp, const std::string& name, message::list messages, bool need_ack)
      : nsp_(nsp), name_(name), messages_(std::move(messages)), need_ack_(need_ack) {}

  const std::string& get_nsp() const { return nsp_; }
  const std::string& get_name() const { return name_; }
  // The first argument, or an empty pointer when there is none.
  message::ptr get_message() const { return messages_.empty() ? message::ptr() : messages_.front(); }
  const message::list& get_messages() const { return messages_; }
  bool need_ack() const { return need_ack_; }
  message::list& get_ack_message() { return ack_message_; }

 private:
  std::string nsp_;
  std::string name_;
  message::list messages_;
  bool need_ack_;
  message::list ack_message_;
};

class socket : public std::enable_shared_from_this<socket> {
 public:
  // (event name, first argument or empty, need-ack, acknowledgement arguments to fill)
  using event_listener =
      std::function<void(const std::string& name, const message::ptr& message, bool need_ack, message::list& ack_message)>;
  using ack_callback = std::function<void(const message::list&)>;

  ~socket();
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  // Binds `listener` to `event_name`, replacing an earlier one.
  void on(const std::string& event_name, const event_listener& listener);
  void off_all();

  // Sends the event; with `ack` set, the server's acknowledgement is handed to
  // it once, on the client's I/O thread.
  void emit(const std::string& name, const message::list& args = message::list(), const ack_callback& ack = ack_callback());

  // Asks the server to leave the namespace; the socket closes 3 seconds later
  // or when the server confirms.
  void close();

  const std::string& get_namespace() const { return nsp_; }
  bool connected() const { return connected_.load(); }

 private:
  friend class client_impl;
  struct state;

  socket(client_impl* client, const std::string& nsp, const std::shared_ptr<log_hub>& hub);

  // Called by the client.
  void handle_open();
  void handle_packet(const packet& p);
  void handle_disconnect();
  void handle_close();
  void stop();

  void send_connect();
  void send_packet(packet& p);
  void send_ack(int id, const message::list& args);
  void dispatch_event(int id, const std::string& name, const message::list& args);
  void deliver_ack(int id, const message::list& args);
  void handle_connected();
  void flush_queue();
  void clear_queue();
  void install_timer(unsigned ms, bool close_timer);
  void cancel_timer();
  void handle_connect_timeout();
  void log(const std::string& text);

  client_impl* const client_;
  const std::string nsp_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};  // set once, by exchange
  std::unique_ptr<state> state_;
};

}  // namespace sio
