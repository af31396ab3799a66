// Every form of the facade, called once against the loopback store, which
// confirms each signature with the operation's sub-resource. The rows run in
// order on one client and one bucket, so a row may rely on what the rows
// before it did (a configuration set before it is read).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// The bucket rows' own buckets; they leave kBucket versioned and WORM-locked,
// so the rows of other families use "vela-test".
constexpr char kBucket[] = "vela-facade";
constexpr char kSecond[] = "vela-facade-2";
constexpr char kThird[] = "vela-facade-3";

IOStreamPtr FacadeBytes(const std::string& text) {
  return std::make_shared<std::stringstream>(text, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
}

// What the rows share: values one row learns and a later one uses.
struct FacadeContext {
  std::string worm_id;
};

struct FacadeRow {
  const char* form;
  // The store's name of the operation and the signed sub-resources of the
  // row's last request ("" for none).
  const char* op;
  const char* sub;
  std::function<bool(const YorbClient&, FacadeContext&)> call;
};

template <typename O>
bool Succeeded(const O& outcome) {
  if (!outcome.isSuccess()) ADD_FAILURE() << outcome.error().Code() << ": " << outcome.error().Message();
  return outcome.isSuccess();
}

CORSRule FacadeCorsRule() {
  CORSRule rule;
  rule.addAllowedOrigin("*");
  rule.addAllowedMethod("GET");
  return rule;
}

InventoryConfiguration FacadeInventory() {
  InventoryConfiguration c;
  c.setId("facade");
  c.setIsEnabled(true);
  InventoryBucketDestination d;
  d.setFormat(InventoryFormat::CSV);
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
         return Succeeded(c.SetBucketAcl(SetBucketAclRequest(kBucket, CannedAccessControlList::PublicRead)));
       }},
      {"SetBucketAcl(bucket, acl)", "bucket-acl", "acl",
       [](C c, X) { return Succeeded(c.SetBucketAcl(kBucket, CannedAccessControlList::Private)); }},
      {"GetBucketAcl(request)", "bucket-acl", "acl",
       [](C c, X) { return Succeeded(c.GetBucketAcl(GetBucketAclRequest(kBucket))); }},
      {"GetBucketAcl(bucket)", "bucket-acl", "acl",
       [](C c, X) {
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
         const auto o = c.GetBucketLogging(kBucket);
         return Succeeded(o) && o.result().TargetBucket() == kThird;
       }},
      {"DeleteBucketLogging(request)", "bucket-config", "logging",
       [](C c, X) { return Succeeded(c.DeleteBucketLogging(DeleteBucketLoggingRequest(kBucket))); }},
      {"DeleteBucketLogging(bucket)", "bucket-config", "logging",
       [](C c, X) { return Succeeded(c.DeleteBucketLogging(kBucket)); }},
      {"SetBucketWebsite(request)", "bucket-config", "website",
       [](C c, X) {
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
         return Succeeded(o) && o.result().RefererList() == RefererList{"b.example"};
       }},
      {"SetBucketLifecycle(request)", "bucket-config", "lifecycle",
       [](C c, X) {
         SetBucketLifecycleRequest r(kBucket);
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
         const auto o = c.GetBucketLifecycle(kBucket);
         return Succeeded(o) && o.result().LifecycleRules().size() == 1;
       }},
      {"DeleteBucketLifecycle(request)", "bucket-config", "lifecycle",
       [](C c, X) { return Succeeded(c.DeleteBucketLifecycle(DeleteBucketLifecycleRequest(kBucket))); }},
      {"DeleteBucketLifecycle(bucket)", "bucket-config", "lifecycle",
       [](C c, X) { return Succeeded(c.DeleteBucketLifecycle(kBucket)); }},
      {"SetBucketCors(request)", "bucket-config", "cors",
       [](C c, X) {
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
         const auto o = c.GetBucketStorageCapacity(kBucket);
         return Succeeded(o) && o.result().StorageCapacity() == 200;
       }},
      {"SetBucketPolicy(request)", "bucket-config", "policy",
       [](C c, X) { return Succeeded(c.SetBucketPolicy(SetBucketPolicyRequest(kBucket, "{\"Statement\":[]}"))); }},
      {"GetBucketPolicy(request)", "bucket-config", "policy",
       [](C c, X) {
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
         const auto o =
             c.GetBucketInventoryConfiguration(GetBucketInventoryConfigurationRequest(kBucket, "facade"));
         return Succeeded(o) && o.result().InventoryConfiguration().Schedule() == InventoryFrequency::Daily;
       }},
      {"ListBucketInventoryConfigurations(request)", "bucket-config", "inventory",
       [](C c, X) {
         const auto o = c.ListBucketInventoryConfigurations(ListBucketInventoryConfigurationsRequest(kBucket));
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
         return Succeeded(c.AbortBucketWorm(AbortBucketWormRequest(kSecond)));
       }},
      {"InitiateBucketWorm(request)", "bucket-worm", "worm",
       [](C c, X x) {
         const auto o = c.InitiateBucketWorm(InitiateBucketWormRequest(kBucket, 1));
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
         return Succeeded(o) && o.result().WormId() == x.worm_id && o.result().RetentionPeriodInDays() == 3;
       }},
      {"ListObjects(request)", "list-objects", "",
       [](C c, X) {
         // One object to list, put outside the table's forms.
         if (!Succeeded(c.PutObject(kBucket, "dir/listed", FacadeBytes("x")))) return false;
         ListObjectsRequest r(kBucket);
         r.setDelimiter("/");
         const auto o = c.ListObjects(r);
         return Succeeded(o) && o.result().CommonPrefixes() == CommonPrefixeList{"dir/"};
       }},
      {"ListObjects(bucket)", "list-objects", "",
       [](C c, X) {
         const auto o = c.ListObjects(kBucket);
         return Succeeded(o) && o.result().ObjectSummarys().size() == 1;
       }},
      {"ListObjects(bucket, prefix)", "list-objects", "",
       [](C c, X) {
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
         const auto o = c.ListObjectVersions(kBucket);
         return Succeeded(o) && o.result().ObjectVersionSummarys().size() == 1;
       }},
      {"ListObjectVersions(bucket, prefix)", "list-versions", "versions",
       [](C c, X) {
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
  static const CSVInputFormat csv_in;
  static const CSVOutputFormat csv_out;
  return {
      {"SetObjectTagging(request)", "object-tagging", "tagging",
       [](C c, X) {
         if (!Succeeded(c.PutObject(kBucket, "ext/a,b", FacadeBytes("1,2\n3,4\n")))) return false;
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
         const auto o = c.GetObjectAcl(GetObjectAclRequest(kBucket, "ext/a,b"));
         return Succeeded(o) && o.result().Acl() == CannedAccessControlList::PublicReadWrite;
       }},
      {"CreateSymlink(request)", "symlink", "symlink",
       [](C c, X) {
         CreateSymlinkRequest r(kBucket, "ext/link");
         r.setSymlinkTarget("ext/a,b");
         return Succeeded(c.CreateSymlink(r));
       }},
      {"GetSymlink(request)", "symlink", "symlink",
       [](C c, X) {
         const auto o = c.GetSymlink(GetSymlinkRequest(kBucket, "ext/link"));
         return Succeeded(o) && o.result().SymlinkTarget() == "ext/a,b";
       }},
      {"RestoreObject(request)", "restore", "restore",
       [](C c, X) {
         ObjectMetaData archived;
         archived.addHeader("x-yorb-storage-class", "Archive");
         if (!Succeeded(c.PutObject(kBucket, "ext/cold", FacadeBytes("cold"), archived))) return false;
         RestoreObjectRequest r(kBucket, "ext/cold");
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
         return Succeeded(o) && o.result().Content() != nullptr;
       }},
      {"SelectObject(request)", "select", "x-yorb-process",
       [](C c, X) {
         SelectObjectRequest r(kBucket, "ext/a,b");
         r.setExpression("select * from ossobject");
         r.setInputFormat(csv_in);
         r.setOutputFormat(csv_out);
         const auto o = c.SelectObject(r);
         if (!Succeeded(o)) return false;
         std::stringstream text;
         text << o.result().Content()->rdbuf();
         return text.str() == "1,2\n3,4\n";
       }},
      {"CreateSelectObjectMeta(request)", "select-meta", "x-yorb-process",
       [](C c, X) {
         CreateSelectObjectMetaRequest r(kBucket, "ext/a,b");
         r.setInputFormat(csv_in);
         const auto o = c.CreateSelectObjectMeta(r);
         return Succeeded(o) && o.result().RowsCount() == 2;
       }},
      {"PutLiveChannel(request)", "live-channel", "live",
       [](C c, X) {
         const auto o = c.PutLiveChannel(PutLiveChannelRequest(kBucket, "facade-cam"));
         return Succeeded(o) && !o.result().PublishUrl().empty();
       }},
      {"PutLiveChannelStatus(request)", "live-channel", "live&status",
       [](C c, X) {
         return Succeeded(
             c.PutLiveChannelStatus(PutLiveChannelStatusRequest(kBucket, "facade-cam", LiveChannelStatus::Disabled)));
       }},
      {"GetLiveChannelInfo(request)", "live-channel", "live",
       [](C c, X) {
         const auto o = c.GetLiveChannelInfo(GetLiveChannelInfoRequest(kBucket, "facade-cam"));
         return Succeeded(o) && o.result().ChannelType() == "HLS";
       }},
      {"GetLiveChannelStat(request)", "live-channel", "comp&live",
       [](C c, X) {
         const auto o = c.GetLiveChannelStat(GetLiveChannelStatRequest(kBucket, "facade-cam"));
         return Succeeded(o) && o.result().Status() == LiveChannelStatus::Disabled;
       }},
      {"GetLiveChannelHistory(request)", "live-channel", "comp&live",
       [](C c, X) {
         const auto o = c.GetLiveChannelHistory(GetLiveChannelHistoryRequest(kBucket, "facade-cam"));
         return Succeeded(o) && o.result().LiveRecordList().size() == 1;
       }},
      {"ListLiveChannel(request)", "list-live-channels", "live",
       [](C c, X) {
         const auto o = c.ListLiveChannel(ListLiveChannelRequest(kBucket));
         return Succeeded(o) && o.result().LiveChannelList().size() == 1;
       }},
      {"PostVodPlaylist(request)", "vod-playlist", "endTime&startTime&vod",
       [](C c, X) {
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
  const std::string resource = canonical.substr(canonical.rfind('\n') + 1);
  const size_t q = resource.find('?');
  if (q == std::string::npos) return {};
  std::vector<std::string> keys;
  std::stringstream query(resource.substr(q + 1));
  for (std::string part; std::getline(query, part, '&');) keys.push_back(part.substr(0, part.find('=')));
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : "&") + k;
  return joined;
}

TEST(FacadeTableTest, EveryFormReachesTheStoreSignedWithItsSubResource) {
  ASSERT_EQ(InitializeSdk(), 0);
  vela::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  ObjectStoreServer::Options options;
  options.buckets = {"vela-test"};
  auto store = ObjectStoreServer::Start(pki, options);
  ASSERT_NE(store, nullptr);
  ClientConfiguration config;
  config.caFile = pki.ca_file();
  const auto& key = store->long_term();
  const YorbClient client(store->https_endpoint(), key.id, key.secret, config);

  FacadeContext context;
  // Each operation family's rows, in the order they run.
  std::vector<FacadeRow> rows = BucketRows();
  for (FacadeRow& row : ObjectExtRows()) rows.push_back(std::move(row));
  std::set<std::string> forms;
  for (const FacadeRow& row : rows) {
    SCOPED_TRACE(row.form);
    EXPECT_TRUE(forms.insert(row.form).second) << "a form twice";
    ASSERT_TRUE(store->ClearRequests());
    EXPECT_TRUE(row.call(client, context));
    const auto requests = store->Requests();
    ASSERT_FALSE(requests.empty()) << "nothing reached the store";
    for (const ObjectStoreRequest& r : requests) EXPECT_EQ(r.verdict, "ok") << r.target << ": " << r.message;
    const ObjectStoreRequest& last = requests.back();
    EXPECT_EQ(last.op, row.op) << last.method << " " << last.target;
    EXPECT_EQ(last.sub, row.sub) << last.target;
    // The store's own string to sign carried the same sub-resources.
    EXPECT_EQ(SignedKeys(last.canonical), row.sub) << last.canonical;
  }
  store.reset();
  ShutdownSdk();
}

}  // namespace
}  // namespace NimbusCloud::YORB
