// The one-connection channel's batch publish through a scripted signalling
// channel: every acknowledgement outcome answered once, the time-out, the
// collation retries, the statistics modules, the retired placeholder, the
// teardown with items pending, and the temporal-layer capability the
// requests announce.
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


#include "api/rtp_parameters.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video_codecs/scalability_mode.h"
#include "media/base/media_constants.h"
#include "testing/common/wait_until.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::conference::onepc_test {
namespace {

using Entry = BatchOutcome::Entry;
using vela::media::SimulcastLayer;
using webrtc::ScalabilityMode;

// The bytes every outbound RTP stream of the channel sent.
uint64_t OutboundBytes(ConferencePeerConnectionChannel2& channel) {
  // Collects one statistics report. The report may be delivered on another thread than the one
  // that waits, so both results are atomics and the object is reference counted.
  class Reading : public webrtc::RTCStatsCollectorCallback {
   public:
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
      uint64_t bytes = 0;
      for (const auto* outbound : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
        // A stream that has not reported the counter yet is skipped, so it counts as zero bytes.
        if (outbound->bytes_sent.is_defined()) bytes += *outbound->bytes_sent;
      }
      // The sum is built in a local and stored before `done` is set, so a reader that has seen
      // `done` never reads a partial total.
      total = bytes;
      done = true;
    }
    std::atomic<uint64_t> total{0};
    std::atomic<bool> done{false};
  };
  auto reading = rtc::make_ref_counted<Reading>();
  // Without a connection no report is requested, `done` stays false and the wait below records a
  // test failure; the returned 0 is then no measurement.
  OnSdk([&] {
    if (auto pc = channel.peer_connection()) pc->GetStats(reading.get());
  });
  EXPECT_TRUE(WaitFor([&] { return reading->done.load(); }));
  return reading->total;
}

// Adds the uplink and publish helpers to the channel fixture. Channel calls go through OnSdk,
// which hands results back to the test thread, so lambdas may capture the test's locals by
// reference.
class OnePcPublishTest : public OnePcChannelTest {
 protected:
  // An uplink negotiated with the Plan B peer.
  std::shared_ptr<Channel> Uplink(std::shared_ptr<vela::media::MvxConfig> config = nullptr,
                                  Channel::Timing timing = {38000, 10000}) {
    // The channel is made and negotiated in one go. A test that must change a setting between the
    // two steps, as the simulcast tests do, calls MakeChannel and Negotiate itself. The collation
    // tests pass 50 instead of 10000 as the second timing value and then wait at most 3000 ms for
    // each request.
    auto channel = MakeChannel(config, timing);
    Negotiate(channel);
    return channel;
  }

  // One stream published in one batch (test thread); the `index`-th request.
  void Publish(const std::shared_ptr<Channel>& channel, const std::shared_ptr<pc_test::TestLocalStream>& stream,
               BatchOutcome& outcome, int32_t timeout_ms = 120000, uint32_t request_id = 1) {
    OnSdk([&] {
      // The batch lives only for this call. The channel moves the callbacks out of the items, so
      // an item cannot be reused for a second publish without setting them again.
      std::vector<StreamPublishItem> items(1);
      items[0].stream = stream;
      items[0].parameters.timeout_ms = timeout_ms;
      items[0].on_success = outcome.streams();
      items[0].on_failure = outcome.failure();
      items[0].request_id = request_id;
      channel->BatchPublish(items);
      EXPECT_FALSE(items[0].on_success) << "callbacks are moved out";
    });
  }

  // Both id helpers take the first track unchecked, so the stream must have a track of that kind.
  // The test with an audio-only stream writes a literal track id for its missing video instead.
  static std::string AudioId(const pc_test::TestLocalStream& stream) {
    return stream.MediaStream()->GetAudioTracks()[0]->id();
  }
  static std::string VideoId(const pc_test::TestLocalStream& stream) {
    return stream.MediaStream()->GetVideoTracks()[0]->id();
  }
};

