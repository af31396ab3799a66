// The engine's audio devices through the public API (RtcEngine::Create,
// GetAudioDeviceManager, and the flat C API once), with the platform audio
// device on a private PulseAudio server: lists, selection heard on the capture
// stage and on the sinks' monitors, asynchronous results, volumes and mutes
// read with pactl, device tests and levels, a killed server, and engine
// cycles that leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/devices/engine_devices_test_util.h"
#include "include/vela/vela_rtc_c.h"
#include "testing/common/process_counts.h"

namespace vela::devices_testing {
namespace {

using vela::testing::WaitUntil;
using Engine = EngineDeviceRig::Engine;

// Amplitudes (fraction of full scale) of a tone heard / not heard on a
// sink's monitor.
constexpr double kHeard = 0.05;
constexpr double kSilent = 0.01;

bool HasEntry(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& id) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& e) { return e.second == id && e.first == id; });
}

class EngineDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    rig_ = EngineDeviceRig::Start(&why);
    if (!rig_) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  }
  void TearDown() override { rig_.reset(); }

  // An engine whose manager runs asynchronously (the default) or not.
  Engine* Make(bool async = true) {
    Engine* e = rig_->NewEngine(async ? nullptr : kSyncExtras);
    if (!e || !e->devices) {
      ADD_FAILURE() << "no engine or no audio device manager";
      return nullptr;
    }
    async_[e] = async;
    return e;
  }

  // A state-changing call: asynchronously it must answer 0 at once and give
  // one result under |api| later, whose code is returned; synchronously its
  // code is returned.
  int Call(Engine* e, const std::string& api, const std::function<int()>& call) {
    if (!async_[e]) return call();
    const size_t before = e->listener->CallsNamed(api);
    EXPECT_EQ(call(), 0) << api << " answered a code at once";
    const auto result = e->listener->WaitCall(api, before + 1);
    if (!result) {
      ADD_FAILURE() << "no result of " << api;
      return -999;
    }
    EXPECT_EQ(result->result, "") << api;
    return result->error;
  }

  int StartCapture(Engine* e) {
    return Call(e, "StartAudioCapture", [e] { return e->devices->StartAudioCapture(); });
  }
  int StartPlayer(Engine* e) {
    return Call(e, "StartAudioPlayer", [e] { return e->devices->StartAudioPlayer(); });
  }
  int SelectRecording(Engine* e, const char* id) {
    return Call(e, "SetCurrentRecordingDeviceId", [e, id] { return e->devices->SetCurrentRecordingDeviceId(id); });
  }
  int SelectPlayout(Engine* e, const char* id) {
    return Call(e, "SetCurrentPlayoutDeviceId", [e, id] { return e->devices->SetCurrentPlayoutDeviceId(id); });
  }

  std::unique_ptr<EngineDeviceRig> rig_;
  std::map<Engine*, bool> async_;
};

