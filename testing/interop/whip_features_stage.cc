// whip_features_stage: the engine's side of the features bench against
// Chromium, driven by whip_driver.mjs --features=1 like whip_stage (one JSON
// object per line on standard input and output, inside run_interop.sh's
// private namespace). It runs the loopback stage (scheduling and conference
// fixtures, the media server with its WHIP/WHEP endpoint, a link server on
// QUIC bridged to the conference) and two engines in peer processes of
// their own (this program in peer mode), each on the default path with a
// private PulseAudio server, publishing the counter camera at the asked
// size (H.264) and a tone, subscribed to Chromium's camera only:
//   kOnUser   joins through a scheduling answer that turns every feature on:
//             signalling over the link on QUIC, a messaging session it
//             broadcasts kMessageRate stamped messages a second of
//             kMessageBytes into, statistics reports to the log service (the
//             log producer), the blocked-call watchdog and the
//             performance-level statistics; and the engine's own media
//             additions (kAdditionsOn): our FEC controller, AEC4, deep
//             concealment, BBR, RED and the playout MOS estimator;
//   kOffUser  joins through a second scheduling service whose answer turns
//             them off: socket.io signalling, no link (so no messaging), no
//             log service, no watchdog or performance-level statistics, and
//             the additions off (kAdditionsOff: no FEC controller, GoogCC,
//             AEC3, no deep concealment or RED, no MOS estimator).
// Chromium subscribes over WHEP to each engine's publication alike (the
// driver's second browser takes kOffUser's), so that the two engines differ
// in the features only.
//
// Lines out: {"type":"ready","whipPort"} or {"type":"skip","why"} (then exit
// 77); a reply {"type":"reply","id", ...} per request {"id", "op"}:
//   "announce" {"stream","codec","width","height","fps"} -> {"ok"}: as
//        whip_stage's
//   "join" {"width","height","fps"} -> {"result","video","audio","off",
//        "sink","pids":{"on","off"}}: both engines join (kOffUser first),
//        each with its sink on Chromium's camera ("sink": the worse of the
//        two AddRemoteVideoSink results); "video" and "audio" are kOnUser's
//        publications' stream ids, "off":{"video","audio"} kOffUser's; then
//        kOnUser's messaging starts
//        ("messaging": it did; "messageRate": kMessageRate)
//   "figures" -> {"frames","width","height","changes","luma","heardHz",
//        "heardRms","off":{...}}: kOnUser's sink and playout as whip_stage's
//        "figures" of its engine, and kOffUser's the same
//   "features" -> {"on":{...},"off":{...}}: what shows each engine's
//        features on or off: "additions" (the "media additions" line its
//        engine logged, "" when none was found),
//        "linkHellos" (of the link server, which only kOnUser's answer
//        names), "messagingAvailable" (its data sync came up),
//        "statistics" and "logLines" (records the log service took from it),
//        "watchdog" (its process has the watchdog's thread), "sent" and
//        "refused" (messages, kOnUser only; the sending goes on)
//   "heap" -> {"on","off","sanitized"}: each engine's live heap in bytes as
//        its allocator counts it (0 when the peer did not answer), and
//        whether this program runs under a sanitizer, whose runtime holds
//        memory of its own in the resident set (ThreadSanitizer's shadow,
//        AddressSanitizer's quarantine and shadow)
//   "session" {"session"} -> {"stats"}: as whip_stage's
//   "quit" -> ends.
//
// Threads: the main thread reads requests and drives the stage and the peer
// processes; each peer's reader thread records its events.
#include <json/json.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The call stage first: its media headers name ::rtc from inside vela's
// namespaces, before vela::rtc is declared.
#include "testing/e2e/engine_onepc_stage.h"
#include "testing/e2e/engine_link_stage.h"
#include "testing/e2e/engine_messaging_stage.h"
#include "testing/interop/pattern_sink.h"
#include "testing/interop/publication.h"
#include "testing/interop/stage_lines.h"
#include "testing/media_server/json_lines.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::interop {
namespace {

namespace msg = vela::messaging_e2e;
using vela::media_server::JsonInt;
using vela::media_server::JsonLine;
using vela::media_server::JsonText;
using vela::onepc_e2e::Env;
using vela::onepc_e2e::kChannel;
using vela::publish_e2e::Eventually;

constexpr char kOnUser[] = "vela";
constexpr char kOffUser[] = "vela-off";
constexpr char kChromeUser[] = "chrome";
constexpr char kSession[] = "bench";
// A message a second, as the call demo's engines send them; of the
// messaging bench's size. The send limit is raised to 120 a second, as the
// latency bench has it, so that a faster stream tried by hand is not refused.
constexpr int kMessageRate = 1;
constexpr int kMessageBytes = 256;
constexpr int kOnToneHz = 660;  // whip_driver.mjs's ENGINE_TONE_HZ
constexpr int kOffToneHz = 1130;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The watchdog's thread name as /proc shows it (15 bytes).
constexpr char kWatchdogThread[] = "function_block_";
// The media additions of each answer, every one named either way (the
// sections the engine's "media additions" line reads, and the MOS
// estimator's). The neural suppressor is left to the built-in settings in
// both: their switch runs it whatever the answer says. The on answer runs
// BBR (with the 72-based switch allowed); the off answer GoogCC.
constexpr char kAdditionsOn[] =
    R"("videoFecConfigV2":{"enableFec":true},"bweConfig":{"enable72BasedControl":true},"bbrConfig":{"enable":true},)"
    R"("qrvAecConfigV2":{"ver":4},"dplcConfigV3":{"enable":true},"audioTransportConfig":{"red":true},)"
    R"("audioVelaMosConfig":{"velaMos":true})";
constexpr char kAdditionsOff[] =
    R"("videoFecConfigV2":{"enableFec":false},"bweConfig":{"enable72BasedControl":false},"bbrConfig":{"enable":false},)"
    R"("qrvAecConfigV2":{"ver":5},"dplcConfigV3":{"enable":false},"audioTransportConfig":{"red":false},)"
    R"("audioVelaMosConfig":{"velaMos":false})";

// ---- Peer mode --------------------------------------------------------------

// The call stage's peer subscribed to one remote camera only, with a
// pattern sink on it, and with messaging:
//   "pattern-sink <uid>" -> "<subscribe> <sink>": the results of
//        SubscribeRemoteVideoStream and AddRemoteVideoSink;
//   "pattern" -> PatternSink::Figures as JSON;
//   "heard" -> "<hz> <rms>": the dominant tone of the loudest 40 ms of a
//        second of playout (whip_stage's reading);
//   "rtm-join <sid>" -> JoinSession's result;
//   "broadcast <sid> <per second> <bytes>" -> "0": stamped payloads
//        broadcast into the session in the background;
//   "broadcast-figures" -> "<accepted> <refused> <first refusal>" so far.
// The messaging listener's lines ("rtm-state:", "rtm-join:", ...) are events
// as in the messaging stage.
class FeaturePeer : public vela::onepc_e2e::Peer {
 public:
  FeaturePeer() {
    if (!ok()) return;
    engine()->SubscribeAllRemoteVideoStreams(false);
    rtm_ = engine()->GetRtmClient();
    recorder_.SetClient(rtm_);
    if (rtm_) rtm_->SetListener(&recorder_);
  }
  ~FeaturePeer() {
    stop_.store(true);
    if (sender_.joinable()) sender_.join();
    if (!sink_uid_.empty())
      engine()->RemoveRemoteVideoSink(&pattern_, sink_uid_.c_str(), vela::rtc::RtcEngineVideoTrackCamera);
    if (rtm_) rtm_->SetListener(nullptr);
    core_.MarkDestroyed();
  }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "pattern-sink") {
      std::string uid;
      in >> uid;
      const int subscribed = engine()->SubscribeRemoteVideoStream(uid.c_str(), vela::rtc::RtcEngineVideoTrackCamera, true);
      int sink = -1;
      if (subscribed == 0) {
        if (sink_uid_.empty()) {
          sink = engine()->AddRemoteVideoSink(&pattern_, uid.c_str(), vela::rtc::RtcEngineVideoTrackCamera);
          if (sink == 0) sink_uid_ = uid;
        } else {
          sink = sink_uid_ == uid ? 0 : -1;
        }
      }
      return std::to_string(subscribed) + " " + std::to_string(sink);
    }
    if (command == "pattern") return JsonLine(pattern_.Figures());
    if (command == "heard") {
      const auto pcm = rig().Record(std::string(vela::onepc_e2e::kSpeaker) + ".monitor", std::chrono::milliseconds(1000));
      vela::testing::ToneReading tone;
      if (pcm && !pcm->empty())
        tone = vela::testing::FindDominantTone(vela::testing::LoudestStretch(*pcm, 48 * 40), 48000, 100, 4000);
      std::ostringstream out;
      out << tone.frequency_hz << " " << tone.rms;
      return out.str();
    }
    if (!rtm_) return Peer::Handle(in, command);
    if (command == "rtm-join") {
      const std::string session = msg::ReadWord(in);
      return std::to_string(rtm_->JoinSession(vela::rtc::String(session.c_str())));
    }
    if (command == "broadcast") {
      if (sender_.joinable()) return "busy";
      const std::string session = msg::ReadWord(in);
      const int rate = msg::ReadInt(in, kMessageRate), bytes = msg::ReadInt(in, kMessageBytes);
      sender_ = std::thread([this, session, rate, bytes] {
        auto send = [this, session](const std::string& payload) {
          vela::rtc::RtmData data;
          data.data = reinterpret_cast<const uint8_t*>(payload.data());
          data.size = payload.size();
          const int r = rtm_->BroadcastData(vela::rtc::String(session.c_str()), data);
          std::lock_guard<std::mutex> lock(mutex_);
          if (r == 0) {
            ++accepted_;
          } else if (refused_++ == 0) {
            first_refusal_ = r;
          }
          return r;
        };
        msg::PeerCore::Stream(send, -1, rate, bytes, &stop_);
      });
      return "0";
    }
    if (command == "broadcast-figures") {
      std::lock_guard<std::mutex> lock(mutex_);
      return std::to_string(accepted_) + " " + std::to_string(refused_) + " " + std::to_string(first_refusal_);
    }
    return Peer::Handle(in, command);
  }

 private:
  PatternSink pattern_;
  std::string sink_uid_;
  msg::PeerCore core_;
  msg::AutoJoin auto_join_;
  msg::RtmRecorder recorder_{&core_, &auto_join_};
  vela::rtc::RtmClient* rtm_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread sender_;
  std::mutex mutex_;
  int accepted_ = 0, refused_ = 0, first_refusal_ = 0;  // guarded by mutex_
};

