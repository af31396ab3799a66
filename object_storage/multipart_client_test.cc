// The multipart operations of the client against a scripted transport: the
// request each one sends, and how it judges the answer.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <sstream>

#include "object_storage/crc64.h"
#include "object_storage/model/model_error.h"
#include "object_storage/sign_utils.h"
#include "object_storage/utils.h"
#include "object_storage/yorb_client.h"

namespace NimbusCloud::YORB {
namespace {

// Drives the client's multipart operations through a transport that records every request and
// replays scripted answers. A test first calls Script(), then the client, and finally compares
// Sent() or the outcome with what it expects. The fixture builds the transport, the configuration
// and the client anew for each test, so recorded requests do not carry over from one test to the
// next. Together the tests cover the URL and signature of each operation, the judging of answers,
// the CRC comparison and the refusal of invalid requests.
struct PartAnswer {
  int32_t status = 200;
  HeaderCollection headers;
  std::string body;
  // Answer with the CRC-64 of the bytes sent, or a wrong one.
  enum { kNoCrc, kRightCrc, kWrongCrc } crc = kNoCrc;
};

// A snapshot taken at sending time. The body is kept as text, so it can be checked after the
// request and its stream are gone.
struct PartSent {
  HttpMethod method;
  std::string url;
  HeaderCollection headers;
  std::string body;
};

class PartTransport : public HttpClient {
 public:
  std::shared_ptr<HttpResponse> makeRequest(const std::shared_ptr<HttpRequest>& request) override {
    // Held for the whole exchange, so that recording a request and taking its answer stay one step
    // when several threads send.
    std::lock_guard<std::mutex> lock(mutex_);
    PartSent sent{request->method(), request->url().toString(), request->Headers(), ""};
    if (IOStreamPtr body = request->Body()) {
      // The stream may still be needed by its owner, so its read position is noted here and
      // restored after the copy. clear() comes before seekg() because seeking does nothing on a
      // stream in a failed state.
      const auto pos = body->tellg();
      sent.body.assign(std::istreambuf_iterator<char>(*body), {});
      body->clear();
      body->seekg(pos);
    }
    // Computed from the bytes that were really read, and used twice below: for the answer's header
    // and as the client's own value.
    const uint64_t crc = CRC64::CalcCRC(0, sent.body.data(), sent.body.size());
    sent_.push_back(sent);
    // Without a script every request gets a default answer: status 200, no headers, no body and no
    // CRC.
    PartAnswer answer = script_.empty() ? PartAnswer() : script_.front();
    // The last answer is never removed, so it serves all later requests too. With answers A and B,
    // three requests get A, B and B.
    if (script_.size() > 1) script_.pop_front();
    auto response = std::make_shared<HttpResponse>(request);
    response->setStatusCode(answer.status);
    for (const auto& [k, v] : answer.headers) response->addHeader(k, v);
    // The wrong value is the right one plus 1, which differs for any CRC; even the largest one
    // wraps to 0.
    if (answer.crc != PartAnswer::kNoCrc)
      response->addHeader("x-yorb-hash-crc64ecma", std::to_string(answer.crc == PartAnswer::kRightCrc ? crc : crc + 1));
    // The transport has to report the CRC of what it sent, or the client would have nothing to
    // compare with the header. A request that does not ask for the check gets no value.
    if (request->checkCrc64()) request->setCrc64Result(crc);
    // A 2xx body goes into a stream made by the request's own factory. Other answers get a
    // separate stream, which keeps error text out of the one meant for content.
    if (answer.status >= 200 && answer.status < 300) {
      IOStreamPtr out = request->ResponseStreamFactory()();
      *out << answer.body;
      response->setBody(out);
    } else {
      response->setBody(std::make_shared<std::stringstream>(answer.body));
    }
    return response;
  }
  // Replaces whatever was left of the earlier script but keeps the recorded requests, so Sent()
  // goes on growing over several scripts.
  void Script(std::deque<PartAnswer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(answers);
  }
  // Returns a copy made under the lock, so the caller can walk through it without holding the
  // mutex.
  std::vector<PartSent> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::deque<PartAnswer> script_;
  std::vector<PartSent> sent_;
};

IOStreamPtr PartBytes(const std::string& text) {
  return std::make_shared<std::stringstream>(text, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
}

class MultipartClientTest : public ::testing::Test {
 protected:
  MultipartClientTest() {
    config_.httpClient = transport_;
    config_.retryStrategy = std::make_shared<DefaultRetryStrategy>(0, 1);
    // Built last, because it takes the finished configuration with the transport and retry
    // strategy already in place.
    client_ = std::make_unique<YorbClient>("store.vela.test", "id", "secret", config_);
  }
  std::shared_ptr<PartTransport> transport_ = std::make_shared<PartTransport>();
  ClientConfiguration config_;
  std::unique_ptr<YorbClient> client_;
};

// The answers are consumed in order, so the script, the calls and the expected rows must be kept
// in the same sequence.
TEST_F(MultipartClientTest, EachOperationSendsItsMethodAndSignedSubResources) {
  transport_->Script({{200, {}, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>"},
                      {200, {{"ETag", "\"P1\""}}},
                      {200, {}, "<CopyPartResult><ETag>\"C2\"</ETag></CopyPartResult>"},
                      {200, {}, "<ListPartsResult><UploadId>U1</UploadId></ListPartsResult>"},
                      {200, {}, "<CompleteMultipartUploadResult><ETag>X</ETag></CompleteMultipartUploadResult>"},
                      {204},
                      {200, {}, "<ListMultipartUploadsResult/>"}});
  // The space in the key matters: it must appear as %20 in the URL but unescaped in the signed
  // resource.
  ASSERT_TRUE(client_->InitiateMultipartUpload(InitiateMultipartUploadRequest("vela-test", "a b")).isSuccess());
  ASSERT_TRUE(client_->UploadPart(UploadPartRequest("vela-test", "a b", 1, "U1", PartBytes("abc"))).isSuccess());
  ASSERT_TRUE(client_->UploadPartCopy(UploadPartCopyRequest("vela-test", "a b", "vela-test", "src", "U1", 2))
                  .isSuccess());
  // These two settings travel in the URL but are not signed; in the expected row the resource
  // holds uploadId alone.
  ListPartsRequest list("vela-test", "a b", "U1");
  list.setMaxParts(2);
  list.setPartNumberMarker(1);
  ASSERT_TRUE(client_->ListParts(list).isSuccess());
  ASSERT_TRUE(client_->CompleteMultipartUpload(
                         CompleteMultipartUploadRequest("vela-test", "a b", {ListedPart(1, "P1"), ListedPart(2, "C2")}, "U1"))
                  .isSuccess());
  ASSERT_TRUE(client_->AbortMultipartUpload(AbortMultipartUploadRequest("vela-test", "a b", "U1")).isSuccess());
  ASSERT_TRUE(client_->ListMultipartUploads(ListMultipartUploadsRequest("vela-test")).isSuccess());

  struct Expect {
    HttpMethod method;
    std::string url;
    std::string resource;  // signed: the sub-resources only
  };
  const std::string host = "https://vela-test.store.vela.test/";
  const Expect expected[] = {
      {HttpMethod::Post, host + "a%20b?uploads", "/vela-test/a b?uploads"},
      {HttpMethod::Put, host + "a%20b?partNumber=1&uploadId=U1", "/vela-test/a b?partNumber=1&uploadId=U1"},
      {HttpMethod::Put, host + "a%20b?partNumber=2&uploadId=U1", "/vela-test/a b?partNumber=2&uploadId=U1"},
      {HttpMethod::Get, host + "a%20b?max-parts=2&part-number-marker=1&uploadId=U1", "/vela-test/a b?uploadId=U1"},
      {HttpMethod::Post, host + "a%20b?uploadId=U1", "/vela-test/a b?uploadId=U1"},
      {HttpMethod::Delete, host + "a%20b?uploadId=U1", "/vela-test/a b?uploadId=U1"},
      {HttpMethod::Get, host + "?uploads", "/vela-test/?uploads"},
  };
  const auto sent = transport_->Sent();
  // Stops the test on a mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(sent.size(), std::size(expected));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].method, expected[i].method);
    EXPECT_EQ(sent[i].url, expected[i].url);
    const HeaderCollection& h = sent[i].headers;
    // An absent header reads as an empty string, which still leaves its blank line in the text to
    // be signed.
    auto header = [&h](const char* name) { return h.count(name) ? h.at(name) : std::string(); };
    // The signed text has the method, MD5, type and date on a line each, then the x-yorb- header
    // if there is one, then the resource. It is rebuilt from the headers that were sent, date
    // included, so the check does not depend on the clock.
    std::string canonical = std::string(HttpMethodToString(sent[i].method)) + "\n" + header("Content-MD5") + "\n" +
                            header("Content-Type") + "\n" + header("Date") + "\n";
    // The part copy is the one request here that is expected to sign such a header.
    if (h.count("x-yorb-copy-source")) canonical += "x-yorb-copy-source:" + header("x-yorb-copy-source") + "\n";
    canonical += expected[i].resource;
    EXPECT_EQ(header("Authorization"), "YORB id:" + HmacSha1Signer().generate(canonical, "secret"));
  }
  // The part goes with an empty type; the completion with its body's MD5.
  EXPECT_EQ(sent[1].headers.at("Content-Type"), "");
  EXPECT_EQ(sent[1].body, "abc");
  EXPECT_EQ(sent[4].headers.at("Content-MD5"), ComputeContentMD5(sent[4].body));
  EXPECT_EQ(sent[4].headers.at("Content-Type"), "application/xml");
  EXPECT_NE(sent[4].body.find("<ETag>C2</ETag>"), std::string::npos);
  EXPECT_EQ(sent[2].headers.at("x-yorb-copy-source"), "/vela-test/src");
}

// A 200 status alone does not make a success: each operation has its own idea of which bodies it
// accepts and its own error code and message for the rest.
TEST_F(MultipartClientTest, AnswersTheOperationsCannotReadFailWithTheirOwnTexts) {
  struct Case {
    const char* name;
    // Each call reduces its outcome to a flag and an error, so operations with different result
    // types fit into one table.
    std::function<std::pair<bool, YorbError>(const YorbClient&)> call;
    std::string body;
    HeaderCollection headers;
    bool success;
    std::string code;
    std::string message;
  };
  const auto initiate = [](const YorbClient& c) {
    auto o = c.InitiateMultipartUpload(InitiateMultipartUploadRequest("vela-test", "k"));
    return std::make_pair(o.isSuccess(), o.error());
  };
  const auto complete = [](const YorbClient& c) {
    auto o = c.CompleteMultipartUpload(CompleteMultipartUploadRequest("vela-test", "k", {ListedPart(1, "E")}, "U"));
    return std::make_pair(o.isSuccess(), o.error());
  };
  const auto parts = [](const YorbClient& c) {
    auto o = c.ListParts(ListPartsRequest("vela-test", "k", "U"));
    return std::make_pair(o.isSuccess(), o.error());
  };
  const auto uploads = [](const YorbClient& c) {
    auto o = c.ListMultipartUploads(ListMultipartUploadsRequest("vela-test"));
    return std::make_pair(o.isSuccess(), o.error());
  };
  const auto copy = [](const YorbClient& c) {
    auto o = c.UploadPartCopy(UploadPartCopyRequest("vela-test", "k", "vela-test", "s", "U", 1));
    return std::make_pair(o.isSuccess(), o.error());
  };
  // The answers do carry a request id, which gives the check for an empty one in the error its
  // meaning.
  const HeaderCollection rid = {{"x-yorb-request-id", "rid-1"}};
  // The operations differ in strictness. Listing parts accepts a foreign root element while
  // listing uploads refuses it, and a part copy succeeds even when its body is not XML. A
  // completion accepts an empty body, or JSON if the content type says so.
  const Case cases[] = {
      {"initiate, not XML", initiate, "nonsense", rid, false, "InitiateMultipartUploadError",
       "Parsing InitiateMultipartUploadResult fail"},
      {"initiate, other root", initiate, "<Other/>", rid, false, "InitiateMultipartUploadError",
       "Parsing InitiateMultipartUploadResult fail"},
      {"complete, neither XML nor callback", complete, "{\"a\":1}", rid, false, "CompleteMultipartUpload", ""},
      {"complete, callback JSON", complete, "{\"a\":1}", {{"Content-Type", "application/json"}}, true, "", ""},
      {"complete, empty", complete, "", rid, true, "", ""},
      {"list parts, not XML", parts, "nonsense", rid, false, "ListParts", "Parse Error"},
      {"list parts, other root", parts, "<Other/>", rid, true, "", ""},
      {"list uploads, other root", uploads, "<Other/>", rid, false, "ListMultipartUploads", "Parse Error"},
      {"part copy, unreadable body", copy, "nonsense", rid, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->Script({{200, c.headers, c.body}});
    const auto [success, error] = c.call(*client_);
    EXPECT_EQ(success, c.success);
    // Successful rows expect an empty code and message, so a stray error next to a success is
    // caught as well.
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(error.Message(), c.message);
    EXPECT_EQ(error.RequestId(), "") << "the operation's own errors carry no request id";
  }
}

TEST_F(MultipartClientTest, ResultsCarryTheAnswersRequestIdAndFields) {
  transport_->Script(
      {{200, {{"x-yorb-request-id", "r1"}},
        "<InitiateMultipartUploadResult><Bucket>vela-test</Bucket><Key>k</Key><UploadId>U1</UploadId>"
        "</InitiateMultipartUploadResult>"},
       {200,
        {{"x-yorb-request-id", "r2"}, {"ETag", "\"X-2\""}, {"x-yorb-hash-crc64ecma", "77"},
         {"Content-Type", "application/json"}},
        "{\"ok\":true}"},
       {204, {{"x-yorb-request-id", "r3"}}}});
  const auto initiated = client_->InitiateMultipartUpload(InitiateMultipartUploadRequest("vela-test", "k"));
  ASSERT_TRUE(initiated.isSuccess());
  EXPECT_EQ(initiated.result().UploadId(), "U1");
  EXPECT_EQ(initiated.result().RequestId(), "r1");
  CompleteMultipartUploadRequest complete("vela-test", "k", {ListedPart(1, "E")}, "U1");
  // Passed on as it is; the test looks for the same text in the x-yorb-callback header.
  complete.setCallback("eyJ1cmwiOiJ4In0=");
  const auto completed = client_->CompleteMultipartUpload(complete);
  ASSERT_TRUE(completed.isSuccess());
  EXPECT_EQ(completed.result().RequestId(), "r2");
  // Both this value and the ETag come from the headers, as the JSON body has neither. The quotes
  // around the ETag are removed.
  EXPECT_EQ(completed.result().CRC64(), 77u);
  EXPECT_EQ(completed.result().ETag(), "X-2");
  ASSERT_NE(completed.result().Content(), nullptr);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*completed.result().Content()), {}), "{\"ok\":true}");
  // back() is the completion only as long as the abort has not been sent, so this line must stay
  // above it.
  EXPECT_EQ(transport_->Sent().back().headers.at("x-yorb-callback"), "eyJ1cmwiOiJ4In0=");
  const auto aborted = client_->AbortMultipartUpload(AbortMultipartUploadRequest("vela-test", "k", "U1"));
  ASSERT_TRUE(aborted.isSuccess());
  EXPECT_EQ(aborted.result().RequestId(), "r3");
}

// A mismatch turns a 200 answer into a client error. A missing header is not a mismatch, and with
// checking off even a wrong value passes.
TEST_F(MultipartClientTest, PartCrcIsComparedWhenTheAnswerCarriesOne) {
  struct Case {
    const char* name;
    decltype(PartAnswer::crc) crc;
    bool check;
    bool success;
  };
  const Case cases[] = {{"right", PartAnswer::kRightCrc, true, true},
                        {"wrong", PartAnswer::kWrongCrc, true, false},
                        {"missing", PartAnswer::kNoCrc, true, true},
                        {"wrong, checking off", PartAnswer::kWrongCrc, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying the fixture's configuration keeps the shared transport, so each row's own client
    // still talks to the script below.
    ClientConfiguration config = config_;
    config.enableCrc64Check = c.check;
    YorbClient client("store.vela.test", "id", "secret", config);
    PartAnswer answer{200, {{"ETag", "\"P\""}, {"x-yorb-request-id", "rid"}}, "", c.crc};
    transport_->Script({answer});
    const auto outcome = client.UploadPart(UploadPartRequest("vela-test", "k", 7, "U", PartBytes("part seven")));
    EXPECT_EQ(outcome.isSuccess(), c.success);
    if (c.success) {
      EXPECT_EQ(outcome.result().ETag(), "P");
      EXPECT_EQ(outcome.result().RequestId(), "rid");
      EXPECT_EQ(outcome.result().Content(), nullptr);
    } else {
      EXPECT_EQ(outcome.error().Code(), "ClientError:100001");
    }
  }
}

TEST_F(MultipartClientTest, InvalidRequestsSendNothing) {
  struct Case {
    const char* name;
    std::function<YorbError(const YorbClient&)> call;
    std::string message;
  };
  // An empty message means that the exact text is not compared; such a row only needs some text to
  // be present.
  const Case cases[] = {
      {"part without a number",
       [](const YorbClient& c) { return c.UploadPart(UploadPartRequest("vela-test", "k", PartBytes("x"))).error(); },
       GetModelErrorMsg(101021)},
      {"empty completion",
       [](const YorbClient& c) {
         return c.CompleteMultipartUpload(CompleteMultipartUploadRequest("vela-test", "k")).error();
       },
       ""},
      {"copy from a bad bucket",
       [](const YorbClient& c) {
         return c.UploadPartCopy(UploadPartCopyRequest("vela-test", "k", "Bad_B", "s", "U", 1)).error();
       },
       ""},
      {"list parts of key ..",
       [](const YorbClient& c) { return c.ListParts(ListPartsRequest("vela-test", "..", "U")).error(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const YorbError error = c.call(*client_);
    EXPECT_EQ(error.Code(), "ValidateError");
    EXPECT_FALSE(error.Message().empty());
    if (!c.message.empty()) {
      EXPECT_EQ(error.Message(), c.message);
    }
  }
  // Checked once after the loop, which is enough because the transport keeps the requests of all
  // rows.
  EXPECT_TRUE(transport_->Sent().empty());
}

}  // namespace
}  // namespace NimbusCloud::YORB
