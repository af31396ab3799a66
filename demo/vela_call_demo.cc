// vela-call-demo: a call on loopback. Starts the scheduling service, the
// conference signalling server and the media server of testing/ (127.0.0.1,
// TLS with a CA made for the run), then two applications in two processes,
// "alice" and "bob", each with its own engine on the built-in settings and a
// private PulseAudio server (its microphone a tone: alice 440 Hz, bob
// 660 Hz; its speaker a null sink). Each publishes a camera (the external
// video source with a moving counter pattern) and its microphone, subscribes
// to the other, and once a second prints what it receives: resolution,
// frames decoded and frames per second, the level and dominant frequency of
// the audio it plays, the round-trip time and the receive bitrate, and its
// own quality from the engine's quality report. After the call's time both
// leave. The run fails unless each received the other's video, heard its
// tone and got a quality report. After the call the demo prints the line
// each engine logged at its first connection: which of its own media
// additions (encoder, FEC, congestion control, audio processing, echo
// canceller, deep concealment, RED, neural suppression, voice and music
// detectors) it runs; the run fails without it.
//
// The engines signal over the link protocol on QUIC (the default, --link):
// the scheduling answer keeps the built-in link settings and names a
// loopback link server that listens on QUIC only, bridged to the conference
// server, whose data sync also carries a messaging session in which each
// application sends the other a stamped message a second and prints those it
// gets with their one-way latency (then the run also fails unless each got
// one, and unless both engines signalled through that server). With
// --socketio they signal over socket.io to the conference server instead,
// without messaging. Each application prints the transport it signals over.
// Over the link, the link server's subtitle service also plays a scripted
// transcript of alice's speech, a line a second, which bob prints (the run
// fails unless he got the lines as scripted).
//
// The scheduling answer names the loopback log service and a loopback object
// store (demo_logs.h): after the leave each engine's log folder is zipped
// and put into the store, and the demo prints each object's key and size
// and that the store's CRC-64 is the local archive's, the number of
// statistics events the log service took from each engine, and that no
// issued secret stands in clear in the engines' logs or in those records;
// the run fails unless all of these hold.
//
// With --java, bob is the Java program of demo/java (over libVelaRtcJni.so,
// on Debian's JVM) printing the same lines, his quality line from the
// binding's statistics (it has no quality report); alice stays C++. The
// binding has no subtitle events either, so no subtitles are played then.
//
// With --network lossy (40 s unless --seconds says otherwise) the media
// go through a loopback UDP relay in front of the media server
// (testing/udp_relay): a bottleneck that both engines' media cross, each
// way 80 ms of delay and a 200 ms drop-tail queue, whose script runs a
// fifth of the call each 5 % random loss at 2 Mbit/s, 5 % bursty loss
// (Gilbert-Elliott, mean burst 3) at 2 Mbit/s and, without loss, the
// capacity step to 0.6 Mbit/s, then two fifths back at 2 Mbit/s. The cameras then carry a
// grainy texture at 1 Mbit/s, so that their encoders spend what the
// estimate gives them. The relay's figures are printed each second; each
// engine prints each second the frames it received, the freezes (a frame
// interval above max(3 x the mean of the 30 before it, that mean +
// 150 ms)), the packets FEC rebuilt (the engine's remote video statistics,
// and of those our Reed-Solomon FEC's, which the media server's subscription
// sends each engine beside its video) and its sending rate (its call
// statistics). The run also fails unless the
// engines' sending rates together (means of three seconds) were above the
// step's capacity before the step, fell under it by the step's end and
// came back above it after.
//
//   vela-call-demo [--channel NAME] [--seconds N] [--link | --socketio] [--network lossy] [--java] [--keep] [--verbose]
//
// The run's logs (engines and servers) are removed after a good call unless
// --keep is given; after a failed one they stay and their folder is named.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The media headers first: their unqualified rtc:: names would otherwise
// find vela::rtc.
#include "api/video/i420_buffer.h"
#include "media_engine/fec/fec_process_counts.h"
#include "media_engine/pc/video_pattern.h"
#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_video_sink.h"
#include "testing/common/counter_camera.h"
#include "testing/e2e/engine_join_e2e_support.h"
#include "testing/https_server/scheduling_fixture.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/pulse_rig/pulse_rig_platform.h"
#include "testing/signal_fixture/loopback_services.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"
#include "demo/demo_logs.h"
#include "demo/demo_measure.h"
#include "demo/demo_subtitles.h"
#ifdef VELA_DEMO_JAVA
#include "demo/java/java_engine.h"
#endif
#if defined(VELA_LINK_SERVER_QUIC) && defined(VELA_QUIC_TLS_SHIM_FILE)
#include "testing/link_server/conference_bridge.h"
#include "testing/link_server/link_test_server.h"
#define VELA_DEMO_LINK 1
#endif

