// Frames pushed through a track's external source: the refusals, the plane
// layouts (tight, padded strides, separate planes) converted exactly as
// libyuv converts the same picture, the conversion buffer's reuse, MJPEG
// pass-through and one push at a time.
#include <stdint.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "libyuv/convert.h"
#include "libyuv/video_common.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/video/engine_track_unit_test_fakes.h"
#include "src/video/engine_video_track_unit.h"
#include "src/video/video_device_unit_test_util.h"
#include "testing/common/log_lines.h"

namespace vela::rtc {
namespace {

using track_testing::FakeExternalSource;
using track_testing::FakeTrackHost;

// The default arm stands for format 6, the one value left of the 0 to 6 that ConvertedLikeLibyuv
// passes. libyuv names its four-byte formats after a little-endian word, so FOURCC_ARGB means B,
// G, R, A in memory; a wrong pairing here would compare the unit with a conversion of swapped
// channels.
uint32_t FourccOf(int32_t format) {
  switch (format) {
    case 0:
      return libyuv::FOURCC_I420;
    case 1:
      return libyuv::FOURCC_NV12;
    case 2:
      return libyuv::FOURCC_NV21;
    case 3:
      return libyuv::FOURCC_BGRA;
    case 4:
      return libyuv::FOURCC_ARGB;
    case 5:
      return libyuv::FOURCC_RGBA;
    default:
      return libyuv::FOURCC_ABGR;
  }
}

// Rows and row bytes of each plane of a picture in `format`.
struct PlaneShape {
  int64_t rows;
  int64_t row_bytes;
};
// Chroma sides round up, so an odd picture keeps a chroma sample for its last column and row. At
// 641x481 I420 gives planes of 481 rows by 641 bytes and twice 241 by 321, NV12 gives 481 by 641
// and 241 by 642, and a four-byte format gives a single plane of 481 by 2564.
std::vector<PlaneShape> Shapes(int32_t format, int width, int height) {
  const int64_t cw = (width + 1) / 2;
  const int64_t ch = (height + 1) / 2;
  if (format == 0) return {{height, width}, {ch, cw}, {ch, cw}};
  if (format == 1 || format == 2) return {{height, width}, {ch, cw * 2}};
  return {{height, int64_t{width} * 4}};
}

enum class Layout { kTight, kPadded, kPlanes };

// A picture of `format` in a chosen layout, with its tight twin that the
// reference conversion reads.
struct Picture {
  // The same pixels as laid_out with no gaps or padding, which is the arrangement Reference can
  // describe to libyuv by size alone.
  std::vector<uint8_t> tight;
  std::vector<uint8_t> laid_out;
  // Its data points into laid_out's storage. Moving the Picture keeps that address valid, but a
  // copy's frame would still point at the source's bytes, and resizing laid_out would leave it
  // dangling.
  RtcEngineVideoFrame frame;
};

Picture MakePicture(int32_t format, int width, int height, Layout layout, uint32_t seed) {
  Picture picture;
  const std::vector<PlaneShape> shapes = Shapes(format, width, height);
  std::vector<int64_t> tight_offsets;
  int64_t tight_size = 0;
  for (const PlaneShape& shape : shapes) {
    tight_offsets.push_back(tight_size);
    tight_size += shape.rows * shape.row_bytes;
  }
  picture.tight.resize(tight_size);
  // A linear congruential sequence makes the picture repeatable from its seed. The top byte is
  // taken because the low bits of such a sequence modulo 2^32 repeat after short periods, which
  // could hide a shifted row or plane.
  uint32_t state = seed;
  for (uint8_t& byte : picture.tight) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }

  std::vector<int64_t> strides;
  std::vector<int64_t> offsets;
  int64_t size = 0;
  RtcEngineVideoFrame& frame = picture.frame;
  frame.pixelFormat = static_cast<RtcEngineVideoPixelFormat>(format);
  frame.width = width;
  frame.height = height;
  // The rotation must arrive as a number beside the picture: Reference converts with kRotate0, so
  // a unit that turned the pixels itself would fail the comparison.
  frame.rotation = 90;
  if (layout == Layout::kPlanes) {
    // Each plane its own stride, a gap before it, V stored before U.
    // Offsets count only with more than one plane (count > 1).
    frame.count = static_cast<int32_t>(shapes.size());
    // A four-byte format has one plane, so count is 1 and the unit takes the contiguous path,
    // which ignores offsets; a gap there would shift the picture. With several planes, 640x480
    // I420 puts Y at 24 with stride 656, V at 314928 with stride 344 and U at 397512 with stride
    // 340.
    const int64_t gap = shapes.size() > 1 ? 24 : 0;
    std::vector<int64_t> order = {0, 2, 1};
    strides.resize(shapes.size());
    offsets.resize(shapes.size());
    for (int64_t i : order) {
      if (i >= static_cast<int64_t>(shapes.size())) continue;
      strides[i] = shapes[i].row_bytes + 16 + 4 * i;
      offsets[i] = size + gap;
      size = offsets[i] + strides[i] * shapes[i].rows;
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
      frame.stride[i] = static_cast<int32_t>(strides[i]);
      frame.offset[i] = static_cast<int32_t>(offsets[i]);
    }
  } else {
    // These strides must follow the same rounding as LocatePlanes, since only stride[0] is handed
    // over. For 641 wide I420, kPadded gives 681 for Y and 341 for each chroma plane; NV12 gives
    // 681 and then 682, because its interleaved rows need an even length.
    const int64_t stride0 = shapes[0].row_bytes + (layout == Layout::kPadded ? 40 : 0);
    frame.stride[0] = static_cast<int32_t>(stride0);
    strides.push_back(stride0);
    offsets.push_back(0);
    size = stride0 * height;
    if (shapes.size() == 3) {
      const int64_t chroma = (stride0 + 1) / 2;
      strides.insert(strides.end(), {chroma, chroma});
      offsets.push_back(size);
      offsets.push_back(size + chroma * shapes[1].rows);
      size += 2 * chroma * shapes[1].rows;
    } else if (shapes.size() == 2) {
      strides.push_back((stride0 + 1) / 2 * 2);
      offsets.push_back(size);
      size += strides[1] * shapes[1].rows;
    }
  }
  // Gaps and row padding hold a fixed byte instead of picture data, so a conversion that reads
  // with a wrong stride or offset picks it up and differs from the reference.
  picture.laid_out.assign(size, 0xEE);
  for (size_t p = 0; p < shapes.size(); ++p)
    for (int64_t row = 0; row < shapes[p].rows; ++row)
      memcpy(&picture.laid_out[offsets[p] + row * strides[p]],
             &picture.tight[tight_offsets[p] + row * shapes[p].row_bytes], shapes[p].row_bytes);
  frame.data = picture.laid_out.data();
  frame.dataSize = static_cast<int64_t>(picture.laid_out.size());
  return picture;
}

::rtc::scoped_refptr<webrtc::I420Buffer> Reference(int32_t format, int width, int height,
                                                   const std::vector<uint8_t>& tight) {
  ::rtc::scoped_refptr<webrtc::I420Buffer> out = webrtc::I420Buffer::Create(width, height);
  // Crop and source sizes are equal and the crop origin is 0, so the whole picture is converted.
  // This entry point works out plane positions from the sizes, which is why it gets the tight
  // bytes and not the padded ones.
  const int result = libyuv::ConvertToI420(tight.data(), tight.size(), out->MutableDataY(), out->StrideY(),
                                           out->MutableDataU(), out->StrideU(), out->MutableDataV(), out->StrideV(),
                                           0, 0, width, height, width, height, libyuv::kRotate0, FourccOf(format));
  EXPECT_EQ(result, 0);
  return out;
}

// Compares the visible width of each row and leaves stride padding out, as the two buffers may
// have different strides and their padding carries no picture.
bool SamePicture(const webrtc::I420BufferInterface& a, const webrtc::I420BufferInterface& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  auto same_plane = [](const uint8_t* x, int sx, const uint8_t* y, int sy, int w, int h) {
    for (int row = 0; row < h; ++row)
      if (memcmp(x + row * sx, y + row * sy, w) != 0) return false;
    return true;
  };
  return same_plane(a.DataY(), a.StrideY(), b.DataY(), b.StrideY(), a.width(), a.height()) &&
         same_plane(a.DataU(), a.StrideU(), b.DataU(), b.StrideU(), a.ChromaWidth(), a.ChromaHeight()) &&
         same_plane(a.DataV(), a.StrideV(), b.DataV(), b.StrideV(), a.ChromaWidth(), a.ChromaHeight());
}

// Each test gets a fresh camera track with id 1 whose external source is already on, so a push
// reaches the fake source without further setup.
class PushedFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::make_shared<ThreadWrapper>("pushed-frame-test");
    host_ = std::make_shared<FakeTrackHost>();
    devices_ = std::make_shared<video_testing::TestHost>();
    unit_ = std::make_shared<RtcEngineVideoTrackUnit>(host_, thread_, 1, kTrackKindCamera, "");
    ASSERT_EQ(unit_->EnableExternalSource(
                  std::make_shared<RtcEngineVideoDeviceUnit>(devices_, "fed", kVideoDeviceCamera, true)),
              0);
    // EnableExternalSource also answers 0 when no source could be made, so the assertion above
    // does not prove there is one; at(0) throws if the host created none.
    source_ = host_->Get([&] { return host_->sources.at(0); });
  }
  void TearDown() override { unit_->UnInitStreamAndCapturer(true); }

  std::shared_ptr<ThreadWrapper> thread_;
  std::shared_ptr<FakeTrackHost> host_;
  std::shared_ptr<video_testing::TestHost> devices_;
  std::shared_ptr<RtcEngineVideoTrackUnit> unit_;
  // Borrowed from the host, which is asked to destroy it when the external source is disabled.
  // Read its recorded values before calling DisableExternalSource.
  FakeExternalSource* source_ = nullptr;
};

