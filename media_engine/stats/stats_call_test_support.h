// Helpers of the statistics tests that run a real call on 127.0.0.1 between
// two dependency factories (testing/streams/capture/stream_call.h), directly
// or through testing/udp_relay. From the test thread.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/stats/connection_reading.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/common/loopback_util.h"
#include "testing/streams/capture/stream_call.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {

// The call's parts, made in the order a test needs them: the factories (the
// SDK thread runs while they live), the caller's stream, the call. The
// destructor ends whatever the test left, the call first and the SDK thread
// last, if this rig started it (rigs side by side share the one their test
// started).
struct StatsCallRig {
  // Both factories loopback only on `device` (the test device capturing a
  // `tone_hz` tone of peak `tone_amplitude`); the caller takes `caller_config`,
  // the callee `callee_config`; `adjust` may change both factories'
  // environment.
  explicit StatsCallRig(AudioDeviceChoice device = AudioDeviceChoice::kTest,
                        std::shared_ptr<MvxConfig> caller_config = std::make_shared<MvxConfig>(), int tone_hz = 440,
                        double tone_amplitude = 0.5,
                        const std::function<void(zuv::base::PcFactoryEnvironment&)>& adjust = nullptr,
                        std::shared_ptr<MvxConfig> callee_config = std::make_shared<MvxConfig>()) {
    owns_sdk_thread_ = zuv::base::SdkThread::thread() == nullptr;
    zuv::base::SdkThread::Init();
    zuv::base::PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = device;
    env.tone_hz = tone_hz;
    env.tone_amplitude = tone_amplitude;
    if (adjust) adjust(env);
    caller = zuv::base::PeerConnectionDependencyFactory::Create(0, false, std::move(caller_config), env);
    callee = zuv::base::PeerConnectionDependencyFactory::Create(0, false, std::move(callee_config), env);
  }
  ~StatsCallRig() {
    call.reset();
    if (video) video->Stop();
    media = nullptr;
    caller.reset();
    callee.reset();
    if (owns_sdk_thread_) zuv::base::SdkThread::Uninit();
  }
  StatsCallRig(const StatsCallRig&) = delete;
  StatsCallRig& operator=(const StatsCallRig&) = delete;

  // The caller's stream `label`: synthetic video (flat 320x180 at 15 fps
  // unless given; the call counts as connected once a frame arrives) and the
  // audio device's track.
  void AddStream(const std::string& label, int width = 320, int height = 180, int fps = 15,
                 SyntheticVideoSource::Texture texture = SyntheticVideoSource::Texture::kFlat) {
    AddVideoStream(label, width, height, fps, texture);
    media->AddTrack(caller->CreateLocalAudioTrack("a", true));
  }
  // The caller's stream `label` with the synthetic video only.
  void AddVideoStream(const std::string& label, int width, int height, int fps,
                      SyntheticVideoSource::Texture texture = SyntheticVideoSource::Texture::kFlat) {
    video = SyntheticVideoSource::Create(width, height, fps, texture);
    video->Start();
    media = caller->CreateLocalMediaStream(label);
    media->AddTrack(caller->CreateLocalVideoTrack("v", video.get()));
  }

  // Calls with the stream; fails the test unless connected within `timeout_ms`.
  void Connect(const zuv::base::testing::StreamCall::Options& options, int timeout_ms) {
    call = std::make_unique<zuv::base::testing::StreamCall>(*caller, *callee, options);
    ASSERT_TRUE(call->Start(*media));
    ASSERT_TRUE(call->WaitConnected(timeout_ms)) << call->error();
  }

  std::unique_ptr<zuv::base::PeerConnectionDependencyFactory> caller, callee;
  rtc::scoped_refptr<SyntheticVideoSource> video;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media;
  std::unique_ptr<zuv::base::testing::StreamCall> call;

 private:
  bool owns_sdk_thread_ = false;
};

// The statistics feed of `pc` as a channel makes it: under `session_id`,
// with its factory's `routes`, reading at every request.
inline std::shared_ptr<PeerConnectionStatsFeed> MakeConnectionFeed(
    const std::shared_ptr<WebrtcStatistics>& registry, rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc,
    const std::string& session_id, std::shared_ptr<ReceiveStatsRoutes> routes) {
  PeerConnectionStatsFeed::Options options;
  options.session_id = session_id;
  options.min_request_interval_ms = 0;
  options.routes = std::move(routes);
  return PeerConnectionStatsFeed::Create(
      registry,
      [pc](rtc::scoped_refptr<ConnectionReadingCallback> callback) { RequestConnectionReading(pc.get(), callback); },
      options);
}

// The options of a call whose caller reaches the callee, listening on
// `callee_port`, only through `relay`.
inline zuv::base::testing::StreamCall::Options RelayedCallOptions(uint16_t callee_port,
                                                                   const vela::testing::UdpRelay& relay) {
  zuv::base::testing::StreamCall::Options options;
  options.callee_port = callee_port;
  options.relay_port = relay.port();
  return options;
}

// A statistics report of `pc`, or null (a failure) when none came within 5 s.
inline rtc::scoped_refptr<const webrtc::RTCStatsReport> ReadStatsReport(webrtc::PeerConnectionInterface& pc) {
  auto waiter = rtc::make_ref_counted<StatsWaiter>();
  pc.GetStats(waiter.get());
  rtc::scoped_refptr<const webrtc::RTCStatsReport> report = waiter->Wait(5000);
  EXPECT_TRUE(report) << "no statistics report within 5 s";
  return report;
}

