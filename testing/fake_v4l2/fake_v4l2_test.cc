// The fake camera proven two ways: raw V4L2 calls as a driver's client makes
// them, and the release's V4L2 capture module over the same nodes.
#include "testing/fake_v4l2/fake_v4l2.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "modules/video_capture/video_capture.h"
#include "modules/video_capture/video_capture_factory.h"
#include "third_party/libyuv/include/libyuv/convert.h"
#include "third_party/libyuv/include/libyuv/scale.h"
#include "third_party/libyuv/include/libyuv/video_common.h"

namespace vela::testing {
namespace {

using namespace std::chrono_literals;

// Builds a device description with every field not named here zeroed; tests set metadata_node or
// counter_base on the result afterwards. The struct only holds the caller's pointers for the
// strings and the size list, so those must outlive its use.
VelaFakeV4l2Device Cam(const char* card, const char* bus, uint32_t formats = 0,
                       const VelaFakeV4l2Size* sizes = nullptr, int size_count = 0, int fps = 0) {
  VelaFakeV4l2Device d{};
  d.card = card;
  d.bus_info = bus;
  d.formats = formats;
  d.sizes = sizes;
  d.size_count = size_count;
  d.max_fps = fps;
  return d;
}

// Uses EXPECT because gtest's ASSERT macros only compile in functions that return void. A failed
// lookup is therefore reported, and the test goes on with whatever the struct holds.
VelaFakeV4l2Counters Counters(int node) {
  VelaFakeV4l2Counters c{};
  EXPECT_EQ(vela_fake_v4l2_counters(node, &c), 0);
  return c;
}

// The count includes the entries "." and ".." and the descriptor opendir itself uses. These are
// the same on each call, so only the difference between two calls means anything.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

// Decodes a frame of the given fourcc through libyuv, as a capture module would.
FakeCameraPattern DecodeRaw(const uint8_t* data, size_t size, uint32_t fourcc, int w, int h) {
  auto i420 = webrtc::I420Buffer::Create(w, h);
  // V4L2 and libyuv name the same layouts with different codes. Whatever is neither YUYV nor MJPEG
  // is read as I420.
  uint32_t yuv_fourcc = fourcc == V4L2_PIX_FMT_YUYV    ? libyuv::FOURCC_YUY2
                        : fourcc == V4L2_PIX_FMT_MJPEG ? libyuv::FOURCC_MJPG
                                                       : libyuv::FOURCC_I420;
  int rc = libyuv::ConvertToI420(data, size, i420->MutableDataY(), i420->StrideY(),
                                 i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(),
                                 i420->StrideV(), 0, 0, w, h, w, h, libyuv::kRotate0, yuv_fourcc);
  // A frame that cannot be converted gives a default-constructed pattern and no error code, so
  // callers have to look at the pattern as well as at Frame::error.
  if (rc != 0) return {};
  return DecodeFakeCameraFrame(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(),
                               i420->DataV(), i420->StrideV(), w, h);
}

// A client of one node: format, four mapped buffers, streaming.
class RawCamera {
 public:
  // A failed open leaves fd_ at -1, which tests see through fd() or as a false from Start. With
  // O_NONBLOCK, VIDIOC_DQBUF returns an error instead of waiting when no frame is ready, so the
  // waiting is left to the select in Next.
  explicit RawCamera(int node, int flags = O_RDWR | O_NONBLOCK) {
    fd_ = open(("/dev/video" + std::to_string(node)).c_str(), flags);
  }
  ~RawCamera() { Close(); }
  int fd() const { return fd_; }

