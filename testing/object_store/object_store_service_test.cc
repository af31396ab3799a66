// The store's bucket and object services checked from outside: every
// sub-resource signed or refused, configurations stored and echoed, buckets
// made, read and removed, listings walked page by page, versions with their
// delete markers, object extras, live channels, and select answers framed
// with their CRC-32s.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "testing/object_store/object_store_fixture.h"
#include "testing/object_store/object_store_test_support.h"

namespace vela::testing {
namespace {

// CRC-32 (IEEE 802.3, reflected, as zlib's crc32), bit by bit: slow and plain.
uint32_t Crc32(const std::string& data) {
  // Starting from all ones and inverting at the end makes empty data give 0. The usual check value
  // holds: "123456789" gives 0xcbf43926.
  uint32_t crc = 0xffffffffu;
  // The bytes are read as unsigned because a signed char of 0x80 or more would extend its sign and
  // disturb the upper 24 bits.
  for (unsigned char c : data) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the lowest bit is set and 0 otherwise, so the polynomial is
    // mixed in only for a set bit, without a branch.
    for (int i = 0; i < 8; ++i)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Reads width bytes, highest first: 0x80 0x00 0x01 gives 0x800001. There is no bounds check, so
// the caller must know that at + width lies within bytes, and a width above 8 would push the first
// bytes out of the result.
uint64_t BigEndian(const std::string& bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// One frame as ReadFrames takes it apart. The type is three bytes wide on the wire, so its top
// byte here is 0.
struct Frame {
  uint32_t type = 0;
  std::string payload;  // scan offset first
  // As sent, not verified by ReadFrames; the tests compare it with Crc32 of the payload, or with 0
  // when checking is off.
  uint32_t checksum = 0;
};

// The frames of a select answer; false when one runs past the end.
bool ReadFrames(const std::string& body, std::vector<Frame>* out) {
  // A frame is a 12-byte head, the payload and a 4-byte checksum. In the head, bytes 1 to 3 are
  // the type and bytes 4 to 7 the payload length; byte 0 and bytes 8 to 11 are passed over. A
  // payload of 10008 bytes therefore makes a frame of 10024. An empty body is valid and yields no
  // frames, and after a false return out keeps the frames read so far.
  size_t at = 0;
  while (at < body.size()) {
    // This must come before the reads below, which need a whole head, and before the next check,
    // whose subtraction of 12 would wrap around on a shorter rest.
    if (body.size() - at < 12)
      return false;
    Frame f;
    f.type = static_cast<uint32_t>(BigEndian(body, at + 1, 3));
    const size_t length = BigEndian(body, at + 4, 4);
    if (body.size() - at - 12 < length + 4)
      return false;
    f.payload = body.substr(at + 12, length);
    f.checksum = static_cast<uint32_t>(BigEndian(body, at + 12 + length, 4));
    out->push_back(std::move(f));
    // Steps over head, payload and checksum, so at always stands at the start of a frame or at the
    // end of the body.
    at += 12 + length + 4;
  }
  return true;
}

// Puts the declaration before the given text and escapes nothing, so callers write entities
// themselves.
std::string Xml(const std::string& inner) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + inner; }

// Adds to the base fixture two ways of sending XML to any bucket, the second built on the first.
// Both are static and keep nothing between calls.
class ObjectStoreServiceTest : public ObjectStoreTest {
 protected:
  // An XML body with its Content-MD5, signed as the client sends it.
  static Reply SendXml(Http& http, const std::string& method, const std::string& bucket, const std::string& key,
                       const std::string& query, const std::string& sub, const std::string& body) {
    // The digest is taken from the same body that is sent, so a refusal of such a request is about
    // its content or signature, not its digest.
    return SendTo(http, method, bucket, key, query, sub, body,
                  {"Content-Type: application/xml", "Content-MD5: " + Md5(body)});
  }

  // Gives back only the status, so it can stand inside an ASSERT or EXPECT. The status text is not
  // checked here, which lets a test send a value the service refuses.
  static long PutVersioning(Http& http, const std::string& bucket, const std::string& status) {
    return SendXml(http, "PUT", bucket, "", "versioning", "?versioning",
                   Xml("<VersioningConfiguration>\n  <Status>" + status + "</Status>\n</VersioningConfiguration>\n"))
        .status;
  }
};

// Every operation's sub-resource enters the signature: signed with it the
// request passes the checks and is read as its operation; signed without it,
// it is refused.
TEST_F(ObjectStoreServiceTest, SignsEachOperationWithItsSubResource) {
  // The object cases need an object to exist. Its content is a small CSV table, which suits the
  // select case as well.
  ASSERT_TRUE(store_->PutObject(kBucket, "obj", "a,b\n1,2\n"));
  // The three texts differ on purpose: query may hold parameters that are not signed, sub holds
  // exactly what is, and recorded keeps the names of the signed ones without most values, as in
  // inventory&inventoryId.
  struct Case {
    std::string method;
    std::string bucket;
    std::string key;
    std::string query;  // as sent
    std::string sub;    // as signed
    std::string op;
    std::string recorded;  // the record's sub-resources
  };
  const std::string b = kBucket;
  // Paging and format parameters such as max-keys and list-type are sent but not signed, while
  // continuation-token is. The select row sends csv%2Fselect and signs csv/select, so values are
  // signed decoded. The channel "ch" is not made here, so its rows may answer with an error and
  // still pass.
  const std::vector<Case> cases = {
      {"GET", b, "", "acl", "?acl", "bucket-acl", "acl"},
      {"GET", b, "", "cors", "?cors", "bucket-config", "cors"},
      {"DELETE", b, "", "lifecycle", "?lifecycle", "bucket-config", "lifecycle"},
      {"GET", b, "", "inventory&inventoryId=r1", "?inventory&inventoryId=r1", "bucket-config", "inventory&inventoryId"},
      {"GET", b, "", "bucketInfo", "?bucketInfo", "bucket-info", "bucketInfo"},
      {"GET", b, "", "location", "?location", "bucket-location", "location"},
      {"GET", b, "", "stat", "?stat", "bucket-stat", "stat"},
      {"GET", b, "", "worm", "?worm", "bucket-worm", "worm"},
      {"POST", b, "", "wormExtend&wormId=W1", "?wormExtend&wormId=W1", "bucket-worm", "wormExtend&wormId"},
      {"GET", b, "", "max-keys=5&versions", "?versions", "list-versions", "versions"},
      {"GET", b, "", "continuation-token=abc&list-type=2", "?continuation-token=abc", "list-objects-v2",
       "continuation-token"},
      {"GET", b, "", "live", "?live", "list-live-channels", "live"},
      {"GET", "", "", "qosInfo", "?qosInfo", "user-qos", "qosInfo"},
      {"GET", b, "obj", "acl", "?acl", "object-acl", "acl"},
      {"PUT", b, "obj", "tagging", "?tagging", "object-tagging", "tagging"},
      {"GET", b, "obj", "symlink", "?symlink", "symlink", "symlink"},
      {"POST", b, "obj", "restore", "?restore", "restore", "restore"},
      {"POST", b, "obj", "x-yorb-process=csv%2Fselect", "?x-yorb-process=csv/select", "select", "x-yorb-process"},
      {"GET", b, "obj", "versionId=null", "?versionId=null", "get", "versionId"},
      {"GET", b, "ch", "comp=stat&live", "?comp=stat&live", "live-channel", "comp&live"},
      {"PUT", b, "ch", "live&status=disabled", "?live&status=disabled", "live-channel", "live&status"},
      {"GET", b, "ch", "endTime=200&startTime=100&vod", "?endTime=200&startTime=100&vod", "vod-playlist",
       "endTime&startTime&vod"},
  };
  Http http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " /" + c.bucket + "/" + c.key + "?" + c.query);
    Reply r = SendTo(http, c.method, c.bucket, c.key, c.query, c.sub);
    // Taken as a copy before the unsigned request follows and becomes the last one.
    ObjectStoreRequest rec = Last();
    EXPECT_EQ(rec.verdict, "ok") << r.body;
    EXPECT_EQ(rec.op, c.op);
    EXPECT_EQ(rec.sub, c.recorded);
    // The service may answer the request with another error, such as a 404; only a refused
    // signature and an operation it does not know count as failures here.
    EXPECT_NE(r.status, 403);
    EXPECT_NE(r.status, 501);
    // The signed text ends in the resource: bucket, key and sub-resources, for example
    // /vela-test/obj?acl. A request for the account has no bucket and leaves just the slash, as in
    // /?qosInfo.
    const std::string tail = (c.bucket.empty() ? "/" : "/" + c.bucket + "/") + c.key + c.sub;
    EXPECT_EQ(rec.canonical.substr(rec.canonical.size() - tail.size()), tail);

    // The same request, signed as if it had no sub-resource. Every row has one, so each must be
    // refused.
    r = SendTo(http, c.method, c.bucket, c.key, c.query, "");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Element(r.body, "Code"), "SignatureDoesNotMatch");
    EXPECT_EQ(Last().verdict, "SignatureDoesNotMatch");
  }
  // Keys outside the set stay out of the signature.
  const Reply r = SendTo(http, "GET", b, "", "delimiter=%2F&encoding-type=url&marker=a&max-keys=3&prefix=p", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Last().op, "list-objects");
  EXPECT_EQ(Last().sub, "");
}

