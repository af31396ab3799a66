// Device tests, capture and player control and the level queues of the
// audio device manager, over the scripted device control.
#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/devices/engine_device_manager_impl.h"
#include "src/devices/engine_device_manager_test_util.h"

namespace vela::rtc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kWav[] = "/tmp/test-tone.wav";

// ---- Levels ---------------------------------------------------------------------------

TEST_F(AudioDeviceManagerTest, LevelsAreScaledToPercent) {
  struct Case {
    int32_t device_level;
    int expected;
  };
  const Case cases[] = {{0, 0}, {327, 0}, {328, 1}, {16384, 50}, {32767, 99}};
  auto manager = Make(true);
  for (int type : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("type " + std::to_string(type) + " level " + std::to_string(c.device_level));
      if (type == 0)
        ctl_.SetMicLevel(c.device_level);
      else
        ctl_.SetSpeakerLevel(c.device_level);
      EXPECT_EQ(manager->EnableAudioLevelObserver(type, true), 0);
      ASSERT_TRUE(LevelsFlowing(type));
      EXPECT_EQ(manager->EnableAudioLevelObserver(type, false), 0);
      EXPECT_EQ(observer_.levels(type).back(), c.expected);
      observer_.Clear();
    }
  }
  // Out-of-range device levels are clamped.
  EXPECT_EQ(RtcEngineAudioDeviceManagerImpl::LevelPercent(-4), 0);
  EXPECT_EQ(RtcEngineAudioDeviceManagerImpl::LevelPercent(40000), 99);
}

TEST_F(AudioDeviceManagerTest, LevelQueuesFollowTheirPeriod) {
  auto manager = Make(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->EnableAudioLevelObserver(0, true), 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return observer_.level_count(0) >= 5; }, 2000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Five reports, each one period after the end of the previous run.
  EXPECT_GE(elapsed, std::chrono::milliseconds(5 * kTestLevelPeriodMs));
  EXPECT_EQ(manager->EnableAudioLevelObserver(2, true), 0);
  EXPECT_EQ(manager->EnableAudioLevelObserver(-1, false), 0);
  EXPECT_EQ(observer_.level_count(1), 0u);
  EXPECT_EQ(manager->EnableAudioLevelObserver(0, false), 0);
  EXPECT_TRUE(LevelsStopped(0));
}

// Who owns a level queue: the application's request or a running device
// test of the same kind. Each row is a sequence of steps with whether levels
// flow afterwards.
TEST_F(AudioDeviceManagerTest, LevelQueueOwnership) {
  enum Step { kAppOn, kAppOff, kTestStart, kTestStop };
  struct Case {
    const char* name;
    std::vector<std::pair<Step, bool>> steps;
  };
  const Case cases[] = {
      {"app on, test start/stop: levels stay", {{kAppOn, true}, {kTestStart, true}, {kTestStop, true}}},
      {"test running, app off: levels until the test stops",
       {{kTestStart, true}, {kAppOff, true}, {kTestStop, false}}},
      {"test running, app on, test stop: levels stay",
       {{kTestStart, true}, {kAppOn, true}, {kTestStop, true}, {kAppOff, false}}},
      {"app on then off", {{kAppOn, true}, {kAppOff, false}}},
      {"test alone", {{kTestStart, true}, {kTestStop, false}}},
      {"app on, test start, app off, test stop",
       {{kAppOn, true}, {kTestStart, true}, {kAppOff, true}, {kTestStop, false}}},
  };
  for (int type : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type == 0 ? "recording: " : "playout: ") + c.name);
      auto manager = Make(false);
      for (const auto& [step, flowing] : c.steps) {
        switch (step) {
          case kAppOn:
            EXPECT_EQ(manager->EnableAudioLevelObserver(type, true), 0);
            break;
          case kAppOff:
            EXPECT_EQ(manager->EnableAudioLevelObserver(type, false), 0);
            break;
          case kTestStart:
            EXPECT_EQ(type == 0 ? manager->StartRecordingDeviceTest()
                                : manager->StartPlayoutDeviceTest(kWav),
                      0);
            break;
          case kTestStop:
            EXPECT_EQ(type == 0 ? manager->StopRecordingDeviceTest() : manager->StopPlayoutDeviceTest(),
                      0);
            break;
        }
        SCOPED_TRACE("after step " + std::to_string(step));
        if (flowing)
          EXPECT_TRUE(LevelsFlowing(type));
        else
          EXPECT_TRUE(LevelsStopped(type));
        // The other kind never reports.
        EXPECT_EQ(observer_.level_count(1 - type), 0u);
      }
      manager.reset();
      observer_.Clear();
    }
  }
}

