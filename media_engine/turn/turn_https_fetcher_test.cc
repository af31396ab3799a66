/*
 * Drives the TURN fetcher against a local HTTPS server and scripted or real proxies, checking both
 * what comes back to the caller and what arrived on the wire. The fixture builds a test
 * certificate authority, starts a server with two listeners (service and HTTPS proxy) and hands
 * out ready signed batches. Each test scripts the server's answer, runs a batch directly, through
 * a fetcher or through a whole manager, then compares the responses with the server's recorded
 * requests. Timing tests use answers delayed far beyond their limits, so that just a time-out or a
 * stop can end them in time. A process-wide sigaction wrapper lets the last test count changes to
 * the SIGPIPE handler.
 */
#include "media_engine/turn/turn_https_fetcher.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "rtc_base/third_party/base64/base64.h"
#include "testing/common/process_counts.h"
#include "testing/common/application_pipe_handler.h"
#include "testing/https_server/test_server.h"
#include "testing/socks5/dante_proxy.h"
#include "testing/socks5/scripted_proxy.h"
#include "testing/test_pki/test_pki.h"

// Calls that set SIGPIPE's disposition, counted while `g_count_sigpipe` is
// set. This definition stands in front of the C library's for the libraries
// of the process (libcurl among them) and forwards to it.
static std::atomic<bool> g_count_sigpipe{false};
// Atomic because the calls counted may come from whatever thread a library uses.
static std::atomic<int> g_sigpipe_sets{0};

// Needs C linkage and the exact C signature, since the dynamic linker matches it by symbol name
// alone. It serves the whole process, so every call must still reach the real function, whatever
// the signal.
extern "C" int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  using Real = int (*)(int, const struct sigaction*, struct sigaction*);
  // RTLD_NEXT looks past this definition; calling sigaction by name here would recurse for ever.
  // The static makes the lookup run once, on the first call, and its initialisation is
  // thread-safe.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sigaction"));
  // A null act merely reads the current disposition and is not counted, so looking at the handler
  // is allowed and replacing it is not.
  if (sig == SIGPIPE && act && g_count_sigpipe.load()) ++g_sigpipe_sets;
  return real(sig, act, old);
}

namespace vela::media {
namespace {

using vela::testing::HttpsTestServer;
using vela::testing::RecordedRequest;
using vela::testing::ScriptedResponse;
using vela::testing::TestPki;

constexpr char kPath[] = "/v1/turn/select";

// Gives each test its own certificates, server and trust file, so recorded requests and scripts
// cannot leak from one test into another.
class TurnHttpsFetcherTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the leaf needs a working authority, the server needs the leaf,
  // and the ASSERTs stop at the first failure so that no test runs on a null server.
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(pki_.MakeLeaf("turn", {}, {"127.0.0.1"}));
    HttpsTestServer::Options options;
    // The service, and the same server as an HTTPS proxy.
    options.listeners = {{"turn"}, {"turn"}};
    server_ = HttpsTestServer::Start(pki_, options);
    ASSERT_TRUE(server_);
    // Without this the fetcher would check against the system's anchors, which do not include the
    // test authority.
    fetch_options_.ca_file = pki_.ca_file();
  }

  // Builds what the manager would send, with a signature over the same timestamp as the body. The
  // clock value is fixed so that a test can compare the body byte for byte. A timeout_ms of 0
  // means no time-out of its own, and an empty ips still yields a usable url.
  TurnRequestBatch Batch(std::vector<std::string> ips, int timeout_ms = 2000) {
    TurnRequestBatch batch;
    batch.url = "https://127.0.0.1:" + std::to_string(server_->port(0)) + kPath;
    batch.ts = 1735689600123;
    batch.body = BuildTurnRequestBody(batch.ts, {{"mode", "conference"}});
    batch.authorization = SignTurnTimestamp("k", batch.ts);
    batch.ips = std::move(ips);
    batch.timeout_ms = timeout_ms;
    return batch;
  }

  // Declared ahead of server_, so it is destroyed after it: the server was started from these
  // certificates.
  TestPki pki_;
  std::unique_ptr<HttpsTestServer> server_;
  TurnHttpsOptions fetch_options_;
};

