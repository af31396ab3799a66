// Every form of the facade, called once against the loopback store, which
// confirms each signature with the operation's sub-resource. The rows run in
// order on one client and one bucket, so a row may rely on what the rows
// before it did (a configuration set before it is read).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "object_storage/sdk.h"
#include "object_storage/utils.h"
#include "object_storage/yorb_client.h"
#include "testing/object_store/object_store_fixture.h"

namespace NimbusCloud::YORB {
namespace {

using vela::testing::ObjectStoreRequest;
using vela::testing::ObjectStoreServer;

// The bucket rows' own buckets; they leave kBucket versioned and WORM-locked.
// The object-extra rows go on in kBucket; the object, URL, multipart and
// resumable rows use the store's own "vela-test" (kStore).
constexpr char kBucket[] = "vela-facade";
// Serves as a logging target, gives the abort row a bucket for its own WORM configuration, and is
// deleted by the last bucket row.
constexpr char kSecond[] = "vela-facade-2";
// The second logging target, whose name shows that the later logging form replaced the earlier
// one. It is deleted through the request form.
constexpr char kThird[] = "vela-facade-3";

// Every call makes a new stream positioned at its start, so no row inherits a read position from
// another. Binary mode keeps the bytes unchanged.
IOStreamPtr FacadeBytes(const std::string& text) {
  return std::make_shared<std::stringstream>(text, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
}

// What the rows share: values one row learns and a later one uses, and
// what the construction rows build their own clients from.
struct FacadeContext {
  // Set by the InitiateBucketWorm row; the complete, extend and get rows after it depend on it.
  std::string worm_id;
  // Not owned. The test sets it before the first row runs and keeps the store alive until the last
  // one has finished.
  ObjectStoreServer* store = nullptr;
  // A scratch directory shared by the rows. Files stay there between rows, and some rows read a
  // file that an earlier one wrote.
  std::string dir;
  // The same configuration the shared client was built with, including the CA file that lets a
  // client accept the store's certificate.
  ClientConfiguration config;
  // Names the one upload that the multipart rows fill, list and complete together.
  std::string upload_id;
  // Filled from the store's part listing and handed to the completion, so the upload is completed
  // with what the store reported.
  PartList parts;
  std::string put_url;        // a signed PUT with a content type
  std::string plain_put_url;  // a signed PUT without one
  std::string get_url;
  std::string later_get_url;
};

// One facade form with the request it has to end in. The test compares op and sub with the row's
// last request only, so a row may send setup requests first as long as the call under test comes
// last.
struct FacadeRow {
  // Used in failure messages and as the key that keeps a form from being listed twice, so it must
  // be unique over all families.
  const char* form;
  // The store's name of the operation and the signed sub-resources of the
  // row's last request ("" for none). A row with op "" sends nothing: a URL
  // generator, whose URL the next rows send, or the disabled client.
  const char* op;
  // Names without values, sorted and joined with '&', such as "partNumber&uploadId". The order has
  // to be the sorted one, because SignedKeys() produces that.
  const char* sub;
  // Returns whether the row's own checks held. The context is passed by reference so that a row
  // can leave values for later ones.
  std::function<bool(const YorbClient&, FacadeContext&)> call;
};

// Records the store's code and message as a test failure, since the bare false returned to the
// loop would not say what went wrong. A row that expects an error must look at the error directly
// and not come through here.
template <typename O>
bool Succeeded(const O& outcome) {
  if (!outcome.isSuccess()) ADD_FAILURE() << outcome.error().Code() << ": " << outcome.error().Message();
  return outcome.isSuccess();
}

// The smallest rule the rows need, one origin and one method. One row sends it once and the next
// sends it twice.
CORSRule FacadeCorsRule() {
  CORSRule rule;
  rule.addAllowedOrigin("*");
  rule.addAllowedMethod("GET");
  return rule;
}

// The id "facade" is what the get and delete rows ask for, and the daily schedule is what the get
// row reads back. Changing either here means changing those rows.
InventoryConfiguration FacadeInventory() {
  InventoryConfiguration c;
  c.setId("facade");
  c.setIsEnabled(true);
  InventoryBucketDestination d;
  d.setFormat(InventoryFormat::CSV);
  // The reports are directed to the same bucket that is being inventoried, so the row needs no
  // further bucket.
  d.setBucket(kBucket);
  c.setDestination(d);
  c.setSchedule(InventoryFrequency::Daily);
  c.setIncludedObjectVersions(InventoryIncludedObjectVersions::Current);
  return c;
}

// The bucket and listing forms.
std::vector<FacadeRow> BucketRows() {
  using C = const YorbClient&;
  using X = FacadeContext&;
  // The order matters. Buckets are created first and deleted last, each configuration is set
  // before it is read and read before it is deleted. Where a setting has two or more forms, they
  // write different values, so the read after them proves that the last form took effect.
  return {
      {"CreateBucket(request)", "create-bucket", "",
       [](C c, X) { return Succeeded(c.CreateBucket(CreateBucketRequest(kBucket, StorageClass::Standard))); }},
      {"CreateBucket(bucket, class)", "create-bucket", "",
       [](C c, X) { return Succeeded(c.CreateBucket(kSecond, StorageClass::IA)); }},
      {"CreateBucket(bucket, class, acl)", "create-bucket", "",
       [](C c, X) {
         return Succeeded(c.CreateBucket(kThird, StorageClass::Archive, CannedAccessControlList::PublicRead));
       }},
      {"ListBuckets()", "list-buckets", "", [](C c, X) { return Succeeded(c.ListBuckets()); }},
      {"ListBuckets(request)", "list-buckets", "",
       [](C c, X) { return Succeeded(c.ListBuckets(ListBucketsRequest("vela-facade", "", 10))); }},
      {"BucketExists(bucket)", "bucket-acl", "acl", [](C c, X) { return c.BucketExists(kBucket); }},
      {"SetBucketAcl(request)", "bucket-acl", "acl",
       [](C c, X) {
         // Sets a value other than the final one. The short form in the next row changes it back
         // to private, and the read checks for that.
         return Succeeded(c.SetBucketAcl(SetBucketAclRequest(kBucket, CannedAccessControlList::PublicRead)));
       }},
      {"SetBucketAcl(bucket, acl)", "bucket-acl", "acl",
       [](C c, X) { return Succeeded(c.SetBucketAcl(kBucket, CannedAccessControlList::Private)); }},
      {"GetBucketAcl(request)", "bucket-acl", "acl",
       [](C c, X) { return Succeeded(c.GetBucketAcl(GetBucketAclRequest(kBucket))); }},
      {"GetBucketAcl(bucket)", "bucket-acl", "acl",
       [](C c, X) {
         // Private can only come from the second of the two ACL rows, since the first one left the
         // bucket public-read.
         const auto o = c.GetBucketAcl(kBucket);
         return Succeeded(o) && o.result().Acl() == CannedAccessControlList::Private;
       }},
      {"GetBucketInfo(request)", "bucket-info", "bucketInfo",
       [](C c, X) { return Succeeded(c.GetBucketInfo(GetBucketInfoRequest(kBucket))); }},
      {"GetBucketInfo(bucket)", "bucket-info", "bucketInfo",
       [](C c, X) {
         const auto o = c.GetBucketInfo(kBucket);
         return Succeeded(o) && o.result().Name() == kBucket;
       }},
      {"GetBucketLocation(request)", "bucket-location", "location",
       [](C c, X) { return Succeeded(c.GetBucketLocation(GetBucketLocationRequest(kBucket))); }},
      {"GetBucketLocation(bucket)", "bucket-location", "location",
       [](C c, X) { return Succeeded(c.GetBucketLocation(kBucket)); }},
      {"GetBucketStat(request)", "bucket-stat", "stat",
       [](C c, X) { return Succeeded(c.GetBucketStat(GetBucketStatRequest(kBucket))); }},
      {"GetBucketStat(bucket)", "bucket-stat", "stat", [](C c, X) { return Succeeded(c.GetBucketStat(kBucket)); }},
      {"SetBucketLogging(request)", "bucket-config", "logging",
       [](C c, X) { return Succeeded(c.SetBucketLogging(SetBucketLoggingRequest(kBucket, kSecond, "a-"))); }},
      {"SetBucketLogging(bucket, target, prefix)", "bucket-config", "logging",
       [](C c, X) { return Succeeded(c.SetBucketLogging(kBucket, kThird, "b-")); }},
      {"GetBucketLogging(request)", "bucket-config", "logging",
       [](C c, X) { return Succeeded(c.GetBucketLogging(GetBucketLoggingRequest(kBucket))); }},
      {"GetBucketLogging(bucket)", "bucket-config", "logging",
       [](C c, X) {
         // The first logging row named kSecond and the second kThird, so kThird shows that the
         // later setting replaced the earlier one.
         const auto o = c.GetBucketLogging(kBucket);
         return Succeeded(o) && o.result().TargetBucket() == kThird;
       }},
      {"DeleteBucketLogging(request)", "bucket-config", "logging",
       [](C c, X) { return Succeeded(c.DeleteBucketLogging(DeleteBucketLoggingRequest(kBucket))); }},
      {"DeleteBucketLogging(bucket)", "bucket-config", "logging",
       [](C c, X) { return Succeeded(c.DeleteBucketLogging(kBucket)); }},
      {"SetBucketWebsite(request)", "bucket-config", "website",
       [](C c, X) {
         // Sets the index document alone. The two short forms then overwrite it, and only the last
         // of them names an error document.
         SetBucketWebsiteRequest r(kBucket);
         r.setIndexDocument("main.html");
         return Succeeded(c.SetBucketWebsite(r));
       }},
      {"SetBucketWebsite(bucket, index)", "bucket-config", "website",
       [](C c, X) { return Succeeded(c.SetBucketWebsite(kBucket, "index.html")); }},
      {"SetBucketWebsite(bucket, index, error)", "bucket-config", "website",
       [](C c, X) { return Succeeded(c.SetBucketWebsite(kBucket, "index.html", "404.html")); }},
      {"GetBucketWebsite(request)", "bucket-config", "website",
       [](C c, X) { return Succeeded(c.GetBucketWebsite(GetBucketWebsiteRequest(kBucket))); }},
      {"GetBucketWebsite(bucket)", "bucket-config", "website",
       [](C c, X) {
         // "404.html" was given just by the three-argument form, so finding it proves that the
         // optional argument reached the store.
         const auto o = c.GetBucketWebsite(kBucket);
         return Succeeded(o) && o.result().ErrorDocument() == "404.html";
       }},
      {"DeleteBucketWebsite(request)", "bucket-config", "website",
       [](C c, X) { return Succeeded(c.DeleteBucketWebsite(DeleteBucketWebsiteRequest(kBucket))); }},
      {"DeleteBucketWebsite(bucket)", "bucket-config", "website",
       [](C c, X) { return Succeeded(c.DeleteBucketWebsite(kBucket)); }},
      {"SetBucketReferer(request)", "bucket-config", "referer",
       [](C c, X) { return Succeeded(c.SetBucketReferer(SetBucketRefererRequest(kBucket, {"a.example"}))); }},
      {"SetBucketReferer(bucket, list, allow)", "bucket-config", "referer",
       [](C c, X) { return Succeeded(c.SetBucketReferer(kBucket, {"b.example"}, false)); }},
      {"GetBucketReferer(request)", "bucket-config", "referer",
       [](C c, X) { return Succeeded(c.GetBucketReferer(GetBucketRefererRequest(kBucket))); }},
      {"GetBucketReferer(bucket)", "bucket-config", "referer",
       [](C c, X) {
         const auto o = c.GetBucketReferer(kBucket);
         // Compared as a whole list: the second setter must have replaced "a.example" and not
         // added to it.
         return Succeeded(o) && o.result().RefererList() == RefererList{"b.example"};
       }},
      {"SetBucketLifecycle(request)", "bucket-config", "lifecycle",
       [](C c, X) {
         SetBucketLifecycleRequest r(kBucket);
         // One rule, limited to the prefix "tmp/", so it does not concern the objects that later
         // rows put under "dir/" and "ext/".
         LifeCycleRule rule;
         rule.setID("r");
         rule.setPrefix("tmp/");
         rule.setExpiration(LifeCycleExpiration(1));
         r.addLifecycleRule(rule);
         return Succeeded(c.SetBucketLifecycle(r));
       }},
      {"GetBucketLifecycle(request)", "bucket-config", "lifecycle",
       [](C c, X) { return Succeeded(c.GetBucketLifecycle(GetBucketLifecycleRequest(kBucket))); }},
      {"GetBucketLifecycle(bucket)", "bucket-config", "lifecycle",
       [](C c, X) {
         // Exactly one rule must come back. The two delete rows that follow then run one after the
         // other, and the second must succeed with nothing left to delete.
         const auto o = c.GetBucketLifecycle(kBucket);
         return Succeeded(o) && o.result().LifecycleRules().size() == 1;
       }},
      {"DeleteBucketLifecycle(request)", "bucket-config", "lifecycle",
       [](C c, X) { return Succeeded(c.DeleteBucketLifecycle(DeleteBucketLifecycleRequest(kBucket))); }},
      {"DeleteBucketLifecycle(bucket)", "bucket-config", "lifecycle",
       [](C c, X) { return Succeeded(c.DeleteBucketLifecycle(kBucket)); }},
      {"SetBucketCors(request)", "bucket-config", "cors",
       [](C c, X) {
         // Sends one rule. The next row sends two, so the count read afterwards tells the two
         // forms apart.
         SetBucketCorsRequest r(kBucket);
         r.addCORSRule(FacadeCorsRule());
         return Succeeded(c.SetBucketCors(r));
       }},
      {"SetBucketCors(bucket, rules)", "bucket-config", "cors",
       [](C c, X) { return Succeeded(c.SetBucketCors(kBucket, {FacadeCorsRule(), FacadeCorsRule()})); }},
      {"GetBucketCors(request)", "bucket-config", "cors",
       [](C c, X) { return Succeeded(c.GetBucketCors(GetBucketCorsRequest(kBucket))); }},
      {"GetBucketCors(bucket)", "bucket-config", "cors",
       [](C c, X) {
         const auto o = c.GetBucketCors(kBucket);
         // Two, not three: a new setting replaces the old one, and two equal rules in one request
         // are both kept.
         return Succeeded(o) && o.result().CORSRules().size() == 2;
       }},
      {"DeleteBucketCors(request)", "bucket-config", "cors",
       [](C c, X) { return Succeeded(c.DeleteBucketCors(DeleteBucketCorsRequest(kBucket))); }},
      {"DeleteBucketCors(bucket)", "bucket-config", "cors",
       [](C c, X) { return Succeeded(c.DeleteBucketCors(kBucket)); }},
      {"SetBucketStorageCapacity(request)", "bucket-config", "qos",
       [](C c, X) { return Succeeded(c.SetBucketStorageCapacity(SetBucketStorageCapacityRequest(kBucket, 100))); }},
      {"SetBucketStorageCapacity(bucket, capacity)", "bucket-config", "qos",
       [](C c, X) { return Succeeded(c.SetBucketStorageCapacity(kBucket, 200)); }},
      {"GetBucketStorageCapacity(request)", "bucket-config", "qos",
       [](C c, X) { return Succeeded(c.GetBucketStorageCapacity(GetBucketStorageCapacityRequest(kBucket))); }},
      {"GetBucketStorageCapacity(bucket)", "bucket-config", "qos",
       [](C c, X) {
         // 200 comes from the short form; the request form before it had set 100.
         const auto o = c.GetBucketStorageCapacity(kBucket);
         return Succeeded(o) && o.result().StorageCapacity() == 200;
       }},
      {"SetBucketPolicy(request)", "bucket-config", "policy",
       [](C c, X) { return Succeeded(c.SetBucketPolicy(SetBucketPolicyRequest(kBucket, "{\"Statement\":[]}"))); }},
      {"GetBucketPolicy(request)", "bucket-config", "policy",
       [](C c, X) {
         // The policy is JSON and not XML, and it has to come back exactly as it was sent.
         const auto o = c.GetBucketPolicy(GetBucketPolicyRequest(kBucket));
         return Succeeded(o) && o.result().Policy() == "{\"Statement\":[]}";
       }},
      {"DeleteBucketPolicy(request)", "bucket-config", "policy",
       [](C c, X) { return Succeeded(c.DeleteBucketPolicy(DeleteBucketPolicyRequest(kBucket))); }},
      {"SetBucketPayment(request)", "bucket-config", "requestPayment",
       [](C c, X) {
         return Succeeded(c.SetBucketPayment(SetBucketPaymentRequest(kBucket, RequestPayer::Requester)));
       }},
      {"GetBucketPayment(request)", "bucket-config", "requestPayment",
       [](C c, X) {
         const auto o = c.GetBucketPayment(GetBucketPaymentRequest(kBucket));
         return Succeeded(o) && o.result().Payer() == RequestPayer::Requester;
       }},
      {"SetBucketEncryption(request)", "bucket-config", "encryption",
       [](C c, X) {
         return Succeeded(c.SetBucketEncryption(SetBucketEncryptionRequest(kBucket, SSEAlgorithm::AES256)));
       }},
      {"GetBucketEncryption(request)", "bucket-config", "encryption",
       [](C c, X) {
         const auto o = c.GetBucketEncryption(GetBucketEncryptionRequest(kBucket));
         return Succeeded(o) && o.result().SSEAlgorithm() == SSEAlgorithm::AES256;
       }},
      {"DeleteBucketEncryption(request)", "bucket-config", "encryption",
       [](C c, X) { return Succeeded(c.DeleteBucketEncryption(DeleteBucketEncryptionRequest(kBucket))); }},
      {"SetBucketTagging(request)", "bucket-config", "tagging",
       [](C c, X) {
         return Succeeded(c.SetBucketTagging(SetBucketTaggingRequest(kBucket, Tagging({Tag("k", "v")}))));
       }},
      {"GetBucketTagging(request)", "bucket-config", "tagging",
       [](C c, X) {
         const auto o = c.GetBucketTagging(GetBucketTaggingRequest(kBucket));
         return Succeeded(o) && o.result().TagList().size() == 1;
       }},
      {"DeleteBucketTagging(request)", "bucket-config", "tagging",
       [](C c, X) { return Succeeded(c.DeleteBucketTagging(DeleteBucketTaggingRequest(kBucket))); }},
      {"SetBucketQosInfo(request)", "bucket-config", "qosInfo",
       [](C c, X) {
         // Only the total is set, and only the total is compared when it is read back.
         QosConfiguration qos;
         qos.setTotalQps(10);
         return Succeeded(c.SetBucketQosInfo(SetBucketQosInfoRequest(kBucket, qos)));
       }},
      {"GetBucketQosInfo(request)", "bucket-config", "qosInfo",
       [](C c, X) {
         const auto o = c.GetBucketQosInfo(GetBucketQosInfoRequest(kBucket));
         return Succeeded(o) && o.result().TotalQps() == 10;
       }},
      {"DeleteBucketQosInfo(request)", "bucket-config", "qosInfo",
       [](C c, X) { return Succeeded(c.DeleteBucketQosInfo(DeleteBucketQosInfoRequest(kBucket))); }},
      {"GetUserQosInfo(request)", "user-qos", "qosInfo",
       [](C c, X) { return Succeeded(c.GetUserQosInfo(GetUserQosInfoRequest())); }},
      {"SetBucketVersioning(request)", "bucket-config", "versioning",
       [](C c, X) {
         // From here on the bucket keeps versions. The version listings further down and the
         // object rows of the next family run against a versioned bucket.
         return Succeeded(c.SetBucketVersioning(SetBucketVersioningRequest(kBucket, VersioningStatus::Enabled)));
       }},
      {"GetBucketVersioning(request)", "bucket-config", "versioning",
       [](C c, X) {
         const auto o = c.GetBucketVersioning(GetBucketVersioningRequest(kBucket));
         return Succeeded(o) && o.result().Status() == VersioningStatus::Enabled;
       }},
      {"SetBucketInventoryConfiguration(request)", "bucket-config", "inventory&inventoryId",
       [](C c, X) {
         return Succeeded(
             c.SetBucketInventoryConfiguration(SetBucketInventoryConfigurationRequest(kBucket, FacadeInventory())));
       }},
      {"GetBucketInventoryConfiguration(request)", "bucket-config", "inventory&inventoryId",
       [](C c, X) {
         // The configuration is asked for by id, so inventoryId is signed along with inventory.
         // The listing below covers the whole bucket and signs inventory alone.
         const auto o =
             c.GetBucketInventoryConfiguration(GetBucketInventoryConfigurationRequest(kBucket, "facade"));
         return Succeeded(o) && o.result().InventoryConfiguration().Schedule() == InventoryFrequency::Daily;
       }},
      {"ListBucketInventoryConfigurations(request)", "bucket-config", "inventory",
       [](C c, X) {
         const auto o = c.ListBucketInventoryConfigurations(ListBucketInventoryConfigurationsRequest(kBucket));
         // Just one configuration has been set so far, and the delete row has to come after this
         // count.
         return Succeeded(o) && o.result().InventoryConfigurationList().size() == 1;
       }},
      {"DeleteBucketInventoryConfiguration(request)", "bucket-config", "inventory&inventoryId",
       [](C c, X) {
         return Succeeded(
             c.DeleteBucketInventoryConfiguration(DeleteBucketInventoryConfigurationRequest(kBucket, "facade")));
       }},
      {"AbortBucketWorm(request)", "bucket-worm", "worm",
       [](C c, X) {
         // An initiated configuration to abort, on the second bucket.
         if (!Succeeded(c.InitiateBucketWorm(InitiateBucketWormRequest(kSecond, 1)))) return false;
         // The abort runs last because the loop compares the last request. It uses the second
         // bucket so that the first one still has no WORM configuration when the next row starts
         // one.
         return Succeeded(c.AbortBucketWorm(AbortBucketWormRequest(kSecond)));
       }},
      {"InitiateBucketWorm(request)", "bucket-worm", "worm",
       [](C c, X x) {
         const auto o = c.InitiateBucketWorm(InitiateBucketWormRequest(kBucket, 1));
         // Kept for the three rows below. An empty id fails this row, because a success alone does
         // not guarantee that the store named one.
         x.worm_id = o.result().WormId();
         return Succeeded(o) && !x.worm_id.empty();
       }},
      {"CompleteBucketWorm(request)", "bucket-worm", "wormId",
       [](C c, X x) { return Succeeded(c.CompleteBucketWorm(CompleteBucketWormRequest(kBucket, x.worm_id))); }},
      {"ExtendBucketWorm(request)", "bucket-worm", "wormExtend&wormId",
       [](C c, X x) { return Succeeded(c.ExtendBucketWorm(ExtendBucketWormRequest(kBucket, x.worm_id, 3))); }},
      {"GetBucketWorm(request)", "bucket-worm", "worm",
       [](C c, X x) {
         const auto o = c.GetBucketWorm(GetBucketWormRequest(kBucket));
         // The configuration began with 1 day and the previous row extended it to 3, so 3 proves
         // the extension and the id proves that it is the same configuration.
         return Succeeded(o) && o.result().WormId() == x.worm_id && o.result().RetentionPeriodInDays() == 3;
       }},
      {"ListObjects(request)", "list-objects", "",
       [](C c, X) {
         // One object to list, put outside the table's forms.
         if (!Succeeded(c.PutObject(kBucket, "dir/listed", FacadeBytes("x")))) return false;
         ListObjectsRequest r(kBucket);
         // With "/" as delimiter the key "dir/listed" is folded into the common prefix "dir/".
         r.setDelimiter("/");
         const auto o = c.ListObjects(r);
         return Succeeded(o) && o.result().CommonPrefixes() == CommonPrefixeList{"dir/"};
       }},
      {"ListObjects(bucket)", "list-objects", "",
       [](C c, X) {
         // Without a delimiter the same object is listed itself, so the count is 1.
         const auto o = c.ListObjects(kBucket);
         return Succeeded(o) && o.result().ObjectSummarys().size() == 1;
       }},
      {"ListObjects(bucket, prefix)", "list-objects", "",
       [](C c, X) {
         // A prefix that matches nothing must give a successful, empty listing and not an error.
         const auto o = c.ListObjects(kBucket, "none/");
         return Succeeded(o) && o.result().ObjectSummarys().empty();
       }},
      {"ListObjectsV2(request)", "list-objects-v2", "",
       [](C c, X) {
         const auto o = c.ListObjectsV2(ListObjectsV2Request(kBucket));
         return Succeeded(o) && o.result().KeyCount() == 1;
       }},
      {"ListObjectVersions(request)", "list-versions", "versions",
       [](C c, X) { return Succeeded(c.ListObjectVersions(ListObjectVersionsRequest(kBucket))); }},
      {"ListObjectVersions(bucket)", "list-versions", "versions",
       [](C c, X) {
         // The object has been put once, so the versioned bucket holds one version of it. A second
         // put anywhere above would change this count.
         const auto o = c.ListObjectVersions(kBucket);
         return Succeeded(o) && o.result().ObjectVersionSummarys().size() == 1;
       }},
      {"ListObjectVersions(bucket, prefix)", "list-versions", "versions",
       [](C c, X) {
         // The same single version, found through a prefix that covers its key.
         const auto o = c.ListObjectVersions(kBucket, "dir/");
         return Succeeded(o) && o.result().ObjectVersionSummarys().size() == 1;
       }},
      {"DeleteBucket(request)", "delete-bucket", "",
       [](C c, X) { return Succeeded(c.DeleteBucket(DeleteBucketRequest(kThird))); }},
      {"DeleteBucket(bucket)", "delete-bucket", "", [](C c, X) { return Succeeded(c.DeleteBucket(kSecond)); }},
  };
}

// The object-extra, select and live-channel forms. They use one object of
// their own, put outside the table's forms, and one archived object.
std::vector<FacadeRow> ObjectExtRows() {
  using C = const YorbClient&;
  using X = FacadeContext&;
  // Static storage lets the captureless lambdas below name these two formats after this function
  // has returned. Their defaults are used unchanged.
  static const CSVInputFormat csv_in;
  static const CSVOutputFormat csv_out;
  // The rows share the object "ext/a,b", which the first one puts, and the channel "facade-cam",
  // which is created, disabled, inspected and deleted in that order.
  return {
      {"SetObjectTagging(request)", "object-tagging", "tagging",
       [](C c, X) {
         // The put comes first, so that the tagging is the row's last request. The comma in the
         // key tests how it is encoded and signed, and the two CSV lines are what the select rows
         // count on.
         if (!Succeeded(c.PutObject(kBucket, "ext/a,b", FacadeBytes("1,2\n3,4\n")))) return false;
         // The '&' in the value has to be escaped in the XML body. The next row checks that it
         // arrives back as "v&w".
         return Succeeded(c.SetObjectTagging(SetObjectTaggingRequest(kBucket, "ext/a,b", Tagging({Tag("k", "v&w")}))));
       }},
      {"GetObjectTagging(request)", "object-tagging", "tagging",
       [](C c, X) {
         const auto o = c.GetObjectTagging(GetObjectTaggingRequest(kBucket, "ext/a,b"));
         return Succeeded(o) && o.result().TagList().size() == 1 && o.result().TagList()[0].Value() == "v&w";
       }},
      {"DeleteObjectTagging(request)", "object-tagging", "tagging",
       [](C c, X) { return Succeeded(c.DeleteObjectTagging(DeleteObjectTaggingRequest(kBucket, "ext/a,b"))); }},
      {"SetObjectAcl(request)", "object-acl", "acl",
       [](C c, X) {
         return Succeeded(
             c.SetObjectAcl(SetObjectAclRequest(kBucket, "ext/a,b", CannedAccessControlList::PublicReadWrite)));
       }},
      {"GetObjectAcl(request)", "object-acl", "acl",
       [](C c, X) {
         // Reads back the value set in the row above, on the object and not on the bucket, whose
         // own ACL was last set to private.
         const auto o = c.GetObjectAcl(GetObjectAclRequest(kBucket, "ext/a,b"));
         return Succeeded(o) && o.result().Acl() == CannedAccessControlList::PublicReadWrite;
       }},
      {"CreateSymlink(request)", "symlink", "symlink",
       [](C c, X) {
         CreateSymlinkRequest r(kBucket, "ext/link");
         // The target is the key with the comma, so it must survive the way out here and the way
         // back in the next row.
         r.setSymlinkTarget("ext/a,b");
         return Succeeded(c.CreateSymlink(r));
       }},
      {"GetSymlink(request)", "symlink", "symlink",
       [](C c, X) {
         // Asks for the link itself and compares its target; the object behind the link is not
         // fetched.
         const auto o = c.GetSymlink(GetSymlinkRequest(kBucket, "ext/link"));
         return Succeeded(o) && o.result().SymlinkTarget() == "ext/a,b";
       }},
      {"RestoreObject(request)", "restore", "restore",
       [](C c, X) {
         // Only an archived object can be restored, so the object is stored in that class through
         // a header on the put.
         ObjectMetaData archived;
         archived.addHeader("x-yorb-storage-class", "Archive");
         if (!Succeeded(c.PutObject(kBucket, "ext/cold", FacadeBytes("cold"), archived))) return false;
         RestoreObjectRequest r(kBucket, "ext/cold");
         // The restore stays in progress after this row. The short form that follows depends on it
         // and expects the store to refuse a second one.
         r.setTier(TierType::Expedited);
         return Succeeded(c.RestoreObject(r));
       }},
      {"RestoreObject(bucket, key)", "restore", "restore",
       [](C c, X) {
         // The first restore is still running.
         return c.RestoreObject(kBucket, "ext/cold").error().Code() == "RestoreAlreadyInProgress";
       }},
      {"ProcessObject(request)", "process", "x-yorb-process",
       [](C c, X) {
         const auto o = c.ProcessObject(ProcessObjectRequest(kBucket, "ext/a,b", "image/info"));
         // The object is CSV text and not an image, so the row asks only for a content stream and
         // does not look into it.
         return Succeeded(o) && o.result().Content() != nullptr;
       }},
      {"SelectObject(request)", "select", "x-yorb-process",
       [](C c, X) {
         SelectObjectRequest r(kBucket, "ext/a,b");
         // Selects every column of every row. With CSV on both sides the output should equal the
         // object.
         r.setExpression("select * from ossobject");
         r.setInputFormat(csv_in);
         r.setOutputFormat(csv_out);
         const auto o = c.SelectObject(r);
         if (!Succeeded(o)) return false;
         // The result arrives as a stream, so it is drained into text before it is compared with
         // the object's two lines.
         std::stringstream text;
         text << o.result().Content()->rdbuf();
         return text.str() == "1,2\n3,4\n";
       }},
      {"CreateSelectObjectMeta(request)", "select-meta", "x-yorb-process",
       [](C c, X) {
         CreateSelectObjectMetaRequest r(kBucket, "ext/a,b");
         r.setInputFormat(csv_in);
         const auto o = c.CreateSelectObjectMeta(r);
         // "1,2\n3,4\n" has two lines, hence two rows.
         return Succeeded(o) && o.result().RowsCount() == 2;
       }},
      {"PutLiveChannel(request)", "live-channel", "live",
       [](C c, X) {
         // The publish address is chosen by the store, so the row can only require that there is
         // one.
         const auto o = c.PutLiveChannel(PutLiveChannelRequest(kBucket, "facade-cam"));
         return Succeeded(o) && !o.result().PublishUrl().empty();
       }},
      {"PutLiveChannelStatus(request)", "live-channel", "live&status",
       [](C c, X) {
         // Changes the state on purpose, so that the status row below has something other than the
         // initial value to find.
         return Succeeded(
             c.PutLiveChannelStatus(PutLiveChannelStatusRequest(kBucket, "facade-cam", LiveChannelStatus::Disabled)));
       }},
      {"GetLiveChannelInfo(request)", "live-channel", "live",
       [](C c, X) {
         const auto o = c.GetLiveChannelInfo(GetLiveChannelInfoRequest(kBucket, "facade-cam"));
         // The row that created the channel named no type, so this is what a channel gets by
         // default.
         return Succeeded(o) && o.result().ChannelType() == "HLS";
       }},
      {"GetLiveChannelStat(request)", "live-channel", "comp&live",
       [](C c, X) {
         // Signs comp together with live, which separates it from the info request above that
         // signs live alone.
         const auto o = c.GetLiveChannelStat(GetLiveChannelStatRequest(kBucket, "facade-cam"));
         return Succeeded(o) && o.result().Status() == LiveChannelStatus::Disabled;
       }},
      {"GetLiveChannelHistory(request)", "live-channel", "comp&live",
       [](C c, X) {
         const auto o = c.GetLiveChannelHistory(GetLiveChannelHistoryRequest(kBucket, "facade-cam"));
         // The record is supplied by the loopback store, since no row publishes a stream.
         return Succeeded(o) && o.result().LiveRecordList().size() == 1;
       }},
      {"ListLiveChannel(request)", "list-live-channels", "live",
       [](C c, X) {
         // One channel exists at this point. This row has to stay before the one that deletes it.
         const auto o = c.ListLiveChannel(ListLiveChannelRequest(kBucket));
         return Succeeded(o) && o.result().LiveChannelList().size() == 1;
       }},
      {"PostVodPlaylist(request)", "vod-playlist", "endTime&startTime&vod",
       [](C c, X) {
         // The start 100 and the end 200 are sent as query parameters and signed with vod. The
         // next row asks for the same span.
         return Succeeded(c.PostVodPlaylist(PostVodPlaylistRequest(kBucket, "facade-cam", "v.m3u8", 100, 200)));
       }},
      {"GetVodPlaylist(request)", "vod-playlist", "endTime&startTime&vod",
       [](C c, X) {
         const auto o = c.GetVodPlaylist(GetVodPlaylistRequest(kBucket, "facade-cam", 100, 200));
         return Succeeded(o) && !o.result().Playlist().empty();
       }},
      {"DeleteLiveChannel(request)", "live-channel", "live",
       [](C c, X) { return Succeeded(c.DeleteLiveChannel(DeleteLiveChannelRequest(kBucket, "facade-cam"))); }},
  };
}

// The signed sub-resource keys of the resource the store signed, sorted and
// joined as the store's records name them.
std::string SignedKeys(const std::string& canonical) {
  // The resource is the last line of the canonical text, so everything after the final newline
  // belongs to it.
  const std::string resource = canonical.substr(canonical.rfind('\n') + 1);
  const size_t q = resource.find('?');
  // A resource without a query gives an empty string, which is what rows without a sub-resource
  // expect.
  if (q == std::string::npos) return {};
  std::vector<std::string> keys;
  std::stringstream query(resource.substr(q + 1));
  // Values are cut off at the '=', and a key without one is kept whole because find() then returns
  // npos. "wormExtend&wormId=w1" gives the two keys wormExtend and wormId.
  for (std::string part; std::getline(query, part, '&');) keys.push_back(part.substr(0, part.find('=')));
  // Sorting makes the result independent of the order in which the client signed the keys, so the
  // table needs one fixed spelling.
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : "&") + k;
  return joined;
}

// The rows below use the store's own bucket, which the bucket rows leave
// alone.
constexpr char kStore[] = "vela-test";

// A file that cannot be opened reads as an empty string, so a missing download shows up as a
// failed comparison.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held before, because some rows write the same path again with new text.
bool WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing before the state is tested brings a write error to light here. Otherwise it would
  // surface only when the client uploads a short file.
  return static_cast<bool>(out.flush());
}

std::string StreamText(const IOStreamPtr& stream) {
  // The marker keeps a missing stream apart from an empty one in a failure message.
  if (!stream) return "<no stream>";
  std::stringstream text;
  // Reads from the current position to the end and so consumes the stream; a second call on it
  // would not find the text again.
  text << stream->rdbuf();
  return text.str();
}

// The stored bytes of an object, "<none>" when the store does not hold it.
std::string Stored(const FacadeContext& x, const std::string& key) {
  // The third argument is passed where a row needs the object's bytes. Rows that look only at
  // headers leave it out.
  const auto object = x.store->Object(kStore, key, true);
  return object ? object->data : "<none>";
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Decodes only when two more characters follow. "obj%2Fb" becomes "obj/b", while a cut-off
    // "%2" at the end is copied as it stands. A '+' is left alone, which matters for the base64
    // signatures read from URLs.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A URL's query keys and values, decoded.
std::map<std::string, std::string> UrlQuery(const std::string& url) {
  std::map<std::string, std::string> query;
  const size_t q = url.find('?');
  // A URL without a query gives an empty map, and a lookup in it then yields an empty value.
  if (q == std::string::npos) return query;
  std::stringstream parts(url.substr(q + 1));
  for (std::string part; std::getline(parts, part, '&');) {
    const size_t eq = part.find('=');
    // The text is split before it is decoded, so an encoded '&' or '=' inside a value does not
    // break it apart. A key without '=' gets an empty value, and a repeated key keeps its last
    // one.
    query[PercentDecode(part.substr(0, eq))] = eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1));
  }
  return query;
}

