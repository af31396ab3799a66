/*
 * Turns loss and round trip time into a protection level, and a level with a group size into a
 * number of RsFEC packets. GetRsFecLevel packs loss index and class into one integer, which
 * GetRsFecNumber splits again by division and remainder. The counts sit in one table that the
 * first lookup builds and later calls only read. Class 2 is filled first from the binomial rule,
 * because the interpolated classes 0 and 1 are capped by its counts.
 */
#include "media_engine/fec/rsfec_tables.h"

#include <math.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

namespace vela::fec {

namespace {

// Must match kLossThresholds entry by entry; whole percents let TailWithinExact work in integers.
constexpr int kLossPercent[kRsFecLossIndexCount] = {1,  3,  5,  7,  10, 15, 20, 25, 30, 35, 40,
                                                    45, 50, 55, 60, 65, 70, 75, 80, 85, 90};
constexpr float kLossThresholds[kRsFecLossIndexCount] = {0.01f, 0.03f, 0.05f, 0.07f, 0.10f, 0.15f, 0.20f,
                                                         0.25f, 0.30f, 0.35f, 0.40f, 0.45f, 0.50f, 0.55f,
                                                         0.60f, 0.65f, 0.70f, 0.75f, 0.80f, 0.85f, 0.90f};
constexpr int kMaxSourcePackets[3][kRsFecLossIndexCount] = {
    {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 59, 35, 16},
    {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 63, 44, 28, 14},
    {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 55, 43, 32, 22, 12},
};

// Reference rows of classes 0 and 1 at k = 1, 2, 4, ..., 64; besides these,
// class 0's rows 0 to 4 and class 1's row 0 are zero.
struct ReferenceRow {
  int index;
  int values[7];
};
// Row 4 keeps indexes 1 to 4 at zero: interpolating straight from row 0 to row 5 would give 0.8 at
// index 4, k = 64, which rounds to 1.
const ReferenceRow kClass0Rows[] = {
    {0, {0, 0, 0, 0, 0, 0, 0}},          {4, {0, 0, 0, 0, 0, 0, 0}},
    {5, {0, 0, 0, 0, 1, 1, 1}},          {10, {3, 4, 5, 6, 7, 8, 10}},
    {15, {12, 14, 17, 22, 29, 40, 60}},  {20, {61, 79, 107, 153, 233, 224, 192}},
};
const ReferenceRow kClass1Rows[] = {
    {0, {0, 0, 0, 0, 0, 0, 0}},          {5, {1, 2, 2, 2, 3, 3, 4}},
    {10, {5, 6, 7, 9, 12, 16, 23}},      {15, {14, 17, 22, 30, 42, 64, 102}},
    {20, {63, 83, 114, 167, 240, 224, 192}},
};

// Unsigned big integers, little-endian 32-bit words: just what the exact
// tail comparison needs.
using Big = std::vector<uint32_t>;

void BigMulSmall(Big& a, uint32_t m) {
  uint64_t carry = 0;
  for (uint32_t& w : a) {
    const uint64_t v = static_cast<uint64_t>(w) * m + carry;
    w = static_cast<uint32_t>(v);
    carry = v >> 32;
  }
  if (carry) a.push_back(static_cast<uint32_t>(carry));
}

// a / d where d divides a.
void BigDivSmall(Big& a, uint32_t d) {
  uint64_t rem = 0;
  for (size_t i = a.size(); i-- > 0;) {
    const uint64_t v = (rem << 32) | a[i];
    a[i] = static_cast<uint32_t>(v / d);
    rem = v % d;
  }
  while (!a.empty() && a.back() == 0) a.pop_back();
}

void BigAdd(Big& a, const Big& b) {
  if (a.size() < b.size()) a.resize(b.size(), 0);
  uint64_t carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const uint64_t v = static_cast<uint64_t>(a[i]) + (i < b.size() ? b[i] : 0) + carry;
    a[i] = static_cast<uint32_t>(v);
    carry = v >> 32;
  }
  if (carry) a.push_back(static_cast<uint32_t>(carry));
}

int BigCompare(const Big& a, const Big& b) {
  // Deciding by length needs both numbers free of leading zero words, which is why TailWithinExact
  // strips its sum first.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Whether P(more than m losses among n) <= 1/1000 with loss percent a, exactly:
// 1000 * sum_{i>m} C(n,i) a^i (100-a)^(n-i) <= 100^n.
bool TailWithinExact(int n, int m, int a) {
  const int b = 100 - a;
  Big term{1};  // C(n,n) a^n
  for (int i = 0; i < n; ++i) BigMulSmall(term, static_cast<uint32_t>(a));
  Big sum;
  for (int i = n; i > m; --i) {
    BigAdd(sum, term);
    // T_{i-1} = T_i * i * b / ((n - i + 1) * a).
    BigMulSmall(term, static_cast<uint32_t>(i * b));
    // Dividing after the multiplication keeps each step exact, since the quotient is itself the
    // integer term i - 1.
    BigDivSmall(term, static_cast<uint32_t>((n - i + 1) * a));
  }
  BigMulSmall(sum, 1000);
  Big whole{1};
  for (int i = 0; i < n; ++i) BigMulSmall(whole, 100);
  while (!sum.empty() && sum.back() == 0) sum.pop_back();
  return BigCompare(sum, whole) <= 0;
}

// The same in double precision, deciding alone unless it lies within a
// relative 1e-9 of the bound.
bool TailWithin(int n, int m, int a) {
  const double p = a / 100.0, q = 1.0 - p;
  double pmf = pow(q, n);  // P(0 losses)
  // Steps pmf from P(0) to P(m + 1); with n = 3, p = 0.1, m = 2 it runs 0.729, 0.243, 0.027,
  // 0.001.
  for (int i = 0; i <= m; ++i) {
    pmf = pmf * (n - i) / (i + 1) * p / q;
  }
  double tail = 0;
  // Adding the tail directly avoids the precision lost by subtracting a near-one sum from 1.
  for (int i = m + 1; i <= n; ++i) {
    tail += pmf;
    pmf = pmf * (n - i) / (i + 1) * p / q;
  }
  if (tail < 1e-3 * (1 - 1e-9)) return true;
  if (tail > 1e-3 * (1 + 1e-9)) return false;
  return TailWithinExact(n, m, a);
}

int ReferenceValue(const ReferenceRow* rows, size_t count, int index, int k) {
  const ReferenceRow* r0 = &rows[0];
  const ReferenceRow* r1 = &rows[count - 1];
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].index <= index) r0 = &rows[i];
    if (rows[i].index >= index) {
      r1 = &rows[i];
      break;
    }
  }
  // An exact row match makes r0 and r1 the same row, so u is set to 0 instead of dividing by zero.
  // For class 0, index 12, k = 1: u = 2 / 5, and 0.6 * 3 + 0.4 * 12 = 6.6 rounds to 7.
  const double u = r1->index == r0->index ? 0.0 : double(index - r0->index) / (r1->index - r0->index);
  const double l = log2(static_cast<double>(k));
  const int c0 = std::min(6, static_cast<int>(floor(l)));
  const int c1 = std::min(6, c0 + 1);
  const double v = l - c0;
  const double value = (1 - u) * (1 - v) * r0->values[c0] + (1 - u) * v * r0->values[c1] +
                       u * (1 - v) * r1->values[c0] + u * v * r1->values[c1];
  return static_cast<int>(lround(value));
}

