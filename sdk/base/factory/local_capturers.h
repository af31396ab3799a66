// What local streams build their video tracks from, besides VideoCapturerBase:
//
// - EngineVideoCapturer: the engine's capturer handed to the capturer form
//   of a local stream (the device layer's VideoCapturerImpl implements it):
//   its capture type and the option record of its screen capturer.
// - AdaptedCapturer: the capturer that feeds a local video track from an
//   engine capturer, a frame queue or the stream's frame entry, with its
//   proxy format, adapter switch and resolution adapt mode.
// - CaptureFrameQueue: the bounded queue a stream appends captured frames to
//   and an adapted capturer takes them from; a full queue drops.
// - FlaggedI420Buffer: an I420 buffer that carries the capture flag byte of
//   the frame it was made from (the release's frame has no field for it).
// - LocalCapturerFactory: makes the capturers of the device and capture
//   layers (camera devices, frame-generator and encoded-frame capturers,
//   screen and window capturers, adapted capturers and wrappers). The layers
//   that own those capturers install theirs with SetLocalCapturerFactory;
//   until then every call gives nothing and the stream forms that need one
//   refuse their video with an error line.
//
// Threads: the queue and the flagged buffer may be used from any thread
// (the queue locks); the factory is installed and read under a process-wide
// lock and called on the SDK thread.
#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/factory/video_capturer_base.h"
#include "sdk/base/media_helpers/video_frame_generator.h"

namespace zuv::base {

using MvxConfigPtr = std::shared_ptr<vela::media::MvxConfig>;

// Capture types of engine capturers.
inline constexpr int32_t kCaptureTypeCamera = 1;
inline constexpr int32_t kCaptureTypeScreen = 2;
inline constexpr int32_t kCaptureTypeWindow = 3;

// The option record of a screen capturer: focus, flowed, cursor flags.
struct ScreenCaptureOptions {
  uint8_t focus = 1;
  uint8_t flowed = 0;
  uint8_t cursor = 1;
  bool operator==(const ScreenCaptureOptions&) const = default;
};

class EngineVideoCapturer : public rtc::VideoSourceInterface<webrtc::VideoFrame> {
 public:
  // 1 camera, 2 and 3 the two screen-share types.
  virtual int32_t CaptureType() const = 0;
  // Empty when it has no screen capturer or that keeps no record.
  virtual absl::optional<ScreenCaptureOptions> GetCaptureOptions() const = 0;
  virtual void SetCaptureOptions(const ScreenCaptureOptions& options) = 0;
};

// The largest pixel count an adapted capturer takes.
inline constexpr int32_t kMaxCapturePixelCount = 9437184;

class AdaptedCapturer : public VideoCapturerBase {
 public:
  AdaptedCapturer() = default;
  // The capturer base reads `config`.
  explicit AdaptedCapturer(MvxConfigPtr config) : VideoCapturerBase(std::move(config)) {}
  AdaptedCapturer(MvxConfigPtr config, int32_t adapter_alignment)
      : VideoCapturerBase(std::move(config), adapter_alignment) {}
  // Declares the one format width x height at fps (I420) and asks its
  // adapter for that output, at most `max_pixel_count` pixels (clamped to
  // kMaxCapturePixelCount).
  virtual void InitProxy(int32_t width, int32_t height, int32_t fps, int32_t max_pixel_count) = 0;
  virtual void set_enable_video_adapter(bool enable) = 0;
  // Stores 1 for 1, 2 for 2 and 0 for any other value.
  virtual void SetResolutionAdaptMode(int32_t mode) = 0;
  virtual int32_t resolution_adapt_mode() const = 0;
  // The frame entry: one captured frame to adapt and deliver.
  virtual void OnCapturedFrame(const webrtc::VideoFrame& frame) = 0;
  // The native-frame entry.
  virtual void OnNativeFrame(const webrtc::VideoFrame& frame, int32_t unscaled_width, int32_t unscaled_height) = 0;
};

class CaptureFrameQueue {
 public:
  explicit CaptureFrameQueue(uint64_t capacity) : capacity_(capacity) {}
  ~CaptureFrameQueue();
  CaptureFrameQueue(const CaptureFrameQueue&) = delete;
  CaptureFrameQueue& operator=(const CaptureFrameQueue&) = delete;

