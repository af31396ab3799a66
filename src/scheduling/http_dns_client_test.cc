/*
 * Runs the client against a local test server with scripted answers, recorded sleeps and a refresh
 * thread whose tasks are run by hand. The helper tests check parsing and signing without a server;
 * the others use a fixture that gives each test its own store directory and server. A typical test
 * creates a client from Settings(), triggers a resolution or discovery, and then compares the
 * result with the server's record, the stored document and the log. WaitForIdle usually comes
 * before the final checks, because calls can return while their request threads are still running.
 */
#include "src/scheduling/http_dns_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media_engine/rtc_base/log.h"
#include "src/scheduling/gslb_client_support.h"
#include "src/scheduling/gslb_client_test_util.h"
#include "testing/https_server/test_server.h"

namespace vela::rtc {
namespace {

using testing_util::ManualThreadFactory;
using testing_util::RecordingSleep;
using testing_util::WaitForIdle;
using testing_util::WaitUntil;
using vela::testing::HttpsTestServer;
using vela::testing::RecordedRequest;
using vela::testing::ScriptedResponse;
using vela::testing::TestPki;

// The two paths below spell out this account, and a fixed digest in SignatureAndNonce depends on
// the key, so these values have to change together.
constexpr char kAccount[] = "4242";
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kDnsHost[] = "gslb.vela.test";
constexpr char kSignPath[] = "/4242/sign_d";
constexpr char kDiscoveryPath[] = "/4242/ss";

// A missing file reads as an empty string, so tests that care about the difference ask the file
// system whether the document exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a resolution answer with extra members around "ips", which ParseIps has to ignore. An
// empty list gives "ips":[]. The addresses are inserted without escaping.
std::string IpsAnswer(const std::vector<std::string>& ips) {
  std::string list;
  for (const auto& ip : ips)
    list += (list.empty() ? "\"" : ",\"") + ip + "\"";
  return "{\"host\":\"x\",\"ips\":[" + list + "],\"ttl\":60}";
}

TEST(HttpDnsHelpersTest, ParseUrl) {
  struct Case {
    std::string url;
    std::string host;
    std::string port;  // "keep": not written
  } cases[] = {
      {"https://gslb.vela.test:8443/v1/x", "gslb.vela.test", "8443"},
      {"gslb.vela.test:443", "gslb.vela.test", "443"},
      {"gslb.vela.test", "gslb.vela.test", "keep"},
      {"https://h/p:1", "h", "keep"},
      {"//h:1", "h", "1"},
      {"http://h:/x", "h", ""},
      {"", "", "keep"},
  };
  for (const Case& c : cases) {
    std::string host = "old", port = "keep";
    ParseUrl(c.url, &host, &port);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
}

// Covers both answer formats: wrong element types are skipped one by one, while a wrong outer type
// makes the whole answer empty. The first row also pins that the order of the answer is kept and
// not sorted.
TEST(HttpDnsHelpersTest, AnswersOfBothKinds) {
  struct IpsCase {
    std::string body;
    std::vector<std::string> ips;
  } ips_cases[] = {
      {"{\"ips\":[\"10.0.0.2\",\"10.0.0.1\"]}", {"10.0.0.2", "10.0.0.1"}},
      {"{\"ips\":[\"a\",1,null,{},\"b\"]}", {"a", "b"}},
      {"", {}},
      {"not json", {}},
      {"[\"10.0.0.1\"]", {}},
      {"{\"ips\":\"10.0.0.1\"}", {}},
      {"{\"ip\":[\"10.0.0.1\"]}", {}},
      {"{\"ips\":[]} x", {}},
  };
  for (const IpsCase& c : ips_cases)
    EXPECT_EQ(HttpDnsClient::ParseIps(c.body), c.ips) << c.body;

  struct ServiceCase {
    std::string body;
    std::vector<std::string> v4;
    std::vector<std::string> v6;
  } service_cases[] = {
      {"{\"service_ip\":[\"1.1.1.1\",2,\"2.2.2.2\"],\"service_ipv6\":[\"::1\"]}", {"1.1.1.1", "2.2.2.2"}, {"::1"}},
      {"{\"service_ip\":[],\"service_ipv6\":[\"::1\"]}", {}, {"::1"}},
      {"{\"service_ip\":\"1.1.1.1\"}", {}, {}},
      {"[]", {}, {}},
      {"", {}, {}},
  };
  for (const ServiceCase& c : service_cases) {
    // Seeded so that the rows with unusable bodies show that both lists are cleared before parsing
    // starts.
    std::vector<std::string> v4{"stale"}, v6{"stale"};
    HttpDnsClient::ParseServiceIps(c.body, &v4, &v6);
    EXPECT_EQ(v4, c.v4) << c.body;
    EXPECT_EQ(v6, c.v6) << c.body;
  }
}

TEST(HttpDnsHelpersTest, SignatureAndNonce) {
  HttpDnsSettings settings;
  settings.signingKey = kKey;
  settings.store = std::make_shared<LocalConfigStore>("/nonexistent-vela-dir");
  auto client = HttpDnsClient::Create(settings);
  // The digests are fixed values, so a change in the order of the parts, the dashes or the letter
  // case of the output shows up here. The first text joins host, key and time.
  EXPECT_EQ(client->SignRequest(kDnsHost, "1700003600"), "aaaba2b91c3c48e50798b8dcfc9bbecf");
  // Without a key setting: the built-in default text.
  HttpDnsSettings defaults;
  defaults.store = settings.store;
  EXPECT_EQ(HttpDnsClient::Create(defaults)->SignRequest("4242424242", "1700000000"),
            "9a7e4974284924cf77fb96f4618bd406");

  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string nonce = HttpDnsClient::MakeNonce();
    ASSERT_EQ(nonce.size(), 10u) << nonce;
    EXPECT_NE(nonce[0], '0');
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);
    seen.insert(nonce);
  }
  // The nonces are drawn from 9,000,000,000 values, so repeats among 2000 are very unlikely. The
  // bound still tolerates up to nine, which keeps the check from failing by chance.
  EXPECT_GT(seen.size(), 1990u);
}

// Each test gets an empty store directory and a server with two listeners. The client is created
// by the test itself, since many tests first write a stored document or script an answer that has
// to be there before the client starts.
class HttpDnsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vela-httpdns-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(pki_.MakeLeaf("dns", {}, {"127.0.0.1"}));
    HttpsTestServer::Options options;
    // Two listeners give two server addresses, and the recorded listener index then tells which of
    // them a request went to.
    options.listeners = {{"dns"}, {"dns"}};
    options.with_httpdns = true;
    options.httpdns.account = kAccount;
    options.httpdns.key = kKey;
    options.httpdns.hosts[kDnsHost] = {"10.1.0.2", "10.1.0.1"};
    options.httpdns.hosts["two.vela.test"] = {"10.2.0.1"};
    server_ = HttpsTestServer::Start(pki_, options);
    ASSERT_TRUE(server_);
    // The client's https requests have to accept the certificate made above, so the test CA is
    // installed for the transport. The setting lives outside the client, which is why TearDown
    // puts the defaults back.
    tinyhttp::TransportSettings transport;
    transport.ca_file = pki_.ca_file();
    transport.direct = true;
    tinyhttp::SetTransportSettings(transport);
    scoped_sink_ = std::make_unique<base::ScopedLogSink>(&log_, base::LogSeverity::kVerbose);
  }

  // The order matters. Detached threads hold their own reference to the client, so resetting
  // client_ does not end them; WaitForIdle does the waiting. Only then are the log records read,
  // the transport settings restored and the directory removed. The loop makes every fixture test
  // check as well that the signing key was not logged.
  void TearDown() override {
    client_.reset();
    server_.reset();
    EXPECT_TRUE(WaitForIdle());
    scoped_sink_.reset();
    for (const auto& record : log_.records())
      EXPECT_EQ(record.text.find(kKey), std::string::npos) << "signing key logged: " << record.text;
    tinyhttp::SetTransportSettings(tinyhttp::TransportSettings());
    std::filesystem::remove_all(dir_);
  }

  // Without an argument the client knows the first listener only, so a run makes two requests. The
  // timeout differs from 15000 and thus takes the setTimeoutMs branch of PostRequest. Sleeps and
  // refresh threads are replaced, so no test has to wait minutes.
  HttpDnsSettings Settings(std::vector<std::string> resolvers = {}) {
    HttpDnsSettings settings;
    settings.resolverList = resolvers.empty() ? std::vector<std::string>{server_->address(0)} : resolvers;
    settings.accountId = kAccount;
    settings.signingKey = kKey;
    settings.store = std::make_shared<LocalConfigStore>(dir_);
    settings.requestTimeoutMs = 5000;
    settings.sleep = sleep_.fn();
    settings.threadFactory = threads_.factory();
    return settings;
  }
  // The two path helpers mirror how the store names its documents, which lets tests write a cache
  // before a client exists and read it back without the client.
  std::string HostDocPath() const { return dir_ + "/" + HttpDnsClient::kHostCacheKey + ".json"; }
  std::string ServiceDocPath() const { return dir_ + "/" + HttpDnsClient::kServiceIpKey + ".json"; }
  void WriteDoc(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // The server's record covers all hosts since the last Clear, and a refresh resolves several of
  // them, so the requests are picked out by their host parameter.
  std::vector<RecordedRequest> SignRequests(const std::string& host = kDnsHost) {
    std::vector<RecordedRequest> out;
    for (auto& r : server_->Requests(kSignPath)) {
      if (r.QueryMap()["host"] == host)
        out.push_back(r);
    }
    return out;
  }

  std::string dir_;
  TestPki pki_;
  std::unique_ptr<HttpsTestServer> server_;
  RecordingSleep sleep_{100};
  ManualThreadFactory threads_;
  std::shared_ptr<HttpDnsClient> client_;
  base::CapturingLogSink log_;
  std::unique_ptr<base::ScopedLogSink> scoped_sink_;
};

