// The loopback object store checked from outside: requests are made with
// libcurl and signed here with OpenSSL over canonical texts written out by
// hand, so the store's own reading of the signature is what is under test.
#include "testing/object_store/object_store_fixture.h"
#include "testing/object_store/object_store_test_support.h"

namespace vela::testing {
namespace {

// The store reads every hand-worked canonical text exactly, and the vectors'
// signatures are the HMAC-SHA1 of their texts.
TEST_F(ObjectStoreTest, ReadsEveryHandWorkedCanonicalText) {
  std::ifstream in(ObjectStoreCanonicalVectorsPath());
  Json::Value doc;
  Json::CharReaderBuilder builder;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(builder, in, &doc, &errors)) << errors;
  // Counts the vectors that reach the store, so that a file with few or no request vectors fails
  // at the end instead of passing with an almost empty loop.
  int requests = 0;
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].asString());
    const std::string secret = v["secret"].asString();
    // An hmac vector checks only the signing function against its own text; it has no request for
    // the store to read.
    if (v["kind"].asString() == "hmac") {
      const std::string text = v["text"].asString();
      EXPECT_EQ(text.empty() ? std::string() : Hmac(secret, text), v["signature"].asString());
      continue;
    }
    // The vector is checked against itself first. If this fails, the file or the local HMAC is
    // off, and the store's answer further down proves nothing.
    EXPECT_EQ(Hmac(secret, v["canonical"].asString()), v["signature"].asString());
    if (v["kind"].asString() != "request")
      continue;
    // Pairs in a vector keep the order of the file and allow a repeated name, which a map would
    // lose.
    ObjectStoreHeaders headers, parameters;
    for (const auto& p : v["headers"])
      headers.emplace_back(p[0].asString(), p[1].asString());
    for (const auto& p : v["parameters"])
      parameters.emplace_back(p[0].asString(), p[1].asString());
    std::string canonical, signature;
    // A failed command would leave both outputs empty, so the test stops here rather than
    // comparing them.
    ASSERT_TRUE(store_->Sign(v["method"].asString(), v["resource"].asString(), v["date"].asString(), headers,
                             parameters, secret, &canonical, &signature));
    // The text is compared as well as the signature: a wrong signature says only that something
    // differs, the text shows which line.
    EXPECT_EQ(canonical, v["canonical"].asString());
    EXPECT_EQ(signature, v["signature"].asString());
    ++requests;
  }
  EXPECT_GT(requests, 10);
}

