// The one-connection channel's restart through a scripted signalling channel
// and a raw Plan B peer on 127.0.0.1: the refused restarts, the new
// connection id and the failover state, the signalling state, the failover
// resubscription with its "RoomBusy" retries and its loss, a negotiation
// failing after a restart, the recovered tracks and their ssrcs, the pool
// over many failovers, and the teardown in the middle of a failover.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/pc/track_batch_layer.h"
#include "sdk/base/measurement/network_measurement.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_failover_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::conference::onepc_test {
namespace {

using pc_test::BoolAt;
using pc_test::Outcome;

// Looks through the events recorded for one connection id. Missing statistics and an id without a
// channel entry both give false, so a negative check on an old id holds whether its entry is
// absent or merely lacks the event.
bool HasEvent(ConferenceStatistics* statistics, const std::string& channel_id, const std::string& name) {
  auto channel = statistics ? statistics->FindChannel(channel_id) : nullptr;
  if (!channel) return false;
  for (const auto& event : channel->events.heap()) {
    if (event.event == name) return true;
  }
  return false;
}

// ---- Refused restarts ------------------------------------------------------------------------

TEST_F(OnePcFailoverTest, RefusedRestartsReturnFalseLogAndNeverCallBack) {
  // Each row brings a fresh channel into one state in which a restart has to be refused. The loop
  // then asks the same of every row: false returned, one log line, no callback, no new request and
  // an unchanged id.
  struct Row {
    const char* name;
    // Brings the channel into the refusing state.
    std::function<void(const std::shared_ptr<Channel>&)> prepare;
    // Matched as a substring of the logged line. The "failover running" row gives only the tail,
    // which leaves the signalling state printed before it open.
    std::string line;
  };
  const std::vector<Row> rows = {
      {"local offer pending",
       [this](const std::shared_ptr<Channel>& c) {
         Outcome pending;
         StartNegotiation(c, pending, false, signaling_->count("create-peer-connection"));
       },
       "IceRestart ignore, SignalingState not stable or doing failover. signaling_state: 1, is_failover: 0"},
      {"failover running",
       [this](const std::shared_ptr<Channel>& c) {
         // The first negotiation must complete before the restart, and that restart is left
         // unanswered, so the failover flag is still set when the loop calls IceRestart a second
         // time.
         Negotiate(c);
         Outcome first;
         Restart(c, false, first);
       },
       ", is_failover: 1"},
      {"no connection id",
       [this](const std::shared_ptr<Channel>& c) {
         Negotiate(c);
         // The id is emptied only after a complete negotiation. With the state stable and no
         // failover running, the refusal comes from the id check, as its different log line shows.
         OnSdk([&] { c->SetConnectionIdForTesting(""); });
       },
       "IceRestart ignore, connection id is empty."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto channel = MakeChannel();
    row.prepare(channel);
    // Read after prepare, because preparing a row sends create requests of its own; only a request
    // caused by the refused call may change this count.
    const size_t creates = signaling_->count("create-peer-connection");
    const std::string id = channel->GetConnectionId();
    // Recording starts after prepare as well. In the "failover running" row the accepted first
    // restart logs the "need reset connection id" line, which would spoil the zero count expected
    // below.
    vela::testing::LineRecorder log;
    Outcome outcome;
    // Asks for a new id on purpose: a restart that got through would renew it, so the unchanged id
    // below really tells that nothing was started.
    EXPECT_FALSE(OnSdk([&] { return channel->IceRestart(true, outcome.success(), outcome.failure()); }));
    ASSERT_EQ(log.Matching("IceRestart ignore").size(), 1u);
    EXPECT_NE(log.Matching("IceRestart ignore")[0].find(row.line), std::string::npos) << log.Matching("IceRestart")[0];
    // A callback that must not come can only be given time to come; without the pause, a late one
    // would slip past the checks that follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(outcome.size(), 0u);
    EXPECT_EQ(signaling_->count("create-peer-connection"), creates);
    EXPECT_EQ(channel->GetConnectionId(), id);
    EXPECT_EQ(log.Count("ICE restart, need reset connection id"), 0u);
  }
}

// ---- Restart table ---------------------------------------------------------------------------

TEST_F(OnePcFailoverTest, RestartRenewsTheIdSetsTheFailoverAndReoffersUnderTheCurrentId) {
  struct Row {
    const char* name;
    bool downlink;
    bool reset_id;
    bool resub;
    bool renewed;
    bool failover;
    int32_t receive;  // both offer-to-receive options
  };
  // A restart is a failover exactly when no new id is asked for. The id is renewed when it is
  // asked for, or when a downlink fails over with "resub". The fifth row, for instance, has
  // reset_id false on a downlink with resub true, so both renewed and failover are expected.
  const std::vector<Row> rows = {
      {"uplink, new id", false, true, false, true, false, 0},
      {"uplink failover", false, false, false, false, true, 0},
      {"uplink ignores resub", false, false, true, false, true, 0},
      {"downlink failover", true, false, false, false, true, 1},
      {"downlink failover with resub", true, false, true, true, true, 1},
      {"downlink, new id", true, true, false, true, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto channel = MakeChannel(ResubConfig(row.resub));
    Negotiate(channel, row.downlink);
    const std::string old_id = channel->GetConnectionId();
    vela::testing::LineRecorder log;
    Outcome outcome;
    // Restart hands back the index of the create request it caused and leaves that request
    // unanswered. Everything up to Complete therefore sees the channel in the middle of its
    // restart.
    const size_t index = Restart(channel, row.reset_id, outcome);
    const std::string new_id = channel->GetConnectionId();
    EXPECT_EQ(new_id != old_id, row.renewed);
    EXPECT_EQ(log.Count("ICE restart, need reset connection id: " + std::string(row.reset_id ? "1" : "0")), 1u);
    // Where the id is kept, old and new are the same string, and the line sought would read "from
    // X to X"; it must not be logged at all.
    EXPECT_EQ(log.Count("Failover: connection id changed from " + old_id + " to " + new_id), row.renewed ? 1u : 0u);
    // The form of a random version 4 UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b. Rows that keep their id pass through here too, so the id of the
    // first negotiation is held to the same form.
    EXPECT_TRUE(std::regex_match(new_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << new_id;
    OnSdk([&] {
      EXPECT_EQ(channel->is_failover(), row.failover);
      // The channel is new in every row, so the counter can only be 0 or 1 here; a restart under a
      // requested new id does not count as a failover.
      EXPECT_EQ(channel->failover_count(), row.failover ? 1 : 0);
      EXPECT_EQ(channel->offer_answer_options().offer_to_receive_audio, row.receive);
      EXPECT_EQ(channel->offer_answer_options().offer_to_receive_video, row.receive);
      EXPECT_TRUE(HasEvent(statistics_.get(), new_id, "media_connection_reoffer"));
      // The re-offer belongs to the new id alone. This can be asked only where the ids differ,
      // since otherwise it would contradict the check just above.
      if (row.renewed) {
        EXPECT_FALSE(HasEvent(statistics_.get(), old_id, "media_connection_reoffer"));
      }
    });
    auto request = signaling_->Get("create-peer-connection", index).message;
    EXPECT_EQ(StringAt(request, "connectionId"), new_id);
    // Presence is what counts: a failover's request carries the field, while the other restarts
    // leave it out instead of sending it as false.
    EXPECT_EQ(BoolAt(request, "failover").has_value(), row.failover);
    // The new negotiation reports through the restart's callbacks, ends the
    // failover, and the channel restarts again.
    Complete(channel, index, outcome);
    // Both this flag and a pending offer make IceRestart refuse, so the further restart below gets
    // through only if the completed negotiation has cleared them.
    EXPECT_FALSE(OnSdk([&] { return channel->is_failover(); }));
    Outcome again;
    Restart(channel, row.reset_id, again);
  }
}

TEST_F(OnePcFailoverTest, SignallingStatesAreLoggedByNameAndStableDrainsCandidates) {
  // Created before the channel, so that the state changes of the very first negotiation are
  // recorded too.
  vela::testing::LineRecorder log;
  auto channel = MakeChannel();
  Negotiate(channel);
  EXPECT_TRUE(WaitFor([&] { return log.Count("ConferencePeerConnectionChannel2::OnSignalingChange:0(kStable)") >= 1; }));
  EXPECT_EQ(log.Count("ConferencePeerConnectionChannel2::OnSignalingChange:1(kHaveLocalOffer)"), 1u);
  EXPECT_EQ(OnSdk([&] { return channel->signaling_state(); }), 0);
  // Compares two counts instead of fixing a number: however many times the channel becomes stable,
  // each time must have drained the candidates once.
  EXPECT_EQ(log.Count("ConferencePeerConnectionChannel2::DrainIceCandidates"),
            log.Count("ConferencePeerConnectionChannel2::OnSignalingChange:0(kStable)"));
}

// ---- Failover resubscription -----------------------------------------------------------------

class OnePcResubscribeTest : public OnePcFailoverTest {
 protected:
  // A downlink with "resub", the pool in use, and two subscriptions: their
  // groups in use.
  std::shared_ptr<Channel> Downlink() {
    // The order matters: the retry delay and the pool are set before negotiating, and the records
    // go in last, so that their groups are counted in the pool. Each record holds two ssrcs, its
    // third value 0 taking no place, which makes 2 + 2 = 4 in use.
    auto channel = MakeChannel(ResubConfig(true));
    OnSdk([&] {
      channel->SetFailoverTimingForTesting({kRetryMs});
      channel->SetSubSsrcPool(0x80010000u, 255);
      channel->AddObserver(observer_);
    });
    Negotiate(channel, true);
    OnSdk([&] {
      channel->InsertSubscriptionForTesting("s1", Record(s1_, {0x80010001u, 0x80010002u, 0}));
      channel->InsertSubscriptionForTesting("s2", Record(s2_, {0x80010003u, 0x80010004u, 0}));
      EXPECT_EQ(channel->sub_ssrc_pool().InUseCount(), 4u);
    });
    return channel;
  }

  // The delay between "RoomBusy" attempts, kept short for the test. The pauses that prove no
  // further attempt comes are multiples of it, 300 ms or 450 ms, and have to stay longer than one
  // delay.
  static constexpr int kRetryMs = 150;
  std::shared_ptr<test::TestRemoteStream> s1_ = Remote("s1", 1000);
  std::shared_ptr<test::TestRemoteStream> s2_ = Remote("s2", 2000);
  std::shared_ptr<pc_test::CountingObserver> observer_ = std::make_shared<pc_test::CountingObserver>();
};

TEST_F(OnePcResubscribeTest, BooksSwapAndOneBatchResubscribesEveryStreamWithTheFailoverId) {
  auto channel = Downlink();
  Outcome outcome;
  const size_t index = Restart(channel, false, outcome);
  // Set aside: the old connection took their receivers; the pool groups are free.
  OnSdk([&] {
    // Checked between the offer and its answer. The records have moved from one book to the other
    // and given back all four ssrcs, so the later resubscription can draw its groups from the
    // pool.
    EXPECT_TRUE(channel->subscribed_streams().empty());
    EXPECT_EQ(channel->failover_subscriptions().size(), 2u);
    EXPECT_EQ(channel->sub_ssrc_pool().InUseCount(), 0u);
  });
  EXPECT_EQ(script_->subscribe_count(), 0u) << "nothing is subscribed before the new answer";
  Complete(channel, index, outcome);
  ASSERT_TRUE(script_->WaitSubscribes(1));
  EXPECT_EQ(script_->SubscribedIds(0), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(StringAt(script_->Subscribe(0).message, "connectionId"), channel->GetConnectionId());
  // The new records stand in the book, marked with the failover request id, while the server's
  // reply is still outstanding. The ones set aside are dropped only once it has confirmed the
  // streams, which is waited for below.
  OnSdk([&] {
    ASSERT_EQ(channel->subscribed_streams().size(), 2u);
    for (const auto& [id, record] : channel->subscribed_streams()) {
      EXPECT_EQ(record.request_id, Channel::kFailoverRequestId) << id;
    }
  });
  vela::testing::LineRecorder log;
  script_->AnswerSubscribe(0, SubscribeAck({{"s1", "ok"}, {"s2", "ok"}}));
  EXPECT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->failover_subscriptions().empty(); }); }));
  EXPECT_EQ(log.Count("Failover Batch-Subscribe success, stream_id: s1"), 1u);
  EXPECT_EQ(log.Count("Failover Batch-Subscribe success, stream_id: s2"), 1u);
  OnSdk([&] {
    EXPECT_EQ(channel->subscribed_streams().size(), 2u);
    EXPECT_EQ(channel->sub_ssrc_pool().InUseCount(), 4u);
  });
  // Two retry delays pass without another request, which shows that a successful batch leaves no
  // retry scheduled.
  std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs * 2));
  EXPECT_EQ(script_->subscribe_count(), 1u);
  EXPECT_TRUE(observer_->errors().empty());
}

