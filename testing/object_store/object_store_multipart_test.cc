// The store's multipart service checked from outside: uploads opened, filled
// from bodies and from stored objects, listed page by page, completed only
// from the parts they hold in order, and the faults the resumable transfers
// are tested with.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "testing/object_store/object_store_fixture.h"
#include "testing/object_store/object_store_test_support.h"

namespace vela::testing {
namespace {

// Parts go into the body in the order given, neither sorted nor merged, so a test can send a
// misordered or repeated list on purpose. An ETag is written as it comes, quoted or bare. An empty
// list gives a root element with no Part, which the store answers with MalformedXML.
std::string CompleteBody(const std::vector<std::pair<int, std::string>>& parts) {
  std::string body = "<CompleteMultipartUpload>\n";
  for (const auto& [number, etag] : parts)
    body += "<Part>\n  <PartNumber>" + std::to_string(number) + "</PartNumber>\n  <ETag>" + etag + "</ETag>\n</Part>";
  return body + "</CompleteMultipartUpload>";
}

// The helpers are static and take the Http handle as an argument, so a test can run one upload
// over several connections. Only the tests themselves and SetUp reach for store_.
class ObjectStoreMultipartTest : public ObjectStoreTest {
 protected:
  // The base SetUp has to run first, since store_ is used right after it. Forgetting the bucket's
  // uploads matters because the tests assert exact numbers of open uploads, and one left open
  // earlier would break them. Zero forgotten is fine, hence the comparison with 0.
  void SetUp() override {
    ObjectStoreTest::SetUp();
    ASSERT_GE(store_->ForgetUploads(kBucket), 0);
  }

  // Opens an upload and returns its id. The x-yorb- headers are passed twice, once in headers as
  // "name: value" and once in lines as "name:value" with a newline, while Content-Type goes in
  // headers alone. Checks use EXPECT because an ASSERT macro cannot stand in a function that
  // returns a value, so a caller that needs the id must test it for emptiness.
  static std::string Initiate(Http& http, const std::string& key, std::vector<std::string> headers = {},
                              const std::string& lines = "") {
    const Reply r = Send(http, "POST", key, "uploads", "?uploads", "", std::move(headers), lines);
    EXPECT_EQ(r.status, 200) << r.body;
    return Element(r.body, "UploadId");
  }

  // Both parameters are sent and signed as the same text, with partNumber before uploadId. The
  // order counts: the signature cases further down show the reverse order refused with 403.
  static Reply UploadPart(Http& http, const std::string& key, const std::string& id, int number,
                          const std::string& data) {
    const std::string q = "partNumber=" + std::to_string(number) + "&uploadId=" + id;
    return Send(http, "PUT", key, q, "?" + q, data);
  }

  // Sends a part with no body, whose bytes come from source, a path the caller has already
  // percent-encoded. The headers in extra add a range or conditions, and may come in any order.
  static Reply CopyPart(Http& http, const std::string& key, const std::string& id, int number,
                        const std::string& source, const std::vector<std::pair<std::string, std::string>>& extra) {
    const std::string q = "partNumber=" + std::to_string(number) + "&uploadId=" + id;
    std::vector<std::pair<std::string, std::string>> all = {{"x-yorb-copy-source", source}};
    all.insert(all.end(), extra.begin(), extra.end());
    // Sorting by name before the loop gives both forms the same order whatever the caller passed.
    // With a range and an if-match the result is x-yorb-copy-source, then
    // x-yorb-copy-source-if-match, then x-yorb-copy-source-range, as a shorter name sorts before
    // one that extends it.
    std::sort(all.begin(), all.end());
    std::vector<std::string> headers;
    std::string lines;
    for (const auto& [n, v] : all) {
      headers.push_back(n + ": " + v);
      lines += n + ":" + v + "\n";
    }
    return Send(http, "PUT", key, q, "?" + q, "", headers, lines);
  }

