// Outcomes of the conference client's publish and subscribe over the
// loopback conference fixture and its media server: each misbehaviour of
// the media server and each subscribe option the stream cannot give ends
// the request through exactly one of its callbacks with its code, never a
// second one and nothing once the client is released; an "error" after the
// connection is up changes nothing; a "ready" ahead of the answer completes
// the subscription once its media came. Also the selective output volume of
// a subscription silencing and restoring the subscriber's playout. Every case
// runs over both signalling channels (the second channel and the socket.io
// channel).
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_client_media_test_util.h"
#include "sdk/conference/protector/publication.h"
#include "sdk/conference/protector/subscription.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::conference::media_test::outcomes {
namespace {

using zuv::signal::test::ConferenceFixture;
using Clock = std::chrono::steady_clock;
using PublicationPtr = std::shared_ptr<ConferencePublication>;
using SubscriptionPtr = std::shared_ptr<ConferenceSubscription>;

constexpr char kChannel[] = "outcomes-room";
constexpr int kPublisherToneHz = 660;
constexpr int kSubscriberToneHz = 440;
// Every channel's answer and ready watchdogs.
constexpr int kWatchdogMs = 2500;
// The publish and subscribe time-out of the rows that do not test it: past
// the watchdogs (counted from the offer and the answer, which come later
// under the sanitizers), so that a row also shows the time-out staying quiet.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 2;
#else
constexpr int kSlowdown = 1;
#endif
constexpr int kRequestTimeoutMs = 5000 * kSlowdown;
// The time-out rows: the server's acknowledgement comes after the time-out.
constexpr int kShortTimeoutMs = 1500;
constexpr int kLateAckMs = 3500;
constexpr int kEstablishMs = 20000;

// The callbacks of one request over an Outcome: a second call, or any call
// once the client was released, fails the test.
template <class T>
class StrictOutcome : public std::enable_shared_from_this<StrictOutcome<T>> {
 public:
  static std::shared_ptr<StrictOutcome> Make(std::string name, std::shared_ptr<const std::atomic<bool>> released) {
    return std::shared_ptr<StrictOutcome>(new StrictOutcome(std::move(name), std::move(released)));
  }

  std::function<void(T)> OnSuccess() {
    return [self = this->shared_from_this(), inner = outcome_->OnSuccess()](T value) {
      self->Check("success");
      inner(std::move(value));
    };
  }
  FailureCallback OnFailure() {
    return [self = this->shared_from_this(), inner = outcome_->OnFailure()](ExceptionPtr e) {
      self->Check("failure");
      inner(std::move(e));
    };
  }

  Outcome<T>& outcome() { return *outcome_; }
  int calls() const { return calls_.load(); }

 private:
  StrictOutcome(std::string name, std::shared_ptr<const std::atomic<bool>> released)
      : name_(std::move(name)), released_(std::move(released)) {}

  void Check(const char* what) {
    if (++calls_ > 1) ADD_FAILURE() << name_ << ": another outcome (" << what << ") after the first";
    if (released_->load()) ADD_FAILURE() << name_ << ": " << what << " after the client was released";
  }

  const std::string name_;
  const std::shared_ptr<const std::atomic<bool>> released_;
  const std::shared_ptr<Outcome<T>> outcome_ = Outcome<T>::Make();
  std::atomic<int> calls_{0};
};

// The code of a failure description ("<code> <message>").
int CodeOf(const std::string& failure) {
  return std::atoi(failure.c_str());
}

// The cases of one signalling channel row (Transaction: the second channel).
class ClientOutcomesBase : public ::testing::Test {
 protected:
  virtual bool Transaction() const = 0;

  void SetUp() override {
    std::string why;
    fixture_ = StartMediaFixture(&why);
    if (!fixture_) GTEST_SKIP() << why;
    sdk_started_ = true;
    ASSERT_GT(fixture_->port(), 0) << "the fixture or its media server did not start";
    ASSERT_TRUE(GetConferenceClientServices().streams) << "the makers did not install themselves";
    timing_ = std::make_unique<ChannelTimingTap>(ConferencePeerConnectionChannel::Timing{kWatchdogMs, kWatchdogMs});
  }

  void TearDown() override {
    Release();
    timing_.reset();
    fixture_.reset();
    if (sdk_started_) SdkThread::Uninit();
  }

