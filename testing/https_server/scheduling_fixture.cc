#include "testing/https_server/scheduling_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <json/json.h>

namespace vela::testing {

namespace {

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(b, in, out, &errors);
}

std::string Base64Url(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0)
    out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

}  // namespace

std::unique_ptr<SchedulingFixture> SchedulingFixture::Start(const Options& options) {
  Json::Value scheduling;
  scheduling["conference_host"] = options.conference_host;
  scheduling["app_ids"] = Json::Value(Json::arrayValue);
  for (const auto& id : options.app_ids)
    scheduling["app_ids"].append(id);
  if (!options.alternate_hosts.empty()) {
    scheduling["alternate_hosts"] = Json::Value(Json::arrayValue);
    for (const auto& h : options.alternate_hosts)
      scheduling["alternate_hosts"].append(h);
  }
  if (!options.relay_server_hosts.empty()) {
    scheduling["relay_server_hosts"] = Json::Value(Json::arrayValue);
    for (const auto& h : options.relay_server_hosts)
      scheduling["relay_server_hosts"].append(h);
  }
  Json::Value value;
  if (!ParseJson(options.static_config, &value) || !value.isObject()) {
    fprintf(stderr, "SchedulingFixture: static_config is not a JSON object\n");
    return nullptr;
  }
  scheduling["static_config"] = value;
  if (!options.ice_config.empty()) {
    if (!ParseJson(options.ice_config, &value)) {
      fprintf(stderr, "SchedulingFixture: ice_config is not JSON\n");
      return nullptr;
    }
    scheduling["ice_config"] = value;
  }
  scheduling["with_log_service"] = options.with_log_service;
  scheduling["log_lifetime_s"] = options.log_lifetime_s;
  if (options.clock_skew_ms != 0)
    scheduling["clock_skew_ms"] = static_cast<Json::Int64>(options.clock_skew_ms);
  scheduling["store_endpoint"] = options.store_endpoint;
  scheduling["store_bucket"] = options.store_bucket;
  if (!options.fixed_log_credentials.access_key_id.empty()) {
    Json::Value& fixed = scheduling["fixed_credentials"];
    fixed["access_key_id"] = options.fixed_log_credentials.access_key_id;
    fixed["access_key_secret"] = options.fixed_log_credentials.access_key_secret;
    fixed["security_token"] = options.fixed_log_credentials.security_token;
  }
  if (options.token_version != 0)
    scheduling["token_version"] = static_cast<Json::Int64>(options.token_version);
  scheduling["token_id_prefix"] = options.token_id_prefix;

  HttpsTestServer::Options server_options;
  HttpsTestServer::Listener listener;
  listener.cert_file = options.cert_file;
  listener.key_file = options.key_file;
  server_options.listeners = {listener};
  server_options.scheduling_json = CompactJson(scheduling);
  auto server = HttpsTestServer::Start(server_options);
  if (!server)
    return nullptr;
  return std::unique_ptr<SchedulingFixture>(new SchedulingFixture(std::move(server)));
}

std::string SchedulingFixture::AppToken(const std::string& app_id, const std::string& user_id) {
  Json::Value body;
  body["appId"] = app_id;
  body["user"] = user_id;
  return "vela-app." + Base64Url(CompactJson(body));
}

std::string SchedulingFixture::UnreachableUrl() {
  // A port that was just free: bound, then closed without listening.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0)
    close(fd);
  return "https://127.0.0.1:" + std::to_string(port);
}

bool SchedulingFixture::Set(const std::string& settings_json) {
  std::string reply;
  return server_->Command("{\"op\":\"scheduling\",\"set\":" + settings_json + "}", &reply) &&
         reply.find("true") != std::string::npos;
}

bool SchedulingFixture::FailJoins(Failure failure, int times) {
  static const char* const kNames[] = {"", "appid", "token", "server", "drop", "invalid"};
  Json::Value set;
  set["fail"] = kNames[static_cast<int>(failure)];
  set["fail_times"] = failure == Failure::kNone ? 0 : times;
  return Set(CompactJson(set));
}

bool SchedulingFixture::SetDelay(int delay_ms) {
  return Set("{\"delay_ms\":" + std::to_string(delay_ms) + "}");
}

bool SchedulingFixture::SetConferenceHost(const std::string& host) {
  Json::Value set;
  set["conference_host"] = host;
  return Set(CompactJson(set));
}

bool SchedulingFixture::SetRelayServerHosts(const std::vector<std::string>& hosts) {
  Json::Value set;
  set["relay_server_hosts"] = Json::Value(Json::arrayValue);
  for (const auto& h : hosts)
    set["relay_server_hosts"].append(h);
  return Set(CompactJson(set));
}

bool SchedulingFixture::SetLogLifetime(int seconds) {
  return Set("{\"log_lifetime_s\":" + std::to_string(seconds) + "}");
}

bool SchedulingFixture::SetRefreshOmits(const std::vector<std::string>& members) {
  Json::Value set;
  set["refresh_omit"] = Json::Value(Json::arrayValue);
  for (const auto& m : members)
    set["refresh_omit"].append(m);
  return Set(CompactJson(set));
}

std::vector<std::string> SchedulingFixture::IssuedSecrets() {
  std::vector<std::string> out;
  std::string reply;
  Json::Value root;
  if (!server_->Command("{\"op\":\"issued\"}", &reply) || !ParseJson(reply, &root))
    return out;
  for (const auto& s : root["secrets"])
    out.push_back(s.asString());
  return out;
}

}  // namespace vela::testing
