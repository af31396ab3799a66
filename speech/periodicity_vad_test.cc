// The periodicity voice detector: its decision rules over given per-analysis
// measures, then whole signals (harmonic vowels, white noise, silence) at
// every supported rate and frame length, and its refusals.
#include "speech/periodicity_vad.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using namespace test;

// A voiced, stable analysis of strength F over a band level of 20000 with the
// energy flag set; `change` adjusts one measure.
PeriodicityMeasures Voiced(int32_t strength, const std::function<void(PeriodicityMeasures&)>& change = {}) {
  PeriodicityMeasures m;
  m.lag[0] = m.lag[1] = m.lag[2] = 100;
  m.strength = strength;
  m.band_level = 20000;
  m.level[0] = m.level[1] = m.level[2] = 1000;
  m.energy = true;
  if (change) change(m);
  return m;
}

const PeriodicityMeasures kUnvoiced{};

struct Step {
  PeriodicityMeasures measures;
  int repeat;
};

enum Flag { kMode0 = 1, kMode1 = 2, kMode2 = 4 };

TEST(PeriodicityVadTest, DecisionRules) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    PeriodicityVad::Hangovers want;  // a, b, c, mode-0 run after the steps
    int flags;                       // of a block ending then
  } cases[] = {
      // Hangover B needs its condition on two analyses in a row.
      {"one voiced analysis: A and C, not B", {{Voiced(6000), 1}}, {29, 0, 29, 0}, kMode0 | kMode1},
      {"two in a row set B", {{Voiced(6000), 2}}, {29, 29, 29, 0}, kMode0 | kMode1 | kMode2},
      {"a gap between two leaves B",
       {{Voiced(6000), 1}, {kUnvoiced, 1}, {Voiced(6000), 1}},
       {29, 0, 29, 0},
       kMode0 | kMode1},
      {"a burst blocks B", {{Voiced(6000, [](auto& m) { m.burst = true; }), 2}}, {29, 0, 29, 0}, kMode0 | kMode1},
      {"B at 5501, not 5500", {{Voiced(5500), 2}, {Voiced(5501), 2}}, {29, 29, 29, 0}, kMode0 | kMode1 | kMode2},
      {"B without the energy flag: none", {{Voiced(7000, [](auto& m) { m.energy = false; }), 2}}, {0, 0, 0, 0}, 0},
      // The hangovers hold 29 analyses: the one that set them and 28 more.
      {"A and C hold 28 analyses more", {{Voiced(6000), 1}, {kUnvoiced, 28}}, {1, 0, 1, 0}, kMode0 | kMode1},
      {"and end on the 29th", {{Voiced(6000), 1}, {kUnvoiced, 29}}, {0, 0, 0, 0}, 0},
      {"B likewise", {{Voiced(6000), 2}, {kUnvoiced, 28}}, {1, 1, 1, 0}, kMode0 | kMode1 | kMode2},
      {"B ends on the 29th", {{Voiced(6000), 2}, {kUnvoiced, 29}}, {0, 0, 0, 0}, 0},
      {"a hangover set again starts over",
       {{Voiced(6000), 1}, {kUnvoiced, 20}, {Voiced(6000), 1}, {kUnvoiced, 28}},
       {1, 0, 1, 0},
       kMode0 | kMode1},
      // Mode 0 that hangover A does not confirm ends after 60 analyses.
      {"mode 0 alone for 59 analyses", {{Voiced(4800), 59}}, {0, 0, 29, 59}, kMode0},
      {"ends at 60", {{Voiced(4800), 60}}, {0, 0, 29, 60}, 0},
      {"A confirming it restarts the run", {{Voiced(4800), 59}, {Voiced(6000), 1}}, {29, 0, 29, 0}, kMode0 | kMode1},
      {"the run counts on while C holds without A", {{Voiced(4800), 40}, {kUnvoiced, 25}}, {0, 0, 4, 65}, 0},
      {"and is 0 once C runs out", {{Voiced(4800), 40}, {kUnvoiced, 29}}, {0, 0, 0, 0}, 0},
      // Thresholds of the candidates.
      {"F 4500 sets nothing", {{Voiced(4500), 1}}, {0, 0, 0, 0}, 0},
      {"F 5000 sets C only", {{Voiced(5000), 1}}, {0, 0, 29, 1}, kMode0},
      {"F 5001 sets A", {{Voiced(5001), 1}}, {29, 0, 29, 0}, kMode0 | kMode1},
      {"u 16000 is not loud", {{Voiced(6000, [](auto& m) { m.band_level = 16000; }), 2}}, {0, 0, 0, 0}, 0},
      {"u 16001 is",
       {{Voiced(6000, [](auto& m) { m.band_level = 16001; }), 2}},
       {29, 29, 29, 0},
       kMode0 | kMode1 | kMode2},
      {"F 7001 sets C quiet and flat",
       {{Voiced(7001, [](auto& m) { m.band_level = 10, m.energy = false; }), 1}},
       {0, 0, 29, 1},
       kMode0},
      {"F 7000 does not", {{Voiced(7000, [](auto& m) { m.band_level = 10, m.energy = false; }), 1}}, {0, 0, 0, 0}, 0},
      {"F 8001 sets A quiet and flat",
       {{Voiced(8001, [](auto& m) { m.band_level = 10, m.energy = false; }), 1}},
       {29, 0, 29, 0},
       kMode0 | kMode1},
      {"F 8000 does not",
       {{Voiced(8000, [](auto& m) { m.band_level = 10, m.energy = false; }), 1}},
       {0, 0, 29, 1},
       kMode0},
      // Voiced and stable only: each gate just passed, then just failed (F of
      // 9000 would set A and C).
      {"a lag of 0", {{Voiced(9000, [](auto& m) { m.lag[2] = 0; }), 1}}, {0, 0, 0, 0}, 0},
      {"variance 59", {{Voiced(9000, [](auto& m) { m.variance = 59; }), 1}}, {29, 0, 29, 0}, kMode0 | kMode1},
      {"variance 60", {{Voiced(9000, [](auto& m) { m.variance = 60; }), 1}}, {0, 0, 0, 0}, 0},
      {"c 4176 (rising energy)",
       {{Voiced(9000, [](auto& m) { m.c = 4176, m.x = 5080; }), 1}},
       {29, 0, 29, 0},
       kMode0 | kMode1},
      {"c 4177", {{Voiced(9000, [](auto& m) { m.c = 4177, m.x = 5080; }), 1}}, {0, 0, 0, 0}, 0},
      {"c - X/2 1637", {{Voiced(9000, [](auto& m) { m.c = 2000, m.x = 726; }), 1}}, {29, 0, 29, 0}, kMode0 | kMode1},
      {"c - X/2 1638", {{Voiced(9000, [](auto& m) { m.c = 2000, m.x = 724; }), 1}}, {0, 0, 0, 0}, 0},
      {"falling energy: c - X/2 above c",
       {{Voiced(9000, [](auto& m) { m.c = 1500, m.x = -300; }), 1}},
       {0, 0, 0, 0},
       0},
      {"b 12287", {{Voiced(9000, [](auto& m) { m.b = 12287; }), 1}}, {29, 0, 29, 0}, kMode0 | kMode1},
      {"b 12288", {{Voiced(9000, [](auto& m) { m.b = 12288; }), 1}}, {0, 0, 0, 0}, 0},
      // The level check: lvl1 <= 4 lvl0, lvl2 <= 4 lvl0 + 28% of lvl0.
      {"lvl1 4 lvl0", {{Voiced(9000, [](auto& m) { m.level[1] = 4000; }), 1}}, {29, 0, 29, 0}, kMode0 | kMode1},
      {"lvl1 above", {{Voiced(9000, [](auto& m) { m.level[1] = 4001; }), 1}}, {0, 0, 0, 0}, 0},
      {"lvl2 4.28 lvl0", {{Voiced(9000, [](auto& m) { m.level[2] = 4280; }), 1}}, {29, 0, 29, 0}, kMode0 | kMode1},
      {"lvl2 above", {{Voiced(9000, [](auto& m) { m.level[2] = 4281; }), 1}}, {0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeriodicityVad vad;
    vad.Init(16000, 10);
    int flags = -1;
    for (const Step& s : c.steps)
      for (int i = 0; i < s.repeat; ++i) flags = vad.DecideForTest(s.measures);
    const PeriodicityVad::Hangovers h = vad.hangovers();
    EXPECT_EQ(h.a, c.want.a);
    EXPECT_EQ(h.b, c.want.b);
    EXPECT_EQ(h.c, c.want.c);
    EXPECT_EQ(h.mode0_run, c.want.mode0_run);
    EXPECT_EQ(flags, c.flags);
  }
}

}  // namespace
}  // namespace vela::speech
