// VideoCapturerImpl frame path: arrival checks and layouts, the limiter, the
// slow-consumer bound, muting, per-sink rotation and mirror, native frames,
// the processing hand-off, delivery stops and the external source.
#include <string.h>

#include <atomic>
#include <thread>

#include "api/video/video_frame.h"
#include "gtest/gtest.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/capture/video_capturer_impl_test_util.h"
#include "sdk/base/video_processing/video_processing.h"
#include "testing/capture_rig/scripted_device_capturer.h"

namespace zuv::base {
namespace {

using testing::DrainThread;
using testing::MakeConfig;
using testing::RecordingRegistry;
using testing::RecordingSink;
using vela::testing::RigLayout;
using vela::testing::ScopedScriptedFactory;

// A configuration without the slow-consumer dropper, whose smoothed ratio
// would drop frames of the tests that are not about it.
MvxConfigPtr NoDropper(bool async = false) {
  MvxConfigPtr c = MakeConfig(async);
  c->WithLock([](vela::media::MvxConfig& m) { m.camera_video_config_.use_capture_dropper = false; });
  return c;
}

struct FrameRig {
  // The default configuration comes from NoDropper, so a test about the dropper has to pass its
  // own. Type 1 takes the camera path, type 2 the screen path with its region crop.
  explicit FrameRig(int type = 1, MvxConfigPtr cfg = NoDropper()) : config(std::move(cfg)) {
    capturer = std::make_unique<VideoCapturerImpl>(nullptr, config);
    capturer->SetStatisticsRegistry(registry);
    EXPECT_EQ(capturer->Open(type, "dev"), 0);
    EXPECT_EQ(capturer->Start(640, 360, 30), 0);
    // Open and Start may leave work on the capture thread when the configuration is async.
    // Draining it first means the factory's last device exists before its pointer is read.
    Settle();
    inner = factory->last();
  }
  // Tests declare their sinks after the rig, so the sinks are destroyed while the capturer is
  // still registered with them. A test must therefore settle before it ends, leaving no frame
  // queued for a sink that is gone.
  ~FrameRig() { capturer.reset(); }
  void Settle() { DrainThread(capturer->capture_thread()); }
  // Blocks the capture thread until the returned flag is set.
  std::shared_ptr<std::atomic<bool>> Stall() {
    // Both flags are shared pointers captured by value, so they stay valid for the posted task
    // whatever the caller does with its copy. The caller must set the returned flag: until then
    // the task loops, and a Settle() would wait behind it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    // Stall returns after the task has reported that it is running. Frames delivered from then on
    // are sure to queue behind it, rather than slipping through before the thread blocks.
    capturer->capture_thread()->PostTask([release, started] {
      started->store(true);
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return release;
  }

  // Declared first so that the scripted factory is in place before the constructor body opens a
  // device and is torn down after the capturer.
  ScopedScriptedFactory factory;
  MvxConfigPtr config;
  std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
  std::unique_ptr<VideoCapturerImpl> capturer;
  // Borrowed, not owned. It is read once after the first Start, and tests go on using it across a
  // later Stop and Start, so they rely on the device object staying the same.
  vela::testing::ScriptedDeviceCapturer* inner = nullptr;
};

// The reference is borrowed from the frame's holder, so the frame must outlive its use. The holder
// is not checked: the frame must carry one with a buffer.
const webrtc::VideoFrameBuffer& BufferOf(const VideoCaptureFrame& frame) {
  return *frame.holder->buffer();
}

// Y, U and V of `frame`'s buffer equal `expected` exactly.
void ExpectSamePixels(const VideoCaptureFrame& frame, const webrtc::I420BufferInterface& expected) {
  // A failed ASSERT leaves this helper but not the test that called it, so callers carry on after
  // a mismatch.
  ASSERT_TRUE(frame.holder && frame.holder->usable());
  rtc::scoped_refptr<webrtc::I420BufferInterface> got = frame.holder->buffer()->ToI420();
  ASSERT_EQ(got->width(), expected.width());
  ASSERT_EQ(got->height(), expected.height());
  for (int y = 0; y < expected.height(); ++y) {
    // Rows are compared one at a time over the visible width, because the two buffers may have
    // different strides and the padding bytes have no defined content.
    ASSERT_EQ(memcmp(got->DataY() + y * got->StrideY(), expected.DataY() + y * expected.StrideY(), expected.width()),
              0)
        << "row " << y;
  }
  // Chroma sizes round up for odd pictures: a 5x3 frame has 3x2 chroma planes, so the last column
  // and row are checked too.
  for (int y = 0; y < expected.ChromaHeight(); ++y) {
    ASSERT_EQ(memcmp(got->DataU() + y * got->StrideU(), expected.DataU() + y * expected.StrideU(),
                     expected.ChromaWidth()),
              0);
    ASSERT_EQ(memcmp(got->DataV() + y * got->StrideV(), expected.DataV() + y * expected.StrideV(),
                     expected.ChromaWidth()),
              0);
  }
}

// A buffer whose every sample differs by position: x + 7y in Y, 100 + x + 3y
// in U, 200 - x - 3y in V.
rtc::scoped_refptr<webrtc::I420Buffer> Gradient(int width, int height) {
  rtc::scoped_refptr<webrtc::I420Buffer> b = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y) {
    // The sum wraps at 256, so values repeat in large pictures. At 6x4 they don't: x stays below
    // the row step of 7, giving 24 distinct values from 0 to 5 + 21 = 26, which lets the
    // orientation tests tell each sample apart.
    for (int x = 0; x < width; ++x) b->MutableDataY()[y * b->StrideY() + x] = uint8_t(x + 7 * y);
  }
  for (int y = 0; y < b->ChromaHeight(); ++y) {
    for (int x = 0; x < b->ChromaWidth(); ++x) {
      b->MutableDataU()[y * b->StrideU() + x] = uint8_t(100 + x + 3 * y);
      b->MutableDataV()[y * b->StrideV() + x] = uint8_t(200 - x - 3 * y);
    }
  }
  return b;
}

// Packed I420 bytes of `b` (Y, then U, then V, no padding).
std::vector<uint8_t> Packed(const webrtc::I420BufferInterface& b) {
  std::vector<uint8_t> bytes;
  // Copying width bytes per row strips the stride padding. A 5x3 picture gives 15 + 6 + 6 = 27
  // bytes.
  for (int y = 0; y < b.height(); ++y) bytes.insert(bytes.end(), b.DataY() + y * b.StrideY(), b.DataY() + y * b.StrideY() + b.width());
  for (const auto& [data, stride] : {std::pair{b.DataU(), b.StrideU()}, std::pair{b.DataV(), b.StrideV()}}) {
    for (int y = 0; y < b.ChromaHeight(); ++y) bytes.insert(bytes.end(), data + y * stride, data + y * stride + b.ChromaWidth());
  }
  return bytes;
}

TEST(VideoCapturerDeliveryTest, LimiterAtTenFpsPassesTheScheduledFrames) {
  FrameRig rig(1, [] {
    MvxConfigPtr c = NoDropper();
    c->WithLock([](vela::media::MvxConfig& m) { m.camera_video_config_.capture_frame_limiter = true; });
    return c;
  }());
  // The sink asks for 10 fps, an interval of 100 ms.
  RecordingSink sink(10);
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  // The limiter goes by the timestamps handed over here, so the six frames can be delivered in one
  // burst without sleeping.
  for (int64_t ts : {0, 50, 100, 150, 200, 250}) rig.inner->DeliverFrame(int(ts), 64, 64, RigLayout::kI420Holder, ts);
  rig.Settle();
  std::vector<int64_t> passed;
  for (const auto& f : sink.frames()) passed.push_back(f.timestamp_ms);
  // The result fits a schedule whose first due time lies half an interval after the first frame:
  // 50, then 150, then 250. The frames at 100 and 200 come before their due time and are counted
  // as dropped under reason 1.
  EXPECT_EQ(passed, (std::vector<int64_t>{0, 50, 150, 250}));
  EXPECT_EQ(rig.registry->dropped(1), 2);
  // A frame two intervals or more away restarts the schedule.
  rig.inner->DeliverFrame(1, 64, 64, RigLayout::kI420Holder, 5000);
  rig.Settle();
  EXPECT_EQ(sink.count(), 5u);
}

TEST(VideoCapturerDeliveryTest, ScreenFramesAndUnlimitedSinksAreNeverLimited) {
  for (int type : {1, 2}) {
    MvxConfigPtr c = NoDropper();
    c->WithLock([](vela::media::MvxConfig& m) { m.camera_video_config_.capture_frame_limiter = true; });
    FrameRig rig(type, c);
    // Each pass removes one condition for limiting: the screen type has a sink asking for 10 fps,
    // the camera type has a sink with no limit (-1). The configuration flag is on in both.
    RecordingSink sink(type == 2 ? 10 : -1);
    rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
    // Six frames 10 ms apart span half of a 100 ms interval, so a limiter that did act would drop
    // most of them and the count would show it.
    for (int i = 0; i < 6; ++i) rig.inner->DeliverFrame(i, 64, 64, RigLayout::kI420Holder, i * 10);
    rig.Settle();
    EXPECT_EQ(sink.count(), 6u) << "type " << type;
    EXPECT_EQ(rig.registry->dropped(1), 0);
  }
}

TEST(VideoCapturerDeliveryTest, StalledCaptureThreadDropsAtArrivalWithABoundedQueue) {
  // Uses MakeConfig directly, not NoDropper, because here the drops at arrival are the subject.
  FrameRig rig(1, MakeConfig(false));
  RecordingSink sink;
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  auto release = rig.Stall();
  constexpr int kFrames = 300;
  // Nothing leaves the queue during this loop, so its bound alone decides how many of the 300
  // frames are kept.
  for (int i = 0; i < kFrames; ++i) rig.inner->DeliverFrame(i, 32, 32, RigLayout::kI420Holder, i);
  release->store(true);
  rig.Settle();
  const int delivered = static_cast<int>(sink.count());
  EXPECT_GT(delivered, 0);
  EXPECT_LE(delivered, 30);  // the queue never held more
  // No frame may vanish uncounted: if 30 were delivered, the registry must show 270 drops under
  // reason 0.
  EXPECT_EQ(delivered + rig.registry->dropped(0), kFrames);
  // Once drained, frames flow again.
  for (int i = 0; i < 3; ++i) {
    // Settling after each frame keeps the queue empty when the next one arrives, so the recovery
    // check is not disturbed by new drops.
    rig.inner->DeliverFrame(i, 32, 32, RigLayout::kI420Holder, 1000 + i);
    rig.Settle();
  }
  EXPECT_EQ(static_cast<int>(sink.count()), delivered + 3);
}

TEST(VideoCapturerDeliveryTest, OddSizesArriveIntactFromRawBytesAndHolders) {
  FrameRig rig;
  RecordingSink sink;
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  // Odd widths and heights expose chroma sizes that are rounded down. The 641x481 case does so at
  // a size where strides and row padding matter as well.
  for (auto [w, h] : {std::pair{5, 3}, std::pair{641, 481}}) {
    rtc::scoped_refptr<webrtc::I420Buffer> source = Gradient(w, h);
    std::vector<uint8_t> packed = Packed(*source);
    VideoCaptureFrame raw;
    raw.type = kCaptureFrameI420;
    raw.data = packed.data();
    raw.width = w;
    raw.height = h;
    rig.inner->DeliverRecord(raw);
    // The frame may still be waiting for the capture thread here. If the capturer had kept the
    // pointer instead of copying, the sink would see 0xee bytes.
    memset(packed.data(), 0xee, packed.size());  // lent for the call only
    VideoCaptureFrame held;
    MakeVideoCaptureFrame(source, held, 0);
    rig.inner->DeliverRecord(held);
    rig.Settle();
    const auto frames = sink.frames();
    // The sink keeps the frames of both sizes, so the second pass holds four. The last two belong
    // to the current size: the raw one first, then the held one, in order of delivery.
    ASSERT_GE(frames.size(), 2u);
    ExpectSamePixels(frames[frames.size() - 2], *source);
    ExpectSamePixels(frames.back(), *source);
    EXPECT_EQ(&BufferOf(frames.back()), source.get());  // a usable holder travels by reference
  }
}

TEST(VideoCapturerDeliveryTest, RgbLayoutsConvertWithHalfWidthChromaStrides) {
  FrameRig rig;
  RecordingSink sink;
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  rig.inner->DeliverFrame(77, 641, 480, RigLayout::kARGB, 1);
  rig.inner->DeliverFrame(78, 640, 360, RigLayout::kBGRA, 2);
  rig.Settle();
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 2u);
  rtc::scoped_refptr<webrtc::I420BufferInterface> argb = frames[0].holder->buffer()->ToI420();
  EXPECT_EQ(argb->width(), 641);
  // 641 pixels need (641 + 1) / 2 = 321 chroma samples per row. Rounding down to 320 would lose
  // the last column.
  EXPECT_EQ(argb->StrideU(), 321);
  EXPECT_EQ(argb->StrideV(), 321);
  EXPECT_EQ(frames[0].type, kCaptureFrameI420);
  // The converted frame must describe itself consistently: type and data pointer refer to the new
  // I420 buffer, not to the RGB bytes that arrived.
  EXPECT_EQ(frames[0].data, argb->DataY());
  EXPECT_EQ(vela::testing::DecodePattern(*argb), 77);
  EXPECT_EQ(vela::testing::DecodePattern(BufferOf(frames[1])), 78);
}

TEST(VideoCapturerDeliveryTest, MalformedFramesAreDroppedAtArrival) {
  FrameRig rig;
  RecordingSink sink;
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  // 16384 bytes, enough for the small cases. The 16385 wide one would need more, so it has to be
  // refused before its pixels are read.
  std::vector<uint8_t> bytes(64 * 64 * 4, 0);
  struct Bad {
    int type;
    int width;
    int height;
    int stride;
    bool data;
  };
  // In order: zero width, negative height, a width of 16385, no data, a stride one byte short of
  // 16 pixels at four bytes (63 against 64), no data with a full stride, and an unknown type.
  for (const Bad& bad : {Bad{1, 0, 10, 0, true}, Bad{1, 10, -2, 0, true}, Bad{1, 16385, 2, 0, true},
                         Bad{1, 16, 16, 0, false}, Bad{2, 16, 16, 63, true}, Bad{3, 16, 16, 16 * 4, false},
                         Bad{9, 16, 16, 64, true}}) {
    VideoCaptureFrame frame;
    frame.type = bad.type;
    frame.width = bad.width;
    frame.height = bad.height;
    frame.stride = bad.stride;
    frame.data = bad.data ? bytes.data() : nullptr;
    rig.inner->DeliverRecord(frame);
  }
  rig.Settle();
  EXPECT_EQ(sink.count(), 0u);
}

TEST(VideoCapturerDeliveryTest, MutedFramesAreBlackAtTheArrivingSize) {
  FrameRig rig;
  RecordingSink sink;
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  rig.capturer->MuteLocalVideo(true);
  rig.inner->DeliverFrame(1, 64, 48, RigLayout::kI420Holder, 1);
  rig.inner->DeliverFrame(2, 33, 17, RigLayout::kARGB, 2);
  // Muting is switched off without settling first, so the two earlier frames may still be queued.
  // They must come out black all the same, which ties the choice to the moment of arrival.
  rig.capturer->MuteLocalVideo(false);
  rig.inner->DeliverFrame(3, 64, 48, RigLayout::kI420Holder, 3);
  rig.Settle();
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    rtc::scoped_refptr<webrtc::I420BufferInterface> b = frames[i].holder->buffer()->ToI420();
    EXPECT_EQ(b->width(), i == 0 ? 64 : 33);
    for (int y = 0; y < b->height(); ++y) {
      // Black is Y 0 with U and V at 128. Zero chroma would show as green, so all three planes are
      // checked, including the rounded-up 17x9 chroma of the 33x17 frame.
      for (int x = 0; x < b->width(); ++x) ASSERT_EQ(b->DataY()[y * b->StrideY() + x], 0);
    }
    for (int y = 0; y < b->ChromaHeight(); ++y) {
      for (int x = 0; x < b->ChromaWidth(); ++x) {
        ASSERT_EQ(b->DataU()[y * b->StrideU() + x], 128);
        ASSERT_EQ(b->DataV()[y * b->StrideV() + x], 128);
      }
    }
  }
  EXPECT_EQ(vela::testing::DecodePattern(BufferOf(frames[2])), 3);
}

struct OrientationCase {
  bool optimize;
  SinkSetting setting;
  int out_width;
  int out_height;
  // The rotation still left for the sink to apply: 0 when the pixels were already turned, 90 when
  // they were not.
  int out_rotation;
  bool mirrored;
};

class OrientationTable : public ::testing::TestWithParam<OrientationCase> {};

// Expected sample of the output at (x, y), from the 6x4 gradient source.
uint8_t ExpectedY(const OrientationCase& c, int x, int y) {
  const int w = 6;
  const int h = 4;
  int sx = x, sy = y;
  // With the optimized pipeline the pixels are not turned and the rotation travels as a tag, so
  // output and source coordinates match.
  if (c.setting.want_rotation == 90 && !c.optimize) {
    // Rotated clockwise: output (x, y) shows source (y, h - 1 - x).
    sx = y;
    sy = h - 1 - x;
  }
  // The mirror acts on the source's x, before the turn. For 90 degrees with mirror, output (0, 0)
  // maps to source (0, 3), then to (5, 3), giving 5 + 21 = 26. Without the mirror it would be 21.
  if (c.setting.mirror) sx = w - 1 - sx;
  return uint8_t(sx + 7 * sy);
}

TEST_P(OrientationTable, EachSinkGetsItsOwnPicture) {
  const OrientationCase& c = GetParam();
  MvxConfigPtr config = NoDropper();
  config->WithLock([&](vela::media::MvxConfig& m) { m.kSdkConfig.video_pipeline_optimize = c.optimize; });
  FrameRig rig(1, config);
  RecordingSink turned;
  RecordingSink plain;
  rig.capturer->AddOrUpdateSink(&turned, c.setting);
  // Both sinks are fed from one frame whose buffer travels by reference. A mirror written in place
  // would therefore show up in this sink's picture too.
  rig.capturer->AddOrUpdateSink(&plain, SinkSetting{});
  rtc::scoped_refptr<webrtc::I420Buffer> source = Gradient(6, 4);
  VideoCaptureFrame frame;
  MakeVideoCaptureFrame(source, frame, 0);
  rig.inner->DeliverRecord(frame);
  rig.Settle();
  ASSERT_EQ(turned.count(), 1u);
  const VideoCaptureFrame out = turned.frames()[0];
  EXPECT_EQ(out.width, c.out_width);
  EXPECT_EQ(out.height, c.out_height);
  EXPECT_EQ(out.rotation, c.out_rotation);
  EXPECT_EQ(out.mirrored, c.mirrored);
  rtc::scoped_refptr<webrtc::I420BufferInterface> b = out.holder->buffer()->ToI420();
  for (int y = 0; y < b->height(); ++y) {
    for (int x = 0; x < b->width(); ++x) {
      ASSERT_EQ(b->DataY()[y * b->StrideY() + x], ExpectedY(c, x, y)) << x << "," << y;
    }
  }
  // The other sink's picture is untouched.
  ExpectSamePixels(plain.frames()[0], *source);
  EXPECT_FALSE(plain.frames()[0].mirrored);
}

// The second row is the one with the optimized pipeline: it keeps 6x4 and reports rotation 90, yet
// its pixels must still be mirrored. The others come out with rotation 0, at 4x6 where a turn was
// asked for.
INSTANTIATE_TEST_SUITE_P(Settings,
                         OrientationTable,
                         ::testing::Values(OrientationCase{false, {90, true}, 4, 6, 0, true},
                                           OrientationCase{true, {90, true}, 6, 4, 90, true},
                                           OrientationCase{false, {0, true}, 6, 4, 0, true},
                                           OrientationCase{false, {90, false}, 4, 6, 0, false}));

TEST(VideoCapturerDeliveryTest, NativeFramesByReferenceOrAsI420Copies) {
  MvxConfigPtr config = NoDropper();
  config->WithLock([](vela::media::MvxConfig& m) { m.kSdkConfig.use_native_framebuffer_pipeline = true; });
  FrameRig rig(1, config);
  // The second argument says whether the sink takes native buffers. It decides between getting the
  // buffer by reference and getting an I420 copy of the same frame.
  RecordingSink native(-1, true);
  RecordingSink copying(-1, false);
  rig.capturer->AddOrUpdateSink(&native, SinkSetting{90, true});
  rig.capturer->AddOrUpdateSink(&copying, SinkSetting{270, false});
  rig.inner->DeliverFrame(9, 64, 48, RigLayout::kNative, 5);
  rig.Settle();
  ASSERT_EQ(native.count(), 1u);
  ASSERT_EQ(copying.count(), 1u);
  const VideoCaptureFrame n = native.frames()[0];
  const VideoCaptureFrame c = copying.frames()[0];
  EXPECT_EQ(n.type, kCaptureFrameNative);
  EXPECT_EQ(n.holder->buffer()->type(), webrtc::VideoFrameBuffer::Type::kNative);
  EXPECT_EQ(n.rotation, 90);
  EXPECT_TRUE(n.mirrored);
  EXPECT_EQ(c.type, kCaptureFrameI420);
  // The copy is converted but not turned: the width stays 64 and the 270 degrees are passed on as
  // a tag. Each sink gets its own rotation from the one frame.
  EXPECT_EQ(c.rotation, 270);
  EXPECT_EQ(c.width, 64);
  EXPECT_EQ(vela::testing::DecodePattern(BufferOf(c)), 9);
}

TEST(VideoCapturerDeliveryTest, MediaEngineSinksGetTheFrame) {
  FrameRig rig;
  struct Sink : rtc::VideoSinkInterface<webrtc::VideoFrame> {
    void OnFrame(const webrtc::VideoFrame& frame) override {
      // OnFrame is called from the delivery side while the test body reads the vectors, so both
      // take the mutex.
      std::lock_guard<std::mutex> lock(mutex);
      numbers.push_back(vela::testing::DecodePattern(*frame.video_frame_buffer()));
      ts.push_back(frame.render_time_ms());
    }
    std::mutex mutex;
    std::vector<int> numbers;
    std::vector<int64_t> ts;
  } sink;
  rig.capturer->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  rig.inner->DeliverFrame(41, 64, 64, RigLayout::kI420Raw, 123);
  rig.Settle();
  rig.capturer->RemoveSink(&sink);
  // Delivered after RemoveSink returned. The lists below must still hold just frame 41 and its
  // time 123.
  rig.inner->DeliverFrame(42, 64, 64, RigLayout::kI420Raw, 124);
  rig.Settle();
  std::lock_guard<std::mutex> lock(sink.mutex);
  EXPECT_EQ(sink.numbers, std::vector<int>{41});
  EXPECT_EQ(sink.ts, std::vector<int64_t>{123});
}

TEST(VideoCapturerDeliveryTest, QueuedFramesReachNoSinkAfterAsyncStopAndFlowAfterStart) {
  FrameRig rig(1, NoDropper(true));
  RecordingSink sink;
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  // In async mode the sink's registration may itself be queued. Draining it before the stall makes
  // sure the zero count below comes from Stop and not from a sink that was never added.
  rig.Settle();
  auto release = rig.Stall();
  for (int i = 0; i < 4; ++i) rig.inner->DeliverFrame(i, 32, 32, RigLayout::kI420Holder, i);
  // Stop must return while the capture thread is still blocked, since the release comes after it.
  // The four frames are queued at this point and have to be discarded once the thread runs again.
  rig.capturer->Stop();
  release->store(true);
  rig.Settle();
  EXPECT_EQ(sink.count(), 0u);
  rig.capturer->Start(640, 360, 30);
  rig.Settle();
  // A new frame passing after the restart shows that the stop discarded old frames without
  // shutting the path for good. The count of 1 also proves that none of the four came through
  // late.
  rig.inner->DeliverFrame(5, 32, 32, RigLayout::kI420Holder, 5);
  rig.Settle();
  EXPECT_EQ(sink.count(), 1u);
}

TEST(VideoCapturerDeliveryTest, AsyncRemoveSinkDeliversNothingOnceItReturns) {
  FrameRig rig(1, NoDropper(true));
  auto sink = std::make_unique<RecordingSink>();
  rig.capturer->AddOrUpdateSink(sink.get(), SinkSetting{});
  rig.Settle();
  auto release = rig.Stall();
  for (int i = 0; i < 4; ++i) rig.inner->DeliverFrame(i, 32, 32, RigLayout::kI420Holder, i);
  // The capture thread is still stalled with four frames queued, so this call can't wait for them
  // to finish. It has to make sure by itself that they won't touch the sink.
  rig.capturer->RemoveSink(sink.get());
  sink.reset();  // the caller may free it now
  release->store(true);
  rig.Settle();
  RecordingSink after;
  rig.capturer->AddOrUpdateSink(&after, SinkSetting{});
  rig.inner->DeliverFrame(9, 32, 32, RigLayout::kI420Holder, 9);
  rig.Settle();
  EXPECT_EQ(after.count(), 1u);
}

// Hands every frame back on a thread of its own, dropping every second one.
class FakeProcessing : public VideoProcessing {
 public:
  // Destroying a std::thread that is still joinable ends the process, and the worker uses this
  // object's members, so it is joined first.
  ~FakeProcessing() override { Join(); }
  int AddOrUpdate(int, const void*) override { return 0; }
  int Remove(int) override { return 0; }
  int Clear() override { return 0; }
  int Process(VideoCaptureFrame&) override { return 0; }
  int Flush() override {
    ++flushes;
    return 0;
  }
  void RegisterCallback(VideoProcessingCallback* cb) override {
    // The worker holds the same mutex while it calls back. Registering null therefore waits for a
    // running completion, and none reaches the old callback afterwards.
    std::lock_guard<std::mutex> lock(mutex);
    callback = cb;
  }
  void RegisterObserver(VideoProcessingObserver*) override {}
  void RegisterFrameObserver(VideoProcessingFrameObserver*) override {}
  int GetBeautyFacePerformance() override { return 0; }
  int GetVideoProcessPerformance(int) override { return 0; }
  int ProcessedI420VideoFrame(int, int, const VideoCaptureFrame&, std::shared_ptr<TaskTrace>) override { return 0; }
  int ProcessedNativeVideoFrame(int, int, const VideoCaptureFrame&, std::shared_ptr<TaskTrace>) override {
    return 0;
  }
  void OnProcessEvent(int) override {}
  void OnEventTracking(const std::string&, int, const std::string&, const std::string&) override {}
  int ProcessI420VideoFrame(const VideoCaptureFrame& frame) override {
    // Counting starts at 0, so the results passed to ProcessCompleted run 0, 1, 0, 1. A result of
    // 1 marks the frame as one to drop.
    const int n = received++;
    // The previous worker must end before the next is assigned, because assigning over a joinable
    // std::thread ends the process. It also keeps the completions in order of arrival.
    Join();
    // The frame is captured by value, since the caller's reference may be gone by the time the
    // worker runs.
    worker = std::thread([this, frame, n] {
      std::lock_guard<std::mutex> lock(mutex);
      // The callback runs with the mutex held, so it must not call RegisterCallback, which would
      // lock the same mutex again.
      if (callback) callback->ProcessCompleted(n % 2, frame);
    });
    return 0;
  }
  int ProcessNativeVideoFrame(const VideoCaptureFrame& frame) override { return ProcessI420VideoFrame(frame); }
  void Join() {
    if (worker.joinable()) worker.join();
  }

