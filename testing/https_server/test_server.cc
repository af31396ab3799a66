#include "testing/https_server/test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "testing/common/child_lines.h"
#include "testing/common/child_process.h"


namespace vela::testing {

namespace {

Json::Value StringArray(const std::vector<std::string>& items) {
  Json::Value a(Json::arrayValue);
  for (const auto& s : items)
    a.append(s);
  return a;
}

bool ParseJsonText(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(b, in, out, &errors);
}

// The server sends bytes as standard Base64 (bodies and keys need not be
// UTF-8).
std::string FromBase64(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;  // '=' fill
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> BytePairs(const Json::Value& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : list)
    out.emplace_back(FromBase64(p[0].asString()), FromBase64(p[1].asString()));
  return out;
}

RecordedRequest ReadRequest(const Json::Value& r) {
  RecordedRequest req;
  req.listener = r["listener"].asInt();
  req.scheme = r["scheme"].asString();
  req.method = r["method"].asString();
  req.path = r["path"].asString();
  req.query = r["query"].asString();
  for (const auto& h : r["headers"])
    req.headers.emplace_back(h[0].asString(), h[1].asString());
  req.body = FromBase64(r["body_b64"].asString());
  req.sni = r["sni"].asString();
  req.arrival_ms = r["arrival_ms"].asInt64();
  req.sig_ok = r["sig_ok"].isNull() ? -1 : (r["sig_ok"].asBool() ? 1 : 0);
  req.status = r["status"].asInt();
  req.answer_bytes = r["answer_bytes"].asInt64();
  req.gone_ms = r["gone_ms"].asInt64();
  req.client_ip = r["client_ip"].asString();
  return req;
}

LogKeySet ReadKeys(const Json::Value& k) {
  LogKeySet keys;
  keys.index = k["index"].asInt();
  keys.origin = k["origin"].asString();
  keys.endpoint = k["endpoint"].asString();
  keys.project = k["project"].asString();
  keys.log_store = k["logstore"].asString();
  keys.access_key_id = k["access_key_id"].asString();
  keys.access_key_secret = k["access_key_secret"].asString();
  keys.security_token = k["security_token"].asString();
  keys.has_token = k["has_token"].asBool();
  keys.lifetime_s = k["lifetime_s"].asInt();
  keys.valid_until_ms = k["valid_until_ms"].asInt64();
  return keys;
}

}  // namespace

std::string CompactJson(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

ScriptedResponse BlockedByServiceResponse() {
  ScriptedResponse r;
  r.status = 200;
  r.body = R"({"code":"CLIENT_ERROR_BLOCK_BY_SERVICE","cause":"blocked"})";
  return r;
}

namespace {

// A text in double quotes as curl's configuration reads it.
std::string CurlQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string WriteCurlReplay(const std::vector<LogGroupPost>& posts, const std::string& dir,
                            const std::string& base_url, const std::string& ca_file) {
  const std::string config_path = dir + "/curl-replay.cfg";
  std::ofstream config(config_path);
  if (!config) return std::string();
  for (size_t i = 0; i < posts.size(); ++i) {
    const RecordedRequest& r = posts[i].request;
    const std::string body_path = dir + "/curl-replay-body-" + std::to_string(i);
    {
      std::ofstream body(body_path, std::ios::binary);
      body.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
      if (!body) return std::string();
    }
    if (i > 0) config << "next\n";
    config << "url = " << CurlQuoted(base_url + r.path + (r.query.empty() ? "" : "?" + r.query)) << "\n";
    config << "cacert = " << CurlQuoted(ca_file) << "\n";
    config << "noproxy = \"*\"\nsilent\noutput = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
    config << "data-binary = " << CurlQuoted("@" + body_path) << "\n";
    // curl writes the length and the connection handling itself; an empty
    // value is sent in its "Name;" form.
    for (const auto& [name, value] : r.headers) {
      if (strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Expect") == 0 ||
          strcasecmp(name.c_str(), "Connection") == 0)
        continue;
      config << "header = " << CurlQuoted(value.empty() ? name + ";" : name + ": " + value) << "\n";
    }
    config << "header = \"Expect:\"\n";
  }
  config.close();
  return config ? config_path : std::string();
}

std::string DecodedLog::Get(const std::string& key) const {
  for (const auto& [k, v] : contents) {
    if (k == key)
      return v;
  }
  return std::string();
}

bool DecodedLog::Has(const std::string& key) const {
  for (const auto& [k, v] : contents) {
    if (k == key)
      return true;
  }
  return false;
}

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0)
      return v;
  }
  return std::string();
}

