/*
 * Drives the message handlers directly: a device control is built over a fake audio module, a
 * hand-made message is given to the handler which that module received, and the observer's calls
 * are compared as strings. Delivery waits for the application-observer queue, so the recorded
 * calls are complete before they are checked. Payloads count themselves, and the tear-down expects
 * none to be left. A table of cases covers the ids of both handlers; the remaining tests cover how
 * the selection moves and what happens when the observer is gone.
 */
#include "sdk/base/device_ctl/device_ctl_notifications.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/fake_adm/fake_audio_device.h"

namespace zuv::base {
namespace {

using ::testing::ElementsAreArray;
using FakeModule = ::vela::testing::FakeAudioDevice;

// Atomic because a payload is created by the test but may be released by the task on the queue.
std::atomic<int> g_payloads_alive{0};

// Payloads that count themselves, so a test sees each one released.
template <class Base>
struct Counted : Base {
  // Forwards to the payload's own constructor, so a counted payload is built like a plain one. The
  // handlers' dynamic_cast accepts it because it derives from the real type.
  template <class... A>
  explicit Counted(A&&... a) : Base(std::forward<A>(a)...) {
    ++g_payloads_alive;
  }
  // The handlers delete through rtc::MessageData, so the count only goes down because that
  // destructor is virtual.
  ~Counted() override { --g_payloads_alive; }
};

// The log shared by the observers and the test. The mutex is there because entries are added from
// the queue and taken by the test.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> seen;
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    // Taking also empties the log, so each check sees only the calls made since the previous one.
    return std::exchange(seen, {});
  }
};

// Turns each callback into one line holding its arguments in callback order: kind 1, id micB and
// state 0 become "state 1 micB 0". The first word tells the callbacks apart.
class DeviceObserver : public AudioDeviceObserver {
 public:
  explicit DeviceObserver(Calls* calls) : calls_(calls) {}
  void OnAudioDeviceChanged(int32_t kind) override {
    calls_->Add("changed " + std::to_string(kind));
  }
  void OnAudioDeviceStateChanged(int32_t kind, const std::string& id, int32_t state) override {
    calls_->Add("state " + std::to_string(kind) + " " + id + " " + std::to_string(state));
  }
  void OnDefaultAudioDeviceChanged(int32_t kind, const std::string& id) override {
    calls_->Add("default " + std::to_string(kind) + " " + id);
  }
  void OnAudioDeviceException(int32_t code, const std::string& id,
                              const std::string& name) override {
    calls_->Add("exception " + std::to_string(code) + " " + id + " " + name);
  }

 private:
  // Not owned. In the fixture the log is declared before the observer and so is destroyed after
  // it.
  Calls* const calls_;
};

class FileObserver : public AudioFileObserver {
 public:
  explicit FileObserver(Calls* calls) : calls_(calls) {}
  void OnPlayFileEnded(int32_t id) override { calls_->Add("ended " + std::to_string(id)); }

 private:
  Calls* const calls_;
};

