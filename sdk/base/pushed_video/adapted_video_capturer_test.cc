// The adapted capturer: format and limit requests, start/stop, the sizes and
// pixels of scaled, letterboxed and stretched frames, native frames, queue
// mode, and sink mode over a real external source.
#include "sdk/base/pushed_video/adapted_video_capturer.h"

#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "api/video/i420_buffer.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/factory/pc_media_objects.h"
#include "sdk/base/pushed_video/external_video_source_impl.h"

namespace zuv::base {
namespace {

using vela::media::MvxConfig;

// Collects what a capturer delivers. Frames may arrive on a proxy or source thread while the test
// thread reads, so the list sits behind a mutex and each arrival wakes WaitFor. The discard count
// is atomic instead, because it is raised without that lock.
class FrameSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    changed_.notify_all();
  }
  // Waits until n frames have arrived since the sink was made, not n new ones, so callers pass a
  // running total: WaitFor(2) after the first frame, then WaitFor(3). It returns at once if the
  // total is already reached. A call expected to fail uses the full timeout, which is why those
  // calls pass 60 ms.
  bool WaitFor(size_t n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  void OnDiscardedFrame() override { ++discarded; }
  std::atomic<int> discarded{0};
  // Needs at least one stored frame, since back() on an empty vector is undefined; tests assert
  // the count or a WaitFor before calling it. The frame is returned by value, so it stays usable
  // while further arrivals make the vector reallocate.
  webrtc::VideoFrame last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<webrtc::VideoFrame> frames_;
};

// A flat I420 frame of luma `y`.
webrtc::VideoFrame Flat(int width, int height, uint8_t y, webrtc::VideoRotation rotation = webrtc::kVideoRotation_0,
                        int64_t timestamp_us = 0) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  memset(buffer->MutableDataY(), y, static_cast<size_t>(buffer->StrideY()) * height);
  // Chroma planes have half the luma rows, rounded up, so an odd height such as 45 has 23 chroma
  // rows. The value 128 is neutral chroma, which leaves a plain grey picture.
  memset(buffer->MutableDataU(), 128, static_cast<size_t>(buffer->StrideU()) * ((height + 1) / 2));
  memset(buffer->MutableDataV(), 128, static_cast<size_t>(buffer->StrideV()) * ((height + 1) / 2));
  // A timestamp of 0 is replaced by the current time, so a caller that needs controlled timing
  // must pass a nonzero value.
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rotation(rotation)
      .set_timestamp_us(timestamp_us ? timestamp_us : rtc::TimeMicros())
      .build();
}

// Builds a fresh config on each call, so switches set for one table row do not reach the next.
// With no argument no switch is touched and the config keeps its defaults.
std::shared_ptr<MvxConfig> MakeConfig(std::initializer_list<std::pair<const char*, bool>> switches = {}) {
  auto config = std::make_shared<MvxConfig>();
  for (const auto& [name, value] : switches) config->UpdateGrayConfig(name, value);
  return config;
}

TEST(AdaptedVideoCapturerTest, InitDeclaresFormatAndLimits) {
  // Intervals are whole nanoseconds, rounded down: 1000000000 / 30 gives 33333333 and / 15 gives
  // 66666666, while 0 fps takes the fixed 100000. The pixel limits cover a value above the cap
  // (10000000 becomes 9437184), one below it (100 stays) and one exactly on it.
  const struct {
    int w, h, fps, max_pixels;
    int64_t interval;
    int32_t kept_max;
  } cases[] = {
      {1920, 1080, 30, 10000000, 33333333, 9437184},
      {640, 480, 0, 100, 100000, 100},
      {1280, 720, 15, 9437184, 66666666, 9437184},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.fps);
    AdaptedVideoCapturer capturer(kCaptureTypeCamera, MakeConfig());
    std::vector<uint32_t> fourccs;
    EXPECT_FALSE(capturer.GetPreferredFourccs(&fourccs));  // before Init
    EXPECT_EQ(capturer.max_pixel_count(), 2147483647);
    capturer.Init(c.w, c.h, c.fps, c.max_pixels);
    EXPECT_EQ(capturer.max_pixel_count(), c.kept_max);
    const cricket::VideoFormat expected(c.w, c.h, c.interval, cricket::FOURCC_I420);
    ASSERT_EQ(capturer.GetSupportedFormats().size(), 1u);
    EXPECT_EQ(capturer.GetSupportedFormats()[0], expected);
    ASSERT_TRUE(capturer.requested_output_format());
    EXPECT_EQ(*capturer.requested_output_format(), expected);
    // A null list is refused even though a format is now declared, so this failure has a different
    // cause from the one before Init.
    EXPECT_FALSE(capturer.GetPreferredFourccs(nullptr));
    ASSERT_TRUE(capturer.GetPreferredFourccs(&fourccs));
    // GetPreferredFourccs appends to the list, so finding exactly one entry also shows that the
    // failed call before Init added nothing.
    EXPECT_EQ(fourccs, std::vector<uint32_t>{cricket::FOURCC_I420});
  }
  EXPECT_EQ(FrameRateOfInterval(0), 0);
  // Rounding the interval down does not lose a frame on the way back: 1000000000 / 33333333 is
  // slightly above 30 and truncates to 30.
  EXPECT_EQ(FrameRateOfInterval(33333333), 30);
}