TEST_F(OnePcResubscribeTest, RoomBusyIsTriedThreeMoreTimesApartThenTheSubscriptionEnds) {
  auto channel = Downlink();
  Outcome outcome;
  // Restart runs as an argument of Complete, so the offer is out and its index known before
  // Complete answers it.
  Complete(channel, Restart(channel, false, outcome), outcome);
  ASSERT_TRUE(script_->WaitSubscribes(1));
  vela::testing::LineRecorder log;
  // s1 gets through at once; s2 meets "RoomBusy" on every attempt.
  script_->AnswerSubscribe(0, SubscribeAck({{"s1", "ok"}, {"s2", "RoomBusy"}}));
  // Four requests in all: index 0 is the batch with both streams, and indexes 1 to 3 are the
  // retries, which carry s2 alone because s1 was already confirmed.
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(script_->WaitSubscribes(attempt + 1));
    EXPECT_EQ(script_->SubscribedIds(attempt), (std::vector<std::string>{"s2"}));
    // The retry runs on the SDK thread's millisecond clock: up to 1 ms of
    // the delay can fall before the tick the sends were timed from.
    EXPECT_GE(script_->SentAt(attempt) - script_->SentAt(attempt - 1), std::chrono::milliseconds(kRetryMs - 1));
    // While it is being retried, s2 stands in both books: as a new record under the failover id,
    // and as the one set aside, which counts the retries. The count is 1 when request 1 has gone
    // out.
    OnSdk([&] {
      EXPECT_EQ(channel->subscribed_streams().at("s2").request_id, Channel::kFailoverRequestId);
      EXPECT_EQ(channel->failover_subscriptions().at("s2").resubscribe_attempts, static_cast<int32_t>(attempt));
    });
    // The first "RoomBusy" came as one stream's result inside an accepted batch; these refuse the
    // whole request. Both forms have to lead to the next retry.
    script_->RefuseSubscribe(attempt, 3001, "RoomBusy");
  }
  // The fourth "RoomBusy": no fifth attempt; the client hears the loss once.
  ASSERT_TRUE(WaitFor([&] { return observer_->errors().size() == 1; }));
  // Three delays, 450 ms, give a wrongly scheduled fifth request or a second error report the time
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs * 3));
  EXPECT_EQ(script_->subscribe_count(), 4u);
  ASSERT_EQ(observer_->errors().size(), 1u);
  EXPECT_EQ(observer_->errors()[0].stream, s2_);
  EXPECT_EQ(observer_->errors()[0].message, "RoomBusy");
  // Four busy answers give four log lines of two kinds: the batch's failure is logged once, and
  // the failures of the three retries under the other wording.
  EXPECT_EQ(log.Count("Failover Batch-Subscribe failed, stream_id: s2, error: RoomBusy"), 1u);
  EXPECT_EQ(log.Count("ResubFailoverStream failed, stream_id: s2, error: RoomBusy"), 3u);
  OnSdk([&] {
    EXPECT_TRUE(channel->failover_subscriptions().empty());
    EXPECT_EQ(channel->subscribed_streams().count("s2"), 0u);
    EXPECT_EQ(channel->subscribed_streams().count("s1"), 1u);
    // Only s1's group is held.
    EXPECT_EQ(channel->sub_ssrc_pool().InUseCount(), 2u);
  });
}