  std::mutex mutex;
  VideoProcessingCallback* callback = nullptr;
  std::thread worker;
  std::atomic<int> received{0};
  std::atomic<int> flushes{0};
};

TEST(VideoCapturerDeliveryTest, ProcessingStageSitsBetweenArrivalAndBroadcast) {
  FrameRig rig;
  FakeProcessing processing;
  RecordingSink sink;
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  rig.capturer->RegisteVideoProcessing(&processing);
  ASSERT_NE(processing.callback, nullptr);
  for (int i = 0; i < 4; ++i) {
    rig.inner->DeliverFrame(i, 64, 64, RigLayout::kI420Raw, i);
    // The order matters: the first Settle gets the frame into the processing stage, Join waits for
    // the worker to hand it back, and the second Settle runs whatever that completion queued. The
    // first also ensures that the worker is not being replaced while Join looks at it.
    rig.Settle();
    processing.Join();
    rig.Settle();
  }
  EXPECT_EQ(processing.received.load(), 4);
  std::vector<int> numbers;
  for (const auto& f : sink.frames()) numbers.push_back(vela::testing::DecodePattern(BufferOf(f)));
  EXPECT_EQ(numbers, (std::vector<int>{0, 2}));  // the dropped ones never arrive
  rig.capturer->Stop();
  rig.capturer->Start(640, 360, 30);
  // One Stop and Start pair causes exactly one flush, and nothing before it may have flushed.
  EXPECT_EQ(processing.flushes.load(), 1);
  // The processing object is declared after the rig and so dies before it. It has to be
  // unregistered here, and the callback it held must be cleared.
  rig.capturer->RegisteVideoProcessing(nullptr);
  EXPECT_EQ(processing.callback, nullptr);
}

class PushingSource : public ExternalVideoSource {
 public:
  void AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting&) override {
    std::lock_guard<std::mutex> lock(mutex);
    sink_ = sink;
  }
  void RemoveSink(CaptureFrameSink* sink) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Clears the slot only for the sink that is registered, so a late removal of an older sink
    // doesn't cut off its successor.
    if (sink_ == sink) sink_ = nullptr;
  }
  int32_t type() const override { return 1; }
  int DeliverI420Frame(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, int, int, int) override {
    return 0;
  }
  int DeliverMjpegFrame(const uint8_t*, int, int) override { return 0; }
  void Push(int number) {
    VideoCaptureFrame frame;
    MakeVideoCaptureFrame(vela::testing::PatternBuffer(number, 64, 64), frame, 0);
    // The sink is called on the pushing thread with the mutex held, so RemoveSink can't return in
    // the middle of a delivery.
    std::lock_guard<std::mutex> lock(mutex);
    if (sink_) sink_->OnFrame(frame);
  }
  std::mutex mutex;
  CaptureFrameSink* sink_ = nullptr;
};

