// Local streams built on the capture layers' stand-ins: the camera form's
// outcomes and pinned format, the capturer form's choice of capturer, the
// bad input every form refuses, capture control, captured frames and the
// audio level.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/streams/stream_factory.h"
#include "testing/streams/capture/capture_stand_ins.h"
#include "testing/streams/render/render_stand_ins.h"

namespace zuv::base {
namespace {

using testing::AdaptedKind;
using testing::ScriptedCapturer;
using testing::StandInAdaptedCapturer;
using testing::StandInAudioStage;
using testing::StandInCapturerFactory;
using testing::StandInEngineCapturer;
using vela::media::MvxConfig;
using vela::media::testing::LogCapture;

class CountingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    width_ = frame.width();
    height_ = frame.height();
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::pair<int, int> size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {width_, height_};
  }

 private:
  mutable std::mutex mutex_;
  int frames_ = 0;
  int width_ = 0;
  int height_ = 0;
};

std::shared_ptr<CustomizedStreamParameters> Video(int w = 1280, int h = 720, int fps = 30, int kind = 1) {
  auto p = std::make_shared<CustomizedStreamParameters>();
  p->video_enabled = true;
  p->width = w;
  p->height = h;
  p->fps = fps;
  p->video_source_kind = kind;
  return p;
}

class LocalStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkThread::Init();
    config_ = std::make_shared<MvxConfig>();
    PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    pc_factory_ = PeerConnectionDependencyFactory::Create(0, false, config_, env);
    ASSERT_TRUE(pc_factory_);
    holder_ = std::make_shared<ConfigHolder>(config_);
    capturers_ = std::make_shared<StandInCapturerFactory>(std::vector<std::string>{"cam-1", "cam-2"});
    SetLocalCapturerFactory(capturers_);
    stage_ = std::make_shared<StandInAudioStage>();
    SetAudioCaptureStage(stage_);
  }
  void TearDown() override {
    SetLocalCapturerFactory(nullptr);
    SetAudioCaptureStage(nullptr);
    SdkThread::Uninit();
  }

  std::shared_ptr<LocalStreamImpl> Camera(const CameraStreamParameters& p, int32_t& code) {
    return LocalStreamImpl::Create(p, code, pc_factory_, holder_);
  }
  std::shared_ptr<LocalStreamImpl> Engine(std::shared_ptr<CustomizedStreamParameters> p, EngineVideoCapturer* c) {
    return LocalStreamImpl::Create(std::move(p), c, pc_factory_, holder_);
  }
  static std::string Mandatory(const LocalStreamImpl& stream, const std::string& key) {
    std::string value;
    stream.constraints()->ToMediaConstraints().GetMandatory().FindFirst(key, &value);
    return value;
  }
  static rtc::scoped_refptr<webrtc::VideoTrackInterface> VideoTrack(const LocalStreamImpl& stream) {
    auto tracks = stream.MediaStream()->GetVideoTracks();
    return tracks.empty() ? nullptr : tracks.front();
  }

  std::shared_ptr<MvxConfig> config_;
  std::shared_ptr<PeerConnectionDependencyFactory> pc_factory_;
  std::shared_ptr<ConfigHolder> holder_;
  std::shared_ptr<StandInCapturerFactory> capturers_;
  std::shared_ptr<StandInAudioStage> stage_;
};

// ---- Form 2: camera parameters ---------------------------------------------------------------

struct CameraCase {
  const char* name;
  CameraStreamParameters parameters;
  int32_t code;
  const char* line;              // expected error line, or empty
  std::vector<std::string> opened;
  const char* pinned_width;      // "" when no video
  const char* pinned_height;
};

class CameraFormTest : public LocalStreamTest, public ::testing::WithParamInterface<CameraCase> {};

TEST_P(CameraFormTest, Outcome) {
  const CameraCase& c = GetParam();
  LogCapture log;
  int32_t code = 77;
  std::shared_ptr<LocalStreamImpl> stream = Camera(c.parameters, code);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(capturers_->opened(), c.opened);
  if (c.code != 0) {
    EXPECT_FALSE(stream);
    EXPECT_EQ(log.Count(c.line), 1u) << c.line;
    return;
  }
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Source(), (StreamSourceInfo{1, 1}));
  EXPECT_EQ(stream->MediaStream()->GetAudioTracks().size(), c.parameters.audio_enabled ? 1u : 0u);
  EXPECT_EQ(stream->MediaStream()->GetVideoTracks().size(), c.parameters.video_enabled ? 1u : 0u);
  EXPECT_EQ(Mandatory(*stream, "maxWidth"), c.pinned_width);
  EXPECT_EQ(Mandatory(*stream, "minWidth"), c.pinned_width);
  EXPECT_EQ(Mandatory(*stream, "maxHeight"), c.pinned_height);
  EXPECT_EQ(Mandatory(*stream, "minHeight"), c.pinned_height);
  if (c.parameters.video_enabled) {
    // The camera runs at the pinned format, its target size the request.
    ScriptedCapturer* camera = capturers_->last_camera();
    ASSERT_TRUE(camera);
    ASSERT_TRUE(camera->GetCaptureFormat());
    EXPECT_EQ(std::to_string(camera->GetCaptureFormat()->width), c.pinned_width);
    EXPECT_EQ(camera->target_width(), c.parameters.width);
  }
  auto customized = stream->LocalCustomizedParameters();
  ASSERT_TRUE(customized);
  EXPECT_EQ(customized->video_source_kind, 1);
  EXPECT_EQ(customized->fps, c.parameters.fps);
}