// Waits until everything posted to the application-observer queue so far ran.
void DrainAppQueue() {
  std::promise<void> done;
  SdkThread::Post2App("drain", [&] { done.set_value(); });
  // The time limit turns a stuck queue into a test failure instead of a hang. A failed ASSERT
  // leaves only this helper, and the calling test carries on.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Owns the runtime, a worker thread, the fake module and one observer. A test calls Make() first
// to create the control and get its handler, then Deliver() for each message.
class DeviceCtlNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkThread::Init();
    worker_ = rtc::MessageThread::Create();
    worker_->SetName("worker_thread");
    ASSERT_TRUE(worker_->Start());
    // The first list holds the recording devices, the second the playout devices.
    module_->SetDevices({{"Default", "default"}, {"micA", "micA"}},
                        {{"Default", "default"}, {"spkA", "spkA"}});
    // Has the fake log queries as well, which makes an empty log strong evidence that the module
    // was not touched.
    module_->set_log_queries(true);
    module_->set_initialized(false);
    // Starts from zero, so a payload left over by one failed test doesn't fail the next.
    g_payloads_alive = 0;
  }
  void TearDown() override {
    // The control is let go while its worker thread still runs; the thread and the runtime are
    // stopped after it.
    ctl_.reset();
    worker_->Stop();
    SdkThread::Uninit();
    // Checked last, when the queue can no longer be holding a payload.
    EXPECT_EQ(g_payloads_alive.load(), 0);
  }
  // A device control whose audio device observer is registered; |optimize|
  // picks the full handler ("audio_device_optimize") or the old-style one.
  rtc::MessageHandler* Make(bool optimize, std::vector<std::string> switches = {}) {
    // The switches are written before the control is created, so they are in place for both its
    // creation and Init().
    config_->UpdateGrayConfig("audio_device_optimize", optimize);
    for (const auto& s : switches) config_->UpdateGrayConfig(s, true);
    DeviceCtlParts parts;
    parts.worker_thread = worker_.get();
    // One thread plays both roles, which is enough for these tests.
    parts.signaling_thread = worker_.get();
    parts.module = module_;
    ctl_ = DeviceCtlImpl::CreateWithParts(config_, std::move(parts));
    ctl_->Init();
    EXPECT_EQ(ctl_->RegisterAudioDeviceObserver(observer_), 0);
    // The handler the control gave to the module during set-up, and so the one a real module would
    // call.
    return module_->message_handler();
  }
  // Calls the handler on the test's own thread. The handler takes over |data|, so the test must
  // not free or reuse it afterwards.
  void Deliver(rtc::MessageHandler* handler, uint32_t id, rtc::MessageData* data) {
    rtc::Message msg;
    msg.phandler = handler;
    msg.message_id = id;
    msg.pdata = data;
    handler->OnMessage(&msg);
    DrainAppQueue();
  }

  std::shared_ptr<vela::media::MvxConfig> config_ = std::make_shared<vela::media::MvxConfig>();
  std::unique_ptr<rtc::MessageThread> worker_;
  rtc::scoped_refptr<FakeModule> module_ = FakeModule::Create();
  std::shared_ptr<DeviceCtlImpl> ctl_;
  Calls calls_;
  std::shared_ptr<DeviceObserver> observer_ = std::make_shared<DeviceObserver>(&calls_);
};

struct MessageCase {
  const char* name;
  bool optimize;  // full handler, else old-style
  uint32_t id;
  // A factory and not a ready payload: the table is built before the tests run, and a payload made
  // then would escape the count that SetUp() sets to zero.
  std::function<rtc::MessageData*()> data;  // null: no payload
  // The exact calls in order; an empty list means that the observer must hear nothing.
  std::vector<std::string> expected;
};

class DeviceCtlMessageTest : public DeviceCtlNotificationsTest,
                             public ::testing::WithParamInterface<MessageCase> {};

TEST_P(DeviceCtlMessageTest, ReachesTheObserverOnceAndReleasesThePayload) {
  const MessageCase& c = GetParam();
  rtc::MessageHandler* handler = Make(c.optimize);
  ASSERT_NE(handler, nullptr);
  // The full handler is the device control itself.
  EXPECT_EQ(handler == static_cast<rtc::MessageHandler*>(ctl_.get()), c.optimize);
  Deliver(handler, c.id, c.data ? c.data() : nullptr);
  // Compares the whole list, so a call made twice fails just like a missing one.
  EXPECT_THAT(calls_.Take(), ElementsAreArray(c.expected));
}

rtc::MessageData* Change(int32_t kind, int32_t change, const char* id) {
  // |kind| fills both the value that the old-style handler reads and the kind that the full
  // handler reads, so one helper serves both.
  return new Counted<AudioDeviceChangeMessage>(kind, kind, change, id);
}
rtc::MessageData* Exception(const char* id, const char* name) {
  return new Counted<AudioDeviceExceptionMessage>(id, name);
}
// Also used as the payload of the wrong type, and for ids that are dropped without being read.
rtc::MessageData* Volume(int32_t a, int32_t b) { return new Counted<AudioDeviceVolumeMessage>(a, b); }
rtc::MessageData* Default(int32_t kind, const char* id) {
  return new Counted<AudioDefaultDeviceMessage>(kind, id);
}
rtc::MessageData* Format(int32_t kind) { return new Counted<AudioDeviceFormatMessage>(kind); }
rtc::MessageData* Mute(bool m) { return new Counted<AudioDeviceMuteMessage>(m); }

