#include "src/publish/engine_mixed_audio.h"

// First: it lets qualified lookups through vela::rtc reach ::rtc.
#include "media_engine/rtc_base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/streams/stream.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/dispatcher/event_dispatcher_test_util.h"
#include "src/publish/engine_audio_controls.h"
#include "src/publish/engine_remote_manager.h"
#include "src/publish/engine_subscription_registry.h"
#include "src/publish/publish_test_fakes.h"
#include "testing/common/log_lines.h"

namespace vela::rtc {
namespace {

constexpr char kCommon[] = "room-1-common";
constexpr char kGroupMix[] = "group-7-mix";

std::string AudioState(int old_state, int new_state) {
  return test::Call("OnAudioSubscribeStateChanged", "", old_state, new_state, 0, "room-1");
}

class EngineMixedAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEngineRemoteClockForTesting([] { return int64_t{1000}; });
    host_->remote_manager = remote_;
    host_->conference_client = client_;
    host_->private_interface = std::make_shared<RecordingPrivateInterface>(log_);
    dispatcher_->SetEventListener(&listener_);
    host_->dispatcher = dispatcher_;
  }
  void TearDown() override {
    remote_->Stop();
    client_->sdk().Drain();
    dispatcher_->Stop();
    SetEngineRemoteClockForTesting(nullptr);
  }

  // A mixed stream in the conference's list; `common` also makes it the
  // stream remembered at join.
  std::shared_ptr<PublishTestStream> AddMix(const std::string& id, bool common) {
    auto stream = PublishTestStream::Mixed(id, "mcu");
    host_->AddStream(stream, id);
    if (common) {
      std::lock_guard<std::mutex> lock(host_->mutex);
      host_->common_mixed_stream = stream;
    }
    streams_.push_back(stream);
    return stream;
  }
  // The engine's end of a stream: gone from the list and the registry.
  void EndStream(const std::string& id) {
    host_->RemoveStream(id);
    subscriptions_->Erase(id);
  }

  // The wish (as the subscribe API records it) and one request.
  void Request(bool want, const std::string& source = kChannelAudioUser) {
    remote_->SetChannelAudioRequest(want, source);
    mixed_->SubscribeMcuAudio(false);
    Settle();
  }

