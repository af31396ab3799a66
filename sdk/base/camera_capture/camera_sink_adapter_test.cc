/*
 * Checks the conversion from engine frames to capture records and the adapter's handling of
 * missing parts. Frames are built from patterned I420 buffers or a fake native buffer, pushed
 * through a VideoSinkAdapter, and inspected in a RecordingSink. Since the pixels follow a known
 * pattern, the tests can tell whether the data is still intact after the source buffer has been
 * released.
 */
#include "sdk/base/camera_capture/camera_sink_adapter.h"

#include <string.h>

#include <memory>

#include "api/video/color_space.h"
#include "api/video/i420_buffer.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/camera_capture/camera_capturer_test_util.h"
#include "sdk/base/pushed_video/external_video_source_impl.h"

namespace zuv::base {
namespace {

using camera_test::LineRecorder;
using camera_test::RecordingSink;

// Every Y byte encodes its position, U and V are constant.
rtc::scoped_refptr<webrtc::I420Buffer> Patterned(int width, int height, uint8_t seed) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y) {
    // Rows are addressed through the stride, which may exceed the width. With seed 7 the byte at x
    // = 2, y = 1 is 2 + 3 + 7 = 12; larger sums wrap at 256.
    for (int x = 0; x < width; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = (x + 3 * y + seed) & 0xFF;
  }
  // The chroma planes have half the rows, rounded up, so an odd height still gets its last row
  // filled.
  memset(buffer->MutableDataU(), 90, buffer->StrideU() * ((height + 1) / 2));
  memset(buffer->MutableDataV(), 170, buffer->StrideV() * ((height + 1) / 2));
  return buffer;
}

// Recomputes the formula of Patterned, so the seed must be the one the buffer was made with.
// Padding behind the width is not looked at.
bool HasPattern(const uint8_t* y_plane, int stride, int width, int height, uint8_t seed) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (y_plane[y * stride + x] != ((x + 3 * y + seed) & 0xFF)) return false;
    }
  }
  return true;
}

// A platform buffer: its I420 form is made on request (or missing).
class NativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  NativeBuffer(int width, int height, bool convertible) : width_(width), height_(height), convertible_(convertible) {}
  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override {
    if (!convertible_) return nullptr;
    // Uses seed 7, the same as the plain I420 case in DeliversKindAndPixels, so one pattern check
    // serves both kinds of source.
    return Patterned(width_, height_, 7);
  }

 private:
  const int width_;
  const int height_;
  const bool convertible_;
};

// The fixed time of 123456 ms is what the tests expect to find again in the record's timestamp_ms.
webrtc::VideoFrame FrameOf(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                           webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(std::move(buffer))
      .set_timestamp_ms(123456)
      .set_rotation(rotation)
      .build();
}

std::shared_ptr<vela::media::MvxConfig> ConfigWithNativePipeline(bool on) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([&](vela::media::MvxConfig& c) { c.kSdkConfig.use_native_framebuffer_pipeline = on; });
  return config;
}

// Reverses the record's byte order, where index 0 is the lowest byte. Each byte is widened to
// uint32_t first, because a promoted int shifted by 24 could run into the sign bit.
uint32_t Unpacked(const VideoCaptureFrame& record) {
  return uint32_t{record.color_space[3]} << 24 | uint32_t{record.color_space[2]} << 16 |
         uint32_t{record.color_space[1]} << 8 | record.color_space[0];
}

struct KindCase {
  const char* name;
  bool native_buffer;
  bool native_pipeline;
  int32_t kind;
};

class SinkAdapterKindTest : public ::testing::TestWithParam<KindCase> {};

// Kind and pixels: native buffers pass through only with the switch on;
// everything else arrives as I420 pixels that outlive the engine's frame.
TEST_P(SinkAdapterKindTest, DeliversKindAndPixels) {
  const KindCase& c = GetParam();
  RecordingSink sink;
  VideoSinkAdapter adapter(&sink, ConfigWithNativePipeline(c.native_pipeline));
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
  if (c.native_buffer) {
    buffer = rtc::make_ref_counted<NativeBuffer>(64, 48, true);
  } else {
    buffer = Patterned(64, 48, 7);
  }
  // Kept only to compare identity: a native buffer has to arrive as the same object, not as a
  // copy.
  const webrtc::VideoFrameBuffer* original = buffer.get();
  adapter.OnFrame(FrameOf(buffer, webrtc::kVideoRotation_90));
  buffer = nullptr;  // the engine lets go of the frame

  ASSERT_EQ(sink.count(), 1u);
  // The copied record shares the holder, which keeps the buffer alive for the checks below.
  const VideoCaptureFrame record = sink.frames()[0];
  EXPECT_EQ(record.type, c.kind);
  EXPECT_EQ(record.width, 64);
  EXPECT_EQ(record.height, 48);
  // The engine's rotation value arrives as plain degrees.
  EXPECT_EQ(record.rotation, 90);
  EXPECT_EQ(record.timestamp_ms, 123456);
  EXPECT_EQ(Unpacked(record), kDefaultCaptureColorSpace);
  ASSERT_TRUE(record.holder);
  EXPECT_TRUE(record.holder->usable());
  if (c.kind == kCaptureFrameNative) {
    EXPECT_EQ(record.holder->buffer().get(), original);
    EXPECT_EQ(record.data, nullptr);
  } else {
    ASSERT_EQ(record.holder->buffer()->type(), webrtc::VideoFrameBuffer::Type::kI420);
    const webrtc::I420BufferInterface* i420 = record.holder->buffer()->GetI420();
    // The data pointer must lie in the very buffer the holder owns; a pointer into another
    // conversion would dangle.
    EXPECT_EQ(record.data, i420->DataY());
    // Only the holder keeps the pixels alive now.
    EXPECT_TRUE(HasPattern(record.data, i420->StrideY(), 64, 48, 7));
    EXPECT_EQ(i420->DataU()[0], 90);
    EXPECT_EQ(i420->DataV()[0], 170);
  }
}

