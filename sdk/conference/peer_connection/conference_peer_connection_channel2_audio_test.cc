// The audio-group part of the one-connection channel through a scripted
// signalling channel: the bandwidth index of both publication books (screen
// casts without video entries, pauses per stream, the connection-wide
// bandwidth source), the audio ssrc groups' book and what reaches the base
// as a table of steps, and the close request (sent once per connection id,
// shared answers, refusal without connection id, teardown).
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/base/statistics/conference_statistics_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_audio_test_util.h"

namespace zuv::conference::onepc_test {
namespace {

using zuv::base::SsrcGroupMap;

// Runs the channel against a scripted signalling channel and a fake statistics registry. The tests
// publish and acknowledge streams through the helpers, then compare the registry's log of lookups,
// the group books or the recorded signalling requests with what they expect.
class OnePcAudioTest : public OnePcChannelTest {
 protected:
  // The base fixture and this one share one signalling object, so requests made through the base's
  // helpers and those counted with own_count go through the same channel.
  OnePcAudioTest() { signaling_ = audio_signaling_; }

  void SetUp() override {
    OnePcChannelTest::SetUp();
    OnSdk([&] {
      // The statistics are built on the fake registry, which logs each value lookup; Index reads
      // that log. They get a default configuration of their own, apart from the one a test gives
      // its channel.
      ConferenceStatisticsDeps deps;
      deps.registry = registry_;
      statistics_ = ConferenceStatistics::Create(std::make_shared<vela::media::MvxConfig>(), deps);
    });
  }

  // `track_book` sets the flag by which GetBweIndex chooses its publication book, and
  // `connection_bwe` turns on send-side estimation for the test of the connection-wide source.
  static std::shared_ptr<vela::media::MvxConfig> Config(bool track_book, bool connection_bwe = false) {
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->WithLock([&](vela::media::MvxConfig& m) {
      m.one_pc_config_v1_.track_pub_api = track_book;
      m.audio_transport_config_.send_side_bwe = connection_bwe;
      m.stats_config_.audio_bwe_stats = true;
    });
    return config;
  }

  static std::string AudioId(const pc_test::TestLocalStream& stream) {
    return stream.MediaStream()->GetAudioTracks()[0]->id();
  }
  static std::string VideoId(const pc_test::TestLocalStream& stream) {
    return stream.MediaStream()->GetVideoTracks()[0]->id();
  }

  // The streams published in one batch of the book `track_book` chooses and
  // acknowledged whole.
  void PublishAll(const std::shared_ptr<Channel>& channel,
                  const std::vector<std::shared_ptr<pc_test::TestLocalStream>>& streams,
                  bool track_book) {
    BatchOutcome outcome;
    // The number of batches sent so far is the index of the one about to be sent, so the wait and
    // the answer below hit this batch even when an earlier one exists.
    const size_t index = signaling_->count("batch-publish");
    std::vector<AckEntry> acks;
    OnSdk([&] {
      if (track_book) {
        std::vector<TrackPublishItem> items;
        for (const auto& stream : streams) {
          // The track book takes audio and video as separate items, while the stream book takes
          // one item per stream. Three streams therefore make six items here and three below.
          for (const bool audio : {true, false}) {
            TrackPublishItem item;
            item.stream = stream;
            item.track_id = audio ? AudioId(*stream) : VideoId(*stream);
            item.track_kind = audio ? 1 : 2;
            item.on_success = outcome.tracks();
            item.on_failure = outcome.failure();
            item.request_id = 1;
            items.push_back(std::move(item));
          }
        }
        channel->BatchPublishTrack(items);
      } else {
        std::vector<StreamPublishItem> items(streams.size());
        for (size_t i = 0; i < streams.size(); ++i) {
          items[i].stream = streams[i];
          items[i].parameters.timeout_ms = 120000;
          items[i].on_success = outcome.streams();
          items[i].on_failure = outcome.failure();
          items[i].request_id = 1;
        }
        channel->BatchPublish(items);
      }
    });
    // The acknowledgement names both tracks of each stream whichever book is used, so the streams
    // passed in need an audio and a video track.
    for (const auto& stream : streams) {
      acks.push_back({"audio", AudioId(*stream), stream->Id() + "-a"});
      acks.push_back({"video", VideoId(*stream), stream->Id() + "-v"});
    }
    // A failed assertion leaves just this helper; callers wrap it in ASSERT_NO_FATAL_FAILURE so
    // that the test ends as well.
    ASSERT_TRUE(signaling_->WaitFor("batch-publish", index + 1));
    signaling_->Answer("batch-publish", PublishAck(acks), index);
    // Outcomes arrive per item: two for each stream in the track book, one in the stream book.
    const auto entries = outcome.Settle(track_book ? 2 * streams.size() : streams.size());
    for (const auto& entry : entries) EXPECT_TRUE(entry.success) << entry.code << " " << entry.message;
  }

