// Driver of the loopback conference signalling fixture (conference_server.js
// on the npm socket.io 2.x server): starts it on 127.0.0.1, sends it script
// commands and waits for what it reports. The fixture keeps a small
// conference per channel (participants, streams, groups) and tells every
// participant of a channel what changes; conference_server.js lists the
// message shapes. With Options::media_server the driver first starts the
// loopback media server (testing/media_server) and the fixture forwards the
// session requests to it. The bodies are compiled once, in
// conference_fixture.cc (vela_conference_fixture).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "sio_client/sio_test_server.h"
#include "testing/signal_fixture/media_server_process.h"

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
  static bool Available(std::string* why);

  // The test CA that signs the fixture's certificate (127.0.0.1, localhost);
  // the process already trusts it through SSL_CERT_FILE.
  static std::string ca_file();
  static std::string cert_file();
  static std::string key_file();

  // The socket.io client always speaks TLS: the fixture serves the test PKI's
  // 127.0.0.1 certificate, which the process trusts.
  ConferenceFixture();
  explicit ConferenceFixture(const Options& options);
  ~ConferenceFixture();

  ConferenceFixture(const ConferenceFixture&) = delete;
  ConferenceFixture& operator=(const ConferenceFixture&) = delete;

  int port() const { return port_; }
  std::string host() const;
  bool running() const { return pid_ > 0; }

  // A join token for this fixture: Base64 of {"tokenId", "host", "room",
  // "user"} plus `extra_members` (JSON members without braces, e.g.
  // R"("role":"audience")").
  std::string Token(const std::string& channel, const std::string& user, const std::string& extra_members = "") const;

  void Command(const std::string& json);
  // Sends a command and waits for the report line named `ev`.
  bool Call(const std::string& json, const char* ev, std::string* reply = nullptr, int timeout_ms = 5000);

  // Applies `action` ("delay", "refuse", "drop", "reply", "code") to the next
  // `times` requests named `event` ("*": every request; times 0: all).
  // `extra` members: "ms" (the delay; a refusal, reply or code waits that
  // long too), "detail" (a refusal's text, a code's message), "reply" (the
  // answer list), "code" (a group request answered with that server code and
  // nothing changed; a join answer still carries the group's record).
  void Rule(const std::string& event, const std::string& action, const std::string& extra = "", int times = 0);
  void ClearRules();
  // The next `times` group requests named `event` ("join-group",
  // "leave-group", ...) are answered with server code `code` and `message`.
  void GroupCode(const std::string& event, int64_t code, const std::string& message, int times = 1);
  // The next `times` logins are answered ["error", detail] (0: all).
  void RefuseLogin(const std::string& detail, int times = 0);
  // `user`'s logins from now on get `pid` as participant id (unless the
  // channel already holds one of that id); true once the server took it.
  bool AssignParticipantId(const std::string& user, const std::string& pid);
  // Pushes one event to every socket, or to one participant's socket.
  void Push(const std::string& event, const std::string& data_json, const std::string& tid = "", bool ack = true,
            const std::string& pid = "");

  // Participant scripting. `how`: "close" (the connection goes, the
  // participant stays for the grace period and may log in again with its
  // ticket), "event" (a "drop" event, then the participant leaves) or "kick"
  // (the participant leaves and its connection goes). An empty pid: everyone.
  bool DropClient(const std::string& pid, const std::string& how = "close");
  // Every participant gets "conference" {"action":"destroy","id":channel};
  // the channel and its participants are gone.
  bool DeleteChannel(const std::string& channel);
  // "rejoin-mvx" to one participant (or to everyone).
  bool RejoinMvx(const std::string& pid = "");
  // While frozen the fixture answers nothing, sends no event and no heartbeat.
  bool StopAnswering(bool on = true);
  // "sync" with the channel's current versions to its participants.
  bool SendSync(const std::string& channel);
  // Conference properties (a JSON object) set and announced to the channel.
  bool SetConferenceProperties(const std::string& channel, const std::string& properties_json);
  // Members (JSON members without braces, e.g. R"("audioSelectiveEnableV1":true)")
  // added to the room record of the channel's later logins.
  bool SetRoomFlags(const std::string& channel, const std::string& members);
  bool SetLeaveGrace(int ms);

  // Streams. AddStream gives the owner a camera stream (opus + h264 640x480)
  // unless `record_json` names the whole record; returns the stream id.
  std::string AddStream(const std::string& channel, const std::string& owner_pid, const std::string& id = "",
                        const std::string& record_json = "");
  // `field`: "audio.status" / "video.status" (value "active" or "inactive"
  // as a JSON string), "." (a whole record) or any other field.
  // `extra_value_json`, when given, goes out as the update's "extra_value"
  // (a mixed stream's "activeInput" lists its further inputs there).
  bool UpdateStream(const std::string& id, const std::string& field, const std::string& value_json,
                    const std::string& extra_value_json = "");
  bool RemoveStream(const std::string& id);
  // The channel as the fixture holds it: {"ev":"room","channel",
  // "participants_ver","streams_ver","group_list_ver","participants":[...,
  // "online"],"streams","groups"} or {"missing":true}.
  std::string Room(const std::string& channel);

  // Waits for a participant of `user` to log in; its participant id.
  std::string WaitJoined(const std::string& user, int timeout_ms = 10000);
  // Waits for a participant to leave; the reason ("logout", "timeout",
  // "dropped", "kicked", "channel_deleted"), empty on time-out.
  std::string WaitLeft(const std::string& pid, int timeout_ms = 10000);

  // Ends the fixture at once (SIGKILL), as a crashed server; its conference
  // is lost. A fixture started with Options{port()} takes its place.
  void Kill();
  // Announces the channel's conference mix `id` (owner "mcu", audio only):
  // the media server sends each participant the others' audio on it. False
  // when the fixture or the media server refused it.
  bool AddConferenceMix(const std::string& channel, const std::string& id, int timeout_ms = 5000);

  // Announces stream `id` that a WHIP peer publishes to the media server
  // (owner `owner`, the video's codec and size as the record gives them).
  // False when the media server has no such stream or the fixture refused.
  bool AddExternalStream(const std::string& channel, const std::string& id, const std::string& owner,
                         const std::string& codec, int width, int height, int fps, int timeout_ms = 5000);

  // ---- Media server (Options::media_server) ---------------------------------
  MediaServerProcess* media_server() { return media_.get(); }
  // Kills the media server (a crash) and waits until the fixture noticed:
  // the owners of its sessions got "progress" "error", its streams are gone.
  bool KillMediaServer();
  // Starts it again in place (same socket, same UDP port) and waits until the
  // fixture is connected to it again.
  bool RestartMediaServer();
  // One request of the driver's own to the media server ("knob", "stats",
  // ...; media_server.h lists them); true when it answered "ok". `reply`
  // gets the reply line {"ev":"media_reply","tag","reply"}.
  bool MediaCall(const std::string& body_json, std::string* reply = nullptr, int timeout_ms = 5000);
  // The next `times` "publish" or "subscribe" requests (`on`, or "*")
  // misbehave as `knob_json` says (SessionKnobs in media_session.h); `on`
  // may also name a one-connection request ("create-peer-connection",
  // "batch-publish", ...: OnePcKnobs in onepc_messages.h), which "*" does
  // not cover.
  bool MediaKnob(const std::string& on, const std::string& knob_json, int times = 1);
  // A stream of the media server's own (the counter camera at
  // `width`x`height`@`fps` and a tone), announced in `channel`.
  bool AddSyntheticStream(const std::string& channel, const std::string& id, int tone_hz = 440, int width = 320,
                          int height = 240, int fps = 15);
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
  bool AddSynthetic(const SyntheticStream& s, int timeout_ms = 5000);
  // A participant of `user` without a connection of its own, announced in
  // `channel` (a remote user whose streams the test makes); its id.
  std::string AddParticipant(const std::string& channel, const std::string& user);
  // The participant leaves (its streams go with it).
  bool RemoveParticipant(const std::string& channel, const std::string& pid);

  // The media server's figures of one session (empty `session`: its own),
  // as a parsed document; an empty object on failure. `restart_gap`: the
  // publication's longest video stall is measured afresh from now on.
  Doc MediaStats(const std::string& session = "", bool restart_gap = false);

  // Waits for a request named `name`; consumes it.
  bool WaitRequest(const std::string& name, int timeout_ms, std::string* line = nullptr);
  int CountRequests(const std::string& name);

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
  std::vector<std::string> FailoverReoffers(const std::string& pid, int timeout_ms = 15000);
  // The one-connection connections open now at the fixture (made by
  // "create-peer-connection", not yet closed, their owner still there).
  std::vector<OnePcConnection> OnePcConnections();
  // Every reconnection ticket the fixture handed out so far.
  std::vector<std::string> IssuedTickets();
  // The requests named `name` that the connections of `user`'s participants
  // sent so far.
  int CountRequestsOf(const std::string& name, const std::string& user);
  // ---- (end of the counts) --------------------------------------------------

  static bool Is(const Doc& d, const char* ev);

  static std::string Base64(const std::string& in);

  sio::test::LineStore lines;

 private:
  bool WaitMediaServer(const std::string& state, int timeout_ms = 10000);
  static std::string PidMember(const std::string& pid);
  void Reap(int timeout_ms);
  void ReadLoop();

  std::unique_ptr<MediaServerProcess> media_;
  int media_tag_ = 0;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::thread reader_;
};

}  // namespace zuv::signal::test
