// Log lines per second through the rotating file sink: written on the logging
// thread, and through the asynchronous writer (the logging thread's share
// alone, and until the writer has written everything).
#include <benchmark/benchmark.h>

#include <string>

#include "media_engine/rtc_base/async_logger.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/log_sinks.h"
#include "sdk/base/runtime/logging_test_util.h"

namespace zuv::base {
namespace {

constexpr size_t kBudget = 20 * 1024 * 1024;
constexpr int kBatch = 1000;

class FileLogging {
 public:
  FileLogging() {
    vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
    Logging::LogToFileRotate(3, dir_.path(), kBudget);
  }
  ~FileLogging() {
    Logging::StopAsyncLogger();
    Logging::RemoveFileSinks();
  }

 private:
  test::TempDir dir_;
};

void BM_FileSinkSynchronous(benchmark::State& state) {
  FileLogging logging;
  int64_t i = 0;
  for (auto _ : state) VELA_LOG(INFO) << "benchmark line " << i++ << " with some payload text";
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileSinkSynchronous);

// What the logging thread pays per line with the writer on; the writer's
// backlog is written outside the timed part.
void BM_FileSinkAsyncLoggingThread(benchmark::State& state) {
  FileLogging logging;
  Logging::StartAsyncLogger(true);
  int64_t i = 0;
  for (auto _ : state) {
    for (int n = 0; n < kBatch; ++n)
      VELA_LOG(INFO) << "benchmark line " << i++ << " with some payload text";
    state.PauseTiming();
    Logging::StopAsyncLogger();
    Logging::StartAsyncLogger(true);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FileSinkAsyncLoggingThread);

// Lines until they are all in the file: the writer is stopped (and its queue
// written out) at the end of every batch.
void BM_FileSinkAsyncEndToEnd(benchmark::State& state) {
  FileLogging logging;
  int64_t i = 0;
  for (auto _ : state) {
    Logging::StartAsyncLogger(true);
    for (int n = 0; n < kBatch; ++n)
      VELA_LOG(INFO) << "benchmark line " << i++ << " with some payload text";
    Logging::StopAsyncLogger();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FileSinkAsyncEndToEnd)->UseRealTime();

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
