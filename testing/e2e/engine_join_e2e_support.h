// Loopback stage of a real channel join: the HTTPS scheduling fixture (a
// test CA, a certificate for 127.0.0.1) whose join answers name the
// conference signalling fixture, the process trust of the test CA, and a
// listener that records what the application sees. Used by the end-to-end
// tests and the demo.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "log_producer/tinyhttp/http_request.h"
#include "object_storage/client_configuration.h"
#include "rtc_base/third_party/base64/base64.h"
#include "src/scheduling/http_dns_client.h"
#include "src/linux/local_config_store.h"
#include "testing/https_server/test_server.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace vela::e2e {

inline std::string Base64(const std::string& text) {
  std::string out;
  ::rtc::Base64::EncodeFromArray(text.data(), text.size(), &out);
  return out;
}

// Secrets the stage hands out; none of them may reach a log file.
struct StageSecrets {
  std::string app_token = "app-token-5e3c7d1f";
  std::string conference_token_id = "conf-token-9a8b7c6d";
  std::string session_token = "session-token-44f0e2";
  std::string log_key_secret = "log-key-secret-77aa";
  std::string log_security_token = "log-security-token-31bd";
  std::string turn_password = "turn-password-c0ffee";
  std::string ticket_signature = "ticket-signature-5a5a";
  // A reconnection ticket as the server makes them: Base64 of its record.
  std::string reconnection_ticket = Base64(
      R"({"notAfter":)" +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     3600000) +
      R"(,"refreshWhenIdle":60000,"seq":1,"signature":"ticket-signature-5a5a"})");
  std::vector<std::string> All() const {
    // The token id is not among them: it names the participant on the wire.
    return {app_token,     session_token,    log_key_secret,     log_security_token,
            turn_password, ticket_signature, reconnection_ticket};
  }
};

// Creation extras of the engines of the stages. The default path is the
// built-in one (the one-connection conference client): its extras name no
// client. The multi-connection client (one connection per stream) is the
// switch "enable_one_pc_v1" off. Reachability probes stay off on both: they
// would leave the loopback.
inline constexpr char kDefaultPathExtras[] = R"({"arcrtcConfig":{"netDetEnable":false}})";
inline constexpr char kMultiConnectionExtras[] =
    R"({"switches":{"enable_one_pc_v1":false},"arcrtcConfig":{"netDetEnable":false}})";

// A closed loopback TCP port (bound, never listened on, then released).
inline int ClosedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 9;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

class JoinStage {
 public:
  // False (with `why`) when node, the socket.io server or openssl is missing.
  static bool Available(std::string* why) { return zuv::signal::test::ConferenceFixture::Available(why); }

  JoinStage() {
    conference_ = std::make_unique<zuv::signal::test::ConferenceFixture>();
    if (conference_->port() <= 0)
      return;
    if (!pki_.ok() || !pki_.MakeLeaf("scheduling", {"localhost"}, {"127.0.0.1"}))
      return;
    vela::testing::HttpsTestServer::Options options;
    options.listeners = {{"scheduling"}};
    scheduling_ = vela::testing::HttpsTestServer::Start(pki_, options);
    if (!scheduling_)
      return;
    TrustTestCa(pki_.ca_file());
    ok_ = true;
  }
  ~JoinStage() {
    scheduling_.reset();
    conference_.reset();
  }

  bool ok() const { return ok_; }
  zuv::signal::test::ConferenceFixture& conference() { return *conference_; }
  vela::testing::HttpsTestServer& scheduling() { return *scheduling_; }
  std::string scheduling_url() const { return "https://" + scheduling_->address(0); }
  // Kills the conference server and starts a new one on its port (its
  // conference starts empty).
  bool RestartConference() {
    const int port = conference_->port();
    conference_->Kill();
    zuv::signal::test::ConferenceFixture::Options options;
    options.port = port;
    conference_ = std::make_unique<zuv::signal::test::ConferenceFixture>(options);
    return conference_->port() == port;
  }
  // The CA of the scheduling service's certificate.
  std::string ca_file() const { return pki_.ca_file(); }
  const StageSecrets& secrets() const { return secrets_; }

