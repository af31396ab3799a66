#include "log_producer/tinyhttp/http_request.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/common/child_process.h"
#include "testing/common/process_counts.h"
#include "testing/https_server/test_server.h"

namespace tinyhttp {
namespace {

using vela::testing::HttpsTestServer;
using vela::testing::ScriptedResponse;
using vela::testing::TestPki;

struct Outcome {
  int calls = 0;
  bool response = false;
  int code = 0;
  Headers headers;
  std::string text;
  TimingInfo timing;
  int64_t elapsed_ms = 0;
};

// Collects what the handlers report; waits for the first call.
class Collector {
 public:
  void Attach(HttpRequest* request) {
    request->setOnResponse([this](int status, const Headers& headers, const std::string& body) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++outcome_.calls;
      outcome_.response = true;
      outcome_.code = status;
      outcome_.headers = headers;
      outcome_.text = body;
      cv_.notify_all();
    });
    request->setOnError([this](int code, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++outcome_.calls;
      outcome_.code = code;
      outcome_.text = message;
      cv_.notify_all();
    });
  }
  bool Wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return outcome_.calls > 0; });
  }
  Outcome Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Outcome outcome_;
};

void WaitForTransfers() {
  for (int i = 0; i < 2000 && ActiveTransfers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(pki_.MakeLeaf("ip", {"localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(pki_.MakeLeaf("named", {"gslb.vela.test"}, {}));
    ASSERT_TRUE(pki_.MakeUntrustedLeaf("untrusted", {"localhost"}));
    HttpsTestServer::Options options;
    options.listeners = {{"ip"}, {"named"}, {"untrusted"}};
    server_ = HttpsTestServer::Start(pki_, options);
    ASSERT_TRUE(server_);
    TransportSettings settings;
    settings.ca_file = pki_.ca_file();
    settings.direct = true;
    SetTransportSettings(settings);
  }
  void TearDown() override {
    WaitForTransfers();
    SetTransportSettings(TransportSettings());
  }

  Outcome Run(const std::string& method, const std::string& url, const std::string& body,
              std::function<void(HttpRequest*)> setup = nullptr, int wait_ms = 20000) {
    auto start = std::chrono::steady_clock::now();
    HttpRequest request;
    Collector collector;
    collector.Attach(&request);
    if (setup)
      setup(&request);
    request.open(method, url, body);
    EXPECT_TRUE(collector.Wait(wait_ms)) << url;
    // A second handler call would come right after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Outcome out = collector.Get();
    out.timing = request.getTimingInfo();
    out.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count();
    return out;
  }

  std::string Url(int listener, const std::string& scheme, const std::string& path) {
    return scheme + "://" + server_->address(listener) + path;
  }

  TestPki pki_;
  std::unique_ptr<HttpsTestServer> server_;
};

TEST_F(HttpRequestTest, PostOverTlsDeliversStatusHeadersBodyAndSendsHeadersInOrder) {
  server_->Script(0, "/echo", {{200, "{\"ok\":1}", 0, {{"Owlsight-TraceId", "t-1"}, {"X-Other", "v"}}}});
  Outcome out = Run("POST", Url(0, "https", "/echo"), "{\"a\":\"b\"}", [](HttpRequest* r) {
    r->setRequestHeader("Content-Type", "application/json");
    r->setRequestHeader("Authorization", "tok");
    r->setRequestHeader("Host", "gslb.vela.test");
  });
  EXPECT_EQ(out.calls, 1);
  EXPECT_TRUE(out.response);
  EXPECT_EQ(out.code, 200);
  EXPECT_EQ(out.text, "{\"ok\":1}");
  bool trace = false;
  for (const auto& [n, v] : out.headers)
    trace = trace || (n == "Owlsight-TraceId" && v == "t-1");
  EXPECT_TRUE(trace);
  EXPECT_GE(out.timing.connect_ms, 0);
  EXPECT_GE(out.timing.secure_connect_ms, 0);

  auto requests = server_->Requests("/echo");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].scheme, "https");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"a\":\"b\"}");
  // The added lines keep their order; Host, which HTTP puts right after the
  // request line, replaces the transport's own.
  std::vector<std::string> order;
  for (const auto& [n, v] : requests[0].headers) {
    if (n == "Content-Type" || n == "Authorization" || n == "Host")
      order.push_back(n + "=" + v);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Host=gslb.vela.test", "Content-Type=application/json",
                                             "Authorization=tok"}));
}