TEST(VideoCapturerDeliveryTest, ExternalSourceStopsTheCameraInBothModes) {
  for (bool async : {false, true}) {
    FrameRig rig(1, NoDropper(async));
    RecordingSink sink;
    rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
    rig.Settle();
    PushingSource source;
    // Enabling without a source is refused with -1, while the disabling call below passes null and
    // succeeds.
    EXPECT_EQ(rig.capturer->SetExternalVideoSource(true, nullptr), -1);
    EXPECT_EQ(rig.capturer->SetExternalVideoSource(true, &source), 0);
    rig.Settle();
    EXPECT_FALSE(rig.inner->IsCapturing()) << "async " << async;
    // Stopping the device is not enough: the capturer must also have detached from it, so that
    // camera frames can't mix with those of the source.
    EXPECT_EQ(rig.inner->sink_count(), 0u);
    source.Push(31);
    rig.Settle();
    ASSERT_EQ(sink.count(), 1u) << "async " << async;
    EXPECT_EQ(vela::testing::DecodePattern(BufferOf(sink.frames()[0])), 31);
    EXPECT_EQ(rig.capturer->SetExternalVideoSource(false, nullptr), 0);
    // Checked without settling, so the detachment must be complete when the call returns, in async
    // mode too. The source is destroyed at the end of this pass, before the rig.
    EXPECT_EQ(source.sink_, nullptr);
  }
}

