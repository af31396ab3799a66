#include "sdk/base/device_ctl/device_ctl_proxy.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/base/device_ctl/audio_device_collection.h"
#include "sdk/base/device_ctl/device_ctl_test_util.h"

namespace zuv::base {
namespace {

using test::DeviceCtlRig;
using vela::media::testing::LogCapture;

TEST(DeviceCtlProxyTest, DetachedAnswersTheRefusalValues) {
  DeviceCtlProxy proxy(nullptr);
  LogCapture log;
  uint32_t volume = 5;
  bool available = true;
  std::string id = "kept";
  char name[128] = "n", guid[128] = "g";
  EXPECT_EQ(proxy.SetSpeakerVolume(10), -1);
  EXPECT_EQ(proxy.SpeakerVolume(&volume), -1);
  EXPECT_EQ(volume, 5u);
  EXPECT_FALSE(proxy.IsInitialized());
  EXPECT_FALSE(proxy.RecordingPermission());
  EXPECT_FALSE(proxy.IsDefaultPlayoutDevice());
  EXPECT_FALSE(proxy.MicrophoneDataIsMuted());
  EXPECT_EQ(proxy.PlayoutDevices(), 0);
  EXPECT_EQ(proxy.RecordingDevices(), 0);
  EXPECT_EQ(proxy.GetCurMicLevel(), 0);
  EXPECT_EQ(proxy.GetCurSpeakerLevel(), 0);
  // Start/stop on the selected devices refuse like the device control.
  EXPECT_EQ(proxy.StartAudioRecording(), -1);
  EXPECT_EQ(proxy.StopAudioRecording(), -1);
  EXPECT_EQ(proxy.StartAudioPlayout(), -1);
  EXPECT_EQ(proxy.StopAudioPlayout(), -1);
  // A refused availability query never leaves the caller's flag unwritten.
  EXPECT_EQ(proxy.RecordingIsAvailable(&available), -1);
  EXPECT_FALSE(available);
  EXPECT_EQ(proxy.EnumerateRecordDevices(), nullptr);
  EXPECT_EQ(proxy.CreateVideoCapturer(1), nullptr);
  EXPECT_EQ(proxy.GetCustomizedAudioDevice(), nullptr);
  EXPECT_TRUE(proxy.VideoDeviceInfos().empty());
  EXPECT_EQ(proxy.GetCurrentPlayoutDevice(id), -1);
  EXPECT_EQ(id, "kept");
  EXPECT_EQ(proxy.PlayoutDeviceName(0, name, guid), -1);
  EXPECT_EQ(proxy.Init(), -1);
  proxy.SetMicrophoneDataMute(true);
  proxy.AddExternalAudioSource(nullptr);
  EXPECT_TRUE(proxy.BuiltInAECIsAvailable());
  EXPECT_EQ(proxy.EnableBuiltInNS(true), 0);
  EXPECT_EQ(log.Count(" is invalid."), 0u);
}

TEST(DeviceCtlProxyTest, ForwardsWhileAttachedAndRefusesOnceReleased) {
  DeviceCtlRig rig;
  rig.adm->SetPlayoutDevices(test::Devices({"default", "spkA"}));
  DeviceCtlProxy proxy(rig.config);
  proxy.SetImpl(rig.ctl);
  EXPECT_EQ(proxy.PlayoutDevices(), 2);
  EXPECT_EQ(proxy.StartRecordingErrorCode(), 0);
  EXPECT_EQ(proxy.SetSpeakerVolume(9), 0);
  EXPECT_EQ(rig.adm->Calls().back(), "SetSpeakerVolume(9)");

  std::weak_ptr<DeviceCtlImpl> gone = rig.ctl;
  rig.ctl.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(proxy.PlayoutDevices(), 0);
  EXPECT_EQ(proxy.SetSpeakerVolume(9), -1);
}

TEST(DeviceCtlProxyTest, LoopbackMuteAndSpeakerCaptureAreNotSupportedEvenWhenAttached) {
  DeviceCtlRig rig;
  DeviceCtlProxy proxy(rig.config);
  proxy.SetImpl(rig.ctl);
  LogCapture log;
  bool muted = false;
  EXPECT_EQ(proxy.LoopbackDeviceMute(&muted), -1);
  EXPECT_EQ(proxy.SetLoopbackDeviceMute(true), -1);
  EXPECT_EQ(proxy.StartCaptureSpeakerOutput(), -1);
  EXPECT_EQ(proxy.SetCaptureSpeakerDataMute(true), -1);
  EXPECT_TRUE(log.Contains("LoopbackDeviceMute: Not supported on this platform"));
  EXPECT_TRUE(log.Contains("StartCaptureSpeakerOutput: Not supported on this platform"));
  for (const auto& call : rig.adm->Calls()) EXPECT_EQ(call.find("Loopback"), std::string::npos);
}

// Engine threads keep calling the proxy while device controls are attached,
// initialised, uninitialised and released: every answer is either the
// refusal or the module's, and nothing is touched after it is gone.
TEST(DeviceCtlProxyTest, CallsRaceAttachInitUninitAndRelease) {
  DeviceCtlRig rig;
  rig.adm->SetPlayoutDevices(test::Devices({"default", "spkA", "spkB"}));
  rig.adm->SetRecordingDevices(test::Devices({"default", "micA"}));
  rig.Set("audio_device_optimize");
  DeviceCtlProxy proxy(rig.config);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      while (!stop.load()) {
        const int16_t n = proxy.PlayoutDevices();
        if (n != 0 && n != 3) ++bad;
        const int32_t r = proxy.SetPlayoutDevice(std::string(t % 2 ? "spkA" : "spkB"));
        if (r != 0 && r != -1) ++bad;
        std::string id;
        proxy.GetCurrentPlayoutDevice(id);
        AudioDeviceCollection* c = proxy.EnumerateRecordDevices();
        if (c) {
          if (c->GetCount() != 2) ++bad;
          c->Release();
        }
        proxy.IsInitialized();
      }
    });
  }
  for (int cycle = 0; cycle < 20; ++cycle) {
    rig.Make();
    ASSERT_EQ(rig.ctl->Init(), 0);
    proxy.SetImpl(rig.ctl);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(rig.ctl->Uninit(), 0);
    rig.ctl.reset();  // the proxy's calls in flight keep it until they return
  }
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zuv::base
