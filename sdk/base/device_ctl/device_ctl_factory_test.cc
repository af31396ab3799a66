// The device control over a real dependency factory (the hardware-free audio
// device): the parts it takes from the factory, and engine threads calling
// the proxy while device controls and factories come and go.
#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "sdk/base/device_ctl/device_ctl_proxy.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {
namespace {

// Both tests stop at once if this returns null, since everything after works on the factory's own
// objects.
std::shared_ptr<PeerConnectionDependencyFactory> MakeFactory(
    const std::shared_ptr<vela::media::MvxConfig>& config) {
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  return PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false, config, env);
}

TEST(DeviceCtlFactoryTest, TakesItsPartsFromTheDependencyFactory) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  auto factory = MakeFactory(config);
  ASSERT_TRUE(factory);
  // The parts must be the very objects the factory owns, not copies. The checks further down rely
  // on this: they change a setting through the device control and read it back from
  // factory->audio_transport().
  const DeviceCtlParts parts = DeviceCtlImpl::PartsOf(factory);
  EXPECT_EQ(parts.worker_thread, factory->worker_thread());
  EXPECT_EQ(parts.module.get(), factory->audio_device());
  EXPECT_EQ(parts.transport, factory->audio_transport());
  EXPECT_NE(parts.data_observer, nullptr);

  auto ctl = DeviceCtlImpl::Create(config, factory, nullptr);
  ASSERT_EQ(ctl->Init(), 0);
  EXPECT_NE(ctl->GetCustomizedAudioDevice(), nullptr);
  EXPECT_TRUE(ctl->IsInitialized());
  EXPECT_GE(ctl->GetCurMicLevel(), 0);
  EXPECT_FALSE(ctl->MicrophoneDataIsMuted());
  ctl->SetMicrophoneDataMute(true);
  EXPECT_TRUE(ctl->MicrophoneDataIsMuted());
  EXPECT_TRUE(factory->audio_transport()->IsRecordedDataMuted());
  ctl->SetMicrophoneDataMute(false);
  EXPECT_EQ(ctl->SetLoopbackDataScale(50), 0);
  EXPECT_EQ(factory->audio_transport()->LoopbackDataScale(), 50);
  EXPECT_EQ(ctl->SetLoopbackDataScale(500), -1);  // out of range
  EXPECT_EQ(ctl->StartExternalSourceAudioCapture(), 0);
  EXPECT_TRUE(factory->audio_transport()->ExternalSourceAudioCaptureRunning());
  EXPECT_EQ(ctl->StopExternalSourceAudioCapture(), 0);
  EXPECT_EQ(ctl->StartRecording(), 0);
  EXPECT_EQ(ctl->StopRecording(), 0);
  EXPECT_EQ(ctl->Uninit(), 0);
  // The same getter was non-null after Init, so this shows that Uninit ends the device's
  // availability while ctl itself still exists.
  EXPECT_EQ(ctl->GetCustomizedAudioDevice(), nullptr);
}

// Engine threads keep calling the proxy while factories are made, their
// device controls attached, and both torn down again (run under TSan).
TEST(DeviceCtlFactoryTest, EngineThreadsCallTheProxyThroughInitUninitCycles) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  DeviceCtlProxy proxy(config);
  // The threads capture proxy and stop by reference, so both have to outlive the joins at the end
  // of the test.
  std::atomic<bool> stop{false};
  std::vector<std::thread> engine;
  for (int t = 0; t < 3; ++t) {
    engine.emplace_back([&] {
      uint32_t volume;
      // The results are ignored because a call may land before, during or after the time a control
      // is attached. Only the absence of crashes and races matters here.
      while (!stop.load()) {
        proxy.PlayoutDevices();
        proxy.SpeakerVolume(&volume);
        proxy.GetCurMicLevel();
        proxy.MicrophoneDataIsMuted();
        std::string id;
        proxy.GetCurrentPlayoutDevice(id);
      }
    });
  }
  for (int cycle = 0; cycle < 5; ++cycle) {
    auto factory = MakeFactory(config);
    ASSERT_TRUE(factory);
    std::shared_ptr<DeviceCtl> ctl = DeviceCtlImpl::Create(config, factory, nullptr);
    ASSERT_EQ(ctl->Init(), 0);
    // The control is attached only once Init has succeeded. It is not detached before Uninit
    // below, so engine calls overlap the teardown, which is the case under test.
    proxy.SetImpl(ctl);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ctl->Uninit(), 0);
    ctl.reset();
    // The factory goes last: the control was built on its worker thread, module and transport, and
    // needs them until its own Uninit is done.
    factory->Uninit();
  }
  stop = true;
  for (auto& t : engine) t.join();
  // No live control is left after the last cycle, and the proxy still has to answer, with 0
  // devices.
  EXPECT_EQ(proxy.PlayoutDevices(), 0);
}

}  // namespace
}  // namespace zuv::base
