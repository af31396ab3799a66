/*
 * Runs a Socket.IO client over one websocketpp endpoint and one network thread. The public class
 * forwards each call to client_impl, where connect starts the thread and its loop opens the
 * connection and runs the handlers. Incoming payloads go through packet_manager_, whose decode
 * callback leads to the handshake, the pong timer or the socket of a namespace; outgoing packets
 * come back through its encode callback to send_frame. While the loop runs, the timers and con_
 * are handled on its thread, so other threads post or dispatch work to it. state_ is shared by
 * both sides and decides whether a lost connection is retried.
 */
#include "sio_client/sio_client.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "sio_client/sio_client_impl.h"
#include "sio_client/sio_proxy.h"

// Instantiated in sio_client_connection.cc and sio_client_transport.cc.
extern template class websocketpp::connection<sio::wspp::config>;
extern template class websocketpp::transport::asio::connection<sio::wspp::config::transport_config>;

namespace sio {

using alevel = websocketpp::log::alevel;
using elevel = websocketpp::log::elevel;
using websocketpp::lib::placeholders::_1;
using websocketpp::lib::placeholders::_2;

namespace {

// The reason a dropped connection keeps as its local close reason.
class dropped_category : public std::error_category {
 public:
  const char* name() const noexcept override { return "sio.dropped"; }
  std::string message(int) const override { return "End by server"; }
};

// Error categories are compared by address, so every error code must refer to this one static
// object, which also outlives the connections that hold it.
const std::error_category& dropped() {
  static dropped_category category;
  return category;
}

}  // namespace

// ---------------------------------------------------------------------------
// client: forwards to its implementation.

client::client(bool any_tls_version, int websocket_log_level)
    : impl_(std::make_unique<client_impl>(any_tls_version, websocket_log_level)) {}
// Defined here, where client_impl is a complete type, because the unique_ptr must be able to
// delete it.
client::~client() = default;
void client::connect(const std::string& uri) { impl_->connect(uri); }
std::shared_ptr<sio::socket> client::socket(const std::string& nsp) { return impl_->socket(nsp); }
void client::close() { impl_->close(); }
void client::sync_stop() { impl_->sync_stop(); }
bool client::opened() const { return impl_->opened(); }
void client::set_reconnect_attempts(int attempts) { impl_->set_reconnect_attempts(attempts); }
void client::set_reconnect_delay(unsigned millis) { impl_->set_reconnect_delay(millis); }
void client::set_open_listener(const con_listener& l) { impl_->set_open_listener(l); }
void client::set_fail_listener(const con_listener& l) { impl_->set_fail_listener(l); }
void client::set_reconnecting_listener(const con_listener& l) { impl_->set_reconnecting_listener(l); }
void client::set_close_listener(const close_listener& l) { impl_->set_close_listener(l); }
void client::set_socket_close_listener(const socket_listener& l) { impl_->set_socket_close_listener(l); }
void client::set_log_listener(const log_listener& l) { impl_->set_log_listener(l); }
void client::clear_con_listeners() { impl_->clear_con_listeners(); }
void client::clear_socket_listeners() { impl_->clear_socket_listeners(); }
void client::clear_log_listener() { impl_->clear_log_listener(); }
void client::set_proxy_url(const std::string& url) { impl_->set_proxy_url(url); }
void client::set_proxy_credentials(const std::string& user, const std::string& password) {
  impl_->set_proxy_credentials(user, password);
}
void client::set_delays(const delays& d) { impl_->set_delays(d); }

// Grows the delay by half for each attempt made, up to the maximum. With 5000 and 25000 the delays
// are 5000, 7500, 11250, 16875 and then 25000, since 25312.5 is cut. The exponent stops at 32, and
// the minimum is taken in double, so the cast never sees a value above delay_max_ms.
unsigned client::next_reconnect_delay(unsigned delay_ms, unsigned delay_max_ms, unsigned made) {
  double delay = static_cast<double>(delay_ms) * std::pow(1.5, static_cast<double>(std::min(made, 32u)));
  return static_cast<unsigned>(std::min(delay, static_cast<double>(delay_max_ms)));
}

// ---------------------------------------------------------------------------
// client_impl

client_impl::client_impl(bool any_tls_version, int websocket_log_level)
    : hub_(std::make_shared<log_hub>()), any_tls_version_(any_tls_version) {
  // The hub is given a plain pointer to this object, so the destructor has to take it out again.
  hub_->add(this);
  endpoint_.clear_access_channels(alevel::all);
  endpoint_.set_access_channels(alevel::connect | alevel::disconnect | alevel::app);
  endpoint_.init_asio();
  endpoint_.set_open_handler(websocketpp::lib::bind(&client_impl::handle_open, this, _1));
  endpoint_.set_close_handler(websocketpp::lib::bind(&client_impl::handle_close, this, _1));
  endpoint_.set_fail_handler(websocketpp::lib::bind(&client_impl::handle_fail, this, _1));
  endpoint_.set_message_handler(websocketpp::lib::bind(&client_impl::handle_message, this, _1, _2));
  endpoint_.set_tls_init_handler(websocketpp::lib::bind(&client_impl::on_tls_init, this, _1));
  // Level 0 leaves the endpoint's loggers off the hub. Levels 3 and 4 pass on everything but the
  // devel channel, whose bit the XOR clears; other non-zero levels pass on the listed access
  // channels only. Error channels are the same for each non-zero level.
  if (websocket_log_level != 0) {
    endpoint_.get_alog().set_hub(hub_);
    endpoint_.get_elog().set_hub(hub_);
    endpoint_.clear_access_channels(alevel::all);
    if (websocket_log_level == 3 || websocket_log_level == 4) {
      endpoint_.set_access_channels(alevel::all ^ alevel::devel);
    } else {
      endpoint_.set_access_channels(alevel::connect | alevel::disconnect | alevel::debug_handshake |
                                    alevel::debug_close | alevel::app | alevel::fail);
    }
    endpoint_.clear_error_channels(elevel::all);
    endpoint_.set_error_channels(elevel::all ^ elevel::devel);
  }
  packet_manager_.set_decode_callback([this](const packet& p) { handle_packet(p); });
  // Used by the one-argument encode in send(); send_ping hands encode a callback of its own and
  // does not pass through here.
  packet_manager_.set_encode_callback([this](bool binary, const buffer_ptr& payload) { send_frame(binary, payload); });
}

// Handlers capture this, so the thread is joined before any member they use is cleared. Setting
// the closing state first makes a close that still arrives count as normal and not start a
// reconnect. It must not run on the network thread, which cannot join itself.
client_impl::~client_impl() {
  for_each_socket([](const std::shared_ptr<sio::socket>& s) { s->handle_close(); });
  state_ = client::con_closing;
  for_each_socket([](const std::shared_ptr<sio::socket>& s) { s->close(); });
  boost::asio::dispatch(io_service(), [this] { close_and_stop(websocketpp::close::status::normal, "End by user"); });
  if (network_thread_) {
    network_thread_->join();
    network_thread_.reset();
  }
  hub_->remove(this);
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_listener_ = nullptr;
  }
  ping_timer_.reset();
  pong_timer_.reset();
  reconnect_timer_.reset();
}

