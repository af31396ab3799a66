/*
 * Moves UDP datagrams between one non-blocking socket and its owner on an event loop, and turns
 * the engine's microsecond wake-ups into loop events. Reading is bounded per wake-up; coalesced
 * buffers are split into single datagrams for the receive callback, and a done callback ends the
 * batch. A batch is sent with segmentation where possible, else with sendmmsg or one by one.
 * Datagrams the kernel has no room for are counted and dropped, not queued, and a refused peer
 * goes to the error callback; -1 remains for other socket errors.
 */
#include "mvx_common/udp_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace mvx_common {
namespace {

// Errors a socket reports for an earlier datagram: the peer is not there.
bool IsPeerError(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

#ifndef UDP_SEGMENT
// Fallbacks for system headers that lack these constants. Whether the running kernel knows the
// options is found out in Open() and SetSegmentation().
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

// Receive slots per recvmmsg; each holds the largest (or a coalesced)
// datagram. Only the pages written are touched.
constexpr unsigned kRecvSlots = 16;
// A UDP payload is always smaller than this, so no datagram is cut off. Sixteen slots make a
// buffer of 1 MiB.
constexpr size_t kRecvSlot = 65536;
// Datagrams read per wake-up, so that timers and other sockets get their turn.
constexpr unsigned kRecvPerWakeup = 64;
// The kernel's limits for one segmented send.
constexpr unsigned kMaxSegments = 64;
// Stays below the 65535 bytes of one IP packet, with room for headers. For datagrams of 1200 bytes
// this limit comes first: 54 of them make 64800, a 55th would exceed it.
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr unsigned kMmsgBatch = 64;

// ENOBUFS counts as busy as well: a full queue in the kernel passes and does not mean a broken
// socket.
bool IsBusy(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

}  // namespace

std::unique_ptr<UdpEndpoint> UdpEndpoint::Open(kev::EventLoop& loop, const std::string& host,
                                               uint16_t port, Receive receive, BatchDone done) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Only numeric addresses are accepted, so this call never waits for a name server.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return nullptr;
  std::unique_ptr<UdpEndpoint> ep(new UdpEndpoint(loop));
  // Replaceable, and compared with ::sendto later: any other function turns the batched system
  // calls off.
  ep->send_call_ = ::sendto;
  ep->receive_ = std::move(receive);
  ep->done_ = std::move(done);
  ep->fd_ = socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = ep->fd_ >= 0;
  if (ok && res->ai_family == AF_INET6) {
    int one = 1;
    // Without this an IPv6 wildcard socket would also claim the IPv4 side of the port.
    setsockopt(ep->fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (ok) {
    // A wish only: the kernel may grant less, and the results are ignored. Just the bind decides
    // whether opening succeeds.
    int big = 4 << 20;
    setsockopt(ep->fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(ep->fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ok = bind(ep->fd_, res->ai_addr, res->ai_addrlen) == 0;
  }
  freeaddrinfo(res);
  if (!ok) return nullptr;
  ep->local_len_ = sizeof ep->local_;
  // Read back because port 0 makes the kernel choose; port() takes its answer from here.
  getsockname(ep->fd_, reinterpret_cast<sockaddr*>(&ep->local_), &ep->local_len_);
  int segment = 0;
  socklen_t segment_len = sizeof segment;
  // A probe: the call succeeds only if the kernel knows segmented sends. The value itself is not
  // used.
  ep->gso_kernel_ = getsockopt(ep->fd_, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
  ep->SetSegmentation(true);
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

// The counters are read one after another, so values taken during traffic need not belong to the
// same moment.
UdpEndpoint::Stats UdpEndpoint::stats() const {
  Stats s;
  s.received = received_.load();
  s.sent = sent_.load();
  s.send_calls = send_calls_.load();
  s.dropped_busy = dropped_busy_.load();
  s.dropped_filter = dropped_filter_.load();
  s.duplicated = duplicated_.load();
  return s;
}

// While a filter is set, SendBatch() sends one datagram at a time so that the filter sees each.
void UdpEndpoint::SetSendFilter(SendFilter filter) { filter_ = std::move(filter); }

void UdpEndpoint::SetSegmentation(bool on) {
  // Sending in segments needs the kernel's support found in Open(). Receiving coalesced buffers
  // counts as on only if the kernel accepted the option, as OnReadable() looks for segment sizes
  // just then.
  gso_ = on && gso_kernel_;
  int v = on ? 1 : 0;
  gro_ = setsockopt(fd_, SOL_UDP, UDP_GRO, &v, sizeof v) == 0 && on;
}

void UdpEndpoint::OnReadable() {
  if (!recv_buf_) recv_buf_.reset(new uint8_t[kRecvSlots * kRecvSlot]);
  mmsghdr msgs[kRecvSlots];
  iovec iov[kRecvSlots];
  sockaddr_storage peers[kRecvSlots];
  alignas(cmsghdr) char control[kRecvSlots][CMSG_SPACE(sizeof(int))];
  bool any = false;
  unsigned taken = 0;
  while (taken < kRecvPerWakeup) {
    unsigned want = std::min(kRecvSlots, kRecvPerWakeup - taken);
    for (unsigned i = 0; i < want; ++i) {
      iov[i] = {recv_buf_.get() + i * kRecvSlot, kRecvSlot};
      // Filled in anew on every pass, because recvmmsg overwrites the name and control lengths
      // with what it received.
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
      }
      msgs[i].msg_len = 0;
    }
    int n = recvmmsg(fd_, msgs, want, 0, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (IsPeerError(errno)) {
        if (on_error_) on_error_(errno);
        // Counted like a datagram, so that a row of peer errors cannot keep the loop here without
        // end.
        ++taken;
        continue;
      }
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint8_t* data = static_cast<const uint8_t*>(iov[i].iov_base);
      size_t len = msgs[i].msg_len;
      // Without a segment size from the kernel the whole buffer is one datagram.
      size_t segment = len;
      msghdr& h = msgs[i].msg_hdr;
      for (cmsghdr* c = gro_ ? CMSG_FIRSTHDR(&h) : nullptr; c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int v = 0;
          memcpy(&v, CMSG_DATA(c), sizeof v);
          if (v > 0) segment = size_t(v);
        }
      }
      const sockaddr* peer = reinterpret_cast<const sockaddr*>(&peers[i]);
      size_t off = 0;
      do {  // an empty datagram is one too
        // A buffer of 3000 bytes with segment size 1200 gives parts of 1200, 1200 and 600. With
        // length 0 the body still runs once and passes on an empty datagram.
        size_t part = std::min(segment, len - off);
        any = true;
        received_.fetch_add(1);
        if (receive_) receive_(data + off, part, peer, h.msg_namelen);
        off += part;
      } while (off < len);
    }
    taken += unsigned(n);
    // Fewer than asked for means the socket was empty, which saves a further call.
    if (unsigned(n) < want) break;
  }
  // Once per wake-up, after all receive callbacks; a wake-up that brought only errors does not
  // count.
  if (any && done_) done_();
}

ssize_t UdpEndpoint::Send(const uint8_t* data, size_t len, const sockaddr* peer,
                          socklen_t peer_len) {
  int copies = 1;
  if (filter_) {
    // Verdict 1 drops the datagram but reports it as sent, 2 sends it twice, anything else once.
    // The index also counts dropped datagrams, so it follows the order in which they were offered.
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
        send_calls_.fetch_add(1);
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

// True means the message is dealt with, whether sent or lost; false means the socket failed.
// `datagrams` only feeds the counters.
bool UdpEndpoint::SendOne(msghdr* msg, unsigned datagrams) {
  for (;;) {
    ssize_t n = sendmsg(fd_, msg, 0);
    if (n >= 0) {
      sent_.fetch_add(datagrams);
      send_calls_.fetch_add(1);
      return true;
    }
    if (errno == EINTR) continue;
    if (IsBusy(errno)) {
      dropped_busy_.fetch_add(datagrams);
      return true;
    }
    if (errno == ECONNREFUSED) {
      const int error = errno;
      if (on_error_) on_error_(error);
      return true;
    }
    return false;
  }
}

// One datagram per message, in sendmmsg batches (or through Send where a
// filter or a test's send call must see each).
bool UdpEndpoint::SendEach(const iovec* datagrams, unsigned count, const sockaddr* peer,
                           socklen_t peer_len) {
  if (filter_ || send_call_ != ::sendto) {
    for (unsigned i = 0; i < count; ++i) {
      if (Send(static_cast<const uint8_t*>(datagrams[i].iov_base), datagrams[i].iov_len, peer,
               peer_len) < 0)
        return false;
    }
    return true;
  }
  mmsghdr msgs[kMmsgBatch];
  unsigned i = 0;
  while (i < count) {
    unsigned n = std::min(kMmsgBatch, count - i);
    for (unsigned k = 0; k < n; ++k) {
      msgs[k].msg_hdr = {};
      msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(peer);
      msgs[k].msg_hdr.msg_namelen = peer ? peer_len : 0;
      msgs[k].msg_hdr.msg_iov = const_cast<iovec*>(&datagrams[i + k]);
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_len = 0;
    }
    int r = sendmmsg(fd_, msgs, n, 0);
    // The kernel may take only part of a batch: if 4 of 10 went out, the next round starts at the
    // fifth. An error behind the first datagram shows up in that next call.
    if (r > 0) {
      sent_.fetch_add(unsigned(r));
      send_calls_.fetch_add(1);
      i += unsigned(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // The first datagram of the rest failed: its fate decides, the rest go on.
    if (r < 0 && !SendOne(&msgs[0].msg_hdr, 1)) return false;
    ++i;
  }
  return true;
}

ssize_t UdpEndpoint::SendBatch(const iovec* datagrams, unsigned count, const sockaddr* peer,
                               socklen_t peer_len) {
  if (!gso_ || filter_ || send_call_ != ::sendto)
    return SendEach(datagrams, count, peer, peer_len) ? ssize_t(count) : -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
  unsigned i = 0;
  while (i < count) {
    // A run: datagrams of the first one's size, the last of them may be shorter.
    size_t segment = datagrams[i].iov_len;
    // Lengths 1200, 1200, 1200, 700, 1200 give a run of four with 4300 bytes, and the last one
    // starts a new run. Empty datagrams cannot join a run, since they would vanish in the joined
    // payload.
    size_t total = segment;
    unsigned j = i + 1;
    while (j < count && j - i < kMaxSegments && datagrams[j].iov_len <= segment &&
           datagrams[j].iov_len > 0 && total + datagrams[j].iov_len <= kMaxSegmentedBytes) {
      total += datagrams[j].iov_len;
      if (datagrams[j++].iov_len < segment) break;
    }
    unsigned n = j - i;
    if (n == 1 || segment == 0) {
      if (!SendEach(&datagrams[i], n, peer, peer_len)) return -1;
      i = j;
      continue;
    }
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(peer);
    msg.msg_namelen = peer ? peer_len : 0;
    // The buffers of the run form one payload, which the kernel cuts every `segment` bytes. That
    // restores the original datagrams only because all but the last have the same size.
    msg.msg_iov = const_cast<iovec*>(&datagrams[i]);
    msg.msg_iovlen = n;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // Fits 16 bits: a run of two or more never exceeds kMaxSegmentedBytes in total.
    uint16_t size = uint16_t(segment);
    memcpy(CMSG_DATA(c), &size, sizeof size);
    ssize_t r;
    do {
      r = sendmsg(fd_, &msg, 0);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) {
      sent_.fetch_add(n);
      send_calls_.fetch_add(1);
    } else if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
      // The route cannot segment (no checksum offload, a small MTU): send
      // these one by one from now on.
      gso_ = false;
      // Nothing of the run has gone out yet, so all of it is sent again. Segmentation stays off
      // until SetSegmentation() turns it on.
      if (!SendEach(&datagrams[i], n, peer, peer_len)) return -1;
    } else if (IsBusy(errno)) {
      dropped_busy_.fetch_add(n);
    } else if (errno == ECONNREFUSED) {
      const int error = errno;
      if (on_error_) on_error_(error);
    } else {
      return -1;
    }
    i = j;
  }
  return ssize_t(count);
}

EngineTimer::EngineTimer(kev::EventLoop& loop, std::function<void()> fire)
    : loop_(&loop), timer_(loop), token_(loop), fire_(std::move(fire)) {}

// The scheduled and posted callbacks hold `this`, so both are stopped before the members go.
EngineTimer::~EngineTimer() { Cancel(); }

void EngineTimer::Update(uint64_t wake_after_us) {
  if (wake_after_us == 0) {
    // Due now (a close, data to send): rounded up, it would wait a whole
    // millisecond. Only a zero runs early: a wake-up a few microseconds off
    // keeps the timer, or the loop would spin until it is due.
    if (posted_.exchange(true)) return;
    // Posted instead of called directly, because Update() is reached from inside the engine and
    // firing would enter it again. Repeated zero updates share the one task.
    if (loop_->post(
            [this] {
              // Cleared before firing, so that a zero update made during Fire() posts a new task
              // instead of being lost.
              posted_.store(false);
              Fire();
            },
            &token_, "EngineTimer") != 0)
      posted_.store(false);
    return;
  }
  // Rounded up so that the timer does not fire early: 1 and 1000 microseconds give 1 ms, 1001
  // gives 2. Larger values than the timer's 32 bits hold are capped.
  uint64_t ms = (wake_after_us + 999) / 1000;
  if (ms > UINT32_MAX) ms = UINT32_MAX;
  timer_.schedule(uint32_t(ms), kev::Timer::kOnce, [this] { Fire(); });
}

void EngineTimer::Cancel() {
  timer_.cancel();
  token_.cancelTasks();
  // A cancelled task no longer clears the flag itself; if it stayed set, every later zero update
  // would be ignored.
  posted_.store(false);
}

void EngineTimer::Fire() {
  fired_.fetch_add(1);
  if (fire_) fire_();
}

}  // namespace mvx_common
