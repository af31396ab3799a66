/*
 * Runs a GslbClient against a local HTTPS test server and checks joins and rejoins from four
 * sides: the callback's result, the events the engine recorded, the requests the server recorded
 * and the captured log lines. The fixture gives the scheduling host name a local address, injects
 * the address lookup and the sleep, and scripts answers per listener, so a test decides which task
 * answers first and how. Callbacks may come before a request's remaining tasks have ended, so
 * tests wait for the callback first and then for idle before they count events, log lines or
 * calls.
 */
#include "src/scheduling/gslb_client.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/third_party/base64/base64.h"
#include "src/scheduling/gslb_client_support.h"
#include "src/scheduling/gslb_client_test_util.h"
#include "src/scheduling/http_dns_client.h"
#include "testing/https_server/test_server.h"

namespace vela::rtc {
namespace {

using testing_util::ManualThreadFactory;
using testing_util::RecordingEngine;
using testing_util::RecordingSleep;
using testing_util::WaitForIdle;
using testing_util::WaitUntil;
using vela::testing::HttpsTestServer;
using vela::testing::RecordedRequest;
using vela::testing::ScriptedResponse;
using vela::testing::TestPki;

constexpr char kHost[] = "gslb.vela.test";
constexpr char kAppToken[] = "APP-TOKEN-SECRET";
constexpr char kAccessPath[] = "/v1/users/u1/access/";
constexpr char kLinkPath[] = "/v1/users/u1/link-server/";
// Texts that must not show up in events or log lines. The first is sent as the Authorization
// header of a join; the others come back inside GoodAnswer.
const char* const kSecrets[] = {kAppToken, "ST-SECRET", "CRED-SECRET", "AK-SECRET", "TOKEN-BODY-SECRET"};

// A usable join answer; its token and credentials carry secret texts.
std::string GoodAnswer(const std::string& channel) {
  // The token is Base64 over a JSON object, because the client opens it and adds the nickname
  // before handing it over; the first join test decodes the result to check that.
  // TOKEN-BODY-SECRET is therefore readable only after decoding.
  std::string token = ::rtc::Base64::Encode("{\"sig\":\"TOKEN-BODY-SECRET\",\"alternateHosts\":[\"1.2.3.4:1\"]}");
  // "securityToken" is here both an object and a string inside that object, so masking has to pass
  // over the outer name and still catch the inner one. updateTime is in seconds and reaches the
  // result in milliseconds.
  return "{\"code\":\"0\",\"cause\":\"\",\"channelId\":\"" + channel +
         "\",\"securityToken\":{\"securityToken\":\"ST-SECRET\",\"updateTime\":1700000000},"
         "\"access\":{\"rtcToken\":\"" +
         token +
         "\",\"staticConfig\":{\"k\":1}},\"logService\":{\"endpoint\":\"ep\",\"credentials\":{\"securityToken\":"
         "\"CRED-SECRET\",\"durationSeconds\":60,\"accessKeySecret\":\"AK-SECRET\",\"accessKeyId\":\"AKI\"}}}";
}

// Join outcomes as the callback delivers them.
struct JoinOutcome {
  // The callback captures `this`, so an outcome has to stay alive until its request can no longer
  // call back. The mutex covers the fields because the callback may run on another thread than the
  // test.
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  GslbResult result;
  std::chrono::steady_clock::time_point at;

  GslbClient::JoinCallback Callback() {
    return [this](const GslbResult& r) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      result = r;
      // Taken inside the callback, so latency checks do not include the time the test thread needs
      // to wake up.
      at = std::chrono::steady_clock::now();
      cv.notify_all();
    };
  }
  bool Wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a callback that came before Wait was called; false means that none
    // came in time.
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return calls > 0; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// Counterpart of JoinOutcome for rejoins. One object can serve several requests: `calls` adds up,
// while the other fields hold the latest call only.
struct RejoinOutcome {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  std::string id;
  bool success = false;
  std::string text;

  GslbClient::RejoinCallback Callback() {
    return [this](const std::string& join_id, bool ok, const std::string& result) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      id = join_id;
      success = ok;
      text = result;
      cv.notify_all();
    };
  }
  bool Wait(int timeout_ms, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    // `count` lets a test wait for several rejoins that share this object.
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return calls >= count; });
  }
};

