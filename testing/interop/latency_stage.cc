// latency_stage: the engine's side of the latency bench against Chromium,
// driven by latency_driver.mjs (one JSON object per line on standard input
// and output, inside run_interop.sh's private namespace). It runs the
// loopback stage (scheduling and conference fixtures, the media server
// with its WHIP/WHEP endpoint forwarding encoded frames) and two engines in
// peer processes of their own (this program in peer mode), each on the
// default path with the hardware-free audio device:
//   kSender    publishes the pushed counter camera (H.264, the asked size and
//              rate) and its application's capture (custom audio capture,
//              in place of the microphone): a noise floor (NoiseFloor) with
//              a kToneHz burst of kBurstMs every kBurstPeriodMs (each moved
//              by up to 20 ms into its period, BurstOffset), a 10 ms block pushed every
//              10 ms; it keeps the steady clock's time of each frame's push
//              and of each burst's first block, and finds the bursts' onsets
//              in what it publishes (after its audio processing) too;
//   kReceiver  publishes nothing, takes the sender's camera into a sink
//              that reads each frame's counter, and plays out through its
//              application (custom audio render: a 10 ms block pulled every
//              10 ms) into an onset detector, keeping the steady clock's
//              time of each (a block's samples taken to play from its pull
//              on).
// The channel's audio goes through the server as an SFU's (each speaker's
// own audio, decoded and encoded anew per subscriber, as a WHEP peer gets
// it); the camera's frames are forwarded (both sides H.264).
// Both processes read the one steady clock of the machine, so the latencies
// are differences of readings of one clock.
//
// Lines out: {"type":"ready","whipPort"} or {"type":"skip","why"} (then exit
// 77); a reply {"type":"reply","id", ...} per request {"id", "op"}:
//   "join" {"width","height","fps"} -> {"result", "why"}: both engines
//        joined, the receiver's sink on the sender's camera
//   "figures" -> {"frames","onsets","playoutBlocks","playoutPeak",
//        "pullsRefused"}: the receiver's counted frames, heard onsets and
//        pulled blocks so far
//   "mark" -> {"ok"}: the measured window starts now; "end" -> {"ok"}: it
//        ends now
//   "latency" {"chromeStream"} -> {"video":[ms...],"audio":[ms...],"atSender":[ms...],
//        "atHub":[ms...],"chromeHubOnsets":[ms...],
//        "sentFrames","sentOnsets","heardOnsets","unmatchedOnsets",
//        "lateOnsets","serverJitter"}: of what was sent in the window (read a while after
//        its end), each frame's capture to its arrival at the sink (the
//        frames that arrived) and each burst's push to its onset in the
//        playout (an onset pairs with the latest burst pushed before it;
//        "lateOnsets" those that came kBurstPeriodMs * 3/4 or later after
//        it, which the pairing cannot tell from the next burst's);
//        "atSender": each burst's push to its onset in what the sender
//        publishes; "atHub": to its onset in what the media server decodes
//        of the sender's uplink (each packet as it arrives, its samples
//        stamped then);
//        "chromeHubOnsets": the onsets in what it decodes of the page's
//        stream "chromeStream" (system clock, ms since the epoch: the page's
//        clock); "pushLateMs", "pullLateMs": how late the sender's pushes
//        and the receiver's pulls came against their 10 ms schedule
//        (median, 95th percentile, most), "pushCallMs", "pullCallMs":
//        how long the engine's calls took ("pushLongestCallAtMs",
//        "pullLongestCallAtMs": the longest's start from the window's),
//        "pushWokeLateMs",
//        "pullWokeLateMs": how late the threads woke past their due time
//        or the end of the engine's previous call (the same figures),
//        "pushLateMsThread",
//        "pullLateMsThread": "realtime" or "time-shared" (the threads'
//        scheduling); "serverJitter": each uplink's jitter buffer in the
//        server over the window ("engine", "chrome": mean delay and target
//        per emitted sample, packets decoded on arrival), which the hubs do
//        not wait for
//   "quit" -> ends.
//
// Threads: the main thread reads requests and drives the stage and the peer
// processes; each peer's reader thread records its events. In a peer: the
// audio push (or pull) thread, the engine's render thread (the sink) and
// its audio thread (the observer).
#include <json/json.h>

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The call stage first: its media headers name ::rtc from inside vela's
// namespaces, before vela::rtc is declared.
#include "testing/e2e/engine_onepc_stage.h"
#include "media_engine/rtc_base/log.h"
#include "testing/interop/stage_lines.h"
#include "testing/media_server/json_lines.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::interop {
namespace {

using vela::media_server::JsonInt;
using vela::media_server::JsonLine;
using vela::media_server::JsonText;
using vela::onepc_e2e::Env;
using vela::onepc_e2e::kChannel;
using vela::publish_e2e::Eventually;

constexpr char kSender[] = "vela-send";
constexpr char kReceiver[] = "vela-recv";
// Peer mode: "send" or "recv".
constexpr char kRoleEnv[] = "VELA_LATENCY_ROLE";

// The bursts, alike on both sides (latency_driver.mjs's page).
constexpr int kRate = 48000;
constexpr int kBlock = kRate / 100;
constexpr int kToneHz = 1000;
constexpr double kToneAmplitude = 0.5;
constexpr int kBurstMs = 200;
constexpr int kBurstPeriodMs = 800;
// Burst k starts this many samples into its period: spread over 20 ms
// (latency_driver.mjs's file alike), so that the bursts fall on every
// phase of the 10 ms blocks and 20 ms packets on their way rather than on
// one (a run's figures would otherwise be that one phase's).
constexpr int64_t BurstOffset(int64_t k) { return (k * 1237) % 960; }
// Under the bursts and between them, a microphone's noise floor: sample n
// adds NoiseFloor(n), uniform in [-56, 56] (-60 dBFS), the same values as
// the page's file (a hash of n's place in its period). Over digital silence
// the capture's noise suppressor, which skips all-zero frames, would
// analyse only the tone and hold its onsets back up to 20 ms
// (ProcessingQualityAgainstRelease.BurstOnsetsComeNoLaterThanThroughTheRelease).
constexpr int kPeriodSamples = kRate * kBurstPeriodMs / 1000;
constexpr int16_t NoiseFloor(int64_t n) {
  uint32_t h = static_cast<uint32_t>(n % kPeriodSamples);
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return static_cast<int16_t>(static_cast<int>(h % 113) - 56);
}
constexpr size_t kKept = 4096;
// The audio observer's position of what the sender publishes (after its
// audio processing).
constexpr unsigned kPublishPosition = 0x04;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The last kKept values of `T`, oldest first; locked.
template <class T>
class Kept {
 public:
  void Add(const T& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (values_.size() < kKept) {
      values_.push_back(v);
    } else {
      values_[next_] = v;
      next_ = (next_ + 1) % kKept;
    }
  }
  std::vector<T> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<T> out;
    for (size_t i = 0; i < values_.size(); ++i) out.push_back(values_[(next_ + i) % values_.size()]);
    return out;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> values_;
  size_t next_ = 0;
};

struct Arrival {
  int counter;
  int64_t ns;
};

// Each remote frame's counter and when the sink got it; the first arrival
// of a counter only.
class ArrivalSink : public vela::rtc::RtcEngineVideoStreamSink {
 public:
  void OnFrame(vela::rtc::RtcEngineVideoFrame& frame) override {
    const int64_t now = SteadyNs();
    ++frames_;
    if (!frame.data || frame.width <= 0 || frame.height <= 0 ||
        frame.pixelFormat != vela::rtc::RtcEngineVideoPixelFormatI420)
      return;
    const auto* data = static_cast<const uint8_t*>(frame.data);
    rtc::scoped_refptr<webrtc::I420Buffer> copy =
        webrtc::I420Buffer::Copy(frame.width, frame.height, data + frame.offset[0], frame.stride[0],
                                 data + frame.offset[1], frame.stride[1], data + frame.offset[2], frame.stride[2]);
    const std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(*copy);
    if (!counter) {
      ++unreadable_;
      return;
    }
    if (last_ && *counter == *last_) return;
    last_ = counter;
    arrivals_.Add({*counter, now});
  }
  int64_t frames() const { return frames_.load(); }
  int64_t unreadable() const { return unreadable_.load(); }
  std::vector<Arrival> arrivals() const { return arrivals_.All(); }

