// Stream events through the conference client's handlers: each round adds a
// stream, updates its video status and removes it (three server events with
// rising timestamps), with a consistency protector that runs every task at
// once, in bursts of 100 rounds, after each of which it waits until the SDK
// thread and the application queue are idle. The figure is events per
// second of the CPU time of those two threads, for the multi-connection
// client and the one-connection client in the same run, on the same events
// (stream records in the one-connection form, with track ids, msids and SSRC
// groups, which the multi-connection client reads past); the one-connection
// client must keep at least 90 % of the other's rate, compared on the
// medians of the iterations. Exits 1 when it does not (not enforced on a
// machine whose load average passes half its cores).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_bench_util.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/usable_cores.h"

namespace zuv::conference {
namespace {

using bench::Drain;
using bench::Int;
using bench::Object;
using bench::Str;
using zuv::base::SdkThread;

// Rounds handed to the SDK thread at once. A removed stream leaves the
// conference store through the application queue, whose call waits behind
// the SDK thread's queued events: a burst of the whole run would keep every
// stream in the store until its end, and the figure would then be the
// store's removal by id over all of them (the same code in both clients),
// not the handlers'.
constexpr size_t kRoundsPerBurst = 100;

// Every iteration's time, by client (0 multi-connection, 1 one-connection):
// the check compares medians, as the thread hand-offs of a burst make a
// repetition now and then far faster or slower than the others.
std::vector<double> iteration_seconds[2];

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// range(0): rounds of three events; range(1): 0 the multi-connection
// client, 1 the one-connection client with its switch on.
void BM_StreamEventsThroughHandlers(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const bool onepc = state.range(1) != 0;
  SdkThread::Init();
  ConferenceClientServices services = bench::QuietServices(bench::JoinAnswer());
  std::shared_ptr<vela::media::MvxConfig> config = vela::media::CreateNewMvxConfig();
  std::shared_ptr<ConferenceClientImpl> client =
      onepc ? ConferenceClientImpl2::CreateWithServices({}, nullptr, config, nullptr, services)
            : ConferenceClientImpl::CreateWithServices({}, nullptr, config, nullptr, services);
  client->Join("dG9rZW4=", bench::JoinSettings(onepc), nullptr, nullptr);
  Drain();

  const bench::ClientThreadClocks clocks;
  int64_t ts = 0;
  int64_t events = 0;
  std::vector<bench::Node> messages;
  for (auto _ : state) {
    // The messages are made outside the measured time: the figure is the
    // handlers', not the building of their input.
    messages.clear();
    for (int i = 0; i < rounds; ++i) {
      const std::string id = "stream-" + std::to_string(i);
      messages.push_back(
          Object({{"data", bench::StreamRecord(id, "p" + std::to_string(i % 50), i, true)}, {"ts", Int(++ts)}}));
      messages.push_back(Object(
          {{"id", Str(id)},
           {"ts", Int(++ts)},
           {"data", Object({{"field", Str("video.status")}, {"value", Str(i % 2 ? "active" : "inactive")}})}}));
      messages.push_back(Object({{"id", Str(id)}, {"ts", Int(++ts)}}));
    }
    const double start = clocks.Seconds();
    for (size_t begin = 0; begin < messages.size(); begin += 3 * kRoundsPerBurst) {
      const size_t end = std::min(messages.size(), begin + 3 * kRoundsPerBurst);
      SdkThread::Invoke(RTC_FROM_HERE, [&] {
        for (size_t m = begin; m + 2 < end; m += 3) {
          client->OnStreamAdded(messages[m]);
          client->OnStreamUpdated(messages[m + 1]);
          client->OnStreamRemoved(messages[m + 2]);
        }
      });
      Drain();
    }
    const double seconds = clocks.Seconds() - start;
    state.SetIterationTime(seconds);
    iteration_seconds[onepc ? 1 : 0].push_back(seconds);
    events += 3 * rounds;
  }
  state.SetItemsProcessed(events);
  if (onepc != client->IsOnePc()) bench::FailBenchmark(state, "the one-connection switch is not as configured");
  client->DestroyClient();
  client.reset();
  SdkThread::Uninit();
}
// The events run on the SDK thread and the app queue: the time measured is
// theirs (CPU time of both threads). 3334 rounds: 10,002 events per
// iteration; fifteen repetitions of each client.
BENCHMARK(BM_StreamEventsThroughHandlers)
    ->Args({3334, 0})
    ->Args({3334, 1})
    ->Repetitions(15)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace zuv::conference

int main(int argc, char** argv) {
  // Benchmarks measure the work, not the log output.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  // The repetitions of the two clients run in a shuffled order, so that a
  // phase of load from other processes falls on both (a flag given on the
  // command line comes later and wins).
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  if (zuv::conference::bench::AnyBenchmarkFailed()) return 1;
  // At least 90 % of the rate: at most 1/0.9 of the time. The best
  // repetitions are shown; the medians are checked.
  recorder.CheckRatio("BM_StreamEventsThroughHandlers/3334/1", "BM_StreamEventsThroughHandlers/3334/0",
                      "best one-connection over best multi-connection time, 10,002 stream events (not checked)",
                      1.0 / 0.9);
  using zuv::conference::iteration_seconds;
  using zuv::conference::Median;
  if (iteration_seconds[0].empty() || iteration_seconds[1].empty()) return 0;
  const double ratio = Median(iteration_seconds[1]) / Median(iteration_seconds[0]);
  std::printf("median one-connection over median multi-connection time, 10,002 stream events: %.2f (limit %g)\n",
              ratio, 1.0 / 0.9);
  // With more runnable threads than half the cores, the two threads of a
  // client share their cores with other processes' work and the figures of
  // the same client move by a third from one repetition to the next: a 10 %
  // comparison then says nothing.
  double load = 0;
  const unsigned cores = vela::testing::UsableCores();
  if (getloadavg(&load, 1) == 1 && cores > 0 && load > cores / 2.0) {
    std::printf("load average %.1f on %u cores: the limit is not enforced\n", load, cores);
    return 0;
  }
  return ratio <= 1.0 / 0.9 ? 0 : 1;
}
