// The audio mixing manager, messaging client and agent client wrappers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/api/engine_wrapper_audio_mixing.h"
#include "src/api/engine_wrapper_rtm.h"
#include "src/api/engine_wrapper_sub_manager_test_support.h"

namespace vela::rtc {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrictMock;
using testing::MockAudioMixingManager;
using testing::MockRtmAgentClient;
using testing::MockRtmClient;
using testing::SlotOf;

// ---------------------------------------------------------------------------
// Audio mixing.

using Mix = RtcEngineAudioMixingManager;

// One row per method, holding everything the loop in the test needs. `slot` is the expected
// position, written by hand, while `actual_slot` is computed from the member pointer, so moving a
// method in the interface makes the two differ. Both function pointers take lambdas without
// captures, so a row carries its arguments inside its code.
struct MixRow {
  int slot;
  int actual_slot;
  const char* name;
  int64_t (*call)(Mix&);
  void (*expect)(MockAudioMixingManager&);  // answers 11
};

// `call_args` comes with its own parentheses, so its commas stay within one macro argument and it
// can be pasted straight after the method name. The trailing arguments become the matchers. MIX(9,
// SetAudioMixingVolume, (3, 70), 3, 70) thus calls m.SetAudioMixingVolume(3, 70) and expects
// SetAudioMixingVolume(3, 70). A row whose call needs statements first cannot use the macro.
#define MIX(n, Method, call_args, ...)                                                                   \
  {                                                                                                       \
    n, SlotOf(&Mix::Method), #Method, [](Mix& m) -> int64_t { return m.Method call_args; },               \
        [](MockAudioMixingManager& m) { EXPECT_CALL(m, Method(__VA_ARGS__)).WillOnce(Return(11)); } \
  }

// Slots count from 0 here, whereas the first methods of the messaging interfaces below sit at 2.
// The position argument of row 8, 1 << 40, does not fit in 32 bits: narrowing it on the way
// through would give 0 and miss the matcher.
std::vector<MixRow> MixTable() {
  return {
      MIX(0, CreateAudioMixing, (3, String("/tmp/a.mp3")), 3, String("/tmp/a.mp3")),
      MIX(1, DestroyAudioMixing, (3), 3),
      {2, SlotOf(&Mix::StartAudioMixing), "StartAudioMixing",
       [](Mix& m) -> int64_t {
         // Written out by hand because the config has to be filled in before the call. The fields
         // get distinct values, so a swap of `cycles` and `startPosMs` would be noticed.
         RtcEngineAudioMixingConfig config;
         config.publish = true;
         config.cycles = 2;
         config.startPosMs = 1500;
         return m.StartAudioMixing(3, config);
       },
       [](MockAudioMixingManager& m) {
         // Field matchers look at the three named members and ignore the rest of the config, so a
         // member added to the struct is not covered until it is matched here too.
         EXPECT_CALL(m, StartAudioMixing(3, AllOf(Field(&RtcEngineAudioMixingConfig::publish, true),
                                                  Field(&RtcEngineAudioMixingConfig::cycles, 2),
                                                  Field(&RtcEngineAudioMixingConfig::startPosMs, 1500))))
             .WillOnce(Return(11));
       }},
      MIX(3, StopAudioMixing, (3), 3),
      MIX(4, PauseAudioMixing, (3), 3),
      MIX(5, ResumeAudioMixing, (3), 3),
      MIX(6, GetAudioMixingDuration, (3), 3),
      MIX(7, GetAudioMixingCurrentPosition, (3), 3),
      MIX(8, SetAudioMixingPosition, (3, int64_t{1} << 40), 3, int64_t{1} << 40),
      MIX(9, SetAudioMixingVolume, (3, 70), 3, 70),
      MIX(10, GetAudioMixingVolume, (3), 3),
      MIX(11, SetAudioMixingPublishVolume, (3, 60), 3, 60),
      MIX(12, GetAudioMixingPublishVolume, (3), 3),
      MIX(13, SetAudioMixingPlayoutVolume, (3, 50), 3, 50),
      MIX(14, GetAudioMixingPlayoutVolume, (3), 3),
  };
}

#undef MIX

// Each row runs twice against one wrapper: first unbound, expecting -1, then bound, expecting the
// mock's 11. Since 11 differs from -1, an answer made up by the wrapper cannot pass for a
// forwarded one.
TEST(AudioMixingManagerWrapperTest, ForwardsEveryMethodInSlotOrderOrAnswersMinusOne) {
  std::recursive_mutex mutex;
  StrictMock<MockAudioMixingManager> impl;
  RtcEngineAudioMixingManagerWrapper wrapper(nullptr, &mutex);
  std::set<int> slots;
  for (const MixRow& row : MixTable()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual_slot, row.slot);
    slots.insert(row.slot);
    EXPECT_EQ(row.call(wrapper), -1);  // no target: the strict mock is not reached
    wrapper.SetImpl(&impl);
    // The expectation is set after the unbound call. Set earlier, a call wrongly forwarded while
    // unbound could use it up.
    row.expect(impl);
    EXPECT_EQ(row.call(wrapper), 11);
    wrapper.SetImpl(nullptr);
  }
  // A set drops duplicates, so two rows with the same number would leave 14 entries and fail.
  EXPECT_EQ(slots.size(), 15u);
}