void client_impl::connect(const std::string& uri) {
  int s;
  {
    // Either a reconnect attempt has started (the state says opening) or it
    // sees the request and stands down.
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    connect_requested_ = true;
    s = state_.load();
  }
  // A connection that is open or being opened is left alone, and the new uri is ignored. The
  // request mark is taken back so that later reconnects are not held off by it.
  if (network_thread_ && (s == client::con_opening || s == client::con_opened)) {
    connect_requested_ = false;
    return;
  }
  // Posted because the timer belongs to the loop's thread. Without the cancel, a pending reconnect
  // wait would keep the old loop busy and the join below would last until it expired.
  boost::asio::post(io_service(), [this] {
    if (reconnect_timer_) {
      reconnect_timer_->cancel();
      reconnect_timer_.reset();
    }
  });
  if (network_thread_) {
    network_thread_->join();
    network_thread_.reset();
  }
  state_ = client::con_opening;
  base_url_ = uri;
  reconnect_made_ = 0;
  endpoint_.reset();  // clears the I/O service's stopped mark; no loop runs now
  reset_session();
  // No loop is running, so this is queued, not run in place. It must be queued before the thread
  // starts: a loop without work returns at once.
  boost::asio::dispatch(io_service(), [this] {
    // Cleared only now, after the old loop was joined, so a reconnect wait ending in that loop
    // could not open a second connection.
    connect_requested_ = false;
    open_connection(base_url_);
  });
  network_thread_ = std::make_unique<std::thread>(&client_impl::run_io_loop, this);
}

