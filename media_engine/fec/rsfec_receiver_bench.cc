// The receiver's cost per packet against the release's FlexfecReceiver on
// the same media sequence: 3,000 packets of 1,000 bytes in frames of five,
// 5 % of them lost (the same ones for both), each side's own FEC at a
// similar overhead (RsFEC level 26 over groups of 16: 3 packets, 19 %;
// FlexFEC rate 50 of 255 over three frames), each FEC packet lost with the
// same chance. RS FlexFEC takes FlexFEC's rate and frames, so its row
// compares the same grouping with Reed-Solomon parity. One iteration feeds a
// fresh receiver the whole sequence; the figure is its time per packet fed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/fec/rsfec_receiver.h"
#include "media_engine/fec/rsfec_sender.h"
#include "media_engine/fec/rsflexfec_receiver.h"
#include "media_engine/fec/rsflexfec_sender.h"
#include "modules/rtp_rtcp/include/flexfec_receiver.h"
#include "modules/rtp_rtcp/include/flexfec_sender.h"

namespace vela::fec {
namespace {

constexpr uint32_t kBenchMediaSsrc = 1000;
constexpr uint32_t kBenchFecSsrc = 2000;

class CountingSink : public webrtc::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t*, size_t) override { ++recovered; }
  int64_t recovered = 0;
};

webrtc::RtpPacketToSend BenchMedia(uint16_t seq, bool marker, uint32_t timestamp) {
  webrtc::RtpPacketToSend p(nullptr, 1100);
  p.SetPayloadType(96);
  p.SetSequenceNumber(seq);
  p.SetTimestamp(timestamp);
  p.SetSsrc(kBenchMediaSsrc);
  p.SetMarker(marker);
  uint8_t* payload = p.AllocatePayload(988);
  for (size_t i = 0; i < 988; ++i) payload[i] = static_cast<uint8_t>(seq + i * 13);
  return p;
}

webrtc::RtpPacketReceived BenchReceived(const webrtc::RtpPacket& p) {
  webrtc::RtpPacketReceived r;
  r.Parse(p.data(), p.size());
  return r;
}

struct Sequence {
  std::vector<webrtc::RtpPacketReceived> ours, release, rs_flexfec;
};

const Sequence& BenchSequence() {
  static const Sequence* sequence = [] {
    auto* s = new Sequence;
    webrtc::SimulatedClock clock(1000000);
    auto config = std::make_shared<media::MvxConfig>();
    RsfecSender::Config c;
    c.clock = &clock;
    c.payload_type = 110;
    c.ssrc = kBenchFecSsrc;
    c.protected_media_ssrc = kBenchMediaSsrc;
    c.config = config;
    RsfecSender ours(c);
    RsfecProtectionParams params;
    params.fec_level = 26;
    params.max_source_packets = 16;
    ours.SetFecParameters(params, false);
    webrtc::FlexfecSender release(111, kBenchFecSsrc, kBenchMediaSsrc, "", {}, {}, nullptr, &clock);
    webrtc::FecProtectionParams flex;
    flex.fec_rate = 50;
    flex.max_fec_frames = 3;
    flex.fec_mask_type = webrtc::kFecMaskRandom;
    release.SetProtectionParameters(flex, flex);
    RsFlexfecSender rs_flexfec(112, kBenchFecSsrc, kBenchMediaSsrc, "", {}, {}, nullptr, &clock);
    rs_flexfec.SetProtectionParameters(flex, flex);
    std::mt19937 rng(7);
    std::mt19937 rs_flexfec_rng(8);  // its own FEC losses; the media losses are shared
    std::bernoulli_distribution lost(0.05);
    for (int i = 0; i < 3000; ++i) {
      const auto media = BenchMedia(static_cast<uint16_t>(i), i % 5 == 4, 3000u * (i / 5));
      if (!lost(rng)) {
        s->ours.push_back(BenchReceived(media));
        s->release.push_back(BenchReceived(media));
        s->rs_flexfec.push_back(BenchReceived(media));
      }
      ours.AddRtpPacketAndGenerateFec(media);
      for (const auto& f : ours.GetFecPackets())
        if (!lost(rng)) s->ours.push_back(BenchReceived(*f));
      release.AddPacketAndGenerateFec(media);
      for (const auto& f : release.GetFecPackets())
        if (!lost(rng)) s->release.push_back(BenchReceived(*f));
      rs_flexfec.AddPacketAndGenerateFec(media);
      for (const auto& f : rs_flexfec.GetFecPackets())
        if (!lost(rs_flexfec_rng)) s->rs_flexfec.push_back(BenchReceived(*f));
      clock.AdvanceTimeMilliseconds(i % 5 == 4 ? 33 : 0);
    }
    return s;
  }();
  return *sequence;
}

template <class MakeReceiver>
void FeedSequence(benchmark::State& state, const std::vector<webrtc::RtpPacketReceived>& packets,
                  MakeReceiver make) {
  int64_t recovered = 0;
  for (auto _ : state) {
    CountingSink sink;
    auto receiver = make(&sink);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& p : packets) receiver->OnRtpPacket(p);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count() / static_cast<double>(packets.size()));
    recovered = sink.recovered;
  }
  state.counters["packets"] = static_cast<double>(packets.size());
  state.counters["recovered"] = static_cast<double>(recovered);
}

void ReceiverOurs(benchmark::State& state) {
  webrtc::SimulatedClock clock(1000000);
  auto config = std::make_shared<media::MvxConfig>();
  FeedSequence(state, BenchSequence().ours, [&](CountingSink* sink) {
    return std::make_unique<RsfecReceiver>(&clock, kBenchFecSsrc, kBenchMediaSsrc, sink, config);
  });
}

void ReceiverRelease(benchmark::State& state) {
  webrtc::SimulatedClock clock(1000000);
  FeedSequence(state, BenchSequence().release, [&](CountingSink* sink) {
    return std::make_unique<webrtc::FlexfecReceiver>(&clock, kBenchFecSsrc, kBenchMediaSsrc, sink);
  });
}

void ReceiverRsFlexfec(benchmark::State& state) {
  webrtc::SimulatedClock clock(1000000);
  FeedSequence(state, BenchSequence().rs_flexfec, [&](CountingSink* sink) {
    return std::make_unique<RsFlexfecReceiver>(&clock, kBenchFecSsrc, kBenchMediaSsrc, sink);
  });
}

}  // namespace

void RegisterReceiverBenchmarks() {
  BenchSequence();
  // Manual time is per packet: a fixed count of whole sequences, not a
  // minimum time of them.
  benchmark::RegisterBenchmark("ReceiverPerPacket_ours", ReceiverOurs)->UseManualTime()->Iterations(20);
  benchmark::RegisterBenchmark("ReceiverPerPacket_release", ReceiverRelease)->UseManualTime()->Iterations(20);
  benchmark::RegisterBenchmark("ReceiverPerPacket_rsflexfec", ReceiverRsFlexfec)->UseManualTime()->Iterations(20);
}

}  // namespace vela::fec
