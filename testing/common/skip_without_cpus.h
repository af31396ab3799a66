// VELA_SKIP_UNLESS_CPUS(have, needed): skips the running GoogleTest case
// (from its body or SetUp) when `have`, the CPUs the caller counted, is
// below `needed`. Every case that skips for want of cores says so in the one
// form "needs N CPUs, has M", which scripts/test reads from CTest's log to
// list what a small machine did not check; more detail may be streamed
// after it. Called on the test's own thread, as GTEST_SKIP is.
#pragma once

#include <gtest/gtest.h>

#define VELA_SKIP_UNLESS_CPUS(have, needed)                                             \
  if (const long long vela_cpus_have = (have), vela_cpus_needed = (needed);             \
      vela_cpus_have >= vela_cpus_needed) {                                             \
  } else                                                                                \
    GTEST_SKIP() << "needs " << vela_cpus_needed << " CPUs, has " << vela_cpus_have
