// Allocation tracker for leak hunts, preloaded into a test binary:
//   ALLOC_TRACKER_OUT=/tmp/blocks.txt
//   LD_PRELOAD=<build>/testing/alloc_tracker/libvela_alloc_tracker.so ./some_test
//   testing/alloc_tracker/symbolize.py /tmp/blocks.txt
// Every block allocated through malloc and its relatives is kept until it
// is freed, with its call stack when it was allocated inside the window. The test's own calls of mallinfo2 are the
// marks: the Nth call (ALLOC_TRACKER_FROM, default 2) opens a window, the
// next one writes the blocks allocated inside the window and still live, and
// the process's mappings, to ALLOC_TRACKER_OUT. A test that reads the heap
// before, halfway and after its cycles thus gets what the second half kept.
// ALLOC_TRACKER_TO (default FROM + 1) moves the writing mark later, so that
// what a window kept can be read again after the process stood idle.
// Each block is written with the mark it was allocated after ("B <size>
// <mark> <frame>..."), so that what a window kept can be told by when
// (symbolize.py --per=N groups a stack's blocks by N marks at a time).
// Every mark also appends "mark <n> <blocks> <bytes>" to ALLOC_TRACKER_OUT
// with ".marks" added: the blocks the program holds then and their requested
// bytes, a count that, unlike mallinfo2's, leaves out the allocator's own
// keeping (per-thread caches of freed chunks, chunk headers and rounding).
// A "%p" in ALLOC_TRACKER_OUT stands for the process id, so that the child
// processes of a test, which inherit the preload, each write their own file.
// ALLOC_TRACKER_INHERIT=N stops the preload N generations down, each exec
// counting (a wrapper such as taskset is one): with 2 under taskset a test's
// peer processes are tracked, the sound servers each peer starts are not.
//
// Any thread may allocate; one mutex guards the table. The tracker's own
// table lives in an anonymous mapping, outside the heap it watches.
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

constexpr int kFrames = 28;
constexpr size_t kSlots = size_t{1} << 22;  // open addressing, power of two
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kRemoved = 1;

struct Slot {
  uintptr_t ptr;
  size_t size;
  uint32_t window;
  uint32_t born;  // the marks passed when it was allocated
  int frame_count;
  void* frames[kFrames];
};

Slot* g_table = nullptr;
// A mutex, not a spin lock: with more threads than cores a spinning thread
// held the core the lock's holder waited for.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint32_t> g_window{0};  // 1 while the window is open
std::atomic<int> g_marks{0};
// Blocks in the table and their bytes; under the lock.
size_t g_live_blocks = 0;
size_t g_live_bytes = 0;
bool g_active = false;
// backtrace() may allocate (the unwinder): those blocks are not recorded.
thread_local int t_inside = 0;

void Lock() { pthread_mutex_lock(&g_lock); }
void Unlock() { pthread_mutex_unlock(&g_lock); }

size_t Home(uintptr_t p) { return ((p >> 4) * 0x9E3779B97F4A7C15ull >> 40) & (kSlots - 1); }

void Record(void* p, size_t size) {
  if (!p || !g_active || t_inside) return;
  ++t_inside;
  // Only a window's blocks are written with their stacks: the others are
  // counted without one, which keeps a process that allocates on many
  // threads near its own speed outside the window.
  const uint32_t window = g_window.load();
  void* frames[kFrames];
  const int n = window == 1 ? backtrace(frames, kFrames) : 0;
  Lock();
  size_t i = Home(reinterpret_cast<uintptr_t>(p));
  while (g_table[i].ptr > kRemoved) i = (i + 1) & (kSlots - 1);
  Slot& slot = g_table[i];
  slot.ptr = reinterpret_cast<uintptr_t>(p);
  slot.size = size;
  slot.window = window;
  slot.born = static_cast<uint32_t>(g_marks.load(std::memory_order_relaxed));
  slot.frame_count = n;
  memcpy(slot.frames, frames, sizeof(void*) * n);
  ++g_live_blocks;
  g_live_bytes += size;
  Unlock();
  --t_inside;
}

