/*
 * Runs the audio device manager against a scripted device control and a recording observer, and
 * checks both the answer a caller gets and what reaches the device and the observer. Most cases
 * script a result for a named device call, invoke the manager, then read back the call log, the
 * device state or the reports. Asynchronous cases hold a device call with Block, wait until the
 * device thread is inside it, and release it with Unblock, which makes the order of events certain
 * instead of timed. The fixture's control and observer live through a whole test, so loops that
 * build several managers clear scripted results, calls and reports between rounds.
 */
#include "src/devices/engine_device_manager_impl.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "src/devices/engine_device_manager_test_util.h"

namespace vela::rtc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Manager = RtcEngineAudioDeviceManagerImpl;

// Copies the text into a std::string, so a comparison does not hold a pointer into the temporary
// String that getters such as GetCurrentRecordingDeviceId return by value.
std::string Str(const String& s) { return s.c_str(); }

// ---- Execution model -----------------------------------------------------------------

// One state-changing operation: how to call it, what to prepare, the device
// call it always makes (held and failed by the tests), and the result when
// that call fails with kFailCode.
struct AsyncOp {
  // Doubles as the expected `api` of the report, so it must match the manager's public method name
  // letter for letter.
  const char* name;
  std::function<int(Manager&)> call;
  // May be null when the device needs no particular state; the test checks before calling it.
  std::function<void(testing::ScriptedDeviceCtl&)> prepare;
  // Key under which the scripted control is told to fail or hold the call, and under which it
  // counts it. It names the device control's method, which often differs from the public one:
  // StartAudioCapture is watched through StartAudioRecording.
  const char* device_op;
  bool failure_reported;  // false: the operation answers 0 whatever the device says
};

// Differs from both 0 and the manager's own -1, so a test that sees 21 knows the device control's
// code was passed through unchanged.
constexpr int kFailCode = 21;

// Built once and shared by two tests. The one without a device control posts the entries in this
// order and expects the reports in the same order, so an entry may be placed anywhere but must not
// depend on an earlier one having run. The two audio stops set the running state first, because
// their device call is expected only for a running device.
const std::vector<AsyncOp>& AsyncOps() {
  static const std::vector<AsyncOp> ops = {
      {"SetCurrentRecordingDeviceId", [](Manager& m) { return m.SetCurrentRecordingDeviceId("mic-b"); },
       nullptr, "SetRecordingDevice", true},
      {"SetCurrentPlayoutDeviceId", [](Manager& m) { return m.SetCurrentPlayoutDeviceId("spk-b"); },
       nullptr, "SetPlayoutDevice", true},
      {"SetRecordingDeviceVolume", [](Manager& m) { return m.SetRecordingDeviceVolume(40); }, nullptr,
       "SetMicrophoneVolume", true},
      {"SetPlayoutDeviceVolume", [](Manager& m) { return m.SetPlayoutDeviceVolume(40); }, nullptr,
       "SetSpeakerVolume", true},
      {"SetRecordingDeviceMute", [](Manager& m) { return m.SetRecordingDeviceMute(true); }, nullptr,
       "SetMicrophoneMute", true},
      {"SetPlayoutDeviceMute", [](Manager& m) { return m.SetPlayoutDeviceMute(true); }, nullptr,
       "SetSpeakerMute", true},
      {"SetRecordingDataMute", [](Manager& m) { return m.SetRecordingDataMute(true); }, nullptr,
       "SetMicrophoneDataMute", false},
      {"StartRecordingDeviceTest", [](Manager& m) { return m.StartRecordingDeviceTest(); }, nullptr,
       "StartRecordingDeviceTest", true},
      {"StopRecordingDeviceTest", [](Manager& m) { return m.StopRecordingDeviceTest(); }, nullptr,
       "StopRecordingDeviceTest", false},
      {"StartPlayoutDeviceTest", [](Manager& m) { return m.StartPlayoutDeviceTest("/tmp/tone.wav"); },
       nullptr, "StartAudioPlayout", true},
      {"StopPlayoutDeviceTest", [](Manager& m) { return m.StopPlayoutDeviceTest(); }, nullptr,
       "StopAudioPlayout", false},
      {"StartAudioCapture", [](Manager& m) { return m.StartAudioCapture(); }, nullptr,
       "StartAudioRecording", true},
      {"StopAudioCapture", [](Manager& m) { return m.StopAudioCapture(); },
       [](testing::ScriptedDeviceCtl& c) { c.SetRecordingState(true); }, "StopAudioRecording", true},
      {"StartAudioPlayer", [](Manager& m) { return m.StartAudioPlayer(); }, nullptr,
       "StartAudioPlayout", true},
      {"StopAudioPlayer", [](Manager& m) { return m.StopAudioPlayer(); },
       [](testing::ScriptedDeviceCtl& c) { c.SetPlayingState(true); }, "StopAudioPlayout", true},
      {"EnableSystemAudio", [](Manager& m) { return m.EnableSystemAudio(true); }, nullptr,
       "StartCaptureSpeakerOutput", true},
  };
  return ops;
}