constexpr char kCannotOpen[] = ". Please make sure camera ID is correct and it is not in use.";

INSTANTIATE_TEST_SUITE_P(
    LocalStream, CameraFormTest,
    ::testing::Values(
        CameraCase{"no_media", {"cam-1", 1280, 720, 30, false, false}, 1104,
                   "Cannot create a LocalCameraStream without audio and video.", {}, "", ""},
        CameraCase{"empty_id", {"", 1280, 720, 30, true, false}, 1102, "Cannot open video capturer . Please make sure", {},
                   "", ""},
        // An id the enumeration does not list is never opened, path or not.
        CameraCase{"unknown_id", {"/dev/video0", 1280, 720, 30, true, true}, 1102,
                   "Cannot open video capturer /dev/video0. Please make sure", {}, "", ""},
        CameraCase{"zero_width", {"cam-1", 0, 720, 30, true, false}, 1102, kCannotOpen, {}, "", ""},
        CameraCase{"negative_fps", {"cam-1", 640, 480, -1, true, false}, 1102, kCannotOpen, {}, "", ""},
        CameraCase{"audio_only_opens_nothing", {"", 0, 0, 0, false, true}, 0, "", {}, "", ""},
        CameraCase{"hd_pins_1280x720", {"cam-1", 1280, 720, 30, true, true}, 0, "", {"cam-1"}, "1280", "720"},
        CameraCase{"vga_pins_640x480", {"cam-2", 640, 480, 15, true, false}, 0, "", {"cam-2"}, "640", "480"},
        CameraCase{"above_all_takes_largest", {"cam-1", 1920, 1080, 30, true, false}, 0, "", {"cam-1"}, "1280",
                   "720"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalStreamTest, CameraWithoutFormatsOrWithoutCapturerFails) {
  for (bool give_nothing : {false, true}) {
    SCOPED_TRACE(give_nothing);
    auto no_formats = std::make_shared<StandInCapturerFactory>(std::vector<std::string>{"cam-1"},
                                                               std::vector<cricket::VideoFormat>{});
    no_formats->set_give_nothing(give_nothing);
    SetLocalCapturerFactory(no_formats);
    LogCapture log;
    int32_t code = 0;
    EXPECT_FALSE(Camera({"cam-1", 640, 480, 30, true, false}, code));
    EXPECT_EQ(code, 1102);
    EXPECT_EQ(log.Count("Cannot open video capturer cam-1. Please make sure"), 1u);
    EXPECT_EQ(log.Count("maxWidth"), 0u);
  }
}

// ---- Form 7: the capturer choice ---------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  int32_t type;
  int32_t video_source_kind;
  bool use_wrapper;
  bool use_frame_queue;
  bool mf;
  bool multi_camera;
  absl::optional<ScreenCaptureOptions> options;
  // Expected.
  AdaptedKind adapted;
  bool wrapper;
  uint64_t queue_capacity;  // 0: no queue
  int32_t video_kind;
  int32_t hint;  // 0: none
};

class CapturerChoiceTest : public LocalStreamTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(CapturerChoiceTest, Chooses) {
  const ChoiceCase& c = GetParam();
  config_->WithLock([&](MvxConfig& m) {
    m.video_capturer_config_.use_wrapper = c.use_wrapper;
    m.video_capturer_config_.use_frame_queue = c.use_frame_queue;
  });
  config_->UpdateGrayConfig("camera_mediafoundation_cap_enable", c.mf);
  config_->UpdateGrayConfig("enable_multi_camera_mac", c.multi_camera);
  StandInEngineCapturer engine(c.type, c.options);
  auto parameters = Video(1280, 720, 30, c.video_source_kind);
  parameters->audio_enabled = true;
  parameters->max_pixel_count = 921600;
  LogCapture log;
  auto stream = Engine(parameters, &engine);
  ASSERT_TRUE(stream);
  StandInAdaptedCapturer* adapted = capturers_->last_adapted();
  ASSERT_TRUE(adapted);
  EXPECT_EQ(adapted->kind(), c.adapted);
  EXPECT_EQ(capturers_->wrappers(), c.wrapper ? 1 : 0);
  EXPECT_EQ(stream->adapted_capturer().get() != nullptr, c.wrapper);
  ASSERT_EQ(stream->frame_queue() != nullptr, c.queue_capacity != 0);
  if (c.queue_capacity) {
    EXPECT_EQ(stream->frame_queue()->capacity(), c.queue_capacity);
  }
  EXPECT_EQ(stream->Source(), (StreamSourceInfo{1, c.video_kind}));
  EXPECT_EQ(stream->screen_capturer(), c.type == 1 ? nullptr : &engine);
  const auto track = VideoTrack(*stream);
  ASSERT_TRUE(track);
  EXPECT_EQ(stream->ContentHint(track->id()), c.hint);
  EXPECT_EQ(track->content_hint(), c.hint == 5 ? webrtc::VideoTrackInterface::ContentHint::kFluid
                                               : webrtc::VideoTrackInterface::ContentHint::kNone);
  // The adapted capturer got the proxy format, its adapter on, and pinned it.
  EXPECT_EQ(adapted->proxy().width, 1280);
  EXPECT_EQ(adapted->proxy().max_pixel_count, 921600);
  EXPECT_TRUE(adapted->adapter_on());
  EXPECT_EQ(Mandatory(*stream, "maxWidth"), "1280");
  EXPECT_EQ(log.Count("Create Local stream with video, captyrer type:" + std::to_string(c.type)), 1u);
  EXPECT_EQ(log.Count("parameters={video_enabled=1, audio_enabled=1, width=1280, height=720, "
                      "max_pixel_count=921600, fps=30, bitrate_kbps=0"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    LocalStream, CapturerChoiceTest,
    ::testing::Values(
        ChoiceCase{"camera_wrapper", 1, 1, true, true, false, false, {}, AdaptedKind::kFromType, true, 0, 1, 0},
        ChoiceCase{"camera_queue_mf", 1, 1, false, true, true, false, {}, AdaptedKind::kFromQueue, false, 5, 1, 0},
        ChoiceCase{"camera_queue", 1, 1, false, true, false, false, {}, AdaptedKind::kFromQueue, false, 64, 1, 0},
        ChoiceCase{"camera_over_capturer", 1, 1, false, false, false, false, {}, AdaptedKind::kOver, false, 0, 1, 0},
        ChoiceCase{"screen_flowed_direct", 2, 2, true, true, false, false, ScreenCaptureOptions{1, 1, 1},
                   AdaptedKind::kOver, false, 0, 2, 5},
        ChoiceCase{"window_not_flowed", 3, 2, true, true, false, false, ScreenCaptureOptions{1, 0, 1},
                   AdaptedKind::kOver, false, 0, 2, 0},
        ChoiceCase{"window_without_record", 3, 2, true, true, false, false, absl::nullopt, AdaptedKind::kOver, false, 0,
                   2, 0},
        ChoiceCase{"camera_as_screen_mf_direct", 1, 2, true, true, true, false, {}, AdaptedKind::kOver, false, 0, 2, 0},
        ChoiceCase{"camera_as_screen_multi_camera", 1, 2, true, true, false, true, {}, AdaptedKind::kFromType, true, 0,
                   2, 0},
        ChoiceCase{"camera_as_screen_no_switch", 1, 2, true, true, false, false, {}, AdaptedKind::kFromType, true, 0, 1,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalStreamTest, EngineAudioOnlyStreamNeedsNoCapturer) {
  auto parameters = std::make_shared<CustomizedStreamParameters>();
  parameters->audio_enabled = true;
  auto stream = Engine(parameters, nullptr);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->MediaStream()->GetAudioTracks().size(), 1u);
  EXPECT_TRUE(stream->MediaStream()->GetVideoTracks().empty());
  EXPECT_EQ(stream->Source(), (StreamSourceInfo{1, 5}));
  EXPECT_FALSE(capturers_->last_adapted());
  // Labels: the id is the media stream's, the track has its own.
  EXPECT_EQ(stream->Id().rfind("MediaStream-", 0), 0u);
  EXPECT_EQ(stream->MediaStream()->GetAudioTracks()[0]->id().rfind("AudioTrack-", 0), 0u);
  EXPECT_EQ(stream->Id().substr(20), stream->MediaStream()->GetAudioTracks()[0]->id().substr(19));
}

// ---- Bad input ---------------------------------------------------------------------------------

struct BadCase {
  const char* name;
  std::function<std::shared_ptr<LocalStreamImpl>(LocalStreamTest&)> create;
  const char* line;
};

class BadInputTest : public LocalStreamTest, public ::testing::WithParamInterface<BadCase> {
 public:
  std::shared_ptr<PeerConnectionDependencyFactory> f() { return pc_factory_; }
  std::shared_ptr<ConfigHolder> h() { return holder_; }
  std::shared_ptr<StandInCapturerFactory> capturers() { return capturers_; }
};

TEST_P(BadInputTest, RefusedWithAnErrorLine) {
  LogCapture log(rtc::LS_ERROR);
  EXPECT_FALSE(GetParam().create(*this));
  EXPECT_GE(log.Count(GetParam().line), 1u) << GetParam().line;
}

StandInEngineCapturer g_camera(1, absl::nullopt);

INSTANTIATE_TEST_SUITE_P(
    LocalStream, BadInputTest,
    ::testing::Values(
        BadCase{"form1_no_media_stream",
                [](LocalStreamTest&) {
                  return LocalStreamImpl::Create(CustomizedStreamParameters{}, nullptr, {1, 1}, nullptr, nullptr);
                },
                "no media stream"},
        BadCase{"form3_no_source",
                [](LocalStreamTest& t) {
                  int32_t code = 5;
                  auto& b = static_cast<BadInputTest&>(t);
                  return LocalStreamImpl::Create(std::shared_ptr<CustomizedStreamParameters>(), nullptr, code, b.f(),
                                                 b.h());
                },
                "no video source"},
        BadCase{"form4_no_parameters",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  return LocalStreamImpl::Create(std::shared_ptr<CustomizedStreamParameters>(),
                                                 std::unique_ptr<FrameGenerator>(), b.f(), b.h());
                },
                "no parameters"},
        BadCase{"form4_video_without_generator",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  auto p = std::make_shared<CustomizedStreamParameters>();
                  p->video_enabled = true;
                  p->width = 640;
                  p->height = 480;
                  p->fps = 30;
                  return LocalStreamImpl::Create(p, std::unique_ptr<FrameGenerator>(), b.f(), b.h());
                },
                "no frame generator"},
        BadCase{"form5_no_parameters",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  return LocalStreamImpl::Create(std::shared_ptr<CustomizedStreamParameters>(),
                                                 static_cast<ExternalVideoEncoder*>(nullptr), b.f(), b.h());
                },
                "no parameters"},
        BadCase{"form5_video_without_encoder",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  auto p = std::make_shared<CustomizedStreamParameters>();
                  p->video_enabled = true;
                  return LocalStreamImpl::Create(p, static_cast<ExternalVideoEncoder*>(nullptr), b.f(), b.h());
                },
                "no encoder"},
        BadCase{"form6_no_parameters",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  return LocalStreamImpl::Create(std::shared_ptr<DesktopStreamParameters>(),
                                                 std::unique_ptr<WindowCaptureObserver>(), b.f(), b.h());
                },
                "no parameters"},
        BadCase{"form6_factory_gives_nothing",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  b.capturers()->set_give_nothing(true);
                  auto p = std::make_shared<DesktopStreamParameters>();
                  p->video_enabled = true;
                  return LocalStreamImpl::Create(p, std::unique_ptr<WindowCaptureObserver>(), b.f(), b.h());
                },
                "no desktop capturer"},
        BadCase{"form7_no_parameters",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  return LocalStreamImpl::Create(std::shared_ptr<CustomizedStreamParameters>(),
                                                 static_cast<EngineVideoCapturer*>(nullptr), b.f(), b.h());
                },
                "no parameters"},
        BadCase{"form7_video_without_capturer",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  return LocalStreamImpl::Create(Video(), static_cast<EngineVideoCapturer*>(nullptr),
                                                 b.f(), b.h());
                },
                "video asked for without a capturer"},
        BadCase{"form7_zero_width",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  return LocalStreamImpl::Create(Video(0, 720), &g_camera, b.f(), b.h());
                },
                "refused video parameters, width=0"},
        BadCase{"form7_negative_height",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  return LocalStreamImpl::Create(Video(1280, -720), &g_camera, b.f(), b.h());
                },
                "refused video parameters, width=1280, height=-720"},
        BadCase{"form7_zero_fps",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  return LocalStreamImpl::Create(Video(1280, 720, 0), &g_camera, b.f(), b.h());
                },
                "fps=0"},
        BadCase{"form7_negative_pixel_count",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  auto p = Video();
                  p->max_pixel_count = -1;
                  return LocalStreamImpl::Create(p, &g_camera, b.f(), b.h());
                },
                "refused max_pixel_count -1"},
        BadCase{"form7_factory_gives_nothing",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  b.capturers()->set_give_nothing(true);
                  return LocalStreamImpl::Create(Video(), &g_camera, b.f(), b.h());
                },
                "the capturer factory made no capturer for type 1"},
        BadCase{"form7_no_factory_installed",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  SetLocalCapturerFactory(nullptr);
                  return LocalStreamImpl::Create(Video(), &g_camera, b.f(), b.h());
                },
                "no capturer factory installed"},
        BadCase{"dependency_factory_gives_no_media_stream",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  b.f()->pc_thread()->Quit();
                  int32_t code = 0;
                  return LocalStreamImpl::Create(CameraStreamParameters{"", 0, 0, 0, false, true}, code, b.f(), b.h());
                },
                "no media stream was made"},
        BadCase{"form8_factory_gives_nothing",
                [](LocalStreamTest& t) {
                  auto& b = static_cast<BadInputTest&>(t);
                  b.capturers()->set_give_nothing(true);
                  return LocalStreamImpl::CreateOverVideoSource(Video(), &g_camera, b.f(), b.h());
                },
                "made no capturer over the video source"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalStreamTest, PixelCountAboveTheLimitIsClamped) {
  StandInEngineCapturer engine(1, absl::nullopt);
  auto parameters = Video();
  parameters->max_pixel_count = 9437185;
  LogCapture log(rtc::LS_WARNING);
  auto stream = Engine(parameters, &engine);  // its adapted capturer lives as long as it
  ASSERT_TRUE(stream);
  EXPECT_EQ(capturers_->last_adapted()->proxy().max_pixel_count, 9437184);
  EXPECT_EQ(log.Count("max_pixel_count 9437185 clamped to 9437184"), 1u);
}

