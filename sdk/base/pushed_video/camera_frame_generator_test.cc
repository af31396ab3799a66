// The camera frame generator over a scripted camera, and the frame generator
// factory's thread, creation and destruction.
#include "sdk/base/pushed_video/camera_frame_generator.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "api/video/i420_buffer.h"
#include "rtc_base/time_utils.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/base/pushed_video/frame_generator_factory.h"
#if VELA_HAVE_FAKE_V4L2
#include "testing/fake_v4l2/fake_v4l2.h"
#endif

namespace zuv::base {
namespace {

using vela::media::testing::LogCapture;

// Hands its sink to the test; notes where it was started and stopped.
struct CameraLog {
  // Lets a test act as the camera by calling OnFrame on it; null before Start and again after
  // Stop. The log has to outlive the generator, whose destructor makes the camera write here.
  std::atomic<rtc::VideoSinkInterface<webrtc::VideoFrame>*> sink{nullptr};
  // Plain fields, written in Start and read by the tests only after the generator was started or
  // created.
  int width = 0, height = 0, fps = 0;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> started_on_factory_thread{false};
  std::atomic<bool> stopped_on_factory_thread{false};
};

// Delivers nothing by itself. It has no Stop in a destructor, so the stop count shows exactly the
// calls the generator made.
class ScriptedCamera : public GeneratorCamera {
 public:
  explicit ScriptedCamera(CameraLog* log) : log_(log) {}
  int Start(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, int width, int height, int fps) override {
    log_->sink = sink;
    log_->width = width;
    log_->height = height;
    log_->fps = fps;
    ++log_->starts;
    rtc::MessageThread* factory = FrameGeneratorThread();
    // Without a factory thread the pointer is null and the flag stays false, so the camera also
    // works in tests that build the generator directly.
    log_->started_on_factory_thread = factory && factory->IsCurrent();
    return 0;
  }
  void Stop() override {
    log_->sink = nullptr;
    ++log_->stops;
    rtc::MessageThread* factory = FrameGeneratorThread();
    log_->stopped_on_factory_thread = factory && factory->IsCurrent();
  }

 private:
  CameraLog* log_;
};

// The id "missing" stands for a camera that cannot be opened; other ids give a scripted camera
// writing to the given log. The log is captured by pointer and is not owned.
GeneratorCameraOpener OpenerFor(CameraLog* log) {
  return [log](const std::string& id, const MvxConfigPtr&) -> std::unique_ptr<GeneratorCamera> {
    if (id == "missing") return nullptr;
    return std::make_unique<ScriptedCamera>(log);
  };
}

// A frame whose planes have padded strides and a recognisable pattern.
webrtc::VideoFrame PatternFrame(int width, int height, uint8_t seed) {
  const int cw = (width + 1) / 2;
  // For a width of 640 the strides are 656 for Y and 328 for chroma. A copy that took whole rows
  // by stride would carry padding into the output and fail the comparison with PackedPattern.
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height, width + 16, cw + 8, cw + 8);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) buffer->MutableDataY()[r * buffer->StrideY() + c] = uint8_t(seed + r + c);
  for (int r = 0; r < (height + 1) / 2; ++r)
    for (int c = 0; c < cw; ++c) {
      // U changes by row and V by column, with different seed factors, so swapped planes or a
      // wrong chroma stride show up in the bytes. Sums beyond 255 wrap, in the same way as in
      // PackedPattern.
      buffer->MutableDataU()[r * buffer->StrideU() + c] = uint8_t(seed * 3 + r);
      buffer->MutableDataV()[r * buffer->StrideV() + c] = uint8_t(seed * 5 + c);
    }
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(1000).build();
}

// The packed bytes a consumer should get for PatternFrame.
std::vector<uint8_t> PackedPattern(int width, int height, uint8_t seed) {
  // Must follow the formulas of PatternFrame exactly; only the padding is left out, and the planes
  // come in the order Y, U, V.
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  std::vector<uint8_t> out;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) out.push_back(uint8_t(seed + r + c));
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) out.push_back(uint8_t(seed * 3 + r));
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) out.push_back(uint8_t(seed * 5 + c));
  return out;
}