  // The first ssrc the channel described a track with.
  uint32_t Ssrc(const std::shared_ptr<Channel>& channel, const std::string& stream_id, bool audio) {
    // Looks in the track book first and then in the stream book, following the same path to the
    // first ssrc as GetBweIndex. It returns 0 when the track is not found, which would show up as
    // a line ending in "/0" in the expected list.
    return OnSdk([&]() -> uint32_t {
      if (auto it = channel->published_tracks().find(stream_id); it != channel->published_tracks().end()) {
        for (const PublishedTrack& track : it->second.tracks) {
          // Both sides are booleans: the track matches when it is audio and audio is wanted, or
          // when it is neither.
          if ((track.track_kind == kPublishedTrackAudio) == audio && !track.ssrcs.empty()) {
            return track.ssrcs.front().ssrc;
          }
        }
      }
      if (auto it = channel->published_streams().find(stream_id); it != channel->published_streams().end()) {
        const TrackSessionMap& sessions = audio ? it->second.audio_sessions : it->second.video_sessions;
        if (sessions.empty()) return 0;
        auto held = it->second.track_ssrcs.find(sessions.begin()->first);
        if (held != it->second.track_ssrcs.end() && !held->second.empty()) return held->second.front().ssrc;
      }
      return 0;
    });
  }

  // The index as "<module>/<source id>" lines, and the records' values.
  std::vector<std::string> Index(const std::shared_ptr<Channel>& channel, std::vector<Json::Value>* values = nullptr) {
    // The registry's log grows over the whole test, so the lines are taken from the calls logged
    // after this point.
    const size_t before = registry_->calls().size();
    std::vector<std::unique_ptr<vela::media::StatsAttr>> items;
    OnSdk([&] { channel->GetBweIndex(&items); });
    std::vector<std::string> lines;
    const auto calls = registry_->calls();
    for (size_t i = before; i < calls.size(); ++i) {
      // The prefix "values " is seven characters long, so "values bwe/1234" becomes "bwe/1234".
      // Other logged calls are skipped.
      if (calls[i].rfind("values ", 0) == 0) lines.push_back(calls[i].substr(7));
    }
    // Each record should come from exactly one lookup. The loop below is bounded by both sizes
    // because a failed EXPECT does not stop the helper.
    EXPECT_EQ(lines.size(), items.size());
    for (size_t i = 0; i < items.size() && i < lines.size(); ++i) {
      // The part before the slash is the module that was looked up, and it has to equal the key of
      // the record at the same position.
      EXPECT_EQ(lines[i].substr(0, lines[i].find('/')), items[i]->key);
      if (values) values->push_back(items[i]->value);
    }
    return lines;
  }

