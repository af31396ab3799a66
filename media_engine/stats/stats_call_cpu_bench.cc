// The statistics component's CPU cost on a real call: a StreamCall on
// 127.0.0.1 (the default video codec at 640x360, 30 fps, and Opus), the
// caller's connection bound to a registry. The call alternates windows with
// the component on (the engine hooks filled, the connection's feed, every
// registered source ticked and collected at the start of each second, so
// that the reading a tick asks for falls in the same window, an event
// observer) and off (the hooks empty, the feed idle, nothing ticked), in the
// order on off off on on off ..., so that each pair of adjacent windows sees
// the same drift of the call. Each pair gives the component's share of the
// call: the difference of the run time, in nanoseconds, of the threads the
// component runs on between its two windows, over the call's CPU time in
// the window without it (the threads it never runs on, most of the call's
// CPU, do the same work in both and only add their noise to a difference).
//
// Which threads it runs on is read from the run itself, by thread id: every
// thread an engine hook ran on (the bench's wrappers of the hooks note
// them), and every other thread but those it has no code on other than the
// hooks (the engine's media queues: the video encoder's and decoders', the
// audio encoder's, the audio device, the pacer's and the transport
// controller's) and the callee's signalling, network and worker threads
// (the feed reads the caller's connection only). Told by name alone, the
// callee's threads, which carry the receiving half of the call, doubled the
// noise of a pair. On the bench's own thread the component's part is its
// ticks and collections, timed there; the rest of that thread's time, the
// bench reading the threads' times, is neither the call's nor the
// component's and counts in neither.
//
// The figure is the median of 1 + that share, against a limit of 1.02 (the
// component at most 2 % of the call's CPU); the run fails above it, or when
// the component left an engine hook empty. The whole process's on/off ratio
// is printed beside it, the figure as the threads were told by name alone,
// and per thread the mean and root mean square of its on less off
// difference. Under a sanitizer the figure is printed but its limit is a
// plain build's: the component is our code, instrumented, and most of the
// call's CPU it is a share of is the engine archive's, which is not.
//
// The video sender is held at a fixed bitrate it reaches at once (start and
// cap the same), so that the encoder's work does not follow the estimate
// from window to window: that moved the call's own CPU by several per cent,
// more than the limit. By default 20 pairs of 2 s windows: 40 s of the call
// with the component and 40 s without. The figure's spread from run to run
// is mostly the call's own (runs of 30 pairs spread as much); the medians of
// the even and odd pairs are printed too, as a check that the figure is
// stable at this number of pairs.
//
//   media_stats_call_cpu_bench [seconds per window (default 2)] [pairs (default 20)] [no-feed]
//
// With "no-feed", the on windows leave the connection's feed out (the
// hooks, the controller's source and its collections stay): the share of
// the feed's reports in the figure.
#include <dirent.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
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
#include "testing/common/sanitized_build.h"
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

// The run time (ns, user and system) of each live thread of the process by
// thread id, with its name, from /proc/self/task/<tid>/{schedstat,comm}:
// nanoseconds, where the per-thread tick counts of "stat" have 10 ms.
struct ThreadTime {
  std::string name;
  uint64_t ns = 0;
};
std::map<int, ThreadTime> ReadThreadTimes() {
  std::map<int, ThreadTime> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream sched(base + "/schedstat");
    uint64_t ns = 0;
    if (!(sched >> ns)) continue;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    out[tid] = ThreadTime{name, ns};
  }
  closedir(dir);
  return out;
}

// Seconds of run time per thread name between two readings (threads that
// began in between count from 0).
std::map<std::string, double> RunTimeByName(const std::map<int, ThreadTime>& before,
                                            const std::map<int, ThreadTime>& after) {
  std::map<std::string, double> out;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const uint64_t start = it != before.end() && it->second.name == t.name ? it->second.ns : 0;
    out[t.name] += static_cast<double>(t.ns - std::min(start, t.ns)) * 1e-9;
  }
  return out;
}

class CountingObserver : public StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem&) override { ++items; }
  std::atomic<int64_t> items{0};
};

// The thread ids the filled hooks ran on: each wrapper below notes its
// thread once (a thread-local flag, then a locked set) and calls the
// component's own hook, so that the windows on also pay for the note.
std::mutex hook_threads_lock;
std::set<int> hook_threads;
thread_local bool hook_thread_noted = false;
void NoteHookThread() {
  if (hook_thread_noted) return;
  hook_thread_noted = true;
  std::lock_guard<std::mutex> lock(hook_threads_lock);
  hook_threads.insert(static_cast<int>(gettid()));
}