namespace {

using vela::rtc::RtcEngine;

constexpr char kApp[] = "vela-demo-app";
// Reachability probes stay off: they would leave the loopback. Statistics
// come once a second, as the demo prints, and the conference client hands
// its statistics log items on for the log service every 2 s (not every 30,
// which a short call would never see).
constexpr char kExtras[] =
    R"({"arcrtcConfig":{"netDetEnable":false},"statsConfig":{"statsIntervalMs":1000,"uploadIntervalMs":2000}})";
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 15;
constexpr unsigned kPlaybackPosition = 0x08;

using vela::demo::NowMs;
using vela::demo::Print;

// Prints the application's events and keeps the statistics it is given.
class DemoListener : public vela::e2e::RecordingListener {
 public:
  explicit DemoListener(std::string name) : name_(std::move(name)) {}
  void OnJoinChannelResult(int result, const char* channel, const char* user, int elapsed) override {
    Print(name_, result == 0 ? "joined channel \"" + std::string(channel) + "\" as " + user + " (" +
                                   std::to_string(elapsed) + " ms)"
                             : "join failed: " + std::to_string(result) + " " +
                                   RtcEngine::GetErrorDescription(result));
    RecordingListener::OnJoinChannelResult(result, channel, user, elapsed);
  }
  void OnLeaveChannelResult(int result, vela::rtc::RtcEngineStats stats) override {
    Print(name_, "left the channel, result " + std::to_string(result));
    RecordingListener::OnLeaveChannelResult(result, stats);
  }
  void OnRemoteUserOnLineNotify(const char* uid, int elapsed) override {
    Print(name_, std::string(uid) + " is online");
    RecordingListener::OnRemoteUserOnLineNotify(uid, elapsed);
  }
  void OnRemoteUserOffLineNotify(const char* uid, vela::rtc::RtcEngineUserOfflineReason reason) override {
    Print(name_, std::string(uid) + " went offline (" +
                     (reason == vela::rtc::RtcEngineUserOfflineQuit ? "left" : "dropped") + ")");
    RecordingListener::OnRemoteUserOffLineNotify(uid, reason);
  }
  void OnFirstVideoFrameReceived(const char* uid, vela::rtc::RtcEngineVideoTrack track, int elapsed) override {
    Print(name_, "first video frame of " + std::string(uid) + " after " + std::to_string(elapsed) + " ms");
  }
  void OnBye(vela::rtc::RtcEngineOnByeType code) override {
    Print(name_, "the server said goodbye (" + std::to_string(static_cast<int>(code)) + ")");
    RecordingListener::OnBye(code);
  }
  void OnOccurError(int error, const char* msg) override {
    Print(name_, "error " + std::to_string(error) + ": " + msg);
    RecordingListener::OnOccurError(error, msg);
  }
  void OnVideoSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState, vela::rtc::RtcEngineSubscribeState now,
                                    int, const char*) override {
    if (now == vela::rtc::RtcEngineSubscribeState(3)) {
      std::lock_guard<std::mutex> lock(mutex_);
      subscribed_video_.push_back(uid ? uid : "");
      changed_.notify_all();
    }
  }
  // True once the camera of `uid` is subscribed, within `timeout_ms`.
  bool WaitVideoSubscribed(const std::string& uid, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return std::find(subscribed_video_.begin(), subscribed_video_.end(), uid) != subscribed_video_.end();
    });
  }
  void OnStats(const vela::rtc::RtcEngineStats& stats) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_ = stats;
    has_stats_ = true;
  }
  // Each report gives the packets FEC rebuilt in its period.
  void OnRemoteVideoStats(const vela::rtc::RemoteVideoStats& stats) override {
    if (stats.videoTrack != 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    fec_recovered_ += stats.fecRecoveredPackets;
  }
  // The remote camera's packets FEC rebuilt, over the reports so far.
  int64_t fec_recovered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fec_recovered_;
  }

  // False until the engine reported its first statistics.
  bool stats(vela::rtc::RtcEngineStats* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *out = stats_;
    return has_stats_;
  }

  // The engine's own quality summary, reported with its statistics.
  void OnQualityReport(const vela::rtc::tagQualityReport& report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    quality_ = report;
    has_quality_ = true;
  }
  // False until the first quality report.
  bool quality(vela::rtc::tagQualityReport* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *out = quality_;
    return has_quality_;
  }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> subscribed_video_;
  vela::rtc::RtcEngineStats stats_;
  bool has_stats_ = false;
  vela::rtc::tagQualityReport quality_;
  bool has_quality_ = false;
  int64_t fec_recovered_ = 0;
};

// Monotonic nanoseconds: one clock for both processes of the host, so a
// message's stamp gives its one-way latency.
int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The application's messaging session: joined once the messaging service is
// available; prints each message of the peer with its one-way latency (the
// payload is "<text>|<sending instant in ns>").
class ChatListener : public vela::rtc::RtmEventListener {
 public:
  ChatListener(std::string name, std::string peer, std::string session)
      : name_(std::move(name)), peer_(std::move(peer)), session_(std::move(session)) {}
  void SetClient(vela::rtc::RtmClient* client) { client_ = client; }

  void OnRtmServerStateChanged(vela::rtc::RtmServerState state, int reason) override {
    Print(name_, std::string("messaging service ") +
                     (state == vela::rtc::RtmServerStateAvailable ? "available" : "unavailable") + " (reason " +
                     std::to_string(reason) + ")");
    if (state == vela::rtc::RtmServerStateAvailable && client_) {
      const int rc = client_->JoinSession(vela::rtc::String(session_.c_str()));
      if (rc != vela::rtc::RtmResultOk) Print(name_, "JoinSession refused: " + std::to_string(rc));
    }
  }
  void OnJoinSessionResult(const vela::rtc::String& session, int result) override {
    Print(name_, "joined messaging session \"" + std::string(session.c_str()) + "\", result " + std::to_string(result));
  }
  void OnSessionRemoteUserJoin(const vela::rtc::String&, const vela::rtc::String& uid) override {
    if (peer_ != uid.c_str()) return;
    Print(name_, peer_ + " is in the messaging session");
    peer_in_.store(true);
  }
  void OnSessionRemoteUserLeave(const vela::rtc::String&, const vela::rtc::String& uid) override {
    if (peer_ == uid.c_str()) peer_in_.store(false);
  }
  void OnMessage(const vela::rtc::String&, const vela::rtc::String& uid, bool,
                 const vela::rtc::RtmData& message) override {
    const int64_t now = MonotonicNs();
    const std::string payload(reinterpret_cast<const char*>(message.data), message.data ? message.size : 0);
    const size_t bar = payload.rfind('|');
    char* end = nullptr;
    const long long sent = bar == std::string::npos ? 0 : std::strtoll(payload.c_str() + bar + 1, &end, 10);
    if (bar == std::string::npos || sent <= 0 || *end != 0) {
      Print(name_, "message from " + std::string(uid.c_str()) + " without a stamp");
      return;
    }
    char line[256];
    std::snprintf(line, sizeof line, "message from %s: \"%s\" (one way %.2f ms)", uid.c_str(),
                  payload.substr(0, bar).c_str(), static_cast<double>(now - sent) / 1e6);
    Print(name_, line);
    if (peer_ == uid.c_str()) received_.fetch_add(1);
  }

