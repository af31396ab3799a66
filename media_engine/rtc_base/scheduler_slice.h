// A thread's request for short scheduler slices. On a busy core the fair
// scheduler lets a waking thread run before the one in progress only when
// the waking one asks for a shorter slice than that one's (3 ms by default);
// otherwise the wake-up waits for the next tick, 4 ms at 250 Hz. Threads that
// sleep between short bursts on which a packet's latency depends (the
// network threads) ask for one. It gives no larger share of the CPU.
#pragma once

#include <stdint.h>

namespace vela::base {

// The network threads' slice.
constexpr int64_t kShortSchedulerSliceNs = 500'000;

// Asks for `slice_ns` slices for the calling thread, keeping its policy
// (normal) and nice value. False when the kernel refuses it (one without
// custom slices accepts the call and ignores the value).
bool RequestShortSchedulerSlice(int64_t slice_ns = kShortSchedulerSliceNs);

// The calling thread's slice in nanoseconds as the kernel reports it (0
// from one without custom slices or for a thread not in the normal class),
// -1 when it cannot be read.
int64_t CurrentSchedulerSliceNs();

}  // namespace vela::base
