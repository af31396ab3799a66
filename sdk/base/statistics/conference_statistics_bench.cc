// Cost of one processing round with full queues (400 conference events and
// 50 channels of 200 events) and of one quality-monitor record over 50
// channels.
#include <benchmark/benchmark.h>

#include "media_engine/api/mvx_config.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"

namespace zuv::conference {
namespace {

using vela::media::StatsAttr;
using vela::media::StatsEvent;
using vela::media::StatsEventList;
using vela::media::StatsItem;

// Measures statistics work on the SDK thread against a stub registry, so the time spent in real
// media engine sources stays out of the figures. The fixture builds the channels once. The round
// benchmark refills their queues before each timed round, while the quality-monitor benchmark runs
// on the channels alone. Nothing here calls StartStats; the benchmarks call the round and the
// record directly.
constexpr int kChannels = 50;

// Answers every summary with a fixed record and drops reported items.
class BenchRegistry : public vela::media::WebrtcStatisticsInterface {
 public:
  BenchRegistry() {
    network_["rtt"] = 80;
    network_["l_r"] = 3;
    network_["s_b"] = 1200000;
    network_["r_b"] = 2400000;
    audio_["type"] = "download";
    audio_["b_r"] = 32000;
    audio_["dB"] = 40;
    audio_["a_j_m"] = 12;
    Json::Value stream;
    stream["b_r"] = 800000;
    stream["fps"] = 30;
    stream["p"] = "921600";
    stream["r"] = "1280*720";
    stream["type"] = "upload";
    // The first append turns the null value into an array; the second adds an equal entry, so each
    // video answer holds two streams.
    video_["streams"].append(stream);
    video_["streams"].append(stream);
  }
  void SetEventObserver(vela::media::StatsEventObserver*) override {}
  void ReportEvent(const StatsItem& item) override { benchmark::DoNotOptimize(item.extra.size()); }
  void CollectStats(StatsEventList*, const std::string&, const std::string&) override {}
  void TickSources(const std::string&, const std::string&) override {}
  void StartSources(const std::string&, const std::string&) override {}
  void NotifySources(const std::string&, const std::string&) override {}
  void UpdateSourceState(const std::string&, const std::string&) override {}
  // Matches "network" exactly but audio and video by prefix: "audio_recv_stream" gets the audio
  // record and "video_send_stream" the video one. For another module the attribute stays as the
  // caller passed it.
  void UpdateModuleSources(const std::string& module, const std::string&,
                           StatsAttr* attr) override {
    if (module == "network") {
      attr->value = network_;
    } else if (module.rfind("audio", 0) == 0) {
      attr->value = audio_;
    } else if (module.rfind("video", 0) == 0) {
      attr->value = video_;
    }
  }
  void QueryVolume(const std::string&, const std::string&, StatsAttr*) override {}

 private:
  Json::Value network_;
  Json::Value audio_;
  Json::Value video_;
};

struct Fixture {
  Fixture() {
    base::SdkThread::Init();
    config = vela::media::CreateNewMvxConfig();
    config->UpdateGrayConfig("enable_quality_monitor", true);
    ConferenceStatisticsDeps deps;
    deps.registry = std::make_shared<BenchRegistry>();
    // The lambda captures locals and members by reference, so it relies on Invoke returning only
    // after the lambda has run.
    base::SdkThread::Invoke(RTC_FROM_HERE, [&] {
      stats = ConferenceStatistics::Create(config, deps);
      stats->RecordJoinSuccess("room", "participant", JoinLists{});
      // Even indexes publish with send modules, odd ones subscribe with receive modules, 25 of
      // each. Source ids never collide: channel 0 gets 1000 and 1001, channel 49 gets 1098 and
      // 1099.
      for (int i = 0; i < kChannels; ++i) {
        std::string id = "channel-" + std::to_string(i);
        stats->OnChannelStart(i % 2 ? "subscribe" : "publish", id, "stream", "user", "participant",
                              "audio:true/video:camera/", true);
        stats->UpdateChannelSession(i % 2 ? "subscribe" : "publish", id, "session-" + id, "");
        stats->RegisterWebRTCStatsModule(id, i % 2 ? "audio_recv_stream" : "audio_send_stream",
                                         std::to_string(1000 + 2 * i), "");
        stats->RegisterWebRTCStatsModule(id, i % 2 ? "video_recv_stream" : "video_send_stream",
                                         std::to_string(1001 + 2 * i), "");
      }
      // Drains the events queued by the set-up and discards their reports, so the first measured
      // round starts from what Fill adds.
      stats->Process();
      (void)stats->TakeQueuedReports();
    });
  }
  ~Fixture() {
    // The object must go on the SDK thread, hence before Uninit.
    base::SdkThread::Invoke(RTC_FROM_HERE, [&] { stats.reset(); });
    base::SdkThread::Uninit();
  }

  // 400 signalling events and 200 statistics events per channel.
  void Fill() {
    SignalingMessageRecord record{"publish", 7, "trace-1", 35, R"({"type":"offer","sdp":"v=0"})",
                                  R"({"id":"session"})", "10.0.0.1", "", ""};
    // 400 and, below, 200 equal kMaxConferenceEvents and kMaxChannelEvents: higher counts would
    // only push out the earliest events.
    for (int i = 0; i < 400; ++i) stats->RecordSignalingEvent(i, record);
    int64_t t = vela::media::StatsNowMs();
    for (const auto& [id, channel] : stats->channels()) {
      for (int i = 0; i < 200; ++i) {
        // Times rise by 1 ms per event, from t to t + 199, which keeps each queue in time order.
        // The attributes mix integer, floating-point, text and boolean values.
        StatsEvent e(t + i, "video_send_stream", "stats", 2);
        e.SetAttribute("bitrate", int32_t{800000 + i});
        e.SetAttribute("fps", 30.0);
        e.SetAttribute("resolution", "1280*720");
        e.SetAttribute("frames", int64_t{1000} * i);
        e.SetAttribute("hw", false);
        channel->RecordEvent(e);
      }
    }
  }

  std::shared_ptr<vela::media::MvxConfig> config;
  std::shared_ptr<ConferenceStatistics> stats;
};

void BM_ProcessRound(benchmark::State& state) {
  Fixture f;
  base::SdkThread::Invoke(RTC_FROM_HERE, [&] {
    for (auto _ : state) {
      // A round consumes the queued events, so they are refilled each iteration with the clock
      // stopped.
      state.PauseTiming();
      f.Fill();
      state.ResumeTiming();
      f.stats->Process();
      StatisticsReportList reports = f.stats->TakeQueuedReports();
      benchmark::DoNotOptimize(reports.size());
      // Freeing the reports is left out of the timing; taking them is included. The timer must run
      // again before the next iteration pauses it.
      state.PauseTiming();
      reports.clear();
      state.ResumeTiming();
    }
  });
  // One iteration counts 400 + 50 * 200 = 10400 events.
  state.SetItemsProcessed(state.iterations() * (400 + kChannels * 200));
}
BENCHMARK(BM_ProcessRound)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportQualityMonitor(benchmark::State& state) {
  Fixture f;
  base::SdkThread::Invoke(RTC_FROM_HERE, [&] {
    for (auto _ : state) f.stats->ReportQualityMonitor();
  });
}
BENCHMARK(BM_ReportQualityMonitor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zuv::conference

BENCHMARK_MAIN();