TEST_F(EngineDevicesTest, ListsHoldTheServersDevicesAndCurrentIdsFollowSelection) {
  Engine* e = Make();
  ASSERT_TRUE(e);
  RtcEngineAudioDeviceManager* m = e->devices;

  const auto recording = Entries(m->GetRecordingDeviceList());
  const auto playout = Entries(m->GetPlayoutDeviceList());
  for (const char* id : {kSine440, kSine880, kLevelMic}) EXPECT_TRUE(HasEntry(recording, id)) << id;
  for (const char* id : {kSpeakerA, kSpeakerB}) EXPECT_TRUE(HasEntry(playout, id)) << id;
  for (const auto& [name, id] : recording) {
    EXPECT_FALSE(id.empty()) << name;
    EXPECT_EQ(id.find(".monitor"), std::string::npos) << "monitors are no microphones: " << id;
  }
  EXPECT_EQ(std::count_if(playout.begin(), playout.end(), [](const auto& p) { return !p.second.empty(); }),
            static_cast<long>(playout.size()));

  // Entries outside the list are empty; Release ends the list.
  vela::rtc::RtcEngineDeviceInfoList* list = m->GetPlayoutDeviceList();
  ASSERT_NE(list, nullptr);
  for (int index : {-1, list->GetCount(), list->GetCount() + 7}) {
    const auto info = list->GetDeviceInfo(index);
    EXPECT_STREQ(info.deviceName.c_str(), "") << index;
    EXPECT_STREQ(info.deviceId.c_str(), "") << index;
  }
  list->Release();

  // Current ids: the device control's defaults, then the selected devices.
  EXPECT_STREQ(m->GetCurrentRecordingDeviceId().c_str(), recording.front().second.c_str());
  EXPECT_STREQ(m->GetCurrentPlayoutDeviceId().c_str(), playout.front().second.c_str());
  EXPECT_EQ(SelectRecording(e, kSine880), 0);
  EXPECT_EQ(SelectPlayout(e, kSpeakerB), 0);
  EXPECT_STREQ(m->GetCurrentRecordingDeviceId().c_str(), kSine880);
  EXPECT_STREQ(m->GetCurrentPlayoutDeviceId().c_str(), kSpeakerB);
  // A refused id leaves the current one.
  EXPECT_NE(SelectPlayout(e, "no_such_sink"), 0);
  EXPECT_STREQ(m->GetCurrentPlayoutDeviceId().c_str(), kSpeakerB);
}

// The flat C API over the same manager: lists as arrays, ids, a selection
// whose result arrives through the C handler table.
struct CHandler {
  VelaRtcEventHandler table{};
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> results;
};

TEST_F(EngineDevicesTest, TheCApiListsAndSelects) {
  VelaRtcHandle* h = VelaRtc_Create(nullptr);
  ASSERT_NE(h, nullptr);
  CHandler handler;
  handler.table.OnApiCalledExecuted = [](VelaRtcEventHandler* self, int error, const char* api, const char*) {
    auto* c = reinterpret_cast<CHandler*>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->results.emplace_back(error, api);
  };
  VelaRtc_SetEventHandler(h, &handler.table);

  VelaRtcDeviceInfo* devices = nullptr;
  int count = 0;
  VelaRtc_GetPlayoutDeviceList(h, &devices, &count);
  ASSERT_GT(count, 0);
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < count; ++i) entries.emplace_back(devices[i].deviceName, devices[i].deviceId);
  VelaRtc_DeviceInfo_Free(&devices, count);
  EXPECT_TRUE(HasEntry(entries, kSpeakerA));
  EXPECT_TRUE(HasEntry(entries, kSpeakerB));
  EXPECT_STREQ(VelaRtc_GetCurrentPlayoutDeviceId(h), entries.front().second.c_str());

  EXPECT_EQ(VelaRtc_SetCurrentPlayoutDeviceId(h, kSpeakerB), 0);
  // The engine's own start-up call may report too; the selection's result
  // comes exactly once.
  auto selections = [&] {
    std::lock_guard<std::mutex> lock(handler.mutex);
    return std::count_if(handler.results.begin(), handler.results.end(),
                         [](const auto& r) { return r.second == "SetCurrentPlayoutDeviceId"; });
  };
  EXPECT_TRUE(WaitUntil([&] { return selections() == 1; }, 10000));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(selections(), 1);
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    for (const auto& [error, api] : handler.results) EXPECT_EQ(error, 0) << api;
  }
  EXPECT_STREQ(VelaRtc_GetCurrentPlayoutDeviceId(h), kSpeakerB);
  VelaRtc_SetEventHandler(h, nullptr);
  VelaRtc_Destroy(h);
}

