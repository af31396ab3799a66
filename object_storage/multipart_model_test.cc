// The multipart requests (what they put on the wire and what they refuse)
// and the readers of the multipart answers.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <streambuf>

#include "object_storage/crc64.h"
#include "object_storage/model/multipart_outcome.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {
namespace {

// Exercises the multipart requests and results directly, without a client or a transport. The
// first half builds requests and compares their parameters, headers, bodies, flags and validation
// codes with exact expected values. The second half feeds XML, JSON or broken text to the result
// constructors and checks which fields are filled and whether ParseDone() holds. Many tests are
// tables whose rows differ in one detail, so a failing row names the rule that was broken.
IOStreamPtr ModelBytes(const std::string& text) {
  return std::make_shared<std::stringstream>(text, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
}

// A stream that reads but cannot seek, so its length is unknown.
class NoSeekBuf : public std::streambuf {
 public:
  // Offers eight zero bytes for reading. No seek function is overridden, and the defaults of
  // std::streambuf report failure, so tellg() gives -1 and a length cannot be measured.
  NoSeekBuf() { setg(data_, data_, data_ + sizeof(data_)); }

 private:
  char data_[8] = {};
};

class NoSeekStream : public std::iostream {
 public:
  NoSeekStream() : std::iostream(&buf_) {}

 private:
  NoSeekBuf buf_;
};

// What a request puts on the wire, reachable from outside.
template <typename R>
class Wire : public R {
 public:
  using R::R;
  // Payload() is protected in the request, so a derived class has to expose it. The this-> is
  // needed because the base depends on the template parameter.
  std::string PayloadText() const { return this->Payload(); }
};

// Several rows are wrong in more than one way, and the code they expect shows which check comes
// first: bucket, then key, then content, with the part number after the content.
TEST(MultipartRequestTest, UploadPartValidationTakesTheChecksInOrder) {
  struct Case {
    const char* name;
    std::string bucket;
    std::string key;
    int32_t part;
    int content;  // 0 none, 1 good, 2 bad, 3 failed, 4 length unknown
    int64_t length;  // -1: not set
    int32_t code;
  };
  // Part numbers run from 1 to 10000. The length may be at most 5 GiB, that is 5 x 1024^3 =
  // 5368709120 bytes, with the bound itself allowed. A length that cannot be found out gives the
  // same code as one that is too large, unless the caller states it.
  const Case cases[] = {
      {"valid first part", "vela-test", "a", 1, 1, -1, 0},
      {"valid last part", "vela-test", "a", 10000, 1, -1, 0},
      {"part zero", "vela-test", "a", 0, 1, -1, 101021},
      {"negative part", "vela-test", "a", -1, 1, -1, 101021},
      {"part beyond the last", "vela-test", "a", 10001, 1, -1, 101021},
      {"no content before the part number", "vela-test", "a", 0, 0, -1, 101016},
      {"bad stream", "vela-test", "a", 1, 2, -1, 101018},
      {"failed stream", "vela-test", "a", 1, 3, -1, 101017},
      {"bucket first", "Bad_Bucket", "a", 0, 0, -1, 101001},
      {"key second", "vela-test", "", 0, 0, -1, 101002},
      {"length at the bound", "vela-test", "a", 1, 1, 5368709120, 0},
      {"length past the bound", "vela-test", "a", 1, 1, 5368709121, 101020},
      {"length zero", "vela-test", "a", 1, 1, 0, 0},
      {"unknown length", "vela-test", "a", 1, 4, -1, 101020},
      {"unknown length, set explicitly", "vela-test", "a", 1, 4, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOStreamPtr content;
    if (c.content == 4) {
      content = std::make_shared<NoSeekStream>();
    } else if (c.content != 0) {
      content = ModelBytes("part bytes");
      // The two states have separate codes. Since fail() is also true for a bad stream, testing it
      // first would report 101017 for both.
      if (c.content == 2) content->setstate(std::ios_base::badbit);
      if (c.content == 3) content->setstate(std::ios_base::failbit);
    }
    UploadPartRequest request(c.bucket, c.key, content);
    request.setPartNumber(c.part);
    request.setUploadId("up");
    // The table uses -1 for a length that was never set, because 0 is a legal explicit length with
    // a row of its own.
    if (c.length >= 0) request.setContentLength(static_cast<uint64_t>(c.length));
    EXPECT_EQ(request.Validate(), c.code);
  }
}

TEST(MultipartRequestTest, UploadPartSendsItsHeadersAndOnlyItsKeys) {
  IOStreamPtr content = ModelBytes("0123456789");
  UploadPartRequest plain("vela-test", "k", 3, "", content);
  // Set only to show that it is left out: the exact comparison of the parameters below would fail
  // on an extra version key.
  plain.setVersionId("v1");
  EXPECT_EQ(plain.Body(), content) << "the caller's stream, not a copy";
  EXPECT_TRUE(plain.Flags() & REQUEST_FLAG_CHECK_CRC64);
  // The upload id is sent even when it is empty, so the key is present with no value.
  EXPECT_EQ(plain.Parameters(), (ParameterCollection{{"partNumber", "3"}, {"uploadId", ""}}));
  EXPECT_EQ(plain.Headers(), (HeaderCollection{{"Content-Type", ""}}))
      << "empty type present, so never application/xml; no length, limit, agent or MD5";

  UploadPartRequest full("vela-test", "k", 10000, "up-1", content);
  // Being set counts here, not the value: a length of 0 and an empty MD5 both produce their
  // headers. The traffic limit differs, as setting it back to 0 removes its header.
  full.setContentLength(0);
  full.setTrafficLimit(819200);
  full.setUserAgent("agent/1");
  full.setContentMd5("");
  full.setRequestPayer(RequestPayer::Requester);
  EXPECT_EQ(full.Headers(), (HeaderCollection{{"Content-Type", ""},
                                              {"Content-Length", "0"},
                                              {"x-yorb-traffic-limit", "819200"},
                                              {"User-Agent", "agent/1"},
                                              {"Content-MD5", ""},
                                              {"x-yorb-request-payer", "requester"}}));
  full.setTrafficLimit(0);
  EXPECT_EQ(full.Headers().count("x-yorb-traffic-limit"), 0u);

  // The copy duplicates the pointer and not the bytes, so reading through one request moves the
  // position for the other.
  UploadPartRequest copy = full;
  EXPECT_EQ(copy.Content(), content) << "a copy shares the stream";
}

TEST(MultipartRequestTest, InitiateKeysAndContentType) {
  // An extension with no known type falls back to application/octet-stream.
  InitiateMultipartUploadRequest plain("vela-test", "movie.unknownext");
  plain.setVersionId("v1");
  EXPECT_EQ(plain.Parameters(), (ParameterCollection{{"uploads", ""}}));
  EXPECT_EQ(plain.Headers().at("Content-Type"), "application/octet-stream");
  EXPECT_EQ(plain.Body(), nullptr);
  // There is no body to protect, so neither the MD5 nor the CRC flag may be set.
  EXPECT_EQ(plain.Flags() & (REQUEST_FLAG_CONTENTMD5 | REQUEST_FLAG_CHECK_CRC64), 0);

  InitiateMultipartUploadRequest typed("vela-test", "page.html");
  EXPECT_EQ(typed.Headers().at("Content-Type"), LookupMimetype("page.html"));
  // Guards the line above: if this name also had the fallback type, the comparison would not show
  // that a lookup took place.
  EXPECT_NE(LookupMimetype("page.html"), "application/octet-stream");

  ObjectMetaData meta;
  // A type given in the metadata wins over the one derived from the key's .html ending.
  meta.setContentType("video/x-own");
  meta.addUserHeader("owner", "vela");
  InitiateMultipartUploadRequest full("vela-test", "page.html", meta);
  full.setSequential(true);
  full.setEncodingType("url");
  full.setTagging("a=b");
  full.setCacheControl("no-cache");
  full.setRequestPayer(RequestPayer::Requester);
  // Turning sequential on sends a key without a value. The whole collection is compared, so an
  // unexpected extra key fails too.
  EXPECT_EQ(full.Parameters(), (ParameterCollection{{"uploads", ""}, {"encoding-type", "url"}, {"sequential", ""}}));
  const HeaderCollection headers = full.Headers();
  EXPECT_EQ(headers.at("Content-Type"), "video/x-own");
  EXPECT_EQ(headers.at("x-yorb-meta-owner"), "vela");
  EXPECT_EQ(headers.at("x-yorb-tagging"), "a=b");
  EXPECT_EQ(headers.at("Cache-Control"), "no-cache");
  EXPECT_EQ(headers.at("x-yorb-request-payer"), "requester");
}

// The body is compared byte for byte, line breaks and indentation included, so any change in
// formatting shows up here.
TEST(MultipartRequestTest, CompleteBodyIsByteExactInListOrderWithEscapedETags) {
  struct Case {
    const char* name;
    PartList parts;
    std::string body;
  };
  // Parts are written in the order given, so 2 before 1 stays that way and sorting is left to the
  // caller. The five XML special characters in an ETag are escaped, quotes included: "5B3C1A" in
  // quotes is sent with &quot; on both sides.
  const Case cases[] = {
      {"one part",
       {ListedPart(1, "\"5B3C1A\"")},
       "<CompleteMultipartUpload>\n<Part>\n  <PartNumber>1</PartNumber>\n  <ETag>&quot;5B3C1A&quot;</ETag>\n"
       "</Part></CompleteMultipartUpload>"},
      {"kept as handed over",
       {ListedPart(2, "B"), ListedPart(1, "A")},
       "<CompleteMultipartUpload>\n<Part>\n  <PartNumber>2</PartNumber>\n  <ETag>B</ETag>\n</Part><Part>\n"
       "  <PartNumber>1</PartNumber>\n  <ETag>A</ETag>\n</Part></CompleteMultipartUpload>"},
      {"special characters",
       {ListedPart(10000, "a&b<c>'d'")},
       "<CompleteMultipartUpload>\n<Part>\n  <PartNumber>10000</PartNumber>\n"
       "  <ETag>a&amp;b&lt;c&gt;&apos;d&apos;</ETag>\n</Part></CompleteMultipartUpload>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the text twice, once from Payload() and once read back from Body(), so the stream
    // must hold the same bytes as the payload.
    Wire<CompleteMultipartUploadRequest> request("vela-test", "k", c.parts, "up");
    EXPECT_EQ(request.PayloadText(), c.body);
    const IOStreamPtr body = request.Body();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*body), {}), c.body);
  }
}

TEST(MultipartRequestTest, CompleteValidationHeadersAndKeys) {
  CompleteMultipartUploadRequest empty("vela-test", "k");
  EXPECT_EQ(empty.Validate(), 101019) << "empty list, upload id empty too";
  CompleteMultipartUploadRequest bad_bucket("Bad_Bucket", "k", {ListedPart(1, "A")}, "up");
  EXPECT_EQ(bad_bucket.Validate(), 101001);

  // Built without an upload id, which validation lets pass; the parameter then goes out empty.
  CompleteMultipartUploadRequest request("vela-test", "k", {ListedPart(1, "A")});
  request.setVersionId("v1");
  EXPECT_EQ(request.Validate(), 0);
  // The completion has a body of its own, so it asks for an MD5, unlike the requests that send
  // none.
  EXPECT_TRUE(request.Flags() & REQUEST_FLAG_CONTENTMD5);
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"uploadId", ""}}));
  request.setUploadId("up");
  request.setEncodingType("url");
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"uploadId", "up"}, {"encoding-type", "url"}}));
  EXPECT_EQ(request.Headers(), (HeaderCollection{{"Content-Type", "application/xml"}}));

  // Default is a real choice and produces a header; the comparison just above shows that an ACL
  // nobody set produces none.
  request.setAcl(CannedAccessControlList::Default);
  request.setCallback("cb", "vars");
  request.setRequestPayer(RequestPayer::Requester);
  EXPECT_EQ(request.Headers(), (HeaderCollection{{"Content-Type", "application/xml"},
                                                 {"x-yorb-object-acl", "default"},
                                                 {"x-yorb-callback", "cb"},
                                                 {"x-yorb-callback-var", "vars"},
                                                 {"x-yorb-request-payer", "requester"}}));
  // Empty callback strings remove both headers, so this is the way to undo an earlier callback.
  request.setCallback("", "");
  EXPECT_EQ(request.Headers().count("x-yorb-callback"), 0u);
  EXPECT_EQ(request.Headers().count("x-yorb-callback-var"), 0u);
}

