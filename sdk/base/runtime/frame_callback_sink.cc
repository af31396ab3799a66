#include "sdk/base/runtime/frame_callback_sink.h"

#include <vector>

namespace zuv::base {

void FrameCallbackSink::Receiver::OnFrame(const webrtc::VideoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!callback_ || stopped_) return;
  VideoFrame record;
  FrameConverter::Convert(frame, &record);
  record.frame_flag = frame_flag_;
  if (source_ssrc_wanted_) {
    std::vector<uint32_t> sources;
    if (sources_->Find(&stream_ssrc_, frame.timestamp(), &sources) && !sources.empty()) {
      record.source_ssrc = sources[0];
      record.has_source_ssrc = true;
    }
  }
  callback_(record);
  // The record (and with it the buffer reference) goes before the lock.
  record.holder.reset();
}

void FrameCallbackSink::Receiver::SetFrameFlag(bool flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_flag_ = flag;
}

void FrameCallbackSink::Receiver::SetCallback(const Callback& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
}

void FrameCallbackSink::Receiver::SetStopped(bool stopped) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = stopped;
}

FrameCallbackSink::FrameCallbackSink() : receiver_(std::make_shared<Receiver>()) {}

FrameCallbackSink::~FrameCallbackSink() {
  // A stream may keep the receiver: it stays stopped, and the callback (with
  // whatever it captured) goes now.
  std::lock_guard<std::mutex> lock(receiver_->mutex_);
  receiver_->stopped_ = true;
  receiver_->callback_ = nullptr;
}

void FrameCallbackSink::Stop() { receiver_->SetStopped(true); }

void FrameCallbackSink::Start() { receiver_->SetStopped(false); }

void FrameCallbackSink::SetFrameFlag(bool flag) { receiver_->SetFrameFlag(flag); }

void FrameCallbackSink::SetSourceSsrcWanted(bool wanted) {
  std::lock_guard<std::mutex> lock(receiver_->mutex_);
  receiver_->source_ssrc_wanted_ = wanted;
}

void FrameCallbackSink::SetSourceTable(FrameSourceTable* table) {
  std::lock_guard<std::mutex> lock(receiver_->mutex_);
  receiver_->sources_ = table ? table : &FrameSourceTable::Instance();
  receiver_->stream_ssrc_ = 0;
}

void FrameCallbackSink::SetCallback(const Callback& callback) { receiver_->SetCallback(callback); }

}  // namespace zuv::base
