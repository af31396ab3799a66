// The periodicity voice detector: its decision rules over given per-analysis
// measures, then whole signals (harmonic vowels, white noise, silence) at
// every supported rate and frame length, and its refusals.
#include "speech/periodicity_vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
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

// A vowel of `seconds` at `rate`: the harmonics of f0 below 3.6 kHz shaped
// by the formants of /a/ (700, 1220, 2600 Hz), peak `amplitude`.
std::vector<int16_t> Vowel(double seconds, double f0, int32_t rate, double amplitude) {
  const double formants[3][2] = {{700, 130}, {1220, 70}, {2600, 160}};
  std::vector<double> gains;
  for (int k = 1; k * f0 < 3600; ++k) {
    double g = 0.05;
    for (const auto& f : formants) g += 1.0 / (1.0 + std::pow((k * f0 - f[0]) / f[1], 2));
    gains.push_back(g);
  }
  std::vector<double> v(static_cast<size_t>(seconds * rate));
  double peak = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t k = 0; k < gains.size(); ++k) v[i] += gains[k] * std::sin(2 * M_PI * (k + 1) * f0 * i / rate + k);
    peak = std::max(peak, std::fabs(v[i]));
  }
  std::vector<int16_t> s(v.size());
  for (size_t i = 0; i < v.size(); ++i) s[i] = static_cast<int16_t>(std::lround(v[i] / peak * amplitude));
  return s;
}

std::vector<int16_t> WhiteNoise(double seconds, int32_t rate, double rms, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> d(0, rms);
  std::vector<int16_t> s(static_cast<size_t>(seconds * rate));
  for (int16_t& v : s) v = static_cast<int16_t>(std::lround(std::clamp(d(gen), -32768.0, 32767.0)));
  return s;
}

std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Per frame of a run: the three modes' counts, the analyses so far.
struct FrameResult {
  int32_t counts[3];
  int32_t analyses;
  PeriodicityVad::Hangovers hangovers;
};

std::vector<FrameResult> RunFrames(PeriodicityVad& vad, const std::vector<int16_t>& x) {
  std::vector<FrameResult> out;
  const size_t n = static_cast<size_t>(vad.samples_per_frame());
  for (size_t at = 0; at + n <= x.size(); at += n) {
    FrameResult r;
    // The result for a mode is that mode's count.
    const int32_t result = vad.ProcessFrame(x.data() + at, 1);
    EXPECT_EQ(result, vad.VoiceCount(1));
    for (int32_t m = 0; m < 3; ++m) r.counts[m] = vad.VoiceCount(m);
    r.analyses = vad.analyses();
    r.hangovers = vad.hangovers();
    out.push_back(r);
  }
  return out;
}

struct Format {
  int32_t rate, frame_ms;
};
const Format kFormats[] = {{8000, 10},  {8000, 20},  {16000, 10}, {16000, 20},
                           {32000, 10}, {32000, 20}, {48000, 10}, {48000, 20}};