// Uses OpenSSL directly and not the client's signer, so the check does not depend on the code it
// is checking.
std::string HmacSha1Base64(const std::string& secret, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Writes the digest's real length into size, 20 bytes for SHA-1, which the next lines need.
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &size);
  // Base64 turns each started group of three bytes into four characters. For 20 bytes that is 4 *
  // 7 = 28, and the extra one holds the terminating zero that EVP_EncodeBlock writes.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock returns the length without the terminator, 28 here, so the resize removes the
  // zero that would spoil a comparison.
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, size)));
  return out;
}

// What an asynchronous form's handler saw: the outcome, whether it was
// given a copy of the request rather than the caller's, the facade and the
// caller's context.
struct HandlerSeen {
  // The defaults are the failing values, so a field that was not filled cannot pass as agreement.
  bool ok = false;
  bool own_copy = false;
  bool facade = false;
  std::string context;
};

// Builds a handler that checks how it was called and passes the findings on through a promise. The
// promise is held by a shared pointer because handlers must be copyable, and so that it outlives a
// row that has stopped waiting.
template <typename Request, typename Out>
auto RecordingHandler(const std::shared_ptr<std::promise<HandlerSeen>>& seen, const Request* caller,
                      const YorbClient* facade) {
  return [seen, caller, facade](const YorbClient* c, const Request& r, const Out& o, const AsyncContextPtr& x) {
    if (!o.isSuccess()) ADD_FAILURE() << o.error().Code() << ": " << o.error().Message();
    seen->set_value({o.isSuccess(), &r != caller, c == facade, x ? x->Uuid() : "<none>"});
  };
}

