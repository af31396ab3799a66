// Helpers of the signalling transport tests: an owner thread that runs
// closures synchronously, a listener that records what transports report,
// and waiting for conditions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/message_thread.h"
#include "sdk/signal/signal_transport.h"

namespace zuv::signal::test {

// Polls `pred` until it holds or `timeout_ms` passed.
inline bool WaitUntil(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A started message thread; Run() executes on it and waits.
class OwnerThread {
 public:
  OwnerThread() : thread_(rtc::MessageThread::CreateWithSocketServer()) {
    thread_->SetName("signal-owner");
    thread_->Start();
  }
  ~OwnerThread() { thread_->Stop(); }

  template <class F>
  auto Run(F&& f) {
    return thread_->Invoke<decltype(f())>(RTC_FROM_HERE, std::forward<F>(f));
  }
  // Waits, from another thread, until `pred` holds when evaluated on the
  // owner thread.
  bool WaitOn(const std::function<bool()>& pred, int timeout_ms) {
    return WaitUntil([&] { return Run([&] { return pred(); }); }, timeout_ms);
  }
  rtc::MessageThread* get() const { return thread_.get(); }

 private:
  std::unique_ptr<rtc::MessageThread> thread_;
};

// Records the transport listener calls (any thread).
class RecordingTransportListener : public SignalTransportListener {
 public:
  struct Call {
    std::string what;  // "disconnect", "reconnecting" or "ack_or_event"
    std::string transport_id;
    std::string a;  // reason, or tid
    std::string b;  // event
  };

  void OnDisconnected(const std::string& transport_id, const std::string& kind,
                      const std::string& reason) override {
    Add({kind, transport_id, reason, ""});
  }
  void OnReceiveAckOrEvent(const std::string& transport_id, const std::string& tid,
                           const std::string& event) override {
    Add({"ack_or_event", transport_id, tid, event});
  }

  int Count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& c : calls_) n += c.what == what;
    return n;
  }
  bool WaitFor(const std::string& what, int count, int timeout_ms) {
    return WaitUntil([&] { return Count(what) >= count; }, timeout_ms);
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(Call c) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Collects acknowledgements or events (any thread).
class MessageBox {
 public:
  SignalAckCallback Callback(rtc::MessageThread* expected_thread = nullptr) {
    return [this, expected_thread](const SignalMessage& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (expected_thread && !expected_thread->IsCurrent()) wrong_thread_ = true;
      messages_.push_back(m);
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  bool WaitFor(size_t n, int timeout_ms) {
    return WaitUntil([&] { return size() >= n; }, timeout_ms);
  }
  SignalMessage at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.at(i);
  }
  bool wrong_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrong_thread_;
  }

 private:
  std::mutex mutex_;
  std::vector<SignalMessage> messages_;
  bool wrong_thread_ = false;
};

inline sio::message::ptr Str(const std::string& s) { return sio::string_message::create(s); }
inline sio::message::ptr Obj(std::initializer_list<std::pair<const char*, sio::message::ptr>> members) {
  auto o = sio::object_message::create();
  for (const auto& [k, v] : members) o->get_map()[k] = v;
  return o;
}

}  // namespace zuv::signal::test
