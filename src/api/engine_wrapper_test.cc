/*
 * Exercises RtcEngineWrapper against a mock engine, mostly by running one table of rows through
 * it. Each row supplies a call, the expectation it should meet on the engine, the result with an
 * engine, the result after the engine is gone, and the trace labels, so forwarding, teardown and
 * tracing are checked from the same data. WrapperTest binds a strict engine to a local wrapper;
 * one derived fixture adds a manual clock and a log sink, another adds mock sub-managers. The
 * remaining tests use promises to hold a call or a shutdown open at a known point and look at the
 * wrapper from another thread.
 */
#include "src/api/engine_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include "src/api/engine_printers.h"
#include "src/api/engine_wrapper_slot_table_test_support.h"
#include "src/api/engine_wrapper_test_support.h"

namespace vela::rtc {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;
using testing::MockAudioDeviceManager;
using testing::MockAudioMixingManager;
using testing::MockEngineCore;
using testing::MockRtmAgentClient;
using testing::MockRtmClient;
using testing::MockSubtitleManager;
using testing::MockVideoDeviceManager;
using testing::SlotOf;
using wrapper_test::AuthInfo;
using wrapper_test::FakeAddress;
using wrapper_test::g_video_frame;
using wrapper_test::Ptr;
using wrapper_test::SlotRow;

// The slot table (engine_wrapper_slot_table_test_support.h), in slot order.
std::vector<SlotRow> SlotTable() {
  // Joins the two halves into one list. The coverage test below collects the slot numbers in sets,
  // so it finds gaps and duplicates but does not check the order of the rows.
  std::vector<SlotRow> rows = wrapper_test::ChannelAndVideoSlotRows();
  for (SlotRow& row : wrapper_test::MediaAndGroupSlotRows()) rows.push_back(std::move(row));
  return rows;
}

// A wrapper of its own (outside the process-wide pool) with a strict mock
// engine; the test keeps a reference to the engine, so a call that reaches
// it after the release is reported rather than touching freed memory.
class WrapperTest : public ::testing::Test {
 protected:
  // Derived fixtures must run this first, since it creates the engine and binds it to the wrapper.
  void SetUp() override {
    base::SetConsoleSeverity(base::LogSeverity::kNone);
    // The engine arrives with its self reference set and its release calls permitted, so
    // destroying the wrapper needs no further expectations.
    engine_ = testing::MakeStrictMockEngine();
    wrapper_.SetEngine(engine_);
  }

  // Declared before `wrapper_` and therefore destroyed after it, so the mock is still there while
  // the wrapper is torn down.
  std::shared_ptr<MockEngineCore> engine_;
  RtcEngineWrapper wrapper_;
};

TEST_F(WrapperTest, SlotTableCoversEverySlotInDeclaredOrder) {
  std::set<int> slots;
  for (const SlotRow& row : SlotTable()) {
    EXPECT_EQ(row.actual_slot, row.slot) << row.name;
    // insert reports false in `second` for a number already present, which names the duplicate row
    // at once.
    EXPECT_TRUE(slots.insert(row.slot).second) << row.name;
  }
  std::set<int> all;
  // Slots 2 to 95 make 94 rows. Adding a method to the interface means adding a row and raising
  // this bound.
  for (int slot = 2; slot <= 95; ++slot) all.insert(slot);
  // Comparing whole sets catches a missing number as well as one outside the range.
  EXPECT_EQ(slots, all);
  // Two destructor entries come first.
  EXPECT_EQ(SlotOf(&RtcEngine::SetEngineEventListener), 2);
}

TEST_F(WrapperTest, EverySlotForwardsItsArgumentsAndReturnsTheEngineResult) {
  for (const SlotRow& row : SlotTable()) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(row.slot) + " " + row.name);
    // Sets the row's expectation before its call, as gMock requires.
    row.expect(*engine_);
    EXPECT_EQ(row.call(wrapper_), row.live);
    ::testing::Mock::VerifyAndClearExpectations(engine_.get());
    // Verifying the row also cleared the expectations that permit Shutdown and ResetSelfHandle.
    // They are put back here, since a strict mock would otherwise report the later release as an
    // unexpected call.
    engine_->AllowRelease();
  }
}

