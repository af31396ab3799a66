/*
 * Drives an AudioDeviceCtl against a fake audio module, a real transport object and an observer
 * that writes each notification down as text, then compares answers, the exact order of module
 * calls and the notifications. The fixture starts a device thread, fills in the module's devices
 * and hands these to the controller through AudioDeviceCtlParts. Both logs empty themselves when
 * read, so a check covers only what happened since the previous read. The controller has to go
 * before the device thread stops, and the counters of calls made off that thread are read last.
 * The closing tests release the controller while calls are queued or from inside its own callback.
 */
#include "sdk/base/audio_device_ctl/audio_device_ctl.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/audio_transport/audio_transport_mixer.h"
#include "testing/fake_adm/fake_audio_device.h"

namespace zuv::base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::vela::testing::FakeAudioDevice;
using namespace std::chrono_literals;

// The engine's transport behind ours: takes everything, plays silence.
class SilentEngineTransport : public webrtc::AudioTransport {
 public:
  // Answers 0 without looking at the samples or writing the last reference parameter, so the
  // caller keeps the value it passed in.
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t&) override {
    return 0;
  }
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_sample, size_t channels,
                           uint32_t, void* audio, size_t& samples_out, int64_t*,
                           int64_t*) override {
    memset(audio, 0, samples_per_channel * bytes_per_sample * channels);
    // Reports the whole request as delivered, so the caller has no short read to deal with.
    samples_out = samples_per_channel;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

// Records which notifications arrived, with their answers, and whether each
// came on the device thread.
class RecordingObserver : public DeviceCtlCallbackObserver {
 public:
  // The thread is borrowed, not owned: it is only compared with the current thread, and it must be
  // alive whenever a notification arrives.
  explicit RecordingObserver(rtc::Thread* device_thread) : device_thread_(device_thread) {}
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The exchange hands out the entries and leaves an empty list under the same lock, so no entry
    // is lost or returned twice when a notification arrives during the read.
    return std::exchange(seen_, {});
  }
  int off_thread() const { return off_thread_.load(); }

  // A bool passes through std::to_string as a number, so true is recorded as "IsInitialized 1".
  void OnIsInitialized(bool v) override { Add("IsInitialized " + std::to_string(v)); }
  void OnEnumerateRecordDevices(std::shared_ptr<AudioDeviceCollection> d) override {
    // A null collection is recorded as -1, which keeps it apart from an empty one, recorded as 0.
    Add("EnumerateRecordDevices " + std::to_string(d ? d->GetCount() : -1));
  }
  void OnSetRecordingDevice(int32_t r, std::string id) override {
    Add("SetRecordingDevice " + std::to_string(r) + " " + id);
  }
  void OnSetDefaultPlayoutDevice(int32_t r) override {
    Add("SetDefaultPlayoutDevice " + std::to_string(r));
  }
  void OnSetDefaultRecordingDevice(int32_t r) override {
    Add("SetDefaultRecordingDevice " + std::to_string(r));
  }
  void OnGetCurrentRecordingDevice(std::string id) override {
    Add("GetCurrentRecordingDevice " + id);
  }
  void OnGetSystemSpeakerVolume(uint32_t v, int32_t r) override {
    Add("GetSystemSpeakerVolume " + std::to_string(v) + " " + std::to_string(r));
  }
  void OnSetSpeakerMute(int32_t r) override {
    Add("SetSpeakerMute " + std::to_string(r));
    // Runs after Add has let go of the mutex, and with the entry already stored, so the hook may
    // release the controller and the notification still shows up in Take.
    if (on_set_speaker_mute) on_set_speaker_mute();
  }
  void OnStartAudioRecording(int32_t r, std::string id) override {
    Add("StartAudioRecording " + std::to_string(r) + " " + id);
  }
  void OnStartCaptureSpeakerOutput(int32_t r) override {
    Add("StartCaptureSpeakerOutput " + std::to_string(r));
  }
  void OnStartRecordingDeviceTest(int32_t r) override {
    Add("StartRecordingDeviceTest " + std::to_string(r));
  }
  void OnStopRecordingDeviceTest(int32_t r) override {
    Add("StopRecordingDeviceTest " + std::to_string(r));
  }
  void OnSetBuiltInAudioProcessingConfig(int32_t r) override {
    Add("SetBuiltInAudioProcessingConfig " + std::to_string(r));
  }
  void OnMicrophoneDataIsMuted(bool m) override { Add("MicrophoneDataIsMuted " + std::to_string(m)); }

  // Not covered by the mutex: tests set it before they make the call that triggers it.
  std::function<void()> on_set_speaker_mute;

 private:
  void Add(std::string entry) {
    // A call on the wrong thread is counted instead of failing on the spot, so the entry is still
    // recorded and TearDown can report the count.
    if (!device_thread_->IsCurrent()) ++off_thread_;
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(entry));
  }
  rtc::Thread* const device_thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::atomic<int> off_thread_{0};
};

// Each thread has its own copy, false until that thread sets it. Setting it in one test thread
// therefore changes the must_not_wait answer for that thread alone.
thread_local bool t_audio_device_thread = false;