// Ids 0-12 and 13, with and without payload, through both handlers. Volume
// and mute messages have no observer on this system (nothing registers
// one): they are handled and released, and reach nobody.
INSTANTIATE_TEST_SUITE_P(
    Ids, DeviceCtlMessageTest,
    ::testing::Values(
        MessageCase{"full_0_appeared", true, 0, [] { return Change(1, 0, "micB"); },
                    {"state 1 micB 0"}},
        MessageCase{"full_0_left", true, 0, [] { return Change(2, 1, "spkA"); },
                    {"state 2 spkA 1"}},
        MessageCase{"full_0_no_payload", true, 0, nullptr, {}},
        MessageCase{"full_0_wrong_payload", true, 0, [] { return Volume(1, 2); }, {}},
        MessageCase{"full_1", true, 1, [] { return Exception("micA", "Mic A"); },
                    {"exception 4 micA Mic A"}},
        MessageCase{"full_2", true, 2, [] { return Exception("spkA", "Spk A"); },
                    {"exception 5 spkA Spk A"}},
        MessageCase{"full_3", true, 3, [] { return Volume(1, 40); }, {}},
        MessageCase{"full_4", true, 4, [] { return Volume(0, 40); }, {}},
        MessageCase{"full_5", true, 5, [] { return Default(1, "micA"); }, {"default 1 micA"}},
        MessageCase{"full_6", true, 6, [] { return Volume(1, 1); }, {}},
        MessageCase{"full_7", true, 7, [] { return Volume(1, 1); }, {}},
        MessageCase{"full_8", true, 8, [] { return Format(3); }, {}},
        MessageCase{"full_9", true, 9, [] { return Mute(true); }, {}},
        MessageCase{"full_10", true, 10, [] { return Mute(true); }, {}},
        MessageCase{"full_11", true, 11, [] { return Mute(true); }, {}},
        MessageCase{"full_12", true, 12, [] { return Volume(30, 0); }, {}},
        MessageCase{"full_13", true, 13, [] { return Volume(1, 1); }, {}},
        // Without a payload every id is dropped.
        MessageCase{"full_1_no_payload", true, 1, nullptr, {}},
        MessageCase{"full_2_no_payload", true, 2, nullptr, {}},
        MessageCase{"full_5_no_payload", true, 5, nullptr, {}},
        MessageCase{"full_8_no_payload", true, 8, nullptr, {}},
        MessageCase{"full_9_no_payload", true, 9, nullptr, {}},
        MessageCase{"full_12_no_payload", true, 12, nullptr, {}},
        MessageCase{"old_1_no_payload", false, 1, nullptr, {}},
        MessageCase{"old_3_no_payload", false, 3, nullptr, {}},
        MessageCase{"old_0", false, 0, [] { return Change(2, 0, "spkB"); }, {"changed 2"}},
        MessageCase{"old_0_no_payload", false, 0, nullptr, {}},
        MessageCase{"old_1", false, 1, [] { return Exception("micA", "Mic A"); },
                    {"exception 4 micA Mic A"}},
        MessageCase{"old_2", false, 2, [] { return Exception("spkA", "Spk A"); },
                    {"exception 5 spkA Spk A"}},
        MessageCase{"old_2_wrong_payload", false, 2, [] { return Mute(false); }, {}},
        MessageCase{"old_3", false, 3, [] { return Volume(1, 40); }, {}},
        MessageCase{"old_4", false, 4, [] { return Volume(1, 40); }, {}},
        MessageCase{"old_5", false, 5, [] { return Default(1, "micA"); }, {}},
        MessageCase{"old_12", false, 12, [] { return Volume(1, 1); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The selection reacts before the observer is told (optimised mode).
TEST_F(DeviceCtlNotificationsTest, DefaultChangeAndDepartureMoveTheSelection) {
  rtc::MessageHandler* handler = Make(true, {"enable_optimize_audio_device"});
  // Makes the selection follow the default; without this the change below would only be
  // remembered.
  ASSERT_EQ(ctl_->SetDefaultRecordingDevice(), 0);
  // A new default: followed at once.
  module_->SetDevices({{"New default", "micB"}, {"micA", "micA"}}, {});
  // Clears the log, so the switch found below must come from the delivered message.
  module_->TakeLog();
  Deliver(handler, kAudioDefaultDeviceChangedMessage, Default(1, "micB"));
  EXPECT_EQ(ctl_->RecordingSelectionForTesting().current_id, "micB");
  // The new default micB is first in the new list, hence index 0.
  EXPECT_THAT(module_->TakeLog(), ::testing::Contains("SetRecordingDevice(0)"));
  EXPECT_THAT(calls_.Take(), ElementsAreArray({"default 1 micB"}));

  // The current device left and no default can be taken: forgotten.
  module_->SetDevices({}, {});
  // With both lists empty the default can't be taken, which leads to the branch that clears the
  // selection.
  Deliver(handler, kAudioDeviceChangedMessage, Change(1, 1, "micB"));
  const auto state = ctl_->RecordingSelectionForTesting();
  EXPECT_EQ(state.current_id, "");
  EXPECT_EQ(state.default_id, "");
  EXPECT_EQ(state.current_index, -1);
  // The observer is told of the departure even though no replacement was found.
  EXPECT_THAT(calls_.Take(), ElementsAreArray({"state 1 micB 1"}));

  // A format change of kind 3 resets nothing.
  module_->TakeLog();
  Deliver(handler, kAudioDeviceFormatChangeMessage, Format(3));
  EXPECT_TRUE(module_->TakeLog().empty());
}

// Bugfix mode: a departed current device gives way to the default, which
// is selected even when its switch fails (and the failure is remembered).
TEST_F(DeviceCtlNotificationsTest, BugfixModeFallsBackToTheDefaultOnDeparture) {
  rtc::MessageHandler* handler =
      Make(true, {"enable_audio_bugfix_57311098", "enable_optimize_audio_device"});
  // An explicit choice by id, so the departure below concerns the current device and not merely a
  // listed one.
  ASSERT_EQ(ctl_->SetRecordingDevice(std::string("micA")), 0);
  module_->SetDevices({{"Default", "default"}}, {});
  // Lets the switch to the default fail with -4, a value that can be recognised in the remembered
  // result.
  module_->Fail("SetRecordingDevice", -4);
  Deliver(handler, kAudioDeviceChangedMessage, Change(1, 1, "micA"));
  const auto state = ctl_->RecordingSelectionForTesting();
  EXPECT_EQ(state.current_id, "default");
  EXPECT_EQ(state.current_index, 0);
  EXPECT_EQ(state.last_result, -4);
  // A non-empty start value shows that the call really writes its result: it succeeds and returns
  // an empty id after the failed switch.
  std::string current = "stale";
  EXPECT_EQ(ctl_->GetCurrentRecordingDevice(current), 0);
  EXPECT_EQ(current, "");
  EXPECT_THAT(calls_.Take(), ElementsAreArray({"state 1 micA 1"}));
}

// A destroyed observer is skipped; the payload still goes.
TEST_F(DeviceCtlNotificationsTest, GoneObserverIsSkipped) {
  rtc::MessageHandler* handler = Make(true);
  // Drops the fixture's strong reference; the control was given a weak one, so the posted task can
  // no longer reach the observer. The tear-down then checks that the payload was still freed.
  observer_.reset();
  Deliver(handler, kAudioDeviceChangedMessage, Change(1, 0, "micA"));
  EXPECT_TRUE(calls_.Take().empty());
}

}  // namespace
}  // namespace zuv::base
