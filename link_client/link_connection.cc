/*
 * Runs one link connection through its phases: connecting, hello, binding, up, ended. Bytes from
 * the transport go through onData and the decoder to HandleFrame, which moves phase_ forward and
 * calls the owner's events. Once Start has succeeded, each way to end goes through End, where the
 * first caller wins. Close, Abandon and RebindDataSync post their work to the worker thread, while
 * SendRpc and SendData write on the caller's thread. The threads therefore share atomics,
 * connection_ under connection_mutex_ and the ping counter under ping_mutex_.
 */
#include "link_client/link_connection.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace mvx::link {

using vela::link::Frame;

namespace {
std::atomic<uint64_t> next_serial{1};
}  // namespace

// client_ is declared before worker_ and the timers, so it is set before worker() is called on it
// and destroyed after them. The initializer reads client_ because the parameter has been moved
// from.
LinkConnection::LinkConnection(std::shared_ptr<mvx_common::IClient> client, LinkConnectionConfig config,
                               Events events)
    : client_(std::move(client)),
      worker_(client_->worker()),
      config_(std::move(config)),
      serial_(next_serial.fetch_add(1)),
      events_(std::move(events)),
      token_(worker_),
      hello_timer_(worker_),
      keepalive_timer_(worker_) {}

// Does not go through End, so destruction reports no on_down. Tasks and timer callbacks hold weak
// pointers that can no longer be locked here.
LinkConnection::~LinkConnection() {
  abandoned_ = true;
  hello_timer_.stop();
  keepalive_timer_.stop();
  token_.reset();
  std::shared_ptr<mvx_common::IConnection> connection;
  {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    connection = std::move(connection_);
  }
  if (connection) connection->close();
}

int LinkConnection::Start() {
  int expected = kIdle;
  // Only the first Start gets past this exchange. A Close or Abandon that ended the idle object
  // also makes it fail.
  if (!phase_.compare_exchange_strong(expected, kConnecting)) return -1;
  mvx_common::ConnectOptions options = config_.connect;
  options.connect_timeout_ms = config_.timing.connect_timeout_ms;
  options.keepalive_interval_ms = 0;  // the protocol's own pings decide
  // The transport gets a weak pointer, so it does not keep this object alive. The object must
  // already be owned by a shared_ptr, or the pointer is empty.
  auto connection = client_->createConnection(options, weak_from_this());
  if (!connection) {
    phase_ = kEnded;
    return -1;
  }
  {
    // Stored before connect(), because onConnected can run on the worker at once and its hello
    // needs connection_.
    std::lock_guard<std::mutex> lock(connection_mutex_);
    connection_ = connection;
  }
  VELA_LOG(INFO) << "link connection to " << options.host << ":" << options.port << " starting, token: ******";
  // A failed start is told by the return value alone; setting kEnded directly skips on_down.
  if (connection->connect() != mvx_common::kConnOk) {
    phase_ = kEnded;
    return -1;
  }
  return 0;
}

void LinkConnection::Close() {
  std::weak_ptr<LinkConnection> weak = weak_from_this();
  worker_.runInLoop(
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        const int phase = self->phase_.load();
        if (phase == kEnded) return;
        if (phase == kIdle) {
          self->phase_ = kEnded;
          return;
        }
        // While still connecting there is no peer to read a close frame, so it is sent only from
        // the hello phase on.
        if (phase != kConnecting) {
          Frame frame;
          frame.mutable_close()->set_code(kCloseCodeClient);
          frame.mutable_close()->set_reason("bye");
          self->Send(frame);
        }
        self->End(kCodeClosedByClient, false);
      },
      &token_);
}

void LinkConnection::Abandon() {
  // Set on the calling thread, so an End that reaches its check before the task below runs already
  // skips on_down.
  abandoned_ = true;
  std::weak_ptr<LinkConnection> weak = weak_from_this();
  worker_.runInLoop(
      [weak] {
        if (auto self = weak.lock()) self->End(kCodeClosedByClient, false);
      },
      &token_);
}

// Checks no phase, since hello, bind, pong and close frames go out before or outside kUp. The
// pointer is copied under the lock and used after it, so the write does not hold
// connection_mutex_.
bool LinkConnection::Send(const Frame& frame) {
  const std::string bytes = EncodeFrame(frame);
  if (bytes.empty()) return false;
  std::shared_ptr<mvx_common::IConnection> connection;
  {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    connection = connection_;
  }
  return connection && connection->send(bytes.data(), bytes.size()) == mvx_common::kConnOk;
}

