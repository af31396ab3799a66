// Object tagging, symlink, restore, object ACL and user QoS: what the
// requests send and how the results read their answers.
#include <gtest/gtest.h>

#include <sstream>

#include "object_storage/model/acl_object.h"
#include "object_storage/model/restore_object.h"
#include "object_storage/model/select_test_streams.h"
#include "object_storage/model/symlink_object.h"
#include "object_storage/model/tagging_object.h"

namespace NimbusCloud::YORB {
namespace {

using test_streams::Read;
using test_streams::Stream;

// Follows one Tagging through a request: body, MD5 flag, parameters, header text, then the limits
// in Validate(). The body is compared byte for byte, so the line breaks of toXml() count as well.
TEST(ObjectTaggingTest, BodyIsEscapedByteExactAndValidated) {
  Tagging tagging;
  // Has characters that are special in both forms: they become entities in the XML, and %3C, %26
  // and %22 in the query text.
  tagging.addTag(Tag("a<b", "x&\"y\""));
  // An empty value is valid and still writes its Value element and its "=".
  tagging.addTag(Tag("plain", ""));
  SetObjectTaggingRequest request("bucket", "key", tagging);
  EXPECT_EQ(Read(request.Body()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tagging>\n<TagSet>\n"
            "<Tag>\n<Key>a&lt;b</Key>\n<Value>x&amp;&quot;y&quot;</Value>\n</Tag>\n"
            "<Tag>\n<Key>plain</Key>\n<Value></Value>\n</Tag>\n"
            "</TagSet>\n</Tagging>\n");
  EXPECT_TRUE(request.Flags() & REQUEST_FLAG_CONTENTMD5);
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"tagging", ""}}));
  EXPECT_EQ(tagging.toQueryParameters(), "a%3Cb=x%26%22y%22&plain=");
  EXPECT_EQ(request.Validate(), 0);

  struct Case {
    TagSet tags;
    int32_t code;
  };
  // Pairs around each limit: 10 and 11 tags, keys of 128 and 129 bytes, values of 256 and 257. The
  // ten equal tags also show that Validate() accepts duplicate keys.
  const Case cases[] = {
      {TagSet(10, Tag("k", "v")), 0},
      {TagSet(11, Tag("k", "v")), 101065},
      {{Tag("", "v")}, 101066},
      {{Tag(std::string(128, 'k'), "v")}, 0},
      {{Tag(std::string(129, 'k'), "v")}, 101066},
      {{Tag("k", std::string(256, 'v'))}, 0},
      {{Tag("k", std::string(257, 'v'))}, 101067},
  };
  for (const Case& c : cases) {
    // Replaces the whole set, so no case sees the tags of the one before it.
    request.setTagging(Tagging(c.tags));
    // The failure message reads tags[0], so a new case needs at least one tag.
    EXPECT_EQ(request.Validate(), c.code) << c.tags.size() << " tags, first key of " << c.tags[0].Key().size();
  }
  // An empty tag set passes on its own, so this code can come only from the bucket name.
  EXPECT_EQ(SetObjectTaggingRequest("Bad", "k").Validate(), 101001);

  GetObjectTaggingRequest get("bucket", "key");
  // The version id is added by the base class and must survive next to the "tagging" parameter.
  get.setVersionId("v1");
  EXPECT_EQ(get.Parameters(), (ParameterCollection{{"tagging", ""}, {"versionId", "v1"}}));
  // A request without a payload has a null stream, not an empty one.
  EXPECT_EQ(get.Body(), nullptr);
  EXPECT_EQ(DeleteObjectTaggingRequest("bucket", "key").Parameters(), (ParameterCollection{{"tagging", ""}}));
}