  // Can be called more than once: the list is emptied and fd_ set to -1, so the destructor finds
  // nothing left after an explicit call. It sends no STREAMOFF, which leaves it to the close of
  // the descriptor to end the stream.
  void Close() {
    for (auto& b : buffers_) munmap(b.first, b.second);
    buffers_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // S_FMT, S_PARM, REQBUFS, mmap, QBUF, STREAMON; false on the first failure.
  bool Start(uint32_t fourcc, int w, int h, int fps) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    if (ioctl(fd_, VIDIOC_S_FMT, &f) < 0) return false;
    // The driver writes the size it granted back into f, and that may differ from the one asked
    // for. Next decodes with this copy, not with the caller's width and height.
    format_ = f;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // V4L2 takes the time per frame as a fraction of a second, so 30 fps is 1/30.
    p.parm.capture.timeperframe = {1, static_cast<uint32_t>(fps)};
    if (ioctl(fd_, VIDIOC_S_PARM, &p) < 0) return false;
    v4l2_requestbuffers r{};
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    r.count = 4;
    if (ioctl(fd_, VIDIOC_REQBUFS, &r) < 0) return false;
    // REQBUFS writes the number of buffers granted into r.count, so the loop runs to that and not
    // to the 4 requested.
    for (uint32_t i = 0; i < r.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (ioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return false;
      void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (p == MAP_FAILED) return false;
      // Recorded before the buffer is queued, so that Close unmaps it even if a later step fails.
      // Pushing in index order also makes the position in buffers_ equal the V4L2 index, which
      // Next relies on.
      buffers_.emplace_back(p, b.length);
      if (ioctl(fd_, VIDIOC_QBUF, &b) < 0) return false;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Streaming starts only once all buffers are queued, so the device has somewhere to put its
    // first frames.
    return ioctl(fd_, VIDIOC_STREAMON, &type) == 0;
  }

  struct Frame {
    // Zero means a frame was dequeued; the other fields are filled only then.
    int error = 0;  // errno of a failed wait or VIDIOC_DQBUF; ETIMEDOUT
    FakeCameraPattern pattern;
    uint32_t sequence = 0, bytesused = 0;
    std::vector<uint8_t> bytes;
  };

  // Waits (select) for one frame, decodes it and gives the buffer back.
  Frame Next(std::chrono::milliseconds timeout = 1000ms) {
    Frame out;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    // The whole timeout first goes into microseconds and is then split, because tv_usec has to
    // stay below one million: 1000 ms becomes 1000000, then 1 s and 0 us.
    timeval tv{0, static_cast<suseconds_t>(timeout.count() * 1000)};
    tv.tv_sec = tv.tv_usec / 1000000;
    tv.tv_usec %= 1000000;
    int n = select(fd_ + 1, &set, nullptr, nullptr, &tv);
    // select returns 0 on a timeout and sets no errno, so ETIMEDOUT is supplied here. A negative
    // result carries its own errno.
    if (n <= 0) {
      out.error = n == 0 ? ETIMEDOUT : errno;
      return out;
    }
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    // A readable descriptor does not prove that there is a frame. After an unplug select also
    // returns at once, and it is this call that reports ENODEV. No buffer was taken, so none has
    // to be given back.
    if (ioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
      out.error = errno;
      return out;
    }
    auto* data = static_cast<uint8_t*>(buffers_.at(b.index).first);
    // The bytes are copied, and the pattern decoded below, while the client still owns the buffer.
    // Once QBUF hands it back, the device may overwrite it at any time.
    out.bytes.assign(data, data + b.bytesused);
    out.sequence = b.sequence;
    out.bytesused = b.bytesused;
    out.pattern = DecodeRaw(data, b.bytesused, format_.fmt.pix.pixelformat, format_.fmt.pix.width,
                            format_.fmt.pix.height);
    ioctl(fd_, VIDIOC_QBUF, &b);
    return out;
  }

 private:
  int fd_ = -1;
  v4l2_format format_{};
  // Address and length of each mapping, at the position of its V4L2 buffer index.
  std::vector<std::pair<void*, size_t>> buffers_;
};

// The shim's devices and counters belong to the process, not to a test, so they are reset both
// before and after each one. A fatal failure in SetUp skips the test body, so nothing runs against
// real nodes when the shim is not loaded. Cameras local to a test body are already closed when
// TearDown resets.
class FakeV4l2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
    vela_fake_v4l2_reset();
  }
  void TearDown() override { vela_fake_v4l2_reset(); }
};

// ---- Pattern -----------------------------------------------------------------

TEST(FakeCameraPatternTest, ReadsBackAfterScalingAndRejectsDamage) {
  // Each case draws a 640x480 frame, damages it if asked, scales it and reads it back. Damage is
  // done before scaling, but the damaged cases keep the size, so only the damage can make them
  // fail.
  constexpr int kW = 640, kH = 480;
  struct Case {
    const char* name;
    uint32_t counter;
    int out_w, out_h;
    int damage;  // 0 none, 1 counter band bit flipped, 2 bars of another frame, 3 U/V swapped
    bool valid, chroma_ok;
  } cases[] = {
      {"same size", 1234, 640, 480, 0, true, true},
      {"down to 320x180", 0xbeef, 320, 180, 0, true, true},
      {"up to 1280x720", 65535, 1280, 720, 0, true, true},
      {"down to 176x144", 7, 176, 144, 0, true, true},
      {"flipped counter bit", 1234, 640, 480, 1, false, true},
      {"bars of the next frame", 1234, 640, 480, 2, false, true},
      {"U and V swapped", 1234, 640, 480, 3, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = webrtc::I420Buffer::Create(kW, kH);
    RenderFakeCameraFrame(c.counter, kW, kH, src->MutableDataY(), src->StrideY(),
                          src->MutableDataU(), src->StrideU(), src->MutableDataV(), src->StrideV());
    if (c.damage == 1) {
      // Cell 15 (lowest bit) of the first band: invert it.
      for (int y = 0; y < kH / 10; ++y)
        for (int x = kW - kW / 16; x < kW; ++x) {
          uint8_t& p = src->MutableDataY()[y * src->StrideY() + x];
          // Counter 1234 is even, so its lowest cell turns from dark to bright and the first band
          // reads 1235. The inverted band still belongs to 1234; the two XOR to 0xfffe instead of
          // 0xffff, and valid turns false.
          p = p > 128 ? 16 : 235;
        }
    } else if (c.damage == 2) {
      auto next = webrtc::I420Buffer::Create(kW, kH);
      RenderFakeCameraFrame(c.counter + 1, kW, kH, next->MutableDataY(), next->StrideY(),
                            next->MutableDataU(), next->StrideU(), next->MutableDataV(),
                            next->StrideV());
      // Copies only the luma rows below both counter bands, from row 96 on. The counter still
      // reads 1234 with a shift of 2/8, while the bars have the 3/8 of 1235. Each sample is then
      // at least 30 levels off, beyond the tolerance of 14. The chroma planes are untouched, so
      // chroma_ok stays true.
      for (int y = 2 * (kH / 10); y < kH; ++y)
        memcpy(src->MutableDataY() + y * src->StrideY(), next->DataY() + y * next->StrideY(), kW);
    }
    auto out = webrtc::I420Buffer::Create(c.out_w, c.out_h);
    libyuv::I420Scale(src->DataY(), src->StrideY(), src->DataU(), src->StrideU(), src->DataV(),
                      src->StrideV(), kW, kH, out->MutableDataY(), out->StrideY(),
                      out->MutableDataU(), out->StrideU(), out->MutableDataV(), out->StrideV(),
                      c.out_w, c.out_h, libyuv::kFilterBilinear);
    const bool swap = c.damage == 3;
    // Swapping the planes puts 170 where 90 is expected, and the reverse, 80 apart against a
    // tolerance of 25. The counter and the bars are luma only, so the frame still counts as valid.
    auto p = DecodeFakeCameraFrame(out->DataY(), out->StrideY(), swap ? out->DataV() : out->DataU(),
                                   out->StrideU(), swap ? out->DataU() : out->DataV(),
                                   out->StrideV(), c.out_w, c.out_h);
    EXPECT_EQ(p.valid, c.valid);
    EXPECT_EQ(p.chroma_ok, c.chroma_ok);
    if (c.valid) {
      EXPECT_EQ(p.counter, c.counter & 0xffff);
    }
  }
}

// ---- Raw V4L2 ------------------------------------------------------------------

TEST_F(FakeV4l2Test, EnumeratesConfiguredNodesOnly) {
  // The metadata node shares card and bus with the first camera, and the third device shares only
  // the card. Node number 2 is left out, so a lookup by position instead of by number would show
  // up.
  auto a = Cam("Cam A", "usb-0000:00:14.0-1");
  auto meta = Cam("Cam A", "usb-0000:00:14.0-1");
  meta.metadata_node = 1;
  auto dup = Cam("Cam A", "usb-0000:00:14.0-2");
  ASSERT_EQ(vela_fake_v4l2_add(0, &a), 0);
  ASSERT_EQ(vela_fake_v4l2_add(1, &meta), 0);
  ASSERT_EQ(vela_fake_v4l2_add(3, &dup), 0);
  EXPECT_EQ(vela_fake_v4l2_add(3, &dup), -1) << "a present node is not replaced";
  EXPECT_EQ(vela_fake_v4l2_add(64, &dup), -1);

  struct Node {
    int n;
    const char* card;
    const char* bus;
    bool capture;
  } nodes[] = {{0, "Cam A", "usb-0000:00:14.0-1", true},
               {1, "Cam A", "usb-0000:00:14.0-1", false},
               {3, "Cam A", "usb-0000:00:14.0-2", true}};
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.n);
    std::string path = "/dev/video" + std::to_string(node.n);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    ASSERT_EQ(ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(cap.card), node.card);
    EXPECT_STREQ(reinterpret_cast<char*>(cap.bus_info), node.bus);
    // device_caps describes the opened node alone, while the capabilities field covers the whole
    // physical device. Only the former tells a metadata node from its capture sibling.
    EXPECT_EQ((cap.device_caps & V4L2_CAP_VIDEO_CAPTURE) != 0, node.capture);
    EXPECT_EQ(close(fd), 0);
  }
  // A gap between present nodes, a number past the last one, one that vela_fake_v4l2_add refuses,
  // and a name with a trailing letter, which must not be taken for node 0.
  for (const char* missing : {"/dev/video2", "/dev/video4", "/dev/video64", "/dev/video0x"}) {
    SCOPED_TRACE(missing);
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(open(missing, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
  }

  // readdir promises no order, so the names are compared as a set.
  std::set<std::string> listed;
  DIR* dir = opendir("/sys/class/video4linux");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') listed.insert(e->d_name);
  closedir(dir);
  EXPECT_EQ(listed, (std::set<std::string>{"video0", "video1", "video3"}));
  FILE* name = fopen("/sys/class/video4linux/video3/name", "r");
  ASSERT_NE(name, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof(line), name), nullptr);
  fclose(name);
  // The name attribute ends in a newline, as sysfs files do, and fgets keeps it.
  EXPECT_STREQ(line, "Cam A\n");
  // The loop opened node 0 once; the access call and the directory listing must not count as
  // opens.
  EXPECT_EQ(Counters(0).opens, 1u);
  EXPECT_EQ(Counters(0).open_fds, 0);
}

TEST_F(FakeV4l2Test, NegotiatesFormatsSizesAndRates) {
  const VelaFakeV4l2Size sizes[] = {{640, 480}, {1280, 720}};
  auto d = Cam("Cam", "usb-1", VELA_FAKE_V4L2_YUYV | VELA_FAKE_V4L2_MJPEG, sizes, 2, 30);
  ASSERT_EQ(vela_fake_v4l2_add(0, &d), 0);
  int fd = open("/dev/video0", O_RDWR);
  ASSERT_GE(fd, 0);

  std::vector<uint32_t> formats;
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // V4L2 lists formats by a rising index and ends the list with EINVAL. The loop stops on any
  // error, so the errno check after it tells a proper end from another failure.
  while (ioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0) {
    formats.push_back(desc.pixelformat);
    desc.index++;
  }
  EXPECT_EQ(errno, EINVAL);
  // The mask passed to Cam is a set of bits without order; MJPEG before YUYV is the order the shim
  // itself lists them in.
  EXPECT_EQ(formats, (std::vector<uint32_t>{V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}));

  std::vector<std::pair<uint32_t, uint32_t>> framesizes;
  v4l2_frmsizeenum fs{};
  fs.pixel_format = V4L2_PIX_FMT_YUYV;
  while (ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0) {
    framesizes.emplace_back(fs.discrete.width, fs.discrete.height);
    fs.index++;
  }
  EXPECT_EQ(framesizes, (std::vector<std::pair<uint32_t, uint32_t>>{{640, 480}, {1280, 720}}));

  // For rows with rc -1 the output columns are not looked at. YUYV takes two bytes a pixel, so
  // 640x480 needs 614400. For MJPEG, whose frames vary in length, sizeimage is the room to
  // reserve, and the same two bytes a pixel are expected.
  struct Try {
    uint32_t fourcc;
    uint32_t w, h;
    int rc;
    uint32_t out_w, out_h, sizeimage;
  } tries[] = {
      {V4L2_PIX_FMT_YUYV, 640, 480, 0, 640, 480, 640 * 480 * 2},
      {V4L2_PIX_FMT_YUYV, 650, 490, 0, 640, 480, 640 * 480 * 2},  // snaps to the nearest
      {V4L2_PIX_FMT_MJPEG, 1920, 1080, 0, 1280, 720, 1280 * 720 * 2},
      {V4L2_PIX_FMT_YUV420, 640, 480, -1, 0, 0, 0},  // not offered by this camera
      {V4L2_PIX_FMT_UYVY, 640, 480, -1, 0, 0, 0},
  };
  for (const auto& t : tries) {
    SCOPED_TRACE(t.w);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = t.fourcc;
    f.fmt.pix.width = t.w;
    f.fmt.pix.height = t.h;
    ASSERT_EQ(ioctl(fd, VIDIOC_TRY_FMT, &f), t.rc);
    if (t.rc < 0) {
      EXPECT_EQ(errno, EINVAL);
      continue;
    }
    EXPECT_EQ(f.fmt.pix.width, t.out_w);
    EXPECT_EQ(f.fmt.pix.height, t.out_h);
    EXPECT_EQ(f.fmt.pix.sizeimage, t.sizeimage);
  }

  // The device was added with a maximum of 30 fps, so 60 is cut to 30, while slower rates are
  // granted as asked.
  struct Rate {
    uint32_t requested, granted;
  } rates[] = {{60, 30}, {15, 15}, {1, 1}};
  for (const auto& r : rates) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // G_PARM fills the structure first, so S_PARM gets back the device's own values with only the
    // interval changed.
    ASSERT_EQ(ioctl(fd, VIDIOC_G_PARM, &p), 0);
    EXPECT_TRUE(p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);
    p.parm.capture.timeperframe = {1, r.requested};
    ASSERT_EQ(ioctl(fd, VIDIOC_S_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, r.granted);
  }
  int unknown = 0;
  EXPECT_EQ(ioctl(fd, VIDIOC_G_INPUT, &unknown), -1);
  // ENOTTY is how V4L2 reports an ioctl the device does not implement, as opposed to EINVAL for
  // bad arguments.
  EXPECT_EQ(errno, ENOTTY);
  close(fd);
}

TEST_F(FakeV4l2Test, StreamsCountedPatternInEachFormat) {
  struct Case {
    const char* name;
    uint32_t mask, fourcc;
  } cases[] = {{"YUYV", VELA_FAKE_V4L2_YUYV, V4L2_PIX_FMT_YUYV},
               {"I420", VELA_FAKE_V4L2_I420, V4L2_PIX_FMT_YUV420},
               {"MJPEG", VELA_FAKE_V4L2_MJPEG, V4L2_PIX_FMT_MJPEG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds node 0 anew, and adding a node that is present fails, so the previous one has
    // to go first. Its RawCamera was already closed at the end of the last pass.
    vela_fake_v4l2_reset();
    auto d = Cam("Cam", "usb-1", c.mask);
    ASSERT_EQ(vela_fake_v4l2_add(0, &d), 0);
    RawCamera cam(0);
    ASSERT_GE(cam.fd(), 0);
    ASSERT_TRUE(cam.Start(c.fourcc, 320, 240, 30));
    EXPECT_EQ(Counters(0).streaming, 1);
    EXPECT_EQ(Counters(0).live_mappings, 4);
    std::vector<uint32_t> counters;
    for (int i = 0; i < 8; ++i) {
      auto f = cam.Next();
      ASSERT_EQ(f.error, 0);
      ASSERT_TRUE(f.pattern.valid) << "frame " << i;
      EXPECT_TRUE(f.pattern.chroma_ok);
      // This holds because the device has no counter_base and was just started, so both numbers
      // begin at 0.
      EXPECT_EQ(f.pattern.counter, f.sequence);
      counters.push_back(f.pattern.counter);
      if (c.fourcc == V4L2_PIX_FMT_MJPEG) {
        ASSERT_GE(f.bytes.size(), 4u);
        // A JPEG image starts with the marker bytes ff d8. Compressed frames have no fixed length,
        // so this replaces the size check made for the raw formats.
        EXPECT_EQ(f.bytes[0], 0xff);
        EXPECT_EQ(f.bytes[1], 0xd8);
      } else {
        // At 320x240 YUYV is 153600 bytes and I420, with its quarter-size chroma planes, 115200.
        EXPECT_EQ(f.bytesused, c.fourcc == V4L2_PIX_FMT_YUYV ? 320u * 240 * 2 : 320u * 240 * 3 / 2);
      }
    }
    // The client returns every buffer at once, so none is skipped.
    for (size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], counters[i - 1] + 1);
    EXPECT_EQ(Counters(0).frames, 8u);
    EXPECT_EQ(Counters(0).pixelformat, c.fourcc);
  }
}

// The shim maps its own buffers where the process sees it, so a sanitizer's
// runtime learns of them and forgets what the address held before. Here the
// address held a region another thread wrote (a thread still running, in no
// order with the frame thread), unmapped behind the runtime's back by a raw
// system call as a finished thread's stack goes, and the shim's buffers take
// its place. Mapped past the runtime, they kept that thread's writes in
// their shadow, and ThreadSanitizer reported the frame thread's first fill
// as racing with them.
TEST_F(FakeV4l2Test, BuffersAtAFreedAddressCarryNoneOfItsPastAccesses) {
  constexpr int kW = 320, kH = 240, kBuffers = 4;  // as RawCamera::Start asks
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Each buffer is rounded up to whole pages by itself: 115200 bytes take 29 pages of 4096, or
  // 118784, and four of them 475136. The region has to match this exactly for the range check
  // below to succeed.
  const size_t length = (kW * kH * 3 / 2 + page - 1) / page * page * kBuffers;
  auto d = Cam("Cam", "usb-1", VELA_FAKE_V4L2_I420);
  ASSERT_EQ(vela_fake_v4l2_add(0, &d), 0);
  // Relaxed only: nothing orders the writer with the threads after it. It
  // waits until the case ends.
  struct Writer {
    std::atomic<void*> region{nullptr};
    std::atomic<bool> release{false};
    std::thread thread;
    // Joins on every way out, a failed ASSERT included. Destroying a thread that is still joinable
    // would end the process, and the lambda uses this object by reference.
    ~Writer() {
      release.store(true, std::memory_order_relaxed);
      if (thread.joinable()) thread.join();
    }
  } writer;
  writer.thread = std::thread([&writer, length] {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) memset(p, 0x5a, length);
    // Null means not ready yet. A failed mapping is stored too, and as MAP_FAILED is not null the
    // wait below ends and the assertion reports it.
    writer.region.store(p, std::memory_order_relaxed);
    while (!writer.release.load(std::memory_order_relaxed)) std::this_thread::sleep_for(1ms);
  });
  void* freed = nullptr;
  while ((freed = writer.region.load(std::memory_order_relaxed)) == nullptr) std::this_thread::sleep_for(1ms);
  ASSERT_NE(freed, MAP_FAILED);
  // Leaves a hole of exactly the buffers' size. Another mapping made between here and Start could
  // take it, and the reuse check would then fail.
  ASSERT_EQ(syscall(SYS_munmap, freed, length), 0);

