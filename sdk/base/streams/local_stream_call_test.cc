// Local streams end to end: plain calls on 127.0.0.1 between two dependency
// factories carry what the local stream forms built (the counter source of
// media_engine/pc/video_pattern.h, a scripted camera pinned at 1280x720) to
// the far end, which decodes it; the output format request changes what the
// far end decodes; and under a 300 kbit/s relay the screen-share modes trade
// resolution for frame rate or the other way round.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/pushed_video/adapted_video_capturer.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "testing/common/loopback_util.h"
#include "testing/streams/capture/capture_stand_ins.h"
#include "testing/streams/capture/stream_call.h"
#include "testing/udp_relay/udp_relay.h"

namespace zuv::base {
namespace {

using vela::testing::FreeUdpPort;
using testing::StandInCapturerFactory;
using testing::StreamCall;

// Waits until `done` holds, polling; false after `timeout`.
template <class Done>
bool Eventually(std::chrono::milliseconds timeout, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// True when the counters read back from the far end keep rising.
bool CountersRise(const vela::media::FrameCounterSink& sink, size_t at_least) {
  return Eventually(std::chrono::seconds(15), [&] {
    const std::vector<int> counters = sink.counters();
    if (counters.size() < at_least) return false;
    for (size_t i = 1; i < counters.size(); ++i) {
      if (counters[i] <= counters[i - 1]) return false;
    }
    return true;
  });
}

class LocalStreamCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkThread::Init();
    config_ = std::make_shared<vela::media::MvxConfig>();
    // Our H.264 encoder is the simulcast adapter path's.
    if (simulcast_encoder_adapter_) config_->UpdateGrayConfig("enable_simulcast_encoder_adapter", true);
    PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    caller_ = PeerConnectionDependencyFactory::Create(0, false, config_, env);
    callee_ = PeerConnectionDependencyFactory::Create(0, false, std::make_shared<vela::media::MvxConfig>(), env);
    ASSERT_TRUE(caller_ && callee_);
    holder_ = std::make_shared<ConfigHolder>(config_);
    capturers_ = std::make_shared<StandInCapturerFactory>(std::vector<std::string>{"cam-1"});
    SetLocalCapturerFactory(capturers_);
  }
  void TearDown() override {
    call_.reset();
    stream_.reset();
    SetLocalCapturerFactory(nullptr);
    SdkThread::Uninit();
  }

  void Call(StreamCall::Options options = {}) {
    ASSERT_TRUE(stream_);
    call_ = std::make_unique<StreamCall>(*caller_, *callee_, options);
    ASSERT_TRUE(call_->Start(*stream_->MediaStream()));
    ASSERT_TRUE(call_->WaitConnected(15000)) << call_->error();
  }
  std::pair<int, int> FarSize() const { return {call_->received().width(), call_->received().height()}; }

