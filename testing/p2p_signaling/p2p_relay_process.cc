/*
 * Runs the node relay as a child process and talks to it over two pipes: commands go out as JSON
 * lines on its stdin, and what it prints comes back on its stdout. A reader thread appends each
 * parsed line to lines_, and callers wait on changed_ until a line they want is there. Record,
 * Devices and RefuseNext go through Ask, which pairs a command with the next line of the reply's
 * event. lines_ is only appended to, so an index into it stays valid while the mutex is released.
 */
#include "testing/p2p_signaling/p2p_relay_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "json/reader.h"
#include "sio_client/sio_test_server.h"
#include "testing/common/child_process.h"

#ifndef VELA_SIGNAL_FIXTURE_DIR
#error "VELA_SIGNAL_FIXTURE_DIR must name testing/signal_fixture"
#endif

namespace zuv::p2p::testing {
namespace {

// False also for valid JSON that is not an object, such as a bare number, so whoever reads lines_
// can look members up by key.
bool ParseLine(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors) && value->isObject();
}

bool IsEvent(const Json::Value& line, const char* ev) {
  return line["ev"].isString() && line["ev"].asString() == ev;
}

// An absent or mistyped member gives an empty text, as does a `v` that is no object, for instance
// the sender of an unregistered device.
std::string Text(const Json::Value& v, const char* key) {
  return v.isObject() && v[key].isString() ? v[key].asString() : std::string();
}

}  // namespace

bool P2pRelayProcess::Available(std::string* why) {
  // The relay runs on the same node modules and test PKI as the socket.io
  // test server.
  return sio::test::SioServer::Available(why);
}

P2pRelayProcess::P2pRelayProcess(const Options& options) {
  // Also makes the test PKI and points SSL_CERT_FILE at its CA, which the
  // peers started later inherit.
  sio::test::TestPki& pki = sio::test::TestPki::Get();
  // Each early return leaves port_ at 0 and the descriptors at -1, which is how callers and the
  // destructor recognize a relay that did not start.
  if (!pki.ok()) return;
  std::vector<std::string> args = {"node", std::string(VELA_SIGNAL_FIXTURE_DIR) + "/p2p_relay.js",
                                   "--tls", pki.key("good"), pki.cert("good"),
                                   "--port", std::to_string(options.port)};
  if (options.report) args.push_back("--report");
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs the test starts; a stray copy of a write
  // end would hold back the end of file its reader waits for.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // A relay that went away must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> env =
      vela::testing::EnvironmentWith({"NODE_PATH=" + std::string(VELA_SIO_SERVER_DIR) + "/node_modules"});
  const bool started = vela::testing::SpawnChild(args, {in[0], out[1], 2}, &pid_, nullptr, &env);
  // The child has its own copies. Keeping out[1] open here would keep ReadLoop from ever seeing
  // end of file, and the destructor would hang in join.
  close(in[0]);
  close(out[1]);
  if (!started) {
    pid_ = -1;
    close(in[1]);
    close(out[0]);
    return;
  }
  to_child_ = in[1];
  from_child_ = out[0];
  // Started before the wait below, since only this thread fills lines_.
  reader_ = std::thread([this] { ReadLoop(); });
  Json::Value listening;
  if (WaitLine([](const Json::Value& l) { return IsEvent(l, "listening"); }, 10000, &listening)) {
    port_ = listening["port"].asInt();
  }
}

