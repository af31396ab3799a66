// The calling thread's context switches so far, to tell a thread that waited
// (gave up its core: a lock, an event, a sleep) from one a loaded machine
// preempted. A timing promise about not waiting holds against the first;
// the second only says the machine was busy. The calling thread only.
#pragma once

#include <sys/resource.h>

namespace vela::testing {

struct ThreadSwitches {
  long waited = 0;     // voluntary
  long preempted = 0;  // involuntary

  static ThreadSwitches Now() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw};
  }
};

}  // namespace vela::testing