class AudioDeviceCtlTest : public ::testing::Test {
 protected:
  // The module is fully set up before the controller exists, so the first Init already meets the
  // complete device lists and an uninitialised module.
  void SetUp() override {
    device_thread_ = rtc::MessageThread::CreateWithSocketServer();
    device_thread_->SetName("device_thread", nullptr);
    ASSERT_TRUE(device_thread_->Start());
    // Index 0 is the default in both lists. The indexes expected in later module calls follow from
    // this order: micA is 1 and micB is 2.
    module_->SetDevices({{"Default", "default"}, {"micA", "micA"}, {"micB", "micB"}},
                        {{"Default", "default"}, {"spkA", "spkA"}});
    // Goes with the off_thread_calls check in TearDown: a module call made on another thread turns
    // up there as a count above zero.
    module_->set_expected_thread(device_thread_.get());
    // With queries logged, the expected lists can include plain reads such as
    // "RecordingDeviceName(0)", which is how a test tells a cached lookup from a fresh
    // enumeration.
    module_->set_log_queries(true);
    // Starts as false so that IsInitialized can only become true through a successful Init.
    module_->set_initialized(false);
    module_->set_system_speaker_volume(vela::media::kNormalSystemVolume / 2);
    transport_ = std::make_unique<AudioTransportImpl2>(&engine_, nullptr, nullptr);
    AudioDeviceCtlParts parts;
    parts.device_thread = device_thread_.get();
    parts.module = module_;
    parts.transport = transport_.get();
    // Reads the flag of whichever thread runs it, so the question is asked about the calling
    // thread and not about the thread that built the controller.
    parts.must_not_wait = [] { return t_audio_device_thread; };
    ctl_ = AudioDeviceCtl::CreateWithParts(config_, parts);
    observer_ = std::make_shared<RecordingObserver>(device_thread_.get());
    ASSERT_EQ(ctl_->RegisterDeviceCtlCallbackObserver(observer_), 0);
  }
  // The controller is released while the device thread still runs, so work it needs to do there
  // can finish. The counters are read after Stop, when no late call can change them.
  void TearDown() override {
    ctl_.reset();
    device_thread_->Stop();
    EXPECT_EQ(module_->off_thread_calls(), 0);
    EXPECT_EQ(observer_->off_thread(), 0);
  }
  // Drains both logs after Init, so the exact comparisons that follow don't have to list the calls
  // and notifications Init makes itself.
  void InitAndForget() {
    ASSERT_EQ(ctl_->Init(), 0);
    module_->TakeLog();
    observer_->Take();
  }

