/*
 * Runs one QUIC engine, client or server, on a worker thread over UDP so that a test can drive it
 * from its own thread. Datagrams go from an endpoint into the engine, whose C callbacks find their
 * way back to the object through the user pointer. Outgoing stream bytes wait in a per-stream
 * record until Flush hands them over, and the write notification resumes what did not fit. Public
 * calls hop to the worker with sync(), so engine and stream records stay on that thread, while
 * connection records are shared with the test thread under mutex_. A client calls Connect before
 * it sends.
 */
#include "testing/quic_embedder/quic_embedder.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "mvx_common/quic_batch.h"
#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_conn.h"
#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_datagram.h"
#include "quic/zqc_packet_writer.h"
#include "quic/zqc_engine.h"
#include "quic/zqc_multipath.h"
#include "quic/zqc_path.h"
#include "quic/zqc_send_ctl.h"
#include "quic/zqc_stream.h"

namespace vela::testing {
namespace {

// The server registers this protocol name and Connect offers it. A peer program has to use the
// same name, since ALPN finds no common protocol otherwise.
constexpr char kAlpn[] = "channel-interop";

// The environment can only add logging, not suppress it: a value starting with '1' turns it on,
// and with anything else o.log decides.
bool LogWanted(const QuicEmbedder::Options& o) {
  const char* env = getenv("VELA_QUIC_TEST_LOG");
  return o.log || (env && *env == '1');
}

}  // namespace

// Init runs on the worker because it creates objects bound to that thread's event loop. The
// destructor also goes through the worker, so the worker has to outlive the returned object. Null
// means that a socket, the engine or the ALPN registration failed.
std::unique_ptr<QuicEmbedder> QuicEmbedder::Create(mvx_common::WorkerThread& worker,
                                                   const Options& options) {
  std::unique_ptr<QuicEmbedder> e(new QuicEmbedder(worker));
  bool ok = false;
  worker.sync([&] { ok = e->Init(options); });
  if (!ok) return nullptr;
  return e;
}

// The endpoints and the timer are made before the engine because the engine's callbacks use them.
// Until engine_ is set, their own callbacks find it null and do nothing. A false return leaves the
// partly built object to the destructor.
bool QuicEmbedder::Init(const Options& options) {
  options_ = options;
#ifdef VELA_QUIC_TLS_SHIM_PATH
  zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH);
#endif
  kev::EventLoop& loop = worker_.loop();
  endpoint_ = UdpEndpoint::Open(
      loop, options.host, options.port,
      [this](const uint8_t* data, size_t len, const sockaddr* peer, socklen_t peer_len) {
        if (!engine_) return;
        zqc_engine_packet_process(engine_, data, len, endpoint_->local(), endpoint_->local_len(),
                                  peer, peer_len, zqc_monotonic_now(), this);
      },
      [this] {
        if (engine_) zqc_engine_finish_recv(engine_);
      });
  if (!endpoint_) return false;
  // Only a client gets the second endpoint, and port 0 lets the system choose its port. It serves
  // the paths other than path 0; its input goes to the same engine with its own local address,
  // which is how the engine can tell which path a datagram arrived on.
  if (!options.server && !options.second_host.empty()) {
    second_ = UdpEndpoint::Open(
        loop, options.second_host, 0,
        [this](const uint8_t* data, size_t len, const sockaddr* peer, socklen_t peer_len) {
          if (!engine_) return;
          zqc_engine_packet_process(engine_, data, len, second_->local(), second_->local_len(),
                                    peer, peer_len, zqc_monotonic_now(), this);
        },
        [this] {
          if (engine_) zqc_engine_finish_recv(engine_);
        });
    if (!second_) return false;
  }
  timer_ = std::make_unique<EngineTimer>(loop, [this] {
    if (engine_) zqc_engine_main_logic(engine_);
  });

