/*
 * Drives DeviceCtlImpl through a rig that supplies a config, a worker thread and a fake audio
 * module, then checks three things: the answer, the module's call log and the log text. A call
 * normally goes from the control to the worker and on to the module; the tests cut that path at
 * different points (no module, a stopped worker, a gate switch, a controller that answers first)
 * and check what comes back. Switches go in through the rig's config, mostly ahead of Init. Later
 * tests run Init and Uninit against calls from other threads, hand the playout device to the
 * custom render and count leftover threads and descriptors.
 */
#include "sdk/base/device_ctl/device_ctl_impl.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/audio_device/platform_audio_device.h"
#include "sdk/base/audio_device_ctl/audio_device_ctl.h"
#include "sdk/base/audio_transport/customized_audio_device.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/device_ctl/audio_device_collection.h"
#include "sdk/base/device_ctl/device_ctl_proxy.h"
#include "sdk/base/device_ctl/device_ctl_test_util.h"
#include "testing/common/process_counts.h"

namespace zuv::base {
namespace {

using test::DeviceCtlRig;
using vela::media::testing::LogCapture;

// Init and Uninit must alternate: either one out of turn gives -1 and leaves the state as it was.
// The last pair shows that a control can be initialised again after Uninit.
TEST(DeviceCtlImplTest, InitAndUninitPairUp) {
  DeviceCtlRig rig;
  EXPECT_EQ(rig.ctl->Uninit(), -1);
  EXPECT_FALSE(rig.ctl->IsInitialized());
  EXPECT_TRUE(rig.adm->Calls().empty());  // not initialised: the module is not asked
  EXPECT_EQ(rig.ctl->Init(), 0);
  // The refused second Init does not nest: the control stays initialised and a single Uninit ends
  // it.
  EXPECT_EQ(rig.ctl->Init(), -1);
  EXPECT_TRUE(rig.ctl->IsInitialized());
  EXPECT_EQ(rig.ctl->Uninit(), 0);
  EXPECT_FALSE(rig.ctl->IsInitialized());
  EXPECT_EQ(rig.ctl->Init(), 0);
  EXPECT_EQ(rig.ctl->Uninit(), 0);
}

// The caches need "audio_device_optimize" on and the launch switch off. With the two devices set
// here, {true, false} gives 2 entries and the default id "default"; {true, true} gives 0 entries
// and an empty id, the same as with both off.
TEST(DeviceCtlImplTest, InitFillsTheCachesOnlyUnderTheOptimizedDeviceSwitch) {
  struct Case {
    bool optimize;
    bool launch_opt;
    size_t cached;
  };
  for (const Case& c : {Case{false, false, 0}, Case{true, false, 2}, Case{true, true, 0}}) {
    DeviceCtlRig rig;
    rig.adm->SetRecordingDevices(test::Devices({"default", "micA"}));
    rig.Set("audio_device_optimize", c.optimize);
    rig.Set("enable_launch_opt_20240304", c.launch_opt);
    ASSERT_EQ(rig.ctl->Init(), 0);
    const auto rec = rig.ctl->RecordingSelectionForTesting();
    EXPECT_EQ(rec.cache.size(), c.cached);
    EXPECT_EQ(rec.default_id, c.cached ? "default" : "");
    EXPECT_EQ(rig.ctl->Uninit(), 0);
    // Uninit must drop the cache in all three cases, otherwise a later Init could start from
    // devices that are gone.
    EXPECT_TRUE(rig.ctl->RecordingSelectionForTesting().cache.empty());
  }
}

// A factory without a module (device mode 3), or none at all: every guarded
// operation gives its refusal value and the " is invalid." line, whatever
// "pcdependencyfactory_check" says.
TEST(DeviceCtlImplTest, WithoutModuleEveryGuardedOperationRefuses) {
  // The whole table runs once for each value of the switch, and the expectations do not depend on
  // it.
  for (bool check : {false, true}) {
    DeviceCtlRig rig(/*with_module=*/false);
    rig.Set("pcdependencyfactory_check", check);
    LogCapture log;
    DeviceCtlImpl& ctl = *rig.ctl;
    // The out-parameters start with recognisable values, so a refused call that writes to them
    // anyway shows up in the checks after the loop.
    uint32_t volume = 3;
    bool flag = true;
    uint16_t delay = 4;
    char name[128] = "n", guid[128] = "g";
    std::string id = "kept";
    // Holding the refusal as int64_t lets bool and integer operations share one table: false
    // compares as 0 and true as 1. The lambdas capture this iteration's locals by reference, so
    // the rows must not outlive them.
    struct Row {
      const char* name;
      std::function<int64_t()> call;
      int64_t refusal;
    };
    // Refusal is not always -1. Counts and the microphone level give 0, and the yes/no questions
    // differ: Playing refuses with false, but RecordingPermission and IsDefaultRecordingDevice
    // refuse with true, so a caller cannot read true as proof of a working module.
    const std::vector<Row> rows = {
        {"SetSpeakerVolume", [&] { return ctl.SetSpeakerVolume(1); }, -1},
        {"SpeakerVolume", [&] { return ctl.SpeakerVolume(&volume); }, -1},
        {"PlayoutIsAvailable", [&] { return ctl.PlayoutIsAvailable(&flag); }, -1},
        {"RecordingIsAvailable", [&] { return ctl.RecordingIsAvailable(&flag); }, -1},
        {"InitPlayout", [&] { return ctl.InitPlayout(); }, -1},
        {"Playing", [&] { return ctl.Playing(); }, false},
        {"StartRecording", [&] { return ctl.StartRecording(); }, -1},
        {"RecordingPermission", [&] { return ctl.RecordingPermission(); }, true},
        {"IsInitialized", [&] { return ctl.IsInitialized(); }, false},
        {"PlayoutDevices", [&] { return ctl.PlayoutDevices(); }, 0},
        {"RecordingDevices", [&] { return ctl.RecordingDevices(); }, 0},
        {"PlayoutDeviceName", [&] { return ctl.PlayoutDeviceName(0, name, guid); }, -1},
        {"SetPlayoutDevice", [&] { return ctl.SetPlayoutDevice(uint16_t{1}); }, -1},
        {"SetRecordingDevice", [&] { return ctl.SetRecordingDevice(std::string("micA")); }, -1},
        {"SetDefaultPlayoutDevice()", [&] { return ctl.SetDefaultPlayoutDevice(); }, -1},
        {"IsDefaultRecordingDevice", [&] { return ctl.IsDefaultRecordingDevice(); }, true},
        {"GetCurrentPlayoutDevice", [&] { return ctl.GetCurrentPlayoutDevice(id); }, -1},
        {"StartAudioRecording", [&] { return ctl.StartAudioRecording(); }, -1},
        {"StopAudioPlayout", [&] { return ctl.StopAudioPlayout(); }, -1},
        {"ResetPlayoutDevice", [&] { return ctl.ResetPlayoutDevice(); }, -1},
        {"GetRecordingDeviceIndex", [&] { return ctl.GetRecordingDeviceIndex(0); }, -1},
        {"AlterAudioLayer", [&] { return ctl.AlterAudioLayer(0); }, -1},
        {"GetSystemLoopbackDeviceVolume",
         [&] { return ctl.GetSystemLoopbackDeviceVolume(&volume); }, -1},
        {"PlayoutDelay", [&] { return ctl.PlayoutDelay(&delay); }, -1},
        {"PlayTone", [&] { return ctl.PlayTone(0); }, -1},
        {"StartPlayoutErrorCode", [&] { return ctl.StartPlayoutErrorCode(); }, -1},
        {"GetCurMicLevel", [&] { return ctl.GetCurMicLevel(); }, 0},
        {"StartExternalSourceAudioCapture", [&] { return ctl.StartExternalSourceAudioCapture(); },
         -1},
        {"MicrophoneDataIsMuted", [&] { return ctl.MicrophoneDataIsMuted(); }, false},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Cleared for each row, so the line found below was written by this call and not by an
      // earlier one.
      log.Clear();
      EXPECT_EQ(row.call(), row.refusal);
      EXPECT_TRUE(log.Contains(std::string(row.name) + " is invalid."));
    }
    EXPECT_EQ(volume, 3u);
    EXPECT_FALSE(flag);  // RecordingIsAvailable: false, not left unwritten
    EXPECT_EQ(delay, 4);
    EXPECT_EQ(id, "kept");
    // Without "audio_oryx_vad" the collection is made anyway: an empty one.
    AudioDeviceCollection* devices = ctl.EnumeratePlayoutDevices();
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->GetCount(), 0);
    // The caller releases the collection even when it holds no device.
    devices->Release();
    // With the switch on, the same call has no collection to give, so callers must be ready for a
    // null result.
    rig.Set("audio_oryx_vad");
    EXPECT_EQ(ctl.EnumeratePlayoutDevices(), nullptr);
    // Init and Uninit still pair up.
    EXPECT_EQ(ctl.Init(), 0);
    EXPECT_EQ(ctl.Uninit(), 0);
  }
}

TEST(DeviceCtlImplTest, AStoppingWorkerGivesTheRefusalNotAnAbort) {
  DeviceCtlRig rig;
  // With the worker stopped the calls cannot be carried over to the module. They must still
  // return, with the same values as for a missing module: -1, 0 devices and true for the default
  // device question.
  rig.worker->Stop();
  uint32_t volume = 3;
  EXPECT_EQ(rig.ctl->SetSpeakerVolume(1), -1);
  EXPECT_EQ(rig.ctl->SpeakerVolume(&volume), -1);
  EXPECT_EQ(rig.ctl->PlayoutDevices(), 0);
  EXPECT_TRUE(rig.ctl->IsDefaultPlayoutDevice());
  EXPECT_EQ(volume, 3u);
  EXPECT_TRUE(rig.adm->Calls().empty());
}

// The fake keeps the volume it is given, so 33 written through the control and read back shows
// that both directions reach the module with the value intact.
TEST(DeviceCtlImplTest, ModuleOperationsPassTheModuleAnswersThrough) {
  DeviceCtlRig rig;
  uint32_t volume = 0;
  uint16_t delay = 0;
  bool muted = true;
  EXPECT_EQ(rig.ctl->SetSpeakerVolume(33), 0);
  EXPECT_EQ(rig.ctl->SpeakerVolume(&volume), 0);
  EXPECT_EQ(volume, 33u);
  EXPECT_EQ(rig.ctl->PlayoutDelay(&delay), 0);
  EXPECT_EQ(delay, 42);
  EXPECT_EQ(rig.ctl->SpeakerMute(&muted), 0);
  EXPECT_FALSE(muted);
  // A failure in the module must come back to the caller as it is: the same operation that gave 0
  // for 33 now gives -1 for 34.
  rig.adm->Fail("SetSpeakerVolume");
  EXPECT_EQ(rig.ctl->SetSpeakerVolume(34), -1);
  EXPECT_EQ(rig.ctl->PlayTone(0), 0);
  EXPECT_EQ(rig.adm->Calls().back(), "PlayTone(0)");
  // A module without the extensions answers their defaults.
  EXPECT_EQ(rig.ctl->SetSystemMicrophoneVolume(10), 1);
  EXPECT_EQ(rig.ctl->GetSystemMicrophoneVolume(&volume), -1);
  // Still 33 from the earlier speaker read: the failed microphone read left the out-parameter
  // alone.
  EXPECT_EQ(volume, 33u);
}

TEST(DeviceCtlImplTest, VideoCapturersAreMadeOnTheSharedCaptureThread) {
  DeviceCtlRig rig;
  VideoCapturerImpl* screen = rig.ctl->CreateVideoCapturer(kCapturerTypeScreen);
  VideoCapturerImpl* plain = rig.ctl->CreateVideoCapturer();
  ASSERT_TRUE(screen && plain);
  EXPECT_EQ(screen->GetType(), kCapturerTypeScreen);
  // Checked while both capturers are alive, so the capture thread they share has to exist at this
  // point.
  EXPECT_NE(VideoCaptureThread::Current(), nullptr);
  rig.ctl->DestroyVideoCapturer(screen);
  rig.ctl->DestroyVideoCapturer(plain);
  // Null is accepted, so callers may destroy without checking first.
  rig.ctl->DestroyVideoCapturer(nullptr);
}

// These answers are settled in the control itself. A module is present, yet its call log is still
// empty at the end, and Init is never called; before Init there is no customized audio device
// either.
TEST(DeviceCtlImplTest, FixedAnswers) {
  DeviceCtlRig rig;
  LogCapture log;
  EXPECT_EQ(rig.ctl->PlugDeviceChanged(), -1);
  EXPECT_EQ(rig.ctl->UnsupportedAudioOperation(), -1);
  EXPECT_TRUE(log.Contains("NO SUPPORT."));
  EXPECT_TRUE(rig.ctl->BuiltInAECIsAvailable());
  EXPECT_TRUE(rig.ctl->BuiltInNSIsAvailable());
  EXPECT_EQ(rig.ctl->EnableBuiltInNS(true), 0);
  EXPECT_EQ(rig.ctl->SetCaptureSpeakerDataMute(true), -1);
  EXPECT_EQ(rig.ctl->RegisterDeviceCtlCallbackObserver({}), -1);
  EXPECT_EQ(rig.ctl->GetCustomizedAudioDevice(), nullptr);
  EXPECT_TRUE(rig.adm->Calls().empty());
}

// The loopback gate, "hot_alter_disable" and the layer operations, with the
// module call log.
TEST(DeviceCtlImplTest, LoopbackGateAndAudioLayer) {
  // One row is one call on a fresh control: the gate's setting, the expected answer and the exact
  // list of calls the module may see.
  struct Case {
    const char* what;
    bool loopback_alter;
    std::function<int32_t(DeviceCtlImpl&)> call;
    int32_t answer;
    std::vector<std::string> calls;
  };
  // Shared by the rows through reference captures, so both must be declared ahead of the table and
  // live until the loop is over.
  uint32_t volume = 0;
  bool muted = true;
  const Case cases[] = {
      {"set volume open",
       false,
       [](DeviceCtlImpl& c) { return c.SetSystemLoopbackDeviceVolume(50); },
       0,
       {"SetSystemLoopbackDeviceVolume(50)"}},
      {"set volume gated",
       true,
       [](DeviceCtlImpl& c) { return c.SetSystemLoopbackDeviceVolume(50); },
       -1,
       {}},
      {"get volume gated",
       true,
       [&](DeviceCtlImpl& c) { return c.GetSystemLoopbackDeviceVolume(&volume); },
       -1,
       {}},
      {"mute gated", true, [](DeviceCtlImpl& c) { return c.SetLoopbackDeviceMute(true); }, -1, {}},
      {"mute read gated",
       true,
       [&](DeviceCtlImpl& c) { return c.LoopbackDeviceMute(&muted); },
       -1,
       {}},
      {"max volume not gated",
       true,
       [&](DeviceCtlImpl& c) { return c.MaxLoopbackDeviceVolume(&volume); },
       0,
       {"MaxLoopbackDeviceVolume"}},
      {"data scale gated",
       true,
       [](DeviceCtlImpl& c) { return c.SetLoopbackDataScale(50); },
       -1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceCtlRig rig;
    // Set ahead of Init, so each row sees the gate as a control initialised under that setting
    // applies it.
    rig.Set("enable_audio_loopback_alter", c.loopback_alter);
    ASSERT_EQ(rig.ctl->Init(), 0);
    LogCapture log;
    EXPECT_EQ(c.call(*rig.ctl), c.answer);
    // The log is not cleared after Init, so the exact match also requires that Init itself adds no
    // entry under these settings.
    EXPECT_EQ(rig.adm->Calls(), c.calls);
    // A gated call and a call without a module both answer -1. The missing "is invalid." line is
    // what tells the gate from the refusal.
    EXPECT_FALSE(log.Contains("is invalid."));
    rig.ctl->Uninit();
  }
  // The value comes from the maximum volume query, the one row that gets through to the module
  // while the gate is closed.
  EXPECT_EQ(volume, 65536u);
}

// Two different reasons give -1 at first: with a module the layer change is unsupported, without
// one it is refused, and only the former logs the "unsupported" line. Once the change is disabled
// by config, both answer 0, so the disable check must come ahead of the module check.
TEST(DeviceCtlImplTest, HotAlterDisableComesBeforeTheRefusal) {
  for (bool with_module : {true, false}) {
    SCOPED_TRACE(with_module);
    DeviceCtlRig rig(with_module);
    LogCapture log;
    EXPECT_EQ(rig.ctl->AlterAudioLayer(1), -1);
    EXPECT_EQ(log.Contains("AlterAudioLayer is unsupported for this platform"), with_module);
    EXPECT_EQ(rig.ctl->ActiveAudioLayer(), -1);
    // The config changes after the control was built, and the very next call must follow it, with
    // no Init in between.
    rig.config->UpdatePreloadConfig(R"({"audioPreloadConfig":{"hotAlterDisable":true}})");
    log.Clear();
    EXPECT_EQ(rig.ctl->AlterAudioLayer(1), 0);
    EXPECT_TRUE(log.Contains("AlterAudioLayer is disabled"));
    EXPECT_TRUE(rig.adm->Calls().empty());
  }
}

// Init is never called here: enumeration, selection and the resets work on a control that has a
// module but is not initialised.
TEST(DeviceCtlImplTest, EnumerationIndexQueriesAndResets) {
  DeviceCtlRig rig;
  rig.adm->SetPlayoutDevices(test::Devices({"default", "spkA", "spkB"}));
  rig.adm->SetRecordingDevices(test::Devices({"default", "micA"}));
  char name[128] = {}, guid[128] = {};
  EXPECT_EQ(rig.ctl->PlayoutDevices(), 3);
  EXPECT_EQ(rig.ctl->RecordingDevices(), 2);
  EXPECT_EQ(rig.ctl->PlayoutDeviceName(0, name, guid), 0);
  EXPECT_STREQ(guid, "default");
  // Three devices make 0 to 2 the valid indexes, so 3 is the first one past the end.
  EXPECT_EQ(rig.ctl->PlayoutDeviceName(3, name, guid), -1);  // out of range
  EXPECT_EQ(rig.ctl->SetPlayoutDevice(uint16_t{2}), 0);
  EXPECT_EQ(rig.adm->selected_playout(), 2);
  EXPECT_EQ(rig.ctl->SetRecordingDevice(uint16_t{5}), 0);  // the module judges the index
  EXPECT_EQ(rig.ctl->ResetPlayoutDevice(), 0);
  EXPECT_EQ(rig.ctl->ResetRecordingDevice(), 0);
  EXPECT_EQ(rig.ctl->GetPlayoutDeviceIndex(1), -1);
  // Only the four operations that change the module's state appear, in call order. The counts, the
  // name queries and the index query leave no entry.
  EXPECT_EQ((std::vector<std::string>{"SetPlayoutDevice(2)", "SetRecordingDevice(5)",
                                      "ResetPlayout", "ResetRecording"}),
            rig.adm->Calls());

  AudioDeviceCollection* before = rig.ctl->EnumeratePlayoutDevices();
  ASSERT_NE(before, nullptr);
  rig.adm->SetPlayoutDevices(test::Devices({"default", "spkA", "spkB", "spkC"}));
  AudioDeviceCollection* after = rig.ctl->EnumeratePlayoutDevices();
  EXPECT_EQ(before->GetCount(), 3);  // a snapshot, never refreshed
  EXPECT_EQ(after->GetCount(), 4);
  EXPECT_EQ(after->GetDevice(3, name, guid), 0);
  EXPECT_STREQ(guid, "spkC");
  // Each enumeration returns a separate collection with its own release; releasing one does not
  // stand for the other.
  before->Release();
  after->Release();
  rig.Set("audio_oryx_vad");  // made on the worker thread then
  AudioDeviceCollection* on_worker = rig.ctl->EnumerateRecordDevices();
  ASSERT_NE(on_worker, nullptr);
  EXPECT_EQ(on_worker->GetCount(), 2);
  on_worker->Release();
}

// The engine asks IsInitialized from the worker thread while Init and Uninit
// (which wait for that thread) run elsewhere: no deadlock.
TEST(DeviceCtlImplTest, IsInitializedOnTheWorkerNeverWaitsForInit) {
  DeviceCtlRig rig;
  rig.adm->SetPlayoutDevices(test::Devices({"default", "spkA"}));
  rig.Set("audio_device_optimize");  // Init reaches the worker
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    while (!stop.load()) {
      // Invoke blocks this thread until the worker has run the query. If IsInitialized waited for
      // a lock that Init holds while Init waits for the worker, neither could go on and the test
      // would hang here.
      rig.worker->Invoke<bool>(RTC_FROM_HERE, [&] { return rig.ctl->IsInitialized(); });
    }
  });
  for (int cycle = 0; cycle < 200; ++cycle) {
    ASSERT_EQ(rig.ctl->Init(), 0);
    ASSERT_EQ(rig.ctl->Uninit(), 0);
  }
  // Must come before the join, since the loop in the other thread ends only when it sees the flag.
  stop = true;
  engine.join();
}

