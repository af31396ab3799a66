// Pushed video end to end: frames pushed through PushExternalVideoFrame in
// every accepted format, tight and with padded strides at plane offsets,
// reach B as libyuv converts them; malformed frames are refused with a log
// line and nothing reaches the track; turning the pushed source off brings
// back the camera chosen meanwhile.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "src/video/video_engine_e2e_stage.h"
#include "testing/common/log_lines.h"

namespace vela::video_e2e {
namespace {

using vela::testing::WaitUntil;

// The sending path keeps picture sides even (and may trim a few pixels more):
// an odd pushed size arrives a few pixels smaller, and B's picture is then
// compared with the reference scaled to what arrived.
bool NearSize(int got_width, int got_height, int width, int height) {
  return got_width > 0 && got_height > 0 && got_width <= width && got_height <= height && width - got_width <= 4 &&
         height - got_height <= 4;
}

// Pushes `picture` at about 15 frames a second until B's last frame matches
// the reference of `format` at `width` x `height` by at least `min_db`, or
// the time is up, or B has shown another size for `wrong_size_ms`; the last
// answer of B ("<dB> <w>x<h> <dB at B's size>").
std::string PushUntilMatched(vela::rtc::RtcEngine* engine, PeerProcess* b, PushedPicture& picture, int format,
                             int width, int height, double min_db, int* push_errors, int timeout_ms = 20000,
                             int wrong_size_ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::optional<std::chrono::steady_clock::time_point> wrong_since;
  const std::string query =
      "psnr " + std::to_string(format) + " " + std::to_string(width) + " " + std::to_string(height);
  std::string last;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    vela::rtc::RtcEngineVideoFrame frame = picture.frame;
    frame.timestamp = i;
    if (engine->PushExternalVideoFrame(&frame, vela::rtc::RtcEngineVideoTrackCamera) != 0) ++*push_errors;
    std::this_thread::sleep_for(std::chrono::milliseconds(66));
    if (i % 5 != 4) continue;
    last = b->Call(query);
    double db = -1, db_at_b = -1;
    int got_width = 0, got_height = 0;
    if (sscanf(last.c_str(), "%lf %dx%d %lf", &db, &got_width, &got_height, &db_at_b) < 3) continue;
    if (db >= min_db) return last;
    if (NearSize(got_width, got_height, width, height) && db_at_b >= min_db) return last;
    if (got_width > 0 && (got_width != width || got_height != height)) {
      const auto now = std::chrono::steady_clock::now();
      if (!wrong_since) wrong_since = now;
      if (now - *wrong_since >= std::chrono::milliseconds(wrong_size_ms)) return last;
    } else {
      wrong_since.reset();
    }
  }
  return last;
}

// Every format, one case after the other on one publication whose encoder
// takes the pushed size as it is: B's picture equals the libyuv conversion
// of what was pushed (PSNR >= 35 dB; an odd size is compared at the slightly
// smaller even size that arrives). Shapes: 640x480 with tight planes, 641x481
// with padded strides and planes at offsets.
struct PushShape {
  int width;
  int height;
  int padding;
};

class PushedFrameTest : public VideoCallTest, public ::testing::WithParamInterface<PushShape> {};

TEST_P(PushedFrameTest, PushedFramesReachThePeerAsLibyuvConvertsThem) {
  const PushShape shape = GetParam();
  PeerProcess* b = PublishToPeer(false, shape.width, shape.height);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(PeerGets(3)) << "the camera reaches B first";
  ASSERT_EQ(A()->SetExternalVideoSource(true, RtcEngineVideoTrackCamera), 0);
  EXPECT_TRUE(WaitUntil([] { return CameraCounters(0).streaming == 0; }, 5000)) << "the camera stops for the source";
  for (int format : kPushFormats) {
    SCOPED_TRACE("format " + std::to_string(format));
    PushedPicture picture = MakePushedPicture(format, shape.width, shape.height, shape.padding);
    int push_errors = 0;
    const std::string psnr =
        PushUntilMatched(A(), b, picture, format, shape.width, shape.height, 35.0, &push_errors, 8000);
    double db = -1, db_at_b = -1;
    int got_width = 0, got_height = 0;
    sscanf(psnr.c_str(), "%lf %dx%d %lf", &db, &got_width, &got_height, &db_at_b);
    if (got_width != shape.width || got_height != shape.height) {
      EXPECT_TRUE(NearSize(got_width, got_height, shape.width, shape.height)) << "B measured " << psnr;
      db = db_at_b;
    }
    EXPECT_GE(db, 35.0) << "B measured " << psnr;
    EXPECT_EQ(push_errors, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PushedFrameTest, ::testing::Values(PushShape{640, 480, 0}, PushShape{641, 481, 24}),
                         [](const ::testing::TestParamInfo<PushShape>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                  (info.param.padding ? "Padded" : "Tight");
                         });

// Malformed frames: -1 and one log line each, and nothing reaches the track
// (a local sink sees no frame); good frames afterwards go through.
TEST_F(VideoE2eTest, MalformedPushedFramesAreRefused) {
  ASSERT_NE(A(), nullptr);
  ASSERT_EQ(A()->SetExternalVideoSource(true, RtcEngineVideoTrackCamera), 0);
  ASSERT_EQ(A()->StartPreview(), 0);
  PatternSink sink;
  ASSERT_EQ(A()->AddLocalVideoSink(&sink, RtcEngineVideoTrackCamera), 0);
  const PushedPicture good = MakePushedPicture(0, 320, 240, 8);
  const PushedPicture argb = MakePushedPicture(4, 320, 240, 0);
  using Frame = vela::rtc::RtcEngineVideoFrame;
  const struct {
    const char* name;
    Frame frame;
  } cases[] = {
      {"format 7",
       [&] {
         Frame f = argb.frame;
         f.pixelFormat = static_cast<vela::rtc::RtcEngineVideoPixelFormat>(7);
         return f;
       }()},
      {"format 9",
       [&] {
         Frame f = argb.frame;
         f.pixelFormat = static_cast<vela::rtc::RtcEngineVideoPixelFormat>(9);
         return f;
       }()},
      {"width 0",
       [&] {
         Frame f = good.frame;
         f.width = 0;
         return f;
       }()},
      {"height -2",
       [&] {
         Frame f = good.frame;
         f.height = -2;
         return f;
       }()},
      {"width 16385",
       [&] {
         Frame f = argb.frame;
         f.width = 16385;
         return f;
       }()},
      {"luma stride below the row",
       [&] {
         Frame f = good.frame;
         f.stride[0] = 319;
         return f;
       }()},
      {"chroma stride below the row",
       [&] {
         Frame f = good.frame;
         f.stride[2] = 159;
         return f;
       }()},
      {"packed stride below the row",
       [&] {
         Frame f = argb.frame;
         f.stride[0] = 320 * 4 - 1;
         return f;
       }()},
      {"null data",
       [&] {
         Frame f = good.frame;
         f.data = nullptr;
         return f;
       }()},
      {"size below the need",
       [&] {
         Frame f = argb.frame;
         f.dataSize = 320 * 4 * 240 - 1;
         return f;
       }()},
      {"MJPEG without a size",
       [&] {
         Frame f = argb.frame;
         f.pixelFormat = vela::rtc::RtcEngineVideoPixelFormatMJPEG;
         f.dataSize = 0;
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vela::testing::LineRecorder log;
    Frame frame = c.frame;
    EXPECT_EQ(A()->PushExternalVideoFrame(&frame, RtcEngineVideoTrackCamera), -1);
    EXPECT_EQ(log.Count("invalid input video frame"), 1u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sink.figures().frames, 0) << "a refused frame reached the track";

  // Good frames go through (the capture path may drop one at its start, so
  // a few are pushed at the camera's pace).
  bool arrived = false;
  for (int i = 0; i < 15 && !arrived; ++i) {
    Frame frame = good.frame;
    EXPECT_EQ(A()->PushExternalVideoFrame(&frame, RtcEngineVideoTrackCamera), 0);
    arrived = sink.WaitMore(1, 320, 240, 66);
  }
  EXPECT_TRUE(arrived) << sink.figures().frames << " frames at the sink";
  EXPECT_EQ(A()->RemoveLocalVideoSink(&sink, RtcEngineVideoTrackCamera), 0);
}

// While the pushed source replaces the camera, the camera chosen meanwhile
// is the one that comes back when it is turned off.
TEST_F(VideoE2eTest, TurningThePushedSourceOffRestoresTheCameraChosenMeanwhile) {
  ASSERT_NE(A(), nullptr);
  ASSERT_EQ(A()->StartPreview(), 0);
  ASSERT_TRUE(WaitUntil([] { return CameraCounters(0).streaming == 1; }, 5000));
  ASSERT_EQ(A()->SetExternalVideoSource(true, RtcEngineVideoTrackCamera), 0);
  EXPECT_TRUE(WaitUntil([] { return CameraCounters(0).streaming == 0; }, 5000));
  ASSERT_EQ(A()->GetVideoDeviceManager()->SetCurrentCameraID(kCamB), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CameraCounters(1).streaming, 0) << "the pushed source still holds the track";
  ASSERT_EQ(A()->SetExternalVideoSource(false, RtcEngineVideoTrackCamera), 0);
  EXPECT_TRUE(WaitUntil([] { return CameraCounters(1).streaming == 1; }, 5000));
  EXPECT_EQ(CameraCounters(0).streaming, 0);
  EXPECT_STREQ(A()->GetVideoDeviceManager()->GetCurrentCameraID().c_str(), kCamB);
}

}  // namespace
}  // namespace vela::video_e2e
