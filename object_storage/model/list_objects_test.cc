// The listing readers: buckets, objects by marker and by token, and object
// versions with delete markers; url-encoded answers; defaults per entry.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "object_storage/model/list_buckets.h"
#include "object_storage/model/list_objects.h"

namespace NimbusCloud::YORB {
namespace {

// Wraps the text in a shared stream, the form in which a response body reaches the readers. The
// tests that pass a plain string instead use the readers' other constructor, so both ways in are
// exercised.
IOStreamPtr ListingStream(const std::string& text) { return std::make_shared<std::stringstream>(text); }

// Joins the pieces without escaping, so the inner text must already be markup, and a root passed
// with a changed name changes both tags. The result carries no XML declaration.
std::string ListingDoc(const std::string& root, const std::string& inner) {
  return "<" + root + ">" + inner + "</" + root + ">";
}

// Each expected pair is the parse-done flag first and then whether a field was filled. The two can
// differ: a well-formed answer under a foreign root counts as parsed yet leaves the fields empty.
TEST(ListingResultTest, EveryWellFormedAnswerButAnErrorReadsAndOnlyItsRootFills) {
  // The four result types are reached through one function signature, so a single loop can hold
  // them all to the same rules for the root element.
  struct Reader {
    const char* name;
    const char* root;
    // Parse-done flag and whether the "Name" (or prefix, for buckets) was taken.
    std::function<std::pair<bool, bool>(const std::string&)> read;
  };
  // Both object readers expect the same root name; versions and buckets each have their own. The
  // bucket row looks at the prefix where the other three look at the name.
  const Reader readers[] = {
      {"objects", "ListBucketResult",
       [](const std::string& t) {
         ListObjectsResult r(ListingStream(t));
         return std::make_pair(r.ParseDone(), r.Name() == "n");
       }},
      {"objects v2", "ListBucketResult",
       [](const std::string& t) {
         ListObjectsV2Result r(ListingStream(t));
         return std::make_pair(r.ParseDone(), r.Name() == "n");
       }},
      {"versions", "ListVersionsResult",
       [](const std::string& t) {
         ListObjectVersionsResult r(ListingStream(t));
         return std::make_pair(r.ParseDone(), r.Name() == "n");
       }},
      {"buckets", "ListAllMyBucketsResult",
       [](const std::string& t) {
         ListBucketsResult r(ListingStream(t));
         return std::make_pair(r.ParseDone(), r.Prefix() == "n");
       }},
  };
  // Carries both elements so that one text serves every row: whichever field a reader is checked
  // by, its value is "n".
  const std::string inner = "<Name>n</Name><Prefix>n</Prefix>";
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.read(ListingDoc(r.root, inner)), std::make_pair(true, true));
    // A longer name that begins with the expected root is still accepted and filled, for instance
    // ListBucketResultX. A reader that compared the whole name would fail here.
    EXPECT_EQ(r.read(ListingDoc(std::string(r.root) + "X", inner)), std::make_pair(true, true));
    // A store's error document under a success status is not a listing.
    EXPECT_EQ(r.read(ListingDoc("Error", inner)), std::make_pair(false, false));
    // Only the exact name Error is refused. Errors is an ordinary foreign root: the parse is done,
    // but nothing is taken from it.
    EXPECT_EQ(r.read(ListingDoc("Errors", inner)), std::make_pair(true, false));
    // An empty body holds no document, so it must not pass for a listing that happens to have no
    // entries.
    EXPECT_EQ(r.read(""), std::make_pair(false, false));
    // The root is never closed. Name and Prefix are complete before the text breaks off, yet
    // neither may be taken, because a cut-off answer must not leave a half-filled result.
    EXPECT_EQ(r.read("<" + std::string(r.root) + ">" + inner), std::make_pair(false, false));
  }
}