// One POST per address, leaving from it, whether one multi handle drives
// the batch or a fetcher deals it to its lanes.
TEST_F(TurnHttpsFetcherTest, OnePostPerAddressFromThatAddress) {
  // Made once and outside the case table, so the fetcher's case holds a copy of a ready function
  // rather than building one per call.
  const TurnFetcher lanes = MakeTurnHttpsFetcher(fetch_options_);
  struct Case {
    const char* name;
    std::vector<std::string> ips;
    TurnFetcher fetch;
  } cases[] = {
      {"one multi handle", {"127.0.0.1", "127.0.0.2"},
       [this](const TurnRequestBatch& b) { return FetchTurnBatch(b, fetch_options_); }},
      {"a fetcher's lanes",
       {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8",
        "127.0.0.9"},
       lanes},
  };
  // Nine addresses are one more than kTurnFetchLanes, so at least one lane must carry two
  // transfers even on a machine with many cores.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first matters because the checks below count the recorded requests; the first
    // case's two would otherwise be added to the second's nine.
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->Script(0, kPath, {{200, R"({"statusCode":200,"a":1})"}}));
    const auto batch = Batch(c.ips);
    auto responses = c.fetch(batch);
    ASSERT_EQ(responses.size(), batch.ips.size());
    // The order of responses is not part of the contract. Sorting as text gives back the order of
    // batch.ips because the addresses differ in one final digit; an address ending in 10 would
    // sort ahead of one ending in 2.
    std::sort(responses.begin(), responses.end(), [](const auto& a, const auto& b) { return a.ip < b.ip; });
    for (size_t i = 0; i < batch.ips.size(); ++i) {
      EXPECT_EQ(responses[i].ip, batch.ips[i]);
      EXPECT_EQ(responses[i].local_ip, batch.ips[i]);
      // The far end of the connection is the service for every transfer, while local_ip follows
      // the address asked for.
      EXPECT_EQ(responses[i].primary_ip, "127.0.0.1");
      EXPECT_EQ(responses[i].code, 200);
      EXPECT_NE(responses[i].data.find("\"statusCode\":200"), std::string::npos);
      EXPECT_GT(responses[i].time_total, 0);
      EXPECT_GE(responses[i].time_offset, 0);
    }
    const auto requests = server_->Requests(kPath);
    ASSERT_EQ(requests.size(), batch.ips.size());
    // The server's view of the peer address is independent of what the fetcher reports about
    // itself, so this proves the binding really happened.
    std::vector<std::string> sources;
    for (const RecordedRequest& r : requests) sources.push_back(r.client_ip);
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, batch.ips);
    for (const RecordedRequest& r : requests) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.Header("Accept"), "application/json");
      EXPECT_EQ(r.Header("Authorization"), batch.authorization);
      EXPECT_EQ(r.Header("Authorization").size(), 88u);
      // The timestamp is batch.ts, written as a JSON number behind the option field, not as a
      // quoted string.
      EXPECT_EQ(r.body, R"({"mode":"conference","timestamp":1735689600123})");
    }
  }
}

