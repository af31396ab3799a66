#include "sdk/base/factory/zuv_factory.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {
namespace {

using vela::media::MvxConfig;

// Counts set-ups and tear-downs; set_up fails while |fail| is set.
struct CountingResource {
  std::atomic<int> set_ups{0};
  std::atomic<int> tear_downs{0};
  std::atomic<bool> fail{false};
  std::shared_ptr<MvxConfig> last_config;
  int id = 0;

  explicit CountingResource(const char* name) {
    id = RegisterStaticResource(StaticResource{
        name,
        [this](const std::shared_ptr<MvxConfig>& config) {
          last_config = config;
          if (fail) return false;
          ++set_ups;
          return true;
        },
        [this] { ++tear_downs; }});
  }
  ~CountingResource() { UnregisterStaticResource(id); }
};

// Loopback ICE and the hardware-free audio device.
PcFactoryEnvironment TestEnvironment() {
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  return env;
}

class ZuvFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZuvFactory::EnableMultiInst(true);
    ASSERT_EQ(ZuvFactory::InitCount(), 0);
    ASSERT_FALSE(ZuvFactory::StaticResourcesUp());
  }
  void TearDown() override {
    ZuvFactory::EnableMultiInst(false);
    EXPECT_EQ(ZuvFactory::InitCount(), 0);
    EXPECT_FALSE(ZuvFactory::StaticResourcesUp());
    EXPECT_EQ(SdkThread::thread(), nullptr);
  }

  std::shared_ptr<ZuvFactory> NewFactory() {
    auto factory = ZuvFactory::Create();
    factory->SetPcFactoryEnvironment(TestEnvironment());
    return factory;
  }
};

TEST_F(ZuvFactoryTest, SingletonModeHandsOutOneInstance) {
  ZuvFactory::EnableMultiInst(false);
  auto first = ZuvFactory::Create();
  auto second = ZuvFactory::Create();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, ZuvFactory::Get());
}

TEST_F(ZuvFactoryTest, MultiInstanceFactoriesKeepTheirOwnConfiguration) {
  auto a = NewFactory();
  auto b = NewFactory();
  ASSERT_NE(a, b);
  ASSERT_NE(a->mvx_config(), b->mvx_config());
  EXPECT_EQ(vela::media::GetMvxConfig(), b->mvx_config());

  b->UpdateGrayConfig({{"enable_audio_device_thread", true}});
  ASSERT_EQ(a->init(R"({"h264Config":{"useFallbackCodecV2":true}})", false), 0);
  ASSERT_EQ(b->init(InitOptions{}), 0);
  // Each dependency factory was built from its own factory's configuration.
  auto pcd_a = a->GetPeerConnectionDependencyFactory();
  auto pcd_b = b->GetPeerConnectionDependencyFactory();
  ASSERT_TRUE(pcd_a && pcd_b);
  EXPECT_EQ(pcd_a->mvx_config(), a->mvx_config());
  EXPECT_TRUE(pcd_a->use_fallback_factory());
  EXPECT_FALSE(pcd_a->device_thread());
  EXPECT_FALSE(pcd_b->use_fallback_factory());
  EXPECT_TRUE(pcd_b->device_thread());
  EXPECT_EQ(a->GetConfigHolder()->config(), a->mvx_config());
  EXPECT_EQ(b->GetConfigHolder()->config(), b->mvx_config());

  // a's Uninit resets a's configuration only; b keeps working.
  ASSERT_EQ(a->Uninit(), 0);
  EXPECT_FALSE(a->mvx_config()->GetH264Config().use_fallback_codec);
  EXPECT_TRUE(b->mvx_config()->GetSwitchValue("enable_audio_device_thread", false));
  EXPECT_TRUE(ZuvFactory::StaticResourcesUp());
  EXPECT_TRUE(b->GetPeerConnectionDependencyFactory()->CreateLocalMediaStream("still-up"));
  ASSERT_EQ(b->Uninit(), 0);
  EXPECT_FALSE(b->mvx_config()->GetSwitchValue("enable_audio_device_thread", false));
}

