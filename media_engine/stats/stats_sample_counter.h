// StatsSampleCounter: sum, sum of squares, count and maximum of integer
// samples, every figure a saturating 64-bit value. Statistics counters are fed
// from engine figures that can be anything (a negative delay, INT32_MIN from
// an unset field, a run of huge values), so no input may abort or wrap.
#pragma once

#include <stdint.h>

#include <limits>

namespace vela::media {

// a + b clamped to the int64_t range.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

class StatsSampleCounter {
 public:
  void Add(int64_t value) {
    sum_ = SaturatingAdd(sum_, value);
    int64_t square;
    if (__builtin_mul_overflow(value, value, &square)) square = std::numeric_limits<int64_t>::max();
    sum_squares_ = SaturatingAdd(sum_squares_, square);
    if (count_ == 0 || value > max_) max_ = value;
    if (count_ < std::numeric_limits<int64_t>::max()) ++count_;
  }
  // The truncated mean; 0 without samples.
  int64_t Average() const { return count_ == 0 ? 0 : sum_ / count_; }
  int64_t sum() const { return sum_; }
  int64_t sum_squares() const { return sum_squares_; }
  int64_t count() const { return count_; }
  // The largest sample; 0 without samples.
  int64_t max() const { return count_ == 0 ? 0 : max_; }
  void Reset() { *this = StatsSampleCounter(); }

 private:
  int64_t sum_ = 0;
  int64_t sum_squares_ = 0;
  int64_t count_ = 0;
  int64_t max_ = 0;
};

}  // namespace vela::media