bool LinkConnection::SendRpc(const vela::link::rpc::Message& message) {
  if (phase_.load() != kUp) return false;
  Frame frame;
  *frame.mutable_rpc() = message;
  return Send(frame);
}

uint64_t LinkConnection::SendData(uint32_t priority, const std::string& payload, uint64_t number) {
  if (!ds_bound_.load()) return 0;
  Frame frame;
  frame.mutable_data()->set_priority(priority);
  frame.mutable_data()->set_payload(payload);
  frame.mutable_data()->set_seq(number);
  std::string bytes = EncodeFrame(frame);
  if (bytes.empty()) return 0;
  std::shared_ptr<mvx_common::IConnection> connection;
  {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    connection = connection_;
  }
  if (!connection) return 0;
  // Held from choosing the seq to the end of the write, so a keepalive ping cannot take the same
  // number or slip in between.
  std::lock_guard<std::mutex> lock(ping_mutex_);
  Frame ping;
  ping.mutable_ping()->set_seq(ping_seq_ + 1);
  bytes += EncodeFrame(ping);
  if (connection->send(bytes.data(), bytes.size()) != mvx_common::kConnOk) return 0;
  // The counter moves only after a successful write. With ping_seq_ at 7 the ping carries 8 and 8
  // is returned; after a failed write it stays 7 and the next ping takes 8. Pings start at 1,
  // which leaves 0 free to mean failure.
  return ++ping_seq_;
}

bool LinkConnection::SendDataSyncBind(const DataSyncBinding& binding) {
  Frame bind;
  bind.mutable_bind()->set_channel(kChannelDataSync);
  bind.mutable_bind()->set_pid(binding.pid);
  bind.mutable_bind()->set_epoch(binding.epoch);
  if (!Send(bind)) return false;
  // Queued only after the write succeeded, as each entry must match one coming ack. The ack cannot
  // be handled before this line, since both run on the worker.
  ds_binds_.push_back(binding.pid);
  ds_pid_ = binding.pid;
  return true;
}

void LinkConnection::RebindDataSync(DataSyncBinding binding) {
  std::weak_ptr<LinkConnection> weak = weak_from_this();
  worker_.runInLoop(
      [weak, binding = std::move(binding)] {
        auto self = weak.lock();
        if (!self || !self->ds_claimed_ || self->phase_.load() == kEnded || binding.pid == self->ds_pid_) return;
        VELA_LOG(INFO) << "link connection: data-sync channel re-bound to pid " << binding.pid;
        self->SendDataSyncBind(binding);
      },
      &token_);
}

void LinkConnection::onConnected(mvx_common::IConnection&) {
  // The connection may have been ended before the transport reported success; no hello is sent
  // then.
  if (phase_.load() != kConnecting) return;
  phase_ = kHello;
  Frame frame;
  auto* hello = frame.mutable_hello();
  hello->set_version(kProtocolVersion);
  hello->set_token(config_.token);
  hello->set_migrating(config_.migrating);
  Send(frame);
  std::weak_ptr<LinkConnection> weak = weak_from_this();
  // One timer covers both the hello and the bind answers; it runs until the connection is up or
  // ends.
  hello_timer_.start(config_.timing.hello_timeout_ms, false, [weak] {
    if (auto self = weak.lock()) self->OnHelloTimeout();
  });
}

void LinkConnection::onData(mvx_common::IConnection&, const uint8_t* data, size_t size) {
  decoder_.Feed(data, size);
  Frame frame;
  for (;;) {
    // Checked before each frame, since handling the previous one may have ended the connection.
    // Frames still buffered are then dropped.
    if (phase_.load() == kEnded) return;
    const auto r = decoder_.Next(&frame);
    if (r == FrameDecoder::Result::kNeedMore) return;
    if (r == FrameDecoder::Result::kError) {
      VELA_LOG(WARNING) << "link connection: protocol error: " << decoder_.error();
      End(kCodeProtocolError, true);
      return;
    }
    // Any complete frame counts as a sign of life, not just a pong.
    heard_since_tick_ = true;
    HandleFrame(frame);
  }
}

