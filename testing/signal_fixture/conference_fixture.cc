/*
 * Runs a Node conference server as a child process and lets a test steer it. Commands go to the
 * child's stdin as one JSON object per line; a reader thread splits the child's stdout into lines
 * and adds them to the shared `lines`, where the test thread waits for or counts events by their
 * "ev" member. Most control methods build a command, send it and wait for the matching event, so a
 * time-out is how a dead or silent server shows. The constructor must have read the "listening"
 * event before host() or Token() give a usable address. Shutdown goes in a fixed order: stop the
 * child, join the reader, then close the pipe it reads.
 */
#include "testing/signal_fixture/conference_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "testing/common/child_process.h"

#ifndef VELA_SIGNAL_FIXTURE_DIR
#error "VELA_SIGNAL_FIXTURE_DIR must name testing/signal_fixture"
#endif

namespace zuv::signal::test {

bool ConferenceFixture::Available(std::string* why) { return sio::test::SioServer::Available(why); }

std::string ConferenceFixture::ca_file() { return sio::test::TestPki::Get().dir() + "/ca.pem"; }
std::string ConferenceFixture::cert_file() { return sio::test::TestPki::Get().cert("good"); }
std::string ConferenceFixture::key_file() { return sio::test::TestPki::Get().key("good"); }

ConferenceFixture::ConferenceFixture() : ConferenceFixture(Options()) {}

// Starts everything in dependency order: media server if wanted, pipes, child, reader thread, then
// the wait for the port. A failure does not throw; it leaves port() without a usable value, so a
// test checks port() > 0 before going on.
ConferenceFixture::ConferenceFixture(const Options& options) {
  const std::string key = key_file(), cert = cert_file();
  std::vector<std::string> args = {"node", std::string(VELA_SIGNAL_FIXTURE_DIR) + "/conference_server.js",
                                   "--tls", key, cert, "--leave-grace", std::to_string(options.leave_grace_ms)};
  if (options.port > 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
  if (options.ping_interval_ms > 0) args.insert(args.end(), {"--ping-interval", std::to_string(options.ping_interval_ms)});
  if (options.ping_timeout_ms > 0) args.insert(args.end(), {"--ping-timeout", std::to_string(options.ping_timeout_ms)});
  if (options.ticket_idle_ms > 0) args.insert(args.end(), {"--ticket-idle", std::to_string(options.ticket_idle_ms)});
  if (options.notify_owner) args.push_back("--notify-owner");
  if (options.simulcast) args.push_back("--simulcast");
  // Zero leaves the server's own default, while a negative value asks for a wait of 0: -1 becomes
  // "--failover-wait 0" because std::max lifts it.
  if (options.failover_wait_ms != 0) {
    args.insert(args.end(), {"--failover-wait", std::to_string(std::max(options.failover_wait_ms, 0))});
  }
  // The media server comes first because its socket path is one of the child's arguments. If it
  // does not start, no child is forked.
  if (!options.media_server.binary.empty()) {
    media_ = std::make_unique<MediaServerProcess>(options.media_server);
    if (!media_->Start()) return;
    args.insert(args.end(), {"--media-server", media_->socket_path()});
  }
  int in[2], out[2];
  // Close-on-exec keeps these four descriptors out of any program started by this process. The
  // dup2 copies made in the child do not carry the flag, so the server inherits just its ends, as
  // stdin and stdout.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // A fixture that went away must not end the test with SIGPIPE.
  vela::testing::IgnorePipeSignalUnlessHandled();
  // argv, like envp below, holds pointers into the strings of its vector, so neither vector may
  // change between here and the exec. Both arrays need the closing null that execvpe looks for.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment is made before fork: only exec runs there.
  std::vector<std::string> env_items =
      vela::testing::EnvironmentWith({"NODE_PATH=" + std::string(VELA_SIO_SERVER_DIR) + "/node_modules"});
  std::vector<char*> envp;
  for (auto& e : env_items) envp.push_back(e.data());
  envp.push_back(nullptr);
  // If fork fails, pid_ is -1 and the parent path still runs: both child ends get closed, the
  // reader sees end of file at once, and the wait for "listening" runs out.
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvpe("node", argv.data(), envp.data());
    // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers copied
    // from the test process, which exit would run and flush a second time.
    _exit(127);
  }
  // The parent must drop the child's ends. While it held out[1] open, read() would never report
  // end of file after the child's death, and joining the reader would hang.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  // Started only after from_child_ is set, because the thread reads that member without a lock.
  reader_ = std::thread([this] { ReadLoop(); });
  std::string line;
  if (lines.WaitFor([](const Doc& d) { return Is(d, "listening"); }, 10000, &line)) {
    Doc d;
    d.Parse(line.c_str());
    port_ = d["port"].GetInt();
  }
  // With a media server, listening is not enough: the conference server must also report its
  // connection to it. Setting the port to 0 makes this failure look like any other failed start.
  if (media_ && port_ > 0 && !WaitMediaServer("connected")) port_ = 0;
}

// Also copes with a fixture that started only partly or was already killed, since each step checks
// its descriptor, pid or thread. The child is reaped before the join because its exit closes the
// pipe end that keeps ReadLoop blocked, and from_child_ is closed after the join so the descriptor
// number cannot be reused under the reader.
ConferenceFixture::~ConferenceFixture() {
  Command(R"({"cmd":"quit"})");
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
  Reap(1000);
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
  media_.reset();
}

std::string ConferenceFixture::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ConferenceFixture::Token(const std::string& channel, const std::string& user,
                                     const std::string& extra_members) const {
  // The object stays open until the last line so that extra_members can be added. These are raw
  // JSON members without a leading comma, such as "a":1.
  std::string json = R"({"tokenId":"fixture-token-)" + user + R"(","host":")" + host() + R"(","room":")" + channel +
                     R"(","user":")" + user + "\"";
  if (!extra_members.empty()) json += "," + extra_members;
  return Base64(json + "}");
}

