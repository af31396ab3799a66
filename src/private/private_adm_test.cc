// The ADM_ operations over a scripted device control and a real audio
// device manager (its "audio-device-thread" and asynchronous flag), without
// an engine: direct and posted changes, the conversions, the refusals, and
// the external source handles over the SDK factory's real sources.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/audio/audio_frame.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "sdk/base/factory/zuv_factory.h"
#include "src/devices/engine_device_manager_impl.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/private/external_audio_source_handle.h"
#include "src/private/rtc_private_interface_impl.h"
#include "testing/common/log_lines.h"
#include "testing/scripted_device_ctl/scripted_device_ctl.h"
#include "testing/scripted_device_ctl/scripted_device_ctl_factory.h"

namespace vela::rtc::priv {
namespace {

// The scripted control with a loopback device of a settable range.
class LoopbackDeviceCtl : public vela::testing::ScriptedDeviceCtl {
 public:
  void SetLoopbackRange(uint32_t min, uint32_t max) {
    min_ = min;
    max_ = max;
  }
  uint32_t loopback_volume() const { return volume_; }
  void set_loopback_volume(uint32_t v) { volume_ = v; }

  int32_t MaxLoopbackDeviceVolume(uint32_t* volume) override {
    ScriptedDeviceCtl::MaxLoopbackDeviceVolume(volume);
    *volume = max_;
    return 0;
  }
  int32_t MinLoopbackDeviceVolume(uint32_t* volume) override {
    ScriptedDeviceCtl::MinLoopbackDeviceVolume(volume);
    *volume = min_;
    return 0;
  }
  int32_t GetSystemLoopbackDeviceVolume(uint32_t* volume) override {
    const int32_t result = ScriptedDeviceCtl::GetSystemLoopbackDeviceVolume(volume);
    *volume = volume_;
    return result;
  }
  int32_t SetSystemLoopbackDeviceVolume(uint32_t volume) override {
    const int32_t result = ScriptedDeviceCtl::SetSystemLoopbackDeviceVolume(volume);
    if (result == 0) volume_ = volume;
    return result;
  }

 private:
  std::atomic<uint32_t> min_{0};
  std::atomic<uint32_t> max_{100};
  std::atomic<uint32_t> volume_{0};
};

using ScriptedDeviceFactory = ::vela::testing::ScriptedDeviceCtlFactory;

class PrivateAdmTest : public ::testing::Test {
 protected:
  PrivateAdmTest() {
    zuv::base::ZuvFactory::EnableMultiInst(true);
    factory_ = std::make_shared<ScriptedDeviceFactory>(zuv::base::ZuvFactory::Create(), device_.get());
    manager_ = std::make_shared<RtcEngineAudioDeviceManagerImpl>(nullptr, /*async_execute=*/true);
    RtcPrivateInterfaceImpl::Host host;
    host.dispatcher = [this] { return dispatcher_; };
    host.enable_async_execute = [this](bool enabled) {
      if (auto m = Manager()) m->EnableAsyncExecute(enabled);
    };
    host.factory = [this]() -> std::shared_ptr<zuv::base::ZuvFactory> {
      std::lock_guard<std::mutex> lock(mutex_);
      return factory_;
    };
    host.audio_device_manager = [this] { return Manager(); };
    impl_ = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, std::move(host));
  }
  ~PrivateAdmTest() override {
    impl_.reset();
    manager_.reset();
    dispatcher_->Stop();
    zuv::base::ZuvFactory::EnableMultiInst(false);
  }