TEST_F(EngineDevicesTest, SelectingWhileRecordingMovesTheCapturedTone) {
  Engine* e = Make();
  ASSERT_TRUE(e && e->tap);
  // Recording restarts go through the engine's audio state, which records
  // only for a sending stream.
  auto pcd = EngineDeviceRig::DependencyFactoryOf(*e);
  ASSERT_TRUE(pcd);
  std::string why;
  auto call = SendingCall::Start(*pcd, &why);
  ASSERT_TRUE(call) << why;
  ASSERT_EQ(StartCapture(e), 0);
  EXPECT_NEAR(e->tap->Fresh().frequency_hz, 440, 5);
  EXPECT_EQ(rig_->StreamsOn(false), std::vector<std::string>{kSine440});

  ASSERT_EQ(SelectRecording(e, kSine880), 0);
  const auto moved = e->tap->Fresh();
  EXPECT_NEAR(moved.frequency_hz, 880, 5);
  EXPECT_GT(moved.tone_share, 0.8);
  EXPECT_EQ(rig_->StreamsOn(false), std::vector<std::string>{kSine880});

  // A refused id: the refusal is the answer, and capture goes on from the
  // device it had.
  EXPECT_NE(SelectRecording(e, "no_such_source"), 0);
  EXPECT_STREQ(e->devices->GetCurrentRecordingDeviceId().c_str(), kSine880);
  EXPECT_NEAR(e->tap->Fresh().frequency_hz, 880, 5);
  EXPECT_EQ(rig_->StreamsOn(false), std::vector<std::string>{kSine880});

  call.reset();
  EXPECT_EQ(Call(e, "StopAudioCapture", [e] { return e->devices->StopAudioCapture(); }), 0);
  EXPECT_TRUE(WaitUntil([&] { return rig_->SourceOutputs() == 0; }, 3000));
}

TEST_F(EngineDevicesTest, PlayoutSelectionMovesThePlayoutTestToneToTheOtherSink) {
  Engine* e = Make();
  ASSERT_TRUE(e);
  constexpr double kFileHz = 600;
  const std::string wav = rig_->MakeWav("playout_test.wav", kFileHz, 15000);
  ASSERT_EQ(SelectPlayout(e, kSpeakerA), 0);
  ASSERT_EQ(Call(e, "StartPlayoutDeviceTest", [&] { return e->devices->StartPlayoutDeviceTest(wav.c_str()); }),
            0);
  EXPECT_GT(rig_->ToneOnSink(kSpeakerA, kFileHz), kHeard);
  EXPECT_LT(rig_->ToneOnSink(kSpeakerB, kFileHz), kSilent);
  // The test runs the playout level queue.
  EXPECT_TRUE(WaitUntil([&] { return !e->listener->playout_levels().empty(); }, 2000));

  ASSERT_EQ(SelectPlayout(e, kSpeakerB), 0);
  EXPECT_GT(rig_->ToneOnSink(kSpeakerB, kFileHz), kHeard);
  EXPECT_LT(rig_->ToneOnSink(kSpeakerA, kFileHz), kSilent);

  EXPECT_EQ(Call(e, "StopPlayoutDeviceTest", [e] { return e->devices->StopPlayoutDeviceTest(); }), 0);
  EXPECT_LT(rig_->ToneOnSink(kSpeakerB, kFileHz), kSilent);
  EXPECT_TRUE(WaitUntil([&] { return rig_->SinkInputs() == 0; }, 3000)) << "the test's playout was left on";
}

