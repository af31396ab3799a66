// vela-p2p-demo: a one-to-one call on loopback. Starts the loopback
// signalling relay of testing/p2p_signaling (socket.io over TLS on
// 127.0.0.1), then two applications in two processes, "alice" and "bob",
// each with its own SDK factory over the hardware-free audio device (its
// microphone a tone: alice 440 Hz, bob 660 Hz), a camera with a moving
// counter pattern, and a one-to-one call client registered with the relay.
// Alice dials bob; bob's phone rings and his application answers; both
// print once a second what they receive of the other: resolution, frames
// decoded and per second, the last frame counter, the level and dominant
// frequency of the audio the device plays, and the call's round-trip time
// and receive bitrate from its statistics. After the call's time alice
// hangs up and bob prints the hang-up. The run fails unless each received
// the other's video, heard its tone, and bob got the hang-up.
//
//   vela-p2p-demo [--seconds N] [--keep] [--verbose]
//
// The run's folder (the relay's output, and the engines' with --verbose)
// is removed after a good call unless --keep is given.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The media headers first: their unqualified rtc:: names would otherwise
// find vela::rtc.
#include "api/media_stream_interface.h"
#include "demo/demo_measure.h"
#include "json/reader.h"
#include "json/value.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_transport/audio_device_data_observer.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/streams/stream.h"
#include "sdk/p2p/e2e/p2p_media_party.h"
#include "sdk/p2p/p2p_client.h"
#include "sdk/p2p/p2p_client_maker.h"
#include "testing/p2p_signaling/p2p_relay_process.h"
#include "testing/p2p_signaling/sio_transport.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace {

using zuv::p2p::Party;
using zuv::p2p::P2pClient;
using zuv::p2p::e2e::MakeP2pMediaParty;
using zuv::p2p::e2e::P2pMediaParty;
using zuv::p2p::testing::P2pRelayProcess;
using zuv::p2p::testing::SioP2pSignalingTransport;

constexpr char kCallId[] = "demo-call";
constexpr char kDomain[] = "demo";
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 15;
constexpr int kWaitMs = 20000;
// Statistics once a second, as the demo prints.
constexpr char kClientConfig[] = R"({"statsConfig":{"statsIntervalMs":1000,"uploadIntervalMs":1200}})";

using vela::demo::NowMs;
using vela::demo::Print;

// Counts the peer's camera frames and keeps their size and last counter.
class CountingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  using Figures = vela::demo::FrameCount::Figures;
  void OnFrame(const webrtc::VideoFrame& frame) override {
    count_.Add(frame.width(), frame.height(), vela::media::SyntheticVideoSource::DecodeCounter(frame));
  }
  Figures figures() const { return count_.figures(); }

 private:
  vela::demo::FrameCount count_;
};

// The last second of what the audio device plays (channel 0), from the
// factory's device data observer.
class PlayoutAnalyzer : public zuv::base::AudioDeviceDataSink {
 public:
  void OnData(const void* samples, size_t samples_per_channel, size_t bytes_per_sample, size_t channels,
              uint32_t sample_rate) override {
    if (!samples || channels == 0 || bytes_per_sample != 2 * channels) return;
    window_.Add(static_cast<const int16_t*>(samples), samples_per_channel, channels, static_cast<int>(sample_rate));
  }
  void Analyze(double* dbfs, int* hz) const { window_.Analyze(dbfs, hz); }

 private:
  vela::demo::PlayoutWindow window_;
};

// The call's network figures from the client's statistics reports.
struct CallNetwork {
  int rtt_ms = -1;
  int receive_kbps = -1;
};

