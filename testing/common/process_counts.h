// What a test counts to prove that repeated set-up and tear-down leave
// nothing behind: the process's threads, open descriptors, resident memory
// and live heap. Any thread.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (its headers are not installed everywhere).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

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

// The thread stacks mapped in the process: a guard page, then the rest of
// the default stack size read-write right above it. An exited thread left
// joinable keeps its stack; the allocator's arenas (64 MiB reserved each)
// are no stacks. The main thread's stack has another shape.
inline int CountThreadStacks() {
  pthread_attr_t attr;
  size_t size = 0;
  size_t guard = 0;
  pthread_getattr_default_np(&attr);
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  std::ifstream maps("/proc/self/maps");
  int stacks = 0;
  unsigned long guard_end = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
    const std::string p = perms;
    if (guard_end == begin && p.rfind("rw", 0) == 0 && end - begin >= size - guard) ++stacks;
    guard_end = p == "---p" && end - begin == guard ? end : 0;
  }
  return stacks;
}

// The process's threads whose kernel name is `name`.
inline int CountThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    if (std::getline(comm, comm_name) && comm_name == name) ++n;
  }
  return n;
}

// The process's threads as "tid:name tid:name ...": what a thread count
// that did not come back held.
inline std::string ThreadList() {
  std::string list;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    list += task.path().filename().string() + ":" + comm_name + " ";
  }
  return list;
}

// True when a thread named `name` stays listed in this process for
// `settle_ms` (a thread just joined may still be listed for a moment);
// false as soon as none is.
inline bool ThreadNamedStaysListed(const std::string& name, int settle_ms = 200) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settle_ms);
  for (;;) {
    bool listed = false;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string comm_name;
      listed = listed || (std::getline(comm, comm_name) && comm_name == name);
    }
    if (!listed) return false;
    if (std::chrono::steady_clock::now() > until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

// The resident set once the C allocator gave back what it holds free: closer
// to what the process still uses. glibc's malloc_trim gives back the free
// pages inside every arena but the top (the free end) of the main arena
// only; what a thread arena's top holds under its trim threshold stays.
inline size_t TrimmedResidentBytes() {
  malloc_trim(0);
  return ResidentBytes();
}

// The bytes the program's live allocations take, by the allocator's own
// count: glibc's arenas and its separately mapped blocks, or the sanitizer
// runtime's allocator, which replaces glibc's (whose mallinfo2 then reads 0)
// and whose resident memory also holds what it keeps of freed blocks
// (AddressSanitizer's quarantine, ThreadSanitizer's shadow), so that under a
// sanitizer this, not the resident set, tells a growing heap.
inline size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace vela::testing
