// One batch of small streams through the one-connection channel against the
// same streams through the multi-connection channel (one peer connection per
// stream), in the same run, through the conference fixture and the loopback
// media server: from the first call until every stream was acknowledged and
// the server decoded video and tone of each. The one-connection side counts
// its uplink's negotiation as well; its time from the batch call (to the
// answers, to every video ssrc counted) is shown beside.
// Both sides run with the engine's default start bitrate, as they ship (the
// one connection's single congestion controller paces all its streams). The
// sides alternate which goes first. Limit: the one-connection median at
// most half the multi-connection median; exits 1 when it is missed or a
// sample did not complete.
//
// Flags of its own (beside the benchmark library's): --samples=N (5),
// --streams=N (20). A sample that did not complete prints what the server
// held of the uplink. Run: build/sdk/conference/peer_connection/sdk_conference_onepc_batch_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/bench_stats.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_e2e_test_util.h"

namespace zuv::conference::onepc_e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLimit = 0.5;
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kTimeoutMs = 60000;

int g_samples = 5;
int g_streams = 20;
bool g_failed = false;

using vela::testing::Median;
using vela::testing::MsSince;

class Bench : public OnePcServerBed {
 public:
  bool Open() {
    const Started started = StartOnePc(&why);
    unavailable = started == Started::kUnavailable;
    return started == Started::kYes;
  }
  void Close() { StopOnePc(); }

  struct Sample {
    double total_ms = -1;  // the one-connection side: with its negotiation
    double batch_ms = -1;  // from the batch call
    double acked_ms = -1;  // from the batch call to the last answer
    double video_ms = -1;  // from the batch call until every video ssrc was counted
  };

  // A fresh uplink negotiated, then one batch of the streams.
  Sample OnePc(int index) {
    Sample sample;
    const Clock::time_point start = Clock::now();
    auto channel = MakeOnePc();
    if (!channel || !Negotiate(channel)) return sample;
    const Clock::time_point batch = Clock::now();
    std::vector<std::shared_ptr<zuv::base::LocalStream>> streams;
    for (int i = 0; i < g_streams; ++i) {
      const std::string id = "one" + std::to_string(index) + "-" + std::to_string(i);
      streams.push_back(std::make_shared<pc_test::TestLocalStream>(id, Media(id, true, kWidth, kHeight)));
    }
    std::vector<onepc_test::BatchOutcome> outcomes;
    PublishBatch(channel, streams, outcomes, static_cast<uint32_t>(index + 1), kTimeoutMs);
    bool answered = true;
    for (auto& outcome : outcomes) {
      const auto entries = outcome.Settle(1, 0, kTimeoutMs);
      answered = answered && entries.size() == 1 && entries[0].success;
    }
    sample.acked_ms = MsSince(batch);
    std::vector<uint32_t> video, audio;
    for (const auto& stream : streams) {
      for (const auto& [track, primaries] : RecordPrimaries(channel, stream->Id())) {
        auto& into = track.back() == 'v' ? video : audio;
        into.insert(into.end(), primaries.begin(), primaries.end());
      }
    }
    if (answered && video.size() == streams.size() && audio.size() == streams.size() &&
        WaitCounted(channel->GetConnectionId(), video, {}, 1, 0, kTimeoutMs)) {
      sample.video_ms = MsSince(batch);
    }
    if (sample.video_ms >= 0 && WaitCounted(channel->GetConnectionId(), {}, audio, 0, 1, kTimeoutMs)) {
      sample.batch_ms = MsSince(batch);
      sample.total_ms = MsSince(start);
    } else {
      auto layers = ServerLayers(channel->GetConnectionId());
      int counted = 0, receiving = 0;
      for (const auto& [ssrc, figures] : layers) {
        counted += figures["kind"] == "video" ? figures["frames"].asInt() > 0 : figures["blocks"].asInt() > 0;
        receiving += figures["receiving"].asBool();
      }
      std::string line;
      const bool replied =
          fixture_->MediaCall(R"({"op":"stats","connection":")" + channel->GetConnectionId() + "\"}", &line);
      std::printf("not counted: %zu ssrcs at the server, %d receiving, %d counted, answered %d; stats %s: %.300s\n",
                  layers.size(), receiving, counted, answered, replied ? "ok" : "failed", line.c_str());
    }
    ForgetOnePc(channel);
    StopSources();
    return sample;
  }

  // One multi-connection channel per stream, each publishing at once.
  double Multi(int index) {
    const Clock::time_point start = Clock::now();
    std::vector<std::shared_ptr<ConferencePeerConnectionChannel>> channels;
    std::vector<pc_test::Outcome> outcomes(g_streams);
    for (int i = 0; i < g_streams; ++i) {
      const std::string id = "multi" + std::to_string(index) + "-" + std::to_string(i);
      auto stream = std::make_shared<pc_test::TestLocalStream>(id, Media(id, true, kWidth, kHeight));
      auto channel = MakeChannel(alice_);
      if (!channel) return -1;
      pc_test::OnSdk([&] { channel->Publish(stream, outcomes[i].session_success(), outcomes[i].failure()); });
      channels.push_back(channel);
    }
    std::vector<std::string> sessions;
    for (auto& outcome : outcomes) {
      const auto entry = outcome.Only(0, kTimeoutMs);
      if (entry.success) sessions.push_back(entry.session_id);
    }
    double ms = -1;
    if (sessions.size() == static_cast<size_t>(g_streams) &&
        pc_test::WaitFor(
            [&] {
              sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                            [&](const std::string& session) {
                                              auto stats = fixture_->MediaStats(session);
                                              return stats.HasMember("video_in") &&
                                                     stats["video_in"]["frames"].GetInt() >= 1 &&
                                                     stats["audio_in"]["blocks"].GetInt64() >= 1;
                                            }),
                             sessions.end());
              return sessions.empty();
            },
            kTimeoutMs)) {
      ms = MsSince(start);
    }
    for (auto& channel : channels) Drop(channel);
    StopSources();
    return ms;
  }

  std::string why;
  bool unavailable = false;
};

