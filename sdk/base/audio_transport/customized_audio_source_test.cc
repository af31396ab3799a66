// The customized source: initialisation per pushed format, the waiting and
// resuming hysteresis, what drops the buffer, the gain table behind its
// switch, the configured levels, the fill kept between 100 and 300 ms by
// drifting clocks, and the lock against a format change during pulls.
#include "sdk/base/audio_transport/customized_audio_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"

namespace zuv::base {
namespace {

using vela::media::MvxConfig;
using vela::media::testing::LogCapture;
using Info = webrtc::AudioMixer::Source::AudioFrameInfo;

// Pushes 10-ms blocks of a tone (or of a ramp) with a running phase.
struct Pusher {
  int rate;
  size_t channels;
  double hz = 440;
  int16_t amplitude = 8000;
  bool ramp = false;
  size_t phase = 0;

  std::vector<int16_t> Block() {
    const size_t spc = static_cast<size_t>(rate / 100);
    std::vector<int16_t> out(spc * channels);
    for (size_t i = 0; i < spc; ++i, ++phase) {
      for (size_t c = 0; c < channels; ++c) {
        out[i * channels + c] =
            ramp ? static_cast<int16_t>((phase * channels + c) % 30000)
                 : static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * phase / rate) *
                                        (c == 0 ? 1.0 : 0.5));
      }
    }
    return out;
  }
  int Push(CustomizedAudioSource& source) {
    const auto block = Block();
    return source.DeliverFrame(block.data(), static_cast<size_t>(rate / 100), 2 * channels,
                               channels, rate, 0);
  }
};

std::shared_ptr<MvxConfig> Config(bool loopback_volume = false) {
  auto config = std::make_shared<MvxConfig>();
  if (loopback_volume) config->UpdateGrayConfig("enable_notify_loopback_vol", true);
  return config;
}

double Ms(size_t samples, int rate) { return 1000.0 * static_cast<double>(samples) / rate; }

struct FormatCase {
  int rate;
  size_t channels;
  int internal;
};

TEST(CustomizedAudioSourceTest, FirstPushInitialisesAtTheInternalRateWithLevelsInBlocks) {
  for (const FormatCase& c : {FormatCase{8000, 1, 8000}, FormatCase{16000, 2, 16000},
                              FormatCase{32000, 1, 32000}, FormatCase{44100, 2, 48000},
                              FormatCase{48000, 1, 48000}, FormatCase{96000, 2, 48000}}) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
    CustomizedAudioSource source(Config());
    webrtc::AudioFrame frame;
    EXPECT_EQ(source.PreferredSampleRate(), 48000);
    EXPECT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kError) << "before any push";
    EXPECT_FALSE(source.initialised());
    LogCapture log;
    Pusher pusher{c.rate, c.channels};
    pusher.ramp = c.rate == c.internal;
    ASSERT_EQ(pusher.Push(source), 0);
    EXPECT_TRUE(source.initialised());
    EXPECT_EQ(source.PreferredSampleRate(), c.internal);
    const size_t block = static_cast<size_t>(c.internal / 100);
    EXPECT_EQ(source.buffered_samples(), block) << "one block at the internal rate";
    const auto levels = source.levels();
    EXPECT_EQ(levels.accelerate, 30 * block);
    EXPECT_EQ(levels.expand, 10 * block);
    EXPECT_EQ(levels.resume, 10 * block);
    EXPECT_EQ(levels.read_low, 3 * block);
    EXPECT_EQ(log.Count("Init: deliver fs:" + std::to_string(c.rate) + ", fs:" +
                        std::to_string(c.internal) + ", channels:" + std::to_string(c.channels)),
              1u);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(pusher.Push(source), 0);
    ASSERT_EQ(source.GetAudioFrameWithInfo(c.internal, &frame), Info::kNormal);
    EXPECT_EQ(frame.sample_rate_hz_, c.internal);
    EXPECT_EQ(frame.num_channels_, c.channels);
    ASSERT_EQ(frame.samples_per_channel_, block);
    if (pusher.ramp) {
      // Unresampled: the first block comes out sample for sample, channels
      // in place.
      for (size_t i = 0; i < block * c.channels; ++i)
        ASSERT_EQ(frame.data()[i], static_cast<int16_t>(i % 30000)) << i;
    }
    // Pulled at another rate: resampled to it.
    ASSERT_EQ(source.GetAudioFrameWithInfo(16000, &frame), Info::kNormal);
    EXPECT_EQ(frame.sample_rate_hz_, 16000);
    EXPECT_EQ(frame.samples_per_channel_, 160u);
    EXPECT_EQ(frame.num_channels_, c.channels);
  }
}