  zqc_engine_callbacks_t ecb{};
  // The user pointer in these callbacks is the `this` given to zqc_engine_create below.
  // Captureless lambdas are needed because the engine takes plain function pointers.
  ecb.timer_update = [](uint64_t after_us, void* user) { Of(user)->timer_->Update(after_us); };
  if (LogWanted(options)) {
    zqc_log_switch_set(true);
    ecb.log_write = [](uint32_t, const char* text, size_t len, void* user) {
      fprintf(stderr, "%s %.*s\n", Of(user)->options_.server ? "S" : "C", int(len), text);
    };
    ecb.log_write_stats = ecb.log_write;
  }
  zqc_transport_callbacks_t tcb{};
  tcb.write_socket = [](const uint8_t* data, size_t len, const sockaddr* peer, socklen_t peer_len,
                        void* user) -> ssize_t {
    return Of(user)->endpoint_->Send(data, len, peer, peer_len);
  };
  // A client's further paths leave from the second address.
  tcb.write_socket_ex = [](uint64_t path_id, const uint8_t* data, size_t len, const sockaddr* peer,
                           socklen_t peer_len, void* user) -> ssize_t {
    QuicEmbedder* e = Of(user);
    // Path 0 stays on the first endpoint, and so does every path when there is no second one. The
    // batch variant below has to choose the same way, or one path's packets would leave from two
    // addresses.
    UdpEndpoint* ep = e->second_ && path_id != 0 ? e->second_.get() : e->endpoint_.get();
    return ep->Send(data, len, peer, peer_len);
  };
  tcb.reset_send = [](const uint8_t* pkt, size_t len, const sockaddr* peer, socklen_t peer_len,
                      const sockaddr*, socklen_t, void* user) -> ssize_t {
    return Of(user)->endpoint_->Send(pkt, len, peer, peer_len);
  };
  tcb.write_socket_mmsg = [](const zqc_iovec_t* msgs, unsigned count, const sockaddr* peer,
                             socklen_t peer_len, void* user) -> ssize_t {
    return mvx_common::SendQuicBatch(*Of(user)->endpoint_, msgs, count, peer, peer_len);
  };
  tcb.write_socket_mmsg_ex = [](uint64_t path_id, const zqc_iovec_t* msgs, unsigned count,
                                const sockaddr* peer, socklen_t peer_len, void* user) -> ssize_t {
    QuicEmbedder* e = Of(user);
    UdpEndpoint* ep = e->second_ && path_id != 0 ? e->second_.get() : e->endpoint_.get();
    return mvx_common::SendQuicBatch(*ep, msgs, count, peer, peer_len);
  };
  // Returning 0 here puts no condition on incoming connections.
  tcb.server_accept = [](zqc_engine_t*, zqc_conn_t*, const zqc_cid_t*, void*) { return 0; };

  zqc_config_t config;
  zqc_engine_get_default_config(&config, options.server ? ZQC_ENGINE_SERVER : ZQC_ENGINE_CLIENT);
  if (LogWanted(options)) config.log_level = ZQC_LOG_DEBUG;
  config.batch_send = options.batch_send ? 1 : 0;
  zqc_tls_config_t tls{};
  if (options.server) {
    tls.cert_file = options.cert_file.c_str();
    tls.private_key_file = options.key_file.c_str();
    if (!options.ticket_key.empty()) {
      tls.session_ticket_key = reinterpret_cast<const uint8_t*>(options.ticket_key.data());
      tls.session_ticket_key_len = options.ticket_key.size();
    }
  } else if (!options.ca_file.empty()) {
    tls.ca_file = options.ca_file.c_str();
  }
  engine_ = zqc_engine_create(options.server ? ZQC_ENGINE_SERVER : ZQC_ENGINE_CLIENT, &config,
                              &tls, &ecb, &tcb, this);
  if (!engine_) return false;

  zqc_app_proto_callbacks_t app{};
  app.conn_cbs.create_notify = OnCreate;
  app.conn_cbs.close_notify = OnClose;
  app.conn_cbs.handshake_finished = OnHandshake;
  app.stream_cbs.stream_read_notify = OnStreamRead;
  app.stream_cbs.stream_write_notify = OnStreamWrite;
  // No record is made when a stream appears. streams_ gains an entry only when there is something
  // to send, so a stream that is merely read has none.
  app.stream_cbs.stream_create_notify = [](zqc_stream_t*, void*) { return 0; };
  app.stream_cbs.stream_close_notify = OnStreamClose;
  app.dgram_cbs.datagram_read_notify = OnDatagram;
  if (zqc_engine_register_alpn(engine_, kAlpn, strlen(kAlpn), &app) != 0) return false;
  // With none of the three options set, the library's server settings stay untouched. Setting one
  // writes the other two fields as well: an idle timeout alone still stores 0 for multipath and
  // for the datagram size. The setter takes no engine, so these settings are not tied to this
  // object; a client passes its own per connection in Connect.
  if (options.server &&
      (options.idle_timeout_ms || options.multipath || options.max_datagram_frame_size)) {
    zqc_conn_settings_t st = zqc_server_get_conn_settings();
    if (options.idle_timeout_ms) st.idle_time_out = options.idle_timeout_ms;
    st.enable_multipath = options.multipath ? 1 : 0;
    st.max_datagram_frame_size = options.max_datagram_frame_size;
    zqc_server_set_conn_settings(&st);
  }
  return true;
}

