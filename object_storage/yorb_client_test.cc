// The client core against a scripted transport: what each attempt sends, and
// how answers, failures and retries come back.
#include "object_storage/yorb_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "object_storage/crc64.h"
#include "object_storage/model/model_error.h"
#include "object_storage/sign_utils.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {
namespace {

using Clock = std::chrono::steady_clock;

// One scripted reply. The scripts fill it by position, so the field order is part of how it is
// used: {200, headers, "", "", false, true} sets crc, and {503} leaves the rest at its defaults. A
// default Answer is an empty success.
struct Answer {
  // Holds either an HTTP status or one of the client's transfer codes, such as 200028.
  // ScriptedTransport hands both on unchanged, and values outside 200 to 299 take its error path.
  int32_t status = 200;
  HeaderCollection headers;
  std::string body;
  std::string message;   // for transfer failures
  // The attempt is still recorded and the script still advances, so a test can count a request
  // that got no response.
  bool none = false;     // no response at all
  // The answer's CRC header is made from the bytes moved.
  bool crc = false;
};

// A copy of one attempt, taken while it is being sent, so what the client later does to the
// request does not alter the record. The time is used to measure the waits between attempts.
struct Sent {
  HttpMethod method;
  std::string url;
  HeaderCollection headers;
  std::string body;
  Clock::time_point at;
};

// Records what each attempt would put on the wire and plays the script.
class ScriptedTransport : public HttpClient {
 public:
  // Records the request first, then takes the next answer and builds a response from it. The
  // checksums are calculated here from the real bytes, so the client's comparison runs on true
  // values unless a test scripts a wrong header.
  std::shared_ptr<HttpResponse> makeRequest(const std::shared_ptr<HttpRequest>& request) override {
    // Held for the whole call, so that recording a request and taking its answer form one step for
    // concurrent callers.
    std::lock_guard<std::mutex> lock(mutex_);
    Sent sent{request->method(), request->url().toString(), request->Headers(), "", Clock::now()};
    uint64_t send_crc = 0;
    if (IOStreamPtr body = request->Body()) {
      // The body is read from its current position, not from the start. A stream of ten bytes
      // positioned at 4 is recorded as its last six.
      const auto pos = body->tellg();
      sent.body.assign(std::istreambuf_iterator<char>(*body), {});
      body->clear();
      // Puts the stream back where it was found. A further attempt can then read the same bytes,
      // and the caller sees the position unchanged after the call.
      body->seekg(pos);
      send_crc = CRC64::CalcCRC(0, sent.body.data(), sent.body.size());
    }
    sent_.push_back(sent);
    // An empty script answers every request with a plain 200. The last answer is never removed:
    // {503} alone serves all four attempts of a retried call, while {503}, {503}, {503}, {200}
    // gives 200 from the fourth request on.
    Answer answer = script_.empty() ? Answer() : script_.front();
    if (!script_.empty() && script_.size() > 1) script_.pop_front();
    if (answer.none) return nullptr;
    auto response = std::make_shared<HttpResponse>(request);
    response->setStatusCode(answer.status);
    response->setStatusMsg(answer.message);
    for (const auto& [k, v] : answer.headers) response->addHeader(k, v);
    uint64_t recv_crc = 0;
    // Only a non-empty 2xx body goes through the request's own stream factory, which is where a
    // download's target comes from. Error bodies and transfer failures get a separate string
    // stream, so they never reach that target.
    if (answer.status >= 200 && answer.status < 300 && !answer.body.empty()) {
      IOStreamPtr out = request->ResponseStreamFactory()();
      out->write(answer.body.data(), static_cast<std::streamsize>(answer.body.size()));
      // Pushes buffered bytes on to whatever backs the stream, so a file target holds the full
      // content before the response is returned.
      out->flush();
      response->setBody(out);
      recv_crc = CRC64::CalcCRC(0, answer.body.data(), answer.body.size());
    } else {
      response->setBody(std::make_shared<std::stringstream>(answer.body));
    }
    // Picks the direction whose bytes the checksum covers: the uploaded bytes for Put and Post,
    // the received bytes for the other methods.
    const bool sends = request->method() == HttpMethod::Put || request->method() == HttpMethod::Post;
    // The header carries the checksum as a decimal number. This is the matching case; a test that
    // wants a mismatch leaves crc false and scripts the header itself.
    if (answer.crc) response->addHeader("x-yorb-hash-crc64ecma", std::to_string(sends ? send_crc : recv_crc));
    // This is the calculated side of the client's comparison, and the header is the service's
    // side. It is filled in only when the request asks for the check.
    if (request->checkCrc64()) request->setCrc64Result(sends ? send_crc : recv_crc);
    // Counts both directions. Uploading "abc" with an empty answer gives 3, the number that the
    // checksum failure message is expected to quote.
    request->setTransferredBytes(static_cast<int64_t>(sent.body.size() + answer.body.size()));
    return response;
  }

