// Bucket operations and listings against the loopback store: listings paged
// to their end, delimiters and common prefixes, versions and delete markers,
// configurations stored as sent and read back, and a bucket's life.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "object_storage/sdk.h"
#include "object_storage/store_test_support.h"
#include "object_storage/utils.h"
#include "object_storage/yorb_client.h"
#include "testing/object_store/object_store_fixture.h"

namespace NimbusCloud::YORB {
namespace {

using vela::testing::ObjectStoreRequest;
using vela::testing::ObjectStoreServer;

// The store, its buckets and the 2,500 listing keys are built once for the suite, while each test
// gets a new client. The tests divide the buckets between them: listings read "vela-listing",
// versions go to "vela-versions", and configurations go to kBucket. An object added to
// "vela-listing" by a test would upset the exact counts in the listing tests.
class BucketStoreTest : public StoreSuiteTest {
 protected:
  static void SetUpTestSuite() {
    // The SDK is initialized before anything else here. A failed ASSERT returns from this
    // function, so no store is started and no keys are written in that case.
    ASSERT_EQ(InitializeSdk(), 0);
    ObjectStoreServer::Options options;
    options.buckets = {kBucket, "vela-listing", "vela-versions"};
    StartStore(options);
    // StartStore reports failure by leaving store_ null, and the loop below would dereference it.
    if (store_ == nullptr) return;
    // 2,500 keys with blanks, slashes and non-ASCII bytes, in three folders
    // and at the top.
    for (int i = 0; i < 2500; ++i) {
      // The longest key is a four-byte folder plus "obj 0000", 12 bytes and the terminator, well
      // inside 64.
      char key[64];
      // The folder follows i % 4, so each of the four places gets 625 of the 2,500 keys. The
      // top-level keys are those with i % 4 == 3, and "b c/" holds 1, 5, 9 and so on up to 2497.
      static const char* const kFolders[] = {"a/", "b c/", "d\xC3\xA9/", ""};
      // Padding to four digits makes byte order within a folder the same as numeric order; without
      // it "obj 10" would sort before "obj 9".
      std::snprintf(key, sizeof(key), "%sobj %04d", kFolders[i % 4], i);
      // The content is the number itself, so an object's size, one to four bytes, can be worked
      // out from its key.
      ASSERT_TRUE(store_->PutObject("vela-listing", key, std::to_string(i)));
      // A std::set of strings sorts bytewise and so doubles as the expected listing order: "a/",
      // "b c/", the non-ASCII folder, then the top-level "obj" keys.
      keys_.insert(key);
    }
  }
  // keys_ is static and outlives the test objects, so it is emptied by hand before the base class
  // takes the store down.
  static void TearDownTestSuite() {
    keys_.clear();
    StoreSuiteTest::TearDownTestSuite();
  }

  void SetUp() override {
    StoreSuiteTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // code below would go on to use a store or certificates that may not be there.
    if (HasFatalFailure()) return;
    ClientConfiguration config;
    // The client connects over HTTPS to the loopback store, so it needs the test's own CA to
    // accept the store's certificate.
    config.caFile = pki_->ca_file();
    const auto& c = store_->long_term();
    client_ = std::make_unique<YorbClient>(store_->https_endpoint(), c.id, c.secret, config);
  }

  // The store's records since the test began, each checked for a good
  // signature.
  std::vector<ObjectStoreRequest> Requests() {
    auto requests = store_->Requests();
    // EXPECT, not ASSERT, so each badly signed request is reported with its method and target, and
    // the records are still returned to the test.
    for (const auto& r : requests) EXPECT_EQ(r.verdict, "ok") << r.method << " " << r.target << " " << r.message;
    return requests;
  }