TEST(AdaptedVideoCapturerTest, StartStopAndWindowTargets) {
  AdaptedVideoCapturer camera(kCaptureTypeCamera, MakeConfig());
  const cricket::VideoFormat format(1280, 720, FrameIntervalNs(30), cricket::FOURCC_I420);
  EXPECT_FALSE(camera.IsScreencast());
  EXPECT_EQ(camera.StartCapture(format), CS_RUNNING);
  // The refused second start must leave the first one in force, which is why IsRunning is checked
  // right after it.
  EXPECT_EQ(camera.StartCapture(format), CS_FAILED);
  EXPECT_TRUE(camera.IsRunning());
  camera.Stop();
  EXPECT_FALSE(camera.IsRunning());
  // Stop also forgets the capture format, and the same capturer can then be started again with the
  // same format.
  EXPECT_FALSE(camera.GetCaptureFormat());
  EXPECT_TRUE(camera.Start(format));
  EXPECT_FALSE(camera.target_pixel_count());

  AdaptedVideoCapturer window(kCaptureTypeWindow, MakeConfig());
  EXPECT_TRUE(window.IsScreencast());
  window.Init(1280, 720, 30, 10000000);
  ASSERT_EQ(window.StartCapture(format), CS_RUNNING);
  // A window capturer gets a target pixel count of its own, 1280 * 720 = 921600; the camera above
  // has none after its start.
  EXPECT_EQ(window.target_pixel_count(), 921600);
  EXPECT_FALSE(window.requested_output_format());  // cleared without fixed resolution
  FrameSink sink;
  // The smaller of the sinks' target and the capturer's own 921600 wins: 500000 is taken as it is,
  // an absent target leaves 921600, and 2000000 is held down to 921600.
  const struct {
    absl::optional<int> wants_target;
    int expected;
  } cases[] = {{500000, 500000}, {absl::nullopt, 921600}, {2000000, 921600}};
  for (const auto& c : cases) {
    rtc::VideoSinkWants wants;
    wants.target_pixel_count = c.wants_target;
    // Adding the same sink again replaces its earlier wants, so each row is judged alone. The
    // adapter must hold the new target as soon as this call returns, before a frame is sent.
    window.AddOrUpdateSink(&sink, wants);
    EXPECT_EQ(window.adapter_target_pixels(), c.expected);
  }
  window.RemoveSink(&sink);
  window.UpdateOutputFormat(640, 360, 15);
  // For a window a new output format moves the target, here to 640 * 360 = 230400.
  EXPECT_EQ(window.target_pixel_count(), 230400);
  // Windows leave the supported formats alone.
  EXPECT_EQ(window.GetSupportedFormats()[0].width, 1280);

  AdaptedVideoCapturer screen(kCaptureTypeScreen, MakeConfig());
  EXPECT_TRUE(screen.IsScreencast());
  // This capturer had no Init, so the supported format read next can come only from
  // UpdateOutputFormat. Unlike a window, a screen takes the new format into its list and gets no
  // target pixel count.
  screen.UpdateOutputFormat(960, 540, 10);
  EXPECT_EQ(screen.GetSupportedFormats()[0], cricket::VideoFormat(960, 540, FrameIntervalNs(10), cricket::FOURCC_I420));
  EXPECT_FALSE(screen.target_pixel_count());
}