// All rows run on one channel, one after the other, so a row that fails must also leave the
// channel fit to publish the next stream. Row i sends request i, and the answers are matched to
// requests by that index.
TEST_F(OnePcPublishTest, EveryAcknowledgementOutcomeIsAnsweredOnce) {
  struct Row {
    const char* name;
    // Answers the request (audio and video track ids given).
    std::function<void(OnePcSignalingChannel&, size_t index, const std::string& a, const std::string& v)> answer;
    bool success;
    int32_t code;
    std::string message;
    // Whether the stream is still among the channel's published streams after the answer; a
    // failure must remove it, so that the record never claims a stream the caller was told had
    // failed.
    bool record_kept;
  };
  const std::vector<Row> rows = {
      {"maps",
       [](auto& s, size_t i, auto& a, auto& v) {
         // The plain case: no code and no message given for either track, and each track id ends
         // up mapped to its session id.
         s.Answer("batch-publish", PublishAck({{"audio", a, "sa"}, {"video", v, "sv"}}), i);
       },
       true, 0, "", true},
      {"msg ok with a code",
       [](auto& s, size_t i, auto& a, auto& v) {
         // Either sign of success is enough: the audio has code 5 but message "ok", the video has
         // message "error" but code 0. The "screen" kind is also reported in the video map.
         s.Answer("batch-publish", PublishAck({{"audio", a, "sa", 5, "ok"}, {"screen", v, "sv", 0, "error"}}), i);
       },
       true, 0, "", true},
      {"refused",
       [](auto& s, size_t i, auto& a, auto& v) {
         // The server's own code 7 does not reach the caller, who gets 3001 together with the
         // server's message.
         s.Answer("batch-publish", PublishAck({{"audio", a, "sa", 7, "busy"}, {"video", v, "sv", 7, "busy"}}), i);
       },
       false, 3001, "busy", false},
      {"omitted", [](auto& s, size_t i, auto&, auto&) { s.Answer("batch-publish", PublishAck({}), i); }, false, 3001,
       "No publish ack received.", false},
      {"partial",
       [](auto& s, size_t i, auto& a, auto& v) {
         // A stream publish succeeds only as a whole. The accepted audio does not save it, and the
         // message reported is that of the refused video.
         s.Answer("batch-publish", PublishAck({{"audio", a, "sa"}, {"video", v, "sv", 9, "no video"}}), i);
       },
       false, 3001, "no video", false},
      {"code beyond 32 bits",
       [](auto& s, size_t i, auto& a, auto& v) {
         // 4294967296 is 2 to the power 32, so cutting it to 32 bits would give 0 and turn the
         // refusal into an acceptance. The row keeps the code from being narrowed before it is
         // tested.
         s.Answer("batch-publish",
                  PublishAck({{"audio", a, "sa", 4294967296, "refused"}, {"video", v, "sv", 4294967296, "refused"}}), i);
       },
       false, 3001, "refused", false},
      {"malformed envelope",
       [](auto& s, size_t i, auto&, auto&) { s.Answer("batch-publish", sio::string_message::create("ok"), i); }, false,
       3003, "", false},
      {"signalling failure",
       [](auto& s, size_t i, auto&, auto&) { s.Refuse("batch-publish", 2001, "RoomBusy", i); }, false, 2001,
       "RoomBusy", false},
  };
  // Made once, outside the loop, so that request indexes grow with the rows and damage left by one
  // row shows up in the next.
  auto channel = Uplink();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    auto stream = MakeLocalStream("stream-" + std::to_string(i));
    BatchOutcome outcome;
    Publish(channel, stream, outcome, 120000, static_cast<uint32_t>(i + 1));
    // Requests are counted over the whole test: row 0 waits for one request, row 3 for four, and
    // the newest is then found at index i.
    ASSERT_TRUE(signaling_->WaitFor("batch-publish", i + 1));
    auto request = signaling_->Get("batch-publish", i).message;
    EXPECT_EQ(StringAt(request, "connectionId"), channel->GetConnectionId());
    EXPECT_EQ(StringAt(request, "type"), "webrtc");
    row.answer(*signaling_, i, AudioId(*stream), VideoId(*stream));
    auto entries = outcome.Settle(1);
    ASSERT_EQ(entries.size(), 1u);
    // The callback must arrive on the SDK thread, whichever way the request was answered.
    EXPECT_TRUE(entries[0].on_sdk_thread);
    EXPECT_EQ(entries[0].success, row.success);
    if (row.success) {
      EXPECT_EQ(entries[0].audio, (TrackSessionMap{{AudioId(*stream), "sa"}}));
      EXPECT_EQ(entries[0].video, (TrackSessionMap{{VideoId(*stream), "sv"}}));
    } else {
      EXPECT_EQ(entries[0].code, row.code);
      // An empty expected message means the text is not checked. Only the malformed envelope,
      // among the failing rows, leaves it open; its code 3003 is still compared.
      if (!row.message.empty()) {
        EXPECT_EQ(entries[0].message, row.message);
      }
    }
    // Read after the callback has been seen, so the record must already be in its final state when
    // the caller learns the result.
    EXPECT_EQ(OnSdk([&] { return channel->published_streams().count(stream->Id()); }), row.record_kept ? 1u : 0u);
    // A failed stream leaves the connection whole, every track of it.
    if (!row.record_kept) {
      // Polled, because the tracks may leave the local description only after the failure
      // callback. The spaces around the id make it match whole: "stream-1" would otherwise also be
      // found in "stream-10".
      EXPECT_TRUE(WaitFor([&] { return LocalSdp(channel).find(" msid:" + stream->Id() + " ") == std::string::npos; },
                          5000))
          << LocalSdp(channel);
    }
    // A second acknowledgement of the same request changes nothing.
    signaling_->Answer("batch-publish", PublishAck({{"audio", AudioId(*stream), "late"}}), i);
    // Asks for a second entry and still expects one, so a callback run twice would be caught here.
    EXPECT_EQ(outcome.Settle(2, 100, 100).size(), 1u);
  }
  // Sessions were given for the accepted tracks only.
  EXPECT_EQ(signaling_->allocated(), (std::vector<std::string>{"sa", "sv", "sa", "sv", "sa"}));
}

// Validation failures are answered per item: three bad items in one batch give three separate
// failures, and one bad item does not hide the next.
TEST_F(OnePcPublishTest, RefusalsAtValidationAreAnsweredAndNothingIsSent) {
  auto channel = Uplink();
  auto stream = MakeLocalStream("s1");
  auto unnamed = MakeLocalStream("");
  // This stream has a media stream but no track in it, which is treated like a stream that has
  // ended.
  auto empty = std::make_shared<pc_test::TestLocalStream>("s2", factory_->CreateLocalMediaStream("no-tracks"));
  BatchOutcome null_item, unnamed_item, empty_item;
  OnSdk([&] {
    std::vector<StreamPublishItem> items(3);
    // The stream pointer of this item is left null on purpose.
    items[0].on_failure = null_item.failure();
    items[1].stream = unnamed;
    items[1].on_failure = unnamed_item.failure();
    items[2].stream = empty;
    items[2].on_failure = empty_item.failure();
    channel->BatchPublish(items);
  });
  struct Expect {
    BatchOutcome* outcome;
    int32_t code;
    const char* text;
  };
  for (const Expect& e : {Expect{&null_item, 3001, "Nullptr is not allowed."},
                          Expect{&unnamed_item, 5004, "Local Stream id cannot be empty."},
                          Expect{&empty_item, 3001, "Cannot publish ended stream."}}) {
    auto entries = e.outcome->Settle(1);
    ASSERT_EQ(entries.size(), 1u) << e.text;
    EXPECT_EQ(entries[0].code, e.code);
    EXPECT_EQ(entries[0].message, e.text);
  }
  // None of the three items was fit to send, so no empty request goes out either.
  EXPECT_EQ(signaling_->count("batch-publish"), 0u);
  // The same stream twice in one batch: the second is already published.
  BatchOutcome first, second;
  // The first item must be recorded while the batch is still being walked, before any answer, or
  // the duplicate next to it would pass. The refusal of the second leaves the first in the
  // request.
  OnSdk([&] {
    std::vector<StreamPublishItem> items(2);
    items[0].stream = stream;
    items[0].on_failure = first.failure();
    items[1].stream = stream;
    items[1].on_failure = second.failure();
    channel->BatchPublish(items);
  });
  auto entries = second.Settle(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].code, 5001);
  EXPECT_EQ(entries[0].message, "Local Stream is already published.");
  // The first item was sent but not answered, so neither callback may have run for it.
  EXPECT_EQ(first.entries().size(), 0u);
  EXPECT_EQ(signaling_->count("batch-publish"), 1u);
}

