// Throughput of NetworkMeasurement::OnMvxEvent on one core: a measurement
// that routes items as the conference and peer-to-peer measurements do
// (the observer first, then the channel of the item's "index"), fed a mix of
// the media engine's per-second network items over 8 channels.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/measurement/network_measurement.h"

namespace zuv::base {
namespace {

using vela::media::StatsItem;

class CountingObserver : public MvxEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override { count += item.code; }
  int64_t count = 0;
};

class RoutingMeasurement : public NetworkMeasurement {
 public:
  using NetworkMeasurement::NetworkMeasurement;
  void OnMvxEvent(const StatsItem& event) override {
    if (!observer()) return;
    observer()->OnMvxEvent(event);
    Json::Value json;
    if (!ParseExtra(event.extra, &json)) return;
    std::optional<std::string> index = ReadIndex(json);
    if (!index) return;
    OnNetworkEvent(event, FindChannelOfStream(*index), json);
  }
};

std::vector<StatsItem> Items() {
  std::vector<StatsItem> items;
  for (int ch = 0; ch < 8; ++ch) {
    const std::string index = "\"index\":\"" + std::to_string(1000 + ch) + "\"";
    items.emplace_back("ice_connection", 1, 14007, "ice_connection_stats",
                       "{" + index + ",\"rr\":0.98,\"rtt\":45}");
    items.emplace_back("audio_recv_stream", 1, 18008, "neteq loss for weak",
                       "{" + index + ",\"loss_rate\":3}");
    items.emplace_back("audio_recv_stream", 1, 18022, "transport loss for weak",
                       "{" + index + ",\"loss_rate\":2}");
    items.emplace_back("network_status", 1, 18024, "bwe loss and rtt for weak",
                       "{" + index + ",\"loss_rate\":1,\"rtt\":60}");
    items.emplace_back("ice_connection", 1, 14006, "ice_connection_write_status",
                       "{" + index + ",\"avilable\":true}");
    items.emplace_back("network_status", 1, 20001, "bwe_stats",
                       "{" + index + ",\"reported_bitrate\":1500000,\"lossrate\":1}");
  }
  return items;
}

void Run(benchmark::State& state) {
  auto m = std::make_shared<RoutingMeasurement>(vela::media::CreateNewMvxConfig());
  m->SetWeakThis(m);
  CountingObserver observer;
  m->SetObserver(&observer);
  for (int ch = 0; ch < 8; ++ch) {
    m->AddChannel("ch" + std::to_string(ch), ch % 2 == 0);
    m->AddStreamToChannel("ch" + std::to_string(ch), std::to_string(1000 + ch));
  }
  const std::vector<StatsItem> items = Items();
  size_t i = 0;
  for (auto _ : state) {
    m->OnMvxEvent(items[i]);
    if (++i == items.size()) i = 0;
  }
  benchmark::DoNotOptimize(observer.count);
  state.SetItemsProcessed(state.iterations());
}

// The measurement's own work: no log line is written.
void BM_OnMvxEvent(benchmark::State& state) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  Run(state);
}
BENCHMARK(BM_OnMvxEvent);

// With its information lines formatted into a sink that drops them.
void BM_OnMvxEventLogged(benchmark::State& state) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  vela::base::CallbackLogSink sink([](const vela::base::LogRecord&) {});
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  Run(state);
}
BENCHMARK(BM_OnMvxEventLogged);

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
