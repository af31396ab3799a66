// Bench support: the main of a bench whose benchmarks are registered with
// BENCHMARK. Header-only; from the program's main thread.
#pragma once

#include <benchmark/benchmark.h>

#include "media_engine/rtc_base/log.h"

namespace vela::testing {

// Runs the benchmarks the arguments select with the console's log lines
// dropped, so that the operations are measured and not the console. False,
// with the library's message printed, on an argument it does not know.
// With `reporter` (a RatioRecorder, say) the runs go to it.
inline bool RunQuietBenchmarks(int* argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  if (reporter) {
    benchmark::RunSpecifiedBenchmarks(reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return true;
}

}  // namespace vela::testing