  // Filled once in SetUpTestSuite; the tests only read it.
  static inline std::set<std::string> keys_;
  std::unique_ptr<YorbClient> client_;
};

// Walks the 2,500 keys in three pages, once with plain and once with URL-encoded names. Both
// rounds must give the same list, which shows that the client decodes keys and markers itself.
TEST_F(BucketStoreTest, ObjectListingPagesByMarkerToItsEnd) {
  for (bool url : {false, true}) {
    SCOPED_TRACE(url ? "url-encoded" : "plain");
    // Without this the second round would also see the first round's three requests, and the count
    // below would be six.
    store_->ClearRequests();
    std::vector<std::string> listed;
    std::vector<size_t> pages;
    ListObjectsRequest request("vela-listing");
    request.setMaxKeys(1000);
    if (url) request.setEncodingType("url");
    // The bound ends the test if the listing keeps claiming to be truncated; three pages are
    // expected.
    for (int page = 0; page < 10; ++page) {
      const auto outcome = client_->ListObjects(request);
      ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
      const ListObjectsResult& r = outcome.result();
      EXPECT_EQ(r.Name(), "vela-listing");
      EXPECT_EQ(r.MaxKeys(), 1000);
      pages.push_back(r.ObjectSummarys().size());
      for (const ListedObject& o : r.ObjectSummarys()) {
        listed.push_back(o.Key());
        // The last four characters of the key are the padded number, and the content was that
        // number unpadded: "0042" gives 42, then "42", so a size of 2.
        EXPECT_EQ(o.Size(), static_cast<int64_t>(std::to_string(std::stoi(o.Key().substr(o.Key().size() - 4))).size()));
        EXPECT_FALSE(o.ETag().empty());
        // The ETag is expected bare, without the double quotes that HTTP puts around it.
        EXPECT_EQ(o.ETag().find('"'), std::string::npos);
      }
      if (!r.IsTruncated()) break;
      // The marker is compared with the last decoded key, so in the encoded round a marker left
      // encoded fails here and is not sent back to the store.
      ASSERT_EQ(r.NextMarker(), listed.back());
      request.setMarker(r.NextMarker());
    }
    EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500}));
    // Every key once, in the store's byte order, decoded where it was encoded.
    EXPECT_EQ(listed, std::vector<std::string>(keys_.begin(), keys_.end()));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The second request continues from the thousandth key. The first 625 keys are in "a/", so
    // listed[999] is the 375th in "b c/", number 4 * 374 + 1, that is "b c/obj 1497".
    EXPECT_EQ(requests[1].Query().at("marker"), listed[999]);
    for (const auto& r : requests) {
      EXPECT_EQ(r.op, "list-objects");
      // The listing parameters, the marker among them, are plain query parameters, so the store
      // records no signed sub-resource.
      EXPECT_EQ(r.sub, "");
      EXPECT_EQ(r.Query().count("encoding-type"), url ? 1u : 0u);
    }
  }
}

// The same walk as by marker, but continued with the token from each result. It also asks for
// owners, which are expected on every entry.
TEST_F(BucketStoreTest, TokenListingPagesByContinuationToken) {
  std::vector<std::string> listed;
  ListObjectsV2Request request("vela-listing");
  request.setMaxKeys(1000);
  request.setEncodingType("url");
  request.setFetchOwner(true);
  // Declared outside the loop because the value is checked afterwards. The last page breaks out
  // before the increment, so three requests leave it at 2.
  int pages = 0;
  for (; pages < 10; ++pages) {
    const auto outcome = client_->ListObjectsV2(request);
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
    const ListObjectsV2Result& r = outcome.result();
    // No delimiter is set, so there are no common prefixes and the key count is just the number of
    // objects.
    EXPECT_EQ(r.KeyCount(), static_cast<int32_t>(r.ObjectSummarys().size()));
    for (const ListedObject& o : r.ObjectSummarys()) {
      listed.push_back(o.Key());
      EXPECT_FALSE(o.Owner().Id().empty());
    }
    if (!r.IsTruncated()) break;
    // An empty token would start the listing again from the first key, so the test stops here
    // instead.
    ASSERT_FALSE(r.NextContinuationToken().empty());
    request.setContinuationToken(r.NextContinuationToken());
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(listed, std::vector<std::string>(keys_.begin(), keys_.end()));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].sub, "");
  // The token is a signed sub-resource; the listing's filters are not.
  EXPECT_EQ(requests[1].sub, "continuation-token");
  EXPECT_EQ(requests[2].op, "list-objects-v2");

  // Starting after a key skips it and what comes before.
  ListObjectsV2Request after("vela-listing");
  // Start-after and prefix apply together: the prefix keeps to one folder, and the start key is
  // itself left out.
  after.setStartAfter("b c/obj 2489");
  after.setPrefix("b c/");
  const auto rest = client_->ListObjectsV2(after);
  ASSERT_TRUE(rest.isSuccess());
  std::vector<std::string> tail, expected;
  for (const auto& o : rest.result().ObjectSummarys()) tail.push_back(o.Key());
  // Expected keys are filtered from the seeded set. Numbers in this folder go up in fours, so
  // after 2489 come 2493 and 2497; the literal check below makes sure the filter did not come out
  // empty.
  for (const auto& k : keys_)
    if (k.rfind("b c/", 0) == 0 && k > "b c/obj 2489") expected.push_back(k);
  EXPECT_EQ(expected, (std::vector<std::string>{"b c/obj 2493", "b c/obj 2497"}));
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(rest.result().StartAfter(), "b c/obj 2489");
}

