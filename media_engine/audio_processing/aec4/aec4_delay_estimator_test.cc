#include "media_engine/audio_processing/aec4/aec4_delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <iterator>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace vela::media {

namespace {

// Noise in syllable-like bursts: 120-300 ms loud stretches (peak amplitude
// `peak`), separated by 40-150 ms pauses at a tenth of it.
std::vector<int16_t> BurstyNoise(int rate, double seconds, int peak, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> loud_ms(120, 300), pause_ms(40, 150);
  std::vector<int16_t> out(static_cast<size_t>(seconds * rate));
  size_t i = 0;
  bool loud = true;
  while (i < out.size()) {
    const size_t len = static_cast<size_t>((loud ? loud_ms(rng) : pause_ms(rng)) * rate / 1000);
    const double amplitude = loud ? peak : peak / 10.0;
    for (size_t k = 0; k < len && i < out.size(); ++k, ++i) out[i] = static_cast<int16_t>(amplitude * unit(rng));
    loud = !loud;
  }
  return out;
}

// `signal` delayed by `delay` samples (zeros before it).
std::vector<int16_t> Delayed(const std::vector<int16_t>& signal, size_t delay) {
  std::vector<int16_t> out(signal.size(), 0);
  for (size_t i = delay; i < signal.size(); ++i) out[i] = signal[i - delay];
  return out;
}

struct EstimatorCase {
  const char* name;
  int rate;
  bool aligner_params;
};

// Identical far and near ends 200 ms apart: the decided lag is 17 frames
// (200 x 5535 / 1000 / 64 = 17.3) within one, at both band rates and with
// both parameter sets.
TEST(Aec4DelayEstimatorTest, FindsTwoHundredMilliseconds) {
  for (const EstimatorCase& c : {EstimatorCase{"channel 16 kHz", 16000, false},
                                 EstimatorCase{"channel 8 kHz", 8000, false},
                                 EstimatorCase{"aligner 16 kHz", 16000, true},
                                 EstimatorCase{"aligner 8 kHz", 8000, true}}) {
    SCOPED_TRACE(c.name);
    auto e = std::make_unique<Aec4DelayEstimator>();
    ASSERT_EQ(Aec4DelayEstimator_Init(e.get(),
                                      c.aligner_params ? Aec4DelayEstimator_AlignerParams()
                                                       : Aec4DelayEstimator_ChannelParams(),
                                      c.rate),
              0);
    const int frame = c.rate / 100;
    const auto far = BurstyNoise(c.rate, 5.0, 8000, 7);
    const auto near = Delayed(far, c.rate / 5);
    float delay = 0.0f;
    int result = 0;
    int first_estimate_call = -1;
    for (size_t at = 0, call = 0; at + frame <= far.size(); at += frame, ++call) {
      ASSERT_EQ(Aec4DelayEstimator_UpdateFar(e.get(), far.data() + at, frame), 0);
      result = Aec4DelayEstimator_UpdateNear(e.get(), near.data() + at, frame, &delay);
      ASSERT_GE(result, 0);
      if (result == 1 && first_estimate_call < 0) first_estimate_call = static_cast<int>(call);
    }
    ASSERT_EQ(result, 1);
    EXPECT_NEAR(e->decision_lag, 17, 1);
    EXPECT_NEAR(delay, 200.0f, 12.0f);
    EXPECT_FLOAT_EQ(delay, e->decision_lag * 64 * 1000.0f / 5535.0f);
    // Within the first 2.5 s of the 5.
    EXPECT_LT(first_estimate_call, 250);
  }
}

// A far end whose peaks stay under the -36 dB activity threshold (but above
// the -75 dB level floor) never counts as active: no decision at all.
TEST(Aec4DelayEstimatorTest, QuietFarEndGivesNoDecision) {
  for (const EstimatorCase& c : {EstimatorCase{"channel", 16000, false}, EstimatorCase{"aligner", 16000, true}}) {
    SCOPED_TRACE(c.name);
    auto e = std::make_unique<Aec4DelayEstimator>();
    ASSERT_EQ(Aec4DelayEstimator_Init(e.get(),
                                      c.aligner_params ? Aec4DelayEstimator_AlignerParams()
                                                       : Aec4DelayEstimator_ChannelParams(),
                                      c.rate),
              0);
    const auto far = BurstyNoise(16000, 5.0, 400, 11);  // peaks at -38 dBFS
    const auto near = Delayed(far, 3200);
    float loudest = -200.0f;
    for (size_t at = 0; at + 160 <= far.size(); at += 160) {
      ASSERT_EQ(Aec4DelayEstimator_UpdateFar(e.get(), far.data() + at, 160), 0);
      loudest = std::max(loudest, e->far_max_level);
      float delay = 0.0f;
      ASSERT_EQ(Aec4DelayEstimator_UpdateNear(e.get(), near.data() + at, 160, &delay), 0);
      ASSERT_EQ(delay, kAec4NoDelay);
    }
    EXPECT_GT(loudest, -75.0f);
    EXPECT_LT(loudest, -36.0f);
    EXPECT_LT(e->activity, 0.405f);
    EXPECT_EQ(e->has_decision, 0);
    EXPECT_EQ(e->decision_lag, -123);
  }
  // The same signal 6 dB louder (peaks at -32 dBFS) is decided.
  auto e = std::make_unique<Aec4DelayEstimator>();
  ASSERT_EQ(Aec4DelayEstimator_Init(e.get(), Aec4DelayEstimator_ChannelParams(), 16000), 0);
  const auto far = BurstyNoise(16000, 5.0, 800, 11);
  const auto near = Delayed(far, 3200);
  int result = 0;
  for (size_t at = 0; at + 160 <= far.size(); at += 160) {
    Aec4DelayEstimator_UpdateFar(e.get(), far.data() + at, 160);
    float delay = 0.0f;
    result = Aec4DelayEstimator_UpdateNear(e.get(), near.data() + at, 160, &delay);
  }
  EXPECT_EQ(result, 1);
  EXPECT_NEAR(e->decision_lag, 17, 1);
}

// Fingerprints supplied from outside, one far and one near per call, the
// near end a copy of the far end `lag` frames back: the decision follows a
// change of lag, and a delay increase of 5 s or more is taken only on the
// fifth call that updated the decision (counting the one that took the new
// lag); smaller increases and any decrease at once.
TEST(Aec4DelayEstimatorTest, LongJumpsWaitForFiveUpdatingCalls) {
  struct Case {
    const char* name;
    int from_lag;
    int to_lag;
    int taken_on_updating_call;
  };
  const std::vector<Case> cases = {
      {"35 ms to 5088 ms", 3, 440, 5},
      {"231 ms to 5203 ms: 4972 ms more", 20, 450, 1},
      {"35 ms to 1156 ms", 3, 100, 1},
      {"5088 ms to 35 ms", 440, 3, 1},
  };
  Aec4DelayEstimatorParams params = Aec4DelayEstimator_ChannelParams();
  params.max_lag_ms = 5600;  // 484 frames of lag
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = std::make_unique<Aec4DelayEstimator>();
    ASSERT_EQ(Aec4DelayEstimator_Init(e.get(), params, 16000), 0);
    std::mt19937 rng(3);
    std::vector<uint32_t> far;
    const float level = -20.0f;
    auto step = [&](int lag) {
      far.push_back(static_cast<uint32_t>(rng()));
      const int t = static_cast<int>(far.size()) - 1;
      const uint32_t near = t >= lag ? far[t - lag] : static_cast<uint32_t>(rng());
      Aec4DelayEstimator_SupplyFar(e.get(), &far.back(), &level, 1);
      EXPECT_EQ(Aec4DelayEstimator_UpdateFar(e.get(), nullptr, 0), 0);
      Aec4DelayEstimator_SupplyNear(e.get(), &near, &level, 1);
      float delay = 0.0f;
      return Aec4DelayEstimator_UpdateNear(e.get(), nullptr, 0, &delay);
    };
    for (int i = 0; i < 700; ++i) step(c.from_lag);
    ASSERT_EQ(e->decision_lag, c.from_lag);
    const float from_ms = c.from_lag * 64 * 1000.0f / 5535.0f;
    const float to_ms = c.to_lag * 64 * 1000.0f / 5535.0f;
    ASSERT_FLOAT_EQ(e->delay_ms, from_ms);

    int updating_calls = 0;
    int taken_on = 0;
    for (int i = 0; i < 100 && taken_on == 0; ++i) {
      ASSERT_EQ(step(c.to_lag), 1);
      if (e->decision_lag == c.to_lag && e->decision_updated) ++updating_calls;
      if (e->delay_ms == to_ms) {
        taken_on = updating_calls;
      } else {
        ASSERT_FLOAT_EQ(e->delay_ms, from_ms);
      }
    }
    EXPECT_EQ(taken_on, c.taken_on_updating_call);
    EXPECT_EQ(e->jump_confirmations, 0);
  }
}

