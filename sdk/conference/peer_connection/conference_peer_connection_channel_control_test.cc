// Stream control of the conference channel: play and pause requests of a
// publication and of a subscription, the audio stream role, the
// subscription's statistics description, selective-audio SSRC groups and
// output volume, and the encoder resolution report.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/streams/stream_impl.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_control_test_util.h"

namespace zuv::conference::pc_test {
namespace {

using Op = void (ConferencePeerConnectionChannel::*)(SuccessCallback, FailureCallback, const void*);

// One play or pause operation with the request texts and the pause flags it should lead to; the
// table drives the publication, the subscription and the no-stream tests.
struct ControlRow {
  const char* name;
  // A pointer to the member function, so one loop body can call all six operations with the same
  // arguments.
  Op op;
  const char* kind;
  const char* action;
  // The flags afterwards; a play row starts from both kinds paused.
  bool audio_paused;
  // Read together with the starting state: a pause row starts with both kinds playing.
  bool video_paused;
};

// PlayAudio ends with video still paused, since it starts from both paused and touches audio only;
// PauseAudio ends with video playing, since it starts from both playing. A change that let one
// operation touch the other kind would show up here.
const ControlRow kControlRows[] = {
    {"PlayAudio", &ConferencePeerConnectionChannel::PlayAudio, "audio", "play", false, true},
    {"PauseAudio", &ConferencePeerConnectionChannel::PauseAudio, "audio", "pause", true, false},
    {"PlayVideo", &ConferencePeerConnectionChannel::PlayVideo, "video", "play", true, false},
    {"PauseVideo", &ConferencePeerConnectionChannel::PauseVideo, "video", "pause", false, true},
    {"PlayAudioVideo", &ConferencePeerConnectionChannel::PlayAudioVideo, "av", "play", false, false},
    {"PauseAudioVideo", &ConferencePeerConnectionChannel::PauseAudioVideo, "av", "pause", true, true},
};

// Adds to the base fixture the three helpers these tests share: reading the pause flags
// indirectly, collecting control events and playing the server's part.
class ConferenceChannelControlTest : public ControlChannelTest {
 protected:
  // The names of the records GetBweIndex gives, in order: the pause flags of
  // a publication as the client reads them.
  std::vector<std::string> BweRecords(ConferencePeerConnectionChannel& channel) {
    // Collected inside OnSdk and returned as plain names, so the records themselves do not outlive
    // the block.
    return OnSdk([&] {
      std::vector<std::unique_ptr<vela::media::StatsAttr>> items;
      channel.GetBweIndex(&items);
      std::vector<std::string> names;
      for (const auto& item : items) names.push_back(item->key);
      return names;
    });
  }

  // "<kind>/<action>" of every statistics event `name` of `stream_id`.
  std::vector<std::string> ControlInfos(const std::string& stream_id,
                                        const std::string& name,
                                        const std::string& module) {
    std::vector<std::string> out;
    // Besides collecting, this checks the module and level of the events it meets, so a call with
    // the wrong module fails even if the texts match.
    for (const auto& event : Events(stream_id, name)) {
      EXPECT_EQ(event.module, module);
      EXPECT_EQ(event.level, 1);
      out.push_back(event.attributes["attr_info"].asString());
    }
    return out;
  }

