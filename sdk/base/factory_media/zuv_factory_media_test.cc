#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/srtp_warmup.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/audio_engine/audio_engine_impl.h"
#include "sdk/base/audio_device_ctl/audio_device_ctl.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "sdk/base/encoded_video/encoded_video_encoder_factory.h"
#include "sdk/base/pushed_video/frame_generator_factory.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/video_processing/video_processing.h"
#include "sdk/base/audio_engine/video_processing_config_impl.h"
#include "sdk/base/factory/zuv_factory.h"
#include "testing/common/wait_until.h"
#include "testing/common/process_counts.h"

namespace zuv::base {
namespace {

PcFactoryEnvironment TestEnvironment() {
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  return env;
}

class ZuvFactoryMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZuvFactory::EnableMultiInst(true);
    factory_ = ZuvFactory::Create();
    factory_->SetPcFactoryEnvironment(TestEnvironment());
  }
  void TearDown() override {
    factory_.reset();
    ZuvFactory::EnableMultiInst(false);
    EXPECT_TRUE(VideoCaptureThread::WaitForReaperForTesting(5000));
  }
  std::shared_ptr<ZuvFactory> factory_;
};

// The first init starts the shared capture thread, capturers are bound to it,
// and the last Uninit lets it go only once no capturer holds it.
TEST_F(ZuvFactoryMediaTest, CapturersShareTheCaptureThreadOfTheFactoryLifetime) {
  ASSERT_EQ(VideoCaptureThread::Current(), nullptr);
  ASSERT_EQ(factory_->init(InitOptions{1, false}), 0);
  std::shared_ptr<rtc::MessageThread> thread = VideoCaptureThread::Current();
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->name(), kVideoCaptureThreadName);

  VideoCapturerImpl* a = factory_->CreateVideoCapturer();
  VideoCapturerImpl* b = factory_->CreateVideoCapturer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->capture_thread(), thread.get());
  EXPECT_EQ(b->capture_thread(), thread.get());

  ASSERT_EQ(factory_->Uninit(), 0);
  EXPECT_EQ(VideoCaptureThread::Current(), nullptr);
  // The capturer still holds the thread: work posted there runs.
  EXPECT_TRUE(thread->Invoke<bool>(RTC_FROM_HERE, [] { return true; }));
  factory_->DestroyVideoCapturer(a);
  factory_->DestroyVideoCapturer(b);
  factory_->DestroyVideoCapturer(nullptr);
  thread.reset();
}

// Every object works over the configuration of the factory that made it.
TEST_F(ZuvFactoryMediaTest, ObjectsWorkOverTheirFactorysConfiguration) {
  std::shared_ptr<ZuvFactory> other = ZuvFactory::Create();
  other->SetPcFactoryEnvironment(TestEnvironment());
  ASSERT_EQ(factory_->init(InitOptions{1, false}), 0);
  ASSERT_EQ(other->init(InitOptions{1, false}), 0);
  ASSERT_NE(factory_->mvx_config(), other->mvx_config());

  AudioEngine* engine = factory_->CreateAudioEngine();
  ASSERT_NE(engine, nullptr);
  engine->EnableMusicMode(true);
  EXPECT_TRUE(factory_->mvx_config()->GetArcRTCAudioConfig().music_mode);
  EXPECT_FALSE(other->mvx_config()->GetArcRTCAudioConfig().music_mode);
  factory_->DestroyAudioEngine(engine);

  AudioProcessingConfig* audio = factory_->CreateAudioProcessingConfig();
  VideoProcessingConfig* video = factory_->CreateVideoProcessingConfig();
  VideoProcessing* processing = factory_->CreateVideoProcessing();
  EXPECT_NE(audio, nullptr);
  EXPECT_NE(video, nullptr);
  EXPECT_NE(processing, nullptr);
  factory_->DestroyAudioProcessingConfig(audio);
  factory_->DestroyVideoProcessingConfig(video);
  factory_->DestroyVideoProcessing(processing);
  ASSERT_EQ(other->Uninit(), 0);
  ASSERT_EQ(factory_->Uninit(), 0);
}

// The proxy the engine holds reaches the device control only while the
// factory is initialised; engine threads calling it while the factory
// cycles get real answers or refusals, never a crash.
TEST_F(ZuvFactoryMediaTest, DeviceControlProxyFollowsInitAndUninit) {
  DeviceCtl* proxy = factory_->GetDeviceCtl();
  ASSERT_NE(proxy, nullptr);
  bool available = true;
  EXPECT_EQ(proxy->RecordingIsAvailable(&available), -1);
  EXPECT_FALSE(available);

  std::atomic<bool> run{true};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      while (run) {
        bool a = false;
        const int32_t rv = proxy->RecordingIsAvailable(&a);
        EXPECT_TRUE(rv == 0 || rv == -1);
        uint32_t volume = 0;
        proxy->SpeakerVolume(&volume);
        ++answered;
      }
    });
  }
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_EQ(factory_->init(InitOptions{1, false}), 0);
    EXPECT_EQ(factory_->GetDeviceCtl(), proxy);
    ASSERT_EQ(factory_->Uninit(), 0);
  }
  run = false;
  for (std::thread& t : callers) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(proxy->RecordingIsAvailable(&available), -1);
}