TEST_F(HttpRequestTest, StatusDecidesTheHandler) {
  struct Case {
    int status;
    const char* body;
    bool response;
  } cases[] = {{200, "a", true}, {201, "", true}, {204, "", true}, {299, "z", true},
               {404, "not here", false}, {500, "{\"code\":\"X\"}", false}, {301, "", false}};
  for (const Case& c : cases) {
    server_->Script(0, "/status", {{c.status, c.body}});
    Outcome out = Run("POST", Url(0, "https", "/status"), "");
    EXPECT_EQ(out.calls, 1) << c.status;
    EXPECT_EQ(out.response, c.response) << c.status;
    EXPECT_EQ(out.code, c.status);
    EXPECT_EQ(out.text, c.body) << c.status;
  }
}

TEST_F(HttpRequestTest, PlainHttpHasNoSecureConnectTime) {
  server_->Script(0, "/plain", {{200, "x"}});
  Outcome out = Run("POST", Url(0, "http", "/plain"), "");
  EXPECT_TRUE(out.response);
  EXPECT_GE(out.timing.connect_ms, 0);
  EXPECT_EQ(out.timing.secure_connect_ms, -1);
  EXPECT_EQ(server_->Requests("/plain").at(0).scheme, "http");
}

TEST_F(HttpRequestTest, TransportFailuresReportTheSystemErrorOnce) {
  // A port that was just free: nobody listens there.
  int port;
  {
    auto other = HttpsTestServer::Start(pki_, {{{"ip"}}, false, {}});
    ASSERT_TRUE(other);
    port = other->port(0);
  }
  Outcome refused = Run("POST", "https://127.0.0.1:" + std::to_string(port) + "/x", "");
  EXPECT_EQ(refused.calls, 1);
  EXPECT_FALSE(refused.response);
  EXPECT_EQ(refused.code, ECONNREFUSED);
  EXPECT_EQ(refused.text, "");

  server_->Script(0, "/drop", {{200, "", 0, {}, true}});
  Outcome dropped = Run("POST", Url(0, "https", "/drop"), "");
  EXPECT_EQ(dropped.calls, 1);
  EXPECT_FALSE(dropped.response);
}

TEST_F(HttpRequestTest, TimeOutOptionIsInSecondsAndEndsTheTransfer) {
  EXPECT_EQ(HttpRequest().setOption(kOptionTimeout, nullptr, 4), -1);
  int one = 1;
  int64_t wide = 1;
  HttpRequest r;
  EXPECT_EQ(r.setOption(kOptionTimeout, &one, sizeof(one)), 0);
  EXPECT_EQ(r.setOption(kOptionReserved, &one, sizeof(one)), 0);
  EXPECT_EQ(r.setOption(2, &one, sizeof(one)), -1);
  EXPECT_EQ(r.setOption(kOptionTimeout, &wide, sizeof(wide)), -1);

  server_->Script(0, "/slow", {{200, "late", 4000}});
  Outcome out = Run("POST", Url(0, "https", "/slow"), "", [](HttpRequest* req) {
    int seconds = 1;
    req->setOption(kOptionTimeout, &seconds, sizeof(seconds));
  });
  EXPECT_EQ(out.calls, 1);
  EXPECT_FALSE(out.response);
  EXPECT_EQ(out.code, ETIMEDOUT);
  EXPECT_GE(out.elapsed_ms, 900);
  EXPECT_LT(out.elapsed_ms, 3000);
}

TEST_F(HttpRequestTest, CertificatesAreAlwaysVerified) {
  // Signed by a CA nobody trusts.
  server_->Script(2, "/", {{200, "secret"}});
  Outcome untrusted = Run("POST", Url(2, "https", "/"), "");
  EXPECT_FALSE(untrusted.response);
  EXPECT_NE(untrusted.text, "secret");
  // Trusted, but for another name than the one connected to.
  server_->Script(1, "/", {{200, "secret"}});
  Outcome wrong_name = Run("POST", Url(1, "https", "/"), "");
  EXPECT_FALSE(wrong_name.response);
  EXPECT_TRUE(server_->Requests("/").empty()) << "no request may pass a failed handshake";
}