  // From here on no callback may run.
  void Release() {
    released_->store(true);
    subscription_.reset();
    remote_.reset();
    publication_.reset();
    local_.reset();
    for (auto* p : {&b_, &a_}) {
      if (*p) (*p)->Destroy();
      p->reset();
    }
  }

  std::unique_ptr<Participant> Join(const std::string& user,
                                    int tone_hz,
                                    const std::function<void(vela::media::MvxConfig&)>& configure = nullptr) {
    auto p = std::make_unique<Participant>(Participant::Options{tone_hz, Transaction(), false});
    EXPECT_TRUE(p->ok()) << user;
    if (!p->ok()) return nullptr;
    if (configure) p->config()->WithLock(configure);
    std::string failure;
    EXPECT_TRUE(p->Join(fixture_->Token(kChannel, user), &failure)) << user << ": " << failure;
    return p;
  }

  std::shared_ptr<StrictOutcome<PublicationPtr>> Publish(int timeout_ms) {
    auto out = StrictOutcome<PublicationPtr>::Make("publish", released_);
    PublishOptions options;
    options.timeout_ms = timeout_ms;
    a_->client().Publish(local_, options, out->OnSuccess(), out->OnFailure());
    return out;
  }

  std::shared_ptr<StrictOutcome<SubscriptionPtr>> Subscribe(SubscribeOptions options) {
    auto out = StrictOutcome<SubscriptionPtr>::Make("subscribe", released_);
    b_->client().Subscribe(remote_, options, out->OnSuccess(), out->OnFailure());
    return out;
  }
  static SubscribeOptions WithTimeout(int timeout_ms) {
    SubscribeOptions options;
    options.video.timeout_ms = timeout_ms;
    return options;
  }

  // A joins with the counter camera and its tone; B joins too.
  void JoinBoth(const std::function<void(vela::media::MvxConfig&)>& configure_b = nullptr) {
    a_ = Join("alice", kPublisherToneHz);
    b_ = Join("bob", kSubscriberToneHz, configure_b);
    ASSERT_TRUE(a_ && b_);
    local_ = a_->MakeCameraStream();
    ASSERT_TRUE(local_);
  }

  // A's publication, up and announced to B.
  void PublishForB() {
    auto out = Publish(kRequestTimeoutMs);
    ASSERT_TRUE(out->outcome().Wait(kEstablishMs)) << "no publish outcome";
    ASSERT_EQ(out->outcome().successes(), 1) << out->outcome().Describe();
    publication_ = *out->outcome().value();
    remote_ = b_->observer()->WaitStream(publication_->SessionId(), 10000);
    ASSERT_TRUE(remote_) << "B never heard of " << publication_->SessionId();
  }

  // Whether `d` is a "soac" request, but for A's publication (its late
  // candidates); `session` gets its session id.
  bool IsOtherSoac(const rapidjson::Document& d, std::string* session = nullptr) const {
    if (!ConferenceFixture::Is(d, "request") || !d.HasMember("name") || !d["name"].IsString() ||
        std::string(d["name"].GetString()) != "soac") {
      return false;
    }
    const bool has_id = d.HasMember("data") && d["data"].IsObject() && d["data"].HasMember("id") &&
                        d["data"]["id"].IsString();
    const std::string id = has_id ? d["data"]["id"].GetString() : "";
    if (publication_ && id == publication_->SessionId()) return false;
    if (session) *session = id;
    return true;
  }
  // The "soac" requests the fixture received so far, but for A's publication.
  int Offers() {
    return fixture_->lines.Count([&](const rapidjson::Document& d) { return IsOtherSoac(d); });
  }

  // Waits until `ms` have passed since `from`.
  static void SleepUntil(Clock::time_point from, int ms) {
    std::this_thread::sleep_until(from + std::chrono::milliseconds(ms));
  }

