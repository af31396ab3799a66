#include "sdk/base/factory/local_capturers.h"

#include <utility>

#include "api/make_ref_counted.h"

namespace zuv::base {
namespace {

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<LocalCapturerFactory>& Factory() {
  static auto* factory = new std::shared_ptr<LocalCapturerFactory>();
  return *factory;
}

}  // namespace

CaptureFrameQueue::~CaptureFrameQueue() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
  count_ = 0;
}

bool CaptureFrameQueue::Push(std::shared_ptr<webrtc::VideoFrame> frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ >= capacity_) return false;
  frames_.push_back(std::move(frame));
  ++count_;
  return true;
}

std::shared_ptr<webrtc::VideoFrame> CaptureFrameQueue::Pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.empty()) return nullptr;
  std::shared_ptr<webrtc::VideoFrame> frame = std::move(frames_.front());
  frames_.pop_front();
  --count_;
  return frame;
}

uint64_t CaptureFrameQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

rtc::scoped_refptr<FlaggedI420Buffer> FlaggedI420Buffer::Create(
    rtc::scoped_refptr<webrtc::I420BufferInterface> buffer,
    uint8_t flag) {
  if (!buffer) return nullptr;
  return rtc::make_ref_counted<FlaggedI420Buffer>(std::move(buffer), flag);
}

uint8_t FlaggedI420Buffer::FlagOf(const webrtc::VideoFrame& frame) {
  const auto* flagged = dynamic_cast<const FlaggedI420Buffer*>(frame.video_frame_buffer().get());
  return flagged ? flagged->flag() : 0;
}

void SetLocalCapturerFactory(std::shared_ptr<LocalCapturerFactory> factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = std::move(factory);
}

std::shared_ptr<LocalCapturerFactory> GetLocalCapturerFactory() {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  return Factory();
}

}  // namespace zuv::base