// Init/Uninit cycles under calls from other threads: each call sees a whole
// snapshot of what Init made (run under TSan).
TEST(DeviceCtlImplTest, OperationsRaceInitAndUninit) {
  DeviceCtlRig rig;
  rig.adm->SetPlayoutDevices(test::Devices({"default", "spkA"}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      // Each thread has its own variable, so a race that is reported concerns the control and not
      // the test's out-parameter.
      uint32_t volume;
      while (!stop.load()) {
        // The answers are ignored, because they depend on which part of a cycle the call meets.
        rig.ctl->SetSystemLoopbackDeviceVolume(5);
        rig.ctl->GetSystemLoopbackDeviceVolume(&volume);
        rig.ctl->IsInitialized();
        rig.ctl->SetDefaultPlayoutDevice();
      }
    });
  }
  for (int cycle = 0; cycle < 20; ++cycle) {
    // The gate alternates, on for even cycles and off for odd ones, so the callers meet controls
    // initialised both ways.
    rig.Set("enable_audio_loopback_alter", cycle % 2 == 0);
    EXPECT_EQ(rig.ctl->Init(), 0);
    EXPECT_EQ(rig.ctl->Uninit(), 0);
  }
  stop = true;
  for (auto& c : callers) c.join();
}

}  // namespace
}  // namespace zuv::base

