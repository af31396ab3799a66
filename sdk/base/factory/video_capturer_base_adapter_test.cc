// The capturer base over vela::media::VideoAdapter: how the sinks' wants,
// the screen-aspect setting and the adapter switch reach the adapted frames.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/factory/video_capturer_base.h"

namespace zuv::base {
namespace adapter_glue_test {
namespace {

using vela::media::MvxConfig;

class Capturer : public VideoCapturerBase {
 public:
  Capturer(std::shared_ptr<MvxConfig> config, bool screencast)
      : VideoCapturerBase(std::move(config)), screencast_(screencast) {}
  using VideoCapturerBase::AdaptFrame;
  using VideoCapturerBase::apply_rotation;
  using VideoCapturerBase::EnableVideoAdapter;
  using VideoCapturerBase::OnFrame;
  using VideoCapturerBase::video_adapter;
  bool IsScreencast() const override { return screencast_; }

 private:
  const bool screencast_;
};

class Sink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    width_ = frame.width();
    height_ = frame.height();
  }
  void OnDiscardedFrame() override { ++discarded; }
  int frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::pair<int, int> size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {width_, height_};
  }
  std::atomic<int> discarded{0};

 private:
  std::mutex mutex_;
  int frames_ = 0;
  int width_ = 0;
  int height_ = 0;
};

webrtc::VideoFrame Frame(int width, int height, int64_t timestamp_us) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  webrtc::I420Buffer::SetBlack(buffer.get());
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(timestamp_us).build();
}

constexpr int kNone = std::numeric_limits<int>::max();

// Without auto flow the wants are the adapter's external request; with it
// they are the internal one, and the external request stays the owner's.
TEST(VideoCapturerBaseAdapterTest, SinkWantsBecomeTheExternalOrTheInternalRequest) {
  for (const bool auto_flow : {false, true}) {
    SCOPED_TRACE(auto_flow);
    auto config = std::make_shared<MvxConfig>();
    config->UpdateGrayConfig("enable_auto_flowed_screen_on_encode_stage", auto_flow);
    Capturer capturer(config, false);
    Sink sink;
    rtc::VideoSinkWants wants;
    wants.max_pixel_count = 320 * 180;
    wants.max_framerate_fps = 15;
    wants.rotation_applied = true;
    capturer.AddOrUpdateSink(&sink, wants);
    EXPECT_TRUE(capturer.apply_rotation());
    EXPECT_EQ(capturer.video_adapter().max_pixel_count(), auto_flow ? kNone : 320 * 180);
    EXPECT_EQ(capturer.video_adapter().max_framerate(), auto_flow ? kNone : 15);
    capturer.OnFrame(Frame(1280, 720, 1000));
    ASSERT_EQ(sink.frames(), 1);
    EXPECT_EQ(sink.size(), std::make_pair(320, 180));
    capturer.RemoveSink(&sink);
    EXPECT_FALSE(capturer.apply_rotation());
  }
}

// A bandwidth downgrade arrives as new wants: the next frame is smaller; a
// target of 0 drops frames, and the sinks hear of each.
TEST(VideoCapturerBaseAdapterTest, DowngradedWantsShrinkFramesAndATargetOfZeroDropsThem) {
  Capturer capturer(std::make_shared<MvxConfig>(), false);
  Sink sink;
  capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  capturer.OnFrame(Frame(1280, 720, 1000));
  EXPECT_EQ(sink.size(), std::make_pair(1280, 720));
  rtc::VideoSinkWants wants;
  wants.max_pixel_count = 640 * 360;
  wants.target_pixel_count = 640 * 360;
  capturer.AddOrUpdateSink(&sink, wants);
  capturer.OnFrame(Frame(1280, 720, 2000));
  EXPECT_EQ(sink.size(), std::make_pair(640, 360));
  wants.target_pixel_count = 0;
  capturer.AddOrUpdateSink(&sink, wants);
  capturer.OnFrame(Frame(1280, 720, 3000));
  EXPECT_EQ(sink.frames(), 2);
  EXPECT_EQ(sink.discarded, 1);
  capturer.RemoveSink(&sink);
}

