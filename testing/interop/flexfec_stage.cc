// flexfec_stage: the engines' side of the FEC call with Chromium, driven by
// flexfec_driver.mjs (one JSON object per line on standard input and
// output) inside run_interop.sh's private namespace. It runs the loopback
// stage with the media server taking our Reed-Solomon FEC
// ("reed-solomon-fec") and forwarding encoded frames, behind a relay: every
// answer of the server names the relay's port, so that every datagram of
// every peer of it (engine A, engine B, Chromium through WHEP) crosses the
// relay, delayed "delayMs" each way. The engines' audio devices are a
// private PulseAudio server's (as whip_stage's). Engine A publishes the
// counter camera; engine B subscribes to it and reads every counter back.
// Loss, at random (seeded), falls on RTP (its header is in the clear under
// SRTP) of three flows: toward the server, which only A sends (B and
// Chromium receive only), toward Chromium's client ports ("downlink") and
// toward any other client, which is B (A receives no RTP). The relay also
// counts each flow's RTP datagrams by SSRC and payload type.
//
// Lines out: {"type":"ready","whipPort"} or {"type":"skip","why"} (then exit
// 77); a reply {"type":"reply","id", ...} per request {"id", "op"}:
//   "join" {"width","height","fps","loss","subscriberLoss","delayMs"} ->
//        {"result","video","audio","sink"}: A publishes and joins, B joins and
//        puts its sink on A's camera; "video" and "audio" are A's streams at
//        the media server; the uplink's loss and B's leg's start now
//   "downlink" {"ports":[..],"loss"} -> {"ok"}: Chromium's client ports,
//        whose flow toward it loses that share from now on
//   "figures" -> {"sink","ourFec","relay","server"}: B's counters ({"frames","read",
//        "unreadable","backwards","first","last"}); what this process's
//        receivers of our FEC (B's) took and rebuilt ({"receivers",
//        "fec_packets","recovered"}); the relay's RTP counts
//        {"toServer","toClient"}, each {"<client port>": {"<ssrc>":
//        {"dropped", "pt": {"<pt>": passed}}}}; the media server's figures of every one-connection
//        connection by id and of "sessions" (ids) asked for
//   "quit" -> ends.
//
// Threads: the main thread reads requests and drives the stage; the relay
// calls its filter on its own thread, the engines the sink on theirs.
#include <json/json.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The media headers first: their unqualified rtc:: names would otherwise
// find vela::rtc.
#include "api/video/i420_buffer.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/pc/video_pattern.h"
#include "testing/common/counter_camera.h"
#include "testing/common/loopback_util.h"
#include "testing/interop/publication.h"
#include "testing/interop/stage_lines.h"
#include "testing/media_server/json_lines.h"
#include "testing/pulse_rig/pulse_rig_platform.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"
#include "testing/udp_relay/udp_relay.h"
#include "include/vela/rtc_engine_video_sink.h"

namespace vela::interop {

using vela::media_server::JsonInt;
using vela::media_server::JsonLine;
using vela::media_server::JsonText;
using vela::publish_e2e::kChannel;
using vela::testing::UdpRelay;

constexpr char kPublisher[] = "alice";
constexpr char kSubscriber[] = "bob";
constexpr uint32_t kRelaySeed = 4143;
constexpr char kSpeaker[] = "spk";
constexpr char kMicrophone[] = "mic";
constexpr int kToneHz = 660;

// Each frame's counter read back; counters that do not move forward.
class CounterSink : public vela::rtc::RtcEngineVideoStreamSink {
 public:
  void OnFrame(vela::rtc::RtcEngineVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    if (!frame.data || frame.width <= 0 || frame.height <= 0 ||
        frame.pixelFormat != vela::rtc::RtcEngineVideoPixelFormatI420) {
      ++unreadable_;
      return;
    }
    const auto* data = static_cast<const uint8_t*>(frame.data);
    rtc::scoped_refptr<webrtc::I420Buffer> copy =
        webrtc::I420Buffer::Copy(frame.width, frame.height, data + frame.offset[0], frame.stride[0],
                                 data + frame.offset[1], frame.stride[1], data + frame.offset[2], frame.stride[2]);
    const std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(*copy);
    if (!counter) {
      ++unreadable_;
      return;
    }
    if (last_ && vela::media::SyntheticVideoSource::CounterStep(*last_, *counter) >
                     vela::media::SyntheticVideoSource::kCounterModulo / 2)
      ++backwards_;
    if (!first_) first_ = counter;
    last_ = counter;
    ++read_;
  }
  Json::Value Figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value f(Json::objectValue);
    f["frames"] = static_cast<Json::Int64>(frames_);
    f["read"] = static_cast<Json::Int64>(read_);
    f["unreadable"] = static_cast<Json::Int64>(unreadable_);
    f["backwards"] = static_cast<Json::Int64>(backwards_);
    f["first"] = first_.value_or(-1);
    f["last"] = last_.value_or(-1);
    return f;
  }

