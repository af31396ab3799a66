// An independent QUIC peer for interoperability tests, on Debian's ngtcp2
// with its GnuTLS crypto helper: an echo server and a client that sends a
// payload and checks its echo. Both speak ALPN "channel-interop" and write one
// JSON object per line on stdout; the server also takes commands on stdin
// ("close <code>", "key_update", "datagram <text>", "stats", "quit").
// For benchmarks: --cc picks the congestion controller, a --sink server
// counts stream data instead of echoing it (answering with an empty FIN),
// and a client with --until-confirmed reports the handshake's confirmation;
// a client with --trace writes its sender's window, bytes in flight and PTO
// count to stderr whenever they move (ngtcp2_conn_get_conn_stat).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/quic_peer/payload_pattern.h"

namespace {

// The array carries a terminating NUL that must stay off the wire, so SetupTls passes sizeof minus
// one.
constexpr char kAlpn[] = "channel-interop";
// Packets with a short header don't state the length of their connection ID, so OnDatagram has to
// supply it when decoding. The IDs handed out in StartClient and Accept must therefore have this
// same length.
constexpr size_t kScidLen = 16;
// QUIC runs on TLS 1.3 alone and forbids TLS's middlebox compatibility mode, hence the single
// version and the last switch.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 takes its timestamps in nanoseconds. The ones given to it and the deadlines kept here all
// come from this clock, so they can be compared directly, and a change of wall time doesn't
// disturb them.
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Byte i of a payload the client sends and expects back.
using vela::testing::PatternAt;
using vela::testing::PatternByte;

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

// One status line: Emit("handshake", "\"id\":1,...") → {"event":"handshake",...}
void Emit(const char* event, const char* fmt = nullptr, ...) {
  // The formatted fields go in as they are, so callers must pass text from outside through
  // JsonEscape first.
  std::string line = std::string("{\"event\":\"") + event + "\"";
  if (fmt) {
    char body[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(body, sizeof body, fmt, ap);
    va_end(ap);
    line += ",";
    line += body;
  }
  line += "}\n";
  fputs(line.c_str(), stdout);
  // A stdout that is a pipe is fully buffered; without the flush a driver waiting for an event
  // would not see it until much later.
  fflush(stdout);
}

// Filled once by main and copied into Peer. One structure serves both roles, and a few fields mean
// different things to a server and a client.
struct Options {
  bool server = false;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string cert, key, ca;
  std::string server_name;  // client: SNI (unless an address) and the name verified
  uint64_t payload = 0;
  int64_t close_code = 0;
  // Keeps the client from closing after its results are in; the run then ends through the peer's
  // close, the idle timeout or the client's deadline.
  bool wait_peer_close = false;
  // The default is a threshold no connection reaches, so automatic key updates are off.
  uint64_t key_update_after = UINT64_MAX;  // stream bytes received before a key update
  // The default of -1 leaves the datagram transport parameter out altogether. On a client 0
  // announces support but sends none.
  int datagrams = -1;                      // client: count to send; server: >=0 enables
  uint64_t cid_limit = 8;
  uint64_t idle_timeout_ms = 30000;
  // Enforced on the client only; a server runs until it is told to quit or its stdin closes.
  uint64_t timeout_ms = 20000;
  bool log = false;
  ngtcp2_cc_algo cc = NGTCP2_CC_ALGO_CUBIC;
  bool sink = false;             // server: count stream data, echo only the FIN;
                                 // client: expect that empty echo
  bool until_confirmed = false;  // client: close only once the handshake is confirmed
  bool commands = false;         // client: take stdin commands too ("stats", "quit")
  bool trace = false;            // client: a stderr line per change of window or PTO count
};

// Process CPU time and resident memory, for benchmarks.
std::string UsageFields() {
  // Gathers CPU times from getrusage and current resident memory from /proc, and returns JSON
  // fields without braces, ready to be placed inside an event.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  long rss_pages = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    long size = 0;
    // The second field of statm is the resident size in pages. With 4096-byte pages, 2560 pages
    // are reported as 2560 * 4 = 10240 kB. A failed parse gives 0 rather than a half-read value.
    if (fscanf(f, "%ld %ld", &size, &rss_pages) != 2) rss_pages = 0;
    fclose(f);
  }
  char buf[256];
  snprintf(buf, sizeof buf, "\"user_ms\":%.3f,\"sys_ms\":%.3f,\"rss_kb\":%ld,\"maxrss_kb\":%ld",
           ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3,
           ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3,
           rss_pages * (sysconf(_SC_PAGESIZE) / 1024), ru.ru_maxrss);
  return buf;
}

// Send and receive bookkeeping of one stream. On the send side chunk_base <= acked <= sent <=
// queued holds, and chunk_base plus the sizes of the remaining chunks equals queued. Append and
// TopUp add at the back, Peer::Write advances sent, and Acked frees from the front.
struct StreamState {
  // Data handed to ngtcp2 must stay put until acknowledged: chunks never move.
  std::deque<std::unique_ptr<std::string>> chunks;
  uint64_t chunk_base = 0;  // stream offset of chunks.front()
  uint64_t queued = 0;      // bytes appended
  uint64_t sent = 0;        // bytes accepted by ngtcp2
  uint64_t acked = 0;
  uint64_t source_left = 0;  // client: pattern bytes not yet generated
  // Says that nothing more will be appended, so the FIN may follow the last queued byte. The
  // server sets it on the peer's FIN, the client when its payload is fully generated.
  bool fin_pending = false;
  bool fin_sent = false;
  uint64_t received = 0;
  bool fin_received = false;
  // Takes the stream out of selection after a refused write, so the other streams get their turn.
  // Peer::Write clears it at the start of a pass, and so does new flow control credit.
  bool blocked = false;