// ---- The stage --------------------------------------------------------------

// Whether a thread of process `pid` has the name `name`.
bool HasThread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) return true;
  }
  return false;
}

struct EnginePeer {
  const char* user;
  int tone_hz;
  int counter_base;
  vela::onepc_e2e::PeerEvents events;
  std::unique_ptr<vela::testing::PeerProcess> process;
};

class Stage {
 public:
  // False (and `why`) when the stage cannot run here.
  bool Start(std::string* why, bool* skip) {
    *skip = true;
    if (!vela::publish_e2e::SubscribeStage::Available(why)) return false;
    *skip = false;
    // The media server's WHIP/WHEP endpoint on a free port, forwarding
    // encoded frames where the codecs match (as whip_stage has it).
    ::setenv("VELA_MEDIA_SERVER_WHIP_PORT", "0", 1);
    ::setenv("VELA_MEDIA_SERVER_FORWARD", "1", 1);
    // The QUIC engine's TLS shim of this build, for the link server and the
    // peers' engines.
    ::setenv("VELA_QUIC_TLS_LIBRARY", VELA_QUIC_TLS_SHIM_FILE, 0);
    zuv::signal::test::LoopbackServices::Options options;
    options.conference.media_server.binary = VELA_MEDIA_SERVER_BIN;
    options.conference.failover_wait_ms = -1;
    // Both engines publish: each sees the room versions of its own
    // publications.
    options.conference.notify_owner = true;
    // The built-in link settings (link client, data sync, QUIC first) and
    // the diagnostics switched on; the answer names the log service. Every
    // key is a feature's own (the messaging's send limit, the watchdog's
    // "checkCodecBlock", the performance-level statistics): the other
    // answer carries none of them.
    options.scheduling.static_config =
        std::string(R"({"rtmConfig":{"qps":120},"videoCodecConfig":{"checkCodecBlock":true},)"
                    R"("hardwareInfoConfig":{"enablePerfLevelStats":true},)") +
        kAdditionsOn + "}";
    options.scheduling.with_log_service = true;
    options.scheduling.app_ids = {vela::onepc_e2e::kApp};
    services_ = std::make_unique<zuv::signal::test::LoopbackServices>(options);
    if (!services_->ok()) {
      *why = "the loopback services did not start";
      return false;
    }
    vela::testing::SchedulingFixture::Options bare;
    bare.cert_file = zuv::signal::test::ConferenceFixture::cert_file();
    bare.key_file = zuv::signal::test::ConferenceFixture::key_file();
    bare.conference_host = services_->conference().host();
    bare.app_ids = {vela::onepc_e2e::kApp};
    bare.static_config = std::string(R"({"linkClientConfig":{"enable":false},)") + kAdditionsOff + "}";
    bare.token_id_prefix = "bare-tok-";
    bare_scheduling_ = vela::testing::SchedulingFixture::Start(bare);
    if (!bare_scheduling_) {
      *why = "the second scheduling service did not start";
      return false;
    }
    vela::e2e::ConferenceLinkServer::Options link;
    link.quic = true;
    link_ = std::make_unique<vela::e2e::ConferenceLinkServer>(services_->conference().host(), link);
    if (!link_->ok() || !services_->scheduling().SetRelayServerHosts({link_->host()})) {
      *why = "the link server did not start on QUIC";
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
    if (!conference().AddConferenceMix(kChannel, std::string(kChannel) + "-common")) {
      *why = "no conference mix";
      return false;
    }
    char dir[] = "/tmp/vela-whip-features-XXXXXX";
    if (!mkdtemp(dir)) {
      *why = "no work directory";
      return false;
    }
    work_dir_ = dir;
    return true;
  }
  // Within the driver's grace of 5 s: both peers end at once, and the work
  // directory goes before the services.
  ~Stage() {
    std::vector<std::thread> quits;
    for (EnginePeer* e : {&on_, &off_}) {
      if (e->process) quits.emplace_back([e] { e->process->Quit(3000); });
    }
    for (auto& t : quits) t.join();
    on_.process.reset();
    off_.process.reset();
    if (!work_dir_.empty()) std::filesystem::remove_all(work_dir_);
    link_.reset();
    bare_scheduling_.reset();
    services_.reset();
  }

  int whip_port() const { return whip_port_; }

  Json::Value Handle(const Json::Value& m) {
    const std::string op = JsonText(m, "op");
    Json::Value r = Line("reply");
    r["id"] = m["id"];
    if (op == "join") return Join(m, r);
    if (op == "announce") {
      const std::string pid = conference().AddParticipant(kChannel, kChromeUser);
      const bool ok = !pid.empty() && conference().AddExternalStream(
                                          kChannel, JsonText(m, "stream"), pid, JsonText(m, "codec", "vp8"),
                                          static_cast<int>(JsonInt(m, "width", 640)),
                                          static_cast<int>(JsonInt(m, "height", 480)),
                                          static_cast<int>(JsonInt(m, "fps", 30)));
      r["ok"] = ok;
      return r;
    }
    if (op == "session") {
      Json::Value request(Json::objectValue);
      request["op"] = "stats";
      request["session"] = JsonText(m, "session");
      request["tone"] = false;
      std::string line;
      Json::Value reply;
      const bool ok =
          conference().MediaCall(JsonLine(request), &line) && vela::media_server::ParseJsonLine(line, &reply);
      r["stats"] = ok ? reply["reply"][1] : Json::Value();
      return r;
    }
    if (op == "figures") {
      Json::Value f = FiguresOf(on_);
      for (const auto& key : f.getMemberNames()) r[key] = f[key];
      r["off"] = FiguresOf(off_);
      return r;
    }
    if (op == "heap") {
      r["on"] = HeapOf(on_);
      r["off"] = HeapOf(off_);
      r["sanitized"] = kSanitized;
      return r;
    }
    if (op == "features") {
      r["on"] = FeaturesOf(on_);
      r["off"] = FeaturesOf(off_);
      return r;
    }
    r["error"] = "unknown op " + op;
    return r;
  }

 private:
  zuv::signal::test::ConferenceFixture& conference() { return services_->conference(); }

  bool StartPeer(EnginePeer& e, const std::string& scheduling_url, int width, int height, int fps, std::string* why) {
    namespace s = vela::onepc_e2e;
    const std::vector<std::string> env = {
        std::string(s::kPeerUserEnv) + "=" + e.user, std::string(s::kSchedulingEnv) + "=" + scheduling_url,
        std::string(s::kCaEnv) + "=" + zuv::signal::test::LoopbackServices::ca_file(),
        std::string(s::kWorkDirEnv) + "=" + work_dir_, std::string(s::kToneEnv) + "=" + std::to_string(e.tone_hz),
        std::string(s::kCounterBaseEnv) + "=" + std::to_string(e.counter_base),
        std::string(s::kExtrasEnv) + "=" + s::kDefaultPathExtras, std::string(s::kCApiEnv) + "=0",
        std::string(s::kSizeEnv) + "=" + std::to_string(width) + "x" + std::to_string(height),
        std::string(s::kFpsEnv) + "=" + std::to_string(fps)};
    auto* events = &e.events;
    e.process = vela::testing::PeerProcess::Start(
        env, [events](const std::string& text) { events->Add(text); }, nullptr, why);
    if (!e.process) return false;
    if (e.events.WaitFor("ready", 30000) < 0) {
      *why = std::string(e.user) + " not ready: " + e.events.All();
      return false;
    }
    return true;
  }

  // Joins `e` and puts its sink on Chromium's camera; the sink's result, or
  // -999 when the join failed.
  int JoinOne(EnginePeer& e, std::string* why) {
    if (e.process->Call("join", 5000) != "0" || e.events.WaitFor("join:", 20000) < 0 ||
        e.events.Count("join:0") != 1) {
      *why = std::string(e.user) + " did not join: " + e.events.All();
      return -999;
    }
    std::string answer;
    Eventually(
        [&] {
          answer = e.process->Call("pattern-sink " + std::string(kChromeUser), 5000);
          return answer == "0 0";
        },
        10000, 100);
    if (answer != "0 0") *why = std::string(e.user) + ": pattern-sink " + answer;
    return answer == "0 0" ? 0 : -1;
  }

  // `user`'s camera and microphone streams in the channel, waiting up to
  // 15 s for both.
  Publication PublicationOf(const std::string& user) { return vela::interop::PublicationOf(conference(), kChannel, user); }

  Json::Value Join(const Json::Value& m, Json::Value& r) {
    const int width = static_cast<int>(JsonInt(m, "width", 640));
    const int height = static_cast<int>(JsonInt(m, "height", 360));
    const int fps = static_cast<int>(JsonInt(m, "fps", 30));
    std::string why;
    if (!StartPeer(off_, bare_scheduling_->url(), width, height, fps, &why) ||
        !StartPeer(on_, services_->scheduling_url(), width, height, fps, &why)) {
      r["error"] = why;
      return r;
    }
    const int off_sink = JoinOne(off_, &why);
    const int on_sink = off_sink == -999 ? -999 : JoinOne(on_, &why);
    r["result"] = on_sink == -999 || off_sink == -999 ? -1 : 0;
    r["sink"] = std::min(on_sink, off_sink);
    if (!why.empty()) r["why"] = why;
    r["pids"]["on"] = static_cast<Json::Int64>(on_.process->pid());
    r["pids"]["off"] = static_cast<Json::Int64>(off_.process->pid());
    // Both engines' publications (camera and microphone), once announced:
    // Chromium subscribes to each alike.
    const Publication on = PublicationOf(kOnUser), off = PublicationOf(kOffUser);
    r["video"] = on.video;
    r["audio"] = on.audio;
    r["off"]["video"] = off.video;
    r["off"]["audio"] = off.audio;
    if (on.video.empty() || on.audio.empty() || off.video.empty() || off.audio.empty())
      r["room"] = conference().Room(kChannel);
    // The messaging session, once the link's data sync is up.
    const bool joined = on_.events.WaitFor("rtm-state:1:0", 20000) >= 0 &&
                        on_.process->Call(std::string("rtm-join ") + kSession, 5000) == "0" &&
                        on_.events.WaitFor(std::string("rtm-join:") + kSession + ":0", 20000) >= 0;
    r["messageRate"] = kMessageRate;
    r["messaging"] = joined && on_.process->Call(std::string("broadcast ") + kSession + " " +
                                                     std::to_string(kMessageRate) + " " + std::to_string(kMessageBytes),
                                                 5000) == "0";
    if (!r["messaging"].asBool()) r["messagingEvents"] = on_.events.All();
    return r;
  }

  Json::Value FiguresOf(EnginePeer& e) {
    Json::Value f(Json::objectValue);
    if (!e.process) return f;
    vela::media_server::ParseJsonLine(e.process->Call("pattern", 5000), &f);
    std::istringstream heard(e.process->Call("heard", vela::onepc_e2e::kReadingReplyMs));
    double hz = 0, rms = 0;
    heard >> hz >> rms;
    f["heardHz"] = hz;
    f["heardRms"] = rms;
    return f;
  }

  // The "media additions" line `e`'s engine logged (its first), "" when its
  // logs have none.
  std::string AdditionsOf(const EnginePeer& e) const {
    constexpr std::string_view kNeedle = "media additions: ";
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(work_dir_ + "/" + e.user + "-logs", ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(kNeedle);
        if (at != std::string::npos) return line.substr(at);
      }
    }
    return "";
  }