// Object names and the markers made from them are decoded when the answer says they are encoded.
// Bucket names, tokens and version ids are kept exactly as received, even when they contain a
// percent sequence.
TEST(ListingResultTest, UrlEncodingDecodesKeysPrefixesAndMarkersButNotTokensOrIds) {
  const std::string contents = "<Contents><Key>dir%2Ffile%20one</Key></Contents>";
  const std::string prefixes = "<CommonPrefixes><Prefix>a%20b%2F</Prefix></CommonPrefixes>";
  // The encoding is recognised by its first letters and without regard to case, so URL and urlish
  // both switch decoding on. Another value, or no element at all, leaves the text raw.
  const struct {
    const char* encoding;
    bool decoded;
  } encodings[] = {{"<EncodingType>url</EncodingType>", true},
                   {"<EncodingType>URL</EncodingType>", true},
                   {"<EncodingType>urlish</EncodingType>", true},
                   {"<EncodingType>base64</EncodingType>", false},
                   {"", false}};
  for (const auto& e : encodings) {
    SCOPED_TRACE(e.encoding);
    // Takes both forms of a value and picks the one the current row calls for. Fields checked with
    // a plain EXPECT_EQ instead are those that must read the same in every row.
    auto expect = [&e](const std::string& value, const std::string& decoded, const std::string& raw) {
      EXPECT_EQ(value, e.decoded ? decoded : raw);
    };
    // The encoding element stands ahead of the fields it governs in each of the three documents.
    // Every value holds a percent sequence, so a field decoded by mistake, or left raw by mistake,
    // shows up.
    const ListObjectsResult v1(ListingDoc(
        "ListBucketResult", std::string(e.encoding) +
                                "<Name>b%2Fx</Name><Prefix>p%2F</Prefix><Marker>m%20</Marker>"
                                "<Delimiter>%2F</Delimiter><NextMarker>n%2F1</NextMarker>" +
                                contents + prefixes));
    EXPECT_EQ(v1.Name(), "b%2Fx");
    expect(v1.Prefix(), "p/", "p%2F");
    expect(v1.Marker(), "m ", "m%20");
    expect(v1.Delimiter(), "/", "%2F");
    expect(v1.NextMarker(), "n/1", "n%2F1");
    // Stops the test here if the entry is missing, since the next line indexes the list without a
    // bounds check.
    ASSERT_EQ(v1.ObjectSummarys().size(), 1u);
    expect(v1.ObjectSummarys()[0].Key(), "dir/file one", "dir%2Ffile%20one");
    ASSERT_EQ(v1.CommonPrefixes().size(), 1u);
    expect(v1.CommonPrefixes()[0], "a b/", "a%20b%2F");

    const ListObjectsV2Result v2(ListingDoc(
        "ListBucketResult", std::string(e.encoding) +
                                "<Prefix>p%2F</Prefix><StartAfter>s%2F</StartAfter><ContinuationToken>t%2F"
                                "</ContinuationToken><NextContinuationToken>n%2F</NextContinuationToken>"
                                "<Delimiter>%2F</Delimiter>" +
                                contents + prefixes));
    expect(v2.Prefix(), "p/", "p%2F");
    expect(v2.StartAfter(), "s/", "s%2F");
    expect(v2.Delimiter(), "/", "%2F");
    // A token is opaque and has to go back to the store unchanged for the next page. Decoding
    // would turn t%2F into t/, which is a different token.
    EXPECT_EQ(v2.ContinuationToken(), "t%2F");
    EXPECT_EQ(v2.NextContinuationToken(), "n%2F");
    expect(v2.ObjectSummarys().at(0).Key(), "dir/file one", "dir%2Ffile%20one");
    expect(v2.CommonPrefixes().at(0), "a b/", "a%20b%2F");

    // The markers come in pairs here: the key marker is decoded while the version id marker beside
    // it is not. The delete marker's key uses %20 rather than %2F, so it cannot be confused with
    // the version's key.
    const ListObjectVersionsResult versions(ListingDoc(
        "ListVersionsResult", std::string(e.encoding) +
                                  "<Prefix>p%2F</Prefix><KeyMarker>k%2F</KeyMarker><NextKeyMarker>nk%2F"
                                  "</NextKeyMarker><VersionIdMarker>v%2F</VersionIdMarker><NextVersionIdMarker>"
                                  "nv%2F</NextVersionIdMarker><Delimiter>%2F</Delimiter>"
                                  "<Version><Key>a%2Fb</Key><VersionId>id%2F</VersionId></Version>"
                                  "<DeleteMarker><Key>c%20d</Key></DeleteMarker>" +
                                  prefixes));
    expect(versions.Prefix(), "p/", "p%2F");
    expect(versions.KeyMarker(), "k/", "k%2F");
    expect(versions.NextKeyMarker(), "nk/", "nk%2F");
    EXPECT_EQ(versions.VersionIdMarker(), "v%2F");
    EXPECT_EQ(versions.NextVersionIdMarker(), "nv%2F");
    expect(versions.Delimiter(), "/", "%2F");
    expect(versions.ObjectVersionSummarys().at(0).Key(), "a/b", "a%2Fb");
    EXPECT_EQ(versions.ObjectVersionSummarys().at(0).VersionId(), "id%2F");
    expect(versions.DeleteMarkerSummarys().at(0).Key(), "c d", "c%20d");
    expect(versions.CommonPrefixes().at(0), "a b/", "a%20b%2F");
  }
  // The encoding type is kept as the answer wrote it.
  EXPECT_EQ(ListObjectsResult(ListingDoc("ListBucketResult", "<EncodingType>URL</EncodingType>")).EncodingType(),
            "URL");
}

