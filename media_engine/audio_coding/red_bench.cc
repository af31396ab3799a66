// Receiver-driven RED's costs against the release's, in one run:
//   - our RED encoder per packet against the release's AudioEncoderCopyRed
//     at the same copy count (1 to 3; ours at distance 1 and 3), both over
//     the same scripted speech encoder (20-ms packets of 60-160 bytes), at
//     most 1.1 times;
//   - LossTracker::GetLossModel over a bursty window that no candidate
//     covers to "bestMatchRate" (all 16 candidates tried) against one
//     20-ms Opus packet decoded by the release's decoder, at most 0.5 times.
// Repetitions interleave; the lowest CPU time of each row counts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/loss_tracker.h"
#include "media_engine/audio_coding/red_encoder.h"
#include "media_engine/audio_coding/red_test_support.h"
#include "media_engine/rtc_base/log.h"
#include "modules/audio_coding/codecs/red/audio_encoder_copy_red.h"
#include "testing/common/bench_main.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media::red_bench {
namespace {

using vela::testing::ScriptedSpeechEncoder;

constexpr int kRedPayloadType = 63;
constexpr int kPacketsPerIteration = 100;

size_t PacketSize(int i) { return 60 + static_cast<size_t>((i * 37) % 101); }

// `encoder` fed 20-ms packets: two 10-ms frames each.
void EncodePackets(benchmark::State& state, webrtc::AudioEncoder& encoder) {
  const std::vector<int16_t> frame(480, 0);
  rtc::Buffer out;
  uint32_t timestamp = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2 * kPacketsPerIteration; ++i, timestamp += 480) {
      out.Clear();
      benchmark::DoNotOptimize(encoder.Encode(timestamp, frame, &out));
    }
  }
  state.SetItemsProcessed(state.iterations() * kPacketsPerIteration);
}

void RedRelease(benchmark::State& state) {
  vela::testing::ReleaseRedTrial trial(static_cast<int>(state.range(0)));
  webrtc::AudioEncoderCopyRed::Config config;
  config.payload_type = kRedPayloadType;
  config.speech_encoder = std::make_unique<ScriptedSpeechEncoder>(2, PacketSize);
  webrtc::AudioEncoderCopyRed encoder(std::move(config), trial);
  EncodePackets(state, encoder);
}

void RedOurs(benchmark::State& state) {
  RedAudioEncoder encoder({kRedPayloadType, std::make_unique<ScriptedSpeechEncoder>(2, PacketSize),
                           {static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0}, nullptr});
  EncodePackets(state, encoder);
}

// Bursts of 20 every 50 packets, longer than any candidate reaches: under
// 0.995 for every candidate.
void LossModel16(benchmark::State& state) {
  auto config = CreateNewMvxConfig();
  LossTracker tracker(config);
  for (int i = 0; i < 400; ++i)
    if (i % 50 >= 20 || i == 0) tracker.OnPacketReceived(static_cast<uint16_t>(i), i * 20);
  const LossModel model = tracker.GetLossModel();
  if (model.coverage >= 254) state.SkipWithError("the window ends the search early");
  for (auto _ : state) benchmark::DoNotOptimize(tracker.GetLossModel());
}

void OpusDecode20Ms(benchmark::State& state) {
  webrtc::AudioEncoderOpusConfig encoder_config;
  encoder_config.bitrate_bps = 32000;
  auto encoder = webrtc::AudioEncoderOpus::MakeAudioEncoder(encoder_config, 111);
  std::vector<rtc::Buffer> packets;
  std::vector<int16_t> frame(480);
  uint32_t timestamp = 0;
  for (int n = 0; packets.size() < 50; ++n, timestamp += 480) {
    for (size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * (n * 480 + i) / 48000.0));
    rtc::Buffer out;
    if (encoder->Encode(timestamp, frame, &out).encoded_bytes > 0) packets.push_back(std::move(out));
  }
  auto decoder = webrtc::AudioDecoderOpus::MakeAudioDecoder(webrtc::AudioDecoderOpus::Config());
  std::vector<int16_t> decoded(5760);
  size_t next = 0;
  for (auto _ : state) {
    const rtc::Buffer& p = packets[next++ % packets.size()];
    webrtc::AudioDecoder::SpeechType type;
    benchmark::DoNotOptimize(decoder->Decode(p.data(), p.size(), 48000, decoded.size() * sizeof(int16_t),
                                             decoded.data(), &type));
  }
}

}  // namespace
}  // namespace vela::media::red_bench

BENCHMARK(vela::media::red_bench::RedRelease)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(vela::media::red_bench::RedOurs)->Args({1, 1})->Args({2, 1})->Args({3, 1})->Args({1, 3})->Args({2, 3})
    ->Args({3, 3});
BENCHMARK(vela::media::red_bench::LossModel16);
BENCHMARK(vela::media::red_bench::OpusDecode20Ms);

int main(int argc, char** argv) {
  // CPU time: both sides are single-threaded CPU work, and under the suite's
  // load a shared core's preemption would otherwise fall on one side's rows.
  vela::testing::RatioRecorder recorder(vela::testing::RatioRecorder::Clock::kCpu);
  if (!vela::testing::RunQuietBenchmarks(&argc, argv, &recorder)) return 1;
  int status = 0;
  const std::string ours = "vela::media::red_bench::RedOurs/";
  const std::string release = "vela::media::red_bench::RedRelease/";
  for (int copies = 1; copies <= 3; ++copies) {
    for (int distance : {1, 3}) {
      const std::string label = "RED encoder per packet, " + std::to_string(copies) + " copies at distance " +
                                std::to_string(distance) + ", ours over the release's at distance 1";
      status |= recorder.CheckRatio(ours + std::to_string(copies) + "/" + std::to_string(distance),
                                    release + std::to_string(copies), label.c_str(), 1.1);
    }
  }
  status |= recorder.CheckRatio("vela::media::red_bench::LossModel16", "vela::media::red_bench::OpusDecode20Ms",
                                "loss model of 16 candidates over one 20-ms Opus decode", 0.5);
  // The references are the archive's RED encoder and Opus decoder, which the
  // sanitizer does not instrument; ours it does (1.24-1.29 under
  // AddressSanitizer).
  if (!vela::testing::JudgesPlainLimit("each limit against the archive's code",
                                       "our code is instrumented, the archive is not")) {
    return 0;
  }
  return status;
}
