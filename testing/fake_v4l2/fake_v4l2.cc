// The fake V4L2 camera shim: interposes the C library's file and ioctl entry
// points for /dev/videoN and /sys/class/video4linux (see fake_v4l2.h).
//
// Each open node gets a real eventfd as its descriptor, so select/poll work
// unchanged: it holds one count per filled buffer waiting for VIDIOC_DQBUF.
// Buffers live in a memfd the shim maps for itself, and mmap of the node maps
// the same memfd for the caller, so a caller that unmaps before
// VIDIOC_STREAMOFF (the release does) never pulls memory from under the frame
// thread. One frame thread per streaming descriptor fills queued buffers at
// the negotiated rate.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
// jpeglib.h needs FILE first.
#include <jpeglib.h>
#include <linux/videodev2.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_v4l2/fake_v4l2.h"

#define VELA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <typename F>
F RealFn(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The C library's entry points behind ours, looked up once as the library
// loads. Looked up on first use, a lookup could run inside a dl_iterate_phdr
// callback (ThreadSanitizer's symbolizer closes files there while it prints a
// report): dlsym waited there for the loader's lock, held by a dlopen on
// another thread (the crypto library loading its provider as the first SRTP
// session is keyed) that waited for the iteration's lock, and both hung.
#define VELA_REAL_FNS(X) \
  X(access) X(close) X(fopen) X(fopen64) X(ioctl) X(mmap) X(munmap) X(open) X(open64) X(openat) X(opendir) X(read)
struct RealFns {
#define VELA_REAL_SLOT(name) decltype(&::name) name = nullptr;
  VELA_REAL_FNS(VELA_REAL_SLOT)
#undef VELA_REAL_SLOT
};
RealFns g_real;

// The process's own mmap and munmap (see MapOwn), looked up with the others.
decltype(&::mmap) g_seen_mmap = nullptr;
decltype(&::munmap) g_seen_munmap = nullptr;

__attribute__((constructor)) void ResolveRealFns() {
#define VELA_REAL_RESOLVE(name) g_real.name = RealFn<decltype(&::name)>(#name);
  VELA_REAL_FNS(VELA_REAL_RESOLVE)
#undef VELA_REAL_RESOLVE
  g_seen_mmap = reinterpret_cast<decltype(&::mmap)>(dlsym(RTLD_DEFAULT, "mmap"));
  g_seen_munmap = reinterpret_cast<decltype(&::munmap)>(dlsym(RTLD_DEFAULT, "munmap"));
}

// Before the constructor (another library's constructor opening a file) the
// process has one thread, and the lookup happens then.
template <typename F>
F RealSlot(F& slot, const char* name) {
  if (!slot) slot = RealFn<F>(name);
  return slot;
}
#define REAL(name) RealSlot(g_real.name, #name)

// The shim maps and unmaps its own buffers through the process's mmap and
// munmap, a sanitizer's interceptors first (they reach ours as their "real"
// ones): past them the runtime never learnt of the buffer, whose shadow kept
// what the address held before (a finished thread's stack), and the frame
// thread's fill read as a race with it. Ours pass these calls on to the C
// library at once (no lock: the caller holds g_mu). Initial-exec:
// the shim is loaded with the program, and its mmap runs before a thread's
// dynamic TLS may exist.
__attribute__((tls_model("initial-exec"))) thread_local bool t_own_mapping = false;

void* MapOwn(size_t length, int fd) {
  t_own_mapping = true;
  void* p = g_seen_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  t_own_mapping = false;
  return p;
}

void UnmapOwn(void* start, size_t length) {
  t_own_mapping = true;
  g_seen_munmap(start, length);
  t_own_mapping = false;
}

constexpr int kMaxNodes = 64;
constexpr int kMaxBuffers = 8;
constexpr int kFdSlots = 1 << 16;
constexpr char kSysClass[] = "/sys/class/video4linux";
constexpr uint64_t kDeadWake = 1u << 20;

struct Device {
  std::string card, bus_info, driver;
  uint32_t formats = 0;  // V4L2 fourccs in enumeration order
  std::vector<uint32_t> fourccs;
  std::vector<VelaFakeV4l2Size> sizes;
  int max_fps = 30;
  bool metadata = false;
  bool present = false;
  int generation = 0;
  bool stall = false;
  int open_errno = 0;
  uint32_t counter = 0;  // next frame's pattern counter
  VelaFakeV4l2Counters stats{};
};

struct Handle {
  int fd = -1;
  uint64_t epoch = 0;  // reset count at open: older handles no longer count
  int node = -1;
  int generation = 0;
  bool nonblock = false;
  uint32_t fourcc = V4L2_PIX_FMT_YUV420;
  uint32_t width = 640, height = 480;
  int fps = 30;
  // Buffers.
  int memfd = -1;
  uint8_t* shim_map = nullptr;
  size_t buffer_length = 0;
  int buffer_count = 0;
  struct Filled {
    uint32_t bytesused = 0, sequence = 0;
    timeval timestamp{};
  };
  std::vector<Filled> filled;
  std::deque<int> queued, done;
  std::vector<bool> owned_by_driver;
  bool streaming = false;
  bool stop_thread = false;
  // Set by close: a call racing it (STREAMON while close joins the frame
  // thread) finds the handle gone instead of starting a thread nobody stops.
  bool closed = false;
  std::thread producer;
};

struct Mapping {
  uintptr_t start;
  size_t length;
  int node;
  uint64_t epoch;
};

// Never destroyed: a camera stop finishing in the background (and the
// release's capture thread under it) may still call in while the process
// runs its exit handlers.
std::mutex& g_mu = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
Device* const g_devices = new Device[kMaxNodes];
std::map<int, std::shared_ptr<Handle>>& g_handles = *new std::map<int, std::shared_ptr<Handle>>;
std::vector<Mapping>& g_mappings = *new std::vector<Mapping>;

// The starts of the fake mappings, readable without g_mu: sanitizer
// runtimes unmap their own memory from inside their report paths, holding
// their internal locks, so an unmap of memory that is not ours must never
// wait for g_mu (a thread holding it may be waiting for such a report).
constexpr int kTrackedMappings = 256;
std::atomic<uintptr_t> g_mapping_starts[kTrackedMappings];
std::atomic<bool> g_mapping_overflow{false};

void TrackMappingStart(uintptr_t start) {
  for (auto& slot : g_mapping_starts) {
    uintptr_t empty = 0;
    if (slot.compare_exchange_strong(empty, start)) return;
  }
  g_mapping_overflow.store(true);  // from now on every unmap looks under g_mu
}

// True when `start` may be a fake mapping; its slot is freed.
bool ForgetMappingStart(uintptr_t start) {
  if (start == 0) return false;
  for (auto& slot : g_mapping_starts) {
    uintptr_t expected = start;
    if (slot.compare_exchange_strong(expected, 0)) return true;
  }
  return g_mapping_overflow.load();
}
std::atomic<uint8_t> g_fake_fd[kFdSlots];
uint64_t g_epoch = 0;

// Counters of the handle's node, or a sink for handles older than the last reset.
VelaFakeV4l2Counters& StatsOf(const Handle& h) {
  static VelaFakeV4l2Counters stale;
  return h.epoch == g_epoch ? g_devices[h.node].stats : stale;
}

bool IsFake(int fd) {
  if (fd < 0) return false;
  if (fd < kFdSlots) return g_fake_fd[fd].load(std::memory_order_acquire) != 0;
  std::lock_guard<std::mutex> lock(g_mu);
  return g_handles.count(fd) != 0;
}

void MarkFake(int fd, bool on) {
  if (fd >= 0 && fd < kFdSlots) g_fake_fd[fd].store(on ? 1 : 0, std::memory_order_release);
}

// "/dev/video<N>" → N, else -1.
int NodeOfPath(const char* path) {
  if (!path || strncmp(path, "/dev/video", 10) != 0) return -1;
  const char* p = path + 10;
  if (*p < '0' || *p > '9') return -1;
  int n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n >= 1000) return -1;
  }
  return *p == 0 ? n : -1;
}

