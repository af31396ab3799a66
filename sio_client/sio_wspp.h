// The WebSocket layer of the socket.io client: websocketpp over Boost.Asio
// with OpenSSL, with our loggers (plain or into a log hub) and our TLS socket
// policy, which adds proxy tunnelling (HTTP CONNECT and SOCKS5) before the TLS
// handshake, host-name verification and network diagnostics reports.
//
// Internal header. websocketpp 0.8.2 compiles as C++17 only, so every source
// that includes it is built as C++17.
#pragma once

#include <stdint.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "sio_client/sio_log.h"
#include "sio_client/sio_proxy.h"

namespace sio::wspp {

namespace lib = websocketpp::lib;
namespace ws_asio = websocketpp::transport::asio;
using websocketpp::log::level;

// websocketpp logger: the library's plain format on a stream, or, once a hub
// is given, one line "[A] [channel] text" / "[E] [level] text" into the hub.
template <typename concurrency, typename names>
class hub_logger {
 public:
  using hint = websocketpp::log::channel_type_hint;

  explicit hub_logger(hint::value h = hint::access) : hub_logger(0xffffffff, h) {}
  hub_logger(level static_channels, hint::value h)
      : static_channels_(static_channels),
        dynamic_channels_(0),
        hint_(h),
        out_(h == hint::error ? &std::cerr : &std::cout) {}

  // Set once, before any connection exists.
  void set_hub(std::shared_ptr<log_hub> hub) { hub_ = std::move(hub); }
  void set_ostream(std::ostream* out) { out_ = out; }

  void set_channels(level channels) {
    if (channels == names::none) {
      clear_channels(names::all);
      return;
    }
    scoped_lock lock(mutex_);
    dynamic_channels_ |= (channels & static_channels_);
  }

  void clear_channels(level channels) {
    scoped_lock lock(mutex_);
    dynamic_channels_ &= ~channels;
  }

  void write(level channel, const std::string& msg) {
    if (!dynamic_test(channel)) return;
    if (hub_) {
      std::string line = hint_ == hint::error ? "[E] [" : "[A] [";
      line += names::channel_name(channel);
      line += "] ";
      line += msg;
      hub_->write(line);
      return;
    }
    scoped_lock lock(mutex_);
    *out_ << "[" << timestamp() << "] [" << names::channel_name(channel) << "] " << msg << "\n";
    out_->flush();
  }
  void write(level channel, const char* msg) { write(channel, std::string(msg)); }

  bool static_test(level channel) const { return (channel & static_channels_) != 0; }
  bool dynamic_test(level channel) {
    scoped_lock lock(mutex_);
    return (channel & dynamic_channels_) != 0;
  }

 private:
  using scoped_lock = typename concurrency::scoped_lock_type;

  static std::string timestamp() {
    std::time_t t = std::time(nullptr);
    std::tm lt = lib::localtime(t);
    char buffer[20];
    size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &lt);
    return n == 0 ? "Unknown" : std::string(buffer, n);
  }

  typename concurrency::mutex_type mutex_;
  const level static_channels_;
  level dynamic_channels_;
  const hint::value hint_;
  std::ostream* out_;
  std::shared_ptr<log_hub> hub_;
};

// Timeouts of the stages this socket policy runs itself.
struct stage_timeouts {
  long proxy_ms = 5000;          // each proxy request with its reply
  long tls_handshake_ms = 5000;  // the TLS handshake with the server
};