// Reads the latest round trip (the ICE pair's, else the congestion
// controller's) and receive bitrate (the received audio and video streams'
// together) from a statistics item's text; unchanged where it carries none.
void ReadNetwork(const std::string& text, CallNetwork* out) {
  Json::Value item;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &item, &errors) || !item.isObject()) return;
  const Json::Value& reports = item["reports"];
  if (!reports.isArray()) return;
  std::map<std::string, Json::Value> latest;  // the last "stats" report of each module
  for (const Json::Value& r : reports) {
    if (r.isObject() && r["event"].asString() == "stats" && r["attr"].isObject())
      latest[r["module"].asString()] = r["attr"];
  }
  auto number = [&](const char* module, const char* key, double* value) {
    auto it = latest.find(module);
    if (it == latest.end() || !it->second[key].isNumeric()) return false;
    *value = it->second[key].asDouble();
    return true;
  };
  double rtt = 0;
  if ((number("ice_channel", "attr_rtt", &rtt) && rtt >= 0) || (number("bwe", "attr_rtt", &rtt) && rtt >= 0))
    out->rtt_ms = static_cast<int>(rtt);
  double audio = 0, video = 0;
  const bool has_audio = number("audio_recv_stream", "attr_bitrate", &audio);
  const bool has_video = number("video_recv_stream", "attr_bitrate", &video);
  // Bits per second.
  if (has_audio || has_video) out->receive_kbps = static_cast<int>(std::lround((audio + video) / 1000));
}

struct PartyArgs {
  std::string user;
  std::string peer;
  std::string relay_uri;
  int tone_hz = 440;
  int peer_hz = 660;
  int seconds = 10;
  bool caller = false;
  bool verbose = false;
};

// The application's observer: prints the call's events; the callee answers
// when its phone rings.
class CallObserver : public zuv::p2p::P2pClientObserver {
 public:
  explicit CallObserver(class PartyApp* app) : app_(app) {}
  void OnCalleeTry(const std::string&, const Party& callee, const std::string&) override;
  void OnCalleeRing(const std::string&, const Party& callee, const std::string&) override;
  void OnCalleeAccept(const std::string&, const Party& callee) override;
  void OnIncomingCall(const std::string& call_id, const Party& caller, const std::string&, const std::string&,
                      const std::string&) override;
  void OnRemoteStreamPrepared(const std::string&, std::shared_ptr<zuv::base::RemoteStream> stream) override;
  void OnMediaReady(const std::string&) override;
  void OnHangup(const std::string&, const Party& peer, int32_t reason, const std::string&) override;
  void OnErrorOccurs(const std::string&, bool, int32_t code, const std::string& message) override;
  void OnSdkStats(const std::vector<zuv::p2p::SdkStatsItem>& items) override;

 private:
  class PartyApp* const app_;
};

// One application: its factory, local stream, signalling transport and
// call client, and what it received of the peer.
class PartyApp {
 public:
  explicit PartyApp(PartyArgs args) : args_(std::move(args)) {}
  ~PartyApp() { TearDown(); }

  int Run();

  // Observer side (the application observer queue).
  void Incoming(const std::string& call_id, const Party& caller) {
    Print(args_.user, caller.uid + " is calling (call \"" + call_id + "\"): the phone rings, answering");
    std::shared_ptr<P2pClient> client = Client();
    if (!client) return;
    answer_started_ms_ = NowMs();
    client->AcceptCall(
        call_id, media_.stream, zuv::p2p::P2pCallOptions{}, [user = args_.user] { Print(user, "answered the call"); },
        [this](int32_t code, const std::string& message) { Failed("AcceptCall", code, message); });
  }
  void RemoteStream(const std::shared_ptr<zuv::base::RemoteStream>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    DetachLocked();
    watched_ = stream ? stream->MediaStream() : nullptr;
    if (!watched_) return;
    for (const auto& track : watched_->GetVideoTracks()) track->AddOrUpdateSink(&video_, rtc::VideoSinkWants());
  }
  void MediaReady() {
    const int64_t since = args_.caller ? dial_started_ms_.load() : answer_started_ms_.load();
    Print(args_.user, "media ready " + std::to_string(NowMs() - since) + " ms after " +
                          (args_.caller ? "dialling" : "answering"));
    Signal([this] { media_ready_ = true; });
  }
  void Hangup(const Party& peer, int32_t reason) {
    Print(args_.user, peer.uid + " hung up (reason " + std::to_string(reason) + ")");
    Signal([this] { hung_up_ = true; });
  }
  void Failed(const std::string& what, int32_t code, const std::string& message) {
    Print(args_.user, what + " failed: " + std::to_string(code) + " " + message);
    Signal([this] { failed_ = true; });
  }
  void Stats(const std::vector<zuv::p2p::SdkStatsItem>& items) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& item : items) {
      if (args_.verbose) std::fprintf(stderr, "[%s] statistics item %s\n", args_.user.c_str(), item.text.c_str());
      ReadNetwork(item.text, &network_);
    }
  }
  const PartyArgs& args() const { return args_; }

 private:
  std::shared_ptr<P2pClient> Client() {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
  }
  bool HasFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  template <typename F>
  void Signal(F change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }
  template <typename P>
  bool WaitUntil(P done, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done() || failed_; }) &&
           !failed_;
  }
  void DetachLocked() {
    if (!watched_) return;
    for (const auto& track : watched_->GetVideoTracks()) track->RemoveSink(&video_);
    watched_ = nullptr;
  }
  std::string SetUp();
  void TearDown();
  // A line of what arrived; true once the peer's tone is heard.
  bool PrintSecond(int* last_frames);

  const PartyArgs args_;
  P2pMediaParty media_;
  std::shared_ptr<SioP2pSignalingTransport> transport_;
  zuv::base::AudioDeviceDataObserverImpl* device_observer_ = nullptr;
  PlayoutAnalyzer playout_;
  CountingSink video_;
  std::atomic<int64_t> dial_started_ms_{0};
  std::atomic<int64_t> answer_started_ms_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<CallObserver> observer_;                      // guarded by mutex_
  std::shared_ptr<P2pClient> client_;                           // guarded by mutex_
  rtc::scoped_refptr<webrtc::MediaStreamInterface> watched_;    // guarded by mutex_
  CallNetwork network_;                                         // guarded by mutex_
  bool media_ready_ = false;                                    // guarded by mutex_
  bool hung_up_ = false;                                        // guarded by mutex_
  bool failed_ = false;                                         // guarded by mutex_
};

