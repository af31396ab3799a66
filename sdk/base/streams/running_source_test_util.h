// Test support for what a new window draws first while its source already
// runs: a track that hands a frame to a sink the moment it goes on, and
// window renderers that keep the settings their first frame met.
//
// Threads: any; each object guards its records with its own lock.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/streams/video_render_linux.h"
#include "testing/streams/render/render_stand_ins.h"

namespace zuv::base::testing {

// A running source's track: a sink gets a frame the moment it goes on, as a
// camera's next frame may reach a new renderer before any step queued after
// its attach has run.
class RunningVideoTrack : public FakeVideoTrack {
 public:
  explicit RunningVideoTrack(std::string id) : FakeVideoTrack(std::move(id), nullptr) {}
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override {
    FakeVideoTrack::AddOrUpdateSink(sink, wants);
    sink->OnFrame(FlatFrame(8, 8, 40));
  }
};

// What a window drew a frame with: mode, bars (0xRRGGBB, -1 never set),
// mirror, mute.
struct Drawn {
  int32_t mode = VideoRenderLinux::kRenderModeFill;
  int32_t background = -1;
  bool mirror = false;
  bool muted = false;
  bool operator==(const Drawn&) const = default;
};

inline void PrintTo(const Drawn& d, std::ostream* out) {
  *out << "mode " << d.mode << ", bars ";
  if (d.background < 0)
    *out << "unset";
  else
    *out << std::hex << d.background << std::dec;
  *out << ", mirror " << d.mirror << ", muted " << d.muted;
}

// A window renderer that keeps the settings its first frame met.
class FirstFrameWindow : public FakeWindowRenderer {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    {
      std::lock_guard<std::mutex> lock(first_mutex_);
      if (!first_)
        first_ = Drawn{render_mode(), background(), mirror(), video_muted()};
    }
    FakeWindowRenderer::OnFrame(frame);
  }
  std::optional<Drawn> first() const {
    std::lock_guard<std::mutex> lock(first_mutex_);
    return first_;
  }

 private:
  mutable std::mutex first_mutex_;
  std::optional<Drawn> first_;
};

// Installs a creator of FirstFrameWindow for its lifetime and keeps every
// renderer it made, in creation order.
class FirstFrameWindows {
 public:
  FirstFrameWindows() {
    VideoRenderLinux::SetCreator([this]() -> std::shared_ptr<VideoRenderLinux> {
      std::lock_guard<std::mutex> lock(mutex_);
      made_.push_back(std::make_shared<FirstFrameWindow>());
      return made_.back();
    });
  }
  ~FirstFrameWindows() { VideoRenderLinux::SetCreator(nullptr); }
  FirstFrameWindows(const FirstFrameWindows&) = delete;
  FirstFrameWindows& operator=(const FirstFrameWindows&) = delete;
  std::vector<std::shared_ptr<FirstFrameWindow>> made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FirstFrameWindow>> made_;
};

}  // namespace zuv::base::testing