  // Sends the peer one stamped message; false until the peer is in the
  // session or when the client refuses it.
  bool SendToPeer(const std::string& text) {
    if (!client_ || !peer_in_.load()) return false;
    const std::string payload = text + "|" + std::to_string(MonotonicNs());
    vela::rtc::RtmData data;
    data.data = reinterpret_cast<const uint8_t*>(payload.data());
    data.size = payload.size();
    const int rc = client_->SendData(vela::rtc::String(session_.c_str()), vela::rtc::String(peer_.c_str()), data);
    return rc == vela::rtc::RtmResultOk;
  }
  int received() const { return received_.load(); }

 private:
  const std::string name_, peer_, session_;
  vela::rtc::RtmClient* client_ = nullptr;
  std::atomic<bool> peer_in_{false};
  std::atomic<int> received_{0};
};

// Counts the remote camera's frames and keeps its size and last counter, and
// counts its freezes: a frame interval above max(3 x the mean, the mean +
// 150 ms), the mean of the 30 intervals before it.
class CountingSink : public vela::rtc::RtcEngineVideoStreamSink {
 public:
  void OnFrame(vela::rtc::RtcEngineVideoFrame& frame) override {
    if (!frame.data || frame.width <= 0 || frame.height <= 0) return;
    const uint8_t* data = static_cast<const uint8_t*>(frame.data);
    auto copy = webrtc::I420Buffer::Copy(frame.width, frame.height, data + frame.offset[0], frame.stride[0],
                                         data + frame.offset[1], frame.stride[1], data + frame.offset[2],
                                         frame.stride[2]);
    count_.Add(frame.width, frame.height, vela::media::SyntheticVideoSource::DecodeCounter(*copy));
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_ms_ >= 0) {
      const int64_t interval = now - last_ms_;
      if (!intervals_.empty()) {
        const double mean = static_cast<double>(interval_sum_) / static_cast<double>(intervals_.size());
        if (static_cast<double>(interval) > std::max(3 * mean, mean + 150)) ++freezes_;
      }
      intervals_.push_back(interval);
      interval_sum_ += interval;
      if (intervals_.size() > kFreezeWindow) {
        interval_sum_ -= intervals_.front();
        intervals_.pop_front();
      }
    }
    last_ms_ = now;
  }
  using Figures = vela::demo::FrameCount::Figures;
  Figures figures() const { return count_.figures(); }
  int freezes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return freezes_;
  }

 private:
  vela::demo::FrameCount count_;
  static constexpr size_t kFreezeWindow = 30;
  mutable std::mutex mutex_;
  int64_t last_ms_ = -1;
  std::deque<int64_t> intervals_;  // the last kFreezeWindow, oldest first
  int64_t interval_sum_ = 0;
  int freezes_ = 0;
};

// The level and dominant frequency of the audio the engine plays, from the
// playback frames of its audio frame observer (the last second is kept).
class PlaybackAnalyzer : public vela::rtc::RtcEngineAudioFrameObserver {
 public:
  void OnPlaybackAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) override {
    if (!frame.buffer || frame.bytesPerSample != 2 || frame.channels <= 0 || frame.samples <= 0) return;
    window_.Add(static_cast<const int16_t*>(frame.buffer), static_cast<size_t>(frame.samples),
                static_cast<size_t>(frame.channels), frame.samplesPerSec);
  }
  void OnRemoteUserAudioFrame(const char*, vela::rtc::RtcEngineAudioFrame&) override {}
  void OnCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnProcessCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnPublishAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}

  void Analyze(double* dbfs, int* hz) const { window_.Analyze(dbfs, hz); }

 private:
  vela::demo::PlayoutWindow window_;
};

struct EngineArgs {
  std::string user;
  std::string peer;
  std::string channel;
  std::string scheduling_url;
  std::string ca_file;
  std::string work_dir;
  int tone_hz = 440;
  int peer_hz = 660;  // the tone the peer sends
  int counter_base = 0;
  int seconds = 10;
  bool verbose = false;  // the engines' own logs on standard error
  // Signalling over the link: the engines also message each other in a
  // messaging session (which needs the link's data sync).
  bool messaging = false;
  std::string transport = "socket.io";  // what the application signals over
  // Prints the peer's subtitles (the link's data sync carries them).
  bool subtitles = false;
  bool java = false;  // the application is the Java program (demo/java)
  // The media cross the lossy network, whose phases (but the first) start
  // at these instants (NowMs()'s clock, which the processes share).
  bool lossy = false;
  std::vector<int64_t> phase_starts;
};

// The lossy network's script, each way: loss at the full capacity, then
// the capacity step down and back up (the estimate climbs back slowly, so
// that phase is the longest).
struct NetworkPhase {
  const char* name;
  double loss;          // the long-run share of datagrams lost
  double mean_burst;    // Gilbert-Elliott's mean burst; 0: independent losses
  int64_t capacity_bps;
  int fifths;           // of the call
};
constexpr NetworkPhase kNetworkPhases[] = {
    {"5 % random loss", 0.05, 0, 2000000, 1},
    {"5 % bursty loss", 0.05, 3, 2000000, 1},
    {"no loss", 0, 0, 600000, 1},
    {"no loss", 0, 0, 2000000, 2},
};
constexpr int kPhaseCount = static_cast<int>(std::size(kNetworkPhases));
constexpr int kStepPhase = 2;  // the capacity step's
constexpr int64_t kStepCapacityBps = kNetworkPhases[kStepPhase].capacity_bps;
// The path's one-way delay: long enough a round trip that the senders
// protect video with FEC rather than leave losses to retransmission alone
// (our FEC's controller, with retransmission on, protects 5 % loss from a
// round trip of 150 ms on).
constexpr int kPathDelayMs = 80;
constexpr int kQueueMs = 200;  // the bottleneck's drop-tail bound
constexpr int kLossyBitrateKbps = 1000;
constexpr int kLossySeconds = 40;
constexpr int kLossyMinSeconds = 25;

// Where each phase starts in a call of `seconds` from `call_start_ms`.
std::vector<int64_t> PhaseStarts(int64_t call_start_ms, int seconds) {
  std::vector<int64_t> starts = {0};
  int fifths = 0;
  for (int i = 0; i + 1 < kPhaseCount; ++i) {
    fifths += kNetworkPhases[i].fifths;
    starts.push_back(call_start_ms + int64_t{fifths} * seconds * 1000 / 5);
  }
  return starts;
}

