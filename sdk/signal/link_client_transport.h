// LinkClientTransport: a signalling transport over one signal channel of the
// link client (QUIC or WebSocket). Requests go out as rpc requests whose
// method is the event name and whose payload is the signal_msg bytes of the
// request; the rpc response is the acknowledgement; server requests arrive as
// received events and are answered at once when the server asks for it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "link_client/link_client.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/thread_proxy.h"
#include "sdk/signal/signal_transport.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::signal {

// Reason text of a link disconnect code: "reliable broken" (-50), "channel
// bind failed" (-3), "auth failed" (-2), empty otherwise.
std::string LinkDisconnectReasonText(int32_t reason);

class LinkClientTransport : public SignalTransport,
                            public mvx::SignalChannelListener,
                            public std::enable_shared_from_this<LinkClientTransport> {
 public:
  // `kind` kTransportQuic or kTransportWebSocket; `index` names it
  // ("quic-" or "ws-" + index).
  static std::shared_ptr<LinkClientTransport> Create(int32_t kind,
                                                     const std::shared_ptr<vela::media::MvxConfig>& config,
                                                     const std::shared_ptr<mvx::LinkClient>& link_client,
                                                     uint32_t index);
  ~LinkClientTransport() override;

  int32_t GetTransportType() override { return kind_; }
  std::string GetTransportId() override;
  std::string GetUri() override;
  void AddListener(std::weak_ptr<SignalTransportListener> listener) override;
  void RemoveListener(std::weak_ptr<SignalTransportListener> listener) override;
  int32_t Send(const SignalMessage& message, SignalAckCallback ack) override;
  int32_t Connect(const std::string& uri, const NetInterfaceInfo& net, ConnectedCallback on_connected,
                  FailedCallback on_failed) override;
  int32_t Disconnect() override;
  void RegistReceivedEvent(const std::string& event, SignalEventHandler handler) override;
  const TransportInfo& GetTransportInfo() override;
  void SetReconnectAttempts(int32_t) override {}
  void DisableEventCallback() override;
  int32_t Stop() override;
  void SetTcpProxyEnabled(bool) override {}
  void OnTransportReady() override {}
  void SetTransportOption(const std::string& option) override { transport_option_ = option; }
  void SetMigrating(bool migrating) override { migrating_ = migrating; }
  void SetConnectSequence(int32_t sequence) override { info_.connect_sequence = sequence; }
  bool CarriesDataSync() override { return channel_ && channel_->CarriesDataSync(); }

  // mvx::SignalChannelListener (link client thread).
  void OnConnected() override;
  void OnDisConnect(int32_t reason) override;
  void OnKeepaliveAnswered() override;

  size_t sending_context_count() const { return sending_contexts_.size(); }
  bool migrating() const { return migrating_; }

 private:
  struct SendingContext {
    std::string tid;
    std::string event;
    sio::message::list args;
    SignalAckCallback ack;
  };

  LinkClientTransport(int32_t kind, const std::shared_ptr<vela::media::MvxConfig>& config,
                      const std::shared_ptr<mvx::LinkClient>& link_client, uint32_t index);
  void CleanUp();
  mvx::SignalChannel::EventHandler MakeReceiveClosure(const std::string& event);
  void RemoveSendingContexts(const std::string& tid);
  std::shared_ptr<vela::media::MvxConfig> Config() const;

  rtc::MessageThread* thread_ = nullptr;
  std::shared_ptr<zuv::base::ThreadProxy> thread_proxy_;
  SignalTransportListeners listeners_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<mvx::LinkClient> link_client_;
  std::shared_ptr<mvx::SignalChannel> channel_;
  TransportInfo info_;
  std::atomic<int32_t> status_{kDisconnected};
  const int32_t kind_;
  std::string transport_option_;
  std::string uri_;
  const std::string transport_id_;
  bool migrating_ = false;
  std::list<std::shared_ptr<SendingContext>> sending_contexts_;
  std::shared_ptr<bool> callback_token_;
  // Fixed at construction; what the link-client thread checks.
  std::weak_ptr<bool> token_weak_;
  std::map<std::string, SignalEventHandler> event_handlers_;
  // Taken out (under the lock) by the link-client thread callbacks.
  std::mutex callbacks_mutex_;
  std::function<void()> on_connected_;
  std::function<void(ExceptionPtr)> on_failed_;
};

}  // namespace zuv::signal
