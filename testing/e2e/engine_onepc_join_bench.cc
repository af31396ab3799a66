// The call benches on the two-engine stage (engine_onepc_stage.h), every
// engine in a peer process of its own:
//
// JoinChannel to the first decoded frame of a remote camera, on the engine's
// default path (the one-connection conference client) against the
// multi-connection client ("enable_one_pc_v1" off), in the same run: alice
// joins and publishes her camera; then bob, a fresh engine that publishes his
// own camera and microphone as he joins, calls JoinChannel, and the time runs
// until his sink on alice's camera decodes its first frame. The sink goes on
// as soon as the engine knows alice's camera, as an application's renderer
// does. Each sample makes both engines afresh (peer processes of their own)
// and ends them after both left; the sides alternate which goes first.
// Limit: the median of the pairs' ratios (a default-path join over the
// multi-connection join beside it) at most 1. A join waits for cores all
// through (two fresh engines, the media server, the signalling server):
// on a loaded host consecutive joins of one side read 150 to 960 ms, so a
// pair's two joins, seconds apart, share the load that its neighbours do
// not, and twenty pairs keep the median out of the noise of ten. Under
// ThreadSanitizer the limit is the plain build's (the sanitizer's first
// symbolization in a fresh engine pauses it inside some joins; below).
//
// JoinChannel to the first decoded frame of a remote camera with the
// signalling over the link on QUIC (a loopback link server listening on QUIC
// only, the conference fixture's front door; the scheduling answer keeps the
// built-in link settings and names it) against socket.io (the engine's
// settings turn the link client off), the same samples on the default path,
// in the same run, the sides alternating. Limit: the median of the pairs'
// ratios (a link join over the socket.io join beside it) at most 1. The
// link is up about 10 ms sooner (a QUIC handshake and two link round trips,
// its QUIC client made as the link client starts, against TLS over TCP and
// the socket.io handshake); from there to the first frame both take the
// same requests to the same media server at the same cost a request, so the
// figure reads 0.84-0.99 on a busy host (twenty pairs). It needs three CPUs in its affinity and is
// skipped, saying so, on fewer: on two, the engines and servers saturate
// both through a join and the medians tie. Under a sanitizer the run is
// made (fewer pairs, as CTest asks there) and the limit is the plain
// build's: a join takes some 8 s there instead of 1.4, which buries the
// link's 10 ms, and the instrumentation slows each side's parts by factors
// of their own (our QUIC stack instrumented, the socket.io side's TLS in
// OpenSSL not).
//
// JoinChannel to the first remote frame rendered and to the first remote
// audio heard, on the default path: the same samples with the channel's
// conference mix; rendered is the first frame bob's sink on alice's camera
// gets, heard the first 40 ms of bob's playout (his PulseAudio speaker's
// monitor, read in 10 ms steps) that carry alice's tone (BenchPeer's
// "watch-tones").
//
// Eight engines in one channel, each publishing its camera (640x360) and
// microphone (its echo canceller off: no speaker reaches a microphone) and
// subscribing to every other camera and the conference mix, for a minute:
// every engine plays out every other's tone within 2 s of
// when it could first (the later of the sender's first audio at the media
// server and the server's first mix audio to the listener on its connected
// downlink, as the server's counters tell), no engine crashes, every sink's
// counters rise through the minute, each engine still plays out every
// other's tone at the end; the times to first heard per pair (a late one
// also tells when its engine handed the tone to its device), the engines'
// CPU (user + system) and resident memory, the media server's and the sound
// servers', from /proc. It needs kCpusNeeded CPUs in its affinity (taskset)
// and is skipped, saying so, on fewer.
//
// Figures (milliseconds, the median and every sample) go to stdout. Flags of
// its own (beside GoogleTest's): --samples=N (20: pairs for the ratios,
// joins for the rendered/heard row); --call_seconds=N (60, the eight-engine
// call);
// --warm_srtp: every peer process keeps SRTP warm from its start, before any
// engine (the dependency factory of each engine does it as it is made);
// --keep_logs=DIR: the engines' logs and the fixture's lines of the run are
// copied into DIR (for a trace of where the time goes), with the
// eight-engine call's timeline.log: per engine, when it asked to join and
// joined, its first audio at the media server and first mix audio from it,
// and when it heard and played each other's tone (steady-clock ns, to line
// up with samples of /proc taken beside the run).
// Run:
// build-*/engine_onepc_join_bench
// build-*/engine_onepc_join_bench --gtest_filter=LinkJoinBench.* --samples=20
//
// Beside them, KeepSrtpWarmTest: with the kept SRTP session, later sessions
// are keyed in milliseconds (ctest runs this one alone).
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/pc/srtp_warmup.h"
#include "pc/srtp_session.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "rtc_base/ssl_stream_adapter.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/zuv_factory.h"
#include "src/api/engine_core_interface.h"
#include "src/engine/engine_impl.h"
#include "testing/common/bench_stats.h"
#include "testing/common/child_process.h"
#include "testing/common/sanitized_build.h"
#include "testing/common/skip_without_cpus.h"
#include "testing/e2e/engine_onepc_stage.h"
#ifdef VELA_QUIC_TLS_SHIM_FILE
#include "testing/e2e/engine_link_stage.h"
#endif

namespace vela::onepc_e2e {
namespace {

using Clock = std::chrono::steady_clock;
using vela::testing::Median;
using vela::testing::MsSince;

constexpr double kLimit = 1.0;
constexpr int kTimeoutMs = 30000;
constexpr int kMaxFailedSamples = 3;
// Peer mode: set, the peer keeps SRTP warm from its start.
constexpr char kWarmSrtpEnv[] = "VELA_ONEPC_JOIN_WARM_SRTP";

int g_samples = 0;  // 0: each bench's own count
int g_call_seconds = 60;
std::string g_keep_logs;

int SamplesOr(int n) { return g_samples > 0 ? g_samples : n; }

const bool kBenchFlags = vela::e2e::AddFlagReader([](int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--samples=", 10) == 0) g_samples = std::max(1, atoi(argv[i] + 10));
    if (strncmp(argv[i], "--call_seconds=", 15) == 0) g_call_seconds = std::max(1, atoi(argv[i] + 15));
    if (strncmp(argv[i], "--keep_logs=", 12) == 0) g_keep_logs = argv[i] + 12;
    if (strcmp(argv[i], "--warm_srtp") == 0) setenv(kWarmSrtpEnv, "1", 1);
  }
});

struct Side {
  const char* name;
  const char* extras;
  std::vector<double> decoded_ms;  // JoinChannel to the first decoded frame
  std::vector<double> sink_ms;     // JoinChannel to the sink on alice's camera
  std::vector<double> heard_ms;    // JoinChannel to alice's tone in bob's playout
};

// "<user + system CPU ms> <resident bytes>" of the process whose /proc
// folder is `proc`; "" when it is gone.
std::string ProcessUsage(const std::string& proc) {
  std::ifstream stat_file(proc + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces: fields count from
  // after its closing one (the state, field 3; utime and stime are 14, 15).
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return "";
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return "";
  std::ifstream status(proc + "/status");
  long long rss_kb = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stoll(line.substr(6));
  }
  return std::to_string((utime + stime) * 1000 / sysconf(_SC_CLK_TCK)) + " " + std::to_string(rss_kb * 1024);
}

// The start of a watching peer's event for `hz`, and the time in it
// (nullopt before the event).
std::string HeardPrefix(int hz) { return "heard " + std::to_string(hz) + " "; }
std::optional<Clock::time_point> HeardAt(const Engine& e, int hz) {
  const std::vector<std::string> texts = e.events.Texts(HeardPrefix(hz));
  if (texts.empty()) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(std::stoll(texts.front().substr(HeardPrefix(hz).size()))));
}