// Vowels of 100, 170 and 250 Hz at peaks of 2000 and 16000 (the band level
// of a peak of 700 is still below the loud threshold) after 0.3 s of low
// noise, 1 s long, then low noise: modes 0, 1 and 2 are flagged from the third analysis that saw the
// vowel on, within 0.2 s of its onset, all through it, and for 29 analyses
// (0.464 s) after it, and not again.
TEST(PeriodicityVadTest, VowelsAreFlaggedAndHeld) {
  for (const Format& format : kFormats) {
    for (double f0 : {100.0, 170.0, 250.0}) {
      for (double amplitude : {2000.0, 16000.0}) {
        SCOPED_TRACE(testing::Message() << format.rate << " Hz, " << format.frame_ms << " ms, f0 " << f0
                                        << ", amplitude " << amplitude);
        const int32_t rate = format.rate;
        PeriodicityVad vad;
        vad.Init(rate, format.frame_ms);
        const std::vector<int16_t> lead = WhiteNoise(0.3, rate, 20, 1), vowel = Vowel(1.0, f0, rate, amplitude);
        const std::vector<FrameResult> frames = RunFrames(vad, lead + vowel + WhiteNoise(1.0, rate, 20, 2));
        const double frame_s = format.frame_ms / 1000.0;
        const size_t onset_frame = lead.size() / vad.samples_per_frame(),
                     end_frame = (lead.size() + vowel.size()) / vad.samples_per_frame();
        for (int m = 0; m < 3; ++m) {
          SCOPED_TRACE(testing::Message() << "mode " << m);
          size_t first = frames.size(), last = 0;
          for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].counts[m] == 0) continue;
            first = std::min(first, i);
            last = i;
          }
          EXPECT_LT(first, frames.size()) << "never flagged";
          if (first == frames.size()) continue;
          EXPECT_GE(first, onset_frame) << "flagged in the noise before the vowel";
          EXPECT_GE(frames[first].analyses - frames[onset_frame - 1].analyses, 3);
          EXPECT_LE(static_cast<double>(first + 1 - onset_frame) * frame_s, 0.2);
          // Every block from the first flag to the end of the hold.
          for (size_t i = first + 1; i < last; ++i) EXPECT_EQ(frames[i].counts[m], format.frame_ms / 10) << i;
          const double hold = (static_cast<double>(last + 1) - static_cast<double>(end_frame)) * frame_s;
          EXPECT_NEAR(hold, 0.464, 0.04);
        }
      }
    }
  }
}

// White noise alone, from faint to loud (fixed seeds), 4 s: never mode 1 or
// mode 2.
TEST(PeriodicityVadTest, NoiseNeverReachesModes1Or2) {
  for (const Format& format : kFormats) {
    for (double rms : {5.0, 300.0, 3000.0, 12000.0}) {
      SCOPED_TRACE(testing::Message() << format.rate << " Hz, " << format.frame_ms << " ms, rms " << rms);
      PeriodicityVad vad;
      vad.Init(format.rate, format.frame_ms);
      const std::vector<FrameResult> frames = RunFrames(vad, WhiteNoise(4.0, format.rate, rms, 7));
      int32_t flagged[3] = {};
      for (const FrameResult& f : frames)
        for (int m = 0; m < 3; ++m) flagged[m] += f.counts[m];
      EXPECT_EQ(flagged[1], 0);
      EXPECT_EQ(flagged[2], 0);
      // It analysed the noise all along: 4 s at 8 kHz are 250 analyses.
      EXPECT_EQ(frames.back().analyses, 250);
    }
  }
}

// Digital silence (zeros, or any constant) inside a vowel flags nothing and
// leaves the state untouched: no analysis, the hangovers kept (after the
// decimator's tail). The first
// block after it starts from a Reset: at 8 kHz (no decimator) the run goes on
// exactly as a copy of the detector taken before the silence and Reset.
TEST(PeriodicityVadTest, DigitalSilenceFlagsNothingAndKeepsTheState) {
  for (const Format& format : kFormats) {
    for (int16_t level : {int16_t{0}, int16_t{-1200}}) {
      SCOPED_TRACE(testing::Message() << format.rate << " Hz, " << format.frame_ms << " ms, level " << level);
      const int32_t rate = format.rate;
      PeriodicityVad vad;
      vad.Init(rate, format.frame_ms);
      // From the start: nothing analysed, nothing flagged.
      const std::vector<int16_t> silence(static_cast<size_t>(0.5 * rate), level);
      for (const FrameResult& f : RunFrames(vad, silence)) {
        EXPECT_EQ(f.counts[0] + f.counts[1] + f.counts[2], 0);
        EXPECT_EQ(f.analyses, 0);
      }
      // The decimator's tail (its taps, at most 10 ms) still reaches the
      // first frame after the vowel; silence is what comes after it.
      const std::vector<int16_t> tail(rate == 8000 ? 0 : vad.samples_per_frame(), level);
      RunFrames(vad, Vowel(0.5, 150, rate, 8000) + tail);
      const PeriodicityVad before = vad;
      const PeriodicityVad::Hangovers held = vad.hangovers();
      ASSERT_EQ(held.a, PeriodicityVad::kHangover);
      for (const FrameResult& f : RunFrames(vad, silence)) {
        EXPECT_EQ(f.counts[0] + f.counts[1] + f.counts[2], 0);
        EXPECT_EQ(f.analyses, before.analyses());
        EXPECT_EQ(f.hangovers.a, held.a);
        EXPECT_EQ(f.hangovers.b, held.b);
        EXPECT_EQ(f.hangovers.c, held.c);
        EXPECT_EQ(f.hangovers.mode0_run, held.mode0_run);
      }
      if (rate != 8000) continue;
      PeriodicityVad reset = before;
      reset.Reset();
      const std::vector<int16_t> after = Vowel(0.3, 120, rate, 5000) + WhiteNoise(0.7, rate, 20, 3);
      const std::vector<FrameResult> got = RunFrames(vad, after), want = RunFrames(reset, after);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        for (int m = 0; m < 3; ++m) EXPECT_EQ(got[i].counts[m], want[i].counts[m]) << i;
        EXPECT_EQ(got[i].hangovers.c, want[i].hangovers.c) << i;
      }
    }
  }
}