// Screencasts under "keepScreenAspect" fit the request without cropping to
// its aspect; cameras and screencasts without it crop.
TEST(VideoCapturerBaseAdapterTest, ScreenAspectKeptOnlyForScreencastsWithTheSetting) {
  const struct {
    bool screencast, keep;
    int width, height;
  } cases[] = {{true, true, 960, 720}, {true, false, 1024, 576}, {false, true, 1024, 576}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.screencast << c.keep);
    auto config = std::make_shared<MvxConfig>();
    config->WithLock([&](MvxConfig& m) { m.screen_share_trial_config_.keep_screen_aspect = c.keep; });
    Capturer capturer(config, c.screencast);
    Sink sink;
    capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    capturer.OnOutputFormatRequest(1280, 720, 0);
    capturer.OnFrame(Frame(1024, 768, 1000));
    ASSERT_EQ(sink.frames(), 1);
    EXPECT_EQ(sink.size(), std::make_pair(c.width, c.height));
    capturer.RemoveSink(&sink);
  }
}

TEST(VideoCapturerBaseAdapterTest, AdaptFrameGivesTheCentredCropOrPassesWhenDisabled) {
  Capturer capturer(std::make_shared<MvxConfig>(), false);
  int w, h, cw, ch, x, y;
  absl::optional<int64_t> translated;
  // No sink wants frames: nothing to adapt.
  EXPECT_FALSE(capturer.AdaptFrame(1280, 720, 0, 1000, 1000, &w, &h, &cw, &ch, &x, &y, &translated));
  EXPECT_TRUE(translated);
  Sink sink;
  capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  capturer.OnOutputFormatRequest(480, 360, 0);
  ASSERT_TRUE(capturer.AdaptFrame(1280, 720, 0, 2000, 2000, &w, &h, &cw, &ch, &x, &y, nullptr));
  EXPECT_EQ(cw, 960);
  EXPECT_EQ(ch, 720);
  EXPECT_EQ(x, 160);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 360);
  capturer.EnableVideoAdapter(false);
  ASSERT_TRUE(capturer.AdaptFrame(1280, 720, 0, 3000, 3000, &w, &h, &cw, &ch, &x, &y, nullptr));
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(cw, 1280);
  EXPECT_EQ(x, 0);
  capturer.RemoveSink(&sink);
}

// Notifications reach the attached sinks that take them, preview or not, and
// no sink once removed.
TEST(VideoCapturerBaseAdapterTest, NotificationsReachAttachedSinksThatTakeThem) {
  class NotifiedSink : public Sink, public VideoSinkNotificationInterface {
   public:
    void OnNotification(int32_t value) override { values.push_back(value); }
    std::vector<int32_t> values;
  };
  Capturer capturer(std::make_shared<MvxConfig>(), false);
  NotifiedSink adapted, preview, removed;
  Sink plain;
  capturer.AddOrUpdateSink(&adapted, rtc::VideoSinkWants());
  capturer.AddOrUpdateSink(&preview, rtc::VideoSinkWants(), VideoSinkWantsExtension{false, 1});
  capturer.AddOrUpdateSink(&removed, rtc::VideoSinkWants());
  capturer.AddOrUpdateSink(&plain, rtc::VideoSinkWants());
  capturer.Notify(7);
  capturer.RemoveSink(&removed);
  capturer.Notify(-1);
  EXPECT_EQ(adapted.values, (std::vector<int32_t>{7, -1}));
  EXPECT_EQ(preview.values, (std::vector<int32_t>{7, -1}));
  EXPECT_EQ(removed.values, (std::vector<int32_t>{7}));
  for (Sink* sink : {static_cast<Sink*>(&adapted), static_cast<Sink*>(&preview), &plain}) capturer.RemoveSink(sink);
}

}  // namespace
}  // namespace adapter_glue_test
}  // namespace zuv::base
