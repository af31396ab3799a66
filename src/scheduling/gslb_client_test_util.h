// Test support of the scheduling clients: a recording engine, a worker
// thread whose delayed tasks the test runs by hand, and waits for the
// clients' detached threads.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_producer/tinyhttp/http_request.h"
#include "src/scheduling/gslb_client.h"
#include "src/scheduling/gslb_client_thread.h"
#include "src/scheduling/http_dns_client.h"

namespace vela::rtc::testing_util {

// Records the events the scheduling client reports.
class RecordingEngine : public GslbEngineContext {
 public:
  int GetRoomState() override { return room_state_; }
  void ReportSessionEvent(const std::string& event) override {
    // Reports may arrive on a different thread from the one reading, so the list changes only
    // under the mutex. Waking all waiters lets each WaitFor call recheck for its own name.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  void set_room_state(int state) { room_state_ = state; }

  std::vector<std::string> Events() const {
    // Returns a copy made under the lock, so Names and WithName can walk it while new events still
    // arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Names ("event" members) in arrival order.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const std::string& e : Events()) {
      // Matches the exact text with no space after the colon; an event without it is skipped, so
      // the result can be shorter than Events().
      size_t at = e.find("\"event\":\"");
      if (at == std::string::npos)
        continue;
      // Nine is the length of the searched text, so `at` now points at the name's first character.
      // For {"event":"join"} it goes from 1 to 10, the closing quote is found at 14, and the four
      // characters between give join.
      at += 9;
      names.push_back(e.substr(at, e.find('"', at) - at));
    }
    return names;
  }
  std::vector<std::string> WithName(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
      // Including the closing quote makes this a whole-name match: "join" does not match an event
      // named "join_ok".
      if (e.find("\"event\":\"" + name + "\"") != std::string::npos)
        out.push_back(e);
    }
    return out;
  }
  bool WaitFor(const std::string& name, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate scans everything recorded so far, so an event that arrived before the call
    // returns true at once. A second wait for the same name therefore does not prove a second
    // event.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const std::string& e : events_) {
        if (e.find("\"event\":\"" + name + "\"") != std::string::npos)
          return true;
      }
      return false;
    });
  }

 private:
  std::atomic<int> room_state_{1};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A SchedulingThread whose tasks run only when the test says so.
class ManualThread : public SchedulingThread {
 public:
  struct Posted {
    int delay_ms;
    std::function<void()> task;
  };
  explicit ManualThread(std::string name) : name_(std::move(name)) {}
  // The flag is shared rather than a plain member so that a test holding released() can still read
  // it after this object is gone.
  ~ManualThread() override { *released_ = true; }

  void PostDelayed(const ::rtc::Location&, std::function<void()> task, int delay_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back({delay_ms, std::move(task)});
  }
  void Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.clear();
    ++clears_;
  }
  std::vector<int> Delays() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> delays;
    for (const Posted& p : posted_)
      delays.push_back(p.delay_ms);
    return delays;
  }
  // Runs and removes the first waiting task with that delay; false if none.
  bool RunFirst(int delay_ms) {
    // The task is moved out under the lock but run after it is dropped, because a task may call
    // PostDelayed or Clear on this same thread and would otherwise deadlock.
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = posted_.begin(); it != posted_.end(); ++it) {
        // Delays must match exactly, and ties go to the earliest posted. With delays 100, 500,
        // 500, RunFirst(500) runs the second entry and leaves 100, 500.
        if (it->delay_ms == delay_ms) {
          task = std::move(it->task);
          posted_.erase(it);
          break;
        }
      }
    }
    if (!task)
      return false;
    task();
    return true;
  }
  int clears() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clears_;
  }
  const std::string& name() const { return name_; }
  std::shared_ptr<std::atomic<bool>> released() const { return released_; }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
  int clears_ = 0;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// Makes ManualThreads and keeps a weak view of each.
class ManualThreadFactory {
 public:
  SchedulingThreadFactory factory() {
    // The returned function captures this factory by pointer, so the factory must outlive every
    // use of it.
    return [this](const std::string& name) {
      auto thread = std::make_shared<ManualThread>(name);
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored as a weak pointer so that the caller's references alone decide when the thread is
      // destroyed.
      threads_.push_back(thread);
      return thread;
    };
  }
  std::vector<std::weak_ptr<ManualThread>> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::shared_ptr<ManualThread> Last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null both when no thread was made and when the newest one has already been destroyed.
    return threads_.empty() ? nullptr : threads_.back().lock();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<ManualThread>> threads_;
};

// Waits until `done` holds (polling); false after `timeout_ms`.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    // The condition is tested before the deadline, so even a zero timeout checks it once.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every detached thread of the scheduling clients and their transfers ended.
inline bool WaitForIdle(int timeout_ms = 20000) {
  return WaitUntil(
      [] {
        return GslbClient::LiveThreads() == 0 && HttpDnsClient::LiveThreads() == 0 &&
               tinyhttp::ActiveTransfers() == 0;
      },
      timeout_ms);
}

// Records requested sleeps and sleeps a fraction of them.
class RecordingSleep {
 public:
  explicit RecordingSleep(int divisor = 1000) : divisor_(divisor) {}
  std::function<void(int)> fn() {
    return [this](int ms) {
      {
        // The lock ends before the sleep, so parallel sleepers and sleeps() are not held up.
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(ms);
      }
      // Integer division: with the default divisor, 2500 sleeps 2 ms and anything below 1000
      // sleeps 0. The divisor must not be zero.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms / divisor_));
    };
  }
  std::vector<int> sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  const int divisor_;
  mutable std::mutex mutex_;
  std::vector<int> sleeps_;
};

// A loopback port nobody listens on (it was free a moment ago).
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which makes the system pick a free one; getsockname then reads
  // back which.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vela::rtc::testing_util
