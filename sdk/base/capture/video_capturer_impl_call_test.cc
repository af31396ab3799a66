// VideoCapturerImpl end to end: the scripted capturer's numbered frames go
// through the capturer into the caller's track of a loopback call; at the
// far end a WebrtcVideoRendererImpl with a recording target sees them.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "api/video/i420_buffer.h"
#include "common_video/include/video_frame_buffer.h"
#include "gtest/gtest.h"
#include "media_engine/pc/loopback_call.h"
#include "pc/video_track_source.h"
#include "sdk/base/streams/stream.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/capture/video_capturer_impl_test_util.h"
#include "sdk/base/streams/webrtc_video_renderer_impl.h"
#include "testing/capture_rig/scripted_device_capturer.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"
#include "third_party/libyuv/include/libyuv/rotate.h"
#include "testing/common/wait_until.h"

namespace zuv::base {
namespace {

[[maybe_unused]] ::testing::Environment* const sdk_env =
    ::testing::AddGlobalTestEnvironment(new testing::SdkThreadEnvironment);

struct Picture {
  int number = -1;
  int width = 0;
  int height = 0;
  double mean_y = 0;
  double mean_u = 0;
  double mean_v = 0;
};

Picture Read(const webrtc::I420BufferInterface& b) {
  Picture p;
  p.number = vela::testing::DecodePattern(b);
  p.width = b.width();
  p.height = b.height();
  int64_t y = 0, u = 0, v = 0;
  for (int r = 0; r < b.height(); ++r) {
    for (int c = 0; c < b.width(); ++c) y += b.DataY()[r * b.StrideY() + c];
  }
  for (int r = 0; r < b.ChromaHeight(); ++r) {
    for (int c = 0; c < b.ChromaWidth(); ++c) {
      u += b.DataU()[r * b.StrideU() + c];
      v += b.DataV()[r * b.StrideV() + c];
    }
  }
  p.mean_y = double(y) / (b.width() * b.height());
  p.mean_u = double(u) / (b.ChromaWidth() * b.ChromaHeight());
  p.mean_v = double(v) / (b.ChromaWidth() * b.ChromaHeight());
  return p;
}

class RecordingTarget : public VideoRenderTarget {
 public:
  int32_t BufferType(const webrtc::VideoFrame&) override { return kVideoRenderBufferI420; }
  void RenderBuffer(std::unique_ptr<VideoRenderBuffer> buffer) override {
    if (!buffer || !buffer->data || buffer->format != VideoFrame::kFormatI420) return;
    const uint8_t* base = buffer->data;
    rtc::scoped_refptr<webrtc::I420BufferInterface> view = webrtc::WrapI420Buffer(
        int(buffer->width), int(buffer->height), base + buffer->y_offset, int(buffer->y_stride),
        base + buffer->u_offset, int(buffer->u_stride), base + buffer->v_offset, int(buffer->v_stride), [] {});
    Picture picture = Read(*view);
    std::lock_guard<std::mutex> lock(mutex_);
    pictures_.push_back(picture);
  }
  std::vector<Picture> pictures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Picture> pictures_;
};

class RenderObserver : public StreamObserver {
 public:
  void OnFirstVideoFrameRendered(int64_t, int32_t width, int32_t height) override {
    Add("first " + std::to_string(width) + "x" + std::to_string(height));
  }
  void OnRenderedVideoSizeChanged(int32_t width, int32_t height, int32_t previous_width, int32_t previous_height)
      override {
    Add("size " + std::to_string(previous_width) + "x" + std::to_string(previous_height) + "->" +
        std::to_string(width) + "x" + std::to_string(height));
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A capture-frame sink with {rotation 90, mirror}: turns each picture back
// (un-mirror, un-rotate) and reads the number.
class TurnedSink : public CaptureFrameSink {
 public:
  void OnFrame(const VideoCaptureFrame& frame) override {
    rtc::scoped_refptr<webrtc::I420BufferInterface> b = frame.holder->buffer()->ToI420();
    rtc::scoped_refptr<webrtc::I420Buffer> unmirrored = webrtc::I420Buffer::Create(b->width(), b->height());
    libyuv::I420Mirror(b->DataY(), b->StrideY(), b->DataU(), b->StrideU(), b->DataV(), b->StrideV(),
                       unmirrored->MutableDataY(), unmirrored->StrideY(), unmirrored->MutableDataU(),
                       unmirrored->StrideU(), unmirrored->MutableDataV(), unmirrored->StrideV(), b->width(),
                       b->height());
    rtc::scoped_refptr<webrtc::I420BufferInterface> upright = unmirrored;
    // Pixels turned by 90 come back with a turn of 270; an unturned picture
    // carries the 90 it still needs, so nothing is undone.
    if (frame.rotation == 0) upright = webrtc::I420Buffer::Rotate(*unmirrored, webrtc::kVideoRotation_270);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({vela::testing::DecodePattern(*upright), frame.width, frame.height, frame.rotation, frame.mirrored});
  }
  struct Seen {
    int number, width, height, rotation;
    bool mirrored;
  };
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The numbers of the frames a sink gets.
struct TrackTap : rtc::VideoSinkInterface<webrtc::VideoFrame> {
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    numbers.push_back(vela::testing::DecodePattern(*frame.video_frame_buffer()));
  }
  std::mutex mutex;
  std::vector<int> numbers;
};

using vela::testing::WaitUntil;

// The sender's video counters once they stand still (two readings 300 ms
// apart agree): no frame is left on its way to the encoder.
vela::media::LoopbackStats SettledStats(vela::media::LoopbackCall& call) {
  vela::media::LoopbackStats last = call.GetStats();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const vela::media::LoopbackStats now = call.GetStats();
    if (now.complete && now.video_source_frames == last.video_source_frames &&
        now.video_frames_encoded == last.video_frames_encoded) {
      return now;
    }
    last = now;
  }
  return last;
}

TEST(VideoCapturerCallTest, NumberedFramesMuteAndTurnedSinksOverALoopbackCall) {
  vela::testing::ScopedScriptedFactory factory;
  // Made before the capturer: it stays a sink until the capturer is gone,
  // also when an assertion ends the test early.
  TrackTap tap;
  MvxConfigPtr config = testing::MakeConfig(false);
  // Every frame number must arrive: no slow-consumer dropping here.
  config->WithLock([](vela::media::MvxConfig& m) { m.camera_video_config_.use_capture_dropper = false; });
  auto capturer = std::make_unique<VideoCapturerImpl>(nullptr, config);
  ASSERT_EQ(capturer->Open(1, "loopback-cam"), 0);
  ASSERT_EQ(capturer->Start(640, 360, 15), 0);
  vela::testing::ScriptedDeviceCapturer* inner = factory->last();
  ASSERT_NE(inner, nullptr);
  TurnedSink turned;
  capturer->AddOrUpdateSink(&turned, SinkSetting{90, true});

  auto source = rtc::make_ref_counted<testing::CapturerSource>(capturer.get());
  vela::media::LoopbackCallConfig call_config;
  call_config.video_source = source;
  call_config.width = 640;
  call_config.height = 360;
  call_config.start_bitrate_bps = 1500000;
  call_config.disable_adaptation = true;
  // Every decoded frame reaches the far end's sinks: the render-time queue
  // drops a frame whose render time goes back ("Frame scheduled out of
  // order"), on loaded runs one or two a call; each time it was a numbered
  // one the count below failed.
  call_config.prerenderer_smoothing = false;
  vela::media::LoopbackCall call(call_config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(20000)) << call.error();
  ASSERT_TRUE(WaitUntil([&] { return call.received_video_track() != nullptr; }, 10000));
  EXPECT_EQ(call.frames_sent(), 0);  // the synthetic camera is not used

  RecordingTarget target;
  auto render_events = std::make_shared<RenderObserver>();
  WebrtcVideoRendererImpl renderer(&target, false, true, config, false);
  renderer.AddObserver(render_events);
  call.received_video_track()->AddOrUpdateSink(&renderer, rtc::VideoSinkWants());

  // Numbering starts once the call carries video: until the first SRTP
  // session is keyed and the caller has its first bitrate target the encoder
  // keeps only the newest frame. On loaded TSan runs the crypto library's
  // start took each network thread 0.4 to 0.5 s of CPU after the call read
  // connected, and the first decoded number was 9 to 13. Warm-up frames
  // until the far end decodes one take that wait.
  constexpr int kWarmUp = 1000;
  inner->StartPump(kWarmUp, 640, 360, 15, vela::testing::RigLayout::kI420Holder);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Picture& p : target.pictures()) {
          if (p.number >= kWarmUp) return true;
        }
        return false;
      },
      20000));
  inner->StopPump();

  // What the caller's track gets from the capturer.
  capturer->AddOrUpdateSink(&tap, rtc::VideoSinkWants());

  // Numbered frames, then muted ones. The sender's encoder skips a frame
  // when a newer one is already waiting for it: on a loaded machine the
  // capture thread falls behind and hands on its queued frames at once (at
  // six TSan runs on four cores it skipped 2 to 13 of 45, every one an
  // encoder-queue drop in its log). Every frame reaches the track and the
  // encoder; every frame the encoder took arrives, and the only numbers
  // missing are the ones it skipped.
  constexpr int kFrames = 45;
  const vela::media::LoopbackStats before = SettledStats(call);
  ASSERT_TRUE(before.complete);
  const int pumped_before = inner->pumped();
  inner->StartPump(0, 640, 360, 15, vela::testing::RigLayout::kI420Holder);
  ASSERT_TRUE(WaitUntil([&] { return inner->pumped() >= pumped_before + kFrames; }, 20000));
  inner->StopPump();
  const int pumped = inner->pumped() - pumped_before;
  const vela::media::LoopbackStats after = SettledStats(call);
  ASSERT_TRUE(after.complete);
  {
    // Every frame reached the track, in order.
    std::lock_guard<std::mutex> lock(tap.mutex);
    ASSERT_EQ(tap.numbers.size(), size_t(pumped));
    for (int n = 0; n < pumped; ++n) EXPECT_EQ(tap.numbers[n], n);
  }
  // More frames after them: a lost packet of the last ones is asked for
  // again only once later packets show the gap.
  inner->StartPump(pumped, 640, 360, 15, vela::testing::RigLayout::kI420Holder);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Picture& p : target.pictures()) {
          if (p.number >= pumped + 5 && p.number < kWarmUp) return true;
        }
        return false;
      },
      10000));
  const int given = int(after.video_source_frames - before.video_source_frames);
  const int encoded = int(after.video_frames_encoded - before.video_frames_encoded);
  EXPECT_EQ(given, pumped) << "frames the encoder was given";
  std::set<int> numbers;
  for (const Picture& p : target.pictures()) {
    if (p.number >= 0 && p.number < pumped) numbers.insert(p.number);
  }
  std::string missing;
  for (int n = 0; n < pumped; ++n) {
    if (!numbers.count(n)) missing += " " + std::to_string(n);
  }
  std::string decoded;
  for (int n : call.received_video().counters()) decoded += " " + std::to_string(n);
  EXPECT_EQ(int(numbers.size()), encoded) << "the encoder skipped " << given - encoded << " of " << given
                                          << "; missing:" << missing << "; decoded:" << decoded << "; "
                                          << call.received_video().undecodable() << " unreadable";
  // Frames handed on all at once (a capture path that queues instead of
  // delivering) would leave the encoder a few of them.
  EXPECT_GE(encoded, pumped / 2) << "the encoder skipped " << given - encoded << " of " << given;

  capturer->MuteLocalVideo(true);
  const size_t before_mute = target.pictures().size();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto pictures = target.pictures();
        return pictures.size() > before_mute + 10 && pictures.back().mean_y < 8;
      },
      10000));
  const Picture black = target.pictures().back();
  EXPECT_EQ(black.number, -1);
  EXPECT_LT(black.mean_y, 8);
  EXPECT_NEAR(black.mean_u, 128, 4);
  EXPECT_NEAR(black.mean_v, 128, 4);
  capturer->MuteLocalVideo(false);
  capturer->RemoveSink(&tap);

  // The turned sink, with the pixel rotation on and off.
  for (bool optimize : {false, true}) {
    config->WithLock([&](vela::media::MvxConfig& m) { m.kSdkConfig.video_pipeline_optimize = optimize; });
    turned.Clear();
    ASSERT_TRUE(WaitUntil([&] { return turned.seen().size() >= 3; }, 5000));
    const TurnedSink::Seen s = turned.seen().back();
    EXPECT_GE(s.number, kFrames) << "optimize " << optimize;
    EXPECT_TRUE(s.mirrored);
    EXPECT_EQ(s.rotation, optimize ? 90 : 0);
    EXPECT_EQ(s.width, optimize ? 640 : 360);
    EXPECT_EQ(s.height, optimize ? 360 : 640);
  }

  inner->StopPump();
  call.received_video_track()->RemoveSink(&renderer);
  ASSERT_TRUE(testing::DrainAppQueue());
  std::vector<std::string> events = render_events->events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"first 640x360", "size 0x0->640x360"}));
  call.Stop();
  capturer->Stop();
  capturer.reset();
}

}  // namespace
}  // namespace zuv::base