  // Copies the bytes, because the buffer ngtcp2 passes to a callback is valid only during that
  // call. A frame with nothing but a FIN has length 0 and adds no empty chunk.
  void Append(const uint8_t* data, size_t len) {
    if (len == 0) return;
    chunks.push_back(std::make_unique<std::string>(reinterpret_cast<const char*>(data), len));
    queued += len;
  }
  // Generates the client's payload in pieces, so a large one isn't held in memory as a whole. It
  // refills while less than 4 MiB is unacknowledged; as the test comes before the append, the last
  // chunk may go past that mark. On a server source_left stays 0 and this does nothing.
  void TopUp() {
    while (source_left > 0 && queued - acked < (4u << 20)) {
      size_t n = size_t(std::min<uint64_t>(source_left, vela::testing::kPatternWindow));
      // The pattern is taken at the stream offset the chunk will have, the same offset by which
      // OnRecvStreamData checks the echo.
      auto chunk = std::make_unique<std::string>(reinterpret_cast<const char*>(PatternAt(queued)), n);
      chunks.push_back(std::move(chunk));
      queued += n;
      source_left -= n;
      if (source_left == 0) fin_pending = true;
    }
  }
  // Frees whole chunks only. With chunks of 100 and 50 bytes from offset 0, an acknowledgement up
  // to 120 frees the first and moves chunk_base to 100; the second stays until 150, since ngtcp2
  // may still resend from it.
  void Acked(uint64_t upto) {
    acked = std::max(acked, upto);
    while (!chunks.empty() && chunk_base + chunks.front()->size() <= acked) {
      chunk_base += chunks.front()->size();
      chunks.pop_front();
    }
  }
  // The second condition covers a stream whose data is all sent, or which had none, but whose FIN
  // still has to go out.
  bool WantsWrite() const { return !blocked && (sent < queued || (fin_pending && !fin_sent)); }
};

class Peer;

// Everything belonging to one connection. ngtcp2 keeps its address as user data and GnuTLS keeps
// the address of ref, so a Conn must not move once set up; Peer holds it through a unique_ptr for
// that reason.
struct Conn {
  Peer* peer = nullptr;
  int id = 0;
  ngtcp2_conn* conn = nullptr;
  uint64_t traced_cwnd = 0;  // --trace: the window and PTO count of the last trace line
  size_t traced_pto = 0;
  gnutls_session_t tls = nullptr;
  // Lets the crypto helper get from a GnuTLS session back to the ngtcp2 connection, by way of
  // Peer::GetConn.
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{}, remote{};
  socklen_t local_len = 0, remote_len = 0;
  std::map<int64_t, StreamState> streams;
  std::vector<std::string> scids;  // server: keys in the connection map
  // Filled by the server's echo, by the client's own datagrams and by the stdin command; emptied
  // by Peer::Write once the handshake is complete.
  std::deque<std::string> datagrams_out;
  uint64_t next_dgram_id = 0;
  std::string verify_name;
  bool handshake_done = false;
  bool confirmed = false;
  bool closing = false;  // we sent CONNECTION_CLOSE
  // Set by Peer::Drop. The object itself stays until the end of the pass in Peer::Run, because
  // functions further up the stack may still be using it.
  bool dead = false;
  // The packet with our CONNECTION_CLOSE, kept so that Peer::Feed can repeat it to a peer that
  // goes on sending.
  std::string close_pkt;
  uint64_t close_deadline = 0;
  uint64_t last_close_resend = 0;
  // Counts over all streams of the connection; both the key update threshold and the stats command
  // use it.
  uint64_t bytes_received = 0;
  bool key_update_started = false;
  // client
  int64_t payload_stream = -1;
  uint64_t echo_received = 0;
  bool echo_ok = true;
  bool echo_done = false;
  // A nonzero dgram_sent also tells ClientProgress that the datagrams have already been queued.
  int dgram_sent = 0, dgram_received = 0;
  uint64_t handshake_ns = 0;
  uint64_t start_ns = 0;
  uint64_t first_byte_ns = 0;  // sink: first stream byte

  // The ngtcp2 connection goes first, while the TLS session and the stream chunks it refers to
  // still exist; the members are destroyed after this body.
  ~Conn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

// Owns the UDP socket, the TLS credentials and the connections, and drives them from a single
// thread. Run polls, OnDatagram finds the connection for a packet, Feed passes it to ngtcp2, and
// the static callbacks update the Conn. Replies aren't sent from the callbacks: they queue data
// that Write sends later in the same pass.
class Peer {
 public:
  explicit Peer(Options o) : o_(std::move(o)) {}
  ~Peer() {
    // The TLS sessions refer to the shared credentials, so they must be gone before the
    // credentials are freed.
    conns_.clear();
    if (cred_) gnutls_certificate_free_credentials(cred_);
    if (fd_ >= 0) close(fd_);
  }
  int Run();

  // ngtcp2 callbacks
  static int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t offset,
                              const uint8_t* data, size_t len, void* user, void*);
  static int OnAckedStreamDataOffset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len,
                                     void* user, void*);
  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* user,
                           void*);
  static int OnHandshakeCompleted(ngtcp2_conn*, void* user);
  static int OnHandshakeConfirmed(ngtcp2_conn*, void* user);
  static int OnRecvDatagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t len,
                            void* user);
  static int OnDcidStatus(ngtcp2_conn*, int type, uint64_t seq, const ngtcp2_cid* cid,
                          const uint8_t* token, void* user);
  static int OnRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int OnGetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                  void* user);
  static int OnUpdateKey(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
                         ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                         ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                         const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                         size_t secretlen, void* user);
  static int OnExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*);
  static void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    // ngtcp2 gives this callback no way to report failure, hence no return value.
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->conn;
  }
  // Log lines go to stderr, so they don't mix with the JSON on stdout. ngtcp2 passes them without
  // a line end, which is added here.
  static void LogPrintf(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
  }

 private:
  bool Setup();
  void Callbacks(ngtcp2_callbacks* cb);
  void Settings(ngtcp2_settings* s);
  void Params(ngtcp2_transport_params* p);
  bool SetupTls(Conn* c);
  Conn* StartClient();
  void OnDatagram(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromlen);
  Conn* Accept(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromlen);
  void Feed(Conn* c, const uint8_t* data, size_t len, const sockaddr_storage& from,
            socklen_t fromlen);
  void Write(Conn* c);
  void Send(Conn* c, const uint8_t* data, size_t len);
  void CloseConn(Conn* c, const ngtcp2_connection_close_error& ccerr, const char* by);
  void CloseApp(Conn* c, uint64_t code);
  void Fail(Conn* c, int rv, const char* stage);
  void Timers(Conn* c);
  void Command(const std::string& line);
  void ClientProgress(Conn* c);
  void MaybeKeyUpdate(Conn* c);
  void Drop(Conn* c);
  void Trace(Conn* c);

  Options o_;
  int fd_ = -1;
  // The address getsockname reports after bind or connect, so it has the real port even when 0 was
  // requested.
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage server_addr_{};
  socklen_t server_addr_len_ = 0;
  gnutls_certificate_credentials_t cred_ = nullptr;
  // Owns the connections. On a client it holds at most one.
  std::vector<std::unique_ptr<Conn>> conns_;
  // Server only: finds a connection by a connection ID that packets may carry as destination.
  // Several keys lead to the same Conn, and the pointers don't own it, so Drop must remove them
  // before the Conn is destroyed.
  std::map<std::string, Conn*> by_cid_;
  // Random for each run. Reset tokens are derived from it and the connection ID, so it must not
  // change while connections exist.
  uint8_t reset_secret_[32];
  int next_id_ = 1;
  bool quit_ = false;
  uint64_t trace_start_ns_ = 0;
  // Starts as failure: a client that ends before ClientProgress reaches its verdict exits with 1.
  int exit_code_ = 1;
  // Holds the start of a command line whose newline hasn't been read yet.
  std::string stdin_buf_;
};