TEST_F(WrapperTest, AfterDestroyEverySlotAnswersItsGoneValueWithoutReachingTheEngine) {
  RtcEngine::Destroy(&wrapper_);
  EXPECT_EQ(engine_->shutdowns.load(), 1);
  // Null because the default action of ResetSelfHandle ran and broke the engine's cycle with
  // itself.
  EXPECT_EQ(engine_->self, nullptr);
  for (const SlotRow& row : SlotTable()) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(row.slot) + " " + row.name);
    // No row.expect here: with the strict engine still alive through `engine_`, a forwarded call
    // shows up as a failure instead of passing silently.
    EXPECT_EQ(row.call(wrapper_), row.gone);
  }
  // Not reached either: the strict engine would have reported any call.
  EXPECT_EQ(wrapper_.SetEngineEventListenerExt(nullptr), -1);
  EXPECT_EQ(wrapper_.GetPrivateInterface(), nullptr);
}

// Nanoseconds of the media engine's clock, moved by the tests. One clock
// for the whole process: the rate-limited call sites remember its times.
class ManualClock : public ::rtc::ClockInterface {
 public:
  // Milliseconds to nanoseconds. The starting value 1 << 40 is 1099511627776 ms, or about 1.1e18
  // ns, which leaves room below the int64_t limit of about 9.2e18.
  int64_t TimeNanos() const override { return now_ms_.load() * 1000000; }
  // Atomic, because calls on other threads may read the clock while a test moves it.
  void AdvanceMs(int64_t ms) { now_ms_ += ms; }

 private:
  std::atomic<int64_t> now_ms_{int64_t{1} << 40};  // beyond any time the real clock gave
};

// A static local, so time carries on from one test to the next. A fresh clock per test would start
// at 1 << 40 again, earlier than times already remembered by the rate-limited call sites, and
// their lines could be held back.
ManualClock& TestClock() {
  static ManualClock clock;
  return clock;
}

class WrapperTraceTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    // The previous clock is kept so that TearDown can put it back.
    previous_clock_ = ::rtc::SetClockForTesting(&clock_);
    // Moves 10000 ms on, past the 5000 ms window, so a line written by the previous test cannot
    // suppress the first one here.
    clock_.AdvanceMs(10000);
    // Added after the engine is bound, so the sink starts without lines from the base setup.
    base::AddLogSink(&sink_, base::LogSeverity::kInfo);
  }
  void TearDown() override {
    // The sink is a member of the fixture and must be unregistered before it is destroyed, or
    // logging would keep using a dead object.
    base::RemoveLogSink(&sink_);
    ::rtc::SetClockForTesting(previous_clock_);
  }

  // Messages of the trace lines written since the last Reset.
  std::vector<std::string> TraceLines() const {
    std::vector<std::string> lines;
    for (const base::LogRecord& record : sink_.records()) {
      // The common prefix "[trace " fits both the enter and the leave lines, so a traced call
      // counts as two.
      if (record.message.find("[trace ") != std::string::npos) lines.push_back(record.message);
    }
    return lines;
  }

  ManualClock& clock_ = TestClock();
  ::rtc::ClockInterface* previous_clock_ = nullptr;
  base::CapturingLogSink sink_;
};

