// The one-connection channel's stream controls through a scripted
// signalling channel: the play / pause requests per direction, the combined
// pause and its teardown, the pause state per stream, the audio role,
// republish classes and bitrate texts, the encoder resolution note, the
// subscription video update, and the queries over both books. Uplinks
// publish for real (Plan B peer on 127.0.0.1); downlinks get their
// subscriptions as an acknowledged subscribe leaves them.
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

#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_controls_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"
#include "sdk/conference/statistics/conference_statistics_registry_interface.h"
#include "testing/log_lines.h"

namespace zuv::conference::onepc_test {
namespace {

using Access = ControlsTestAccess;
using OutcomeEntry = pc_test::Outcome::Entry;

// The stream book: publications whole (BatchPublish) answer the look-ups.
constexpr char kStreamBook[] = R"({"onePCConfigV1":{"trackPubApi":false}})";

std::shared_ptr<vela::media::MvxConfig> Config(const std::string& json = kStreamBook) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->UpdateConfig(json);
  return config;
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

class OnePcControlsTest : public OnePcChannelTest {
 protected:
  OnePcControlsTest() { signaling_ = control_; }

  std::shared_ptr<Channel> Uplink(std::shared_ptr<vela::media::MvxConfig> config = Config()) {
    auto channel = MakeChannel(std::move(config));
    Negotiate(channel);
    return channel;
  }
  std::shared_ptr<Channel> Downlink(std::shared_ptr<vela::media::MvxConfig> config = nullptr) {
    auto channel = MakeChannel(std::move(config));
    Negotiate(channel, /*downlink=*/true);
    return channel;
  }

  // `stream` published whole in one batch, its tracks acknowledged with the
  // given sessions (an empty session: the track is left out of the stream).
  void PublishAcked(const std::shared_ptr<Channel>& channel, const std::shared_ptr<pc_test::TestLocalStream>& stream,
                    const std::string& audio_session, const std::string& video_session) {
    BatchOutcome outcome;
    const size_t index = signaling_->count("batch-publish");
    OnSdk([&] {
      std::vector<StreamPublishItem> items(1);
      items[0].stream = stream;
      items[0].parameters.timeout_ms = 120000;
      items[0].on_success = outcome.streams();
      items[0].on_failure = outcome.failure();
      items[0].request_id = static_cast<uint32_t>(index + 1);
      channel->BatchPublish(items);
    });
    ASSERT_TRUE(signaling_->WaitFor("batch-publish", index + 1));
    signaling_->Answer("batch-publish", PublishAck(AckEntries(*stream, audio_session, video_session)), index);
    auto entries = outcome.Settle(1, 0);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].success) << entries[0].code << " " << entries[0].message;
  }

  // The stream's tracks published one by one, video first (the order of the
  // record's list), acknowledged with the given sessions.
  void PublishTracksAcked(const std::shared_ptr<Channel>& channel,
                          const std::shared_ptr<pc_test::TestLocalStream>& stream,
                          const std::string& audio_session, const std::string& video_session) {
    BatchOutcome outcome;
    const size_t index = signaling_->count("batch-publish");
    auto media = stream->MediaStream();
    OnSdk([&] {
      std::vector<TrackPublishItem> items;
      for (const auto& track : media->GetVideoTracks()) items.push_back({stream, track->id(), 2});
      for (const auto& track : media->GetAudioTracks()) items.push_back({stream, track->id(), 1});
      for (auto& item : items) {
        item.parameters.timeout_ms = 120000;
        item.on_success = outcome.tracks();
        item.on_failure = outcome.failure();
        item.request_id = static_cast<uint32_t>(index + 1);
      }
      channel->BatchPublishTrack(items);
    });
    ASSERT_TRUE(signaling_->WaitFor("batch-publish", index + 1));
    signaling_->Answer("batch-publish", PublishAck(AckEntries(*stream, audio_session, video_session)), index);
    const size_t tracks = media->GetVideoTracks().size() + media->GetAudioTracks().size();
    auto entries = outcome.Settle(tracks, 0);
    ASSERT_EQ(entries.size(), tracks);
    for (const auto& entry : entries) ASSERT_TRUE(entry.success) << entry.code << " " << entry.message;
  }

  static std::vector<AckEntry> AckEntries(const pc_test::TestLocalStream& stream, const std::string& audio_session,
                                          const std::string& video_session) {
    std::vector<AckEntry> entries;
    auto media = stream.MediaStream();
    if (!media->GetAudioTracks().empty()) entries.push_back({"audio", media->GetAudioTracks()[0]->id(), audio_session});
    if (!media->GetVideoTracks().empty()) entries.push_back({"video", media->GetVideoTracks()[0]->id(), video_session});
    return entries;
  }

  // A remote stream with a media stream of its own (as after its arrival).
  std::shared_ptr<QueryRemoteStream> Remote(const std::string& id) {
    return std::make_shared<QueryRemoteStream>(id, factory_->CreateLocalMediaStream(id + "-media"));
  }