// Each configuration sub-resource keeps the bytes it was given: GET answers
// them exactly, DELETE forgets them, and GET of one never set answers the
// default. Bodies of another root are refused and change nothing.
TEST_F(ObjectStoreServiceTest, StoresAndEchoesConfigurations) {
  // A row expects either an error code or a piece of a default document from the first GET, never
  // both: when missing_code is set, default_text is empty.
  struct Case {
    std::string sub;  // query as sent and signed
    std::string body;
    bool deletable;
    std::string missing_code;  // "" when the default is a document
    std::string default_text;  // part of the default document
  };
  // The bodies carry line breaks, indents and an entity such as r&amp;1, so a store that parsed
  // and rewrote them would fail the comparison byte by byte. The referer, qos and requestPayment
  // rows are not deletable and stay set once written.
  const std::vector<Case> cases = {
      {"cors", Xml("<CORSConfiguration>\n  <CORSRule>\n    <AllowedOrigin>*</AllowedOrigin>\n  </CORSRule>\n"
                   "</CORSConfiguration>\n"),
       true, "NoSuchCORSConfiguration", ""},
      {"lifecycle", Xml("<LifecycleConfiguration>\n  <Rule>\n    <ID>r&amp;1</ID>\n  </Rule>\n</LifecycleConfiguration>\n"),
       true, "NoSuchLifecycle", ""},
      {"logging", Xml("<BucketLoggingStatus>\n<LoggingEnabled>\n<TargetBucket>b</TargetBucket>\n"
                      "<TargetPrefix></TargetPrefix>\n</LoggingEnabled>\n</BucketLoggingStatus>\n"),
       true, "", "<BucketLoggingStatus></BucketLoggingStatus>"},
      {"referer", Xml("<RefererConfiguration>\n  <AllowEmptyReferer>false</AllowEmptyReferer>\n</RefererConfiguration>\n"),
       false, "", "<AllowEmptyReferer>true</AllowEmptyReferer>"},
      {"website", Xml("<WebsiteConfiguration>\n  <IndexDocument>\n    <Suffix>index.html</Suffix>\n  </IndexDocument>\n"
                      "</WebsiteConfiguration>\n"),
       true, "NoSuchWebsiteConfiguration", ""},
      {"qos", Xml("<BucketUserQos>\n  <StorageCapacity>10240</StorageCapacity>\n</BucketUserQos>\n"), false, "",
       "<StorageCapacity>-1</StorageCapacity>"},
      {"requestPayment", Xml("<RequestPaymentConfiguration>\n  <Payer>Requester</Payer>\n</RequestPaymentConfiguration>\n"),
       false, "", "<Payer>BucketOwner</Payer>"},
      {"encryption", Xml("<ServerSideEncryptionRule>\n  <ApplyServerSideEncryptionByDefault>\n"
                         "    <SSEAlgorithm>AES256</SSEAlgorithm>\n  </ApplyServerSideEncryptionByDefault>\n"
                         "</ServerSideEncryptionRule>\n"),
       true, "NoSuchServerSideEncryptionRule", ""},
      {"tagging", Xml("<Tagging>\n  <TagSet>\n    <Tag>\n      <Key>k</Key>\n      <Value>v</Value>\n    </Tag>\n"
                      "  </TagSet>\n</Tagging>\n"),
       true, "", "<TagSet></TagSet>"},
      {"qosInfo", Xml("<QoSConfiguration>\n  <TotalQps>100</TotalQps>\n</QoSConfiguration>\n"), true, "",
       "<TotalQps>-1</TotalQps>"},
      {"inventory&inventoryId=report1",
       Xml("<InventoryConfiguration>\n  <Id>report1</Id>\n  <IsEnabled>true</IsEnabled>\n</InventoryConfiguration>\n"),
       true, "NoSuchInventory", ""},
      {"policy", "{\"Version\":\"1\",\"Statement\":[]}", true, "NoSuchBucketPolicy", ""},
  };
  Http http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    const std::string sub = "?" + c.sub;
    // Asked before anything is written to the slot, so it sees the default.
    Reply r = SendTo(http, "GET", kBucket, "", c.sub, sub);
    if (c.missing_code.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find(c.default_text), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(Element(r.body, "Code"), c.missing_code);
    }
    // The wrong root, or no XML at all, is refused.
    const bool json = c.sub == "policy";
    r = SendXml(http, "PUT", kBucket, "", c.sub, sub, json ? "{not json" : Xml("<Other></Other>\n"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Element(r.body, "Code"), json ? "InvalidPolicyDocument" : "MalformedXML");

    r = SendXml(http, "PUT", kBucket, "", c.sub, sub, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Last().op, "bucket-config");
    EXPECT_EQ(Last().body, c.body);
    r = SendTo(http, "GET", kBucket, "", c.sub, sub);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("content-type"), json ? "application/json" : "application/xml");
    const auto bucket = store_->Bucket(kBucket);
    ASSERT_TRUE(bucket.has_value());
    // Inventory configurations are kept one for each id, so the slot name carries the id; the
    // others are kept under the sub-resource itself. rfind with position 0 tests for a prefix.
    const std::string slot = c.sub.rfind("inventory", 0) == 0 ? "inventory:report1" : c.sub;
    EXPECT_EQ(bucket->configs.at(slot), c.body);
    if (c.deletable) {
      r = SendTo(http, "DELETE", kBucket, "", c.sub, sub);
      EXPECT_EQ(r.status, 204);
      // The bucket is fetched again because the one read above describes it before the DELETE.
      EXPECT_EQ(store_->Bucket(kBucket)->configs.count(slot), 0u);
    }
  }
  // An inventory configuration is stored under its own id only.
  const std::string other = Xml("<InventoryConfiguration>\n  <Id>other</Id>\n</InventoryConfiguration>\n");
  Reply r = SendXml(http, "PUT", kBucket, "", "inventory&inventoryId=report2", "?inventory&inventoryId=report2", other);
  EXPECT_EQ(Element(r.body, "Code"), "InvalidArgument");
  // Written as b2, then a1, so the sorted answer below is not just the order of writing. report1
  // was deleted by its row and must not turn up.
  for (const char* id : {"b2", "a1"}) {
    const std::string body = Xml(std::string("<InventoryConfiguration>\n  <Id>") + id + "</Id>\n</InventoryConfiguration>\n");
    const std::string q = std::string("inventory&inventoryId=") + id;
    ASSERT_EQ(SendXml(http, "PUT", kBucket, "", q, "?" + q, body).status, 200);
  }
  // Without inventoryId the same sub-resource lists all of them.
  r = SendTo(http, "GET", kBucket, "", "inventory", "?inventory");
  EXPECT_EQ(Element(r.body, "IsTruncated"), "false");
  EXPECT_EQ(Elements(r.body, "Id"), (std::vector<std::string>{"a1", "b2"}));
  // Sent with a valid form and signature, so the 400 is about the status word itself.
  EXPECT_EQ(PutVersioning(http, kBucket, "Sometimes"), 400);
}