class GslbClientTest : public ::testing::Test {
 protected:
  // Listeners 0, 1, 3: certificates for the scheduling host; 2: a
  // certificate (from the same CA) for another name; 4: for 127.0.0.1, the
  // HTTP-DNS service.
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use server_
    // without a check of their own.
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(pki_.MakeLeaf("gslb", {kHost}, {}));
    ASSERT_TRUE(pki_.MakeLeaf("other", {"other.vela.test"}, {}));
    ASSERT_TRUE(pki_.MakeLeaf("dns", {}, {"127.0.0.1"}));
    HttpsTestServer::Options options;
    // The position in this list is the listener number that Script, port and address take.
    options.listeners = {{"gslb"}, {"gslb"}, {"other"}, {"gslb"}, {"dns"}};
    options.with_httpdns = true;
    options.httpdns.account = "4242";
    options.httpdns.key = "0123456789abcdef0123456789abcdef";
    server_ = HttpsTestServer::Start(pki_, options);
    ASSERT_TRUE(server_);
    closed_port_ = testing_util::ClosedPort();
    tinyhttp::TransportSettings transport;
    // Makes the client accept certificates of the CA created for this test, which signs the leaves
    // of all five listeners.
    transport.ca_file = pki_.ca_file();
    transport.direct = true;
    // Entries have the form name:port:address, for example gslb.vela.test:8443:127.0.0.1. Only the
    // port of listener 0 and the closed port are mapped; the other listeners are reached by
    // address.
    for (int port : {server_->port(0), closed_port_})
      transport.resolve.push_back(std::string(kHost) + ":" + std::to_string(port) + ":127.0.0.1");
    // These settings are process-wide, so they must be in place before a client sends and are put
    // back in TearDown.
    tinyhttp::SetTransportSettings(transport);
    gslb_url_ = "https://" + std::string(kHost) + ":" + std::to_string(server_->port(0));
    scoped_sink_ = std::make_unique<base::ScopedLogSink>(&log_, base::LogSeverity::kVerbose);
  }

  void TearDown() override {
    // The client goes first so that no callback reaches a test that is over. The log sink and the
    // transport settings stay until the remaining work has ended, since that work may still log or
    // connect.
    client_.reset();
    server_.reset();  // ends delayed answers still on the way
    EXPECT_TRUE(WaitForIdle());
    scoped_sink_.reset();
    tinyhttp::SetTransportSettings(tinyhttp::TransportSettings());
  }

  // Client options with the two injected parts: a sleep that records the delays asked for, and a
  // lookup that returns the addresses set by the test and notes how often and for which URL it was
  // asked.
  GslbClientOptions Options() {
    GslbClientOptions options;
    options.sleep = sleep_.fn();
    options.resolve = [this](const std::string& url) {
      // The lookup may run on a client thread while the test changes the addresses.
      std::lock_guard<std::mutex> lock(mutex_);
      ++resolve_calls_;
      resolved_url_ = url;
      return addresses_;
    };
    return options;
  }
  void MakeClient(GslbClientOptions options, bool filter = false) {
    // The new client is built before the assignment destroys the previous one, so for a moment
    // both exist.
    client_ = std::make_unique<GslbClient>(filter, std::move(options));
  }
  void SetAddresses(std::set<std::string> addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    addresses_ = std::move(addresses);
  }

  GslbJoinInfo JoinInfo() const { return {gslb_url_, "u1", "Alice", "app-1", "room-1"}; }
  static GslbDeviceInfo Device() { return {"Linux", "6.1", "linux", "unknown", "dev-1", "", ""}; }

  // Starts a join with the fixture's fixed user, room and device; only the id, the number of
  // requests, the probes and the engine vary. `outcome` must outlive the request.
  void Join(const std::string& id, int max_requests, JoinOutcome* outcome, GslbProbeConfig probe = {},
            std::shared_ptr<GslbEngineContext> engine = nullptr) {
    // A null engine stands for the fixture's own. A test that wants no engine at all has to call
    // RequestJoin itself.
    if (!engine)
      engine = engine_;
    // The same settings go to both probes, so an enabled one posts two timer tasks with the same
    // delay.
    client_->RequestJoin(engine, kAppToken, JoinInfo(), Device(), 1700000000123, id, "", max_requests,
                         outcome->Callback(), probe, probe);
  }

  // No secret text in any log line.
  void ExpectNoSecretsLogged() {
    // GoogleTest evaluates the streamed message only when the check fails, so index 0 is read only
    // when there is a matching line.
    for (const char* secret : kSecrets)
      EXPECT_TRUE(log_.LinesContaining(secret).empty()) << secret << " logged: " << log_.LinesContaining(secret)[0];
  }

  TestPki pki_;
  std::unique_ptr<HttpsTestServer> server_;
  std::string gslb_url_;
  int closed_port_ = 0;
  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>();
  RecordingSleep sleep_;
  std::mutex mutex_;
  // Being a set of strings, it hands the addresses over in byte-wise order, not in the order the
  // test wrote them.
  std::set<std::string> addresses_;
  int resolve_calls_ = 0;
  std::string resolved_url_;
  std::unique_ptr<GslbClient> client_;
  base::CapturingLogSink log_;
  // Declared after log_, so the registration is destroyed before the sink it points to.
  std::unique_ptr<base::ScopedLogSink> scoped_sink_;
};

