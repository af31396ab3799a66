// A signalling transport driven by the test: connect results, status times,
// acknowledgements and disconnects happen when the test says so. Test-only;
// used on the pool thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/signal/signal_transport.h"
#include "sdk/signal/transport_factory.h"

namespace zuv::signal::test {

class FakeSignalTransport : public SignalTransport {
 public:
  FakeSignalTransport(int32_t type, std::string id) : type_(type), id_(std::move(id)) {}

  int32_t GetTransportType() override { return type_; }
  std::string GetTransportId() override { return id_; }
  std::string GetUri() override { return uri_; }
  void AddListener(std::weak_ptr<SignalTransportListener> l) override { listeners_.push_back(l); }
  void RemoveListener(std::weak_ptr<SignalTransportListener>) override {}
  int32_t Send(const SignalMessage& message, SignalAckCallback ack) override {
    info_.last_send_ms = now_ms ? now_ms() : 1;
    if (info_.status != kConnected) return -1;
    sent.push_back(message);
    acks[message.tid] = std::move(ack);
    return 0;
  }
  int32_t Connect(const std::string& uri, const NetInterfaceInfo& net, ConnectedCallback on_connected,
                  FailedCallback on_failed) override {
    uri_ = uri;
    info_.net_interface = net;
    info_.status = kConnecting;
    info_.connect_ms = now_ms ? now_ms() : 1;
    on_connected_ = std::move(on_connected);
    on_failed_ = std::move(on_failed);
    ++connect_calls;
    return 0;
  }
  int32_t Disconnect() override {
    ++disconnect_calls;
    if (info_.status == kDisconnected || info_.status == kDisconnecting) return 0;
    info_.status = kDisconnecting;
    return 0;
  }
  void RegistReceivedEvent(const std::string& event, SignalEventHandler handler) override {
    events[event] = std::move(handler);
  }
  const TransportInfo& GetTransportInfo() override { return info_; }
  void SetReconnectAttempts(int32_t attempts) override { reconnect_attempts = attempts; }
  void DisableEventCallback() override { disabled = true; }
  int32_t Stop() override {
    ++stop_calls;
    info_.status = kDisconnected;
    return 0;
  }
  void SetTcpProxyEnabled(bool) override {}
  void OnTransportReady() override { ++ready_calls; }
  void SetTransportOption(const std::string& option) override { transport_option = option; }
  void SetMigrating(bool m) override { migrating = m; }
  void SetConnectSequence(int32_t sequence) override { info_.connect_sequence = sequence; }
  void ClearCachedMessage(const std::string& tid) override { cleared.push_back(tid); }
  int32_t SendWithoutAck(const SignalMessage& message) override {
    sent_without_ack.push_back(message);
    return info_.status == kConnected ? 0 : -1;
  }

  // ---- Test control (pool thread) ----------------------------------------
  void Up(int64_t at_ms) {
    info_.status = kConnected;
    info_.connected_ms = at_ms;
    if (on_connected_) on_connected_();
  }
  void Fail() {
    info_.status = kDisconnected;
    if (auto f = std::move(on_failed_)) f(MakeException(3009, "transport connect failed"));
  }
  // The transport went down and tells its listeners.
  void Down(const std::string& reason = "") {
    info_.status = kDisconnected;
    for (const auto& l : listeners_)
      if (auto locked = l.lock()) locked->OnDisconnected(id_, "disconnect", reason);
  }
  // Answers the request with `tid`.
  bool Ack(const std::string& tid, sio::message::list args, int64_t at_ms) {
    auto it = acks.find(tid);
    if (it == acks.end()) return false;
    auto cb = std::move(it->second);
    acks.erase(it);
    info_.last_recv_ack_ms = at_ms;
    SignalMessage event;
    for (const auto& m : sent)
      if (m.tid == tid) event = m;
    cb(SignalMessage{tid, event.event, std::move(args)});
    for (const auto& l : listeners_)
      if (auto locked = l.lock()) locked->OnReceiveAckOrEvent(id_, tid, event.event);
    return true;
  }
  TransportInfo& info() { return info_; }

  std::function<int64_t()> now_ms;
  std::vector<SignalMessage> sent;
  std::vector<SignalMessage> sent_without_ack;
  std::map<std::string, SignalAckCallback> acks;
  std::map<std::string, SignalEventHandler> events;
  std::vector<std::string> cleared;
  int connect_calls = 0, disconnect_calls = 0, stop_calls = 0, ready_calls = 0;
  int reconnect_attempts = -1;
  bool disabled = false;
  bool migrating = false;
  std::string transport_option;
  std::vector<std::weak_ptr<SignalTransportListener>> listeners_;

 private:
  const int32_t type_;
  const std::string id_;
  std::string uri_;
  TransportInfo info_;
  ConnectedCallback on_connected_;
  FailedCallback on_failed_;
};

// Makes fake transports of one type and keeps them for the test.
class FakeTransportFactory : public SignalTransportFactory {
 public:
  explicit FakeTransportFactory(int32_t type = kTransportSocketIO) : type_(type) {}
  std::shared_ptr<SignalTransport> CreateTransport(const std::shared_ptr<void>&,
                                                   const std::shared_ptr<vela::media::MvxConfig>&) override {
    auto t = std::make_shared<FakeSignalTransport>(type_, "f" + std::to_string(made.size() + 1));
    t->now_ms = now_ms;
    made.push_back(t);
    return t;
  }
  std::shared_ptr<FakeSignalTransport> last() { return made.empty() ? nullptr : made.back(); }
  std::vector<std::shared_ptr<FakeSignalTransport>> made;
  std::function<int64_t()> now_ms;

 private:
  int32_t type_;
};

}  // namespace zuv::signal::test