// Each row signs `canonical` but may send something else; the store must
// accept exactly the requests whose signed parts are what was sent.
TEST_F(ObjectStoreTest, AcceptsOnlyWhatWasSigned) {
  // How a row signs: kWrongSecret keeps the real id but adds a letter to the secret, kUnknownId
  // uses the real secret under an id the store does not hold, and kNone sends a Date but no
  // Authorization.
  enum Key { kLongTerm, kTemporary, kWrongSecret, kUnknownId, kNone };
  struct Case {
    const char* name;
    std::string method;
    std::string target;  // path and query sent
    std::vector<std::string> headers;
    // Holds "{date}" where the date belongs, because the date is only known when the row runs.
    std::string canonical;  // what the client signs
    Key key;
    // Seconds added to the present time for the Date header. With the default limit of 900, -16 *
    // 60 = -960 falls outside the window and 14 * 60 = 840 stays inside.
    int date_offset_s;
    long status;
    // For a refused row this is also the error code expected in the answer's XML and in the
    // record.
    std::string verdict;
  };
  const auto& temp = store_->temporary();
  const std::string token = "x-yorb-security-token: " + temp.token;
  // The order matters: the first row stores k1, and the accepted GET rows further down need it
  // there to answer 200 instead of 404. Each PUT row has a key of its own, so an object left by an
  // earlier row can't hide or fake the result of a later one. The changed rows sign one thing and
  // send another, for example x-yorb-meta-a:1 signed and 2 sent.
  const std::vector<Case> cases = {
      {"signed", "PUT", "/vela-test/k1", {"Content-Type: text/plain", "x-yorb-meta-a: 1"},
       "PUT\n\ntext/plain\n{date}\nx-yorb-meta-a:1\n/vela-test/k1", kLongTerm, 0, 200, "ok"},
      {"wrong secret", "PUT", "/vela-test/k2", {"Content-Type: text/plain", "x-yorb-meta-a: 1"},
       "PUT\n\ntext/plain\n{date}\nx-yorb-meta-a:1\n/vela-test/k2", kWrongSecret, 0, 403, "SignatureDoesNotMatch"},
      {"meta value changed", "PUT", "/vela-test/k3", {"Content-Type: text/plain", "x-yorb-meta-a: 2"},
       "PUT\n\ntext/plain\n{date}\nx-yorb-meta-a:1\n/vela-test/k3", kLongTerm, 0, 403, "SignatureDoesNotMatch"},
      {"content type changed", "PUT", "/vela-test/k4", {"Content-Type: text/html"},
       "PUT\n\ntext/plain\n{date}\n/vela-test/k4", kLongTerm, 0, 403, "SignatureDoesNotMatch"},
      {"unsigned yorb header added", "PUT", "/vela-test/k5", {"x-yorb-meta-b: 3"},
       "PUT\n\n\n{date}\n/vela-test/k5", kLongTerm, 0, 403, "SignatureDoesNotMatch"},
      {"non-ASCII meta value", "PUT", "/vela-test/k8", {"x-yorb-meta-name: Gr\xC3\xBC\xC3\x9F" "e"},
       "PUT\n\n\n{date}\nx-yorb-meta-name:Gr\xC3\xBC\xC3\x9F" "e\n/vela-test/k8", kLongTerm, 0, 200, "ok"},
      {"other header added", "PUT", "/vela-test/k6", {"Cache-Control: no-cache"},
       "PUT\n\n\n{date}\n/vela-test/k6", kLongTerm, 0, 200, "ok"},
      {"key changed", "PUT", "/vela-test/k7b", {}, "PUT\n\n\n{date}\n/vela-test/k7", kLongTerm, 0, 403,
       "SignatureDoesNotMatch"},
      {"encoded key signed decoded", "PUT", "/vela-test/d%2Fa%20b%C3%A9", {},
       "PUT\n\n\n{date}\n/vela-test/d/a b\xC3\xA9", kLongTerm, 0, 200, "ok"},
      {"sub-resource changed", "GET", "/vela-test/k1?versionId=2", {},
       "GET\n\n\n{date}\n/vela-test/k1?versionId=1", kLongTerm, 0, 403, "SignatureDoesNotMatch"},
      {"unsigned query key", "GET", "/vela-test/k1?foo=1&max-keys=2", {}, "GET\n\n\n{date}\n/vela-test/k1",
       kLongTerm, 0, 200, "ok"},
      {"stale date", "GET", "/vela-test/k1", {}, "GET\n\n\n{date}\n/vela-test/k1", kLongTerm, -16 * 60, 403,
       "RequestTimeTooSkewed"},
      {"date ahead within the window", "GET", "/vela-test/k1", {}, "GET\n\n\n{date}\n/vela-test/k1", kLongTerm,
       14 * 60, 200, "ok"},
      {"unknown access key", "GET", "/vela-test/k1", {}, "GET\n\n\n{date}\n/vela-test/k1", kUnknownId, 0, 403,
       "InvalidAccessKeyId"},
      {"anonymous", "GET", "/vela-test/k1", {}, "", kNone, 0, 403, "AccessDenied"},
      {"token sent and signed", "PUT", "/vela-test/t1", {token},
       "PUT\n\n\n{date}\nx-yorb-security-token:" + temp.token + "\n/vela-test/t1", kTemporary, 0, 200, "ok"},
      {"temporary key without token", "PUT", "/vela-test/t2", {}, "PUT\n\n\n{date}\n/vela-test/t2", kTemporary, 0,
       403, "InvalidSecurityToken"},
      {"another token", "PUT", "/vela-test/t3", {"x-yorb-security-token: forged"},
       "PUT\n\n\n{date}\nx-yorb-security-token:forged\n/vela-test/t3", kTemporary, 0, 403, "InvalidSecurityToken"},
      {"token with a long-term key", "PUT", "/vela-test/t4", {token},
       "PUT\n\n\n{date}\nx-yorb-security-token:" + temp.token + "\n/vela-test/t4", kLongTerm, 0, 403,
       "InvalidSecurityToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the record emptied, the single request counted below is this row's own.
    ASSERT_TRUE(store_->ClearRequests());
    // Taken afresh for each row and kept, since the same value is needed again to fill in the
    // expected canonical text.
    const time_t date = time(nullptr) + c.date_offset_s;
    std::vector<std::string> headers = c.headers;
    const auto& lt = store_->long_term();
    if (c.key == kLongTerm)
      headers = Signed(headers, c.canonical, lt.id, lt.secret, date);
    else if (c.key == kTemporary)
      headers = Signed(headers, c.canonical, temp.id, temp.secret, date);
    else if (c.key == kWrongSecret)
      headers = Signed(headers, c.canonical, lt.id, lt.secret + "x", date);
    else if (c.key == kUnknownId)
      headers = Signed(headers, c.canonical, "nobody", lt.secret, date);
    else
      headers.push_back("Date: " + HttpDate(date));
    Http http;
    const Reply r = http.Do(c.method, store_->http_endpoint() + c.target, headers, c.method == "PUT" ? "body" : "");
    EXPECT_EQ(r.result, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    auto records = store_->Requests();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].verdict, c.verdict);
    // The reason must agree in three places: the verdict of the checks, the XML sent to the client
    // and the code in the record.
    if (c.status != 200) {
      EXPECT_EQ(Element(r.body, "Code"), c.verdict) << r.body;
      EXPECT_EQ(records[0].code, c.verdict);
    }
    // Only an accepted request must have led the store to the very text the client signed; for a
    // changed one the two differ by design.
    if (c.verdict == "ok") {
      EXPECT_EQ(records[0].canonical, Replace(c.canonical, "{date}", HttpDate(date)));
    }
    // A refused upload must leave nothing behind. The lookup uses the decoded key from the record,
    // so the row sent as d%2Fa%20b%C3%A9 is looked up under its plain name.
    if (c.method == "PUT") {
      auto stored = store_->Object(kBucket, records[0].key);
      EXPECT_EQ(stored.has_value(), c.status == 200) << records[0].key;
      // The UTF-8 bytes of the value must survive storage unchanged, beyond merely giving the
      // right signature.
      if (stored && records[0].key == "k8") {
        EXPECT_EQ(stored->Header("x-yorb-meta-name"), "Gr\xC3\xBC\xC3\x9F" "e");
      }
    }
  }
}

// A store clock ahead of the client's refuses its dates and says its own
// time; a date taken from that time is accepted.
TEST_F(ObjectStoreTest, SkewedClockAnswersServerTime) {
  // One hour is four times the default limit of 900 seconds, so a date from the client's own clock
  // is sure to be refused.
  ASSERT_TRUE(store_->SetClockOffset(3600));
  Http http;
  const auto& c = store_->long_term();
  // The key is never stored, so a 404 later on proves that the request got past the date and
  // signature checks.
  const std::string canonical = "GET\n\n\n{date}\n/vela-test/none";
  const std::string url = store_->http_endpoint() + "/vela-test/none";
  Reply r = http.Do("GET", url, Signed({}, canonical, c.id, c.secret, time(nullptr)));
  ASSERT_EQ(r.status, 403);
  EXPECT_EQ(Element(r.body, "Code"), "RequestTimeTooSkewed");
  const std::string server_time = Element(r.body, "ServerTime");
  struct tm tm {};
  // The format spells out ".000Z", so the server time must come in whole seconds and in UTC.
  ASSERT_NE(strptime(server_time.c_str(), "%Y-%m-%dT%H:%M:%S.000Z", &tm), nullptr) << server_time;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone and spoil
  // the difference below.
  const time_t server_now = timegm(&tm);
  // The five seconds allow for the time spent between the answer and this line, and for the cut to
  // whole seconds.
  EXPECT_NEAR(static_cast<double>(server_now - time(nullptr)), 3600.0, 5.0);

  // Same URL and same text as before; only the date changes, now taken from the refusal itself.
  r = http.Do("GET", url, Signed({}, canonical, c.id, c.secret, server_now));
  EXPECT_EQ(r.status, 404);  // past the checks: the key does not exist
  EXPECT_EQ(Element(r.body, "Code"), "NoSuchKey");
  EXPECT_EQ(Last().verdict, "ok");
}