TEST_F(LocalStreamTest, NothingIsMadeWithoutTheSdkThread) {
  SdkThread::Uninit();
  int32_t code = 9;
  EXPECT_FALSE(Camera({"cam-1", 640, 480, 30, true, true}, code));
  EXPECT_EQ(code, 9);
  EXPECT_TRUE(capturers_->opened().empty());
  SdkThread::Init();
}

// ---- Captured frames -----------------------------------------------------------------------

class CapturedFrameTest : public LocalStreamTest {
 protected:
  void MakeStream(bool wrapper, bool mf) {
    config_->WithLock([&](MvxConfig& m) {
      m.video_capturer_config_.use_wrapper = wrapper;
      m.video_capturer_config_.use_frame_queue = true;
    });
    config_->UpdateGrayConfig("camera_mediafoundation_cap_enable", mf);
    stream_ = Engine(Video(64, 48, 30), &engine_);
    ASSERT_TRUE(stream_);
  }
  VideoCaptureFrame Bytes(int w, int h) {
    bytes_.assign(w * h * 3 / 2, 77);
    VideoCaptureFrame frame;
    frame.data = bytes_.data();
    frame.width = w;
    frame.height = h;
    return frame;
  }
  StandInEngineCapturer engine_{1, absl::nullopt};
  std::shared_ptr<LocalStreamImpl> stream_;
  std::vector<uint8_t> bytes_;
};