TEST_F(WrapperTraceTest, EachTracedSlotWritesItsLabelsAndTheOthersWriteNothing) {
  // The prefix expected on traces of this wrapper: its address in square brackets.
  const std::string object = "[" + base::AddressText(&wrapper_) + "]";
  for (const SlotRow& row : SlotTable()) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(row.slot) + " " + row.name);
    row.expect(*engine_);
    clock_.AdvanceMs(10000);  // past the rate limit of the media-rate slots
    // Empties the sink right before the call, so what it holds afterwards belongs to this row.
    sink_.Reset();
    row.call(wrapper_);
    ::testing::Mock::VerifyAndClearExpectations(engine_.get());
    engine_->AllowRelease();
    std::vector<std::string> lines = TraceLines();
    if (!row.traced) {
      // The streamed part is evaluated only when the check fails, that is, when `lines` has an
      // element, so front() is valid there.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    // An ASSERT, because the code below indexes both lines.
    ASSERT_EQ(lines.size(), 2u);
    const std::string name = std::string("RtcEngine[API] ") + row.name;
    const std::string& enter = lines[0];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(enter.rfind(object + "[trace enter][0](", 0), 0u) << enter;
    // The header ends at the first ") ". Skipping those two characters leaves the message, which
    // must equal the name plus the labels exactly, with nothing after them.
    EXPECT_EQ(enter.substr(enter.find(") ") + 2), name + row.labels);
    const std::string& leave = lines[1];
    ASSERT_EQ(leave.rfind(object + "[trace leave][0](", 0), 0u) << leave;
    // ", elapse:" has 9 characters, so the comparison stops right before the measured time, which
    // varies.
    EXPECT_EQ(leave.substr(leave.find(") ") + 2, name.size() + 9), name + ", elapse:");
  }
}

TEST_F(WrapperTraceTest, PushedVideoFramesAreTracedOncePerFiveSecondsAndAllForwarded) {
  EXPECT_CALL(*engine_, PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackCamera))
      .Times(4)
      .WillRepeatedly(Return(0));
  clock_.AdvanceMs(10000);
  sink_.Reset();
  wrapper_.PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackCamera);  // traced
  clock_.AdvanceMs(1000);
  wrapper_.PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackCamera);
  // Brings the time since the traced push to 1000 + 3999 = 4999 ms, one short of the limit. The
  // next step of 1 ms reaches 5000, so the boundary itself counts as expired.
  clock_.AdvanceMs(3999);
  wrapper_.PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackCamera);
  clock_.AdvanceMs(1);
  wrapper_.PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackCamera);  // 5000 ms later: traced
  // Two of the four pushes are traced, with an enter and a leave line each. The Times(4) above
  // checks separately that the engine got them all.
  EXPECT_EQ(TraceLines().size(), 4u);
}

TEST_F(WrapperTraceTest, ExtensionListenerRegistrationIsTracedAndForwarded) {
  auto* listener = FakeAddress<RtcEngineEventListenerExt>(0x2460);
  EXPECT_CALL(*engine_, SetEngineEventListenerExt(listener)).WillOnce(Return(0));
  EXPECT_EQ(wrapper_.SetEngineEventListenerExt(listener), 0);
  std::vector<std::string> lines = TraceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(") RtcEngine[API] SetEngineEventListenerExt, listener:" + Ptr(listener)),
            std::string::npos)
      << lines[0];
}

TEST_F(WrapperTraceTest, DestroyAndCreateTraceNoObject) {
  RtcEngine::Destroy(nullptr);
  std::vector<std::string> lines = TraceLines();
  ASSERT_EQ(lines.size(), 2u);
  // The line begins directly with the trace tag. Destroy is static, so no object address comes
  // before it.
  EXPECT_EQ(lines[0].rfind("[trace enter][0](", 0), 0u) << lines[0];
  // A null instance is printed as 0.
  EXPECT_EQ(lines[0].substr(lines[0].find(") ") + 2), "RtcEngine[API] Destroy, instance:0");
  sink_.Reset();
  RtcEngine::Destroy(&wrapper_);
  lines = TraceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(lines[0].find(") ") + 2), "RtcEngine[API] Destroy, instance:" + Ptr(&wrapper_));
}

