/*
 * Runs client connections over the QUIC engine. QuicConnection is the handle a caller holds;
 * QuicEntity owns the engine, its timer and a table of QuicLink records, and uses them on the
 * worker thread. Calls on a connection become posted tasks that find their link by id, while
 * engine callbacks travel the other way, from the link through its weak owner into the
 * ConnectionCore reports. The `ended` flag lets one outcome through per link. A released link is
 * erased by a later task, because engine and socket callbacks hold raw pointers to it.
 */
#include "mvx_common/quic_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>

#include <atomic>
#include <map>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "mvx_common/connection_core.h"
#include "mvx_common/quic_batch.h"
#include "mvx_common/udp_endpoint.h"
#include "mvx_common/worker.h"
#include "quic/zqc_conn.h"
#include "quic/zqc_engine.h"
#include "quic/zqc_stream.h"
#include "quic/tls/boringssl_loader.h"

namespace mvx_common {

// The two scales run in opposite directions (in the engine a smaller value is more severe), so the
// level cannot be passed through or shifted by a constant. Levels outside 0 to 3 end up as info.
uint32_t quicEngineLogLevel(int level) {
  switch (level) {
    case 2: return ZQC_LOG_WARN;
    case 3: return ZQC_LOG_ERROR;
    case 0: return ZQC_LOG_DEBUG;
    default: return ZQC_LOG_INFO;
  }
}

namespace {

// Used twice, to register the callbacks in init() and to connect in open(); both must name the
// same protocol, and the server has to accept it in the handshake.
constexpr char kAlpn[] = "channel-interop";
// QUIC runs on TLS 1.3, so the list holds suites of that version and no older ones.
constexpr char kCiphers[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "P-256:X25519:P-384:P-521";
// QUIC reports a TLS alert as 0x100 plus the alert number: alert 42 arrives as 0x12a. check() uses
// this range to tell TLS failures from other transport errors.
constexpr uint64_t kCryptoErrorFirst = 0x100, kCryptoErrorLast = 0x1ff;

class QuicConnection;
}  // namespace
class QuicEntity;
namespace {

// What a server gave this client for its next connection.
struct Resumption {
  std::string session;  // TLS session (PEM text)
  std::string token;    // address-validation token (NEW_TOKEN)
  std::string params;   // the server's transport parameters (text form)
};

// The engine side of one connection; worker thread only. Lives in its
// entity's table from connect until the engine has closed the connection.
struct QuicLink {
  // Key in links_. Posted tasks carry this instead of a pointer, so a task that runs after the
  // erase finds nothing and stops.
  uint64_t id = 0;
  QuicEntity* entity = nullptr;
  std::weak_ptr<QuicConnection> owner;  // reset once events must stop
  std::string serverKey;
  // Null until open() has made it, and again after an abort or a refusal, while the engine may
  // still be closing the connection.
  std::unique_ptr<UdpEndpoint> socket;
  // The engine finds the connection by this id and may change it while the connection lives;
  // cid_update_notify keeps the copy current.
  zqc_cid_t cid{};
  zqc_conn_t* conn = nullptr;      // between create_notify and close_notify
  zqc_stream_t* stream = nullptr;  // between its creation and stream_close_notify
  std::string out;                 // bytes the stream did not take yet
  // Bytes of `out` before this offset already belong to the stream and must not be sent again.
  size_t outOff = 0;
  bool connecting = true;  // no outcome reported yet
  bool up = false;         // reported as connected
  bool ended = false;      // outcome reported or closed by us
  bool released = false;   // close_notify came
  bool refused = false;    // the peer's port refused a datagram
  bool flushing = false;   // inside flush()
  bool writable = false;   // a write notification came while flushing
};

}  // namespace

// One client's engine, its timer and its connections; worker thread only
// unless noted.
class QuicEntity : public std::enable_shared_from_this<QuicEntity> {
 public:
  QuicEntity(std::shared_ptr<WorkerThread> worker, QuicClientOptions options)
      : worker_(std::move(worker)), options_(std::move(options)) {}
  // Does not destroy the engine: shutdown() has to run first, as it does in ~QuicClient and on the
  // failure path of createQuicClient().
  ~QuicEntity() = default;

  // Call on the worker thread. After false, engine_ is null and shutdown() may still be called.
  bool init();
  // Ends every connection without reports and destroys the engine.
  void shutdown();

  WorkerThread& worker() { return *worker_; }
  const std::shared_ptr<WorkerThread>& workerPtr() const { return worker_; }