// Every state-changing operation, with the device call succeeding and
// failing: synchronously it answers the outcome and reports nothing;
// asynchronously it answers 0 while the device call is still held, then
// reports exactly once under its public name with an empty result.
TEST_F(AudioDeviceManagerTest, EveryStateChangingCallReportsOnceWhenAsync) {
  // The three loops give 2 x 2 x 16 = 64 rounds, each with its own manager on the shared control,
  // so every round has to begin and end with a known device state.
  for (bool async : {false, true}) {
    for (bool fail : {false, true}) {
      for (const AsyncOp& op : AsyncOps()) {
        SCOPED_TRACE(std::string(op.name) + (async ? " async" : " sync") + (fail ? " failing" : ""));
        // An earlier round may have left the device recording or playing. Both states are reset
        // before `prepare`, which then turns on just what its operation needs.
        ctl_.SetRecordingState(false);
        ctl_.SetPlayingState(false);
        ctl_.ClearResult(op.device_op);
        if (op.prepare)
          op.prepare(ctl_);
        if (fail)
          ctl_.SetResult(op.device_op, kFailCode);
        // Only an operation that passes device failures on is expected to answer 21. A failing
        // StopRecordingDeviceTest has failure_reported false, so its expected result is 0 even
        // though the device call returned 21.
        const int expected = fail && op.failure_reported ? kFailCode : 0;
        observer_.Clear();
        auto manager = Make(async);
        if (async) {
          // Must be armed before the operation is posted; otherwise the device thread could finish
          // the call and report it before the checks below look.
          ctl_.Block(op.device_op);
          EXPECT_EQ(op.call(*manager), 0);
          // Proves that the call has reached the device control, so the empty result list that
          // follows means the report waits for the device call and not merely that the thread has
          // yet to start.
          ASSERT_TRUE(ctl_.WaitBlocked(5000));
          EXPECT_THAT(observer_.results(), IsEmpty());
          ctl_.Unblock();
          // The second call is posted only after the first report has arrived, so results[0]
          // belongs to the operation under test.
          ASSERT_TRUE(observer_.WaitForResults(1));
          // A later call's report comes after any duplicate of this one.
          EXPECT_EQ(manager->SetRecordingDeviceVolume(10), 0);
          ASSERT_TRUE(observer_.WaitForResults(2));
          const auto results = observer_.results();
          // Two reports are exactly the operation's and the follow-up's. A duplicate of the first
          // would have been queued ahead of the follow-up and would make three.
          ASSERT_EQ(results.size(), 2u);
          EXPECT_EQ(results[0].error, expected);
          EXPECT_EQ(results[0].api, op.name);
          EXPECT_EQ(results[0].result, "");
          // The error of this second report is left unchecked on purpose of the loop: when
          // SetRecordingDeviceVolume itself is the failing operation, the follow-up hits the same
          // scripted 21.
          EXPECT_EQ(results[1].api, "SetRecordingDeviceVolume");
        } else {
          EXPECT_EQ(op.call(*manager), expected);
          EXPECT_THAT(observer_.results(), IsEmpty());
        }
        // A lower bound, because the follow-up can use the same device call: in an asynchronous
        // round for SetRecordingDeviceVolume, SetMicrophoneVolume runs once for 40 and once for
        // 10.
        EXPECT_GE(ctl_.CallCount(op.device_op), 1);
        ctl_.ClearResult(op.device_op);
        // The manager goes before the call log is cleared, so any device call made during its
        // destruction is wiped too and cannot count towards the next round.
        manager.reset();
        ctl_.ClearCalls();
      }
    }
  }
}

// One scripted failure, 7, shows which mode is active: an asynchronous call answers 0 and reports
// 7 later, a synchronous call answers 7 itself and reports nothing.
TEST_F(AudioDeviceManagerTest, EnableAsyncExecuteSwitchesBothWays) {
  ctl_.SetResult("SetMicrophoneMute", 7);
  auto manager = Make(true);
  EXPECT_EQ(manager->SetRecordingDeviceMute(true), 0);
  // Waits for the posted call to finish before the switch, so the count of 2 below is one call
  // from each mode.
  ASSERT_TRUE(observer_.WaitForResults(1));

  manager->EnableAsyncExecute(false);
  EXPECT_EQ(manager->SetRecordingDeviceMute(true), 7);
  EXPECT_EQ(ctl_.CallCount("SetMicrophoneMute"), 2);

  manager->EnableAsyncExecute(true);
  EXPECT_EQ(manager->SetRecordingDeviceMute(false), 0);
  ASSERT_TRUE(observer_.WaitForResults(2));
  // WaitForResults returns as soon as two reports exist. The pause gives a wrongly sent third one,
  // for instance from the synchronous call, time to show up before the size is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto results = observer_.results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].error, 7);
  EXPECT_EQ(results[1].error, 7);
  EXPECT_EQ(results[1].api, "SetRecordingDeviceMute");
}