// `phase` is the phase on entry. Later checks compare it with phase_ to see whether this very
// frame brought the connection up.
void LinkConnection::HandleFrame(const Frame& frame) {
  const int phase = phase_.load();
  auto protocolError = [&] {
    VELA_LOG(WARNING) << "link connection: unexpected " << FrameKind(frame) << " frame in phase " << phase;
    End(kCodeProtocolError, true);
  };
  switch (frame.body_case()) {
    case Frame::kHelloAck: {
      if (phase != kHello) return protocolError();
      if (frame.hello_ack().code() != 0) {
        VELA_LOG(WARNING) << "link connection: hello refused, code " << frame.hello_ack().code();
        End(kCodeAuthFailed, false);
        return;
      }
      phase_ = kBinding;
      ds_claimed_ = events_.claim_data_sync && events_.claim_data_sync();
      // With neither channel to bind, the connection could never come up.
      if (!config_.bind_signal && !ds_claimed_) {
        End(kCodeBindFailed, false);
        return;
      }
      if (config_.bind_signal) {
        Frame bind;
        bind.mutable_bind()->set_channel(kChannelSignal);
        Send(bind);
      }
      if (ds_claimed_) SendDataSyncBind(events_.data_sync_binding ? events_.data_sync_binding() : DataSyncBinding{});
      return;
    }
    case Frame::kBindAck: {
      const auto& ack = frame.bind_ack();
      // Acks are also valid once up: the data-sync ack may follow the signal ack, and re-binds are
      // answered then.
      if (phase != kBinding && phase != kUp) return protocolError();
      if (ack.channel() == kChannelSignal && config_.bind_signal && !signal_bound_) {
        if (ack.code() != 0) {
          VELA_LOG(WARNING) << "link connection: signal channel bind refused, code " << ack.code();
          End(kCodeBindFailed, false);
          return;
        }
        signal_bound_ = true;
      } else if (ack.channel() == kChannelDataSync && !ds_binds_.empty()) {
        // Acks are matched to binds by order alone. With A and B waiting, the first data-sync ack
        // belongs to A.
        const std::string pid = std::move(ds_binds_.front());
        ds_binds_.pop_front();
        if (ack.code() != 0) {
          VELA_LOG(WARNING) << "link connection: data-sync channel bind refused, code " << ack.code();
          if (events_.on_data_sync_refused) events_.on_data_sync_refused(pid, ack.code());
          // Bound for an earlier pid, or a later bind still to be answered.
          if (ds_bound_.load() || !ds_binds_.empty()) return;
          // Without a signal channel, data sync is all this connection carries, so its last
          // refusal ends it.
          if (!config_.bind_signal) {
            End(kCodeBindFailed, false);
            return;
          }
          if (events_.on_data_sync_bound) events_.on_data_sync_bound(false);
          return;
        }
        // Only an ack on an already bound channel is a re-bind. If A was refused and B accepted, B
        // is reported as the first bind.
        if (ds_bound_.load()) {
          if (events_.on_data_sync_rebound) events_.on_data_sync_rebound(pid);
          return;
        }
        ds_bound_ = true;
      } else {
        return protocolError();
      }
      // The signal ack decides when that channel is configured, otherwise the data-sync ack does.
      // A data-sync ack that comes first only sets ds_bound_ and is reported below with the signal
      // ack.
      if (phase == kBinding && (config_.bind_signal ? signal_bound_ : ds_bound_.load())) {
        phase_ = kUp;
        hello_timer_.stop();
        // Makes the first tick count as heard, so the time before the first ping is not taken for
        // silence.
        heard_since_tick_ = true;
        silent_ticks_ = 0;
        if (config_.timing.keepalive_interval_ms > 0) {
          std::weak_ptr<LinkConnection> weak = weak_from_this();
          keepalive_timer_.start(config_.timing.keepalive_interval_ms, true, [weak] {
            if (auto self = weak.lock()) self->OnKeepaliveTick();
          });
        }
        // If the connection ends during this call, neither report below is made: phase_ is read
        // again and End clears ds_bound_.
        if (events_.on_up) events_.on_up();
      }
      // The data-sync bind is reported once the connection is up.
      if (ack.channel() == kChannelDataSync && phase_.load() == kUp && events_.on_data_sync_bound) {
        events_.on_data_sync_bound(true);
      } else if (ack.channel() == kChannelSignal && ds_bound_.load() && phase == kBinding &&
                 events_.on_data_sync_bound) {
        events_.on_data_sync_bound(true);
      }
      return;
    }
    case Frame::kPing: {
      if (phase == kConnecting) return protocolError();
      Frame pong;
      pong.mutable_pong()->set_seq(frame.ping().seq());
      Send(pong);
      return;
    }
    case Frame::kPong:
      if (phase == kConnecting) return protocolError();
      if (phase == kUp && events_.on_pong) events_.on_pong();
      // Keepalive pings and SendData share one counter, so pongs to both arrive here. The serial
      // tells the owner which connection a seq belongs to.
      if (events_.on_data_read) events_.on_data_read(serial_, frame.pong().seq());
      return;
    case Frame::kClose: {
      const uint32_t code = frame.close().code();
      VELA_LOG(INFO) << "link connection: closed by the server, code " << code << ", reason "
                     << frame.close().reason();
      // Server codes 4000 to 4999 are passed on negated, so 4001 becomes -4001; others, such as 1,
      // become kCodeClosedByServer.
      End(code >= 4000 && code <= 4999 ? -static_cast<int32_t>(code) : kCodeClosedByServer, false);
      return;
    }
    case Frame::kRpc:
      if (phase != kUp || !signal_bound_) return protocolError();
      if (events_.on_rpc) events_.on_rpc(frame.rpc());
      return;
    case Frame::kData:
      if (phase != kUp || !ds_bound_.load()) return protocolError();
      if (events_.on_data) events_.on_data(frame.data().priority(), frame.data().payload());
      return;
    default:
      return protocolError();
  }
}

