// A peer process for the end-to-end tests that put a second client (an
// engine, a conference client) in a child process: the test program starts
// itself in peer mode and drives it over its standard input and output, one
// line each way (words separated by single spaces):
//   test -> peer: "<seq> <command> <args...>"; seq 0 asks for no reply, and
//                 "0 quit" ends the peer;
//   peer -> test: "re <seq> <reply...>" for a command, "ev <text>" for an
//                 event at any time.
//
// PeerProcess is the test's side: it starts the child, writes commands and
// waits for their replies with a time-out, and hands the events to a hook
// on its reader thread. ServePeerCommands is the peer's side: the command
// loop over standard input, and EmitPeerLine its one writer of standard
// output.
//
// Threads: PeerProcess's calls are for any thread (Quit and the destructor
// not from the hook); the hooks run on its reader thread. EmitPeerLine may
// be called from any thread of the peer.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vela::testing {

class PeerProcess {
 public:
  using EventHook = std::function<void(const std::string&)>;
  using GoneHook = std::function<void()>;

  // Starts this program with `env` added to its environment (the variable
  // that selects peer mode among them). Without an XDG_STATE_HOME in `env`
  // the peer gets a fresh one, removed once it has ended. `on_event` gets every event ("ev "
  // taken off) from the first one, `on_gone` runs once the peer's output
  // ended; both on the reader thread and may be null. Null with `*why` set
  // when the child could not be started.
  static std::unique_ptr<PeerProcess> Start(const std::vector<std::string>& env, EventHook on_event,
                                            GoneHook on_gone, std::string* why);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Replaces the event hook; null stops. Once it returns the old hook is not
  // running.
  void SetEventHook(EventHook hook);
  // Sends a command and waits for its reply: "" on time-out or once the
  // peer is gone.
  std::string Call(const std::string& command, int timeout_ms);
  // Sends a command without a reply.
  void Post(const std::string& command);
  // Until the event `event` came (true), or the time-out or the end of the
  // peer (false).
  bool WaitEvent(const std::string& event, int timeout_ms);
  bool alive() const;
  // The child's process id (its /proc entry, for a test that samples it).
  pid_t pid() const { return pid_; }
  // Ends the peer, once: sends "0 quit", closes its input and waits for it
  // (killed after `grace_ms`). True when it exited by itself with status 0.
  bool Quit(int grace_ms = 15000);

 private:
  PeerProcess() = default;
  bool Write(const std::string& line);
  void Read();

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string state_dir_;  // made for the peer, removed after it ended
  bool clean_exit_ = false;
  int from_peer_ = -1;
  GoneHook on_gone_;
  std::mutex write_mutex_;
  int to_peer_ = -1;  // guarded by write_mutex_
  std::mutex hook_mutex_;
  EventHook hook_;  // guarded by hook_mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  int seq_ = 0;                                 // guarded by mutex_
  std::map<std::string, std::string> replies_;  // guarded by mutex_
  std::vector<std::string> events_;             // guarded by mutex_
  bool gone_ = false;                           // guarded by mutex_
  std::thread reader_;
};

// Writes one line to standard output, whole (the peer's only writer).
void EmitPeerLine(const std::string& line);

// The peer's command loop: reads "<seq> <command> <args...>" lines from
// standard input until "quit" or its end, passes each to `handle` (the
// stream stands after the command) and answers "re <seq> <reply>" unless seq
// is 0. Returns how many commands were answered "unknown".
using PeerCommandHandler = std::function<std::string(std::istringstream& args, const std::string& command)>;
int ServePeerCommands(const PeerCommandHandler& handle);

}  // namespace vela::testing