// The track source answers for its capturer: a screen or window source is
// screen content for the senders (screen layers, resolution kept).
TEST(AdaptedVideoCapturerTest, TrackSourceReportsScreenContentOfItsCapturer) {
  const struct {
    int32_t type;
    bool screencast;
  } cases[] = {{kCaptureTypeCamera, false}, {kCaptureTypeScreen, true}, {kCaptureTypeWindow, true}};
  for (const auto& c : cases) {
    auto capturer = std::make_unique<AdaptedVideoCapturer>(c.type, MakeConfig());
    capturer->Init(640, 360, 15, 0);
    // Ownership of the capturer moves into the track source here, so from now on the
    // screen-content answer has to be read through the source.
    rtc::scoped_refptr<CapturerTrackSource> source = CapturerTrackSource::Create(std::move(capturer), nullptr);
    ASSERT_TRUE(source) << c.type;
    EXPECT_EQ(source->is_screencast(), c.screencast) << c.type;
  }
}

TEST(AdaptedVideoCapturerTest, OrientationCorrectionSizes) {
  // A corrected size keeps one side and derives the other at 4:3. For the turned 1280x720 frame
  // the target 1280x360 keeps its height, and the width becomes 360 * 4 / 3 = 480. For the upright
  // square frame the target 360x640 keeps its width, and the height becomes 480. The 720x1280 row
  // stays as it is because its target, 640x360, is not narrow.
  const struct {
    int w, h, rotation, W, H, out_w, out_h;
  } cases[] = {
      {1280, 720, 90, 1280, 360, 480, 360},
      {1280, 720, 270, 1280, 360, 480, 360},
      {720, 720, 0, 360, 640, 360, 480},
      {720, 1280, 0, 640, 360, 640, 360},
      {1280, 720, 0, 1280, 360, 1280, 360},  // upright landscape: unchanged
      {640, 480, 90, 320, 240, 320, 240},   // same aspect: unchanged
  };
  for (const auto& c : cases) {
    // CorrectOrientation reads the adapted size from these two variables and writes the result
    // back into them, so each row works on copies.
    int W = c.W, H = c.H;
    CorrectOrientation(c.w, c.h, c.rotation, &W, &H);
    EXPECT_EQ(W, c.out_w) << c.w << "x" << c.h << " r" << c.rotation;
    EXPECT_EQ(H, c.out_h) << c.w << "x" << c.h << " r" << c.rotation;
  }
}

// Columns [x0, x1) of row `row` all have luma `y` (black exactly, picture
// within the scaler's rounding)?
bool ColumnsAre(const webrtc::I420BufferInterface& b, int row, int x0, int x1, uint8_t y) {
  // Black must match exactly so that picture bleeding into a bar by even one level is caught;
  // picture areas may differ by 2 from scaling.
  const int tolerance = y == 0 ? 0 : 2;
  // An empty range passes, which lets a caller check a bar of zero width without a special case.
  // Only luma is compared.
  for (int x = x0; x < x1; ++x)
    if (std::abs(b.DataY()[row * b.StrideY() + x] - y) > tolerance) return false;
  return true;
}