// Posted calls keep their own copy of the texts.
TEST_F(AudioDeviceManagerTest, PostedCallsCopyTheirTexts) {
  // The first posted call is held in the device control and the second waits behind it, while both
  // source strings are overwritten and then destroyed. If the manager kept only the pointers, the
  // path would be read after its string is gone.
  auto manager = Make(true);
  ctl_.Block("SetRecordingDevice");
  {
    std::string id = "mic-b";
    EXPECT_EQ(manager->SetCurrentRecordingDeviceId(id.c_str()), 0);
    std::string path = "/tmp/first.wav";
    EXPECT_EQ(manager->StartPlayoutDeviceTest(path.c_str()), 0);
    id.assign(64, 'x');
    path.assign(64, 'y');
  }
  ctl_.Unblock();
  ASSERT_TRUE(observer_.WaitForResults(2));
  EXPECT_EQ(ctl_.selected_recording_device(), "mic-b");
  // The numbers after the path are the manager's test constants: format 1, one channel, 48000 Hz
  // and a volume scale of 1. Seeing the original path here shows that the queued call used its own
  // copy.
  EXPECT_THAT(ctl_.CallsOf({"StartPlayingAudioFile"}),
              ElementsAre("StartPlayingAudioFile(/tmp/first.wav,1,1,48000,1.)"));
}

// Destroyed with calls queued behind a running one: the running call
// finishes and reports; the queued ones never reach the device control and
// never report.
TEST_F(AudioDeviceManagerTest, DestructionDropsQueuedCalls) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  auto manager = Make(true);
  ctl_.Block("SetMicrophoneMute");
  EXPECT_EQ(manager->SetRecordingDeviceMute(true), 0);
  // The mute must already be running before anything else is posted. Otherwise it would itself
  // count as a queued call and could be dropped with the others.
  ASSERT_TRUE(ctl_.WaitBlocked(5000));
  EXPECT_EQ(manager->SetPlayoutDeviceMute(true), 0);
  EXPECT_EQ(manager->SetRecordingDeviceVolume(80), 0);
  EXPECT_EQ(manager->StartAudioCapture(), 0);

  // Destruction waits for the running call, which this test is holding, so it has to happen on
  // another thread. Calling reset here would block before Unblock could be reached.
  std::thread destroyer([&] { manager.reset(); });
  // The log line shows that the destructor has begun. The short pause after it lets the destructor
  // get on to dropping the queue; releasing the held call too early could let the device thread
  // pick up the next queued one.
  ASSERT_TRUE(log.WaitFor("RtcEngineAudioDeviceManagerImpl dtor", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ctl_.Unblock();
  destroyer.join();

  const auto results = observer_.results();
  // Four calls were accepted with 0, yet only the one already running reports. An answer of 0
  // therefore promises a report only while the manager lives.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].api, "SetRecordingDeviceMute");
  EXPECT_EQ(ctl_.CallCount("SetSpeakerMute"), 0);
  EXPECT_EQ(ctl_.CallCount("SetMicrophoneVolume"), 0);
  EXPECT_EQ(ctl_.CallCount("StartAudioRecording"), 0);
  // The device control's references to the manager have expired.
  EXPECT_FALSE(ctl_.FireDeviceStateChanged(1, "mic-a", 0));
  EXPECT_FALSE(ctl_.FirePlayFileEnded(1));
}

// ---- Selection and the id cache ---------------------------------------------------------

struct Kind {
  // Used in SCOPED_TRACE to tell which half of a looped test failed.
  const char* name;
  bool recording;
};
// Lets the selection and volume tests run the same checks on both sides, which the manager is
// expected to treat alike.
const Kind kKinds[] = {{"recording", true}, {"playout", false}};

int Select(Manager& m, bool recording, const char* id) {
  return recording ? m.SetCurrentRecordingDeviceId(id) : m.SetCurrentPlayoutDeviceId(id);
}
std::string Current(Manager& m, bool recording) {
  return Str(recording ? m.GetCurrentRecordingDeviceId() : m.GetCurrentPlayoutDeviceId());
}
// Writes the scripted device's state directly, without going through the manager, so the call log
// gains no start or stop made by the manager.
void SetRunning(testing::ScriptedDeviceCtl& ctl, bool recording, bool running) {
  if (recording)
    ctl.SetRecordingState(running);
  else
    ctl.SetPlayingState(running);
}
bool Running(testing::ScriptedDeviceCtl& ctl, bool recording) {
  return recording ? ctl.recording() : ctl.playing();
}

TEST_F(AudioDeviceManagerTest, CurrentIdIsTheDefaultThenTheSelection) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string def = kind.recording ? "GetDefaultRecordingDevice" : "GetDefaultPlayoutDevice";
    const std::string other = kind.recording ? "mic-b" : "spk-b";
    auto manager = Make(false);
    // A failed default query is not cached: the next call asks again.
    ctl_.SetResult(def, -1);
    // The failure is not passed on as a code: the caller sees an empty id.
    EXPECT_EQ(Current(*manager, kind.recording), "");
    ctl_.ClearResult(def);
    EXPECT_EQ(Current(*manager, kind.recording), kind.recording ? "mic-a" : "spk-a");
    // One failed query and one successful one. Had the empty answer been cached, the count would
    // have stayed at 1 and the id would have stayed empty.
    EXPECT_EQ(ctl_.CallCount(def), 2);
    EXPECT_EQ(Current(*manager, kind.recording), kind.recording ? "mic-a" : "spk-a");
    // The count has not moved, so this third read was answered from the cache.
    EXPECT_EQ(ctl_.CallCount(def), 2);

    EXPECT_EQ(Select(*manager, kind.recording, other.c_str()), 0);
    EXPECT_EQ(Current(*manager, kind.recording), other);
    // A successful selection writes the cache itself; reading the new id needs no further default
    // query.
    EXPECT_EQ(ctl_.CallCount(def), 2);
    ctl_.ClearCalls();
  }
}