  // The conference room of a channel: the scheduling answer's room id and
  // the conference token's room.
  static std::string RoomOf(const std::string& channel) { return "room-" + channel; }
  // The conference token of a join answer: names the conference fixture,
  // the room and the user.
  // `host`: another conference server than the stage's.
  std::string ConferenceToken(const std::string& channel, const std::string& user, const std::string& host = "") const {
    return Base64(R"({"tokenId":")" + secrets_.conference_token_id + "-" + user + R"(","host":")" +
                  (host.empty() ? conference_->host() : host) + R"(","room":")" + RoomOf(channel) + R"(","user":")" +
                  user + R"(","secure":true})");
  }
  // The scheduling answer: the room id, the conference token (naming `host`,
  // else the stage's conference server), the server settings (signalling
  // over socket.io, not the link client, unless `link_client`; plus
  // `settings_members`) and the session token.
  std::string JoinAnswer(const std::string& channel, const std::string& user, const std::string& settings_members = "",
                         bool link_client = false, const std::string& host = "") const {
    const std::string settings = R"({"linkClientConfig":{"enable":)" + std::string(link_client ? "true" : "false") +
                                 "}" + (settings_members.empty() ? "" : "," + settings_members) + "}";
    return R"({"channelId":")" + RoomOf(channel) + R"(","access":{"rtcToken":")" +
           ConferenceToken(channel, user, host) +
           R"(","staticConfig":)" + settings +
           R"(,"iceConfig":{"uis":{"iceServerList":["127.0.0.1"],"port":3478,"username":"turn-user","password":")" +
           secrets_.turn_password + R"("}}},"securityToken":{"securityToken":")" + secrets_.session_token +
           R"(","updateTime":1700000000},"logService":{"endpoint":"127.0.0.1:9","project":"p","logstore":"l",)" +
           R"("credentials":{"securityToken":")" + secrets_.log_security_token + R"(","durationSeconds":3600,)" +
           R"("accessKeySecret":")" + secrets_.log_key_secret + R"(","accessKeyId":"key-id"}}})";
  }
  // Join requests of `user` are answered with the join answer of `channel`.
  void AnswerJoins(const std::string& channel, const std::string& user, const std::string& settings_members = "") {
    scheduling_->Script(0, "/v1/users/" + user + "/", {{200, JoinAnswer(channel, user, settings_members)}});
  }
  // Join requests of `user` are answered with the join answer of `channel`
  // that keeps the link client on (the token names no link host).
  void AnswerJoinsOverLinkClient(const std::string& channel, const std::string& user) {
    scheduling_->Script(0, "/v1/users/" + user + "/", {{200, JoinAnswer(channel, user, "", true)}});
  }
  // Rejoin requests of `user` (the engine asks for a new conference server)
  // are answered with the join answer of `channel` naming the conference
  // server at `host`.
  void AnswerRejoins(const std::string& channel, const std::string& user, const std::string& host,
                     const std::string& settings_members = "") {
    scheduling_->Script(0, "/v1/users/" + user + "/link-server/",
                        {{200, JoinAnswer(channel, user, settings_members, false, host)}});
  }
  // ---- The conference over the link (testing/e2e/engine_link_stage.h) ----
  // The conference token of a join over the link: names the link servers
  // `link_hosts` ("127.0.0.1:<port>", "[::1]:<port>") in "relayServerHosts",
  // carries `token_id` as "tokenId" (the participant's identity on the link,
  // its data-sync pid) and asks the conference fixture to take that for the
  // participant id.
  std::string LinkConferenceToken(const std::string& channel, const std::string& user,
                                  const std::vector<std::string>& link_hosts, const std::string& token_id) const {
    std::string hosts;
    for (const auto& h : link_hosts)
      hosts += (hosts.empty() ? "\"" : ",\"") + h + "\"";
    return Base64(R"({"tokenId":")" + token_id + R"(","host":")" + conference_->host() + R"(","room":")" +
                  RoomOf(channel) + R"(","user":")" + user + R"(","secure":true,"relayServerHosts":[)" + hosts +
                  R"(],"tokenIdIsParticipantId":true})");
  }
  // The scheduling answer of a join over the link: JoinAnswer's with that
  // token, and no "linkClientConfig", which leaves the built-in settings
  // (link, data sync, reliable, QUIC and WebSocket on).
  // `settings_members`: more server settings, as in JoinAnswer.
  std::string JoinAnswerOverLink(const std::string& channel, const std::string& user,
                                 const std::vector<std::string>& link_hosts, const std::string& token_id,
                                 const std::string& settings_members = "") const {
    std::string answer = JoinAnswer(channel, user);
    const std::string plain_token = ConferenceToken(channel, user);
    answer.replace(answer.find(plain_token), plain_token.size(),
                   LinkConferenceToken(channel, user, link_hosts, token_id));
    const std::string plain_settings = R"("staticConfig":{"linkClientConfig":{"enable":false}})";
    answer.replace(answer.find(plain_settings), plain_settings.size(),
                   R"("staticConfig":{)" + settings_members + "}");
    return answer;
  }
  // The next `joins` join requests of `user` are answered over the link,
  // each with a fresh token id (the last answer repeats); the ids in order.
  // An engine sends concurrent requests for one join and takes one answer:
  // the fixture's "joined" line tells which id a join got.
  std::vector<std::string> AnswerJoinsOverLink(const std::string& channel, const std::string& user,
                                               const std::vector<std::string>& link_hosts, int joins = 1,
                                               const std::string& settings_members = "") {
    return ScriptOverLink("/v1/users/" + user + "/", channel, user, link_hosts, joins, settings_members);
  }
  // The same for rejoin requests (the engine asks for a new server).
  std::vector<std::string> AnswerRejoinsOverLink(const std::string& channel, const std::string& user,
                                                 const std::vector<std::string>& link_hosts, int rejoins = 1,
                                                 const std::string& settings_members = "") {
    return ScriptOverLink("/v1/users/" + user + "/link-server/", channel, user, link_hosts, rejoins,
                          settings_members);
  }

  // Join requests of `user` are answered with `status` and `body`.
  void AnswerJoinsWith(const std::string& user, int status, const std::string& body) {
    scheduling_->Script(0, "/v1/users/" + user + "/", {{status, body}});
  }
  // The next login is answered with a room record of `channel` holding only
  // the new participant.
  void AnswerLogin(const std::string& channel, const std::string& user, const std::string& participant_id) {
    conference_->Rule("login", "reply",
                      R"("reply":["ok",{"id":")" + participant_id + R"(","user":")" + user +
                          R"(","role":"presenter","reconnectionTicket":")" + secrets_.reconnection_ticket +
                          R"(","room":{"id":")" + RoomOf(channel) + R"(","participants_ver":1,"streams_ver":0,)" +
                          R"("participants":[{"id":")" + participant_id + R"(","user":")" + user +
                          R"(","role":"presenter"}],"streams":[]}}])",
                      1);
  }

  // The engine's process-wide TLS trust for tests: the scheduling fixture's
  // CA for HTTPS; the signalling fixture's CA is the process's CA file.
  static void TrustTestCa(const std::string& ca_file) {
    tinyhttp::TransportSettings transport;
    transport.ca_file = ca_file;
    transport.direct = true;
    tinyhttp::SetTransportSettings(transport);
    // The object store of log uploads: an object-store fixture's own CA when
    // the test names one, else the same.
    NimbusCloud::YORB::TransportSettings store;
    const char* store_ca = getenv(kObjectStoreCaEnv);
    store.ca_file = store_ca != nullptr && *store_ca != '\0' ? store_ca : ca_file;
    store.direct = true;
    NimbusCloud::YORB::SetTransportSettings(store);
  }
  static constexpr char kObjectStoreCaEnv[] = "VELA_E2E_OBJECT_STORE_CA";

  // The process-wide HTTP-DNS client asks only a closed loopback port and
  // keeps its caches in `dir`. Before the first engine only.
  static void KeepHttpDnsOnLoopback(const std::string& dir) {
    vela::rtc::HttpDnsSettings settings;
    settings.resolverList = {"127.0.0.1:" + std::to_string(ClosedLoopbackPort())};
    settings.store = std::make_shared<vela::rtc::LocalConfigStore>(dir);
    settings.requestTimeoutMs = 1000;
    vela::rtc::HttpDnsClient::ConfigureInstance(std::move(settings));
  }

  // A new temporary directory "/tmp/<prefix>-XXXXXX" for a test program's
  // engines: their log root ("logs") and the HTTP-DNS caches ("state"), set
  // as above. Before the first engine, once a process.
  static std::string MakeWorkDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    const char* made = mkdtemp(tmpl.data());
    std::string d = made ? made : "/tmp";
    std::filesystem::create_directories(d + "/logs");
    std::filesystem::create_directories(d + "/state");
    vela::rtc::RtcEngine::SetLogDirPath((d + "/logs").c_str());
    KeepHttpDnsOnLoopback(d + "/state");
    return d;
  }

 private:
  std::vector<std::string> ScriptOverLink(const std::string& path, const std::string& channel,
                                          const std::string& user, const std::vector<std::string>& link_hosts,
                                          int answers_count, const std::string& settings_members) {
    std::vector<vela::testing::ScriptedResponse> answers;
    std::vector<std::string> ids;
    for (int i = 0; i < answers_count; ++i) {
      ids.push_back(secrets_.conference_token_id + "-" + user + "-" + std::to_string(++link_joins_));
      answers.push_back({200, JoinAnswerOverLink(channel, user, link_hosts, ids.back(), settings_members)});
    }
    scheduling_->Script(0, path, answers);
    return ids;
  }

  StageSecrets secrets_;
  std::unique_ptr<zuv::signal::test::ConferenceFixture> conference_;
  vela::testing::TestPki pki_;
  std::unique_ptr<vela::testing::HttpsTestServer> scheduling_;
  bool ok_ = false;
  int link_joins_ = 0;
};