// Waits for the handler and judges what it saw. It may be called once per promise, because
// get_future() throws the second time.
bool HandlerAgreed(const std::shared_ptr<std::promise<HandlerSeen>>& seen) {
  auto future = seen->get_future();
  // The limit turns a handler that is never called into a failed row, where a plain get() would
  // hang the whole test.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the handler was not called";
    return false;
  }
  const HandlerSeen s = future.get();
  // The separate expectations say which condition failed; the combined return value decides the
  // row.
  EXPECT_TRUE(s.own_copy) << "the handler was given the caller's request";
  EXPECT_TRUE(s.facade) << "the handler was given another facade";
  EXPECT_EQ(s.context, "row");
  return s.ok && s.own_copy && s.facade && s.context == "row";
}

// The counterpart for the forms that return a future. After a true return the outcome is in the
// caller's variable and the future is spent, so it must not be asked again.
template <typename O>
bool Ready(std::future<O>& future, O* outcome) {
  // Bounded for the same reason as the handler's wait, to fail and not to hang.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the future did not become ready";
    return false;
  }
  *outcome = future.get();
  return Succeeded(*outcome);
}

// The text "row" is what HandlerAgreed() expects back, which shows that the caller's context
// reached the handler.
AsyncContextPtr RowContext() { return std::make_shared<AsyncCallerContext>("row"); }

