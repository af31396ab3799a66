// Cost of the statistics wrapper around the release's jitter buffer: 100
// streams of 20 ms Opus packets (a tone, encoded once and replayed) pulled
// every 10 ms, each stream's sources routed, against the same 100 streams on
// the unwrapped NetEq. Checks its own ratio; under a sanitizer it prints the
// ratio but leaves the limit to a plain build: the wrapper is our code,
// instrumented, the NetEq both sides run is the engine archive's, which is
// not.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/rtp_headers.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/stats/stats_neteq.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"
#include "system_wrappers/include/clock.h"
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media {
namespace {

constexpr int kStreams = 100;
constexpr int kOpus = 111;
constexpr int kPackets = 50;  // one second, replayed

// A second of a 440 Hz tone as 20 ms Opus packets.
std::vector<rtc::Buffer> EncodeTone() {
  auto encoder = CreateEngineAudioEncoderFactory()->MakeAudioEncoder(
      kOpus, webrtc::SdpAudioFormat("opus", 48000, 2), absl::nullopt);
  std::vector<rtc::Buffer> packets;
  std::vector<int16_t> block(480);
  rtc::Buffer pending;
  uint32_t ts = 0;
  for (int n = 0; packets.size() < kPackets; ++n) {
    for (size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<int16_t>(3000 * std::sin(2 * 3.14159265 * 440 * (n * 480.0 + i) / 48000));
    }
    const webrtc::AudioEncoder::EncodedInfo info = encoder->Encode(ts, block, &pending);
    ts += 480;
    if (info.encoded_bytes > 0) {
      packets.emplace_back(pending.data(), pending.size());
      pending.Clear();
    }
  }
  return packets;
}

// 100 streams on one clock; Step() is 20 ms of all of them: one packet in,
// two 10 ms frames out, per stream.
class Streams {
 public:
  Streams(bool wrapped, WebrtcStatistics* registry)
      : wrapped_(wrapped), clock_(webrtc::Timestamp::Millis(1000000)), packets_(EncodeTone()) {
    if (wrapped) sources_ = std::make_unique<AudioReceiverSources>(registry);
  }
  Streams(bool wrapped, WebrtcStatistics* registry, int streams) : Streams(wrapped, registry) {
    for (int i = 0; i < streams; ++i) Add();
  }
  // One more stream, its jitter buffer made now.
  void Add() {
    webrtc::NetEq::Config config;
    config.sample_rate_hz = 48000;
    const uint32_t ssrc = (wrapped_ ? 0x10000 : 0x20000) + static_cast<uint32_t>(neteqs_.size());
    if (wrapped_) sources_->Ensure(ssrc);
    std::unique_ptr<webrtc::NetEq> neteq =
        wrapped_ ? StatsNetEqFactory().CreateNetEq(config, decoders_, &clock_)
                 : webrtc::DefaultNetEqFactory().CreateNetEq(config, decoders_, &clock_);
    neteq->SetCodecs({{kOpus, webrtc::SdpAudioFormat("opus", 48000, 2)}});
    neteqs_.push_back(std::move(neteq));
    ssrcs_.push_back(ssrc);
  }
  void Step() {
    ++seq_;
    for (size_t i = 0; i < neteqs_.size(); ++i) {
      webrtc::RTPHeader h;
      h.payloadType = kOpus;
      h.sequenceNumber = seq_;
      h.timestamp = static_cast<uint32_t>(seq_) * 960;
      h.ssrc = ssrcs_[i];
      h.headerLength = 12;
      const rtc::Buffer& p = packets_[seq_ % kPackets];
      neteqs_[i]->InsertPacket(h, rtc::ArrayView<const uint8_t>(p.data(), p.size()));
    }
    for (int pull = 0; pull < 2; ++pull) {
      for (size_t i = 0; i < neteqs_.size(); ++i) {
        bool muted = false;
        neteqs_[i]->GetAudio(&frame_, &muted);
      }
      clock_.AdvanceTimeMilliseconds(10);
    }
  }

 private:
  const bool wrapped_;
  webrtc::SimulatedClock clock_;
  const rtc::scoped_refptr<webrtc::AudioDecoderFactory> decoders_ = CreateEngineAudioDecoderFactory();
  std::vector<rtc::Buffer> packets_;
  std::unique_ptr<AudioReceiverSources> sources_;
  std::vector<std::unique_ptr<webrtc::NetEq>> neteqs_;
  std::vector<uint32_t> ssrcs_;
  webrtc::AudioFrame frame_;
  uint16_t seq_ = 0;
};

void BM_UnwrappedStreams(benchmark::State& state) {
  WebrtcStatistics registry;
  Streams streams(false, &registry, kStreams);
  for (auto _ : state) streams.Step();
}
BENCHMARK(BM_UnwrappedStreams);

void BM_WrappedStreams(benchmark::State& state) {
  WebrtcStatistics registry;
  Streams streams(true, &registry, kStreams);
  for (auto _ : state) streams.Step();
}
BENCHMARK(BM_WrappedStreams);

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;

  // A side's cost moves with where its jitter buffers landed in memory (by
  // a few per cent, the same all through one layout): the sides are made
  // afresh for each of kLayouts blocks of paired rounds, so that the median
  // of all the rounds spans several layouts instead of one. In each, the
  // two sides' jitter buffers are made in turns, so that both take their
  // memory from the heap alike.
  constexpr int kLayouts = 6;
  constexpr int kRoundsPerLayout = 26;
  static_assert(kRoundsPerLayout % 2 == 0, "a layout's rounds pair up, one of each order");
  std::vector<double> tops, bottoms;
  for (int layout = 0; layout < kLayouts; ++layout) {
    vela::media::WebrtcStatistics registry;
    vela::media::Streams wrapped(true, &registry);
    vela::media::Streams plain(false, &registry);
    for (int i = 0; i < vela::media::kStreams; ++i) {
      wrapped.Add();
      plain.Add();
    }
    // One step is 20 ms of 100 streams; a round of 10 steps is 0.2 s of
    // their audio, about 30 ms of CPU a side. Short rounds keep a pair
    // within one phase of a loaded machine.
    const size_t first = tops.size();
    vela::testing::MeasurePairs(kRoundsPerLayout, 10, [&] { wrapped.Step(); }, [&] { plain.Step(); }, tops, bottoms);
    const vela::testing::PairedRatio one = vela::testing::SummarizeOrderBalancedPairs(
        std::vector<double>(tops.begin() + first, tops.end()), std::vector<double>(bottoms.begin() + first, bottoms.end()),
        10);
    std::printf("layout %d: %.3f (quartiles %.3f-%.3f)\n", layout, one.median, one.low_quartile, one.high_quartile);
  }
  // Each ratio over two rounds, one with each side first: rounds with the
  // wrapped side first read 1-3 % lower than the others. A layout's rounds
  // are even in number, so no two layouts share a ratio.
  const vela::testing::PairedRatio ratio = vela::testing::SummarizeOrderBalancedPairs(tops, bottoms, 10);
  const int over = vela::testing::CheckPairedRatio("wrapped / unwrapped jitter buffers, 100 streams", ratio, 1.05);
  if (!vela::testing::JudgesPlainLimit("the limit of 1.05", "the wrapper is instrumented, the engine archive's NetEq is not"))
    return 0;
  return over;
}
