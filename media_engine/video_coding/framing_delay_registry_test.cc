#include "media_engine/video_coding/framing_delay_registry.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/log.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {
namespace framing_delay_registry_test {

// The registry as the patched frame buffer controller meets it: through the
// two hooks, which loading the library filled.
TEST(FramingDelayRegistryTest, EachControllerGetsTheLargerOfItsOwnTwoAverages) {
  ASSERT_NE(vela_video_framing_delay_stream, nullptr);
  ASSERT_NE(vela_video_framing_delay, nullptr);
  FramingDelayRegistry& registry = FramingDelayRegistry::Instance();
  webrtc::SimulatedClock clock(1000000);
  const int a = 0, b = 0;  // two controllers' addresses
  vela_video_framing_delay_stream(&a, &clock);
  vela_video_framing_delay_stream(&b, &clock);

  struct Unit {
    const char* name;
    const void* controller;
    int64_t assembly_ms, arrival_ms;  // -1: none
    int64_t larger_ms;                // what the controller is told
    FramingDelayRegistry::Averages a_averages;
  };
  const Unit units[] = {
      {"a: assembly larger", &a, 30, 4, 30, {30, 4}},
      {"a: arrival larger", &a, 0, 100, 52, {15, 52}},
      {"b: its own window", &b, 7, 9, 9, {15, 52}},
      {"a: retransmitted, no arrival", &a, 60, -1, 52, {30, 52}},
      {"a: no packets", &a, -1, 1, 35, {30, 35}},
      {"a: neither", &a, -1, -1, 35, {30, 35}},
  };
  for (const Unit& u : units) {
    SCOPED_TRACE(u.name);
    clock.AdvanceTimeMilliseconds(33);
    EXPECT_EQ(vela_video_framing_delay(u.controller, u.assembly_ms, u.arrival_ms), u.larger_ms);
    const auto averages = registry.Find(&a);
    ASSERT_TRUE(averages);
    EXPECT_EQ(averages->assembly_ms, u.a_averages.assembly_ms);
    EXPECT_EQ(averages->arrival_ms, u.a_averages.arrival_ms);
  }

  // Gone: unknown again, and nothing is added for it.
  vela_video_framing_delay_stream(&a, nullptr);
  EXPECT_FALSE(registry.Find(&a));
  EXPECT_EQ(vela_video_framing_delay(&a, 500, 500), -1);
  EXPECT_FALSE(registry.Find(&a));
  EXPECT_EQ(vela_video_framing_delay(&b, 1, 1), (9 + 1) / 2) << "b keeps its window";
  // A controller made later at a's address starts with empty windows.
  vela_video_framing_delay_stream(&a, &clock);
  EXPECT_EQ(vela_video_framing_delay(&a, 3, 2), 3);
  vela_video_framing_delay_stream(&a, nullptr);
  vela_video_framing_delay_stream(&b, nullptr);
  EXPECT_FALSE(registry.Find(&b));
}

// Each controller's two averages are logged once a second of its own clock,
// with the values the controller was answered by.
TEST(FramingDelayRegistryTest, AveragesAreLoggedOnceASecondOfTheControllersClock) {
  FramingDelayRegistry registry;
  webrtc::SimulatedClock clock(5000);
  const int controller = 0;
  registry.Add(&controller, &clock);
  base::CapturingLogSink sink;
  {
    base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
    // 3.5 s at 30 units a second (100 ms every three), assembly 0, 1, 2, ...
    // and arrival 4: the units at 6.0, 7.0 and 8.0 s (the 30th, 60th and
    // 90th) are the first a second after the start or the last line.
    for (int i = 0; i < 105; ++i) {
      clock.AdvanceTimeMilliseconds(i % 3 == 2 ? 34 : 33);
      registry.OnFrame(&controller, i, 4);
    }
  }
  const std::vector<std::string> lines = sink.LinesContaining("framing delay averages");
  // Truncated means of 0..29, 0..59 and 0..89.
  const char* const expected[] = {"assembly: 14 ms, arrival: 4 ms", "assembly: 29 ms, arrival: 4 ms",
                                  "assembly: 44 ms, arrival: 4 ms"};
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
  registry.Remove(&controller);
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace framing_delay_registry_test
}  // namespace vela::media