// Signed URLs: the expiry stands in the place of the date, the token in the
// query is signed and must be the key's.
TEST_F(ObjectStoreTest, SignedUrlsCheckExpiryAndToken) {
  // The blank and the slash make the key differ between the URL, where it is encoded, and the
  // signed text, where it is not.
  ASSERT_TRUE(store_->PutObject(kBucket, "shared/a b.txt", "shared bytes"));
  const auto& lt = store_->long_term();
  const auto& temp = store_->temporary();
  struct Case {
    const char* name;
    std::string method;
    int expires_in_s;
    bool temporary;
    bool send_token;
    // The method in the signed text. It differs from the one sent in a single row, which must fail
    // on its signature.
    std::string signed_method;
    long status;
    std::string verdict;
  };
  // Rows run on one object: the valid PUT replaces its bytes, so the GET rows before it and after
  // it read different contents.
  const std::vector<Case> cases = {
      {"valid get", "GET", 60, false, false, "GET", 200, "ok"},
      {"expired", "GET", -5, false, false, "GET", 403, "AccessDenied"},
      {"signed for another method", "PUT", 60, false, false, "GET", 403, "SignatureDoesNotMatch"},
      {"valid put", "PUT", 60, false, false, "PUT", 200, "ok"},
      {"temporary with its token", "GET", 60, true, true, "GET", 200, "ok"},
      {"temporary without token", "GET", 60, true, false, "GET", 403, "InvalidSecurityToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->ClearRequests());
    const auto& key = c.temporary ? temp : lt;
    // An absolute time in Unix seconds, not a duration; -5 gives a moment already past.
    const std::string expires = std::to_string(time(nullptr) + c.expires_in_s);
    const std::string resource = std::string("/vela-test/shared/a b.txt");
    // The two empty lines stand for Content-MD5 and Content-Type, which these requests do not
    // sign. The fourth line is the expiry, where a signed header request has its date.
    std::string canonical = c.signed_method + "\n\n\n" + expires + "\n" + resource;
    // The token enters the signed text as it is, but the URL percent-encoded. Encoding it in both
    // places would break the signature whenever the token holds a reserved character.
    if (c.send_token)
      canonical += "?security-token=" + key.token;
    // The signature is Base64 and may contain "+", "/" and "=", which have meanings of their own
    // in a query, so it has to be encoded.
    std::string url = store_->http_endpoint() + "/vela-test/shared%2Fa%20b.txt?Expires=" + expires +
                      "&Signature=" + UrlEncode(Hmac(key.secret, canonical)) + "&YORBAccessKeyId=" + key.id;
    if (c.send_token)
      url += "&security-token=" + UrlEncode(key.token);
    Http http;
    const Reply r = http.Do(c.method, url, {}, c.method == "PUT" ? "replaced" : "");
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto last = Last();
    EXPECT_EQ(last.auth, "presigned");
    EXPECT_EQ(last.verdict, c.verdict);
    if (c.status == 200 && c.method == "GET") {
      // Both contents are right, depending on whether the valid PUT row has run yet.
      EXPECT_TRUE(r.body == "shared bytes" || r.body == "replaced") << r.body;
    }
    // AccessDenied is also the answer to an anonymous request, so the message is what shows that
    // the expiry was the reason.
    if (c.expires_in_s < 0) {
      EXPECT_EQ(Element(r.body, "Message"), "Request has expired.");
    }
  }
  EXPECT_EQ(store_->Object(kBucket, "shared/a b.txt", true)->data, "replaced");
}

// Content-MD5 must match the body; Transfer-Encoding beside Content-Length
// is refused before any body is read; a chunked body alone is taken.
TEST_F(ObjectStoreTest, ChecksDigestAndFraming) {
  const auto& c = store_->long_term();
  const std::string body = "digest me";
  const std::string good = Md5(body);
  const std::string bad = Md5("something else");
  Http http;
  // The bad digest comes first, while the key does not exist yet; after the good one the object
  // would be there and its absence could no longer be checked.
  for (const auto& [md5, status] : std::vector<std::pair<std::string, long>>{{bad, 400}, {good, 200}}) {
    // The wrong digest is itself correctly signed, so the signature holds in both passes and only
    // the comparison with the body can refuse the request.
    const std::string canonical = "PUT\n" + md5 + "\n\n{date}\n/vela-test/md5";
    const Reply r = http.Do("PUT", store_->http_endpoint() + "/vela-test/md5",
                            Signed({"Content-MD5: " + md5}, canonical, c.id, c.secret, time(nullptr)), body);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(Last().verdict, status == 200 ? "ok" : "InvalidDigest");
    EXPECT_EQ(store_->Object(kBucket, "md5").has_value(), status == 200);
  }

  const std::string date = HttpDate(time(nullptr));
  // Requests are put together by hand here because a client library would not send such broken
  // framing. Each line in framing must end in CRLF; the CRLF after it closes the header block. The
  // signed text does not cover the framing, so the signature stays valid and the framing alone
  // decides the outcome.
  const auto request = [&](const std::string& key, const std::string& framing, const std::string& payload) {
    const std::string signature = Hmac(c.secret, "PUT\n\n\n" + date + "\n/vela-test/" + key);
    return "PUT /vela-test/" + key + " HTTP/1.1\r\nHost: " + store_->address() + "\r\nDate: " + date +
           "\r\nAuthorization: YORB " + c.id + ":" + signature + "\r\n" + framing + "\r\n" + payload;
  };
  std::string answer = RawExchange(
      store_->port(), request("both", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n"));
  // rfind with position 0 matches only at the very start, so this reads as "begins with".
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_NE(answer.find("<Code>InvalidRequest</Code>"), std::string::npos);
  EXPECT_EQ(Last().verdict, "InvalidRequest");
  EXPECT_FALSE(store_->Object(kBucket, "both").has_value());

  // "5x" must not be read as the length 5, and "zz" is no hexadecimal chunk size. Neither may
  // leave an object behind.
  for (const auto& [key, framing, payload] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"bad-length", "Content-Length: 5x\r\n", "hello"},
           {"bad-chunk", "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"}}) {
    SCOPED_TRACE(key);
    answer = RawExchange(store_->port(), request(key, framing, payload));
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_EQ(Last().verdict, "InvalidRequest");
    EXPECT_FALSE(store_->Object(kBucket, key).has_value());
  }

  // The absolute form of the target, as a proxy may send it.
  const std::string absolute = request("absolute", "Content-Length: 3\r\nConnection: close\r\n", "abc");
  // Only the request line is rewritten. The signature was made over /vela-test/absolute, so the
  // store has to take the path out of the full URL to arrive at the same text.
  answer = RawExchange(store_->port(),
                       Replace(absolute, "PUT /vela-test/", "PUT http://" + store_->address() + "/vela-test/"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(Last().key, "absolute");

  // Two chunks of 5 and 6 bytes, "hello" and " world", which must be joined into 11 bytes without
  // any of the framing.
  answer = RawExchange(store_->port(), request("chunked", "Transfer-Encoding: chunked\r\nConnection: close\r\n",
                                                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  auto stored = store_->Object(kBucket, "chunked", true);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, "hello world");
}

// Header fields are read as an HTTP message reader reads them: a value loses
// its leading blanks but keeps its trailing ones, a folded line continues the
// field, the first of a repeated name is the one that counts (Range here), and
// the block ends at a line that is no field (a blank in the name, a bare CR).
// The answer's fields keep their order.
TEST_F(ObjectStoreTest, ReadsHeaderFieldsAsAMessageReaderDoes) {
  ASSERT_TRUE(store_->PutObject(kBucket, "fields", "abcdef"));
  const auto& c = store_->long_term();
  struct Case {
    const char* name;
    std::string extra;  // raw field lines after the signed ones, each ending in CRLF
    // The fields expected in the record after the signed ones, with names and blanks exactly as
    // sent.
    ObjectStoreHeaders recorded;
    std::string status_line;
    std::string body;
  };
  // The body shows whether a Range field was taken into account: "ab" when bytes=0-1 counted, the
  // whole "abcdef" when it was never reached. A bare CR acts as a line end: the Range right after
  // it is read as a field of its own, whereas "b c" after it is no field, so reading stops there
  // and the Range on the next line is lost.
  const std::vector<Case> cases = {
      {"blanks around the value", "X-Note: \t two  spaces  \r\n", {{"X-Note", "two  spaces  "}}, "HTTP/1.1 200 OK",
       "abcdef"},
      {"empty value", "X-Note:\r\n", {{"X-Note", ""}}, "HTTP/1.1 200 OK", "abcdef"},
      {"repeated name in another case", "Range: bytes=0-1\r\nrange: bytes=2-3\r\n",
       {{"Range", "bytes=0-1"}, {"range", "bytes=2-3"}}, "HTTP/1.1 206 Partial Content", "ab"},
      {"folded line", "X-Note: first\r\n  second\r\nX-After: w\r\n",
       {{"X-Note", "first\r\n  second"}, {"X-After", "w"}}, "HTTP/1.1 200 OK", "abcdef"},
      {"blank in a name ends the block", "X-Before: v\r\nX Note: v\r\nRange: bytes=0-1\r\n", {{"X-Before", "v"}},
       "HTTP/1.1 200 OK", "abcdef"},
      {"bare CR ends the block", "X-Note: a\rRange: bytes=0-1\r\n", {{"X-Note", "a"}, {"Range", "bytes=0-1"}},
       "HTTP/1.1 206 Partial Content", "ab"},
      {"bare CR before a non-field", "X-Note: a\rb c\r\nRange: bytes=0-1\r\n", {{"X-Note", "a"}}, "HTTP/1.1 200 OK",
       "abcdef"},
  };
  const std::string date = HttpDate(time(nullptr));
  // One signature serves all rows, since none of the extra lines is part of the signed text; every
  // row must therefore end with the verdict "ok".
  const std::string signature = Hmac(c.secret, "GET\n\n\n" + date + "\n/vela-test/fields");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A vector, because the record is compared field by field in order of arrival. "Connection:
    // close" makes the store end the connection, which marks the end of the answer.
    const ObjectStoreHeaders base = {{"Host", store_->address()},
                                     {"Date", date},
                                     {"Authorization", "YORB " + c.id + ":" + signature},
                                     {"Connection", "close"}};
    std::string request = "GET /vela-test/fields HTTP/1.1\r\n";
    for (const auto& [name, value] : base)
      request += name + ": " + value + "\r\n";
    const std::string answer = RawExchange(store_->port(), request + row.extra + "\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), row.status_line) << answer;
    // The position of the blank line that ends the header block; the body starts four bytes
    // further on.
    const size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(end + 4), row.body);
    ObjectStoreHeaders expected = base;
    expected.insert(expected.end(), row.recorded.begin(), row.recorded.end());
    const auto record = Last();
    EXPECT_EQ(record.headers, expected);
    EXPECT_EQ(record.verdict, "ok");

    std::vector<std::string> names;
    // Starts after the status line and takes the text before each colon. The last field's CRLF is
    // found at end itself, so the position then moves to end + 2 and the loop stops.
    for (size_t at = answer.find("\r\n") + 2; at < end;) {
      const size_t next = answer.find("\r\n", at);
      names.push_back(answer.substr(at, answer.find(':', at) - at));
      at = next + 2;
    }
    // The first four and the last two names are fixed; what lies between them is left open.
    const std::vector<std::string> first = {"Server", "Date", "x-yorb-request-id", "Content-Type"};
    // Guards the indexing that follows: with fewer than six names, the first four and the last two
    // would overlap or run outside the vector.
    ASSERT_GE(names.size(), first.size() + 2);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), first);
    EXPECT_EQ(names[names.size() - 2], "Content-Length");
    EXPECT_EQ(names.back(), "Connection");
  }
}

// The bucket comes from the host (by name, or a custom domain) or from the
// path (an address, or the bare domain); keys are decoded either way.
TEST_F(ObjectStoreTest, FindsBucketInHostOrPath) {
  const std::string port = std::to_string(store_->port());
  const std::string key = "dir/a b/\xC3\xA9t\xC3\xA9.txt";
  struct Case {
    const char* name;
    std::string url;  // up to the key
    std::string style;
    std::string bucket;
    std::string sni;
  };
  // The server name is expected to be empty for an IP address, which TLS does not send as a name,
  // and for the row in clear HTTP. The custom domain names no bucket in its URL, so the store must
  // know it belongs to vela-test.
  const std::vector<Case> cases = {
      {"address, path style", store_->https_endpoint() + "/vela-test/", "path", kBucket, ""},
      {"bucket in the host", "https://vela-test." + store_->domain() + ":" + port + "/", "virtual", kBucket,
       "vela-test.store.vela.test"},
      {"other bucket in the host", "https://vela-other." + store_->domain() + ":" + port + "/", "virtual",
       "vela-other", "vela-other.store.vela.test"},
      {"bare domain, path style", store_->https_domain_endpoint() + "/vela-other/", "path", "vela-other",
       "store.vela.test"},
      {"custom domain", "http://cdn.vela.test:" + port + "/", "domain", kBucket, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->ClearRequests());
    // Three of the rows write the same key in the same bucket. Removing it first means that the
    // object found at the end came from this row; the call must also succeed when there is nothing
    // to remove.
    ASSERT_TRUE(store_->DeleteObject(c.bucket, key));
    Http http;
    http.ca_file = store_->ca_file();
    http.resolve = store_->resolve({kBucket, "vela-other"});
    // resolve() covers the store's domain and the buckets given to it, so the custom domain needs
    // an entry of its own.
    http.resolve.push_back("cdn.vela.test:" + port + ":127.0.0.1");
    const auto& lt = store_->long_term();
    // The signed resource is /bucket/key whatever the URL looks like, so a bucket that the store
    // reads wrongly from the host also fails the signature.
    const std::string canonical = "PUT\n\n\n{date}\n/" + c.bucket + "/" + key;
    const Reply r = http.Do("PUT", c.url + UrlEncode(key), Signed({}, canonical, lt.id, lt.secret, time(nullptr)),
                            "placed");
    ASSERT_EQ(r.result, CURLE_OK) << curl_easy_strerror(r.result);
    EXPECT_EQ(r.status, 200);
    const auto last = Last();
    EXPECT_EQ(last.style, c.style);
    EXPECT_EQ(last.bucket, c.bucket);
    EXPECT_EQ(last.key, key);
    EXPECT_EQ(last.sni, c.sni);
    EXPECT_EQ(last.scheme, c.url.rfind("https", 0) == 0 ? "https" : "http");
    EXPECT_TRUE(store_->Object(c.bucket, key).has_value());
  }
  ASSERT_TRUE(store_->ClearRequests());
  Http http;
  const auto& lt = store_->long_term();
  // Correctly signed for a bucket that does not exist, so that the answer is about the bucket and
  // not about the signature.
  const Reply r = http.Do("PUT", store_->http_endpoint() + "/no-bucket/k",
                          Signed({}, "PUT\n\n\n{date}\n/no-bucket/k", lt.id, lt.secret, time(nullptr)), "x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Element(r.body, "Code"), "NoSuchBucket");
}

// Put, get with ranges, head, object meta and delete keep and answer what
// the client reads: ETag, CRC-64, metadata, lengths, request ids.
TEST_F(ObjectStoreTest, StoresAndServesObjects) {
  // The ranges below are written for exactly this length of 300000 bytes.
  const std::string data = RandomBytes(300000, 7);
  const std::string key = "obj/\xE2\x82\xAC data.bin";
  Http http;
  // The name is sent with a capital letter and signed in lower case, and must be found again in
  // either spelling.
  Reply r = Put(http, key, data, {"Content-Type: application/x-test", "x-yorb-meta-Owner: Vela"},
                "x-yorb-meta-owner:Vela\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("etag"), Etag(data));
  EXPECT_EQ(r.Header("x-yorb-hash-crc64ecma"), std::to_string(Crc64(data)));
  EXPECT_FALSE(r.Header("x-yorb-request-id").empty());
  auto stored = store_->Object(kBucket, key, true);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, data);
  EXPECT_EQ(stored->crc64, Crc64(data));
  // The header carries the ETag in quotes, the stored object does not, so the quotes are added for
  // the comparison.
  EXPECT_EQ("\"" + stored->etag + "\"", Etag(data));
  EXPECT_EQ(stored->Header("x-yorb-meta-Owner"), "Vela");

  struct Range {
    std::string header;
    long status;
    size_t from, size;
  };
  // With 300000 bytes the last offset is 299999. "bytes=-10" means the last ten bytes, and an end
  // of 400000 is cut to 299999, which also leaves ten. A start of 300000 lies just past the end
  // and gives 416. "bytes=7-2" runs backwards and is no valid range, so it is ignored and the
  // whole object comes with 200.
  const std::vector<Range> ranges = {
      {"", 200, 0, data.size()},           {"bytes=0-", 206, 0, data.size()},
      {"bytes=100-199", 206, 100, 100},    {"bytes=5-5", 206, 5, 1},
      {"bytes=-10", 206, data.size() - 10, 10}, {"bytes=299990-400000", 206, 299990, 10},
      {"bytes=300000-", 416, 0, 0},        {"bytes=7-2", 200, 0, data.size()},
  };
  for (const auto& range : ranges) {
    SCOPED_TRACE(range.header);
    r = Get(http, key, range.header.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"Range: " + range.header});
    EXPECT_EQ(r.status, range.status);
    // The refusal is an XML error, so none of the object checks below apply to it.
    if (range.status == 416) {
      EXPECT_EQ(Element(r.body, "Code"), "InvalidRange");
      continue;
    }
    EXPECT_EQ(r.body, data.substr(range.from, range.size));
    // A part still carries the whole object's CRC-64.
    EXPECT_EQ(r.Header("x-yorb-hash-crc64ecma"), std::to_string(Crc64(data)));
    EXPECT_EQ(r.Header("content-type"), "application/x-test");
    EXPECT_EQ(r.Header("x-yorb-meta-owner"), "Vela");
    if (range.status == 206) {
      // The last offset is inclusive: from 100 with size 100 gives "bytes 100-199/300000".
      EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(range.from) + "-" +
                                               std::to_string(range.from + range.size - 1) + "/300000");
    }
  }
  // The object was stored as application/x-test, so text/plain can only come from the query.
  r = Get(http, key, {}, "GET", "?response-content-type=text/plain",
          "response-content-type=text%2Fplain");
  EXPECT_EQ(r.Header("content-type"), "text/plain");

  r = Get(http, key, {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  // The length is that of the object, although a HEAD answer carries no body.
  EXPECT_EQ(r.Header("content-length"), "300000");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.Header("etag"), Etag(data));
  r = Get(http, key, {}, "HEAD", "?objectMeta", "objectMeta");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "300000");
  EXPECT_EQ(r.Header("x-yorb-hash-crc64ecma"), std::to_string(Crc64(data)));
  // The method is HEAD in both calls; only the query makes the store treat this one as a different
  // operation.
  EXPECT_EQ(Last().op, "meta");

  r = Get(http, key, {}, "DELETE");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(store_->Object(kBucket, key).has_value());
  r = Get(http, key);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Element(r.body, "Code"), "NoSuchKey");
  // The request id in the body must be the one in the header, so that either can be used to trace
  // a failure.
  EXPECT_EQ(Element(r.body, "RequestId"), r.Header("x-yorb-request-id"));
  r = Get(http, key, {}, "HEAD");
  EXPECT_EQ(r.status, 404);
}