// The same texts are fed to all four readers, so a number or flag means the same thing whichever
// listing it arrives in.
TEST(ListingResultTest, ScalarsFollowTheNumberAndFlagRules) {
  // A flag is true when its text begins with lower-case "true". Hence trueish counts, while True,
  // TRUE, 1 and an empty element all read as false.
  const struct {
    const char* truncated;
    bool expected;
  } flags[] = {{"true", true}, {"trueish", true}, {"True", false}, {"TRUE", false}, {"1", false}, {"", false}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.truncated);
    const std::string t = std::string("<IsTruncated>") + f.truncated + "</IsTruncated>";
    EXPECT_EQ(ListObjectsResult(ListingDoc("ListBucketResult", t)).IsTruncated(), f.expected);
    EXPECT_EQ(ListObjectsV2Result(ListingDoc("ListBucketResult", t)).IsTruncated(), f.expected);
    EXPECT_EQ(ListObjectVersionsResult(ListingDoc("ListVersionsResult", t)).IsTruncated(), f.expected);
    EXPECT_EQ(ListBucketsResult(ListingDoc("ListAllMyBucketsResult", t)).IsTruncated(), f.expected);
    // The per-entry flag follows the same rule as the page's flag, for versions and delete markers
    // alike.
    const ListObjectVersionsResult latest(ListingDoc(
        "ListVersionsResult", std::string("<Version><IsLatest>") + f.truncated + "</IsLatest></Version><DeleteMarker>"
                                  "<IsLatest>" + f.truncated + "</IsLatest></DeleteMarker>"));
    EXPECT_EQ(latest.ObjectVersionSummarys().at(0).IsLatest(), f.expected);
    EXPECT_EQ(latest.DeleteMarkerSummarys().at(0).IsLatest(), f.expected);
  }
  // One text gives two expected values because the counts are 32 bits wide and sizes are 64.
  // Reading stops at the first character that is not part of the number, and text without a number
  // gives 0. 4294967297 is 2^32 + 1, so a count keeps its low 32 bits, 1, while a size keeps it
  // whole. The 20-digit text saturates at INT64_MAX, whose low 32 bits are all ones, hence -1 as a
  // count.
  const struct {
    const char* text;
    int32_t max_keys;
    int64_t size;
  } numbers[] = {{"1000", 1000, 1000}, {"1000abc", 1000, 1000}, {"abc", 0, 0}, {" -1", -1, -1},
                 {"4294967297", 1, 4294967297}, {"99999999999999999999", -1, INT64_MAX}};
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.text);
    const std::string m = std::string("<MaxKeys>") + n.text + "</MaxKeys>";
    EXPECT_EQ(ListObjectsResult(ListingDoc("ListBucketResult", m)).MaxKeys(), n.max_keys);
    EXPECT_EQ(ListObjectVersionsResult(ListingDoc("ListVersionsResult", m)).MaxKeys(), n.max_keys);
    EXPECT_EQ(ListBucketsResult(ListingDoc("ListAllMyBucketsResult", m)).MaxKeys(), n.max_keys);
    // KeyCount is the V2 listing's counter and narrows exactly as MaxKeys does.
    EXPECT_EQ(ListObjectsV2Result(ListingDoc("ListBucketResult", std::string("<KeyCount>") + n.text + "</KeyCount>"))
                  .KeyCount(),
              n.max_keys);
    EXPECT_EQ(ListObjectsResult(ListingDoc("ListBucketResult", std::string("<Contents><Size>") + n.text +
                                                             "</Size></Contents>"))
                  .ObjectSummarys()
                  .at(0)
                  .Size(),
              n.size);
  }
}

