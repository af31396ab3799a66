// Test support: a loopback TCP relay between a client and a server that can
// hold every chunk back for a delay or turn into a black hole (it accepts and
// keeps connections but forwards nothing, in either direction).
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <thread>

namespace vela::testing {

class TcpRelay {
 public:
  // Listens on 127.0.0.1 (or ::1) and relays to the same address at
  // target_port. Null on failure.
  static std::unique_ptr<TcpRelay> Start(bool ipv6, uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  void SetDelayMs(int ms) { delay_ms_ = ms; }
  void SetBlackHole(bool on);
  // Client connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  TcpRelay() = default;
  void Run();
  void Wake();

  bool ipv6_ = false;
  uint16_t target_port_ = 0;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<int> delay_ms_{0};
  std::atomic<bool> black_hole_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace vela::testing