  // Appends unless the queue is full; false when the frame was dropped.
  bool Push(std::shared_ptr<webrtc::VideoFrame> frame);
  // The oldest frame, or empty.
  std::shared_ptr<webrtc::VideoFrame> Pop();
  uint64_t size() const;
  uint64_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<webrtc::VideoFrame>> frames_;  // guarded by mutex_
  uint64_t count_ = 0;                                     // guarded by mutex_
  const uint64_t capacity_;
};

class FlaggedI420Buffer : public webrtc::I420BufferInterface {
 public:
  static rtc::scoped_refptr<FlaggedI420Buffer> Create(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer,
                                                      uint8_t flag);
  // The flag of a frame made by a local stream, else 0.
  static uint8_t FlagOf(const webrtc::VideoFrame& frame);

  uint8_t flag() const { return flag_; }
  int width() const override { return buffer_->width(); }
  int height() const override { return buffer_->height(); }
  const uint8_t* DataY() const override { return buffer_->DataY(); }
  const uint8_t* DataU() const override { return buffer_->DataU(); }
  const uint8_t* DataV() const override { return buffer_->DataV(); }
  int StrideY() const override { return buffer_->StrideY(); }
  int StrideU() const override { return buffer_->StrideU(); }
  int StrideV() const override { return buffer_->StrideV(); }

 protected:
  FlaggedI420Buffer(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer, uint8_t flag)
      : buffer_(std::move(buffer)), flag_(flag) {}

 private:
  const rtc::scoped_refptr<webrtc::I420BufferInterface> buffer_;
  const uint8_t flag_;
};

// The application's encoder of encoded-frame streams (its interface belongs
// to the encoded-frame capture layer).
class ExternalVideoEncoder;

// Chooses the window a window capturer captures from the capturable ones
// (window id to title).
class WindowCaptureObserver {
 public:
  virtual ~WindowCaptureObserver() = default;
  virtual int64_t ChooseWindow(const std::map<int64_t, std::string>& windows) = 0;
};

class LocalCapturerFactory {
 public:
  virtual ~LocalCapturerFactory() = default;
  // Ids of the cameras present; a camera is opened only by an id listed here.
  virtual std::vector<std::string> CameraIds() { return {}; }
  virtual std::unique_ptr<VideoCapturerBase> OpenCamera(const std::string& id, const MvxConfigPtr& config) {
    return nullptr;
  }
  // Initialised (its one format declared).
  virtual std::unique_ptr<VideoCapturerBase> CreateFramesCapturer(std::unique_ptr<FrameGenerator> generator,
                                                                  const MvxConfigPtr& config) {
    return nullptr;
  }
  virtual std::unique_ptr<VideoCapturerBase> CreateEncodedFramesCapturer(int32_t width,
                                                                         int32_t height,
                                                                         int32_t fps,
                                                                         int32_t bitrate_kbps,
                                                                         ExternalVideoEncoder* encoder,
                                                                         const MvxConfigPtr& config) {
    return nullptr;
  }
  // Initialised. `whole_screen` false: a window capturer, which takes the
  // observer.
  virtual std::unique_ptr<VideoCapturerBase> CreateDesktopCapturer(bool whole_screen,
                                                                   std::unique_ptr<WindowCaptureObserver>& observer,
                                                                   const MvxConfigPtr& config) {
    return nullptr;
  }
  // Adapted capturers: over a source (an engine capturer or a video source
  // of capture type `type`), fed through the frame entry, or fed from a
  // frame queue.
  virtual std::unique_ptr<AdaptedCapturer> CreateAdaptedOver(rtc::VideoSourceInterface<webrtc::VideoFrame>* source,
                                                             int32_t type,
                                                             const MvxConfigPtr& config) {
    return nullptr;
  }
  virtual std::shared_ptr<AdaptedCapturer> CreateAdapted(int32_t type, const MvxConfigPtr& config) {
    return nullptr;
  }
  virtual std::unique_ptr<AdaptedCapturer> CreateAdaptedFromQueue(int32_t type,
                                                                  std::shared_ptr<CaptureFrameQueue> queue,
                                                                  const MvxConfigPtr& config) {
    return nullptr;
  }
  // A capturer forwarding every operation to `adapted`.
  virtual std::unique_ptr<VideoCapturerBase> CreateWrapper(int32_t type,
                                                           std::shared_ptr<AdaptedCapturer> adapted,
                                                           const MvxConfigPtr& config) {
    return nullptr;
  }
};

// Installs (or, with an empty pointer, removes) the process's factory.
void SetLocalCapturerFactory(std::shared_ptr<LocalCapturerFactory> factory);
std::shared_ptr<LocalCapturerFactory> GetLocalCapturerFactory();

}  // namespace zuv::base