void CallObserver::OnCalleeTry(const std::string&, const Party& callee, const std::string&) {
  Print(app_->args().user, "the relay reached " + callee.uid + " (trying)");
}
void CallObserver::OnCalleeRing(const std::string&, const Party& callee, const std::string&) {
  Print(app_->args().user, callee.uid + "'s phone rings");
}
void CallObserver::OnCalleeAccept(const std::string&, const Party& callee) {
  Print(app_->args().user, callee.uid + " answered");
}
void CallObserver::OnIncomingCall(const std::string& call_id, const Party& caller, const std::string&,
                                  const std::string&, const std::string&) {
  app_->Incoming(call_id, caller);
}
void CallObserver::OnRemoteStreamPrepared(const std::string&, std::shared_ptr<zuv::base::RemoteStream> stream) {
  app_->RemoteStream(stream);
}
void CallObserver::OnMediaReady(const std::string&) { app_->MediaReady(); }
void CallObserver::OnHangup(const std::string&, const Party& peer, int32_t reason, const std::string&) {
  app_->Hangup(peer, reason);
}
void CallObserver::OnErrorOccurs(const std::string&, bool, int32_t code, const std::string& message) {
  app_->Failed("the call", code, message);
}
void CallObserver::OnSdkStats(const std::vector<zuv::p2p::SdkStatsItem>& items) { app_->Stats(items); }

std::string PartyApp::SetUp() {
  Party identity;
  identity.uid = args_.user;
  identity.domain = kDomain;
  identity.nick = args_.user;
  identity.did = args_.user + "-device";
  identity.ua = "vela-p2p-demo";
  const std::string why = MakeP2pMediaParty({args_.tone_hz, args_.user, kWidth, kHeight, kFps}, &media_);
  if (!why.empty()) return why;
  device_observer_ = media_.factory->GetPeerConnectionDependencyFactory()->audio_device_data_observer();
  if (device_observer_) device_observer_->SetRenderDataSink(&playout_);
  transport_ = std::make_shared<SioP2pSignalingTransport>(args_.relay_uri, identity);
  if (!transport_->WaitRegistered(kWaitMs)) return "not registered with the signalling relay";
  Print(args_.user, "registered with the signalling relay as " + identity.uid + "@" + identity.domain + " (" +
                        identity.did + ")");
  auto observer = std::make_shared<CallObserver>(this);
  std::shared_ptr<P2pClient> client = zuv::p2p::MakeP2pClient(*media_.factory, identity, transport_, observer);
  if (!client) return "no call client";
  if (!client->Init({{"mvx-config", kClientConfig}})) return "the call client did not start";
  client->EnableVideoCall(true);
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
  client_ = std::move(client);
  return "";
}