// Formats 0-6 at an even and an odd size in three layouts reach the source
// equal to libyuv's conversion of the same picture.
TEST_F(PushedFrameTest, ConvertedLikeLibyuv) {
  // The odd size exercises the rounding of chroma sides and strides, which an even size cannot
  // tell from plain halving: 641 / 2 is 320, while the planes need 321 samples.
  const std::pair<int, int> sizes[] = {{640, 480}, {641, 481}};
  for (int32_t format = 0; format <= 6; ++format) {
    for (const auto& [width, height] : sizes) {
      for (Layout layout : {Layout::kTight, Layout::kPadded, Layout::kPlanes}) {
        SCOPED_TRACE("format " + std::to_string(format) + " " + std::to_string(width) + "x" +
                     std::to_string(height) + " layout " + std::to_string(static_cast<int>(layout)));
        // The seed depends on format and width but not on the layout, so the three layouts of one
        // size carry identical pixels and a failure in just one of them points at the plane
        // arithmetic. Format 1 at 640 uses seed 647.
        const Picture picture = MakePicture(format, width, height, layout, format * 7 + width);
        ASSERT_EQ(unit_->PushExternalVideoFrame(&picture.frame), 0);
        ::rtc::scoped_refptr<webrtc::I420Buffer> delivered = source_->last();
        ASSERT_TRUE(delivered);
        EXPECT_TRUE(SamePicture(*delivered, *Reference(format, width, height, picture.tight)));
        EXPECT_EQ(source_->last_rotation(), 90);
      }
    }
  }
}