// A bucket made with its storage class, redundancy and ACL reports them; its
// statistics count its objects; it cannot go while it holds any; WORM moves
// from in progress to locked.
TEST_F(ObjectStoreServiceTest, CreatesInspectsAndDeletesBuckets) {
  Http http;
  const std::string name = "made-1";
  // Made directly through the store, to give the paged bucket listing below a second name.
  ASSERT_TRUE(store_->CreateBucket("made-2"));
  const std::string config =
      Xml("<CreateBucketConfiguration>\n<StorageClass>IA</StorageClass>\n<DataRedundancyType>ZRS</DataRedundancyType>\n"
          "</CreateBucketConfiguration>");
  // The ACL travels as a header and is repeated in the canonical form, while the class and
  // redundancy come from the body.
  Reply r = SendTo(http, "PUT", name, "", "", "", config, {"Content-Type: application/xml", "x-yorb-acl: public-read"},
                   "x-yorb-acl:public-read\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Last().op, "create-bucket");
  auto made = store_->Bucket(name);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->storage_class, "IA");
  EXPECT_EQ(made->redundancy, "ZRS");
  EXPECT_EQ(made->acl, "public-read");

  r = SendTo(http, "GET", name, "", "acl", "?acl");
  EXPECT_EQ(Element(r.body, "Grant"), "public-read");
  // The owner shown is the id of the store's long-term credentials.
  EXPECT_EQ(Element(r.body, "ID"), store_->long_term().id);
  r = SendTo(http, "PUT", name, "", "acl", "?acl", "", {"x-yorb-acl: private"}, "x-yorb-acl:private\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(store_->Bucket(name)->acl, "private");
  EXPECT_EQ(SendTo(http, "PUT", name, "", "acl", "?acl").status, 200);  // no header: unchanged
  EXPECT_EQ(store_->Bucket(name)->acl, "private");
  // An unknown ACL word is refused; the bucketInfo read below still finds private.
  r = SendTo(http, "PUT", name, "", "acl", "?acl", "", {"x-yorb-acl: everyone"}, "x-yorb-acl:everyone\n");
  EXPECT_EQ(Element(r.body, "Code"), "InvalidArgument");
  r = SendTo(http, "GET", name, "", "bucketInfo", "?bucketInfo");
  EXPECT_EQ(Element(r.body, "StorageClass"), "IA");
  EXPECT_EQ(Element(r.body, "DataRedundancyType"), "ZRS");
  EXPECT_EQ(Element(r.body, "Name"), name);
  EXPECT_EQ(Element(r.body, "Grant"), "private");
  r = SendTo(http, "GET", name, "", "location", "?location");
  EXPECT_EQ(Element(r.body, "LocationConstraint"), "vxq-local");

  // Stored without a class of its own, so it counts under the bucket's IA: 1000 bytes of
  // infrequent access. With the 234 archived bytes the total is 1234.
  ASSERT_TRUE(store_->PutObject(name, "a", std::string(1000, 'a')));
  ASSERT_TRUE(store_->PutObject(name, "b", std::string(234, 'b'), {{"x-yorb-storage-class", "Archive"}}));
  r = SendTo(http, "GET", name, "", "stat", "?stat");
  EXPECT_EQ(Element(r.body, "Storage"), "1234");
  EXPECT_EQ(Element(r.body, "ObjectCount"), "2");
  EXPECT_EQ(Element(r.body, "InfrequentAccessStorage"), "1000");
  EXPECT_EQ(Element(r.body, "ArchiveObjectCount"), "1");

  // The account's buckets by name, paged.
  r = SendTo(http, "GET", "", "", "max-keys=1&prefix=made-", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Last().op, "list-buckets");
  EXPECT_EQ(Element(r.body, "IsTruncated"), "true");
  EXPECT_EQ(Element(r.body, "NextMarker"), "made-1");
  r = SendTo(http, "GET", "", "", "marker=made-1&prefix=made-", "");
  EXPECT_EQ(Elements(r.body, "Name"), (std::vector<std::string>{"made-2"}));

  r = SendTo(http, "DELETE", name, "", "", "");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Element(r.body, "Code"), "BucketNotEmpty");
  // Both objects must be gone before the next DELETE; the ASSERTs stop the test here if one could
  // not be removed.
  ASSERT_TRUE(store_->DeleteObject(name, "a"));
  ASSERT_TRUE(store_->DeleteObject(name, "b"));
  EXPECT_EQ(SendTo(http, "DELETE", name, "", "", "").status, 204);
  EXPECT_FALSE(store_->Bucket(name).has_value());
  // A properly signed request for a bucket that no longer exists gets as far as the lookup and
  // answers 404.
  r = SendTo(http, "GET", name, "", "acl", "?acl");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Element(r.body, "Code"), "NoSuchBucket");

  // WORM: initiate, lock with its id, then extend; a locked one stays.
  r = SendTo(http, "GET", kBucket, "", "worm", "?worm");
  EXPECT_EQ(Element(r.body, "Code"), "NoSuchWORMConfiguration");
  const std::string days = Xml("<InitiateWormConfiguration>\n  <RetentionPeriodInDays>1</RetentionPeriodInDays>\n"
                               "</InitiateWormConfiguration>\n");
  r = SendXml(http, "POST", kBucket, "", "worm", "?worm", days);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Header("x-yorb-worm-id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Element(SendTo(http, "GET", kBucket, "", "worm", "?worm").body, "State"), "InProgress");
  // A wrong id is refused and must not lock anything; the right id then locks with an empty body.
  EXPECT_EQ(SendTo(http, "POST", kBucket, "", "wormId=nope", "?wormId=nope").status, 400);
  EXPECT_EQ(SendTo(http, "POST", kBucket, "", "wormId=" + id, "?wormId=" + id).status, 200);
  EXPECT_EQ(store_->Bucket(kBucket)->worm_state, "Locked");
  // Once locked, the configuration cannot be removed.
  r = SendTo(http, "DELETE", kBucket, "", "worm", "?worm");
  EXPECT_EQ(Element(r.body, "Code"), "WORMConfigurationLocked");
  const std::string longer = Xml("<ExtendWormConfiguration>\n  <RetentionPeriodInDays>7</RetentionPeriodInDays>\n"
                                 "</ExtendWormConfiguration>\n");
  // Extending needs the id as well, and both names are signed, in this order.
  const std::string q = "wormExtend&wormId=" + id;
  EXPECT_EQ(SendXml(http, "POST", kBucket, "", q, "?" + q, longer).status, 200);
  EXPECT_EQ(Element(SendTo(http, "GET", kBucket, "", "worm", "?worm").body, "RetentionPeriodInDays"), "7");
  // A second initiate is a conflict while a configuration is in place, unlike the extension just
  // above.
  EXPECT_EQ(SendXml(http, "POST", kBucket, "", "worm", "?worm", days).status, 409);
}

