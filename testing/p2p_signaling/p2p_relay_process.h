// Driver of the loopback signalling relay (testing/signal_fixture/p2p_relay.js
// on the npm socket.io 2.x server of testing/sio_server): starts it on
// 127.0.0.1 with TLS (the socket.io test PKI's "good" leaf, which this
// process and its children trust through SSL_CERT_FILE), reads what it
// prints and fetches its record of every routed message. The relay lives
// as long as this object (it is killed with the thread that started it).
//
// Threads: any; start and destroy it on the test's own thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "sdk/p2p/signaling/signaling_message.h"

namespace zuv::p2p::testing {

class P2pRelayProcess {
 public:
  struct Options {
    int port = 0;         // 0: an ephemeral port
    bool report = false;  // a line per routed message (see p2p_relay.js)
  };
  // One routed message as the relay recorded it.
  struct Entry {
    uint64_t index = 0;  // 1-based
    double at_ms = 0;    // since the relay started
    SignalingUser sender;  // uid, domain, did; empty when not registered
    Json::Value message;   // as received
    std::vector<std::string> delivered_to;  // dids, later deliveries included
    std::string error;
  };

  // False with `*why` when node, the server's modules or the test PKI are
  // missing.
  static bool Available(std::string* why);

  P2pRelayProcess() : P2pRelayProcess(Options()) {}
  explicit P2pRelayProcess(const Options& options);
  ~P2pRelayProcess();
  P2pRelayProcess(const P2pRelayProcess&) = delete;
  P2pRelayProcess& operator=(const P2pRelayProcess&) = delete;

  // 0 when it did not start.
  int port() const { return port_; }
  // What the socket.io client connects to.
  std::string uri() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The record from `since` on; empty on time-out.
  std::vector<Entry> Record(uint64_t since = 1, int timeout_ms = 5000);
  // The devices registered now.
  std::vector<SignalingUser> Devices(int timeout_ms = 5000);
  // Until the relay printed a line for which `match` holds (true; the line
  // in `*line`), or the time-out. Lines already printed count.
  bool WaitLine(const std::function<bool(const Json::Value&)>& match, int timeout_ms, Json::Value* line = nullptr);
  // The next `count` records are refused ("refused") instead of routed.
  bool RefuseNext(int count, int timeout_ms = 5000);
  // Until the device is registered.
  bool WaitRegistered(const std::string& uid, const std::string& did, int timeout_ms = 10000);

 private:
  void Command(const std::string& json);
  // Sends `command` and waits for the next line of event `reply_ev`; null
  // on time-out.
  Json::Value Ask(const std::string& command, const char* reply_ev, int timeout_ms);
  void ReadLoop();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> lines_;  // guarded by mutex_
};

}  // namespace zuv::p2p::testing
