// Our QUIC engine as a benchmark process, with the command line and JSON
// status lines of the ngtcp2 peer (vela_quic_peer) so that a driver runs
// both the same way. The engine runs on a worker's kev loop over a
// UdpEndpoint, as in the test embedder.
//
// Server: every stream's data is counted and dropped; its FIN is answered
// with an empty FIN ("sink_done"). Client: --connections connections, each
// reporting "confirmed" once the handshake is confirmed; with --payload each
// sends that many pattern bytes on one stream and closes when the empty echo
// ends; with --until-confirmed each closes once confirmed; it keeps at most
// --write-ahead bytes (2 MiB), and two congestion windows, of the stream
// waiting unsent in the engine.
// --pmtud turns on path MTU discovery. A socket read's datagrams reach the
// engine in --ack-groups groups (1: the whole read, acknowledged once) with an
// ACK due after --ack-frequency ack-eliciting packets (2, the engine's
// default, until the sender's ACK_FREQUENCY request replaces it; a packet
// after a gap is acknowledged at once). stdin commands
// (server, or a client with --commands): "stats", "quit"; a "stats" line
// carries the first connection's loss-recovery counters.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_loop/kev_log.h"
#include "mvx_common/quic_batch.h"
#include "mvx_common/worker.h"
#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_cc.h"
#include "quic/zqc_conn.h"
#include "quic/zqc_engine.h"
#include "quic/zqc_path.h"
#include "quic/zqc_send_ctl.h"
#include "quic/zqc_stream.h"
#include "testing/quic_embedder/udp_endpoint.h"
#include "testing/quic_peer/payload_pattern.h"

namespace {

constexpr char kAlpn[] = "channel-interop";

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}


std::mutex g_emit_mutex;

void Emit(const char* event, const char* fmt = nullptr, ...) {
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
  std::lock_guard<std::mutex> lock(g_emit_mutex);
  fputs(line.c_str(), stdout);
  fflush(stdout);
}

std::string UsageFields() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  long rss_pages = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    long size = 0;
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

struct Options {
  bool server = false;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string cert, key, ca, server_name;
  uint64_t payload = 0;
  int connections = 1;
  bool until_confirmed = false;
  bool commands = false;
  bool pacing = false;
  bool pmtud = false;        // path MTU discovery (--pmtud)
  // Client: stream bytes waiting unsent in the engine before the next write
  // waits for a write notification (--write-ahead; 0 no bound), and at most
  // two congestion windows (64 KiB at least) of them. Packets are cut when
  // written, so a backlog that a slow path drains for seconds would keep the
  // 1200 bytes of the first round trip although PMTU discovery raised the
  // packet size after it; two windows are more than one sending pass takes.
  uint64_t write_ahead = 2u << 20;
  bool batch = true;         // datagrams leave in batches (--no-batch: one per call)
  bool segmentation = true;  // UDP_SEGMENT/UDP_GRO where the kernel has them
  const zqc_cc_ops_t* cc = &zqc_cubic_cb;
  uint64_t timeout_ms = 20000;
  bool log = false;
  uint32_t log_level = ZQC_LOG_DEBUG;
  // Groups a socket read's datagrams are handed to the engine in (--ack-groups;
  // 1: the whole read at once), and the ack-eliciting packets after which an
  // ACK is due (--ack-frequency). Each ACK costs both ends a datagram through
  // the kernel: one per read and every second packet halves the receiver's
  // datagrams at 5% loss against one per group and packet (2 and 1), and cuts
  // the CPU per GiB by a fifth at that loss.
  size_t ack_groups = 1;
  uint32_t ack_frequency = 2;
  bool trace = false;  // --trace: a stderr line per change of the sender's window or loss counts
};

struct ConnState {
  int id = 0;
  uint64_t start_ns = 0;
  uint64_t first_byte_ns = 0;
  uint64_t received = 0;
  bool confirmed = false;
  bool closing = false;
  zqc_stream_t* stream = nullptr;  // client: the payload stream
  uint64_t sent = 0;               // client: payload bytes handed over
  bool fin_sent = false;
  bool filling = false;
};