// The six engine hooks the component fills, as one set.
struct HookSet {
  decltype(vela_audio_packet_sent) packet_sent = nullptr;
  decltype(vela_goog_cc_feedback_estimates) estimates = nullptr;
  decltype(vela_goog_cc_network_evaluated) evaluated = nullptr;
  decltype(vela_pacer_queue_delay) queue_delay = nullptr;
  decltype(vela_audio_encoder_target) encoder_target = nullptr;
  decltype(vela_audio_encoder_loss) encoder_loss = nullptr;

  static HookSet Installed() {
    return {vela_audio_packet_sent, vela_goog_cc_feedback_estimates, vela_goog_cc_network_evaluated,
            vela_pacer_queue_delay, vela_audio_encoder_target,      vela_audio_encoder_loss};
  }
  void Install() const {
    vela_audio_packet_sent = packet_sent;
    vela_goog_cc_feedback_estimates = estimates;
    vela_goog_cc_network_evaluated = evaluated;
    vela_pacer_queue_delay = queue_delay;
    vela_audio_encoder_target = encoder_target;
    vela_audio_encoder_loss = encoder_loss;
  }
  bool Complete() const {
    return packet_sent && estimates && evaluated && queue_delay && encoder_target && encoder_loss;
  }
};

struct Hooks {
  // The component's hooks, as it filled them.
  static inline HookSet own;
  // False when the component left one of them empty (nothing to measure).
  static bool Take() {
    own = HookSet::Installed();
    return own.Complete();
  }
  static void PacketSent(const void* call, uint32_t ssrc, int is_rtx, const VelaAudioSendCounters* counters, int voice,
                         int level) {
    NoteHookThread();
    own.packet_sent(call, ssrc, is_rtx, counters, voice, level);
  }
  static void Estimates(const void* controller, int64_t delay_based_bps, int64_t loss_based_bps) {
    NoteHookThread();
    own.estimates(controller, delay_based_bps, loss_based_bps);
  }
  static void Evaluated(const void* controller, int64_t target_bps, int32_t fraction_loss, int64_t rtt_ms) {
    NoteHookThread();
    own.evaluated(controller, target_bps, fraction_loss, rtt_ms);
  }
  static void QueueDelay(const void* controller, int64_t queue_delay_ms) {
    NoteHookThread();
    own.queue_delay(controller, queue_delay_ms);
  }
  static void EncoderTarget(const void* call, const void* stream, uint32_t ssrc, int target_bps) {
    NoteHookThread();
    own.encoder_target(call, stream, ssrc, target_bps);
  }
  static void EncoderLoss(const void* call, uint32_t ssrc, float loss_rate) {
    NoteHookThread();
    own.encoder_loss(call, ssrc, loss_rate);
  }
  // The noting wrappers, or none.
  static void Fill(bool on) {
    (on ? HookSet{&PacketSent, &Estimates, &Evaluated, &QueueDelay, &EncoderTarget, &EncoderLoss} : HookSet{})
        .Install();
  }
  // Back to the component's own.
  static void Restore() { own.Install(); }
};

// The thread id of `thread` (run there).
int ThreadId(rtc::Thread* thread) {
  int tid = 0;
  thread->BlockingCall([&] { tid = static_cast<int>(gettid()); });
  return tid;
}