  // Runs everything queued: tasks, conference answers, callbacks.
  void Settle() {
    for (int i = 0; i < 6; ++i) {
      remote_->Flush();
      client_->sdk().Drain();
    }
    remote_->Flush();
    dispatcher_->OnStatisticsLog(RTC_FROM_HERE, "mark");
    const size_t marks = ++marks_;
    for (int i = 0; i < 500; ++i) {
      size_t seen = 0;
      for (const auto& entry : journal_.entries())
        seen += entry == "OnStatisticsLog(mark)";
      if (seen >= marks)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "callbacks did not arrive";
  }

  // Callbacks so far (without the settle marks), then forgotten.
  std::vector<std::string> TakeEvents() {
    std::vector<std::string> out;
    for (const auto& entry : journal_.entries())
      if (entry != "OnStatisticsLog(mark)")
        out.push_back(entry);
    journal_.Clear();
    marks_ = 0;
    return out;
  }

  EngineRemoteUser ChannelAudio() const { return remote_->GetChannelAudioUser(); }

  // Subscribed to the common mix, callbacks and log forgotten.
  void SubscribeCommon() {
    AddMix(kCommon, true);
    Request(true);
    ASSERT_TRUE(ChannelAudio().audio.subscribed);
    TakeEvents();
    log_->Clear();
  }

  std::shared_ptr<PublishCallLog> log_ = std::make_shared<PublishCallLog>();
  std::shared_ptr<FakePublishHost> host_ = std::make_shared<FakePublishHost>(log_);
  std::shared_ptr<EngineRemoteManager> remote_ = std::make_shared<EngineRemoteManager>();
  std::shared_ptr<FakeSubscribeClient> client_ = std::make_shared<FakeSubscribeClient>(log_);
  std::shared_ptr<EngineSubscriptionRegistry> subscriptions_ = std::make_shared<EngineSubscriptionRegistry>();
  std::shared_ptr<EngineAudioControls> audio_ = std::make_shared<EngineAudioControls>(host_);
  std::shared_ptr<EngineMixedAudio> mixed_ =
      std::make_shared<EngineMixedAudio>(host_, subscriptions_, audio_, /*merge_delay_ms=*/5);
  std::shared_ptr<EventDispatcher> dispatcher_ = std::make_shared<EventDispatcher>();
  test::Journal journal_;
  test::RecordingEventListener listener_{&journal_};
  size_t marks_ = 0;
  std::vector<std::shared_ptr<PublishTestStream>> streams_;
  vela::testing::LineRecorder lines_;
};

// Every (want, wanted state, old state): at most one transition, reported
// with the channel-audio record's empty user id.
TEST_F(EngineMixedAudioTest, StateMachineMakesAtMostOneTransition) {
  struct Case {
    bool want;
    int wanted;
    int old_state;
    int new_state;
  };
  const Case kCases[] = {
      {true, 2, 0, 2},  {true, 2, 1, 2},  {true, 2, 2, 2},  {true, 2, 3, 3},
      {false, 2, 0, 0}, {false, 2, 1, 1}, {false, 2, 3, 3},
      {true, 3, 2, 3},  {true, 3, 0, 0},  {true, 3, 1, 1},  {false, 3, 2, 2},
      {false, 1, 3, 1}, {true, 1, 2, 1},  {true, 1, 3, 3},  {true, 1, 0, 0},
      {false, 1, 2, 2}, {false, 1, 0, 0}, {true, 7, 2, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "want " << c.want << ", wanted " << c.wanted << ", old " << c.old_state);
    EngineRemoteUser record = ChannelAudio();
    record.audio.state = c.old_state;
    record.audio.state_time_ms = 400;
    record.audio.pending_tasks = 2;
    remote_->UpdateChannelAudioUser(record);
    remote_->Post(RTC_FROM_HERE, [&] { mixed_->HandleSubscribeMcuAudioState(c.want, c.wanted); });
    Settle();
    EXPECT_EQ(ChannelAudio().audio.state, c.new_state);
    EXPECT_EQ(ChannelAudio().audio.pending_tasks, 2) << "a state write-back keeps the record's other fields";
    std::vector<std::string> expected;
    if (c.new_state != c.old_state)
      expected.push_back(test::Call("OnAudioSubscribeStateChanged", "", c.old_state, c.new_state,
                                    c.old_state == 0 ? 0 : 600, "room-1"));
    EXPECT_EQ(TakeEvents(), expected);
  }
}

// The common mix of the join: subscribed audio-only, 0 -> 2 -> 3, playout on,
// remembered in the record and the subscription registry.
TEST_F(EngineMixedAudioTest, SubscribesTheCommonMixOfTheJoin) {
  AddMix("other-mix", false);
  AddMix(kCommon, true);
  Request(true);

  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{AudioState(0, 2), AudioState(2, 3)}));
  const auto requests = client_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, kCommon);
  EXPECT_FALSE(requests[0].second.audio.disabled);
  EXPECT_TRUE(requests[0].second.audio.codecs.empty());
  EXPECT_TRUE(requests[0].second.video.disabled);
  EXPECT_NE(subscriptions_->Get(kCommon), nullptr);
  const EngineRemoteUser record = ChannelAudio();
  EXPECT_TRUE(record.audio.subscribed);
  EXPECT_EQ(record.audio.subscribed_source, kCommon);
  EXPECT_FALSE(record.audio.task_running);
  EXPECT_EQ(record.audio.pending_tasks, 0);
  EXPECT_TRUE(audio_->playout_started());
  EXPECT_EQ(log_->With("private:"), (std::vector<std::string>{PublishLine("private:HandleMcuStreamSubscribeResult", kCommon, 0, "OK")}));
  // The completion found no further request: no task ran after it.
  EXPECT_EQ(lines_.Count("has_mcu_audio_pending_task:0"), 1u);
  EXPECT_EQ(lines_.Count("mcu audio requests already served"), 0u);
  EXPECT_EQ(lines_.Count("mcu audio subscribe: same stream already subscribed."), 0u);

  // The same wish again: nothing to do.
  Request(true);
  EXPECT_EQ(lines_.Count("mcu audio subscribe: same stream already subscribed."), 1u);
  EXPECT_EQ(client_->requests().size(), 1u);
  EXPECT_TRUE(TakeEvents().empty());
}