// Multi-delete reads the XML list (escaped keys, quiet mode, URL encoding of
// the answer) and insists on Content-MD5.
TEST_F(ObjectStoreTest, DeletesManyObjects) {
  // Two keys need escaping in XML, one needs URL encoding, and one needs neither.
  for (const char* k : {"a&b", "x<y", "plain", "sp ace"})
    ASSERT_TRUE(store_->PutObject(kBucket, k, "v"));
  const auto& c = store_->long_term();
  // The signed resource stays "?delete" even when the query also has encoding-type, because that
  // key is not among the signed ones. Without the digest, its line in the signed text is empty
  // too, so the signature is right and only the missing header is at fault.
  const auto post = [&](const std::string& body, bool with_md5, const std::string& query) {
    std::vector<std::string> headers = {"Content-Type: application/xml"};
    std::string md5;
    if (with_md5) {
      md5 = Md5(body);
      headers.push_back("Content-MD5: " + md5);
    }
    Http http;
    return http.Do("POST", store_->http_endpoint() + "/vela-test/?" + query,
                   Signed(headers, "POST\n" + md5 + "\napplication/xml\n{date}\n/vela-test/?delete", c.id, c.secret,
                          time(nullptr)),
                   body);
  };
  const std::string list =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete>\n  <Quiet>false</Quiet>\n"
      "  <Object>\n    <Key>a&amp;b</Key>\n  </Object>\n  <Object>\n    <Key>x&lt;y</Key>\n  </Object>\n</Delete>\n";
  Reply r = post(list, false, "delete");
  EXPECT_EQ(r.status, 400);
  // A refused list must not delete even its first entry.
  EXPECT_TRUE(store_->Object(kBucket, "a&b").has_value());

  r = post(list, true, "delete");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Last().op, "multi-delete");
  EXPECT_NE(r.body.find("<Deleted>\n    <Key>a&amp;b</Key>\n  </Deleted>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<Key>x&lt;y</Key>"), std::string::npos);
  EXPECT_FALSE(store_->Object(kBucket, "a&b").has_value());
  EXPECT_FALSE(store_->Object(kBucket, "x<y").has_value());

  r = post("<Delete><Quiet>true</Quiet><Object><Key>plain</Key></Object></Delete>", true, "delete");
  EXPECT_EQ(r.status, 200);
  // Quiet mode drops the names from the answer but still deletes, as the next check shows.
  EXPECT_EQ(r.body.find("<Deleted>"), std::string::npos) << r.body;
  EXPECT_FALSE(store_->Object(kBucket, "plain").has_value());

  r = post("<Delete><Quiet>false</Quiet><Object><Key>sp ace</Key></Object></Delete>", true,
           "delete&encoding-type=url");
  EXPECT_EQ(Element(r.body, "EncodingType"), "url");
  // A blank becomes "%20" here and not "+", as in a URL path.
  EXPECT_EQ(Element(r.body, "Key"), "sp%20ace");

  // The digest is right for this cut-off text, so the request passes that check and fails in the
  // XML reader.
  r = post("<Delete><Object>", true, "delete");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Element(r.body, "Code"), "MalformedXML");
}

