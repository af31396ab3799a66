/*
 * A background thread carries UDP datagrams between loopback clients and one server port and
 * impairs them on the way. It polls the listening socket and one connected socket per client
 * address, and judges each datagram it reads by the observers, filters and impairments of its
 * direction. Copies that survive enter a queue ordered by due time; the same loop sends those that
 * have come due, then sleeps until the next one or new input. Other threads change settings and
 * read counters under one mutex, while the queue belongs to the loop and needs no lock.
 */
#include "testing/udp_relay/udp_relay.h"

#include "testing/common/loopback_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace vela::testing {
namespace {

uint64_t Ns(const timespec& ts) { return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec); }

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Ns(ts);
}

std::string Loopback(bool ipv6, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = LoopbackAddress(ipv6, port, &ss);
  return std::string(reinterpret_cast<const char*>(&ss), len);
}

// Points into the string, so the result holds only while `s` lives unchanged.
const sockaddr* Sa(const std::string& s) { return reinterpret_cast<const sockaddr*>(s.data()); }

// The port of sockaddr bytes (0 for anything but IPv4 and IPv6).
uint16_t PortOf(const std::string& s) {
  if (s.size() >= sizeof(sockaddr_in6) && Sa(s)->sa_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(s.data())->sin6_port);
  if (s.size() >= sizeof(sockaddr_in) && Sa(s)->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(s.data())->sin_port);
  return 0;
}

int UdpSocket(bool ipv6) {
  // Non-blocking is what ends the read loops in Run: an empty socket gives -1 instead of stopping
  // the thread that must also send on time.
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  // Each datagram carries the time the kernel queued it (on the real-time
  // clock).
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return fd;
}

// One datagram from `fd` into `buf`, with the time it reached the socket;
// -1 when none is waiting.
ssize_t Receive(int fd, std::string& buf, sockaddr_storage* from, socklen_t* from_len, uint64_t* arrived_ns) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (from) {
    message.msg_name = from;
    message.msg_namelen = *from_len;
  }
  // 0 is an empty datagram, not an end, so callers stop only on a negative result. Anything longer
  // than `buf` would be cut to fit.
  const ssize_t n = recvmsg(fd, &message, 0);
  if (n < 0) return n;
  if (from) *from_len = message.msg_namelen;
  // The kernel's time is on the real-time clock: moved to the monotonic one
  // by how long ago it was.
  const uint64_t now = NowNs();
  *arrived_ns = now;
  // Without a timestamp among the control messages, the time of this read stands as the arrival.
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec queued, real_now;
    memcpy(&queued, CMSG_DATA(h), sizeof queued);
    clock_gettime(CLOCK_REALTIME, &real_now);
    // Queued 3 ms ago with the monotonic clock at 500 ms gives 497 ms. If the real-time clock was
    // set back in between, the age counts as 0 rather than wrapping to a huge number.
    const uint64_t ago = Ns(real_now) > Ns(queued) ? Ns(real_now) - Ns(queued) : 0;
    *arrived_ns = now > ago ? now - ago : now;
  }
  return n;
}

}  // namespace