  // The server's answer to the last request of `kind`: success, or `code`.
  void AnswerLast(const std::string& kind, int32_t code = 0, const std::string& text = {}) {
    // Needs at least one earlier request of this kind, because back() of an empty list is
    // undefined. The request is copied, so the answer below works on its own callbacks.
    const SignalingRequest request = signaling_->requests(kind).back();
    OnSdk([&] {
      // Code 0 stands for success, so text counts only with a nonzero code. A request sent without
      // callbacks is simply not answered.
      if (code == 0) {
        if (request.on_success) request.on_success();
      } else if (request.on_failure) {
        request.on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
      }
    });
    // Wrapped callbacks run after the answer itself, so the queue is drained to let the caller
    // check the outcome right away.
    DrainSdk();
  }
};

// Each operation on a publication: one stream-control request for the
// session with the row's texts and the client's context, one statistics
// event, the client's callback once and never inside a call, and the pause
// flags as the send-side records show them.
TEST_F(ConferenceChannelControlTest, PlayAndPauseOfAPublication) {
  for (const ControlRow& row : kControlRows) {
    SCOPED_TRACE(row.name);
    // A fresh publication for every row keeps the flags of one operation from leaking into the
    // next.
    auto channel = Publish(MakeStream());
    ASSERT_TRUE(channel);
    const std::string stream_id = StreamId(*channel);
    // The baseline with nothing paused: without it a record missing later could not be put down to
    // the operation.
    ASSERT_EQ(BweRecords(*channel), (std::vector<std::string>{"audio_send_stream", "video_send_stream", "bwe"}));
    // Playing a channel that already plays would change nothing visible, so play rows pause both
    // kinds first.
    if (std::string(row.action) == "play") OnSdk([&] { channel->PauseAudioVideo(nullptr, nullptr, nullptr); });
    // Counted after the preparing pause and relative to earlier rows, because signaling_ keeps its
    // requests for the whole test. The operation must add exactly one.
    const size_t before = signaling_->count("stream-control");
    Outcome outcome;
    // Only the address matters: the request must carry this very pointer, and the value 7 is not
    // read.
    const int context = 7;
    OnSdk([&] { ((*channel).*(row.op))(outcome.success(), outcome.failure(), &context); });

    const std::vector<SignalingRequest> requests = signaling_->requests("stream-control");
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().id, kSessionId);
    EXPECT_EQ(requests.back().data, row.kind);
    EXPECT_EQ(requests.back().operation, row.action);
    EXPECT_EQ(requests.back().context, &context);
    EXPECT_EQ(signaling_->count("subscription-control"), 0u);
    // The answer and the size check share one task on the SDK thread. A callback posted to that
    // thread cannot run in between, so a nonzero size means it was called directly.
    OnSdk([&] {
      requests.back().on_success();
      EXPECT_EQ(outcome.size(), 0u) << "called inside the signalling channel's answer";
    });
    const Outcome::Entry only = outcome.Only();
    EXPECT_TRUE(only.success);
    EXPECT_TRUE(only.on_sdk_thread);

    const std::vector<std::string> infos = ControlInfos(stream_id, "stream_control", "publish");
    // Counts one text instead of comparing the list, since a play row also has the event of its
    // preparing pause: PlayAudio leaves "av/pause" and "audio/play".
    EXPECT_EQ(std::count(infos.begin(), infos.end(), std::string(row.kind) + "/" + row.action), 1);
    EXPECT_TRUE(Events(stream_id, "subscribe_control").empty());

    // Built in the order the records come in. The "bwe" record goes with video: PauseAudio leaves
    // "video_send_stream" and "bwe", PauseVideo leaves only "audio_send_stream".
    std::vector<std::string> expected;
    if (!row.audio_paused) expected.push_back("audio_send_stream");
    if (!row.video_paused) {
      expected.push_back("video_send_stream");
      expected.push_back("bwe");
    }
    EXPECT_EQ(BweRecords(*channel), expected);
  }
}

TEST_F(ConferenceChannelControlTest, PlayAndPauseOfASubscription) {
  for (const ControlRow& row : kControlRows) {
    SCOPED_TRACE(row.name);
    // The row name makes the stream id differ per row, which keeps the statistics events of the
    // rows apart.
    auto channel = Subscribe(std::make_shared<TestRemoteStream>(std::string("remote-") + row.name));
    ASSERT_TRUE(channel);
    const std::string stream_id = StreamId(*channel);
    const size_t before = signaling_->count("subscription-control");
    Outcome outcome;
    const int context = 7;
    // A context is passed as for a publication, but it is not checked below because the
    // subscription request does not carry it.
    OnSdk([&] { ((*channel).*(row.op))(outcome.success(), outcome.failure(), &context); });
    const std::vector<SignalingRequest> requests = signaling_->requests("subscription-control");
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().id, kSessionId);
    EXPECT_EQ(requests.back().data, row.kind);
    EXPECT_EQ(requests.back().operation, row.action);
    // Guards the choice between the two messages: a subscription must not send the publication's
    // request.
    EXPECT_EQ(signaling_->count("stream-control"), 0u);
    AnswerLast("subscription-control");
    EXPECT_TRUE(outcome.Only().success);
    // The whole list can be compared here, as no preparing pause has added an event to this
    // stream.
    EXPECT_EQ(ControlInfos(stream_id, "subscribe_control", "subscribe"),
              std::vector<std::string>{std::string(row.kind) + "/" + row.action});
    EXPECT_TRUE(Events(stream_id, "stream_control").empty());
    // A subscription gives no send-side records, paused or not.
    EXPECT_TRUE(BweRecords(*channel).empty());
  }
}

