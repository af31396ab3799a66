// Helpers of the kev tests: a loop running on its own thread, loopback UDP
// sockets, polling waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "event_loop/event_loop.h"

namespace kev::test {

// Steady-clock time has an arbitrary origin, so only differences between two values mean anything.
inline uint64_t nowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Polls about every 200 microseconds on the calling thread. The condition is tested before the
// deadline, so one that already holds succeeds even with a timeout of 0. State that another thread
// changes must be atomic or locked inside done.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 2000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A loop of the given poller type running loop(maxWait) on its own thread.
class LoopThread {
 public:
  explicit LoopThread(int pollType, uint32_t maxWaitMs = 1000) : loop(pollType) {
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    // init() and loop() both run on the new thread. The constructor waits for the result of
    // init(), so initialised is settled once the object exists. If init() fails, the thread ends
    // without entering loop().
    thread_ = std::thread([this, maxWaitMs, &ready] {
      const bool ok = loop.init();
      ready.set_value(ok);
      if (ok) loop.loop(maxWaitMs);
    });
    initialised = started.get();
  }
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  void stop() {
    // A joined thread is no longer joinable, so a second call, such as the destructor's after an
    // explicit stop(), does nothing. The loop's own thread must not call this, as it would join
    // itself.
    if (thread_.joinable()) {
      loop.stop();
      thread_.join();
    }
  }
  // Stays true until stop() has joined the thread, even if init() failed or loop() has already
  // returned.
  bool running() const { return thread_.joinable(); }

  EventLoop loop;
  bool initialised = false;

 private:
  std::thread thread_;
};

// A non-blocking UDP socket bound to 127.0.0.1 on an ephemeral port.
inline int udpSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname below reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (port) *port = ntohs(addr.sin_port);
  return fd;
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

inline bool sendTo(int fd, uint16_t port, const char* text) {
  const sockaddr_in to = loopback(port);
  // An empty text sends a datagram of 0 bytes and therefore reports false.
  return sendto(fd, text, strlen(text), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) > 0;
}

// Two UDP sockets on loopback: `rx` receives what `tx` sends.
struct UdpPair {
  // Owns both descriptors until destruction. The sender is bound as well, but its port is not
  // kept.
  UdpPair() {
    rx = udpSocket(&rxPort);
    tx = udpSocket(nullptr);
  }
  ~UdpPair() {
    if (rx >= 0) close(rx);
    if (tx >= 0) close(tx);
  }
  bool send(const char* text) const { return sendTo(tx, rxPort, text); }
  int rx = -1;
  int tx = -1;
  uint16_t rxPort = 0;
};

}  // namespace kev::test