// The newline ends the command, so json itself must not contain one. Without an open pipe the
// command is dropped, and the caller notices only through the event that does not come.
void ConferenceFixture::Command(const std::string& json) {
  if (to_child_ < 0) return;
  std::string line = json + "\n";
  ssize_t n = write(to_child_, line.data(), line.size());
  (void)n;
}

// Matches on the event name alone. Where the answer must belong to one particular command, methods
// call Command themselves and also compare an id, user or tag.
bool ConferenceFixture::Call(const std::string& json, const char* ev, std::string* reply, int timeout_ms) {
  Command(json);
  return lines.WaitFor([ev](const Doc& d) { return Is(d, ev); }, timeout_ms, reply);
}

// A times of 0 or less leaves the member out instead of sending it. extra is raw JSON members,
// again without a leading comma.
void ConferenceFixture::Rule(const std::string& event, const std::string& action, const std::string& extra,
                             int times) {
  std::string cmd = R"({"cmd":"rule","event":")" + event + R"(","action":")" + action + "\"";
  if (times > 0) cmd += ",\"times\":" + std::to_string(times);
  if (!extra.empty()) cmd += "," + extra;
  Call(cmd + "}", "rule_set");
}

void ConferenceFixture::ClearRules() { Call(R"({"cmd":"clear_rules"})", "rules_cleared"); }

// For example, event "x", code 5, message "no" and times 1 send
// {"cmd":"rule","event":"x","action":"code","times":1,"code":5,"detail":"no"}.
void ConferenceFixture::GroupCode(const std::string& event, int64_t code, const std::string& message, int times) {
  Rule(event, "code", R"("code":)" + std::to_string(code) + R"(,"detail":")" + message + "\"", times);
}

void ConferenceFixture::RefuseLogin(const std::string& detail, int times) {
  Rule("login", "refuse", R"("detail":")" + detail + "\"", times);
}

bool ConferenceFixture::AssignParticipantId(const std::string& user, const std::string& pid) {
  Command(R"({"cmd":"assign_pid","user":")" + user + R"(","pid":")" + pid + R"("})");
  return lines.WaitFor([&](const Doc& d) { return Is(d, "pid_assigned") && sio::test::Str(d, "user") == user; },
                       5000, nullptr);
}

// Does not wait for anything: when it returns, the command has been written but the push may not
// have gone out yet. data_json is inserted as a raw JSON value, so a string needs its own quotes.
void ConferenceFixture::Push(const std::string& event, const std::string& data_json, const std::string& tid, bool ack,
                             const std::string& pid) {
  Command(R"({"cmd":"push","event":")" + event + R"(","data":)" + data_json + R"(,"tid":")" + tid + R"(","ack":)" +
          (ack ? "true" : "false") + (pid.empty() ? "" : R"(,"pid":")" + pid + "\"") + "}");
}

