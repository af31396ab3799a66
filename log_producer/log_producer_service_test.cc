// The producer against the loopback log service: signed posts the service
// verifies and decodes, the failure table end to end, redirects, an endless
// answer, shutdown against a black hole, handles shared by two users, and
// repeated start and stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_producer/log_producer_client.h"
#include "log_producer/log_producer_manager.h"
#include "log_producer/log_producer_sender.h"
#include "log_producer/tinyhttp/http_request.h"
#include "log_producer/wrapper/qls_http.h"
#include "log_producer/wrapper/qls_sdk.h"
#include "log_producer/wrapper/qls_service.h"
#include "testing/common/log_lines.h"
#include "testing/common/process_counts.h"
#include "testing/common/wait_until.h"
#include "testing/https_server/test_server.h"
#include "testing/tcp_relay/tcp_relay.h"

// Set in a forked child before its exit: it holds the parent's heap without
// the parent's threads, so a leak check reads what those threads hold as
// leaked, and under AddressSanitizer reports it (some 550 blocks, over a
// second) inside the exit the case times. Its exit skips the check.
std::atomic<bool> g_forked_child{false};
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off() { return g_forked_child.load() ? 1 : 0; }
#endif

namespace {

using vela::testing::HttpsTestServer;
using vela::testing::LineRecorder;
using vela::testing::LogGroupPost;
using vela::testing::LogKeySet;
using vela::testing::ScriptedResponse;
using vela::testing::TestPki;
using vela::testing::WaitUntil;

constexpr double kScale = 0.02;  // 1 s of back-off lasts 20 ms here

struct Result {
  int result;
  std::chrono::steady_clock::time_point at;
};

// What the producer reported, from its sending threads.
class Results {
 public:
  void Add(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back({result, std::chrono::steady_clock::now()});
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> codes;
    for (const Result& r : results_)
      codes.push_back(r.result);
    return codes;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Result> results_;
};

Results* g_results = nullptr;

void ProducerCallback(const char*, int result, size_t, size_t, const char*, const char*, const unsigned char*) {
  g_results->Add(result);
}

void WrapperObserver(const char*, int result, int, int, void* user) {
  static_cast<Results*>(user)->Add(result);
}

// An expiration text this many seconds from now.
std::string Expiration(int seconds) {
  time_t t = time(nullptr) + seconds;
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

int64_t Int(const std::string& text) {
  return text.empty() ? -1 : std::stoll(text);
}

// Set by an exit case's child just before exit(): the sentinel then checks
// that no producer or transfer thread outlives the exit handlers, and that
// they ended within `g_exit_bound_ms` of the exit.
std::atomic<bool> g_check_at_exit{false};
std::atomic<int64_t> g_exit_started_ms{0};
std::atomic<int> g_exit_bound_ms{0};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Made before main, so destroyed after every exit handler registered while
// the program ran: the point where the statics those threads use go.
struct ExitSentinel {
  ~ExitSentinel() {
    if (!g_check_at_exit.load())
      return;
    const bool running = qls_testing::ServiceRunning();
    const int transfers = tinyhttp::ActiveTransfers();
    const int64_t took = SteadyMs() - g_exit_started_ms.load();
    if (running || transfers > 0) {
      fprintf(stderr, "at exit: service running %d, transfers %d\n", running ? 1 : 0, transfers);
      _exit(3);
    }
    if (took > g_exit_bound_ms.load()) {
      fprintf(stderr, "at exit: the threads ended after %lld ms\n", static_cast<long long>(took));
      _exit(4);
    }
    fprintf(stderr, "at exit: threads done after %lld ms\n", static_cast<long long>(took));
  }
} g_exit_sentinel;

// What ThreadSanitizer's runtime adds to a process's exit: it sleeps
// atexit_sleep_ms (1000 by default; the last one in TSAN_OPTIONS wins)
// before a process exits while other threads are registered, which a
// forked child's copies of its parent's threads still are. 0 elsewhere.
int SanitizerExitSleepMs() {
#if defined(__SANITIZE_THREAD__)
  int ms = 1000;
  if (const char* options = getenv("TSAN_OPTIONS")) {
    const std::string text = options;
    const std::string key = "atexit_sleep_ms=";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      if (at == 0 || text[at - 1] == ' ' || text[at - 1] == ':' || text[at - 1] == ',')
        ms = atoi(text.c_str() + at + key.size());
    }
  }
  return ms;
#else
  return 0;
#endif
}

// Exits the process now, with the sentinel armed.
[[noreturn]] void ExitChecked(int bound_ms) {
  g_exit_bound_ms.store(bound_ms);
  g_exit_started_ms.store(SteadyMs());
  g_check_at_exit.store(true);
  exit(0);
}

// A loopback port that takes connections into its backlog and never answers
// (no thread: the kernel completes the handshakes). Closed on destruction.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0)
      close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(pki_.MakeLeaf("ip", {"localhost"}, {"127.0.0.1"}));
    HttpsTestServer::Options options;
    options.listeners = {{"ip"}, {"ip"}};
    server_ = HttpsTestServer::Start(pki_, options);
    ASSERT_TRUE(server_);
    tinyhttp::TransportSettings settings;
    settings.ca_file = pki_.ca_file();
    settings.direct = true;
    tinyhttp::SetTransportSettings(settings);
    g_results = &results_;
    qls_testing::SetWaitScale(kScale);
    qls_testing::SetSendObserver(WrapperObserver, &results_);
    keys_.endpoint = "";
    keys_.project = "proj";
    keys_.log_store = "app-events";
    keys_.access_key_id = "AKID-" + std::to_string(getpid());
    keys_.access_key_secret = "secret-" + qls_random_string(20);
    keys_.security_token = "token-" + qls_random_string(20);
    ASSERT_TRUE(server_->AddLogKeys(&keys_));
  }
  void TearDown() override {
    qls_testing::SetSendObserver(nullptr, nullptr);
    EXPECT_TRUE(WaitUntil([] { return !qls_testing::ServiceRunning(); }, 5000));
    EXPECT_TRUE(WaitUntil([] { return tinyhttp::ActiveTransfers() == 0; }, 5000));
    qls_testing::SetWaitScale(1.0);
    tinyhttp::SetTransportSettings(tinyhttp::TransportSettings());
    g_results = nullptr;
  }