TEST_F(ZuvFactoryTest, UninitKeepsAConfigurationAnotherRunningFactoryUses) {
  auto shared = std::make_shared<MvxConfig>();
  auto a = ZuvFactory::CreateForConfig(shared);
  auto b = ZuvFactory::CreateForConfig(shared);
  ASSERT_NE(a, b);
  a->SetPcFactoryEnvironment(TestEnvironment());
  ASSERT_EQ(a->init(R"({"h264Config":{"useFallbackCodecV2":true}})", false), 0);
  ASSERT_EQ(b->init(InitOptions{1, false}), 0);
  a->UpdateGrayConfig({{"enable_one_pc_v1", true}});
  ASSERT_EQ(a->Uninit(), 0);
  EXPECT_TRUE(shared->GetH264Config().use_fallback_codec);
  EXPECT_TRUE(shared->GetSwitchValue("enable_one_pc_v1", false));
  // The last one out resets it.
  ASSERT_EQ(b->Uninit(), 0);
  EXPECT_FALSE(shared->GetH264Config().use_fallback_codec);
  EXPECT_FALSE(shared->GetSwitchValue("enable_one_pc_v1", false));
}

TEST_F(ZuvFactoryTest, SecondInitIsRefusedAndCreatesNothing) {
  auto factory = NewFactory();
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  ASSERT_EQ(factory->init(InitOptions{}), 0);
  auto pcd = factory->GetPeerConnectionDependencyFactory();
  auto holder = factory->GetConfigHolder();
  EXPECT_EQ(factory->init(InitOptions{}), -1);
  EXPECT_EQ(factory->init("{}", false), -1);
  EXPECT_TRUE(log.Contains("init: zuv_factory already init"));
  EXPECT_EQ(factory->GetPeerConnectionDependencyFactory(), pcd);
  EXPECT_EQ(factory->GetConfigHolder(), holder);
  EXPECT_EQ(ZuvFactory::InitCount(), 1);
  EXPECT_EQ(factory->Uninit(), 0);
  EXPECT_TRUE(log.Contains("MvxConfig reset to: "));
  EXPECT_TRUE(log.Contains("Uninit success rv:0"));
}

TEST_F(ZuvFactoryTest, UninitWithoutInitLeavesTheCountAlone) {
  auto running = NewFactory();
  auto idle = NewFactory();
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  EXPECT_EQ(idle->Uninit(), -1);
  EXPECT_TRUE(log.Contains("Uninit: zuv_factory not init"));
  ASSERT_EQ(running->init(InitOptions{}), 0);
  EXPECT_EQ(idle->Uninit(nullptr), -1);
  EXPECT_EQ(ZuvFactory::InitCount(), 1);
  EXPECT_TRUE(ZuvFactory::StaticResourcesUp());
  EXPECT_EQ(running->Uninit(), 0);
  EXPECT_EQ(running->Uninit(), -1);
}

TEST_F(ZuvFactoryTest, StaticResourcesFollowTheFirstInitAndTheLastUninit) {
  CountingResource resource("counting");
  auto a = NewFactory();
  auto b = NewFactory();
  ASSERT_EQ(a->init(InitOptions{}), 0);
  EXPECT_EQ(resource.set_ups.load(), 1);
  EXPECT_EQ(resource.last_config, a->mvx_config());
  EXPECT_NE(SdkThread::thread(), nullptr);
  ASSERT_EQ(b->init(InitOptions{}), 0);
  EXPECT_EQ(resource.set_ups.load(), 1);
  EXPECT_EQ(ZuvFactory::InitCount(), 2);

  ASSERT_EQ(a->Uninit(), 0);
  EXPECT_EQ(resource.tear_downs.load(), 0);
  EXPECT_NE(SdkThread::thread(), nullptr);
  EXPECT_TRUE(ZuvFactory::StaticResourcesUp());
  ASSERT_EQ(b->Uninit(), 0);
  EXPECT_EQ(resource.tear_downs.load(), 1);
  EXPECT_EQ(SdkThread::thread(), nullptr);
  EXPECT_FALSE(ZuvFactory::StaticResourcesUp());

  // An instance can be initialised again; the resources come up again.
  ASSERT_EQ(a->init(InitOptions{}), 0);
  EXPECT_EQ(resource.set_ups.load(), 2);
  EXPECT_EQ(resource.last_config, a->mvx_config());
  ASSERT_EQ(a->Uninit(), 0);
  EXPECT_EQ(resource.tear_downs.load(), 2);
}

