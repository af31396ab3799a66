// The downlink's batch subscribe with scripted signalling: the request (sent
// once the batch's receivers are made), the table of acknowledgement
// outcomes (each item answered once, its record, pool groups and receive
// entries gone when it fails), rejected requests, the time-out and a late
// acknowledgement, the removal of a stream while its subscription is
// pending, the teardown, and the arrival of the media streams. The
// downlink is negotiated with a raw Plan B peer, so receive entries really
// go onto the connection.
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_batch_test_util.h"
#include "media_engine/pc/track_batch_layer.h"
#include "testing/common/log_lines.h"

namespace zuv::conference::onepc_test {
namespace {

using zuv::conference::test::RemoteSpec;

constexpr uint32_t kPoolBase = 0x80010000;
constexpr uint32_t kPoolMask = 255;

// A camera stream with one announced audio ssrc and one video group.
std::shared_ptr<AttachableRemoteStream> Remote(const std::string& id, uint32_t audio_ssrc, uint32_t video_ssrc,
                                               SubscribableMediaOptions offered = {}) {
  RemoteSpec spec;
  spec.id = id;
  spec.msid = id + "-msid";
  if (audio_ssrc) spec.audio_groups = {{audio_ssrc, 0, 0}};
  if (video_ssrc) spec.video_groups = {{video_ssrc, video_ssrc + 1, 0}};
  return std::make_shared<AttachableRemoteStream>(spec, offered);
}

class OnePcSubscribeTest : public OnePcChannelTest {
 protected:
  void SetUp() override {
    OnePcChannelTest::SetUp();
    signaling_ = sub_;
  }

  // A downlink with the subscription pool, negotiated with the Plan B peer.
  std::shared_ptr<Channel> Downlink(std::shared_ptr<vela::media::MvxConfig> config = nullptr) {
    auto channel = MakeChannel(std::move(config));
    if (!channel) return nullptr;
    OnSdk([&] { channel->SetSubSsrcPool(kPoolBase, kPoolMask); });
    Negotiate(channel, /*downlink=*/true);
    return channel;
  }

  // One batch of `streams`, every request with `timeout_ms`; the index of
  // its "batch-subscribe" request, once it left (it leaves once the batch is
  // negotiated) unless `await_request` is false.
  size_t Subscribe(const std::shared_ptr<Channel>& channel,
                   const std::vector<std::shared_ptr<RemoteStream>>& streams,
                   BatchOutcome& outcome,
                   int32_t timeout_ms = 20000,
                   bool await_request = true) {
    const size_t index = sub_->sub_count("batch-subscribe");
    OnSdk([&] {
      std::vector<SubscribeRequest> requests;
      for (const auto& stream : streams) {
        SubscribeRequest request;
        request.stream = stream;
        request.options.video.timeout_ms = timeout_ms;
        request.on_success = outcome.streams();
        request.on_failure = outcome.failure();
        request.request_id = ++request_id_;
        requests.push_back(std::move(request));
      }
      channel->BatchSubscribe(requests);
    });
    if (await_request) {
      EXPECT_TRUE(sub_->WaitForRemoval("batch-subscribe", index + 1)) << "the batch's request never left";
    }
    return index;
  }

  // The receive labels booked on the connection.
  static std::set<std::string> Received(const std::shared_ptr<Channel>& channel) {
    std::set<std::string> out;
    for (const auto& params : channel->track_batch_layer()->ReceiveParams()) out.insert(params.id);
    return out;
  }
  // Waits until the booked receive labels are exactly `labels`.
  static bool ReceivesExactly(const std::shared_ptr<Channel>& channel, const std::set<std::string>& labels) {
    return WaitFor([&] { return Received(channel) == labels; }, 5000);
  }
  static size_t InUse(const std::shared_ptr<Channel>& channel) {
    return OnSdk([&] { return channel->sub_ssrc_pool().InUseCount(); });
  }
  static bool Subscribed(const std::shared_ptr<Channel>& channel, const std::string& id) {
    return OnSdk([&] { return channel->subscribed_streams().count(id) != 0; });
  }

