// Test support: a fake V4L2 camera rig. libvela_fake_v4l2.so interposes the
// C library's open/open64/openat, close, ioctl, mmap/mmap64, munmap, read,
// access, opendir and fopen so that /dev/videoN nodes (and their entries under
// /sys/class/video4linux) are served from the devices configured here; every
// other path and descriptor goes to the real C library. A test binary gets
// the shim through vela_fake_v4l2_test(<target>) (testing/fake_v4l2/
// CMakeLists.txt), which links it ahead of the C library so it wins symbol
// lookup exactly as an LD_PRELOAD would, also under ASan/TSan.
//
// A streaming node serves a moving pattern at the negotiated rate: two bands
// carrying a 16-bit frame counter and its complement in big cells, then
// eight grey bars shifted each frame. The pattern is coarse enough to survive
// scaling and a lossy codec; DecodeFakeCameraFrame reads it back on the far
// end. Formats: YUYV, YUV420 (I420) and MJPEG (libjpeg).
//
// Knobs (the vela_fake_v4l2_* C functions) may be called from any thread,
// before or while a node is open or streaming:
//   - add devices at chosen node numbers, card names and bus infos (the bus
//     info is the unique id the release's capture module matches; duplicate
//     cards allowed), format mask, sizes, highest rate, capture or metadata
//     node;
//   - stall (the node streams but produces no frame), open failure (open of
//     the node answers -1 with a chosen errno);
//   - unplug (the node vanishes: open gives ENOENT, every open descriptor
//     answers ENODEV to ioctl/mmap/read and select reports it readable, as
//     the kernel does) and replug (the node comes back; old descriptors stay
//     dead);
//   - counters per node: opens, failed opens, closes, descriptors open,
//     streaming descriptors, frames served, live mappings.
//
// Results: 0 success, -1 failure (unknown node, bad argument).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Format mask bits.
#define VELA_FAKE_V4L2_YUYV 1u
#define VELA_FAKE_V4L2_I420 2u
#define VELA_FAKE_V4L2_MJPEG 4u

typedef struct VelaFakeV4l2Size {
  int width;
  int height;
} VelaFakeV4l2Size;

typedef struct VelaFakeV4l2Device {
  const char* card;                // VIDIOC_QUERYCAP card (at most 31 bytes)
  const char* bus_info;            // VIDIOC_QUERYCAP bus_info = unique id
  uint32_t formats;                // 0: YUYV | I420 | MJPEG
  const VelaFakeV4l2Size* sizes;   // null: 320x240, 640x480, 1280x720
  int size_count;
  int max_fps;                     // 0: 30
  int metadata_node;               // 1: a node without V4L2_CAP_VIDEO_CAPTURE
  const char* driver;              // VIDIOC_QUERYCAP driver; null: "uvcvideo"
  uint32_t counter_base;           // first frame's pattern counter; 0 keeps the node's
} VelaFakeV4l2Device;

typedef struct VelaFakeV4l2Counters {
  uint64_t opens;         // successful opens of the node
  uint64_t failed_opens;  // opens refused by the open-failure knob
  uint64_t closes;
  int open_fds;           // descriptors of the node now open
  int streaming;          // descriptors now streaming
  int live_mappings;      // buffer mappings not yet unmapped
  uint64_t frames;        // frames handed out by VIDIOC_DQBUF
  uint64_t stream_ons;
  uint32_t width;         // format of the last VIDIOC_S_FMT
  uint32_t height;
  uint32_t pixelformat;
  int fps;                // rate of the last stream
} VelaFakeV4l2Counters;

// 1 when the shim is the one serving /dev/video*.
int vela_fake_v4l2_loaded(void);
// Removes every device and clears counters; descriptors still open turn
// dead and no longer count.
void vela_fake_v4l2_reset(void);
// Adds (or replaces, when absent or unplugged) /dev/video<node>, 0 <= node < 64.
int vela_fake_v4l2_add(int node, const VelaFakeV4l2Device* device);
int vela_fake_v4l2_set_stall(int node, int stalled);
// errno_value 0 lets opens succeed again.
int vela_fake_v4l2_set_open_errno(int node, int errno_value);
int vela_fake_v4l2_unplug(int node);
int vela_fake_v4l2_replug(int node);
int vela_fake_v4l2_counters(int node, VelaFakeV4l2Counters* out);
// Waits until the node has served at least `frames` frames; 0 or -1 on time-out.
int vela_fake_v4l2_wait_frames(int node, uint64_t frames, int timeout_ms);

#ifdef __cplusplus
}  // extern "C"

namespace vela::testing {

// Draws frame `counter` of the pattern into I420 planes (even width/height).
void RenderFakeCameraFrame(uint32_t counter, int width, int height, uint8_t* y, int stride_y,
                           uint8_t* u, int stride_u, uint8_t* v, int stride_v);

struct FakeCameraPattern {
  bool valid = false;     // counter bands agree and all eight bars sit where expected
  uint32_t counter = 0;   // 16-bit frame counter
  int bars_matched = 0;   // of 8
  bool chroma_ok = false; // U/V of the bars match (only when planes were given)
};

// Reads the pattern back from I420 planes of any size (after scaling or a
// lossy codec). u/v may be null to skip the chroma check.
FakeCameraPattern DecodeFakeCameraFrame(const uint8_t* y, int stride_y, const uint8_t* u,
                                        int stride_u, const uint8_t* v, int stride_v, int width,
                                        int height);

}  // namespace vela::testing
#endif
