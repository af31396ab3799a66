#include "sdk/signal/proxy_listen_server.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/socket_server.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::signal {
namespace {

// "scheme://host:port[/path]" -> host (brackets kept), port; false when unreadable.
bool ParseProxyUri(const std::string& uri, std::string* host, int* port) {
  std::string rest = uri;
  auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    colon = rest.find(':', close);
    *host = rest.substr(0, close + 1);
  } else {
    colon = rest.find(':');
    *host = rest.substr(0, colon);
  }
  if (host->empty() || colon == std::string::npos) return false;
  char* end = nullptr;
  long value = strtol(rest.c_str() + colon + 1, &end, 10);
  if (end == rest.c_str() + colon + 1 || *end != '\0' || value <= 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

class ProxyListenSocket : public rtc::AsyncTcpListenSocket {
 public:
  using rtc::AsyncTcpListenSocket::AsyncTcpListenSocket;
  void HandleIncomingConnection(rtc::Socket* socket) override {
    SignalNewConnection(this, new ProxySocket(socket));
  }
};

}  // namespace

SocketDispatcherMonitor::SocketDispatcherMonitor(rtc::PhysicalSocketServer* ss) : rtc::SocketDispatcher(ss) {
  VELA_LOG_T(INFO) << "SocketDispatcherMonitor::cttor";
}

SocketDispatcherMonitor::~SocketDispatcherMonitor() {
  VELA_LOG_T(INFO) << "SocketDispatcherMonitor::~dtor";
}

std::string MaskProxyUri(const std::string& uri) {
  std::string out = uri;
  const size_t scheme = out.find("://");
  const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t authority_end = std::min(out.find_first_of("/?#", authority), out.size());
  const size_t at = out.rfind('@', authority_end);
  if (at != std::string::npos && at >= authority) out.replace(authority, at - authority, "******");
  const size_t query = out.find('?');
  if (query == std::string::npos) return out;
  const size_t fragment = std::min(out.find('#', query), out.size());
  std::string masked = out.substr(0, query + 1);
  size_t pos = query + 1;
  while (pos < fragment) {
    const size_t end = std::min(out.find('&', pos), fragment);
    const size_t eq = out.find('=', pos);
    if (eq != std::string::npos && eq < end)
      masked += out.substr(pos, eq + 1 - pos) + "******";
    else
      masked += out.substr(pos, end - pos);
    if (end < fragment) masked += '&';
    pos = end + 1;
  }
  return masked + out.substr(fragment);
}

// ---- ProxyListenServer -------------------------------------------------------

ProxyListenServer::ProxyListenServer(const std::string& host, uint16_t min_port, uint16_t max_port)
    : thread_(rtc::MessageThread::Current()),
      proxy_(std::make_unique<zuv::base::ThreadProxy>(RTC_FROM_HERE, thread_)),
      host_(host), min_port_(min_port), max_port_(max_port) {
  VELA_LOG(INFO) << "ProxyListenServer::ctor, host:" << host << ", min_port:" << min_port
                 << ", max_port:" << max_port;
  OpenListenSocket();
}

ProxyListenServer::~ProxyListenServer() {
  VELA_LOG(INFO) << "ProxyListenServer::~dtor";
  proxy_->Clear();
  if (listen_socket_) listen_socket_->SignalNewConnection.disconnect(this);
  listen_socket_.reset();
  channels_.clear();
  pending_.clear();
}

bool ProxyListenServer::OpenListenSocket() {
  rtc::SocketAddress address(host_, 0);
  rtc::SocketServer* ss = thread_ ? thread_->socketserver() : nullptr;
  if (!ss) return false;
  std::unique_ptr<rtc::Socket> socket;
  if (auto* physical = dynamic_cast<rtc::PhysicalSocketServer*>(ss)) {
    auto monitor = std::make_unique<SocketDispatcherMonitor>(physical);
    if (monitor->Create(address.family(), SOCK_STREAM)) socket = std::move(monitor);
  } else {
    socket.reset(ss->CreateSocket(address.family(), SOCK_STREAM));
  }
  if (!socket) return false;
  bool bound = socket->Bind(address) == 0;
  if (!bound) {
    VELA_LOG(WARNING) << "bind socket address with system assign port error";
    for (uint32_t p = min_port_; max_port_ != 0 && p <= max_port_ && !bound; ++p)
      bound = socket->Bind(rtc::SocketAddress(host_, static_cast<int>(p))) == 0;
    if (!bound) {
      // Not listening unbound: the kernel would pick a port on every address.
      VELA_LOG(ERROR) << "bind socket address failed, min_bind_port:" << min_port_
                      << ", max_bind_port:" << max_port_;
      return false;
    }
  }
  if (socket->Listen(5) != 0) return false;
  listen_socket_ = std::make_unique<ProxyListenSocket>(std::move(socket));
  listen_socket_->SignalNewConnection.connect(this, &ProxyListenServer::OnNewConnection);
  return true;
}

bool ProxyListenServer::AddProxyConnectRequest(const ProxyConnectRequest& request) {
  if (!listen_socket_ && !OpenListenSocket()) return false;
  pending_.push_back(request);
  return true;
}

rtc::SocketAddress ProxyListenServer::ListenAddress() const {
  return listen_socket_ ? listen_socket_->GetLocalAddress() : rtc::SocketAddress();
}

void ProxyListenServer::Reject(ProxySocket* socket) {
  socket->Close();
  // Deleted once the signal that brought it returned, or with the closure
  // when the server goes first and its proxy drops what is queued.
  proxy_->PostClosure(rtc::Location("OnNewConnection", __FILE__),
                      [owned = std::unique_ptr<ProxySocket>(socket)] {});
}

void ProxyListenServer::OnNewConnection(rtc::AsyncListenSocket*, rtc::AsyncPacketSocket* packet_socket) {
  auto* s = static_cast<ProxySocket*>(packet_socket);
  if (pending_.empty()) {
    VELA_LOG(WARNING) << "new internal connection, but there is no proxy connect event";
    Reject(s);
    return;
  }
  // Only the expected local peer may take a request.
  const rtc::SocketAddress peer = s->GetRemoteAddress();
  const ProxyConnectRequest& head = pending_.front();
  if (!rtc::IPIsLoopback(peer.ipaddr()) || (!head.local_peer.IsNil() && !(head.local_peer == peer))) {
    VELA_LOG(WARNING) << "new internal connection from an unexpected peer: " << peer.ToString();
    Reject(s);
    return;
  }
  ProxyConnectRequest request = pending_.front();
  pending_.pop_front();

  std::string host;
  int port = 0;
  if (!ParseProxyUri(request.proxy_uri, &host, &port)) {
    VELA_LOG(WARNING) << "new internal connection, but parse address error, uri:" << MaskProxyUri(request.proxy_uri);
    Reject(s);
    return;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    VELA_LOG(WARNING) << "new internal connection, ipv6 remote address is not support, uri:"
                      << MaskProxyUri(request.proxy_uri);
    Reject(s);
    return;
  }
  VELA_LOG(INFO) << "new internal connection, bind netinterface:" << request.interface_name
                 << ", proxy uri:" << MaskProxyUri(request.proxy_uri) << ", transport id:" << request.transport_id;
  rtc::SocketAddress remote(host, port);
  for (const rtc::IPAddress& ip : request.ips) {
    if (ip.family() != remote.family()) continue;
    rtc::Socket* raw = thread_->socketserver()->CreateSocket(ip.family(), SOCK_STREAM);
    if (!raw) continue;
    if (kernel_buffer_bytes_ > 0) {
      // Before connecting, so the window offered to the server matches.
      raw->SetOption(rtc::Socket::OPT_SNDBUF, kernel_buffer_bytes_);
      raw->SetOption(rtc::Socket::OPT_RCVBUF, kernel_buffer_bytes_);
    }
    ProxySocket* out = ProxySocket::Create(raw, rtc::SocketAddress(ip, 0), remote);
    if (!out) continue;
    out->id = request.transport_id;
    out->type = kRemoteSocket;
    s->id = request.transport_id;
    s->type = kLocalSocket;
    if (kernel_buffer_bytes_ > 0) {
      s->SetOption(rtc::Socket::OPT_SNDBUF, kernel_buffer_bytes_);
      s->SetOption(rtc::Socket::OPT_RCVBUF, kernel_buffer_bytes_);
    }
    s->set_way_judge(way_judge_);
    out->set_way_judge(way_judge_);
    auto channel = CreateProxyChannel(s, out, this);
    channel->set_drain_timeout_ms(drain_timeout_ms_);
    channel->set_zero_copy(zero_copy_);
    channels_.push_back(std::move(channel));
    return;
  }
  VELA_LOG(WARNING) << "create remote proxy socket error, bind netinterface:" << request.interface_name
                    << ", proxy uri:" << MaskProxyUri(request.proxy_uri) << ", transport id:" << request.transport_id;
  Reject(s);
}

size_t ProxyListenServer::PeakBuffered() const {
  size_t peak = peak_buffered_;
  for (const auto& channel : channels_) peak = std::max(peak, channel->PeakBuffered());
  return peak;
}

void ProxyListenServer::OnProxyChannelClosed(std::weak_ptr<ProxyChannel> weak) {
  // Runs in a task of the channel's own, never inside a socket callback.
  std::shared_ptr<ProxyChannel> channel = weak.lock();
  if (!channel) return;
  VELA_LOG(INFO) << "ProxyListenServer::OnProxyChannelClosed";
  peak_buffered_ = std::max(peak_buffered_, channel->PeakBuffered());
  channel->Close();
  channels_.remove(channel);
}

}  // namespace zuv::signal