// The caller's audio sender and the SSRC of its encoding; fails the test
// without them.
inline void FindAudioSender(webrtc::PeerConnectionInterface& pc, rtc::scoped_refptr<webrtc::RtpSenderInterface>* audio,
                            uint32_t* ssrc) {
  for (const auto& sender : pc.GetSenders()) {
    if (sender->media_type() == cricket::MEDIA_TYPE_AUDIO) *audio = sender;
  }
  ASSERT_TRUE(*audio);
  const webrtc::RtpParameters parameters = (*audio)->GetParameters();
  ASSERT_TRUE(!parameters.encodings.empty() && parameters.encodings[0].ssrc);
  *ssrc = *parameters.encodings[0].ssrc;
}

// The caller's video sender and the SSRC of its encoding; fails the test
// without them.
inline void FindVideoSender(webrtc::PeerConnectionInterface& pc, rtc::scoped_refptr<webrtc::RtpSenderInterface>* video,
                            uint32_t* ssrc) {
  for (const auto& sender : pc.GetSenders()) {
    if (sender->media_type() == cricket::MEDIA_TYPE_VIDEO) *video = sender;
  }
  ASSERT_TRUE(*video);
  const webrtc::RtpParameters parameters = (*video)->GetParameters();
  ASSERT_TRUE(!parameters.encodings.empty() && parameters.encodings[0].ssrc);
  *ssrc = *parameters.encodings[0].ssrc;
}

// Sets the sender's first encoding as `change` makes it; fails the test
// without one or when the sender refuses it.
inline void ChangeFirstEncoding(webrtc::RtpSenderInterface& sender,
                                const std::function<void(webrtc::RtpEncodingParameters&)>& change) {
  webrtc::RtpParameters parameters = sender.GetParameters();
  ASSERT_FALSE(parameters.encodings.empty());
  change(parameters.encodings[0]);
  ASSERT_TRUE(sender.SetParameters(parameters).ok());
}

// Starts or pauses the sender's first encoding.
inline void SetActive(webrtc::RtpSenderInterface& sender, bool active) {
  ChangeFirstEncoding(sender, [active](webrtc::RtpEncodingParameters& e) { e.active = active; });
}

// The outbound-rtp statistics of `ssrc` in `report`, or null.
inline const webrtc::RTCOutboundRTPStreamStats* FindOutbound(const webrtc::RTCStatsReport& report, uint32_t ssrc) {
  for (const auto* s : report.GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    if (s->ssrc.is_defined() && *s->ssrc == ssrc) return s;
  }
  return nullptr;
}

// A fresh report's outbound-rtp statistics of `ssrc` (null `stats` without
// them), with the bytes (payload, header and padding) and packets sent.
struct OutboundRtpReading {
  rtc::scoped_refptr<const webrtc::RTCStatsReport> report;
  const webrtc::RTCOutboundRTPStreamStats* stats = nullptr;
  uint64_t bytes = 0;
  uint64_t packets = 0;
};
inline OutboundRtpReading ReadOutboundRtp(webrtc::PeerConnectionInterface& pc, uint32_t ssrc) {
  OutboundRtpReading r;
  r.report = ReadStatsReport(pc);
  r.stats = r.report ? FindOutbound(*r.report, ssrc) : nullptr;
  if (r.stats) {
    r.bytes = r.stats->bytes_sent.ValueOrDefault(0) + r.stats->header_bytes_sent.ValueOrDefault(0);
    r.packets = r.stats->packets_sent.ValueOrDefault(0);
  }
  return r;
}

// The SSRC of a datagram that is an RTP packet (not RTCP) on its way to the
// callee; nullopt for any other.
inline std::optional<uint32_t> UplinkRtpSsrc(vela::testing::UdpRelay::Direction d, const uint8_t* p, size_t n) {
  if (d != vela::testing::UdpRelay::kToServer || n < 12 || (p[0] >> 6) != 2) return std::nullopt;
  if (p[1] >= 200 && p[1] <= 207) return std::nullopt;  // RTCP
  return (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
}

// A relay to a callee listening on a free port (`*callee_port`) that hands
// every datagram to `filter` (called as a UdpRelay::Filter) for its verdict;
// null when the relay does not start. `seed` seeds its impairments.
template <class Filter>
std::unique_ptr<vela::testing::UdpRelay> StartFilteredRelay(std::shared_ptr<Filter> filter, uint16_t* callee_port,
                                                            uint32_t seed = 1) {
  *callee_port = vela::testing::FreeUdpPort();
  auto relay = vela::testing::UdpRelay::Start(false, *callee_port, seed);
  if (relay) {
    relay->SetFilter([filter](vela::testing::UdpRelay::Direction d, uint64_t i, const uint8_t* p, size_t n) {
      return (*filter)(d, i, p, n);
    });
  }
  return relay;
}

// One device direction's figures ("rec" or "play") of a collection of the
// registry's "audio_device_buffer" source.
struct DeviceBlocks {
  bool reported = false;  // the collection gave a "stats" event
  uint32_t callbacks = 0, samples = 0;
  int level = 0;
  int duration_ms = 0;
};

inline DeviceBlocks CollectDeviceBlocks(WebrtcStatistics& registry, const std::string& direction) {
  DeviceBlocks b;
  for (const StatsEvent& e : CollectEvents(registry, "audio_device_buffer", "shared")) {
    if (e.event != "stats") continue;
    b.reported = true;
    b.callbacks = e.attributes["attr_" + direction + "_callbacks"].asUInt();
    b.samples = e.attributes["attr_" + direction + "_samples"].asUInt();
    b.level = e.attributes["attr_" + direction + "_level"].asInt();
    b.duration_ms = e.attributes["attr_duration_ms"].asInt();
  }
  return b;
}

}  // namespace vela::media
