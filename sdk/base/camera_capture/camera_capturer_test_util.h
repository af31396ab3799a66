// Test helpers of the camera capture tests: a log line recorder, a
// capture-frame sink that keeps its records, and a fake V4L2 camera set-up.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/logging.h"
#include "sdk/base/capture/video_capture_frame.h"
#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"

namespace zuv::base::camera_test {

using LineRecorder = vela::testing::LineRecorder;

// Keeps every record it receives (holders included); runs `on_frame` after
// recording, outside its lock.
class RecordingSink : public CaptureFrameSink {
 public:
  void OnFrame(const VideoCaptureFrame& frame) override {
    std::function<void(const VideoCaptureFrame&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
      hook = on_frame_;
      changed_.notify_all();
    }
    if (hook) hook(frame);
  }
  void set_on_frame(std::function<void(const VideoCaptureFrame&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_frame_ = std::move(hook);
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::vector<VideoCaptureFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  bool WaitFor(size_t n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= n; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<VideoCaptureFrame> frames_;
  std::function<void(const VideoCaptureFrame&)> on_frame_;
};

// Threads and descriptors of this process right now.
inline int CountDir(const char* path) {
  int n = 0;
  if (DIR* dir = opendir(path)) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}
inline int ThreadCount() {
  return CountDir("/proc/self/task");
}
inline int DescriptorCount() {
  return CountDir("/proc/self/fd");
}

using vela::testing::WaitUntil;

}  // namespace zuv::base::camera_test