// Object listings walked to their end: every key once and in order, common
// prefixes once however the pages fall, V2 tokens only as the store made
// them, and keys percent-encoded on request.
TEST_F(ObjectStoreServiceTest, WalksListingsPageByPage) {
  const std::string bucket = "vela-listing";
  ASSERT_TRUE(store_->CreateBucket(bucket));
  std::vector<std::string> keys;
  // i % 3 deals the 23 keys into three shapes: 8 under "dir/" with a space in the name, 8 flat
  // ones like k01, and 7 a level deeper like zz/02/x.
  for (int i = 0; i < 23; ++i) {
    char key[32];
    snprintf(key, sizeof(key), i % 3 == 0 ? "dir/k %02d" : i % 3 == 1 ? "k%02d" : "zz/%02d/x", i);
    keys.push_back(key);
    ASSERT_TRUE(store_->PutObject(bucket, key, "v"));
  }
  // std::string compares by bytes, which is the order the store must list in: all of dir/, then
  // the k keys, then zz/.
  std::sort(keys.begin(), keys.end());
  Http http;
  // V1 with markers, V2 with tokens: the same keys.
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "V2" : "V1");
    std::vector<std::string> seen;
    std::string marker;
    int pages = 0;
    // 23 keys at 7 a page make pages of 7, 7, 7 and 2. The break on the fourth leaves pages at 3,
    // and the bound of 10 ends a walk that does not advance.
    for (; pages < 10; ++pages) {
      std::string q = "max-keys=7";
      std::string sub;
      if (v2) {
        q += "&list-type=2";
        if (!marker.empty()) {
          // The V2 token is signed, so it has to appear in sub as well as in the query. The V1
          // marker is only sent, and is encoded because keys hold slashes and spaces.
          q = "continuation-token=" + marker + "&" + q;
          sub = "?continuation-token=" + marker;
        }
      } else if (!marker.empty()) {
        q = "marker=" + UrlEncode(marker) + "&" + q;
      }
      const Reply r = SendTo(http, "GET", bucket, "", q, sub);
      ASSERT_EQ(r.status, 200) << r.body;
      const auto page = Elements(r.body, "Key");
      seen.insert(seen.end(), page.begin(), page.end());
      // V2 reports KeyCount and here leaves out the owner, while V1 names it.
      if (v2) {
        EXPECT_EQ(Element(r.body, "KeyCount"), std::to_string(page.size()));
        EXPECT_EQ(r.body.find("<Owner>"), std::string::npos);
      } else {
        EXPECT_NE(r.body.find("<Owner>"), std::string::npos);
      }
      if (Element(r.body, "IsTruncated") != "true")
        break;
      // Only a page that says more follows has to be full.
      EXPECT_EQ(page.size(), 7u);
      marker = Element(r.body, v2 ? "NextContinuationToken" : "NextMarker");
      // An empty marker would ask for the first page again and go round in circles, so the test
      // stops here.
      ASSERT_FALSE(marker.empty());
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, keys);
  }
  // The made-up token is signed correctly, so the answer is 400 for the token and not 403 for the
  // signature.
  Reply r = SendTo(http, "GET", bucket, "", "continuation-token=forged&list-type=2", "?continuation-token=forged");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Element(r.body, "Code"), "InvalidArgument");
  // k20 is not a key, since number 20 took the zz/ shape. The listing starts at the first key
  // after it, k22, so start-after need not name something stored.
  r = SendTo(http, "GET", bucket, "", "list-type=2&start-after=k20", "");
  EXPECT_EQ(Elements(r.body, "Key").front(), "k22");
  EXPECT_EQ(Element(r.body, "StartAfter"), "k20");
  // Zero, a number above a thousand and a word are each refused; none is replaced by a default or
  // cut down to size.
  for (const char* bad : {"max-keys=0", "max-keys=1001", "max-keys=x"})
    EXPECT_EQ(SendTo(http, "GET", bucket, "", bad, "").status, 400) << bad;

  // A delimiter: "dir/" and "zz/" roll up, each counted once, the second
  // across a page boundary; page sizes of 1 to 9 all see the same listing.
  std::vector<std::string> flat;
  for (const auto& k : keys) {
    if (k.find('/') == std::string::npos)
      flat.push_back(k);
  }
  // The rolled-up listing has ten entries: dir/, eight keys and zz/. Sizes 1 to 9 therefore all
  // need at least two pages, and size 1 needs ten, well below the bound of 30.
  for (int most = 1; most <= 9; ++most) {
    SCOPED_TRACE(most);
    std::vector<std::string> seen_keys, seen_prefixes;
    std::string marker;
    for (int pages = 0; pages < 30; ++pages) {
      std::string q = "delimiter=%2F&max-keys=" + std::to_string(most);
      if (!marker.empty())
        q = "marker=" + UrlEncode(marker) + "&" + q;
      r = SendTo(http, "GET", bucket, "", q, "");
      auto page = Elements(r.body, "Key");
      auto prefixes = Elements(r.body, "Prefix");
      // The answer repeats the query's prefix even when it is empty, so the first Prefix element
      // is never a roll-up.
      prefixes.erase(prefixes.begin());  // the query's own
      seen_keys.insert(seen_keys.end(), page.begin(), page.end());
      seen_prefixes.insert(seen_prefixes.end(), prefixes.begin(), prefixes.end());
      // Keys and common prefixes share the limit of one page.
      EXPECT_LE(page.size() + prefixes.size(), static_cast<size_t>(most));
      if (Element(r.body, "IsTruncated") != "true")
        break;
      // This may be a common prefix such as "dir/", and the next page must then go past everything
      // under it.
      marker = Element(r.body, "NextMarker");
    }
    EXPECT_EQ(seen_keys, flat);
    EXPECT_EQ(seen_prefixes, (std::vector<std::string>{"dir/", "zz/"}));
  }
  // The delimiter is looked for after the prefix, so zz/02/x rolls up to zz/02/ and not to zz/.
  r = SendTo(http, "GET", bucket, "", "delimiter=%2F&prefix=zz%2F", "");
  EXPECT_TRUE(Elements(r.body, "Key").empty());
  EXPECT_EQ(Elements(r.body, "Prefix").size(), 8u);  // the query's and seven "zz/NN/"

  // Encoding applies to the prefix, the keys and the marker alike, so a client must decode the
  // marker before it encodes it again for the next query.
  r = SendTo(http, "GET", bucket, "", "encoding-type=url&max-keys=2&prefix=dir%2F", "");
  EXPECT_EQ(Element(r.body, "EncodingType"), "url");
  EXPECT_EQ(Element(r.body, "Prefix"), "dir%2F");
  EXPECT_EQ(Elements(r.body, "Key"), (std::vector<std::string>{"dir%2Fk%2000", "dir%2Fk%2003"}));
  EXPECT_EQ(Element(r.body, "NextMarker"), "dir%2Fk%2003");
}