  // A producer as the wrapper configures it, one log per group.
  log_producer* Producer(const std::string& endpoint, const char* token, log_producer_config** owned = nullptr) {
    log_producer_config* config = log_producer_config_new();
    log_producer_config_set_endpoint(config, endpoint.c_str());
    log_producer_config_set_project(config, keys_.project.c_str());
    log_producer_config_set_logstore(config, keys_.log_store.c_str());
    log_producer_config_set_access_id(config, keys_.access_key_id.c_str());
    log_producer_config_set_access_key(config, keys_.access_key_secret.c_str());
    log_producer_config_reset_security_token(config, keys_.access_key_id.c_str(), keys_.access_key_secret.c_str(),
                                             token);
    log_producer_config_set_packet_log_count(config, 1);
    log_producer_config_set_send_thread_count(config, 1);
    log_producer* producer = create_log_producer(config, ProducerCallback);
    if (!producer)
      log_producer_config_free(config);
    else if (owned)
      *owned = config;  // the producer's; only its credentials may change
    return producer;
  }

  std::vector<LogGroupPost> Posts() {
    std::vector<LogGroupPost> posts = server_->LogPosts();
    return posts;
  }

  // Records of accepted posts with this case's marker, in arrival order.
  std::vector<vela::testing::DecodedLog> Logs(const std::string& marker) {
    std::vector<vela::testing::DecodedLog> out;
    for (const LogGroupPost& post : server_->LogPosts()) {
      if (!post.error.empty())
        continue;
      for (const auto& log : post.logs)
        if (log.Get("case") == marker)
          out.push_back(log);
    }
    return out;
  }

  void Add(QlsClient* handle, const std::string& marker, int n) {
    std::string number = std::to_string(n);
    const char* kv[] = {"case", marker.c_str(), "n", number.c_str(), "event", "join_mvx", nullptr};
    qls_sdk_add_log(handle, kv);
  }

  TestPki pki_;
  std::unique_ptr<HttpsTestServer> server_;
  Results results_;
  LogKeySet keys_;
};