struct Tables {
  uint8_t count[3][kRsFecLossIndexCount][kRsFecMaxGroup];
};

const Tables& BuiltTables() {
  // Initialized once even when threads race to the first call, and never deleted, so references
  // stay valid until the process ends.
  static const Tables* tables = [] {
    auto* t = new Tables;
    for (int i = 0; i < kRsFecLossIndexCount; ++i) {
      for (int k = 1; k <= kRsFecMaxGroup; ++k) {
        // One more data packet makes more than m losses likelier for every
        // m, so no m below the previous group's count qualifies.
        int m = k == 1 ? 0 : std::min<int>(t->count[2][i][k - 2], 256 - k);
        while (m < 256 - k && !TailWithin(k + m, m, kLossPercent[i])) ++m;
        // If no smaller m meets the rule, the search ends at 256 - k, as at 90 percent with k =
        // 64, which stores 192.
        t->count[2][i][k - 1] = static_cast<uint8_t>(m);
      }
    }
    for (int cls = 0; cls < 2; ++cls) {
      const ReferenceRow* rows = cls == 0 ? kClass0Rows : kClass1Rows;
      const size_t n = cls == 0 ? std::size(kClass0Rows) : std::size(kClass1Rows);
      for (int i = 0; i < kRsFecLossIndexCount; ++i) {
        int running = 0;
        for (int k = 1; k <= kRsFecMaxGroup; ++k) {
          // Reference values can fall as k grows: class 0's last row drops from 233 at k = 16 to
          // 224 at k = 32. The running maximum stays at 233 or more, and only the stored value is
          // capped, to 224 at k = 32.
          running = std::max(running, ReferenceValue(rows, n, i, k));
          t->count[cls][i][k - 1] =
              static_cast<uint8_t>(std::min({running, int{t->count[2][i][k - 1]}, 256 - k}));
        }
      }
    }
    return t;
  }();
  return *tables;
}

}  // namespace

float RsFecLossThreshold(int index) { return kLossThresholds[std::clamp(index, 0, kRsFecLossIndexCount - 1)]; }

int RsFecLossIndex(double loss) {
  // Rounds the loss up to the next threshold, so 0.12 uses the 0.15 entry. NaN compares false with
  // each threshold and ends at the last index.
  for (int i = 0; i < kRsFecLossIndexCount; ++i)
    if (static_cast<double>(kLossThresholds[i]) > loss) return i;
  return kRsFecLossIndexCount - 1;
}

RsFecLevel GetRsFecLevel(int64_t rtt_ms, double loss) {
  const int index = RsFecLossIndex(loss);
  const int cls = rtt_ms < 150 ? 0 : rtt_ms < 300 ? 1 : 2;
  return {index + kRsFecLossIndexCount * cls, kMaxSourcePackets[cls][index]};
}

int GetRsFecNumber(int level, int k) {
  if (level < 0 || k < 1) return 0;
  level = std::min(level, 3 * kRsFecLossIndexCount - 1);
  k = std::min(k, kRsFecMaxGroup);
  return BuiltTables().count[level / kRsFecLossIndexCount][level % kRsFecLossIndexCount][k - 1];
}

int RsFecOverheadCap(int bandwidth_kbps) {
  if (bandwidth_kbps <= 100) return 100;
  // The cast truncates, so 103 kbps still gives 100; the 700 limit is reached at 2500 kbps.
  return std::min(700, 100 + static_cast<int>((bandwidth_kbps - 100) * 0.25));
}

}  // namespace vela::fec
