#include "sdk/base/desktop_capture/video_capturer_wrapper.h"

#include <gtest/gtest.h>

#include "api/video/i420_buffer.h"
#include "sdk/base/desktop_capture/desktop_capture_test_util.h"

namespace zuv::base {
namespace {

using test::FrameRecorder;
using test::LineRecorder;

// An inner capturer that delivers the frames the test hands it and counts
// its starts and stops.
class HandFedCapturer : public VideoCapturerBase {
 public:
  HandFedCapturer() { SetSupportedFormats({cricket::VideoFormat(640, 360, 33333333, cricket::FOURCC_I420)}); }
  bool Start(const cricket::VideoFormat& format) override {
    ++starts;
    if (refuse) return false;
    return VideoCapturerBase::Start(format);
  }
  void Stop() override {
    ++stops;
    VideoCapturerBase::Stop();
  }
  void Deliver(int width, int height) {
    webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                   .set_video_frame_buffer(webrtc::I420Buffer::Create(width, height))
                                   .set_timestamp_us(rtc::TimeMicros())
                                   .build();
    OnFrame(frame);
  }
  int starts = 0;
  int stops = 0;
  bool refuse = false;
};

const cricket::VideoFormat k360p(640, 360, 33333333, cricket::FOURCC_I420);

TEST(VideoCapturerWrapperTest, StartStopAndStateReachTheInnerCapturer) {
  auto inner = std::make_shared<HandFedCapturer>();
  VideoCapturerWrapper wrapper(1, inner, nullptr);
  EXPECT_EQ(wrapper.GetSupportedFormats(), inner->GetSupportedFormats());
  EXPECT_FALSE(wrapper.IsRunning());

  ASSERT_TRUE(wrapper.Start(k360p));
  EXPECT_EQ(inner->starts, 1);
  EXPECT_TRUE(inner->IsRunning());
  EXPECT_EQ(inner->GetCaptureFormat(), k360p);
  EXPECT_TRUE(wrapper.IsRunning());
  EXPECT_EQ(wrapper.capture_state(), CS_RUNNING);
  EXPECT_FALSE(wrapper.IsScreencast());

  wrapper.Stop();
  EXPECT_EQ(inner->stops, 1);
  EXPECT_FALSE(inner->IsRunning());
  EXPECT_FALSE(wrapper.IsRunning());
  EXPECT_EQ(wrapper.capture_state(), CS_STOPPED);

  // A refused start is the wrapper's refusal too.
  inner->refuse = true;
  EXPECT_FALSE(wrapper.Start(k360p));
  EXPECT_FALSE(wrapper.IsRunning());

  // The state is the inner capturer's, whoever changed it, and reads so
  // through the base too.
  inner->refuse = false;
  ASSERT_TRUE(inner->Start(k360p));
  const VideoCapturerBase& as_base = wrapper;
  EXPECT_TRUE(as_base.IsRunning());
  EXPECT_EQ(as_base.capture_state(), CS_RUNNING);
  EXPECT_EQ(as_base.GetCaptureFormat(), k360p);
  inner->Stop();
  EXPECT_FALSE(as_base.IsRunning());
}

TEST(VideoCapturerWrapperTest, SinksAttachToTheInnerCapturer) {
  auto inner = std::make_shared<HandFedCapturer>();
  VideoCapturerWrapper wrapper(1, inner, nullptr);
  FrameRecorder sink;
  wrapper.AddOrUpdateSink(&sink, {});
  inner->Deliver(640, 360);
  ASSERT_EQ(sink.count(), 1u);

  // Output requests and preview marks are the inner capturer's: the adapted
  // sink gets the smaller size, the preview sink every frame at full size.
  FrameRecorder preview;
  wrapper.MarkPreviewSink(&preview, true);
  wrapper.AddOrUpdateSink(&preview, {});
  wrapper.OnOutputFormatRequest(320, 180, 0);
  inner->Deliver(640, 360);
  ASSERT_EQ(sink.count(), 2u);
  EXPECT_EQ(sink.frames().back().width(), 320);
  ASSERT_EQ(preview.count(), 1u);
  EXPECT_EQ(preview.frames().back().width(), 640);

  // The wants with the added fields mark a preview sink on the inner one too.
  FrameRecorder marked;
  VideoSinkWantsExtension extension;
  extension.preview_mark = 1;
  wrapper.AddOrUpdateSink(&marked, {}, extension);
  cricket::VideoFormat best;
  ASSERT_TRUE(wrapper.GetBestCaptureFormat(cricket::VideoFormat(320, 180, 0, cricket::FOURCC_ANY), &best));
  EXPECT_EQ(best, k360p);

  wrapper.RemoveSink(&sink);
  inner->Deliver(640, 360);
  EXPECT_EQ(sink.count(), 2u);
  EXPECT_EQ(preview.count(), 2u);
  ASSERT_EQ(marked.count(), 1u);
  EXPECT_EQ(marked.frames().back().width(), 640);
}

TEST(VideoCapturerWrapperTest, DeletingTheWrapperLeavesTheInnerCapturerRunning) {
  LineRecorder lines;
  auto inner = std::make_shared<HandFedCapturer>();
  std::weak_ptr<HandFedCapturer> watch = inner;
  FrameRecorder direct;
  inner->AddOrUpdateSink(&direct, {});
  {
    auto wrapper = std::make_unique<VideoCapturerWrapper>(1, inner, nullptr);
    ASSERT_TRUE(wrapper->Start(k360p));
    EXPECT_EQ(inner.use_count(), 2);
  }
  EXPECT_EQ(lines.Count("VideoCapturerWrapper::ctor"), 1u);
  EXPECT_EQ(lines.Count("VideoCapturerWrapper::~dtor"), 1u);
  EXPECT_EQ(inner.use_count(), 1);
  EXPECT_EQ(inner->stops, 0);
  EXPECT_TRUE(inner->IsRunning());
  inner->Deliver(640, 360);
  EXPECT_EQ(direct.count(), 1u);

  // The last reference was the wrapper's: the inner capturer goes with it.
  auto wrapper = std::make_unique<VideoCapturerWrapper>(1, std::move(inner), nullptr);
  inner.reset();
  EXPECT_FALSE(watch.expired());
  wrapper.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zuv::base
