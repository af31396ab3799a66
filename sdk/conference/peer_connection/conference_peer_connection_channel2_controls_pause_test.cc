// The one-connection channel's play and pause through a scripted signalling
// channel: the requests per direction and their refusals, the pause state
// per stream and session, the enhanced mute, an acknowledged subscription's
// controls, and the combined pause with its teardown. Uplinks publish for
// real (Plan B peer on 127.0.0.1); downlinks get their subscriptions as an
// acknowledged subscribe leaves them.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_controls_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"

namespace zuv::conference::onepc_test {
namespace {

// ---- Play and pause per direction ---------------------------------------------------------------

TEST_F(OnePcControlsTest, PlayAndPauseGoOutPerDirectionAndKeepTheStateOfTheirStream) {
  auto uplink = Uplink();
  auto camera = MakeLocalStream("cam");
  PublishAcked(uplink, camera, "up-a", "up-v");
  // Published without audio and with an empty audio session id, so an audio request for "silent"
  // has no session to go to, although the stream itself is known to the channel.
  auto silent = MakeLocalStream("silent", /*audio=*/false);
  PublishAcked(uplink, silent, "", "silent-v");
  auto downlink = Downlink();
  auto remote = Remote("remote");
  Subscribed(downlink, remote, "down-a", "down-v");

  // Distinctive values, so that the plan found in an uplink request can be told from a default:
  // the three numbers must come back as its intervals and 900 as its life time.
  const SignalingRequestOptions options{{100, 200, 400}, 900};
  struct Row {
    const char* name;
    bool uplink;
    std::string stream;
    bool video;
    // False asks for play, so each row is one of four calls: audio or video, pause or play.
    bool pause;
    // Expected request (empty event: refused with 3003, nothing sent).
    std::string event;
    std::string session;
    std::string action;
    std::string operation;
    // The stream's state afterwards.
    bool audio_paused;
    // Both flags are checked after each row, including the one for the kind the row did not touch,
    // so a request that disturbs the other half shows up.
    bool video_paused;
  };
  // The rows share two channels and run in order, so the expected states build on each other. On
  // "cam", pausing audio gives true/false, pausing video then gives true/true, and playing audio
  // gives false/true because video is still paused. Moving or removing a row changes what the
  // later ones must expect. The last row asks the downlink for "cam", which only the uplink
  // carries, and is refused like an unknown stream.
  const std::vector<Row> rows = {
      {"uplink pause audio", true, "cam", false, true, "stream-control", "up-a", "audio", "pause", true, false},
      {"uplink pause video", true, "cam", true, true, "stream-control", "up-v", "video", "pause", true, true},
      {"uplink play audio", true, "cam", false, false, "stream-control", "up-a", "audio", "play", false, true},
      {"uplink play video", true, "cam", true, false, "stream-control", "up-v", "video", "play", false, false},
      {"uplink stream without audio", true, "silent", false, true, "", "", "", "", false, false},
      {"uplink unknown stream", true, "nobody", true, true, "", "", "", "", false, false},
      {"downlink pause audio", false, "remote", false, true, "subscription-control", "down-a", "audio", "pause", true,
       false},
      {"downlink pause video", false, "remote", true, true, "subscription-control", "down-v", "video", "pause", true,
       true},
      {"downlink play video", false, "remote", true, false, "subscription-control", "down-v", "video", "play", true,
       false},
      {"downlink play audio", false, "remote", false, false, "subscription-control", "down-a", "audio", "play", false,
       false},
      {"downlink publication id", false, "cam", false, true, "", "", "", "", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& channel = row.uplink ? uplink : downlink;
    // Both channels send through the same scripted signalling channel, so requests are numbered
    // across the whole test. The count taken before the call is also the index of the request that
    // the call adds.
    const size_t before = control_->control_count();
    pc_test::Outcome outcome;
    OnSdk([&] { Control(*channel, row.video, row.pause, row.stream, outcome, options); });
    if (row.event.empty()) {
      // A refusal still arrives through the failure callback and on the SDK thread, just as a
      // server answer does, so callers need only one path for both.
      auto entry = outcome.Only(50);
      EXPECT_FALSE(entry.success);
      EXPECT_EQ(entry.code, 3003);
      EXPECT_EQ(entry.message, "Could not find session_id");
      EXPECT_TRUE(entry.on_sdk_thread);
      EXPECT_EQ(control_->control_count(), before) << "nothing is sent";
    } else {
      ASSERT_EQ(control_->control_count(), before + 1);
      ControlRequest request = control_->Control(before);
      ExpectRequest(request, row.event, row.session, row.action, row.operation);
      // Only stream control carries the client's retransmission plan.
      EXPECT_EQ(request.has_plan, row.uplink);
      if (row.uplink) {
        EXPECT_EQ(request.plan.intervals, options.values);
        EXPECT_EQ(request.plan.life_time, options.count);
      }
      // Checked before the scripted answer is given: sending the request must not count as success
      // by itself.
      EXPECT_EQ(outcome.size(), 0u) << "answered only by the server";
      control_->Succeed(before);
      auto entry = outcome.Only(50);
      EXPECT_TRUE(entry.success);
      EXPECT_TRUE(entry.on_sdk_thread);
    }
    // Refused rows are read too. A stream the channel does not know, such as "nobody", reads as
    // not paused, and a refused pause leaves no paused flag behind.
    EXPECT_EQ(AudioPaused(channel, row.stream), row.audio_paused);
    EXPECT_EQ(VideoPaused(channel, row.stream), row.video_paused);
  }
  // Each request sent is filed on its stream's statistics channel.
  EXPECT_EQ(ControlEvents("cam"), (std::vector<std::string>{"stream_control audio/pause", "stream_control audio/play",
                                                            "stream_control video/pause", "stream_control video/play"}));
  // The expected list is in alphabetical order, not in the order sent: the rows sent audio/pause,
  // video/pause, video/play, audio/play. One entry per request is expected, and the refused rows
  // add none.
  EXPECT_EQ(ControlEvents("remote"),
            (std::vector<std::string>{"subscribe_control audio/pause", "subscribe_control audio/play",
                                      "subscribe_control video/pause", "subscribe_control video/play"}));
}

// Follows one request through two contradicting answers. The first one, a failure, must be the
// only one the caller hears, and the paused flag set by sending must survive that failure.
TEST_F(OnePcControlsTest, ServerRefusalReachesTheCallerOnceAndKeepsTheRequestedState) {
  auto downlink = Downlink();
  Subscribed(downlink, Remote("remote"), "down-a", "down-v");
  pc_test::Outcome outcome;
  OnSdk([&] { downlink->PauseVideo("remote", outcome.success(), outcome.failure(), {}); });
  ASSERT_EQ(control_->control_count(), 1u);
  control_->Fail(0, 2001, "busy");
  // Addressed to the same request index as the failure above, so it reaches callbacks that have
  // already been used. The entry read below must still be the 2001 failure.
  control_->Succeed(0);  // a late second answer
  auto entry = outcome.Only();
  EXPECT_FALSE(entry.success);
  EXPECT_EQ(entry.code, 2001);
  EXPECT_EQ(entry.message, "busy");
  // The state is the last request sent, whatever its outcome.
  EXPECT_TRUE(VideoPaused(downlink, "remote"));
}

// Pausing one stream leaves every other stream playing; a new session under
// the same stream id starts playing.
TEST_F(OnePcControlsTest, PauseStateIsKeptPerStreamAndSession) {
  auto uplink = Uplink();
  auto first = MakeLocalStream("first");
  auto second = MakeLocalStream("second");
  PublishAcked(uplink, first, "first-a", "first-v");
  PublishAcked(uplink, second, "second-a", "second-v");
  pc_test::Outcome video, audio;
  // Opposite halves of the two streams are paused, so a flag kept per channel, or per kind without
  // regard to the stream, would fail at least one of the four checks that follow. Neither request
  // is answered in this test: the flags change when the request is sent.
  OnSdk([&] {
    uplink->PauseVideo("first", video.success(), video.failure(), {});
    uplink->PauseAudio("second", audio.success(), audio.failure(), {});
  });
  EXPECT_TRUE(VideoPaused(uplink, "first"));
  EXPECT_FALSE(AudioPaused(uplink, "first"));
  EXPECT_FALSE(VideoPaused(uplink, "second"));
  EXPECT_TRUE(AudioPaused(uplink, "second"));
  // The bandwidth index leaves out exactly the paused halves.
  const auto modules = OnSdk([&] {
    // The index is filled on the SDK thread and reduced to a count per key, which is all the
    // checks below need.
    std::vector<std::unique_ptr<vela::media::StatsAttr>> items;
    uplink->GetBweIndex(&items);
    std::map<std::string, int> counts;
    for (const auto& item : items) ++counts[item->key];
    return counts;
  });
  // Two streams have four halves, and two are paused. What remains is the audio of "first" and the
  // video of "second", hence one item of each key. The count() guard turns an absent key into 0,
  // where at() would throw.
  EXPECT_EQ(modules.count("audio_send_stream") ? modules.at("audio_send_stream") : 0, 1);
  EXPECT_EQ(modules.count("video_send_stream") ? modules.at("video_send_stream") : 0, 1);
  // Null callbacks are allowed when the caller does not care about the answer; the flag is cleared
  // all the same.
  OnSdk([&] { uplink->PlayVideo("first", nullptr, nullptr, {}); });
  EXPECT_FALSE(VideoPaused(uplink, "first"));
  EXPECT_TRUE(AudioPaused(uplink, "second")) << "playing one stream leaves the other paused";

  auto downlink = Downlink();
  auto remote = Remote("remote");
  auto other = Remote("other");
  Subscribed(downlink, remote, "r-a", "r-v");
  Subscribed(downlink, other, "o-a", "o-v");
  // One combined call sets both flags of "remote", while "other" on the same channel must keep
  // both of its own clear.
  OnSdk([&] { downlink->SetStreamPaused(true, "remote", nullptr, nullptr, {}); });
  EXPECT_TRUE(AudioPaused(downlink, "remote"));
  EXPECT_TRUE(VideoPaused(downlink, "remote"));
  EXPECT_FALSE(AudioPaused(downlink, "other"));
  EXPECT_FALSE(VideoPaused(downlink, "other"));
  // Subscribed again (new sessions): not paused.
  Subscribed(downlink, remote, "r-a2", "r-v2");
  // No play was sent for "remote". The flags are clear because they belonged to the earlier
  // sessions "r-a" and "r-v", not to the stream id.
  EXPECT_FALSE(AudioPaused(downlink, "remote"));
  EXPECT_FALSE(VideoPaused(downlink, "remote"));
}

// "enhanceStreamMute" with "sendSideBwe": a paused camera also stops its
// video senders (not its audio); either switch off leaves the senders alone.
TEST_F(OnePcControlsTest, EnhancedMuteStopsOnlyTheVideoSendersOfTheStream) {
  // The three texts differ only in the two switches, so a change in sender behaviour can be put
  // down to one of them.
  const std::string both = R"({"onePCConfigV1":{"trackPubApi":false},"sdkConfig":{"enhanceStreamMute":true},)"
                           R"("audioTransportConfig":{"sendSideBwe":true}})";
  const std::string no_bwe = R"({"onePCConfigV1":{"trackPubApi":false},"sdkConfig":{"enhanceStreamMute":true},)"
                             R"("audioTransportConfig":{"sendSideBwe":false}})";
  const std::string no_mute = R"({"onePCConfigV1":{"trackPubApi":false},"sdkConfig":{"enhanceStreamMute":false},)"
                              R"("audioTransportConfig":{"sendSideBwe":true}})";
  // The test keeps hold of the configuration because it rewrites it further down while the channel
  // is in use. The channel is expected to follow the new switches at the next pause, without being
  // rebuilt.
  auto config = Config(both);
  auto uplink = Uplink(config);
  auto camera = MakeLocalStream("cam");
  auto other = MakeLocalStream("other");
  PublishAcked(uplink, camera, "cam-a", "cam-v");
  PublishAcked(uplink, other, "other-a", "other-v");
  // "<track id>:<1 active / 0 inactive>" of the two streams' senders, sorted
  // (the placeholder's are left out).
  auto senders = [&] {
    return OnSdk([&] {
      std::vector<std::string> out;
      for (const auto& sender : uplink->peer_connection()->GetSenders()) {
        // Senders are matched by track id against the two published streams; one with no track, or
        // with a track from neither stream, is skipped.
        if (!sender->track() || !(camera->MediaStream()->FindAudioTrack(sender->track()->id()) ||
                                  camera->MediaStream()->FindVideoTrack(sender->track()->id()) ||
                                  other->MediaStream()->FindAudioTrack(sender->track()->id()) ||
                                  other->MediaStream()->FindVideoTrack(sender->track()->id()))) {
          continue;
        }
        const auto parameters = sender->GetParameters();
        // A sender that reports no encodings counts as active. Otherwise only the first encoding
        // is looked at.
        const bool active = parameters.encodings.empty() || parameters.encodings[0].active;
        out.push_back(sender->track()->id() + ":" + (active ? "1" : "0"));
      }
      // Sorted here and in the expected list, so the comparison does not depend on the order in
      // which the peer connection returns its senders.
      std::sort(out.begin(), out.end());
      return Join(out);
    });
  };
  // Builds the same text from the streams themselves. With false, only the video track of "cam"
  // gets ":0"; its audio and both tracks of "other" keep ":1".
  auto expected = [&](bool camera_video_active) {
    std::vector<std::string> out;
    for (const auto& stream : {camera, other}) {
      const bool video_active = stream != camera || camera_video_active;
      // Takes the first track of each kind, so the comparison holds only while each local stream
      // has exactly one audio and one video track.
      out.push_back(stream->MediaStream()->GetAudioTracks()[0]->id() + ":1");
      out.push_back(stream->MediaStream()->GetVideoTracks()[0]->id() + ":" + (video_active ? "1" : "0"));
    }
    std::sort(out.begin(), out.end());
    return Join(out);
  };
  ASSERT_EQ(senders(), expected(true));
  // The request is not answered, so the sender is expected to stop when the pause is sent, not
  // when the server confirms it.
  OnSdk([&] { uplink->PauseVideo("cam", nullptr, nullptr, {}); });
  EXPECT_EQ(senders(), expected(false));
  OnSdk([&] { uplink->PlayVideo("cam", nullptr, nullptr, {}); });
  EXPECT_EQ(senders(), expected(true));
  for (const std::string& text : {no_bwe, no_mute}) {
    SCOPED_TRACE(text);
    config->UpdateConfig(text);
    OnSdk([&] { uplink->PauseVideo("cam", nullptr, nullptr, {}); });
    EXPECT_EQ(senders(), expected(true));
    EXPECT_TRUE(VideoPaused(uplink, "cam")) << "the request went out all the same";
    // Clears the paused flag again, so that the second pass has to set it itself and cannot
    // succeed on what the first pass left behind.
    OnSdk([&] { uplink->PlayVideo("cam", nullptr, nullptr, {}); });
  }
}

// A subscription made by the subscribe path: once acknowledged and its media
// arrived, its controls and look-ups go to the sessions the server gave.
TEST_F(OnePcControlsTest, AnAcknowledgedSubscriptionIsControlledThroughItsSessions) {
  auto downlink = Downlink();
  zuv::conference::test::RemoteSpec spec;
  spec.id = "real";
  spec.msid = "real-msid";
  spec.audio_groups = {{2000, 0, 0}};
  spec.video_groups = {{3000, 3001, 0}};
  auto remote = std::make_shared<QueryRemoteStream>(spec, nullptr);
  BatchOutcome subscribed;
  // Subscribe requests are counted separately from control requests, so this index is independent
  // of the one taken for the pause below.
  const size_t index = control_->subscribe_count();
  OnSdk([&] {
    std::vector<SubscribeRequest> requests(1);
    requests[0].stream = remote;
    requests[0].options.video.timeout_ms = 20000;
    requests[0].on_success = subscribed.streams();
    requests[0].on_failure = subscribed.failure();
    requests[0].request_id = 1;
    downlink->BatchSubscribe(requests);
  });
  // The subscribe request is waited for, whereas the control requests in these tests are expected
  // as soon as the call returns. Answering before it exists would address the wrong index.
  ASSERT_TRUE(WaitFor([&] { return control_->subscribe_count() == index + 1; }));
  // The answer gives each half its own session id, "real-a" and "real-v". These, and not the
  // stream id, are what the control requests must name.
  control_->AnswerSubscribe(index, PublishAck({{"audio", "real", "real-a"}, {"video", "real", "real-v"}}));
  auto entries = subscribed.Settle(1, 0);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].success) << entries[0].code << " " << entries[0].message;
  // The acknowledgement and the arrival of media are separate events. The look-ups at the end read
  // the track label and the media streams, so they must not run before the stream has been
  // attached.
  ASSERT_TRUE(WaitFor([&] { return remote->attached() >= 1; }, 5000));