// Body of the network thread. It ends when the loop is stopped or has no work left, for instance
// after a close with no reconnect scheduled; connect then joins it and starts another.
void client_impl::run_io_loop() {
  endpoint_.run();
  endpoint_.reset();
  endpoint_.get_alog().write(alevel::devel, "run loop end");
}

// Clearing the sid makes the next URL ask for a new session. Runs either with no loop running,
// from connect, or on the loop's thread, from reconnect_timeout.
void client_impl::reset_session() {
  session_id_.clear();
  packet_manager_.reset();
}

// Finds or creates the socket of a namespace under one lock, so two callers get the same object.
// The key always starts with a slash: "" becomes "/", "chat" becomes "/chat" and "/chat" stays.
// The map holds a reference until remove_socket.
std::shared_ptr<sio::socket> client_impl::socket(const std::string& nsp) {
  std::string key = nsp.empty() ? "/" : (nsp[0] == '/' ? nsp : "/" + nsp);
  std::lock_guard<std::mutex> lock(socket_mutex_);
  auto it = sockets_.find(key);
  if (it != sockets_.end()) return it->second;
  std::shared_ptr<sio::socket> s(new sio::socket(this, key, hub_));
  sockets_.emplace(key, s);
  return s;
}

// Looks the name up as it stands, without adding a slash as socket() does, and returns null for an
// unknown namespace.
std::shared_ptr<sio::socket> client_impl::find_socket(const std::string& nsp) {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  auto it = sockets_.find(nsp);
  return it == sockets_.end() ? nullptr : it->second;
}

void client_impl::remove_socket(const std::string& nsp) {
  // Locals are destroyed in reverse order, so declaring this before the lock lets the mutex go
  // first; the last reference may then run the socket's destructor without the mutex held.
  std::shared_ptr<sio::socket> removed;  // released after the mutex
  std::lock_guard<std::mutex> lock(socket_mutex_);
  auto it = sockets_.find(nsp);
  if (it != sockets_.end()) {
    removed = std::move(it->second);
    sockets_.erase(it);
  }
}

// Calls f on a copy of the map with the mutex free, so f may add, look up or remove sockets
// without a deadlock. The copied pointers keep each socket alive through its call; sockets added
// meanwhile are not visited.
template <typename F>
void client_impl::for_each_socket(F&& f) {
  std::map<std::string, std::shared_ptr<sio::socket>> copy;
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    copy = sockets_;
  }
  for (auto& [nsp, s] : copy) f(s);
}

void client_impl::on_socket_closed(const std::string& nsp) {
  // The copy is called, not the member, so a listener may replace or clear itself while it runs.
  auto l = copy_listener(socket_close_listener_);
  if (l) l(nsp);
}

void client_impl::close() {
  // Set before anything is closed: handle_close reads it as a close by the user, and
  // reconnect_timeout refuses to run in any state but closed. The call returns without waiting for
  // the connection to end.
  state_ = client::con_closing;
  for_each_socket([](const std::shared_ptr<sio::socket>& s) { s->close(); });
  boost::asio::dispatch(io_service(), [this] { close_with_reason(websocketpp::close::status::normal, "End by user"); });
}

void client_impl::sync_stop() {
  log("sync_stop enter");
  // The state is set to closed directly because close_and_stop halts the loop, so handle_close may
  // not get to run. On return the thread has been joined, which is why this must not be called
  // from a listener on that thread.
  state_ = client::con_closed;
  for_each_socket([](const std::shared_ptr<sio::socket>& s) { s->stop(); });
  boost::asio::dispatch(io_service(), [this] { close_and_stop(websocketpp::close::status::normal, "End by user"); });
  if (network_thread_) {
    network_thread_->join();
    network_thread_.reset();
  }
  log("sync_stop leave");
}

// A negative count wraps to a huge one: -1 becomes the largest unsigned value, in effect no limit.
void client_impl::set_reconnect_attempts(int attempts) { reconnect_attempts_ = static_cast<unsigned>(attempts); }

void client_impl::set_reconnect_delay(unsigned millis) {
  reconnect_delay_ms_ = millis;
  // Keeps the maximum at or above the base delay; it is raised when needed and never lowered here.
  if (reconnect_delay_max_ms_ < millis) reconnect_delay_max_ms_ = millis;
}