// ---------------------------------------------------------------------------
// Messaging client and agent client.

TEST(RtmClientWrapperTest, SlotOrderOfTheMessagingInterfaces) {
  // The numbers follow declaration order. Inserting or reordering a virtual method shifts those
  // after it, which would break callers built against the old table.
  EXPECT_EQ(SlotOf(&RtmClient::GetAgentClient), 2);
  EXPECT_EQ(SlotOf(&RtmClient::SetListener), 3);
  EXPECT_EQ(SlotOf(&RtmClient::JoinSession), 4);
  EXPECT_EQ(SlotOf(&RtmClient::LeaveSession), 5);
  EXPECT_EQ(SlotOf(&RtmClient::CloseSession), 6);
  EXPECT_EQ(SlotOf(&RtmClient::SetSessionProperty), 7);
  EXPECT_EQ(SlotOf(&RtmClient::SendData), 8);
  EXPECT_EQ(SlotOf(&RtmClient::BroadcastData), 9);
  // The agent interface has a table of its own, so its count starts again at 2.
  EXPECT_EQ(SlotOf(&RtmAgentClient::SetListener), 2);
  EXPECT_EQ(SlotOf(&RtmAgentClient::SendGreetingReady), 3);
  EXPECT_EQ(SlotOf(&RtmAgentClient::SendInterrupt), 4);
  EXPECT_EQ(SlotOf(&RtmAgentClient::SendPushToTalk), 5);
}

TEST(RtmClientWrapperTest, ForwardsWhileBoundAndAnswersMinusOneOtherwise) {
  std::recursive_mutex mutex;
  StrictMock<MockRtmClient> impl;
  RtmClientWrapper wrapper(nullptr, &mutex);
  // The buffer contains zero bytes on purpose to the size: code that treated it as a C string
  // would stop at length 0, while sizeof gives 4.
  const uint8_t bytes[] = {0, 1, 0, 2};
  RtmData data;
  data.data = bytes;
  data.size = sizeof(bytes);
  SessionPropertyData property;
  property.action = 2;
  property.key = "topic";
  property.value = "news";
  // A made-up address that is compared but never dereferenced.
  auto* listener = reinterpret_cast<RtmEventListener*>(0x6660);

  // Takes the interface type, so the same calls can run against the wrapper in both states.
  // SetListener returns nothing and adds no entry, which leaves six results in call order.
  auto call_all = [&](RtmClient& c) {
    std::vector<int> results;
    c.SetListener(listener);
    results.push_back(c.JoinSession(String("s-1")));
    results.push_back(c.LeaveSession(String("s-1")));
    results.push_back(c.CloseSession(String("s-1")));
    results.push_back(c.SetSessionProperty(String("s-1"), property));
    results.push_back(c.SendData(String("s-1"), String("u-2"), data));
    results.push_back(c.BroadcastData(String("s-1"), data));
    return results;
  };
  const int f = RtmResultFailed;
  // There are no expectations on the mock yet, and it is not bound, so these six failures come
  // from the wrapper alone.
  EXPECT_EQ(call_all(wrapper), (std::vector<int>{f, f, f, f, f, f}));

  wrapper.SetImpl(&impl);
  EXPECT_CALL(impl, SetListener(listener));
  // Neighbouring calls return different codes, so a wrapper that sent one method to another or
  // replaced the result would break the vector compared below.
  EXPECT_CALL(impl, JoinSession(String("s-1"))).WillOnce(Return(RtmResultOk));
  EXPECT_CALL(impl, LeaveSession(String("s-1"))).WillOnce(Return(RtmResultNoSession));
  EXPECT_CALL(impl, CloseSession(String("s-1"))).WillOnce(Return(RtmResultNotReady));
  EXPECT_CALL(impl, SetSessionProperty(String("s-1"), AllOf(Field(&SessionPropertyData::action, 2),
                                                             Field(&SessionPropertyData::key, String("topic")),
                                                             Field(&SessionPropertyData::value, String("news")))))
      .WillOnce(Return(RtmResultOk));
  // Matching `data` against `bytes` compares the pointers, not the contents: the caller's buffer
  // must be passed on, not a copy of it.
  EXPECT_CALL(impl, SendData(String("s-1"), String("u-2"),
                             AllOf(Field(&RtmData::data, bytes), Field(&RtmData::size, 4u))))
      .WillOnce(Return(RtmResultRateLimited));
  EXPECT_CALL(impl, BroadcastData(String("s-1"), Field(&RtmData::data, bytes))).WillOnce(Return(RtmResultMessageTooLarge));
  EXPECT_EQ(call_all(wrapper), (std::vector<int>{RtmResultOk, RtmResultNoSession, RtmResultNotReady, RtmResultOk,
                                                RtmResultRateLimited, RtmResultMessageTooLarge}));
}

