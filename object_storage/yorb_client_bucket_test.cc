// The bucket and listing operations against a scripted transport: the
// method, URL and signed resource each one sends, how each family reads its
// answer, and the facade's short forms.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <sstream>

#include "object_storage/sign_utils.h"
#include "object_storage/utils.h"
#include "object_storage/yorb_client.h"

namespace NimbusCloud::YORB {
namespace {

// The defaults make a plain 200 with no extra headers and an empty body, so a test states just the
// parts it cares about. A default-built one is also what the transport answers with once its
// script has run out.
struct BucketAnswer {
  int32_t status = 200;
  HeaderCollection headers;
  std::string body;
};

// A copy of the request taken while it was being sent. The URL is kept as text and the body as
// bytes, so a test can inspect them after the client has let go of the request and its stream.
struct BucketSent {
  HttpMethod method;
  std::string url;
  HeaderCollection headers;
  std::string body;
};

// Stands in for the network. Each request is recorded, then answered with the next scripted
// answer. The one mutex guards the script and the record together, so a request is stored and its
// answer taken as a single step.
class BucketTransport : public HttpClient {
 public:
  std::shared_ptr<HttpResponse> makeRequest(const std::shared_ptr<HttpRequest>& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The body starts out empty because a request may carry no stream at all; the next line fills
    // it when there is one.
    BucketSent sent{request->method(), request->url().toString(), request->Headers(), ""};
    // This reads from the stream's current position to its end and does not rewind it, so the body
    // is consumed by being recorded.
    if (IOStreamPtr body = request->Body()) sent.body.assign(std::istreambuf_iterator<char>(*body), {});
    sent_.push_back(sent);
    // An empty script is not an error: the request gets the default answer, a 200 with an empty
    // body. Otherwise the front answer is copied here and removed on the next line, so every
    // scripted answer is used at most once and in order.
    const BucketAnswer answer = script_.empty() ? BucketAnswer() : script_.front();
    if (!script_.empty()) script_.pop_front();
    auto response = std::make_shared<HttpResponse>(request);
    response->setStatusCode(answer.status);
    // The record already holds this request, so the first one is numbered req-1. The number counts
    // requests since the last Take(), not since the transport was made, and tests that name an
    // exact id depend on that.
    response->addHeader("x-yorb-request-id", "req-" + std::to_string(sent_.size()));
    for (const auto& [k, v] : answer.headers) response->addHeader(k, v);
    // A status below 300 writes into the stream that the request's own factory makes, so a stream
    // supplied by the caller receives the body. Any other status gets a private stream, which
    // keeps an error document out of the caller's data.
    IOStreamPtr out = answer.status < 300 ? request->ResponseStreamFactory()()
                                          : std::make_shared<std::stringstream>();
    *out << answer.body;
    response->setBody(out);
    return response;
  }
  // Replaces the whole queue rather than adding to it. Answers left over from an earlier script
  // are dropped, and a test may script twice before a call and have just the second script count.
  void Script(std::deque<BucketAnswer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(answers);
  }
  // Hands over the record and leaves an empty one behind. The request ids start again at req-1 as
  // a side effect, because they are taken from the record's size.
  std::vector<BucketSent> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<BucketAnswer> script_;
  std::vector<BucketSent> sent_;
};

// The canonical text the store would sign for what was sent.
std::string Canonical(const BucketSent& s, const std::string& resource) {
  // A header that was not sent yields an empty string. Its line in the canonical text must still
  // be there, only blank, since the store identifies these values by their position.
  auto header = [&s](const char* name) { return s.headers.count(name) ? s.headers.at(name) : std::string(); };
  std::string c = std::string(HttpMethodToString(s.method)) + "\n" + header("Content-MD5") + "\n" +
                  header("Content-Type") + "\n" + header("Date") + "\n";
  // The map sorts the extension headers by lower-cased name, the order in which they have to be
  // signed. Iterating over the sent headers directly would tie the text to the spelling and order
  // the client happened to use.
  std::map<std::string, std::string> yorb;
  for (const auto& [k, v] : s.headers)
    if (ToLower(k.c_str()).rfind("x-yorb-", 0) == 0) yorb[ToLower(k.c_str())] = v;
  // Each extension header becomes one line, for example "x-yorb-acl:public-read", and stands
  // between the Date line and the resource.
  for (const auto& [k, v] : yorb) c += k + ":" + v + "\n";
  // The resource comes from the test's table and is not worked out from the URL. A client that
  // signed a different sub-resource than the table names therefore produces a different signature.
  return c + resource;
}

// GoogleTest builds a new fixture for every TEST_F, so each test starts with an empty script, an
// empty record and ids from req-1. The transport is shared between the fixture and the
// configuration, which lets a test script and inspect the object the client sends through.
class BucketClientTest : public ::testing::Test {
 protected:
  BucketClientTest() {
    // Member initializers run before the constructor body, so the transport exists by the time it
    // is put into the configuration. The client is built last, from a configuration that is
    // complete.
    config_.httpClient = transport_;
    // The tests count requests and name request ids by number, so a failed call must reach the
    // transport once. A repeated request would use up the next scripted answer and shift every
    // later id.
    config_.retryStrategy = std::make_shared<DefaultRetryStrategy>(0, 1);
    client_ = std::make_unique<YorbClient>("store.vela.test", "id", "secret", config_);
  }
  // Declared before the client, so it is destroyed after it.
  std::shared_ptr<BucketTransport> transport_ = std::make_shared<BucketTransport>();
  ClientConfiguration config_;
  std::unique_ptr<YorbClient> client_;
};

using Call = std::function<bool(const YorbClient&)>;

// Reduces any outcome type to a bool, which lets operations with unrelated result types share one
// table of calls.
template <typename O>
bool Ok(const O& outcome) {
  return outcome.isSuccess();
}

// Each row is one call, checked in four ways: exactly one request, the right method, the exact
// URL, and a signature recomputed here over the resource the row names. The URL and the resource
// are separate columns because not every query parameter is signed.
TEST_F(BucketClientTest, EachOperationSendsItsMethodUrlAndSignedSubResource) {
  // A row below captures this object by reference, so it has to be declared before the table and
  // outlive the loop. Only the id is set, since that is what appears in the URL.
  InventoryConfiguration inventory;
  inventory.setId("inv1");
  // A target that begins with "root:" belongs to the service's own host. Any other target is
  // appended to the bucket's host, and an empty one means the bucket's root URL.
  const struct {
    const char* name;
    Call call;
    HttpMethod method;
    std::string target;    // after the bucket's host
    std::string resource;  // what is signed
  } cases[] = {
      {"ListBuckets", [](auto& c) { return Ok(c.ListBuckets()); }, HttpMethod::Get, "root:", "/"},
      {"GetUserQosInfo", [](auto& c) { return Ok(c.GetUserQosInfo(GetUserQosInfoRequest())); }, HttpMethod::Get,
       "root:?qosInfo", "/?qosInfo"},
      {"CreateBucket", [](auto& c) { return Ok(c.CreateBucket("vela-test", StorageClass::IA)); }, HttpMethod::Put,
       "", "/vela-test/"},
      {"DeleteBucket", [](auto& c) { return Ok(c.DeleteBucket("vela-test")); }, HttpMethod::Delete, "", "/vela-test/"},
      {"SetBucketAcl", [](auto& c) { return Ok(c.SetBucketAcl("vela-test", CannedAccessControlList::Private)); },
       HttpMethod::Put, "?acl", "/vela-test/?acl"},
      {"GetBucketAcl", [](auto& c) { return Ok(c.GetBucketAcl("vela-test")); }, HttpMethod::Get, "?acl",
       "/vela-test/?acl"},
      {"GetBucketInfo", [](auto& c) { return Ok(c.GetBucketInfo("vela-test")); }, HttpMethod::Get, "?bucketInfo",
       "/vela-test/?bucketInfo"},
      {"GetBucketLocation", [](auto& c) { return Ok(c.GetBucketLocation("vela-test")); }, HttpMethod::Get,
       "?location", "/vela-test/?location"},
      {"GetBucketStat", [](auto& c) { return Ok(c.GetBucketStat("vela-test")); }, HttpMethod::Get, "?stat",
       "/vela-test/?stat"},
      {"DeleteBucketCors", [](auto& c) { return Ok(c.DeleteBucketCors("vela-test")); }, HttpMethod::Delete, "?cors",
       "/vela-test/?cors"},
      {"SetBucketStorageCapacity", [](auto& c) { return Ok(c.SetBucketStorageCapacity("vela-test", 5)); },
       HttpMethod::Put, "?qos", "/vela-test/?qos"},
      {"SetBucketPayment",
       [](auto& c) { return Ok(c.SetBucketPayment(SetBucketPaymentRequest("vela-test", RequestPayer::Requester))); },
       HttpMethod::Put, "?requestPayment", "/vela-test/?requestPayment"},
      {"SetBucketInventoryConfiguration",
       [&inventory](auto& c) {
         // The id "inv1" is taken out of the configuration and sent as inventoryId. It is signed
         // with its value, so it shows in both the target and the resource.
         return Ok(c.SetBucketInventoryConfiguration(SetBucketInventoryConfigurationRequest("vela-test", inventory)));
       },
       HttpMethod::Put, "?inventory&inventoryId=inv1", "/vela-test/?inventory&inventoryId=inv1"},
      {"ListBucketInventoryConfigurations",
       [](auto& c) {
         ListBucketInventoryConfigurationsRequest r("vela-test");
         // The space tells the two encodings apart: the URL carries the token as "t%201", while
         // the signed resource keeps the raw "t 1". Signing the encoded form would not match.
         r.setContinuationToken("t 1");
         return Ok(c.ListBucketInventoryConfigurations(r));
       },
       HttpMethod::Get, "?continuation-token=t%201&inventory", "/vela-test/?continuation-token=t 1&inventory"},
      {"InitiateBucketWorm",
       [](auto& c) { return Ok(c.InitiateBucketWorm(InitiateBucketWormRequest("vela-test", 1))); },
       HttpMethod::Post, "?worm", "/vela-test/?worm"},
      {"CompleteBucketWorm",
       [](auto& c) { return Ok(c.CompleteBucketWorm(CompleteBucketWormRequest("vela-test", "w1"))); },
       HttpMethod::Post, "?wormId=w1", "/vela-test/?wormId=w1"},
      {"ExtendBucketWorm",
       [](auto& c) { return Ok(c.ExtendBucketWorm(ExtendBucketWormRequest("vela-test", "w1", 2))); },
       HttpMethod::Post, "?wormExtend&wormId=w1", "/vela-test/?wormExtend&wormId=w1"},
      {"AbortBucketWorm", [](auto& c) { return Ok(c.AbortBucketWorm(AbortBucketWormRequest("vela-test"))); },
       HttpMethod::Delete, "?worm", "/vela-test/?worm"},
      {"ListObjects",
       [](auto& c) {
         ListObjectsRequest r("vela-test");
         // The prefix "a b/" must arrive as "a%20b%2F". The query is in name order (delimiter,
         // max-keys, prefix) whatever the order of the setters, and none of the three is signed,
         // so the resource stays "/vela-test/".
         r.setPrefix("a b/");
         r.setDelimiter("/");
         r.setMaxKeys(1000);
         return Ok(c.ListObjects(r));
       },
       HttpMethod::Get, "?delimiter=%2F&max-keys=1000&prefix=a%20b%2F", "/vela-test/"},
      {"ListObjectsV2",
       [](auto& c) {
         ListObjectsV2Request r("vela-test");
         // The token is signed but list-type=2, which the operation adds by itself, is not. Two
         // parameters of the same query are thus treated differently.
         r.setContinuationToken("tok");
         return Ok(c.ListObjectsV2(r));
       },
       HttpMethod::Get, "?continuation-token=tok&list-type=2", "/vela-test/?continuation-token=tok"},
      {"ListObjectVersions",
       [](auto& c) {
         ListObjectVersionsRequest r("vela-test");
         // Both markers go into the URL unsigned, and only "versions" joins the resource. In the
         // URL "version-id-marker" comes before "versions" because '-' sorts before 's'.
         r.setKeyMarker("k");
         r.setVersionIdMarker("v");
         return Ok(c.ListObjectVersions(r));
       },
       HttpMethod::Get, "?key-marker=k&version-id-marker=v&versions", "/vela-test/?versions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Readers get an answer they can read; the rest ignore the body.
    transport_->Script({{200, {}, "<ListAllMyBucketsResult/>"}});
    const std::string name = c.name;
    // The name's prefix decides whether an operation parses its answer. The Get and List rows need
    // a document with the root they expect; the others keep the answer scripted above.
    if (name.rfind("Get", 0) == 0 || name.rfind("List", 0) == 0) {
      // The root element per reader. An empty element is enough for success, so these rows test
      // the request and not the parsing of fields. A new Get or List row needs an entry here, or
      // at() below throws.
      const std::map<std::string, std::string> roots = {
          {"GetUserQosInfo", "QoSConfiguration"},   {"GetBucketAcl", "AccessControlPolicy"},
          {"GetBucketInfo", "BucketInfo"},          {"GetBucketLocation", "LocationConstraint"},
          {"GetBucketStat", "BucketStat"},          {"ListBuckets", "ListAllMyBucketsResult"},
          {"ListObjects", "ListBucketResult"},      {"ListObjectsV2", "ListBucketResult"},
          {"ListObjectVersions", "ListVersionsResult"},
          {"ListBucketInventoryConfigurations", "ListInventoryConfigurationsResult"}};
      // Takes the place of the answer scripted above. For GetBucketStat the body becomes
      // "<BucketStat/>".
      transport_->Script({{200, {}, "<" + roots.at(name) + "/>"}});
    }
    EXPECT_TRUE(c.call(*client_));
    const auto sent = transport_->Take();
    // Fails the whole test at once when the count is wrong, because the checks below index the
    // first element.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    const std::string url = c.target.rfind("root:", 0) == 0 ? "https://store.vela.test/" + c.target.substr(5)
                                                            : "https://vela-test.store.vela.test/" + c.target;
    EXPECT_EQ(sent[0].url, url);
    // The signature is computed from the headers that were really sent, including the date the
    // client chose, so the test needs no fixed clock.
    EXPECT_EQ(sent[0].headers.at("Authorization"),
              "YORB id:" + HmacSha1Signer().generate(Canonical(sent[0], c.resource), "secret"));
    // Not every operation sends a digest. Where there is one it must match the recorded body;
    // which setters send it is checked by the test of the short forms.
    if (sent[0].headers.count("Content-MD5")) {
      EXPECT_EQ(sent[0].headers.at("Content-MD5"), ComputeContentMD5(sent[0].body));
    }
  }
}

// Each reader is called twice, first with an answer that cannot be parsed and then with an error
// document from the store. The single cases after the loop fix the borders between a parse
// failure, an empty success and a store failure.
TEST_F(BucketClientTest, ReadersFailWithTheirOwnTextsAndKeepTheExchangesRequestId) {
  const struct {
    const char* name;
    // The outcomes have different types, so each lambda flattens its own into success and error.
    // That way one loop can check all the readers.
    std::function<std::pair<bool, YorbError>(const YorbClient&)> call;
    // Compared exactly, and not always the operation's name: ListObjects reports "ListObject" and
    // ListObjectsV2 reports "ListObjectV2". Building the text from the name column would fail for
    // those two.
    std::string message;
  } cases[] = {
      {"ListBuckets",
       [](auto& c) {
         auto o = c.ListBuckets();
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing ListBuckets result fail."},
      {"ListObjects",
       [](auto& c) {
         auto o = c.ListObjects("vela-test");
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing ListObject result fail."},
      {"ListObjectsV2",
       [](auto& c) {
         auto o = c.ListObjectsV2(ListObjectsV2Request("vela-test"));
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing ListObjectV2 result fail."},
      {"ListObjectVersions",
       [](auto& c) {
         auto o = c.ListObjectVersions("vela-test");
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing ListObjectVersions result fail."},
      {"GetBucketPayment",
       [](auto& c) {
         auto o = c.GetBucketPayment(GetBucketPaymentRequest("vela-test"));
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing GetBucketPayment result fail."},
      {"GetBucketEncryption",
       [](auto& c) {
         auto o = c.GetBucketEncryption(GetBucketEncryptionRequest("vela-test"));
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing GetBucketEncryption result fail."},
      {"GetBucketTagging",
       [](auto& c) {
         auto o = c.GetBucketTagging(GetBucketTaggingRequest("vela-test"));
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing GetBucketTagging result fail."},
      {"GetBucketQosInfo",
       [](auto& c) {
         auto o = c.GetBucketQosInfo(GetBucketQosInfoRequest("vela-test"));
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing GetBucketQosInfo result fail."},
      {"GetUserQosInfo",
       [](auto& c) {
         auto o = c.GetUserQosInfo(GetUserQosInfoRequest());
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing GetUserQosInfo result fail."},
      {"GetBucketVersioning",
       [](auto& c) {
         auto o = c.GetBucketVersioning(GetBucketVersioningRequest("vela-test"));
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing GetBucketVersioning result fail."},
      {"GetBucketInventoryConfiguration",
       [](auto& c) {
         auto o = c.GetBucketInventoryConfiguration(GetBucketInventoryConfigurationRequest("vela-test", "i"));
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing GetBucketInventoryConfiguration result fail."},
      {"ListBucketInventoryConfigurations",
       [](auto& c) {
         auto o = c.ListBucketInventoryConfigurations(ListBucketInventoryConfigurationsRequest("vela-test"));
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing ListBucketInventoryConfigurations result fail."},
      {"GetBucketWorm",
       [](auto& c) {
         auto o = c.GetBucketWorm(GetBucketWormRequest("vela-test"));
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing GetBucketWorm result fail."},
      {"GetBucketAcl",
       [](auto& c) {
         auto o = c.GetBucketAcl("vela-test");
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing GetBucketAcl result fail."},
      {"GetBucketCors",
       [](auto& c) {
         auto o = c.GetBucketCors("vela-test");
         return std::make_pair(o.isSuccess(), o.error());
       },
       "Parsing GetBucketCors result fail."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not XML: every reader fails with its own text and no request id.
    transport_->Script({{200, {}, "not xml"}});
    auto [ok, error] = c.call(*client_);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.Code(), "ParseXMLError");
    EXPECT_EQ(error.Message(), c.message);
    // The transport did put an x-yorb-request-id header on this answer, so the empty id shows that
    // a parse failure does not carry it over.
    EXPECT_EQ(error.RequestId(), "");
    // The store's own error passes unchanged.
    transport_->Script({{404, {}, "<Error><Code>NoSuchBucket</Code><Message>gone</Message><RequestId>r404</RequestId>"
                                  "</Error>"}});
    std::tie(ok, error) = c.call(*client_);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.Code(), "NoSuchBucket");
    EXPECT_EQ(error.Message(), "gone");
    // The header of this answer names a different id, of the form "req-" and a number. The id
    // inside the error document takes precedence.
    EXPECT_EQ(error.RequestId(), "r404");
  }
  // An empty payment answer, and one with another root, fail as well.
  for (const char* body : {"", "<Payment/>"}) {
    // The empty body is no document at all, while "<Payment/>" is well-formed with the wrong root.
    // This reader refuses both, unlike the object listing below, which accepts a foreign root.
    transport_->Script({{200, {}, body}});
    EXPECT_EQ(client_->GetBucketPayment(GetBucketPaymentRequest("vela-test")).error().Message(),
              "Parsing GetBucketPayment result fail.");
  }
  // An answer over the bound that XML answers keep does not read.
  transport_->Script({{200, {}, "<ListBucketResult>" + std::string(17u << 20, ' ') + "</ListBucketResult>"}});
  EXPECT_EQ(client_->ListObjects("vela-test").error().Message(), "Parsing ListObject result fail.");
  // A listing whose root is another one reads as an empty success; an
  // error document is the store's failure, whatever the status said.
  transport_->Script({{200, {}, "<Errors/>"}});
  const auto empty = client_->ListObjects("vela-test");
  ASSERT_TRUE(empty.isSuccess());
  EXPECT_TRUE(empty.result().ObjectSummarys().empty());
  // The declaration and the comment stand before the root, so the error has to be recognized by
  // the root element and not by the first bytes of the body.
  transport_->Script({{200, {}, "<?xml version=\"1.0\"?>\n<!-- late -->\n<Error/>"}});
  const auto failed = client_->ListObjects("vela-test");
  ASSERT_FALSE(failed.isSuccess());
  // The error document has no Code, so the code is made from the HTTP status, which was 200 here.
  EXPECT_EQ(failed.error().Code(), "ServerError:200");
  // With no RequestId in the body either, the id comes from the header. Only the prefix is
  // compared, because the number depends on how many requests the loop above has sent.
  EXPECT_EQ(failed.error().RequestId().compare(0, 4, "req-"), 0);  // the exchange's
  // Empties the record so that the next request is numbered req-1 again, which the check below
  // names exactly.
  transport_->Take();

  // A result read whole takes the exchange's request id.
  transport_->Script({{200, {}, "<ListBucketResult><Name>vela-test</Name><Contents><Key>k</Key></Contents>"
                                "</ListBucketResult>"}});
  const auto listed = client_->ListObjects("vela-test");
  ASSERT_TRUE(listed.isSuccess());
  EXPECT_EQ(listed.result().RequestId(), "req-1");
  EXPECT_EQ(listed.result().ObjectSummarys().at(0).Key(), "k");
}

// The requests are numbered through the whole test and taken only at its end. Adding or moving a
// call therefore changes both the expected request ids and the indexes into the record.
TEST_F(BucketClientTest, SettersCreationAndWormReadOnlyWhatTheirFamilyReads) {
  // A setter answered with an XML body succeeds without reading it.
  transport_->Script({{200, {}, "<Anything>at all</Anything>"}, {200, {}, "not xml"}});
  // The second scripted answer, "not xml", is for the lifecycle deletion below. Both calls
  // succeed, so neither parses a successful body.
  const auto set = client_->SetBucketAcl("vela-test", CannedAccessControlList::PublicRead);
  ASSERT_TRUE(set.isSuccess());
  // The body goes unread, yet the result still has the request id, which comes from the header.
  EXPECT_EQ(set.result().RequestId(), "req-1");
  EXPECT_TRUE(client_->DeleteBucketLifecycle("vela-test").isSuccess());

  // Creation reads nothing: the record is empty, whatever the answer says.
  transport_->Script({{200, {}, "<Bucket><Name>vela-test</Name><StorageClass>IA</StorageClass></Bucket>"}});
  const auto created = client_->CreateBucket("vela-new", StorageClass::IA, CannedAccessControlList::Default);
  ASSERT_TRUE(created.isSuccess());
  EXPECT_EQ(created.result().Name(), "");
  EXPECT_EQ(created.result().Location(), "");
  // Both the request and the answer said IA. The result keeps the default of an unfilled record,
  // so it does not tell which class was created.
  EXPECT_EQ(created.result().StorageClass(), StorageClass::Standard);
  transport_->Script({{409, {}, "<Error><Code>BucketAlreadyExists</Code></Error>"}});
  // Only a successful answer is ignored. On a failure the error document is read, and its code
  // reaches the caller.
  EXPECT_EQ(client_->CreateBucket("vela-new", StorageClass::IA).error().Code(), "BucketAlreadyExists");

  // The WORM id comes from the headers alone.
  transport_->Script({{200, {{"X-Yorb-Worm-Id", "w-42"}}, "ignored"}, {200, {}, ""}});
  const auto worm = client_->InitiateBucketWorm(InitiateBucketWormRequest("vela-test", 30));
  ASSERT_TRUE(worm.isSuccess());
  EXPECT_EQ(worm.result().WormId(), "w-42");
  // This is the fifth request of the test, after two setters and two creations.
  EXPECT_EQ(worm.result().RequestId(), "req-5");
  const auto noId = client_->InitiateBucketWorm(InitiateBucketWormRequest("vela-test", 30));
  // An answer without the id header is still a success with an empty id. A caller that needs the
  // id has to test for that itself.
  ASSERT_TRUE(noId.isSuccess());
  EXPECT_EQ(noId.result().WormId(), "");

  const auto sent = transport_->Take();
  // Two setters, two creations and two WORM initiations, in that order; the indexes below rely on
  // it.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].headers.at("x-yorb-acl"), "public-read");
  // The first creation, compared byte for byte including the line breaks. The requested class is
  // in this body, and the ACL would travel as a header.
  EXPECT_EQ(sent[2].body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CreateBucketConfiguration>\n<StorageClass>IA</StorageClass>\n"
            "</CreateBucketConfiguration>");
  // Neither form of creation with the default ACL sends one.
  EXPECT_FALSE(sent[2].headers.count("x-yorb-acl"));
  EXPECT_FALSE(sent[3].headers.count("x-yorb-acl"));
}

// Each short form must send the same kind of request as its request object would. The table
// compares the URL, the exact body and whether a digest goes with it.
TEST_F(BucketClientTest, ShortFormsBuildTheRequestsTheirArgumentsName) {
  // The first two rows separate an omitted prefix from an empty one. Without a prefix the query is
  // empty; with "" the parameter is sent as a bare "?prefix", without an equals sign.
  const struct {
    const char* name;
    Call call;
    std::string target;
    std::string body;
    // Left false, the row asserts that there is no digest. The SetBucketCors row relies on this:
    // it sends a body and still expects no Content-MD5.
    bool md5 = false;  // the body goes with its Content-MD5
  } cases[] = {
      {"ListObjects without prefix", [](auto& c) { return Ok(c.ListObjects("vela-test")); }, "", ""},
      {"ListObjects with an empty prefix", [](auto& c) { return Ok(c.ListObjects("vela-test", "")); }, "?prefix", ""},
      {"ListObjectVersions with prefix", [](auto& c) { return Ok(c.ListObjectVersions("vela-test", "p")); },
       "?prefix=p&versions", ""},
      {"ListObjectVersions without prefix", [](auto& c) { return Ok(c.ListObjectVersions("vela-test")); },
       "?versions", ""},
      {"SetBucketLogging", [](auto& c) { return Ok(c.SetBucketLogging("vela-test", "logs", "p-")); }, "?logging",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BucketLoggingStatus>\n<LoggingEnabled>\n<TargetBucket>logs"
       "</TargetBucket>\n<TargetPrefix>p-</TargetPrefix>\n</LoggingEnabled>\n</BucketLoggingStatus>\n",
       true},
      {"SetBucketWebsite with an error document",
       [](auto& c) { return Ok(c.SetBucketWebsite("vela-test", "index.html", "404.html")); }, "?website",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<WebsiteConfiguration>\n  <IndexDocument>\n    <Suffix>"
       "index.html</Suffix>\n  </IndexDocument>\n  <ErrorDocument>\n    <Key>404.html</Key>\n  </ErrorDocument>\n"
       "</WebsiteConfiguration>\n",
       true},
      {"SetBucketReferer", [](auto& c) { return Ok(c.SetBucketReferer("vela-test", {"r"}, false)); }, "?referer",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RefererConfiguration>\n  <AllowEmptyReferer>false"
       "</AllowEmptyReferer>\n  <RefererList>\n    <Referer>r</Referer>\n  </RefererList>\n"
       "</RefererConfiguration>\n",
       true},
      {"SetBucketCors",
       [](auto& c) {
         // One origin and one method make a rule that passes the client's own check. An empty rule
         // is refused before sending, as the next test shows.
         CORSRule rule;
         rule.addAllowedOrigin("*");
         rule.addAllowedMethod("GET");
         return Ok(c.SetBucketCors("vela-test", {rule}));
       },
       "?cors",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CORSConfiguration>\n  <CORSRule>\n    <AllowedOrigin>*"
       "</AllowedOrigin>\n    <AllowedMethod>GET</AllowedMethod>\n  </CORSRule>\n</CORSConfiguration>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two version listings need their own root to succeed. The other listings read
    // ListBucketResult, and the setters do not read the body, so the same answer serves them.
    const bool versions = std::string(c.name).rfind("ListObjectVersions", 0) == 0;
    transport_->Script({{200, {}, versions ? "<ListVersionsResult/>" : "<ListBucketResult/>"}});
    EXPECT_TRUE(c.call(*client_));
    const auto sent = transport_->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://vela-test.store.vela.test/" + c.target);
    // Indentation and the final newline count here, because the digest is taken over these same
    // bytes.
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].headers.count("Content-MD5"), c.md5 ? 1u : 0u);
    if (c.md5) {
      EXPECT_EQ(sent[0].headers.at("Content-MD5"), ComputeContentMD5(c.body));
    }
  }
}

// Requests that break a rule are refused inside the client, and the empty record proves that
// nothing went out. The rest of the test shows how BucketExists turns refusals, errors and a
// disabled client into a plain false.
TEST_F(BucketClientTest, InvalidRequestsAndExistenceTestsSendNothingTheyNeedNot) {
  const std::pair<const char*, Call> invalid[] = {
      {"bad bucket name", [](auto& c) { return Ok(c.GetBucketInfo("Bad_Name")); }},
      {"bad cors", [](auto& c) { return Ok(c.SetBucketCors("vela-test", {CORSRule()})); }},
      {"negative capacity", [](auto& c) { return Ok(c.SetBucketStorageCapacity("vela-test", -1)); }},
      {"website without index", [](auto& c) { return Ok(c.SetBucketWebsite("vela-test", "")); }},
      {"logging to no bucket", [](auto& c) { return Ok(c.SetBucketLogging("vela-test", "", "")); }},
      {"listing a bad bucket", [](auto& c) { return Ok(c.ListObjects("A")); }},
  };
  for (const auto& [name, call] : invalid) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(*client_));
    EXPECT_TRUE(transport_->Take().empty());
  }
  // The same call as in the table, repeated to check the code and text that the bool hides. The
  // limit excludes -1 itself.
  const auto refused = client_->SetBucketStorageCapacity("vela-test", -1);
  EXPECT_EQ(refused.error().Code(), "ValidateError");
  EXPECT_EQ(refused.error().Message(), "Storage capacity must greater than -1.");

  // A malformed name cannot exist as a bucket, so the answer is false without asking the store.
  EXPECT_FALSE(client_->BucketExists("Bad_Name"));
  EXPECT_TRUE(transport_->Take().empty());
  // One answer for each of the three existence tests below: a readable ACL, a refusal and a
  // missing bucket.
  transport_->Script({{200, {}, "<AccessControlPolicy><AccessControlList><Grant>private</Grant></AccessControlList>"
                                "</AccessControlPolicy>"},
                      {403, {}, "<Error><Code>AccessDenied</Code></Error>"},
                      {404, {}, "<Error><Code>NoSuchBucket</Code></Error>"}});
  EXPECT_TRUE(client_->BucketExists("vela-test"));
  // A 403 gives false just as a 404 does. False therefore means that the ACL could not be read,
  // not necessarily that the bucket is absent.
  EXPECT_FALSE(client_->BucketExists("vela-test"));
  EXPECT_FALSE(client_->BucketExists("vela-gone"));
  const auto sent = transport_->Take();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.method, HttpMethod::Get);
    // Existence is tested by reading the ACL, so it needs the right to do that and costs one GET
    // per call.
    EXPECT_NE(s.url.find("?acl"), std::string::npos);
  }

  client_->DisableRequest();
  const auto disabled = client_->ListBuckets();
  EXPECT_EQ(disabled.error().Code(), "ClientError:100002");
  // While requests are disabled the test fails locally, so even the bucket found above is reported
  // as not existing.
  EXPECT_FALSE(client_->BucketExists("vela-test"));
  client_->EnableRequest();
}

}  // namespace
}  // namespace NimbusCloud::YORB