  // Replaces whatever is left of the previous script but keeps the record of sent requests. A test
  // that counts attempts therefore needs a fresh transport or a known starting count; the others
  // look at the last entry.
  void Script(std::deque<Answer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(answers);
  }
  // Returns a copy made under the lock, so the caller can go through it while further requests are
  // recorded.
  std::vector<Sent> SentRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  // Guards both script_ and sent_.
  std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<Sent> sent_;
};

// Builds the error body that the client parses. The arguments are inserted without escaping, and
// extra goes in as raw elements before the closing tag, which is how ServerTime is added. The
// fixed "rid" and "host" are the values that tests expect back as request id and host.
std::string ErrorDocument(const std::string& code, const std::string& message, const std::string& extra = "") {
  return "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>rid</RequestId><HostId>host</HostId>" + extra + "</Error>";
}

// Seconds since the epoch of an RFC 7231 date ("Thu, 31 Dec 2026 19:26:20 GMT"), -1 when unreadable.
int64_t HttpDateSeconds(const std::string& date) {
  // Zeroed because strptime sets only the fields named in the format, while timegm reads the
  // others too.
  std::tm tm{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops after the last thing it matched, so text left over after "GMT" has to be
  // refused separately.
  if (end == nullptr || *end != '\0') return -1;
  // timegm reads the fields as UTC. mktime would apply the machine's time zone and shift the
  // result.
  return static_cast<int64_t>(timegm(&tm));
}

IOStreamPtr Stream(const std::string& text) {
  return std::make_shared<std::stringstream>(text, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
}

// Every test gets its own fixture, and so an empty script and an empty record. Tests change
// config_ first and call MakeClient afterwards, so that the new client is built with the change.
class YorbClientTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so transport_ already exists although it is
  // declared further down.
  YorbClientTest() { config_.httpClient = transport_; }

  std::unique_ptr<YorbClient> MakeClient(const std::string& endpoint = "store.vela.test",
                                         const std::string& token = "") {
    return std::make_unique<YorbClient>(endpoint, "id", "secret", token, config_);
  }
  // A fast retry policy with the default decisions.
  void FastRetries() { config_.retryStrategy = std::make_shared<DefaultRetryStrategy>(3, 10); }

  // Held here as well as in config_, so a test can script and inspect the same object that its
  // clients send through.
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  ClientConfiguration config_;
};

TEST_F(YorbClientTest, PutIsSignedOverWhatIsSent) {
  auto client = MakeClient("store.vela.test", "tok");
  auto content = Stream("0123456789");
  // Six of the ten bytes remain after this, which gives the expected Content-Length of 6.
  content->seekg(4);
  PutObjectRequest request("bucket", "dir/a b.zip", content);
  // A user header with an empty value is expected to be left out of the request. The next one
  // checks that the name is lowered and the value trimmed for signing: "Who" with " me " is signed
  // as x-yorb-meta-who:me.
  request.MetaData().addUserHeader("Empty", "");
  request.MetaData().addUserHeader("Who", " me ");
  // The trailing true makes the transport return the checksum of the bytes it received, so the
  // upload also passes the comparison.
  transport_->Script({{200, {{"ETag", "\"e1\""}, {"x-yorb-request-id", "r1"}}, "", "", false, true}});
  const auto outcome = client->PutObject(request);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << outcome.error().Message();
  EXPECT_EQ(outcome.result().ETag(), "e1");
  EXPECT_EQ(outcome.result().RequestId(), "r1");
  const auto sent = transport_->SentRequests();
  ASSERT_EQ(sent.size(), 1u);
  const Sent& s = sent[0];
  EXPECT_EQ(s.method, HttpMethod::Put);
  // In the URL the key's slash and space are percent-encoded, while the text signed further down
  // holds the key as given.
  EXPECT_EQ(s.url, "https://bucket.store.vela.test/dir%2Fa%20b.zip");
  // The length and the bytes start at the read position.
  EXPECT_EQ(s.body, "456789");
  EXPECT_EQ(s.headers.at("Content-Length"), "6");
  EXPECT_EQ(s.headers.at("Content-Type"), "application/zip");
  EXPECT_EQ(s.headers.at("User-Agent"), "kumo-sdk-cpp/1.9.2 (Linux)");
  EXPECT_EQ(s.headers.at("x-yorb-security-token"), "tok");
  EXPECT_FALSE(s.headers.count("x-yorb-meta-Empty"));
  EXPECT_EQ(content->tellg(), 4);
  // Rebuilt from the Date header that was actually sent, because the date is part of the signed
  // text. The x-yorb- headers stand in sorted order, one per line, followed by the bucket and the
  // key.
  const std::string canonical = "PUT\n\napplication/zip\n" + s.headers.at("Date") +
                                "\nx-yorb-meta-who:me\nx-yorb-security-token:tok\n/bucket/dir/a b.zip";
  EXPECT_EQ(s.headers.at("Authorization"), "YORB id:" + HmacSha1Signer().generate(canonical, "secret"));
  // The clock is read after the request was made, so the header may show the second before; both
  // values are accepted.
  const int64_t date = static_cast<int64_t>(std::time(nullptr));
  EXPECT_TRUE(s.headers.at("Date") == FormatRfc1123Time(date) || s.headers.at("Date") == FormatRfc1123Time(date - 1));
}

TEST_F(YorbClientTest, AddressingAndLengthsByMethod) {
  struct Case {
    std::string endpoint;
    bool path_style, custom_domain;
    std::string url;
  };
  // By default the bucket becomes a host prefix and the scheme is https. Path style moves the
  // bucket into the path and a custom domain leaves it out. A numeric address gets path style even
  // with both flags off, since a bucket name cannot be put in front of it. The last row shows that
  // the host is lowered while scheme and port are kept.
  const Case cases[] = {
      {"store.vela.test", false, false, "https://bucket.store.vela.test/k"},
      {"store.vela.test", true, false, "https://store.vela.test/bucket/k"},
      {"store.vela.test", false, true, "https://store.vela.test/k"},
      {"https://10.0.0.1:8443", false, false, "https://10.0.0.1:8443/bucket/k"},
      {"http://Store.Vela.Test:8080", false, false, "http://bucket.store.vela.test:8080/k"},
  };
  for (const Case& c : cases) {
    config_.usePathStyle = c.path_style;
    config_.useCustomDomain = c.custom_domain;
    auto client = MakeClient(c.endpoint);
    transport_->Script({{200}});
    ASSERT_TRUE(client->GetObject("bucket", "k").isSuccess());
    EXPECT_EQ(transport_->SentRequests().back().url, c.url) << c.endpoint;
  }
  // A new configuration has lost the scripted transport, so it must be set again before the next
  // MakeClient.
  config_ = ClientConfiguration();
  config_.httpClient = transport_;
  auto client = MakeClient();
  client->GetObject("bucket", "k");
  // Get announces a length of 0, while Head and Delete send no Content-Length at all. These calls
  // are answered by the {200} left over from the loop.
  EXPECT_EQ(transport_->SentRequests().back().headers.at("Content-Length"), "0");
  client->HeadObject("bucket", "k");
  EXPECT_FALSE(transport_->SentRequests().back().headers.count("Content-Length"));
  client->DeleteObject("bucket", "k");
  EXPECT_FALSE(transport_->SentRequests().back().headers.count("Content-Length"));
  client->GetObjectMeta("bucket", "k");
  EXPECT_EQ(transport_->SentRequests().back().url, "https://bucket.store.vela.test/k?objectMeta");
  DeleteObjectsRequest multi("bucket");
  multi.addKey("a");
  client->DeleteObjects(multi);
  const Sent m = transport_->SentRequests().back();
  EXPECT_EQ(m.url, "https://bucket.store.vela.test/?delete");
  // The digest is recomputed from the recorded body, which ties the header to the exact bytes
  // sent.
  EXPECT_EQ(m.headers.at("Content-MD5"), ComputeContentMD5(m.body));
}

TEST_F(YorbClientTest, OwnDateKeptAndServiceDateCopied) {
  auto client = MakeClient();
  PutObjectRequest own("bucket", "k", Stream("x"));
  // A Date set by the caller is sent as it is. In the second half x-yorb-date is given instead,
  // and its value is expected in Date as well.
  own.MetaData().addHeader("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
  client->PutObject(own);
  EXPECT_EQ(transport_->SentRequests().back().headers.at("Date"), "Mon, 01 Jan 2024 00:00:00 GMT");
  PutObjectRequest service("bucket", "k", Stream("x"));
  service.MetaData().addHeader("x-yorb-date", "Tue, 02 Jan 2024 00:00:00 GMT");
  client->PutObject(service);
  EXPECT_EQ(transport_->SentRequests().back().headers.at("Date"), "Tue, 02 Jan 2024 00:00:00 GMT");
}

// Uses the default policy rather than FastRetries, so the waits are real and the test takes at
// least 2.1 seconds.
TEST_F(YorbClientTest, RetriesWithDoublingWaits) {
  auto client = MakeClient();
  transport_->Script({{503}, {503}, {503}, {200}});
  const auto outcome = client->PutObject("bucket", "k", Stream("abc"));
  ASSERT_TRUE(outcome.isSuccess());
  const auto sent = transport_->SentRequests();
  ASSERT_EQ(sent.size(), 4u);
  const long expected[] = {300, 600, 1200};
  for (int i = 0; i < 3; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(sent[i + 1].at - sent[i].at).count();
    EXPECT_GE(gap, expected[i]);
    // The allowance of 250 ms covers scheduling delays and still stays below the next step: 300 +
    // 250 is less than 600, and 600 + 250 is less than 1200. A wait doubled once too often would
    // be noticed.
    EXPECT_LT(gap, expected[i] + 250);
    // Every attempt is built again: the same bytes, a fresh signature.
    EXPECT_EQ(sent[i + 1].body, "abc");
  }
}

TEST_F(YorbClientTest, FailuresBecomeErrors) {
  FastRetries();
  // Each script has a single answer, which repeats for every attempt. The expected code is
  // compared as a prefix, and an empty message means that the message is not compared.
  struct Case {
    const char* name;
    std::deque<Answer> script;
    size_t attempts;
    std::string code, message, request_id;
  };
  // With three retries allowed, a retried failure shows four attempts and any other shows one. The
  // request id comes from the error document when that can be parsed; in the "not xml" row it
  // comes from the response header instead.
  const Case cases[] = {
      {"server error after four attempts",
       {{503, {}, ErrorDocument("ServiceUnavailable", "busy")}},
       4,
       "ServiceUnavailable",
       "busy",
       "rid"},
      {"404 not retried", {{404, {}, ErrorDocument("NoSuchKey", "gone")}}, 1, "NoSuchKey", "gone", "rid"},
      {"599 not retried", {{599, {}, ""}}, 1, "ServerError:599", "", ""},
      {"timeout retried",
       {{200028, {}, "", "Timeout was reached.Operation too slow"}},
       4,
       "ClientError:200028",
       "Timeout was reached.Operation too slow",
       ""},
      {"host not found not retried", {{200006, {}, "", "Couldn't resolve host name."}}, 1, "ClientError:200006",
       "Couldn't resolve host name.", ""},
      {"not xml", {{500, {{"x-yorb-request-id", "hdr"}}, "oops"}}, 4, "ParseXMLError:", "", "hdr"},
      {"other root", {{400, {}, "<Other/>"}}, 1, "ParseXMLError",
       "Xml format invalid, root node name is not Error. the content is:\n<Other/>", ""},
      {"no response", {{0, {}, "", "", true}}, 1, "NullptrError", "HttpResponse is nullptr, should not be here.", ""},
  };
  for (const Case& c : cases) {
    // A fresh transport for each row, so that the number of recorded requests is the number of
    // attempts of this call.
    auto transport = std::make_shared<ScriptedTransport>();
    config_.httpClient = transport;
    auto client = MakeClient();
    transport->Script(c.script);
    const auto outcome = client->HeadObject("bucket", "k");
    ASSERT_FALSE(outcome.isSuccess()) << c.name;
    EXPECT_EQ(transport->SentRequests().size(), c.attempts) << c.name;
    // Cutting the actual code to the expected length lets "ParseXMLError:" match whatever detail
    // follows it.
    EXPECT_EQ(outcome.error().Code().substr(0, c.code.size()), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error().Message(), c.message) << c.name;
    }
    EXPECT_EQ(outcome.error().RequestId(), c.request_id) << c.name;
  }
  // The loop's own record keeps the status code.
  auto transport = std::make_shared<ScriptedTransport>();
  config_.httpClient = transport;
  // Uses the implementation class directly, to see the result of AttemptRequest before ParseError
  // has worked on it. The raw error has the status in its code and the whole body as its message;
  // ParseError then takes the fields, such as the host, out of that body.
  YorbClientImpl impl("store.vela.test", std::make_shared<SimpleCredentialsProvider>("id", "s"), config_);
  transport->Script({{503, {}, ErrorDocument("ServiceUnavailable", "busy")}});
  const auto raw = impl.AttemptRequest("store.vela.test", HeadObjectRequest("bucket", "k"), HttpMethod::Head);
  EXPECT_EQ(raw.error().code, "ServerError:503");
  EXPECT_EQ(raw.error().message, ErrorDocument("ServiceUnavailable", "busy"));
  const YorbError parsed = impl.ParseError(raw.error());
  EXPECT_EQ(parsed.Host(), "host");
}

TEST_F(YorbClientTest, NoRetryStrategyMeansOneAttempt) {
  // A null strategy is a valid setting and means that the first failure is final.
  config_.retryStrategy.reset();
  auto client = MakeClient();
  transport_->Script({{503}});
  EXPECT_FALSE(client->HeadObject("bucket", "k").isSuccess());
  EXPECT_EQ(transport_->SentRequests().size(), 1u);
}

TEST_F(YorbClientTest, DefaultRetryDecisions) {
  DefaultRetryStrategy strategy;
  // Sets only the status and the message, the two inputs that these decisions are tested on.
  auto error = [](int64_t status, const std::string& message = "") {
    RetryError e;
    e.status = status;
    e.message = message;
    return e;
  };
  // The second argument counts the retries already made. 0, 1 and 2 allow another one and 3 does
  // not, which makes four attempts in all.
  for (long retries : {0L, 1L, 2L}) EXPECT_TRUE(strategy.shouldRetry(error(503), retries));
  EXPECT_FALSE(strategy.shouldRetry(error(503), 3));
  // Server errors are retried from 500 to 598, with 599 just outside. Of the transfer codes only
  // some are: the timeout 200028 is, the unresolved host 200006 is not. 100001, a checksum
  // mismatch, and 100002, a disabled client, are the client's own verdicts and end the call.
  const std::pair<int64_t, bool> statuses[] = {{500, true},    {598, true},    {599, false},   {404, false},
                                               {200, false},   {302, false},   {200007, true}, {200018, true},
                                               {200023, true}, {200028, true}, {200052, true}, {200055, true},
                                               {200056, true}, {200065, true}, {200006, false}, {200042, false},
                                               {100001, false}, {100002, false}};
  for (const auto& [status, retried] : statuses) EXPECT_EQ(strategy.shouldRetry(error(status), 0), retried) << status;
  // A 403 is normally final. A skewed clock is the exception, because the next attempt can carry a
  // corrected date, and it is recognised by the code's text inside the message.
  EXPECT_TRUE(strategy.shouldRetry(error(403, "<Code>RequestTimeTooSkewed</Code>"), 0));
  EXPECT_FALSE(strategy.shouldRetry(error(403, "AccessDenied"), 0));
  // The wait is 300 ms doubled once for each retry already made: 300, 600, 1200.
  EXPECT_EQ(strategy.calcDelayTimeMs(error(503), 0), 300);
  EXPECT_EQ(strategy.calcDelayTimeMs(error(503), 1), 600);
  EXPECT_EQ(strategy.calcDelayTimeMs(error(503), 2), 1200);
  ClientConfiguration a;
  ClientConfiguration b = a;
  // Compares the pointers, so a copied configuration shares the strategy object with the original.
  EXPECT_EQ(a.retryStrategy, b.retryStrategy);
  EXPECT_EQ(a.maxConnections, 16u);
  EXPECT_EQ(a.requestTimeoutMs, 10000);
  EXPECT_EQ(a.connectTimeoutMs, 5000);
  EXPECT_TRUE(a.verifySsl && a.enableCrc64Check && a.adjustClockSkew && a.strictObjectKeyCheck);
  EXPECT_FALSE(a.useCustomDomain || a.usePathStyle);
}

TEST_F(YorbClientTest, ClockSkewCorrectsTheNextDate) {
  for (bool adjust : {true, false}) {
    auto transport = std::make_shared<ScriptedTransport>();
    config_.httpClient = transport;
    config_.adjustClockSkew = adjust;
    FastRetries();
    YorbClientImpl impl("store.vela.test", std::make_shared<SimpleCredentialsProvider>("id", "s"), config_);
    // The first answer reports the server's time and the second succeeds. Both runs must send two
    // requests; they differ only in the date of the second one.
    transport->Script({{403, {}, ErrorDocument("RequestTimeTooSkewed", "skewed",
                                               "<ServerTime>2030-01-01T00:00:00.000Z</ServerTime>")},
                       {200}});
    ASSERT_TRUE(impl.HeadObject(HeadObjectRequest("bucket", "k")).isSuccess());
    const auto sent = transport->SentRequests();
    ASSERT_EQ(sent.size(), 2u);
    if (adjust) {
      // 1893456000 is 2030-01-01T00:00:00Z, the scripted server time. The offset is the server's
      // time minus the local time, and the tolerance of 2 covers the clock moving on between the
      // client's reading and this one.
      const int64_t expected = 1893456000 - static_cast<int64_t>(std::time(nullptr));
      EXPECT_NEAR(static_cast<double>(impl.requestDateOffset()), static_cast<double>(expected), 2.0);
      // The first 16 characters end with the year. The time of day is left out because it depends
      // on how many seconds have passed.
      EXPECT_EQ(sent[1].headers.at("Date").substr(0, 16), "Tue, 01 Jan 2030");
    } else {
      EXPECT_EQ(impl.requestDateOffset(), 0);
      // Unshifted: the retry's date is the clock's, a second later at most
      // when the two requests straddle a second's boundary.
      const int64_t first = HttpDateSeconds(sent[0].headers.at("Date"));
      const int64_t second = HttpDateSeconds(sent[1].headers.at("Date"));
      // Needed because two unreadable dates would both be -1 and would pass the two comparisons
      // below.
      EXPECT_GT(first, 0) << sent[0].headers.at("Date");
      EXPECT_GE(second, first);
      EXPECT_LE(second - first, 1) << sent[0].headers.at("Date") << " then " << sent[1].headers.at("Date");
    }
  }
  // Text that is not XML and a document without ServerTime both give an empty string.
  EXPECT_EQ(Client::parseServerTime("not xml"), "");
  EXPECT_EQ(Client::parseServerTime("<Error><Code>x</Code></Error>"), "");
}

TEST_F(YorbClientTest, DisabledClientFailsAtOnceAndWaitsEnd) {
  auto client = MakeClient();
  // A disabled client fails the call before the transport is reached, which the empty record below
  // confirms.
  client->DisableRequest();
  const auto outcome = client->PutObject("bucket", "k", Stream("x"));
  EXPECT_EQ(outcome.error().Code(), "ClientError:100002");
  EXPECT_EQ(outcome.error().Message(), "Disable all requests by upper.");
  EXPECT_TRUE(transport_->SentRequests().empty());
  client->EnableRequest();
  // The waits are 300, 600 and 1200 ms, so the third request goes out at about 900 ms and the
  // fourth would follow at about 2100 ms. Disabling at 1100 ms falls inside the last wait.
  transport_->Script({{503}, {503}, {503}, {200}});
  std::thread disabler([&] {
    // During the third wait (1200 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    client->DisableRequest();
  });
  const auto start = Clock::now();
  const auto cut = client->PutObject("bucket", "k", Stream("x"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  disabler.join();
  EXPECT_EQ(cut.error().Code(), "ClientError:100002");
  EXPECT_EQ(transport_->SentRequests().size(), 3u);
  // Sitting out the third wait would take at least 2100 ms, so staying under 1500 shows that
  // disabling woke the waiting call.
  EXPECT_LT(took, 1500);
  client->EnableRequest();
  // Three answers were used up, so the remaining 200 serves this call and shows that the client
  // works again once enabled.
  EXPECT_TRUE(client->PutObject("bucket", "k", Stream("x")).isSuccess());
}

TEST_F(YorbClientTest, Crc64AndCallbackJudgement) {
  auto client = MakeClient();
  // A checksum of 1 does not match "abc", and crc stays false so the transport adds no correct
  // header beside it.
  HeaderCollection wrong{{"x-yorb-hash-crc64ecma", "1"}, {"x-yorb-request-id", "r9"}};
  transport_->Script({{200, wrong}});
  auto put = client->PutObject("bucket", "k", Stream("abc"));
  EXPECT_EQ(put.error().Code(), "ClientError:100001");
  const uint64_t crc = CRC64::CalcCRC(0, "abc", 3);
  EXPECT_EQ(put.error().Message(), "Crc64 validation failed. Expected hash:1 not equal to calculated hash:" +
                                       std::to_string(crc) + ". Transferd bytes:3. RequestId:r9");
  // A ranged read is not compared; a missing header is not a failure.
  GetObjectRequest ranged("bucket", "k");
  // The same wrong header is sent with this read, so its success shows that the comparison is
  // skipped for a range.
  ranged.setRange(0, 1);
  transport_->Script({{200, wrong, "ab"}});
  EXPECT_TRUE(client->GetObject(ranged).isSuccess());
  transport_->Script({{200, {}, "ab"}});
  const auto got = client->GetObject("bucket", "k");
  ASSERT_TRUE(got.isSuccess());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*got.result().Content()), {}), "ab");
  // Comparison off in the configuration.
  config_.enableCrc64Check = false;
  auto unchecked = MakeClient();
  transport_->Script({{200, wrong}});
  EXPECT_TRUE(unchecked->PutObject("bucket", "k", Stream("abc")).isSuccess());

  // A 203 is an ordinary success for a put without a callback. The same answer to a put with one
  // is a failure, and its body is parsed as an error document. Being a 2xx answer, that body
  // arrives through the request's own response stream.
  transport_->Script({{203, {}, ErrorDocument("CallbackFailed", "no")}});
  EXPECT_TRUE(client->PutObject("bucket", "k", Stream("abc")).isSuccess());
  PutObjectRequest with_callback("bucket", "k", Stream("abc"));
  with_callback.setCallback("eyJ1cmwiOiJ4In0=");
  transport_->Script({{203, {}, ErrorDocument("CallbackFailed", "no")}});
  const auto failed = client->PutObject(with_callback);
  EXPECT_EQ(failed.error().Code(), "CallbackFailed");
  EXPECT_EQ(transport_->SentRequests().back().headers.at("x-yorb-callback"), "eyJ1cmwiOiJ4In0=");
}

TEST_F(YorbClientTest, BadInputIsRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string token;
    // Each row brings its own call, so that the various ways of passing bad input share one loop
    // and the same two checks.
    std::function<PutObjectOutcome(YorbClient&)> call;
    std::string message;
  };
  const std::string bucket_text = GetModelErrorMsg(101001);
  const std::string key_text = GetModelErrorMsg(101002);
  // Returns a closure that holds its own copies of the two strings. It runs only in the loop at
  // the end, when the loop variables it was made from no longer exist.
  const auto put = [](std::string bucket, std::string key) {
    return [bucket, key](YorbClient& c) { return c.PutObject(bucket, key, Stream("x")); };
  };
  std::vector<Case> cases;
  // The rows cover the length limits (two characters and 64 are refused, as is an empty name),
  // capitals, a hyphen at either end and an underscore.
  for (const std::string& b : std::vector<std::string>{"ab", "Abc", "-abc", "abc-", "a_bc", std::string(64, 'a'), std::string()})
    cases.push_back({"bucket", "store.vela.test", "", put(b, "k"), bucket_text});
  // Refused are an empty key, a leading slash or backslash, the path names "." and "..", and a key
  // of 1024 characters.
  for (const std::string& k : std::vector<std::string>{"", "/a", "\\a", ".", "..", std::string(1024, 'k')})
    cases.push_back({"key", "store.vela.test", "", put("bucket", k), key_text});
  cases.push_back({"CR/LF in metadata", "store.vela.test", "",
                   [](YorbClient& c) {
                     ObjectMetaData meta;
                     // Written out as it stands, the line break would end this header and begin
                     // another one, so the call must fail before anything is sent.
                     meta.addUserHeader("a", "v\r\nx-yorb-evil: 1");
                     return c.PutObject("bucket", "k", Stream("x"), meta);
                   },
                   GetModelErrorMsg(101000)});
  cases.push_back({"LF in a header name", "store.vela.test", "",
                   [](YorbClient& c) {
                     ObjectMetaData meta;
                     meta.addHeader("a\nb", "v");
                     return c.PutObject("bucket", "k", Stream("x"), meta);
                   },
                   GetModelErrorMsg(101000)});
  // Covers schemes other than http and https, a space in the host, and an empty endpoint. The
  // client can still be constructed with these; the error comes from the call.
  for (const std::string& e : std::vector<std::string>{"file:///tmp", "ftp://store.vela.test", "https://a b.test", ""})
    cases.push_back({"endpoint", e, "", put("bucket", "k"), "The endpoint is invalid."});
  cases.push_back({"token in clear", "http://store.vela.test", "tok", put("bucket", "k"),
                   "The security token is not sent over plain http."});
  cases.push_back({"fail state", "store.vela.test", "",
                   [](YorbClient& c) {
                     auto s = Stream("x");
                     // A stream already in a failed state gives the same message as a file that
                     // cannot be opened, tested further down.
                     s->setstate(std::ios_base::failbit);
                     return c.PutObject("bucket", "k", s);
                   },
                   GetModelErrorMsg(101017)});
  cases.push_back({"length unknown", "store.vela.test", "",
                   [](YorbClient& c) {
                     // A stream that cannot tell its position: no length to announce.
                     struct Unseekable : std::streambuf {
                       char c = 'x';
                       // Offers one readable byte but overrides no seek function. The base class
                       // then reports failure for every position, so tellg returns -1.
                       Unseekable() { setg(&c, &c, &c + 1); }
                     };
                     // Static because the iostream keeps only a pointer to the buffer, which must
                     // therefore outlive the stream.
                     static Unseekable buffer;
                     return c.PutObject("bucket", "k", std::make_shared<std::iostream>(&buffer));
                   },
                   GetModelErrorMsg(101018)});
  cases.push_back({"missing file", "store.vela.test", "",
                   [](YorbClient& c) { return c.PutObject("bucket", "k", std::string("/nonexistent/yorb/file")); },
                   GetModelErrorMsg(101017)});
  for (const Case& c : cases) {
    auto client = MakeClient(c.endpoint, c.token);
    const auto outcome = c.call(*client);
    EXPECT_EQ(outcome.error().Code(), "ValidateError") << c.name;
    EXPECT_EQ(outcome.error().Message(), c.message) << c.name;
  }
  // Conditions of a read are checked the same way.
  auto client = MakeClient();
  GetObjectRequest conditional("bucket", "k");
  conditional.addMatchingETagConstraint("a\r\nb");
  EXPECT_EQ(client->GetObject(conditional).error().Message(), GetModelErrorMsg(101000));
  // The token is found in the query of a ready-made URL too, so that form is held to the same rule
  // as the client's own token.
  EXPECT_EQ(client->GetObjectByUrl("http://h/k?security-token=t&Signature=s").error().Message(),
            "The security token is not sent over plain http.");
  // The record is never cleared, so this one check covers every row above as well as the two
  // reads.
  EXPECT_TRUE(transport_->SentRequests().empty());
}

