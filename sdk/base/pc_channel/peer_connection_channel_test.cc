// The channel base: configuration completed at construction, the settings it
// forces, bandwidth limits, customer information, the thread check, results
// that come back after release, and where and how a channel is torn down.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"

namespace zuv::base {
namespace {

// The engine's own lines stay out of the test output (warnings and up pass).
class ChannelTestQuietConsole : public ::testing::Environment {
 public:
  // Runs once before the first suite, so the threshold also covers the factory made in
  // SetUpTestSuite.
  void SetUp() override { vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning); }
};
// Registered during static initialization, ahead of the test run. GoogleTest takes ownership of
// the environment, so nothing here may delete it; the variable exists only to make the call
// happen.
const auto* const kChannelTestQuietConsole = ::testing::AddGlobalTestEnvironment(new ChannelTestQuietConsole);

using pc_test::OnSdk;
using pc_test::TestChannel;
using pc_test::WaitFor;
using vela::media::MvxConfig;

// One SDK thread per test, one factory per suite (its threads are the engine's).
class ChannelBaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { factory_ = pc_test::MakeFactory(); }
  static void TearDownTestSuite() { pc_test::ReleaseSuiteFactory(factory_); }
  // A fatal failure in SetUp keeps the test body from running, so the bodies can use `factory_`
  // without checking it.
  void SetUp() override { ASSERT_TRUE(factory_); }

  // Creation has to happen on the SDK thread, because Create stops the process on any other one.
  // OnSdk hands back the result, so the arguments captured by reference are still alive while the
  // lambda uses them.
  std::shared_ptr<TestChannel> Make(PeerConnectionChannelConfiguration configuration,
                                    std::shared_ptr<MvxConfig> config) {
    return OnSdk([&] { return TestChannel::Create(std::move(configuration), factory_, std::move(config)); });
  }
  // Takes the pointer by reference so that the caller's own reference goes too; tests check right
  // afterwards that the channel was destroyed.
  void Release(std::shared_ptr<TestChannel>& channel) { pc_test::ReleaseChannel(channel); }

  // Shared by the derived parameterized fixtures as well. Each suite makes and releases its own
  // factory through this one variable, which works because suites run one after another.
  static std::shared_ptr<PeerConnectionDependencyFactory> factory_;
  // A member, so the SDK thread is up before SetUp and outlasts the locals of the test body, among
  // them channels that need it for their teardown.
  pc_test::SdkThreadRunning sdk_;
};
std::shared_ptr<PeerConnectionDependencyFactory> ChannelBaseTest::factory_;

// Sets only the codec name and the cap. The lists are compared as whole entries, so the remaining
// fields must keep their defaults through completion.
VideoCodecPreference CodecEntry(VideoCodecType type, uint64_t kbps) {
  VideoCodecPreference entry;
  entry.codec.name = type;
  entry.max_bitrate = kbps;
  return entry;
}

// ---- Codec list completion ------------------------------------------------------

struct CompletionCase {
  const char* name;
  bool av1_camera, av1_screen, av1_decode;
  // Cap given to both codecs when the configured list is empty; zero or a negative value yields
  // 1200 instead.
  int32_t publish_max_kbps;
  std::vector<VideoCodecPreference> video;
  std::vector<VideoCodecPreference> expected;
};

class CodecCompletionTest : public ChannelBaseTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CodecCompletionTest, CompletesTheVideoListAtConstructionOnce) {
  const CompletionCase& c = GetParam();
  auto config = vela::media::CreateNewMvxConfig();
  // Has to come before Make, since the list is completed during construction.
  config->WithLock([&](MvxConfig& m) {
    m.av1_config_.enable_camera_encode = c.av1_camera;
    m.av1_config_.enable_screen_encode = c.av1_screen;
    m.av1_config_.enable_decode = c.av1_decode;
    m.kPublishConfig.camera.max_bitrate_kpbs = c.publish_max_kbps;
  });
  PeerConnectionChannelConfiguration configuration;
  configuration.video = c.video;
  auto channel = Make(configuration, config);
  EXPECT_EQ(channel->configuration().video, c.expected);
  // A reset completes again, which adds nothing to a completed list.
  OnSdk([&] { channel->ResetPeerConnection(); });
  EXPECT_EQ(channel->configuration().video, c.expected);
  EXPECT_FALSE(channel->IsPeerConnectionNull());
  Release(channel);
}