// A blocking call holds the lock; a second call's enter line is already
// written while it waits for the lock.
TEST_F(WrapperTraceTest, EnterLineIsWrittenBeforeWaitingForTheLock) {
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  // Signals that the engine has been entered and then stays there, which keeps the wrapper's lock
  // taken until the test releases it.
  EXPECT_CALL(*engine_, LeaveChannel()).WillOnce(Invoke([&] {
    inside.set_value();
    released.wait();
    return 0;
  }));
  EXPECT_CALL(*engine_, MuteLocalAudio(true)).WillOnce(Return(0));
  std::thread leaver([&] { wrapper_.LeaveChannel(); });
  // Without this wait the second thread could get the lock first, and its leave line would appear
  // too early.
  inside.get_future().wait();
  std::thread muter([&] { wrapper_.MuteLocalAudio(true); });
  EXPECT_TRUE(sink_.WaitFor("RtcEngine[API] MuteLocalAudio, mute:1", 5000));
  // The missing leave line shows that the second call is still waiting for the lock.
  EXPECT_FALSE(sink_.Contains("RtcEngine[API] MuteLocalAudio, elapse:"));
  // Must come before the joins, as the first thread cannot return from the engine until then.
  release.set_value();
  leaver.join();
  muter.join();
  EXPECT_TRUE(sink_.Contains("RtcEngine[API] MuteLocalAudio, elapse:"));
}

// ---------------------------------------------------------------------------
// Sub-manager wrappers as the engine hands them out.

class SubManagerTest : public WrapperTest {
 protected:
  // Nice mocks, so calls without an expectation are ignored. As members of the derived fixture
  // they are destroyed before `wrapper_`, so the tests here destroy the engine while these objects
  // still exist.
  NiceMock<MockAudioDeviceManager> adm_;
  NiceMock<MockVideoDeviceManager> vdm_;
  NiceMock<MockAudioMixingManager> mixing_;
  NiceMock<MockSubtitleManager> subtitles_;
  NiceMock<MockRtmClient> rtm_;
  NiceMock<MockRtmAgentClient> agent_;
};

TEST_F(SubManagerTest, GettersHandOutTheSameWrappersBeforeAndAfterTheEngine) {
  // WillRepeatedly, because a getter may ask the engine again on each fetch.
  EXPECT_CALL(*engine_, GetAudioDeviceManager()).WillRepeatedly(Return(&adm_));
  EXPECT_CALL(*engine_, GetVideoDeviceManager()).WillRepeatedly(Return(&vdm_));
  EXPECT_CALL(*engine_, GetAudioMixingManager()).WillRepeatedly(Return(&mixing_));
  EXPECT_CALL(*engine_, GetSubtitleManager()).WillRepeatedly(Return(&subtitles_));
  EXPECT_CALL(*engine_, GetRtmClient()).WillRepeatedly(Return(&rtm_));
  RtcEngineAudioDeviceManager* adm = wrapper_.GetAudioDeviceManager();
  RtcEngineVideoDeviceManager* vdm = wrapper_.GetVideoDeviceManager();
  RtcEngineAudioMixingManager* mixing = wrapper_.GetAudioMixingManager();
  RtcEngineSubtitleManager* subtitles = wrapper_.GetSubtitleManager();
  RtmClient* rtm = wrapper_.GetRtmClient();
  EXPECT_EQ(wrapper_.GetAudioDeviceManager(), adm);

  // The managers return different numbers, 5 to 9 and 90000, so a call that reached the wrong
  // object would be visible.
  EXPECT_CALL(adm_, SetPlayoutDeviceVolume(80)).WillOnce(Return(5));
  // StrEq compares the text. A bare literal would compare the addresses of C strings.
  EXPECT_CALL(vdm_, SetCurrentCameraID(StrEq("0"))).WillOnce(Return(6));
  EXPECT_CALL(mixing_, GetAudioMixingDuration(3)).WillOnce(Return(int64_t{90000}));
  EXPECT_CALL(subtitles_, EnableSubtitle(true)).WillOnce(Return(8));
  EXPECT_CALL(rtm_, JoinSession(String("s-1"))).WillOnce(Return(9));
  EXPECT_EQ(adm->SetPlayoutDeviceVolume(80), 5);
  EXPECT_EQ(vdm->SetCurrentCameraID("0"), 6);
  EXPECT_EQ(mixing->GetAudioMixingDuration(3), 90000);
  EXPECT_EQ(subtitles->EnableSubtitle(true), 8);
  EXPECT_EQ(rtm->JoinSession(String("s-1")), 9);

  RtcEngine::Destroy(&wrapper_);
  ::testing::Mock::VerifyAndClearExpectations(&adm_);
  // The engine's objects are not reached any more.
  EXPECT_CALL(adm_, SetPlayoutDeviceVolume(_)).Times(0);
  // gMock tries the newest matching expectation first, so the Times(0) ones take precedence over
  // those already met above.
  EXPECT_CALL(vdm_, GetCurrentCameraName()).Times(0);
  EXPECT_CALL(mixing_, GetAudioMixingDuration(_)).Times(0);
  EXPECT_CALL(subtitles_, EnableSubtitle(_)).Times(0);
  EXPECT_CALL(rtm_, JoinSession(_)).Times(0);
  // The pointers the application holds stay the same after the engine is gone. What changes is
  // that they no longer have a target.
  EXPECT_EQ(wrapper_.GetAudioDeviceManager(), adm);
  EXPECT_EQ(wrapper_.GetVideoDeviceManager(), vdm);
  EXPECT_EQ(wrapper_.GetAudioMixingManager(), mixing);
  EXPECT_EQ(wrapper_.GetSubtitleManager(), subtitles);
  EXPECT_EQ(wrapper_.GetRtmClient(), rtm);
  EXPECT_EQ(adm->SetPlayoutDeviceVolume(80), -1);
  EXPECT_STREQ(vdm->GetCurrentCameraName().c_str(), "");
  EXPECT_EQ(mixing->GetAudioMixingDuration(3), -1);
  EXPECT_EQ(subtitles->EnableSubtitle(true), -1);
  EXPECT_EQ(rtm->JoinSession(String("s-1")), RtmResultFailed);
}