  RawCamera cam(0);
  ASSERT_GE(cam.fd(), 0);
  ASSERT_TRUE(cam.Start(V4L2_PIX_FMT_YUV420, kW, kH, 30));
  // The shim's mapping of its four buffers starts where the region did.
  char range[64];
  // Lines of /proc/self/maps begin with start and end in hex, followed by a space. Including that
  // space makes the match cover the whole end address, not just its first digits.
  snprintf(range, sizeof(range), "%lx-%lx ", reinterpret_cast<unsigned long>(freed),
           reinterpret_cast<unsigned long>(freed) + length);
  std::ifstream maps("/proc/self/maps");
  bool reused = false;
  for (std::string line; std::getline(maps, line);)
    reused = reused || (line.rfind(range, 0) == 0 && line.find("vela_fake_v4l2") != std::string::npos);
  EXPECT_TRUE(reused) << "no buffers at " << range;
  // Taking frames makes the frame thread write into the reused pages, which is the access
  // ThreadSanitizer would report.
  for (int i = 0; i < 3; ++i) {
    auto f = cam.Next();
    ASSERT_EQ(f.error, 0);
    EXPECT_TRUE(f.pattern.valid) << "frame " << i;
  }
}

// Two devices with counter bases far apart: each frame's counter tells its
// device.
TEST_F(FakeV4l2Test, CounterBaseStartsEachDevicesCounter) {
  auto a = Cam("Cam A", "usb-1", VELA_FAKE_V4L2_I420);
  auto b = Cam("Cam B", "usb-2", VELA_FAKE_V4L2_I420);
  b.counter_base = 20000;
  ASSERT_EQ(vela_fake_v4l2_add(0, &a), 0);
  ASSERT_EQ(vela_fake_v4l2_add(1, &b), 0);
  // The cameras run one after the other, each closed at the end of its pass. The first frame has
  // to carry the base itself, so node 1 gives 20000, 20001 and 20002.
  for (const auto& [node, base] : {std::pair{0, 0u}, std::pair{1, 20000u}}) {
    SCOPED_TRACE(node);
    RawCamera cam(node);
    ASSERT_GE(cam.fd(), 0);
    ASSERT_TRUE(cam.Start(V4L2_PIX_FMT_YUV420, 320, 240, 30));
    for (uint32_t i = 0; i < 3; ++i) {
      auto f = cam.Next();
      ASSERT_EQ(f.error, 0);
      ASSERT_TRUE(f.pattern.valid);
      EXPECT_EQ(f.pattern.counter, base + i);
    }
  }
}

TEST_F(FakeV4l2Test, ServesTheNegotiatedRate) {
  auto d = Cam("Cam", "usb-1", VELA_FAKE_V4L2_I420);
  ASSERT_EQ(vela_fake_v4l2_add(0, &d), 0);
  RawCamera cam(0);
  ASSERT_TRUE(cam.Start(V4L2_PIX_FMT_YUV420, 320, 240, 10));
  // The first frame is taken before the clock starts, so the time needed to start streaming is not
  // measured.
  ASSERT_EQ(cam.Next().error, 0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(cam.Next().error, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Ten frames at 10 fps take about one second. The lower bound allows for a frame that was
  // already on its way when the clock started, the upper one for a busy machine.
  EXPECT_GT(seconds, 0.85);
  EXPECT_LT(seconds, 1.6);
  EXPECT_EQ(Counters(0).fps, 10);
}

TEST_F(FakeV4l2Test, StallHoldsFramesUntilLifted) {
  auto d = Cam("Cam", "usb-1", VELA_FAKE_V4L2_I420);
  ASSERT_EQ(vela_fake_v4l2_add(0, &d), 0);
  RawCamera cam(0);
  ASSERT_TRUE(cam.Start(V4L2_PIX_FMT_YUV420, 320, 240, 30));
  ASSERT_EQ(cam.Next().error, 0);
  ASSERT_EQ(vela_fake_v4l2_set_stall(0, 1), 0);
  // A frame filled just before the stall may still be waiting.
  while (cam.Next(50ms).error == 0) {
  }
  // The loop above ends on any error, so this wait confirms the stall itself: 300 ms is nine frame
  // periods at 30 fps, and it must end in a timeout rather than another failure.
  EXPECT_EQ(cam.Next(300ms).error, ETIMEDOUT);
  ASSERT_EQ(vela_fake_v4l2_set_stall(0, 0), 0);
  auto f = cam.Next();
  EXPECT_EQ(f.error, 0);
  EXPECT_TRUE(f.pattern.valid);
}

TEST_F(FakeV4l2Test, OpenFailureKnob) {
  auto d = Cam("Cam", "usb-1");
  ASSERT_EQ(vela_fake_v4l2_add(0, &d), 0);
  ASSERT_EQ(vela_fake_v4l2_set_open_errno(0, EBUSY), 0);
  errno = 0;
  EXPECT_EQ(open("/dev/video0", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  // A refused open is counted apart from the successful ones, so opens still matches the
  // descriptors that were really handed out.
  EXPECT_EQ(Counters(0).failed_opens, 1u);
  EXPECT_EQ(Counters(0).opens, 0u);
  // Zero lifts the failure, and the next open succeeds without adding the device again.
  ASSERT_EQ(vela_fake_v4l2_set_open_errno(0, 0), 0);
  RawCamera cam(0);
  EXPECT_GE(cam.fd(), 0);
  EXPECT_EQ(Counters(0).opens, 1u);
}

TEST_F(FakeV4l2Test, UnplugWhileStreamingThenReplug) {
  auto d = Cam("Cam", "usb-1", VELA_FAKE_V4L2_I420);
  ASSERT_EQ(vela_fake_v4l2_add(0, &d), 0);
  RawCamera old_cam(0);
  ASSERT_TRUE(old_cam.Start(V4L2_PIX_FMT_YUV420, 320, 240, 30));
  ASSERT_EQ(old_cam.Next().error, 0);

  ASSERT_EQ(vela_fake_v4l2_unplug(0), 0);
  // The descriptor turns readable and every call on it fails with ENODEV.
  auto f = old_cam.Next(200ms);
  // ENODEV must come from the very first wait, so a frame that was filled but not yet taken at the
  // unplug is not delivered.
  EXPECT_EQ(f.error, ENODEV);
  v4l2_capability cap{};
  EXPECT_EQ(ioctl(old_cam.fd(), VIDIOC_QUERYCAP, &cap), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, old_cam.fd(), 0), MAP_FAILED);
  EXPECT_EQ(errno, ENODEV);
  char byte;
  EXPECT_EQ(read(old_cam.fd(), &byte, 1), -1);
  EXPECT_EQ(errno, ENODEV);
  // Its stream stops at once, and the node stays readable.
  const auto streamoff_start = std::chrono::steady_clock::now();
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(ioctl(old_cam.fd(), VIDIOC_STREAMOFF, &type), -1);
  EXPECT_EQ(errno, ENODEV);
  // Although the call fails, the stream must have ended by the time it returns, without waiting
  // for another frame; the streaming counter below confirms it.
  EXPECT_LT(std::chrono::steady_clock::now() - streamoff_start, 50ms);
  EXPECT_EQ(Counters(0).streaming, 0);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(old_cam.fd(), &readable);
  // A zero timeout makes select poll, so the result shows the state now and not something that
  // happens later.
  timeval no_wait{};
  EXPECT_EQ(select(old_cam.fd() + 1, &readable, nullptr, nullptr, &no_wait), 1);
  // The node is gone.
  EXPECT_EQ(open("/dev/video0", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(access("/dev/video0", F_OK), 0);
  EXPECT_EQ(access("/sys/class/video4linux/video0", F_OK), -1);

  ASSERT_EQ(vela_fake_v4l2_replug(0), 0);
  EXPECT_EQ(access("/sys/class/video4linux/video0", F_OK), 0);
  RawCamera new_cam(0);
  ASSERT_TRUE(new_cam.Start(V4L2_PIX_FMT_YUV420, 320, 240, 30));
  auto g = new_cam.Next();
  EXPECT_EQ(g.error, 0);
  EXPECT_TRUE(g.pattern.valid);
  EXPECT_EQ(ioctl(old_cam.fd(), VIDIOC_QUERYCAP, &cap), -1) << "old descriptors stay dead";
  // The dead descriptor still counts as open next to the new one until its owner closes it.
  EXPECT_EQ(Counters(0).open_fds, 2);
  // Closing the old camera unmaps buffers of a device that was unplugged in between. These must
  // come off live_mappings as well, or the last check would not reach 0.
  old_cam.Close();
  new_cam.Close();
  auto c = Counters(0);
  EXPECT_EQ(c.open_fds, 0);
  EXPECT_EQ(c.streaming, 0);
  EXPECT_EQ(c.live_mappings, 0);
}

TEST_F(FakeV4l2Test, TwentyCyclesLeaveTheCameraClosed) {
  auto d = Cam("Cam", "usb-1", VELA_FAKE_V4L2_YUYV);
  ASSERT_EQ(vela_fake_v4l2_add(0, &d), 0);
  // Taken after the device is added, so whatever that opened is already part of the baseline.
  const int fds_before = OpenFds();
  for (int i = 0; i < 20; ++i) {
    RawCamera cam(0);
    ASSERT_TRUE(cam.Start(V4L2_PIX_FMT_YUYV, 320, 240, 30));
    ASSERT_EQ(cam.Next().error, 0);
    // Odd passes stop the stream explicitly and even ones only close the camera, so both ways of
    // ending have to leave the counters balanced.
    if (i % 2) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      EXPECT_EQ(ioctl(cam.fd(), VIDIOC_STREAMOFF, &type), 0);
      EXPECT_EQ(Counters(0).streaming, 0);
    }
  }
  auto c = Counters(0);
  EXPECT_EQ(c.opens, 20u);
  EXPECT_EQ(c.closes, 20u);
  EXPECT_EQ(c.stream_ons, 20u);
  EXPECT_EQ(c.open_fds, 0);
  EXPECT_EQ(c.streaming, 0);
  EXPECT_EQ(c.live_mappings, 0);
  // The shim's counters cover only the camera descriptors; this check covers every descriptor in
  // the process.
  EXPECT_EQ(OpenFds(), fds_before);
}

// ---- The release's capture module over the shim ------------------------------

class FrameCollector : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Runs on whichever thread delivers the frame. Decoding happens before the lock is taken, so a
  // test waiting in WaitFor or copying in frames() is not held up by it.
  void OnFrame(const webrtc::VideoFrame& frame) override {
    auto i420 = frame.video_frame_buffer()->ToI420();
    auto p = DecodeFakeCameraFrame(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(),
                                   i420->DataV(), i420->StrideV(), i420->width(), i420->height());
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back({frame.width(), frame.height(), p});
    cv_.notify_all();
  }
  struct Seen {
    int width, height;
    FakeCameraPattern pattern;
  };
  // Counts all frames since the collector was made, as none are ever removed, so a second call
  // with the same n returns at once. It returns false on a timeout.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }
  // Returns a copy, which the caller can walk while more frames arrive.
  std::vector<Seen> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> frames_;
};

TEST_F(FakeV4l2Test, ReleaseDeviceInfoListsCaptureNodes) {
  // The 1000x500 entry is not among the sizes the capture module probes, so node 0 reports 3 sizes
  // in 2 formats, 6 capabilities and not 8.
  const VelaFakeV4l2Size sizes[] = {{320, 240}, {640, 480}, {1280, 720}, {1000, 500}};
  auto a = Cam("Cam", "usb-a", VELA_FAKE_V4L2_YUYV | VELA_FAKE_V4L2_MJPEG, sizes, 4);
  auto meta = Cam("Cam", "usb-a");
  meta.metadata_node = 1;
  auto b = Cam("Cam", "usb-b", VELA_FAKE_V4L2_I420, sizes, 2);
  auto v = Cam("Virtual Camera", "platform:v4l2loopback-000", VELA_FAKE_V4L2_YUYV, sizes, 1);
  ASSERT_EQ(vela_fake_v4l2_add(0, &a), 0);
  ASSERT_EQ(vela_fake_v4l2_add(1, &meta), 0);
  ASSERT_EQ(vela_fake_v4l2_add(2, &b), 0);
  ASSERT_EQ(vela_fake_v4l2_add(5, &v), 0);

  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> info(
      webrtc::VideoCaptureFactory::CreateDeviceInfo());
  ASSERT_TRUE(info);
  // Four nodes were added, but the metadata node offers no capture and is not listed. Later
  // devices move up, so index 1 is node 2 and index 2 is node 5.
  ASSERT_EQ(info->NumberOfDevices(), 3u);
  struct Listed {
    const char* name;
    const char* id;
    int capabilities;  // sizes of the release's probe list times formats
  } listed[] = {{"Cam", "usb-a", 3 * 2}, {"Cam", "usb-b", 2}, {"Virtual Camera",
                                                                "platform:v4l2loopback-000", 1}};
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    char name[256] = {}, id[256] = {};
    ASSERT_EQ(info->GetDeviceName(i, name, sizeof(name), id, sizeof(id)), 0);
    EXPECT_STREQ(name, listed[i].name);
    // Two entries share the name "Cam"; the bus string is what tells them apart, and it is the id
    // the module is created by.
    EXPECT_STREQ(id, listed[i].id);
    EXPECT_EQ(info->NumberOfCapabilities(id), listed[i].capabilities);
  }
  webrtc::VideoCaptureCapability cap;
  // Index 1 is the second of the two sizes node 2 offers, in its only format.
  ASSERT_EQ(info->GetCapability("usb-b", 1, cap), 0);
  EXPECT_EQ(cap.width, 640);
  EXPECT_EQ(cap.height, 480);
  EXPECT_EQ(cap.videoType, webrtc::VideoType::kI420);
  EXPECT_EQ(info->NumberOfCapabilities("usb-missing"), -1);
  // The capability probe (patched member) closes every node it walks past,
  // the metadata node too (the release's left one open per probe).
  for (int node : {0, 1, 2, 5}) EXPECT_EQ(Counters(node).open_fds, 0) << node;
}

TEST_F(FakeV4l2Test, ReleaseModuleCapturesByUniqueId) {
  // The last case passes no format mask and expects I420 to be picked. The other cases offer a
  // single format, so the module must take that one even though I420 is requested.
  struct Case {
    const char* name;
    uint32_t mask, fourcc;
  } cases[] = {{"I420", VELA_FAKE_V4L2_I420, V4L2_PIX_FMT_YUV420},
               {"YUYV", VELA_FAKE_V4L2_YUYV, V4L2_PIX_FMT_YUYV},
               {"MJPEG", VELA_FAKE_V4L2_MJPEG, V4L2_PIX_FMT_MJPEG},
               {"all: I420 preferred at VGA", 0, V4L2_PIX_FMT_YUV420}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vela_fake_v4l2_reset();
    auto other = Cam("Other", "usb-other");
    auto d = Cam("Cam", "usb-cam", c.mask);
    ASSERT_EQ(vela_fake_v4l2_add(0, &other), 0);
    ASSERT_EQ(vela_fake_v4l2_add(1, &d), 0);
    auto module = webrtc::VideoCaptureFactory::Create("usb-cam");
    ASSERT_TRUE(module);
    FrameCollector sink;
    module->RegisterCaptureDataCallback(&sink);
    webrtc::VideoCaptureCapability want;
    want.width = 640;
    want.height = 480;
    want.maxFPS = 30;
    want.videoType = webrtc::VideoType::kI420;
    ASSERT_EQ(module->StartCapture(want), 0);
    EXPECT_EQ(Counters(1).streaming, 1);
    // Finding the id may mean opening node 0 as well. Comparing opens with closes leaves the
    // number of such probes free and only requires that each has ended.
    EXPECT_EQ(Counters(0).opens, Counters(0).closes) << "only the matching node stays open";
    ASSERT_TRUE(sink.WaitFor(10));
    EXPECT_EQ(module->StopCapture(), 0);
    // The sink is declared after the module and is destroyed first, so the module has to let go of
    // it before the scope ends.
    module->DeRegisterCaptureDataCallback();
    // Read after the stop on purpose: the format and rate of the last stream remain readable,
    // while the stream, descriptors and mappings must all be gone.
    auto counters = Counters(1);
    EXPECT_EQ(counters.pixelformat, c.fourcc);
    EXPECT_EQ(counters.fps, 30);
    EXPECT_EQ(counters.streaming, 0);
    EXPECT_EQ(counters.open_fds, 0);
    EXPECT_EQ(counters.live_mappings, 0);
    auto frames = sink.frames();
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].width, 640);
      EXPECT_EQ(frames[i].height, 480);
      ASSERT_TRUE(frames[i].pattern.valid);
      EXPECT_TRUE(frames[i].pattern.chroma_ok);
      if (i) {
        // Only a rising counter is required, not steps of one, as the module may miss a frame when
        // it returns buffers late. A repeated or reordered frame still fails.
        EXPECT_GT(frames[i].pattern.counter, frames[i - 1].pattern.counter);
      }
    }
  }
}

