// Receiver-driven RED against the release's RED under burst loss, on a
// simulated clock: 120 s of Opus at 32 kbit/s, 20-ms packets, through one
// Gilbert-Elliott loss sequence (8 %, bursts of 3 on average) and 50 ms
// each way. Ours: our RED encoder following the requests of a
// RedReceiveControl fed every arrival (each request at the sender 50 ms
// later), into a jitter buffer of our NetEq factory. The release's:
// AudioEncoderCopyRed with as many copies at distance 1 as ours sent most,
// its primary's target set so that it sends as many bytes as ours, into the
// release's NetEq. Plain Opus beside them. Each 10 ms every receiver pulls
// audio; concealment as NetEq's lifetime statistics count it, from 10 s on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/neteq/neteq.h"
#include "api/rtp_headers.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/audio_fec_encoder.h"
#include "media_engine/audio_coding/deep_concealment_neteq.h"
#include "media_engine/audio_coding/deep_concealment_test_support.h"
#include "media_engine/audio_coding/red_encoder.h"
#include "media_engine/audio_coding/red_feedback.h"
#include "media_engine/audio_coding/red_receive_control.h"
#include "media_engine/audio_coding/red_test_support.h"
#include "media_engine/stats/stats_neteq.h"
#include "modules/audio_coding/codecs/red/audio_encoder_copy_red.h"
#include "system_wrappers/include/clock.h"
#include "system_wrappers/include/field_trial.h"
#include "testing/dplc_stub/dplc_stub_handle.h"
#include "testing/udp_relay/rtp_loss_script.h"

