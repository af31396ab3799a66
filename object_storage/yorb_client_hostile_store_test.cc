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

constexpr int64_t kXmlCap = static_cast<int64_t>(kXmlAnswerLimit);

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
int64_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoll(line.substr(field.size() + 1)) << 10;
  return -1;
}

// Resident bytes per byte the program touches, a fraction: ThreadSanitizer
// keeps four bytes of shadow beside each (its x86-64 layout),
// AddressSanitizer one beside each eight, resident as the memory is; the
// peak read under them is this many times the plain tree's.
struct ResidentPerTouchedByte {
  int64_t resident, touched;
};
#if defined(__SANITIZE_THREAD__)
constexpr ResidentPerTouchedByte kResidentPerTouchedByte{5, 1};
#elif defined(__SANITIZE_ADDRESS__)
constexpr ResidentPerTouchedByte kResidentPerTouchedByte{9, 8};
#else
constexpr ResidentPerTouchedByte kResidentPerTouchedByte{1, 1};
#endif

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
  const int64_t resident = StatusBytes("VmHWM") - rss;
  const int64_t peak = resident * kResidentPerTouchedByte.touched / kResidentPerTouchedByte.resident;
  std::cout << "endless XML answer: " << ms << " ms, peak RSS +" << (resident >> 10) << " KiB, the program's "
            << (peak >> 10) << " KiB\n";
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "ClientError:100005");
  EXPECT_NE(outcome.error().Message().find(std::to_string(kXmlCap)), std::string::npos)
      << outcome.error().Message();
  EXPECT_EQ(Count("list-objects"), 1);  // not retried
  EXPECT_LT(peak, kXmlCap + (4 << 20));
  EXPECT_LT(ms, 5000);
}

// The outcome's success and error of one operation whose result is read from
// an XML answer.
struct Read {
  const char* name;
  const char* op;  // as the store's fault rules match it
  std::function<std::pair<bool, YorbError>(const YorbClient&)> run;
};

template <typename O>
std::pair<bool, YorbError> Of(const O& outcome) {
  return {outcome.isSuccess(), outcome.isSuccess() ? YorbError() : outcome.error()};
}

TEST_F(HostileStoreTest, AnErrorDocumentUnderA2xxIsTheOperationsError) {
  const Read reads[] = {
      {"ListObjects", "list-objects", [](const YorbClient& c) { return Of(c.ListObjects(kBucket)); }},
      {"ListObjectsV2", "list-objects-v2",
       [](const YorbClient& c) { return Of(c.ListObjectsV2(ListObjectsV2Request(kBucket))); }},
      {"ListObjectVersions", "list-versions", [](const YorbClient& c) { return Of(c.ListObjectVersions(kBucket)); }},
      {"ListBuckets", "list-buckets", [](const YorbClient& c) { return Of(c.ListBuckets()); }},
      {"GetBucketAcl", "bucket-acl", [](const YorbClient& c) { return Of(c.GetBucketAcl(kBucket)); }},
      {"InitiateMultipartUpload", "initiate",
       [](const YorbClient& c) { return Of(c.InitiateMultipartUpload(InitiateMultipartUploadRequest(kBucket, "k"))); }},
      {"ListParts", "list-parts",
       [](const YorbClient& c) { return Of(c.ListParts(ListPartsRequest(kBucket, "k", "some-upload"))); }},
      {"GetObjectTagging", "object-tagging",
       [](const YorbClient& c) { return Of(c.GetObjectTagging(GetObjectTaggingRequest(kBucket, "k"))); }},
      {"DeleteObjects", "multi-delete",
       [](const YorbClient& c) { return Of(c.DeleteObjects(kBucket, DeletedKeyList{"k"})); }},
  };
  const auto client = Client(3);
  for (int status : {200, 203}) {
    for (const Read& r : reads) {
      SCOPED_TRACE(std::string(r.name) + " under " + std::to_string(status));
      store_->ClearFaults();
      store_->ClearRequests();
      ObjectStoreFault late;
      late.status = status;
      late.code = "InternalError";
      late.message = "The store failed after its status line.";
      ASSERT_TRUE(store_->AddFault({.op = r.op}, {late}));
      const auto [ok, error] = r.run(*client);
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.Code(), "InternalError");
      EXPECT_EQ(error.Message(), "The store failed after its status line.");
      EXPECT_FALSE(error.RequestId().empty());
      EXPECT_EQ(Count(r.op), 1);  // a store's answer, not a transfer's failure: not retried
    }
  }
}

TEST_F(HostileStoreTest, ACopyReadsItsResultOrFails) {
  ASSERT_TRUE(store_->PutObject(kBucket, "copy/source", "sixteen bytes ok"));
  struct Case {
    const char* name;
    ObjectStoreFault fault;  // status 0: none
    std::string code;        // "" for success
  };
  ObjectStoreFault late;
  late.status = 200;
  late.code = "InternalError";
  late.message = "The copy failed after its status line.";
  ObjectStoreFault garbled;
  garbled.status = 200;
  garbled.body = "not xml";
  const Case cases[] = {{"copied", {}, ""}, {"late failure", late, "InternalError"}, {"no result", garbled, "ParseXMLError"}};
  const auto client = Client(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->ClearFaults();
    if (c.fault.status) {
      ASSERT_TRUE(store_->AddFault({.op = "copy"}, {c.fault}));
    }
    CopyObjectRequest copy(kBucket, "copy/target");
    copy.setCopySource(kBucket, "copy/source");
    const auto outcome = client->CopyObject(copy);
    if (c.code.empty()) {
      ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
      EXPECT_FALSE(outcome.result().ETag().empty());
    } else {
      ASSERT_FALSE(outcome.isSuccess());
      EXPECT_EQ(outcome.error().Code(), c.code);
    }
  }
}

TEST_F(HostileStoreTest, AnAnswerDrippingPastTheDeadlineEndsWithATimeOut) {
  // Five bytes a second pass the stall check (1 byte/s for 5 s); only the
  // deadline ends such an answer.
  ObjectStoreFault drip;
  drip.times = -1;
  drip.drip_ms = 200;
  ASSERT_TRUE(store_->PutObject(kBucket, "drip/get", "a small object"));
  const struct {
    const char* name;
    std::string method;
    std::function<std::pair<bool, YorbError>(const YorbClient&)> run;
  } cases[] = {
      {"GET", "GET", [](const YorbClient& c) { return Of(c.GetObject(kBucket, "drip/get")); }},
      {"PUT", "PUT", [](const YorbClient& c) { return Of(c.PutObject(kBucket, "drip/put", StreamOf("put body"))); }},
  };
  const auto client = Client(1, [](ClientConfiguration& c) {
    c.requestTimeoutMs = 5000;
    c.requestDeadlineMs = 400;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->ClearFaults();
    store_->ClearRequests();
    ASSERT_TRUE(store_->AddFault({.method = c.method}, {drip}));
    const auto start = std::chrono::steady_clock::now();
    const auto [ok, error] = c.run(*client);
    const int64_t ms = MsSince(start);
    std::cout << c.name << " dripping past a 400 ms deadline: " << ms << " ms\n";
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.Code(), "ClientError:200028");
    EXPECT_EQ(store_->Requests().size(), 2u);  // the time-out is retried as configured
    EXPECT_GE(ms, 800);
    EXPECT_LT(ms, 2500);
  }
}

}  // namespace NimbusCloud::YORB::hostile_store
