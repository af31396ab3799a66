#include "testing/tcp_relay/tcp_relay.h"
#include "testing/common/loopback_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace vela::testing {
namespace {

struct Chunk {
  int64_t due;
  std::string data;
  size_t offset = 0;
};

// One direction of a relayed connection.
struct Flow {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  bool eof = false;       // `from` reached its end
  bool shut = false;      // `to` was shut for writing
  bool broken = false;
  int client = -1;  // the pair's client socket
};

struct Pair {
  Flow up;    // client to server
  Flow down;  // server to client
  bool done() const { return (up.shut || up.broken) && (down.shut || down.broken); }
};

}  // namespace

std::unique_ptr<TcpRelay> TcpRelay::Start(bool ipv6, uint16_t target_port) {
  std::unique_ptr<TcpRelay> relay(new TcpRelay());
  relay->ipv6_ = ipv6;
  relay->target_port_ = target_port;
  relay->listen_fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (relay->listen_fd_ < 0) return nullptr;
  sockaddr_storage ss;
  socklen_t len = LoopbackAddress(ipv6, 0, &ss);
  if (bind(relay->listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(relay->listen_fd_, 64) != 0 ||
      getsockname(relay->listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return nullptr;
  }
  relay->port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  relay->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (relay->wake_fd_ < 0) return nullptr;
  relay->thread_ = std::thread(&TcpRelay::Run, relay.get());
  return relay;
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void TcpRelay::SetBlackHole(bool on) {
  black_hole_ = on;
  Wake();
}

void TcpRelay::Wake() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
}

void TcpRelay::Run() {
  std::list<Pair> pairs;
  std::vector<char> buf(256 * 1024);
  while (!stop_) {
    const bool hole = black_hole_;
    const int64_t now = NowMs();
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<std::pair<Flow*, bool>> roles;  // flow, true: its `from` side
    int timeout = 200;
    for (Pair& p : pairs) {
      for (Flow* f : {&p.up, &p.down}) {
        if (!hole && !f->eof && !f->broken && f->queue.size() < 64) {
          fds.push_back({f->from, POLLIN, 0});
          roles.push_back({f, true});
        }
        if (!hole && !f->broken && !f->queue.empty()) {
          if (f->queue.front().due <= now) {
            fds.push_back({f->to, POLLOUT, 0});
            roles.push_back({f, false});
          } else {
            timeout = std::min<int>(timeout, static_cast<int>(f->queue.front().due - now));
          }
        }
      }
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      (void)!read(wake_fd_, &v, sizeof(v));
    }
    if (fds[1].revents & POLLIN) {
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        ++accepted_;
        int server = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss;
        socklen_t len = LoopbackAddress(ipv6_, target_port_, &ss);
        if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
          fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
          int one = 1;
          setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          Pair& p = pairs.emplace_back();
          p.up.from = client;
          p.up.to = server;
          p.down.from = server;
          p.down.to = client;
          p.up.client = p.down.client = client;
        } else {
          if (server >= 0) close(server);
          close(client);
        }
      }
    }
    for (size_t i = 0; i < roles.size(); ++i) {
      const short re = fds[i + 2].revents;
      if (!re) continue;
      Flow* f = roles[i].first;
      if (roles[i].second) {
        ssize_t n = read(f->from, buf.data(), buf.size());
        if (n > 0) {
          if (!mute_) f->queue.push_back({NowMs() + delay_ms_.load(), std::string(buf.data(), n)});
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          f->eof = true;
          if (f->from == f->client) ++clients_ended_;
        }
      } else if (!f->queue.empty()) {
        Chunk& c = f->queue.front();
        ssize_t n = send(f->to, c.data.data() + c.offset, c.data.size() - c.offset, MSG_NOSIGNAL);
        if (n > 0) {
          c.offset += n;
          if (c.offset == c.data.size()) f->queue.pop_front();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          f->broken = true;
        }
      }
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      for (Flow* f : {&it->up, &it->down}) {
        if (f->eof && f->queue.empty() && !f->shut) {
          // A kept connection sees the server's bytes but not its end.
          if (!(keep_clients_open_ && f == &it->down)) shutdown(f->to, SHUT_WR);
          f->shut = true;
        }
      }
      if (it->done()) {
        close(it->up.from);
        close(it->up.to);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Pair& p : pairs) {
    close(p.up.from);
    close(p.up.to);
  }
}

}  // namespace vela::testing
