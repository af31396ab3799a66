// The conference mix's buffering of a source against the schedule its audio
// comes on, its clock and its limiter: no live media, tick by tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <span>
#include <vector>

#include "testing/media_server/audio_mix.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::media_server {
namespace {

using namespace std::chrono_literals;

// A source's deliveries, one entry per 10 ms tick of the mix: how many
// blocks arrive just before the mix pulls its block of that tick.
struct ScheduleCase {
  const char* name;
  std::function<int(int tick)> arrivals;
  int ticks;
  int max_dry;            // blocks that ran short, at most
  int min_dry;            // and at least
  bool drops;             // some audio dropped as too much
  int silent_after_start;  // at most this many silent blocks once it played
};

class AudioMixBufferTest : public ::testing::TestWithParam<ScheduleCase> {};

// Every block of the source carries its running sample count, so a block
// that plays shows where in the source it came from.
TEST_P(AudioMixBufferTest, PlaysTheSourceThroughItsSchedule) {
  const ScheduleCase& c = GetParam();
  SourceBuffer buffer;
  int16_t next = 1;
  int silent = 0;
  bool started = false;
  std::vector<int16_t> block(SourceBuffer::kBlock);
  for (int tick = 0; tick < c.ticks; ++tick) {
    for (int i = 0; i < c.arrivals(tick); ++i) {
      std::vector<int16_t> in(SourceBuffer::kBlock, next);
      next = static_cast<int16_t>(next % 30000 + 1);
      buffer.Push(in.data(), in.size());
    }
    const bool played = buffer.Pull(block.data());
    started = started || played;
    if (started && (!played || block.back() == 0)) ++silent;
  }
  const SourceBuffer::Figures f = buffer.figures();
  EXPECT_TRUE(started);
  EXPECT_LE(f.dry, c.max_dry);
  EXPECT_GE(f.dry, c.min_dry);
  EXPECT_EQ(f.dropped > 0, c.drops) << f.dropped;
  EXPECT_LE(silent, c.silent_after_start);
  EXPECT_LE(f.target, SourceBuffer::kMaxTarget);
  EXPECT_LE(f.buffered, SourceBuffer::kMaxBuffered);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, AudioMixBufferTest,
    ::testing::Values(
        ScheduleCase{"Steady", [](int) { return 1; }, 1000, 0, 0, false, 0},
        // Two blocks every second tick, and three every third: a device
        // thread that wakes late. The start target covers both.
        ScheduleCase{"Pairs", [](int t) { return t % 2 ? 2 : 0; }, 1000, 0, 0, false, 0},
        ScheduleCase{"Threes", [](int t) { return t % 3 == 2 ? 3 : 0; }, 1000, 0, 0, false, 0},
        // A 60 ms stall every 2 s, made up at once: the first runs it dry
        // (the block and the new priming silent), its deeper target covers
        // the next ones.
        ScheduleCase{"RepeatedStalls",
                     [](int t) { return t < 200 ? 1 : t % 200 < 6 ? 0 : t % 200 == 6 ? 7 : 1; }, 3000, 1, 1, false,
                     3},
        // A clock 1% fast: the surplus is dropped now and then, never a gap.
        ScheduleCase{"FasterClock", [](int t) { return t % 100 == 0 ? 2 : 1; }, 6000, 0, 0, true, 0},
        // A clock 1% slow runs dry in the end; each time its target grows,
        // so the next time comes later (after 4, 5, 6, 7 blocks short).
        ScheduleCase{"SlowerClock", [](int t) { return t % 100 == 99 ? 0 : 1; }, 3000, 6, 4, false, 40}),
    [](const auto& info) { return std::string(info.param.name); });

// The start and the order: nothing plays before the target is there, and
// what plays is the source's audio in order, none of it twice.
TEST(AudioMixBuffer, PrimesThenPlaysInOrder) {
  SourceBuffer buffer;
  std::vector<int16_t> block(SourceBuffer::kBlock);
  std::vector<int16_t> in(SourceBuffer::kBlock);
  for (int i = 0; i < 3; ++i) {
    std::fill(in.begin(), in.end(), static_cast<int16_t>(i + 1));
    buffer.Push(in.data(), in.size());
    EXPECT_FALSE(buffer.Pull(block.data()));
    EXPECT_EQ(block.front(), 0);
  }
  std::fill(in.begin(), in.end(), static_cast<int16_t>(4));
  buffer.Push(in.data(), in.size());
  for (int16_t expected = 1; expected <= 4; ++expected) {
    ASSERT_TRUE(buffer.Pull(block.data()));
    EXPECT_EQ(block.front(), expected);
    EXPECT_EQ(block.back(), expected);
  }
  // Half a block left: played, the rest silent, and primed anew one block
  // deeper.
  buffer.Push(in.data(), in.size() / 2);
  ASSERT_TRUE(buffer.Pull(block.data()));
  EXPECT_EQ(block.front(), 4);
  EXPECT_EQ(block.back(), 0);
  EXPECT_FALSE(buffer.playing());
  EXPECT_EQ(buffer.figures().dry, 1);
  EXPECT_EQ(buffer.figures().target, SourceBuffer::kStartTarget + SourceBuffer::kBlock);
}

// Too much at once: the oldest goes, down to the target, in one step.
TEST(AudioMixBuffer, DropsTheOldestDownToTheTarget) {
  SourceBuffer buffer;
  std::vector<int16_t> in(SourceBuffer::kMaxBuffered + 1);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i % 20000);
  buffer.Push(in.data(), in.size());
  const SourceBuffer::Figures f = buffer.figures();
  EXPECT_EQ(f.buffered, SourceBuffer::kStartTarget);
  EXPECT_EQ(f.dropped, static_cast<int64_t>(in.size() - SourceBuffer::kStartTarget));
  std::vector<int16_t> block(SourceBuffer::kBlock);
  ASSERT_TRUE(buffer.Pull(block.data()));
  EXPECT_EQ(block.front(), in[in.size() - SourceBuffer::kStartTarget]);
}

