// The bucket requests: their one sub-resource each, byte-exact bodies with
// escaped values, the Content-MD5 flag, and validation before sending.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include "object_storage/model/bucket_request.h"
#include "object_storage/model/bucket_result.h"
#include "object_storage/model/list_buckets.h"
#include "object_storage/model/list_objects.h"

namespace NimbusCloud::YORB {
namespace {

// Reads the whole body through istreambuf_iterator, which hands over raw characters without
// skipping blanks or line ends, as a byte-exact comparison needs. A request without a body gives
// an empty string, so a check that must tell no body from an empty one has to look at Body()
// itself, as the table test does.
std::string BodyOf(const YorbRequest& r) {
  const IOStreamPtr body = r.Body();
  return body ? std::string(std::istreambuf_iterator<char>(*body), {}) : std::string();
}

// Flags() is a bit set, so the one bit is masked out; comparing the whole value would fail as soon
// as another flag is set.
bool WantsMd5(const YorbRequest& r) { return (r.Flags() & REQUEST_FLAG_CONTENTMD5) != 0; }

// The expected XML bodies start with this declaration, including its line break. The policy body
// does without it, being JSON.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// One table drives the same checks over the bucket requests. GetUserQosInfoRequest is left to the
// validation test: it has no bucket, so it cannot meet the bad name check that closes the loop.
TEST(BucketRequestTest, EachRequestCarriesItsSubResourceAndNothingElse) {
  struct Case {
    const char* name;
    // A factory rather than a finished request, because the loop builds each case twice, with a
    // good and with a bad bucket name. The lambdas return a unique_ptr to the concrete class,
    // which converts to the base pointer.
    std::function<std::unique_ptr<YorbRequest>(const std::string& bucket)> make;
    ParameterCollection parameters;
    bool body;
    // Not implied by body: SetBucketCors, SetBucketPolicy and CreateBucket have a body but are
    // expected without the Content-MD5 flag.
    bool md5;
  };
  // Kept out of the table because the configuration needs an id first: the expected inventoryId,
  // r1, is taken from it.
  auto inventory = [](const std::string& b) {
    InventoryConfiguration c;
    c.setId("r1");
    return std::make_unique<SetBucketInventoryConfigurationRequest>(b, c);
  };
  // Some rows would not pass validation, such as SetBucketWebsite without an index document and
  // SetBucketLifecycle without rules. They are still expected to have a body, so building it must
  // not depend on Validate(). DeleteBucket and CreateBucket expect an empty query, as they address
  // the bucket itself.
  const Case cases[] = {
      {"GetBucketAcl", [](auto b) { return std::make_unique<GetBucketAclRequest>(b); }, {{"acl", ""}}, false, false},
      {"GetBucketCors", [](auto b) { return std::make_unique<GetBucketCorsRequest>(b); }, {{"cors", ""}}, false, false},
      {"GetBucketInfo", [](auto b) { return std::make_unique<GetBucketInfoRequest>(b); }, {{"bucketInfo", ""}}, false,
       false},
      {"GetBucketLifecycle", [](auto b) { return std::make_unique<GetBucketLifecycleRequest>(b); },
       {{"lifecycle", ""}}, false, false},
      {"GetBucketLocation", [](auto b) { return std::make_unique<GetBucketLocationRequest>(b); }, {{"location", ""}},
       false, false},
      {"GetBucketLogging", [](auto b) { return std::make_unique<GetBucketLoggingRequest>(b); }, {{"logging", ""}},
       false, false},
      {"GetBucketReferer", [](auto b) { return std::make_unique<GetBucketRefererRequest>(b); }, {{"referer", ""}},
       false, false},
      {"GetBucketStat", [](auto b) { return std::make_unique<GetBucketStatRequest>(b); }, {{"stat", ""}}, false, false},
      {"GetBucketStorageCapacity", [](auto b) { return std::make_unique<GetBucketStorageCapacityRequest>(b); },
       {{"qos", ""}}, false, false},
      {"GetBucketWebsite", [](auto b) { return std::make_unique<GetBucketWebsiteRequest>(b); }, {{"website", ""}},
       false, false},
      {"GetBucketPolicy", [](auto b) { return std::make_unique<GetBucketPolicyRequest>(b); }, {{"policy", ""}}, false,
       false},
      {"GetBucketPayment", [](auto b) { return std::make_unique<GetBucketPaymentRequest>(b); },
       {{"requestPayment", ""}}, false, false},
      {"GetBucketEncryption", [](auto b) { return std::make_unique<GetBucketEncryptionRequest>(b); },
       {{"encryption", ""}}, false, false},
      {"GetBucketTagging", [](auto b) { return std::make_unique<GetBucketTaggingRequest>(b); }, {{"tagging", ""}},
       false, false},
      {"GetBucketQosInfo", [](auto b) { return std::make_unique<GetBucketQosInfoRequest>(b); }, {{"qosInfo", ""}},
       false, false},
      {"GetBucketVersioning", [](auto b) { return std::make_unique<GetBucketVersioningRequest>(b); },
       {{"versioning", ""}}, false, false},
      {"GetBucketWorm", [](auto b) { return std::make_unique<GetBucketWormRequest>(b); }, {{"worm", ""}}, false, false},
      {"GetBucketInventoryConfiguration",
       [](auto b) { return std::make_unique<GetBucketInventoryConfigurationRequest>(b, "r1"); },
       {{"inventory", ""}, {"inventoryId", "r1"}}, false, false},
      {"ListBucketInventoryConfigurations",
       [](auto b) { return std::make_unique<ListBucketInventoryConfigurationsRequest>(b); }, {{"inventory", ""}},
       false, false},
      {"DeleteBucket", [](auto b) { return std::make_unique<DeleteBucketRequest>(b); }, {}, false, false},
      {"DeleteBucketCors", [](auto b) { return std::make_unique<DeleteBucketCorsRequest>(b); }, {{"cors", ""}}, false,
       false},
      {"DeleteBucketLifecycle", [](auto b) { return std::make_unique<DeleteBucketLifecycleRequest>(b); },
       {{"lifecycle", ""}}, false, false},
      {"DeleteBucketLogging", [](auto b) { return std::make_unique<DeleteBucketLoggingRequest>(b); },
       {{"logging", ""}}, false, false},
      {"DeleteBucketWebsite", [](auto b) { return std::make_unique<DeleteBucketWebsiteRequest>(b); },
       {{"website", ""}}, false, false},
      {"DeleteBucketPolicy", [](auto b) { return std::make_unique<DeleteBucketPolicyRequest>(b); }, {{"policy", ""}},
       false, false},
      {"DeleteBucketEncryption", [](auto b) { return std::make_unique<DeleteBucketEncryptionRequest>(b); },
       {{"encryption", ""}}, false, false},
      {"DeleteBucketTagging", [](auto b) { return std::make_unique<DeleteBucketTaggingRequest>(b); },
       {{"tagging", ""}}, false, false},
      {"DeleteBucketQosInfo", [](auto b) { return std::make_unique<DeleteBucketQosInfoRequest>(b); },
       {{"qosInfo", ""}}, false, false},
      {"DeleteBucketInventoryConfiguration",
       [](auto b) { return std::make_unique<DeleteBucketInventoryConfigurationRequest>(b, "r1"); },
       {{"inventory", ""}, {"inventoryId", "r1"}}, false, false},
      {"AbortBucketWorm", [](auto b) { return std::make_unique<AbortBucketWormRequest>(b); }, {{"worm", ""}}, false,
       false},
      {"CompleteBucketWorm", [](auto b) { return std::make_unique<CompleteBucketWormRequest>(b, "w1"); },
       {{"wormId", "w1"}}, false, false},
      {"ExtendBucketWorm", [](auto b) { return std::make_unique<ExtendBucketWormRequest>(b, "w1", 7); },
       {{"wormExtend", ""}, {"wormId", "w1"}}, true, true},
      {"InitiateBucketWorm", [](auto b) { return std::make_unique<InitiateBucketWormRequest>(b, 7); }, {{"worm", ""}},
       true, true},
      {"SetBucketAcl",
       [](auto b) { return std::make_unique<SetBucketAclRequest>(b, CannedAccessControlList::Private); },
       {{"acl", ""}}, false, false},
      {"SetBucketCors", [](auto b) { return std::make_unique<SetBucketCorsRequest>(b); }, {{"cors", ""}}, true, false},
      {"SetBucketLogging", [](auto b) { return std::make_unique<SetBucketLoggingRequest>(b, "logs", "p"); },
       {{"logging", ""}}, true, true},
      {"SetBucketReferer", [](auto b) { return std::make_unique<SetBucketRefererRequest>(b); }, {{"referer", ""}},
       true, true},
      {"SetBucketStorageCapacity", [](auto b) { return std::make_unique<SetBucketStorageCapacityRequest>(b, 1); },
       {{"qos", ""}}, true, true},
      {"SetBucketWebsite", [](auto b) { return std::make_unique<SetBucketWebsiteRequest>(b); }, {{"website", ""}},
       true, true},
      {"SetBucketLifecycle", [](auto b) { return std::make_unique<SetBucketLifecycleRequest>(b); },
       {{"lifecycle", ""}}, true, true},
      {"SetBucketPolicy", [](auto b) { return std::make_unique<SetBucketPolicyRequest>(b, "{}"); },
       {{"policy", ""}}, true, false},
      {"SetBucketPayment",
       [](auto b) { return std::make_unique<SetBucketPaymentRequest>(b, RequestPayer::Requester); },
       {{"requestPayment", ""}}, true, true},
      {"SetBucketEncryption",
       [](auto b) { return std::make_unique<SetBucketEncryptionRequest>(b, SSEAlgorithm::AES256); },
       {{"encryption", ""}}, true, true},
      {"SetBucketTagging", [](auto b) { return std::make_unique<SetBucketTaggingRequest>(b); }, {{"tagging", ""}},
       true, true},
      {"SetBucketQosInfo", [](auto b) { return std::make_unique<SetBucketQosInfoRequest>(b); }, {{"qosInfo", ""}},
       true, true},
      {"SetBucketVersioning",
       [](auto b) { return std::make_unique<SetBucketVersioningRequest>(b, VersioningStatus::Enabled); },
       {{"versioning", ""}}, true, true},
      {"SetBucketInventoryConfiguration", inventory, {{"inventory", ""}, {"inventoryId", "r1"}}, true, true},
      {"CreateBucket", [](auto b) { return std::make_unique<CreateBucketRequest>(b, StorageClass::IA); }, {}, true,
       false},
  };
  // The bad name has to win over other faults: SetBucketWebsite lacks an index document, worth
  // 101013, and SetBucketLifecycle lacks rules, worth 101023, yet 101001 is expected for both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = c.make("vela-test");
    // Comparing the whole collection catches an extra key as well as a missing one, which is the
    // "nothing else" of the test's name.
    EXPECT_EQ(request->Parameters(), c.parameters);
    EXPECT_EQ(request->Body() != nullptr, c.body);
    EXPECT_EQ(WantsMd5(*request), c.md5);
    EXPECT_TRUE(request->key().empty());
    // Every bucket request refuses a bad bucket name before anything else.
    EXPECT_EQ(c.make("Bad_Bucket")->Validate(), 101001);
  }
}

TEST(BucketRequestTest, CreationBodyAndAclHeader) {
  CreateBucketRequest plain("vela-test", StorageClass::IA);
  // With no redundancy type set, the storage class is the one element inside. Unlike the
  // configuration bodies compared in the next test, this one ends without a line break.
  EXPECT_EQ(BodyOf(plain), kDecl + "<CreateBucketConfiguration>\n<StorageClass>IA</StorageClass>\n"
                                   "</CreateBucketConfiguration>");
  EXPECT_FALSE(plain.Headers().count("x-yorb-acl"));
  EXPECT_EQ(plain.Headers().at("Content-Type"), "application/xml");

  // Both optional settings at once: the redundancy type follows the storage class in the body,
  // while the ACL shows up in the headers.
  CreateBucketRequest shared("vela-test", StorageClass::Standard, CannedAccessControlList::PublicRead);
  shared.setDataRedundancyType(DataRedundancyType::ZRS);
  EXPECT_EQ(BodyOf(shared), kDecl + "<CreateBucketConfiguration>\n<StorageClass>Standard</StorageClass>\n"
                                    "<DataRedundancyType>ZRS</DataRedundancyType>\n</CreateBucketConfiguration>");
  EXPECT_EQ(shared.Headers().at("x-yorb-acl"), "public-read");
  // Passing Default explicitly must act like leaving the argument out: the header is dropped
  // rather than sent with a word for the default.
  EXPECT_FALSE(CreateBucketRequest("vela-test", StorageClass::Archive, CannedAccessControlList::Default)
                   .Headers()
                   .count("x-yorb-acl"));

  // The values that have a header word. Default has none and is checked after the loop.
  const std::pair<CannedAccessControlList, const char*> acls[] = {
      {CannedAccessControlList::Private, "private"},
      {CannedAccessControlList::PublicRead, "public-read"},
      {CannedAccessControlList::PublicReadWrite, "public-read-write"}};
  for (const auto& [acl, word] : acls) {
    SetBucketAclRequest r("vela-test", acl);
    EXPECT_EQ(r.Headers().at("x-yorb-acl"), word);
    EXPECT_EQ(r.Body(), nullptr);
  }
  EXPECT_FALSE(SetBucketAclRequest("vela-test", CannedAccessControlList::Default).Headers().count("x-yorb-acl"));
}

// Complete bodies are compared, so indentation, line breaks and element order all count here.
// Characters special to XML are spread over the cases to check the escaping in different elements.
TEST(BucketRequestTest, ConfigurationBodiesAreByteExactWithEscapedValues) {
  CORSRule rule;
  // The ampersand and the double quotes must come out as XML entities; the angle brackets are
  // covered by the allowed header below.
  rule.addAllowedOrigin("https://a.example/?x=1&y=\"2\"");
  rule.addAllowedOrigin("*");
  // The blanks survive into the body: the method is written as given, although validation accepts
  // a method padded with blanks.
  rule.addAllowedMethod(" GET ");
  rule.addAllowedMethod("PUT");
  rule.addAllowedHeader("x-<h>");
  rule.addExposeHeader("ETag");
  rule.setMaxAgeSeconds(600);
  CORSRule bare;
  bare.addAllowedOrigin("o");
  bare.addAllowedMethod("HEAD");
  // A max age of 0 is expected to leave the MaxAgeSeconds element out, whereas the 600 of the
  // first rule is written.
  bare.setMaxAgeSeconds(0);
  SetBucketCorsRequest cors("vela-test");
  cors.setCORSRules({rule, bare});
  cors.setCORSRules(cors.CORSRules());  // its own list: nothing changes

  SetBucketRefererRequest referer("vela-test", {"a.example", "<b>&c"}, false);
  SetBucketWebsiteRequest website("vela-test");
  website.setIndexDocument("index.html");
  website.setErrorDocument("err&\"x\".html");
  // setErrorDocument is not called, so the ErrorDocument element must be missing altogether
  // instead of appearing empty.
  SetBucketWebsiteRequest indexOnly("vela-test");
  indexOnly.setIndexDocument("index.html");

  // Several rows pin down optional parts. An empty logging prefix and an empty tag value are
  // written as empty elements, while a key id given with AES256 is dropped. The policy row expects
  // its angle brackets and ampersand unescaped.
  const struct {
    const char* name;
    // A reference, since the rows hold different classes under one base type. Requests created
    // inside the braces are temporaries; binding them to a reference member in brace
    // initialisation extends their life to that of the array, so the loop may still use them.
    // Building the rows through a constructor or a helper function would lose this.
    const YorbRequest& request;
    std::string body;
  } cases[] = {
      {"cors", cors,
       kDecl + "<CORSConfiguration>\n"
               "  <CORSRule>\n"
               "    <AllowedOrigin>https://a.example/?x=1&amp;y=&quot;2&quot;</AllowedOrigin>\n"
               "    <AllowedOrigin>*</AllowedOrigin>\n"
               "    <AllowedMethod> GET </AllowedMethod>\n"
               "    <AllowedMethod>PUT</AllowedMethod>\n"
               "    <AllowedHeader>x-&lt;h&gt;</AllowedHeader>\n"
               "    <ExposeHeader>ETag</ExposeHeader>\n"
               "    <MaxAgeSeconds>600</MaxAgeSeconds>\n"
               "  </CORSRule>\n"
               "  <CORSRule>\n"
               "    <AllowedOrigin>o</AllowedOrigin>\n"
               "    <AllowedMethod>HEAD</AllowedMethod>\n"
               "  </CORSRule>\n"
               "</CORSConfiguration>\n"},
      {"cors without rules", SetBucketCorsRequest("vela-test"), kDecl + "<CORSConfiguration>\n</CORSConfiguration>\n"},
      {"logging", SetBucketLoggingRequest("vela-test", "logs", "a&b"),
       kDecl + "<BucketLoggingStatus>\n<LoggingEnabled>\n<TargetBucket>logs</TargetBucket>\n"
               "<TargetPrefix>a&amp;b</TargetPrefix>\n</LoggingEnabled>\n</BucketLoggingStatus>\n"},
      {"logging without prefix", SetBucketLoggingRequest("vela-test", "logs", ""),
       kDecl + "<BucketLoggingStatus>\n<LoggingEnabled>\n<TargetBucket>logs</TargetBucket>\n"
               "<TargetPrefix></TargetPrefix>\n</LoggingEnabled>\n</BucketLoggingStatus>\n"},
      {"referer", referer,
       kDecl + "<RefererConfiguration>\n  <AllowEmptyReferer>false</AllowEmptyReferer>\n  <RefererList>\n"
               "    <Referer>a.example</Referer>\n    <Referer>&lt;b&gt;&amp;c</Referer>\n  </RefererList>\n"
               "</RefererConfiguration>\n"},
      {"referer without entries", SetBucketRefererRequest("vela-test"),
       kDecl + "<RefererConfiguration>\n  <AllowEmptyReferer>true</AllowEmptyReferer>\n  <RefererList>\n"
               "  </RefererList>\n</RefererConfiguration>\n"},
      {"website", website,
       kDecl + "<WebsiteConfiguration>\n  <IndexDocument>\n    <Suffix>index.html</Suffix>\n  </IndexDocument>\n"
               "  <ErrorDocument>\n    <Key>err&amp;&quot;x&quot;.html</Key>\n  </ErrorDocument>\n"
               "</WebsiteConfiguration>\n"},
      {"website without error document", indexOnly,
       kDecl + "<WebsiteConfiguration>\n  <IndexDocument>\n    <Suffix>index.html</Suffix>\n  </IndexDocument>\n"
               "</WebsiteConfiguration>\n"},
      {"capacity", SetBucketStorageCapacityRequest("vela-test", 10240),
       kDecl + "<BucketUserQos>\n  <StorageCapacity>10240</StorageCapacity>\n</BucketUserQos>\n"},
      {"payment", SetBucketPaymentRequest("vela-test", RequestPayer::BucketOwner),
       kDecl + "<RequestPaymentConfiguration>\n  <Payer>BucketOwner</Payer>\n</RequestPaymentConfiguration>\n"},
      {"encryption", SetBucketEncryptionRequest("vela-test", SSEAlgorithm::KMS, "k<1>"),
       kDecl + "<ServerSideEncryptionRule>\n  <ApplyServerSideEncryptionByDefault>\n"
               "    <SSEAlgorithm>KMS</SSEAlgorithm>\n    <KMSMasterKeyID>k&lt;1&gt;</KMSMasterKeyID>\n"
               "  </ApplyServerSideEncryptionByDefault>\n</ServerSideEncryptionRule>\n"},
      {"encryption without key", SetBucketEncryptionRequest("vela-test", SSEAlgorithm::AES256, "ignored"),
       kDecl + "<ServerSideEncryptionRule>\n  <ApplyServerSideEncryptionByDefault>\n"
               "    <SSEAlgorithm>AES256</SSEAlgorithm>\n"
               "  </ApplyServerSideEncryptionByDefault>\n</ServerSideEncryptionRule>\n"},
      {"versioning", SetBucketVersioningRequest("vela-test", VersioningStatus::Suspended),
       kDecl + "<VersioningConfiguration>\n  <Status>Suspended</Status>\n</VersioningConfiguration>\n"},
      {"tagging", SetBucketTaggingRequest("vela-test", Tagging({Tag("k&", "<v>"), Tag("e", "")})),
       kDecl + "<Tagging>\n  <TagSet>\n    <Tag>\n      <Key>k&amp;</Key>\n      <Value>&lt;v&gt;</Value>\n"
               "    </Tag>\n    <Tag>\n      <Key>e</Key>\n      <Value></Value>\n    </Tag>\n  </TagSet>\n"
               "</Tagging>\n"},
      {"worm", InitiateBucketWormRequest("vela-test", 365),
       kDecl + "<InitiateWormConfiguration>\n  <RetentionPeriodInDays>365</RetentionPeriodInDays>\n"
               "</InitiateWormConfiguration>\n"},
      {"worm extension", ExtendBucketWormRequest("vela-test", "w1", 400),
       kDecl + "<ExtendWormConfiguration>\n  <RetentionPeriodInDays>400</RetentionPeriodInDays>\n"
               "</ExtendWormConfiguration>\n"},
      {"policy", SetBucketPolicyRequest("vela-test", "{\"Statement\":[\"<&>\"]}"), "{\"Statement\":[\"<&>\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BodyOf(c.request), c.body);
  }
  EXPECT_EQ(SetBucketPolicyRequest("vela-test", "{}").Headers().at("Content-Type"), "application/json");
}

// An unset limit and a limit of 0 are different things: the first is absent from the body, the
// second is written.
TEST(BucketRequestTest, QosBodyWritesOnlyTheLimitsGiven) {
  QosConfiguration qos;
  qos.setTotalUploadBandwidth(100);
  // Zero is the telling value: code that took 0 for "not set" would lose this element.
  qos.setExtranetQps(0);
  EXPECT_EQ(BodyOf(SetBucketQosInfoRequest("vela-test", qos)),
            kDecl + "<QoSConfiguration>\n  <TotalUploadBandwidth>100</TotalUploadBandwidth>\n"
                    "  <ExtranetQps>0</ExtranetQps>\n</QoSConfiguration>\n");
  EXPECT_EQ(BodyOf(SetBucketQosInfoRequest("vela-test")), kDecl + "<QoSConfiguration>\n</QoSConfiguration>\n");
}

// Validate() returns 0 for a request that may be sent and a specific code otherwise. Where a limit
// is tested, the last accepted value often sits next to the first refused one.
TEST(BucketRequestTest, ValidationRefusesBadConfigurationsBeforeSending) {
  // Builds the given number of rules, valid by themselves with origin * and method GET, and lets
  // change alter the last one. The starting values matter: adding one more * origin already makes
  // two, hence 101005.
  auto corsWith = [](int rules, std::function<void(CORSRule&)> change) {
    SetBucketCorsRequest r("vela-test");
    for (int i = 0; i < rules; ++i) {
      CORSRule rule;
      rule.addAllowedOrigin("*");
      rule.addAllowedMethod("GET");
      // An empty std::function throws when called, so nullptr, meaning no change, must be caught
      // here. With 0 rules the loop body does not run and change is not used.
      if (i == rules - 1 && change) change(rule);
      r.addCORSRule(rule);
    }
    return r.Validate();
  };
  // error is a pointer so that null can mean that setErrorDocument is not called; building a
  // std::string from a null pointer would be undefined behaviour.
  auto website = [](const std::string& index, const char* error) {
    SetBucketWebsiteRequest r("vela-test");
    r.setIndexDocument(index);
    if (error) r.setErrorDocument(error);
    return r.Validate();
  };
  // The codes are computed while the table is built, so the loop compares plain numbers. Max age
  // shows both ends of its range: -1 and 999999999 pass, -2 and 1000000000 give 101010. A logging
  // prefix of 1 + 31 = 32 characters passes and 1 + 32 = 33 gives 101011. Code 101000 covers plain
  // omissions: an enum left at NotSet, or a missing inventory or worm id.
  const struct {
    const char* name;
    int32_t code;
    int32_t expected;
  } cases[] = {
      {"no cors rule", corsWith(0, nullptr), 0},
      {"ten cors rules", corsWith(10, nullptr), 0},
      {"eleven cors rules", corsWith(11, [](CORSRule& r) { r.addAllowedOrigin(""); }), 101003},
      {"no origin", corsWith(1, [](CORSRule& r) { r = CORSRule(); }), 101004},
      {"two origin stars", corsWith(1, [](CORSRule& r) { r.addAllowedOrigin("*"); }), 101005},
      {"no method",
       corsWith(1,
                [](CORSRule& r) {
                  // Starts over from an empty rule, which drops the helper's origin as well as its
                  // method. The origin is then put back so that the missing method is what remains
                  // to be found; with neither, the "no origin" case shows that the origin is
                  // reported first.
                  r = CORSRule();
                  r.addAllowedOrigin("o");
                }),
       101006},
      {"method in blanks", corsWith(1, [](CORSRule& r) { r.addAllowedMethod("  POST\t"); }), 0},
      {"method in lower case", corsWith(1, [](CORSRule& r) { r.addAllowedMethod("get"); }), 101007},
      {"one header star", corsWith(1, [](CORSRule& r) { r.addAllowedHeader("*"); }), 0},
      {"two header stars",
       corsWith(1,
                [](CORSRule& r) {
                  // The helper's rule has no allowed header, so both stars must be added here; one
                  // alone passes in the case above.
                  r.addAllowedHeader("*");
                  r.addAllowedHeader("*");
                }),
       101008},
      {"expose star", corsWith(1, [](CORSRule& r) { r.addExposeHeader("*"); }), 101009},
      {"max age -1", corsWith(1, [](CORSRule& r) { r.setMaxAgeSeconds(-1); }), 0},
      {"max age 999999999", corsWith(1, [](CORSRule& r) { r.setMaxAgeSeconds(999999999); }), 0},
      {"max age 1000000000", corsWith(1, [](CORSRule& r) { r.setMaxAgeSeconds(1000000000); }), 101010},
      {"max age -2", corsWith(1, [](CORSRule& r) { r.setMaxAgeSeconds(-2); }), 101010},
      {"logging from the bucket alone", SetBucketLoggingRequest("vela-test").Validate(), 101001},
      {"logging prefix of 32", SetBucketLoggingRequest("vela-test", "logs", "a" + std::string(31, 'b')).Validate(),
       0},
      {"logging prefix of 33", SetBucketLoggingRequest("vela-test", "logs", "a" + std::string(32, 'b')).Validate(),
       101011},
      {"logging prefix with a digit first", SetBucketLoggingRequest("vela-test", "logs", "1a").Validate(), 101011},
      {"logging empty prefix", SetBucketLoggingRequest("vela-test", "logs", "").Validate(), 0},
      {"capacity -1", SetBucketStorageCapacityRequest("vela-test", -1).Validate(), 101012},
      {"capacity 0", SetBucketStorageCapacityRequest("vela-test", 0).Validate(), 0},
      {"no index document", website("", nullptr), 101013},
      {"index of .html alone", website(".html", nullptr), 101014},
      {"index in capitals", website("index.HTML", nullptr), 101014},
      {"index a.html", website("a.html", nullptr), 0},
      {"bad error document", website("index.html", "oops.htm"), 101015},
      {"payer not set", SetBucketPaymentRequest("vela-test", RequestPayer::NotSet).Validate(), 101000},
      {"encryption not set", SetBucketEncryptionRequest("vela-test", SSEAlgorithm::NotSet).Validate(), 101000},
      {"versioning not set", SetBucketVersioningRequest("vela-test", VersioningStatus::NotSet).Validate(), 101000},
      {"inventory without id", SetBucketInventoryConfigurationRequest("vela-test").Validate(), 101000},
      {"inventory read without id", GetBucketInventoryConfigurationRequest("vela-test", "").Validate(), 101000},
      {"worm completion without id", CompleteBucketWormRequest("vela-test", "").Validate(), 101000},
      {"worm extension without id", ExtendBucketWormRequest("vela-test", "", 1).Validate(), 101000},
      {"eleven tags", SetBucketTaggingRequest("vela-test", Tagging(TagSet(11, Tag("k", "v")))).Validate(), 101065},
      {"tag without key", SetBucketTaggingRequest("vela-test", Tagging({Tag("", "v")})).Validate(), 101066},
      {"user qos without bucket", GetUserQosInfoRequest().Validate(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, c.expected);
  }
  // An error document that is not set is not looked at.
  EXPECT_EQ(website("index.html", nullptr), 0);
}

// Makes a rule whose id follows from its prefix, "id-a/" for "a/", so rules with different
// prefixes get different ids. fill runs last, adds the actions and may override what was set
// before. It is called unchecked, so pass a callable, even an empty lambda, rather than nullptr.
LifeCycleRule Rule(const std::string& prefix, std::function<void(LifeCycleRule&)> fill) {
  LifeCycleRule r;
  r.setID("id-" + prefix);
  r.setPrefix(prefix);
  fill(r);
  return r;
}

// First come refusals, then one request with many kinds of rule content that is serialised,
// searched for a few fragments and parsed back.
TEST(BucketRequestTest, LifecycleValidationAndBodyReadBackAsTheSameRules) {
  SetBucketLifecycleRequest empty("vela-test");
  EXPECT_EQ(empty.Validate(), 101023);
  // The lambda adds no action, so the rule has an id and a prefix but nothing to do, which is code
  // 101026.
  SetBucketLifecycleRequest nothing("vela-test");
  nothing.addLifecycleRule(Rule("a/", [](LifeCycleRule&) {}));
  EXPECT_EQ(nothing.Validate(), 101026);
  // An empty prefix matches the whole bucket, so a second rule for a/ overlaps it. The pair is
  // refused with 101025 although both rules have an action.
  SetBucketLifecycleRequest wholeAndPrefix("vela-test");
  wholeAndPrefix.addLifecycleRule(Rule("", [](LifeCycleRule& r) { r.setExpiration(LifeCycleExpiration(1)); }));
  wholeAndPrefix.addLifecycleRule(Rule("a/", [](LifeCycleRule& r) { r.setExpiration(LifeCycleExpiration(1)); }));
  EXPECT_EQ(wholeAndPrefix.Validate(), 101025);
  // The 1001 copies also share one id and one prefix, yet the code expected is the one for too
  // many rules.
  SetBucketLifecycleRequest tooMany("vela-test");
  tooMany.setLifecycleRules(
      LifecycleRuleList(1001, Rule("p/", [](LifeCycleRule& r) { r.setExpiration(LifeCycleExpiration(1)); })));
  EXPECT_EQ(tooMany.Validate(), 101022);

  // The three rules cover three forms of expiration: a number of days, a delete marker switch and
  // a date.
  SetBucketLifecycleRequest request("vela-test");
  request.addLifecycleRule(Rule("logs/<&>", [](LifeCycleRule& r) {
    r.setStatus(RuleStatus::Disabled);
    r.setExpiration(LifeCycleExpiration(30));
    r.addTransition(LifeCycleTransition(LifeCycleExpiration(10), StorageClass::IA));
    // LifeCycleExpiration takes days as a number or a date as a string. The date form of a
    // transition is expected as CreatedBeforeDate in the body.
    r.addTransition(LifeCycleTransition(LifeCycleExpiration("2026-01-01T00:00:00.000Z"), StorageClass::ColdArchive));
    r.setAbortMultipartUpload(LifeCycleExpiration(3));
    r.addTag(Tag("k", "v\""));
    r.setNoncurrentVersionExpiration(LifeCycleExpiration(7));
    r.addNoncurrentVersionTransition(LifeCycleTransition(LifeCycleExpiration(5), StorageClass::Archive));
  }));
  // No days and no date: the switch alone has to count as an action, or Validate() would refuse
  // the rule with 101026.
  request.addLifecycleRule(Rule("tmp/", [](LifeCycleRule& r) { r.setExpiredObjectDeleteMarker(true); }));
  request.addLifecycleRule(
      Rule("old/", [](LifeCycleRule& r) { r.setExpiration(LifeCycleExpiration("2025-06-01T00:00:00.000Z")); }));
  // ASSERT, not EXPECT: the body checks below are pointless for a request that would not be sent.
  ASSERT_EQ(request.Validate(), 0);
  const std::string body = BodyOf(request);
  // 25 is the length of the opening LifecycleConfiguration tag, 24 characters, plus its line
  // break; it has to change along with the tag's text.
  EXPECT_EQ(body.substr(0, kDecl.size() + 25), kDecl + "<LifecycleConfiguration>\n");
  EXPECT_NE(body.find("    <Prefix>logs/&lt;&amp;&gt;</Prefix>\n"), std::string::npos);
  EXPECT_NE(body.find("    <Expiration>\n      <ExpiredObjectDeleteMarker>true</ExpiredObjectDeleteMarker>\n"
                      "    </Expiration>\n"),
            std::string::npos);
  EXPECT_NE(body.find("    <Transition>\n      <CreatedBeforeDate>2026-01-01T00:00:00.000Z</CreatedBeforeDate>\n"
                      "      <StorageClass>ColdArchive</StorageClass>\n    </Transition>\n"),
            std::string::npos);
  EXPECT_NE(body.find("    <NoncurrentVersionTransition>\n      <NoncurrentDays>5</NoncurrentDays>\n"
                      "      <StorageClass>Archive</StorageClass>\n    </NoncurrentVersionTransition>\n"),
            std::string::npos);
  EXPECT_TRUE(WantsMd5(request));

  // What the store echoes back reads as the very rules that were sent.
  const GetBucketLifecycleResult back(body);
  ASSERT_TRUE(back.ParseDone());
  // Must stop the test on a mismatch: the loop indexes both lists with one counter and could run
  // past the end of the shorter one.
  ASSERT_EQ(back.LifecycleRules().size(), request.LifecycleRules().size());
  for (size_t i = 0; i < back.LifecycleRules().size(); ++i) {
    SCOPED_TRACE(i);
    // EXPECT_TRUE on a comparison says nothing about the contents, so the index in the trace is
    // what identifies the rule that differs.
    EXPECT_TRUE(back.LifecycleRules()[i] == request.LifecycleRules()[i]);
  }
}

// Writing and reading must agree: the configuration is serialised, a few fragments are checked,
// and the parsed result is compared field by field.
TEST(BucketRequestTest, InventoryBodyReadsBackAsTheSameConfiguration) {
  InventoryConfiguration c;
  // The ampersand is checked in two places: raw in the query collection, escaped in the Id
  // element.
  c.setId("report&1");
  c.setIsEnabled(true);
  c.setFilter(InventoryFilter("photos/"));
  InventoryBucketDestination d;
  d.setFormat(InventoryFormat::CSV);
  d.setAccountId("1000");
  d.setRoleArn("vxq:ram::1000:role/<r>");
  // The plain bucket name is given here. The body has it behind vxq:yorb::: and the parsed result
  // is plain again, so writing adds that prefix and reading strips it.
  d.setBucket("Reports");
  d.setPrefix("inv/");
  InventoryEncryption e{InventorySSEKMS("key-1")};
  // Both kinds of encryption are set on one object. The SSE-YORB element has no content, so its
  // mere presence must be carried through, and it is expected before SSE-KMS even though it was
  // set second.
  e.setSSEYORB(InventorySSEYORB());
  d.setEncryption(e);
  c.setDestination(d);
  c.setSchedule(InventoryFrequency::Weekly);
  c.setIncludedObjectVersions(InventoryIncludedObjectVersions::Current);
  c.setOptionalFields({InventoryOptionalField::Size, InventoryOptionalField::ETag,
                       InventoryOptionalField::EncryptionStatus});
  SetBucketInventoryConfigurationRequest request("vela-test", c);
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"inventory", ""}, {"inventoryId", "report&1"}}));
  const std::string body = BodyOf(request);
  EXPECT_NE(body.find("      <Bucket>vxq:yorb:::Reports</Bucket>\n"), std::string::npos);
  EXPECT_NE(body.find("  <Id>report&amp;1</Id>\n"), std::string::npos);
  EXPECT_NE(body.find("        <SSE-YORB></SSE-YORB>\n        <SSE-KMS>\n          <KeyId>key-1</KeyId>\n"),
            std::string::npos);

  const GetBucketInventoryConfigurationResult back(body);
  ASSERT_TRUE(back.ParseDone());
  const InventoryConfiguration& r = back.InventoryConfiguration();
  EXPECT_EQ(r.Id(), "report&1");
  EXPECT_TRUE(r.IsEnabled());
  EXPECT_EQ(r.Filter().Prefix(), "photos/");
  EXPECT_EQ(r.Destination().Format(), InventoryFormat::CSV);
  EXPECT_EQ(r.Destination().AccountId(), "1000");
  EXPECT_EQ(r.Destination().RoleArn(), "vxq:ram::1000:role/<r>");
  EXPECT_EQ(r.Destination().Bucket(), "Reports");
  EXPECT_EQ(r.Destination().Prefix(), "inv/");
  EXPECT_TRUE(r.Destination().Encryption().hasSSEYORB());
  EXPECT_TRUE(r.Destination().Encryption().hasSSEKMS());
  EXPECT_EQ(r.Destination().Encryption().SSEKMS().KeyId(), "key-1");
  EXPECT_EQ(r.Schedule(), InventoryFrequency::Weekly);
  EXPECT_EQ(r.IncludedObjectVersions(), InventoryIncludedObjectVersions::Current);
  EXPECT_EQ(r.OptionalFields(), c.OptionalFields());
}