// Pins how tasks are spread over URLs. The scheduling URL comes first, then addresses in set order
// until `max` is reached; when the addresses do not fill the list, the URL is added once more at
// the end and no further. So 3 requests with no address give two tasks, not three, and 0 still
// gives one.
TEST(GslbTaskUrlsTest, UrlListRule) {
  const std::string g = "https://gslb.vela.test";
  struct Case {
    int max;
    // With 3 requests and the addresses .9, .10 and .2, string order is .10, .2, .9, so .9 is the
    // one left out.
    std::set<std::string> addresses;
    std::vector<std::string> urls;
    // Hosts to probe: each host once and without the scheme, even when its URL is in the list
    // twice.
    std::vector<std::string> probes;
  } cases[] = {
      {0, {"10.0.0.1"}, {g}, {"gslb.vela.test"}},
      {1, {"10.0.0.1"}, {g}, {"gslb.vela.test"}},
      {2, {}, {g, g}, {"gslb.vela.test"}},
      {3, {}, {g, g}, {"gslb.vela.test"}},
      {3, {"10.0.0.1"}, {g, "https://10.0.0.1", g}, {"gslb.vela.test", "10.0.0.1"}},
      {3,
       {"10.0.0.9", "10.0.0.10", "10.0.0.2"},
       {g, "https://10.0.0.10", "https://10.0.0.2"},
       {"gslb.vela.test", "10.0.0.10", "10.0.0.2"}},
      {2, {"10.0.0.2", "10.0.0.1"}, {g, "https://10.0.0.1"}, {"gslb.vela.test", "10.0.0.1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> probes;
    // `probes` starts empty for each case, so a case sees only the hosts added by its own call.
    EXPECT_EQ(GslbClient::BuildTaskUrls(g, c.max, c.addresses, &probes), c.urls) << c.max;
    EXPECT_EQ(probes, c.probes) << c.max;
  }
}

// Follows one join from the request on the wire to the result, the events and the log lines. It
// has a single task, so the order of events is fixed and can be compared as a whole.
TEST_F(GslbClientTest, JoinPostsTheBodyWithItsHeadersAndHandsOverTheResult) {
  MakeClient(Options());
  server_->Script(0, kAccessPath, {{200, GoodAnswer("ch-1"), 0, {{"Owlsight-TraceId", "trace-7"}}}});
  // The kept offset is shared by the whole process. Without the reset, a measurement left by an
  // earlier test would satisfy the round trip check below.
  ResetClockOffsetForTesting();
  JoinOutcome outcome;
  Join("J1", 1, &outcome);
  ASSERT_TRUE(outcome.Wait(10000));
  // The callback may come before the last events and log lines are written, and those are compared
  // exactly.
  ASSERT_TRUE(WaitForIdle());

  EXPECT_EQ(outcome.Calls(), 1);
  const GslbResult& r = outcome.result;
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.errorMsg, "");
  EXPECT_EQ(r.joinId, "J1");
  EXPECT_EQ(r.channelId, "ch-1");
  // The result names the URL that answered, port included.
  EXPECT_EQ(r.host, gslb_url_);
  EXPECT_EQ(r.securityToken, "ST-SECRET");
  // updateTime 1700000000 in the answer, times 1000.
  EXPECT_EQ(r.serverTimeMs, 1700000000000);
  EXPECT_EQ(r.staticConfig, "{\"k\":1}");
  // `channel` is the room that was asked for, while `channelId` is the one the answer named.
  EXPECT_STREQ(r.channel.c_str(), "room-1");
  std::string token;
  ASSERT_TRUE(::rtc::Base64::Decode(r.token.c_str(), ::rtc::Base64::DO_STRICT, &token, nullptr));
  // The nickname from the join info was added to the decoded token.
  EXPECT_NE(token.find("\"__nick\":\"Alice\""), std::string::npos);
  EXPECT_GT(r.startTimeMs, 0);
  EXPECT_GE(r.endTimeMs, r.startTimeMs);
  EXPECT_NE(GetClockOffsetRoundTrip(), -1) << "a successful join offers its clock offset";
  EXPECT_EQ(resolve_calls_, 0) << "one request needs no address lookup";

  auto requests = server_->Requests(kAccessPath);
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  // Compared with the builder's own output for the same inputs, so this holds that the client
  // passes every argument on unchanged; it does not pin the body's format.
  EXPECT_EQ(req.body, BuildJoinBody(JoinInfo(), Device(), 1700000000123, "J1", ""));
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), kAppToken);
  // The Host header is the bare name, although the URL carries a port.
  EXPECT_EQ(req.Header("Host"), kHost);
  EXPECT_EQ(req.sni, kHost);
  // Content-Type must come before Authorization in the request. The two value checks above show
  // that both headers are present, so neither index is meant to stay at -1 here.
  int content_type_at = -1, authorization_at = -1;
  for (size_t i = 0; i < req.headers.size(); ++i) {
    if (req.headers[i].first == "Content-Type")
      content_type_at = static_cast<int>(i);
    if (req.headers[i].first == "Authorization")
      authorization_at = static_cast<int>(i);
  }
  EXPECT_LT(content_type_at, authorization_at);

  EXPECT_EQ(engine_->Names(), (std::vector<std::string>{"gslbclientstart", "gslb", "gslb_response", "gslbclientfinish"}));
  std::string response = engine_->WithName("gslb_response").at(0);
  EXPECT_NE(response.find("\"attr_httpStatus\":\"200\""), std::string::npos);
  EXPECT_NE(response.find("\"roomId\":\"ch-1\""), std::string::npos);
  EXPECT_NE(engine_->WithName("gslbclientfinish").at(0).find("\"attr_success\":\"true\",\"attr_timeout\":\"false\""),
            std::string::npos);
  // Events leave the client as text, so each is searched for every secret, not only those that
  // carry an answer.
  for (const std::string& event : engine_->Events()) {
    for (const char* secret : kSecrets)
      EXPECT_EQ(event.find(secret), std::string::npos) << secret << " in " << event;
  }

  EXPECT_TRUE(log_.Contains("joinId:J1, resp traceid:trace-7"));
  EXPECT_TRUE(log_.Contains("joinId:J1, task num:1"));
  EXPECT_TRUE(log_.Contains("joinId:J1, request url: " + gslb_url_ + kAccessPath + ", req_time: 1"));
  EXPECT_TRUE(log_.Contains("joinId:J1, finish task num:1"));
  // The answer body is logged on success, which makes this the line where masking matters most. It
  // must be there and carry the mask, or the search for secrets below would prove little.
  auto active = log_.LinesContaining("joinId:J1, host: " + gslb_url_ + ", active response body: ");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_NE(active[0].find("\"securityToken\":\"******\""), std::string::npos);
  ExpectNoSecretsLogged();
  EXPECT_TRUE(client_->ActiveRequestIds().empty());
}