// The construction forms: each builds a client of its own and lists the
// bucket with it; the store names the key that signed the listing.
std::vector<FacadeRow> ConstructionRows() {
  using C = const YorbClient&;
  using X = FacadeContext&;
  // Lists with the given client and then reads from the store's record which key and token came
  // with the request. Every row copies this helper, because the rows are run after this function
  // has returned.
  auto lists_as = [](const YorbClient& client, X x, const std::string& id, const std::string& token) {
    if (!Succeeded(client.ListObjects(kStore))) return false;
    // The last recorded request is the listing just made, as the row sends nothing else.
    const auto last = x.store->Requests().back();
    EXPECT_EQ(last.access_key_id, id);
    // For a long-term key the expected token is empty, so the check also shows that no token was
    // sent without need.
    EXPECT_EQ(last.Header("x-yorb-security-token"), token);
    return last.access_key_id == id && last.Header("x-yorb-security-token") == token;
  };
  return {
      {"YorbClient(endpoint, provider, config)", "list-objects", "",
       [lists_as](C, X x) {
         // The first parameter, the shared client, is not used in these rows. Each builds its own
         // client, which lives just for the row.
         const auto& k = x.store->long_term();
         const YorbClient client(x.store->https_endpoint(),
                                 std::make_shared<SimpleCredentialsProvider>(k.id, k.secret), x.config);
         return lists_as(client, x, k.id, "");
       }},
      {"YorbClient(endpoint, id, secret, token, config)", "list-objects", "",
       [lists_as](C, X x) {
         // Temporary credentials are an id, a secret and a token. The store must receive all three
         // in agreement, which tests that the constructor does not drop the token.
         const auto& k = x.store->temporary();
         const YorbClient client(x.store->https_endpoint(), k.id, k.secret, k.token, x.config);
         return lists_as(client, x, k.id, k.token);
       }},
      {"YorbClient(endpoint, id, secret, config)", "list-objects", "",
       [lists_as](C, X x) {
         const auto& k = x.store->long_term();
         const YorbClient client(x.store->https_endpoint(), k.id, k.secret, x.config);
         return lists_as(client, x, k.id, "");
       }},
      {"YorbClient(endpoint, credentials, config)", "list-objects", "",
       [lists_as](C, X x) {
         // The same temporary credentials as two rows above, now handed over as one object, so a
         // lost token would show here as well.
         const auto& k = x.store->temporary();
         const YorbClient client(x.store->https_endpoint(), Credentials(k.id, k.secret, k.token), x.config);
         return lists_as(client, x, k.id, k.token);
       }},
      {"DisableRequest()", "", "",
       [](C c, X) {
         // This switches off the shared client and not a private one. The next row must switch it
         // on again, or every later row fails, so no row may be put between the two.
         c.DisableRequest();
         // The row's op is empty, so the loop also checks that this put did not reach the store.
         const auto o = c.PutObject(kStore, "obj/disabled", FacadeBytes("x"));
         EXPECT_EQ(o.error().Code(), "ClientError:100002");
         EXPECT_EQ(o.error().Message(), "Disable all requests by upper.");
         return !o.isSuccess() && o.error().Code() == "ClientError:100002";
       }},
      {"EnableRequest()", "put", "",
       [](C c, X x) {
         // Restores the shared client. The put proves that requests flow again, and its object is
         // removed later by a version-delete row.
         c.EnableRequest();
         return Succeeded(c.PutObject(kStore, "obj/enabled", FacadeBytes("on"))) && Stored(x, "obj/enabled") == "on";
       }},
  };
}