void client_impl::set_open_listener(const client::con_listener& l) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  open_listener_ = l;
}
void client_impl::set_fail_listener(const client::con_listener& l) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  fail_listener_ = l;
}
void client_impl::set_reconnecting_listener(const client::con_listener& l) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  reconnecting_listener_ = l;
}
void client_impl::set_close_listener(const client::close_listener& l) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  close_listener_ = l;
}
void client_impl::set_socket_close_listener(const client::socket_listener& l) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  socket_close_listener_ = l;
}
void client_impl::clear_con_listeners() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  open_listener_ = nullptr;
  fail_listener_ = nullptr;
  reconnecting_listener_ = nullptr;
  close_listener_ = nullptr;
}
void client_impl::clear_socket_listeners() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  socket_close_listener_ = nullptr;
}
void client_impl::set_log_listener(const client::log_listener& l) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_listener_ = l;
}
void client_impl::clear_log_listener() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_listener_ = nullptr;
}

// The listener runs with log_mutex_ held, so once clear_log_listener returns no call is still in
// progress. In return, a log listener must not set or clear the log listener itself, as the mutex
// is not recursive.
void client_impl::on_log(const std::string& text) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (log_listener_) log_listener_(text);
}

void client_impl::set_proxy_url(const std::string& url) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  proxy_url_ = url;
}

void client_impl::set_proxy_credentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  proxy_user_ = user;
  proxy_password_ = password;
}

void client_impl::set_delays(const client::delays& d) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  delays_ = d;
}

client::delays client_impl::delays() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return delays_;
}

// ---- Connection, on the I/O thread ------------------------------------------

void client_impl::connection_error(const std::string& message) {
  // Reached when an attempt fails before endpoint_.connect. It tells the fail listener directly
  // and, unlike handle_fail, schedules no reconnect.
  endpoint_.get_alog().write(alevel::app, "Get Connection Error: " + message);
  auto l = copy_listener(fail_listener_);
  if (l) l();
}

void client_impl::open_connection(const std::string& uri) {
  proxy::url u = proxy::parse_url(uri);
  if (!u.valid) {
    connection_error(websocketpp::error::make_error_code(websocketpp::error::invalid_uri).message());
    return;
  }
  std::string url = "wss://";
  url += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  url += ":" + std::to_string(u.port) + "/socket.io/?EIO=4&transport=websocket";
  if (!session_id_.empty()) url += "&sid=" + session_id_;
  url += "&t=" + std::to_string(std::time(nullptr));

  websocketpp::lib::error_code ec;
  wspp::connection_ptr con = endpoint_.get_connection(url, ec);
  if (ec || !con) {
    connection_error(ec.message());
    return;
  }
  using socket_con = wspp::config::transport_config::socket_type::socket_con_type;
  std::string proxy_url, user, password;
  client::delays d;
  {
    // Takes all settings in one go, so a user name is never paired with the password of a later
    // call. Changes made after this apply from the next attempt.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    proxy_url = proxy_url_;
    user = proxy_user_;
    password = proxy_password_;
    d = delays_;
  }
  wspp::stage_timeouts timeouts;
  timeouts.proxy_ms = d.proxy_step_timeout_ms;
  timeouts.tls_handshake_ms = d.tls_handshake_timeout_ms;
  con->socket_con::set_stage_timeouts(timeouts);
  con->set_close_handshake_timeout(d.close_timeout_ms);
  if (!proxy_url.empty()) con->socket_con::set_proxy(proxy_url);
  // Both parts are needed; a user name without a password, or the reverse, is ignored.
  if (!user.empty() && !password.empty()) {
    // Credentials without a proxy: the connection refuses them and the
    // attempt ends like one that cannot be created.
    ec = con->socket_con::set_proxy_basic_auth(user, password);
    if (ec) {
      connection_error(ec.message());
      return;
    }
  }
  endpoint_.connect(con);
}

void client_impl::handle_open(hdl con) {
  log("Connected.");
  // The state and con_ must be set before the sockets are told, since send_frame drops frames
  // unless the state is opened and sends them on con_. Resetting the count gives a later drop its
  // full number of attempts.
  state_ = client::con_opened;
  con_ = con;
  reconnect_made_ = 0;
  for_each_socket([](const std::shared_ptr<sio::socket>& s) { s->handle_open(); });
  // Makes sure the "/" socket exists before the open listener runs. If it is created here, the
  // loop above has not reached it.
  socket(std::string());
  auto l = copy_listener(open_listener_);
  if (l) l();
}