  std::shared_ptr<SubscribeSignalingChannel> sub_ = std::make_shared<SubscribeSignalingChannel>();
  uint32_t request_id_ = 0;
};

// One stream per row, each in a batch of its own on one downlink; a
// subscription that is kept is there for the next rows, and the pool and
// the connection must return to what that one holds after every failure.
TEST_F(OnePcSubscribeTest, AcknowledgementOutcomesAnswerEachRequestOnce) {
  enum class Answer { kAck, kNotObject, kRefuse, kNone };
  struct Row {
    const char* name;
    Answer answer;
    // "$" is the row's stream id; sessions "$-a" / "$-v".
    std::vector<AckEntry> entries;
    bool success;
    int32_t code;
    std::string message;
    size_t audio_sessions, video_sessions;
    // Accepted sessions of a failed stream, released by one batch-unsubscribe.
    std::vector<std::string> released;
  };
  const std::vector<Row> rows = {
      {"accepted", Answer::kAck, {{"audio", "$", "$-a"}, {"video", "$", "$-v"}}, true, 0, "", 1, 1, {}},
      {"code 0 counts as success", Answer::kAck, {{"audio", "$", "$-a", 0, "failed"}, {"video", "$", "$-v"}},
       true, 0, "", 1, 1, {}},
      {"only the audio answered", Answer::kAck, {{"audio", "$", "$-a"}}, true, 0, "", 1, 0, {}},
      {"refused", Answer::kAck, {{"audio", "$", "", 7, "no room"}, {"video", "$", "", 7, "no room"}}, false, 3001,
       "no room", 0, 0, {}},
      {"omitted", Answer::kAck, {}, false, 3001, "No subscribe ack received.", 0, 0, {}},
      {"entry of another stream", Answer::kAck, {{"audio", "elsewhere", "x-a"}}, false, 3001,
       "No subscribe ack received.", 0, 0, {}},
      {"mixed: audio accepted, video refused", Answer::kAck,
       {{"audio", "$", "$-a"}, {"video", "$", "", 9, "no video"}}, false, 3001, "no video", 0, 0, {"$-a"}},
      {"mixed: video refused first", Answer::kAck, {{"video", "$", "", 9, "no video"}, {"audio", "$", "$-a"}}, false,
       3001, "no video", 0, 0, {"$-a"}},
      {"malformed acknowledgement", Answer::kNotObject, {}, false, 3003, "", 0, 0, {}},
      {"signalling failure", Answer::kRefuse, {}, false, 3004, "request refused", 0, 0, {}},
      {"time-out", Answer::kNone, {}, false, 4001, "subscribe timeout", 0, 0, {}},
  };
  auto channel = Downlink();
  ASSERT_TRUE(channel);
  std::set<std::string> kept_labels;
  size_t kept_in_use = 0;
  uint32_t ssrc = 1000;
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "stream-" + std::to_string(++serial);
    auto stream = Remote(id, ssrc, 0);
    ssrc += 10;
    auto expand = [&](std::string text) {
      for (size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, id);
      return text;
    };
    BatchOutcome outcome;
    const size_t index = Subscribe(channel, {stream}, outcome, row.answer == Answer::kNone ? 300 : 20000);
    ASSERT_EQ(sub_->sub_count("batch-subscribe"), index + 1);
    // The request goes with the entries already on the connection and the
    // pool's group drawn and marked.
    EXPECT_TRUE(ReceivesExactly(channel, [&] {
      auto labels = kept_labels;
      labels.insert({id + "-alabel", id + "-vlabel"});
      return labels;
    }()));
    EXPECT_EQ(InUse(channel), kept_in_use + 2);
    const sio::message::ptr request = sub_->SubGet("batch-subscribe", index).message;
    EXPECT_EQ(StringAt(request, "connectionId"), channel->GetConnectionId());
    const auto video = At(request, "media/video");
    ASSERT_TRUE(video && video->get_vector().size() == 1);
    const auto sub_group = At(video->get_vector()[0], "subSsrcGroup");
    ASSERT_TRUE(sub_group);
    EXPECT_GE(static_cast<uint32_t>(pc_test::IntAt(sub_group, "ssrc").value_or(0)), kPoolBase);

    std::vector<AckEntry> entries;
    for (AckEntry e : row.entries) {
      e.track_id = expand(e.track_id);
      e.session_id = expand(e.session_id);
      entries.push_back(e);
    }
    switch (row.answer) {
      case Answer::kAck: sub_->SubAnswer("batch-subscribe", PublishAck(entries), index); break;
      case Answer::kNotObject: sub_->SubAnswer("batch-subscribe", sio::string_message::create("ok"), index); break;
      case Answer::kRefuse: sub_->SubRefuse("batch-subscribe", 3004, "request refused", index); break;
      case Answer::kNone: break;
    }
    const auto answers = outcome.Settle(1, 600);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].on_sdk_thread);
    EXPECT_EQ(answers[0].success, row.success) << answers[0].code << " " << answers[0].message;
    if (!row.success) {
      EXPECT_EQ(answers[0].code, row.code);
      if (!row.message.empty()) {
        EXPECT_EQ(answers[0].message, row.message);
      }
    }
    EXPECT_EQ(answers[0].audio.size(), row.audio_sessions);
    EXPECT_EQ(answers[0].video.size(), row.video_sessions);
    if (row.audio_sessions) {
      EXPECT_EQ(answers[0].audio.at(id + "-alabel"), id + "-a");
    }
    if (row.video_sessions) {
      EXPECT_EQ(answers[0].video.at(id + "-vlabel"), id + "-v");
    }
    EXPECT_EQ(Subscribed(channel, id), row.success);
    if (row.success) {
      kept_labels.insert({id + "-alabel", id + "-vlabel"});
      kept_in_use += 2;
    }
    // A failed stream leaves nothing on the connection or in the pool.
    EXPECT_TRUE(ReceivesExactly(channel, kept_labels)) << Received(channel).size();
    EXPECT_EQ(InUse(channel), kept_in_use);
    const auto unsubscribes = sub_->sub_requests("batch-unsubscribe");
    std::vector<std::string> released;
    for (const auto& r : unsubscribes) {
      for (const char* kind : {"audio", "video"}) {
        if (auto list = At(r.message, kind)) {
          for (const auto& s : list->get_vector()) released.push_back(s->get_string());
        }
      }
    }
    for (const std::string& session : row.released) {
      EXPECT_NE(std::find(released.begin(), released.end(), expand(session)), released.end()) << expand(session);
      const auto gone = sub_->deallocated();
      EXPECT_NE(std::find(gone.begin(), gone.end(), expand(session)), gone.end());
    }
  }
  // The collation sees the kept subscriptions' sessions.
  EXPECT_EQ(OnSdk([&] { return channel->HasMediaStreams(); }), true);
}

