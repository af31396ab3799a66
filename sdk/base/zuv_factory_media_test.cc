#include <memory>

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/audio_engine_impl.h"
#include "sdk/base/audio_processing_config_impl.h"
#include "sdk/base/video_capture_thread.h"
#include "sdk/base/video_capturer_impl.h"
#include "sdk/base/video_processing.h"
#include "sdk/base/video_processing_config_impl.h"
#include "sdk/base/zuv_factory.h"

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

}  // namespace
}  // namespace zuv::base