void PartyApp::TearDown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DetachLocked();
  }
  if (device_observer_) device_observer_->SetRenderDataSink(nullptr);
  device_observer_ = nullptr;
  // The client goes outside the lock: its observer's tasks take it.
  std::shared_ptr<P2pClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client = std::move(client_);
  }
  client.reset();
  transport_.reset();
  media_.Close();
}

bool PartyApp::PrintSecond(int* last_frames) {
  const CountingSink::Figures f = video_.figures();
  double dbfs = 0;
  int hz = 0;
  playout_.Analyze(&dbfs, &hz);
  CallNetwork network;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    network = network_;
  }
  char net[96] = "no statistics yet";
  if (network.rtt_ms >= 0 || network.receive_kbps >= 0)
    std::snprintf(net, sizeof net, "rtt %d ms, receive %d kbps", network.rtt_ms, network.receive_kbps);
  char line[320];
  std::snprintf(line, sizeof line,
                "from %s: video %dx%d, %d frames decoded, %d fps (counter %d) | audio %.0f dBFS, %s | %s",
                args_.peer.c_str(), f.width, f.height, f.frames, f.frames - *last_frames, f.last_counter, dbfs,
                hz > 0 ? (std::to_string(hz) + " Hz").c_str() : "silent", net);
  Print(args_.user, line);
  *last_frames = f.frames;
  return hz > 0 && std::abs(hz - args_.peer_hz) <= 15;
}

int PartyApp::Run() {
  const std::string why = SetUp();
  if (!why.empty()) {
    Print(args_.user, why);
    return 1;
  }
  std::shared_ptr<P2pClient> client = Client();
  if (args_.caller) {
    Party callee;
    callee.uid = args_.peer;
    callee.domain = kDomain;
    callee.did = args_.peer + "-device";
    Print(args_.user, "dialling " + args_.peer);
    dial_started_ms_ = NowMs();
    client->MakeCall(
        kCallId, callee, "", media_.stream, zuv::p2p::P2pCallOptions{}, "", [] {},
        [this](int32_t code, const std::string& message) { Failed("MakeCall", code, message); });
  } else {
    Print(args_.user, "waiting for a call");
  }
  bool ok = WaitUntil([this] { return media_ready_; }, kWaitMs);
  if (!ok) Print(args_.user, "the call did not come up");
  bool heard_peer = false;
  int frames_at_end = 0;
  bool hangup_done = false;
  if (ok) {
    int last_frames = 0;
    // The caller talks for the call's time; the callee until the hang-up
    // arrives (or long after the caller should have sent it).
    const int limit = args_.caller ? args_.seconds : args_.seconds + kWaitMs / 1000;
    for (int second = 1; second <= limit; ++second) {
      if (!args_.caller && (WaitUntil([this] { return hung_up_; }, 1000) || HasFailed())) break;
      if (args_.caller) std::this_thread::sleep_for(std::chrono::seconds(1));
      heard_peer = PrintSecond(&last_frames) || heard_peer;
    }
    frames_at_end = video_.figures().frames;
    if (args_.caller) {
      Print(args_.user, "hanging up");
      // Shared: an answer after the wait below still finds it.
      auto result = std::make_shared<std::promise<bool>>();
      client->Hangup(
          kCallId, 0, false, [result] { result->set_value(true); },
          [this, result](int32_t code, const std::string& message) {
            Failed("Hangup", code, message);
            result->set_value(false);
          });
      auto done = result->get_future();
      hangup_done = done.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready && done.get();
      if (!hangup_done) Print(args_.user, "the hang-up was not sent");
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      hangup_done = hung_up_;
    }
    if (!args_.caller && !hangup_done) Print(args_.user, "no hang-up arrived from " + args_.peer);
    if (frames_at_end == 0) Print(args_.user, "no video received from " + args_.peer);
    if (!heard_peer) Print(args_.user, "did not hear the tone of " + args_.peer);
  }
  client.reset();
  TearDown();
  return ok && hangup_done && frames_at_end > 0 && heard_peer ? 0 : 1;
}

