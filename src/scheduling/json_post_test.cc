/*
 * Runs the JSON posting functions against a local HTTPS server that answers from a script and
 * records what reached it, so a test can check both the reported outcome and the request on the
 * wire. The fixture sets up the server's certificate, makes the client trust the issuing authority
 * and shortens the retry waits to a tenth. Asynchronous results arrive on other threads and land
 * in an Outcome, which the test waits on before it reads any field. Teardown first waits for the
 * posting threads to end, and only then takes away the server and the transport settings they may
 * still be using.
 */
#include "src/scheduling/json_post.h"

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log_producer/tinyhttp/http_request.h"
#include "src/scheduling/gslb_client_test_util.h"
#include "testing/https_server/test_server.h"

namespace vela::rtc {
namespace {

using vela::testing::HttpsTestServer;
using vela::testing::RecordedRequest;
using vela::testing::ScriptedResponse;
using vela::testing::TestPki;
using testing_util::ClosedPort;

// One outcome of an asynchronous post, waited for.
struct Outcome {
  // Guards the fields below while a callback writes them from another thread.
  std::mutex mutex;
  std::condition_variable cv;
  // Doubles as the condition of Wait, so a callback that ran before the wait began is not missed.
  int calls = 0;
  bool success = false;
  int code = 0;
  std::string text;
  // Taken inside the callback, so it is the moment of the report and not the later moment at which
  // the test thread woke up.
  std::chrono::steady_clock::time_point at;

  // Both callbacks of a post are made from one Outcome, and `is_success` records which of them
  // ran. The lambda keeps a plain pointer to this object, so the Outcome must outlive the post.
  JsonPostCallback Callback(bool is_success) {
    return [this, is_success](int c, const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      success = is_success;
      code = c;
      text = t;
      at = std::chrono::steady_clock::now();
      // Notified with the lock still held: the waiting test cannot return from Wait and destroy
      // this Outcome while notify_all is still using the condition variable.
      cv.notify_all();
    };
  }
  // False when the time runs out. The default of 20 s is longer than the client's own 15 s
  // time-out, so a request that times out still gets to report.
  bool Wait(int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return calls > 0; });
  }
};

class JsonPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    // Issued under the name "svc", by which the listener below refers to it; the leaf must exist
    // before the server starts.
    ASSERT_TRUE(pki_.MakeLeaf("svc", {}, {"127.0.0.1"}));
    HttpsTestServer::Options options;
    options.listeners = {{"svc"}};
    server_ = HttpsTestServer::Start(pki_, options);
    ASSERT_TRUE(server_);
    tinyhttp::TransportSettings transport;
    // Without the test authority the client would have no reason to accept the server's
    // certificate.
    transport.ca_file = pki_.ca_file();
    transport.direct = true;
    tinyhttp::SetTransportSettings(transport);
    // A delay of 1 s becomes 100 ms and one of 2 s becomes 200 ms; the time bounds in the retry
    // tests are worked out from this factor.
    SetJsonPostWaitScaleForTesting(0.1);
  }
  void TearDown() override {
    // Up to 200 rounds of 25 ms, so 5 s at most, for threads that can outlive the callback they
    // made.
    for (int i = 0; i < 200 && JsonPostThreads() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(JsonPostThreads(), 0);
    // Restored only after the threads have ended, so that no retry still under way picks up
    // full-length waits.
    SetJsonPostWaitScaleForTesting(1.0);
    server_.reset();
    tinyhttp::SetTransportSettings(tinyhttp::TransportSettings());
  }
  // Index 0 is the only listener the fixture configures.
  std::string Url(const std::string& path) { return "https://" + server_->address(0) + path; }

  TestPki pki_;
  std::unique_ptr<HttpsTestServer> server_;
};