// Each state-changing call, in an order that exercises the devices: the same
// table runs synchronously (the codes) and asynchronously (0 at once, then
// exactly one result per call under its public name with the same code).
TEST_F(EngineDevicesTest, AsynchronousCallsReportOnceWithTheCodeTheSynchronousCallReturns) {
  const std::string wav = rig_->MakeWav("async_table.wav", 700, 3000);
  const std::string missing = rig_->pulse().directory() + "/missing.wav";
  struct Step {
    const char* api;
    std::function<int(RtcEngineAudioDeviceManager*)> call;
  };
  const std::vector<Step> steps = {
      {"SetCurrentRecordingDeviceId", [](auto* m) { return m->SetCurrentRecordingDeviceId(kSine880); }},
      {"SetCurrentPlayoutDeviceId", [](auto* m) { return m->SetCurrentPlayoutDeviceId(kSpeakerB); }},
      {"StartAudioCapture", [](auto* m) { return m->StartAudioCapture(); }},
      {"StartAudioPlayer", [](auto* m) { return m->StartAudioPlayer(); }},
      {"SetRecordingDeviceVolume", [](auto* m) { return m->SetRecordingDeviceVolume(40); }},
      {"SetPlayoutDeviceVolume", [](auto* m) { return m->SetPlayoutDeviceVolume(40); }},
      {"SetRecordingDeviceMute", [](auto* m) { return m->SetRecordingDeviceMute(true); }},
      {"SetPlayoutDeviceMute", [](auto* m) { return m->SetPlayoutDeviceMute(true); }},
      {"SetRecordingDataMute", [](auto* m) { return m->SetRecordingDataMute(true); }},
      {"StartRecordingDeviceTest", [](auto* m) { return m->StartRecordingDeviceTest(); }},
      {"StopRecordingDeviceTest", [](auto* m) { return m->StopRecordingDeviceTest(); }},
      {"StartPlayoutDeviceTest", [&](auto* m) { return m->StartPlayoutDeviceTest(wav.c_str()); }},
      {"StopPlayoutDeviceTest", [](auto* m) { return m->StopPlayoutDeviceTest(); }},
      {"StartPlayoutDeviceTest", [&](auto* m) { return m->StartPlayoutDeviceTest(missing.c_str()); }},
      {"SetCurrentRecordingDeviceId", [](auto* m) { return m->SetCurrentRecordingDeviceId("no_such_source"); }},
      {"EnableSystemAudio", [](auto* m) { return m->EnableSystemAudio(false); }},
      {"StopAudioCapture", [](auto* m) { return m->StopAudioCapture(); }},
      {"StopAudioPlayer", [](auto* m) { return m->StopAudioPlayer(); }},
  };

  Engine* sync = Make(/*async=*/false);
  ASSERT_TRUE(sync);
  std::vector<int> codes;
  for (const auto& step : steps) codes.push_back(step.call(sync->devices));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sync->listener->api_calls().empty()) << "a synchronous call reported a result";
  // The codes that matter: the devices work, the missing file and the
  // unknown id are refused.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(codes[i], 0) << steps[i].api;
  EXPECT_EQ(codes[13], -1) << "a missing file";
  EXPECT_NE(codes[14], 0) << "an unknown id";
  rig_->Destroy(sync);
  ASSERT_TRUE(WaitUntil([&] { return rig_->SourceOutputs() == 0 && rig_->SinkInputs() == 0; }, 3000));

  Engine* async = Make(/*async=*/true);
  ASSERT_TRUE(async);
  // What the engine itself did at construction is not part of the table.
  std::this_thread::sleep_for(300ms);
  async->listener->Clear();
  for (const auto& step : steps) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(step.call(async->devices), 0) << step.api;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms) << step.api << " waited for the device";
  }
  ASSERT_TRUE(WaitUntil([&] { return async->listener->api_calls().size() >= steps.size(); }, 20000));
  std::this_thread::sleep_for(300ms);  // a second result would be here by now
  const auto results = async->listener->api_calls();
  ASSERT_EQ(results.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(results[i].api, steps[i].api) << i;
    EXPECT_EQ(results[i].error, codes[i]) << steps[i].api << " (step " << i << ")";
    EXPECT_EQ(results[i].result, "") << steps[i].api;
  }
}

TEST_F(EngineDevicesTest, VolumesReadBackThroughPactlAndClamp) {
  Engine* e = Make();
  ASSERT_TRUE(e);
  ASSERT_EQ(StartCapture(e), 0);
  ASSERT_EQ(StartPlayer(e), 0);
  ASSERT_TRUE(WaitUntil([&] { return rig_->SinkInputs() == 1; }, 3000));
  struct Case {
    int set;
    int percent;
  };
  for (const Case c : {Case{50, 50}, Case{150, 100}, Case{-5, 0}, Case{30, 30}}) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(Call(e, "SetRecordingDeviceVolume", [&] { return e->devices->SetRecordingDeviceVolume(c.set); }), 0);
    EXPECT_EQ(rig_->SourceVolumePercent(kSine440), c.percent);
    EXPECT_EQ(e->devices->GetRecordingDeviceVolume(), c.percent);
    EXPECT_EQ(Call(e, "SetPlayoutDeviceVolume", [&] { return e->devices->SetPlayoutDeviceVolume(c.set); }), 0);
    EXPECT_TRUE(WaitUntil([&] { return rig_->OurSinkInput().percent == c.percent; }, 2000))
        << rig_->OurSinkInput().percent;
    EXPECT_EQ(e->devices->GetPlayoutDeviceVolume(), c.percent);
  }
}

