/*
 * Runs one namespace of a client connection: connecting, sending and receiving events, matching
 * acknowledgements, and closing. Outgoing packets go through send_packet, which queues them until
 * the server's connect packet makes handle_connected set connected_ and flush the queue. Incoming
 * packets enter at handle_packet, which passes events to the bound listener and acknowledgements
 * to the callback that emit stored. One timer slot serves both the connect timeout and the delayed
 * close. Timer expiry and the server's disconnect packet meet in handle_close, where closed_ lets
 * the teardown run once.
 */
#include "sio_client/sio_socket.h"

#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "sio_client/sio_client_impl.h"
#include "sio_client/sio_packet.h"

namespace sio {

namespace {

// One process-wide counter for the acknowledgement ids of all sockets.
std::atomic<unsigned> g_next_ack_id{1};

}  // namespace

// Handed to every timer wait: the socket clears `target` when it is
// destroyed, so a wait that ends later does nothing. Recursive, because
// handle_close may release the last reference to the socket while the
// timer's step still holds the mutex.
struct life_token {
  std::recursive_mutex mutex;
  sio::socket* target;
};

// Each mutex guards the fields listed below it. Listeners, acknowledgement callbacks and client
// sends run with these mutexes released, so user code can call back into the socket without
// deadlocking.
struct socket::state {
  std::shared_ptr<log_hub> hub;
  std::shared_ptr<life_token> token = std::make_shared<life_token>();

  std::mutex event_mutex;
  std::map<unsigned, ack_callback> acks;
  std::map<std::string, event_listener> bindings;

  std::mutex packet_mutex;
  std::deque<packet> queue;