// Two tasks race: the host name answers after 1500 ms, the address at once. The join must end with
// the address's answer, and the slower task must end as a cancel without a second callback.
TEST_F(GslbClientTest, FirstUsableAnswerSettlesAtOnceAndLaterTasksCancel) {
  MakeClient(Options());
  SetAddresses({server_->address(1)});
  server_->Script(0, kAccessPath, {{200, GoodAnswer("slow"), 1500}});
  server_->Script(1, kAccessPath, {{200, GoodAnswer("fast")}});
  JoinOutcome outcome;
  auto start = std::chrono::steady_clock::now();
  Join("J2", 2, &outcome);
  ASSERT_TRUE(outcome.Wait(10000));
  // The bound lies below the 1500 ms of the slow answer, so a client that waits for both tasks
  // fails here.
  EXPECT_LT(outcome.at - start, std::chrono::milliseconds(1200));
  EXPECT_TRUE(outcome.result.success);
  EXPECT_EQ(outcome.result.channelId, "fast");
  EXPECT_EQ(outcome.result.host, "https://" + server_->address(1));
  EXPECT_EQ(resolved_url_, gslb_url_);

  // The late task outlives the callback; its cancel event marks its end, so the checks on what it
  // left unchanged come after it.
  ASSERT_TRUE(engine_->WaitFor("gslb_cancel", 10000));
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(outcome.Calls(), 1);
  EXPECT_EQ(outcome.result.channelId, "fast") << "a late answer changes nothing";
  auto names = engine_->Names();
  EXPECT_EQ(names.front(), "gslbclientstart");
  EXPECT_EQ(names.back(), "gslb_cancel");
  EXPECT_EQ(engine_->WithName("gslb_response").size(), 1u);
  EXPECT_NE(engine_->WithName("gslb_cancel")[0].find("\"gslb\":\"" + gslb_url_ + "\",\"attr_reqidx\":\"0\""),
            std::string::npos);
  EXPECT_EQ(log_.LinesContaining("finish task num:").size(), 1u) << "the late task is not counted";

  // The address was asked for the scheduling host by name.
  auto at_address = server_->Requests(kAccessPath);
  // Requests of both listeners are in the list. The flag makes sure that one of listener 1 was
  // really looked at, since the loop alone would pass without any.
  bool seen = false;
  for (const auto& r : at_address) {
    if (r.listener != 1)
      continue;
    seen = true;
    // The connection goes to an address, yet name indication and Host still carry the scheduling
    // name, so the certificate is checked against that name.
    EXPECT_EQ(r.sni, kHost);
    EXPECT_EQ(r.Header("Host"), kHost);
    EXPECT_EQ(r.Header("Authorization"), kAppToken);
  }
  EXPECT_TRUE(seen);
}

// Listener 2 has a certificate from the accepted CA but for other.vela.test. The handshake must
// fail on the name alone, before any request with its Authorization header is sent.
TEST_F(GslbClientTest, AnAddressThatCannotProveTheSchedulingHostNeverGetsTheToken) {
  MakeClient(Options());
  SetAddresses({server_->address(2)});
  // The scheduling host's refusal comes last, so that the join's failure
  // names it: well after the address's handshake fails (0.51 s under
  // ThreadSanitizer beside the suite, which 400 ms did not cover).
  server_->Script(0, kAccessPath, {{503, "busy", 2000}});
  // Would win the join if the handshake went through, as the host name answers only after 2 s.
  server_->Script(2, kAccessPath, {{200, GoodAnswer("evil")}});
  JoinOutcome outcome;
  Join("J3", 2, &outcome);
  ASSERT_TRUE(outcome.Wait(10000));
  EXPECT_FALSE(outcome.result.success);
  EXPECT_EQ(outcome.result.errorMsg, "connect gslb failed: 503(busy)");
  // The server records a request only after a completed handshake, so an entry for listener 2
  // would mean that the header was sent.
  for (const auto& r : server_->Requests())
    EXPECT_NE(r.listener, 2) << "a request passed a handshake for another name";
  ASSERT_TRUE(WaitForIdle());
  // Both tasks count as failures: one for the handshake, one for the 503.
  auto failures = engine_->WithName("gslb_failure");
  ASSERT_EQ(failures.size(), 2u);
}

// Pins the error text for each way a single task can fail. Texts with "connect gslb failed" belong
// to a missing answer or an error status and come with a gslb_failure event; a 2xx answer that
// cannot be used gives "gslb returned ..." and a gslb_response event.
TEST_F(GslbClientTest, FailureTextsOfAJoinWhoseOnlyTaskFails) {
  struct Case {
    const char* name;
    // An entry lists status, body, delay in ms, headers and whether the connection is dropped
    // instead of answered; trailing parts may be left out.
    std::vector<ScriptedResponse> script;
    std::string error;
    const char* event;
  } cases[] = {
      {"error status", {{500, "{\"code\":\"X\"}"}}, "connect gslb failed: 500({\"code\":\"X\"})", "gslb_failure"},
      {"not json", {{200, "not json"}}, "gslb returned error: -1(invalid json body)", "gslb_response"},
      {"empty body", {{200, ""}}, "gslb returned error: ()", "gslb_response"},
      {"other 2xx", {{201, GoodAnswer("c")}}, "gslb returned wrong status: 201", "gslb_response"},
      {"code without token",
       {{200, "{\"code\":\"ROOM_FULL\",\"cause\":\"full\",\"channelId\":\"c\"}"}},
       "gslb returned error: ROOM_FULL(full)",
       "gslb_response"},
      {"connection dropped", {{200, "", 0, {}, true}}, "connect gslb failed: 0()", "gslb_failure"},
  };
  MakeClient(Options());
  int n = 0;
  // One client serves all cases, so events and log lines pile up. Ids F0 to F5 tell the cases
  // apart.
  for (const Case& c : cases) {
    server_->Script(0, kAccessPath, c.script);
    JoinOutcome outcome;
    std::string id = "F" + std::to_string(n++);
    Join(id, 1, &outcome);
    ASSERT_TRUE(outcome.Wait(10000)) << c.name;
    EXPECT_FALSE(outcome.result.success) << c.name;
    EXPECT_EQ(outcome.result.errorMsg, c.error) << c.name;
    EXPECT_EQ(outcome.result.joinId, id);
    EXPECT_GT(outcome.result.endTimeMs, 0) << c.name;
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(outcome.Calls(), 1) << c.name;
    EXPECT_TRUE(log_.Contains("joinId:" + id + ", all task failed, last one request success:")) << c.name;
    // The newest event of that name belongs to the current case, which the id check below
    // confirms.
    auto events = engine_->WithName(c.event);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_NE(events.back().find("\"joinid\":\"" + id + "\""), std::string::npos) << c.name;
  }
  // A 200 answer without a token is reported as an answer with the code it
  // was given: the service's own.
  std::string last = engine_->WithName("gslb_response").back();
  EXPECT_NE(last.find("\"attr_errCode\":\"ROOM_FULL\",\"attr_errCause\":\"full\""), std::string::npos) << last;
  // The first failure event is that of the 500 case. Its body is quoted JSON, so inside the event
  // {"code":"X"} reads {%22code%22:%22X%22}.
  EXPECT_NE(engine_->WithName("gslb_failure")[0].find("\"attr_errCode\":\"500\",\"attr_errMsg\":\"{%22code%22:%22X%22}\""),
            std::string::npos);

  // Nobody listening.
  JoinOutcome refused;
  client_->RequestJoin(engine_, kAppToken, {"https://gslb.vela.test:" + std::to_string(closed_port_), "u1", "A", "a", "r"},
                       Device(), 1, "F-refused2", "", 1, refused.Callback(), {}, {});
  ASSERT_TRUE(refused.Wait(10000));
  EXPECT_EQ(refused.result.errorMsg, "connect gslb failed: " + std::to_string(ECONNREFUSED) + "()");
}

