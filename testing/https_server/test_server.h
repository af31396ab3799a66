// Test support: a throw-away PKI (a CA and leaf certificates made at test
// time) and the loopback HTTPS server of https_test_server.py, started and
// stopped by the test that uses it.
//
//   vela::testing::TestPki pki;                      // temp dir, CA
//   pki.MakeLeaf("gslb", {"gslb.vela.test"}, {});    // gslb.pem / gslb.key
//   HttpsTestServer::Options options;
//   options.listeners = {{"gslb"}, {"gslb"}};
//   auto server = HttpsTestServer::Start(pki, options);
//   server->Script(0, "/v1/", {{200, "{...}"}});
//   ... requests to 127.0.0.1:server->port(0) ...
//   auto requests = server->Requests();
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_pki/test_pki.h"

namespace Json {
class Value;
}

namespace vela::testing {

// `v` as one line of JSON.
std::string CompactJson(const Json::Value& v);

struct ScriptedResponse {
  int status = 200;
  std::string body;
  int delay_ms = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop = false;  // close the connection without an answer
  // The body from this file (binary) instead of `body`.
  std::string body_file;
  // The body in chunks of this many bytes, `chunk_interval_ms` apart.
  int chunk_bytes = 0;
  int chunk_interval_ms = 0;
  // After `stall_at` body bytes, nothing for `stall_ms`, then the rest.
  int64_t stall_at = -1;
  int stall_ms = 0;
  // The full Content-Length, but the connection closes after this many
  // body bytes.
  int64_t truncate_at = -1;
};

struct RecordedRequest {
  int listener = -1;
  std::string scheme;  // "https" or "http"
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string sni;
  int64_t arrival_ms = 0;  // server's monotonic clock
  int sig_ok = -1;         // HTTP-DNS signature: 1 good, 0 bad, -1 not a HTTP-DNS path

  std::string Header(const std::string& name) const;  // case-insensitive, "" if absent
  std::map<std::string, std::string> QueryMap() const;
};

class HttpsTestServer {
 public:
  struct Listener {
    std::string cert;  // leaf name made with TestPki
    // Or a certificate and key of another test PKI (PEM files).
    std::string cert_file;
    std::string key_file;
  };
  struct HttpDns {
    std::string account;
    std::string key;
    std::map<std::string, std::vector<std::string>> hosts;
    std::vector<std::string> service_ip;
    std::vector<std::string> service_ipv6;
  };
  struct Options {
    std::vector<Listener> listeners;
    bool with_httpdns = false;
    HttpDns httpdns;
    // The "scheduling" member of the server configuration (a JSON object,
    // see https_test_server.py); empty: not a scheduling service.
    std::string scheduling_json;
  };

  // Null when the server could not be started (the reason is printed).
  static std::unique_ptr<HttpsTestServer> Start(const TestPki& pki, const Options& options);
  // Every listener names its own cert_file and key_file.
  static std::unique_ptr<HttpsTestServer> Start(const Options& options);
  ~HttpsTestServer();

  int port(int listener) const { return ports_.at(listener); }
  // "127.0.0.1:<port>"
  std::string address(int listener) const;

  // The responses, in order (the last repeats), to requests whose path starts
  // with the prefix. listener -1: every listener; scheme "https" or "http":
  // only those, "": both.
  bool Script(int listener, const std::string& path_prefix, const std::vector<ScriptedResponse>& responses,
              const std::string& scheme = "");
  std::vector<RecordedRequest> Requests();
  // Requests whose path starts with the prefix.
  std::vector<RecordedRequest> Requests(const std::string& path_prefix);
  bool Clear();
  // One command line of https_test_server.py and its one-line reply.
  bool Command(const std::string& line, std::string* reply);

 private:
  HttpsTestServer() = default;
  static std::unique_ptr<HttpsTestServer> Launch(const std::string& config_dir, const Options& options,
                                                 const std::string& pki_dir);
  bool ReadLine(std::string* line, int timeout_ms);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::vector<int> ports_;
};

}  // namespace vela::testing