  RtcEngineAudioDeviceManagerImpl* Manager() {
    std::lock_guard<std::mutex> lock(mutex_);
    return without_manager_ ? nullptr : manager_.get();
  }
  void DropFactory() {
    std::lock_guard<std::mutex> lock(mutex_);
    factory_.reset();
  }
  void DropManager() {
    std::lock_guard<std::mutex> lock(mutex_);
    without_manager_ = true;
  }
  // Waits for everything posted to the manager's thread so far.
  void FlushDeviceThread() {
    std::promise<void> done;
    manager_->device_thread()->PostClosure(::rtc::Location("Flush", "test"), [&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  std::shared_ptr<LoopbackDeviceCtl> device_ = std::make_shared<LoopbackDeviceCtl>();
  std::shared_ptr<EventDispatcher> dispatcher_ = std::make_shared<EventDispatcher>();
  std::mutex mutex_;
  std::shared_ptr<ScriptedDeviceFactory> factory_;
  std::shared_ptr<RtcEngineAudioDeviceManagerImpl> manager_;
  bool without_manager_ = false;
  std::shared_ptr<RtcPrivateInterfaceImpl> impl_;
};

// Each change reaches the device control once; direct (with a listener
// set, so the manager runs synchronously) it answers the control's result,
// posted it answers 0 and runs on "audio-device-thread", a refusal logged
// with the operation's name.
TEST_F(PrivateAdmTest, ChangesRunDirectOrPostedAsTheManagerRuns) {
  struct Case {
    const char* name;
    const char* control;  // the scripted operation
    const char* call;     // its record
    std::function<int32_t(RtcPrivateInterfaceImpl&)> run;
  };
  const Case cases[] = {
      {"ADM_SetCurrentPlayoutDevice", "SetPlayoutDevice", "SetPlayoutDevice(spk-2)",
       [](auto& i) { return i.ADM_SetCurrentPlayoutDevice("spk-2"); }},
      {"ADM_SetCurrentRecordingDevice", "SetRecordingDevice", "SetRecordingDevice()",
       [](auto& i) { return i.ADM_SetCurrentRecordingDevice(nullptr); }},
      {"ADM_SetDefaultPlayoutDevice", "SetDefaultPlayoutDevice", "SetDefaultPlayoutDevice()",
       [](auto& i) { return i.ADM_SetDefaultPlayoutDevice(); }},
      {"ADM_ResetRecordingDevice", "ResetRecordingDevice", "ResetRecordingDevice()",
       [](auto& i) { return i.ADM_ResetRecordingDevice(); }},
      {"ADM_SetPlayoutDevicePan", "SetSpeakerPan", "SetSpeakerPan(-7)",
       [](auto& i) { return i.ADM_SetPlayoutDevicePan(-7); }},
      {"ADM_PlayTone", "PlayTone", "PlayTone(3)", [](auto& i) { return i.ADM_PlayTone(3); }},
      {"ADM_StopPlayingAudioFile", "StopPlayingAudioFile", "StopPlayingAudioFile(9)",
       [](auto& i) { return i.ADM_StopPlayingAudioFile(9); }},
      {"ADM_SetSystemPlayoutDeviceVolume", "SetSystemSpeakerVolume", "SetSystemSpeakerVolume(40)",
       [](auto& i) { return i.ADM_SetSystemPlayoutDeviceVolume(40); }},
      {"ADM_SetLoopbackDeviceMute", "SetLoopbackDeviceMute", "SetLoopbackDeviceMute(true)",
       [](auto& i) { return i.ADM_SetLoopbackDeviceMute(true); }},
      {"ADM_SetStereoRecording", "SetStereoRecording", "SetStereoRecording(false)",
       [](auto& i) { return i.ADM_SetStereoRecording(false); }},
      {"ADM_SetBuiltInAudioProcessingConfig", "SetBuiltInAudioProcessingConfig", "SetBuiltInAudioProcessingConfig(2)",
       [](auto& i) { return i.ADM_SetBuiltInAudioProcessingConfig(2); }},
      {"ADM_StartPlayout", "StartAudioPlayout", "StartAudioPlayout()", [](auto& i) { return i.ADM_StartPlayout(); }},
      {"ADM_StopRecording", "StopAudioRecording", "StopAudioRecording()",
       [](auto& i) { return i.ADM_StopRecording(); }},
      {"ADM_StartExternalSourceAudioCapture", "StartExternalSourceAudioCapture", "StartExternalSourceAudioCapture()",
       [](auto& i) { return i.ADM_StartExternalSourceAudioCapture(); }},
      {"ADM_StartRecordingDeviceTest", "StartRecordingDeviceTest", "StartRecordingDeviceTest()",
       [](auto& i) { return i.ADM_StartRecordingDeviceTest(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posted: 0 at once even when the control refuses; the refusal is
    // logged on the manager's thread.
    ASSERT_TRUE(manager_->async_execute());
    device_->ClearCalls();
    device_->SetResult(c.control, -5);
    {
      vela::testing::LineRecorder lines;
      device_->Block(c.control);
      EXPECT_EQ(c.run(*impl_), 0);
      ASSERT_TRUE(device_->WaitBlocked(5000));  // held on the other thread, the caller returned
      device_->Unblock();
      FlushDeviceThread();
      EXPECT_EQ(device_->Calls(), (std::vector<std::string>{c.call}));
      EXPECT_EQ(lines.Count(std::string(c.name) + " refused by the device control, code:-5"), 1u);
    }
    // Direct: the control's own answer.
    manager_->EnableAsyncExecute(false);
    device_->ClearCalls();
    EXPECT_EQ(c.run(*impl_), -5);
    device_->SetResult(c.control, 0);
    EXPECT_EQ(c.run(*impl_), 0);
    EXPECT_EQ(device_->Calls(), (std::vector<std::string>{c.call, c.call}));
    manager_->EnableAsyncExecute(true);
    device_->ClearResult(c.control);
  }
}

// Without a manager changes refuse and reach nothing; queries still run.
// Without a factory everything refuses (false, 0 levels), and a handle
// comes without a source.
TEST_F(PrivateAdmTest, MissingManagerOrFactoryRefuses) {
  DropManager();
  EXPECT_EQ(impl_->ADM_SetStereoPlayout(true), -1);
  EXPECT_EQ(impl_->ADM_StartPlayingAudioFile("/tmp/a.wav", 1, 1, 48000, 1.0f), -1);
  EXPECT_EQ(device_->CallCount("SetStereoPlayout"), 0);
  bool available = false;
  EXPECT_EQ(impl_->ADM_StereoPlayoutIsAvailable(&available), 0);
  EXPECT_EQ(device_->CallCount("StereoPlayoutIsAvailable"), 1);

  DropFactory();
  char id[128] = "untouched";
  EXPECT_EQ(impl_->ADM_GetCurrentPlayoutDevice(id), -1);
  EXPECT_STREQ(id, "untouched");
  EXPECT_EQ(impl_->ADM_StereoPlayoutIsAvailable(&available), -1);
  EXPECT_FALSE(impl_->ADM_Playing());
  EXPECT_FALSE(impl_->ADM_LoopbackDeviceMute());
  EXPECT_EQ(impl_->ADM_GetCurMicLevel(), 0);
  ExternalAudioSourceHandle* handle = impl_->ADM_CreateExternalAudioSource(48000);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(static_cast<ExternalAudioSourceHandleImpl*>(handle)->source(), nullptr);
  std::vector<int16_t> block(480, 0);
  EXPECT_EQ(handle->PushAudioFrame(block.data(), 480, 2, 1, 48000, 0), -1);
  EXPECT_TRUE(handle->WouldOverflow(1));
  EXPECT_EQ(impl_->ADM_AddExternalAudioSource(handle), -1);
  handle->Release();
}

TEST_F(PrivateAdmTest, LevelsAndDeviceIdsAreConverted) {
  struct Level {
    int32_t raw, scaled;
  };
  for (const Level& l : {Level{0, 0}, Level{16384, 50}, Level{32767, 99}, Level{328, 1}}) {
    device_->SetMicLevel(l.raw);
    device_->SetSpeakerLevel(l.raw);
    EXPECT_EQ(impl_->ADM_GetCurMicLevel(), l.scaled) << l.raw;
    EXPECT_EQ(impl_->ADM_GetCurSpeakerLevel(), l.scaled) << l.raw;
  }

  // A current id of 200 characters arrives as its first 127 and a NUL.
  impl_->SetPrivateEventListener(nullptr);
  manager_->EnableAsyncExecute(false);
  const std::string long_id(200, 'd');
  device_->SetPlayoutDevices({{"first", "spk-1"}, {"long", long_id}});
  ASSERT_EQ(impl_->ADM_SetCurrentPlayoutDevice(long_id.c_str()), 0);
  char id[128];
  memset(id, 'x', sizeof(id));
  ASSERT_EQ(impl_->ADM_GetCurrentPlayoutDevice(id), 0);
  EXPECT_EQ(std::string(id), long_id.substr(0, 127));
  device_->SetResult("GetCurrentRecordingDevice", -1);
  strcpy(id, "kept");
  EXPECT_EQ(impl_->ADM_GetCurrentRecordingDevice(id), -1);
  EXPECT_STREQ(id, "kept");
  EXPECT_EQ(impl_->ADM_GetCurrentRecordingDevice(nullptr), -1);

  // Volumes, the layer: written only on success and to a non-null pointer.
  int32_t volume = 77;
  EXPECT_EQ(impl_->ADM_GetSystemPlayoutDeviceVolume(nullptr), 0);
  device_->SetResult("GetSystemSpeakerVolume", -1);
  EXPECT_EQ(impl_->ADM_GetSystemPlayoutDeviceVolume(&volume), -1);
  EXPECT_EQ(volume, 77);
  device_->SetResult("ActiveAudioLayer", 3);
  EXPECT_EQ(impl_->ADM_ActiveAudioLayer(&volume), 0);
  EXPECT_EQ(volume, 3);
  device_->SetResult("ActiveAudioLayer", -1);
  EXPECT_EQ(impl_->ADM_ActiveAudioLayer(&volume), -1);
  EXPECT_EQ(volume, 3);
}

// Percent over the device's range, both ways; the reading subtracts the
// minimum and rounds; 150 % is taken as 100 %.
TEST_F(PrivateAdmTest, LoopbackVolumeIsAPercentageOfTheRange) {
  struct Case {
    uint32_t min, max, percent, device, read;
  };
  const Case cases[] = {
      {0, 65535, 50, 32767, 50}, {0, 65535, 150, 65535, 100}, {1000, 2000, 50, 1500, 50},
      {1000, 2000, 0, 1000, 0},  {1000, 2000, 100, 2000, 100}, {1000, 2000, 33, 1330, 33},
      {0, 100, 7, 7, 7},
  };
  impl_->SetPrivateEventListener(nullptr);
  manager_->EnableAsyncExecute(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " " + std::to_string(c.percent));
    device_->SetLoopbackRange(c.min, c.max);
    ASSERT_EQ(impl_->ADM_SetSystemLoopbackDeviceVolume(c.percent), 0);
    EXPECT_EQ(device_->loopback_volume(), c.device);
    int32_t percent = -1;
    ASSERT_EQ(impl_->ADM_GetSystemLoopbackDeviceVolume(&percent), 0);
    EXPECT_EQ(percent, static_cast<int32_t>(c.read));
  }
  // An empty range reads the device value itself; below the minimum reads 0.
  device_->SetLoopbackRange(500, 500);
  device_->set_loopback_volume(321);
  int32_t percent = -1;
  ASSERT_EQ(impl_->ADM_GetSystemLoopbackDeviceVolume(&percent), 0);
  EXPECT_EQ(percent, 321);
  device_->SetLoopbackRange(1000, 2000);
  device_->set_loopback_volume(10);
  ASSERT_EQ(impl_->ADM_GetSystemLoopbackDeviceVolume(&percent), 0);
  EXPECT_EQ(percent, 0);
}

// The play id comes back also while changes are posted; a failing start
// answers -1.
TEST_F(PrivateAdmTest, StartPlayingAudioFileAlwaysAnswersThePlayId) {
  ASSERT_TRUE(manager_->async_execute());
  device_->SetNextFileId(41);
  EXPECT_EQ(impl_->ADM_StartPlayingAudioFile("/tmp/x.wav", 7, 2, 44100, 0.5f), 41);
  EXPECT_EQ(device_->Calls(), (std::vector<std::string>{"StartPlayingAudioFile(/tmp/x.wav,7,2,44100,0.5)"}));
  device_->SetResult("StartPlayingAudioFile", -1);
  EXPECT_EQ(impl_->ADM_StartPlayingAudioFile(nullptr, 1, 1, 48000, 1.0f), -1);
}

// A posted change whose object is gone before it runs does nothing.
TEST_F(PrivateAdmTest, PostedChangeAfterTheObjectWentDoesNothing) {
  device_->Block("SetStereoPlayout");
  ASSERT_EQ(impl_->ADM_SetStereoPlayout(true), 0);
  ASSERT_TRUE(device_->WaitBlocked(5000));
  ASSERT_EQ(impl_->ADM_SetStereoRecording(true), 0);  // queued behind
  impl_.reset();
  device_->Unblock();
  FlushDeviceThread();
  EXPECT_EQ(device_->CallCount("SetStereoRecording"), 0);
}

// External sources: attached and detached as capture or render sources,
// pushes checked before the source, a full source refusing with -2 and
// keeping what it holds, Release taking the source out of the control
// first, also after the object that made it is gone.
TEST_F(PrivateAdmTest, ExternalSourceHandles) {
  ExternalAudioSourceHandle* handle = impl_->ADM_CreateExternalAudioSource(48000);
  auto* own = static_cast<ExternalAudioSourceHandleImpl*>(handle);
  ASSERT_NE(own->source(), nullptr);
  EXPECT_EQ(impl_->ADM_AddExternalAudioSource(nullptr), -1);
  EXPECT_EQ(impl_->ADM_AddExternalAudioRenderSource(handle), 0);
  EXPECT_TRUE(own->added());
  EXPECT_TRUE(own->render());
  EXPECT_EQ(impl_->ADM_RemoveExternalAudioRenderSource(handle), 0);
  EXPECT_FALSE(own->added());
  EXPECT_EQ(impl_->ADM_AddExternalAudioSource(handle), 0);
  EXPECT_FALSE(own->render());
  EXPECT_EQ(device_->CallsOf({"AddExternalAudioSource", "RemoveExternalAudioSource", "AddExternalAudioRenderSource",
                              "RemoveExternalAudioRenderSource"}),
            (std::vector<std::string>{"AddExternalAudioRenderSource()", "RemoveExternalAudioRenderSource()",
                                      "AddExternalAudioSource()"}));

  struct Push {
    const char* name;
    bool null_data;
    int32_t samples, channels, rate, result;
  };
  const Push refused[] = {
      {"null data", true, 480, 1, 48000, -1}, {"no samples", false, 0, 1, 48000, -1},
      {"negative samples", false, -480, 1, 48000, -1}, {"three channels", false, 480, 3, 48000, -1},
      {"zero channels", false, 480, 0, 48000, -1}, {"rate 22050", false, 220, 1, 22050, -1},
      {"rate 50", false, 1, 1, 50, -1}, {"not a 10 ms block", false, 479, 1, 48000, -1},
  };
  std::vector<int16_t> block(480 * 2, 100);
  for (const Push& p : refused) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(handle->PushAudioFrame(p.null_data ? nullptr : block.data(), p.samples, 2, p.channels, p.rate, 0),
              p.result);
  }
  // Fill until full: the next push is refused with -2 and changes nothing.
  int taken = 0;
  while (!handle->WouldOverflow(1) && taken < 1000) {
    ASSERT_EQ(handle->PushAudioFrame(block.data(), 480, 2, 1, 48000, static_cast<uint16_t>(taken)), 0);
    ++taken;
  }
  ASSERT_GT(taken, 0);
  ASSERT_LT(taken, 1000);
  std::vector<int16_t> marked(480, 999);
  EXPECT_EQ(handle->PushAudioFrame(marked.data(), 480, 2, 1, 48000, 0), -2);
  EXPECT_TRUE(handle->WouldOverflow(1));
  // What the source plays holds none of the refused block.
  int pulled = 0;
  bool marked_heard = false;
  webrtc::AudioFrame frame;
  for (int i = 0; i < taken + 5; ++i) {
    if (own->source()->GetAudioFrameWithInfo(48000, &frame) != webrtc::AudioMixer::Source::AudioFrameInfo::kNormal)
      continue;
    ++pulled;
    const int16_t* data = frame.data();
    for (size_t k = 0; k < frame.samples_per_channel_ * frame.num_channels_; ++k) marked_heard |= data[k] == 999;
  }
  EXPECT_GT(pulled, 0);
  EXPECT_LE(pulled, taken);
  EXPECT_FALSE(marked_heard);
  EXPECT_FALSE(handle->WouldOverflow(1));
  EXPECT_EQ(handle->PushAudioFrame(block.data(), 441, 2, 1, 44100, 0), 0);

  // The object and the manager go; Release still takes the source out of
  // the control it was added to, then frees it (LSan sees no leak).
  impl_.reset();
  manager_.reset();
  device_->ClearCalls();
  handle->Release();
  EXPECT_EQ(device_->Calls(), (std::vector<std::string>{"RemoveExternalAudioSource()"}));
}

// Bad input: each refused with -1 and a line naming the operation; the
// device control is not reached.
TEST_F(PrivateAdmTest, NullArgumentsAreRefusedAndLogged) {
  struct Case {
    const char* name;
    std::function<int32_t(RtcPrivateInterfaceImpl&)> run;
  };
  const Case cases[] = {
      {"ADM_GetCurrentPlayoutDevice", [](auto& i) { return i.ADM_GetCurrentPlayoutDevice(nullptr); }},
      {"ADM_GetDefaultPlayoutDevice", [](auto& i) { return i.ADM_GetDefaultPlayoutDevice(nullptr); }},
      {"ADM_GetCurrentRecordingDevice", [](auto& i) { return i.ADM_GetCurrentRecordingDevice(nullptr); }},
      {"ADM_GetDefaultRecordingDevice", [](auto& i) { return i.ADM_GetDefaultRecordingDevice(nullptr); }},
      {"ADM_SpeakerVolumeIsAvailable", [](auto& i) { return i.ADM_SpeakerVolumeIsAvailable(nullptr); }},
      {"ADM_SpeakerMuteIsAvailable", [](auto& i) { return i.ADM_SpeakerMuteIsAvailable(nullptr); }},
      {"ADM_MicrophoneVolumeIsAvailable", [](auto& i) { return i.ADM_MicrophoneVolumeIsAvailable(nullptr); }},
      {"ADM_MicrophoneMuteIsAvailable", [](auto& i) { return i.ADM_MicrophoneMuteIsAvailable(nullptr); }},
      {"ADM_LoopbackDeviceVolumeIsAvailable", [](auto& i) { return i.ADM_LoopbackDeviceVolumeIsAvailable(nullptr); }},
      {"ADM_StereoPlayoutIsAvailable", [](auto& i) { return i.ADM_StereoPlayoutIsAvailable(nullptr); }},
      {"ADM_StereoPlayout", [](auto& i) { return i.ADM_StereoPlayout(nullptr); }},
      {"ADM_StereoRecordingIsAvailable", [](auto& i) { return i.ADM_StereoRecordingIsAvailable(nullptr); }},
      {"ADM_StereoRecording", [](auto& i) { return i.ADM_StereoRecording(nullptr); }},
      {"ADM_PlayoutDelay", [](auto& i) { return i.ADM_PlayoutDelay(nullptr); }},
      {"ADM_AddExternalAudioSource", [](auto& i) { return i.ADM_AddExternalAudioSource(nullptr); }},
      {"ADM_RemoveExternalAudioSource", [](auto& i) { return i.ADM_RemoveExternalAudioSource(nullptr); }},
      {"ADM_AddExternalAudioRenderSource", [](auto& i) { return i.ADM_AddExternalAudioRenderSource(nullptr); }},
      {"ADM_RemoveExternalAudioRenderSource", [](auto& i) { return i.ADM_RemoveExternalAudioRenderSource(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::testing::LineRecorder lines;
    device_->ClearCalls();
    EXPECT_EQ(c.run(*impl_), -1);
    EXPECT_EQ(lines.Count(std::string(c.name) + ": null argument"), 1u);
    EXPECT_TRUE(device_->Calls().empty());
  }
  // A refused push is logged too.
  ExternalAudioSourceHandle* handle = impl_->ADM_CreateExternalAudioSource(16000);
  vela::testing::LineRecorder lines;
  EXPECT_EQ(handle->PushAudioFrame(nullptr, 160, 2, 1, 16000, 0), -1);
  EXPECT_EQ(lines.Count("PushAudioFrame refused"), 1u);
  handle->Release();
}

}  // namespace
}  // namespace vela::rtc::priv