// The engine goes first, while everything its callbacks use (streams_, timer_, the endpoints)
// still exists. Clearing engine_ then turns any late endpoint or timer callback into a no-op until
// those are gone too.
QuicEmbedder::~QuicEmbedder() {
  worker_.sync([this] {
    zqc_engine_destroy(engine_);
    engine_ = nullptr;
    streams_.clear();
    timer_.reset();
    endpoint_.reset();
    second_.reset();
  });
}

// Goes through the connection rather than the stream's own user pointer, so it works alike for
// streams opened here and by the peer.
QuicEmbedder* QuicEmbedder::OfStream(zqc_stream_t* s) {
  auto* conn = static_cast<zqc_conn_t*>(s->stream_conn->user_data);
  return Of(zqc_conn_get_transport_user_data(conn));
}

// The caller holds mutex_. The record is made on first sight, so whichever callback comes first
// for a connection finds one. Ids only count up: when the engine reuses the address of a closed
// connection, the new one still gets a fresh id.
QuicEmbedder::Conn* QuicEmbedder::ConnOf(zqc_conn_t* c) {
  auto it = conns_.find(c);
  if (it != conns_.end()) return &it->second;
  Conn& conn = conns_[c];
  conn.id = next_id_++;
  return &conn;
}

int QuicEmbedder::OnCreate(zqc_conn_t* c, const zqc_cid_t*, void* user, void*) {
  QuicEmbedder* e = Of(user);
  std::lock_guard<std::mutex> lock(e->mutex_);
  e->ConnOf(c)->created = true;
  e->Changed();
  return 0;
}

// The record moves from conns_ to ended_ under one lock, so a waiting test sees the connection in
// exactly one of them. A connection that closes before its handshake finished is not reported to
// the app.
int QuicEmbedder::OnClose(zqc_conn_t* c, const zqc_cid_t*, void* user, void*) {
  QuicEmbedder* e = Of(user);
  int id = 0;
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(e->mutex_);
    Conn* conn = e->ConnOf(c);
    conn->closed = true;
    ++conn->close_notifies;
    conn->close_error = zqc_conn_get_errno(c);
    id = conn->id;
    opened = conn->handshake;
    // The record may be reused for another connection: keep what it saw.
    e->ended_.push_back(*conn);
    e->conns_.erase(c);
    e->Changed();
  }
  // The app is called without mutex_, because it may call AppSend or AppClose, which lock it in
  // ConnById. By now the connection is out of conns_, so those calls find nothing and have no
  // effect.
  if (App* app = e->options_.app) {
    e->app_streams_.erase(id);
    if (opened) {
      // A counter rather than a flag: if one app callback leads to another, Kick stays disabled
      // until the outermost has returned.
      ++e->in_callback_;
      app->OnAppClosed(id);
      --e->in_callback_;
    }
  }
  return 0;
}

void QuicEmbedder::OnHandshake(zqc_conn_t* c, void* user, void*) {
  QuicEmbedder* e = Of(user);
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(e->mutex_);
    Conn* conn = e->ConnOf(c);
    conn->handshake = true;
    id = conn->id;
    e->Changed();
  }
  if (App* app = e->options_.app; app && e->options_.server) {
    ++e->in_callback_;
    app->OnAppOpen(id);
    --e->in_callback_;
  }
}

