#include "sdk/base/runtime/video_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {
namespace {

using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;

// Buffers that count their destruction, of three kinds.
class FrameRecordNativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  explicit FrameRecordNativeBuffer(int* destroyed) : destroyed_(destroyed) {}
  ~FrameRecordNativeBuffer() override { ++*destroyed_; }
  Type type() const override { return Type::kNative; }
  int width() const override { return 64; }
  int height() const override { return 48; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }

 private:
  int* destroyed_;
};

class FrameRecordOtherBuffer : public webrtc::VideoFrameBuffer {
 public:
  explicit FrameRecordOtherBuffer(int* destroyed) : destroyed_(destroyed) {}
  ~FrameRecordOtherBuffer() override { ++*destroyed_; }
  Type type() const override { return Type::kNV12; }
  int width() const override { return 4; }
  int height() const override { return 2; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }

 private:
  int* destroyed_;
};

// I420 planes of a 4x2 picture in one block; reversed: V, U, Y, so U and V
// lie before Y.
class FrameRecordI420 : public webrtc::I420BufferInterface {
 public:
  FrameRecordI420(int* destroyed, bool reversed) : destroyed_(destroyed), reversed_(reversed) {
    memset(block_, 0, sizeof(block_));
  }
  ~FrameRecordI420() override { ++*destroyed_; }
  int width() const override { return 4; }
  int height() const override { return 2; }
  const uint8_t* DataY() const override { return reversed_ ? block_ + 4 : block_; }
  const uint8_t* DataU() const override { return reversed_ ? block_ + 2 : block_ + 8; }
  const uint8_t* DataV() const override { return reversed_ ? block_ : block_ + 10; }
  int StrideY() const override { return 4; }
  int StrideU() const override { return 2; }
  int StrideV() const override { return 2; }

 private:
  int* destroyed_;
  const bool reversed_;
  uint8_t block_[12];
};