TEST_F(BucketStoreTest, DelimiterRollsKeysIntoCommonPrefixes) {
  for (bool url : {false, true}) {
    SCOPED_TRACE(url ? "url-encoded" : "plain");
    ListObjectsRequest request("vela-listing");
    request.setDelimiter("/");
    // 625 objects and three prefixes make 628 entries, which fit in one page, so the result must
    // not be truncated.
    request.setMaxKeys(1000);
    if (url) request.setEncodingType("url");
    const auto top = client_->ListObjects(request);
    ASSERT_TRUE(top.isSuccess());
    EXPECT_EQ(top.result().CommonPrefixes(), (CommonPrefixeList{"a/", "b c/", "d\xC3\xA9/"}));
    EXPECT_EQ(top.result().Delimiter(), "/");
    // The top-level keys are 625, the three prefixes count as one entry each.
    EXPECT_EQ(top.result().ObjectSummarys().size(), 625u);
    EXPECT_FALSE(top.result().IsTruncated());
    for (const auto& o : top.result().ObjectSummarys()) EXPECT_EQ(o.Key().find('/'), std::string::npos);

    // Paged by two: the prefixes arrive one page at a time, once each.
    ListObjectsRequest small("vela-listing");
    small.setDelimiter("/");
    // An empty prefix has to behave like none at all: the totals below match those of the request
    // without one.
    small.setPrefix("");
    small.setMaxKeys(2);
    if (url) small.setEncodingType("url");
    CommonPrefixeList prefixes;
    size_t objects = 0;
    // 628 entries at two a page take 314 pages when each page is full, so 400 leaves room while
    // still ending a listing that never finishes.
    for (int page = 0; page < 400; ++page) {
      const auto outcome = client_->ListObjects(small);
      ASSERT_TRUE(outcome.isSuccess());
      // Objects and common prefixes share the page limit, so it is their sum that must not exceed
      // two.
      EXPECT_LE(outcome.result().CommonPrefixes().size() + outcome.result().ObjectSummarys().size(), 2u);
      prefixes.insert(prefixes.end(), outcome.result().CommonPrefixes().begin(),
                      outcome.result().CommonPrefixes().end());
      objects += outcome.result().ObjectSummarys().size();
      if (!outcome.result().IsTruncated()) break;
      // The result's own marker is used, not the last object key, because a page can end on a
      // common prefix or hold no objects at all.
      small.setMarker(outcome.result().NextMarker());
    }
    EXPECT_EQ(prefixes, (CommonPrefixeList{"a/", "b c/", "d\xC3\xA9/"}));
    EXPECT_EQ(objects, 625u);
  }

  // Under a prefix with a blank, everything is in the one folder.
  ListObjectsRequest folder("vela-listing");
  folder.setPrefix("b c/");
  folder.setDelimiter("/");
  folder.setEncodingType("url");
  folder.setMaxKeys(1000);
  const auto inside = client_->ListObjects(folder);
  ASSERT_TRUE(inside.isSuccess());
  EXPECT_EQ(inside.result().Prefix(), "b c/");
  // The delimiter is looked for after the prefix. What remains of "b c/obj 0001" has no slash, so
  // nothing is rolled up.
  EXPECT_TRUE(inside.result().CommonPrefixes().empty());
  EXPECT_EQ(inside.result().ObjectSummarys().size(), 625u);
  EXPECT_EQ(inside.result().ObjectSummarys().front().Key(), "b c/obj 0001");
}