namespace proxy_tls {

using init_handler = websocketpp::transport::init_handler;

// What one connection knows about its proxy; released once the tunnel stands.
struct proxy_data {
  int proxy_kind = 0;  // 0 HTTP CONNECT, 1 SOCKS5
  // HTTP CONNECT
  std::string authority;
  std::string authorization;
  std::string request_text;
  boost::asio::streambuf read_buf{proxy::kMaxAnswerBytes};
  // SOCKS5
  std::vector<uint8_t> socks5_request;
  std::string socks5_username;
  std::string socks5_password;
  std::string target_host;
  uint16_t target_port = 0;
  uint8_t reply[5] = {};  // method/auth reply (2 bytes) or connect reply head (5 bytes)
  uint8_t reply_version = 0, reply_method = 0, auth_status = 0;
  uint8_t reply_code = 0, reply_rsv = 0, reply_atyp = 0;
  uint8_t bound_address[257] = {};
  int socks5_state = proxy::socks5_method;
  // Both kinds
  long proxy_timeout = 5000;
  std::shared_ptr<boost::asio::steady_timer> proxy_timer;
  bool timed_out = false;
};

inline std::string address_text(const void* p) {
  std::ostringstream os;
  os << p;
  return os.str();
}

// Certificate verification with diagnostics reports; the verdict is unchanged.
inline int verify_report(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  char subject[256] = "", issuer[256] = "";
  if (cert) {
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer));
  }
  std::string ssl_text = address_text(ssl);
  int depth = X509_STORE_CTX_get_error_depth(store);
  if (preverify_ok) {
    tls_diagnostics_report(3, "SSL_verify ok, ssl=" + ssl_text + ", depth=" + std::to_string(depth) +
                                  ", subject=" + subject);
    tls_diagnostics_report(3, "SSL_verify, ssl=" + ssl_text + ", issuer=" + issuer);
  } else {
    int err = X509_STORE_CTX_get_error(store);
    tls_diagnostics_report(1, "SSL_verify failed, ssl=" + ssl_text + ", depth=" + std::to_string(depth) +
                                  ", err=" + std::to_string(err) + ", subject=" + subject);
    tls_diagnostics_report(3, "SSL_verify, ssl=" + ssl_text + ", err=" + X509_verify_cert_error_string(err));
  }
  return preverify_ok;
}

inline lib::error_code asio_error(ws_asio::error::value v) { return ws_asio::error::make_error_code(v); }

// TLS socket component with the proxy stage. The asio transport calls
// pre_init after the TCP connection and post_init after that; post_init runs
// the proxy exchange (when a proxy is set) and then the TLS handshake, each
// under its own timer, and reports once through the transport's callback.
template <typename alog_type, typename elog_type>
class connection : public ws_asio::tls_socket::connection {
  using base = ws_asio::tls_socket::connection;

 public:
  typedef connection type;
  typedef std::shared_ptr<type> ptr;

  ptr get_shared() { return std::static_pointer_cast<type>(base::get_shared()); }

  ~connection() {
    if (raw_fd_ >= 0 && tls_diagnostics_enabled()) tls_diagnostics_report(3, "close, s=" + std::to_string(raw_fd_));
  }

  // Proxy for this connection: "socks5://" selects SOCKS5, any other scheme
  // an HTTP CONNECT proxy. An invalid URL is kept and refused at connect.
  void set_proxy(const std::string& url) {
    m_proxy_uri = std::make_shared<proxy::url>(proxy::parse_url(url));
    m_proxy_data = std::make_shared<proxy_data>();
    m_proxy_data->proxy_kind = m_proxy_uri->scheme == "socks5" ? 1 : 0;
    m_proxy_data->proxy_timeout = timeouts_.proxy_ms;
  }

  lib::error_code set_proxy_basic_auth(const std::string& user, const std::string& password) {
    if (!m_proxy_data) return websocketpp::error::make_error_code(websocketpp::error::invalid_state);
    if (m_proxy_data->proxy_kind == 0) {
      m_proxy_data->authorization = proxy::basic_authorization(user, password);
    } else if (m_proxy_data->proxy_kind == 1) {
      m_proxy_data->socks5_username = user;
      m_proxy_data->socks5_password = password;
    }
    return lib::error_code();
  }

  void set_stage_timeouts(const stage_timeouts& t) {
    timeouts_ = t;
    if (m_proxy_data) m_proxy_data->proxy_timeout = t.proxy_ms;
  }

  void set_loggers(const std::shared_ptr<alog_type>& alog, const std::shared_ptr<elog_type>& elog) {
    alog_ = alog;
    elog_ = elog;
  }

  bool has_tunnel_proxy() const { return m_proxy_uri != nullptr; }
  const proxy::url* tunnel_proxy_url() const { return m_proxy_uri.get(); }

  // Before resolving: refuses an invalid proxy URL or a missing record and
  // records the tunnel's target.
  lib::error_code tunnel_init(const websocketpp::uri_ptr& target) {
    if (!m_proxy_uri->valid) return asio_error(ws_asio::error::proxy_invalid);
    if (!m_proxy_data) return websocketpp::error::make_error_code(websocketpp::error::invalid_state);
    m_proxy_data->target_host = target->get_host();
    m_proxy_data->target_port = target->get_port();
    m_proxy_data->authority = proxy::authority(target->get_host(), target->get_port());
    return lib::error_code();
  }