namespace zuv::base {
namespace {

// Under "enable_audio_device_thread" the controller answers its operations
// first; the device control's own module here is missing, so whatever the
// device control would answer itself is a refusal.
class DeviceCtlWithControllerTest : public ::testing::Test {
 protected:
  // Replaces the rig's control with one built from parts. The switch has to be on before Init, and
  // the fake module goes to the controller alone, which makes it possible to tell who answered: a
  // real value came through the controller, a refusal from the control.
  void SetUp() override {
    rig_.Set("enable_audio_device_thread");
    device_thread_ = test::StartWorker("device_thread");
    rig_.adm->SetPlayoutDevices(test::Devices({"default", "spkA"}));
    rig_.adm->SetRecordingDevices(test::Devices({"default", "micA"}));
    DeviceCtlParts parts;
    parts.worker_thread = rig_.worker.get();
    // The thread is passed as a raw pointer, so a share of its owner goes along with it.
    parts.keep_alive = rig_.worker;
    // Captures the fixture, so the control must not call this after the fixture is gone.
    parts.make_controller = [this] {
      AudioDeviceCtlParts controller;
      controller.device_thread = device_thread_.get();
      controller.module = rig_.adm;
      controller.keep_alive = device_thread_;
      return AudioDeviceCtl::CreateWithParts(rig_.config, controller);
    };
    rig_.ctl = DeviceCtlImpl::CreateWithParts(rig_.config, std::move(parts));
    ASSERT_EQ(rig_.ctl->Init(), 0);
  }
  // Runs while the rig and the device thread still exist, as fixture members are destroyed only
  // after TearDown.
  void TearDown() override { rig_.ctl->Uninit(); }