  static Reply Complete(Http& http, const std::string& key, const std::string& id,
                        const std::vector<std::pair<int, std::string>>& parts) {
    // Built once and kept, because the Content-MD5 must be that of the very bytes sent.
    const std::string body = CompleteBody(parts);
    return Send(http, "POST", key, "uploadId=" + id, "?uploadId=" + id, body,
                {"Content-Type: application/xml", "Content-MD5: " + Md5(body)});
  }
};

// An upload opened with metadata, filled with three parts (one sent twice),
// listed two parts a page, and completed: the object is the parts' bytes with
// their combined CRC-64 and the initiate's headers, and the upload is gone.
TEST_F(ObjectStoreMultipartTest, UploadsListsAndCompletes) {
  Http http;
  // The slash and the space make encoding visible: plain answers give the key back as it stands,
  // while the copy source and url-encoded answers need mp%2Fa%20b.bin.
  const std::string key = "mp/a b.bin";
  const std::string id =
      Initiate(http, key, {"Content-Type: text/plain", "x-yorb-meta-origin: test"}, "x-yorb-meta-origin:test\n");
  ASSERT_FALSE(id.empty());
  auto uploads = store_->Uploads(kBucket);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].upload_id, id);
  EXPECT_EQ(uploads[0].key, key);
  // Uploads() asks the store directly and leaves no request record, so Last() still gives the
  // initiate here.
  EXPECT_EQ(Last().op, "initiate");
  EXPECT_EQ(Last().upload_id, id);

