// VideoSinkProxy: connects one integrator VideoSink to one SDK stream. It
// owns the frame callback sink the stream delivers to, converts each frame
// into the sink's preferred pixel format and hands the sink a
// PrivateVideoFrame whose pixels a reference-counted FrameDataHolder keeps.
//
// Threads: frames arrive (and the sink is called) on the stream's delivery
// thread; the proxy takes no lock of its own. It may be destroyed on any
// thread, inside the sink's own OnFrame too: no frame reaches the sink once
// the destructor began, a delivery in flight on another thread is waited
// for, and on the delivering thread itself the frame callback sink is
// detached and destroyed by another thread once that delivery returned
// (the callback sink's lock is held around the delivery).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "include/vela/rtc_engine_private.h"

namespace zuv::base {
class FrameCallbackSink;
class Stream;
struct VideoFrame;
}  // namespace zuv::base

namespace vela::rtc::priv {

// Bytes of a converted frame of `format` (0 for I420, which is never
// copied, and for unknown codes).
size_t ConvertedFrameSize(int32_t format, int32_t width, int32_t height);

class VideoSinkProxy {
 public:
  // The creator adds frame_sink() to the stream (outside its own locks).
  VideoSinkProxy(std::weak_ptr<zuv::base::Stream> stream, VideoSink* sink);
  // Removes the frame callback sink from the stream when it still exists.
  ~VideoSinkProxy();
  VideoSinkProxy(const VideoSinkProxy&) = delete;
  VideoSinkProxy& operator=(const VideoSinkProxy&) = delete;

  VideoSink* sink() const { return sink_; }
  zuv::base::FrameCallbackSink* frame_sink() const { return frame_sink_.get(); }

  // The frame handler behind the callback sink; public so that records can
  // be fed without a stream.
  static void DeliverFrame(VideoSink* sink, const zuv::base::VideoFrame& frame);

 private:
  struct Gate;
  std::weak_ptr<zuv::base::Stream> stream_;
  VideoSink* const sink_;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<zuv::base::FrameCallbackSink> frame_sink_;
};

}  // namespace vela::rtc::priv
