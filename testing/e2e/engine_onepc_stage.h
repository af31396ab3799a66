// The two-engine stage of the default-path call tests and benches: the
// scheduling and conference fixtures with the loopback media server, and
// alice and bob as engines in peer processes of their own (the including
// program in peer mode when `kPeerUserEnv` is set; its main calls
// `RunPeer`). Every test makes and ends its own stage.
//
// Threads: the test's thread drives the stage and the peers; each peer's
// reader thread records its events.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The media headers first: their unqualified rtc:: names would otherwise
// find vela::rtc.
#include "api/video/i420_buffer.h"
#include "media_engine/pc/video_pattern.h"
#include "testing/media_server/counter_watch.h"
#include "testing/peer_event_log.h"
#include "testing/peer_process.h"
#include "testing/process_counts.h"
#include "testing/pulse_rig_platform.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"
#include "include/vela/rtc_engine_video_sink.h"
#include "testing/counter_camera.h"

namespace vela::onepc_e2e {

using vela::publish_e2e::Eventually;
using vela::publish_e2e::kApp;
using vela::publish_e2e::kChannel;
using vela::rtc::RtcEngine;
using vela::testing::PeerProcess;

// Peer mode: the user the peer joins as; the other settings of the peer.
constexpr char kPeerUserEnv[] = "VELA_ONEPC_E2E_PEER";
constexpr char kSchedulingEnv[] = "VELA_ONEPC_E2E_SCHEDULING";
constexpr char kCaEnv[] = "VELA_ONEPC_E2E_CA";
constexpr char kWorkDirEnv[] = "VELA_ONEPC_E2E_DIR";
constexpr char kToneEnv[] = "VELA_ONEPC_E2E_HZ";
constexpr char kCounterBaseEnv[] = "VELA_ONEPC_E2E_BASE";
constexpr char kExtrasEnv[] = "VELA_ONEPC_E2E_EXTRAS";

// Creation extras of both paths. Neither names the conference client: the
// default path is the built-in one. Reachability probes stay off (they
// would leave the loopback).
constexpr char kDefaultPathExtras[] = R"({"arcrtcConfig":{"netDetEnable":false}})";
constexpr char kMultiPcExtras[] = R"({"switches":{"enable_one_pc_v1":false},"arcrtcConfig":{"netDetEnable":false}})";

constexpr char kSpeaker[] = "spk";
constexpr char kMicrophone[] = "mic";
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 15;
// The camera's simulcast layers in the built-in configuration at that size.
const std::set<int> kLayerWidths = {320, 640};
// Each engine's counters stay in its own half of the 16-bit counter space.
constexpr int kCounterHalf = vela::media::SyntheticVideoSource::kCounterModulo / 2;

struct User {
  const char* name;
  int tone_hz;
  int counter_base;
};
constexpr User kAlice{"alice", 440, 0};
constexpr User kBob{"bob", 660, kCounterHalf};

inline std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// ---- Peer mode --------------------------------------------------------------

// What the peer's application sees, as text lines sent to the test:
//   "join:<result>", "leave:<result>", "online:<uid>", "offline:<uid>",
//   "error:<code>:<message>", "vpub:<old>-><new>", "apub:<old>-><new>",
//   "video:<uid>:<old>-><new>", "audio:<uid>:<old>-><new>",
//   "track:<uid>:<audio>:<video>", "first-frame:<uid>:<track>".
class PeerListener : public vela::rtc::RtcEngineEventListener {
 public:
  void OnJoinChannelResult(int result, const char*, const char*, int) override { Emit("join:" + std::to_string(result)); }
  void OnLeaveChannelResult(int result, vela::rtc::RtcEngineStats) override { Emit("leave:" + std::to_string(result)); }
  void OnRemoteUserOnLineNotify(const char* uid, int) override { Emit("online:" + Str(uid)); }
  void OnRemoteUserOffLineNotify(const char* uid, vela::rtc::RtcEngineUserOfflineReason) override {
    Emit("offline:" + Str(uid));
  }
  void OnOccurError(int error, const char* msg) override { Emit("error:" + std::to_string(error) + ":" + Str(msg)); }
  void OnVideoPublishStateChanged(vela::rtc::RtcEnginePublishState o, vela::rtc::RtcEnginePublishState n, int,
                                  const char*) override {
    Emit("vpub:" + std::to_string(o) + "->" + std::to_string(n));
  }
  void OnAudioPublishStateChanged(vela::rtc::RtcEnginePublishState o, vela::rtc::RtcEnginePublishState n, int,
                                  const char*) override {
    Emit("apub:" + std::to_string(o) + "->" + std::to_string(n));
  }
  void OnVideoSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                    vela::rtc::RtcEngineSubscribeState n, int, const char*) override {
    Emit("video:" + Str(uid) + ":" + std::to_string(o) + "->" + std::to_string(n));
  }
  void OnAudioSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                    vela::rtc::RtcEngineSubscribeState n, int, const char*) override {
    Emit("audio:" + Str(uid) + ":" + std::to_string(o) + "->" + std::to_string(n));
  }
  void OnRemoteTrackAvailableNotify(const char* uid, vela::rtc::RtcEngineAudioTrack audio,
                                    vela::rtc::RtcEngineVideoTrack video) override {
    Emit("track:" + Str(uid) + ":" + std::to_string(audio) + ":" + std::to_string(video));
  }
  void OnFirstVideoFrameReceived(const char* uid, vela::rtc::RtcEngineVideoTrack track, int) override {
    Emit("first-frame:" + Str(uid) + ":" + std::to_string(track));
  }

 private:
  static std::string Str(const char* s) { return s ? s : "(null)"; }
  static void Emit(const std::string& text) { vela::testing::EmitPeerLine("ev " + text); }
};