bool Alive(const Handle& h) {
  const Device& d = g_devices[h.node];
  return d.present && d.generation == h.generation;
}

std::string SysDir() { return "/tmp/vela_fake_v4l2." + std::to_string(getpid()); }

// Mirrors the present nodes under a private directory standing for
// /sys/class/video4linux: videoN/name holds the card name.
std::string RefreshSysDir() {
  std::string root = SysDir();
  mkdir(root.c_str(), 0700);
  std::vector<std::pair<int, std::string>> present;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (int n = 0; n < kMaxNodes; ++n)
      if (g_devices[n].present) present.emplace_back(n, g_devices[n].card);
  }
  for (int n = 0; n < kMaxNodes; ++n) {
    std::string dir = root + "/video" + std::to_string(n);
    auto it = std::find_if(present.begin(), present.end(), [n](auto& p) { return p.first == n; });
    if (it == present.end()) {
      unlink((dir + "/name").c_str());
      rmdir(dir.c_str());
      continue;
    }
    mkdir(dir.c_str(), 0700);
    int fd = REAL(open)((dir + "/name").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line = it->second + "\n";
      (void)!write(fd, line.data(), line.size());
      REAL(close)(fd);
    }
  }
  return root;
}

// The private directory goes with the process.
__attribute__((destructor)) void RemoveSysDir() {
  const std::string root = SysDir();
  for (int n = 0; n < kMaxNodes; ++n) {
    const std::string dir = root + "/video" + std::to_string(n);
    unlink((dir + "/name").c_str());
    rmdir(dir.c_str());
  }
  rmdir(root.c_str());
}