  uint64_t addLink(std::weak_ptr<QuicConnection> owner);
  void open(uint64_t id, const ConnectOptions& options);
  void write(uint64_t id, std::string bytes);
  void closeLink(uint64_t id, bool abort);
  // The owner is gone: no more events; the connection closes.
  void dropLink(uint64_t id);
  void ping(uint64_t id);

 private:
  // The pointer is good for the current task only, since links are erased by tasks of their own;
  // look it up again by id in the next one.
  QuicLink* link(uint64_t id) {
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : it->second.get();
  }
  // The engine's user data is the entity, that of a connection or stream is its link. Each
  // callback has to use the matching cast, as nothing checks the type behind the void pointer.
  static QuicEntity* entityOf(void* user) { return static_cast<QuicEntity*>(user); }
  static QuicLink* linkOf(void* user) { return static_cast<QuicLink*>(user); }

  void afterEngine();
  void check(QuicLink& l);
  void flush(QuicLink& l);
  void fail(QuicLink& l, ConnectFailure failure);
  void closed(QuicLink& l, CloseReason reason);
  void release(QuicLink& l);
  void dropSocketLater(uint64_t id);
  void eraseLater(uint64_t id);
  // Null once the link has ended, so fail() and closed() must take the owner before they set the
  // flag.
  std::shared_ptr<QuicConnection> owner(QuicLink& l) { return l.ended ? nullptr : l.owner.lock(); }

  // Engine and transport callbacks.
  static int onCreate(zqc_conn_t* c, const zqc_cid_t*, void* user, void*);
  static int onClose(zqc_conn_t* c, const zqc_cid_t*, void* user, void*);
  static void onHandshake(zqc_conn_t* c, void* user, void*);
  static void onPingAcked(zqc_conn_t*, const zqc_cid_t*, void*, void* user, void*);
  static int onStreamRead(zqc_stream_t* s, void* user);
  static int onStreamWrite(zqc_stream_t* s, void* user);
  static int onStreamCreate(zqc_stream_t*, void*) { return 0; }
  static int onStreamClose(zqc_stream_t* s, void* user);

  const std::shared_ptr<WorkerThread> worker_;
  const QuicClientOptions options_;
  zqc_engine_t* engine_ = nullptr;
  std::unique_ptr<EngineTimer> timer_;
  // Links are held by pointer because the engine and the socket lambdas keep a QuicLink*; the
  // address must stay the same until the erase.
  std::map<uint64_t, std::unique_ptr<QuicLink>> links_;
  // Keyed by serverKey(). Entries outlive the links that filled them, which is what lets a later
  // connection use them.
  std::map<std::string, Resumption> resumption_;
  uint64_t nextId_ = 1;
  // Set around calls into the engine. While it is true afterEngine() does nothing, so the sweep
  // over the links waits until the engine has returned.
  bool inEngine_ = false;
};

namespace {

class QuicConnection final : public ConnectionCore {
 public:
  // The base class is built first and reads `entity` before it is moved into entity_. token_ then
  // has to use entity_, which relies on entity_ being declared ahead of it.
  QuicConnection(std::shared_ptr<QuicEntity> entity, ConnectOptions options,
                 std::weak_ptr<IConnectionHandler> handler)
      : ConnectionCore(entity->workerPtr(), std::move(options), std::move(handler)),
        entity_(std::move(entity)),
        token_(entity_->worker()) {}

  ~QuicConnection() override {
    shutdownCore();
    // Tasks queued by run() hold a raw `this`, so they are stopped here, before any member goes.
    // Afterwards no task can change id_ and it may be read; 0 means the start task never ran and
    // there is no link to drop.
    token_.reset();
    std::weak_ptr<QuicEntity> weak = entity_;
    const uint64_t id = id_;
    if (id == 0) return;
    // Posted even on the worker: the last reference may go inside an engine
    // callback, where the engine must not be entered again.
    entity_->worker().post([weak, id] {
      if (auto entity = weak.lock()) entity->dropLink(id);
    });
  }

  TransportKind kind() const override { return TransportKind::kQuic; }

  // Events of the engine side (worker thread).
  void linkOpened(bool resumed) {
    // Stored before the report, so whatever transportOpened() sets off already reads the right
    // value.
    resumed_ = resumed;
    transportOpened();
  }
  void linkData(std::string bytes) { transportData(std::move(bytes)); }
  void linkPong() { transportPong(); }
  void linkClosed(CloseReason reason) { transportClosed(reason); }
  void linkFailed(ConnectFailure failure) { transportFailed(failure); }