TEST_F(OnePcResubscribeTest, AnyOtherErrorEndsTheSubscriptionAtOnce) {
  auto channel = Downlink();
  Outcome outcome;
  Complete(channel, Restart(channel, false, outcome), outcome);
  ASSERT_TRUE(script_->WaitSubscribes(1));
  // The refusal covers the whole request, so it ends both streams, and the observer gets one error
  // for each with the server's code and message unchanged.
  script_->RefuseSubscribe(0, 3003, "no such stream");
  ASSERT_TRUE(WaitFor([&] { return observer_->errors().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs * 2));
  EXPECT_EQ(script_->subscribe_count(), 1u) << "no retry";
  // Collected into a set because the order in which the two losses are reported is not part of
  // what is tested.
  std::set<std::shared_ptr<zuv::base::Stream>> ended;
  for (const auto& error : observer_->errors()) {
    EXPECT_EQ(error.code, 3003);
    EXPECT_EQ(error.message, "no such stream");
    ended.insert(error.stream);
  }
  EXPECT_EQ(ended, (std::set<std::shared_ptr<zuv::base::Stream>>{s1_, s2_}));
  OnSdk([&] {
    EXPECT_TRUE(channel->failover_subscriptions().empty());
    EXPECT_TRUE(channel->subscribed_streams().empty());
    // Nothing may stay in use: the groups drawn for the refused resubscription have to go back to
    // the pool together with their records.
    EXPECT_EQ(channel->sub_ssrc_pool().InUseCount(), 0u);
  });
}

TEST_F(OnePcResubscribeTest, TwentyFailoversLeaveThePoolAtItsLevel) {
  auto channel = Downlink();
  // The pool is checked in every round, so a leak shows in the round that causes it: one group not
  // given back would make the count 6 instead of 4.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Outcome outcome;
    // Request indexes run on through the rounds, and a busy round sends two requests. Round 0
    // starts at index 0, round 1 uses 1 and 2, and round 2 starts at 3.
    const size_t subscribes = script_->subscribe_count();
    Complete(channel, Restart(channel, false, outcome), outcome);
    ASSERT_TRUE(script_->WaitSubscribes(subscribes + 1));
    // Every other round one stream is busy once.
    const bool busy = round % 2 == 1;
    script_->AnswerSubscribe(subscribes, SubscribeAck({{"s1", "ok"}, {"s2", busy ? "RoomBusy" : "ok"}}));
    if (busy) {
      ASSERT_TRUE(script_->WaitSubscribes(subscribes + 2));
      script_->AnswerSubscribe(subscribes + 1, SubscribeAck({{"s2", "ok"}}));
    }
    // A round is over only when no record is left aside; the size and pool checks below rely on
    // both streams being settled.
    ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->failover_subscriptions().empty(); }); }));
    OnSdk([&] {
      EXPECT_EQ(channel->subscribed_streams().size(), 2u);
      EXPECT_EQ(channel->sub_ssrc_pool().InUseCount(), 4u);
      EXPECT_FALSE(channel->is_failover());
    });
  }
  // The ten busy rounds sent an extra request each, but a retry is part of its failover and does
  // not raise this count.
  EXPECT_EQ(OnSdk([&] { return channel->failover_count(); }), 20);
  EXPECT_TRUE(observer_->errors().empty());
}