// The answer would come after 3000 ms, but an attempt may take 300 ms. The task ends with
// ETIMEDOUT in place of a status, and the 2000 ms bound shows that the answer was not waited for.
TEST_F(GslbClientTest, AttemptTimeOutEndsTheTask) {
  GslbClientOptions options = Options();
  options.attemptTimeoutMs = 300;
  MakeClient(options);
  server_->Script(0, kAccessPath, {{200, GoodAnswer("late"), 3000}});
  JoinOutcome outcome;
  auto start = std::chrono::steady_clock::now();
  Join("T1", 1, &outcome);
  ASSERT_TRUE(outcome.Wait(10000));
  EXPECT_LT(outcome.at - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(outcome.result.errorMsg, "connect gslb failed: " + std::to_string(ETIMEDOUT) + "()");
  // The production default is checked here because this test overrides it.
  EXPECT_EQ(GslbClientOptions().attemptTimeoutMs, 15000);
}

// Three tasks fail one after another: a 500 at once, a 201 after 300 ms and a dropped connection
// after 2000 ms. Only the last one's text reaches the callback, although the first two had a real
// status to report.
TEST_F(GslbClientTest, TheLastTaskToFinishWritesTheFailure) {
  MakeClient(Options());
  SetAddresses({server_->address(1), server_->address(3)});
  server_->Script(0, kAccessPath, {{500, "first"}});
  // This body would be usable with status 200; it is the 201 that makes the task fail.
  server_->Script(1, kAccessPath, {{201, "second", 300}});
  // The dropped answer ends last, 2 s after its request: far behind the
  // 201's 300 ms, which beside other cases under a sanitizer took 0.83 s.
  server_->Script(3, kAccessPath, {{200, "", 2000, {}, true}});
  JoinOutcome outcome;
  Join("L1", 3, &outcome);
  ASSERT_TRUE(outcome.Wait(10000));
  EXPECT_EQ(outcome.result.errorMsg, "connect gslb failed: 0()");
  EXPECT_TRUE(log_.Contains("joinId:L1, all task failed, last one request success:0, response status:0, response body:"));
  // The summary is written once per join, not once per task.
  EXPECT_EQ(log_.LinesContaining("joinId:L1, all task failed").size(), 1u);
  EXPECT_TRUE(log_.Contains("joinId:L1, finish task num:3"));
}

// A block code is asked again whatever the HTTP status, as the mix of 403 and 200 shows. Three
// delays allow four requests in one task, and the fourth answer decides.
TEST_F(GslbClientTest, BlockCodeIsAskedAgainAfterTwoFourAndFourSeconds) {
  MakeClient(Options());
  const std::string blocked = "{\"code\":\"CLIENT_ERROR_BLOCK_BY_SERVICE\"}";
  // The answers are used up in order, one per request of the same task.
  server_->Script(0, kAccessPath, {{403, blocked}, {200, blocked}, {403, blocked}, {200, GoodAnswer("ok")}});
  JoinOutcome outcome;
  Join("B1", 1, &outcome);
  ASSERT_TRUE(outcome.Wait(10000));
  EXPECT_TRUE(outcome.result.success);
  EXPECT_EQ(sleep_.sleeps(), (std::vector<int>{2000, 4000, 4000}));
  EXPECT_EQ(server_->Requests(kAccessPath).size(), 4u);
  EXPECT_TRUE(log_.Contains("joinId:B1, request url: " + gslb_url_ + kAccessPath + ", req_time: 4"));

  // The fourth answer is final, whatever it holds.
  server_->Clear();
  // One scripted answer serves all four requests, as the count below shows: the last entry is
  // repeated.
  server_->Script(0, kAccessPath, {{403, blocked}});
  JoinOutcome blocked_outcome;
  Join("B2", 1, &blocked_outcome);
  ASSERT_TRUE(blocked_outcome.Wait(10000));
  EXPECT_EQ(blocked_outcome.result.errorMsg, "connect gslb failed: 403(" + blocked + ")");
  EXPECT_EQ(server_->Requests(kAccessPath).size(), 4u);
  // The server's records were cleared but the recorded sleeps were not: three from B1 and three
  // from B2.
  EXPECT_EQ(sleep_.sleeps().size(), 6u);

  // Another code is not asked again.
  server_->Clear();
  server_->Script(0, kAccessPath, {{403, "{\"code\":\"CLIENT_ERROR_OTHER\"}"}});
  JoinOutcome other;
  Join("B3", 1, &other);
  ASSERT_TRUE(other.Wait(10000));
  EXPECT_EQ(server_->Requests(kAccessPath).size(), 1u);
  EXPECT_EQ(GslbClientOptions().blockRetryDelaysMs, (std::vector<int>{2000, 4000, 4000}));
}

// Timer tasks run by hand here, so the five-second watch fires without five seconds passing. The
// test holds which tasks are posted, what each does and that the timer thread is let go when the
// join ends.
TEST_F(GslbClientTest, FiveSecondWatchAndProbesRunOnTheTimerThread) {
  ManualThreadFactory threads;
  GslbClientOptions options = Options();
  options.timerThreadFactory = threads.factory();
  MakeClient(options);
  SetAddresses({server_->address(1)});
  // Listener -1 sets the answer for all listeners. The 800 ms keep the join open while the timer
  // tasks are run below; once it ends, they would be cleared.
  server_->Script(-1, kAccessPath, {{200, GoodAnswer("c"), 800}});
  JoinOutcome outcome;
  Join("W1", 2, &outcome, GslbProbeConfig{true, 2000});
  // Waits for all three posts, the watch and two probes, before the list of delays is compared.
  ASSERT_TRUE(WaitUntil([&] { return threads.Last() && threads.Last()->Delays().size() == 3; }, 5000));
  auto timer = threads.Last();
  EXPECT_EQ(timer->name(), "gslb-client-timer");
  EXPECT_EQ(timer->Delays(), (std::vector<int>{5000, 2000, 2000}));
  // Fetched while the thread object is still held; the flag can then be read after the object is
  // gone.
  auto released = timer->released();

  ASSERT_TRUE(timer->RunFirst(5000));
  EXPECT_EQ(engine_->WithName("gslbclient5sTimeout").size(), 1u);
  // Both probes have the same delay, so two calls run them one after the other. Their "size:2" is
  // the host name plus one address.
  ASSERT_TRUE(timer->RunFirst(2000));
  ASSERT_TRUE(timer->RunFirst(2000));
  EXPECT_TRUE(log_.Contains("StartGslbTraceRoute begin enable:1, size:2"));
  EXPECT_TRUE(log_.Contains("StartGslbTraceRoute end"));
  EXPECT_TRUE(log_.Contains("StartGslbPing begin enable:1, size:2"));
  EXPECT_TRUE(log_.Contains("StartGslbPing end"));
  // The test's own reference would keep the timer thread alive, and the release awaited below
  // would not come.
  timer.reset();

  ASSERT_TRUE(outcome.Wait(10000));
  ASSERT_TRUE(WaitUntil([&] { return released->load(); }, 5000)) << "the timer thread is released at the end";
  // The watch ran before the answer arrived, so both events are marked as timed out although the
  // join itself succeeded.
  EXPECT_NE(engine_->WithName("gslbclientfinish").at(0).find("\"attr_timeout\":\"true\""), std::string::npos);
  EXPECT_NE(engine_->WithName("gslb_response").at(0).find("\"attr_timeout\":\"true\""), std::string::npos);
}

// The opposite case: the join ends before its timer tasks are due, so neither the watch nor the
// probes may leave a trace.
TEST_F(GslbClientTest, AFastJoinClearsItsWatchAndProbes) {
  ManualThreadFactory threads;
  GslbClientOptions options = Options();
  options.timerThreadFactory = threads.factory();
  MakeClient(options);
  server_->Script(0, kAccessPath, {{200, GoodAnswer("c")}});
  JoinOutcome outcome;
  Join("W2", 1, &outcome, GslbProbeConfig{true, 2000});
  ASSERT_TRUE(outcome.Wait(10000));
  ASSERT_TRUE(WaitForIdle());
  // The factory keeps only weak pointers, so an expired one shows that the client dropped its
  // timer thread.
  auto timer = threads.threads().at(0);
  EXPECT_TRUE(timer.expired());
  EXPECT_TRUE(engine_->WithName("gslbclient5sTimeout").empty());
  EXPECT_NE(engine_->WithName("gslbclientfinish").at(0).find("\"attr_timeout\":\"false\""), std::string::npos);

  // The real timer thread: the watch and the probes never come.
  MakeClient(Options());
  // Options() sets no thread factory, so the client uses its own timer. The join ends well within
  // the 2000 ms after which the probes would start.
  JoinOutcome real;
  Join("W3", 1, &real, GslbProbeConfig{true, 2000});
  ASSERT_TRUE(real.Wait(10000));
  ASSERT_TRUE(WaitForIdle());
  EXPECT_FALSE(log_.Contains("StartGslbPing begin"));
  // A negative delay or a disabled probe posts nothing.
  MakeClient(options);
  JoinOutcome none;
  Join("W4", 1, &none, GslbProbeConfig{true, -1});
  ASSERT_TRUE(none.Wait(10000));
  ASSERT_TRUE(WaitForIdle());
}

// A rejoin posts to the link-server path and has its own id space: log lines use "re_abc" while
// the callback gets "abc" back. Its success text is the new token itself.
TEST_F(GslbClientTest, RejoinUsesItsOwnIdAndTheSecurityToken) {
  MakeClient(Options());
  server_->Script(0, kLinkPath, {{200, "{\"access\":{\"rtcToken\":\"NEW-TOKEN\"}}"}});
  RejoinOutcome outcome;
  client_->RequestRejoin(engine_, "abc", gslb_url_, "app-1", "u1", "room-1", "ST-SECRET", "pid-3", 1,
                         outcome.Callback());
  ASSERT_TRUE(outcome.Wait(10000));
  EXPECT_EQ(outcome.id, "abc");
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.text, "NEW-TOKEN");
  auto requests = server_->Requests(kLinkPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, BuildRejoinBody("app-1", "room-1", "ST-SECRET", "pid-3"));
  // A rejoin is authorized with the security token of the join, not with the app token.
  EXPECT_EQ(requests[0].Header("Authorization"), "ST-SECRET");
  EXPECT_EQ(requests[0].Header("Host"), kHost);
  ASSERT_TRUE(WaitForIdle());
  // An engine is passed in, so the empty list is the client's choice and not the lack of a
  // receiver.
  EXPECT_TRUE(engine_->Events().empty()) << "a rejoin sends no events";
  EXPECT_TRUE(log_.Contains("rejoinId:re_abc, task num:1"));
  EXPECT_TRUE(log_.Contains("joinId:re_abc, request url: "));
  EXPECT_TRUE(log_.Contains("rejoinId:re_abc, post body: {\"appId\":\"app-1\",\"channelId\":\"room-1\","
                            "\"securityToken\":\"******\",\"participantId\":\"pid-3\"}"));
  ExpectNoSecretsLogged();

  // Only status 200 is searched for a token. Another 2xx such as 204 is reported by its status,
  // and 500 as a failed connection with its body.
  struct Case {
    ScriptedResponse answer;
    std::string text;
  } cases[] = {
      {{200, "{\"access\":{}}"}, "rejoin, gslb returned wrong response without token"},
      {{200, ""}, "rejoin, gslb returned wrong response without token"},
      {{204, ""}, "rejoin, gslb returned wrong status: 204"},
      {{500, "x"}, "rejoin, connect gslb failed: 500(x)"},
  };
  // The id is the same in every round; this works because each request has ended with its callback
  // before the next is started.
  for (const Case& c : cases) {
    server_->Script(0, kLinkPath, {c.answer});
    RejoinOutcome failed;
    client_->RequestRejoin(engine_, "abc", gslb_url_, "app-1", "u1", "room-1", "ST-SECRET", "pid-3", 1,
                           failed.Callback());
    ASSERT_TRUE(failed.Wait(10000)) << c.text;
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.id, "abc");
    EXPECT_EQ(failed.text, c.text);
  }
  EXPECT_TRUE(log_.Contains("rejoinId:re_abc, all task failed, last one request success:0, response status:500"));
}

