// Helpers shared by the video track unit's source files.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>

#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"
#include "sdk/base/streams/stream.h"
#include "src/video/engine_video_track_unit.h"

namespace vela::rtc {

// The stream's entry on the device unit's capturer: hands captured frames
// to the current stream's capture-frame observer. One per unit, alive as
// long as the unit, so a capturer that still delivers after a detach finds
// no stream instead of a freed sink.
class RtcEngineVideoTrackUnit::StreamFrameSink : public zuv::base::CaptureFrameSink {
 public:
  void SetStream(const std::shared_ptr<zuv::base::LocalStream>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = stream;
  }
  void OnFrame(const zuv::base::VideoCaptureFrame& frame) override {
    std::shared_ptr<zuv::base::LocalStream> stream;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stream = stream_.lock();
    }
    if (auto* observer = dynamic_cast<zuv::base::VideoCaptureFrameObserver*>(stream.get())) observer->OnFrame(frame);
  }
  int32_t GetMaxFramerate() override {
    std::shared_ptr<zuv::base::LocalStream> stream;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stream = stream_.lock();
    }
    auto* observer = dynamic_cast<zuv::base::VideoCaptureFrameObserver*>(stream.get());
    return observer ? observer->GetCaptureFrameRate() : -1;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<zuv::base::LocalStream> stream_;
};

// Renderer mode of a canvas render mode: 0 → 5, 1 → 2, 2 → 0, 3 → 1, else 2.
int32_t LocalRendererMode(int32_t render_mode);
// Canvas mirror modes 0 and 1 mirror the renderer.
inline bool CanvasMirrors(const RtcEngineVideoCanvas& canvas) { return static_cast<int32_t>(canvas.mirrorMode) < 2; }

inline constexpr char kReasonCapture[] = "capture";
inline constexpr char kReasonPreview[] = "preview";
inline constexpr char kReasonPublish[] = "publish";
inline constexpr char kLocalStatsUser[] = "@local@";

}  // namespace vela::rtc
