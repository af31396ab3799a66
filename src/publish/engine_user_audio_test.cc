#include "src/publish/engine_user_audio.h"

// First: it lets qualified lookups through vela::rtc reach ::rtc.
#include "media_engine/rtc_base/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/base/streams/stream.h"
#include "src/publish/engine_audio_controls.h"
#include "src/publish/engine_remote_manager.h"
#include "src/publish/engine_subscription_registry.h"
#include "src/publish/publish_test_fakes.h"
#include "testing/common/log_lines.h"

namespace vela::rtc {
namespace {

constexpr char kCommonMix[] = "room-1-common";

// The fake client on either path.
class PathClient : public FakeSubscribeClient {
 public:
  using FakeSubscribeClient::FakeSubscribeClient;
  bool IsMultiConnection() override { return multi_connection; }
  std::atomic<bool> multi_connection{true};
};

// A remote user's stream: audio-only (video 5), a camera carrying audio
// (video 1), or a stream without audio (audio 5).
std::string Joined(const PublishCallLog& log) {
  std::string out;
  for (const std::string& line : log.Lines()) out += line + "\n";
  return out;
}

std::shared_ptr<PublishTestStream> UserStream(const std::string& id, int audio_source, int video_source) {
  PublishTestStream::Spec spec;
  spec.id = id;
  spec.owner = "pid-" + id;
  spec.audio_source = audio_source;
  spec.video_source = video_source;
  spec.has_video = video_source != 5;
  return std::make_shared<PublishTestStream>(std::move(spec));
}

class EngineUserAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->remote_manager = remote_;
    host_->conference_client = client_;
    host_->private_interface = std::make_shared<RecordingPrivateInterface>(log_);
  }
  void TearDown() override {
    remote_->Stop();
    client_->sdk().Drain();
  }

  // `uid` online with `stream` among her streams, and the stream in the
  // conference's list.
  void AddUserStream(const std::string& uid, const std::shared_ptr<PublishTestStream>& stream) {
    host_->AddStream(stream, stream->Id());
    remote_->Post(RTC_FROM_HERE, [this, uid, stream] {
      EngineRemoteUser user = remote_->GetOrAddRemoteUser(uid);
      user.uid = uid;
      user.online = true;
      EngineRemoteStreamInfo info;
      info.stream_id = stream->Id();
      info.audio_type = stream->Source().first;
      info.video_type = stream->Source().second;
      info.stream = stream;
      user.streams[info.stream_id] = info;
      remote_->UpdateRemoteUser(uid, user);
    });
  }
  // The engine's end of a stream: out of the list, the registry and the
  // user's record.
  void EndUserStream(const std::string& uid, const std::string& id) {
    host_->RemoveStream(id);
    subscriptions_->Erase(id);
    remote_->Post(RTC_FROM_HERE, [this, uid, id] {
      EngineRemoteUser user = remote_->GetRemoteUser(uid);
      user.streams.erase(id);
      remote_->UpdateRemoteUser(uid, user);
    });
  }
  void AddCommonMix() {
    auto mix = PublishTestStream::Mixed(kCommonMix, "mcu");
    host_->AddStream(mix, kCommonMix);
    mixes_.push_back(mix);
  }

  // One evaluation and everything it sets off.
  void EvaluateAndSettle() {
    audio_->Evaluate();
    Settle();
  }
  void Settle() {
    for (int i = 0; i < 8; ++i) {
      remote_->Flush();
      client_->sdk().Drain();
    }
    remote_->Flush();
  }
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    remote_->Post(RTC_FROM_HERE, [&] { out = audio_->Describe(); });
    remote_->Flush();
    return out;
  }
  std::vector<std::string> RequestedStreams() const {
    std::vector<std::string> out;
    for (const auto& [id, options] : client_->requests()) out.push_back(id);
    return out;
  }

  std::shared_ptr<PublishCallLog> log_ = std::make_shared<PublishCallLog>();
  std::shared_ptr<FakePublishHost> host_ = std::make_shared<FakePublishHost>(log_);
  std::shared_ptr<EngineRemoteManager> remote_ = std::make_shared<EngineRemoteManager>();
  std::shared_ptr<PathClient> client_ = std::make_shared<PathClient>(log_);
  std::shared_ptr<EngineSubscriptionRegistry> subscriptions_ = std::make_shared<EngineSubscriptionRegistry>();
  std::shared_ptr<EngineAudioControls> controls_ = std::make_shared<EngineAudioControls>(host_);
  std::shared_ptr<EngineUserAudio> audio_ = std::make_shared<EngineUserAudio>(host_, subscriptions_, controls_);
  std::vector<std::shared_ptr<PublishTestStream>> mixes_;
};

