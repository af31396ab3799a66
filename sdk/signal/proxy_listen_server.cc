#include "sdk/signal/proxy_listen_server.h"

#include <errno.h>
#include <stdlib.h>

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/socket_server.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/thread_proxy.h"
#include "rtc_base/time_utils.h"

namespace zuv::signal {
namespace {

const char* TypeName(int32_t type) {
  switch (type) {
    case kListenSocket:
      return "listen_socket";
    case kLocalSocket:
      return "local_socket";
    case kRemoteSocket:
      return "remote_socket";
    default:
      return "unknown_socket";
  }
}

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

// ---- ProxySocket -------------------------------------------------------------

ProxySocket::ProxySocket(rtc::Socket* socket) : rtc::AsyncTCPSocketBase(socket, kBufferLimit) {
  VELA_LOG(INFO) << vela::base::AddressText(this)
                 << ": ProxySocket::ctor, remote address=" << GetRemoteAddress().ToString();
}

ProxySocket::~ProxySocket() {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ProxySocket::~dtor, id=" << id
                 << ", type=" << TypeName(type);
}

ProxySocket* ProxySocket::Create(rtc::Socket* socket, const rtc::SocketAddress& bind_address,
                                 const rtc::SocketAddress& remote_address) {
  rtc::Socket* connected = ConnectSocket(socket, bind_address, remote_address);
  return connected ? new ProxySocket(connected) : nullptr;
}

int ProxySocket::Send(const void* data, size_t size, const rtc::PacketOptions&) {
  if (size > kBufferLimit) {
    SetError(90);
    VELA_LOG(INFO) << "send failed, msg is too big";
    return -1;
  }
  AppendToOutBuffer(data, size);
  const int flushed = FlushOutBuffer();
  // What stays buffered is flushed when the socket becomes writable: it is
  // sent as far as the caller is concerned.
  if (flushed > 0 || (flushed < 0 && rtc::IsBlockingError(GetError())) ||
      GetState() == rtc::AsyncPacketSocket::STATE_CONNECTING)
    return static_cast<int>(size);
  VELA_LOG(INFO) << "send failed, flush out buffer error:" << flushed;
  return flushed;
}

void ProxySocket::ProcessInput(char* data, size_t* len) {
  SignalReadPacket(this, data, *len, GetRemoteAddress(), rtc::TimeMicros());
  *len = 0;
}

// ---- ProxyChannel ------------------------------------------------------------

class ProxyChannel : public sigslot::has_slots<> {
 public:
  ProxyChannel(ProxySocket* local, ProxySocket* remote, ProxyListenServer* server)
      : local_(local), remote_(remote), server_(server) {
    local_->SignalReadPacket.connect(this, &ProxyChannel::OnRead);
    remote_->SignalReadPacket.connect(this, &ProxyChannel::OnRead);
    local_->SubscribeClose(this, [this](rtc::AsyncPacketSocket*, int) { Closed(); });
    remote_->SubscribeClose(this, [this](rtc::AsyncPacketSocket*, int) { Closed(); });
  }
  ~ProxyChannel() override {
    local_->UnsubscribeClose(this);
    remote_->UnsubscribeClose(this);
    local_->Close();
    remote_->Close();
  }

 private:
  void OnRead(rtc::AsyncPacketSocket* from, const char* data, size_t size, const rtc::SocketAddress&,
              const int64_t&) {
    ProxySocket* to = from == local_.get() ? remote_.get() : local_.get();
    to->Send(data, size, rtc::PacketOptions());
  }
  void Closed() {
    if (closing_) return;
    closing_ = true;
    server_->OnProxyChannelClosed(this);
  }

  std::unique_ptr<ProxySocket> local_;
  std::unique_ptr<ProxySocket> remote_;
  ProxyListenServer* server_;
  bool closing_ = false;
};

// ---- ProxyListenServer -------------------------------------------------------

ProxyListenServer::ProxyListenServer(const std::string& host, uint16_t min_port, uint16_t max_port)
    : thread_(rtc::MessageThread::Current()),
      proxy_(std::make_unique<zuv::base::ThreadProxy>(RTC_FROM_HERE, thread_)),
      host_(host), min_port_(min_port), max_port_(max_port) {
  VELA_LOG(INFO) << "ProxyListenServer::ctor, host:" << host << ", min_port:" << min_port
                 << ", max_port:" << max_port;
}

ProxyListenServer::~ProxyListenServer() {
  VELA_LOG(INFO) << "ProxyListenServer::~dtor";
  alive_.reset();
  proxy_->Clear();
  if (listen_socket_) listen_socket_->SignalNewConnection.disconnect(this);
  listen_socket_.reset();
  channels_.clear();
  pending_.clear();
}

bool ProxyListenServer::OpenListenSocket() {
  rtc::SocketAddress address(host_, 0);
  std::unique_ptr<rtc::Socket> socket(thread_->socketserver()->CreateSocket(address.family(), SOCK_STREAM));
  if (!socket) return false;
  bool bound = socket->Bind(address) == 0;
  if (!bound) {
    VELA_LOG(WARNING) << "bind socket address with system assign port error";
    for (uint32_t p = min_port_; max_port_ != 0 && p <= max_port_ && !bound; ++p)
      bound = socket->Bind(rtc::SocketAddress(host_, static_cast<int>(p))) == 0;
    if (!bound) {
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
  proxy_->PostClosure(rtc::Location("OnNewConnection", __FILE__), [socket]() { delete socket; });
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
    VELA_LOG(WARNING) << "new internal connection, but parse address error, uri:" << request.proxy_uri;
    Reject(s);
    return;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    VELA_LOG(WARNING) << "new internal connection, ipv6 remote address is not support, uri:" << request.proxy_uri;
    Reject(s);
    return;
  }
  VELA_LOG(INFO) << "new internal connection, bind netinterface:" << request.interface_name
                 << ", proxy uri:" << request.proxy_uri << ", transport id:" << request.transport_id;
  rtc::SocketAddress remote(host, port);
  for (const rtc::IPAddress& ip : request.ips) {
    if (ip.family() != remote.family()) continue;
    rtc::Socket* raw = thread_->socketserver()->CreateSocket(ip.family(), SOCK_STREAM);
    if (!raw) continue;
    ProxySocket* out = ProxySocket::Create(raw, rtc::SocketAddress(ip, 0), remote);
    if (!out) continue;
    out->id = request.transport_id;
    out->type = kRemoteSocket;
    s->id = request.transport_id;
    s->type = kLocalSocket;
    channels_.push_back(std::make_unique<ProxyChannel>(s, out, this));
    return;
  }
  VELA_LOG(WARNING) << "create remote proxy socket error, bind netinterface:" << request.interface_name
                    << ", proxy uri:" << request.proxy_uri << ", transport id:" << request.transport_id;
  Reject(s);
}

void ProxyListenServer::OnProxyChannelClosed(ProxyChannel* channel) {
  // Closed from inside a socket callback: destroy the channel afterwards.
  std::weak_ptr<bool> alive = alive_;
  proxy_->PostClosure(RTC_FROM_HERE, [this, alive, channel]() {
    if (!alive.lock()) return;
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
      if (it->get() == channel) {
        channels_.erase(it);
        return;
      }
    }
  });
}

}  // namespace zuv::signal