// Frames through OnFrame: the delivered size and pixels per scaling mode.
TEST(AdaptedVideoCapturerTest, ScaledLetterboxedAndStretchedFrames) {
  struct Case {
    const char* name;
    bool fixed_resolution;
    bool nocrop;
    int init_w, init_h;
    int in_w, in_h;
    webrtc::VideoRotation rotation;
    int out_w, out_h;
    // The picture's rectangle [x0, x1) x [y0, y1); black outside it.
    int x0, x1, y0, y1;
  };
  // The two switches choose the scaling: fixed resolution alone letterboxes, both together
  // stretch, neither crops. In the first row 640x480 shrinks by 0.75 to 480x360, leaving (640 -
  // 480) / 2 = 80 black columns on each side. In the turned row the picture is 270 high in 360, so
  // the offset of 45 drops to the even 44 and the picture ends at row 314.
  const Case cases[] = {
      {"letterbox 640x480 into 640x360", true, false, 640, 360, 640, 480, webrtc::kVideoRotation_0, 640, 360,
       80, 560, 0, 360},
      {"crop 640x480 to 640x360", false, false, 640, 360, 640, 480, webrtc::kVideoRotation_0, 640, 360, 0, 640, 0, 360},
      {"stretch 640x480 into 640x360", true, true, 640, 360, 640, 480, webrtc::kVideoRotation_0, 640, 360,
       0, 640, 0, 360},
      // Corrected to 4:3, then letterboxed: 1280x720 fits 480x270 at (0, 44).
      {"turned 1280x720 into 480x360", true, false, 1280, 360, 1280, 720, webrtc::kVideoRotation_90, 480, 360,
       0, 480, 44, 314},
      {"same size passes", false, false, 640, 480, 640, 480, webrtc::kVideoRotation_0, 640, 480, 0, 640, 0, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptedVideoCapturer capturer(kCaptureTypeScreen, MakeConfig({{"enable_projection_fixed_resolution", c.fixed_resolution},
                                                                   {"enable_projection_nocrop_and_scale", c.nocrop}}));
    capturer.Init(c.init_w, c.init_h, 0, 10000000);
    FrameSink sink;
    capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    const webrtc::VideoFrame input = Flat(c.in_w, c.in_h, 200, c.rotation);
    capturer.OnCapturedFrame(input);
    // OnCapturedFrame delivers on the calling thread, so the frame has to be there already and no
    // wait is needed.
    ASSERT_EQ(sink.count(), 1u);
    const webrtc::VideoFrame out = sink.last();
    EXPECT_EQ(out.width(), c.out_w);
    EXPECT_EQ(out.height(), c.out_h);
    EXPECT_EQ(out.rotation(), c.rotation);
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = out.video_frame_buffer()->ToI420();
    // Samples the rows on both sides of the picture's upper and lower edges, so a shift of one row
    // is noticed. Where the picture touches the frame's border, the row beyond it falls outside
    // the buffer and is skipped.
    for (int row : {0, c.y0 - 1, c.y0, c.out_h / 2, c.y1 - 1, c.y1, c.out_h - 1}) {
      if (row < 0 || row >= c.out_h) continue;
      SCOPED_TRACE(row);
      if (row < c.y0 || row >= c.y1) {
        EXPECT_TRUE(ColumnsAre(*i420, row, 0, c.out_w, 0));
        continue;
      }
      EXPECT_TRUE(ColumnsAre(*i420, row, 0, c.x0, 0));
      EXPECT_TRUE(ColumnsAre(*i420, row, c.x0, c.x1, 200));
      EXPECT_TRUE(ColumnsAre(*i420, row, c.x1, c.out_w, 0));
    }
    if (c.out_w == c.in_w && c.out_h == c.in_h) {
      // Compares buffer identity, not content: a frame that already has the right size must pass
      // through without a copy.
      EXPECT_EQ(out.video_frame_buffer(), input.video_frame_buffer());
    }
    // The sink is declared after the capturer and so is destroyed first; removing it here keeps
    // the capturer from holding a dangling pointer.
    capturer.RemoveSink(&sink);
  }
}

// The stream's pixel count is a limit of its own only when positive: 0, the
// parameters' default, leaves the sinks' wants (or nothing) to decide.
TEST(AdaptedVideoCapturerTest, PixelCountZeroIsNoLimitOfItsOwn) {
  // The tighter of the two limits decides, and the delivered size steps down below it instead of
  // matching it exactly. With 100000 pixels, 480x270 would still be 129600 and too many, so
  // 320x180 with 57600 is expected.
  const struct {
    const char* name;
    int32_t max_pixels;
    absl::optional<int> wants_max;  // absent: default wants
    int out_w, out_h;               // 1280x720 in
  } cases[] = {
      {"0, no wants", 0, absl::nullopt, 1280, 720},
      {"0 under a want of 640x360", 0, 640 * 360, 640, 360},
      {"own limit below the want", 100000, 640 * 360, 320, 180},
      {"want below the own limit", 1000000, 320 * 180, 320, 180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptedVideoCapturer capturer(kCaptureTypeCamera, MakeConfig());
    capturer.Init(1280, 720, 30, c.max_pixels);
    EXPECT_GT(capturer.max_pixel_count(), 0);
    FrameSink sink;
    rtc::VideoSinkWants wants;
    if (c.wants_max) wants.max_pixel_count = *c.wants_max;
    capturer.AddOrUpdateSink(&sink, wants);
    capturer.OnCapturedFrame(Flat(1280, 720, 90));
    ASSERT_EQ(sink.count(), 1u);
    EXPECT_EQ(sink.last().width(), c.out_w);
    EXPECT_EQ(sink.last().height(), c.out_h);
    capturer.RemoveSink(&sink);
  }
}

// One adapter decides per frame: 2 s of 1280x720 at 30 fps (camera time,
// pushed faster than real time as an application's decoder does) under the
// encoder's wants arrive at the wanted size and frame rate, never scaled or
// thinned a second time.
TEST(AdaptedVideoCapturerTest, WantsAdaptPushedFramesOnce) {
  // A target is approached, while a maximum is a ceiling. For a target of 200000, 640x360 (230400)
  // is nearer than 480x270 (129600), and it is allowed because the maximum is 921600. In the last
  // row the maximum is 1280 * 720 * 3 / 5 = 552960, which 960x540 (518400) fits.
  const struct {
    const char* name;
    absl::optional<int> target;
    int max_pixels;
    int max_fps;
    int out_w, out_h;
    int min_frames, max_frames;  // of 60
  } cases[] = {
      {"640x360 at 15 fps", absl::nullopt, 640 * 360, 15, 640, 360, 29, 31},
      {"target 640x360 at 15 fps", 640 * 360, 1280 * 720, 15, 640, 360, 29, 31},
      {"target between steps", 200000, 1280 * 720, 30, 640, 360, 59, 60},
      {"960x540 step down", absl::nullopt, 1280 * 720 * 3 / 5, 10, 960, 540, 19, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptedVideoCapturer capturer(kCaptureTypeCamera, MakeConfig());
    capturer.Init(1280, 720, 30, kMaxCapturePixelCount);
    FrameSink sink;
    rtc::VideoSinkWants wants;
    wants.target_pixel_count = c.target;
    wants.max_pixel_count = c.max_pixels;
    wants.max_framerate_fps = c.max_fps;
    capturer.AddOrUpdateSink(&sink, wants);
    const int64_t start_us = rtc::TimeMicros();
    for (int i = 0; i < 60; ++i) {
      // The loop runs much faster than the two seconds it stands for, so the timestamps must carry
      // the frame rate. Stamped with the current time instead, the frames would seem to arrive
      // almost together and the rate limit would drop nearly all of them.
      capturer.OnCapturedFrame(Flat(1280, 720, 90, webrtc::kVideoRotation_0, start_us + i * 33333));
    }
    // Sixty frames at 30 fps thinned to 15 fps should leave about 30; the bounds allow one frame
    // either way, depending on where the limiter's first interval falls.
    EXPECT_GE(sink.count(), static_cast<size_t>(c.min_frames));
    EXPECT_LE(sink.count(), static_cast<size_t>(c.max_frames));
    ASSERT_GT(sink.count(), 0u);
    EXPECT_EQ(sink.last().width(), c.out_w);
    EXPECT_EQ(sink.last().height(), c.out_h);
    EXPECT_EQ(sink.discarded, 0);  // nothing from a second limiter
    capturer.RemoveSink(&sink);
  }
}

TEST(AdaptedVideoCapturerTest, ScaleToAdaptedSizeEdges) {
  const webrtc::VideoFrame input = Flat(64, 48, 50);
  // A size without any area gives null instead of an empty buffer, and so does a negative width
  // with a valid height.
  EXPECT_EQ(ScaleToAdaptedSize(*input.video_frame_buffer(), 0, 0, AdaptedScaling::kCropAndScale), nullptr);
  EXPECT_EQ(ScaleToAdaptedSize(*input.video_frame_buffer(), -2, 10, AdaptedScaling::kLetterbox), nullptr);
  // Letterbox offsets are even: 64x48 into 50x48 fits 50x37 at (0, 4).
  rtc::scoped_refptr<webrtc::I420Buffer> boxed =
      ScaleToAdaptedSize(*input.video_frame_buffer(), 50, 48, AdaptedScaling::kLetterbox);
  ASSERT_TRUE(boxed);
  // The scale is 50 / 64, so the height is 37.5, cut to 37. Half of the remaining 11 rows is 5,
  // lowered to 4 because an odd offset would fall between chroma rows. The picture therefore fills
  // rows 4 to 40, and the four checks sit directly on and beside its edges.
  EXPECT_TRUE(ColumnsAre(*boxed, 3, 0, 50, 0));
  EXPECT_TRUE(ColumnsAre(*boxed, 4, 0, 50, 50));
  EXPECT_TRUE(ColumnsAre(*boxed, 40, 0, 50, 50));
  EXPECT_TRUE(ColumnsAre(*boxed, 41, 0, 50, 0));
}

class NativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  int width() const override { return 640; }
  int height() const override { return 480; }
  // Returns a real buffer, so converting and scaling this frame would be possible; the test can
  // then tell that the frame was left alone by choice. The pixels are not set, and no test reads
  // them.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return webrtc::I420Buffer::Create(640, 480); }
};

TEST(AdaptedVideoCapturerTest, NativeFramesAreNeverScaled) {
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    AdaptedVideoCapturer capturer(kCaptureTypeCamera, MakeConfig({{"enable_projection_fixed_resolution", fixed}}));
    // The requested 320x180 differs from the buffer's 640x480 in both size and aspect ratio, so an
    // ordinary frame would have to be scaled here.
    capturer.Init(320, 180, 0, 10000000);
    FrameSink sink;
    capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    auto native = rtc::make_ref_counted<NativeBuffer>();
    capturer.OnNativeFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(native).build(), 640, 480);
    ASSERT_EQ(sink.count(), 1u);
    EXPECT_EQ(sink.last().video_frame_buffer(), native);
    capturer.RemoveSink(&sink);
  }
}