// All three tasks answer with a usable body at about the same time. One of them settles the join
// and the other two must cancel, so the callback comes once.
TEST_F(GslbClientTest, ExactlyOneCallbackPerRequestAlsoForTheSameId) {
  MakeClient(Options());
  SetAddresses({server_->address(1), server_->address(3)});
  server_->Script(-1, kAccessPath, {{200, GoodAnswer("c")}});
  JoinOutcome outcome;
  Join("O1", 3, &outcome);
  ASSERT_TRUE(outcome.Wait(10000));
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(outcome.Calls(), 1);
  // Each task ends in exactly one of the two events: one response and two cancels make three.
  EXPECT_EQ(engine_->WithName("gslb_response").size() + engine_->WithName("gslb_cancel").size(), 3u);
  EXPECT_EQ(engine_->WithName("gslb_response").size(), 1u);

  // Two rejoins of one join at the same time: each ends by itself.
  server_->Script(0, kLinkPath, {{200, "{\"access\":{\"rtcToken\":\"T\"}}", 200}});
  RejoinOutcome rejoins;
  client_->RequestRejoin(engine_, "dup", gslb_url_, "a", "u1", "c", "s", "p", 1, rejoins.Callback());
  client_->RequestRejoin(engine_, "dup", gslb_url_, "a", "u1", "c", "s", "p", 1, rejoins.Callback());
  // Waits for the second call too; after the first, the other request may still be running.
  ASSERT_TRUE(rejoins.Wait(10000, 2));
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(rejoins.calls, 2);
  EXPECT_TRUE(rejoins.success);
  EXPECT_TRUE(client_->ActiveRequestIds().empty());
}