// The phase in force at `t_ms` of NowMs()'s clock.
int PhaseAt(const std::vector<int64_t>& phase_starts, int64_t t_ms) {
  int phase = 0;
  while (phase + 1 < static_cast<int>(phase_starts.size()) && t_ms >= phase_starts[phase + 1]) ++phase;
  return phase;
}

// The file in which an engine of the lossy call leaves its sending rate of
// each whole second: "<phase> <second's start, NowMs()> <kbps>" lines.
std::string SendingRatesFile(const std::string& work_dir, const std::string& user) {
  return work_dir + "/" + user + "-sending";
}

struct RateSample {
  int phase;
  int64_t at_ms;
  int kbps;
};

std::vector<RateSample> ReadSendingRates(const std::string& file) {
  std::vector<RateSample> samples;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    RateSample r;
    long long at = 0;
    while (std::fscanf(f, "%d %lld %d", &r.phase, &at, &r.kbps) == 3) {
      r.at_ms = at;
      if (r.phase >= 0 && r.phase < kPhaseCount) samples.push_back(r);
    }
    std::fclose(f);
  }
  return samples;
}

// The engines' sending rates summed second by second (each of `a`'s
// seconds with `b`'s nearest one of the same phase), then per phase the
// means of three seconds in a row, in time order.
std::vector<std::vector<int>> CombinedThreeSecondRates(const std::vector<RateSample>& a,
                                                       const std::vector<RateSample>& b) {
  std::vector<std::vector<int>> combined(kPhaseCount), means(kPhaseCount);
  for (const RateSample& x : a) {
    const RateSample* nearest = nullptr;
    for (const RateSample& y : b)
      if (y.phase == x.phase && (!nearest || std::abs(y.at_ms - x.at_ms) < std::abs(nearest->at_ms - x.at_ms)))
        nearest = &y;
    if (nearest) combined[x.phase].push_back(x.kbps + nearest->kbps);
  }
  for (int phase = 0; phase < kPhaseCount; ++phase)
    for (size_t i = 2; i < combined[phase].size(); ++i)
      means[phase].push_back((combined[phase][i - 2] + combined[phase][i - 1] + combined[phase][i]) / 3);
  return means;
}

// Whether the engines' sending rates, which share the bottleneck, were
// above the step's capacity together before the step, fell under it by the
// step's end and came back above it after (means of three seconds); prints
// the figures.
bool JudgeCapacityStep(const std::string& work_dir, const std::string& a, const std::string& b) {
  const int step_kbps = static_cast<int>(kStepCapacityBps / 1000);
  const auto means = CombinedThreeSecondRates(ReadSendingRates(SendingRatesFile(work_dir, a)),
                                              ReadSendingRates(SendingRatesFile(work_dir, b)));
  auto highest = [](const std::vector<int>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); };
  const int before = highest(means[kStepPhase - 1]);
  const int at_end = means[kStepPhase].empty() ? -1 : means[kStepPhase].back();
  const int after = highest(means[kStepPhase + 1]);
  const bool ok = before > step_kbps && at_end >= 0 && at_end < step_kbps && after > step_kbps;
  std::printf("vela-call-demo: the engines' sending rate together (means of 3 s): up to %d kbps before the step, %d "
              "at its end, up to %d after it: %s the step's %d kbit/s\n",
              before, at_end, after, ok ? "fell under and came back over" : "did NOT fall under and come back over",
              step_kbps);
  return ok;
}

#ifdef VELA_DEMO_JAVA
// The application as the Java program, with the same call.
int RunJavaApplication(const EngineArgs& args) {
  vela::demo::JavaEngine java;
  java.user = args.user;
  java.work_dir = args.work_dir;
  java.ca_file = args.ca_file;
  java.tone_hz = args.tone_hz;
  java.args = {"--engine", args.user, "--peer", args.peer, "--channel", args.channel, "--scheduling",
               args.scheduling_url, "--app", kApp, "--token", vela::testing::SchedulingFixture::AppToken(kApp, args.user),
               "--extras", kExtras, "--dir", args.work_dir, "--base", std::to_string(args.counter_base), "--peer-hz",
               std::to_string(args.peer_hz), "--seconds", std::to_string(args.seconds), "--transport", args.transport};
  if (args.messaging) java.args.push_back("--messaging");
  return vela::demo::RunJavaEngine(java);
}
#endif