// Credentials with the characters a URL form would mangle reach each proxy
// exactly as given, and the request goes through it to the service.
TEST_F(TurnHttpsFetcherTest, ProxiesSeeTheCredentialsExactly) {
  struct Row {
    const char* user;
    const char* password;
  };
  // An at sign, a colon or a percent sign inside user information would be read as a separator or
  // an escape if the credentials were pasted into the proxy URL.
  const Row rows[] = {{"a%b@c", "p:q%r@s"}, {"u:v", "p:q%r@s"}};
  const std::string target = "127.0.0.1:" + std::to_string(server_->port(0));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user);
    {
      SCOPED_TRACE("HTTPS proxy (CONNECT over TLS)");
      ASSERT_TRUE(server_->Clear());
      ASSERT_TRUE(server_->Script(0, kPath, {{200, R"({"statusCode":200})"}}));
      auto batch = Batch({"127.0.0.1"});
      batch.proxy_url = "https://127.0.0.1:" + std::to_string(server_->port(1));
      batch.proxy_username = row.user;
      batch.proxy_password = row.password;
      const auto responses = FetchTurnBatch(batch, fetch_options_);
      ASSERT_EQ(responses.size(), 1u);
      EXPECT_EQ(responses[0].code, 200);
      const auto connects = server_->Requests(target);
      ASSERT_EQ(connects.size(), 1u);
      EXPECT_EQ(connects[0].method, "CONNECT");
      EXPECT_EQ(connects[0].listener, 1);
      EXPECT_EQ(connects[0].scheme, "https");
      EXPECT_EQ(connects[0].Header("Proxy-Authorization"),
                "Basic " + rtc::Base64::Encode(std::string(row.user) + ":" + row.password));
      // The tunnelled POST must show up on listener 0: the proxy listener saw the CONNECT and
      // nothing of the request itself.
      ASSERT_EQ(server_->Requests(kPath).size(), 1u);
      EXPECT_EQ(server_->Requests(kPath)[0].listener, 0);
    }
    {
      SCOPED_TRACE("SOCKS5 proxy");
      ASSERT_TRUE(server_->Clear());
      ASSERT_TRUE(server_->Script(0, kPath, {{200, R"({"statusCode":200})"}}));
      const uint16_t service_port = static_cast<uint16_t>(server_->port(0));
      // Plays the server side of a SOCKS5 handshake step by step and records each client message,
      // giving three entries: greeting, credentials, CONNECT. Reads are sized from the lengths the
      // client sent, so a wrong length shows up as a wrong record.
      vela::testing::ScriptedProxy proxy([service_port](vela::testing::ScriptedProxy& p) {
        const std::string greeting = p.Read(2);
        // The second greeting byte is the number of method bytes that follow. A short read counts
        // as zero, so a client that hung up does not cause an out-of-range index.
        p.Record(greeting + p.Read(static_cast<unsigned char>(greeting.size() == 2 ? greeting[1] : 0)));
        p.Write(std::string("\x05\x02", 2));  // username/password
        const std::string head = p.Read(2);
        // The cast to unsigned char keeps a length of 128 or more from turning negative where char
        // is signed.
        const std::string user = p.Read(head.size() == 2 ? static_cast<unsigned char>(head[1]) : 0);
        const std::string plen = p.Read(1);
        const std::string password = p.Read(plen.empty() ? 0 : static_cast<unsigned char>(plen[0]));
        p.Record(head + user + plen + password);
        p.Write(std::string("\x01\x00", 2));
        // Ten bytes are four of header, four of IPv4 address and two of port.
        p.Record(p.Read(10));  // CONNECT to an IPv4 address
        // The explicit length is needed because the reply contains zero bytes, at which a plain
        // literal conversion would stop after two bytes.
        p.Write(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
        p.Tunnel("127.0.0.1", service_port);
      });
      auto batch = Batch({"127.0.0.1"});
      batch.proxy_url = "socks5://127.0.0.1:" + std::to_string(proxy.port());
      batch.proxy_username = row.user;
      batch.proxy_password = row.password;
      const auto responses = FetchTurnBatch(batch, fetch_options_);
      ASSERT_EQ(responses.size(), 1u);
      EXPECT_EQ(responses[0].code, 200);
      const auto received = proxy.Received();
      // An ASSERT, because the entries 1 and 2 are indexed below and a handshake broken off early
      // would leave fewer.
      ASSERT_GE(received.size(), 3u);
      const std::string user = row.user, password = row.password;
      // RFC 1929: version 1, the lengths, the bytes as given.
      EXPECT_EQ(received[1], std::string(1, '\x01') + static_cast<char>(user.size()) + user +
                                 static_cast<char>(password.size()) + password);
      // The port travels high byte first: 8443, for example, is 0x20FB and goes out as 0x20, then
      // 0xFB.
      EXPECT_EQ(received[2], std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                                 static_cast<char>(service_port >> 8) + static_cast<char>(service_port & 0xff));
      EXPECT_EQ(server_->Requests(kPath).size(), 1u);
    }
  }
}

// A real SOCKS5 proxy (Dante) checks the user's password: the right one
// carries the request to the service, a wrong one ends the transfer there.
TEST_F(TurnHttpsFetcherTest, ThroughDanteWithAPlainUser) {
  // A null result means the proxy could not be started, and the test is then skipped rather than
  // failed.
  auto dante = vela::testing::DanteProxy::Start(pki_.dir(), "velaturn", "s3cret-proxy");
  if (!dante) GTEST_SKIP() << "Dante cannot run here (scripts/install-deps installs dante-server)";
  ASSERT_TRUE(server_->Script(0, kPath, {{200, R"({"statusCode":200})"}}));
  for (const char* password : {"s3cret-proxy", "wrong"}) {
    SCOPED_TRACE(password);
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->Script(0, kPath, {{200, R"({"statusCode":200})"}}));
    auto batch = Batch({"127.0.0.1"});
    batch.proxy_url = "socks5://127.0.0.1:" + std::to_string(dante->port());
    batch.proxy_username = "velaturn";
    batch.proxy_password = password;
    // Created before the fetch so that it sees the lines the fetch logs; neither the right nor the
    // wrong password may be among them.
    testing::LogCapture log;
    const auto responses = FetchTurnBatch(batch, fetch_options_);
    ASSERT_EQ(responses.size(), 1u);
    const bool right = std::string(password) == "s3cret-proxy";
    // A refused login still counts as a completed transfer: one response comes back, with code 0,
    // and the service has seen no request.
    EXPECT_EQ(responses[0].code, right ? 200 : 0);
    EXPECT_EQ(server_->Requests(kPath).size(), right ? 1u : 0u);
    EXPECT_FALSE(log.Contains(password));
  }
}