  // The sizes put the seams at offsets 200000 and 400000 and the last byte at 401233, which the
  // ranges further down are built on.
  const std::vector<std::string> data = {RandomBytes(200000, 1), RandomBytes(200000, 2), RandomBytes(1234, 3)};
  // If this first part 2 were kept beside its successor there would be four parts, and if it won,
  // parts[1].size would be 99 instead of 200000.
  ASSERT_EQ(UploadPart(http, key, id, 2, RandomBytes(99, 9)).status, 200);  // replaced below
  // Sent as 3, 2, 1, so a listing in the order 1, 2, 3 shows that the store sorts by number and
  // not by arrival. Part numbers start at 1, hence data[n - 1].
  for (int n = 3; n >= 1; --n) {
    const Reply r = UploadPart(http, key, id, n, data[n - 1]);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("etag"), Etag(data[n - 1]));
    EXPECT_EQ(r.Header("x-yorb-hash-crc64ecma"), std::to_string(Crc64(data[n - 1])));
    const auto rec = Last();
    EXPECT_EQ(rec.op, "upload-part");
    EXPECT_EQ(rec.part_number, n);
    EXPECT_EQ(rec.upload_id, id);
    EXPECT_EQ(rec.body_bytes, static_cast<int64_t>(data[n - 1].size()));
  }
  uploads = store_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.size(), 3u);
  // Index 1 is part 2, as the parts are held in number order.
  EXPECT_EQ(uploads[0].parts[1].size, 200000);
  EXPECT_EQ(uploads[0].parts[1].crc64, Crc64(data[1]));

  // The pages: parts 1-2, then 3; the walk follows NextPartNumberMarker.
  std::vector<std::string> numbers, sizes, crcs, etags;
  std::string marker;
  // The walk should end on page index 1. The bound of three keeps a listing that claims to be
  // truncated for ever from hanging the test.
  for (int page = 0; page < 3; ++page) {
    std::string q = "max-parts=2&uploadId=" + id;
    if (!marker.empty())
      q += "&part-number-marker=" + marker;
    // Only uploadId is signed; max-parts and part-number-marker travel in the query but stay out
    // of the sub-resource.
    const Reply r = Send(http, "GET", key, q, "?uploadId=" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Last().op, "list-parts");
    EXPECT_EQ(Element(r.body, "MaxParts"), "2");
    EXPECT_EQ(Element(r.body, "UploadId"), id);
    EXPECT_EQ(Element(r.body, "Key"), key);
    // The first page, asked for without a marker, reports 0; the second echoes the marker it was
    // sent, here 2.
    EXPECT_EQ(Element(r.body, "PartNumberMarker"), marker.empty() ? "0" : marker);
    // The address of each list picks the element to collect into it, so one loop fills all four.
    // Elements has to match whole names, as the answer also holds PartNumberMarker and
    // NextPartNumberMarker beside PartNumber.
    for (auto* list : {&numbers, &sizes, &crcs, &etags}) {
      const char* name = list == &numbers ? "PartNumber" : list == &sizes ? "Size"
                         : list == &crcs  ? "HashCrc64ecma" : "ETag";
      for (const auto& v : Elements(r.body, name))
        list->push_back(v);
    }
    marker = Element(r.body, "NextPartNumberMarker");
    if (Element(r.body, "IsTruncated") != "true")
      break;
    // Reached only when the page said it was truncated, which may be true of the first page alone.
    EXPECT_EQ(page, 0);
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(sizes, (std::vector<std::string>{"200000", "200000", "1234"}));
  // An ASSERT, because the loop below indexes crcs up to 2.
  ASSERT_EQ(crcs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(crcs[i], std::to_string(Crc64(data[i])));
    EXPECT_EQ(etags[i], Etag(data[i]));
  }

  // Parts 1 and 3 are named by bare ETags and part 2 by a quoted one, so both forms must be
  // accepted in one list.
  const Reply r = Complete(http, key, id, {{1, Unquoted(etags[0])}, {2, etags[1]}, {3, Unquoted(etags[2])}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string whole = data[0] + data[1] + data[2];
  EXPECT_EQ(Last().op, "complete");
  EXPECT_EQ(r.Header("x-yorb-hash-crc64ecma"), std::to_string(Crc64(whole)));
  EXPECT_EQ(Element(r.body, "Key"), key);
  EXPECT_EQ(Element(r.body, "Bucket"), kBucket);
  const std::string etag = Element(r.body, "ETag");
  // The last three characters are a hyphen, the number of parts and the closing quote.
  EXPECT_EQ(etag.substr(etag.size() - 3), "-3\"") << etag;
  // The third argument is true wherever a test goes on to read data; calls that need only the
  // ETag, size or checksum leave it out.
  auto stored = store_->Object(kBucket, key, true);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, whole);
  EXPECT_EQ(stored->crc64, Crc64(whole));
  EXPECT_EQ(stored->type, "Multipart");
  // The store's record holds the ETag bare, while the answer wraps it in quotes.
  EXPECT_EQ("\"" + stored->etag + "\"", etag);
  EXPECT_EQ(stored->Header("Content-Type"), "text/plain");
  EXPECT_EQ(stored->Header("x-yorb-meta-origin"), "test");
  EXPECT_TRUE(store_->Uploads().empty());
  // Read back whole and by ranges across the parts' seams, and copied from
  // by a range that spans two parts.
  EXPECT_EQ(Get(http, key).body, whole);
  // Both ends are inclusive, so the length is to - from + 1. The first range takes ten bytes on
  // each side of the seam at 200000, the second a single byte, and the third the last byte of part
  // 2 with all 1234 of part 3, 1235 in all.
  for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{{199990, 200009}, {0, 0}, {399999, 401233}}) {
    const Reply part = Get(http, key, {"Range: bytes=" + std::to_string(from) + "-" + std::to_string(to)});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, whole.substr(from, to - from + 1));
    EXPECT_EQ(Last().sent_bytes, static_cast<int64_t>(to - from + 1));
  }
  // This upload stays open to the end of the test, so it is started only after the check that none
  // are left.
  const std::string copy_id = Initiate(http, "mp/seam");
  // The range covers 100001 bytes: 50000 from the end of the first part and 50001 from the second.
  const Reply seam = CopyPart(http, "mp/seam", copy_id, 1, "/vela-test/mp%2Fa%20b.bin",
                              {{"x-yorb-copy-source-range", "bytes=150000-250000"}});
  EXPECT_EQ(Element(seam.body, "ETag"), Etag(whole.substr(150000, 100001)));
  // Done: the id is spent.
  EXPECT_EQ(Complete(http, key, id, {{1, Unquoted(etags[0])}}).status, 404);
  EXPECT_EQ(Element(Send(http, "GET", key, "uploadId=" + id, "?uploadId=" + id).body, "Code"), "NoSuchUpload");

  // Asked for url encoding, the answers encode the key.
  const Reply url = Send(http, "POST", key, "encoding-type=url&uploads", "?uploads");
  EXPECT_EQ(Element(url.body, "EncodingType"), "url");
  EXPECT_EQ(Element(url.body, "Key"), "mp%2Fa%20b.bin");
}