 private:
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> unreadable_{0};
  std::optional<int> last_;  // the render thread's
  Kept<Arrival> arrivals_;
};

// Onsets in the blocks it takes, each block's samples taken to play from
// when it came on, one sample period apart: the receiver's pulled playout,
// the sender's published audio (the observer).
class OnsetTap : public vela::rtc::RtcEngineAudioFrameObserver {
 public:
  void OnRemoteUserAudioFrame(const char*, vela::rtc::RtcEngineAudioFrame&) override {}
  void OnCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnProcessCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnPublishAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) override { Take(frame); }
  void OnPlaybackAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void Take(const vela::rtc::RtcEngineAudioFrame& frame) {
    const int64_t now = SteadyNs();
    if (!frame.buffer || frame.bytesPerSample != 2 || frame.channels <= 0 || frame.samples <= 0 ||
        frame.samplesPerSec <= 0)
      return;
    const std::span<const int16_t> pcm(static_cast<const int16_t*>(frame.buffer),
                                       static_cast<size_t>(frame.samples) * frame.channels);
    for (size_t i : finder_.Take(pcm, frame.channels, frame.samplesPerSec))
      onsets_.Add(now + static_cast<int64_t>(i) * 1000000000 / frame.samplesPerSec);
    peak_ = finder_.peak();
    ++blocks_;
  }
  std::vector<int64_t> onsets() const { return onsets_.All(); }
  int64_t blocks() const { return blocks_.load(); }
  // The loudest sample played out so far (fraction of full scale).
  double peak() const { return peak_.load(); }