TEST_F(ConferenceChannelControlTest, RefusedRequestFailsOnceAndKeepsTheFlags) {
  auto channel = Publish(MakeStream());
  ASSERT_TRUE(channel);
  Outcome outcome;
  // Audio is paused from the playing state, so the flag has really changed by the time the refusal
  // arrives.
  OnSdk([&] { channel->PauseAudio(outcome.success(), outcome.failure(), nullptr); });
  AnswerLast("stream-control", 4003, "refused by the server");
  const Outcome::Entry only = outcome.Only();
  EXPECT_FALSE(only.success);
  // Code and text must reach the client exactly as the server gave them, through the wrapper.
  EXPECT_EQ(only.code, 4003);
  EXPECT_EQ(only.message, "refused by the server");
  // What was asked stays recorded.
  EXPECT_EQ(BweRecords(*channel), (std::vector<std::string>{"video_send_stream", "bwe"}));
}

TEST_F(ConferenceChannelControlTest, WithoutStreamEveryOperationFails3001) {
  // The channel is made without publishing or subscribing, so it holds neither kind of stream.
  auto channel = MakeChannel();
  ASSERT_TRUE(channel);
  for (const ControlRow& row : kControlRows) {
    SCOPED_TRACE(row.name);
    Outcome outcome;
    OnSdk([&] {
      ((*channel).*(row.op))(outcome.success(), outcome.failure(), nullptr);
      // The failure arises inside the operation itself, yet the client must not hear of it before
      // the call has returned. Checking in the same SDK task leaves a posted callback no chance to
      // run first.
      EXPECT_EQ(outcome.size(), 0u) << "called inside the operation";
    });
    const Outcome::Entry only = outcome.Only();
    EXPECT_FALSE(only.success);
    // This failure is made locally, with no request and no server answer involved.
    EXPECT_EQ(only.code, 3001);
    EXPECT_EQ(only.message, "No stream in this channel.");
    EXPECT_TRUE(only.on_sdk_thread);
    // Without callbacks nothing is called and nothing breaks.
    OnSdk([&] { ((*channel).*(row.op))(nullptr, nullptr, nullptr); });
  }
  // Draining first lets late work finish, so the empty list below also covers requests that would
  // have been sent from a queued task.
  DrainSdk();
  EXPECT_TRUE(signaling_->requests().empty());
}

TEST_F(ConferenceChannelControlTest, AudioStreamRoleIsSentAndAppliedLocally) {
  struct RoleRow {
    int32_t role;
    const char* text;
  };
  // Role 2 stands for the numbers without a meaning of their own: everything but 1 must be sent as
  // "communication".
  const RoleRow rows[] = {{1, "multimedia"}, {0, "communication"}, {2, "communication"}};
  auto channel = Publish(MakeStream());
  ASSERT_TRUE(channel);
  for (const RoleRow& row : rows) {
    SCOPED_TRACE(row.role);
    // A new capture per row, so the count of one applied line below refers to this call alone.
    LogCapture log;
    Outcome outcome;
    OnSdk([&] { channel->SetAudioStreamRole(row.role, outcome.success(), outcome.failure()); });
    const SignalingRequest setting = signaling_->requests("stream-setting").back();
    EXPECT_EQ(setting.id, kSessionId);
    EXPECT_EQ(setting.operation, "audio-stream-role");
    EXPECT_EQ(setting.data, row.text);
    // Applied at once, before any answer.
    const std::vector<std::string> applied = log.Lines("ApplyAudioStreamRole, ssrc:");
    // Found before AnswerLast is called, which proves that the local change does not wait for the
    // server. Exactly one line means it is applied once.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_NE(applied[0].find(std::string("application:") + row.text), std::string::npos) << applied[0];
    EXPECT_EQ(outcome.size(), 0u);
    // The callbacks reach the signalling channel as the client gave them.
    AnswerLast("stream-setting");
    // One call in total: the client's callback is neither lost nor doubled.
    EXPECT_EQ(outcome.size(), 1u);
    bool traced = false;
    // The leave line is written when the method's trace ends, so finding it shows that the call
    // was traced to its end.
    for (const std::string& line : log.Lines("[trace leave]")) {
      traced = traced || line.find("ConfPeerConnectionChannel::SetAudioStreamRole") != std::string::npos;
    }
    EXPECT_TRUE(traced);
  }
}

