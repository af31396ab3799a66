#include "media_engine/rtc_base/scheduler_slice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "media_engine/rtc_base/log.h"

namespace vela::base {
namespace {

// The kernel's struct sched_attr (glibc has no wrapper for the call).
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;  // the requested slice for a normal thread
  uint64_t sched_deadline;
  uint64_t sched_period;
  uint32_t sched_util_min;
  uint32_t sched_util_max;
};

bool ReadAttr(SchedAttr* attr) {
  *attr = {};
  return syscall(SYS_sched_getattr, 0, attr, sizeof(*attr), 0) == 0;
}

}  // namespace

bool RequestShortSchedulerSlice(int64_t slice_ns) {
  SchedAttr attr;
  if (slice_ns <= 0 || !ReadAttr(&attr)) return false;
  // A thread in a real-time or batch class keeps it.
  if (attr.sched_policy != SCHED_OTHER) return false;
  SchedAttr wanted{};
  wanted.size = sizeof(wanted);
  wanted.sched_policy = SCHED_OTHER;
  wanted.sched_nice = attr.sched_nice;
  wanted.sched_runtime = static_cast<uint64_t>(slice_ns);
  if (syscall(SYS_sched_setattr, 0, &wanted, 0) != 0) {
    VELA_LOG(WARNING) << "Short scheduler slice refused, errno: " << errno;
    return false;
  }
  return true;
}

int64_t CurrentSchedulerSliceNs() {
  SchedAttr attr;
  if (!ReadAttr(&attr)) return -1;
  return attr.sched_policy == SCHED_OTHER ? static_cast<int64_t>(attr.sched_runtime) : 0;
}

}  // namespace vela::base