// Requests refused before anything is sent each fail once with their code;
// the valid one of the same batch goes on alone, and a batch of refusals
// sends nothing.
TEST_F(OnePcSubscribeTest, RefusedRequestsFailAloneAndLeaveNoTrace) {
  auto channel = Downlink();
  ASSERT_TRUE(channel);
  // Held by an earlier subscription: its audio ssrc 5000.
  BatchOutcome first;
  const size_t first_index = Subscribe(channel, {Remote("held", 5000, 0)}, first);
  sub_->SubAnswer("batch-subscribe", PublishAck({{"audio", "held", "held-a"}, {"video", "held", "held-v"}}),
                  first_index);
  ASSERT_TRUE(first.Settle(1).at(0).success);

  SubscribableMediaOptions offered;
  offered.frame_rates = {15, 24};
  struct Row {
    const char* name;
    std::shared_ptr<RemoteStream> stream;
    SubscribeOptions options;
    int32_t code;
    std::string message;
  };
  SubscribeOptions rate30;
  rate30.video.frame_rate = 30;
  SubscribeOptions audio_off;
  audio_off.audio.disabled = true;
  auto audio_only = [] {
    RemoteSpec spec;
    spec.id = "audio-only";
    spec.has_video = false;
    spec.audio_groups = {{7000, 0, 0}};
    return std::make_shared<AttachableRemoteStream>(spec);
  }();
  auto with_groups = [](const std::string& id, std::vector<zuv::base::StreamSsrcGroup> audio,
                        std::vector<zuv::base::StreamSsrcGroup> video) {
    RemoteSpec spec;
    spec.id = id;
    spec.audio_groups = std::move(audio);
    spec.video_groups = std::move(video);
    return std::make_shared<AttachableRemoteStream>(spec);
  };
  const std::vector<Row> rows = {
      {"null stream", nullptr, {}, 3001, "Nullptr is not allowed."},
      {"empty id", Remote("", 8000, 0), {}, 5004, "Remote Stream id cannot be empty."},
      {"already subscribed", Remote("held", 8100, 0), {}, 6001, "This Stream is already subscribed."},
      {"option outside the capabilities", Remote("rate", 8200, 0, offered), rate30, 3015,
       "Unsupported subscribe option."},
      {"no track left", audio_only, audio_off, 3015, "Unsupported subscribe tracks."},
      {"duplicate audio ssrcs", with_groups("dup", {{8300, 0, 0}, {8300, 0, 0}}, {}), {}, 3015,
       "Invalid stream ssrcs."},
      {"audio ssrc = video ssrc", with_groups("av", {{8400, 0, 0}}, {{8400, 8401, 0}}), {}, 3015,
       "Invalid stream ssrcs."},
      {"zero ssrc", with_groups("zero", {{0, 0, 0}}, {}), {}, 3015, "Invalid stream ssrcs."},
      {"ssrc of another subscription", Remote("clash", 5000, 0), {}, 3015, "Invalid stream ssrcs."},
  };
  const size_t in_use = InUse(channel);
  const size_t sent = sub_->sub_count("batch-subscribe");
  // First every refusal alone in one batch: nothing is sent.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BatchOutcome outcome;
    OnSdk([&] {
      std::vector<SubscribeRequest> requests(1);
      requests[0].stream = row.stream;
      requests[0].options = row.options;
      requests[0].on_success = outcome.streams();
      requests[0].on_failure = outcome.failure();
      channel->BatchSubscribe(requests);
    });
    const auto answers = outcome.Settle(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].success);
    EXPECT_EQ(answers[0].code, row.code);
    EXPECT_EQ(answers[0].message, row.message);
    EXPECT_TRUE(answers[0].on_sdk_thread);
  }
  EXPECT_EQ(sub_->sub_count("batch-subscribe"), sent);
  EXPECT_EQ(InUse(channel), in_use);

  // Then all of them with one valid stream, and the same stream twice.
  BatchOutcome outcome;
  OnSdk([&] {
    std::vector<SubscribeRequest> requests;
    for (const Row& row : rows) {
      SubscribeRequest r;
      r.stream = row.stream;
      r.options = row.options;
      r.on_success = outcome.streams();
      r.on_failure = outcome.failure();
      requests.push_back(r);
    }
    for (int twice = 0; twice < 2; ++twice) {
      SubscribeRequest r;
      r.stream = Remote("valid", 9000, 0);
      r.on_success = outcome.streams();
      r.on_failure = outcome.failure();
      requests.push_back(r);
    }
    channel->BatchSubscribe(requests);
  });
  const auto refused = outcome.Settle(rows.size() + 1);
  ASSERT_EQ(refused.size(), rows.size() + 1);
  EXPECT_EQ(refused.back().code, 6001) << "the second request of one stream";
  ASSERT_TRUE(sub_->WaitForRemoval("batch-subscribe", sent + 1));
  ASSERT_EQ(sub_->sub_count("batch-subscribe"), sent + 1);
  const auto request = sub_->SubGet("batch-subscribe", sent).message;
  ASSERT_TRUE(At(request, "media/audio"));
  ASSERT_EQ(At(request, "media/audio")->get_vector().size(), 1u);
  EXPECT_EQ(StringAt(At(request, "media/audio")->get_vector()[0], "from"), "valid");
  EXPECT_EQ(pc_test::BoolAt(request, "properties/opusExtendInbandFec"), true);
  sub_->SubAnswer("batch-subscribe", PublishAck({{"audio", "valid", "valid-a"}, {"video", "valid", "valid-v"}}),
                  sent);
  const auto all = outcome.Settle(rows.size() + 2);
  ASSERT_EQ(all.size(), rows.size() + 2);
  EXPECT_TRUE(all.back().success);
  EXPECT_TRUE(ReceivesExactly(channel, {"held-alabel", "held-vlabel", "valid-alabel", "valid-vlabel"}));
}