// Every refusal answers -1 with a log line and delivers nothing.
TEST_F(PushedFrameTest, MalformedFramesAreRefused) {
  // The base frame needs 64 * 48 + 2 * 32 * 24 = 4608 bytes and states exactly that, so taking
  // away a single byte is enough to be refused.
  const Picture valid = MakePicture(0, 64, 48, Layout::kTight, 1);
  struct Case {
    const char* name;
    std::function<void(RtcEngineVideoFrame&)> spoil;
  };
  const Case cases[] = {
      {"format 7", [](RtcEngineVideoFrame& f) { f.pixelFormat = static_cast<RtcEngineVideoPixelFormat>(7); }},
      {"format 9", [](RtcEngineVideoFrame& f) { f.pixelFormat = static_cast<RtcEngineVideoPixelFormat>(9); }},
      {"width 0", [](RtcEngineVideoFrame& f) { f.width = 0; }},
      {"negative height", [](RtcEngineVideoFrame& f) { f.height = -48; }},
      {"width above 16384", [](RtcEngineVideoFrame& f) { f.width = 16385; }},
      {"stride below the row", [](RtcEngineVideoFrame& f) { f.stride[0] = 63; }},
      {"null data", [](RtcEngineVideoFrame& f) { f.data = nullptr; }},
      {"size below the need", [](RtcEngineVideoFrame& f) { f.dataSize -= 1; }},
      {"too few planes",
       [](RtcEngineVideoFrame& f) {
         // I420 has three planes, and any count above 1 switches to separate planes, so 2 cannot
         // describe it.
         f.count = 2;
         f.stride[1] = 32;
       }},
      {"chroma stride below the row",
       [](RtcEngineVideoFrame& f) {
         // Offsets and the V stride are valid here, with U at 3072 and V at 3840, so the U stride
         // of 31 against a 32-byte row is the only reason left to refuse.
         f.count = 3;
         f.stride[1] = 31;
         f.stride[2] = 32;
         f.offset[1] = 64 * 48;
         f.offset[2] = 64 * 48 + 32 * 24;
       }},
      {"negative offset",
       [](RtcEngineVideoFrame& f) {
         f.count = 3;
         f.stride[1] = f.stride[2] = 32;
         f.offset[1] = -8;
         f.offset[2] = 64 * 48;
       }},
      {"ARGB stride of the pixel count", [](RtcEngineVideoFrame& f) {
         // Strides count bytes, not pixels: 64 four-byte pixels need 256.
         f.pixelFormat = RtcEngineVideoPixelFormatARGB;
         f.stride[0] = 64;
       }},
  };
  vela::testing::LineRecorder lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils its own copy, so faults do not add up. The copy still points at the bytes
    // held by valid, which therefore has to outlive the loop.
    RtcEngineVideoFrame frame = valid.frame;
    c.spoil(frame);
    const size_t logged = lines.Count("invalid input video frame");
    EXPECT_EQ(unit_->PushExternalVideoFrame(&frame), -1);
    EXPECT_EQ(lines.Count("invalid input video frame"), logged + 1);
  }
  EXPECT_EQ(unit_->PushExternalVideoFrame(nullptr), -1);
  // Has to come before the valid push below, which delivers a picture and would raise the count.
  EXPECT_EQ(source_->i420_count(), 0);
  EXPECT_EQ(unit_->PushExternalVideoFrame(&valid.frame), 0) << "the base frame itself is fine";

  RtcEngineVideoFrame nv12;
  nv12.pixelFormat = RtcEngineVideoPixelFormatNV12;
  nv12.width = 641;
  nv12.height = 481;
  // No data is set, as the size question does not read any. The odd Y stride of 641 becomes 642
  // for the UV rows, giving 308321 + 154722 = 463043 bytes.
  EXPECT_EQ(PushedFrameNeededBytes(nv12), 641 * 481 + 321 * 241 * 2);
  nv12.pixelFormat = RtcEngineVideoPixelFormatBGRA;
  EXPECT_EQ(PushedFrameNeededBytes(nv12), 641 * 4 * 481);
  nv12.pixelFormat = static_cast<RtcEngineVideoPixelFormat>(7);
  EXPECT_EQ(PushedFrameNeededBytes(nv12), 0);
}

// The buffer is kept by picture size alone: the second frame has another stride but the same
// 320x240, so it is converted into the same buffer, while 160x120 forces a new one.
TEST_F(PushedFrameTest, ConversionBufferReusedWhileTheSizeStays) {
  const Picture a = MakePicture(1, 320, 240, Layout::kTight, 3);
  const Picture b = MakePicture(1, 320, 240, Layout::kPadded, 4);
  const Picture c = MakePicture(1, 160, 120, Layout::kTight, 5);
  ASSERT_EQ(unit_->PushExternalVideoFrame(&a.frame), 0);
  ::rtc::scoped_refptr<webrtc::I420Buffer> first = unit_->GetConversionBuffer();
  ASSERT_EQ(unit_->PushExternalVideoFrame(&b.frame), 0);
  EXPECT_EQ(unit_->GetConversionBuffer().get(), first.get());
  ASSERT_EQ(unit_->PushExternalVideoFrame(&c.frame), 0);
  // The reference in first keeps the old buffer alive, so the new one cannot be allocated at its
  // address and make this comparison fail by chance.
  EXPECT_NE(unit_->GetConversionBuffer().get(), first.get());
  EXPECT_EQ(unit_->GetConversionBuffer()->width(), 160);
}

