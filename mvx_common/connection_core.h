// The transport-independent half of a connection: its state machine on the
// worker, the exactly-once callbacks, the connect time-out and the keepalive
// miss count. A transport derives from it, implements the four transport
// operations and reports what happens through the transport*() calls, from
// any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "mvx_common/connection.h"
#include "mvx_common/worker.h"

namespace mvx_common {

class ConnectionCore : public IConnection, public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(std::shared_ptr<WorkerThread> worker, ConnectOptions options,
                 std::weak_ptr<IConnectionHandler> handler);
  ~ConnectionCore() override;

  int connect() final;
  int send(const void* data, size_t size) final;
  void close() final;
  bool connected() const final { return phase_.load() == kConnected && !closeRequested_.load(); }

  const ConnectOptions& options() const { return options_; }

  // A new connection as its owner holds it. The transport and the worker's
  // tasks hold the object too, for moments, so its destruction may happen on
  // any of their threads; the owner's last reference therefore releases the
  // connection on the owner's own thread (release()).
  template <typename T, typename... Args>
  static std::shared_ptr<IConnection> create(Args&&... args) {
    auto core = std::make_shared<T>(std::forward<Args>(args)...);
    IConnection* raw = core.get();
    return std::shared_ptr<IConnection>(raw, [core = std::move(core)](IConnection*) mutable {
      static_cast<ConnectionCore&>(*core).release();
      core.reset();
    });
  }

 protected:
  // Transport operations; called on any thread, they must not block on the
  // worker. closeTransport(true) drops the connection at once.
  virtual void startTransport() = 0;
  virtual int sendTransport(const void* data, size_t size) = 0;
  virtual void closeTransport(bool abort) = 0;
  virtual void sendPing() = 0;

  // Transport events, from any thread.
  void transportOpened();
  void transportData(std::string bytes);
  void transportPong();
  void transportClosed(CloseReason reason);
  void transportFailed(ConnectFailure failure);

  // Subclasses call this first in their destructor: no callback or timer of
  // this connection runs once it returns (off the worker, it waits for one
  // that is running).
  void shutdownCore();

 private:
  // The owner let go: no callback starts any more, and off the worker this
  // returns only after a running one finished (inside a callback it does not
  // wait). The object itself goes with its last internal reference.
  void release();

  enum Phase : int { kIdle, kConnecting, kConnected, kEnded };

  // Runs fn(*this) on the worker with the connection's token, unless the
  // connection is gone or released by then.
  template <typename F>
  void postTask(F&& fn);
  void postEvent(void (ConnectionCore::*fn)());
  void onOpened();
  void onLocalClose();
  void onConnectTimeout();
  void onKeepaliveTick();
  void endConnected(CloseReason reason);
  void endConnecting(ConnectFailure failure);
  void stopTimers();

  const std::shared_ptr<WorkerThread> worker_;
  const ConnectOptions options_;
  const std::weak_ptr<IConnectionHandler> handler_;
  WorkerToken token_;
  WorkerTimer connectTimer_;
  WorkerTimer keepaliveTimer_;

  std::atomic<int> phase_{kIdle};       // written on the worker (and by connect())
  std::atomic<bool> closeRequested_{false};
  std::atomic<bool> released_{false};
  uint32_t unansweredPings_ = 0;        // worker only
};

}  // namespace mvx_common
