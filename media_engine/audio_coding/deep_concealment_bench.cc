// The deep concealment's cost in NetEq: one GetAudio (10 ms, a 20-ms Opus
// packet inserted every other call, 2 of every 25 lost) through
// DeepConcealmentNetEqFactory with the stub library, whose calls do next to
// nothing, against the release's NetEq on the same stream, interleaved in
// one run; at most 1.1 times.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/rtp_headers.h"
#include "media_engine/audio_coding/deep_concealment_neteq.h"
#include "media_engine/audio_coding/deep_concealment_test_support.h"
#include "media_engine/rtc_base/log.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"
#include "testing/common/bench_main.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/sanitized_build.h"
#include "testing/dplc_stub/dplc_stub_handle.h"

namespace vela::media::deep_bench {
namespace {

const std::vector<test::TestPacket>& Second() {
  static const std::vector<test::TestPacket> packets = test::OpusTone(20, 1000);
  return packets;
}

void PullThrough(benchmark::State& state, webrtc::NetEqFactory& factory) {
  webrtc::SimulatedClock clock(webrtc::Timestamp::Millis(1000000));
  webrtc::NetEq::Config config;
  std::unique_ptr<webrtc::NetEq> neteq = factory.CreateNetEq(config, test::RecordingDecoderFactory(nullptr), &clock);
  neteq->SetCodecs({{test::kOpusPayloadType, webrtc::SdpAudioFormat("opus", 48000, 2)}});
  const std::vector<test::TestPacket>& second = Second();
  webrtc::AudioFrame frame;
  uint32_t seq = 0;
  int64_t tick = 0;
  for (auto _ : state) {
    if (tick++ % 2 == 0) {
      const test::TestPacket& p = second[seq % second.size()];
      if (seq % 25 != 7 && seq % 25 != 19) {
        webrtc::RTPHeader header;
        header.payloadType = test::kOpusPayloadType;
        header.sequenceNumber = uint16_t(seq);
        header.timestamp = seq * 960;
        header.ssrc = 0x5eed;
        neteq->InsertPacket(header, p.payload);
      }
      ++seq;
    }
    bool muted = false;
    benchmark::DoNotOptimize(neteq->GetAudio(&frame, &muted));
    clock.AdvanceTimeMilliseconds(10);
  }
}

void NetEqRelease(benchmark::State& state) {
  webrtc::DefaultNetEqFactory factory;
  PullThrough(state, factory);
}

void NetEqDeep(benchmark::State& state) {
  vela::test::DplcStubHandle held(test::kDplcStub);
  DeepConcealmentNetEqFactory factory(test::DplcConfig(R"({"enable":true})", test::kDplcStub));
  PullThrough(state, factory);
  // Over a second of calls the losses must have gone through the library.
  if (state.iterations() >= 100 && held.state() && held.state()->expands + held.state()->expand_firsts == 0)
    state.SkipWithError("the library concealed nothing");
}

}  // namespace
}  // namespace vela::media::deep_bench

BENCHMARK(vela::media::deep_bench::NetEqRelease);
BENCHMARK(vela::media::deep_bench::NetEqDeep);

int main(int argc, char** argv) {
  // CPU time: both sides are single-threaded CPU work.
  vela::testing::RatioRecorder recorder(vela::testing::RatioRecorder::Clock::kCpu);
  if (!vela::testing::RunQuietBenchmarks(&argc, argv, &recorder)) return 1;
  const int status = recorder.CheckRatio("vela::media::deep_bench::NetEqDeep", "vela::media::deep_bench::NetEqRelease",
                                         "NetEq GetAudio per 10 ms, deep concealment (stub library) over the release's",
                                         1.1);
  // The reference is the archive's NetEq, which the sanitizer does not
  // instrument; our expand and hooks it does.
  if (!vela::testing::JudgesPlainLimit("the limit against the archive's NetEq",
                                       "our code is instrumented, the archive is not")) {
    return 0;
  }
  return status;
}
