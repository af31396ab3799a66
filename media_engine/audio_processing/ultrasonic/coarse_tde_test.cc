// The coarse delay estimator: its warm-up and window, the delays it finds
// in band streams of the release's three-band split, its errors and resets.
#include "media_engine/audio_processing/ultrasonic/coarse_tde.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_engine/audio_processing/ultrasonic/ultrasonic_test_support.h"
#include "testing/common/log_lines.h"

namespace vela::media {
namespace {

constexpr size_t kTdeBlock = CoarseTde::kBlockSamples;

// Render and capture band streams of `blocks` blocks: the probe in the
// render at block `probe_block`, in the capture `echo_delay` full-band
// samples later at half the level, both over noise.
struct Streams {
  std::vector<float> render, capture;
  const float* Render(size_t block) const { return &render[block * kTdeBlock]; }
  const float* Capture(size_t block) const { return &capture[block * kTdeBlock]; }
};

Streams MakeStreams(size_t blocks, int probe_block, size_t echo_delay) {
  const size_t full = blocks * kTdeBlock * 3 + 480;
  std::vector<float> render(full, 0.0f), capture(full, 0.0f);
  testing::AddNoise(render, 1.0f, 11);
  testing::AddNoise(capture, 3.0f, 12);
  if (probe_block >= 0) {
    testing::AddProbe(render, size_t(probe_block) * kTdeBlock * 3, 1.0f);
    testing::AddProbe(capture, size_t(probe_block) * kTdeBlock * 3 + echo_delay, 0.5f);
  }
  return {testing::Band2(render), testing::Band2(capture)};
}

// Calls GetDelay for blocks [from, to) and returns the results.
std::vector<int> Feed(CoarseTde& tde, const Streams& s, size_t from, size_t to) {
  std::vector<int> out;
  for (size_t b = from; b < to; ++b) out.push_back(tde.GetDelay(s.Render(b), s.Capture(b)));
  return out;
}

// With "delay" 1500 (N 375): calls 1-374 warm up, 375-750 analyse, and the
// result holds from call 750 on.
TEST(CoarseTdeTest, FindsTheProbesDelayAfterTheWarmUpAndWindow) {
  struct Case {
    const char* name;
    int probe_block;    // -1: none
    size_t echo_delay;  // full-band samples
    int want;           // from call 750 on
  };
  const Case cases[] = {
      {"150 band samples", 500, 450, 150},
      {"0 band samples", 420, 0, 0},
      {"1000 band samples", 600, 3000, 1000},
      {"no probe", -1, 0, -1},
      {"probe during the warm-up only", 100, 450, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Streams s = MakeStreams(800, c.probe_block, c.echo_delay);
    CoarseTde tde(testing::UltrasonicConfig(1500));
    ASSERT_EQ(tde.window_blocks(), 375);
    for (size_t call = 1; call <= 760; ++call) {
      const int got = tde.GetDelay(s.Render(call - 1), s.Capture(call - 1));
      ASSERT_EQ(got, call < 750 ? -1 : c.want) << "call " << call;
      ASSERT_EQ(tde.IsDone(), call < 750 ? 0 : 1) << "call " << call;
    }
  }
}

TEST(CoarseTdeTest, EdgesOfTheWindowAndErrors) {
  const Streams s = MakeStreams(400, 10, 450);
  struct Case {
    const char* name;
    int delay_ms;
    bool null_render, null_capture;
    int first_logged_call;  // the first call that logs `line`, 0: none
    const char* line;
    int done_after_call;  // the call after which IsDone is 1, 0: never
  };
  const Case cases[] = {
      // Calls 1-374 touch nothing: a null block is not even looked at.
      {"null render in the warm-up", 1500, true, false, 375, "GetDelay: capture or render is empty.", 0},
      {"null capture, N 0", 2, false, true, 1, "GetDelay: capture or render is empty.", 0},
      {"negative delay", -4, false, false, 1, "GetDelay: coarse time estimation delay failed.", 0},
      {"delay 2: one block decides", 2, false, false, 0, "GetDelay", 1},
      {"delay 7: two blocks", 7, false, false, 0, "GetDelay", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::testing::LineRecorder lines;
    CoarseTde tde(testing::UltrasonicConfig(c.delay_ms));
    EXPECT_EQ(lines.Count("CoarseTde: ultrasonic tde created."), 1u);
    for (int call = 1; call <= 390; ++call) {
      const size_t b = size_t(call - 1);
      const int got = tde.GetDelay(c.null_render ? nullptr : s.Render(b), c.null_capture ? nullptr : s.Capture(b));
      const size_t logged = lines.Count(c.line);
      if (c.first_logged_call > 0) {
        ASSERT_EQ(got, -1) << "call " << call;
        ASSERT_EQ(logged, size_t(call >= c.first_logged_call ? call - c.first_logged_call + 1 : 0))
            << "call " << call;
      } else {
        ASSERT_EQ(logged, 0u) << "call " << call;
      }
      const int done = c.done_after_call > 0 && call >= c.done_after_call ? 1 : 0;
      ASSERT_EQ(tde.IsDone(), done) << "call " << call;
    }
  }
}

// A reset, wherever it comes, forgets the analysis and runs a full warm-up
// before the next window: the result comes 750 calls after it, and is the
// delay of the probe played after it.
TEST(CoarseTdeTest, AResetRestartsTheWarmUp) {
  struct Case {
    const char* name;
    size_t reset_at;  // calls before the reset
  };
  const Case cases[] = {{"in the warm-up", 200}, {"in the window", 500}, {"after the result", 760}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the reset the probe 100 band samples late, after it 150.
    Streams before = MakeStreams(c.reset_at, 380, 300);
    const Streams after = MakeStreams(800, 500, 450);
    CoarseTde tde(testing::UltrasonicConfig(1500));
    const std::vector<int> old = Feed(tde, before, 0, c.reset_at);
    if (c.reset_at >= 750) {
      ASSERT_EQ(old.back(), 100);
    }
    tde.Reset();
    EXPECT_EQ(tde.IsDone(), 0);
    const std::vector<int> got = Feed(tde, after, 0, 760);
    for (size_t call = 1; call < 750; ++call) {
      ASSERT_EQ(got[call - 1], -1) << "call " << call << " after the reset";
    }
    EXPECT_EQ(got[749], 150);
    EXPECT_EQ(tde.IsDone(), 1);
  }
}

}  // namespace
}  // namespace vela::media
