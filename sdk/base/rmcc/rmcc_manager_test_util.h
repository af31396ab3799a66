// Test doubles of the remote-control manager's tests: a handler that records
// every event as a line (and whether it ran on the manager's thread), a remote
// channel that records the session's calls and delivers events on demand, and
// a gate task that holds the manager's thread.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/rmcc/remote_channel.h"
#include "sdk/base/rmcc/rmcc_manager_interface.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base::test {

class Lines {
 public:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RecordingHandler : public RemoteControlObserver {
 public:
  explicit RecordingHandler(rtc::MessageThread* thread) : thread_(thread) {}
  void OnRemoteControlReservedEvent119() override { Add("119"); }
  void OnRemoteControlReservedEvent120() override { Add("120"); }
  void OnRemoteControlInvite(const std::string& u) override { Add("Invite " + u); }
  void OnRemoteControlRequest(const std::string& u, bool e) override { Add("Request " + u + " " + std::to_string(e)); }
  void OnRemoteControlResponse(const std::string& u, int32_t r) override {
    Add("Response " + u + " " + std::to_string(r));
  }
  void OnRemoteControlCancelled(const std::string& u, int32_t r) override {
    Add("Cancelled " + u + " " + std::to_string(r));
  }
  void OnRemoteControlStarted(const std::string& a, const std::string& b) override { Add("Started " + a + " " + b); }
  void OnRemoteControlStopped(const std::string& a, const std::string& b) override { Add("Stopped " + a + " " + b); }
  void OnRemoteControlReservedEvent127() override { Add("127"); }
  void OnRemoteControlMouseCursor(const std::string& u, const MouseCursorInfo&) override { Add("MouseCursor " + u); }
  void OnRemoteControlSourceDimension(const std::string& u, int32_t w, int32_t h) override {
    Add("Dimension " + u + " " + std::to_string(w) + "x" + std::to_string(h));
  }
  void OnMouseCursorStarted(const std::string& u) override { Add("CursorStarted " + u); }
  void OnMouseCursorStopped(const std::string& u) override { Add("CursorStopped " + u); }
  void OnMouseCursorPosition(float x, float y, float w, float h) override {
    Add("Position " + Num(x) + "," + Num(y) + "," + Num(w) + "," + Num(h));
  }
  void OnMouseCursorIcon(const MouseCursorIcon* icon) override {
    Add("Icon " + std::to_string(icon->type) + " " + std::to_string(icon->width) + "x" + std::to_string(icon->height) +
        " hot " + std::to_string(icon->hotspot_x) + "," + std::to_string(icon->hotspot_y) + " bytes " +
        std::to_string(icon->image.size()));
  }

  std::vector<std::string> lines() const { return lines_.Get(); }
  size_t count() const { return lines_.size(); }
  bool off_thread_call() const { return off_thread_.load(); }
  // Runs inside the next event call, on the manager's thread.
  std::function<void()> on_event;

 private:
  static std::string Num(float v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  void Add(std::string line) {
    if (!thread_->IsCurrent()) off_thread_.store(true);
    lines_.Add(std::move(line));
    if (on_event) {
      std::function<void()> call = std::move(on_event);
      on_event = nullptr;
      call();
    }
  }
  rtc::MessageThread* const thread_;
  Lines lines_;
  std::atomic<bool> off_thread_{false};
};

// Records the session's calls; the test delivers the channel's events with
// observer().
class RecordingChannel : public RemoteChannel {
 public:
  void SetObserver(RemoteChannelObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = observer;
    calls_.Add(observer ? "SetObserver" : "SetObserver null");
  }
  int32_t Join(const std::string& id) override { return Record("Join " + id); }
  int32_t Leave() override { return Record("Leave"); }
  int32_t Close() override { return Record("Close"); }
  int32_t SendMessage(const std::string& to, const uint8_t* data, size_t size) override {
    return Record("Send " + to + " " + std::string(reinterpret_cast<const char*>(data), size));
  }
  int32_t BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) override {
    return Record("Broadcast " + key + " " + std::string(reinterpret_cast<const char*>(data), size));
  }
  // Waits for a delivery in progress (the interface's promise) and detaches.
  int32_t Release() override {
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      observer_ = nullptr;
    }
    return Record("Release");
  }
  int32_t EnablePosFpsLimit(bool) override { return 0; }
  int32_t SetMaxCursorPosFps(int32_t) override { return 0; }
  int32_t GetType() const override { return kRemoteChannelSignalling; }

  // Runs `deliver(observer)` as one delivery, unless detached.
  template <class F>
  void Deliver(F deliver) {
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
    RemoteChannelObserver* observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      observer = observer_;
    }
    if (observer) deliver(observer);
  }

  std::vector<std::string> calls() const { return calls_.Get(); }
  int32_t result = 0;

 private:
  int32_t Record(std::string call) {
    calls_.Add(std::move(call));
    return result;
  }
  // Recursive: a session may be released inside a delivery on its thread.
  std::recursive_mutex delivery_mutex_;
  std::mutex mutex_;
  RemoteChannelObserver* observer_ = nullptr;  // guarded by mutex_
  Lines calls_;
};

// Returns once every message posted to `thread` before the call has run.
// (An Invoke would not do: sent messages overtake posted ones.)
inline void FlushThread(rtc::MessageThread* thread) {
  ThreadProxy proxy(RTC_FROM_HERE, thread, ThreadProxySwitches{});
  std::promise<void> done;
  proxy.PostClosure(RTC_FROM_HERE, [&done] { done.set_value(); });
  done.get_future().wait();
}

// Holds the manager's thread until Open() (or destruction).
class ThreadGate {
 public:
  explicit ThreadGate(rtc::MessageThread* thread) : proxy_(RTC_FROM_HERE, thread, ThreadProxySwitches{}) {
    std::shared_future<void> opened = open_.get_future().share();
    std::promise<void>* entered = &entered_;
    proxy_.PostClosure(RTC_FROM_HERE, [opened, entered] {
      entered->set_value();
      opened.wait();
    });
    entered_.get_future().wait();
  }
  ~ThreadGate() { Open(); }
  void Open() {
    if (!opened_) {
      opened_ = true;
      open_.set_value();
    }
  }

 private:
  std::promise<void> open_;
  std::promise<void> entered_;
  bool opened_ = false;
  ThreadProxy proxy_;
};

}  // namespace zuv::base::test
