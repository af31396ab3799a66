// The one-connection channel's removals through a scripted signalling
// channel: the unpublish and unsubscribe acknowledgement tables, removals
// without a session, the tracks that leave the connection, with real tracks
// on a Plan B connection answered by a raw Plan B peer.
#include <algorithm>
#include <chrono>
#include <functional>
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

namespace zuv::conference::onepc_test {
namespace {

// ---- Unpublish ---------------------------------------------------------------------------------

TEST_F(OnePcRemovalTest, UnpublishAcknowledgementTable) {
  // Sessions of the two streams of each row: A audio, A video, B audio, B video.
  struct Ids {
    std::string aa, av, ba, bv;
  };
  // The row's answer is applied to one request that removes both streams, so each row shows how a
  // single answer splits into two outcomes. Refusals named by an entry come back as 3001 with the
  // entry's text, undecodable answers as 3003, and a signalling failure keeps its own code, as
  // 2001 does.
  struct Row {
    const char* name;
    // Picks the channel the row runs on. With it set, a timed-out request is reported as success
    // and sent again; without it the caller gets the 4001.
    bool resend;
    // The index names the request to answer, because requests from earlier rows stay recorded in
    // the same signalling channel.
    std::function<void(RemovalSignalingChannel&, size_t index, const Ids&)> answer;
    Expect a;
    Expect b;
    // Whether a collate message is expected after the answer. It doesn't simply follow the
    // outcomes: the row with omitted entries succeeds for both streams and still expects one.
    bool collation;
  };
  const std::string bad_flag = "Received unknown message from server - OnBatchUnpublishAck: bad flag";
  const std::string bad_detail = "Received unknown message from server - OnBatchUnpublishAck: bad detailStatus section";
  const std::vector<Row> rows = {
      {"every entry ok", true,
       [](auto& s, size_t i, const Ids& d) {
         s.AnswerRemoval("batch-unpublish", RemovalAck({{d.aa}, {d.av}, {d.ba}, {d.bv}}), i);
       },
       {true}, {true}, false},
      {"the first entry of a stream decides", true,
       [](auto& s, size_t i, const Ids& d) {
         // The video entry comes first in the answer and carries the refusal, so A fails with 3001
         // although its audio entry follows without one. B has an entry for audio alone and still
         // succeeds.
         s.AnswerRemoval("batch-unpublish", RemovalAck({{d.av, 7, "busy"}, {d.aa}, {d.ba}}), i);
       },
       {false, 3001, "busy"}, {true}, true},
      {"msg ok with a code, code 0 with another msg", true,
       [](auto& s, size_t i, const Ids& d) {
         // Either sign of success is enough: code 5 with "ok" passes, and so does code 0 with
         // "error". An entry counts as a refusal when its code is not zero and its message is not
         // "ok".
         s.AnswerRemoval("batch-unpublish", RemovalAck({{d.aa, 5, "ok"}, {d.bv, 0, "error"}}), i);
       },
       {true}, {true}, false},
      {"a code beyond 32 bits", true,
       [](auto& s, size_t i, const Ids& d) {
         // 4294967296 is 2 to the power 32, so its low 32 bits are all zero. Narrowed to 32 bits
         // before the test, the code would read as 0 and A would wrongly succeed.
         s.AnswerRemoval("batch-unpublish", RemovalAck({{d.aa, 4294967296, "refused"}, {d.ba}}), i);
       },
       {false, 3001, "refused"}, {true}, true},
      {"omitted and unknown entries", true,
       [](auto& s, size_t i, const Ids& d) { s.AnswerRemoval("batch-unpublish", RemovalAck({{"nobody"}, {d.aa}}), i); },
       {true}, {true}, true},
      {"malformed envelope", true,
       [](auto& s, size_t i, const Ids&) { s.AnswerRemoval("batch-unpublish", sio::string_message::create("ok"), i); },
       {false, 3003, bad_flag}, {false, 3003, bad_flag}, true},
      {"no detailStatus", true,
       [](auto& s, size_t i, const Ids&) {
         // The envelope is a proper object with an ok status, so decoding gets past the flag check
         // and stops at the absent detail section. That is why this row expects the other 3003
         // text.
         auto ack = sio::object_message::create();
         ack->get_map()["globalStatus"] = sio::string_message::create("ok");
         s.AnswerRemoval("batch-unpublish", ack, i);
       },
       {false, 3003, bad_detail}, {false, 3003, bad_detail}, true},
      {"signalling failure", true,
       [](auto& s, size_t i, const Ids&) { s.RefuseRemoval("batch-unpublish", 2001, "RoomBusy", i); },
       {false, 2001, "RoomBusy"}, {false, 2001, "RoomBusy"}, true},
      {"timeout without resendUnpub", false,
       [](auto& s, size_t i, const Ids&) { s.RefuseRemoval("batch-unpublish", 4001, "timeout", i); },
       {false, 4001, "timeout"}, {false, 4001, "timeout"}, true},
      {"timeout with resendUnpub", true,
       [](auto& s, size_t i, const Ids&) { s.RefuseRemoval("batch-unpublish", 4001, "timeout", i); },
       {true}, {true}, false},
  };
  // One channel for each resend setting, made when a row first needs it. Rows 0 to 7 and row 9
  // share one, row 8 has its own, so streams and sessions must not clash between rows.
  std::map<bool, std::shared_ptr<Channel>> channels;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    auto& channel = channels[row.resend];
    if (!channel) channel = Collating({row.resend}, /*negotiate=*/true);
    const std::string n = std::to_string(r);
    // The row number keeps session names unique: row 3 uses aa3, av3, ba3 and bv3. The release
    // count further down relies on this, since the list of released sessions grows from row to
    // row.
    const Ids ids{"aa" + n, "av" + n, "ba" + n, "bv" + n};
    auto a = MakeLocalStream("A" + n);
    auto b = MakeLocalStream("B" + n);
    PublishStream(channel, a, ids.aa, ids.av);
    PublishStream(channel, b, ids.ba, ids.bv);
    // The count before the call is also the zero-based index of the request about to be sent. With
    // three requests recorded, the new one has index 3 and the wait is for a count of 4.
    const size_t index = removals_->removal_count("batch-unpublish");
    const size_t collations = removals_->count("collate");
    std::vector<pc_test::Outcome> outcomes;
    OnSdk([&] {
      auto requests = Requests({a->Id(), b->Id()}, outcomes, 40 + static_cast<uint32_t>(r));
      channel->BatchUnpublish(requests);
      EXPECT_FALSE(requests[0].on_success) << "callbacks are moved out";
      // Checked before the server has answered, for failing rows too. As the channel is shared, a
      // refused stream that returned to the book would make this check fail in the next row.
      EXPECT_TRUE(channel->published_streams().empty()) << "the books are updated at once";
    });
    ASSERT_TRUE(removals_->WaitForRemoval("batch-unpublish", index + 1));
    const auto request = removals_->GetRemoval("batch-unpublish", index).message;
    EXPECT_EQ(StringAt(request, "connectionId"), channel->GetConnectionId());
    EXPECT_EQ(StringsAt(request, "audio"), (std::vector<std::string>{ids.aa, ids.ba}));
    EXPECT_EQ(StringsAt(request, "video"), (std::vector<std::string>{ids.av, ids.bv}));
    const auto released = removals_->deallocated();
    // Sessions are released when the request goes out, before an answer exists, and exactly once
    // each. Entries are counted rather than the whole list compared because earlier rows' sessions
    // are in it as well.
    for (const std::string& session : {ids.aa, ids.av, ids.ba, ids.bv}) {
      EXPECT_EQ(std::count(released.begin(), released.end(), session), 1) << session;
    }
    // Pins the order: neither a success nor a failure may be reported while the request is still
    // unanswered.
    EXPECT_EQ(outcomes[0].size(), 0u) << "answered before the server";
    row.answer(*removals_, index, ids);
    ExpectOutcome(outcomes[0], row.a, "A");
    ExpectOutcome(outcomes[1], row.b, "B");
    ExpectCollation(collations, row.collation);
    // Success was already reported to the caller at the time-out, so the resend is visible only as
    // a further request, at index + 1.
    if (std::string(row.name) == "timeout with resendUnpub") {
      // The very request goes again.
      ASSERT_TRUE(removals_->WaitForRemoval("batch-unpublish", index + 2, 2000));
      EXPECT_EQ(removals_->GetRemoval("batch-unpublish", index + 1).message, request);
    }
  }
}

TEST_F(OnePcRemovalTest, UnpublishedTracksLeaveTheConnectionAndTheNextOffer) {
  auto channel = Collating({}, /*negotiate=*/true);
  auto first = MakeLocalStream("first");
  PublishStream(channel, first, "fa", "fv");
  // Copied now because the unpublish below drops the stream from the book at once, and the ssrcs
  // are still needed to search the later offer.
  const auto ssrcs = OnSdk([&] { return channel->published_streams().at("first").track_ssrcs; });
  ASSERT_EQ(ssrcs.size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 2; }));
  // The trailing space ends the number, so a search for ssrc 123 can't match a line for 1234.
  const auto lines_of = [](const std::vector<SsrcTriple>& triples) {
    std::vector<std::string> lines;
    for (const SsrcTriple& t : triples) lines.push_back("a=ssrc:" + std::to_string(t.ssrc) + " ");
    return lines;
  };
  // Shows that the lines are present while the stream is published. Without this, their absence
  // later would prove nothing.
  for (const auto& [track, triples] : ssrcs) {
    for (const std::string& line : lines_of(triples)) EXPECT_NE(LocalSdp(channel).find(line), std::string::npos);
  }
  std::vector<pc_test::Outcome> outcomes;
  OnSdk([&] {
    auto requests = Requests({"first"}, outcomes, 1);
    channel->BatchUnpublish(requests);
  });
  ASSERT_TRUE(removals_->WaitForRemoval("batch-unpublish"));
  removals_->AnswerRemoval("batch-unpublish", RemovalAck({{"fa"}, {"fv"}}));
  ExpectOutcome(outcomes[0], {true}, "first");
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 0; }));
  // The next publication's offer carries its own ssrcs and none of the old.
  auto second = MakeLocalStream("second");
  // A second publication is used to get a new offer to look at; the text is read only once its two
  // tracks are being sent.
  PublishStream(channel, second, "sa", "sv");
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 2; }));
  const std::string sdp = LocalSdp(channel);
  for (const auto& [track, triples] : ssrcs) {
    for (const std::string& line : lines_of(triples)) EXPECT_EQ(sdp.find(line), std::string::npos) << line;
  }
  // The counterpart of the absence check: the offer must hold the new stream's ssrcs, so an offer
  // that had merely lost its ssrc lines would not pass.
  const auto now = OnSdk([&] { return channel->published_streams().at("second").track_ssrcs; });
  for (const auto& [track, triples] : now) {
    for (const std::string& line : lines_of(triples)) EXPECT_NE(sdp.find(line), std::string::npos) << line;
  }
}

