#include "sdk/base/media_helpers/video_frame_generator.h"

#include <cstring>
#include <utility>

#include "api/video/i420_buffer.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {

VideoFrameGenerator::VideoFrameGenerator(CapturingVideoSource* capturer) : capturer_(capturer) {}

VideoFrameGenerator::~VideoFrameGenerator() {
  if (subscribed_ && capturer_ != nullptr) capturer_->RemoveSink(this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
  }
  current_.reset();
}

void VideoFrameGenerator::OnFrame(const webrtc::VideoFrame& frame) {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> source = frame.video_frame_buffer();
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = source ? source->ToI420() : nullptr;
  if (!i420) return;
  // One block: Y rows of width bytes, then U and V.
  rtc::scoped_refptr<webrtc::I420Buffer> packed =
      webrtc::I420Buffer::Copy(i420->width(), i420->height(), i420->DataY(), i420->StrideY(),
                               i420->DataU(), i420->StrideU(), i420->DataV(), i420->StrideV());
  auto copy = std::make_shared<webrtc::VideoFrame>(webrtc::VideoFrame::Builder()
                                                       .set_video_frame_buffer(packed)
                                                       .set_timestamp_rtp(0)
                                                       .set_timestamp_ms(frame.render_time_ms())
                                                       .set_rotation(frame.rotation())
                                                       .build());
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.size() >= static_cast<size_t>(fps_ / 3)) {
    VELA_LOG(WARNING) << "video frame list is overstock, size=" << queue_.size();
    queue_.clear();
  }
  queue_.push_back(std::move(copy));
}

uint32_t VideoFrameGenerator::GetNextFrameSize() {
  if (!subscribed_ && capturer_ != nullptr && capturer_->IsCapturing()) {
    subscribed_ = true;
    capturer_->AddOrUpdateSink(this, rtc::VideoSinkWants());
  }
  for (int look = 0; look < kFrameLooks; ++look) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) continue;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    return I420Size(*current_);
  }
  return 0;
}

uint32_t VideoFrameGenerator::GenerateNextFrame(uint8_t* buffer, uint32_t capacity) {
  if (!current_ || buffer == nullptr) return 0;
  const uint32_t size = I420Size(*current_);
  if (capacity < size) return 0;
  // The copies OnFrame() queues are packed: Y, U and V follow each other.
  const webrtc::I420BufferInterface* i420 = current_->video_frame_buffer()->GetI420();
  if (i420 == nullptr) return 0;
  memcpy(buffer, i420->DataY(), size);
  return size;
}

size_t VideoFrameGenerator::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

uint32_t VideoFrameGenerator::I420Size(const webrtc::VideoFrame& frame) {
  const uint32_t width = static_cast<uint32_t>(frame.width());
  const uint32_t height = static_cast<uint32_t>(frame.height());
  return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
}

}  // namespace zuv::base
