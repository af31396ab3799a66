// UsableCores: how many cores this process may run on. The CPUs the scheduler
// lets the calling thread use (an affinity mask, as `taskset` or a
// container's cpuset sets), further bounded by a cgroup v2 CPU quota (a
// container's "--cpus"), rounded up; at least 1. The release counts the
// machine's online CPUs instead (sysconf), which a pinned or confined process
// cannot all use. Any thread; reads /sys on each call.
#pragma once

#include <sched.h>

#include <charconv>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace vela::base {

inline unsigned UsableCores() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) cores = CPU_COUNT(&set);
  // "<quota> <period>" in microseconds, or "max <period>" without a quota.
  std::ifstream cpu_max("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long long period = 0;
  long long limit = 0;
  if (cpu_max >> quota >> period && period > 0 &&
      std::from_chars(quota.data(), quota.data() + quota.size(), limit).ec == std::errc() && limit > 0) {
    const long long allowed = (limit + period - 1) / period;
    if (static_cast<unsigned long long>(allowed) < cores) cores = static_cast<unsigned>(allowed);
  }
  return cores > 0 ? cores : 1;
}

}  // namespace vela::base