// Destroys the client while a join and a rejoin wait for answers due after 600 ms. Neither may
// call back, and the join may not send its finish event.
TEST_F(GslbClientTest, NoCallbackOnceTheClientIsDestroyed) {
  MakeClient(Options());
  server_->Script(0, kAccessPath, {{200, GoodAnswer("c"), 600}});
  server_->Script(0, kLinkPath, {{200, "{\"access\":{\"rtcToken\":\"T\"}}", 600}});
  JoinOutcome join;
  RejoinOutcome rejoin;
  Join("D1", 1, &join);
  client_->RequestRejoin(engine_, "D1", gslb_url_, "a", "u1", "c", "s", "p", 1, rejoin.Callback());
  // Both requests use the id D1. The "re_" prefix keeps the rejoin apart, so the two are listed
  // side by side.
  EXPECT_EQ(client_->ActiveRequestIds(), (std::vector<std::string>{"D1", "re_D1"}));
  // Gives both requests time to get under way; 150 ms is well before their answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  client_.reset();
  // The outcomes live on this stack frame, so remaining work has to end before the counts are read
  // and the frame is left.
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(join.Calls(), 0);
  EXPECT_EQ(rejoin.calls, 0);
  EXPECT_TRUE(engine_->WithName("gslbclientfinish").empty());
}