 private:
  mutable std::mutex mutex_;
  int64_t frames_ = 0, read_ = 0, unreadable_ = 0, backwards_ = 0;
  std::optional<int> first_, last_;
};

// The relay's flow filter: the two lossy flows and the RTP counts.
class RtpLoss {
 public:
  // An RTP datagram (version 2, not an RTCP packet type): its SSRC and
  // payload type.
  static bool Rtp(const uint8_t* data, size_t size, uint32_t* ssrc, int* pt) {
    if (size < 12 || (data[0] >> 6) != 2 || (data[1] >= 192 && data[1] <= 223)) return false;
    *ssrc = (uint32_t{data[8]} << 24) | (uint32_t{data[9]} << 16) | (uint32_t{data[10]} << 8) | data[11];
    *pt = data[1] & 0x7f;
    return true;
  }

  UdpRelay::Verdict Decide(UdpRelay::Direction direction, uint16_t port, const uint8_t* data, size_t size) {
    uint32_t ssrc = 0;
    int pt = 0;
    if (!Rtp(data, size, &ssrc, &pt)) return UdpRelay::kPass;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool up = direction == UdpRelay::kToServer;
    const bool chromium = !up && downlink_.count(port) != 0;
    const double loss = up ? uplink_loss_ : chromium ? downlink_loss_ : subscriber_loss_;
    Counts& c = (up ? to_server_ : to_client_)[port][ssrc];
    if (started_ && Uniform() < loss) {
      ++c.dropped;
      return UdpRelay::kDrop;
    }
    ++c.passed[pt];
    return UdpRelay::kPass;
  }

  void Start(double uplink_loss, double subscriber_loss) {
    std::lock_guard<std::mutex> lock(mutex_);
    uplink_loss_ = uplink_loss;
    subscriber_loss_ = subscriber_loss;
    started_ = true;
  }
  void SetDownlink(std::set<uint16_t> ports, double loss) {
    std::lock_guard<std::mutex> lock(mutex_);
    downlink_ = std::move(ports);
    downlink_loss_ = loss;
  }
  Json::Value Figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value f(Json::objectValue);
    for (const auto& [name, flows] : {std::pair{"toServer", &to_server_}, std::pair{"toClient", &to_client_}}) {
      Json::Value d(Json::objectValue);
      for (const auto& [port, counts] : *flows) {
        Json::Value flow(Json::objectValue);
        for (const auto& [ssrc, c] : counts) {
          Json::Value s(Json::objectValue);
          s["dropped"] = static_cast<Json::UInt64>(c.dropped);
          s["pt"] = Json::Value(Json::objectValue);
          for (const auto& [pt, n] : c.passed) s["pt"][std::to_string(pt)] = static_cast<Json::UInt64>(n);
          flow[std::to_string(ssrc)] = s;
        }
        d[std::to_string(port)] = flow;
      }
      f[name] = d;
    }
    return f;
  }

 private:
  struct Counts {
    uint64_t dropped = 0;
    std::map<int, uint64_t> passed;
  };
  double Uniform() {
    rng_ = rng_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(rng_ >> 11) / static_cast<double>(1ull << 53);
  }

  mutable std::mutex mutex_;
  uint64_t rng_ = kRelaySeed;
  double uplink_loss_ = 0;
  double downlink_loss_ = 0;
  double subscriber_loss_ = 0;
  bool started_ = false;
  std::set<uint16_t> downlink_;
  // By client port, then SSRC.
  std::map<uint16_t, std::map<uint32_t, Counts>> to_server_, to_client_;
};