// The source goes into a header as /bucket/key. The slash inside the key becomes %2F and the space
// %20, while the version id is appended as given.
TEST(MultipartRequestTest, PartCopySourceRangeAndConditions) {
  UploadPartCopyRequest request("vela-test", "target", "src-bucket", "dir/a b", "up", 2);
  request.setVersionId("v 1");
  // Both ends are inclusive, so 0 to 0 asks for one byte. It must still produce a header and must
  // not be taken for a range that was never set.
  request.setCopySourceRange(0, 0);
  const HeaderCollection headers = request.Headers();
  EXPECT_EQ(headers.at("x-yorb-copy-source"), "/src-bucket/dir%2Fa%20b?versionId=v 1");
  EXPECT_EQ(headers.at("x-yorb-copy-source-range"), "bytes=0-0") << "the end is always written";
  EXPECT_EQ(headers.at("Content-Type"), "application/xml");
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"partNumber", "2"}, {"uploadId", "up"}}));
  EXPECT_EQ(request.Body(), nullptr);
  EXPECT_EQ(request.Flags() & (REQUEST_FLAG_CONTENTMD5 | REQUEST_FLAG_CHECK_CRC64), 0);

  request.setCopySourceRange(100, 299);
  EXPECT_EQ(request.Headers().at("x-yorb-copy-source-range"), "bytes=100-299");

  const char* const kConditions[] = {"x-yorb-copy-source-if-match", "x-yorb-copy-source-if-none-match",
                                     "x-yorb-copy-source-if-modified-since",
                                     "x-yorb-copy-source-if-unmodified-since"};
  // Empty conditions handed to the constructor count as not given. The setters further down treat
  // an empty string as a value and send the header with nothing in it.
  UploadPartCopyRequest unset("vela-test", "t", "src-bucket", "s", "up", 1, "", "", "", "");
  for (const char* name : kConditions) EXPECT_EQ(unset.Headers().count(name), 0u) << name;
  EXPECT_EQ(unset.Headers().count("x-yorb-copy-source-range"), 0u);
  EXPECT_EQ(unset.Headers().count("x-yorb-traffic-limit"), 0u);

  // The conditions are passed on untouched, so the quotes around the first ETag stay.
  UploadPartCopyRequest given("vela-test", "t", "src-bucket", "s", "up", 1, "\"e1\"", "e2", "Mon, 01 Jan 2024",
                              "Tue, 02 Jan 2024");
  const HeaderCollection g = given.Headers();
  EXPECT_EQ(g.at(kConditions[0]), "\"e1\"");
  EXPECT_EQ(g.at(kConditions[1]), "e2");
  EXPECT_EQ(g.at(kConditions[2]), "Mon, 01 Jan 2024");
  EXPECT_EQ(g.at(kConditions[3]), "Tue, 02 Jan 2024");

  unset.setSourceIfMatchETag("");
  unset.setSourceIfNotMatchETag("");
  unset.setSourceIfModifiedSince("");
  unset.setSourceIfUnModifiedSince("");
  unset.setTrafficLimit(1000);
  for (const char* name : kConditions) EXPECT_EQ(unset.Headers().at(name), "") << name << ": set, empty";
  EXPECT_EQ(unset.Headers().at("x-yorb-traffic-limit"), "1000");
}

