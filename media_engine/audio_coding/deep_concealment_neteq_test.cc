#include "media_engine/audio_coding/deep_concealment_neteq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "media_engine/audio_coding/deep_concealment_test_support.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_neteq.h"
#include "system_wrappers/include/field_trial.h"
#include "testing/dplc_stub/dplc_stub_handle.h"

namespace vela::media {
namespace {

using test::Pulled;
using test::Receiver;
using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;

using test::DplcConfig;
using test::kDplcStub;
using test::kDplcStubWithoutLogLevel;

constexpr int kSteps = 300;  // 3 s of 10-ms pulls
// Single losses, bursts of 2 and 3, and one of 600 ms.
const std::set<uint16_t> kLost = {20, 45, 46, 70, 71, 72, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
                                  111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
                                  128, 129};
constexpr int kBursts = 4;

// Samples in runs of at least 8 marks: the stub's concealment, which a
// decoded tone never holds that long.
size_t MarkedSamples(const Pulled& p) {
  size_t marked = 0, run = 0;
  for (size_t i = 0; i <= p.samples.size(); ++i) {
    if (i < p.samples.size() && p.samples[i] == kDplcStubMark) {
      ++run;
      continue;
    }
    if (run >= 8) marked += run;
    run = 0;
  }
  return marked;
}

// The recorded frames, in order, are the decoders' output cut in 10 ms.
void ExpectEveryDecodedFrameOnce(const DplcStubState& stub, const std::vector<int16_t>& decoded,
                                 const std::string& name) {
  ASSERT_EQ(decoded.size() % kDplcFrameSamples, 0u) << name;
  const size_t frames = decoded.size() / kDplcFrameSamples;
  ASSERT_GT(frames, 0u) << name;
  ASSERT_LE(frames, size_t(kDplcStubFrames)) << name;
  ASSERT_EQ(size_t(stub.frame_count), frames) << name;
  for (size_t f = 0; f < frames; ++f) {
    ASSERT_TRUE(std::equal(decoded.begin() + f * kDplcFrameSamples, decoded.begin() + (f + 1) * kDplcFrameSamples,
                           stub.frames[f]))
        << name << ": frame " << f << " of " << frames;
  }
}

TEST(DeepConcealmentNetEqTest, ConcealsFeedsAndMergesThroughTheLibrary) {
  const std::vector<test::TestPacket> packets = test::OpusTone(20, kSteps * 10);
  struct Case {
    const char* name;
    const char* dplc;
    int merges;  // through the library's Merge
  } cases[] = {
      {"plain", R"({"enable":true})", 0},
      {"high-frequency option", R"({"enable":true,"enHfOpt":true})", kBursts},
  };
  for (const Case& c : cases) {
    vela::test::DplcStubHandle held(kDplcStub);
    ASSERT_NE(held.state(), nullptr);
    Receiver ours(std::make_unique<DeepConcealmentNetEqFactory>(DplcConfig(c.dplc, kDplcStub)), false, "opus");
    Receiver release(nullptr, false, "opus");
    const std::vector<Pulled> a = ours.PullAll(packets, kLost, kSteps);
    const std::vector<Pulled> b = release.PullAll(packets, kLost, kSteps);

    // Concealment is the library's: every loss episode after the first
    // packet carries the mark, the release's output never does.
    int episodes = 0;
    size_t marked = 0;
    bool in_episode = false, episode_marked = false;
    for (size_t i = 2; i < a.size(); ++i) {
      marked += MarkedSamples(a[i]);
      EXPECT_EQ(MarkedSamples(b[i]), 0u) << c.name << " release frame " << i;
      const bool concealed = a[i].speech_type == webrtc::AudioFrame::kPLC;
      if (concealed && !in_episode) ++episodes;
      if (concealed) episode_marked = episode_marked || MarkedSamples(a[i]) > 0 || (i + 1 < a.size() && MarkedSamples(a[i + 1]) > 0);
      if (!concealed && in_episode) {
        EXPECT_TRUE(episode_marked) << c.name << " episode ending at frame " << i;
        episode_marked = false;
      }
      in_episode = concealed;
    }
    EXPECT_EQ(episodes, kBursts) << c.name;
    EXPECT_EQ(held.state()->expand_firsts, kBursts) << c.name;
    // Each concealment block the library wrote reaches the output.
    EXPECT_GE(marked, size_t(held.state()->expands) * kDplcFrameSamples) << c.name;

    ExpectEveryDecodedFrameOnce(*held.state(), ours.decoded, c.name);
    EXPECT_EQ(held.state()->merges, c.merges) << c.name;
    if (c.merges) {
      for (int f = 0; f < std::min(held.state()->frame_count, kDplcStubFrames); ++f) {
        // A merge is the first decoded frame after each loss.
        if (held.state()->frame_kind[f] == 'm') {
          EXPECT_GT(f, 0) << c.name;
        }
      }
    }

    // The statistics wrapper and NetEq's own counters keep counting.
    const webrtc::NetEqLifetimeStatistics la = ours.neteq->GetLifetimeStatistics();
    const webrtc::NetEqLifetimeStatistics lb = release.neteq->GetLifetimeStatistics();
    EXPECT_EQ(la.total_samples_received, lb.total_samples_received) << c.name;
    // Both count the bursts (and the release an extra event where its
    // shorter overlap runs dry first).
    EXPECT_GE(la.concealment_events, uint64_t(kBursts)) << c.name;
    EXPECT_GE(la.concealed_samples, uint64_t(held.state()->expands + held.state()->expand_firsts) * 480) << c.name;
    auto* stats = dynamic_cast<StatsNetEq*>(ours.neteq.get());
    ASSERT_NE(stats, nullptr);
    AudioDecodingStatistics decoding;
    stats->GetDecodingStatistics(&decoding);
    EXPECT_EQ(decoding.calls_to_neteq, kSteps) << c.name;
    EXPECT_GT(decoding.decoded_plc, int(kLost.size())) << c.name;
    EXPECT_GT(decoding.decoded_normal, kSteps - 2 * int(kLost.size()) - 20) << c.name;
  }
}

// Every cause that keeps the library out leaves a jitter buffer that plays
// exactly as the release's; the time monitor degrades at its 20th timed
// call, and nothing reaches the library after.
TEST(DeepConcealmentNetEqTest, DegradedJitterBuffersPlayAsTheReleases) {
  const std::vector<test::TestPacket> opus = test::OpusTone(20, kSteps * 10);
  const std::vector<test::TestPacket> l16 = test::L16Tone16k(kSteps * 10);
  const std::string stub = kDplcStub;
  struct Case {
    const char* name;
    std::string dplc;
    std::string folder;
    int DplcStubState::*knob;
    bool l16;
    int plc_mode;
    bool degrades;  // false: the deep concealment stays on
  } cases[] = {
      {"library missing", R"({"enable":true})", "/nonexistent", nullptr, false, 0, true},
      {"SetLogLevel missing", R"({"enable":true})", kDplcStubWithoutLogLevel, nullptr, false, 0, true},
      {"CreateDPLC null", R"({"enable":true})", stub, &DplcStubState::create_null, false, 0, true},
      {"Init failing", R"({"enable":true})", stub, &DplcStubState::fail_init, false, 0, true},
      {"enCheckVI with x86VI 0", R"({"enable":true,"enCheckVI":true,"x86VI":0})", stub, nullptr, false, 0, true},
      {"16 kHz stream", R"({"enable":true})", stub, nullptr, true, 0, true},
      {"music mode 2 with enMusicmc", R"({"enable":true,"enMusicmc":true})", stub, nullptr, false, 2, true},
      {"concealment off", R"({"enable":false})", stub, nullptr, false, 0, true},
      {"music mode 3 with enMusicmc", R"({"enable":true,"enMusicmc":true})", stub, nullptr, false, 3, false},
      {"music mode 2 without enMusicmc", R"({"enable":true})", stub, nullptr, false, 2, false},
  };
  for (const Case& c : cases) {
    vela::test::DplcStubHandle held(stub);
    ASSERT_NE(held.state(), nullptr);
    if (c.knob) held.state()->*c.knob = 1;
    auto factory = std::make_unique<DeepConcealmentNetEqFactory>(DplcConfig(c.dplc, c.folder));
    factory->SetAudioNeteqProcessConfig({c.plc_mode, false, ""});
    Receiver ours(std::move(factory), false, c.l16 ? "L16" : "opus");
    Receiver release(nullptr, false, c.l16 ? "L16" : "opus");
    const std::vector<test::TestPacket>& packets = c.l16 ? l16 : opus;
    const std::vector<Pulled> a = ours.PullAll(packets, kLost, kSteps);
    const std::vector<Pulled> b = release.PullAll(packets, kLost, kSteps);
    const int library_calls = held.state()->expands + held.state()->expand_firsts + held.state()->updates;
    if (!c.degrades) {
      EXPECT_GT(library_calls, 0) << c.name;
      EXPECT_NE(a, b) << c.name;
      continue;
    }
    EXPECT_EQ(library_calls, 0) << c.name;
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << c.name << ": frame " << i;
    EXPECT_EQ(ours.neteq->GetLifetimeStatistics().concealed_samples,
              release.neteq->GetLifetimeStatistics().concealed_samples)
        << c.name;
  }
}

TEST(DeepConcealmentNetEqTest, SlowLibraryDegradesAtTheTwentiethTimedCall) {
  const std::vector<test::TestPacket> packets = test::OpusTone(20, kSteps * 10);
  vela::test::DplcStubHandle held(kDplcStub);
  ASSERT_NE(held.state(), nullptr);
  held.state()->sleep_us = 5000;
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
  Receiver ours(std::make_unique<DeepConcealmentNetEqFactory>(
                    DplcConfig(R"({"enable":true,"enHfOpt":true,"enableNeteqTimeMonitor":2})", kDplcStub)),
                false, "opus");
  auto timed_calls = [&] { return held.state()->expands + held.state()->expand_firsts + held.state()->merges; };
  size_t next = 0;
  int degraded_at = -1, normal_run = 0;
  for (int step = 0; step < kSteps; ++step) {
    const Pulled p = ours.Step(packets, &next, step * 10, kLost);
    if (degraded_at < 0 && held.state()->destroys == 1) {
      degraded_at = step;
      EXPECT_EQ(timed_calls(), 20);
    }
    // Once decoding resumed after the degrade, the mark is gone for good
    // (the release's expand may repeat history that still held it).
    normal_run = p.speech_type == webrtc::AudioFrame::kNormalSpeech ? normal_run + 1 : 0;
    if (degraded_at >= 0 && normal_run > 2) {
      EXPECT_EQ(MarkedSamples(p), 0u) << "frame " << step;
    }
  }
  EXPECT_GE(degraded_at, 0);
  EXPECT_EQ(timed_calls(), 20);
  EXPECT_EQ(sink.LinesContaining("High time spent plc is detected").size(), 1u);
}

// With NetEq's muted state on, a long loss is muted from the 15th deep
// concealment block on, and the first block of a loss never is.
TEST(DeepConcealmentNetEqTest, MutedFromTheFifteenthConcealment) {
  const std::vector<test::TestPacket> packets = test::OpusTone(20, kSteps * 10);
  vela::test::DplcStubHandle held(kDplcStub);
  ASSERT_NE(held.state(), nullptr);
  Receiver ours(std::make_unique<DeepConcealmentNetEqFactory>(DplcConfig(R"({"enable":true})", kDplcStub)), true,
                "opus");
  size_t next = 0;
  int episode_start_calls = 0, muted_frames = 0, episodes = 0;
  bool in_episode = false;
  for (int step = 0; step < kSteps; ++step) {
    const int calls_before = held.state()->expands + held.state()->expand_firsts;
    const int firsts_before = held.state()->expand_firsts;
    const Pulled p = ours.Step(packets, &next, step * 10, kLost);
    if (held.state()->expand_firsts > firsts_before) {
      // A new concealment after a reset: never muted on its first block.
      episode_start_calls = calls_before;
      in_episode = true;
      ++episodes;
      EXPECT_FALSE(p.muted) << "frame " << step;
      continue;
    }
    if (!in_episode) {
      EXPECT_FALSE(p.muted) << "frame " << step;
      continue;
    }
    if (p.speech_type == webrtc::AudioFrame::kNormalSpeech && !p.muted) in_episode = false;
    // Muted is asked before this pull's concealment.
    const int blocks = calls_before - episode_start_calls;
    if (p.muted) ++muted_frames;
    if (in_episode) {
      EXPECT_EQ(p.muted, blocks >= 15) << "frame " << step << " after " << blocks << " blocks";
    }
  }
  EXPECT_EQ(episodes, kBursts);
  EXPECT_GT(muted_frames, 5);
}

// Opus packets of every length this archive decodes, with losses: the
// library sees whole 10-ms frames only, every decoded sample once, in order
// (blocks of up to 120 ms, 5760 samples, fit the buffers).
TEST(DeepConcealmentNetEqTest, EveryOpusPacketLengthFeedsWholeFramesOnce) {
  for (int frame_ms : {10, 20, 40, 60, 80, 100, 120}) {
    const std::vector<test::TestPacket> packets = test::OpusTone(frame_ms, kSteps * 10);
    // A single loss and a burst of two, a third and two thirds in.
    const uint16_t n = uint16_t(packets.size());
    const std::set<uint16_t> lost = {uint16_t(n / 3), uint16_t(2 * n / 3), uint16_t(2 * n / 3 + 1)};
    for (const char* dplc : {R"({"enable":true})", R"({"enable":true,"enHfOpt":true})"}) {
      const std::string name = std::to_string(frame_ms) + " ms " + dplc;
      vela::test::DplcStubHandle held(kDplcStub);
      ASSERT_NE(held.state(), nullptr);
      Receiver ours(std::make_unique<DeepConcealmentNetEqFactory>(DplcConfig(dplc, kDplcStub)), false, "opus");
      const std::vector<Pulled> out = ours.PullAll(packets, lost, kSteps - 13);
      ASSERT_GT(ours.decoded.size(), size_t(kSteps / 2) * kDplcFrameSamples) << name;
      ExpectEveryDecodedFrameOnce(*held.state(), ours.decoded, name);
      EXPECT_EQ(held.state()->expand_firsts, 2) << name;
      if (std::string(dplc).find("enHfOpt") != std::string::npos) {
        EXPECT_EQ(held.state()->merges, 2) << name;
      }
      size_t marked = 0;
      for (const Pulled& p : out) marked += MarkedSamples(p);
      EXPECT_GE(marked, size_t(held.state()->expands) * kDplcFrameSamples) << name;
    }
  }
}

// The engine's trials: its jitter buffers decide on the stable playout
// delay (sdk/base/factory's kBaseFieldTrial).
constexpr char kStablePlayoutTrial[] = "WebRTC-Audio-NetEqDecisionLogicConfig/enable_stable_playout_delay:true/";

class ScopedTrials {
 public:
  explicit ScopedTrials(const char* trials) : previous_(webrtc::field_trial::GetFieldTrialString()) {
    webrtc::field_trial::InitFieldTrialsFromString(trials);
  }
  ~ScopedTrials() { webrtc::field_trial::InitFieldTrialsFromString(previous_); }