// ---- Failure after a restart -----------------------------------------------------------------

TEST_F(OnePcResubscribeTest, AFailedNegotiationEndsTheFailoverAndPutsTheSubscriptionsBack) {
  auto channel = Downlink();
  Outcome outcome;
  const size_t index = Restart(channel, false, outcome);
  // The server refuses the create request itself, so its own code, 3003, reaches the restart's
  // failure callback.
  signaling_->Refuse("create-peer-connection", 3003, "server gone", index);
  const auto entry = outcome.Only(50);
  EXPECT_FALSE(entry.success);
  EXPECT_EQ(entry.code, 3003);
  // The old records return with their streams, and their groups are in use again. Without that,
  // the next restart would have nothing to set aside and resubscribe.
  OnSdk([&] {
    EXPECT_FALSE(channel->is_failover());
    EXPECT_TRUE(channel->failover_subscriptions().empty());
    ASSERT_EQ(channel->subscribed_streams().size(), 2u);
    EXPECT_EQ(channel->subscribed_streams().at("s1").stream, s1_);
    EXPECT_EQ(channel->sub_ssrc_pool().InUseCount(), 4u);
  });
  // Restartable: the next restart runs to its end and resubscribes both.
  Outcome again;
  Complete(channel, Restart(channel, false, again), again);
  // One request is enough to wait for, and it has index 0, because the failed restart never got as
  // far as subscribing.
  ASSERT_TRUE(script_->WaitSubscribes(1));
  EXPECT_EQ(script_->SubscribedIds(0), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(observer_->errors().empty());
}

TEST_F(OnePcFailoverTest, AFailedUplinkNegotiationAfterARestartLeavesTheChannelRestartable) {
  auto channel = MakeChannel();
  Negotiate(channel);
  // Two failures in a row show that the first leaves nothing behind that would refuse the second
  // restart; the restart after the loop then succeeds.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Outcome outcome;
    const size_t index = Restart(channel, false, outcome);
    EXPECT_TRUE(OnSdk([&] { return channel->is_failover(); }));
    // The answer does not parse.
    signaling_->Answer("create-peer-connection", CreateAck(channel->GetConnectionId(), "v=0\r\nno\r\n"), index);
    const auto entry = outcome.Only(50);
    // Here the server did answer, but with an SDP that cannot be applied, so the failure carries
    // 8001 and not a code sent by the server.
    EXPECT_EQ(entry.code, 8001);
    EXPECT_FALSE(OnSdk([&] { return channel->is_failover(); }));
  }
  Outcome last;
  Complete(channel, Restart(channel, false, last), last);
}