TEST_F(YorbClientTest, UrlOperationsSkipSigning) {
  // An unusable endpoint shows that the URL operations take their address from the URL alone.
  auto client = MakeClient("bad endpoint");
  transport_->Script({{200, {{"ETag", "\"u\""}}, "body"}});
  const auto got = client->GetObjectByUrl("https://bucket.store.vela.test/k?Expires=1&Signature=x");
  ASSERT_TRUE(got.isSuccess());
  // The URL is not taken apart, so the result names no bucket.
  EXPECT_EQ(got.result().Bucket(), "");
  const Sent s = transport_->SentRequests().back();
  EXPECT_EQ(s.url, "https://bucket.store.vela.test/k?Expires=1&Signature=x");
  EXPECT_FALSE(s.headers.count("Authorization"));
  // The header is present but empty, as nothing is signed and no date is needed for it.
  EXPECT_EQ(s.headers.at("Date"), "");
  transport_->Script({{200, {{"ETag", "\"p\""}}}});
  const auto put = client->PutObjectByUrl("https://bucket.store.vela.test/k?Signature=y", Stream("up"));
  ASSERT_TRUE(put.isSuccess());
  EXPECT_EQ(put.result().ETag(), "p");
  EXPECT_EQ(transport_->SentRequests().back().body, "up");
}

