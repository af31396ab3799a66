// RtcEngineVideoStreamSink: the base of application video sinks. Hand one to
// AddLocalVideoSink or AddRemoteVideoSink; each frame of the track or stream
// then reaches OnFrame as I420 (three planes at data + offset[i], stride[i]
// bytes per row), valid only during the call.
//
// Threads: OnFrame runs on the thread that delivers the frame (capture or
// decoding), never twice at once for one sink. The sink may be destroyed on
// any thread, inside its own OnFrame too; from the start of the base
// destructor no call begins, and one in flight on another thread is waited
// for. Remove the sink from its tracks and streams before destroying it when
// a frame may arrive while the derived part is being destroyed.
#pragma once

#include "rtc_engine_defines.h"
#include "vela_rtc_export.h"

namespace zuv {
namespace base {
class FrameCallbackSink;
}  // namespace base
}  // namespace zuv

namespace vela {
namespace rtc {

class VideoSinkEx;

class VELA_RTC_API RtcEngineVideoStreamSink {
 public:
  RtcEngineVideoStreamSink();
  virtual ~RtcEngineVideoStreamSink();
  RtcEngineVideoStreamSink(const RtcEngineVideoStreamSink&) = delete;
  RtcEngineVideoStreamSink& operator=(const RtcEngineVideoStreamSink&) = delete;

  virtual void OnFrame(RtcEngineVideoFrame& frame) = 0;

  // The SDK sink that streams take; null without an adapter.
  zuv::base::FrameCallbackSink* GetSinkImpl();

 private:
  VideoSinkEx* sink_ex_;
};

}  // namespace rtc
}  // namespace vela
