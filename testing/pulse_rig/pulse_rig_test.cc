#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/common/audio_gaps.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::testing {
namespace {

using namespace std::chrono_literals;

// ---- Tone analysis ---------------------------------------------------------

struct ToneCase {
  const char* name;
  int rate_hz;
  double hz;         // 0: no tone
  double amplitude;
  double second_hz;  // a weaker second tone (0: none)
  double second_amplitude;
  double noise;      // uniform noise amplitude
  double dc;         // constant offset, fraction of full scale
  double expected_hz;  // < 0: any
  double min_share;
  double max_share;
};

class ToneAnalysisTest : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneAnalysisTest, FindsTheDominantToneAndItsShare) {
  const ToneCase& c = GetParam();
  const size_t count = static_cast<size_t>(c.rate_hz) / 2;
  std::vector<double> signal(count, c.dc);
  std::mt19937 random(1234);
  std::uniform_real_distribution<double> uniform(-1, 1);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / c.rate_hz;
    signal[i] += c.amplitude * std::sin(2 * std::numbers::pi * c.hz * t) +
                 c.second_amplitude * std::sin(2 * std::numbers::pi * c.second_hz * t) +
                 c.noise * uniform(random);
  }
  std::vector<int16_t> pcm(count);
  double square_sum = 0;
  for (size_t i = 0; i < count; ++i) {
    pcm[i] = static_cast<int16_t>(std::lround(std::clamp(signal[i], -1.0, 1.0) * 32767));
    square_sum += static_cast<double>(pcm[i]) * pcm[i];
  }

  const ToneReading reading = FindDominantTone(pcm, c.rate_hz);
  if (c.expected_hz > 0) {
    EXPECT_NEAR(reading.frequency_hz, c.expected_hz, 1.0);
  } else if (c.expected_hz == 0) {
    EXPECT_EQ(reading.frequency_hz, 0);
  }
  EXPECT_GE(reading.tone_share, c.min_share);
  EXPECT_LE(reading.tone_share, c.max_share);
  EXPECT_NEAR(reading.rms, std::sqrt(square_sum / count) / 32768.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ToneAnalysisTest,
    ::testing::Values(
        ToneCase{"a440", 48000, 440, 0.5, 0, 0, 0, 0, 440, 0.97, 1},
        ToneCase{"khz_at_16k", 16000, 1000, 0.3, 0, 0, 0, 0, 1000, 0.97, 1},
        ToneCase{"between_bins", 48000, 3150.7, 0.5, 0, 0, 0, 0, 3150.7, 0.97, 1},
        ToneCase{"low_and_quiet", 48000, 97, 0.01, 0, 0, 0, 0, 97, 0.9, 1},
        ToneCase{"near_nyquist_limit", 16000, 7400, 0.4, 0, 0, 0, 0, 7400, 0.97, 1},
        // Mean removal: an offset neither wins nor dilutes the share.
        ToneCase{"with_offset", 48000, 700, 0.3, 0, 0, 0, 0.3, 700, 0.97, 1},
        ToneCase{"in_noise", 48000, 700, 0.3, 0, 0, 0.2, 0, 700, 0.6, 0.9},
        ToneCase{"stronger_of_two", 48000, 1500, 0.4, 500, 0.2, 0, 0, 1500, 0.7, 0.9},
        // A louder tone above the range searched is not the one found.
        ToneCase{"above_the_range", 48000, 9000, 0.5, 600, 0.1, 0, 0, 600, 0.02, 0.06},
        ToneCase{"noise_only", 48000, 0, 0, 0, 0, 0.5, 0, -1, 0, 0.02},
        ToneCase{"silence", 48000, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToneAnalysis, GeneratedToneAndChannelsRoundTrip) {
  const auto left = MakeTone(300, 0.5, 48000, 24000);
  const auto right = MakeTone(1200, 0.25, 48000, 24000);
  EXPECT_NEAR(RmsLevel(left), 0.5 / std::sqrt(2.0), 1e-3);
  std::vector<int16_t> stereo;
  for (size_t i = 0; i < left.size(); ++i) {
    stereo.push_back(left[i]);
    stereo.push_back(right[i]);
  }
  const auto l = ExtractChannel(stereo, 2, 0);
  const auto r = ExtractChannel(stereo, 2, 1);
  ASSERT_EQ(l.size(), left.size());
  EXPECT_EQ(l, left);
  EXPECT_EQ(r, right);
  EXPECT_NEAR(FindDominantTone(r, 48000).frequency_hz, 1200, 1.0);
  EXPECT_TRUE(ExtractChannel(stereo, 2, 2).empty());
  // Too short to say anything.
  EXPECT_EQ(FindDominantTone(std::span(left).first(10), 48000).frequency_hz, 0);
}

TEST(ToneAnalysis, AmplitudeNearTellsEachToneOfAMix) {
  const auto a = MakeTone(440, 0.3, 48000, 24000);
  const auto b = MakeTone(660, 0.1, 48000, 24000);
  std::vector<int16_t> mix(a.size());
  for (size_t i = 0; i < a.size(); ++i) mix[i] = static_cast<int16_t>(a[i] + b[i]);
  EXPECT_NEAR(ToneAmplitudeNear(mix, 48000, 440), 0.3, 0.01);
  EXPECT_NEAR(ToneAmplitudeNear(mix, 48000, 660), 0.1, 0.01);
  // Off by less than the tolerance still finds it; far away reads near nothing.
  EXPECT_NEAR(ToneAmplitudeNear(mix, 48000, 443, 5), 0.3, 0.01);
  EXPECT_LT(ToneAmplitudeNear(mix, 48000, 1000), 0.005);
  EXPECT_EQ(ToneAmplitudeNear(std::span(mix).first(10), 48000, 440), 0);
  EXPECT_EQ(ToneAmplitudeNear(mix, 48000, 30000), 0);
}

// The meter reads what ToneAmplitudeNear reads of the same window, to the
// bit: a watch that moved to it tells the same tones at the same levels.
TEST(ToneAnalysis, MeterReadsAsAmplitudeNear) {
  constexpr size_t kWindow = 1920;  // 40 ms at 48 kHz
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-300, 300);
  std::vector<int16_t> mix(48000);
  const auto a = MakeTone(450, 0.2, 48000, mix.size());
  const auto b = MakeTone(2173, 0.02, 48000, mix.size(), 1.0);
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<int16_t>(a[i] + b[i] + noise(random) + 500);
  ToneMeter meter(kWindow, 48000);
  // Windows at several places, each read at tones on, near and off the
  // mix's, with the tolerances a watch uses and out of range.
  for (const size_t end : {kWindow, kWindow + 480, mix.size()}) {
    const std::span<const int16_t> window = std::span<const int16_t>(mix).first(end).last(kWindow);
    meter.Take(std::span<const int16_t>(mix).first(end));
    for (const double hz : {450.0, 443.0, 390.0, 2170.0, 2233.0, 3390.0, 24000.0, -5.0}) {
      for (const double tolerance : {0.0, 5.0, 10.0}) {
        SCOPED_TRACE(::testing::Message() << end << " " << hz << " " << tolerance);
        EXPECT_EQ(meter.AmplitudeNear(hz, tolerance), ToneAmplitudeNear(window, 48000, hz, tolerance));
      }
    }
  }
  // The mix's tones read as themselves; short of a window, nothing.
  meter.Take(mix);
  EXPECT_NEAR(meter.AmplitudeNear(450, 10), 0.2, 0.01);
  EXPECT_NEAR(meter.AmplitudeNear(2170, 10), 0.02, 0.005);
  meter.Take(std::span<const int16_t>(mix).first(kWindow - 1));
  EXPECT_EQ(meter.AmplitudeNear(450, 10), 0);
}

// How much of a recording carries a tone (testing/common/audio_gaps.h): 2 s of
// 440 Hz at 48 kHz, changed as each case says.
struct WindowsCase {
  const char* name;
  std::function<void(std::vector<int16_t>&)> change;
  int with_tone;     // of the 20 windows of 100 ms
  int first_run_ms;  // FirstRunMs(5)
};

class ToneWindowsTest : public ::testing::TestWithParam<WindowsCase> {};

// Zeroes [from_ms, to_ms) of a 48 kHz recording.
void Zero(std::vector<int16_t>& pcm, int from_ms, int to_ms) {
  std::fill(pcm.begin() + from_ms * 48, pcm.begin() + std::min<size_t>(pcm.size(), size_t(to_ms) * 48), 0);
}

TEST_P(ToneWindowsTest, CountsTheWindowsThatCarryTheTone) {
  std::vector<int16_t> pcm = MakeTone(440, 0.3, 48000, 96000);
  GetParam().change(pcm);
  const ToneWindows w = CountToneWindows(pcm, 48000, 440);
  EXPECT_EQ(w.windows(), 20);
  EXPECT_EQ(w.with_tone(), GetParam().with_tone);
  EXPECT_EQ(w.FirstRunMs(5), GetParam().first_run_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, ToneWindowsTest,
    ::testing::Values(
        WindowsCase{"Whole", [](std::vector<int16_t>&) {}, 20, 0},
        // Half a second on, half off: half the windows.
        WindowsCase{"Gated", [](std::vector<int16_t>& pcm) { Zero(pcm, 0, 500); Zero(pcm, 1000, 1500); }, 10, 500},
        // A 20 ms dropout in every window: still there in each.
        WindowsCase{"ShortDropouts",
                    [](std::vector<int16_t>& pcm) {
                      for (int at = 40; at < 2000; at += 100) Zero(pcm, at, at + 20);
                    },
                    20, 0},
        // Back after 1.2 s, a window lost at 1.5 s: no half second without
        // a break.
        WindowsCase{"LateAndBroken", [](std::vector<int16_t>& pcm) { Zero(pcm, 0, 1200); Zero(pcm, 1500, 1600); }, 7,
                    -1},
        WindowsCase{"BackAfterASecond", [](std::vector<int16_t>& pcm) { Zero(pcm, 0, 1000); }, 10, 1000},
        // Another tone alone, and a tone too quiet to count.
        WindowsCase{"OtherTone", [](std::vector<int16_t>& pcm) { pcm = MakeTone(660, 0.3, 48000, 96000); }, 0, -1},
        WindowsCase{"TooQuiet", [](std::vector<int16_t>& pcm) { pcm = MakeTone(440, 0.005, 48000, 96000); }, 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToneWindows, APartialWindowAndTwoTonesAtOnce) {
  // 250 ms: two whole windows; each tone of a mix counted on its own.
  const auto a = MakeTone(440, 0.2, 48000, 12000);
  const auto b = MakeTone(660, 0.2, 48000, 12000);
  std::vector<int16_t> mix(a.size());
  for (size_t i = 0; i < a.size(); ++i) mix[i] = static_cast<int16_t>(a[i] + b[i]);
  EXPECT_EQ(CountToneWindows(mix, 48000, 440).windows(), 2);
  EXPECT_EQ(CountToneWindows(mix, 48000, 440).with_tone(), 2);
  EXPECT_EQ(CountToneWindows(mix, 48000, 660).with_tone(), 2);
  EXPECT_EQ(CountToneWindows(mix, 48000, 880).with_tone(), 0);
  EXPECT_EQ(CountToneWindows({}, 48000, 440).windows(), 0);
  EXPECT_EQ(CountToneWindows({}, 48000, 440).share(), 0);
}

// Where bursts after silence start (OnsetFinder, its default rule: 0.1 after
// 100 ms below 0.02): steps of constant level at 48 kHz, fed in 10 ms blocks,
// so that each onset's frame is exact.
struct OnsetCase {
  const char* name;
  std::vector<std::pair<int, double>> steps;  // frames at a level (fraction of full scale)
  std::vector<size_t> onsets;                 // frames from the start
  size_t channels = 1;                        // the others held at 0.5 throughout
};

class OnsetFinderTest : public ::testing::TestWithParam<OnsetCase> {};

TEST_P(OnsetFinderTest, MarksEachBurstAfterSilenceWhereItCrossesTheLevel) {
  const OnsetCase& c = GetParam();
  std::vector<int16_t> pcm;
  double loudest = 0;
  for (const auto& [frames, level] : c.steps) {
    loudest = std::max(loudest, std::abs(level));
    for (int i = 0; i < frames; ++i) {
      pcm.push_back(static_cast<int16_t>(std::lround(level * 32767)));
      for (size_t ch = 1; ch < c.channels; ++ch) pcm.push_back(16384);
    }
  }
  OnsetFinder finder;
  std::vector<size_t> found;
  const size_t block = 480 * c.channels;
  for (size_t at = 0; at < pcm.size(); at += block) {
    const size_t n = std::min(block, pcm.size() - at);
    for (size_t f : finder.Take(std::span<const int16_t>(pcm).subspan(at, n), c.channels, 48000))
      found.push_back(at / c.channels + f);
  }
  EXPECT_EQ(found, c.onsets);
  EXPECT_NEAR(finder.peak(), loudest, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OnsetFinderTest,
    ::testing::Values(
        OnsetCase{"AfterSilence", {{7200, 0}, {960, 0.5}}, {7200}},
        // Mid-block, and a negative step counts as a positive one.
        OnsetCase{"MidBlockAndNegative", {{7301, 0}, {960, -0.5}}, {7301}},
        // One frame short of the quiet: nothing, the stream's start included.
        OnsetCase{"QuietTooShort", {{960, 0.5}, {4799, 0}, {960, 0.5}}, {}},
        OnsetCase{"QuietJustLongEnough", {{960, 0.5}, {4800, 0}, {960, 0.5}}, {960 + 4800}},
        // A rise between the two levels neither ends the quiet nor counts.
        OnsetCase{"RiseKeepsTheQuiet", {{4800, 0}, {144, 0.05}, {960, 0.5}}, {4800 + 144}},
        OnsetCase{"RiseIsNotQuiet", {{2880, 0}, {2400, 0.05}, {1900, 0}, {960, 0.5}}, {}},
        // Below the level: no onset however loud the rise.
        OnsetCase{"NeverAtTheLevel", {{7200, 0}, {960, 0.099}}, {}},
        OnsetCase{"TwoBursts", {{7200, 0}, {960, 0.5}, {5760, 0}, {960, 0.5}}, {7200, 7200 + 960 + 5760}},
        // Only the first channel is heard.
        OnsetCase{"FirstChannelOfStereo", {{7200, 0}, {960, 0.3}}, {7200}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The server --------------------------------------------------------------

bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

struct EnvCase {
  const char* name;
  const char* previous;  // PULSE_SERVER before the rig; null: unset
};

class PulseRigLifetimeTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(PulseRigLifetimeTest, ServesItsSinksAndStopLeavesNothingBehind) {
  const char* previous = GetParam().previous;
  if (previous) {
    setenv("PULSE_SERVER", previous, 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  std::string why;
  auto rig = PulseRig::Start({.sinks = {"rig_one", "rig_two"}, .microphones = {"rig_mic"}}, &why);
  if (!rig) {
    unsetenv("PULSE_SERVER");
    GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  }
  const pid_t pid = rig->pid();
  const std::string dir = rig->directory();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(rig->alive());
  ASSERT_NE(getenv("PULSE_SERVER"), nullptr);
  EXPECT_EQ(std::string(getenv("PULSE_SERVER")), rig->server());
  EXPECT_EQ(rig->server(), "unix:" + dir + "/native");

  const auto sinks = rig->Pactl({"list", "short", "sinks"});
  ASSERT_TRUE(sinks);
  EXPECT_NE(sinks->find("rig_one"), std::string::npos) << *sinks;
  EXPECT_NE(sinks->find("rig_two"), std::string::npos) << *sinks;
  EXPECT_NE(sinks->find("s16le 1ch 48000Hz"), std::string::npos) << *sinks;
  const auto sources = rig->Pactl({"list", "short", "sources"});
  ASSERT_TRUE(sources);
  EXPECT_NE(sources->find("rig_two.monitor"), std::string::npos) << *sources;
  EXPECT_NE(sources->find("\trig_mic\t"), std::string::npos) << *sources;
  EXPECT_NE(sinks->find("\trig_mic_feed\t"), std::string::npos) << *sinks;

  rig->Stop();
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
  if (previous) {
    ASSERT_NE(getenv("PULSE_SERVER"), nullptr);
    EXPECT_STREQ(getenv("PULSE_SERVER"), previous);
  } else {
    EXPECT_EQ(getenv("PULSE_SERVER"), nullptr);
  }
  rig->Stop();  // again: nothing happens
  rig.reset();
  unsetenv("PULSE_SERVER");
}

INSTANTIATE_TEST_SUITE_P(Environment, PulseRigLifetimeTest,
                         ::testing::Values(EnvCase{"unset", nullptr},
                                           EnvCase{"set", "unix:/nonexistent/native"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
  const char* name;
  const char* target;  // played into
  const char* source;  // recorded from
};

class PulseRigAudioTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PulseRigAudioTest, PlayedToneIsRecordedUntilStopped) {
  const PathCase& c = GetParam();
  std::string why;
  auto rig = PulseRig::Start({.sinks = {"rig_tone"}, .microphones = {"rig_mic"}}, &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;

  std::string error;
  auto player = rig->PlayTone(c.target, {.hz = 660, .amplitude = 0.5}, &error);
  ASSERT_TRUE(player) << error;
  EXPECT_TRUE(player->running());
  const auto pcm = rig->Record(c.source, 1000ms, 1, &error);
  ASSERT_TRUE(pcm) << error;
  ASSERT_EQ(pcm->size(), 48000u);
  const ToneReading reading = FindDominantTone(*pcm, 48000);
  EXPECT_NEAR(reading.frequency_hz, 660, 2);
  EXPECT_GT(reading.tone_share, 0.9);
  // Null sinks and the remapping pass samples unchanged at full volume.
  EXPECT_NEAR(RmsLevel(std::span(*pcm).last(24000)), 0.5 / std::sqrt(2.0), 0.03);

  const pid_t player_pid = player->pid();
  player->Stop();
  EXPECT_FALSE(player->running());
  EXPECT_TRUE(ProcessGone(player_pid));
  const auto after = rig->Record(c.source, 300ms, 1, &error);
  ASSERT_TRUE(after) << error;
  EXPECT_LT(RmsLevel(*after), 0.001);

  // A source that does not exist: a clear failure, not a hang.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(rig->Record("no_such_sink.monitor", 200ms, 1, &error));
  EXPECT_NE(error.find("no_such_sink.monitor"), std::string::npos) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

INSTANTIATE_TEST_SUITE_P(Paths, PulseRigAudioTest,
                         ::testing::Values(PathCase{"sink_monitor", "rig_tone", "rig_tone.monitor"},
                                           PathCase{"microphone", "rig_mic", "rig_mic"}),
                         [](const auto& info) { return std::string(info.param.name); });

double RecordedTone(PulseRig& rig, const std::string& source) {
  std::string error;
  const auto pcm = rig.Record(source, 500ms, 1, &error);
  if (!pcm) {
    ADD_FAILURE() << error;
    return 0;
  }
  return FindDominantTone(*pcm, 48000).frequency_hz;
}

bool Listed(PulseRig& rig, const char* kind, const std::string& name) {
  const auto listed = rig.Pactl({"list", "short", kind});
  return listed && listed->find("\t" + name + "\t") != std::string::npos;
}

// The call fixture's devices: sine microphones, sinks loaded and unloaded at
// run time, the default followed, and a server that dies and comes back.
TEST(PulseRigDevices, SineSourcesPactlChangesKillAndRestart) {
  std::string why;
  auto rig = PulseRig::Start(
      {.sinks = {"spkA"}, .sine_sources = {{"micA", 440}, {"micB", 660}}}, &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  EXPECT_NEAR(RecordedTone(*rig, "micA"), 440, 2);
  EXPECT_NEAR(RecordedTone(*rig, "micB"), 660, 2);

  const auto module = rig->LoadNullSink("spkC");
  ASSERT_TRUE(module);
  EXPECT_TRUE(Listed(*rig, "sinks", "spkC"));
  EXPECT_TRUE(rig->SetDefaultSink("spkC"));
  EXPECT_EQ(rig->DefaultSink(), "spkC");
  EXPECT_TRUE(rig->SetDefaultSource("micB"));
  EXPECT_EQ(rig->DefaultSource(), "micB");
  EXPECT_FALSE(rig->SetDefaultSink("no_such_sink"));
  EXPECT_TRUE(rig->UnloadModule(*module));
  EXPECT_FALSE(Listed(*rig, "sinks", "spkC"));
  EXPECT_FALSE(rig->UnloadModule(*module));
  EXPECT_FALSE(rig->LoadNullSink("bad name"));

  // The command line: a module unloaded through it is gone for pactl; an
  // unknown one gives the server's error line.
  auto cli = rig->OpenCli(&why);
  ASSERT_TRUE(cli) << why;
  const auto again = rig->LoadNullSink("spkD");
  ASSERT_TRUE(again);
  EXPECT_EQ(cli->Run("unload-module " + std::to_string(*again)), "");
  EXPECT_FALSE(Listed(*rig, "sinks", "spkD"));
  const auto unknown = cli->Run("unload-module " + std::to_string(*again));
  ASSERT_TRUE(unknown);
  EXPECT_NE(*unknown, "");

  const pid_t first = rig->pid();
  rig->Kill();
  EXPECT_FALSE(cli->Run("list-sinks", 1000ms));
  EXPECT_FALSE(rig->alive());
  EXPECT_TRUE(ProcessGone(first));
  EXPECT_FALSE(rig->Pactl({"info"}));
  ASSERT_NE(getenv("PULSE_SERVER"), nullptr);
  EXPECT_EQ(std::string(getenv("PULSE_SERVER")), rig->server());

  ASSERT_TRUE(rig->Restart(&why)) << why;
  EXPECT_TRUE(rig->alive());
  EXPECT_NE(rig->pid(), first);
  EXPECT_TRUE(Listed(*rig, "sinks", "spkA"));
  EXPECT_FALSE(Listed(*rig, "sinks", "spkC"));  // loaded at run time: gone
  EXPECT_NEAR(RecordedTone(*rig, "micA"), 440, 2);
  EXPECT_TRUE(rig->OpenCli(&why)) << why;
  const std::string dir = rig->directory();
  rig->Stop();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(rig->Restart(&why));
  EXPECT_NE(why.find("stopped"), std::string::npos) << why;
}

// The server's default sample rate (what a device module's stream opens at),
// as pactl reports it: PulseAudio's own unless set, the set one across a
// restart.
TEST(PulseRigDevices, TheDefaultRateIsTheServersOwnUnlessSet) {
  for (const int rate : {0, 48000, 32000}) {
    SCOPED_TRACE(rate);
    std::string why;
    auto rig = PulseRig::Start({.sinks = {"spkA"}, .default_rate_hz = rate}, &why);
    if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
    const std::string expected = std::to_string(rate == 0 ? 44100 : rate) + "Hz";
    for (int run = 0; run < 2; ++run) {
      const auto info = rig->Pactl({"info"});
      ASSERT_TRUE(info);
      const size_t line = info->find("Default Sample Specification:");
      ASSERT_NE(line, std::string::npos) << *info;
      const std::string spec = info->substr(line, info->find('\n', line) - line);
      EXPECT_NE(spec.find(expected), std::string::npos) << spec;
      if (run == 0) {
        ASSERT_TRUE(rig->Restart(&why)) << why;
      }
    }
  }
}

// A tone microphone comes at the pace of a sound card: a recording of 1.5 s
// takes about 1.5 s and carries the tone all along. (A sine source posts 2 s
// blocks: a reader gets up to 2 s at once, then nothing for 2 s, and a call
// engine sending that stops and starts.) Its feed is listed as a sink, as a
// microphone's is.
TEST(PulseRigDevices, ToneMicrophonesComeInRealTime) {
  std::string why;
  auto rig = PulseRig::Start({.sinks = {"spkA"}, .tone_microphones = {{"micT", 440}, {"micU", 660}}}, &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  EXPECT_TRUE(Listed(*rig, "sources", "micT"));
  EXPECT_TRUE(Listed(*rig, "sinks", PulseRig::FeedOf("micT")));
  for (const auto& [name, hz] : {std::pair{"micT", 440}, std::pair{"micU", 660}}) {
    SCOPED_TRACE(name);
    std::string error;
    const auto begin = std::chrono::steady_clock::now();
    const auto pcm = rig->Record(name, 1500ms, 1, &error);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(pcm) << error;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 3000ms);
    const ToneWindows w = CountToneWindows(*pcm, 48000, hz);
    EXPECT_EQ(w.with_tone(), w.windows());
    EXPECT_NEAR(RmsLevel(std::span(*pcm).last(24000)), 0.5 / std::sqrt(2.0), 0.03);
  }
  EXPECT_TRUE(rig->Restart(&why)) << why;
  EXPECT_NEAR(RecordedTone(*rig, "micU"), 660, 2);
}

// Noise played into a tone microphone mixes under the server's sine (the
// player finds the microphone's feed): the sine keeps its amplitude and the
// rest of the power is the uniform noise's (peak 0.2: RMS 0.2 / sqrt 3).
TEST(PulseRigDevices, NoisePlayedIntoAToneMicrophoneMixesUnderItsSine) {
  std::string why;
  auto rig = PulseRig::Start({.tone_microphones = {{"micT", 440}}}, &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  std::string error;
  auto noise = rig->PlayTone("micT", {.amplitude = 0, .noise = 0.2}, &error);
  ASSERT_TRUE(noise) << error;
  std::this_thread::sleep_for(300ms);
  const auto pcm = rig->Record("micT", 1000ms, 1, &error);
  ASSERT_TRUE(pcm) << error;
  ASSERT_TRUE(noise->running());
  const auto tail = std::span(*pcm).last(24000);
  const double tone = ToneAmplitudeNear(tail, 48000, 440);
  EXPECT_NEAR(tone, 0.5, 0.02);
  const double rms = RmsLevel(tail);
  const double rest = std::sqrt(std::max(0.0, rms * rms - tone * tone / 2));
  EXPECT_NEAR(rest, 0.2 / std::sqrt(3.0), 0.015) << "tone " << tone << ", rms " << rms;
  // Broadband: no other sine stands out of it.
  EXPECT_LT(ToneAmplitudeNear(tail, 48000, 3000, 2000), 0.02);
}

// ---- Echo path -------------------------------------------------------------

struct RoomCase {
  const char* name;
  EchoPathSpec spec;
  int rate_hz;
};

class EchoPathFilterTest : public ::testing::TestWithParam<RoomCase> {};

// An impulse comes out as the room: the direct sound at the delay less the
// streams' latency, at its gain; the tail's energy in the ratio asked; its
// energy decay (backward-integrated) falls 30 dB in half of T60, and it
// ends at T60.
TEST_P(EchoPathFilterTest, AnImpulseComesOutAsTheRoom) {
  const RoomCase& c = GetParam();
  const std::chrono::milliseconds latency = 20ms;
  EchoPathFilter filter(c.spec, c.rate_hz, latency);
  const size_t direct = static_cast<size_t>((c.spec.delay - latency).count() * c.rate_hz / 1000);
  const size_t t60 = static_cast<size_t>(c.spec.t60.count() * c.rate_hz / 1000);
  std::vector<int16_t> response(direct + t60 + c.rate_hz / 10, 0);
  response[0] = 10000;
  // In uneven pieces, as the streams hand them over.
  for (size_t at = 0, piece = 1; at < response.size(); at += piece, piece = piece * 7 % 1031 + 1)
    filter.Process(response.data() + at, std::min(piece, response.size() - at));
  for (size_t i = 0; i < direct; ++i) ASSERT_EQ(response[i], 0) << "sample " << i;
  EXPECT_NEAR(response[direct], 10000 * c.spec.gain, 1.0);
  double tail = 0;
  std::vector<double> energy(response.size(), 0);  // backward integral
  for (size_t i = response.size(); i-- > direct + 1;) {
    const double v = response[i];
    tail += v * v;
    energy[i] = tail;
  }
  const double direct_energy = std::pow(10000 * c.spec.gain, 2);
  if (c.spec.t60.count() == 0) {
    EXPECT_EQ(tail, 0);
    return;
  }
  EXPECT_NEAR(tail / direct_energy, c.spec.tail_to_direct, 0.02 * c.spec.tail_to_direct + 0.01);
  for (size_t i = direct + t60; i < response.size(); ++i) ASSERT_EQ(response[i], 0) << "after T60: " << i;
  const auto first_below = [&](double db) {
    for (size_t i = direct + 1; i < response.size(); ++i)
      if (energy[i] < tail * std::pow(10.0, db / 10)) return i;
    return response.size();
  };
  // -5 to -35 dB: 30 dB of the decay, half of T60.
  const double t30_ms = static_cast<double>(first_below(-35) - first_below(-5)) * 1000.0 / c.rate_hz;
  EXPECT_NEAR(2 * t30_ms, static_cast<double>(c.spec.t60.count()), 0.1 * static_cast<double>(c.spec.t60.count()));
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, EchoPathFilterTest,
    ::testing::Values(RoomCase{"Room150ms200ms", {.delay = 150ms, .t60 = 200ms}, 48000},
                      RoomCase{"Hall60ms600msQuietTail", {.delay = 60ms, .t60 = 600ms, .gain = 0.8, .tail_to_direct = 0.25}, 16000},
                      RoomCase{"DirectOnly", {.delay = 100ms, .t60 = 0ms, .gain = 0.25}, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EchoPathFilter, LoudInputSaturates) {
  EchoPathFilter filter({.delay = 20ms, .t60 = 0ms, .gain = 4.0}, 8000, 0ms);
  std::vector<int16_t> samples(400, 0);
  samples[0] = 20000;
  samples[1] = -20000;
  samples[2] = 100;
  filter.Process(samples.data(), samples.size());
  EXPECT_EQ(samples[160], 32767);
  EXPECT_EQ(samples[161], -32768);
  EXPECT_EQ(samples[162], 400);
}

// |samples| averaged over runs of |factor|.
std::vector<double> Decimated(const std::vector<int16_t>& samples, size_t factor) {
  std::vector<double> out(samples.size() / factor, 0);
  for (size_t i = 0; i < out.size() * factor; ++i) out[i / factor] += samples[i] / static_cast<double>(factor);
  return out;
}

// Drops the lead of the recording that began earlier, by the first samples'
// times Record gave, and cuts both to their common length; the ms the
// second began after the first.
double LineUp(std::vector<int16_t>& first, std::chrono::steady_clock::time_point first_start,
              std::vector<int16_t>& second, std::chrono::steady_clock::time_point second_start) {
  const double apart_ms = std::chrono::duration<double, std::milli>(second_start - first_start).count();
  std::vector<int16_t>& earlier = apart_ms > 0 ? first : second;
  const size_t skip = std::min(earlier.size(), static_cast<size_t>(std::lround(std::abs(apart_ms) * 48)));
  earlier.erase(earlier.begin(), earlier.begin() + static_cast<std::ptrdiff_t>(skip));
  const size_t common = std::min(first.size(), second.size());
  first.resize(common);
  second.resize(common);
  return apart_ms;
}

struct LineUpCase {
  const char* name;
  const char* first;   // recorded from
  const char* second;  // recorded from, starting |later| after the first
  std::chrono::milliseconds later;
  double trails_ms;  // the second's samples behind the first's, lined up
};

class PulseRigLineUpTest : public ::testing::TestWithParam<LineUpCase> {};

// Two recordings of one noise line up by their first samples' times,
// however far apart their processes start (the server starts each stream
// at one of its blocks). A microphone hands its samples to a reader one of
// its feed's 10-ms blocks after the feed's monitor does, so lined up by
// those times its recording trails the monitor's: a delay read between a
// monitor and a microphone reads that block too.
TEST_P(PulseRigLineUpTest, RecordingsOfOneNoiseLineUpByTheirFirstSamples) {
  const LineUpCase& c = GetParam();
  std::string why;
  auto rig = PulseRig::Start({.microphones = {"mic"}}, &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  std::string error;
  auto noise = rig->PlayTone("mic", {.amplitude = 0, .noise = 0.3}, &error);
  ASSERT_TRUE(noise) << error;
  std::this_thread::sleep_for(300ms);
  std::optional<std::vector<int16_t>> first, second;
  std::chrono::steady_clock::time_point first_start, second_start;
  std::thread other([&] { first = rig->Record(c.first, 800ms, 1, nullptr, &first_start); });
  std::this_thread::sleep_for(c.later);
  second = rig->Record(c.second, 800ms, 1, &error, &second_start);
  other.join();
  ASSERT_TRUE(first && second) << error;
  const double apart_ms = LineUp(*first, first_start, *second, second_start);
  ASSERT_GT(first->size(), 24000u + 2 * 960u) << "began " << apart_ms << " ms apart";
  // The most alike lag within 20 ms either way, over 0.5 s.
  const long most = 960;
  double best = -1;
  long best_lag = 0;
  for (long lag = -most; lag <= most; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (long i = most; i < most + 24000; ++i) {
      const double x = (*first)[static_cast<size_t>(i)], y = (*second)[static_cast<size_t>(i + lag)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double similar = xy / std::sqrt(xx * yy + 1e-9);
    if (similar > best) {
      best = similar;
      best_lag = lag;
    }
  }
  const double trails_ms = static_cast<double>(best_lag) / 48.0;
  std::cout << c.second << " trails " << c.first << " by " << trails_ms << " ms (similarity " << best
            << "); began " << apart_ms << " ms apart\n";
  EXPECT_GT(best, 0.99) << "the same noise in both";
  EXPECT_NEAR(trails_ms, c.trails_ms, 1.5) << "began " << apart_ms << " ms apart";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PulseRigLineUpTest,
    ::testing::Values(LineUpCase{"one_monitor", "mic_feed.monitor", "mic_feed.monitor", 0ms, 0},
                      LineUpCase{"one_monitor_begun_apart", "mic_feed.monitor", "mic_feed.monitor", 35ms, 0},
                      LineUpCase{"microphone_after_its_feed", "mic_feed.monitor", "mic", 0ms, 10},
                      LineUpCase{"microphone_begun_apart", "mic_feed.monitor", "mic", 35ms, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// Noise played into a speaker reaches the microphone through the path:
// most alike at the path's delay, the direct sound at its gain there, and
// the tail adding its energy. The two recordings are lined up by their
// first samples' times: their processes start some ms apart and the server
// starts each stream at one of its 20-ms blocks, so that they began 0, 20
// or 40 ms apart (the delay read 132-169 ms on loaded cores). The path's
// delay ends where it plays, at the microphone's feed: read at the
// microphone, it read 10 ms more (the block the microphone hands its
// samples on after its feed's monitor, as above).
TEST(PulseRigDevices, EchoPathBringsWhatPlaysBackDelayedAndReverberant) {
  std::string why;
  auto rig = PulseRig::Start({.sinks = {"spk"}, .microphones = {"mic"}}, &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  std::string error;
  const EchoPathSpec spec{.delay = 150ms, .t60 = 200ms};
  auto path = rig->StartEchoPath("spk.monitor", "mic", spec, &error);
  ASSERT_TRUE(path) << error;
  auto noise = rig->PlayTone("spk", {.amplitude = 0, .noise = 0.3}, &error);
  ASSERT_TRUE(noise) << error;
  std::this_thread::sleep_for(500ms);
  std::optional<std::vector<int16_t>> played, heard;
  std::chrono::steady_clock::time_point played_start, heard_start;
  std::thread other([&] { played = rig->Record("spk.monitor", 1800ms, 1, nullptr, &played_start); });
  heard = rig->Record(PulseRig::FeedOf("mic") + ".monitor", 1800ms, 1, &error, &heard_start);
  other.join();
  ASSERT_TRUE(played && heard) << error;
  // From the later start on in both.
  const double apart_ms = LineUp(*played, played_start, *heard, heard_start);
  ASSERT_LT(std::abs(apart_ms), 300) << "the recordings started too far apart";
  EXPECT_TRUE(path->running());
  EXPECT_GT(path->samples(), 48000u);
  constexpr size_t kFactor = 8;  // 6 kHz
  const std::vector<double> x = Decimated(*played, kFactor), y = Decimated(*heard, kFactor);
  const size_t window = 6000, most_lag = 1800;  // 1 s, 300 ms
  double best = -1, best_gain = 0;
  size_t best_lag = 0;
  for (size_t lag = 0; lag < most_lag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < window; ++i) {
      xy += x[i] * y[i + lag];
      xx += x[i] * x[i];
      yy += y[i + lag] * y[i + lag];
    }
    const double similar = xy / std::sqrt(xx * yy + 1e-9);
    if (similar > best) {
      best = similar;
      best_lag = lag;
      best_gain = xy / xx;
    }
  }
  // The coarse search halves the likeness of a lag between its steps; the
  // peak at full rate around it.
  const std::vector<int16_t>& fx = *played;
  const std::vector<int16_t>& fy = *heard;
  const size_t coarse = best_lag * kFactor;
  best = -1;
  for (size_t lag = coarse > kFactor ? coarse - kFactor : 0; lag <= coarse + kFactor; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < window * kFactor; ++i) {
      xy += static_cast<double>(fx[i]) * fy[i + lag];
      xx += static_cast<double>(fx[i]) * fx[i];
      yy += static_cast<double>(fy[i + lag]) * fy[i + lag];
    }
    const double similar = xy / std::sqrt(xx * yy + 1e-9);
    if (similar > best) {
      best = similar;
      best_lag = lag;
      best_gain = xy / xx;
    }
  }
  const double lag_ms = static_cast<double>(best_lag) * 1000.0 / 48000.0;
  const double level = RmsLevel(std::span(*heard).last(48000)) / RmsLevel(std::span(*played).last(48000));
  std::cout << "echo path: delay " << lag_ms << " ms (similarity " << best << ", gain " << best_gain
            << "), level " << level << "; the recordings started " << apart_ms << " ms apart\n";
  EXPECT_NEAR(lag_ms, 150, 25);
  EXPECT_NEAR(best_gain, spec.gain, 0.1);
  EXPECT_NEAR(best, 1 / std::sqrt(1 + spec.tail_to_direct), 0.05) << "the direct sound's share of the energy";
  // The direct sound alone would give 0.5.
  EXPECT_NEAR(level, spec.gain * std::sqrt(1 + spec.tail_to_direct), 0.08);
  path->Stop();
  EXPECT_FALSE(path->running());
}

// An idle sink renders in 2 s blocks: without the restart of each sink at the
// keepers' pace, Start waited most of a block for the tone microphone's
// first read, and each peer process of a call paid it.
TEST(PulseRigDevices, StartAndFirstReadsDoNotWaitForAnIdleBlock) {
  std::string why;
  const auto begin = std::chrono::steady_clock::now();
  auto rig = PulseRig::Start({.sinks = {"spkA"}, .tone_microphones = {{"micT", 440}}}, &why);
  const auto started = std::chrono::steady_clock::now() - begin;
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  EXPECT_LT(started, 1200ms);
  for (const std::string source : {"spkA.monitor", "micT"}) {
    SCOPED_TRACE(source);
    std::string error;
    const auto read_begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig->Record(source, 20ms, 1, &error)) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - read_begin, 500ms);
  }
}

// The scheduling (policy, nice) of each of the server's threads, by name.
std::multimap<std::string, std::pair<int, int>> ServerThreads(pid_t pid) {
  std::multimap<std::string, std::pair<int, int>> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream file(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: the state is field 3, nice 19, policy 41.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 39) continue;
    threads.emplace(stat.substr(open + 1, close - open - 1), std::pair{std::stoi(f[38]), std::stoi(f[16])});
  }
  return threads;
}

// A desktop's sound server runs its device threads real-time, and so does
// the rig's where the process may (a time-shared one was starved by a busy
// call's processes: the eight-engine call's monitors trailed the engines'
// playout by up to 1.5 s on four CPUs). Off, it is time-shared.
TEST(PulseRigDevices, ServerThreadsRunAtASoundServersPriority) {
  if (geteuid() != 0) GTEST_SKIP() << "real-time scheduling is granted to root here only";
  for (const bool realtime : {true, false}) {
    SCOPED_TRACE(realtime ? "realtime" : "time-shared");
    std::string why;
    auto rig = PulseRig::Start({.sinks = {"spkA"}, .tone_microphones = {{"micT", 440}}, .realtime = realtime}, &why);
    if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
    const auto threads = ServerThreads(rig->pid());
    ASSERT_EQ(threads.count("pulseaudio"), 1u);
    EXPECT_EQ(threads.find("pulseaudio")->second, std::pair(SCHED_OTHER, realtime ? -11 : 0));
    // One device thread per null sink: the speaker and the microphone's feed.
    ASSERT_EQ(threads.count("null-sink"), 2u);
    for (auto [it, end] = threads.equal_range("null-sink"); it != end; ++it)
      EXPECT_EQ(it->second.first, realtime ? SCHED_RR : SCHED_OTHER) << rig->Log();
  }
}

// ---- Reports when PulseAudio cannot run -----------------------------------------

struct FailureCase {
  const char* name;
  const char* binary;  // null: a script that never answers
  std::vector<std::string> sinks;
  int channels;
  const char* expected;  // in the reason
  bool needs_pulseaudio;
};

class PulseRigFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PulseRigFailureTest, StartReportsWhyAndCleansUp) {
  const FailureCase& c = GetParam();
  if (c.needs_pulseaudio && system("command -v pulseaudio >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "pulseaudio is not installed";
  const std::string tmp = ::testing::TempDir();
  const std::string parent = tmp + "/vela_rig_parent_" + c.name;
  std::filesystem::remove_all(parent);
  ASSERT_TRUE(std::filesystem::create_directories(parent));
  const std::string script = tmp + "/vela_silent_server.sh";
  const std::string script_pid = tmp + "/vela_silent_server.pid";
  if (!c.binary) {
    std::ofstream(script) << "#!/bin/sh\necho $$ > " << script_pid << "\nexec sleep 30\n";
    chmod(script.c_str(), 0755);
  }
  unsetenv("PULSE_SERVER");
  PulseRigOptions options;
  options.binary = c.binary ? c.binary : script;
  options.sinks = c.sinks;
  options.channels = c.channels;
  options.temp_parent = parent;
  options.start_timeout = 300ms;
  options.stop_grace = 200ms;
  std::string why;
  const auto begin = std::chrono::steady_clock::now();
  auto rig = PulseRig::Start(options, &why);
  EXPECT_FALSE(rig);
  EXPECT_NE(why.find(c.expected), std::string::npos) << why;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(getenv("PULSE_SERVER"), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(parent)) << "the rig's directory was left in " << parent;
  if (!c.binary) {
    // The server that never answered was stopped.
    pid_t pid = 0;
    std::ifstream(script_pid) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessGone(pid));
  }
  std::filesystem::remove_all(parent);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PulseRigFailureTest,
    ::testing::Values(
        FailureCase{"missing_binary", "/nonexistent/pulseaudio", {}, 1,
                    "/nonexistent/pulseaudio", false},
        FailureCase{"exits_at_once", "false", {}, 1, "false exited (exit code 1)", false},
        FailureCase{"never_answers", nullptr, {}, 1, "did not accept clients within 300 ms",
                    false},
        FailureCase{"bad_sink_name", "pulseaudio", {"has space"}, 1, "invalid device name",
                    false},
        // The server refuses the sink but keeps running without it.
        FailureCase{"sink_refused", "pulseaudio", {"rig_wide"}, 64,
                    "did not create rig_wide", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela::testing
