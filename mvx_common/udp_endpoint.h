// The socket and timer half of embedding the QUIC engine: a UDP socket served
// by a kev loop, and the engine's single wake-up timer as a one-shot kev timer.
// Every call is made on the loop's thread (or before traffic starts).
//
// Datagrams leave in batches where the kernel allows: runs of equal-sized
// datagrams as one segmented send (UDP_SEGMENT), else one sendmmsg. They
// arrive through recvmmsg, and with UDP_GRO a segmented datagram from a
// local sender is read in one piece and cut back into its datagrams.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "event_loop/event_loop.h"
#include "event_loop/timer.h"

namespace mvx_common {

class UdpEndpoint {
 public:
  // One received datagram, on the loop thread.
  using Receive = std::function<void(const uint8_t* data, size_t len, const sockaddr* peer,
                                     socklen_t peer_len)>;
  // After each batch of datagrams read in one go, on the loop thread.
  using BatchDone = std::function<void()>;
  // Decides each outgoing datagram's fate: 0 send, 1 drop, 2 send twice.
  using SendFilter = std::function<int(uint64_t index, const uint8_t* data, size_t len)>;
  // The socket reported an error for a datagram sent earlier (ICMP
  // unreachable, ECONNREFUSED on a connected socket); on the loop thread.
  using SocketError = std::function<void(int error)>;
  // The system call that sends (a seam for tests).
  using SendCall = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);

  struct Stats {
    uint64_t received = 0;
    uint64_t sent = 0;
    uint64_t send_calls = 0;      // system calls that sent
    uint64_t dropped_busy = 0;    // the socket had no room (EAGAIN, ENOBUFS)
    uint64_t dropped_filter = 0;
    uint64_t duplicated = 0;
  };

  // Binds a UDP socket to a numeric host and port (0: any free port) and
  // serves it on the loop. Null on failure.
  static std::unique_ptr<UdpEndpoint> Open(kev::EventLoop& loop, const std::string& host,
                                           uint16_t port, Receive receive, BatchDone done);
  // Connects the socket to its one peer, so that the peer's refusal comes
  // back as SocketError. False with errno on failure.
  bool ConnectTo(const sockaddr* peer, socklen_t peer_len);
  void SetSocketError(SocketError on_error) { on_error_ = std::move(on_error); }

  // Unregisters and closes the socket; no callback runs afterwards.
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Bytes handed to the socket, or -1 when the socket is broken. A full
  // socket buffer counts as sent (the datagram is lost, as on the path):
  // the engine must never see -1 for it.
  ssize_t Send(const uint8_t* data, size_t len, const sockaddr* peer, socklen_t peer_len);
  // Sends count datagrams to one peer in as few system calls as the kernel
  // allows; the same accounting as Send per datagram. Returns count, or -1
  // when the socket is broken.
  ssize_t SendBatch(const iovec* datagrams, unsigned count, const sockaddr* peer,
                    socklen_t peer_len);
  // Segmented sends and receives: on where the kernel has them. Off, batches
  // go through sendmmsg and every datagram is read alone.
  void SetSegmentation(bool on);
  bool segmentation() const { return gso_; }

  const sockaddr* local() const { return reinterpret_cast<const sockaddr*>(&local_); }
  socklen_t local_len() const { return local_len_; }
  uint16_t port() const;
  int fd() const { return fd_; }
  Stats stats() const;

  void SetSendFilter(SendFilter filter);  // loop thread, or before traffic
  void SetSendCall(SendCall call) { send_call_ = call; }

 private:
  UdpEndpoint(kev::EventLoop& loop) : loop_(loop) {}
  void OnReadable();
  // One datagram or one run of segments; false when the socket is broken.
  bool SendOne(msghdr* msg, unsigned datagrams);
  bool SendEach(const iovec* datagrams, unsigned count, const sockaddr* peer, socklen_t peer_len);

  kev::EventLoop loop_;
  int fd_ = -1;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  Receive receive_;
  BatchDone done_;
  SendFilter filter_;
  SocketError on_error_;
  SendCall send_call_;
  uint64_t send_index_ = 0;
  bool gso_ = false, gso_kernel_ = false;  // in use; offered by the kernel
  bool gro_ = false;
  std::unique_ptr<uint8_t[]> recv_buf_;  // receive slots, made at the first read
  std::atomic<uint64_t> received_{0}, sent_{0}, send_calls_{0}, dropped_busy_{0},
      dropped_filter_{0}, duplicated_{0};
};

// The engine's single wake-up: each Update re-arms one one-shot timer;
// expiry calls `fire` on the loop thread. A wake-up due now is a task on the
// loop's next cycle instead. Any thread may call Update and Cancel.
class EngineTimer {
 public:
  EngineTimer(kev::EventLoop& loop, std::function<void()> fire);
  ~EngineTimer();
  EngineTimer(const EngineTimer&) = delete;
  EngineTimer& operator=(const EngineTimer&) = delete;

  // Arms the timer wake_after_us from now, in whole milliseconds rounded up
  // (so a due time is never reached early); replaces an earlier arming.
  // 0 posts one firing to the loop instead of waiting a millisecond (two
  // such calls before it runs fire once); an armed timer stays armed.
  void Update(uint64_t wake_after_us);
  // Disarms the timer and drops a posted firing.
  void Cancel();
  bool armed() const { return timer_.isArmed(); }
  uint64_t fired() const { return fired_.load(); }

 private:
  void Fire();

  kev::EventLoop* loop_;
  kev::Timer timer_;
  kev::EventLoop::Token token_;  // of the posted firing
  std::function<void()> fire_;
  std::atomic<bool> posted_{false};
  std::atomic<uint64_t> fired_{0};
};

}  // namespace mvx_common