TEST(I420FrameSizeTest, YPlusTwoRoundedUpChromaPlanes) {
  // 641x481 is 308321 luma bytes plus twice 321 * 241, together 463043. 1x1 still needs one byte
  // in each plane, hence 3. A zero or negative side gives 0.
  const struct {
    int w, h;
    uint32_t size;
  } cases[] = {{640, 480, 460800}, {3, 3, 17}, {1, 1, 3}, {641, 481, 463043}, {0, 480, 0}, {-2, 2, 0}};
  for (const auto& c : cases) EXPECT_EQ(I420FrameSize(c.w, c.h), c.size) << c.w << "x" << c.h;
}

// One table for the generator's queue and pull edge cases.
TEST(CameraFrameGeneratorTest, QueueAndPullEdgeCases) {
  struct Case {
    const char* name;
    int fps;
    int config_width, config_height;
    int frame_width, frame_height;
    int pushed;
    size_t queued_after;      // frames left after the pushes
    uint32_t next_size;       // first GetNextFrameSize
    int capacity_delta;       // capacity = size + delta
    uint32_t copied;          // GenerateNextFrame's answer
  };
  // The expectations follow from the bound of fps / 3. Ten pushes at 30 fps fit exactly, and the
  // eleventh leaves only itself. At 2 fps the bound is 0, so three pushes leave one frame. The
  // rows whose frame differs from the configured size expect the frame's own size: 320x240 gives
  // 115200 although 640x480 was asked for.
  const Case cases[] = {
      {"fps 30 holds 10", 30, 640, 480, 64, 48, 10, 10, I420FrameSize(64, 48), 0, I420FrameSize(64, 48)},
      {"fps 30, 11th empties", 30, 640, 480, 64, 48, 11, 1, I420FrameSize(64, 48), 0, I420FrameSize(64, 48)},
      {"fps 2 keeps the newest", 2, 640, 480, 64, 48, 3, 1, I420FrameSize(64, 48), 0, I420FrameSize(64, 48)},
      {"odd size 641x481", 30, 641, 481, 641, 481, 1, 1, 463043, 0, 463043},
      {"frame smaller than configured", 30, 640, 480, 320, 240, 1, 1, 115200, 0, 115200},
      {"frame larger than configured", 30, 320, 240, 640, 360, 1, 1, 345600, 0, 345600},
      {"capacity one short", 30, 64, 48, 64, 48, 1, 1, I420FrameSize(64, 48), -1, 0},
      {"empty queue", 30, 64, 48, 64, 48, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraLog log;
    // With a null thread the destructor skips Invoke and stops the camera on the test's own
    // thread. The log is declared first and so is destroyed after the generator.
    CameraFrameGenerator generator(nullptr, "cam0", c.config_width, c.config_height, c.fps, nullptr, OpenerFor(&log));
    ASSERT_EQ(generator.Start(), 0);
    ASSERT_NE(log.sink.load(), nullptr);
    EXPECT_EQ(log.width, c.config_width);
    EXPECT_EQ(log.fps, c.fps);
    // Reports the configured geometry whatever arrives.
    EXPECT_EQ(generator.GetWidth(), c.config_width);
    EXPECT_EQ(generator.GetStride(), c.config_width);
    EXPECT_EQ(generator.GetHeight(), c.config_height);
    EXPECT_EQ(generator.GetFps(), c.fps);
    EXPECT_EQ(generator.GetType(), 2);
    EXPECT_EQ(generator.GetRotation(), 0);
    {
      LogCapture warnings(rtc::LS_WARNING);
      // The push index is the pattern's seed, which lets the checks below tell which frame
      // survived.
      for (int i = 0; i < c.pushed; ++i)
        log.sink.load()->OnFrame(PatternFrame(c.frame_width, c.frame_height, static_cast<uint8_t>(i)));
      EXPECT_EQ(generator.queued(), c.queued_after);
      EXPECT_EQ(generator.pushed(), c.pushed);
      // Ten pushes at 30 fps do not exceed the bound and so are not checked for a warning. A
      // single push cannot warn, because the queue is still empty when it arrives.
      if (c.pushed > c.fps / 3 && c.pushed > 1) {
        EXPECT_GE(warnings.Count("video frame list is overstock, size="), 1u);
      }
    }
    uint8_t unused = 0;
    EXPECT_EQ(generator.GenerateNextFrame(&unused, 1), 0u);  // nothing taken yet
    const uint32_t size = generator.GetNextFrameSize();
    EXPECT_EQ(size, c.next_size);
    // The empty queue row ends here, as there is no frame to copy or count.
    if (size == 0) continue;
    // The oldest frame still queued.
    const uint8_t seed = static_cast<uint8_t>(c.pushed - static_cast<int>(c.queued_after));
    // One row passes a delta of -1: a 64x48 frame needs 4608 bytes and is offered 4607, which must
    // be refused.
    const uint32_t capacity = size + c.capacity_delta;
    // The 64 extra bytes act as a guard area; the fill value shows whether anything was written
    // past the picture or after a refusal.
    std::vector<uint8_t> out(size + 64, 0xA5);
    EXPECT_EQ(generator.GenerateNextFrame(out.data(), capacity), c.copied);
    if (c.copied == 0) {
      EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), static_cast<long>(out.size()));  // nothing written
    } else {
      const std::vector<uint8_t> expected = PackedPattern(c.frame_width, c.frame_height, seed);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
      EXPECT_EQ(out[size], 0xA5);  // not one byte beyond
    }
    // Only GetNextFrameSize counts a frame as taken, so the row with the refused copy also ends at
    // 1.
    EXPECT_EQ(generator.taken(), 1);
  }
}