// Reads until the stream has nothing more, reports an error or delivers its end. Each chunk is
// recorded under the lock and then, on a server, passed to the app or queued for echo; with an app
// set, echo is ignored.
int QuicEmbedder::OnStreamRead(zqc_stream_t* s, void*) {
  QuicEmbedder* e = OfStream(s);
  auto* c = static_cast<zqc_conn_t*>(s->stream_conn->user_data);
  uint8_t buf[65536];
  for (;;) {
    int fin = 0;
    ssize_t n = zqc_stream_recv(s, buf, sizeof buf, &fin);
    if (n < 0) break;
    int id = 0;
    {
      std::lock_guard<std::mutex> lock(e->mutex_);
      Conn* conn = e->ConnOf(c);
      id = conn->id;
      conn->received += uint64_t(n);
      // Only a client keeps the bytes, for the test to compare. A server just counts them, so long
      // uploads do not grow its record.
      if (!e->options_.server) conn->data.append(reinterpret_cast<char*>(buf), size_t(n));
      if (fin) conn->fin = true;
      e->Changed();
    }
    if (App* app = e->options_.app; app && e->options_.server) {
      auto it = e->app_streams_.find(id);
      // The first stream read on a connection becomes its app stream. Data on the connection's
      // other streams is still drained and counted but does not reach the app.
      if (it == e->app_streams_.end()) it = e->app_streams_.emplace(id, s).first;
      if (it->second == s && n > 0) {
        ++e->in_callback_;
        app->OnAppData(id, buf, size_t(n));
        --e->in_callback_;
      }
    } else if (e->options_.server && e->options_.echo) {
      Stream& st = e->streams_[s];
      st.out.append(reinterpret_cast<char*>(buf), size_t(n));
      // The end may come with an empty read (n == 0, fin set). It still has to reach Flush, or the
      // echo would never be finished.
      if (fin) st.fin = true;
      e->Flush(s, st);
    }
    if (fin || n == 0) break;
  }
  return 0;
}

// Continues a Flush that stopped when the engine would take no more. A stream without a record has
// nothing queued.
int QuicEmbedder::OnStreamWrite(zqc_stream_t* s, void*) {
  QuicEmbedder* e = OfStream(s);
  auto it = e->streams_.find(s);
  if (it != e->streams_.end()) e->Flush(s, it->second);
  return 0;
}

// Both maps hold the raw stream pointer and must forget it here. app_streams_ is keyed by
// connection id, hence the search by value.
int QuicEmbedder::OnStreamClose(zqc_stream_t* s, void*) {
  QuicEmbedder* e = OfStream(s);
  e->streams_.erase(s);
  for (auto it = e->app_streams_.begin(); it != e->app_streams_.end(); ++it) {
    if (it->second == s) {
      e->app_streams_.erase(it);
      break;
    }
  }
  return 0;
}

void QuicEmbedder::OnDatagram(zqc_conn_t* c, void*, const void* data, size_t len, uint64_t) {
  QuicEmbedder* e = Of(zqc_conn_get_transport_user_data(c));
  {
    std::lock_guard<std::mutex> lock(e->mutex_);
    e->ConnOf(c)->datagrams.emplace_back(static_cast<const char*>(data), len);
    e->Changed();
  }
  // The echo is sent after the lock is released, as a callback triggered by the send may need
  // mutex_.
  if (e->options_.server && e->options_.echo) zqc_datagram_send(&c->dgram_conn, data, len, nullptr, 0);
}

// st.off counts the bytes the engine has taken. With 100000 bytes queued and 60000 accepted, off
// becomes 60000 and the next attempt offers the remaining 40000. The loop also runs with no bytes
// left while the end is unsent, so an empty stream is finished by one zero-length send.
void QuicEmbedder::Flush(zqc_stream_t* s, Stream& st) {
  // A send outside the engine's callbacks wakes the engine, whose write
  // notification must not send the same bytes again from inside.
  if (st.flushing) return;
  st.flushing = true;
  while (st.off < st.out.size() || (st.fin && !st.fin_sent)) {
    size_t left = st.out.size() - st.off;
    ssize_t n = zqc_stream_send(s, reinterpret_cast<const uint8_t*>(st.out.data()) + st.off, left,
                                st.fin ? 1 : 0);
    if (n < 0) break;  // -610: the write notification resumes it
    st.off += size_t(n);
    // The end flag goes with every attempt, but it counts as sent only once the last byte was
    // taken with it; after a partial send the next attempt repeats it.
    if (st.fin && st.off == st.out.size()) st.fin_sent = true;
    // No progress with bytes left would otherwise loop forever on the worker.
    if (n == 0 && left > 0) break;
  }
  st.flushing = false;
  // Drop what was handed over so long echoes do not pile up.
  if (st.off > (1u << 20)) {
    // Erasing shifts the remaining bytes, so it waits for more than 1 MiB instead of happening on
    // each send. With 2000000 queued and 1500000 taken, 500000 remain and off restarts at 0;
    // resetting one without the other would skip or repeat data.
    st.out.erase(0, st.off);
    st.off = 0;
  }
}