  bool sdk_started_ = false;
  const std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ConferenceFixture> fixture_;
  std::unique_ptr<ChannelTimingTap> timing_;
  std::unique_ptr<Participant> a_;
  std::unique_ptr<Participant> b_;
  std::shared_ptr<zuv::base::LocalStreamImpl> local_;
  PublicationPtr publication_;
  // Kept by the tests that use a subscription past its outcome: its release
  // unsubscribes.
  SubscriptionPtr subscription_;
  std::shared_ptr<RemoteStream> remote_;
};

// ---- One outcome per misbehaviour of the media server ---------------------------------

struct KnobRow {
  const char* name;
  bool subscribe;          // the knob hits B's subscribe, else A's publish
  const char* knob;        // SessionKnobs JSON
  int code;                // the failure's code
  const char* message;     // text the failure's message holds
  int timeout_ms;          // the request's time-out
};
void PrintTo(const KnobRow& row, std::ostream* os) {
  *os << row.name;
}

// A refusal of the server ends the request with its text under 3004, the
// code both signalling channels give an "error" acknowledgement.
constexpr char kRefusal[] = "refused by the test";
// "error" right after the answer reaches the client after its connection is
// up when that answer applies: without its "sdp" the connection never
// starts, so the "error" always comes first.
constexpr char kErrorBeforeConnected[] = R"({"error":"before_connected","omit_sdp":true})";
constexpr char kMcuError[] = "MCU internal error during connection establishment.";
const KnobRow kKnobRows[] = {
    {"PublishRefused", false, R"({"refuse":"refused by the test"})", 3004, kRefusal, kRequestTimeoutMs},
    {"PublishNoAnswer", false, R"({"drop_answer":true})", 5005, "not receive answer", kRequestTimeoutMs},
    {"PublishBadAnswer", false, R"({"bad_sdp":true})", 3001, "Fail to set remote description.", kRequestTimeoutMs},
    {"PublishLateAnswer", false, R"({"delay_answer_ms":4000})", 5005, "not receive answer", kRequestTimeoutMs},
    {"PublishAnswerWithoutSdp", false, R"({"omit_sdp":true})", 5005, "not receive answer", kRequestTimeoutMs},
    {"PublishAnswerOfOtherType", false, R"({"answer_type":"pranswer"})", 5005, "not receive answer",
     kRequestTimeoutMs},
    {"PublishNoReady", false, R"({"drop_ready":true})", 5006, "Not receive ready.", kRequestTimeoutMs},
    {"PublishLateReady", false, R"({"delay_ready_ms":4000})", 5006, "Not receive ready.", kRequestTimeoutMs},
    {"PublishErrorBeforeConnected", false, kErrorBeforeConnected, 3001, kMcuError, kRequestTimeoutMs},
    {"PublishTimeout", false, R"({"delay_ack_ms":3500})", 4001, "publish timeout", kShortTimeoutMs},
    {"SubscribeRefused", true, R"({"refuse":"refused by the test"})", 3004, kRefusal, kRequestTimeoutMs},
    {"SubscribeNoAnswer", true, R"({"drop_answer":true})", 5005, "not receive answer", kRequestTimeoutMs},
    {"SubscribeNoReady", true, R"({"drop_ready":true})", 5006, "Not receive ready.", kRequestTimeoutMs},
    {"SubscribeBadAnswer", true, R"({"bad_sdp":true})", 3001, "Fail to set remote description.", kRequestTimeoutMs},
    {"SubscribeLateAnswer", true, R"({"delay_answer_ms":4000})", 5005, "not receive answer", kRequestTimeoutMs},
    {"SubscribeAnswerWithoutSdp", true, R"({"omit_sdp":true})", 5005, "not receive answer", kRequestTimeoutMs},
    {"SubscribeAnswerOfOtherType", true, R"({"answer_type":"pranswer"})", 5005, "not receive answer",
     kRequestTimeoutMs},
    {"SubscribeLateReady", true, R"({"delay_ready_ms":4000})", 5006, "Not receive ready.", kRequestTimeoutMs},
    {"SubscribeErrorBeforeConnected", true, kErrorBeforeConnected, 3001, kMcuError, kRequestTimeoutMs},
    {"SubscribeTimeout", true, R"({"delay_ack_ms":3500})", 4001, "subscribe timeout", kShortTimeoutMs},
};

// Each row over each signalling channel, with the same codes: both channels
// give a refusal 3004 and pass the session's messages on alike, the other
// codes are the peer connection channel's own. No row leaves one out.
template <class Row>
using WithChannel = ::testing::WithParamInterface<std::tuple<ChannelRow, Row>>;

// "<channel>_<row>".
template <class Row>
std::string RowName(const ::testing::TestParamInfo<std::tuple<ChannelRow, Row>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class KnobOutcomeTest : public ClientOutcomesBase, public WithChannel<KnobRow> {
 protected:
  bool Transaction() const override { return std::get<0>(GetParam()).transaction; }
};

TEST_P(KnobOutcomeTest, EndsOnceWithTheCode) {
  const KnobRow& row = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(JoinBoth());
  if (row.subscribe) {
    ASSERT_NO_FATAL_FAILURE(PublishForB());
  }
  ASSERT_TRUE(fixture_->MediaKnob(row.subscribe ? "subscribe" : "publish", row.knob));
  const int offers_before = Offers();

  const auto start = Clock::now();
  std::string failure;
  int calls = 0;
  auto check = [&](auto& out) {
    ASSERT_TRUE(out->outcome().Wait(kRequestTimeoutMs + kWatchdogMs)) << "no outcome";
    EXPECT_EQ(out->outcome().successes(), 0) << out->outcome().Describe();
    ASSERT_EQ(out->outcome().failures(), 1) << out->outcome().Describe();
    failure = out->outcome().failure();
    // Past the time-out, both watchdogs and the delayed acknowledgement:
    // whatever else could still end the request has had its chance.
    SleepUntil(start, std::max({row.timeout_ms, 2 * kWatchdogMs, kLateAckMs}) + 700);
    calls = out->calls();
  };
  if (row.subscribe) {
    auto out = Subscribe(WithTimeout(row.timeout_ms));
    check(out);
  } else {
    auto out = Publish(row.timeout_ms);
    check(out);
  }
  if (HasFatalFailure()) return;

  EXPECT_EQ(calls, 1);
  EXPECT_EQ(CodeOf(failure), row.code) << failure;
  EXPECT_NE(failure.find(row.message), std::string::npos) << failure;
  if (row.code == 4001) {
    // The session id came after the time-out: no offer went out for it.
    EXPECT_EQ(Offers(), offers_before) << "an offer followed the late session id";
  }
}

INSTANTIATE_TEST_SUITE_P(Knobs,
                         KnobOutcomeTest,
                         ::testing::Combine(::testing::ValuesIn(kChannelRows), ::testing::ValuesIn(kKnobRows)),
                         RowName<KnobRow>);

// ---- Subscribe options the stream cannot give ----------------------------------------

struct OptionRow {
  const char* name;
  std::function<void(SubscribeOptions::Video&)> set;
};
void PrintTo(const OptionRow& row, std::ostream* os) {
  *os << row.name;
}

// The fixture's stream offers no alternative resolution, frame rate,
// bitrate multiplier or key-frame interval.
const OptionRow kOptionRows[] = {
    {"Resolution", [](SubscribeOptions::Video& v) { v.width = 1280, v.height = 720; }},
    {"FrameRate", [](SubscribeOptions::Video& v) { v.frame_rate = 24; }},
    {"BitrateMultiplier", [](SubscribeOptions::Video& v) { v.bitrate_multiplier = 0.5; }},
    {"KeyFrameInterval", [](SubscribeOptions::Video& v) { v.keyframe_interval = 100; }},
};

class SubscribeOptionOutcomeTest : public ClientOutcomesBase, public WithChannel<OptionRow> {
 protected:
  bool Transaction() const override { return std::get<0>(GetParam()).transaction; }
};

TEST_P(SubscribeOptionOutcomeTest, RefusedOnceWith3015AndNothingSent) {
  ASSERT_NO_FATAL_FAILURE(JoinBoth());
  ASSERT_NO_FATAL_FAILURE(PublishForB());
  const int requests_before = fixture_->CountRequests("subscribe");
  SubscribeOptions options = WithTimeout(kShortTimeoutMs);
  std::get<1>(GetParam()).set(options.video);
  auto out = Subscribe(options);
  ASSERT_TRUE(out->outcome().Wait(5000)) << "no outcome";
  // Past the time-out: it stays quiet too.
  Sleep(kShortTimeoutMs + 500);
  EXPECT_EQ(out->calls(), 1);
  EXPECT_EQ(out->outcome().failure(), "3015 Unsupported subscribe option.");
  EXPECT_EQ(fixture_->CountRequests("subscribe"), requests_before) << "the refused subscription was asked for";

  // The same stream subscribes without the option.
  auto plain = Subscribe(WithTimeout(kRequestTimeoutMs));
  ASSERT_TRUE(plain->outcome().Wait(kEstablishMs));
  EXPECT_EQ(plain->outcome().successes(), 1) << plain->outcome().Describe();
}

INSTANTIATE_TEST_SUITE_P(Options,
                         SubscribeOptionOutcomeTest,
                         ::testing::Combine(::testing::ValuesIn(kChannelRows), ::testing::ValuesIn(kOptionRows)),
                         RowName<OptionRow>);

// ---- Outcomes beyond the failures ------------------------------------------------------

class ClientOutcomesTest : public ClientOutcomesBase, public ::testing::WithParamInterface<ChannelRow> {
 protected:
  bool Transaction() const override { return GetParam().transaction; }
};

// "error" once both connections are up: both requests stay succeeded once and
// B's media flows on.
TEST_P(ClientOutcomesTest, ErrorAfterConnectedChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(JoinBoth());
  // The "error" follows the "ready", which waits a second after the server's
  // side is up: by then the client's side is up too, also under the
  // sanitizers.
  ASSERT_TRUE(fixture_->MediaKnob("*", R"({"error":"after_connected","delay_ready_ms":1000})", 2));
  auto published = Publish(kRequestTimeoutMs);
  ASSERT_TRUE(published->outcome().Wait(kEstablishMs));
  ASSERT_EQ(published->outcome().successes(), 1) << published->outcome().Describe();
  publication_ = *published->outcome().value();
  remote_ = b_->observer()->WaitStream(publication_->SessionId(), 10000);
  ASSERT_TRUE(remote_);
  auto subscribed = Subscribe(WithTimeout(kRequestTimeoutMs));
  ASSERT_TRUE(subscribed->outcome().Wait(kEstablishMs));
  ASSERT_EQ(subscribed->outcome().successes(), 1) << subscribed->outcome().Describe();
  // Both sessions got their "error" after "ready".
  for (const std::string& session : {publication_->SessionId(), (*subscribed->outcome().value())->SessionId()}) {
    EXPECT_TRUE(fixture_->lines.WaitFor(
        [&](const rapidjson::Document& d) {
          return ConferenceFixture::Is(d, "media") && d.HasMember("status") && d["status"].IsString() &&
                 std::string(d["status"].GetString()) == "error" && d.HasMember("session") &&
                 d["session"].IsString() && session == d["session"].GetString();
        },
        5000))
        << "no error for " << session;
  }
  ASSERT_TRUE(b_->Watch(remote_));
  // Past the watchdogs and the time-outs.
  Sleep(kRequestTimeoutMs);
  EXPECT_TRUE(b_->CountersRise(15)) << "B's media stopped after the error: " << b_->video().figures().readable
                                     << " counters read, " << b_->video().figures().out_of_order << " out of order";
  EXPECT_EQ(published->calls(), 1);
  EXPECT_EQ(subscribed->calls(), 1);
}

// "ready" ahead of the answer: the subscription succeeds once, when its media
// came, not at the "ready".
TEST_P(ClientOutcomesTest, ReadyBeforeTheMediaSucceedsOnceTheMediaCame) {
  ASSERT_NO_FATAL_FAILURE(JoinBoth());
  ASSERT_NO_FATAL_FAILURE(PublishForB());
  ASSERT_TRUE(fixture_->MediaKnob("subscribe", R"({"ready_before_answer":true})"));
  auto impl = std::dynamic_pointer_cast<zuv::base::RemoteStreamImpl>(remote_);
  ASSERT_TRUE(impl);
  auto subscribed = StrictOutcome<SubscriptionPtr>::Make("subscribe", released_);
  // Whether B's stream carried the subscription's media when the success came.
  auto media_at_success = std::make_shared<std::atomic<int>>(-1);
  b_->client().Subscribe(
      remote_, WithTimeout(kRequestTimeoutMs),
      [media_at_success, weak = std::weak_ptr<zuv::base::RemoteStreamImpl>(impl),
       success = subscribed->OnSuccess()](SubscriptionPtr subscription) {
        auto stream = weak.lock();
        media_at_success->store(stream && stream->MediaStream() ? 1 : 0);
        success(std::move(subscription));
      },
      subscribed->OnFailure());
  ASSERT_TRUE(subscribed->outcome().Wait(kEstablishMs));
  ASSERT_EQ(subscribed->outcome().successes(), 1) << subscribed->outcome().Describe();
  EXPECT_EQ(media_at_success->load(), 1) << "success before the subscription's media";
  ASSERT_TRUE(b_->Watch(remote_));
  EXPECT_TRUE(b_->CountersRise(15));
  Sleep(kRequestTimeoutMs);
  EXPECT_EQ(subscribed->calls(), 1);
}

// Released while the publish waits for its answer: no callback ever.
TEST_P(ClientOutcomesTest, NothingAfterTheClientIsReleased) {
  ASSERT_NO_FATAL_FAILURE(JoinBoth());
  ASSERT_TRUE(fixture_->MediaKnob("publish", R"({"drop_answer":true})"));
  const int offers_before = Offers();
  auto published = Publish(kShortTimeoutMs * 2);
  // The offer went out: the answer watchdog and the time-out are armed.
  ASSERT_TRUE(Eventually([&] { return Offers() > offers_before; }, 5000));
  EXPECT_EQ(published->calls(), 0);
  Release();
  // Past both: a callback here fails the test through the outcome.
  Sleep(std::max(kWatchdogMs, kShortTimeoutMs * 2) + 700);
  EXPECT_EQ(published->calls(), 0);
}

// ---- Selective output volume ---------------------------------------------------------

// B with selective audio (turned on as the room's "audioSelectiveEnableV1"
// would) subscribes to A's stream: the request asks for selective audio, and
// the answer leaves the audio's SSRC out, as the conference server's does, so
// that B receives it as an unsignalled stream.
class SelectiveOutputVolumeTest : public ClientOutcomesTest {
 protected:
  static constexpr int kAnswerDelayMs = 1500;

  void JoinSelective() {
    ASSERT_NO_FATAL_FAILURE(JoinBoth([](vela::media::MvxConfig& m) {
      m.audio_sfu_config_.enable = true;
      m.audio_sfu_config_.support_simultaneous_interpretation = true;
      m.audio_transport_config_.send_side_bwe = true;
    }));
    impl_ = dynamic_cast<ConferenceClientImpl*>(&b_->client());
    ASSERT_TRUE(impl_);
    SdkThread::Invoke(RTC_FROM_HERE, [&] { impl_->CheckAudioSfuSupport(true); });
    ASSERT_NO_FATAL_FAILURE(PublishForB());
  }

  // B's subscription, up and watched, and its channel. `before_answer` runs
  // with the session id once the offer went out (the answer then waits
  // kAnswerDelayMs).
  void SubscribeSelective(const std::function<void(const std::string&)>& before_answer = nullptr) {
    if (before_answer) {
      ASSERT_TRUE(fixture_->MediaKnob("subscribe", R"({"delay_answer_ms":)" + std::to_string(kAnswerDelayMs) + "}"));
    }
    const int offers_before = Offers();
    auto subscribed = Subscribe(WithTimeout(kRequestTimeoutMs));
    if (before_answer) {
      ASSERT_TRUE(Eventually([&] { return Offers() > offers_before; }, 10000)) << "no offer";
      std::string offered;
      fixture_->lines.Count([&](const rapidjson::Document& d) { return IsOtherSoac(d, &offered); });
      ASSERT_FALSE(offered.empty());
      before_answer(offered);
    }
    ASSERT_TRUE(subscribed->outcome().Wait(kEstablishMs));
    ASSERT_EQ(subscribed->outcome().successes(), 1) << subscribed->outcome().Describe();
    subscription_ = *subscribed->outcome().value();
    session_ = subscription_->SessionId();
    std::string request;
    ASSERT_TRUE(fixture_->WaitRequest("subscribe", 5000, &request));
    EXPECT_NE(request.find(R"("type":"selective")"), std::string::npos) << request;
    const std::string sdp = b_->RemoteDescription(session_);
    const size_t audio = sdp.find("m=audio ");
    ASSERT_NE(audio, std::string::npos) << sdp;
    const size_t next = sdp.find("\nm=", audio);
    EXPECT_EQ(sdp.substr(audio, next == std::string::npos ? std::string::npos : next - audio).find("a=ssrc"),
              std::string::npos)
        << sdp;

    ConferencePcChannelPtr found;
    SdkThread::Invoke(RTC_FROM_HERE, [&] { found = impl_->GetConferencePeerConnectionChannel(session_); });
    channel_ = std::dynamic_pointer_cast<ConferencePeerConnectionChannel>(found);
    ASSERT_TRUE(channel_);
    EXPECT_TRUE(channel_->IsSupportAudioSelective());
    ASSERT_TRUE(b_->Watch(remote_));
  }

  // The server's subscription-control of B's audio, straight to the media
  // server (B is told nothing).
  bool HoldAudio(const std::string& session, bool hold) {
    return fixture_->MediaCall(R"({"op":"subscription-control","session":")" + session + R"(","operation":")" +
                               (hold ? "pause" : "play") + R"(","data":"audio"})");
  }