// Where a listener's engine handed its device the tone `hz` (its "played"
// event), from `from`, and how far its speaker's monitor trailed the
// device's time as the ear heard it: tells a late engine from a late device.
std::string PlayedText(const Engine& e, int hz, Clock::time_point from) {
  const std::string played_prefix = "played " + std::to_string(hz) + " ";
  const std::vector<std::string> played = e.events.Texts(played_prefix);
  const std::vector<std::string> heard = e.events.Texts(HeardPrefix(hz));
  std::ostringstream out;
  if (played.empty()) {
    out << "; its engine played no such tone";
  } else {
    std::istringstream fields(played.front().substr(played_prefix.size()));
    long long at = 0;
    fields >> at;
    out << "; its engine played it "
        << static_cast<int>(
               std::chrono::duration<double, std::milli>(Clock::time_point(std::chrono::nanoseconds(at)) - from)
                   .count())
        << " ms";
  }
  if (!heard.empty()) {
    std::istringstream fields(heard.front().substr(HeardPrefix(hz).size()));
    long long at = 0, trailed = 0;
    fields >> at >> trailed;
    out << ", its speaker's monitor trailed by " << trailed << " ms";
  }
  return out.str();
}

// The peer's engine, kept as the engine factory made it (its audio
// processing is reached through it).
std::weak_ptr<vela::rtc::RtcEngineImpl>& PeerEngine() {
  static std::weak_ptr<vela::rtc::RtcEngineImpl> engine;
  return engine;
}
std::shared_ptr<vela::rtc::EngineCore> MakeKeptEngine(const char* extras) {
  std::shared_ptr<vela::rtc::RtcEngineImpl> engine = vela::rtc::RtcEngineImpl::Create(extras);
  PeerEngine() = engine;
  return engine;
}

// The first steady run of each of `tones` in audio that comes in pieces:
// every 10 ms step, the last 40 ms are read for each tone not yet found
// (within 10 Hz, at kToneHeard or more, kPeakOverBeside above the level
// kBesideHz to either side); a tone in every step for `steady_ms` sends
// "ev <event> <hz> <steady clock, ns> <trailed ms>" with the arrival time
// of the piece that completed the first of those steps.
class ToneRuns {
 public:
  static constexpr int kStepMs = 10;
  static constexpr int kWindowMs = 40;
  // The call tests' floor of a tone an engine plays out (fraction of full
  // scale).
  static constexpr double kToneHeard = 0.01;
  // Outside a 40 ms window's main lobe (2 bins, 50 Hz) around the tone;
  // other tones keep kMinToneGapHz from it.
  static constexpr int kBesideHz = 60;
  static constexpr double kPeakOverBeside = 4;

  ToneRuns(int rate, int steady_ms, std::vector<int> tones, std::string event)
      : rate_(rate),
        window_(static_cast<size_t>(rate) * kWindowMs / 1000),
        step_(static_cast<size_t>(rate) * kStepMs / 1000),
        steady_steps_(steady_ms / kStepMs),
        tones_(std::move(tones)),
        event_(std::move(event)),
        run_(tones_.size(), 0),
        run_start_(tones_.size()),
        found_(tones_.size(), false),
        meter_(window_, rate) {}

  bool done() const { return std::all_of(found_.begin(), found_.end(), [](bool f) { return f; }); }

  void Add(std::span<const int16_t> pcm, Clock::time_point arrived) {
    // How far the audio that came trailed the time since its first piece
    // (the first piece's own length aside): a source that stalled and
    // later delivers in a burst trails by the stall while it stalls.
    if (received_ == 0) first_arrival_ = arrived;
    received_ += pcm.size();
    const double trailed_ms = std::chrono::duration<double, std::milli>(arrived - first_arrival_).count() -
                             1000.0 * static_cast<double>(received_ - pcm.size()) / rate_;
    samples_.insert(samples_.end(), pcm.begin(), pcm.end());
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(arrived.time_since_epoch());
    while (samples_.size() >= analysed_ + step_) {
      analysed_ += step_;
      if (analysed_ < window_) continue;
      meter_.Take(std::span<const int16_t>(samples_.data() + analysed_ - window_, window_));
      for (size_t t = 0; t < tones_.size(); ++t) {
        if (found_[t]) continue;
        const double level = meter_.AmplitudeNear(tones_[t], 10);
        if (level < kToneHeard || level < kPeakOverBeside * std::max(meter_.AmplitudeNear(tones_[t] - kBesideHz, 0),
                                                                     meter_.AmplitudeNear(tones_[t] + kBesideHz, 0))) {
          run_[t] = 0;
          continue;
        }
        if (run_[t]++ == 0) run_start_[t] = now;
        if (run_[t] > steady_steps_) {
          found_[t] = true;
          vela::testing::EmitPeerLine("ev " + event_ + " " + std::to_string(tones_[t]) + " " +
                                      std::to_string(run_start_[t].count()) + " " +
                                      std::to_string(static_cast<int>(trailed_ms)));
        }
      }
    }
    // Only the last window is needed further on.
    if (analysed_ > window_) {
      const size_t drop = analysed_ - window_;
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
      analysed_ -= drop;
    }
  }

 private:
  const int rate_;
  const size_t window_, step_;
  const int steady_steps_;
  const std::vector<int> tones_;
  const std::string event_;
  std::vector<int16_t> samples_;
  size_t analysed_ = 0;  // samples up to the last analysed step
  size_t received_ = 0;
  Clock::time_point first_arrival_;
  // Per tone: the steps in a row that carried it, and the time of the first.
  std::vector<int> run_;
  std::vector<std::chrono::nanoseconds> run_start_;
  std::vector<bool> found_;
  vela::testing::ToneMeter meter_;
};

// The engine's playout before the device (its raw audio observer's playback
// frames) as ToneRuns "played": with the speaker's "heard", it tells a tone
// the engine handed its device late from one the device played late. The
// frames come on the engine's audio thread and are read on a thread of
// this object.
class PlaybackWatch : public vela::rtc::RtcEngineAudioFrameObserver {
 public:
  PlaybackWatch(int steady_ms, std::vector<int> tones) : steady_ms_(steady_ms), tones_(std::move(tones)) {
    reader_ = std::thread([this] { Read(); });
  }
  ~PlaybackWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
  }

  void OnPlaybackAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) override {
    if (done_.load(std::memory_order_relaxed)) return;
    if (!frame.buffer || frame.bytesPerSample != 2 || frame.channels <= 0 || frame.samples <= 0) return;
    const auto* pcm = static_cast<const int16_t*>(frame.buffer);
    std::vector<int16_t> first(static_cast<size_t>(frame.samples));
    for (int i = 0; i < frame.samples; ++i) first[static_cast<size_t>(i)] = pcm[i * frame.channels];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({Clock::now(), frame.samplesPerSec, std::move(first)});
    }
    changed_.notify_all();
  }
  void OnRemoteUserAudioFrame(const char*, vela::rtc::RtcEngineAudioFrame&) override {}
  void OnCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnProcessCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnPublishAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}

 private:
  struct Frame {
    Clock::time_point arrived;
    int rate_hz;
    std::vector<int16_t> samples;
  };

  void Read() {
    std::unique_ptr<ToneRuns> runs;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      changed_.wait(lock, [this] { return stop_ || !frames_.empty(); });
      std::vector<Frame> taken;
      taken.swap(frames_);
      lock.unlock();
      for (const Frame& f : taken) {
        if (!runs) {
          vela::testing::EmitPeerLine("ev playback-start " +
                                      std::to_string(std::chrono::nanoseconds(f.arrived.time_since_epoch()).count()));
          runs = std::make_unique<ToneRuns>(f.rate_hz, steady_ms_, tones_, "played");
        }
        if (!runs->done()) runs->Add(f.samples, f.arrived);
      }
      // Every tone found: the audio thread copies no more frames.
      if (runs && runs->done()) done_ = true;
      lock.lock();
    }
  }

  const int steady_ms_;
  const std::vector<int> tones_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::atomic<bool> done_{false};
  std::vector<Frame> frames_;
  std::thread reader_;
};

