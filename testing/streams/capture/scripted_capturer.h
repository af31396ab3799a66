// Test-only capturers on VideoCapturerBase: a scripted capturer that declares
// the formats it is given and, once started, produces frames of the started
// format at its frame interval on a thread of its own. Each frame carries its
// sequence number as the counter pattern of media_engine/pc/video_pattern.h;
// the moving variant adds a scrolling high-detail texture so that an encoder
// has real work to do. Given no formats it is the capturer without formats.
//
// Threads: Start/Stop and the getters from any thread; frames are delivered
// on the capturer's own thread.
#pragma once

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/base/factory/video_capturer_base.h"

namespace zuv::base::testing {

class ScriptedCapturer : public VideoCapturerBase {
 public:
  explicit ScriptedCapturer(std::vector<cricket::VideoFormat> formats, bool moving = false);
  ~ScriptedCapturer() override;

  // The usual test formats: 640x480 and 1280x720 at 30 fps, I420.
  static std::vector<cricket::VideoFormat> TwoCameraFormats();

  bool Start(const cricket::VideoFormat& format) override;
  void Stop() override;
  void OnSinkWantsChanged(const rtc::VideoSinkWants& wants) override { wanted_max_pixels_ = wants.max_pixel_count; }

  int64_t frames_produced() const { return frames_.load(); }
  // The max_pixel_count of the adapted sinks' merged wants, as last changed
  // (the engine's resolution limit; unlimited until a sink asks for less).
  int wanted_max_pixels() const { return wanted_max_pixels_.load(); }
  // Delivers one frame of width x height now (also when not started).
  void DeliverOne(int width, int height);

 private:
  void Run(cricket::VideoFormat format);

  const bool moving_;
  std::atomic<int64_t> frames_{0};
  std::atomic<int> wanted_max_pixels_{std::numeric_limits<int>::max()};
  std::atomic<bool> running_{false};
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace zuv::base::testing