Conn* Of(void* user) { return static_cast<Conn*>(user); }
// Connection IDs are arbitrary bytes that may include zeros, so the length is passed explicitly.
std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Takes stream data as ngtcp2 delivers it, in order. A server queues it for the echo or only
// counts it, while a client checks it against the pattern. Either way the data is consumed before
// returning.
int Peer::OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t offset,
                           const uint8_t* data, size_t len, void* user, void*) {
  Conn* c = Of(user);
  // The first data on a stream opened by the peer creates its state here.
  StreamState& s = c->streams[sid];
  c->bytes_received += len;
  s.received += len;
  if (c->peer->o_.server) {
    // 0 stands for "no data yet", so this records the first arrival and the stats command skips
    // connections without one.
    if (c->first_byte_ns == 0 && len > 0) c->first_byte_ns = NowNs();
    if (!c->peer->o_.sink) s.Append(data, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      // With --sink nothing was appended, so this makes Write send an empty FIN as the answer.
      s.fin_pending = true;
      s.fin_received = true;
      Emit("stream_fin", "\"id\":%d,\"stream\":%lld,\"bytes\":%llu", c->id, (long long)sid,
           (unsigned long long)s.received);
      if (c->peer->o_.sink) {
        // The time runs from the connection's first stream byte to this FIN; a stream that brought
        // only a FIN on a fresh connection reports 0.
        Emit("sink_done", "\"id\":%d,\"bytes\":%llu,\"ms\":%.3f", c->id,
             (unsigned long long)s.received,
             c->first_byte_ns ? (NowNs() - c->first_byte_ns) / 1e6 : 0.0);
      }
    }
  } else if (sid == c->payload_stream) {
    // Compares by stream offset, so the result doesn't depend on how the data was split into
    // calls. After one mismatch the check stops, which limits the report to one line.
    for (size_t i = 0; i < len && c->echo_ok; ++i) {
      if (data[i] != PatternByte(offset + i)) {
        c->echo_ok = false;
        Emit("echo_mismatch", "\"offset\":%llu", (unsigned long long)(offset + i));
      }
    }
    c->echo_received += len;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  }
  // Gives the peer back the credit for the consumed bytes, on the stream and on the connection.
  // Without both calls a sender would stall at the initial limits set in Params, 4 MiB per stream
  // and 16 MiB in total.
  ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

int Peer::OnAckedStreamDataOffset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len,
                                  void* user, void*) {
  auto it = Of(user)->streams.find(sid);
  // The callback reports a range, and its end is the new acknowledged offset: offset 1000 with
  // length 200 means everything below 1200.
  if (it != Of(user)->streams.end()) it->second.Acked(offset + len);
  return 0;
}

int Peer::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* user,
                        void*) {
  Conn* c = Of(user);
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET && code != 0) {
    Emit("stream_reset", "\"id\":%d,\"stream\":%lld,\"code\":%llu", c->id, (long long)sid,
         (unsigned long long)code);
  }
  // The client keeps the state, because ClientProgress still reads fin_received after the stream
  // has closed.
  if (c->peer->o_.server) c->streams.erase(sid);
  return 0;
}

int Peer::OnHandshakeCompleted(ngtcp2_conn*, void* user) {
  Conn* c = Of(user);
  c->handshake_done = true;
  c->handshake_ns = NowNs();
  // A server's handshake counts as confirmed as soon as it completes. A client has to wait for the
  // server's HANDSHAKE_DONE, which arrives through OnHandshakeConfirmed.
  if (c->peer->o_.server) c->confirmed = true;
  gnutls_datum_t alpn{};
  std::string selected;
  // If no protocol was selected the name stays empty and is reported that way.
  if (gnutls_alpn_get_selected_protocol(c->tls, &alpn) == 0)
    selected.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  Emit("handshake", "\"id\":%d,\"alpn\":\"%s\",\"ms\":%.3f", c->id, JsonEscape(selected).c_str(),
       (c->handshake_ns - c->start_ns) / 1e6);
  return 0;
}

int Peer::OnHandshakeConfirmed(ngtcp2_conn*, void* user) {
  Conn* c = Of(user);
  c->confirmed = true;
  if (c->peer->o_.until_confirmed) {
    Emit("confirmed", "\"id\":%d,\"ms\":%.3f", c->id, (NowNs() - c->start_ns) / 1e6);
  }
  return 0;
}

// The server queues a copy to be echoed by the next Write. The client counts arrivals and doesn't
// compare contents.
int Peer::OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  Conn* c = Of(user);
  if (c->peer->o_.server) {
    Emit("datagram", "\"id\":%d,\"bytes\":%zu", c->id, len);
    c->datagrams_out.emplace_back(reinterpret_cast<const char*>(data), len);
  } else {
    ++c->dgram_received;
  }
  return 0;
}

int Peer::OnDcidStatus(ngtcp2_conn*, int type, uint64_t seq, const ngtcp2_cid*, const uint8_t*,
                       void* user) {
  Emit("dcid", "\"id\":%d,\"type\":\"%s\",\"seq\":%llu", Of(user)->id,
       type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE ? "activate" : "deactivate",
       (unsigned long long)seq);
  return 0;
}

// ngtcp2 calls this when one of our own connection IDs is retired. The server must forget it in
// both the map and the connection's key list.
int Peer::OnRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  Conn* c = Of(user);
  Emit("scid_retired", "\"id\":%d", c->id);
  std::string key = CidKey(cid->data, cid->datalen);
  if (c->peer->o_.server) {
    c->peer->by_cid_.erase(key);
    c->scids.erase(std::remove(c->scids.begin(), c->scids.end(), key), c->scids.end());
  }
  return 0;
}

// Supplies a further connection ID for the peer to use, of the length ngtcp2 asks for. The server
// has to register it at once, or packets sent to the new ID would be taken for a new connection.
int Peer::OnGetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                               void* user) {
  Conn* c = Of(user);
  uint8_t data[NGTCP2_MAX_CIDLEN];
  gnutls_rnd(GNUTLS_RND_RANDOM, data, len);
  ngtcp2_cid_init(cid, data, len);
  // Uses the same secret as the token in Accept, so a token can be computed again from the ID
  // alone.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->peer->reset_secret_,
                                                   sizeof c->peer->reset_secret_, cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (c->peer->o_.server) {
    std::string key = CidKey(data, len);
    c->peer->by_cid_[key] = c;
    c->scids.push_back(key);
  }
  return 0;
}

int Peer::OnUpdateKey(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
                      ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                      ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                      const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                      size_t secretlen, void* user) {
  // Reports that ngtcp2 asks for the next generation of keys, then leaves deriving them to the
  // crypto helper, whose result is returned unchanged.
  Emit("key_update", "\"id\":%d", Of(user)->id);
  return ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx,
                                     tx_iv, current_rx_secret, current_tx_secret, secretlen,
                                     user);
}

// The peer has raised the stream's limit, so Write may select it again.
int Peer::OnExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
  auto it = Of(user)->streams.find(sid);
  if (it != Of(user)->streams.end()) it->second.blocked = false;
  return 0;
}