TEST_F(EngineDevicesTest, DeviceMuteShowsInPactlAndDataMuteSilencesWhatTheFarEndReceives) {
  Engine* e = Make();
  ASSERT_TRUE(e);
  auto pcd = EngineDeviceRig::DependencyFactoryOf(*e);
  ASSERT_TRUE(pcd);
  std::string why;
  auto call = SendingCall::Start(*pcd, &why);
  ASSERT_TRUE(call) << why;
  ASSERT_EQ(StartCapture(e), 0);
  auto far_end_hears = [&](bool tone) {
    return WaitUntil([&] { return tone ? call->FarEndLevel() > 0.05 : call->FarEndLevel() < 0.005; }, 3000);
  };

  // The far end hears the microphone, silence under the data mute while the
  // device stays unmuted, then the microphone again.
  EXPECT_TRUE(far_end_hears(true)) << call->FarEndLevel();
  EXPECT_EQ(Call(e, "SetRecordingDataMute", [e] { return e->devices->SetRecordingDataMute(true); }), 0);
  EXPECT_TRUE(far_end_hears(false)) << call->FarEndLevel();
  EXPECT_EQ(rig_->SourceMuted(kSine440), false);
  EXPECT_FALSE(e->devices->GetRecordingDeviceMute());
  EXPECT_EQ(rig_->SourceOutputs(), 1) << "the data mute closed the device";
  EXPECT_EQ(Call(e, "SetRecordingDataMute", [e] { return e->devices->SetRecordingDataMute(false); }), 0);
  EXPECT_TRUE(far_end_hears(true)) << call->FarEndLevel();

  // Device mutes: the source and our playout stream in pactl, and back.
  ASSERT_EQ(StartPlayer(e), 0);
  ASSERT_TRUE(WaitUntil([&] { return rig_->SinkInputs() == 1; }, 3000));
  for (bool mute : {true, false}) {
    SCOPED_TRACE(mute);
    EXPECT_EQ(Call(e, "SetRecordingDeviceMute", [&] { return e->devices->SetRecordingDeviceMute(mute); }), 0);
    EXPECT_EQ(rig_->SourceMuted(kSine440), mute);
    EXPECT_EQ(e->devices->GetRecordingDeviceMute(), mute);
    EXPECT_TRUE(far_end_hears(!mute)) << call->FarEndLevel();
    EXPECT_EQ(Call(e, "SetPlayoutDeviceMute", [&] { return e->devices->SetPlayoutDeviceMute(mute); }), 0);
    EXPECT_TRUE(WaitUntil([&] { return rig_->OurSinkInput().muted == mute; }, 2000));
    EXPECT_EQ(e->devices->GetPlayoutDeviceMute(), mute);
  }
}