TEST(CustomizedAudioSourceTest, RefusedBlocksLeaveTheSourceAsItWas) {
  struct Bad {
    const char* name;
    bool data;
    size_t spc;
    size_t channels;
    int rate;
  };
  CustomizedAudioSource source(Config());
  Pusher pusher{16000, 1};
  ASSERT_EQ(pusher.Push(source), 0);
  std::vector<int16_t> big(9600 * 3);
  for (const Bad& c : {Bad{"no data", false, 160, 1, 16000}, Bad{"rate 0", true, 0, 1, 0},
                       Bad{"rate 22050", true, 220, 1, 22050}, Bad{"3 channels", true, 160, 3, 16000},
                       Bad{"0 channels", true, 160, 0, 16000}, Bad{"short block", true, 100, 1, 16000}}) {
    SCOPED_TRACE(c.name);
    LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(source.DeliverFrame(c.data ? big.data() : nullptr, c.spc, 2, c.channels, c.rate, 0),
              CustomizedAudioSource::kError);
    EXPECT_EQ(log.Count("DeliverFrame: refused block"), 1u);
    EXPECT_EQ(source.PreferredSampleRate(), 16000) << "no re-initialisation";
    EXPECT_EQ(source.buffered_samples(), 160u);
  }
}

TEST(CustomizedAudioSourceTest, AlternatingPushAndPullFirstTenPullsFailAndTheLogOwes100Ms) {
  CustomizedAudioSource source(Config());
  Pusher pusher{48000, 1};
  webrtc::AudioFrame frame;
  LogCapture log;
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(pusher.Push(source), 0);
    EXPECT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kError)
        << "pull " << i << " finds " << i * 10 << " ms";
  }
  for (int i = 11; i <= 1000; ++i) {
    ASSERT_EQ(pusher.Push(source), 0);
    ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal) << "pull " << i;
  }
  // The 1000th pull reports the 999 before it over 1000: ten found 10..100
  // ms, the rest 110 ms.
  EXPECT_EQ(log.Count("LogGetFrame: avg "), 1u);
  EXPECT_EQ(log.Count("109.34 ms, owe 100 ms."), 1u);
  // The next thousand change the average by less than 1 ms and owe nothing.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(pusher.Push(source), 0);
    ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
  }
  EXPECT_EQ(log.Count("LogGetFrame"), 1u);
  EXPECT_EQ(log.Count("LogDeliverFrame"), 0u) << "nothing stretched";
}