// Rewrites /sys/class/video4linux[/...] into the private directory.
bool SysPath(const char* path, std::string* out) {
  size_t n = sizeof(kSysClass) - 1;
  if (!path || strncmp(path, kSysClass, n) != 0 || (path[n] != 0 && path[n] != '/')) return false;
  *out = RefreshSysDir() + (path + n);
  return true;
}

uint32_t FrameBytes(uint32_t fourcc, uint32_t w, uint32_t h) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV: return w * h * 2;
    case V4L2_PIX_FMT_YUV420: return w * h * 3 / 2;
    default: return w * h * 2;  // MJPEG: room for the worst case
  }
}

bool HasFormat(const Device& d, uint32_t fourcc) {
  return std::find(d.fourccs.begin(), d.fourccs.end(), fourcc) != d.fourccs.end();
}

VelaFakeV4l2Size Nearest(const Device& d, uint32_t w, uint32_t h) {
  VelaFakeV4l2Size best = d.sizes.front();
  long best_cost = -1;
  for (auto s : d.sizes) {
    long cost = labs(static_cast<long>(s.width) - w) + labs(static_cast<long>(s.height) - h);
    if (best_cost < 0 || cost < best_cost) best = s, best_cost = cost;
  }
  return best;
}

// TRY_FMT/S_FMT negotiation: unsupported formats are refused (EINVAL), sizes
// snap to the nearest supported one.
int NegotiateFormat(const Device& d, v4l2_format* f) {
  if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !HasFormat(d, f->fmt.pix.pixelformat)) {
    errno = EINVAL;
    return -1;
  }
  auto s = Nearest(d, f->fmt.pix.width, f->fmt.pix.height);
  f->fmt.pix.width = s.width;
  f->fmt.pix.height = s.height;
  f->fmt.pix.field = V4L2_FIELD_NONE;
  f->fmt.pix.bytesperline = f->fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV ? s.width * 2
                            : f->fmt.pix.pixelformat == V4L2_PIX_FMT_YUV420 ? s.width
                                                                            : 0;
  f->fmt.pix.sizeimage = FrameBytes(f->fmt.pix.pixelformat, s.width, s.height);
  f->fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
  return 0;
}