TEST_F(OnePcPublishTest, TheTimeOutFailsWithFourThousandOneAndALateAckChangesNothing) {
  auto channel = Uplink();
  auto stream = MakeLocalStream("s1");
  BatchOutcome outcome;
  // Created before the publish so that the time-out's log line cannot be missed.
  vela::testing::LineRecorder log;
  // 200 ms replaces the helper's default of 120000 ms, so the time-out comes without any answer
  // from the server.
  Publish(channel, stream, outcome, 200);
  auto entries = outcome.Settle(1, 100);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].code, 4001);
  EXPECT_EQ(entries[0].message, "publish timeout");
  EXPECT_EQ(log.Count("ConfPeerConnectionChannel2::BatchPublish, timeout after 200 ms"), 1u);
  // This answer would have been a full success in time. After the time-out it must not call back
  // again, allocate sessions or bring the record back, which the three checks below cover.
  signaling_->Answer("batch-publish", PublishAck({{"audio", AudioId(*stream), "sa"}, {"video", VideoId(*stream), "sv"}}));
  EXPECT_EQ(outcome.Settle(2, 100, 100).size(), 1u);
  EXPECT_TRUE(signaling_->allocated().empty());
  EXPECT_EQ(OnSdk([&] { return channel->published_streams().size(); }), 0u);
}

// Ties together the ids one publish creates: the ssrcs in the record, the statistics modules, the
// lookups by stream and by session, and the local description must agree.
TEST_F(OnePcPublishTest, AcceptedTracksRegisterTheirStatisticsModules) {
  auto channel = Uplink();
  auto stream = MakeLocalStream("s1");
  BatchOutcome outcome;
  Publish(channel, stream, outcome);
  ASSERT_TRUE(signaling_->WaitFor("batch-publish"));
  signaling_->Answer("batch-publish", PublishAck({{"audio", AudioId(*stream), "sa"}, {"video", VideoId(*stream), "sv"}}));
  ASSERT_EQ(outcome.Settle(1).size(), 1u);
  auto modules = OnSdk([&] {
    // An unknown channel gives an empty map, so the comparisons below fail with an empty value
    // instead of dereferencing null.
    auto stats = statistics_->FindChannel("s1");
    return stats ? stats->modules : std::map<std::string, std::string>{};
  });
  // A copy taken on the SDK thread, which the test thread can then read without racing the
  // channel.
  auto record = OnSdk([&] { return channel->published_streams().at("s1"); });
  // Checked before indexing: operator[] would insert an empty list for an unknown track, and
  // front() on an empty list is undefined.
  ASSERT_EQ(record.track_ssrcs.count(AudioId(*stream)), 1u);
  ASSERT_EQ(record.track_ssrcs.count(VideoId(*stream)), 1u);
  const std::string audio_ssrc = std::to_string(record.track_ssrcs[AudioId(*stream)].front().ssrc);
  const std::string video_ssrc = std::to_string(record.track_ssrcs[VideoId(*stream)].front().ssrc);
  EXPECT_EQ(modules["audio_send_stream"], audio_ssrc);
  EXPECT_EQ(modules["video_send_stream"], video_ssrc);
  // "sendSideBwe" off: the video's own "bwe".
  EXPECT_EQ(modules["bwe"], video_ssrc);
  EXPECT_EQ(record.audio_sessions, (TrackSessionMap{{AudioId(*stream), "sa"}}));
  // Looks the ssrc up by stream id, and the next line finds the stream by a session id from the
  // answer; both depend on the acknowledged record.
  EXPECT_EQ(OnSdk([&] { return channel->GetAudioSsrc("s1"); }), record.track_ssrcs[AudioId(*stream)].front().ssrc);
  EXPECT_EQ(OnSdk([&] { return channel->GetStreamIdBySessionId("sv"); }), "s1");
  // The tracks went onto the connection under the request's ssrcs.
  EXPECT_TRUE(WaitFor([&] {
    // The space after the number keeps one ssrc from matching a longer one that begins with the
    // same digits.
    const std::string sdp = LocalSdp(channel);
    return sdp.find("a=ssrc:" + audio_ssrc + " ") != std::string::npos &&
           sdp.find("a=ssrc:" + video_ssrc + " ") != std::string::npos;
  })) << LocalSdp(channel);
}