// After each disruption the source waits again: no pull delivers while
// 100 ms or less is buffered; the first that finds more does.
TEST(CustomizedAudioSourceTest, DisruptionsRestartTheWaitingPhase) {
  struct Case {
    const char* name;
    // Runs the disruption; returns the buffered samples expected after it
    // (or -1 when not fixed).
    long (*disrupt)(CustomizedAudioSource&, webrtc::AudioFrame&);
    int rate_after;
    size_t channels_after;
  };
  const Case cases[] = {
      {"channel change",
       [](CustomizedAudioSource& s, webrtc::AudioFrame&) -> long {
         Pusher stereo{48000, 2};
         EXPECT_EQ(stereo.Push(s), 0);
         return 480;
       },
       48000, 2},
      {"rate change",
       [](CustomizedAudioSource& s, webrtc::AudioFrame&) -> long {
         Pusher wide{16000, 1};
         EXPECT_EQ(wide.Push(s), 0);
         return 160;
       },
       16000, 1},
      {"reset",
       [](CustomizedAudioSource& s, webrtc::AudioFrame& f) -> long {
         s.Reset();
         EXPECT_FALSE(s.initialised());
         EXPECT_EQ(s.PreferredSampleRate(), 48000);
         EXPECT_EQ(s.GetAudioFrameWithInfo(48000, &f), Info::kError);
         Pusher same{48000, 1};
         EXPECT_EQ(same.Push(s), 0);
         return 480;
       },
       48000, 1},
      {"flush",
       [](CustomizedAudioSource& s, webrtc::AudioFrame&) -> long {
         s.Flush();
         return 0;
       },
       48000, 1},
      {"underrun",
       [](CustomizedAudioSource& s, webrtc::AudioFrame& f) -> long {
         while (s.GetAudioFrameWithInfo(48000, &f) == Info::kNormal) {
         }
         EXPECT_LE(s.buffered_samples(), 1440u) << "stops at 30 ms";
         EXPECT_GT(s.buffered_samples(), 960u);
         return -1;
       },
       48000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomizedAudioSource source(Config());
    Pusher pusher{48000, 1};
    webrtc::AudioFrame frame;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(pusher.Push(source), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(source.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
    const long expected = c.disrupt(source, frame);
    if (expected >= 0) {
      EXPECT_EQ(source.buffered_samples(), static_cast<size_t>(expected));
    }
    Pusher after{c.rate_after, c.channels_after};
    const int rate = source.PreferredSampleRate();
    const size_t resume = static_cast<size_t>(rate / 10);
    bool delivered = false;
    for (int i = 0; i < 40 && !delivered; ++i) {
      const size_t before = source.buffered_samples();
      const Info got = source.GetAudioFrameWithInfo(rate, &frame);
      if (before <= resume) {
        ASSERT_EQ(got, Info::kError) << "at " << Ms(before, rate) << " ms";
      } else {
        ASSERT_EQ(got, Info::kNormal) << "at " << Ms(before, rate) << " ms";
        EXPECT_EQ(frame.num_channels_, c.channels_after);
        delivered = true;
      }
      ASSERT_EQ(after.Push(source), 0);
      ASSERT_EQ(after.Push(source), 0);
    }
    EXPECT_TRUE(delivered);
  }
}

TEST(CustomizedAudioSourceTest, ScaleTableActsOnlyWithTheLoopbackVolumeSwitch) {
  struct Case {
    bool switch_on;
    unsigned scale;
    int result;
    float table_gain;  // the gain the scale selects (1 when refused)
    double ratio;      // output / input
  };
  for (const Case& c : {Case{true, 0, 0, 0.0f, 0.0}, Case{true, 1, 0, 0.063096f, 0.063096},
                        Case{true, 71, 0, 1.004663f, 1.004663}, Case{true, 100, 0, 3.162278f, 3.162278},
                        Case{true, 101, -1, 1.0f, 1.0}, Case{false, 0, 0, 0.0f, 1.0},
                        Case{false, 100, 0, 3.162278f, 1.0}}) {
    SCOPED_TRACE(std::string(c.switch_on ? "on " : "off ") + std::to_string(c.scale));
    CustomizedAudioSource source(Config(c.switch_on));
    EXPECT_EQ(source.scaling_on(), c.switch_on);
    LogCapture log;
    EXPECT_EQ(source.SetScale(c.scale), c.result);
    EXPECT_EQ(source.output_gain(), c.table_gain);
    if (c.result == 0)
      EXPECT_EQ(log.Count("set scale : " + std::to_string(c.scale) + ",output gain: "), 1u);
    else
      EXPECT_EQ(log.Count("Scale: out of range."), 1u);
    // Blocks of a constant 1000, and of 20000 to show the saturation.
    for (int16_t level : {int16_t{1000}, int16_t{20000}}) {
      CustomizedAudioSource fresh(Config(c.switch_on));
      fresh.SetScale(c.scale);
      std::vector<int16_t> block(480, level);
      for (int i = 0; i < 11; ++i) ASSERT_EQ(fresh.DeliverFrame(block.data(), 480, 2, 1, 48000, 0), 0);
      webrtc::AudioFrame frame;
      ASSERT_EQ(fresh.GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
      const double want = std::min(32767.0, level * c.ratio);
      for (size_t i = 0; i < 480; i += 97) EXPECT_NEAR(frame.data()[i], want, 1.0) << level;
    }
  }
}

TEST(CustomizedAudioSourceTest, ConfiguredLevelsAreReadAtEachInitialisation) {
  auto config = Config();
  auto set = [&](bool on) {
    config->WithLock([&](MvxConfig& m) {
      m.audio_preload_config_.speak_share_eq_parameters_set = on;
      m.audio_preload_config_.speak_share_eq_accelerate_level = 20;
      m.audio_preload_config_.speak_share_eq_preemptive_expand_level = 5;
      m.audio_preload_config_.speak_share_eq_read_low_level = 2;
    });
  };
  set(true);
  CustomizedAudioSource source(config);
  Pusher mono{16000, 1};
  ASSERT_EQ(mono.Push(source), 0);
  auto levels = source.levels();
  EXPECT_EQ(levels.accelerate, 20 * 160u);
  EXPECT_EQ(levels.expand, 5 * 160u);
  EXPECT_EQ(levels.resume, 5 * 160u);
  EXPECT_EQ(levels.read_low, 2 * 160u);
  // Resumes above 50 ms now.
  webrtc::AudioFrame frame;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(mono.Push(source), 0);
  EXPECT_EQ(source.GetAudioFrameWithInfo(16000, &frame), Info::kError);
  ASSERT_EQ(mono.Push(source), 0);
  ASSERT_EQ(mono.Push(source), 0);
  EXPECT_EQ(source.GetAudioFrameWithInfo(16000, &frame), Info::kNormal);
  set(false);
  ASSERT_EQ(mono.Push(source), 0);
  EXPECT_EQ(source.levels().accelerate, 20 * 160u) << "kept until the next initialisation";
  Pusher stereo{16000, 2};
  ASSERT_EQ(stereo.Push(source), 0);
  levels = source.levels();
  EXPECT_EQ(levels.accelerate, 30 * 160u);
  EXPECT_EQ(levels.expand, 10 * 160u);
  EXPECT_EQ(levels.read_low, 3 * 160u);
}

// Pushes and pulls on two clocks that drift by 1 %, in simulated time (the
// source has no clock of its own: its callers' cadence is all it sees), for
// five minutes, each call late by up to |jitter_us| as an audio thread's
// callback is. After the first second every pull delivers; what a pull
// leaves buffered stays within one block of [100, 300] ms (a push is
// stretched only once it finds the fill past a level, and adds a block), and
// every 10-s average of it is inside [100, 300] ms. The stretchers must work
// for that: unregulated, a 1 % drift moves the fill by 3 s in five minutes.
struct DriftCase {
  const char* name;
  int64_t push_us;
  int64_t pull_us;
  int64_t jitter_us;
  int rate;
  size_t channels;
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class CustomizedAudioSourceDriftTest : public ::testing::TestWithParam<DriftCase> {};

TEST_P(CustomizedAudioSourceDriftTest, FillStaysBetween100And300Ms) {
  const DriftCase& c = GetParam();
  {
    CustomizedAudioSource source(Config());
    Pusher pusher{c.rate, c.channels};
    webrtc::AudioFrame frame;
    constexpr int64_t kEndUs = 300 * 1000 * 1000;
    constexpr int64_t kSettleUs = 1000 * 1000;
    uint32_t seed = 12345;
    auto late = [&] {
      seed = seed * 1664525u + 1013904223u;
      return c.jitter_us > 0 ? static_cast<int64_t>(seed >> 8) % c.jitter_us : 0;
    };
    int64_t pushes = 0, pulls = 0;
    int64_t next_push = late(), next_pull = late();
    double lowest = 1e9, highest = 0, window_sum = 0, lowest_avg = 1e9, highest_avg = 0;
    double least_found = 1e9, most_found = 0;
    int window_count = 0, owed = 0, counted = 0;
    while (next_push < kEndUs || next_pull < kEndUs) {
      if (next_push <= next_pull) {
        ASSERT_EQ(pusher.Push(source), 0);
        next_push = ++pushes * c.push_us + late();
        continue;
      }
      const double found = Ms(source.buffered_samples(), 48000);
      const Info got = source.GetAudioFrameWithInfo(48000, &frame);
      const double fill = Ms(source.buffered_samples(), 48000);
      if (next_pull >= kSettleUs) {
        most_found = std::max(most_found, found);
        least_found = std::min(least_found, found);
        ++counted;
        owed += got != Info::kNormal;
        lowest = std::min(lowest, fill);
        highest = std::max(highest, fill);
        window_sum += fill;
        if (++window_count == 1000) {
          lowest_avg = std::min(lowest_avg, window_sum / 1000);
          highest_avg = std::max(highest_avg, window_sum / 1000);
          window_sum = 0;
          window_count = 0;
        }
      }
      next_pull = ++pulls * c.pull_us + late();
    }
    EXPECT_GT(counted, 29000);
    EXPECT_EQ(owed, 0);
    EXPECT_GE(lowest, 90.0);
    EXPECT_LE(highest, 310.0);
    EXPECT_GE(lowest_avg, 100.0);
    EXPECT_LE(highest_avg, 300.0);
    printf("%s: fill after a pull %.2f..%.2f ms, 10-s averages %.2f..%.2f ms; found by a pull "
           "%.2f..%.2f ms; owed %d\n",
           c.name, lowest, highest, lowest_avg, highest_avg, least_found, most_found, owed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, CustomizedAudioSourceDriftTest,
    ::testing::Values(DriftCase{"PushSlower", 10100, 10000, 2000, 48000, 1},
                      DriftCase{"PushFaster", 10000, 10100, 2000, 48000, 1},
                      DriftCase{"PushFasterNoJitter", 10000, 10100, 0, 48000, 1},
                      DriftCase{"PushSlower44kStereo", 10100, 10000, 2000, 44100, 2},
                      DriftCase{"PushFaster44kStereo", 10000, 10100, 2000, 44100, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A format change replaces the buffers while another thread pulls and a
// third resets, flushes and scales: under the one lock every pull either
// fails or delivers a whole frame at the rate asked for. Each push waits for
// a pull attempt since the one before, so that pulls fall between the
// pushes however the threads are scheduled (unpaced, the pusher could make
// all its pushes before the puller ran at all, and nothing was delivered).
TEST(CustomizedAudioSourceTest, FormatChangesDuringPullsAreSerialised) {
  CustomizedAudioSource source(Config(true));
  std::atomic<int> pushed{0};
  std::atomic<int> pull_attempts{0};
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    Pusher formats[] = {{48000, 1}, {16000, 2}, {44100, 2}, {8000, 1}};
    for (int i = 0; i < 3000; ++i) {
      while (pull_attempts.load() < i) std::this_thread::yield();
      EXPECT_EQ(formats[(i / 40) % 4].Push(source), 0);
      pushed = i + 1;
    }
    stop = true;
  });
  // Resets, flushes and scales paced by the pushes, so that the source
  // delivers between them.
  std::thread controller([&] {
    int last = 0;
    while (!stop.load()) {
      const int now = pushed.load();
      if (now / 97 != last / 97) source.Reset();
      if (now / 89 != last / 89) source.Flush();
      if (now / 50 != last / 50) source.SetScale(static_cast<unsigned>(now % 101));
      last = now;
      std::this_thread::yield();
    }
  });
  int delivered = 0;
  webrtc::AudioFrame frame;
  for (int i = 0; !stop.load(); ++i) {
    const int rate = i % 2 ? 48000 : 32000;
    if (source.GetAudioFrameWithInfo(rate, &frame) == Info::kNormal) {
      ++delivered;
      EXPECT_EQ(frame.sample_rate_hz_, rate);
      EXPECT_EQ(frame.samples_per_channel_, static_cast<size_t>(rate / 100));
    }
    ++pull_attempts;
    std::this_thread::yield();
  }
  pusher.join();
  controller.join();
  EXPECT_GT(delivered, 0);
}

}  // namespace
}  // namespace zuv::base
