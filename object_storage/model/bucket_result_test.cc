// The bucket results: which roots they accept, what missing and empty
// elements leave, the number and flag rules, and the fixed defaults of what
// the answer does not give.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "object_storage/model/bucket_result.h"

namespace NimbusCloud::YORB {
namespace {

// Checks the bucket results by feeding documents to their constructors and comparing the getters,
// with no network involved. Doc() wraps a fragment in a named root and TextStream() turns text
// into a body stream; tests that pass plain text use the string constructor instead. Reader hides
// the result type so that the root rules run over many classes in one loop. The tests share no
// state and can run in any order. Table loops open a SCOPED_TRACE, which names the row when a
// check fails.
IOStreamPtr TextStream(const std::string& text) { return std::make_shared<std::stringstream>(text); }

// Writes the same name into the opening and closing tag, so the document is well-formed whenever
// inner is. Nothing is escaped: a caller that wants an ampersand in a value has to write it as an
// XML entity.
std::string Doc(const std::string& root, const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">" + inner + "</" + root + ">";
}

// One reader as the table sees it: its expected root and whether a text
// reads, through the stream constructor the operations use.
struct Reader {
  // A plain pointer that Reader does not own; the string literals passed in the table live for the
  // whole program.
  const char* root;
  std::function<bool(const std::string&)> parses;
};

// Hides the result type R behind std::function, so that classes with nothing but their constructor
// shape in common fit one array. The result is a temporary inside the lambda, and only its flag
// gets out.
template <typename R>
Reader ReaderOf(const char* root) {
  return {root, [](const std::string& text) { return R(TextStream(text)).ParseDone(); }};
}

// Puts eight texts to each reader, three it must read and five it must refuse. A new XML result is
// covered by adding one line with its root name.
TEST(BucketResultTest, RootsAreAcceptedByTheirBeginningOnly) {
  const Reader readers[] = {
      ReaderOf<GetBucketLocationResult>("LocationConstraint"),
      ReaderOf<GetBucketLoggingResult>("BucketLoggingStatus"),
      ReaderOf<GetBucketPaymentResult>("RequestPaymentConfiguration"),
      ReaderOf<GetBucketQosInfoResult>("QoSConfiguration"),
      ReaderOf<GetBucketRefererResult>("RefererConfiguration"),
      ReaderOf<GetBucketStatResult>("BucketStat"),
      ReaderOf<GetBucketEncryptionResult>("ServerSideEncryptionRule"),
      ReaderOf<GetBucketAclResult>("AccessControlPolicy"),
      ReaderOf<GetBucketCorsResult>("CORSConfiguration"),
      ReaderOf<GetBucketInfoResult>("BucketInfo"),
      ReaderOf<GetBucketLifecycleResult>("LifecycleConfiguration"),
      ReaderOf<GetBucketInventoryConfigurationResult>("InventoryConfiguration"),
      ReaderOf<ListBucketInventoryConfigurationsResult>("ListInventoryConfigurationsResult"),
      ReaderOf<GetBucketStorageCapacityResult>("BucketUserQos"),
      ReaderOf<GetBucketTaggingResult>("Tagging"),
      ReaderOf<GetBucketVersioningResult>("VersioningConfiguration"),
      ReaderOf<GetBucketWebsiteResult>("WebsiteConfiguration"),
      ReaderOf<GetBucketWormResult>("WormConfiguration"),
      ReaderOf<GetObjectAclResult>("AccessControlPolicy"),
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.root);
    const std::string root = r.root;
    // An empty root is enough: the flag tells that the right kind of document came, not that it
    // held values.
    EXPECT_TRUE(r.parses(Doc(root, "")));
    EXPECT_TRUE(r.parses("<" + root + "/>"));
    // The beginning decides, so a longer name such as BucketStatX still reads.
    EXPECT_TRUE(r.parses(Doc(root + "X", "")));
    // One letter short, such as BucketSta for BucketStat. The whole expected name has to be there,
    // not just a part of it.
    EXPECT_FALSE(r.parses(Doc(root.substr(0, root.size() - 1), "")));
    // An error answer is well-formed XML, so only its root name keeps it from passing as an empty
    // configuration.
    EXPECT_FALSE(r.parses(Doc("Error", "<Code>NoSuchBucket</Code>")));
    EXPECT_FALSE(r.parses(""));
    EXPECT_FALSE(r.parses("not xml"));
    EXPECT_FALSE(r.parses("<" + root + ">"));  // not well-formed
  }
  // The policy is any text, XML or not.
  for (const char* text : {"", "{\"Version\":\"1\"}", "<Error/>", "<<"}) {
    const GetBucketPolicyResult policy(TextStream(text));
    // The flag is set for all four texts, the empty one and the error document included, so for a
    // policy it says nothing about the content.
    EXPECT_TRUE(policy.ParseDone());
    EXPECT_EQ(policy.Policy(), text);
  }
}

// Runs the same checks twice, once on texts that are refused and once on accepted documents
// without values. Equal results show that an empty element never overwrites a default.
TEST(BucketResultTest, FieldsTheAnswerLeavesOutKeepFixedDefaults) {
  // Default-constructed and read from a document that gives nothing: the same.
  for (bool read : {false, true}) {
    SCOPED_TRACE(read);
    // When read is false both arguments are ignored and the text is empty. No root is found, so
    // the members keep their initial values just as after default construction.
    auto text = [read](const char* root, const char* inner = "") { return read ? Doc(root, inner) : std::string(); };
    const GetBucketLocationResult location(text("LocationConstraint"));
    EXPECT_EQ(location.Location(), "");
    // The parent is present and its children are missing, so the lookup has to stop cleanly one
    // level down.
    const GetBucketLoggingResult logging(text("BucketLoggingStatus", "<LoggingEnabled/>"));
    EXPECT_EQ(logging.TargetBucket(), "");
    EXPECT_EQ(logging.TargetPrefix(), "");
    // An opening and a closing tag with nothing between them count as no text, the same as a
    // self-closed element.
    EXPECT_EQ(GetBucketPaymentResult(text("RequestPaymentConfiguration", "<Payer></Payer>")).Payer(),
              RequestPayer::NotSet);
    const GetBucketQosInfoResult qos(text("QoSConfiguration"));
    // Goes through the limits by index to cover all nine; the index is printed on failure because
    // the trace only names the pass.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(qos.QosInfo().at(i), -1) << i;
    // A flag element without text stays false: its mere presence does not switch the flag on.
    const GetBucketRefererResult referer(text("RefererConfiguration", "<AllowEmptyReferer/>"));
    EXPECT_FALSE(referer.AllowEmptyReferer());
    EXPECT_TRUE(referer.RefererList().empty());
    const GetBucketStatResult stat(text("BucketStat"));
    EXPECT_EQ(stat.Storage(), 0);
    EXPECT_EQ(stat.LastModifiedTime(), 0);
    EXPECT_EQ(stat.ColdArchiveObjectCount(), 0);
    const GetBucketEncryptionResult encryption(text("ServerSideEncryptionRule"));
    EXPECT_EQ(encryption.SSEAlgorithm(), SSEAlgorithm::NotSet);
    EXPECT_EQ(encryption.KMSMasterKeyID(), "");
    const GetBucketAclResult acl(text("AccessControlPolicy", "<AccessControlList><Grant/></AccessControlList>"));
    EXPECT_EQ(acl.Acl(), CannedAccessControlList::Default);
    EXPECT_EQ(acl.Owner().Id(), "");
    EXPECT_EQ(acl.Owner().DisplayName(), "");
    EXPECT_TRUE(GetBucketCorsResult(text("CORSConfiguration")).CORSRules().empty());
    // With Bucket present but empty, the reader gets past the outer element and must find each
    // child missing by itself.
    const GetBucketInfoResult info(text("BucketInfo", "<Bucket/>"));
    EXPECT_EQ(info.Name(), "");
    // The one enumeration here whose default is an ordinary value and not NotSet or Default.
    EXPECT_EQ(info.StorageClass(), StorageClass::Standard);
    EXPECT_EQ(info.Acl(), CannedAccessControlList::Default);
    EXPECT_EQ(info.DataRedundancyType(), DataRedundancyType::NotSet);
    EXPECT_EQ(info.SSEAlgorithm(), SSEAlgorithm::NotSet);
    EXPECT_EQ(info.VersioningStatus(), VersioningStatus::NotSet);
    EXPECT_EQ(info.Comment(), "");
    EXPECT_TRUE(GetBucketLifecycleResult(text("LifecycleConfiguration")).LifecycleRules().empty());
    const GetBucketInventoryConfigurationResult inventory(text("InventoryConfiguration"));
    EXPECT_EQ(inventory.InventoryConfiguration().Id(), "");
    EXPECT_FALSE(inventory.InventoryConfiguration().IsEnabled());
    EXPECT_EQ(inventory.InventoryConfiguration().Schedule(), InventoryFrequency::NotSet);
    EXPECT_EQ(inventory.InventoryConfiguration().IncludedObjectVersions(), InventoryIncludedObjectVersions::NotSet);
    EXPECT_EQ(inventory.InventoryConfiguration().Destination().Format(), InventoryFormat::NotSet);
    EXPECT_FALSE(inventory.InventoryConfiguration().Destination().Encryption().hasSSEKMS());
    const ListBucketInventoryConfigurationsResult inventories(text("ListInventoryConfigurationsResult"));
    EXPECT_FALSE(inventories.IsTruncated());
    EXPECT_EQ(inventories.NextContinuationToken(), "");
    // The capacity keeps -1, whereas the statistics above start at 0.
    EXPECT_EQ(GetBucketStorageCapacityResult(text("BucketUserQos")).StorageCapacity(), -1);
    EXPECT_TRUE(GetBucketTaggingResult(text("Tagging")).TagList().empty());
    EXPECT_EQ(GetBucketVersioningResult(text("VersioningConfiguration")).Status(), VersioningStatus::NotSet);
    // Suffix is there but empty, which leaves the index document as empty as a missing
    // IndexDocument would.
    const GetBucketWebsiteResult website(text("WebsiteConfiguration", "<IndexDocument><Suffix/></IndexDocument>"));
    EXPECT_EQ(website.IndexDocument(), "");
    EXPECT_EQ(website.ErrorDocument(), "");
    const GetBucketWormResult worm(text("WormConfiguration"));
    EXPECT_EQ(worm.WormId(), "");
    EXPECT_EQ(worm.State(), "");
    EXPECT_EQ(worm.RetentionPeriodInDays(), 0u);
    const GetObjectAclResult objectAcl(text("AccessControlPolicy"));
    EXPECT_EQ(objectAcl.Acl(), CannedAccessControlList::Default);
    EXPECT_EQ(objectAcl.Owner().Id(), "");
  }
  // Stands outside the loop because this class reads headers and no text. The request id is taken
  // and the flag set although no worm id was sent.
  const InitiateBucketWormResult noId(HeaderCollection{{"x-yorb-request-id", "r"}});
  EXPECT_TRUE(noId.ParseDone());
  EXPECT_EQ(noId.WormId(), "");
  EXPECT_EQ(noId.RequestId(), "r");
  // Only the header constructor sets the flag; default construction does not.
  EXPECT_FALSE(InitiateBucketWormResult().ParseDone());
  EXPECT_EQ(InitiateBucketWormResult(HeaderCollection{{"X-Yorb-Worm-Id", "w-1"}}).WormId(), "w-1");
}

// Each row runs one text through readers of three number types. Leading blanks and a sign are
// accepted, and reading stops at the first character that is no digit, so 12abc gives 12. A number
// too large for 64 bits stops at INT64_MAX. The 32-bit fields keep the low half: for INT64_MAX
// that is all ones, read as 4294967295 or -1, and for 4294967296, which is 2 to the power of 32,
// it is 0.
TEST(BucketResultTest, NumbersFollowTheConversionRules) {
  const struct {
    const char* text;
    int64_t signed64;      // capacity, statistics, QoS
    uint32_t unsigned32;   // WORM retention days
    int32_t signed32;      // CORS max age
  } cases[] = {
      {"10240", 10240, 10240, 10240},
      {"12abc", 12, 12, 12},
      {"  7", 7, 7, 7},
      {"+3", 3, 3, 3},
      {"-1", -1, 4294967295u, -1},
      {"abc", 0, 0, 0},
      {"99999999999999999999", INT64_MAX, 4294967295u, -1},
      {"4294967296", 4294967296, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string n = c.text;
    EXPECT_EQ(GetBucketStorageCapacityResult(Doc("BucketUserQos", "<StorageCapacity>" + n + "</StorageCapacity>"))
                  .StorageCapacity(),
              c.signed64);
    // One counter stands for all of the statistics here, and likewise one limit for the QoS
    // settings below.
    EXPECT_EQ(GetBucketStatResult(Doc("BucketStat", "<ArchiveObjectCount>" + n + "</ArchiveObjectCount>"))
                  .ArchiveObjectCount(),
              c.signed64);
    EXPECT_EQ(GetBucketQosInfoResult(Doc("QoSConfiguration", "<ExtranetQps>" + n + "</ExtranetQps>")).ExtranetQps(),
              c.signed64);
    EXPECT_EQ(GetBucketWormResult(Doc("WormConfiguration", "<RetentionPeriodInDays>" + n + "</RetentionPeriodInDays>"))
                  .RetentionPeriodInDays(),
              c.unsigned32);
    const GetBucketCorsResult cors(
        Doc("CORSConfiguration", "<CORSRule><MaxAgeSeconds>" + n + "</MaxAgeSeconds></CORSRule>"));
    // An ASSERT and not an EXPECT, because the next check indexes the list and would reach past
    // its end if the rule were missing.
    ASSERT_EQ(cors.CORSRules().size(), 1u);
    // The abc row tells converting from skipping: a skipped text would leave the default of -1,
    // while the 0 shows that text without digits is still stored as a number.
    EXPECT_EQ(cors.CORSRules()[0].MaxAgeSeconds(), c.signed32);
  }
  // Only the number the answer gives changes; the other limits stay -1.
  const GetBucketQosInfoResult qos(Doc("QoSConfiguration", "<TotalQps>1000</TotalQps>"));
  EXPECT_EQ(qos.TotalQps(), 1000);
  EXPECT_EQ(qos.IntranetQps(), -1);
  EXPECT_EQ(qos.TotalUploadBandwidth(), -1);
}

// Runs one rule over four readers. Only the first four letters count, in lower case, so trueish is
// true while True and 1 are false.
TEST(BucketResultTest, FlagsAreTrueOnlyForTextBeginningWithTrue) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"trueish", true}, {"True", false}, {"TRUE", false}, {"1", false}, {"false", false}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::string t = text;
    EXPECT_EQ(GetBucketRefererResult(Doc("RefererConfiguration", "<AllowEmptyReferer>" + t + "</AllowEmptyReferer>"))
                  .AllowEmptyReferer(),
              expected);
    EXPECT_EQ(GetBucketInventoryConfigurationResult(Doc("InventoryConfiguration", "<IsEnabled>" + t + "</IsEnabled>"))
                  .InventoryConfiguration()
                  .IsEnabled(),
              expected);
    EXPECT_EQ(ListBucketInventoryConfigurationsResult(
                  Doc("ListInventoryConfigurationsResult", "<IsTruncated>" + t + "</IsTruncated>"))
                  .IsTruncated(),
              expected);
    // The rule holds nothing but the delete marker, so whatever hasExpiration() reports comes from
    // that flag alone.
    const GetBucketLifecycleResult lifecycle(Doc(
        "LifecycleConfiguration",
        "<Rule><Expiration><ExpiredObjectDeleteMarker>" + t + "</ExpiredObjectDeleteMarker></Expiration></Rule>"));
    ASSERT_EQ(lifecycle.LifecycleRules().size(), 1u);
    EXPECT_EQ(lifecycle.LifecycleRules()[0].ExpiredObjectDeleteMarker(), expected);
    // Follows the flag and not the element: a marker read as false leaves the rule without an
    // expiration although the document had an Expiration element.
    EXPECT_EQ(lifecycle.LifecycleRules()[0].hasExpiration(), expected);
  }
}

