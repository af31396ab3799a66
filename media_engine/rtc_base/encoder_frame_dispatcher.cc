/*
 * Fans two engine hooks out to a list of consumers: the hooks are plain function pointers, so
 * FrameInHook and ImageOutHook pass each call on to the one Instance. Frame and image calls hold
 * lock_ shared and may run side by side, while Add and Remove take it exclusively.
 */
#include "media_engine/rtc_base/encoder_frame_dispatcher.h"

#include <algorithm>
#include <mutex>

#include "media_engine/hooks/engine_hooks.h"

namespace vela::media {

namespace {

void FrameInHook(const void* encoder, const void* frame, int is_screen) {
  EncoderFrameDispatcher::Instance().FrameIn(encoder, frame, is_screen != 0);
}

void ImageOutHook(const void* encoder, const void* image, const void* codec_info) {
  EncoderFrameDispatcher::Instance().ImageOut(encoder, image, codec_info);
}

}  // namespace

EncoderFrameDispatcher& EncoderFrameDispatcher::Instance() {
  // Never destroyed: encoder queues may still call at exit.
  static EncoderFrameDispatcher* const instance = new EncoderFrameDispatcher();
  return *instance;
}

void EncoderFrameDispatcher::Add(EncoderFrameConsumer* consumer) {
  if (!consumer) return;
  {
    std::unique_lock<std::shared_mutex> lock(lock_);
    if (std::find(consumers_.begin(), consumers_.end(), consumer) != consumers_.end()) return;
    consumers_.push_back(consumer);
  }
  // Set after the consumer is listed, so calls arriving through a newly set hook already find it.
  // Remove leaves the hooks in place; with an empty list they do nothing.
  vela_video_encoder_frame_in = &FrameInHook;
  vela_video_encoder_image_out = &ImageOutHook;
}

// Waits for callbacks in progress, so a removed consumer is not called after this returns. A
// consumer must not call this or Add from a callback, where its own thread already holds the lock
// shared.
void EncoderFrameDispatcher::Remove(EncoderFrameConsumer* consumer) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  consumers_.erase(std::remove(consumers_.begin(), consumers_.end(), consumer), consumers_.end());
}

void EncoderFrameDispatcher::FrameIn(const void* encoder, const void* frame, bool is_screen) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (EncoderFrameConsumer* consumer : consumers_) consumer->OnEncoderFrameIn(encoder, frame, is_screen);
}

void EncoderFrameDispatcher::ImageOut(const void* encoder, const void* image, const void* codec_info) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (EncoderFrameConsumer* consumer : consumers_) consumer->OnEncoderImageOut(encoder, image, codec_info);
}

}  // namespace vela::media