void Peer::Callbacks(ngtcp2_callbacks* cb) {
  // A null entry tells ngtcp2 that the callback isn't provided, so the ones not set below must be
  // zero.
  memset(cb, 0, sizeof *cb);
  if (o_.server) {
    // The two roles derive their Initial keys at different moments: a server from the first packet
    // it receives, a client before it sends one. Retry and confirmation concern the client alone.
    cb->recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb->client_initial = ngtcp2_crypto_client_initial_cb;
    cb->recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb->handshake_confirmed = OnHandshakeConfirmed;
  }
  cb->recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb->encrypt = ngtcp2_crypto_encrypt_cb;
  cb->decrypt = ngtcp2_crypto_decrypt_cb;
  cb->hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb->update_key = OnUpdateKey;
  cb->delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb->delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb->get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb->version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb->rand = OnRand;
  cb->get_new_connection_id = OnGetNewConnectionId;
  cb->remove_connection_id = OnRemoveConnectionId;
  cb->handshake_completed = OnHandshakeCompleted;
  cb->recv_stream_data = OnRecvStreamData;
  cb->acked_stream_data_offset = OnAckedStreamDataOffset;
  cb->stream_close = OnStreamClose;
  cb->recv_datagram = OnRecvDatagram;
  cb->dcid_status = OnDcidStatus;
  cb->extend_max_stream_data = OnExtendMaxStreamData;
}

void Peer::Settings(ngtcp2_settings* s) {
  ngtcp2_settings_default(s);
  // ngtcp2 measures from this start value, so it has to come from the same clock as the later
  // calls.
  s->initial_ts = NowNs();
  // Upper bounds for the receive windows, which ngtcp2 may enlarge from the initial values in
  // Params as data flows.
  s->max_window = 64u << 20;
  s->max_stream_window = 32u << 20;
  s->cc_algo = o_.cc;
  if (o_.log) s->log_printf = LogPrintf;
}

// The limits announced to the peer, that is, what the peer may send to us.
void Peer::Params(ngtcp2_transport_params* p) {
  ngtcp2_transport_params_default(p);
  p->initial_max_streams_bidi = 100;
  p->initial_max_streams_uni = 3;
  // "Local" means streams this side opens, such as the client's payload stream, and "remote" those
  // the peer opens. Both are set because the two roles share this function.
  p->initial_max_stream_data_bidi_local = 4u << 20;
  p->initial_max_stream_data_bidi_remote = 4u << 20;
  p->initial_max_stream_data_uni = 4u << 20;
  p->initial_max_data = 16u << 20;
  // ngtcp2 counts durations in nanoseconds: 30000 ms become 30000 * 1000000.
  p->max_idle_timeout = o_.idle_timeout_ms * NGTCP2_MILLISECONDS;
  p->active_connection_id_limit = o_.cid_limit;
  // A nonzero value announces that datagrams are accepted; without it the peer may not send any.
  if (o_.datagrams >= 0) p->max_datagram_frame_size = 65535;
}

// Creates the TLS session and links it with the ngtcp2 connection in both directions. c->conn must
// already exist, so callers create that first. On failure the session, if made, is released by
// ~Conn.
bool Peer::SetupTls(Conn* c) {
  // QUIC doesn't use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  unsigned flags = (o_.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c->tls, flags) != 0) return false;
  int rv = o_.server ? ngtcp2_crypto_gnutls_configure_server_session(c->tls)
                     : ngtcp2_crypto_gnutls_configure_client_session(c->tls);
  if (rv != 0) return false;
  if (gnutls_priority_set_direct(c->tls, kPriority, nullptr) != 0) return false;
  if (gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred_) != 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                      unsigned(sizeof kAlpn - 1)};
  // "Mandatory" makes the handshake fail when the two sides have no common protocol.
  if (gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  if (!o_.server) {
    // GnuTLS keeps the pointer to the name for the session's lifetime.
    c->verify_name = o_.server_name.empty() ? o_.host : o_.server_name;
    const std::string& name = c->verify_name;
    // An in6_addr is large enough for either address family; only the success of parsing matters,
    // not its content.
    in6_addr a6;
    bool literal = inet_pton(AF_INET, name.c_str(), &a6) == 1 ||
                   inet_pton(AF_INET6, name.c_str(), &a6) == 1;
    // SNI carries DNS names, not addresses, so a literal is left out here. It is still the name
    // the certificate is checked against below.
    if (!literal &&
        gnutls_server_name_set(c->tls, GNUTLS_NAME_DNS, name.data(), name.size()) != 0)
      return false;
    // Chain and host name are checked during the handshake; a failure aborts it.
    gnutls_session_set_verify_cert(c->tls, name.c_str(), 0);
  }
  // The helper's callbacks receive a GnuTLS session and need the ngtcp2 connection. They read this
  // reference from the session pointer, and get_conn returns the conn stored in the Conn.
  c->ref.get_conn = GetConn;
  c->ref.user_data = c;
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  return true;
}

// Prepares what the connections share: secret, credentials, socket and addresses. Resources
// acquired before a failure are released by ~Peer.
bool Peer::Setup() {
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret_, sizeof reset_secret_);
  if (gnutls_certificate_allocate_credentials(&cred_) != 0) return false;
  if (o_.server) {
    if (o_.cert.empty() || o_.key.empty() ||
        gnutls_certificate_set_x509_key_file(cred_, o_.cert.c_str(), o_.key.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0) {
      Emit("error", "\"stage\":\"setup\",\"message\":\"cannot load certificate or key\"");
      return false;
    }
  } else {
    // Both calls return the number of certificates loaded or a negative error, so the test below
    // treats an empty trust store as a failure too.
    int n = o_.ca.empty() ? gnutls_certificate_set_x509_system_trust(cred_)
                          : gnutls_certificate_set_x509_trust_file(cred_, o_.ca.c_str(),
                                                                   GNUTLS_X509_FMT_PEM);
    if (n <= 0) {
      Emit("error", "\"stage\":\"setup\",\"message\":\"no trust anchors\"");
      return false;
    }
  }
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Accepts numeric addresses only, so no name lookup can delay or change the target.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  std::string port = std::to_string(o_.port);
  if (getaddrinfo(o_.host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    Emit("error", "\"stage\":\"setup\",\"message\":\"bad address\"");
    return false;
  }
  fd_ = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Asks for 4 MiB of buffer in each direction to absorb bursts. The results are not checked, as
  // the kernel may grant less and the program works with that.
  int big = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (res->ai_family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Connecting a UDP socket sends nothing. It fixes the client's destination, so that Send needs
  // no address, and limits reception to that peer.
  int rv = o_.server ? bind(fd_, res->ai_addr, res->ai_addrlen)
                     : connect(fd_, res->ai_addr, res->ai_addrlen);
  if (!o_.server) {
    // Copied now because the address list is freed just below.
    memcpy(&server_addr_, res->ai_addr, res->ai_addrlen);
    server_addr_len_ = res->ai_addrlen;
  }
  freeaddrinfo(res);
  if (fd_ < 0 || rv != 0) {
    Emit("error", "\"stage\":\"setup\",\"message\":\"%s\"", JsonEscape(strerror(errno)).c_str());
    return false;
  }
  // Needed even after a successful bind: it tells the server which port it got for 0 and the
  // client which local address the kernel chose.
  local_len_ = sizeof local_;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_);
  return true;
}

// Builds the client's single connection without sending anything; Run's first Write starts the
// handshake. Returns null after an error, and the unique_ptr then frees whatever was built.
Conn* Peer::StartClient() {
  auto c = std::make_unique<Conn>();
  c->peer = this;
  c->id = next_id_++;
  c->start_ns = NowNs();
  memcpy(&c->local, &local_, local_len_);
  c->local_len = local_len_;
  memcpy(&c->remote, &server_addr_, server_addr_len_);
  c->remote_len = server_addr_len_;
  // The destination ID is made up, since the server's own isn't known yet. QUIC requires it to be
  // unpredictable and at least 8 bytes long.
  uint8_t d[18], s[kScidLen];
  gnutls_rnd(GNUTLS_RND_RANDOM, d, sizeof d);
  gnutls_rnd(GNUTLS_RND_RANDOM, s, sizeof s);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, d, sizeof d);
  ngtcp2_cid_init(&scid, s, sizeof s);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},
                   {reinterpret_cast<sockaddr*>(&c->remote), c->remote_len},
                   nullptr};
  ngtcp2_callbacks cb;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Callbacks(&cb);
  Settings(&settings);
  Params(&params);
  // The raw pointer stays valid as user data when the unique_ptr moves into conns_, since the Conn
  // itself doesn't move.
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, c.get());
  if (rv != 0 || !SetupTls(c.get())) {
    Emit("error", "\"stage\":\"setup\",\"message\":\"client connection: %s\"",
         rv ? ngtcp2_strerror(rv) : "tls");
    return nullptr;
  }
  conns_.push_back(std::move(c));
  return conns_.back().get();
}