TEST_F(OnePcRemovalTest, UnpublishWithoutSessionIsAnsweredAtOnce) {
  auto channel = Collating({}, /*negotiate=*/true);
  auto pending = MakeLocalStream("pending");
  BatchOutcome publish;
  OnSdk([&] {
    // This publish is left unanswered on purpose until the end of the test, so the stream is in
    // the book with its tracks on the connection but has no session ids.
    std::vector<StreamPublishItem> items(1);
    items[0].stream = pending;
    items[0].on_success = publish.streams();
    items[0].on_failure = publish.failure();
    items[0].request_id = 5;
    channel->BatchPublish(items);
  });
  ASSERT_TRUE(removals_->WaitFor("batch-publish"));
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 2; }));
  const size_t collations = removals_->count("collate");
  vela::testing::LineRecorder log;
  std::vector<pc_test::Outcome> outcomes;
  OnSdk([&] {
    // Three ids for three paths: an empty id fails with 5004, an unknown one with 5007, and a
    // stream still being published succeeds, since there is nothing on the server to name in a
    // request.
    auto requests = Requests({"", "unknown", "pending"}, outcomes, 6);
    channel->BatchUnpublish(requests);
  });
  ExpectOutcome(outcomes[0], {false, 5004, "Local Stream id cannot be empty."}, "empty id");
  ExpectOutcome(outcomes[1], {false, 5007, "Local Stream is not published."}, "unknown");
  ExpectOutcome(outcomes[2], {true}, "no session yet");
  EXPECT_EQ(log.Count("ConfPeerConnectionChannel2::BatchUnpublish no valid sessions."), 1u);
  // With no session to name, no removal is sent at all, yet the collate message is still expected.
  EXPECT_EQ(removals_->removal_count("batch-unpublish"), 0u);
  ExpectCollation(collations, true);
  // Its tracks left the connection; the late publish answer cancels it.
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 0; }));
  // The acknowledgement arrives after the stream was given up. The publish must end once, as a
  // failure with 5008, and not as a success for a stream that is no longer there.
  removals_->Answer("batch-publish", PublishAck({{"audio", AudioId(*pending), "pa"}, {"video", VideoId(*pending), "pv"}}));
  auto late = publish.Settle(1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_FALSE(late[0].success);
  EXPECT_EQ(late[0].code, 5008);
}