// A versioned bucket keeps every write; deletes leave markers that hide the
// object until they are removed themselves; the listing shows both kinds in
// order, page by page.
TEST_F(ObjectStoreServiceTest, ListsVersionsAndDeleteMarkers) {
  const std::string bucket = "vela-versions";
  ASSERT_TRUE(store_->CreateBucket(bucket));
  // Written before versioning is switched on, which is why it has no id of its own and answers to
  // "null".
  ASSERT_TRUE(store_->PutObject(bucket, "k", "before"));  // the "null" version
  Http http;
  ASSERT_EQ(PutVersioning(http, bucket, "Enabled"), 200);
  EXPECT_EQ(store_->Bucket(bucket)->versioning, "Enabled");
  // Returns the new version's id from the answer's header, or an empty string when the header is
  // absent, as it is once versioning is suspended.
  const auto put = [&](const std::string& key, const std::string& data) {
    const Reply r = SendTo(http, "PUT", bucket, key, "", "", data);
    EXPECT_EQ(r.status, 200);
    return r.Header("x-yorb-version-id");
  };
  // Declarators are initialised from left to right, so "one" is certain to be older than "two".
  const std::string k1 = put("k", "one"), k2 = put("k", "two"), j1 = put("j", "jay");
  ASSERT_FALSE(k1.empty());
  EXPECT_NE(k1, k2);
  // A DELETE without a version id removes no data. It adds a marker as the newest version, and the
  // id in the answer is the marker's.
  Reply r = SendTo(http, "DELETE", bucket, "k", "", "");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("x-yorb-delete-marker"), "true");
  const std::string marker = r.Header("x-yorb-version-id");
  EXPECT_EQ(SendTo(http, "GET", bucket, "k", "", "").status, 404);
  r = SendTo(http, "GET", bucket, "k", "versionId=" + k1, "?versionId=" + k1);
  EXPECT_EQ(r.body, "one");
  EXPECT_EQ(r.Header("x-yorb-version-id"), k1);
  EXPECT_EQ(SendTo(http, "GET", bucket, "k", "versionId=null", "?versionId=null").body, "before");
  // The marker is a version that exists but has nothing to read, so asking for it by id gives 405
  // and not 404.
  EXPECT_EQ(SendTo(http, "GET", bucket, "k", "versionId=" + marker, "?versionId=" + marker).status, 405);

  // Newest first within a key: j, then k's marker, two, one, null.
  const std::vector<std::string> want_ids = {j1, marker, k2, k1, "null"};
  // The newest version of each key is the latest one, so both j1 and k's marker are true.
  const std::vector<std::string> want_latest = {"true", "true", "false", "false", "false"};
  std::vector<std::string> ids, latest, kinds;
  std::string key_marker, id_marker;
  for (int pages = 0; pages < 10; ++pages) {
    std::string q = "max-keys=2&versions";
    // Five entries at two a page break off among the versions of k, so the id marker is needed to
    // go on within a key. The names here are plain letters and need no encoding.
    if (!key_marker.empty())
      q = "key-marker=" + key_marker + "&" + q + "&version-id-marker=" + id_marker;
    r = SendTo(http, "GET", bucket, "", q, "?versions");
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& v : Elements(r.body, "VersionId"))
      ids.push_back(v);
    for (const auto& v : Elements(r.body, "IsLatest"))
      latest.push_back(v);
    // Steps from one DeleteMarker tag to the next and takes the first VersionId after each, which
    // picks out the markers from the ordinary versions.
    for (size_t at = r.body.find("<DeleteMarker>"); at != std::string::npos; at = r.body.find("<DeleteMarker>", at + 1))
      kinds.push_back(Element(r.body.substr(at), "VersionId"));
    if (Element(r.body, "IsTruncated") != "true")
      break;
    key_marker = Element(r.body, "NextKeyMarker");
    id_marker = Element(r.body, "NextVersionIdMarker");
  }
  EXPECT_EQ(ids, want_ids);
  EXPECT_EQ(latest, want_latest);
  // One marker in the whole walk, so no version was listed as one and the marker was not repeated
  // on a later page.
  EXPECT_EQ(kinds, (std::vector<std::string>{marker}));
  // A key marker alone goes past every version of that key.
  r = SendTo(http, "GET", bucket, "", "key-marker=j&versions", "?versions");
  EXPECT_EQ(Elements(r.body, "VersionId").front(), marker);
  // V1 shows only what is current.
  EXPECT_EQ(Elements(SendTo(http, "GET", bucket, "", "", "").body, "Key"), (std::vector<std::string>{"j"}));

  // Removing the marker for good brings "two" back.
  r = SendTo(http, "DELETE", bucket, "k", "versionId=" + marker, "?versionId=" + marker);
  EXPECT_EQ(r.Header("x-yorb-delete-marker"), "true");
  EXPECT_EQ(SendTo(http, "GET", bucket, "k", "", "").body, "two");
  // Suspended: writes replace the "null" version.
  ASSERT_EQ(PutVersioning(http, bucket, "Suspended"), 200);
  // No version id comes back while versioning is suspended.
  EXPECT_TRUE(put("k", "three").empty());
  r = SendTo(http, "GET", bucket, "", "prefix=k&versions", "?versions");
  // The new "null" version is the newest and comes first. There is only one of it, so "before" has
  // been overwritten, while the versions with ids of their own remain.
  EXPECT_EQ(Elements(r.body, "VersionId"), (std::vector<std::string>{"null", k2, k1}));
  EXPECT_EQ(SendTo(http, "GET", bucket, "k", "versionId=null", "?versionId=null").body, "three");
}

