// Publish and unpublish against the recording signalling channel: the
// request, the generated ids, the refusals, the time-out, and each
// publication ending exactly once.
#include <regex>

#include <gtest/gtest.h>

#include "sdk/conference/peer_connection/conference_peer_connection_channel_test_util.h"

namespace zuv::conference::pc_test {
namespace {

// Checks publishing and unpublishing end to end against a recording signalling channel, with no
// real server. Each test runs channel calls on the SDK thread through OnSdk, plays the server with
// Accept, Refuse or notifications where it needs a reply, and collects callbacks in an Outcome.
// Channels made within one test share the signalling recorder, so request counts add up over the
// rows of a table. Where a second report would be an error, the test pauses and then counts the
// outcomes again.
class PublishTest : public ConferenceChannelTest {};

// One stream set-up with the request expected from it. customized and desktop are inputs and may
// both be set; parameters is what must reach the message, or nullopt when the key must be absent.
struct PublishRow {
  const char* name;
  bool audio;
  bool video;
  int32_t audio_kind;
  int32_t video_kind;
  bool auto_mix;
  std::optional<StreamSourceParameters> customized;
  std::optional<StreamSourceParameters> desktop;
  // Expected: the description text and the "media" fields.
  const char* description;
  const char* audio_source;  // nullptr: "audio" is false
  const char* video_source;  // nullptr: "video" is false
  bool forward_only;
  std::optional<StreamSourceParameters> parameters;
};

TEST_F(PublishTest, RequestDescribesTheStream) {
  // The second row sets both parameter sources with different sizes, which proves that the
  // customized one is chosen. The fourth has the mixing flag and a screen-cast audio kind but no
  // video track.
  const PublishRow rows[] = {
      {"camera and mic", true, true, 1, 1, false, std::nullopt, std::nullopt, "audio:mic/video:camera/", "mic",
       "camera", false, std::nullopt},
      {"customized parameters", true, true, 1, 1, false, StreamSourceParameters{1280, 720, 30},
       StreamSourceParameters{640, 360, 5}, "audio:mic/video:camera/resolution:1280*720/", "mic", "camera", false,
       StreamSourceParameters{1280, 720, 30}},
      {"desktop parameters", true, true, 1, 2, false, std::nullopt, StreamSourceParameters{1920, 1080, 15},
       "audio:mic/video:screen-cast/resolution:1920*1080/", "mic", "screen-cast", true,
       StreamSourceParameters{1920, 1080, 15}},
      {"auto-mixed screen audio", true, false, 2, 1, true, std::nullopt, std::nullopt,
       "audio:screen-cast/audio:autoMix-common/video:false/", "screen-cast", nullptr, false, std::nullopt},
      {"audio only", true, false, 1, 1, false, std::nullopt, std::nullopt, "audio:mic/video:false/", "mic", nullptr,
       false, std::nullopt},
      {"video only", false, true, 1, 1, false, std::nullopt, std::nullopt, "audio:false/video:camera/", nullptr,
       "camera", false, std::nullopt},
  };
  // Requests of earlier rows stay in the recorder, so row 0 waits for one request and reads number
  // 0, row 1 waits for two and reads number 1, and so on.
  size_t index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto channel = MakeChannel();
    auto stream = MakeLocalStream(std::string("local-") + row.name, row.audio, row.video, row.video_kind);
    stream->audio_kind = row.audio_kind;
    stream->auto_mix = row.auto_mix;
    stream->customized = row.customized;
    stream->desktop = row.desktop;
    // The same text "1" is given to a boolean attribute and to a free one, so the checks below
    // show that the key, not the value, decides the type.
    stream->attributes = {{"mirror", "1"}, {"annotation", "0"}, {"owner", "1"}};
    Outcome outcome;
    OnSdk([&] { channel->Publish(stream, outcome.session_success(), outcome.failure()); });
    ASSERT_TRUE(signaling_->WaitFor("publish", index + 1));
    auto request = signaling_->Get("publish", index++);
    // The request is addressed by the media stream's id, which is separate from the stream id the
    // channel reports further down.
    EXPECT_EQ(request.id, stream->MediaStream()->id());
    const auto& m = request.message;
    EXPECT_EQ(BoolAt(m, "attributes/mirror"), true);
    EXPECT_EQ(BoolAt(m, "attributes/annotation"), false);
    EXPECT_EQ(StringAt(m, "attributes/owner"), "1");
    if (row.audio_source) {
      EXPECT_EQ(StringAt(m, "media/audio/source"), row.audio_source);
      auto mix = At(m, "media/audio/autoMix");
      if (row.auto_mix) {
        ASSERT_TRUE(mix && mix->get_flag() == sio::message::flag_array);
        ASSERT_EQ(mix->get_vector().size(), 1u);
        EXPECT_EQ(mix->get_vector()[0]->get_string(), "common");
      } else {
        // The key must be missing altogether; an empty array would fail here.
        EXPECT_FALSE(mix);
      }
    } else {
      EXPECT_EQ(BoolAt(m, "media/audio"), false);
    }
    if (row.video_source) {
      EXPECT_EQ(StringAt(m, "media/video/source"), row.video_source);
      // For a camera the expected value is nullopt, meaning no such key, so a "forwardOnly" that
      // is present but false would fail.
      EXPECT_EQ(BoolAt(m, "media/video/forwardOnly"), row.forward_only ? std::optional<bool>(true) : std::nullopt);
      if (row.parameters) {
        EXPECT_EQ(IntAt(m, "media/video/parameters/resolution/width"), row.parameters->width);
        EXPECT_EQ(IntAt(m, "media/video/parameters/resolution/height"), row.parameters->height);
        EXPECT_EQ(IntAt(m, "media/video/parameters/framerate"), row.parameters->frame_rate);
      } else {
        EXPECT_FALSE(At(m, "media/video/parameters"));
      }
    } else {
      EXPECT_EQ(BoolAt(m, "media/video"), false);
    }
    OnSdk([&] {
      EXPECT_EQ(channel->GetStreamId(), stream->Id());
      EXPECT_EQ(channel->GetSubStreamId(), "");
      EXPECT_EQ(channel->GetLocalStream(), stream);
    });
    // The description text is what the statistics channel is started with.
    EXPECT_EQ(StatsDescription(stream->Id()), row.description);
    // The recorder holds the request and nobody accepts or refuses it, so neither callback may
    // have run yet.
    EXPECT_EQ(outcome.size(), 0u);
  }
}

// Publish fills in a missing id before it returns, so GetStreamId can be read straight away
// without a reply from the server.
TEST_F(PublishTest, EmptyStreamIdIsGenerated) {
  struct Row {
    bool optimize;
    // The second pattern forbids a leading zero: the number is drawn non-zero and printed in plain
    // decimal, such as MS-305419896.
    const char* pattern;
  } rows[] = {{false, "^MediaStream-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"},
              {true, "^MS-[1-9][0-9]*$"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.optimize);
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->kSignalBigConferenceOptimizeConfig.optimize_msid_for_big_conference = row.optimize;
    auto channel = MakeChannel(Configuration(), config);
    auto stream = MakeLocalStream("", true, false);
    Outcome outcome;
    OnSdk([&] { channel->Publish(stream, outcome.session_success(), outcome.failure()); });
    const std::string id = OnSdk([&] { return channel->GetStreamId(); });
    EXPECT_TRUE(std::regex_match(id, std::regex(row.pattern))) << id;
    // Two channels never share a generated id.
    auto other = MakeChannel(Configuration(), config);
    // Null callbacks are allowed here; the channel puts an empty success callback in their place
    // and still sends the request.
    OnSdk([&] { other->Publish(MakeLocalStream("", true, false), nullptr, nullptr); });
    EXPECT_NE(OnSdk([&] { return other->GetStreamId(); }), id);
  }
}

TEST_F(PublishTest, RefusalsEndOnceWithoutRequest) {
  struct Row {
    const char* name;
    // A factory rather than a ready stream: it is called inside OnSdk below, so the stream is
    // created on the SDK thread.
    std::function<std::shared_ptr<zuv::base::LocalStream>()> stream;
    const char* message;
  };
  std::vector<Row> rows = {
      {"no stream", [] { return nullptr; }, "Nullptr is not allowed."},
      {"no media stream", [] { return std::make_shared<TestLocalStream>("s", nullptr); }, "Nullptr is not allowed."},
      {"no track", [&] { return std::make_shared<TestLocalStream>("s", factory_->CreateLocalMediaStream("empty")); },
       "Cannot publish ended stream."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto channel = MakeChannel();
    Outcome outcome;
    // Read right after Publish returns, still on the SDK thread. It stays false if the failure
    // callback ran inside the call, which would let a caller be re-entered from its own Publish.
    bool returned_before_outcome = false;
    OnSdk([&] {
      channel->Publish(row.stream(), outcome.session_success(), outcome.failure());
      // The callback runs later, in a task of its own.
      returned_before_outcome = outcome.size() == 0;
    });
    EXPECT_TRUE(returned_before_outcome);
    auto only = outcome.Only();
    EXPECT_FALSE(only.success);
    EXPECT_EQ(only.code, 3001);
    EXPECT_EQ(only.message, row.message);
    EXPECT_TRUE(only.on_sdk_thread);
  }
  // Counted once after the loop, so it covers all three rows: each refusal returns before the
  // request is sent.
  EXPECT_EQ(signaling_->count("publish"), 0u);
  // Without callbacks a refusal reports nothing and does not crash.
  auto channel = MakeChannel();
  OnSdk([&] { channel->Publish(nullptr, nullptr, nullptr); });
}

// Refuse drives the failure callback given to SendInitializationMessage. Code 3004 differs from
// the fallback 3001, so the test can tell a passed-on code from a default one.
TEST_F(PublishTest, ServerRefusalPassesItsCodeOnce) {
  auto channel = MakeChannel();
  Outcome outcome;
  OnSdk([&] { channel->Publish(MakeLocalStream("s1"), outcome.session_success(), outcome.failure()); });
  ASSERT_TRUE(signaling_->WaitFor("publish"));
  signaling_->Refuse("publish", 3004, "Publish denied");
  auto only = outcome.Only();
  EXPECT_EQ(only.code, 3004);
  EXPECT_EQ(only.message, "Publish denied");
  // A later "failure" notification finds nothing to report.
  channel->OnSignalingMessage(sio::string_message::create("failure"));
  // Gives a wrongly repeated report time to arrive; without the pause the count could be taken too
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(outcome.size(), 1u);
}

TEST_F(PublishTest, TimeoutEndsOnceAndStopsTheExchange) {
  auto configuration = Configuration();
  // Short enough to expire while the recorder leaves the request unanswered.
  configuration.publish_timeout = 100;
  auto channel = MakeChannel(configuration);
  auto stream = MakeLocalStream("s1");
  Outcome outcome;
  OnSdk([&] { channel->Publish(stream, outcome.session_success(), outcome.failure()); });
  auto only = outcome.Only(200);
  EXPECT_EQ(only.code, 4001);
  EXPECT_EQ(only.message, "publish timeout");
  // The session id that comes after the time-out: tracks added, no offer.
  signaling_->Accept("publish", "late-1");
  EXPECT_EQ(OnSdk([&] { return channel->GetSessionId(); }), "late-1");
  EXPECT_EQ(channel->GetSenders(stream->MediaStream()->id()).size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // An offer would go out as a "soac" message, so a count of zero shows that the late acceptance
  // stopped before CreateOffer.
  EXPECT_EQ(signaling_->count("soac"), 0u);
  EXPECT_EQ(outcome.size(), 1u);
}

TEST_F(PublishTest, NoTimeoutWhenNotPositive) {
  // Both sides of the limit are tried: a negative value and zero itself. If either were taken as a
  // real delay, the time-out would report a failure during the pause below.
  for (int32_t timeout : {-1, 0}) {
    auto configuration = Configuration();
    configuration.publish_timeout = timeout;
    auto channel = MakeChannel(configuration);
    Outcome outcome;
    OnSdk([&] { channel->Publish(MakeLocalStream("s1"), outcome.session_success(), outcome.failure()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(outcome.size(), 0u) << timeout;
  }
}

TEST_F(PublishTest, SuccessOnceWithSessionIdAfterReady) {
  auto channel = MakeChannel();
  auto stream = MakeLocalStream("s1");
  Outcome outcome;
  const std::string offer = PublishAndAnswer(channel, stream, outcome, "pub-7");
  // A publication only sends.
  EXPECT_EQ(offer.find("a=recvonly"), std::string::npos);
  EXPECT_NE(offer.find("a=sendonly"), std::string::npos);
  // Ready comes first and "success" second, and the test expects a single report from the pair,
  // carrying the session id the server gave.
  channel->OnReadyMessage();
  channel->OnSignalingMessage(sio::string_message::create("success"));
  auto only = outcome.Only();
  EXPECT_TRUE(only.success);
  EXPECT_EQ(only.session_id, "pub-7");
  // A repeated "success" or a "failure" later reports nothing more.
  channel->OnSignalingMessage(sio::string_message::create("success"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(outcome.size(), 1u);
}

TEST_F(PublishTest, UnpublishChecksTheSessionId) {
  auto channel = MakeChannel();
  Outcome publish;
  PublishAndAnswer(channel, MakeLocalStream("s1"), publish, "pub-1");
  // The first id is a plain mismatch, the second is empty. Both are refused while "pub-1" is live
  // and must leave it untouched, as the valid call below still has to succeed.
  for (const char* id : {"other", ""}) {
    SCOPED_TRACE(id);
    Outcome outcome;
    OnSdk([&] { channel->Unpublish(id, outcome.success(), outcome.failure()); });
    auto only = outcome.Only();
    EXPECT_EQ(only.code, 3001);
    EXPECT_EQ(only.message, "Invalid stream to be unpublished.");
  }
  // A refused call returns before SendStreamEvent, so the server hears nothing of it.
  EXPECT_EQ(signaling_->count("unpublish"), 0u);
  Outcome outcome;
  OnSdk([&] { channel->Unpublish("pub-1", outcome.success(), outcome.failure()); });
  EXPECT_TRUE(outcome.Only().success);
  ASSERT_EQ(signaling_->count("unpublish"), 1u);
  EXPECT_EQ(signaling_->Get("unpublish").id, "pub-1");
  // Unpublish closes the connection itself, after handing the event to the signalling channel, and
  // clears connected_ before that.
  EXPECT_TRUE(channel->IsPeerConnectionNull());
  EXPECT_FALSE(OnSdk([&] { return channel->IsConnected(); }));
}

// No session id has been set yet, so an empty argument equals the stored one and the comparison
// alone would let it through. Only the separate test for an empty id refuses this call, and
// removing it would send "unpublish" with no id.
TEST_F(PublishTest, UnpublishBeforeAnySessionIsRefused) {
  auto channel = MakeChannel();
  Outcome outcome;
  OnSdk([&] { channel->Unpublish("", outcome.success(), outcome.failure()); });
  EXPECT_EQ(outcome.Only().code, 3001);
  EXPECT_EQ(signaling_->count("unpublish"), 0u);
}

}  // namespace
}  // namespace zuv::conference::pc_test
