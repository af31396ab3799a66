// The uplink congestion detector: thresholds of one run and the count of
// consecutive congested runs.
#include "sdk/conference/client/congestion_detector.h"

#include "gtest/gtest.h"

namespace zuv::conference {
namespace {

struct Rates {
  int64_t audio_send, audio_nack, video_send, video_nack, loss, rtt;
};

// A negative video_send leaves the video item out altogether, which stands for an audio-only
// publisher. The two bitrates are fixed at positive values, so they never decide a case.
std::vector<PublishStatsItem> Items(const Rates& r) {
  std::vector<PublishStatsItem> items;
  items.push_back({"audio_send_stream", {{"audio_send_bps", r.audio_send}, {"audio_nack_bps", r.audio_nack}}});
  if (r.video_send >= 0) {
    items.push_back({"video_send_stream", {{"video_send_bps", r.video_send}, {"video_nack_bps", r.video_nack}}});
  }
  items.push_back({"bwe", {{"ack_bitrate", 500}, {"reported_bitrate", 400}, {"lossrate", r.loss}, {"rtt", r.rtt}}});
  return items;
}

// The cases sit on the limits: 200 of 1000 is exactly the 0.2 ratio, loss 30 and rtt 100 just
// pass, while 29 and 99 fail however high the NACK rates are.
TEST(CongestionDetectorTest, ThresholdsOfOneRun) {
  struct Case {
    const char* name;
    Rates run;
    bool congested;
  } cases[] = {
      {"high video nack ratio", {1000, 0, 1000, 200, 30, 100}, true},
      {"high audio nack ratio", {1000, 200, 1000, 0, 30, 100}, true},
      {"ratios low, rtt 5000", {1000, 0, 1000, 0, 30, 5000}, true},
      {"ratios low, rtt 4999", {1000, 0, 1000, 0, 30, 4999}, false},
      {"loss 29 with high nack", {1000, 900, 1000, 900, 29, 200}, false},
      {"rtt 99 with high nack", {1000, 900, 1000, 900, 50, 99}, false},
      {"audio only publisher", {1000, 900, -1, 0, 50, 6000}, false},
      {"no audio sent", {0, 0, 1000, 900, 50, 200}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CongestionDetector::IsCongested(CongestionDetector::Summarize(Items(c.run))), c.congested);
  }
}

TEST(CongestionDetectorTest, SumsSendRatesAndTakesTheLargestEstimates) {
  std::vector<PublishStatsItem> items = Items({100, 1, 200, 2, 10, 10});
  // Has no NACK attribute, so it adds 50 to the send sum (100 + 50 = 150) and nothing to the NACK
  // sum, which stays 1.
  items.push_back({"audio_send_stream", {{"audio_send_bps", 50}}});
  // Reports only a loss rate: the maximum rises from 10 to 40, while ack and rtt keep the values
  // of the first item.
  items.push_back({"bwe", {{"lossrate", 40}}});
  // Carries a known attribute under an unknown item name and must not be summed.
  items.push_back({"other", {{"audio_send_bps", 1000}}});
  const CongestionSample s = CongestionDetector::Summarize(items);
  EXPECT_EQ(s.audio_send, 150);
  EXPECT_EQ(s.audio_nack, 1);
  EXPECT_EQ(s.video_send, 200);
  EXPECT_EQ(s.loss, 40);
  EXPECT_EQ(s.ack, 500);
  EXPECT_EQ(s.rtt, 10);
}

TEST(CongestionDetectorTest, RaisesOncePerConfiguredRunsAndRestartsOnCleanRun) {
  CongestionDetector detector;
  const auto congested = Items({1000, 0, 1000, 500, 50, 200});
  // Loss and rtt equal those of the congested items; only the missing NACK traffic makes this run
  // clean.
  const auto clean = Items({1000, 0, 1000, 0, 50, 200});
  EXPECT_FALSE(detector.Run(congested, 3));
  EXPECT_FALSE(detector.Run(congested, 3));
  EXPECT_TRUE(detector.Run(congested, 3));
  EXPECT_EQ(detector.congestion_count(), 0);
  EXPECT_FALSE(detector.Run(congested, 3));
  EXPECT_FALSE(detector.Run(clean, 3));
  EXPECT_EQ(detector.congestion_count(), 0);
  EXPECT_FALSE(detector.Run(congested, 3));
  EXPECT_FALSE(detector.Run(congested, 3));
  // No publishing channel: nothing changes.
  EXPECT_FALSE(detector.Run({}, 3));
  // The empty run neither adds to the streak of two nor resets it, so the next congested run is
  // the third and raises the event.
  EXPECT_EQ(detector.congestion_count(), 2);
  EXPECT_TRUE(detector.Run(congested, 3));
}

}  // namespace
}  // namespace zuv::conference
