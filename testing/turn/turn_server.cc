/*
 * Runs a TURN server as a child process on a loopback port and learns from its log when it is
 * ready. Start makes the credentials and a temporary directory once, then calls Launch until an
 * attempt succeeds, with Stop clearing the child and pipe after each failure. Launch reads the
 * pipe itself until the listener line appears, then hands it to the thread running Drain; both
 * store lines through KeepLine, which masks them and shares the tail under the mutex. Stop ends
 * the child before joining the thread, since that thread returns only when the pipe ends.
 */
#include "testing/turn/turn_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "testing/common/child_process.h"

namespace vela::testing {

namespace turn_rig {

using Clock = std::chrono::steady_clock;
constexpr size_t kTailLines = 200;

// A port that `ip` has free for both UDP and TCP right now.
std::optional<uint16_t> FreeLoopbackPort(const std::string& ip) {
  // Another round is worth trying only when the UDP port turns out to be taken for TCP; a failure
  // on the UDP side returns at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
      close(udp);
      return std::nullopt;
    }
    socklen_t len = sizeof(addr);
    // Binding with port 0 lets the kernel choose; getsockname writes the choice into addr, which
    // the TCP bind below reuses.
    if (bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(udp);
      return std::nullopt;
    }
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool tcp_free = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (tcp >= 0) close(tcp);
    // The UDP socket holds the port until the TCP probe is done. After this nothing reserves it,
    // so another process can still take it before the server binds.
    close(udp);
    if (tcp_free) return ntohs(addr.sin_port);
  }
  return std::nullopt;
}

std::string RandomHex(size_t bytes) {
  std::string out;
  FILE* random = fopen("/dev/urandom", "rb");
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char b = 0;
    if (!random || fread(&b, 1, 1, random) != 1) b = static_cast<unsigned char>(rand());
    // High half first, two digits a byte: 0xa7 gives "a7", so 16 bytes make 32 characters.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  if (random) fclose(random);
  return out;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty pattern matches at every position, so the loop would keep inserting and never end.
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

bool Exited(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    // A match also reaps the child. An error such as ECHILD means there is no child left to wait
    // for, which counts as exited.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace turn_rig

std::unique_ptr<TurnServer> TurnServer::Start(const TurnServerOptions& options, std::string* why) {
  std::unique_ptr<TurnServer> server(new TurnServer());
  server->realm_ = options.realm;
  server->ip_ = options.listening_ip;
  server->stop_grace_ = options.stop_grace;
  server->username_ = "vela-" + turn_rig::RandomHex(6);
  server->password_ = turn_rig::RandomHex(16);
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/vela-turn-XXXXXX";
  if (!mkdtemp(dir)) {
    if (why) *why = std::string("mkdtemp: ") + strerror(errno);
    return nullptr;
  }
  server->dir_ = dir;
  std::string last_error;
  for (int attempt = 0; attempt < std::max(options.attempts, 1); ++attempt) {
    if (server->Launch(options, &last_error)) return server;
    // A failed Launch can leave a running child and an open pipe; both must go before the next
    // attempt overwrites pid_ and out_fd_.
    server->Stop();
  }
  if (why) *why = last_error;
  return nullptr;
}

bool TurnServer::Launch(const TurnServerOptions& options, std::string* why) {
  const std::optional<uint16_t> port =
      options.port ? std::optional<uint16_t>(options.port) : turn_rig::FreeLoopbackPort(ip_);
  if (!port) {
    *why = "no free port on " + ip_;
    return false;
  }
  port_ = *port;
  std::vector<std::string> args = {options.binary,
                                   "-n",
                                   "-v",
                                   "--no-cli",
                                   "--no-tls",
                                   "--no-dtls",
                                   "--listening-ip",
                                   ip_,
                                   "--relay-ip",
                                   ip_,
                                   "--listening-port",
                                   std::to_string(port_),
                                   "--allow-loopback-peers",
                                   "--lt-cred-mech",
                                   "--user",
                                   username_ + ":" + password_,
                                   "--realm",
                                   realm_,
                                   "--relay-threads",
                                   "1",
                                   "--pidfile",
                                   dir_ + "/turnserver.pid",
                                   "--userdb",
                                   dir_ + "/turndb",
                                   "--log-file",
                                   "stdout",
                                   "--simple-log"};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const bool started = vela::testing::SpawnChild(args, {-1, out[1], out[1]}, &pid_, why);
  // The parent must drop its copy of the write end: while it stays open, read never reports end of
  // file, and neither an early exit nor the end of Drain would be noticed.
  close(out[1]);
  if (!started) {
    close(out[0]);
    pid_ = -1;
    return false;
  }
  // From here the descriptor belongs to the object, so the failure returns below leave closing it
  // to Stop.
  out_fd_ = out[0];

  // Ready at the line that names our UDP listener.
  const std::string ready = "UDP listener opened on: " + ip_ + ":" + std::to_string(port_);
  const auto deadline = turn_rig::Clock::now() + options.start_timeout;
  std::string pending;
  char buffer[4096];
  for (;;) {
    // Recomputed on every pass, so a server that logs steadily cannot stretch the time limit; poll
    // time-outs and interruptions come back here too.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - turn_rig::Clock::now()).count();
    if (left <= 0) {
      *why = "turnserver did not open its listener in time";
      return false;
    }
    pollfd pfd{out_fd_, POLLIN, 0};
    const int n = poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = read(out_fd_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *why = "turnserver exited while starting";
      const auto tail = log_tail();
      if (!tail.empty()) *why += ": " + tail.back();
      return false;
    }
    // A read may end in the middle of a line; the rest waits in pending until its newline arrives.
    pending.append(buffer, static_cast<size_t>(got));
    bool is_ready = false;
    for (size_t eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      // No early exit here: the other complete lines of this chunk still have to reach the tail.
      if (line.find(ready) != std::string::npos) is_ready = true;
      KeepLine(std::move(line));
    }
    if (is_ready) break;
  }
  // The server keeps logging: the pipe is drained so that it never blocks.
  drain_ = std::thread([this] { Drain(); });
  return true;
}

void TurnServer::Drain() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(out_fd_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed, the normal end of this thread.
    if (got <= 0) return;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
      KeepLine(pending.substr(0, eol));
      pending.erase(0, eol + 1);
    }
  }
}

