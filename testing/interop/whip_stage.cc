// whip_stage: the engine's side of the Chromium WHIP/WHEP interop test and
// of the CPU bench against Chromium, driven by whip_driver.mjs (one JSON
// object per line on standard input and output) inside run_interop.sh's
// private namespace. It runs the loopback stage (scheduling and conference
// fixtures, the media server with its WHIP/WHEP endpoint) and one engine in
// this process, on the default path, with a private PulseAudio server (its
// microphone a kEngineToneHz tone, its speaker recorded).
//
// Lines out: {"type":"ready","whipPort"} or {"type":"skip","why"} (then exit
// 77); a reply {"type":"reply","id", ...} per request {"id", "op"}:
//   "join" {"width","height","fps","encoderLines"} -> {"result","video",
//        "audio","sink"}: the engine publishes the counter camera at that size
//        (in H.264: the engine's publications always prefer it) and a tone,
//        and joins; "video" and "audio" are its two publications' stream ids
//        at the media server. With "encoderLines" the engine's log is read
//        from then on for our H.264 encoder's layer set-ups ("figures")
//   "announce" {"stream","codec","width","height","fps"} -> {"ok"}: the WHIP
//        stream of that id is announced in the channel as user kChromeUser's;
//        an engine that joins later subscribes to it with a sink on the camera
//        track ("join" answers "sink": AddRemoteVideoSink's result)
//   "figures" -> {"frames","width","height","changes","luma","heardHz",
//        "heardRms","events","encoderLines"}: the sink's frames (changes:
//        frames whose content differs from the one before), the loudest tone
//        the engine played out in the last second, the "InitializeExt one
//        encoder" lines of our H.264 encoder (the first 16; with the join's
//        "encoderLines" only)
//   "session" {"session"} -> {"stats"}: the media server's figures of that
//        WHIP/WHEP session (whip_endpoint.h), null when it has none
//   "quit" -> ends.
//
// Threads: the main thread reads requests and drives the stage; the engine
// calls the sink and listener on its own threads.
#include <json/json.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// The media headers first: their unqualified rtc:: names would otherwise
// find vela::rtc.
#include "api/video/i420_buffer.h"
#include "media_engine/pc/video_pattern.h"
#include "testing/common/audio_gaps.h"
#include "testing/common/counter_camera.h"
#include "testing/interop/encoder_lines.h"
#include "testing/interop/pattern_sink.h"
#include "testing/interop/publication.h"
#include "testing/interop/stage_lines.h"
#include "testing/media_server/json_lines.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/pulse_rig/pulse_rig_platform.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"
#include "include/vela/rtc_engine_video_sink.h"
#include "media_engine/rtc_base/log.h"

namespace vela::interop {

using vela::media_server::JsonInt;
using vela::media_server::JsonLine;
using vela::media_server::JsonText;
using vela::publish_e2e::kChannel;

constexpr char kEngineUser[] = "vela";
constexpr char kChromeUser[] = "chrome";
constexpr char kSpeaker[] = "spk";
constexpr char kMicrophone[] = "mic";
constexpr int kEngineToneHz = 660;

class Stage {
 public:
  // False (and `why`) when the stage cannot run here.
  bool Start(std::string* why, bool* skip) {
    *skip = true;
    if (!vela::publish_e2e::SubscribeStage::Available(why)) return false;
    rig_ = vela::testing::StartPlatformPulse(
        {.sinks = {kSpeaker}, .tone_microphones = {{kMicrophone, kEngineToneHz}}}, kSpeaker, kMicrophone, why);
    if (!rig_) return false;
    *skip = false;
    // The fixture's media server opens its WHIP/WHEP endpoint on a free port
    // and forwards encoded frames where the codecs match: each side decodes
    // the other's own bitstream.
    ::setenv("VELA_MEDIA_SERVER_WHIP_PORT", "0", 1);
    ::setenv("VELA_MEDIA_SERVER_FORWARD", "1", 1);
    stage_ = std::make_unique<vela::publish_e2e::SubscribeStage>();
    if (!stage_->ok()) {
      *why = "the loopback stage did not start";
      return false;
    }
    std::string line;
    Json::Value reply;
    if (!stage_->conference().MediaCall(R"({"op":"stats"})", &line) ||
        !vela::media_server::ParseJsonLine(line, &reply) || JsonInt(reply["reply"][1], "whip_port") <= 0) {
      *why = "the media server has no WHIP endpoint: " + line;
      return false;
    }
    whip_port_ = static_cast<int>(JsonInt(reply["reply"][1], "whip_port"));
    // The engine hears the channel through its conference mix, as from a
    // conference server.
    if (!stage_->conference().AddConferenceMix(kChannel, std::string(kChannel) + "-common")) {
      *why = "no conference mix";
      return false;
    }
    return true;
  }
  ~Stage() {
    camera_.reset();
    if (engine_ && engine_->engine) {
      engine_->engine->RemoveRemoteVideoSink(&sink_, kChromeUser, vela::rtc::RtcEngineVideoTrackCamera);
      engine_->engine->LeaveChannel();
    }
    stage_.reset();
    vela::testing::StopPlatformPulse(rig_);
  }

