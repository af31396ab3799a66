// One batch of small streams through the one-connection channel against the
// same streams through the multi-connection channel (one peer connection per
// stream), in the same run, through the conference fixture and the loopback
// media server: from the first call until every stream was acknowledged and
// the server decoded video and audio of each. The one-connection side counts
// its uplink's negotiation as well (to its success, no settling wait); its
// time from the batch call (to the answers, to every video ssrc counted) is
// shown beside.
// Both sides run with the engine's default start bitrate, as they ship (the
// one connection's single congestion controller paces all its streams). The
// sides alternate which goes first; each sample ends as a client leaves (the
// connection closed, the multi-connection streams unpublished), untimed, so
// that no sample's streams stay at the server for the next. Limit: the
// one-connection median at most half the multi-connection median; exits 1
// when it is missed or a sample did not complete.
//
// Both sides ask the server for its counts alone ("tone": false: frames
// and audio blocks, no tone reading, which would cost seconds for 20 audio
// streams under load), all of a side's streams in one call, with a pause
// between calls.
//
// Flags of its own (beside the benchmark library's): --samples=N (5),
// --streams=N (20), --trace (per sample: the negotiation, when the batch
// request reached the fixture, when the client first sent on each ssrc,
// when the server reported it receiving and counted, and the time the
// figure calls took on both sides; the tracing itself costs the
// one-connection side some time). A sample that did not complete prints
// what the server held of the uplink. Run: build/sdk/conference/peer_connection/sdk_conference_onepc_batch_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/common/bench_stats.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_e2e_test_util.h"
#include "testing/media_server/json_lines.h"

namespace zuv::conference::onepc_e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLimit = 0.5;
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kTimeoutMs = 60000;
// Between two figure calls to the server, and the client's stats samples.
constexpr int kPollPauseMs = 50;
constexpr int kSampleMs = 20;
constexpr int kFiguresWaitMs = 10000;

