// The one-connection channel's removals through a scripted signalling
// channel: the unpublish and unsubscribe acknowledgement tables, removals
// without a session, the resend loop of timed-out requests, the teardown
// with removals pending, and the local track removal, with real tracks on a
// Plan B connection answered by a raw Plan B peer.
#include <malloc.h>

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
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_removal_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"
#include "testing/log_lines.h"

namespace zuv::conference::onepc_test {
namespace {

using test::RemoteSpec;
using test::TestRemoteStream;
using Entry = pc_test::Outcome::Entry;

constexpr uint32_t kPoolBase = 0x80010000u;

struct Switches {
  bool resend = true;          // "resendUnpub"
  bool keep_on_fail = true;    // "ssrcUnsubFail"
  bool track_pub_api = false;  // "trackPubApi"
};

std::shared_ptr<vela::media::MvxConfig> Config(const Switches& switches) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([&](vela::media::MvxConfig& c) {
    c.kSignalTrialConfig.resend_unpub_unsub = switches.resend;
    c.kSdkTrialConfig.dont_remove_used_ssrcs_if_unsub_fail = switches.keep_on_fail;
    c.one_pc_config_v1_.track_pub_api = switches.track_pub_api;
  });
  return config;
}

// The expected answer of one removal.
struct Expect {
  bool success;
  int32_t code = 0;
  std::string message;
};

void ExpectOutcome(const pc_test::Outcome& outcome, const Expect& expect, const char* name) {
  SCOPED_TRACE(name);
  const Entry entry = outcome.Only(0);
  EXPECT_EQ(entry.success, expect.success) << entry.code << " " << entry.message;
  EXPECT_TRUE(entry.on_sdk_thread);
  if (!expect.success) {
    EXPECT_EQ(entry.code, expect.code);
    EXPECT_EQ(entry.message, expect.message);
  }
}

class OnePcRemovalTest : public OnePcChannelTest {
 protected:
  OnePcRemovalTest() { signaling_ = removals_; }

  // Collation on, 50 ms after its cause; resends 100 ms apart.
  std::shared_ptr<Channel> Collating(const Switches& switches, bool negotiate, bool downlink = false,
                                     Channel::RemovalTiming timing = {100, 6}) {
    auto channel = MakeChannel(Config(switches), {38000, 50});
    OnSdk([&] {
      channel->SetCollateConfig(true, 0);
      channel->SetRemovalTimingForTesting(timing);
      channel->SetSubSsrcPool(kPoolBase, 255);
    });
    if (negotiate) Negotiate(channel, downlink);
    return channel;
  }