// The stage's peer with the benches' commands:
//   "watch-tones <steady ms> <hz>..." -> "0": from now on the peer reads its
//     playout (its speaker's monitor) in 10 ms steps; the first time the
//     last 40 ms carry one of the tones (within 10 Hz) at kToneHeard or more
//     and go on carrying it in every step for <steady ms>, it sends the
//     event "heard <hz> <steady clock, ns>" with the time of the first of
//     those steps (the clock is the system's monotonic one, the test's too),
//     until each was heard or a minute passed. A tone counts where it stands
//     kPeakOverBeside above the level kBesideHz to either side, and steady
//     ms tell it from a click's splatter over the band (a mix source cut
//     short, a gated sine), which reads as any tone in one window. Each
//     event ends with how far the monitor's audio trailed the time since
//     its first piece (ms). The engine's playback frames before the device
//     are read alike, as "played <hz> <ns> <trailed ms>", after
//     "playback-start <ns>" at the first frame;
//   "usage" -> ProcessUsage of the peer; "rig-usage" -> of its PulseAudio
//     server;
//   "echo-canceller <0|1>" -> "0": the engine's echo canceller off (or on)
//     from now on; "-1" while the engine has no audio processing.
class BenchPeer : public Peer {
 public:
  ~BenchPeer() { StopWatch(); }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "watch-tones") {
      int steady_ms = -1;
      std::vector<int> tones;
      if (!(in >> steady_ms) || steady_ms < 0) return "-1";
      for (int hz; in >> hz;) {
        if (hz <= 0) return "-1";
        tones.push_back(hz);
      }
      if (tones.empty()) return "-1";
      StopWatch();
      stop_ = false;
      watch_ = std::thread([this, steady_ms, tones] { Watch(steady_ms, tones); });
      if (std::shared_ptr<vela::rtc::RtcEngineImpl> engine = PeerEngine().lock()) {
        playback_ = std::make_unique<PlaybackWatch>(steady_ms, tones);
        if (engine->RegisterAudioFrameObserver(playback_.get()) != 0 ||
            engine->EnableAudioFrameObserver(true, kPlaybackPosition) != 0) {
          engine->RegisterAudioFrameObserver(nullptr);
          playback_.reset();
        }
      }
      return "0";
    }
    if (command == "usage") return ProcessUsage("/proc/self");
    if (command == "rig-usage") return ProcessUsage("/proc/" + std::to_string(rig().pid()));
    if (command == "echo-canceller") {
      int on = 1;
      if (!(in >> on)) return "-1";
      return SwitchEchoCanceller(on != 0) ? "0" : "-1";
    }
    return Peer::Handle(in, command);
  }

 private:
  static constexpr int kStepMs = ToneRuns::kStepMs;
  static constexpr int kWatchMs = 60000;
  // A desktop sound server's own (PulseAudio's high priority).
  static constexpr int kEarNice = -11;

  static bool SwitchEchoCanceller(bool on) {
    std::shared_ptr<vela::rtc::RtcEngineImpl> engine = PeerEngine().lock();
    std::shared_ptr<zuv::base::ZuvFactory> factory = engine ? engine->GetZuvFactory() : nullptr;
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc =
        factory ? factory->GetPeerConnectionDependencyFactory() : nullptr;
    if (!pc || !pc->audio_processing_control()) return false;
    zuv::base::AudioProcessingConfig* config = factory->CreateAudioProcessingConfig();
    config->EnableEchoCancellation(on);
    factory->DestroyAudioProcessingConfig(config);
    return true;
  }

  void StopWatch() {
    stop_ = true;
    if (watch_.joinable()) watch_.join();
    if (playback_) {
      if (std::shared_ptr<vela::rtc::RtcEngineImpl> engine = PeerEngine().lock()) {
        engine->EnableAudioFrameObserver(false, kPlaybackPosition);
        engine->RegisterAudioFrameObserver(nullptr);
      }
      playback_.reset();
    }
  }

  // On the watch thread, which starts parec and so outlives it.
  void Watch(int steady_ms, std::vector<int> tones) {
    const int rate = rig().options().rate_hz;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    const std::vector<std::string> args = {"parec",          "--server=" + rig().server(),
                                           std::string("--device=") + kSpeaker + ".monitor",
                                           "--raw",          "--format=s16le",
                                           "--rate=" + std::to_string(rate),
                                           "--channels=1",   "--latency-msec=" + std::to_string(kStepMs)};
    pid_t pid = -1;
    const bool started = vela::testing::SpawnChild(args, {-1, pipe_fds[1], -1}, &pid);
    close(pipe_fds[1]);
    if (!started) {
      close(pipe_fds[0]);
      vela::testing::EmitPeerLine("ev watch-failed");
      return;
    }
    // The ear (this thread and its recorder) stands outside the call: at
    // the engines' priority, the eight-engine call on four CPUs starved it
    // and its speaker's monitor came in up to 1.5 s behind the device's
    // time. It takes about 5 % of a core while it looks for seven tones.
    // Left as it is where the process may not raise it.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kEarNice);
    setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kEarNice);
    ToneRuns runs(rate, steady_ms, tones, "heard");
    std::string pending;  // bytes short of a whole sample
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWatchMs);
    while (!stop_ && !runs.done() && Clock::now() < deadline) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
      const size_t whole = pending.size() / 2;
      std::vector<int16_t> samples(whole);
      memcpy(samples.data(), pending.data(), whole * 2);
      pending.erase(0, whole * 2);
      runs.Add(samples, Clock::now());
    }
    close(pipe_fds[0]);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  // The raw audio observer's position bit of the playback frames.
  static constexpr unsigned kPlaybackPosition = 0x08;

  std::atomic<bool> stop_{false};
  std::thread watch_;
  std::unique_ptr<PlaybackWatch> playback_;
};

// The load averages of /proc/loadavg (the figures' context).
std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The benches' peers keep their engine's core for the next join; SRTP warm
// from the start when asked.
const bool kBenchPeerKind = vela::e2e::AddPeerKind("join-bench", [] {
  if (getenv(kWarmSrtpEnv)) vela::media::KeepSrtpWarm();
  vela::rtc::SetEngineCoreFactory(&MakeKeptEngine);
  return ServePeer<BenchPeer>();
});