TEST_F(ConferenceChannelControlTest, RefusedAudioStreamRoleFailsButIsApplied) {
  auto channel = Publish(MakeStream());
  ASSERT_TRUE(channel);
  LogCapture log;
  Outcome outcome;
  OnSdk([&] { channel->SetAudioStreamRole(1, outcome.success(), outcome.failure()); });
  // The socket.io signalling channel's refusal.
  AnswerLast("stream-setting", 3004, "Not supported");
  const Outcome::Entry only = outcome.Only();
  EXPECT_FALSE(only.success);
  EXPECT_EQ(only.code, 3004);
  EXPECT_EQ(only.message, "Not supported");
  // One line in the whole capture: the refusal does not make the channel apply the role a second
  // time.
  EXPECT_EQ(log.Lines("application:multimedia").size(), 1u);
}

TEST_F(ConferenceChannelControlTest, SubscriptionResolutionRewritesTheVideoText) {
  struct ResolutionRow {
    const char* name;
    // Given to the remote stream as its source kind, from which the name in the description is
    // chosen.
    int32_t video_kind;
    bool has_video;
    // Disables video in the subscribe options while the stream itself still has it. The update
    // looks at the stream only, so such a row still gets a video text.
    bool video_disabled;
    VideoResolution resolution;
    // The statistics' description afterwards; null: they were not told.
    const char* told;
  };
  // The first four rows cover the source names including the fallback; the three rows with nullptr
  // each meet one reason to return early: width 0, height 0 and a stream without video.
  const ResolutionRow rows[] = {
      {"screen-cast", 2, true, false, {1280, 720}, "audio:true/video:screen-cast/resolution:1280*720/"},
      {"camera", 1, true, false, {640, 360}, "audio:true/video:camera/resolution:640*360/"},
      {"file", 3, true, false, {320, 240}, "audio:true/video:file/resolution:320*240/"},
      {"unknown kind", 5, true, false, {320, 240}, "audio:true/video:unknown/resolution:320*240/"},
      {"video not subscribed", 1, true, true, {1280, 720}, "audio:true/video:camera/resolution:1280*720/"},
      {"width 0", 2, true, false, {0, 720}, nullptr},
      {"height 0", 2, true, false, {1280, 0}, nullptr},
      {"stream without video", 1, false, false, {1280, 720}, nullptr},
  };
  for (const ResolutionRow& row : rows) {
    SCOPED_TRACE(row.name);
    SubscribeOptions options;
    options.video.disabled = row.video_disabled;
    auto channel = Subscribe(
        std::make_shared<TestRemoteStream>(std::string("remote-") + row.name, true, row.has_video, row.video_kind),
        options, false, /*accept=*/false);
    ASSERT_TRUE(channel);
    const std::string stream_id = StreamId(*channel);
    // Subscribing must already have given the statistics a description; otherwise the sentinel
    // below would not stand in for a real one.
    ASSERT_NE(StatsDescription(stream_id), "<none>");
    OnSdk([&] {
      // Overwrites the statistics' copy only, not the channel's own text. If the update returns
      // early the sentinel survives; if not, the full description replaces it, even where the text
      // would have been the same as before.
      statistics_->SetChannelOptions(stream_id, "sentinel");
      channel->UpdateSubscriptionResolution(row.resolution);
    });
    EXPECT_EQ(StatsDescription(stream_id), row.told ? row.told : "sentinel");
    if (row.told) {
      // A later update replaces the video text again; the audio text stays.
      OnSdk([&] { channel->UpdateSubscriptionResolution({1920, 1080}); });
      const std::string again = StatsDescription(stream_id);
      // rfind with position 0 matches only at the start, so this is a prefix test: the audio part
      // must still lead after two updates.
      EXPECT_EQ(again.rfind("audio:true/video:", 0), 0u) << again;
      EXPECT_NE(again.find("/resolution:1920*1080/"), std::string::npos) << again;
      // The earlier width must be gone. Had the new text been appended, a row with 1280 would
      // still contain "resolution:1280*720".
      EXPECT_EQ(again.find("1280"), std::string::npos) << again;
    }
  }
}