 private:
  // The playout thread's, by OnsetFinder's own rule (0.1 of full scale or
  // more after 100 ms below 0.02 and none at 0.1): the media server's where
  // it finds the bursts in what its uplinks decode, and latency_driver.mjs's.
  vela::testing::OnsetFinder finder_;
  std::atomic<double> peak_{0};
  std::atomic<int64_t> blocks_{0};
  Kept<int64_t> onsets_;
};

// The stage's peer (see the top). Commands:
//   "arrival-sink <uid>" -> AddRemoteVideoSink's result;
//   "pushes" -> "<counter>:<ns> ..." of the camera's pushes;
//   "bursts" -> "<ns> ..." of the bursts pushed;
//   "late" -> "realtime|time-shared <ns> ..." the push or pull thread's scheduling and
//        how late each push or pull came (the last kKept);
//   "arrivals" -> "<frames> <unreadable> <counter>:<ns> ...";
//   "onsets" -> "<blocks> <peak> <refused> <ns> ..." (the blocks taken, the
//        loudest sample so far as a fraction of full scale, the pushes or
//        pulls the engine refused).
class LatencyPeer : public vela::onepc_e2e::Peer {
 public:
  LatencyPeer() : sender_(Env(kRoleEnv) == "send") {
    if (!ok()) return;
    if (sender_) {
      set_up_ = engine()->EnableCustomAudioCapture(true) == 0 && engine()->RegisterAudioFrameObserver(&tap_) == 0 &&
                engine()->EnableAudioFrameObserver(true, kPublishPosition) == 0;
      if (set_up_) pusher_ = std::thread([this] { Push(); });
    } else {
      set_up_ = engine()->EnableCustomAudioRender(true) == 0;
      if (set_up_) pusher_ = std::thread([this] { Pull(); });
    }
    if (!set_up_) vela::testing::EmitPeerLine("ev set-up-refused");
  }
  ~LatencyPeer() {
    running_ = false;
    if (pusher_.joinable()) pusher_.join();
    if (!sink_uid_.empty())
      engine()->RemoveRemoteVideoSink(&sink_, sink_uid_.c_str(), vela::rtc::RtcEngineVideoTrackCamera);
    if (ok() && sender_) engine()->RegisterAudioFrameObserver(nullptr);
  }

  std::string Handle(std::istringstream& in, const std::string& command) {
    std::ostringstream out;
    if (command == "arrival-sink") {
      std::string uid;
      in >> uid;
      const int r = engine()->AddRemoteVideoSink(&sink_, uid.c_str(), vela::rtc::RtcEngineVideoTrackCamera);
      if (r == 0) sink_uid_ = uid;
      return std::to_string(r);
    }
    if (command == "pushes") {
      if (!camera()) return "";
      for (const auto& p : camera()->Pushes()) out << p.counter << ":" << p.steady_ns << " ";
      return out.str();
    }
    if (command == "late") {
      out << (realtime_ ? "realtime" : "time-shared");
      for (int64_t ns : late_.All()) out << " " << ns;
      return out.str();
    }
    for (auto [name, kept] : {std::pair{"calls", &calls_}, std::pair{"woke", &woke_}}) {
      if (command != name) continue;
      for (int64_t ns : kept->All()) out << ns << " ";
      return out.str();
    }
    if (command == "longest-call-at") {
      out << longest_call_at_ns_.load();
      return out.str();
    }
    if (command == "bursts") {
      for (int64_t ns : bursts_.All()) out << ns << " ";
      return out.str();
    }
    if (command == "arrivals") {
      out << sink_.frames() << " " << sink_.unreadable();
      for (const Arrival& a : sink_.arrivals()) out << " " << a.counter << ":" << a.ns;
      return out.str();
    }
    if (command == "onsets") {
      out << tap_.blocks() << " " << tap_.peak() << " " << refused_.load();
      for (int64_t ns : tap_.onsets()) out << " " << ns;
      return out.str();
    }
    return Peer::Handle(in, command);
  }