  int whip_port() const { return whip_port_; }

  Json::Value Handle(const Json::Value& m) {
    const std::string op = JsonText(m, "op");
    Json::Value r = Line("reply");
    r["id"] = m["id"];
    if (op == "join") return Join(m, r);
    if (op == "announce") {
      const std::string stream = JsonText(m, "stream");
      const std::string pid = stage_->AddUser(kChromeUser);
      announced_ = !pid.empty() &&
                   stage_->conference().AddExternalStream(kChannel, stream, pid, JsonText(m, "codec", "vp8"),
                                                          static_cast<int>(JsonInt(m, "width", 640)),
                                                          static_cast<int>(JsonInt(m, "height", 480)),
                                                          static_cast<int>(JsonInt(m, "fps", 30)));
      r["ok"] = announced_;
      return r;
    }
    if (op == "session") {
      Json::Value request(Json::objectValue);
      request["op"] = "stats";
      request["session"] = JsonText(m, "session");
      request["tone"] = false;
      std::string line;
      Json::Value reply;
      const bool ok = stage_->conference().MediaCall(JsonLine(request), &line) &&
                      vela::media_server::ParseJsonLine(line, &reply);
      r["stats"] = ok ? reply["reply"][1] : Json::Value();
      return r;
    }
    if (op == "figures") {
      Json::Value f = sink_.Figures();
      for (const auto& key : f.getMemberNames()) r[key] = f[key];
      const auto pcm = rig_->Record(std::string(kSpeaker) + ".monitor", std::chrono::milliseconds(1000));
      vela::testing::ToneReading tone;
      if (pcm && !pcm->empty()) {
        tone = vela::testing::FindDominantTone(
            vela::testing::LoudestStretch(*pcm, 48 * 40), 48000, 100, 4000);
      }
      r["heardHz"] = tone.frequency_hz;
      r["heardRms"] = tone.rms;
      r["events"] = engine_ ? engine_->listener->All() : std::string();
      if (encoder_lines_) r["encoderLines"] = encoder_lines_->Lines();
      return r;
    }
    r["error"] = "unknown op " + op;
    return r;
  }

 private:
  Json::Value Join(const Json::Value& m, Json::Value& r) {
    const int width = static_cast<int>(JsonInt(m, "width", 640));
    const int height = static_cast<int>(JsonInt(m, "height", 360));
    const int fps = static_cast<int>(JsonInt(m, "fps", 30));
    if (m.get("encoderLines", false).asBool()) encoder_lines_ = std::make_unique<EncoderLines>();
    engine_ = stage_->NewEngine(vela::e2e::kDefaultPathExtras);
    if (!engine_) {
      r["error"] = "no engine";
      return r;
    }
    vela::rtc::RtcEngine* e = engine_->engine;
    vela::rtc::RtcEngineVideoEncoderConfiguration config;
    config.dimensions = {width, height};
    config.frameRate = fps;
    config.degradation = 2;  // keeps the size on a busy host
    e->SetVideoEncoderConfiguration(config);
    e->SetExternalVideoSource(true, vela::rtc::RtcEngineVideoTrackCamera);
    e->SubscribeAllRemoteAudioStreams(true);
    e->SubscribeAllRemoteVideoStreams(true);
    e->PublishLocalAudioStream(true);
    e->PublishLocalVideoStream(true);
    camera_ = std::make_unique<vela::testing::CounterCamera>(e, 0, width, height, fps);
    r["result"] = stage_->Join(*engine_, kEngineUser);
    if (announced_) {
      // The sink goes on once the engine knows the user's camera.
      int sink = -1;
      vela::publish_e2e::Eventually(
          [&] {
            sink = e->AddRemoteVideoSink(&sink_, kChromeUser, vela::rtc::RtcEngineVideoTrackCamera);
            return sink == 0;
          },
          10000, 100);
      r["sink"] = sink;
    }
    // The publication's streams (camera and microphone), once both are
    // announced.
    const Publication published = PublicationOf(stage_->conference(), kChannel, kEngineUser);
    const std::string& video = published.video;
    const std::string& audio = published.audio;
    r["video"] = video;
    r["audio"] = audio;
    if (video.empty() || audio.empty()) r["room"] = stage_->conference().Room(kChannel);
    return r;
  }

  std::unique_ptr<vela::testing::PulseRig> rig_;
  std::unique_ptr<vela::publish_e2e::SubscribeStage> stage_;
  vela::publish_e2e::StageEngine* engine_ = nullptr;
  std::unique_ptr<vela::testing::CounterCamera> camera_;
  std::unique_ptr<EncoderLines> encoder_lines_;
  PatternSink sink_;
  bool announced_ = false;
  int whip_port_ = 0;
};

}  // namespace vela::interop

int main() { return vela::interop::RunStage<vela::interop::Stage>(); }
