#include "testing/common/bench_ratio.h"

#include <gtest/gtest.h>

#include <string>

namespace vela::testing {
namespace {

// Two sides on the manual clock, the measured one twice the reference's
// time (2 ms against 1 ms a run), and a run that fails.
void BM_Ours(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(0.002);
}
void BM_Reference(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(0.001);
}
void BM_Broken(benchmark::State& state) {
  for (auto _ : state) {
    state.SkipWithError("no answer");
    break;
  }
}

void RegisterOnce() {
  static const bool registered = [] {
    for (auto* b : {benchmark::RegisterBenchmark("BM_Ours", BM_Ours),
                    benchmark::RegisterBenchmark("BM_Reference", BM_Reference),
                    benchmark::RegisterBenchmark("BM_Broken", BM_Broken)}) {
      b->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);
    }
    return true;
  }();
  (void)registered;
}

// A check judges the two runs it names, and fails when it could not: a
// filter that left a run out, or a run that failed, judged nothing.
TEST(RatioRecorderTest, AChecksLimitHoldsOnlyWhenBothRunsWereTimed) {
  RegisterOnce();
  struct Case {
    const char* name;
    const char* filter;
    const char* numerator;
    double ratio_limit;       // the ratio is 2
    double difference_limit;  // the difference is 1e6 ns
    int status;
    bool judged;
  } cases[] = {
      {"both timed, under the limits", "BM_Ours|BM_Reference", "BM_Ours", 2.5, 1.5e6, 0, true},
      {"both timed, over the limits", "BM_Ours|BM_Reference", "BM_Ours", 1.5, 0.5e6, 1, true},
      {"the reference left out by the filter", "BM_Ours", "BM_Ours", 2.5, 1.5e6, 1, false},
      {"the measured side left out by the filter", "BM_Reference", "BM_Ours", 2.5, 1.5e6, 1, false},
      {"the measured side failed", "BM_Broken|BM_Reference", "BM_Broken", 2.5, 1.5e6, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RatioRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder, c.filter);
    ::testing::internal::CaptureStdout();
    const int ratio = recorder.CheckRatio(c.numerator, "BM_Reference", "ratio", c.ratio_limit);
    const int difference = recorder.CheckDifference(c.numerator, "BM_Reference", "difference", c.difference_limit);
    std::fflush(stdout);
    const std::string lines = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ratio, c.status) << lines;
    EXPECT_EQ(difference, c.status) << lines;
    if (c.judged) {
      EXPECT_NE(lines.find("ratio: 2.00 (limit"), std::string::npos) << lines;
      EXPECT_NE(lines.find("difference: 1000000.000 (limit"), std::string::npos) << lines;
    } else {
      EXPECT_NE(lines.find("ratio: not judged"), std::string::npos) << lines;
      EXPECT_NE(lines.find("difference: not judged"), std::string::npos) << lines;
    }
  }
}

}  // namespace
}  // namespace vela::testing