// On a null return the destructor closes whatever was opened; no thread is running yet at those
// points.
std::unique_ptr<UdpRelay> UdpRelay::Start(bool ipv6, uint16_t target_port, uint32_t seed, uint16_t listen_port) {
  std::unique_ptr<UdpRelay> relay(new UdpRelay());
  relay->ipv6_ = ipv6;
  relay->target_port_ = target_port;
  // Xorshift never leaves the state 0, so seed 0 gives the same sequence as seed 1.
  relay->rng_ = seed ? seed : 1;
  relay->listen_fd_ = UdpSocket(ipv6);
  relay->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (relay->listen_fd_ < 0 || relay->wake_fd_ < 0) return nullptr;
  std::string any = Loopback(ipv6, listen_port);
  if (bind(relay->listen_fd_, Sa(any), socklen_t(any.size())) != 0) return nullptr;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(relay->listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  relay->port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Started last, so Run finds the sockets and ports already set and reads them without the lock.
  // The raw pointer holds because the destructor joins the thread.
  relay->thread_ = std::thread([r = relay.get()] { r->Run(); });
  return relay;
}

UdpRelay::~UdpRelay() {
  // Set before the wake-up: a thread woken first could still see false and go back to a poll
  // without timeout. The sockets close only after the join, and datagrams still waiting for their
  // due time are discarded.
  stop_ = true;
  if (thread_.joinable()) {
    Wake();
    thread_.join();
  }
  for (Flow& f : flows_) close(f.fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void UdpRelay::Wake() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

// Replaces the direction's whole Impairment, so a field left out returns to its default, a black
// hole set earlier included. Datagrams already queued keep their due times.
void UdpRelay::Set(Direction direction, const Impairment& impairment) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (direction & kToServer) to_server_ = impairment;
  if (direction & kToClient) to_client_ = impairment;
}

void UdpRelay::SetBlackHole(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  to_server_.black_hole = on;
  to_client_.black_hole = on;
}

// Callbacks run with this lock held, so once a setter returns, the former callback is no longer
// running and won't be called again. An empty function turns it off; the same goes for the three
// setters below.
void UdpRelay::SetFilter(Filter filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  filter_ = std::move(filter);
}

void UdpRelay::SetFlowFilter(FlowFilter filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  flow_filter_ = std::move(filter);
}

void UdpRelay::SetForwardObserver(ForwardObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void UdpRelay::SetArrivalObserver(ArrivalObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  arrival_observer_ = std::move(observer);
}

UdpRelay::Stats UdpRelay::stats(Direction direction) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_[direction == kToServer ? 0 : 1];
}

size_t UdpRelay::flows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flows_.size();
}

double UdpRelay::Random() {
  // xorshift64*: reproducible for a seed.
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  // The top 53 bits, as many as a double holds exactly, give a value in [0, 1). Each call advances
  // the one generator both directions share, so the order of draws is part of what a seed
  // reproduces; callers hold the lock.
  return double((rng_ * 2685821657736338717ull) >> 11) / double(1ull << 53);
}

double UdpRelay::Normal() {
  // Box-Muller; 1 - Random() is never 0.
  const double radius = std::sqrt(-2.0 * std::log(1.0 - Random()));
  return radius * std::cos(2.0 * M_PI * Random());
}

// Takes the lock itself, so the caller must not hold it. The pointer goes into a vector that may
// move as it grows: use it before the next call.
UdpRelay::Flow* UdpRelay::FlowFor(const std::string& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Flow& f : flows_) {
    if (f.client == client) return &f;
  }
  int fd = UdpSocket(ipv6_);
  std::string target = Loopback(ipv6_, target_port_);
  // Connecting limits the socket to datagrams from the server's address and lets Run send on it
  // without naming a destination.
  if (fd < 0 || connect(fd, Sa(target), socklen_t(target.size())) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  flows_.push_back(Flow{fd, client});
  return &flows_.back();
}

bool UdpRelay::Lost(const Impairment& imp, int d) {
  if (imp.mean_burst <= 0) {
    // Plain loss keeps no state, and a chain switched on later starts in the good state.
    bad_state_[d] = false;
    return imp.loss > 0 && Random() < imp.loss;
  }
  // Bad-state share pi = loss / bad_loss; leaving the bad state r = 1 / mean
  // burst, entering it p = r pi / (1 - pi), so that p / (p + r) = pi.
  const double pi = std::min(imp.bad_loss > 0 ? imp.loss / imp.bad_loss : 0.0, 0.999);
  const double leave = std::min(1.0, 1.0 / imp.mean_burst);
  // Loss 0.1, bad_loss 1 and mean_burst 3 give pi 0.1, leave 0.333 and enter 0.037; 0.037 / (0.037
  // + 0.333) is 0.1 again. The 0.999 cap on pi keeps the divisor above 0.
  const double enter = std::min(1.0, leave * pi / (1 - pi));
  bad_state_[d] = bad_state_[d] ? Random() >= leave : Random() < enter;
  return bad_state_[d] && Random() < imp.bad_loss;
}

void UdpRelay::OnDatagram(Direction direction, int out_fd, const std::string& to, const std::string& client,
                          std::string data, uint64_t arrived_ns) {
  uint64_t now = NowNs();
  int copies = 1;
  uint64_t delay_ns = 0;
  uint64_t due[2];
  int sent = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Stats& st = stats_[direction == kToServer ? 0 : 1];
    const Impairment& imp = direction == kToServer ? to_server_ : to_client_;
    uint64_t index = index_[direction == kToServer ? 0 : 1]++;
    ++st.received;
    st.received_bytes += data.size();
    if (arrival_observer_) {
      arrival_observer_(direction, reinterpret_cast<const uint8_t*>(data.data()), data.size(), arrived_ns);
    }
    Verdict verdict = filter_ ? filter_(direction, index,
                                        reinterpret_cast<const uint8_t*>(data.data()),
                                        data.size())
                              : kPass;
    // A drop by the first filter is final. Otherwise the flow filter's drop or duplicate replaces
    // the verdict, while its pass leaves a duplicate from the first filter in force.
    if (verdict != kDrop && flow_filter_) {
      const Verdict flow = flow_filter_(direction, PortOf(client), reinterpret_cast<const uint8_t*>(data.data()),
                                        data.size());
      if (flow != kPass) verdict = flow;
    }
    // Evaluated left to right: a datagram dropped by a filter or a black hole neither draws a
    // random number nor moves the loss chain.
    if (verdict == kDrop || imp.black_hole || Lost(imp, direction == kToServer ? 0 : 1)) {
      ++st.dropped;
      return;
    }
    if (verdict == kDuplicate || (imp.duplicate > 0 && Random() < imp.duplicate)) {
      copies = 2;
      ++st.duplicated;
    }
    delay_ns = uint64_t(imp.delay_ms) * 1000000ull;
    if (imp.reorder > 0 && Random() < imp.reorder) {
      delay_ns += uint64_t(imp.reorder_ms) * 1000000ull;
      ++st.reordered;
    }
    if (imp.mutate > 0 && (imp.mutations & kAllMutations) && Random() < imp.mutate) {
      Mutate(imp, st, data, &copies, &delay_ns);
    }
    if (imp.jitter_ms > 0) {
      const double extra_ms = imp.jitter_mean_ms + imp.jitter_ms * Normal();
      if (extra_ms > 0) delay_ns += uint64_t(extra_ms * 1e6);
    }
    // Each copy takes its own place on the link, so the queue may drop one and pass the other.
    for (int i = 0; i < copies; ++i) {
      uint64_t leaves = now;
      if (imp.rate_bps > 0) {
        // The bottleneck takes datagrams as they reached the relay's socket.
        uint64_t& free_ns = link_free_ns_[direction == kToServer ? 0 : 1];
        const uint64_t start = std::max(arrived_ns, free_ns);
        const uint64_t wait_ns = start - arrived_ns;
        // The wait expressed as bytes still to leave. At 80 kbit/s a 100-byte datagram takes 10
        // ms, so the fifth of a simultaneous burst waits 40 ms behind 400 bytes; with queue_bytes
        // 450 it is dropped and four pass. The product needs 128 bits, since a long wait at a high
        // rate overflows 64.
        const uint64_t ahead_bytes =
            uint64_t((unsigned __int128)wait_ns * uint64_t(imp.rate_bps) / 8000000000ull);
        if ((imp.queue_ms > 0 && wait_ns > uint64_t(imp.queue_ms) * 1000000ull) ||
            (imp.queue_bytes > 0 && ahead_bytes + data.size() > uint64_t(imp.queue_bytes))) {
          // free_ns stays as it was, so a dropped datagram uses no link time.
          ++st.dropped;
          ++st.queue_dropped;
          continue;
        }
        free_ns = start + uint64_t((unsigned __int128)data.size() * 8000000000ull / uint64_t(imp.rate_bps));
        leaves = free_ns;
      }
      // The delay comes after the link, so it doesn't occupy it. Two slots are enough because
      // `copies` never exceeds 2.
      due[sent++] = leaves + delay_ns;
    }
    // Counted when queued, so the counters can run ahead of what has actually been sent.
    st.forwarded += uint64_t(sent);
    st.forwarded_bytes += uint64_t(sent) * data.size();
  }
  // No lock, as only the relay thread touches pending_. seq_ breaks ties, so datagrams due at the
  // same time leave in the order they were queued.
  for (int i = 0; i < sent; ++i) {
    pending_.push(Pending{due[i], seq_++, direction, out_fd, to, data, arrived_ns});
  }
}