// Selection while the device runs: stop, select, restart on whichever
// device is selected now. A refused id restarts on the previous device and
// answers the refusal; the cache keeps the previous id.
TEST_F(AudioDeviceManagerTest, SelectionWhileRunningRestartsTheDevice) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string set = kind.recording ? "SetRecordingDevice" : "SetPlayoutDevice";
    // The positions carry meaning for the checks below: 0 stop, 1 select, 2 initialised query, 3
    // init, 4 start. CallsOf returns just these calls in the order they were made, so other device
    // calls do not disturb the comparison.
    const std::vector<std::string> ops =
        kind.recording
            ? std::vector<std::string>{"StopRecording", "SetRecordingDevice", "RecordingIsInitialized",
                                       "InitRecording", "StartRecording"}
            : std::vector<std::string>{"StopPlayout", "SetPlayoutDevice", "PlayoutIsInitialized",
                                       "InitPlayout", "StartPlayout"};
    const std::string prefix = kind.recording ? "mic" : "spk";
    auto manager = Make(false);
    // This read also fills the id cache, so the refused selection below has a previous id to keep.
    EXPECT_EQ(Current(*manager, kind.recording), prefix + "-a");
    SetRunning(ctl_, kind.recording, true);

    // Refused id.
    ctl_.SetResult(set, 9);
    ctl_.ClearCalls();
    EXPECT_EQ(Select(*manager, kind.recording, "nope"), 9);
    // For recording the expected sequence is StopRecording(), SetRecordingDevice(nope),
    // RecordingIsInitialized(), InitRecording(), StartRecording(). The refusal does not cut it
    // short; otherwise a bad id would leave the user's running device stopped.
    EXPECT_THAT(ctl_.CallsOf(ops), ElementsAre(ops[0] + "()", set + "(nope)", ops[2] + "()",
                                                ops[3] + "()", ops[4] + "()"));
    EXPECT_TRUE(Running(ctl_, kind.recording));
    EXPECT_EQ(Current(*manager, kind.recording), prefix + "-a");
    ctl_.ClearResult(set);

    // Accepted id.
    EXPECT_EQ(Select(*manager, kind.recording, (prefix + "-b").c_str()), 0);
    EXPECT_TRUE(Running(ctl_, kind.recording));
    EXPECT_EQ(Current(*manager, kind.recording), prefix + "-b");

    // The restart fails: its code is the answer.
    ctl_.SetResult(ops[3], 4);
    // The selection itself succeeds here, so 4 can only come from the init step of the restart.
    // Callers must therefore not read a non-zero answer as proof that the id was refused.
    EXPECT_EQ(Select(*manager, kind.recording, (prefix + "-a").c_str()), 4);
    ctl_.ClearResult(ops[3]);
    // The failed init left the device stopped. Without putting it back to running, the next
    // selection would skip the restart and never reach the scripted start failure.
    SetRunning(ctl_, kind.recording, true);
    ctl_.SetResult(ops[4], 5);
    EXPECT_EQ(Select(*manager, kind.recording, (prefix + "-a").c_str()), 5);
    ctl_.ClearResult(ops[4]);

    // Not running: only the selection.
    SetRunning(ctl_, kind.recording, false);
    ctl_.ClearCalls();
    EXPECT_EQ(Select(*manager, kind.recording, (prefix + "-b").c_str()), 0);
    // An idle device must not be started by a selection, so the select call stands alone in the
    // log.
    EXPECT_THAT(ctl_.CallsOf(ops), ElementsAre(set + "(" + prefix + "-b)"));
    EXPECT_FALSE(Running(ctl_, kind.recording));
    ctl_.ClearCalls();
  }
}

// ---- Volume and mute ---------------------------------------------------------------------

TEST_F(AudioDeviceManagerTest, VolumeScalesOverTheDeviceRange) {
  // `read` is set apart from `raw` so the getter can also be given values the setter would not
  // produce, such as 5 in a range that begins at 10.
  struct Case {
    uint32_t min, max;
    int volume;      // set through the manager
    uint32_t raw;    // what the device then holds
    uint32_t read;   // raw value the getter is given
    int expected;    // what the getter answers
  };
  // The setter rounds down and the getter rounds to nearest, which makes the round trips hold: 50
  // on 0..255 is 127.5, stored as 127, and 127 reads back as 49.8, answered as 50. The range's
  // minimum is an offset: 50 on 10..110 gives 10 + 50 = 60, and a raw 85 reads as 75. Requests of
  // 150 and -5 are clamped to the ends of the range, and a raw 5 below the minimum of 10 reads as
  // 0.
  const Case cases[] = {
      {0, 255, 50, 127, 127, 50},  {0, 255, 100, 255, 255, 100}, {0, 255, 0, 0, 0, 0},
      {10, 110, 50, 60, 60, 50},   {10, 110, 0, 10, 10, 0},      {10, 110, 100, 110, 110, 100},
      {0, 255, 150, 255, 200, 78}, {0, 255, -5, 0, 1, 0},        {10, 110, 150, 110, 85, 75},
      {10, 110, -5, 10, 5, 0},     {0, 65535, 33, 21626, 21626, 33},
  };
  auto manager = Make(false);
  for (const Kind& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + " range " + std::to_string(c.min) + ".." +
                   std::to_string(c.max) + " volume " + std::to_string(c.volume));
      if (kind.recording) {
        ctl_.SetMicrophoneRange(c.min, c.max);
        EXPECT_EQ(manager->SetRecordingDeviceVolume(c.volume), 0);
        EXPECT_EQ(ctl_.microphone_volume(), c.raw);
        // Replaces the value the setter just stored, so the getter is checked on the row's own
        // input.
        ctl_.SetMicrophoneVolumeRaw(c.read);
        EXPECT_EQ(manager->GetRecordingDeviceVolume(), c.expected);
      } else {
        ctl_.SetSpeakerRange(c.min, c.max);
        EXPECT_EQ(manager->SetPlayoutDeviceVolume(c.volume), 0);
        EXPECT_EQ(ctl_.speaker_volume(), c.raw);
        ctl_.SetSpeakerVolumeRaw(c.read);
        EXPECT_EQ(manager->GetPlayoutDeviceVolume(), c.expected);
      }
    }
  }
}