// One application: its engine joins, publishes, receives the peer for the
// call's time (a line a second), and leaves.
int RunEngine(const EngineArgs& args) {
#ifdef VELA_DEMO_JAVA
  if (args.java) return RunJavaApplication(args);
#endif
  constexpr int kWaitMs = 20000;
  const std::string logs = args.work_dir + "/" + args.user + "-logs";
  const std::string state = args.work_dir + "/" + args.user + "-state";
  std::filesystem::create_directories(logs);
  std::filesystem::create_directories(state);
  std::string why;
  auto pulse = vela::testing::StartPlatformPulse({.sinks = {"speaker"}, .tone_microphones = {{"microphone", args.tone_hz}}},
                                                 "speaker", "microphone", &why);
  if (!pulse) {
    Print(args.user, why);
    return 1;
  }
  vela::e2e::JoinStage::TrustTestCa(args.ca_file);
  vela::e2e::JoinStage::KeepHttpDnsOnLoopback(state);
  RtcEngine::SetLogDirPath(logs.c_str());
  DemoListener listener(args.user);
  Print(args.user, "signalling over " + args.transport);
  RtcEngine* engine = RtcEngine::Create(kExtras);
  if (!engine) {
    Print(args.user, "no engine");
    vela::testing::StopPlatformPulse(pulse);
    return 1;
  }
  engine->SetEngineEventListener(&listener);
  vela::rtc::RtcEngineVideoEncoderConfiguration config;
  config.dimensions = {kWidth, kHeight};
  config.frameRate = kFps;
  if (args.lossy) config.bitrate = kLossyBitrateKbps;
  engine->SetVideoEncoderConfiguration(config);
  engine->SetExternalVideoSource(true, vela::rtc::RtcEngineVideoTrackCamera);
  PlaybackAnalyzer playback;
  engine->RegisterAudioFrameObserver(&playback);
  engine->EnableAudioFrameObserver(true, kPlaybackPosition);
  engine->SubscribeAllRemoteAudioStreams(true);
  engine->SubscribeAllRemoteVideoStreams(true);
  engine->PublishLocalAudioStream(true);
  engine->PublishLocalVideoStream(true);
  auto camera =
      std::make_unique<vela::testing::CounterCamera>(engine, args.counter_base, kWidth, kHeight, kFps, args.lossy);
  CountingSink sink;
  ChatListener chat(args.user, args.peer, args.channel + "-chat");
  vela::rtc::RtmClient* rtm = args.messaging ? engine->GetRtmClient() : nullptr;
  if (rtm) {
    chat.SetClient(rtm);
    rtm->SetListener(&chat);
  } else if (args.messaging) {
    Print(args.user, "the engine has no messaging client");
  }
  vela::demo::SubtitleViewer subtitles(args.user, args.peer);
  const bool subtitled = args.subtitles && subtitles.Attach(engine);

  const std::string token = vela::testing::SchedulingFixture::AppToken(kApp, args.user);
  vela::rtc::RtcEngineAuthInfo info;
  info.channelId = args.channel.c_str();
  info.userId = args.user.c_str();
  info.appId = kApp;
  info.token = token.c_str();
  info.gslbServer = args.scheduling_url.c_str();
  const int64_t start = NowMs();
  const int rc = engine->JoinChannel(info, args.user.c_str());
  bool ok = rc == 0 && listener.WaitFor("join:0:", kWaitMs) != "";
  int frames_at_end = 0;
  bool heard_peer = false;
  bool quality_reported = false;
  if (ok) {
    Print(args.user, "join took " + std::to_string(NowMs() - start) + " ms from JoinChannel");
    ok = listener.WaitFor("online:" + args.peer, kWaitMs) != "";
  }
  if (ok && subtitled) subtitles.Enable();
  if (ok) {
    // The sink goes on once the peer's camera is subscribed; before its
    // track exists the stream keeps it for the track.
    if (!listener.WaitVideoSubscribed(args.peer, kWaitMs)) Print(args.user, "the camera of " + args.peer + " was not subscribed");
    engine->AddRemoteVideoSink(&sink, args.peer.c_str(), vela::rtc::RtcEngineVideoTrackCamera);
    int last_frames = 0;
    int last_freezes = 0;
    int64_t last_recovered = 0;
    std::string sending_rates;
    for (int second = 1; second <= args.seconds; ++second) {
      const int64_t second_start = NowMs();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto f = sink.figures();
      vela::rtc::RtcEngineStats stats;
      const bool has_stats = listener.stats(&stats);
      double dbfs = 0;
      int hz = 0;
      playback.Analyze(&dbfs, &hz);
      if (hz > 0 && std::abs(hz - args.peer_hz) <= 15) heard_peer = true;
      char network[96] = "no statistics yet";
      if (has_stats)
        std::snprintf(network, sizeof network, "rtt %d ms, receive %u kbps", 2 * stats.lastmileDelay,
                      static_cast<unsigned>(stats.receivedBitrate));
      char line[320];
      std::snprintf(line, sizeof line,
                    "from %s: video %dx%d, %d frames decoded, %d fps (counter %d) | audio %.0f dBFS, %s | %s",
                    args.peer.c_str(), f.width, f.height, f.frames, f.frames - last_frames, f.last_counter, dbfs,
                    hz > 0 ? (std::to_string(hz) + " Hz").c_str() : "silent", network);
      Print(args.user, line);
      if (args.lossy) {
        // The phase of the whole second; one that straddles a change of
        // phase is left out of the verdict.
        const int phase = PhaseAt(args.phase_starts, second_start);
        const int freezes = sink.freezes();
        const int64_t recovered = listener.fec_recovered();
        // What this engine's own receivers of our FEC rebuilt (the media
        // server's rebuilding of the uplinks is its own, not counted here).
        const int64_t ours = vela::fec::CountProcessFec().recovered;
        const int sending = has_stats ? static_cast<int>(stats.sentBitrate) : 0;
        if (has_stats && phase == PhaseAt(args.phase_starts, NowMs()))
          sending_rates +=
              std::to_string(phase) + " " + std::to_string(second_start) + " " + std::to_string(sending) + "\n";
        std::snprintf(line, sizeof line,
                      "lossy network (%s, capacity %lld kbit/s): %d frames, %d freezes (%d in all), %lld FEC "
                      "recoveries (%lld in all, %lld by our Reed-Solomon FEC), sending %d kbps",
                      kNetworkPhases[phase].name, static_cast<long long>(kNetworkPhases[phase].capacity_bps / 1000),
                      f.frames - last_frames, freezes - last_freezes, freezes,
                      static_cast<long long>(recovered - last_recovered), static_cast<long long>(recovered),
                      static_cast<long long>(ours), sending);
        Print(args.user, line);
        last_freezes = freezes;
        last_recovered = recovered;
      }
      vela::rtc::tagQualityReport q;
      if (listener.quality(&q)) {
        // The report's bitrates are in bits per second.
        std::snprintf(line, sizeof line, "own quality: %s, loss %d %%, rtt %d ms, send %d kbps, receive %d kbps",
                      q.networkType[0] ? q.networkType : "unknown network", q.lossRate, q.rtt, q.sendBitrate / 1000,
                      q.receiveBitrate / 1000);
        Print(args.user, line);
      } else {
        Print(args.user, "own quality: no report yet");
      }
      last_frames = f.frames;
      if (rtm) chat.SendToPeer("hello from " + args.user + " #" + std::to_string(second));
    }
    frames_at_end = sink.figures().frames;
    if (args.lossy) {
      if (FILE* f = std::fopen(SendingRatesFile(args.work_dir, args.user).c_str(), "w")) {
        std::fputs(sending_rates.c_str(), f);
        std::fclose(f);
      }
    }
    engine->RemoveRemoteVideoSink(&sink, args.peer.c_str(), vela::rtc::RtcEngineVideoTrackCamera);
    if (frames_at_end == 0) Print(args.user, "no video received from " + args.peer);
    if (!heard_peer) Print(args.user, "did not hear the tone of " + args.peer);
    if (args.messaging && chat.received() == 0) Print(args.user, "no message received from " + args.peer);
    if (args.subtitles && subtitles.heard() == 0) Print(args.user, "no subtitle of " + args.peer + " shown");
    // A short call may end before the first report (they come with the
    // statistics, a second apart): it is waited for a little.
    vela::rtc::tagQualityReport q;
    for (int waited = 0; !(quality_reported = listener.quality(&q)) && waited < 3000; waited += 100)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!quality_reported) Print(args.user, "the engine gave no quality report");
  }
  camera.reset();
  engine->LeaveChannel();
  ok = listener.WaitFor("leave:", kWaitMs) != "" && ok;
  // The leave closed the session's log folder: it goes to the object store.
  ok = vela::demo::WaitForLogUpload(args.user, logs, kWaitMs) && ok;
  subtitles.Detach();
  engine->EnableAudioFrameObserver(false, kPlaybackPosition);
  engine->RegisterAudioFrameObserver(nullptr);
  engine->SetEngineEventListener(nullptr);
  if (rtm) rtm->SetListener(nullptr);
  const bool messaged = !args.messaging || chat.received() > 0;
  ok = ok && (!args.subtitles || (subtitles.heard() > 0 && subtitles.garbled() == 0));
  RtcEngine::Destroy(engine);
  vela::testing::StopPlatformPulse(pulse);
  return ok && frames_at_end > 0 && heard_peer && messaged && quality_reported ? 0 : 1;
}