// Each row sets an answer and what must be left of it. An HTTP error keeps its code and body,
// while a transfer that was cut off, timed out or dropped returns code 0 and no data, yet still
// one response.
TEST_F(TurnHttpsFetcherTest, FailedTransfersComeBackWithoutData) {
  struct Row {
    const char* name;
    ScriptedResponse answer;
    int timeout_ms;
    int64_t code;
    bool data;
    int max_ms;
  };
  ScriptedResponse stalled;
  stalled.status = 200;
  stalled.body = R"({"statusCode":200})";
  stalled.delay_ms = 30000;
  ScriptedResponse dropped;
  dropped.drop = true;
  // The two size rows pin the limit from both sides: 65536 bytes pass with code 200, and 65537 end
  // the transfer and lose even the status. The time limits sit well under the stall of 30 seconds,
  // so the stalled row can pass just through its 300 ms time-out.
  const Row rows[] = {
      {"server error", {500, "oops"}, 2000, 500, true, 1500},
      {"over 64 KiB", {200, std::string(kMaxTurnAnswerBytes + 1, 'x')}, 2000, 0, false, 1500},
      {"exactly 64 KiB", {200, std::string(kMaxTurnAnswerBytes, 'x')}, 2000, 200, true, 1500},
      {"stalled", stalled, 300, 0, false, 1200},
      {"dropped", dropped, 2000, 0, false, 1500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->Script(0, kPath, {row.answer}));
    testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const auto responses = FetchTurnBatch(Batch({"127.0.0.1"}, row.timeout_ms), fetch_options_);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].code, row.code);
    EXPECT_EQ(!responses[0].data.empty(), row.data);
    EXPECT_LT(ms, row.max_ms);
    if (std::string(row.name) == "over 64 KiB") {
      EXPECT_TRUE(log.Contains("TURN answer over 65536 bytes, transfer ended, ip: 127.0.0.1"));
    }
  }
}

// A stopped batch returns no responses at all, unlike a failed one, which returns a response with
// code 0.
TEST_F(TurnHttpsFetcherTest, StopEndsAStalledBatchAtOnce) {
  ScriptedResponse stalled;
  stalled.body = R"({"statusCode":200})";
  stalled.delay_ms = 30000;
  ASSERT_TRUE(server_->Script(0, kPath, {stalled}));
  // One address through the batch call, then four through a fetcher's
  // lanes: every lane sees the stop.
  const struct {
    std::vector<std::string> ips;
    bool lanes;
  } rows[] = {{{"127.0.0.1"}, false}, {{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ips.size());
    std::atomic<bool> stop{false};
    auto batch = Batch(row.ips, 0);  // no time-out of its own
    // The batch holds a pointer, so the flag must outlive the fetch; it lives in the loop body,
    // which ends after the stopper is joined.
    batch.stop = &stop;
    // The fetcher is made and let go outside the timed call: its lanes'
    // handles are the manager's for its life, not a batch's cost.
    const TurnFetcher fetch = row.lanes ? MakeTurnHttpsFetcher(fetch_options_)
                                        : [this](const TurnRequestBatch& b) { return FetchTurnBatch(b, fetch_options_); };
    std::chrono::steady_clock::time_point stopped;
    // The time is taken before the flag is set, so a correct batch cannot end earlier than
    // stopped. Reading stopped is allowed after the join, which orders the write before it.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stopped = std::chrono::steady_clock::now();
      stop = true;
    });
    const auto responses = fetch(batch);
    // Taken before the join, so the measured time does not include the end of the stopper thread.
    const auto end = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_TRUE(responses.empty());
    EXPECT_GE(end, stopped) << "the batch ended before its stop";
    // From the stop to the batch's end: a poll slice and the lanes' clean-up.
    EXPECT_LT(end - stopped, std::chrono::milliseconds(400))
        << std::chrono::duration_cast<std::chrono::milliseconds>(end - stopped).count() << " ms after the stop";
  }
}

