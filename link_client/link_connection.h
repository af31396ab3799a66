// One link connection: the transport connection of the connection layer
// plus the link protocol on top of it (hello with the token, channel binds,
// keepalive, close frames). Every event reaches the owner on the link
// client's worker thread; the owner learns the end exactly once.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "link_client/link_frame.h"
#include "mvx_common/connection.h"
#include "mvx_common/worker.h"

namespace mvx::link {

// Codes of the connection's end (docs/link-protocol.md).
enum : int32_t {
  kCodeClosedByClient = -1,
  kCodeAuthFailed = -2,
  kCodeBindFailed = -3,
  kCodeReliableBroken = -50,
  kCodeTransportLost = -100,
  kCodeKeepaliveLost = -101,
  kCodeProtocolError = -102,
  kCodeConnectFailed = -103,
  kCodeClosedByServer = -104,
};

// Close code the client sends with its own close.
constexpr uint32_t kCloseCodeClient = 1;

// True for the codes of an unplanned loss of a connection that was up.
inline bool IsUnplannedLoss(int32_t code) { return code == kCodeTransportLost || code == kCodeKeepaliveLost; }

// Delays of the protocol; the defaults are the protocol's.
struct LinkTiming {
  uint32_t connect_timeout_ms = 10000;
  uint32_t hello_timeout_ms = 10000;
  uint32_t keepalive_interval_ms = 10000;
  uint32_t keepalive_misses = 3;
};

// What a data-sync bind names: the participant the service attaches, and
// the numbering of the data frames that follow (Bind.epoch).
struct DataSyncBinding {
  std::string pid;
  uint64_t epoch = 0;
};

struct LinkConnectionConfig {
  mvx_common::ConnectOptions connect;  // host, port, TLS name, path
  std::string token;
  bool migrating = false;
  bool bind_signal = true;  // false: a data-sync-only connection
  LinkTiming timing;
};

class LinkConnection : public mvx_common::IConnectionHandler,
                       public std::enable_shared_from_this<LinkConnection> {
 public:
  struct Events {
    // The signal channel (or, without one, the data-sync channel) is bound.
    std::function<void()> on_up;
    // The end, once: a code of the table above or a negated server code.
    std::function<void(int32_t code)> on_down;
    std::function<void(const vela::link::rpc::Message& message)> on_rpc;
    std::function<void(uint32_t priority, const std::string& payload)> on_data;
    // After the hello: whether this connection binds the data-sync channel.
    std::function<bool()> claim_data_sync;
    // What a data-sync bind names; unset: an empty pid, epoch 0.
    std::function<DataSyncBinding()> data_sync_binding;
    // The data-sync channel is bound (true, once the connection is up), or a
    // bind of it was refused while it is not bound and no other bind of it
    // is unanswered (false).
    std::function<void(bool bound)> on_data_sync_bound;
    // Every refused data-sync bind, with the pid it named and the server's
    // code (403: the service refuses that pid). A refused re-bind leaves the
    // channel bound.
    std::function<void(const std::string& pid, uint32_t code)> on_data_sync_refused;
    // A re-bind on the bound channel was confirmed for `pid`.
    std::function<void(const std::string& pid)> on_data_sync_rebound;
    // The server answered one of this side's keepalive pings.
    std::function<void()> on_pong;
    // The server answered the ping `seq` of connection `serial`: it has read
    // every data frame this side wrote before that ping.
    std::function<void(uint64_t serial, uint64_t seq)> on_data_read;
  };

  LinkConnection(std::shared_ptr<mvx_common::IClient> client, LinkConnectionConfig config, Events events);
  ~LinkConnection() override;

  // Starts connecting: 0, or -1 when the transport refused the options or the
  // connection was started before.
  int Start();
  // Closes with a close frame; the owner then gets on_down(-1) unless the
  // connection already ended or never started. Any thread.
  void Close();
  // Ends without any further event (teardown). Any thread.
  void Abandon();

  // Any thread; false when the connection is not up or the frame is not
  // encodable.
  bool SendRpc(const vela::link::rpc::Message& message);
  // Writes the data frame, numbered `number` (Data.seq, 0: none), followed
  // by a ping, in one write, and answers the ping's seq, 0 when nothing was
  // written. Its pong (Events::on_data_read) tells that the server read the
  // frame, since the server handles a connection's frames in order; a frame
  // the server read without answering its ping (it ended between the two,
  // or its pong was lost with the connection) is sent again under its
  // number, which the server drops.
  uint64_t SendData(uint32_t priority, const std::string& payload, uint64_t number);
  // Names another participant on this connection's data-sync channel: sends
  // Bind{2, pid, epoch} again (the service moves the attachment to it).
  // Nothing when the connection does not carry data sync, has ended, or its
  // latest data-sync bind named the same pid; before the first bind is sent
  // that bind takes its names from Events::data_sync_binding. Any thread.
  void RebindDataSync(DataSyncBinding binding);

  bool up() const { return phase_.load() == kUp; }
  // Names this connection in Events::on_data_read; unique in the process.
  uint64_t serial() const { return serial_; }
  bool data_sync_bound() const { return ds_bound_.load(); }
  const LinkConnectionConfig& config() const { return config_; }

  // mvx_common::IConnectionHandler (worker thread).
  void onConnected(mvx_common::IConnection& connection) override;
  void onData(mvx_common::IConnection& connection, const uint8_t* data, size_t size) override;
  void onClosed(mvx_common::IConnection& connection, mvx_common::CloseReason reason) override;
  void onConnectFailed(mvx_common::IConnection& connection, mvx_common::ConnectFailure failure) override;

 private:
  enum Phase : int { kIdle, kConnecting, kHello, kBinding, kUp, kEnded };

  bool Send(const vela::link::Frame& frame);
  bool SendDataSyncBind(const DataSyncBinding& binding);
  void HandleFrame(const vela::link::Frame& frame);
  void End(int32_t code, bool abort);
  void OnHelloTimeout();
  void OnKeepaliveTick();

  const std::shared_ptr<mvx_common::IClient> client_;  // outlives the timers below
  mvx_common::WorkerThread& worker_;
  const LinkConnectionConfig config_;
  const uint64_t serial_;
  Events events_;
  // Held while a ping's seq is taken and the ping written, so the seqs go
  // out in order.
  std::mutex ping_mutex_;
  mutable std::mutex connection_mutex_;
  std::shared_ptr<mvx_common::IConnection> connection_;
  FrameDecoder decoder_;  // worker
  mvx_common::WorkerToken token_;
  mvx_common::WorkerTimer hello_timer_;
  mvx_common::WorkerTimer keepalive_timer_;
  std::atomic<int> phase_{kIdle};
  std::atomic<bool> ds_bound_{false};
  std::atomic<bool> abandoned_{false};
  bool signal_bound_ = false;   // worker
  bool ds_claimed_ = false;     // worker: this connection carries data sync
  // Worker: pids of the data-sync binds sent and not answered yet, oldest
  // first (the server answers binds in order), and the pid of the latest.
  std::deque<std::string> ds_binds_;
  std::string ds_pid_;
  bool heard_since_tick_ = false;
  uint32_t silent_ticks_ = 0;
  uint64_t ping_seq_ = 0;  // ping_mutex_
};

}  // namespace mvx::link