int g_samples = 5;
int g_streams = 20;
bool g_failed = false;
bool g_trace = false;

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

  // When each ssrc was first seen sending at the client, receiving and
  // counted at the server, in ms from the batch call.
  struct Milestones {
    std::map<uint32_t, double> sent, receiving, counted;
    std::vector<uint32_t> video, audio;
    double all_video_ms = -1, all_audio_ms = -1;
    // The server's figures calls: how many, the longest, all together (ms).
    int stats_calls = 0;
    double stats_max_ms = 0, stats_total_ms = 0;

    static std::string Spread(const std::map<uint32_t, double>& at, const std::vector<uint32_t>& ssrcs) {
      std::vector<double> values;
      for (uint32_t ssrc : ssrcs) {
        if (auto it = at.find(ssrc); it != at.end()) values.push_back(it->second);
      }
      if (values.empty()) return "none";
      std::sort(values.begin(), values.end());
      char text[96];
      std::snprintf(text, sizeof text, "%zu: first %.0f, median %.0f, last %.0f", values.size(), values.front(),
                    Median(values), values.back());
      return text;
    }
    void Print(double acked_ms) const {
      std::printf("  answered %.0f ms; %d figures calls, longest %.0f ms, %.0f ms in all\n", acked_ms, stats_calls,
                  stats_max_ms, stats_total_ms);
      for (const bool is_video : {true, false}) {
        const auto& ssrcs = is_video ? video : audio;
        std::printf("  %s sent %s | receiving %s | counted %s\n", is_video ? "video" : "audio",
                    Spread(sent, ssrcs).c_str(), Spread(receiving, ssrcs).c_str(), Spread(counted, ssrcs).c_str());
      }
    }
  };

  // The ssrcs the connection sent bytes on (outbound RTP streams).
  static std::set<uint32_t> SendingSsrcs(const rtc::scoped_refptr<webrtc::PeerConnectionInterface>& pc) {
    class Reading : public webrtc::RTCStatsCollectorCallback {
     public:
      void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto* outbound : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
          if (outbound->ssrc.is_defined() && outbound->bytes_sent.is_defined() && *outbound->bytes_sent > 0) {
            ssrcs.insert(*outbound->ssrc);
          }
        }
        done = true;
      }
      std::mutex mutex;
      std::set<uint32_t> ssrcs;
      std::atomic<bool> done{false};
    };
    if (!pc) return {};
    auto reading = rtc::make_ref_counted<Reading>();
    pc->GetStats(reading.get());
    if (!pc_test::WaitFor([&] { return reading->done.load(); }, 5000)) return {};
    std::lock_guard<std::mutex> lock(reading->mutex);
    return reading->ssrcs;
  }

  // The server's counts ("stats" with `what` and "tone": false): its
  // reply's figures; null when no reply came.
  Json::Value Counts(Json::Value what) {
    what["op"] = "stats";
    what["tone"] = false;
    std::string line;
    if (!fixture_->MediaCall(vela::media_server::JsonLine(what), &line, kFiguresWaitMs)) return Json::Value();
    Json::Value v;
    if (!vela::media_server::ParseJsonLine(line, &v)) return Json::Value();
    return v["reply"][1];
  }
  // The counts of these multi-connection sessions, in one reply:
  // {"sessions": {session: figures}}.
  Json::Value SessionCounts(const std::vector<std::string>& sessions) {
    Json::Value what(Json::objectValue);
    what["sessions"] = Json::Value(Json::arrayValue);
    for (const std::string& session : sessions) what["sessions"].append(session);
    return Counts(what);
  }

  // The server's counts of `connection` by ssrc; false when no reply came.
  bool Figures(const std::string& connection, std::map<uint32_t, Json::Value>& out) {
    Json::Value what(Json::objectValue);
    what["connection"] = connection;
    const Json::Value figures = Counts(what);
    if (figures.isNull()) return false;
    const Json::Value& ssrcs = figures["ssrcs"];
    for (const std::string& key : ssrcs.getMemberNames()) out[static_cast<uint32_t>(std::stoul(key))] = ssrcs[key];
    return true;
  }

  // Traced, first samples the client's outbound streams until every ssrc
  // sent bytes (statistics of 40 streams: work on the client's own threads,
  // so untraced runs leave it out, as the multi-connection side has none);
  // then polls the server, a pause between calls, until it decoded a frame
  // on every video ssrc and an audio block on every audio one, or the
  // time-out.
  Milestones Watch(const std::shared_ptr<Channel>& channel, const std::vector<uint32_t>& video,
                   const std::vector<uint32_t>& audio, Clock::time_point batch) {
    Milestones m;
    m.video = video;
    m.audio = audio;
    const std::string connection = channel->GetConnectionId();
    const auto pc = channel->peer_connection();
    auto all_sent = [&] {
      for (const auto* list : {&video, &audio}) {
        for (uint32_t ssrc : *list) {
          if (!m.sent.count(ssrc)) return false;
        }
      }
      return true;
    };
    if (g_trace) {
      pc_test::WaitFor(
          [&] {
            const std::set<uint32_t> sending = SendingSsrcs(pc);
            const double now = MsSince(batch);
            for (uint32_t ssrc : sending) m.sent.emplace(ssrc, now);
            if (all_sent()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
            return false;
          },
          kTimeoutMs);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (Clock::now() < deadline) {
      const Clock::time_point asked = Clock::now();
      std::map<uint32_t, Json::Value> layers;
      const bool replied = Figures(connection, layers);
      const double now = MsSince(batch);
      const double call_ms = MsSince(asked);
      m.stats_calls++;
      m.stats_max_ms = std::max(m.stats_max_ms, call_ms);
      m.stats_total_ms += call_ms;
      if (replied) {
        size_t video_counted = 0, audio_counted = 0;
        for (const bool is_video : {true, false}) {
          for (uint32_t ssrc : is_video ? video : audio) {
            auto found = layers.find(ssrc);
            if (found == layers.end()) continue;
            Json::Value& figures = found->second;
            if (figures["receiving"].asBool()) m.receiving.emplace(ssrc, now);
            const bool counted = is_video ? figures["frames"].asInt() >= 1 : figures["blocks"].asInt() >= 1;
            if (!counted) continue;
            m.counted.emplace(ssrc, now);
            ++(is_video ? video_counted : audio_counted);
          }
        }
        if (m.all_video_ms < 0 && video_counted == video.size()) m.all_video_ms = now;
        if (m.all_audio_ms < 0 && audio_counted == audio.size()) m.all_audio_ms = now;
        if (m.all_video_ms >= 0 && m.all_audio_ms >= 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollPauseMs));
    }
    return m;
  }

  // A fresh uplink negotiated, then one batch of the streams.
  Sample OnePc(int index) {
    Sample sample;
    const Clock::time_point start = Clock::now();
    auto channel = MakeOnePc();
    if (!channel || !Negotiate(channel, /*downlink=*/false, /*settle_ms=*/0)) return sample;
    const Clock::time_point batch = Clock::now();
    std::vector<std::shared_ptr<zuv::base::LocalStream>> streams;
    for (int i = 0; i < g_streams; ++i) {
      const std::string id = "one" + std::to_string(index) + "-" + std::to_string(i);
      streams.push_back(std::make_shared<pc_test::TestLocalStream>(id, Media(id, true, kWidth, kHeight)));
    }
    // Traced: when the fixture got the batch request (the client's share
    // of the time to the answers).
    std::atomic<double> requested_ms{-1};
    std::atomic<bool> watching{g_trace};
    std::thread request_watch;
    if (g_trace) {
      request_watch = std::thread([&, before = fixture_->CountRequests("batch-publish")] {
        while (watching && fixture_->CountRequests("batch-publish") == before) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (watching) requested_ms = MsSince(batch);
      });
    }
    std::vector<onepc_test::BatchOutcome> outcomes;
    PublishBatch(channel, streams, outcomes, static_cast<uint32_t>(index + 1), kTimeoutMs);
    bool answered = true;
    for (auto& outcome : outcomes) {
      const auto entries = outcome.Settle(1, 0, kTimeoutMs);
      answered = answered && entries.size() == 1 && entries[0].success;
    }
    sample.acked_ms = MsSince(batch);
    watching = false;
    if (request_watch.joinable()) request_watch.join();
    if (g_trace) {
      std::printf("  negotiated %.0f ms; batch request at the fixture %.0f ms after the batch call\n",
                  std::chrono::duration<double, std::milli>(batch - start).count(), requested_ms.load());
    }
    std::vector<uint32_t> video, audio;
    for (const auto& stream : streams) {
      for (const auto& [track, primaries] : RecordPrimaries(channel, stream->Id())) {
        auto& into = track.back() == 'v' ? video : audio;
        into.insert(into.end(), primaries.begin(), primaries.end());
      }
    }
    if (answered && video.size() == streams.size() && audio.size() == streams.size()) {
      Milestones milestones = Watch(channel, video, audio, batch);
      if (milestones.all_video_ms >= 0) sample.video_ms = milestones.all_video_ms;
      if (milestones.all_audio_ms >= 0 && milestones.all_video_ms >= 0) {
        sample.batch_ms = std::max(milestones.all_video_ms, milestones.all_audio_ms);
        sample.total_ms = sample.batch_ms + std::chrono::duration<double, std::milli>(batch - start).count();
      }
      if (g_trace) milestones.Print(sample.acked_ms);
    }
    if (sample.total_ms < 0) {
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
    // Leave as a client does: a connection left open kept its streams at
    // the server and made every later sample slower (one-connection 212 ms
    // in the first of ten samples, 550 ms in the last).
    pc_test::Outcome closed;
    pc_test::OnSdk([&] { channel->SendClosePeerConnection(closed.success(), closed.failure()); });
    if (!closed.Only(0, kFiguresWaitMs).success) std::printf("  the server did not close the connection\n");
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
    const double answered_ms = MsSince(start);
    int figures_calls = 0;
    double figures_ms = 0;
    double ms = -1;
    if (sessions.size() == static_cast<size_t>(g_streams) &&
        pc_test::WaitFor(
            [&] {
              const Clock::time_point asked = Clock::now();
              const Json::Value figures = SessionCounts(sessions);
              ++figures_calls;
              figures_ms += MsSince(asked);
              sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                            [&](const std::string& session) {
                                              const Json::Value& stats = figures["sessions"][session];
                                              return stats["video_in"]["frames"].asInt() >= 1 &&
                                                     stats["audio_in"]["blocks"].asInt64() >= 1;
                                            }),
                             sessions.end());
              if (sessions.empty()) return true;
              std::this_thread::sleep_for(std::chrono::milliseconds(kPollPauseMs));
              return false;
            },
            kTimeoutMs)) {
      ms = MsSince(start);
    }
    if (g_trace) {
      std::printf("  multi-connection: answered %.0f ms; %d figures calls, %.0f ms in all\n", answered_ms,
                  figures_calls, figures_ms);
    }
    // As the other side: each stream unpublished, so that the server holds
    // none of them in later samples.
    std::vector<pc_test::Outcome> ended(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
      const auto entry = outcomes[i].Only(0, 0);
      if (!entry.success) continue;
      pc_test::OnSdk([&] { channels[i]->Unpublish(entry.session_id, ended[i].success(), ended[i].failure()); });
    }
    int unpublished = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
      if (outcomes[i].Only(0, 0).success) unpublished += ended[i].Only(0, kFiguresWaitMs).success;
    }
    if (unpublished != g_streams) std::printf("  %d of %d streams unpublished\n", unpublished, g_streams);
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
    } else if (arg == "--trace") {
      g_trace = true;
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