// Failures are scripted on one manager in sequence and stay in force until cleared, so the order
// of the steps matters.
TEST_F(AudioDeviceManagerTest, VolumeFailures) {
  auto manager = Make(false);
  // Equal bounds: no volume to read.
  ctl_.SetMicrophoneRange(40, 40);
  ctl_.SetSpeakerRange(40, 40);
  EXPECT_EQ(manager->GetRecordingDeviceVolume(), -1);
  EXPECT_EQ(manager->GetPlayoutDeviceVolume(), -1);
  // A failed current-volume query.
  ctl_.SetMicrophoneRange(0, 255);
  ctl_.SetResult("MicrophoneVolume", -1);
  ctl_.SetResult("SpeakerVolume", -1);
  EXPECT_EQ(manager->GetRecordingDeviceVolume(), -1);
  EXPECT_EQ(manager->GetPlayoutDeviceVolume(), -1);
  // Range queries that fail keep 0..100.
  ctl_.ClearResult("MicrophoneVolume");
  ctl_.SetResult("MaxMicrophoneVolume", -1);
  ctl_.SetResult("MinMicrophoneVolume", -1);
  EXPECT_EQ(manager->SetRecordingDeviceVolume(30), 0);
  // With the fallback range the scale is one to one and 30 is stored as 30. Had the scripted
  // 0..255 been used, 30 would have become 76 (76.5 rounded down).
  EXPECT_EQ(ctl_.microphone_volume(), 30u);
  EXPECT_EQ(manager->GetRecordingDeviceVolume(), 30);
  // The setter's own failure is the answer.
  ctl_.SetResult("SetSpeakerVolume", 3);
  EXPECT_EQ(manager->SetPlayoutDeviceVolume(30), 3);
}

TEST_F(AudioDeviceManagerTest, MuteSettersAndGetters) {
  vela::base::CapturingLogSink log;
  // Must be in place before the failing queries, since their failure is visible only in the log:
  // the getters return a plain bool.
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  auto manager = Make(false);
  EXPECT_EQ(manager->SetRecordingDeviceMute(true), 0);
  EXPECT_TRUE(ctl_.microphone_mute());
  EXPECT_TRUE(manager->GetRecordingDeviceMute());
  EXPECT_EQ(manager->SetPlayoutDeviceMute(true), 0);
  EXPECT_TRUE(ctl_.speaker_mute());
  EXPECT_TRUE(manager->GetPlayoutDeviceMute());
  EXPECT_EQ(manager->SetPlayoutDeviceMute(false), 0);
  EXPECT_FALSE(manager->GetPlayoutDeviceMute());

  // The data mute never touches the device mute.
  EXPECT_EQ(manager->SetRecordingDataMute(false), 0);
  EXPECT_FALSE(ctl_.data_mute());
  EXPECT_EQ(manager->SetRecordingDataMute(true), 0);
  EXPECT_TRUE(ctl_.data_mute());
  EXPECT_TRUE(ctl_.microphone_mute());

  // A failed query answers false and says so in the log.
  ctl_.SetResult("MicrophoneMute", -1);
  // The microphone is still muted from the first step, so false here comes from the failed query
  // and not from the device's state. A caller cannot tell the two apart by the return value.
  EXPECT_FALSE(manager->GetRecordingDeviceMute());
  EXPECT_TRUE(log.Contains("GetRecordingDeviceMute, MicrophoneMute failed, ret = -1"));
  ctl_.SetResult("SpeakerMute", -1);
  EXPECT_FALSE(manager->GetPlayoutDeviceMute());
  EXPECT_TRUE(log.Contains("GetPlayoutDeviceMute, SpeakerMute failed, ret = -1"));
  ctl_.SetResult("SetSpeakerMute", 6);
  EXPECT_EQ(manager->SetPlayoutDeviceMute(true), 6);
}