TEST_F(ZuvFactoryTest, FailedStaticSetUpLeavesNothingAndReports) {
  CountingResource good("good");
  CountingResource bad("bad");
  bad.fail = true;
  auto factory = NewFactory();
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  EXPECT_EQ(factory->init(InitOptions{}), -1);
  EXPECT_TRUE(log.Contains("init: bad cannot be set up"));
  EXPECT_TRUE(log.Contains("init: InitStatic rv:-1"));
  EXPECT_EQ(ZuvFactory::InitCount(), 0);
  EXPECT_FALSE(ZuvFactory::StaticResourcesUp());
  EXPECT_EQ(SdkThread::thread(), nullptr);
  EXPECT_FALSE(factory->GetPeerConnectionDependencyFactory());
  EXPECT_EQ(good.set_ups.load(), 1);
  EXPECT_EQ(good.tear_downs.load(), 1);

  // The next init sets the static resources up again.
  bad.fail = false;
  ASSERT_EQ(factory->init(InitOptions{}), 0);
  EXPECT_EQ(good.set_ups.load(), 2);
  EXPECT_EQ(bad.set_ups.load(), 1);
  EXPECT_NE(SdkThread::thread(), nullptr);
  ASSERT_EQ(factory->Uninit(), 0);
  EXPECT_EQ(bad.tear_downs.load(), 1);
}

TEST_F(ZuvFactoryTest, DependencyFactoryFailureFailsInitAndUndoesTheStaticSetUp) {
  CountingResource resource("counting");
  auto factory = ZuvFactory::Create();
  PcFactoryEnvironment env = TestEnvironment();
  env.start_thread = [](rtc::Thread* thread) {
    return thread->name() == "worker_thread" ? false : thread->Start();
  };
  factory->SetPcFactoryEnvironment(env);
  EXPECT_EQ(factory->init(InitOptions{}), -1);
  EXPECT_EQ(ZuvFactory::InitCount(), 0);
  EXPECT_EQ(resource.tear_downs.load(), 1);
  EXPECT_FALSE(factory->GetPeerConnectionDependencyFactory());
  EXPECT_FALSE(factory->GetConfigHolder());

  // With a running peer already initialised, the failure leaves it alone.
  auto running = NewFactory();
  ASSERT_EQ(running->init(InitOptions{}), 0);
  EXPECT_EQ(factory->init(InitOptions{}), -1);
  EXPECT_EQ(ZuvFactory::InitCount(), 1);
  EXPECT_TRUE(ZuvFactory::StaticResourcesUp());
  EXPECT_EQ(resource.tear_downs.load(), 1);
  ASSERT_EQ(running->Uninit(), 0);
}

struct ConfiguredCase {
  const char* name;
  bool with_text;
};

class ZuvFactoryConfiguredTest : public ZuvFactoryTest,
                                 public ::testing::WithParamInterface<ConfiguredCase> {};

TEST_P(ZuvFactoryConfiguredTest, ConfiguredOnlyWithTextUntilUninit) {
  auto factory = NewFactory();
  const char* text = GetParam().with_text ? R"({"h264Config":{"useFallbackCodecV2":true}})" : nullptr;
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  ASSERT_NE(factory->GetUtils(), nullptr);
  EXPECT_TRUE(log.Contains("GetUtils without updated config"));
  log.Reset();
  ASSERT_EQ(factory->init(text, InitOptions{}), 0);
  EXPECT_EQ(factory->configured(), GetParam().with_text);
  Utils* utils = factory->GetUtils();
  EXPECT_EQ(log.Contains("GetUtils without updated config"), !GetParam().with_text);
  EXPECT_EQ(factory->mvx_config()->GetH264Config().use_fallback_codec, GetParam().with_text);
  ASSERT_EQ(factory->Uninit(), 0);
  EXPECT_FALSE(factory->configured());
  EXPECT_FALSE(factory->mvx_config()->GetH264Config().use_fallback_codec);
  // The same utilities, and the error line again until the next text.
  log.Reset();
  EXPECT_EQ(factory->GetUtils(), utils);
  EXPECT_TRUE(log.Contains("GetUtils without updated config"));
}