TEST(AdaptedVideoCapturerTest, QueueModeDeliversTheNewestFramePerPoll) {
  auto config = MakeConfig();
  config->WithLock([](MvxConfig& m) { m.video_capturer_config_.capture_interval = 5; });
  auto queue = std::make_shared<CaptureFrameQueue>(64);
  AdaptedVideoCapturer capturer(kCaptureTypeCamera, queue, config);
  // The 0 fps asks for an interval of 100000 ns, or 10000 frames a second, so frames pushed
  // milliseconds apart are not dropped by the rate limit.
  capturer.Init(64, 48, 0, 10000000);
  FrameSink sink;
  capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  // A backlog before the start: only its newest frame goes out.
  for (uint8_t y : {10, 20, 30}) queue->Push(std::make_shared<webrtc::VideoFrame>(Flat(64, 48, y)));
  const cricket::VideoFormat format(64, 48, FrameIntervalNs(30), cricket::FOURCC_I420);
  // Started only after the three pushes: with the poller already running, a poll could fall
  // between two of them and deliver more than one frame.
  ASSERT_EQ(capturer.StartCapture(format), CS_RUNNING);
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_EQ(sink.last().video_frame_buffer()->ToI420()->DataY()[0], 30);
  // The two older frames were taken out as well, not left for later polls.
  EXPECT_EQ(queue->size(), 0u);
  // Empty polls deliver nothing.
  EXPECT_FALSE(sink.WaitFor(2, 60));
  queue->Push(std::make_shared<webrtc::VideoFrame>(Flat(64, 48, 40)));
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_EQ(sink.last().video_frame_buffer()->ToI420()->DataY()[0], 40);
  // Stopped: the queue is no longer polled.
  capturer.Stop();
  // This frame stays in the queue while the capturer is stopped, and it is the one the restart
  // below delivers.
  queue->Push(std::make_shared<webrtc::VideoFrame>(Flat(64, 48, 50)));
  EXPECT_FALSE(sink.WaitFor(3, 60));
  EXPECT_EQ(queue->size(), 1u);
  // Restarted twice over: still one poller, one delivery per frame.
  ASSERT_EQ(capturer.StartCapture(format), CS_RUNNING);
  // Stopping right after a start checks that the first run's polling ends even when another start
  // follows at once.
  capturer.Stop();
  ASSERT_EQ(capturer.StartCapture(format), CS_RUNNING);
  // The waiting frame may go out in the short first run or after the second start; in both cases
  // the total is three and no fourth follows.
  ASSERT_TRUE(sink.WaitFor(3));
  EXPECT_EQ(sink.last().video_frame_buffer()->ToI420()->DataY()[0], 50);
  EXPECT_FALSE(sink.WaitFor(4, 60));
  // The capturer is still polling here, and the sink is destroyed before it, so the sink has to be
  // taken out first.
  capturer.RemoveSink(&sink);
}