// The time-out answers first; the acknowledgement after it changes nothing
// but releases what the server gave.
TEST_F(OnePcSubscribeTest, LateAcknowledgementAfterTheTimeOutIsIgnored) {
  auto channel = Downlink();
  ASSERT_TRUE(channel);
  BatchOutcome outcome;
  const size_t index = Subscribe(channel, {Remote("late", 3000, 0)}, outcome, 300);
  const auto timed_out = outcome.Settle(1, 300);
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].code, 4001);
  EXPECT_EQ(timed_out[0].message, "subscribe timeout");
  vela::testing::LineRecorder lines;
  sub_->SubAnswer("batch-subscribe", PublishAck({{"audio", "late", "late-a"}, {"video", "late", "late-v"}}), index);
  EXPECT_EQ(outcome.Settle(1, 500).size(), 1u) << "answered twice";
  EXPECT_EQ(lines.Count("OnBatchSubscribeAck can not find sub stream, stream_id:late"), 2u);
  EXPECT_FALSE(Subscribed(channel, "late"));
  EXPECT_EQ(InUse(channel), 0u);
  EXPECT_TRUE(ReceivesExactly(channel, {}));
  EXPECT_TRUE(sub_->allocated().empty());
}

// The server removes a stream whose subscription is pending: one 6003, and
// neither the acknowledgement nor the time-out answers again; a subscribed
// stream's sessions are released.
TEST_F(OnePcSubscribeTest, StreamRemovedWhilePendingAnswersOnce) {
  auto channel = Downlink();
  ASSERT_TRUE(channel);
  BatchOutcome pending;
  // Long enough for the steps before the acknowledgement: at 700 ms they
  // outlasted it on a loaded TSan run, and the time-out answered first.
  constexpr int kTimeoutMs = 3000;
  const size_t index = Subscribe(channel, {Remote("gone", 4000, 0), Remote("stays", 4100, 0)}, pending, kTimeoutMs);
  ASSERT_TRUE(ReceivesExactly(channel, {"gone-alabel", "gone-vlabel", "stays-alabel", "stays-vlabel"}));
  OnSdk([&] {
    channel->OnStreamRemoved("gone");
    channel->OnStreamRemoved("never-subscribed");
  });
  auto answers = pending.Settle(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code, 6003);
  EXPECT_EQ(answers[0].message, "stream is end");
  EXPECT_FALSE(Subscribed(channel, "gone"));
  EXPECT_EQ(InUse(channel), 2u);
  EXPECT_TRUE(ReceivesExactly(channel, {"stays-alabel", "stays-vlabel"}));
  // The acknowledgement of both: the removed one counts as cancelled.
  sub_->SubAnswer("batch-subscribe",
                  PublishAck({{"audio", "gone", "gone-a"}, {"audio", "stays", "stays-a"}, {"video", "stays", "stays-v"}}),
                  index);
  answers = pending.Settle(2, kTimeoutMs);  // past the time-out
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].success);
  // A subscribed stream removed: its sessions go.
  OnSdk([&] { channel->OnStreamRemoved("stays"); });
  EXPECT_TRUE(ReceivesExactly(channel, {}));
  EXPECT_EQ(InUse(channel), 0u);
  const auto gone = sub_->deallocated();
  for (const char* session : {"stays-a", "stays-v", "gone-a"}) {
    EXPECT_NE(std::find(gone.begin(), gone.end(), session), gone.end()) << session;
  }
  EXPECT_EQ(pending.Settle(2, 200).size(), 2u);
}

