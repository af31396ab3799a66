// The FIR decimator: output counts, rounding and saturation, the history
// across calls, its refusals, and the voice detector's tables against the
// responses numpy measures on them.
#include "speech/fir_decimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "speech/periodicity_vad_tables.h"
#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using namespace test;

std::vector<int16_t> Decimate(FirDecimatorState* state, const std::vector<int16_t>& in) {
  std::vector<int16_t> out(in.size() / state->factor + 1, 12345);
  FirDecimatorProcess(state, in.data(), static_cast<int32_t>(in.size()), out.data());
  out.resize(in.size() / state->factor);
  return out;
}

TEST(FirDecimatorTest, SumsRoundsAndSaturates) {
  // coefficients[taps - 1 - k] weighs history[factor j + k]: with {c0, c1},
  // output j is c1 x[2j - 2] + c0 x[2j - 1] (x before the call is 0).
  struct Case {
    const char* name;
    std::vector<float> coefficients;
    int32_t factor;
    std::vector<int16_t> in;
    std::vector<int16_t> want;
  } cases[] = {
      {"order of the taps", {1.0f, 0.5f}, 2, {100, 10, 200, 20}, {0, 60}},
      {"sum of 40000 saturates", {1.0f, 1.0f}, 1, {20000, 20000, 20000}, {0, 20000, 32767}},
      {"sum of -40000 saturates", {1.0f, 1.0f}, 1, {-20000, -20000, -20000}, {0, -20000, -32768}},
      {"halves round away from zero", {0.5f}, 1, {1, -1, 5, -5, 3}, {0, 1, -1, 3, -3}},
      {"no taps give zeros", {}, 1, {7, -7, 32767}, {0, 0, 0}},
      {"remainder dropped from the output", {1.0f}, 3, {1, 2, 3, 4, 5, 6, 7}, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FirDecimatorState> state(
        FirDecimatorInit(nullptr, c.coefficients.data(), static_cast<int32_t>(c.coefficients.size()), c.factor));
    EXPECT_EQ(Decimate(state.get(), c.in), c.want);
  }
}

TEST(FirDecimatorTest, HistoryCarriesAcrossCallsAndInitClearsIt) {
  // A 5-tap moving sum with factor 2 over 1 .. 23: the same outputs whether the
  // samples come in one call or in calls of 6, 2, 8 and 7 (a remainder
  // enters the history).
  const std::vector<float> taps(5, 1.0f);
  std::vector<int16_t> x(23);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(i + 1);
  FirDecimatorState whole{};
  FirDecimatorInit(&whole, taps.data(), 5, 2);
  const std::vector<int16_t> want = Decimate(&whole, x);
  ASSERT_EQ(want.size(), 11u);
  // Output j sums x[2j - 5 .. 2j - 1], x[i] = i + 1.
  EXPECT_EQ(want[2], 1 + 2 + 3 + 4);
  EXPECT_EQ(want[3], 2 + 3 + 4 + 5 + 6);
  EXPECT_EQ(want[10], 16 + 17 + 18 + 19 + 20);
  FirDecimatorState pieces{};
  FirDecimatorInit(&pieces, taps.data(), 5, 2);
  std::vector<int16_t> got;
  size_t at = 0;
  for (size_t n : {6, 2, 8, 7}) {
    // Each call's outputs start at its first sample, so pieces of even length
    // line up with the whole run's grid.
    const std::vector<int16_t> piece(x.begin() + at, x.begin() + at + n);
    const std::vector<int16_t> out = Decimate(&pieces, piece);
    got.insert(got.end(), out.begin(), out.end());
    at += n;
  }
  EXPECT_EQ(got, want);
  // Init again forgets the past: the first outputs are those of a new state.
  FirDecimatorInit(&pieces, taps.data(), 5, 2);
  EXPECT_EQ(Decimate(&pieces, std::vector<int16_t>(x.begin(), x.begin() + 6)),
            (std::vector<int16_t>{0, 1 + 2, 1 + 2 + 3 + 4}));
}

TEST(FirDecimatorTest, RefusesWhatDoesNotFit) {
  const std::vector<float> taps(600, 0.001f);
  FirDecimatorState state{};
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { FirDecimatorInit(&state, taps.data(), 513, 2); }), "FirDecimatorInit",
                             "513 taps exceed 512"));
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { FirDecimatorInit(&state, taps.data(), 4, 0); }), "FirDecimatorInit",
                             "decimation factor 0 is below 1"));
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { FirDecimatorInit(&state, nullptr, 4, 2); }), "FirDecimatorInit",
                             "no coefficients for 4 taps"));
  FirDecimatorInit(&state, taps.data(), 512, 2);
  std::vector<int16_t> in(1281, 1000), out(700, 0);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { FirDecimatorProcess(&state, in.data(), 1281, out.data()); }),
                             "FirDecimatorProcess", "count 1281 does not fit the history beside 512 taps"));
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { FirDecimatorProcess(&state, in.data(), -2, out.data()); }),
                             "FirDecimatorProcess", "count -2"));
  // The refused calls left the history alone: the largest call that fits
  // starts from zeros.
  EXPECT_EQ(std::count(state.history, state.history + FirDecimatorState::kHistory, 0), FirDecimatorState::kHistory);
  FirDecimatorProcess(&state, in.data(), 1280, out.data());
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[639], 512);  // 1000 x 0.001 x 512 taps
}