TEST_F(CapturedFrameTest, MalformedFramesAreDroppedWithAnErrorLine) {
  MakeStream(true, false);
  StandInAdaptedCapturer* adapted = capturers_->last_adapted();
  struct Bad {
    const char* name;
    std::function<VideoCaptureFrame()> make;
    const char* why;
  };
  const Bad cases[] = {
      {"null_bytes", [&] { auto f = Bytes(64, 48); f.data = nullptr; return f; }, "no bytes"},
      {"zero_width", [&] { auto f = Bytes(64, 48); f.width = 0; return f; }, "size"},
      {"negative_height", [&] { auto f = Bytes(64, 48); f.height = -48; return f; }, "size"},
      {"huge", [&] { auto f = Bytes(64, 48); f.width = 100000; return f; }, "size"},
      {"native_without_holder", [&] { auto f = Bytes(64, 48); f.type = kCaptureFrameNative; f.data = nullptr; return f; },
       "no native buffer"},
      {"holder_of_another_size",
       [&] {
         auto f = Bytes(64, 48);
         f.holder = std::make_shared<FrameBufferHolder>(webrtc::I420Buffer::Create(32, 32), kCaptureFrameHolderType);
         return f;
       },
       "holder of another size"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(rtc::LS_ERROR);
    stream_->OnFrame(c.make());
    EXPECT_EQ(adapted->frames(), 0);
    EXPECT_EQ(log.Count(std::string("LocalStreamImpl::OnFrame refused (") + c.why + ")"), 1u);
  }
  stream_->OnFrame(Bytes(64, 48));
  EXPECT_EQ(adapted->frames(), 1);
}

TEST_F(CapturedFrameTest, AdaptedFrameCarriesFlagRotationAndColourSpace) {
  MakeStream(true, false);
  StandInAdaptedCapturer* adapted = capturers_->last_adapted();
  struct Row {
    bool pipeline_optimize;
    int32_t kind;
    webrtc::VideoRotation expected;
  };
  for (const Row& row : {Row{true, 0, webrtc::kVideoRotation_90}, Row{false, 0, webrtc::kVideoRotation_0},
                         Row{false, 4, webrtc::kVideoRotation_90}}) {
    config_->WithLock([&](MvxConfig& m) { m.kSdkConfig.video_pipeline_optimize = row.pipeline_optimize; });
    VideoCaptureFrame frame = Bytes(64, 48);
    auto holder_buffer = webrtc::I420Buffer::Create(64, 48);
    if (row.kind == 4) {
      frame.type = kCaptureFrameNative;
      frame.data = nullptr;
      frame.holder = std::make_shared<FrameBufferHolder>(holder_buffer, "other");
    }
    frame.rotation = 90;
    frame.flag = 0x5a;
    // Limited range, BT.709 matrix, transfer and primaries.
    frame.color_space[0] = 1;
    frame.color_space[1] = 1;
    frame.color_space[2] = 1;
    frame.color_space[3] = 1;
    stream_->OnFrame(frame);
    const webrtc::VideoFrame out = adapted->last_frame();
    EXPECT_EQ(out.rotation(), row.expected);
    EXPECT_EQ(FlaggedI420Buffer::FlagOf(out), 0x5a);
    ASSERT_TRUE(out.color_space());
    EXPECT_EQ(out.color_space()->primaries(), webrtc::ColorSpace::PrimaryID::kBT709);
    if (row.kind == 4) {
      // The holder's buffer goes on without a copy.
      EXPECT_EQ(out.video_frame_buffer()->ToI420()->DataY(), holder_buffer->DataY());
    }
  }
}

TEST_F(CapturedFrameTest, FullQueueDropsUntilTheCapturerTakesOne) {
  MakeStream(false, true);
  std::shared_ptr<CaptureFrameQueue> queue = stream_->frame_queue();
  ASSERT_TRUE(queue);
  for (int i = 0; i < 7; ++i) stream_->OnFrame(Bytes(64, 48));
  EXPECT_EQ(queue->size(), 5u);
  ASSERT_TRUE(queue->Pop());
  stream_->OnFrame(Bytes(64, 48));
  EXPECT_EQ(queue->size(), 5u);
  // The queued copy is the frame's bytes, not a view of the caller's memory.
  auto frame = queue->Pop();
  bytes_.assign(bytes_.size(), 1);
  EXPECT_EQ(frame->video_frame_buffer()->ToI420()->DataY()[0], 77);
}

// ---- Capture control -------------------------------------------------------------------------

TEST_F(LocalStreamTest, ScreencastModesSetHintsAndTheFlowedByte) {
  StandInEngineCapturer screen(2, ScreenCaptureOptions{1, 0, 1});
  auto stream = Engine(Video(1280, 720, 15, 2), &screen);
  ASSERT_TRUE(stream);
  const auto track = VideoTrack(*stream);
  using Hint = webrtc::VideoTrackInterface::ContentHint;
  struct Step {
    std::function<void()> call;
    int32_t hint;
    Hint engine_hint;
    uint8_t flowed;
    int writes;
  };
  const Step steps[] = {
      {[&] { stream->ScreencastSwitchToFlowedMode(1280, 720, 15); }, 5, Hint::kFluid, 1, 1},
      {[&] { stream->ScreencastSwitchToWeakFlowedMode(640, 360, 15); }, 4, Hint::kFluid, 1, 1},
      {[&] { stream->ScreencastRestoreToNormalMode(1280, 720, 5); }, 3, Hint::kDetailed, 0, 2},
  };
  for (const Step& step : steps) {
    step.call();
    EXPECT_EQ(stream->ContentHint(track->id()), step.hint);
    EXPECT_EQ(track->content_hint(), step.engine_hint);
    EXPECT_EQ(screen.GetCaptureOptions()->flowed, step.flowed);
    EXPECT_EQ(screen.writes(), step.writes);
  }

  // A camera stream changes nothing and logs nothing.
  StandInEngineCapturer camera(1, absl::nullopt);
  auto camera_stream = Engine(Video(), &camera);
  LogCapture log;
  camera_stream->ScreencastSwitchToFlowedMode(1280, 720, 15);
  EXPECT_EQ(camera_stream->ContentHint(VideoTrack(*camera_stream)->id()), 0);
  EXPECT_EQ(log.Count("ScreencastFlowed"), 0u);
  EXPECT_EQ(log.Count("UpdateStreamCapability"), 0u);
}

TEST_F(LocalStreamTest, OutputFormatReachesTheOwnSourceAndKeepsTheRateForFpsZero) {
  StandInEngineCapturer camera(1, absl::nullopt);
  auto parameters = Video(1280, 720, 30);
  auto stream = Engine(parameters, &camera);
  ASSERT_TRUE(stream);
  StandInAdaptedCapturer* adapted = capturers_->last_adapted();
  CountingSink sink;
  VideoTrack(*stream)->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  auto deliver = [&] {
    auto buffer = webrtc::I420Buffer::Create(1280, 720);
    webrtc::I420Buffer::SetBlack(buffer.get());
    adapted->OnCapturedFrame(
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(rtc::TimeMicros()).build());
  };
  deliver();
  EXPECT_EQ(sink.size(), std::make_pair(1280, 720));
  stream->UpdateVideoOutputFormat(640, 360, 15);
  EXPECT_EQ(parameters->fps, 15);
  deliver();
  EXPECT_EQ(sink.size(), std::make_pair(640, 360));
  stream->UpdateVideoOutputFormat(320, 180, 0);
  EXPECT_EQ(parameters->fps, 15);
  {
    LogCapture log(rtc::LS_ERROR);
    stream->UpdateVideoOutputFormat(0, 180, 15);
    stream->UpdateVideoOutputFormat(320, -1, 15);
    stream->UpdateVideoOutputFormat(320, 180, -2);
    EXPECT_EQ(log.Count("refused output format"), 3u);
  }
  EXPECT_EQ(parameters->fps, 15);
  deliver();
  EXPECT_EQ(sink.size(), std::make_pair(320, 180));
  VideoTrack(*stream)->RemoveSink(&sink);
}

// With the preview rule on, a renderer of the camera form's own source gets
// the captured size while the track's other sinks follow the requested
// output format; with it off the renderer gets the output format too.
TEST_F(LocalStreamTest, PreviewRendererKeepsTheCapturedSize) {
  for (const bool rule : {true, false}) {
    SCOPED_TRACE(rule ? "preview rule on" : "preview rule off");
    config_->UpdateGrayConfig("local_preview_upgrade_20230307", rule);
    CameraStreamParameters p;
    p.video_enabled = true;
    p.camera_id = "cam-1";
    p.width = 1280;
    p.height = 720;
    p.fps = 30;
    int32_t code = -1;
    auto stream = Camera(p, code);
    ASSERT_TRUE(stream) << code;
    stream->UpdateVideoOutputFormat(640, 360, 30);
    CountingSink plain;
    VideoTrack(*stream)->AddOrUpdateSink(&plain, rtc::VideoSinkWants());
    testing::RecordingRenderTarget renderer;
    stream->AttachVideoRenderer(&renderer);
    ASSERT_TRUE(renderer.WaitForCount(3));
    ASSERT_GT(plain.frames(), 0);
    auto last = renderer.TakeLast();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->width, rule ? 1280 : 640);
    EXPECT_EQ(last->height, rule ? 720 : 360);
    EXPECT_EQ(plain.size(), std::make_pair(640, 360));
    VideoTrack(*stream)->RemoveSink(&plain);
    stream->DetachVideoRenderer(&renderer);
  }
}