TEST(VideoCapturerDeliveryTest, ScreenFramesAreCroppedToTheRegionClippedAndEven) {
  FrameRig rig(2);
  RecordingSink sink;
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  struct Region {
    int x, y, w, h, out_w, out_h;
  };
  // The origin is rounded down to even and the end is clipped to 64x48. For {3, 5, 21, 11} the
  // origin becomes (2, 4) and the ends stay 24 and 16, giving 22x12. {30, 20, 100, 100} is cut to
  // 34x28, and an empty region means the whole frame.
  for (const Region& r : {Region{3, 5, 21, 11, 22, 12}, Region{30, 20, 100, 100, 34, 28}, Region{0, 0, 0, 0, 64, 48}}) {
    rig.capturer->SetCaptureRegion(r.x, r.y, r.w, r.h);
    VideoCaptureFrame frame;
    rtc::scoped_refptr<webrtc::I420Buffer> source = Gradient(64, 48);
    MakeVideoCaptureFrame(source, frame, 0);
    rig.inner->DeliverRecord(frame);
    rig.Settle();
    const VideoCaptureFrame out = sink.frames().back();
    EXPECT_EQ(out.width, r.out_w);
    EXPECT_EQ(out.height, r.out_h);
    rtc::scoped_refptr<webrtc::I420BufferInterface> b = out.holder->buffer()->ToI420();
    const int x0 = r.w > 0 ? r.x & ~1 : 0;
    const int y0 = r.w > 0 ? r.y & ~1 : 0;
    // The first luma sample shows where the crop began: 2 + 7 * 4 = 30 for the first region and 30
    // + 7 * 20 = 170 for the second.
    EXPECT_EQ(b->DataY()[0], uint8_t(x0 + 7 * y0));
  }
}

