// SocketIOTransport: a signalling transport over one socket.io client. Each
// request goes out as an event with an acknowledgement; requests stay cached
// until acknowledged and are sent again once the server accepted the
// transport after an automatic reconnection. The socket.io client is never
// deleted on the owner's thread: it goes to the "sio_client_clear_thread"
// after a delay.
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/thread_proxy.h"
#include "sdk/signal/signal_transport.h"

namespace sio {
class client;
}
namespace vela::media {
class MvxConfig;
}

namespace zuv::signal {

class SocketIOTransport : public SignalTransport,
                          public std::enable_shared_from_this<SocketIOTransport> {
 public:
  // Test hooks: values that the configuration fixes for the real client.
  struct TestOptions {
    int release_delay_ms = -1;         // -1: "release_sio_client_delay_ms"
    int reconnect_delay_ms = 2000;
  };

  static std::shared_ptr<SocketIOTransport> Create(const std::shared_ptr<vela::media::MvxConfig>& config);
  static std::shared_ptr<SocketIOTransport> Create(const std::shared_ptr<vela::media::MvxConfig>& config,
                                                   const TestOptions& test_options);
  ~SocketIOTransport() override;

  int32_t GetTransportType() override { return kTransportSocketIO; }
  std::string GetTransportId() override { return transport_id_; }
  std::string GetUri() override;
  void AddListener(std::weak_ptr<SignalTransportListener> listener) override;
  void RemoveListener(std::weak_ptr<SignalTransportListener> listener) override;
  int32_t Send(const SignalMessage& message, SignalAckCallback ack) override;
  int32_t Connect(const std::string& uri, const NetInterfaceInfo& net, ConnectedCallback on_connected,
                  FailedCallback on_failed) override;
  int32_t Disconnect() override;
  void RegistReceivedEvent(const std::string& event, SignalEventHandler handler) override;
  const TransportInfo& GetTransportInfo() override { return info_; }
  void SetReconnectAttempts(int32_t attempts) override { reconnect_attempts_ = attempts; }
  void DisableEventCallback() override;
  int32_t Stop() override;
  void SetTcpProxyEnabled(bool enabled) override { tcp_proxy_enabled_ = enabled; }
  void OnTransportReady() override;
  void SetConnectSequence(int32_t sequence) override { info_.connect_sequence = sequence; }
  void ClearCachedMessage(const std::string& tid) override;
  int32_t SendWithoutAck(const SignalMessage& message) override;

  // Inspection.
  size_t cached_count() const { return cached_.size(); }
  bool resend_pending() const { return resend_pending_; }
  int32_t reconnect_attempts_made() const { return reconnect_attempts_made_; }
  // The reconnect attempts handed to the client by the last Connect().
  int32_t client_reconnect_attempts() const { return client_reconnect_attempts_; }

  // Clients handed over for deferred deletion and not deleted yet.
  static int PendingClientDeletions();
  // Deletes every client still waiting, at once (what library unload does).
  static void FlushClientDeletions();

 private:
  struct CachedRequest {
    SignalMessage message;
    SignalAckCallback ack;
  };

  SocketIOTransport(const std::shared_ptr<vela::media::MvxConfig>& config, const TestOptions& test_options);
  void CleanUp();
  void ReleaseClient();
  void NotifyDisconnected(const std::string& kind);
  void InstallClientListeners();
  void ClearClientListeners();
  std::shared_ptr<vela::media::MvxConfig> Config() const;

  rtc::MessageThread* thread_ = nullptr;
  std::shared_ptr<zuv::base::ThreadProxy> thread_proxy_;
  SignalTransportListeners listeners_;
  std::unique_ptr<sio::client> client_;
  TransportInfo info_;
  int32_t reconnect_attempts_ = 10;
  int32_t reconnect_attempts_made_ = 0;
  int32_t client_reconnect_attempts_ = 0;
  int32_t reconnect_delay_ms_ = 2000;
  bool has_tried_to_reconnect_ = false;
  std::string uri_;
  std::string transport_id_;
  bool resend_pending_ = false;
  std::list<std::shared_ptr<CachedRequest>> cached_;
  bool bound_to_interface_ = false;
  bool clean_up_on_own_thread_ = true;
  int32_t release_delay_ms_ = 9000;
  bool global_clear_thread_wanted_ = true;
  bool print_socketio_log_ = false;
  bool disable_reconnect_ = true;
  bool reconnection_optimize_ = true;
  bool support_signaling_migration_ = true;
  std::shared_ptr<bool> callback_flag_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  bool tcp_proxy_enabled_ = true;
  ConnectedCallback on_connected_;
  FailedCallback on_failed_;
};

}  // namespace zuv::signal
