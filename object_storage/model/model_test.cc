// Headers, parameters and bodies of the requests, and the reading of results.
#include <gtest/gtest.h>

#include <sstream>

#include "object_storage/model/copy_object.h"
#include "object_storage/model/delete_object.h"
#include "object_storage/model/get_object.h"
#include "object_storage/model/presigned_url.h"
#include "object_storage/model/put_object.h"

namespace NimbusCloud::YORB {
namespace {

IOStreamPtr Stream(const std::string& text) { return std::make_shared<std::stringstream>(text); }
std::string Read(const IOStreamPtr& s) { return s ? std::string(std::istreambuf_iterator<char>(*s), {}) : "<none>"; }

TEST(RequestBaseTest, DefaultsOfHeadersBodyAndValidation) {
  HeadObjectRequest head("bucket", "key");
  EXPECT_EQ(head.Headers(), (HeaderCollection{{"Content-Type", "application/xml"}}));
  EXPECT_EQ(head.Body(), nullptr);
  head.setRequestPayer(RequestPayer::BucketOwner);
  EXPECT_FALSE(head.Headers().count("x-yorb-request-payer"));
  head.setRequestPayer(RequestPayer::Requester);
  EXPECT_EQ(head.Headers().at("x-yorb-request-payer"), "requester");
  EXPECT_TRUE(head.Parameters().empty());
  head.setVersionId("v1");
  EXPECT_EQ(head.Parameters(), (ParameterCollection{{"versionId", "v1"}}));
  EXPECT_EQ(HeadObjectRequest("Bad", "k").Validate(), 101001);
  EXPECT_EQ(HeadObjectRequest("bucket", "").Validate(), 101002);

  YorbResumableBaseRequest resumable("bucket", "key", "", 102399, 0);
  EXPECT_EQ(resumable.ThreadNum(), 1);
  EXPECT_EQ(resumable.Validate(), 101029);
  resumable.setPartSize(102400);
  EXPECT_EQ(resumable.Validate(), 0);
  resumable.setThreadNum(-3);
  EXPECT_EQ(resumable.Validate(), 101030);
  resumable.setThreadNum(2);
  resumable.setCheckpointDir(std::wstring(L"w"));
  EXPECT_EQ(resumable.Validate(), 101068);
  resumable.setCheckpointDir(std::string("/nonexistent-yorb-dir"));
  EXPECT_TRUE(resumable.CheckpointDirW().empty());
  EXPECT_EQ(resumable.Validate(), 101031);
  resumable.setCheckpointDir(std::string("/tmp"));
  EXPECT_EQ(resumable.Validate(), 0);

  LiveChannelRequest live("bucket", "c");
  live.setChannelName("ch1");
  EXPECT_EQ(live.ChannelName(), "ch1");
  EXPECT_EQ(live.key(), "ch1");
  live.setChannelName("a/b");
  EXPECT_EQ(live.Validate(), 101047);

  YorbObjectResult result(HeaderCollection{{"X-YORB-REQUEST-ID", "r"}, {"x-yorb-version-id", "v"}});
  EXPECT_EQ(result.RequestId(), "r");
  EXPECT_EQ(result.VersionId(), "v");
  EXPECT_FALSE(result.ParseDone());
}

TEST(PutObjectRequestTest, ValidationAndHeaders) {
  EXPECT_EQ(PutObjectRequest("Bad", "k", nullptr).Validate(), 101001);
  EXPECT_EQ(PutObjectRequest("bucket", "k", nullptr).Validate(), 101016);
  auto failed = Stream("x");
  failed->setstate(std::ios_base::failbit);
  EXPECT_EQ(PutObjectRequest("bucket", "k", failed).Validate(), 101017);
  auto bad = Stream("x");
  bad->setstate(std::ios_base::badbit);
  EXPECT_EQ(PutObjectRequest("bucket", "k", bad).Validate(), 101018);

  auto content = Stream("data");
  PutObjectRequest put("bucket", "logs/a.zip", content);
  EXPECT_EQ(put.Body(), content);
  EXPECT_TRUE(put.Flags() & REQUEST_FLAG_CHECK_CRC64);
  EXPECT_EQ(put.Headers(), (HeaderCollection{{"Content-Type", "application/zip"}}));
  put.MetaData().addHeader("x-yorb-request-payer", "mine");
  put.setRequestPayer(RequestPayer::Requester);
  put.setTrafficLimit(0);
  put.setCallback("", "var");
  put.MetaData().addUserHeader("Owner", "me");
  HeaderCollection h = put.Headers();
  EXPECT_EQ(h.at("x-yorb-request-payer"), "mine");
  EXPECT_EQ(h.at("x-yorb-traffic-limit"), "0");
  EXPECT_EQ(h.at("x-yorb-callback-var"), "var");
  EXPECT_FALSE(h.count("x-yorb-callback"));
  EXPECT_EQ(h.at("x-yorb-meta-Owner"), "me");
  put.setCallback("", "");
  EXPECT_FALSE(put.Headers().count("x-yorb-callback-var"));
  put.MetaData().setContentType("text/plain");
  EXPECT_EQ(put.Headers().at("content-type"), "text/plain");

  PutObjectByUrlRequest by_url("https://h/k?Signature=s", content);
  EXPECT_EQ(by_url.Path(), "https://h/k?Signature=s");
  EXPECT_EQ(by_url.Flags(), REQUEST_FLAG_PARAM_IN_PATH | REQUEST_FLAG_CHECK_CRC64);
  EXPECT_EQ(by_url.Headers(), (HeaderCollection{{"Date", ""}}));
}

TEST(PutObjectResultTest, FromAnswerHeadersAndBody) {
  const HeaderCollection headers{{"ETag", "\"abc\""}, {"x-yorb-hash-crc64ecma", "18446744073709551615"},
                                 {"x-yorb-request-id", "r"}};
  PutObjectResult with_body(headers, Stream("callback answer"));
  EXPECT_EQ(with_body.ETag(), "abc");
  EXPECT_EQ(with_body.CRC64(), 18446744073709551615ULL);
  EXPECT_EQ(with_body.RequestId(), "r");
  EXPECT_EQ(Read(with_body.Content()), "callback answer");
  PutObjectResult empty(HeaderCollection{{"ETag", "\"e\""}}, Stream(""));
  EXPECT_EQ(empty.Content(), nullptr);
  EXPECT_EQ(empty.CRC64(), 0u);
}

TEST(GetObjectRequestTest, RangesConditionsAndOverrides) {
  struct RangeCase {
    int64_t start, end;
    int32_t code;
    std::string header;
  };
  const RangeCase ranges[] = {{0, -1, 0, "bytes=0-"},   {100, 199, 0, "bytes=100-199"}, {5, 5, 0, "bytes=5-5"},
                              {5, 2, 101045, ""},       {-1, 10, 101045, ""},           {0, -2, 101045, ""}};
  for (const auto& r : ranges) {
    GetObjectRequest get("bucket", "k");
    get.setRange(r.start, r.end);
    EXPECT_EQ(get.Validate(), r.code) << r.start << "-" << r.end;
    if (r.code == 0) {
      EXPECT_EQ(get.Headers().at("Range"), r.header);
    }
  }
  GetObjectRequest get("bucket", "k");
  EXPECT_EQ(get.Validate(), 0);
  EXPECT_EQ(get.Range(), (std::pair<int64_t, int64_t>(-1, -1)));
  get.setRange(0, 99, true);
  EXPECT_EQ(get.Headers().at("x-yorb-range-behavior"), "standard");
  get.setRange(0, 99);
  EXPECT_FALSE(get.Headers().count("x-yorb-range-behavior"));
  get.addMatchingETagConstraint("a");
  get.addMatchingETagConstraint("b");
  get.setTrafficLimit(819200);
  get.addResponseHeaders(RequestResponseHeader::ContentType, "x");
  get.addResponseHeaders(RequestResponseHeader::ContentType, "text/plain");
  get.addResponseHeaders(static_cast<RequestResponseHeader>(9), "ignored");
  get.setProcess("image/resize");
  const HeaderCollection h = get.Headers();
  EXPECT_EQ(h.at("If-Match"), "a,b");
  EXPECT_FALSE(h.count("If-None-Match"));
  EXPECT_EQ(h.at("x-yorb-traffic-limit"), "819200");
  EXPECT_EQ(get.Parameters(), (ParameterCollection{{"response-content-type", "text/plain"},
                                                   {"x-yorb-process", "image/resize"}}));
  // Whole objects are always checked, whichever constructor made the request.
  GetObjectRequest conditional("bucket", "k", "since", "", {}, {"x"}, {});
  EXPECT_TRUE(conditional.Flags() & REQUEST_FLAG_CHECK_CRC64);
  EXPECT_EQ(conditional.Headers().at("If-Modified-Since"), "since");
  EXPECT_EQ(conditional.Headers().at("If-None-Match"), "x");

  GetObjectMetaRequest meta("bucket", "k");
  meta.setVersionId("v");
  EXPECT_EQ(meta.Parameters(), (ParameterCollection{{"objectMeta", ""}, {"versionId", "v"}}));

  EXPECT_EQ(GetObjectByUrlRequest("u").Headers(), (HeaderCollection{{"Date", ""}}));
  ObjectMetaData dated;
  dated.addHeader("date", "d");
  EXPECT_EQ(GetObjectByUrlRequest("u", dated).Headers(), (HeaderCollection{{"date", "d"}}));

  GetObjectResult result("b", "k", Stream("x"), {{"ETag", "\"abc\""}, {"x-yorb-meta-Who", "me"}});
  EXPECT_EQ(result.Metadata().ETag(), "abc");
  EXPECT_EQ(result.Metadata().UserMetaData().at("Who"), "me");
  EXPECT_EQ(result.Bucket(), "b");
  EXPECT_EQ(GetObjectResult("b", "k", ObjectMetaData()).RequestId(), "");
}

TEST(ObjectMetaDataTest, AccessorsAndConversions) {
  ObjectMetaData fresh;
  EXPECT_EQ(fresh.ContentLength(), -1);
  EXPECT_EQ(fresh.CRC64(), 0u);
  EXPECT_EQ(fresh.ETag(), "");
  ObjectMetaData m(HeaderCollection{{"x-yorb-meta-Key", "v"}, {"X-Yorb-Meta-Up", "w"}, {"ETag", "\"\"\""}});
  EXPECT_EQ(m.UserMetaData().at("Key"), "v");
  EXPECT_EQ(m.UserMetaData().begin()->first, "Key");
  EXPECT_EQ(m.HttpMetaData().at("X-Yorb-Meta-Up"), "w");
  EXPECT_EQ(m.ETag(), "");
  m.setContentLength(0);
  EXPECT_EQ(m.ContentLength(), 0);
  m.setCrc64(18446744073709551615ULL);
  EXPECT_EQ(m.HttpMetaData().at("x-yorb-hash-crc64ecma"), "18446744073709551615");
  EXPECT_EQ(m.CRC64(), 18446744073709551615ULL);
  m.addHeader("content-type", "t");
  EXPECT_EQ(m.ContentType(), "t");
  m.removeHeader("CONTENT-TYPE");
  EXPECT_FALSE(m.hasHeader("Content-Type"));
  m.addHeader("x-yorb-meta-Key", "http");
  EXPECT_EQ(m.toHeaderCollection().at("x-yorb-meta-Key"), "v");
  m = HeaderCollection{{"Other", "o"}};
  EXPECT_EQ(m.HttpMetaData().at("X-Yorb-Meta-Up"), "w");
  EXPECT_EQ(m.HttpMetaData().at("Other"), "o");
}

TEST(DeleteObjectsRequestTest, BodyParametersAndHeaders) {
  DeleteObjectsRequest request("bucket");
  request.addKey("a&b");
  request.addKey("x<y");
  EXPECT_TRUE(request.Flags() & REQUEST_FLAG_CONTENTMD5);
  EXPECT_EQ(Read(request.Body()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete>\n  <Quiet>false</Quiet>\n"
            "  <Object>\n    <Key>a&amp;b</Key>\n  </Object>\n  <Object>\n    <Key>x&lt;y</Key>\n  </Object>\n"
            "</Delete>\n");
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"delete", ""}}));
  request.setEncodingType("url");
  request.setRequestPayer(RequestPayer::BucketOwner);
  EXPECT_EQ(request.Parameters().at("encoding-type"), "url");
  EXPECT_FALSE(request.Headers().count("x-yorb-request-payer"));
  request.setRequestPayer(RequestPayer::Requester);
  EXPECT_EQ(request.Headers().at("x-yorb-request-payer"), "requester");

  DeleteObjectVersionsRequest versions("bucket");
  versions.setQuiet(true);
  versions.addObject(ObjectVersionKey("a"));
  versions.addObject(ObjectVersionKey("b", "v2"));
  EXPECT_EQ(Read(versions.Body()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete>\n  <Quiet>true</Quiet>\n"
            "  <Object>\n    <Key>a</Key>\n  </Object>\n"
            "  <Object>\n    <Key>b</Key>\n    <VersionId>v2</VersionId>\n  </Object>\n</Delete>\n");
  DeleteObjectsRequest empty("bucket");
  EXPECT_EQ(Read(empty.Body()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete>\n  <Quiet>false</Quiet>\n</Delete>\n");
}

TEST(DeleteResultsTest, Reading) {
  DeleteObjectsResult empty(std::string(""));
  EXPECT_TRUE(empty.ParseDone());
  EXPECT_TRUE(empty.Quiet());
  DeleteObjectsResult not_xml(std::string("<unclosed"));
  EXPECT_FALSE(not_xml.ParseDone());
  DeleteObjectsResult decoded(std::string(
      "<DeleteResult><EncodingType>URL</EncodingType><Deleted><Key>a%2Fb</Key></Deleted><Other/>"
      "<Deleted><VersionId>x</VersionId></Deleted><Deleted><Key>c</Key></Deleted></DeleteResult>"));
  EXPECT_TRUE(decoded.ParseDone());
  EXPECT_EQ(decoded.KeyList(), (DeletedKeyList{"a/b", "c"}));
  DeleteObjectsResult raw(std::string("<DeleteResult><Deleted><Key>a%2Fb</Key></Deleted></DeleteResult>"));
  EXPECT_EQ(raw.KeyList(), (DeletedKeyList{"a%2Fb"}));
  DeleteObjectsResult other(std::string("<Other/>"));
  EXPECT_TRUE(other.ParseDone());
  EXPECT_TRUE(other.KeyList().empty());
  DeleteObjectVersionsResult versions(std::string(
      "<DeleteResult><Deleted><Key>k</Key><DeleteMarker>true</DeleteMarker>"
      "<DeleteMarkerVersionId>m</DeleteMarkerVersionId></Deleted>"
      "<Deleted><Key>j</Key><DeleteMarker>false</DeleteMarker></Deleted></DeleteResult>"));
  ASSERT_EQ(versions.DeletedEntries().size(), 2u);
  EXPECT_TRUE(versions.DeletedEntries()[0].DeleteMarker());
  EXPECT_EQ(versions.DeletedEntries()[0].DeleteMarkerVersionId(), "m");
  EXPECT_FALSE(versions.DeletedEntries()[1].DeleteMarker());
  // XML answers are bounded: an oversized body is a parse failure.
  const std::string huge = "<DeleteResult>" + std::string(17u << 20, ' ') + "</DeleteResult>";
  EXPECT_FALSE(DeleteObjectsResult(Stream(huge)).ParseDone());
  EXPECT_TRUE(DeleteObjectsResult(Stream("<DeleteResult>" + std::string(1u << 20, ' ') + "</DeleteResult>")).ParseDone());
  EXPECT_TRUE(DeleteObjectResult(HeaderCollection{{"X-YORB-DELETE-MARKER", "whatever"}}).DeleteMarker());
  EXPECT_FALSE(DeleteObjectResult(HeaderCollection{}).DeleteMarker());
}

TEST(CopyObjectRequestTest, HeadersAndResults) {
  CopyObjectRequest copy("dst", "notes.txt");
  copy.setCopySource("src", "dir/a b.txt");
  copy.setTrafficLimit(800);
  copy.setTrafficLimit(0);
  copy.setAcl(CannedAccessControlList::Default);
  copy.setMetadataDirective(MetadataDirective::Replace);
  HeaderCollection h = copy.Headers();
  EXPECT_EQ(h.at("x-yorb-copy-source"), "/src/dir%2Fa%20b.txt");
  EXPECT_EQ(h.at("Content-Type"), "text/plain");
  EXPECT_EQ(h.at("x-yorb-traffic-limit"), "0");
  EXPECT_EQ(h.at("x-yorb-object-acl"), "default");
  EXPECT_EQ(h.at("x-yorb-metadata-directive"), "REPLACE");
  copy.setVersionId("v 1");
  EXPECT_EQ(copy.Headers().at("x-yorb-copy-source"), "/src/dir%2Fa%20b.txt?versionId=v 1");
  EXPECT_TRUE(copy.Parameters().empty());
  ObjectMetaData typed;
  typed.addHeader("content-type", "a/b");
  typed.addHeader("x-yorb-request-payer", "kept");
  CopyObjectRequest with_meta("dst", "k.txt", typed);
  with_meta.setRequestPayer(RequestPayer::Requester);
  EXPECT_EQ(with_meta.Headers().at("Content-Type"), "a/b");
  EXPECT_EQ(with_meta.Headers().at("x-yorb-request-payer"), "kept");

  CopyObjectResult result(HeaderCollection{{"x-yorb-copy-source-version-id", "sv"}},
                          Stream("<CopyObjectResultX><ETag>\"e\"</ETag><LastModified>t</LastModified>"
                                 "</CopyObjectResultX>"));
  EXPECT_TRUE(result.ParseDone());
  EXPECT_EQ(result.ETag(), "e");
  EXPECT_EQ(result.LastModified(), "t");
  EXPECT_EQ(result.CopySourceVersionId(), "sv");
  EXPECT_FALSE(CopyObjectResult(std::string("<Error/>")).ParseDone());

  AppendObjectResult appended(HeaderCollection{{"X-YORB-NEXT-APPEND-POSITION", "12"}});
  EXPECT_TRUE(appended.ParseDone());
  EXPECT_EQ(appended.NextAppendPosition(), 12u);
  EXPECT_EQ(appended.CRC64(), 0u);
  EXPECT_FALSE(AppendObjectResult(HeaderCollection{{"x-yorb-hash-crc64ecma", "5"}}).ParseDone());
  AppendObjectRequest append("bucket", "k", Stream("x"));
  append.setPosition(3);
  EXPECT_EQ(append.Parameters(), (ParameterCollection{{"append", ""}, {"position", "3"}}));
}

TEST(PresignedUrlRequestTest, Fields) {
  const int64_t before = std::time(nullptr);
  GeneratePresignedUrlRequest request("b", "k");
  const int64_t expires = std::stoll(request.MetaData().HttpMetaData().at("Expires"));
  EXPECT_GE(expires, before + 900);
  EXPECT_LE(expires, std::time(nullptr) + 900);
  EXPECT_EQ(request.Method(), HttpMethod::Get);
  request.setExpires(-5);
  EXPECT_EQ(request.MetaData().HttpMetaData().at("Expires"), "-5");
  request.addParameter("versionId", "a");
  request.setVersionId("b");
  request.setTrafficLimit(819200);
  request.addResponseHeaders(RequestResponseHeader::ContentDisposition, "attachment");
  request.setRequestPayer(RequestPayer::Requester);
  request.setRequestPayer(RequestPayer::BucketOwner);
  request.UserMetaData()["u"] = "1";
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"response-content-disposition", "attachment"},
                                                       {"versionId", "b"},
                                                       {"x-yorb-request-payer", "requester"},
                                                       {"x-yorb-traffic-limit", "819200"}}));
  EXPECT_FALSE(request.MetaData().HttpMetaData().count("u"));
  GenerateRTMPSignedUrlRequest rtmp("b", "c", "", 1);
  EXPECT_TRUE(rtmp.Parameters().empty());
  rtmp.setPlayList("a.m3u8");
  EXPECT_EQ(rtmp.Parameters(), (ParameterCollection{{"playlistName", "a.m3u8"}}));
}

}  // namespace
}  // namespace NimbusCloud::YORB