TEST(AdaptedVideoCapturerTest, DiscardNotificationsFollowTheFrameLimiter) {
  for (const bool limiter : {false, true}) {
    SCOPED_TRACE(limiter);
    auto config = MakeConfig();
    config->WithLock([&](MvxConfig& m) { m.camera_video_config_.capture_frame_limiter = limiter; });
    AdaptedVideoCapturer capturer(kCaptureTypeCamera, config);
    FrameSink kept, removed;
    capturer.AddOrUpdateSink(&kept, rtc::VideoSinkWants());
    capturer.AddOrUpdateSink(&removed, rtc::VideoSinkWants());
    // If this were stored as a second entry, the sink would be notified twice per discard and end
    // at 4 instead of 2.
    capturer.AddOrUpdateSink(&kept, rtc::VideoSinkWants());  // an update, not a second entry
    capturer.OnDiscardedFrame();
    capturer.RemoveSink(&removed);
    capturer.OnDiscardedFrame();
    EXPECT_EQ(kept.discarded, limiter ? 2 : 0);
    // The removed sink keeps the one notification from before its removal. The capturer was not
    // started in this test, so passing discards on does not depend on it running.
    EXPECT_EQ(removed.discarded, limiter ? 1 : 0);
    capturer.RemoveSink(&kept);
  }
}