void Forget(void* p) {
  if (!p || !g_active) return;
  Lock();
  for (size_t i = Home(reinterpret_cast<uintptr_t>(p)); g_table[i].ptr != kEmpty; i = (i + 1) & (kSlots - 1)) {
    if (g_table[i].ptr == reinterpret_cast<uintptr_t>(p)) {
      g_table[i].ptr = kRemoved;
      --g_live_blocks;
      g_live_bytes -= g_table[i].size;
      break;
    }
  }
  Unlock();
}

// The output path with each "%p" replaced by the process id.
void OutPath(char* path, size_t size) {
  const char* pattern = getenv("ALLOC_TRACKER_OUT");
  if (!pattern) pattern = "/tmp/alloc_tracker.txt";
  char pid[24];
  snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  size_t n = 0;
  for (const char* c = pattern; *c && n + 1 < size; ++c) {
    if (c[0] == '%' && c[1] == 'p') {
      for (const char* d = pid; *d && n + 1 < size; ++d) path[n++] = *d;
      ++c;
    } else {
      path[n++] = *c;
    }
  }
  path[n] = '\0';
}

// "B <size> <mark> <frame>..." per block, then "M <line of /proc/self/maps>".
void Write() {
  char path[4096];
  OutPath(path, sizeof path);
  FILE* out = fopen(path, "w");
  if (!out) return;
  Lock();
  for (size_t i = 0; i < kSlots; ++i) {
    const Slot& slot = g_table[i];
    if (slot.ptr <= kRemoved || slot.window != 1) continue;
    fprintf(out, "B %zu %u", slot.size, slot.born);
    for (int k = 0; k < slot.frame_count; ++k) fprintf(out, " %p", slot.frames[k]);
    fputc('\n', out);
  }
  Unlock();
  if (FILE* maps = fopen("/proc/self/maps", "r")) {
    char line[1024];
    while (fgets(line, sizeof line, maps)) fprintf(out, "M %s", line);
    fclose(maps);
  }
  fclose(out);
}

void WriteMark(int mark) {
  if (!g_active) return;
  Lock();
  const size_t blocks = g_live_blocks;
  const size_t bytes = g_live_bytes;
  Unlock();
  char path[4096];
  OutPath(path, sizeof path - 8);
  strcat(path, ".marks");
  if (FILE* out = fopen(path, "a")) {
    fprintf(out, "mark %d %zu %zu\n", mark, blocks, bytes);
    fclose(out);
  }
}

__attribute__((constructor)) void Start() {
  void* table = mmap(nullptr, sizeof(Slot) * kSlots, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (table == MAP_FAILED) return;
  g_table = static_cast<Slot*>(table);
  // ALLOC_TRACKER_INHERIT=N: N generations of the processes this one starts
  // are tracked, the ones below them not.
  if (const char* inherit = getenv("ALLOC_TRACKER_INHERIT"); inherit && *inherit) {
    const int generations = atoi(inherit);
    if (generations <= 0) {
      unsetenv("LD_PRELOAD");
    } else {
      char below[16];
      snprintf(below, sizeof below, "%d", generations - 1);
      setenv("ALLOC_TRACKER_INHERIT", below, 1);
    }
  }
  ++t_inside;
  void* frame[2];
  backtrace(frame, 2);  // loads the unwinder before anything is recorded
  --t_inside;
  g_active = true;
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Record(p, n);
  return p;
}
void free(void* p) {
  Forget(p);
  __libc_free(p);
}
void* calloc(size_t count, size_t n) {
  void* p = __libc_calloc(count, n);
  Record(p, count * n);
  return p;
}
void* realloc(void* old, size_t n) {
  Forget(old);
  void* p = __libc_realloc(old, n);
  Record(p, n);
  return p;
}
void* memalign(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  Record(p, n);
  return p;
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  Record(p, n);
  *out = p;
  return 0;
}

struct mallinfo2 mallinfo2() {
  using Real = struct mallinfo2 (*)();
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "mallinfo2"));
  const int mark = g_marks.fetch_add(1) + 1;
  ++t_inside;
  WriteMark(mark);
  --t_inside;
  const char* from = getenv("ALLOC_TRACKER_FROM");
  const char* to = getenv("ALLOC_TRACKER_TO");
  const int open_at = from ? atoi(from) : 2;
  const int write_at = to ? atoi(to) : open_at + 1;
  if (mark == open_at) g_window.store(1);
  if (mark == write_at) {
    ++t_inside;
    Write();
    --t_inside;
    g_window.store(2);
  }
  return real();
}

}  // extern "C"