 protected:
  lib::error_code init_asio(io_service_ptr service, strand_ptr strand, bool is_server) {
    io_ = service;
    strand_ = strand;
    lib::error_code ec = base::init_asio(service, strand, is_server);
    if (!ec && tls_diagnostics_enabled()) {
      SSL* ssl = get_socket().native_handle();
      tls_diagnostics_report(3, "SSL_new ssl=" + address_text(ssl) + ", ctx=" + address_text(SSL_get_SSL_CTX(ssl)));
      SSL_set_verify(ssl, SSL_get_verify_mode(ssl), &verify_report);
      tls_diagnostics_report(3, "set_verify_callback, ssl=" + address_text(ssl) + ", cb=" + address_text(nullptr));
    }
    return ec;
  }

  // The first URI given is the target (the transport passes the proxy's
  // address later, for name resolution only).
  void set_uri(websocketpp::uri_ptr u) {
    if (!target_) target_ = u;
    base::set_uri(target_);
  }

  // Server name indication and the host the certificate must match.
  void pre_init(init_handler callback) {
    // Signalling is small frames both ways, and a frame's header and payload
    // can leave as separate TLS records: with Nagle's algorithm on, a send
    // behind one not yet acknowledged waits for the server's delayed
    // acknowledgement, 40 ms on Linux.
    boost::system::error_code no_delay_error;
    get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), no_delay_error);
    if (no_delay_error) elog_error(websocketpp::log::elevel::warn, "TCP_NODELAY", no_delay_error);
    SSL* ssl = get_socket().native_handle();
    if (tls_diagnostics_enabled()) ReportTcp();
    const std::string host = target_ ? target_->get_host() : std::string();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    if (!ok) {
      ok = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    if (!ok) {
      callback(websocketpp::transport::asio::socket::make_error_code(
          websocketpp::transport::asio::socket::error::tls_failed_sni_hostname));
      return;
    }
    callback(lib::error_code());
  }

  void post_init(init_handler callback) {
    if (!m_proxy_uri) {
      TlsHandshake(callback);
    } else if (m_proxy_data && m_proxy_data->proxy_kind == 1) {
      socks5_proxy_write(callback);
    } else {
      proxy_write(callback);
    }
  }

 private:
  template <typename F>
  auto Wrap(F&& f) {
    return strand_->wrap(std::forward<F>(f));
  }

  void ReportTcp() {
    auto& raw = get_raw_socket();
    raw_fd_ = raw.native_handle();
    tls_diagnostics_report(3, "socket, s=" + std::to_string(raw_fd_));
    boost::system::error_code ec;
    auto remote = raw.remote_endpoint(ec);
    tls_diagnostics_report(3, "connect, s=" + std::to_string(raw_fd_) + ", r=" + (ec ? "-1" : "0") +
                                  ", e=" + std::to_string(ec.value()) + ", p=" +
                                  std::to_string(ec ? 0 : remote.port()) + ", f=" +
                                  std::to_string(ec ? 0 : (remote.address().is_v6() ? AF_INET6 : AF_INET)));
  }

  void alog(level l, const std::string& text) {
    if (alog_ && alog_->static_test(l)) alog_->write(l, text);
  }
  void elog(level l, const std::string& text) {
    if (elog_ && elog_->static_test(l)) elog_->write(l, text);
  }
  void elog_error(level l, const std::string& what, const boost::system::error_code& ec) {
    std::ostringstream s;
    s << what << " error: " << ec << " (" << ec.message() << ")";
    elog(l, s.str());
  }

  // ---- TLS with the server -------------------------------------------------

  void TlsHandshake(init_handler callback) {
    auto timer = std::make_shared<boost::asio::steady_timer>(*io_, std::chrono::milliseconds(timeouts_.tls_handshake_ms));
    auto done = std::make_shared<bool>(false);
    ptr self = get_shared();
    timer->async_wait(Wrap([self, callback, done](const boost::system::error_code& ec) {
      if (ec || *done) return;
      *done = true;
      self->alog(websocketpp::log::alevel::devel, "TLS handshake timed out");
      self->cancel_socket();
      callback(websocketpp::transport::error::make_error_code(websocketpp::transport::error::timeout));
    }));
    base::post_init([self, callback, done, timer](const lib::error_code& ec) {
      if (*done) return;
      *done = true;
      timer->cancel();
      callback(ec);
    });
  }

  // ---- Shared proxy step timer ---------------------------------------------

  void ArmProxyTimer(init_handler callback) {
    auto data = m_proxy_data;
    data->timed_out = false;
    data->proxy_timer = std::make_shared<boost::asio::steady_timer>(*io_, std::chrono::milliseconds(data->proxy_timeout));
    data->proxy_timer->async_wait(
        Wrap([self = get_shared(), data, callback](const boost::system::error_code& ec) {
          self->handle_proxy_timeout(data, callback, ec);
        }));
  }

  void handle_proxy_timeout(const std::shared_ptr<proxy_data>& data, init_handler callback,
                            const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) {
      alog(websocketpp::log::alevel::devel, "asio handle_proxy_write timer cancelled");
      return;
    }
    if (ec) {
      elog_error(websocketpp::log::elevel::devel, "asio handle_proxy_write", ec);
      callback(ec);
      return;
    }
    alog(websocketpp::log::alevel::devel, "asio handle_proxy_write timer expired");
    data->timed_out = true;
    cancel_socket();
    callback(websocketpp::transport::error::make_error_code(websocketpp::transport::error::timeout));
  }

  bool Aborted(const std::shared_ptr<proxy_data>& data, const boost::system::error_code& ec) {
    return ec == boost::asio::error::operation_aborted || data->timed_out;
  }

  bool RecordMissing(const char* step, init_handler& callback) {
    if (m_proxy_data) return false;
    elog(websocketpp::log::elevel::library, std::string("assertion failed: !m_proxy_data in asio::connection::") + step);
    callback(asio_error(ws_asio::error::general));
    return true;
  }

  void TunnelStands(init_handler callback) {
    m_proxy_uri.reset();
    m_proxy_data.reset();
    TlsHandshake(callback);
  }

  // ---- SOCKS5 (RFC 1928, RFC 1929) -----------------------------------------

  void socks5_proxy_write(init_handler callback) {
    alog(websocketpp::log::alevel::devel, "asio connection socks5_proxy_write");
    if (RecordMissing("socks5_proxy_write", callback)) return;
    proxy_data& d = *m_proxy_data;
    bool ok = true;
    switch (d.socks5_state) {
      case proxy::socks5_method:
        proxy::socks5_method_request(!d.socks5_username.empty() && !d.socks5_password.empty(), d.socks5_request);
        break;
      case proxy::socks5_auth:
        ok = proxy::socks5_auth_request(d.socks5_username, d.socks5_password, d.socks5_request);
        break;
      case proxy::socks5_connect:
        ok = proxy::socks5_connect_request(d.target_host, d.target_port, d.socks5_request);
        break;
      default:
        callback(asio_error(ws_asio::error::general));
        return;
    }
    if (!ok) {
      elog(websocketpp::log::elevel::info, "asio socks5_proxy_write error: field longer than 255 bytes");
      callback(asio_error(ws_asio::error::general));
      return;
    }
    ArmProxyTimer(callback);
    auto data = m_proxy_data;
    boost::asio::async_write(get_next_layer(), boost::asio::buffer(d.socks5_request),
                             Wrap([self = get_shared(), data, callback](const boost::system::error_code& ec, size_t) {
                               self->handle_socks5_proxy_write(data, callback, ec);
                             }));
  }

  void handle_socks5_proxy_write(const std::shared_ptr<proxy_data>& data, init_handler callback,
                                 const boost::system::error_code& ec) {
    alog(websocketpp::log::alevel::devel, "asio connection handle_socks5_proxy_write");
    if (Aborted(data, ec)) {
      elog(websocketpp::log::elevel::devel, "write operation aborted");
      return;
    }
    if (ec) {
      elog_error(websocketpp::log::elevel::info, "asio handle_socks5_proxy_write", ec);
      data->proxy_timer->cancel();
      callback(asio_error(ws_asio::error::pass_through));
      return;
    }
    socks5_proxy_read(callback);
  }

  void socks5_proxy_read(init_handler callback) {
    alog(websocketpp::log::alevel::devel, "asio connection socks5_proxy_read");
    if (RecordMissing("socks5_proxy_read", callback)) return;
    auto data = m_proxy_data;
    // Method and authentication replies are 2 bytes; a connect reply is read
    // as its first 5 bytes, then exactly the rest its address type calls for.
    size_t n = data->socks5_state == proxy::socks5_connect ? 5 : 2;
    boost::asio::async_read(get_next_layer(), boost::asio::buffer(data->reply, n),
                            Wrap([self = get_shared(), data, callback](const boost::system::error_code& ec, size_t) {
                              self->handle_socks5_proxy_read(data, callback, ec);
                            }));
  }

  void handle_socks5_proxy_read(const std::shared_ptr<proxy_data>& data, init_handler callback,
                                const boost::system::error_code& ec) {
    alog(websocketpp::log::alevel::devel, "asio connection handle_socks5_proxy_read");
    if (Aborted(data, ec)) {
      elog(websocketpp::log::elevel::devel, "read operation aborted");
      return;
    }
    if (ec || data->socks5_state != proxy::socks5_connect) data->proxy_timer->cancel();
    if (ec) {
      elog(websocketpp::log::elevel::info, "asio handle_socks5_proxy_read error: " + ec.message());
      callback(asio_error(ws_asio::error::pass_through));
      return;
    }
    if (RecordMissing("handle_socks5_proxy_read", callback)) return;
    proxy_data& d = *data;
    d.reply_version = d.reply[0];
    switch (d.socks5_state) {
      case proxy::socks5_method:
        d.reply_method = d.reply[1];
        alog(websocketpp::log::alevel::devel, "asio handle_socks5_proxy_read: method selected: 0x" + proxy::hex(d.reply_method));
        if (d.reply_method == 0x00) {
          d.socks5_state = proxy::socks5_connect;
        } else if (d.reply_method == 0x02) {
          d.socks5_state = proxy::socks5_auth;
        } else {
          elog(websocketpp::log::elevel::info, "asio handle_socks5_proxy_read error: no method available");
          callback(asio_error(ws_asio::error::general));
          return;
        }
        socks5_proxy_write(callback);
        return;
      case proxy::socks5_auth:
        d.auth_status = d.reply[1];
        if (d.auth_status != 0) {
          elog(websocketpp::log::elevel::info, "asio handle_socks5_proxy_read error: basic authentication failed");
          callback(asio_error(ws_asio::error::general));
          return;
        }
        d.socks5_state = proxy::socks5_connect;
        socks5_proxy_write(callback);
        return;
      case proxy::socks5_connect: {
        d.reply_code = d.reply[1];
        d.reply_rsv = d.reply[2];
        d.reply_atyp = d.reply[3];
        if (d.reply_code != 0) {
          data->proxy_timer->cancel();
          elog(websocketpp::log::elevel::info,
               "asio handle_socks5_proxy_read error: connect failed: reply status: 0x" + proxy::hex(d.reply_code));
          callback(asio_error(ws_asio::error::general));
          return;
        }
        int rest = proxy::socks5_reply_rest(d.reply_atyp, d.reply[4]);
        if (rest < 0) {
          data->proxy_timer->cancel();
          elog(websocketpp::log::elevel::info, "asio handle_socks5_proxy_read error: unknown address type");
          callback(asio_error(ws_asio::error::general));
          return;
        }
        boost::asio::async_read(
            get_next_layer(), boost::asio::buffer(d.bound_address, static_cast<size_t>(rest)),
            Wrap([self = get_shared(), data, callback](const boost::system::error_code& ec2, size_t) {
              if (self->Aborted(data, ec2)) {
                self->elog(websocketpp::log::elevel::devel, "read operation aborted");
                return;
              }
              data->proxy_timer->cancel();
              if (ec2) {
                self->elog(websocketpp::log::elevel::info, "asio handle_socks5_proxy_read error: " + ec2.message());
                callback(asio_error(ws_asio::error::pass_through));
                return;
              }
              self->TunnelStands(callback);
            }));
        return;
      }
      default:
        callback(asio_error(ws_asio::error::general));
    }
  }

  // ---- HTTP CONNECT (RFC 7231, 4.3.6) --------------------------------------

  void proxy_write(init_handler callback) {
    alog(websocketpp::log::alevel::devel, "asio connection proxy_write");
    if (RecordMissing("proxy_write", callback)) return;
    auto data = m_proxy_data;
    data->request_text = proxy::connect_request(data->authority, data->authorization);
    alog(websocketpp::log::alevel::devel, proxy::connect_request_for_log(data->request_text));
    ArmProxyTimer(callback);
    boost::asio::async_write(get_next_layer(), boost::asio::buffer(data->request_text),
                             Wrap([self = get_shared(), data, callback](const boost::system::error_code& ec, size_t) {
                               self->handle_proxy_write(data, callback, ec);
                             }));
  }

  void handle_proxy_write(const std::shared_ptr<proxy_data>& data, init_handler callback,
                          const boost::system::error_code& ec) {
    alog(websocketpp::log::alevel::devel, "asio connection handle_proxy_write");
    if (Aborted(data, ec)) {
      elog(websocketpp::log::elevel::devel, "write operation aborted");
      return;
    }
    if (ec) {
      elog_error(websocketpp::log::elevel::info, "asio handle_proxy_write", ec);
      data->proxy_timer->cancel();
      callback(asio_error(ws_asio::error::pass_through));
      return;
    }
    proxy_read(callback);
  }

  void proxy_read(init_handler callback) {
    alog(websocketpp::log::alevel::devel, "asio connection proxy_read");
    if (RecordMissing("proxy_read", callback)) return;
    auto data = m_proxy_data;
    // The buffer's limit bounds the answer: a longer head fails the read.
    boost::asio::async_read_until(get_next_layer(), data->read_buf, "\r\n\r\n",
                                  Wrap([self = get_shared(), data, callback](const boost::system::error_code& ec, size_t n) {
                                    self->handle_proxy_read(data, callback, ec, n);
                                  }));
  }

  void handle_proxy_read(const std::shared_ptr<proxy_data>& data, init_handler callback,
                         const boost::system::error_code& ec, size_t n) {
    alog(websocketpp::log::alevel::devel, "asio connection handle_proxy_read");
    if (Aborted(data, ec)) {
      elog(websocketpp::log::elevel::devel, "read operation aborted");
      return;
    }
    data->proxy_timer->cancel();
    if (ec) {
      elog(websocketpp::log::elevel::info, "asio handle_proxy_read error: " + ec.message());
      callback(asio_error(ws_asio::error::pass_through));
      return;
    }
    if (RecordMissing("handle_proxy_read", callback)) return;
    auto begin = boost::asio::buffers_begin(data->read_buf.data());
    std::string head(begin, begin + static_cast<std::ptrdiff_t>(n));
    int code = 0;
    std::string reason;
    if (!proxy::parse_status_line(head, code, reason)) {
      elog(websocketpp::log::elevel::library, "assertion failed: exception in res.consume");
      callback(asio_error(ws_asio::error::general));
      return;
    }
    alog(websocketpp::log::alevel::devel, head);
    if (code != 200) {
      elog(websocketpp::log::elevel::info,
           "Proxy connection error: " + std::to_string(code) + " (" + reason + ")");
      callback(asio_error(ws_asio::error::proxy_failed));
      return;
    }
    TunnelStands(callback);
  }

  io_service_ptr io_ = nullptr;
  strand_ptr strand_;
  websocketpp::uri_ptr target_;
  std::shared_ptr<proxy::url> m_proxy_uri;
  std::shared_ptr<proxy_data> m_proxy_data;
  stage_timeouts timeouts_;
  std::shared_ptr<alog_type> alog_;
  std::shared_ptr<elog_type> elog_;
  int raw_fd_ = -1;
};