size_t EncodeJpeg(const std::vector<uint8_t>& i420, int w, int h, uint8_t* dst, size_t cap) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_YCbCr);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  const uint8_t* y = i420.data();
  const uint8_t* u = y + w * h;
  const uint8_t* v = u + (w / 2) * (h / 2);
  while (c.next_scanline < c.image_height) {
    int r = c.next_scanline;
    for (int x = 0; x < w; ++x) {
      row[x * 3] = y[r * w + x];
      row[x * 3 + 1] = u[(r / 2) * (w / 2) + x / 2];
      row[x * 3 + 2] = v[(r / 2) * (w / 2) + x / 2];
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  size_t n = out_size <= cap ? out_size : 0;
  if (n) memcpy(dst, out, n);
  free(out);
  return n;
}

// Draws frame `counter` into `dst` in the handle's format; answers bytes used.
size_t FillFrame(uint32_t fourcc, int w, int h, uint32_t counter, uint8_t* dst, size_t cap) {
  std::vector<uint8_t> i420(static_cast<size_t>(w) * h * 3 / 2);
  uint8_t* y = i420.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + (w / 2) * (h / 2);
  vela::testing::RenderFakeCameraFrame(counter, w, h, y, w, u, w / 2, v, w / 2);
  if (fourcc == V4L2_PIX_FMT_YUV420) {
    memcpy(dst, i420.data(), i420.size());
    return i420.size();
  }
  if (fourcc == V4L2_PIX_FMT_YUYV) {
    for (int r = 0; r < h; ++r) {
      uint8_t* out = dst + static_cast<size_t>(r) * w * 2;
      for (int x = 0; x < w; x += 2) {
        out[x * 2] = y[r * w + x];
        out[x * 2 + 1] = u[(r / 2) * (w / 2) + x / 2];
        out[x * 2 + 2] = y[r * w + x + 1];
        out[x * 2 + 3] = v[(r / 2) * (w / 2) + x / 2];
      }
    }
    return static_cast<size_t>(w) * h * 2;
  }
  return EncodeJpeg(i420, w, h, dst, cap);
}

void ProducerLoop(std::shared_ptr<Handle> h) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  std::unique_lock<std::mutex> lock(g_mu);
  while (!h->stop_thread) {
    const auto period = std::chrono::microseconds(1000000 / std::max(1, h->fps));
    next += period;
    if (next < clock::now() - period) next = clock::now() + period;
    g_cv.wait_until(lock, next, [&] { return h->stop_thread; });
    if (h->stop_thread) break;
    if (!Alive(*h)) break;
    Device& d = g_devices[h->node];
    if (d.stall || h->queued.empty()) continue;
    int index = h->queued.front();
    h->queued.pop_front();
    uint32_t counter = d.counter++;
    uint8_t* dst = h->shim_map + static_cast<size_t>(index) * h->buffer_length;
    uint32_t fourcc = h->fourcc, w = h->width, hh = h->height;
    size_t cap = h->buffer_length;
    lock.unlock();
    size_t used = FillFrame(fourcc, w, hh, counter, dst, cap);
    lock.lock();
    if (h->stop_thread || !h->streaming) break;
    auto& f = h->filled[index];
    f.bytesused = static_cast<uint32_t>(used);
    f.sequence = counter;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    f.timestamp = {ts.tv_sec, ts.tv_nsec / 1000};
    h->done.push_back(index);
    uint64_t one = 1;
    (void)!write(h->fd, &one, sizeof(one));
    g_cv.notify_all();
  }
}

// Stops the frame thread of `h`; called with `lock` held, drops it to join.
// Loops: another STREAMON may start a thread while the lock is dropped.
void StopProducer(const std::shared_ptr<Handle>& h, std::unique_lock<std::mutex>& lock) {
  while (h->producer.joinable()) {
    h->stop_thread = true;
    g_cv.notify_all();
    std::thread t = std::move(h->producer);
    lock.unlock();
    t.join();
    lock.lock();
  }
}

void DrainEvents(int fd) {
  uint64_t v;
  while (REAL(read)(fd, &v, sizeof(v)) > 0) {
  }
}

void ClearQueues(Handle& h) {
  h.queued.clear();
  h.done.clear();
  std::fill(h.owned_by_driver.begin(), h.owned_by_driver.end(), false);
  // A gone node stays readable, as the kernel's does; draining its wake-up
  // count a read at a time would hold g_mu for a fifth of a second.
  if (Alive(h)) DrainEvents(h.fd);
}

void FreeBuffers(Handle& h) {
  if (h.shim_map) UnmapOwn(h.shim_map, h.buffer_length * h.buffer_count);
  if (h.memfd >= 0) REAL(close)(h.memfd);
  h.shim_map = nullptr;
  h.memfd = -1;
  h.buffer_count = 0;
  h.filled.clear();
  h.owned_by_driver.clear();
  h.queued.clear();
  h.done.clear();
}

void StreamOff(const std::shared_ptr<Handle>& h, std::unique_lock<std::mutex>& lock) {
  if (!h->streaming) return;
  h->streaming = false;
  StopProducer(h, lock);
  StatsOf(*h).streaming--;
  ClearQueues(*h);
}

int Fail(int e) {
  errno = e;
  return -1;
}