Bench* g_bench = nullptr;
bool g_open = false;

void BM_BatchOfSmallStreamsVsOneConnectionEach(benchmark::State& state) {
  if (!g_open) {
    if (g_bench->unavailable) {
      state.SkipWithError(("not available: " + g_bench->why).c_str());
    } else {
      g_failed = true;
      state.SkipWithError(("the fixture did not start: " + g_bench->why).c_str());
    }
    return;
  }
  std::vector<double> onepc, onepc_batch, multi;
  int failed = 0;
  int index = 0;
  for (auto _ : state) {
    Bench::Sample one;
    double many = -1;
    if (index % 2 == 0) {
      one = g_bench->OnePc(index);
      many = g_bench->Multi(index);
    } else {
      many = g_bench->Multi(index);
      one = g_bench->OnePc(index);
    }
    std::printf(
        "sample %d: one-connection %.1f ms (batch %.1f ms: answered after %.1f ms, video counted after %.1f ms), "
        "multi-connection %.1f ms\n",
        index, one.total_ms, one.batch_ms, one.acked_ms, one.video_ms, many);
    std::fflush(stdout);
    ++index;
    if (one.total_ms < 0 || many < 0) {
      ++failed;
      continue;
    }
    onepc.push_back(one.total_ms);
    onepc_batch.push_back(one.batch_ms);
    multi.push_back(many);
    state.SetIterationTime(one.total_ms / 1000);
  }
  if (failed > 0) {
    g_failed = true;
    state.SkipWithError((std::to_string(failed) + " sample(s) did not complete").c_str());
    return;
  }
  const double ratio = Median(onepc) / Median(multi);
  state.counters["streams"] = g_streams;
  state.counters["onepc_ms"] = Median(onepc);
  state.counters["onepc_batch_ms"] = Median(onepc_batch);
  state.counters["multi_ms"] = Median(multi);
  state.counters["ratio"] = ratio;
  std::printf("one-connection / multi-connection (medians): %.2f (limit %g)\n", ratio, kLimit);
  if (ratio > kLimit) g_failed = true;
}

void TakeOwnFlags(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--samples=", 0) == 0) {
      g_samples = std::max(1, std::atoi(arg.c_str() + 10));
    } else if (arg.rfind("--streams=", 0) == 0) {
      g_streams = std::max(1, std::atoi(arg.c_str() + 10));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

int Run(int argc, char** argv) {
  TakeOwnFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
  benchmark::RegisterBenchmark("BM_BatchOfSmallStreamsVsOneConnectionEach", BM_BatchOfSmallStreamsVsOneConnectionEach)
      ->Iterations(g_samples)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  Bench bench;
  g_bench = &bench;
  g_open = bench.Open();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench.Close();
  g_bench = nullptr;
  return g_failed ? 1 : 0;
}

}  // namespace
}  // namespace zuv::conference::onepc_e2e

int main(int argc, char** argv) { return zuv::conference::onepc_e2e::Run(argc, argv); }