// Copy takes the source from its header (metadata copied or replaced);
// append grows an appendable object at its length only.
TEST_F(ObjectStoreTest, CopiesAndAppends) {
  // The source lies in another bucket and has metadata of its own, so that the copy shows where
  // each value came from.
  ASSERT_TRUE(store_->PutObject("vela-other", "src/a b.txt", "source bytes",
                                {{"Content-Type", "text/plain"}, {"x-yorb-meta-tag", "one"}}));
  const auto& c = store_->long_term();
  // An empty directive leaves the metadata to be copied from the source; any other sends it
  // together with a new tag. The copy source is signed as sent, still encoded, and the signed
  // x-yorb lines must be in sorted order, each ending in a newline, right before the resource.
  const auto copy = [&](const std::string& source, const std::string& directive) {
    std::vector<std::string> headers = {"x-yorb-copy-source: " + source};
    std::string lines = "x-yorb-copy-source:" + source + "\n";
    if (!directive.empty()) {
      // '-' sorts before 'd': the meta line comes first.
      headers.push_back("x-yorb-metadata-directive: " + directive);
      headers.push_back("x-yorb-meta-tag: two");
      lines += "x-yorb-meta-tag:two\nx-yorb-metadata-directive:" + directive + "\n";
    }
    Http http;
    return http.Do("PUT", store_->http_endpoint() + "/vela-test/dst",
                   Signed(headers, "PUT\n\n\n{date}\n" + lines + "/vela-test/dst", c.id, c.secret, time(nullptr)));
  };
  Reply r = copy("/vela-other/src%2Fa%20b.txt", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Last().op, "copy");
  EXPECT_EQ(Element(r.body, "ETag"), Etag("source bytes"));
  EXPECT_FALSE(Element(r.body, "LastModified").empty());
  auto dst = store_->Object(kBucket, "dst", true);
  ASSERT_TRUE(dst.has_value());
  EXPECT_EQ(dst->data, "source bytes");
  EXPECT_EQ(dst->Header("x-yorb-meta-tag"), "one");
  r = copy("/vela-other/src%2Fa%20b.txt", "REPLACE");
  EXPECT_EQ(r.status, 200);
  // The same destination is written again; the tag changes from "one" to "two" because it now
  // comes from the request and not from the source.
  EXPECT_EQ(store_->Object(kBucket, "dst")->Header("x-yorb-meta-tag"), "two");
  r = copy("/vela-other/missing", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Element(r.body, "Code"), "NoSuchKey");

  // Both append and position are signed, so the same text serves as the query and as the end of
  // the signed resource.
  const auto append = [&](const std::string& key, int64_t position, const std::string& data) {
    Http http;
    const std::string sub = "?append&position=" + std::to_string(position);
    return http.Do("POST", store_->http_endpoint() + "/vela-test/" + key + sub,
                   Signed({}, "POST\n\n\n{date}\n/vela-test/" + key + sub, c.id, c.secret, time(nullptr)), data);
  };
  // Position 0 on a missing key creates the object. "first," has 6 bytes, which is the next
  // position.
  r = append("log", 0, "first,");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("x-yorb-next-append-position"), "6");
  EXPECT_EQ(r.Header("x-yorb-hash-crc64ecma"), std::to_string(Crc64("first,")));
  // 6 + 6 gives 12, and the checksum covers the whole object so far, not just the bytes added.
  r = append("log", 6, "second");
  EXPECT_EQ(r.Header("x-yorb-next-append-position"), "12");
  EXPECT_EQ(r.Header("x-yorb-hash-crc64ecma"), std::to_string(Crc64("first,second")));
  // Position 3 is not the length 12. The refusal names the right position, so a client can go on
  // from there.
  r = append("log", 3, "late");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Element(r.body, "Code"), "PositionNotEqualToLength");
  EXPECT_EQ(r.Header("x-yorb-next-append-position"), "12");
  // "source bytes" is 12 bytes long, so the position matches the length and only the object's type
  // can be the reason for the refusal.
  r = append("dst", 12, "x");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Element(r.body, "Code"), "ObjectNotAppendable");
  auto log = store_->Object(kBucket, "log", true);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->type, "Appendable");
  EXPECT_EQ(log->data, "first,second");
}