// Without a remembered common mix the conference's list is searched: the
// first "-common" stream owned by "mcu".
TEST_F(EngineMixedAudioTest, FindsTheCommonMixInTheStreamList) {
  host_->AddStream(PublishTestStream::Mixed("x-common", "u1"), "x-common");
  AddMix("a-mix", false);
  AddMix("b-common", false);
  AddMix("c-common", false);
  Request(true);
  ASSERT_EQ(client_->requests().size(), 1u);
  EXPECT_EQ(client_->requests()[0].first, "b-common");
}

TEST_F(EngineMixedAudioTest, UnsubscribeStopsPlayoutAndReportsNotSubscribed) {
  SubscribeCommon();
  Request(false);
  EXPECT_EQ(log_->With("subscription:Stop").size(), 1u);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{AudioState(3, 1)}));
  EXPECT_FALSE(audio_->playout_started());
  EXPECT_EQ(subscriptions_->size(), 0u);
  EXPECT_FALSE(ChannelAudio().audio.subscribed);
  EXPECT_EQ(ChannelAudio().audio.subscribed_source, "");
  EXPECT_EQ(client_->requests().size(), 1u) << "no resubscribe";
  EXPECT_EQ(log_->With("private:"), (std::vector<std::string>{PublishLine("private:HandleMcuStreamUnSubscribeResult", kCommon, 0, "OK")}));

  Request(false);
  EXPECT_EQ(lines_.Count("mcu audio unsubscribe: already subscribed."), 1u);
  EXPECT_TRUE(TakeEvents().empty());
}

// Switching the wanted mix: the old one goes first, then the new one comes.
TEST_F(EngineMixedAudioTest, SwitchUnsubscribesThenSubscribesInOrder) {
  SubscribeCommon();
  AddMix(kGroupMix, false);
  Request(true, kGroupMix);

  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{AudioState(3, 1), AudioState(1, 2), AudioState(2, 3)}));
  EXPECT_EQ(log_->With("subscription:Stop").size(), 1u);
  ASSERT_EQ(client_->requests().size(), 2u);
  EXPECT_EQ(client_->requests()[1].first, kGroupMix);
  EXPECT_EQ(subscriptions_->Get(kCommon), nullptr);
  EXPECT_NE(subscriptions_->Get(kGroupMix), nullptr);
  EXPECT_EQ(ChannelAudio().audio.subscribed_source, kGroupMix);
  EXPECT_TRUE(audio_->playout_started());
}

// Failures: a refused subscribe is reported with 16844113 and goes 2 -> 1;
// a refused unsubscribe counts as done and reports no error.
TEST_F(EngineMixedAudioTest, SubscribeFailureIsReportedAndUnsubscribeFailureCountsAsDone) {
  AddMix(kCommon, true);
  client_->set_default_answer(FakeAnswer::Fail(403, "refused"));
  Request(true);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{AudioState(0, 2), AudioState(2, 1)}));
  EXPECT_EQ(log_->Count("host:NotifyOccurError OnSubscribeFailure 16844113 refused"), 1);
  EXPECT_EQ(log_->Count("host:NotifyOccurErrorDetail OnSubscribeFailure 16844113  refused"), 1);
  EXPECT_EQ(log_->With("private:"), (std::vector<std::string>{PublishLine("private:HandleMcuStreamSubscribeResult", kCommon, 403, "refused")}));
  EXPECT_FALSE(ChannelAudio().audio.task_running);
  EXPECT_FALSE(ChannelAudio().audio.subscribed);
  EXPECT_EQ(subscriptions_->size(), 0u);

  client_->set_default_answer(FakeAnswer::Succeed());
  Request(true);
  ASSERT_TRUE(ChannelAudio().audio.subscribed);
  TakeEvents();
  log_->Clear();
  client_->subscription(kCommon)->set_stop_answer(FakeAnswer::Fail(500, "gone"));
  Request(false);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{AudioState(3, 1)}));
  EXPECT_EQ(subscriptions_->size(), 0u);
  EXPECT_FALSE(ChannelAudio().audio.subscribed);
  EXPECT_FALSE(ChannelAudio().audio.task_running);
  EXPECT_EQ(log_->With("private:"), (std::vector<std::string>{PublishLine("private:HandleMcuStreamUnSubscribeResult", kCommon, 500, "gone")}));
  EXPECT_EQ(lines_.Count("mcu audio unsub fail : 500, gone"), 1u);
  EXPECT_EQ(log_->Count("host:NotifyOccurError"), 0);
}