TEST_F(SubManagerTest, ANewEngineIsReachedOnlyAfterTheManagerIsFetchedAgain) {
  EXPECT_CALL(*engine_, GetAudioDeviceManager()).WillRepeatedly(Return(&adm_));
  RtcEngineAudioDeviceManager* adm = wrapper_.GetAudioDeviceManager();
  RtcEngine::Destroy(&wrapper_);

  std::shared_ptr<MockEngineCore> next = testing::MakeNiceMockEngine();
  NiceMock<MockAudioDeviceManager> next_adm;
  EXPECT_CALL(*next, GetAudioDeviceManager()).WillRepeatedly(Return(&next_adm));
  wrapper_.SetEngine(next);
  // WillOnce allows a single call, so the attempt below that should answer -1 would also be caught
  // if it got through.
  EXPECT_CALL(next_adm, StartAudioCapture()).WillOnce(Return(4));
  EXPECT_EQ(adm->StartAudioCapture(), -1);  // not fetched from the new engine yet
  // The getter is what binds: it returns the same wrapper but points it at the new engine's
  // manager, after which the old pointer works again.
  EXPECT_EQ(wrapper_.GetAudioDeviceManager(), adm);
  EXPECT_EQ(adm->StartAudioCapture(), 4);
  RtcEngine::Destroy(&wrapper_);
}

TEST_F(SubManagerTest, AgentClientIsBoundByItsGetterAndUnboundWithTheMessagingClient) {
  EXPECT_CALL(*engine_, GetRtmClient()).WillRepeatedly(Return(&rtm_));
  EXPECT_CALL(rtm_, GetAgentClient()).WillRepeatedly(Return(&agent_));
  RtmClient* rtm = wrapper_.GetRtmClient();
  RtmAgentClient* agent = rtm->GetAgentClient();
  ASSERT_NE(agent, nullptr);
  // The application gets a wrapper and not the engine's own object, which could disappear while
  // the pointer is still in use.
  EXPECT_NE(agent, static_cast<RtmAgentClient*>(&agent_));
  EXPECT_CALL(agent_, SendInterrupt(String("s"), String("bot"))).WillOnce(Return(0));
  EXPECT_EQ(agent->SendInterrupt(String("s"), String("bot")), 0);
  // Fetching the messaging client again unbinds the agent client until its
  // own getter runs.
  wrapper_.GetRtmClient();
  // The earlier WillOnce is used up, so reaching the mock here would be reported as well.
  EXPECT_EQ(agent->SendInterrupt(String("s"), String("bot")), -1);
  EXPECT_EQ(rtm->GetAgentClient(), agent);
  RtcEngine::Destroy(&wrapper_);
  EXPECT_CALL(agent_, SendPushToTalk(_, _, _)).Times(0);
  EXPECT_EQ(agent->SendPushToTalk(String("s"), String("bot"), RtmAgentPushToTalkStart), -1);
  // With the engine gone the getter still returns the wrapper but has nothing to bind it to, so
  // the call below fails again.
  EXPECT_EQ(rtm->GetAgentClient(), agent);
  EXPECT_EQ(agent->SendPushToTalk(String("s"), String("bot"), RtmAgentPushToTalkStart), -1);
}