std::map<std::string, std::string> RecordedRequest::QueryMap() const {
  std::map<std::string, std::string> out;
  std::stringstream ss(query);
  std::string item;
  while (std::getline(ss, item, '&')) {
    size_t eq = item.find('=');
    if (eq == std::string::npos)
      out[item] = "";
    else
      out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

std::unique_ptr<HttpsTestServer> HttpsTestServer::Start(const TestPki& pki, const Options& options) {
  if (!pki.ok()) {
    fprintf(stderr, "HttpsTestServer: no PKI\n");
    return nullptr;
  }
  return Launch(pki.dir(), options, pki.dir());
}

std::unique_ptr<HttpsTestServer> HttpsTestServer::Start(const Options& options) {
  for (const auto& l : options.listeners) {
    if (l.cert_file.empty() || l.key_file.empty()) {
      fprintf(stderr, "HttpsTestServer: a listener without certificate files\n");
      return nullptr;
    }
  }
  return Launch(std::filesystem::temp_directory_path().string(), options, std::string());
}

std::unique_ptr<HttpsTestServer> HttpsTestServer::Launch(const std::string& config_dir, const Options& options,
                                                         const std::string& pki_dir) {
  Json::Value config;
  config["listeners"] = Json::Value(Json::arrayValue);
  for (const auto& l : options.listeners) {
    Json::Value item;
    item["cert"] = l.cert_file.empty() ? pki_dir + "/" + l.cert + ".pem" : l.cert_file;
    item["key"] = l.key_file.empty() ? pki_dir + "/" + l.cert + ".key" : l.key_file;
    config["listeners"].append(item);
  }
  if (!options.scheduling_json.empty()) {
    Json::Value scheduling;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(options.scheduling_json);
    if (!Json::parseFromStream(reader, in, &scheduling, &errors) || !scheduling.isObject()) {
      fprintf(stderr, "HttpsTestServer: scheduling settings are not a JSON object: %s\n", errors.c_str());
      return nullptr;
    }
    config["scheduling"] = scheduling;
  }
  config["log_group_py_dir"] = VELA_LOG_GROUP_PY_DIR;
  if (options.with_httpdns) {
    Json::Value dns;
    dns["account"] = options.httpdns.account;
    dns["key"] = options.httpdns.key;
    dns["hosts"] = Json::Value(Json::objectValue);
    for (const auto& [host, ips] : options.httpdns.hosts)
      dns["hosts"][host] = StringArray(ips);
    dns["service_ip"] = StringArray(options.httpdns.service_ip);
    dns["service_ipv6"] = StringArray(options.httpdns.service_ipv6);
    config["httpdns"] = dns;
  }
  static std::atomic<int> counter{0};
  std::string config_path = config_dir + "/vela-https-server-" + std::to_string(getpid()) + "-" +
                            std::to_string(counter.fetch_add(1)) + ".json";
  {
    std::ofstream out(config_path);
    out << CompactJson(config);
  }

  // A server that went away must not end the test with SIGPIPE.
  vela::testing::IgnorePipeSignalUnlessHandled();
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    return nullptr;
  pid_t pid = -1;
  std::string error;
  const bool started = vela::testing::SpawnChild({VELA_PYTHON3, VELA_HTTPS_TEST_SERVER_SCRIPT, config_path},
                                                 {in_pipe[0], out_pipe[1], 2}, &pid, &error);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (!started) {
    fprintf(stderr, "HttpsTestServer: %s\n", error.c_str());
    close(in_pipe[1]);
    close(out_pipe[0]);
    return nullptr;
  }
  std::unique_ptr<HttpsTestServer> server(new HttpsTestServer());
  server->pid_ = pid;
  server->to_child_ = in_pipe[1];
  server->from_child_ = out_pipe[0];
  std::string line;
  if (!server->ReadLine(&line, 20000) || line.rfind("READY", 0) != 0) {
    fprintf(stderr, "HttpsTestServer: no READY line (got \"%s\")\n", line.c_str());
    return nullptr;
  }
  if (pki_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove(config_path, ec);  // read by the server at its start
  }
  std::stringstream ss(line.substr(5));
  int port;
  while (ss >> port)
    server->ports_.push_back(port);
  if (server->ports_.size() != options.listeners.size())
    return nullptr;
  return server;
}

HttpsTestServer::~HttpsTestServer() {
  if (to_child_ >= 0) {
    std::string reply;
    Command("{\"op\":\"quit\"}", &reply);
    close(to_child_);
  }
  if (pid_ > 0) {
    for (int i = 0; i < 200; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0)
    close(from_child_);
}

std::string HttpsTestServer::address(int listener) const {
  return "127.0.0.1:" + std::to_string(port(listener));
}

bool HttpsTestServer::ReadLine(std::string* line, int timeout_ms) {
  return ReadChildLine(from_child_, &buffer_, line, timeout_ms);
}

bool HttpsTestServer::Command(const std::string& line, std::string* reply) {
  std::string out = line + "\n";
  if (write(to_child_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
    return false;
  return ReadLine(reply, 10000);
}

bool HttpsTestServer::Script(int listener, const std::string& path_prefix,
                             const std::vector<ScriptedResponse>& responses, const std::string& scheme) {
  Json::Value cmd;
  cmd["op"] = "script";
  cmd["scheme"] = scheme;
  cmd["listener"] = listener;
  cmd["path"] = path_prefix;
  cmd["responses"] = Json::Value(Json::arrayValue);
  for (const auto& r : responses) {
    Json::Value item;
    item["status"] = r.status;
    item["body"] = r.body;
    item["delay_ms"] = r.delay_ms;
    item["drop"] = r.drop;
    if (!r.body_file.empty()) item["body_file"] = r.body_file;
    if (r.chunk_bytes > 0) {
      item["chunk_bytes"] = r.chunk_bytes;
      item["chunk_interval_ms"] = r.chunk_interval_ms;
    }
    if (r.stall_at >= 0) {
      item["stall_at"] = Json::Int64(r.stall_at);
      item["stall_ms"] = r.stall_ms;
    }
    if (r.truncate_at >= 0) item["truncate_at"] = Json::Int64(r.truncate_at);
    if (r.endless) item["endless"] = true;
    item["headers"] = Json::Value(Json::arrayValue);
    for (const auto& [n, v] : r.headers) {
      Json::Value pair(Json::arrayValue);
      pair.append(n);
      pair.append(v);
      item["headers"].append(pair);
    }
    cmd["responses"].append(item);
  }
  std::string reply;
  return Command(CompactJson(cmd), &reply) && reply.find("true") != std::string::npos;
}

std::vector<RecordedRequest> HttpsTestServer::Requests() {
  return Requests("/");
}

std::vector<RecordedRequest> HttpsTestServer::Requests(const std::string& path_prefix) {
  std::vector<RecordedRequest> out;
  Json::Value cmd;
  cmd["op"] = "requests";
  cmd["path"] = path_prefix;
  Json::Value root;
  std::string reply;
  if (!Command(CompactJson(cmd), &reply) || !ParseJsonText(reply, &root))
    return out;
  for (const auto& r : root["requests"])
    out.push_back(ReadRequest(r));
  return out;
}

std::vector<LogGroupPost> HttpsTestServer::LogPosts() {
  std::vector<LogGroupPost> out;
  Json::Value root;
  std::string reply;
  if (!Command(R"({"op":"requests","path":"/logstores/","member":"log"})", &reply) || !ParseJsonText(reply, &root))
    return out;
  for (const auto& r : root["requests"]) {
    const Json::Value& l = r["log"];
    LogGroupPost post;
    post.request = ReadRequest(r);
    post.error = l["error"].asString();
    post.log_store = l["store"].asString();
    post.access_key_id = l["key_id"].asString();
    post.security_token = l["token"].asString();
    post.has_token = l["has_token"].asBool();
    post.key_set = l["key_set"].isNull() ? -1 : l["key_set"].asInt();
    post.lz4 = l["lz4"].asBool();
    post.raw_size = l["raw_size"].isNull() ? -1 : l["raw_size"].asInt64();
    post.raw_group = FromBase64(l["raw_group_b64"].asString());
    for (const auto& g : l["logs"]) {
      DecodedLog log;
      log.time = g["time"].asUInt();
      log.contents = BytePairs(g["contents"]);
      post.logs.push_back(std::move(log));
    }
    post.has_topic = !l["topic_b64"].isNull();
    post.topic = FromBase64(l["topic_b64"].asString());
    post.has_source = !l["source_b64"].isNull();
    post.source = FromBase64(l["source_b64"].asString());
    post.tags = BytePairs(l["tags"]);
    post.pack_prefix = l["pack_prefix"].asString();
    post.pack_index = l["pack_index"].isNull() ? -1 : l["pack_index"].asInt64();
    post.pack_repeat = l["pack_repeat"].asBool();
    post.pack_gap = l["pack_gap"].asBool();
    post.decoded_by_protobuf = l["protobuf"].asBool();
    out.push_back(std::move(post));
  }
  return out;
}

std::vector<SessionPost> HttpsTestServer::SessionPosts() {
  std::vector<SessionPost> out;
  Json::Value root;
  std::string reply;
  if (!Command(R"({"op":"requests","path":"/logstores/webtracking/track","member":"session"})", &reply) ||
      !ParseJsonText(reply, &root))
    return out;
  for (const auto& r : root["requests"]) {
    const Json::Value& l = r["session"];
    SessionPost post;
    post.request = ReadRequest(r);
    post.error = l["error"].asString();
    post.topic = l["topic"].asString();
    for (const auto& item : l["logs"])
      post.logs.push_back(item.asString());
    out.push_back(std::move(post));
  }
  return out;
}

LogServiceCounts HttpsTestServer::LogCounts() {
  LogServiceCounts counts;
  Json::Value root;
  std::string reply;
  if (!Command(R"({"op":"log_counts"})", &reply) || !ParseJsonText(reply, &root))
    return counts;
  const Json::Value& c = root["counts"];
  counts.posts = c["posts"].asInt();
  counts.accepted = c["accepted"].asInt();
  counts.refused_signature = c["refused_signature"].asInt();
  counts.refused_group = c["refused_group"].asInt();
  counts.session_posts = c["session_posts"].asInt();
  counts.refreshes = c["refreshes"].asInt();
  counts.logs = c["logs"].asInt64();
  return counts;
}

LogFieldSummary HttpsTestServer::LogField(const std::string& key) {
  LogFieldSummary summary;
  Json::Value cmd;
  cmd["op"] = "log_field";
  cmd["key"] = key;
  Json::Value root;
  std::string reply;
  if (!Command(CompactJson(cmd), &reply) || !ParseJsonText(reply, &root))
    return summary;
  const Json::Value& f = root["summary"];
  summary.logs = f["logs"].asInt64();
  summary.missing = f["missing"].asInt64();
  summary.distinct = f["distinct"].asInt64();
  summary.duplicates = f["duplicates"].asInt64();
  summary.min = f["min"].asInt64();
  summary.max = f["max"].asInt64();
  summary.gaps = f["gaps"].asInt64();
  return summary;
}

bool HttpsTestServer::AddLogKeys(LogKeySet* keys) {
  Json::Value cmd;
  cmd["op"] = "log_keys_add";
  Json::Value& k = cmd["keys"];
  k["endpoint"] = keys->endpoint;
  k["project"] = keys->project;
  k["logstore"] = keys->log_store;
  k["access_key_id"] = keys->access_key_id;
  k["access_key_secret"] = keys->access_key_secret;
  k["security_token"] = keys->security_token;
  k["has_token"] = keys->has_token;
  k["lifetime_s"] = keys->lifetime_s;
  Json::Value root;
  std::string reply;
  if (!Command(CompactJson(cmd), &reply) || !ParseJsonText(reply, &root) || !root["ok"].asBool())
    return false;
  *keys = ReadKeys(root["keys"]);
  return true;
}

std::vector<LogKeySet> HttpsTestServer::LogKeys() {
  std::vector<LogKeySet> out;
  Json::Value root;
  std::string reply;
  if (!Command(R"({"op":"log_keys"})", &reply) || !ParseJsonText(reply, &root))
    return out;
  for (const auto& k : root["keys"])
    out.push_back(ReadKeys(k));
  return out;
}

LogDecoders HttpsTestServer::Decoders() {
  LogDecoders d;
  Json::Value root;
  std::string reply;
  if (!Command(R"({"op":"log_decoders"})", &reply) || !ParseJsonText(reply, &root))
    return d;
  d.lz4 = root["decoders"]["lz4"].asString();
  d.protobuf = root["decoders"]["protobuf"].asBool();
  return d;
}

bool HttpsTestServer::SetLogServiceTimes(int superseded_grace_ms, int date_tolerance_s) {
  Json::Value cmd;
  cmd["op"] = "log_times";
  cmd["grace_ms"] = superseded_grace_ms;
  cmd["date_tolerance_s"] = date_tolerance_s;
  std::string reply;
  return Command(CompactJson(cmd), &reply) && reply.find("true") != std::string::npos;
}

bool HttpsTestServer::Clear() {
  std::string reply;
  return Command("{\"op\":\"clear\"}", &reply);
}

}  // namespace vela::testing