TEST_F(OnePcRemovalTest, TrackUnpublishKeepsTheStreamUntilItsLastTrack) {
  auto channel = Collating({true, true, /*track_pub_api=*/true}, /*negotiate=*/true);
  auto stream = MakeLocalStream("tracks");
  BatchOutcome published;
  OnSdk([&] {
    std::vector<TrackPublishItem> items(2);
    for (size_t i = 0; i < 2; ++i) {
      items[i].stream = stream;
      items[i].track_id = i == 0 ? AudioId(*stream) : VideoId(*stream);
      // The kind has to agree with the track id chosen on the line above: 1 goes with the audio
      // track, 2 with the video track.
      items[i].track_kind = i == 0 ? 1 : 2;
      items[i].on_success = published.tracks();
      items[i].on_failure = published.failure();
      items[i].request_id = 3;
    }
    channel->BatchPublishTrack(items);
  });
  ASSERT_TRUE(removals_->WaitFor("batch-publish"));
  removals_->Answer("batch-publish", PublishAck({{"audio", AudioId(*stream), "ta"}, {"video", VideoId(*stream), "tv"}}));
  ASSERT_EQ(published.Settle(2, 0).size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 2; }));

  // Gives each track its own outcome, in the order of the pairs, so that results can be checked by
  // position. The pairs are stream id and track id.
  const auto unpublish = [&](const std::vector<std::pair<std::string, std::string>>& tracks,
                             std::vector<pc_test::Outcome>& outcomes) {
    outcomes.resize(tracks.size());
    OnSdk([&] {
      std::vector<BatchUnpublishTrackRequest> requests(tracks.size());
      for (size_t i = 0; i < tracks.size(); ++i) {
        requests[i].stream_id = tracks[i].first;
        requests[i].track_id = tracks[i].second;
        requests[i].on_success = outcomes[i].success();
        requests[i].on_failure = outcomes[i].failure();
        requests[i].request_id = 8;
      }
      channel->BatchUnPublishTrack(requests);
    });
  };
  std::vector<pc_test::Outcome> first;
  // The first two entries are answered locally and must not keep the third from being sent; the
  // request below therefore carries the audio session alone.
  unpublish({{"tracks", ""}, {"tracks", "no-such-track"}, {"tracks", AudioId(*stream)}}, first);
  ExpectOutcome(first[0], {false, 5004, "Local Stream track id cannot be empty."}, "empty track id");
  ExpectOutcome(first[1], {false, 5007, "Local Stream track is not published."}, "unknown track");
  ASSERT_TRUE(removals_->WaitForRemoval("batch-unpublish"));
  auto request = removals_->GetRemoval("batch-unpublish").message;
  EXPECT_EQ(StringsAt(request, "audio"), std::vector<std::string>{"ta"});
  EXPECT_FALSE(At(request, "video")) << "an empty array is not sent";
  // Read before the server answers: the audio track is already out of the book while the stream
  // stays with its video track.
  const auto kept = OnSdk([&] { return channel->published_tracks(); });
  ASSERT_EQ(kept.count("tracks"), 1u);
  ASSERT_EQ(kept.at("tracks").tracks.size(), 1u);
  EXPECT_EQ(kept.at("tracks").tracks[0].track_id, VideoId(*stream));
  // The refusal reaches the caller as 3001 with the server's text, but it doesn't undo the
  // removal: the count of sent tracks still falls from 2 to 1.
  removals_->AnswerRemoval("batch-unpublish", RemovalAck({{"ta", 3, "gone"}}));
  ExpectOutcome(first[2], {false, 3001, "gone"}, "refused by the server");
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 1; }));

  // The last track: the stream leaves the book; a time-out counts as success
  // and the request goes again.
  vela::testing::LineRecorder log;
  std::vector<pc_test::Outcome> last;
  unpublish({{"tracks", VideoId(*stream)}}, last);
  // With its last track gone the stream's entry goes too, so no entry with an empty track list
  // stays behind.
  EXPECT_TRUE(OnSdk([&] { return channel->published_tracks().empty(); }));
  ASSERT_TRUE(removals_->WaitForRemoval("batch-unpublish", 2));
  // Index 0 was the audio request, so the video request is index 1 and its resend index 2, which
  // is why the wait below is for a total of 3.
  removals_->RefuseRemoval("batch-unpublish", 4001, "timeout", 1);
  ExpectOutcome(last[0], {true}, "timed out");
  EXPECT_EQ(log.Count("BatchUnPublish: timeout and marked as success, stream_id:tracks, track_id:" + VideoId(*stream) +
                      ", request_id:8"),
            1u);
  ASSERT_TRUE(removals_->WaitForRemoval("batch-unpublish", 3, 2000));
  EXPECT_EQ(removals_->GetRemoval("batch-unpublish", 2).message, removals_->GetRemoval("batch-unpublish", 1).message);
  // The counter in the log starts at 0 for the first resend, not at 1.
  EXPECT_EQ(log.Count("resend unpub message, req_id:8, times:0"), 1u);
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 0; }));
}

