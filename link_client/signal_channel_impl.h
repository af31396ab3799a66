// The signal channel of one link connection: rpc requests out with unique
// ids and their responses back to the handler once, server requests to the
// registered handlers and their answers, and the connection's listener.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "link_client/link_client.h"
#include "link_client/link_connection.h"

namespace mvx {

class Event : public IEvent {
 public:
  Event(std::string method, std::string payload, bool need_response)
      : method_(std::move(method)), payload_(std::move(payload)), need_response_(need_response) {}
  std::string GetMethod() const override { return method_; }
  std::string GetPayload() const override { return payload_; }
  bool NeedResponse() const override { return need_response_; }
  void SetResponse(const std::string& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    response_ = payload;
  }
  std::string response() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return response_;
  }

 private:
  const std::string method_;
  const std::string payload_;
  const bool need_response_;
  mutable std::mutex mutex_;
  std::string response_;
};

class SignalChannelImpl : public SignalChannel, public std::enable_shared_from_this<SignalChannelImpl> {
 public:
  // Makes the link connection over `client` when Init() runs.
  struct Hooks {
    // Creates the connection; null when the options cannot be served.
    std::function<std::shared_ptr<link::LinkConnection>(link::LinkConnection::Events)> make_connection;
    // The end of the connection with its raw code (before the reliable
    // mapping); returns the code to report.
    std::function<int32_t(const std::shared_ptr<link::LinkConnection>&, int32_t code)> on_down;
    std::function<bool(const std::shared_ptr<link::LinkConnection>&)> claim_data_sync;
    std::function<void(const std::shared_ptr<link::LinkConnection>&, bool bound)> on_data_sync_bound;
    std::function<void(uint32_t priority, const std::string& payload)> on_data;
  };

  SignalChannelImpl(SignalChannelOptions options, Hooks hooks);
  ~SignalChannelImpl() override;

  void SetListener(SignalChannelListener* listener) override;
  int32_t Init() override;
  int32_t Emit(const std::string& method, const std::string& payload, ResponseHandler handler) override;
  int32_t RegisterEvent(const std::string& method, EventHandler handler) override;
  void UnregisterAllEvents() override;
  void Disconnect() override;
  bool CarriesDataSync() const override;

  // Teardown of the link client: ends the connection without events.
  void Shutdown();
  const SignalChannelOptions& options() const { return options_; }
  std::shared_ptr<link::LinkConnection> connection() const;

 private:
  void OnUp();
  void OnDown(int32_t code);
  void OnRpc(const vela::link::rpc::Message& message);
  void OnPong();

  const SignalChannelOptions options_;
  Hooks hooks_;
  // Held while the listener is called; SetListener waits for a running
  // delivery on another thread.
  std::recursive_mutex listener_mutex_;
  SignalChannelListener* listener_ = nullptr;

  mutable std::mutex mutex_;
  std::shared_ptr<link::LinkConnection> connection_;
  bool started_ = false;
  bool closed_ = false;
  std::map<uint64_t, ResponseHandler> pending_;
  std::map<std::string, EventHandler> events_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace mvx