// The engine's media queues, by thread name: the video encoder's and
// decoders' queues, the audio encoder's queue, the audio device, the pacer's
// and the transport controller's queues. The component has code on them
// only through the engine hooks, so each counts where a hook ran on it (the
// caller's pacer and transport queues); the feed's statistics requests run
// on the signalling, network and worker threads, the ticks and collections
// here. `by_name` keeps the first five, the threads the figure left out by
// name alone before it told threads by id (printed for comparison).
bool MediaQueue(const std::string& thread, bool by_name = false) {
  static const char* const kQueues[] = {"EncoderQueue", "DecodingQueue",   "IncomingVideoSt", "AudioEncoder",
                                        "TestAudioDevice", "TaskQueuePacedS", "rtp_send_contro"};
  for (size_t i = 0; i < (by_name ? 5 : std::size(kQueues)); ++i) {
    if (thread.rfind(kQueues[i], 0) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int window_s = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const int pairs = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
  const bool with_feed = !(argc > 3 && std::string(argv[3]) == "no-feed");
  constexpr int kVideoBps = 800000;
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
  zuv::base::SdkThread::Init();
  AudioSendStatsRouter::Instance();  // fills its hook
  if (!Hooks::Take()) {
    std::fprintf(stderr, "the statistics component left an engine hook empty\n");
    return 2;
  }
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
  {
    const auto before = ReadThreadTimes();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<std::pair<double, std::string>> profile;
    for (const auto& [name, seconds] : RunTimeByName(before, ReadThreadTimes())) profile.emplace_back(seconds, name);
    std::sort(profile.rbegin(), profile.rend());
    for (const auto& [seconds, name] : profile) std::printf("thread %-24s %.3f s per 2 s\n", name.c_str(), seconds);
  }

  // The connection's feed, made once as a call makes it: it reports only
  // when ticked, so the off windows, which tick nothing, leave it idle.
  std::shared_ptr<PeerConnectionStatsFeed> feed;
  if (with_feed) {
    PeerConnectionStatsFeed::Options feed_options;
    feed_options.session_id = "cpu-call";
    feed_options.ice_ufrag = "cpu-ufrag";
    // The caller's factory's routes, which its connection's jitter buffers
    // and event log read.
    feed_options.routes = caller->receive_stats_routes();
    // Asked as a channel asks (ChannelStatsRequest).
    feed = PeerConnectionStatsFeed::Create(
        registry, [pc](rtc::scoped_refptr<ConnectionReadingCallback> cb) { RequestConnectionReading(pc.get(), cb); },
        feed_options);
  }

  // The callee's signalling, network and worker threads: the component
  // reads the caller's connection only, so it runs there only if a hook
  // does (counted then).
  const std::set<int> callee_threads = {ThreadId(callee->signaling_thread()), ThreadId(callee->network_thread()),
                                        ThreadId(callee->worker_thread())};

  // One window: the component on or off for `window_s` seconds; the
  // process's CPU seconds it took, and each thread's run time.
  struct Window {
    double process = 0;
    double ticks = 0;  // this thread's CPU seconds in the ticks and collections
    std::map<int, ThreadTime> threads;  // run time in the window by thread id
  };
  auto window = [&](bool on) {
    Hooks::Fill(on);
    const auto threads_before = ReadThreadTimes();
    const double start = ProcessCpuSeconds();
    // Each second begins with the ticks, so that the reading they ask for
    // (on the signalling, network and worker threads, after the tick has
    // returned) falls in its own window, not in the next one.
    Window w;
    for (int s = 0; s < window_s; ++s) {
      if (on) {
        const double tick_start = vela::testing::ThreadCpuSeconds();
        std::vector<std::pair<std::string, std::string>> keys;
        if (feed) keys = feed->Registered();
        keys.emplace_back("bwe", "cpu-call");
        for (const auto& [module, id] : keys) {
          registry->TickSources(module, id);
          StatsEventList out;
          registry->CollectStats(&out, module, id);
        }
        w.ticks += vela::testing::ThreadCpuSeconds() - tick_start;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    w.process = ProcessCpuSeconds() - start;
    for (const auto& [tid, t] : ReadThreadTimes()) {
      auto it = threads_before.find(tid);
      const uint64_t begin = it != threads_before.end() && it->second.name == t.name ? it->second.ns : 0;
      w.threads[tid] = ThreadTime{t.name, t.ns - std::min(begin, t.ns)};
    }
    return w;
  };

  std::vector<std::pair<Window, Window>> runs;  // (on, off) per pair
  for (int i = 0; i < pairs; ++i) {
    Window on, off;
    if (i % 2 == 0) {
      on = window(true);
      off = window(false);
    } else {
      off = window(false);
      on = window(true);
    }
    runs.emplace_back(std::move(on), std::move(off));
  }
  Hooks::Restore();

  // The threads the component ran on: those a hook ran on, and all others
  // but the media queues and the callee's threads.
  std::set<int> noted;
  {
    std::lock_guard<std::mutex> lock(hook_threads_lock);
    noted = hook_threads;
  }
  std::string noted_names;
  for (int tid : noted) {
    auto it = runs.back().first.threads.find(tid);
    noted_names += (noted_names.empty() ? "" : ", ") + (it != runs.back().first.threads.end() ? it->second.name : "gone");
  }
  auto reached = [&](int tid, const std::string& name) {
    return noted.count(tid) || !(MediaQueue(name) || callee_threads.count(tid));
  };

  // Per pair: the whole process's ratio, and the ratio that takes the
  // difference from the threads the component runs on only, over the whole
  // call's CPU without it: 1 + (reached on - reached off) / call off. On
  // this thread the component's part is its ticks and collections, timed
  // on its own CPU clock; the rest of its time is the bench's (reading the
  // threads' times), left out of both the difference and the call's CPU.
  // The threads apart (video encoding and decoding, audio encoding, the
  // audio device, the callee's receiving) do the same work in both windows,
  // whatever the component does, but they are most of the call's CPU and
  // its noise: their content-driven, frame-quantised work and what outside
  // load does to their caches moved a pair by several per cent, more than
  // the limit.
  std::vector<double> with, without, call_off, reached_ratio, apart_ratio, by_name_ratio;
  const int bench_thread = static_cast<int>(gettid());
  std::map<std::string, double> added;  // on less off per thread (name, reached or not), summed over the pairs
  std::map<std::string, double> squares;  // of the pairs' differences, summed
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& [on, off] = runs[i];
    double sums[2][3] = {};  // [on, off][reached, apart, reached by name]
    double bench[2] = {};    // [on, off] this thread's run time
    std::map<std::string, double> difference;  // on less off in this pair
    for (int side = 0; side < 2; ++side) {
      for (const auto& [tid, t] : (side == 0 ? on : off).threads) {
        const double seconds = static_cast<double>(t.ns) * 1e-9;
        if (!MediaQueue(t.name, true)) sums[side][2] += seconds;
        if (tid == bench_thread) {
          bench[side] = seconds;
          difference[t.name + " (bench)"] += side == 0 ? seconds : -seconds;
          continue;
        }
        const bool in = reached(tid, t.name);
        sums[side][in ? 0 : 1] += seconds;
        difference[t.name + (in ? "" : " (apart)")] += side == 0 ? seconds : -seconds;
      }
    }
    sums[0][0] += on.ticks;
    difference["ticks and collections"] += on.ticks;
    for (const auto& [name, seconds] : difference) {
      added[name] += seconds;
      squares[name] += seconds * seconds;
    }
    with.push_back(on.process);
    without.push_back(off.process);
    call_off.push_back(off.process - bench[1]);
    reached_ratio.push_back(1 + (sums[0][0] - sums[1][0]) / call_off.back());
    by_name_ratio.push_back(1 + (sums[0][2] - sums[1][2]) / off.process);
    if (sums[1][1] > 0) apart_ratio.push_back(sums[0][1] / sums[1][1]);
    std::printf("pair %zu: on %.3f s, off %.3f s of CPU; threads reached %.4f s, %.4f s: %.4f (by name %.4f)\n", i,
                on.process, off.process, sums[0][0], sums[1][0], reached_ratio.back(), by_name_ratio.back());
  }
  // Where the component's time goes: the threads' mean difference per window.
  std::vector<std::pair<double, std::string>> shares;
  for (const auto& [name, seconds] : added) shares.emplace_back(seconds / pairs, name);
  std::sort(shares.rbegin(), shares.rend());
  for (const auto& [seconds, name] : shares) {
    std::printf("thread %-32s %+.2f ms per window on, rms %.2f ms\n", name.c_str(), seconds * 1e3,
                std::sqrt(squares[name] / pairs) * 1e3);
  }
  const vela::testing::PairedRatio whole = vela::testing::SummarizePairs(with, without, 1);
  // The figure: the median of the reached threads' ratios.
  const double median = vela::testing::Quantile(reached_ratio, 0.5);
  std::vector<double> halves[2];  // even and odd pairs
  for (size_t i = 0; i < reached_ratio.size(); ++i) halves[i % 2].push_back(reached_ratio[i]);
  const double even = vela::testing::Quantile(halves[0], 0.5);
  const double odd = vela::testing::Quantile(halves[1], 0.5);
  std::printf("statistics component on/off CPU: median %.4f (quartiles %.4f-%.4f; even pairs %.4f, odd %.4f) "
              "over %d pairs of %d s, %.3f s of the call's CPU per off window; whole process %.4f (quartiles %.4f-%.4f), "
              "threads apart %.4f; by thread name alone %.4f; hooks ran on %s; %lld items\n",
              median, vela::testing::Quantile(reached_ratio, 0.25), vela::testing::Quantile(reached_ratio, 0.75),
              even, odd, whole.rounds, window_s, vela::testing::Quantile(call_off, 0.5), whole.median, whole.low_quartile,
              whole.high_quartile, vela::testing::Quantile(apart_ratio, 0.5),
              vela::testing::Quantile(by_name_ratio, 0.5), noted_names.c_str(), static_cast<long long>(observer.items.load()));

  feed.reset();
  registry->SetEventObserver(nullptr);
  pc = nullptr;
  call.reset();
  video->Stop();
  media = nullptr;
  caller.reset();
  callee.reset();
  zuv::base::SdkThread::Uninit();
  const bool judged = vela::testing::JudgesPlainLimit(
      "the limit of 1.02", "the component is instrumented, most of the call's CPU is the engine archive's");
  const bool ok = observer.items.load() > 0 && (median <= 1.02 || !judged);
  if (!ok) std::printf("FAILED: the median ratio above the limit of 1.02, or no statistics reported\n");
  return ok ? 0 : 1;
}