class OnePcJoinBench : public OnePcCallTest {
 protected:
  const char* PeerKind() const override { return "join-bench"; }
  void TearDown() override {
    if (!g_keep_logs.empty() && !work_dir_.empty()) {
      std::error_code error;
      std::filesystem::create_directories(g_keep_logs, error);
      std::filesystem::copy(work_dir_, g_keep_logs,
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                            error);
      std::ofstream(g_keep_logs + "/fixture.log") << fixture().lines.All();
    }
    OnePcCallTest::TearDown();
  }

  static std::unique_ptr<Engine> NewEngine(const User& user) {
    return std::unique_ptr<Engine>(new Engine{user, {}, nullptr});
  }

  // Nobody of the channel still online at the fixture.
  bool RoomEmpty() {
    rapidjson::Document d;
    d.Parse(fixture().Room(kChannel).c_str());
    if (d.HasParseError() || !d.IsObject()) return false;
    if (!d.HasMember("participants")) return true;
    for (const auto& p : d["participants"].GetArray()) {
      if (p.IsObject() && p.HasMember("online") && p["online"].IsBool() && p["online"].GetBool()) return false;
    }
    return true;
  }

  // One sample of `side` (with the time to alice's tone in bob's playout
  // when `hear`): false (with a failure) when it did not complete.
  bool Sample(Side& side, bool hear = false) {
    SCOPED_TRACE(side.name);
    std::unique_ptr<Engine> alice = NewEngine(kAlice);
    std::unique_ptr<Engine> bob = NewEngine(kBob);
    bool done = Run(side, *alice, *bob, hear);
    // Each engine ends cleanly: a peer that crashed in its leave (or, under
    // a sanitizer, reported a fault or a leak at its exit) fails the sample.
    for (Engine* e : {bob.get(), alice.get()}) {
      if (!e->process) continue;
      if (e->process->Call("leave", 5000) == "0") e->events.WaitFor("leave:", 10000);
      if (!e->process->Quit()) {
        ADD_FAILURE() << e->user.name << " did not end cleanly (a report above?)";
        done = false;
      }
      e->process.reset();
    }
    if (!Eventually([&] { return RoomEmpty() && fixture().OnePcConnections().empty(); }, 20000, 100)) {
      ADD_FAILURE() << "the channel did not empty: " << fixture().Room(kChannel);
      return false;
    }
    return done;
  }

  // What the media server holds of each one-connection connection (the
  // failure's context).
  std::string ServerView() {
    std::string view;
    for (const auto& c : fixture().OnePcConnections()) {
      rapidjson::Document stats;
      view += "\n" + c.user + " " + c.direction + ": ";
      if (!ServerStats(c.id, &stats)) continue;
      rapidjson::StringBuffer text;
      rapidjson::Writer<rapidjson::StringBuffer> writer(text);
      stats.Accept(writer);
      view += text.GetString();
    }
    return view;
  }

