// The statistics' own measurement: which items reach the observer, the
// participant count in the base, and channel sessions.
#include "sdk/base/statistics/conference_statistics_measurement.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::conference {
namespace {

using vela::media::StatsItem;

// Records the codes in order of arrival, so a test can check order and repeats as well as which
// items came through.
class Codes : public vela::media::StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override { codes.push_back(item.code); }
  std::vector<int32_t> codes;
};

TEST(PassThroughMeasurementTest, PassesTheClientsItemsOnly) {
  struct Case {
    int32_t code;
    bool passed;
  };
  const Case cases[] = {{700000, true}, {700001, true}, {18002, true}, {18101, true},
                        {18102, true},  {22003, false}, {14004, false}, {18008, false}};
  PassThroughMeasurement m;
  Codes observer;
  // An item with a listed code and no observer must be dropped without a crash; it is not kept for
  // the observer set next, as the final comparison shows.
  m.OnMvxEvent(StatsItem("m", 1, 700000, "n", ""));  // no observer yet
  m.SetObserver(&observer);
  std::vector<int32_t> expected;
  for (const Case& c : cases) {
    m.OnMvxEvent(StatsItem("m", 1, c.code, "n", R"({"index":"1"})"));
    if (c.passed) expected.push_back(c.code);
  }
  EXPECT_EQ(observer.codes, expected);
}

// Adding "a" twice counts once and removing the unknown "z" changes nothing, so the count follows
// distinct ids.
TEST(PassThroughMeasurementTest, ParticipantsAndSessions) {
  PassThroughMeasurement m;
  EXPECT_EQ(m.AddParticipant("a"), 1);
  EXPECT_EQ(m.AddParticipant("a"), 1);
  EXPECT_EQ(m.AddParticipant("b"), 2);
  EXPECT_EQ(m.RemoveParticipant("z"), 2);
  EXPECT_EQ(m.RemoveParticipant("a"), 1);
  EXPECT_EQ(m.participant_count(), 1) << "kept in the base, whose quality report reads it";

  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kWarning);
  // Only "c" is added. Naming "d" must therefore log one warning and must not create the channel,
  // which the null lookup confirms.
  m.AddChannel("c", true);
  m.SetChannelSession("c", "s1");
  m.SetChannelSession("d", "s2");
  EXPECT_EQ(m.FindChannel("c")->GetName(), "s1");
  EXPECT_EQ(m.FindChannel("d"), nullptr);
  EXPECT_EQ(sink.LinesContaining("NetworkMeasurement channel not found:d").size(), 1u);
}

}  // namespace
}  // namespace zuv::conference