// Builds eight entries, six versions and two delete markers over three keys, and lists them with
// page sizes that cut through a key's history. Order, latest flags and the separation of the two
// kinds must hold at each size.
TEST_F(BucketStoreTest, VersionsAndDeleteMarkersListInTheirOwnLists) {
  // This comes before the first write because the helper below requires each put to return a
  // version id.
  ASSERT_TRUE(client_->SetBucketVersioning(SetBucketVersioningRequest("vela-versions", VersioningStatus::Enabled))
                  .isSuccess());
  const auto status = client_->GetBucketVersioning(GetBucketVersioningRequest("vela-versions"));
  ASSERT_TRUE(status.isSuccess());
  EXPECT_EQ(status.result().Status(), VersioningStatus::Enabled);

  // k/1: three versions; k/2: one version, then deleted (a marker on top);
  // "k 3": a version, a marker, a newer version.
  std::map<std::string, std::vector<std::string>> versions;  // newest last
  std::map<std::string, std::vector<std::string>> markers;
  // An ASSERT inside a lambda only leaves the lambda, so a failed put is reported while the test
  // itself carries on.
  auto put = [&](const std::string& key, const std::string& data) {
    const auto o = client_->PutObject("vela-versions", key, StreamOf(data));
    ASSERT_TRUE(o.isSuccess()) << o.error().Code();
    ASSERT_FALSE(o.result().VersionId().empty());
    versions[key].push_back(o.result().VersionId());
  };
  // A delete without a version id removes no data here; it puts a marker on top, and the id in the
  // result is the marker's own.
  auto remove = [&](const std::string& key) {
    const auto o = client_->DeleteObject("vela-versions", key);
    ASSERT_TRUE(o.isSuccess());
    EXPECT_TRUE(o.result().DeleteMarker());
    markers[key].push_back(o.result().VersionId());
  };
  put("k/1", "a");
  put("k/1", "bb");
  put("k/1", "ccc");
  put("k/2", "x");
  remove("k/2");
  put("k 3", "y");
  remove("k 3");
  put("k 3", "zz");
  // The newest of k/2 is a marker: the object is gone for a plain read.
  EXPECT_FALSE(client_->ObjectExists("vela-versions", "k/2"));
  EXPECT_TRUE(client_->ObjectExists("vela-versions", "k 3"));

  // One page holds everything at 1000; a size of 2 gives four pages, and a size of 1 stops after
  // every single entry, even between two versions of one key.
  for (int32_t page_size : {1000, 2, 1}) {
    SCOPED_TRACE(page_size);
    // Drops the puts, deletes and earlier rounds, since the loop at the end expects nothing but
    // version listings.
    store_->ClearRequests();
    std::vector<ListedObjectVersion> got_versions;
    std::vector<ListedDeleteMarker> got_markers;
    ListObjectVersionsRequest request("vela-versions");
    request.setMaxKeys(page_size);
    request.setEncodingType("url");
    int pages = 0;
    for (; pages < 20; ++pages) {
      const auto outcome = client_->ListObjectVersions(request);
      ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Message();
      const auto& r = outcome.result();
      EXPECT_LE(r.ObjectVersionSummarys().size() + r.DeleteMarkerSummarys().size(), static_cast<size_t>(page_size));
      got_versions.insert(got_versions.end(), r.ObjectVersionSummarys().begin(), r.ObjectVersionSummarys().end());
      got_markers.insert(got_markers.end(), r.DeleteMarkerSummarys().begin(), r.DeleteMarkerSummarys().end());
      if (!r.IsTruncated()) break;
      // Both markers are needed. With one entry a page, "k/1" alone does not say which of its
      // three versions came last.
      request.setKeyMarker(r.NextKeyMarker());
      request.setVersionIdMarker(r.NextVersionIdMarker());
    }
    // pages is not incremented for the final page, hence the + 1. The right side is 8 divided by
    // the page size, rounded up: (8 + 2 - 1) / 2 is 4, and (8 + 1 - 1) / 1 is 8.
    EXPECT_EQ(pages + 1, page_size == 1000 ? 1 : (8 + page_size - 1) / page_size);
    // Each list holds its own kind, by key and newest first.
    std::map<std::string, std::vector<std::string>> seen_versions, seen_markers;
    // Listings give the newest first, while the recorded maps keep the newest last. Inserting at
    // the front turns the order round: v3, v2, v1 arrives and v1, v2, v3 is compared.
    for (const auto& v : got_versions) seen_versions[v.Key()].insert(seen_versions[v.Key()].begin(), v.VersionId());
    for (const auto& m : got_markers) seen_markers[m.Key()].insert(seen_markers[m.Key()].begin(), m.VersionId());
    EXPECT_EQ(seen_versions, versions);
    EXPECT_EQ(seen_markers, markers);
    for (const auto& v : got_versions) {
      // A key's last version is the latest unless a marker lies on top of it. That is so for
      // "k/2", while "k 3" got a newer version after its marker.
      const bool newest = v.VersionId() == versions[v.Key()].back() && v.Key() != "k/2";
      EXPECT_EQ(v.IsLatest(), newest) << v.Key() << " " << v.VersionId();
      EXPECT_FALSE(v.ETag().empty());
    }
    // The marker on "k 3" was overtaken by the later put, so only the one on "k/2" is still the
    // latest entry of its key.
    for (const auto& m : got_markers) EXPECT_EQ(m.IsLatest(), m.Key() == "k/2") << m.Key();
    for (const auto& r : Requests()) {
      EXPECT_EQ(r.op, "list-versions");
      EXPECT_EQ(r.sub, "versions");
    }
  }

  // A version read by its id still reads after newer ones.
  GetObjectRequest old("vela-versions", "k/1");
  // front() is the oldest id, the put of "a".
  old.setVersionId(versions["k/1"].front());
  const auto first = client_->GetObject(old);
  ASSERT_TRUE(first.isSuccess());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*first.result().Content()), {}), "a");
}

