// Cost of the statistics event log's Log per event, with one audio uplink
// routed: an event kind it ignores (an RTP packet), a packet of a routed
// received video stream, and the RTCP it reads (a sender report going out, a
// receiver report with a block about the routed SSRC coming in). Each case makes and hands over its event as the engine
// does; BM_EventOnly makes and drops the same RTP event, the part of the cost
// that is the engine's own. Checks the limits on the logging thread's CPU:
// 300 ns for an ignored kind, 1 us for a routed RTP packet. Under a
// sanitizer each event's allocation and release go through the sanitizer's
// allocator (redzones, quarantine, a stack trace each), several times the
// whole call's cost in a plain build: there the figure is the log's own
// part, the cost beyond making and dropping the same event, measured in
// pairs with it, and the limits are judged in the plain build only (they
// bound our code's own time, which the instrumentation multiplies: the
// routed packet's own part read 3.0 us under ThreadSanitizer).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "logging/rtc_event_log/events/rtc_event_rtcp_packet_incoming.h"
#include "logging/rtc_event_log/events/rtc_event_rtcp_packet_outgoing.h"
#include "logging/rtc_event_log/events/rtc_event_rtp_packet_incoming.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_event_log.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/rtp_rtcp/source/rtcp_packet/receiver_report.h"
#include "modules/rtp_rtcp/source/rtcp_packet/sender_report.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/rtp_rtcp/source/time_util.h"
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media {
namespace {

constexpr uint32_t kSsrc = 0x5151;

struct Rig {
  Rig() : config(CreateNewMvxConfig()) {
    config->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":true}})");
    source = std::make_shared<AudioEndToEndStatsSource>(&registry, config);
    source->RegisterStatsSource("20817");
    router.Add(kSsrc, source);
    rtp.SetSsrc(kSsrc);
    rtp.SetSequenceNumber(1);
    rtp.SetPayloadSize(160);
  }
  ~Rig() { source->DeregisterStatsSource(); }
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  AudioUplinkRttRouter router;
  std::shared_ptr<AudioEndToEndStatsSource> source;
  StatsRtcEventLog log{&router};
  webrtc::RtpPacketReceived rtp;
};

void BM_EventOnly(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto event = std::make_unique<webrtc::RtcEventRtpPacketIncoming>(rig.rtp);
    benchmark::DoNotOptimize(event.get());
  }
}
BENCHMARK(BM_EventOnly);

void BM_LogIgnoredRtp(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.log.Log(std::make_unique<webrtc::RtcEventRtpPacketIncoming>(rig.rtp));
}
BENCHMARK(BM_LogIgnoredRtp);

// A packet of a routed received video stream: its counters, loss and the
// stream source's hooks.
void BM_LogRoutedVideoRtp(benchmark::State& state) {
  Rig rig;
  VideoRecvStatsRouter video;
  VideoReceiverSources sources(&rig.registry, &video);
  sources.Ensure(kSsrc);
  StatsRtcEventLog log(&rig.router, StatsRtcEventLog::Clock(), &video);
  uint16_t seq = 0;
  for (auto _ : state) {
    rig.rtp.SetSequenceNumber(++seq);
    log.Log(std::make_unique<webrtc::RtcEventRtpPacketIncoming>(rig.rtp));
  }
}
BENCHMARK(BM_LogRoutedVideoRtp);

void BM_LogSenderReportOut(benchmark::State& state) {
  Rig rig;
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(kSsrc);
  uint32_t seconds = 1000;
  for (auto _ : state) {
    sr.SetNtp(webrtc::NtpTime(++seconds, 0));
    rig.log.Log(std::make_unique<webrtc::RtcEventRtcpPacketOutgoing>(sr.Build()));
  }
}
BENCHMARK(BM_LogSenderReportOut);

void BM_LogReceiverReportIn(benchmark::State& state) {
  Rig rig;
  webrtc::rtcp::SenderReport sr;
  sr.SetSenderSsrc(kSsrc);
  sr.SetNtp(webrtc::NtpTime(1000, 0));
  rig.log.Log(std::make_unique<webrtc::RtcEventRtcpPacketOutgoing>(sr.Build()));
  webrtc::rtcp::ReportBlock block;
  block.SetMediaSsrc(kSsrc);
  block.SetLastSr(webrtc::CompactNtp(webrtc::NtpTime(1000, 0)));
  webrtc::rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(1);
  rr.AddReportBlock(block);
  const rtc::Buffer packet = rr.Build();
  for (auto _ : state) rig.log.Log(std::make_unique<webrtc::RtcEventRtcpPacketIncoming>(packet));
}
BENCHMARK(BM_LogReceiverReportIn);

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  using namespace vela::media;
  using vela::testing::CheckCallCost;
  using vela::testing::MeasureCallCost;
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;
  int failed = 0;

  constexpr bool kSanitized = vela::testing::kSanitizedBuild;
  // The whole call, or under a sanitizer its cost beyond `event` (which
  // makes and drops the event `call` logs).
  auto cost = [](auto&& call, auto&& event) {
    using vela::testing::MeasureCallCostBeyond;
    return kSanitized ? MeasureCallCostBeyond(101, 2000, call, event) : MeasureCallCost(101, 2000, call);
  };
  if (kSanitized) std::printf("under a sanitizer: the log's cost beyond making and dropping the event\n");

  Rig rig;
  auto ignored = [&] { rig.log.Log(std::make_unique<webrtc::RtcEventRtpPacketIncoming>(rig.rtp)); };
  auto ignoredEvent = [&] {
    auto event = std::make_unique<webrtc::RtcEventRtpPacketIncoming>(rig.rtp);
    benchmark::DoNotOptimize(event.get());
  };
  failed |= CheckCallCost("event log, an ignored kind (RTP without a route)", cost(ignored, ignoredEvent), 300e-9);

  VideoRecvStatsRouter video;
  VideoReceiverSources sources(&rig.registry, &video);
  sources.Ensure(kSsrc);
  StatsRtcEventLog log(&rig.router, StatsRtcEventLog::Clock(), &video);
  uint16_t seq = 0;
  auto routed = [&] {
    rig.rtp.SetSequenceNumber(++seq);
    log.Log(std::make_unique<webrtc::RtcEventRtpPacketIncoming>(rig.rtp));
  };
  // The same setter without moving the sequence the log reads losses from.
  auto routedEvent = [&] {
    rig.rtp.SetSequenceNumber(seq);
    auto event = std::make_unique<webrtc::RtcEventRtpPacketIncoming>(rig.rtp);
    benchmark::DoNotOptimize(event.get());
  };
  failed |= CheckCallCost("event log, a routed video RTP packet", cost(routed, routedEvent), 1e-6);
  if (!vela::testing::JudgesPlainLimit("each limit (300 ns, 1 us)",
                                       "it bounds our code's own time, which the sanitizer multiplies"))
    return 0;
  return failed;
}
