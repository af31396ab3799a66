// Driver of the loopback conference signalling fixture (conference_server.js
// on the npm socket.io 2.x server): starts it on 127.0.0.1, sends it script
// commands and waits for what it reports. The fixture keeps a small
// conference per channel (participants, streams, groups) and tells every
// participant of a channel what changes; conference_server.js lists the
// message shapes. With Options::media_server the driver first starts the
// loopback media server (testing/media_server) and the fixture forwards the
// session requests to it.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "sio_client/sio_test_server.h"
#include "testing/common/child_process.h"
#include "testing/signal_fixture/media_server_process.h"

#ifndef VELA_SIGNAL_FIXTURE_DIR
#error "VELA_SIGNAL_FIXTURE_DIR must name testing/signal_fixture"
#endif

namespace zuv::signal::test {

class ConferenceFixture {
 public:
  using Doc = rapidjson::Document;

  struct Options {
    int port = 0;               // 0: ephemeral; a fixed port lets a test restart a killed fixture there
    int leave_grace_ms = 5000;  // a participant whose connection went leaves after this
    int ping_interval_ms = 0;   // socket.io heartbeat; 0: the server's default
    int ping_timeout_ms = 0;
    int ticket_idle_ms = 0;     // "refreshWhenIdle" of the tickets; 0: the fixture's default (1000)
    bool notify_owner = false;  // a stream's notifications reach its owner too
    bool simulcast = false;     // the logins' room records say the server takes simulcast
    // How long the one-connection records wait for a lost media server and
    // then for each connection's re-offer; 0: the server's default (30 s);
    // below 0: no wait, a lost media server ends them and the fixture-made
    // streams at once (a conference server without failover).
    int failover_wait_ms = 0;
    // A media server binary: the fixture forwards "publish", "subscribe",
    // "soac" and the other session requests to it. Empty: none.
    MediaServerProcess::Options media_server;
  };

  // The server runs on the same node modules and test PKI as the socket.io
  // test server.
  static bool Available(std::string* why) { return sio::test::SioServer::Available(why); }

  // The test CA that signs the fixture's certificate (127.0.0.1, localhost);
  // the process already trusts it through SSL_CERT_FILE.
  static std::string ca_file() { return sio::test::TestPki::Get().dir() + "/ca.pem"; }
  static std::string cert_file() { return sio::test::TestPki::Get().cert("good"); }
  static std::string key_file() { return sio::test::TestPki::Get().key("good"); }