pid_t Spawn(const PartyArgs& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> argv_text = {"vela-p2p-demo", "--party", args.user,
                                          "--peer",        args.peer, "--relay",
                                          args.relay_uri,  "--hz",    std::to_string(args.tone_hz),
                                          "--peer-hz",     std::to_string(args.peer_hz),
                                          "--seconds",     std::to_string(args.seconds)};
    if (args.caller) argv_text.push_back("--caller");
    if (args.verbose) argv_text.push_back("--verbose");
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
  PartyArgs args;
  bool party_mode = false;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    auto number = [&](int fallback) {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      return !v.empty() && *end == 0 && n > 0 && n < 100000 ? static_cast<int>(n) : fallback;
    };
    if (a == "--party") {
      party_mode = true;
      args.user = value();
    } else if (a == "--peer") {
      args.peer = value();
    } else if (a == "--relay") {
      args.relay_uri = value();
    } else if (a == "--hz") {
      args.tone_hz = number(args.tone_hz);
    } else if (a == "--peer-hz") {
      args.peer_hz = number(args.peer_hz);
    } else if (a == "--seconds") {
      args.seconds = number(args.seconds);
    } else if (a == "--caller") {
      args.caller = true;
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--verbose") {
      args.verbose = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--keep] [--verbose]\n", argv[0]);
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (party_mode) {
    vela::base::SetConsoleSeverity(args.verbose ? vela::base::LogSeverity::kInfo : vela::base::LogSeverity::kError);
    return PartyApp(args).Run();
  }

  std::string why;
  if (!P2pRelayProcess::Available(&why)) {
    std::fprintf(stderr, "vela-p2p-demo: cannot start the signalling relay: %s\n", why.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/vela-p2p-demo-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string work_dir = tmpl;
  // The relay's own output (and the engines' with --verbose) goes to a file
  // of the run.
  if (!freopen((work_dir + "/run.log").c_str(), "w", stderr)) return 1;
  auto relay = std::make_unique<P2pRelayProcess>();
  if (relay->port() <= 0) {
    std::printf("vela-p2p-demo: the signalling relay did not start (see %s/run.log)\n", tmpl);
    return 1;
  }
  std::printf("vela-p2p-demo: signalling relay %s (socket.io over TLS)\n", relay->uri().c_str());
  std::fflush(stdout);
  args.relay_uri = relay->uri();
  PartyArgs alice = args, bob = args;
  alice.user = "alice";
  alice.peer = "bob";
  alice.tone_hz = 440;
  alice.peer_hz = 660;
  alice.caller = true;
  bob.user = "bob";
  bob.peer = "alice";
  bob.tone_hz = 660;
  bob.peer_hz = 440;
  // Bob waits for the call: alice dials once his device is registered.
  const pid_t b = Spawn(bob);
  const bool registered = relay->WaitRegistered("bob", "bob-device", kWaitMs);
  const pid_t a = registered ? Spawn(alice) : -1;
  if (!registered) {
    std::printf("vela-p2p-demo: bob did not register with the relay\n");
    kill(b, SIGTERM);
  }
  const int ra = Wait(a);
  const int rb = Wait(b);
  bool ok = registered && ra == 0 && rb == 0;
  // What the relay routed between them: the call's signalling.
  std::map<std::string, int> routed;
  for (const auto& entry : relay->Record()) {
    const Json::Value& m = entry.message;
    const std::string type = m["type"].asString();
    std::string what =
        m["method"].asString() + (type == "req" ? "" : " " + std::to_string(m["status_code"].asInt()));
    // The answered call is cancelled on the callee's other devices.
    if (type == "req" && m["route"].asString().find("exclude_device_ids") != std::string::npos)
      what += " (to the other devices of " + m["to"]["uid"].asString() + ")";
    ++routed[what];
    if (args.verbose) std::fprintf(stderr, "relay routed %s\n", m.toStyledString().c_str());
  }
  std::string routed_text;
  for (const auto& [what, count] : routed)
    routed_text += (routed_text.empty() ? "" : ", ") + what + (count > 1 ? " x" + std::to_string(count) : "");
  std::printf("vela-p2p-demo: the relay routed %s\n", routed_text.empty() ? "nothing" : routed_text.c_str());
  relay.reset();
  if (ok && !keep) {
    std::printf("vela-p2p-demo: done\n");
    std::filesystem::remove_all(tmpl);
  } else {
    std::printf("vela-p2p-demo: %s (logs in %s)\n", ok ? "done" : "FAILED", tmpl);
  }
  return ok ? 0 : 1;
}