// ---- Failover status -------------------------------------------------------------------------

// The failover statuses (14019 items) the statistics' observer hears, as
// the codes they carry.
class FailoverStatusRecorder : public vela::media::StatsEventObserver {
 public:
  // Keeps the items with the failover status code and takes the digits after "status" from their
  // JSON text. An item without them is recorded as -1, so it upsets the expected sequence instead
  // of going unnoticed.
  void OnMvxEvent(const vela::media::StatsItem& item) override {
    if (item.code != zuv::base::measurement_code::kFailOverStatus) return;
    std::smatch m;
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(std::regex_search(item.extra, m, std::regex(R"("status":(\d+))")) ? std::stoi(m[1]) : -1);
  }
  // Returns a copy made under the lock, so a caller can compare it while further items are still
  // being delivered.
  std::vector<int> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> statuses_;
};

// Both connections of a client fail over at once: the start is told when
// the first restarts, the end once the second is back; a failed failover
// is told as such, and an ICE restart under a new id is no failover.
TEST_F(OnePcFailoverTest, AFailoverOfBothConnectionsIsToldOnceStartedAndOnceEnded) {
  // The expected sequences are built from these three codes; the numbers are matched against the
  // status field of the recorded items.
  constexpr int kStarted = 14016, kFailed = 14017, kSucceeded = 14018;
  FailoverStatusRecorder recorder;
  OnSdk([&] { statistics_->SetObserver(&recorder); });
  auto uplink = MakeChannel();
  Negotiate(uplink);
  auto downlink = MakeChannel();
  Negotiate(downlink, true);
  ASSERT_TRUE(recorder.statuses().empty());

  Outcome up, down;
  const size_t up_index = Restart(uplink, false, up);
  const size_t down_index = Restart(downlink, false, down);
  EXPECT_EQ(recorder.statuses(), std::vector<int>{kStarted});
  Complete(uplink, up_index, up);
  // The uplink is back, but the downlink is still waiting for its answer, so no end may be told
  // yet.
  EXPECT_EQ(recorder.statuses(), std::vector<int>{kStarted});
  Complete(downlink, down_index, down);
  EXPECT_EQ(recorder.statuses(), (std::vector<int>{kStarted, kSucceeded}));

  Outcome renewed;
  // The reset flag is true here, so this restart is no failover and adds nothing to the two
  // statuses already recorded.
  Complete(uplink, Restart(uplink, true, renewed), renewed);
  EXPECT_EQ(recorder.statuses().size(), 2u);

  Outcome failed;
  const size_t index = Restart(uplink, false, failed);
  signaling_->Answer("create-peer-connection", CreateAck(uplink->GetConnectionId(), "v=0\r\nno\r\n"), index);
  EXPECT_EQ(failed.Only(50).code, 8001);
  // The second failover concerns the uplink alone, and its one failure is enough to end it:
  // started and failed are added to the earlier pair.
  EXPECT_EQ(recorder.statuses(), (std::vector<int>{kStarted, kSucceeded, kStarted, kFailed}));
  // The recorder is a local of this test, while the statistics belong to the fixture; the pointer
  // has to be withdrawn before the recorder is destroyed.
  OnSdk([&] { statistics_->SetObserver(nullptr); });
}