// True means that the attempt was started, not that the handshake succeeded; use Wait for that.
// The host has to be a numeric address, because AI_NUMERICHOST rules out name lookup.
bool QuicEmbedder::Connect(const std::string& host, uint16_t port,
                           const std::string& server_name) {
  bool ok = false;
  worker_.sync([&] {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return;
    // Both c_str() pointers below refer to this member, so they stay valid after the call, until
    // another Connect replaces the name.
    server_name_ = server_name;
    zqc_conn_settings_t settings = zqc_conn_get_settings_template(0);
    if (options_.idle_timeout_ms) settings.idle_time_out = options_.idle_timeout_ms;
    settings.enable_multipath = options_.multipath ? 1 : 0;
    settings.max_datagram_frame_size = options_.max_datagram_frame_size;
    zqc_tls_conn_config_t cc{};
    cc.verify_flag = ZQC_TLS_VERIFY_PEER;
    cc.hostname = server_name_.c_str();
    const zqc_cid_t* cid =
        zqc_connect(engine_, &settings, nullptr, 0, server_name_.c_str(), 0, &cc, res->ai_addr,
                    res->ai_addrlen, kAlpn, this);
    freeaddrinfo(res);
    if (!cid) return;
    // The id is kept as a byte copy instead of a connection pointer. Later calls look it up again
    // and get null once the connection is gone.
    handles_.emplace_back(reinterpret_cast<const char*>(cid), sizeof *cid);
    ok = true;
  });
  return ok;
}

// Each call opens a new stream on the connection made by the latest Connect and ends it after the
// data. True means queued: what the engine does not take at once stays in the record for
// OnStreamWrite. An object that never connected, such as a server, gets false.
bool QuicEmbedder::SendStream(std::string data) {
  bool ok = false;
  worker_.sync([&] {
    if (handles_.empty()) return;
    const auto* cid = reinterpret_cast<const zqc_cid_t*>(handles_.back().data());
    zqc_conn_t* c = zqc_engine_find_conn_by_scid(engine_, cid);
    if (!c) return;
    zqc_stream_t* s = zqc_stream_create_with_direction(&c->stream_conn, false, this);
    if (!s) return;
    Stream& st = streams_[s];
    st.out = std::move(data);
    st.fin = true;
    Flush(s, st);
    zqc_engine_main_logic(engine_);
    ok = true;
  });
  return ok;
}

// A server sends to every open connection, a client to its latest one. The result is true only if
// there was a target and every send was accepted; one refusal does not stop the sends to the
// others.
bool QuicEmbedder::SendDatagram(const std::string& data) {
  bool ok = false;
  worker_.sync([&] {
    std::vector<zqc_conn_t*> targets;
    if (options_.server) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the pointers are gathered under the lock. The engine calls below can run callbacks
      // that lock mutex_ themselves.
      for (auto& [c, conn] : conns_) targets.push_back(c);
    } else if (!handles_.empty()) {
      const auto* cid = reinterpret_cast<const zqc_cid_t*>(handles_.back().data());
      if (zqc_conn_t* c = zqc_engine_find_conn_by_scid(engine_, cid)) targets.push_back(c);
    }
    ok = !targets.empty();
    for (zqc_conn_t* c : targets)
      ok &= zqc_datagram_send(&c->dgram_conn, data.data(), data.size(), nullptr, 0) == 0;
    zqc_engine_main_logic(engine_);
  });
  return ok;
}

// Works on a copy of the list, since closing can lead to OnClose, which locks mutex_ and erases
// from conns_. Code 0 asks for an ordinary close without an application error.
void QuicEmbedder::Close(uint64_t code) {
  worker_.sync([&] {
    std::vector<zqc_conn_t*> open;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [c, conn] : conns_) open.push_back(c);
    }
    for (zqc_conn_t* c : open) {
      if (code) {
        zqc_conn_close_with_error(c, code);
        zqc_engine_push_active(engine_, c);
        zqc_engine_main_logic(engine_);
      } else {
        zqc_conn_close(engine_, zqc_conn_get_scid(c));
      }
    }
  });
}