// The counters of the remote camera frames the application's sink gets; its
// first frame is the event "decoded".
class CounterSink : public vela::rtc::RtcEngineVideoStreamSink {
 public:
  void OnFrame(vela::rtc::RtcEngineVideoFrame& frame) override {
    if (!decoded_.exchange(true)) vela::testing::EmitPeerLine("ev decoded");
    if (!frame.data || frame.width <= 0 || frame.height <= 0) {
      watch_.Record(std::nullopt, frame.width, frame.height);
      return;
    }
    const uint8_t* data = static_cast<const uint8_t*>(frame.data);
    rtc::scoped_refptr<webrtc::I420Buffer> copy =
        webrtc::I420Buffer::Copy(frame.width, frame.height, data + frame.offset[0], frame.stride[0],
                                 data + frame.offset[1], frame.stride[1], data + frame.offset[2], frame.stride[2]);
    watch_.Record(vela::media::SyntheticVideoSource::DecodeCounter(*copy), frame.width, frame.height);
  }
  vela::media_server::CounterWatch::Figures figures() const { return watch_.figures(); }

 private:
  vela::media_server::CounterWatch watch_;
  std::atomic<bool> decoded_{false};
};


// Commands (one line each, replies "re <seq> <text>"):
//   "join" -> JoinChannel's result; "leave" -> LeaveChannel's;
//   "camera <0|1>" -> PublishLocalVideoStream's; "sink <uid>" ->
//   AddRemoteVideoSink's; "figures" -> "<frames> <readable> <first> <last>
//   <out_of_order> <width> <height> <since_last_ms>" of the sink; "hear" ->
//   "<hz> <rms>": the dominant tone and level of the last half second of a
//   second the engine played out (its PulseAudio server's speaker monitor).
class Peer {
 public:
  Peer() : user_(Env(kPeerUserEnv)) {
    const std::string dir = Env(kWorkDirEnv);
    std::filesystem::create_directories(dir + "/" + user_ + "-logs");
    std::filesystem::create_directories(dir + "/" + user_ + "-state");
    const int hz = std::stoi(Env(kToneEnv));
    rig_ = vela::testing::StartPlatformPulse({.sinks = {kSpeaker}, .sine_sources = {{kMicrophone, hz}}}, kSpeaker,
                                             kMicrophone, &why_);
    if (!rig_) return;
    RtcEngine::SetLogDirPath((dir + "/" + user_ + "-logs").c_str());
    vela::e2e::JoinStage::KeepHttpDnsOnLoopback(dir + "/" + user_ + "-state");
    vela::e2e::JoinStage::TrustTestCa(Env(kCaEnv));
    engine_ = RtcEngine::Create(Env(kExtrasEnv).c_str());
    if (!engine_) {
      why_ = "no engine";
      return;
    }
    engine_->SetEngineEventListener(&listener_);
    vela::rtc::RtcEngineVideoEncoderConfiguration config;
    config.dimensions = {kWidth, kHeight};
    config.frameRate = kFps;
    config.degradation = 2;  // keeps the size on a busy host
    engine_->SetVideoEncoderConfiguration(config);
    engine_->SetExternalVideoSource(true, vela::rtc::RtcEngineVideoTrackCamera);
    engine_->SubscribeAllRemoteAudioStreams(true);
    engine_->SubscribeAllRemoteVideoStreams(true);
    engine_->PublishLocalAudioStream(true);
    engine_->PublishLocalVideoStream(true);
    pusher_ = std::make_unique<vela::testing::CounterCamera>(engine_, std::stoi(Env(kCounterBaseEnv)), kWidth, kHeight,
                                                             kFps);
  }
  ~Peer() {
    pusher_.reset();
    if (engine_) {
      engine_->RemoveRemoteVideoSink(&sink_, sink_uid_.c_str(), vela::rtc::RtcEngineVideoTrackCamera);
      engine_->SetEngineEventListener(nullptr);
      RtcEngine::Destroy(engine_);
    }
    vela::testing::StopPlatformPulse(rig_);
  }

