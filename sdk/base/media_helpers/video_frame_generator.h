// VideoFrameGenerator: turns a capturer's pushed frames into pulled raw I420
// buffers. On the first size query while its capturer captures, it registers
// itself as a sink of the capturer; it keeps a short queue of tightly packed
// I420 copies (fps / 3 frames: a fuller queue is dropped whole, with the
// warning "video frame list is overstock, size="), and hands the oldest one
// out through the SDK's frame-generator interface. Width, height, stride and
// fps are the fixed values the reader builds its frames with (1280, 720,
// 1280, 30), whatever the size of the frames passing through.
//
// Threads: OnFrame() runs on the capturer's delivery thread; the reader
// calls GetNextFrameSize() and then GenerateNextFrame() in that order from
// one thread. The queue lock guards only the queue.
#pragma once

#include <stdint.h>

#include <list>
#include <memory>
#include <mutex>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video/video_source_interface.h"

namespace zuv::base {

// The SDK's pull interface for raw frames.
class FrameGenerator {
 public:
  // Copies the current frame's I420 bytes into `buffer`; the byte count, or
  // 0 (nothing written) when `capacity` is too small or no frame was taken.
  virtual uint32_t GenerateNextFrame(uint8_t* buffer, uint32_t capacity) = 0;
  virtual ~FrameGenerator() = default;
  // Takes the next frame as the current one; its I420 size, 0 when none.
  virtual uint32_t GetNextFrameSize() = 0;
  virtual int32_t GetHeight() = 0;
  virtual int32_t GetStride() = 0;
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetFps() = 0;
  virtual int32_t GetType() = 0;
  virtual int32_t GetRotation() = 0;
};

// What the generator needs of its capturer: the media engine sink
// registration and whether it captures.
class CapturingVideoSource : public rtc::VideoSourceInterface<webrtc::VideoFrame> {
 public:
  virtual bool IsCapturing() = 0;
};

class VideoFrameGenerator : public FrameGenerator,
                            public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Looks for a queued frame this many times in a row before answering 0.
  static constexpr int kFrameLooks = 9;

  // `capturer` is not owned and must outlive the generator.
  explicit VideoFrameGenerator(CapturingVideoSource* capturer);
  // Unregisters from the capturer when registered, then drops the frames.
  ~VideoFrameGenerator() override;

  VideoFrameGenerator(const VideoFrameGenerator&) = delete;
  VideoFrameGenerator& operator=(const VideoFrameGenerator&) = delete;

  uint32_t GenerateNextFrame(uint8_t* buffer, uint32_t capacity) override;
  uint32_t GetNextFrameSize() override;
  int32_t GetHeight() override { return height_; }
  int32_t GetStride() override { return width_; }
  int32_t GetWidth() override { return width_; }
  int32_t GetFps() override { return fps_; }
  int32_t GetType() override { return 2; }
  int32_t GetRotation() override { return 0; }

  // Queues a packed I420 copy of the frame; frames without an I420 view are
  // dropped.
  void OnFrame(const webrtc::VideoFrame& frame) override;

  bool subscribed() const { return subscribed_; }
  size_t queued();

 private:
  static uint32_t I420Size(const webrtc::VideoFrame& frame);

  CapturingVideoSource* const capturer_;
  bool subscribed_ = false;
  const int32_t width_ = 1280;
  const int32_t height_ = 720;
  const int32_t fps_ = 30;
  std::mutex mutex_;
  std::list<std::shared_ptr<webrtc::VideoFrame>> queue_;  // guarded by mutex_
  std::shared_ptr<webrtc::VideoFrame> current_;           // reader's thread only
};

}  // namespace zuv::base