// The frame taken by the consumer stays referenced through current_, so the pool has to supply
// other buffers for the frames that follow. Reusing its buffer would change the bytes between the
// two copies.
TEST(CameraFrameGeneratorTest, ReleasedFrameBuffersAreNotOverwrittenWhileHeld) {
  CameraLog log;
  CameraFrameGenerator generator(nullptr, "cam0", 32, 16, 30, nullptr, OpenerFor(&log));
  ASSERT_EQ(generator.Start(), 0);
  log.sink.load()->OnFrame(PatternFrame(32, 16, 1));
  ASSERT_EQ(generator.GetNextFrameSize(), I420FrameSize(32, 16));
  std::vector<uint8_t> first(I420FrameSize(32, 16));
  ASSERT_EQ(generator.GenerateNextFrame(first.data(), first.size()), first.size());
  // More frames arrive while the current one is still held by the consumer.
  for (uint8_t seed = 2; seed < 6; ++seed) log.sink.load()->OnFrame(PatternFrame(32, 16, seed));
  std::vector<uint8_t> again(first.size());
  ASSERT_EQ(generator.GenerateNextFrame(again.data(), again.size()), again.size());
  EXPECT_EQ(again, first);
  // Comparing with the pattern of seed 1 as well rules out that both copies were equally wrong.
  EXPECT_EQ(again, PackedPattern(32, 16, 1));
}