// The flag records what the device control last accepted, not what was last asked for. Each
// transition is tried first with a failing call, which must leave the flag as it was, and then
// with a succeeding one.
TEST_F(AudioDeviceManagerTest, SystemAudioFlagFollowsSuccessOnly) {
  auto manager = Make(false);
  EXPECT_FALSE(manager->IsSystemAudioEnabled());
  ctl_.SetResult("StartCaptureSpeakerOutput", -1);
  EXPECT_EQ(manager->EnableSystemAudio(true), -1);
  EXPECT_FALSE(manager->IsSystemAudioEnabled());
  ctl_.ClearResult("StartCaptureSpeakerOutput");
  EXPECT_EQ(manager->EnableSystemAudio(true), 0);
  EXPECT_TRUE(manager->IsSystemAudioEnabled());
  ctl_.SetResult("StopCaptureSpeakerOutput", 2);
  EXPECT_EQ(manager->EnableSystemAudio(false), 2);
  // The stop failed, so capture counts as still on and the flag stays true.
  EXPECT_TRUE(manager->IsSystemAudioEnabled());
  // The direct speaker-output calls answer the device control's result and
  // leave the flag alone.
  EXPECT_EQ(manager->StopCaptureSpeakerOutput(), 2);
  ctl_.SetResult("StartCaptureSpeakerOutput", 8);
  EXPECT_EQ(manager->StartCaptureSpeakerOutput(), 8);
  EXPECT_TRUE(manager->IsSystemAudioEnabled());
  ctl_.ClearResult("StopCaptureSpeakerOutput");
  // Starting is still scripted to fail with 8, so this success shows that disabling depends on the
  // stop call alone.
  EXPECT_EQ(manager->EnableSystemAudio(false), 0);
  EXPECT_FALSE(manager->IsSystemAudioEnabled());
}

// ---- Lists ----------------------------------------------------------------------------------

TEST_F(AudioDeviceManagerTest, DeviceListsCopyTheCollection) {
  // Texts are cut at 128 bytes without splitting a UTF-8 character. The name has 126 bytes before
  // a three-byte character that would end at 129, so the whole character goes and 126 remain; the
  // 140-byte id has single-byte characters and is cut at exactly 128.
  const std::string long_name = std::string(126, 'n') + "\xE2\x82\xAC" + "tail";  // € across 128
  const std::string long_id(140, 'i');
  ctl_.SetRecordingDevices({{"Microphone A", "mic-a"}, {long_name, long_id}, {"Broken", "x"}});
  ctl_.SetPlayoutDevices({{"Speaker A", "spk-a"}});
  // Makes the query for the third device fail, although the collection still counts it.
  ctl_.SetFailingIndex(2);
  // Asynchronous on purpose for the last check: if a list went through the device thread as a
  // posted call, it would leave a report.
  auto manager = Make(true);

  RtcEngineDeviceInfoList* mics = manager->GetRecordingDeviceList();
  ASSERT_NE(mics, nullptr);
  // The count keeps the failed entry, so list indices stay equal to the device control's own.
  ASSERT_EQ(mics->GetCount(), 3);
  EXPECT_EQ(Str(mics->GetDeviceInfo(0).deviceName), "Microphone A");
  EXPECT_EQ(Str(mics->GetDeviceInfo(0).deviceId), "mic-a");
  EXPECT_EQ(Str(mics->GetDeviceInfo(1).deviceName), std::string(126, 'n'));
  EXPECT_EQ(Str(mics->GetDeviceInfo(1).deviceId), std::string(128, 'i'));
  // The failed index stays, empty.
  EXPECT_EQ(Str(mics->GetDeviceInfo(2).deviceName), "");
  EXPECT_EQ(Str(mics->GetDeviceInfo(2).deviceId), "");
  // Indices outside 0..2 answer an empty entry on both sides, so a caller's off-by-one does not
  // read past the list.
  EXPECT_EQ(Str(mics->GetDeviceInfo(-1).deviceName), "");
  EXPECT_EQ(Str(mics->GetDeviceInfo(3).deviceId), "");
  // The list belongs to the caller, who ends its use with Release.
  mics->Release();

  RtcEngineDeviceInfoList* speakers = manager->GetPlayoutDeviceList();
  ASSERT_EQ(speakers->GetCount(), 1);
  EXPECT_EQ(Str(speakers->GetDeviceInfo(0).deviceName), "Speaker A");
  speakers->Release();
  // One collection per list has been handed back to the control, including the one in which a
  // device query failed.
  EXPECT_EQ(ctl_.released_collections(), 2);

  // Refused enumeration: an empty list, never null.
  ctl_.SetEnumerationRefused(true);
  for (RtcEngineDeviceInfoList* list : {manager->GetRecordingDeviceList(), manager->GetPlayoutDeviceList()}) {
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetCount(), 0);
    EXPECT_EQ(Str(list->GetDeviceInfo(0).deviceName), "");
    list->Release();
  }
  // Lists never go through the device thread.
  EXPECT_THAT(observer_.results(), IsEmpty());
}

// ---- Events -----------------------------------------------------------------------------------

