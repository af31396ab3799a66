// Cost of tracing an API call, with information-level logging off (the
// common case in production) and on.
#include <benchmark/benchmark.h>

#include <atomic>

#include "media_engine/rtc_base/log.h"
#include "src/api/log_tracer.h"

namespace vela::rtc {
namespace {

// The engine wrapper's pattern: trace, append the arguments, enter line,
// leave line at scope end.
void TracedCall(const void* object, int volume, const char* uid) {
  LogTracer trace(__FILE__, __LINE__, "RtcEngine[API] SetRemoteUserPlayoutSignalVolume", object);
  trace << ", uid:" << uid << ", volume:" << volume;
  trace.WriteEnter();
}

void BM_TracedCallLoggingOff(benchmark::State& state) {
  base::SetConsoleSeverity(base::LogSeverity::kNone);
  int object = 0;
  for (auto _ : state) TracedCall(&object, 100, "user-1");
}
BENCHMARK(BM_TracedCallLoggingOff);

void BM_RateLimitedCallLoggingOff(benchmark::State& state) {
  base::SetConsoleSeverity(base::LogSeverity::kNone);
  static std::atomic<int64_t> last_traced_ms{-1};
  int object = 0;
  for (auto _ : state) {
    LogTracer trace(__FILE__, __LINE__, "RtcEngine[API] PushExternalVideoFrame", &object, last_traced_ms);
    trace << ", track:" << 1;
    trace.WriteEnter();
  }
}
BENCHMARK(BM_RateLimitedCallLoggingOff);

// Logging on into a sink that only collects, to show what a written trace
// costs next to a silent one.
class NullSink : public base::LineSink {
 protected:
  void Write(const base::LogRecord&) override {}
};

void BM_TracedCallLoggingOn(benchmark::State& state) {
  base::SetConsoleSeverity(base::LogSeverity::kNone);
  NullSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
  int object = 0;
  for (auto _ : state) TracedCall(&object, 100, "user-1");
}
BENCHMARK(BM_TracedCallLoggingOn);

}  // namespace
}  // namespace vela::rtc

BENCHMARK_MAIN();