  static Json::Value HeapOf(EnginePeer& e) {
    if (!e.process) return Json::Value(Json::UInt64{0});
    return Json::Value(static_cast<Json::UInt64>(std::strtoull(e.process->Call("heap", 5000).c_str(), nullptr, 10)));
  }

  Json::Value FeaturesOf(EnginePeer& e) {
    Json::Value f(Json::objectValue);
    if (!e.process) return f;
    // Only kOnUser's scheduling answer names the link server: its hellos
    // are the on engine's; its data sync came up only through the link.
    f["linkHellos"] = static_cast<int>(link_->server().hellos().size());
    f["messagingAvailable"] = e.events.Count("rtm-state:1:") > 0;
    // The log service's records of its log managers (the records before the
    // join name no user): statistics events, and the log lines relayed.
    const auto posts = services_->scheduling().server().LogPosts();
    std::set<std::string> managers;
    for (const auto& post : posts) {
      if (!post.error.empty()) continue;
      for (const auto& log : post.logs)
        if (log.Get("usrid") == e.user && !log.Get("logmanid").empty()) managers.insert(log.Get("logmanid"));
    }
    int statistics = 0, lines = 0;
    for (const auto& post : posts) {
      if (!post.error.empty() || post.pack_repeat) continue;
      for (const auto& log : post.logs) {
        if (managers.count(log.Get("logmanid")) == 0) continue;
        ++(log.Get("logCatgory") == "log" ? lines : statistics);
      }
    }
    f["statistics"] = statistics;
    f["logLines"] = lines;
    f["watchdog"] = HasThread(e.process->pid(), kWatchdogThread);
    f["additions"] = AdditionsOf(e);
    std::istringstream sent(e.process->Call("broadcast-figures", 5000));
    int accepted = 0, refused = 0, first = 0;
    sent >> accepted >> refused >> first;
    f["sent"] = accepted;
    f["refused"] = refused;
    f["firstRefusal"] = first;
    return f;
  }

  std::unique_ptr<zuv::signal::test::LoopbackServices> services_;
  std::unique_ptr<vela::testing::SchedulingFixture> bare_scheduling_;
  std::unique_ptr<vela::e2e::ConferenceLinkServer> link_;
  EnginePeer on_{kOnUser, kOnToneHz, 0, {}, nullptr};
  EnginePeer off_{kOffUser, kOffToneHz, vela::onepc_e2e::kCounterHalf, {}, nullptr};
  std::string work_dir_;
  int whip_port_ = 0;
};

}  // namespace
}  // namespace vela::interop

int main() {
  if (getenv(vela::onepc_e2e::kPeerUserEnv)) {
    vela::messaging_e2e::WarningsOnlyOnTheConsole();
    return vela::onepc_e2e::ServePeer<vela::interop::FeaturePeer>();
  }
  return vela::interop::RunStage<vela::interop::Stage>();
}