// The relay's impairment, each way, in `phase`.
vela::testing::UdpRelay::Impairment NetworkImpairment(const NetworkPhase& phase) {
  vela::testing::UdpRelay::Impairment impairment;
  impairment.loss = phase.loss;
  impairment.mean_burst = phase.mean_burst;
  impairment.rate_bps = phase.capacity_bps;
  impairment.queue_ms = kQueueMs;
  impairment.delay_ms = kPathDelayMs;
  return impairment;
}

// Runs the script of the lossy network on the relay, its phases starting
// at `phase_starts`; from the first datagram on, each second, prints the
// relay's figures per direction. Until `over`.
void RunLossyNetwork(vela::testing::UdpRelay& relay, const std::vector<int64_t>& phase_starts,
                     const std::atomic<bool>& over) {
  using Relay = vela::testing::UdpRelay;
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  while (!over && relay.stats(Relay::kToServer).received == 0) pause();
  Relay::Stats last_up, last_down;
  int phase = 0;
  int64_t next_line = NowMs() + 1000;
  while (!over) {
    const int64_t now = NowMs();
    if (const int wanted = PhaseAt(phase_starts, now); wanted != phase) {
      phase = wanted;
      relay.Set(Relay::kBoth, NetworkImpairment(kNetworkPhases[phase]));
    }
    if (now < next_line) {
      pause();
      continue;
    }
    next_line += 1000;
    const Relay::Stats up = relay.stats(Relay::kToServer), down = relay.stats(Relay::kToClient);
    auto figures = [](const Relay::Stats& now, const Relay::Stats& before) {
      char text[160];
      std::snprintf(text, sizeof text, "%llu kbps through, %llu of %llu datagrams lost (%llu at the queue)",
                    static_cast<unsigned long long>((now.forwarded_bytes - before.forwarded_bytes) * 8 / 1000),
                    static_cast<unsigned long long>(now.dropped - before.dropped),
                    static_cast<unsigned long long>(now.received - before.received),
                    static_cast<unsigned long long>(now.queue_dropped - before.queue_dropped));
      return std::string(text);
    };
    Print("net", std::string(kNetworkPhases[phase].name) + ", capacity " +
                     std::to_string(kNetworkPhases[phase].capacity_bps / 1000) + " kbit/s | to the server " +
                     figures(up, last_up) + " | to the engines " + figures(down, last_down));
    last_up = up;
    last_down = down;
  }
}

pid_t Spawn(const EngineArgs& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> argv_text = {"vela-call-demo", "--engine",     args.user,
                                          "--peer",         args.peer,      "--channel",
                                          args.channel,     "--scheduling", args.scheduling_url,
                                          "--ca",           args.ca_file,   "--dir",
                                          args.work_dir,    "--hz",         std::to_string(args.tone_hz),
                                          "--base",         std::to_string(args.counter_base),
                                          "--peer-hz",      std::to_string(args.peer_hz),
                                          "--seconds",      std::to_string(args.seconds),
                                          "--transport",    args.transport};
    if (args.verbose) argv_text.push_back("--verbose");
    if (args.messaging) argv_text.push_back("--messaging");
    if (args.subtitles) argv_text.push_back("--subtitles");
    if (args.java) argv_text.push_back("--java");
    if (args.lossy) {
      argv_text.push_back("--lossy");
      for (size_t i = 1; i < args.phase_starts.size(); ++i)
        argv_text.insert(argv_text.end(), {"--phase-start", std::to_string(args.phase_starts[i])});
    }
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  EngineArgs args;
  args.channel = "demo";
  bool engine_mode = false;
  bool& verbose = args.verbose;
  bool keep = false;
  bool socketio = false;
  bool lossy_network = false;
  bool seconds_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    auto number = [&](int fallback) {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      return !v.empty() && *end == 0 && n > 0 && n < 100000 ? static_cast<int>(n) : fallback;
    };
    if (a == "--engine") {
      engine_mode = true;
      args.user = value();
    } else if (a == "--peer") {
      args.peer = value();
    } else if (a == "--channel") {
      args.channel = value();
    } else if (a == "--scheduling") {
      args.scheduling_url = value();
    } else if (a == "--ca") {
      args.ca_file = value();
    } else if (a == "--dir") {
      args.work_dir = value();
    } else if (a == "--hz") {
      args.tone_hz = number(args.tone_hz);
    } else if (a == "--peer-hz") {
      args.peer_hz = number(args.peer_hz);
    } else if (a == "--base") {
      args.counter_base = number(0);
    } else if (a == "--seconds") {
      args.seconds = number(args.seconds);
      seconds_given = true;
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--messaging") {
      args.messaging = true;
    } else if (a == "--subtitles") {
      args.subtitles = true;
    } else if (a == "--transport") {
      args.transport = value();
    } else if (a == "--socketio") {
      socketio = true;
    } else if (a == "--link") {
      socketio = false;
    } else if (a == "--java") {
      args.java = true;
    } else if (a == "--lossy") {
      args.lossy = true;
    } else if (a == "--phase-start") {
      if (args.phase_starts.empty()) args.phase_starts.push_back(0);
      args.phase_starts.push_back(std::strtoll(value().c_str(), nullptr, 10));
    } else if (a == "--network" && value() == "lossy") {
      args.lossy = true;
      lossy_network = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--channel NAME] [--seconds N] [--link | --socketio] [--network lossy] [--java] [--keep] "
                   "[--verbose]\n",
                   argv[0]);
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (lossy_network && !seconds_given) args.seconds = kLossySeconds;
  if (lossy_network && args.seconds < kLossyMinSeconds) {
    // The verdict takes means of three whole seconds in each fifth.
    std::fprintf(stderr, "vela-call-demo: the lossy network's script needs --seconds %d or more\n", kLossyMinSeconds);
    return 2;
  }
  if (engine_mode) {
    if (!verbose && !freopen("/dev/null", "w", stderr)) return 1;
    return RunEngine(args);
  }