  bool Run(Side& side, Engine& alice, Engine& bob, bool hear) {
    if (!StartPeer(alice, side.extras) || !StartPeer(bob, side.extras) || !Join(alice)) return false;
    if (alice.events.WaitFor("vpub:2->3", kTimeoutMs) < 0) {
      ADD_FAILURE() << "alice's camera not published: " << alice.events.All();
      return false;
    }
    if (hear && bob.process->Call("watch-tones 0 " + std::to_string(alice.user.tone_hz), 5000) != "0") {
      ADD_FAILURE() << "bob cannot watch his playout";
      return false;
    }
    const Clock::time_point start = Clock::now();
    if (const std::string r = bob.process->Call("join", 5000); r != "0") {
      ADD_FAILURE() << "bob's JoinChannel " << r;
      return false;
    }
    // AddRemoteVideoSink is refused until the engine knows the stream.
    while (bob.process->Call(std::string("sink ") + kAlice.name, 5000) != "0") {
      if (MsSince(start) > kTimeoutMs) {
        ADD_FAILURE() << "bob never knew alice's camera: " << bob.events.All();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double sink_ms = MsSince(start);
    if (bob.events.WaitFor("decoded", kTimeoutMs) < 0) {
      ADD_FAILURE() << "bob decoded no frame of alice: " << bob.events.All() << "\nthe media server: "
                    << ServerView();
      return false;
    }
    const double decoded_ms = MsSince(start);
    if (bob.events.Count("join:0") != 1) {
      ADD_FAILURE() << "bob's join: " << bob.events.All();
      return false;
    }
    if (hear) {
      bob.events.WaitFor(HeardPrefix(alice.user.tone_hz), kTimeoutMs);
      const std::optional<Clock::time_point> heard = HeardAt(bob, alice.user.tone_hz);
      if (!heard) {
        ADD_FAILURE() << "bob never played out alice's tone: " << bob.events.All();
        return false;
      }
      side.heard_ms.push_back(std::chrono::duration<double, std::milli>(*heard - start).count());
    }
    side.decoded_ms.push_back(decoded_ms);
    side.sink_ms.push_back(sink_ms);
    return true;
  }

  // Every engine's sink on each other engine's camera; false (with a
  // failure) when an engine never knew one.
  bool SinksOnEveryOther(std::vector<std::unique_ptr<Engine>>& engines) {
    for (auto& e : engines) {
      for (auto& other : engines) {
        if (other == e) continue;
        const Clock::time_point start = Clock::now();
        while (e->process->Call("sink " + std::string(other->user.name), 5000) != "0") {
          if (MsSince(start) > kTimeoutMs) {
            ADD_FAILURE() << e->user.name << " never knew " << other->user.name << "'s camera: " << e->events.All();
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    }
    return true;
  }
  // The loudest level (fraction of full scale) of each tone of `hz` in
  // `e`'s readings of its playout, read until each reached kToneFloor or
  // `timeout_ms` passed (a sender's audio processing gates its steady sine
  // on and off, so the tones of a mix of many come and go).
  std::vector<double> LoudestTones(Engine& e, const std::vector<int>& hz, int timeout_ms = 20000) {
    std::vector<double> most(hz.size(), 0);
    Eventually(
        [&] {
          const std::vector<double> levels = Tones(e, hz);
          for (size_t i = 0; i < levels.size() && i < hz.size(); ++i) most[i] = std::max(most[i], levels[i]);
          return std::all_of(most.begin(), most.end(), [](double v) { return v >= kToneFloor; });
        },
        timeout_ms, 100);
    return most;
  }

  // When the media server first decoded audio of each user's uplink, and
  // first pushed mix audio to each user's downlink once connected, as its
  // counters and state tell ("blocks"; "pushed", "state"): each time is the
  // start of the last poll that read that it was not there yet (no such
  // connection listed, or read without it), so it came after.
  struct ServerFirsts {
    std::map<std::string, Clock::time_point> audio_in, mix_out;
    // Per user, per direction ("in", "out"): the start of the last poll that
    // read it was not there.
    std::map<std::pair<std::string, std::string>, Clock::time_point> not_yet;
    Clock::time_point first_poll{};
    double longest_poll_ms = 0;  // between the starts of two polls
    Clock::time_point last_poll{};
  };
  // Each poll after a pause, which leaves the server's control thread to the
  // joins.
  static constexpr int kPollPauseMs = 20;
  void PollServer(ServerFirsts& firsts, const std::vector<std::unique_ptr<Engine>>& engines) {
    if (firsts.last_poll != Clock::time_point{}) std::this_thread::sleep_for(std::chrono::milliseconds(kPollPauseMs));
    const Clock::time_point start = Clock::now();
    if (firsts.first_poll == Clock::time_point{}) firsts.first_poll = start;
    if (firsts.last_poll != Clock::time_point{})
      firsts.longest_poll_ms = std::max(firsts.longest_poll_ms, MsSince(firsts.last_poll));
    firsts.last_poll = start;
    std::set<std::pair<std::string, std::string>> listed;
    const auto connections = fixture().OnePcConnections();
    for (const auto& c : connections) {
      const bool uplink = c.direction == "in";
      auto& seen = uplink ? firsts.audio_in : firsts.mix_out;
      if (seen.count(c.user)) continue;
      listed.insert({c.user, c.direction});
      std::string line;
      if (!fixture().MediaCall(R"({"op":"stats","tone":false,"connection":")" + c.id + "\"}", &line)) continue;
      rapidjson::Document d;
      d.Parse(line.c_str());
      if (d.HasParseError() || !d.HasMember("reply") || d["reply"].Size() < 2) continue;
      const auto& stats = d["reply"][1];
      bool audio = false;
      if (uplink && stats.HasMember("ssrcs")) {
        for (const auto& m : stats["ssrcs"].GetObject()) {
          audio |= sio::test::Str(m.value, "kind") == "audio" && m.value["blocks"].GetInt64() > 0;
        }
      } else if (!uplink && stats.HasMember("sent") && sio::test::Str(stats, "state") == "connected") {
        for (const auto& t : stats["sent"].GetArray()) {
          audio |= sio::test::Str(t, "kind") == "audio" && t["pushed"].GetInt64() > 0;
        }
      }
      const auto key = std::make_pair(c.user, c.direction);
      if (!audio) {
        firsts.not_yet[key] = start;
      } else {
        seen[c.user] = firsts.not_yet.count(key) ? firsts.not_yet[key] : firsts.first_poll;
      }
    }
    // Not listed: the connection is still to come (an empty list may be a
    // failed request).
    for (const auto& e : engines) {
      for (const char* direction : {"in", "out"}) {
        if (connections.empty()) break;
        const auto key = std::make_pair(std::string(e->user.name), std::string(direction));
        const auto& seen = key.second == "in" ? firsts.audio_in : firsts.mix_out;
        if (!seen.count(key.first) && !listed.count(key)) firsts.not_yet[key] = start;
      }
    }
  }

  // The usage (ProcessUsage) of each engine, then of the media server.
  struct Usage {
    long long cpu_ms = -1;
    long long rss_bytes = -1;
  };
  static Usage ParseUsage(const std::string& text) {
    Usage u;
    std::istringstream in(text);
    if (!(in >> u.cpu_ms >> u.rss_bytes)) u = Usage{};
    return u;
  }
  // The usage of each engine's sound server.
  std::vector<Usage> RigUsageOf(std::vector<std::unique_ptr<Engine>>& engines) {
    std::vector<Usage> usage;
    for (auto& e : engines) usage.push_back(ParseUsage(e->process->Call("rig-usage", 5000)));
    return usage;
  }
  std::vector<Usage> UsageOf(std::vector<std::unique_ptr<Engine>>& engines) {
    std::vector<Usage> usage;
    for (auto& e : engines) usage.push_back(ParseUsage(e->process->Call("usage", 5000)));
    usage.push_back(ParseUsage(MediaServerProc().empty() ? "" : ProcessUsage(MediaServerProc())));
    return usage;
  }
  // The /proc folder of the media server this test started ("" when none).
  static std::string MediaServerProc() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat_file(entry.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
      const size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != "media_server")
        continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string state;
      pid_t parent = -1;
      if (fields >> state >> parent && parent == getpid()) return entry.path();
    }
    return "";
  }
};

// With the kept session, a session made and keyed, destroyed, and another
// made and keyed find the crypto library running: each takes a few
// milliseconds, where the first of a process takes a few hundred (the
// library started, and stopped again with its last session).
TEST(KeepSrtpWarmTest, LaterSessionsFindTheCryptoLibraryRunning) {
  vela::media::KeepSrtpWarm();
  ASSERT_TRUE(Eventually([] { return vela::media::SrtpKeptWarm(); }, 10000, 10));
  const uint8_t key[30] = {2};
  for (int i = 0; i < 2; ++i) {
    const Clock::time_point start = Clock::now();
    {
      cricket::SrtpSession session;
      ASSERT_TRUE(session.SetRecv(rtc::kSrtpAes128CmSha1_80, key, sizeof(key), {}));
    }
    EXPECT_LT(MsSince(start), 100) << "session " << i;
  }
}

std::string Row(const std::vector<double>& values) {
  std::string text;
  for (double v : values) text += " " + std::to_string(static_cast<int>(v + 0.5));
  return text;
}

TEST_F(OnePcJoinBench, JoinToFirstDecodedRemoteFrameOnePcAgainstMultiConnection) {
  Side onepc{"one-connection", kDefaultPathExtras, {}, {}, {}};
  Side multi{"multi-connection", kMultiPcExtras, {}, {}, {}};
  // A sample that does not complete fails the test; the others still give
  // their figures, up to kMaxFailedSamples failures.
  int failed = 0;
  const int samples = SamplesOr(20);
  std::vector<double> ratios;
  for (int i = 0; i < samples && failed < kMaxFailedSamples; ++i) {
    Side* order[2] = {&onepc, &multi};
    if (i % 2) std::swap(order[0], order[1]);
    bool both = true;
    for (Side* side : order) {
      if (!Sample(*side)) {
        ADD_FAILURE() << side->name << " sample " << i << " did not complete";
        ++failed;
        both = false;
      }
    }
    if (both) ratios.push_back(onepc.decoded_ms.back() / multi.decoded_ms.back());
  }
  ASSERT_FALSE(ratios.empty());
  for (const Side* side : {&onepc, &multi}) {
    printf("%-16s join to first decoded frame: median %.0f ms of %zu (samples%s); to the sink: median %.0f ms\n",
           side->name, Median(side->decoded_ms), side->decoded_ms.size(), Row(side->decoded_ms).c_str(),
           Median(side->sink_ms));
  }
  const double ratio = Median(ratios);
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  printf("one-connection / multi-connection: %.2f (limit %.2f; median of %zu paired joins, quartiles %.2f-%.2f; "
         "ratio of the medians %.2f), load %s\n",
         ratio, kLimit, ratios.size(), sorted[sorted.size() / 4], sorted[sorted.size() * 3 / 4],
         Median(onepc.decoded_ms) / Median(multi.decoded_ms), LoadAverage().c_str());
  // ThreadSanitizer stops a process for 0.3-0.6 s the first time it
  // symbolizes a report, a suppressed one too (it reads the debug sections of
  // libvela_sanitized_all.so, inflating them when compressed). In a fresh
  // engine that first report comes inside the measured join in some samples
  // (the archive's SRTP keying, as the first handshake completes) and before
  // it in others, on either side: each side's joins fall in two modes some
  // 550 ms apart. AddressSanitizer has no such pause and judges the limit.
  const bool judged =
      !vela::testing::kThreadSanitizedBuild ||
      vela::testing::JudgesPlainLimit("the limit of 1", "the sanitizer's first symbolization in a fresh engine stops "
                                                        "it for ~0.6 s inside some joins of either side");
  fflush(stdout);
  if (judged) {
    EXPECT_LE(ratio, kLimit);
  }
}

int CpusOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}
constexpr int kLinkCpusNeeded = 3;

#ifdef VELA_QUIC_TLS_SHIM_FILE
class LinkJoinBench : public OnePcJoinBench {
 protected:
  void SetUp() override {
    // The QUIC engine's TLS shim of this build, for the link server here and
    // the engines of the peer processes (which inherit it).
    setenv("VELA_QUIC_TLS_LIBRARY", VELA_QUIC_TLS_SHIM_FILE, 0);
    // Two engines, the media server and both signalling servers keep two
    // cores saturated through a join: there the link's earlier signalling
    // only turns into a longer wait for a core before the first frame, and
    // the medians tie (1.01-1.02 on a quiet host, 0.91-0.96 on a busy one).
    VELA_SKIP_UNLESS_CPUS(CpusOfThisProcess(), kLinkCpusNeeded)
        << " for the join comparison (on two the saturated cores, not the signalling, set both medians)";
    OnePcJoinBench::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vela::e2e::ConferenceLinkServer::Options options;
    options.quic = true;
    link_ = std::make_unique<vela::e2e::ConferenceLinkServer>(fixture().host(), options);
    ASSERT_TRUE(link_->ok()) << "the link server did not start on QUIC";
    ASSERT_TRUE(services_->scheduling().SetRelayServerHosts({link_->host()}));
  }
  // The answers keep the link settings of the engine.
  void AdjustServices(zuv::signal::test::LoopbackServices::Options& options) override {
    options.scheduling.static_config = "{}";
  }
  void TearDown() override {
    link_.reset();
    OnePcJoinBench::TearDown();
  }
  std::unique_ptr<vela::e2e::ConferenceLinkServer> link_;
};

TEST_F(LinkJoinBench, JoinToFirstDecodedRemoteFrameLinkOnQuicAgainstSocketIo) {
  Side link{"link on QUIC", kDefaultPathExtras, {}, {}, {}};
  Side sio{"socket.io", R"({"arcrtcConfig":{"netDetEnable":false},"linkClientConfig":{"enable":false}})", {}, {}, {}};
  int failed = 0;
  const int samples = SamplesOr(20);
  // Each pair's link join over its socket.io join (the two run back to
  // back): a change of the host's load between pairs falls on both halves.
  std::vector<double> ratios;
  for (int i = 0; i < samples && failed < kMaxFailedSamples; ++i) {
    Side* order[2] = {&link, &sio};
    if (i % 2) std::swap(order[0], order[1]);
    bool both = true;
    for (Side* side : order) {
      if (!Sample(*side)) {
        ADD_FAILURE() << side->name << " sample " << i << " did not complete";
        ++failed;
        both = false;
      }
    }
    if (both) ratios.push_back(link.decoded_ms.back() / sio.decoded_ms.back());
  }
  ASSERT_FALSE(ratios.empty());
  // Every link sample signalled through the QUIC listener: two engines said
  // hello there each time.
  EXPECT_EQ(link_->server().hellos().size(), 2 * link.decoded_ms.size() + 2 * static_cast<size_t>(failed));
  EXPECT_TRUE(link_->bridge().unexpressed().empty());
  for (const Side* side : {&link, &sio}) {
    printf("%-16s join to first decoded frame: median %.0f ms of %zu (samples%s); to the sink: median %.0f ms\n",
           side->name, Median(side->decoded_ms), side->decoded_ms.size(), Row(side->decoded_ms).c_str(),
           Median(side->sink_ms));
  }
  const double ratio = Median(ratios);
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  printf("link on QUIC / socket.io: %.2f (limit %.2f; median of %zu paired joins, quartiles %.2f-%.2f; ratio of the "
         "medians %.2f), load %s\n",
         ratio, kLimit, ratios.size(), sorted[sorted.size() / 4], sorted[sorted.size() * 3 / 4],
         Median(link.decoded_ms) / Median(sio.decoded_ms), LoadAverage().c_str());
  const bool judged = vela::testing::JudgesPlainLimit(
      "the limit of 1", "the link's 10 ms in a join the sanitizer stretches to seconds, its sides slowed unalike");
  fflush(stdout);
  if (judged) {
    EXPECT_LE(ratio, kLimit);
  }
}
#endif

TEST_F(OnePcJoinBench, JoinToFirstRemoteFrameRenderedAndFirstRemoteAudioHeard) {
  ASSERT_TRUE(AddConferenceMix());
  Side side{"default path", kDefaultPathExtras, {}, {}, {}};
  int failed = 0;
  const int samples = SamplesOr(20);
  for (int i = 0; i < samples && failed < kMaxFailedSamples; ++i) {
    if (!Sample(side, /*hear=*/true)) {
      ADD_FAILURE() << "sample " << i << " did not complete";
      ++failed;
    }
  }
  ASSERT_FALSE(side.decoded_ms.empty());
  printf("join to the first remote frame rendered (the sink's first frame): median %.0f ms of %zu (samples%s)\n",
         Median(side.decoded_ms), side.decoded_ms.size(), Row(side.decoded_ms).c_str());
  printf("join to the first remote audio heard (the tone in the playout): median %.0f ms of %zu (samples%s)\n",
         Median(side.heard_ms), side.heard_ms.size(), Row(side.heard_ms).c_str());
  printf("load %s\n", LoadAverage().c_str());
  fflush(stdout);
}

// Eight users of one channel: counters in eighths of the counter space;
// tones apart as TonesApart has it, each in an Opus band of its own (edges
// every 200 Hz to 1.6 kHz, then 2, 2.4, 2.8, 3.2, 4 kHz) and 50 Hz inside
// it: with 2060, 2160 and 2380 Hz in one band, the later two read as heard
// at every earlier listener up to 0.8 s before their senders' first audio
// reached the media server (the band's coding spreads a tone over it).
constexpr int kEighth = vela::media::SyntheticVideoSource::kCounterModulo / 8;
constexpr std::array<User, 8> kEightUsers = {
    User{"u1", 300, 0},            User{"u2", 450, kEighth},      User{"u3", 660, 2 * kEighth},
    User{"u4", 1450, 3 * kEighth}, User{"u5", 1650, 4 * kEighth}, User{"u6", 2170, 5 * kEighth},
    User{"u7", 3030, 6 * kEighth}, User{"u8", 3390, 7 * kEighth}};
static_assert(TonesApart(kEightUsers), "a user's tone is a harmonic or an intermodulation product of the others'");
// Another tone kBesideHz beside a watched one would read as the level beside
// it: the tones keep twice that from each other.
constexpr int kMinToneGapHz = 120;
constexpr bool TonesSpaced(std::span<const User> users) {
  for (const User& a : users) {
    for (const User& b : users) {
      if (&a != &b && a.tone_hz - b.tone_hz < kMinToneGapHz && b.tone_hz - a.tone_hz < kMinToneGapHz) return false;
    }
  }
  return true;
}
static_assert(TonesSpaced(kEightUsers), "two tones too near to tell apart");
// A listener hears a sender in its playout within this long of the later of
// the sender's first audio at the media server and the server's first mix
// audio to the listener on its connected downlink (ServerFirsts).
constexpr int kHeardWithinMs = 2000;
// A tone is heard once it sounds this long without a break (its time is its
// start).
constexpr int kSteadyMs = 100;
// How long a late pair's time is still measured.
constexpr int kLateFiguresMs = 20000;
// How often the sinks' counters are read during the call.
constexpr int kCheckEverySeconds = 10;
// Until every sink reads its first frame: eight engines joining, each
// subscribing seven cameras, take their time on a busy host.
constexpr int kAllDecodingMs = 120000;

// The CPUs the call needs. On six its processes took about 5 cores through
// the minute: the eight engines 1.8-2.1, the media server 1.7-2.0, the rig's
// eight sound servers 0.9-1.1 and their recorders 0.35 (and the ears 0.4
// more while they look for the tones). On four, every part waited: each
// listener's speaker monitor trailed its engine's playout by up to 1.5 s
// while the sound servers ran time-shared, and with them real-time the
// media server got 0.4-1.2 of the 1.8 cores it takes and mixed the last
// joiners' tones in 6-9 s late.
constexpr int kCpusNeeded = 6;

TEST_F(OnePcJoinBench, EightEnginesInOneChannelEachPublishingAndSubscribingAllOthers) {
  const int cpus = CpusOfThisProcess();
  VELA_SKIP_UNLESS_CPUS(cpus, kCpusNeeded)
      << ": the eight-engine call takes about 5 cores (its times on fewer tell of the overload, not of the engines)";
  ASSERT_TRUE(AddConferenceMix());
  std::vector<std::unique_ptr<Engine>> engines;
  for (const User& u : kEightUsers) {
    engines.push_back(NewEngine(u));
    ASSERT_TRUE(StartPeer(*engines.back(), kDefaultPathExtras));
  }
  const size_t n = engines.size();
  // Each engine watches its playout for the others' tones from before any
  // joined; the media server is polled while they join.
  for (auto& e : engines) {
    std::string command = "watch-tones " + std::to_string(kSteadyMs);
    for (auto& other : engines) {
      if (other != e) command += " " + std::to_string(other->user.tone_hz);
    }
    ASSERT_EQ(e->process->Call(command, 5000), "0") << e->user.name;
  }
  // No engine's speaker reaches a microphone here: with nothing to cancel,
  // an echo canceller only takes the others' tones in its playout for echo
  // and gates its own tone off (with it on, senders' tones were missing from
  // their uplinks at the media server for 1.4 to 7 s after the mix first
  // played at their speakers, and went off and on later in the call).
  for (auto& e : engines) ASSERT_EQ(e->process->Call("echo-canceller 0", 5000), "0") << e->user.name;
  ServerFirsts firsts;
  PollServer(firsts, engines);
  // Per engine: when JoinChannel was asked and when its result came (for
  // the timeline of --keep_logs).
  std::vector<std::pair<Clock::time_point, Clock::time_point>> join_times;
  for (auto& e : engines) {
    const std::string started = e->process->Call("join", 5000);
    const Clock::time_point asked = Clock::now();
    while (started == "0" && e->events.Count("join:") == 0 && MsSince(asked) < 20000) PollServer(firsts, engines);
    join_times.emplace_back(asked, Clock::now());
    ASSERT_TRUE(started == "0" && e->events.Count("join:0") == 1)
        << e->user.name << " join " << started << ": " << e->events.All();
  }
  {
    const Clock::time_point joined = Clock::now();
    while ((firsts.audio_in.size() < n || firsts.mix_out.size() < n) && MsSince(joined) < kTimeoutMs)
      PollServer(firsts, engines);
  }
  for (auto& e : engines) {
    ASSERT_TRUE(firsts.audio_in.count(e->user.name)) << "no audio of " << e->user.name << " at the media server";
    ASSERT_TRUE(firsts.mix_out.count(e->user.name)) << "no mix audio sent to " << e->user.name;
  }
  // from[i][j]: when listener i could first hear sender j.
  std::vector<std::vector<Clock::time_point>> from(n, std::vector<Clock::time_point>(n));
  Clock::time_point last_from{};
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      from[i][j] = std::max(firsts.audio_in[engines[j]->user.name], firsts.mix_out[engines[i]->user.name]);
      if (i != j) last_from = std::max(last_from, from[i][j]);
    }
  }
  // Waits past the limit, for the figures of a late pair; the heard events
  // come a moment after the watches saw the tones.
  auto all_heard = [&] {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (i != j && !HeardAt(*engines[i], engines[j]->user.tone_hz)) return false;
      }
    }
    return true;
  };
  while (!all_heard() && Clock::now() < last_from + std::chrono::milliseconds(kLateFiguresMs))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::ostringstream table;
    double worst = -1;
    std::string worst_pair;
    std::set<size_t> unheard_senders;
    for (size_t i = 0; i < n; ++i) {
      table << "  " << engines[i]->user.name << " hears (ms):";
      for (size_t j = 0; j < n; ++j) {
        if (i == j) continue;
        const char* listener = engines[i]->user.name;
        const char* sender = engines[j]->user.name;
        const std::optional<Clock::time_point> heard = HeardAt(*engines[i], engines[j]->user.tone_hz);
        const bool by_mix = firsts.mix_out[listener] > firsts.audio_in[sender];
        const std::string since = by_mix ? std::string(" after its first mix audio from the media server")
                                         : std::string(" after ") + sender + "'s first audio at the media server";
        if (!heard) {
          table << " " << sender << "=none";
          unheard_senders.insert(j);
          ADD_FAILURE() << listener << " did not hear " << sender << " (" << engines[j]->user.tone_hz
                        << " Hz) in " << static_cast<int>(MsSince(from[i][j])) << " ms" << since;
          continue;
        }
        const double ms = std::chrono::duration<double, std::milli>(*heard - from[i][j]).count();
        table << " " << sender << "=" << static_cast<int>(ms + 0.5);
        if (ms > worst) {
          worst = ms;
          worst_pair = std::string(listener) + " <- " + sender;
        }
        if (ms > kHeardWithinMs) unheard_senders.insert(j);
        // Before it could be: something else read as the tone.
        EXPECT_GE(ms, 0) << listener << " heard " << sender << " (" << engines[j]->user.tone_hz << " Hz) "
                         << static_cast<int>(-ms) << " ms before" << since.substr(6) << ", before it could";
        EXPECT_LE(ms, kHeardWithinMs) << listener << " heard " << sender << " (" << engines[j]->user.tone_hz
                                      << " Hz) " << static_cast<int>(ms) << " ms" << since
                                      << PlayedText(*engines[i], engines[j]->user.tone_hz, from[i][j]);
      }
      table << "\n";
    }
    if (!g_keep_logs.empty()) {
      // Steady-clock nanoseconds, to line up with samples taken outside.
      std::error_code error;
      std::filesystem::create_directories(g_keep_logs, error);
      std::ofstream timeline(g_keep_logs + "/timeline.log");
      auto ns = [](Clock::time_point t) { return std::chrono::nanoseconds(t.time_since_epoch()).count(); };
      for (size_t i = 0; i < n; ++i) {
        const char* name = engines[i]->user.name;
        timeline << name << " asked " << ns(join_times[i].first) << " joined " << ns(join_times[i].second)
                 << " audio_in " << ns(firsts.audio_in[name]) << " mix_out " << ns(firsts.mix_out[name]) << " heard";
        for (size_t j = 0; j < n; ++j) {
          const std::optional<Clock::time_point> heard =
              i == j ? std::nullopt : HeardAt(*engines[i], engines[j]->user.tone_hz);
          if (heard) {
            const std::string prefix = HeardPrefix(engines[j]->user.tone_hz);
            std::istringstream fields(engines[i]->events.Texts(prefix).front().substr(prefix.size()));
            long long at = 0, trailed = 0;
            fields >> at >> trailed;
            timeline << " " << engines[j]->user.name << "=" << ns(*heard) << "/" << trailed;
          }
        }
        timeline << " played";
        for (size_t j = 0; j < n; ++j) {
          const std::string prefix = "played " + std::to_string(engines[j]->user.tone_hz) + " ";
          const std::vector<std::string> played =
              i == j ? std::vector<std::string>{} : engines[i]->events.Texts(prefix);
          if (!played.empty()) {
            std::istringstream fields(played.front().substr(prefix.size()));
            long long at = 0, trailed = 0;
            fields >> at >> trailed;
            timeline << " " << engines[j]->user.name << "=" << at << "/" << trailed;
          }
        }
        const std::vector<std::string> start = engines[i]->events.Texts("playback-start ");
        timeline << " playback_start " << (start.empty() ? std::string("-1") : start.front().substr(15)) << "\n";
      }
    }
    printf("first heard, from the later of the sender's first audio at the media server and the server's first mix "
           "audio to the listener (polls up to %.0f ms apart):\n%s  worst: %s %.0f ms\n",
           firsts.longest_poll_ms, table.str().c_str(), worst_pair.c_str(), worst);
    // A sender someone missed: is its own tone whole in its processed
    // capture (its echo canceller gates it off), or lost on the way?
    for (size_t j : unheard_senders) {
      printf("  %s's capture (captured, processed, published: windows, with the tone, ms, longest wait): %s\n",
             engines[j]->user.name, engines[j]->process->Call("capture 2000", 10000).c_str());
    }
    fflush(stdout);
  }
  ASSERT_TRUE(SinksOnEveryOther(engines));
  // readable[i][j]: what engine i's sink on engine j's camera read at the
  // last check.
  std::vector<std::vector<SinkFigures>> last(n, std::vector<SinkFigures>(n));
  auto read_all = [&] {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (i != j) last[i][j] = FiguresOf(*engines[i], engines[j]->user.name);
      }
    }
  };
  const bool all_decoding = Eventually(
      [&] {
        read_all();
        for (size_t i = 0; i < n; ++i) {
          for (size_t j = 0; j < n; ++j) {
            if (i != j && last[i][j].readable <= 0) return false;
          }
        }
        return true;
      },
      kAllDecodingMs, 500);
  if (!all_decoding) {
    std::string missing;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (i != j && last[i][j].readable <= 0)
          missing += std::string(" ") + engines[i]->user.name + "<-" + engines[j]->user.name;
      }
    }
    FAIL() << "sinks without a frame:" << missing << "; " << engines[0]->user.name << ": " << engines[0]->events.All();
  }

  const std::vector<Usage> before = UsageOf(engines);
  const std::vector<Usage> rig_before = RigUsageOf(engines);
  const Clock::time_point start = Clock::now();
  std::vector<int> checks;
  for (int at = kCheckEverySeconds; at < g_call_seconds; at += kCheckEverySeconds) checks.push_back(at);
  checks.push_back(g_call_seconds);
  for (int at : checks) {
    std::this_thread::sleep_until(start + std::chrono::seconds(at));
    const std::vector<std::vector<SinkFigures>> previous = last;
    read_all();
    for (size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(engines[i]->process->alive()) << engines[i]->user.name << " is gone";
      for (size_t j = 0; j < n; ++j) {
        if (i == j) continue;
        const SinkFigures& f = last[i][j];
        EXPECT_GT(f.readable, previous[i][j].readable)
            << engines[i]->user.name << " on " << engines[j]->user.name << " at " << at << " s";
      }
    }
  }
  const double seconds = MsSince(start) / 1000;
  const std::vector<Usage> after = UsageOf(engines);
  const std::vector<Usage> rig_after = RigUsageOf(engines);

  // The counters: in order, of the sender's own range, at the sender's size.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      SCOPED_TRACE(std::string(engines[i]->user.name) + " on " + engines[j]->user.name);
      const SinkFigures& f = last[i][j];
      EXPECT_EQ(f.out_of_order, 0);
      EXPECT_GE(f.first, engines[j]->user.counter_base);
      EXPECT_LT(f.last, engines[j]->user.counter_base + kEighth);
      EXPECT_EQ(kLayerWidths.count(f.width), 1u) << f.width;
    }
  }
  // Each engine still plays out every other's tone in the conference mix
  // at the end of the call: the loudest reading of each printed, one below
  // kToneFloor in every reading of 20 s a failure (a sender's audio
  // processing gates its steady sine on and off, so each gets that long).
  constexpr int kReadingsMs = 20000;
  for (size_t i = 0; i < n; ++i) {
    std::vector<int> others;
    std::vector<size_t> senders;
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      others.push_back(engines[j]->user.tone_hz);
      senders.push_back(j);
    }
    const std::vector<double> loudest = LoudestTones(*engines[i], others, kReadingsMs);
    std::ostringstream row, missing;
    for (size_t k = 0; k < others.size(); ++k) {
      row << " " << others[k] << "=" << std::fixed << std::setprecision(3) << loudest[k];
      if (loudest[k] < kToneFloor) missing << " " << others[k];
    }
    printf("  %s hears (Hz=loudest level):%s%s%s\n", engines[i]->user.name, row.str().c_str(),
           missing.str().empty() ? "" : "; below the floor:", missing.str().c_str());
    for (size_t k = 0; k < others.size(); ++k) {
      EXPECT_GE(loudest[k], kToneFloor) << engines[i]->user.name << " did not hear " << engines[senders[k]]->user.name
                                        << " (" << others[k] << " Hz) in " << kReadingsMs
                                        << " ms of readings at the end of the call";
    }
  }

  long long cpu_ms = 0, rss = 0;
  printf("%zu engines for %.0f s (load %s):\n", n, seconds, LoadAverage().c_str());
  for (size_t i = 0; i <= n; ++i) {
    const char* name = i < n ? engines[i]->user.name : "media server";
    const long long cpu = after[i].cpu_ms - before[i].cpu_ms;
    printf("  %-12s CPU %5.1f %% of a core, resident %6.1f MB\n", name, 100.0 * cpu / (seconds * 1000),
           after[i].rss_bytes / 1e6);
    if (i < n) {
      EXPECT_GE(after[i].cpu_ms, 0) << name << ": no usage";
      cpu_ms += cpu;
      rss += after[i].rss_bytes;
    }
  }
  long long rig_ms = 0;
  for (size_t i = 0; i < n; ++i) rig_ms += rig_after[i].cpu_ms - rig_before[i].cpu_ms;
  const long long server_ms = after[n].cpu_ms - before[n].cpu_ms;
  printf("  engines' total: CPU %.2f cores, resident %.1f MB\n", cpu_ms / (seconds * 1000), rss / 1e6);
  printf("  the rig's sound servers: CPU %.2f cores; with the engines and the media server %.2f cores of %d CPUs\n",
         rig_ms / (seconds * 1000), (cpu_ms + server_ms + rig_ms) / (seconds * 1000), cpus);
  fflush(stdout);

  for (auto& e : engines) {
    if (e->process->Call("leave", 5000) == "0") e->events.WaitFor("leave:", 10000);
  }
  for (auto& e : engines) EXPECT_TRUE(e->process->Quit()) << e->user.name << " did not end cleanly";
}

}  // namespace
}  // namespace vela::onepc_e2e