int DoIoctl(const std::shared_ptr<Handle>& hp, unsigned long request, void* arg,
            std::unique_lock<std::mutex>& lock) {
  Handle& h = *hp;
  Device& d = g_devices[h.node];
  if (h.closed) return Fail(EBADF);
  if (!Alive(h)) {
    // A gone device: a short pause keeps callers that retry in a loop from
    // spinning a core, as the kernel's error path does.
    if (request == VIDIOC_DQBUF) {
      lock.unlock();
      usleep(10000);
      lock.lock();
    }
    if (request == VIDIOC_STREAMOFF) StreamOff(hp, lock);
    return Fail(ENODEV);
  }
  if (!arg) return Fail(EFAULT);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(arg);
      memset(cap, 0, sizeof(*cap));
      snprintf(reinterpret_cast<char*>(cap->driver), sizeof(cap->driver), "%s", d.driver.c_str());
      snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "%s", d.card.c_str());
      snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof(cap->bus_info), "%s",
               d.bus_info.c_str());
      cap->version = (6 << 16) | (1 << 8);
      cap->device_caps = (d.metadata ? V4L2_CAP_META_CAPTURE : V4L2_CAP_VIDEO_CAPTURE) |
                         V4L2_CAP_STREAMING;
      cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
  }
  if (d.metadata) return Fail(ENOTTY);
  switch (request) {
    case VIDIOC_ENUM_FMT: {
      auto* f = static_cast<v4l2_fmtdesc*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= d.fourccs.size())
        return Fail(EINVAL);
      uint32_t index = f->index;
      memset(f, 0, sizeof(*f));
      f->index = index;
      f->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      f->pixelformat = d.fourccs[index];
      f->flags = f->pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
      const char* name = f->pixelformat == V4L2_PIX_FMT_MJPEG  ? "Motion-JPEG"
                         : f->pixelformat == V4L2_PIX_FMT_YUYV ? "YUYV 4:2:2"
                                                               : "Planar YUV 4:2:0";
      snprintf(reinterpret_cast<char*>(f->description), sizeof(f->description), "%s", name);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* s = static_cast<v4l2_frmsizeenum*>(arg);
      if (!HasFormat(d, s->pixel_format) || s->index >= d.sizes.size()) return Fail(EINVAL);
      s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      s->discrete.width = d.sizes[s->index].width;
      s->discrete.height = d.sizes[s->index].height;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* iv = static_cast<v4l2_frmivalenum*>(arg);
      bool size_ok = std::any_of(d.sizes.begin(), d.sizes.end(), [&](auto s) {
        return static_cast<uint32_t>(s.width) == iv->width &&
               static_cast<uint32_t>(s.height) == iv->height;
      });
      std::vector<int> rates{d.max_fps};
      for (int r : {15, 5})
        if (r < d.max_fps) rates.push_back(r);
      if (!HasFormat(d, iv->pixel_format) || !size_ok || iv->index >= rates.size())
        return Fail(EINVAL);
      iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      iv->discrete.numerator = 1;
      iv->discrete.denominator = rates[iv->index];
      return 0;
    }
    case VIDIOC_TRY_FMT:
      return NegotiateFormat(d, static_cast<v4l2_format*>(arg));
    case VIDIOC_S_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (h.buffer_count > 0 || h.streaming) return Fail(EBUSY);
      if (NegotiateFormat(d, f) < 0) return -1;
      h.fourcc = f->fmt.pix.pixelformat;
      h.width = f->fmt.pix.width;
      h.height = f->fmt.pix.height;
      StatsOf(h).width = h.width;
      StatsOf(h).height = h.height;
      StatsOf(h).pixelformat = h.fourcc;
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      f->fmt.pix.pixelformat = h.fourcc;
      f->fmt.pix.width = h.width;
      f->fmt.pix.height = h.height;
      return NegotiateFormat(d, f);
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      if (request == VIDIOC_S_PARM) {
        const auto& tpf = p->parm.capture.timeperframe;
        if (tpf.numerator && tpf.denominator)
          h.fps = std::clamp(static_cast<int>(tpf.denominator / tpf.numerator), 1, d.max_fps);
      }
      memset(&p->parm, 0, sizeof(p->parm));
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p->parm.capture.timeperframe.numerator = 1;
      p->parm.capture.timeperframe.denominator = h.fps;
      p->parm.capture.readbuffers = kMaxBuffers;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
        return Fail(EINVAL);
      if (h.streaming) return Fail(EBUSY);
      FreeBuffers(h);
      if (r->count == 0) return 0;
      uint32_t count = std::min<uint32_t>(r->count, kMaxBuffers);
      size_t page = sysconf(_SC_PAGESIZE);
      size_t length = (FrameBytes(h.fourcc, h.width, h.height) + page - 1) / page * page;
      int memfd = memfd_create("vela_fake_v4l2", MFD_CLOEXEC);
      if (memfd < 0) return -1;
      if (ftruncate(memfd, length * count) != 0) {
        REAL(close)(memfd);
        return Fail(ENOMEM);
      }
      void* map = MapOwn(length * count, memfd);
      if (map == MAP_FAILED) {
        REAL(close)(memfd);
        return Fail(ENOMEM);
      }
      h.memfd = memfd;
      h.shim_map = static_cast<uint8_t*>(map);
      h.buffer_length = length;
      h.buffer_count = count;
      h.filled.assign(count, {});
      h.owned_by_driver.assign(count, false);
      r->count = count;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP)
        return Fail(EINVAL);
      if (request == VIDIOC_DQBUF) {
        if (!h.streaming) return Fail(EINVAL);
        while (h.done.empty()) {
          if (h.nonblock) return Fail(EAGAIN);
          g_cv.wait(lock);
          if (!Alive(h)) return Fail(ENODEV);
          if (!h.streaming) return Fail(EINVAL);
        }
        int index = h.done.front();
        h.done.pop_front();
        h.owned_by_driver[index] = false;
        uint64_t v;
        (void)!REAL(read)(h.fd, &v, sizeof(v));
        StatsOf(h).frames++;
        g_cv.notify_all();
        b->index = index;
      } else if (b->index >= static_cast<uint32_t>(h.buffer_count)) {
        return Fail(EINVAL);
      }
      const int index = b->index;
      if (request == VIDIOC_QBUF) {
        if (h.owned_by_driver[index]) return Fail(EINVAL);
        h.owned_by_driver[index] = true;
        h.queued.push_back(index);
        g_cv.notify_all();
      }
      b->length = static_cast<uint32_t>(h.buffer_length);
      b->m.offset = static_cast<uint32_t>(index * h.buffer_length);
      b->field = V4L2_FIELD_NONE;
      b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
      if (h.owned_by_driver[index]) b->flags |= V4L2_BUF_FLAG_QUEUED;
      if (request == VIDIOC_DQBUF) {
        b->flags |= V4L2_BUF_FLAG_DONE;
        b->bytesused = h.filled[index].bytesused;
        b->sequence = h.filled[index].sequence;
        b->timestamp = h.filled[index].timestamp;
      }
      return 0;
    }
    case VIDIOC_STREAMON: {
      if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || h.buffer_count == 0)
        return Fail(EINVAL);
      if (h.streaming) return 0;
      h.streaming = true;
      h.stop_thread = false;
      StatsOf(h).streaming++;
      StatsOf(h).stream_ons++;
      StatsOf(h).fps = h.fps;
      h.producer = std::thread(ProducerLoop, hp);
      return 0;
    }
    case VIDIOC_STREAMOFF:
      if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      StreamOff(hp, lock);
      return 0;
  }
  return Fail(ENOTTY);
}