// Creates a server connection from a client's first packet. It uses only the header: OnDatagram
// afterwards feeds the same packet to the new connection, which then starts the handshake.
Conn* Peer::Accept(const uint8_t* data, size_t len, const sockaddr_storage& from,
                   socklen_t fromlen) {
  ngtcp2_pkt_hd hd;
  // Succeeds only for a packet that can open a connection. Others, such as late packets of a
  // connection already dropped, are ignored.
  int rv = ngtcp2_accept(&hd, data, len);
  if (rv != 0) {
    if (o_.log) fprintf(stderr, "not accepted: %s\n", ngtcp2_strerror(rv));
    return nullptr;
  }
  auto c = std::make_unique<Conn>();
  c->peer = this;
  c->id = next_id_++;
  c->start_ns = NowNs();
  memcpy(&c->local, &local_, local_len_);
  c->local_len = local_len_;
  memcpy(&c->remote, &from, fromlen);
  c->remote_len = fromlen;
  uint8_t s[kScidLen];
  gnutls_rnd(GNUTLS_RND_RANDOM, s, sizeof s);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, s, sizeof s);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},
                   {reinterpret_cast<sockaddr*>(&c->remote), c->remote_len},
                   nullptr};
  ngtcp2_callbacks cb;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Callbacks(&cb);
  Settings(&settings);
  Params(&params);
  // The server must repeat the destination ID of the client's first packet in its transport
  // parameters; the client compares it and aborts if it differs.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret_,
                                               sizeof reset_secret_, &scid);
  // The client's source ID becomes our destination ID, while scid is the one the client will
  // address from now on.
  rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0 || !SetupTls(c.get())) {
    Emit("error", "\"stage\":\"accept\",\"message\":\"%s\"", rv ? ngtcp2_strerror(rv) : "tls");
    return nullptr;
  }
  Emit("accepted", "\"id\":%d", c->id);
  std::string odcid = CidKey(hd.dcid.data, hd.dcid.datalen);
  std::string key = CidKey(s, sizeof s);
  // Until the client has seen our ID it goes on using the one it made up, for example when it
  // resends its first packet. Both must lead here, or such a packet would open a second
  // connection.
  by_cid_[odcid] = c.get();
  by_cid_[key] = c.get();
  c->scids.push_back(odcid);
  c->scids.push_back(key);
  conns_.push_back(std::move(c));
  return conns_.back().get();
}

// Finds the connection a packet belongs to. A client has just one, while a server looks up the
// destination ID and treats an unknown one as a possible new connection.
void Peer::OnDatagram(const uint8_t* data, size_t len, const sockaddr_storage& from,
                      socklen_t fromlen) {
  Conn* c = nullptr;
  if (!o_.server) {
    if (conns_.empty()) return;
    c = conns_.front().get();
  } else {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
    if (rv != 0) {
      if (o_.log) fprintf(stderr, "undecodable datagram: %s\n", ngtcp2_strerror(rv));
      return;  // unsupported version or garbage: no negotiation here
    }
    auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
    c = it != by_cid_.end() ? it->second : Accept(data, len, from, fromlen);
  }
  if (c && !c->dead) Feed(c, data, len, from, fromlen);
}

// Passes one datagram to ngtcp2, whose callbacks run inside the read call, and acts on the result:
// continue, drop the connection, or close it with an error.
void Peer::Feed(Conn* c, const uint8_t* data, size_t len, const sockaddr_storage& from,
                socklen_t fromlen) {
  if (c->closing) {
    uint64_t now = NowNs();
    // Answer packets in the closing period with the close, at most every 50 ms.
    if (!c->close_pkt.empty() && now - c->last_close_resend > 50000000ull) {
      c->last_close_resend = now;
      Send(c, reinterpret_cast<const uint8_t*>(c->close_pkt.data()), c->close_pkt.size());
    }
    return;
  }
  sockaddr_storage remote;
  // ngtcp2_path takes non-const addresses, so the sender's address is copied first.
  memcpy(&remote, &from, fromlen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},
                   {reinterpret_cast<sockaddr*>(&remote), fromlen},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, NowNs());
  if (rv == 0) {
    if (fromlen != c->remote_len || memcmp(&from, &c->remote, fromlen) != 0) {
      memcpy(&c->remote, &from, fromlen);
      c->remote_len = fromlen;
    }
    return;
  }
  // The peer has closed the connection. Nothing may be sent in the draining state, so the Conn is
  // dropped without an answer.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c->conn, &ccerr);
    // The reason comes with a length, not a terminator, and the pointer may be null when there is
    // none.
    std::string reason(reinterpret_cast<const char*>(ccerr.reason ? ccerr.reason : (const uint8_t*)""),
                       ccerr.reasonlen);
    Emit("closed",
         "\"id\":%d,\"by\":\"peer\",\"type\":\"%s\",\"code\":%llu,\"reason\":\"%s\"", c->id,
         ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application"
                                                                          : "transport",
         (unsigned long long)ccerr.error_code, JsonEscape(reason).c_str());
    Drop(c);
    return;
  }
  // ngtcp2 asks for the connection to be discarded, or for a Retry packet, which this server
  // doesn't send. Both end it without a closing packet or an event.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    Drop(c);
    return;
  }
  Fail(c, rv, "read");
}