void client_impl::handle_message(hdl, wspp::client_endpoint::message_ptr msg) {
  // Any message shows that the server is alive, so a pending pong wait starts over; without one
  // there is nothing to extend.
  if (pong_timer_) arm_pong_wait();
  // A refused payload (a header out of range) is dropped; reading goes on.
  packet_manager_.put_payload(msg->get_payload());
}

void client_impl::handle_packet(const packet& p) {
  switch (p.get_frame()) {
    case packet::frame_open:
      handle_handshake(p.get_message());
      break;
    case packet::frame_close:
      // Code 1006 may not be sent in a frame, so close_with_reason drops the connection.
      // handle_close then finds a local code that is not normal and reconnects or reports a drop.
      close_with_reason(websocketpp::close::status::abnormal_close, "End by server");
      break;
    case packet::frame_pong:
      if (pong_timer_) {
        pong_timer_->cancel();
        pong_timer_.reset();
      }
      break;
    case packet::frame_message:
      // Packets for a namespace nobody has asked for are dropped.
      if (auto s = find_socket(p.get_nsp())) s->handle_packet(p);
      break;
    default:
      break;  // server pings, upgrades and no-ops get no answer
  }
}

void client_impl::handle_handshake(const message::ptr& msg) {
  if (!msg || msg->get_flag() != message::flag_object || msg->get_map().count("sid") == 0) {
    boost::asio::dispatch(io_service(),
                          [this] { close_with_reason(websocketpp::close::status::policy_violation, "Handshake error"); });
    return;
  }
  const auto& map = msg->get_map();
  const message::ptr& sid = map.at("sid");
  // A sid that is null or not a string is taken as empty and does not fail the handshake; only a
  // missing key does.
  session_id_ = sid && sid->get_flag() == message::flag_string ? sid->get_string() : std::string();
  // Falls back when the key is missing, null or not an integer. The values are in milliseconds.
  auto read_ms = [&map](const char* key, unsigned fallback) {
    auto it = map.find(key);
    if (it == map.end() || !it->second || it->second->get_flag() != message::flag_integer) return fallback;
    return static_cast<unsigned>(it->second->get_int());
  };
  ping_interval_ms_ = read_ms("pingInterval", 25000);
  ping_timeout_ms_ = read_ms("pingTimeout", 60000);

  auto timer = std::make_shared<boost::asio::steady_timer>(io_service());
  ping_timer_ = timer;
  timer->expires_after(std::chrono::milliseconds(ping_interval_ms_));
  // The handler holds its own reference, so the timer outlives a reset of ping_timer_ and
  // send_ping can compare the two pointers.
  timer->async_wait([this, timer](const boost::system::error_code& ec) { send_ping(timer, ec); });
  log("On handshake,sid:" + session_id_ + ",ping interval:" + std::to_string(ping_interval_ms_) + ",ping timeout" +
      std::to_string(ping_timeout_ms_));
}

void client_impl::send_ping(const timer_ptr& timer, const boost::system::error_code& ec) {
  // Cancelling does not recall a wait that has already expired: its handler still comes, without
  // an error. Comparing pointers catches that case, where checking ec would not.
  if (timer != ping_timer_) return;  // a timer that was dropped or replaced
  websocketpp::lib::error_code con_ec;
  wspp::connection_ptr con = endpoint_.get_con_from_hdl(con_, con_ec);
  if (ec || !con) {
    if (ec != boost::asio::error::operation_aborted) {
      log(std::string("ping exit,con is expired?") + (con ? "0" : "1") + ",ec:" + ec.message());
    }
    return;
  }
  packet ping(packet::frame_ping);
  // Sends on con directly, already on the loop's thread. The callback refers to the local con, so
  // it depends on being called before encode returns.
  packet_manager_.encode(ping, [&con](bool, const buffer_ptr& payload) {
    con->send(*payload, websocketpp::frame::opcode::text);  // errors ignored
  });
  timer->expires_after(std::chrono::milliseconds(ping_interval_ms_));
  timer->async_wait([this, timer](const boost::system::error_code& e) { send_ping(timer, e); });
  // Only a ping with no wait pending starts one, so further pings do not push the deadline back.
  // With 25 s and 60 s, pings go out at 25, 50 and 75 s, and a silent server is given up at 85 s.
  if (!pong_timer_) {
    pong_timer_ = std::make_shared<boost::asio::steady_timer>(io_service());
    arm_pong_wait();
  }
}