INSTANTIATE_TEST_SUITE_P(Texts, ZuvFactoryConfiguredTest,
                         ::testing::Values(ConfiguredCase{"text", true},
                                           ConfiguredCase{"null", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZuvFactoryTest, PeerConnectionFromTheInitialisedFactory) {
  auto factory = NewFactory();
  EXPECT_EQ(factory->GetAudioDataObserver(), nullptr);  // before init
  ASSERT_EQ(factory->init(nullptr, InitOptions{1, false}), 0);
  auto pcd = factory->GetPeerConnectionDependencyFactory();
  struct Observer : webrtc::PeerConnectionObserver {
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  } observer;
  webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
  rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  auto pc = pcd->CreatePeerConnection(rtc_config, &observer);
  ASSERT_TRUE(pc);
  pc->Close();
  pc = nullptr;
  // Another holder keeps the dependency factory past Uninit; it stays usable.
  ASSERT_EQ(factory->Uninit(), 0);
  EXPECT_FALSE(factory->GetPeerConnectionDependencyFactory());
  EXPECT_TRUE(pcd->CreateLocalMediaStream("after-uninit"));
}

TEST_F(ZuvFactoryTest, ConcurrentFactoriesKeepTheCountAndTheStaticResourcesInStep) {
  CountingResource resource("counting");
  std::vector<std::shared_ptr<ZuvFactory>> factories;
  for (int i = 0; i < 4; ++i) factories.push_back(NewFactory());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto& factory : factories) {
    threads.emplace_back([&failures, factory] {
      for (int round = 0; round < 3; ++round) {
        if (factory->init(InitOptions{5, false}) != 0) ++failures;
        if (!ZuvFactory::StaticResourcesUp() || !SdkThread::thread()) ++failures;
        if (factory->Uninit() != 0) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(resource.set_ups.load(), 1);
  EXPECT_EQ(resource.set_ups.load(), resource.tear_downs.load());
}

struct SwitchCase {
  const char* name;
  std::optional<bool> first, second;
  bool expected;
};

class OnePcClientChoiceTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(OnePcClientChoiceTest, Table) {
  const auto& c = GetParam();
  MvxConfig config;
  if (c.first) config.UpdateGrayConfig("enable_one_pc_v1", *c.first);
  if (c.second) config.UpdateGrayConfig("signal_support_transaction", *c.second);
  EXPECT_EQ(UseOnePcConferenceClient(config), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, OnePcClientChoiceTest,
    ::testing::Values(SwitchCase{"defaults", std::nullopt, std::nullopt, false},
                      SwitchCase{"one_pc_transaction_default", true, std::nullopt, true},
                      SwitchCase{"one_pc_transaction_on", true, true, true},
                      SwitchCase{"one_pc_transaction_off", true, false, false},
                      SwitchCase{"no_one_pc", false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

class StopDeviceOnUninitTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(StopDeviceOnUninitTest, Table) {
  const auto& c = GetParam();
  MvxConfig config;
  if (c.first) config.UpdateGrayConfig("enable_leave_conf_stop_device", *c.first);
  if (c.second) config.UpdateGrayConfig("enable_audio_device_thread", *c.second);
  EXPECT_EQ(StopDeviceOnUninit(config), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, StopDeviceOnUninitTest,
    ::testing::Values(SwitchCase{"defaults", std::nullopt, std::nullopt, false},
                      SwitchCase{"stop_device", true, std::nullopt, true},
                      SwitchCase{"stop_device_own_thread", true, true, false},
                      SwitchCase{"stop_device_shared_thread", true, false, true},
                      SwitchCase{"no_stop_device", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::base