struct ClockCase {
  const char* name;
  std::chrono::milliseconds late;  // the thread wakes this long after a deadline
  int due;
  bool skipped;
  std::chrono::milliseconds next;  // the next deadline, after the wake-up
};

class AudioMixClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(AudioMixClockTest, MakesTheBlocksItMissedUpToALimit) {
  const ClockCase& c = GetParam();
  const MixClock::Clock::time_point start{};
  MixClock clock(start);
  const auto now = start + c.late;
  EXPECT_EQ(clock.Due(now), c.due);
  EXPECT_EQ(clock.skipped() > 0, c.skipped);
  EXPECT_EQ(clock.next(), (c.skipped ? now : start) + c.next);
  EXPECT_EQ(clock.Due(now), 0);  // nothing more until the next deadline
}

INSTANTIATE_TEST_SUITE_P(
    WakeUps, AudioMixClockTest,
    ::testing::Values(ClockCase{"OnTime", 0ms, 1, false, 10ms}, ClockCase{"Late3ms", 3ms, 1, false, 10ms},
                      ClockCase{"Late35ms", 35ms, 4, false, 40ms}, ClockCase{"Late200ms", 200ms, 21, false, 210ms},
                      ClockCase{"Late500ms", 500ms, 1, true, 10ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioMixClock, EarlyWakeUpMakesNothing) {
  const MixClock::Clock::time_point start{};
  MixClock clock(start + 10ms);
  EXPECT_EQ(clock.Due(start + 5ms), 0);
  EXPECT_EQ(clock.next(), start + 10ms);
  EXPECT_EQ(clock.Due(start + 10ms), 1);
}

// The sum of sine sources (hz, fraction of full scale), as the mix adds
// them up before a listener's limiter.
struct Tone {
  double hz;
  double amplitude;
};
std::vector<int> SumOf(const std::vector<Tone>& tones, size_t samples) {
  std::vector<int> sum(samples, 0);
  for (size_t t = 0; t < tones.size(); ++t) {
    for (size_t i = 0; i < samples; ++i) {
      const double phase = 2 * std::numbers::pi * tones[t].hz * static_cast<double>(i) / AudioMix::kRate + t;
      sum[i] += static_cast<int>(std::lround(tones[t].amplitude * 32767 * std::sin(phase)));
    }
  }
  return sum;
}
// `sum` through `limiter` block by block, as the mix hands it on.
std::vector<int16_t> Limited(MixLimiter& limiter, const std::vector<int>& sum) {
  std::vector<int16_t> out(sum.size());
  for (size_t at = 0; at < sum.size(); at += AudioMix::kBlock)
    limiter.Apply(sum.data() + at, out.data() + at, std::min(AudioMix::kBlock, sum.size() - at));
  return out;
}
// The level of `hz` in the last half second of `pcm`.
double LevelOf(const std::vector<int16_t>& pcm, double hz) {
  return vela::testing::ToneAmplitudeNear(std::span<const int16_t>(pcm).last(AudioMix::kRate / 2), AudioMix::kRate,
                                          hz, 5);
}

struct LimitCase {
  const char* name;
  std::vector<Tone> tones;
  // A frequency none of the tones is at, where a clamped sum puts one of
  // their products; 0: the sum stays under the limit.
  double product_hz;
};

class MixLimiterTest : public ::testing::TestWithParam<LimitCase> {};

// A sum that would pass full scale is turned down, not clamped: no sample
// beyond the limit, every tone still there, none of the products a clamp
// makes (which the clamped sum shows at the probe). A sum under the limit
// passes unchanged.
TEST_P(MixLimiterTest, KeepsTheSumUnderTheLimitWithoutProducts) {
  const LimitCase& c = GetParam();
  const std::vector<int> sum = SumOf(c.tones, AudioMix::kRate);
  MixLimiter limiter;
  const std::vector<int16_t> out = Limited(limiter, sum);
  int peak = 0;
  for (int16_t s : out) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_LE(peak, std::lround(MixLimiter::kLimit));
  if (c.product_hz == 0) {
    EXPECT_EQ(out, std::vector<int16_t>(sum.begin(), sum.end()));
    EXPECT_EQ(limiter.gain(), 1);
    return;
  }
  double sum_of_amplitudes = 0;
  for (const Tone& t : c.tones) sum_of_amplitudes += t.amplitude;
  // Turned down about as far as the sum's peak needs, no further.
  const double least_gain = MixLimiter::kLimit / 32767 / sum_of_amplitudes;
  EXPECT_LT(limiter.gain(), 1);
  EXPECT_GE(limiter.gain(), least_gain);
  for (const Tone& t : c.tones) EXPECT_GE(LevelOf(out, t.hz), 0.9 * least_gain * t.amplitude) << t.hz;
  std::vector<int16_t> clamped(sum.size());
  for (size_t i = 0; i < sum.size(); ++i) clamped[i] = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
  EXPECT_GE(LevelOf(clamped, c.product_hz), 0.003) << "the probe does not see the clamp's product";
  EXPECT_LT(LevelOf(out, c.product_hz), 0.0005);
}

INSTANTIATE_TEST_SUITE_P(
    Sums, MixLimiterTest,
    ::testing::Values(LimitCase{"UnderTheLimit", {{660, 0.3}, {1450, 0.3}}, 0},
                      // 3 x 1450 - 2 x 660: read as a third source's tone.
                      LimitCase{"TwoLoudSources", {{660, 0.6}, {1450, 0.6}}, 3030},
                      LimitCase{"SevenSources",
                                {{300, 0.3}, {450, 0.3}, {660, 0.3}, {1450, 0.3}, {1650, 0.3}, {2170, 0.3}, {3390, 0.3}},
                                3030}),
    [](const auto& info) { return std::string(info.param.name); });

// After a loud stretch the limiter comes back up to pass a quiet sum as it
// is, within a second.
TEST(MixLimiter, ComesBackUpOnceTheSumIsQuiet) {
  MixLimiter limiter;
  Limited(limiter, SumOf({{660, 0.6}, {1450, 0.6}}, AudioMix::kRate));
  ASSERT_LT(limiter.gain(), 1);
  const std::vector<int> quiet = SumOf({{660, 0.2}}, AudioMix::kRate);
  const std::vector<int16_t> out = Limited(limiter, quiet);
  EXPECT_EQ(limiter.gain(), 1);
  EXPECT_EQ(std::vector<int16_t>(out.end() - AudioMix::kRate / 2, out.end()),
            std::vector<int16_t>(quiet.end() - AudioMix::kRate / 2, quiet.end()));
}

}  // namespace
}  // namespace vela::media_server