// The datagrams of one socket read, kept until the read ends so that the
// engine gets them in groups of a known count.
class ReceivedBatch {
 public:
  void Add(const uint8_t* data, size_t len, const sockaddr* peer, socklen_t peer_len) {
    Entry e{bytes_.size(), len, {}, peer_len};
    memcpy(&e.peer, peer, std::min<size_t>(peer_len, sizeof e.peer));
    bytes_.insert(bytes_.end(), data, data + len);
    entries_.push_back(e);
  }
  size_t size() const { return entries_.size(); }
  template <typename Fn>
  void Each(Fn&& fn) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      fn(i, bytes_.data() + e.offset, e.len, reinterpret_cast<const sockaddr*>(&e.peer), e.peer_len);
    }
  }
  void Clear() {
    bytes_.clear();
    entries_.clear();
  }

 private:
  struct Entry {
    size_t offset, len;
    sockaddr_storage peer;
    socklen_t peer_len;
  };
  std::vector<uint8_t> bytes_;
  std::vector<Entry> entries_;
};

class Node {
 public:
  explicit Node(Options o) : o_(std::move(o)), worker_(o_.server ? "bench-server" : "bench-client") {}
  int Run();

 private:
  bool Init();
  bool Connect();
  void Check();
  void Fill(zqc_stream_t* s, ConnState& st);
  void Write(zqc_stream_t* s, ConnState& st);
  void Stats();
  void Trace();
  void HandOver();
  void Finish(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    done_ = true;
    exit_code_ = code;
    cv_.notify_all();
  }
  ConnState& StateOf(zqc_conn_t* c) {
    auto it = conns_.find(c);
    if (it != conns_.end()) return it->second;
    ConnState& st = conns_[c];
    st.id = next_id_++;
    st.start_ns = pending_start_ns_ ? pending_start_ns_ : NowNs();
    return st;
  }

  static Node* g;
  static int OnCreate(zqc_conn_t* c, const zqc_cid_t*, void*, void*) {
    g->StateOf(c);
    return 0;
  }
  static int OnClose(zqc_conn_t* c, const zqc_cid_t*, void*, void*);
  static void OnHandshake(zqc_conn_t*, void*, void*) {}
  static int OnStreamRead(zqc_stream_t* s, void*);
  static int OnStreamWrite(zqc_stream_t* s, void*);
  static zqc_conn_t* ConnOfStream(zqc_stream_t* s) {
    return static_cast<zqc_conn_t*>(s->stream_conn->user_data);
  }

  Options o_;
  mvx_common::WorkerThread worker_;
  std::unique_ptr<vela::testing::UdpEndpoint> endpoint_;
  std::unique_ptr<vela::testing::EngineTimer> timer_;
  zqc_engine_t* engine_ = nullptr;
  sockaddr_storage server_addr_{};
  socklen_t server_addr_len_ = 0;

  // Loop thread.
  std::map<zqc_conn_t*, ConnState> conns_;
  int next_id_ = 1;
  uint64_t pending_start_ns_ = 0;
  int confirmed_ = 0;
  int closed_ = 0;
  ReceivedBatch received_;
  uint64_t trace_start_ns_ = 0;
  uint32_t traced_cwnd_ = 0, traced_lost_ = 0, traced_spurious_ = 0, traced_pto_ = 0;
  int failures_ = 0;
  bool all_reported_ = false;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  int exit_code_ = 1;
};

Node* Node::g = nullptr;

