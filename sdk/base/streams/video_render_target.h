// What a stream draws into: the renderer interface that callers attach to a
// stream (VideoRenderTarget, also known to stream callers as
// VideoFrameRenderer), and the frame it is handed (VideoRenderBuffer, the
// SDK's frame record).
//
// Threads: a renderer adapter calls a target on the thread that delivers the
// track's frames; the target must not block it for long.
#pragma once

#include <stdint.h>

#include <memory>

#include "api/video/video_frame.h"
#include "sdk/base/runtime/video_frame.h"

namespace zuv::base {

// One frame handed to a target, which then owns it.
using VideoRenderBuffer = VideoFrame;

// Pixel layouts a target may ask for; any other value: the target takes no
// frames.
enum VideoRenderBufferType : int32_t {
  kVideoRenderBufferNone = 0,
  kVideoRenderBufferI420 = 1,
  kVideoRenderBufferYV12 = 2,
  kVideoRenderBufferBGRA = 3,
};

// Every operation has an empty default, so a class that overrides nothing is
// a valid target that shows nothing.
class VideoRenderTarget {
 public:
  // One frame in the layout BufferType asked for.
  virtual void RenderBuffer(std::unique_ptr<VideoRenderBuffer> buffer) {}
  virtual ~VideoRenderTarget() = default;
  // Asked for every frame before its buffer is built.
  virtual int32_t BufferType(const webrtc::VideoFrame& frame) { return kVideoRenderBufferNone; }
  virtual void SetMirror(bool mirror) {}
  virtual bool IsMirror() const { return false; }
};

using VideoFrameRenderer = VideoRenderTarget;

}  // namespace zuv::base
