// Test support: a private coturn TURN server that a test starts and stops
// itself. It runs "turnserver -n" (no configuration file) on a loopback address
// (127.0.0.1 unless asked otherwise; all of 127/8 is local) with an ephemeral
// port, UDP and TCP, no TLS or DTLS, long-term credentials made for
// the run, and --allow-loopback-peers so that peers on 127.0.0.1 can be
// relayed. Its pid file and user database live in a temporary directory of
// its own. Start returns once the server's log says its UDP listener is open;
// Stop (and the destructor) terminate it (SIGTERM, then SIGKILL) and remove
// the directory.
//
// The credentials never appear in clear in anything this rig reports: the
// server's log lines it keeps for diagnostics have them masked "******".
//
// Start, Stop and the destructor belong to the thread that started the
// server; the getters may be called from any thread.
//
//   std::string why;
//   auto turn = TurnServer::Start({}, &why);
//   if (!turn) GTEST_SKIP() << "coturn cannot run here: " << why;
//   server.uri = turn->url(); server.username = turn->username(); ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vela::testing {

struct TurnServerOptions {
  // Looked up in PATH when it has no slash.
  std::string binary = "turnserver";
  std::string realm = "vela.test";
  // The address it listens and relays on, and its port (0: a free one).
  std::string listening_ip = "127.0.0.1";
  uint16_t port = 0;
  // How long the server may take to open its listener.
  std::chrono::milliseconds start_timeout{10000};
  // Between SIGTERM and SIGKILL on Stop (coturn takes seconds to end on
  // SIGTERM and has nothing to keep).
  std::chrono::milliseconds stop_grace{200};
  // Ports tried before Start gives up (another process may take a port
  // between the probe and the server's bind).
  int attempts = 3;
};

class TurnServer {
 public:
  static std::unique_ptr<TurnServer> Start(const TurnServerOptions& options = {}, std::string* why = nullptr);
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  void Stop();
  // False once the server exited (or Stop ran).
  bool running() const;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  const std::string& ip() const { return ip_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& realm() const { return realm_; }
  // The server's own directory (pid file, user database).
  const std::string& directory() const { return dir_; }
  // "turn:<ip>:<port>?transport=udp" (or tcp).
  std::string url(const std::string& transport = "udp") const;
  // The server's last log lines, credentials masked.
  std::vector<std::string> log_tail() const;
  // `text` with this server's credentials masked.
  std::string Mask(const std::string& text) const;

 private:
  TurnServer() = default;
  bool Launch(const TurnServerOptions& options, std::string* why);
  void Drain();
  void KeepLine(std::string line);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string ip_;
  std::string username_;
  std::string password_;
  std::string realm_;
  std::string dir_;
  std::chrono::milliseconds stop_grace_{200};
  int out_fd_ = -1;
  std::thread drain_;
  mutable std::mutex mutex_;
  std::vector<std::string> tail_;  // guarded by mutex_
};

}  // namespace vela::testing
