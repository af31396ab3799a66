// Socket-wait failure monitoring: the count of message loops that failed to
// wait on their socket server, and the Monitor that reports its increases.
//
// The engine's rtc::Thread ends its message loop when its socket server's
// Wait fails (epoll/select error). Threads made with
// CreateSocketWaitCountingThread() run over a SocketWaitCountingServer
// instead: a failed wait is counted in the process-wide counter
// (SocketWaitFailureCount), logged, and followed by a pause of at most
// 200 ms, and the loop goes on. Threads made elsewhere are not counted.
//
// Monitor checks the counter every 5 s on the rtc::MessageThread that called
// Init and hands each increase, as {"fails":<n>}, to the callback registered
// under kSocketWaitFailureCallback.
//
// Threads: the counter and SocketWaitCountingServer::FailNextWaits may be
// used from any thread. Monitor's Init, Start, Stop, ClearCallbacks and
// RegisterCallback belong to its owner's thread (Init's); the check runs on
// that thread, and callbacks are called there outside the callback lock, so
// a callback may register or clear callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/units/time_delta.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/physical_socket_server.h"

namespace zuv::base {

class RoutineThread;

// Failed socket-server waits of counted threads since the process started.
int64_t SocketWaitFailureCount();

// The longest pause after a failed wait.
inline constexpr std::chrono::milliseconds kMaxSocketWaitRetryDelay{200};

class SocketWaitCountingServer : public rtc::PhysicalSocketServer {
 public:
  // |retry_delay| is cut to kMaxSocketWaitRetryDelay.
  explicit SocketWaitCountingServer(
      std::chrono::milliseconds retry_delay = kMaxSocketWaitRetryDelay);

  // A failed wait is counted and paused on; the answer is then true so that
  // the thread's loop keeps running.
  bool Wait(webrtc::TimeDelta max_wait_duration, bool process_io) override;

  // The next |count| waits fail without waiting (fault injection). Wake the
  // thread afterwards (WakeUp) when it may be idle in a wait.
  void FailNextWaits(int count) { injected_failures_.fetch_add(count); }

 private:
  const std::chrono::milliseconds retry_delay_;
  std::atomic<int> injected_failures_{0};
};

// A message-loop thread (not started) over a SocketWaitCountingServer;
// |server| (optional) receives the server, which the thread owns.
std::unique_ptr<rtc::MessageThread> CreateSocketWaitCountingThread(
    std::chrono::milliseconds retry_delay = kMaxSocketWaitRetryDelay,
    SocketWaitCountingServer** server = nullptr);

// The name the failure callback is registered under.
inline constexpr char kSocketWaitFailureCallback[] = "webrtc_thread_wati_socket_failure";

class Monitor {
 public:
  using Callback = std::function<void(const std::string& json)>;
  static constexpr std::chrono::milliseconds kCheckInterval{5000};

  explicit Monitor(std::chrono::milliseconds check_interval = kCheckInterval);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Takes the current count as the baseline and binds the checks to the
  // calling rtc::MessageThread. On any other thread (the process's main
  // thread is never wrapped) it only logs, and Start then posts nothing.
  void Init();
  void Start();
  void Stop();
  void ClearCallbacks();
  void RegisterCallback(const std::string& name, Callback callback);

  bool running() const { return running_.load(); }

 private:
  // One check; true once the monitor stopped (the task ends).
  bool Check();

  std::atomic<bool> running_{false};
  // Read and written by Init and the checks only, which run on one thread.
  int64_t last_failure_count_ = 0;
  std::mutex mutex_;
  std::map<std::string, Callback> callbacks_;  // guarded by mutex_
  std::unique_ptr<RoutineThread> routine_thread_;
  const std::chrono::milliseconds check_interval_;
};

}  // namespace zuv::base
