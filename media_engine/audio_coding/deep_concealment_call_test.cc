// The deep concealment on a real call: two dependency factories on
// 127.0.0.1 through testing/udp_relay, losing a tenth of the caller's
// datagrams; the callee's configuration has "dplcConfigV3" on and names the
// stub library's folder as its "dplcPath". The callee's jitter buffer, made
// by its factory's StatsNetEqFactory around DeepConcealmentNetEqFactory,
// conceals through the library and feeds it the decoded audio, and the
// received-audio statistics still count the concealment.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "api/stats/rtcstats_objects.h"
#include "media_engine/audio_coding/deep_concealment_test_support.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "testing/common/loopback_util.h"
#include "testing/dplc_stub/dplc_stub_handle.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media::deep_call_cases {
namespace {

using vela::testing::UdpRelay;
using zuv::base::testing::StreamCall;

uint64_t ConcealedSamples(webrtc::PeerConnectionInterface& pc) {
  auto waiter = rtc::make_ref_counted<StatsWaiter>();
  pc.GetStats(waiter.get());
  const rtc::scoped_refptr<const webrtc::RTCStatsReport> report = waiter->Wait(5000);
  EXPECT_TRUE(report) << "no statistics report within 5 s";
  uint64_t concealed = 0;
  if (!report) return concealed;
  for (const auto* s : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (s->kind.is_defined() && *s->kind == "audio") concealed = s->concealed_samples.ValueOrDefault(0);
  }
  return concealed;
}

TEST(DeepConcealmentCallTest, TheCalleeConcealsThroughTheLibrary) {
  struct Case {
    const char* name;
    const char* dplc;
    bool deep;
  } cases[] = {
      {"on", R"({"enable":true})", true},
      {"off", R"({"enable":false})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::test::DplcStubHandle held(test::kDplcStub);
    ASSERT_NE(held.state(), nullptr);
    StatsCallRig rig(AudioDeviceChoice::kTest, std::make_shared<MvxConfig>(), 440, 0.5, nullptr,
                     test::DplcConfig(c.dplc, test::kDplcStub));
    const uint16_t callee_port = vela::testing::FreeUdpPort();
    auto relay = UdpRelay::Start(false, callee_port, /*seed=*/112);
    ASSERT_TRUE(relay);
    rig.AddStream("dplc");
    ASSERT_NO_FATAL_FAILURE(rig.Connect(RelayedCallOptions(callee_port, *relay), 20000));
    relay->Set(UdpRelay::kToServer, {.loss = 0.1});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t concealed = ConcealedSamples(*rig.call->callee_connection());
    EXPECT_GT(concealed, 48000u / 10) << "a tenth of 3 s lost";
    const int blocks = held.state()->expands + held.state()->expand_firsts;
    if (c.deep) {
      EXPECT_GT(blocks, 10);
      EXPECT_GT(held.state()->updates, 100) << "3 s of decoded audio";
    } else {
      EXPECT_EQ(held.state()->creates, 0);
    }
  }
}

// The dependency factory's SetAudioNeteqProcessConfig reaches the callee's
// jitter buffer: set before the call, music mode 2 with "enMusicmc" keeps
// the library from concealing at all; set during the call, mode 3 keeps it
// and mode 2 ends it.
TEST(DeepConcealmentCallTest, TheFactorysProcessConfigReachesTheCalleesJitterBuffer) {
  struct Case {
    const char* name;
    int before;  // -1: nothing set before the call
    int during;
    bool conceals_after;
  } cases[] = {
      {"music mode 2 before the call", 2, 2, false},
      {"mode 3 during the call", -1, 3, true},
      {"mode 2 during the call", -1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::test::DplcStubHandle held(test::kDplcStub);
    ASSERT_NE(held.state(), nullptr);
    StatsCallRig rig(AudioDeviceChoice::kTest, std::make_shared<MvxConfig>(), 440, 0.5, nullptr,
                     test::DplcConfig(R"({"enable":true,"enMusicmc":true})", test::kDplcStub));
    EXPECT_EQ(rig.callee->GetAudioNeteqProcessConfig().plc_mode, 0);
    if (c.before >= 0) rig.callee->SetAudioNeteqProcessConfig({c.before, true, "/tmp"});
    const uint16_t callee_port = vela::testing::FreeUdpPort();
    auto relay = UdpRelay::Start(false, callee_port, /*seed=*/113);
    ASSERT_TRUE(relay);
    rig.AddStream("dplc");
    ASSERT_NO_FATAL_FAILURE(rig.Connect(RelayedCallOptions(callee_port, *relay), 20000));
    relay->Set(UdpRelay::kToServer, {.loss = 0.1});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int blocks_before = held.state()->expands + held.state()->expand_firsts;
    if (c.before >= 0) {
      EXPECT_EQ(blocks_before, 0) << "degraded before its first concealment";
      EXPECT_EQ(rig.callee->GetAudioNeteqProcessConfig().dump_path, "/tmp");
    } else {
      EXPECT_GT(blocks_before, 0) << "the library conceals before the change";
    }
    rig.callee->SetAudioNeteqProcessConfig({c.during, false, ""});
    EXPECT_EQ(rig.callee->GetAudioNeteqProcessConfig().plc_mode, c.during);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int blocks = held.state()->expands + held.state()->expand_firsts;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int blocks_after = held.state()->expands + held.state()->expand_firsts;
    if (c.conceals_after) {
      // A tenth of 3 s lost, single losses restored by Opus' own FEC.
      EXPECT_GT(blocks_after - blocks, 0);
    } else {
      EXPECT_EQ(blocks_after, blocks);
      EXPECT_EQ(held.state()->destroys, held.state()->creates);
    }
  }
}

}  // namespace
}  // namespace vela::media::deep_call_cases