  // Held by the fixture as well as given to the controller, so a test can change the configuration
  // after the controller was created.
  std::shared_ptr<vela::media::MvxConfig> config_ = std::make_shared<vela::media::MvxConfig>();
  std::unique_ptr<rtc::MessageThread> device_thread_;
  // The fixture's own reference keeps the module readable in TearDown, after the controller has
  // gone.
  rtc::scoped_refptr<FakeAudioDevice> module_ = FakeAudioDevice::Create();
  // Declared before transport_, which is given its address, so it is destroyed after the
  // transport.
  SilentEngineTransport engine_;
  std::unique_ptr<AudioTransportImpl2> transport_;
  std::shared_ptr<AudioDeviceCtl> ctl_;
  std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(AudioDeviceCtlTest, InitAndUninitCallTheModuleInOrderOnce) {
  ASSERT_EQ(ctl_->Init(), 0);
  // The order matters: the module is initialised and given its callback before any query. Then
  // both lists are cached, three recording names and two playout names. Index 0 of each is read
  // again for the default, and each direction is stopped before its device is set.
  EXPECT_THAT(module_->TakeLog(),
              ElementsAre("Init", "RegisterAudioCallback", "RecordingDevices",
                          "RecordingDeviceName(0)", "RecordingDeviceName(1)",
                          "RecordingDeviceName(2)", "PlayoutDevices", "PlayoutDeviceName(0)",
                          "PlayoutDeviceName(1)", "RecordingDeviceName(0)",
                          "PlayoutDeviceName(0)", "StopPlayout", "SetPlayoutDevice(0)",
                          "StopRecording", "SetRecordingDevice(0)"));
  EXPECT_EQ(module_->callback(), transport_.get());
  EXPECT_THAT(observer_->Take(),
              ElementsAre("SetDefaultPlayoutDevice 0", "SetDefaultRecordingDevice 0"));
  // The state behind the calls: the cache holds all three entries, and the selection is marked as
  // following the default, not as a device chosen by id.
  const auto recording = ctl_->RecordingForTesting();
  EXPECT_EQ(recording.default_id, "default");
  EXPECT_EQ(recording.cache.size(), 3u);
  EXPECT_TRUE(recording.follows_default);

  // A second Init is refused before it reaches the module, and the first initialisation stays in
  // force.
  EXPECT_EQ(ctl_->Init(), -1);
  EXPECT_TRUE(module_->TakeLog().empty());
  EXPECT_TRUE(ctl_->IsInitialized());

  ASSERT_EQ(ctl_->Uninit(), 0);
  // Shutdown runs the other way round: message handler and device notifications are cut first,
  // both streams stop next, and only then is the callback cleared and the module terminated. A
  // callback cleared earlier would leave running streams without one.
  EXPECT_THAT(module_->TakeLog(),
              ElementsAre("SetMessageHandler(null)", "StopAudioDeviceInfoNotification",
                          "StopPlayout", "StopRecording", "RegisterAudioCallback",
                          "Terminate"));
  EXPECT_EQ(module_->callback(), nullptr);
  EXPECT_TRUE(ctl_->RecordingForTesting().cache.empty());
  EXPECT_EQ(ctl_->Uninit(), -1);
  EXPECT_TRUE(module_->TakeLog().empty());
  EXPECT_FALSE(ctl_->IsInitialized());

  // Again from the start.
  EXPECT_EQ(ctl_->Init(), 0);
  // Uninit emptied the cache, so the two entries here show that Init enumerated again and did not
  // reuse old state.
  EXPECT_EQ(ctl_->PlayoutForTesting().cache.size(), 2u);
}

// The two failures show that Init's own answer doesn't depend on the module's: -3 from the
// module's Init still gives 0. The failing recording count leaves that cache empty, while playout
// enumeration goes on and finds its 2 entries.
TEST_F(AudioDeviceCtlTest, InitGoesOnWhenTheModuleFails) {
  module_->Fail("Init", -3);
  module_->Fail("RecordingDevices", -1);
  EXPECT_EQ(ctl_->Init(), 0);
  EXPECT_TRUE(ctl_->RecordingForTesting().cache.empty());
  EXPECT_EQ(ctl_->PlayoutForTesting().cache.size(), 2u);
  // Not initialised by the module: the controller says so.
  EXPECT_FALSE(ctl_->IsInitialized());
}

// Every caller gets the real answer; the body and the observer always run on
// the device thread (checked in TearDown).
TEST_F(AudioDeviceCtlTest, RealAnswersFromEveryThread) {
  InitAndForget();
  auto check = [this](const char* where) {
    SCOPED_TRACE(where);
    // The out parameters start with values that can't be mistaken for the right answer, here 7 and
    // below "stale", so a call that returns 0 without writing them fails the test.
    uint32_t volume = 7;
    EXPECT_EQ(ctl_->GetSystemSpeakerVolume(&volume), 0);
    EXPECT_EQ(volume, vela::media::kNormalSystemVolume / 2);
    // Sets the mute and reads it back through the controller, so the check covers a write and a
    // read from the same calling thread.
    EXPECT_EQ(ctl_->SetSpeakerMute(true), 0);
    bool muted = false;
    EXPECT_EQ(ctl_->SpeakerMute(&muted), 0);
    EXPECT_TRUE(muted);
    std::string id = "stale";
    EXPECT_EQ(ctl_->GetCurrentRecordingDevice(id), 0);
    EXPECT_EQ(id, "default");
    auto devices = ctl_->EnumerateRecordDevices();
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->GetCount(), 3);
    EXPECT_TRUE(ctl_->IsInitialized());
    EXPECT_TRUE(ctl_->RecordingPermission());
  };
  check("test thread");
  // Here the caller already is the device thread. The body has to run directly, because posting it
  // and waiting would block the thread that should run it.
  device_thread_->Invoke<void>(RTC_FROM_HERE, [&] { check("device thread"); });
  auto other = rtc::MessageThread::Create();
  ASSERT_TRUE(other->Start());
  other->Invoke<void>(RTC_FROM_HERE, [&] { check("another message thread"); });
  other->Stop();
  // A plain std::thread has no message loop of its own, so the wait for the answer can't depend on
  // the caller having one.
  std::thread([&] { check("a plain thread"); }).join();
  const auto seen = observer_->Take();
  // Four callers ran the same checks, so each of the three notifications counted here must appear
  // exactly four times, whatever the order between threads.
  EXPECT_EQ(std::count(seen.begin(), seen.end(),
                       "GetSystemSpeakerVolume " +
                           std::to_string(vela::media::kNormalSystemVolume / 2) + " 0"),
            4);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GetCurrentRecordingDevice default"), 4);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "EnumerateRecordDevices 3"), 4);
}