// Bad input: every refusal is an Error naming the fault and changes
// nothing; a mode outside 0 .. 2 counts 0 but the frame still runs; extreme
// signals (full-scale square waves, alternating extremes, clipped vowels,
// full-scale noise, lone spikes) give counts within the frame's blocks, at
// every rate, without a hang (and, built with UBSan, without a report).
TEST(PeriodicityVadTest, RefusesBadInputAndSurvivesExtremeSignals) {
  struct Refusal {
    const char* name;
    std::function<void(PeriodicityVad&)> call;
    const char* function;
    const char* message;
  } refusals[] = {
      {"rate 0", [](PeriodicityVad& v) { v.Init(0, 10); }, "PeriodicityVad::Init", "sample rate 0 is not"},
      {"rate 44100", [](PeriodicityVad& v) { v.Init(44100, 10); }, "PeriodicityVad::Init", "sample rate 44100"},
      {"rate -16000", [](PeriodicityVad& v) { v.Init(-16000, 10); }, "PeriodicityVad::Init", "sample rate -16000"},
      {"rate 96000", [](PeriodicityVad& v) { v.Init(96000, 20); }, "PeriodicityVad::Init", "sample rate 96000"},
      {"frame 0 ms", [](PeriodicityVad& v) { v.Init(16000, 0); }, "PeriodicityVad::Init", "frame duration 0 ms"},
      {"frame 30 ms", [](PeriodicityVad& v) { v.Init(16000, 30); }, "PeriodicityVad::Init", "frame duration 30 ms"},
      {"frame -10 ms", [](PeriodicityVad& v) { v.Init(48000, -10); }, "PeriodicityVad::Init", "frame duration -10"},
      {"no samples", [](PeriodicityVad& v) { v.ProcessFrame(nullptr, 1); }, "PeriodicityVad::ProcessFrame",
       "no samples"},
  };
  const std::vector<int16_t> vowel = Vowel(0.5, 150, 16000, 8000);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // A detector set up and flagging the vowel keeps running as before.
    PeriodicityVad vad, same;
    vad.Init(16000, 10);
    same.Init(16000, 10);
    RunFrames(vad, vowel);
    RunFrames(same, vowel);
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { r.call(vad); }), r.function, r.message));
    const std::vector<int16_t> more = Vowel(0.3, 150, 16000, 8000);
    const std::vector<FrameResult> got = RunFrames(vad, more), want = RunFrames(same, more);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].analyses, want[i].analyses) << i;
      for (int m = 0; m < 3; ++m) EXPECT_EQ(got[i].counts[m], want[i].counts[m]) << i;
    }
  }
  // Not set up: frames are refused.
  PeriodicityVad idle;
  const int16_t frame[160] = {1, 2, 3};
  EXPECT_TRUE(
      IsToolkitError(ErrorOf([&] { idle.ProcessFrame(frame, 0); }), "PeriodicityVad::ProcessFrame", "not initialised"));

  // Modes outside 0 .. 2 return 0, their counts 0; the frame counts for the
  // others as with a valid mode.
  for (int32_t mode : {3, -1, 1000}) {
    SCOPED_TRACE(mode);
    PeriodicityVad vad;
    vad.Init(16000, 20);
    const size_t n = static_cast<size_t>(vad.samples_per_frame());
    int32_t flagged = 0;
    for (size_t at = 0; at + n <= vowel.size(); at += n) {
      EXPECT_EQ(vad.ProcessFrame(vowel.data() + at, mode), 0);
      EXPECT_EQ(vad.VoiceCount(mode), 0);
      flagged += vad.VoiceCount(1);
    }
    EXPECT_GT(flagged, 0);
  }

  for (const Format& format : kFormats) {
    const int32_t rate = format.rate;
    const size_t len = static_cast<size_t>(rate);  // 1 s each
    std::vector<std::pair<const char*, std::vector<int16_t>>> signals;
    std::vector<int16_t> square(len), alternate(len), spikes(len, 0);
    for (size_t i = 0; i < len; ++i) {
      square[i] = (i * 200 / rate) % 2 ? int16_t{-32768} : int16_t{32767};
      alternate[i] = i % 2 ? int16_t{-32768} : int16_t{32767};
      if (i % (rate / 50) == 0) spikes[i] = -32768;
    }
    std::vector<int16_t> clipped = Vowel(1.0, 110, rate, 32767);
    for (int16_t& v : clipped) v = static_cast<int16_t>(std::clamp<int32_t>(v * 4, -32768, 32767));
    signals = {{"100 Hz full-scale square", square},
               {"alternating extremes", alternate},
               {"spikes every 20 ms", spikes},
               {"vowel clipped 12 dB", clipped},
               {"full-scale noise", WhiteNoise(1.0, rate, 30000, 11)}};
    for (const auto& [name, x] : signals) {
      SCOPED_TRACE(testing::Message() << format.rate << " Hz, " << format.frame_ms << " ms, " << name);
      PeriodicityVad vad;
      vad.Init(rate, format.frame_ms);
      for (const FrameResult& f : RunFrames(vad, x))
        for (int m = 0; m < 3; ++m) {
          EXPECT_GE(f.counts[m], 0);
          EXPECT_LE(f.counts[m], format.frame_ms / 10);
        }
      // Every analysis ran on the signals without constant blocks: 1 s at
      // 8 kHz is 62 analyses. (Decimated, the alternating extremes are
      // constant, and so are the blocks between spikes: silence.)
      if (name[0] == '1' || name[0] == 'v' || name[0] == 'f') {
        EXPECT_EQ(vad.analyses(), 62);
      }
    }
  }
}