int Node::OnClose(zqc_conn_t* c, const zqc_cid_t*, void*, void*) {
  Node* n = g;
  auto it = n->conns_.find(c);
  if (it == n->conns_.end()) return 0;
  ConnState& st = it->second;
  uint64_t err = zqc_conn_get_errno(c);
  if (!n->o_.server) {
    bool ok = st.confirmed && (n->o_.payload == 0 || st.fin_sent);
    if (!ok) {
      ++n->failures_;
      Emit("error", "\"id\":%d,\"stage\":\"closed\",\"code\":%llu", st.id,
           (unsigned long long)err);
    }
    ++n->closed_;
  }
  Emit("closed", "\"id\":%d,\"code\":%llu", st.id, (unsigned long long)err);
  n->conns_.erase(it);
  if (!n->o_.server && n->closed_ == n->o_.connections && !n->o_.commands) {
    n->Finish(n->failures_ ? 1 : 0);
  }
  return 0;
}

int Node::OnStreamRead(zqc_stream_t* s, void*) {
  Node* n = g;
  zqc_conn_t* c = ConnOfStream(s);
  ConnState& st = n->StateOf(c);
  static uint8_t buf[65536];
  for (;;) {
    int fin = 0;
    ssize_t r = zqc_stream_recv(s, buf, sizeof buf, &fin);
    if (r < 0) break;
    if (r > 0 && st.first_byte_ns == 0) st.first_byte_ns = NowNs();
    st.received += uint64_t(r);
    if (fin) {
      if (n->o_.server) {
        Emit("stream_fin", "\"id\":%d,\"stream\":%llu,\"bytes\":%llu", st.id,
             (unsigned long long)s->stream_id, (unsigned long long)st.received);
        Emit("sink_done", "\"id\":%d,\"bytes\":%llu,\"ms\":%.3f", st.id,
             (unsigned long long)st.received,
             st.first_byte_ns ? (NowNs() - st.first_byte_ns) / 1e6 : 0.0);
        zqc_stream_send(s, nullptr, 0, 1);
      } else if (!st.closing) {
        Emit("echo", "\"id\":%d,\"bytes\":%llu,\"ok\":%s", st.id, (unsigned long long)st.received,
             st.received == 0 ? "true" : "false");
        st.closing = true;
        zqc_conn_close(n->engine_, zqc_conn_get_scid(c));
      }
      break;
    }
    if (r == 0) break;
  }
  return 0;
}

int Node::OnStreamWrite(zqc_stream_t* s, void*) {
  Node* n = g;
  if (n->o_.server) return 0;
  zqc_conn_t* c = ConnOfStream(s);
  ConnState& st = n->StateOf(c);
  if (st.stream == s) n->Fill(s, st);
  return 0;
}

void Node::Fill(zqc_stream_t* s, ConnState& st) {
  // zqc_stream_send runs the engine, whose write notification comes back
  // here: the outer loop goes on writing, the inner call must not.
  if (st.filling) return;
  st.filling = true;
  Write(s, st);
  st.filling = false;
}

void Node::Write(zqc_stream_t* s, ConnState& st) {
  // The payload the ngtcp2 peer sends too (testing/quic_peer/payload_pattern.h).
  zqc_conn_t* conn = ConnOfStream(s);
  while (!st.fin_sent) {
    zqc_send_queue_t* q = conn->conn_send_queue;
    if (o_.write_ahead) {
      uint64_t bound = o_.write_ahead;
      const zqc_path_t* path = conn->conn_initial_path;
      if (const zqc_send_ctl_t* ctl = path ? path->path_send_ctl : nullptr)
        bound = std::min<uint64_t>(bound, std::max<uint64_t>(64 << 10, 2ull * zqc_send_ctl_cwnd(ctl)));
      if (zqc_send_queue_get_unsent_packets_num(q) * q->packet_size >= bound) return;
    }
    uint64_t left = o_.payload - st.sent;
    size_t len = size_t(std::min<uint64_t>(left, vela::testing::kPatternWindow));
    const uint8_t* data = vela::testing::PatternAt(st.sent);
    bool fin = left == len;
    ssize_t r = zqc_stream_send(s, data, len, fin ? 1 : 0);
    if (r < 0) return;  // blocked: the write notification resumes
    st.sent += uint64_t(r);
    if (fin && size_t(r) == len) {
      st.fin_sent = true;
      return;
    }
    if (size_t(r) < len) return;
  }
}

