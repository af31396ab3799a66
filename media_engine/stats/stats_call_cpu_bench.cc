// The statistics component's CPU cost on a real call: a StreamCall on
// 127.0.0.1 (the default video codec at 640x360, 30 fps, and Opus), the caller's
// connection bound to a registry. The call alternates windows with the
// component on (the engine hooks filled, a feed of the connection, every
// registered source ticked and collected once a second, an event observer)
// and off (the hooks empty, no feed, nothing ticked); each pair of adjacent
// windows gives the ratio of the process's CPU time in them, the side that
// goes first alternating. The figure is the median ratio, against a limit of
// 1.02 (the component at most 2 % of the call's CPU). A call's own CPU moves
// by several per cent from window to window (the encoder follows the
// estimate), more than the limit, so the run fails only when the middle half
// of the pairs lies above the limit (the lower quartile above 1.02): a cost
// the measurement resolves, not one pair's noise.
//
//   media_stats_call_cpu_bench [seconds per window (default 3)] [pairs (default 10)]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/audio_send_stats_router.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/common/paired_ratio.h"
#include "testing/streams/capture/stream_call.h"

namespace {

using namespace vela::media;
using zuv::base::PcFactoryEnvironment;
using zuv::base::PeerConnectionDependencyFactory;
using zuv::base::testing::StreamCall;

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class CountingObserver : public StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem&) override { ++items; }
  std::atomic<int64_t> items{0};
};

struct Hooks {
  decltype(vela_audio_packet_sent) packet_sent = vela_audio_packet_sent;
  decltype(vela_goog_cc_feedback_estimates) estimates = vela_goog_cc_feedback_estimates;
  decltype(vela_goog_cc_network_evaluated) evaluated = vela_goog_cc_network_evaluated;
  void Fill(bool on) const {
    vela_audio_packet_sent = on ? packet_sent : nullptr;
    vela_goog_cc_feedback_estimates = on ? estimates : nullptr;
    vela_goog_cc_network_evaluated = on ? evaluated : nullptr;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int window_s = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
  zuv::base::SdkThread::Init();
  AudioSendStatsRouter::Instance();  // fills its hook
  const Hooks hooks;
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = AudioDeviceChoice::kTest;
  auto caller = PeerConnectionDependencyFactory::Create(0, false, std::make_shared<MvxConfig>(), env);
  auto callee = PeerConnectionDependencyFactory::Create(0, false, std::make_shared<MvxConfig>(), env);
  if (!caller || !callee) return 2;

  auto registry = std::make_shared<WebrtcStatistics>();
  CountingObserver observer;
  registry->SetEventObserver(&observer);
  auto binding = std::make_shared<ConnectionStatsBinding>();
  binding->Bind(registry, "cpu-call");
  auto video = SyntheticVideoSource::Create(640, 360, 30);
  video->Start();
  auto media = caller->CreateLocalMediaStream("cpu");
  media->AddTrack(caller->CreateLocalVideoTrack("v", video.get()));
  media->AddTrack(caller->CreateLocalAudioTrack("a", true));
  StreamCall::Options options;
  options.caller_statistics = binding;
  auto call = std::make_unique<StreamCall>(*caller, *callee, options);
  if (!call->Start(*media) || !call->WaitConnected(15000)) {
    std::fprintf(stderr, "call failed: %s\n", call->error().c_str());
    return 2;
  }
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = call->caller_connection();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the ramp-up

  // One window: the component on or off for `window_s` seconds; the
  // process's CPU seconds it took.
  auto window = [&](bool on) {
    hooks.Fill(on);
    std::shared_ptr<PeerConnectionStatsFeed> feed;
    if (on) {
      PeerConnectionStatsFeed::Options feed_options;
      feed_options.session_id = "cpu-call";
      feed_options.ice_ufrag = "cpu-ufrag";
      feed = PeerConnectionStatsFeed::Create(
          registry, [pc](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb) { pc->GetStats(cb.get()); },
          feed_options);
    }
    const double start = ProcessCpuSeconds();
    for (int s = 0; s < window_s; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!feed) continue;
      std::vector<std::pair<std::string, std::string>> keys = feed->Registered();
      keys.emplace_back("bwe", "cpu-call");
      for (const auto& [module, id] : keys) {
        registry->TickSources(module, id);
        StatsEventList out;
        registry->CollectStats(&out, module, id);
      }
    }
    const double cpu = ProcessCpuSeconds() - start;
    feed.reset();
    return cpu;
  };

  std::vector<double> with, without;
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      with.push_back(window(true));
      without.push_back(window(false));
    } else {
      without.push_back(window(false));
      with.push_back(window(true));
    }
    std::printf("pair %d: on %.3f s, off %.3f s of CPU\n", i, with.back(), without.back());
  }
  hooks.Fill(true);
  const vela::testing::PairedRatio r = vela::testing::SummarizePairs(with, without, 1);
  std::printf("statistics component on/off CPU: median %.4f (quartiles %.4f-%.4f) over %d pairs of %d s; "
              "%lld items\n",
              r.median, r.low_quartile, r.high_quartile, r.rounds, window_s,
              static_cast<long long>(observer.items.load()));

  registry->SetEventObserver(nullptr);
  pc = nullptr;
  call.reset();
  video->Stop();
  media = nullptr;
  caller.reset();
  callee.reset();
  zuv::base::SdkThread::Uninit();
  const bool ok = r.low_quartile <= 1.02;
  if (!ok) std::printf("FAILED: the middle half of the pairs above the limit of 1.02\n");
  return ok ? 0 : 1;
}