TEST(RtmClientWrapperTest, ListenerRegistrationRunsWithoutTheSharedLockAndKeepsTheOwnerAlive) {
  std::recursive_mutex mutex;
  RtmClientWrapper wrapper(nullptr, &mutex);
  auto owner = std::make_shared<StrictMock<MockRtmClient>>();
  // Observes the mock's lifetime without extending it.
  std::weak_ptr<MockRtmClient> weak = owner;
  wrapper.SetImpl(owner.get(), owner);
  bool lock_free = false;
  // Set while `owner` still points to the mock, because the test gives up its own reference before
  // it makes the call.
  EXPECT_CALL(*owner, SetListener(nullptr)).WillOnce(Invoke([&](RtmEventListener*) {
    // Another thread unbinds the client meanwhile: the client stays alive
    // until the registration returns.
    std::thread other([&] {
      // The probe needs a second thread. The mutex is recursive, so try_lock on the registering
      // thread would succeed even if that thread already held it.
      lock_free = mutex.try_lock();
      if (lock_free) mutex.unlock();
      wrapper.SetImpl(nullptr);
    });
    // Joining inside the action makes sure the unbinding has finished before the lifetime is
    // checked, while the registration is still in progress.
    other.join();
    EXPECT_FALSE(weak.expired());
  }));
  MockRtmClient* raw = owner.get();
  owner.reset();
  EXPECT_FALSE(weak.expired());  // the wrapper shares it
  wrapper.SetListener(nullptr);
  EXPECT_TRUE(lock_free);
  // The test and the wrapper have both let go by now, so the reference held for the running call
  // was the last one and its end deletes the mock.
  EXPECT_TRUE(weak.expired());
  (void)raw;
}

TEST(RtmAgentClientWrapperTest, ForwardsWhileBoundAndAnswersMinusOneOtherwise) {
  std::recursive_mutex mutex;
  StrictMock<MockRtmAgentClient> impl;
  RtmAgentClientWrapper wrapper(nullptr, &mutex);
  auto* listener = reinterpret_cast<RtmAgentEventListener*>(0x7770);
  // This listener is not remembered for later: binding the strict mock below, before SetListener
  // is expected on it, would report a replayed registration.
  wrapper.SetListener(listener);  // unbound: nothing
  EXPECT_EQ(wrapper.SendGreetingReady(String("s"), String("bot")), -1);
  EXPECT_EQ(wrapper.SendInterrupt(String("s"), String("bot")), -1);
  EXPECT_EQ(wrapper.SendPushToTalk(String("s"), String("bot"), RtmAgentPushToTalkCancel), -1);
  wrapper.SetImpl(&impl);
  EXPECT_CALL(impl, SetListener(listener));
  EXPECT_CALL(impl, SendGreetingReady(String("s"), String("bot"))).WillOnce(Return(0));
  // The results -9 and -3 differ from the unbound answer -1, so they can only have come from the
  // mock.
  EXPECT_CALL(impl, SendInterrupt(String("s"), String("bot"))).WillOnce(Return(-9));
  EXPECT_CALL(impl, SendPushToTalk(String("s"), String("bot"), RtmAgentPushToTalkCancel)).WillOnce(Return(-3));
  wrapper.SetListener(listener);
  EXPECT_EQ(wrapper.SendGreetingReady(String("s"), String("bot")), 0);
  EXPECT_EQ(wrapper.SendInterrupt(String("s"), String("bot")), -9);
  EXPECT_EQ(wrapper.SendPushToTalk(String("s"), String("bot"), RtmAgentPushToTalkCancel), -3);
}

}  // namespace
}  // namespace vela::rtc
