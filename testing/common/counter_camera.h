// CounterCamera: an application's camera made of pushed frames. A thread of
// its own pushes I420 frames of the synthetic counter pattern (counters from
// `base` on, one per frame) to an engine's camera track through
// PushExternalVideoFrame at a steady rate until the camera is destroyed
// (or to any other push, e.g. the C API's). The engine must have its
// external camera source on. With `grain` the frames carry the moving grain
// texture (SyntheticVideoSource::AddMovingGrain): a picture the encoder
// spends its whole target on, so the sending rate follows the estimate.
// The last kKeptPushes pushes are kept with the steady clock's time taken
// just before each (the frame's capture time, on the clock every process of
// the machine shares).
//
// Threads: made and destroyed on any one thread; the destructor waits for
// the push thread; Pushes from any thread.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// The media headers first: their unqualified rtc:: names would otherwise
// find vela::rtc.
#include "api/video/i420_buffer.h"
#include "media_engine/pc/video_pattern.h"
#include "include/vela/rtc_engine.h"

namespace vela::testing {

class CounterCamera {
 public:
  // Takes each frame while it is called; the frame's planes are reused.
  using Push = std::function<void(vela::rtc::RtcEngineVideoFrame&)>;

  CounterCamera(Push push, int base, int width, int height, int fps, bool grain = false)
      : push_(std::move(push)), base_(base), width_(width), height_(height), fps_(fps), grain_(grain) {
    thread_ = std::thread([this] { Run(); });
  }
  CounterCamera(vela::rtc::RtcEngine* engine, int base, int width, int height, int fps, bool grain = false)
      : CounterCamera(
            [engine](vela::rtc::RtcEngineVideoFrame& frame) {
              engine->PushExternalVideoFrame(&frame, vela::rtc::RtcEngineVideoTrackCamera);
            },
            base, width, height, fps, grain) {}
  ~CounterCamera() {
    stop_ = true;
    thread_.join();
  }
  CounterCamera(const CounterCamera&) = delete;
  CounterCamera& operator=(const CounterCamera&) = delete;

  static constexpr size_t kKeptPushes = 4096;
  struct Pushed {
    int counter;
    int64_t steady_ns;  // std::chrono::steady_clock, since its epoch
  };
  // The pushes kept, oldest first.
  std::vector<Pushed> Pushes() const {
    std::lock_guard<std::mutex> lock(pushes_mutex_);
    std::vector<Pushed> out;
    out.reserve(pushes_.size());
    const size_t n = pushes_.size();
    for (size_t i = 0; i < n; ++i) out.push_back(pushes_[(next_push_ + i) % n]);
    return out;
  }

 private:
  void Run() {
    // The frame is pushed straight from the buffer's planes (one block, Y
    // then U then V), and only the cells whose bit changed are painted
    // again: the engine copies a pushed frame before the push returns.
    auto buffer = webrtc::I420Buffer::Create(width_, height_);
    uint8_t* const base = buffer->MutableDataY();
    vela::rtc::RtcEngineVideoFrame frame;
    frame.pixelFormat = vela::rtc::RtcEngineVideoPixelFormatI420;
    frame.width = width_;
    frame.height = height_;
    frame.count = 3;
    frame.offset[0] = 0;
    frame.offset[1] = static_cast<int>(buffer->MutableDataU() - base);
    frame.offset[2] = static_cast<int>(buffer->MutableDataV() - base);
    frame.stride[0] = buffer->StrideY();
    frame.stride[1] = buffer->StrideU();
    frame.stride[2] = buffer->StrideV();
    frame.data = base;
    frame.dataSize = static_cast<int64_t>(frame.offset[2]) + int64_t{buffer->StrideV()} * buffer->ChromaHeight();
    auto next = std::chrono::steady_clock::now();
    int drawn = -1;  // the flat pattern the buffer holds
    for (int n = 0; !stop_; ++n) {
      const int counter = (base_ + n) % vela::media::SyntheticVideoSource::kCounterModulo;
      if (grain_ || drawn < 0) {
        vela::media::SyntheticVideoSource::DrawCounter(counter, *buffer);
      } else {
        vela::media::SyntheticVideoSource::RedrawCounter(drawn, counter, *buffer);
      }
      drawn = grain_ ? -1 : counter;
      if (grain_) vela::media::SyntheticVideoSource::AddMovingGrain(n, *buffer);
      frame.timestamp = n;
      const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
      {
        std::lock_guard<std::mutex> lock(pushes_mutex_);
        const Pushed pushed{counter, now_ns};
        if (pushes_.size() < kKeptPushes) {
          pushes_.push_back(pushed);
        } else {
          pushes_[next_push_] = pushed;
          next_push_ = (next_push_ + 1) % kKeptPushes;
        }
      }
      push_(frame);
      next += std::chrono::milliseconds(1000 / fps_);
      std::this_thread::sleep_until(next);
    }
  }

  const Push push_;
  const int base_, width_, height_, fps_;
  const bool grain_;
  std::atomic<bool> stop_{false};
  mutable std::mutex pushes_mutex_;
  std::vector<Pushed> pushes_;  // a ring once full; guarded by pushes_mutex_
  size_t next_push_ = 0;        // the oldest entry of a full ring
  std::thread thread_;
};

}  // namespace vela::testing
