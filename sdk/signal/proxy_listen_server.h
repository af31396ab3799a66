// Local TCP relay for signalling connections that must leave through one
// network interface: a local client connects to the loopback listen port, the
// server takes the oldest queued request (interface, real server uri,
// transport id), connects to the real server from an address of that
// interface, and copies bytes both ways. The server listens from its
// construction on (a system-assigned port, else the first free one of the
// range) and accepts only the expected local peer. Each accepted connection is
// joined with its outside connection by a ProxyChannel.
//
// Threads: construct, call and destroy on one socket-server thread; the
// sockets and channels run there too.
#pragma once

#include <stdint.h>

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/async_tcp_socket.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "sdk/signal/proxy_channel.h"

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

// The listening side's socket-server socket: a plain dispatcher that logs its
// own creation and end.
class SocketDispatcherMonitor : public rtc::SocketDispatcher {
 public:
  explicit SocketDispatcherMonitor(rtc::PhysicalSocketServer* ss);
  ~SocketDispatcherMonitor() override;
};

// `uri` for log lines: user information and query values become "******".
std::string MaskProxyUri(const std::string& uri);

class ProxyListenServer : public sigslot::has_slots<>, public ProxyChannelObserver {
 public:
  ProxyListenServer(const std::string& host, uint16_t min_port, uint16_t max_port);
  ~ProxyListenServer() override;

  // Queues a request. False when the server is not listening (no port could
  // be bound at construction nor now).
  bool AddProxyConnectRequest(const ProxyConnectRequest& request);
  // The listen address, nil while not listening.
  rtc::SocketAddress ListenAddress() const;
  size_t pending_requests() const { return pending_.size(); }
  size_t channel_count() const { return channels_.size(); }

  // How long a closing channel may take to deliver its buffered bytes.
  void set_drain_timeout_ms(int ms) { drain_timeout_ms_ = ms; }
  // Zero-copy relay for new channels (on by default).
  void set_zero_copy(bool on) { zero_copy_ = on; }
  // The judge of splice against copies for new channels' sockets
  // (RelayWayJudge::Process() by default).
  void set_way_judge(RelayWayJudge* judge) { way_judge_ = judge; }
  // Kernel send and receive buffer sizes of new channels' sockets; 0 (the
  // default) leaves the system's. Small values bound what a connection holds
  // outside the channel's own buffers.
  void set_kernel_buffer_bytes(int bytes) { kernel_buffer_bytes_ = bytes; }
  // Highest output-buffer fill of any socket of any channel so far.
  size_t PeakBuffered() const;

  // Closes the channel and drops it.
  void OnProxyChannelClosed(std::weak_ptr<ProxyChannel> channel) override;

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
  std::list<std::shared_ptr<ProxyChannel>> channels_;
  int drain_timeout_ms_ = ProxyChannel::kDefaultDrainTimeoutMs;
  bool zero_copy_ = true;
  RelayWayJudge* way_judge_ = &RelayWayJudge::Process();
  int kernel_buffer_bytes_ = 0;
  size_t peak_buffered_ = 0;  // of the channels already gone
};

}  // namespace zuv::signal