  // One stream published whole and acknowledged with the given sessions.
  void PublishStream(const std::shared_ptr<Channel>& channel, const std::shared_ptr<pc_test::TestLocalStream>& stream,
                     const std::string& audio_session, const std::string& video_session) {
    BatchOutcome outcome;
    const size_t index = removals_->count("batch-publish");
    OnSdk([&] {
      std::vector<StreamPublishItem> items(1);
      items[0].stream = stream;
      items[0].on_success = outcome.streams();
      items[0].on_failure = outcome.failure();
      items[0].request_id = 1;
      channel->BatchPublish(items);
    });
    ASSERT_TRUE(removals_->WaitFor("batch-publish", index + 1));
    removals_->Answer("batch-publish",
                      PublishAck({{"audio", AudioId(*stream), audio_session}, {"video", VideoId(*stream), video_session}}),
                      index);
    auto entries = outcome.Settle(1, 0);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].success) << entries[0].message;
  }

  // Removal requests of one batch; their outcomes in `outcomes`.
  static std::vector<StreamRemovalRequest> Requests(const std::vector<std::string>& ids,
                                                    std::vector<pc_test::Outcome>& outcomes, uint32_t request_id) {
    outcomes.resize(ids.size());
    std::vector<StreamRemovalRequest> requests(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      requests[i].stream_id = ids[i];
      requests[i].on_success = outcomes[i].success();
      requests[i].on_failure = outcomes[i].failure();
      requests[i].request_id = request_id;
    }
    return requests;
  }

  // A subscription as its acknowledgement leaves it: sessions "<id>-a" and
  // "<id>-v", the pool group {ssrc, ssrc + 1} for its video (none for 0).
  static SubscriptionRecord Subscription(const std::string& id, uint32_t ssrc, bool sessions = true) {
    RemoteSpec spec;
    spec.id = id;
    spec.msid = id + "-msid";
    spec.audio_groups = {{ssrc + 100, 0, 0}};
    SubscriptionRecord record;
    record.stream = std::make_shared<TestRemoteStream>(spec);
    record.has_audio = true;
    record.has_video = true;
    if (sessions) {
      record.audio_sessions = {{record.stream->AudioTrackId(), id + "-a"}};
      record.video_sessions = {{record.stream->VideoTrackLabel(), id + "-v"}};
    }
    if (ssrc) record.ssrc_groups = {{record.stream->VideoTrackLabel(), {ssrc, ssrc + 1, 0}}};
    return record;
  }

  size_t InUse(const std::shared_ptr<Channel>& channel) {
    return OnSdk([&] { return channel->sub_ssrc_pool().InUseCount(); });
  }
  // A collation is sent within a second (`expected`), or none within 300 ms.
  void ExpectCollation(size_t before, bool expected) {
    if (expected) {
      EXPECT_TRUE(removals_->WaitFor("collate", before + 1, 1000)) << "no collation";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(removals_->count("collate"), before) << "unexpected collation";
    }
  }

  static std::string AudioId(const pc_test::TestLocalStream& stream) {
    return stream.MediaStream()->GetAudioTracks()[0]->id();
  }
  static std::string VideoId(const pc_test::TestLocalStream& stream) {
    return stream.MediaStream()->GetVideoTracks()[0]->id();
  }
  static size_t SentTracks(const std::shared_ptr<Channel>& channel) {
    return OnSdk([&] { return channel->track_batch_layer()->SendParams().size(); });
  }
  static size_t ReceivedTracks(const std::shared_ptr<Channel>& channel) {
    return OnSdk([&] { return channel->track_batch_layer()->ReceiveParams().size(); });
  }

  // A camera stream announcing one audio ssrc; its video comes on pool ssrcs.
  static std::shared_ptr<RemoteStream> Remote(const std::string& id, uint32_t audio_ssrc) {
    RemoteSpec spec;
    spec.id = id;
    spec.msid = id + "-msid";
    if (audio_ssrc) {
      spec.audio_groups = {{audio_ssrc, 0, 0}};
    } else {
      spec.has_audio = false;
    }
    return std::make_shared<TestRemoteStream>(spec);
  }
  static std::vector<SubscribeRequest> SubscribeRequests(const std::vector<std::shared_ptr<RemoteStream>>& streams,
                                                         BatchOutcome& outcome) {
    std::vector<SubscribeRequest> requests(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
      requests[i].stream = streams[i];
      requests[i].on_success = outcome.streams();
      requests[i].on_failure = outcome.failure();
      requests[i].request_id = static_cast<uint32_t>(i + 1);
    }
    return requests;
  }
  // The subscribe acknowledgement accepting every stream of `request`:
  // sessions "<stream id>-a" and "<stream id>-v".
  static sio::message::ptr AcceptEverySubscription(const sio::message::ptr& request) {
    std::vector<AckEntry> entries;
    for (const char* kind : {"audio", "video"}) {
      auto list = At(request, std::string("media/") + kind);
      if (!list) continue;
      for (const auto& element : list->get_vector()) {
        const std::string from = element->get_map()["from"]->get_string();
        entries.push_back({kind, from, from + (kind[0] == 'a' ? "-a" : "-v")});
      }
    }
    return PublishAck(entries);
  }
  // The unsubscribe acknowledgement accepting every session of `request`.
  static sio::message::ptr AcceptEveryRemoval(const sio::message::ptr& request) {
    std::vector<RemovalEntry> entries;
    for (const char* kind : {"audio", "video"}) {
      for (const std::string& session : StringsAt(request, kind)) entries.push_back({session});
    }
    return RemovalAck(entries);
  }
  // Real subscriptions of `ids` through the subscribe path, acknowledged.
  void SubscribeAll(const std::shared_ptr<Channel>& channel, const std::vector<std::string>& ids) {
    std::vector<std::shared_ptr<RemoteStream>> streams;
    for (size_t i = 0; i < ids.size(); ++i) streams.push_back(Remote(ids[i], 5000 + static_cast<uint32_t>(i)));
    BatchOutcome outcome;
    const size_t index = removals_->removal_count("batch-subscribe");
    OnSdk([&] {
      auto requests = SubscribeRequests(streams, outcome);
      channel->BatchSubscribe(requests);
    });
    ASSERT_TRUE(removals_->WaitForRemoval("batch-subscribe", index + 1));
    removals_->AnswerRemoval("batch-subscribe",
                             AcceptEverySubscription(removals_->GetRemoval("batch-subscribe", index).message), index);
    const auto entries = outcome.Settle(ids.size(), 0);
    ASSERT_EQ(entries.size(), ids.size());
    for (const auto& entry : entries) ASSERT_TRUE(entry.success) << entry.message;
  }

  std::shared_ptr<RemovalSignalingChannel> removals_ = std::make_shared<RemovalSignalingChannel>();
};