TEST_F(LogServiceTest, RecordsArriveSignedDecodableInOrderAndKeysRotate) {
  LineRecorder lines;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  QlsClient* handle = qls_sdk_create();
  EXPECT_EQ(qls_sdk_need_refresh_keys(handle), 1);
  // Queued before the keys: they wait, then go first, oldest first.
  for (int i = 0; i < 25; ++i)
    Add(handle, "signed", i);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_->LogCounts().posts, 0);
  qls_sdk_set_keys(handle, server_->address(0).c_str(), keys_.project.c_str(), keys_.log_store.c_str(),
                   keys_.access_key_id.c_str(), keys_.access_key_secret.c_str(), keys_.security_token.c_str(),
                   Expiration(3600).c_str());
  EXPECT_EQ(qls_sdk_need_refresh_keys(handle), 0);
  ASSERT_TRUE(WaitUntil([&] { return Logs("signed").size() >= 25; }, 15000)) << Logs("signed").size();

  // New keys while running: later posts carry them.
  LogKeySet next = keys_;
  next.access_key_id += "-2";
  next.access_key_secret = "secret-" + qls_random_string(20);
  next.security_token = "token-" + qls_random_string(20);
  ASSERT_TRUE(server_->AddLogKeys(&next));
  qls_sdk_set_keys(handle, server_->address(0).c_str(), keys_.project.c_str(), keys_.log_store.c_str(),
                   next.access_key_id.c_str(), next.access_key_secret.c_str(), next.security_token.c_str(),
                   Expiration(3600).c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 25; i < 40; ++i)
    Add(handle, "signed", i);
  ASSERT_TRUE(WaitUntil([&] { return Logs("signed").size() >= 40; }, 15000));
  qls_sdk_destroy(handle);
  EXPECT_TRUE(WaitUntil([] { return !qls_testing::ServiceRunning(); }, 2500));

  std::vector<LogGroupPost> posts = server_->LogPosts();
  ASSERT_FALSE(posts.empty());
  std::vector<int64_t> seq;
  std::vector<int64_t> numbers;
  int64_t last_pack = -1;
  bool saw_new_keys = false;
  for (const LogGroupPost& post : posts) {
    EXPECT_EQ(post.error, "") << post.request.path;
    EXPECT_TRUE(post.lz4);
    EXPECT_TRUE(post.has_token);
    EXPECT_EQ(post.request.scheme, "https");
    EXPECT_EQ(post.log_store, "app-events");
    EXPECT_FALSE(post.pack_gap);
    EXPECT_FALSE(post.pack_repeat);
    EXPECT_GT(post.pack_index, last_pack);
    last_pack = post.pack_index;
    EXPECT_LE(post.logs.size(), 10u);
    EXPECT_EQ(post.source, "undefined");
    if (post.access_key_id == next.access_key_id) {
      saw_new_keys = true;
      EXPECT_EQ(post.security_token, next.security_token);
    } else {
      // Once the new keys are in, no post goes out with the old ones.
      EXPECT_FALSE(saw_new_keys);
      EXPECT_EQ(post.security_token, keys_.security_token);
    }
    for (const auto& log : post.logs) {
      EXPECT_GE(log.time, 1700000000u);
      EXPECT_EQ(log.Get("event"), "join_mvx");
      seq.push_back(Int(log.Get("qlsseq")));
      numbers.push_back(Int(log.Get("n")));
    }
  }
  EXPECT_TRUE(saw_new_keys);
  ASSERT_EQ(numbers.size(), 40u);
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(numbers[i], static_cast<int64_t>(i));
    if (i > 0) {
      EXPECT_EQ(seq[i], seq[i - 1] + 1) << "qlsseq gap at " << i;
    }
  }
  // Neither the engine's log, standard output and error, nor any group
  // holds a secret; a secret key never travels at all.
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  for (const std::string& secret :
       {keys_.access_key_secret, keys_.security_token, next.access_key_secret, next.security_token}) {
    EXPECT_EQ(lines.Count(secret), 0u) << "a secret reached the log";
    EXPECT_EQ(out.find(secret), std::string::npos) << "a secret reached stdout or stderr";
    for (const LogGroupPost& post : posts) {
      EXPECT_EQ(post.raw_group.find(secret), std::string::npos);
      EXPECT_EQ(post.request.path.find(secret), std::string::npos);
    }
  }
  for (const LogGroupPost& post : posts)
    for (const auto& header : post.request.headers)
      for (const std::string& key : {keys_.access_key_secret, next.access_key_secret})
        EXPECT_EQ(header.second.find(key), std::string::npos) << header.first;
}