namespace vela::media::red_burst_cases {
namespace {

constexpr int kOpusPt = 111;
constexpr int kRedPt = 63;
constexpr int kOneWayMs = 50;
constexpr uint32_t kSsrc = 0x5eed;
constexpr int kOverheadBytes = 12 + 8 + 20 + 10;
constexpr int kOverheadBps = kOverheadBytes * 8 * 50;

// Which of `packets` the channel loses: the relay's Gilbert-Elliott chain.
std::vector<bool> GilbertElliott(int packets, double loss, double mean_burst, uint32_t seed) {
  return vela::testing::RtpLossScript::GilbertElliott(static_cast<size_t>(packets), loss, mean_burst, seed);
}

// A voice-like signal: a 170 Hz pitch with harmonics under a syllable envelope.
int16_t Voice(int64_t n) {
  const double t = double(n) / 48000;
  const double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 3.1 * t);
  double s = 0;
  for (int h = 1; h <= 6; ++h) s += std::sin(2 * M_PI * 170 * h * t + h) / h;
  return static_cast<int16_t>(6000 * envelope * s);
}

// Step `step` (10 ms) of the voice through `encoder`: the packet it made, its
// header numbered from `*seq` (counted on), or nothing while it holds audio.
struct VoicePacket {
  webrtc::AudioEncoder::EncodedInfo info;
  webrtc::RTPHeader header;
  rtc::Buffer payload;
};
std::optional<VoicePacket> EncodeVoiceStep(webrtc::AudioEncoder& encoder, int step, uint16_t* seq) {
  int16_t audio[480];
  for (int i = 0; i < 480; ++i) audio[i] = Voice(int64_t(step) * 480 + i);
  VoicePacket p;
  p.info = encoder.Encode(static_cast<uint32_t>(step * 480), audio, &p.payload);
  if (p.info.encoded_bytes == 0) return std::nullopt;
  p.header.payloadType = p.info.payload_type;
  p.header.sequenceNumber = (*seq)++;
  p.header.timestamp = p.info.encoded_timestamp;
  p.header.ssrc = kSsrc;
  p.header.headerLength = 12;
  return p;
}

std::unique_ptr<webrtc::AudioEncoder> Opus() {
  webrtc::AudioEncoderOpusConfig config;
  config.bitrate_bps = 32000;
  config.frame_size_ms = 20;
  config.fec_enabled = true;
  config.dtx_enabled = false;
  return webrtc::AudioEncoderOpus::MakeAudioEncoder(config, kOpusPt);
}

struct Figures {
  double concealed_ratio = 0;
  uint64_t payload_bytes = 0;
  double mean_delay_ms = 0;  // jitter buffer delay per emitted sample
  std::map<std::pair<int, int>, int> requests;  // (N, D) sent by the receiver, counted
  std::map<int, int> packets_by_copies;  // ours: packets sent with N copies, after the start
  std::vector<RedRequest> in_force;      // ours: the request in force at each step
};

struct Arm {
  std::unique_ptr<webrtc::AudioEncoder> encoder;
  std::unique_ptr<webrtc::NetEqFactory> factory;
  std::unique_ptr<webrtc::NetEq> neteq;
  // Ours only.
  RedAudioEncoder* ours = nullptr;
  std::shared_ptr<RedRequestSlot> slot;
  std::unique_ptr<RedReceiveControl> control;
  // The release's: the primary's target at each step, from ours' request
  // then, so that both send as many bytes.
  std::function<int(int step)> primary_kbps;
  // Each second instead of the fixed loss report: the share of the last
  // second's packets lost, as the sender's bandwidth estimate reports it.
  std::function<void(int second, double loss)> each_second;
};

// Runs `arm` for `seconds` on a simulated clock.
Figures RunArm(Arm& arm, const std::vector<bool>& lost, int seconds, int skip_seconds) {
  webrtc::SimulatedClock clock(webrtc::Timestamp::Millis(1000000));
  webrtc::NetEq::Config config;
  config.enable_muted_state = true;
  config.max_packets_in_buffer = 200;
  arm.neteq = arm.factory->CreateNetEq(config, webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(), &clock);
  arm.neteq->SetCodecs({{kOpusPt, webrtc::SdpAudioFormat("opus", 48000, 2, {{"useinbandfec", "1"}})},
                        {kRedPt, webrtc::SdpAudioFormat("red", 48000, 2)}});
  // RTP, UDP, IPv4 and the SRTP tag: the stream's targets include them.
  arm.encoder->OnReceivedOverhead(kOverheadBytes);
  arm.encoder->OnReceivedUplinkBandwidth(32000 + kOverheadBps, absl::nullopt);

  struct InFlight {
    int64_t due_ms;
    webrtc::RTPHeader header;
    rtc::Buffer payload;
  };
  std::deque<InFlight> packets;
  std::deque<std::pair<int64_t, RedFeedbackPacket>> feedback;
  Figures f;
  uint16_t seq = 1000;
  int index = 0;
  int last_primary = -1;
  int second_sent = 0, second_lost = 0;
  webrtc::NetEqLifetimeStatistics at_skip;
  const int64_t start = clock.TimeInMilliseconds();
  for (int step = 0; step < seconds * 100; ++step) {
    const int64_t now = clock.TimeInMilliseconds();
    if (step == skip_seconds * 100) at_skip = arm.neteq->GetLifetimeStatistics();
    // The sender: 10 ms of audio, a packet every second call.
    while (!feedback.empty() && feedback.front().first <= now) {
      const auto request = ReadRedRequest(feedback.front().second, 32000);
      if (request) arm.slot->Set(request->request);
      feedback.pop_front();
    }
    if (arm.ours) f.in_force.push_back(arm.ours->request_in_force());
    if (arm.primary_kbps) {
      const int kbps = arm.primary_kbps(step);
      if (kbps != last_primary) arm.encoder->OnReceivedUplinkBandwidth(kbps * 1000 + kOverheadBps, absl::nullopt);
      last_primary = kbps;
    }
    if (step % 100 == 0) {
      if (arm.each_second) {
        arm.each_second(step / 100, second_sent ? double(second_lost) / second_sent : 0);
      } else {
        arm.encoder->OnReceivedUplinkPacketLossFraction(0.08f);
      }
      second_sent = second_lost = 0;
    }
    if (auto made = EncodeVoiceStep(*arm.encoder, step, &seq)) {
      const auto& info = made->info;
      const bool drop = index < static_cast<int>(lost.size()) && lost[index];
      ++index;
      ++second_sent;
      second_lost += drop;
      if (step >= skip_seconds * 100) {
        f.payload_bytes += info.encoded_bytes;
        if (arm.ours) ++f.packets_by_copies[arm.ours->request_in_force().number];
      }
      InFlight p;
      p.due_ms = now + kOneWayMs;
      p.header = made->header;
      p.payload = std::move(made->payload);
      if (!drop) packets.push_back(std::move(p));
    }
    // The receiver.
    while (!packets.empty() && packets.front().due_ms <= now) {
      InFlight& p = packets.front();
      arm.neteq->InsertPacket(p.header, p.payload);
      if (arm.control) {
        const RedFeedbackToSend out =
            arm.control->OnPacket(kSsrc, p.header.sequenceNumber, p.header.payloadType == kRedPt, now,
                                  [] { return RedChannelReadings{2 * kOneWayMs, uint8_t{20}}; });
        if (out.request) {
          const auto r = ReadRedRequest(*out.request, 32000);
          if (r && now - start >= skip_seconds * 1000) ++f.requests[{r->request.number, r->request.offset}];
          feedback.emplace_back(now + kOneWayMs, *out.request);
        }
      }
      packets.pop_front();
    }
    webrtc::AudioFrame frame;
    bool muted = false;
    EXPECT_EQ(arm.neteq->GetAudio(&frame, &muted), webrtc::NetEq::kOK);
    clock.AdvanceTimeMilliseconds(10);
  }
  const webrtc::NetEqLifetimeStatistics end = arm.neteq->GetLifetimeStatistics();
  const uint64_t total = end.total_samples_received - at_skip.total_samples_received;
  f.concealed_ratio = total ? double(end.concealed_samples - at_skip.concealed_samples) / total : 1;
  const uint64_t emitted = end.jitter_buffer_emitted_count - at_skip.jitter_buffer_emitted_count;
  f.mean_delay_ms = emitted ? double(end.jitter_buffer_delay_ms - at_skip.jitter_buffer_delay_ms) / emitted : 0;
  return f;
}

TEST(RedBurstLossTest, OursConcealsAtMostHalfOfTheReleasesRed) {
  constexpr int kSeconds = 120;
  constexpr int kSkip = 10;
  const std::vector<bool> lost = GilbertElliott(kSeconds * 50, 0.08, 3, 44111);

  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(R"({"audioTransportConfig":{"red":true,"maxAnaBitrate":32000}})");
  Arm ours;
  ours.slot = std::make_shared<RedRequestSlot>();
  RedAudioEncoder::Config red;
  red.payload_type = kRedPt;
  red.speech_encoder = Opus();
  red.requests = ours.slot;
  auto encoder = std::make_unique<RedAudioEncoder>(std::move(red));
  ours.ours = encoder.get();
  ours.encoder = std::move(encoder);
  ours.factory = std::make_unique<StatsNetEqFactory>(std::make_unique<DeepConcealmentNetEqFactory>(config));
  ours.control = std::make_unique<RedReceiveControl>(config, config->GetAudioTransportConfig());
  const Figures o = RunArm(ours, lost, kSeconds, kSkip);
  // The copies ours sent most.
  int copies = 1, most = 0;
  for (const auto& [n, count] : o.packets_by_copies) {
    if (count > most) copies = n, most = count;
  }

  Arm release;
  webrtc::AudioEncoderCopyRed::Config copy;
  copy.payload_type = kRedPt;
  copy.speech_encoder = Opus();
  const vela::testing::ReleaseRedTrial trial(copies);
  release.encoder = std::make_unique<webrtc::AudioEncoderCopyRed>(std::move(copy), trial);
  release.factory = std::make_unique<StatsNetEqFactory>(nullptr);
  // Ours' N copies and primary P carry (N + 1) x P; the release's N' copies
  // as much with a primary of (N + 1) x P / (N' + 1).
  release.primary_kbps = [&o, copies](int step) {
    const RedRequest& r = o.in_force[step];
    return (r.bitrate_kbps > 0 ? r.bitrate_kbps : 32) * (r.number + 1) / (copies + 1);
  };
  const Figures r = RunArm(release, lost, kSeconds, kSkip);

  Arm plain;
  plain.encoder = Opus();
  plain.factory = std::make_unique<StatsNetEqFactory>(nullptr);
  const Figures p = RunArm(plain, lost, kSeconds, kSkip);

  for (const auto& [pattern, count] : o.requests)
    std::printf("request (%d, %d) sent %d times\n", pattern.first, pattern.second, count);
  for (const auto& [n, count] : o.packets_by_copies) std::printf("%d copies: %d packets\n", n, count);
  std::printf("ours: concealed %.4f, %llu bytes, delay %.1f ms\n", o.concealed_ratio,
              (unsigned long long)o.payload_bytes, o.mean_delay_ms);
  std::printf("release's (%d, 1): concealed %.4f, %llu bytes, delay %.1f ms\n", copies,
              r.concealed_ratio, (unsigned long long)r.payload_bytes, r.mean_delay_ms);
  std::printf("plain Opus: concealed %.4f, %llu bytes, delay %.1f ms\n", p.concealed_ratio,
              (unsigned long long)p.payload_bytes, p.mean_delay_ms);
  // The receiver saw the bursts: its requests past the start carry copies
  // enough for them, and the sender followed.
  int covered = 0, sent = 0;
  for (const auto& [pattern, count] : o.requests) {
    sent += count;
    if (pattern.first >= 2) covered += count;
  }
  EXPECT_GE(covered, sent * 9 / 10) << "requests with two copies or more";
  EXPECT_GE(copies, 2);
  EXPECT_NEAR(double(o.payload_bytes), double(r.payload_bytes), 0.1 * double(r.payload_bytes));
  EXPECT_LE(o.concealed_ratio, 0.5 * r.concealed_ratio);
  EXPECT_LT(r.concealed_ratio, p.concealed_ratio) << "the release's RED restores some losses";
}

// Our jitter buffer beside the release's, fed the same RED stream (two
// copies three apart): lossless it keeps the release's target delay; after a
// loss it holds for the copies, and a minimum delay given to it still holds
// when larger; 300 lossless arrivals later it is the release's again.
TEST(RedBurstLossTest, TheHoldComesWithLossesAndKeepsAGivenMinimum) {
  auto config = std::make_shared<MvxConfig>();
  webrtc::SimulatedClock clock(webrtc::Timestamp::Millis(1000000));
  webrtc::NetEq::Config neteq_config;
  neteq_config.enable_muted_state = true;
  StatsNetEqFactory ours_factory(std::make_unique<DeepConcealmentNetEqFactory>(config));
  StatsNetEqFactory release_factory(nullptr);
  std::unique_ptr<webrtc::NetEq> ours = ours_factory.CreateNetEq(
      neteq_config, webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(), &clock);
  std::unique_ptr<webrtc::NetEq> release = release_factory.CreateNetEq(
      neteq_config, webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(), &clock);
  for (webrtc::NetEq* n : {ours.get(), release.get()}) {
    n->SetCodecs({{kOpusPt, webrtc::SdpAudioFormat("opus", 48000, 2)},
                  {kRedPt, webrtc::SdpAudioFormat("red", 48000, 2)}});
  }
  auto slot = std::make_shared<RedRequestSlot>();
  slot->Set({2, 3, 0});
  RedAudioEncoder::Config red;
  red.payload_type = kRedPt;
  red.speech_encoder = Opus();
  red.requests = slot;
  RedAudioEncoder encoder(std::move(red));
  uint16_t seq = 0;
  int step = 0;
  // `ms` of the stream, `lose` packets lost at its start.
  auto run = [&](int ms, int lose) {
    for (int end = step + ms / 10; step < end; ++step) {
      if (auto made = EncodeVoiceStep(encoder, step, &seq)) {
        const webrtc::RTPHeader& header = made->header;
        const rtc::Buffer& encoded = made->payload;
        if (lose > 0) {
          --lose;
        } else {
          for (webrtc::NetEq* n : {ours.get(), release.get()}) n->InsertPacket(header, encoded);
        }
      }
      for (webrtc::NetEq* n : {ours.get(), release.get()}) {
        webrtc::AudioFrame frame;
        bool muted = false;
        ASSERT_EQ(n->GetAudio(&frame, &muted), webrtc::NetEq::kOK);
      }
      clock.AdvanceTimeMilliseconds(10);
    }
  };
  run(3000, 0);
  EXPECT_EQ(ours->TargetDelayMs(), release->TargetDelayMs()) << "lossless";
  run(1000, 4);
  const int held = ours->TargetDelayMs();
  EXPECT_GE(held, 6 * 20 + 20) << "four lost: the second copy, 120 ms late, and a packet";
  EXPECT_GT(held, release->TargetDelayMs());
  EXPECT_FALSE(ours->SetMinimumDelay(-1));
  ASSERT_TRUE(ours->SetMinimumDelay(300));
  // One copy from here: the hold shrinks to 3 packets and a packet, below
  // the given minimum, which stays.
  slot->Set({1, 3, 0});
  run(500, 0);
  EXPECT_GE(ours->TargetDelayMs(), 300);
  ASSERT_TRUE(ours->SetMinimumDelay(0));
  run(500, 0);
  EXPECT_LT(ours->TargetDelayMs(), held);
  EXPECT_GE(ours->TargetDelayMs(), 3 * 20 + 20);
  run(6000, 0);
  EXPECT_EQ(ours->TargetDelayMs(), release->TargetDelayMs()) << "300 lossless arrivals on";
}

// The hold's promise on a steady stream: a copy that arrives within the
// hold is played, never concealed. Each pattern's RED stream at 50 ms one
// way, lossless for 10 s (the buffer settles at its own delay), then losing
// 1 % of its packets, one in 50 to 150 (the loss memory never lapses, no
// copy a loss needs is lost); the packet that carries a loss's first copy
// arrives half a packet late, so that copy comes D packets and 10 ms after
// the lost packet, within the hold of D packets and one. Our jitter buffer
// with the release's expand and with the deep one, deciding on its filtered
// buffer level and on its playout delay (the engine's field trial); from
// 15 s on nothing is concealed, wherever in its band time stretching leaves
// the delay.
TEST(RedBurstLossTest, ACopyAsLateAsTheHoldAllowsIsPlayed) {
  struct Case {
    const char* name;
    RedRequest request;
    int hold_ms;  // one lost packet's
    bool deep;
  } cases[] = {
      {"N 1 D 3", {1, 3, 0}, 3 * 20 + 20, false},
      {"N 1 D 3, deep concealment", {1, 3, 0}, 3 * 20 + 20, true},
      {"N 2 D 2", {2, 2, 0}, 2 * 20 + 20, false},
      {"N 2 D 2, deep concealment", {2, 2, 0}, 2 * 20 + 20, true},
      {"N 1 D 5", {1, 5, 0}, 5 * 20 + 20, false},
      {"N 3 D 5, deep concealment", {3, 5, 0}, 5 * 20 + 20, true},
  };
  constexpr int kSeconds = 50;
  constexpr int kLossFromSeconds = 10;
  constexpr int kSettleSeconds = 15;
  constexpr int kCarrierLateMs = 10;
  // The process's trials again after each row, also one that fails.
  struct Trials {
    explicit Trials(const char* trials) : previous(webrtc::field_trial::GetFieldTrialString()) {
      webrtc::field_trial::InitFieldTrialsFromString(trials);
    }
    ~Trials() { webrtc::field_trial::InitFieldTrialsFromString(previous); }
    const char* const previous;
  };
  struct Decision {
    const char* name;
    const char* trials;
  } decisions[] = {
      {"filtered buffer level", ""},
      {"playout delay", "WebRTC-Audio-NetEqDecisionLogicConfig/enable_stable_playout_delay:true/"},
  };
  for (const Decision& decision : decisions) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(decision.name);
      const Trials trials(decision.trials);
      vela::test::DplcStubHandle stub(test::kDplcStub);
      ASSERT_NE(stub.state(), nullptr);
      auto config = c.deep ? test::DplcConfig(R"({"enable":true})", test::kDplcStub) : std::make_shared<MvxConfig>();
      webrtc::SimulatedClock clock(webrtc::Timestamp::Millis(1000000));
      webrtc::NetEq::Config neteq_config;
      neteq_config.enable_muted_state = true;
      StatsNetEqFactory factory(std::make_unique<DeepConcealmentNetEqFactory>(config));
      std::unique_ptr<webrtc::NetEq> neteq =
          factory.CreateNetEq(neteq_config, webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(), &clock);
      neteq->SetCodecs({{kOpusPt, webrtc::SdpAudioFormat("opus", 48000, 2)},
                        {kRedPt, webrtc::SdpAudioFormat("red", 48000, 2)}});
      auto slot = std::make_shared<RedRequestSlot>();
      slot->Set(c.request);
      RedAudioEncoder::Config red;
      red.payload_type = kRedPt;
      red.speech_encoder = Opus();
      red.requests = slot;
      RedAudioEncoder encoder(std::move(red));

      std::mt19937 rng(44112);
      std::uniform_int_distribution<int> next_loss(50, 150);
      int until_loss = next_loss(rng);
      int lost_after_settle = 0;
      int late_carrier = -1;  // the sequence number of the next loss's first copy
      std::deque<std::pair<int64_t, std::pair<webrtc::RTPHeader, rtc::Buffer>>> in_flight;
      uint16_t seq = 0;
      webrtc::NetEqLifetimeStatistics at_settle;
      int min_target_ms = 1 << 30;
      for (int step = 0; step < kSeconds * 100; ++step) {
        const int64_t now = clock.TimeInMilliseconds();
        const bool settled = step >= kSettleSeconds * 100;
        if (step == kSettleSeconds * 100) at_settle = neteq->GetLifetimeStatistics();
        if (auto made = EncodeVoiceStep(encoder, step, &seq)) {
          const webrtc::RTPHeader& header = made->header;
          rtc::Buffer& encoded = made->payload;
          if (step >= kLossFromSeconds * 100 && --until_loss == 0) {
            until_loss = next_loss(rng);
            lost_after_settle += settled;
            late_carrier = static_cast<uint16_t>(header.sequenceNumber + c.request.offset);
          } else {
            const int late = header.sequenceNumber == late_carrier ? kCarrierLateMs : 0;
            in_flight.emplace_back(now + kOneWayMs + late, std::make_pair(header, std::move(encoded)));
          }
        }
        while (!in_flight.empty() && in_flight.front().first <= now) {
          ASSERT_EQ(neteq->InsertPacket(in_flight.front().second.first, in_flight.front().second.second), 0);
          in_flight.pop_front();
        }
        webrtc::AudioFrame frame;
        bool muted = false;
        ASSERT_EQ(neteq->GetAudio(&frame, &muted), webrtc::NetEq::kOK);
        if (settled) min_target_ms = std::min(min_target_ms, neteq->TargetDelayMs());
        clock.AdvanceTimeMilliseconds(10);
      }
      const webrtc::NetEqLifetimeStatistics end = neteq->GetLifetimeStatistics();
      const uint64_t emitted = end.jitter_buffer_emitted_count - at_settle.jitter_buffer_emitted_count;
      const uint64_t concealed = end.concealed_samples - at_settle.concealed_samples;
      std::printf("%s, %s: %d lost, concealed %llu samples, target >= %d ms, delay %.1f ms\n", c.name,
                  decision.name, lost_after_settle, (unsigned long long)concealed, min_target_ms,
                  emitted ? double(end.jitter_buffer_delay_ms - at_settle.jitter_buffer_delay_ms) / emitted : 0.0);
      EXPECT_GE(lost_after_settle, (kSeconds - kSettleSeconds) * 50 / 150);
      EXPECT_GE(min_target_ms, c.hold_ms) << "the hold stays on";
      EXPECT_EQ(concealed, 0u);
      EXPECT_EQ(end.concealment_events - at_settle.concealment_events, 0u);
    }
  }
}