// Sink mode over a real external source: frames pushed by the application
// arrive adapted while started, and none after Stop.
TEST(AdaptedVideoCapturerTest, OverAnExternalSource) {
  std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::Create();
  thread->Start();
  std::unique_ptr<ExternalVideoSource> source = CreateExternalVideoSource(thread.get(), kCaptureTypeCamera);
  // The implementation type is needed because the capturer registers on it as a video source and
  // takes its capture type from it.
  auto* impl = static_cast<ExternalVideoSourceImpl*>(source.get());
  std::unique_ptr<AdaptedCapturer> adapted = CreateAdaptedVideoCapturerOver(impl, impl->type(), MakeConfig());
  ASSERT_TRUE(adapted);
  EXPECT_EQ(CreateAdaptedVideoCapturerOver(nullptr, 1, nullptr), nullptr);
  adapted->InitProxy(320, 180, 0, 10000000);
  FrameSink sink;
  adapted->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  ASSERT_TRUE(adapted->Start(cricket::VideoFormat(320, 180, FrameIntervalNs(30), cricket::FOURCC_I420)));
  std::vector<uint8_t> y(640 * 360, 99), uv(320 * 180, 128);
  // One chroma array serves as both U and V: each plane of a 640x360 frame is 320x180, with a
  // stride of 320.
  ASSERT_EQ(source->DeliverI420Frame(y.data(), 640, uv.data(), 320, uv.data(), 320, 640, 360, 90), 0);
  ASSERT_TRUE(sink.WaitFor(1));
  // The rotation travels with the frame and is not applied to the pixels, so the size stays
  // 320x180 at 90 degrees instead of becoming 180x320.
  EXPECT_EQ(sink.last().width(), 320);
  EXPECT_EQ(sink.last().height(), 180);
  EXPECT_EQ(sink.last().rotation(), webrtc::kVideoRotation_90);
  adapted->Stop();
  ASSERT_EQ(source->DeliverI420Frame(y.data(), 640, uv.data(), 320, uv.data(), 320, 640, 360, 0), 0);
  // Runs an empty task on the source's thread and waits for it. A delivery queued there by the
  // last push would finish first, so the count that follows cannot miss a late frame.
  thread->Invoke<void>(RTC_FROM_HERE, [] {});
  EXPECT_EQ(sink.count(), 1u);
  adapted->RemoveSink(&sink);
  // The capturer does not own its upstream and must go before the source, and the source is
  // released while its thread still runs.
  adapted.reset();
  source.reset();
  thread->Stop();
}

}  // namespace
}  // namespace zuv::base