// Requests while one is in flight are served by exactly one more run; a
// completion without such requests posts nothing.
TEST_F(EngineMixedAudioTest, RequestsDuringARunAreServedOnceAfterwards) {
  AddMix(kCommon, true);
  client_->set_default_answer(FakeAnswer::Hold());
  Request(true);
  for (int i = 0; i < 3; ++i)
    mixed_->SubscribeMcuAudio(false);
  Settle();
  EXPECT_EQ(lines_.Count("mcu audio sub is ongoing"), 3u);
  EXPECT_TRUE(ChannelAudio().audio.task_running);
  EXPECT_EQ(ChannelAudio().audio.pending_tasks, 3);

  client_->ReleaseHeld(kCommon, true);
  Settle();
  EXPECT_EQ(lines_.Count("mcu audio subscribe: same stream already subscribed."), 1u);
  EXPECT_EQ(ChannelAudio().audio.pending_tasks, 0);
  EXPECT_EQ(client_->requests().size(), 1u);

  // One request, one run, then quiet.
  Request(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Settle();
  EXPECT_EQ(lines_.Count("mcu audio subscribe: same stream already subscribed."), 2u);
}

// No mixed stream at all: the wanted name itself is looked up, the
// stream-gone path runs once per request and cannot loop.
TEST_F(EngineMixedAudioTest, AbsentStreamRunsOncePerRequest) {
  remote_->SetChannelAudioRequest(true, kChannelAudioUser);
  mixed_->SubscribeMcuAudio(true);
  mixed_->SubscribeMcuAudio(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Settle();
  EXPECT_EQ(lines_.Count("remote mcu stream not found: @@channel_audio@@"), 1u);
  EXPECT_LE(lines_.Count("mcu audio unsub, stream had removed"), 2u);
  EXPECT_GE(lines_.Count("mcu audio unsub, stream had removed"), 1u);
  EXPECT_TRUE(client_->requests().empty());
  EXPECT_TRUE(TakeEvents().empty()) << "a state of 0 stays";
  EXPECT_FALSE(ChannelAudio().audio.task_running);
  EXPECT_EQ(ChannelAudio().audio.pending_tasks, 0);
}

// Refusals: before joining (16974852 once per run, nothing else), and
// without a conference client (nothing wedges: the next run proceeds).
TEST_F(EngineMixedAudioTest, RefusesBeforeJoinAndWithoutClientWithoutWedging) {
  AddMix(kCommon, true);
  host_->in_call = false;
  Request(true);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(log_->With("host:NotifyOccurError"),
            (std::vector<std::string>{
                PublishLine("host:NotifyOccurError", "HandleMcuAudioTask", 16974852, "Can't subscribe before join channel")}));
  EXPECT_TRUE(client_->requests().empty());

  host_->in_call = true;
  host_->conference_client = nullptr;
  Request(true);
  EXPECT_EQ(lines_.Count("mcu audio sub begin"), 1u);
  EXPECT_FALSE(ChannelAudio().audio.task_running);
  EXPECT_EQ(ChannelAudio().audio.state, 0);

  host_->conference_client = client_;
  Request(true);
  EXPECT_EQ(client_->requests().size(), 1u);
  EXPECT_TRUE(ChannelAudio().audio.subscribed);
}

// A run queued during the call (the mixed stream's arrival) that runs only
// after the application left reports no subscribe before a join and asks
// nothing; one queued before the join is still reported, one that runs in
// the call subscribes.
TEST_F(EngineMixedAudioTest, ARunQueuedInTheCallThatRunsAfterTheLeaveReportsNothing) {
  struct Case {
    const char* name;
    bool in_call_queued;
    bool in_call_run;
    size_t errors;
    size_t requests;
  };
  const Case kCases[] = {
      {"left meanwhile", true, false, 0, 0},
      {"before the join", false, false, 1, 0},
      {"in the call", true, true, 0, 1},
  };
  AddMix(kCommon, true);
  remote_->SetChannelAudioRequest(true, kChannelAudioUser);
  const auto set_in_call = [this](bool in_call) {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->in_call = in_call;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    const size_t requests_before = client_->requests().size();
    set_in_call(c.in_call_queued);
    // The arrival queues its run on the sub-task thread, which stays busy
    // while the leave (or nothing) happens.
    std::promise<void> queued, open;
    std::shared_future<void> opened = open.get_future().share();
    remote_->Post(RTC_FROM_HERE, [this, &queued, opened] {
      mixed_->SubscribeMcuAudio(true);
      queued.set_value();
      opened.wait();
    });
    queued.get_future().wait();
    set_in_call(c.in_call_run);
    open.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the merge delay
    Settle();
    EXPECT_EQ(log_->With("host:NotifyOccurError").size(), c.errors);
    EXPECT_EQ(client_->requests().size() - requests_before, c.requests);
  }
  EXPECT_TRUE(ChannelAudio().audio.subscribed);
}

// The subscribed mix ended and a new common mix came (a media server
// restart): the next request reports 3 -> 1 and subscribes the new one.
TEST_F(EngineMixedAudioTest, EndedMixIsForgottenAndTheReplacementSubscribed) {
  SubscribeCommon();
  EndStream(kCommon);
  AddMix("room-1-common-2", true);
  mixed_->SubscribeMcuAudio(false);
  Settle();
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{AudioState(3, 1), AudioState(1, 2), AudioState(2, 3)}));
  EXPECT_TRUE(log_->With("subscription:Stop").empty()) << "the ended subscription is not stopped again";
  EXPECT_EQ(ChannelAudio().audio.subscribed_source, "room-1-common-2");
  EXPECT_TRUE(audio_->playout_started());

  // Ended without a replacement: 3 -> 1 and playout off.
  EndStream("room-1-common-2");
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->common_mixed_stream.reset();
  }
  mixed_->SubscribeMcuAudio(false);
  Settle();
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{AudioState(3, 1)}));
  EXPECT_FALSE(ChannelAudio().audio.subscribed);
  EXPECT_FALSE(audio_->playout_started());
}

