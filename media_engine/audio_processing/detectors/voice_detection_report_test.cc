// VoiceDetectionReport on scripted level and voice traces: when each event
// is raised, with the settings and their fallbacks, and the state a
// disable, a reset and the switch leave.
#include "media_engine/audio_processing/detectors/voice_detection_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/audio_processing/detectors/detectors_test_support.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

using vela::testing::LineRecorder;

// The report over a configuration of its own and a recording registry.
struct ReportRig {
  explicit ReportRig(const std::string& vp_config = "", bool oryx_switch = false)
      : config(CreateNewMvxConfig()) {
    if (!vp_config.empty()) config->UpdateConfig(R"({"vpConfig":)" + vp_config + "}");
    config->UpdateGrayConfig("audio_oryx_vad", oryx_switch);
    report = std::make_unique<VoiceDetectionReport>(config, events.registry());
    report->Reset();
  }

  // Runs frames [from, to) with `frame` giving (level dB below full scale,
  // voice); returns (frame index, code) of every event raised.
  std::vector<std::pair<int, int>> Run(int from, int to, const std::function<std::pair<int, int>(int)>& frame) {
    std::vector<std::pair<int, int>> raised;
    for (int i = from; i < to; ++i) {
      const auto [level, voice] = frame(i);
      report->Update(level, voice);
      for (int code : events.TakeCodes()) raised.emplace_back(i, code);
    }
    return raised;
  }

  std::shared_ptr<MvxConfig> config;
  testing::RecordingRegistry events;
  std::unique_ptr<VoiceDetectionReport> report;
};

// Voiced frames at `speech` dB below full scale from `onset` on, `quiet`
// dB below and unvoiced before: a clear rise. From 70 to 20 the fast level
// passes -50 on the 8th frame and its lead over the slow one stays above
// 5 dB for 588 frames (50 (255/256)^k < 5 from k = 589).
std::function<std::pair<int, int>(int)> Rise(int onset, int speech = 20, int quiet = 70) {
  return [=](int i) { return i < onset ? std::pair{quiet, 0} : std::pair{speech, 1}; };
}

// Voice from frame `voiced` on, the level rising from 70 to 20 dB below
// at `onset`.
std::function<std::pair<int, int>(int)> VoicedFrom(int onset, int voiced) {
  return [=](int i) { return std::pair{i < onset ? 70 : 20, i >= voiced ? 1 : 0}; };
}

// Voice only on frame `voiced`, the level rising from 70 to 20 dB below at
// `onset`.
std::function<std::pair<int, int>(int)> OneVoicedFrame(int onset, int voiced) {
  return [=](int i) { return std::pair{i < onset ? 70 : 20, i == voiced ? 1 : 0}; };
}

using Events = std::vector<std::pair<int, int>>;