// Complete holds the upload to what it stored: each refusal leaves it as it
// was, and the right list still completes it afterwards.
TEST_F(ObjectStoreMultipartTest, CompleteRefusesPartsItDoesNotHold) {
  Http http;
  const std::string key = "mp/refused";
  const std::string id = Initiate(http, key);
  const std::string one = RandomBytes(5000, 4), two = RandomBytes(3000, 5);
  // The ETags come from the answers' headers, where they are quoted, and are stripped so that the
  // case table holds bare ones.
  const std::string e1 = Unquoted(UploadPart(http, key, id, 1, one).Header("etag"));
  const std::string e2 = Unquoted(UploadPart(http, key, id, 2, two).Header("etag"));
  ASSERT_FALSE(e1.empty());
  // The upload id is a field of its own so that one row can name an unknown upload while the
  // others share the real one.
  struct Case {
    const char* name;
    std::string upload_id;
    std::vector<std::pair<int, std::string>> parts;
    long status;
    std::string code;
  };
  // Numbers must rise strictly, so a repeated part counts as an order error. The two InvalidPart
  // rows use ETags that do exist, but under another number: e1 belongs to part 1 and e2 to part 2,
  // so each ETag must match the part it is listed with.
  const std::vector<Case> cases = {
      {"parts out of order", id, {{2, e2}, {1, e1}}, 400, "InvalidPartOrder"},
      {"a part twice", id, {{1, e1}, {1, e1}}, 400, "InvalidPartOrder"},
      {"wrong part ETag", id, {{1, e1}, {2, e1}}, 400, "InvalidPart"},
      {"a part never sent", id, {{1, e1}, {3, e2}}, 400, "InvalidPart"},
      {"no parts", id, {}, 400, "MalformedXML"},
      {"unknown upload id", "0000FFFF0000FFFF0000FFFF0000FFFF", {{1, e1}}, 404, "NoSuchUpload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Complete(http, key, c.upload_id, c.parts);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Element(r.body, "Code"), c.code);
    EXPECT_EQ(Last().verdict, "ok");  // signed right: refused by the service
    EXPECT_FALSE(store_->Object(kBucket, key).has_value());
    // Checked after every refusal, since the next row and the final completion rely on the same
    // upload still holding both parts.
    const auto uploads = store_->Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].parts.size(), 2u);
  }
  // Not well-formed at all.
  const std::string junk = "<CompleteMultipartUpload><Part>";
  Reply r = Send(http, "POST", key, "uploadId=" + id, "?uploadId=" + id, junk,
                 {"Content-Type: application/xml", "Content-MD5: " + Md5(junk)});
  EXPECT_EQ(Element(r.body, "Code"), "MalformedXML");

  // A subset of the parts, in order, is a whole object.
  r = Complete(http, key, id, {{2, e2}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store_->Object(kBucket, key, true)->data, two);
}