// A success for a stream that ended meanwhile, or after the engine left the
// channel, stops that subscription and leaves nothing registered.
TEST_F(EngineMixedAudioTest, LateSuccessIsStoppedAndNotRegistered) {
  struct Case {
    const char* name;
    bool leave;
    std::vector<std::string> events;
  };
  const Case kCases[] = {
      {"stream ended", false, {AudioState(0, 2), AudioState(2, 1)}},
      {"engine left", true, {AudioState(0, 2)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_->in_call = true;
    AddMix(kCommon, true);
    client_->set_default_answer(FakeAnswer::Hold());
    Request(true);
    if (c.leave) {
      host_->in_call = false;
      remote_->Reset();
      subscriptions_->Clear();
    } else {
      EndStream(kCommon);
    }
    log_->Clear();
    client_->ReleaseHeld(kCommon, true);
    Settle();
    EXPECT_EQ(log_->With("subscription:Stop").size(), 1u);
    EXPECT_EQ(subscriptions_->size(), 0u);
    EXPECT_EQ(TakeEvents(), c.events);
    EXPECT_FALSE(ChannelAudio().audio.subscribed);
    EXPECT_FALSE(ChannelAudio().audio.task_running);
    EXPECT_FALSE(audio_->playout_started());
    remote_->Reset();
  }
}

// Closures outliving the object do nothing.
TEST_F(EngineMixedAudioTest, AnswersAfterTheObjectIsGoneDoNothing) {
  AddMix(kCommon, true);
  client_->set_default_answer(FakeAnswer::Hold());
  Request(true);
  TakeEvents();
  mixed_.reset();
  client_->ReleaseHeld(kCommon, true);
  client_->sdk().Drain();
  remote_->Flush();
  EXPECT_EQ(subscriptions_->size(), 0u);
  EXPECT_TRUE(ChannelAudio().audio.task_running);
}

}  // namespace
}  // namespace vela::rtc