// Two addresses over two schemes make four requests, each signed and with an empty body. The
// output starts with "stale" to show that it is replaced and not added to.
TEST_F(HttpDnsClientTest, ARunAsksEveryAddressOverBothSchemesAndStoresTheAnswer) {
  client_ = HttpDnsClient::Create(Settings({server_->address(0), server_->address(1)}));
  std::set<std::string> out{"stale"};
  int64_t before = time(nullptr);
  client_->ResolveSync("https://gslb.vela.test:443/path", true, &out);
  EXPECT_EQ(out, (std::set<std::string>{"10.1.0.1", "10.1.0.2"}));
  // Needed because the first https answer already carries two addresses and ends the wait in
  // ResolveHost, while other requests may still be open. The counts and the stored document are
  // final only after the last one.
  ASSERT_TRUE(WaitForIdle());

  auto requests = SignRequests();
  ASSERT_EQ(requests.size(), 4u);
  std::multiset<std::string> seen;
  for (const auto& r : requests) {
    seen.insert(std::to_string(r.listener) + r.scheme);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.sig_ok, 1);
    EXPECT_EQ(r.query.rfind("host=gslb.vela.test&t=", 0), 0u) << r.query;
    EXPECT_NE(r.query.find("&s="), std::string::npos);
    int64_t t = std::stoll(r.QueryMap()["t"]);
    // The clock is read before and after the run, and both readings are shifted by the same hour
    // as the signed time, so the check holds even if the second changes in between.
    EXPECT_GE(t, before + 3600);
    EXPECT_LE(t, time(nullptr) + 3600);
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"0http", "0https", "1http", "1https"}));

  HttpDnsClient::HostView view = client_->GetHost(kDnsHost);
  EXPECT_FALSE(view.running);
  EXPECT_EQ(view.task_num, 4);
  EXPECT_EQ(view.finish_task_num, 4);
  // The entry's time is in milliseconds while the test's clock reads seconds, hence the factor
  // 1000.
  EXPECT_GE(view.time, static_cast<uint64_t>(before) * 1000);
  // The exact text pins the stored format: members in alphabetical order, sorted addresses, the
  // time as a string and a closing newline.
  EXPECT_EQ(ReadFile(HostDocPath()), "{\"http_dns\":[{\"host\":\"gslb.vela.test\",\"ipv4\":[\"10.1.0.1\",\"10.1.0.2\"],"
                                     "\"time\":\"" + std::to_string(view.time) + "\"}]}\n");
  EXPECT_TRUE(log_.Contains("sync, url: https://gslb.vela.test:443/path, force_parse:1"));
  EXPECT_TRUE(log_.Contains("start host: gslb.vela.test, task num:4"));
  EXPECT_TRUE(log_.Contains("host: gslb.vela.test resolve success, size:2, time:" + std::to_string(view.time)));
  EXPECT_TRUE(log_.Contains("===== host:gslb.vela.test, ip size:2 ====="));
  EXPECT_TRUE(log_.Contains("ip:10.1.0.1"));
  EXPECT_TRUE(log_.Contains("host: gslb.vela.test, finish task num:4, running: 0"));
}