// Four threads make 50 rounds of two calls, 400 calls in all, which queue up on one device thread.
// Each caller must get the answer to its own call.
TEST_F(AudioDeviceCtlTest, ConcurrentCallersAllGetTheirAnswers) {
  InitAndForget();
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Every call sends a different volume: thread 3 in its last round sends 3 * 1000 + 49 =
        // 3049.
        const uint32_t volume = static_cast<uint32_t>(t * 1000 + i);
        if (ctl_->SetSystemSpeakerVolume(volume) != 0) ++wrong;
        std::string id;
        // Counts wrong answers in an atomic and checks once after the joins, so a broken run gives
        // one number instead of hundreds of failures.
        if (ctl_->GetCurrentPlayoutDevice(id) != 0 || id != "default") ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The audio device's own thread never waits for the device thread.
TEST_F(AudioDeviceCtlTest, CallsOnTheAudioDeviceThreadAreRefusedWithoutWaiting) {
  InitAndForget();
  std::thread([&] {
    // Marks only this thread. The flag needs no reset, since it disappears with the thread.
    t_audio_device_thread = true;
    uint32_t volume = 99;
    EXPECT_EQ(ctl_->GetSystemSpeakerVolume(&volume), -1);
    // A refusal still writes the out parameter: 99 becomes 0, true becomes false and "stale"
    // becomes an empty string. Callers that ignore the return value thus don't read an old value.
    EXPECT_EQ(volume, 0u);
    bool available = true;
    EXPECT_EQ(ctl_->SpeakerVolumeIsAvailable(&available), -1);
    EXPECT_FALSE(available);
    std::string id = "stale";
    EXPECT_EQ(ctl_->GetCurrentRecordingDevice(id), -1);
    EXPECT_EQ(id, "");
    EXPECT_FALSE(ctl_->IsInitialized());
    EXPECT_EQ(ctl_->EnumeratePlayoutDevices(), nullptr);
    EXPECT_EQ(ctl_->SetRecordingDevice("micA"), -1);
  }).join();
  // Empty logs after the join show that the calls were turned away before any work was handed to
  // the device thread.
  EXPECT_TRUE(module_->TakeLog().empty());
  EXPECT_TRUE(observer_->Take().empty());
}

TEST_F(AudioDeviceCtlTest, AStoppedDeviceThreadGivesRefusals) {
  InitAndForget();
  // Stopped after Init, so the controller is initialised and the refusals below come from the
  // thread being gone. A call that waited for it regardless would hang the test here.
  device_thread_->Stop();
  EXPECT_EQ(ctl_->SetSpeakerMute(true), -1);
  EXPECT_FALSE(ctl_->IsInitialized());
  EXPECT_EQ(ctl_->EnumerateRecordDevices(), nullptr);
  uint32_t volume = 5;
  EXPECT_EQ(ctl_->GetSystemSpeakerVolume(&volume), -1);
  EXPECT_EQ(volume, 0u);
  EXPECT_TRUE(module_->TakeLog().empty());
}

// Init has succeeded, so the -1 answers come from the null pointers and not from an uninitialised
// controller.
TEST_F(AudioDeviceCtlTest, NullOutParametersNeverReachTheModule) {
  InitAndForget();
  EXPECT_EQ(ctl_->SpeakerVolumeIsAvailable(nullptr), -1);
  EXPECT_EQ(ctl_->GetSystemMicrophoneVolume(nullptr), -1);
  EXPECT_EQ(ctl_->MicrophoneMute(nullptr), -1);
  EXPECT_TRUE(module_->TakeLog().empty());
}

// ---- Selection (device thread state) --------------------------------------------------

struct SelectionCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and consist of
  // letters, digits and underscores.
  const char* name;
  std::vector<FakeAudioDevice::Entry> devices_after_init;  // empty: unchanged
  const char* fail_op;                                     // module failure, or null
  // The id asked for, which the notification must repeat even when the switch is refused.
  const char* id;
  int32_t expected;
  // Compared as a whole and in order, so an extra enumeration fails the case as much as a missing
  // one.
  std::vector<std::string> module_calls;
  const char* current;  // GetCurrentRecordingDevice afterwards
  // Whether that later query sends a notification. It is false where the failed switch left no
  // current device, although the query itself still returns 0.
  bool notified_current;
};

class AudioDeviceCtlSelectionTest : public AudioDeviceCtlTest,
                                    public ::testing::WithParamInterface<SelectionCase> {};

// One row runs through three checks: the answer, the module calls with the single notification,
// and what the controller then reports as current. The query comes last because it adds a
// notification of its own.
TEST_P(AudioDeviceCtlSelectionTest, SetRecordingDevice) {
  const SelectionCase& c = GetParam();
  InitAndForget();
  if (!c.devices_after_init.empty()) {
    // Changed after Init filled the cache, so the controller knows the old list until something
    // makes it enumerate again.
    module_->SetDevices(c.devices_after_init, {{"Default", "default"}});
  }
  // The code -7 differs from the controller's own -1, so the expected answer shows which of the
  // two refused.
  if (c.fail_op) module_->Fail(c.fail_op, -7);
  EXPECT_EQ(ctl_->SetRecordingDevice(c.id), c.expected);
  EXPECT_THAT(module_->TakeLog(), ElementsAreArray(c.module_calls));
  EXPECT_THAT(observer_->Take(),
              ElementsAre("SetRecordingDevice " + std::to_string(c.expected) + " " + c.id));
  std::string current = "stale";
  EXPECT_EQ(ctl_->GetCurrentRecordingDevice(current), 0);
  EXPECT_EQ(current, c.current);
  EXPECT_EQ(observer_->Take().size(), c.notified_current ? 1u : 0u);
}