  // B's track gets A's tone whatever the volume: only the playout changes.
  void ExpectReceived() {
    EXPECT_TRUE(b_->CountersRise(5));
    EXPECT_NEAR(b_->HeardHz(), kPublisherToneHz, kPublisherToneHz * 0.02);
  }
  double Playout() { return b_->factory()->PlayoutLevel(); }
  bool PlaysOut() {
    return Eventually([&] { return Playout() > 0.05; }, 5000);
  }
  bool FallsSilent() {
    return Eventually([&] { return Playout() < 0.005; }, 3000);
  }

  // The channel goes before the base's TearDown ends the SDK thread: its
  // signalling client leaves through that thread.
  void TearDown() override {
    Release();
    channel_.reset();
    ClientOutcomesTest::TearDown();
  }

  ConferenceClientImpl* impl_ = nullptr;
  std::string session_;
  std::shared_ptr<ConferencePeerConnectionChannel> channel_;
};

// The channel's selective output volume (SSRC 0: every selective stream):
// 0 silences B's playout, 1 restores it, for a stream there already and
// for one whose first packet comes after the volume was set.
TEST_P(SelectiveOutputVolumeTest, ChannelVolumeSilencesAndRestoresPlayout) {
  ASSERT_NO_FATAL_FAILURE(JoinSelective());
  // B's audio stream is not there yet: the server holds the audio back.
  ASSERT_NO_FATAL_FAILURE(SubscribeSelective([&](const std::string& session) { ASSERT_TRUE(HoldAudio(session, true)); }));
  EXPECT_LT(b_->HeardLevel(), 0.01) << "the audio came while held back";
  channel_->SetSelectiveOutputVolume(0, 0.0);
  ASSERT_TRUE(HoldAudio(session_, false));
  ExpectReceived();
  EXPECT_LT(Playout(), 0.005) << "the stream that came after volume 0 plays out";
  channel_->SetSelectiveOutputVolume(0, 1.0);
  EXPECT_TRUE(PlaysOut()) << "B plays out " << Playout() << " at volume 1";

  // The stream there: silenced and restored again.
  channel_->SetSelectiveOutputVolume(0, 0.0);
  EXPECT_TRUE(FallsSilent()) << "B still plays out " << Playout() << " at volume 0";
  ExpectReceived();
  EXPECT_LT(Playout(), 0.005);
  channel_->SetSelectiveOutputVolume(0, 1.0);
  EXPECT_TRUE(PlaysOut()) << "B plays out " << Playout() << " at volume 1";
}