// Scripted answers go to the matching requests in order, each as often as
// asked, and requests that fail the checks take none.
TEST_F(ObjectStoreTest, ScriptedAnswersInOrder) {
  // Four faults in all, counting the repeat: two 503, a 203 that still stores the object, then a
  // 404 with a body that is no XML. The fifth matching PUT finds the list used up and is served
  // normally.
  ASSERT_TRUE(store_->AddFault({.method = "PUT", .key = "s1"},
                               {{.times = 2, .status = 503},
                                {.status = 203, .code = "CallbackFailed", .message = "callback said 502",
                                 .headers = {{"x-yorb-test", "1"}}, .perform = true},
                                {.status = 404, .body = "not xml"}}));
  const auto& c = store_->long_term();
  Http http;
  // Refused by the checks: takes no fault.
  Reply r = http.Do("PUT", store_->http_endpoint() + "/vela-test/s1",
                    Signed({}, "PUT\n\n\n{date}\n/vela-test/s1", c.id, "wrong", time(nullptr)), "x");
  EXPECT_EQ(r.status, 403);
  // Another key: not matched.
  EXPECT_EQ(Put(http, "s2", "x").status, 200);

  // Collected in the loop and compared once as a whole, so a failure shows the full sequence.
  std::vector<long> statuses;
  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) {
    r = Put(http, "s1", "payload " + std::to_string(i));
    statuses.push_back(r.status);
    codes.push_back(Element(r.body, "Code"));
    if (r.status == 203) {
      EXPECT_EQ(Element(r.body, "Message"), "callback said 502");
      EXPECT_EQ(r.Header("x-yorb-test"), "1");
      // Carried out all the same.
      EXPECT_EQ(store_->Object(kBucket, "s1", true)->data, "payload 2");
    }
    if (r.status == 404) {
      EXPECT_EQ(r.body, "not xml");
    }
  }
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 203, 404, 200}));
  // The rule gives no code for 503, so this is the default for that status.
  EXPECT_EQ(codes[0], "ServiceUnavailable");
  const auto records = store_->Requests();
  // The refused PUT, the one for s2 and the five for s1. Index 2 is therefore the first of the
  // five, 4 the third and 6 the last.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[2].fault, "status:503");
  EXPECT_EQ(records[4].fault, "status:203");
  EXPECT_EQ(records[6].fault, "");
  EXPECT_EQ(store_->Object(kBucket, "s1", true)->data, "payload 4");

  // With times at -1 the rule never runs out, so only ClearFaults brings the normal answer back.
  ASSERT_TRUE(store_->AddFault({.op = "get"}, {{.times = -1, .status = 500}}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Get(http, "s1").status, 500);
  ASSERT_TRUE(store_->ClearFaults());
  EXPECT_EQ(Get(http, "s1").status, 200);
}

