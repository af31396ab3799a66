// Test support: a loopback TCP relay between a client and a server that can
// hold every chunk back for a delay or turn into a black hole (it accepts and
// keeps connections but forwards nothing, in either direction). It can also
// play a peer that stops answering (mute: bytes are read and dropped both
// ways) or a server that leaves a connection open after its last bytes (the
// server's end is not passed on), and counts the clients that ended theirs.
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
  void SetMute(bool on) { mute_ = on; }
  void SetKeepClientsOpen(bool on) { keep_clients_open_ = on; }
  // Client connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Client connections whose client closed (or broke) its side.
  int clients_ended() const { return clients_ended_.load(); }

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
  std::atomic<bool> mute_{false};
  std::atomic<bool> keep_clients_open_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> clients_ended_{0};
  std::thread thread_;
};

}  // namespace vela::testing