// Under send-side bandwidth estimation ("sendSideBwe") no receiver asks: the
// audio FEC controller on the speech encoder sets our RED encoder's depth
// from the loss the sender's estimate reports each second (target 128
// kbit/s, round trip 100 ms, the encoder's range 6-32 kbit/s). With
// "extendInbandFec" off (in-band level 1) 8 % loss in bursts of 3 makes
// groups of 3-4 and so two copies; 120 s of it, then 60 s without loss.
// Against plain Opus over the same loss sequence, from 10 s to 120 s.
TEST(RedBurstLossTest, UnderSendSideBweTheFecControllerSetsTheDepth) {
  constexpr int kLossySeconds = 120;
  constexpr int kSeconds = kLossySeconds + 60;
  constexpr int kSkip = 10;
  std::vector<bool> lost = GilbertElliott(kLossySeconds * 50, 0.08, 3, 44113);
  lost.resize(kSeconds * 50, false);
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(R"({"audioTransportConfig":{"red":true,"sendSideBwe":true,"extendInbandFec":false}})");
  webrtc::SimulatedClock fec_clock(webrtc::Timestamp::Millis(1000000));

  Arm ours;
  ours.slot = std::make_shared<RedRequestSlot>();
  AudioFecEncoder::Config fec;
  fec.speech_encoder = Opus();
  fec.config = config;
  fec.clock = &fec_clock;
  fec.inband_fec = true;
  fec.min_bitrate_bps = 6000;
  fec.max_bitrate_bps = 32000;
  auto fec_encoder = std::make_unique<AudioFecEncoder>(std::move(fec));
  AudioFecEncoder* controlled = fec_encoder.get();
  controlled->AttachRed(ours.slot, 3);
  RedAudioEncoder::Config red;
  red.payload_type = kRedPt;
  red.speech_encoder = std::move(fec_encoder);
  red.requests = ours.slot;
  auto encoder = std::make_unique<RedAudioEncoder>(std::move(red));
  ours.ours = encoder.get();
  ours.encoder = std::move(encoder);
  ours.factory = std::make_unique<StatsNetEqFactory>(std::make_unique<DeepConcealmentNetEqFactory>(config));
  std::vector<int> depth_by_second;
  ours.each_second = [&](int second, double loss) {
    if (second > 0) fec_clock.AdvanceTimeMilliseconds(1000);
    webrtc::BitrateAllocationUpdate update;
    update.target_bitrate = webrtc::DataRate::BitsPerSec(128000);
    update.packet_loss_ratio = loss;
    update.round_trip_time = webrtc::TimeDelta::Millis(2 * kOneWayMs);
    update.bwe_period = webrtc::TimeDelta::Millis(3000);
    ours.ours->OnReceivedUplinkAllocation(update);
    depth_by_second.push_back(controlled->red_depth());
  };
  // Only the losses up to 120 s count: the run's figures end there.
  const Figures o = RunArm(ours, lost, kLossySeconds, kSkip);
  std::vector<int> lossy_depths = depth_by_second;
  ours.neteq.reset();
  // The 60 s after: the same chain, its controller fed no loss.
  const std::vector<bool> none(60 * 50, false);
  depth_by_second.clear();
  RunArm(ours, none, 60, 0);

  Arm plain;
  plain.encoder = Opus();
  plain.factory = std::make_unique<StatsNetEqFactory>(nullptr);
  const Figures p = RunArm(plain, lost, kLossySeconds, kSkip);

  int two_or_more = 0;
  for (size_t s = kSkip; s < lossy_depths.size(); ++s) two_or_more += lossy_depths[s] >= 2;
  int back_at = -1;
  for (size_t s = 0; s < depth_by_second.size() && back_at < 0; ++s)
    if (depth_by_second[s] == 1) back_at = static_cast<int>(s);
  std::printf("sendSideBwe: depth 2 or more %d of %d s, back to 1 %d s after the loss; concealed %.4f against "
              "%.4f without RED, delay %.1f against %.1f ms\n",
              two_or_more, int(lossy_depths.size()) - kSkip, back_at, o.concealed_ratio, p.concealed_ratio,
              o.mean_delay_ms, p.mean_delay_ms);
  EXPECT_GE(two_or_more, (int(lossy_depths.size()) - kSkip) * 9 / 10) << "the controller's groups set the depth";
  EXPECT_LE(o.concealed_ratio, 0.5 * p.concealed_ratio);
  ASSERT_GE(back_at, 0) << "still " << depth_by_second.back() << " copies 60 s after the loss";
  EXPECT_LE(back_at, 60);
}

}  // namespace
}  // namespace vela::media::red_burst_cases