TEST_F(LogServiceTest, FailureTableEndToEnd) {
  ScriptedResponse moved{302, "moved", 0, {{"Location", "https://" + server_->address(1) + "/logstores/x/shards/lb"}}};
  ScriptedResponse dropped{200, ""};
  dropped.drop = true;
  ScriptedResponse late{200, "", 1500};  // the scaled time-out is 500 ms
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> script;
    std::vector<int> results;
    std::vector<int> min_gaps_ms;  // between consecutive posts, at scale 1
  } cases[] = {
      {"500 retried 1, 2, 4 s", {{500, "e"}, {500, "e"}, {500, "e"}, {200, ""}}, {7, 7, 7, 0}, {1000, 2000, 4000}},
      {"403 waits 3 s", {{403, "quota"}, {200, ""}}, {5, 0}, {3000}},
      {"401 discarded", {{401, "no"}}, {6}, {}},
      {"404 discarded", {{404, "no"}}, {6}, {}},
      {"other 4xx discarded", {{400, "bad"}}, {8}, {}},
      {"3xx discarded, not followed", {moved}, {8}, {}},
      {"late answer is a network error", {late, {200, ""}}, {4, 0}, {1000}},
      {"dropped connection is a network error", {dropped, {200, ""}}, {4, 0}, {1000}},
      {"eight attempts end a group", {{503, "busy"}}, {7, 7, 7, 7, 7, 7, 7, 8}, {1000, 2000, 4000, 8000}},
      {"429 retried like a 5xx", {{429, "slow down"}, {429, "slow down"}, {200, ""}}, {7, 7, 0}, {1000, 2000}},
      {"429 waits its Retry-After", {{429, "slow down", 0, {{"Retry-After", "5"}}}, {200, ""}}, {7, 0}, {5000}},
      {"throttled eight times, discarded", {{429, "slow down"}}, {7, 7, 7, 7, 7, 7, 7, 8}, {1000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->AddLogKeys(&keys_));
    results_.Clear();
    server_->Script(0, "/logstores/", c.script);
    log_producer* producer = Producer(server_->address(0), keys_.security_token.c_str());
    ASSERT_NE(producer, nullptr);
    ASSERT_EQ(log_producer_client_add_log(log_producer_get_client(producer, nullptr), 4, "case", c.name, "k", "v"),
              LOG_PRODUCER_OK);
    EXPECT_TRUE(WaitUntil([&] { return results_.Codes().size() >= c.results.size(); }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more may follow
    EXPECT_EQ(results_.Codes(), c.results);
    log_producer_free(producer);
    std::vector<vela::testing::RecordedRequest> posts = server_->Requests("/logstores/");
    size_t expected_posts = c.results.size();
    EXPECT_EQ(posts.size(), expected_posts);
    for (size_t i = 0; i < c.min_gaps_ms.size() && i + 1 < posts.size(); ++i)
      EXPECT_GE(posts[i + 1].arrival_ms - posts[i].arrival_ms, static_cast<int64_t>(c.min_gaps_ms[i] * kScale))
          << "gap " << i;
    for (const auto& post : server_->LogPosts())
      EXPECT_EQ(post.error, "");  // every attempt was signed right
    EXPECT_TRUE(server_->Requests("/logstores/x").empty());  // nothing at the redirect's target
  }
}

TEST_F(LogServiceTest, RefusedConnectionsRetryUntilTheBoundAndPlainHttpNeverCarriesAToken) {
  int closed_port;
  {
    auto other = HttpsTestServer::Start(pki_, {{{"ip"}}, false, {}});
    ASSERT_TRUE(other);
    closed_port = other->port(0);
  }
  log_producer* producer = Producer("127.0.0.1:" + std::to_string(closed_port), keys_.security_token.c_str());
  ASSERT_NE(producer, nullptr);
  log_producer_client_add_log(log_producer_get_client(producer, nullptr), 2, "k", "v");
  EXPECT_TRUE(WaitUntil([&] { return results_.Codes().size() >= 8; }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(results_.Codes(), (std::vector<int>{4, 4, 4, 4, 4, 4, 4, 8}));
  log_producer_free(producer);

  // "http://" with a token: no producer at all, and nothing sent.
  EXPECT_EQ(Producer("http://" + server_->address(0), keys_.security_token.c_str()), nullptr);
  // A token that arrives later on a plain-HTTP producer discards the group unsent.
  results_.Clear();
  log_producer_config* config = nullptr;
  log_producer* plain = Producer("http://" + server_->address(0), nullptr, &config);
  ASSERT_NE(plain, nullptr);
  log_producer_client* client = log_producer_get_client(plain, nullptr);
  log_producer_config_reset_security_token(config, nullptr, nullptr, "tok");
  log_producer_client_add_log(client, 2, "k", "v");
  EXPECT_TRUE(WaitUntil([&] { return !results_.Codes().empty(); }, 5000));
  EXPECT_EQ(results_.Codes(), std::vector<int>{8});
  log_producer_free(plain);
  EXPECT_TRUE(server_->Requests("/logstores/").empty());
}

TEST_F(LogServiceTest, AnEndlessAnswerStopsAtTheCap) {
  ScriptedResponse endless{200, ""};
  endless.endless = true;
  server_->Script(0, "/logstores/", {endless});
  qls_testing::SetWaitScale(1.0);
  log_producer* producer = Producer(server_->address(0), keys_.security_token.c_str());
  ASSERT_NE(producer, nullptr);
  auto start = std::chrono::steady_clock::now();
  log_producer_client_add_log(log_producer_get_client(producer, nullptr), 2, "k", "v");
  EXPECT_TRUE(WaitUntil([&] { return !results_.Codes().empty(); }, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // The service did answer 200: the group counts as delivered.
  EXPECT_EQ(results_.Codes(), std::vector<int>{0});
  log_producer_free(producer);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto requests = server_->Requests("/logstores/");
        return requests.size() == 1 && requests[0].answer_bytes > 0;
      },
      5000));
  auto requests = server_->Requests("/logstores/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GE(requests[0].answer_bytes, static_cast<int64_t>(tinyhttp::kMaxResponseBody));
  EXPECT_LT(requests[0].answer_bytes, static_cast<int64_t>(64 * tinyhttp::kMaxResponseBody));
}

TEST_F(LogServiceTest, ShutdownAgainstABlackHoleEndsWithinTheDrainAndReportsEveryGroup) {
  auto relay = vela::testing::TcpRelay::Start(false, static_cast<uint16_t>(server_->port(0)));
  ASSERT_TRUE(relay);
  relay->SetBlackHole(true);
  qls_testing::SetWaitScale(1.0);  // the post in flight would take its full 3 s
  QlsClient* handle = qls_sdk_create();
  std::string endpoint = "127.0.0.1:" + std::to_string(relay->port());
  qls_sdk_set_keys(handle, endpoint.c_str(), keys_.project.c_str(), keys_.log_store.c_str(),
                   keys_.access_key_id.c_str(), keys_.access_key_secret.c_str(), keys_.security_token.c_str(),
                   Expiration(3600).c_str());
  for (int i = 0; i < 30; ++i)
    Add(handle, "blackhole", i);
  ASSERT_TRUE(WaitUntil([&] { return relay->accepted() >= 1; }, 5000));
  auto start = std::chrono::steady_clock::now();
  qls_sdk_destroy(handle);
  EXPECT_TRUE(WaitUntil([] { return !qls_testing::ServiceRunning(); }, 2500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  std::vector<int> codes = results_.Codes();
  // 30 records make at least 3 groups; each one is reported once, as not sent.
  EXPECT_GE(codes.size(), 3u);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 10), static_cast<long>(codes.size()));
  EXPECT_EQ(server_->LogCounts().posts, 0);
  EXPECT_TRUE(WaitUntil([] { return tinyhttp::ActiveTransfers() == 0; }, 2000));
}

TEST_F(LogServiceTest, TwoHandlesShareTheServiceAndCyclesLeaveNothingBehind) {
  std::string address = server_->address(0);
  auto set_keys = [&](QlsClient* h) {
    qls_sdk_set_keys(h, address.c_str(), keys_.project.c_str(), keys_.log_store.c_str(), keys_.access_key_id.c_str(),
                     keys_.access_key_secret.c_str(), keys_.security_token.c_str(), Expiration(3600).c_str());
  };
  QlsClient* first = qls_sdk_create();
  QlsClient* second = qls_sdk_create();
  set_keys(first);
  Add(first, "shared", 0);
  ASSERT_TRUE(WaitUntil([&] { return Logs("shared").size() == 1; }, 10000));
  qls_sdk_destroy(first);
  // The other handle keeps its records flowing.
  Add(second, "shared", 1);
  ASSERT_TRUE(WaitUntil([&] { return Logs("shared").size() == 2; }, 10000));
  EXPECT_TRUE(qls_testing::ServiceRunning());
  qls_sdk_destroy(second);
  ASSERT_TRUE(WaitUntil([] { return !qls_testing::ServiceRunning(); }, 2500));
  ASSERT_TRUE(WaitUntil([] { return tinyhttp::ActiveTransfers() == 0; }, 5000));

  size_t threads = vela::testing::CountThreads();
  size_t descriptors = vela::testing::CountDescriptors();
  for (int cycle = 0; cycle < 20; ++cycle) {
    QlsClient* h = qls_sdk_create();
    set_keys(h);
    for (int i = 0; i < 10; ++i)  // one full group: it goes at once
      Add(h, "cycles", cycle * 10 + i);
    ASSERT_TRUE(WaitUntil([&] { return static_cast<int>(Logs("cycles").size()) == 10 * (cycle + 1); }, 10000))
        << cycle;
    qls_sdk_destroy(h);
    ASSERT_TRUE(WaitUntil([] { return !qls_testing::ServiceRunning(); }, 2500)) << cycle;
  }
  ASSERT_TRUE(WaitUntil([] { return tinyhttp::ActiveTransfers() == 0; }, 5000));
  EXPECT_TRUE(WaitUntil([&] { return vela::testing::CountThreads() <= threads; }, 2000))
      << vela::testing::CountThreads() << " threads, " << threads << " before";
  EXPECT_LE(vela::testing::CountDescriptors(), descriptors);
  // Every record arrived once, in order, numbered without a gap.
  std::vector<vela::testing::DecodedLog> logs = Logs("cycles");
  ASSERT_EQ(logs.size(), 200u);
  for (size_t i = 1; i < logs.size(); ++i) {
    EXPECT_EQ(Int(logs[i].Get("n")), static_cast<int64_t>(i));
    EXPECT_EQ(Int(logs[i].Get("qlsseq")), Int(logs[i - 1].Get("qlsseq")) + 1);
  }
}

TEST_F(LogServiceTest, BlockingRequestHeadersBodiesAndStatuses) {
  std::string url = "https://" + server_->address(0);
  const char* headers[] = {"Content-Type:application/x-protobuf", "Empty:", ":nameless", "NoColon", nullptr,
                           "Authorization:LOG id:sig", "Spaced: kept "};
  char response[2047];
  memset(response, 'z', sizeof(response));
  int status = 7;
  server_->Script(0, "/big", {{200, std::string(5000, 'b')}});
  const unsigned char body[] = {1, 2, 3};
  EXPECT_TRUE(qls_http_request(1, (url + "/big").c_str(), headers, 7, body, 3, response, sizeof(response), "ua",
                               3000, &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(std::string(response), std::string(2046, 'b'));
  auto requests = server_->Requests("/big");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(r.Header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(r.Header("Authorization"), "LOG id:sig");
  EXPECT_EQ(r.Header("Spaced"), "kept ");  // taken unchanged; the server drops leading blanks
  EXPECT_EQ(r.Header("Empty"), "");
  EXPECT_EQ(r.Header("NoColon"), "");
  for (const auto& h : r.headers)
    EXPECT_NE(h.first, "") << h.second;

  struct Case {
    const char* path;
    ScriptedResponse answer;
    bool ok;
    int status;
  } cases[] = {
      {"/401", {401, "denied"}, false, 401},
      {"/500", {500, "oops"}, false, 500},
      {"/302", {302, "", 0, {{"Location", url + "/followed"}}}, false, 302},
      {"/204", {204, ""}, true, 204},
  };
  for (const Case& c : cases) {
    server_->Script(0, c.path, {c.answer});
    memset(response, 'z', sizeof(response));
    EXPECT_EQ(qls_http_request(1, (url + c.path).c_str(), nullptr, 0, nullptr, 0, response, sizeof(response), "ua",
                               3000, &status),
              c.ok)
        << c.path;
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(response[0], c.ok ? '\0' : 'z') << "a failed answer leaves the buffer alone: " << c.path;
    auto sent = server_->Requests(c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "");  // a zero length posts an empty body
  }
  EXPECT_TRUE(server_->Requests("/followed").empty());

  // A server's body reaches the log cut to 256 bytes.
  {
    LineRecorder lines;
    server_->Script(0, "/long", {{500, std::string(256, 'L') + std::string(744, 'M')}});
    EXPECT_FALSE(qls_http_request(1, (url + "/long").c_str(), nullptr, 0, nullptr, 0, response, sizeof(response),
                                  "ua", 3000, &status));
    EXPECT_EQ(lines.Count(std::string(256, 'L')), 1u);
    EXPECT_EQ(lines.Count("LM"), 0u);
  }

  // A request nobody answers ends on the cancel flag.
  auto relay = vela::testing::TcpRelay::Start(false, static_cast<uint16_t>(server_->port(0)));
  ASSERT_TRUE(relay);
  relay->SetBlackHole(true);
  std::atomic<int> cancel{0};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = 1;
  });
  auto start = std::chrono::steady_clock::now();
  std::string hole = "https://127.0.0.1:" + std::to_string(relay->port()) + "/hole";
  EXPECT_FALSE(qls_http_request(1, hole.c_str(), nullptr, 0, nullptr, 0, response, sizeof(response), "ua", 3000,
                                &status, &cancel));
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(status, 0);
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  EXPECT_LT(elapsed, std::chrono::milliseconds(800));
}

TEST_F(LogServiceTest, ServiceThreadWaitsForKeysAndRestartsOnlyOnNewOnes) {
  // No key id yet: the thread waits for one; a stop ends it soon, with no producer.
  QlsClient* handle = qls_sdk_create();
  std::string address = server_->address(0);
  qls_sdk_set_keys(handle, address.c_str(), "proj", "app-events", "", "", "", Expiration(3600).c_str());
  ASSERT_TRUE(WaitUntil([] { return qls_testing::ServiceRunning(); }, 1000));
  auto start = std::chrono::steady_clock::now();
  qls_sdk_destroy(handle);
  EXPECT_TRUE(WaitUntil([] { return !qls_testing::ServiceRunning(); }, 1000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(qls_testing::ServiceRunning());  // no restart after a stop

  // Keys that can never make a producer (an endpoint too short): one try,
  // then nothing until new keys come.
  handle = qls_sdk_create();
  Add(handle, "restart", 0);
  qls_sdk_set_keys(handle, "short", "proj", "app-events", keys_.access_key_id.c_str(),
                   keys_.access_key_secret.c_str(), keys_.security_token.c_str(), Expiration(3600).c_str());
  EXPECT_TRUE(WaitUntil([] { return !qls_testing::ServiceRunning(); }, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(qls_testing::ServiceRunning());
  qls_sdk_set_keys(handle, address.c_str(), keys_.project.c_str(), keys_.log_store.c_str(),
                   keys_.access_key_id.c_str(), keys_.access_key_secret.c_str(), keys_.security_token.c_str(),
                   Expiration(3600).c_str());
  EXPECT_TRUE(WaitUntil([&] { return Logs("restart").size() == 1; }, 10000));  // waited in the queue
  // Start, stop and start again at once: one thread, records still flow once.
  qls_sdk_destroy(handle);
  handle = qls_sdk_create();
  qls_sdk_set_keys(handle, address.c_str(), keys_.project.c_str(), keys_.log_store.c_str(),
                   keys_.access_key_id.c_str(), keys_.access_key_secret.c_str(), keys_.security_token.c_str(),
                   Expiration(3600).c_str());
  for (int i = 1; i <= 10; ++i)
    Add(handle, "restart", i);
  EXPECT_TRUE(WaitUntil([&] { return Logs("restart").size() == 11; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Logs("restart").size(), 11u);
  qls_sdk_destroy(handle);
}

TEST_F(LogServiceTest, PackIdsRiseFromTheLogStoresPrefix) {
  for (int producer_index = 0; producer_index < 2; ++producer_index) {
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->AddLogKeys(&keys_));
    results_.Clear();
    log_producer* producer = Producer(server_->address(0), keys_.security_token.c_str());
    ASSERT_NE(producer, nullptr);
    log_producer_client* client = log_producer_get_client(producer, nullptr);
    // Five texts: two pairs, the odd one left out.
    ASSERT_EQ(log_producer_client_add_log(client, 5, "a", "1", "b", "2", "odd"), LOG_PRODUCER_OK);
    for (int i = 1; i < 11; ++i)
      ASSERT_EQ(log_producer_client_add_log(client, 2, "i", std::to_string(i).c_str()), LOG_PRODUCER_OK);
    ASSERT_TRUE(WaitUntil([&] { return results_.Codes().size() >= 11; }, 10000));
    log_producer_free(producer);
    std::vector<LogGroupPost> posts = server_->LogPosts();
    ASSERT_EQ(posts.size(), 11u);
    std::set<int64_t> indexes;
    for (const LogGroupPost& post : posts) {
      EXPECT_EQ(post.error, "");
      // The first 8 bytes of MD5("app-events"), in upper-case hexadecimal.
      EXPECT_EQ(post.pack_prefix, "5755F0A48B0C9FA4");
      indexes.insert(post.pack_index);
      ASSERT_EQ(post.tags.size(), 1u);
      EXPECT_EQ(post.tags.back().first, "__pack_id__");
    }
    EXPECT_EQ(indexes, (std::set<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Index 10 is written "A".
    bool saw_a = false;
    for (const LogGroupPost& post : posts)
      saw_a = saw_a || post.tags.back().second == "5755F0A48B0C9FA4-A";
    EXPECT_TRUE(saw_a);
    for (const LogGroupPost& post : posts) {
      if (post.pack_index != 0)
        continue;
      ASSERT_EQ(post.logs.size(), 1u);
      ASSERT_EQ(post.logs[0].contents.size(), 2u);
      EXPECT_EQ(post.logs[0].contents[1], (std::pair<std::string, std::string>{"b", "2"}));
    }
  }
}

// One group handed to the sender on the test's thread.
struct DirectSend {
  explicit DirectSend(log_producer_config* config) : manager(create_log_producer_manager(config)) {
    manager->send_done_function = ProducerCallback;
  }
  ~DirectSend() { destroy_log_producer_manager(manager); }
  log_producer_send_param* Param(uint32_t log_time, uint32_t builder_time) {
    loggroup_builder* builder = loggroup_new();
    const char* key = "k";
    const char* value = "v";
    size_t one = 1;
    loggroup_add_log(builder, log_time, 1, &key, &one, &value, &one);
    loggroup_add_pack_id(builder, manager->pack_prefix->data(), manager->pack_prefix->size(), index++);
    loggroup_buffer* buffer = loggroup_serialize_lz4(builder);
    loggroup_free(builder);
    return create_log_producer_send_param(manager->producer_config, manager, buffer, builder_time);
  }
  log_producer_manager* manager;
  uint32_t index = 0;
};

log_producer_config* DirectConfig(const LogKeySet& keys, const std::string& endpoint) {
  log_producer_config* config = log_producer_config_new();
  log_producer_config_set_endpoint(config, endpoint.c_str());
  log_producer_config_set_project(config, keys.project.c_str());
  log_producer_config_set_logstore(config, keys.log_store.c_str());
  log_producer_config_reset_security_token(config, keys.access_key_id.c_str(), keys.access_key_secret.c_str(),
                                           keys.security_token.c_str());
  return config;
}

TEST_F(LogServiceTest, OldGroupsAreRetimedForOneAttemptAndWaitsEndEarly) {
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  {
    // Built 601 s ago: this attempt carries the current time, the next one
    // the stored group again.
    server_->Script(0, "/logstores/", {{500, "e"}, {200, ""}});
    DirectSend direct(DirectConfig(keys_, server_->address(0)));
    log_producer_send_fun(direct.Param(now - 700, now - 601));
    EXPECT_EQ(results_.Codes(), (std::vector<int>{7, 0}));
    std::vector<LogGroupPost> posts = server_->LogPosts();
    for (const auto& post : posts)
      EXPECT_EQ(post.error, "") << post.request.status;
    ASSERT_EQ(posts.size(), 2u);
    ASSERT_EQ(posts[0].logs.size(), 1u);
    EXPECT_GE(posts[0].logs[0].time, now);
    EXPECT_EQ(posts[1].logs[0].time, now - 700);
    EXPECT_EQ(posts[0].error, "");
    EXPECT_EQ(posts[1].error, "");
  }
  {
    // A creation time in the future (the clock went back) also retimes.
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->AddLogKeys(&keys_));
    results_.Clear();
    DirectSend direct(DirectConfig(keys_, server_->address(0)));
    log_producer_send_fun(direct.Param(now - 50, now + 3600));
    std::vector<LogGroupPost> posts = server_->LogPosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_GE(posts[0].logs[0].time, now);
  }
  qls_testing::SetWaitScale(1.0);
  {
    // Network recovery ends a 1 s wait at once; shutdown ends the next one
    // with the group reported as not sent.
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->AddLogKeys(&keys_));
    results_.Clear();
    server_->Script(0, "/logstores/", {{500, "e"}});
    DirectSend direct(DirectConfig(keys_, server_->address(0)));
    std::thread sender([&] { log_producer_send_fun(direct.Param(now, now)); });
    ASSERT_TRUE(WaitUntil([&] { return results_.Codes().size() == 1; }, 5000));
    direct.manager->networkRecover.store(1);
    ASSERT_TRUE(WaitUntil([&] { return results_.Codes().size() == 2; }, 5000));
    auto posts = server_->Requests("/logstores/");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_LT(posts[1].arrival_ms - posts[0].arrival_ms, 600);
    auto stop = std::chrono::steady_clock::now();
    direct.manager->shutdown.store(1);
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(300));
    EXPECT_EQ(results_.Codes(), (std::vector<int>{7, 7, 10}));
    direct.manager->shutdown.store(0);  // the manager's own teardown sets it again
  }
}

TEST_F(LogServiceTest, FreeingAProducerDrainsWhatItHolds) {
  // Groups closed, open, being serialised or posted when the producer goes:
  // each still arrives, none is reported as not sent.
  for (int round = 0; round < 3; ++round) {
    results_.Clear();
    log_producer_config* config = nullptr;
    log_producer* producer = Producer(server_->address(0), keys_.security_token.c_str(), &config);
    ASSERT_NE(producer, nullptr);
    log_producer_config_set_packet_log_count(config, 3);  // read as logs arrive
    log_producer_client* client = log_producer_get_client(producer, nullptr);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(log_producer_client_add_log(client, 4, "round", std::to_string(round).c_str(), "i",
                                            std::to_string(i).c_str()),
                LOG_PRODUCER_OK);
    log_producer_free(producer);
    std::vector<int> codes = results_.Codes();
    EXPECT_EQ(codes, std::vector<int>(4, 0)) << "round " << round;  // 3 + 3 + 3 + 1
  }
  int64_t logs = 0;
  for (const LogGroupPost& post : server_->LogPosts())
    logs += static_cast<int64_t>(post.logs.size());
  EXPECT_EQ(logs, 30);
}

// The process exits right after the last handle went, with a post in
// flight to a server that never answers: exit waits for the producer's
// detached thread to wind down and for the transfer it aborted, so neither
// touches what the static destructors and OpenSSL's clean-up free. A plain
// request in flight at exit is stopped and waited for too. Each case runs
// in a child process of its own (re-executed, not forked).
TEST_F(LogServiceTest, ExitRightAfterTheLastDestroyWaitsForTheDetachedThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(silent.port());
  EXPECT_EXIT(
      {
        qls_testing::SetWaitScale(1.0);  // the post would take its full 4 s
        QlsClient* handle = qls_sdk_create();
        qls_sdk_set_keys(handle, endpoint.c_str(), keys_.project.c_str(), keys_.log_store.c_str(),
                         keys_.access_key_id.c_str(), keys_.access_key_secret.c_str(),
                         keys_.security_token.c_str(), Expiration(3600).c_str());
        for (int i = 0; i < 10; ++i)  // one full group: it goes at once
          Add(handle, "exit", i);
        if (!WaitUntil([] { return tinyhttp::ActiveTransfers() >= 1; }, 5000))
          _exit(5);
        qls_sdk_destroy(handle);
        // The drain (2 s) and the aborted post, within both handlers' bounds.
        ExitChecked(QlsService::kExitWaitMs + tinyhttp::kExitWaitMs);
      },
      ::testing::ExitedWithCode(0), "at exit: threads done");
  EXPECT_EXIT(
      {
        tinyhttp::HttpRequest request;
        request.setOnError([](int, const std::string&) {});
        request.open("POST", "https://" + endpoint + "/", "body");
        if (!WaitUntil([] { return tinyhttp::ActiveTransfers() >= 1; }, 5000))
          _exit(5);
        // curl calls the progress function at least once a second.
        ExitChecked(tinyhttp::kExitWaitMs);
      },
      ::testing::ExitedWithCode(0), "at exit: threads done");

  // A forked child inherits the running service and transfer but none of
  // their threads: its exit has nothing to wait for.
  qls_testing::SetWaitScale(1.0);
  QlsClient* handle = qls_sdk_create();
  qls_sdk_set_keys(handle, endpoint.c_str(), keys_.project.c_str(), keys_.log_store.c_str(),
                   keys_.access_key_id.c_str(), keys_.access_key_secret.c_str(), keys_.security_token.c_str(),
                   Expiration(3600).c_str());
  for (int i = 0; i < 10; ++i)
    Add(handle, "fork", i);
  ASSERT_TRUE(WaitUntil([] { return tinyhttp::ActiveTransfers() >= 1; }, 5000));
  const auto forked = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    g_forked_child = true;
    exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - forked, std::chrono::milliseconds(1000 + SanitizerExitSleepMs()));
  qls_sdk_destroy(handle);
}

}  // namespace