// Builds whole results from headers and body together: the ids have to come through even when the
// body is refused.
TEST(ObjectTaggingTest, TagListReader) {
  struct Case {
    const char* body;
    bool parsed;
    std::vector<std::pair<std::string, std::string>> tags;
  };
  // The first body skips the unknown element, turns a tag without children into empty strings, and
  // decodes the XML entity but not %2F. An empty root is still parsed. "TaggingResult" passes as a
  // root name, while "Taggin" and "Error" do not.
  const Case cases[] = {
      {"<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value></Tag><Other/>"
       "<Tag></Tag><Tag><Key>a&amp;b</Key><Value>%2F x</Value></Tag></TagSet></Tagging>",
       true,
       {{"k", "v"}, {"", ""}, {"a&b", "%2F x"}}},
      {"<Tagging/>", true, {}},
      {"<TaggingResult><TagSet></TagSet></TaggingResult>", true, {}},
      {"<Tagging><TagSet><Tag><Key/><Value/></Tag></TagSet></Tagging>", true, {{"", ""}}},
      {"<Taggin><TagSet><Tag><Key>k</Key></Tag></TagSet></Taggin>", false, {}},
      {"<Error><Code>NoSuchKey</Code></Error>", false, {}},
      {"not xml", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    // The version header is spelled with capitals while the constructor looks up
    // "x-yorb-version-id", so this also needs HeaderCollection to ignore case.
    const GetObjectTaggingResult result(HeaderCollection{{"x-yorb-request-id", "r"}, {"X-Yorb-Version-Id", "v"}},
                                        Stream(c.body));
    EXPECT_EQ(result.ParseDone(), c.parsed) << c.body;
    EXPECT_EQ(result.RequestId(), "r");
    EXPECT_EQ(result.VersionId(), "v");
    // Tag defines no comparison, so the texts are copied into pairs first.
    std::vector<std::pair<std::string, std::string>> got;
    for (const Tag& t : result.TagList()) got.emplace_back(t.Key(), t.Value());
    EXPECT_EQ(got, c.tags) << c.body;
  }
  // Answers are bounded: a well-formed document one byte over 16 MiB is not read.
  const std::string head = "<Tagging><TagSet><Tag><Key>k</Key><Value>";
  const std::string tail = "</Value></Tag></TagSet></Tagging>";
  // The value fills what head and tail leave over, which makes the text exactly 16 << 20 =
  // 16777216 bytes.
  const std::string at_bound = head + std::string((16u << 20) - head.size() - tail.size(), 'v') + tail;
  EXPECT_TRUE(GetObjectTaggingResult(Stream(at_bound)).ParseDone());
  // The old head is cut off and put back with one more "v", giving 16777217 bytes. The XML is
  // still well-formed, so only the size limit can refuse it.
  EXPECT_FALSE(GetObjectTaggingResult(Stream(head + "v" + at_bound.substr(head.size()))).ParseDone());

  GetObjectTaggingResult unset;
  EXPECT_FALSE(unset.ParseDone());
  EXPECT_TRUE(unset.TagList().empty());
  EXPECT_TRUE(unset.RequestId().empty());
}

// Covers a result that was never filled, a sparse answer, one with awkward number texts, and one
// with a foreign root.
TEST(UserQosResultTest, NumbersAndUnsetDefaults) {
  const GetUserQosInfoResult unset;
  EXPECT_FALSE(unset.ParseDone());
  EXPECT_EQ(unset.Region(), "");
  for (int64_t v : {unset.TotalUploadBandwidth(), unset.IntranetUploadBandwidth(), unset.ExtranetUploadBandwidth(),
                    unset.TotalDownloadBandwidth(), unset.IntranetDownloadBandwidth(),
                    unset.ExtranetDownloadBandwidth(), unset.TotalQps(), unset.IntranetQps(), unset.ExtranetQps()})
    EXPECT_EQ(v, -1);

  // The root only begins with "QoSConfiguration" and is still accepted. Number reading stops at
  // the first letter, so "12abc" gives 12.
  const GetUserQosInfoResult only_qps(std::string("<QoSConfigurationX><TotalQps>12abc</TotalQps></QoSConfigurationX>"));
  EXPECT_TRUE(only_qps.ParseDone());
  EXPECT_EQ(only_qps.TotalQps(), 12);
  EXPECT_EQ(only_qps.IntranetQps(), -1);
  EXPECT_EQ(only_qps.TotalUploadBandwidth(), -1);

  // Each number tries another form: negative, a leading space and plus sign, no digits, the
  // largest int64_t, and no text. TotalQps is left out and must stay -1 although its neighbours
  // are read.
  const GetUserQosInfoResult full(Stream(
      "<QoSConfiguration><Region>r-1</Region><TotalUploadBandwidth>-5</TotalUploadBandwidth>"
      "<IntranetUploadBandwidth> +7</IntranetUploadBandwidth><ExtranetUploadBandwidth>x</ExtranetUploadBandwidth>"
      "<TotalDownloadBandwidth>9223372036854775807</TotalDownloadBandwidth>"
      "<IntranetDownloadBandwidth></IntranetDownloadBandwidth><ExtranetDownloadBandwidth>3</ExtranetDownloadBandwidth>"
      "<IntranetQps>1</IntranetQps><ExtranetQps>2</ExtranetQps></QoSConfiguration>"));
  EXPECT_TRUE(full.ParseDone());
  EXPECT_EQ(full.Region(), "r-1");
  EXPECT_EQ(full.TotalUploadBandwidth(), -5);
  EXPECT_EQ(full.IntranetUploadBandwidth(), 7);
  EXPECT_EQ(full.ExtranetUploadBandwidth(), 0);  // text without digits
  EXPECT_EQ(full.TotalDownloadBandwidth(), INT64_MAX);
  EXPECT_EQ(full.IntranetDownloadBandwidth(), -1);  // no text keeps the default
  EXPECT_EQ(full.ExtranetDownloadBandwidth(), 3);
  EXPECT_EQ(full.TotalQps(), -1);
  EXPECT_EQ(full.ExtranetQps(), 2);

  // "QoS" is too short to match the expected root, so the number inside it must not be taken over.
  const GetUserQosInfoResult other(std::string("<QoS><TotalQps>1</TotalQps></QoS>"));
  EXPECT_FALSE(other.ParseDone());
  EXPECT_EQ(other.TotalQps(), -1);
}

// Takes a create request from a missing target to its full set of headers, then builds both
// results from headers alone.
TEST(SymlinkTest, RequestsAndHeaderResults) {
  ObjectMetaData meta;
  meta.addHeader("Content-Type", "text/plain");
  meta.UserMetaData()["owner"] = "me";
  CreateSymlinkRequest create("bucket", "link", meta);
  EXPECT_EQ(create.Validate(), 101002);  // no target yet
  create.setSymlinkTarget("dir/target key");
  create.setTagging("a=b");
  create.setRequestPayer(RequestPayer::Requester);
  EXPECT_EQ(create.Validate(), 0);
  // Headers from metadata, payer, target and tagging all meet here. The user entry "owner" gains
  // the x-yorb-meta- prefix, and Content-Type stays text/plain because Headers() adds its default
  // only when none is set.
  EXPECT_EQ(create.Headers(), (HeaderCollection{{"Content-Type", "text/plain"},
                                                {"x-yorb-meta-owner", "me"},
                                                {"x-yorb-request-payer", "requester"},
                                                {"x-yorb-symlink-target", "dir/target key"},
                                                {"x-yorb-tagging", "a=b"}}));
  EXPECT_EQ(create.Parameters(), (ParameterCollection{{"symlink", ""}}));
  EXPECT_EQ(create.Body(), nullptr);
  // A leading slash makes the target an invalid key, so having some target is not enough.
  create.setSymlinkTarget("/abs");
  EXPECT_EQ(create.Validate(), 101002);
  EXPECT_EQ(GetSymlinkRequest("bucket", "link").Parameters(), (ParameterCollection{{"symlink", ""}}));

  struct Case {
    HeaderCollection headers;
    std::string target;
    std::string etag;
  };
  // The first case uses header names in another case, a target that must stay encoded, and two
  // quotes on each side of the ETag, all of which are trimmed. An ETag without quotes passes
  // unchanged.
  const Case cases[] = {
      {{{"X-YORB-SYMLINK-TARGET", "t%2Fx"}, {"etag", "\"\"abc\"\""}}, "t%2Fx", "abc"},
      {{{"x-yorb-symlink-target", "a b"}}, "a b", ""},
      {{{"ETag", "plain"}}, "", "plain"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    const GetSymlinkResult get(c.headers);
    EXPECT_EQ(get.SymlinkTarget(), c.target);
    EXPECT_EQ(get.ETag(), c.etag);
    // Symlink answers are read from headers, so ParseDone() stays false even for a good one and
    // must not be taken as a failure.
    EXPECT_FALSE(get.ParseDone());
    EXPECT_EQ(CreateSymlinkResult(c.headers).ETag(), c.etag);
  }
  EXPECT_EQ(CreateSymlinkResult(std::string("\"e\"")).ETag(), "e");
  EXPECT_EQ(GetSymlinkResult("t", "\"e\"").ETag(), "\"e\"");  // the value form takes the texts as given
  // The ids are read by the base constructors, which the header constructor has to call.
  const CreateSymlinkResult ids(HeaderCollection{{"x-yorb-request-id", "r"}, {"x-yorb-version-id", "v"}});
  EXPECT_EQ(ids.RequestId(), "r");
  EXPECT_EQ(ids.VersionId(), "v");
}

// The restore body depends on the tier: without one there is no body, whatever the days are.
TEST(RestoreObjectTest, BodyOnlyWithATier) {
  RestoreObjectRequest request("bucket", "key");
  EXPECT_EQ(request.Body(), nullptr);
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"restore", ""}}));
  EXPECT_EQ(request.Headers(), (HeaderCollection{{"Content-Type", "application/xml"}}));
  request.setDays(7);
  EXPECT_EQ(request.Body(), nullptr);  // days alone are not sent

  struct Case {
    uint32_t days;
    TierType tier;
    const char* body;
  };
  // 4294967295 is the largest uint32_t, so the day count has to be printed as unsigned.
  const Case cases[] = {
      {1, TierType::Expedited,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RestoreRequest>\n<Days>1</Days>\n"
       "<JobParameters><Tier>Expedited</Tier></JobParameters>\n</RestoreRequest>\n"},
      {2, TierType::Standard,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RestoreRequest>\n<Days>2</Days>\n"
       "<JobParameters><Tier>Standard</Tier></JobParameters>\n</RestoreRequest>\n"},
      {4294967295u, TierType::Bulk,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RestoreRequest>\n<Days>4294967295</Days>\n"
       "<JobParameters><Tier>Bulk</Tier></JobParameters>\n</RestoreRequest>\n"},
  };
  for (const Case& c : cases) {
    RestoreObjectRequest r("bucket", "key");
    // The tier is set before the days, so a later setDays() must still reach the body.
    r.setTier(c.tier);
    r.setDays(c.days);
    EXPECT_EQ(Read(r.Body()), c.body);
  }
  // With only a tier set, the day count falls back to 1 and is written out.
  RestoreObjectRequest defaults("bucket", "key");
  defaults.setTier(TierType::Standard);
  EXPECT_EQ(defaults.Days(), 1u);
  EXPECT_NE(Read(defaults.Body()).find("<Days>1</Days>"), std::string::npos);
  defaults.setVersionId("v");
  defaults.setRequestPayer(RequestPayer::Requester);
  EXPECT_EQ(defaults.Parameters(), (ParameterCollection{{"restore", ""}, {"versionId", "v"}}));
  EXPECT_EQ(defaults.Headers().at("x-yorb-request-payer"), "requester");
  // The bucket is valid, so the empty key alone gives this code.
  EXPECT_EQ(RestoreObjectRequest("bucket", "").Validate(), 101002);
  EXPECT_EQ(RestoreObjectResult(HeaderCollection{{"x-yorb-request-id", "r"}}).RequestId(), "r");
}

