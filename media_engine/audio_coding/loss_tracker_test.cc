// The RED loss tracker: its window's edges (wrap, jumps, the oldest slot,
// duplicates, numbers 0x8000 apart), the pattern search on hand-built windows
// (early stop at "bestMatchRate" in single precision, ties keeping the first
// candidate), and random bursty windows against the search written out per
// arrived packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <random>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/loss_tracker.h"
#include "testing/common/log_lines.h"

namespace vela::media::loss_tracker_cases {
namespace {

std::shared_ptr<MvxConfig> ConfigWithRate(double best_match_rate) {
  auto config = CreateNewMvxConfig();
  config->UpdateConfig(R"({"audioTransportConfig":{"bestMatchRate":)" + std::to_string(best_match_rate) + "}}");
  EXPECT_EQ(config->GetAudioTransportConfig().best_match_rate, best_match_rate);
  return config;
}

// Sequence numbers from `first` to `first + count - 1`, skipping `lost`
// (offsets from `first`).
std::vector<uint16_t> Seqs(uint16_t first, int count, const std::vector<int>& lost = {}) {
  std::vector<uint16_t> seqs;
  for (int i = 0; i < count; ++i)
    if (std::find(lost.begin(), lost.end(), i) == lost.end()) seqs.push_back(static_cast<uint16_t>(first + i));
  return seqs;
}

// Window text with bit `k` (k packets older than the newest) at index 299 - k.
std::string WindowWithMissing(const std::vector<int>& missing_bits) {
  std::string text(kLossWindowPackets, '1');
  for (int k : missing_bits) text[kLossWindowPackets - 1 - k] = '0';
  return text;
}

TEST(LossTrackerTest, WindowEdges) {
  struct Case {
    const char* name;
    std::vector<uint16_t> arrivals;
    std::string window;  // oldest first
  };
  std::vector<uint16_t> jump = {10, 11, 12, static_cast<uint16_t>(12 + 300)};
  std::vector<uint16_t> jump299 = {10, 11, 12, static_cast<uint16_t>(12 + 299)};
  std::vector<uint16_t> oldest = {1000, 1300, static_cast<uint16_t>(1300 - 299), static_cast<uint16_t>(1300 - 300)};
  std::vector<uint16_t> wrap = Seqs(65500, 36 + 20, {40});  // 65500..65535, 0..19 without 4
  std::vector<uint16_t> half_up = {65535, 0, 0x8000};
  std::vector<uint16_t> half_down = {0x8000, 0x8001, 0x0001};
  std::vector<uint16_t> late = {100, 103, 101};
  const Case cases[] = {
      {"one packet", {7}, WindowWithMissing({})},
      {"all received", Seqs(65000, 400), WindowWithMissing({})},
      {"a jump over 299 leaves the new packet alone", jump, std::string(299, '0') + "1"},
      {"a jump of 299 keeps the old top in the oldest slot", jump299, "1" + std::string(298, '0') + "1"},
      {"299 behind top sets the oldest slot, 300 behind is ignored", oldest, "1" + std::string(298, '0') + "1"},
      {"numbers wrapping from 65535 to 0 move the window on", wrap, WindowWithMissing({15})},
      {"0x8000 ahead: the larger number is newer", half_up, std::string(299, '0') + "1"},
      {"0x8000 behind: the smaller number is older, ignored", half_down, WindowWithMissing({})},
      {"a late packet fills its slot", late, WindowWithMissing({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossTracker tracker(CreateNewMvxConfig());
    int64_t t = 0;
    for (uint16_t s : c.arrivals) tracker.OnPacketReceived(s, t += 20);
    EXPECT_EQ(tracker.WindowText(), c.window);
    EXPECT_EQ(tracker.last_time_ms(), t);
  }
}

TEST(LossTrackerTest, DuplicatesAndResetChangeOnlyWhatTheyShould) {
  LossTracker tracker(CreateNewMvxConfig());
  EXPECT_EQ(tracker.GetLossModel(), (LossModel{1, 3, 255}));  // fresh window
  EXPECT_EQ(tracker.last_time_ms(), -1);
  for (uint16_t s : Seqs(500, 20, {5})) tracker.OnPacketReceived(s, 1000 + s);
  const std::string before = tracker.WindowText();
  tracker.OnPacketReceived(519, 9999);  // the newest again
  EXPECT_EQ(tracker.WindowText(), before);
  EXPECT_EQ(tracker.last_time_ms(), 9999);
  tracker.OnPacketReceived(505, 10000);  // the lost one, late
  EXPECT_EQ(tracker.WindowText(), WindowWithMissing({}));
  tracker.OnPacketReceived(505, 10001);  // and again
  EXPECT_EQ(tracker.WindowText(), WindowWithMissing({}));

  tracker.OnPacketReceived(530, 10002);
  EXPECT_NE(tracker.GetLossModel().coverage, 255);
  tracker.Reset();
  EXPECT_EQ(tracker.last_time_ms(), -1);
  EXPECT_EQ(tracker.WindowText(), WindowWithMissing({}));
  // The first packet after a reset starts the window anew, however far it is.
  tracker.OnPacketReceived(40000, 10003);
  tracker.OnPacketReceived(40001, 10004);
  EXPECT_EQ(tracker.GetLossModel(), (LossModel{1, 3, 255}));
}

TEST(LossTrackerTest, LogsItsCreationOnceAndTheWindowOnlyWhenVerbose) {
  testing::LineRecorder lines;
  LossTracker tracker(CreateNewMvxConfig());
  EXPECT_EQ(lines.Count("audio red loss tracker used."), 1u);
  tracker.OnPacketReceived(10, 0);  // the first packet logs nothing
  EXPECT_EQ(lines.Count("loss model:"), 0u);
  tracker.OnPacketReceived(12, 20);
  const auto logged = lines.Matching("loss model:");
  ASSERT_EQ(logged.size(), 1u);
  const std::string text = "loss model:" + WindowWithMissing({1}) + ", base:" + std::to_string(12 - 299 + 65536) +
                           ", top:12, top:12";
  EXPECT_NE(logged[0].find(text), std::string::npos) << logged[0];
}

// Bits k (k packets older than the newest) missing in a window.
LossModel ModelOf(const std::vector<int>& missing_bits, const std::shared_ptr<MvxConfig>& config) {
  LossTracker tracker(config);
  const int newest = 1000;
  std::vector<int> lost;
  for (int k : missing_bits) lost.push_back(kLossWindowPackets - 1 - k);
  int64_t t = 0;
  for (uint16_t s : Seqs(newest - (kLossWindowPackets - 1), kLossWindowPackets, lost)) tracker.OnPacketReceived(s, t++);
  EXPECT_EQ(tracker.WindowText(), WindowWithMissing(missing_bits));
  int n = 0, d = 0, coverage = 0;
  tracker.GetLossModel(&n, &d, &coverage);
  return {n, d, coverage};
}

std::vector<int> Every3rdFrom1(int count) {
  std::vector<int> bits;
  for (int i = 0; i < count; ++i) bits.push_back(1 + 3 * i);
  return bits;
}

TEST(LossTrackerTest, PatternSearch) {
  // Bits 1, 4, 7, ...: no copy at distance 3 lands on them (the packet three
  // newer is lost as well, or not there); at distance 4 every one but bit
  // 1's does.
  struct Case {
    const char* name;
    std::vector<int> missing;
    double best_match_rate;
    LossModel model;
  };
  const Case cases[] = {
      {"nothing lost", {}, 0.995, {1, 3, 255}},
      {"one loss, three newer arrived: the first candidate restores it", {50}, 0.995, {1, 3, 255}},
      {"a loss nothing newer can carry", {1}, 0.995, {1, 3, 254}},
      {"base coverage at the rate ends at the first candidate", Every3rdFrom1(11), 0.96, {1, 3, 245}},
      {"below the rate the search goes on", Every3rdFrom1(11), 0.995, {1, 4, 254}},
      // 288/300 in single precision is below 0.96 as a double.
      {"the rate is compared in single precision", Every3rdFrom1(12), 0.96, {1, 4, 254}},
      // Only the newest packet can carry bits 1-8: four copies at distance 2
      // reach 2, 4, 6, 8; (5, 2) ties and comes later.
      {"a burst behind the newest packet", {1, 2, 3, 4, 5, 6, 7, 8}, 0.995, {4, 2, 251}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelOf(c.missing, ConfigWithRate(c.best_match_rate)), c.model);
  }
}

TEST(LossTrackerTest, AJumpLeavesOneOf300AndTiesKeepTheFirstCandidate) {
  LossTracker tracker(nullptr);  // the process's configuration
  tracker.OnPacketReceived(3, 0);
  tracker.OnPacketReceived(3 + 1000, 20);
  // Every N = 5 candidate covers 6 of 300; (5, 2) comes first.
  EXPECT_EQ(tracker.GetLossModel(), (LossModel{5, 2, 5}));
}

// The search as stated per arrived packet: each one carries the pattern
// {0, D, ..., N x D} shifted by its place.
LossModel Reference(const std::string& window, double best_match_rate) {
  std::bitset<300> received;
  for (int k = 0; k < 300; ++k) received[k] = window[299 - k] == '1';
  if (received.all()) return {1, 3, 255};
  LossModel best;
  float best_coverage = static_cast<float>(received.count()) / 300.0f;
  for (int n = 1; n <= 5; ++n) {
    for (int d = 2; d <= 5; ++d) {
      if (n * d < 3 || n * d > 16) continue;
      std::bitset<300> covered = received;
      for (int k = 0; k < 300; ++k) {
        if (!received[k]) continue;
        for (int j = 0; j <= n; ++j)
          if (k + j * d < 300) covered[k + j * d] = true;
      }
      const float coverage = static_cast<float>(covered.count()) / 300.0f;
      if (coverage > best_coverage) best = {n, d, 0};
      best_coverage = std::max(best_coverage, coverage);
      if (static_cast<double>(best_coverage) >= best_match_rate) {
        best.coverage = static_cast<int>(best_coverage * 255);
        return best;
      }
    }
  }
  best.coverage = static_cast<int>(best_coverage * 255);
  return best;
}

TEST(LossTrackerTest, BurstyWindowsMatchTheSearchPerArrivedPacket) {
  std::mt19937 random(110);
  const auto config = ConfigWithRate(0.995);
  int chosen_other_than_first = 0;
  for (int round = 0; round < 300; ++round) {
    // Gilbert-Elliott: bursts of mean length 1..6 at 2..40 % loss.
    const double mean_burst = 1 + round % 6;
    const double loss = 0.02 + 0.38 * (round % 19) / 18.0;
    const double p_bad_to_good = 1 / mean_burst;
    const double p_good_to_bad = loss * p_bad_to_good / (1 - loss);
    std::uniform_real_distribution<double> u(0, 1);
    LossTracker tracker(config);
    bool bad = false;
    uint16_t seq = static_cast<uint16_t>(random());
    for (int i = 0; i < 400; ++i, ++seq) {
      bad = bad ? u(random) >= p_bad_to_good : u(random) < p_good_to_bad;
      if (!bad || i == 0) tracker.OnPacketReceived(seq, i * 20);
    }
    const std::string window = tracker.WindowText();
    const LossModel expected = Reference(window, 0.995);
    ASSERT_EQ(tracker.GetLossModel(), expected) << window;
    if (!(expected == LossModel{1, 3, expected.coverage})) ++chosen_other_than_first;
  }
  // The windows must exercise the search, not only its first candidate.
  EXPECT_GT(chosen_other_than_first, 50);
}

}  // namespace
}  // namespace vela::media::loss_tracker_cases