// Recording levels of the level microphone (a half-scale tone) every 200 ms
// while the recording test runs; its stop restores the state it found.
TEST_F(EngineDevicesTest, TheRecordingTestReportsLevelsAndItsStopRestoresTheStateFound) {
  Engine* e = Make();
  ASSERT_TRUE(e);
  ASSERT_EQ(SelectRecording(e, kLevelMic), 0);
  ASSERT_EQ(rig_->SourceOutputs(), 0);

  ASSERT_EQ(Call(e, "StartRecordingDeviceTest", [e] { return e->devices->StartRecordingDeviceTest(); }), 0);
  EXPECT_EQ(rig_->SourceOutputs(), 1) << "the test opens the microphone";
  // The first reports come while the server's remapped source starts (0);
  // from the first sound on, every report reads the tone.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto l = e->listener->recording_levels();
        return !l.empty() && l.back().level > 0;
      },
      5000));
  const size_t first = e->listener->recording_levels().size() - 1;
  std::this_thread::sleep_for(2100ms);
  const auto all = e->listener->recording_levels();
  const std::vector<DeviceListener::Level> levels(all.begin() + static_cast<long>(first), all.end());
  EXPECT_GE(levels.size(), 10u);
  EXPECT_LE(levels.size(), 12u);
  std::vector<int> values;
  std::vector<double> gaps;
  for (size_t i = 0; i < levels.size(); ++i) {
    values.push_back(levels[i].level);
    if (i > 0) gaps.push_back(std::chrono::duration<double, std::milli>(levels[i].at - levels[i - 1].at).count());
  }
  std::sort(values.begin(), values.end());
  std::sort(gaps.begin(), gaps.end());
  ASSERT_FALSE(gaps.empty());
  EXPECT_NEAR(values[values.size() / 2], 50, 2) << ::testing::PrintToString(values);
  EXPECT_GE(values.front(), 45) << ::testing::PrintToString(values);
  EXPECT_NEAR(gaps[gaps.size() / 2], 200, 30);

  ASSERT_EQ(Call(e, "StopRecordingDeviceTest", [e] { return e->devices->StopRecordingDeviceTest(); }), 0);
  EXPECT_TRUE(WaitUntil([&] { return rig_->SourceOutputs() == 0; }, 3000)) << "the microphone stayed open";
  std::this_thread::sleep_for(300ms);
  const size_t after_stop = e->listener->recording_levels().size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(e->listener->recording_levels().size(), after_stop) << "levels after the test ended";

  // Capture that ran before the test runs after it; two starts and a stop
  // leave a microphone the test opened closed.
  ASSERT_EQ(StartCapture(e), 0);
  EXPECT_EQ(Call(e, "StartRecordingDeviceTest", [e] { return e->devices->StartRecordingDeviceTest(); }), 0);
  EXPECT_EQ(Call(e, "StopRecordingDeviceTest", [e] { return e->devices->StopRecordingDeviceTest(); }), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig_->SourceOutputs(), 1) << "the capture found running was stopped";
  EXPECT_EQ(Call(e, "StopAudioCapture", [e] { return e->devices->StopAudioCapture(); }), 0);
  ASSERT_TRUE(WaitUntil([&] { return rig_->SourceOutputs() == 0; }, 3000));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Call(e, "StartRecordingDeviceTest", [e] { return e->devices->StartRecordingDeviceTest(); }), 0);
  EXPECT_EQ(Call(e, "StopRecordingDeviceTest", [e] { return e->devices->StopRecordingDeviceTest(); }), 0);
  EXPECT_TRUE(WaitUntil([&] { return rig_->SourceOutputs() == 0; }, 3000)) << "two starts left the microphone open";
}

// The playout test's file on the sink, and a file that does not play: -1
// returned synchronously, the error -1 in the result asynchronously.
TEST_F(EngineDevicesTest, ThePlayoutTestPlaysAFileAndRefusesAMissingOne) {
  const std::string wav = rig_->MakeWav("playout_file.wav", 800, 10000);
  const std::string missing = rig_->pulse().directory() + "/no_such_file.wav";
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    Engine* e = Make(async);
    ASSERT_TRUE(e);
    ASSERT_EQ(SelectPlayout(e, kSpeakerA), 0);
    EXPECT_EQ(Call(e, "StartPlayoutDeviceTest", [&] { return e->devices->StartPlayoutDeviceTest(missing.c_str()); }),
              -1);
    EXPECT_EQ(Call(e, "StartPlayoutDeviceTest", [&] { return e->devices->StartPlayoutDeviceTest(wav.c_str()); }), 0);
    EXPECT_GT(rig_->ToneOnSink(kSpeakerA, 800), kHeard);
    EXPECT_EQ(Call(e, "StopPlayoutDeviceTest", [e] { return e->devices->StopPlayoutDeviceTest(); }), 0);
    EXPECT_LT(rig_->ToneOnSink(kSpeakerA, 800), kSilent);
    rig_->Destroy(e);
  }
}

