// SignalVolume: the playout or recording signal volume of the audio
// transport, 0..200 with 100 unity, and its fade-in: a newly set volume
// starts from the level of volume 0 and rises over 25 blocks, applying
// fully from the 26th. Volume v scales by (v - 1) / 100 in whole steps plus
// a Q15 fraction from a fixed table: 50 is -21.5 dB, 150 +0.7 dB, 200
// +5.8 dB (saturating), 0 about -68 dB. 100 (and anything above 200) leaves
// the samples bit-identical and does not advance the fade.
//
// Threads: Set on any thread, Apply on the audio thread; the volume and the
// fade are single words.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace zuv::base {

// Scales |count| samples by volume |volume| (0..200) with saturation.
void ScaleSignalVolume(int16_t* samples, size_t count, uint32_t volume);

class SignalVolume {
 public:
  static constexpr uint32_t kUnity = 100;
  static constexpr uint32_t kMax = 200;
  // The fade: +10 per block up to 250.
  static constexpr uint32_t kRampStep = 10;
  static constexpr uint32_t kRampEnd = 250;

  // Sets the volume and restarts the fade; false above kMax (kept).
  bool Set(uint32_t volume);
  uint32_t volume() const { return volume_.load(); }
  // One block of |count| samples.
  void Apply(int16_t* samples, size_t count);

 private:
  std::atomic<uint32_t> volume_{kUnity};
  std::atomic<uint32_t> ramp_{0};
};

}  // namespace zuv::base