template <typename alog_type, typename elog_type>
class endpoint : public ws_asio::tls_socket::endpoint {
 public:
  typedef endpoint type;
  typedef connection<alog_type, elog_type> socket_con_type;
  typedef typename socket_con_type::ptr socket_con_ptr;

 protected:
  lib::error_code init(socket_con_ptr scon) { return ws_asio::tls_socket::endpoint::init(scon); }
};

}  // namespace proxy_tls

// websocketpp's Asio transport connection with the close this client starts
// made prompt (I/O thread):
// - a read gate, asked before each read: false ends the reading. websocketpp's
//   client, once the server answered its close frame, reads on until the
//   server ends TLS or TCP, or the close time-out ends;
// - its TLS shutdown sends close_notify without waiting for the server's: the
//   close handshake (or its time-out) already decided the end, and
//   websocketpp would wait up to timeout_socket_shutdown for it;
// - the TCP socket closes when the shutdown ends. websocketpp leaves it open,
//   with a read still pending that holds the connection, so a silent server's
//   connection stayed until the server went.
// A close with a terminal code (1008: pong time-out, handshake error) ends
// right after its close frame, without the server's answer.
template <typename config>
class closing_connection : public ws_asio::connection<config> {
  using base = ws_asio::connection<config>;

 public:
  typedef closing_connection type;
  typedef std::shared_ptr<type> ptr;