  pc_test::Outcome outcome;
  const size_t before = control_->control_count();
  OnSdk([&] { downlink->SetStreamPaused(true, "real", outcome.success(), outcome.failure(), {}); });
  ASSERT_EQ(control_->control_count(), before + 2);
  ExpectRequest(control_->Control(before), "subscription-control", "real-a", "audio", "pause");
  ExpectRequest(control_->Control(before + 1), "subscription-control", "real-v", "video", "pause");
  // The halves are answered in the reverse of the order they were sent, which must make no
  // difference to a combined success.
  control_->Succeed(before + 1);
  control_->Succeed(before);
  EXPECT_TRUE(outcome.Only().success);
  EXPECT_TRUE(AudioPaused(downlink, "real"));
  EXPECT_TRUE(VideoPaused(downlink, "real"));
  OnSdk([&] {
    // The look-ups are checked in both directions, from session to stream and from stream to
    // session, on the SDK thread like the other calls on the channel.
    EXPECT_EQ(downlink->GetSubscribedStreamIdBySessionId("real-v"), "real");
    EXPECT_EQ(downlink->GetSubscribedVideoSessionIds("real"), (std::vector<std::string>{"real-v"}));
    EXPECT_EQ(downlink->GetSubscribedStreamIds(), (std::vector<std::string>{"real"}));
    EXPECT_EQ(downlink->GetTrackIds("real", "audio"), (std::vector<std::string>{remote->AudioTrackLabel()}));
    EXPECT_TRUE(downlink->HasMediaStreams());
  });
}

// ---- Combined pause and play ----------------------------------------------------------------------

TEST_F(OnePcControlsTest, CombinedRequestAnswersOnceAfterBothHalves) {
  struct Row {
    const char* name;
    bool pause;
    bool audio_session;  // the stream has an audio session
    bool video_first;    // the video half is answered first
    // Server answers: 0 success, else the failure code (text "a<code>" or "v<code>").
    int32_t audio_code;
    int32_t video_code;
    // Expected: success, or the failure's code and text.
    bool success;
    int32_t code;
    std::string message;
    bool audio_paused;
    bool video_paused;
  };
  // The caller hears a failure if either half fails, and if both do, the one that finished last.
  // With audio 11 and video 12, answering audio first gives 12/"v12" and answering video first
  // gives 11/"a11". Without an audio session the audio half is refused locally and counts as the
  // first to finish: 3003 stands if video succeeds, but is replaced by 12 if video fails.
  const std::vector<Row> rows = {
      {"both succeed", true, true, false, 0, 0, true, 0, "", true, true},
      {"both succeed, video first", true, true, true, 0, 0, true, 0, "", true, true},
      {"audio fails first", true, true, false, 11, 0, false, 11, "a11", true, true},
      {"audio fails second", true, true, true, 11, 0, false, 11, "a11", true, true},
      {"video fails", true, true, false, 0, 12, false, 12, "v12", true, true},
      {"both fail: the second one is heard", true, true, false, 11, 12, false, 12, "v12", true, true},
      {"both fail, video first: the second one is heard", true, true, true, 11, 12, false, 11, "a11", true, true},
      {"no audio session", true, false, false, 0, 0, false, 3003, "Could not find session_id", false, true},
      {"no audio session, video refused", true, false, false, 0, 12, false, 12, "v12", false, true},
      {"play", false, true, false, 0, 0, true, 0, "", false, false},
  };
  auto downlink = Downlink();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // The channel is shared by all rows, so each row uses a stream id of its own and starts
    // without paused flags from the row before.
    const std::string id = "remote-" + std::to_string(i);
    Subscribed(downlink, Remote(id), row.audio_session ? id + "-a" : "", id + "-v");
    // A play row first needs something to undo. The preparing pause is answered in full and waited
    // out, so that the pending and finished counts read later belong to the request under test
    // alone.
    if (!row.pause) {
      const size_t paused = control_->control_count();
      OnSdk([&] { downlink->SetStreamPaused(true, id, nullptr, nullptr, {}); });
      control_->Succeed(paused);
      control_->Succeed(paused + 1);
      ASSERT_TRUE(WaitFor([&] { return PendingControls(downlink) == 0; }));
    }
    const size_t before = control_->control_count();
    pc_test::Outcome outcome;
    OnSdk([&] { downlink->SetStreamPaused(row.pause, id, outcome.success(), outcome.failure(), {}); });
    const size_t sent = row.audio_session ? 2 : 1;
    ASSERT_EQ(control_->control_count(), before + sent);
    const size_t audio_index = before;
    // Audio is sent first, so with both sessions video is at before + 1. Without an audio session
    // only one request goes out and video is at before itself; audio_index is then the same number
    // and is not used.
    const size_t video_index = before + sent - 1;
    EXPECT_EQ(control_->Control(video_index).action, "video");
    EXPECT_EQ(control_->Control(video_index).operation, row.pause ? "pause" : "play");
    auto answer = [&](bool video) {
      const int32_t code = video ? row.video_code : row.audio_code;
      const size_t index = video ? video_index : audio_index;
      if (code == 0) {
        control_->Succeed(index);
      } else {
        control_->Fail(index, code, (video ? "v" : "a") + std::to_string(code));
      }
    };
    if (row.audio_session) {
      // The argument says which half to answer: video_first true answers video now and audio in
      // the second call, false does the opposite.
      answer(row.video_first);
      EXPECT_TRUE(WaitFor([&] { return FinishedHalves(downlink) == 1; }));
      // An answer given too early cannot be waited for, so the test allows it 50 ms to appear
      // after the first half is known to be finished, then checks that nothing came.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(outcome.size(), 0u) << "one half is not an answer";
      answer(!row.video_first);
    } else {
      // The audio half has already ended with its local refusal, so the video answer alone
      // completes the request.
      answer(true);
    }
    auto entry = outcome.Only();
    EXPECT_TRUE(entry.on_sdk_thread);
    EXPECT_EQ(entry.success, row.success);
    EXPECT_EQ(entry.code, row.code);
    EXPECT_EQ(entry.message, row.message);
    EXPECT_EQ(PendingControls(downlink), 0u) << "the request ends with its second half";
    // The flags follow what was sent, not the outcome: a refused audio half leaves audio unpaused,
    // while video reads as paused even in rows where the server rejected it.
    EXPECT_EQ(AudioPaused(downlink, id), row.audio_paused);
    EXPECT_EQ(VideoPaused(downlink, id), row.video_paused);
  }
}