// Put, get, head, meta, append, copy and delete, each request form and each
// short form.
std::vector<FacadeRow> ObjectRows() {
  using C = const YorbClient&;
  using X = FacadeContext&;
  // Each write leaves an object for the rows after it. "obj/a" must survive the deletions at the
  // end, because the multipart rows copy their last three parts from it.
  return {
      {"PutObject(request)", "put", "",
       [](C c, X x) {
         // The upload is judged by what the store holds and not by the client's answer alone.
         return Succeeded(c.PutObject(PutObjectRequest(kStore, "obj/a", FacadeBytes("alpha")))) &&
                Stored(x, "obj/a") == "alpha";
       }},
      {"PutObject(bucket, key, stream)", "put", "",
       [](C c, X x) {
         return Succeeded(c.PutObject(kStore, "obj/b", FacadeBytes("beta"))) && Stored(x, "obj/b") == "beta";
       }},
      {"PutObject(bucket, key, stream, meta)", "put", "",
       [](C c, X x) {
         ObjectMetaData meta;
         // The name is given without its prefix. The client sends it as "x-yorb-meta-row", which
         // is how the store's record is asked for it.
         meta.addUserHeader("row", "stream");
         if (!Succeeded(c.PutObject(kStore, "obj/b-meta", FacadeBytes("gamma"), meta))) return false;
         return x.store->Object(kStore, "obj/b-meta")->Header("x-yorb-meta-row") == "stream";
       }},
      {"PutObject(bucket, key, file)", "put", "",
       [](C c, X x) {
         // This file is not removed afterwards; the next row uploads it again with metadata.
         const std::string file = x.dir + "/in.txt";
         return WriteFileText(file, "from a file") && Succeeded(c.PutObject(kStore, "obj/file", file)) &&
                Stored(x, "obj/file") == "from a file";
       }},
      {"PutObject(bucket, key, file, meta)", "put", "",
       [](C c, X x) {
         ObjectMetaData meta;
         meta.addUserHeader("row", "file");
         if (!Succeeded(c.PutObject(kStore, "obj/file-meta", x.dir + "/in.txt", meta))) return false;
         const auto object = x.store->Object(kStore, "obj/file-meta", true);
         // Both must hold: the content came from the file and the metadata from the argument.
         return object->data == "from a file" && object->Header("x-yorb-meta-row") == "file";
       }},
      {"GetObject(request)", "get", "",
       [](C c, X) {
         const auto o = c.GetObject(GetObjectRequest(kStore, "obj/a"));
         return Succeeded(o) && StreamText(o.result().Content()) == "alpha";
       }},
      {"GetObject(bucket, key)", "get", "",
       [](C c, X) {
         const auto o = c.GetObject(kStore, "obj/b");
         return Succeeded(o) && StreamText(o.result().Content()) == "beta";
       }},
      {"GetObject(bucket, key, stream)", "get", "",
       [](C c, X) {
         // The answer goes into the caller's own stream.
         const auto mine = std::make_shared<std::stringstream>();
         const auto o = c.GetObject(kStore, "obj/a", mine);
         // Reads the caller's own variable and not the result, which proves that the bytes went
         // into that stream.
         return Succeeded(o) && mine->str() == "alpha";
       }},
      {"GetObject(bucket, key, file)", "get", "",
       [](C c, X x) {
         const std::string file = x.dir + "/out.txt";
         // The outcome is a temporary and is still alive while the file is read. The comparison
         // holds only if the client has flushed the data by then and does not wait for the outcome
         // to be destroyed.
         return Succeeded(c.GetObject(kStore, "obj/file", file)) && ReadFileText(file) == "from a file";
       }},
      {"HeadObject(request)", "head", "",
       [](C c, X) {
         const auto o = c.HeadObject(HeadObjectRequest(kStore, "obj/a"));
         // The length of "alpha", known without fetching the body.
         return Succeeded(o) && o.result().ContentLength() == 5;
       }},
      {"HeadObject(bucket, key)", "head", "",
       [](C c, X) {
         const auto o = c.HeadObject(kStore, "obj/b-meta");
         // On the way back the name has lost its prefix again, so the caller finds the key it had
         // set.
         return Succeeded(o) && o.result().UserMetaData().count("row") == 1;
       }},
      {"GetObjectMeta(request)", "meta", "objectMeta",
       [](C c, X) {
         const auto o = c.GetObjectMeta(GetObjectMetaRequest(kStore, "obj/a"));
         return Succeeded(o) && o.result().ContentLength() == 5;
       }},
      {"GetObjectMeta(bucket, key)", "meta", "objectMeta",
       [](C c, X) {
         const auto o = c.GetObjectMeta(kStore, "obj/b");
         return Succeeded(o) && o.result().ContentLength() == 4;
       }},
      {"ObjectExists(bucket, key)", "meta", "objectMeta", [](C c, X) { return c.ObjectExists(kStore, "obj/a"); }},
      {"AppendObject(request)", "append", "append&position",
       [](C c, X x) {
         AppendObjectRequest first(kStore, "obj/app", FacadeBytes("one,"));
         // An append must name the object's current length, which is 0 for one that does not exist
         // yet.
         first.setPosition(0);
         const auto o = c.AppendObject(first);
         if (!Succeeded(o)) return false;
         AppendObjectRequest second(kStore, "obj/app", FacadeBytes("two"));
         // "one," has four bytes, so the store reports 4 as the next position and the second
         // append continues there. Taking it from the result avoids counting in the test.
         second.setPosition(o.result().NextAppendPosition());
         return Succeeded(c.AppendObject(second)) && Stored(x, "obj/app") == "one,two";
       }},
      {"CopyObject(request)", "copy", "",
       [](C c, X x) {
         CopyObjectRequest r(kStore, "obj/copy");
         // The source is named by bucket and key, while the request itself is addressed to the
         // target.
         r.setCopySource(kStore, "obj/a");
         return Succeeded(c.CopyObject(r)) && Stored(x, "obj/copy") == "alpha";
       }},
      {"ReplaceObjectMeta(bucket, key, meta)", "copy", "",
       [](C c, X x) {
         // The replacement names only a new header. The old one, "row", must therefore be gone
         // afterwards, because the metadata is replaced and not merged.
         ObjectMetaData meta;
         meta.addUserHeader("replaced", "yes");
         if (!Succeeded(c.ReplaceObjectMeta(kStore, "obj/b-meta", meta))) return false;
         const auto last = x.store->Requests().back();
         EXPECT_EQ(last.Header("x-yorb-metadata-directive"), "REPLACE");
         // The source is the object itself, and the slash in its key is encoded. The operation is
         // thus a copy onto the same key, which is why the row's op is "copy".
         EXPECT_EQ(last.Header("x-yorb-copy-source"), "/vela-test/obj%2Fb-meta");
         const auto object = x.store->Object(kStore, "obj/b-meta", true);
         // The content has to stay "gamma": only the metadata may change.
         return object->data == "gamma" && object->Header("x-yorb-meta-replaced") == "yes" &&
                object->Header("x-yorb-meta-row").empty();
       }},
      {"DeleteObject(request)", "delete", "",
       [](C c, X x) {
         return Succeeded(c.DeleteObject(DeleteObjectRequest(kStore, "obj/b"))) && Stored(x, "obj/b") == "<none>";
       }},
      {"DeleteObject(bucket, key)", "delete", "",
       [](C c, X x) { return Succeeded(c.DeleteObject(kStore, "obj/copy")) && Stored(x, "obj/copy") == "<none>"; }},
      {"DeleteObjects(request)", "multi-delete", "delete",
       [](C c, X x) {
         DeleteObjectsRequest r(kStore);
         // A list with a single key still goes through the multiple deletion, which the row's op
         // confirms.
         r.setKeyList({"obj/file"});
         return Succeeded(c.DeleteObjects(r)) && Stored(x, "obj/file") == "<none>";
       }},
      {"DeleteObjects(bucket, keys)", "multi-delete", "delete",
       [](C c, X x) {
         // Removes the two objects that the metadata rows left behind, and checks both, since one
         // request covers them.
         const auto o = c.DeleteObjects(kStore, DeletedKeyList{"obj/file-meta", "obj/b-meta"});
         return Succeeded(o) && Stored(x, "obj/file-meta") == "<none>" && Stored(x, "obj/b-meta") == "<none>";
       }},
      {"DeleteObjectVersions(request)", "multi-delete", "delete",
       [](C c, X x) {
         DeleteObjectVersionsRequest r(kStore);
         // The entry has a key and no version id; the object must then be absent from the store.
         r.setObjects({ObjectVersionKey("obj/enabled")});
         return Succeeded(c.DeleteObjectVersions(r)) && Stored(x, "obj/enabled") == "<none>";
       }},
      {"DeleteObjectVersions(bucket, list)", "multi-delete", "delete",
       [](C c, X x) {
         return Succeeded(c.DeleteObjectVersions(kStore, ObjectVersionList{ObjectVersionKey("obj/app")})) &&
                Stored(x, "obj/app") == "<none>";
       }},
  };
}