TEST_F(LocalStreamTest, AdaptModeRatesAutoMixAndAudioLevel) {
  StandInEngineCapturer camera(1, absl::nullopt);
  auto parameters = Video(640, 480, 24);
  parameters->audio_enabled = true;
  auto stream = Engine(parameters, &camera);
  ASSERT_TRUE(stream);
  const auto adapted = stream->adapted_capturer();
  ASSERT_TRUE(adapted);
  for (auto [mode, stored] : {std::pair{2, 2}, std::pair{7, 0}, std::pair{1, 1}}) {
    stream->SetVideoResolutionAdaptMode(mode);
    EXPECT_EQ(adapted->resolution_adapt_mode(), stored);
  }
  EXPECT_EQ(stream->GetCaptureFrameRate(), 24);
  {
    LogCapture log;
    stream->EnableAudioAutoMix(true);
    EXPECT_TRUE(stream->IsAudioAutoMix());
    EXPECT_EQ(log.Count("LocalStreamImpl::EnableAudioAutoMix: 1"), 1u);
  }

  // The level sink is registered with the capture stage, not the track.
  ASSERT_EQ(stage_->sinks(), 1u);
  stage_->Push({100, -16384, 2000, 0}, 2);
  EXPECT_EQ(stream->GetAudioLevel(), 50);
  EXPECT_EQ(stream->GetAudioLevel(), 0);
  stage_->Push({-32768, 0}, 1);
  EXPECT_EQ(stream->GetAudioLevel(), 100);

  // Close empties the media stream and unregisters the sink.
  SdkThread::Invoke(RTC_FROM_HERE, [&] { stream->Close(); });
  EXPECT_TRUE(stream->MediaStream()->GetAudioTracks().empty());
  EXPECT_TRUE(stream->MediaStream()->GetVideoTracks().empty());
  EXPECT_EQ(stage_->sinks(), 0u);
  stream.reset();
  EXPECT_EQ(stage_->sinks(), 0u);
}