// ---- Unsubscribe -------------------------------------------------------------------------------

TEST_F(OnePcRemovalTest, UnsubscribeAcknowledgementTable) {
  // Like the unpublish table, but each row also states what becomes of the pool ssrcs. The
  // caller's outcome and the recycling are decided separately, so a reported success may still
  // leave ssrcs in use.
  struct Row {
    const char* name;
    // When set, a stream's ssrcs return to the pool only if the server confirmed its video
    // session. When clear, they return whatever the answer was.
    bool keep_on_fail;  // "ssrcUnsubFail"
    std::function<void(RemovalSignalingChannel&)> answer;
    Expect a;
    Expect b;
    // Each stream holds two, so the two streams start at 4. If only the video of one is refused
    // under keep_on_fail, 2 remain; if no video session is confirmed, all 4 do.
    size_t in_use;                       // pool ssrcs still in use afterwards
    std::vector<std::string> not_recycled;  // sessions warned about
    bool collation;
  };
  const std::string bad_flag = "Received unknown message from server - DecodeUnsubMessageTrack: bad flag";
  // The entries are captured by value because the answer runs later, when the row is played, long
  // after the list given here has gone.
  const auto ack = [](std::vector<RemovalEntry> entries) {
    return [entries](RemovalSignalingChannel& s) { s.AnswerRemoval("batch-unsubscribe", RemovalAck(entries)); };
  };
  const auto refuse = [](int32_t code, std::string text) {
    return [code, text](RemovalSignalingChannel& s) { s.RefuseRemoval("batch-unsubscribe", code, text); };
  };
  // Under keep_on_fail a refused audio entry fails the stream, but its confirmed video still frees
  // the ssrcs, leaving 0. An empty acknowledgement and a time-out are the reverse: both streams
  // succeed and all 4 ssrcs stay in use.
  const std::vector<Row> rows = {
      {"kept on failure: every entry ok", true, ack({{"ra-a"}, {"ra-v"}, {"rb-a"}, {"rb-v"}}), {true}, {true}, 0, {},
       false},
      {"kept on failure: a video entry fails", true, ack({{"ra-v", 7, "busy"}, {"ra-a"}, {"rb-v"}}),
       {false, 3001, "busy"}, {true}, 2, {"ra-v"}, true},
      {"kept on failure: audio decides, video still recycled", true, ack({{"ra-a", 7, "busy"}, {"ra-v"}, {"rb-v"}}),
       {false, 3001, "busy"}, {true}, 0, {}, true},
      {"kept on failure: signalling failure", true, refuse(2001, "RoomBusy"), {false, 2001, "RoomBusy"},
       {false, 2001, "RoomBusy"}, 4, {"ra-v", "rb-v"}, true},
      {"kept on failure: timeout with resendUnpub", true, refuse(4001, "timeout"), {true}, {true}, 4,
       {"ra-v", "rb-v"}, false},
      {"kept on failure: omitted entries", true, ack({}), {true}, {true}, 4, {"ra-v", "rb-v"}, true},
      {"recycled: a video entry fails", false, ack({{"ra-v", 7, "busy"}, {"rb-v"}}), {false, 3001, "busy"}, {true},
       0, {}, true},
      {"recycled: signalling failure", false, refuse(2001, "RoomBusy"), {false, 2001, "RoomBusy"},
       {false, 2001, "RoomBusy"}, 0, {}, true},
      {"recycled: malformed envelope", false,
       [](RemovalSignalingChannel& s) { s.AnswerRemoval("batch-unsubscribe", sio::string_message::create("x")); },
       {false, 3003, bad_flag}, {false, 3003, bad_flag}, 0, {}, true},
  };
  // Each row over books as the subscribe path leaves them, and over real
  // subscriptions whose receive tracks are on the connection.
  for (const bool real : {false, true}) {
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (real ? ", subscribed" : ", inserted"));
    // A fresh signalling channel for each row sets the request index back to 0 and empties the
    // list of released sessions, which is why that list can be compared whole below.
    removals_ = std::make_shared<RemovalSignalingChannel>();
    signaling_ = removals_;
    auto channel = Collating({true, row.keep_on_fail}, /*negotiate=*/real, /*downlink=*/true);
    if (real) {
      SubscribeAll(channel, {"ra", "rb"});
      // Two streams with an audio and a video track each give 4. Waiting for them first makes the
      // later fall to 0 meaningful.
      ASSERT_TRUE(WaitFor([&] { return ReceivedTracks(channel) == 4; }));
    } else {
      OnSdk([&] {
        // The two starting values must lie far enough apart for the groups not to overlap; the
        // count of 4 below confirms that they don't.
        channel->InsertSubscriptionForTesting("ra", Subscription("ra", kPoolBase + 1));
        channel->InsertSubscriptionForTesting("rb", Subscription("rb", kPoolBase + 3));
      });
    }
    ASSERT_EQ(InUse(channel), 4u);
    const size_t collations = removals_->count("collate");
    vela::testing::LineRecorder log;
    std::vector<pc_test::Outcome> outcomes;
    OnSdk([&] {
      auto requests = Requests({"ra", "rb"}, outcomes, 12);
      channel->BatchUnsubscribe(requests);
      // The book is emptied inside the call, before any answer, while the ssrcs stay reserved
      // until the server has spoken.
      EXPECT_TRUE(channel->subscribed_streams().empty());
    });
    ASSERT_TRUE(removals_->WaitForRemoval("batch-unsubscribe"));
    const auto request = removals_->GetRemoval("batch-unsubscribe").message;
    EXPECT_EQ(StringAt(request, "connectionId"), channel->GetConnectionId());
    EXPECT_EQ(StringsAt(request, "audio"), (std::vector<std::string>{"ra-a", "rb-a"}));
    EXPECT_EQ(StringsAt(request, "video"), (std::vector<std::string>{"ra-v", "rb-v"}));
    EXPECT_EQ(removals_->deallocated(), (std::vector<std::string>{"ra-a", "ra-v", "rb-a", "rb-v"}));
    EXPECT_EQ(InUse(channel), 4u) << "groups wait for the server's answer";
    row.answer(*removals_);
    ExpectOutcome(outcomes[0], row.a, "ra");
    ExpectOutcome(outcomes[1], row.b, "rb");
    // Read once, without polling, so recycling must be finished by the time both outcomes have
    // been seen.
    EXPECT_EQ(InUse(channel), row.in_use);
    // The total together with the check for each session rules out warnings about other sessions.
    // The warnings name video sessions only.
    EXPECT_EQ(log.Count("will not be recycled due to unsub fail"), row.not_recycled.size());
    for (const std::string& session : row.not_recycled) {
      EXPECT_EQ(log.Count("will not be recycled due to unsub fail, subid:" + session), 1u) << session;
    }
    ExpectCollation(collations, row.collation);
    // Whatever the answer, the received tracks left.
    if (real) {
      EXPECT_TRUE(WaitFor([&] { return ReceivedTracks(channel) == 0; }));
    }
  }
  }
}