// Object ACL, tagging, symlinks, restore and processing.
TEST_F(ObjectStoreServiceTest, ServesObjectExtras) {
  // The header carries the tags in query form, percent-encoded, so b%20c must come back as "b c".
  ASSERT_TRUE(store_->PutObject(kBucket, "doc", "document", {{"x-yorb-tagging", "a=1&b%20c=2"}}));
  ASSERT_TRUE(store_->PutObject(kBucket, "cold", "frozen", {{"x-yorb-storage-class", "Archive"}}));
  Http http;
  Reply r = Send(http, "GET", "doc", "acl", "?acl");
  // An object given no ACL of its own reports "default" instead of the bucket's.
  EXPECT_EQ(Element(r.body, "Grant"), "default");
  r = Send(http, "PUT", "doc", "acl", "?acl", "", {"x-yorb-object-acl: public-read"}, "x-yorb-object-acl:public-read\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Element(Send(http, "GET", "doc", "acl", "?acl").body, "Grant"), "public-read");
  // The same refusal as for buckets, under the object's own header name.
  EXPECT_EQ(Send(http, "PUT", "doc", "acl", "?acl", "", {"x-yorb-object-acl: open"}, "x-yorb-object-acl:open\n").status,
            400);

  // Tags from the put's header, then replaced, then removed.
  r = Send(http, "GET", "doc", "tagging", "?tagging");
  EXPECT_EQ(Elements(r.body, "Key"), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(Elements(r.body, "Value"), (std::vector<std::string>{"1", "2"}));
  const std::string tagging =
      Xml("<Tagging>\n<TagSet>\n<Tag>\n<Key>x&amp;y</Key>\n<Value>&lt;z&gt;</Value>\n</Tag>\n</TagSet>\n</Tagging>\n");
  r = Send(http, "PUT", "doc", "tagging", "?tagging", tagging,
           {"Content-Type: application/xml", "Content-MD5: " + Md5(tagging)});
  EXPECT_EQ(r.status, 200) << r.body;
  r = Send(http, "GET", "doc", "tagging", "?tagging");
  // Element hands back the raw text, so the entities show that the store escaped the tag exactly
  // once on its way out.
  EXPECT_EQ(Element(r.body, "Key"), "x&amp;y");
  EXPECT_EQ(Element(r.body, "Value"), "&lt;z&gt;");
  EXPECT_EQ(Send(http, "DELETE", "doc", "tagging", "?tagging").status, 204);
  EXPECT_NE(Send(http, "GET", "doc", "tagging", "?tagging").body.find("<TagSet>\n  </TagSet>"), std::string::npos);

  // A symlink answers its target, and reads through it reach the target.
  r = Send(http, "PUT", "link", "symlink", "?symlink", "", {"x-yorb-symlink-target: doc"},
           "x-yorb-symlink-target:doc\n");
  EXPECT_EQ(r.status, 200) << r.body;
  // The ETag read here is that of the link's own put.
  EXPECT_FALSE(r.Header("etag").empty());
  r = Send(http, "GET", "link", "symlink", "?symlink");
  EXPECT_EQ(r.Header("x-yorb-symlink-target"), "doc");
  EXPECT_EQ(Send(http, "GET", "link", "", "").body, "document");
  // A plain object and a missing key are told apart by their codes.
  EXPECT_EQ(Element(Send(http, "GET", "doc", "symlink", "?symlink").body, "Code"), "NotSymlink");
  EXPECT_EQ(Element(Send(http, "GET", "none", "symlink", "?symlink").body, "Code"), "NoSuchKey");
  // Without a target header there is nothing to link to.
  EXPECT_EQ(Send(http, "PUT", "bad", "symlink", "?symlink").status, 400);

  // Restore: only archived objects; in progress, then done.
  const std::string restore =
      Xml("<RestoreRequest>\n<Days>2</Days>\n<JobParameters><Tier>Standard</Tier></JobParameters>\n</RestoreRequest>\n");
  // The object is in the default class, so there is nothing to restore.
  r = Send(http, "POST", "doc", "restore", "?restore", restore);
  EXPECT_EQ(Element(r.body, "Code"), "OperationNotSupported");
  std::vector<long> statuses;
  // Each request moves the restore on by one step with no waiting in between: 202 starts it, 409
  // says it is still running and 200 finds it done. Only the first carries a body.
  for (int i = 0; i < 3; ++i)
    statuses.push_back(Send(http, "POST", "cold", "restore", "?restore", i == 0 ? restore : "").status);
  EXPECT_EQ(statuses, (std::vector<long>{202, 409, 200}));
  // rfind with position 0 checks how the value starts; whatever follows the first field is left
  // open. The listing shows the same state in RestoreInfo.
  EXPECT_EQ(Send(http, "HEAD", "cold", "", "").Header("x-yorb-restore").rfind("ongoing-request=\"false\"", 0), 0u);
  r = Send(http, "GET", "", "prefix=cold", "");
  EXPECT_EQ(Element(r.body, "RestoreInfo").rfind("ongoing-request=\"false\"", 0), 0u) << r.body;

  // The instruction is in the body, while the query and signature carry only the bare name. The
  // store records the operation and returns the object's bytes unchanged.
  r = Send(http, "POST", "doc", "x-yorb-process", "?x-yorb-process", "x-yorb-process=image/resize,w_10");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Last().op, "process");
  EXPECT_EQ(r.body, "document");
}

// Select answers: the object's bytes in data frames of the size set, each
// with the CRC-32 of its payload, then an end frame; unchecked frames carry
// 0; raw output is unframed; the CRC fault spoils the first frame only.
// Select meta counts the object's rows and columns in one checked frame.
TEST_F(ObjectStoreServiceTest, AnswersSelectInCheckedFrames) {
  std::string csv;
  // The rows come to 65780 bytes, which at 10000 a frame makes seven data frames, the last one
  // partly filled, and with the end frame eight.
  for (int i = 0; i < 4000; ++i)
    csv += std::to_string(i) + ",name " + std::to_string(i) + ",x\n";
  ASSERT_TRUE(store_->PutObject(kBucket, "table.csv", csv));
  ASSERT_TRUE(store_->SetSelectFrameBytes(10000));
  // Everything but the two flags stays the same between calls: raw decides whether the answer is
  // framed, checked whether the frames carry a CRC.
  const auto request = [](bool checked, bool raw) {
    return std::string("<SelectRequest>\n<Expression>c2VsZWN0ICogZnJvbSB5b3Jib2JqZWN0</Expression>\n"
                       "<InputSerialization>\n<CSV>\n</CSV>\n</InputSerialization>\n<OutputSerialization>\n<CSV>\n"
                       "</CSV>\n<KeepAllColumns>false</KeepAllColumns>\n<OutputRawData>") +
           (raw ? "true" : "false") + "</OutputRawData>\n<OutputHeader>false</OutputHeader>\n<EnablePayloadCrc>" +
           (checked ? "true" : "false") + "</EnablePayloadCrc>\n</OutputSerialization>\n</SelectRequest>\n";
  };
  Http http;
  // The process value is encoded in the query and plain in the signed text, as with any signed
  // parameter that holds a slash.
  const auto select = [&](const std::string& body, const std::string& process = "csv/select") {
    return Send(http, "POST", "table.csv", "x-yorb-process=" + UrlEncode(process), "?x-yorb-process=" + process, body,
                {"Content-Type: application/xml", "Content-MD5: " + Md5(body)});
  };
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    const Reply r = select(request(checked, false));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    std::vector<Frame> frames;
    ASSERT_TRUE(ReadFrames(r.body, &frames));
    // The division rounds up, and the one added is the end frame.
    ASSERT_EQ(frames.size(), (csv.size() + 9999) / 10000 + 1);
    std::string data;
    // Written as i + 1 < size to leave the last frame out without subtracting from an unsigned
    // size.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].type, 0x800001u);
      EXPECT_EQ(frames[i].checksum, checked ? Crc32(frames[i].payload) : 0u);
      // The first 8 payload bytes are the offset, not table data. The append has to come before
      // the next check, because the offset counts the bytes up to and including this frame: 10000
      // in the first and 65780 in the last.
      data += frames[i].payload.substr(8);
      EXPECT_EQ(BigEndian(frames[i].payload, 0, 8), data.size());  // the scan offset
    }
    EXPECT_EQ(data, csv);
    const Frame& end = frames.back();
    EXPECT_EQ(end.type, 0x800005u);
    // The fields read below end at byte 20: the offset in bytes 0 to 7, the total in 8 to 15 and
    // the status in 16 to 19.
    ASSERT_GE(end.payload.size(), 20u);
    EXPECT_EQ(BigEndian(end.payload, 8, 8), csv.size());  // total scanned
    EXPECT_EQ(BigEndian(end.payload, 16, 4), 200u);
    EXPECT_EQ(end.checksum, checked ? Crc32(end.payload) : 0u);
  }
  // Raw output wins over the CRC flag: the body is the table itself, with no frames to carry a
  // checksum.
  EXPECT_EQ(select(request(true, true)).body, csv);

  ASSERT_TRUE(store_->AddFault({.op = "select"}, {{.crc = "wrong"}}));
  std::vector<Frame> frames;
  ASSERT_TRUE(ReadFrames(select(request(true, false)).body, &frames));
  // With more than two frames, the first two are both data frames, so frame 1 can show that the
  // fault did not spread.
  ASSERT_GT(frames.size(), 2u);
  EXPECT_NE(frames[0].checksum, Crc32(frames[0].payload));
  EXPECT_EQ(frames[1].checksum, Crc32(frames[1].payload));

  // Both kinds read the same table.csv, so the JSON count must come to 4000 rows as well, one for
  // each line.
  for (const std::string type : {"csv", "json"}) {
    SCOPED_TRACE(type);
    const std::string body = type == "csv" ? "<CsvMetaRequest>\n</CsvMetaRequest>\n" : "<JsonMetaRequest>\n</JsonMetaRequest>\n";
    const Reply r = select(body, type + "/meta");
    EXPECT_EQ(Last().op, "select-meta");
    std::vector<Frame> meta;
    ASSERT_TRUE(ReadFrames(r.body, &meta));
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].type, type == "csv" ? 0x800006u : 0x800007u);
    // The checksum is filled in here although the request body does not ask for it.
    EXPECT_EQ(meta[0].checksum, Crc32(meta[0].payload));
    // The CSV payload is four bytes longer than the JSON one because it ends with the number of
    // columns, at bytes 32 to 35.
    ASSERT_EQ(meta[0].payload.size(), type == "csv" ? 36u : 32u);
    EXPECT_EQ(BigEndian(meta[0].payload, 8, 8), csv.size());
    EXPECT_EQ(BigEndian(meta[0].payload, 24, 8), 4000u);  // rows
    if (type == "csv") {
      EXPECT_EQ(BigEndian(meta[0].payload, 32, 4), 3u);  // columns
    }
  }
}