TEST_F(LocalStreamTest, ShortLabelsUnderTheBigConferenceSwitch) {
  config_->WithLock([](MvxConfig& m) { m.kSignalBigConferenceOptimizeConfig.optimize_msid_for_big_conference = true; });
  auto parameters = std::make_shared<CustomizedStreamParameters>();
  parameters->audio_enabled = true;
  auto stream = Engine(parameters, nullptr);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Id().rfind("MS-", 0), 0u);
  EXPECT_EQ(stream->MediaStream()->GetAudioTracks()[0]->id().rfind("AT-", 0), 0u);
  EXPECT_FALSE(stream->LocalDesktopParameters());
}

TEST_F(LocalStreamTest, DesktopFormKindsAndRates) {
  auto desktop = std::make_shared<DesktopStreamParameters>();
  desktop->video_enabled = true;
  desktop->fps = 12;
  auto stream = LocalStreamImpl::Create(desktop, std::unique_ptr<WindowCaptureObserver>(), pc_factory_, holder_);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Source(), (StreamSourceInfo{1, 2}));
  EXPECT_EQ(stream->GetCaptureFrameRate(), 12);
  EXPECT_EQ(stream->LocalDesktopParameters(), desktop);
  EXPECT_FALSE(stream->LocalCustomizedParameters());
  EXPECT_EQ(stream->MediaStream()->GetVideoTracks().size(), 1u);
}

