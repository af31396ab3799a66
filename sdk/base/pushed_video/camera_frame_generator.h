// CameraFrameGenerator: a camera read as a pull source of raw I420 frames
// (the SDK's FrameGenerator). The camera pushes frames on its own delivery
// thread; each is copied into a pooled, tightly packed I420 buffer and queued
// (at most fps / 3 frames: a fuller queue is dropped whole with the warning
// "video frame list is overstock, size=", so the newest frame stays). The
// consumer asks for the next frame's size, which takes the oldest queued
// frame as the current one and answers its own I420 size, then copies it.
//
// Width, stride and height answer the configured values (what the camera was
// asked for); the size and the bytes are those of the frame actually taken,
// copied plane by plane, so a camera delivering another size never makes
// the consumer read past a buffer.
//
// Result codes: Start 0, or -1 (empty id: "Cannot open video capturer ...",
// failed open: "init video capturer failed, id="); a failed generator stays
// usable and never yields a frame. GenerateNextFrame answers the byte count,
// or 0 with nothing written (no current frame, capacity too small).
//
// Threads: made, started and destroyed on the frame generator factory's
// thread (the destructor stops the camera there through Invoke, and works on
// any thread when that thread is gone); OnFrame on the camera's thread;
// GetNextFrameSize and GenerateNextFrame on the consumer's one thread. The
// queue lock guards the queue only.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/media_helpers/video_frame_generator.h"

namespace zuv::base {

// The camera a generator reads: opened by unique id, frames to one sink.
class GeneratorCamera {
 public:
  virtual ~GeneratorCamera() = default;
  // Starts capture at about width x height at fps into `sink`; 0 or -1.
  virtual int Start(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, int width, int height, int fps) = 0;
  // Stops capture: once it returns the sink gets no more frames.
  virtual void Stop() = 0;
};

// Opens the camera of `id`; null when there is none.
using GeneratorCameraOpener =
    std::function<std::unique_ptr<GeneratorCamera>(const std::string& id, const MvxConfigPtr& config)>;

// The release's video capture module opened by unique id.
std::unique_ptr<GeneratorCamera> OpenDeviceGeneratorCamera(const std::string& id, const MvxConfigPtr& config);

// The bytes of a width x height I420 picture: the Y plane and two chroma
// planes of half the size, rounded up.
uint32_t I420FrameSize(int width, int height);

class CameraFrameGenerator : public FrameGenerator, public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // `thread` (not owned) is the thread the generator is destroyed on.
  // `opener` empty: OpenDeviceGeneratorCamera.
  CameraFrameGenerator(rtc::MessageThread* thread,
                       std::string device_id,
                       int32_t width,
                       int32_t height,
                       int32_t fps,
                       MvxConfigPtr config,
                       GeneratorCameraOpener opener = nullptr);
  ~CameraFrameGenerator() override;
  CameraFrameGenerator(const CameraFrameGenerator&) = delete;
  CameraFrameGenerator& operator=(const CameraFrameGenerator&) = delete;

  int Start();

  uint32_t GenerateNextFrame(uint8_t* buffer, uint32_t capacity) override;
  uint32_t GetNextFrameSize() override;
  int32_t GetHeight() override { return height_; }
  int32_t GetStride() override { return width_; }
  int32_t GetWidth() override { return width_; }
  int32_t GetFps() override { return fps_; }
  int32_t GetType() override { return 2; }
  int32_t GetRotation() override { return 0; }

  void OnFrame(const webrtc::VideoFrame& frame) override;

  size_t queued();
  int32_t pushed() const { return pushed_; }
  int32_t taken() const { return taken_; }

 private:
  void StopCamera();

  rtc::MessageThread* const thread_;
  const std::string device_id_;
  const int32_t width_;
  const int32_t height_;
  const int32_t fps_;
  const MvxConfigPtr config_;
  const GeneratorCameraOpener opener_;
  std::unique_ptr<GeneratorCamera> camera_;

  std::mutex mutex_;
  std::list<std::shared_ptr<webrtc::VideoFrame>> queue_;  // guarded by mutex_
  webrtc::VideoFrameBufferPool pool_;                      // guarded by mutex_
  std::shared_ptr<webrtc::VideoFrame> current_;            // consumer's thread only
  std::atomic<int32_t> pushed_{0};
  std::atomic<int32_t> taken_{0};
};

}  // namespace zuv::base