void TurnServer::KeepLine(std::string line) {
  // Masked before it is stored, so the tail never holds the clear text. No lock is needed for
  // this, as the credentials are set before the thread exists.
  line = Mask(line);
  std::lock_guard<std::mutex> lock(mutex_);
  tail_.push_back(std::move(line));
  // The 201st line pushes out the oldest.
  if (tail_.size() > turn_rig::kTailLines) tail_.erase(tail_.begin());
}

std::string TurnServer::Mask(const std::string& text) const {
  std::string masked = text;
  turn_rig::ReplaceAll(masked, password_, "******");
  turn_rig::ReplaceAll(masked, username_, "******");
  return masked;
}

TurnServer::~TurnServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    // Runs after Stop, when the child no longer uses the directory. The error_code overload keeps
    // a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
}

// May be called repeatedly: each step checks its own state and resets it.
void TurnServer::Stop() {
  // The guard matters because kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!turn_rig::Exited(pid_, stop_grace_)) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  // The write end closed with the server: the drain thread ends.
  if (drain_.joinable()) drain_.join();
  if (out_fd_ >= 0) {
    // Only after the join, or the thread could read a descriptor number already reused elsewhere.
    close(out_fd_);
    out_fd_ = -1;
  }
}

bool TurnServer::running() const {
  if (pid_ <= 0) return false;
  // Signal 0 also succeeds for a zombie, so waitpid must confirm with 0 that the child has not
  // exited.
  return kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::string TurnServer::url(const std::string& transport) const {
  return "turn:" + ip_ + ":" + std::to_string(port_) + "?transport=" + transport;
}

std::vector<std::string> TurnServer::log_tail() const {
  // The copy is made under the lock, so callers can walk it while Drain adds lines.
  std::lock_guard<std::mutex> lock(mutex_);
  return tail_;
}

}  // namespace vela::testing