// Fingerprints supplied one far and one near per call, with the aligner's
// parameters (30 frames searched): a pattern of `period` random words that
// both ends repeat (a steady tone) or, for period 0, fresh words on the far
// end; each end flips its own bits with probability 0.15, as noise that
// reaches one end only. The near end follows the far end `from_lag` frames
// back, and `to_lag` from call 700 on. On a repeating far end every lag a
// whole number of periods from the echo's matches as well, so the noise
// alone picks the best of them: the decision must not move between them,
// and still follows a change of the echo's lag the pattern does not repeat
// at. A steady tone's match also slides between neighbouring lags as its
// pattern beats against the frame grid (the echo stepping a frame later and
// back): the decided lag then falls to chance while the one beside it
// holds, and that is no evidence for a lag a period away. An echo that
// moves is followed to the nearest of the lags matching it alike. The far
// end does not repeat over its first 250 calls, so that the first decision
// has its evidence (a repeating far end alone gives none).
TEST(Aec4DelayEstimatorTest, ARepeatingFarEndMovesTheDecisionOnlyOnEvidence) {
  struct Case {
    const char* name;
    int period;  // frames; 0: the far end does not repeat
    int from_lag;
    int to_lag;
    // Calls between the echo's steps from from_lag to from_lag + 1 and back
    // (0: one change to to_lag at call 700).
    int wobble = 0;
  };
  const std::vector<Case> cases = {
      {"repeating every 12 frames, the echo's lag kept", 12, 20, 20},
      {"repeating every 7 frames, the echo's lag kept", 7, 30, 30},
      {"repeating every 12 frames, the echo half a period later", 12, 20, 26},
      {"repeating every 12 frames, the echo two frames later", 12, 20, 22},
      {"repeating every 7 frames, the echo two frames earlier", 7, 30, 28},
      {"not repeating, the echo 20 frames later", 0, 20, 40},
      {"repeating every 12 frames, the echo stepping a frame and back", 12, 20, 20, 50},
      {"repeating every 7 frames, the echo stepping a frame and back", 7, 30, 30, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = std::make_unique<Aec4DelayEstimator>();
    ASSERT_EQ(Aec4DelayEstimator_Init(e.get(), Aec4DelayEstimator_AlignerParams(), 16000), 0);
    std::mt19937 rng(5);
    std::bernoulli_distribution flip(0.15);
    auto noisy = [&](uint32_t word) {
      for (int b = 0; b < 32; ++b) {
        if (flip(rng)) word ^= 1u << b;
      }
      return word;
    };
    std::vector<uint32_t> pattern(std::max(c.period, 1));
    for (uint32_t& word : pattern) word = static_cast<uint32_t>(rng());
    std::vector<uint32_t> clean;  // the far end before its own noise
    const float level = -20.0f;
    // Moves of the decided lag by two frames or more after the first decision.
    int moves = 0;
    int first_to_lag_call = -1;
    int before_move = -1;  // the decision when the echo moves
    for (int call = 0; call < 1400; ++call) {
      clean.push_back(c.period > 0 && call >= 250 ? pattern[call % c.period] : static_cast<uint32_t>(rng()));
      const uint32_t far = noisy(clean.back());
      const int lag = c.wobble > 0 ? c.from_lag + (call / c.wobble) % 2 : call < 700 ? c.from_lag : c.to_lag;
      const uint32_t near = noisy(call >= lag ? clean[call - lag] : static_cast<uint32_t>(rng()));
      Aec4DelayEstimator_SupplyFar(e.get(), &far, &level, 1);
      ASSERT_EQ(Aec4DelayEstimator_UpdateFar(e.get(), nullptr, 0), 0);
      Aec4DelayEstimator_SupplyNear(e.get(), &near, &level, 1);
      const int previous = e->has_decision ? e->decision_lag : -1;
      if (call == 700) before_move = previous;
      float delay = 0.0f;
      Aec4DelayEstimator_UpdateNear(e.get(), nullptr, 0, &delay);
      if (previous >= 0 && std::abs(e->decision_lag - previous) >= 2) ++moves;
      const bool at_to_lag = c.period > 0 ? (e->decision_lag - c.to_lag) % c.period == 0 : e->decision_lag == c.to_lag;
      if (call >= 700 && at_to_lag && first_to_lag_call < 0) first_to_lag_call = call;
    }
    ASSERT_TRUE(e->has_decision);
    if (c.wobble > 0) {
      EXPECT_EQ(moves, 0);
      const int offset = ((e->decision_lag - c.from_lag) % c.period + c.period) % c.period;
      EXPECT_LE(offset, 1) << "lag " << e->decision_lag;
    } else if (c.from_lag == c.to_lag) {
      EXPECT_EQ(moves, 0);
      if (c.period > 0) {
        EXPECT_EQ((e->decision_lag - c.to_lag) % c.period, 0) << "lag " << e->decision_lag;
      }
    } else {
      // One move to the new lag, taken within the 30 frames it takes to fill
      // the search with the new echo.
      EXPECT_EQ(moves, 1);
      EXPECT_GE(first_to_lag_call, 700);
      EXPECT_LT(first_to_lag_call, 730);
      // Of the lags a repeating far end matches alike, the one nearest the
      // old decision: moved as the echo moved, where that is under half a
      // period.
      if (c.period == 0 || 2 * std::abs(c.to_lag - c.from_lag) < c.period) {
        EXPECT_EQ(e->decision_lag - before_move, c.to_lag - c.from_lag) << "from lag " << before_move;
      }
    }
  }
}

// Fingerprints supplied one far and one near per call, with the aligner's
// parameters: a pattern of `period` random words that the far end repeats (a
// steady tone), each end flipping its own bits with probability 0.15. From
// `floor_from` on, a noise floor under the tone, which the echo carries too,
// flips each bit of the far end's words with probability 0.3, differently in
// every frame; before it every lag a whole number of periods from the echo's
// matches alike, and which of them is best is noise's choice. No decision
// may be taken on that: the first one waits for the floor, comes once the
// searches have shown it a while, and is the echo's lag. Without a floor
// there is none. A far end that never repeats is decided soon after the far
// ring holds every lag (86 of 1000 ms and the 30 frames of the decided
// search, the 116th far frame at call 115).
TEST(Aec4DelayEstimatorTest, TheFirstDecisionWaitsForTheEchosLagToStandOut) {
  struct Case {
    const char* name;
    int period;      // frames; 0: the far end does not repeat
    int echo_lag;    // frames
    int floor_from;  // call; -1: no floor
  };
  constexpr int kCalls = 1000;
  constexpr int kRingFullCall = 115;
  const std::vector<Case> cases = {
      {"repeating every 12 frames, the echo 16 frames back", 12, 16, 300},
      {"repeating every 7 frames, the echo 30 frames back", 7, 30, 300},
      {"repeating every 12 frames, the echo 5 frames back", 12, 5, 500},
      {"repeating every 12 frames, no floor", 12, 16, -1},
      {"not repeating, the echo 16 frames back", 0, 16, -1},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      auto e = std::make_unique<Aec4DelayEstimator>();
      ASSERT_EQ(Aec4DelayEstimator_Init(e.get(), Aec4DelayEstimator_AlignerParams(), 16000), 0);
      std::mt19937 rng(seed);
      auto flipped = [&](uint32_t word, double p) {
        std::bernoulli_distribution flip(p);
        for (int b = 0; b < 32; ++b) {
          if (flip(rng)) word ^= 1u << b;
        }
        return word;
      };
      std::vector<uint32_t> pattern(std::max(c.period, 1));
      for (uint32_t& word : pattern) word = static_cast<uint32_t>(rng());
      std::vector<uint32_t> clean;  // what the far end plays, before its own noise
      const float level = -20.0f;
      int first_decision_call = -1;
      int first_lag = -1;
      int moves = 0;
      for (int call = 0; call < kCalls; ++call) {
        const uint32_t tone = c.period > 0 ? pattern[call % c.period] : static_cast<uint32_t>(rng());
        clean.push_back(c.floor_from >= 0 && call >= c.floor_from ? flipped(tone, 0.3) : tone);
        const uint32_t far = flipped(clean.back(), 0.15);
        const uint32_t near =
            flipped(call >= c.echo_lag ? clean[call - c.echo_lag] : static_cast<uint32_t>(rng()), 0.15);
        Aec4DelayEstimator_SupplyFar(e.get(), &far, &level, 1);
        ASSERT_EQ(Aec4DelayEstimator_UpdateFar(e.get(), nullptr, 0), 0);
        Aec4DelayEstimator_SupplyNear(e.get(), &near, &level, 1);
        const int previous = e->has_decision ? e->decision_lag : -1;
        float delay = 0.0f;
        const int result = Aec4DelayEstimator_UpdateNear(e.get(), nullptr, 0, &delay);
        ASSERT_EQ(result == 1, e->has_decision != 0) << "call " << call;
        if (previous >= 0 && e->decision_lag != previous) ++moves;
        if (e->has_decision && first_decision_call < 0) {
          first_decision_call = call;
          first_lag = e->decision_lag;
        }
      }
      if (c.period > 0 && c.floor_from < 0) {
        EXPECT_EQ(first_decision_call, -1) << "decided lag " << first_lag;
        continue;
      }
      // The undecided search spans 20 frames: time for it to fill with the
      // evidence and then to show it over a few turns (up to 72 calls over
      // 300 seeds a row).
      const int evidence_from = c.period > 0 ? c.floor_from : c.echo_lag + 19;
      const int decided_by = (c.period > 0 ? c.floor_from : kRingFullCall) + 6 * 20;
      EXPECT_GE(first_decision_call, evidence_from) << "decided lag " << first_lag;
      EXPECT_LT(first_decision_call, decided_by) << "decided lag " << first_lag;
      EXPECT_EQ(first_lag, c.echo_lag) << "decided on call " << first_decision_call;
      EXPECT_EQ(e->decision_lag, c.echo_lag);
      EXPECT_EQ(moves, 0);
    }
  }
}

