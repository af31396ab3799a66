// Test support for the signalling proxy: plain blocking loopback sockets on
// both ends of a ProxyListenServer. `OutsidePeer` is the outside server on its
// own thread (echo, record or send-then-close; optionally slow to read, or
// holding back new connections in SYN retries until released); the client
// helpers connect, write, read and close from the calling thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/common/loopback_util.h"

namespace zuv::signal::testing {

// Bytes that differ from position to position, so reordering shows.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Connected blocking socket to 127.0.0.1:port, -1 on failure. A receive
// buffer size > 0 is set before connecting (it caps the advertised window).
inline int ConnectLoopback(int port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads until `size` bytes, the end of the stream, an error or `timeout_ms`
// without data. `chunk` bytes per read, `delay_ms` after each read.
inline std::string ReadUpTo(int fd, size_t size, int timeout_ms = 5000, size_t chunk = 65536, int delay_ms = 0) {
  std::string out;
  std::string buf(chunk, '\0');
  pollfd p{fd, POLLIN, 0};
  while (out.size() < size && poll(&p, 1, timeout_ms) > 0) {
    const ssize_t n = read(fd, buf.data(), std::min(chunk, size - out.size()));
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    if (delay_ms > 0) SleepMs(delay_ms);
  }
  return out;
}

// True when the peer ended the stream within `timeout_ms`.
inline bool ReadsEnd(int fd, int timeout_ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, timeout_ms) > 0 && read(fd, &c, 1) <= 0;
}

class OutsidePeer {
 public:
  enum class Mode { kEcho, kRecord, kSendThenClose, kDiscard };
  struct Options {
    Mode mode = Mode::kEcho;
    std::string payload;     // kSendThenClose
    int start_delay_ms = 0;  // before the first read of a connection
    int read_delay_ms = 0;   // after each read
    int rcvbuf = 0;          // receive buffer of accepted connections, when > 0
    // Bytes an accepted connection waits for before it is readable, when > 0:
    // a sink that reads whatever has arrived does more reads per byte the
    // faster its sender feeds it, so its cost would follow the pacing.
    int rcvlowat = 0;
    bool hold = false;       // connects wait in SYN retries until Release()
    // Called first on each connection's thread, with the connection's number
    // in accept order (0 first), e.g. to pin the thread or take its clock.
    std::function<void(int)> on_connection;
  };

  explicit OutsidePeer(Options options) : options_(std::move(options)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (options_.rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options_.rcvbuf, sizeof(options_.rcvbuf));
    port_ = vela::testing::BindLoopbackAnyPort(fd_);
    // Backlog 0 queues one connection: the placeholder fills the queue and
    // later connects see their SYN dropped until it is taken.
    listen(fd_, options_.hold ? 0 : 8);
    if (options_.hold) placeholder_ = ConnectLoopback(port_);
    released_ = !options_.hold;
    thread_ = std::thread([this] { Run(); });
  }
  ~OutsidePeer() {
    stop_ = true;
    Release();
    thread_.join();
    close(fd_);
    if (placeholder_ >= 0) close(placeholder_);
  }
  OutsidePeer(const OutsidePeer&) = delete;
  OutsidePeer& operator=(const OutsidePeer&) = delete;

  int port() const { return port_; }
  // Connections accepted (the placeholder not counted).
  int accepted() const { return accepted_; }
  // kDiscard: bytes received so far, all connections.
  uint64_t received() const { return received_; }
  // kDiscard: true once received() reached `target` (one waiter at a time).
  bool WaitReceived(uint64_t target, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_target_ = target;
    const bool ok = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_ >= target; });
    wait_target_ = UINT64_MAX;
    return ok;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // kRecord: what the last connection sent, once it ended (empty after the timeout).
  std::string WaitRecorded(int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return recorded_done_; });
    return recorded_done_ ? recorded_ : std::string();
  }

 private:
  void Run() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return released_; });
    }
    if (options_.hold) {
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) close(c);
    }
    // One thread per connection, so a bench can keep two open.
    std::vector<std::thread> served;
    pollfd p{fd_, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      const int number = accepted_++;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (options_.rcvlowat > 0) setsockopt(c, SOL_SOCKET, SO_RCVLOWAT, &options_.rcvlowat, sizeof(options_.rcvlowat));
      served.emplace_back([this, c, number] {
        if (options_.on_connection) options_.on_connection(number);
        Serve(c);
        close(c);
      });
    }
    for (std::thread& t : served) t.join();
  }

  void Serve(int c) {
    if (options_.start_delay_ms > 0) SleepMs(options_.start_delay_ms);
    if (options_.mode == Mode::kSendThenClose) {
      WriteAll(c, options_.payload.data(), options_.payload.size());
      return;
    }
    std::string got;
    std::string buf(options_.mode == Mode::kDiscard ? 262144 : 65536, '\0');
    pollfd p{c, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 20) == 0) continue;
      const ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      if (options_.mode == Mode::kEcho) {
        if (!WriteAll(c, buf.data(), static_cast<size_t>(n))) break;
      } else if (options_.mode == Mode::kDiscard) {
        if ((received_ += static_cast<uint64_t>(n)) >= wait_target_) {
          std::lock_guard<std::mutex> lock(mutex_);
          cv_.notify_all();
        }
      } else {
        got.append(buf.data(), static_cast<size_t>(n));
      }
      if (options_.read_delay_ms > 0) SleepMs(options_.read_delay_ms);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    recorded_ = std::move(got);
    recorded_done_ = true;
    cv_.notify_all();
  }

  Options options_;
  int fd_ = -1;
  int port_ = 0;
  int placeholder_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> wait_target_{UINT64_MAX};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string recorded_;
  bool recorded_done_ = false;
  std::thread thread_;
};

}  // namespace zuv::signal::testing