  using base::base;

  void set_read_gate(std::function<bool()> gate) { read_gate_ = std::move(gate); }

 protected:
  void async_read_at_least(size_t num_bytes, char* buf, size_t len, websocketpp::transport::read_handler handler) {
    if (read_gate_ && !read_gate_()) return;
    base::async_read_at_least(num_bytes, buf, len,
                              [this, handler = std::move(handler)](const lib::error_code& ec, size_t n) {
                                // A read that the shutdown ended: the close is decided already, and
                                // websocketpp would record this error as the close's local code
                                // (1006) before its close handler reads it.
                                if (ec && shutting_down_) return;
                                handler(ec, n);
                              });
  }

  void async_shutdown(websocketpp::transport::shutdown_handler callback) {
    shutting_down_ = true;
    // As if the server's close_notify had come: SSL_shutdown sends ours and
    // completes without a read.
    SSL* ssl = this->get_socket().native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    base::async_shutdown([this, callback = std::move(callback)](const lib::error_code& ec) {
      boost::system::error_code ignored;
      this->get_socket().lowest_layer().close(ignored);
      callback(ec);
    });
  }

 private:
  std::function<bool()> read_gate_;
  bool shutting_down_ = false;
};

// asio transport whose connections resolve and reach the proxy, when one is
// set, instead of the target; the socket component then opens the tunnel.
template <typename config>
class transport_endpoint : public ws_asio::endpoint<config> {
  using base = ws_asio::endpoint<config>;

