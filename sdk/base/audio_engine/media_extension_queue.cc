/*
 * Queues media extension messages for Read and TakeMediaExtension to remove oldest first, while
 * OnMediaExtension hands its data straight to the receiver, bypassing the queue. Queue and
 * receiver have separate mutexes, so a running receiver can call Write or Read without deadlock.
 */
#include "sdk/base/audio_engine/media_extension_queue.h"

#include <string.h>

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

int MediaExtensionQueue::Write(const uint8_t* data, size_t length, uint32_t repeat_count) {
  if (repeat_count == 0 || length > kMaxLength || (!data && length > 0)) return kInvalid;
  MediaExtensionMessage message;
  if (length > 0) memcpy(message.payload.data(), data, length);
  message.length = static_cast<uint32_t>(length);
  message.repeat_count = repeat_count;
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < repeat_count; ++i) {
    // Checked per copy, and copies already queued stay: with one slot free and repeat_count 3, one
    // is queued and the result is still kFull.
    if (entries_.size() >= kCapacity) {
      VELA_LOG(WARNING) << "MediaExtension_WriteBuffer write count is 0, ringbuffer full.";
      return kFull;
    }
    entries_.push_back(message);
  }
  return kQueued;
}

bool MediaExtensionQueue::Read(MediaExtensionMessage* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!message || entries_.empty()) return false;
  *message = entries_.front();
  entries_.pop_front();
  return true;
}

size_t MediaExtensionQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t count = entries_.size();
  entries_.clear();
  VELA_LOG(INFO) << " left element count: " << count;
  return count;
}

size_t MediaExtensionQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void MediaExtensionQueue::SetReceiver(Receiver receiver) {
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  receiver_ = std::move(receiver);
}

bool MediaExtensionQueue::TakeMediaExtension(uint8_t* payload) {
  MediaExtensionMessage message;
  if (!payload || !Read(&message)) return false;
  // Copies the whole payload array whatever the message's length, so the caller's buffer must hold
  // payload.size() bytes.
  memcpy(payload, message.payload.data(), message.payload.size());
  return true;
}

void MediaExtensionQueue::OnMediaExtension(const uint8_t* data, size_t size, uint32_t ssrc) {
  // Held through the call, so SetReceiver waits for a running receiver to finish; a receiver must
  // not call SetReceiver itself.
  std::lock_guard<std::mutex> lock(receiver_mutex_);
  if (receiver_) receiver_(data, size, ssrc);
}

}  // namespace zuv::base