// Follows the partial refusal down to the ssrc lines of the local description.
TEST_F(OnePcPublishTest, APartlyRefusedStreamLeavesTheConnectionWhole) {
  auto channel = Uplink();
  auto stream = MakeLocalStream("s1");
  BatchOutcome outcome;
  Publish(channel, stream, outcome);
  ASSERT_TRUE(signaling_->WaitFor("batch-publish"));
  // The ssrcs must be read before the answer, because the failure erases the record and at() would
  // then throw.
  auto record = OnSdk([&] { return channel->published_streams().at("s1"); });
  const std::string audio_ssrc = std::to_string(record.track_ssrcs[AudioId(*stream)].front().ssrc);
  const std::string video_ssrc = std::to_string(record.track_ssrcs[VideoId(*stream)].front().ssrc);
  // The track has to be seen on the connection first. Without this wait, the later check for its
  // absence could pass simply because it had not been added yet.
  ASSERT_TRUE(WaitFor([&] { return LocalSdp(channel).find("a=ssrc:" + video_ssrc + " ") != std::string::npos; }));
  signaling_->Answer("batch-publish",
                     PublishAck({{"audio", AudioId(*stream), "sa"}, {"video", VideoId(*stream), "sv", 9, "no video"}}));
  auto entries = outcome.Settle(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].code, 3001);
  EXPECT_EQ(entries[0].message, "no video");
  // Both tracks leave: the accepted audio is no publication of its own.
  EXPECT_TRUE(WaitFor([&] {
    const std::string sdp = LocalSdp(channel);
    return sdp.find("a=ssrc:" + audio_ssrc + " ") == std::string::npos &&
           sdp.find("a=ssrc:" + video_ssrc + " ") == std::string::npos;
  })) << LocalSdp(channel);
  // The record goes too, so the same stream is no longer counted as published.
  EXPECT_EQ(OnSdk([&] { return channel->published_streams().size(); }), 0u);
}

TEST_F(OnePcPublishTest, TheRetiredPlaceholderSendsNothing) {
  auto channel = Uplink();
  // Until ICE is connected no media can leave, so a byte count of zero would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->IsIceConnected(); }); }, 15000));
  auto media = OnSdk([&] { return channel->local_media_stream(); });
  ASSERT_TRUE(media);
  EXPECT_TRUE(OnSdk([&] { return channel->local_stream_deactivated(); }));
  // Both placeholder tracks still exist but are disabled, and the check below shows that they cost
  // no bandwidth.
  EXPECT_FALSE(media->GetVideoTracks()[0]->enabled());
  EXPECT_FALSE(media->GetAudioTracks()[0]->enabled());
  // A fixed sleep and not a poll: zero bytes is true at once, so only time spent connected gives
  // unwanted media a chance to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(OutboundBytes(*channel), 0u);
}

// The collations are set off by a failed publish and then refused one by one, so the test sees
// both the trigger and the limit on retries.
TEST_F(OnePcPublishTest, CollationRetriesTwiceAfterFailuresAndTheThirdEndsTheCycle) {
  auto channel = Uplink(nullptr, {38000, 50});
  OnSdk([&] { channel->SetCollateConfig(true, 0); });
  auto stream = MakeLocalStream("s1");
  BatchOutcome outcome;
  Publish(channel, stream, outcome);
  ASSERT_TRUE(signaling_->WaitFor("batch-publish"));
  // Refusing the publish leaves the channel with no session at all, which decides what the
  // collation lists.
  signaling_->Refuse("batch-publish", 2001, "RoomBusy");
  ASSERT_EQ(outcome.Settle(1).size(), 1u);
  // The failed request's tracks were dropped: a collation follows.
  ASSERT_TRUE(signaling_->WaitFor("collate", 1, 3000));
  auto request = signaling_->Get("collate").message;
  EXPECT_EQ(StringAt(At(request, "options")->get_vector()[0], "direction"), "in");
  EXPECT_EQ(StringAt(At(request, "options")->get_vector()[0], "connectionId"), channel->GetConnectionId());
  auto ids = At(At(request, "options")->get_vector()[0], "sessionIds");
  ASSERT_TRUE(ids);
  // With no session to report, the list holds the single word "empty" and is not left without
  // elements.
  ASSERT_EQ(ids->get_vector().size(), 1u);
  EXPECT_EQ(ids->get_vector()[0]->get_string(), "empty");
  // The count goes to 1 with this refusal and to 2 with the next, and each brings another request.
  // It is 2 when the third request is out; the third refusal sets it back to 0 and sends nothing.
  signaling_->Refuse("collate", 3003, "no", 0);
  ASSERT_TRUE(signaling_->WaitFor("collate", 2, 3000));
  signaling_->Refuse("collate", 3003, "no", 1);
  ASSERT_TRUE(signaling_->WaitFor("collate", 3, 3000));
  EXPECT_EQ(OnSdk([&] { return channel->collate_count(); }), 2);
  signaling_->Refuse("collate", 3003, "no", 2);
  // Leaves time for a fourth request, which must not come. The count of 0 and the cleared schedule
  // then show that the cycle has ended and is not just waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(signaling_->count("collate"), 3u);
  EXPECT_EQ(OnSdk([&] { return channel->collate_count(); }), 0);
  EXPECT_FALSE(OnSdk([&] { return channel->collate_scheduled(); }));
}

// Under the default switches ("trackPubApi" on) a channel may still hold
// whole-stream publications: the collation lists them, or the server drops
// them.
TEST_F(OnePcPublishTest, CollationListsStreamPublicationsUnderTheTrackSwitch) {
  auto channel = Uplink(nullptr, {38000, 50});
  // Guards the premise: if the default switch were off, the test would still pass but no longer
  // cover the mixed case.
  ASSERT_TRUE(vela::media::MvxConfig().GetOnePcConfig().track_pub_api);
  OnSdk([&] { channel->SetCollateConfig(true, 0); });
  auto stream = MakeLocalStream("s1");
  BatchOutcome outcome;
  Publish(channel, stream, outcome);
  ASSERT_TRUE(signaling_->WaitFor("batch-publish"));
  signaling_->Answer("batch-publish", PublishAck({{"audio", AudioId(*stream), "sa"}, {"video", VideoId(*stream), "sv"}}));
  ASSERT_EQ(outcome.Settle(1).size(), 1u);
  // Scheduled by hand, because a publish that succeeded drops no tracks and the test should not
  // depend on another trigger.
  OnSdk([&] { channel->ScheduleCollate(); });
  ASSERT_TRUE(signaling_->WaitFor("collate", 1, 3000));
  auto ids = At(At(signaling_->Get("collate").message, "options")->get_vector()[0], "sessionIds");
  ASSERT_TRUE(ids);
  // Collected into a set, so the order in which the sessions are listed does not matter.
  std::set<std::string> listed;
  for (const auto& id : ids->get_vector()) listed.insert(id->get_string());
  EXPECT_EQ(listed, (std::set<std::string>{"sa", "sv"}));
}