void client_impl::arm_pong_wait() {
  timer_ptr timer = pong_timer_;
  timer->expires_after(std::chrono::milliseconds(ping_timeout_ms_));  // ends a pending wait as cancelled
  timer->async_wait([this, timer](const boost::system::error_code& ec) { pong_timeout(timer, ec); });
}

void client_impl::pong_timeout(const timer_ptr& timer, const boost::system::error_code& ec) {
  // The error check is needed besides the pointer check, because re-arming cancels the old wait on
  // the very same timer.
  if (ec || timer != pong_timer_) return;
  log("Pong timeout");
  boost::asio::dispatch(io_service(),
                        [this] { close_with_reason(websocketpp::close::status::policy_violation, "Pong timeout"); });
}

void client_impl::clear_timers() {
  log("clear timers");
  if (pong_timer_) {
    pong_timer_->cancel();
    pong_timer_.reset();
  }
  if (ping_timer_) {
    ping_timer_->cancel();
    ping_timer_.reset();
  }
}

void client_impl::schedule_reconnect() {
  // The count is that of attempts already started, so the first retry after a drop waits for the
  // base delay.
  unsigned made = reconnect_made_.load();
  log("Reconnect for attempt:" + std::to_string(made));
  unsigned delay = client::next_reconnect_delay(reconnect_delay_ms_, reconnect_delay_max_ms_, made);
  if (reconnect_timer_) reconnect_timer_->cancel();
  auto timer = std::make_shared<boost::asio::steady_timer>(io_service(), std::chrono::milliseconds(delay));
  reconnect_timer_ = timer;
  timer->async_wait([this, timer](const boost::system::error_code& ec) { reconnect_timeout(timer, ec); });
}

void client_impl::reconnect_timeout(const timer_ptr& timer, const boost::system::error_code& ec) {
  if (ec || timer != reconnect_timer_) return;
  {
    // Checking and changing the state under the mutex connect uses leaves no gap between them in
    // which a request could slip through unseen. A close() meanwhile has set another state, which
    // also ends the retry here.
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    if (state_.load() != client::con_closed || connect_requested_) return;
    state_ = client::con_opening;
  }
  reconnect_timer_.reset();
  // Counted when the attempt starts, so handle_fail already sees it included.
  ++reconnect_made_;
  reset_session();
  log("Reconnecting...");
  auto l = copy_listener(reconnecting_listener_);
  if (l) l();
  boost::asio::dispatch(io_service(), [this] { open_connection(base_url_); });
}

void client_impl::handle_fail(hdl) {
  con_.reset();
  state_ = client::con_closed;
  for_each_socket([](const std::shared_ptr<sio::socket>& s) { s->handle_disconnect(); });
  log("Connection failed.");
  // With 2 attempts allowed, failures at counts 0 and 1 schedule a retry and the one at count 2
  // reaches the fail listener. Listeners hear nothing of the earlier failures from here.
  if (reconnect_made_ < reconnect_attempts_) {
    schedule_reconnect();
    return;
  }
  auto l = copy_listener(fail_listener_);
  if (l) l();
}

void client_impl::handle_close(hdl con) {
  log("Client Disconnected.");
  // The exchange keeps the earlier state, which alone tells whether the user asked for this close,
  // while others already see closed.
  int previous = state_.exchange(client::con_closed);
  websocketpp::lib::error_code ec;
  wspp::connection_ptr c = endpoint_.get_con_from_hdl(con, ec);
  websocketpp::close::status::value local_code = websocketpp::close::status::normal;
  if (ec || !c) {
    log(std::string("OnClose get conn failed ") + ec.category().name() + ":" + std::to_string(ec.value()));
  } else {
    local_code = c->get_local_close_code();
    log("Client Disconnected, code:" + std::to_string(local_code) + ", reason:" + c->get_local_close_reason() +
        ", remote_code:" + std::to_string(c->get_remote_close_code()) +
        ", remote_reason:" + c->get_remote_close_reason());
  }
  con_.reset();
  clear_timers();
  for_each_socket([](const std::shared_ptr<sio::socket>& s) { s->handle_disconnect(); });
  client::close_reason reason;
  // A normal local code or a close by the user ends here for good. Any other code, such as that of
  // a pong timeout, is retried while attempts remain, and the close listener is then not called.
  if (local_code == websocketpp::close::status::normal || previous == client::con_closing) {
    reason = client::close_reason_normal;
  } else if (reconnect_made_ < reconnect_attempts_) {
    schedule_reconnect();
    return;
  } else {
    reason = client::close_reason_drop;
  }
  auto l = copy_listener(close_listener_);
  if (l) l(reason);
}