// The http answers are well formed and carry two addresses, enough to end a run early if they were
// used. The https answers fail, so any address that turns up would have to come from http.
// Discovery is scripted too, because a resolution with an empty service list starts one.
TEST_F(HttpDnsClientTest, PlainHttpAnswersAreCountedButNeverUsed) {
  client_ = HttpDnsClient::Create(Settings());
  server_->Script(0, kSignPath, {{500, ""}}, "https");
  server_->Script(0, kSignPath, {{200, IpsAnswer({"6.6.6.6", "6.6.6.7"})}}, "http");
  server_->Script(0, kDiscoveryPath, {{500, ""}}, "https");
  server_->Script(0, kDiscoveryPath, {{200, "{\"service_ip\":[\"6.6.6.6\"]}"}}, "http");
  std::set<std::string> out;
  client_->ResolveSync(kDnsHost, true, &out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(SignRequests().size(), 2u);
  // The host had never resolved, so the failed run puts back the earlier time of 0 and stores
  // nothing.
  EXPECT_EQ(client_->GetHost(kDnsHost).time, 0u);
  EXPECT_FALSE(std::filesystem::exists(HostDocPath()));

  std::vector<std::string> v4{"x"};
  std::atomic<bool> called{false};
  // The callback runs on the discovery thread. It sets the atomic flag after writing v4, so the
  // test may read v4 once it has seen the flag.
  client_->FetchServiceIps({server_->address(0)}, [&](const std::vector<std::string>& a, const std::vector<std::string>&) {
    v4 = a;
    called = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return called.load(); }, 10000));
  EXPECT_TRUE(v4.empty());
  // ServiceList takes the request lock, which the discovery holds while it runs the callback, so
  // this reads the state after the batch has ended.
  EXPECT_TRUE(client_->ServiceList().empty());
  EXPECT_FALSE(std::filesystem::exists(ServiceDocPath()));
}