// Locks mutex_, so the caller must not hold it. Closed connections are not found, even though
// their records remain in ended_.
zqc_conn_t* QuicEmbedder::ConnById(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [c, conn] : conns_)
    if (conn.id == id) return c;
  return nullptr;
}

// Inside an app callback the engine is already running and must not be entered again. Outside one,
// the connection has to be marked active and the engine woken for queued data to leave.
void QuicEmbedder::Kick(zqc_conn_t* c) {
  if (in_callback_) return;
  zqc_engine_push_active(engine_, c);
  zqc_engine_wakeup_once(engine_);
}

// To be called on the worker thread, as it touches stream records without sync(). It fails until
// something was read from the peer, because only OnStreamRead fills app_streams_. The stream is
// left open, so further calls append to it.
bool QuicEmbedder::AppSend(int conn, const std::string& bytes) {
  auto it = app_streams_.find(conn);
  zqc_conn_t* c = ConnById(conn);
  if (it == app_streams_.end() || !c) return false;
  Stream& st = streams_[it->second];
  st.out.append(bytes);
  Flush(it->second, st);
  Kick(c);
  return true;
}

// Like AppSend, this belongs on the worker thread. Linger takes precedence: with linger set, a
// nonzero code is not sent.
void QuicEmbedder::AppClose(int conn, bool linger, uint64_t code) {
  zqc_conn_t* c = ConnById(conn);
  if (!c) return;
  if (linger) {
    c->conn_settings.linger_on = 1;
    zqc_conn_close(engine_, zqc_conn_get_scid(c));
    return;
  }
  if (code) {
    zqc_conn_close_with_error(c, code);
    Kick(c);
  } else {
    zqc_conn_close(engine_, zqc_conn_get_scid(c));
  }
}

// Returns 0 if every write succeeded or no connection was open, otherwise the error of the last
// one that failed. A failure does not keep the remaining connections from being handled.
int QuicEmbedder::RotateConnectionIds() {
  int result = 0;
  worker_.sync([&] {
    std::vector<zqc_conn_t*> open;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [c, conn] : conns_) open.push_back(c);
    }
    for (zqc_conn_t* c : open) {
      zqc_pw_conn_t pw = zqc_conn_writer(c);
      int r = zqc_write_new_conn_id_frame_to_packet(&pw, c->scid_set.largest + 1);
      if (r != 0) result = r;
      zqc_engine_push_active(engine_, c);
    }
    zqc_engine_main_logic(engine_);
  });
  return result;
}

// Must run on the worker without mutex_ held. After a Connect only the latest handle counts, and
// the result is null once that connection is gone. Without handles it is the first entry of
// conns_, which is unambiguous only while a single connection is open.
zqc_conn_t* QuicEmbedder::MainConn() {
  if (!handles_.empty())
    return zqc_engine_find_conn_by_scid(
        engine_, reinterpret_cast<const zqc_cid_t*>(handles_.back().data()));
  std::lock_guard<std::mutex> lock(mutex_);
  return conns_.empty() ? nullptr : conns_.begin()->first;
}

int QuicEmbedder::CreatePath(uint64_t* path_id) {
  // This starting value is also what the caller gets when there is no second endpoint; *path_id is
  // then left unwritten.
  int r = ZQC_ECONN_NFOUND;
  worker_.sync([&] {
    zqc_conn_t* c = MainConn();
    if (!c || !second_) return;
    r = zqc_conn_create_path_ex(engine_, zqc_conn_get_scid(c), second_->local(),
                                second_->local_len(), path_id, 2);
    zqc_engine_main_logic(engine_);
  });
  return r;
}

int QuicEmbedder::ClosePath(uint64_t path_id) {
  int r = ZQC_ECONN_NFOUND;
  worker_.sync([&] {
    zqc_conn_t* c = MainConn();
    if (c) r = zqc_conn_close_path(engine_, zqc_conn_get_scid(c), path_id);
  });
  return r;
}

// Returns -1 both when there is no connection and when the path is unknown.
int QuicEmbedder::PathState(uint64_t path_id) {
  int state = -1;
  worker_.sync([&] {
    zqc_conn_t* c = MainConn();
    zqc_path_t* p = c ? zqc_conn_find_path_by_path_id(c, path_id) : nullptr;
    if (p) state = int(p->path_state);
  });
  return state;
}

