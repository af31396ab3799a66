#include "mvx_common/udp_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

namespace mvx_common {
namespace {

// Errors a socket reports for an earlier datagram: the peer is not there.
bool IsPeerError(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

}  // namespace

std::unique_ptr<UdpEndpoint> UdpEndpoint::Open(kev::EventLoop& loop, const std::string& host,
                                               uint16_t port, Receive receive, BatchDone done) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return nullptr;
  std::unique_ptr<UdpEndpoint> ep(new UdpEndpoint(loop));
  ep->send_call_ = ::sendto;
  ep->receive_ = std::move(receive);
  ep->done_ = std::move(done);
  ep->fd_ = socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = ep->fd_ >= 0;
  if (ok && res->ai_family == AF_INET6) {
    int one = 1;
    setsockopt(ep->fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (ok) {
    int big = 4 << 20;
    setsockopt(ep->fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(ep->fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ok = bind(ep->fd_, res->ai_addr, res->ai_addrlen) == 0;
  }
  freeaddrinfo(res);
  if (!ok) return nullptr;
  ep->local_len_ = sizeof ep->local_;
  getsockname(ep->fd_, reinterpret_cast<sockaddr*>(&ep->local_), &ep->local_len_);
  UdpEndpoint* self = ep.get();
  if (loop.registerFd(ep->fd_, kev::kIORead,
                      [self](unsigned int, void*, unsigned long) { self->OnReadable(); }) != 0) {
    return nullptr;  // the destructor closes the socket
  }
  return ep;
}

UdpEndpoint::~UdpEndpoint() {
  if (fd_ < 0) return;
  // Off the loop thread this waits for the loop; once it returns no callback runs.
  if (loop_.unregisterFd(fd_, true) != 0) close(fd_);
}

bool UdpEndpoint::ConnectTo(const sockaddr* peer, socklen_t peer_len) {
  return ::connect(fd_, peer, peer_len) == 0;
}

uint16_t UdpEndpoint::port() const {
  return ntohs(local_.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&local_)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&local_)->sin_port);
}

UdpEndpoint::Stats UdpEndpoint::stats() const {
  Stats s;
  s.received = received_.load();
  s.sent = sent_.load();
  s.dropped_busy = dropped_busy_.load();
  s.dropped_filter = dropped_filter_.load();
  s.duplicated = duplicated_.load();
  return s;
}

void UdpEndpoint::SetSendFilter(SendFilter filter) { filter_ = std::move(filter); }

void UdpEndpoint::OnReadable() {
  uint8_t buf[65536];
  bool any = false;
  // A bounded batch per wake-up so that timers and other sockets get their turn.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (IsPeerError(errno)) {
        if (on_error_) on_error_(errno);
        continue;
      }
      break;
    }
    any = true;
    received_.fetch_add(1);
    if (receive_) receive_(buf, size_t(n), reinterpret_cast<sockaddr*>(&peer), peer_len);
  }
  if (any && done_) done_();
}

ssize_t UdpEndpoint::Send(const uint8_t* data, size_t len, const sockaddr* peer,
                          socklen_t peer_len) {
  int copies = 1;
  if (filter_) {
    int verdict = filter_(send_index_++, data, len);
    if (verdict == 1) {
      dropped_filter_.fetch_add(1);
      return ssize_t(len);
    }
    if (verdict == 2) {
      copies = 2;
      duplicated_.fetch_add(1);
    }
  }
  for (int i = 0; i < copies; ++i) {
    for (;;) {
      ssize_t n = send_call_(fd_, data, len, 0, peer, peer_len);
      if (n >= 0) {
        sent_.fetch_add(1);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        dropped_busy_.fetch_add(1);
        break;
      }
      if (errno == ECONNREFUSED) {
        // An earlier datagram was refused (connected socket): this one is
        // lost like a datagram on the path, and the owner hears of it.
        const int error = errno;
        if (on_error_) on_error_(error);
        break;
      }
      return -1;
    }
  }
  return ssize_t(len);
}

EngineTimer::EngineTimer(kev::EventLoop& loop, std::function<void()> fire)
    : timer_(loop), fire_(std::move(fire)) {}

EngineTimer::~EngineTimer() { timer_.cancel(); }

void EngineTimer::Update(uint64_t wake_after_us) {
  uint64_t ms = (wake_after_us + 999) / 1000;
  if (ms > UINT32_MAX) ms = UINT32_MAX;
  timer_.schedule(uint32_t(ms), kev::Timer::kOnce, [this] {
    fired_.fetch_add(1);
    if (fire_) fire_();
  });
}

void EngineTimer::Cancel() { timer_.cancel(); }

}  // namespace mvx_common
