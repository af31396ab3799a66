/*
 * Pins down the exact results of the stateless helpers, so that a changed encoding, name rule,
 * address form or fallback value shows up as a failed case. Rules with many inputs are kept in
 * local tables that one loop runs through, with the input streamed into the message to show which
 * row broke. Helpers that undo each other are also checked by a round trip. The file helpers run
 * against the real file system inside a fixture's temporary directory, while the other tests share
 * no state.
 */
#include "object_storage/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace NimbusCloud::YORB {
namespace {

// Turns decoded bytes into a string so they can be compared with a literal; building from the
// iterator pair keeps zero bytes.
std::string Bytes(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

TEST(TextUtilsTest, EncodingVectors) {
  // The slash is escaped as well, so an encoded object key holds no path separators.
  EXPECT_EQ(UrlEncode("a b/c~"), "a%20b%2Fc~");
  // A lone C3 is not valid UTF-8, yet it is escaped like other bytes: the encoder works byte by
  // byte and does not check characters.
  EXPECT_EQ(UrlEncode("\xC3"), "%C3");
  EXPECT_EQ(UrlEncode("-._~AZaz09+%"), "-._~AZaz09%2B%25");
  EXPECT_EQ(UrlDecode("a%20b+c"), "a b+c");
  EXPECT_EQ(UrlDecode("%41%62"), "Ab");
  EXPECT_EQ(UrlDecode("%zz"), std::string(1, '\0'));
  // A "%" without two characters after it never reads past the text.
  EXPECT_EQ(UrlDecode("ab%4"), "ab%4");
  EXPECT_EQ(UrlDecode("%"), "%");
  // The euro sign is the three bytes E2 82 AC, which must come back from three separate escapes.
  EXPECT_EQ(UrlDecode(UrlEncode("dir/a b\xE2\x82\xAC")), "dir/a b\xE2\x82\xAC");

  // Inputs of three, two and one bytes cover the possible endings of Base64: no padding, one "="
  // and two.
  EXPECT_EQ(Base64Encode(std::string("abc")), "YWJj");
  EXPECT_EQ(Base64Encode(std::string("ab")), "YWI=");
  EXPECT_EQ(Base64Encode(std::string("a")), "YQ==");
  // The length claims three bytes, but a null pointer must not be read.
  EXPECT_EQ(Base64Encode(nullptr, 3), "");
  // These 16 bits split into the values 62, 63 and 60. The first two are the ones whose characters
  // differ between the two alphabets.
  const unsigned char fb[] = {0xFB, 0xFF};
  EXPECT_EQ(Base64EncodeUrlSafe(fb, 2), "-_8");
  EXPECT_EQ(Base64Encode(fb, 2), "+/8=");
  EXPECT_EQ(Bytes(Base64Decode(std::string("YWI="))), "ab");
  // The padding is optional when decoding, which lets text in the unpadded form be read too.
  EXPECT_EQ(Bytes(Base64Decode(std::string("YWI"))), "ab");
  EXPECT_EQ(Bytes(Base64Decode(std::string("YWJj"))), "abc");
  EXPECT_EQ(Bytes(Base64Decode(std::string("YQ=="))), "a");

  EXPECT_EQ(ComputeContentMD5(std::string()), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(ComputeContentETag(std::string()), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(ComputeContentMD5(nullptr, 0), "");
  EXPECT_EQ(ComputeContentETag(nullptr, 0), "");
  EXPECT_EQ(ComputeContentETag(std::string("abc")), "900150983CD24FB0D6963F7D28E17F72");

  EXPECT_EQ(XmlEscape("a<b & 'c'"), "a&lt;b &amp; &apos;c&apos;");
  // A carriage return needs a character reference because an XML parser would turn a raw one into
  // a line feed. The line feed itself can stay.
  EXPECT_EQ(XmlEscape("\"\r>\n"), "&quot;&#13;&gt;\n");
  std::string s = "a%2Fb%2F";
  StringReplace(s, "%2F", "/");
  EXPECT_EQ(s, "a/b/");
  // The replacement contains the searched text. The search has to go on after the inserted part,
  // or it would find its own output again and never end.
  std::string grow = "aa";
  StringReplace(grow, "a", "aa");
  EXPECT_EQ(grow, "aaaa");

  EXPECT_EQ(TrimQuotes("\"abc\""), "abc");
  // Nothing is left between the quotes here, so trimming from both ends must cope with running out
  // of text.
  EXPECT_EQ(TrimQuotes("\"\"\""), "");
  // Only quotes at the ends go; the one inside is part of the value.
  EXPECT_EQ(TrimQuotes("\"a\"b\""), "a\"b");
  EXPECT_EQ(Trim(" \t\r\nv \f\v"), "v");
  EXPECT_EQ(TrimLeft("  v "), "v ");
  EXPECT_EQ(TrimRight("  v "), "  v");
  // Bytes outside ASCII pass through unchanged, so UTF-8 text is not damaged.
  EXPECT_EQ(ToLower("AbC-\xC3"), "abc-\xC3");
  EXPECT_EQ(ToUpper("aBc"), "ABC");
  EXPECT_EQ(ToLower(nullptr), "");

  ParameterCollection p{{"a b", "1"}, {"c", ""}};
  EXPECT_EQ(BuildQueryString(p), "a%20b=1&c");
}

TEST(TextUtilsTest, StreamDigestsKeepThePosition) {
  std::stringstream ss("abc");
  // Starting at offset 2 tells a digest of the whole stream from one of the rest: hashing only "c"
  // would give another value.
  ss.seekg(2);
  EXPECT_EQ(ComputeContentETag(ss), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(ss.tellg(), 2);
  // A second digest of the same stream works only if the first one left it readable.
  EXPECT_EQ(ComputeContentMD5(ss), ComputeContentMD5(std::string("abc")));
  // Reading up to the end sets the end-of-file flag, so the helper has to clear it before it
  // returns.
  EXPECT_TRUE(ss.good());
}

TEST(ValidationTest, NamesKeysAndHosts) {
  struct Case {
    const char* what;
    // This pointer type also picks the overload: IsValidObjectKey has two, and only the one with a
    // single parameter fits.
    bool (*check)(const std::string&);
    // Held as std::string so that rows can carry built-up lengths and a value with a NUL inside,
    // which a C string would cut off.
    std::string text;
    bool valid;
  };
  // The longest key that passes and the first that is too long; other length limits in the table
  // are tested in the same pairwise way.
  const std::string k1023(1023, 'k'), k1024(1024, 'k');
  const Case cases[] = {
      {"bucket", IsValidBucketName, "my-bucket-01", true},
      {"bucket", IsValidBucketName, "ab", false},
      {"bucket", IsValidBucketName, std::string(63, 'a'), true},
      {"bucket", IsValidBucketName, std::string(64, 'a'), false},
      {"bucket", IsValidBucketName, "-abc", false},
      {"bucket", IsValidBucketName, "abc-", false},
      {"bucket", IsValidBucketName, "Abc", false},
      {"bucket", IsValidBucketName, "a_bc", false},
      {"bucket", IsValidBucketName, "", false},
      {"prefix", IsValidLoggingPrefix, "", true},
      {"prefix", IsValidLoggingPrefix, "log-1", true},
      {"prefix", IsValidLoggingPrefix, "1log", false},
      {"prefix", IsValidLoggingPrefix, "a" + std::string(32, 'b'), false},
      {"ip", IsIp, "192.168.0.1", true},
      {"ip", IsIp, "0.0.0.0", true},
      {"ip", IsIp, "256.1.1.1", false},
      {"ip", IsIp, "01.2.3.4", false},
      {"ip", IsIp, "1.2.3", false},
      {"ip", IsIp, "1.2.3.4:80", false},
      {"key", IsValidObjectKey, k1023, true},
      {"key", IsValidObjectKey, k1024, false},
      {"key", IsValidObjectKey, "", false},
      {"key", IsValidObjectKey, "/a", false},
      {"key", IsValidObjectKey, "\\a", false},
      {"key", IsValidObjectKey, ".", false},
      {"key", IsValidObjectKey, "..", false},
      {"key", IsValidObjectKey, "a/../b", true},
      {"key", IsValidObjectKey, "?a", true},
      {"channel", IsValidChannelName, std::string(1022, 'c'), true},
      {"channel", IsValidChannelName, std::string(1023, 'c'), false},
      {"channel", IsValidChannelName, "a/b", false},
      {"channel", IsValidChannelName, "", false},
      {"playlist", IsValidPlayListName, "a.m3u8", true},
      {"playlist", IsValidPlayListName, "ab.M3U8", true},
      {"playlist", IsValidPlayListName, ".m3u8x", false},
      {"playlist", IsValidPlayListName, "a..m3u8", false},
      {"playlist", IsValidPlayListName, "x/y.m3u8", false},
      {"tag key", IsValidTagKey, "", false},
      {"tag key", IsValidTagKey, std::string(128, 't'), true},
      {"tag key", IsValidTagKey, std::string(129, 't'), false},
      {"tag value", IsValidTagValue, "", true},
      {"tag value", IsValidTagValue, std::string(257, 'v'), false},
      {"endpoint", IsValidEndpoint, "store.vela.test", true},
      {"endpoint", IsValidEndpoint, "https://10.0.0.1:8080", true},
      {"endpoint", IsValidEndpoint, "http://a_b.example", true},
      {"endpoint", IsValidEndpoint, "", false},
      {"endpoint", IsValidEndpoint, "https://a b.example", false},
      {"endpoint", IsValidEndpoint, "file:///etc/passwd", false},
      {"endpoint", IsValidEndpoint, "ftp://store.vela.test", false},
      {"endpoint", IsValidEndpoint, "https://st\xC3\xB6re.test", false},
      {"header name", IsValidHeaderName, "x-yorb-meta-a", true},
      {"header name", IsValidHeaderName, "a b", false},
      {"header name", IsValidHeaderName, "a:b", false},
      {"header name", IsValidHeaderName, "", false},
      {"header value", IsValidHeaderValue, "v v\t", true},
      {"header value", IsValidHeaderValue, "v\r\nx-evil: 1", false},
      {"header value", IsValidHeaderValue, std::string("v\0w", 3), false},
  };
  // The text is cut to 40 characters to keep the rows with over a thousand characters from
  // flooding the message.
  for (const Case& c : cases) EXPECT_EQ(c.check(c.text), c.valid) << c.what << " '" << c.text.substr(0, 40) << "'";
  // The two-parameter overload does not fit the table's function type, so the strict rule is
  // checked on its own. Without it the same "?a" passes above.
  EXPECT_FALSE(IsValidObjectKey("?a", true));
  EXPECT_TRUE(IsValidObjectKey("a?", true));
}

TEST(DateTest, ParseAndFormat) {
  EXPECT_EQ(UtcToUnixTime("1970-01-01T00:00:10.000Z"), 10);
  // 19787 full days times 86400 gives 1709596800, and 14:07:09 adds 50829 seconds. The .123 does
  // not round or change the result.
  EXPECT_EQ(UtcToUnixTime("2024-03-05T14:07:09.123Z"), 1709647629);
  EXPECT_EQ(UtcToUnixTime("1969-12-31T23:59:59.000Z"), -1);
  EXPECT_EQ(UtcToUnixTime("2024-03-05T14:07:09Z"), -1);
  EXPECT_EQ(UtcToUnixTime(""), -1);
  EXPECT_EQ(FormatRfc1123Time(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The same moment as the parsed date above, so parser and formatter are held to one value,
  // weekday included.
  EXPECT_EQ(FormatRfc1123Time(1709647629), "Tue, 05 Mar 2024 14:07:09 GMT");
  EXPECT_EQ(FormatIso8601Time(0), "1970-01-01T00:00:00.000Z");
}

// Host and path are checked as a pair, since the bucket belongs in one or the other: in the host
// by default, in the path for path style or an IP endpoint. With a cname neither part names it, as
// the host name already stands for the bucket.
TEST(AddressTest, HostAndPathByStyle) {
  struct Case {
    std::string endpoint, bucket, key;
    bool cname, path_style;
    std::string host, path;
  };
  const Case cases[] = {
      // A bare endpoint is reached over TLS.
      {"store.vela.test", "b", "k", false, false, "https://b.store.vela.test", "/k"},
      {"store.vela.test", "b", "k", false, true, "https://store.vela.test", "/b/k"},
      {"store.vela.test", "b", "k", true, false, "https://store.vela.test", "/k"},
      {"http://Store.Vela.Test:8080", "b", "dir/a b", false, false, "http://b.store.vela.test:8080", "/dir%2Fa%20b"},
      {"https://10.0.0.1:8080", "b", "k", false, false, "https://10.0.0.1:8080", "/b/k"},
      {"store.vela.test", "b", "dir/a b", false, true, "https://store.vela.test", "/b/dir%2Fa%20b"},
      {"store.vela.test", "", "", false, false, "https://store.vela.test", "/"},
  };
  // Both calls get the same row, as a request would need; a mixed pair could lose the bucket or
  // repeat it.
  for (const Case& c : cases) {
    EXPECT_EQ(CombineHostString(c.endpoint, c.bucket, c.cname, c.path_style), c.host) << c.endpoint;
    EXPECT_EQ(CombinePathString(c.endpoint, c.bucket, c.key, c.path_style), c.path) << c.endpoint;
  }
  // The endpoint's own scheme is replaced by "rtmp", not kept in front of the host.
  EXPECT_EQ(CombineRTMPString("https://store.vela.test", "b", false, false), "rtmp://b.store.vela.test");
  // An IP host cannot take the bucket as a subdomain, and this string has no path, so the bucket
  // does not appear in the result.
  EXPECT_EQ(CombineRTMPString("10.0.0.1:1935", "b", false, false), "rtmp://10.0.0.1:1935");
  EXPECT_EQ(EndpointScheme("store.vela.test"), "https");
  // The scheme is recognised in capitals too and comes back in lower case.
  EXPECT_EQ(EndpointScheme("HTTP://store.vela.test"), "http");
}

// Parsing ignores case, while the words going out have one exact spelling. They are returned as C
// strings, so EXPECT_STREQ is needed to compare their characters and not their addresses.
TEST(EnumNamesTest, WordsAndParses) {
  EXPECT_EQ(ToStorageClassType("iA"), StorageClass::IA);
  EXPECT_EQ(ToStorageClassType("Standard"), StorageClass::Standard);
  // Only case is forgiven: the hyphen makes this an unknown word, although "ColdArchive" is a
  // known name.
  EXPECT_EQ(ToStorageClassType("cold-archive"), StorageClass::Standard);
  EXPECT_EQ(ToStorageClassType(nullptr), StorageClass::Standard);
  EXPECT_STREQ(ToStorageClassName(StorageClass::ColdArchive), "ColdArchive");
  EXPECT_EQ(ToAclType("PUBLIC-READ"), CannedAccessControlList::PublicRead);
  EXPECT_EQ(ToAclType("nobody"), CannedAccessControlList::Default);
  EXPECT_STREQ(ToAclName(CannedAccessControlList::Default), "default");
  EXPECT_STREQ(ToMetadataDirectiveName(MetadataDirective::Replace), "REPLACE");
  EXPECT_STREQ(ToMetadataDirectiveName(MetadataDirective::Copy), "COPY");
  // Here the fallback is a value of its own, so callers can tell an unknown status from a real
  // one, and its name is empty text.
  EXPECT_EQ(ToLiveChannelStatusType("paused"), LiveChannelStatus::Unknown);
  EXPECT_STREQ(ToLiveChannelStatusName(LiveChannelStatus::Unknown), "");
  EXPECT_STREQ(ToLiveChannelStatusName(LiveChannelStatus::Live), "live");
  EXPECT_EQ(ToTierType("Bulk"), TierType::Bulk);
  EXPECT_EQ(ToTierType("fast"), TierType::Standard);
  EXPECT_EQ(ToRequestPayer("REQUESTER"), RequestPayer::Requester);
  EXPECT_STREQ(ToRequestPayerName(RequestPayer::BucketOwner), "BucketOwner");
  EXPECT_EQ(ToRuleStatusType("ENABLED"), RuleStatus::Enabled);
  EXPECT_EQ(ToRuleStatusType("on"), RuleStatus::Disabled);
  EXPECT_EQ(ToSSEAlgorithm("aes256"), SSEAlgorithm::AES256);
  EXPECT_EQ(ToDataRedundancyType("zrs"), DataRedundancyType::ZRS);
  EXPECT_EQ(ToVersioningStatusType("Suspended"), VersioningStatus::Suspended);
  // The prefix is matched without regard to case and then removed. A name that lacks it gives
  // empty text, not the name itself.
  EXPECT_EQ(ToInventoryBucketShortName("VXQ:YORB:::mybucket"), "mybucket");
  EXPECT_EQ(ToInventoryBucketShortName("mybucket"), "");
  EXPECT_EQ(ToInventoryBucketFullName("b"), "vxq:yorb:::b");
  EXPECT_EQ(ToInventoryFormatType("csv"), InventoryFormat::CSV);
  EXPECT_EQ(ToInventoryFrequencyType("WEEKLY"), InventoryFrequency::Weekly);
  // An unknown frequency becomes NotSet and not one of the real intervals.
  EXPECT_EQ(ToInventoryFrequencyType("monthly"), InventoryFrequency::NotSet);
  EXPECT_EQ(ToInventoryOptionalFieldType("ismultipartuploaded"), InventoryOptionalField::IsMultipartUploaded);
  EXPECT_STREQ(ToInventoryOptionalFieldName(InventoryOptionalField::EncryptionStatus), "EncryptionStatus");
  EXPECT_EQ(ToInventoryIncludedObjectVersionsType("Current"), InventoryIncludedObjectVersions::Current);
  EXPECT_STREQ(ToInventoryIncludedObjectVersionsName(InventoryIncludedObjectVersions::All), "All");
}

TEST(TextUtilsTest, JsonAndMaps) {
  EXPECT_EQ(MapToJsonText({}), "");
  // The members are given as "b" then "a" but come out sorted, so the text does not depend on the
  // order of insertion.
  EXPECT_EQ(MapToJsonText({{"b", "x y"}, {"a", "1"}}), "{\"a\":\"1\",\"b\":\"x y\"}");
  // One member for each kind of scalar. The unsigned number is 2^64 - 1, too big for a signed
  // 64-bit integer and not exact as a double, so it needs its own handling to keep all its digits.
  const ParameterCollection m =
      JsonTextToMap("{\"s\": \"t\", \"i\": -7, \"u\": 18446744073709551615, \"b\": true, \"n\": null, \"d\": 1.5}");
  // A null member keeps its key with an empty text and is not dropped.
  EXPECT_EQ(m, (ParameterCollection{{"b", "true"}, {"d", "1.5"}, {"i", "-7"}, {"n", ""}, {"s", "t"},
                                    {"u", "18446744073709551615"}}));
  EXPECT_TRUE(JsonTextToMap("{broken").empty());
  // The quote inside the value must be escaped on the way out and restored on the way in.
  EXPECT_EQ(JsonTextToMap(MapToJsonText({{"k", "v\"q"}})).at("k"), "v\"q");
}

TEST(MimeTypeTest, ByExtension) {
  // The rows cover upper case, an unknown or empty last extension, no dot at all, and a dot after
  // a directory part.
  const std::pair<const char*, const char*> cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"report.doc", "application/msword"},
      {"movie.mp4.tmp", "video/mp4"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"movie.mp4.", "video/mp4"},
      {"logs/2024.zip", "application/zip"},
      {"a.m3u8", "application/x-mpegURL"},
      {"seg.ts", "video/MP2T"},
      {"d.msm", "application/octet-stream"},
      {"x.apk", "application/vnd.android.package-archive"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(LookupMimetype(name), type) << name;
}

// Gives each test an empty directory of its own, so that file checks do not depend on what else
// lies on the disk.
class FileHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("yorb-files-" + std::to_string(getpid()));
    // An earlier process with the same id may have left files behind; removing a path that does
    // not exist is no error.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FileHelpersTest, DirectoriesFilesAndLengths) {
  // The trailing slash is deliberate: creating, finding and removing the directory must all accept
  // it.
  const std::string nested = (dir_ / "a/b/c/").string();
  EXPECT_TRUE(CreateDirectoryPath(nested));
  // Creating a directory that is already there counts as success, so callers need not check first.
  EXPECT_TRUE(CreateDirectoryPath(nested));
  EXPECT_TRUE(DirectoryExists((dir_ / "a/b/c").string()));
  EXPECT_TRUE(DirectoryExists(nested));
  const std::string file = (dir_ / "f").string();
  { std::ofstream(file) << std::string(100, 'x'); }
  EXPECT_FALSE(DirectoryExists(file));
  // A regular file stands where a parent directory is needed, so nothing can be created below it.
  EXPECT_FALSE(CreateDirectoryPath(file + "/sub"));
  // Marker values: after a failed call, mtime must still be -5, which shows that the output was
  // not touched.
  int64_t mtime = -5, size = -5;
  EXPECT_FALSE(GetPathInfo((dir_ / "missing").string(), mtime, size));
  EXPECT_EQ(mtime, -5);
  // The stream that wrote the file was a temporary and is already closed, so all 100 bytes count
  // in the size.
  EXPECT_TRUE(GetPathInfo(file, mtime, size));
  EXPECT_EQ(size, 100);
  EXPECT_TRUE(FileExists(file));
  auto stream = OpenFileStream(file, L"", std::ios_base::in | std::ios_base::binary);
  // Moving off the start first shows that the length covers the whole file, 100 and not 90, and
  // that the position is put back.
  stream->seekg(10);
  EXPECT_EQ(GetIOStreamLength(*stream), 100);
  EXPECT_EQ(stream->tellg(), 10);
  EXPECT_TRUE(OpenFileStream((dir_ / "missing").string(), L"", std::ios_base::in)->fail());
  EXPECT_TRUE(RenameFile(file, file + "2"));
  EXPECT_TRUE(RemoveFile(file + "2"));
  // The file is already gone by now; unlike creating a directory twice, removing a file twice
  // reports failure.
  EXPECT_FALSE(RemoveFile(file + "2"));
  // "a" still holds "b/c", and removal is not recursive, so it must fail. The innermost directory
  // is empty and can go.
  EXPECT_FALSE(RemoveDirectory((dir_ / "a").string()));
  EXPECT_TRUE(RemoveDirectory(nested));
}

}  // namespace
}  // namespace NimbusCloud::YORB