  bool resumed() const { return resumed_.load(); }

 protected:
  void startTransport() override {
    // The link must not keep its connection alive, hence the weak reference; otherwise dropping
    // the last outside reference would never close it. The options are copied, as the task runs
    // after this call. Adding and opening the link in one task means later tasks find id_ already
    // set.
    std::weak_ptr<QuicConnection> self = std::static_pointer_cast<QuicConnection>(shared_from_this());
    run([self, options = options()](QuicEntity& entity, uint64_t& id) {
      id = entity.addLink(self);
      entity.open(id, options);
    });
  }

  // The bytes are copied because the caller's buffer may be gone when the task runs. A result of
  // kConnOk says that the task was queued, not that the stream took the data.
  int sendTransport(const void* data, size_t size) override {
    std::string bytes(static_cast<const char*>(data), size);
    return run([bytes = std::move(bytes)](QuicEntity& entity, uint64_t& id) mutable {
      entity.write(id, std::move(bytes));
    });
  }

  // Before the start task has run id_ is 0, a key no link has, and the close does nothing.
  void closeTransport(bool abort) override {
    run([abort](QuicEntity& entity, uint64_t& id) { entity.closeLink(id, abort); });
  }

  void sendPing() override {
    run([](QuicEntity& entity, uint64_t& id) { entity.ping(id); });
  }

 private:
  // Runs fn on the worker, in the order of the calls.
  template <typename F>
  int run(F&& fn) {
    std::weak_ptr<QuicEntity> weak = entity_;
    QuicConnection* self = this;  // the token stops the task before this goes
    // id_ is passed by reference: the start task writes it and the tasks queued behind it read the
    // new value. The weak entity pointer keeps a queued task from prolonging the engine's life.
    int r = entity_->worker().post(
        [weak, self, fn = std::forward<F>(fn)]() mutable {
          if (auto entity = weak.lock()) fn(*entity, self->id_);
        },
        &token_);
    return r == 0 ? kConnOk : kConnErrClientGone;
  }