TEST_F(OnePcPublishTest, CollationSuccessResetsTheCount) {
  auto channel = Uplink(nullptr, {38000, 50});
  OnSdk([&] {
    channel->SetCollateConfig(true, 0);
    channel->ScheduleCollate();
  });
  ASSERT_TRUE(signaling_->WaitFor("collate", 1, 3000));
  signaling_->Refuse("collate", 3003, "no", 0);
  ASSERT_TRUE(signaling_->WaitFor("collate", 2, 3000));
  // One refusal so far, so the count is 1 while the second request is waiting for its answer.
  EXPECT_EQ(OnSdk([&] { return channel->collate_count(); }), 1);
  // An empty object is enough as a success. It clears the count without using up the retries, and
  // no third request follows.
  signaling_->Answer("collate", sio::object_message::create(), 1);
  EXPECT_EQ(OnSdk([&] { return channel->collate_count(); }), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(signaling_->count("collate"), 2u);
}

// ---- Track publish -----------------------------------------------------------------------------

TEST_F(OnePcPublishTest, TrackAnswersAreGroupedByStreamWhenAsked) {
  // Each pass makes a new channel and a stream with its own id, but the signalling channel is
  // shared.
  for (const bool grouped : {true, false}) {
    SCOPED_TRACE(grouped);
    auto channel = Uplink();
    auto stream = MakeLocalStream(grouped ? "g1" : "u1");
    BatchOutcome audio, video;
    // The number of requests sent before this pass, and so the index of the one it is about to
    // send: 0 in the first pass, 1 in the second.
    const size_t index = signaling_->count("batch-publish");
    OnSdk([&] {
      std::vector<TrackPublishItem> items(2);
      items[0].stream = stream;
      items[0].track_id = AudioId(*stream);
      // The kind is left for the channel to find from the stream's own tracks; the record below
      // shows it became 1, the kind given for audio elsewhere.
      items[0].track_kind = kTrackKindFromStream;
      items[0].on_success = audio.tracks();
      items[0].on_failure = audio.failure();
      items[0].group_by_stream = grouped;
      items[0].request_id = 3;
      items[1].stream = stream;
      items[1].track_id = VideoId(*stream);
      items[1].track_kind = 2;
      items[1].on_success = video.tracks();
      items[1].on_failure = video.failure();
      items[1].group_by_stream = grouped;
      // Both items carry the same request id, and the two tracks travel in one request.
      items[1].request_id = 3;
      channel->BatchPublishTrack(items);
    });
    ASSERT_TRUE(signaling_->WaitFor("batch-publish", index + 1));
    signaling_->Answer("batch-publish",
                       PublishAck({{"audio", AudioId(*stream), "ta"}, {"video", VideoId(*stream), "tv"}}), index);
    if (grouped) {
      // One call, by the item handled last, with both maps.
      auto entries = video.Settle(1);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_TRUE(entries[0].grouped);
      EXPECT_EQ(entries[0].audio, (TrackSessionMap{{AudioId(*stream), "ta"}}));
      EXPECT_EQ(entries[0].video, (TrackSessionMap{{VideoId(*stream), "tv"}}));
      // The earlier item's callback is not called at all when answers are grouped, so a caller
      // must be ready for the result on either item.
      EXPECT_EQ(audio.entries().size(), 0u);
    } else {
      auto a = audio.Settle(1);
      auto v = video.Settle(1);
      ASSERT_EQ(a.size(), 1u);
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(a[0].audio, (TrackSessionMap{{AudioId(*stream), "ta"}}));
      EXPECT_TRUE(a[0].video.empty());
      // Ungrouped, each item hears only about its own track.
      EXPECT_FALSE(a[0].grouped);
    }
    auto record = OnSdk([&] { return channel->published_tracks().at(stream->Id()); });
    // Grouping changes only how the callers are told; the record holds both tracks, in item order,
    // either way.
    ASSERT_EQ(record.tracks.size(), 2u);
    EXPECT_EQ(record.tracks[0].track_kind, 1);  // resolved from the stream
    EXPECT_EQ(record.tracks[0].session_id, "ta");
    EXPECT_EQ(record.tracks[1].session_id, "tv");
  }
}

// Unlike a stream publish, the items stand alone: one batch has an accepted, an unanswered, a dead
// and a duplicate track, and each gets its own result.
TEST_F(OnePcPublishTest, TrackItemsWithoutAnAnswerOrALiveTrackFail) {
  auto channel = Uplink();
  auto stream = MakeLocalStream("s1");
  // This stream has audio and no video.
  auto audio_only = MakeLocalStream("s2", true, false);
  BatchOutcome answered, omitted, dead, twice;
  OnSdk([&] {
    std::vector<TrackPublishItem> items(4);
    items[0].stream = stream;
    items[0].track_id = AudioId(*stream);
    items[0].track_kind = 1;
    items[0].on_success = answered.tracks();
    items[0].on_failure = answered.failure();
    items[1].stream = stream;
    items[1].track_id = VideoId(*stream);
    items[1].track_kind = 2;
    items[1].on_success = omitted.tracks();
    items[1].on_failure = omitted.failure();
    // A video item of a stream without video: a live microphone does not
    // carry it.
    items[2].stream = audio_only;
    items[2].track_id = "camera";
    items[2].track_kind = 2;
    items[2].on_failure = dead.failure();
    items[3].stream = stream;
    // The same audio track as the first item, so it is refused although nothing has been
    // acknowledged yet.
    items[3].track_id = AudioId(*stream);
    items[3].track_kind = 1;
    items[3].on_failure = twice.failure();
    channel->BatchPublishTrack(items);
  });
  auto d = dead.Settle(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].code, 3001);
  EXPECT_EQ(d[0].message, "Cannot publish ended stream.");
  auto t = twice.Settle(1);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].code, 5001);
  EXPECT_EQ(t[0].message, "Local Stream Track is already published.");
  ASSERT_TRUE(signaling_->WaitFor("batch-publish"));
  // Only the audio is answered. The video's absence from the acknowledgement counts as a refusal
  // of that track and does not touch the audio.
  signaling_->Answer("batch-publish", PublishAck({{"audio", AudioId(*stream), "ta"}}));
  auto a = answered.Settle(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a[0].success);
  EXPECT_EQ(a[0].audio, (TrackSessionMap{{AudioId(*stream), "ta"}}));
  EXPECT_TRUE(a[0].video.empty());
  auto o = omitted.Settle(1);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].code, 3001);
  EXPECT_EQ(o[0].message, "No publish ack received.");
  auto record = OnSdk([&] { return channel->published_tracks().at("s1"); });
  // The unanswered video was taken out of the stream's record, while the accepted audio stays
  // published.
  ASSERT_EQ(record.tracks.size(), 1u);
  EXPECT_EQ(record.tracks[0].track_id, AudioId(*stream));
}

