// Test peers of the socket.io client: a test CA with server certificates made
// at test time, the scripted socket.io 2.x server (testing/sio_server) run
// with Node.js on 127.0.0.1, and a collector of the client's log lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "testing/common/child_process.h"

namespace sio::test {

#ifndef VELA_SIO_SERVER_DIR
#error "VELA_SIO_SERVER_DIR must name testing/sio_server"
#endif

inline int Run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Standard output of a command.
inline std::string Output(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

inline bool HaveProgram(const std::string& name) { return Run("command -v " + name) == 0; }

// A CA and server certificates in a fresh directory; the CA becomes the
// process's default trust store (SSL_CERT_FILE), so the client's ordinary
// verification accepts exactly these certificates.
class TestPki {
 public:
  static TestPki& Get() {
    static TestPki pki;
    return pki;
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }

 private:
  TestPki() {
    char tmpl[] = "/tmp/vela-sio-pki-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    if (!HaveProgram("openssl")) return;
    const std::string d = dir_;
    ok_ = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
              " -subj '/CN=Vela Test CA' -keyout " + d + "/ca.key -out " + d + "/ca.pem") == 0 &&
          Leaf("good", "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:::1,DNS:localhost") &&
          Leaf("wrong", "subjectAltName=DNS:wrong.example");
    if (ok_) setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  ~TestPki() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool Leaf(const std::string& name, const std::string& san) {
    const std::string d = dir_;
    std::ofstream(d + "/" + name + ".ext") << san << "\n";
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name +
               "' -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr") == 0 &&
           Run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem") == 0;
  }
  std::string dir_;
  bool ok_ = false;
};

// Lines of JSON from a child process, matched and consumed by tests. Any
// thread may call; predicates run under the store's lock and must not call
// back into it. Each line is parsed once, when it is added: a long test
// leaves thousands of lines nobody consumes, and every wake-up of a wait
// walks them all.
class LineStore {
 public:
  using Pred = std::function<bool(const rapidjson::Document&)>;

  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    Line& l = lines_.emplace_back(line, &pool_);
    l.doc.Parse(l.text.c_str());
    l.json = !l.doc.HasParseError() && l.doc.IsObject();
    cv_.notify_all();
  }

  // Waits for the first unconsumed line matching `pred`; consumes it.
  // Lines that are not a JSON object are never offered to `pred`.
  bool WaitFor(const Pred& pred, int timeout_ms, std::string* out = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      while (first_unused_ < lines_.size() && lines_[first_unused_].used) ++first_unused_;
      for (size_t i = first_unused_; i < lines_.size(); ++i) {
        Line& l = lines_[i];
        if (l.used || !l.json || !pred(l.doc)) continue;
        l.used = true;
        if (out) *out = l.text;
        return true;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }

  // Lines matching `pred`, consumed or not, offered in the order they came.
  int Count(const Pred& pred) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& l : lines_) n += l.json && pred(l.doc);
    return n;
  }

  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (auto& l : lines_) s += l.text + "\n";
    return s;
  }

 private:
  struct Line {
    Line(const std::string& t, rapidjson::MemoryPoolAllocator<>* pool) : text(t), doc(pool) {}
    std::string text;
    rapidjson::Document doc;  // its values live in the store's pool
    bool json = false;        // parsed as a JSON object
    bool used = false;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  // One pool for every line's values (a document of its own would take a
  // 64 kB chunk per line); declared before the lines, which refer to it.
  rapidjson::MemoryPoolAllocator<> pool_;
  std::deque<Line> lines_;  // stable addresses: predicates see each line's one document
  size_t first_unused_ = 0;  // every line before it is consumed
};

inline bool Is(const rapidjson::Document& d, const char* ev) {
  return d.HasMember("ev") && d["ev"].IsString() && std::string(d["ev"].GetString()) == ev;
}
inline std::string Str(const rapidjson::Value& v, const char* key) {
  return v.HasMember(key) && v[key].IsString() ? v[key].GetString() : std::string();
}
inline std::string JsonOf(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return sb.GetString();
}

// The scripted socket.io server (see testing/sio_server/server.js).
class SioServer {
 public:
  struct Options {
    bool tls = true;
    std::string cert = "good";
    int ping_interval_ms = 25000;
    int ping_timeout_ms = 5000;
    std::string host = "127.0.0.1";
    int port = 0;  // 0: an ephemeral port
  };

  static bool Available(std::string* why) {
    if (!HaveProgram("node")) {
      *why = "node not found";
      return false;
    }
    if (!std::filesystem::exists(std::string(VELA_SIO_SERVER_DIR) + "/node_modules/socket.io/package.json")) {
      *why = "testing/sio_server/node_modules missing (scripts/install-deps installs it)";
      return false;
    }
    if (!TestPki::Get().ok()) {
      *why = "no test CA (openssl missing?)";
      return false;
    }
    return true;
  }

  explicit SioServer(const Options& o) : host_(o.host) {
    std::vector<std::string> args = {"node", std::string(VELA_SIO_SERVER_DIR) + "/server.js", "--ping-interval",
                                     std::to_string(o.ping_interval_ms), "--ping-timeout",
                                     std::to_string(o.ping_timeout_ms), "--host", o.host, "--port",
                                     std::to_string(o.port)};
    if (o.tls) {
      args.push_back("--tls");
      args.push_back(TestPki::Get().key(o.cert));
      args.push_back(TestPki::Get().cert(o.cert));
    }
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    const bool started = vela::testing::SpawnChild(args, {in_pipe[0], out_pipe[1], 2}, &pid_);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (!started) {
      pid_ = -1;
      close(in_pipe[1]);
      close(out_pipe[0]);
      return;
    }
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    reader_ = std::thread([this] { ReadLoop(); });
    std::string line;
    if (lines.WaitFor([](const rapidjson::Document& d) { return Is(d, "listening"); }, 10000, &line)) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      port_ = d["port"].GetInt();
    }
  }

  ~SioServer() {
    if (to_child_ >= 0) {
      Command("{\"cmd\":\"quit\"}");
      close(to_child_);
    }
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) close(from_child_);
  }

  int port() const { return port_; }
  std::string url(const std::string& scheme = "https") const {
    return scheme + "://" + host_ + ":" + std::to_string(port_);
  }

  void Command(const std::string& json) {
    std::string line = json + "\n";
    ssize_t n = write(to_child_, line.data(), line.size());
    (void)n;
  }

  LineStore lines;

 private:
  void ReadLoop() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(from_child_, buf, sizeof(buf));
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        lines.Add(pending.substr(0, eol));
        pending.erase(0, eol + 1);
      }
    }
  }

  std::string host_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::thread reader_;
};

// The client's log lines, for waiting on and searching.
class LogCollector {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::function<void(const std::string&)> Listener() {
    return [this](const std::string& l) { Add(l); };
  }
  // Waits until `count` lines contain `text`.
  bool WaitFor(const std::string& text, int timeout_ms, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return CountLocked(text) >= count; });
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(text);
  }
  int CountExact(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::string All() {
    std::string s;
    for (auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  int CountLocked(const std::string& text) {
    int n = 0;
    for (auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A value that a callback on another thread sets once.
template <typename T>
class Waitable {
 public:
  void Set(T v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(v);
    set_ = true;
    ++count_;
    cv_.notify_all();
  }
  bool Wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return set_; });
  }
  bool WaitCount(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ >= n; });
  }
  T Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = T{};
    set_ = false;
    count_ = 0;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  T value_{};
  bool set_ = false;
  int count_ = 0;
};

}  // namespace sio::test
