// Plan B track batches: the local renegotiation of one batch on a
// connection that carries N streams (10, 50, 100), sent (a video track
// each, with its rtx ssrc) or received (a video entry each): from the
// hand-over to the batch's result, for a batch adding one more stream
// (the iteration time) and the batch removing it again. "fill_ms" is the
// batch that brought the N streams (the engine makes a send or receive
// stream for each). The channels are negotiated without candidates, so no
// media flows and the figures are the descriptions' own cost. At 100 streams
// a batch must take at most 100 ms (median).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/pc_channel/peer_connection_channel_tracks_test_util.h"

namespace zuv::base {
namespace {

using Clock = std::chrono::steady_clock;
using tracks_test::PlanBChannel;

constexpr double kLimitMsAt100 = 100;

struct Rig {
  Rig() {
    vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
    near_factory = pc_test::MakeFactory();
    far_factory = pc_test::MakeFactory();
  }
  pc_test::SdkThreadRunning sdk;
  std::shared_ptr<PeerConnectionDependencyFactory> near_factory;
  std::shared_ptr<PeerConnectionDependencyFactory> far_factory;
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A near channel with the far side's answer recorded (no candidates either way).
struct Pair {
  std::shared_ptr<PlanBChannel> near_side;
  std::shared_ptr<PlanBChannel> far_side;
  std::unique_ptr<tracks_test::BatchResults> results;

  bool Open(Rig& rig) {
    pc_test::OnSdk([&] {
      near_side = PlanBChannel::Create(rig.near_factory);
      far_side = PlanBChannel::Create(rig.far_factory);
    });
    auto offer = tracks_test::CreateDescription(*near_side, true);
    if (!offer || !tracks_test::ApplyDescription(*near_side, *offer, true) ||
        !tracks_test::ApplyDescription(*far_side, *offer, false)) {
      return false;
    }
    auto answer = tracks_test::CreateDescription(*far_side, false);
    if (!answer || !tracks_test::ApplyDescription(*far_side, *answer, true) ||
        !tracks_test::ApplyDescription(*near_side, *answer, false)) {
      return false;
    }
    results = std::make_unique<tracks_test::BatchResults>(*near_side->track_batch_layer());
    return true;
  }
  ~Pair() {
    pc_test::OnSdk([&] {
      near_side.reset();
      far_side.reset();
    });
  }

  // Hands the list over and waits for its result: the milliseconds, or a
  // negative value when the batch failed.
  double Run(const std::vector<std::shared_ptr<const TrackInfo>>& infos, bool add) {
    const size_t count = results->size() + 1;
    const auto start = Clock::now();
    const bool handed = pc_test::OnSdk([&] { return add ? near_side->AddTracks(infos) : near_side->RemoveTracks(infos); });
    const auto result = handed ? results->Wait(count, 10000) : std::nullopt;
    const double ms = Ms(Clock::now() - start);
    if (!result || result->status != vela::media::TrackBatchStatus::kNegotiated || result->applied.size() != infos.size())
      return -1;
    return ms;
  }
};

void RunBatches(benchmark::State& state, bool send) {
  Rig& rig = TheRig();
  const int streams = static_cast<int>(state.range(0));
  Pair pair;
  if (!pair.Open(rig)) {
    state.SkipWithError("the pair did not negotiate");
    return;
  }
  auto source = vela::media::SyntheticVideoSource::Create(160, 120, 15);
  auto entry = [&](int i) {
    const std::string id = "s" + std::to_string(i);
    cricket::StreamParams params = tracks_test::LayerParams(id + "-video", 1000 + 10 * static_cast<uint32_t>(i), 1, false);
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
    if (send) track = rig.near_factory->GetPeerConnectionFactory()->CreateVideoTrack(id + "-video", source.get());
    return tracks_test::Info(send ? webrtc::RtpTransceiverDirection::kSendOnly : webrtc::RtpTransceiverDirection::kRecvOnly,
                             1, id, params, track);
  };
  std::vector<std::shared_ptr<const TrackInfo>> infos;
  for (int i = 0; i < streams; ++i) infos.push_back(entry(i));
  const double fill_ms = pair.Run(infos, true);
  if (fill_ms < 0) {
    state.SkipWithError("the batch of all streams failed");
    return;
  }
  const std::vector<std::shared_ptr<const TrackInfo>> one{entry(streams)};
  std::vector<double> add_ms, remove_ms;
  for (auto _ : state) {
    const double added = pair.Run(one, true);
    const double removed = added >= 0 ? pair.Run(one, false) : -1;
    if (added < 0 || removed < 0) {
      state.SkipWithError("a batch failed");
      return;
    }
    add_ms.push_back(added);
    remove_ms.push_back(removed);
    state.SetIterationTime(added / 1000);
  }
  state.counters["fill_ms"] = fill_ms;
  state.counters["add_ms"] = Median(add_ms);
  state.counters["remove_ms"] = Median(remove_ms);
  if (streams >= 100 && Median(add_ms) > kLimitMsAt100) state.SkipWithError("a batch at 100 streams took over 100 ms");
}

void BM_SendBatch(benchmark::State& state) {
  RunBatches(state, true);
}
BENCHMARK(BM_SendBatch)->Arg(10)->Arg(50)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ReceiveBatch(benchmark::State& state) {
  RunBatches(state, false);
}
BENCHMARK(BM_ReceiveBatch)->Arg(10)->Arg(50)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
