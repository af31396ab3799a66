// CoarseTde: measures the echo path's delay once, coarsely, from the
// ultrasonic probe (ultrasonic_probe.h) in the third band of the audio. The
// render and the capture band streams (16 kHz, 64-sample blocks) go through
// the same 1280-tap filter matched to the probe; over an analysis window the
// time of each filtered stream's power peak is found, and the delay is their
// difference in band samples.
//
// "ultrasonicConfig" "delay" (ms, 1500) / 4 gives N, in blocks: after
// construction and after each Reset, N calls warm up (-1, nothing analysed),
// then N + 1 blocks are analysed. The result then stays until the next
// Reset: the delay, or -1 when the window held no clear probe (render
// peak-to-mean power below 1500, or capture below 1000).
//
// Threads: every operation takes the estimator's lock. The echo canceller
// calls GetDelay and IsDone on its capture thread; Reset may come from any.
#pragma once

#include <memory>
#include <mutex>

#include "media_engine/audio_processing/ultrasonic/partitioned_fir.h"

namespace vela::media {

class MvxConfig;

class CoarseTde {
 public:
  static constexpr int kBlockSamples = 64;  // 4 ms at 16 kHz
  static constexpr int kBlockMs = 4;
  static constexpr float kRenderPeakToMean = 1500.0f;
  static constexpr float kCapturePeakToMean = 1000.0f;

  // An empty `config` reads the process-wide configuration.
  explicit CoarseTde(std::shared_ptr<MvxConfig> config);
  // With "delay" `delay_ms` (the echo canceller's copy of it).
  explicit CoarseTde(int delay_ms);
  ~CoarseTde();
  CoarseTde(const CoarseTde&) = delete;
  CoarseTde& operator=(const CoarseTde&) = delete;

  // Forgets the analysis and starts the warm-up again.
  void Reset();
  // 1 once the window is complete, 0 before; -1 without state.
  int IsDone();
  // Takes the next render and capture blocks (kBlockSamples each; the
  // render block is the first channel's band 2 at the render ring's read
  // position, the capture block the first channel's band 2). Returns the
  // delay in band samples (capture behind render), or -1: warming up,
  // analysing, no probe found, or an error (null block, N below 0).
  int GetDelay(const float* render, const float* capture);

  int window_blocks() const { return window_; }

 private:
  struct State;
  // One block of the analysis; false on an error. `*result` is -1 until the
  // window is complete, then the last delay.
  CoarseTde(std::shared_ptr<MvxConfig> config, int window);
  bool Update(const float* capture, const float* render, int* result);
  bool InitState();

  std::mutex mutex_;
  const std::shared_ptr<MvxConfig> config_;
  const int window_;  // N
  std::unique_ptr<State> state_;
  bool warm_up_ = true;
  int warm_up_count_ = 0;
};

}  // namespace vela::media