int OpenNode(int node, int flags) {
  std::unique_lock<std::mutex> lock(g_mu);
  Device& d = g_devices[node < kMaxNodes ? node : 0];
  if (node >= kMaxNodes || !d.present) return Fail(ENOENT);
  if (d.open_errno) {
    d.stats.failed_opens++;
    return Fail(d.open_errno);
  }
  int fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
  if (fd < 0) return -1;
  auto h = std::make_shared<Handle>();
  h->fd = fd;
  h->epoch = g_epoch;
  h->node = node;
  h->generation = d.generation;
  h->nonblock = (flags & O_NONBLOCK) != 0;
  h->fourcc = d.fourccs.empty() ? V4L2_PIX_FMT_YUV420 : d.fourccs.front();
  if (!d.sizes.empty()) h->width = d.sizes.front().width, h->height = d.sizes.front().height;
  h->fps = d.max_fps;
  g_handles[fd] = h;
  MarkFake(fd, true);
  d.stats.opens++;
  d.stats.open_fds++;
  return fd;
}

int OpenPath(const char* path, int flags, mode_t mode, int (*real)(const char*, int, ...)) {
  int node = NodeOfPath(path);
  if (node >= 0) return OpenNode(node, flags);
  std::string sys;
  if (SysPath(path, &sys)) return real(sys.c_str(), flags, mode);
  return real(path, flags, mode);
}

mode_t ModeArg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

// ---- Interposed C library entry points --------------------------------------

VELA_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenPath(path, flags, mode, REAL(open));
}

VELA_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenPath(path, flags, mode, REAL(open64));
}

VELA_EXPORT int __open_2(const char* path, int flags) { return OpenPath(path, flags, 0, REAL(open)); }
VELA_EXPORT int __open64_2(const char* path, int flags) {
  return OpenPath(path, flags, 0, REAL(open64));
}

VELA_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (path[0] == '/') {
    int node = NodeOfPath(path);
    if (node >= 0) return OpenNode(node, flags);
    std::string sys;
    if (SysPath(path, &sys)) return REAL(openat)(dirfd, sys.c_str(), flags, mode);
  }
  return REAL(openat)(dirfd, path, flags, mode);
}