TEST(BufferedVideoFrameTest, DescribesTheBufferInPlaceAndHoldsItForItsLifetime) {
  struct Case {
    const char* name;
    int kind;  // 0 I420, 1 reversed I420, 2 native, 3 other
    int32_t format;
    int64_t width, height;
    bool has_data;
    int64_t u_offset, v_offset;
  };
  const Case cases[] = {
      {"I420", 0, VideoFrame::kFormatI420, 4, 2, true, 8, 10},
      {"I420, U and V before Y", 1, VideoFrame::kFormatI420, 4, 2, true, -2, -4},
      {"native", 2, VideoFrame::kFormatNative, 64, 48, false, 0, 0},
      {"NV12 (other kind)", 3, 0, 0, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogSink log;
    ScopedLogSink scoped(&log, LogSeverity::kWarning);
    int destroyed = 0;
    {
      rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
      switch (c.kind) {
        case 0:
        case 1:
          buffer = rtc::make_ref_counted<FrameRecordI420>(&destroyed, c.kind == 1);
          break;
        case 2:
          buffer = rtc::make_ref_counted<FrameRecordNativeBuffer>(&destroyed);
          break;
        default:
          buffer = rtc::make_ref_counted<FrameRecordOtherBuffer>(&destroyed);
      }
      auto frame = std::make_unique<BufferedVideoFrame>(buffer, 90, 1234567);
      const uint8_t* y = c.has_data ? buffer->GetI420()->DataY() : nullptr;
      buffer = nullptr;
      EXPECT_EQ(destroyed, 0);  // the record holds it
      EXPECT_EQ(frame->format, c.format);
      EXPECT_EQ(frame->width, c.width);
      EXPECT_EQ(frame->height, c.height);
      EXPECT_EQ(frame->data, y);
      EXPECT_EQ(frame->y_offset, 0);
      EXPECT_EQ(frame->y_stride, c.has_data ? 4 : 0);
      EXPECT_EQ(frame->u_offset, c.u_offset);
      EXPECT_EQ(frame->u_stride, c.has_data ? 2 : 0);
      EXPECT_EQ(frame->v_offset, c.v_offset);
      EXPECT_EQ(frame->v_stride, c.has_data ? 2 : 0);
      EXPECT_EQ(frame->rotation, 90);
      EXPECT_EQ(frame->timestamp, 1234567);
      EXPECT_TRUE(frame->data_not_owned);
      EXPECT_EQ(frame->extra_value, 0);
      EXPECT_FALSE(frame->extra_flag);
      EXPECT_EQ(log.Contains("native type is not supported"), c.kind == 2);
      // Releases the buffer and frees nothing else (the pixels are the buffer's).
      frame.reset();
      EXPECT_EQ(destroyed, 1);
    }
  }
  // A real I420 buffer with padded strides.
  auto i420 = webrtc::I420Buffer::Create(6, 4, 8, 4, 5);
  BufferedVideoFrame frame(i420, 0, 0);
  EXPECT_EQ(frame.data, i420->DataY());
  EXPECT_EQ(frame.y_stride, 8);
  EXPECT_EQ(frame.u_offset, i420->DataU() - i420->DataY());
  EXPECT_EQ(frame.u_stride, 4);
  EXPECT_EQ(frame.v_offset, i420->DataV() - i420->DataY());
  EXPECT_EQ(frame.v_stride, 5);
}

TEST(VideoFrameTest, RecordFromRawDataOwnsItAndCopiesShareIt) {
  uint8_t* data = new uint8_t[24];
  memset(data, 7, 24);
  std::weak_ptr<const void> owner;
  {
    auto frame = std::make_unique<BufferedVideoFrame>(data, 4, 4, VideoFrame::kFormatI420, 180, 99);
    EXPECT_FALSE(frame->data_not_owned);
    EXPECT_EQ(frame->data, data);
    EXPECT_EQ(frame->buffer, nullptr);
    EXPECT_EQ(frame->u_offset, 0);
    EXPECT_EQ(frame->rotation, 180);
    EXPECT_EQ(frame->timestamp, 99);
    owner = frame->holder;
    VideoFrame copy = *frame;
    frame.reset();
    EXPECT_FALSE(owner.expired());
    EXPECT_EQ(copy.data[23], 7);
  }
  // The last record freed the array.
  EXPECT_TRUE(owner.expired());

  VideoFrame empty;
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_TRUE(empty.data_not_owned);
}

TEST(VideoFrameTest, ConverterCarriesTheSourceTimestampInMicroseconds) {
  auto buffer = webrtc::I420Buffer::Create(4, 4);
  webrtc::VideoFrame source = webrtc::VideoFrame::Builder()
                                  .set_video_frame_buffer(buffer)
                                  .set_timestamp_us(123456789)
                                  .set_rotation(webrtc::kVideoRotation_270)
                                  .build();
  VideoFrame record;
  FrameConverter::Convert(source, &record);
  EXPECT_EQ(record.timestamp, 123456789);
  EXPECT_EQ(record.rotation, 270);
  EXPECT_EQ(record.data, buffer->DataY());
  EXPECT_TRUE(record.holder);
}

TEST(VideoFrameTest, PixelFormatCodes) {
  const std::pair<int32_t, webrtc::VideoType> cases[] = {
      {1, webrtc::VideoType::kI420},    {2, webrtc::VideoType::kYV12},
      {3, webrtc::VideoType::kBGRA},    {0, webrtc::VideoType::kUnknown},
      {4, webrtc::VideoType::kUnknown}, {-1, webrtc::VideoType::kUnknown}};
  for (const auto& [code, type] : cases) {
    EXPECT_EQ(ConvertToWebrtcVideoType(code), type) << code;
    EXPECT_EQ(ToWebrtcVideoType(code), type) << code;
  }
}

// No native kind converts on this platform: a native frame answers nothing
// with one warning, any other frame nothing without one.
TEST(VideoFrameTest, NativeFrameHelpersAnswerNothing) {
  int destroyed = 0;
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> native =
      rtc::make_ref_counted<FrameRecordNativeBuffer>(&destroyed);
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> i420 = webrtc::I420Buffer::Create(4, 2);
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the answer is empty
    size_t warnings;
  };
  const Case cases[] = {
      {"I420 frame", [&] {
         return !ConvertNativeFrameToI420(
             webrtc::VideoFrame::Builder().set_video_frame_buffer(i420).build());
       }, 0},
      {"native frame", [&] {
         return !ConvertNativeFrameToI420(
             webrtc::VideoFrame::Builder().set_video_frame_buffer(native).build());
       }, 1},
      {"native handle", [&] { return GetNativeFrameHandle(native) == nullptr; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogSink log;
    ScopedLogSink scoped(&log, LogSeverity::kWarning);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(log.LinesContaining("native type is not supported").size(), c.warnings);
  }
}

}  // namespace
}  // namespace zuv::base