// The module calls tell the path taken. "micA" is in the cache at index 1, so it goes straight to
// a stop and a set. "micC" misses, which costs one count and one name read per entry, three calls
// for two devices, and is then set by its new index 1. A second miss ends the search with -1 and
// leaves the running device alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioDeviceCtlSelectionTest,
    ::testing::Values(
        SelectionCase{"cached", {}, nullptr, "micA", 0,
                      {"StopRecording", "SetRecordingDevice(1)"}, "micA", true},
        SelectionCase{"listed_after_recache",
                      {{"Default", "default"}, {"micC", "micC"}},
                      nullptr, "micC", 0,
                      {"RecordingDevices", "RecordingDeviceName(0)", "RecordingDeviceName(1)",
                       "StopRecording", "SetRecordingDevice(1)"},
                      "micC", true},
        // Not listed: one re-cache, -1, the default still followed.
        SelectionCase{"missing", {}, nullptr, "micZ", -1,
                      {"RecordingDevices", "RecordingDeviceName(0)", "RecordingDeviceName(1)",
                       "RecordingDeviceName(2)"},
                      "default", true},
        // Whole ids only, and an empty id names nothing.
        SelectionCase{"prefix", {}, nullptr, "mic", -1,
                      {"RecordingDevices", "RecordingDeviceName(0)", "RecordingDeviceName(1)",
                       "RecordingDeviceName(2)"},
                      "default", true},
        SelectionCase{"empty", {}, nullptr, "", -1, {}, "default", true},
        // Two entries with one id: the lower index.
        SelectionCase{"duplicate_id",
                      {{"Default", "default"}, {"x1", "dup"}, {"x2", "dup"}},
                      nullptr, "dup", 0,
                      {"RecordingDevices", "RecordingDeviceName(0)", "RecordingDeviceName(1)",
                       "RecordingDeviceName(2)", "StopRecording", "SetRecordingDevice(1)"},
                      "dup", true},
        // The module refuses the switch: its answer, and no current device.
        SelectionCase{"module_fails", {}, "SetRecordingDevice", "micB", -7,
                      {"StopRecording", "SetRecordingDevice(2)"}, "", false},
        // A failing stop is logged and the switch goes on.
        SelectionCase{"stop_fails", {}, "StopRecording", "micB", 0,
                      {"StopRecording", "SetRecordingDevice(2)"}, "micB", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The controller's switch of a device in use reports its steps to the
// factory's statistics: "begin", then "end" or the failing step with its
// code and no "end"; nothing for a device not in use.
TEST_F(AudioDeviceCtlTest, ASwitchOfADeviceInUseReportsItsSteps) {
  struct Case {
    const char* fail;  // answers -5
    // Whether recording was started before the switch, which is what makes the device count as in
    // use.
    bool started;
    std::vector<std::pair<std::string, int32_t>> steps;
  } cases[] = {
      {nullptr, true, {{"begin", 0}, {"end", 0}}},
      {"SetRecordingDevice", true, {{"begin", 0}, {"set_recording_error", -5}}},
      {"InitRecording", true, {{"begin", 0}, {"init_recording_error", -5}}},
      {"StartRecording", true, {{"begin", 0}, {"start_recording_error", -5}}},
      {nullptr, false, {}},
  };
  // Each row gets a fresh registry and controller, so the events of one row can't be counted in
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fail ? c.fail : "ok") + (c.started ? "" : ", not started"));
    auto registry = std::make_shared<vela::media::WebrtcStatistics>();
    auto statistics = std::make_shared<vela::media::FactoryStatsSources>();
    statistics->SetRegistry(registry);
    AudioDeviceCtlParts parts;
    parts.device_thread = device_thread_.get();
    parts.module = module_;
    parts.transport = transport_.get();
    parts.must_not_wait = [] { return t_audio_device_thread; };
    parts.statistics = statistics;
    // The controller replaced here is either the fixture's, never initialised, or the one from the
    // previous row, already uninitialised. It therefore holds no running stream when it goes.
    ctl_ = AudioDeviceCtl::CreateWithParts(config_, parts);
    // Clears the failure left by an earlier row before Init and the start, which must both succeed
    // for the switch to be what is tested.
    module_->Heal();
    ASSERT_EQ(ctl_->Init(), 0);
    if (c.started) {
      ASSERT_EQ(ctl_->StartAudioRecording(), 0);
    }
    // Set only after recording runs. Set earlier, a failing "StartRecording" would already break
    // the start and not the switch.
    if (c.fail) module_->Fail(c.fail, -5);
    // The answer is left aside because this test looks at the reported steps only.
    ctl_->SetRecordingDevice(c.started ? "micA" : "micB");
    std::vector<std::pair<std::string, int32_t>> steps;
    for (vela::media::StatsEvent& e : vela::media::CollectEvents(*registry, "connection", "shared")) {
      EXPECT_EQ(e.event, "set_recording_device");
      steps.emplace_back(e.attributes["attr_name"].asString(), e.attributes["attr_error_code"].asInt());
    }
    // Comparing the full list also proves absence: a failed row must end at its failing step with
    // -5, and the row not started must report nothing.
    EXPECT_EQ(steps, c.steps);
    // Healed again before stopping, so the clean-up of this row doesn't meet the failure it
    // injected.
    module_->Heal();
    ctl_->StopAudioRecording();
    ctl_->Uninit();
  }
}