// ---- Teardown ----------------------------------------------------------------------------------

TEST_F(OnePcPublishTest, ReleasedWithItemsPendingEachIsCancelledOnce) {
  // The place where the last reference to the channel is dropped: the SDK thread, the factory's
  // signalling thread, or a failure callback the channel itself is running.
  enum class Where { kSdkThread, kEngineThread, kInsideItsCallback };
  for (const Where where : {Where::kSdkThread, Where::kEngineThread, Where::kInsideItsCallback}) {
    SCOPED_TRACE(static_cast<int>(where));
    auto channel = Uplink();
    // Shows at the end that nothing, a pending item included, still keeps the channel alive.
    std::weak_ptr<Channel> weak = channel;
    auto first = MakeLocalStream("p1");
    auto second = MakeLocalStream("p2");
    BatchOutcome a, b;
    const size_t index = signaling_->count("batch-publish");
    Publish(channel, first, a, 120000, 1);
    if (where == Where::kInsideItsCallback) {
      // The second request's failure releases the channel from inside the
      // callback; the first request is still pending then.
      auto holder = std::make_shared<std::shared_ptr<Channel>>(channel);
      OnSdk([&] {
        std::vector<StreamPublishItem> items(1);
        items[0].stream = second;
        // Nobody answers this request, so it fails by itself after 100 ms, while the first one,
        // with 120000 ms, is still waiting.
        items[0].parameters.timeout_ms = 100;
        items[0].on_success = b.streams();
        auto record = b.failure();
        items[0].on_failure = [record, holder](ExceptionPtr e) {
          // The channel is released before the outcome is recorded, so the rest of the callback
          // runs after the holder has let go. The callback must therefore not depend on the
          // channel.
          holder->reset();
          record(std::move(e));
        };
        items[0].request_id = 2;
        channel->BatchPublish(items);
      });
      // The test gives up its other references, so that the holder's reset inside the callback can
      // be the one that ends the channel.
      Forget(channel);
      channel.reset();
    } else {
      Publish(channel, second, b, 120000, 2);
      // Both requests must be out before the release, or the test would not cover two pending
      // items.
      ASSERT_TRUE(signaling_->WaitFor("batch-publish", index + 2));
      Forget(channel);
      if (where == Where::kSdkThread) {
        OnSdk([&] { channel.reset(); });
      } else {
        // Invoke blocks until the reset has run, so capturing the local by reference is sound.
        factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE, [&] { channel.reset(); });
      }
    }
    auto ae = a.Settle(1);
    ASSERT_EQ(ae.size(), 1u);
    EXPECT_EQ(ae[0].code, 5008);
    EXPECT_EQ(ae[0].message, "Operation Cancelled.");
    // Holds for all three places: even when the channel is released on the signalling thread, the
    // cancellation is delivered on the SDK thread.
    EXPECT_TRUE(ae[0].on_sdk_thread);
    auto be = b.Settle(1);
    ASSERT_EQ(be.size(), 1u);
    // In the callback case the second item had already failed by its time-out, so it reports 4001
    // and must not be cancelled on top of that.
    EXPECT_EQ(be[0].code, where == Where::kInsideItsCallback ? 4001 : 5008);
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
    // The server's late answers reach no channel.
    signaling_->Answer("batch-publish", PublishAck({{"audio", AudioId(*first), "late"}}), index);
    // The late answer was for the first stream's request, whose cancellation must stay its only
    // result.
    EXPECT_EQ(a.Settle(2, 100, 100).size(), 1u);
  }
}

// ---- Temporal layers: the factory's capability, "supportTemporalLayer" and "tlayer" ----

webrtc::RtpCodecCapability Codec(const std::string& name, std::vector<ScalabilityMode> modes) {
  // A video codec entry with just the fields the capability check needs; an empty mode list gives
  // a codec without any scalability mode.
  webrtc::RtpCodecCapability codec;
  codec.kind = cricket::MEDIA_TYPE_VIDEO;
  codec.name = name;
  codec.scalability_modes.assign(modes.begin(), modes.end());
  return codec;
}

