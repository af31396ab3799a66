// The one-connection channel's removals over time through a scripted
// signalling channel: the resend loop of timed-out requests, the teardown
// with removals pending, long subscribe cycles, and the local track removal,
// with real tracks on a Plan B connection answered by a raw Plan B peer.

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/pc/track_batch_layer.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_removal_test_fixture.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_removal_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"
#include "testing/common/log_lines.h"
#include "testing/common/process_counts.h"

namespace zuv::conference::onepc_test {
namespace {

// ---- The resend loop ---------------------------------------------------------------------------

TEST_F(OnePcRemovalTest, TimedOutRemovalsAreResentUntilAnAnswer) {
  const auto start = [&](const std::shared_ptr<Channel>& channel, const std::string& id, uint32_t request_id) {
    std::vector<pc_test::Outcome> outcomes;
    const size_t index = removals_->removal_count("batch-unsubscribe");
    OnSdk([&] {
      channel->InsertSubscriptionForTesting(id, Subscription(id, 0));
      auto requests = Requests({id}, outcomes, request_id);
      channel->BatchUnsubscribe(requests);
    });
    EXPECT_TRUE(removals_->WaitForRemoval("batch-unsubscribe", index + 1));
    removals_->RefuseRemoval("batch-unsubscribe", 4001, "timeout", index);
    ExpectOutcome(outcomes[0], {true}, "timed out");
    return index;
  };
  auto channel = Collating({}, /*negotiate=*/false, /*downlink=*/true, {100, 4});

  // Three time-outs, then an answer: times 0..3, success at 4.
  {
    vela::testing::LineRecorder log;
    const size_t first = start(channel, "s1", 21);
    const auto message = removals_->GetRemoval("batch-unsubscribe", first).message;
    auto last = std::chrono::steady_clock::now();
    for (size_t attempt = 1; attempt <= 4; ++attempt) {
      ASSERT_TRUE(removals_->WaitForRemoval("batch-unsubscribe", first + attempt + 1, 2000)) << attempt;
      const auto now = std::chrono::steady_clock::now();
      EXPECT_GE(now - last, std::chrono::milliseconds(90)) << "resends are spaced";
      last = now;
      EXPECT_EQ(removals_->GetRemoval("batch-unsubscribe", first + attempt).message, message) << "the same request";
      if (attempt < 4) {
        removals_->RefuseRemoval("batch-unsubscribe", 4001, "timeout", first + attempt);
      } else {
        removals_->AnswerRemoval("batch-unsubscribe", RemovalAck({{"s1-v", 9, "failed"}}), first + attempt);
      }
    }
    for (int times = 0; times < 4; ++times) {
      EXPECT_EQ(log.Count("resend unsub message, req_id:21, times:" + std::to_string(times)), 1u) << times;
    }
    EXPECT_EQ(log.Count("resend unsub message success, req_id:21, times:4"), 1u);
  }
  // The cap: four resends, then the loop gives up.
  {
    vela::testing::LineRecorder log;
    const size_t first = start(channel, "s2", 22);
    for (size_t attempt = 1; attempt <= 4; ++attempt) {
      ASSERT_TRUE(removals_->WaitForRemoval("batch-unsubscribe", first + attempt + 1, 2000)) << attempt;
      removals_->RefuseRemoval("batch-unsubscribe", 4001, "timeout", first + attempt);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(removals_->removal_count("batch-unsubscribe"), first + 5);
    EXPECT_EQ(log.Count("resend unsub message given up, req_id:22, times:4"), 1u);
  }
  // Another failure ends the loop at once.
  {
    vela::testing::LineRecorder log;
    const size_t first = start(channel, "s3", 23);
    ASSERT_TRUE(removals_->WaitForRemoval("batch-unsubscribe", first + 2, 2000));
    removals_->RefuseRemoval("batch-unsubscribe", 2001, "RoomBusy", first + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(removals_->removal_count("batch-unsubscribe"), first + 2);
    EXPECT_EQ(log.Count("resend unsub message failure, req_id:23, desc:RoomBusy, times:1"), 1u);
  }
  // An ICE restart gives the connection a new id while the resend waits: the
  // old connection's sessions are not resent.
  {
    vela::testing::LineRecorder log;
    const size_t first = start(channel, "s4", 24);
    const std::string old_id = channel->GetConnectionId();
    pc_test::Outcome restarted;
    EXPECT_TRUE(OnSdk([&] { return channel->IceRestart(true, restarted.success(), restarted.failure()); }));
    EXPECT_NE(channel->GetConnectionId(), old_id);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(removals_->removal_count("batch-unsubscribe"), first + 1);
    EXPECT_EQ(log.Count("resend unsub message stopped, connection id changed, req_id:24, times:0"), 1u);
  }
}

TEST_F(OnePcRemovalTest, TeardownAnswersPendingRemovalsAndStopsResends) {
  vela::testing::LineRecorder log;
  auto waiting = Collating({}, /*negotiate=*/false, /*downlink=*/true, {150, 6});
  auto unanswered = Collating({}, /*negotiate=*/false, /*downlink=*/true);
  std::vector<pc_test::Outcome> timed_out, pending;
  OnSdk([&] {
    waiting->InsertSubscriptionForTesting("w", Subscription("w", 0));
    auto requests = Requests({"w"}, timed_out, 31);
    waiting->BatchUnsubscribe(requests);
    unanswered->InsertSubscriptionForTesting("u", Subscription("u", 0));
    auto more = Requests({"u"}, pending, 32);
    unanswered->BatchUnsubscribe(more);
  });
  ASSERT_TRUE(removals_->WaitForRemoval("batch-unsubscribe", 2));
  removals_->RefuseRemoval("batch-unsubscribe", 4001, "timeout", 0);
  ExpectOutcome(timed_out[0], {true}, "timed out");
  // Both channels go: the one waiting to resend, and the one whose request
  // is still unanswered.
  Forget(waiting);
  Forget(unanswered);
  waiting.reset();
  unanswered.reset();
  ExpectOutcome(pending[0], {true}, "answered by the teardown");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(removals_->removal_count("batch-unsubscribe"), 2u);
  EXPECT_EQ(log.Count("resend unsub message, req_id:31"), 0u);
  // The server's late answer finds nothing to do.
  removals_->AnswerRemoval("batch-unsubscribe", RemovalAck({{"u-a"}}), 1);
  EXPECT_EQ(pending[0].size(), 1u);
}

// ---- Cycles ------------------------------------------------------------------------------------

size_t HeapInUse() {
  return vela::testing::LiveHeapBytes();
}

// 10,000 subscriptions made and ended through the real subscribe path, in
// batches of 50 on one Plan B connection, the server answering at once. The
// channel runs without conference statistics here: they keep every channel
// event until their report is sent, which no test sends.
TEST_F(OnePcRemovalTest, TenThousandSubscribeCyclesLeaveNothingBehind) {
  constexpr size_t kBatch = 50;
  constexpr size_t kBatches = 200;
  OnSdk([&] { statistics_.reset(); });
  auto channel = Collating({}, /*negotiate=*/true, /*downlink=*/true);
  removals_->KeepSessions(false);
  removals_->AnswerAlways("batch-subscribe", AcceptEverySubscription);
  removals_->AnswerAlways("batch-unsubscribe", AcceptEveryRemoval);
  const auto started = std::chrono::steady_clock::now();
  size_t heap_at_quarter = 0;
  size_t failures = 0;
  // Every tenth batch's streams: nothing may keep them once unsubscribed.
  std::vector<std::weak_ptr<RemoteStream>> sampled;
  for (size_t batch = 0; batch < kBatches; ++batch) {
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<RemoteStream>> streams;
    for (size_t i = 0; i < kBatch; ++i) {
      ids.push_back("c-" + std::to_string(i));
      streams.push_back(Remote(ids.back(), 7000 + static_cast<uint32_t>(i)));
      if (batch % 10 == 0) sampled.push_back(streams.back());
    }
    BatchOutcome subscribed;
    OnSdk([&] {
      auto requests = SubscribeRequests(streams, subscribed);
      channel->BatchSubscribe(requests);
    });
    streams.clear();
    const auto subscribe_outcomes = subscribed.Settle(kBatch, 0);
    ASSERT_EQ(subscribe_outcomes.size(), kBatch) << batch;
    for (const auto& entry : subscribe_outcomes) failures += entry.success ? 0 : 1;
    ASSERT_TRUE(WaitFor([&] { return ReceivedTracks(channel) == 2 * kBatch; })) << batch;
    ASSERT_EQ(InUse(channel), 2 * kBatch) << batch;
    std::vector<pc_test::Outcome> removed;
    OnSdk([&] {
      auto requests = Requests(ids, removed, static_cast<uint32_t>(batch));
      channel->BatchUnsubscribe(requests);
    });
    for (auto& outcome : removed) {
      ASSERT_TRUE(outcome.Wait()) << batch;
      failures += outcome.entries().front().success ? 0 : 1;
    }
    ASSERT_TRUE(WaitFor([&] { return ReceivedTracks(channel) == 0; })) << batch;
    if (batch + 1 == kBatches / 4) heap_at_quarter = HeapInUse();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(InUse(channel), 0u) << "pool ssrcs left in use";
  EXPECT_TRUE(OnSdk([&] { return channel->subscribed_streams().empty(); }));
  EXPECT_TRUE(OnSdk([&] { return channel->track_batch_layer()->ReceiveParams().empty(); }));
  size_t kept = 0;
  for (const auto& weak : sampled) kept += weak.expired() ? 0 : 1;
  EXPECT_EQ(kept, 0u) << "remote streams kept after their unsubscribe";
  // The engine's own books grow by a few hundred bytes per cycle; a kept
  // record with its stream is well above the bound.
  const double growth = static_cast<double>(HeapInUse()) - static_cast<double>(heap_at_quarter);
  const double per_cycle = growth / (kBatch * (kBatches - kBatches / 4));
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("heap_bytes_per_cycle", std::to_string(per_cycle));
  std::cout << kBatch * kBatches << " cycles in " << seconds << " s, heap " << per_cycle << " bytes per cycle\n";
  EXPECT_LT(per_cycle, 1024.0);
}

// ---- Local track removal -----------------------------------------------------------------------

TEST_F(OnePcRemovalTest, RemoveLocalTracksBothForms) {
  auto channel = Collating({}, /*negotiate=*/true);
  auto stream = MakeLocalStream("local");
  // A second microphone: entries go audio first, in the stream's order.
  auto second_audio = factory_->CreateLocalAudioTrack("local-second-audio", false);
  stream->MediaStream()->AddTrack(second_audio);
  PublishStream(channel, stream, "la", "lv");
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 3; }));

  vela::testing::LineRecorder log;
  OnSdk([&] {
    channel->RemoveLocalTracks(std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>>{
        {nullptr, AudioId(*stream)}, {stream, ""}, {stream, "no-such-track"}});
  });
  EXPECT_EQ(log.Count("ConferencePeerConnectionChannel2::RemoveLocalTracks, size: 3"), 1u);
  EXPECT_EQ(log.Count("RemoveTracks abort, tracks empty."), 1u);

  OnSdk([&] {
    channel->RemoveLocalTracks(
        std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>>{{stream, "local-second-audio"}});
  });
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 2; }));
  const auto left = OnSdk([&] { return channel->track_batch_layer()->SendParams(); });
  for (const auto& params : left) EXPECT_NE(params.id, "local-second-audio");

  OnSdk([&] { channel->RemoveLocalTracks(std::vector<std::shared_ptr<zuv::base::LocalStream>>{nullptr, stream}); });
  EXPECT_EQ(log.Count("ConferencePeerConnectionChannel2::RemoveLocalTracks, size: 2"), 1u);
  EXPECT_EQ(log.Count("RemoveTracks, size: 3"), 1u) << "every track of the stream, audio first";
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 0; }));
  // The publication book is the unpublish's, not this removal's.
  EXPECT_EQ(OnSdk([&] { return channel->published_streams().count("local"); }), 1u);
}

}  // namespace
}  // namespace zuv::conference::onepc_test