// ---- Unpublish ---------------------------------------------------------------------------------

TEST_F(OnePcRemovalTest, UnpublishAcknowledgementTable) {
  // Sessions of the two streams of each row: A audio, A video, B audio, B video.
  struct Ids {
    std::string aa, av, ba, bv;
  };
  struct Row {
    const char* name;
    bool resend;
    std::function<void(RemovalSignalingChannel&, size_t index, const Ids&)> answer;
    Expect a;
    Expect b;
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
         s.AnswerRemoval("batch-unpublish", RemovalAck({{d.av, 7, "busy"}, {d.aa}, {d.ba}}), i);
       },
       {false, 3001, "busy"}, {true}, true},
      {"msg ok with a code, code 0 with another msg", true,
       [](auto& s, size_t i, const Ids& d) {
         s.AnswerRemoval("batch-unpublish", RemovalAck({{d.aa, 5, "ok"}, {d.bv, 0, "error"}}), i);
       },
       {true}, {true}, false},
      {"a code beyond 32 bits", true,
       [](auto& s, size_t i, const Ids& d) {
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
  std::map<bool, std::shared_ptr<Channel>> channels;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    auto& channel = channels[row.resend];
    if (!channel) channel = Collating({row.resend}, /*negotiate=*/true);
    const std::string n = std::to_string(r);
    const Ids ids{"aa" + n, "av" + n, "ba" + n, "bv" + n};
    auto a = MakeLocalStream("A" + n);
    auto b = MakeLocalStream("B" + n);
    PublishStream(channel, a, ids.aa, ids.av);
    PublishStream(channel, b, ids.ba, ids.bv);
    const size_t index = removals_->removal_count("batch-unpublish");
    const size_t collations = removals_->count("collate");
    std::vector<pc_test::Outcome> outcomes;
    OnSdk([&] {
      auto requests = Requests({a->Id(), b->Id()}, outcomes, 40 + static_cast<uint32_t>(r));
      channel->BatchUnpublish(requests);
      EXPECT_FALSE(requests[0].on_success) << "callbacks are moved out";
      EXPECT_TRUE(channel->published_streams().empty()) << "the books are updated at once";
    });
    ASSERT_TRUE(removals_->WaitForRemoval("batch-unpublish", index + 1));
    const auto request = removals_->GetRemoval("batch-unpublish", index).message;
    EXPECT_EQ(StringAt(request, "connectionId"), channel->GetConnectionId());
    EXPECT_EQ(StringsAt(request, "audio"), (std::vector<std::string>{ids.aa, ids.ba}));
    EXPECT_EQ(StringsAt(request, "video"), (std::vector<std::string>{ids.av, ids.bv}));
    const auto released = removals_->deallocated();
    for (const std::string& session : {ids.aa, ids.av, ids.ba, ids.bv}) {
      EXPECT_EQ(std::count(released.begin(), released.end(), session), 1) << session;
    }
    EXPECT_EQ(outcomes[0].size(), 0u) << "answered before the server";
    row.answer(*removals_, index, ids);
    ExpectOutcome(outcomes[0], row.a, "A");
    ExpectOutcome(outcomes[1], row.b, "B");
    ExpectCollation(collations, row.collation);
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
  const auto ssrcs = OnSdk([&] { return channel->published_streams().at("first").track_ssrcs; });
  ASSERT_EQ(ssrcs.size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 2; }));
  const auto lines_of = [](const std::vector<SsrcTriple>& triples) {
    std::vector<std::string> lines;
    for (const SsrcTriple& t : triples) lines.push_back("a=ssrc:" + std::to_string(t.ssrc) + " ");
    return lines;
  };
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
  PublishStream(channel, second, "sa", "sv");
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 2; }));
  const std::string sdp = LocalSdp(channel);
  for (const auto& [track, triples] : ssrcs) {
    for (const std::string& line : lines_of(triples)) EXPECT_EQ(sdp.find(line), std::string::npos) << line;
  }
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
    auto requests = Requests({"", "unknown", "pending"}, outcomes, 6);
    channel->BatchUnpublish(requests);
  });
  ExpectOutcome(outcomes[0], {false, 5004, "Local Stream id cannot be empty."}, "empty id");
  ExpectOutcome(outcomes[1], {false, 5007, "Local Stream is not published."}, "unknown");
  ExpectOutcome(outcomes[2], {true}, "no session yet");
  EXPECT_EQ(log.Count("ConfPeerConnectionChannel2::BatchUnpublish no valid sessions."), 1u);
  EXPECT_EQ(removals_->removal_count("batch-unpublish"), 0u);
  ExpectCollation(collations, true);
  // Its tracks left the connection; the late publish answer cancels it.
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 0; }));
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
  unpublish({{"tracks", ""}, {"tracks", "no-such-track"}, {"tracks", AudioId(*stream)}}, first);
  ExpectOutcome(first[0], {false, 5004, "Local Stream track id cannot be empty."}, "empty track id");
  ExpectOutcome(first[1], {false, 5007, "Local Stream track is not published."}, "unknown track");
  ASSERT_TRUE(removals_->WaitForRemoval("batch-unpublish"));
  auto request = removals_->GetRemoval("batch-unpublish").message;
  EXPECT_EQ(StringsAt(request, "audio"), std::vector<std::string>{"ta"});
  EXPECT_FALSE(At(request, "video")) << "an empty array is not sent";
  const auto kept = OnSdk([&] { return channel->published_tracks(); });
  ASSERT_EQ(kept.count("tracks"), 1u);
  ASSERT_EQ(kept.at("tracks").tracks.size(), 1u);
  EXPECT_EQ(kept.at("tracks").tracks[0].track_id, VideoId(*stream));
  removals_->AnswerRemoval("batch-unpublish", RemovalAck({{"ta", 3, "gone"}}));
  ExpectOutcome(first[2], {false, 3001, "gone"}, "refused by the server");
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 1; }));

  // The last track: the stream leaves the book; a time-out counts as success
  // and the request goes again.
  vela::testing::LineRecorder log;
  std::vector<pc_test::Outcome> last;
  unpublish({{"tracks", VideoId(*stream)}}, last);
  EXPECT_TRUE(OnSdk([&] { return channel->published_tracks().empty(); }));
  ASSERT_TRUE(removals_->WaitForRemoval("batch-unpublish", 2));
  removals_->RefuseRemoval("batch-unpublish", 4001, "timeout", 1);
  ExpectOutcome(last[0], {true}, "timed out");
  EXPECT_EQ(log.Count("BatchUnPublish: timeout and marked as success, stream_id:tracks, track_id:" + VideoId(*stream) +
                      ", request_id:8"),
            1u);
  ASSERT_TRUE(removals_->WaitForRemoval("batch-unpublish", 3, 2000));
  EXPECT_EQ(removals_->GetRemoval("batch-unpublish", 2).message, removals_->GetRemoval("batch-unpublish", 1).message);
  EXPECT_EQ(log.Count("resend unpub message, req_id:8, times:0"), 1u);
  ASSERT_TRUE(WaitFor([&] { return SentTracks(channel) == 0; }));
}