// In a mode name such as L3T2 the digit after L counts spatial layers and the digit after T
// temporal ones. L2T1 therefore does not count, while L1T2 does.
TEST(OnePcTemporalLayers, OnlyAVp8OrVp9ModeOfTwoOrMoreTemporalLayersCounts) {
  struct Row {
    const char* name;
    std::vector<webrtc::RtpCodecCapability> codecs;
    bool expected;
  };
  // The last row puts a codec without modes first, so the search has to go on past it to the VP8
  // entry.
  const std::vector<Row> rows = {
      {"no codecs", {}, false},
      {"VP8 without modes", {Codec(cricket::kVp8CodecName, {})}, false},
      {"VP8 with one temporal layer only", {Codec(cricket::kVp8CodecName, {ScalabilityMode::kL1T1})}, false},
      {"VP8 L1T2", {Codec(cricket::kVp8CodecName, {ScalabilityMode::kL1T1, ScalabilityMode::kL1T2})}, true},
      {"VP9 spatial layers only", {Codec(cricket::kVp9CodecName, {ScalabilityMode::kL2T1, ScalabilityMode::kL3T1})},
       false},
      {"VP9 L3T3_KEY", {Codec(cricket::kVp9CodecName, {ScalabilityMode::kL3T3_KEY})}, true},
      {"H264 L1T3 (not a temporal-layer codec here)", {Codec(cricket::kH264CodecName, {ScalabilityMode::kL1T3})},
       false},
      {"AV1 L1T3 (not a temporal-layer codec here)", {Codec(cricket::kAv1CodecName, {ScalabilityMode::kL1T3})},
       false},
      {"H264 then VP8 L1T3",
       {Codec(cricket::kH264CodecName, {}), Codec(cricket::kVp8CodecName, {ScalabilityMode::kL1T3})}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    webrtc::RtpCapabilities capabilities;
    capabilities.codecs = row.codecs;
    EXPECT_EQ(ConferencePeerConnectionChannel2::HasTemporalLayers(capabilities), row.expected);
  }
}

// A camera stream whose customized parameters give the source size the
// layers are checked against.
class SizedStream : public pc_test::TestLocalStream {
 public:
  using pc_test::TestLocalStream::TestLocalStream;
  // The 640x360 source equals the largest layer the simulcast tests configure, so both of their
  // layers fit within it.
  std::shared_ptr<zuv::base::CustomizedStreamParameters> LocalCustomizedParameters() const override {
    auto p = std::make_shared<zuv::base::CustomizedStreamParameters>();
    p->video_enabled = true;
    p->width = 640;
    p->height = 360;
    p->fps = 15;
    p->bitrate_kbps = 800;
    return p;
  }
};

// The release's VP8 encoder codes up to three temporal layers, so the
// request says so and each layer carries its configured count.
// A camera layer of the simulcast table, not active by default.
SimulcastLayer CameraLayer(int32_t width, int32_t height, int32_t max_kbps, int32_t temporal = 1) {
  // Width, height, top bitrate and temporal layers vary by call; the rest is fixed, with a frame
  // rate equal to that of the sized stream above. The active flag is not set here.
  SimulcastLayer l;
  l.width = width;
  l.height = height;
  l.min_bitrate_kpbs = 30;
  l.max_bitrate_kpbs = max_kbps;
  l.max_framerate = 15;
  l.num_temporal_layers = temporal;
  l.enable = true;
  return l;
}

// A configuration whose camera layers are `layers`, simulcast allowed.
std::shared_ptr<vela::media::MvxConfig> CameraLayersConfig(const std::vector<SimulcastLayer>& layers) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  // The tables are changed under the configuration's lock, and both get the same layers.
  config->WithLock([&](vela::media::MvxConfig& m) {
    m.simulcast_config_.camera_bitrate_table = layers;
    m.simulcast_config_.camera_active_layers = layers;
    m.simulcast_config_.lowest_valid_version = 1;
  });
  return config;
}

TEST_F(OnePcPublishTest, TheRequestAnnouncesTheFactorysTemporalLayersAndEachLayersCount) {
  // Checked first, because the announcement tested below depends on what this factory's encoders
  // offer.
  const auto release = factory_->PeerConnectionFactory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO);
  ASSERT_TRUE(ConferencePeerConnectionChannel2::HasTemporalLayers(release))
      << "the release's VP8 encoder offers L1T2 and L1T3";

  // The two layers have different counts, 3 and 2, so a mix-up of layers or a shared value would
  // be seen.
  auto channel = MakeChannel(CameraLayersConfig({CameraLayer(320, 180, 300, 3), CameraLayer(640, 360, 800, 2)}));
  // Simulcast is switched on before the negotiation, which is why the Uplink helper is not used.
  OnSdk([&] { channel->SetSimulcastEnabled(true); });
  Negotiate(channel);
  const auto made = MakeLocalStream("layered");
  // Wraps the tracks of the plain stream under the same id, adding only the size parameters.
  auto stream = std::make_shared<SizedStream>("layered", made->MediaStream());
  BatchOutcome outcome;
  Publish(channel, stream, outcome);
  ASSERT_TRUE(signaling_->WaitFor("batch-publish"));
  auto request = signaling_->Get("batch-publish", 0).message;
  // Compared with an optional, so a missing field fails the test just as a false one does.
  EXPECT_EQ(pc_test::BoolAt(request, "supportTemporalLayer"), std::optional<bool>(true));

  auto video = pc_test::At(request, "media/video");
  // The shape is asserted before any element is read, so an unexpected request ends the test
  // instead of indexing into nothing.
  ASSERT_TRUE(video && video->get_flag() == sio::message::flag_array && video->get_vector().size() == 1u);
  auto layers = pc_test::At(video->get_vector()[0], "ssrcParameters");
  ASSERT_TRUE(layers && layers->get_flag() == sio::message::flag_array);
  ASSERT_EQ(layers->get_vector().size(), 2u);
  // The layers keep the order of the table: 320x180 with 3 comes first, then 640x360 with 2.
  EXPECT_EQ(pc_test::IntAt(layers->get_vector()[0], "tlayer"), std::optional<int64_t>(3));
  EXPECT_EQ(pc_test::IntAt(layers->get_vector()[1], "tlayer"), std::optional<int64_t>(2));
}