// "trace ms cwnd inflight lost spurious pto srtt_us unsent_packets packet_size"
// for the first connection's initial path, whenever its window or one of its
// loss counts moved.
void Node::Trace() {
  if (conns_.empty()) return;
  zqc_conn_t* c = conns_.begin()->first;
  const zqc_path_t* path = c->conn_initial_path;
  const zqc_send_ctl_t* ctl = path ? path->path_send_ctl : nullptr;
  if (!ctl) return;
  uint32_t cwnd = zqc_send_ctl_cwnd(ctl);
  if (cwnd == traced_cwnd_ && ctl->lost_count == traced_lost_ &&
      ctl->spurious_loss_count == traced_spurious_ && ctl->pto_count == traced_pto_)
    return;
  traced_cwnd_ = cwnd;
  traced_lost_ = ctl->lost_count;
  traced_spurious_ = ctl->spurious_loss_count;
  traced_pto_ = ctl->pto_count;
  if (!trace_start_ns_) trace_start_ns_ = NowNs();
  zqc_send_queue_t* q = c->conn_send_queue;
  fprintf(stderr, "trace %.1f %u %u %u %u %u %llu %llu %u\n", (NowNs() - trace_start_ns_) / 1e6,
          cwnd, ctl->ctl_bytes_in_flight, ctl->lost_count, ctl->spurious_loss_count,
          ctl->pto_count, (unsigned long long)ctl->srtt,
          (unsigned long long)zqc_send_queue_get_unsent_packets_num(q),
          unsigned(c->conn_settings.max_pkt_out_size));
}

// A read's datagrams go to the engine in --ack-groups groups of at least two,
// each closed by zqc_engine_finish_recv, whose pass writes the ACKs that
// became due: with more than one group a flight that arrives in one read is
// acknowledged by several packets. With one group the datagrams went to the
// engine as they were read and only the pass is left.
void Node::HandOver() {
  size_t n = received_.size();
  if (n == 0) zqc_engine_finish_recv(engine_);
  size_t group = std::max<size_t>((n + o_.ack_groups - 1) / o_.ack_groups, 2);
  received_.Each([&](size_t i, const uint8_t* data, size_t len, const sockaddr* peer,
                     socklen_t peer_len) {
    zqc_engine_packet_process(engine_, data, len, endpoint_->local(), endpoint_->local_len(), peer,
                              peer_len, zqc_monotonic_now(), this);
    if ((i + 1) % group == 0 || i + 1 == n) zqc_engine_finish_recv(engine_);
  });
  received_.Clear();
}

void Node::Check() {
  if (o_.trace) Trace();
  if (o_.server) return;
  for (auto& [c, st] : conns_) {
    if (st.closing) continue;
    if (!st.confirmed && zqc_conn_is_handshake_confirmed(c)) {
      st.confirmed = true;
      ++confirmed_;
      Emit("confirmed", "\"id\":%d,\"ms\":%.3f", st.id, (NowNs() - st.start_ns) / 1e6);
      if (o_.until_confirmed) {
        st.closing = true;
        zqc_conn_close(engine_, zqc_conn_get_scid(c));
        continue;
      }
    }
    if (st.confirmed && o_.payload > 0 && !st.stream) {
      st.stream = zqc_stream_create_with_direction(&c->stream_conn, false, nullptr);
      if (st.stream) Fill(st.stream, st);
    }
  }
  if (!all_reported_ && confirmed_ == o_.connections) {
    all_reported_ = true;
    Emit("all_confirmed", "\"count\":%d", confirmed_);
  }
}