bool ConferenceFixture::DropClient(const std::string& pid, const std::string& how) {
  return Call(R"({"cmd":"drop_client","how":")" + how + "\"" + PidMember(pid) + "}", "dropped");
}

bool ConferenceFixture::DeleteChannel(const std::string& channel) {
  return Call(R"({"cmd":"delete_channel","channel":")" + channel + "\"}", "channel_deleted");
}

bool ConferenceFixture::RejoinMvx(const std::string& pid) {
  return Call(R"({"cmd":"rejoin_mvx")" + PidMember(pid) + "}", "rejoin_mvx_sent");
}

bool ConferenceFixture::StopAnswering(bool on) {
  return Call(std::string(R"({"cmd":"freeze","on":)") + (on ? "true" : "false") + "}", "frozen");
}

bool ConferenceFixture::SendSync(const std::string& channel) {
  return Call(R"({"cmd":"sync","channel":")" + channel + "\"}", "sync_sent");
}

bool ConferenceFixture::SetConferenceProperties(const std::string& channel, const std::string& properties_json) {
  return Call(R"({"cmd":"conference_properties","channel":")" + channel + R"(","properties":)" + properties_json +
                  "}",
              "conference_properties_set");
}

bool ConferenceFixture::SetRoomFlags(const std::string& channel, const std::string& members) {
  return Call(R"({"cmd":"room_flags","channel":")" + channel + R"(","flags":{)" + members + "}}", "room_flags_set");
}

bool ConferenceFixture::SetLeaveGrace(int ms) {
  return Call(R"({"cmd":"leave_grace","ms":)" + std::to_string(ms) + "}", "leave_grace_set");
}

// With an empty id the member is left out and the id is learnt from the reply, so callers should
// use the returned one. An empty result means that no reply came in time.
std::string ConferenceFixture::AddStream(const std::string& channel, const std::string& owner_pid,
                                         const std::string& id, const std::string& record_json) {
  std::string cmd = R"({"cmd":"add_stream","channel":")" + channel + R"(","owner":")" + owner_pid + "\"";
  if (!id.empty()) cmd += R"(,"id":")" + id + "\"";
  if (!record_json.empty()) cmd += R"(,"record":)" + record_json;
  std::string reply;
  if (!Call(cmd + "}", "stream_added", &reply)) return std::string();
  Doc d;
  d.Parse(reply.c_str());
  return sio::test::Str(d, "id");
}

// Needs two things to succeed: the reply arrives, and it says ok. The check is a plain text
// search, so it relies on the server writing "ok":true without a space after the colon; the other
// methods that search for it do too.
bool ConferenceFixture::UpdateStream(const std::string& id, const std::string& field, const std::string& value_json,
                                     const std::string& extra_value_json) {
  std::string reply;
  const std::string extra = extra_value_json.empty() ? "" : R"(,"extra_value":)" + extra_value_json;
  return Call(R"({"cmd":"update_stream","id":")" + id + R"(","field":")" + field + R"(","value":)" + value_json +
                  extra + "}",
              "stream_updated", &reply) &&
         reply.find("\"ok\":true") != std::string::npos;
}

bool ConferenceFixture::RemoveStream(const std::string& id) {
  std::string reply;
  return Call(R"({"cmd":"remove_stream","id":")" + id + "\"}", "stream_removed", &reply) &&
         reply.find("\"ok\":true") != std::string::npos;
}

std::string ConferenceFixture::Room(const std::string& channel) {
  std::string reply;
  Call(R"({"cmd":"room","channel":")" + channel + "\"}", "room", &reply);
  return reply;
}

std::string ConferenceFixture::WaitJoined(const std::string& user, int timeout_ms) {
  std::string line;
  if (!lines.WaitFor([&](const Doc& d) { return Is(d, "joined") && sio::test::Str(d, "user") == user; }, timeout_ms,
                     &line))
    return std::string();
  Doc d;
  d.Parse(line.c_str());
  return sio::test::Str(d, "pid");
}

// Returns the reason the server gives, "logout" after an ordinary Leave, and an empty string on
// time-out.
std::string ConferenceFixture::WaitLeft(const std::string& pid, int timeout_ms) {
  std::string line;
  if (!lines.WaitFor([&](const Doc& d) { return Is(d, "left") && sio::test::Str(d, "pid") == pid; }, timeout_ms,
                     &line))
    return std::string();
  Doc d;
  d.Parse(line.c_str());
  return sio::test::Str(d, "reason");
}

