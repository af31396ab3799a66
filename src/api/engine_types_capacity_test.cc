// Limits of String's capacity arithmetic.
#include <gtest/gtest.h>

#include <limits>
#include <new>

#include "src/api/engine_types_internal.h"

namespace vela::rtc::internal {
namespace {

// The largest capacity that a 32-bit signed count can hold, 2147483647. It is odd, so kMax / 2
// rounds down to 1073741823.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(StringCapacityTest, ConcatCapacityAddsOneAndRefusesOverflow) {
  EXPECT_EQ(ConcatCapacity(4, 3), 8);
  EXPECT_EQ(ConcatCapacity(1, 1), 3);
  // 1073741823 + 1073741823 + 1 is exactly 2147483647; one more in either operand, as on the next
  // line, no longer fits.
  EXPECT_EQ(ConcatCapacity(kMax / 2, kMax / 2), kMax);  // exactly the limit
  EXPECT_THROW(ConcatCapacity(kMax / 2 + 1, kMax / 2), std::bad_alloc);
  EXPECT_THROW(ConcatCapacity(kMax, 1), std::bad_alloc);
  EXPECT_THROW(ConcatCapacity(kMax, kMax), std::bad_alloc);  // would wrap negative in 32 bits
  // A negative operand is refused even though -5 + 3 + 1 fits in 32 bits.
  EXPECT_THROW(ConcatCapacity(-5, 3), std::bad_alloc);
}

TEST(StringCapacityTest, CapacityForLengthRefusesTextsBeyondTheLimit) {
  EXPECT_EQ(CapacityForLength(0), 1);
  EXPECT_EQ(CapacityForLength(3), 4);
  EXPECT_EQ(CapacityForLength(static_cast<size_t>(kMax) - 1), kMax);
  EXPECT_THROW(CapacityForLength(static_cast<size_t>(kMax)), std::bad_alloc);
  // The low 32 bits of 2^40 are zero, so narrowing the length before the check would let it pass
  // as an empty text.
  EXPECT_THROW(CapacityForLength(size_t{1} << 40), std::bad_alloc);
}

}  // namespace
}  // namespace vela::rtc::internal