// Presence reports: with default settings the first can come on frame 755
// (255 frames of warm-up, then 500 of hold), needs a rise of the fast level
// over the slow one, a level above "egy" and a fast level above "sm"; each
// setting below its floor falls back to its default.
TEST(VoiceDetectionReportTest, PresenceReportTable) {
  struct Row {
    const char* name;
    std::string vp;
    int enable_from;
    std::function<std::pair<int, int>(int)> frame;
    Events events;
  };
  const Row rows[] = {
      {"defaults, speech rising at 200", "", 0, Rise(200), {{755, 18013}}},
      // Voiced from 707 on: the 51st presence flag of the window on 757.
      {"speech rising at 700", "", 0, Rise(700), {{757, 18013}}},
      {"constant loud voice: no rise", "", 0, [](int) { return std::pair{20, 1}; }, {}},
      {"rise without voice flags", "", 0, [](int i) { return std::pair{i < 200 ? 70 : 20, 0}; }, {}},
      {"short window and hold", R"({"win":10,"resv":10})", 0, Rise(200), {{265, 18013}}},
      {"hold below 10 falls back to 500", R"({"resv":9})", 0, Rise(200), {{755, 18013}}},
      // A ratio below 0 would take an empty window.
      {"rat below 0 falls back to 50", R"({"rat":-1})", 0, [](int i) { return std::pair{i < 200 ? 70 : 20, 0}; },
       {}},
      // Voiced from 700 after a rise at 600: 6 of a window of 10 on 705,
      // 51 of 100 on 750.
      {"window 10", R"({"win":10,"resv":10})", 0, VoicedFrom(600, 700), {{705, 18013}}},
      {"window 9 falls back to 100", R"({"win":9,"resv":10})", 0, VoicedFrom(600, 700), {{750, 18013}}},
      // Rises from 110 dB below, so the lead still exceeds 5 dB on 755.
      {"level 45 dB below: under egy -40", "", 0, Rise(200, 45, 110), {}},
      {"egy -50 takes it", R"({"egy":-50})", 0, Rise(200, 45, 110), {{755, 18013}}},
      {"egy -101 falls back to -40", R"({"egy":-101})", 0, Rise(200, 45, 110), {}},
      {"level 55 dB below: fast level under sm -50", R"({"egy":-60})", 0, Rise(200, 55, 110), {}},
      {"sm -60 takes it", R"({"egy":-60,"sm":-60})", 0, Rise(200, 55, 110), {{755, 18013}}},
      {"sm -101 falls back to -50", R"({"egy":-60,"sm":-101})", 0, Rise(200, 55, 110), {}},
      {"slr -1: a constant voice rises enough", R"({"slr":-1})", 0, [](int) { return std::pair{20, 1}; },
       {{755, 18013}}},
      {"slr -101 falls back to 5", R"({"slr":-101})", 0, [](int) { return std::pair{20, 1}; }, {}},
      {"rat 0: one presence frame is enough", R"({"rat":0})", 0, OneVoicedFrame(600, 800), {{800, 18013}}},
      {"rat 50: one is not", "", 0, OneVoicedFrame(600, 800), {}},
      // The levels are tracked while disabled: a rise long before the
      // enable is over when the hold ends.
      {"enabled at 700 after a rise at 200", "", 700, Rise(200), {}},
      {"enabled at 700, rise at 700", "", 700, Rise(700), {{1200, 18013}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReportRig rig(row.vp);
    Events events;
    if (row.enable_from > 0) events = rig.Run(0, row.enable_from, row.frame);
    rig.report->SetEnabled(true);
    const Events after = rig.Run(row.enable_from, 3000, row.frame);
    events.insert(events.end(), after.begin(), after.end());
    EXPECT_EQ(events, row.events);
  }
}

// One report until a reset or a disable clears it; either lets the next
// rise report again. Disabled, the presence state is cleared every frame.
TEST(VoiceDetectionReportTest, DisableAndResetAllowAnotherReport) {
  LineRecorder log;
  ReportRig rig;
  rig.report->SetEnabled(true);
  EXPECT_EQ(log.Count("old: 0, new: 1"), 1u);
  EXPECT_EQ(rig.Run(0, 1500, Rise(200)), (Events{{755, 18013}}));
  EXPECT_EQ(log.Count("mvx voice presence detected"), 1u);
  // Quiet while disabled, then a new rise once enabled again.
  rig.report->SetEnabled(false);
  EXPECT_EQ(rig.Run(1500, 2500, [](int) { return std::pair{70, 0}; }), Events{});
  rig.report->SetEnabled(true);
  EXPECT_EQ(rig.Run(2500, 4000, Rise(2500)), (Events{{3000, 18013}}));
  // A reset restarts the warm-up: the same rise reports 755 frames on.
  rig.report->Reset();
  EXPECT_EQ(log.Count("audio report work."), 1u);
  EXPECT_EQ(rig.Run(0, 1500, Rise(200)), (Events{{755, 18013}}));
  EXPECT_EQ(log.Count("audio report work."), 2u);
}

// The mic-level check runs only with "audio_oryx_vad" on, enabled or not:
// voice below "egy" fills its 200-frame window from frame 255 and reports
// at every refill; loud rising speech and unvoiced frames do not.
TEST(VoiceDetectionReportTest, MicLevelLowTable) {
  struct Row {
    const char* name;
    bool oryx_switch;
    bool enabled;
    std::string vp;
    std::function<std::pair<int, int>(int)> frame;
    Events events;
  };
  const auto quiet_voice = [](int) { return std::pair{60, 1}; };
  const Events every_refill = {{454, 18021}, {654, 18021}, {854, 18021}, {1054, 18021}};
  const Row rows[] = {
      {"switch on, enabled", true, true, "", quiet_voice, every_refill},
      {"switch on, disabled", true, false, "", quiet_voice, every_refill},
      {"switch off", false, true, "", quiet_voice, {}},
      {"quiet frames without voice", true, true, "", [](int) { return std::pair{60, 0}; }, {}},
      {"window 50: refills of 100", true, false, R"({"win":50})", quiet_voice,
       {{354, 18021}, {454, 18021}, {554, 18021}, {654, 18021}, {754, 18021}, {854, 18021}, {954, 18021},
        {1054, 18021}, {1154, 18021}}},
      // 30 % is not more than 30 %: 60 quiet voiced frames of every 200.
      {"60 of 200", true, false, "", [](int i) { return std::pair{60, (i - 255) % 200 < 60 ? 1 : 0}; }, {}},
      {"61 of 200", true, false, "", [](int i) { return std::pair{60, (i - 255) % 200 < 61 ? 1 : 0}; },
       {{454, 18021}, {654, 18021}, {854, 18021}, {1054, 18021}}},
      // Loud voice counts as low once the fast level leads by less than
      // 5 dB (from 788): the 61st such frame in the window on 848, then
      // every refill.
      {"loud rising speech", true, true, "", Rise(200), {{755, 18013}, {848, 18021}, {1048, 18021}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReportRig rig(row.vp, row.oryx_switch);
    rig.report->SetEnabled(row.enabled);
    EXPECT_EQ(rig.Run(0, 1200, row.frame), row.events);
  }
}

}  // namespace
}  // namespace vela::media::apm