// ---- Recording test -----------------------------------------------------------------------

TEST_F(AudioDeviceManagerTest, RecordingTestRestoresTheStateFound) {
  const std::vector<std::string> device_ops = {"StartAudioRecording", "StopAudioRecording",
                                               "StartRecordingDeviceTest", "StopRecordingDeviceTest"};
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    auto manager = Make(async);
    size_t reports = 0;
    auto settle = [&] {
      if (async) {
        ASSERT_TRUE(observer_.WaitForResults(++reports));
      }
    };

    // Nothing running: the test starts capture and its stop ends it.
    ctl_.SetRecordingState(false);
    ctl_.ClearCalls();
    EXPECT_EQ(manager->StartRecordingDeviceTest(), 0);
    settle();
    EXPECT_TRUE(ctl_.recording());
    EXPECT_TRUE(ctl_.recording_device_test());
    EXPECT_EQ(manager->StopRecordingDeviceTest(), 0);
    settle();
    EXPECT_FALSE(ctl_.recording());
    EXPECT_FALSE(ctl_.recording_device_test());
    EXPECT_THAT(ctl_.CallsOf(device_ops),
                ElementsAre("StopAudioRecording()", "StopRecordingDeviceTest()", "StartAudioRecording()",
                            "StartRecordingDeviceTest()", "StopAudioRecording()",
                            "StopRecordingDeviceTest()"));

    // Capture running: the test neither restarts nor stops it.
    ctl_.SetRecordingState(true);
    ctl_.ClearCalls();
    EXPECT_EQ(manager->StartRecordingDeviceTest(), 0);
    settle();
    EXPECT_EQ(manager->StopRecordingDeviceTest(), 0);
    settle();
    EXPECT_TRUE(ctl_.recording());
    EXPECT_EQ(ctl_.CallCount("StartAudioRecording"), 0);
    EXPECT_EQ(ctl_.CallCount("StopAudioRecording"), 0);

    // Two starts, then a stop: the microphone is closed again.
    ctl_.SetRecordingState(false);
    EXPECT_EQ(manager->StartRecordingDeviceTest(), 0);
    settle();
    EXPECT_EQ(manager->StartRecordingDeviceTest(), 0);
    settle();
    EXPECT_TRUE(ctl_.recording());
    EXPECT_EQ(manager->StopRecordingDeviceTest(), 0);
    settle();
    EXPECT_FALSE(ctl_.recording());
    EXPECT_TRUE(LevelsStopped(0));

    // The same with capture running before: it stays on.
    ctl_.SetRecordingState(true);
    EXPECT_EQ(manager->StartRecordingDeviceTest(), 0);
    settle();
    EXPECT_EQ(manager->StartRecordingDeviceTest(), 0);
    settle();
    EXPECT_EQ(manager->StopRecordingDeviceTest(), 0);
    settle();
    EXPECT_TRUE(ctl_.recording());
    manager.reset();
    observer_.Clear();
  }
}

TEST_F(AudioDeviceManagerTest, RefusedRecordingTestIsUndone) {
  auto manager = Make(false);
  // Capture cannot start: its code, no test, no levels.
  ctl_.SetResult("StartAudioRecording", 6);
  EXPECT_EQ(manager->StartRecordingDeviceTest(), 6);
  EXPECT_FALSE(ctl_.recording());
  EXPECT_EQ(ctl_.CallCount("StartRecordingDeviceTest"), 0);
  EXPECT_TRUE(LevelsStopped(0));
  EXPECT_EQ(observer_.level_count(0), 0u);
  ctl_.ClearResult("StartAudioRecording");

  // The device control refuses the test: capture it started is stopped, no
  // level queue, and the test is not marked running.
  ctl_.SetResult("StartRecordingDeviceTest", 5);
  EXPECT_EQ(manager->StartRecordingDeviceTest(), 5);
  EXPECT_FALSE(ctl_.recording());
  EXPECT_TRUE(LevelsStopped(0));
  EXPECT_EQ(observer_.level_count(0), 0u);
  // Not running: the application's own disable ends its levels at once.
  EXPECT_EQ(manager->EnableAudioLevelObserver(0, true), 0);
  EXPECT_TRUE(LevelsFlowing(0));
  EXPECT_EQ(manager->EnableAudioLevelObserver(0, false), 0);
  EXPECT_TRUE(LevelsStopped(0));

  // Refused while capture ran before: capture stays.
  ctl_.SetRecordingState(true);
  EXPECT_EQ(manager->StartRecordingDeviceTest(), 5);
  EXPECT_TRUE(ctl_.recording());
}

