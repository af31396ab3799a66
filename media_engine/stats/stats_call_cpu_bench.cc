// The statistics component's CPU cost on a real call: a StreamCall on
// 127.0.0.1 (the default video codec at 640x360, 30 fps, and Opus), the caller's
// connection bound to a registry. The call alternates windows with the
// component on (the engine hooks filled, the connection's feed, every
// registered source ticked and collected once a second, an event observer)
// and off (the hooks empty, the feed idle, nothing ticked), in the order on off
// off on on off ..., so that each pair of adjacent windows sees the same
// drift of the call; each pair gives the ratio of the process's CPU time in
// its two windows. The figure is the median of those ratios, against a limit
// of 1.02 (the component at most 2 % of the call's CPU); the run fails above
// it.
//
// The video sender is held at a fixed bitrate it reaches at once (start and
// cap the same), so that the encoder's work does not follow the estimate
// from window to window: that moved the call's own CPU by several per cent,
// more than the limit. By default 30 pairs of 2 s windows: 60 s of the call
// with the component and 60 s without. The medians of the even and odd pairs
// are printed too, as a check that the figure is stable at this number of
// pairs.
//
//   media_stats_call_cpu_bench [seconds per window (default 2)] [pairs (default 30)] [no-feed]
//
// With "no-feed", the on windows leave the connection's feed out (the
// hooks, the controller's source and its collections stay): the share of
// the feed's reports in the figure.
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
  decltype(vela_pacer_queue_delay) queue_delay = vela_pacer_queue_delay;
  void Fill(bool on) const {
    vela_pacer_queue_delay = on ? queue_delay : nullptr;
    vela_audio_packet_sent = on ? packet_sent : nullptr;
    vela_goog_cc_feedback_estimates = on ? estimates : nullptr;
    vela_goog_cc_network_evaluated = on ? evaluated : nullptr;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int window_s = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const int pairs = argc > 2 ? std::max(2, std::atoi(argv[2])) : 30;
  const bool with_feed = !(argc > 3 && std::string(argv[3]) == "no-feed");
  constexpr int kVideoBps = 800000;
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
  options.start_bitrate_bps = kVideoBps + 64000;
  auto call = std::make_unique<StreamCall>(*caller, *callee, options);
  if (!call->Start(*media) || !call->WaitConnected(15000)) {
    std::fprintf(stderr, "call failed: %s\n", call->error().c_str());
    return 2;
  }
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = call->caller_connection();
  for (const auto& sender : pc->GetSenders()) {
    if (sender->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
    webrtc::RtpParameters parameters = sender->GetParameters();
    for (auto& encoding : parameters.encodings) encoding.max_bitrate_bps = kVideoBps;
    if (!sender->SetParameters(parameters).ok()) {
      std::fprintf(stderr, "the video sender refused its bitrate cap\n");
      return 2;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // past the ramp-up

  // The connection's feed, made once as a call makes it: it reports only
  // when ticked, so the off windows, which tick nothing, leave it idle.
  std::shared_ptr<PeerConnectionStatsFeed> feed;
  if (with_feed) {
    PeerConnectionStatsFeed::Options feed_options;
    feed_options.session_id = "cpu-call";
    feed_options.ice_ufrag = "cpu-ufrag";
    feed = PeerConnectionStatsFeed::Create(
        registry, [pc](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> cb) { pc->GetStats(cb.get()); },
        feed_options);
  }

  // One window: the component on or off for `window_s` seconds; the
  // process's CPU seconds it took.
  auto window = [&](bool on) {
    hooks.Fill(on);
    const double start = ProcessCpuSeconds();
    for (int s = 0; s < window_s; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!on) continue;
      std::vector<std::pair<std::string, std::string>> keys;
      if (feed) keys = feed->Registered();
      keys.emplace_back("bwe", "cpu-call");
      for (const auto& [module, id] : keys) {
        registry->TickSources(module, id);
        StatsEventList out;
        registry->CollectStats(&out, module, id);
      }
    }
    return ProcessCpuSeconds() - start;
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
  std::vector<double> halves[2][2];  // [even/odd pair][on/off]
  for (size_t i = 0; i < with.size(); ++i) {
    halves[i % 2][0].push_back(with[i]);
    halves[i % 2][1].push_back(without[i]);
  }
  const double even = vela::testing::SummarizePairs(halves[0][0], halves[0][1], 1).median;
  const double odd = vela::testing::SummarizePairs(halves[1][0], halves[1][1], 1).median;
  std::printf("statistics component on/off CPU: median %.4f (quartiles %.4f-%.4f; even pairs %.4f, odd %.4f) "
              "over %d pairs of %d s, %.3f s of CPU per off window; %lld items\n",
              r.median, r.low_quartile, r.high_quartile, even, odd, r.rounds, window_s, r.denominator,
              static_cast<long long>(observer.items.load()));

  feed.reset();
  registry->SetEventObserver(nullptr);
  pc = nullptr;
  call.reset();
  video->Stop();
  media = nullptr;
  caller.reset();
  callee.reset();
  zuv::base::SdkThread::Uninit();
  const bool ok = observer.items.load() > 0 && r.median <= 1.02;
  if (!ok) std::printf("FAILED: the median ratio above the limit of 1.02, or no statistics reported\n");
  return ok ? 0 : 1;
}