void Node::Stats() {
  uint64_t bytes = 0, first = 0;
  for (auto& [c, st] : conns_) {
    bytes += st.received;
    if (st.first_byte_ns && (first == 0 || st.first_byte_ns < first)) first = st.first_byte_ns;
  }
  // Loss recovery of the first connection's initial path, for reading a run.
  // lost: packets declared lost plus probe copies; resent: lost packets' data sent again.
  uint32_t sent = 0, lost = 0, spurious = 0, resent = 0, cwnd = 0;
  uint64_t srtt = 0;
  if (!conns_.empty()) {
    zqc_path_t* path = conns_.begin()->first->conn_initial_path;
    if (const zqc_send_ctl_t* ctl = path ? path->path_send_ctl : nullptr) {
      sent = ctl->send_count;
      lost = ctl->lost_count;
      spurious = ctl->spurious_loss_count;
      resent = ctl->tlp_count;
      cwnd = zqc_send_ctl_cwnd(ctl);
      srtt = ctl->srtt;
    }
  }
  Emit("stats",
       "\"conns\":%zu,\"bytes\":%llu,\"ms\":%.3f,\"sent\":%u,\"lost\":%u,"
       "\"spurious\":%u,\"resent\":%u,\"cwnd\":%u,\"srtt_us\":%llu,%s",
       conns_.size(), (unsigned long long)bytes, first ? (NowNs() - first) / 1e6 : 0.0, sent,
       lost, spurious, resent, cwnd, (unsigned long long)srtt, UsageFields().c_str());
}

bool Node::Init() {
  g = this;
#ifdef VELA_QUIC_TLS_SHIM_PATH
  zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH);
#endif
  kev::EventLoop& loop = worker_.loop();
  endpoint_ = vela::testing::UdpEndpoint::Open(
      loop, o_.server ? o_.host : (o_.host.find(':') != std::string::npos ? "::1" : "127.0.0.1"),
      o_.server ? o_.port : 0,
      [this](const uint8_t* data, size_t len, const sockaddr* peer, socklen_t peer_len) {
        // One group: straight from the endpoint's receive slots, without a copy.
        if (o_.ack_groups == 1) {
          zqc_engine_packet_process(engine_, data, len, endpoint_->local(), endpoint_->local_len(),
                                    peer, peer_len, zqc_monotonic_now(), this);
        } else {
          received_.Add(data, len, peer, peer_len);
        }
      },
      [this] {
        HandOver();
        Check();
      });
  if (!endpoint_) return false;
  endpoint_->SetSegmentation(o_.segmentation);
  timer_ = std::make_unique<vela::testing::EngineTimer>(loop, [this] {
    zqc_engine_main_logic(engine_);
    Check();
  });
  zqc_engine_callbacks_t ecb{};
  ecb.timer_update = [](uint64_t after_us, void*) { g->timer_->Update(after_us); };
  if (o_.log) {
    zqc_log_switch_set(true);
    ecb.log_write = [](uint32_t, const char* text, size_t len, void*) {
      fprintf(stderr, "%.*s\n", int(len), text);
    };
    ecb.log_write_stats = ecb.log_write;
  }
  zqc_transport_callbacks_t tcb{};
  tcb.write_socket = [](const uint8_t* data, size_t len, const sockaddr* peer, socklen_t peer_len,
                        void*) -> ssize_t { return g->endpoint_->Send(data, len, peer, peer_len); };
  tcb.write_socket_mmsg = [](const zqc_iovec_t* msgs, unsigned count, const sockaddr* peer,
                             socklen_t peer_len, void*) -> ssize_t {
    return mvx_common::SendQuicBatch(*g->endpoint_, msgs, count, peer, peer_len);
  };
  tcb.reset_send = [](const uint8_t* pkt, size_t len, const sockaddr* peer, socklen_t peer_len,
                      const sockaddr*, socklen_t, void*) -> ssize_t {
    return g->endpoint_->Send(pkt, len, peer, peer_len);
  };
  tcb.server_accept = [](zqc_engine_t*, zqc_conn_t*, const zqc_cid_t*, void*) { return 0; };

  zqc_engine_type_t type = o_.server ? ZQC_ENGINE_SERVER : ZQC_ENGINE_CLIENT;
  zqc_config_t config;
  zqc_engine_get_default_config(&config, type);
  if (o_.log) config.log_level = o_.log_level;
  config.batch_send = o_.batch ? 1 : 0;
  zqc_tls_config_t tls{};
  if (o_.server) {
    tls.cert_file = o_.cert.c_str();
    tls.private_key_file = o_.key.c_str();
  } else if (!o_.ca.empty()) {
    tls.ca_file = o_.ca.c_str();
  }
  engine_ = zqc_engine_create(type, &config, &tls, &ecb, &tcb, this);
  if (!engine_) return false;
  zqc_app_proto_callbacks_t app{};
  app.conn_cbs.create_notify = OnCreate;
  app.conn_cbs.close_notify = OnClose;
  app.conn_cbs.handshake_finished = OnHandshake;
  app.stream_cbs.stream_read_notify = OnStreamRead;
  app.stream_cbs.stream_write_notify = OnStreamWrite;
  app.stream_cbs.stream_create_notify = [](zqc_stream_t*, void*) { return 0; };
  app.stream_cbs.stream_close_notify = [](zqc_stream_t*, void*) { return 0; };
  if (zqc_engine_register_alpn(engine_, kAlpn, strlen(kAlpn), &app) != 0) return false;
  zqc_conn_settings_t st = zqc_server_get_conn_settings();
  st.cong_ctrl_callback = o_.cc;
  st.pacing_on = o_.pacing ? 1 : 0;
  st.enable_pmtud = o_.pmtud ? 1 : 0;
  st.ack_frequency = o_.ack_frequency;
  zqc_server_set_conn_settings(&st);
  return true;
}