TEST_F(ConferenceChannelControlTest, SubscriptionResolutionWithoutSubscriptionOnlyWarns) {
  LogCapture log(vela::base::LogSeverity::kWarning);
  // A publication holds a stream, but not a subscribed one, which is what the update asks for.
  auto channel = Publish(MakeStream());
  ASSERT_TRUE(channel);
  const std::string stream_id = StreamId(*channel);
  const std::string before = StatsDescription(stream_id);
  OnSdk([&] { channel->UpdateSubscriptionResolution({1280, 720}); });
  EXPECT_TRUE(log.Contains(std::string("stream is null. session_id:") + kSessionId));
  // The warning is the only effect: the publication's description must not be touched by a
  // subscription's update.
  EXPECT_EQ(StatsDescription(stream_id), before);
}

TEST_F(ConferenceChannelControlTest, SsrcGroupsAreKeptOnlyWithTheFailoverFix) {
  // Set through SetSsrcGroups, not added, so it belongs to the kept groups with either setting but
  // does not appear among the peer connection's groups.
  const zuv::base::SsrcGroupMap kClientGroups{{"client", {{9, 99}}}};
  const zuv::base::SsrcGroupMap kA{{"A", {{1, 11}}}};
  const zuv::base::SsrcGroupMap kB{{"B", {{2, 22}}}};
  // Same key as kB with another entry, to tell replacing a key from merging into it.
  const zuv::base::SsrcGroupMap kB2{{"B", {{3, 33}}}};
  // The same steps run under both settings; only the kept copy may differ, while the peer
  // connection's groups must come out equal.
  for (const bool fix : {true, false}) {
    SCOPED_TRACE(fix ? "fix_sfu_failover_ssrc on" : "fix_sfu_failover_ssrc off");
    EditConfig([&](vela::media::MvxConfig& c) { c.audio_sfu_config_.fix_sfu_failover_ssrc = fix; });
    auto channel = MakeChannel();
    ASSERT_TRUE(channel);
    OnSdk([&] {
      // Without this the add and remove calls below would be ignored.
      channel->SetSupportAudioSelective(true);
      channel->SetSsrcGroups(kClientGroups);
      channel->AddSSRCGroups(kA);
      channel->AddSSRCGroups(kB);
      channel->RemoveSSRCGroups(kA);
      // A key added again is replaced as a whole.
      channel->AddSSRCGroups(kB2);
    });
    const zuv::base::SsrcGroupMap kept = OnSdk([&] { return channel->SsrcGroupsForTesting(); });
    if (fix) {
      // Traced: client is set, A and B are added, A is removed, then B's {2, 22} gives way to {3,
      // 33}. That leaves B with the new entry and client.
      EXPECT_EQ(kept, (zuv::base::SsrcGroupMap{{"B", {{3, 33}}}, {"client", {{9, 99}}}}));
    } else {
      // With the setting off, adding and removing do not reach the kept copy, so it still holds
      // just what was set.
      EXPECT_EQ(kept, kClientGroups);
    }
    // The peer connection got every change either way.
    EXPECT_EQ(channel->ssrc_groups(), (zuv::base::SsrcGroupMap{{"B", {{2, 22}, {3, 33}}}}));
  }
}

TEST_F(ConferenceChannelControlTest, SsrcGroupsNeedSelectiveAudioAndEntries) {
  // The setting is on, so an empty kept copy below can only come from the other two conditions and
  // not from this one.
  EditConfig([](vela::media::MvxConfig& c) { c.audio_sfu_config_.fix_sfu_failover_ssrc = true; });
  const zuv::base::SsrcGroupMap kA{{"A", {{1, 11}}}};
  auto plain = MakeChannel();
  auto selective = MakeChannel();
  ASSERT_TRUE(plain && selective);
  OnSdk([&] {
    // Selective audio was not switched on for this channel, so a non-empty map must be ignored.
    plain->AddSSRCGroups(kA);
    selective->SetSupportAudioSelective(true);
    // The opposite case: selective audio is on, but there is nothing in the map.
    selective->AddSSRCGroups({});
    selective->RemoveSSRCGroups({});
  });
  EXPECT_TRUE(plain->ssrc_groups().empty());
  EXPECT_TRUE(OnSdk([&] { return plain->SsrcGroupsForTesting(); }).empty());
  EXPECT_TRUE(selective->ssrc_groups().empty());
  EXPECT_TRUE(OnSdk([&] { return selective->SsrcGroupsForTesting(); }).empty());
  // Removal on a channel without selective audio touches nothing either.
  OnSdk([&] {
    selective->AddSSRCGroups(kA);
    // A was stored while selective audio was on. Switching it off must not clear it, and the
    // removal that follows is ignored, so both places still hold A.
    selective->SetSupportAudioSelective(false);
    selective->RemoveSSRCGroups(kA);
  });
  EXPECT_EQ(selective->ssrc_groups(), kA);
  EXPECT_EQ(OnSdk([&] { return selective->SsrcGroupsForTesting(); }), kA);
}

