// Small helpers of the loopback test servers and relays.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace vela::testing {

// Milliseconds of the monotonic clock.
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 127.0.0.1 or ::1 with `port` written into `ss`; the address length.
inline socklen_t LoopbackAddress(bool ipv6, uint16_t port, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof(*ss));
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return sizeof(sockaddr_in);
}

// Binds `fd` to 127.0.0.1 on a port the system picks; that port, or 0 when
// binding failed.
inline uint16_t BindLoopbackAnyPort(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The range the system takes ports from when it picks one itself (a bind
// to port 0, a connect without one): ip_local_port_range, or Linux's
// default 32768-60999 when it cannot be read.
inline void EphemeralPortRange(int* low, int* high) {
  *low = 32768;
  *high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int l = 0, h = 0;
    if (std::fscanf(f, "%d %d", &l, &h) == 2 && l > 0 && l <= h) {
      *low = l;
      *high = h;
    }
    std::fclose(f);
  }
}

// A UDP port of 127.0.0.1 free a moment ago (0 when none could be had),
// for a peer that binds it later. It lies below the system's own range: a
// port the system picked would be free for it to pick again for any socket
// bound in the meantime (another call's of the same test, another test's),
// and the later bind then fails with EADDRINUSE. Only another explicit pick
// can take it, and picks start at random.
inline uint16_t FreeUdpPort() {
  int low = 0, high = 0;
  EphemeralPortRange(&low, &high);
  constexpr int kBottom = 10000;
  const int span = low - kBottom;
  if (span >= 1000) {
    static std::atomic<uint32_t> next{static_cast<uint32_t>(std::random_device{}())};
    for (int attempt = 0; attempt < 200; ++attempt) {
      const uint16_t port = static_cast<uint16_t>(kBottom + next.fetch_add(7919) % static_cast<uint32_t>(span));
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return 0;
      sockaddr_storage address;
      const socklen_t length = LoopbackAddress(false, port, &address);
      const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
      close(fd);
      if (bound) return port;
    }
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const uint16_t port = BindLoopbackAnyPort(fd);
  close(fd);
  return port;
}

// A TCP port of 127.0.0.1 free a moment ago (0 when none could be had).
inline int FreeLoopbackTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const uint16_t port = BindLoopbackAnyPort(fd);
  close(fd);
  return port;
}

// True once 127.0.0.1:`port` takes a connection (false after `timeout_ms`),
// for a server started as another process.
inline bool WaitLoopbackListening(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    const socklen_t length = LoopbackAddress(false, static_cast<uint16_t>(port), &address);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vela::testing