// Each configuration is set through the client, read back, and then compared as raw bytes with
// what the store holds. Doing both matters: a mistake shared by the client's writer and reader
// could cancel out in the round trip alone.
TEST_F(BucketStoreTest, ConfigurationsAreStoredAsSentAndReadBack) {
  CORSRule rule;
  rule.addAllowedOrigin("https://a.example");
  rule.addAllowedMethod("GET");
  rule.addAllowedMethod("PUT");
  rule.addAllowedHeader("*");
  rule.addExposeHeader("x-yorb-request-id");
  rule.setMaxAgeSeconds(600);
  ASSERT_TRUE(client_->SetBucketCors(kBucket, {rule}).isSuccess());
  const auto cors = client_->GetBucketCors(kBucket);
  ASSERT_TRUE(cors.isSuccess());
  ASSERT_EQ(cors.result().CORSRules().size(), 1u);
  EXPECT_EQ(cors.result().CORSRules()[0].AllowedMethods(), rule.AllowedMethods());
  EXPECT_EQ(cors.result().CORSRules()[0].ExposeHeaders(), rule.ExposeHeaders());
  EXPECT_EQ(cors.result().CORSRules()[0].MaxAgeSeconds(), 600);

  ASSERT_TRUE(client_->SetBucketLogging(kBucket, kBucket, "log-").isSuccess());
  const auto logging = client_->GetBucketLogging(kBucket);
  ASSERT_TRUE(logging.isSuccess());
  EXPECT_EQ(logging.result().TargetBucket(), kBucket);
  EXPECT_EQ(logging.result().TargetPrefix(), "log-");

  // The second entry contains the characters XML reserves, so it survives the trip only if they
  // are escaped on sending and unescaped on reading. The escaped form is checked further down.
  ASSERT_TRUE(client_->SetBucketReferer(kBucket, {"a.example", "<b>&\"c\""}, false).isSuccess());
  const auto referer = client_->GetBucketReferer(kBucket);
  ASSERT_TRUE(referer.isSuccess());
  EXPECT_FALSE(referer.result().AllowEmptyReferer());
  EXPECT_EQ(referer.result().RefererList(), (RefererList{"a.example", "<b>&\"c\""}));

  ASSERT_TRUE(client_->SetBucketWebsite(kBucket, "index.html", "e&rr.html").isSuccess());
  const auto website = client_->GetBucketWebsite(kBucket);
  ASSERT_TRUE(website.isSuccess());
  EXPECT_EQ(website.result().IndexDocument(), "index.html");
  EXPECT_EQ(website.result().ErrorDocument(), "e&rr.html");

  ASSERT_TRUE(client_->SetBucketStorageCapacity(kBucket, 10240).isSuccess());
  EXPECT_EQ(client_->GetBucketStorageCapacity(kBucket).result().StorageCapacity(), 10240);

  SetBucketLifecycleRequest lifecycle(kBucket);
  LifeCycleRule lr;
  lr.setID("expire logs");
  lr.setPrefix("logs/");
  lr.setExpiration(LifeCycleExpiration(30));
  lr.addTransition(LifeCycleTransition(LifeCycleExpiration(7), StorageClass::IA));
  // The ampersand in the tag value tests escaping inside a nested element.
  lr.addTag(Tag("kind", "a&b"));
  lifecycle.addLifecycleRule(lr);
  ASSERT_TRUE(client_->SetBucketLifecycle(lifecycle).isSuccess());
  const auto rules = client_->GetBucketLifecycle(kBucket);
  ASSERT_TRUE(rules.isSuccess());
  ASSERT_EQ(rules.result().LifecycleRules().size(), 1u);
  // Compares the whole rule at once, so prefix, expiration, transition and tag need no checks of
  // their own.
  EXPECT_TRUE(rules.result().LifecycleRules()[0] == lr);

  // The policy is JSON text and is expected back exactly as it was given.
  ASSERT_TRUE(client_->SetBucketPolicy(SetBucketPolicyRequest(kBucket, "{\"Version\":\"1\",\"Statement\":[]}"))
                  .isSuccess());
  EXPECT_EQ(client_->GetBucketPolicy(GetBucketPolicyRequest(kBucket)).result().Policy(),
            "{\"Version\":\"1\",\"Statement\":[]}");
  ASSERT_TRUE(client_->SetBucketPayment(SetBucketPaymentRequest(kBucket, RequestPayer::Requester)).isSuccess());
  EXPECT_EQ(client_->GetBucketPayment(GetBucketPaymentRequest(kBucket)).result().Payer(), RequestPayer::Requester);
  ASSERT_TRUE(
      client_->SetBucketEncryption(SetBucketEncryptionRequest(kBucket, SSEAlgorithm::KMS, "key-1")).isSuccess());
  const auto encryption = client_->GetBucketEncryption(GetBucketEncryptionRequest(kBucket));
  EXPECT_EQ(encryption.result().SSEAlgorithm(), SSEAlgorithm::KMS);
  EXPECT_EQ(encryption.result().KMSMasterKeyID(), "key-1");
  ASSERT_TRUE(client_->SetBucketTagging(SetBucketTaggingRequest(kBucket, Tagging({Tag("team", "media")})))
                  .isSuccess());
  const auto tags = client_->GetBucketTagging(GetBucketTaggingRequest(kBucket));
  ASSERT_EQ(tags.result().TagList().size(), 1u);
  EXPECT_EQ(tags.result().TagList()[0].Value(), "media");
  QosConfiguration qos;
  qos.setTotalQps(1000);
  qos.setIntranetUploadBandwidth(20);
  ASSERT_TRUE(client_->SetBucketQosInfo(SetBucketQosInfoRequest(kBucket, qos)).isSuccess());
  const auto qosBack = client_->GetBucketQosInfo(GetBucketQosInfoRequest(kBucket));
  EXPECT_EQ(qosBack.result().TotalQps(), 1000);
  EXPECT_EQ(qosBack.result().IntranetUploadBandwidth(), 20);
  // A limit that was never set reads back as -1, which keeps it distinct from a limit of zero.
  EXPECT_EQ(qosBack.result().ExtranetQps(), -1);

  InventoryConfiguration inventory;
  inventory.setId("weekly");
  inventory.setIsEnabled(true);
  InventoryBucketDestination d;
  d.setFormat(InventoryFormat::CSV);
  d.setBucket(kBucket);
  d.setAccountId("1000");
  d.setRoleArn("arn");
  inventory.setDestination(d);
  inventory.setSchedule(InventoryFrequency::Weekly);
  inventory.setIncludedObjectVersions(InventoryIncludedObjectVersions::All);
  inventory.setOptionalFields({InventoryOptionalField::Size});
  ASSERT_TRUE(client_->SetBucketInventoryConfiguration(SetBucketInventoryConfigurationRequest(kBucket, inventory))
                  .isSuccess());
  // The same object is changed and sent again. As the id differs, this adds a second
  // configuration, and the checks on "weekly" below show that the first kept its own schedule.
  inventory.setId("daily");
  inventory.setSchedule(InventoryFrequency::Daily);
  ASSERT_TRUE(client_->SetBucketInventoryConfiguration(SetBucketInventoryConfigurationRequest(kBucket, inventory))
                  .isSuccess());
  const auto weekly =
      client_->GetBucketInventoryConfiguration(GetBucketInventoryConfigurationRequest(kBucket, "weekly"));
  ASSERT_TRUE(weekly.isSuccess());
  EXPECT_EQ(weekly.result().InventoryConfiguration().Schedule(), InventoryFrequency::Weekly);
  EXPECT_EQ(weekly.result().InventoryConfiguration().Destination().Bucket(), kBucket);
  const auto all = client_->ListBucketInventoryConfigurations(ListBucketInventoryConfigurationsRequest(kBucket));
  ASSERT_TRUE(all.isSuccess());
  ASSERT_EQ(all.result().InventoryConfigurationList().size(), 2u);
  // The list comes back ordered by id, not by time of storing: "daily" was stored last but stands
  // first.
  EXPECT_EQ(all.result().InventoryConfigurationList()[0].Id(), "daily");
  EXPECT_EQ(all.result().InventoryConfigurationList()[1].Id(), "weekly");

  // What the store holds is byte for byte what the client sent.
  const auto held = store_->Bucket(kBucket);
  ASSERT_TRUE(held.has_value());
  // Each configuration is put once in this test, so each recorded body can be compared with the
  // final state. A second put of the same one would make the earlier body differ from what is
  // held.
  for (const ObjectStoreRequest& r : Requests()) {
    if (r.method != "PUT" || r.op != "bucket-config") continue;
    // Inventories are held one per id, so the id becomes part of the lookup name, for example
    // "inventory:weekly". Other configurations are held under their sub-resource name alone.
    std::string sub = r.sub == "inventory&inventoryId" ? "inventory:" + r.Query().at("inventoryId") : r.sub;
    ASSERT_TRUE(held->configs.count(sub)) << sub;
    EXPECT_EQ(held->configs.at(sub), r.body) << sub;
  }
  // The round trip cannot show how the text was written, so the stored XML itself is searched for
  // the escaped entry.
  EXPECT_NE(held->configs.at("referer").find("&lt;b&gt;&amp;&quot;c&quot;"), std::string::npos);

  // Deleted, they read as never set.
  ASSERT_TRUE(client_->DeleteBucketCors(kBucket).isSuccess());
  EXPECT_EQ(client_->GetBucketCors(kBucket).error().Code(), "NoSuchCORSConfiguration");
  ASSERT_TRUE(client_->DeleteBucketLifecycle(kBucket).isSuccess());
  EXPECT_EQ(client_->GetBucketLifecycle(kBucket).error().Code(), "NoSuchLifecycle");
  ASSERT_TRUE(client_->DeleteBucketWebsite(kBucket).isSuccess());
  EXPECT_EQ(client_->GetBucketWebsite(kBucket).error().Code(), "NoSuchWebsiteConfiguration");
  ASSERT_TRUE(client_->DeleteBucketLogging(kBucket).isSuccess());
  // Logging differs from the configurations above: with nothing set, the read succeeds and the
  // target bucket is empty. Tags and QoS limits below behave in the same way, with an empty list
  // and -1.
  const auto noLogging = client_->GetBucketLogging(kBucket);
  ASSERT_TRUE(noLogging.isSuccess());
  EXPECT_EQ(noLogging.result().TargetBucket(), "");
  ASSERT_TRUE(client_->DeleteBucketPolicy(DeleteBucketPolicyRequest(kBucket)).isSuccess());
  EXPECT_EQ(client_->GetBucketPolicy(GetBucketPolicyRequest(kBucket)).error().Code(), "NoSuchBucketPolicy");
  ASSERT_TRUE(client_->DeleteBucketEncryption(DeleteBucketEncryptionRequest(kBucket)).isSuccess());
  EXPECT_EQ(client_->GetBucketEncryption(GetBucketEncryptionRequest(kBucket)).error().Code(),
            "NoSuchServerSideEncryptionRule");
  ASSERT_TRUE(client_->DeleteBucketTagging(DeleteBucketTaggingRequest(kBucket)).isSuccess());
  EXPECT_TRUE(client_->GetBucketTagging(GetBucketTaggingRequest(kBucket)).result().TagList().empty());
  ASSERT_TRUE(client_->DeleteBucketQosInfo(DeleteBucketQosInfoRequest(kBucket)).isSuccess());
  EXPECT_EQ(client_->GetBucketQosInfo(GetBucketQosInfoRequest(kBucket)).result().TotalQps(), -1);
  // Removes just the one id; "weekly" is not named in the request.
  ASSERT_TRUE(client_->DeleteBucketInventoryConfiguration(DeleteBucketInventoryConfigurationRequest(kBucket, "daily"))
                  .isSuccess());
  EXPECT_EQ(
      client_->GetBucketInventoryConfiguration(GetBucketInventoryConfigurationRequest(kBucket, "daily")).error().Code(),
      "NoSuchInventory");
}

