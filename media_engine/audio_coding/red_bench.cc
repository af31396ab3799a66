// Receiver-driven RED's costs against the release's, in one run:
//   - our RED encoder per packet against the release's AudioEncoderCopyRed
//     at the same copy count (1 to 3; ours at distance 1 and 3), both over
//     the same scripted speech encoder (20-ms packets of 60-160 bytes), at
//     most 1.1 times;
//   - LossTracker::GetLossModel over a bursty window that no candidate
//     covers to "bestMatchRate" (all 16 candidates tried) against one
//     20-ms Opus packet decoded by the release's decoder, at most 0.5 times.
// Each ratio is the median of many short pairs of rounds on the thread's CPU
// time, the two sides back to back in both orders (paired_ratio.h): a change
// of the machine's load moves both halves of a pair alike. Exits non-zero
// when a limit fails.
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
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media::red_bench {
namespace {

using vela::testing::ScriptedSpeechEncoder;

constexpr int kRedPayloadType = 63;
// Pairs of rounds and the packets of a round: about 30 us a round, so that
// a burst of another process's load falls on few pairs.
constexpr int kRounds = 400;
constexpr int kPacketsPerRound = 200;

size_t PacketSize(int i) { return 60 + static_cast<size_t>((i * 37) % 101); }

// One 20-ms packet into `encoder`: two 10-ms frames.
class PacketFeed {
 public:
  explicit PacketFeed(webrtc::AudioEncoder& encoder) : encoder_(encoder) {}
  void operator()() {
    for (int i = 0; i < 2; ++i, timestamp_ += 480) {
      out_.Clear();
      sink_ += encoder_.Encode(timestamp_, frame_, &out_).encoded_bytes;
    }
  }
  size_t sink() const { return sink_; }

 private:
  webrtc::AudioEncoder& encoder_;
  const std::vector<int16_t> frame_ = std::vector<int16_t>(480, 0);
  rtc::Buffer out_;
  uint32_t timestamp_ = 0;
  size_t sink_ = 0;
};

std::unique_ptr<webrtc::AudioEncoderCopyRed> ReleaseRed(const webrtc::FieldTrialsView& trial) {
  webrtc::AudioEncoderCopyRed::Config config;
  config.payload_type = kRedPayloadType;
  config.speech_encoder = std::make_unique<ScriptedSpeechEncoder>(2, PacketSize);
  return std::make_unique<webrtc::AudioEncoderCopyRed>(std::move(config), trial);
}

// Ours with `copies` copies at `distance` over the release's with `copies`.
int CompareRed(int copies, int distance) {
  vela::testing::ReleaseRedTrial trial(copies);
  auto release = ReleaseRed(trial);
  RedAudioEncoder ours({kRedPayloadType, std::make_unique<ScriptedSpeechEncoder>(2, PacketSize), {copies, distance, 0},
                        nullptr});
  PacketFeed ours_feed(ours), release_feed(*release);
  const vela::testing::PairedRatio ratio = vela::testing::MeasureOrderBalancedRatio(
      kRounds, kPacketsPerRound, [&] { ours_feed(); }, [&] { release_feed(); });
  if (ours_feed.sink() == 0 || release_feed.sink() == 0) {
    std::printf("RED at %d copies: an encoder gave no bytes (ours %zu, the release's %zu)\n", copies, ours_feed.sink(),
                release_feed.sink());
    return 1;
  }
  const std::string label = "RED encoder per packet, " + std::to_string(copies) + " copies at distance " +
                            std::to_string(distance) + ", ours over the release's at distance 1";
  return vela::testing::CheckPairedRatio(label.c_str(), ratio, 1.1);
}

// Bursts of 20 every 50 packets, longer than any candidate reaches: under
// 0.995 for every candidate.
int CompareLossModel() {
  auto config = CreateNewMvxConfig();
  LossTracker tracker(config);
  for (int i = 0; i < 400; ++i)
    if (i % 50 >= 20 || i == 0) tracker.OnPacketReceived(static_cast<uint16_t>(i), i * 20);
  if (tracker.GetLossModel().coverage >= 254) {
    std::printf("loss model: the window ends the search early\n");
    return 1;
  }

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
  int samples = 0, coverage = 0;
  const vela::testing::PairedRatio ratio = vela::testing::MeasureOrderBalancedRatio(
      100, 20, [&] { coverage += tracker.GetLossModel().coverage; },
      [&] {
        const rtc::Buffer& p = packets[next++ % packets.size()];
        webrtc::AudioDecoder::SpeechType type;
        samples += decoder->Decode(p.data(), p.size(), 48000, decoded.size() * sizeof(int16_t), decoded.data(), &type);
      });
  if (samples <= 0) {
    std::printf("loss model: the Opus decoder gave no samples\n");
    return 1;
  }
  return vela::testing::CheckPairedRatio("loss model of 16 candidates over one 20-ms Opus decode", ratio, 0.5);
}

}  // namespace
}  // namespace vela::media::red_bench

int main() {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  int status = 0;
  for (int copies = 1; copies <= 3; ++copies)
    for (int distance : {1, 3}) status |= vela::media::red_bench::CompareRed(copies, distance);
  status |= vela::media::red_bench::CompareLossModel();
  // The references are the archive's RED encoder and Opus decoder, which the
  // sanitizer does not instrument; ours it does (1.24-1.29 under
  // AddressSanitizer).
  if (!vela::testing::JudgesPlainLimit("each limit against the archive's code",
                                       "our code is instrumented, the archive is not")) {
    return 0;
  }
  return status;
}