// ---- Playout test ---------------------------------------------------------------------------

TEST_F(AudioDeviceManagerTest, PlayoutTestPlaysTheFileAndRestoresPlayout) {
  const std::vector<std::string> ops = {"StartAudioPlayout", "StopAudioPlayout", "StartPlayingAudioFile",
                                        "StopPlayingAudioFile"};
  auto manager = Make(false);
  ctl_.SetNextFileId(7);
  EXPECT_EQ(manager->StartPlayoutDeviceTest(kWav), 0);
  EXPECT_TRUE(ctl_.playing());
  EXPECT_THAT(ctl_.playing_files(), ElementsAre(7));
  EXPECT_TRUE(LevelsFlowing(1));
  EXPECT_EQ(manager->StopPlayoutDeviceTest(), 0);
  EXPECT_FALSE(ctl_.playing());
  EXPECT_THAT(ctl_.playing_files(), IsEmpty());
  EXPECT_THAT(ctl_.CallsOf(ops),
              ElementsAre("StopAudioPlayout()", "StartAudioPlayout()",
                          std::string("StartPlayingAudioFile(") + kWav + ",1,1,48000,1.)",
                          "StopPlayingAudioFile(7)", "StopAudioPlayout()"));
  EXPECT_TRUE(LevelsStopped(1));

  // A second start ends the first file; the final stop closes playout.
  ctl_.ClearCalls();
  EXPECT_EQ(manager->StartPlayoutDeviceTest(kWav), 0);
  EXPECT_EQ(manager->StartPlayoutDeviceTest(kWav), 0);
  EXPECT_THAT(ctl_.playing_files(), ElementsAre(9));
  EXPECT_EQ(manager->StopPlayoutDeviceTest(), 0);
  EXPECT_FALSE(ctl_.playing());
  EXPECT_THAT(ctl_.playing_files(), IsEmpty());

  // Playout running before: left running.
  ctl_.SetPlayingState(true);
  ctl_.ClearCalls();
  EXPECT_EQ(manager->StartPlayoutDeviceTest(kWav), 0);
  EXPECT_EQ(manager->StartPlayoutDeviceTest(kWav), 0);
  EXPECT_EQ(manager->StopPlayoutDeviceTest(), 0);
  EXPECT_TRUE(ctl_.playing());
  EXPECT_EQ(ctl_.CallCount("StopAudioPlayout"), 0);
  EXPECT_EQ(ctl_.CallCount("StartAudioPlayout"), 0);
}

TEST_F(AudioDeviceManagerTest, PlayoutTestWithAFileThatDoesNotPlay) {
  auto manager = Make(false);
  ctl_.SetResult("StartPlayingAudioFile", -1);
  EXPECT_EQ(manager->StartPlayoutDeviceTest("/no/such/file.wav"), -1);
  // Playout started for the test keeps running; no levels, no error event.
  EXPECT_TRUE(ctl_.playing());
  EXPECT_TRUE(LevelsStopped(1));
  EXPECT_EQ(observer_.level_count(1), 0u);
  EXPECT_THAT(observer_.errors(), IsEmpty());
  // A retry that fails again still owns that playout.
  EXPECT_EQ(manager->StartPlayoutDeviceTest("/no/such/file.wav"), -1);
  EXPECT_TRUE(ctl_.playing());
  EXPECT_EQ(manager->StopPlayoutDeviceTest(), 0);
  EXPECT_FALSE(ctl_.playing());

  // A failed file, then a good one: the stop still closes the playout the
  // failed start opened.
  EXPECT_EQ(manager->StartPlayoutDeviceTest("/no/such/file.wav"), -1);
  ctl_.ClearResult("StartPlayingAudioFile");
  EXPECT_EQ(manager->StartPlayoutDeviceTest(kWav), 0);
  EXPECT_EQ(manager->StopPlayoutDeviceTest(), 0);
  EXPECT_FALSE(ctl_.playing());

  // Playout cannot start: its code.
  ctl_.SetResult("StartAudioPlayout", 3);
  EXPECT_EQ(manager->StartPlayoutDeviceTest(kWav), 3);
  EXPECT_EQ(ctl_.CallCount("StartPlayingAudioFile"), 4);
}

