// Local TCP relay for signalling connections that must leave through one
// network interface: a local client connects to the loopback listen port, the
// server takes the oldest queued request (interface, real server uri,
// transport id), connects to the real server from an address of that
// interface, and copies bytes both ways. The listen socket is opened by the
// first queued request and accepts only the expected local peer.
#pragma once

#include <stdint.h>

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/async_tcp_socket.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

namespace rtc {
class MessageThread;
}  // namespace rtc
namespace zuv::base {
class ThreadProxy;
}  // namespace zuv::base

namespace zuv::signal {

struct ProxyConnectRequest {
  std::string interface_name = "default";
  std::vector<rtc::IPAddress> ips;  // local addresses of the interface
  std::string proxy_uri;            // the real server
  std::string transport_id;
  // The local client's address when known; otherwise any loopback peer.
  rtc::SocketAddress local_peer;
};

enum ProxySocketType : int32_t { kUnknownSocket = 0, kListenSocket = 1, kLocalSocket = 2, kRemoteSocket = 3 };

class ProxySocket : public rtc::AsyncTCPSocketBase {
 public:
  static constexpr size_t kBufferLimit = 524288;

  explicit ProxySocket(rtc::Socket* socket);
  ~ProxySocket() override;
  // Binds and starts connecting; null when either step fails.
  static ProxySocket* Create(rtc::Socket* socket, const rtc::SocketAddress& bind_address,
                             const rtc::SocketAddress& remote_address);

  // Bytes kept in the output buffer count as sent; -1 (error 90) above the limit.
  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override;
  void ProcessInput(char* data, size_t* len) override;

  std::string id;
  int32_t type = kUnknownSocket;
};

class ProxyChannel;

class ProxyListenServer : public sigslot::has_slots<> {
 public:
  ProxyListenServer(const std::string& host, uint16_t min_port, uint16_t max_port);
  ~ProxyListenServer() override;

  // Queues a request; opens the listen socket on first use. False when no
  // port could be bound.
  bool AddProxyConnectRequest(const ProxyConnectRequest& request);
  // The listen address, nil before the first request.
  rtc::SocketAddress ListenAddress() const;
  size_t pending_requests() const { return pending_.size(); }
  size_t channel_count() const { return channels_.size(); }

  void OnProxyChannelClosed(ProxyChannel* channel);

 private:
  bool OpenListenSocket();
  void OnNewConnection(rtc::AsyncListenSocket* listen, rtc::AsyncPacketSocket* socket);
  void Reject(ProxySocket* socket);

  rtc::MessageThread* thread_;
  std::unique_ptr<zuv::base::ThreadProxy> proxy_;
  const std::string host_;
  const uint16_t min_port_, max_port_;
  std::unique_ptr<rtc::AsyncTcpListenSocket> listen_socket_;
  std::deque<ProxyConnectRequest> pending_;
  std::list<std::unique_ptr<ProxyChannel>> channels_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zuv::signal