 public:
  typedef transport_endpoint type;
  typedef closing_connection<config> transport_con_type;
  typedef typename transport_con_type::ptr transport_con_ptr;
  typedef typename config::alog_type alog_type;
  typedef typename config::elog_type elog_type;

 protected:
  void init_logging(const std::shared_ptr<alog_type>& a, const std::shared_ptr<elog_type>& e) {
    base::init_logging(a, e);
    alog_ = a;
    elog_ = e;
  }

  lib::error_code init(transport_con_ptr tcon) {
    tcon->set_loggers(alog_, elog_);
    return base::init(tcon);
  }

  void async_connect(transport_con_ptr tcon, websocketpp::uri_ptr u, websocketpp::transport::connect_handler cb) {
    if (!tcon->has_tunnel_proxy()) {
      base::async_connect(tcon, u, cb);
      return;
    }
    tcon->set_uri(u);
    lib::error_code ec = tcon->tunnel_init(u);
    if (ec) {
      cb(ec);
      return;
    }
    const proxy::url* p = tcon->tunnel_proxy_url();
    base::async_connect(tcon, std::make_shared<websocketpp::uri>(false, p->host, std::to_string(p->port), "/"), cb);
  }

 private:
  std::shared_ptr<alog_type> alog_;
  std::shared_ptr<elog_type> elog_;
};