// Live channels: made from their configuration, switched, inspected, listed
// by pages, their playlists made and read, and deleted.
TEST_F(ObjectStoreServiceTest, KeepsLiveChannels) {
  Http http;
  // The description goes in unescaped. The same call later gives the text that a GET is compared
  // with, so it must return the same bytes for the same argument.
  const auto config = [](const std::string& description) {
    return Xml("<LiveChannelConfiguration>\n<Description>" + description +
               "</Description>\n<Status>enabled</Status>\n<Target>\n<Type>HLS</Type>\n<FragDuration>5</FragDuration>\n"
               "<FragCount>3</FragCount>\n<PlaylistName>playlist.m3u8</PlaylistName>\n</Target>\n"
               "</LiveChannelConfiguration>\n");
  };
  // Made out of order, with "other" there to be filtered out by the prefix of the listing below.
  for (const char* name : {"cam-b", "cam-a", "other"}) {
    const Reply r = Send(http, "PUT", name, "live", "?live", config(std::string("channel ") + name));
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer holds more than one Url: the first is the rtmp address to publish to, the last
    // the http address to play from, built from the channel and the playlist name in its
    // configuration.
    EXPECT_EQ(Element(r.body, "Url").rfind("rtmp://vela-test.store.vela.test/live/", 0), 0u) << r.body;
    EXPECT_EQ(Elements(r.body, "Url").back(), std::string("http://vela-test.store.vela.test/") + name + "/playlist.m3u8");
  }
  // Read before the switch below, so the bytes are those given at creation.
  EXPECT_EQ(Send(http, "GET", "cam-a", "live", "?live").body, config("channel cam-a"));
  // Enabled in its configuration but with nothing being sent, the channel reads Idle; switched
  // off, it reads Disabled.
  EXPECT_EQ(Element(Send(http, "GET", "cam-a", "comp=stat&live", "?comp=stat&live").body, "Status"), "Idle");
  EXPECT_EQ(Send(http, "PUT", "cam-a", "live&status=disabled", "?live&status=disabled").status, 200);
  EXPECT_EQ(Element(Send(http, "GET", "cam-a", "comp=stat&live", "?comp=stat&live").body, "Status"), "Disabled");
  Reply r = Send(http, "GET", "cam-a", "comp=history&live", "?comp=history&live");
  // One record is expected although nothing was ever published to the channel here.
  EXPECT_EQ(Elements(r.body, "LiveRecord").size(), 1u);
  EXPECT_EQ(Send(http, "PUT", "cam-a", "live&status=paused", "?live&status=paused").status, 400);

  std::vector<std::string> names;
  std::string marker;
  // The prefix matches two channels and a page holds two, so one page may be enough. The marker
  // handles a second, and the bound of five ends a walk that would not finish.
  for (int pages = 0; pages < 5; ++pages) {
    std::string q = "live&max-keys=2&prefix=cam-";
    if (!marker.empty())
      q = "live&marker=" + marker + "&max-keys=2&prefix=cam-";
    // Only live is signed; the marker, the limit and the prefix are sent alongside.
    r = Send(http, "GET", "", q, "?live");
    for (const auto& n : Elements(r.body, "Name"))
      names.push_back(n);
    if (Element(r.body, "IsTruncated") != "true")
      break;
    marker = Element(r.body, "NextMarker");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"cam-a", "cam-b"}));
  // Element takes the first Status on the last page read, in small letters here, where the stat
  // answer above wrote "Disabled".
  EXPECT_EQ(Element(r.body, "Status"), "disabled");

  // The key joins the channel and the name of the playlist to make. The result is stored as an
  // ordinary object under that same key, which is how it is read back next.
  r = Send(http, "POST", "cam-b/list.m3u8", "endTime=1700000100&startTime=1700000000&vod",
           "?endTime=1700000100&startTime=1700000000&vod");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto playlist = store_->Object(kBucket, "cam-b/list.m3u8", true);
  ASSERT_TRUE(playlist.has_value());
  EXPECT_EQ(playlist->data.rfind("#EXTM3U", 0), 0u);
  // A GET names only the channel and returns the playlist in the answer.
  r = Send(http, "GET", "cam-b", "endTime=1700000100&startTime=1700000000&vod",
           "?endTime=1700000100&startTime=1700000000&vod");
  EXPECT_EQ(r.body.rfind("#EXTM3U", 0), 0u);
  EXPECT_EQ(r.Header("content-type"), "application/x-mpegURL");
  // The end lies before the start, so the span is refused.
  EXPECT_EQ(Send(http, "GET", "cam-b", "endTime=1&startTime=2&vod", "?endTime=1&startTime=2&vod").status, 400);

  // Answers 200, where deleting a bucket, a configuration or an object's tags answers 204.
  EXPECT_EQ(Send(http, "DELETE", "cam-b", "live", "?live").status, 200);
  r = Send(http, "GET", "cam-b", "live", "?live");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Element(r.body, "Code"), "NoSuchLiveChannel");
  // Deleting one channel leaves the others in place, sorted by name and not by the order they were
  // made in.
  EXPECT_EQ(store_->Bucket(kBucket)->channels, (std::vector<std::string>{"cam-a", "other"}));
}

}  // namespace
}  // namespace vela::testing
