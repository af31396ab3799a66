// End to end: the far end of a loopback call shows the caller's counter
// pattern in an Xvfb window, through a remote stream's window attachment
// (which makes the X11 renderer, this module's default), and the stream's
// observers hear of the first frame drawn there.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/base/streams/stream_impl.h"
#include "testing/xvfb/xvfb_rig.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::WaitFor;

// The counter of the picture a window shows: its luma (BT.601 from the
// read-back RGB) decoded like a received frame.
std::optional<int> CounterOnScreen(vela::testing::XvfbRig& rig, XID window, int width, int height) {
  const auto image = rig.Grab(window, 0, 0, width, height);
  if (!image)
    return std::nullopt;
  auto buffer = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const vela::testing::Rgb c = image->At(x, y);
      buffer->MutableDataY()[y * buffer->StrideY() + x] =
          static_cast<uint8_t>(16.5 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b);
    }
  }
  return vela::media::SyntheticVideoSource::DecodeCounter(*buffer);
}

class FirstFrameObserver : public StreamObserver {
 public:
  void OnFirstVideoFrameRendered(int64_t view, int32_t width, int32_t height) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::to_string(view) + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The display starts before the suite's factories: the rig sets DISPLAY,
// and setenv races with the environment reads of threads already running
// (the factories' SRTP warm-up reads it while the crypto library starts).
class WindowCallTest : public pc_test::FactoryPairTest<> {
 protected:
  static void SetUpTestSuite() {
    rig_ = vela::testing::XvfbRig::Start({}, &why_);
    FactoryPairTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    FactoryPairTest::TearDownTestSuite();
    rig_.reset();
  }

  static inline std::unique_ptr<vela::testing::XvfbRig> rig_;
  static inline std::string why_;
};

TEST_F(WindowCallTest, TheFarEndsWindowShowsTheAdvancingPattern) {
  ASSERT_TRUE(rig_) << why_;
  vela::testing::XvfbRig* const rig = rig_.get();
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  const XID window = rig->CreateTestWindow({.width = kWidth, .height = kHeight, .title = "far end"});
  ASSERT_NE(window, 0u);

  CallOptions options;
  options.audio = false;
  options.width = kWidth;
  options.height = kHeight;
  ChannelCall call(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(15000)) << call.error();
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video;
  for (const auto& receiver : call.callee->peer_connection()->GetReceivers()) {
    if (receiver->media_type() == cricket::MEDIA_TYPE_VIDEO)
      video = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
          static_cast<webrtc::VideoTrackInterface*>(receiver->track().get()));
  }
  ASSERT_TRUE(video);
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media = callee_factory_->CreateLocalMediaStream("far");
  ASSERT_TRUE(media->AddTrack(video));
  auto stream = RemoteStreamImpl::Create(media, 0, callee_factory_,
                                         std::make_shared<ConfigHolder>(vela::media::CreateNewMvxConfig()));
  ASSERT_NE(stream, nullptr);
  auto observer = std::make_shared<FirstFrameObserver>();
  stream->AddObserver(observer);
  stream->AttachVideoRenderer(static_cast<NativeWindow>(window), false);

  // Several different counters, each read from the window's pixels.
  std::vector<int> seen;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (std::optional<int> counter = CounterOnScreen(*rig, window, kWidth, kHeight)) {
          if (seen.empty() || seen.back() != *counter)
            seen.push_back(*counter);
        }
        return seen.size() >= 5;
      },
      20000))
      << "counters read from the window: " << seen.size();
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_NE(seen[i], seen[i - 1]);
  ASSERT_TRUE(WaitFor([&] { return !observer->events().empty(); }, 5000));
  EXPECT_EQ(observer->events().front().rfind(std::to_string(window) + " ", 0), 0u) << observer->events().front();
  EXPECT_EQ(observer->events().size(), 1u);

  stream->DetachVideoRenderer(static_cast<NativeWindow>(window));
  stream.reset();
  call.Stop();
}

}  // namespace
}  // namespace zuv::base