// The removal's observer change waits on the signalling thread, and the SDK
// thread serves synchronous calls meanwhile. One that drops the last hold on
// the channel (a leave resetting the downlink) leaves it alive until the
// removal has returned; the channel went inside the call, and the removal
// read its freed records (a use-after-free TSan found in the video call).
TEST_F(OnePcSubscribeTest, ChannelReleasedDuringTheRemovalOutlivesTheRemoval) {
  // With the first-packet observers the removal changes them on the
  // signalling thread.
  auto config = vela::media::CreateNewMvxConfig();
  config->WithLock([](vela::media::MvxConfig& m) { m.arc_rtc_video_config_.enableFirstPacketObserver = true; });
  auto channel = Downlink(config);
  ASSERT_TRUE(channel);
  BatchOutcome outcome;
  Subscribe(channel, {Remote("held", 4200, 4300)}, outcome);
  ASSERT_TRUE(ReceivesExactly(channel, {"held-alabel", "held-vlabel"}));
  EXPECT_TRUE(OutlivesAReleaseDuringItsCall(channel, [](Channel& c) { c.OnStreamRemoved("held"); }))
      << "the channel went inside its own removal";
  const auto answers = outcome.Settle(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code, 6003);
}

// A stream's arrival changes the receiver observers on the signalling
// thread, and the SDK thread serves synchronous calls meanwhile: a removal
// served there erases the subscription, and the arrival goes on without it
// (it read the erased record: a heap-use-after-free under AddressSanitizer).
TEST_F(OnePcSubscribeTest, ARemovalDuringTheArrivalsObserverChangeEndsTheArrival) {
  auto config = vela::media::CreateNewMvxConfig();
  config->WithLock([](vela::media::MvxConfig& m) { m.arc_rtc_video_config_.enableFirstPacketObserver = true; });
  auto channel = Downlink(config);
  ASSERT_TRUE(channel);
  auto stream = Remote("late", 4400, 4500);
  BatchOutcome outcome;
  Subscribe(channel, {stream}, outcome);
  ASSERT_TRUE(WaitFor([&] { return stream->attached() >= 1; }, 5000));
  const int before = stream->attached();
  auto media = factory_->CreateLocalMediaStream("late-msid");

  // The signalling thread held until the removal runs, so that the
  // arrival's observer change waits there.
  std::atomic<bool> busy{false}, removing{false};
  factory_->signaling_thread()->PostTask([&] {
    busy = true;
    while (!removing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(WaitFor([&] { return busy.load(); }, 5000));
  vela::testing::LineRecorder lines;
  channel->OnAddStream(media);
  ASSERT_TRUE(WaitFor([&] { return stream->attached() == before + 1; }, 5000));
  OnSdk([&] {
    removing = true;
    channel->OnStreamRemoved("late");
  });
  EXPECT_TRUE(WaitFor([&] { return lines.Count("stream_id:late removed while its receivers were observed") == 1; }))
      << "the removal was not served inside the arrival";
  EXPECT_FALSE(Subscribed(channel, "late"));
  EXPECT_TRUE(ReceivesExactly(channel, {}));
  const auto answers = outcome.Settle(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code, 6003);
}

// Unsubscribed while pending, then subscribed again before the first
// acknowledgement: the old answer only releases its sessions, the new
// receiver stays on its own ssrcs and the pool holds the new group alone.
TEST_F(OnePcSubscribeTest, ResubscribeBeforeTheOldAckKeepsTheNewReceiver) {
  auto channel = Downlink();
  ASSERT_TRUE(channel);
  auto stream = Remote("re", 2500, 0);
  BatchOutcome old_subscription;
  const size_t old_index = Subscribe(channel, {stream}, old_subscription);
  ASSERT_TRUE(ReceivesExactly(channel, {"re-alabel", "re-vlabel"}));
  const SsrcTriple old_group = OnSdk([&] { return channel->subscribed_streams().at("re").ssrc_groups.begin()->second; });

  pc_test::Outcome unsubscribed;
  OnSdk([&] {
    std::vector<StreamRemovalRequest> requests(1);
    requests[0].stream_id = "re";
    requests[0].on_success = unsubscribed.success();
    requests[0].on_failure = unsubscribed.failure();
    channel->BatchUnsubscribe(requests);
  });
  EXPECT_TRUE(unsubscribed.Only().success);
  auto answers = old_subscription.Settle(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].success);
  EXPECT_EQ(InUse(channel), 0u);

  BatchOutcome new_subscription;
  const size_t new_index = Subscribe(channel, {stream}, new_subscription);
  const SsrcTriple new_group = OnSdk([&] { return channel->subscribed_streams().at("re").ssrc_groups.begin()->second; });
  EXPECT_NE(new_group.ssrc, old_group.ssrc);
  const size_t unsubscribes = sub_->sub_count("batch-unsubscribe");
  sub_->SubAnswer("batch-subscribe", PublishAck({{"audio", "re", "old-a"}, {"video", "re", "old-v"}}), old_index);
  EXPECT_EQ(old_subscription.Settle(1, 300).size(), 1u) << "the old subscription answered again";
  ASSERT_EQ(sub_->sub_count("batch-unsubscribe"), unsubscribes + 1) << "the old sessions are released";
  const auto released = At(sub_->SubGet("batch-unsubscribe", unsubscribes).message, "video");
  ASSERT_TRUE(released && released->get_vector().size() == 1);
  EXPECT_EQ(released->get_vector()[0]->get_string(), "old-v");
  // The new receiver is there, on the new group.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& params : channel->track_batch_layer()->ReceiveParams()) {
      if (params.id == "re-vlabel") return params.first_ssrc() == new_group.ssrc;
    }
    return false;
  }));
  EXPECT_TRUE(ReceivesExactly(channel, {"re-alabel", "re-vlabel"}));
  EXPECT_EQ(InUse(channel), 2u);
  sub_->SubAnswer("batch-subscribe", PublishAck({{"audio", "re", "new-a"}, {"video", "re", "new-v"}}), new_index);
  answers = new_subscription.Settle(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].success);
  EXPECT_EQ(answers[0].video.at("re-vlabel"), "new-v");
  EXPECT_EQ(InUse(channel), 2u);
  EXPECT_TRUE(ReceivesExactly(channel, {"re-alabel", "re-vlabel"}));
}