// The detector's three tables: symmetric, the stated lengths and factors, and
// numpy's response of the same coefficients within the stated bands. The
// pass-band gain within 0.5 dB of 1, the 4 kHz point within 0.5 dB of its
// stated gain, every stop-band frequency at least 40 dB down.
TEST(FirDecimatorTest, DetectorTablesMeetTheirResponses) {
  const auto refs = ReadRefArrays("decimation.f64");
  ASSERT_EQ(refs.size(), 3u * 4);
  struct Band {
    int32_t rate, taps, factor;
    double pass_edge, gain_at_4k, stop_edge;
  } bands[] = {{16000, 160, 2, 3800, -6.02, 4200}, {32000, 64, 4, 3400, -9.4, 4500}, {48000, 96, 6, 3400, -9.4, 4500}};
  EXPECT_EQ(PeriodicityVadDecimation(8000).coefficients, nullptr);
  EXPECT_EQ(PeriodicityVadDecimation(44100).coefficients, nullptr);
  for (size_t t = 0; t < 3; ++t) {
    const Band& b = bands[t];
    SCOPED_TRACE(b.rate);
    const DecimationTable table = PeriodicityVadDecimation(b.rate);
    ASSERT_EQ(table.taps, b.taps);
    EXPECT_EQ(table.factor, b.factor);
    const RefArray &head = refs[4 * t], &h = refs[4 * t + 1], &f = refs[4 * t + 2], &db = refs[4 * t + 3];
    ASSERT_EQ(head[0], b.rate);
    ASSERT_EQ(h.size(), static_cast<size_t>(b.taps));
    // numpy measured the compiled coefficients, not a copy that drifted.
    for (int32_t k = 0; k < b.taps; ++k) {
      EXPECT_EQ(static_cast<float>(h[k]), table.coefficients[k]) << k;
      EXPECT_EQ(table.coefficients[k], table.coefficients[b.taps - 1 - k]) << k;
    }
    double pass_low = 0, pass_high = -1e9, stop = -1e9, at_4k = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] <= b.pass_edge) pass_low = std::min(pass_low, db[i]), pass_high = std::max(pass_high, db[i]);
      if (f[i] >= b.stop_edge) stop = std::max(stop, db[i]);
      if (f[i] == 4000) at_4k = db[i];
    }
    EXPECT_GE(pass_low, -0.5);
    EXPECT_LE(pass_high, 0.5);
    EXPECT_NEAR(at_4k, b.gain_at_4k, 0.5);
    EXPECT_LE(stop, -40.0);
    RecordProperty("table_" + std::to_string(b.rate), std::to_string(pass_low) + ".." + std::to_string(pass_high) +
                                                          " dB, " + std::to_string(at_4k) + " dB at 4 kHz, stop " +
                                                          std::to_string(stop) + " dB");
  }
}

}  // namespace
}  // namespace vela::speech