// A steady tone through a room (the direct sound and two reflections, a
// faint noise at the microphone), its samples through the analysers with
// the aligner's parameters for 10 s: the lags a whole number of the tone's
// periods from the echo's match it alike, but the one whose tone phase
// falls on the analysis frames' grid exactly matches best, steadily (a
// 1000 Hz echo after 250 ms had been decided at 601 ms, 351 periods further
// on), and no decision may be taken on that. The same room with noise in
// bursts at the far end is decided at the echo's lag.
TEST(Aec4DelayEstimatorTest, ASteadyTonesLagOnTheFrameGridIsNotTakenForTheEchos) {
  struct Case {
    const char* name;
    double tone_hz;  // 0: noise in bursts
    int echo_ms;
  };
  constexpr int kRate = 16000;
  constexpr int kFrame = kRate / 100;
  const Case cases[] = {
      {"620 Hz, the echo after 120 ms", 620.0, 120},
      {"440 Hz, the echo after 150 ms", 440.0, 150},
      {"1000 Hz, the echo after 250 ms", 1000.0, 250},
      {"noise in bursts, the echo after 120 ms", 0.0, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = std::make_unique<Aec4DelayEstimator>();
    ASSERT_EQ(Aec4DelayEstimator_Init(e.get(), Aec4DelayEstimator_AlignerParams(), kRate), 0);
    std::vector<int16_t> far = BurstyNoise(kRate, 10.0, 8000, 3);
    if (c.tone_hz > 0.0) {
      for (size_t i = 0; i < far.size(); ++i) {
        far[i] = static_cast<int16_t>(12000.0 * std::sin(2.0 * M_PI * c.tone_hz * static_cast<double>(i) / kRate));
      }
    }
    const size_t direct = static_cast<size_t>(c.echo_ms * kRate / 1000);
    const std::pair<size_t, double> room[] = {{direct, 0.6}, {direct + 48, 0.2}, {direct + 144, -0.1}};
    std::mt19937 rng(11);
    std::normal_distribution<double> floor(0.0, 5.0);
    std::vector<int16_t> near(far.size());
    for (size_t i = 0; i < far.size(); ++i) {
      double v = floor(rng);
      for (const auto& [delay, gain] : room) {
        if (i >= delay) v += gain * far[i - delay];
      }
      near[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    int first_decision_call = -1;
    int first_lag = -1;
    for (size_t at = 0, call = 0; at + kFrame <= far.size(); at += kFrame, ++call) {
      ASSERT_EQ(Aec4DelayEstimator_UpdateFar(e.get(), far.data() + at, kFrame), 0);
      float delay = 0.0f;
      ASSERT_GE(Aec4DelayEstimator_UpdateNear(e.get(), near.data() + at, kFrame, &delay), 0);
      if (e->has_decision && first_decision_call < 0) {
        first_decision_call = static_cast<int>(call);
        first_lag = e->decision_lag;
      }
    }
    if (c.tone_hz > 0.0) {
      EXPECT_EQ(first_decision_call, -1) << "decided lag " << first_lag;
    } else {
      // 120 ms is 10.4 frames.
      ASSERT_GE(first_decision_call, 0);
      EXPECT_NEAR(first_lag, 10, 1) << "decided on call " << first_decision_call;
    }
  }
}

TEST(Aec4DelayEstimatorTest, RefusesWhatItCannotHold) {
  auto e = std::make_unique<Aec4DelayEstimator>();
  Aec4DelayEstimatorParams params = Aec4DelayEstimator_ChannelParams();
  EXPECT_EQ(Aec4DelayEstimator_Init(e.get(), params, 44100), -1);
  params.max_lag_ms = 6000;  // 518 frames and 10 more do not fit 500
  EXPECT_EQ(Aec4DelayEstimator_Init(e.get(), params, 16000), -1);
  params = Aec4DelayEstimator_ChannelParams();
  params.search_decided = 65;
  EXPECT_EQ(Aec4DelayEstimator_Init(e.get(), params, 16000), -1);
  params = Aec4DelayEstimator_AlignerParams();
  params.search_undecided = 40;  // longer than the near ring of 30
  EXPECT_EQ(Aec4DelayEstimator_Init(e.get(), params, 16000), -1);

  ASSERT_EQ(Aec4DelayEstimator_Init(e.get(), Aec4DelayEstimator_ChannelParams(), 16000), 0);
  std::vector<int16_t> samples(kAec4MaxUpdateSamples + 1, 1000);
  float delay = 0.0f;
  EXPECT_EQ(Aec4DelayEstimator_UpdateFar(e.get(), samples.data(), kAec4MaxUpdateSamples + 1), -1);
  EXPECT_EQ(Aec4DelayEstimator_UpdateNear(e.get(), samples.data(), kAec4MaxUpdateSamples + 1, &delay), -1);
  EXPECT_EQ(Aec4DelayEstimator_UpdateFar(e.get(), samples.data(), -1), -1);
  EXPECT_EQ(e->far_fill, 0);
  EXPECT_EQ(Aec4DelayEstimator_UpdateFar(e.get(), samples.data(), kAec4MaxUpdateSamples), 0);
}

// The analyser transforms from its fourth frame on, one fingerprint per 64
// samples at 5535 Hz after that, at both band rates.
TEST(Aec4DelayEstimatorTest, AnalyserWarmsUpOverThreeFrames) {
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    auto a = std::make_unique<Aec4FingerprintAnalyser>();
    ASSERT_EQ(Aec4FingerprintAnalyser_Init(a.get(), rate), 0);
    const auto signal = BurstyNoise(rate, 1.0, 8000, 5);
    uint32_t fingerprints[kAec4MaxFramesPerCall];
    float levels[kAec4MaxFramesPerCall];
    int total = 0;
    for (size_t at = 0; at + rate / 100 <= signal.size(); at += rate / 100) {
      const int n = Aec4FingerprintAnalyser_Process(a.get(), signal.data() + at, rate / 100, fingerprints, levels);
      ASSERT_GE(n, 0);
      ASSERT_LE(n, 1);
      for (int i = 0; i < n; ++i) {
        ASSERT_LE(levels[i], 0.0f);
        ASSERT_GT(levels[i], -60.0f);
      }
      total += n;
    }
    // 1 s is 5535 samples at the analysis rate: 86 frames of 64, 3 of them warm-up.
    EXPECT_EQ(total, 5535 / 64 - 3);
  }
}

struct AlignerRig {
  std::unique_ptr<Aec4DelayEstimator> channel = std::make_unique<Aec4DelayEstimator>();
  std::unique_ptr<Aec4Aligner> aligner = std::make_unique<Aec4Aligner>();
  int rate;
  int frame;

  explicit AlignerRig(int band_rate) : rate(band_rate), frame(band_rate / 100) {
    EXPECT_EQ(Aec4DelayEstimator_Init(channel.get(), Aec4DelayEstimator_ChannelParams(), rate), 0);
    Aec4Aligner_Set(aligner.get(), rate, frame, 35);
    EXPECT_EQ(Aec4Aligner_Init(aligner.get()), 0);
  }
  // The channel's order: its estimator analyses the far frame, the aligner
  // takes the frame and those results.
  void Far(const int16_t* far) {
    ASSERT_EQ(Aec4DelayEstimator_UpdateFar(channel.get(), far, frame), 0);
    ASSERT_EQ(Aec4Aligner_PushFar(aligner.get(), far, frame, channel.get()), 0);
  }
  float Near(const int16_t* near, int16_t* aligned) {
    float delay = 0.0f;
    EXPECT_EQ(Aec4Aligner_ProcessNear(aligner.get(), near, frame, aligned, &delay), 0);
    return delay;
  }
};

// Where the aligned far end's samples came from: the offset in `far` of a
// frame copied out of it, or -1.
long FindFrame(const std::vector<int16_t>& far, const int16_t* frame, int n) {
  for (size_t at = 0; at + n <= far.size(); ++at) {
    if (std::equal(frame, frame + n, far.begin() + at)) return static_cast<long>(at);
  }
  return -1;
}

// Before the line holds a frame the aligned far end is silence and there is
// no delay (-123); the aligned far end then runs ahead of its echo in the
// near end by the 35 ms margin (within the estimate's resolution), after one
// re-alignment, at both band rates.
TEST(Aec4AlignerTest, AlignsTheFarEndAheadOfItsEcho) {
  for (int rate : {16000, 8000}) {
    SCOPED_TRACE(rate);
    AlignerRig rig(rate);
    const auto far = BurstyNoise(rate, 5.0, 8000, 9);
    const auto near = Delayed(far, rate / 5);
    std::vector<int16_t> aligned(rig.frame, 99);

    rig.Far(far.data());  // before the first near frame: not queued
    EXPECT_EQ(rig.Near(near.data(), aligned.data()), -123.0f);
    EXPECT_EQ(aligned, std::vector<int16_t>(rig.frame, 0));
    EXPECT_EQ(rig.aligner->line_active, 0);

    int realignments = 0;
    float delay = 0.0f;
    long lead = 0;
    for (size_t at = rig.frame; at + rig.frame <= far.size(); at += rig.frame) {
      rig.Far(far.data() + at);
      delay = rig.Near(near.data() + at, aligned.data());
      EXPECT_NE(rig.aligner->event, kAec4AlignFlushedAtProcessing);
      if (rig.aligner->event == kAec4AlignRealigned) ++realignments;
      if (at + rig.frame > far.size() - static_cast<size_t>(rate)) {
        // The last second: the frame is the far end `lead` samples before this
        // call's far frame.
        const long from = FindFrame(far, aligned.data(), rig.frame);
        ASSERT_GE(from, 0) << "at " << at;
        const long this_lead = static_cast<long>(at) - from;
        if (lead != 0) {
          ASSERT_EQ(this_lead, lead) << "the read position moved at " << at;
        }
        lead = this_lead;
      }
    }
    EXPECT_EQ(realignments, 1);
    EXPECT_NEAR(delay, 200.0f, 12.0f);
    // The echo comes 200 ms after the far end; the aligned far end is the
    // estimate less 35 ms late: 35 ms ahead of the echo, give or take the
    // estimate's resolution.
    EXPECT_NEAR(lead * 1000.0 / rate, rig.aligner->used_delay_ms, 1000.0 / rate);
    EXPECT_NEAR(200.0 - lead * 1000.0 / rate, 35.0, 12.0);
  }
}

// A far end that arrives 25 frames ahead and echoes 100 ms after its
// arrival: the line only gets it through the backlog, 250 ms late, so the
// first estimator cannot find it; the second (fed as the far end arrives)
// finds the 100 ms, and the queue is flushed into the line with the output
// taken from the queue, the margin ahead of the echo.
TEST(Aec4AlignerTest, FlushesABackloggedQueueWhenTheSecondEstimatorDecides) {
  AlignerRig rig(16000);
  const auto far = BurstyNoise(16000, 6.0, 8000, 13);
  // The near frame at `at` meets the far frame pushed at at + 3840: its echo
  // is the far end 1600 samples before that.
  std::vector<int16_t> near(far.size(), 0);
  for (size_t i = 0; i + 2240 < far.size(); ++i) near[i] = far[i + 2240];
  std::vector<int16_t> aligned(160);
  size_t far_at = 0;
  rig.Near(near.data(), aligned.data());  // started
  for (int i = 0; i < 25; ++i, far_at += 160) rig.Far(far.data() + far_at);
  int flushes = 0;
  for (size_t at = 160; far_at + 160 <= far.size(); at += 160, far_at += 160) {
    rig.Far(far.data() + far_at);
    const int pending = rig.aligner->pending.count;
    rig.Near(near.data() + at, aligned.data());
    if (rig.aligner->event != kAec4AlignFlushedAtProcessing) continue;
    ++flushes;
    EXPECT_GE(pending, 25 * 160);
    EXPECT_EQ(rig.aligner->pending.count, 0);
    EXPECT_TRUE(rig.aligner->line_active);
    // The output: the far end (d2 - 35 ms) before the newest far frame.
    const long from = FindFrame(far, aligned.data(), 160);
    ASSERT_GE(from, 0);
    const double behind_ms = (static_cast<double>(far_at) - from) / 16.0;
    EXPECT_NEAR(behind_ms, rig.aligner->est2.delay_ms - 35.0, 1.0);
    EXPECT_NEAR(rig.aligner->est2.delay_ms, 100.0f, 12.0f);
    break;
  }
  EXPECT_EQ(flushes, 1);
}

struct RenderBurstCase {
  const char* name;
  int frames_ahead;  // far frames the burst pushes beyond the usual one
};

// Render that gets ahead of capture in a burst (a playout underflow refilled
// at once), its echo still 23 ms (two analysis hops) after each far frame
// arrives: the line takes the burst one frame a call and would hold the far
// end behind its echo, so the second estimator flushes the queue. The line
// is read on from where the flush's output came from, and every aligned
// frame from the flush on leads its echo by at most the 35 ms margin (and
// the estimate's resolution), never trailing it.
TEST(Aec4AlignerTest, RenderBurstKeepsTheFarEndAheadOfItsEcho) {
  constexpr int kRate = 16000, kFrame = 160, kEchoSamples = 370, kBurstCall = 300;
  for (const RenderBurstCase k : {RenderBurstCase{"three frames", 3}, RenderBurstCase{"five frames", 5}}) {
    SCOPED_TRACE(k.name);
    AlignerRig rig(kRate);
    const auto far = BurstyNoise(kRate, 8.0, 8000, 21);
    std::vector<int16_t> aligned(kFrame);
    size_t pushed = 0;  // far samples pushed so far
    int flushes = 0;
    long most_ahead = 0, least_ahead = std::numeric_limits<long>::max();
    rig.Near(std::vector<int16_t>(kFrame, 0).data(), aligned.data());  // started: the line takes every far frame
    for (int call = 1; pushed + (k.frames_ahead + 1) * kFrame <= far.size(); ++call) {
      const int frames = call == kBurstCall ? k.frames_ahead + 1 : 1;
      for (int i = 0; i < frames; ++i, pushed += kFrame) rig.Far(far.data() + pushed);
      // This near frame is the echo of the far end pushed 23 ms before it.
      std::vector<int16_t> near(kFrame, 0);
      const long echo_of = static_cast<long>(pushed) - kFrame - kEchoSamples;
      for (int i = 0; i < kFrame; ++i) {
        if (echo_of + i >= 0) near[i] = far[echo_of + i];
      }
      rig.Near(near.data(), aligned.data());
      if (rig.aligner->event == kAec4AlignFlushedAtProcessing) {
        ++flushes;
        ASSERT_TRUE(std::equal(aligned.begin(), aligned.end(), rig.aligner->line.samples + rig.aligner->read_offset))
            << "call " << call << ": the next read does not follow the flush's output";
      }
      if (flushes == 0) continue;
      const long from = FindFrame(far, aligned.data(), kFrame);
      ASSERT_GE(from, 0) << "call " << call;
      most_ahead = std::max(most_ahead, from - echo_of);
      least_ahead = std::min(least_ahead, from - echo_of);
    }
    EXPECT_GE(flushes, 1);
    EXPECT_LE(most_ahead * 1000 / kRate, 35 + 12) << "ms ahead of the echo";
    EXPECT_GE(least_ahead, 0) << "samples ahead of the echo";
  }
}

// Far frames without near frames after the start overflow the queue past
// the line's length: everything goes into the line, which keeps its newest
// (1000 + 100) ms.
TEST(Aec4AlignerTest, QueueOverflowMovesEverythingIntoTheLine) {
  AlignerRig rig(16000);
  std::vector<int16_t> aligned(160);
  const auto far = BurstyNoise(16000, 2.0, 8000, 17);
  rig.Near(far.data(), aligned.data());
  ASSERT_EQ(rig.aligner->line_max, 17600);
  int at = 0;
  for (; rig.aligner->event != kAec4AlignFlushedOnOverflow; at += 160) {
    ASSERT_LT(at, 120 * 160);
    rig.Far(far.data() + at);
  }
  EXPECT_EQ(at, 111 * 160);  // 17760 queued samples > 17600
  EXPECT_EQ(rig.aligner->pending.count, 0);
  EXPECT_EQ(rig.aligner->line.count, 17600);
  EXPECT_TRUE(std::equal(far.begin() + 160, far.begin() + at, rig.aligner->line.samples));
  EXPECT_EQ(rig.aligner->line_active, 1);
}

TEST(Aec4AlignerTest, RefusesFramesOfAnotherLength) {
  AlignerRig rig(16000);
  std::vector<int16_t> samples(320, 1000), aligned(320, 5);
  float delay = 0.0f;
  EXPECT_EQ(Aec4Aligner_PushFar(rig.aligner.get(), samples.data(), 320, nullptr), -1);
  EXPECT_EQ(Aec4Aligner_ProcessNear(rig.aligner.get(), samples.data(), 80, aligned.data(), &delay), -1);
  EXPECT_EQ(aligned[0], 5);
  EXPECT_EQ(rig.aligner->started, 0);
  Aec4Aligner_Set(rig.aligner.get(), 16000, 160, 80);
  EXPECT_EQ(rig.aligner->margin_ms, 50);
  Aec4Aligner_Set(rig.aligner.get(), 16000, 0, -4);
  EXPECT_EQ(rig.aligner->margin_ms, 0);
  EXPECT_EQ(Aec4Aligner_Init(rig.aligner.get()), -1);
}

// Both kernels count the differing bits of any words, at any length the
// search uses (including none), as a bit-by-bit count does.
TEST(Aec4DelayEstimatorTest, BothBitCountKernelsCountEveryDifferingBit) {
  std::mt19937 random(7);
  std::vector<uint32_t> a(kAec4FingerprintRing), b(kAec4FingerprintRing);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = random();
    b[i] = random();
  }
  // Edge words: all bits, none, the top and the bottom bit alone.
  const uint32_t edges[][2] = {{0xffffffffu, 0}, {0, 0}, {0x80000000u, 0}, {1, 0}, {0xaaaaaaaau, 0x55555555u}};
  for (size_t i = 0; i < std::size(edges); ++i) {
    a[i] = edges[i][0];
    b[i] = edges[i][1];
  }
  for (int n : {0, 1, 5, 31, 64, kAec4FingerprintRing}) {
    int expected = 0;
    for (int j = 0; j < n; ++j) {
      for (int bit = 0; bit < 32; ++bit) expected += ((a[j] ^ b[j]) >> bit) & 1u;
    }
    EXPECT_EQ(Aec4DifferingBits(a.data(), b.data(), n, false), expected) << n << " words, portable";
    if (__builtin_cpu_supports("popcnt")) {
      EXPECT_EQ(Aec4DifferingBits(a.data(), b.data(), n, true), expected) << n << " words, POPCNT";
    }
    EXPECT_EQ(Aec4DifferingBits(a.data(), b.data(), n), expected) << n << " words, the chosen kernel";
  }
}

}  // namespace
}  // namespace vela::media