// Ends the server without the "quit" command, as a crash would. The pid check matters because
// kill(-1, ...) would signal every process this user may signal. With to_child_ at -1, later
// commands are dropped.
void ConferenceFixture::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  Reap(5000);
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
}

// Compares the id as well as the event, because AddSyntheticStream and AddSynthetic are answered
// by "synthetic_added" too.
bool ConferenceFixture::AddConferenceMix(const std::string& channel, const std::string& id, int timeout_ms) {
  Command(R"({"cmd":"synthetic_stream","channel":")" + channel + R"(","id":")" + id +
          R"(","owner":"mcu","video":false,"source":"mixed","type":"mixed","mix":true})");
  std::string line;
  return lines.WaitFor([&](const Doc& d) { return Is(d, "synthetic_added") && sio::test::Str(d, "id") == id; },
                       timeout_ms, &line) &&
         line.find("\"ok\":true") != std::string::npos;
}

bool ConferenceFixture::AddExternalStream(const std::string& channel, const std::string& id, const std::string& owner,
                                          const std::string& codec, int width, int height, int fps, int timeout_ms) {
  Command(R"({"cmd":"external_stream","channel":")" + channel + R"(","id":")" + id + R"(","owner":")" + owner +
          R"(","codec":")" + codec + R"(","width":)" + std::to_string(width) + R"(,"height":)" +
          std::to_string(height) + R"(,"fps":)" + std::to_string(fps) + "}");
  std::string line;
  return lines.WaitFor([&](const Doc& d) { return Is(d, "external_added") && sio::test::Str(d, "id") == id; },
                       timeout_ms, &line) &&
         line.find("\"ok\":true") != std::string::npos;
}

// Returns only once the conference server itself has reported the loss, not merely when the
// process is dead, so a test can go on from a state the server knows about.
bool ConferenceFixture::KillMediaServer() {
  if (!media_) return false;
  media_->Kill();
  return WaitMediaServer("lost");
}

bool ConferenceFixture::RestartMediaServer() {
  if (!media_) return false;
  if (media_->running()) KillMediaServer();
  return media_->Start() && WaitMediaServer("connected");
}

// The server passes body_json on and answers with a line whose "reply" is an array: first a status
// string, then any result. The counter gives each call its own tag, so a late answer to an earlier
// call that timed out is not taken for this one. reply receives the whole line even when the
// status is not "ok", which lets a test look at a refusal.
bool ConferenceFixture::MediaCall(const std::string& body_json, std::string* reply, int timeout_ms) {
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

bool ConferenceFixture::MediaKnob(const std::string& on, const std::string& knob_json, int times) {
  return MediaCall(R"({"op":"knob","on":")" + on + R"(","times":)" + std::to_string(times) + R"(,"knob":)" +
                   knob_json + "}");
}

bool ConferenceFixture::AddSyntheticStream(const std::string& channel, const std::string& id, int tone_hz, int width,
                                           int height, int fps) {
  std::string line;
  return Call(R"({"cmd":"synthetic_stream","channel":")" + channel + R"(","id":")" + id + R"(","tone_hz":)" +
                  std::to_string(tone_hz) + R"(,"width":)" + std::to_string(width) + R"(,"height":)" +
                  std::to_string(height) + R"(,"fps":)" + std::to_string(fps) + "}",
              "synthetic_added", &line) &&
         line.find("\"ok\":true") != std::string::npos;
}

// Members left empty, or zero for the two ssrc values, are not sent, which leaves the choice to
// the server. video is sent only when false.
bool ConferenceFixture::AddSynthetic(const SyntheticStream& s, int timeout_ms) {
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
      // The comma goes before each element but the first: layers 320x180 and 640x360 give
      // [{"width":320,"height":180},{"width":640,"height":360}].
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

std::string ConferenceFixture::AddParticipant(const std::string& channel, const std::string& user) {
  std::string reply;
  if (!Call(R"({"cmd":"add_participant","channel":")" + channel + R"(","user":")" + user + "\"}",
            "participant_added", &reply)) {
    return std::string();
  }
  Doc d;
  d.Parse(reply.c_str());
  return sio::test::Str(d, "pid");
}

bool ConferenceFixture::RemoveParticipant(const std::string& channel, const std::string& pid) {
  std::string reply;
  return Call(R"({"cmd":"remove_participant","channel":")" + channel + R"(","pid":")" + pid + "\"}",
              "participant_removed", &reply) &&
         reply.find("\"ok\":true") != std::string::npos;
}

