// Costs of the volume indication's statistics path:
//   - JsoncppParse/100: the JSON library parsing a remote volume item of 100
//     users, with a reader made once.
//   - OnStatsItem/100: the same item through HandleMvxEvent while the
//     indication runs (parse, shape checks, 100 table updates).
// The enforced figure: the item path within 2x of the parse alone, in
// paired rounds of the calling thread's CPU time (the two benchmarks above
// run at different moments, and the suite's load moved their ratio past
// the limit once: 2.28). The program fails when it is above.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/publish/engine_audio_volume_info.h"
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"

namespace vela::rtc {
namespace {

constexpr int kUsers = 100;

// The remote item's text as the statistics write it: compact, members in
// name order.
std::string RemoteText(int users) {
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < users; ++i) {
    Json::Value v(Json::objectValue);
    v["uid"] = "user-" + std::to_string(100000 + i);
    v["volume"] = (i * 37) % 100;
    v["vad"] = (i * 53) % 100;
    list.append(std::move(v));
  }
  Json::Value content(Json::objectValue);
  content[EngineAudioVolumeInfo::kRemoteItem] = std::move(list);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, content);
}

// Holds the reporting thread after its first pass, so that only the item
// path is measured.
class ParkedPacer : public VolumeReportPacer {
 public:
  void Wait(std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return woken_; });
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    wake_.notify_all();
  }
  void Rearm() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

// The JSON library alone on a remote item of `users`, with a reader made once.
struct Parse {
  explicit Parse(int users) : text(RemoteText(users)), reader(Json::CharReaderBuilder().newCharReader()) {}
  bool operator()() {
    Json::Value root;
    std::string errors;
    const bool ok = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    benchmark::DoNotOptimize(root);
    return ok;
  }
  const std::string text;
  const std::unique_ptr<Json::CharReader> reader;
};

// The same item through HandleMvxEvent of a running indication.
struct Indication {
  explicit Indication(int users)
      : item(EngineAudioVolumeInfo::kRemoteItem, 1, EngineAudioVolumeInfo::kRemoteItemCode, "combine",
             RemoteText(users)),
        info(dispatcher, std::make_unique<ParkedPacer>()),
        enabled(info.EnableAudioVolumeIndication(100, 3, 1) == 0) {}
  ~Indication() {
    info.Stop();
    dispatcher->Stop();
  }
  void operator()() { info.HandleMvxEvent(item); }
  const vela::media::StatsItem item;
  const std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
  EngineAudioVolumeInfo info;
  const bool enabled;
};

void JsoncppParse(benchmark::State& state) {
  Parse parse(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(parse.text.size()));
}
BENCHMARK(JsoncppParse)->Arg(kUsers);

void OnStatsItem(benchmark::State& state) {
  Indication indication(static_cast<int>(state.range(0)));
  if (!indication.enabled) {
    state.SkipWithError("not enabled");
    return;
  }
  for (auto _ : state) indication();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(indication.item.extra.size()));
}
BENCHMARK(OnStatsItem)->Arg(kUsers);

}  // namespace
}  // namespace vela::rtc

int main(int argc, char** argv) {
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;

  vela::rtc::Parse parse(vela::rtc::kUsers);
  vela::rtc::Indication indication(vela::rtc::kUsers);
  if (!indication.enabled) {
    std::printf("the volume indication was not enabled\n");
    return 1;
  }
  bool parsed = true;
  // One item takes some 0.1-0.25 ms: about 25 ms a side a round.
  const vela::testing::PairedRatio ratio =
      vela::testing::MeasurePairedRatio(101, 100, indication, [&] { parsed &= parse(); });
  if (!parsed) {
    std::printf("the item did not parse\n");
    return 1;
  }
  return vela::testing::CheckPairedRatio("OnStatsItem / jsoncpp parse, 100 users", ratio, 2.0);
}