// A full entry is followed by a sparse one, so any value carried over from the entry before would
// be visible in the second.
TEST(ListingResultTest, EntriesStartFromTheirDefaultsEachTime) {
  // The second entry has only a key and half an owner, and the third is an empty element. Other,
  // between the entries, and the empty CommonPrefixes, between x/ and y/, test what does not count
  // as an entry.
  const ListObjectsResult objects(ListingStream(ListingDoc(
      "ListBucketResult",
      "<Name>vela-test</Name><Contents><Key>a</Key><ETag>\"\"e1\"\"</ETag><Size>5</Size><LastModified>2026-01-01T00:00:"
      "00.000Z</LastModified><StorageClass>IA</StorageClass><Type>Normal</Type><Owner><ID>o</ID><DisplayName>d"
      "</DisplayName></Owner><RestoreInfo>ongoing-request=\"true\"</RestoreInfo></Contents>"
      "<Other/><Contents><Key>b</Key><Owner><DisplayName>only</DisplayName></Owner></Contents><Contents/>"
      "<CommonPrefixes><Prefix>x/</Prefix></CommonPrefixes><CommonPrefixes/><CommonPrefixes><Prefix>y/</Prefix>"
      "</CommonPrefixes>")));
  ASSERT_TRUE(objects.ParseDone());
  // Three and not four: Other is skipped, while the empty Contents still makes an entry.
  ASSERT_EQ(objects.ObjectSummarys().size(), 3u);
  const ListedObject& a = objects.ObjectSummarys()[0];
  EXPECT_EQ(a.Key(), "a");
  // The ETag is written with two quotes on each side, and all four are gone from the value.
  EXPECT_EQ(a.ETag(), "e1");
  EXPECT_EQ(a.Size(), 5);
  EXPECT_EQ(a.LastModified(), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(a.StorageClass(), "IA");
  EXPECT_EQ(a.Type(), "Normal");
  EXPECT_EQ(a.Owner().Id(), "o");
  EXPECT_EQ(a.Owner().DisplayName(), "d");
  EXPECT_EQ(a.RestoreInfo(), "ongoing-request=\"true\"");
  const ListedObject& b = objects.ObjectSummarys()[1];
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(b.ETag(), "");
  // The first entry's owner id was "o". An empty id here shows that the owner is reset as a whole,
  // even when the entry brings an owner element of its own.
  EXPECT_EQ(b.Owner().Id(), "");
  EXPECT_EQ(b.Owner().DisplayName(), "only");
  EXPECT_EQ(objects.ObjectSummarys()[2].Key(), "");
  // Unlike an empty Contents, a CommonPrefixes without a Prefix adds nothing, so the list holds
  // two values and no empty string between them.
  EXPECT_EQ(objects.CommonPrefixes(), (CommonPrefixeList{"x/", "y/"}));

  // Versions and delete markers interleaved land in their own lists.
  const ListObjectVersionsResult versions(ListingDoc(
      "ListVersionsResult",
      "<Version><Key>k</Key><VersionId>3</VersionId><IsLatest>true</IsLatest><ETag>\"e3\"</ETag><Size>9</Size>"
      "<StorageClass>Standard</StorageClass><Type>Normal</Type><LastModified>t3</LastModified>"
      "<Owner><ID>o</ID></Owner></Version>"
      "<DeleteMarker><Key>k</Key><VersionId>2</VersionId><LastModified>t2</LastModified>"
      "<Owner><ID>o</ID><DisplayName>d</DisplayName></Owner></DeleteMarker>"
      "<Version><Key>k</Key><VersionId>1</VersionId></Version>"
      "<DeleteMarker><Key>m</Key><VersionId>4</VersionId><IsLatest>true</IsLatest></DeleteMarker>"));
  // Two of each kind alternate in the document. Each list keeps document order within its own
  // kind, but the order between the two kinds is not preserved.
  ASSERT_EQ(versions.ObjectVersionSummarys().size(), 2u);
  ASSERT_EQ(versions.DeleteMarkerSummarys().size(), 2u);
  const ListedObjectVersion& v3 = versions.ObjectVersionSummarys()[0];
  EXPECT_EQ(v3.VersionId(), "3");
  EXPECT_TRUE(v3.IsLatest());
  EXPECT_EQ(v3.ETag(), "e3");
  EXPECT_EQ(v3.Size(), 9);
  EXPECT_EQ(v3.StorageClass(), "Standard");
  EXPECT_EQ(v3.Type(), "Normal");
  EXPECT_EQ(v3.LastModified(), "t3");
  EXPECT_EQ(v3.Owner().Id(), "o");
  // This version comes after a full version and a delete marker, and gives only key and id. The
  // false flag and the zero size are therefore defaults, not values left from version 3.
  const ListedObjectVersion& v1 = versions.ObjectVersionSummarys()[1];
  EXPECT_EQ(v1.VersionId(), "1");
  EXPECT_FALSE(v1.IsLatest());
  EXPECT_EQ(v1.Size(), 0);
  EXPECT_EQ(versions.DeleteMarkerSummarys()[0].VersionId(), "2");
  EXPECT_EQ(versions.DeleteMarkerSummarys()[0].LastModified(), "t2");
  EXPECT_EQ(versions.DeleteMarkerSummarys()[0].Owner().DisplayName(), "d");
  // An absent IsLatest reads as false; the second delete marker states it and reads as true.
  EXPECT_FALSE(versions.DeleteMarkerSummarys()[0].IsLatest());
  EXPECT_EQ(versions.DeleteMarkerSummarys()[1].Key(), "m");
  EXPECT_TRUE(versions.DeleteMarkerSummarys()[1].IsLatest());
}

// The answer names the owner once, beside the list of buckets, and the reader gives that owner to
// every bucket.
TEST(ListingResultTest, BucketListingSharesTheOwnerAndResetsEachBucket) {
  // The first bucket sets all its fields, with a storage class other than the default, so that the
  // bare second bucket would reveal anything left over.
  const ListBucketsResult result(ListingStream(ListingDoc(
      "ListAllMyBucketsResult",
      "<Prefix>v</Prefix><Marker>m</Marker><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>"
      "<NextMarker>vela-b</NextMarker><Owner><ID>o1</ID><DisplayName>One</DisplayName></Owner>"
      "<Buckets><Bucket><CreationDate>2026-01-01T00:00:00.000Z</CreationDate><ExtranetEndpoint>ext"
      "</ExtranetEndpoint><IntranetEndpoint>int</IntranetEndpoint><Location>vxq-local</Location><Name>vela-a"
      "</Name><StorageClass>Archive</StorageClass></Bucket><Bucket><Name>vela-b</Name></Bucket><Odd/></Buckets>")));
  ASSERT_TRUE(result.ParseDone());
  EXPECT_EQ(result.Prefix(), "v");
  EXPECT_EQ(result.Marker(), "m");
  EXPECT_EQ(result.MaxKeys(), 2);
  EXPECT_TRUE(result.IsTruncated());
  EXPECT_EQ(result.NextMarker(), "vela-b");
  ASSERT_EQ(result.BucketList().size(), 3u);
  const Bucket& a = result.BucketList()[0];
  EXPECT_EQ(a.CreationDate(), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(a.ExtranetEndpoint(), "ext");
  EXPECT_EQ(a.IntranetEndpoint(), "int");
  EXPECT_EQ(a.Location(), "vxq-local");
  EXPECT_EQ(a.Name(), "vela-a");
  EXPECT_EQ(a.StorageClass(), StorageClass::Archive);
  // Standard is the default when the element is absent; a leftover from the first bucket would
  // read Archive.
  EXPECT_EQ(result.BucketList()[1].StorageClass(), StorageClass::Standard);
  // An element of another name after the first bucket is a bucket as well.
  const Bucket& odd = result.BucketList()[2];
  EXPECT_EQ(odd.Name(), "");
  EXPECT_EQ(odd.StorageClass(), StorageClass::Standard);
  // The loop includes the entry made from the Odd element, which receives the shared owner too.
  for (const Bucket& b : result.BucketList()) {
    EXPECT_EQ(b.Owner().Id(), "o1");
    EXPECT_EQ(b.Owner().DisplayName(), "One");
  }

  // Without an owner in the answer the buckets are still listed, with empty owner fields.
  const ListBucketsResult noOwner(
      ListingDoc("ListAllMyBucketsResult", "<Buckets><Bucket><Name>x</Name></Bucket></Buckets>"));
  ASSERT_EQ(noOwner.BucketList().size(), 1u);
  EXPECT_EQ(noOwner.BucketList()[0].Owner().Id(), "");
  EXPECT_EQ(noOwner.BucketList()[0].Owner().DisplayName(), "");
  // An empty Buckets element gives an empty list, not one blank bucket.
  EXPECT_TRUE(ListBucketsResult(ListingDoc("ListAllMyBucketsResult", "<Buckets/>")).BucketList().empty());
  // A bucket built directly has the same defaults as one read from an empty element.
  const Bucket fresh;
  EXPECT_EQ(fresh.Name(), "");
  EXPECT_EQ(fresh.StorageClass(), StorageClass::Standard);
  EXPECT_EQ(fresh.Owner().Id(), "");
}

// A result that never saw an answer has the parse-done flag false, which tells it apart from a
// listing that was read and had no entries.
TEST(ListingResultTest, DefaultResultsAreEmpty) {
  const ListObjectsResult v1;
  EXPECT_FALSE(v1.ParseDone());
  EXPECT_FALSE(v1.IsTruncated());
  EXPECT_EQ(v1.MaxKeys(), 0);
  EXPECT_TRUE(v1.ObjectSummarys().empty());
  const ListObjectsV2Result v2;
  EXPECT_EQ(v2.KeyCount(), 0);
  EXPECT_EQ(v2.NextContinuationToken(), "");
  const ListObjectVersionsResult versions;
  EXPECT_TRUE(versions.DeleteMarkerSummarys().empty());
  EXPECT_EQ(versions.NextVersionIdMarker(), "");
  const ListBucketsResult buckets;
  EXPECT_FALSE(buckets.ParseDone());
  EXPECT_EQ(buckets.MaxKeys(), 0);
}

}  // namespace
}  // namespace NimbusCloud::YORB