TEST_F(WrapperTest, PrivateInterfaceIsHandedOutWhileTheEngineLives) {
  void* private_interface = FakeAddress<void>(0x8880);
  // WillOnce also covers the second fetch: after Destroy the answer must come from the wrapper
  // without asking the engine.
  EXPECT_CALL(*engine_, GetPrivateInterface()).WillOnce(Return(private_interface));
  EXPECT_EQ(wrapper_.GetPrivateInterface(), private_interface);
  RtcEngine::Destroy(&wrapper_);
  EXPECT_EQ(wrapper_.GetPrivateInterface(), nullptr);
}

TEST_F(WrapperTest, DestroyTwiceReleasesOnceAndKeepsTheReleaseTime) {
  RtcEngine::Destroy(&wrapper_);
  int64_t released_at = wrapper_.ReleaseTimeMs();
  uint64_t order = wrapper_.ReleaseOrder();
  EXPECT_GT(released_at, 0);
  EXPECT_GT(order, 0u);
  RtcEngine::Destroy(&wrapper_);
  EXPECT_EQ(engine_->shutdowns.load(), 1);
  // The time and the order recorded by the first release stay as they were, so destroying again
  // does not make the wrapper look more recently released.
  EXPECT_EQ(wrapper_.ReleaseTimeMs(), released_at);
  EXPECT_EQ(wrapper_.ReleaseOrder(), order);
  EXPECT_TRUE(wrapper_.IsFree());
}

// While the engine shuts down, calls see no engine at once instead of
// waiting for the shutdown, and the engine is gone when Destroy returns.
TEST_F(WrapperTest, CallsDuringShutdownAnswerTheGoneValueWithoutWaiting) {
  std::promise<void> shutting_down, finish;
  std::shared_future<void> finished = finish.get_future().share();
  ::testing::Mock::VerifyAndClearExpectations(engine_.get());
  // Replaces the counting action, so `shutdowns` stays 0 in this test. The shutdown blocks until
  // the test sets `finish`.
  EXPECT_CALL(*engine_, Shutdown()).WillOnce(Invoke([&] {
    shutting_down.set_value();
    finished.wait();
  }));
  // A raw pointer, since `engine_` is reset before the action runs and a shared copy inside the
  // action would keep the mock alive.
  MockEngineCore* engine = engine_.get();
  EXPECT_CALL(*engine_, ResetSelfHandle()).WillOnce(Invoke([engine] { engine->self.reset(); }));
  std::weak_ptr<MockEngineCore> weak = engine_;
  std::thread destroyer([&] { RtcEngine::Destroy(&wrapper_); });
  shutting_down.get_future().wait();
  EXPECT_FALSE(wrapper_.IsFree());  // the pool must not hand it out yet
  // `finish` is set further down by this same thread, so a call that waited for the shutdown would
  // hang the test here.
  EXPECT_EQ(wrapper_.JoinChannel(AuthInfo(), "bob"), -1);
  EXPECT_FALSE(wrapper_.IsInCall());
  EXPECT_EQ(static_cast<int>(wrapper_.GetCurrentConnectionStatus()), 1);
  // Drops the test's reference while the shutdown is still blocked, so the last one is released on
  // the destroying thread.
  engine_.reset();
  finish.set_value();
  destroyer.join();
  EXPECT_TRUE(weak.expired());  // deleted by the destroying thread
  EXPECT_TRUE(wrapper_.IsFree());
}

}  // namespace
}  // namespace vela::rtc
