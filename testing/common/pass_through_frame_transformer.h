// PassThroughFrameTransformer: a frame transformer that shows every frame to
// a hook and hands it back unchanged; the engine registers one callback per
// transformer or one per SSRC. Any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "api/frame_transformer_interface.h"
#include "api/scoped_refptr.h"

namespace vela::testing {

// Shows each frame to the hook and then hands it on, unaltered, to a registered callback.
// Registering and unregistering change two slots, the common callback and the per-SSRC map, from
// which Transform picks; the mutex guards just those two. The hook runs outside the lock, so
// frames transformed on several threads can be in it at once.
class PassThroughFrameTransformer : public webrtc::FrameTransformerInterface {
 public:
  using FrameHook = std::function<void(const webrtc::TransformableFrameInterface&)>;
  explicit PassThroughFrameTransformer(FrameHook on_frame) : on_frame_(std::move(on_frame)) {}

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    on_frame_(*frame);
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      // The lock covers the lookup alone, and the reference taken under it keeps the callback
      // alive, so the delivery below may register or unregister without a deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sinks_.find(frame->GetSsrc());
      // An SSRC's own entry wins over the common callback.
      callback = it != sinks_.end() ? it->second : callback_;
    }
    // With no callback for it the frame is dropped here, after the hook has seen it.
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_[ssrc] = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.erase(ssrc);
  }

 private:
  const FrameHook on_frame_;
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;
  std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;
};

}  // namespace vela::testing