  // The socket.io client always speaks TLS: the fixture serves the test PKI's
  // 127.0.0.1 certificate, which the process trusts.
  ConferenceFixture() : ConferenceFixture(Options()) {}
  explicit ConferenceFixture(const Options& options) {
    const std::string key = key_file(), cert = cert_file();
    std::vector<std::string> args = {"node", std::string(VELA_SIGNAL_FIXTURE_DIR) + "/conference_server.js",
                                     "--tls", key, cert, "--leave-grace", std::to_string(options.leave_grace_ms)};
    if (options.port > 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
    if (options.ping_interval_ms > 0) args.insert(args.end(), {"--ping-interval", std::to_string(options.ping_interval_ms)});
    if (options.ping_timeout_ms > 0) args.insert(args.end(), {"--ping-timeout", std::to_string(options.ping_timeout_ms)});
    if (options.ticket_idle_ms > 0) args.insert(args.end(), {"--ticket-idle", std::to_string(options.ticket_idle_ms)});
    if (options.notify_owner) args.push_back("--notify-owner");
    if (options.simulcast) args.push_back("--simulcast");
    if (options.failover_wait_ms != 0) {
      args.insert(args.end(), {"--failover-wait", std::to_string(std::max(options.failover_wait_ms, 0))});
    }
    if (!options.media_server.binary.empty()) {
      media_ = std::make_unique<MediaServerProcess>(options.media_server);
      if (!media_->Start()) return;
      args.insert(args.end(), {"--media-server", media_->socket_path()});
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    // A fixture that went away must not end the test with SIGPIPE.
    vela::testing::IgnorePipeSignalUnlessHandled();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's environment is made before fork: only exec runs there.
    std::vector<std::string> env_items =
        vela::testing::EnvironmentWith({"NODE_PATH=" + std::string(VELA_SIO_SERVER_DIR) + "/node_modules"});
    std::vector<char*> envp;
    for (auto& e : env_items) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execvpe("node", argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { ReadLoop(); });
    std::string line;
    if (lines.WaitFor([](const Doc& d) { return Is(d, "listening"); }, 10000, &line)) {
      Doc d;
      d.Parse(line.c_str());
      port_ = d["port"].GetInt();
    }
    if (media_ && port_ > 0 && !WaitMediaServer("connected")) port_ = 0;
  }

  ~ConferenceFixture() {
    Command(R"({"cmd":"quit"})");
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
    Reap(1000);
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) close(from_child_);
    media_.reset();
  }

  ConferenceFixture(const ConferenceFixture&) = delete;
  ConferenceFixture& operator=(const ConferenceFixture&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  bool running() const { return pid_ > 0; }

  // A join token for this fixture: Base64 of {"tokenId", "host", "room",
  // "user"} plus `extra_members` (JSON members without braces, e.g.
  // R"("role":"audience")").
  std::string Token(const std::string& channel, const std::string& user, const std::string& extra_members = "") const {
    std::string json = R"({"tokenId":"fixture-token-)" + user + R"(","host":")" + host() + R"(","room":")" + channel +
                       R"(","user":")" + user + "\"";
    if (!extra_members.empty()) json += "," + extra_members;
    return Base64(json + "}");
  }

  void Command(const std::string& json) {
    if (to_child_ < 0) return;
    std::string line = json + "\n";
    ssize_t n = write(to_child_, line.data(), line.size());
    (void)n;
  }
  // Sends a command and waits for the report line named `ev`.
  bool Call(const std::string& json, const char* ev, std::string* reply = nullptr, int timeout_ms = 5000) {
    Command(json);
    return lines.WaitFor([ev](const Doc& d) { return Is(d, ev); }, timeout_ms, reply);
  }

  // Applies `action` ("delay", "refuse", "drop", "reply", "code") to the next
  // `times` requests named `event` ("*": every request; times 0: all).
  // `extra` members: "ms" (the delay; a refusal, reply or code waits that
  // long too), "detail" (a refusal's text, a code's message), "reply" (the
  // answer list), "code" (a group request answered with that server code and
  // nothing changed; a join answer still carries the group's record).
  void Rule(const std::string& event, const std::string& action, const std::string& extra = "", int times = 0) {
    std::string cmd = R"({"cmd":"rule","event":")" + event + R"(","action":")" + action + "\"";
    if (times > 0) cmd += ",\"times\":" + std::to_string(times);
    if (!extra.empty()) cmd += "," + extra;
    Call(cmd + "}", "rule_set");
  }
  void ClearRules() { Call(R"({"cmd":"clear_rules"})", "rules_cleared"); }
  // The next `times` group requests named `event` ("join-group",
  // "leave-group", ...) are answered with server code `code` and `message`.
  void GroupCode(const std::string& event, int64_t code, const std::string& message, int times = 1) {
    Rule(event, "code", R"("code":)" + std::to_string(code) + R"(,"detail":")" + message + "\"", times);
  }
  // The next `times` logins are answered ["error", detail] (0: all).
  void RefuseLogin(const std::string& detail, int times = 0) {
    Rule("login", "refuse", R"("detail":")" + detail + "\"", times);
  }
  // `user`'s logins from now on get `pid` as participant id (unless the
  // channel already holds one of that id); true once the server took it.
  bool AssignParticipantId(const std::string& user, const std::string& pid) {
    Command(R"({"cmd":"assign_pid","user":")" + user + R"(","pid":")" + pid + R"("})");
    return lines.WaitFor([&](const Doc& d) { return Is(d, "pid_assigned") && sio::test::Str(d, "user") == user; },
                         5000, nullptr);
  }
  // Pushes one event to every socket, or to one participant's socket.
  void Push(const std::string& event, const std::string& data_json, const std::string& tid = "", bool ack = true,
            const std::string& pid = "") {
    Command(R"({"cmd":"push","event":")" + event + R"(","data":)" + data_json + R"(,"tid":")" + tid +
            R"(","ack":)" + (ack ? "true" : "false") + (pid.empty() ? "" : R"(,"pid":")" + pid + "\"") + "}");
  }

  // Participant scripting. `how`: "close" (the connection goes, the
  // participant stays for the grace period and may log in again with its
  // ticket), "event" (a "drop" event, then the participant leaves) or "kick"
  // (the participant leaves and its connection goes). An empty pid: everyone.
  bool DropClient(const std::string& pid, const std::string& how = "close") {
    return Call(R"({"cmd":"drop_client","how":")" + how + "\"" + PidMember(pid) + "}", "dropped");
  }
  // Every participant gets "conference" {"action":"destroy","id":channel};
  // the channel and its participants are gone.
  bool DeleteChannel(const std::string& channel) {
    return Call(R"({"cmd":"delete_channel","channel":")" + channel + "\"}", "channel_deleted");
  }
  // "rejoin-mvx" to one participant (or to everyone).
  bool RejoinMvx(const std::string& pid = "") { return Call(R"({"cmd":"rejoin_mvx")" + PidMember(pid) + "}", "rejoin_mvx_sent"); }
  // While frozen the fixture answers nothing, sends no event and no heartbeat.
  bool StopAnswering(bool on = true) {
    return Call(std::string(R"({"cmd":"freeze","on":)") + (on ? "true" : "false") + "}", "frozen");
  }
  // "sync" with the channel's current versions to its participants.
  bool SendSync(const std::string& channel) {
    return Call(R"({"cmd":"sync","channel":")" + channel + "\"}", "sync_sent");
  }
  // Conference properties (a JSON object) set and announced to the channel.
  bool SetConferenceProperties(const std::string& channel, const std::string& properties_json) {
    return Call(R"({"cmd":"conference_properties","channel":")" + channel + R"(","properties":)" + properties_json +
                    "}",
                "conference_properties_set");
  }
  // Members (JSON members without braces, e.g. R"("audioSelectiveEnableV1":true)")
  // added to the room record of the channel's later logins.
  bool SetRoomFlags(const std::string& channel, const std::string& members) {
    return Call(R"({"cmd":"room_flags","channel":")" + channel + R"(","flags":{)" + members + "}}", "room_flags_set");
  }
  bool SetLeaveGrace(int ms) { return Call(R"({"cmd":"leave_grace","ms":)" + std::to_string(ms) + "}", "leave_grace_set"); }

  // Streams. AddStream gives the owner a camera stream (opus + h264 640x480)
  // unless `record_json` names the whole record; returns the stream id.
  std::string AddStream(const std::string& channel, const std::string& owner_pid, const std::string& id = "",
                        const std::string& record_json = "") {
    std::string cmd = R"({"cmd":"add_stream","channel":")" + channel + R"(","owner":")" + owner_pid + "\"";
    if (!id.empty()) cmd += R"(,"id":")" + id + "\"";
    if (!record_json.empty()) cmd += R"(,"record":)" + record_json;
    std::string reply;
    if (!Call(cmd + "}", "stream_added", &reply)) return std::string();
    Doc d;
    d.Parse(reply.c_str());
    return sio::test::Str(d, "id");
  }
  // `field`: "audio.status" / "video.status" (value "active" or "inactive"
  // as a JSON string), "." (a whole record) or any other field.
  // `extra_value_json`, when given, goes out as the update's "extra_value"
  // (a mixed stream's "activeInput" lists its further inputs there).
  bool UpdateStream(const std::string& id, const std::string& field, const std::string& value_json,
                    const std::string& extra_value_json = "") {
    std::string reply;
    const std::string extra = extra_value_json.empty() ? "" : R"(,"extra_value":)" + extra_value_json;
    return Call(R"({"cmd":"update_stream","id":")" + id + R"(","field":")" + field + R"(","value":)" + value_json +
                    extra + "}",
                "stream_updated", &reply) &&
           reply.find("\"ok\":true") != std::string::npos;
  }
  bool RemoveStream(const std::string& id) {
    std::string reply;
    return Call(R"({"cmd":"remove_stream","id":")" + id + "\"}", "stream_removed", &reply) &&
           reply.find("\"ok\":true") != std::string::npos;
  }
  // The channel as the fixture holds it: {"ev":"room","channel",
  // "participants_ver","streams_ver","group_list_ver","participants":[...,
  // "online"],"streams","groups"} or {"missing":true}.
  std::string Room(const std::string& channel) {
    std::string reply;
    Call(R"({"cmd":"room","channel":")" + channel + "\"}", "room", &reply);
    return reply;
  }

  // Waits for a participant of `user` to log in; its participant id.
  std::string WaitJoined(const std::string& user, int timeout_ms = 10000) {
    std::string line;
    if (!lines.WaitFor([&](const Doc& d) { return Is(d, "joined") && sio::test::Str(d, "user") == user; }, timeout_ms,
                       &line))
      return std::string();
    Doc d;
    d.Parse(line.c_str());
    return sio::test::Str(d, "pid");
  }
  // Waits for a participant to leave; the reason ("logout", "timeout",
  // "dropped", "kicked", "channel_deleted"), empty on time-out.
  std::string WaitLeft(const std::string& pid, int timeout_ms = 10000) {
    std::string line;
    if (!lines.WaitFor([&](const Doc& d) { return Is(d, "left") && sio::test::Str(d, "pid") == pid; }, timeout_ms,
                       &line))
      return std::string();
    Doc d;
    d.Parse(line.c_str());
    return sio::test::Str(d, "reason");
  }

  // Ends the fixture at once (SIGKILL), as a crashed server; its conference
  // is lost. A fixture started with Options{port()} takes its place.
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    Reap(5000);
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
  }
  // Announces the channel's conference mix `id` (owner "mcu", audio only):
  // the media server sends each participant the others' audio on it. False
  // when the fixture or the media server refused it.
  bool AddConferenceMix(const std::string& channel, const std::string& id, int timeout_ms = 5000) {
    Command(R"({"cmd":"synthetic_stream","channel":")" + channel + R"(","id":")" + id +
            R"(","owner":"mcu","video":false,"source":"mixed","type":"mixed","mix":true})");
    std::string line;
    return lines.WaitFor([&](const Doc& d) { return Is(d, "synthetic_added") && sio::test::Str(d, "id") == id; },
                         timeout_ms, &line) &&
           line.find("\"ok\":true") != std::string::npos;
  }

  // Announces stream `id` that a WHIP peer publishes to the media server
  // (owner `owner`, the video's codec and size as the record gives them).
  // False when the media server has no such stream or the fixture refused.
  bool AddExternalStream(const std::string& channel, const std::string& id, const std::string& owner,
                         const std::string& codec, int width, int height, int fps, int timeout_ms = 5000) {
    Command(R"({"cmd":"external_stream","channel":")" + channel + R"(","id":")" + id + R"(","owner":")" + owner +
            R"(","codec":")" + codec + R"(","width":)" + std::to_string(width) + R"(,"height":)" +
            std::to_string(height) + R"(,"fps":)" + std::to_string(fps) + "}");
    std::string line;
    return lines.WaitFor([&](const Doc& d) { return Is(d, "external_added") && sio::test::Str(d, "id") == id; },
                         timeout_ms, &line) &&
           line.find("\"ok\":true") != std::string::npos;
  }

  // ---- Media server (Options::media_server) ---------------------------------
  MediaServerProcess* media_server() { return media_.get(); }
  // Kills the media server (a crash) and waits until the fixture noticed:
  // the owners of its sessions got "progress" "error", its streams are gone.
  bool KillMediaServer() {
    if (!media_) return false;
    media_->Kill();
    return WaitMediaServer("lost");
  }
  // Starts it again in place (same socket, same UDP port) and waits until the
  // fixture is connected to it again.
  bool RestartMediaServer() {
    if (!media_) return false;
    if (media_->running()) KillMediaServer();
    return media_->Start() && WaitMediaServer("connected");
  }
  // One request of the driver's own to the media server ("knob", "stats",
  // ...; media_server.h lists them); true when it answered "ok". `reply`
  // gets the reply line {"ev":"media_reply","tag","reply"}.
  bool MediaCall(const std::string& body_json, std::string* reply = nullptr, int timeout_ms = 5000) {
    const std::string tag = "t" + std::to_string(++media_tag_);
    Command(R"({"cmd":"media","tag":")" + tag + R"(","body":)" + body_json + "}");
    std::string line;
    if (!lines.WaitFor([&](const Doc& d) { return Is(d, "media_reply") && sio::test::Str(d, "tag") == tag; },
                       timeout_ms, &line)) {
      return false;
    }
    if (reply) *reply = line;
    Doc d;
    d.Parse(line.c_str());
    return d.HasMember("reply") && d["reply"].IsArray() && !d["reply"].Empty() && d["reply"][0].IsString() &&
           std::string(d["reply"][0].GetString()) == "ok";
  }
  // The next `times` "publish" or "subscribe" requests (`on`, or "*")
  // misbehave as `knob_json` says (SessionKnobs in media_session.h); `on`
  // may also name a one-connection request ("create-peer-connection",
  // "batch-publish", ...: OnePcKnobs in onepc_messages.h), which "*" does
  // not cover.
  bool MediaKnob(const std::string& on, const std::string& knob_json, int times = 1) {
    return MediaCall(R"({"op":"knob","on":")" + on + R"(","times":)" + std::to_string(times) + R"(,"knob":)" +
                     knob_json + "}");
  }
  // A stream of the media server's own (the counter camera at
  // `width`x`height`@`fps` and a tone), announced in `channel`.
  bool AddSyntheticStream(const std::string& channel, const std::string& id, int tone_hz = 440, int width = 320,
                          int height = 240, int fps = 15) {
    std::string line;
    return Call(R"({"cmd":"synthetic_stream","channel":")" + channel + R"(","id":")" + id + R"(","tone_hz":)" +
                    std::to_string(tone_hz) + R"(,"width":)" + std::to_string(width) + R"(,"height":)" +
                    std::to_string(height) + R"(,"fps":)" + std::to_string(fps) + "}",
                "synthetic_added", &line) &&
           line.find("\"ok\":true") != std::string::npos;
  }
  // A synthetic stream with every choice: a layered camera ("layers", largest
  // first or in any order), an audio-only stream (`video` false, e.g. a
  // mixed stream with `type` "mixed" and `owner` "mcu"), a screen share
  // (`source` "screen-cast"). `owner`: the owner written into the record (a
  // participant id, or "mcu"); empty: "media-server".
  struct SyntheticStream {
    std::string channel;
    std::string id;
    std::string owner;
    int tone_hz = 440;
    int width = 320;
    int height = 240;
    int fps = 15;
    std::vector<std::pair<int, int>> layers;
    bool video = true;
    std::string source;  // empty: the default ("camera"; "mic" for audio only)
    std::string type;    // empty: "forward"
    // The record's "info.label" (a mixed stream's mix label, which the
    // client keeps as its "view" attribute); empty: none.
    std::string label;
    // The ssrcs the record announces for its audio and video (0: none), as
    // a mixed stream's frames name their speaker.
    uint32_t audio_ssrc = 0;
    uint32_t video_ssrc = 0;
  };
  bool AddSynthetic(const SyntheticStream& s, int timeout_ms = 5000) {
    std::string cmd = R"({"cmd":"synthetic_stream","channel":")" + s.channel + R"(","id":")" + s.id +
                      R"(","tone_hz":)" + std::to_string(s.tone_hz) + R"(,"width":)" + std::to_string(s.width) +
                      R"(,"height":)" + std::to_string(s.height) + R"(,"fps":)" + std::to_string(s.fps);
    if (!s.owner.empty()) cmd += R"(,"owner":")" + s.owner + "\"";
    if (!s.video) cmd += R"(,"video":false)";
    if (!s.source.empty()) cmd += R"(,"source":")" + s.source + "\"";
    if (!s.type.empty()) cmd += R"(,"type":")" + s.type + "\"";
    if (!s.label.empty()) cmd += R"(,"label":")" + s.label + "\"";
    if (s.audio_ssrc) cmd += R"(,"audio_ssrc":)" + std::to_string(s.audio_ssrc);
    if (s.video_ssrc) cmd += R"(,"video_ssrc":)" + std::to_string(s.video_ssrc);
    if (!s.layers.empty()) {
      cmd += R"(,"layers":[)";
      for (size_t i = 0; i < s.layers.size(); ++i) {
        cmd += std::string(i ? "," : "") + R"({"width":)" + std::to_string(s.layers[i].first) + R"(,"height":)" +
               std::to_string(s.layers[i].second) + "}";
      }
      cmd += "]";
    }
    std::string line;
    const std::string id = s.id;
    Command(cmd + "}");
    return lines.WaitFor([&](const Doc& d) { return Is(d, "synthetic_added") && sio::test::Str(d, "id") == id; },
                         timeout_ms, &line) &&
           line.find("\"ok\":true") != std::string::npos;
  }
  // A participant of `user` without a connection of its own, announced in
  // `channel` (a remote user whose streams the test makes); its id.
  std::string AddParticipant(const std::string& channel, const std::string& user) {
    std::string reply;
    if (!Call(R"({"cmd":"add_participant","channel":")" + channel + R"(","user":")" + user + "\"}",
              "participant_added", &reply)) {
      return std::string();
    }
    Doc d;
    d.Parse(reply.c_str());
    return sio::test::Str(d, "pid");
  }
  // The participant leaves (its streams go with it).
  bool RemoveParticipant(const std::string& channel, const std::string& pid) {
    std::string reply;
    return Call(R"({"cmd":"remove_participant","channel":")" + channel + R"(","pid":")" + pid + "\"}",
                "participant_removed", &reply) &&
           reply.find("\"ok\":true") != std::string::npos;
  }

  // The media server's figures of one session (empty `session`: its own),
  // as a parsed document; an empty object on failure. `restart_gap`: the
  // publication's longest video stall is measured afresh from now on.
  Doc MediaStats(const std::string& session = "", bool restart_gap = false) {
    std::string line;
    Doc result;
    result.SetObject();
    const std::string body = session.empty() ? std::string(R"({"op":"stats"})")
                                             : R"({"op":"stats","session":")" + session + R"(","restart_gap":)" +
                                                   (restart_gap ? "true" : "false") + "}";
    if (!MediaCall(body, &line)) return result;
    Doc d;
    d.Parse(line.c_str());
    if (d["reply"].Size() > 1) result.CopyFrom(d["reply"][1], result.GetAllocator());
    return result;
  }

  // Waits for a request named `name`; consumes it.
  bool WaitRequest(const std::string& name, int timeout_ms, std::string* line = nullptr) {
    return lines.WaitFor(
        [&](const Doc& d) { return Is(d, "request") && d.HasMember("name") && name == d["name"].GetString(); },
        timeout_ms, line);
  }
  int CountRequests(const std::string& name) {
    return lines.Count(
        [&](const Doc& d) { return Is(d, "request") && d.HasMember("name") && name == d["name"].GetString(); });
  }

  // ---- Counts of the one-connection mode and of the issued tickets ----------
  struct OnePcConnection {
    std::string id;
    std::string pid;
    std::string user;
    std::string direction;  // "in": the participant's uplink, "out": its downlink
  };
  // The connections the fixture told participant `pid` to re-offer after the
  // media server came back ("serverFailover" "reoffer"), in the order it
  // named them; empty when it told none within `timeout_ms`.
  std::vector<std::string> FailoverReoffers(const std::string& pid, int timeout_ms = 15000) {
    std::string line;
    if (!lines.WaitFor([&](const Doc& d) { return Is(d, "failover_reoffer") && sio::test::Str(d, "pid") == pid; },
                       timeout_ms, &line)) {
      return {};
    }
    Doc d;
    d.Parse(line.c_str());
    std::vector<std::string> out;
    for (const auto& c : d["connections"].GetArray()) out.push_back(c.GetString());
    return out;
  }
  // The one-connection connections open now at the fixture (made by
  // "create-peer-connection", not yet closed, their owner still there).
  std::vector<OnePcConnection> OnePcConnections() {
    std::vector<OnePcConnection> out;
    std::string line;
    if (!Call(R"({"cmd":"onepc_connections"})", "onepc_connections", &line)) return out;
    Doc d;
    d.Parse(line.c_str());
    for (const auto& c : d["connections"].GetArray()) {
      out.push_back({sio::test::Str(c, "id"), sio::test::Str(c, "pid"), sio::test::Str(c, "user"),
                     sio::test::Str(c, "direction")});
    }
    return out;
  }
  // Every reconnection ticket the fixture handed out so far.
  std::vector<std::string> IssuedTickets() {
    std::vector<std::string> out;
    std::string line;
    if (!Call(R"({"cmd":"issued_tickets"})", "issued_tickets", &line)) return out;
    Doc d;
    d.Parse(line.c_str());
    for (const auto& t : d["tickets"].GetArray()) {
      if (t.IsString()) out.emplace_back(t.GetString());
    }
    return out;
  }
  // The requests named `name` that the connections of `user`'s participants
  // sent so far.
  int CountRequestsOf(const std::string& name, const std::string& user) {
    std::vector<std::string> sids;
    lines.Count([&](const Doc& d) {
      if (Is(d, "joined") && sio::test::Str(d, "user") == user) sids.push_back(sio::test::Str(d, "sid"));
      return false;
    });
    return lines.Count([&](const Doc& d) {
      return Is(d, "request") && sio::test::Str(d, "name") == name &&
             std::find(sids.begin(), sids.end(), sio::test::Str(d, "sid")) != sids.end();
    });
  }
  // ---- (end of the counts) --------------------------------------------------

  static bool Is(const Doc& d, const char* ev) {
    return d.HasMember("ev") && d["ev"].IsString() && std::string(d["ev"].GetString()) == ev;
  }

  static std::string Base64(const std::string& in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                         static_cast<unsigned char>(in[i + 2]);
      out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (i + 1 == in.size()) {
      const unsigned v = static_cast<unsigned char>(in[i]) << 16;
      out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
      const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
      out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
  }

  sio::test::LineStore lines;

 private:
  bool WaitMediaServer(const std::string& state, int timeout_ms = 10000) {
    return lines.WaitFor([&](const Doc& d) { return Is(d, "media_server") && sio::test::Str(d, "state") == state; },
                         timeout_ms);
  }

  static std::string PidMember(const std::string& pid) {
    return pid.empty() ? std::string() : R"(,"pid":")" + pid + "\"";
  }

  void Reap(int timeout_ms) {
    if (pid_ <= 0) return;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void ReadLoop() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(from_child_, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        lines.Add(pending.substr(0, eol));
        pending.erase(0, eol + 1);
      }
    }
  }

  std::unique_ptr<MediaServerProcess> media_;
  int media_tag_ = 0;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::thread reader_;
};

}  // namespace zuv::signal::test
