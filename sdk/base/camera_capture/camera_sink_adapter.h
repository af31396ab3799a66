// VideoSinkAdapter: the camera's CaptureSinkAdapter. One stands in front of
// each capture-frame sink registered with a camera capturer; it receives the
// media engine's frames and hands each to the sink as a VideoCaptureFrame:
//   kind 1  I420 pixels: the frame's buffer converted with ToI420(); the
//           record's data is its Y plane and the holder owns the buffer, so
//           the pixels stay valid while the sink keeps the holder. A buffer
//           that cannot be converted drops the frame with a log line.
//   kind 4  the native buffer itself, when "useNativeBufferPipeline" is on.
// The colour space is packed as primaries, transfer, matrix, range from the
// top byte down; a frame without one gives 0x02020200.
//
// Threads: OnFrame runs on the delivering thread; the adapter keeps no state
// between frames and touches nothing of itself once the sink has the frame,
// so a sink may have the adapter deleted from inside its OnFrame.
#pragma once

#include <stdint.h>

#include "api/video/video_frame.h"
#include "sdk/base/capture/video_capture_frame.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"

namespace zuv::base {

// The packed colour space of `frame` (kDefaultCaptureColorSpace without one).
uint32_t ColorSpaceCode(const webrtc::VideoFrame& frame);

// Fills `record` from `frame` (kind, pixels, size, time, rotation, holder,
// colour space). False when the frame has to be dropped: no buffer, or an
// I420 conversion that gives nothing.
bool ToCaptureFrame(const webrtc::VideoFrame& frame, bool native_pipeline, VideoCaptureFrame& record);

class VideoSinkAdapter : public CaptureSinkAdapter {
 public:
  // `sink` is not owned; an empty configuration reads the process-wide one.
  VideoSinkAdapter(CaptureFrameSink* sink, MvxConfigPtr config);
  ~VideoSinkAdapter() override;

  void OnFrame(const webrtc::VideoFrame& frame) override;
  CaptureFrameSink* sink() const override { return sink_; }

 private:
  CaptureFrameSink* const sink_;
  const MvxConfigPtr config_;
};

}  // namespace zuv::base