bool Node::Connect() {
  std::string name = o_.server_name.empty() ? o_.host : o_.server_name;
  for (int i = 0; i < o_.connections; ++i) {
    zqc_conn_settings_t settings = zqc_conn_get_settings_template(0);
    settings.cong_ctrl_callback = o_.cc;
    settings.pacing_on = o_.pacing ? 1 : 0;
    settings.enable_pmtud = o_.pmtud ? 1 : 0;
    settings.ack_frequency = o_.ack_frequency;
    zqc_tls_conn_config_t cc{};
    cc.verify_flag = ZQC_TLS_VERIFY_PEER;
    cc.hostname = name.c_str();
    pending_start_ns_ = NowNs();
    const zqc_cid_t* cid = zqc_connect(engine_, &settings, nullptr, 0, name.c_str(), 0, &cc,
                                       reinterpret_cast<sockaddr*>(&server_addr_),
                                       server_addr_len_, kAlpn, this);
    pending_start_ns_ = 0;
    if (!cid) {
      Emit("error", "\"stage\":\"setup\",\"message\":\"connect refused\"");
      return false;
    }
  }
  return true;
}

int Node::Run() {
  if (!worker_.start()) return 2;
  bool ok = false;
  if (!o_.server) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    std::string service = std::to_string(o_.port);
    if (getaddrinfo(o_.host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
      Emit("error", "\"stage\":\"setup\",\"message\":\"bad address\"");
      return 2;
    }
    memcpy(&server_addr_, res->ai_addr, res->ai_addrlen);
    server_addr_len_ = res->ai_addrlen;
    freeaddrinfo(res);
  }
  worker_.sync([&] { ok = Init() && (o_.server || Connect()); });
  if (!ok) {
    Emit("error", "\"stage\":\"setup\",\"message\":\"engine\"");
    return 2;
  }
  if (o_.server) Emit("listening", "\"host\":\"%s\",\"port\":%u", o_.host.c_str(), endpoint_->port());
  bool stdin_open = o_.server || o_.commands;
  uint64_t deadline = NowNs() + o_.timeout_ms * 1000000ull;
  std::string in_buf;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (done_) break;
      if (!stdin_open) cv_.wait_for(lock, std::chrono::milliseconds(50));
      if (done_) break;
    }
    if (!o_.server && !o_.commands && NowNs() >= deadline) {
      Emit("error", "\"stage\":\"timeout\",\"message\":\"no result within %llu ms\"",
           (unsigned long long)o_.timeout_ms);
      Finish(1);
      break;
    }
    if (!stdin_open) continue;
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char in[4096];
    ssize_t r = read(0, in, sizeof in);
    if (r <= 0) {
      Finish(failures_ ? 1 : 0);  // the driver went away
      break;
    }
    in_buf.append(in, size_t(r));
    size_t nl;
    while ((nl = in_buf.find('\n')) != std::string::npos) {
      std::string line = in_buf.substr(0, nl);
      in_buf.erase(0, nl + 1);
      if (line == "quit") {
        Finish(0);
      } else if (line == "stats") {
        worker_.sync([this] { Stats(); });
      }
      if (!line.empty()) Emit("command_done", "\"command\":\"%s\"", line.c_str());
    }
  }
  worker_.sync([this] {
    zqc_engine_destroy(engine_);
    engine_ = nullptr;
    timer_.reset();
    endpoint_.reset();
  });
  worker_.stop();
  Emit("usage", "%s", UsageFields().c_str());
  Emit("exit", "\"code\":%d", exit_code_);
  return exit_code_;
}

