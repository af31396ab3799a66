#include "sdk/base/video_processing/frame_dropper.h"

#include <gtest/gtest.h>

#include <string>

namespace zuv::base {
namespace {

// The capturers' configuration.
void Configure(FrameDropper* dropper) {
  dropper->SetMaxLimit(10, 0.2f);  // backlog above 2 frames pulls the ratio up
}

// '+' one frame queued, '-' one frame done, 'D' disable, 'E' enable,
// 'R' Reset (and the owner's SetMaxLimit again).
void Apply(FrameDropper* dropper, const std::string& ops) {
  for (char op : ops) {
    switch (op) {
      case '+': dropper->IncreaseDropCount(); break;
      case '-': dropper->DecreaseDropCount(); break;
      case 'D': dropper->Enable(false); break;
      case 'E': dropper->Enable(true); break;
      case 'R':
        dropper->Reset();
        Configure(dropper);
        break;
      default: FAIL() << "unknown op " << op;
    }
  }
}

std::string Decisions(FrameDropper* dropper, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += dropper->DropFrame() ? 'd' : 'k';
  return out;
}

std::string Times(int n, char op) {
  return std::string(static_cast<size_t>(n), op);
}

TEST(FrameDropperTest, RatioAndDropPatternFollowTheBacklog) {
  struct Case {
    const char* name;
    std::string ops;
    float ratio;
    std::string decisions;  // of the next DropFrame calls
  };
  const Case cases[] = {
      {"nothing outstanding", "", 0.0f, "kkkk"},
      {"one outstanding", "+", 0.0f, "kkkk"},
      {"two outstanding: at the maximum, not above", "++", 0.0f, "kkkk"},
      // 3 > 2 and 3 > 2.6: the special alpha 0.6 moves the ratio from 0 to
      // 0.4, which keeps two frames per dropped one.
      {"third outstanding", "+++", 0.4f, "dkkdkk"},
      {"four outstanding", "++++", 0.64f, "ddkddk"},
      {"five outstanding", "+++++", 0.784f, "ddddkdddd"},
      // The ratio stops at 0.96: limit 24, capped at 15 drops per kept frame.
      {"long backlog", Times(50, '+'), 0.96f, Times(15, 'd') + "k" + Times(15, 'd')},
      // The backlog is capped at 10: eight done frames bring it to 2, so the
      // ratio falls (from 42 it would still rise). 0.768 gives limit 3.
      {"backlog capped at the limit", Times(50, '+') + Times(8, '-'), 0.768f, "dddkdddk"},
      // 0.256 gives limit -3: one frame dropped, then three kept.
      {"backlog shrinking", "+++--", 0.256f, "dkkkdkkk"},
      // Below zero the backlog keeps pulling the ratio down.
      {"more done than queued", "+++----", 0.16384f, "dkkkkkd"},
      {"disabled while queuing", "D" + Times(5, '+'), 0.0f, "kkkk"},
      {"disabled after queuing", Times(5, '+') + "D", 0.784f, "kkkk"},
      {"enabled again", Times(5, '+') + "DE", 0.784f, "ddddk"},
      {"reset clears the backlog", Times(5, '+') + "R", 0.0f, "kkkk"},
      {"reset then a new backlog", Times(5, '+') + "R+++", 0.4f, "dkk"},
      {"reset keeps the disabled state", Times(5, '+') + "DR+++", 0.0f, "kkk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDropper dropper;
    Configure(&dropper);
    Apply(&dropper, c.ops);
    EXPECT_NEAR(dropper.GetDropRatio(), c.ratio, 1e-4);
    EXPECT_EQ(Decisions(&dropper, c.decisions.size()), c.decisions);
    // Deciding does not move the ratio.
    EXPECT_NEAR(dropper.GetDropRatio(), c.ratio, 1e-4);
  }
}

// The first decision after the backlog rises above a lowered maximum starts a
// fresh count: a kept-frame count in progress does not delay the drop.
TEST(FrameDropperTest, RisingAboveTheMaximumRestartsTheCount) {
  FrameDropper dropper;
  Configure(&dropper);
  Apply(&dropper, "+++--");  // ratio 0.256, backlog 1 (below the maximum)
  EXPECT_EQ(Decisions(&dropper, 2), "dk");  // one kept frame counted
  dropper.SetMaxLimit(10, 0.0f);            // maximum 0: the backlog is above it
  dropper.IncreaseDropCount();              // 2 > 0, from below: restart
  const float ratio = dropper.GetDropRatio();
  ASSERT_GE(ratio, 0.5f);
  EXPECT_EQ(Decisions(&dropper, 1), "d");
}

TEST(FrameDropperTest, LimitIsTruncatedRatioTimesLimit) {
  struct Case {
    int32_t limit;
    float ratio;
    int queued_without_ratio;  // frames that leave the ratio at 0
  };
  const Case cases[] = {{10, 0.2f, 2}, {10, 0.25f, 2}, {10, 0.3f, 3}, {7, 0.5f, 3}, {1, 0.9f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " x " << c.ratio);
    FrameDropper dropper;
    dropper.SetMaxLimit(c.limit, c.ratio);
    for (int i = 0; i < c.queued_without_ratio; ++i) dropper.IncreaseDropCount();
    EXPECT_EQ(dropper.GetDropRatio(), 0.0f);
    dropper.IncreaseDropCount();
    EXPECT_GT(dropper.GetDropRatio(), 0.0f);
  }
}

}  // namespace
}  // namespace zuv::base