TEST_F(EngineDevicesTest, AKilledServerRaisesOneErrorPerStartAndARestartedOneWorks) {
  Engine* e = Make();
  ASSERT_TRUE(e);
  rig_->pulse().Kill();
  std::this_thread::sleep_for(300ms);

  struct Case {
    const char* api;
    int code;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"StartAudioCapture", kRecordDeviceFailed, [e] { return e->devices->StartAudioCapture(); }},
      {"StartAudioPlayer", kPlayDeviceFailed, [e] { return e->devices->StartAudioPlayer(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    for (int round = 1; round <= 2; ++round) {
      EXPECT_NE(Call(e, c.api, c.call), 0);
      std::this_thread::sleep_for(200ms);
      const auto errors = e->listener->errors();
      EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [&](const auto& p) { return p.first == c.code; }), round);
    }
  }
  // The engine still answers.
  e->devices->GetRecordingDeviceList()->Release();
  e->devices->GetRecordingDeviceVolume();

  std::string why;
  ASSERT_TRUE(rig_->RestartServer(&why)) << why;
  e->listener->Clear();
  EXPECT_EQ(StartCapture(e), 0);
  EXPECT_EQ(StartPlayer(e), 0);
  EXPECT_TRUE(e->listener->errors().empty());
  // The microphone delivers again (the device's own level), and playout runs.
  EXPECT_EQ(e->devices->EnableAudioLevelObserver(0, true), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto levels = e->listener->recording_levels();
        return !levels.empty() && levels.back().level > 10;
      },
      5000));
  EXPECT_EQ(rig_->StreamsOn(false), std::vector<std::string>{kSine440});
  EXPECT_TRUE(WaitUntil([&] { return rig_->SinkInputs() == 1; }, 3000));
}

TEST_F(EngineDevicesTest, ALoadedNullSinkAppearsInTheNextListWithoutADeviceEvent) {
  Engine* e = Make();
  ASSERT_TRUE(e);
  EXPECT_FALSE(HasEntry(Entries(e->devices->GetPlayoutDeviceList()), "speaker_c"));
  ASSERT_TRUE(rig_->pulse().LoadNullSink("speaker_c"));
  EXPECT_TRUE(HasEntry(Entries(e->devices->GetPlayoutDeviceList()), "speaker_c"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(e->listener->device_changes().empty());
}

// Engines made and destroyed with both level observers on and an
// asynchronous call still queued leave the process's threads and
// descriptors as they were (memory: the same test under ASan/LSan).
TEST_F(EngineDevicesTest, EngineCyclesWithLevelsAndACallInFlightLeaveNothingBehind) {
  auto cycle = [&] {
    Engine* e = rig_->NewEngine(nullptr, /*tap=*/false);
    ASSERT_TRUE(e && e->devices);
    EXPECT_EQ(e->devices->EnableAudioLevelObserver(0, true), 0);
    EXPECT_EQ(e->devices->EnableAudioLevelObserver(1, true), 0);
    EXPECT_EQ(e->devices->StartAudioCapture(), 0);
    EXPECT_EQ(e->devices->SetRecordingDeviceVolume(60), 0);
    rig_->Destroy(e);
  };
  cycle();  // process-wide resources come up once
  std::this_thread::sleep_for(500ms);
  const size_t threads = vela::testing::CountThreads();
  const size_t descriptors = vela::testing::CountDescriptors();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    cycle();
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(WaitUntil([&] { return vela::testing::CountThreads() <= threads; }, 5000))
      << vela::testing::CountThreads() << " threads, " << threads << " before";
  EXPECT_TRUE(WaitUntil([&] { return vela::testing::CountDescriptors() <= descriptors; }, 5000))
      << vela::testing::CountDescriptors() << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(WaitUntil([&] { return rig_->SourceOutputs() == 0; }, 3000)) << "a destroyed engine kept recording";
}

}  // namespace
}  // namespace vela::devices_testing

