// Test embedding of our QUIC engine in server or client role: the engine runs
// on a worker's kev loop, reads from a UdpEndpoint, writes through it, and
// gets its wake-ups from an EngineTimer. A server echoes the data of every
// stream back on it; a client opens streams and records what comes back.
//
//   mvx_common::WorkerThread worker("quic-server");
//   worker.start();
//   QuicEmbedder::Options o;
//   o.server = true; o.cert_file = ...; o.key_file = ...;
//   auto server = QuicEmbedder::Create(worker, o);
//   ... clients connect to 127.0.0.1:server->port() ...
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "mvx_common/worker.h"
#include "testing/quic_embedder/udp_endpoint.h"

struct zqc_engine_t;
struct zqc_conn_t;
struct zqc_stream_t;
struct zqc_cid_t;

namespace vela::testing {

class QuicEmbedder {
 public:
  // A server's application: the bytes of the streams clients open go to it
  // instead of back to the client, and it answers on the same stream with
  // AppSend. Callbacks run on the loop thread; `conn` is Conn::id.
  class App {
   public:
    virtual ~App() = default;
    virtual void OnAppOpen(int conn) = 0;  // the handshake finished
    virtual void OnAppData(int conn, const uint8_t* data, size_t len) = 0;
    virtual void OnAppClosed(int conn) = 0;  // once, after OnAppOpen
  };

  struct Options {
    bool server = false;
    std::string host = "127.0.0.1";  // address bound (a client binds port 0 of it)
    uint16_t port = 0;
    std::string cert_file, key_file;  // server
    std::string ticket_key;           // server: 48 or 80 bytes to issue session tickets
    std::string ca_file;              // client trust anchors ("" : the system's)
    bool echo = true;                 // server: echo stream data
    uint64_t idle_timeout_ms = 0;     // 0: the library's default
    bool log = false;                 // engine lines to stderr (also VELA_QUIC_TEST_LOG=1)
    App* app = nullptr;               // server: takes the place of the echo; outlives the embedder
    bool multipath = false;           // offer the multipath extension
    std::string second_host;          // client: a second local address for further paths
    // DATAGRAM frames accepted up to this size (0: none); a server echoes
    // every datagram it receives when `echo` is set.
    uint16_t max_datagram_frame_size = 0;
    bool batch_send = true;  // a sending pass leaves through write_socket_mmsg
  };
  // One connection as the embedder saw it.
  struct Conn {
    int id = 0;
    bool created = false;
    bool handshake = false;
    bool closed = false;       // close_notify came
    int close_notifies = 0;    // must end at 1
    uint64_t close_error = 0;  // the connection's error at close_notify
    uint64_t received = 0;     // stream bytes read
    std::string data;          // client: stream bytes read, in order
    bool fin = false;          // a stream ended
    std::vector<std::string> datagrams;  // received, in order
  };

  // Null when the socket or the engine cannot be made.
  static std::unique_ptr<QuicEmbedder> Create(mvx_common::WorkerThread& worker,
                                              const Options& options);
  // Destroys the engine (its connections first) on the loop thread.
  ~QuicEmbedder();
  QuicEmbedder(const QuicEmbedder&) = delete;
  QuicEmbedder& operator=(const QuicEmbedder&) = delete;

  uint16_t port() const { return endpoint_->port(); }
  UdpEndpoint& endpoint() { return *endpoint_; }

  // Client: starts a connection; false when the engine refused it.
  bool Connect(const std::string& host, uint16_t port, const std::string& server_name);
  // Client: a new bidirectional stream carrying `data` and then FIN.
  bool SendStream(std::string data);
  // A datagram on the newest connection (client) or on every connection
  // (server); false when the engine refused it.
  bool SendDatagram(const std::string& data);
  // Closes every connection; a code above 0x1ff goes out as an application
  // close, 0 as a plain close.
  void Close(uint64_t code = 0);
  // Multipath, on the newest connection (client) or the first (server).
  // Client: opens a path from the second local address; 0 or the library's
  // code (-651 until spare connection ids exist).
  int CreatePath(uint64_t* path_id);
  int ClosePath(uint64_t path_id);
  // The path's state (2 active, 3 closing, 4 closed), -1 when unknown.
  int PathState(uint64_t path_id);
  UdpEndpoint* second_endpoint() { return second_.get(); }

  // Server: each connection announces a new connection id whose Retire Prior
  // To covers every earlier one, so the peer must move to it.
  int RotateConnectionIds();

  // Server with an app, loop thread: queues bytes on the first stream the
  // client opened on `conn`; false when there is none.
  bool AppSend(int conn, const std::string& bytes);
  // Server with an app, loop thread: closes `conn`, after what it has queued
  // was acknowledged (`linger`) or at once with `code` (as in Close).
  void AppClose(int conn, bool linger, uint64_t code = 0);

  std::vector<Conn> Conns();
  // One line per connection and stream with flow-control, congestion and
  // queue state, plus the socket and timer counters: for failure messages.
  std::string Describe();
  // Waits until pred holds over the connections.
  bool Wait(const std::function<bool(const std::vector<Conn>&)>& pred, int timeout_ms = 10000);

 private:
  struct Stream {
    std::string out;
    size_t off = 0;
    bool fin = false;
    bool fin_sent = false;
    bool flushing = false;
  };

  explicit QuicEmbedder(mvx_common::WorkerThread& worker) : worker_(worker) {}
  bool Init(const Options& options);
  void Flush(zqc_stream_t* s, Stream& st);
  Conn* ConnOf(zqc_conn_t* c);
  zqc_conn_t* ConnById(int id);
  // Sends what was queued unless an engine callback is running (the engine
  // sends after it anyway).
  void Kick(zqc_conn_t* c);
  void Changed() { cv_.notify_all(); }
  zqc_conn_t* MainConn();  // loop thread

  // Engine and transport callbacks (loop thread).
  static QuicEmbedder* Of(void* user) { return static_cast<QuicEmbedder*>(user); }
  static QuicEmbedder* OfStream(zqc_stream_t* s);
  static int OnCreate(zqc_conn_t* c, const zqc_cid_t*, void* user, void*);
  static int OnClose(zqc_conn_t* c, const zqc_cid_t*, void* user, void*);
  static void OnHandshake(zqc_conn_t* c, void* user, void*);
  static int OnStreamRead(zqc_stream_t* s, void*);
  static int OnStreamWrite(zqc_stream_t* s, void*);
  static int OnStreamClose(zqc_stream_t* s, void*);
  static void OnDatagram(zqc_conn_t* c, void*, const void* data, size_t len, uint64_t);

  mvx_common::WorkerThread& worker_;
  Options options_;
  std::unique_ptr<UdpEndpoint> endpoint_;
  std::unique_ptr<UdpEndpoint> second_;  // client: paths other than the first
  std::unique_ptr<EngineTimer> timer_;
  zqc_engine_t* engine_ = nullptr;
  std::vector<std::string> handles_;  // client: source cids from zqc_connect
  std::string server_name_;

  std::mutex mutex_;  // guards conns_ (written on the loop thread, read anywhere)
  std::condition_variable cv_;
  std::map<zqc_conn_t*, Conn> conns_;
  std::vector<Conn> ended_;
  int next_id_ = 1;
  std::map<zqc_stream_t*, Stream> streams_;  // loop thread only
  std::map<int, zqc_stream_t*> app_streams_;  // loop thread only
  int in_callback_ = 0;                       // loop thread only
};

}  // namespace vela::testing