VELA_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return openat(dirfd, path, flags, mode);
}

VELA_EXPORT int close(int fd) {
  if (!IsFake(fd)) return REAL(close)(fd);
  std::unique_lock<std::mutex> lock(g_mu);
  auto it = g_handles.find(fd);
  if (it == g_handles.end()) {
    lock.unlock();
    return REAL(close)(fd);
  }
  auto h = it->second;
  h->closed = true;
  if (h->streaming) {
    h->streaming = false;
    StatsOf(*h).streaming--;
  }
  StopProducer(h, lock);
  FreeBuffers(*h);
  g_handles.erase(fd);
  MarkFake(fd, false);
  StatsOf(*h).closes++;
  StatsOf(*h).open_fds--;
  g_cv.notify_all();
  lock.unlock();
  return REAL(close)(fd);
}

VELA_EXPORT int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!IsFake(fd)) return REAL(ioctl)(fd, request, arg);
  std::unique_lock<std::mutex> lock(g_mu);
  auto it = g_handles.find(fd);
  if (it == g_handles.end()) return Fail(EBADF);
  auto h = it->second;
  return DoIoctl(h, request, arg, lock);
}

VELA_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) __THROW {
  if (t_own_mapping || !IsFake(fd)) return REAL(mmap)(addr, length, prot, flags, fd, offset);
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_handles.find(fd);
  if (it == g_handles.end()) return (errno = EBADF), MAP_FAILED;
  Handle& h = *it->second;
  if (!Alive(h)) return (errno = ENODEV), MAP_FAILED;
  if (h.buffer_count == 0 || offset < 0 || h.buffer_length == 0 ||
      offset % static_cast<off_t>(h.buffer_length) != 0 ||
      offset / static_cast<off_t>(h.buffer_length) >= h.buffer_count || length > h.buffer_length)
    return (errno = EINVAL), MAP_FAILED;
  void* p = REAL(mmap)(addr, length, prot, flags, h.memfd, offset);
  if (p != MAP_FAILED) {
    g_mappings.push_back({reinterpret_cast<uintptr_t>(p), length, h.node, h.epoch});
    TrackMappingStart(reinterpret_cast<uintptr_t>(p));
    StatsOf(h).live_mappings++;
  }
  return p;
}

VELA_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) __THROW {
  return mmap(addr, length, prot, flags, fd, offset);
}

VELA_EXPORT int munmap(void* addr, size_t length) __THROW {
  if (t_own_mapping) return REAL(munmap)(addr, length);
  if (ForgetMappingStart(reinterpret_cast<uintptr_t>(addr))) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = std::find_if(g_mappings.begin(), g_mappings.end(), [&](const Mapping& m) {
      return m.start == reinterpret_cast<uintptr_t>(addr);
    });
    if (it != g_mappings.end()) {
      if (it->epoch == g_epoch) g_devices[it->node].stats.live_mappings--;
      g_mappings.erase(it);
    }
  }
  return REAL(munmap)(addr, length);
}

VELA_EXPORT ssize_t read(int fd, void* buf, size_t count) {
  if (!IsFake(fd)) return REAL(read)(fd, buf, count);
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_handles.find(fd);
  // Frames come by streaming I/O only; a gone device answers ENODEV.
  return Fail(it != g_handles.end() && !Alive(*it->second) ? ENODEV : EINVAL);
}

VELA_EXPORT int access(const char* path, int mode) __THROW {
  int node = NodeOfPath(path);
  if (node >= 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    return node < kMaxNodes && g_devices[node].present ? 0 : Fail(ENOENT);
  }
  std::string sys;
  if (SysPath(path, &sys)) return REAL(access)(sys.c_str(), mode);
  return REAL(access)(path, mode);
}

VELA_EXPORT DIR* opendir(const char* path) {
  std::string sys;
  if (SysPath(path, &sys)) return REAL(opendir)(sys.c_str());
  return REAL(opendir)(path);
}

VELA_EXPORT FILE* fopen(const char* path, const char* mode) {
  std::string sys;
  if (SysPath(path, &sys)) return REAL(fopen)(sys.c_str(), mode);
  return REAL(fopen)(path, mode);
}

VELA_EXPORT FILE* fopen64(const char* path, const char* mode) {
  std::string sys;
  if (SysPath(path, &sys)) return REAL(fopen64)(sys.c_str(), mode);
  return REAL(fopen64)(path, mode);
}