// The closing channel answers its pending subscriptions once: closed while
// the batch negotiates, the time-out after it answers nothing more; closed
// while the request waits, its late answer changes nothing.
TEST_F(OnePcSubscribeTest, TeardownCancelsPendingSubscriptions) {
  struct Row {
    const char* name;
    bool request_left;
    int32_t timeout_ms;
    int settle_ms;  // past the time-out when it is short
  };
  for (const Row& row : {Row{"while the batch negotiates", false, 400, 700},
                         Row{"while the request waits for its answer", true, 20000, 150}}) {
    SCOPED_TRACE(row.name);
    auto channel = Downlink();
    ASSERT_TRUE(channel);
    BatchOutcome outcome;
    const size_t index =
        Subscribe(channel, {Remote("a", 6000, 0), Remote("b", 6100, 0)}, outcome, row.timeout_ms, row.request_left);
    Forget(channel);
    channel.reset();
    const auto answers = outcome.Settle(2, row.settle_ms);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.code, 6003);
      EXPECT_EQ(answer.message, "Operation Cancelled.");
      EXPECT_TRUE(answer.on_sdk_thread);
    }
    if (row.request_left) {
      sub_->SubAnswer("batch-subscribe", PublishAck({{"audio", "a", "a-a"}, {"video", "a", "a-v"},
                                                     {"audio", "b", "b-a"}, {"video", "b", "b-v"}}),
                      index);
      EXPECT_EQ(outcome.Settle(2).size(), 2u) << "answered again";
    }
  }
}