// Of the four combinations only a native buffer with the switch on stays native. The switch has no
// effect on a buffer that is already I420.
INSTANTIATE_TEST_SUITE_P(Kinds,
                         SinkAdapterKindTest,
                         ::testing::Values(KindCase{"i420_switch_off", false, false, kCaptureFrameI420},
                                           KindCase{"i420_switch_on", false, true, kCaptureFrameI420},
                                           KindCase{"native_switch_off", true, false, kCaptureFrameI420},
                                           KindCase{"native_switch_on", true, true, kCaptureFrameNative}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SinkAdapterTest, UnconvertibleBufferIsDroppedWithALogLine) {
  LineRecorder log;
  RecordingSink sink;
  VideoSinkAdapter adapter(&sink, ConfigWithNativePipeline(false));
  // The switch is off, so the adapter has to convert, and this buffer answers ToI420 with null.
  adapter.OnFrame(FrameOf(rtc::make_ref_counted<NativeBuffer>(32, 32, false)));
  EXPECT_EQ(sink.count(), 0u);
  EXPECT_EQ(log.Count("frame without I420 pixels dropped"), 1u);
}

TEST(SinkAdapterTest, PacksTheFramesColourSpace) {
  RecordingSink sink;
  VideoSinkAdapter adapter(&sink, ConfigWithNativePipeline(false));
  webrtc::VideoFrame frame = FrameOf(Patterned(16, 16, 1));
  frame.set_color_space(webrtc::ColorSpace(webrtc::ColorSpace::PrimaryID::kBT709,
                                           webrtc::ColorSpace::TransferID::kSMPTE170M,
                                           webrtc::ColorSpace::MatrixID::kBT470BG,
                                           webrtc::ColorSpace::RangeID::kFull));
  adapter.OnFrame(frame);
  ASSERT_EQ(sink.count(), 1u);
  // From the top byte down: primaries 1, transfer 6, matrix 5, range 2. Four different values
  // reveal any swapped pair of bytes.
  EXPECT_EQ(Unpacked(sink.frames()[0]), 0x01060502u);
  EXPECT_EQ(ColorSpaceCode(frame), 0x01060502u);
}

TEST(SinkAdapterTest, WithoutConfigurationReadsTheProcessOneAndSaysSo) {
  LineRecorder log;
  RecordingSink sink;
  // The null configuration must not cost the frame: it is still delivered, and the fallback is
  // logged once for the one frame.
  VideoSinkAdapter adapter(&sink, nullptr);
  adapter.OnFrame(FrameOf(Patterned(16, 16, 1)));
  EXPECT_EQ(sink.count(), 1u);
  EXPECT_EQ(log.Count("get mvx_config with null_shared_ptr"), 1u);
}

TEST(SinkAdapterTest, WithoutSinkTouchesNothing) {
  LineRecorder log;
  // Sink and configuration are both null, so the missing log line proves that the sink is checked
  // before the configuration is read.
  VideoSinkAdapter adapter(nullptr, nullptr);
  adapter.OnFrame(FrameOf(Patterned(16, 16, 1)));
  EXPECT_EQ(log.Count("get mvx_config with null_shared_ptr"), 0u);
}

// A sink may delete its adapter while the adapter is delivering to it.
TEST(SinkAdapterTest, SinkMayDeleteTheAdapterFromItsCallback) {
  RecordingSink sink;
  auto* adapter = new VideoSinkAdapter(&sink, ConfigWithNativePipeline(false));
  // The adapter lives on the heap so the callback can delete it while its OnFrame is still on the
  // stack. The pointer dangles after the call, so the test looks only at the sink from then on.
  sink.set_on_frame([&](const VideoCaptureFrame&) { delete adapter; });
  adapter->OnFrame(FrameOf(Patterned(16, 16, 1)));
  EXPECT_EQ(sink.count(), 1u);
}

}  // namespace
}  // namespace zuv::base
