// Stream events through the conference client's handlers: each round adds a
// stream, updates its video status and removes it (three server events with
// rising timestamps), with a consistency protector that runs every task at
// once, in bursts of 100 rounds, after each of which it waits until the SDK
// thread and the application queue are idle. The figure is events per
// second of the CPU time of those two threads, for the multi-connection
// client and the one-connection client, on the same events (stream records
// in the one-connection form, with track ids, msids and SSRC groups, which
// the multi-connection client reads past); the one-connection client must
// keep at least 90 % of the other's rate. Exits 1 when it does not.
//
// The benchmarks' table shows each client's rate; the limit is checked on
// paired bursts (see PairedRatio): both clients joined at once, each burst
// of events fed to one and then, with the same content, to the other (which
// goes first alternates), and the median of the bursts' ratios compared.
// The table's repetitions are each a fresh client's first 10,002 events, a
// stretch of their own: on a loaded host the CPU time of the same client's
// events moved by a third from one repetition to the next (other processes'
// work evicting the handlers' data between hand-offs), so medians of
// fifteen of each differed by more than the limit's margin.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_bench_util.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"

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

// A joined client of either kind, on the SDK thread SdkThread::Init made.
std::shared_ptr<ConferenceClientImpl> JoinedClient(bool onepc) {
  ConferenceClientServices services = bench::QuietServices(bench::JoinAnswer());
  std::shared_ptr<vela::media::MvxConfig> config = vela::media::CreateNewMvxConfig();
  std::shared_ptr<ConferenceClientImpl> client =
      onepc ? ConferenceClientImpl2::CreateWithServices({}, nullptr, config, nullptr, services)
            : ConferenceClientImpl::CreateWithServices({}, nullptr, config, nullptr, services);
  client->Join("dG9rZW4=", bench::JoinSettings(onepc), nullptr, nullptr);
  Drain();
  return client;
}

// The three events of `rounds` rounds, the first stream numbered `first`,
// timestamps from `ts` on.
void AppendRounds(int first, int rounds, int64_t& ts, std::vector<bench::Node>& messages) {
  for (int i = first; i < first + rounds; ++i) {
    const std::string id = "stream-" + std::to_string(i);
    messages.push_back(
        Object({{"data", bench::StreamRecord(id, "p" + std::to_string(i % 50), i, true)}, {"ts", Int(++ts)}}));
    messages.push_back(Object(
        {{"id", Str(id)},
         {"ts", Int(++ts)},
         {"data", Object({{"field", Str("video.status")}, {"value", Str(i % 2 ? "active" : "inactive")}})}}));
    messages.push_back(Object({{"id", Str(id)}, {"ts", Int(++ts)}}));
  }
}

// Hands messages [begin, end) (whole rounds) to the SDK thread at once and
// waits until both threads are idle.
void Feed(ConferenceClientImpl& client, const std::vector<bench::Node>& messages, size_t begin, size_t end) {
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    for (size_t m = begin; m + 2 < end; m += 3) {
      client.OnStreamAdded(messages[m]);
      client.OnStreamUpdated(messages[m + 1]);
      client.OnStreamRemoved(messages[m + 2]);
    }
  });
  Drain();
}

// range(0): rounds of three events; range(1): 0 the multi-connection
// client, 1 the one-connection client with its switch on.
void BM_StreamEventsThroughHandlers(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const bool onepc = state.range(1) != 0;
  SdkThread::Init();
  std::shared_ptr<ConferenceClientImpl> client = JoinedClient(onepc);

  const bench::ClientThreadClocks clocks;
  int64_t ts = 0;
  int64_t events = 0;
  std::vector<bench::Node> messages;
  for (auto _ : state) {
    // The messages are made outside the measured time: the figure is the
    // handlers', not the building of their input.
    messages.clear();
    AppendRounds(0, rounds, ts, messages);
    const double start = clocks.Seconds();
    for (size_t begin = 0; begin < messages.size(); begin += 3 * kRoundsPerBurst)
      Feed(*client, messages, begin, std::min(messages.size(), begin + 3 * kRoundsPerBurst));
    state.SetIterationTime(clocks.Seconds() - start);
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
// iteration; fifteen repetitions of each client, shown only.
BENCHMARK(BM_StreamEventsThroughHandlers)
    ->Args({3334, 0})
    ->Args({3334, 1})
    ->Repetitions(15)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The one-connection client's CPU time over the multi-connection client's
// for the same bursts of kRoundsPerBurst rounds, both clients joined at once.
// 0 for the ratio when either client's switch is not as configured.
vela::testing::PairedRatio PairedBursts(int bursts) {
  SdkThread::Init();
  std::shared_ptr<ConferenceClientImpl> clients[2] = {JoinedClient(false), JoinedClient(true)};
  const bench::ClientThreadClocks clocks;
  // Each client its own copy of the same events.
  std::vector<bench::Node> messages[2];
  int64_t ts[2] = {0, 0};
  const int total = bursts + 1;  // and the unmeasured first pass
  for (int c = 0; c < 2; ++c) AppendRounds(0, total * static_cast<int>(kRoundsPerBurst), ts[c], messages[c]);
  size_t next[2] = {0, 0};
  auto burst = [&](int c) {
    Feed(*clients[c], messages[c], next[c], next[c] + 3 * kRoundsPerBurst);
    next[c] += 3 * kRoundsPerBurst;
  };
  vela::testing::PairedRatio ratio = vela::testing::MeasurePairedRatio(
      bursts, 1, [&] { burst(1); }, [&] { burst(0); }, [&] { return clocks.Seconds(); });
  const bool switches = !clients[0]->IsOnePc() && clients[1]->IsOnePc();
  for (auto& client : clients) {
    client->DestroyClient();
    client.reset();
  }
  SdkThread::Uninit();
  if (!switches) ratio.median = 0;
  return ratio;
}

}  // namespace
}  // namespace zuv::conference

int main(int argc, char** argv) {
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;
  if (zuv::conference::bench::AnyBenchmarkFailed()) return 1;
  // At least 90 % of the rate: at most 1/0.9 of the time. 301 bursts: some
  // 90,000 events for each client.
  const vela::testing::PairedRatio ratio = zuv::conference::PairedBursts(301);
  if (ratio.median == 0) {
    std::printf("the one-connection switch is not as configured\n");
    return 1;
  }
  return vela::testing::CheckPairedRatio(
      "one-connection over multi-connection CPU time, bursts of 300 stream events", ratio, 1.0 / 0.9);
}
