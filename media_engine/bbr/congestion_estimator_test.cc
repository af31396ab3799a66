/*
 * Entries with a chosen delay growth are fed in to move the estimator between normal and
 * overusing, and recorded log lines confirm when its state changes. Feed hands back the time of
 * its last feedback, from which the tests place the next one inside or beyond the 2 s timeout. The
 * remaining checks cover the window trial and the conversion of a transport feedback into entries.
 */
#include "media_engine/bbr/congestion_estimator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/common/log_lines.h"

namespace vela::media {
namespace congestion_estimator_test {
namespace {

using webrtc::Timestamp;

// A key that is not in the map gives an empty string, which the estimator treats as a trial that
// is not set.
class Trials : public webrtc::FieldTrialsView {
 public:
  explicit Trials(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::string Lookup(absl::string_view key) const override {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

constexpr char kParseWarning[] =
    "Failed to parse parameters for BweWindowSizeInPackets experiment from field trial string. Using default.";
constexpr char kSizeWarning[] = "Window size must be greater than 1.";

TEST(CongestionEstimatorTest, WindowFromTheFieldTrial) {
  struct Case {
    const char* value;
    size_t window;
    size_t size_warnings, parse_warnings;
  };
  // A window of 1 or 0 parses and then fails the range check, hence both warnings; a missing or
  // non-numeric size gives the parse warning alone.
  const Case cases[] = {
      {"", 20, 0, 0},          {"Disabled", 20, 0, 0},  {"Enabled-30", 30, 0, 0}, {"Enabled-2", 2, 0, 0},
      {"Enabled-1", 20, 1, 1}, {"Enabled-0", 20, 1, 1}, {"Enabled-x", 20, 0, 1},  {"Enabled", 20, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Has to exist before the estimator, whose constructor already logs the warnings and the
    // window line.
    vela::testing::LineRecorder lines;
    const Trials trials(std::map<std::string, std::string>{{"WebRTC-BweWindowSizeInPackets", c.value}});
    const CongestionEstimator estimator(&trials);
    EXPECT_EQ(estimator.window_size(), c.window);
    EXPECT_EQ(lines.Count(kSizeWarning), c.size_warnings);
    EXPECT_EQ(lines.Count(kParseWarning), c.parse_warnings);
    EXPECT_EQ(
        lines.Count("Using Trendline filter for delay change estimation with window size " + std::to_string(c.window)),
        1u);
  }
  EXPECT_EQ(CongestionEstimator::ReadWindowSize(nullptr), 20u);
}

// Packets sent every 10 ms whose one-way delay grows by `growth_ms` each,
// reported five at a time 50 ms apart from `start_ms`.
int64_t Feed(CongestionEstimator* e, int64_t start_ms, int feedbacks, int64_t growth_ms, int64_t* seq) {
  int64_t now_ms = start_ms;
  for (int f = 0; f < feedbacks; ++f) {
    std::vector<CongestionEstimator::Entry> entries;
    for (int i = 0; i < 5; ++i, ++*seq) {
      // With a start of 10000 and a growth of 3, packet 4 is sent at 10040 and arrives at 10040 +
      // 40 + 12 = 10092; its feedback follows 5 ms later, at 10097.
      const int64_t send_ms = start_ms + 10 * (*seq % 100000);
      entries.push_back({send_ms + 40 + growth_ms * (*seq % 100000), send_ms, *seq, 1200});
    }
    now_ms = entries.back().arrival_ms + 5;
    e->Update(entries, Timestamp::Millis(now_ms));
  }
  return now_ms;
}

TEST(CongestionEstimatorTest, GrowingDelayOverusesAndALateFeedbackRestarts) {
  vela::testing::LineRecorder lines;
  CongestionEstimator e(nullptr);
  int64_t seq = 0;
  int64_t now_ms = Feed(&e, 10000, 10, 0, &seq);
  EXPECT_EQ(e.state(), 0);
  // Feed derives both send time and delay from the sequence number, so starting at 0 again puts
  // the next packets right after now_ms with the delay back at 40 ms. The gap between feedbacks
  // stays far below 2 s, so the estimator carries on without a restart.
  seq = 0;
  now_ms = Feed(&e, now_ms, 20, 3, &seq);
  EXPECT_EQ(e.state(), 2);
  EXPECT_EQ(lines.Count("[bbr] BandwidthUsage updated: curr=2, last=0"), 1u);

  // 2.1 s later: a fresh trendline, normal again.
  seq = 0;
  // The gap is measured between feedback times, so it is a little longer than 2100 ms. The delay
  // still grows by 3 ms per packet, but a single feedback of five packets leaves the new trendline
  // at normal.
  Feed(&e, now_ms + 2100, 1, 3, &seq);
  EXPECT_EQ(e.state(), 0);
  EXPECT_EQ(lines.Count("[bbr] BandwidthUsage updated: curr=0, last=2"), 1u);
}

TEST(CongestionEstimatorTest, NothingUsableChangesNothing) {
  CongestionEstimator e(nullptr);
  int64_t seq = 0;
  const int64_t now_ms = Feed(&e, 10000, 20, 3, &seq);
  ASSERT_EQ(e.state(), 2);
  // Created after the feed, so the change to overusing is not among the lines counted below.
  vela::testing::LineRecorder lines;
  // The feedback comes 3 s later, enough for a restart if one entry were usable. Both send times
  // are negative, so a state still at 2 shows that nothing was restarted.
  e.Update({{now_ms, -10, 500, 1200}, {now_ms + 1, -1, 501, 1200}}, Timestamp::Millis(now_ms + 3000));
  EXPECT_EQ(e.state(), 2);
  EXPECT_EQ(lines.Count("[bbr] BandwidthUsage updated"), 0u);
  e.Update({}, Timestamp::Millis(now_ms + 3000));
  EXPECT_EQ(e.state(), 2);
  EXPECT_EQ(lines.Count("Very late feedback received."), 1u);

  // A feedback's received packets with send information become entries,
  // their times rounded to milliseconds (500 us up).
  webrtc::TransportPacketsFeedback fb;
  webrtc::PacketResult r;
  // Both times round to 2 ms: (1500 + 500) / 1000 is exactly 2, and (2499 + 500) / 1000 is 2.999,
  // cut to 2.
  r.sent_packet.send_time = Timestamp::Micros(1500);
  r.sent_packet.size = webrtc::DataSize::Bytes(900);
  r.sent_packet.sequence_number = 7;
  r.receive_time = Timestamp::Micros(2499);
  fb.packet_feedbacks.push_back(r);
  r.sent_packet.sequence_number = 8;
  r.receive_time = Timestamp::PlusInfinity();  // lost
  fb.packet_feedbacks.push_back(r);
  r.sent_packet.sequence_number = 9;
  r.sent_packet.send_time = Timestamp::PlusInfinity();  // unknown
  r.receive_time = Timestamp::Micros(3000);
  fb.packet_feedbacks.push_back(r);
  const std::vector<CongestionEstimator::Entry> entries = CongestionEstimator::EntriesOf(fb);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].send_ms, 2);
  EXPECT_EQ(entries[0].arrival_ms, 2);
  EXPECT_EQ(entries[0].sequence_number, 7);
  EXPECT_EQ(entries[0].payload_size, 900u);
}

}  // namespace
}  // namespace congestion_estimator_test
}  // namespace vela::media
