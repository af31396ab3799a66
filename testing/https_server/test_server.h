// Test support: a throw-away PKI (a CA and leaf certificates made at test
// time) and the loopback HTTPS server of https_test_server.py, started and
// stopped by the test that uses it. The server is also the log service:
// signed log-group posts are checked (refused with 401 when the signature,
// token, date, MD5 or a header is wrong; 400 when the group does not
// decode), decoded and kept for assertions (see LogPosts).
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

#include <stdint.h>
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
  // No Content-Length and a body that never ends: the server writes until
  // the client closes (RecordedRequest::answer_bytes tells how far it got).
  bool endless = false;
};

// The answer of a service that blocks the client, as the scheduling and
// credential clients read it: 200 {"code":"CLIENT_ERROR_BLOCK_BY_SERVICE"}.
ScriptedResponse BlockedByServiceResponse();

// A CONNECT request (the listener as a proxy) has method "CONNECT" and the
// target "host:port" as its path.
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
  int status = 0;          // what the server answered; 0: no answer (dropped) or not yet
  int64_t answer_bytes = 0;  // body bytes the server wrote (an endless body: until the client left)
  // When the client hung up while a delayed answer was held back (server
  // clock); 0 when it did not.
  int64_t gone_ms = 0;
  std::string client_ip;     // the address the request came from

  std::string Header(const std::string& name) const;  // case-insensitive, "" if absent
  std::map<std::string, std::string> QueryMap() const;
};

// One log of a decoded log group: its time and its key/value pairs in order.
struct DecodedLog {
  uint32_t time = 0;
  std::vector<std::pair<std::string, std::string>> contents;
  // The value of the first pair with this key; "" when absent.
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const;
};

// One POST to /logstores/<store>/shards/lb as the log service saw it.
struct LogGroupPost {
  RecordedRequest request;  // headers and the raw (compressed) body
  // Empty when the post was signed with known, valid credentials and its
  // group decoded; otherwise why it was refused (status 401 or 400).
  std::string error;
  std::string log_store;       // from the path
  std::string access_key_id;   // of the Authorization header
  std::string security_token;  // the x-vxq-security-token value ("" when absent)
  bool has_token = false;
  int key_set = -1;            // LogKeySet::index of the credentials that signed it
  bool lz4 = false;            // x-log-compresstype:lz4
  int64_t raw_size = -1;       // x-log-bodyrawsize
  std::string raw_group;       // the decompressed LogGroup bytes (when it decompressed)
  // The group (when it decoded): logs in order, then topic, source, tags.
  std::vector<DecodedLog> logs;
  bool has_topic = false, has_source = false;
  std::string topic, source;
  std::vector<std::pair<std::string, std::string>> tags;  // in order, "__pack_id__" last
  std::string pack_prefix;  // of "__pack_id__" = prefix "-" upper-case hex index
  int64_t pack_index = -1;
  // Against every group of this prefix the server took (Clear keeps them):
  bool pack_repeat = false;  // the same index and contents came before (a retry)
  bool pack_gap = false;     // neither 0, a repeat, nor one above the last of this prefix
  bool decoded_by_protobuf = false;  // the generated classes agreed with the wire walk
};

// One POST to /logstores/webtracking/track (a session record post).
struct SessionPost {
  RecordedRequest request;
  std::string error;  // empty when the body had the session form
  std::string topic;  // "__topic__"
  std::vector<std::string> logs;  // "__logs__" elements, each as compact JSON
};

// Credentials the log service accepts, issued by the scheduling service
// (join, refresh) or added by a test.
struct LogKeySet {
  int index = -1;            // in the order issued
  std::string origin;        // "join", "refresh" or "test"
  std::string endpoint;      // "127.0.0.1:<port>": Host is project "." endpoint
  std::string project;
  std::string log_store;
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;  // of the credentials (x-vxq-security-token)
  bool has_token = true;       // false: posts carry no token
  int lifetime_s = 3600;
  // Server clock (as arrival_ms): accepted until then; a newer set from a
  // refresh cuts an older one to the grace (SetLogServiceTimes) after its issue.
  int64_t valid_until_ms = 0;
};

// Figures over the log service's traffic since the last Clear.
struct LogServiceCounts {
  int posts = 0;             // requests to /logstores/<store>/shards/lb
  int accepted = 0;          // signed and decoded (whatever status a script then gave)
  int refused_signature = 0;  // answered 401: path, Host, headers, date, MD5, token or signature
  int refused_group = 0;      // answered 400: LZ4 or LogGroup did not decode
  int session_posts = 0;      // requests to /logstores/webtracking/track
  int refreshes = 0;          // requests to /v1/users/<user>/log-service/
  int64_t logs = 0;           // logs in accepted groups
};

// The integer values of one key over the logs of accepted groups (repeats
// of a retried group counted once per pack id).
struct LogFieldSummary {
  int64_t logs = 0;      // logs considered
  int64_t missing = 0;   // logs without the key or with a non-integer value
  int64_t distinct = 0;  // distinct values
  int64_t duplicates = 0;  // values seen in more than one log
  int64_t min = 0, max = 0;
  int64_t gaps = 0;      // integers between min and max never seen
};

// A configuration for one curl invocation (curl -K <file>) that posts these
// captured posts again, byte for byte and with their headers, one after the
// other to `base_url` ("https://127.0.0.1:<port>"), trusting `ca_file`; each
// request writes its status and a line break to standard output. The bodies
// go into files beside it in `dir`. The configuration's path, "" on failure.
std::string WriteCurlReplay(const std::vector<LogGroupPost>& posts, const std::string& dir,
                            const std::string& base_url, const std::string& ca_file);

// What decodes posted groups: the LZ4 block decoder ("python3-lz4", or the
// system's "liblz4" without it) and whether the generated protobuf classes
// check every group too (with python3-protobuf).
struct LogDecoders {
  std::string lz4;
  bool protobuf = false;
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

  // Log service. Posts seen so far (signed or not), in arrival order.
  std::vector<LogGroupPost> LogPosts();
  std::vector<SessionPost> SessionPosts();
  LogServiceCounts LogCounts();
  LogFieldSummary LogField(const std::string& key);
  // Accepts these credentials from now on (endpoint "": listener 0's
  // address). Fills `keys->index` and `valid_until_ms`.
  bool AddLogKeys(LogKeySet* keys);
  // Every credential set issued or added, in order.
  std::vector<LogKeySet> LogKeys();
  LogDecoders Decoders();
  // How long a set stays good after a refresh replaced it (default 2000 ms)
  // and how far a post's Date may be from the server's clock (default 15 min).
  bool SetLogServiceTimes(int superseded_grace_ms, int date_tolerance_s);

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