TEST_F(AudioDeviceManagerTest, DeviceControlEventsAreMapped) {
  auto manager = Make(true);
  ASSERT_TRUE(ctl_.has_audio_device_observer());
  ASSERT_TRUE(ctl_.has_audio_file_observer());
  struct Case {
    // Answers whether the event reached a living manager; the scripted control returns false once
    // its reference has expired.
    std::function<bool()> fire;
    const char* expected;  // nullptr: nothing forwarded
  };
  // Kinds 1 and 2 become engine types 0 and 1, and other kinds become -1 but are still forwarded.
  // Exceptions use their own codes, 4 and 5, so a code of 1 there maps to -1 even though kind 1
  // means recording elsewhere. States, ids and names pass through unchanged.
  const Case cases[] = {
      {[&] { return ctl_.FireDeviceStateChanged(1, "mic-a", 0); }, "StateChanged(mic-a,0,0)"},
      {[&] { return ctl_.FireDeviceStateChanged(2, "spk-a", 1); }, "StateChanged(spk-a,1,1)"},
      {[&] { return ctl_.FireDeviceStateChanged(3, "cam", 7); }, "StateChanged(cam,-1,7)"},
      {[&] { return ctl_.FireDefaultDeviceChanged(1, "mic-b"); }, "DefaultChanged(mic-b,0)"},
      {[&] { return ctl_.FireDefaultDeviceChanged(2, "spk-b"); }, "DefaultChanged(spk-b,1)"},
      {[&] { return ctl_.FireDefaultDeviceChanged(0, "x"); }, "DefaultChanged(x,-1)"},
      {[&] { return ctl_.FireDeviceException(4, "mic-a", "Mic A"); }, "Exception(mic-a,0,Mic A)"},
      {[&] { return ctl_.FireDeviceException(5, "spk-a", "Spk A"); }, "Exception(spk-a,1,Spk A)"},
      {[&] { return ctl_.FireDeviceException(1, "mic-a", "Mic A"); }, "Exception(mic-a,-1,Mic A)"},
      {[&] { return ctl_.FirePlayFileEnded(12); }, "PlayEnded(12)"},
      {[&] { return ctl_.FireDeviceChanged(1); }, nullptr},
      // The volume events (this platform's control never sends them).
      {[&] { manager->OnRecordingMute(true); return true; }, "MicMute(1)"},
      {[&] { manager->OnRecordingVolume(33); return true; }, "MicVol(33)"},
      {[&] { manager->OnPlayoutMute(false); return true; }, "SpeakerMute(0)"},
      {[&] { manager->OnPlayoutVolume(44); return true; }, "SpeakerVol(44)"},
      {[&] { manager->OnLoopbackMute(true); return true; }, "LoopbackMute(1)"},
      {[&] { manager->OnLoopbackVolume(55); return true; }, "LoopbackVol(55)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected ? c.expected : "(nothing)");
    observer_.Clear();
    // Without this the case that expects nothing would also pass if the event had never been
    // delivered.
    ASSERT_TRUE(c.fire());
    if (c.expected)
      EXPECT_THAT(observer_.events(), ElementsAre(c.expected));
    else
      EXPECT_THAT(observer_.events(), IsEmpty());
  }
}

TEST_F(AudioDeviceManagerTest, NothingIsReportedWithoutAnObserver) {
  auto manager = Make(true, /*with_ctl=*/true, /*with_observer=*/false);
  EXPECT_TRUE(ctl_.FireDeviceStateChanged(1, "mic-a", 0));
  EXPECT_TRUE(ctl_.FirePlayFileEnded(3));
  ctl_.SetResult("StartAudioRecording", -1);
  // The device call fails, but an asynchronous call answers 0, and with no observer the failure
  // reaches nobody.
  EXPECT_EQ(manager->StartAudioCapture(), 0);
  EXPECT_EQ(manager->EnableAudioLevelObserver(0, true), 0);
  // There is no report to wait for, so the device control's call count shows when the posted call
  // has run.
  ASSERT_TRUE(testing::WaitUntil([&] { return ctl_.CallCount("StartAudioRecording") == 1; }));
  // The level queue runs without asking the device control for levels.
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * kTestLevelPeriodMs));
  EXPECT_EQ(ctl_.CallCount("GetCurMicLevel"), 0);
  EXPECT_THAT(observer_.events(), IsEmpty());
  EXPECT_THAT(observer_.results(), IsEmpty());
  EXPECT_THAT(observer_.errors(), IsEmpty());
}

// ---- Missing device control, null arguments ------------------------------------------------------