// Twenty init/uninit cycles, with and without the audio device controller,
// leave no thread or descriptor behind.
TEST_F(ZuvFactoryMediaTest, InitUninitCyclesLeaveNothingBehind) {
  auto cycle = [&](bool controller) {
    factory_->UpdateGrayConfig({{"enable_audio_device_thread", controller}});
    ASSERT_EQ(factory_->init(InitOptions{1, false}), 0);
    uint32_t volume = 0;
    factory_->GetDeviceCtl()->SpeakerVolume(&volume);
    ASSERT_EQ(factory_->Uninit(), 0);
    ASSERT_TRUE(VideoCaptureThread::WaitForReaperForTesting(5000));
  };
  // The process's kept SRTP session (its crypto library's files) is made by
  // a thread of its own, which ends just after the session is there: made
  // first, so that the thread's exit has the two cycles' time instead of
  // falling inside the count below.
  vela::media::KeepSrtpWarm();
  ASSERT_TRUE(vela::testing::WaitUntil([] { return vela::media::SrtpKeptWarm(); }, 10000));
  cycle(true);  // first-use allocations and process-wide threads
  cycle(false);
  const size_t threads = vela::testing::CountThreads();
  const size_t fds = vela::testing::CountDescriptors();
  for (int i = 0; i < 20; ++i) cycle(i % 2 == 0);
  EXPECT_EQ(vela::testing::CountThreads(), threads);
  EXPECT_EQ(vela::testing::CountDescriptors(), fds);
}

// With the audio device controller, its observer runs on the device thread;
// tearing the factory down from inside that callback returns.
TEST_F(ZuvFactoryMediaTest, UninitFromADeviceControllerCallbackReturns) {
  struct Observer : DeviceCtlCallbackObserver {
    std::shared_ptr<ZuvFactory> factory;
    std::promise<int32_t> uninit;
    std::atomic<bool> done{false};
    void OnSetSpeakerMute(int32_t) override {
      if (done.exchange(true)) return;
      uninit.set_value(factory->Uninit());
    }
  };
  factory_->UpdateGrayConfig({{"enable_audio_device_thread", true}});
  ASSERT_EQ(factory_->init(InitOptions{1, false}), 0);
  auto observer = std::make_shared<Observer>();
  observer->factory = factory_;
  std::future<int32_t> uninit = observer->uninit.get_future();
  ASSERT_EQ(factory_->GetDeviceCtl()->RegisterDeviceCtlCallbackObserver(observer), 0);
  factory_->GetDeviceCtl()->SetSpeakerMute(true);
  ASSERT_EQ(uninit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(uninit.get(), 0);
  observer->factory.reset();
  // The proxy refuses from now on.
  EXPECT_EQ(factory_->GetDeviceCtl()->SetSpeakerMute(true), -1);
}

// The frame generator thread lives from the first init to the last Uninit;
// camera generators are made on it and only while it runs.
TEST_F(ZuvFactoryMediaTest, CameraFrameGeneratorsFollowTheGeneratorThread) {
  EXPECT_EQ(FrameGeneratorThread(), nullptr);
  EXPECT_EQ(factory_->CreateCameraFrameGenerator("no-such-camera", 640, 480, 30), nullptr);
  ASSERT_EQ(factory_->init(InitOptions{1, false}), 0);
  rtc::MessageThread* thread = FrameGeneratorThread();
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->name(), kFrameGeneratorThreadName);
  FrameGenerator* generator = factory_->CreateCameraFrameGenerator("no-such-camera", 640, 480, 30);
  ASSERT_NE(generator, nullptr);
  EXPECT_EQ(generator->GetWidth(), 640);
  factory_->DestroyVideoFrameGenerator(generator);
  factory_->DestroyVideoFrameGenerator(nullptr);
  ASSERT_EQ(factory_->Uninit(), 0);
  EXPECT_EQ(FrameGeneratorThread(), nullptr);
}

// Loading the library names the encoded-frame encoder factory that
// dependency factories use when their environment names none.
TEST_F(ZuvFactoryMediaTest, EncodedFrameStreamsEncodeThroughTheApplicationsEncoders) {
  EncodedFrameEncoderFactoryMaker maker = DefaultEncodedFrameEncoderFactory();
  ASSERT_TRUE(maker);
  std::unique_ptr<webrtc::VideoEncoderFactory> made = maker();
  EXPECT_NE(dynamic_cast<EncodedVideoEncoderFactory*>(made.get()), nullptr);
  EXPECT_EQ(made->GetSupportedFormats().size(), 7u);
}

// Pushed audio sources come from the factory and take only 10 ms blocks.
TEST_F(ZuvFactoryMediaTest, ExternalAudioSourcesTakeTenMillisecondBlocks) {
  ASSERT_EQ(factory_->init(InitOptions{1, false}), 0);
  for (ExternalAudioSource* source :
       {factory_->CreateExternalAudioSource(48000), factory_->CreateExternalEqAudioSource(48000, 2)}) {
    ASSERT_NE(source, nullptr);
    std::vector<int16_t> block(480 * 2 * 2, 0);
    EXPECT_EQ(source->PushAudio(block.data(), 480, 2, 2, 48000, 0), 0);
    EXPECT_NE(source->PushAudio(block.data(), 960, 2, 2, 48000, 0), 0);  // 20 ms
    factory_->DestroyExternalAudioSource(source);
  }
  ASSERT_EQ(factory_->Uninit(), 0);
}

}  // namespace
}  // namespace zuv::base