// ---- Track recovery --------------------------------------------------------------------------

// The "a=ssrc-group:<semantics> ..." lines of `sdp`.
std::set<std::string> GroupLines(const std::string& sdp) {
  // Each match stops before the line end, and the set drops order and repeats, so descriptions of
  // two connections can be compared line by line wherever the groups stand in them.
  std::set<std::string> out;
  std::regex line("a=ssrc-group:[^\r\n]*");
  for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), line); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

TEST_F(OnePcFailoverTest, RecoveryPutsEveryPublishedLayerBackOnItsRecordedSsrcs) {
  // Rows: simulcast left on, and turned off between publish and failover
  // (the server still expects every layer).
  for (const bool keep_simulcast : {true, false}) {
    SCOPED_TRACE(keep_simulcast);
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->WithLock(ThreeLayerSimulcastWithFec);
    auto channel = MakeChannel(config);
    OnSdk([&] { channel->SetSimulcastEnabled(true); });
    Negotiate(channel);
    // The bool is printed as 1 or 0, so the rows publish under different ids, "cam-1" and "cam-0".
    auto stream = MakeLocalStream("cam-" + std::to_string(keep_simulcast));
    stream->customized = StreamSourceParameters{1280, 720, 15};
    const std::string audio_id = stream->MediaStream()->GetAudioTracks()[0]->id();
    const std::string video_id = stream->MediaStream()->GetVideoTracks()[0]->id();
    BatchOutcome published;
    // The number of requests sent so far is also the index of the next one: with none sent before,
    // the wait is for a count of 1 and the answer goes to index 0.
    const size_t publishes = signaling_->count("batch-publish");
    OnSdk([&] {
      std::vector<StreamPublishItem> items(1);
      items[0].stream = stream;
      items[0].on_success = published.streams();
      items[0].on_failure = published.failure();
      items[0].request_id = 1;
      channel->BatchPublish(items);
    });
    ASSERT_TRUE(signaling_->WaitFor("batch-publish", publishes + 1));
    signaling_->Answer("batch-publish",
                       PublishAck({{"audio", audio_id, "sa", 0, "ok"}, {"video", video_id, "sv", 0, "ok"}}),
                       publishes);
    ASSERT_TRUE(published.Settle(1).front().success);
    // Copied out on the SDK thread. The ssrcs of the publish stay readable here, and the reference
    // to the video triples stays valid, whatever the restart does to the channel's own book.
    const auto record = OnSdk([&] { return channel->published_streams().at(stream->Id()); });
    const auto& triples = record.track_ssrcs.at(video_id);
    ASSERT_EQ(triples.size(), 3u);
    const std::set<std::string> before = GroupLines(LocalSdp(channel));
    // The primary ssrcs of all tracks, audio included; retransmission and FEC ssrcs are checked
    // through their group lines instead.
    std::set<uint32_t> recorded;
    for (const auto& [track, list] : record.track_ssrcs) {
      for (const SsrcTriple& t : list) recorded.insert(t.ssrc);
    }

    if (!keep_simulcast) OnSdk([&] { channel->SetSimulcastEnabled(false); });
    Outcome outcome;
    Complete(channel, Restart(channel, false, outcome), outcome);
    EXPECT_FALSE(OnSdk([&] { return channel->is_failover(); }));
    // The new connection's offer carries the same ssrcs with the same groups:
    // three FID, three FEC-FR and the SIM group in recorded order.
    std::set<std::string> after;
    // The description is polled, since the recovered groups need not be in it the moment the
    // restart reports success. Comparing with the earlier number of groups keeps the checks below
    // from reading a half-filled offer.
    ASSERT_TRUE(WaitFor([&] {
      after = GroupLines(LocalSdp(channel));
      return after.size() >= before.size();
    }));
    std::set<std::string> sim;
    for (const std::string& l : after) {
      if (l.rfind("a=ssrc-group:SIM", 0) == 0) sim.insert(l);
    }
    // The whole set is compared, so a second SIM group with other ssrcs would fail as well as a
    // missing one or a changed order of layers.
    EXPECT_EQ(sim, (std::set<std::string>{"a=ssrc-group:SIM " + std::to_string(triples[0].ssrc) + " " +
                                          std::to_string(triples[1].ssrc) + " " + std::to_string(triples[2].ssrc)}));
    for (const SsrcTriple& t : triples) {
      EXPECT_EQ(after.count("a=ssrc-group:FID " + std::to_string(t.ssrc) + " " + std::to_string(t.rtx_ssrc)), 1u);
      EXPECT_EQ(after.count("a=ssrc-group:FEC-FR " + std::to_string(t.ssrc) + " " + std::to_string(t.fec_ssrc)), 1u);
    }
    for (const std::string& l : before) {
      if (l.find(std::to_string(triples[0].ssrc)) != std::string::npos) {
        EXPECT_EQ(after.count(l), 1u) << l;
      }
    }
    const std::string sdp = LocalSdp(channel);
    for (uint32_t ssrc : recorded) {
      // The space after the stream id closes the match, so that an id which merely begins with
      // this one would not count.
      EXPECT_NE(sdp.find("a=ssrc:" + std::to_string(ssrc) + " msid:" + stream->Id() + " "), std::string::npos)
          << ssrc;
    }
    // Nothing was drawn or sent again.
    EXPECT_EQ(signaling_->count("batch-publish"), publishes + 1);
  }
}