// Only a remote user's audio-only stream, on the multi-connection path,
// while the channel audio is wanted from the hall and no common mix is
// offered, is subscribed (audio only); every other setting asks nothing.
TEST_F(EngineUserAudioTest, SubscribesAUsersOwnAudioOnlyWhereNoMixCarriesIt) {
  struct Case {
    const char* name;
    bool multi_connection = true;
    bool in_call = true;
    bool want = true;
    const char* source = kChannelAudioUser;
    int mix = 0;  // 1 in the conference's list, 2 remembered at join
    int audio_source = 1;
    int video_source = 5;
    bool subscribed = true;
  };
  const Case kCases[] = {
      {.name = "audio-only stream"},
      {.name = "one-connection path", .multi_connection = false, .subscribed = false},
      {.name = "not joined", .in_call = false, .subscribed = false},
      {.name = "channel audio not wanted", .want = false, .subscribed = false},
      {.name = "a group's mix wanted", .source = "group-audio-7", .subscribed = false},
      {.name = "common mix listed", .mix = 1, .subscribed = false},
      {.name = "common mix remembered", .mix = 2, .subscribed = false},
      {.name = "camera carrying audio", .video_source = 1, .subscribed = false},
      {.name = "screen share carrying audio", .video_source = 2, .subscribed = false},
      {.name = "stream without audio", .audio_source = 5, .subscribed = false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    log_ = std::make_shared<PublishCallLog>();
    host_ = std::make_shared<FakePublishHost>(log_);
    remote_ = std::make_shared<EngineRemoteManager>();
    client_ = std::make_shared<PathClient>(log_);
    subscriptions_ = std::make_shared<EngineSubscriptionRegistry>();
    controls_ = std::make_shared<EngineAudioControls>(host_);
    audio_ = std::make_shared<EngineUserAudio>(host_, subscriptions_, controls_);
    SetUp();
    client_->multi_connection = c.multi_connection;
    host_->in_call = c.in_call;
    remote_->SetChannelAudioRequest(c.want, c.source);
    auto mix = PublishTestStream::Mixed(kCommonMix, "mcu");
    if (c.mix == 1) host_->AddStream(mix, kCommonMix);
    if (c.mix == 2) host_->common_mixed_stream = mix;
    AddUserStream("alice", UserStream("alice-mic", c.audio_source, c.video_source));
    EvaluateAndSettle();

    const auto requests = client_->requests();
    EXPECT_EQ(requests.size(), c.subscribed ? 1u : 0u);
    EXPECT_EQ(subscriptions_->Get("alice-mic") != nullptr, c.subscribed);
    if (!c.subscribed || requests.size() != 1) continue;
    EXPECT_FALSE(requests[0].second.audio.disabled);
    EXPECT_TRUE(requests[0].second.video.disabled);
    EXPECT_EQ(log_->Count("private:HandleTrackSubscribeResult alice 1 1 0 OK"), 1) << Joined(*log_);
    EXPECT_EQ(Records(), std::vector<std::string>{"alice-mic:alice:subscribed"});
  }
}

// A common mix announced later takes over: the user's subscription stops
// (its unsubscribe result reported, the registry entry gone) while playout
// stays on for the mix; once the mix ended (though still listed for a
// moment) her own audio comes back. Not
// wanting the channel audio any more stops her audio and the playout.
TEST_F(EngineUserAudioTest, TheCommonMixTakesOverAndHandsBack) {
  vela::testing::LineRecorder lines;
  AddUserStream("alice", UserStream("alice-mic", 1, 5));
  EvaluateAndSettle();
  ASSERT_NE(subscriptions_->Get("alice-mic"), nullptr);
  EXPECT_EQ(lines.Count("StartAudioPlayout"), 1u);

  AddCommonMix();
  EvaluateAndSettle();
  EXPECT_EQ(log_->Count("subscription:Stop sub-1 alice-mic"), 1) << Joined(*log_);
  EXPECT_EQ(log_->Count("private:HandleTrackUnSubscribeResult alice 1 1 0 OK"), 1) << Joined(*log_);
  EXPECT_EQ(subscriptions_->Get("alice-mic"), nullptr);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(lines.Count("StopAudioPlayout"), 0u) << "the mix plays on";

  // The engine's end of the mix, while the conference still lists it.
  audio_->StreamEnded(kCommonMix);
  Settle();
  EXPECT_EQ(RequestedStreams(), (std::vector<std::string>{"alice-mic", "alice-mic"}));
  ASSERT_NE(subscriptions_->Get("alice-mic"), nullptr);

  remote_->SetChannelAudioRequest(false, kChannelAudioUser);
  EvaluateAndSettle();
  EXPECT_EQ(subscriptions_->Get("alice-mic"), nullptr);
  EXPECT_EQ(lines.Count("StopAudioPlayout"), 1u);
  EXPECT_EQ(RequestedStreams().size(), 2u);
}

// A refused subscribe is reported once and not asked again while the
// stream stays (no loop of refusals); the stream's end forgets it, and a
// new stream is asked for. A stream that ends while subscribed is dropped
// without a stop of its own (the engine ended its subscription).
TEST_F(EngineUserAudioTest, RefusalsAreNotRepeatedAndEndedStreamsAreForgotten) {
  client_->set_answer("alice-mic", FakeAnswer::Fail(3004, "stream not found"));
  AddUserStream("alice", UserStream("alice-mic", 1, 5));
  AddUserStream("bob", UserStream("bob-mic", 1, 5));
  EvaluateAndSettle();
  EvaluateAndSettle();
  EXPECT_EQ(RequestedStreams(), (std::vector<std::string>{"alice-mic", "bob-mic"}));
  EXPECT_EQ(log_->Count("private:HandleTrackSubscribeResult alice 1 1 3004 stream not found"), 1) << Joined(*log_);
  EXPECT_EQ(Records(), (std::vector<std::string>{"alice-mic:alice:failed", "bob-mic:bob:subscribed"}));

  EndUserStream("alice", "alice-mic");
  EndUserStream("bob", "bob-mic");
  EvaluateAndSettle();
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(log_->Count("subscription:Stop"), 0) << Joined(*log_);

  AddUserStream("alice", UserStream("alice-mic-2", 1, 5));
  EvaluateAndSettle();
  EXPECT_EQ(RequestedStreams().back(), "alice-mic-2");
  EXPECT_NE(subscriptions_->Get("alice-mic-2"), nullptr);
}

// A subscribe answered after the engine left: the records went at the
// leave, and the late subscription is stopped and left out of the registry.
TEST_F(EngineUserAudioTest, ASubscriptionAnsweredAfterTheLeaveIsStopped) {
  client_->set_answer("alice-mic", FakeAnswer::Hold());
  AddUserStream("alice", UserStream("alice-mic", 1, 5));
  EvaluateAndSettle();
  EXPECT_EQ(Records(), std::vector<std::string>{"alice-mic:alice:pending"});

  host_->in_call = false;
  EvaluateAndSettle();
  EXPECT_TRUE(Records().empty());
  client_->ReleaseHeld("alice-mic", true);
  Settle();
  EXPECT_EQ(subscriptions_->Get("alice-mic"), nullptr);
  EXPECT_EQ(log_->Count("subscription:Stop sub-1 alice-mic"), 1) << Joined(*log_);
  EXPECT_EQ(log_->Count("private:HandleTrackSubscribeResult"), 0) << Joined(*log_);
}

}  // namespace
}  // namespace vela::rtc