// The server is asked for a batch's media only once the connection can
// play it: when the request leaves, both streams of the batch have their
// audio and video receivers and are attached (made first, the receivers'
// calls to the worker thread would queue behind the batch's own packets on
// a client whose worker falls behind them).
TEST_F(OnePcSubscribeTest, TheRequestLeavesOnceItsStreamsHaveTheirReceivers) {
  auto channel = Downlink();
  ASSERT_TRUE(channel);
  auto one = Remote("one", 2000, 0);
  auto two = Remote("two", 2100, 0);
  int sends = 0;
  int attached = -1;
  size_t receivers = 0;
  // On the SDK thread, inside the channel's send.
  sub_->ProbeSends([&](const std::string& event) {
    if (event != "batch-subscribe") return;
    ++sends;
    attached = std::min(one->attached(), two->attached());
    receivers = channel->GetReceivers("one-msid").size() + channel->GetReceivers("two-msid").size();
  });
  BatchOutcome outcome;
  const size_t index = Subscribe(channel, {one, two}, outcome);
  OnSdk([&] { sub_->ProbeSends(nullptr); });
  ASSERT_EQ(sub_->sub_count("batch-subscribe"), index + 1);
  OnSdk([&] {
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(attached, 1) << "a stream without its media stream when the request left";
    EXPECT_EQ(receivers, 4u);
  });
  const auto request = sub_->SubGet("batch-subscribe", index).message;
  ASSERT_TRUE(At(request, "media/video"));
  EXPECT_EQ(At(request, "media/video")->get_vector().size(), 2u);
  sub_->SubAnswer("batch-subscribe", PublishAck({{"audio", "one", "one-a"}, {"video", "one", "one-v"},
                                                 {"audio", "two", "two-a"}, {"video", "two", "two-v"}}),
                  index);
  const auto answers = outcome.Settle(2);
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) EXPECT_TRUE(answer.success) << answer.code << " " << answer.message;
}