TEST(CameraFrameGeneratorTest, StartFailuresLeaveAGeneratorWithoutFrames) {
  const struct {
    const char* id;
    const char* line;
  } cases[] = {
      {"", "Cannot open video capturer . Please make sure camera ID is correct and it is not in use."},
      {"missing", "init video capturer failed, id=missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    CameraLog log;
    LogCapture errors(rtc::LS_ERROR);
    // The empty id fails before the opener is called, while "missing" reaches the opener and gets
    // null back; each path has its own log line.
    CameraFrameGenerator generator(nullptr, c.id, 64, 48, 30, nullptr, OpenerFor(&log));
    EXPECT_EQ(generator.Start(), -1);
    EXPECT_EQ(errors.Count(c.line), 1u);
    EXPECT_EQ(generator.GetNextFrameSize(), 0u);
    // Neither case got as far as starting a camera.
    EXPECT_EQ(log.starts, 0);
  }
}

// The factory: one thread, generators made, started and destroyed there.
TEST(FrameGeneratorFactoryTest, ThreadCreationAndDestruction) {
  ASSERT_EQ(StopFrameGeneratorThread(), 0);  // no thread: nothing
  EXPECT_EQ(FrameGeneratorThread(), nullptr);
  CameraLog log;
  // Without the factory thread creation answers null, unlike a camera that fails to open, which
  // still gives a generator further down.
  EXPECT_EQ(CreateCameraFrameGenerator("cam0", 64, 48, 30, nullptr, OpenerFor(&log)), nullptr);

  ASSERT_EQ(StartFrameGeneratorThread(), 0);
  rtc::MessageThread* thread = FrameGeneratorThread();
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(StartFrameGeneratorThread(), 0);
  EXPECT_EQ(FrameGeneratorThread(), thread);  // still the one thread

  CameraFrameGenerator* generator = CreateCameraFrameGenerator("cam0", 64, 48, 15, nullptr, OpenerFor(&log));
  ASSERT_NE(generator, nullptr);
  EXPECT_EQ(log.starts, 1);
  EXPECT_TRUE(log.started_on_factory_thread);
  EXPECT_EQ(log.fps, 15);
  // Called on the test's thread, which here plays the camera's delivery thread.
  log.sink.load()->OnFrame(PatternFrame(64, 48, 9));
  EXPECT_EQ(generator->GetNextFrameSize(), I420FrameSize(64, 48));
  DestroyFrameGenerator(generator);
  // The destructor calls StopCamera twice, through Invoke and directly. A count of 1 shows that
  // the second call found the camera already gone.
  EXPECT_EQ(log.stops, 1);
  EXPECT_TRUE(log.stopped_on_factory_thread);
  EXPECT_EQ(log.sink.load(), nullptr);

  // Deleted directly (as an owning pointer does) from another thread: the
  // camera still stops on the factory thread.
  CameraLog direct_log;
  // This thread is not the factory thread, so the destructor takes the Invoke path. Invoke waits
  // for the stop to finish, so the log can be read right after the delete.
  delete CreateCameraFrameGenerator("cam1", 64, 48, 30, nullptr, OpenerFor(&direct_log));
  EXPECT_EQ(direct_log.stops, 1);
  EXPECT_TRUE(direct_log.stopped_on_factory_thread);

  // A failed start still hands out a generator, which yields nothing.
  CameraLog missing_log;
  CameraFrameGenerator* missing = CreateCameraFrameGenerator("missing", 64, 48, 30, nullptr, OpenerFor(&missing_log));
  // A non-null result says only that the generator exists; a camera that could not be opened shows
  // as a next frame size of 0.
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->GetNextFrameSize(), 0u);
  DestroyFrameGenerator(missing);

  // A null generator is accepted and ignored, with the factory thread still running.
  DestroyFrameGenerator(nullptr);
  ASSERT_EQ(StopFrameGeneratorThread(), 0);
  EXPECT_EQ(FrameGeneratorThread(), nullptr);
  ASSERT_EQ(StopFrameGeneratorThread(), 0);
}

// A capturer stand-in for the capturer-backed generator.
class FakeCapturingSource : public CapturingVideoSource {
 public:
  bool IsCapturing() override { return true; }
  // Keeps one sink, the latest; the wants are ignored because the test pushes its frames by hand.
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants&) override {
    sink_ = sink;
  }
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override {
    // Removing a sink other than the current one changes nothing, so the null check at the end of
    // the test proves that the generator removed the very sink it had added.
    if (sink_ == sink) sink_ = nullptr;
  }
  rtc::VideoSinkInterface<webrtc::VideoFrame>* sink_ = nullptr;
};

TEST(FrameGeneratorFactoryTest, VideoFrameGeneratorOnTheCallersThread) {
  EXPECT_EQ(CreateVideoFrameGenerator(nullptr), nullptr);
  // Declared before the generator is made and alive until the test ends, since destroying the
  // generator calls RemoveSink on it.
  FakeCapturingSource capturer;
  VideoFrameGenerator* generator = CreateVideoFrameGenerator(&capturer);
  ASSERT_NE(generator, nullptr);
  EXPECT_EQ(generator->GetNextFrameSize(), 0u);  // subscribes on the first query
  ASSERT_NE(capturer.sink_, nullptr);
  // The subscription has to exist by now: a frame can only be pushed through the sink that the
  // first size query registered.
  capturer.sink_->OnFrame(PatternFrame(32, 16, 4));
  EXPECT_EQ(generator->GetNextFrameSize(), I420FrameSize(32, 16));
  // No factory thread: destroyed here, unsubscribing.
  DestroyFrameGenerator(generator);
  EXPECT_EQ(capturer.sink_, nullptr);
}