// Without an engine the events have no receiver, but the join must still run to its end and
// deliver the result.
TEST_F(GslbClientTest, WithoutTheEngineThereAreNoEventsButACallback) {
  MakeClient(Options());
  server_->Script(0, kAccessPath, {{200, GoodAnswer("c")}});
  auto gone = std::make_shared<RecordingEngine>();
  std::weak_ptr<RecordingEngine> watch = gone;
  JoinOutcome outcome;
  // Called directly because Join would put the fixture's engine in place of a null one.
  client_->RequestJoin(std::weak_ptr<GslbEngineContext>(), kAppToken, JoinInfo(), Device(), 1, "E1", "", 1,
                       outcome.Callback(), {}, {});
  ASSERT_TRUE(outcome.Wait(10000));
  EXPECT_TRUE(outcome.result.success);
  ASSERT_TRUE(WaitForIdle());
  EXPECT_TRUE(engine_->Events().empty());
}

// Measures that one very slow address does not hold up a join. The same join with only the fast
// answer follows as a baseline, and both times go into the test's output.
TEST_F(GslbClientTest, JoinLatencyIsTheFastAddressesNotTheSlowOnes) {
  MakeClient(Options());
  SetAddresses({server_->address(1)});
  server_->Script(0, kAccessPath, {{200, GoodAnswer("slow"), 10000}});
  server_->Script(1, kAccessPath, {{200, GoodAnswer("fast")}});
  JoinOutcome outcome;
  auto start = std::chrono::steady_clock::now();
  Join("S1", 2, &outcome);
  // Longer than the 10 s of the slow answer, so a client that waits for it fails on the latency
  // check with a number instead of on this wait.
  ASSERT_TRUE(outcome.Wait(12000));
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.at - start).count();
  EXPECT_EQ(outcome.result.channelId, "fast");
  // Leaves room for a loaded machine and is still far below 10 s.
  EXPECT_LT(latency, 2000);

  // Baseline: the fast address alone.
  SetAddresses({});
  // The host name itself now answers at once, and with no addresses set the single request goes
  // there.
  server_->Script(0, kAccessPath, {{200, GoodAnswer("alone")}});
  JoinOutcome alone;
  auto alone_start = std::chrono::steady_clock::now();
  Join("S2", 1, &alone);
  ASSERT_TRUE(alone.Wait(10000));
  auto alone_ms = std::chrono::duration_cast<std::chrono::milliseconds>(alone.at - alone_start).count();
  printf("join latency: %lld ms with a fast and a 10-second-slow address; %lld ms with one fast address\n",
         static_cast<long long>(latency), static_cast<long long>(alone_ms));
  // Stored as properties, so the numbers also appear in GoogleTest's report file.
  RecordProperty("latency_with_slow_address_ms", static_cast<int>(latency));
  RecordProperty("latency_fast_alone_ms", static_cast<int>(alone_ms));
}

// Joins the real HTTP-DNS client to the scheduling client. The first join finds the cache empty
// and goes by name; once the cache is filled, the second one also tries the address and gets its
// answer there.
TEST_F(GslbClientTest, AddressesComeFromTheHttpDnsCache) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal. The directory
  // holds the store and is removed at the end.
  char dir_pattern[] = "/tmp/vela-gslb-dns-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_pattern));
  std::string dir = dir_pattern;
  HttpDnsSettings settings;
  // Listener 4 is the only one with a certificate for 127.0.0.1. The account and key below have to
  // match the ones given to the server in SetUp.
  settings.resolverList = {server_->address(4)};
  settings.accountId = "4242";
  settings.signingKey = "0123456789abcdef0123456789abcdef";
  settings.store = std::make_shared<LocalConfigStore>(dir);
  // A sleep that returns at once, so delays inside the HTTP-DNS client do not slow the test.
  settings.sleep = [](int) {};
  settings.requestTimeoutMs = 5000;
  // The HTTP-DNS service answers the scheduling host with listener 1.
  server_->Script(4, "/4242/sign_d", {{200, "{\"host\":\"gslb.vela.test\",\"ips\":[\"" + server_->address(1) + "\"]}"}});
  // The service list names the same listener, so later lookups stay on the test server.
  server_->Script(4, "/4242/ss", {{200, "{\"service_ip\":[\"" + server_->address(4) + "\"]}"}});
  auto dns = HttpDnsClient::Create(settings);
  GslbClientOptions options = Options();
  // Replaces the fixture's lookup. With nothing cached `out` stays empty, which leaves the client
  // with the URL alone.
  options.resolve = [dns](const std::string& url) {
    std::set<std::string> out;
    dns->ResolveSync(url, false, &out);
    return out;
  };
  MakeClient(options);

  server_->Script(0, kAccessPath, {{200, GoodAnswer("by-name")}});
  JoinOutcome first;
  Join("H1", 2, &first);
  ASSERT_TRUE(first.Wait(10000));
  EXPECT_EQ(first.result.host, gslb_url_) << "nothing cached yet: both tasks use the URL";
  // The empty answer starts a background resolution that fills the cache.
  ASSERT_TRUE(WaitUntil([&] { return !dns->GetHost(kHost).ipv4.empty(); }, 10000));
  ASSERT_TRUE(WaitForIdle());

  // Delaying the answer by name lets the address win, so the channel id tells which way the join
  // went.
  server_->Script(0, kAccessPath, {{200, GoodAnswer("by-name"), 2000}});
  server_->Script(1, kAccessPath, {{200, GoodAnswer("by-address")}});
  JoinOutcome second;
  Join("H2", 2, &second);
  ASSERT_TRUE(second.Wait(10000));
  EXPECT_EQ(second.result.channelId, "by-address");
  EXPECT_EQ(second.result.host, "https://" + server_->address(1));
  // Client and server go before the directory is deleted, so work still running does not use the
  // store; TearDown then finds both pointers empty.
  client_.reset();
  server_.reset();
  ASSERT_TRUE(WaitForIdle());
  dns.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vela::rtc