TEST_F(OnePcFailoverTest, DownlinkRecoveryWithoutResubscriptionKeepsItsBookAndPool) {
  auto channel = MakeChannel(ResubConfig(false));
  OnSdk([&] { channel->SetSubSsrcPool(0x80010000u, 255); });
  Negotiate(channel, true);
  auto s1 = Remote("s1", 1000);
  OnSdk([&] { channel->InsertSubscriptionForTesting("s1", Record(s1, {0x80010001u, 0x80010002u, 0})); });
  const std::string id = channel->GetConnectionId();
  Outcome outcome;
  Complete(channel, Restart(channel, false, outcome), outcome);
  // Without "resub" a downlink failover keeps its connection id, its record and its pool group,
  // and asks the server for no subscription. The receivers are rebuilt from the record alone.
  EXPECT_EQ(channel->GetConnectionId(), id);
  OnSdk([&] {
    EXPECT_FALSE(channel->is_failover());
    EXPECT_EQ(channel->subscribed_streams().count("s1"), 1u);
    EXPECT_TRUE(channel->failover_subscriptions().empty());
    EXPECT_EQ(channel->sub_ssrc_pool().InUseCount(), 2u);
  });
  EXPECT_EQ(script_->subscribe_count(), 0u);
  // The new connection receives the stream again: its audio on the
  // announced ssrc, its video on the pool group it was subscribed with.
  std::map<std::string, std::vector<uint32_t>> received;
  // The map is cleared on each poll so that it holds only what the layer reports now. Two entries
  // are awaited, the audio and the video track; until a layer exists it stays empty.
  ASSERT_TRUE(WaitFor([&] {
    received.clear();
    OnSdk([&] {
      if (auto layer = channel->track_batch_layer()) {
        for (const cricket::StreamParams& params : layer->ReceiveParams()) received[params.id] = params.ssrcs;
      }
    });
    return received.size() == 2;
  }));
  EXPECT_EQ(received[s1->AudioTrackLabel()], (std::vector<uint32_t>{1000}));
  EXPECT_EQ(received[s1->VideoTrackLabel()], (std::vector<uint32_t>{0x80010001u, 0x80010002u}));
}