TEST_F(AudioDeviceCtlTest, StartedRecordingFollowsADeviceSwitch) {
  InitAndForget();
  // Fails only the second of the two start steps, so the log shows InitRecording going through
  // before StartRecording answers -5.
  module_->Fail("StartRecording", -5);
  EXPECT_EQ(ctl_->StartAudioRecording(), -5);
  EXPECT_THAT(module_->TakeLog(), ElementsAre("InitRecording", "StartRecording"));
  EXPECT_THAT(observer_->Take(), ElementsAre("StartAudioRecording -5 default"));
  std::string current = "stale";
  ctl_->GetCurrentRecordingDevice(current);
  // The failed start clears the reported current device, while the started flag checked next stays
  // set. The flag records what was asked for, not whether the module records.
  EXPECT_EQ(current, "");
  EXPECT_TRUE(ctl_->RecordingForTesting().started);

  // The failed start stays started: the next switch restarts on the new device.
  module_->Fail("StartRecording", 0);
  // The failure code is now 0, so the step succeeds. Because the flag is still set, the switch to
  // index 1 is followed by the init and start that a stopped controller would leave out.
  EXPECT_EQ(ctl_->SetRecordingDevice("micA"), 0);
  EXPECT_THAT(module_->TakeLog(), ElementsAre("StopRecording", "SetRecordingDevice(1)",
                                              "InitRecording", "StartRecording"));
  EXPECT_TRUE(module_->recording());
  // Already recording: no second start, the error cleared.
  EXPECT_EQ(ctl_->StartAudioRecording(), 0);
  EXPECT_TRUE(module_->TakeLog().empty() ||
              module_->TakeLog() == std::vector<std::string>{});
  // Stopping clears the flag as well as the module's stream, and that is why the next switch ends
  // after SetRecordingDevice(2).
  EXPECT_EQ(ctl_->StopAudioRecording(), 0);
  EXPECT_FALSE(module_->recording());
  EXPECT_FALSE(ctl_->RecordingForTesting().started);
  // Stopped: a switch does not start it again.
  module_->TakeLog();
  EXPECT_EQ(ctl_->SetRecordingDevice("micB"), 0);
  EXPECT_THAT(module_->TakeLog(), ElementsAre("StopRecording", "SetRecordingDevice(2)"));
}

TEST_F(AudioDeviceCtlTest, DefaultSelectionTakesIndexZeroAgainWhenItsIdLeft) {
  InitAndForget();
  EXPECT_EQ(ctl_->SetRecordingDevice("micA"), 0);
  // The id "default" is no longer listed: micB now sits at index 0 and micA at 1. The module
  // changes silently, so the controller's cache still holds the old three entries.
  module_->SetDevices({{"Other default", "micB"}, {"micA", "micA"}}, {{"Default", "default"}});
  // A cached default id is used as it is: the cache learns the change at
  // its next rebuild (here the miss of an unknown id).
  EXPECT_EQ(ctl_->SetRecordingDevice("micZ"), -1);
  // Drops the enumeration caused by the unknown id, so the next comparison starts with the default
  // selection itself.
  module_->TakeLog();
  EXPECT_EQ(ctl_->SetDefaultRecordingDevice(), 0);
  // The remembered id "default" is missing from the rebuilt cache, so the name at index 0 is read
  // for a new one. The list is then enumerated again, a count and two names, and index 0 is
  // selected as micB.
  EXPECT_THAT(module_->TakeLog(),
              ElementsAre("RecordingDeviceName(0)", "RecordingDevices", "RecordingDeviceName(0)",
                          "RecordingDeviceName(1)", "StopRecording", "SetRecordingDevice(0)"));
  const auto state = ctl_->RecordingForTesting();
  EXPECT_EQ(state.default_id, "micB");
  EXPECT_EQ(state.current_id, "micB");
  EXPECT_TRUE(state.follows_default);
  // No devices at all: -1, still following the default.
  module_->SetDevices({}, {});
  // The miss makes the controller enumerate the now empty lists, so the default selection after it
  // works on an empty cache.
  EXPECT_EQ(ctl_->SetRecordingDevice("micZ"), -1);
  EXPECT_EQ(ctl_->SetDefaultRecordingDevice(), -1);
  // The old default id is cleared instead of kept, so a device that appears later isn't compared
  // with one that has left.
  EXPECT_EQ(ctl_->RecordingForTesting().default_id, "");
  EXPECT_TRUE(ctl_->RecordingForTesting().follows_default);
}

// ---- Other operations ------------------------------------------------------------------