TEST(VideoCapturerDeliveryTest, ScreenRegionOutsideTheFrameSendsNothing) {
  FrameRig rig(2);
  RecordingSink sink;
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  const auto deliver = [&] {
    VideoCaptureFrame frame;
    MakeVideoCaptureFrame(Gradient(64, 48), frame, 0);
    rig.inner->DeliverRecord(frame);
    rig.Settle();
  };
  rig.capturer->SetCaptureRegion(100, 60, 32, 32);
  deliver();
  // The second frame checks that the refusal lasts and the capturer does not fall back to sending
  // the full picture after one miss.
  deliver();
  EXPECT_EQ(sink.count(), 0u) << "a region beyond the 64x48 frame sends nothing";
  rig.capturer->SetCaptureRegion(8, 8, 16, 16);
  deliver();
  ASSERT_EQ(sink.count(), 1u);
  EXPECT_EQ(sink.frames().back().width, 16);
}

TEST(VideoCapturerDeliveryTest, PreprocessingFpsCapsTheLimiter) {
  MvxConfigPtr config = NoDropper();
  config->WithLock([](vela::media::MvxConfig& m) {
    m.camera_video_config_.capture_frame_limiter = true;
    vela::media::PublishConfig::StreamParameter p;
    p.framerate = 10;
    m.kPublishConfig.camera.parameters = {p};
    // Both parameter lists get the same rate, so the result doesn't depend on which of them is
    // consulted.
    m.kPublishConfig.camera.parameters_av1 = {p};
  });
  FrameRig rig(1, config);
  RecordingSink sink;  // asks for nothing itself
  rig.capturer->AddOrUpdateSink(&sink, SinkSetting{});
  rig.capturer->UpdatePreprocessingFps(5);
  for (int64_t ts : {0, 50, 100, 150, 200, 250}) rig.inner->DeliverFrame(1, 32, 32, RigLayout::kI420Holder, ts);
  rig.Settle();
  // An interval of 100 ms passes the frames at 0, 50, 150 and 250, as in the first limiter test. A
  // plain 5 fps would pass fewer.
  EXPECT_EQ(sink.count(), 4u);  // capped at max(5, 10) = 10 fps
}

}  // namespace
}  // namespace zuv::base