  const std::shared_ptr<QuicEntity> entity_;
  WorkerToken token_;
  uint64_t id_ = 0;  // worker thread
  // Written on the worker, read by quicSessionResumed() on whatever thread calls it.
  std::atomic<bool> resumed_{false};
};

// Host h, port 443 and name n give "h|443|n". The name is part of the key because a stored session
// belongs to the name its certificate was verified for.
std::string serverKey(const ConnectOptions& o, const std::string& name) {
  return o.host + "|" + std::to_string(o.port) + "|" + name;
}

}  // namespace

bool QuicEntity::init() {
  // Made before the engine, since timer_update dereferences timer_ without a check.
  timer_ = std::make_unique<EngineTimer>(worker_->loop(), [this] {
    if (!engine_) return;
    inEngine_ = true;
    zqc_engine_main_logic(engine_);
    inEngine_ = false;
    afterEngine();
  });

  zqc_engine_callbacks_t ecb{};
  ecb.timer_update = [](uint64_t after_us, void* user) { entityOf(user)->timer_->Update(after_us); };
  ecb.log_write = [](uint32_t level, const char* text, size_t len, void*) {
    const std::string line(text, len);
    // Smaller is more severe, so levels below ZQC_LOG_ERROR are logged as errors too.
    if (level <= ZQC_LOG_ERROR) {
      VELA_LOG(ERROR) << "quic " << line;
    } else if (level == ZQC_LOG_WARN) {
      VELA_LOG(WARNING) << "quic " << line;
    } else if (level == ZQC_LOG_DEBUG) {
      VELA_LOG(VERBOSE) << "quic " << line;
    } else {
      VELA_LOG(INFO) << "quic " << line;
    }
  };
  ecb.log_write_stats = ecb.log_write;
  // Key material never leaves the process.
  ecb.keylog_write = [](const char*, void*) {};

  zqc_transport_callbacks_t tcb{};
  tcb.write_socket = [](const uint8_t* data, size_t len, const sockaddr* peer, socklen_t peer_len,
                        void* user) -> ssize_t {
    QuicLink* l = linkOf(user);
    // Without its socket (closing after a failure) the datagram is lost.
    if (!l || !l->socket) return ssize_t(len);
    return l->socket->Send(data, len, peer, peer_len);
  };
  tcb.write_socket_ex = [](uint64_t, const uint8_t* data, size_t len, const sockaddr* peer,
                           socklen_t peer_len, void* user) -> ssize_t {
    QuicLink* l = linkOf(user);
    if (!l || !l->socket) return ssize_t(len);
    return l->socket->Send(data, len, peer, peer_len);
  };
  // Counts datagrams, where the two callbacks above count bytes; the result without a socket
  // follows the same unit.
  tcb.write_socket_mmsg = [](const zqc_iovec_t* msgs, unsigned count, const sockaddr* peer,
                             socklen_t peer_len, void* user) -> ssize_t {
    QuicLink* l = linkOf(user);
    if (!l || !l->socket) return ssize_t(count);
    return SendQuicBatch(*l->socket, msgs, count, peer, peer_len);
  };
  tcb.cid_update_notify = [](zqc_conn_t*, const zqc_cid_t*, const zqc_cid_t* new_scid, void* user) {
    if (QuicLink* l = linkOf(user)) l->cid = *new_scid;
  };
  // The three resumption items go to the entity's table under the server.
  tcb.token_save = [](const uint8_t* token, uint32_t len, void* user) {
    QuicLink* l = linkOf(user);
    // Accepted only between create_notify and the release of the link. The data is copied by
    // length because a token is binary and may contain zero bytes.
    if (!l || !l->conn) return;
    auto* e = l->entity;
    e->resumption_[l->serverKey].token.assign(reinterpret_cast<const char*>(token), len);
  };
  tcb.session_save = [](const char* session, size_t len, void* user) {
    QuicLink* l = linkOf(user);
    if (!l || !l->conn) return;
    auto* e = l->entity;
    e->resumption_[l->serverKey].session.assign(session, len);
  };
  tcb.tp_save = [](const char* text, size_t len, void* user) {
    QuicLink* l = linkOf(user);
    if (!l || !l->conn) return;
    auto* e = l->entity;
    e->resumption_[l->serverKey].params.assign(text, len);
  };

  zqc_config_t config;
  if (zqc_engine_get_default_config(&config, ZQC_ENGINE_CLIENT) != 0) return false;
  config.batch_send = 1;  // a sending pass leaves in few system calls
  config.log_level = quicEngineLogLevel(options_.log_level);
  zqc_tls_config_t tls{};
  tls.ciphers = kCiphers;
  tls.groups = kGroups;
  // The pointer leads into options_, which is const and lives as long as the entity. With no file
  // given the field stays null.
  if (!options_.ca_file.empty()) tls.ca_file = options_.ca_file.c_str();
  // `this` comes back as user data in the engine callbacks and as c->engine->user_data in
  // onClose() and onHandshake().
  engine_ = zqc_engine_create(ZQC_ENGINE_CLIENT, &config, &tls, &ecb, &tcb, this);
  if (!engine_) {
    // The TLS library is loaded at run time; when its function table is missing, the load error
    // explains the failure better than the null engine does.
    const std::string tlsError = zqc_bssl_api_get() ? std::string() : zqc_bssl_load_error();
    VELA_LOG(ERROR) << "quic client: engine could not be created" << (tlsError.empty() ? "" : ": ")
                    << tlsError;
    return false;
  }
  zqc_app_proto_callbacks_t app{};
  app.conn_cbs.create_notify = onCreate;
  app.conn_cbs.close_notify = onClose;
  app.conn_cbs.handshake_finished = onHandshake;
  app.conn_cbs.ping_acked = onPingAcked;
  app.stream_cbs.stream_read_notify = onStreamRead;
  app.stream_cbs.stream_write_notify = onStreamWrite;
  app.stream_cbs.stream_create_notify = onStreamCreate;
  app.stream_cbs.stream_close_notify = onStreamClose;
  // A failed registration destroys the engine again, so a non-null engine_ can also be relied on
  // to know the protocol.
  if (zqc_engine_register_alpn(engine_, kAlpn, strlen(kAlpn), &app) != 0) {
    VELA_LOG(ERROR) << "quic client: ALPN registration failed";
    zqc_engine_destroy(engine_);
    engine_ = nullptr;
    return false;
  }
  return true;
}

// Every link is marked ended before the engine goes, because destroying it may run close
// callbacks, and onClose() must then find nothing to report. A second call finds everything empty
// and does nothing.
void QuicEntity::shutdown() {
  for (auto& [id, l] : links_) {
    l->owner.reset();
    l->ended = true;
  }
  if (engine_) {
    zqc_engine_destroy(engine_);
    engine_ = nullptr;
  }
  // The timer and the links go after the engine, which may still reach both through its callbacks
  // while it is being destroyed. Erase tasks queued meanwhile look up an id that is gone, which is
  // harmless.
  timer_.reset();
  links_.clear();
}

uint64_t QuicEntity::addLink(std::weak_ptr<QuicConnection> owner) {
  auto l = std::make_unique<QuicLink>();
  // Ids count up from 1 and are not reused, so a late task cannot hit another connection's link.
  l->id = nextId_++;
  l->entity = this;
  l->owner = std::move(owner);
  const uint64_t id = l->id;
  links_[id] = std::move(l);
  return id;
}

void QuicEntity::open(uint64_t id, const ConnectOptions& options) {
  QuicLink* l = link(id);
  if (!l) return;
  if (!engine_) {
    fail(*l, ConnectFailure::kOther);
    return;
  }
  addrinfo hints{}, *res = nullptr;
  // The family is left open, so the resolver may return IPv4 or IPv6; the first result is used and
  // decides the kind of socket below.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(options.port);
  if (getaddrinfo(options.host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
    VELA_LOG(WARNING) << "quic client: cannot resolve " << options.host;
    fail(*l, ConnectFailure::kOther);
    // The engine has not seen this link, so no close_notify will come to release it; it has to be
    // erased from here.
    eraseLater(id);
    return;
  }
  sockaddr_storage peer{};
  const socklen_t peerLen = res->ai_addrlen;
  memcpy(&peer, res->ai_addr, peerLen);
  const int family = res->ai_family;
  freeaddrinfo(res);

  // The wildcard address must match the peer's family, as an endpoint serves one family only; port
  // 0 lets the kernel choose. The lambdas may hold `l` raw because the link owns the socket and
  // the socket's destructor ends its callbacks.
  l->socket = UdpEndpoint::Open(
      worker_->loop(), family == AF_INET6 ? "::" : "0.0.0.0", 0,
      [this, l](const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromLen) {
        if (!engine_) return;
        inEngine_ = true;
        zqc_engine_packet_process(engine_, data, len, l->socket->local(), l->socket->local_len(), from,
                                  fromLen, zqc_monotonic_now(), l);
        inEngine_ = false;
      },
      [this] {
        // The end of a read batch. The links are swept here once, not after each datagram.
        if (!engine_) return;
        inEngine_ = true;
        zqc_engine_finish_recv(engine_);
        inEngine_ = false;
        afterEngine();
      });
  if (!l->socket || !l->socket->ConnectTo(reinterpret_cast<sockaddr*>(&peer), peerLen)) {
    VELA_LOG(WARNING) << "quic client: no UDP socket for " << options.host;
    fail(*l, ConnectFailure::kOther);
    eraseLater(id);
    return;
  }
  // Only notes the refusal. If it surfaces in a send made by the engine, afterEngine() returns at
  // once and the sweep after that engine call acts on it; if it surfaces while reading, the sweep
  // happens right here.
  l->socket->SetSocketError([this, l](int) {
    l->refused = true;
    afterEngine();
  });

  // server_name changes the name that is verified and used in the key, not the address the
  // datagrams go to.
  const std::string name = options.server_name.empty() ? options.host : options.server_name;
  l->serverKey = serverKey(options, name);
  // A copy, because the pointers set below must stay valid through zqc_connect() even if a
  // callback replaces the table entry. A server not seen before gets an empty entry, and the
  // connection starts with a full handshake.
  const Resumption stored = resumption_[l->serverKey];
  zqc_conn_settings_t settings = zqc_conn_get_settings_template(0);
  zqc_tls_conn_config_t cc{};
  cc.verify_flag = ZQC_TLS_VERIFY_PEER;
  cc.hostname = name.c_str();
  if (!stored.session.empty()) {
    cc.session_data = stored.session.data();
    cc.session_len = stored.session.size();
  }
  if (!stored.params.empty()) {
    cc.trans_params = reinterpret_cast<const uint8_t*>(stored.params.data());
    cc.trans_params_len = stored.params.size();
  }
  inEngine_ = true;
  // `l` becomes the user data of the connection and its socket callbacks, so the socket and the
  // server key have to be in place before this call.
  const zqc_cid_t* cid = zqc_connect(
      engine_, &settings, stored.token.empty() ? nullptr : reinterpret_cast<const uint8_t*>(stored.token.data()),
      uint32_t(stored.token.size()), name.c_str(), 0, &cc, reinterpret_cast<sockaddr*>(&peer), peerLen, kAlpn, l);
  inEngine_ = false;
  if (!cid) {
    VELA_LOG(WARNING) << "quic client: connect to " << options.host << " refused by the engine";
    fail(*l, ConnectFailure::kOther);
    eraseLater(id);
    return;
  }
  // Copied, since the returned id belongs to the engine.
  l->cid = *cid;
  afterEngine();
}

void QuicEntity::write(uint64_t id, std::string bytes) {
  QuicLink* l = link(id);
  if (!l || l->ended) return;
  // New bytes go behind what the stream has not taken yet, which keeps the order of the writes.
  // Without a stream flush() sends nothing and they simply stay here.
  if (l->out.empty()) {
    l->out = std::move(bytes);
    l->outOff = 0;
  } else {
    l->out.append(bytes);
  }
  flush(*l);
  afterEngine();
}

void QuicEntity::flush(QuicLink& l) {
  // A send runs the engine, whose write notification must not send the same
  // bytes again from inside.
  if (l.flushing) {
    l.writable = true;
    return;
  }
  // Sends from outOff until the buffer is empty or the stream is full. With 100000 bytes of which
  // the stream takes 60000, outOff becomes 60000 and the next round offers the remaining 40000.
  // The stream is tested each round because onStreamClose() may clear it during a send.
  l.flushing = true;
  int blockedRetries = 0;
  while (l.stream && l.outOff < l.out.size()) {
    const size_t left = l.out.size() - l.outOff;
    // Cleared before each send, so that a true value afterwards means the notification came during
    // this very send.
    l.writable = false;
    inEngine_ = true;
    const ssize_t n = zqc_stream_send(l.stream, reinterpret_cast<const uint8_t*>(l.out.data()) + l.outOff, left, 0);
    inEngine_ = false;
    // At most four blocked sends in a row: the first three try again if `writable` was set, the
    // fourth gives up. Any progress resets the count.
    if (n == ZQC_EAGAIN) {
      // The engine may have made room while it ran inside this send, and its
      // write notification came in here: try again (a few times) rather than
      // wait for a notification that already happened.
      if (l.writable && ++blockedRetries < 4) continue;
      break;  // resumed by the next write notification
    }
    blockedRetries = 0;
    if (n < 0) {
      VELA_LOG(WARNING) << "quic client: stream send failed: " << n;
      // The early return skips the reset below. The error is reported before the close, so that
      // onClose() finds the link ended and does not report a second outcome.
      l.flushing = false;
      closed(l, CloseReason::kError);
      if (zqc_conn_close(engine_, &l.cid) == ZQC_ECONN_NFOUND) release(l);
      return;
    }
    // No progress and no error: another round could repeat this forever.
    if (n == 0) break;
    l.outOff += size_t(n);
  }
  l.flushing = false;
  // The sent prefix is cut off only beyond 1 MiB, so that not every partial send moves the rest of
  // the buffer. At 1500000 of 4000000 bytes the last 2500000 move to the front; at 500000 nothing
  // moves.
  if (l.outOff == l.out.size()) {
    l.out.clear();
    l.outOff = 0;
  } else if (l.outOff > (1u << 20)) {
    l.out.erase(0, l.outOff);
    l.outOff = 0;
  }
}

void QuicEntity::closeLink(uint64_t id, bool abort) {
  QuicLink* l = link(id);
  if (!l || l->released) return;
  // Set before the engine is called: a close asked for from this side produces no report to the
  // owner. Bytes still in `out` are discarded, while those the stream took may still be delivered.
  l->ended = true;
  l->out.clear();
  l->outOff = 0;
  if (abort) {
    // Nobody waits for the peer's answer: the socket goes now.
    l->socket.reset();
  }
  if (!engine_) return;
  // An orderly close first delivers what the stream already took (a close
  // frame of the protocol above, say); the engine bounds the wait.
  if (!abort && l->conn) l->conn->conn_settings.linger_on = 1;
  inEngine_ = true;
  const int r = zqc_conn_close(engine_, &l->cid);
  inEngine_ = false;
  // -608: the engine has no such connection (any more).
  if (r == ZQC_ECONN_NFOUND) release(*l);
  afterEngine();
}

void QuicEntity::dropLink(uint64_t id) {
  QuicLink* l = link(id);
  if (!l) return;
  // Only the owner goes now. The link stays in the table until the engine releases it, since the
  // engine still uses it as user data.
  l->owner.reset();
  closeLink(id, false);
}

void QuicEntity::ping(uint64_t id) {
  QuicLink* l = link(id);
  // A ping before the handshake or after the end is skipped silently, and no pong follows.
  if (!l || l->ended || !l->up || !engine_) return;
  inEngine_ = true;
  zqc_conn_send_ping(engine_, &l->cid, nullptr);
  inEngine_ = false;
  afterEngine();
}

void QuicEntity::afterEngine() {
  if (inEngine_) return;
  // One engine pass can change any connection, so all are checked. The loop is sound only because
  // check() and what it calls erase links through posted tasks, never directly.
  for (auto& [id, l] : links_) check(*l);
}

// Reports an end the engine decided on before it notifies the close.
void QuicEntity::check(QuicLink& l) {
  if (l.ended) return;
  // A refusal counts only while connecting. The socket goes in a later task, as this may be
  // running inside one of its callbacks, and fail() comes before the close so that onClose() adds
  // no report.
  if (l.refused && l.connecting) {
    fail(l, ConnectFailure::kRefused);
    dropSocketLater(l.id);
    if (engine_ && zqc_conn_close(engine_, &l.cid) == ZQC_ECONN_NFOUND) release(l);
    return;
  }
  if (!l.conn || l.conn->conn_state < ZQC_CONN_STATE_CLOSING) return;
  // While connecting, 0x12a gives kTls and 0x0a gives kProtocol. Once up, a close with
  // conn_close_recv_time set gives kPeer for code 0 or anything above 0x1ff, such as 0x200; 0x0a
  // gives kError, and so does any code when that time is zero.
  const uint64_t err = l.conn->conn_err;
  if (l.connecting) {
    fail(l, err >= kCryptoErrorFirst && err <= kCryptoErrorLast ? ConnectFailure::kTls : ConnectFailure::kProtocol);
  } else {
    closed(l, l.conn->conn_close_recv_time && (err == 0 || err > kCryptoErrorLast) ? CloseReason::kPeer
                                                                                    : CloseReason::kError);
  }
}

void QuicEntity::fail(QuicLink& l, ConnectFailure failure) {
  if (l.ended) return;
  auto conn = owner(l);
  // Set before the owner is told, so that anything its handler triggers finds the link ended and
  // cannot cause a second report.
  l.ended = true;
  l.connecting = false;
  if (conn) conn->linkFailed(failure);
}

void QuicEntity::closed(QuicLink& l, CloseReason reason) {
  if (l.ended) return;
  auto conn = owner(l);
  l.ended = true;
  if (conn) conn->linkClosed(reason);
}

// The engine let go of the connection: the link goes after this task.
void QuicEntity::release(QuicLink& l) {
  if (l.released) return;
  l.released = true;
  // Both pointers belong to the engine and are invalid after close_notify.
  l.conn = nullptr;
  l.stream = nullptr;
  eraseLater(l.id);
}

// A socket goes outside its own callbacks.
void QuicEntity::dropSocketLater(uint64_t id) {
  std::weak_ptr<QuicEntity> weak = weak_from_this();
  worker_->post([weak, id] {
    if (auto self = weak.lock()) {
      if (QuicLink* l = self->link(id)) l->socket.reset();
    }
  });
}

// Posted because engine or socket code further up the stack may still use the link. Asking twice
// is harmless: the second erase finds no such id.
void QuicEntity::eraseLater(uint64_t id) {
  std::weak_ptr<QuicEntity> weak = weak_from_this();
  worker_->post([weak, id] {
    if (auto self = weak.lock()) self->links_.erase(id);
  });
}

int QuicEntity::onCreate(zqc_conn_t* c, const zqc_cid_t*, void* user, void*) {
  if (QuicLink* l = linkOf(user)) l->conn = c;
  return 0;
}

int QuicEntity::onClose(zqc_conn_t* c, const zqc_cid_t*, void* user, void*) {
  QuicLink* l = linkOf(user);
  if (!l) return 0;
  auto* e = entityOf(c->engine->user_data);
  if (!l->ended) {
    // check() goes first because it can read a precise reason from the connection. The general
    // reasons below apply only if it reported nothing, as fail() and closed() ignore a link that
    // has ended.
    e->check(*l);
    if (l->connecting) {
      e->fail(*l, ConnectFailure::kProtocol);
    } else {
      e->closed(*l, CloseReason::kError);
    }
  }
  e->release(*l);
  return 0;
}

void QuicEntity::onHandshake(zqc_conn_t* c, void* user, void*) {
  QuicLink* l = linkOf(user);
  if (!l || l->ended) return;
  auto* e = entityOf(c->engine->user_data);
  // The client opens the one stream. It gets the link as user data, which is why the stream
  // callbacks can use linkOf() as well.
  l->stream = zqc_stream_create(e->engine_, &l->cid, nullptr, l);
  if (!l->stream) {
    e->fail(*l, ConnectFailure::kOther);
    zqc_conn_close(e->engine_, &l->cid);
    return;
  }
  l->connecting = false;
  l->up = true;
  const bool resumed = c->tls && c->tls->api && c->tls->api->conn_session_reused(c->tls->ssl) == 1;
  if (auto conn = e->owner(*l)) conn->linkOpened(resumed);
}

void QuicEntity::onPingAcked(zqc_conn_t*, const zqc_cid_t*, void*, void* user, void*) {
  QuicLink* l = linkOf(user);
  if (!l || l->ended) return;
  if (auto conn = l->owner.lock()) conn->linkPong();
}

// Reads all there is and hands it over as one event: 150000 waiting bytes may come as 65536, 65536
// and 18928, followed by a negative result that ends the loop. An ended link is still read empty,
// but its bytes are dropped.
int QuicEntity::onStreamRead(zqc_stream_t* s, void* user) {
  QuicLink* l = linkOf(user);
  if (!l) return 0;
  std::string bytes;
  uint8_t buf[65536];
  for (;;) {
    int fin = 0;
    const ssize_t n = zqc_stream_recv(s, buf, sizeof buf, &fin);
    if (n < 0) break;  // -610: nothing more for now
    bytes.append(reinterpret_cast<const char*>(buf), size_t(n));
    if (fin || n == 0) break;
  }
  if (!bytes.empty() && !l->ended) {
    if (auto conn = l->owner.lock()) conn->linkData(std::move(bytes));
  }
  return 0;
}

int QuicEntity::onStreamWrite(zqc_stream_t* s, void* user) {
  QuicLink* l = linkOf(user);
  // Acts only for the stream the link has recorded. Called from inside a send, flush() just notes
  // the notification and returns.
  if (!l || l->stream != s || l->ended) return 0;
  auto* e = l->entity;
  e->flush(*l);
  return 0;
}

int QuicEntity::onStreamClose(zqc_stream_t* s, void* user) {
  QuicLink* l = linkOf(user);
  if (l && l->stream == s) l->stream = nullptr;
  return 0;
}

namespace {

// Connections share the entity and may outlive the client, so the destructor shuts it down
// explicitly instead of relying on the last reference.
class QuicClient final : public IClient {
 public:
  explicit QuicClient(std::shared_ptr<QuicEntity> entity) : entity_(std::move(entity)) {}
  ~QuicClient() override {
    auto entity = entity_;
    // If the worker cannot run the task, the shutdown runs on the calling thread.
    if (entity->worker().sync([entity] { entity->shutdown(); }) != 0) entity->shutdown();
  }

  std::shared_ptr<IConnection> createConnection(const ConnectOptions& options,
                                                std::weak_ptr<IConnectionHandler> handler) override {
    // Invalid options give null here and no event later. A keepalive interval of 1000 with 0
    // misses is rejected; with interval 0 the number of misses does not matter.
    if (options.host.empty() || options.port == 0 || options.connect_timeout_ms == 0 ||
        (options.keepalive_interval_ms > 0 && options.keepalive_misses == 0)) {
      return nullptr;
    }
    return ConnectionCore::create<QuicConnection>(entity_, options, std::move(handler));
  }

  TransportKind kind() const override { return TransportKind::kQuic; }
  WorkerThread& worker() override { return entity_->worker(); }

 private:
  const std::shared_ptr<QuicEntity> entity_;
};

}  // namespace

std::unique_ptr<IClient> createQuicClient(std::shared_ptr<WorkerThread> worker, const QuicClientOptions& options) {
  // The engine is made on the worker: it must be running.
  if (!worker || !worker->running()) return nullptr;
  auto entity = std::make_shared<QuicEntity>(worker, options);
  bool ok = false;
  // sync() waits for the task, so capturing locals by reference works. After a failed init() the
  // timer still exists and is taken down on its own thread where possible.
  if (worker->sync([&] { ok = entity->init(); }) != 0 || !ok) {
    if (worker->sync([&] { entity->shutdown(); }) != 0) entity->shutdown();
    return nullptr;
  }
  return std::make_unique<QuicClient>(std::move(entity));
}

bool quicSessionResumed(const IConnection& connection) {
  const auto* quic = dynamic_cast<const QuicConnection*>(&connection);
  return quic && quic->resumed();
}

}  // namespace mvx_common
