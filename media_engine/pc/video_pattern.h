// A synthetic camera whose frames carry their own sequence number, and a sink
// that reads it back after the frames went through an encoder and a decoder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media/base/adapted_video_track_source.h"

namespace vela::media {

// Produces I420 frames of width x height at fps on its own thread. Each frame
// shows a grid of large flat luma cells: 16 cells hold the frame counter and 16
// its complement, so the number survives lossy coding and damage is detected.
// The grainy texture lays a moving diagonal ramp and fine grain over the
// cells (the counter still reads back): a picture an encoder cannot code
// at its lowest quantiser within a camera's rates. The noise texture lays
// fresh luma noise (+-24) over every frame, so that an encoder finds
// nothing to predict and spends the whole target it is given.
class SyntheticVideoSource : public rtc::AdaptedVideoTrackSource {
 public:
  static constexpr int kCounterBits = 16;
  static constexpr int kCounterModulo = 1 << kCounterBits;

  enum class Texture { kFlat, kMovingGrain, kNoise };

  static rtc::scoped_refptr<SyntheticVideoSource> Create(int width, int height, int fps,
                                                         Texture texture = Texture::kFlat);

  SyntheticVideoSource(int width, int height, int fps, Texture texture = Texture::kFlat);
  ~SyntheticVideoSource() override;

  // Starts/stops the frame thread. Stop() is also done on destruction.
  void Start();
  void Stop();

  int width() const { return width_; }
  int height() const { return height_; }
  int fps() const { return fps_; }
  // Frames handed to the track so far; the next frame carries this counter
  // (modulo kCounterModulo).
  int64_t frames_sent() const { return frames_sent_.load(); }

  // Paints the pattern for `counter` over the whole buffer.
  static void DrawCounter(int counter, webrtc::I420Buffer& buffer);
  // Turns a buffer that holds the flat pattern of `previous` (as DrawCounter
  // left it) into that of `counter`, painting only the cells whose bit
  // differs; returns the luma rows painted.
  static int RedrawCounter(int previous, int counter, webrtc::I420Buffer& buffer);
  // Adds the grainy texture of frame `frame` to the luma of a drawn pattern.
  static void AddMovingGrain(int64_t frame, webrtc::I420Buffer& buffer);
  // Reads the counter back; nullopt when the pattern is not there or damaged.
  static std::optional<int> DecodeCounter(const webrtc::VideoFrame& frame);
  static std::optional<int> DecodeCounter(const webrtc::I420BufferInterface& buffer);
  // How far the counter moved from `from` to `to`, wrapping at the modulo
  // (0 for a repeat; a step back reads as nearly the whole modulo).
  static int CounterStep(int from, int to) { return (to - from + kCounterModulo) % kCounterModulo; }

  // VideoTrackSourceInterface.
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  void Run();
  void EmitFrame();
  // Adds the noise texture's next draw to the luma of a drawn pattern.
  void AddNoise(webrtc::I420Buffer& buffer);

  const int width_;
  const int height_;
  const int fps_;
  const Texture texture_;
  std::atomic<int64_t> frames_sent_{0};
  uint64_t noise_state_ = 0x9e3779b97f4a7c15ull;  // the frame thread's
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex thread_mutex_;
  // Wakes the frame thread from its wait for the next frame time, so that
  // Stop() does not wait out a slow source's interval (a second at 1 fps).
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

// Counts the frames it receives, remembers their size and the counters they
// carry. Getters may be called from any thread.
class FrameCounterSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override;

  int frames() const;
  int width() const;
  int height() const;
  // Counters of the frames whose pattern was intact, in arrival order.
  std::vector<int> counters() const;
  // Frames whose pattern could not be read.
  int undecodable() const;
  // Most recent decoded counter.
  std::optional<int> last_counter() const;

 private:
  mutable std::mutex mutex_;
  int frames_ = 0;
  int width_ = 0;
  int height_ = 0;
  int undecodable_ = 0;
  std::vector<int> counters_;
};

}  // namespace vela::media