#ifdef VELA_DEMO_LINK
  // The QUIC engine's TLS shim of this build, for the link server and the
  // engines (the demo does not sit beside the library).
  setenv("VELA_QUIC_TLS_LIBRARY", VELA_QUIC_TLS_SHIM_FILE, 0);
#endif
  std::string why;
  if (args.java && args.lossy) {
    std::fprintf(stderr, "vela-call-demo: the Java application prints no lossy network figures\n");
    return 2;
  }
#ifdef VELA_DEMO_JAVA
  if (args.java && !vela::demo::JavaEngineAvailable(&why)) {
    std::fprintf(stderr, "vela-call-demo: no Java application: %s\n", why.c_str());
    return 1;
  }
#else
  if (args.java) {
    std::fprintf(stderr, "vela-call-demo: this build has no Java application (it needs JDK 17 and libVelaRtcJni.so)\n");
    return 1;
  }
#endif
  if (!zuv::signal::test::LoopbackServices::Available(&why) || !std::filesystem::exists(VELA_MEDIA_SERVER_BIN)) {
    std::fprintf(stderr, "vela-call-demo: cannot start the loopback servers: %s\n",
                 why.empty() ? "media_server not built" : why.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/vela-call-demo-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  args.work_dir = tmpl;
  // The servers' own output goes to a file of the run, unless asked for.
  if (!verbose && !freopen((args.work_dir + "/servers.log").c_str(), "w", stderr)) return 1;
  zuv::signal::test::LoopbackServices::Options options;
  options.conference.media_server.binary = VELA_MEDIA_SERVER_BIN;
  // Both engines publish: each sees the room versions of its own publications.
  options.conference.notify_owner = true;
  options.conference.simulcast = true;
  // The media server takes our Reed-Solomon FEC, which the engines offer
  // under "enableFec" (on in the built-in settings).
  options.conference.media_server.our_fec = true;
#ifndef VELA_DEMO_LINK
  if (!socketio) {
    std::printf("vela-call-demo: this build has no QUIC link server; signalling over socket.io\n");
    socketio = true;
  }
#endif
  // With --socketio the conference client signals over socket.io, not the
  // link client; else the answer keeps the built-in link settings (link
  // client, data sync, QUIC before WebSocket) and its token names the link
  // server.
  options.scheduling.static_config = socketio ? R"({"linkClientConfig":{"enable":false}})" : "{}";
  options.scheduling.app_ids = {kApp};
  // The lossy network: the media server answers with the relay's port.
  std::unique_ptr<vela::testing::UdpRelay> relay;
  if (args.lossy) {
    const uint16_t server_port = vela::testing::FreeUdpPort();
    relay = vela::testing::UdpRelay::Start(false, server_port, /*seed=*/7);
    if (!relay) {
      std::printf("vela-call-demo: the lossy relay did not start\n");
      return 1;
    }
    std::string script;
    for (int i = 0; i < kPhaseCount; ++i)
      script += std::string(i ? ", " : "") + std::to_string(args.seconds * kNetworkPhases[i].fifths / 5) + " s of " +
                kNetworkPhases[i].name + " at " + std::to_string(kNetworkPhases[i].capacity_bps / 1000) + " kbit/s";
    std::printf("vela-call-demo: the media cross a lossy network: relay udp 127.0.0.1:%u in front of the media "
                "server, each way %d ms of delay and a %d ms queue; %s\n",
                static_cast<unsigned>(relay->port()), kPathDelayMs, kQueueMs, script.c_str());
    options.conference.media_server.udp_port = server_port;
    options.conference.media_server.announce_port = relay->port();
    relay->Set(vela::testing::UdpRelay::kBoth, NetworkImpairment(kNetworkPhases[0]));
  }
  // The log service and the object store of the engines' log uploads.
  vela::demo::DemoLogServices log_services;
  if (!log_services.Start(&why)) {
    std::printf("vela-call-demo: %s (see %s/servers.log)\n", why.c_str(), tmpl);
    return 1;
  }
  log_services.Configure(&options.scheduling);
  zuv::signal::test::LoopbackServices services(options);
  if (!services.ok()) {
    std::printf("vela-call-demo: the loopback servers did not start (see %s/servers.log)\n", tmpl);
    return 1;
  }
#ifdef VELA_DEMO_LINK
  // The link server listens on QUIC only, so an engine that signals through
  // it signals on QUIC; its signal channel is bridged to the conference
  // server, its data sync carries the messaging sessions.
  std::shared_ptr<vela::testing::ConferenceBridge> bridge;
  std::unique_ptr<vela::testing::LinkTestServer> link;
  std::unique_ptr<vela::demo::ScriptedSubtitles> subtitles;
  if (!socketio) {
    vela::testing::LinkTestServer::Options link_options;
    link_options.transport = vela::testing::LinkTestServer::Transport::kQuic;
    link_options.cert_file = zuv::signal::test::ConferenceFixture::cert_file();
    link_options.key_file = zuv::signal::test::ConferenceFixture::key_file();
    link = vela::testing::LinkTestServer::Start(link_options);
    if (!link) {
      std::printf("vela-call-demo: the link server did not start on QUIC (see %s/servers.log)\n", tmpl);
      return 1;
    }
    bridge = std::make_shared<vela::testing::ConferenceBridge>(services.conference().host());
    vela::testing::LinkTestServer::Script script;
    script.conference = bridge;
    script.ds_service = true;
    link->SetScript(script);
    // Its subtitle service speaks for alice.
    if (!args.java) subtitles = std::make_unique<vela::demo::ScriptedSubtitles>(*link, "alice");
    services.scheduling().SetRelayServerHosts({"127.0.0.1:" + std::to_string(link->port())});
    args.messaging = true;
    args.transport = "the link protocol on QUIC (link server udp 127.0.0.1:" + std::to_string(link->port()) + ")";
  }
#endif
  args.scheduling_url = services.scheduling_url();
  args.ca_file = zuv::signal::test::LoopbackServices::ca_file();
  // Remote audio reaches an engine as the channel's conference mix.
  if (!services.conference().AddConferenceMix(args.channel, args.channel + "-common")) {
    std::printf("vela-call-demo: the media server made no conference mix (see %s/servers.log)\n", tmpl);
    return 1;
  }
  std::printf("vela-call-demo: scheduling service %s, conference server %s with its media server, channel \"%s\"\n",
              args.scheduling_url.c_str(), services.conference().host().c_str(), args.channel.c_str());
#ifdef VELA_DEMO_LINK
  if (link)
    std::printf("vela-call-demo: signalling over the link protocol on QUIC, link server udp 127.0.0.1:%u\n",
                static_cast<unsigned>(link->port()));
#endif
  if (socketio) std::printf("vela-call-demo: signalling over socket.io to the conference server\n");
  std::fflush(stdout);

  EngineArgs alice = args, bob = args;
  alice.user = "alice";
  alice.peer = "bob";
  alice.tone_hz = 440;
  alice.peer_hz = 660;
  bob.user = "bob";
  bob.peer = "alice";
  bob.tone_hz = 660;
  bob.peer_hz = 440;
  bob.counter_base = vela::media::SyntheticVideoSource::kCounterModulo / 2;
#ifdef VELA_DEMO_LINK
  bob.subtitles = subtitles != nullptr;
#endif
  alice.java = false;
  if (bob.java) {
    std::printf("vela-call-demo: bob is the Java program, alice the C++ engine; no subtitles (the Java binding has none)\n");
    std::fflush(stdout);
  } else if (!bob.subtitles) {
    std::printf("vela-call-demo: no subtitles: the subtitle service needs the link's data sync\n");
    std::fflush(stdout);
  }
  if (relay) {
    // The engines' seconds start once they joined and subscribed, within
    // about two seconds.
    alice.phase_starts = bob.phase_starts = PhaseStarts(NowMs() + 2000, args.seconds);
  }
  const pid_t a = Spawn(alice);
  const pid_t b = Spawn(bob);
  std::atomic<bool> call_over{false};
  std::thread network;
  if (relay)
    network = std::thread([&] { RunLossyNetwork(*relay, alice.phase_starts, call_over); });
  const int rb = Wait(b);
  const int ra = Wait(a);
  call_over = true;
  if (network.joinable()) network.join();
  bool ok = ra == 0 && rb == 0;
  if (relay) ok = JudgeCapacityStep(args.work_dir, alice.user, bob.user) && ok;
#ifdef VELA_DEMO_LINK
  if (subtitles) {
    std::printf("vela-call-demo: the subtitle service sent %d lines of alice's, %d reached bob\n", subtitles->pushed(),
                subtitles->delivered());
    subtitles.reset();
  }
#endif
  // Which of the engines' own media additions the call ran, as each engine
  // logged it from its configuration.
  ok = vela::demo::PrintMediaAdditions(
           {{alice.user, args.work_dir + "/alice-logs"}, {bob.user, args.work_dir + "/bob-logs"}}) &&
       ok;
  std::vector<std::string> secrets = services.conference().IssuedTickets();
  for (const std::string& user : {alice.user, bob.user})
    secrets.push_back(vela::testing::SchedulingFixture::AppToken(kApp, user));
  ok = log_services.Report(args.work_dir, kApp, args.channel,
                           {{alice.user, args.work_dir + "/alice-logs"}, {bob.user, args.work_dir + "/bob-logs"}},
                           services.scheduling(), secrets) &&
       ok;
#ifdef VELA_DEMO_LINK
  if (link) {
    // The engines' signalling went through the QUIC listener: each said
    // hello there with its conference token and sent its requests (the
    // server takes no other transport, and socket.io is off).
    const int hellos = static_cast<int>(link->hellos().size());
    const int requests = static_cast<int>(link->requests().size());
    std::printf("vela-call-demo: the link server on QUIC took %d connections, %d hellos, %d signalling requests\n",
                link->accepted(), hellos, requests);
    for (const auto& what : bridge->unexpressed())
      std::printf("vela-call-demo: the link server could not pass on to the conference server: %s\n", what.c_str());
    if (hellos < 2 || requests == 0) {
      std::printf("vela-call-demo: the engines did not both signal over the link on QUIC\n");
      ok = false;
    }
  }
#endif
  if (ok && !keep) {
    std::printf("vela-call-demo: done\n");
    std::filesystem::remove_all(tmpl);
  } else {
    std::printf("vela-call-demo: %s (engine and server logs in %s)\n", ok ? "done" : "FAILED", tmpl);
  }
  return ok ? 0 : 1;
}