// A part is signed over its sub-resources and goes only to an upload the
// store knows, under a number from 1 to 10000; abort ends the upload.
TEST_F(ObjectStoreMultipartTest, PartsNeedTheirSignatureUploadAndNumber) {
  Http http;
  const std::string key = "mp/parts";
  const std::string id = Initiate(http, key);
  const std::string q = "partNumber=1&uploadId=" + id;
  // The query is what the request carries and sub is what the signature covers. A row that lets
  // the two disagree expects 403.
  struct Case {
    const char* name;
    std::string query;
    std::string sub;  // signed after the resource
    long status;
    std::string code;
  };
  // The first four rows send the same query and vary only what is signed. The rest are signed
  // correctly, so their outcome depends on the upload and the number: 0 and 10001 fall just
  // outside the range, while 1 and 10000 are its ends and are stored.
  const std::vector<Case> cases = {
      {"sub-resources left out of the signature", q, "", 403, "SignatureDoesNotMatch"},
      {"partNumber left out of the signature", q, "?uploadId=" + id, 403, "SignatureDoesNotMatch"},
      {"another part number signed", q, "?partNumber=2&uploadId=" + id, 403, "SignatureDoesNotMatch"},
      {"sub-resources out of order", q, "?uploadId=" + id + "&partNumber=1", 403, "SignatureDoesNotMatch"},
      {"unknown upload", "partNumber=1&uploadId=nope", "?partNumber=1&uploadId=nope", 404, "NoSuchUpload"},
      {"part number 0", "partNumber=0&uploadId=" + id, "?partNumber=0&uploadId=" + id, 400, "InvalidArgument"},
      {"part number 10001", "partNumber=10001&uploadId=" + id, "?partNumber=10001&uploadId=" + id, 400,
       "InvalidArgument"},
      {"part number 10000", "partNumber=10000&uploadId=" + id, "?partNumber=10000&uploadId=" + id, 200, ""},
      {"signed right", q, "?" + q, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(http, "PUT", key, c.query, c.sub, "part bytes");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Element(r.body, "Code"), c.code);
    // The verdict concerns the signature only. It is "ok" for the 400 and 404 rows too, and for a
    // 403 it repeats the error code.
    EXPECT_EQ(Last().verdict, c.status == 403 ? c.code : "ok");
  }
  auto uploads = store_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // Only the two accepted rows left a part. Number 10000 was sent before number 1, yet 1 comes
  // first.
  ASSERT_EQ(uploads[0].parts.size(), 2u);
  EXPECT_EQ(uploads[0].parts[0].number, 1);
  EXPECT_EQ(uploads[0].parts[1].number, 10000);

  // A signed request of another upload's object does not reach this one.
  EXPECT_EQ(UploadPart(http, "mp/other", id, 1, "x").status, 404);
  Reply r = Send(http, "DELETE", key, "uploadId=" + id, "?uploadId=" + id);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(Last().op, "abort");
  EXPECT_TRUE(store_->Uploads().empty());
  // After the abort the id is unknown both to a late part and to a second abort; aborting twice
  // does not succeed twice.
  EXPECT_EQ(UploadPart(http, key, id, 1, "late").status, 404);
  r = Send(http, "DELETE", key, "uploadId=" + id, "?uploadId=" + id);
  EXPECT_EQ(Element(r.body, "Code"), "NoSuchUpload");
}