// A generator of fixed 320x240 frames; the stream only hands it on.
class FixedGenerator : public FrameGenerator {
 public:
  uint32_t GenerateNextFrame(uint8_t*, uint32_t) override { return 0; }
  uint32_t GetNextFrameSize() override { return 0; }
  int32_t GetHeight() override { return 240; }
  int32_t GetStride() override { return 320; }
  int32_t GetWidth() override { return 320; }
  int32_t GetFps() override { return 15; }
  int32_t GetType() override { return 0; }
  int32_t GetRotation() override { return 0; }
};

TEST_F(LocalStreamTest, GeneratorEncoderAndVideoSourceForms) {
  // Form 4: the generator's capturer, pinned; the kind is the parameters'
  // even without video.
  {
    LogCapture log;
    auto stream = LocalStreamImpl::Create(Video(320, 240, 15, 2), std::make_unique<FixedGenerator>(), pc_factory_,
                                          holder_);
    ASSERT_TRUE(stream);
    EXPECT_EQ(Mandatory(*stream, "maxWidth"), "320");
    EXPECT_EQ(stream->Source(), (StreamSourceInfo{5, 2}));
    EXPECT_EQ(log.Count("parameters={video_enabled=1, audio_enabled=0, width=320, height=240, fps=15, "
                        "bitrate_kbps=0"),
              1u);
    auto audio_only = std::make_shared<CustomizedStreamParameters>();
    audio_only->audio_enabled = true;
    audio_only->video_source_kind = 1;
    auto generator = std::make_unique<FixedGenerator>();
    auto second = LocalStreamImpl::Create(audio_only, std::move(generator), pc_factory_, holder_);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->MediaStream()->GetVideoTracks().empty());
    EXPECT_EQ(second->Source(), (StreamSourceInfo{5, 1}));
  }
  // Form 5: the encoder is only handed on; kinds stay unset.
  {
    alignas(8) char opaque[8] = {};
    auto* encoder = reinterpret_cast<ExternalVideoEncoder*>(opaque);
    auto parameters = Video(640, 480, 30);
    parameters->audio_enabled = true;
    auto stream = LocalStreamImpl::Create(parameters, encoder, pc_factory_, holder_);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->MediaStream()->GetVideoTracks().size(), 1u);
    EXPECT_EQ(stream->MediaStream()->GetAudioTracks().size(), 1u);
    EXPECT_EQ(stream->Source(), (StreamSourceInfo{5, 5}));
    auto neither = std::make_shared<CustomizedStreamParameters>();
    LogCapture log(rtc::LS_WARNING);
    auto empty = LocalStreamImpl::Create(neither, static_cast<ExternalVideoEncoder*>(nullptr), pc_factory_, holder_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->MediaStream()->GetAudioTracks().size() + empty->MediaStream()->GetVideoTracks().size(), 0u);
    EXPECT_EQ(log.Count("Create LocalStream without video and audio."), 1u);
  }
  // Form 8: an adapted capturer over the source, kind from its type.
  {
    StandInEngineCapturer screen(2, absl::nullopt);
    auto stream = LocalStreamImpl::CreateOverVideoSource(Video(), &screen, pc_factory_, holder_);
    ASSERT_TRUE(stream);
    EXPECT_EQ(capturers_->last_adapted()->kind(), AdaptedKind::kOver);
    EXPECT_TRUE(capturers_->last_adapted()->adapter_on());
    EXPECT_EQ(stream->Source(), (StreamSourceInfo{5, 2}));
    EXPECT_FALSE(stream->screen_capturer());
  }
}