TEST_F(AudioDeviceManagerTest, WithoutDeviceControlEverythingFails) {
  // Both modes must agree on the failures; they differ only in whether -1 is the answer or arrives
  // in a report.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    observer_.Clear();
    auto manager = Make(async, /*with_ctl=*/false);
    for (RtcEngineDeviceInfoList* list : {manager->GetRecordingDeviceList(), manager->GetPlayoutDeviceList()}) {
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->GetCount(), 0);
      list->Release();
    }
    EXPECT_EQ(Str(manager->GetCurrentRecordingDeviceId()), "");
    EXPECT_EQ(Str(manager->GetCurrentPlayoutDeviceId()), "");
    EXPECT_EQ(manager->GetRecordingDeviceVolume(), -1);
    EXPECT_EQ(manager->GetPlayoutDeviceVolume(), -1);
    EXPECT_FALSE(manager->GetRecordingDeviceMute());
    EXPECT_FALSE(manager->GetPlayoutDeviceMute());
    // Answers -1 in the asynchronous round too: the direct speaker-output calls are not posted.
    EXPECT_EQ(manager->StartCaptureSpeakerOutput(), -1);
    EXPECT_EQ(manager->StopCaptureSpeakerOutput(), -1);
    EXPECT_FALSE(manager->IsSystemAudioEnabled());
    // Enabling level reports is accepted without a device control; the check at the end of the
    // round shows that no levels follow.
    EXPECT_EQ(manager->EnableAudioLevelObserver(0, true), 0);

    // Every state-changing call fails except the two test stops.
    const auto& ops = AsyncOps();
    for (const AsyncOp& op : ops) {
      // Picks names that begin with Stop and contain DeviceTest. StopAudioCapture and
      // StopAudioPlayer begin with Stop as well but are expected to fail with -1.
      const bool stop_test = std::string(op.name).find("Stop") == 0 &&
                             std::string(op.name).find("DeviceTest") != std::string::npos;
      const int expected = stop_test ? 0 : -1;
      if (async) {
        EXPECT_EQ(op.call(*manager), 0) << op.name;
      } else {
        EXPECT_EQ(op.call(*manager), expected) << op.name;
      }
    }
    if (async) {
      ASSERT_TRUE(observer_.WaitForResults(ops.size()));
      const auto results = observer_.results();
      for (size_t i = 0; i < ops.size(); ++i) {
        // Comparing by index also checks order: the calls run one after another on a single
        // thread, so reports come back in the order of posting.
        EXPECT_EQ(results[i].api, ops[i].name);
        const bool stop_test = results[i].api == "StopRecordingDeviceTest" ||
                               results[i].api == "StopPlayoutDeviceTest";
        EXPECT_EQ(results[i].error, stop_test ? 0 : -1) << results[i].api;
      }
    }
    EXPECT_THAT(observer_.levels(0), IsEmpty());
    EXPECT_THAT(observer_.errors(), IsEmpty());
  }
}

TEST_F(AudioDeviceManagerTest, NullTextsAreRefusedAtOnce) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  // Asynchronous, so that -1 stands out: an accepted call would answer 0 whatever happened later.
  auto manager = Make(true);
  EXPECT_EQ(manager->SetCurrentRecordingDeviceId(nullptr), -1);
  EXPECT_EQ(manager->SetCurrentPlayoutDeviceId(nullptr), -1);
  EXPECT_EQ(manager->StartPlayoutDeviceTest(nullptr), -1);
  EXPECT_TRUE(log.Contains("SetCurrentRecordingDeviceId, null deviceId"));
  EXPECT_TRUE(log.Contains("SetCurrentPlayoutDeviceId, null deviceId"));
  EXPECT_TRUE(log.Contains("StartPlayoutDeviceTest, null waveFilePath"));
  // Refused calls are not accepted: no report follows.
  EXPECT_EQ(manager->StopAudioPlayer(), 0);
  ASSERT_TRUE(observer_.WaitForResults(1));
  EXPECT_EQ(observer_.results().size(), 1u);
  EXPECT_EQ(observer_.results()[0].api, "StopAudioPlayer");
  EXPECT_EQ(ctl_.CallCount("SetRecordingDevice"), 0);
  EXPECT_EQ(ctl_.CallCount("StartAudioPlayout"), 0);
}

TEST(AudioDeviceManagerThreadTest, DeviceThreadIsNamedAndStartedEvenWhenSync) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  // The control and the observer are declared before the manager and so are destroyed after it, as
  // the manager requires of both.
  testing::ScriptedDeviceCtl ctl;
  RecordingManagerObserver observer;
  auto manager = std::make_shared<RtcEngineAudioDeviceManagerImpl>(&observer, false);
  // Takes the shared pointer itself because the observers are registered as weak references
  // derived from it; this is why the manager is made with make_shared.
  manager->Init(manager, &ctl);
  EXPECT_TRUE(log.Contains("RtcEngineAudioDeviceManagerImpl ctor, async executed: 0"));
  manager->EnableAsyncExecute(true);
  EXPECT_TRUE(log.Contains("EnableAsyncExecute, enabled=1"));
  std::string thread_name;
  ctl.Block("SetMicrophoneMute");
  EXPECT_EQ(manager->SetRecordingDeviceMute(true), 0);
  // With the call held, the device thread is sure to exist and to stay alive while the thread list
  // is read.
  ASSERT_TRUE(ctl.WaitBlocked(5000));
  // The held call runs on the manager's own thread.
  bool found = false;
  // On Linux this directory has one entry per thread of the process, and each entry's comm file
  // holds that thread's name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The kernel keeps at most 15 characters of a thread name, so the 19 characters of the full
    // name appear as "audio-device-th" and have to be cut the same way before comparing.
    found = found || name == std::string(kAudioDeviceThreadName).substr(0, 15);
  }
  ctl.Unblock();
  EXPECT_TRUE(found);
  ASSERT_TRUE(observer.WaitForResults(1));
  // Waits for the line instead of testing for it at once, since it is logged for a call that ran
  // on another thread and may come after the observer has been told.
  EXPECT_TRUE(log.WaitFor("OnDeviceAsyncExecuted, error: 0, api: SetRecordingDeviceMute, result: ", 5000));
}

}  // namespace
}  // namespace vela::rtc
