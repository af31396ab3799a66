// The engine's side of application video sinks and of the raw frame
// observer: conversion of the SDK's frame records into RtcEngineVideoFrame,
// VideoSinkEx (the adapter behind every RtcEngineVideoStreamSink) and
// VideoFrameObserverAdapter (captured camera frames to the engine's frame
// observer).
//
// Threads: conversions run on the thread that delivers the frame. See each
// class for the rest.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "include/vela/rtc_engine_defines.h"
#include "include/vela/rtc_engine_video_sink.h"
#include "sdk/base/capture/video_capture_frame.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/video_frame.h"
#include "sdk/base/video_processing/video_processing.h"

namespace vela::rtc {

// A frame's pictures as the application sees them: I420 planes, or nothing
// for frames without pixel data.
enum class FrameConversion {
  kPicture,   // planes described (count 3)
  kNoPixels,  // size, time and rotation only (count 0, data null)
  kDropped,   // nothing to hand on
};

// Both conversions write every field of |out|. |scratch| takes a copy of the
// planes when their distances from the Y plane do not fit the record's
// 32-bit offsets; |out| then points into it.

// A record the frame callback sink delivers: format 1 (I420 planes, a null
// data pointer drops it) or 4 (native, no pixels); other formats are
// dropped. The mirror flag is the sink's frame flag.
FrameConversion ConvertSinkFrame(const zuv::base::VideoFrame& in, RtcEngineVideoFrame* out,
                                 std::vector<uint8_t>* scratch);

// A capture-path record: type 1 needs a buffer in its holder, converted to
// I420 and kept alive in |keep| while |out| is used; other types give the
// size, time and rotation only. Never mirrored.
FrameConversion ConvertCaptureFrame(const zuv::base::VideoCaptureFrame& in,
                                    RtcEngineVideoFrame* out,
                                    ::rtc::scoped_refptr<webrtc::I420BufferInterface>* keep,
                                    std::vector<uint8_t>* scratch);

// Serves one RtcEngineVideoStreamSink: the SDK sink's callback converts each
// frame and calls the sink's OnFrame. Made and deleted by the sink's base
// class, on any thread; the frame callback sink serialises the frames.
class VideoSinkEx {
 public:
  explicit VideoSinkEx(RtcEngineVideoStreamSink* sink);
  // No OnFrame starts after this begins; one in flight on another thread is
  // waited for. On the delivering thread itself (a sink deleted inside its
  // own OnFrame) the SDK sink goes once that delivery has returned.
  virtual ~VideoSinkEx();
  VideoSinkEx(const VideoSinkEx&) = delete;
  VideoSinkEx& operator=(const VideoSinkEx&) = delete;

  zuv::base::FrameCallbackSink* callback_sink() const { return callback_sink_.get(); }

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<zuv::base::FrameCallbackSink> callback_sink_;
};

// What the engine offers the frame observer adapter.
class VideoFrameObserverTarget {
 public:
  // Bit 0: captured frames are wanted.
  virtual uint32_t GetObservedFramePosition() = 0;
  virtual void OnCaptureVideoFrame(RtcEngineVideoFrame& frame) = 0;

 protected:
  virtual ~VideoFrameObserverTarget() = default;
};

inline constexpr uint32_t kObserveCapturedFrames = 1u << 0;

// Captured camera frames (after processing) to the engine's frame observer.
// Frames arrive on the processing or capture thread; SetTarget may come from
// any thread, the target's own callback included. No lock is held while the
// target runs.
class VideoFrameObserverAdapter : public zuv::base::VideoProcessingFrameObserver {
 public:
  VideoFrameObserverAdapter() = default;
  // Waits like SetTarget(nullptr).
  ~VideoFrameObserverAdapter() override;

  void OnFrame(const zuv::base::VideoCaptureFrame& frame) override;

  // Sets or clears the target. Returns once no call that began before is
  // still running, except one on the calling thread (which may be the
  // target's own callback).
  void SetTarget(VideoFrameObserverTarget* target);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  VideoFrameObserverTarget* target_ = nullptr;
  struct Call {
    std::thread::id thread;
    uint64_t generation;  // of the target it called
  };
  // Bumped by every SetTarget.
  uint64_t generation_ = 0;
  // One entry per call in flight.
  std::vector<Call> in_flight_;
};

}  // namespace vela::rtc