void UdpRelay::Mutate(const Impairment& imp, Stats& st, std::string& data, int* copies, uint64_t* delay_ns) {
  std::vector<Mutation> kinds;
  for (Mutation m : {kFlipBits, kTruncate, kDuplicateOnce, kReorderOnce}) {
    // A datagram without bits to flip or bytes to cut gets another kind.
    if ((imp.mutations & m) && !((m == kFlipBits || m == kTruncate) && data.empty())) kinds.push_back(m);
  }
  // An empty datagram with only flips or cuts allowed passes unchanged and isn't counted as
  // mutated.
  if (kinds.empty()) return;
  // With all four kinds, a draw of 0.6 gives index 2, kDuplicateOnce.
  const Mutation kind = kinds[std::min(kinds.size() - 1, size_t(Random() * double(kinds.size())))];
  ++st.mutated;
  switch (kind) {
    case kFlipBits: {
      // Distinct bits, so that each one flipped stays flipped.
      const size_t bits = std::min(data.size() * 8, size_t(1 + std::min(7, int(Random() * 8))));
      std::vector<size_t> flipped;
      while (flipped.size() < bits) {
        const size_t bit = std::min(data.size() * 8 - 1, size_t(Random() * double(data.size() * 8)));
        if (std::find(flipped.begin(), flipped.end(), bit) != flipped.end()) continue;
        flipped.push_back(bit);
        data[bit / 8] = char(uint8_t(data[bit / 8]) ^ uint8_t(1u << (bit % 8)));
      }
      ++st.flipped;
      break;
    }
    case kTruncate:
      // The new length is 0 to size - 1, always at least one byte shorter: 120 bytes and a draw of
      // 0.5 leave 60.
      data.resize(std::min(data.size() - 1, size_t(Random() * double(data.size()))));
      ++st.truncated;
      break;
    case kDuplicateOnce:
      // A datagram already doubled stays at two copies, though it still counts as mutated.
      if (*copies == 1) {
        *copies = 2;
        ++st.duplicated;
      }
      break;
    case kReorderOnce:
      *delay_ns += uint64_t(imp.reorder_ms) * 1000000ull;
      ++st.reordered;
      break;
    default:
      break;
  }
}