// Each family wraps a word in the document its reader expects and returns the enumerator as an
// int, so different enumeration types fit one table. The expected numbers are the enumerators' own
// values, so renumbering an enumeration fails here even when the reader is unchanged.
TEST(BucketResultTest, EnumerationsCompareWithoutCaseAndFallBack) {
  const struct {
    const char* name;
    std::function<int(const char*)> read;
    std::vector<std::pair<const char*, int>> cases;
  } families[] = {
      {"payer",
       [](const char* t) {
         // The lower-case bucketowner is recognised as 1, while Owner is no known payer and falls
         // back to 0.
         return static_cast<int>(
             GetBucketPaymentResult(Doc("RequestPaymentConfiguration", std::string("<Payer>") + t + "</Payer>"))
                 .Payer());
       },
       {{"Requester", 2}, {"bucketowner", 1}, {"Owner", 0}}},
      {"encryption",
       [](const char* t) {
         // The algorithm sits two levels below the root here. SM4 is not a known name and gives 0.
         return static_cast<int>(
             GetBucketEncryptionResult(Doc("ServerSideEncryptionRule",
                                           std::string("<ApplyServerSideEncryptionByDefault><SSEAlgorithm>") + t +
                                               "</SSEAlgorithm></ApplyServerSideEncryptionByDefault>"))
                 .SSEAlgorithm());
       },
       {{"KMS", 1}, {"aes256", 2}, {"SM4", 0}}},
      {"bucket acl",
       [](const char* t) {
         // In this family 0 is what the valid name private gives, so it must not be read as the
         // fallback. No unknown name is tried here.
         return static_cast<int>(
             GetBucketAclResult(Doc("AccessControlPolicy",
                                    std::string("<AccessControlList><Grant>") + t + "</Grant></AccessControlList>"))
                 .Acl());
       },
       {{"Public-Read", 1}, {"private", 0}, {"public-read-write", 2}, {"authenticated-read", 3}}},
      {"versioning",
       [](const char* t) {
         // SUSPENDED in capitals still gives 2, and the unknown Off gives 0.
         return static_cast<int>(
             GetBucketVersioningResult(Doc("VersioningConfiguration", std::string("<Status>") + t + "</Status>"))
                 .Status());
       },
       {{"Enabled", 1}, {"SUSPENDED", 2}, {"Off", 0}}},
      {"info versioning",
       [](const char* t) {
         // In the info answer the status is the text of Versioning itself and not of a Status
         // child. It is reached by another path, so the name rules are checked again.
         return static_cast<int>(
             GetBucketInfoResult(Doc("BucketInfo", std::string("<Bucket><Versioning>") + t + "</Versioning></Bucket>"))
                 .VersioningStatus());
       },
       {{"Enabled", 1}, {"Off", 0}}},
      {"info redundancy",
       [](const char* t) {
         // ZRS and LRS are recognised in either case, and XRS, which is neither, gives 0.
         return static_cast<int>(GetBucketInfoResult(Doc("BucketInfo", std::string("<Bucket><DataRedundancyType>") +
                                                                           t + "</DataRedundancyType></Bucket>"))
                                     .DataRedundancyType());
       },
       {{"zrs", 2}, {"LRS", 1}, {"XRS", 0}}},
      {"lifecycle status",
       [](const char* t) {
         // The fallback here is a real status: Suspended gives 1, the same as Disabled, so a rule
         // with an unrecognised status does not read as active. If no rule was read, at(0) throws
         // and the test fails instead of reading past the list.
         return static_cast<int>(
             GetBucketLifecycleResult(Doc("LifecycleConfiguration", std::string("<Rule><Status>") + t +
                                                                       "</Status><Expiration><Days>1</Days>"
                                                                       "</Expiration></Rule>"))
                 .LifecycleRules()
                 .at(0)
                 .Status());
       },
       {{"Disabled", 1}, {"ENABLED", 0}, {"Suspended", 1}}},
  };
  for (const auto& f : families)
    for (const auto& [text, expected] : f.cases) {
      // Family names and texts repeat across the table, such as the two Off rows, so only both
      // together point to the failing row.
      SCOPED_TRACE(std::string(f.name) + " " + text);
      EXPECT_EQ(f.read(text), expected);
    }
}