// The same through the client's volume gain of the session, which sets the
// channel's selective output volume on the media worker.
TEST_P(SelectiveOutputVolumeTest, ClientVolumeGainSilencesAndRestoresPlayout) {
  ASSERT_NO_FATAL_FAILURE(JoinSelective());
  ASSERT_NO_FATAL_FAILURE(SubscribeSelective());
  ASSERT_TRUE(PlaysOut()) << "B plays out " << Playout();
  EXPECT_EQ(b_->client().SetStreamVolumeGain(session_, 0.0f), 0);
  EXPECT_TRUE(FallsSilent()) << "B still plays out " << Playout() << " at gain 0";
  ExpectReceived();
  EXPECT_EQ(b_->client().SetStreamVolumeGain(session_, 1.0f), 0);
  EXPECT_TRUE(PlaysOut()) << "B plays out " << Playout() << " at gain 1";
}

std::string ChannelName(const ::testing::TestParamInfo<ChannelRow>& info) {
  return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(SignalingChannels, ClientOutcomesTest, ::testing::ValuesIn(kChannelRows), ChannelName);
INSTANTIATE_TEST_SUITE_P(SignalingChannels, SelectiveOutputVolumeTest, ::testing::ValuesIn(kChannelRows), ChannelName);

}  // namespace
}  // namespace zuv::conference::media_test::outcomes