TEST_F(LocalStreamTest, FactoryLogsEachFormWithItsLabel) {
  StreamFactory factory(pc_factory_, holder_);
  StandInEngineCapturer camera(1, absl::nullopt);
  LogCapture log;
  auto stream = factory.CreateLocalStream(Video(), &camera);
  ASSERT_TRUE(stream);
  EXPECT_EQ(log.Count("CreateLocalStream g_bMultiInst:0 capturer:"), 1u);
  EXPECT_EQ(log.Count(" localStream:" + vela::base::AddressText(stream.get())), 1u);
  int32_t code = 3;
  EXPECT_FALSE(factory.CreateLocalStream(CameraStreamParameters{}, code));
  EXPECT_EQ(code, 1104);
  EXPECT_EQ(log.Count("CreateLocalStream g_bMultiInst:0 localStream:"), 1u);
  EXPECT_FALSE(factory.CreateRemoteStream(nullptr, 1));
  EXPECT_EQ(log.Count("CreateRemoteStream g_bMultiInst:0 media_stream:"), 1u);
  auto remote = factory.CreateRemoteStream("s-1", "owner", {}, {}, 1, 7);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->Id(), "s-1");
  EXPECT_EQ(remote->OwnerId(), "owner");
}

}  // namespace
}  // namespace zuv::base
