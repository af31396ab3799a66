// Test helpers of the video capturer: a recording statistics registry, an
// observer that records its calls with the thread they came on, sinks that
// keep what they receive, and the SDK thread for the observer queue.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "pc/video_track_source.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base::testing {

inline std::string CurrentThreadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Linux keeps 15 bytes of a thread's name.
inline const std::string kAppQueueName = std::string("zuv-sdk-app-observer-queue").substr(0, 15);

class RecordingRegistry : public vela::media::WebrtcStatisticsInterface {
 public:
  void SetEventObserver(vela::media::StatsEventObserver*) override {}
  void ReportEvent(const vela::media::StatsItem& item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item.module + "|" + std::to_string(item.type) + "|" + std::to_string(item.code) + "|" +
                     item.name + "|" + item.extra);
  }
  void CollectStats(vela::media::StatsEventList*, const std::string&, const std::string&) override {}
  void TickSources(const std::string&, const std::string&) override {}
  void StartSources(const std::string&, const std::string&) override {}
  void NotifySources(const std::string&, const std::string&) override {}
  void UpdateSourceState(const std::string&, const std::string&) override {}
  void UpdateModuleSources(const std::string&, const std::string&, vela::media::StatsAttr*) override {}
  void QueryVolume(const std::string&, const std::string&, vela::media::StatsAttr*) override {}
  void CountDroppedFrame(int32_t kind) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++dropped_[kind];
  }

  // "module|type|code|name|extra" per item, in order.
  std::vector<std::string> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  int dropped(int kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = dropped_.find(kind);
    return it == dropped_.end() ? 0 : it->second;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
    dropped_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
  std::map<int, int> dropped_;
};

// Records every notification as text; flags one that came on another
// thread than the application observer queue.
class RecordingObserver : public VideoCapturerObserver {
 public:
  void OnOpened(int result) override { Add("OnOpened(" + std::to_string(result) + ")"); }
  void OnStarted(int result) override { Add("OnStarted(" + std::to_string(result) + ")"); }
  void OnStopped(int result) override { Add("OnStopped(" + std::to_string(result) + ")"); }
  void OnClosed(int result) override { Add("OnClosed(" + std::to_string(result) + ")"); }
  void OnCapturingChecked(bool capturing) override { Add("OnCapturingChecked(" + std::to_string(capturing) + ")"); }
  void OnFormatSupportChecked(int w, int h, int fps, bool supported) override {
    Add("OnFormatSupportChecked(" + std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(fps) + "," +
        std::to_string(supported) + ")");
  }
  void OnResolutionSupport(bool s720, bool s1080) override {
    Add("OnResolutionSupport(" + std::to_string(s720) + "," + std::to_string(s1080) + ")");
  }
  void OnSinkAdded(CaptureFrameSink*) override { Add("OnSinkAdded"); }
  void OnSinkRemoved(CaptureFrameSink*) override { Add("OnSinkRemoved"); }
  void OnVideoProcessingRegistered(VideoProcessing*) override { Add("OnVideoProcessingRegistered"); }
  void OnCapturerError(int code, const std::string& message) override {
    Add("OnCapturerError(" + std::to_string(code) + "," + message + ")");
  }
  void OnVideoCaptureEventTracking(const std::string& module,
                                   int code,
                                   const std::string& event,
                                   const std::string& value) override {
    Add("Track(" + module + "," + std::to_string(code) + "," + event + "," + value + ")");
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool off_queue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return off_queue_;
  }
  // Waits until `text` was recorded.
  bool WaitFor(const std::string& text, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& call : calls_) {
        if (call == text) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (CurrentThreadName() != kAppQueueName) off_queue_ = true;
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool off_queue_ = false;
};

// Waits until every task posted to the application observer queue so far
// has run.
inline bool DrainAppQueue(int timeout_ms = 5000) {
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  SdkThread::Post2App("DrainAppQueue", [done, flag] {
    std::lock_guard<std::mutex> lock(done->first);
    *flag = true;
    done->second.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->first);
  return done->second.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return *flag; });
}

// Waits until every message posted to `thread` so far has run (a
// synchronous call would overtake them).
inline void DrainThread(rtc::MessageThread* thread) {
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  thread->PostTask([done, flag] {
    std::lock_guard<std::mutex> lock(done->first);
    *flag = true;
    done->second.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->first);
  done->second.wait_for(lock, std::chrono::seconds(10), [&] { return *flag; });
}

// A capture-frame sink that keeps copies of the records it gets.
class RecordingSink : public CaptureFrameSink {
 public:
  explicit RecordingSink(int max_fps = -1, bool native = false) : max_fps_(max_fps), native_(native) {}
  void OnFrame(const VideoCaptureFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    changed_.notify_all();
  }
  bool SupportsNativeFrame() override { return native_; }
  int32_t GetMaxFramerate() override { return max_fps_; }

  std::vector<VideoCaptureFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  bool WaitForCount(size_t n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= n; });
  }

 private:
  const int max_fps_;
  const bool native_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<VideoCaptureFrame> frames_;
};

// A configuration of its own with the asynchronous switch as asked.
inline MvxConfigPtr MakeConfig(bool async) {
  MvxConfigPtr config = vela::media::CreateNewMvxConfig();
  config->UpdateGrayConfig("enable_video_capture_async", async);
  return config;
}

// The SDK thread (and its observer queue) for the whole test binary.
class SdkThreadEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override { SdkThread::Uninit(); }
};

// A call's track source that is the capturer itself.
class CapturerSource : public webrtc::VideoTrackSource {
 public:
  explicit CapturerSource(VideoCapturerImpl* capturer) : webrtc::VideoTrackSource(false), capturer_(capturer) {}

 protected:
  rtc::VideoSourceInterface<webrtc::VideoFrame>* source() override { return capturer_; }

 private:
  VideoCapturerImpl* const capturer_;
};

}  // namespace zuv::base::testing
