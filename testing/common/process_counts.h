// What a test counts to prove that repeated set-up and tear-down leave
// nothing behind: the process's threads, open descriptors and resident
// memory. Any thread.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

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

// The process's resident set in bytes (/proc/self/statm); 0 when it cannot
// be read.
inline size_t ResidentBytes() {
  size_t pages = 0;
  if (FILE* f = fopen("/proc/self/statm", "re")) {
    size_t total = 0;
    if (fscanf(f, "%zu %zu", &total, &pages) != 2) pages = 0;
    fclose(f);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The resident set once the C allocator gave back what it holds free (every
// arena trimmed): closer to what the process still uses.
inline size_t TrimmedResidentBytes() {
  malloc_trim(0);
  return ResidentBytes();
}

}  // namespace vela::testing
