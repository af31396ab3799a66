// Test support: the loopback scheduling service. A join
// (POST /v1/users/<user>/access/) is answered with a conference token that
// names the conference fixture's address; errors, delays and dropped
// connections are scripted. Built on https_test_server.py (its "scheduling"
// mode describes the answers).
//
// With `with_log_service` the same server is the log service the join names
// (project "vela-test", log store "rtc", endpoint 127.0.0.1:<port>): it
// checks and decodes signed log-group posts (server().LogPosts()), takes
// session posts at /logstores/webtracking/track (server().SessionPosts())
// and answers credential refreshes at POST /v1/users/<user>/log-service/
// (Authorization: a security token it issued; body {"appId","channelId",
// "securityToken"}) with fresh log-service keys and a new security token.
// Scripts on "/v1/users/<user>/log-service/" replace those answers
// (BlockedByServiceResponse(), {"statusCode":401}, a delay, a drop...).
//
//   SchedulingFixture::Options options;
//   options.cert_file = ...; options.key_file = ...;   // a 127.0.0.1 certificate
//   options.conference_host = conference.host();
//   auto scheduling = SchedulingFixture::Start(options);
//   engine join with gslb server scheduling->url(), token
//       SchedulingFixture::AppToken("app-test", "alice")
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/https_server/test_server.h"

namespace vela::testing {

class SchedulingFixture {
 public:
  // The service's answers to a refused join ("code", "cause" of the answer).
  static constexpr const char* kAppIdErrorCode = "CLIENT_ERROR_APP_NOT_EXIST";  // "AppId is not exist"
  static constexpr const char* kTokenErrorCode = "CLIENT_ERROR_TOKEN_INVALID";  // "token is invalid"

  struct Options {
    std::string cert_file;  // PEM certificate and key served on 127.0.0.1
    std::string key_file;
    std::string conference_host;              // "127.0.0.1:<port>", the token's "host"
    std::vector<std::string> app_ids = {"app-test"};  // known applications
    std::vector<std::string> alternate_hosts;         // the token's "alternateHosts" when not empty
    std::string static_config = "{}";                 // JSON object: the answer's "staticConfig"
    std::string ice_config;                           // JSON value: the answer's "iceConfig" when not empty
    bool with_log_service = false;  // the answer carries log-service credentials (endpoint: this server)
    long long token_version = 0;    // the token's "version" when not 0
    // The tokens' "tokenId" is this and the join's number; a second service
    // for the same conference fixture takes another, or its tokens name the
    // first one's participants.
    std::string token_id_prefix = "tok-";
    // The token's "relayServerHosts" when not empty: link servers such as
    // the link server's conference mode ("127.0.0.1:<port>", "[::1]:<port>").
    // Such a token also asks the conference fixture to take its "tokenId"
    // (fresh per join) for the participant id, the pid the link knows.
    std::vector<std::string> relay_server_hosts;
    // "durationSeconds" of the log-service credentials of joins and refreshes.
    int log_lifetime_s = 3600;
    // The service's clock minus the local one: the answers' "updateTime"
    // (whole seconds, rounded), from which the engine takes its clock offset.
    long long clock_skew_ms = 0;
    // "storeEndpoint" and "storeBucket" of the log-service answers (empty
    // endpoint: this server's address, as "endpoint").
    std::string store_endpoint;
    std::string store_bucket = "vela-logs";
    // When the id is not empty: the credentials of every log-service answer
    // (an object store configured with them checks the uploads); still
    // among IssuedSecrets().
    struct Credentials {
      std::string access_key_id, access_key_secret, security_token;
    } fixed_log_credentials;
  };

  enum class Failure {
    kNone,
    kAppId,    // 200 {"code": kAppIdErrorCode, "cause": "AppId is not exist"}
    kToken,    // 200 {"code": kTokenErrorCode, "cause": "token is invalid"}
    kServer,   // 500
    kDrop,     // the connection closes without an answer
    kInvalid,  // 200 with a body that is not JSON
  };

  // Null when the server could not be started (the reason is printed).
  static std::unique_ptr<SchedulingFixture> Start(const Options& options);

  // The application token the service accepts for `app_id` (the
  // Authorization value of the join): "vela-app." + base64url of
  // {"appId", "user"}.
  static std::string AppToken(const std::string& app_id, const std::string& user_id);
  // An https URL on 127.0.0.1 where nothing listens.
  static std::string UnreachableUrl();

  int port() const { return server_->port(0); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }

  // The next `times` joins (0: every join) fail this way; kNone ends it.
  bool FailJoins(Failure failure, int times = 0);
  // Join and rejoin answers wait this long.
  bool SetDelay(int delay_ms);
  // Later join answers name another conference server.
  bool SetConferenceHost(const std::string& host);
  // Later join answers name these link servers (none: the token names none).
  bool SetRelayServerHosts(const std::vector<std::string>& hosts);
  // Every secret handed out so far: conference tokens, TURN passwords,
  // security tokens and log-service credentials.
  std::vector<std::string> IssuedSecrets();
  // Later joins and refreshes give log-service credentials of this lifetime.
  bool SetLogLifetime(int seconds);
  // Later refresh answers leave these members out: "securityToken" (the
  // engine's new token), "logService", "credentials", "durationSeconds",
  // "storeBucket". None: complete answers.
  bool SetRefreshOmits(const std::vector<std::string>& members);

  // Recorded requests (joins: path prefix "/v1/users/").
  std::vector<RecordedRequest> Requests(const std::string& path_prefix = "/") {
    return server_->Requests(path_prefix);
  }
  HttpsTestServer& server() { return *server_; }

 private:
  explicit SchedulingFixture(std::unique_ptr<HttpsTestServer> server) : server_(std::move(server)) {}
  bool Set(const std::string& settings_json);

  std::unique_ptr<HttpsTestServer> server_;
};

}  // namespace vela::testing