TEST_F(ConferenceChannelControlTest, SelectiveOutputVolumeOnlyWithSelectiveAudio) {
  auto channel = MakeChannel();
  ASSERT_TRUE(channel);
  {
    // The inner block ends this capture before the second one starts, so the two halves of the
    // test do not share log lines.
    LogCapture log;
    channel->SetSelectiveOutputVolume(1234, 0.0);  // any thread: the test's own
    EXPECT_FALSE(log.Contains("SetSelectiveOutputVolume, ssrc:1234"));
  }
  // The earlier volume was dropped and is not replayed by this switch, which is why it is set
  // again below.
  OnSdk([&] { channel->SetSupportAudioSelective(true); });
  LogCapture log;
  channel->SetSelectiveOutputVolume(1234, 0.0);
  // The gain 0.0 is written as "0" in the log.
  EXPECT_TRUE(log.Contains("SetSelectiveOutputVolume, ssrc:1234, volume:0"));
}

// Records the encoder resolutions a stream tells its observers of.
class ResolutionObserver : public zuv::base::StreamObserver {
 public:
  // Stores id and size as one string, so a single comparison checks all three arguments and their
  // order.
  void OnStreamEncVideoResolutionChange(std::string stream_id, int32_t width, int32_t height) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(stream_id + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::vector<std::string> changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the test can compare it while further changes may
    // still be added.
    return changes_;
  }

 private:
  // Mutable because the const reader changes() has to lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> changes_;
};

TEST_F(ConferenceChannelControlTest, EncoderResolutionReachesThePublishedStreamsObservers) {
  // A stream of this SDK, with an observer.
  auto media = MakeStream()->MediaStream();
  auto stream = OnSdk([&] {
    return zuv::base::LocalStreamImpl::Create({}, media, {1, 1}, factory_,
                                              std::make_shared<zuv::base::MvxConfigHolder>(config_));
  });
  ASSERT_TRUE(stream);
  auto observer = std::make_shared<ResolutionObserver>();
  // Added before the channel reports, since the observer must be in place to hear of the change.
  stream->AddObserver(observer);
  auto channel = Publish(stream);
  ASSERT_TRUE(channel);
  LogCapture log;
  OnSdk([&] { channel->OnVideoEncodeResolutionChange(1280, 720); });
  EXPECT_TRUE(log.Contains("OnVideoEncodeResolutionChange 1280x720, " + stream->Id()));
  // The notification need not have arrived when OnSdk returns, so the test waits for it before
  // comparing.
  ASSERT_TRUE(WaitFor([&] { return !observer->changes().empty(); }));
  EXPECT_EQ(observer->changes(), std::vector<std::string>{stream->Id() + " 1280x720"});

  // A stream of another kind has no observers to tell; nothing breaks.
  auto other = Publish(MakeStream());
  ASSERT_TRUE(other);
  // Uses another size, so a report that strayed to the first stream's observer would stand out.
  OnSdk([&] { other->OnVideoEncodeResolutionChange(640, 360); });
  // Without a published stream nothing is reported.
  auto idle = MakeChannel();
  ASSERT_TRUE(idle);
  LogCapture idle_log;
  OnSdk([&] { idle->OnVideoEncodeResolutionChange(320, 180); });
  // The log line comes after the check for a published stream, so its absence shows that the
  // method returned early.
  EXPECT_FALSE(idle_log.Contains("OnVideoEncodeResolutionChange 320x180"));
  DrainSdk();
  // Checked after draining: neither the other stream nor the idle channel added a report to the
  // first observer.
  EXPECT_EQ(observer->changes().size(), 1u);
}

}  // namespace
}  // namespace zuv::conference::pc_test
