// The loopback HTTPS server's concurrency, which timing tests and benches of
// request batches rely on: connections are served at once, so a batch's
// requests all arrive before the first slow answer leaves, and a client that
// connects and then says nothing (or stops inside its TLS handshake) holds
// only its own connection. A client that hangs up on a held-back answer is
// noted when it does, which time-out tests take as the client's give-up.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/common/wait_until.h"
#include "testing/https_server/test_server.h"

namespace vela::testing {
namespace {

using Clock = std::chrono::steady_clock;

class HttpsTestServerConcurrency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    pki_ = new TestPki;
    ASSERT_TRUE(pki_->MakeLeaf("local", {}, {"127.0.0.1"}));
    HttpsTestServer::Options options;
    options.listeners = {{"local"}};
    server_ = HttpsTestServer::Start(*pki_, options).release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->Clear()); }

  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(server_->port(0)) + path;
  }

  // Runs the requests together on one multi handle; their statuses (0: failed).
  std::vector<long> FetchAll(const std::vector<std::string>& urls, long timeout_ms = 10000) {
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easies;
    for (const auto& url : urls) {
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_CAINFO, pki_->ca_file().c_str());
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
      curl_multi_add_handle(multi, e);
      easies.push_back(e);
    }
    int running = 0;
    do {
      curl_multi_perform(multi, &running);
      if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    } while (running);
    std::vector<long> statuses;
    for (CURL* e : easies) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      statuses.push_back(status);
      curl_multi_remove_handle(multi, e);
      curl_easy_cleanup(e);
    }
    curl_multi_cleanup(multi);
    return statuses;
  }

  static TestPki* pki_;
  static HttpsTestServer* server_;
};

TestPki* HttpsTestServerConcurrency::pki_ = nullptr;
HttpsTestServer* HttpsTestServerConcurrency::server_ = nullptr;

TEST_F(HttpsTestServerConcurrency, SlowAnswersOfABatchOverlap) {
  constexpr int kDelayMs = 500;
  constexpr int kBatch = 8;
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->Script(0, "/slow", {{200, "late", kDelayMs}}));
    const auto start = Clock::now();
    const std::vector<long> statuses = FetchAll(std::vector<std::string>(kBatch, Url(scheme, "/slow")));
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(statuses, std::vector<long>(kBatch, 200));
    const auto requests = server_->Requests("/slow");
    ASSERT_EQ(requests.size(), static_cast<size_t>(kBatch));
    const auto [first, last] = std::minmax_element(
        requests.begin(), requests.end(),
        [](const RecordedRequest& a, const RecordedRequest& b) { return a.arrival_ms < b.arrival_ms; });
    // One at a time, the second request would be read only after the first
    // answer, kDelayMs later; the whole batch would take kBatch times that.
    EXPECT_LT(last->arrival_ms - first->arrival_ms, kDelayMs);
    EXPECT_LT(elapsed_ms, 3 * kDelayMs);
  }
}

TEST_F(HttpsTestServerConcurrency, AHangUpOnAHeldAnswerIsNotedWhenItComes) {
  constexpr int kHoldMs = 1500;
  struct Case {
    const char* scheme;
    long client_timeout_ms;
    bool hangs_up;
  };
  const Case kCases[] = {{"http", 300, true}, {"https", 300, true}, {"https", 5000, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.hangs_up ? ", hangs up" : ", waits"));
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->Script(0, "/held", {{200, "late", kHoldMs}}));
    EXPECT_EQ(FetchAll({Url(c.scheme, "/held")}, c.client_timeout_ms), std::vector<long>{c.hangs_up ? 0 : 200});
    // The status is recorded once the hold is over.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto requests = server_->Requests("/held");
          return requests.size() == 1 && requests[0].status != 0;
        },
        kHoldMs + 5000));
    const RecordedRequest r = server_->Requests("/held")[0];
    if (c.hangs_up) {
      EXPECT_GT(r.gone_ms, r.arrival_ms);
      EXPECT_LT(r.gone_ms, r.arrival_ms + kHoldMs);
    } else {
      EXPECT_EQ(r.gone_ms, 0);
    }
  }
}

// A connection that sent these bytes and then nothing more.
struct Stalled {
  const char* name;
  std::string bytes;
};

TEST_F(HttpsTestServerConcurrency, StalledClientHoldsOnlyItsConnection) {
  const Stalled kCases[] = {
      {"connected, silent", ""},
      {"inside a TLS handshake", std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const Stalled& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->port(0)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (!c.bytes.empty()) {
      ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    }
    // Let the server take the stalled connection first.
    usleep(100 * 1000);
    const auto start = Clock::now();
    EXPECT_EQ(FetchAll({Url("https", "/other"), Url("http", "/other")}), (std::vector<long>{404, 404}));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    close(fd);
  }
}

}  // namespace
}  // namespace vela::testing