// The band levels of an analysis from their definition in double
// precision: the high-pass B(z)/A(z) over the 8 kHz signal, the 256 samples
// before the analysis under the sine taper of the outer quarters, and
// u = 2^1.5 sqrt(sum |Y_k|^2) over bins 12 .. 21 (t over bins 4 .. 123), the
// transform's block scaling undone; lvl0 = (u + t) / 16.
void ReferenceLevels(const std::vector<int16_t>& x, int32_t analysis, double* u, double* lvl0) {
  const double a[4] = {1, -92747 / 32768.0, 87515 / 32768.0, -27506 / 32768.0};
  const double b[4] = {30094 / 32768.0, -90174 / 32768.0, 90174 / 32768.0, -30094 / 32768.0};
  std::vector<double> w(x.size() + 3, 0.0), y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    w[i + 3] = x[i] - (a[1] * w[i + 2] + a[2] * w[i + 1] + a[3] * w[i]);
    y[i] = b[0] * w[i + 3] + b[1] * w[i + 2] + b[2] * w[i + 1] + b[3] * w[i];
  }
  const size_t end = static_cast<size_t>(analysis) * 128;
  double frame[256];
  for (int t = 0; t < 256; ++t) {  // t = 0 the newest
    const double taper = t < 64 ? std::sin(M_PI * t / 128) : t < 192 ? 1.0 : std::sin(M_PI * (255 - t) / 128);
    frame[t] = y[end - 1 - t] * taper;
  }
  auto band = [&](int lo, int hi) {
    double sum = 0;
    for (int k = lo; k <= hi; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < 256; ++n)
        re += frame[n] * std::cos(2 * M_PI * k * n / 256), im += frame[n] * std::sin(2 * M_PI * k * n / 256);
      sum += re * re + im * im;
    }
    return std::pow(2.0, 1.5) * std::sqrt(sum);
  };
  *u = band(12, 21);
  *lvl0 = (*u + band(4, 123)) / 16;
}