// The URL generators and the transfers by URL. A generator sends nothing;
// the rows after it send its URL, and the store checks its signature.
std::vector<FacadeRow> UrlRows() {
  using C = const YorbClient&;
  using X = FacadeContext&;
  // The content type must be the one for which put_url was signed. Content-Type is part of the
  // signed text, so an upload with another type, or with none, would not match.
  auto typed = [] {
    ObjectMetaData meta;
    meta.setContentType("text/plain");
    return meta;
  };
  return {
      {"GeneratePresignedUrl(request)", "", "",
       [](C c, X x) {
         GeneratePresignedUrlRequest r(kStore, "url/put", HttpMethod::Put);
         r.setContentType("text/plain");
         // The expiry is an absolute time in seconds and not a duration, hence the current time
         // plus ten minutes.
         r.setExpires(static_cast<int64_t>(std::time(nullptr)) + 600);
         const auto o = c.GeneratePresignedUrl(r);
         // On a failure the URL is emptied, so the rows that need it fail visibly and do not send
         // something undefined.
         x.put_url = o.isSuccess() ? o.result() : "";
         return Succeeded(o);
       }},
      {"GeneratePresignedUrl(bucket, key, expires, method)", "", "",
       [](C c, X x) {
         const auto o = c.GeneratePresignedUrl(kStore, "url/put", std::time(nullptr) + 600, HttpMethod::Put);
         // Signed without a content type, so only the upload forms that take no metadata may use
         // it.
         x.plain_put_url = o.isSuccess() ? o.result() : "";
         return Succeeded(o);
       }},
      {"PutObjectByUrl(request)", "put", "",
       [typed](C c, X x) {
         // The five uploads write to one key with five different texts, "by url 1" to "by url 5",
         // so none can pass on what an earlier row stored.
         return Succeeded(c.PutObjectByUrl(PutObjectByUrlRequest(x.put_url, FacadeBytes("by url 1"), typed()))) &&
                Stored(x, "url/put") == "by url 1";
       }},
      {"PutObjectByUrl(url, stream)", "put", "",
       [](C c, X x) {
         return Succeeded(c.PutObjectByUrl(x.plain_put_url, FacadeBytes("by url 2"))) &&
                Stored(x, "url/put") == "by url 2";
       }},
      {"PutObjectByUrl(url, stream, meta)", "put", "",
       [typed](C c, X x) {
         return Succeeded(c.PutObjectByUrl(x.put_url, FacadeBytes("by url 3"), typed())) &&
                Stored(x, "url/put") == "by url 3";
       }},
      {"PutObjectByUrl(url, file)", "put", "",
       [](C c, X x) {
         // The file is written again for each row, with that row's own text, before it is
         // uploaded.
         const std::string file = x.dir + "/url-in.txt";
         return WriteFileText(file, "by url 4") && Succeeded(c.PutObjectByUrl(x.plain_put_url, file)) &&
                Stored(x, "url/put") == "by url 4";
       }},
      {"PutObjectByUrl(url, file, meta)", "put", "",
       [typed](C c, X x) {
         const std::string file = x.dir + "/url-in.txt";
         // This is the last of the uploads, so "by url 5" is the content that the download rows
         // below expect.
         return WriteFileText(file, "by url 5") && Succeeded(c.PutObjectByUrl(x.put_url, file, typed())) &&
                Stored(x, "url/put") == "by url 5" &&
                x.store->Object(kStore, "url/put")->Header("Content-Type") == "text/plain";
       }},
      {"GeneratePresignedUrl(bucket, key)", "", "",
       [](C c, X x) {
         // A GET that expires 900 seconds after it was made.
         const int64_t before = std::time(nullptr);
         const auto o = c.GeneratePresignedUrl(kStore, "url/put");
         const int64_t after = std::time(nullptr);
         if (!Succeeded(o)) return false;
         x.get_url = o.result();
         // Read from the URL itself, since the short form tells the caller nothing else about the
         // time it chose.
         const int64_t expires = std::stoll(UrlQuery(x.get_url)["Expires"]);
         EXPECT_GE(expires, before + 900);
         EXPECT_LE(expires, after + 900);
         return expires >= before + 900 && expires <= after + 900;
       }},
      {"GeneratePresignedUrl(bucket, key, expires)", "", "",
       [](C c, X x) {
         // Here the caller chooses the time, so it can be compared exactly. The row that downloads
         // with this URL has to run within the minute.
         const int64_t expires = static_cast<int64_t>(std::time(nullptr)) + 60;
         const auto o = c.GeneratePresignedUrl(kStore, "url/put", expires);
         x.later_get_url = o.isSuccess() ? o.result() : "";
         return Succeeded(o) && UrlQuery(x.later_get_url)["Expires"] == std::to_string(expires);
       }},
      {"GetObjectByUrl(request)", "get", "",
       [](C c, X x) {
         // Only the URL is passed on: the signature, the expiry and the key are all inside it.
         const auto o = c.GetObjectByUrl(GetObjectByUrlRequest(x.get_url));
         return Succeeded(o) && StreamText(o.result().Content()) == "by url 5";
       }},
      {"GetObjectByUrl(url)", "get", "",
       [](C c, X x) {
         const auto o = c.GetObjectByUrl(x.later_get_url);
         return Succeeded(o) && StreamText(o.result().Content()) == "by url 5";
       }},
      {"GetObjectByUrl(url, file)", "get", "",
       [](C c, X x) {
         const std::string file = x.dir + "/url-out.txt";
         // As with the download by key, the file is read while the outcome still exists, so the
         // bytes must have been flushed by then.
         return Succeeded(c.GetObjectByUrl(x.get_url, file)) && ReadFileText(file) == "by url 5";
       }},
      {"GenerateRTMPSignedUrl(request)", "", "",
       [](C c, X x) {
         // The store takes no RTMP, so the signature is checked here, over
         // the expiry, the signed parameters and the channel's resource.
         const uint64_t expires = static_cast<uint64_t>(std::time(nullptr)) + 600;
         const auto o = c.GenerateRTMPSignedUrl(GenerateRTMPSignedUrlRequest(kStore, "cam", "p.m3u8", expires));
         if (!Succeeded(o)) return false;
         // The parameters are decoded first. A base64 signature can contain '+', '/' and '=',
         // which are percent-encoded in a URL and would not compare equal otherwise.
         auto query = UrlQuery(o.result());
         const auto& key = x.store->long_term();
         // Three lines are signed: the expiry, the parameter as "name:value", and the channel's
         // resource. A change in their order or in the newlines gives another signature.
         const std::string canonical = std::to_string(expires) + "\nplaylistName:p.m3u8\n/vela-test/cam";
         // rfind() with position 0 can match only at the start, so this tests the scheme.
         EXPECT_EQ(o.result().rfind("rtmp://", 0), 0u) << o.result();
         EXPECT_EQ(query["YORBAccessKeyId"], key.id);
         EXPECT_EQ(query["Signature"], HmacSha1Base64(key.secret, canonical)) << o.result();
         return query["Signature"] == HmacSha1Base64(key.secret, canonical) && query["playlistName"] == "p.m3u8";
       }},
  };
}