  std::mutex timer_mutex;
  std::shared_ptr<boost::asio::steady_timer> connection_timer;
};

socket::socket(client_impl* client, const std::string& nsp, const std::shared_ptr<log_hub>& hub)
    : client_(client), nsp_(nsp), state_(std::make_unique<state>()) {
  state_->hub = hub;
  // Must precede send_connect: a timer wait that finds no target does nothing.
  state_->token->target = this;
  if (client_->state() == client::con_opened) send_connect();
}

socket::~socket() {
  {
    // Waits for a timer step running on another thread to finish. Clearing the target before
    // cancel_timer also keeps a cancelled close timer from calling handle_close on a dying socket.
    std::lock_guard<std::recursive_mutex> lock(state_->token->mutex);
    state_->token->target = nullptr;
  }
  cancel_timer();
}

void socket::log(const std::string& text) { state_->hub->write(text); }

void socket::on(const std::string& event_name, const event_listener& listener) {
  std::lock_guard<std::mutex> lock(state_->event_mutex);
  state_->bindings[event_name] = listener;
}

void socket::off_all() {
  std::lock_guard<std::mutex> lock(state_->event_mutex);
  state_->bindings.clear();
}

void socket::emit(const std::string& name, const message::list& args, const ack_callback& ack) {
  message::ptr msg = to_array_message(name, args);
  // A negative id means no acknowledgement is wanted; deliver_ack and dispatch_event test for the
  // same sign.
  int id = -1;
  if (ack) {
    unsigned value = g_next_ack_id.fetch_add(1);
    id = static_cast<int>(value);
    std::lock_guard<std::mutex> lock(state_->event_mutex);
    // Stored before the packet is sent, so even an immediate reply finds its callback.
    state_->acks[value] = ack;
  }
  packet p(nsp_, msg, id);
  send_packet(p);
}

void socket::close() {
  // Does nothing before the namespace is connected, or once the socket is closed.
  if (!client_ || !connected_ || closed_) return;
  install_timer(client_->delays().socket_close_ms, true);
  packet p(packet::type_disconnect, nsp_);
  send_packet(p);
}

void socket::handle_open() { send_connect(); }

// For "/" no timer is started either, so that namespace has no connect timeout here.
void socket::send_connect() {
  if (nsp_ == "/") return;  // the default namespace is confirmed by the server unasked
  install_timer(client_->delays().namespace_connect_timeout_ms, false);
  packet p(packet::type_connect, nsp_);
  client_->send(p);
}

void socket::install_timer(unsigned ms, bool close_timer) {
  auto timer = std::make_shared<boost::asio::steady_timer>(client_->io_service(), std::chrono::milliseconds(ms));
  // The wait holds its own reference to the token, so the mutex it locks outlives the socket.
  std::shared_ptr<life_token> token = state_->token;
  timer->async_wait([token, close_timer](const boost::system::error_code& ec) {
    std::lock_guard<std::recursive_mutex> lock(token->mutex);
    if (!token->target) return;
    if (close_timer) {
      token->target->handle_close();  // expired or cancelled alike
    } else if (!ec) {
      token->target->handle_connect_timeout();
    }
  });
  // Declared outside the lock's scope, so the old timer's reference is dropped after timer_mutex
  // is released.
  std::shared_ptr<boost::asio::steady_timer> replaced;
  {
    std::lock_guard<std::mutex> lock(state_->timer_mutex);
    // handle_close and stop set closed_ before cancel_timer takes this mutex. So either the flag
    // is seen here, or cancel_timer finds the timer stored below; no timer is left running on a
    // closed socket.
    if (closed_) {
      timer->cancel();
      return;
    }
    replaced = std::move(state_->connection_timer);
    state_->connection_timer = timer;
    if (replaced) replaced->cancel();
  }
}

void socket::cancel_timer() {
  std::lock_guard<std::mutex> lock(state_->timer_mutex);
  if (state_->connection_timer) {
    state_->connection_timer->cancel();
    state_->connection_timer.reset();
  }
}

// Moves from `p` when it has to queue it, so callers must not use the packet afterwards.
void socket::send_packet(packet& p) {
  {
    // Tested and queued under the lock handle_connected sets the flag under:
    // a packet queued after its flush would wait for the next send.
    std::lock_guard<std::mutex> lock(state_->packet_mutex);
    if (!connected_) {
      state_->queue.push_back(std::move(p));
      return;
    }
  }
  // Packets still queued from before the connect go out ahead of this one.
  flush_queue();
  client_->send(p);
}

// Takes one packet per lock and sends it unlocked, so other threads can queue or flush in between.
void socket::flush_queue() {
  for (;;) {
    std::unique_lock<std::mutex> lock(state_->packet_mutex);
    if (state_->queue.empty()) return;
    packet front = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    client_->send(front);
  }
}

void socket::clear_queue() {
  std::lock_guard<std::mutex> lock(state_->packet_mutex);
  state_->queue.clear();
}

void socket::handle_packet(const packet& p) {
  if (p.get_nsp() != nsp_) return;
  const message::ptr& msg = p.get_message();
  switch (p.get_type()) {
    case packet::type_connect:
      log("Received Message type (Connect)");
      handle_connected();
      break;
    case packet::type_disconnect:
      log("Received Message type (Disconnect)");
      handle_close();
      break;
    case packet::type_event:
    case packet::type_binary_event: {
      log("Received Message type (Event)");
      // Payloads that did not parse (or nest too deep) arrive without a message.
      if (!msg || msg->get_flag() != message::flag_array) {
        log("Error: event dropped, its payload is not an array");
        break;
      }
      const auto& elements = msg->get_vector();
      if (elements.empty() || !elements[0] || elements[0]->get_flag() != message::flag_string) {
        log("Error: event dropped, it has no name");
        break;
      }
      message::list args;
      for (size_t i = 1; i < elements.size(); ++i) {
        // Null elements are skipped, so later arguments move up: ["chat", x, null pointer, y]
        // gives the listener's event the arguments x, y.
        if (elements[i]) args.push_back(elements[i]);
      }
      dispatch_event(p.get_pack_id(), elements[0]->get_string(), args);
      break;
    }
    case packet::type_ack:
    case packet::type_binary_ack: {
      message::list args;
      if (msg && msg->get_flag() == message::flag_array) {
        args = msg->get_vector();
      } else if (msg) {
        // A payload that is not an array becomes a single argument; without a payload the callback
        // gets an empty list.
        args.push_back(msg);
      }
      deliver_ack(p.get_pack_id(), args);
      break;
    }
    case packet::type_error:
      log("Received Message type (ERROR)");
      break;
    default:
      break;
  }
}

void socket::dispatch_event(int id, const std::string& name, const message::list& args) {
  bool need_ack = id >= 0;
  event ev(nsp_, name, args, need_ack);
  event_listener listener;
  {
    std::lock_guard<std::mutex> lock(state_->event_mutex);
    auto it = state_->bindings.find(name);
    // Copied so that it runs unlocked, and stays valid if it rebinds or clears the listeners
    // itself.
    if (it != state_->bindings.end()) listener = it->second;
  }
  if (listener) listener(ev.get_name(), ev.get_message(), need_ack, ev.get_ack_message());
  // Sent even when no listener is bound, then with an empty array. With id 5 the reply carries id
  // 5; with id -1 nothing is sent.
  if (need_ack) send_ack(id, ev.get_ack_message());
}

void socket::send_ack(int id, const message::list& args) {
  message::ptr array = array_message::create();
  array->get_vector() = args;
  packet p(nsp_, array, id, true);
  send_packet(p);
}

void socket::deliver_ack(int id, const message::list& args) {
  if (id < 0) return;
  ack_callback callback;
  {
    std::lock_guard<std::mutex> lock(state_->event_mutex);
    auto it = state_->acks.find(static_cast<unsigned>(id));
    if (it == state_->acks.end()) return;
    callback = std::move(it->second);
    // Erased before the call, so a repeated acknowledgement with the same id finds nothing and is
    // ignored.
    state_->acks.erase(it);
  }
  if (callback) callback(args);
}

void socket::handle_connected() {
  cancel_timer();
  {
    std::lock_guard<std::mutex> lock(state_->packet_mutex);
    // A repeated connect packet stops here, with the queue already handed to the first flush.
    if (connected_.exchange(true)) return;
  }
  flush_queue();
}

// Telling the client to remove the socket comes last, since it may destroy this object; no member
// is touched after it.
void socket::handle_close() {
  if (closed_.exchange(true)) return;
  cancel_timer();
  connected_ = false;
  clear_queue();
  client_impl* client = client_;
  const std::string nsp = nsp_;  // this socket may be released by remove_socket
  client->on_socket_closed(nsp);
  client->remove_socket(nsp);
}

void socket::handle_connect_timeout() {
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard<std::mutex> lock(state_->timer_mutex);
    // Empties the slot, so the cancel_timer inside handle_close has nothing to cancel.
    timer = std::move(state_->connection_timer);
  }
  log("Connection timeout,close socket.");
  handle_close();
}

void socket::handle_disconnect() {
  // closed_ stays unset and the bindings stay, so a later handle_open can connect this socket
  // again. Packets queued before the namespace was ever connected are kept; only a connected
  // socket clears its queue.
  if (connected_.exchange(false)) clear_queue();
}

void socket::stop() {
  // Shares the flag with handle_close: whichever comes first turns the other into a no-op. Unlike
  // handle_close, this path does not call back into the client.
  if (closed_.exchange(true)) return;
  cancel_timer();
  connected_ = false;
}

}  // namespace sio