void UdpRelay::Run() {
  std::string buf(65536, '\0');
  while (!stop_) {
    // Send what is due.
    uint64_t now = NowNs();
    while (!pending_.empty() && pending_.top().due_ns <= now) {
      // The reference stays good until the pop, since nothing is pushed in between.
      const Pending& p = pending_.top();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (observer_) {
          observer_(Forwarded{p.direction, reinterpret_cast<const uint8_t*>(p.data.data()), p.data.size(),
                              p.arrived_ns, NowNs(), p.due_ns});
        }
      }
      // No address means the client's connected socket toward the server. Replies go out through
      // the listening socket, so clients see them come from the port they sent to.
      if (p.to.empty()) {
        (void)!send(p.fd, p.data.data(), p.data.size(), 0);
      } else {
        (void)!sendto(p.fd, p.data.data(), p.data.size(), 0, Sa(p.to), socklen_t(p.to.size()));
      }
      pending_.pop();
    }
    int timeout = -1;
    if (!pending_.empty()) {
      uint64_t due = pending_.top().due_ns;
      // Rounded up: 1.2 ms left becomes 2. Rounded down, the last fraction of a millisecond would
      // be spent polling with timeout 0.
      timeout = due > now ? int((due - now + 999999) / 1000000) : 0;
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    std::vector<int> flow_fds;
    {
      // Copied so that poll waits without the lock; otherwise setters and stats would block for as
      // long as the relay is idle.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Flow& f : flows_) flow_fds.push_back(f.fd);
    }
    for (int fd : flow_fds) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(wake_fd_, &v, sizeof v);
    }
    if (fds[1].revents & POLLIN) {
      // The bound keeps one busy socket from holding up sends that are due. What is left makes the
      // next poll return at once.
      for (int i = 0; i < 256; ++i) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        uint64_t arrived_ns = 0;
        ssize_t n = Receive(listen_fd_, buf, &from, &len, &arrived_ns);
        if (n < 0) break;
        std::string client(reinterpret_cast<const char*>(&from), len);
        Flow* flow = FlowFor(client);
        // When no upstream socket could be opened, the datagram is discarded without reaching the
        // counters or callbacks.
        if (flow) OnDatagram(kToServer, flow->fd, std::string(), client, buf.substr(0, size_t(n)), arrived_ns);
      }
    }
    for (size_t k = 2; k < fds.size(); ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      std::string client;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Flow& f : flows_) {
          if (f.fd == fds[k].fd) client = f.client;
        }
      }
      for (int i = 0; i < 256; ++i) {
        uint64_t arrived_ns = 0;
        ssize_t n = Receive(fds[k].fd, buf, nullptr, nullptr, &arrived_ns);
        if (n < 0) break;
        // The client's address serves twice, as the destination and as the flow whose port the
        // flow filter sees.
        OnDatagram(kToClient, listen_fd_, client, client, buf.substr(0, size_t(n)), arrived_ns);
      }
    }
  }
}

}  // namespace vela::testing