TEST(MultipartRequestTest, PartCopyValidation) {
  constexpr uint64_t k5G = 5368709120ull;
  struct Case {
    const char* name;
    std::string src_bucket;
    std::string src_key;
    int32_t part;
    bool range;
    uint64_t start;
    uint64_t end;
    int32_t code;
  };
  // The range includes both ends, so its size is end - start + 1. From 1 to 5368709120 is exactly
  // 5 GiB and passes; starting at 0 adds one byte and gives 101020. The last row shows that the
  // range is checked before the part number.
  const Case cases[] = {
      {"whole source", "src-bucket", "s", 1, false, 0, 0, 0},
      {"last part", "src-bucket", "s", 10000, false, 0, 0, 0},
      {"part zero", "src-bucket", "s", 0, false, 0, 0, 101021},
      {"part beyond", "src-bucket", "s", 10001, false, 0, 0, 101021},
      {"bad source bucket", "Src_Bucket", "s", 1, false, 0, 0, 101001},
      {"source key with backslash", "src-bucket", "\\s", 1, false, 0, 0, 101002},
      {"end below start", "src-bucket", "s", 1, true, 10, 9, 101020},
      {"single byte", "src-bucket", "s", 1, true, 7, 7, 0},
      {"exactly 5 GiB", "src-bucket", "s", 1, true, 1, k5G, 0},
      {"a byte more", "src-bucket", "s", 1, true, 0, k5G, 101020},
      {"range before part number", "src-bucket", "s", 0, true, 10, 9, 101020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadPartCopyRequest request("vela-test", "target", c.src_bucket, c.src_key, "", c.part);
    // A separate flag is needed because 0 to 0 is itself a valid range and cannot stand for no
    // range.
    if (c.range) request.setCopySourceRange(c.start, c.end);
    EXPECT_EQ(request.Validate(), c.code);
  }
  // The target bucket is checked as well and gives the same code as a bad source bucket, so the
  // code alone does not tell which one was wrong.
  EXPECT_EQ(UploadPartCopyRequest("Bad_Bucket", "t", "src-bucket", "s", "", 1).Validate(), 101001);
}

TEST(MultipartRequestTest, ListPartsAndAbortKeys) {
  ListPartsRequest bare("vela-test", "k");
  bare.setVersionId("v1");
  EXPECT_EQ(bare.Parameters(), (ParameterCollection{{"uploadId", ""}}));
  ListPartsRequest request("vela-test", "k", "up");
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"uploadId", "up"}}));
  // Values above 1000 are lowered to 1000 and smaller ones are sent as they are, 0 included. The
  // last value tried is 7, and the full comparison below relies on it.
  for (const auto& [given, sent] : std::vector<std::pair<uint32_t, std::string>>{
           {5000, "1000"}, {1000, "1000"}, {0, "0"}, {7, "7"}}) {
    request.setMaxParts(given);
    EXPECT_EQ(request.Parameters().at("max-parts"), sent) << given;
  }
  // The marker has no such cap: the largest 32-bit value goes out unchanged.
  request.setPartNumberMarker(4294967295u);
  request.setEncodingType("url");
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"uploadId", "up"},
                                                       {"max-parts", "7"},
                                                       {"part-number-marker", "4294967295"},
                                                       {"encoding-type", "url"}}));

  AbortMultipartUploadRequest abort("vela-test", "k", "up");
  abort.setVersionId("v1");
  EXPECT_EQ(abort.Parameters(), (ParameterCollection{{"uploadId", "up"}}));
  EXPECT_EQ(abort.Validate(), 0);
  // A key of two dots is refused with the same code as an empty key.
  EXPECT_EQ(AbortMultipartUploadRequest("vela-test", "..", "up").Validate(), 101002);

  ListMultipartUploadsRequest uploads("vela-test");
  EXPECT_EQ(uploads.Parameters(), (ParameterCollection{{"uploads", ""}}));
  // Once set, an empty prefix is sent as a key without a value; a prefix that was never set is
  // left out, as the line above shows.
  uploads.setPrefix("");
  uploads.setDelimiter("/");
  uploads.setKeyMarker("a b");
  uploads.setUploadIdMarker("u1");
  uploads.setMaxUploads(2000);
  uploads.setEncodingType("url");
  EXPECT_EQ(uploads.Parameters(), (ParameterCollection{{"uploads", ""},
                                                       {"prefix", ""},
                                                       {"delimiter", "/"},
                                                       {"key-marker", "a b"},
                                                       {"upload-id-marker", "u1"},
                                                       {"max-uploads", "1000"},
                                                       {"encoding-type", "url"}}));
  EXPECT_EQ(ListMultipartUploadsRequest("Bad_Bucket").Validate(), 101001);
}