void Usage() {
  fprintf(stderr,
          "usage: vela_quic_bench_node --server|--client [--host ADDR] [--port N]\n"
          "  server: --cert PEM --key PEM [--sink]\n"
          "  client: [--ca PEM] [--server-name NAME] [--payload BYTES] [--connections N]\n"
          "          [--until-confirmed] [--commands] [--sink] [--timeout-ms N]\n"
          "          [--write-ahead BYTES]\n"
          "  both:   [--cc reno|cubic|bbr] [--pacing] [--pmtud] [--no-batch] [--no-segmentation]\n"
          "          [--log] [--log-level N] [--trace] [--ack-groups N]\n"
          "          [--ack-frequency N]\n");
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  kev::setLogLevel(kev::kLogWarn);  // no line per socket registration
  Options o;
  bool role = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--server" || a == "--client") {
      o.server = a == "--server";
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
    } else if (a == "--connections") {
      o.connections = std::max(1, std::stoi(next()));
    } else if (a == "--until-confirmed") {
      o.until_confirmed = true;
    } else if (a == "--commands") {
      o.commands = true;
    } else if (a == "--sink") {
      // The server always sinks; the client always expects the empty echo.
    } else if (a == "--pacing") {
      o.pacing = true;
    } else if (a == "--write-ahead") {
      o.write_ahead = std::stoull(next());
    } else if (a == "--pmtud") {
      o.pmtud = true;
    } else if (a == "--no-batch") {
      o.batch = false;
    } else if (a == "--no-segmentation") {
      o.segmentation = false;
    } else if (a == "--timeout-ms") {
      o.timeout_ms = std::stoull(next());
    } else if (a == "--cc") {
      std::string cc = next();
      if (cc == "reno") {
        o.cc = &zqc_reno_cb;
      } else if (cc == "cubic") {
        o.cc = &zqc_cubic_cb;
      } else if (cc == "bbr") {
        o.cc = &zqc_bbr_cb;
      } else {
        Usage();
        return 2;
      }
    } else if (a == "--ack-frequency") {
      o.ack_frequency = uint32_t(std::max(1ul, std::stoul(next())));
    } else if (a == "--ack-groups") {
      o.ack_groups = std::max<size_t>(1, std::stoul(next()));
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--log") {
      o.log = true;
    } else if (a == "--log-level") {
      o.log = true;
      o.log_level = uint32_t(std::stoul(next()));
    } else {
      Usage();
      return 2;
    }
  }
  if (!role) {
    Usage();
    return 2;
  }
  Node node(o);
  return node.Run();
}