void LinkConnection::OnHelloTimeout() {
  const int phase = phase_.load();
  if (phase == kHello || phase == kBinding) {
    VELA_LOG(WARNING) << "link connection: no answer to the hello or bind in time";
    End(kCodeConnectFailed, true);
  }
}

void LinkConnection::OnKeepaliveTick() {
  if (phase_.load() != kUp) return;
  if (heard_since_tick_) {
    silent_ticks_ = 0;
  } else {
    ++silent_ticks_;
  }
  heard_since_tick_ = false;
  // With the defaults and no frame after coming up, the tick at 10 s pings, those at 20 s and 30 s
  // count 1 and 2 and ping again, and the one at 40 s counts 3 and ends the connection.
  if (silent_ticks_ >= config_.timing.keepalive_misses) {
    VELA_LOG(WARNING) << "link connection: keepalive lost after " << silent_ticks_ << " unanswered pings";
    End(kCodeKeepaliveLost, true);
    return;
  }
  // Send takes connection_mutex_ while this lock is held, so ping_mutex_ must never be taken
  // inside connection_mutex_.
  std::lock_guard<std::mutex> lock(ping_mutex_);
  Frame ping;
  ping.mutable_ping()->set_seq(++ping_seq_);
  Send(ping);
}

void LinkConnection::onClosed(mvx_common::IConnection&, mvx_common::CloseReason reason) {
  const int phase = phase_.load();
  if (phase == kEnded) return;
  // A close before kUp is a failed connect whatever its reason, so IsUnplannedLoss holds only for
  // connections that were up.
  End(phase == kUp ? (reason == mvx_common::CloseReason::kKeepaliveLost ? kCodeKeepaliveLost : kCodeTransportLost)
                   : kCodeConnectFailed,
      false);
}

void LinkConnection::onConnectFailed(mvx_common::IConnection&, mvx_common::ConnectFailure failure) {
  VELA_LOG(WARNING) << "link connection: connect failed: " << mvx_common::toString(failure);
  End(kCodeConnectFailed, false);
}

void LinkConnection::End(int32_t code, bool abort) {
  // The atomic exchange lets one caller through, which keeps on_down to a single call.
  if (phase_.exchange(kEnded) == kEnded) return;
  (void)abort;
  hello_timer_.stop();
  keepalive_timer_.stop();
  ds_bound_ = false;
  std::shared_ptr<mvx_common::IConnection> connection;
  {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    connection = connection_;
  }
  // Called without the lock, so a callback made from inside close() could still take
  // connection_mutex_.
  if (connection) connection->close();
  if (!abandoned_.load() && events_.on_down) events_.on_down(code);
}

}  // namespace mvx::link