  // The stream subscribed on `channel` with the given sessions (none when
  // empty), and its statistics channel opened as the subscribe path does.
  void Subscribed(const std::shared_ptr<Channel>& channel, const std::shared_ptr<QueryRemoteStream>& stream,
                  const std::string& audio_session, const std::string& video_session,
                  const std::function<void(SubscriptionRecord&)>& adjust = nullptr) {
    SubscriptionRecord record;
    record.stream = stream;
    record.has_audio = stream->has_audio;
    record.has_video = stream->has_video;
    if (!audio_session.empty()) record.audio_sessions[stream->AudioTrackLabel()] = audio_session;
    if (!video_session.empty()) record.video_sessions[stream->VideoTrackLabel()] = video_session;
    if (adjust) adjust(record);
    OnSdk([&] {
      if (!statistics_->HasChannel(stream->Id())) {
        statistics_->OnChannelStart("subscribe", stream->Id(), stream->Id(), stream->OwnerId(), stream->UserId(), "",
                                    false);
      }
      channel->InsertSubscriptionForTesting(stream->Id(), std::move(record));
    });
  }

  // The control events of the stream's statistics channel ("event info"),
  // sorted.
  std::vector<std::string> ControlEvents(const std::string& stream_id) {
    return OnSdk([&] {
      std::vector<std::string> out;
      auto channel = statistics_->FindChannel(stream_id);
      if (!channel) return out;
      for (const auto& event : channel->events.heap()) {
        if (event.event != "stream_control" && event.event != "subscribe_control") continue;
        out.push_back(event.event + " " + event.attributes["attr_info"].asString());
      }
      std::sort(out.begin(), out.end());
      return out;
    });
  }

  bool AudioPaused(const std::shared_ptr<Channel>& channel, const std::string& id) {
    return OnSdk([&] { return Access::AudioPaused(*channel, id); });
  }
  bool VideoPaused(const std::shared_ptr<Channel>& channel, const std::string& id) {
    return OnSdk([&] { return Access::VideoPaused(*channel, id); });
  }
  size_t PendingControls(const std::shared_ptr<Channel>& channel) {
    return OnSdk([&] { return Access::PendingControls(*channel); });
  }
  size_t FinishedHalves(const std::shared_ptr<Channel>& channel) {
    return OnSdk([&] { return Access::FinishedHalves(*channel); });
  }

  static void ExpectRequest(const ControlRequest& request, const std::string& event, const std::string& session,
                            const std::string& action, const std::string& operation) {
    EXPECT_EQ(request.event, event);
    EXPECT_EQ(request.session_id, session);
    EXPECT_EQ(request.action, action);
    EXPECT_EQ(request.operation, operation);
  }

  // One of the four play / pause operations.
  static void Control(Channel& channel, bool video, bool pause, const std::string& id, pc_test::Outcome& outcome,
                      const SignalingRequestOptions& options) {
    if (video) {
      pause ? channel.PauseVideo(id, outcome.success(), outcome.failure(), options)
            : channel.PlayVideo(id, outcome.success(), outcome.failure(), options);
    } else {
      pause ? channel.PauseAudio(id, outcome.success(), outcome.failure(), options)
            : channel.PlayAudio(id, outcome.success(), outcome.failure(), options);
    }
  }

  std::shared_ptr<ControlSignalingChannel> control_ = std::make_shared<ControlSignalingChannel>();
};

// ---- Play and pause per direction ---------------------------------------------------------------

TEST_F(OnePcControlsTest, PlayAndPauseGoOutPerDirectionAndKeepTheStateOfTheirStream) {
  auto uplink = Uplink();
  auto camera = MakeLocalStream("cam");
  PublishAcked(uplink, camera, "up-a", "up-v");
  auto silent = MakeLocalStream("silent", /*audio=*/false);
  PublishAcked(uplink, silent, "", "silent-v");
  auto downlink = Downlink();
  auto remote = Remote("remote");
  Subscribed(downlink, remote, "down-a", "down-v");

  const SignalingRequestOptions options{{100, 200, 400}, 900};
  struct Row {
    const char* name;
    bool uplink;
    std::string stream;
    bool video;
    bool pause;
    // Expected request (empty event: refused with 3003, nothing sent).
    std::string event;
    std::string session;
    std::string action;
    std::string operation;
    // The stream's state afterwards.
    bool audio_paused;
    bool video_paused;
  };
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
    const size_t before = control_->control_count();
    pc_test::Outcome outcome;
    OnSdk([&] { Control(*channel, row.video, row.pause, row.stream, outcome, options); });
    if (row.event.empty()) {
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
      EXPECT_EQ(outcome.size(), 0u) << "answered only by the server";
      control_->Succeed(before);
      auto entry = outcome.Only(50);
      EXPECT_TRUE(entry.success);
      EXPECT_TRUE(entry.on_sdk_thread);
    }
    EXPECT_EQ(AudioPaused(channel, row.stream), row.audio_paused);
    EXPECT_EQ(VideoPaused(channel, row.stream), row.video_paused);
  }
  // Each request sent is filed on its stream's statistics channel.
  EXPECT_EQ(ControlEvents("cam"), (std::vector<std::string>{"stream_control audio/pause", "stream_control audio/play",
                                                            "stream_control video/pause", "stream_control video/play"}));
  EXPECT_EQ(ControlEvents("remote"),
            (std::vector<std::string>{"subscribe_control audio/pause", "subscribe_control audio/play",
                                      "subscribe_control video/pause", "subscribe_control video/play"}));
}