void client_impl::close_with_reason(websocketpp::close::status::value code, const std::string& reason) {
  log("Close by reason:" + reason);
  // A close also calls off a retry that is waiting, even if there is no connection to close.
  if (reconnect_timer_) {
    reconnect_timer_->cancel();
    reconnect_timer_.reset();
  }
  websocketpp::lib::error_code ec;
  wspp::connection_ptr con = endpoint_.get_con_from_hdl(con_, ec);
  if (con) {
    if (con->get_state() == websocketpp::session::state::open) {
      // Once the server's close frame answers ours, nothing more is read: the
      // connection ends then, not when the server ends TLS or TCP.
      std::weak_ptr<wspp::client_endpoint::connection_type> weak = con;
      // The gate returns true to go on reading. The remote code stays 1006 until the server's
      // close frame has been read, so another value in the closing state means both frames have
      // passed. The gate is kept by the connection, so it holds a weak pointer; a shared one would
      // keep the connection alive through itself.
      con->set_read_gate([this, weak] {
        auto c = weak.lock();
        if (!c || c->get_state() != websocketpp::session::state::closing ||
            c->get_remote_close_code() == websocketpp::close::status::abnormal_close) {
          return true;
        }
        // Out of the frame handler that asked.
        boost::asio::post(io_service(), [weak] {
          if (auto c = weak.lock()) c->terminate(websocketpp::lib::error_code());
        });
        return false;
      });
    }
    endpoint_.close(con_, code, reason, ec);  // errors ignored
    if (ec && websocketpp::close::status::invalid(code)) {
      // A code that no close frame may carry (1006): the connection is
      // dropped at once (no TLS goodbye) and keeps the code as its local
      // close code.
      boost::system::error_code ignored;
      con->get_raw_socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      con->terminate(std::error_code(code, dropped()));
    }
  } else {
    log("Error: No active session");
  }
}

void client_impl::close_and_stop(websocketpp::close::status::value code, const std::string& reason) {
  close_with_reason(code, reason);
  // Has to follow the close, which needs the loop's thread to start it. Stopping does not wait for
  // the server's answer, so the joins in sync_stop and the destructor are not held up by it.
  endpoint_.stop();
}

void client_impl::send(packet& p) { packet_manager_.encode(p); }

void client_impl::send_frame(bool binary, const buffer_ptr& payload) {
  // Callable from any thread: the lambda holds its own copy of the buffer pointer until the loop
  // runs it. The state is checked then, not when queued, so frames still waiting when the state
  // leaves opened are dropped.
  boost::asio::dispatch(io_service(), [this, binary, payload] {
    if (state_.load() != client::con_opened) return;
    websocketpp::lib::error_code ec;
    endpoint_.send(con_, *payload, binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text,
                   ec);
    if (ec) log("Send failed,reason:" + ec.message());
  });
}

std::shared_ptr<boost::asio::ssl::context> client_impl::on_tls_init(hdl) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Equal minimum and maximum allow TLS 1.2 alone; with any_tls_version_ set, the library's own
  // range applies.
  if (!any_tls_version_) {
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  }
  std::string address = wspp::proxy_tls::address_text(ctx->native_handle());
  log(std::string(any_tls_version_ ? "on_tls_init, sslv23, ctx=" : "on_tls_init, tlsv1, ctx=") + address);
  if (tls_diagnostics_enabled()) {
    tls_diagnostics_report(3, "SSL_CTX_new ctx=" + address + ", m=" + (any_tls_version_ ? "9" : "15") +
                                  ", this=" + wspp::proxy_tls::address_text(this));
  }
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  // Certificates are always verified, against the platform's trust store and
  // the host of the connection URL (set per connection).
  ctx->set_default_verify_paths(ec);
  // The calls taking ec do not throw and their errors are not looked at. If the trust store cannot
  // be loaded, verification is still turned on here.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return ctx;
}

}  // namespace sio