// Reports a fatal ngtcp2 error and closes the connection with the matching transport code.
void Peer::Fail(Conn* c, int rv, const char* stage) {
  // Tells a certificate problem from other TLS failures: its bits say why verification failed.
  unsigned verify = c->tls ? gnutls_session_get_verify_cert_status(c->tls) : 0;
  Emit("error",
       "\"id\":%d,\"stage\":\"%s\",\"code\":%d,\"message\":\"%s\",\"tls_alert\":%d,"
       "\"verify_status\":%u",
       c->id, stage, rv, JsonEscape(ngtcp2_strerror(rv)).c_str(),
       int(ngtcp2_conn_get_tls_alert(c->conn)), verify);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // A TLS failure is sent as 0x100 plus the alert, so alert 42 (bad certificate) becomes code 298.
  // Other errors are mapped from the ngtcp2 code.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  // The word "error" keeps CloseConn from adding a "closed" event to the "error" event just
  // written.
  CloseConn(c, ccerr, "error");
}

void Peer::CloseApp(Conn* c, uint64_t code) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  CloseConn(c, ccerr, "local");
}

// Sends CONNECTION_CLOSE and starts the closing period, in which Feed merely repeats the packet
// and Timers waits for the deadline. A second call does nothing, so the first reason stands.
void Peer::CloseConn(Conn* c, const ngtcp2_connection_close_error& ccerr, const char* by) {
  if (c->closing || c->dead) return;
  c->closing = true;
  uint64_t now = NowNs();
  std::vector<uint8_t> buf(65536);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf.data(),
                                                      buf.size(), &ccerr, now);
  // If ngtcp2 produces no packet, close_pkt stays empty and Feed remains silent during the closing
  // period.
  if (n > 0) {
    c->close_pkt.assign(reinterpret_cast<char*>(buf.data()), size_t(n));
    c->last_close_resend = now;
    Send(c, buf.data(), size_t(n));
  }
  if (strcmp(by, "error") != 0) {
    Emit("closed", "\"id\":%d,\"by\":\"%s\",\"type\":\"%s\",\"code\":%llu", c->id, by,
         ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application"
                                                                          : "transport",
         (unsigned long long)ccerr.error_code);
  }
  // QUIC asks for a closing period of three probe timeouts; here it is capped at one second. A PTO
  // of 50 ms gives 150 ms, one of 400 ms gives 1000 ms instead of 1200.
  uint64_t pto = ngtcp2_conn_get_pto(c->conn);
  c->close_deadline = now + std::min<uint64_t>(3 * pto, 1000000000ull);
}

// Marks the connection for removal by Run and takes it out of the ID map. The owner test leaves a
// key alone that has since come to point to another connection.
void Peer::Drop(Conn* c) {
  c->dead = true;
  for (const std::string& key : c->scids) {
    auto it = by_cid_.find(key);
    if (it != by_cid_.end() && it->second == c) by_cid_.erase(it);
  }
  c->scids.clear();
}

// Waits and retries while the socket buffer is full. Other send errors are ignored: to QUIC the
// packet is simply lost, and loss recovery deals with it.
void Peer::Send(Conn* c, const uint8_t* data, size_t len) {
  for (;;) {
    // The client's socket is connected: no address.
    ssize_t n = o_.server ? sendto(fd_, data, len, 0,
                                   reinterpret_cast<const sockaddr*>(&c->remote), c->remote_len)
                          : send(fd_, data, len, 0);
    if (n >= 0 || errno != EAGAIN) return;
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, 10);
  }
}

// Sends what the connection has ready, until ngtcp2 has nothing more to send or holds back, or the
// packet budget is used up. Run calls it after every other step, so data queued earlier in a pass
// leaves in that pass.
void Peer::Write(Conn* c) {
  if (c->dead || c->closing) return;
  uint64_t now = NowNs();
  std::vector<uint8_t> buf(65536);
  size_t max = ngtcp2_conn_get_max_tx_udp_payload_size(c->conn);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  for (auto& [sid, s] : c->streams) {
    // A stream refused in the previous pass gets a new try in this one.
    s.blocked = false;
    s.TopUp();
  }
  // Datagrams first (they are small and unreliable), then streams, then control frames.
  while (!c->datagrams_out.empty() && ngtcp2_conn_get_handshake_completed(c->conn)) {
    ngtcp2_vec v{reinterpret_cast<uint8_t*>(c->datagrams_out.front().data()),
                 c->datagrams_out.front().size()};
    int accepted = 0;
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(c->conn, &ps.path, &pi, buf.data(), max,
                                                 &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                                 c->next_dgram_id, &v, 1, now);
    // A refusal, for instance because the peer doesn't support datagrams or one is too large,
    // empties the whole queue. Keeping it would repeat the refusal in every pass.
    if (n < 0) {
      Emit("datagram_refused", "\"id\":%d,\"code\":%d", c->id, int(n));
      c->datagrams_out.clear();
      break;
    }
    // A packet may be produced without the datagram, when other frames filled it. The datagram
    // then stays at the front for the next round.
    if (accepted) {
      ++c->next_dgram_id;
      c->datagrams_out.pop_front();
    }
    // Congestion control or pacing allows no packet now; the queue waits for a later pass.
    if (n == 0) break;
    Send(c, buf.data(), size_t(n));
  }
  // The bound returns control to Run, so that one large transfer can't keep reception, timers and
  // other connections waiting.
  for (int packets = 0; packets < 256; ++packets) {
    // Takes the stream with the lowest ID that has something to send. With none, sid stays -1 and
    // the call below writes only control frames, such as acknowledgements and handshake data.
    StreamState* s = nullptr;
    int64_t sid = -1;
    for (auto& [id, st] : c->streams) {
      if (st.WantsWrite()) {
        s = &st;
        sid = id;
        break;
      }
    }
    ngtcp2_vec vec[16];
    size_t cnt = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s) {
      // Collects up to 16 pieces of unsent data. With two chunks of 100 bytes from offset 0 and
      // sent at 120, the first ends at 100 and is passed over; the second starts at 100, so 20
      // bytes are skipped and 80 offered.
      uint64_t pos = s->chunk_base;
      for (auto& chunk : s->chunks) {
        uint64_t end = pos + chunk->size();
        if (end > s->sent && cnt < 16) {
          uint64_t skip = s->sent > pos ? s->sent - pos : 0;
          vec[cnt].base = reinterpret_cast<uint8_t*>(chunk->data()) + skip;
          vec[cnt].len = size_t(chunk->size() - skip);
          ++cnt;
        }
        pos = end;
      }
      // The FIN may be offered only if these pieces reach the end of the queued data. When more
      // than 16 chunks are waiting, setting it would end the stream too early.
      bool all = true;
      uint64_t covered = s->sent;
      for (size_t i = 0; i < cnt; ++i) covered += vec[i].len;
      all = covered == s->queued;
      if (s->fin_pending && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 if the packet carries no data of this stream. A value of 0 is different: it can
    // mean that a FIN without data was accepted.
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, buf.data(), max,
                                               &accepted, flags, sid, vec, cnt, now);
    if (n < 0) {
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // These errors concern one stream, not the connection. Setting it aside lets the loop go
        // on with the next one, or with control frames.
        s->blocked = true;
        continue;
      }
      Fail(c, int(n), "write");
      return;
    }
    if (s && accepted >= 0) {
      s->sent += uint64_t(accepted);
      // ngtcp2 sends the FIN only along with the last offered byte. If the packet took just part
      // of the data, sent is still below queued and the FIN is offered again.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
    }
    if (n == 0) break;
    Send(c, buf.data(), size_t(n));
  }
  // Tells ngtcp2 when this burst was sent, so that pacing can set the time of the next one. It
  // belongs after the whole burst, not after each packet.
  ngtcp2_conn_update_pkt_tx_time(c->conn, now);
  if (o_.trace) Trace(c);
}