#if VELA_HAVE_FAKE_V4L2
// The device camera (the release's capture module by unique id) over the
// fake V4L2 camera: frames pulled carry the camera's pattern with rising
// counters; destruction leaves the node closed.
TEST(CameraFrameGeneratorTest, ReadsTheDeviceCamera) {
  ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
  vela_fake_v4l2_reset();
  VelaFakeV4l2Device device{};
  device.card = "Generator Cam";
  // The same string is passed below as the camera id, which is how the capture module finds this
  // device.
  device.bus_info = "usb-gen-1";
  device.formats = VELA_FAKE_V4L2_I420;
  ASSERT_EQ(vela_fake_v4l2_add(3, &device), 0);
  ASSERT_EQ(StartFrameGeneratorThread(), 0);

  // No opener is given, so the constructor falls back to OpenDeviceGeneratorCamera and the real
  // capture module is used.
  CameraFrameGenerator* generator = CreateCameraFrameGenerator("usb-gen-1", 640, 480, 30, nullptr);
  ASSERT_NE(generator, nullptr);
  ASSERT_EQ(vela_fake_v4l2_wait_frames(3, 5, 5000), 0);
  std::vector<uint32_t> counters;
  std::vector<uint8_t> out(I420FrameSize(640, 480));
  // Bounds the loop if the camera stops delivering; the check for three counters after it then
  // fails instead of the test hanging.
  const int64_t deadline = rtc::TimeMillis() + 5000;
  while (counters.size() < 3 && rtc::TimeMillis() < deadline) {
    const uint32_t size = generator->GetNextFrameSize();
    if (size == 0) {
      // Nothing is queued, so this waits on the fake camera before looking again rather than
      // spinning on the queue.
      vela_fake_v4l2_wait_frames(3, generator->pushed() + 1, 200);
      continue;
    }
    ASSERT_EQ(size, out.size());
    ASSERT_EQ(generator->GenerateNextFrame(out.data(), static_cast<uint32_t>(out.size())), size);
    // At 640x480 the U plane starts at byte 307200 and V 76800 bytes later, at 384000. The strides
    // passed to the decoder equal the plane widths because the output is tightly packed.
    const uint8_t* u = out.data() + 640 * 480;
    const uint8_t* v = u + 320 * 240;
    const vela::testing::FakeCameraPattern pattern =
        vela::testing::DecodeFakeCameraFrame(out.data(), 640, u, 320, v, 320, 640, 480);
    EXPECT_TRUE(pattern.valid);
    EXPECT_TRUE(pattern.chroma_ok);
    counters.push_back(pattern.counter);
  }
  ASSERT_EQ(counters.size(), 3u);
  // The counters must rise but need not be consecutive: when the reader falls behind, a full queue
  // is dropped whole and numbers are skipped.
  EXPECT_LT(counters[0], counters[1]);
  EXPECT_LT(counters[1], counters[2]);
  DestroyFrameGenerator(generator);
  // Read after the generator is destroyed, so open descriptors, streaming or mappings left on the
  // node would show here as non-zero.
  VelaFakeV4l2Counters node{};
  ASSERT_EQ(vela_fake_v4l2_counters(3, &node), 0);
  EXPECT_EQ(node.open_fds, 0);
  EXPECT_EQ(node.streaming, 0);
  EXPECT_EQ(node.live_mappings, 0);

  // An id no camera has: the generator is made and yields nothing.
  LogCapture errors(rtc::LS_ERROR);
  CameraFrameGenerator* missing = CreateCameraFrameGenerator("usb-nobody", 640, 480, 30, nullptr);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(errors.Count("init video capturer failed, id=usb-nobody"), 1u);
  EXPECT_EQ(missing->GetNextFrameSize(), 0u);
  DestroyFrameGenerator(missing);
  ASSERT_EQ(StopFrameGeneratorThread(), 0);
  vela_fake_v4l2_reset();
}
#endif

}  // namespace
}  // namespace zuv::base