// ---------------------------------------------------------------------------
// Readers.

std::string PartsDoc(const std::string& inner, const std::string& root = "ListPartsResult") {
  // The root name is a parameter so that a test can put the same content under a different root.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">" + inner + "</" + root + ">";
}

TEST(MultipartResultTest, ListPartsNumbersBooleansAndKeys) {
  struct Case {
    const char* name;
    std::string inner;
    uint32_t next_marker;
    bool truncated;
    std::string key;
  };
  // Numbers are read from their leading digits after optional spaces, and only the low 32 bits are
  // kept: 4294967298 is 2^32 + 2 and gives 2, and -1 wraps to 4294967295. A flag is true for
  // lower-case "true" or a non-zero number. Keys are percent-decoded only if the encoding is url
  // in either case, and a plus sign is never turned into a space.
  const Case cases[] = {
      {"digits then letters", "<NextPartNumberMarker>12abc</NextPartNumberMarker>", 12, false, ""},
      {"no digits", "<NextPartNumberMarker>abc</NextPartNumberMarker>", 0, false, ""},
      {"minus one into unsigned", "<NextPartNumberMarker>-1</NextPartNumberMarker>", 4294967295u, false, ""},
      {"low 32 bits kept", "<NextPartNumberMarker>4294967298</NextPartNumberMarker>", 2, false, ""},
      {"leading space", "<NextPartNumberMarker>  9</NextPartNumberMarker>", 9, false, ""},
      {"empty element keeps the default", "<NextPartNumberMarker/><IsTruncated/>", 0, false, ""},
      {"true", "<IsTruncated>true</IsTruncated>", 0, true, ""},
      {"one", "<IsTruncated>1</IsTruncated>", 0, true, ""},
      {"seven", "<IsTruncated>7</IsTruncated>", 0, true, ""},
      {"zero", "<IsTruncated>0</IsTruncated>", 0, false, ""},
      {"True", "<IsTruncated>True</IsTruncated>", 0, false, ""},
      {"TRUE", "<IsTruncated>TRUE</IsTruncated>", 0, false, ""},
      {"yes", "<IsTruncated>yes</IsTruncated>", 0, false, ""},
      {"url decodes", "<EncodingType>url</EncodingType><Key>a%2Fb</Key>", 0, false, "a/b"},
      {"URL decodes", "<EncodingType>URL</EncodingType><Key>a%2Fb%20c</Key>", 0, false, "a/b c"},
      {"plus stays", "<EncodingType>url</EncodingType><Key>a+b</Key>", 0, false, "a+b"},
      {"no encoding keeps escapes", "<Key>a%2Fb</Key>", 0, false, "a%2Fb"},
      {"other encoding keeps escapes", "<EncodingType>base64</EncodingType><Key>a%2Fb</Key>", 0, false, "a%2Fb"},
      {"entities resolved", "<Key>a&amp;b</Key>", 0, false, "a&b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListPartsResult result(PartsDoc(c.inner));
    EXPECT_TRUE(result.ParseDone());
    EXPECT_EQ(result.NextPartNumberMarker(), c.next_marker);
    EXPECT_EQ(result.IsTruncated(), c.truncated);
    EXPECT_EQ(result.Key(), c.key);
  }
  // The encoding name is returned as it was written, although it is compared without regard to
  // case.
  EXPECT_EQ(ListPartsResult(PartsDoc("<EncodingType>URL</EncodingType>")).EncodingType(), "URL");
}

TEST(MultipartResultTest, ListPartsPartsInDocumentOrder) {
  // The parts are out of numerical order, separated by a foreign element and followed by an empty
  // one. The reader has to keep document order, skip the stranger and still count the empty part.
  const std::string doc = PartsDoc(
      "<Bucket>vela-test</Bucket><Key>k</Key><UploadId>U%2F1</UploadId><PartNumberMarker>0</PartNumberMarker>"
      "<MaxParts>2</MaxParts><IsTruncated>true</IsTruncated><NextPartNumberMarker>3</NextPartNumberMarker>"
      "<Part><PartNumber>3</PartNumber><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
      "<ETag>\"E3\"</ETag><Size>102400</Size><HashCrc64ecma>18446744073709551615</HashCrc64ecma></Part>"
      "<Other/>"
      "<Part><PartNumber>1</PartNumber><ETag>E1</ETag><Size>-5</Size><HashCrc64ecma>12</HashCrc64ecma></Part>"
      "<Part/>");
  const ListPartsResult result(ModelBytes(doc));
  ASSERT_TRUE(result.ParseDone());
  EXPECT_EQ(result.Bucket(), "vela-test");
  EXPECT_EQ(result.UploadId(), "U%2F1") << "never decoded";
  EXPECT_EQ(result.MaxParts(), 2u);
  // Has to stop the test on a wrong count, since the elements are then accessed by index.
  ASSERT_EQ(result.PartList().size(), 3u);
  const ListedPart& a = result.PartList()[0];
  EXPECT_EQ(a.PartNumber(), 3);
  EXPECT_EQ(a.Size(), 102400);
  // The largest 64-bit value must survive, so it cannot be read through a signed or a 32-bit type.
  EXPECT_EQ(a.CRC64(), 18446744073709551615ull);
  EXPECT_EQ(a.ETag(), "E3");
  EXPECT_EQ(a.LastModified(), "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(result.PartList()[1].PartNumber(), 1);
  EXPECT_EQ(result.PartList()[1].ETag(), "E1");
  // The size is signed and a negative number is passed on without being refused.
  EXPECT_EQ(result.PartList()[1].Size(), -5);
  const ListedPart& empty = result.PartList()[2];
  EXPECT_EQ(empty.PartNumber(), 0);
  EXPECT_EQ(empty.Size(), 0);
  EXPECT_EQ(empty.CRC64(), 0u);
  EXPECT_EQ(empty.ETag(), "");
}

TEST(MultipartResultTest, RootsAndBrokenBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool parts_done;
    bool uploads_done;
    bool initiate_done;
  };
  // The part listing counts any well-formed document as parsed, even an error document, and simply
  // finds no fields in it. The other two readers insist on their own root. Callers that list parts
  // therefore cannot take ParseDone() as proof of a real listing.
  const Case cases[] = {
      {"empty body", "", false, false, false},
      {"not XML", "{\"a\":1}", false, false, false},
      {"truncated XML", "<ListPartsResult><Key>k</Key>", false, false, false},
      {"other root", "<Other><Key>k</Key></Other>", true, false, false},
      {"error document", "<Error><Code>NoSuchUpload</Code></Error>", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ListPartsResult parts(c.body);
    EXPECT_EQ(parts.ParseDone(), c.parts_done);
    // No row may yield a key, including the truncated document, where one appears before the text
    // breaks off.
    EXPECT_EQ(parts.Key(), "");
    EXPECT_EQ(ListMultipartUploadsResult(c.body).ParseDone(), c.uploads_done);
    EXPECT_EQ(InitiateMultipartUploadResult(c.body).ParseDone(), c.initiate_done);
    EXPECT_FALSE(UploadPartCopyResult(c.body).ParseDone());
    // For a completion an empty body counts as parsed, while the other readers reject it.
    EXPECT_EQ(CompleteMultipartUploadResult(c.body).ParseDone(), c.body.empty());
  }
  const ListPartsResult extra(PartsDoc("<Key>k</Key>", "ListPartsResultExtra"));
  EXPECT_TRUE(extra.ParseDone());
  EXPECT_EQ(extra.Key(), "k") << "a longer root name that begins with the expected one is read";
}

TEST(MultipartResultTest, BodiesOverSixteenMebibytesAreNotRead) {
  // The padding alone is as long as the limit, so any document in front of it goes over. Spaces
  // after the root are legal XML, so only the size can cause the failure.
  const std::string pad(16u << 20, ' ');
  const std::string doc = "<ListPartsResult><Key>k</Key></ListPartsResult>";
  // The control case: with 1000 spaces the same document is read, which rules out the trailing
  // blanks as the cause.
  EXPECT_TRUE(ListPartsResult(ModelBytes(doc + std::string(1000, ' '))).ParseDone());
  const ListPartsResult big(ModelBytes(doc + pad));
  EXPECT_FALSE(big.ParseDone());
  EXPECT_EQ(big.Key(), "");
  EXPECT_FALSE(InitiateMultipartUploadResult(ModelBytes(
                   "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>" + pad))
                   .ParseDone());
  EXPECT_FALSE(CompleteMultipartUploadResult(ModelBytes("<CompleteMultipartUploadResult/>" + pad), {}).ParseDone());
}

TEST(MultipartResultTest, ListUploadsPrefixesUploadsAndDecoding) {
  // Uploads and prefixes are mixed, and some are empty. Of the four prefix elements only the two
  // with text are kept, whereas an empty upload still takes its place in the list.
  const std::string doc =
      "<ListMultipartUploadsResult><Bucket>vela-test</Bucket><EncodingType>url</EncodingType>"
      "<KeyMarker>a%20b</KeyMarker><UploadIdMarker>u%2F0</UploadIdMarker><NextKeyMarker>c%2Fd</NextKeyMarker>"
      "<NextUploadIdMarker>u9</NextUploadIdMarker><MaxUploads>-1</MaxUploads><IsTruncated>1</IsTruncated>"
      "<CommonPrefixes><Prefix>p%2F1/</Prefix></CommonPrefixes>"
      "<Upload><Key>x%20y</Key><UploadId>u1</UploadId><Initiated>2024-01-01T00:00:00.000Z</Initiated></Upload>"
      "<CommonPrefixes><Prefix></Prefix></CommonPrefixes>"
      "<Upload/>"
      "<CommonPrefixes><Prefix>p2/</Prefix></CommonPrefixes>"
      "<CommonPrefixes/>"
      "</ListMultipartUploadsResult>";
  const ListMultipartUploadsResult result(ModelBytes(doc));
  ASSERT_TRUE(result.ParseDone());
  EXPECT_EQ(result.Bucket(), "vela-test");
  EXPECT_EQ(result.EncodingType(), "url");
  EXPECT_EQ(result.KeyMarker(), "a b");
  // The upload id marker stays encoded even though the encoding is url; only the key markers and
  // the prefixes and keys are decoded.
  EXPECT_EQ(result.UploadIdMarker(), "u%2F0");
  EXPECT_EQ(result.NextKeyMarker(), "c/d");
  EXPECT_EQ(result.NextUploadIdMarker(), "u9");
  EXPECT_EQ(result.MaxUploads(), 4294967295u);
  EXPECT_TRUE(result.IsTruncated());
  EXPECT_EQ(result.CommonPrefixes(), (std::vector<std::string>{"p/1/", "p2/"}));
  ASSERT_EQ(result.MultipartUploadList().size(), 2u);
  EXPECT_EQ(result.MultipartUploadList()[0].Key(), "x y");
  EXPECT_EQ(result.MultipartUploadList()[0].UploadId(), "u1");
  EXPECT_EQ(result.MultipartUploadList()[0].Initiated(), "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(result.MultipartUploadList()[1].Key(), "");

  // The same marker without an encoding element is left with its escape.
  const ListMultipartUploadsResult plain(
      "<ListMultipartUploadsResult><KeyMarker>a%20b</KeyMarker></ListMultipartUploadsResult>");
  EXPECT_TRUE(plain.ParseDone());
  EXPECT_EQ(plain.KeyMarker(), "a%20b");
  // A result built from nothing must have defined values and must not claim to be parsed.
  const ListMultipartUploadsResult none;
  EXPECT_FALSE(none.ParseDone());
  EXPECT_EQ(none.MaxUploads(), 0u);
  EXPECT_FALSE(none.IsTruncated());
}

TEST(MultipartResultTest, InitiateDecodesOnlyTheKey) {
  struct Case {
    const char* encoding;  // null: no element
    std::string key;
  };
  // The encoding matches if it begins with url in either case, so "urlx" decodes but "ur" does
  // not. An empty element behaves like a missing one.
  const Case cases[] = {{"URL", "a b/c"}, {"url", "a b/c"}, {"urlx", "a b/c"}, {"ur", "a%20b%2Fc"},
                        {"", "a%20b%2Fc"}, {nullptr, "a%20b%2Fc"}};
  for (const Case& c : cases) {
    // The null entry must be replaced before it is used as text, both here and in the last
    // comparison of the loop.
    SCOPED_TRACE(c.encoding ? c.encoding : "(none)");
    std::string doc = "<InitiateMultipartUploadResult><Bucket>b%20x</Bucket><Key>a%20b%2Fc</Key>"
                      "<UploadId>u%2F1</UploadId>";
    if (c.encoding) doc += std::string("<EncodingType>") + c.encoding + "</EncodingType>";
    doc += "</InitiateMultipartUploadResult>";
    const InitiateMultipartUploadResult result(ModelBytes(doc));
    EXPECT_TRUE(result.ParseDone());
    EXPECT_EQ(result.Key(), c.key);
    // The bucket and the upload id hold escapes as well, to show that they stay encoded in every
    // row.
    EXPECT_EQ(result.Bucket(), "b%20x");
    EXPECT_EQ(result.UploadId(), "u%2F1");
    EXPECT_EQ(result.EncodingType(), c.encoding ? c.encoding : "");
  }
}

TEST(MultipartResultTest, CompletionXmlJsonAndHeaders) {
  const std::string xml =
      "<CompleteMultipartUploadResult><EncodingType>url</EncodingType><Location>http%3A%2F%2Fh%2Fa%2Fb</Location>"
      "<Bucket>b%2Fx</Bucket><Key>a%2Fb</Key><ETag>\"X-2\"</ETag></CompleteMultipartUploadResult>";
  // The ETag here differs from the one in the XML, so each check can tell which source was used.
  const HeaderCollection headers = {{"ETag", "\"HEADER\""},
                                    {"x-yorb-hash-crc64ecma", "18446744073709551615"},
                                    {"x-yorb-request-id", "rid"},
                                    {"x-yorb-version-id", "v7"},
                                    {"Content-Type", "application/xml"}};
  const CompleteMultipartUploadResult parsed(ModelBytes(xml), headers);
  EXPECT_TRUE(parsed.ParseDone());
  EXPECT_EQ(parsed.Key(), "a/b");
  EXPECT_EQ(parsed.Location(), "http://h/a/b");
  EXPECT_EQ(parsed.Bucket(), "b%2Fx");
  EXPECT_EQ(parsed.ETag(), "\"X-2\"") << "quotes kept, header not consulted";
  EXPECT_EQ(parsed.CRC64(), 18446744073709551615ull);
  EXPECT_EQ(parsed.RequestId(), "rid");
  EXPECT_EQ(parsed.VersionId(), "v7");
  EXPECT_EQ(parsed.Content(), nullptr);

  // The type is compared without regard to case. For JSON the result keeps the caller's stream and
  // takes the ETag from the headers, with the quotes removed.
  for (const char* type : {"application/json", "Application/JSON"}) {
    SCOPED_TRACE(type);
    const IOStreamPtr body = ModelBytes("{\"Status\":\"OK\"}");
    HeaderCollection h = headers;
    h["Content-Type"] = type;
    const CompleteMultipartUploadResult json(body, h);
    EXPECT_TRUE(json.ParseDone());
    EXPECT_EQ(json.Content(), body);
    EXPECT_EQ(json.ETag(), "HEADER");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*json.Content()), {}), "{\"Status\":\"OK\"}")
        << "left unread";
  }
  HeaderCollection charset = headers;
  charset["Content-Type"] = "application/json; charset=utf-8";
  EXPECT_FALSE(CompleteMultipartUploadResult(ModelBytes("{\"Status\":\"OK\"}"), charset).ParseDone())
      << "a type with parameters is read as XML";

  // With no body the headers are the only source, so the ETag comes from there and the key stays
  // empty.
  const CompleteMultipartUploadResult empty(ModelBytes(""), headers);
  EXPECT_TRUE(empty.ParseDone());
  EXPECT_EQ(empty.ETag(), "HEADER");
  EXPECT_EQ(empty.Key(), "");
  EXPECT_FALSE(CompleteMultipartUploadResult(ModelBytes("<Error/>"), headers).ParseDone());
  // A correct root without an ETag also falls back to the header, so the body takes precedence
  // only when it has one.
  const CompleteMultipartUploadResult no_etag(ModelBytes("<CompleteMultipartUploadResult/>"), headers);
  EXPECT_TRUE(no_etag.ParseDone());
  EXPECT_EQ(no_etag.ETag(), "HEADER");
}

