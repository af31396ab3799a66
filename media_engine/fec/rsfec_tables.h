// Protection tables of the RsFEC stream: loss and round trip to a level, the
// level and a group of k media packets to a number of RsFEC packets, and the
// bandwidth-dependent cap on the FEC overhead.
//
// Level = loss index + 21 x RTT class. The loss index of p is the position of
// the first loss threshold above p (20 when none is); classes: below 150 ms,
// below 300 ms, from 300 ms. Class 2's counts are the smallest m (up to
// 256 - k) for which more than m losses among k + m packets, each lost with
// the threshold's probability, happen with probability at most 1/1000,
// computed once in exact arithmetic. Classes 0 and 1 interpolate their
// reference rows (bilinear in loss index and log2 k, rounded), take the
// running maximum along k and stay under class 2 and 256 - k.
#pragma once

#include <stdint.h>

namespace vela::fec {

inline constexpr int kRsFecLossIndexCount = 21;
inline constexpr int kRsFecMaxGroup = 64;        // the tables' columns
inline constexpr int64_t kRsFecKeyFrameRttOffset = 150;  // ms

struct RsFecLevel {
  int level = 0;
  int max_source_packets = 0;
};

// The loss thresholds, single-precision as the tables compare them.
float RsFecLossThreshold(int index);
int RsFecLossIndex(double loss);
RsFecLevel GetRsFecLevel(int64_t rtt_ms, double loss);
// RsFEC packets for a group of k: 0 for a negative level; k is clamped to
// 1..64 and the level to 0..62.
int GetRsFecNumber(int level, int k);
// Percent: 100 up to 100 kbps, then 100 + (kbps - 100) / 4, at most 700.
int RsFecOverheadCap(int bandwidth_kbps);

}  // namespace vela::fec
