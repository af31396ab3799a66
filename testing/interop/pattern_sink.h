// What an application's sink gets of a remote camera that carries no
// counter (Chromium's fake camera): frame count, size, how often the picture
// changed (a sampled hash of the luma plane) and its mean luma. The interop
// stages read it to tell that a browser's video is decoded and moving.
//
// Threads: OnFrame on the engine's render thread; Figures from any thread.
#pragma once

#include <json/json.h>

#include <stdint.h>

#include <atomic>

#include "include/vela/rtc_engine_video_sink.h"

namespace vela::interop {

class PatternSink : public vela::rtc::RtcEngineVideoStreamSink {
 public:
  void OnFrame(vela::rtc::RtcEngineVideoFrame& frame) override {
    ++frames_;
    width_ = frame.width;
    height_ = frame.height;
    if (!frame.data || frame.width <= 0 || frame.height <= 0) return;
    const uint8_t* y = static_cast<const uint8_t*>(frame.data) + frame.offset[0];
    uint64_t hash = 1469598103934665603ull;
    long long sum = 0, n = 0;
    for (int row = 0; row < frame.height; row += 4) {
      const uint8_t* line = y + static_cast<size_t>(row) * frame.stride[0];
      for (int x = 0; x < frame.width; x += 4, ++n) {
        sum += line[x];
        hash = (hash ^ line[x]) * 1099511628211ull;
      }
    }
    luma_ = n ? static_cast<int>(sum / n) : -1;
    if (hash != last_hash_.exchange(hash)) ++changes_;
  }
  // {"frames","width","height","changes","luma"}.
  Json::Value Figures() const {
    Json::Value f(Json::objectValue);
    f["frames"] = static_cast<Json::Int64>(frames_.load());
    f["width"] = width_.load();
    f["height"] = height_.load();
    f["changes"] = static_cast<Json::Int64>(changes_.load());
    f["luma"] = luma_.load();
    return f;
  }

 private:
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> changes_{0};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  std::atomic<int> luma_{-1};
  std::atomic<uint64_t> last_hash_{0};
};

}  // namespace vela::interop