 private:
  // One 10 ms block a push, on the steady clock's schedule, as a
  // microphone delivers it. Burst k starts BurstOffset(k) samples into its
  // period; its onset's time is its block's push time plus its place in
  // the block.
  void Push() {
    AsASoundServersThread();
    constexpr int64_t kBurstSamples = static_cast<int64_t>(kRate) * kBurstMs / 1000;
    std::vector<int16_t> block(kBlock);
    const double step = 2 * std::numbers::pi * kToneHz / kRate;
    auto next = std::chrono::steady_clock::now();
    int64_t call_end_ns = 0;
    for (int64_t n = 0; running_; ++n) {
      const int64_t first = n * kBlock;
      const int64_t pushed_ns = SteadyNs();
      Woke(pushed_ns, next, call_end_ns);
      for (int i = 0; i < kBlock; ++i) {
        const int64_t k = (first + i) / kPeriodSamples;
        const int64_t into = (first + i) - k * kPeriodSamples - BurstOffset(k);
        const long tone =
            into >= 0 && into < kBurstSamples ? std::lround(kToneAmplitude * 32767 * std::sin(step * into)) : 0;
        block[i] = static_cast<int16_t>(std::clamp<long>(tone + NoiseFloor(first + i), -32768, 32767));
        if (into == 0) bursts_.Add(pushed_ns + static_cast<int64_t>(i) * 1000000000 / kRate);
      }
      vela::rtc::RtcEngineAudioFrame frame;
      frame.bytesPerSample = 2;
      frame.samplesPerSec = kRate;
      frame.channels = 1;
      frame.samples = kBlock;
      frame.buffer = block.data();
      const int64_t called_ns = SteadyNs();
      if (engine()->PushCustomAudioCaptureFrame(&frame) != 0) ++refused_;
      call_end_ns = SteadyNs();
      Called(called_ns, call_end_ns);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }

  // A microphone's blocks and a speaker's requests come on a sound
  // server's real-time thread (PulseAudio's device threads: round robin at
  // priority 5), and so do the pushes and pulls, where the process may: a
  // time-shared one beside the call's own threads came up to 9 ms late.
  void AsASoundServersThread() {
    sched_param param{};
    param.sched_priority = 5;
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) != 0) realtime_ = false;
  }

  // A push or pull's start at `now_ns` against its schedule `due`: how late
  // it came, and how late the thread woke (past the due time or the end of
  // the engine's previous call, whichever is later: the scheduler's delay,
  // not the engine's).
  void Woke(int64_t now_ns, std::chrono::steady_clock::time_point due, int64_t call_end_ns) {
    const int64_t due_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    late_.Add(now_ns - due_ns);
    woke_.Add(now_ns - std::max(due_ns, call_end_ns));
  }

  // An engine call from `start_ns` to `end_ns`; the longest's start kept.
  void Called(int64_t start_ns, int64_t end_ns) {
    calls_.Add(end_ns - start_ns);
    if (end_ns - start_ns > longest_call_ns_.load()) {
      longest_call_ns_.store(end_ns - start_ns);
      longest_call_at_ns_.store(start_ns);
    }
  }

  // The application's playout: a 10 ms block pulled every 10 ms on the
  // steady clock's schedule, its onsets found as it is pulled.
  void Pull() {
    AsASoundServersThread();
    std::vector<int16_t> block(kBlock);
    auto next = std::chrono::steady_clock::now();
    int64_t call_end_ns = 0;
    while (running_) {
      Woke(SteadyNs(), next, call_end_ns);
      vela::rtc::RtcEngineAudioFrame frame;
      frame.bytesPerSample = 2;
      frame.samplesPerSec = kRate;
      frame.channels = 1;
      frame.samples = kBlock;
      frame.buffer = block.data();
      const int64_t called_ns = SteadyNs();
      const int pulled = engine()->PullCustomAudioRenderFrame(&frame);
      call_end_ns = SteadyNs();
      Called(called_ns, call_end_ns);
      if (pulled == 0) {
        tap_.Take(frame);
      } else {
        ++refused_;
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }

  const bool sender_;
  std::atomic<bool> realtime_{true};
  std::atomic<int64_t> refused_{0};
  bool set_up_ = false;
  std::atomic<bool> running_{true};
  std::thread pusher_;
  Kept<int64_t> bursts_;
  // How late each push (or pull) came against its 10 ms schedule, and how
  // long the engine's call took (a late one holds the next back), the last
  // kKept.
  Kept<int64_t> late_;
  Kept<int64_t> calls_;
  Kept<int64_t> woke_;
  std::atomic<int64_t> longest_call_ns_{0};
  std::atomic<int64_t> longest_call_at_ns_{0};
  ArrivalSink sink_;
  std::string sink_uid_;
  OnsetTap tap_;
};

// ---- The stage --------------------------------------------------------------

struct EnginePeer {
  const char* user;
  const char* role;
  int tone_hz;
  int counter_base;
  vela::onepc_e2e::PeerEvents events;
  std::unique_ptr<vela::testing::PeerProcess> process;
};

class Stage {
 public:
  bool Start(std::string* why, bool* skip) {
    *skip = true;
    if (!vela::publish_e2e::SubscribeStage::Available(why)) return false;
    *skip = false;
    ::setenv("VELA_MEDIA_SERVER_WHIP_PORT", "0", 1);
    ::setenv("VELA_MEDIA_SERVER_FORWARD", "1", 1);
    // Both uplinks' audio decoded as it arrives: the server's jitter
    // buffers would add a level of their own to each side's figure each
    // call (30 or 35 ms, either side), which neither peer's is.
    ::setenv("VELA_MEDIA_SERVER_AUDIO_ON_ARRIVAL", "1", 1);
    zuv::signal::test::LoopbackServices::Options options;
    options.conference.media_server.binary = VELA_MEDIA_SERVER_BIN;
    options.conference.failover_wait_ms = -1;
    // Socket.io signalling; audio by the server's SFU, whose client half is
    // send-side bandwidth estimation.
    options.scheduling.static_config =
        R"({"linkClientConfig":{"enable":false},"audioTransportConfig":{"sendSideBwe":true}})";
    options.scheduling.app_ids = {vela::onepc_e2e::kApp};
    services_ = std::make_unique<zuv::signal::test::LoopbackServices>(options);
    if (!services_->ok()) {
      *why = "the loopback services did not start";
      return false;
    }
    std::string line;
    Json::Value reply;
    if (!conference().MediaCall(R"({"op":"stats"})", &line) || !vela::media_server::ParseJsonLine(line, &reply) ||
        JsonInt(reply["reply"][1], "whip_port") <= 0) {
      *why = "the media server has no WHIP endpoint: " + line;
      return false;
    }
    whip_port_ = static_cast<int>(JsonInt(reply["reply"][1], "whip_port"));
    if (!conference().SetRoomFlags(kChannel, R"("audioSelectiveEnableV1":true)") ||
        !conference().AddConferenceMix(kChannel, std::string(kChannel) + "-common")) {
      *why = "no SFU audio in the channel";
      return false;
    }
    char dir[] = "/tmp/vela-latency-XXXXXX";
    if (!mkdtemp(dir)) {
      *why = "no work directory";
      return false;
    }
    work_dir_ = dir;
    return true;
  }
  ~Stage() {
    std::vector<std::thread> quits;
    for (EnginePeer* e : {&send_, &recv_}) {
      if (e->process) quits.emplace_back([e] { e->process->Quit(3000); });
    }
    for (auto& t : quits) t.join();
    send_.process.reset();
    recv_.process.reset();
    if (!work_dir_.empty()) std::filesystem::remove_all(work_dir_);
    services_.reset();
  }

  int whip_port() const { return whip_port_; }

  Json::Value Handle(const Json::Value& m) {
    const std::string op = JsonText(m, "op");
    Json::Value r = Line("reply");
    r["id"] = m["id"];
    if (op == "join") return Join(m, r);
    if (op == "figures") {
      std::istringstream arrivals(recv_.process ? recv_.process->Call("arrivals", 5000) : "");
      std::istringstream onsets(recv_.process ? recv_.process->Call("onsets", 5000) : "");
      long long frames = 0, blocks = 0;
      double peak = 0;
      long long refused = 0;
      arrivals >> frames;
      onsets >> blocks >> peak >> refused;
      int heard = 0;
      for (long long ns; onsets >> ns;) ++heard;
      r["frames"] = static_cast<Json::Int64>(frames);
      r["playoutBlocks"] = static_cast<Json::Int64>(blocks);
      r["playoutPeak"] = peak;
      r["pullsRefused"] = static_cast<Json::Int64>(refused);
      r["onsets"] = heard;
      return r;
    }
    if (op == "mark") {
      mark_ns_ = SteadyNs();
      jitter_at_mark_ = ServerJitter();
      r["ok"] = true;
      return r;
    }
    if (op == "end") {
      end_ns_ = SteadyNs();
      jitter_at_end_ = ServerJitter();
      r["ok"] = true;
      return r;
    }
    if (op == "latency") return Latency(JsonText(m, "chromeStream"), r);
    r["error"] = "unknown op " + op;
    return r;
  }

 private:
  zuv::signal::test::ConferenceFixture& conference() { return services_->conference(); }

  bool StartPeer(EnginePeer& e, int width, int height, int fps, std::string* why) {
    namespace s = vela::onepc_e2e;
    const std::vector<std::string> env = {
        std::string(s::kPeerUserEnv) + "=" + e.user, std::string(s::kSchedulingEnv) + "=" + services_->scheduling_url(),
        std::string(s::kCaEnv) + "=" + zuv::signal::test::LoopbackServices::ca_file(),
        std::string(s::kWorkDirEnv) + "=" + work_dir_, std::string(s::kToneEnv) + "=" + std::to_string(e.tone_hz),
        std::string(s::kCounterBaseEnv) + "=" + std::to_string(e.counter_base),
        std::string(s::kExtrasEnv) + "=" + s::kDefaultPathExtras, std::string(s::kCApiEnv) + "=0",
        std::string(s::kAudioDeviceEnv) + "=test", std::string(kRoleEnv) + "=" + e.role,
        std::string(s::kSizeEnv) + "=" + std::to_string(width) + "x" + std::to_string(height),
        std::string(s::kFpsEnv) + "=" + std::to_string(fps)};
    auto* events = &e.events;
    e.process = vela::testing::PeerProcess::Start(
        env, [events](const std::string& text) { events->Add(text); }, nullptr, why);
    if (!e.process) return false;
    if (e.events.WaitFor("ready", 30000) < 0 || e.events.Count("set-up-refused") > 0) {
      *why = std::string(e.user) + " not ready: " + e.events.All();
      return false;
    }
    return true;
  }

  bool JoinOne(EnginePeer& e, std::string* why) {
    if (e.process->Call("join", 5000) != "0" || e.events.WaitFor("join:", 20000) < 0 ||
        e.events.Count("join:0") != 1) {
      *why = std::string(e.user) + " did not join: " + e.events.All();
      return false;
    }
    return true;
  }

  Json::Value Join(const Json::Value& m, Json::Value& r) {
    const int width = static_cast<int>(JsonInt(m, "width", 640));
    const int height = static_cast<int>(JsonInt(m, "height", 360));
    const int fps = static_cast<int>(JsonInt(m, "fps", 30));
    std::string why;
    bool ok = StartPeer(recv_, width, height, fps, &why) && StartPeer(send_, width, height, fps, &why);
    // The receiver publishes nothing, as the receiving page does not.
    ok = ok && recv_.process->Call("camera 0", 5000) == "0" && recv_.process->Call("mic 0", 5000) == "0";
    ok = ok && JoinOne(recv_, &why) && JoinOne(send_, &why);
    if (ok && recv_.events.WaitFor(std::string("video:") + kSender + ":2->3", 20000) < 0) {
      why = "the receiver did not subscribe to the sender's camera: " + recv_.events.All();
      ok = false;
    }
    if (ok) {
      std::string sink;
      Eventually(
          [&] {
            sink = recv_.process->Call(std::string("arrival-sink ") + kSender, 5000);
            return sink == "0";
          },
          10000, 100);
      if (sink != "0") {
        why = "arrival-sink " + sink;
        ok = false;
      }
    }
    r["result"] = ok ? 0 : -1;
    if (!why.empty()) r["why"] = why;
    return r;
  }

  // The media server's jitter buffers of the received audio, cumulative, by
  // stream ("audio-jitter"): the engine's uplink under its connection's id
  // (with the streams it publishes), the page's under its stream.
  Json::Value ServerJitter() {
    std::string line;
    Json::Value reply;
    if (!conference().MediaCall(R"({"op":"audio-jitter"})", &line) || !vela::media_server::ParseJsonLine(line, &reply))
      return Json::Value();
    return reply["reply"][1]["streams"];
  }

  // Each uplink's jitter buffer over the window: the mean delay and target
  // per emitted sample (ms), samples concealed, accelerated and
  // decelerated; "chrome" for `chrome_stream`, "engine" for the uplink that
  // publishes audio.
  Json::Value WindowJitter(const std::string& chrome_stream) const {
    Json::Value out(Json::objectValue);
    for (const std::string& key : jitter_at_end_.getMemberNames()) {
      for (const Json::Value& end : jitter_at_end_[key]) {
        const Json::Value* start = nullptr;
        for (const Json::Value& s : jitter_at_mark_[key])
          if (s["ssrc"] == end["ssrc"]) start = &s;
        if (!start) continue;
        const double emitted = end["emitted"].asDouble() - (*start)["emitted"].asDouble();
        if (emitted <= 0) continue;
        Json::Value f(Json::objectValue);
        f["delayMs"] = 1000 * (end["delay_s"].asDouble() - (*start)["delay_s"].asDouble()) / emitted;
        f["targetMs"] = 1000 * (end["target_s"].asDouble() - (*start)["target_s"].asDouble()) / emitted;
        f["jitterMs"] = 1000 * end["jitter_s"].asDouble();
        for (const char* n : {"concealed", "accelerated", "decelerated", "packets", "decoded_on_arrival"})
          f[n] = end[n].asDouble() - (*start)[n].asDouble();
        out[key == chrome_stream ? "chrome" : "engine"] = f;
      }
    }
    return out;
  }

  // `text`'s words after the first `skip`.
  static std::vector<std::string> Words(const std::string& text, int skip = 0) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
      if (skip > 0) {
        --skip;
        continue;
      }
      out.push_back(w);
    }
    return out;
  }

  Json::Value Latency(const std::string& chrome_stream, Json::Value& r) {
    // Captures since the mark, by counter (a counter is pushed once in the
    // window: the window is far shorter than the counter's cycle).
    std::map<int, int64_t> pushed;
    int sent_frames = 0;
    for (const std::string& w : Words(send_.process->Call("pushes", 5000))) {
      int counter = 0;
      long long ns = 0;
      if (sscanf(w.c_str(), "%d:%lld", &counter, &ns) == 2 && ns >= mark_ns_ && ns < end_ns_) {
        pushed[counter] = ns;
        ++sent_frames;
      }
    }
    Json::Value video(Json::arrayValue);
    for (const std::string& w : Words(recv_.process->Call("arrivals", 5000), 2)) {
      int counter = 0;
      long long ns = 0;
      if (sscanf(w.c_str(), "%d:%lld", &counter, &ns) != 2) continue;
      const auto it = pushed.find(counter);
      if (it != pushed.end() && ns >= it->second) video.append((ns - it->second) / 1e6);
    }
    std::vector<int64_t> bursts;
    for (const std::string& w : Words(send_.process->Call("bursts", 5000))) {
      const long long ns = std::atoll(w.c_str());
      bursts.push_back(ns);
    }
    std::sort(bursts.begin(), bursts.end());
    Json::Value audio(Json::arrayValue);
    int heard = 0, unmatched = 0, late = 0;
    for (const std::string& w : Words(recv_.process->Call("onsets", 5000), 3)) {
      const long long ns = std::atoll(w.c_str());
      if (ns < mark_ns_) continue;
      const auto after = std::upper_bound(bursts.begin(), bursts.end(), static_cast<int64_t>(ns));
      if (after == bursts.begin()) {
        ++heard;
        ++unmatched;
        continue;
      }
      // Only the window's bursts count.
      const int64_t burst = *(after - 1);
      if (burst < mark_ns_ || burst >= end_ns_) continue;
      ++heard;
      const double ms = (ns - burst) / 1e6;
      if (ms >= kBurstPeriodMs * 3 / 4) ++late;
      audio.append(ms);
    }
    // Each of `onsets` after the latest burst before it, of the window's
    // bursts (ms).
    const auto since_burst = [&](const std::vector<int64_t>& onsets) {
      Json::Value ms(Json::arrayValue);
      for (int64_t ns : onsets) {
        const auto after = std::upper_bound(bursts.begin(), bursts.end(), ns);
        if (ns < mark_ns_ || after == bursts.begin()) continue;
        const int64_t burst = *(after - 1);
        if (burst < mark_ns_ || burst >= end_ns_) continue;
        ms.append((ns - burst) / 1e6);
      }
      return ms;
    };
    {
      std::vector<int64_t> published;
      for (const std::string& w : Words(send_.process->Call("onsets", 5000), 3)) published.push_back(std::atoll(w.c_str()));
      r["atSender"] = since_burst(published);
    }
    // Where the bursts were in the media server: their onsets in the audio
    // its uplinks decode as it arrives, the engine's stream by
    // the steady clock, the page's (`chromeStream`) on the system clock for
    // the driver to pair.
    {
      std::string line;
      Json::Value reply;
      std::vector<int64_t> at_hub;
      Json::Value chrome_hub(Json::arrayValue);
      if (conference().MediaCall(R"({"op":"audio-onsets"})", &line) && vela::media_server::ParseJsonLine(line, &reply)) {
        const Json::Value& streams = reply["reply"][1]["streams"];
        for (const std::string& stream : streams.getMemberNames()) {
          for (const Json::Value& onset : streams[stream]) {
            if (stream == chrome_stream) {
              chrome_hub.append(onset[1].asDouble());
            } else {
              at_hub.push_back(onset[0].asInt64());
            }
          }
        }
      }
      std::sort(at_hub.begin(), at_hub.end());
      r["atHub"] = since_burst(at_hub);
      r["chromeHubOnsets"] = chrome_hub;
    }
    r["serverJitter"] = WindowJitter(chrome_stream);
    r["video"] = video;
    r["audio"] = audio;
    r["sentFrames"] = sent_frames;
    r["sentOnsets"] = static_cast<int>(
        std::count_if(bursts.begin(), bursts.end(), [this](int64_t ns) { return ns >= mark_ns_ && ns < end_ns_; }));
    r["heardOnsets"] = heard;
    r["unmatchedOnsets"] = unmatched;
    r["lateOnsets"] = late;
    // The application's own timing: how late its pushes and pulls came
    // (median, 95th percentile, most; ms), as a device's callbacks would.
    auto quantiles = [](std::vector<double> ms) {
      std::sort(ms.begin(), ms.end());
      Json::Value q(Json::arrayValue);
      for (double f : {0.5, 0.95, 1.0})
        q.append(ms.empty() ? -1.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(f * (ms.size() - 1)))]);
      return q;
    };
    for (auto [key, e] : {std::pair{"push", &send_}, std::pair{"pull", &recv_}}) {
      std::vector<double> ms;
      const std::vector<std::string> late = Words(e->process->Call("late", 5000));
      for (size_t i = 1; i < late.size(); ++i) ms.push_back(std::atoll(late[i].c_str()) / 1e6);
      r[std::string(key) + "LateMsThread"] = late.empty() ? "" : late[0];
      r[std::string(key) + "LateMs"] = quantiles(ms);
      for (auto [what, op] : {std::pair{"CallMs", "calls"}, std::pair{"WokeLateMs", "woke"}}) {
        ms.clear();
        for (const std::string& ns : Words(e->process->Call(op, 5000))) ms.push_back(std::atoll(ns.c_str()) / 1e6);
        r[std::string(key) + what] = quantiles(ms);
      }
      // When the longest call started, from the window's start (ms).
      const std::string at = e->process->Call("longest-call-at", 5000);
      r[std::string(key) + "LongestCallAtMs"] = at.empty() ? 0.0 : (std::atoll(at.c_str()) - mark_ns_) / 1e6;
    }
    return r;
  }

  std::unique_ptr<zuv::signal::test::LoopbackServices> services_;
  EnginePeer send_{kSender, "send", 440, 0, {}, nullptr};
  EnginePeer recv_{kReceiver, "recv", 660, vela::onepc_e2e::kCounterHalf, {}, nullptr};
  std::string work_dir_;
  int whip_port_ = 0;
  int64_t mark_ns_ = 0;
  int64_t end_ns_ = 0;
  Json::Value jitter_at_mark_;
  Json::Value jitter_at_end_;
};

}  // namespace
}  // namespace vela::interop

int main() {
  if (getenv(vela::onepc_e2e::kPeerUserEnv)) {
    vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
    return vela::onepc_e2e::ServePeer<vela::interop::LatencyPeer>();
  }
  // Playwright starts Chromium in a session of its own, and the kernel's
  // autogroup scheduling shares the processors between sessions before it
  // shares them between threads: left in the driver's session (under CTest,
  // the whole suite's), the media server and both engines had one share
  // beside every other case's processes while Chromium had one of its own.
  // The stage and the engines it starts take a session of their own too.
  if (setsid() < 0) perror("latency_stage: setsid");
  return vela::interop::RunStage<vela::interop::Stage>();
}