// Follows one new bucket through creation, ACL changes, contents, listings, a retention policy and
// deletion. The steps build on one another, so many of them are ASSERTs that end the test at the
// first failure.
TEST_F(BucketStoreTest, ABucketsLifeFromCreationToDeletion) {
  const char* const kNew = "vela-created";
  ASSERT_TRUE(client_->CreateBucket(kNew, StorageClass::IA, CannedAccessControlList::PublicRead).isSuccess());
  // Looks at the store directly, so creation is confirmed without relying on the client's own
  // reading of it.
  const auto held = store_->Bucket(kNew);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->storage_class, "IA");
  EXPECT_EQ(held->acl, "public-read");
  EXPECT_TRUE(client_->BucketExists(kNew));
  EXPECT_FALSE(client_->BucketExists("vela-never-made"));

  const auto acl = client_->GetBucketAcl(kNew);
  ASSERT_TRUE(acl.isSuccess());
  EXPECT_EQ(acl.result().Acl(), CannedAccessControlList::PublicRead);
  EXPECT_EQ(acl.result().Owner().Id(), store_->long_term().id);
  ASSERT_TRUE(client_->SetBucketAcl(kNew, CannedAccessControlList::Private).isSuccess());
  EXPECT_EQ(client_->GetBucketAcl(kNew).result().Acl(), CannedAccessControlList::Private);

  const auto info = client_->GetBucketInfo(kNew);
  ASSERT_TRUE(info.isSuccess());
  EXPECT_EQ(info.result().Name(), kNew);
  EXPECT_EQ(info.result().StorageClass(), StorageClass::IA);
  // The info must show the ACL as changed just before, not the public-read one given at creation.
  EXPECT_EQ(info.result().Acl(), CannedAccessControlList::Private);
  EXPECT_FALSE(info.result().CreationDate().empty());
  const auto location = client_->GetBucketLocation(kNew);
  ASSERT_TRUE(location.isSuccess());
  EXPECT_EQ(location.result().Location(), info.result().Location());

  ASSERT_TRUE(client_->PutObject(kNew, "one", StreamOf("12345")).isSuccess());
  ASSERT_TRUE(client_->PutObject(kNew, "two", StreamOf("678")).isSuccess());
  const auto stat = client_->GetBucketStat(kNew);
  ASSERT_TRUE(stat.isSuccess());
  // The two objects hold 5 and 3 bytes, which makes 8.
  EXPECT_EQ(stat.result().Storage(), 8);
  EXPECT_EQ(stat.result().ObjectCount(), 2);

  ListBucketsRequest mine;
  // Long enough to leave out "vela-listing" and "vela-versions", so the new bucket is the one
  // match.
  mine.setPrefix("vela-c");
  const auto listed = client_->ListBuckets(mine);
  ASSERT_TRUE(listed.isSuccess());
  ASSERT_EQ(listed.result().BucketList().size(), 1u);
  EXPECT_EQ(listed.result().BucketList()[0].Name(), kNew);
  EXPECT_EQ(listed.result().BucketList()[0].StorageClass(), StorageClass::IA);
  const auto everything = client_->ListBuckets();
  ASSERT_TRUE(everything.isSuccess());
  // Three buckets were made with the store and one in this test. The lower bound leaves room for
  // buckets that other tests may have made.
  EXPECT_GE(everything.result().BucketList().size(), 4u);
  // A limit of 2 is below the number of buckets that start with "vela", so the page must be cut
  // short, with its last name as the marker.
  ListBucketsRequest paged("vela", "", 2);
  const auto first = client_->ListBuckets(paged);
  ASSERT_TRUE(first.isSuccess());
  EXPECT_EQ(first.result().BucketList().size(), 2u);
  EXPECT_TRUE(first.result().IsTruncated());
  EXPECT_EQ(first.result().NextMarker(), first.result().BucketList()[1].Name());

  // WORM: initiated, completed with its id, extended, read back.
  const auto worm = client_->InitiateBucketWorm(InitiateBucketWormRequest(kNew, 1));
  ASSERT_TRUE(worm.isSuccess());
  ASSERT_FALSE(worm.result().WormId().empty());
  EXPECT_EQ(client_->GetBucketWorm(GetBucketWormRequest(kNew)).result().State(), "InProgress");
  // A wrong id must be refused and must leave the policy open, or the completion with the right id
  // on the next line would fail.
  EXPECT_FALSE(client_->CompleteBucketWorm(CompleteBucketWormRequest(kNew, "not-the-id")).isSuccess());
  ASSERT_TRUE(client_->CompleteBucketWorm(CompleteBucketWormRequest(kNew, worm.result().WormId())).isSuccess());
  ASSERT_TRUE(client_->ExtendBucketWorm(ExtendBucketWormRequest(kNew, worm.result().WormId(), 2)).isSuccess());
  const auto locked = client_->GetBucketWorm(GetBucketWormRequest(kNew));
  ASSERT_TRUE(locked.isSuccess());
  EXPECT_EQ(locked.result().State(), "Locked");
  EXPECT_EQ(locked.result().WormId(), worm.result().WormId());
  // The extension set the period to 2 days; had it been added to the original 1, this would read
  // 3.
  EXPECT_EQ(locked.result().RetentionPeriodInDays(), 2u);
  // Tried after locking on purpose: only a policy still in progress can be aborted.
  EXPECT_EQ(client_->AbortBucketWorm(AbortBucketWormRequest(kNew)).error().Code(), "WORMConfigurationLocked");

  // A bucket that holds objects is not deleted; an empty one is.
  EXPECT_EQ(client_->DeleteBucket(kNew).error().Code(), "BucketNotEmpty");
  // Both objects have to go before the delete is repeated, since a single one left would give
  // BucketNotEmpty again.
  ASSERT_TRUE(client_->DeleteObject(kNew, "one").isSuccess());
  ASSERT_TRUE(client_->DeleteObject(kNew, "two").isSuccess());
  ASSERT_TRUE(client_->DeleteBucket(kNew).isSuccess());
  EXPECT_FALSE(store_->Bucket(kNew).has_value());
  EXPECT_FALSE(client_->BucketExists(kNew));
  EXPECT_EQ(client_->GetBucketInfo(kNew).error().Code(), "NoSuchBucket");
  // Called for its signature checks; the returned records are not needed.
  Requests();
}