// Covers the three ways a status is handled: 200 succeeds with the body, another 2xx fails with
// the prefixed text, and the rest fail with the bare body.
TEST_F(JsonPostTest, AsyncOutcomeByStatus) {
  struct Case {
    int status;
    bool success;
    std::string text;
  } cases[] = {
      {200, true, "{\"ok\":1}"},
      {204, false, "server returns error. body="},  // 204 carries no body
      {201, false, "server returns error. body={\"ok\":1}"},
      {500, false, "{\"ok\":1}"},
      {404, false, "{\"ok\":1}"},
  };
  for (const Case& c : cases) {
    // Starts each case afresh, so the count of one request below belongs to this status alone.
    ASSERT_TRUE(server_->Clear());
    ScriptedResponse response;
    response.status = c.status;
    response.body = c.status == 204 ? "" : "{\"ok\":1}";
    ASSERT_TRUE(server_->Script(0, "/post", {response}));
    Outcome outcome;
    PostJsonAsync(Url("/post"), "{\"a\":\"b\"}", "", outcome.Callback(true), outcome.Callback(false));
    ASSERT_TRUE(outcome.Wait()) << c.status;
    EXPECT_EQ(outcome.success, c.success) << c.status;
    EXPECT_EQ(outcome.code, c.status);
    EXPECT_EQ(outcome.text, c.text) << c.status;
    auto requests = server_->Requests("/post");
    // Exactly one request, for the failing statuses too: this form does not repeat.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "{\"a\":\"b\"}");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  }
}

// Sends the same request with an empty and a given authorization and looks at the recorded headers
// by position, since their order is part of what is checked.
TEST_F(JsonPostTest, AuthorizationFollowsContentTypeOnlyWhenGiven) {
  ASSERT_TRUE(server_->Script(0, "/post", {{200, "{}"}}));
  for (const std::string auth : {"", "token-1"}) {
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->Script(0, "/post", {{200, "{}"}}));
    std::string answer;
    int code = 0;
    std::string error;
    EXPECT_TRUE(PostJsonSync(Url("/post"), "{}", auth, &answer, &code, &error));
    EXPECT_EQ(code, 200);
    EXPECT_EQ(answer, "{}");
    auto requests = server_->Requests("/post");
    ASSERT_EQ(requests.size(), 1u);
    // -1 stands for a header that was not found.
    int content_type = -1;
    int authorization = -1;
    for (size_t i = 0; i < requests[0].headers.size(); ++i) {
      // Header names are compared without regard to case, as HTTP treats them.
      if (strcasecmp(requests[0].headers[i].first.c_str(), "Content-Type") == 0)
        content_type = static_cast<int>(i);
      if (strcasecmp(requests[0].headers[i].first.c_str(), "Authorization") == 0)
        authorization = static_cast<int>(i);
    }
    ASSERT_GE(content_type, 0);
    if (auth.empty()) {
      EXPECT_EQ(authorization, -1);
    } else {
      // An assertion that ends the test, because the next line uses `authorization` as an index.
      ASSERT_GT(authorization, content_type);
      EXPECT_EQ(requests[0].headers[authorization].second, auth);
    }
  }
}

TEST_F(JsonPostTest, UnreachableServerFailsWithTheErrorNumber) {
  // Nothing listens on this port, so the connection is refused before any HTTP exchange.
  const std::string url = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/post";
  // Recognisable starting values: "kept" must survive the failure, while -7 must be overwritten.
  std::string answer = "kept";
  int code = -7;
  std::string error;
  EXPECT_FALSE(PostJsonSync(url, "{}", "", &answer, &code, &error));
  EXPECT_EQ(code, ECONNREFUSED);
  EXPECT_EQ(answer, "kept");

  Outcome outcome;
  PostJsonAsync(url, "{}", "", outcome.Callback(true), outcome.Callback(false));
  ASSERT_TRUE(outcome.Wait());
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.code, ECONNREFUSED);

  // A status other than 200 fails the synchronous form with the prefixed text.
  ASSERT_TRUE(server_->Script(0, "/post", {{503, "busy"}}));
  EXPECT_FALSE(PostJsonSync(Url("/post"), "{}", "", &answer, &code, &error));
  EXPECT_EQ(code, 503);
  // An error status arrives through the error handler: its body is the
  // error text, the answer stays as it was.
  EXPECT_EQ(answer, "kept");
  EXPECT_EQ(error, "busy");
}

TEST_F(JsonPostTest, RetryRepeatsOnlyWhileBlockedAndWaitsAfterEachBlockedAnswer) {
  {
    ASSERT_TRUE(server_->Clear());
    // This one scripted answer serves all three attempts.
    ASSERT_TRUE(server_->Script(0, "/retry", {vela::testing::BlockedByServiceResponse()}));
    Outcome outcome;
    // Three attempts but two delays: 100 ms after the first answer, 200 ms after the second, and
    // no wait after the third.
    PostJsonWithRetryAsync(Url("/retry"), "{}", "tok", 3, {1, 2}, outcome.Callback(true), outcome.Callback(false));
    ASSERT_TRUE(outcome.Wait());
    auto requests = server_->Requests("/retry");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_GE(requests[1].arrival_ms - requests[0].arrival_ms, 100);
    EXPECT_GE(requests[2].arrival_ms - requests[1].arrival_ms, 200);
    // The upper bound shows that the scale is applied, as an unscaled second delay would take 2000
    // ms.
    EXPECT_LT(requests[2].arrival_ms - requests[1].arrival_ms, 1000);
    // A blocked answer is still a 200: the success callback with it.
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.code, 200);
    EXPECT_NE(outcome.text.find("CLIENT_ERROR_BLOCK_BY_SERVICE"), std::string::npos);
    EXPECT_EQ(requests[2].Header("Authorization"), "tok");
  }
}

