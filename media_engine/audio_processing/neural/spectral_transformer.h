// SpectralTransformer: the neural detectors' analysis of 10 ms hops: each
// frame of N samples is the previous hop and the new one, under a periodic
// square-root Hann window, transformed by the release's pffft (real, N a
// multiple of 32 of its factors: 320 and 960 are) into N/2 + 1 bins.
//
// One owner thread; nothing is allocated after construction.
#pragma once

#include <stddef.h>

#include <memory>
#include <vector>

#include "modules/audio_processing/utility/pffft_wrapper.h"

namespace vela::media::apm {

class SpectralTransformer {
 public:
  explicit SpectralTransformer(size_t fft_size);
  ~SpectralTransformer();

  size_t fft_size() const { return window_.size(); }
  size_t bins() const { return window_.size() / 2 + 1; }
  // Takes N/2 new samples; writes bins() real and bins() imaginary parts.
  void Analyze(const float* hop, float* real, float* imag);
  // Forgets the previous hop.
  void Reset();

 private:
  std::vector<float> window_;
  std::vector<float> previous_;
  webrtc::Pffft fft_;
  std::unique_ptr<webrtc::Pffft::FloatBuffer> in_;
  std::unique_ptr<webrtc::Pffft::FloatBuffer> out_;
};

}  // namespace vela::media::apm