// Multipart uploads with the asynchronous and future-returning forms of the
// part operations among them (one upload, six parts), then the other
// asynchronous forms.
std::vector<FacadeRow> MultipartAndAsyncRows() {
  using C = const YorbClient&;
  using X = FacadeContext&;
  using Seen = std::shared_ptr<std::promise<HandlerSeen>>;
  // Parts 1 to 3 are uploaded and 4 to 6 copied, each group through the plain, the handler and the
  // future form. Together they spell "p1,p2,p3,alpha", so a lost, doubled or misplaced part shows
  // in the completed object.
  return {
      {"InitiateMultipartUpload(request)", "initiate", "uploads",
       [](C c, X x) {
         const auto o = c.InitiateMultipartUpload(InitiateMultipartUploadRequest(kStore, "mp/obj"));
         // Every row up to the completion needs this id. It is emptied on failure, which fails
         // this row too.
         x.upload_id = o.isSuccess() ? o.result().UploadId() : "";
         return Succeeded(o) && !x.upload_id.empty();
       }},
      {"UploadPart(request)", "upload-part", "partNumber&uploadId",
       [](C c, X x) {
         return Succeeded(c.UploadPart(UploadPartRequest(kStore, "mp/obj", 1, x.upload_id, FacadeBytes("p1,"))));
       }},
      {"UploadPartAsync(request, handler, context)", "upload-part", "partNumber&uploadId",
       [](C c, X x) {
         const Seen seen = std::make_shared<std::promise<HandlerSeen>>();
         // A named variable and not a temporary, because the handler check compares its address
         // with that of the request the handler receives.
         const UploadPartRequest r(kStore, "mp/obj", 2, x.upload_id, FacadeBytes("p2,"));
         c.UploadPartAsync(r, RecordingHandler<UploadPartRequest, PutObjectOutcome>(seen, &r, &c), RowContext());
         // Blocks until the part has been sent, so the loop finds the request in the store's
         // record when it looks.
         return HandlerAgreed(seen);
       }},
      {"UploadPartCallable(request)", "upload-part", "partNumber&uploadId",
       [](C c, X x) {
         // The request is a temporary that is gone after this statement, possibly before the part
         // is sent. The future form therefore has to work on a copy of its own.
         auto future = c.UploadPartCallable(UploadPartRequest(kStore, "mp/obj", 3, x.upload_id, FacadeBytes("p3,")));
         PutObjectOutcome o;
         return Ready(future, &o);
       }},
      {"UploadPartCopy(request)", "part-copy", "partNumber&uploadId",
       [](C c, X x) {
         UploadPartCopyRequest r(kStore, "mp/obj", kStore, "obj/a", x.upload_id, 4);
         // The range includes both ends: bytes 0 to 1 of "alpha" are "al".
         r.setCopySourceRange(0, 1);
         return Succeeded(c.UploadPartCopy(r));
       }},
      {"UploadPartCopyAsync(request, handler, context)", "part-copy", "partNumber&uploadId",
       [](C c, X x) {
         const Seen seen = std::make_shared<std::promise<HandlerSeen>>();
         UploadPartCopyRequest r(kStore, "mp/obj", kStore, "obj/a", x.upload_id, 5);
         // Bytes 2 to 3, "ph".
         r.setCopySourceRange(2, 3);
         c.UploadPartCopyAsync(r, RecordingHandler<UploadPartCopyRequest, UploadPartCopyOutcome>(seen, &r, &c),
                               RowContext());
         return HandlerAgreed(seen);
       }},
      {"UploadPartCopyCallable(request)", "part-copy", "partNumber&uploadId",
       [](C c, X x) {
         UploadPartCopyRequest r(kStore, "mp/obj", kStore, "obj/a", x.upload_id, 6);
         // Start and end are equal, so this part is one byte, the last "a" of "alpha".
         r.setCopySourceRange(4, 4);
         auto future = c.UploadPartCopyCallable(r);
         UploadPartCopyOutcome o;
         return Ready(future, &o);
       }},
      {"ListParts(request)", "list-parts", "uploadId",
       [](C c, X x) {
         const auto o = c.ListParts(ListPartsRequest(kStore, "mp/obj", x.upload_id));
         if (!Succeeded(o)) return false;
         // The store's own list goes to the completion, so the rows need not keep a tag for every
         // part they sent.
         x.parts = o.result().PartList();
         return x.parts.size() == 6;
       }},
      {"ListMultipartUploads(request)", "list-uploads", "uploads",
       [](C c, X x) {
         const auto o = c.ListMultipartUploads(ListMultipartUploadsRequest(kStore));
         // Exactly one upload may be open at this point, so nothing above may leave one behind.
         // The row has to stand before the completion, which closes it.
         return Succeeded(o) && o.result().MultipartUploadList().size() == 1 &&
                o.result().MultipartUploadList().front().UploadId() == x.upload_id;
       }},
      {"CompleteMultipartUpload(request)", "complete", "uploadId",
       [](C c, X x) {
         const auto o = c.CompleteMultipartUpload(CompleteMultipartUploadRequest(kStore, "mp/obj", x.parts, x.upload_id));
         // The copied ranges "al", "ph" and "a" join up to "alpha" only if the parts are assembled
         // by number.
         return Succeeded(o) && Stored(x, "mp/obj") == "p1,p2,p3,alpha";
       }},
      {"AbortMultipartUpload(request)", "abort", "uploadId",
       [](C c, X x) {
         // An upload of its own to abort.
         const auto open = c.InitiateMultipartUpload(InitiateMultipartUploadRequest(kStore, "mp/aborted"));
         if (!Succeeded(open)) return false;
         // The initiation came first, so the abort is the last request and the one that is
         // compared with the row's op.
         const auto o = c.AbortMultipartUpload(AbortMultipartUploadRequest(kStore, "mp/aborted", open.result().UploadId()));
         // No upload may be left at all, so this also confirms that the completion above closed
         // the other one.
         return Succeeded(o) && x.store->Uploads(kStore).empty();
       }},
      {"PutObjectAsync(request, handler, context)", "put", "",
       [](C c, X x) {
         const Seen seen = std::make_shared<std::promise<HandlerSeen>>();
         const PutObjectRequest r(kStore, "as/put", FacadeBytes("async put"));
         c.PutObjectAsync(r, RecordingHandler<PutObjectRequest, PutObjectOutcome>(seen, &r, &c), RowContext());
         // The order in this condition matters: the store is asked only after the handler has
         // reported that the put is finished.
         return HandlerAgreed(seen) && Stored(x, "as/put") == "async put";
       }},
      {"PutObjectCallable(request)", "put", "",
       [](C c, X x) {
         auto future = c.PutObjectCallable(PutObjectRequest(kStore, "as/put-future", FacadeBytes("future put")));
         PutObjectOutcome o;
         // Waiting on the future comes first here too, since until then the object may not be
         // there.
         return Ready(future, &o) && Stored(x, "as/put-future") == "future put";
       }},
      {"GetObjectAsync(request, handler, context)", "get", "",
       [](C c, X) {
         const Seen seen = std::make_shared<std::promise<HandlerSeen>>();
         // Shared between the row and the handler, so the string stays valid whichever of the two
         // finishes last.
         auto text = std::make_shared<std::string>();
         const GetObjectRequest r(kStore, "as/put");
         // Wrapped by the handler below, which first reads the body and then calls this one to
         // report.
         auto record = RecordingHandler<GetObjectRequest, GetObjectOutcome>(seen, &r, &c);
         c.GetObjectAsync(
             r,
             [record, text](const YorbClient* f, const GetObjectRequest& q, const GetObjectOutcome& o,
                            const AsyncContextPtr& x) {
               // This must happen before record(), which fulfils the promise. The row reads the
               // text as soon as it has been released, so filling it afterwards would be a race.
               if (o.isSuccess()) *text = StreamText(o.result().Content());
               record(f, q, o, x);
             },
             RowContext());
         // Reading the text is correct only after HandlerAgreed() has returned true, because
         // waiting on the future makes the handler's write visible to this thread.
         return HandlerAgreed(seen) && *text == "async put";
       }},
      {"GetObjectCallable(request)", "get", "",
       [](C c, X) {
         auto future = c.GetObjectCallable(GetObjectRequest(kStore, "as/put-future"));
         GetObjectOutcome o;
         return Ready(future, &o) && StreamText(o.result().Content()) == "future put";
       }},
      {"ListObjectsAsync(request, handler, context)", "list-objects", "",
       [](C c, X) {
         const Seen seen = std::make_shared<std::promise<HandlerSeen>>();
         // Holds the count that the handler finds, in a shared pointer for the same reason as the
         // text above.
         auto keys = std::make_shared<size_t>(0);
         ListObjectsRequest r(kStore);
         // The two asynchronous puts above stored "as/put" and "as/put-future" under this prefix,
         // hence the count of 2.
         r.setPrefix("as/");
         auto record = RecordingHandler<ListObjectsRequest, ListObjectOutcome>(seen, &r, &c);
         c.ListObjectsAsync(
             r,
             [record, keys](const YorbClient* f, const ListObjectsRequest& q, const ListObjectOutcome& o,
                            const AsyncContextPtr& x) {
               // Written before the promise is fulfilled, so that the row may read it once it has
               // waited.
               if (o.isSuccess()) *keys = o.result().ObjectSummarys().size();
               record(f, q, o, x);
             },
             RowContext());
         return HandlerAgreed(seen) && *keys == 2;
       }},
      {"ListObjectsCallable(request)", "list-objects", "",
       [](C c, X) {
         ListObjectsRequest r(kStore);
         r.setPrefix("as/");
         auto future = c.ListObjectsCallable(r);
         ListObjectOutcome o;
         // The result is looked at only if the future became ready and the listing succeeded.
         return Ready(future, &o) && o.result().ObjectSummarys().size() == 2;
       }},
  };
}

