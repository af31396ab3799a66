/*
 * Draws numbered I420 frames, either on request or from a timed thread. Start launches a thread
 * for Run, which calls DeliverOne once per interval; DeliverOne draws the next count and passes
 * the frame to OnFrame. Direct DeliverOne calls share that counter, so a number is not used twice.
 */
#include "testing/streams/capture/scripted_capturer.h"

#include <chrono>
#include <cstring>

#include "api/video/i420_buffer.h"
#include "media_engine/pc/video_pattern.h"
#include "rtc_base/time_utils.h"

namespace zuv::base::testing {

ScriptedCapturer::ScriptedCapturer(std::vector<cricket::VideoFormat> formats, bool moving)
    : moving_(moving) {
  SetSupportedFormats(formats);
}

ScriptedCapturer::~ScriptedCapturer() {
  // Joins the thread while the members it uses still exist.
  Stop();
}

std::vector<cricket::VideoFormat> ScriptedCapturer::TwoCameraFormats() {
  return {cricket::VideoFormat(640, 480, cricket::VideoFormat::FpsToInterval(30), cricket::FOURCC_I420),
          cricket::VideoFormat(1280, 720, cricket::VideoFormat::FpsToInterval(30), cricket::FOURCC_I420)};
}

bool ScriptedCapturer::Start(const cricket::VideoFormat& format) {
  if (format.width <= 0 || format.height <= 0) return false;
  // An earlier thread must be joined first: assigning to a joinable std::thread terminates the
  // process.
  Stop();
  VideoCapturerBase::Start(format);
  std::lock_guard<std::mutex> lock(thread_mutex_);
  running_ = true;
  thread_ = std::thread([this, format] { Run(format); });
  return true;
}

void ScriptedCapturer::Stop() {
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    running_ = false;
    // Waits out the current frame and the sleep after it. A sink must not call Stop from its frame
    // callback, as the thread would then join itself.
    if (thread_.joinable()) thread_.join();
  }
  VideoCapturerBase::Stop();
}

void ScriptedCapturer::DeliverOne(int width, int height) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  const int64_t counter = frames_++;
  vela::media::SyntheticVideoSource::DrawCounter(static_cast<int>(counter), *buffer);
  if (moving_) {
    // A scrolling texture of fine detail over the lower half, so that every
    // frame differs and costs bits (the counter no longer reads back).
    uint8_t* y = buffer->MutableDataY();
    // Scrolls the texture left by seven columns per frame: at frame 3 the offset is 21, so column
    // 0 shows what column 7 showed at frame 2.
    const int offset = static_cast<int>(counter * 7);
    for (int row = height / 2; row < height; ++row) {
      uint8_t* line = y + row * buffer->StrideY();
      for (int col = 0; col < width; ++col) {
        uint32_t v = static_cast<uint32_t>((col + offset) * 2654435761u) ^ static_cast<uint32_t>(row * 40503u);
        line[col] = static_cast<uint8_t>(v >> 13);
      }
    }
  }
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_us(rtc::TimeMicros())
                                 .set_rotation(webrtc::kVideoRotation_0)
                                 .build();
  OnFrame(frame);
}

void ScriptedCapturer::Run(cricket::VideoFormat format) {
  const auto interval = std::chrono::nanoseconds(format.interval > 0 ? format.interval : 33333333);
  auto next = std::chrono::steady_clock::now();
  while (running_) {
    DeliverOne(format.width, format.height);
    // Steps from the planned time, not from now, so drawing time adds no drift; after a slow frame
    // the next ones follow without sleeping until the schedule is met.
    next += interval;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace zuv::base::testing
