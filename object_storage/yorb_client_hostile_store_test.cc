// The client against a hostile store: answers that never end, error
// documents under a success status, answers that drip. Each case bounds what
// the client may spend (memory read from the process, time, requests).
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "object_storage/model/yorb_result.h"
#include "object_storage/store_test_support.h"

namespace NimbusCloud::YORB::hostile_store {

using vela::testing::ObjectStoreFault;
using vela::testing::ObjectStoreMatch;

constexpr char kBucket[] = "vela-test";
constexpr int64_t kXmlCap = static_cast<int64_t>(kXmlAnswerLimit);

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
int64_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoll(line.substr(field.size() + 1)) << 10;
  return -1;
}

// Sets the process's peak RSS back to its current RSS.
bool ResetPeakRss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

class HostileStoreTest : public StoreSuiteTest {
 protected:
  // A client of the store's clear endpoint; `retries` with waits of 10 ms.
  static std::unique_ptr<YorbClient> Client(long retries, const std::function<void(ClientConfiguration&)>& tune = {}) {
    ClientConfiguration config;
    config.retryStrategy = std::make_shared<DefaultRetryStrategy>(retries, 10);
    if (tune) tune(config);
    const auto& c = store_->long_term();
    return std::make_unique<YorbClient>(store_->http_endpoint(), c.id, c.secret, config);
  }
  static int Count(const std::string& op) {
    int n = 0;
    for (const auto& r : store_->Requests()) n += r.op == op;
    return n;
  }
};

TEST_F(HostileStoreTest, AnEndlessXmlAnswerIsCutAtItsCapOnceWithItsOwnError) {
  ObjectStoreFault endless;
  endless.times = -1;
  endless.endless_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>vela-test</Name>";
  endless.endless_unit = "<Contents><Key>k</Key><Size>1</Size></Contents>";
  ASSERT_TRUE(store_->AddFault({.op = "list-objects"}, {endless}));
  const auto client = Client(3);
  const int64_t rss = StatusBytes("VmRSS");
  ASSERT_TRUE(ResetPeakRss());
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = client->ListObjects(kBucket);
  const int64_t ms = MsSince(start);
  const int64_t peak = StatusBytes("VmHWM") - rss;
  std::cout << "endless XML answer: " << ms << " ms, peak RSS +" << (peak >> 10) << " KiB\n";
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "ClientError:100005");
  EXPECT_NE(outcome.error().Message().find(std::to_string(kXmlCap)), std::string::npos)
      << outcome.error().Message();
  EXPECT_EQ(Count("list-objects"), 1);  // not retried
  EXPECT_LT(peak, kXmlCap + (4 << 20));
  EXPECT_LT(ms, 5000);
}

}  // namespace NimbusCloud::YORB::hostile_store