P2pRelayProcess::~P2pRelayProcess() {
  if (to_child_ >= 0) {
    Command(R"({"cmd":"quit"})");
    close(to_child_);
  }
  // Polls for about 2 s (100 times 20 ms) for the relay to quit by itself, then kills it; the last
  // waitpid blocks so that no zombie is left.
  if (pid_ > 0) {
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; ++i) {
      reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Joined before from_child_ is closed, because the reader may still be in read() on it; it
  // returns at the end of file that follows the relay's exit.
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

void P2pRelayProcess::Command(const std::string& json) {
  if (to_child_ < 0) return;
  const std::string line = json + "\n";
  ssize_t n = write(to_child_, line.data(), line.size());
  (void)n;
}

void P2pRelayProcess::ReadLoop() {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(from_child_, buf, sizeof(buf));
    if (n <= 0) return;
    // A read can end in the middle of a line. After `{"ev":"a"}` with its newline and then `{"ev`,
    // the first object is queued and the rest waits in `pending` for the next read.
    pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      Json::Value value;
      if (ParseLine(pending.substr(0, eol), &value)) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(value));
        changed_.notify_all();
      }
      pending.erase(0, eol + 1);
    }
  }
}

bool P2pRelayProcess::WaitLine(const std::function<bool(const Json::Value&)>& match, int timeout_ms,
                               Json::Value* line) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Lives outside the predicate, so a wake-up goes on where the last one stopped. `match` runs
  // with mutex_ held and must not call back into this object's waiting methods.
  size_t checked = 0;
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) {
        if (line) *line = lines_[checked];
        return true;
      }
    }
    return false;
  });
}

Json::Value P2pRelayProcess::Ask(const std::string& command, const char* reply_ev, int timeout_ms) {
  // A reply comes after its command: only lines printed later count.
  std::unique_lock<std::mutex> lock(mutex_);
  size_t checked = lines_.size();
  // Released while writing, so that ReadLoop can keep draining the relay's output if the write
  // blocks.
  lock.unlock();
  Command(command);
  lock.lock();
  Json::Value reply;
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (; checked < lines_.size(); ++checked) {
      if (IsEvent(lines_[checked], reply_ev)) {
        reply = lines_[checked];
        return true;
      }
    }
    return false;
  });
  return reply;
}

std::vector<P2pRelayProcess::Entry> P2pRelayProcess::Record(uint64_t since, int timeout_ms) {
  const Json::Value reply = Ask(R"({"cmd":"record","since":)" + std::to_string(since) + "}", "record", timeout_ms);
  std::vector<Entry> entries;
  // On time-out the reply is null, its "entries" are null too, and the loop runs zero times.
  for (const Json::Value& e : reply["entries"]) {
    Entry entry;
    entry.index = e["index"].asUInt64();
    entry.at_ms = e["at_ms"].asDouble();
    entry.sender.uid = Text(e["sender"], "uid");
    entry.sender.domain = Text(e["sender"], "domain");
    entry.sender.did = Text(e["sender"], "did");
    entry.message = e["message"];
    for (const Json::Value& did : e["delivered_to"]) entry.delivered_to.push_back(did.asString());
    entry.error = Text(e, "error");
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<SignalingUser> P2pRelayProcess::Devices(int timeout_ms) {
  const Json::Value reply = Ask(R"({"cmd":"devices"})", "devices", timeout_ms);
  std::vector<SignalingUser> devices;
  for (const Json::Value& d : reply["devices"]) {
    SignalingUser user;
    user.uid = Text(d, "uid");
    user.domain = Text(d, "domain");
    user.did = Text(d, "did");
    devices.push_back(user);
  }
  return devices;
}

bool P2pRelayProcess::RefuseNext(int count, int timeout_ms) {
  return !Ask(R"({"cmd":"refuse","count":)" + std::to_string(count) + "}", "refusing", timeout_ms).isNull();
}

bool P2pRelayProcess::WaitRegistered(const std::string& uid, const std::string& did, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (const SignalingUser& d : Devices(timeout_ms)) {
      if (d.uid == uid && d.did == did) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Only shortens the pause between two polls; the answer itself comes from Devices, as a
    // "registered" line may be about a connection that has since gone.
    WaitLine([&](const Json::Value& l) { return IsEvent(l, "registered") && Text(l, "uid") == uid && Text(l, "did") == did; },
             100);
  }
}

}  // namespace zuv::p2p::testing