using T = VideoCodecType;
// AV1 is added when any one of the three switches is on and the list is empty or has H264 but no
// AV1. An empty list becomes AV1 then H264. Otherwise AV1 goes in front with the cap of the last
// H264 entry: with H264 at 800, VP8 at 0 and H264 at 1500 it gets 1500, not the first entry's 800.
// A list of VP8 alone stays as it is, and so does one that already names AV1, even behind H264.
INSTANTIATE_TEST_SUITE_P(
    Table, CodecCompletionTest,
    ::testing::Values(
        CompletionCase{"EmptyGetsAv1ThenH264", true, false, false, 800, {}, {CodecEntry(T::AV1, 800), CodecEntry(T::H264, 800)}},
        CompletionCase{"EmptyWithoutPublishCap", false, true, false, 0, {}, {CodecEntry(T::AV1, 1200), CodecEntry(T::H264, 1200)}},
        CompletionCase{"NegativePublishCap", false, false, true, -5, {}, {CodecEntry(T::AV1, 1200), CodecEntry(T::H264, 1200)}},
        CompletionCase{"Vp8OnlyStays", true, true, true, 800, {CodecEntry(T::VP8, 900)}, {CodecEntry(T::VP8, 900)}},
        CompletionCase{"Av1TakesTheLastH264Cap",
                       true, false, false, 800,
                       {CodecEntry(T::H264, 800), CodecEntry(T::VP8, 0), CodecEntry(T::H264, 1500)},
                       {CodecEntry(T::AV1, 1500), CodecEntry(T::H264, 800), CodecEntry(T::VP8, 0), CodecEntry(T::H264, 1500)}},
        CompletionCase{"Av1PresentStays", true, false, false, 800,
                       {CodecEntry(T::H264, 500), CodecEntry(T::AV1, 700)}, {CodecEntry(T::H264, 500), CodecEntry(T::AV1, 700)}},
        CompletionCase{"Av1OffLeavesEmpty", false, false, false, 800, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What construction forces ------------------------------------------------------

TEST_F(ChannelBaseTest, ConstructionForcesUnifiedPlanReceivingAndCopiesTheEncoderInfo) {
  PeerConnectionChannelConfiguration configuration(
      webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive);
  // Deliberately the opposite of what is expected below, to show that construction overrides the
  // caller's choice rather than filling in a missing one.
  configuration.sdp_semantics = webrtc::SdpSemantics::kPlanB_DEPRECATED;
  configuration.publish_timeout = 5000;
  // A null config is accepted; construction then works from the channel configuration alone.
  auto channel = Make(configuration, nullptr);
  EXPECT_EQ(channel->configuration().sdp_semantics, webrtc::SdpSemantics::kUnifiedPlan);
  // Timeouts are not among the forced settings: the value given stays, and the one left alone
  // reads -1.
  EXPECT_EQ(channel->configuration().publish_timeout, 5000);
  EXPECT_EQ(channel->configuration().subscribe_timeout, -1);
  EXPECT_EQ(channel->offer_answer_options().offer_to_receive_audio, 1);
  EXPECT_EQ(channel->offer_answer_options().offer_to_receive_video, 1);
  // Software encoders: not accelerated, no internal source; the last flag is forced.
  H264EncoderInfo expected;
  expected.engine_flag_forced = true;
  EXPECT_EQ(channel->factory_capabilities(), expected);
  EXPECT_EQ(channel->restart_count(), 0);
  // A new peer connection has no offer pending, so its state is stable; it is read on the SDK
  // thread like other channel operations.
  EXPECT_EQ(OnSdk([&] { return channel->GetSignalingState(); }), webrtc::PeerConnectionInterface::kStable);
  Release(channel);
}

TEST_F(ChannelBaseTest, AFactoryWithoutEngineLeavesNoPeerConnection) {
  // Installed before the channel exists, because the failure is logged from within construction.
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
  auto channel = OnSdk([&] {
    // The null factory is passed directly to the constructor, as Make would pass the suite's
    // working one.
    return std::make_shared<TestChannel>(PeerConnectionChannelConfiguration(), nullptr, nullptr);
  });
  EXPECT_TRUE(channel->IsPeerConnectionNull());
  EXPECT_TRUE(log.Contains("Initialize PeerConnection failed"));
  // Without a peer connection the request ends in a log line, not a crash, and the channel can
  // still be released normally.
  OnSdk([&] { channel->CreateOffer(channel->MakeCreateSdpObserver(channel)); });
  EXPECT_TRUE(log.Contains("CreateOffer abort, peerconnection is null"));
  Release(channel);
}

// ---- Bandwidth limits ----------------------------------------------------------------

struct BweCase {
  const char* name;
  // Mind the order: cases list start, min, max, while the log line prints min, start, max.
  int32_t start, min, max;
  const char* line;  // nullptr: SetBitrate is not called
};

class BweSettingsTest : public ChannelBaseTest, public ::testing::WithParamInterface<BweCase> {};

TEST_P(BweSettingsTest, SetsOnlyThePositiveLimits) {
  const BweCase& c = GetParam();
  auto config = vela::media::CreateNewMvxConfig();
  config->WithLock([&](MvxConfig& m) {
    m.bwe_config_.start_bandwidth_bps = c.start;
    m.bwe_config_.min_bandwidth_bps = c.min;
    m.bwe_config_.max_bandwidth_bps = c.max;
  });
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
  auto channel = Make(PeerConnectionChannelConfiguration(), config);
  // Covers construction only, so exactly one line means the limits were applied once.
  const auto lines = log.LinesContaining("UpdateBweSettings, min:");
  if (c.line) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    // The engine took them.
    EXPECT_FALSE(log.Contains("UpdateBweSettings, SetBitrate:"));
  } else {
    EXPECT_TRUE(lines.empty());
  }
  Release(channel);
}

// A limit of zero or below counts as unset and is logged as 0: start -1, min 50000, max -7 gives
// "min:50000, start:0, max:0". One positive limit is enough for the call; with none there is no
// line at all.
INSTANTIATE_TEST_SUITE_P(
    Table, BweSettingsTest,
    ::testing::Values(BweCase{"MaxOnly", 0, 0, 2000000, "min:0, start:0, max:2000000"},
                      BweCase{"AllThree", 800000, 100000, 3000000, "min:100000, start:800000, max:3000000"},
                      BweCase{"NegativesAreUnset", -1, 50000, -7, "min:50000, start:0, max:0"},
                      BweCase{"NoneSet", 0, 0, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelBaseTest, AfterCloseEveryPeerConnectionOperationOnlyWarns) {
  auto channel = Make(PeerConnectionChannelConfiguration(), nullptr);
  // An extra reference, so the state can still be read after the channel has let go of its own.
  auto pc = channel->peer_connection();
  OnSdk([&] { channel->ClosePeerConnection(); });
  EXPECT_TRUE(channel->IsPeerConnectionNull());
  EXPECT_EQ(pc->signaling_state(), webrtc::PeerConnectionInterface::kClosed);
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
  OnSdk([&] { channel->UpdateBweSettings(); });
  EXPECT_EQ(log.LinesContaining("UpdateBweSettings abort, peerconnection is null").size(), 1u);
  // Drops what may be the last reference on the SDK thread, where the channel is closed too,
  // rather than on the test thread.
  OnSdk([&] { pc = nullptr; });
  Release(channel);
}

// ---- Customer information ------------------------------------------------------------

TEST_F(ChannelBaseTest, CustomerInfoKeepsTheLastValueAndIsLoggedAgainAfterReset) {
  auto channel = Make(PeerConnectionChannelConfiguration(), nullptr);
  OnSdk([&] {
    channel->SetCustomerInfo("roomid", "r1");
    channel->SetCustomerInfo("info", "conference:publish:s1");
    channel->SetCustomerInfo("roomid", "r2");
  });
  // Attached only after the three values were set, so the lines found come from the reset alone.
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
  OnSdk([&] { channel->ResetPeerConnection(); });
  // Read after the reset, which replaced the peer connection; the old address would not match the
  // lines.
  const std::string address = vela::base::AddressText(channel->peer_connection().get());
  const auto lines = log.LinesContaining("customerInfo");
  // Three calls but two keys: the second "roomid" replaced the first, so r1 is not repeated.
  ASSERT_EQ(lines.size(), 2u);
  // Key order, against the new peer connection, the second value of "roomid".
  EXPECT_NE(lines[0].find("peerconnection[" + address + "]: customerInfo info:conference:publish:s1"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("peerconnection[" + address + "]: customerInfo roomid:r2"), std::string::npos)
      << lines[1];
  Release(channel);
}

// ---- Threads ----------------------------------------------------------------------------

using ChannelBaseDeathTest = ChannelBaseTest;

// The "threadsafe" style re-executes the test binary for each EXPECT_DEATH, which suits a process
// that already runs engine threads. The fatal statements run in that child, so this process keeps
// its channel and has to release it at the end. Passing a null observer does no harm, as the
// thread check stops the child first.
TEST_F(ChannelBaseDeathTest, OperationsOffTheSdkThreadStopTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto channel = Make(PeerConnectionChannelConfiguration(), nullptr);
  EXPECT_DEATH(channel->CreateOffer(nullptr), "sdk_thread::IsCurrent\\(\\)");
  EXPECT_DEATH(channel->ClosePeerConnection(), "sdk_thread::IsCurrent\\(\\)");
  EXPECT_DEATH(TestChannel::Create(PeerConnectionChannelConfiguration(), factory_), "sdk_thread::IsCurrent\\(\\)");
  Release(channel);
}

// ---- Results after release -----------------------------------------------------------

TEST_F(ChannelBaseTest, DescriptionResultsAfterReleaseReachNoHook) {
  auto channel = Make(PeerConnectionChannelConfiguration(), nullptr);
  // Declared outside the lambda so that both observers outlive the channel, as they do when the
  // engine still holds them.
  rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> created;
  rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> set;
  std::atomic<int> set_calls{0};
  OnSdk([&] {
    created = channel->MakeCreateSdpObserver(channel);
    set = channel->MakeSetSdpObserver(channel, [&] { ++set_calls; }, [&](const std::string&) { ++set_calls; });
  });
  // These counters are static and carry over from earlier tests, so only the difference from here
  // on means anything.
  const int destroyed = TestChannel::destroyed.load();
  const int results = TestChannel::results.load();
  Release(channel);
  // The observers are still held at this point, so this also shows that they do not keep the
  // channel alive.
  EXPECT_EQ(TestChannel::destroyed.load(), destroyed + 1);
  // The engine reports on its own thread; the tasks find the channel gone.
  std::thread engine([&] {
    // The call takes a raw pointer, so the unique_ptr has to give up ownership first.
    created->OnSuccess(webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, "v=0\r\n").release());
    created->OnFailure(webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "late"));
    set->OnSuccess();
    set->OnFailure(webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "late"));
  });
  // Joined before the empty task below, so that all four results are already queued ahead of it.
  engine.join();
  OnSdk([] {});  // the posted tasks ran
  EXPECT_EQ(TestChannel::results.load(), results);
  EXPECT_EQ(set_calls.load(), 0);
}

TEST_F(ChannelBaseTest, DescriptionResultsComeBackOnTheSdkThread) {
  auto channel = Make(PeerConnectionChannelConfiguration(), nullptr);
  std::atomic<bool> success_on_sdk{false};
  std::string failure;
  std::atomic<int> failures{0};
  // The body occupies the SDK thread until the engine thread is joined. An observer that waited
  // for the SDK thread would hang here, so results have to be posted and can run only after this
  // lambda ends.
  OnSdk([&] {
    auto created = channel->MakeCreateSdpObserver(channel);
    auto set = channel->MakeSetSdpObserver(
        channel, [&] { success_on_sdk = SdkThread::IsCurrent(); },
        [&](const std::string& error) {
          // The text is written before the atomic counter goes up, so a reader that has seen the
          // count of 1 may read `failure`.
          failure = error;
          ++failures;
        });
    std::thread engine([created, set] {
      created->OnFailure(webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "no offer"));
      set->OnSuccess();
      set->OnFailure(webrtc::RTCError(webrtc::RTCErrorType::INVALID_PARAMETER, "bad sdp"));
    });
    engine.join();
  });
  ASSERT_TRUE(channel->WaitForEvent("create_failed"));
  EXPECT_EQ(channel->create_error(), "no offer");
  // Success was reported before this failure, so its handler has run as well once the count is 1,
  // and the flag below can be checked without a wait of its own.
  ASSERT_TRUE(WaitFor([&] { return failures.load() == 1; }));
  EXPECT_TRUE(success_on_sdk.load());
  EXPECT_EQ(failure, "bad sdp");
  Release(channel);
}

// ---- Teardown ----------------------------------------------------------------------------

TEST_F(ChannelBaseTest, ReleasedOnTheSdkThreadTheChannelClosesBeforeReturning) {
  auto channel = Make(PeerConnectionChannelConfiguration(), nullptr);
  // Keeps the peer connection alive past the channel so that its final state can be checked.
  auto pc = channel->peer_connection();
  Release(channel);
  // Checked without waiting: on the SDK thread the close is part of the release, not a task queued
  // for later.
  EXPECT_EQ(pc->signaling_state(), webrtc::PeerConnectionInterface::kClosed);
  OnSdk([&] { pc = nullptr; });
}

// Three releasing threads, same outcome: the channel object is gone at once, while the peer
// connection stays open until the SDK thread gets round to closing it.
TEST_F(ChannelBaseTest, ReleasedElsewhereTheChannelHandsItsTeardownToTheSdkThread) {
  for (const char* where : {"test", "signaling", "network"}) {
    SCOPED_TRACE(where);
    auto channel = Make(PeerConnectionChannelConfiguration(), nullptr);
    auto pc = channel->peer_connection();
    const int destroyed = TestChannel::destroyed.load();
    std::atomic<bool> sdk_blocked{true};
    // The SDK thread is busy: a teardown that waited for it would not return.
    SdkThread::Post(RTC_FROM_HERE, [&] {
      while (sdk_blocked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    if (std::string(where) == "test") {
      channel.reset();
    } else {
      rtc::Thread* thread = std::string(where) == "signaling" ? factory_->signaling_thread()
                                                              : factory_->network_thread();
      // The task owns the last reference, so the destructor runs on the engine's thread; `mutable`
      // is what lets the lambda reset its capture.
      thread->PostTask([held = std::move(channel)]() mutable { held.reset(); });
    }
    // Reached while the SDK thread is still held up, which proves that destruction did not wait
    // for it.
    ASSERT_TRUE(WaitFor([&] { return TestChannel::destroyed.load() == destroyed + 1; }));
    // The close is queued behind the blocking task, so it cannot have happened yet.
    EXPECT_NE(pc->signaling_state(), webrtc::PeerConnectionInterface::kClosed);
    // Lets the blocking task finish. The close comes after it in the queue, so once the closed
    // state is seen, nothing on the SDK thread reads this local any more.
    sdk_blocked = false;
    ASSERT_TRUE(WaitFor([&] { return pc->signaling_state() == webrtc::PeerConnectionInterface::kClosed; }));
    // The last reference goes where the teardown released its own.
    OnSdk([&] { pc = nullptr; });
  }
}

TEST_F(ChannelBaseTest, WithoutTheSdkThreadTheSignalingThreadCloses) {
  auto channel = Make(PeerConnectionChannelConfiguration(), nullptr);
  auto pc = channel->peer_connection();
  // Stopped before the channel is released, so the teardown finds no SDK thread to go to and has
  // to fall back.
  SdkThread::Uninit();
  channel.reset();
  // Waits because the close runs on the signaling thread while the channel is released on the test
  // thread.
  EXPECT_TRUE(WaitFor([&] { return pc->signaling_state() == webrtc::PeerConnectionInterface::kClosed; }));
  // The last reference is dropped where the close ran; Invoke blocks, so `pc` is empty before the
  // test goes on.
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE, [&] { pc = nullptr; });
  // Starts the thread again because the fixture's `sdk_`, destroyed after this body, stands for a
  // running SDK thread.
  SdkThread::Init();
}

}  // namespace
}  // namespace zuv::base