  std::shared_ptr<AudioSignalingChannel> audio_signaling_ = std::make_shared<AudioSignalingChannel>();
  std::shared_ptr<test::FakeRegistry> registry_ = std::make_shared<test::FakeRegistry>();
};

// ---- Bandwidth index ----------------------------------------------------------------------

TEST_F(OnePcAudioTest, TheIndexListsWhatSendsAndAPauseHidesOnlyItsOwnStream) {
  // Both books have to give the same index for the same streams, so one set of expectations is run
  // against each.
  for (const bool track_book : {false, true}) {
    SCOPED_TRACE(track_book ? "track book" : "stream book");
    auto channel = MakeChannel(Config(track_book));
    Negotiate(channel);
    const std::string prefix = track_book ? "t" : "s";
    auto camera = MakeLocalStream(prefix + "-camera");
    // The screen cast is published with a video track too, so its missing video and bandwidth
    // lines below result from its source kind and not from a lack of video.
    auto screen = MakeLocalStream(prefix + "-screen", true, true, /*video_kind=*/2);
    auto other = MakeLocalStream(prefix + "-other");
    ASSERT_NO_FATAL_FAILURE(PublishAll(channel, {camera, screen, other}, track_book));
    auto text = [&](const std::shared_ptr<pc_test::TestLocalStream>& s, bool audio) {
      // Ssrcs are known once the channel has described the tracks, so the expected lines are built
      // after the publication.
      return std::to_string(Ssrc(channel, s->Id(), audio));
    };
    const std::string camera_audio = "audio_send_stream/" + text(camera, true);
    const std::string camera_video = "video_send_stream/" + text(camera, false);
    const std::string camera_bwe = "bwe/" + text(camera, false);
    const std::string screen_audio = "audio_send_stream/" + text(screen, true);
    const std::string other_audio = "audio_send_stream/" + text(other, true);
    const std::string other_video = "video_send_stream/" + text(other, false);
    const std::string other_bwe = "bwe/" + text(other, false);
    // Books walk in stream id order: camera, other, screen.
    EXPECT_EQ(Index(channel), (std::vector<std::string>{camera_audio, camera_video, camera_bwe, other_audio,
                                                        other_video, other_bwe, screen_audio}));
    // The registered sources fill their records.
    auto& source = registry_->AddSource("video_send_stream", text(other, false));
    // Just one source is registered, for the other camera's video. In the order above that is
    // record 4, while record 1, the first camera's video, has no source and keeps a null value.
    source.current["encodeFps"] = 15;
    std::vector<Json::Value> values;
    Index(channel, &values);
    ASSERT_EQ(values.size(), 7u);
    EXPECT_EQ(values[4]["encodeFps"].asInt(), 15);
    EXPECT_TRUE(values[1].isNull());

    // One camera's video paused: only its own entries go.
    OnSdk([&] { channel->PauseVideo(camera->Id(), nullptr, nullptr, {}); });
    // A paused video takes its bandwidth line along, so the seven lines become five; the camera's
    // audio stays.
    EXPECT_EQ(Index(channel),
              (std::vector<std::string>{camera_audio, other_audio, other_video, other_bwe, screen_audio}));
    OnSdk([&] { channel->PauseAudio(other->Id(), nullptr, nullptr, {}); });
    EXPECT_EQ(Index(channel), (std::vector<std::string>{camera_audio, other_video, other_bwe, screen_audio}));
    OnSdk([&] { channel->PlayVideo(camera->Id(), nullptr, nullptr, {}); });
    // Playing the video again brings both lines back at their old place, while the other camera's
    // audio stays hidden: six lines.
    EXPECT_EQ(Index(channel), (std::vector<std::string>{camera_audio, camera_video, camera_bwe, other_video,
                                                        other_bwe, screen_audio}));
    // Two pauses and one play send three messages. The signalling channel is shared by both
    // rounds, so the second round, with the track book, counts six in total.
    EXPECT_EQ(audio_signaling_->own_count("stream-control"), track_book ? 6u : 3u);
  }
}

TEST_F(OnePcAudioTest, TheConnectionWideBandwidthSourceIsTheOfferSession) {
  auto channel = MakeChannel(Config(/*track_book=*/true, /*connection_bwe=*/true));
  Negotiate(channel);
  auto camera = MakeLocalStream("camera");
  ASSERT_NO_FATAL_FAILURE(PublishAll(channel, {camera}, true));
  const std::string session = OnSdk([&] { return channel->offer_session_id(); });
  // An empty session id would make the index fall back to the video ssrc, and the comparison below
  // would no longer test the connection-wide source.
  ASSERT_FALSE(session.empty());
  const auto lines = Index(channel);
  ASSERT_EQ(lines.size(), 3u);
  // One camera lists audio, video and bandwidth in that order, so the third line is the bandwidth
  // record.
  EXPECT_EQ(lines[2], "bwe/" + session);
  // Nothing published: nothing listed; a null list is ignored.
  auto fresh = MakeChannel(Config(true, true));
  std::vector<std::unique_ptr<vela::media::StatsAttr>> items;
  OnSdk([&] { fresh->GetBweIndex(&items); });
  EXPECT_TRUE(items.empty());
  OnSdk([&] { fresh->GetBweIndex(nullptr); });
}

// ---- Audio ssrc groups ----------------------------------------------------------------------

// The outcomes after a pause in which a further answer would show.
std::vector<pc_test::Outcome::Entry> Settled(const pc_test::Outcome& outcome) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return outcome.entries();
}

SsrcGroupMap Many(const std::string& stream_id, uint32_t first, size_t count) {
  SsrcGroupMap groups;
  // Ssrcs go up in steps of two, each paired with the next number: Many("F", 200, 3) gives
  // 200→201, 202→203 and 204→205. A count of zero gives a map without the stream.
  for (uint32_t i = 0; i < count; ++i) groups[stream_id][first + 2 * i] = first + 2 * i + 1;
  return groups;
}

SsrcGroupMap Merged(SsrcGroupMap first, const SsrcGroupMap& second) {
  // A stream in both maps takes the second one's groups whole, which is also how AddSSRCGroups
  // replaces a booked stream.
  for (const auto& [id, groups] : second) first[id] = groups;
  return first;
}

// One call and the complete state expected after it. The steps run on a single channel, so
// `expected` includes what earlier steps left behind and the order of the table matters.
struct GroupStep {
  const char* name;
  enum Op { kAdd, kRemove, kReset } op;
  SsrcGroupMap groups;
  SsrcGroupMap expected;  // the channel's book and the base's after the step
};

TEST_F(OnePcAudioTest, TheGroupsBookAndTheBaseFollowEachStep) {
  // The table takes its sizes from the channel's own bound, so the cases at the bound and one
  // above it follow a change of the constant.
  constexpr size_t kBound = ConferencePeerConnectionChannel2::kMaxAudioGroupsPerStream;
  const SsrcGroupMap a{{"A", {{10, 11}, {12, 13}}}};
  // Shares 12 with `a`, so replacing one by the other has an ssrc that leaves (10), one that stays
  // (12) and one that is new (14).
  const SsrcGroupMap a2{{"A", {{12, 13}, {14, 15}}}};
  const SsrcGroupMap b{{"B", {{20, 21}}}};
  const SsrcGroupMap f = Many("F", 200, kBound);
  const SsrcGroupMap cd{{"C", {{30, 31}}}, {"D", {{40, 41}}}};
  const std::vector<GroupStep> steps{
      {"AddA", GroupStep::kAdd, a, a},
      // A's map is replaced: 10 leaves the base too.
      {"AddAReplaced", GroupStep::kAdd, a2, a2},
      {"AddB", GroupStep::kAdd, b, Merged(a2, b)},
      // Above the bound: that stream is ignored, the others stay.
      {"AddAboveTheBound", GroupStep::kAdd, Merged(Many("E", 100, kBound + 1), {{"B", {{22, 23}}}}),
       Merged(a2, {{"B", {{22, 23}}}})},
      {"AddAtTheBound", GroupStep::kAdd, f, Merged(Merged(a2, {{"B", {{22, 23}}}}), f)},
      {"AddNothing", GroupStep::kAdd, {}, Merged(Merged(a2, {{"B", {{22, 23}}}}), f)},
      // Whatever maps the removal carries, A's entry goes whole.
      {"RemoveAWithOtherMaps", GroupStep::kRemove, {{"A", {{99, 98}}}}, Merged({{"B", {{22, 23}}}}, f)},
      {"RemoveNothing", GroupStep::kRemove, {}, Merged({{"B", {{22, 23}}}}, f)},
      {"RemoveUnknown", GroupStep::kRemove, {{"Z", {{1, 2}}}}, Merged({{"B", {{22, 23}}}}, f)},
      // A reset replaces the book: what left it leaves the base.
      {"Reset", GroupStep::kReset, Merged(cd, Many("G", 300, kBound + 1)), cd},
      {"ResetEmpty", GroupStep::kReset, {}, {}},
  };
  auto channel = MakeChannel();
  // The three group methods return at once while audio SFU is off, so it has to be on before the
  // first step.
  OnSdk([&] { channel->SetAudioSfuEnabled(true); });
  for (const GroupStep& step : steps) {
    // Names the step in a failure message, since all steps share the same two checks.
    SCOPED_TRACE(step.name);
    OnSdk([&] {
      switch (step.op) {
        case GroupStep::kAdd:
          channel->AddSSRCGroups(step.groups);
          break;
        case GroupStep::kRemove:
          channel->RemoveSSRCGroups(step.groups);
          break;
        case GroupStep::kReset:
          channel->ResetSsrcGroups(step.groups);
          break;
      }
    });
    // The channel's own book and the base's are compared separately, so a change that was booked
    // but not handed on, or the other way round, fails at the step that caused it.
    EXPECT_EQ(OnSdk([&] { return channel->ssrc_groups_for_testing(); }), step.expected);
    EXPECT_EQ(OnSdk([&] { return channel->ssrc_groups(); }), step.expected);
  }
}

TEST_F(OnePcAudioTest, WithoutAudioSfuNothingIsKeptOrHandedOn) {
  auto channel = MakeChannel();
  const SsrcGroupMap a{{"A", {{10, 11}}}};
  // All four calls meet the audio SFU guard. The removal comes last, but it cannot hide an earlier
  // booking: it would return at the same guard.
  OnSdk([&] {
    channel->AddSSRCGroups(a);
    channel->ResetSsrcGroups(a);
    channel->RemoveSSRCGroups(a);
    channel->SetSelectiveOutputVolume(0, 0.5);
  });
  EXPECT_TRUE(OnSdk([&] { return channel->ssrc_groups_for_testing(); }).empty());
  EXPECT_TRUE(OnSdk([&] { return channel->ssrc_groups(); }).empty());
  // With it on, a reset reaches the base.
  OnSdk([&] {
    channel->SetAudioSfuEnabled(true);
    channel->ResetSsrcGroups(a);
  });
  EXPECT_EQ(OnSdk([&] { return channel->ssrc_groups(); }), a);
}

// ---- Close ----------------------------------------------------------------------------------

TEST_F(OnePcAudioTest, TheCloseIsSentOncePerConnectionAndEveryCallerAnsweredOnce) {
  auto channel = MakeChannel();
  const std::string id = channel->GetConnectionId();
  pc_test::Outcome first, second, third;
  // Both calls run in one task on the SDK thread, the second while the first is still unanswered,
  // so it joins the waiting callers instead of sending a request.
  OnSdk([&] {
    channel->SendClosePeerConnection(first.success(), first.failure());
    channel->SendClosePeerConnection(second.success(), second.failure());
  });
  ASSERT_EQ(audio_signaling_->own_count("close-peer-connection"), 1u);
  const auto request = audio_signaling_->Own("close-peer-connection")[0];
  EXPECT_EQ(StringAt(request.message, "connectionId"), id);
  // The message carries the connection id and no other field.
  EXPECT_EQ(request.message->get_map().size(), 1u);
  // Unanswered yet: nobody was called.
  EXPECT_TRUE(Settled(first).empty());
  // An empty object is enough, because the success callback does not read the answer.
  audio_signaling_->AnswerOwn("close-peer-connection", sio::object_message::create());
  EXPECT_TRUE(first.Only(100).success);
  EXPECT_TRUE(second.Only(100).success);
  // Closed already: answered at once, nothing sent.
  OnSdk([&] { channel->SendClosePeerConnection(third.success(), third.failure()); });
  // The succeeded request is still held for this connection id, so the third caller is answered
  // from it and the count of sent requests stays at one.
  EXPECT_TRUE(third.Only(100).success);
  EXPECT_EQ(audio_signaling_->own_count("close-peer-connection"), 1u);
  // A late second answer changes nothing.
  audio_signaling_->AnswerOwn("close-peer-connection", sio::object_message::create());
  // The second answer reaches the same request, which is marked as answered and returns before
  // calling anyone.
  EXPECT_EQ(Settled(first).size(), 1u);
}

TEST_F(OnePcAudioTest, AFailedCloseReachesEveryCallerAndMayBeSentAgain) {
  auto channel = MakeChannel();
  pc_test::Outcome first, second, retry;
  OnSdk([&] {
    channel->SendClosePeerConnection(first.success(), first.failure());
    channel->SendClosePeerConnection(second.success(), second.failure());
  });
  // One refusal has to reach both waiting callers, with the server's code and text unchanged.
  audio_signaling_->RefuseOwn("close-peer-connection", 2104, "server busy");
  for (pc_test::Outcome* outcome : {&first, &second}) {
    const auto entry = outcome->Only(100);
    EXPECT_FALSE(entry.success);
    EXPECT_EQ(entry.code, 2104);
    EXPECT_EQ(entry.message, "server busy");
  }
  OnSdk([&] { channel->SendClosePeerConnection(retry.success(), retry.failure()); });
  // The failure cleared the stored request, so the retry goes out as a second message instead of
  // sharing the old outcome.
  ASSERT_EQ(audio_signaling_->own_count("close-peer-connection"), 2u);
  // Index 1 picks the retry; the refused request is at index 0.
  audio_signaling_->AnswerOwn("close-peer-connection", sio::object_message::create(), 1);
  EXPECT_TRUE(retry.Only(100).success);
}

TEST_F(OnePcAudioTest, ACloseWithoutConnectionIdFailsAndTheTeardownAnswersAPendingOne) {
  auto channel = MakeChannel();
  pc_test::Outcome refused;
  OnSdk([&] {
    // The id is cleared in the same task as the call, so the close finds it empty and fails before
    // anything is sent.
    channel->ClearConnectionIdForTesting();
    channel->SendClosePeerConnection(refused.success(), refused.failure());
  });
  const auto entry = refused.Only(100);
  EXPECT_FALSE(entry.success);
  EXPECT_EQ(entry.code, 3001);
  EXPECT_EQ(audio_signaling_->own_count("close-peer-connection"), 0u);

  // The teardown case needs a channel that still has its connection id, so it uses a fresh one.
  auto closing = MakeChannel();
  pc_test::Outcome pending;
  OnSdk([&] { closing->SendClosePeerConnection(pending.success(), pending.failure()); });
  ASSERT_EQ(audio_signaling_->own_count("close-peer-connection"), 1u);
  Forget(closing);
  // Gives up the test's own reference. The waiting caller then hears of the cancellation, which
  // arrives as code 5008, although the server has not answered.
  closing.reset();
  const auto cancelled = pending.Only(100);
  EXPECT_FALSE(cancelled.success);
  EXPECT_EQ(cancelled.code, 5008);
  // The server's answer after the teardown calls nobody.
  audio_signaling_->AnswerOwn("close-peer-connection", sio::object_message::create());
  // The caller was answered by the teardown, and the signalling callback no longer finds a
  // channel, so the count stays at one.
  EXPECT_EQ(Settled(pending).size(), 1u);
}

}  // namespace
}  // namespace zuv::conference::onepc_test
