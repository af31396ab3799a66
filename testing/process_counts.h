// What a test counts to prove that repeated set-up and tear-down leave
// nothing behind: the process's threads and open descriptors. Any thread.
#pragma once

#include <dirent.h>
#include <stddef.h>

namespace vela::testing {

// Entries of a /proc directory, "." and ".." aside; 0 when it cannot be read.
inline size_t CountProcEntries(const char* path) {
  size_t n = 0;
  if (DIR* dir = opendir(path)) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

inline size_t CountThreads() {
  return CountProcEntries("/proc/self/task");
}

// The descriptor opendir holds while counting is not among them: it is
// closed before the count is answered, and counted on every call alike.
inline size_t CountDescriptors() {
  return CountProcEntries("/proc/self/fd");
}

}  // namespace vela::testing