// Returns an empty object, never a null value, when the call fails or carries no second element.
// restart_gap is sent only together with a session.
ConferenceFixture::Doc ConferenceFixture::MediaStats(const std::string& session, bool restart_gap) {
  std::string line;
  Doc result;
  result.SetObject();
  const std::string body = session.empty() ? std::string(R"({"op":"stats"})")
                                           : R"({"op":"stats","session":")" + session + R"(","restart_gap":)" +
                                                 (restart_gap ? "true" : "false") + "}";
  if (!MediaCall(body, &line)) return result;
  Doc d;
  d.Parse(line.c_str());
  // Indexing is valid here because MediaCall returned true only for a non-empty "reply" array. The
  // deep copy into result's own allocator is needed since d, which owns the parsed values, ends
  // with this function.
  if (d["reply"].Size() > 1) result.CopyFrom(d["reply"][1], result.GetAllocator());
  return result;
}

bool ConferenceFixture::WaitRequest(const std::string& name, int timeout_ms, std::string* line) {
  return lines.WaitFor(
      [&](const Doc& d) { return Is(d, "request") && d.HasMember("name") && name == d["name"].GetString(); },
      timeout_ms, line);
}

int ConferenceFixture::CountRequests(const std::string& name) {
  return lines.Count(
      [&](const Doc& d) { return Is(d, "request") && d.HasMember("name") && name == d["name"].GetString(); });
}

// An empty list can mean a time-out or an event that names no connections; the two look the same
// to the caller.
std::vector<std::string> ConferenceFixture::FailoverReoffers(const std::string& pid, int timeout_ms) {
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

std::vector<ConferenceFixture::OnePcConnection> ConferenceFixture::OnePcConnections() {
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

std::vector<std::string> ConferenceFixture::IssuedTickets() {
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

// Counts in two passes, because a request line is tied to a user only through its sid. The first
// pass uses Count just to visit the lines: its predicate collects the sids of the user's "joined"
// events and returns false. A user who joined twice has two sids, and requests under either count.
// As the sids are complete before the second pass, a request logged ahead of its "joined" line
// counts too.
int ConferenceFixture::CountRequestsOf(const std::string& name, const std::string& user) {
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

bool ConferenceFixture::Is(const Doc& d, const char* ev) {
  return d.HasMember("ev") && d["ev"].IsString() && std::string(d["ev"].GetString()) == ev;
}

std::string ConferenceFixture::Base64(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, which would wrap round to a huge number for
  // inputs shorter than two bytes. Empty input skips all three branches and gives an empty string.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char keep bytes of 128 and more from being sign-extended, which would
    // give indexes outside the alphabet.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One byte is left over: "M" is 77, v is 77 << 16, the indexes are 19 and 16, and the result is
  // "TQ==".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes are left over: "Ma" gives the indexes 19, 22 and 4, hence "TWE=".
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

bool ConferenceFixture::WaitMediaServer(const std::string& state, int timeout_ms) {
  return lines.WaitFor([&](const Doc& d) { return Is(d, "media_server") && sio::test::Str(d, "state") == state; },
                       timeout_ms);
}

// The result starts with a comma, so it must follow at least one member: "p1" gives ,"pid":"p1"
// and an empty pid gives nothing.
std::string ConferenceFixture::PidMember(const std::string& pid) {
  return pid.empty() ? std::string() : R"(,"pid":")" + pid + "\"";
}

// Polls every 10 ms, so 1000 allows about 100 tries before SIGKILL and a blocking wait. On return
// the child is collected and pid_ is -1, which makes a second call do nothing and keeps a pid the
// system has since reused from being signalled. The first check also matters because waitpid(-1,
// ...) would collect any child of the test process.
void ConferenceFixture::Reap(int timeout_ms) {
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

// Runs on reader_ until the pipe reports end of file or an error. A read may end in the middle of
// a line, so the rest waits in pending: after {"ev":"a"}, a newline and {"e, one line is added and
// {"e is kept for the next read. A last piece without a newline is not added.
void ConferenceFixture::ReadLoop() {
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

}  // namespace zuv::signal::test