  test::DeviceCtlRig rig_{/*with_module=*/false};
  std::shared_ptr<rtc::MessageThread> device_thread_;
};

TEST_F(DeviceCtlWithControllerTest, TheControllerAnswersFirst) {
  LogCapture log;
  DeviceCtlImpl& ctl = *rig_.ctl;
  bool muted = false;
  EXPECT_EQ(ctl.SetSpeakerMute(true), 0);
  EXPECT_EQ(ctl.SetPlayoutDevice(std::string("spkA")), 0);
  EXPECT_TRUE(log.Contains("setPlayoutDevice(), guid: spkA"));
  std::string id;
  // Reads back through the controller what the line above selected; the control has no module that
  // could have supplied "spkA".
  EXPECT_EQ(ctl.GetCurrentPlayoutDevice(id), 0);
  EXPECT_EQ(id, "spkA");
  AudioDeviceCollection* devices = ctl.EnumerateRecordDevices();
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->GetCount(), 2);
  devices->Release();
  // Not the controller's (IsInitialized refuses before it asks the
  // controller): refused by the device control.
  log.Clear();
  EXPECT_FALSE(ctl.IsInitialized());
  // The fake lists two playout devices, so 0 is the control's refusal and not a count.
  EXPECT_EQ(ctl.PlayoutDevices(), 0);
  EXPECT_TRUE(log.Contains("PlayoutDevices is invalid."));
  EXPECT_EQ(ctl.MicrophoneMute(&muted), -1);
  // The switch moves this operation to the controller at once, without a new Init: the same call
  // goes from -1 to 0.
  rig_.Set("enable_audio_device_async_bugfix");
  EXPECT_EQ(ctl.MicrophoneMute(&muted), 0);
  EXPECT_TRUE(muted);
  log.Clear();
  EXPECT_EQ(ctl.RegisterAudioDeviceObserver({}), -1);
  EXPECT_TRUE(log.Contains("NO SUPPORT."));
}

// ---- Custom render and the playout device ---------------------------------------------------

// What the engine's audio state does for each new receiving stream.
void AddReceivingStream(webrtc::AudioDeviceModule& adm) {
  // A stream that finds playout running changes nothing, and a failed InitPlayout skips the start.
  if (!adm.Playing() && adm.InitPlayout() == 0) adm.StartPlayout();
}

// Matches whole entries, so a call logged with arguments has to be given with them, as in
// "PlayTone(0)".
bool Has(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The custom render holds the playout device of our own-thread module: the
// restarts the audio state makes for new receiving streams (and the device
// control's own starts) play nothing; the render's stop, or the control's
// Uninit, gives the device back to what was asked meanwhile.
TEST(DeviceCtlCustomRenderTest, HoldsThePlayoutDeviceUntilTheRenderStops) {
  // Kept beside the wrapper so the test can compare what callers ask of the outer module with what
  // really reaches the device.
  auto inner = test::FakeAudioDevice::Create();
  auto adm = vela::media::CreateAudioDeviceOnOwnThread(
      [inner](webrtc::TaskQueueFactory*) -> rtc::scoped_refptr<webrtc::AudioDeviceModule> {
        return inner;
      });
  ASSERT_TRUE(adm);
  ASSERT_EQ(adm->Init(), 0);
  DeviceCtlRig rig(/*with_module=*/false);
  DeviceCtlParts parts;
  parts.worker_thread = rig.worker.get();
  parts.keep_alive = rig.worker;
  parts.module = adm;
  rig.ctl = DeviceCtlImpl::CreateWithParts(rig.config, std::move(parts));
  ASSERT_EQ(rig.ctl->Init(), 0);
  CustomizedAudioDeviceImpl* render = rig.ctl->GetCustomizedAudioDevice();
  ASSERT_NE(render, nullptr);

  // Playout runs before the render starts, so the hold has something to stop and later something
  // to give back.
  AddReceivingStream(*adm);
  ASSERT_TRUE(inner->playing());
  ASSERT_EQ(render->StartCustomRender(), 0);
  EXPECT_FALSE(inner->playing());
  EXPECT_TRUE(adm->PlayoutHeld());
  // From here the log covers only the time under the hold, which the two negative checks below
  // rely on.
  inner->ClearCalls();
  AddReceivingStream(*adm);
  AddReceivingStream(*adm);
  // Under the hold the control's own starts report success although nothing reaches the inner
  // device, so 0 here does not mean that sound is playing.
  EXPECT_EQ(rig.ctl->InitPlayout(), 0);
  EXPECT_EQ(rig.ctl->StartPlayout(), 0);
  EXPECT_FALSE(inner->playing());
  EXPECT_FALSE(Has(inner->Calls(), "StartPlayout"));
  EXPECT_FALSE(Has(inner->Calls(), "InitPlayout"));
  // A second start (the pump's and the application's) is one hold.
  ASSERT_EQ(render->StartCustomRender(), 0);
  // One stop is enough after two starts. If starts were counted, the hold would still be in place
  // and playout would stay silent.
  ASSERT_EQ(render->StopCustomRender(), 0);
  EXPECT_FALSE(adm->PlayoutHeld());
  EXPECT_TRUE(inner->playing());
  EXPECT_TRUE(Has(inner->Calls(), "StartPlayout"));

  // The proxy the factory hands out forwards the hold; detached, it refuses.
  DeviceCtlProxy proxy(rig.config);
  EXPECT_EQ(proxy.SetPlayoutHold(true), -1);
  proxy.SetImpl(rig.ctl);
  EXPECT_EQ(proxy.SetPlayoutHold(true), 0);
  EXPECT_TRUE(adm->PlayoutHeld());
  EXPECT_FALSE(inner->playing());
  EXPECT_EQ(proxy.SetPlayoutHold(false), 0);
  EXPECT_TRUE(inner->playing());

  // Uninit while the render runs releases the module, which outlives it.
  ASSERT_EQ(render->StartCustomRender(), 0);
  EXPECT_FALSE(inner->playing());
  // The render is never stopped here, so Uninit has to lift the hold itself; otherwise the module,
  // still used by others, would stay silent for good.
  ASSERT_EQ(rig.ctl->Uninit(), 0);
  EXPECT_FALSE(adm->PlayoutHeld());
  EXPECT_TRUE(inner->playing());
  EXPECT_EQ(adm->StopPlayout(), 0);
}

// A module that cannot hold (and a control without a module) has its playout
// stopped once when the render starts, as before.
TEST(DeviceCtlCustomRenderTest, AModuleWithoutTheHoldIsStoppedOnce) {
  DeviceCtlRig rig;
  ASSERT_EQ(rig.ctl->Init(), 0);
  rig.adm->SetPlayoutState(true, true);
  // The fake has no hold to offer, and the refusal is what sends the render down the plain stop
  // path.
  EXPECT_EQ(rig.ctl->SetPlayoutHold(true), -1);
  CustomizedAudioDeviceImpl* render = rig.ctl->GetCustomizedAudioDevice();
  ASSERT_NE(render, nullptr);
  rig.adm->ClearCalls();
  ASSERT_EQ(render->StartCustomRender(), 0);
  EXPECT_TRUE(Has(rig.adm->Calls(), "StopPlayout"));
  EXPECT_FALSE(rig.adm->playing());
  ASSERT_EQ(render->StopCustomRender(), 0);
  // Without a hold nothing remembers the earlier playout, so the render's stop does not restart
  // it, unlike in the test above.
  EXPECT_FALSE(rig.adm->playing());
  EXPECT_EQ(rig.ctl->Uninit(), 0);

  DeviceCtlRig bare(/*with_module=*/false);
  EXPECT_EQ(bare.ctl->SetPlayoutHold(true), -1);
}

// 20 Init/Uninit cycles (with the controller) and 20 device controls made and
// dropped leave no thread and no descriptor behind.
TEST(DeviceCtlLeakTest, CyclesLeakNoThreadOrDescriptor) {
  DeviceCtlRig rig;
  rig.adm->SetPlayoutDevices(test::Devices({"default", "spkA"}));
  auto device_thread = test::StartWorker("device_thread");
  rig.Set("audio_device_optimize");
  // One full life of a control: built, initialised, used for playout, uninitialised and dropped
  // when the lambda returns. The flag decides whether the controller is switched on.
  auto cycle = [&](bool with_controller) {
    rig.Set("enable_audio_device_thread", with_controller);
    DeviceCtlParts parts;
    parts.worker_thread = rig.worker.get();
    parts.signaling_thread = rig.worker.get();
    parts.module = rig.adm;
    parts.make_controller = [&] {
      AudioDeviceCtlParts controller;
      // No share is passed along this time; the device thread is a local of the test and outlives
      // the controls made in the lambda.
      controller.device_thread = device_thread.get();
      controller.module = rig.adm;
      return AudioDeviceCtl::CreateWithParts(rig.config, controller);
    };
    auto ctl = DeviceCtlImpl::CreateWithParts(rig.config, std::move(parts));
    EXPECT_EQ(ctl->Init(), 0);
    EXPECT_EQ(ctl->SetPlayoutDevice(std::string("spkA")), 0);
    EXPECT_EQ(ctl->StartAudioPlayout(), 0);
    EXPECT_EQ(ctl->StopAudioPlayout(), 0);
    EXPECT_EQ(ctl->Uninit(), 0);
  };
  cycle(true);  // first-use allocations
  // The baseline includes the rig's worker and the device thread, which both live until the end of
  // the test and so cancel out in the comparison.
  const size_t threads = vela::testing::CountThreads();
  const size_t fds = vela::testing::CountDescriptors();
  // Even rounds run with the controller and odd ones without, ten of each. The counts must match
  // exactly, so even one thread or descriptor left over from a single round fails the test.
  for (int i = 0; i < 20; ++i) cycle(i % 2 == 0);
  EXPECT_EQ(vela::testing::CountThreads(), threads);
  EXPECT_EQ(vela::testing::CountDescriptors(), fds);
}

}  // namespace
}  // namespace zuv::base