// What one application sees, in arrival order.
class RecordingListener : public vela::rtc::RtcEngineEventListener {
 public:
  void OnJoinChannelResult(int result, const char* channel, const char* userId, int elapsed) override {
    Add("join:" + std::to_string(result) + ":" + Str(channel) + ":" + Str(userId), elapsed);
  }
  void OnLeaveChannelResult(int result, vela::rtc::RtcEngineStats) override {
    Add("leave:" + std::to_string(result), 0);
  }
  void OnRemoteUserOnLineNotify(const char* uid, int elapsed) override { Add("online:" + Str(uid), elapsed); }
  void OnRemoteUserOffLineNotify(const char* uid, vela::rtc::RtcEngineUserOfflineReason reason) override {
    Add("offline:" + Str(uid) + ":" + std::to_string(static_cast<int>(reason)), 0);
  }
  void OnBye(vela::rtc::RtcEngineOnByeType code) override { Add("bye:" + std::to_string(static_cast<int>(code)), 0); }
  void OnConnectionStatusChanged(vela::rtc::RtcEngineConnectionStatus status,
                                 vela::rtc::RtcEngineConnectionStatusChangeReason reason) override {
    Add("status:" + std::to_string(static_cast<int>(status)) + ":" + std::to_string(static_cast<int>(reason)), 0);
  }
  void OnOccurError(int error, const char* msg) override { Add("error:" + std::to_string(error) + ":" + Str(msg), 0); }

  // Waits for an event starting with `prefix`; returns it ("" on time-out).
  std::string WaitFor(const std::string& prefix, int timeout_ms, int* elapsed = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].rfind(prefix, 0) == 0) {
          found = events_[i];
          if (elapsed)
            *elapsed = elapsed_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_)
      n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& e : events_)
      all += e + " | ";
    return all;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    elapsed_.clear();
  }

 private:
  static std::string Str(const char* s) { return s ? s : "(null)"; }
  void Add(const std::string& e, int elapsed) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    elapsed_.push_back(elapsed);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<int> elapsed_;
};

inline vela::rtc::RtcEngineAuthInfo AuthInfo(const std::string& scheduling_url, const std::string& channel,
                                             const std::string& user, const std::string& token,
                                             const std::string& app = "app-e2e") {
  vela::rtc::RtcEngineAuthInfo info;
  info.channelId = channel.c_str();
  info.userId = user.c_str();
  info.appId = app.c_str();
  info.token = token.c_str();
  info.gslbServer = scheduling_url.c_str();
  return info;
}

}  // namespace vela::e2e