// For most values a query key appears because the setter was called, even with an empty string or
// 0. The tag of the bucket listing works differently, as the first objects show.
TEST(ListingRequestTest, QueryKeysOnlyForWhatIsSet) {
  ListBucketsRequest tagged;
  // A tag value means nothing without its key, so an empty key leaves out both tag-key and
  // tag-value. The other way round, an empty value leaves out tag-value alone.
  tagged.setTag("", "v");
  ListBucketsRequest keyOnly;
  keyOnly.setTag("k", "");
  ListBucketsRequest both;
  both.setTag("k", "v");
  // This switch becomes a key with an empty value, unlike fetch-owner below, which is written as
  // text.
  both.setRegionList(true);
  ListObjectsRequest objects("vela-test");
  objects.setMarker("m");
  objects.setMaxKeys(100);
  ListObjectsRequest prefixOnly("vela-test");
  // Setting an empty prefix is expected to send prefix with an empty value, which differs from not
  // setting it.
  prefixOnly.setPrefix("");
  ListObjectsRequest all("vela-test");
  all.setDelimiter("/");
  all.setMarker("");
  // Negative values go through untouched: -1 becomes the text "-1", and so does -5 for the
  // versions listing below.
  all.setMaxKeys(-1);
  all.setPrefix("a b");
  all.setEncodingType("url");
  // No call here sets list-type; the request adds it by itself with the value 2, even when nothing
  // else is set.
  ListObjectsV2Request v2("vela-test");
  v2.setContinuationToken("t1");
  v2.setStartAfter("s");
  // false is written as a value, so calling the setter with false is not the same as not calling
  // it.
  v2.setFetchOwner(false);
  v2.setMaxKeys(1000);
  ListObjectVersionsRequest versions("vela-test");
  versions.setPrefix("");
  ListObjectVersionsRequest versionsAll("vela-test");
  versionsAll.setDelimiter("/");
  versionsAll.setKeyMarker("k");
  versionsAll.setMaxKeys(-5);
  versionsAll.setEncodingType("url");
  versionsAll.setVersionIdMarker("v");
  ListObjectVersionsRequest zero("vela-test");
  zero.setMaxKeys(0);

  // Building ListBucketsRequest from values marks all three arguments as set, so its two empty
  // strings appear as empty prefix and marker entries, while the default constructor yields an
  // empty query.
  const struct {
    const char* name;
    const YorbRequest& request;
    ParameterCollection parameters;
  } cases[] = {
      {"buckets, nothing set", ListBucketsRequest(), {}},
      {"buckets, built from values",
       ListBucketsRequest("", "", 100),
       {{"prefix", ""}, {"marker", ""}, {"max-keys", "100"}}},
      {"buckets, tag value without key", tagged, {}},
      {"buckets, tag key alone", keyOnly, {{"tag-key", "k"}}},
      {"buckets, tag and regions", both, {{"tag-key", "k"}, {"tag-value", "v"}, {"regionList", ""}}},
      {"objects, nothing set", ListObjectsRequest("vela-test"), {}},
      {"objects, marker and max keys", objects, {{"marker", "m"}, {"max-keys", "100"}}},
      {"objects, empty prefix", prefixOnly, {{"prefix", ""}}},
      {"objects, all",
       all,
       {{"delimiter", "/"}, {"marker", ""}, {"max-keys", "-1"}, {"prefix", "a b"}, {"encoding-type", "url"}}},
      {"v2", v2,
       {{"list-type", "2"},
        {"continuation-token", "t1"},
        {"start-after", "s"},
        {"fetch-owner", "false"},
        {"max-keys", "1000"}}},
      {"v2, nothing set", ListObjectsV2Request("vela-test"), {{"list-type", "2"}}},
      {"versions, nothing set", ListObjectVersionsRequest("vela-test"), {{"versions", ""}}},
      {"versions, empty prefix", versions, {{"versions", ""}, {"prefix", ""}}},
      {"versions, max keys 0", zero, {{"versions", ""}, {"max-keys", "0"}}},
      {"versions, all",
       versionsAll,
       {{"versions", ""},
        {"delimiter", "/"},
        {"key-marker", "k"},
        {"max-keys", "-5"},
        {"encoding-type", "url"},
        {"version-id-marker", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request.Parameters(), c.parameters);
    // Listings put their settings in the query, so Body() must be null, not an empty stream.
    EXPECT_EQ(c.request.Body(), nullptr);
  }
  // No bucket is involved, so there is no name to refuse; the object and version listings below
  // reject the one-letter bucket x with 101001.
  EXPECT_EQ(ListBucketsRequest().Validate(), 0);
  EXPECT_EQ(ListObjectsRequest("x").Validate(), 101001);
  EXPECT_EQ(ListObjectVersionsRequest("x").Validate(), 101001);

  ListObjectsRequest payer("vela-test");
  // BucketOwner sends no header; Requester does, in lower case. The same object is changed in
  // between, so the header must follow the current value and not the first one.
  payer.setRequestPayer(RequestPayer::BucketOwner);
  EXPECT_FALSE(payer.Headers().count("x-yorb-request-payer"));
  payer.setRequestPayer(RequestPayer::Requester);
  EXPECT_EQ(payer.Headers().at("x-yorb-request-payer"), "requester");
}

}  // namespace
}  // namespace NimbusCloud::YORB
