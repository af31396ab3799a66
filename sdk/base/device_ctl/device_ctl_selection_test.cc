#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "sdk/base/device_ctl/device_ctl_test_util.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace zuv::base {
namespace {

using test::DeviceCtlRig;
using vela::media::testing::LogCapture;
using Calls = std::vector<std::string>;

enum class Mode { kPlain, kOptimized, kBugfix };
enum class Op { kById, kDefault };
enum class Outcome { kFound, kMissing, kModuleFails };

struct Row {
  Mode mode;
  Op op;
  Outcome outcome;
  int32_t answer;
  Calls calls;
  std::string current_id;  // the member
  int32_t current_index;
  bool use_default;
  std::string reported;  // GetCurrentRecordingDevice
  const char* line;      // a log line the row writes
};

const char* Name(Mode m) {
  return m == Mode::kPlain ? "plain" : m == Mode::kOptimized ? "optimized" : "bugfix";
}

// One table: the three modes x selection by id / of the default x the device
// found / missing / the module failing. Recording devices "default" (0),
// "micA" (1), "micB" (2); by id asks for "micB" (or "micX", missing); the
// default is missing when the module's entry 0 cannot be read.
TEST(DeviceCtlSelectionTest, ModesTable) {
  const Calls kSwitch2 = {"StopRecording", "SetRecordingDevice(2)"};
  const Calls kSwitch0 = {"StopRecording", "SetRecordingDevice(0)"};
  const std::vector<Row> rows = {
      // by id, found
      {Mode::kPlain,
       Op::kById,
       Outcome::kFound,
       0,
       {"SetRecordingDevice(2)"},
       "",
       -1,
       false,
       "",
       "setRecordDevice(), change record device, deviceID = micB, deviceIndex = 2"},
      {Mode::kOptimized, Op::kById, Outcome::kFound, 0, kSwitch2, "micB", 2, false, "micB",
       "SetRecordingDeviceInternal index: 2, result: 0"},
      {Mode::kBugfix, Op::kById, Outcome::kFound, 0, kSwitch2, "micB", 2, false, "micB",
       "SetRecordingDeviceInternal index: 2, result: 0"},
      // by id, missing: no module call, "follow the default" kept
      {Mode::kPlain,
       Op::kById,
       Outcome::kMissing,
       -1,
       {},
       "",
       -1,
       true,
       "default",
       "setRecordDevice() device not found in cache, deviceID = micX"},
      {Mode::kOptimized,
       Op::kById,
       Outcome::kMissing,
       -1,
       {},
       "",
       -1,
       true,
       "default",
       "setRecordDevice() device not found in cache, deviceID = micX"},
      {Mode::kBugfix,
       Op::kById,
       Outcome::kMissing,
       -1,
       {},
       "",
       -1,
       true,
       "default",
       "setRecordDevice() device not found in cache, deviceID = micX"},
      // by id, module fails
      {Mode::kPlain,
       Op::kById,
       Outcome::kModuleFails,
       -1,
       {"SetRecordingDevice(2)"},
       "",
       -1,
       true,
       "default",
       "setRecordDevice(), change record device"},
      {Mode::kOptimized, Op::kById, Outcome::kModuleFails, -1, kSwitch2, "", -1, true, "default",
       "SetRecordingDeviceInternal error, ret = -1"},
      {Mode::kBugfix, Op::kById, Outcome::kModuleFails, -1, kSwitch2, "micB", 2, true, "",
       "SetRecordingDeviceInternal error, ret = -1"},
      // default, found
      {Mode::kPlain,
       Op::kDefault,
       Outcome::kFound,
       0,
       {"SetRecordingDevice(0)"},
       "",
       -1,
       true,
       "default",
       "SetDefaultRecordingDevice(), change record device, deviceID = default, deviceIndex = 0"},
      {Mode::kOptimized, Op::kDefault, Outcome::kFound, 0, kSwitch0, "default", 0, true, "default",
       "SetRecordingDeviceInternal index: 0, result: 0"},
      {Mode::kBugfix, Op::kDefault, Outcome::kFound, 0, kSwitch0, "default", 0, true, "default",
       "SetRecordingDeviceInternal index: 0, result: 0"},
      // default, missing: optimized mode keeps the (empty) default
      {Mode::kPlain,
       Op::kDefault,
       Outcome::kMissing,
       -1,
       {},
       "",
       -1,
       true,
       "default",
       "SetDefaultRecordingDevice() device not found in cache, defaultRecordDeviceID = "},
      {Mode::kOptimized,
       Op::kDefault,
       Outcome::kMissing,
       0,
       {},
       "",
       -1,
       true,
       "default",
       "keep default recording device"},
      {Mode::kBugfix,
       Op::kDefault,
       Outcome::kMissing,
       -1,
       {},
       "",
       -1,
       true,
       "default",
       "SetDefaultRecordingDevice() device not found in cache, defaultRecordDeviceID = "},
      // default, module fails
      {Mode::kPlain,
       Op::kDefault,
       Outcome::kModuleFails,
       -1,
       {"SetRecordingDevice(0)"},
       "",
       -1,
       true,
       "default",
       "SetDefaultRecordingDevice(), change record device"},
      {Mode::kOptimized, Op::kDefault, Outcome::kModuleFails, -1, kSwitch0, "", -1, true, "default",
       "SetRecordingDeviceInternal error, ret = -1"},
      {Mode::kBugfix, Op::kDefault, Outcome::kModuleFails, -1, kSwitch0, "default", 0, true, "",
       "SetRecordingDeviceInternal error, ret = -1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(Name(row.mode)) + (row.op == Op::kById ? " by id " : " default ") +
                 std::to_string(static_cast<int>(row.outcome)));
    DeviceCtlRig rig;
    auto devices = test::Devices({"default", "micA", "micB"});
    if (row.op == Op::kDefault && row.outcome == Outcome::kMissing) devices[0].query_fails = true;
    rig.adm->SetRecordingDevices(devices);
    rig.Set("audio_device_optimize");
    rig.Set("enable_launch_opt_20240304");  // no selection at Init
    rig.Set("enable_optimize_audio_device", row.mode == Mode::kOptimized);
    rig.Set("enable_audio_bugfix_57311098", row.mode == Mode::kBugfix);
    ASSERT_EQ(rig.ctl->Init(), 0);
    if (row.outcome == Outcome::kModuleFails) rig.adm->Fail("SetRecordingDevice");
    if (row.op == Op::kById) rig.ctl->SetRecordingDevice(uint16_t{1});  // plain index form
    rig.adm->ClearCalls();
    LogCapture log;

    const int32_t answer =
        row.op == Op::kById ? rig.ctl->SetRecordingDevice(
                                  std::string(row.outcome == Outcome::kMissing ? "micX" : "micB"))
                            : rig.ctl->SetDefaultRecordingDevice();
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(rig.adm->Calls(), row.calls);
    const auto state = rig.ctl->RecordingSelectionForTesting();
    EXPECT_EQ(state.current_id, row.current_id);
    EXPECT_EQ(state.current_index, row.current_index);
    EXPECT_EQ(state.use_default, row.use_default);
    EXPECT_EQ(rig.ctl->IsDefaultRecordingDevice(), row.use_default);
    EXPECT_EQ(state.cache.count("micB"), 1u);
    std::string reported = "unset";
    EXPECT_EQ(rig.ctl->GetCurrentRecordingDevice(reported), 0);
    EXPECT_EQ(reported, row.reported);
    EXPECT_TRUE(log.Contains(row.line)) << row.line;
    EXPECT_EQ(rig.ctl->Uninit(), 0);
  }
}

// The legacy path (without "audio_device_optimize") compares whole ids: a
// prefix or an empty id matches nothing.
TEST(DeviceCtlSelectionTest, LegacySelectionMatchesWholeIdsOnly) {
  struct Case {
    const char* id;
    int32_t answer;
    int selected;
  };
  for (const Case& c :
       {Case{"abc", -1, -1}, Case{"", -1, -1}, Case{"abcdef", 0, 1}, Case{"xyz", 0, 2}}) {
    SCOPED_TRACE(c.id);
    DeviceCtlRig rig;
    rig.adm->SetPlayoutDevices(test::Devices({"default", "abcdef", "xyz"}));
    EXPECT_EQ(rig.ctl->SetPlayoutDevice(std::string(c.id)), c.answer);
    EXPECT_EQ(rig.adm->selected_playout(), c.selected);
    EXPECT_TRUE(rig.ctl->IsDefaultPlayoutDevice());  // the legacy path changes no member
  }
  DeviceCtlRig none;
  EXPECT_EQ(none.ctl->SetPlayoutDevice(std::string("abc")), -1);
}

TEST(DeviceCtlSelectionTest, CacheKeepsTheLowestIndexAndAnEmptyIdSelectsNothing) {
  DeviceCtlRig rig;
  rig.adm->SetPlayoutDevices(test::Devices({"default", "twin", "twin", ""}));
  rig.Set("audio_device_optimize");
  ASSERT_EQ(rig.ctl->Init(), 0);
  EXPECT_EQ(rig.ctl->PlayoutSelectionForTesting().cache.at("twin"), 1);
  EXPECT_EQ(rig.ctl->SetPlayoutDevice(std::string("twin")), 0);
  EXPECT_EQ(rig.adm->selected_playout(), 1);
  EXPECT_EQ(rig.ctl->SetPlayoutDevice(std::string("")), -1);
  EXPECT_EQ(rig.adm->selected_playout(), 1);
}

TEST(DeviceCtlSelectionTest, ASwitchRestartsStartedRecordingOnTheNewDevice) {
  DeviceCtlRig rig;
  rig.adm->SetRecordingDevices(test::Devices({"default", "micA", "micB"}));
  rig.Set("audio_device_optimize");
  rig.Set("enable_optimize_audio_device");
  ASSERT_EQ(rig.ctl->Init(), 0);
  rig.adm->ClearCalls();
  EXPECT_EQ(rig.ctl->StartAudioRecording(), 0);
  EXPECT_EQ(rig.adm->Calls(), (Calls{"InitRecording", "StartRecording"}));
  rig.adm->ClearCalls();
  EXPECT_EQ(rig.ctl->StartAudioRecording(), 0);  // already recording: nothing
  EXPECT_TRUE(rig.adm->Calls().empty());
  EXPECT_EQ(rig.ctl->SetRecordingDevice(std::string("micA")), 0);
  EXPECT_EQ(rig.adm->Calls(),
            (Calls{"StopRecording", "SetRecordingDevice(1)", "InitRecording", "StartRecording"}));
  EXPECT_TRUE(rig.adm->recording());
  rig.adm->ClearCalls();
  // The same device again in optimized mode: kept, no module call.
  EXPECT_EQ(rig.ctl->SetRecordingDevice(std::string("micA")), 0);
  EXPECT_TRUE(rig.adm->Calls().empty());
  EXPECT_EQ(rig.ctl->StopAudioRecording(), 0);
  EXPECT_FALSE(rig.ctl->RecordingSelectionForTesting().started);
  rig.adm->ClearCalls();
  EXPECT_EQ(rig.ctl->SetRecordingDeviceInternal(2), 0);  // not started: no restart
  EXPECT_EQ(rig.adm->Calls(), (Calls{"StopRecording", "SetRecordingDevice(2)"}));
}

TEST(DeviceCtlSelectionTest, AFailedStartForgetsTheDeviceOrKeepsTheErrorByMode) {
  for (bool bugfix : {false, true}) {
    SCOPED_TRACE(bugfix);
    DeviceCtlRig rig;
    rig.adm->SetPlayoutDevices(test::Devices({"default", "spkA"}));
    rig.Set("audio_device_optimize");
    rig.Set(bugfix ? "enable_audio_bugfix_57311098" : "enable_optimize_audio_device");
    ASSERT_EQ(rig.ctl->Init(), 0);
    ASSERT_EQ(rig.ctl->SetPlayoutDevice(std::string("spkA")), 0);
    rig.adm->Fail("StartPlayout");
    LogCapture log;
    EXPECT_EQ(rig.ctl->StartAudioPlayout(), -1);
    EXPECT_TRUE(log.Contains("start playout fail, ret = -1"));
    const auto state = rig.ctl->PlayoutSelectionForTesting();
    EXPECT_TRUE(state.started);  // a later switch tries the new device
    EXPECT_EQ(state.current_id, bugfix ? "spkA" : "");
    EXPECT_EQ(state.last_result, bugfix ? -1 : 0);
    std::string id = "unset";
    rig.ctl->GetCurrentPlayoutDevice(id);
    EXPECT_EQ(id, "");
    // Re-synchronisation does nothing while the error stands or no device is held.
    rig.adm->ClearCalls();
    EXPECT_EQ(rig.ctl->SyncPlayoutDeviceIndex(), 0);
    EXPECT_TRUE(rig.adm->Calls().empty());
  }
}

TEST(DeviceCtlSelectionTest, SyncFollowsTheSelectedIdToItsNewIndex) {
  DeviceCtlRig rig;
  rig.adm->SetRecordingDevices(test::Devices({"default", "micA", "micB"}));
  rig.Set("audio_device_optimize");
  rig.Set("enable_optimize_audio_device");
  ASSERT_EQ(rig.ctl->Init(), 0);
  ASSERT_EQ(rig.ctl->SetRecordingDevice(std::string("micB")), 0);
  rig.adm->ClearCalls();
  EXPECT_EQ(rig.ctl->SyncRecordingDeviceIndex(), 0);  // same index: nothing
  EXPECT_TRUE(rig.adm->Calls().empty());
  rig.adm->SetRecordingDevices(test::Devices({"default", "micB"}));  // micA unplugged
  EXPECT_EQ(rig.ctl->cacheRecordDeviceInfo(), 0);
  EXPECT_EQ(rig.ctl->SyncRecordingDeviceIndex(), 0);
  EXPECT_EQ(rig.adm->Calls(), (Calls{"StopRecording", "SetRecordingDevice(1)"}));
  EXPECT_EQ(rig.ctl->RecordingSelectionForTesting().current_index, 1);
}

TEST(DeviceCtlSelectionTest, ACountFailureEmptiesTheCache) {
  DeviceCtlRig rig;
  rig.adm->SetPlayoutDevices(test::Devices({"default", "spkA"}));
  EXPECT_EQ(rig.ctl->cachePlayoutDeviceInfo(), 0);
  EXPECT_EQ(rig.ctl->PlayoutSelectionForTesting().cache.size(), 2u);
  rig.adm->Fail("PlayoutDevices");
  LogCapture log;
  EXPECT_EQ(rig.ctl->cachePlayoutDeviceInfo(), -1);
  EXPECT_TRUE(log.Contains("get playout device count error"));
  EXPECT_TRUE(rig.ctl->PlayoutSelectionForTesting().cache.empty());
  EXPECT_EQ(rig.ctl->PlayoutDevices(), -1);  // the module's answer passes through
}

// A switch of a device in use reports its steps to the factory's
// statistics ("connection", "shared"): "begin", then "end" or the failing
// step with the failing call's code and no "end"; a device not in use
// reports nothing.
TEST(DeviceCtlSelectionTest, ASwitchOfADeviceInUseReportsItsSteps) {
  struct Case {
    bool recording;
    const char* fail;  // the module call that answers -7, or none
    bool started;
    std::vector<std::pair<std::string, int32_t>> steps;
  } cases[] = {
      {false, nullptr, true, {{"begin", 0}, {"end", 0}}},
      {false, "SetPlayoutDevice", true, {{"begin", 0}, {"set_playout_error", -7}}},
      {false, "InitPlayout", true, {{"begin", 0}, {"init_playout_error", -7}}},
      {false, "StartPlayout", true, {{"begin", 0}, {"start_playout_error", -7}}},
      {false, nullptr, false, {}},
      {true, nullptr, true, {{"begin", 0}, {"end", 0}}},
      {true, "InitRecording", true, {{"begin", 0}, {"init_recording_error", -7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.recording ? "recording " : "playout ") + (c.fail ? c.fail : "ok") +
                 (c.started ? "" : ", not started"));
    auto registry = std::make_shared<vela::media::WebrtcStatistics>();
    auto statistics = std::make_shared<vela::media::FactoryStatsSources>();
    statistics->SetRegistry(registry);
    DeviceCtlRig rig;
    DeviceCtlParts parts;
    parts.worker_thread = rig.worker.get();
    parts.signaling_thread = rig.worker.get();
    parts.module = rig.adm;
    parts.keep_alive = rig.worker;
    parts.statistics = statistics;
    rig.ctl = DeviceCtlImpl::CreateWithParts(rig.config, std::move(parts));
    rig.adm->SetRecordingDevices(test::Devices({"default", "micA"}));
    rig.adm->SetPlayoutDevices(test::Devices({"default", "spkA"}));
    rig.Set("audio_device_optimize");
    rig.Set("enable_optimize_audio_device");
    ASSERT_EQ(rig.ctl->Init(), 0);
    if (c.started) {
      ASSERT_EQ(c.recording ? rig.ctl->StartAudioRecording() : rig.ctl->StartAudioPlayout(), 0);
    }
    if (c.fail) rig.adm->Fail(c.fail, -7);
    c.recording ? rig.ctl->SetRecordingDevice(std::string("micA")) : rig.ctl->SetPlayoutDevice(std::string("spkA"));

    std::vector<std::pair<std::string, int32_t>> steps;
    for (const vela::media::StatsEvent& e : vela::media::CollectEvents(*registry, "connection", "shared")) {
      EXPECT_EQ(e.event, c.recording ? "set_recording_device" : "set_playout_device");
      Json::Value& a = const_cast<Json::Value&>(e.attributes);
      steps.emplace_back(a["attr_name"].asString(), a["attr_error_code"].asInt());
    }
    EXPECT_EQ(steps, c.steps);
    rig.ctl->Uninit();
  }
}

}  // namespace
}  // namespace zuv::base