TEST_F(JsonPostTest, RetryWaitsAfterTheLastBlockedAttemptWhenADelayIsGiven) {
  // Time from the third answer to the report, with and without a third delay.
  auto measure = [&](std::vector<int32_t> delays) {
    // EXPECT and not ASSERT here, because ASSERT returns without a value and this lambda returns
    // the time measured.
    EXPECT_TRUE(server_->Clear());
    EXPECT_TRUE(server_->Script(0, "/retry", {vela::testing::BlockedByServiceResponse()}));
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    PostJsonWithRetryAsync(Url("/retry"), "{}", "", 3, delays, outcome.Callback(true), outcome.Callback(false));
    EXPECT_TRUE(outcome.Wait());
    return std::chrono::duration_cast<std::chrono::milliseconds>(outcome.at - start).count();
  };
  const int64_t without = measure({1, 2});
  const int64_t with = measure({1, 2, 5});
  // The third delay of 5 s adds 500 ms after scaling; asking for 400 leaves room for the two runs
  // to differ a little in speed.
  EXPECT_GE(with - without, 400) << without << " " << with;
}

// Each answer lacks the exact blocking code in a place where it counts: another code, no JSON, the
// wrong letter case, or the body of an error status.
TEST_F(JsonPostTest, RetryStopsAfterAnAnswerThatDoesNotBlock) {
  struct Case {
    ScriptedResponse response;
    bool success;
  } cases[] = {
      {{200, "{\"code\":\"OTHER\"}"}, true},
      {{200, "not json"}, true},
      {{200, "{\"code\":\"client_error_block_by_service\"}"}, true},
      {{500, "{\"code\":\"CLIENT_ERROR_BLOCK_BY_SERVICE\"}"}, false},  // an error answer's body is no answer
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->Script(0, "/retry", {c.response}));
    Outcome outcome;
    // Four attempts are allowed, so a single recorded request shows that the answer ended the loop
    // and not the limit.
    PostJsonWithRetryAsync(Url("/retry"), "{}", "", 4, {1, 1, 1}, outcome.Callback(true), outcome.Callback(false));
    ASSERT_TRUE(outcome.Wait());
    EXPECT_EQ(server_->Requests("/retry").size(), 1u) << c.response.body;
    EXPECT_EQ(outcome.success, c.success) << c.response.body;
    EXPECT_EQ(outcome.code, c.response.status);
  }
}

TEST_F(JsonPostTest, RetryWithoutAttemptsSendsNothing) {
  // A good answer is scripted, so a request sent by mistake would show up as a success and in the
  // record.
  ASSERT_TRUE(server_->Script(0, "/retry", {{200, "{}"}}));
  Outcome outcome;
  PostJsonWithRetryAsync(Url("/retry"), "{}", "", 0, {1}, outcome.Callback(true), outcome.Callback(false));
  ASSERT_TRUE(outcome.Wait());
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.code, -1);
  EXPECT_EQ(outcome.text, "");
  EXPECT_TRUE(server_->Requests("/retry").empty());
}

// Only a string directly under the top-level object counts. A number, an array, an empty or
// cut-off text and a nested "code" all read as "", so callers need no separate error path.
TEST(JsonPostCodeTest, ParseErrorCode) {
  struct Case {
    const char* answer;
    const char* code;
  } cases[] = {
      {"{\"code\":\"CLIENT_ERROR_BLOCK_BY_SERVICE\"}", "CLIENT_ERROR_BLOCK_BY_SERVICE"},
      {"{\"code\":\"x\",\"other\":1}", "x"},
      {"{\"code\":7}", ""},
      {"[\"code\"]", ""},
      {"", ""},
      {"{\"code\":", ""},
      {"{\"inner\":{\"code\":\"x\"}}", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseErrorCode(c.answer), c.code) << c.answer;
}

}  // namespace
}  // namespace vela::rtc
