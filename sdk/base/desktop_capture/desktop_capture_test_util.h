// Test support of the desktop capture tests and benches: a scripted desktop
// capturer, a frame recorder, a log line recorder and the benches' reference
// (the release's frame converted to I420 as a caller would).
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "system_wrappers/include/clock.h"
#include "testing/common/log_lines.h"
#include "third_party/libyuv/include/libyuv/convert.h"

namespace zuv::base::test {

struct Bgra {
  uint8_t b = 0;
  uint8_t g = 0;
  uint8_t r = 0;
  uint8_t a = 255;
};

// One frame of `width` x `height` in `colour`, with `stride` bytes a row
// (0: packed).
inline std::unique_ptr<webrtc::DesktopFrame> SolidFrame(int width, int height, Bgra colour, int stride = 0) {
  const webrtc::DesktopSize size(width, height);
  std::unique_ptr<webrtc::DesktopFrame> frame;
  if (stride == 0) {
    frame = std::make_unique<webrtc::BasicDesktopFrame>(size);
  } else {
    auto* data = new uint8_t[static_cast<size_t>(stride) * std::max(height, 1)];
    // A frame over memory it does not own: kept alive by a deleter frame.
    struct Owned : webrtc::DesktopFrame {
      Owned(webrtc::DesktopSize s, int st, uint8_t* d) : webrtc::DesktopFrame(s, st, d, nullptr), mem(d) {}
      ~Owned() override { delete[] mem; }
      uint8_t* mem;
    };
    frame = std::make_unique<Owned>(size, stride, data);
  }
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame->data() + static_cast<size_t>(y) * frame->stride();
    for (int x = 0; x < width; ++x) {
      row[4 * x + 0] = colour.b;
      row[4 * x + 1] = colour.g;
      row[4 * x + 2] = colour.r;
      row[4 * x + 3] = colour.a;
    }
  }
  return frame;
}

// Answers the capturer's calls as scripted: each CaptureFrame hands the
// next result of `make_frame` to the callback, optionally advancing a
// simulated clock by `step_cost_ms` first.
class ScriptedDesktopCapturer : public webrtc::DesktopCapturer {
 public:
  struct Shot {
    Result result = Result::SUCCESS;
    std::unique_ptr<webrtc::DesktopFrame> frame;
  };
  using FrameMaker = std::function<Shot(int index)>;

  explicit ScriptedDesktopCapturer(FrameMaker make_frame) : make_frame_(std::move(make_frame)) {}

  void Start(Callback* callback) override {
    callback_ = callback;
    ++starts_;
  }
  void CaptureFrame() override {
    const int index = captures_.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      capture_times_ms_.push_back(rtc::TimeMillis());
    }
    if (clock_ && step_cost_ms_ > 0) clock_->AdvanceTimeMilliseconds(step_cost_ms_);
    Shot shot = make_frame_(index);
    callback_->OnCaptureResult(shot.result, std::move(shot.frame));
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }
  bool GetSourceList(SourceList* sources) override {
    if (!list_ok_) return false;
    for (const auto& [id, title] : windows_) sources->push_back({id, title});
    return true;
  }
  bool SelectSource(SourceId id) override {
    selected_.push_back(id);
    return select_ok_;
  }
  bool FocusOnSelectedSource() override {
    ++focuses_;
    return true;
  }

  // Waits until `count` captures were made (false on time-out).
  bool WaitForCaptures(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return captures_.load() >= count; });
  }
  std::vector<int64_t> capture_times_ms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return capture_times_ms_;
  }

  void set_clock(webrtc::SimulatedClock* clock, int step_cost_ms) {
    clock_ = clock;
    step_cost_ms_ = step_cost_ms;
  }
  std::map<SourceId, std::string> windows_;
  bool list_ok_ = true;
  bool select_ok_ = true;
  std::vector<SourceId> selected_;
  std::atomic<int> focuses_{0};
  std::atomic<int> starts_{0};
  std::atomic<int> captures_{0};

 private:
  FrameMaker make_frame_;
  Callback* callback_ = nullptr;
  webrtc::SimulatedClock* clock_ = nullptr;
  int step_cost_ms_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int64_t> capture_times_ms_;
};

// Keeps every frame it gets (so their buffers stay referenced).
class FrameRecorder : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
      hook = on_frame_;
      cv_.notify_all();
    }
    if (hook) hook();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }
  std::vector<webrtc::VideoFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
  }
  // Runs on the delivering thread after each frame.
  void set_on_frame(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_frame_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<webrtc::VideoFrame> frames_;
  std::function<void()> on_frame_;
};

using LineRecorder = vela::testing::LineRecorder;

// The benches' reference: each captured frame converted to I420 directly.
class ConvertingCallback : public webrtc::DesktopCapturer::Callback {
 public:
  void OnCaptureResult(webrtc::DesktopCapturer::Result result, std::unique_ptr<webrtc::DesktopFrame> frame) override {
    if (result != webrtc::DesktopCapturer::Result::SUCCESS || !frame) return;
    const int width = frame->size().width();
    const int height = frame->size().height();
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
    libyuv::ARGBToI420(frame->data(), frame->stride(), buffer->MutableDataY(), buffer->StrideY(),
                       buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), width,
                       height);
    luma_sum += buffer->DataY()[0];  // the conversion's output is read
    ++frames;
  }
  int64_t frames = 0;
  uint64_t luma_sum = 0;
};

}  // namespace zuv::base::test