// What analyses measure on known 8 kHz signals, at the 20th analysis (steady
// state): the lag code 2 x the period in samples (two periods below the
// search's 35 samples), stable lags, a strong peak, the band level against
// its definition, and the sign of the energy's trend over whole periods.
TEST(PeriodicityVadTest, AnalysisMeasuresOfKnownSignals) {
  auto tone = [](double f, double amplitude) {
    std::vector<int16_t> s(8000);
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * f * i / 8000)));
    return s;
  };
  // A vowel of 125 Hz rising or falling by 30 dB over its second.
  auto sloped = [](double db_per_s) {
    std::vector<int16_t> s = Vowel(1.0, 125, 8000, 8000);
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<int16_t>(std::lround(s[i] * std::pow(10.0, (i / 8000.0 - (db_per_s > 0)) * db_per_s / 20)));
    return s;
  };
  struct Case {
    const char* name;
    std::vector<int16_t> x;
    int32_t lag;  // 0: levels only
    // +1 rising, -1 falling; 0 unchecked: the periods summed are one sample
    // short of the true period, so a steady vowel's X depends on where its
    // waveform's energy falls (-23 at 125 Hz, 894 at 100 Hz).
    int trend;
  } cases[] = {
      {"vowel 100 Hz", Vowel(1.0, 100, 8000, 8000), 160, 0},
      {"vowel 125 Hz", Vowel(1.0, 125, 8000, 8000), 128, 0},
      {"vowel 160 Hz", Vowel(1.0, 160, 8000, 8000), 100, 0},
      {"vowel 200 Hz", Vowel(1.0, 200, 8000, 8000), 80, 0},
      {"vowel 250 Hz: two periods", Vowel(1.0, 250, 8000, 8000), 128, 0},
      {"tone 500 Hz", tone(500, 1000), 96, 0},
      {"tone 300 Hz, below the band", tone(300, 3000), 0, 0},
      {"vowel rising 30 dB/s", sloped(30), 128, 1},
      {"vowel falling 30 dB/s", sloped(-30), 128, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeriodicityVad vad;
    vad.Init(8000, 10);
    for (size_t at = 0; vad.analyses() < 20; at += 80) vad.ProcessFrame(c.x.data() + at, 1);
    const PeriodicityMeasures& m = vad.last_measures();
    double u = 0, lvl0 = 0;
    ReferenceLevels(c.x, 20, &u, &lvl0);
    EXPECT_NEAR(m.band_level, u, 0.01 * u + 64);
    EXPECT_NEAR(m.level[0], lvl0, 0.01 * lvl0 + 8);
    if (c.lag == 0) continue;
    for (int32_t lag : m.lag) EXPECT_EQ(lag, c.lag);
    EXPECT_EQ(m.variance, 0);
    EXPECT_GE(m.strength, 5001);
    // The steady 125 Hz vowel's X is -23.
    if (c.trend != 0) {
      EXPECT_GT(m.x * c.trend, 400);
    }
  }
}

}  // namespace
}  // namespace vela::speech