// "trace ms cwnd inflight 0 0 pto srtt_us" of the connection's sender whenever
// its window or PTO count moved, in the columns of vela_quic_bench_node --trace.
void Peer::Trace(Conn* c) {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c->conn, &st);
  if (st.cwnd == c->traced_cwnd && st.pto_count == c->traced_pto) return;
  c->traced_cwnd = st.cwnd;
  c->traced_pto = st.pto_count;
  // Times count from the first trace line, not from the start of the program.
  if (!trace_start_ns_) trace_start_ns_ = NowNs();
  fprintf(stderr, "trace %.1f %llu %llu 0 0 %zu %llu\n", (NowNs() - trace_start_ns_) / 1e6,
          (unsigned long long)st.cwnd, (unsigned long long)st.bytes_in_flight, st.pto_count,
          (unsigned long long)(st.smoothed_rtt / 1000));
}

// Ends a closing period that has run out, or lets ngtcp2 handle an expired timer. Whatever that
// makes due, such as a probe or an acknowledgement, is sent by the Write that follows in Run.
void Peer::Timers(Conn* c) {
  if (c->dead) return;
  uint64_t now = NowNs();
  if (c->closing) {
    if (now >= c->close_deadline) Drop(c);
    return;
  }
  if (ngtcp2_conn_get_expiry(c->conn) > now) return;
  int rv = ngtcp2_conn_handle_expiry(c->conn, now);
  // An idle timeout ends a connection silently in QUIC, so no closing packet is sent.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Emit("closed", "\"id\":%d,\"by\":\"idle\",\"type\":\"transport\",\"code\":0", c->id);
    Drop(c);
  } else if (rv != 0) {
    Fail(c, rv, "timer");
  }
}

// Starts at most one automatic key update per connection, once enough stream data has arrived.
// QUIC forbids updates before the handshake is confirmed, hence that test.
void Peer::MaybeKeyUpdate(Conn* c) {
  if (c->key_update_started || c->closing || c->dead || !c->confirmed) return;
  if (c->bytes_received < o_.key_update_after) return;
  int rv = ngtcp2_conn_initiate_key_update(c->conn, NowNs());
  if (rv == 0) {
    c->key_update_started = true;
    Emit("key_update_initiated", "\"id\":%d", c->id);
  }
  // NGTCP2_ERR_INVALID_STATE: too soon after the last update; tried again later.
}

// Moves the client through its steps: open the stream, wait for the echo, exchange datagrams, then
// set the exit code and close. Run calls it in every pass, and a step that has to wait simply
// returns.
void Peer::ClientProgress(Conn* c) {
  if (c->dead || c->closing || !c->handshake_done) return;
  if (o_.until_confirmed && !c->confirmed) return;
  if (o_.payload > 0 && c->payload_stream < 0) {
    int64_t sid = -1;
    if (ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr) != 0) return;  // no credit yet
    c->payload_stream = sid;
    // Write generates and sends the payload from this count; nothing is sent here.
    c->streams[sid].source_left = o_.payload;
    return;
  }
  if (c->payload_stream >= 0 && !c->echo_done) {
    StreamState& s = c->streams[c->payload_stream];
    // A mismatch ends the wait early, since the verdict can't change any more.
    if (!s.fin_received && c->echo_ok) return;
    c->echo_done = true;
    double ms = (NowNs() - c->handshake_ns) / 1e6;
    // The length must match as well: for a payload of 1000 bytes, 900 correct ones followed by a
    // FIN still count as a failure.
    c->echo_ok = c->echo_ok && c->echo_received == (o_.sink ? 0 : o_.payload);
    Emit("echo", "\"id\":%d,\"bytes\":%llu,\"ok\":%s,\"ms\":%.3f", c->id,
         (unsigned long long)c->echo_received, c->echo_ok ? "true" : "false", ms);
  }
  if (o_.datagrams > 0) {
    if (c->dgram_sent == 0) {
      for (int i = 0; i < o_.datagrams; ++i) {
        c->datagrams_out.push_back("datagram-" + std::to_string(i));
      }
      c->dgram_sent = o_.datagrams;
      return;
    }
    bool all = c->dgram_received >= o_.datagrams;
    // Datagrams may be lost and aren't resent, so the wait ends 2 seconds after the handshake. The
    // count is reported but doesn't affect the exit code.
    if (!all && NowNs() - c->handshake_ns < 2000000000ull) return;
    Emit("datagram_echo", "\"id\":%d,\"sent\":%d,\"received\":%d", c->id, c->dgram_sent,
         c->dgram_received);
    // Switches this step off, so the result isn't reported again if --wait-peer-close keeps the
    // connection open.
    o_.datagrams = 0;
  }
  exit_code_ = c->payload_stream < 0 || c->echo_ok ? 0 : 1;
  if (!o_.wait_peer_close) CloseApp(c, uint64_t(o_.close_code));
}

// Runs one line from stdin. Except for "quit" and "stats", a command applies to every open
// connection.
void Peer::Command(const std::string& line) {
  char word[32] = {0};
  sscanf(line.c_str(), "%31s", word);
  std::string cmd = word;
  // The argument is the rest of the line after one separator, so a datagram text may contain
  // spaces. For "close 7" the word has 5 characters and the argument starts at index 6.
  std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
  if (cmd == "quit") {
    quit_ = true;
    exit_code_ = 0;
    return;
  }
  if (cmd == "stats") {
    // Stream bytes received by open connections and the time since their first.
    uint64_t bytes = 0, first = 0;
    int open = 0;
    for (auto& c : conns_) {
      if (c->dead) continue;
      ++open;
      bytes += c->bytes_received;
      if (c->first_byte_ns && (first == 0 || c->first_byte_ns < first)) first = c->first_byte_ns;
    }
    Emit("stats", "\"conns\":%d,\"bytes\":%llu,\"ms\":%.3f,%s", open,
         (unsigned long long)bytes, first ? (NowNs() - first) / 1e6 : 0.0,
         UsageFields().c_str());
    return;
  }
  for (auto& c : conns_) {
    if (c->dead || c->closing) continue;
    if (cmd == "close") {
      // Base 0 accepts decimal and hexadecimal, so 0x10 means 16. A missing argument gives code 0.
      CloseApp(c.get(), strtoull(arg.c_str(), nullptr, 0));
    } else if (cmd == "key_update") {
      int rv = ngtcp2_conn_initiate_key_update(c->conn, NowNs());
      Emit(rv == 0 ? "key_update_initiated" : "key_update_refused", "\"id\":%d,\"code\":%d",
           c->id, rv);
    } else if (cmd == "datagram") {
      c->datagrams_out.push_back(arg);
    }
  }
  // Says that the command was handled, not that its packets have been sent. An unknown word
  // reaches this line too, without any effect.
  Emit("command_done", "\"command\":\"%s\"", JsonEscape(cmd).c_str());
}

