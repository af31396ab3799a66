/*
 * Runs the current program again as a child and talks to it over two pipes. Callers write numbered
 * lines under one mutex; a reader thread takes the child's output apart, files replies by number,
 * passes events to the hook and then to the list that waiters search. The end of that output marks
 * the peer as gone, which wakes waiters before their time-out. Quit ends the child first, then
 * joins the reader, then closes the descriptor it read. The child's half answers commands one at a
 * time in the order they arrive.
 */
#include "testing/peer_process/peer_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <utility>

#include "testing/common/child_process.h"
#include "testing/common/private_state_home.h"

namespace vela::testing {

std::unique_ptr<PeerProcess> PeerProcess::Start(const std::vector<std::string>& extra_env, EventHook on_event,
                                                GoneHook on_gone, std::string* why) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs this process starts; an inherited write
  // end would hold back the end-of-file that either side waits for.
  if (pipe2(in, O_CLOEXEC) != 0) {
    *why = "pipe failed";
    return nullptr;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    *why = "pipe failed";
    return nullptr;
  }
  // The peer keeps its state (the engine's stored settings) in a directory
  // of its own unless the test names one; this side removes it once the
  // peer is gone, killed or not.
  std::string state_dir;
  std::vector<std::string> with_state = extra_env;
  const std::string state_prefix = std::string(kStateHomeEnv) + "=";
  bool named = false;
  // The prefix includes "=", so a variable whose name merely begins the same way does not count as
  // naming the directory.
  for (const std::string& e : extra_env) named = named || e.rfind(state_prefix, 0) == 0;
  if (!named) {
    state_dir = MakeStateHomeDir();
    if (state_dir.empty()) {
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      *why = "no state directory for the peer";
      return nullptr;
    }
    with_state.push_back(state_prefix + state_dir);
  }
  std::vector<std::string> env = EnvironmentWith(with_state);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    RemoveStateHomeDir(state_dir);
    *why = "no /proc/self/exe";
    return nullptr;
  }
  // readlink adds no terminating zero; the size passed above is one short of the buffer to leave
  // room for it.
  self[n] = 0;
  ChildFds fds;
  fds.in = in[0];
  fds.out = out[1];
  fds.err = 2;
  std::unique_ptr<PeerProcess> peer(new PeerProcess());
  peer->state_dir_ = std::move(state_dir);
  const bool started = SpawnChild({self}, fds, &peer->pid_, why, &env);
  // The child's ends must be closed on this side: while out[1] stayed open here, the reader would
  // see no end of output after the child died.
  close(in[0]);
  close(out[1]);
  if (!started) {
    close(in[1]);
    close(out[0]);
    // Makes the destructor's Quit return at once, since there is neither a child to wait for nor
    // an open pipe.
    peer->reaped_ = true;
    RemoveStateHomeDir(peer->state_dir_);
    return nullptr;
  }
  peer->to_peer_ = in[1];
  peer->from_peer_ = out[0];
  peer->hook_ = std::move(on_event);
  peer->on_gone_ = std::move(on_gone);
  // Started last: Read uses from_peer_ and on_gone_ without a lock, so both must be in place
  // before the thread runs.
  peer->reader_ = std::thread([p = peer.get()] { p->Read(); });
  return peer;
}

PeerProcess::~PeerProcess() { Quit(); }

bool PeerProcess::Quit(int grace_ms) {
  if (reaped_) return clean_exit_;
  reaped_ = true;
  // Takes hook_mutex_, so it waits for a hook call in progress; that is why a hook calling Quit
  // would block on itself.
  SetEventHook(nullptr);
  Write("0 quit\n");
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    close(to_peer_);
    to_peer_ = -1;
  }
  // The peer releases its client first; it is killed when it takes too long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  int status = -1;
  bool killed = false;
  // The reader still drains the output during this wait, so a peer with much left to print does
  // not stall on a full pipe. If waitpid fails, status stays -1, which does not count as a clean
  // exit.
  while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (reader_.joinable()) reader_.join();
  close(from_peer_);
  from_peer_ = -1;
  clean_exit_ = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  RemoveStateHomeDir(state_dir_);
  return clean_exit_;
}

void PeerProcess::SetEventHook(EventHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  hook_ = std::move(hook);
}

std::string PeerProcess::Call(const std::string& command, int timeout_ms) {
  std::string seq;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seq = std::to_string(++seq_);
  }
  if (!Write(seq + " " + command + "\n")) return "";
  std::unique_lock<std::mutex> lock(mutex_);
  // The lookup after the wait decides, not the reason for waking: a reply filed just before the
  // peer ended is still returned. One that comes after the time-out stays under its own number and
  // cannot answer a later call.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return gone_ || replies_.count(seq) > 0; });
  const auto reply = replies_.find(seq);
  if (reply == replies_.end()) return "";
  std::string text = std::move(reply->second);
  replies_.erase(reply);
  return text;
}

void PeerProcess::Post(const std::string& command) { Write("0 " + command + "\n"); }

bool PeerProcess::WaitEvent(const std::string& event, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] {
                             for (const std::string& e : events_) {
                               if (e == event) return true;
                             }
                             return gone_;
                           }) &&
         !gone_;
}

bool PeerProcess::alive() const { return pid_ > 0 && !reaped_ && kill(pid_, 0) == 0; }

bool PeerProcess::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (to_peer_ < 0) return false;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(to_peer_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void PeerProcess::Read() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(from_peer_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, n);
    size_t end;
    // A read may hold several lines or part of one; the unfinished rest stays in pending until its
    // newline arrives.
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind("re ", 0) == 0) {
        const size_t space = line.find(' ', 3);
        std::lock_guard<std::mutex> lock(mutex_);
        // "re 7 ok 3" files "ok 3" under "7"; "re 7" without a second space files an empty reply.
        replies_[line.substr(3, space - 3)] = space == std::string::npos ? "" : line.substr(space + 1);
        changed_.notify_all();
      } else if (line.rfind("ev ", 0) == 0) {
        const std::string event = line.substr(3);
        {
          std::lock_guard<std::mutex> lock(hook_mutex_);
          // Runs before the event is listed, so WaitEvent sees an event only after the hook has
          // handled it, and a slow hook delays replies too.
          if (hook_) hook_(event);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
      }
    }
  }
  if (on_gone_) on_gone_();
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = true;
  changed_.notify_all();
}

void EmitPeerLine(const std::string& line) {
  static std::mutex mutex;
  // Keeps an event from another thread from landing inside a reply; the flush sends the line at
  // once, as standard output to a pipe is block-buffered.
  std::lock_guard<std::mutex> lock(mutex);
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

int ServePeerCommands(const PeerCommandHandler& handle) {
  int unknown = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string seq, command;
    in >> seq >> command;
    if (command == "quit") break;
    const std::string reply = handle(in, command);
    if (seq != "0") EmitPeerLine("re " + seq + " " + reply);
    if (reply == "unknown") ++unknown;
  }
  return unknown;
}

}  // namespace vela::testing