// The time-out is 20 seconds and the answer is delayed by 30, so a return within one second can
// come just from the stop flag the destructor sets.
TEST_F(TurnHttpsFetcherTest, DestroyingTheManagerDuringAStalledTransferReturnsSoon) {
  ScriptedResponse stalled;
  stalled.body = R"({"statusCode":200})";
  stalled.delay_ms = 30000;
  ASSERT_TRUE(server_->Script(0, kPath, {stalled}));
  auto config = std::make_shared<MvxConfig>();
  // The raw string ends right after the opening quote of the url value, and the next one begins
  // with its closing quote, so the address lands inside the JSON string.
  config->UpdateConfig(R"({"turnRequestConfig":{"requestTimeout":20000},"turnSelectConfig":{"privateKey":"k","url":")" +
                       Batch({}).url + R"("}})");
  auto network = rtc::Thread::Create();
  ASSERT_TRUE(network->Start());
  TurnManager::Options options;
  options.fetcher = MakeTurnHttpsFetcher(fetch_options_);
  auto manager = std::make_unique<TurnManager>(config, nullptr, nullptr, network.get(), options);
  manager->RequestTurns("127.0.0.1");
  // Waits up to two seconds (200 steps of 10 ms) for the request to reach the server; destroying
  // the manager earlier would test an idle thread instead of a stalled transfer.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && server_->Requests(kPath).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !server_->Requests(kPath).empty();
  }());
  const auto start = std::chrono::steady_clock::now();
  manager.reset();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 1000);
  // The network thread must still run while the manager is destroyed, because the destructor makes
  // a blocking call on it.
  network->Stop();
}

// Managers over the real transfers, made, asked and destroyed 50 times (half
// of them while their transfer may still run): threads and descriptors come
// back to where they were.
TEST_F(TurnHttpsFetcherTest, RepeatedManagersLeaveNoThreadOrDescriptorBehind) {
  ScriptedResponse answer{200, R"({"statusCode":200})"};
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(R"({"turnRequestConfig":{"requestTimeout":2000},"turnSelectConfig":{"privateKey":"k","url":")" +
                       Batch({}).url + R"("}})");
  auto network = rtc::Thread::Create();
  ASSERT_TRUE(network->Start());
  // Round 0 runs a single cycle and checks nothing: what the first use sets up once for the
  // process is then already part of the counts that round 1 starts from.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->Script(0, kPath, {answer}));
    const size_t threads = vela::testing::CountThreads();
    const size_t fds = vela::testing::CountDescriptors();
    const int cycles = round == 0 ? 1 : 50;
    for (int i = 0; i < cycles; ++i) {
      TurnManager::Options options;
      options.fetcher = MakeTurnHttpsFetcher(fetch_options_);
      auto manager = std::make_unique<TurnManager>(config, nullptr, nullptr, network.get(), options);
      const size_t before = server_->Requests(kPath).size();
      manager->RequestTurns("127.0.0.1");
      // Even cycles wait for the request to arrive and odd ones destroy the manager at once,
      // giving 25 of each in round 1. The odd ones cover a queue whose task may not have started.
      if (i % 2 == 0) {
        ASSERT_TRUE([&] {
          for (int w = 0; w < 300 && server_->Requests(kPath).size() == before; ++w) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          return server_->Requests(kPath).size() > before;
        }()) << i;
      }
      // Runs before the next cycle and before the counts, and must join the request thread and
      // close its handles.
      manager.reset();
    }
    if (round == 1) {
      EXPECT_EQ(vela::testing::CountThreads(), threads);
      EXPECT_EQ(vela::testing::CountDescriptors(), fds);
    }
  }
  network->Stop();
}

// The fetcher leaves the application's SIGPIPE handler alone: libcurl would
// otherwise set the disposition to ignored and back around every step of a
// transfer (an embedding JVM then reports its handler as modified), also in
// a batch without a time-out of its own.
TEST_F(TurnHttpsFetcherTest, TheApplicationsPipeHandlerIsNeverTouched) {
  vela::testing::ApplicationPipeHandler mine;
  ASSERT_TRUE(mine.installed());
  for (const int timeout_ms : {0, 2000}) {
    SCOPED_TRACE(timeout_ms);
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->Script(0, kPath, {{200, R"({"statusCode":200})"}, {500, "oops"}}));
    // Reset before counting is switched on, and counting is switched off before the checks, so
    // just the calls made during the fetch are counted.
    g_sigpipe_sets = 0;
    g_count_sigpipe = true;
    const auto responses = FetchTurnBatch(Batch({"127.0.0.1", "127.0.0.2"}, timeout_ms), fetch_options_);
    g_count_sigpipe = false;
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(g_sigpipe_sets.load(), 0);
    // The count alone would miss a change made by another route, so the installed handler is
    // looked at as well.
    EXPECT_TRUE(vela::testing::ApplicationPipeHandler::InPlace());
  }
}

}  // namespace
}  // namespace vela::media