  bool ok() const { return engine_ != nullptr; }
  const std::string& why() const { return why_; }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "join") {
      const std::string token = vela::testing::SchedulingFixture::AppToken(kApp, user_);
      const std::string url = Env(kSchedulingEnv);
      vela::rtc::RtcEngineAuthInfo info;
      info.channelId = kChannel;
      info.userId = user_.c_str();
      info.appId = kApp;
      info.token = token.c_str();
      info.gslbServer = url.c_str();
      return std::to_string(engine_->JoinChannel(info, user_.c_str()));
    }
    if (command == "leave") return std::to_string(engine_->LeaveChannel());
    if (command == "camera") {
      int on = 0;
      in >> on;
      return std::to_string(engine_->PublishLocalVideoStream(on != 0));
    }
    if (command == "sink") {
      in >> sink_uid_;
      return std::to_string(engine_->AddRemoteVideoSink(&sink_, sink_uid_.c_str(), vela::rtc::RtcEngineVideoTrackCamera));
    }
    if (command == "figures") {
      const auto f = sink_.figures();
      std::ostringstream out;
      out << f.frames << " " << f.readable << " " << f.first << " " << f.last << " " << f.out_of_order << " "
          << f.width << " " << f.height << " " << f.since_last_ms;
      return out.str();
    }
    if (command == "hear") {
      const vela::testing::ToneReading heard = vela::testing::HearSink(*rig_, kSpeaker, 1000, 500);
      std::ostringstream out;
      out << heard.frequency_hz << " " << heard.rms;
      return out.str();
    }
    // A leave ends the local tracks: a later call publishes them again.
    if (command == "mic") {
      int on = 0;
      in >> on;
      return std::to_string(engine_->PublishLocalAudioStream(on != 0));
    }
    // The sink off again (before a leave, so that the next call's "sink"
    // finds it free).
    if (command == "unsink") {
      return std::to_string(
          engine_->RemoveRemoteVideoSink(&sink_, sink_uid_.c_str(), vela::rtc::RtcEngineVideoTrackCamera));
    }
    // "<threads> <descriptors> <resident bytes, allocator trimmed>" of the
    // peer process.
    if (command == "counts") {
      return std::to_string(vela::testing::CountThreads()) + " " + std::to_string(vela::testing::CountDescriptors()) +
             " " + std::to_string(vela::testing::TrimmedResidentBytes());
    }
    return "unknown";
  }

 private:
  const std::string user_;
  std::string why_;
  std::unique_ptr<vela::testing::PulseRig> rig_;
  RtcEngine* engine_ = nullptr;
  PeerListener listener_;
  CounterSink sink_;
  std::string sink_uid_;
  std::unique_ptr<vela::testing::CounterCamera> pusher_;
};