// Reads filled documents, mixed with unknown, repeated and empty elements, to fix which of these
// count, which are passed over and which of two values wins.
TEST(BucketResultTest, StructuredResultsReadEveryField) {
  // Each value differs from its field's default, so a field that was not read cannot pass
  // unnoticed. The texts also differ from one another, which would show up a swap, for example of
  // the two endpoints.
  const GetBucketInfoResult info(TextStream(Doc(
      "BucketInfo",
      "<Bucket><CreationDate>2026-01-01T00:00:00.000Z</CreationDate><ExtranetEndpoint>ext</ExtranetEndpoint>"
      "<IntranetEndpoint>int</IntranetEndpoint><Location>vxq-local</Location><Name>vela-test</Name>"
      "<StorageClass>coldarchive</StorageClass><Comment>a &amp; b</Comment>"
      "<Owner><ID>o1</ID><DisplayName>Owner One</DisplayName></Owner>"
      "<AccessControlList><Grant>public-read</Grant></AccessControlList>"
      "<DataRedundancyType>ZRS</DataRedundancyType>"
      "<ServerSideEncryptionRule><SSEAlgorithm>KMS</SSEAlgorithm><KMSMasterKeyID>k1</KMSMasterKeyID>"
      "</ServerSideEncryptionRule><Versioning>Suspended</Versioning></Bucket>")));
  // Stops the test if the document was refused, since every check below would then fail for that
  // one reason.
  ASSERT_TRUE(info.ParseDone());
  EXPECT_EQ(info.CreationDate(), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(info.ExtranetEndpoint(), "ext");
  EXPECT_EQ(info.IntranetEndpoint(), "int");
  EXPECT_EQ(info.Location(), "vxq-local");
  EXPECT_EQ(info.Name(), "vela-test");
  // Sent in lower case as coldarchive, so the storage class is matched without regard to case too.
  EXPECT_EQ(info.StorageClass(), StorageClass::ColdArchive);
  // The XML entity in the document comes back as a plain ampersand, so callers get text that needs
  // no further decoding.
  EXPECT_EQ(info.Comment(), "a & b");
  EXPECT_EQ(info.Owner().Id(), "o1");
  EXPECT_EQ(info.Owner().DisplayName(), "Owner One");
  EXPECT_EQ(info.Acl(), CannedAccessControlList::PublicRead);
  EXPECT_EQ(info.DataRedundancyType(), DataRedundancyType::ZRS);
  EXPECT_EQ(info.SSEAlgorithm(), SSEAlgorithm::KMS);
  EXPECT_EQ(info.KMSMasterKeyID(), "k1");
  EXPECT_EQ(info.VersioningStatus(), VersioningStatus::Suspended);

  // Puts the naming rules of a CORS rule side by side: a plural name, a name that is too short, a
  // repeated value, an empty origin, a foreign element next to the rules and an empty rule.
  const GetBucketCorsResult cors(Doc(
      "CORSConfiguration",
      "<CORSRule><AllowedOrigin>a</AllowedOrigin><AllowedOrigins>b</AllowedOrigins><Allowed>skip</Allowed>"
      "<AllowedMethod>GET</AllowedMethod><AllowedHeader>*</AllowedHeader><ExposeHeader>ETag</ExposeHeader>"
      "<MaxAgeSeconds>600</MaxAgeSeconds><MaxAgeSeconds>700</MaxAgeSeconds><AllowedOrigin/></CORSRule>"
      "<Other/><CORSRule/>"));
  // Other adds nothing, but the empty CORSRule counts as a rule of its own.
  ASSERT_EQ(cors.CORSRules().size(), 2u);
  const CORSRule& r = cors.CORSRules()[0];
  // AllowedOrigins is taken as an origin because its name begins with AllowedOrigin, while Allowed
  // is too short and its text skip lands nowhere. The empty AllowedOrigin at the end adds no
  // entry.
  EXPECT_EQ(r.AllowedOrigins(), (CORSAllowedList{"a", "b"}));
  EXPECT_EQ(r.AllowedMethods(), (CORSAllowedList{"GET"}));
  EXPECT_EQ(r.AllowedHeaders(), (CORSAllowedList{"*"}));
  EXPECT_EQ(r.ExposeHeaders(), (CORSAllowedList{"ETag"}));
  // The element is given twice, 600 and then 700, and the later value replaces the earlier one.
  EXPECT_EQ(r.MaxAgeSeconds(), 700);
  EXPECT_TRUE(cors.CORSRules()[1].AllowedOrigins().empty());
  // The 700 of the first rule does not carry over: every rule starts from its own defaults.
  EXPECT_EQ(cors.CORSRules()[1].MaxAgeSeconds(), -1);

  const GetBucketRefererResult referer(Doc(
      "RefererConfiguration", "<RefererList><Referer>a</Referer><Other>b</Other><Referer/><Referer>c</Referer>"
                              "</RefererList>"));
  // The names of the children are not checked, so the b inside Other is taken as a referer as
  // well. The empty Referer adds nothing.
  EXPECT_EQ(referer.RefererList(), (RefererList{"a", "b", "c"}));

  const GetBucketLoggingResult logging(Doc(
      "BucketLoggingStatus", "<LoggingEnabled><TargetBucket>logs</TargetBucket><TargetPrefix>p-</TargetPrefix>"
                             "</LoggingEnabled>"));
  EXPECT_EQ(logging.TargetBucket(), "logs");
  EXPECT_EQ(logging.TargetPrefix(), "p-");
  // The value is the root's own text, with no child element in between.
  EXPECT_EQ(GetBucketLocationResult(Doc("LocationConstraint", "vxq-local")).Location(), "vxq-local");

  const GetBucketTaggingResult tags(Doc(
      "Tagging", "<TagSet><Tag><Key>k</Key><Value>v</Value></Tag><Other/><Tag/><Tag><Value>only</Value></Tag>"
                 "</TagSet>"));
  // Unlike the referer list, TagSet does look at names, so Other is passed over. The empty Tag
  // still makes an entry, which gives three.
  ASSERT_EQ(tags.TagList().size(), 3u);
  EXPECT_EQ(tags.TagList()[0].Key(), "k");
  EXPECT_EQ(tags.TagList()[0].Value(), "v");
  EXPECT_EQ(tags.TagList()[1].Key(), "");
  EXPECT_EQ(tags.TagList()[2].Key(), "");
  // A Value without a Key is kept, with the key left empty.
  EXPECT_EQ(tags.TagList()[2].Value(), "only");

  // Gives the index document alone, to show that a missing ErrorDocument neither stops the reading
  // nor borrows the other value.
  const GetBucketWebsiteResult website(Doc("WebsiteConfiguration",
                                           "<IndexDocument><Suffix>index.html</Suffix></IndexDocument>"));
  EXPECT_EQ(website.IndexDocument(), "index.html");
  EXPECT_EQ(website.ErrorDocument(), "");

  const GetBucketWormResult worm(Doc("WormConfiguration",
                                     "<WormId>w1</WormId><State>Locked</State><CreationDate>2026-01-02</CreationDate>"
                                     "<RetentionPeriodInDays>365</RetentionPeriodInDays>"));
  EXPECT_EQ(worm.WormId(), "w1");
  EXPECT_EQ(worm.State(), "Locked");
  EXPECT_EQ(worm.CreationDate(), "2026-01-02");
  EXPECT_EQ(worm.RetentionPeriodInDays(), 365u);

  // Uses the constructor with both sources: the two ids come from the headers, the owner and the
  // grant from the body.
  const GetObjectAclResult objectAcl(
      HeaderCollection{{"x-yorb-request-id", "r9"}, {"x-yorb-version-id", "v9"}},
      TextStream(Doc("AccessControlPolicy", "<Owner><DisplayName>d</DisplayName></Owner>"
                                        "<AccessControlList><Grant>public-read-write</Grant><Grant>private</Grant>"
                                        "</AccessControlList>")));
  EXPECT_TRUE(objectAcl.ParseDone());
  EXPECT_EQ(objectAcl.RequestId(), "r9");
  EXPECT_EQ(objectAcl.VersionId(), "v9");
  // The owner was sent with a display name only, and the missing id does not discard the name.
  EXPECT_EQ(objectAcl.Owner().Id(), "");
  EXPECT_EQ(objectAcl.Owner().DisplayName(), "d");
  // Of two Grant elements the first one counts, so private is ignored. This is the reverse of the
  // repeated maximum age above, where the last one wins.
  EXPECT_EQ(objectAcl.Acl(), CannedAccessControlList::PublicReadWrite);

  // Assignment reads into the result as it stands.
  GetBucketTaggingResult more(Doc("Tagging", "<TagSet><Tag><Key>a</Key></Tag></TagSet>"));
  // Calls the assignment from string and not a copy, so the tag b joins the tag a that is already
  // there.
  more = Doc("Tagging", "<TagSet><Tag><Key>b</Key></Tag></TagSet>");
  ASSERT_EQ(more.TagList().size(), 2u);
  EXPECT_EQ(more.TagList()[1].Key(), "b");
}

// The first rule fills nearly every part and the second gives only an expiration, so a value
// carried over from one rule to the next would show in the second.
TEST(BucketResultTest, LifecycleRulesReadInDocumentOrder) {
  const GetBucketLifecycleResult result(TextStream(Doc(
      "LifecycleConfiguration",
      "<Rule><ID>r1</ID><Prefix>logs/</Prefix><Status>Enabled</Status>"
      "<Expiration><Days>30</Days><CreatedBeforeDate>2024-01-01T00:00:00.000Z</CreatedBeforeDate></Expiration>"
      "<Transition><Days>10</Days><StorageClass>IA</StorageClass></Transition>"
      "<Transition><Days>20</Days><StorageClass>Archive</StorageClass></Transition>"
      "<Transition><Days>40</Days><StorageClass>ColdArchive</StorageClass></Transition>"
      "<Transition><Days>50</Days></Transition>"
      "<AbortMultipartUpload><Days> 15days</Days></AbortMultipartUpload>"
      "<Tag><Key>k</Key></Tag><Tag/>"
      "<NoncurrentVersionExpiration><NoncurrentDays>7</NoncurrentDays></NoncurrentVersionExpiration>"
      "<NoncurrentVersionTransition><NoncurrentDays>3</NoncurrentDays><StorageClass>ia</StorageClass>"
      "</NoncurrentVersionTransition></Rule>"
      "<Other/>"
      "<Rule><Expiration><Days>30</Days></Expiration></Rule>")));
  ASSERT_TRUE(result.ParseDone());
  // The Other element between the two rules is passed over and does not end the reading.
  ASSERT_EQ(result.LifecycleRules().size(), 2u);
  const LifeCycleRule& a = result.LifecycleRules()[0];
  EXPECT_EQ(a.ID(), "r1");
  EXPECT_EQ(a.Prefix(), "logs/");
  // The first rule gives both a day count and a date. Only the date is kept, and the 30 days read
  // as 0.
  EXPECT_EQ(a.Expiration().Days(), 0);
  EXPECT_EQ(a.Expiration().CreatedBeforeDate(), "2024-01-01T00:00:00.000Z");
  ASSERT_EQ(a.TransitionList().size(), 4u);
  EXPECT_EQ(a.TransitionList()[0].StorageClass(), StorageClass::IA);
  // A transition keeps its day count in an expiration object of its own, which is separate from
  // the rule's expiration.
  EXPECT_EQ(a.TransitionList()[1].Expiration().Days(), 20);
  EXPECT_EQ(a.TransitionList()[2].StorageClass(), StorageClass::ColdArchive);
  // The fourth transition names no storage class and so reads as Standard.
  EXPECT_EQ(a.TransitionList()[3].StorageClass(), StorageClass::Standard);
  // The text is a blank followed by 15days. Leading blanks and trailing letters are tolerated in a
  // day count; only a text without digits or out of range clears the flag.
  EXPECT_EQ(a.AbortMultipartUpload().Days(), 15);
  EXPECT_TRUE(a.hasAbortMultipartUpload());
  // The empty Tag counts here as well, so one named tag and one empty one make two.
  ASSERT_EQ(a.Tags().size(), 2u);
  EXPECT_EQ(a.Tags()[0].Key(), "k");
  EXPECT_EQ(a.Tags()[0].Value(), "");
  // The noncurrent elements spell their count NoncurrentDays, but it is reached through the same
  // Days() as the others.
  EXPECT_EQ(a.NoncurrentVersionExpiration().Days(), 7);
  EXPECT_TRUE(a.hasNoncurrentVersionExpiration());
  ASSERT_EQ(a.NoncurrentVersionTransitionList().size(), 1u);
  EXPECT_EQ(a.NoncurrentVersionTransitionList()[0].Expiration().Days(), 3);
  EXPECT_EQ(a.NoncurrentVersionTransitionList()[0].StorageClass(), StorageClass::IA);
  const LifeCycleRule& b = result.LifecycleRules()[1];
  // The second rule has no Status and reads as Enabled, whereas a status that is sent but not
  // recognised reads as Disabled.
  EXPECT_EQ(b.Status(), RuleStatus::Enabled);
  EXPECT_EQ(b.Expiration().Days(), 30);
  EXPECT_EQ(b.Expiration().CreatedBeforeDate(), "");
  // Elements the rule does not have leave these questions at false; nothing from the first rule
  // reaches the second.
  EXPECT_FALSE(b.hasTransitionList());
  EXPECT_FALSE(b.hasNoncurrentVersionExpiration());

  // Rules differing only in the class of their second transition differ.
  LifeCycleRule c = a;
  // An untouched copy has to be equal first, or the inequality below would prove nothing.
  EXPECT_TRUE(c == a);
  LifeCycleTransitionList changed = a.TransitionList();
  // Turns the second transition from Archive into IA. Its 20 days and the length of the list stay
  // as they were, so only a comparison that looks at the class of each transition can notice.
  changed[1].setStorageClass(StorageClass::IA);
  c.setTransitionList(changed);
  EXPECT_TRUE(c != a);

  // A day count that is no number, or out of range, is not a configuration.
  for (const char* days : {"abc", "", "2147483648", "-2147483649"}) {
    SCOPED_TRACE(days);
    const std::string text =
        Doc("LifecycleConfiguration", std::string("<Rule><Expiration><Days>") + days + "</Days></Expiration></Rule>");
    // The expected value is worked out from the row: true for the empty text and false for the
    // rest. An empty Days element counts as not given, so it does not spoil the document.
    EXPECT_EQ(GetBucketLifecycleResult(text).ParseDone(), std::string(days).empty());
  }
  // The lowest value in the range is still accepted, so the lower limit is inclusive and a
  // negative count alone is no reason to refuse.
  EXPECT_TRUE(GetBucketLifecycleResult(Doc("LifecycleConfiguration",
                                           "<Rule><Expiration><Days>-2147483648</Days></Expiration></Rule>"))
                  .ParseDone());
}

// Three configurations follow one another, each giving less than the one before. What the later
// ones leave out must read as a default and not as the value of an earlier one.
TEST(BucketResultTest, InventoryListKeepsEachConfigurationApart) {
  // The fullest of the three. Among its optional fields are Owner, which is no known field, and an
  // element named Other holding a known one.
  const std::string first =
      "<InventoryConfiguration><Id>a</Id><IsEnabled>true</IsEnabled><Filter><Prefix>p/</Prefix></Filter>"
      "<Destination><YORBBucketDestination><Format>csv</Format><AccountId>100</AccountId><RoleArn>arn</RoleArn>"
      "<Bucket>VXQ:YORB:::Reports</Bucket><Prefix>out/</Prefix>"
      "<Encryption><SSE-YORB/></Encryption></YORBBucketDestination></Destination>"
      "<Schedule><Frequency>Daily</Frequency></Schedule><IncludedObjectVersions>All</IncludedObjectVersions>"
      "<OptionalFields><Field>Size</Field><Field>ETag</Field><Field>Owner</Field><Other>StorageClass</Other>"
      "</OptionalFields></InventoryConfiguration>";
  // Leaves out the flag, the filter and the optional fields, names the bucket without the resource
  // prefix and asks for a frequency that is not known.
  const std::string second =
      "<InventoryConfiguration><Id>b</Id><Destination><YORBBucketDestination><Bucket>plain</Bucket>"
      "<Encryption><SSE-KMS/></Encryption></YORBBucketDestination></Destination>"
      "<Schedule><Frequency>Monthly</Frequency></Schedule></InventoryConfiguration>";
  const std::string third = "<InventoryConfiguration><Id>c</Id><Destination/></InventoryConfiguration>";
  const ListBucketInventoryConfigurationsResult list(TextStream(Doc(
      "ListInventoryConfigurationsResult", first + second + "<Other/>" + third +
                                               "<IsTruncated>true</IsTruncated>"
                                               "<NextContinuationToken>tok</NextContinuationToken>")));
  ASSERT_TRUE(list.ParseDone());
  EXPECT_TRUE(list.IsTruncated());
  EXPECT_EQ(list.NextContinuationToken(), "tok");
  // Counts the elements of the expected name only; the Other between the second and the third adds
  // nothing.
  ASSERT_EQ(list.InventoryConfigurationList().size(), 3u);
  const InventoryConfiguration& a = list.InventoryConfigurationList()[0];
  EXPECT_EQ(a.Id(), "a");
  EXPECT_TRUE(a.IsEnabled());
  EXPECT_EQ(a.Filter().Prefix(), "p/");
  EXPECT_EQ(a.Destination().Format(), InventoryFormat::CSV);
  // The part VXQ:YORB::: is cut off and the rest is kept with its capitals.
  EXPECT_EQ(a.Destination().Bucket(), "Reports");
  EXPECT_EQ(a.Destination().Prefix(), "out/");
  // The SSE-YORB element is empty, so its presence alone selects that encryption.
  EXPECT_TRUE(a.Destination().Encryption().hasSSEYORB());
  EXPECT_FALSE(a.Destination().Encryption().hasSSEKMS());
  EXPECT_EQ(a.Schedule(), InventoryFrequency::Daily);
  EXPECT_EQ(a.IncludedObjectVersions(), InventoryIncludedObjectVersions::All);
  // The list keeps the order and number of the entries: the unknown Owner holds its place as
  // NotSet. The child named Other is read like a Field, so StorageClass is taken from it.
  EXPECT_EQ(a.OptionalFields(), (InventoryOptionalFields{InventoryOptionalField::Size, InventoryOptionalField::ETag,
                                                         InventoryOptionalField::NotSet,
                                                         InventoryOptionalField::StorageClass}));
  const InventoryConfiguration& b = list.InventoryConfigurationList()[1];
  EXPECT_EQ(b.Id(), "b");
  // The first configuration was enabled, so this false shows that the flag starts anew for each
  // one.
  EXPECT_FALSE(b.IsEnabled());
  EXPECT_EQ(b.Filter().Prefix(), "");
  // A bucket sent without the resource prefix, here plain, reads as empty and is not passed on as
  // it stands.
  EXPECT_EQ(b.Destination().Bucket(), "");
  EXPECT_TRUE(b.Destination().Encryption().hasSSEKMS());
  // An empty SSE-KMS element selects the encryption without naming a key, so callers must expect
  // hasSSEKMS() to be true with an empty key id.
  EXPECT_EQ(b.Destination().Encryption().SSEKMS().KeyId(), "");
  EXPECT_FALSE(b.Destination().Encryption().hasSSEYORB());
  // Monthly is not among the known frequencies and gives NotSet, not the Daily of the
  // configuration before it.
  EXPECT_EQ(b.Schedule(), InventoryFrequency::NotSet);
  EXPECT_TRUE(b.OptionalFields().empty());
  EXPECT_EQ(list.InventoryConfigurationList()[2].Destination().Format(), InventoryFormat::NotSet);

  // A page without configurations is a valid answer, and its token is kept even though the page
  // says it is not truncated.
  const ListBucketInventoryConfigurationsResult empty(
      Doc("ListInventoryConfigurationsResult", "<IsTruncated>false</IsTruncated><NextContinuationToken>t2"
                                               "</NextContinuationToken>"));
  EXPECT_TRUE(empty.ParseDone());
  EXPECT_TRUE(empty.InventoryConfigurationList().empty());
  EXPECT_EQ(empty.NextContinuationToken(), "t2");
}

// Both bodies are a little over 16 MiB, where 16u << 20 is 16777216 bytes: the first by its
// markup, the second by a single byte.
TEST(BucketResultTest, BodiesOverTheBoundDoNotRead) {
  // Blanks are allowed between the elements, so the document is well-formed and has the right
  // root; its size is the only reason to refuse it.
  const std::string huge = Doc("BucketStat", "<Storage>1</Storage>" + std::string(16u << 20, ' '));
  EXPECT_FALSE(GetBucketStatResult(TextStream(huge)).ParseDone());
  // A policy accepts any text at all, so here too only the size can leave the flag clear.
  EXPECT_FALSE(GetBucketPolicyResult(TextStream(std::string((16u << 20) + 1, 'x'))).ParseDone());
  // Read from the stream's position on.
  auto stream = TextStream("junk" + Doc("BucketStat", "<Storage>5</Storage>"));
  // Moves past the four letters of junk. The reader must not rewind the stream: with those letters
  // in front of the XML declaration the document would not parse, and Storage() would be 0 and not
  // 5.
  stream->seekg(4);
  EXPECT_EQ(GetBucketStatResult(stream).Storage(), 5);
}

}  // namespace
}  // namespace NimbusCloud::YORB