// Each subscribed stream's media stream arrives through the renegotiation
// and is attached to its own remote stream; one that matches no
// subscription changes nothing; the failover marks go into the log line.
TEST_F(OnePcSubscribeTest, ArrivingMediaStreamsAttachToTheirSubscriptions) {
  auto channel = Downlink();
  ASSERT_TRUE(channel);
  auto one = Remote("one", 2000, 0);
  auto two = Remote("two", 2100, 0);
  BatchOutcome outcome;
  Subscribe(channel, {one, two}, outcome);
  ASSERT_TRUE(WaitFor([&] { return one->attached() >= 1 && two->attached() >= 1; }, 5000));
  ASSERT_TRUE(one->MediaStream() && two->MediaStream());
  EXPECT_EQ(one->MediaStream()->id(), "one-msid");
  EXPECT_EQ(two->MediaStream()->id(), "two-msid");
  EXPECT_EQ(one->MediaStream()->GetVideoTracks().size(), 1u);

  vela::testing::LineRecorder lines;
  const int before = one->attached();
  channel->OnAddStream(factory_->CreateLocalMediaStream("unknown-msid"));
  channel->OnAddStream(nullptr);
  channel->OnAddStream(factory_->CreateLocalMediaStream("one-msid"));
  ASSERT_TRUE(WaitFor([&] { return one->attached() == before + 1; }));
  EXPECT_EQ(lines.Count("OnAddStream stream_id:one, msid:one-msid, failover:[0,0]"), 1u);
  EXPECT_EQ(lines.Count("msid:unknown-msid"), 0u);
  EXPECT_EQ(lines.Count("ConferencePeerConnectionChannel2::OnAddStream stream is null."), 1u);

  // A failover resubscription's record.
  SubscriptionRecord record;
  record.stream = Remote("again", 2200, 0);
  record.request_id = Channel::kFailoverRequestId;
  record.has_audio = true;
  OnSdk([&] { channel->InsertSubscriptionForTesting("again", record); });
  channel->OnAddStream(factory_->CreateLocalMediaStream("again-msid"));
  EXPECT_TRUE(WaitFor([&] { return lines.Count("stream_id:again, msid:again-msid, failover:[0,1]") == 1; }));
}

}  // namespace
}  // namespace zuv::conference::onepc_test