// Uses a client on the store's domain name, so that bucket names move from the path into the host.
// The calls run first and are judged afterwards, because the transport settings must be restored
// before an ASSERT can leave the test.
TEST_F(BucketStoreTest, ByNameTheRootAndEachBucketAreTheirOwnHosts) {
  TransportSettings settings;
  // The host names built from the domain need to lead to the loopback store, so both buckets used
  // below are named here.
  settings.resolve = store_->resolve({kBucket, "vela-byname"});
  SetTransportSettings(settings);
  ClientConfiguration config;
  config.caFile = pki_->ca_file();
  const auto& c = store_->long_term();
  const YorbClient byName(store_->https_domain_endpoint(), c.id, c.secret, config);
  const auto listed = byName.ListBuckets();
  const auto created = byName.CreateBucket("vela-byname", StorageClass::Standard);
  const auto acl = byName.GetBucketAcl(kBucket);
  const auto objects = byName.ListObjects(kBucket);
  const auto deleted = byName.DeleteBucket("vela-byname");
  // SetTransportSettings is not tied to one client, so the defaults are put back before the first
  // ASSERT; otherwise a failure would leave the name mapping in force for later tests.
  SetTransportSettings({});
  ASSERT_TRUE(listed.isSuccess()) << listed.error().Message();
  // The listing ran before the bucket was created, so just the three buckets made with the store
  // can be counted on.
  EXPECT_GE(listed.result().BucketList().size(), 3u);
  EXPECT_TRUE(created.isSuccess()) << created.error().Message();
  EXPECT_TRUE(acl.isSuccess()) << acl.error().Message();
  EXPECT_TRUE(objects.isSuccess()) << objects.error().Message();
  EXPECT_TRUE(deleted.isSuccess()) << deleted.error().Message();
  const auto requests = Requests();
  // Five calls make five requests, recorded in call order, which is what the fixed indexes below
  // rely on: 0 lists buckets, 1 creates, 2 reads the ACL, 3 lists objects, 4 deletes.
  ASSERT_EQ(requests.size(), 5u);
  // The service root on the bare domain, each bucket on its own name.
  EXPECT_EQ(requests[0].host.substr(0, requests[0].host.find(':')), store_->domain());
  EXPECT_EQ(requests[0].bucket, "");
  EXPECT_EQ(requests[1].host.substr(0, requests[1].host.find(':')), "vela-byname." + store_->domain());
  EXPECT_EQ(requests[2].style, "virtual");
  EXPECT_EQ(requests[2].bucket, kBucket);
  EXPECT_EQ(requests[4].op, "delete-bucket");
}

}  // namespace
}  // namespace NimbusCloud::YORB