TEST_F(OnePcRemovalTest, UnsubscribeWithoutSessionIsAnsweredAtOnce) {
  // The result has to be the same under both settings: keep_on_fail governs requests the server
  // didn't confirm, and here none is sent.
  for (const bool keep_on_fail : {true, false}) {
    SCOPED_TRACE(keep_on_fail);
    auto channel = Collating({true, keep_on_fail}, /*negotiate=*/false, /*downlink=*/true);
    // A subscription whose acknowledgement has not come: its pool group
    // goes back with it (nothing else would release it).
    pc_test::Outcome subscribe;
    OnSdk([&] {
      // The last argument leaves the record without an acknowledgement, and the failure callback
      // set next stands for the subscriber who is still waiting.
      SubscriptionRecord record = Subscription("pending", kPoolBase + 9, false);
      record.pending_failure = subscribe.failure();
      channel->InsertSubscriptionForTesting("pending", record);
    });
    ASSERT_EQ(InUse(channel), 2u);
    const size_t collations = removals_->count("collate");
    vela::testing::LineRecorder log;
    std::vector<pc_test::Outcome> outcomes;
    OnSdk([&] {
      auto requests = Requests({"", "never-subscribed", "pending"}, outcomes, 2);
      channel->BatchUnsubscribe(requests);
    });
    ExpectOutcome(outcomes[0], {false, 5004, "Remote Session id cannot be empty."}, "empty id");
    // Unlike an unpublish of an unknown stream, which fails with 5007, unsubscribing something
    // never subscribed counts as success and only leaves a log line.
    ExpectOutcome(outcomes[1], {true}, "never subscribed");
    ExpectOutcome(outcomes[2], {true}, "pending");
    // Two callers are answered by one call: the unsubscribe succeeds, and the subscribe it
    // overtook fails with 5008.
    ExpectOutcome(subscribe, {false, 5008, "Operation Cancelled."}, "the pending subscribe");
    EXPECT_EQ(log.Count("stream is not exist or removed already, streamId:never-subscribed"), 1u);
    EXPECT_EQ(log.Count("ConfPeerConnectionChannel2::BatchUnsubscribe no valid sessions."), 1u);
    EXPECT_EQ(removals_->removal_count("batch-unsubscribe"), 0u);
    // The two ssrcs of the pending record are free again even with keep_on_fail set, as no later
    // answer could release them.
    EXPECT_EQ(InUse(channel), 0u);
    EXPECT_TRUE(OnSdk([&] { return channel->subscribed_streams().empty(); }));
    ExpectCollation(collations, true);
  }
}

