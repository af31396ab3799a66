// Test support: starts the independent QUIC peer (vela_quic_peer, on ngtcp2)
// as a child process and reads its JSON status lines.
//
//   auto server = QuicPeer::Start({"--server", "--host", "127.0.0.1",
//                                  "--cert", cert, "--key", key});
//   Json::Value listening;
//   server->WaitFor("listening", 5000, &listening);
//   ... connect to listening["port"] ...
//   server->Command("close 0x42");
#pragma once

#include <sys/types.h>

#include <json/json.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vela::testing {

class QuicPeer {
 public:
  // Path of the peer program.
  static std::string Binary();
  // Starts the peer with the arguments; null when it cannot be started.
  static std::unique_ptr<QuicPeer> Start(const std::vector<std::string>& args);
  // Starts another program that speaks the same stdin/stdout protocol.
  static std::unique_ptr<QuicPeer> StartProgram(const std::string& binary,
                                                const std::vector<std::string>& args);
  // Ends the peer (closing its stdin, then SIGTERM and SIGKILL if needed).
  ~QuicPeer();
  QuicPeer(const QuicPeer&) = delete;
  QuicPeer& operator=(const QuicPeer&) = delete;

  // Waits for the next not yet returned event of that name. False when the
  // time ran out or the peer's output ended first.
  bool WaitFor(const std::string& event, int timeout_ms, Json::Value* out = nullptr);
  // Every event of that name seen so far ("" = all), without waiting.
  std::vector<Json::Value> Events(const std::string& event = "");
  // Reads what the peer wrote so far without blocking.
  void Poll() { Read(0); }
  // One stdin command line of the server ("close 66", "key_update", ...).
  bool Command(const std::string& line);
  // Waits for the peer to end; its exit status, or -1 when it did not end in time.
  int WaitExit(int timeout_ms);
  // The port of a server's "listening" event (waits for it); 0 when none came.
  uint16_t Port(int timeout_ms = 5000);

 private:
  QuicPeer() = default;
  // Reads available output for at most timeout_ms; false once the output ended.
  bool Read(int timeout_ms);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool eof_ = false;
  int status_ = -1;
  std::string buffer_;
  std::vector<Json::Value> events_;
  std::map<std::string, size_t> taken_;  // per event name: events already returned
};

}  // namespace vela::testing