TEST_F(OnePcControlsTest, ServerRefusalReachesTheCallerOnceAndKeepsTheRequestedState) {
  auto downlink = Downlink();
  Subscribed(downlink, Remote("remote"), "down-a", "down-v");
  pc_test::Outcome outcome;
  OnSdk([&] { downlink->PauseVideo("remote", outcome.success(), outcome.failure(), {}); });
  ASSERT_EQ(control_->control_count(), 1u);
  control_->Fail(0, 2001, "busy");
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
    std::vector<std::unique_ptr<vela::media::StatsAttr>> items;
    uplink->GetBweIndex(&items);
    std::map<std::string, int> counts;
    for (const auto& item : items) ++counts[item->key];
    return counts;
  });
  EXPECT_EQ(modules.count("audio_send_stream") ? modules.at("audio_send_stream") : 0, 1);
  EXPECT_EQ(modules.count("video_send_stream") ? modules.at("video_send_stream") : 0, 1);
  OnSdk([&] { uplink->PlayVideo("first", nullptr, nullptr, {}); });
  EXPECT_FALSE(VideoPaused(uplink, "first"));
  EXPECT_TRUE(AudioPaused(uplink, "second")) << "playing one stream leaves the other paused";

  auto downlink = Downlink();
  auto remote = Remote("remote");
  auto other = Remote("other");
  Subscribed(downlink, remote, "r-a", "r-v");
  Subscribed(downlink, other, "o-a", "o-v");
  OnSdk([&] { downlink->SetStreamPaused(true, "remote", nullptr, nullptr, {}); });
  EXPECT_TRUE(AudioPaused(downlink, "remote"));
  EXPECT_TRUE(VideoPaused(downlink, "remote"));
  EXPECT_FALSE(AudioPaused(downlink, "other"));
  EXPECT_FALSE(VideoPaused(downlink, "other"));
  // Subscribed again (new sessions): not paused.
  Subscribed(downlink, remote, "r-a2", "r-v2");
  EXPECT_FALSE(AudioPaused(downlink, "remote"));
  EXPECT_FALSE(VideoPaused(downlink, "remote"));
}

