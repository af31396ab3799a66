/*
 * Reads the slice before and after a request on a short-lived thread, then compares the results
 * once join() has returned.
 */
#include "media_engine/rtc_base/scheduler_slice.h"

#include <sched.h>

#include <thread>

#include "gtest/gtest.h"

namespace vela::base {
namespace {

// On a thread of its own, so the test's other threads keep their slice.
TEST(SchedulerSliceTest, TheRequestedSliceIsTheCallingThreadsOnly) {
  int64_t before = -1, after = -1;
  // Both start at the value their check rejects, so a missing assignment fails the test.
  bool granted = false, zero_granted = true;
  std::thread([&] {
    before = CurrentSchedulerSliceNs();
    zero_granted = RequestShortSchedulerSlice(0);
    granted = RequestShortSchedulerSlice();
    after = CurrentSchedulerSliceNs();
  }).join();
  // Only 0 skips; a failed read gives -1 and fails the next assertion.
  if (before == 0) GTEST_SKIP() << "this kernel reports no slice";
  ASSERT_GT(before, 0);
  EXPECT_FALSE(zero_granted);
  EXPECT_TRUE(granted);
  EXPECT_EQ(after, kShortSchedulerSliceNs);
  EXPECT_NE(before, kShortSchedulerSliceNs) << "the default should differ from the short slice";
  EXPECT_EQ(CurrentSchedulerSliceNs(), before) << "the test's own thread was changed";
}

}  // namespace
}  // namespace vela::base