 private:
  const char* const previous_;
};

// A jitter buffer's delay on a stream of 20-ms Opus packets of a tone over
// 12 s: each packet due `phase_ms` after a pull and up to `jitter_ms` later
// (seeded), the playout pulling 10 ms every 10 ms from `first_pull_ms` on
// (the packets before wait, as a receive stream's first packets wait for
// its playout to start). Of the last 5 s: the delay per emitted sample, the
// target at the end and the samples concealed. `factory` null: the
// release's NetEq.
struct HeldDelay {
  double delay_ms = 0;
  int target_ms = 0;
  uint64_t concealed = 0;
};
HeldDelay HeldDelayOf(std::unique_ptr<webrtc::NetEqFactory> factory, const std::vector<test::TestPacket>& packets,
                      int phase_ms, int jitter_ms, int first_pull_ms) {
  constexpr int kRunMs = 12000;
  constexpr int kWindowFromMs = 7000;
  Receiver receiver(std::move(factory), false, "opus");
  std::mt19937 random(7);
  std::uniform_int_distribution<int> late(0, jitter_ms);
  std::vector<int> due(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) due[i] = packets[i].send_ms + phase_ms + late(random);
  webrtc::NetEqLifetimeStatistics at_window;
  size_t next = 0;
  for (int ms = 0; ms < kRunMs; ++ms) {
    for (; next < packets.size() && due[next] <= ms; ++next) {
      webrtc::RTPHeader header;
      header.payloadType = test::kOpusPayloadType;
      header.sequenceNumber = packets[next].seq;
      header.timestamp = packets[next].timestamp;
      header.ssrc = 0x5eed;
      header.headerLength = 12;
      EXPECT_EQ(receiver.neteq->InsertPacket(header, packets[next].payload), webrtc::NetEq::kOK);
    }
    if (ms % 10 == 0 && ms >= first_pull_ms) {
      webrtc::AudioFrame frame;
      bool muted = false;
      EXPECT_EQ(receiver.neteq->GetAudio(&frame, &muted), webrtc::NetEq::kOK);
      if (ms == kWindowFromMs) at_window = receiver.neteq->GetLifetimeStatistics();
    }
    receiver.clock.AdvanceTimeMilliseconds(1);
  }
  const webrtc::NetEqLifetimeStatistics end = receiver.neteq->GetLifetimeStatistics();
  HeldDelay held;
  held.delay_ms = static_cast<double>(end.jitter_buffer_delay_ms - at_window.jitter_buffer_delay_ms) /
                  static_cast<double>(end.jitter_buffer_emitted_count - at_window.jitter_buffer_emitted_count);
  held.target_ms = receiver.neteq->TargetDelayMs();
  held.concealed = end.concealed_samples - at_window.concealed_samples;
  return held;
}

// Under the engine's trials the release's decision accelerates only from
// 20 ms over the larger of its target and the last 2 s's latest arrival,
// so a clean stream stays wherever its start left it, up to 40 ms at a
// 20 ms target. Ours accelerates from 10 ms over that figure: the stream
// is held near its target however its playout started, and a jittery
// stream, whose target follows its arrivals, conceals no more than under
// the release's decision.
TEST(DeepConcealmentNetEqTest, HoldsAStreamNearItsTargetHoweverItsPlayoutStarted) {
  ScopedTrials trials(kStablePlayoutTrial);
  const std::vector<test::TestPacket> packets = test::OpusTone(20, 12000);
  struct Row {
    int phase_ms, jitter_ms, first_pull_ms;
  };
  const Row rows[] = {{5, 1, 0},   {1, 3, 100}, {5, 1, 100}, {9, 1, 300},
                      {5, 3, 300}, {2, 8, 250}, {4, 15, 0},  {4, 30, 200}};
  for (const Row& row : rows) {
    const HeldDelay ours = HeldDelayOf(std::make_unique<DeepConcealmentNetEqFactory>(DplcConfig("{}", "")), packets,
                                       row.phase_ms, row.jitter_ms, row.first_pull_ms);
    const HeldDelay release = HeldDelayOf(nullptr, packets, row.phase_ms,
                                          row.jitter_ms, row.first_pull_ms);
    const std::string name = "phase " + std::to_string(row.phase_ms) + " ms, jitter up to " +
                             std::to_string(row.jitter_ms) + " ms, first pull at " +
                             std::to_string(row.first_pull_ms) + " ms";
    std::printf("%s: held %.1f ms (target %d, %llu concealed), the release's decision %.1f ms (target %d, %llu)\n",
                name.c_str(), ours.delay_ms, ours.target_ms, static_cast<unsigned long long>(ours.concealed),
                release.delay_ms, release.target_ms, static_cast<unsigned long long>(release.concealed));
    EXPECT_LE(ours.delay_ms, ours.target_ms + 5.0) << name;
    EXPECT_LE(ours.concealed, release.concealed) << name;
  }
}

}  // namespace
}  // namespace vela::media