// A text snapshot for diagnosing a stuck test, taken in one go on the worker so that the figures
// belong together. The UDP counters cover the first endpoint only. For the queue fields 1 means
// empty, 0 not empty and -1 that there is no send queue.
std::string QuicEmbedder::Describe() {
  std::string out;
  char line[512];
  worker_.sync([&] {
    UdpEndpoint::Stats es = endpoint_->stats();
    snprintf(line, sizeof line,
             "%s: udp sent %llu received %llu busy-drops %llu; timer armed %d fired %llu\n",
             options_.server ? "server" : "client", (unsigned long long)es.sent,
             (unsigned long long)es.received, (unsigned long long)es.dropped_busy,
             timer_->armed() ? 1 : 0, (unsigned long long)timer_->fired());
    out += line;
    std::vector<zqc_conn_t*> open;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [c, conn] : conns_) open.push_back(c);
    }
    for (zqc_conn_t* c : open) {
      zqc_stream_conn_t& sc = c->stream_conn;
      zqc_send_queue_t* q = c->conn_send_queue;
      zqc_send_ctl_t* ctl = c->conn_initial_path ? c->conn_initial_path->path_send_ctl : nullptr;
      snprintf(line, sizeof line,
               " conn %s: data sent %llu/%llu recvd %llu read %llu max-recv %llu; "
               "in-flight %u cwnd %u; queue used %llu send-empty %d lost-empty %d "
               "unacked %llu; write-streams %d\n",
               zqc_conn_state_name(c->conn_state), (unsigned long long)sc.fc_data_sent,
               (unsigned long long)sc.fc_max_data_can_send, (unsigned long long)sc.fc_data_recved,
               (unsigned long long)sc.fc_data_read, (unsigned long long)sc.fc_max_data_can_recv,
               ctl ? ctl->ctl_bytes_in_flight : 0u, ctl ? zqc_send_ctl_cwnd(ctl) : 0u,
               q ? (unsigned long long)q->sndq_packets_used : 0ull,
               q ? int(zqc_list_empty(&q->send)) : -1, q ? int(zqc_list_empty(&q->lost)) : -1,
               q ? (unsigned long long)q->unacked_cnt : 0ull,
               int(!zqc_list_empty(&sc.write_streams)));
      out += line;
      zqc_list_head_t *pos, *tmp;
      ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &sc.all_streams) {
        zqc_stream_t* s = ZQC_CONTAINER_OF(pos, zqc_stream_t, all_link);
        // A stream without a record shows 0 for both app figures. After Flush has trimmed its
        // buffer they cover only what is still held, not the stream's total.
        auto it = streams_.find(s);
        snprintf(line, sizeof line,
                 "  stream %llu: sent %llu/%llu recvd %llu read %llu max-recv %llu fin %d "
                 "states %u/%u; app queued %llu handed %llu\n",
                 (unsigned long long)s->stream_id, (unsigned long long)s->stream_send_offset,
                 (unsigned long long)s->fc_max_stream_data_can_send,
                 (unsigned long long)s->recv_data_length, (unsigned long long)s->next_read_offset,
                 (unsigned long long)s->fc_max_stream_data_can_recv, int(s->fin_recvd),
                 s->stream_state_send, s->stream_state_recv,
                 it == streams_.end() ? 0ull : (unsigned long long)it->second.out.size(),
                 it == streams_.end() ? 0ull : (unsigned long long)it->second.off);
        out += line;
      }
    }
  });
  return out;
}

// Ended connections come first, so a position can change when one closes: with ids 1 and 2 open,
// closing 2 yields the order 2, 1. Identify a connection by its id.
std::vector<QuicEmbedder::Conn> QuicEmbedder::Conns() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Conn> all = ended_;
  for (auto& [c, conn] : conns_) all.push_back(conn);
  return all;
}

// The condition is checked before the first wait, so a state already reached returns at once; on
// timeout the result is its final check. It runs with mutex_ held and must use only the vector it
// is given: calling back into this object could deadlock. Do not wait on the worker thread, which
// has to stay free to run the callbacks.
bool QuicEmbedder::Wait(const std::function<bool(const std::vector<Conn>&)>& pred,
                        int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    // The list is built here because Conns() would lock mutex_ a second time.
    std::vector<Conn> all = ended_;
    for (auto& [c, conn] : conns_) all.push_back(conn);
    return pred(all);
  });
}

}  // namespace vela::testing