// ---- Knobs ------------------------------------------------------------------

VELA_EXPORT int vela_fake_v4l2_loaded(void) { return 1; }

VELA_EXPORT void vela_fake_v4l2_reset(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (Device& d : std::span(g_devices, kMaxNodes)) {
    int generation = d.generation + 1;
    d = Device{};
    d.generation = generation;
  }
  for (auto& [fd, h] : g_handles) {
    uint64_t wake = kDeadWake;
    (void)!write(fd, &wake, sizeof(wake));
  }
  // Descriptors still open (dead now) no longer count.
  g_epoch++;
  g_cv.notify_all();
}

VELA_EXPORT int vela_fake_v4l2_add(int node, const VelaFakeV4l2Device* cfg) {
  if (node < 0 || node >= kMaxNodes || !cfg || !cfg->card || !cfg->bus_info) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Device& d = g_devices[node];
  if (d.present) return -1;
  d.card = cfg->card;
  d.bus_info = cfg->bus_info;
  d.driver = cfg->driver ? cfg->driver : "uvcvideo";
  uint32_t mask = cfg->formats ? cfg->formats
                               : (VELA_FAKE_V4L2_YUYV | VELA_FAKE_V4L2_I420 | VELA_FAKE_V4L2_MJPEG);
  d.fourccs.clear();
  if (mask & VELA_FAKE_V4L2_MJPEG) d.fourccs.push_back(V4L2_PIX_FMT_MJPEG);
  if (mask & VELA_FAKE_V4L2_YUYV) d.fourccs.push_back(V4L2_PIX_FMT_YUYV);
  if (mask & VELA_FAKE_V4L2_I420) d.fourccs.push_back(V4L2_PIX_FMT_YUV420);
  d.formats = mask;
  d.sizes.clear();
  for (int i = 0; cfg->sizes && i < cfg->size_count; ++i) {
    auto s = cfg->sizes[i];
    if (s.width < 16 || s.height < 16 || s.width % 2 || s.height % 2 || s.width > 8192 ||
        s.height > 8192)
      return -1;
    d.sizes.push_back(s);
  }
  if (d.sizes.empty()) d.sizes = {{320, 240}, {640, 480}, {1280, 720}};
  d.max_fps = cfg->max_fps > 0 ? cfg->max_fps : 30;
  // Tells two devices' pictures apart on the far end.
  if (cfg->counter_base) d.counter = cfg->counter_base;
  d.metadata = cfg->metadata_node != 0;
  d.stall = false;
  d.open_errno = 0;
  d.present = true;
  d.generation++;
  return 0;
}

VELA_EXPORT int vela_fake_v4l2_set_stall(int node, int stalled) {
  if (node < 0 || node >= kMaxNodes) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  g_devices[node].stall = stalled != 0;
  g_cv.notify_all();
  return 0;
}

VELA_EXPORT int vela_fake_v4l2_set_open_errno(int node, int errno_value) {
  if (node < 0 || node >= kMaxNodes || errno_value < 0) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  g_devices[node].open_errno = errno_value;
  return 0;
}

VELA_EXPORT int vela_fake_v4l2_unplug(int node) {
  if (node < 0 || node >= kMaxNodes) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Device& d = g_devices[node];
  if (!d.present) return -1;
  d.present = false;
  d.generation++;
  // Like the kernel: waiters wake and select reports the node readable.
  for (auto& [fd, h] : g_handles) {
    if (h->node != node) continue;
    uint64_t wake = kDeadWake;
    (void)!write(fd, &wake, sizeof(wake));
  }
  g_cv.notify_all();
  return 0;
}

VELA_EXPORT int vela_fake_v4l2_replug(int node) {
  if (node < 0 || node >= kMaxNodes) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  Device& d = g_devices[node];
  if (d.present || d.card.empty()) return -1;
  d.present = true;
  return 0;
}

VELA_EXPORT int vela_fake_v4l2_counters(int node, VelaFakeV4l2Counters* out) {
  if (node < 0 || node >= kMaxNodes || !out) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  *out = g_devices[node].stats;
  return 0;
}

VELA_EXPORT int vela_fake_v4l2_wait_frames(int node, uint64_t frames, int timeout_ms) {
  if (node < 0 || node >= kMaxNodes) return -1;
  std::unique_lock<std::mutex> lock(g_mu);
  bool ok = g_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return g_devices[node].stats.frames >= frames; });
  return ok ? 0 : -1;
}