class Stage {
 public:
  // False (and `why`) when the stage cannot run here.
  bool Start(std::string* why, bool* skip) {
    *skip = true;
    if (!vela::publish_e2e::SubscribeStage::Available(why)) return false;
    // The engines' audio devices: a private PulseAudio server, its
    // microphone a tone.
    rig_ = vela::testing::StartPlatformPulse(
        {.sinks = {kSpeaker}, .tone_microphones = {{kMicrophone, kToneHz}}}, kSpeaker, kMicrophone, why);
    if (!rig_) return false;
    *skip = false;
    const uint16_t server_port = vela::testing::FreeUdpPort();
    relay_ = server_port ? UdpRelay::Start(false, server_port, kRelaySeed) : nullptr;
    if (!relay_) {
      *why = "the relay did not start";
      return false;
    }
    relay_->SetFlowFilter([this](UdpRelay::Direction d, uint16_t port, const uint8_t* data, size_t size) {
      return loss_.Decide(d, port, data, size);
    });
    // The fixture's media server: every peer connection on server_port,
    // its answers naming the relay's; our FEC taken where offered; encoded
    // frames forwarded where the codecs match; the WHIP/WHEP endpoint.
    ::setenv("VELA_MEDIA_SERVER_UDP_PORT", std::to_string(server_port).c_str(), 1);
    ::setenv("VELA_MEDIA_SERVER_ANNOUNCE_PORT", std::to_string(relay_->port()).c_str(), 1);
    ::setenv("VELA_MEDIA_SERVER_OUR_FEC", "1", 1);
    ::setenv("VELA_MEDIA_SERVER_WHIP_PORT", "0", 1);
    ::setenv("VELA_MEDIA_SERVER_FORWARD", "1", 1);
    stage_ = std::make_unique<vela::publish_e2e::SubscribeStage>();
    if (!stage_->ok()) {
      *why = "the loopback stage did not start";
      return false;
    }
    const Json::Value stats = ServerCall(R"({"op":"stats"})");
    if (JsonInt(stats, "whip_port") <= 0) {
      *why = "the media server has no WHIP endpoint: " + JsonLine(stats);
      return false;
    }
    whip_port_ = static_cast<int>(JsonInt(stats, "whip_port"));
    return true;
  }
  ~Stage() {
    camera_.reset();
    if (subscriber_ && subscriber_->engine) {
      subscriber_->engine->RemoveRemoteVideoSink(&sink_, kPublisher, vela::rtc::RtcEngineVideoTrackCamera);
      subscriber_->engine->LeaveChannel();
    }
    if (publisher_ && publisher_->engine) publisher_->engine->LeaveChannel();
    stage_.reset();
    relay_.reset();
    vela::testing::StopPlatformPulse(rig_);
  }

  int whip_port() const { return whip_port_; }

  Json::Value Handle(const Json::Value& m) {
    const std::string op = JsonText(m, "op");
    Json::Value r = Line("reply");
    r["id"] = m["id"];
    if (op == "join") return Join(m, r);
    if (op == "downlink") {
      std::set<uint16_t> ports;
      for (const Json::Value& p : m["ports"]) ports.insert(static_cast<uint16_t>(p.asUInt()));
      loss_.SetDownlink(std::move(ports), m.get("loss", 0.0).asDouble());
      r["ok"] = true;
      return r;
    }
    if (op == "figures") {
      r["sink"] = sink_.Figures();
      const vela::fec::FecRegistry::ReceiveCounters ours = vela::fec::FecRegistry::Get().AllReceivers();
      r["ourFec"]["receivers"] = ours.receivers;
      r["ourFec"]["fec_packets"] = static_cast<Json::Int64>(ours.fec_packets);
      r["ourFec"]["recovered"] = static_cast<Json::Int64>(ours.recovered);
      r["relay"] = loss_.Figures();
      Json::Value server(Json::objectValue);
      const Json::Value stats = ServerCall(R"({"op":"stats"})");
      for (const Json::Value& id : stats["connections"]) {
        Json::Value request(Json::objectValue);
        request["op"] = "stats";
        request["connection"] = id;
        request["tone"] = false;
        server[id.asString()] = ServerCall(JsonLine(request));
      }
      for (const Json::Value& id : m["sessions"]) {
        Json::Value request(Json::objectValue);
        request["op"] = "stats";
        request["session"] = id;
        request["tone"] = false;
        server[id.asString()] = ServerCall(JsonLine(request));
      }
      r["server"] = server;
      return r;
    }
    r["error"] = "unknown op " + op;
    return r;
  }

