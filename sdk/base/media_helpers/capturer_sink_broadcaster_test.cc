#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zuv::base {
namespace {

class BroadcasterTestSink : public CaptureFrameSink {
 public:
  explicit BroadcasterTestSink(int32_t fps = -1) : fps_(fps) {}
  int32_t GetMaxFramerate() override { return fps_; }

 private:
  const int32_t fps_;
};

class BroadcasterDefaultSink : public CaptureFrameSink {};

class BroadcasterTestAdapter : public CaptureSinkAdapter {
 public:
  explicit BroadcasterTestAdapter(CaptureFrameSink* sink) : sink_(sink) {}
  CaptureFrameSink* sink() const override { return sink_; }
  void OnFrame(const webrtc::VideoFrame&) override {}

 private:
  CaptureFrameSink* const sink_;
};

class BroadcasterWebrtcSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame&) override {}
};

std::vector<CaptureFrameSink*> SinksOf(CapturerSinkBroadcaster& b) {
  std::vector<CaptureFrameSink*> sinks;
  for (const auto& entry : b.Sinks()) sinks.push_back(entry.sink);
  return sinks;
}

TEST(CapturerSinkBroadcasterTest, SinkSettingsKeepOneEntryPerSinkInInsertionOrder) {
  CapturerSinkBroadcaster b;
  BroadcasterTestSink s1, s2, s3, absent;
  b.AddOrUpdateSink(&s1, {90, false});
  b.AddOrUpdateSink(&s2, {0, true});
  b.AddOrUpdateSink(&s3, {180, false});
  b.AddOrUpdateSink(&s1, {270, true});  // updated in place
  EXPECT_EQ(SinksOf(b), (std::vector<CaptureFrameSink*>{&s1, &s2, &s3}));
  EXPECT_EQ(b.Sinks()[0].setting.want_rotation, 270);
  EXPECT_TRUE(b.Sinks()[0].setting.mirror);

  b.RemoveSink(&absent);
  EXPECT_EQ(SinksOf(b), (std::vector<CaptureFrameSink*>{&s1, &s2, &s3}));
  b.RemoveSink(&s2);
  EXPECT_EQ(SinksOf(b), (std::vector<CaptureFrameSink*>{&s1, &s3}));
  // The list is the broadcaster's own: a capturer may walk and edit it.
  b.Sinks()[1].setting.mirror = true;
  EXPECT_TRUE(b.Sinks()[1].setting.mirror);
}

TEST(CapturerSinkBroadcasterTest, MinRequestedFrameRate) {
  BroadcasterDefaultSink no_preference;
  BroadcasterTestSink zero(0), negative(-5), fps15(15), fps24(24);
  struct Case {
    const char* name;
    std::vector<CaptureFrameSink*> sinks;
    int32_t expected;
  };
  const int32_t kNone = std::numeric_limits<int32_t>::max();
  const Case cases[] = {
      {"no sinks", {}, kNone},
      {"default answer -1, 0 and negative", {&no_preference, &zero, &negative}, kNone},
      {"24 then 15", {&fps24, &no_preference, &fps15}, 15},
      {"a null sink entry is skipped", {nullptr, &fps24}, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturerSinkBroadcaster b;
    for (CaptureFrameSink* sink : c.sinks) b.AddOrUpdateSink(sink, {});
    EXPECT_EQ(b.MinRequestedFrameRate(), c.expected);
  }
  EXPECT_FALSE(no_preference.SupportsNativeFrame());
}

TEST(CapturerSinkBroadcasterTest, SinkAdapters) {
  CapturerSinkBroadcaster b;
  BroadcasterTestSink s1, s2, unwrapped;
  BroadcasterTestAdapter a1(&s1), a2(&s2), a1_again(&s1), absent(&s2);
  b.AddSinkAdapter(&a1);
  b.AddSinkAdapter(&a2);
  b.AddSinkAdapter(&a1);  // already listed
  b.AddSinkAdapter(&a1_again);
  EXPECT_EQ(b.SinkAdapters(), (std::vector<CaptureSinkAdapter*>{&a1, &a2, &a1_again}));
  EXPECT_EQ(b.FindSinkAdapter(&s1), &a1);  // the first that wraps it
  EXPECT_EQ(b.FindSinkAdapter(&s2), &a2);
  EXPECT_EQ(b.FindSinkAdapter(&unwrapped), nullptr);
  b.RemoveSinkAdapter(&absent);
  b.RemoveSinkAdapter(&a1);
  EXPECT_EQ(b.SinkAdapters(), (std::vector<CaptureSinkAdapter*>{&a2, &a1_again}));
  EXPECT_EQ(b.FindSinkAdapter(&s1), &a1_again);
}

TEST(CapturerSinkBroadcasterTest, MediaEngineSinksAndTheirWants) {
  CapturerSinkBroadcaster b;
  BroadcasterWebrtcSink w1, w2;
  rtc::VideoSinkWants wants;
  wants.max_pixel_count = 640 * 360;
  b.BroadcasterAddOrUpdateSink(&w1, wants);
  b.BroadcasterAddOrUpdateSink(&w2, rtc::VideoSinkWants());
  b.BroadcasterAddOrUpdateSink(nullptr, wants);  // ignored
  wants.max_framerate_fps = 15;
  b.BroadcasterAddOrUpdateSink(&w1, wants);  // updated in place
  CapturerSinkBroadcaster::SinkWantsList pairs = CollectSinkWants(b);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, &w1);
  EXPECT_EQ(pairs[0].second.max_pixel_count, 640 * 360);
  EXPECT_EQ(pairs[0].second.max_framerate_fps, 15);
  EXPECT_EQ(pairs[1].first, &w2);
  // The copy is independent of later changes.
  b.BroadcasterRemoveSink(&w1);
  b.BroadcasterRemoveSink(nullptr);
  EXPECT_EQ(pairs.size(), 2u);
  pairs = CollectSinkWants(b);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, &w2);
  // The capture-frame sink list is a different one.
  EXPECT_TRUE(b.Sinks().empty());
}

}  // namespace
}  // namespace zuv::base