// ---- Capture and player ---------------------------------------------------------------------

TEST_F(AudioDeviceManagerTest, CaptureAndPlayerStartStop) {
  struct Kind {
    const char* name;
    std::function<int(RtcEngineAudioDeviceManagerImpl&)> start, stop;
    std::function<void(bool)> set_running;
    std::function<bool()> running;
    const char* device_start;
    const char* device_stop;
    int error_code;
    const char* error_text;
  };
  const Kind kinds[] = {
      {"StartAudioCapture", [](auto& m) { return m.StartAudioCapture(); },
       [](auto& m) { return m.StopAudioCapture(); }, [&](bool r) { ctl_.SetRecordingState(r); },
       [&] { return ctl_.recording(); }, "StartAudioRecording", "StopAudioRecording", 17040388,
       "failed to open audio record device or audio device occupied"},
      {"StartAudioPlayer", [](auto& m) { return m.StartAudioPlayer(); },
       [](auto& m) { return m.StopAudioPlayer(); }, [&](bool r) { ctl_.SetPlayingState(r); },
       [&] { return ctl_.playing(); }, "StartAudioPlayout", "StopAudioPlayout", 17040389,
       "failed to open audio play device or audio device occupied"},
  };
  for (const Kind& k : kinds) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (async ? " async" : " sync"));
      observer_.Clear();
      auto manager = Make(async);
      size_t reports = 0;
      auto settle = [&] {
        if (async) {
          ASSERT_TRUE(observer_.WaitForResults(++reports));
        }
      };
      k.set_running(false);
      ctl_.ClearCalls();
      EXPECT_EQ(k.start(*manager), 0);
      settle();
      EXPECT_TRUE(k.running());
      // Already running: 0 and no device call.
      EXPECT_EQ(k.start(*manager), 0);
      settle();
      EXPECT_EQ(ctl_.CallCount(k.device_start), 1);
      EXPECT_EQ(k.stop(*manager), 0);
      settle();
      EXPECT_FALSE(k.running());
      // Not running: 0 and no device call.
      EXPECT_EQ(k.stop(*manager), 0);
      settle();
      EXPECT_EQ(ctl_.CallCount(k.device_stop), 1);

      // A stop the device refuses answers its code.
      k.set_running(true);
      ctl_.SetResult(k.device_stop, 4);
      EXPECT_EQ(k.stop(*manager), async ? 0 : 4);
      settle();
      ctl_.ClearResult(k.device_stop);

      // A failed start: its code and one error event per call.
      k.set_running(false);
      ctl_.SetResult(k.device_start, -1);
      EXPECT_EQ(k.start(*manager), async ? 0 : -1);
      settle();
      EXPECT_EQ(k.start(*manager), async ? 0 : -1);
      settle();
      ctl_.ClearResult(k.device_start);
      const auto errors = observer_.errors();
      ASSERT_EQ(errors.size(), 2u);
      for (const auto& [code, text] : errors) {
        EXPECT_EQ(code, k.error_code);
        EXPECT_EQ(text, k.error_text);
      }
      if (async) {
        const auto results = observer_.results();
        ASSERT_EQ(results.size(), 7u);
        EXPECT_EQ(results[4].error, 4);
        EXPECT_EQ(results[5].error, -1);
        EXPECT_EQ(results[5].api, k.name);
        EXPECT_EQ(results[6].error, -1);
      }
      manager.reset();
    }
  }
}

}  // namespace
}  // namespace vela::rtc