// An MJPEG frame is handed on undecoded, so width and height are left unset and the content need
// not be a real image; only the data pointer and size are checked.
TEST_F(PushedFrameTest, MjpegPassesThroughAndNoSourceRefuses) {
  std::vector<uint8_t> jpeg(1234, 0xFF);
  RtcEngineVideoFrame frame;
  frame.pixelFormat = RtcEngineVideoPixelFormatMJPEG;
  frame.data = jpeg.data();
  frame.dataSize = 1234;
  frame.rotation = 180;
  EXPECT_EQ(unit_->PushExternalVideoFrame(&frame), 0);
  EXPECT_EQ(source_->mjpeg_sizes(), (std::vector<int>{1234}));
  EXPECT_EQ(source_->last_rotation(), 180);
  frame.dataSize = 0;
  EXPECT_EQ(unit_->PushExternalVideoFrame(&frame), -1);

  // With the source gone, the MJPEG path and the raw path each have their own null check. One
  // valid frame of each kind passes the format checks and reaches it, hence the two log lines
  // expected.
  unit_->DisableExternalSource();
  vela::testing::LineRecorder lines;
  frame.dataSize = 1234;
  EXPECT_EQ(unit_->PushExternalVideoFrame(&frame), -1);
  const Picture picture = MakePicture(4, 32, 32, Layout::kTight, 9);
  EXPECT_EQ(unit_->PushExternalVideoFrame(&picture.frame), -1);
  EXPECT_EQ(lines.Count("PushExternalVideoFrame, video source is null"), 2u);
}

// Two threads pushing same-sized frames of different colours: every
// delivered picture is one colour (one push at a time uses the shared
// conversion buffer).
TEST_F(PushedFrameTest, ConcurrentPushesDeliverWholePictures) {
  constexpr int kPushes = 200;
  std::atomic<int> torn{0};
  // Y of black is 16 and of white 235 in libyuv's BT.601 limited range.
  source_->on_frame = [&](const webrtc::I420Buffer& picture) {
    // The first pixel fixes the colour for the rest of the picture. A value other than the two
    // expected ones is already a mixture, and one differing pixel counts the picture once.
    const uint8_t first = picture.DataY()[0];
    if (first != 16 && first != 235) {
      ++torn;
      return;
    }
    for (int row = 0; row < picture.height(); ++row)
      for (int x = 0; x < picture.width(); ++x)
        if (picture.DataY()[row * picture.StrideY() + x] != first) {
          ++torn;
          return;
        }
  };
  // Each thread owns its source pixels, so the conversion buffer inside the unit is the place
  // where the two colours could mix.
  auto pusher = [&](bool black) {
    std::vector<uint8_t> argb(640 * 480 * 4);
    for (size_t i = 0; i < argb.size(); i += 4) {
      // B, G, R, A in memory.
      argb[i] = argb[i + 1] = argb[i + 2] = black ? 0 : 255;
      argb[i + 3] = 255;
    }
    RtcEngineVideoFrame frame;
    frame.pixelFormat = RtcEngineVideoPixelFormatARGB;
    frame.width = 640;
    frame.height = 480;
    frame.data = argb.data();
    for (int i = 0; i < kPushes; ++i) EXPECT_EQ(unit_->PushExternalVideoFrame(&frame), 0);
  };
  std::thread a(pusher, true);
  std::thread b(pusher, false);
  // Both threads must finish before the counters are read and before torn, which the callback
  // captures by reference, leaves scope.
  a.join();
  b.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(source_->i420_count(), 2 * kPushes);
}

}  // namespace
}  // namespace vela::rtc
