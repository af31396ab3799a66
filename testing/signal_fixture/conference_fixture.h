// Driver of the loopback conference signalling fixture (conference_server.js
// on the npm socket.io 2.x server): starts it on 127.0.0.1, sends it script
// commands and waits for what it reports.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "sio_client/sio_test_server.h"

#ifndef VELA_SIGNAL_FIXTURE_DIR
#error "VELA_SIGNAL_FIXTURE_DIR must name testing/signal_fixture"
#endif

namespace zuv::signal::test {

class ConferenceFixture {
 public:
  using Doc = rapidjson::Document;

  static bool Available(std::string* why) {
    if (!sio::test::HaveProgram("node")) {
      *why = "node not found";
      return false;
    }
    if (!std::filesystem::exists(std::string(VELA_SIO_SERVER_DIR) + "/node_modules/socket.io/package.json")) {
      *why = "testing/sio_server/node_modules missing (scripts/install-deps installs it)";
      return false;
    }
    if (!sio::test::TestPki::Get().ok()) {
      *why = "openssl could not make the test certificates";
      return false;
    }
    return true;
  }

  // The socket.io client always speaks TLS: the fixture serves the test PKI's
  // 127.0.0.1 certificate, which the process trusts.
  ConferenceFixture() {
    const sio::test::TestPki& pki = sio::test::TestPki::Get();
    const std::string key = pki.key("good"), cert = pki.cert("good");
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      setenv("NODE_PATH", (std::string(VELA_SIO_SERVER_DIR) + "/node_modules").c_str(), 1);
      std::string script = std::string(VELA_SIGNAL_FIXTURE_DIR) + "/conference_server.js";
      execlp("node", "node", script.c_str(), "--tls", key.c_str(), cert.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { ReadLoop(); });
    std::string line;
    if (lines.WaitFor([](const Doc& d) { return Is(d, "listening"); }, 10000, &line)) {
      Doc d;
      d.Parse(line.c_str());
      port_ = d["port"].GetInt();
    }
  }

  ~ConferenceFixture() {
    Command(R"({"cmd":"quit"})");
    if (to_child_ >= 0) close(to_child_);
    if (pid_ > 0) {
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) close(from_child_);
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void Command(const std::string& json) {
    if (to_child_ < 0) return;
    std::string line = json + "\n";
    ssize_t n = write(to_child_, line.data(), line.size());
    (void)n;
  }
  // Applies `action` to the next `times` requests named `event` (0: all).
  void Rule(const std::string& event, const std::string& action, const std::string& extra = "", int times = 0) {
    std::string cmd = R"({"cmd":"rule","event":")" + event + R"(","action":")" + action + "\"";
    if (times > 0) cmd += ",\"times\":" + std::to_string(times);
    if (!extra.empty()) cmd += "," + extra;
    Command(cmd + "}");
    lines.WaitFor([&](const Doc& d) { return Is(d, "rule_set"); }, 5000);
  }
  void Push(const std::string& event, const std::string& data_json, const std::string& tid = "", bool ack = true) {
    Command(R"({"cmd":"push","event":")" + event + R"(","data":)" + data_json + R"(,"tid":")" + tid +
            R"(","ack":)" + (ack ? "true" : "false") + "}");
  }
  // Waits for a request named `name`; consumes it.
  bool WaitRequest(const std::string& name, int timeout_ms, std::string* line = nullptr) {
    return lines.WaitFor(
        [&](const Doc& d) { return Is(d, "request") && d.HasMember("name") && name == d["name"].GetString(); },
        timeout_ms, line);
  }
  int CountRequests(const std::string& name) {
    return lines.Count(
        [&](const Doc& d) { return Is(d, "request") && d.HasMember("name") && name == d["name"].GetString(); });
  }

  static bool Is(const Doc& d, const char* ev) {
    return d.HasMember("ev") && d["ev"].IsString() && std::string(d["ev"].GetString()) == ev;
  }

  sio::test::LineStore lines;

 private:
  void ReadLoop() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(from_child_, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        lines.Add(pending.substr(0, eol));
        pending.erase(0, eol + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::thread reader_;
};

}  // namespace zuv::signal::test