// Connections cut after a number of body bytes either way, stalls, paced
// answers, CRC headers and padded error bodies.
TEST_F(ObjectStoreTest, ConnectionFaults) {
  // Three MiB leaves plenty to transfer after each cut at 1 << 20 bytes, so the cuts fall well
  // inside the body.
  const std::string data = RandomBytes(3 << 20, 11);
  ASSERT_TRUE(store_->PutObject(kBucket, "big", data));
  Http http;

  ASSERT_TRUE(store_->AddFault({.op = "put"}, {{.drop_request_after = 1 << 20}}));
  Reply r = Put(http, "upload", data);
  // Just which error the client reports depends on whether it notices the closed connection while
  // sending or while waiting, so any failure will do.
  EXPECT_NE(r.result, CURLE_OK);
  auto last = Last();
  EXPECT_EQ(last.fault, "drop_request");
  EXPECT_EQ(last.body_bytes, 1 << 20);
  EXPECT_EQ(last.status, 0);
  EXPECT_FALSE(store_->Object(kBucket, "upload").has_value());
  r = Put(http, "upload", data);  // the fault was taken once
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(store_->Object(kBucket, "upload")->crc64, Crc64(data));

  ASSERT_TRUE(store_->AddFault({.op = "get"}, {{.drop_response_after = 1 << 20}}));
  r = Get(http, "big");
  // The full length was announced but only a third arrived, which libcurl reports as a partial
  // file.
  EXPECT_EQ(r.result, CURLE_PARTIAL_FILE);
  EXPECT_EQ(r.body, data.substr(0, 1 << 20));
  EXPECT_EQ(r.Header("content-length"), std::to_string(data.size()));
  EXPECT_EQ(Last().sent_bytes, 1 << 20);

  // A stall before the answer outlasts a client's low-speed limit.
  ASSERT_TRUE(store_->AddFault({.op = "head"}, {{.stall_ms = 2500}}));
  // The client gives up after about one second of silence, well before the 2.5 second stall ends;
  // the bound of 2.2 seconds shows that it did not wait it out.
  http.low_speed_time_s = 1;
  r = Get(http, "big", {}, "HEAD");
  // Switched off again, or the limit would also apply to the slow answers that follow.
  http.low_speed_time_s = 0;
  EXPECT_EQ(r.result, CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(r.seconds, 2.2);
  // One inside the body holds the rest back.
  ASSERT_TRUE(store_->AddFault({.op = "get"}, {{.stall_ms = 700, .stall_at = 4096}}));
  r = Get(http, "big");
  EXPECT_EQ(r.result, CURLE_OK);
  EXPECT_EQ(r.body, data);
  // Slightly under the 700 ms of the stall, to allow for timer precision.
  EXPECT_GE(r.seconds, 0.65);
  EXPECT_EQ(Last().fault, "stall_ms:700");

  // 600 KiB at 1 MiB per second takes about 0.59 seconds, which lies between the two bounds below.
  // Putting the object afterwards does not use up the fault, as that call bypasses HTTP.
  ASSERT_TRUE(store_->AddFault({.op = "get"}, {{.throttle_bytes_per_s = 1 << 20}}));
  ASSERT_TRUE(store_->PutObject(kBucket, "paced", data.substr(0, 600 << 10)));
  r = Get(http, "paced");
  EXPECT_EQ(r.body, data.substr(0, 600 << 10));
  EXPECT_GE(r.seconds, 0.5);
  EXPECT_LT(r.seconds, 3.0);

  for (const std::string crc : {"wrong", "missing"}) {
    SCOPED_TRACE(crc);
    ASSERT_TRUE(store_->AddFault({.op = "put"}, {{.crc = crc}}));
    r = Put(http, "crc", "checked");
    EXPECT_EQ(r.status, 200);
    if (crc == "wrong") {
      EXPECT_FALSE(r.Header("x-yorb-hash-crc64ecma").empty());
      EXPECT_NE(r.Header("x-yorb-hash-crc64ecma"), std::to_string(Crc64("checked")));
    } else {
      EXPECT_EQ(r.headers.count("x-yorb-hash-crc64ecma"), 0u);
    }
    // The fault touches only the answer's header; the object and its own checksum stay right.
    EXPECT_EQ(store_->Object(kBucket, "crc")->crc64, Crc64("checked"));
  }

  ASSERT_TRUE(store_->AddFault({.op = "get"}, {{.status = 503, .error_body_bytes = 24 << 20}}));
  r = Get(http, "big");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body.size(), static_cast<size_t>(24 << 20));
  EXPECT_EQ(r.body.rfind("<?xml", 0), 0u);
  // The code comes before the padding, so a short piece of the 24 MiB is enough to search.
  EXPECT_EQ(Element(r.body.substr(0, 200), "Code"), "ServiceUnavailable");
  // The last nine bytes are the closing tag and a newline, so the padding lies inside the document
  // and not after it.
  EXPECT_EQ(r.body.substr(r.body.size() - 9), "</Error>\n");
}