// Sets everything up and runs the event loop. It returns 2 if setup fails, otherwise exit_code_.
int Peer::Run() {
  if (!Setup()) return 2;
  if (o_.server) {
    char host[INET6_ADDRSTRLEN] = {0};
    uint16_t port = 0;
    if (local_.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&local_);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&local_);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
    }
    // A driver that asked for port 0 learns the actual port from this event.
    Emit("listening", "\"host\":\"%s\",\"port\":%u", host, port);
  } else if (!StartClient()) {
    return 2;
  }
  // The receive loop below reads until the socket is empty, which on a blocking socket would hang.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // The client's first flight goes out at once, not after the first wait.
  for (auto& c : conns_) Write(c.get());
  uint64_t deadline = NowNs() + o_.timeout_ms * 1000000ull;
  // A client without --commands leaves stdin alone, so an stdin that is closed from the start
  // doesn't stop it.
  bool stdin_open = o_.server || o_.commands;
  std::vector<uint8_t> buf(65536);
  while (!quit_) {
    uint64_t now = NowNs();
    if (!o_.server && now >= deadline) {
      Emit("error", "\"stage\":\"timeout\",\"message\":\"no result within %llu ms\"",
           (unsigned long long)o_.timeout_ms);
      exit_code_ = 1;
      break;
    }
    // Wakes at least every 100 ms, so that limits ngtcp2 doesn't know about, such as the client's
    // deadline, are noticed without traffic.
    uint64_t wake = now + 100000000ull;
    for (auto& c : conns_) {
      if (c->dead) continue;
      wake = std::min(wake, c->closing ? c->close_deadline : ngtcp2_conn_get_expiry(c->conn));
    }
    // Rounds up to whole milliseconds: 1.2 ms becomes 2. Rounding down would wake the loop before
    // the timer is due and make it spin.
    int timeout_ms = wake > now ? int((wake - now + 999999) / 1000000) : 0;
    // poll ignores a negative descriptor, which is how stdin is left out.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    poll(fds, 2, timeout_ms);
    if (fds[0].revents & POLLIN) {
      // Bounded so that a steady stream of packets can't hold up timers and acknowledgements.
      for (int i = 0; i < 256; ++i) {
        sockaddr_storage from;
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &fromlen);
        if (n < 0) break;
        OnDatagram(buf.data(), size_t(n), from, fromlen);
      }
    }
    // When the writer closes a pipe, poll may report only POLLHUP; the read then returns 0 and
    // ends the program.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char in[4096];
      ssize_t n = read(0, in, sizeof in);
      if (n <= 0) {
        stdin_open = false;  // the driver went away: stop
        quit_ = true;
        exit_code_ = 0;
      } else {
        stdin_buf_.append(in, size_t(n));
        size_t nl;
        // One read may bring several commands or part of one, so complete lines are taken out and
        // the rest waits.
        while ((nl = stdin_buf_.find('\n')) != std::string::npos) {
          std::string line = stdin_buf_.substr(0, nl);
          stdin_buf_.erase(0, nl + 1);
          if (!line.empty()) Command(line);
        }
      }
    }
    // The order matters: timers, progress and key updates can all create something to send, and
    // Write comes last to send it at once.
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn* c = conns_[i].get();
      Timers(c);
      if (!o_.server) ClientProgress(c);
      MaybeKeyUpdate(c);
      Write(c);
    }
    // The one place where connections are destroyed while the loop runs, when no function further
    // up still holds a pointer to them.
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                [](const std::unique_ptr<Conn>& c) { return c->dead; }),
                 conns_.end());
    if (!o_.server && conns_.empty()) break;
  }
  Emit("usage", "%s", UsageFields().c_str());
  Emit("exit", "\"code\":%d", exit_code_);
  return exit_code_;
}

void Usage() {
  fprintf(stderr,
          "usage: vela_quic_peer --server|--client [--host ADDR] [--port N]\n"
          "  server: --cert PEM --key PEM [--datagrams 0]\n"
          "  client: [--ca PEM] [--server-name NAME] [--payload BYTES] [--close-code N]\n"
          "          [--wait-peer-close] [--datagrams COUNT] [--timeout-ms N]\n"
          "  both:   [--key-update-after BYTES] [--cid-limit N] [--idle-timeout-ms N] [--log]\n"
          "          [--cc reno|cubic|bbr] [--sink] [--until-confirmed] [--commands] [--trace]\n");
}

}  // namespace

int main(int argc, char** argv) {
  // If the driver closes its end of stdout, writes should fail with an error instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  bool role = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Fetches an option's value and advances i past it, so the loop doesn't take the value for an
    // option. A missing value ends the program with 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--server") {
      o.server = true;
      role = true;
    } else if (a == "--client") {
      o.server = false;
      role = true;
    } else if (a == "--host") {
      o.host = next();
    } else if (a == "--port") {
      o.port = uint16_t(std::stoul(next()));
    } else if (a == "--cert") {
      o.cert = next();
    } else if (a == "--key") {
      o.key = next();
    } else if (a == "--ca") {
      o.ca = next();
    } else if (a == "--server-name") {
      o.server_name = next();
    } else if (a == "--payload") {
      o.payload = std::stoull(next());
    } else if (a == "--close-code") {
      // Base 0 allows a hexadecimal code, as the "close" command does.
      o.close_code = std::stoll(next(), nullptr, 0);
    } else if (a == "--wait-peer-close") {
      o.wait_peer_close = true;
    } else if (a == "--key-update-after") {
      o.key_update_after = std::stoull(next());
    } else if (a == "--datagrams") {
      o.datagrams = std::stoi(next());
    } else if (a == "--cid-limit") {
      o.cid_limit = std::stoull(next());
    } else if (a == "--idle-timeout-ms") {
      o.idle_timeout_ms = std::stoull(next());
    } else if (a == "--timeout-ms") {
      o.timeout_ms = std::stoull(next());
    } else if (a == "--log") {
      o.log = true;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--cc") {
      std::string cc = next();
      if (cc == "reno") {
        o.cc = NGTCP2_CC_ALGO_RENO;
      } else if (cc == "cubic") {
        o.cc = NGTCP2_CC_ALGO_CUBIC;
      } else if (cc == "bbr") {
        o.cc = NGTCP2_CC_ALGO_BBR;
      } else {
        Usage();
        return 2;
      }
    } else if (a == "--sink") {
      o.sink = true;
    } else if (a == "--commands") {
      o.commands = true;
    } else if (a == "--until-confirmed") {
      o.until_confirmed = true;
    } else {
      Usage();
      return 2;
    }
  }
  // The role has no default: a call that names neither is an error. If both are given, the later
  // one wins.
  if (!role) {
    Usage();
    return 2;
  }
  Peer peer(o);
  return peer.Run();
}