TEST_F(FakeV4l2Test, ReleaseModuleAfterUnplugAndReplug) {
  auto d = Cam("Cam", "usb-cam", VELA_FAKE_V4L2_I420);
  ASSERT_EQ(vela_fake_v4l2_add(0, &d), 0);
  webrtc::VideoCaptureCapability want;
  want.width = 320;
  want.height = 240;
  want.maxFPS = 30;
  {
    auto module = webrtc::VideoCaptureFactory::Create("usb-cam");
    ASSERT_TRUE(module);
    FrameCollector sink;
    module->RegisterCaptureDataCallback(&sink);
    ASSERT_EQ(module->StartCapture(want), 0);
    ASSERT_TRUE(sink.WaitFor(3));
    ASSERT_EQ(vela_fake_v4l2_unplug(0), 0);
    // Gives a frame already in delivery time to arrive, so that it falls into the count taken
    // next. The 300 ms after it would hold about nine more frames at 30 fps if the camera were
    // still running.
    std::this_thread::sleep_for(100ms);
    size_t after_unplug = sink.frames().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.frames().size(), after_unplug) << "no frame from a gone camera";
    EXPECT_FALSE(webrtc::VideoCaptureFactory::Create("usb-cam")) << "not listed while unplugged";
    // The stop of a gone camera's module lets go of its descriptor at once.
    const auto stop_start = std::chrono::steady_clock::now();
    EXPECT_EQ(module->StopCapture(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 150ms);
    EXPECT_EQ(Counters(0).open_fds, 0);
    module->DeRegisterCaptureDataCallback();
  }
  EXPECT_EQ(Counters(0).open_fds, 0);
  ASSERT_EQ(vela_fake_v4l2_replug(0), 0);
  // A new module is created after the replug, since the earlier one held a descriptor that stays
  // dead.
  auto module = webrtc::VideoCaptureFactory::Create("usb-cam");
  ASSERT_TRUE(module);
  FrameCollector sink;
  module->RegisterCaptureDataCallback(&sink);
  ASSERT_EQ(module->StartCapture(want), 0);
  // EXPECT lets the test go on after a timeout, so the module is still stopped and the sink
  // deregistered before both are destroyed.
  EXPECT_TRUE(sink.WaitFor(3));
  module->StopCapture();
  module->DeRegisterCaptureDataCallback();
  EXPECT_EQ(Counters(0).open_fds, 0);
}

}  // namespace
}  // namespace vela::testing
