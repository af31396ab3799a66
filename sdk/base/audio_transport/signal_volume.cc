/*
 * Scales 16-bit samples in place by a fixed-point gain and raises a newly set volume step by step.
 * Set and Apply share two atomics, the target volume and the fade position, from which Apply
 * derives the volume it passes to ScaleSignalVolume.
 */
#include "sdk/base/audio_transport/signal_volume.h"

#include <algorithm>

namespace zuv::base {
namespace {

// Q15 fractions of (v - 1) mod 100.
constexpr int32_t kSignalVolumeFractionTable[100] = {
    13,    79,    127,   219,   244,   279,   316,   363,   381,   400,   420,   440,   462,
    485,   509,   535,   561,   589,   618,   649,   681,   715,   750,   787,   826,   867,
    910,   955,   1003,  1052,  1105,  1159,  1217,  1277,  1340,  1407,  1477,  1550,  1627,
    1707,  1792,  1881,  1974,  2072,  2174,  2282,  2395,  2514,  2638,  2769,  2906,  3050,
    3201,  3360,  3526,  3701,  3884,  4077,  4279,  4491,  4714,  4947,  5192,  5449,  5719,
    6003,  6300,  6612,  6940,  7284,  7645,  8023,  8421,  8838,  9276,  9736,  10218, 10724,
    11256, 11813, 12399, 13013, 13658, 14334, 15044, 15790, 16572, 17393, 18255, 19159, 20108,
    21105, 22150, 23248, 24400, 25608, 26877, 28209, 29606, 31073};

}  // namespace

void ScaleSignalVolume(int16_t* samples, size_t count, uint32_t volume) {
  // Volumes 0 and 1 both land on table entry 0. Volume 150 gives a = 149, so whole is 1 and the
  // fraction 2769: a sample of 10000 becomes 10000 + 845 = 10845.
  const uint32_t a = volume > 0 ? std::min(volume, SignalVolume::kMax) - 1 : 0;
  const int32_t whole = static_cast<int32_t>(a / 100);
  const int32_t fraction = kSignalVolumeFractionTable[a % 100];
  for (size_t i = 0; i < count; ++i) {
    const int32_t s = samples[i];
    const int32_t scaled = s * whole + ((s * fraction) >> 15);
    samples[i] = static_cast<int16_t>(std::clamp<int32_t>(scaled, -32768, 32767));
  }
}

bool SignalVolume::Set(uint32_t volume) {
  if (volume > kMax) return false;
  volume_.store(volume);
  ramp_.store(0);
  return true;
}

void SignalVolume::Apply(int16_t* samples, size_t count) {
  uint32_t volume = volume_.load();
  // Unity must return here, since the scaler would give 100 a whole part of 0 and multiply by
  // 31073/32768, about 0.95.
  if (volume == kUnity || volume > kMax) return;
  uint32_t ramp = ramp_.load();
  // Each call moves the fade one step, so all channels of a block belong in one call.
  if (ramp < kRampEnd) {
    volume = static_cast<uint32_t>(static_cast<float>(volume) * static_cast<float>(ramp) /
                                   static_cast<float>(kRampEnd));
    // A Set meanwhile restarted the fade: it stays restarted.
    ramp_.compare_exchange_strong(ramp, ramp + kRampStep);
  }
  ScaleSignalVolume(samples, count, volume);
}

}  // namespace zuv::base