// A request held in the store is listed while it waits, without an answer
// yet, and complete once its answer is out.
TEST_F(ObjectStoreTest, ListsRequestsInFlight) {
  ASSERT_TRUE(store_->PutObject(kBucket, "held", "held bytes"));
  ASSERT_TRUE(store_->AddFault({.op = "get"}, {{.delay_ms = 1500}}));
  Reply reply;
  // The call blocks until the store answers, so it runs in a thread of its own while this one
  // looks at the record.
  std::thread client([&] {
    Http http;
    reply = Get(http, "held");
  });
  std::vector<ObjectStoreRequest> seen;
  // Polls every 20 ms for up to about two seconds and stops at the first sighting, which falls
  // early in the 1.5 second delay and so sees the request unfinished.
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = store_->Requests();
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].end_ms, 0);
  EXPECT_EQ(seen[0].status, 0);
  // The verdict is already there, so the checks have run before the wait begins.
  EXPECT_EQ(seen[0].verdict, "ok");
  // The reply is written by the other thread and may be read only after the join.
  client.join();
  EXPECT_EQ(reply.body, "held bytes");
  const auto done = Last();
  EXPECT_EQ(done.status, 200);
  EXPECT_GE(done.end_ms - done.arrival_ms, 1400);
}

// Requests on one client handle share one connection; each new handle is a
// new connection; TLS is served on the same port.
TEST_F(ObjectStoreTest, KeepsConnectionsAlive) {
  // Connections are compared with this starting value, so the test does not depend on how many
  // were accepted before.
  const int before = store_->Connections();
  Http first;
  first.ca_file = store_->ca_file();
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(Put(first, "k" + std::to_string(i), "small").status, 200);
  Http second;
  ASSERT_EQ(Put(second, "other", "small").status, 200);
  const auto records = store_->Requests();
  ASSERT_EQ(records.size(), 21u);
  for (int i = 1; i < 20; ++i)
    EXPECT_EQ(records[i].connection, records[0].connection);
  // A second handle has its own pool of connections and cannot borrow the first one's.
  EXPECT_NE(records[20].connection, records[0].connection);
  EXPECT_EQ(store_->Connections(), before + 2);

  const auto& c = store_->long_term();
  for (int i = 0; i < 3; ++i) {
    // The same handle now goes to the https endpoint. It cannot use its clear connection for that,
    // so a new one is opened and then kept for all three requests.
    const Reply r = first.Do("GET", store_->https_endpoint() + "/vela-test/k1",
                             Signed({}, "GET\n\n\n{date}\n/vela-test/k1", c.id, c.secret, time(nullptr)));
    ASSERT_EQ(r.result, CURLE_OK) << curl_easy_strerror(r.result);
    EXPECT_EQ(r.body, "small");
  }
  // Starting after the last clear request leaves just the three TLS ones.
  const auto tls = store_->Requests(records.back().seq);
  ASSERT_EQ(tls.size(), 3u);
  EXPECT_EQ(tls[0].scheme, "https");
  EXPECT_EQ(tls[2].connection, tls[0].connection);
}

// A store with a leaf from an untrusted CA is refused by a client trusting
// the test CA, and a client trusting the wrong CA refuses the usual store.
TEST(ObjectStoreTls, UntrustedLeafAndWrongCaFail) {
  // This test does not use the shared fixture, so it sets up libcurl itself.
  curl_global_init(CURL_GLOBAL_ALL);
  TestPki pki;
  // The leaf carries the right host name, so the unknown issuer is the only thing the client can
  // object to.
  ASSERT_TRUE(pki.MakeUntrustedLeaf("rogue", {"store.vela.test"}));
  ObjectStoreServer::Options options;
  options.cert = "rogue";
  auto rogue = ObjectStoreServer::Start(pki, options);
  ASSERT_NE(rogue, nullptr);
  Http http;
  http.ca_file = pki.ca_file();
  http.resolve = rogue->resolve();
  Reply r = http.Do("GET", rogue->https_domain_endpoint() + "/vela-test/k", {});
  EXPECT_EQ(r.result, CURLE_PEER_FAILED_VERIFICATION);
  // The client breaks off in the handshake, before any HTTP is sent, so the store has nothing to
  // record.
  EXPECT_TRUE(rogue->Requests().empty());

  auto store = ObjectStoreServer::Start(pki, {});
  ASSERT_NE(store, nullptr);
  // The new store has its own port, and the resolve entries contain the port, so the earlier ones
  // do not fit.
  http.resolve = store->resolve();
  http.ca_file = pki.wrong_ca_file();
  r = http.Do("GET", store->https_domain_endpoint() + "/vela-test/k", {});
  EXPECT_EQ(r.result, CURLE_PEER_FAILED_VERIFICATION);
  // The same store and URL with the right CA. This shows that the failure above came from the
  // trusted CA and not from the name, the port or the store.
  http.ca_file = pki.ca_file();
  r = http.Do("GET", store->https_domain_endpoint() + "/vela-test/k", {});
  EXPECT_EQ(r.result, CURLE_OK);
  EXPECT_EQ(r.status, 403);  // unsigned, but it got there
  // One request only: the attempt with the wrong CA never became one.
  EXPECT_EQ(store->Requests().size(), 1u);
}

}  // namespace
}  // namespace vela::testing
