// Test support for the link server's data-sync service: a link client made
// of raw frames over the connection layer (wss or QUIC) that keeps every
// data-sync message it receives, and small builders for the messages.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link_client/link_frame.h"
#include "mvx_common/connection.h"
#include "mvx_common/quic_client.h"
#include "mvx_common/worker.h"
#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"
#include "testing/link_server/ds_service.h"

namespace vela::testing {

inline std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(k[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(k[(acc << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// The conference token of a participant: its tokenId is the pid.
inline std::string TokenOf(const std::string& pid) {
  return Base64(R"({"tokenId":")" + pid + R"(","user":"u-)" + pid + R"(","properties":{"__nick":"Nick )" + pid +
                R"("}})");
}

inline uint64_t Ep(uint64_t node, uint32_t endpoint) { return (node & ~uint64_t{0xff}) | endpoint; }

inline dsmsg::Message Msg(dsmsg::MessageType type) {
  dsmsg::Message m;
  m.set_version(1);
  m.set_type(type);
  return m;
}

struct DsIn {
  uint32_t frame_priority = 0;
  uint64_t frame_seq = 0;  // Data.seq
  hxmsg::Data data;
  dsmsg::Message msg;
  std::string envelope;
};

// A link client made of frames: hello, binds and data frames over the
// connection layer, every received frame kept in order.
//
// The connection's handler is the client's inbox, not the client: the layer
// holds its handler through each callback, and a client that were its own
// handler would, let go meanwhile, end on its worker after the callback,
// its owner gone on (into a process's exit, beside the worker's and the
// transport's threads and their TLS library state). The client ends where
// its last owner lets it go, every thread of it joined first.
class RawClient {
 public:
  ~RawClient() {
    if (conn_) conn_->close();
    conn_.reset();
    client_.reset();
    if (worker_) worker_->stop();
  }

  bool Open(bool quic, bool ipv6, uint16_t port, const std::string& token, const std::string& ca_file) {
    worker_ = std::make_shared<mvx_common::WorkerThread>("ds-raw-client");
    if (!worker_->start()) return false;
    if (quic) {
      mvx_common::QuicClientOptions o;
      o.ca_file = ca_file;
      client_ = mvx_common::createQuicClient(worker_, o);
    } else {
      mvx_common::WebSocketClientOptions o;
      o.ca_file = ca_file;
      client_ = mvx_common::createWebSocketClient(worker_, o);
    }
    if (!client_) return false;
    mvx_common::ConnectOptions co;
    co.host = ipv6 ? "::1" : "127.0.0.1";
    co.port = port;
    co.secure = true;
    co.server_name = "vela.test";
    co.path = "/link";
    conn_ = client_->createConnection(co, in_);
    if (!conn_ || conn_->connect() != 0) return false;
    if (!WaitFor([&] { return in_->connected || in_->failed; }, 5000) || !in_->connected) return false;
    vela::link::Frame f;
    f.mutable_hello()->set_version(mvx::link::kProtocolVersion);
    f.mutable_hello()->set_token(token);
    Send(f);
    vela::link::Frame ack;
    return NextFrame(&ack) && ack.has_hello_ack() && ack.hello_ack().code() == 0;
  }

  void Send(const vela::link::Frame& f) {
    const std::string b = mvx::link::EncodeFrame(f);
    conn_->send(b.data(), b.size());
  }
  void SendRaw(const std::string& bytes) { conn_->send(bytes.data(), bytes.size()); }
  void Close() { conn_->close(); }

  // Bind{2, pid, epoch}: the BindAck's code.
  int Bind(const std::string& pid, uint64_t epoch = 0) {
    vela::link::Frame f;
    f.mutable_bind()->set_channel(mvx::link::kChannelDataSync);
    f.mutable_bind()->set_pid(pid);
    f.mutable_bind()->set_epoch(epoch);
    Send(f);
    vela::link::Frame ack;
    do {
      if (!NextFrame(&ack)) return -1;
    } while (!ack.has_bind_ack());  // rpc answers and pongs may come first
    return static_cast<int>(ack.bind_ack().code());
  }

  // The next frame that is not data-sync data (those go to the inbox).
  bool NextFrame(vela::link::Frame* out, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(in_->mutex);
    if (!in_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !in_->frames.empty(); }))
      return false;
    *out = in_->frames.front();
    in_->frames.pop_front();
    return true;
  }

  // An envelope from this client's node (endpoint in the low byte).
  std::string Envelope(const dsmsg::Message& m, uint32_t endpoint, uint64_t to, bool echo = false,
                       bool uniform = false, uint32_t priority = 2) const {
    hxmsg::Message hx;
    hx.set_type(hxmsg::kData);
    hxmsg::Data* d = hx.mutable_data();
    d->set_priority(priority);
    d->set_echo(echo);
    d->set_uniform(uniform);
    d->set_from(Ep(node_, endpoint));
    d->set_to(to);
    m.SerializeToString(d->mutable_payload());
    return hx.SerializeAsString();
  }
  void SendEnvelope(const std::string& envelope, uint32_t priority = 2, uint64_t seq = 0) {
    vela::link::Frame f;
    f.mutable_data()->set_priority(priority);
    f.mutable_data()->set_payload(envelope);
    f.mutable_data()->set_seq(seq);
    Send(f);
  }
  // Whether the server has read every frame sent before: a ping's pong.
  bool Fence(int timeout_ms = 3000) {
    vela::link::Frame f;
    f.mutable_ping()->set_seq(++fence_seq_);
    Send(f);
    vela::link::Frame in;
    while (NextFrame(&in, timeout_ms))
      if (in.has_pong() && in.pong().seq() == fence_seq_) return true;
    return false;
  }
  void SendDs(const dsmsg::Message& m, uint32_t endpoint, uint64_t to, bool echo = false, bool uniform = false) {
    SendEnvelope(Envelope(m, endpoint, to, echo, uniform));
  }
  // A switcher-level request (join, leave, close).
  void Request(const dsmsg::Message& m) { SendDs(m, kDsSwitcherEndpoint, Ep(kDsSwitcherNode, kDsSwitcherEndpoint)); }

  // Takes the first received data-sync message of the type, waiting for it.
  bool Take(int type, DsIn* out = nullptr, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(in_->mutex);
    auto found = [&] {
      for (auto it = in_->inbox.begin(); it != in_->inbox.end(); ++it)
        if (it->msg.type() == type) return it;
      return in_->inbox.end();
    };
    if (!in_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return found() != in_->inbox.end(); }))
      return false;
    auto it = found();
    if (out) *out = *it;
    in_->inbox.erase(it);
    return true;
  }
  // Whether a message of the type arrives within the time.
  bool Gets(int type, int within_ms = 200) { return Take(type, nullptr, within_ms); }
  // Types of every data-sync message received so far, in order.
  std::vector<int> history() const {
    std::lock_guard<std::mutex> lock(in_->mutex);
    return in_->history;
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(in_->mutex);
    return in_->closed;
  }
  bool WaitClosed(int timeout_ms = 3000) {
    return WaitFor([&] { return in_->closed; }, timeout_ms);
  }

  uint64_t node_ = 0;
  std::string pid_;
  // From now on every data frame goes to `fn` (on the worker thread, under
  // the client's lock) instead of the inbox.
  void SetOnData(std::function<void(const vela::link::Frame&)> fn) {
    std::lock_guard<std::mutex> lock(in_->mutex);
    in_->on_data = std::move(fn);
  }
  DsIn switcher_snapshot_;  // the one that followed the attach

 private:
  // What the connection reports, kept for the test's thread.
  struct Inbox : mvx_common::IConnectionHandler {
    // mvx_common::IConnectionHandler (worker thread)
    void onConnected(mvx_common::IConnection&) override {
      std::lock_guard<std::mutex> lock(mutex);
      connected = true;
      cv.notify_all();
    }
    void onData(mvx_common::IConnection&, const uint8_t* data, size_t size) override {
      std::lock_guard<std::mutex> lock(mutex);
      decoder.Feed(data, size);
      vela::link::Frame f;
      while (decoder.Next(&f) == mvx::link::FrameDecoder::Result::kFrame) {
        if (!f.has_data()) {
          frames.push_back(f);
          continue;
        }
        if (on_data) {
          on_data(f);
          continue;
        }
        DsIn in;
        in.frame_priority = f.data().priority();
        in.frame_seq = f.data().seq();
        in.envelope = f.data().payload();
        hxmsg::Message hx;
        if (!hx.ParseFromString(in.envelope)) {
          history.push_back(DsService::Record::kNoEnvelope);
          continue;
        }
        in.data = hx.data();
        if (!in.msg.ParseFromString(in.data.payload())) in.msg.set_type(dsmsg::TYPE_UNKNOWN);
        history.push_back(in.msg.type());
        inbox.push_back(std::move(in));
      }
      cv.notify_all();
    }
    void onClosed(mvx_common::IConnection&, mvx_common::CloseReason) override {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      cv.notify_all();
    }
    void onConnectFailed(mvx_common::IConnection&, mvx_common::ConnectFailure) override {
      std::lock_guard<std::mutex> lock(mutex);
      failed = true;
      cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool connected = false, failed = false, closed = false;
    mvx::link::FrameDecoder decoder;
    std::deque<vela::link::Frame> frames;
    std::deque<DsIn> inbox;
    std::vector<int> history;
    std::function<void(const vela::link::Frame&)> on_data;
  };

  template <typename F>
  bool WaitFor(F done, int timeout_ms) {
    std::unique_lock<std::mutex> lock(in_->mutex);
    return in_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }

  const std::shared_ptr<Inbox> in_ = std::make_shared<Inbox>();
  std::shared_ptr<mvx_common::WorkerThread> worker_;
  std::unique_ptr<mvx_common::IClient> client_;
  std::shared_ptr<mvx_common::IConnection> conn_;
  uint64_t fence_seq_ = 0;
};

}  // namespace vela::testing
