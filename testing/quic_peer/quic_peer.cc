#include "testing/quic_peer/quic_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "testing/common/child_process.h"
#include "testing/common/loopback_util.h"


namespace vela::testing {

std::string QuicPeer::Binary() { return VELA_QUIC_PEER_BIN; }

std::unique_ptr<QuicPeer> QuicPeer::Start(const std::vector<std::string>& args) {
  return StartProgram(Binary(), args);
}

std::unique_ptr<QuicPeer> QuicPeer::StartProgram(const std::string& program,
                                                 const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return nullptr;
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = -1;
  std::string error;
  const bool started = vela::testing::SpawnChild(argv, {in[0], out[1], 2}, &pid, &error);
  close(in[0]);
  close(out[1]);
  if (!started) {
    fprintf(stderr, "QuicPeer: %s\n", error.c_str());
    close(in[1]);
    close(out[0]);
    return nullptr;
  }
  std::unique_ptr<QuicPeer> peer(new QuicPeer());
  peer->pid_ = pid;
  peer->to_child_ = in[1];
  peer->from_child_ = out[0];
  return peer;
}

QuicPeer::~QuicPeer() {
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
  if (pid_ > 0 && WaitExit(1000) == -1) {
    kill(pid_, SIGTERM);
    if (WaitExit(2000) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0) close(from_child_);
}

bool QuicPeer::Read(int timeout_ms) {
  if (eof_) return false;
  pollfd p{from_child_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[8192];
  ssize_t n = read(from_child_, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    eof_ = true;
    return false;
  }
  buffer_.append(buf, size_t(n));
  size_t nl;
  while ((nl = buffer_.find('\n')) != std::string::npos) {
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(line.data(), line.data() + line.size(), &value, &errors) &&
        value.isObject()) {
      events_.push_back(value);
    } else {
      fprintf(stderr, "QuicPeer: unparsable line: %s\n", line.c_str());
    }
  }
  return true;
}

bool QuicPeer::WaitFor(const std::string& event, int timeout_ms, Json::Value* out) {
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t& taken = taken_[event];
    size_t seen = 0;
    for (const Json::Value& e : events_) {
      if (e["event"].asString() != event) continue;
      if (seen++ < taken) continue;
      ++taken;
      if (out) *out = e;
      return true;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0 || !Read(int(std::min<int64_t>(left, 100)))) {
      // A last look at lines that arrived with the end of output.
      if (left > 0 || eof_) {
        seen = 0;
        for (const Json::Value& e : events_) {
          if (e["event"].asString() != event) continue;
          if (seen++ < taken) continue;
          ++taken;
          if (out) *out = e;
          return true;
        }
      }
      if (left <= 0 || eof_) return false;
    }
  }
}

std::vector<Json::Value> QuicPeer::Events(const std::string& event) {
  Read(0);
  std::vector<Json::Value> result;
  for (const Json::Value& e : events_) {
    if (event.empty() || e["event"].asString() == event) result.push_back(e);
  }
  return result;
}

bool QuicPeer::Command(const std::string& line) {
  if (to_child_ < 0) return false;
  std::string text = line + "\n";
  return write(to_child_, text.data(), text.size()) == ssize_t(text.size());
}

int QuicPeer::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return status_;
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      for (int i = 0; i < 1000 && Read(10); ++i) {
      }
      return status_;
    }
    if (NowMs() >= deadline) return -1;
    Read(20);
  }
}

uint16_t QuicPeer::Port(int timeout_ms) {
  for (const Json::Value& e : events_) {
    if (e["event"].asString() == "listening") return uint16_t(e["port"].asUInt());
  }
  Json::Value e;
  size_t& taken = taken_["listening"];
  size_t before = taken;
  if (!WaitFor("listening", timeout_ms, &e)) return 0;
  taken = before;
  return uint16_t(e["port"].asUInt());
}

}  // namespace vela::testing
