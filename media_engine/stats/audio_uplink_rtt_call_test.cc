// The audio uplink's round trip on a real call through a relay delaying
// both ways: two dependency factories on 127.0.0.1, the caller sending Opus
// (test audio device) and video, the callee reaching it only through testing/udp_relay.
// The caller's calls log their RTCP to the statistics event log; the
// "audio_end_to_end" source of the caller's audio SSRC averages the round
// trips the callee's report blocks give against the caller's sender reports.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/stats/stats_event_log.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/common/loopback_util.h"
#include "testing/streams/capture/stream_call.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace audio_uplink_rtt_call_test {
namespace {

using vela::testing::UdpRelay;
using zuv::base::PcFactoryEnvironment;
using zuv::base::PeerConnectionDependencyFactory;
using zuv::base::testing::StreamCall;
using namespace std::chrono_literals;

TEST(AudioUplinkRttCallTest, RoundTripIsTwiceTheRelayDelay) {
  zuv::base::SdkThread::Init();
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = AudioDeviceChoice::kTest;
  auto caller = PeerConnectionDependencyFactory::Create(0, false, std::make_shared<MvxConfig>(), env);
  auto callee = PeerConnectionDependencyFactory::Create(0, false, std::make_shared<MvxConfig>(), env);
  ASSERT_TRUE(caller && callee);

  const uint16_t callee_port = vela::testing::FreeUdpPort();
  auto relay = UdpRelay::Start(false, callee_port);
  ASSERT_TRUE(relay);
  // The call counts as connected once a video frame arrives.
  auto video = SyntheticVideoSource::Create(320, 180, 15);
  video->Start();
  auto media = caller->CreateLocalMediaStream("uplink-rtt");
  media->AddTrack(caller->CreateLocalVideoTrack("v", video.get()));
  media->AddTrack(caller->CreateLocalAudioTrack("a", true));
  StreamCall::Options options;
  options.callee_port = callee_port;
  options.relay_port = relay->port();
  auto call = std::make_unique<StreamCall>(*caller, *callee, options);
  ASSERT_TRUE(call->Start(*media));
  ASSERT_TRUE(call->WaitConnected(20000)) << call->error();

  rtc::scoped_refptr<webrtc::RtpSenderInterface> audio;
  for (const auto& sender : call->caller_connection()->GetSenders()) {
    if (sender->media_type() == cricket::MEDIA_TYPE_AUDIO) audio = sender;
  }
  ASSERT_TRUE(audio);
  const webrtc::RtpParameters parameters = audio->GetParameters();
  ASSERT_TRUE(!parameters.encodings.empty() && parameters.encodings[0].ssrc);
  const uint32_t ssrc = *parameters.encodings[0].ssrc;
  // The caller's audio sender reports on their way to the callee (SRTCP
  // leaves the first header and the sender's SSRC clear).
  auto audio_reports = std::make_shared<std::atomic<int>>(0);
  relay->SetFilter([audio_reports, ssrc](UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    if (d == UdpRelay::kToServer && n >= 8 && (p[0] >> 6) == 2 && p[1] == 200) {
      const uint32_t sender = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
      if (sender == ssrc) audio_reports->fetch_add(1);
    }
    return UdpRelay::kPass;
  });

  auto registry = std::make_shared<WebrtcStatistics>();
  GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":true}})");
  ASSERT_TRUE(GetMvxConfig()->GetAudioTransportConfig().round_trip_rtt_enable);
  for (const int delay_ms : {0, 50, 100}) {
    SCOPED_TRACE("relay delay " + std::to_string(delay_ms) + " ms each way");
    relay->Set(UdpRelay::kToServer, {.delay_ms = delay_ms});
    relay->Set(UdpRelay::kToClient, {.delay_ms = delay_ms});
    // Blocks naming a sender report that left before the change would mix
    // both delays: the period starts once the caller's next audio sender
    // report has passed the relay, and the answers built before it have
    // arrived.
    const int seen = audio_reports->load();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         audio_reports->load() == seen && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(audio_reports->load(), seen) << "no sender report passed";
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 2 * delay_ms));
    AudioUplinkSources sources(registry.get());
    sources.Ensure(ssrc);
    // Audio reports come every few seconds: the period closes with the
    // first block more than 5 s after its start.
    Json::Value stats;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         stats.isNull() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(250ms);
      for (const StatsEvent& e : CollectEvents(*registry, AudioEndToEndStatsSource::kModule, std::to_string(ssrc))) {
        if (e.event == "stats") stats = e.attributes;
      }
    }
    ASSERT_FALSE(stats.isNull()) << "no period closed";
    EXPECT_NEAR(stats["attr_audio_uplink_rtt"].asInt(), 2 * delay_ms, 10) << stats.toStyledString();
    EXPECT_GE(stats["attr_sever_average_waiting_time"].asInt(), 0);
  }
  EXPECT_TRUE(AudioUplinkRttRouter::Instance().empty());

  GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":false}})");
  audio = nullptr;
  call.reset();
  relay.reset();
  video->Stop();
  media = nullptr;
  caller.reset();
  callee.reset();
  zuv::base::SdkThread::Uninit();
}

}  // namespace
}  // namespace audio_uplink_rtt_call_test
}  // namespace vela::media
