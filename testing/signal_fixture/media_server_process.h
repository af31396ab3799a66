// Driver of the loopback media server binary (testing/media_server): starts it
// on a Unix socket in a private directory, kills it (as a crash) and starts
// it again in place on the same socket and UDP port. The conference fixture
// (conference_fixture.h) connects to it; tests reach it through the fixture.
//
// Threads: one test thread drives it; a reader thread collects the server's
// standard output.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "sio_client/sio_test_server.h"
#include "testing/common/child_process.h"

namespace zuv::signal::test {

class MediaServerProcess {
 public:
  struct Options {
    std::string binary;      // the media_server executable
    int udp_port = -1;       // >= 0: every peer connection on this UDP port (0: any free one)
    int announce_port = 0;   // > 0: the answers' candidates name this port (a relay in front)
    bool verbose = false;    // the engine's info logs on standard error
    bool our_fec = false;    // answers take "reed-solomon-fec" (--our-fec)
  };

  explicit MediaServerProcess(Options options) : options_(std::move(options)) {
    char dir[] = "/tmp/vela-ms-XXXXXX";
    if (mkdtemp(dir)) {
      dir_ = dir;
      socket_path_ = dir_ + "/media.sock";
    }
  }
  ~MediaServerProcess() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  MediaServerProcess(const MediaServerProcess&) = delete;
  MediaServerProcess& operator=(const MediaServerProcess&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // The shared UDP port the running server reported (0 without one).
  int udp_port() const { return udp_port_; }
  bool running() const { return pid_ > 0; }

  // Starts the server and waits until it listens. A restart keeps the UDP
  // port it had.
  bool Start(int timeout_ms = 10000) {
    if (pid_ > 0 || socket_path_.empty()) return false;
    std::vector<std::string> args = {options_.binary, "--socket", socket_path_};
    int udp = udp_port_ > 0 ? udp_port_ : options_.udp_port;
    if (udp == 0) udp = ReservedUdpPort();
    if (udp >= 0) args.insert(args.end(), {"--udp-port", std::to_string(udp)});
    if (options_.announce_port > 0) args.insert(args.end(), {"--announce-port", std::to_string(options_.announce_port)});
    if (options_.verbose) args.push_back("--verbose");
    if (options_.our_fec) args.push_back("--our-fec");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    vela::testing::IgnorePipeSignalUnlessHandled();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies takes its server along (it reads no standard input
      // that would tell it).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      pid_ = -1;
      return false;
    }
    from_child_ = out[0];
    reader_ = std::thread([this, fd = from_child_] { ReadLoop(fd); });
    std::string line;
    if (!lines_.WaitFor([](const rapidjson::Document& d) { return sio::test::Is(d, "listening"); }, timeout_ms, &line)) {
      Kill();
      return false;
    }
    rapidjson::Document d;
    d.Parse(line.c_str());
    if (d.HasMember("udp_port") && d["udp_port"].IsInt()) udp_port_ = d["udp_port"].GetInt();
    return true;
  }

  // Ends the server at once (SIGKILL), as a crash.
  void Kill() { End(SIGKILL, 5000); }
  // Ends it orderly (SIGTERM), killing it when it takes longer than 5 s.
  void Stop() { End(SIGTERM, 5000); }

 private:
  // A UDP port below the kernel's ephemeral range that binds now (0 when
  // none is found): a restart binds the same port again, and a port the
  // kernel handed out for port 0 may go to another process's socket between
  // the kill and the restart ("UDP port ... cannot be bound").
  static int ReservedUdpPort() {
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(f, "%d", &low) != 1) low = 32768;
      std::fclose(f);
    }
    constexpr int kFirst = 10000;
    if (low <= kFirst + 1000) return 0;
    std::mt19937 rng(std::random_device{}());
    for (int tries = 0; tries < 200; ++tries) {
      const int port = kFirst + static_cast<int>(rng() % static_cast<unsigned>(low - kFirst));
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return 0;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      if (free) return port;
    }
    return 0;
  }

  void End(int sig, int timeout_ms) {
    if (pid_ > 0) {
      kill(pid_, sig);
      bool reaped = false;
      for (int waited = 0; waited < timeout_ms && !reaped; waited += 10) {
        reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!reaped) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) close(from_child_);
    from_child_ = -1;
  }

  void ReadLoop(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        lines_.Add(pending.substr(0, eol));
        pending.erase(0, eol + 1);
      }
    }
  }

  const Options options_;
  std::string dir_;
  std::string socket_path_;
  int udp_port_ = 0;
  pid_t pid_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  sio::test::LineStore lines_;
};

}  // namespace zuv::signal::test