struct config : public websocketpp::config::asio_tls_client {
  typedef config type;
  typedef websocketpp::config::asio_tls_client base;

  typedef hub_logger<concurrency_type, websocketpp::log::alevel> alog_type;
  typedef hub_logger<concurrency_type, websocketpp::log::elevel> elog_type;

  // Every channel but devel can be switched on; devel never is.
  static const level alog_level = websocketpp::log::alevel::all ^ websocketpp::log::alevel::devel;
  static const level elog_level = websocketpp::log::elevel::all ^ websocketpp::log::elevel::devel;

  struct transport_config : public base::transport_config {
    typedef type::concurrency_type concurrency_type;
    typedef type::alog_type alog_type;
    typedef type::elog_type elog_type;
    typedef type::request_type request_type;
    typedef type::response_type response_type;
    typedef proxy_tls::endpoint<alog_type, elog_type> socket_type;
    // The socket component times its proxy and TLS stages itself.
    static const long timeout_socket_post_init = 0;
    // Bounds the TLS shutdown, which waits for no reply of the server's (see
    // closing_connection): only a send that does not go through meets it.
    static const long timeout_socket_shutdown = 1000;
  };
  typedef transport_endpoint<transport_config> transport_type;
};

using client_endpoint = websocketpp::client<config>;
using connection_ptr = client_endpoint::connection_ptr;

}  // namespace sio::wspp
