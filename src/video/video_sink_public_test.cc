// The image helpers and the sink base as an application sees them: the
// public headers only, and libVelaRTC.so's exported symbols.
#include <gtest/gtest.h>

#include <vector>

#include "vela/rtc_engine_video_sink.h"
#include "vela/rtc_image_helpers.h"

namespace {

TEST(VideoPublicTest, HelpersAreExportedWithCLinkage) {
  // A 2x2 I420 picture through the library: copied, then refused.
  const uint8_t y[4] = {1, 2, 3, 4}, u[1] = {5}, v[1] = {6};
  uint8_t dy[4] = {}, du[1] = {}, dv[1] = {};
  ASSERT_EQ(RtcI420Copy(y, 2, u, 1, v, 1, dy, 2, du, 1, dv, 1, 2, 2), 0);
  EXPECT_EQ(std::vector<uint8_t>(dy, dy + 4), std::vector<uint8_t>(y, y + 4));
  EXPECT_EQ(du[0], 5);
  EXPECT_EQ(dv[0], 6);
  EXPECT_EQ(RtcI420Rotate(y, 2, u, 1, v, 1, dy, 2, du, 1, dv, 1, 2, 2, 45), -1);
  uint8_t nv12_y[4] = {}, nv12_uv[2] = {};
  const uint8_t argb[16] = {};
  EXPECT_EQ(RtcARGBToNV12(argb, 8, nv12_y, 2, nv12_uv, 2, 2, 2), 0);
  EXPECT_EQ(RtcARGBToABGR(argb, 8, nullptr, 8, 2, 2), -1);
  uint8_t vu[2] = {};
  EXPECT_EQ(RtcI420ToNV21(y, 2, u, 1, v, 1, dy, 2, vu, 2, 2, 2), 0);
  EXPECT_EQ(vu[0], 6);
}

TEST(VideoPublicTest, ApplicationSinkDerivesFromTheExportedBase) {
  struct AppSink : vela::rtc::RtcEngineVideoStreamSink {
    void OnFrame(vela::rtc::RtcEngineVideoFrame& frame) override { last = frame.width; }
    int last = 0;
  };
  auto* a = new AppSink;
  AppSink b;
  EXPECT_NE(a->GetSinkImpl(), nullptr);
  EXPECT_NE(a->GetSinkImpl(), b.GetSinkImpl());
  vela::rtc::RtcEngineVideoFrame frame;
  frame.width = 7;
  vela::rtc::RtcEngineVideoStreamSink* base = a;
  base->OnFrame(frame);
  EXPECT_EQ(a->last, 7);
  EXPECT_EQ(frame.dataSize, 0);
  delete base;
}

}  // namespace