// "enhanceStreamMute" with "sendSideBwe": a paused camera also stops its
// video senders (not its audio); either switch off leaves the senders alone.
TEST_F(OnePcControlsTest, EnhancedMuteStopsOnlyTheVideoSendersOfTheStream) {
  const std::string both = R"({"onePCConfigV1":{"trackPubApi":false},"sdkConfig":{"enhanceStreamMute":true},)"
                           R"("audioTransportConfig":{"sendSideBwe":true}})";
  const std::string no_bwe = R"({"onePCConfigV1":{"trackPubApi":false},"sdkConfig":{"enhanceStreamMute":true},)"
                             R"("audioTransportConfig":{"sendSideBwe":false}})";
  const std::string no_mute = R"({"onePCConfigV1":{"trackPubApi":false},"sdkConfig":{"enhanceStreamMute":false},)"
                              R"("audioTransportConfig":{"sendSideBwe":true}})";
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
        if (!sender->track() || !(camera->MediaStream()->FindAudioTrack(sender->track()->id()) ||
                                  camera->MediaStream()->FindVideoTrack(sender->track()->id()) ||
                                  other->MediaStream()->FindAudioTrack(sender->track()->id()) ||
                                  other->MediaStream()->FindVideoTrack(sender->track()->id()))) {
          continue;
        }
        const auto parameters = sender->GetParameters();
        const bool active = parameters.encodings.empty() || parameters.encodings[0].active;
        out.push_back(sender->track()->id() + ":" + (active ? "1" : "0"));
      }
      std::sort(out.begin(), out.end());
      return Join(out);
    });
  };
  auto expected = [&](bool camera_video_active) {
    std::vector<std::string> out;
    for (const auto& stream : {camera, other}) {
      const bool video_active = stream != camera || camera_video_active;
      out.push_back(stream->MediaStream()->GetAudioTracks()[0]->id() + ":1");
      out.push_back(stream->MediaStream()->GetVideoTracks()[0]->id() + ":" + (video_active ? "1" : "0"));
    }
    std::sort(out.begin(), out.end());
    return Join(out);
  };
  ASSERT_EQ(senders(), expected(true));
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
  ASSERT_TRUE(WaitFor([&] { return control_->subscribe_count() == index + 1; }));
  control_->AnswerSubscribe(index, PublishAck({{"audio", "real", "real-a"}, {"video", "real", "real-v"}}));
  auto entries = subscribed.Settle(1, 0);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].success) << entries[0].code << " " << entries[0].message;
  ASSERT_TRUE(WaitFor([&] { return remote->attached() >= 1; }, 5000));

  pc_test::Outcome outcome;
  const size_t before = control_->control_count();
  OnSdk([&] { downlink->SetStreamPaused(true, "real", outcome.success(), outcome.failure(), {}); });
  ASSERT_EQ(control_->control_count(), before + 2);
  ExpectRequest(control_->Control(before), "subscription-control", "real-a", "audio", "pause");
  ExpectRequest(control_->Control(before + 1), "subscription-control", "real-v", "video", "pause");
  control_->Succeed(before + 1);
  control_->Succeed(before);
  EXPECT_TRUE(outcome.Only().success);
  EXPECT_TRUE(AudioPaused(downlink, "real"));
  EXPECT_TRUE(VideoPaused(downlink, "real"));
  OnSdk([&] {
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
    const std::string id = "remote-" + std::to_string(i);
    Subscribed(downlink, Remote(id), row.audio_session ? id + "-a" : "", id + "-v");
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
      answer(row.video_first);
      EXPECT_TRUE(WaitFor([&] { return FinishedHalves(downlink) == 1; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(outcome.size(), 0u) << "one half is not an answer";
      answer(!row.video_first);
    } else {
      answer(true);
    }
    auto entry = outcome.Only();
    EXPECT_TRUE(entry.on_sdk_thread);
    EXPECT_EQ(entry.success, row.success);
    EXPECT_EQ(entry.code, row.code);
    EXPECT_EQ(entry.message, row.message);
    EXPECT_EQ(PendingControls(downlink), 0u) << "the request ends with its second half";
    EXPECT_EQ(AudioPaused(downlink, id), row.audio_paused);
    EXPECT_EQ(VideoPaused(downlink, id), row.video_paused);
  }
}

TEST_F(OnePcControlsTest, CombinedRequestOnTheUplinkCarriesTheOptionsOnBothHalves) {
  auto uplink = Uplink();
  PublishAcked(uplink, MakeLocalStream("cam"), "up-a", "up-v");
  const SignalingRequestOptions options{{50}, 700};
  pc_test::Outcome outcome;
  OnSdk([&] { uplink->SetStreamPaused(false, "cam", outcome.success(), outcome.failure(), options); });
  ASSERT_EQ(control_->control_count(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ControlRequest request = control_->Control(i);
    EXPECT_EQ(request.event, "stream-control");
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
    auto downlink = MakeChannel();
    Subscribed(downlink, Remote("remote"), "r-a", "r-v");
    const size_t before = control_->control_count();
    pc_test::Outcome outcome;
    OnSdk([&] { downlink->SetStreamPaused(true, "remote", outcome.success(), outcome.failure(), {}); });
    ASSERT_EQ(control_->control_count(), before + 2);
    if (row.first_half == 0) control_->Succeed(before);
    if (row.first_half > 0) control_->Fail(before, row.first_half, "a" + std::to_string(row.first_half));
    EXPECT_TRUE(WaitFor([&] { return FinishedHalves(downlink) == (row.first_half < 0 ? 0u : 1u); }));
    EXPECT_EQ(PendingControls(downlink), 1u);
    EXPECT_EQ(outcome.size(), 0u);
    Forget(downlink);
    OnSdk([&] { downlink.reset(); });
    auto entry = outcome.Only();
    EXPECT_FALSE(entry.success);
    EXPECT_EQ(entry.code, row.code);
    EXPECT_EQ(entry.message, row.message);
    EXPECT_TRUE(entry.on_sdk_thread);
    control_->Succeed(before + 1);
    if (row.first_half < 0) control_->Succeed(before);
    EXPECT_EQ(outcome.Only().code, row.code) << "nothing after the teardown's answer";
  }
}

// ---- Audio role ---------------------------------------------------------------------------------------

TEST_F(OnePcControlsTest, AudioRoleGoesToThePublishedAudioSession) {
  auto uplink = Uplink();
  PublishAcked(uplink, MakeLocalStream("cam"), "up-a", "up-v");
  struct Row {
    int32_t role;
    const char* value;
  };
  for (const Row& row : std::vector<Row>{{1, "multimedia"}, {0, "communication"}, {2, "communication"},
                                         {-1, "communication"}}) {
    SCOPED_TRACE(row.role);
    const size_t before = control_->control_count();
    pc_test::Outcome outcome;
    OnSdk([&] { uplink->SetAudioStreamRole("cam", row.role, outcome.success(), outcome.failure()); });
    ASSERT_EQ(control_->control_count(), before + 1);
    ControlRequest request = control_->Control(before);
    ExpectRequest(request, "stream-setting", "up-a", "audio-stream-role", row.value);
    control_->Succeed(before);
    auto entry = outcome.Only(50);
    EXPECT_TRUE(entry.success);
    EXPECT_TRUE(entry.on_sdk_thread);
  }
  // Subscriptions are not consulted; an unknown stream has no session.
  auto downlink = Downlink();
  Subscribed(downlink, Remote("remote"), "r-a", "r-v");
  const size_t before = control_->control_count();
  for (auto& [channel, id] : std::vector<std::pair<std::shared_ptr<Channel>, std::string>>{
           {downlink, "remote"}, {uplink, "nobody"}}) {
    SCOPED_TRACE(id);
    pc_test::Outcome outcome;
    OnSdk([&] { channel->SetAudioStreamRole(id, 1, outcome.success(), outcome.failure()); });
    auto entry = outcome.Only(50);
    EXPECT_EQ(entry.code, 3003);
    EXPECT_EQ(entry.message, "Could not find session_id");
  }
  EXPECT_EQ(control_->control_count(), before);
}

// ---- Track publications ----------------------------------------------------------------------------------

// With "trackPubApi" the track book answers: its first audio and first video
// track whatever their order.
TEST_F(OnePcControlsTest, TrackPublicationsSupplyTheSessionOfEachKind) {
  auto uplink = Uplink(Config(R"({"onePCConfigV1":{"trackPubApi":true}})"));
  auto stream = MakeLocalStream("tracks");
  PublishTracksAcked(uplink, stream, "t-a", "t-v");
  ASSERT_EQ(OnSdk([&] { return uplink->published_tracks().at("tracks").tracks.front().track_kind; }), 2)
      << "video first in the record";
  for (bool video : {false, true}) {
    pc_test::Outcome outcome;
    const size_t before = control_->control_count();
    OnSdk([&] { Control(*uplink, video, true, "tracks", outcome, {}); });
    ASSERT_EQ(control_->control_count(), before + 1);
    EXPECT_EQ(control_->Control(before).session_id, video ? "t-v" : "t-a");
  }
  EXPECT_TRUE(AudioPaused(uplink, "tracks"));
  EXPECT_TRUE(VideoPaused(uplink, "tracks"));
  const std::string video_id = stream->MediaStream()->GetVideoTracks()[0]->id();
  const std::string audio_id = stream->MediaStream()->GetAudioTracks()[0]->id();
  OnSdk([&] {
    EXPECT_EQ(uplink->GetPublishedStreamIds(), (std::vector<std::string>{"tracks"}));
    EXPECT_EQ(uplink->GetTrackIds("tracks", "audio"), (std::vector<std::string>{audio_id}));
    // Any kind other than audio reads as video on the track book.
    EXPECT_EQ(uplink->GetTrackIds("tracks", "screen"), (std::vector<std::string>{video_id}));
    EXPECT_EQ(uplink->GetStreamIdBySessionId("t-a"), "tracks");
    EXPECT_NE(uplink->GetAudioSsrc("tracks"), 0u);
    EXPECT_NE(uplink->GetVideoSsrc("tracks"), 0u);
    EXPECT_TRUE(uplink->HasMediaStreams());
  });
}

// ---- Republish ---------------------------------------------------------------------------------------------

TEST_F(OnePcControlsTest, RePublishAnnouncesTheResolutionClassOfTheCustomizedSource) {
  constexpr char kCameraOn[] = R"({"onePCConfigV1":{"trackPubApi":false},"repubConfig":{"camera":true}})";
  auto config = Config(kCameraOn);
  auto uplink = Uplink(config);
  auto camera = MakeLocalStream("cam");
  PublishAcked(uplink, camera, "up-a", "up-v");
  const SignalingRequestOptions options{{300}, 1000};
  struct Row {
    const char* name;
    int32_t width;  // both 0: the stream has no customized source
    int32_t height;
    int32_t track_kind;
    bool camera_switch;
    // The class sent, or the failure text.
    std::string action;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"49152 pixels", 256, 192, 2, true, "1", ""},
      {"49153 pixels", 49153, 1, 2, true, "2", ""},
      {"320x240", 320, 240, 2, true, "2", ""},
      {"76801 pixels", 76801, 1, 2, true, "4", ""},
      {"1280x720", 1280, 720, 2, true, "8", ""},
      {"1228800 pixels", 1228800, 1, 2, true, "8", ""},
      {"1228801 pixels", 1228801, 1, 2, true, "16", ""},
      {"beyond 32 bits of pixels", 100000, 100000, 2, true, "16", ""},
      {"a negative side counts as none", -1280, 720, 2, true, "1", ""},
      {"audio track kind", 1280, 720, 1, true, "", "Republish failed"},
      {"camera switch off", 1280, 720, 2, false, "", "Republish failed"},
      {"no customized source", 0, 0, 2, true, "", "Republish failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config->UpdateConfig(row.camera_switch ? kCameraOn : kStreamBook);
    if (row.width == 0 && row.height == 0) {
      camera->customized.reset();
    } else {
      camera->customized = StreamSourceParameters{row.width, row.height, 15};
    }
    const size_t before = control_->control_count();
    pc_test::Outcome outcome;
    OnSdk([&] { uplink->RePublish("cam", row.track_kind, outcome.success(), outcome.failure(), options); });
    if (!row.failure.empty()) {
      auto entry = outcome.Only(50);
      EXPECT_EQ(entry.code, 3003);
      EXPECT_EQ(entry.message, row.failure);
      EXPECT_EQ(control_->control_count(), before);
      continue;
    }
    ASSERT_EQ(control_->control_count(), before + 1);
    ControlRequest request = control_->Control(before);
    ExpectRequest(request, "stream-control", "up-v", row.action, "updateResolution");
    EXPECT_EQ(request.plan.intervals, options.values);
    control_->Succeed(before);
    EXPECT_TRUE(outcome.Only(50).success);
  }
  // No video session (unknown stream), and a downlink even with one.
  auto downlink = Downlink(config);
  Subscribed(downlink, Remote("remote"), "r-a", "r-v");
  config->UpdateConfig(kCameraOn);
  for (auto& [channel, id, text] : std::vector<std::tuple<std::shared_ptr<Channel>, std::string, std::string>>{
           {uplink, "nobody", "Could not find session_id"}, {downlink, "remote", "Republish failed"}}) {
    SCOPED_TRACE(id);
    pc_test::Outcome outcome;
    OnSdk([&] { channel->RePublish(id, 2, outcome.success(), outcome.failure(), options); });
    auto entry = outcome.Only(50);
    EXPECT_EQ(entry.code, 3003);
    EXPECT_EQ(entry.message, text);
  }
}

TEST_F(OnePcControlsTest, RePublishBitratesSendsTheTrackAndItsRange) {
  auto config = Config();
  auto uplink = Uplink(config);
  auto screen = MakeLocalStream("screen", /*audio=*/false, /*video=*/true, /*video_kind=*/2);
  auto camera = MakeLocalStream("cam");
  PublishAcked(uplink, screen, "", "screen-v");
  PublishAcked(uplink, camera, "cam-a", "cam-v");
  const std::string track = screen->MediaStream()->GetVideoTracks()[0]->id();
  struct Row {
    const char* name;
    std::string stream;
    std::vector<int32_t> bitrates;
    int32_t count;
    const char* config;
    std::string action;  // empty: nothing sent
    std::string warning;
  };
  const std::vector<Row> rows = {
      {"default ratio", "screen", {1500}, 1, kStreamBook, track + " 750 1500", ""},
      {"minimum truncated", "screen", {1}, 1, kStreamBook, track + " 0 1", ""},
      {"configured ratio", "screen", {1500}, 1,
       R"({"onePCConfigV1":{"trackPubApi":false},"generalSimConfig":{"screenRatio":0.3}})", track + " 450 1500", ""},
      {"several layers", "screen", {1500, 500}, 2, kStreamBook, "", ""},
      {"no bitrates", "screen", {}, 1, kStreamBook, "", ""},
      {"camera stream", "cam", {1500}, 1, kStreamBook, "", ", found no screen-cast stream"},
      {"unknown stream", "nobody", {1500}, 1, kStreamBook, "", ", could not find session_id for stream: nobody"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config->UpdateConfig(row.config);
    vela::testing::LineRecorder log;
    const size_t before = control_->control_count();
    OnSdk([&] { uplink->RePublishBitrates(row.stream, row.bitrates.empty() ? nullptr : row.bitrates.data(), row.count); });
    EXPECT_EQ(log.Count("ConferencePeerConnectionChannel2::RePublishBitrates, stream_id:" + row.stream +
                        ", count: " + std::to_string(row.count)),
              1u);
    if (!row.warning.empty()) {
      EXPECT_EQ(log.Count("ConfPeerConnectionChannel2::RepublishBitrates" + row.warning), 1u);
    }
    if (row.action.empty()) {
      EXPECT_EQ(control_->control_count(), before);
      continue;
    }
    ASSERT_EQ(control_->control_count(), before + 1);
    ControlRequest request = control_->Control(before);
    ExpectRequest(request, "stream-control", "screen-v", row.action, "resolution-bitrate-update");
    // The default plan: the signalling layer's configured one.
    EXPECT_TRUE(request.has_plan);
    EXPECT_TRUE(request.plan.intervals.empty());
    EXPECT_EQ(request.plan.life_time, 0);
  }
  // The outcome is only logged.
  vela::testing::LineRecorder log;
  control_->Succeed(0);
  control_->Fail(1, 7, "busy");
  EXPECT_TRUE(WaitFor([&] { return log.Count("RepublishBitrates failed, code:7, msg:busy") == 1; }));
  EXPECT_EQ(log.Count("RepublishBitrates success: stream id: screen, 1500"), 1u);
  // A downlink sends nothing.
  auto downlink = Downlink();
  Subscribed(downlink, Remote("screen"), "", "r-v");
  const size_t before = control_->control_count();
  const int32_t bitrate = 1500;
  OnSdk([&] { downlink->RePublishBitrates("screen", &bitrate, 1); });
  EXPECT_EQ(control_->control_count(), before);
}

TEST_F(OnePcControlsTest, EncoderResolutionChangeReachesTheStreamOfTheSession) {
  auto uplink = Uplink();
  auto media = factory_->CreateLocalMediaStream("recorded-media");
  auto source = vela::media::SyntheticVideoSource::Create(160, 120, 15);
  sources_.push_back(source);
  media->AddTrack(factory_->CreateLocalAudioTrack("recorded-audio", false));
  media->AddTrack(factory_->CreateLocalVideoTrack("recorded-video", source.get()));
  source->Start();
  auto stream = std::make_shared<ResolutionRecordingStream>("recorded", media);
  PublishAcked(uplink, stream, "rec-a", "rec-v");
  OnSdk([&] {
    uplink->OnVideoEncodeResolutionChange("rec-v", 640, 360);
    uplink->OnVideoEncodeResolutionChange("nobody", 320, 180);
    // A track id is no session id.
    uplink->OnVideoEncodeResolutionChange("recorded-video", 320, 180);
  });
  EXPECT_EQ(stream->changes(), (std::vector<std::string>{"recorded 640x360"}));
}

// ---- Subscription video update --------------------------------------------------------------------

TEST_F(OnePcControlsTest, SubscriptionVideoUpdateIsStoredAndDescribedForTheStatistics) {
  struct Row {
    const char* name;
    int32_t announced_kind;
    bool audio_session;
    bool has_video;
    uint64_t width;
    uint64_t height;
    std::string text;  // the statistics channel's text afterwards ("" untouched)
  };
  const std::vector<Row> rows = {
      {"camera with audio", 0, true, true, 640, 360, "audio:true/video:camera/resolution:640*360/"},
      {"screen without audio", 1, false, true, 1920, 1080, "audio:false/video:screen-cast/resolution:1920*1080/"},
      {"file", 2, true, true, 320, 180, "audio:true/video:file/resolution:320*180/"},
      {"other source", 7, true, true, 160, 120, "audio:true/video:unknown/resolution:160*120/"},
      {"width 0", 0, true, true, 0, 360, ""},
      {"height 0", 0, true, true, 640, 0, ""},
      {"no video", 0, true, false, 640, 360, ""},
  };
  auto downlink = Downlink();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string id = "remote-" + std::to_string(i);
    auto remote = Remote(id);
    remote->announced_kind = row.announced_kind;
    remote->has_video = row.has_video;
    Subscribed(downlink, remote, row.audio_session ? "a" + id : "", "v" + id, [](SubscriptionRecord& record) {
      record.options.video.resolution_level = 3;  // untouched by the update
    });
    const SubscriptionVideoUpdate update{row.width, row.height, 24.5, 0.75, 90};
    OnSdk([&] {
      downlink->UpdateSubscriptionVideoOptions(id, update);
      const auto& video = downlink->subscribed_streams().at(id).options.video;
      EXPECT_EQ(video.width, row.width);
      EXPECT_EQ(video.height, row.height);
      EXPECT_EQ(video.frame_rate, 24.5);
      EXPECT_EQ(video.bitrate_multiplier, 0.75);
      EXPECT_EQ(video.keyframe_interval, 90u);
      EXPECT_EQ(video.resolution_level, 3);
      EXPECT_EQ(statistics_->FindChannel(id)->options, row.text);
    });
  }
  vela::testing::LineRecorder log;
  OnSdk([&] { downlink->UpdateSubscriptionVideoOptions("nobody", {640, 360, 0, 0, 0}); });
  EXPECT_EQ(log.Count("stream is null. stream_id:nobody"), 1u);
}

// ---- Queries ------------------------------------------------------------------------------------------

TEST_F(OnePcControlsTest, QueriesReadBothBooksAndNeverFail) {
  auto config = Config(R"({"audioSFUConfigV1":{"supportSimultaneousInterpretation":true}})");
  auto downlink = Downlink(config);
  auto alice = Remote("alice-cam");
  alice->audio_ssrcs = {0, 1111};
  alice->video_ssrcs = {2222, 2223};
  auto alice_screen = Remote("alice-screen");
  alice_screen->source = {1, 2};
  alice_screen->video_ssrcs = {3333};
  auto admin = Remote("admin-cam");
  admin->owner = "admin";
  auto live = Remote("live");
  live->owner = "mcu_live";
  auto mcu = Remote("mcu");
  mcu->owner = "mcu";
  auto mixed = Remote("mixed");
  mixed->owner = "bob";
  mixed->source = {4, 1};
  auto bob = Remote("bob-cam");
  bob->owner = "bob";
  bob->audio_ssrcs = {4444};
  bob->video_ssrcs = {5555};
  Subscribed(downlink, alice, "a-alice", "v-alice", [](SubscriptionRecord& record) {
    record.selective = false;
    record.ssrc_groups[record.stream->VideoTrackLabel()] = {0, 0, 0};  // no pool group: the announced one
  });
  Subscribed(downlink, alice_screen, "", "v-alice-screen");
  Subscribed(downlink, admin, "a-admin", "");
  Subscribed(downlink, live, "a-live", "v-live");
  Subscribed(downlink, mcu, "a-mcu", "v-mcu");
  Subscribed(downlink, mixed, "a-mixed", "v-mixed");
  Subscribed(downlink, bob, "a-bob", "v-bob", [](SubscriptionRecord& record) {
    record.selective = true;
    record.ssrc_groups[record.stream->VideoTrackLabel()] = {0x80010000u, 0x80010001u, 0};
    record.video_sessions["second-label"] = "v-bob-2";
  });

  auto uplink = Uplink();
  auto camera = MakeLocalStream("cam");
  auto screen = MakeLocalStream("screen", /*audio=*/false, /*video=*/true, /*video_kind=*/2);
  PublishAcked(uplink, camera, "up-a", "up-v");
  PublishAcked(uplink, screen, "", "screen-v");
  const std::string camera_audio = camera->MediaStream()->GetAudioTracks()[0]->id();
  const std::string camera_video = camera->MediaStream()->GetVideoTracks()[0]->id();
  const uint32_t camera_audio_ssrc = OnSdk([&] {
    return uplink->published_streams().at("cam").track_ssrcs.at(camera_audio).front().ssrc;
  });
  const uint32_t camera_video_ssrc = OnSdk([&] {
    return uplink->published_streams().at("cam").track_ssrcs.at(camera_video).front().ssrc;
  });

  auto empty_downlink = MakeChannel();
  struct Row {
    const char* name;
    std::function<std::string()> query;
    std::string expected;
  };
  auto id_of = [](const auto& stream) { return stream ? stream->Id() : std::string("<none>"); };
  const std::vector<Row> rows = {
      {"subscribed stream ids", [&] { return Join(downlink->GetSubscribedStreamIds()); },
       "admin-cam,alice-cam,alice-screen,bob-cam,live,mcu,mixed"},
      {"owner ids without admin, mcu and mixed streams", [&] { return Join(downlink->GetSubscribedOwnerIds()); },
       "alice,alice,bob"},
      {"stream of an audio session", [&] { return downlink->GetSubscribedStreamIdBySessionId("a-bob"); }, "bob-cam"},
      {"stream of a second video session", [&] { return downlink->GetSubscribedStreamIdBySessionId("v-bob-2"); },
       "bob-cam"},
      {"a track label is no session", [&] {
         return downlink->GetSubscribedStreamIdBySessionId("bob-cam-alabel");
       }, ""},
      {"empty session", [&] { return downlink->GetSubscribedStreamIdBySessionId(""); }, ""},
      {"video sessions in label order", [&] { return Join(downlink->GetSubscribedVideoSessionIds("bob-cam")); },
       "v-bob,v-bob-2"},
      {"video sessions of nothing", [&] { return Join(downlink->GetSubscribedVideoSessionIds("nobody")); }, ""},
      {"screen of alice", [&] { return id_of(downlink->GetSubscribedScreenStream("alice")); }, "alice-screen"},
      {"screen of bob", [&] { return id_of(downlink->GetSubscribedScreenStream("bob")); }, "<none>"},
      {"first selective audio", [&] { return downlink->GetFirstAudioSelectiveSubscribeStreamId(); }, "bob-cam"},
      {"no selective audio", [&] { return empty_downlink->GetFirstAudioSelectiveSubscribeStreamId(); }, ""},
      {"announced audio ssrc", [&] { return std::to_string(downlink->GetAudioSsrc("alice-cam")); }, "1111"},
      {"video ssrc of a zero group: announced",
       [&] { return std::to_string(downlink->GetVideoSsrc("alice-cam")); }, "2222"},
      {"video ssrc of the pool's group", [&] { return std::to_string(downlink->GetVideoSsrc("bob-cam")); },
       std::to_string(0x80010000u)},
      {"ssrcs of nothing", [&] {
         return std::to_string(downlink->GetAudioSsrc("nobody")) + "/" + std::to_string(downlink->GetVideoSsrc("nobody"));
       }, "0/0"},
      {"downlink audio label", [&] { return Join(downlink->GetTrackIds("bob-cam", "audio")); }, "bob-cam-alabel"},
      {"downlink video label", [&] { return Join(downlink->GetTrackIds("bob-cam", "video")); }, "bob-cam-vlabel"},
      {"downlink other kind", [&] { return Join(downlink->GetTrackIds("bob-cam", "screen")); }, ""},
      {"subscribed stream of a label", [&] { return downlink->SubscribedStreamIdOfItem("bob-cam-vlabel"); },
       "bob-cam"},
      {"subscribed stream of a second label", [&] { return downlink->SubscribedStreamIdOfItem("second-label"); },
       "bob-cam"},
      {"subscribed stream of nothing", [&] { return downlink->SubscribedStreamIdOfItem("nothing"); }, ""},
      {"downlink carries streams", [&] {
         return std::to_string(downlink->HasMediaStreams()) + std::to_string(empty_downlink->HasMediaStreams());
       }, "10"},
      {"published stream ids", [&] { return Join(uplink->GetPublishedStreamIds()); }, "cam,screen"},
      {"published screen", [&] { return id_of(uplink->GetPublishedScreenStream()); }, "screen"},
      {"published stream of a session", [&] { return id_of(uplink->GetPublishedStream("screen-v")); }, "screen"},
      {"stream id of a session", [&] { return uplink->GetStreamIdBySessionId("up-a"); }, "cam"},
      {"a track id is no session", [&] { return uplink->GetStreamIdBySessionId(camera_audio); }, ""},
      {"published audio ssrc", [&] { return std::to_string(uplink->GetAudioSsrc("cam")); },
       std::to_string(camera_audio_ssrc)},
      {"published video ssrc", [&] { return std::to_string(uplink->GetVideoSsrc("cam")); },
       std::to_string(camera_video_ssrc)},
      {"uplink audio ids", [&] { return Join(uplink->GetTrackIds("cam", "audio")); }, camera_audio},
      {"uplink video ids", [&] { return Join(uplink->GetTrackIds("cam", "video")); }, camera_video},
      {"uplink other kind on the stream book", [&] { return Join(uplink->GetTrackIds("cam", "screen")); }, ""},
      {"uplink knows no subscription", [&] { return Join(uplink->GetSubscribedStreamIds()); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OnSdk([&] { return row.query(); }), row.expected);
  }
  // The selective look-up needs the interpretation switch.
  config->UpdateConfig(R"({"audioSFUConfigV1":{"supportSimultaneousInterpretation":false}})");
  EXPECT_EQ(OnSdk([&] { return downlink->GetFirstAudioSelectiveSubscribeStreamId(); }), "");
}

}  // namespace
}  // namespace zuv::conference::onepc_test