TEST_F(AudioDeviceCtlTest, DeviceTestMutesAndSpeakerOutputReachTheTransport) {
  InitAndForget();
  EXPECT_EQ(ctl_->StartRecordingDeviceTest(), 0);
  EXPECT_TRUE(transport_->InEarMonitoringEnabled());
  // Starting twice is accepted and so is stopping twice. Both repeats return 0 and notify again,
  // as the list at the end shows.
  EXPECT_EQ(ctl_->StartRecordingDeviceTest(), 0);
  EXPECT_EQ(ctl_->StopRecordingDeviceTest(), 0);
  EXPECT_FALSE(transport_->InEarMonitoringEnabled());
  EXPECT_EQ(ctl_->StopRecordingDeviceTest(), 0);

  // Each of the two queries sends its own notification, so the list below holds
  // "MicrophoneDataIsMuted 0" from before the mute and "MicrophoneDataIsMuted 1" from after it.
  EXPECT_FALSE(ctl_->MicrophoneDataIsMuted());
  ctl_->SetMicrophoneDataMute(true);
  EXPECT_TRUE(transport_->IsRecordedDataMuted());
  EXPECT_TRUE(ctl_->MicrophoneDataIsMuted());

  // The refused start is still notified with its -1, so an observer learns of the failure without
  // the return value.
  EXPECT_EQ(ctl_->StartCaptureSpeakerOutput(), -1);
  EXPECT_EQ(ctl_->StopCaptureSpeakerOutput(), -1);
  EXPECT_EQ(ctl_->SetSpeakerPan(30), -1);  // no panning here
  EXPECT_THAT(observer_->Take(),
              ElementsAre("StartRecordingDeviceTest 0", "StartRecordingDeviceTest 0",
                          "StopRecordingDeviceTest 0", "StopRecordingDeviceTest 0",
                          "MicrophoneDataIsMuted 0", "MicrophoneDataIsMuted 1",
                          "StartCaptureSpeakerOutput -1"));
}

TEST_F(AudioDeviceCtlTest, BuiltInProcessingModes) {
  InitAndForget();
  // With the module answering -2, the checks also show that its code is handed back unchanged for
  // every mode.
  module_->Fail("BypassBuiltInAudioProcessing", -2);
  // Modes 1, 2, 0 and 7 reach the module as bypass 0, 1, 0 and 0: only mode 2 asks for the bypass
  // outright, and an unknown mode is treated like mode 0.
  for (int32_t mode : {1, 2, 0, 7}) EXPECT_EQ(ctl_->SetBuiltInAudioProcessingConfig(mode), -2);
  // Changes the shared configuration without a new Init. Mode 0 then sends bypass 1 where it sent
  // 0 before, so that mode takes its value from the configuration at the time of the call.
  config_->UpdateConfig(R"({"audioPreloadConfig":{"sysApBypass":true}})");
  EXPECT_EQ(ctl_->SetBuiltInAudioProcessingConfig(0), -2);
  EXPECT_THAT(module_->TakeLog(),
              ElementsAre("BypassBuiltInAudioProcessing(0)", "BypassBuiltInAudioProcessing(1)",
                          "BypassBuiltInAudioProcessing(0)", "BypassBuiltInAudioProcessing(0)",
                          "BypassBuiltInAudioProcessing(1)"));
  EXPECT_EQ(observer_->Take().size(), 5u);
}

// Only the device thread is supplied. Calls can still be carried there, but without a module or
// transport they end in -1, false or null, and the volume is cleared from 3 to 0.
TEST_F(AudioDeviceCtlTest, WithoutModuleOrTransportEveryAnswerIsARefusal) {
  AudioDeviceCtlParts parts;
  parts.device_thread = device_thread_.get();
  auto bare = AudioDeviceCtl::CreateWithParts(config_, parts);
  EXPECT_EQ(bare->Init(), -1);
  EXPECT_FALSE(bare->IsInitialized());
  EXPECT_EQ(bare->SetRecordingDevice("micA"), -1);
  EXPECT_EQ(bare->SetDefaultPlayoutDevice(), -1);
  EXPECT_EQ(bare->StartAudioPlayout(), -1);
  EXPECT_EQ(bare->StartRecordingDeviceTest(), -1);
  EXPECT_FALSE(bare->MicrophoneDataIsMuted());
  EXPECT_EQ(bare->EnumerateRecordDevices(), nullptr);
  uint32_t volume = 3;
  EXPECT_EQ(bare->GetSystemSpeakerVolume(&volume), -1);
  EXPECT_EQ(volume, 0u);
}

// ---- Lifetime ---------------------------------------------------------------------------

