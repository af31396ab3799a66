// Test support of the X11 renderer tests: frames of flat YUV blocks with
// chosen strides, the RGB the renderer should show for a YUV triple, and a
// private Xvfb shared by a test suite.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "testing/xvfb/xvfb_rig.h"

namespace zuv::base::gl_test {

struct Yuv {
  uint8_t y, u, v;
};

// BT.601 video range, as the fragment shader computes it.
inline vela::testing::Rgb ExpectedRgb(Yuv c) {
  const double y = 1.164 * (c.y - 16.0);
  const double u = c.u - 127.5;
  const double v = c.v - 127.5;
  auto clamp = [](double x) { return static_cast<uint8_t>(std::clamp(std::lround(x), 0L, 255L)); };
  return {clamp(y + 1.596 * v), clamp(y - 0.392 * u - 0.813 * v), clamp(y + 2.017 * u)};
}

// Distinct, well-saturated colours that survive the conversion unclipped.
inline constexpr Yuv kRed{82, 90, 200};
inline constexpr Yuv kGreen{120, 80, 60};
inline constexpr Yuv kBlue{60, 190, 110};
inline constexpr Yuv kWhite{190, 128, 128};
inline constexpr Yuv kGrey{110, 128, 128};

// A frame whose pixel (x, y) has colour(x, y); chroma takes the colour of
// the top-left luma pixel of its 2×2 block. Strides 0: the buffer's own.
inline rtc::scoped_refptr<webrtc::I420Buffer> BlockBuffer(int width, int height,
                                                          const std::function<Yuv(int, int)>& colour,
                                                          int stride_y = 0, int stride_uv = 0) {
  const int chroma_width = (width + 1) / 2;
  auto buffer = stride_y > 0 ? webrtc::I420Buffer::Create(width, height, stride_y, stride_uv, stride_uv)
                             : webrtc::I420Buffer::Create(width, height);
  // Padding gets a loud value: any read of it shows.
  memset(buffer->MutableDataY(), 255, static_cast<size_t>(buffer->StrideY()) * height);
  memset(buffer->MutableDataU(), 0, static_cast<size_t>(buffer->StrideU()) * ((height + 1) / 2));
  memset(buffer->MutableDataV(), 0, static_cast<size_t>(buffer->StrideV()) * ((height + 1) / 2));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      buffer->MutableDataY()[y * buffer->StrideY() + x] = colour(x, y).y;
  for (int y = 0; y < (height + 1) / 2; ++y) {
    for (int x = 0; x < chroma_width; ++x) {
      const Yuv c = colour(2 * x, 2 * y);
      buffer->MutableDataU()[y * buffer->StrideU() + x] = c.u;
      buffer->MutableDataV()[y * buffer->StrideV() + x] = c.v;
    }
  }
  return buffer;
}

// Quadrants: top left red, top right green, bottom left blue, bottom right white.
inline Yuv Quadrant(int width, int height, int x, int y) {
  const bool right = x >= width / 2;
  const bool bottom = y >= height / 2;
  return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
}

inline webrtc::VideoFrame FrameOf(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                                  webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rotation(rotation)
      .set_timestamp_us(1000)
      .build();
}

inline webrtc::VideoFrame QuadrantFrame(int width, int height,
                                        webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
  return FrameOf(BlockBuffer(width, height, [=](int x, int y) { return Quadrant(width, height, x, y); }), rotation);
}

// One Xvfb for all tests of a suite (starting one takes a few hundred ms).
class XvfbSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    rig_ = vela::testing::XvfbRig::Start({}, &why).release();
    if (!rig_)
      start_error_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(rig_, nullptr) << "Xvfb did not start: " << *start_error_; }

  static vela::testing::XvfbRig* rig_;
  static std::string* start_error_;
};

inline vela::testing::XvfbRig* XvfbSuite::rig_ = nullptr;
inline std::string* XvfbSuite::start_error_ = nullptr;

}  // namespace zuv::base::gl_test