// The ACL word travels in a header, while the "acl" parameter names the sub-resource for both
// setting and reading.
TEST(ObjectAclTest, RequestsCarryTheAclSubResource) {
  const struct {
    CannedAccessControlList acl;
    const char* word;
  } cases[] = {{CannedAccessControlList::Private, "private"},
               {CannedAccessControlList::PublicRead, "public-read"},
               {CannedAccessControlList::PublicReadWrite, "public-read-write"},
               {CannedAccessControlList::Default, "default"}};
  for (const auto& c : cases) {
    const SetObjectAclRequest request("bucket", "key", c.acl);
    // Compares the complete collection, so an unexpected extra header fails too.
    EXPECT_EQ(request.Headers(), (HeaderCollection{{"Content-Type", "application/xml"}, {"x-yorb-object-acl", c.word}}));
    EXPECT_EQ(request.Parameters(), (ParameterCollection{{"acl", ""}}));
  }
  // Leaving the ACL out means Default, not Private.
  EXPECT_EQ(SetObjectAclRequest("bucket", "key").Acl(), CannedAccessControlList::Default);
  GetObjectAclRequest get("bucket", "key");
  get.setVersionId("v2");
  EXPECT_EQ(get.Parameters(), (ParameterCollection{{"acl", ""}, {"versionId", "v2"}}));
  const SetObjectAclResult result(HeaderCollection{{"x-yorb-request-id", "r"}, {"x-yorb-version-id", "v"}});
  EXPECT_EQ(result.RequestId(), "r");
  EXPECT_EQ(result.VersionId(), "v");
  EXPECT_FALSE(SetObjectAclResult().ParseDone());
}

}  // namespace
}  // namespace NimbusCloud::YORB