TEST_F(YorbClientTest, PresignedUrls) {
  auto client = MakeClient("store.vela.test", "tok");
  GeneratePresignedUrlRequest request("bucket", "a/b.txt", HttpMethod::Put);
  // A fixed expiry makes the signature reproducible, so the whole URL can be compared.
  request.setExpires(1700000000);
  request.setContentType("text/plain");
  request.UserMetaData()["who"] = "me";
  request.UserMetaData()["empty"] = "";
  const auto url = client->GeneratePresignedUrl(request);
  ASSERT_TRUE(url.isSuccess()) << url.error().Message();
  // The expiry stands where a signed request has its date. The token is signed as part of the
  // resource's query rather than as a header line, and the empty user header is dropped here too.
  const std::string canonical =
      "PUT\n\ntext/plain\n1700000000\nx-yorb-meta-who:me\n/bucket/a/b.txt?security-token=tok";
  const std::string signature = HmacSha1Signer().generate(canonical, "secret");
  EXPECT_EQ(url.result(), "https://bucket.store.vela.test/a%2Fb.txt?Expires=1700000000&Signature=" +
                              UrlEncode(signature) + "&YORBAccessKeyId=id&security-token=tok");
  // The same request is used again. Only the slash between the path parts changes, from %2F to a
  // plain "/".
  request.setUnencodedSlash(true);
  EXPECT_EQ(Url(client->GeneratePresignedUrl(request).result()).path(), "/a/b.txt");

  const std::string invalid = "The Bucket or Key is invalid.";
  for (const auto& [bucket, key] : std::vector<std::pair<std::string, std::string>>{
           {"Bad", "k"}, {"b", "k"}, {std::string(64, 'b'), "k"}, {"bucket", ""}, {"bucket", "\\k"}, {"bucket", "?k"}})
    EXPECT_EQ(client->GeneratePresignedUrl(bucket, key).error().Message(), invalid) << bucket << " " << key;
  // With plain slashes, ".." becomes a path segment of its own, and a/../b could be folded into b,
  // which is another key.
  GeneratePresignedUrlRequest dots("bucket", "a/../b");
  dots.setUnencodedSlash(true);
  EXPECT_EQ(client->GeneratePresignedUrl(dots).error().Message(), invalid);
  EXPECT_EQ(MakeClient("http://store.vela.test", "tok")->GeneratePresignedUrl("bucket", "k").error().Message(),
            "The security token is not sent over plain http.");
  // Without the strict check, the key "?k" refused above is accepted.
  config_.strictObjectKeyCheck = false;
  EXPECT_TRUE(MakeClient()->GeneratePresignedUrl("bucket", "?k").isSuccess());
  // The expiry is fixed when the request is made.
  const auto first = Url(MakeClient()->GeneratePresignedUrl("bucket", "k").result()).query();
  // A URL made without an explicit expiry is valid for 900 seconds from now.
  EXPECT_NE(first.find("Expires=" + std::to_string(std::time(nullptr) + 900)), std::string::npos);
  EXPECT_TRUE(transport_->SentRequests().empty());
}

