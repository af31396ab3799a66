// Capacity arithmetic of vela::rtc::String, kept apart so that its limits
// can be checked without allocating gigabytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vela::rtc::internal {

// Capacity of a text of `length` bytes plus its terminator. Throws
// std::bad_array_new_length when it does not fit in 32 signed bits.
int32_t CapacityForLength(size_t length);

// Capacity of a concatenation: own + other + 1, with the same limit.
int32_t ConcatCapacity(int32_t own, int32_t other);

}  // namespace vela::rtc::internal