// Checks both ways a run can end. The first run gets two addresses over https at once and must
// return within 1000 ms, although its http request takes 1500 ms. The entry stays marked as
// running until that request has reported.
TEST_F(HttpDnsClientTest, ARunReturnsOnceTwoAddressesAreKnown) {
  client_ = HttpDnsClient::Create(Settings());
  server_->Script(0, kSignPath, {{200, IpsAnswer({"10.0.0.1", "10.0.0.2"})}}, "https");
  server_->Script(0, kSignPath, {{200, IpsAnswer({}), 1500}}, "http");
  auto start = std::chrono::steady_clock::now();
  std::set<std::string> out;
  client_->ResolveSync(kDnsHost, true, &out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(client_->GetHost(kDnsHost).running) << "the slow request is still going";
  ASSERT_TRUE(WaitForIdle());
  EXPECT_FALSE(client_->GetHost(kDnsHost).running);

  // One address (also when two answers carry the same one): the run waits
  // for every request.
  client_.reset();
  server_->Clear();
  client_ = HttpDnsClient::Create(Settings({server_->address(0), server_->address(1)}));
  // Both servers return the same single address over https, so the set never grows past one and
  // the run has to wait for the http requests at 900 ms. The lower bound of 850 ms leaves some
  // room for timer differences.
  server_->Script(-1, kSignPath, {{200, IpsAnswer({"10.0.0.7"})}}, "https");
  server_->Script(-1, kSignPath, {{200, "", 900}}, "http");
  start = std::chrono::steady_clock::now();
  client_->ResolveSync("one.vela.test", true, &out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(850));
  EXPECT_EQ(out, (std::set<std::string>{"10.0.0.7"}));
}

// After one good run, each round fails in another way and must return the old addresses with their
// old time. This exercises the values that ResolveHost saves at the start of a run and puts back
// when nothing arrived.
TEST_F(HttpDnsClientTest, AFailedRunGivesBackThePreviousAnswerAndWritesNothing) {
  client_ = HttpDnsClient::Create(Settings());
  std::set<std::string> out;
  client_->ResolveSync(kDnsHost, true, &out);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(WaitForIdle());
  uint64_t first_time = client_->GetHost(kDnsHost).time;
  std::string stored = ReadFile(HostDocPath());
  ASSERT_FALSE(stored.empty());
  // Removing the document makes any later write visible, even one with identical content.
  std::filesystem::remove(HostDocPath());

  // The 201 answer carries a valid address and is still refused, since only status 200 is used.
  // The list [1] parses but holds no string, which counts as no address.
  const ScriptedResponse failures[] = {{500, ""}, {201, IpsAnswer({"1.1.1.1"})}, {200, ""}, {200, "{\"ips\":[1]}"},
                                       {200, "", 0, {}, true}};
  for (const ScriptedResponse& failure : failures) {
    server_->Script(0, kSignPath, {failure});
    client_->ResolveSync(kDnsHost, true, &out);
    EXPECT_EQ(out, (std::set<std::string>{"10.1.0.1", "10.1.0.2"})) << failure.status;
    ASSERT_TRUE(WaitForIdle());
    HttpDnsClient::HostView view = client_->GetHost(kDnsHost);
    EXPECT_EQ(view.time, first_time);
    EXPECT_FALSE(view.running);
  }
  EXPECT_FALSE(std::filesystem::exists(HostDocPath())) << "a failed run writes nothing";
  EXPECT_TRUE(log_.Contains("host: gslb.vela.test resolve failed, use last cache, size:2, time:" +
                            std::to_string(first_time)));

  // A host that never resolved gets nothing.
  client_->ResolveSync("never.vela.test", true, &out);
  EXPECT_TRUE(out.empty());
}

// A slow run is started on a second thread, and the same host is asked again in the meantime. The
// forced call must return at once with what this run has so far, which is nothing, while the
// cached call still finds the two addresses from before the run.
TEST_F(HttpDnsClientTest, ARunningHostAnswersWithWhatItHasAndStartsNothing) {
  client_ = HttpDnsClient::Create(Settings());
  std::set<std::string> out;
  client_->ResolveSync(kDnsHost, true, &out);
  ASSERT_TRUE(WaitForIdle());
  server_->Clear();

  server_->Script(0, kSignPath, {{200, IpsAnswer({"10.9.0.1"}), 800}});
  std::set<std::string> slow;
  std::thread run([&] { client_->ResolveSync(kDnsHost, true, &slow); });
  // Without this wait the second call could come first and start a run of its own.
  ASSERT_TRUE(WaitUntil([&] { return client_->GetHost(kDnsHost).running; }, 5000));

  auto start = std::chrono::steady_clock::now();
  std::set<std::string> during;
  client_->ResolveSync(kDnsHost, true, &during);
  // The scripted answer takes 800 ms, so returning within 300 ms shows that the call did not wait
  // for the active run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(during.empty()) << "no address of this run has arrived yet";
  EXPECT_TRUE(log_.Contains("host: gslb.vela.test is running, use last cache, size:0, time:0"));
  // From the cache: the addresses held when the run started.
  client_->ResolveSync(kDnsHost, false, &during);
  EXPECT_EQ(during, (std::set<std::string>{"10.1.0.1", "10.1.0.2"}));

  run.join();
  EXPECT_EQ(slow, (std::set<std::string>{"10.9.0.1"}));
  ASSERT_TRUE(WaitForIdle());
  // One run with one server address makes two requests, one per scheme; a second run would have
  // made four.
  EXPECT_EQ(SignRequests().size(), 2u) << "the second resolution started no requests";
}

// Walks through the cached path of ResolveSync: a hit, a first miss, repeated misses and plain
// addresses. The recorded sleeps show how many retries were scheduled, so their total is carried
// from one step to the next.
TEST_F(HttpDnsClientTest, CachedAnswersNeedNoNetworkAndAMissIsRepairedLater) {
  WriteDoc(HostDocPath(), "{\"http_dns\":[{\"host\":\"gslb.vela.test\",\"ipv4\":[\"10.5.0.1\"],\"time\":\"77\"}]}\n");
  client_ = HttpDnsClient::Create(Settings());
  auto start = std::chrono::steady_clock::now();
  std::set<std::string> out;
  client_->ResolveSync("https://gslb.vela.test", false, &out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(out, (std::set<std::string>{"10.5.0.1"}));
  ASSERT_TRUE(WaitForIdle());
  // The answer came from the loaded document alone: the server saw no request at all, not even a
  // discovery.
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(sleep_.sleeps().empty());
  EXPECT_TRUE(log_.Contains("sync result, url: https://gslb.vela.test, ip size:1"));

  // A host never seen: nothing at once, an entry for the refresh, and one
  // resolution two seconds later.
  start = std::chrono::steady_clock::now();
  client_->ResolveSync("https://two.vela.test/x", false, &out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(client_->GetHost("two.vela.test").known);
  // The call itself returned empty; the address appears later, when the retry thread has slept and
  // ResolveAsync has run for the same URL.
  ASSERT_TRUE(WaitUntil([&] { return client_->GetHost("two.vela.test").ipv4.size() == 1; }, 10000));
  EXPECT_EQ(sleep_.sleeps(), (std::vector<int>{2000}));
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(SignRequests("two.vela.test").size(), 2u);
  EXPECT_TRUE(log_.Contains("async, url: https://two.vela.test/x"));

  // Each further empty answer schedules another.
  client_->ResolveSync("https://three.vela.test", false, &out);
  client_->ResolveSync("https://three.vela.test", false, &out);
  ASSERT_TRUE(WaitForIdle());
  // One sleep belongs to the earlier host and two to this one, which the server has no addresses
  // for. Both calls therefore came back empty, and each scheduled its own retry.
  EXPECT_EQ(sleep_.sleeps(), (std::vector<int>{2000, 2000, 2000}));
  EXPECT_EQ(HttpDnsSettings().emptyRetryDelayMs, 2000);

  // An address is no name: no answer, no entry and no resolution later.
  const size_t requests = server_->Requests().size();
  // Covers IPv4 with a port, bracketed IPv6 with a path and a bare address. ResolveSync returns
  // for these before it creates an entry, so neither the sleep count nor the request count may
  // move.
  for (const char* url : {"https://127.0.0.1:8443", "https://[::1]:443/p", "10.0.0.7"}) {
    client_->ResolveSync(url, false, &out);
    EXPECT_TRUE(out.empty()) << url;
  }
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(sleep_.sleeps().size(), 3u);
  EXPECT_EQ(server_->Requests().size(), requests);
  EXPECT_FALSE(client_->GetHost("127.0.0.1").known);
}

// The two calls answer from different threads, hence the mutex around the results. The empty URL
// must still get its callback but causes no request, so the two recorded ones belong to the named
// host.
TEST_F(HttpDnsClientTest, AsyncResolution) {
  client_ = HttpDnsClient::Create(Settings());
  std::mutex mutex;
  std::vector<std::set<std::string>> answers;
  auto callback = [&](const std::set<std::string>& a) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(a);
  };
  client_->ResolveAsync("", callback);
  client_->ResolveAsync(kDnsHost, callback);
  ASSERT_TRUE(WaitForIdle());
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(answers.size(), 2u);
  // The callbacks may arrive in either order. An empty set sorts before a filled one, which gives
  // the checks below fixed positions.
  std::sort(answers.begin(), answers.end());
  EXPECT_TRUE(answers[0].empty());
  EXPECT_EQ(answers[1], (std::set<std::string>{"10.1.0.1", "10.1.0.2"}));
  EXPECT_EQ(SignRequests().size(), 2u);
}

// Follows a discovery from the first usable answer to the stored document, then checks that later
// resolutions use the new list and that a later discovery replaces it completely.
TEST_F(HttpDnsClientTest, DiscoveryReplacesTheServiceListAndStoresIt) {
  client_ = HttpDnsClient::Create(Settings({server_->address(0), server_->address(1)}));
  // Every address a test may ask is a loopback one.
  const std::string closed = "127.0.0.1:" + std::to_string(testing_util::ClosedPort());
  const std::string first =
      "{\"service_ip\":[\"" + server_->address(1) + "\",\"" + closed + "\"],\"service_ipv6\":[\"::9\"]}";
  server_->Script(0, kDiscoveryPath, {{200, first}}, "https");
  // The second server sends the same usable answer 500 ms later. By then the batch is decided, so
  // this answer must cause neither a second callback nor a second log line.
  server_->Script(1, kDiscoveryPath, {{200, first, 500}}, "https");
  std::mutex mutex;
  std::vector<std::string> v4, v6;
  int calls = 0;
  int64_t before = time(nullptr);
  client_->FetchServiceIps({server_->address(0), server_->address(1)},
                           [&](const std::vector<std::string>& a, const std::vector<std::string>& b) {
                             std::lock_guard<std::mutex> lock(mutex);
                             ++calls;
                             v4 = a;
                             v6 = b;
                           });
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(v4, (std::vector<std::string>{server_->address(1), closed}));
  EXPECT_EQ(v6, (std::vector<std::string>{"::9"}));
  EXPECT_EQ(client_->ServiceList(), v4);
  // Only the IPv4 list is stored; the IPv6 list reaches the callback and goes no further.
  EXPECT_EQ(ReadFile(ServiceDocPath()), "{\"service_ipv4\":[\"" + server_->address(1) + "\",\"" + closed + "\"]}\n");
  auto requests = server_->Requests(kDiscoveryPath);
  // All four requests arrive at the server although one answer decided the batch: the others are
  // not cancelled, their answers are dropped.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.sig_ok, 1);
    EXPECT_EQ(r.query.rfind("region=global&n=", 0), 0u) << r.query;
    auto q = r.QueryMap();
    EXPECT_EQ(q["n"].size(), 10u);
    int64_t t = std::stoll(q["t"]);
    EXPECT_GE(t, before);
    EXPECT_LE(t, time(nullptr));
  }
  EXPECT_EQ(log_.LinesContaining("active response body: ").size(), 1u) << "only the first usable answer counts";
  EXPECT_TRUE(log_.Contains("===== service ip, size:2 ====="));

  // Resolutions now go to the service list only, and start no discovery.
  server_->Clear();
  std::set<std::string> out;
  client_->ResolveSync(kDnsHost, true, &out);
  ASSERT_TRUE(WaitForIdle());
  for (const auto& r : server_->Requests())
    EXPECT_EQ(r.listener, 1) << r.path;

  // A shorter list replaces the longer one.
  server_->Script(-1, kDiscoveryPath, {{200, "{\"service_ip\":[\"" + closed + "\"]}"}}, "https");
  client_->FetchServiceIps({server_->address(0)}, nullptr);
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(client_->ServiceList(), (std::vector<std::string>{closed}));
}

// Starts with a stored service list and checks that each kind of failed discovery leaves it alone,
// both in memory and on disk. The callback must still run exactly once, with two empty lists.
TEST_F(HttpDnsClientTest, ADiscoveryWithoutAUsableAnswerChangesNothing) {
  const std::string stored = "{\"service_ipv4\":[\"127.0.0.1:1\"]}\n";
  WriteDoc(ServiceDocPath(), stored);
  client_ = HttpDnsClient::Create(Settings());
  ASSERT_EQ(client_->ServiceList(), (std::vector<std::string>{"127.0.0.1:1"}));
  // The second answer is valid but has IPv6 addresses only. It counts as a failure, and its IPv6
  // list is not passed on either.
  const ScriptedResponse failures[] = {{500, "{}"}, {200, "{\"service_ip\":[],\"service_ipv6\":[\"::1\"]}"},
                                       {204, ""}, {200, ""}};
  for (const ScriptedResponse& failure : failures) {
    server_->Script(0, kDiscoveryPath, {failure});
    // Emptied in every round, so the count of "all task failed" lines below belongs to one batch.
    // Only the request that finishes last writes that line.
    log_.Reset();
    std::atomic<int> calls{0};
    // Seeded with "x" so that the emptiness check fails unless the callback has really replaced
    // both lists.
    std::vector<std::string> v4{"x"}, v6{"x"};
    client_->FetchServiceIps({server_->address(0)}, [&](const std::vector<std::string>& a, const std::vector<std::string>& b) {
      v4 = a;
      v6 = b;
      ++calls;
    });
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(v4.empty() && v6.empty()) << failure.status;
    EXPECT_EQ(client_->ServiceList(), (std::vector<std::string>{"127.0.0.1:1"}));
    EXPECT_EQ(ReadFile(ServiceDocPath()), stored);
    EXPECT_EQ(log_.LinesContaining("all task failed, last one request success:").size(), 1u) << failure.status;
  }
}

// Each row writes a document and creates a new client, since stored documents are read only at
// creation. Bad elements are dropped singly, a repeated host keeps its last element, and a host
// without addresses is still known.
TEST_F(HttpDnsClientTest, StoredDocumentsLoadElementByElement) {
  struct Case {
    std::string doc;
    std::string host;
    bool known;
    uint64_t time;
    std::set<std::string> ipv4;
  } cases[] = {
      {"{\"http_dns\":[{\"host\":\"a\",\"time\":\"5\"}]}", "a", true, 5, {}},
      {"{\"http_dns\":[{\"host\":\"a\",\"time\":5,\"ipv4\":[\"1.1.1.1\"]}]}", "a", true, 0, {"1.1.1.1"}},
      {"{\"http_dns\":[{\"host\":\"a\",\"time\":\"1\",\"ipv4\":[\"1\"]},{\"host\":\"a\",\"time\":\"2\",\"ipv4\":[\"2\"]}]}",
       "a", true, 2, {"2"}},
      {"{\"http_dns\":[1,{\"host\":7},{\"ipv4\":[\"9\"]},{\"host\":\"b\",\"ipv4\":[\"3\",4,\"3\"]}]}", "b", true, 0, {"3"}},
      {"{\"http_dns\":[{\"host\":\"a\",\"time\":\"12x\",\"ipv4\":[\"1\"]}]}", "a", true, 0, {"1"}},
      {"{\"http_dns\":[{\"host\":\"a\",\"time\":\"18446744073709551616\",\"ipv4\":[\"1\"]}]}", "a", true, 0, {"1"}},
      {"{\"http_dns\":[{\"host\":\"a\",\"time\":\"18446744073709551615\"}]}", "a", true, 18446744073709551615ULL, {}},
      {"{\"http_dns\":{\"host\":\"a\"}}", "a", false, 0, {}},
      {"not json", "a", false, 0, {}},
      {"", "a", false, 0, {}},
  };
  for (const Case& c : cases) {
    WriteDoc(HostDocPath(), c.doc);
    auto client = HttpDnsClient::Create(Settings());
    HttpDnsClient::HostView view = client->GetHost(c.host);
    EXPECT_EQ(view.known, c.known) << c.doc;
    EXPECT_EQ(view.time, c.time) << c.doc;
    EXPECT_EQ(view.ipv4, c.ipv4) << c.doc;
    // Loading fills the current values only; the saved ones are first written when a run starts.
    EXPECT_EQ(view.last_time, 0u);
    EXPECT_TRUE(view.last_ipv4.empty());
    EXPECT_FALSE(view.running);
  }
  struct ServiceCase {
    std::string doc;
    std::vector<std::string> list;
  } service_cases[] = {
      {"{\"service_ipv4\":[\"1\",2,\"3\"]}", {"1", "3"}},
      {"{\"service_ipv4\":[]}", {}},
      {"{\"service_ipv4\":\"1\"}", {}},
      {"[]", {}},
  };
  for (const ServiceCase& c : service_cases) {
    WriteDoc(ServiceDocPath(), c.doc);
    EXPECT_EQ(HttpDnsClient::Create(Settings())->ServiceList(), c.list) << c.doc;
  }
}

// The input is unsorted and one host lacks its address list. Saving sorts the hosts and addresses
// and writes the missing list as [], and saving the reloaded table must give the same text again.
TEST_F(HttpDnsClientTest, SavedHostTableLoadsBackTheSame) {
  WriteDoc(HostDocPath(),
           "{\"http_dns\":[{\"host\":\"b.test\",\"time\":\"20\",\"ipv4\":[\"2.2.2.2\",\"1.1.1.1\"]},"
           "{\"host\":\"a.test\",\"time\":\"10\"}]}");
  auto first = HttpDnsClient::Create(Settings());
  first->SaveHostCache();
  std::string saved = ReadFile(HostDocPath());
  EXPECT_EQ(saved,
            "{\"http_dns\":[{\"host\":\"a.test\",\"ipv4\":[],\"time\":\"10\"},{\"host\":\"b.test\",\"ipv4\":"
            "[\"1.1.1.1\",\"2.2.2.2\"],\"time\":\"20\"}]}\n");
  auto second = HttpDnsClient::Create(Settings());
  EXPECT_EQ(second->HostNames(), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(second->GetHost("b.test").time, 20u);
  EXPECT_EQ(second->GetHost("b.test").ipv4, (std::set<std::string>{"1.1.1.1", "2.2.2.2"}));
  second->SaveHostCache();
  EXPECT_EQ(ReadFile(HostDocPath()), saved);

  // An entry that is cached but empty answers nothing and asks again.
  std::set<std::string> out;
  // A known host without addresses is treated like a miss, so it schedules the same delayed retry
  // of 2000 ms.
  second->ResolveSync("a.test", false, &out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(sleep_.sleeps(), (std::vector<int>{2000}));
}

// Drives the refresh by hand: the thread records the posted delays, and RunFirst runs the task
// with the given delay. This checks the first delay, the repeat interval, the requests of each
// pass and the release of old threads without waiting for real time.
TEST_F(HttpDnsClientTest, RefreshAfterAMinuteThenEveryFifteen) {
  WriteDoc(HostDocPath(), "{\"http_dns\":[{\"host\":\"gslb.vela.test\",\"time\":\"1\",\"ipv4\":[\"9.9.9.9\"]},"
                          "{\"host\":\"two.vela.test\",\"time\":\"1\",\"ipv4\":[\"9.9.9.8\"]}]}");
  // Discoveries succeed, so the host resolutions use the service list.
  server_->Script(0, kDiscoveryPath, {{200, "{\"service_ip\":[\"" + server_->address(0) + "\"]}"}});
  client_ = HttpDnsClient::Create(Settings());
  // Stopping before any start is allowed: there is no thread to clear, and none is created.
  client_->StopRefresh();
  EXPECT_TRUE(log_.Contains("stop refresh"));
  EXPECT_TRUE(threads_.threads().empty());

  client_->StartRefresh();
  auto thread = threads_.Last();
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->name(), "vela-rtc-http-dns-thread");
  EXPECT_EQ(thread->Delays(), (std::vector<int>{60000}));
  EXPECT_TRUE(server_->Requests().empty());

  ASSERT_TRUE(thread->RunFirst(60000));
  EXPECT_TRUE(log_.Contains("do refresh"));
  // The next pass is already posted when the task returns, since DoScheduledRefresh does not wait
  // for its discovery. Exactly one entry also shows that the passes do not pile up.
  EXPECT_EQ(thread->Delays(), (std::vector<int>{900000}));
  // The discovery goes to the resolver list; when it ends, every known host
  // is resolved again.
  ASSERT_TRUE(WaitUntil([&] { return SignRequests().size() == 2 && SignRequests("two.vela.test").size() == 2; },
                        10000));
  ASSERT_TRUE(WaitForIdle());
  // One resolver address over two schemes makes two discovery requests. Had the host resolutions
  // found an empty service list, each would have started a discovery of its own and the count
  // would be higher.
  EXPECT_EQ(server_->Requests(kDiscoveryPath).size(), 2u);
  EXPECT_EQ(client_->GetHost(kDnsHost).ipv4, (std::set<std::string>{"10.1.0.1", "10.1.0.2"}));

  ASSERT_TRUE(thread->RunFirst(900000));
  EXPECT_EQ(thread->Delays(), (std::vector<int>{900000}));
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(server_->Requests(kDiscoveryPath).size(), 4u);

  // A restart drops the old thread and starts over with one minute.
  auto released = thread->released();
  thread.reset();
  client_->StartRefresh();
  EXPECT_TRUE(released->load());
  ASSERT_EQ(threads_.threads().size(), 2u);
  EXPECT_EQ(threads_.Last()->Delays(), (std::vector<int>{60000}));

  auto last_released = threads_.Last()->released();
  client_->StopRefresh();
  EXPECT_TRUE(last_released->load());
  EXPECT_FALSE(client_->RefreshRunning());
  EXPECT_EQ(HttpDnsSettings().firstRefreshDelayMs, 60000);
  EXPECT_EQ(HttpDnsSettings().refreshIntervalMs, 900000);
}

// Uses a real scheduling thread, with delays cut to 30 and 60 ms. Three passes show that the
// refresh keeps posting itself, which the hand-driven test does step by step.
TEST_F(HttpDnsClientTest, RefreshOnARealThread) {
  HttpDnsSettings settings = Settings();
  settings.threadFactory = nullptr;
  settings.firstRefreshDelayMs = 30;
  settings.refreshIntervalMs = 60;
  client_ = HttpDnsClient::Create(settings);
  client_->StartRefresh();
  ASSERT_TRUE(WaitUntil([&] { return log_.LinesContaining("do refresh").size() >= 3; }, 10000));
  client_->StopRefresh();
  ASSERT_TRUE(WaitForIdle());
  // Counted after StopRefresh, which releases the thread before it returns. The 200 ms that follow
  // would have room for three more passes at 60 ms each.
  size_t passes = log_.LinesContaining("do refresh").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log_.LinesContaining("do refresh").size(), passes) << "a stopped refresh posts nothing";
}

// ConfigureInstance works only before the first GetInstance call in the process, so no other test
// in the same program may create the instance earlier.
TEST_F(HttpDnsClientTest, TheProcessWideInstanceIsMadeOnce) {
  HttpDnsSettings settings = Settings();
  settings.resolverList = {server_->address(0)};
  // The process-wide instance outlives this fixture, so it must not keep the fixture's thread
  // factory and sleep function, which refer to members that are destroyed with the test.
  settings.threadFactory = nullptr;
  settings.sleep = nullptr;
  bool configured = HttpDnsClient::ConfigureInstance(settings);
  std::vector<HttpDnsClient*> seen(8);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] { seen[i] = HttpDnsClient::GetInstance(); });
  for (auto& t : callers)
    t.join();
  for (HttpDnsClient* p : seen)
    EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_TRUE(configured);
  // The instance exists by now, so new settings are refused even though they equal the ones in
  // use.
  EXPECT_FALSE(HttpDnsClient::ConfigureInstance(settings));
}

}  // namespace
}  // namespace vela::rtc