// ---- Unsubscribe -------------------------------------------------------------------------------

TEST_F(OnePcRemovalTest, UnsubscribeAcknowledgementTable) {
  struct Row {
    const char* name;
    bool keep_on_fail;  // "ssrcUnsubFail"
    std::function<void(RemovalSignalingChannel&)> answer;
    Expect a;
    Expect b;
    size_t in_use;                       // pool ssrcs still in use afterwards
    std::vector<std::string> not_recycled;  // sessions warned about
    bool collation;
  };
  const std::string bad_flag = "Received unknown message from server - DecodeUnsubMessageTrack: bad flag";
  const auto ack = [](std::vector<RemovalEntry> entries) {
    return [entries](RemovalSignalingChannel& s) { s.AnswerRemoval("batch-unsubscribe", RemovalAck(entries)); };
  };
  const auto refuse = [](int32_t code, std::string text) {
    return [code, text](RemovalSignalingChannel& s) { s.RefuseRemoval("batch-unsubscribe", code, text); };
  };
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
    removals_ = std::make_shared<RemovalSignalingChannel>();
    signaling_ = removals_;
    auto channel = Collating({true, row.keep_on_fail}, /*negotiate=*/real, /*downlink=*/true);
    if (real) {
      SubscribeAll(channel, {"ra", "rb"});
      ASSERT_TRUE(WaitFor([&] { return ReceivedTracks(channel) == 4; }));
    } else {
      OnSdk([&] {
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
    EXPECT_EQ(InUse(channel), row.in_use);
    EXPECT_EQ(log.Count("will not be recycled due to unsub fail"), row.not_recycled.size());
    for (const std::string& session : row.not_recycled) {
      EXPECT_EQ(log.Count("will not be recycled due to unsub fail, subid:" + session), 1u) << session;
    }
    ExpectCollation(collations, row.collation);
    // Whatever the answer, the received tracks left.
    if (real) EXPECT_TRUE(WaitFor([&] { return ReceivedTracks(channel) == 0; }));
  }
  }
}

TEST_F(OnePcRemovalTest, UnsubscribeWithoutSessionIsAnsweredAtOnce) {
  for (const bool keep_on_fail : {true, false}) {
    SCOPED_TRACE(keep_on_fail);
    auto channel = Collating({true, keep_on_fail}, /*negotiate=*/false, /*downlink=*/true);
    // A subscription whose acknowledgement has not come: its pool group
    // goes back with it (nothing else would release it).
    pc_test::Outcome subscribe;
    OnSdk([&] {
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
    ExpectOutcome(outcomes[1], {true}, "never subscribed");
    ExpectOutcome(outcomes[2], {true}, "pending");
    ExpectOutcome(subscribe, {false, 5008, "Operation Cancelled."}, "the pending subscribe");
    EXPECT_EQ(log.Count("stream is not exist or removed already, streamId:never-subscribed"), 1u);
    EXPECT_EQ(log.Count("ConfPeerConnectionChannel2::BatchUnsubscribe no valid sessions."), 1u);
    EXPECT_EQ(removals_->removal_count("batch-unsubscribe"), 0u);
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
  AddTrackSsrcs(video.stream_params, 1, {record.ssrc_groups.begin()->second});
  OnSdk([&] {
    std::vector<std::shared_ptr<const zuv::base::TrackInfo>> infos;
    for (const auto& info : audio) infos.push_back(std::make_shared<zuv::base::TrackInfo>(info));
    infos.push_back(std::make_shared<zuv::base::TrackInfo>(video));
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReceivedTracks(channel), 2u) << "removed before the server answered";
  removals_->AnswerRemoval("batch-unsubscribe", RemovalAck({{"rx-a"}, {"rx-v"}}));
  ExpectOutcome(outcomes[0], {true}, "rx");
  EXPECT_TRUE(WaitFor([&] { return ReceivedTracks(channel) == 0; }));
  EXPECT_EQ(InUse(channel), 0u);
}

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
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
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
