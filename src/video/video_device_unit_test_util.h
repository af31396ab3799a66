// Test helpers of the device units: a host that makes real SDK capturers and
// serves scripted device lists, a capture device factory that counts the
// inner capturers it makes (one per open), and a sink that keeps the last
// frame.
#pragma once

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "sdk/base/camera_capture/capture_device_factory_impl.h"
#include "sdk/base/capture/video_capture_frame.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "src/video/video_device_unit.h"
#include "testing/xvfb/xvfb_rig.h"

namespace vela::rtc::video_testing {

class TestHost : public VideoDeviceHost {
 public:
  zuv::base::VideoCapturerImpl* CreateVideoCapturer() override {
    if (!make_capturers) return nullptr;
    zuv::base::MvxConfigPtr config = vela::media::CreateNewMvxConfig();
    config->UpdateGrayConfig("enable_video_capture_async", false);
    ++created;
    return new zuv::base::VideoCapturerImpl(nullptr, config);
  }
  void DestroyVideoCapturer(zuv::base::VideoCapturerImpl* capturer) override {
    if (capturer) ++destroyed;
    delete capturer;
  }
  std::vector<zuv::base::VideoDeviceInfo> VideoDeviceInfos() override {
    std::lock_guard<std::mutex> lock(mutex);
    return cameras;
  }
  std::vector<zuv::base::VideoDeviceInfo> ScreenDeviceInfos() override {
    std::lock_guard<std::mutex> lock(mutex);
    return screens;
  }

  std::mutex mutex;
  std::vector<zuv::base::VideoDeviceInfo> cameras;
  std::vector<zuv::base::VideoDeviceInfo> screens;
  std::atomic<bool> make_capturers{true};
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
};

class CountingDeviceFactory : public zuv::base::CaptureDeviceFactoryImpl {
 public:
  std::unique_ptr<zuv::base::DeviceCapturer> CreateCameraCapturer(::rtc::MessageThread* thread,
                                                                  zuv::base::CaptureObserver* events,
                                                                  const zuv::base::MvxConfigPtr& config) override {
    ++cameras;
    return CaptureDeviceFactoryImpl::CreateCameraCapturer(thread, events, config);
  }
  std::unique_ptr<zuv::base::DeviceCapturer> CreateScreenCapturer(::rtc::MessageThread* thread,
                                                                  zuv::base::CaptureObserver* events,
                                                                  const zuv::base::MvxConfigPtr& config) override {
    ++screens;
    return CaptureDeviceFactoryImpl::CreateScreenCapturer(thread, events, config);
  }
  std::atomic<int> cameras{0};
  std::atomic<int> screens{0};
};

// Keeps the count and the last frame's I420 buffer.
class LastFrameSink : public zuv::base::CaptureFrameSink {
 public:
  void OnFrame(const zuv::base::VideoCaptureFrame& frame) override {
    ::rtc::scoped_refptr<webrtc::I420BufferInterface> buffer;
    if (frame.holder && frame.holder->buffer()) buffer = frame.holder->buffer()->ToI420();
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    last_ = buffer;
    changed_.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  // Waits for `n` frames more than were counted when called.
  bool WaitMore(size_t n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t target = count_ + n;
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> last_;
};

// BT.601 studio-range luma of a colour.
inline int LumaOf(vela::testing::Rgb c) { return (66 * c.r + 129 * c.g + 25 * c.b + 128) / 256 + 16; }

// The last frame has this size and, at its centre, this colour's luma.
inline bool Shows(LastFrameSink& sink, int width, int height, vela::testing::Rgb colour) {
  auto b = sink.last();
  if (!b || b->width() != width || b->height() != height) return false;
  const int y = b->DataY()[(height / 2) * b->StrideY() + width / 2];
  return std::abs(y - LumaOf(colour)) <= 6;
}

}  // namespace vela::rtc::video_testing