TEST(MultipartResultTest, PartCopyResult) {
  const HeaderCollection headers = {{"x-yorb-copy-source-version-id", "sv1"}, {"x-yorb-version-id", "v2"}};
  // The ETag is wrapped in two pairs of quotes, and both must go. The completion differs: it keeps
  // the quotes of an ETag found in its XML.
  const UploadPartCopyResult result(
      ModelBytes("<CopyPartResult><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>\"\"E\"\"</ETag>"
            "</CopyPartResult>"),
      headers);
  EXPECT_TRUE(result.ParseDone());
  EXPECT_EQ(result.ETag(), "E");
  EXPECT_EQ(result.LastModified(), "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(result.SourceVersionId(), "sv1");
  EXPECT_EQ(result.VersionId(), "v2");
  const UploadPartCopyResult other(ModelBytes("<CopyObjectResult><ETag>E</ETag></CopyObjectResult>"), headers);
  EXPECT_FALSE(other.ParseDone());
  EXPECT_EQ(other.ETag(), "");
  EXPECT_EQ(other.SourceVersionId(), "sv1") << "read whatever the body holds";
  // As with the part listing, a root that only begins with the expected name is accepted.
  EXPECT_TRUE(UploadPartCopyResult("<CopyPartResultLonger/>").ParseDone());
}

TEST(MultipartResultTest, CombinedPartCrcEqualsTheWholeObjects) {
  // The fixed seed makes every run use the same parts, so a failure can be repeated.
  std::mt19937 random(7);
  std::string whole;
  PartList parts;
  for (int i = 1; i <= 6; ++i) {
    // Sizes range from 0 to 4999 bytes, and the contents are random too, so zero bytes may occur
    // anywhere in a part.
    std::string part(static_cast<size_t>(random() % 5000), '\0');
    for (char& c : part) c = static_cast<char>(random());
    whole += part;
    // Each part carries its size as well as its CRC, and the list follows the order in which the
    // parts were joined. Each CRC starts from 0, so the combination has to account for the bytes
    // that come after a part.
    parts.emplace_back(i, static_cast<int64_t>(part.size()), CRC64::CalcCRC(0, part.data(), part.size()), "");
  }
  EXPECT_EQ(CombinedPartCrc64(parts), CRC64::CalcCRC(0, whole.data(), whole.size()));
  // No parts give 0, the same value that the calculation starts from.
  EXPECT_EQ(CombinedPartCrc64({}), 0u);
}

}  // namespace
}  // namespace NimbusCloud::YORB