 private:
  // The media server's reply to `request` (null when it gave none).
  Json::Value ServerCall(const std::string& request) {
    std::string line;
    Json::Value reply;
    if (!stage_->conference().MediaCall(request, &line) || !vela::media_server::ParseJsonLine(line, &reply))
      return Json::Value();
    return reply["reply"][1];
  }

  Json::Value Join(const Json::Value& m, Json::Value& r) {
    const int width = static_cast<int>(JsonInt(m, "width", 640));
    const int height = static_cast<int>(JsonInt(m, "height", 360));
    const int fps = static_cast<int>(JsonInt(m, "fps", 30));
    relay_->Set(UdpRelay::kBoth, {.delay_ms = static_cast<int>(JsonInt(m, "delayMs", 0))});
    publisher_ = stage_->NewEngine(vela::e2e::kDefaultPathExtras);
    subscriber_ = stage_->NewEngine(vela::e2e::kDefaultPathExtras);
    if (!publisher_ || !subscriber_) {
      r["error"] = "no engine";
      return r;
    }
    vela::rtc::RtcEngine* a = publisher_->engine;
    vela::rtc::RtcEngineVideoEncoderConfiguration config;
    config.dimensions = {width, height};
    config.frameRate = fps;
    config.degradation = 2;  // keeps the size on a busy host
    a->SetVideoEncoderConfiguration(config);
    a->SetExternalVideoSource(true, vela::rtc::RtcEngineVideoTrackCamera);
    a->SubscribeAllRemoteAudioStreams(false);
    a->SubscribeAllRemoteVideoStreams(false);
    a->PublishLocalAudioStream(true);
    a->PublishLocalVideoStream(true);
    camera_ = std::make_unique<vela::testing::CounterCamera>(a, 0, width, height, fps);
    vela::rtc::RtcEngine* b = subscriber_->engine;
    b->PublishLocalAudioStream(false);
    b->PublishLocalVideoStream(false);
    b->SubscribeAllRemoteAudioStreams(true);
    b->SubscribeAllRemoteVideoStreams(true);
    loss_.Start(m.get("loss", 0.0).asDouble(), m.get("subscriberLoss", 0.0).asDouble());
    const int joined_a = stage_->Join(*publisher_, kPublisher);
    const int joined_b = stage_->Join(*subscriber_, kSubscriber);
    r["result"] = joined_a != 0 ? joined_a : joined_b;
    int sink = -1;
    vela::publish_e2e::Eventually(
        [&] {
          sink = b->AddRemoteVideoSink(&sink_, kPublisher, vela::rtc::RtcEngineVideoTrackCamera);
          return sink == 0;
        },
        10000, 100);
    r["sink"] = sink;
    // A's streams (camera and microphone), once both are announced.
    const Publication published = PublicationOf(stage_->conference(), kChannel, kPublisher);
    const std::string& video = published.video;
    const std::string& audio = published.audio;
    r["video"] = video;
    r["audio"] = audio;
    if (video.empty() || audio.empty()) {
      r["room"] = stage_->conference().Room(kChannel);
      r["relayed"] = Json::Value(Json::arrayValue);
      for (UdpRelay::Direction d : {UdpRelay::kToServer, UdpRelay::kToClient})
        r["relayed"].append(static_cast<Json::UInt64>(relay_->stats(d).received));
    }
    return r;
  }

  std::unique_ptr<vela::testing::PulseRig> rig_;
  std::unique_ptr<UdpRelay> relay_;
  RtpLoss loss_;
  std::unique_ptr<vela::publish_e2e::SubscribeStage> stage_;
  vela::publish_e2e::StageEngine* publisher_ = nullptr;
  vela::publish_e2e::StageEngine* subscriber_ = nullptr;
  std::unique_ptr<vela::testing::CounterCamera> camera_;
  CounterSink sink_;
  int whip_port_ = 0;
};

}  // namespace vela::interop

int main() { return vela::interop::RunStage<vela::interop::Stage>(); }