TEST_F(YorbClientTest, RtmpUrls) {
  auto client = MakeClient("https://store.vela.test", "tok");
  const auto url = client->GenerateRTMPSignedUrl(GenerateRTMPSignedUrlRequest("bucket", "c", "p.m3u8", 1700000000));
  ASSERT_TRUE(url.isSuccess());
  // The signed text starts with the expiry, then has one name:value line per parameter in sorted
  // order, then the bucket and channel. The /live prefix is only in the URL and is not signed.
  const std::string canonical = "1700000000\nplaylistName:p.m3u8\nsecurity-token:tok\n/bucket/c";
  EXPECT_EQ(url.result(), "rtmp://bucket.store.vela.test/live/c?Expires=1700000000&Signature=" +
                              UrlEncode(HmacSha1Signer().generate(canonical, "secret")) +
                              "&YORBAccessKeyId=id&playlistName=p.m3u8&security-token=tok");
  // In path style the bucket follows /live instead of prefixing the host. The comparison stops
  // after 37 characters, at the "?", because the signature comes after it.
  config_.usePathStyle = true;
  EXPECT_EQ(MakeClient()->GenerateRTMPSignedUrl(GenerateRTMPSignedUrlRequest("bucket", "c", "p.m3u8", 1))
                .result()
                .substr(0, 37),
            "rtmp://store.vela.test/live/bucket/c?");
  const std::string invalid = "The Bucket or ChannelName or PlayListName or Expires is invalid.";
  // The same message covers every refusal: an expiry of 0, an empty channel, a channel with a
  // slash, and a playlist name that does not end in .m3u8.
  EXPECT_EQ(client->GenerateRTMPSignedUrl(GenerateRTMPSignedUrlRequest("bucket", "c", "p.m3u8", 0)).error().Message(),
            invalid);
  EXPECT_EQ(client->GenerateRTMPSignedUrl(GenerateRTMPSignedUrlRequest("bucket", "", "p.m3u8", 1)).error().Message(),
            invalid);
  EXPECT_EQ(client->GenerateRTMPSignedUrl(GenerateRTMPSignedUrlRequest("bucket", "a/b", "p.m3u8", 1)).error().Message(),
            invalid);
  EXPECT_EQ(client->GenerateRTMPSignedUrl(GenerateRTMPSignedUrlRequest("bucket", "c", "p.m3u", 1)).error().Message(),
            invalid);
}