// What a request trusts is the CA file as it reads when the request starts:
// once the file changed, a server the old file trusted and the new one does
// not is refused, also where a TLS session made under the old file could be
// resumed (which skips the server's certificate), and trusted again once
// the file is back.
TEST_F(HttpRequestTest, AChangedCaFileIsTrustedAsItNowReads) {
  const std::string ca = pki_.dir() + "/trusted.pem";
  TransportSettings settings;
  settings.ca_file = ca;
  settings.direct = true;
  SetTransportSettings(settings);
  server_->Script(0, "/trust", {{200, "first"}, {200, "again"}, {200, "back"}});
  struct Step {
    std::string file;  // what the CA file holds for this request
    const char* text;  // the answer, empty when refused
  };
  const Step steps[] = {{pki_.ca_file(), "first"}, {pki_.ca_file(), "again"}, {pki_.wrong_ca_file(), ""},
                        {pki_.ca_file(), "back"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    std::filesystem::copy_file(step.file, ca, std::filesystem::copy_options::overwrite_existing);
    Outcome out = Run("POST", Url(0, "https", "/trust"), "");
    EXPECT_EQ(out.response, *step.text != '\0');
    EXPECT_EQ(out.response ? out.text : std::string(), step.text);
  }
  EXPECT_EQ(server_->Requests("/trust").size(), 3u) << "no request may pass a refused handshake";
}

TEST_F(HttpRequestTest, ServerNameConnectsToTheAddressAndVerifiesTheName) {
  server_->Script(1, "/named", {{200, "ok"}});
  Outcome out = Run("POST", Url(1, "https", "/named"), "", [](HttpRequest* r) {
    r->setRequestHeader("Host", "gslb.vela.test");
    r->setServerName("gslb.vela.test");
  });
  EXPECT_TRUE(out.response);
  EXPECT_EQ(out.text, "ok");
  auto requests = server_->Requests("/named");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sni, "gslb.vela.test");
  EXPECT_EQ(requests[0].Header("Host"), "gslb.vela.test");

  // The name decides: a certificate for another name is refused.
  Outcome other = Run("POST", Url(0, "https", "/named"), "", [](HttpRequest* r) {
    r->setServerName("gslb.vela.test");
  });
  EXPECT_FALSE(other.response);
}

TEST_F(HttpRequestTest, RedirectsStopAfterFiveAndNeverLeaveTls) {
  server_->Script(0, "/loop", {{302, "", 0, {{"Location", Url(0, "https", "/loop")}}}});
  Outcome loop = Run("GET", Url(0, "https", "/loop"), "");
  EXPECT_FALSE(loop.response);
  EXPECT_EQ(loop.code, 302);
  EXPECT_EQ(server_->Requests("/loop").size(), 6u);

  server_->Script(0, "/down", {{302, "", 0, {{"Location", Url(0, "http", "/clear")}}}});
  Outcome down = Run("POST", Url(0, "https", "/down"), "");
  EXPECT_FALSE(down.response);
  EXPECT_TRUE(server_->Requests("/clear").empty());
}

TEST_F(HttpRequestTest, RedirectsCanBeTurnedOffAndTheAnswerStatusIsKept) {
  server_->Script(0, "/moved", {{302, "gone", 0, {{"Location", Url(1, "https", "/target")}}}});
  server_->Script(1, "/target", {{200, "followed"}});
  int status = -2;
  Outcome out = Run("POST", Url(0, "https", "/moved"), "body", [](HttpRequest* r) { r->setFollowRedirects(false); });
  EXPECT_EQ(out.calls, 1);
  EXPECT_FALSE(out.response);
  EXPECT_EQ(out.code, 302);
  EXPECT_EQ(out.text, "gone");
  EXPECT_TRUE(server_->Requests("/target").empty());

  // The answer's status beside the timing: the failed answer's, or 0 without one.
  struct Case {
    const char* path;
    ScriptedResponse response;
    int status;
  } cases[] = {
      {"/s404", {404, "no"}, 404},
      {"/s201", {201, "ok"}, 201},
      {"/sdrop", {200, "", 0, {}, true}, 0},
  };
  for (const Case& c : cases) {
    server_->Script(0, c.path, {c.response});
    HttpRequest request;
    Collector collector;
    collector.Attach(&request);
    request.open("POST", Url(0, "https", c.path), "");
    ASSERT_TRUE(collector.Wait(20000)) << c.path;
    status = request.getResponseStatus();
    EXPECT_EQ(status, c.status) << c.path;
  }
  EXPECT_EQ(HttpRequest().getResponseStatus(), 0);
}