// ---- Teardown --------------------------------------------------------------------------------

TEST_F(OnePcResubscribeTest, ATeardownDuringAFailoverOrARoomBusyWaitLeavesNothingRunning) {
  // During the restart: the late answer finds the channel gone.
  {
    auto channel = Downlink();
    // Watches the channel without keeping it alive, so the test can wait for its actual
    // destruction before letting the late answer or the retry happen.
    std::weak_ptr<Channel> weak = channel;
    Outcome outcome;
    const size_t index = Restart(channel, false, outcome);
    // The offer, the matching answer and the id are all taken while the channel still exists. The
    // late reply is thus a usable one, and only the channel's absence can keep it from having an
    // effect.
    const std::string offer = StringAt(signaling_->Get("create-peer-connection", index).message, "sdpOffer");
    const std::string answer = PlanBAnswer(offer);
    const std::string connection = channel->GetConnectionId();
    Forget(channel);
    channel.reset();
    ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
    signaling_->Answer("create-peer-connection", CreateAck(connection, answer), index);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Neither callback of the restart is called once the channel is gone, and the late answer
    // starts no resubscription.
    EXPECT_EQ(outcome.size(), 0u);
    EXPECT_EQ(script_->subscribe_count(), 0u);
  }
  // During a "RoomBusy" wait: the retry finds the channel gone.
  {
    auto channel = Downlink();
    std::weak_ptr<Channel> weak = channel;
    Outcome outcome;
    Complete(channel, Restart(channel, false, outcome), outcome);
    ASSERT_TRUE(script_->WaitSubscribes(1));
    script_->RefuseSubscribe(0, 3001, "RoomBusy");
    Forget(channel);
    channel.reset();
    ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
    // The delay runs out well within these 450 ms, so a retry that outlived its channel would have
    // sent a second request by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs * 3));
    EXPECT_EQ(script_->subscribe_count(), 1u);
  }
  // Covers both teardowns: a subscription that ends because its channel goes away is not reported
  // to the observer as lost.
  EXPECT_TRUE(observer_->errors().empty());
}

}  // namespace
}  // namespace zuv::conference::onepc_test