TEST_F(YorbClientTest, FacadeFormsAndExistence) {
  auto client = MakeClient();
  transport_->Script({{404, {}, ErrorDocument("NoSuchKey", "gone")}});
  EXPECT_FALSE(client->ObjectExists("bucket", "k"));
  EXPECT_EQ(transport_->SentRequests().back().method, HttpMethod::Head);
  transport_->Script({{200, {{"Content-Length", "3"}, {"x-yorb-meta-a", "1"}}}});
  EXPECT_TRUE(client->ObjectExists("bucket", "k"));
  const auto meta = client->HeadObject("bucket", "k");
  EXPECT_EQ(meta.result().ContentLength(), 3);
  EXPECT_EQ(meta.result().UserMetaData().at("a"), "1");
  // The script would still answer 200, but the bucket name is refused first. A false result can
  // therefore mean a failed call and not only a missing object.
  EXPECT_FALSE(client->ObjectExists("Bad", "k"));

  transport_->Script({{200, {}, "<CopyObjectResult><ETag>\"c\"</ETag></CopyObjectResult>"}});
  // Metadata is replaced by copying the object onto itself with the REPLACE directive. The key is
  // percent-encoded in the copy source, so "a b" appears as a%20b.
  const auto replaced = client->ReplaceObjectMeta("bucket", "a b", ObjectMetaData());
  EXPECT_EQ(replaced.result().ETag(), "c");
  const Sent copy = transport_->SentRequests().back();
  EXPECT_EQ(copy.method, HttpMethod::Put);
  EXPECT_EQ(copy.headers.at("x-yorb-copy-source"), "/bucket/a%20b");
  EXPECT_EQ(copy.headers.at("x-yorb-metadata-directive"), "REPLACE");

  transport_->Script({{200, {}, "not xml"}});
  // A 200 whose body cannot be parsed is still a failure. No request id header was scripted, so
  // the error's id is empty.
  const auto multi = client->DeleteObjects("bucket", DeletedKeyList{"a"});
  EXPECT_EQ(multi.error().Code(), "ParseXMLError");
  EXPECT_EQ(multi.error().Message(), "Parsing DeleteObjects result fail.");
  EXPECT_EQ(multi.error().RequestId(), "");

  // The next position decides here: an answer with a checksum but no position is an error, while
  // the one below has a position but no checksum and succeeds.
  transport_->Script({{200, {{"x-yorb-hash-crc64ecma", "5"}}}});
  const auto append = client->AppendObject(AppendObjectRequest("bucket", "k", Stream("x")));
  EXPECT_EQ(append.error().Code(), "ParseXMLError");
  EXPECT_EQ(append.error().Message(), "no position or no crc64");
  transport_->Script({{200, {{"x-yorb-next-append-position", "1"}}}});
  EXPECT_EQ(client->AppendObject(AppendObjectRequest("bucket", "k", Stream("x"))).result().NextAppendPosition(), 1u);
  EXPECT_EQ(transport_->SentRequests().back().url, "https://bucket.store.vela.test/k?append&position=0");
}

TEST_F(YorbClientTest, DownloadToFileReplacesOnlyOnSuccess) {
  // The process id keeps test runs that share a machine apart.
  const auto dir = std::filesystem::temp_directory_path() / ("yorb-dl-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "out.bin").string();
  { std::ofstream(file) << "old"; }
  auto client = MakeClient();
  // The failed download must leave the existing file as it was, so "old" is expected to survive.
  transport_->Script({{404, {}, ErrorDocument("NoSuchKey", "gone")}});
  EXPECT_FALSE(client->GetObject("bucket", "k", file).isSuccess());
  std::string kept;
  std::getline(std::ifstream(file), kept);
  EXPECT_EQ(kept, "old");
  transport_->Script({{200, {}, "new content"}});
  ASSERT_TRUE(client->GetObject("bucket", "k", file).isSuccess());
  std::string text;
  std::getline(std::ifstream(file), text);
  EXPECT_EQ(text, "new content");
  // No temporary is left behind, and the new file is private.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // Checks only that other users have no read permission on the file.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace NimbusCloud::YORB