TEST_F(OnePcRemovalTest, ReceiveTracksLeaveWhenTheServerAnswers) {
  auto channel = Collating({}, /*negotiate=*/true, /*downlink=*/true);
  SubscriptionRecord record = Subscription("rx", kPoolBase + 20);
  // The receive entries the subscription put on the connection.
  auto audio = MakeAudioReceiveTrackInfos(*record.stream, false);
  auto video = MakeVideoReceiveTrackInfo(*record.stream);
  // The video entry takes the ssrcs of the record's first group, so the track on the connection
  // and the record in the book describe the same subscription. The record must hold at least one
  // group.
  AddTrackSsrcs(video.stream_params, 1, {record.ssrc_groups.begin()->second});
  OnSdk([&] {
    std::vector<std::shared_ptr<const zuv::base::TrackInfo>> infos;
    for (const auto& info : audio) infos.push_back(std::make_shared<zuv::base::TrackInfo>(info));
    infos.push_back(std::make_shared<zuv::base::TrackInfo>(video));
    // A failed assertion leaves only this lambda, and the subscription is then not inserted.
    // Tracks go on first, so the book never names a subscription whose tracks were turned down.
    ASSERT_TRUE(channel->AddTracks(infos));
    channel->InsertSubscriptionForTesting("rx", record);
  });
  ASSERT_TRUE(WaitFor([&] { return ReceivedTracks(channel) == 2; }));
  std::vector<pc_test::Outcome> outcomes;
  OnSdk([&] {
    auto requests = Requests({"rx"}, outcomes, 1);
    channel->BatchUnsubscribe(requests);
  });
  ASSERT_TRUE(removals_->WaitForRemoval("batch-unsubscribe"));
  // The count would also read 2 if a removal were merely still on its way, so the pause gives an
  // early one time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReceivedTracks(channel), 2u) << "removed before the server answered";
  removals_->AnswerRemoval("batch-unsubscribe", RemovalAck({{"rx-a"}, {"rx-v"}}));
  ExpectOutcome(outcomes[0], {true}, "rx");
  // Tracks leave the connection asynchronously and are polled for, while the pool is read directly
  // once they have gone.
  EXPECT_TRUE(WaitFor([&] { return ReceivedTracks(channel) == 0; }));
  EXPECT_EQ(InUse(channel), 0u);
}

}  // namespace
}  // namespace zuv::conference::onepc_test