TEST_F(HttpRequestTest, AnEndlessBodyStopsAtTheCap) {
  ScriptedResponse endless{200, ""};
  endless.endless = true;
  server_->Script(0, "/endless", {endless});
  Outcome out = Run("GET", Url(0, "https", "/endless"), "");
  EXPECT_EQ(out.calls, 1);
  EXPECT_FALSE(out.response);
  EXPECT_EQ(out.code, EMSGSIZE);
  EXPECT_LE(out.text.size(), kMaxResponseBody);
  EXPECT_GE(out.text.size(), kMaxResponseBody - 65536);
  EXPECT_LT(out.elapsed_ms, 5000);
  // A body of exactly the cap still arrives whole.
  std::string file = pki_.dir() + "/cap.bin";
  {
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::string bytes(kMaxResponseBody, 'c');
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  ScriptedResponse whole{200, ""};
  whole.body_file = file;
  server_->Script(0, "/whole", {whole});
  Outcome full = Run("GET", Url(0, "https", "/whole"), "");
  EXPECT_TRUE(full.response);
  EXPECT_EQ(full.text.size(), kMaxResponseBody);
}

TEST_F(HttpRequestTest, DestroyedRequestCallsNoHandler) {
  server_->Script(0, "/late", {{200, "late", 600}});
  Collector collector;
  {
    HttpRequest request;
    collector.Attach(&request);
    request.open("POST", Url(0, "https", "/late"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(collector.Wait(1200));
  WaitForTransfers();
  EXPECT_EQ(ActiveTransfers(), 0);
}

// The process HttpRequestTest.ExitRightAfterTheTransfersEndedIsClean starts:
// its URL and CA come in these variables.
constexpr char kExitUrlEnv[] = "VELA_TINYHTTP_EXIT_URL";
constexpr char kExitCaEnv[] = "VELA_TINYHTTP_EXIT_CA";
constexpr int kExitRequests = 4;
// The name a transfer thread takes in its handler there.
constexpr char kEndingThreadName[] = "tinyhttp-ending";

// A thread that ends slowly once its transfer is over, as on a loaded host:
// its thread-local clean-up (which runs before OpenSSL's own for the thread)
// takes a while.
struct SlowThreadEnd {
  ~SlowThreadEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }
};
thread_local SlowThreadEnd t_slow_end;

// Runs in a process of its own (CTest does not list it): a few HTTPS
// transfers at once, and the exit as soon as the last handler ran, while
// their threads still end. The check registered before the client's exit
// handler runs after it and after OpenSSL's clean-up: no transfer thread
// may be left then. Status 0, else 3 when a transfer failed, 4 when a
// thread outlived the exit's clean-up (or a sanitizer's status).
TEST(HttpRequestExitChild, ExitsAsSoonAsTheHandlersRan) {
  const char* url = getenv(kExitUrlEnv);
  const char* ca = getenv(kExitCaEnv);
  if (!url || !ca)
    GTEST_SKIP() << "started by HttpRequestTest.ExitRightAfterTheTransfersEndedIsClean";
  atexit([] {
    if (vela::testing::ThreadNamedStaysListed(kEndingThreadName))
      _exit(4);
  });
  TransportSettings settings;
  settings.ca_file = ca;
  settings.direct = true;
  SetTransportSettings(settings);
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::unique_ptr<HttpRequest>> requests;
  for (int i = 0; i < kExitRequests; ++i) {
    requests.push_back(std::make_unique<HttpRequest>());
    requests.back()->setOnResponse([&](int, const Headers&, const std::string&) {
      pthread_setname_np(pthread_self(), kEndingThreadName);
      (void)&t_slow_end;
      answered.fetch_add(1);
    });
    requests.back()->setOnError([&](int, const std::string&) { failed.fetch_add(1); });
    requests.back()->open("POST", url, "{}");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answered.load() + failed.load() < kExitRequests && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (answered.load() != kExitRequests)
    _exit(3);
  exit(0);
}

// A process that exits right after its transfers' handlers ran ends
// cleanly: its exit waits for the transfers and joins their threads, also
// a thread that still ends, before OpenSSL's exit clean-up frees the lock
// each thread takes as it ends. Left running, a thread took that lock
// during the clean-up (ThreadSanitizer reported its unlock against the
// free, a process exiting as a log upload ended).
TEST_F(HttpRequestTest, ExitRightAfterTheTransfersEndedIsClean) {
  server_->Script(0, "/bye", {{200, "{}"}});
  const std::vector<std::string> env = vela::testing::EnvironmentWith(
      {std::string(kExitUrlEnv) + "=" + Url(0, "https", "/bye"), std::string(kExitCaEnv) + "=" + pki_.ca_file()});
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::string why;
    EXPECT_EQ(vela::testing::RunThisProgram("HttpRequestExitChild.*", env, &why), 0)
        << why << " (3: a transfer failed; 4: a transfer thread outlived the exit)";
  }
  EXPECT_EQ(server_->Requests("/bye").size(), static_cast<size_t>(3 * kExitRequests));
}

}  // namespace
}  // namespace tinyhttp