// Calls queued behind a busy device thread while the last other reference
// goes: each still runs, answers and notifies; the controller goes after.
TEST_F(AudioDeviceCtlTest, CallsQueuedAtReleaseRunBeforeDestruction) {
  InitAndForget();
  // Watches the controller's lifetime without extending it.
  std::weak_ptr<AudioDeviceCtl> weak = ctl_;
  std::atomic<bool> busy{true};
  std::atomic<bool> started{false};
  // Parks the device thread in a task. The wait after it makes sure the task is really running, so
  // the later calls have to queue behind it.
  device_thread_->PostTask([&] {
    started = true;
    while (busy.load()) std::this_thread::sleep_for(1ms);
  });
  while (!started.load()) std::this_thread::sleep_for(1ms);
  std::vector<std::thread> callers;
  std::atomic<int> answers{0};
  for (int i = 0; i < 3; ++i) {
    // Each thread captures its own strong reference, so the reset below isn't the last release
    // while a call is waiting.
    callers.emplace_back([&, held = ctl_] {
      if (held->SetSpeakerMute(true) == 0) ++answers;
    });
  }
  std::this_thread::sleep_for(50ms);  // all three wait for the device thread
  ctl_.reset();
  // Only the callers' references are left now, and they must keep the controller alive until their
  // calls have run.
  EXPECT_FALSE(weak.expired());
  busy = false;
  for (auto& c : callers) c.join();
  EXPECT_EQ(answers.load(), 3);
  // A joined thread has destroyed its captured reference, so after the last join nothing may still
  // hold the controller.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(observer_->Take(), std::vector<std::string>(3, "SetSpeakerMute 0"));
}

// An observer that drops the last reference (an SDK Uninit from a callback):
// the call returns, and the controller goes afterwards on the device thread.
TEST_F(AudioDeviceCtlTest, ReleasedFromItsOwnCallbackWithoutWaitingOnItself) {
  InitAndForget();
  std::weak_ptr<AudioDeviceCtl> weak = ctl_;
  // Leaves holder as the only strong reference. The fixture's ctl_ is now null, so TearDown has no
  // controller left to release.
  std::shared_ptr<AudioDeviceCtl> holder = std::move(ctl_);
  std::atomic<bool> released_on_device_thread{false};
  observer_->on_set_speaker_mute = [&] {
    released_on_device_thread = device_thread_->IsCurrent();
    holder.reset();
  };
  // The temporary strong reference from lock() ends with this statement. The raw pointer adds no
  // ownership, so holder.reset() in the callback really is the last outside release.
  AudioDeviceCtl* raw = weak.lock().get();
  const auto begin = std::chrono::steady_clock::now();
  // A start value that is neither 0 nor -1, so the check below proves the call returned and wrote
  // its answer.
  int32_t answer = -2;
  // The callback drops the controller while SetSpeakerMute is still on the stack, so the object
  // has to survive until the call has returned.
  device_thread_->Invoke<void>(RTC_FROM_HERE, [&] { answer = raw->SetSpeakerMute(true); });
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(released_on_device_thread.load());
  EXPECT_TRUE(weak.expired());
  // A device thread waiting for itself would block here, and the time limit also catches a wait
  // that ends by a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

// The owner of the device thread (the dependency factory in the SDK) goes
// with the controller from inside a callback on that thread: released
// elsewhere, so the thread is never joined from itself.
TEST(AudioDeviceCtlLifetime, LastOwnerOfTheDeviceThreadGoesFromItsCallback) {
  struct ThreadOwner {
    std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::CreateWithSocketServer();
    // Points to a flag outside the object, because the flag is read after the object has been
    // destroyed.
    std::atomic<bool>* joined_elsewhere;
    ~ThreadOwner() {
      *joined_elsewhere = !thread->IsCurrent();
      // Stop joins the thread. Run on that same thread it would wait for itself, which is why the
      // destructor notes its own thread first.
      thread->Stop();
    }
  };
  std::atomic<bool> joined_elsewhere{false};
  auto owner = std::make_shared<ThreadOwner>();
  owner->joined_elsewhere = &joined_elsewhere;
  ASSERT_TRUE(owner->thread->Start());
  rtc::MessageThread* device_thread = owner->thread.get();
  auto module = FakeAudioDevice::Create();
  module->set_log_queries(true);
  module->set_initialized(false);
  AudioDeviceCtlParts parts;
  parts.device_thread = device_thread;
  parts.module = module;
  // Moves the test's reference into the parts, so that the thread's lifetime depends on the
  // controller alone.
  parts.keep_alive = std::move(owner);
  auto ctl = AudioDeviceCtl::CreateWithParts(std::make_shared<vela::media::MvxConfig>(), parts);
  // The parts still hold a reference to the thread's owner. Without clearing them the owner would
  // outlive the callback and the case under test would never occur.
  parts = {};
  auto observer = std::make_shared<RecordingObserver>(device_thread);
  ctl->RegisterDeviceCtlCallbackObserver(observer);
  std::weak_ptr<AudioDeviceCtl> weak = ctl;
  std::shared_ptr<AudioDeviceCtl> holder = std::move(ctl);
  observer->on_set_speaker_mute = [&] { holder.reset(); };
  // Called on the device thread, where the last reference goes.
  AudioDeviceCtl* raw = weak.lock().get();
  int32_t answer = -2;
  // From here on the test doesn't touch device_thread again, since its owner may be gone as soon
  // as the callback has released the controller.
  device_thread->Invoke<void>(RTC_FROM_HERE, [&] { answer = raw->SetSpeakerMute(true); });
  EXPECT_EQ(answer, 0);
  // The owner is released on some other thread, at a time this test can't know, so it polls for
  // the flag and gives up after 5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!joined_elsewhere.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(joined_elsewhere.load());
}

}  // namespace
}  // namespace zuv::base