TEST_F(OnePcControlsTest, CombinedRequestOnTheUplinkCarriesTheOptionsOnBothHalves) {
  auto uplink = Uplink();
  PublishAcked(uplink, MakeLocalStream("cam"), "up-a", "up-v");
  const SignalingRequestOptions options{{50}, 700};
  pc_test::Outcome outcome;
  // Nothing was paused on this stream, yet both play requests are still sent; the channel does not
  // drop a request for being redundant.
  OnSdk([&] { uplink->SetStreamPaused(false, "cam", outcome.success(), outcome.failure(), options); });
  ASSERT_EQ(control_->control_count(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ControlRequest request = control_->Control(i);
    EXPECT_EQ(request.event, "stream-control");
    // Audio goes out before video on the uplink as well, so index 0 must carry the audio session.
    EXPECT_EQ(request.session_id, i == 0 ? "up-a" : "up-v");
    EXPECT_EQ(request.operation, "play");
    EXPECT_TRUE(request.has_plan);
    EXPECT_EQ(request.plan.intervals, options.values);
    EXPECT_EQ(request.plan.life_time, 700);
    control_->Succeed(i);
  }
  EXPECT_TRUE(outcome.Only().success);
}

// A combined request still open when the channel closes is answered then,
// once; its halves' late answers find nothing.
TEST_F(OnePcControlsTest, TeardownAnswersAnUnfinishedCombinedRequest) {
  struct Row {
    const char* name;
    int32_t first_half;  // -1 unanswered, 0 success, else a failure code
    int32_t code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no half answered", -1, 5008, "Operation Cancelled."},
      {"audio half succeeded", 0, 5008, "Operation Cancelled."},
      {"audio half failed", 21, 21, "a21"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row destroys its channel, so it builds a new one instead of sharing one across the
    // loop.
    auto downlink = MakeChannel();
    Subscribed(downlink, Remote("remote"), "r-a", "r-v");
    const size_t before = control_->control_count();
    pc_test::Outcome outcome;
    OnSdk([&] { downlink->SetStreamPaused(true, "remote", outcome.success(), outcome.failure(), {}); });
    ASSERT_EQ(control_->control_count(), before + 2);
    if (row.first_half == 0) control_->Succeed(before);
    // The text is built from the code, so 21 gives "a21", which the last row expects to see again
    // at teardown.
    if (row.first_half > 0) control_->Fail(before, row.first_half, "a" + std::to_string(row.first_half));
    // Makes sure the first half has been handled before the channel goes away; otherwise the last
    // row could end as a cancellation. With no half answered, the expected count is 0.
    EXPECT_TRUE(WaitFor([&] { return FinishedHalves(downlink) == (row.first_half < 0 ? 0u : 1u); }));
    EXPECT_EQ(PendingControls(downlink), 1u);
    EXPECT_EQ(outcome.size(), 0u);
    Forget(downlink);
    // Destroyed on the SDK thread, where the teardown's answer is also expected to arrive.
    OnSdk([&] { downlink.reset(); });
    // A failure already recorded by one half takes precedence over the cancellation, so the last
    // row reports 21. A half that succeeded does not help: the request was still incomplete and
    // ends with 5008.
    auto entry = outcome.Only();
    EXPECT_FALSE(entry.success);
    EXPECT_EQ(entry.code, row.code);
    EXPECT_EQ(entry.message, row.message);
    EXPECT_TRUE(entry.on_sdk_thread);
    control_->Succeed(before + 1);
    // The audio half is answered here only if it was still open, so each half gets exactly one
    // answer in each row. These come after the channel is gone and must neither reach the caller
    // nor touch the destroyed channel.
    if (row.first_half < 0) control_->Succeed(before);
    EXPECT_EQ(outcome.Only().code, row.code) << "nothing after the teardown's answer";
  }
}

}  // namespace
}  // namespace zuv::conference::onepc_test