inline int RunPeer() {
  Peer peer;
  vela::testing::EmitPeerLine(peer.ok() ? "ev ready" : "ev not-ready " + peer.why());
  if (!peer.ok()) return 1;
  vela::testing::ServePeerCommands(
      [&peer](std::istringstream& in, const std::string& command) { return peer.Handle(in, command); });
  return 0;
}

// ---- The test's side --------------------------------------------------------

// The events of one peer, in arrival order.
using PeerEvents = vela::testing::PeerEventLog;

// Parsed answer of a peer's "figures".
struct SinkFigures {
  int frames = -1, readable = 0, first = -1, last = -1, out_of_order = 0, width = 0, height = 0;
  long long since_last_ms = -1;
};
inline SinkFigures ParseFigures(const std::string& text) {
  SinkFigures f;
  std::istringstream in(text);
  if (!(in >> f.frames >> f.readable >> f.first >> f.last >> f.out_of_order >> f.width >> f.height >>
        f.since_last_ms))
    f.frames = -1;
  return f;
}

// Parsed answer of a peer's "hear" (frequency -1: no answer).
struct Heard {
  double hz = -1;
  double rms = 0;
};
inline Heard ParseHeard(const std::string& text) {
  Heard h;
  std::istringstream in(text);
  if (!(in >> h.hz >> h.rms)) h.hz = -1;
  return h;
}

// The channel's conference mix, as the media server makes it: owned by
// "mcu", audio only, each engine hearing the others' microphones.
inline const std::string kConferenceMix = std::string(kChannel) + "-common";
// The least level an engine's playout of a tone reads (RMS of full scale).
constexpr double kHeardFloor = 0.01;

struct Engine {
  User user;
  PeerEvents events;
  std::unique_ptr<PeerProcess> process;
};

// The ssrcs an uplink connection of the media server receives on.
struct UplinkFigures {
  std::map<uint32_t, int> video_frames;      // readable frames per layer ssrc
  std::map<uint32_t, int> video_disorder;    // counters out of order per layer ssrc
  std::set<int> video_widths;                // of the layers' decoded frames
  std::map<uint32_t, double> audio_hz;       // dominant frequency per audio ssrc
};

class OnePcCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!vela::publish_e2e::SubscribeStage::Available(&why)) GTEST_SKIP() << why;
    zuv::signal::test::LoopbackServices::Options options;
    options.conference.media_server.binary = VELA_MEDIA_SERVER_BIN;
    // Both engines publish: each must see the room versions of its own
    // publications, or the other's arrive past a gap.
    options.conference.notify_owner = true;
    // The cameras go out in the configuration's simulcast layers.
    options.conference.simulcast = true;
    // The conference client signals over socket.io, not the link client.
    options.scheduling.static_config = R"({"linkClientConfig":{"enable":false}})";
    options.scheduling.app_ids = {kApp};
    services_ = std::make_unique<zuv::signal::test::LoopbackServices>(options);
    ASSERT_TRUE(services_->ok());
    char dir[] = "/tmp/vela-onepc-e2e-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    work_dir_ = dir;
  }
  void TearDown() override {
    for (Engine* e : {&alice_, &bob_}) {
      if (e->process) e->process->Quit();
      e->process.reset();
    }
    services_.reset();
    if (!work_dir_.empty() && !HasFailure()) std::filesystem::remove_all(work_dir_);
  }

  zuv::signal::test::ConferenceFixture& fixture() { return services_->conference(); }

  // Starts the peer of `e` on `extras`; false (with a failure) when it is
  // not ready.
  bool StartPeer(Engine& e, const char* extras) {
    std::string why;
    PeerEvents* events = &e.events;
    e.process = PeerProcess::Start(
        {std::string(kPeerUserEnv) + "=" + e.user.name, std::string(kSchedulingEnv) + "=" + services_->scheduling_url(),
         std::string(kCaEnv) + "=" + zuv::signal::test::LoopbackServices::ca_file(),
         std::string(kWorkDirEnv) + "=" + work_dir_, std::string(kToneEnv) + "=" + std::to_string(e.user.tone_hz),
         std::string(kCounterBaseEnv) + "=" + std::to_string(e.user.counter_base),
         std::string(kExtrasEnv) + "=" + extras},
        [events](const std::string& text) { events->Add(text); }, nullptr, &why);
    if (!e.process) {
      ADD_FAILURE() << why;
      return false;
    }
    if (e.events.WaitFor("ready", 30000) < 0) {
      ADD_FAILURE() << e.user.name << " not ready: " << e.events.All();
      return false;
    }
    return true;
  }
  // Joins `e`; waits for "join:0".
  bool Join(Engine& e) {
    const std::string started = e.process->Call("join", 5000);
    if (started != "0" || e.events.WaitFor("join:", 20000) < 0 || e.events.Count("join:0") != 1) {
      ADD_FAILURE() << e.user.name << " join " << started << ": " << e.events.All();
      return false;
    }
    return true;
  }
  // Both engines joined (bob first), each subscribed to the other's camera
  // and microphone with a sink on the camera.
  bool StartCall(const char* extras) {
    if (!StartPeer(alice_, extras) || !StartPeer(bob_, extras)) return false;
    if (!Join(bob_) || !Join(alice_)) return false;
    for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
      const std::string name = other->user.name;
      // The sink goes on at "subscribed", which may come before the receive
      // track exists: the stream keeps it and puts it on the track then.
      if (e->events.WaitFor("video:" + name + ":2->3", 20000) < 0) {
        ADD_FAILURE() << e->user.name << " did not subscribe to " << name << ": " << e->events.All();
        return false;
      }
      if (e->process->Call("sink " + name, 5000) != "0") {
        ADD_FAILURE() << e->user.name << ": AddRemoteVideoSink refused";
        return false;
      }
      if (e->events.WaitFor("first-frame:" + name + ":1", 20000) < 0) {
        ADD_FAILURE() << e->user.name << " got no frame of " << name << ": " << e->events.All();
        return false;
      }
    }
    return true;
  }

  SinkFigures Figures(Engine& e) { return ParseFigures(e.process->Call("figures", 5000)); }
  Heard Hear(Engine& e) { return ParseHeard(e.process->Call("hear", 5000)); }
  // True once `e` plays out `hz` (within 10 Hz) above kHeardFloor.
  bool Hears(Engine& e, int hz, Heard* last, int timeout_ms = 30000) {
    return Eventually(
        [&] {
          *last = Hear(e);
          return std::abs(last->hz - hz) <= 10 && last->rms > kHeardFloor;
        },
        timeout_ms, 100);
  }
  // Announces kConferenceMix in the channel; false when the fixture or the
  // media server refused it.
  bool AddConferenceMix() { return fixture().AddConferenceMix(kChannel, kConferenceMix); }
  // True once `e`'s sink read `more` counters more than now, in order.
  bool SinkRises(Engine& e, int more, SinkFigures* last, int timeout_ms = 20000) {
    const int from = std::max(0, Figures(e).readable);
    return Eventually(
        [&] {
          *last = Figures(e);
          return last->readable >= from + more;
        },
        timeout_ms, 100);
  }

  // Each engine's sink reads 30 more of the other's own counters, in order,
  // on one of the camera's layers.
  void ExpectEachReadsTheOther() {
    for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
      SCOPED_TRACE(e->user.name);
      SinkFigures f;
      EXPECT_TRUE(SinkRises(*e, 30, &f)) << f.readable << " readable of " << f.frames;
      EXPECT_EQ(f.out_of_order, 0);
      EXPECT_GE(f.first, other->user.counter_base);
      EXPECT_LT(f.last, other->user.counter_base + kCounterHalf);
      EXPECT_EQ(kLayerWidths.count(f.width), 1u) << f.width;
    }
  }

  // The media server's figures of `connection` ("reply"[1] of its stats);
  // false when it does not know the connection.
  bool ServerStats(const std::string& connection, rapidjson::Document* stats) {
    std::string line;
    if (!fixture().MediaCall(R"({"op":"stats","connection":")" + connection + "\"}", &line)) return false;
    rapidjson::Document d;
    d.Parse(line.c_str());
    if (d.HasParseError() || !d.HasMember("reply") || d["reply"].Size() < 2) return false;
    stats->CopyFrom(d["reply"][1], stats->GetAllocator());
    return true;
  }
  UplinkFigures Uplink(const std::string& connection) {
    UplinkFigures out;
    rapidjson::Document stats;
    if (!ServerStats(connection, &stats) || !stats.HasMember("ssrcs")) return out;
    for (const auto& m : stats["ssrcs"].GetObject()) {
      const uint32_t ssrc = static_cast<uint32_t>(std::stoul(m.name.GetString()));
      const auto& f = m.value;
      if (sio::test::Str(f, "kind") == "audio") {
        out.audio_hz[ssrc] = f["blocks"].GetInt64() > 0 ? f["frequency_hz"].GetDouble() : 0;
      } else {
        out.video_frames[ssrc] = f["readable"].GetInt();
        out.video_disorder[ssrc] = f["out_of_order"].GetInt();
        out.video_widths.insert(f["width"].GetInt());
      }
    }
    return out;
  }

  // The open connection of `user` in `direction` ("in": uplink), "" when
  // there is none.
  std::string ConnectionOf(const std::string& user, const std::string& direction) {
    for (const auto& c : fixture().OnePcConnections()) {
      if (c.user == user && c.direction == direction) return c.id;
    }
    return "";
  }
  std::map<std::string, int> ConnectionCounts(const std::string& user) {
    std::map<std::string, int> counts;
    for (const auto& c : fixture().OnePcConnections()) {
      if (c.user == user) ++counts[c.direction];
    }
    return counts;
  }

  // The secrets of the run: the application tokens, what the scheduling
  // fixture issued, the fixture's tickets, and the ICE passwords and DTLS
  // fingerprints of every offer the engines sent.
  std::vector<std::string> RunSecrets() {
    std::vector<std::string> secrets = services_->scheduling().IssuedSecrets();
    for (const User& u : {kAlice, kBob}) secrets.push_back(vela::testing::SchedulingFixture::AppToken(kApp, u.name));
    for (const auto& t : fixture().IssuedTickets()) secrets.push_back(t);
    std::istringstream all(fixture().lines.All());
    for (std::string line; std::getline(all, line);) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      if (d.HasParseError() || !d.IsObject() || !zuv::signal::test::ConferenceFixture::Is(d, "request") ||
          sio::test::Str(d, "name") != "create-peer-connection" || !d.HasMember("data") || !d["data"].IsObject())
        continue;
      std::istringstream sdp(sio::test::Str(d["data"], "sdpOffer"));
      for (std::string row; std::getline(sdp, row);) {
        if (!row.empty() && row.back() == '\r') row.pop_back();
        for (const char* key : {"a=ice-pwd:", "a=fingerprint:"}) {
          if (row.rfind(key, 0) == 0) {
            std::string value = row.substr(strlen(key));
            // The fingerprint's hash, without its algorithm name.
            if (const size_t space = value.find(' '); space != std::string::npos) value = value.substr(space + 1);
            secrets.push_back(value);
          }
        }
      }
    }
    secrets.erase(std::remove_if(secrets.begin(), secrets.end(), [](const std::string& s) { return s.size() < 8; }),
                  secrets.end());
    return secrets;
  }

  std::unique_ptr<zuv::signal::test::LoopbackServices> services_;
  std::string work_dir_;
  Engine alice_{kAlice, {}, nullptr};
  Engine bob_{kBob, {}, nullptr};
};

}  // namespace vela::onepc_e2e