// Part copies take a range of a stored object under its conditions; the
// completed object is the ranges' bytes.
TEST_F(ObjectStoreMultipartTest, CopiesPartsFromRangesUnderConditions) {
  const std::string source = RandomBytes(10000, 6);
  ASSERT_TRUE(store_->PutObject("vela-other", "src/a b", source));
  // Read back for its ETag, which the conditional rows need.
  const auto src = store_->Object("vela-other", "src/a b");
  ASSERT_TRUE(src.has_value());
  // The key's own slash is encoded as %2F, so the only bare slashes are the one in front and the
  // one after the bucket.
  const std::string path = "/vela-other/src%2Fa%20b";
  Http http;
  const std::string key = "mp/copied";
  const std::string id = Initiate(http, key);
  // The source was stored a moment ago, so it lies between the two. An hour each way keeps the
  // outcome clear of the one-second steps of HTTP dates.
  const std::string past = HttpDate(time(nullptr) - 3600), future = HttpDate(time(nullptr) + 3600);
  struct Case {
    const char* name;
    int part;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string code;
    std::string bytes;  // the part's bytes when stored
  };
  // The source has 10000 bytes, so its last index is 9999. A range ending at 10000 is refused and
  // not shortened, one starting there is refused too, and a backward range is a bad argument (400)
  // instead of an unsatisfiable range (416). The ETag conditions take quoted and bare values
  // alike. Part 3 stays unfilled through the refusals until the last row copies the whole source
  // into it.
  const std::vector<Case> cases = {
      {"first range", 1, {{"x-yorb-copy-source-range", "bytes=0-3999"}}, 200, "", source.substr(0, 4000)},
      {"open range with the source's ETag",
       2,
       {{"x-yorb-copy-source-range", "bytes=4000-"}, {"x-yorb-copy-source-if-match", "\"" + src->etag + "\""}},
       200,
       "",
       source.substr(4000)},
      {"another ETag", 3, {{"x-yorb-copy-source-if-match", "\"0123\""}}, 412, "PreconditionFailed", ""},
      {"none-match its ETag", 3, {{"x-yorb-copy-source-if-none-match", src->etag}}, 412, "PreconditionFailed", ""},
      {"unmodified since the past", 3, {{"x-yorb-copy-source-if-unmodified-since", past}}, 412,
       "PreconditionFailed", ""},
      {"modified since the future", 3, {{"x-yorb-copy-source-if-modified-since", future}}, 412,
       "PreconditionFailed", ""},
      {"range past the end", 3, {{"x-yorb-copy-source-range", "bytes=9000-10000"}}, 416, "InvalidRange", ""},
      {"range starting at the size", 3, {{"x-yorb-copy-source-range", "bytes=10000-"}}, 416, "InvalidRange", ""},
      {"range backwards", 3, {{"x-yorb-copy-source-range", "bytes=20-10"}}, 400, "InvalidArgument", ""},
      {"whole source, conditions held",
       3,
       {{"x-yorb-copy-source-if-unmodified-since", future}, {"x-yorb-copy-source-if-none-match", "\"0123\""}},
       200,
       "",
       source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = CopyPart(http, key, id, c.part, path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Element(r.body, "Code"), c.code);
    const auto rec = Last();
    // The operation and part number are recorded for refused copies as well as for stored ones.
    EXPECT_EQ(rec.op, "part-copy");
    EXPECT_EQ(rec.part_number, c.part);
    if (c.status == 200) {
      EXPECT_EQ(Element(r.body, "ETag"), Etag(c.bytes));
      EXPECT_FALSE(Element(r.body, "LastModified").empty());
      EXPECT_EQ(r.Header("x-yorb-hash-crc64ecma"), std::to_string(Crc64(c.bytes)));
    }
  }
  EXPECT_EQ(CopyPart(http, key, id, 4, "/vela-other/missing", {}).status, 404);
  // The ETags are worked out here from the expected bytes, not taken from the answers, so
  // completion also proves that the store copied just those ranges.
  const Reply r = Complete(http, key, id,
                           {{1, Unquoted(Etag(source.substr(0, 4000)))},
                            {2, Unquoted(Etag(source.substr(4000)))},
                            {3, Unquoted(Etag(source))}});
  ASSERT_EQ(r.status, 200) << r.body;
  // 4000 and 6000 bytes make up the source once, and part 3 adds it again.
  EXPECT_EQ(store_->Object(kBucket, key, true)->data, source + source);
}

// The bucket's unfinished uploads, walked by key and upload-id markers, with
// a delimiter rolling keys up into common prefixes.
TEST_F(ObjectStoreMultipartTest, ListsUploadsPageByPage) {
  Http http;
  std::vector<std::pair<std::string, std::string>> opened;  // key, id
  // Opened out of order and with "c" twice. Sorted by key, the indexes into opened run 1, 3, 2, 0,
  // 4, the order the ids are checked in further down.
  for (const char* k : {"c", "a/1", "b", "a/2", "c"})
    opened.emplace_back(k, Initiate(http, k));
  // An empty key addresses the bucket. Of the query, only uploads is signed, so the callers may
  // vary markers, prefix and delimiter freely.
  const auto list = [&](const std::string& query) {
    const Reply r = Send(http, "GET", "", query, "?uploads");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Last().op, "list-uploads");
    return r;
  };
  // Two a page: (a/1) (a/2) | (b) (c first) | (c second).
  std::vector<std::string> keys, ids;
  std::string key_marker, id_marker;
  // Declared outside the loop because its value is checked afterwards. The break on the third page
  // skips the increment, which leaves 2.
  int pages = 0;
  for (; pages < 5; ++pages) {
    std::string q = "max-uploads=2&uploads";
    // The second page ends on the first "c", so the key alone could not say that another "c" is
    // still to come; the id marker settles it. The key is encoded because a marker such as a/2
    // holds a slash.
    if (!key_marker.empty())
      q = "key-marker=" + UrlEncode(key_marker) + "&" + q + "&upload-id-marker=" + id_marker;
    const Reply r = list(q);
    for (const auto& k : Elements(r.body, "Key"))
      keys.push_back(k);
    for (const auto& i : Elements(r.body, "UploadId"))
      ids.push_back(i);
    key_marker = Element(r.body, "NextKeyMarker");
    id_marker = Element(r.body, "NextUploadIdMarker");
    if (Element(r.body, "IsTruncated") != "true")
      break;
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/2", "b", "c", "c"}));
  // Of the two uploads of "c", the one opened first is listed first.
  EXPECT_EQ(ids, (std::vector<std::string>{opened[1].second, opened[3].second, opened[2].second, opened[0].second,
                                           opened[4].second}));

  Reply r = list("delimiter=%2F&uploads");
  EXPECT_EQ(Elements(r.body, "Key"), (std::vector<std::string>{"b", "c", "c"}));
  EXPECT_EQ(Elements(r.body, "Prefix"), (std::vector<std::string>{"", "a/"}));  // the query's, then the roll-up
  // A rolled-up prefix takes a place on the page like an upload does, and the marker to go on from
  // is then the prefix itself.
  r = list("delimiter=%2F&max-uploads=1&uploads");
  EXPECT_EQ(Element(r.body, "NextKeyMarker"), "a/");
  // As plain strings a/1 and a/2 sort after "a/", so the store must skip whatever lies under a
  // marker that is a prefix, or "a/" would be listed again.
  r = list("delimiter=%2F&key-marker=a%2F&uploads");  // the next page has the prefix no more
  EXPECT_EQ(Elements(r.body, "Key"), (std::vector<std::string>{"b", "c", "c"}));
  EXPECT_EQ(r.body.find("<CommonPrefixes>"), std::string::npos);
  r = list("prefix=a%2F&uploads");
  EXPECT_EQ(Elements(r.body, "Key"), (std::vector<std::string>{"a/1", "a/2"}));
  // Returns how many were dropped, and both uploads of "c" count.
  EXPECT_EQ(store_->ForgetUploads(kBucket), 5);
  EXPECT_TRUE(Elements(list("uploads").body, "Upload").empty());
}

// The faults the transfers are tested with: part N failing or cut, complete
// carried out with its answer dropped, an upload forgotten, and an object
// replaced under a ranged GET's If-Match.
TEST_F(ObjectStoreMultipartTest, FaultsOfPartsCompletionAndReplacedObjects) {
  Http http;
  const std::string key = "mp/faults";
  const std::string id = Initiate(http, key);
  const std::string part = RandomBytes(300000, 7);
  // The first argument selects the requests by operation and part, the second says what happens to
  // them. This one fails part 2 twice and then lets it through.
  ASSERT_TRUE(store_->AddFault({.op = "upload-part", .part = 2}, {{.times = 2, .status = 500}}));
  // Without times the fault strikes once. The cut at 100000 falls inside the 300000 bytes of the
  // part.
  ASSERT_TRUE(store_->AddFault({.op = "upload-part", .part = 3}, {{.drop_request_after = 100000}}));
  // Each on a connection of its own: libcurl sends a request again by itself
  // when a reused connection closes without an answer.
  std::vector<long> statuses;
  for (int n : {1, 2, 2, 2, 3, 3}) {
    Http fresh;
    statuses.push_back(UploadPart(fresh, key, id, n, part).status);
  }
  // Part 1 passes, part 2 gets 500 twice and then 200, and part 3 gets no answer, which shows as
  // status 0, and then 200.
  EXPECT_EQ(statuses, (std::vector<long>{200, 500, 500, 200, 0, 200}));
  auto records = store_->Requests();
  ASSERT_GE(records.size(), 7u);
  // Record 0 is the initiate, 1 is part 1, 2 to 4 are part 2 and 5 to 6 are part 3. The total of 7
  // also shows that no request was repeated unasked.
  const auto& cut = records[5];
  EXPECT_EQ(cut.part_number, 3);
  EXPECT_EQ(cut.fault, "drop_request");
  // Counts the bytes taken in before the cut, not the size of the part.
  EXPECT_EQ(cut.body_bytes, 100000);
  EXPECT_EQ(records[2].fault, "status:500");
  EXPECT_EQ(records.size(), 7u);
  ASSERT_EQ(store_->Uploads()[0].parts.size(), 3u);

  ASSERT_TRUE(store_->AddFault({.op = "complete"}, {{.drop_answer = true}}));
  const std::string e = Unquoted(Etag(part));
  Reply r;
  {
    // A fresh connection again: were the request repeated on its own, the repeat would find the
    // upload already completed and hide the lost answer.
    Http fresh;
    r = Complete(fresh, key, id, {{1, e}, {2, e}, {3, e}});
  }
  EXPECT_NE(r.result, CURLE_OK);
  EXPECT_EQ(Last().fault, "drop_answer");
  EXPECT_EQ(Last().status, 0);
  auto stored = store_->Object(kBucket, key);
  ASSERT_TRUE(stored.has_value());  // completed all the same
  EXPECT_EQ(stored->crc64, Crc64(part + part + part));
  // The fault is used up, so this answer arrives. It is the same as for an id that never existed,
  // so a repeated completion cannot tell success from a lost upload; only the object itself shows
  // it.
  r = Complete(http, key, id, {{1, e}, {2, e}, {3, e}});
  EXPECT_EQ(Element(r.body, "Code"), "NoSuchUpload");

  const std::string other = Initiate(http, key);
  ASSERT_EQ(UploadPart(http, key, other, 1, "x").status, 200);
  // Returns the number of uploads dropped, so a second call gives 0. To the client the upload then
  // looks the same as an aborted one.
  EXPECT_EQ(store_->ForgetUpload(other), 1);
  EXPECT_EQ(store_->ForgetUpload(other), 0);
  EXPECT_EQ(UploadPart(http, key, other, 2, "y").status, 404);
  EXPECT_EQ(Element(Send(http, "GET", key, "uploadId=" + other, "?uploadId=" + other).body, "Code"),
            "NoSuchUpload");

  // Replaced by bytes of the same size: a ranged GET holding the old ETag
  // fails, one holding the new succeeds.
  const std::string old_etag = stored->etag;
  std::string changed = part + part + part;
  // Flipping the lowest bit always alters the byte, and byte 500 lies within the range 0-999 read
  // below, so a stale answer would show in the body.
  changed[500] = static_cast<char>(changed[500] ^ 1);
  ASSERT_TRUE(store_->ReplaceObject(kBucket, key, changed));
  // Only an existing object can be replaced; a missing key gives false.
  EXPECT_FALSE(store_->ReplaceObject(kBucket, "mp/none", "x"));
  const auto now = store_->Object(kBucket, key);
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(now->etag, old_etag);
  EXPECT_EQ(now->size, stored->size);
  // The modification time must move as well, even though the replacement follows the completion
  // within moments.
  EXPECT_NE(now->last_modified, stored->last_modified);
  r = Get(http, key, {"Range: bytes=0-999", "If-Match: \"" + old_etag + "\""});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(Element(r.body, "Code"), "PreconditionFailed");
  r = Get(http, key, {"Range: bytes=0-999", "If-Match: \"" + now->etag + "\""});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, changed.substr(0, 1000));
  // The condition is weighed before the range: a matching If-None-Match answers 304 and not 206.
  r = Get(http, key, {"Range: bytes=1000-", "If-None-Match: \"" + now->etag + "\""});
  EXPECT_EQ(r.status, 304);
}

}  // namespace
}  // namespace vela::testing
