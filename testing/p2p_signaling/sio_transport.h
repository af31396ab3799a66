// SioP2pSignalingTransport: one device's signalling transport over the
// loopback relay (testing/signal_fixture/p2p_relay.js) with the built
// socket.io client. It registers the device with "p2p-register" (again at
// every reconnection, since the relay forgets a device with its
// connection), sends each record as one "p2p" event carrying its JSON
// object (message_json.h) with an acknowledgement, and hands every "p2p"
// event it receives, decoded, to the receiver. Records sent while the
// device is not registered wait, in order, for the registration.
//
// Threads: any. The receiver and the send callbacks run on the client's
// I/O thread: success once the relay acknowledged the routing, failure when
// it refused, or when the connection went (or a reconnection began) before
// it answered. A send after Close fails at once on the caller's thread. The
// transport must not be destroyed on its I/O thread (its stop joins it): a
// receiver, which may own the transport, is let go on the SDK thread after
// each call (in place when no SDK thread runs).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/p2p/signaling/dialog_manager_interface.h"

#include "testing/p2p_signaling/sio_message_json.h"

namespace sio {
class client;
class socket;
}  // namespace sio

namespace zuv::p2p::testing {

class SioP2pSignalingTransport : public P2pSignalingTransport {
 public:
  // Codes of the failure callback.
  static constexpr int32_t kClosed = 1;          // Close was called (or the transport is going)
  static constexpr int32_t kRelayRefused = 2;    // the relay answered "error"
  static constexpr int32_t kConnectionLost = 3;  // the connection went before the answer

  // Starts connecting to `uri` ("https://127.0.0.1:<port>") as `device`
  // (uid, domain and did set); returns at once. A lost connection is tried
  // again after `reconnect_delay_ms`, growing.
  SioP2pSignalingTransport(const std::string& uri, const SignalingUser& device, unsigned reconnect_delay_ms = 500);
  // Fails the sends still waiting (kClosed) and stops the client.
  ~SioP2pSignalingTransport() override;

  void SetReceiver(std::weak_ptr<P2pSignalingReceiver> receiver) override;
  void Send(const SignalingMessage& message,
            std::function<void()> on_success,
            std::function<void(int32_t, const std::string&)> on_failure) override;

  // Until the relay acknowledged the registration (true) or the time-out.
  bool WaitRegistered(int timeout_ms);
  // Emits "echo" with `payload`; `done` gets the echoed text on the I/O
  // thread ("" when the answer held no text).
  void Echo(const std::string& payload, std::function<void(const std::string&)> done);
  // Emits "echo" with `record`'s JSON object, the payload of a "p2p"
  // event; `done` runs on the I/O thread when the relay answered.
  void EchoRecord(const SignalingMessage& record, std::function<void()> done);
  // Emits "relay-echo" to `to`'s device with `record`'s JSON object: the
  // relay hands it on as "echo", the device answers with it, and `done`
  // runs on the I/O thread when that answer is back.
  void RelayEchoRecord(const SignalingUser& to, const SignalingMessage& record, std::function<void()> done);
  // Closes the connection; later sends fail with kClosed.
  void Close();

  const SignalingUser& device() const { return device_; }
  // "p2p" events that did not decode into a record.
  size_t undecodable() const;
  // The client's latest log lines (at most 200), for failure messages.
  std::vector<std::string> log_lines() const;

 private:
  struct Pending {
    std::function<void()> on_success;
    std::function<void(int32_t, const std::string&)> on_failure;
    sio::message::ptr held;  // the record while it waits for the registration
  };
  void Register();
  void Emit(uint64_t id, const sio::message::ptr& record);  // under mutex_
  void OnRecord(const sio::message::ptr& message);
  // Fails every send not waiting for the registration (all with `held_too`).
  void FailPending(int32_t code, const std::string& text, bool held_too);
  void Log(const std::string& line);

  const SignalingUser device_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::weak_ptr<P2pSignalingReceiver> receiver_;  // guarded by mutex_
  std::map<uint64_t, Pending> pending_;           // by send order; guarded by mutex_
  uint64_t next_id_ = 0;                          // guarded by mutex_
  bool closed_ = false;                           // guarded by mutex_
  bool registered_ = false;                       // guarded by mutex_
  size_t undecodable_ = 0;                        // guarded by mutex_
  // Its own lock: the client may log inside an emit made under mutex_.
  mutable std::mutex log_mutex_;
  std::deque<std::string> log_;  // guarded by log_mutex_
  std::unique_ptr<sio::client> client_;
  std::shared_ptr<sio::socket> socket_;
};

}  // namespace zuv::p2p::testing