// Every layer sends from its sender's first bitrate application, although
// the table says none is active by default: the server counts them all.
// The application is made once the sender exists (a publish's own may come
// before or after, as the renegotiation goes).
TEST_F(OnePcPublishTest, EverySimulcastLayerSendsFromTheFirstBitrateApplication) {
  // The bitrates 181 and 566 are easy to tell apart in the text compared at the end.
  auto channel = MakeChannel(CameraLayersConfig({CameraLayer(320, 180, 181), CameraLayer(640, 360, 566)}));
  OnSdk([&] { channel->SetSimulcastEnabled(true); });
  Negotiate(channel);
  const auto made = MakeLocalStream("layered");
  auto stream = std::make_shared<SizedStream>("layered", made->MediaStream());
  BatchOutcome outcome;
  Publish(channel, stream, outcome);
  ASSERT_TRUE(signaling_->WaitFor("batch-publish"));
  const std::string video_id = made->MediaStream()->GetVideoTracks().front()->id();
  // "<max kbps>/<active>" of the stream's video encodings.
  auto encodings = [&] {
    return OnSdk([&] {
      std::string out;
      for (const auto& sender : channel->peer_connection()->GetSenders()) {
        // A sender may have no track, and others belong to the audio or the placeholder, so the id
        // picks out the stream's video sender.
        if (!sender->track() || sender->track()->id() != video_id) continue;
        for (const auto& e : sender->GetParameters().encodings)
          out += std::to_string(e.max_bitrate_bps.value_or(0) / 1000) + "/" + (e.active ? "1" : "0") + " ";
      }
      return out;
    });
  };
  // Two encodings without a cap print as "0/1 0/1 ", which is 8 characters, while a single one
  // with up to four digits, such as "2000/1 ", has at most 7. The length thus tells when the
  // simulcast sender is there.
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return encodings().size() >= 8; }, std::chrono::seconds(5)))
      << "no simulcast sender: " << encodings();
  // Only the track is named and no bitrate is set, so the caps that follow come from the layer
  // table.
  zuv::base::TrackBitrateSettings settings;
  settings.track_id = video_id;
  OnSdk([&] { channel->ApplyBitrateSettings({settings}); });
  // Read with no wait, so the application must take effect before ApplyBitrateSettings returns.
  EXPECT_EQ(encodings(), "181/1 566/1 ");
}

// A publish's bitrate caps reach its senders without a later application:
// they are applied once the layer negotiated the tracks (before it, the
// Plan B senders have no encodings and a cap was dropped). In one batch, a
// stream's caps reach its own senders only, whether it has both, a video cap
// alone (an audio cap of 0 leaves the audio sender as it is) or none.
TEST_F(OnePcPublishTest, APublishsBitrateCapsReachItsSendersOnceNegotiated) {
  struct Case {
    const char* id;
    // A value of 0 still adds an encoding, with a cap of 0, while an absent value adds none; the
    // two are different inputs even where the expected text is the same.
    std::optional<uint64_t> audio_kbps, video_kbps;  // none: no encoding given
    // The units differ by kind: audio 40 becomes 40 x 1024 = 40960, video 500 becomes 500 x 1000 =
    // 500000. A printed 0 means that the sender has no cap.
    const char* caps;                                // "<kind> <max bps> " per sender
  };
  const Case cases[] = {
      {"capped", 40, 500, "audio 40960 video 500000 "},
      {"video-capped", 0, 300, "audio 0 video 300000 "},
      {"uncapped", std::nullopt, std::nullopt, "audio 0 video 0 "},
  };
  auto channel = Uplink();
  std::vector<std::shared_ptr<pc_test::TestLocalStream>> streams;
  for (const Case& c : cases) streams.push_back(MakeLocalStream(c.id));
  std::vector<BatchOutcome> outcomes(std::size(cases));
  // All three streams go in one batch, so a cap applied to the wrong sender would show up in a
  // neighbour's text.
  OnSdk([&] {
    std::vector<StreamPublishItem> items(std::size(cases));
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].stream = streams[i];
      items[i].parameters.timeout_ms = 120000;
      if (cases[i].audio_kbps) {
        AudioEncodingSpec audio;
        audio.max_bitrate = *cases[i].audio_kbps;
        items[i].parameters.audio.push_back(audio);
      }
      if (cases[i].video_kbps) {
        VideoEncodingSpec video;
        video.max_bitrate = *cases[i].video_kbps;
        items[i].parameters.video.push_back(video);
      }
      items[i].on_success = outcomes[i].streams();
      items[i].on_failure = outcomes[i].failure();
      items[i].request_id = 1;
    }
    channel->BatchPublish(items);
  });
  // The request is never answered, so the caps have to arrive through the negotiation alone.
  ASSERT_TRUE(signaling_->WaitFor("batch-publish"));
  auto caps = [&](const pc_test::TestLocalStream& stream) {
    return OnSdk([&] {
      std::string out;
      // Goes by track id, audio first, so the text has a fixed order whatever order the connection
      // lists its senders in.
      for (const std::string& id : {AudioId(stream), VideoId(stream)}) {
        for (const auto& sender : channel->peer_connection()->GetSenders()) {
          if (!sender->track() || sender->track()->id() != id) continue;
          // A sender not negotiated yet has no encodings and prints "none", which differs from the
          // "0" of a negotiated sender without a cap. The uncapped case therefore cannot match too
          // early.
          const auto encodings = sender->GetParameters().encodings;
          out += sender->track()->kind() + " " +
                 (encodings.empty() ? std::string("none") : std::to_string(encodings[0].max_bitrate_bps.value_or(0))) +
                 " ";
        }
      }
      return out;
    });
  };
  // In batch order: the capped streams first, so that by the uncapped one
  // the one application of the batch has run.
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Polled for up to five seconds, since the caps are applied only after the renegotiation that
    // follows the publish.
    EXPECT_TRUE(vela::testing::WaitUntil([&] { return caps(*streams[i]) == cases[i].caps; }, std::chrono::seconds(5)))
        << cases[i].id << ": " << caps(*streams[i]);
  }
}

}  // namespace
}  // namespace zuv::conference::onepc_test