  // Set before SetUp: the caller's factory builds the simulcast adapter path.
  bool simulcast_encoder_adapter_ = false;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<PeerConnectionDependencyFactory> caller_;
  std::shared_ptr<PeerConnectionDependencyFactory> callee_;
  std::shared_ptr<ConfigHolder> holder_;
  std::shared_ptr<StandInCapturerFactory> capturers_;
  std::shared_ptr<LocalStreamImpl> stream_;
  std::unique_ptr<StreamCall> call_;
};

TEST_F(LocalStreamCallTest, MediaStreamAndVideoSourceFormsCarryTheCounter) {
  for (int form : {1, 3}) {
    SCOPED_TRACE(form);
    auto source = vela::media::SyntheticVideoSource::Create(640, 360, 30);
    source->Start();
    if (form == 1) {
      auto media = caller_->CreateLocalMediaStream("app-stream");
      media->AddTrack(caller_->CreateLocalVideoTrack("app-video", source.get()));
      stream_ = LocalStreamImpl::Create(CustomizedStreamParameters{}, media, {5, 1}, caller_, holder_);
      ASSERT_TRUE(stream_);
      EXPECT_EQ(stream_->Id(), "app-stream");
    } else {
      int32_t code = 9;
      stream_ = LocalStreamImpl::Create(nullptr, source.get(), code, caller_, holder_);
      ASSERT_TRUE(stream_);
      EXPECT_EQ(code, 0);
      EXPECT_EQ(stream_->Source(), (StreamSourceInfo{5, 5}));
    }
    Call();
    EXPECT_TRUE(CountersRise(call_->received(), 30));
    call_.reset();
    stream_.reset();
    source->Stop();
  }
}

TEST_F(LocalStreamCallTest, CameraPinnedAt720pAndOutputFormatChangesTheFarEnd) {
  int32_t code = 5;
  stream_ = LocalStreamImpl::Create(CameraStreamParameters{"cam-1", 1280, 720, 30, true, false}, code, caller_, holder_);
  ASSERT_TRUE(stream_);
  ASSERT_EQ(code, 0);
  std::string pinned;
  stream_->constraints()->ToMediaConstraints().GetMandatory().FindFirst("maxWidth", &pinned);
  EXPECT_EQ(pinned, "1280");
  StreamCall::Options options;
  options.start_bitrate_bps = 3000000;
  Call(options);
  EXPECT_TRUE(CountersRise(call_->received(), 30));
  EXPECT_TRUE(Eventually(std::chrono::seconds(20), [&] { return FarSize() == std::make_pair(1280, 720); }))
      << FarSize().first << "x" << FarSize().second;

  stream_->UpdateVideoOutputFormat(640, 360, 15);
  EXPECT_TRUE(Eventually(std::chrono::seconds(10), [&] { return FarSize() == std::make_pair(640, 360); }))
      << FarSize().first << "x" << FarSize().second;
}

TEST_F(LocalStreamCallTest, CapturerFormCarriesCapturedFramesThroughItsAdaptedCapturer) {
  // The engine's form: captured frames reach the stream (as the engine
  // capturer delivers them) and go on through the adapted capturer.
  testing::StandInEngineCapturer camera(kCaptureTypeCamera, absl::nullopt);
  auto parameters = std::make_shared<CustomizedStreamParameters>();
  parameters->video_enabled = true;
  parameters->width = 640;
  parameters->height = 360;
  parameters->fps = 30;
  stream_ = LocalStreamImpl::Create(parameters, &camera, caller_, holder_);
  ASSERT_TRUE(stream_);
  ASSERT_TRUE(stream_->adapted_capturer());
  std::atomic<bool> run{true};
  std::thread capture([&] {
    for (int counter = 0; run; ++counter) {
      auto buffer = webrtc::I420Buffer::Create(640, 360);
      vela::media::SyntheticVideoSource::DrawCounter(counter, *buffer);
      VideoCaptureFrame frame;
      frame.data = buffer->DataY();  // one block: Y, then U, then V
      frame.width = 640;
      frame.height = 360;
      stream_->OnFrame(frame);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  Call();
  EXPECT_TRUE(CountersRise(call_->received(), 30));
  run = false;
  capture.join();
}

// ---- Content hints under a rate cap -------------------------------------------------------

// Drops what exceeds `kbps` towards the callee (a token bucket policer).
class RateCap {
 public:
  explicit RateCap(int kbps) : bytes_per_us_(kbps * 1000.0 / 8 / 1e6), burst_(kbps * 1000.0 / 8 / 10) {}
  vela::testing::UdpRelay::Verdict operator()(vela::testing::UdpRelay::Direction direction, size_t size) {
    if (direction != vela::testing::UdpRelay::kToServer) return vela::testing::UdpRelay::kPass;
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = rtc::TimeMicros();
    tokens_ = std::min(burst_, tokens_ + (now - last_us_) * bytes_per_us_);
    last_us_ = now;
    if (tokens_ < static_cast<double>(size)) return vela::testing::UdpRelay::kDrop;
    tokens_ -= static_cast<double>(size);
    return vela::testing::UdpRelay::kPass;
  }

 private:
  const double bytes_per_us_;
  const double burst_;
  std::mutex mutex_;
  double tokens_ = 0;
  int64_t last_us_ = rtc::TimeMicros();
};

// Frames per second and size decoded at the far end over the last window.
struct Measure {
  double fps = 0;
  int width = 0;
  int height = 0;
};

Measure Window(const vela::media::FrameCounterSink& sink, std::chrono::milliseconds window) {
  const int before = sink.frames();
  std::this_thread::sleep_for(window);
  return {(sink.frames() - before) * 1000.0 / window.count(), sink.width(), sink.height()};
}

// Calls behind a relay that passes 300 kbit/s towards the callee, by the
// video codec the caller offers: the engine's first (VP8), and H.264 from our
// encoder on the simulcast adapter path.
class LocalStreamRateCapCallTest : public LocalStreamCallTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    simulcast_encoder_adapter_ = std::string(GetParam()) == "H264";
    LocalStreamCallTest::SetUp();
  }

  void CappedCall() {
    const uint16_t callee_port = FreeUdpPort();
    relay_ = vela::testing::UdpRelay::Start(false, callee_port);
    ASSERT_TRUE(relay_);
    auto cap = std::make_shared<RateCap>(300);
    relay_->SetFilter([cap](vela::testing::UdpRelay::Direction d, uint64_t, const uint8_t*, size_t size) {
      return (*cap)(d, size);
    });
    StreamCall::Options options{callee_port, relay_->port()};
    options.video_codec = GetParam();
    Call(options);
    ASSERT_GT(relay_->flows(), 0u);
  }

  // Outlives the call (a member: destroyed after TearDown has ended it).
  std::unique_ptr<vela::testing::UdpRelay> relay_;
};

TEST_P(LocalStreamRateCapCallTest, ContentHintsTradeResolutionOrFrameRate) {
  const std::string codec = GetParam();
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped_log(&log, vela::base::LogSeverity::kInfo);
  auto desktop = std::make_shared<DesktopStreamParameters>();
  desktop->video_enabled = true;
  desktop->fps = 30;
  stream_ = LocalStreamImpl::Create(desktop, std::unique_ptr<WindowCaptureObserver>(), caller_, holder_);
  ASSERT_TRUE(stream_);
  ASSERT_NO_FATAL_FAILURE(CappedCall());

  struct Step {
    const char* name;
    void (LocalStreamImpl::*mode)(int32_t, int32_t, int32_t);
    bool fluid;
  };
  const Step steps[] = {
      {"flowed", &LocalStreamImpl::ScreencastSwitchToFlowedMode, true},
      {"normal", &LocalStreamImpl::ScreencastRestoreToNormalMode, false},
      {"weak_flowed", &LocalStreamImpl::ScreencastSwitchToWeakFlowedMode, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ((*stream_).*step.mode)(1280, 720, 30);
    Measure last;
    // The encoder gives up resolution one step at a time (1280x720, 960x540,
    // 640x360, 480x270, 320x180), each after seconds of too few frames: from
    // the call's 1280x720 the fluid steps took 12-22 s on an idle machine.
    const bool reached = Eventually(std::chrono::seconds(45), [&] {
      last = Window(call_->received(), std::chrono::seconds(2));
      if (step.fluid) return last.fps >= 0.8 * 30 && last.width * last.height < 1280 * 720;
      return last.width == 1280 && last.height == 720 && last.fps > 0;
    });
    EXPECT_TRUE(reached) << "far end " << last.width << "x" << last.height << " at " << last.fps << " fps";
    // The engine's resolution limit reached the capturer as its sinks'
    // wants (its adapter makes the smaller frames the far end decodes).
    const int wanted = capturers_->last_desktop()->wanted_max_pixels();
    if (step.fluid) {
      EXPECT_LT(wanted, 1280 * 720);
    } else {
      EXPECT_GE(wanted, 1280 * 720);
    }
    std::printf("[ content hint %s %s ] far end %dx%d at %.1f fps\n", codec.c_str(), step.name, last.width,
                last.height, last.fps);
  }
  // H.264 came from our encoder, VP8 from none of ours.
  EXPECT_EQ(log.Contains("InitializeExt one encoder"), codec == "H264");
  call_.reset();
}

// Stand-ins, but the video-source form gets the pushed-video capturer itself.
class PushedVideoCapturerFactory : public StandInCapturerFactory {
 public:
  std::unique_ptr<AdaptedCapturer> CreateAdaptedOver(rtc::VideoSourceInterface<webrtc::VideoFrame>* source,
                                                     int32_t type, const MvxConfigPtr& config) override {
    return CreateAdaptedVideoCapturerOver(source, type, config);
  }
};

// A camera-type engine capturer over the synthetic source; the source sizes
// its frames by the wants it is given.
class SyntheticEngineCapturer : public EngineVideoCapturer {
 public:
  explicit SyntheticEngineCapturer(rtc::scoped_refptr<vela::media::SyntheticVideoSource> source)
      : source_(std::move(source)), frames_(source_.get()) {}
  int32_t CaptureType() const override { return kCaptureTypeCamera; }
  absl::optional<ScreenCaptureOptions> GetCaptureOptions() const override { return absl::nullopt; }
  void SetCaptureOptions(const ScreenCaptureOptions&) override {}
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override {
    frames_->AddOrUpdateSink(sink, wants);
  }
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override { frames_->RemoveSink(sink); }

 private:
  const rtc::scoped_refptr<vela::media::SyntheticVideoSource> source_;
  rtc::VideoSourceInterface<webrtc::VideoFrame>* const frames_;
};

// The form over an engine capturer sends through AdaptedVideoCapturer, which
// asks its capturer for every frame at full size: under the cap the
// engine's resolution limit reaches the adapted capturer as its sinks'
// wants, its adapters (its own and its capturer base's) shrink the frames,
// and the far end decodes smaller ones.
TEST_P(LocalStreamRateCapCallTest, PushedVideoShrinksAsTheEngineAsks) {
  SetLocalCapturerFactory(std::make_shared<PushedVideoCapturerFactory>());
  auto source = vela::media::SyntheticVideoSource::Create(1280, 720, 30,
                                                          vela::media::SyntheticVideoSource::Texture::kNoise);
  SyntheticEngineCapturer capturer(source);
  source->Start();
  auto parameters = std::make_shared<CustomizedStreamParameters>();
  parameters->video_enabled = true;
  parameters->width = 1280;
  parameters->height = 720;
  parameters->fps = 30;
  // The capturer's own limit (0 would drop every frame).
  parameters->max_pixel_count = 1280 * 720;
  stream_ = LocalStreamImpl::CreateOverVideoSource(parameters, &capturer, caller_, holder_);
  ASSERT_TRUE(stream_);
  ASSERT_NO_FATAL_FAILURE(CappedCall());
  Measure last;
  const bool shrank = Eventually(std::chrono::seconds(45), [&] {
    last = Window(call_->received(), std::chrono::seconds(2));
    return last.fps > 0 && last.width * last.height < 1280 * 720;
  });
  EXPECT_TRUE(shrank) << "far end " << last.width << "x" << last.height << " at " << last.fps << " fps";
  std::printf("[ pushed video %s ] far end %dx%d at %.1f fps\n", GetParam(), last.width, last.height, last.fps);
  call_.reset();
  stream_.reset();
  source->Stop();
}

INSTANTIATE_TEST_SUITE_P(Codecs, LocalStreamRateCapCallTest, ::testing::Values("", "H264"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return *info.param ? std::string(info.param) : std::string("EngineFirst");
                         });

}  // namespace
}  // namespace zuv::base