// The resumable transfers, each of three parts on two threads, with a
// checkpoint directory.
std::vector<FacadeRow> ResumableRows() {
  using C = const YorbClient&;
  using X = FacadeContext&;
  // 100 KiB. The 250000 bytes below split into parts of 102400, 102400 and 45200 bytes, which
  // gives the three parts that the copy row counts.
  constexpr uint64_t kPart = 102400;
  // Built once and kept in static storage, so the lambdas can use it without a capture and after
  // this function has returned.
  static const std::string data = [] {
    std::string d(250000, '\0');
    // i * 131 alone repeats every 256 bytes, and a part is exactly 400 such periods long, so all
    // parts would look alike. The i / 977 term breaks that: byte 0 is 0 but byte 102400 is 104.
    // Parts stored in the wrong order are then noticed.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return d;
  }();
  return {
      {"ResumableUploadObject(request)", "complete", "uploadId",
       [kPart](C c, X x) {
         const std::string file = x.dir + "/resumable-in.bin";
         const std::string checkpoints = x.dir + "/checkpoints";
         // The download and copy rows use this directory as well, so the upload row has to run
         // first.
         std::filesystem::create_directories(checkpoints);
         if (!WriteFileText(file, data)) return false;
         // The last two arguments are the part size and the number of threads.
         const auto o = c.ResumableUploadObject(UploadObjectRequest(kStore, "rs/obj", file, checkpoints, kPart, 2));
         // Besides the content this checks that a finished upload leaves no checkpoint behind in
         // the directory.
         return Succeeded(o) && Stored(x, "rs/obj") == data && std::filesystem::is_empty(checkpoints);
       }},
      {"ResumableDownloadObject(request)", "get", "",
       [kPart](C c, X x) {
         const std::string file = x.dir + "/resumable-out.bin";
         // Fetches what the upload row stored. The parts may finish in any order on two threads,
         // so the whole file is compared.
         const auto o = c.ResumableDownloadObject(
             DownloadObjectRequest(kStore, "rs/obj", file, x.dir + "/checkpoints", kPart, 2));
         return Succeeded(o) && ReadFileText(file) == data;
       }},
      // The copy's result takes the target's modification time from a HEAD
      // after the complete.
      {"ResumableCopyObject(request)", "head", "",
       [kPart](C c, X x) {
         const auto o = c.ResumableCopyObject(
             MultiCopyObjectRequest(kStore, "rs/copy", kStore, "rs/obj", x.dir + "/checkpoints", kPart, 2));
         // The loop clears the record before every row, so these counts cover this copy alone.
         const auto requests = x.store->Requests();
         const auto completes = std::count_if(requests.begin(), requests.end(), [](const ObjectStoreRequest& r) {
           // The last request is a HEAD, so the loop does not check the completion's sub-resource.
           // The row does that here, in the request and in the text the store signed.
           return r.op == "complete" && r.sub == "uploadId" && SignedKeys(r.canonical) == "uploadId";
         });
         const auto copies = std::count_if(requests.begin(), requests.end(), [](const ObjectStoreRequest& r) {
           return r.op == "part-copy" && r.sub == "partNumber&uploadId";
         });
         EXPECT_EQ(completes, 1);
         // One request for each of the three parts. More would mean that a part was copied again,
         // fewer that the object was not split as asked.
         EXPECT_EQ(copies, 3);
         return Succeeded(o) && Stored(x, "rs/copy") == data && completes == 1 && copies == 3 &&
                !o.result().LastModified().empty();
       }},
  };
}

// Runs all rows against one store with one client. After each row the store's record must show
// that every request was signed correctly and that the last one was the operation the row names.
TEST(FacadeTableTest, EveryFormReachesTheStoreSignedWithItsSubResource) {
  // Comes before any client is made; the matching shutdown is the last step of the test.
  ASSERT_EQ(InitializeSdk(), 0);
  vela::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  ObjectStoreServer::Options options;
  // Only this bucket exists from the start. The bucket rows create the others themselves.
  options.buckets = {"vela-test"};
  auto store = ObjectStoreServer::Start(pki, options);
  ASSERT_NE(store, nullptr);
  ClientConfiguration config;
  // The store serves HTTPS with a certificate from the test's own authority, so the client has to
  // be given that authority's file.
  config.caFile = pki.ca_file();
  const auto& key = store->long_term();
  const YorbClient client(store->https_endpoint(), key.id, key.secret, config);

  FacadeContext context;
  context.store = store.get();
  // The construction rows build further clients from this copy, which includes the CA file.
  context.config = config;
  context.dir = pki.dir() + "/facade-table";
  // create_directories() returns false when the directory is already there, so one left by an
  // interrupted run would fail the assertion below.
  std::filesystem::remove_all(context.dir);
  ASSERT_TRUE(std::filesystem::create_directories(context.dir));
  // Each operation family's rows, in the order they run.
  std::vector<FacadeRow> rows = BucketRows();
  // The order is part of the test: the object extras use the bucket that the bucket rows create,
  // and the multipart rows copy from an object that the object rows put.
  for (auto family : {ObjectExtRows, ConstructionRows, ObjectRows, UrlRows, MultipartAndAsyncRows, ResumableRows}) {
    for (FacadeRow& row : family()) rows.push_back(std::move(row));
  }
  std::set<std::string> forms;
  for (const FacadeRow& row : rows) {
    SCOPED_TRACE(row.form);
    // insert() reports false for a name that is already in the set, which catches a row copied
    // without changing its form.
    EXPECT_TRUE(forms.insert(row.form).second) << "a form twice";
    // Leaves only the requests of the coming row in the record, which the checks on the last
    // request and the counts within rows rely on.
    ASSERT_TRUE(store->ClearRequests());
    // An expectation and not an assertion, so one failing row does not keep the others from being
    // reported.
    EXPECT_TRUE(row.call(client, context));
    const auto requests = store->Requests();
    if (std::string(row.op).empty()) {
      // The message is evaluated only when the check fails, so front() is not called on an empty
      // record.
      EXPECT_TRUE(requests.empty()) << "a row that sends nothing sent " << requests.front().target;
      continue;
    }
    // Ends the test when nothing arrived, because back() below needs at least one request.
    ASSERT_FALSE(requests.empty()) << "nothing reached the store";
    // Covers the setup requests too, not just the last: a wrong signature anywhere in the row
    // fails it.
    for (const ObjectStoreRequest& r : requests) EXPECT_EQ(r.verdict, "ok") << r.target << ": " << r.message;
    // A reference into the local copy of the record, which stays valid while the row is being
    // checked.
    const ObjectStoreRequest& last = requests.back();
    EXPECT_EQ(last.op, row.op) << last.method << " " << last.target;
    EXPECT_EQ(last.sub, row.sub) << last.target;
    // The store's own string to sign carried the same sub-resources.
    EXPECT_EQ(SignedKeys(last.canonical), row.sub) << last.canonical;
  }
  // The files go before the store is stopped, and the library is shut down only after both.
  std::filesystem::remove_all(context.dir);
  store.reset();
  ShutdownSdk();
}

}  // namespace
}  // namespace NimbusCloud::YORB
