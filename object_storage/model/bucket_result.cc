/*
 * Turns the XML bodies of bucket responses into typed result objects. Each XML reader follows the
 * same path: AcceptedRoot loads the text into a local document and checks the root, small helpers
 * copy child values into the members, and parse_done_ records that the reading finished. A refused
 * root ends the reading early, with the members and parse_done_ left as they were. Elements belong
 * to the local document, so whatever a result keeps must be copied out before the reader returns.
 * The policy result keeps its text unparsed, and the worm initiation result reads a response
 * header instead of a body.
 */
#include "object_storage/model/bucket_result.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "object_storage/model/bucket_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
using Element = tinyxml2::XMLElement;

// Null in gives null out, so lookups can be nested: Child(Child(c, "Destination"),
// "YORBBucketDestination") needs no check in between and is null if either level is absent.
const Element* Child(const Element* e, const char* name) { return e ? e->FirstChildElement(name) : nullptr; }

// The first "Grant" of "AccessControlList" as a canned ACL; false without it.
bool ReadGrant(const Element* parent, CannedAccessControlList& acl) {
  // When the list element is absent, a null parent goes on to ChildText, so that helper has to
  // accept one. The same holds for the other calls here that wrap Child in ChildText or ReadText.
  const char* grant = BucketXml::ChildText(Child(parent, "AccessControlList"), "Grant");
  // acl is written only when a grant was found, so callers that ignore the return value keep the
  // value they had before.
  if (!grant) return false;
  acl = ToAclType(grant);
  return true;
}

// A day count: a signed 32-bit decimal number; false for a text without
// digits or a number out of range.
bool ReadDays(const Element* parent, const char* name, bool& valid, int32_t& out) {
  // An absent element returns false but leaves valid alone, because a missing day count is
  // allowed. Only text that is present and unusable clears valid, and that is how callers tell the
  // two cases apart.
  const char* text = BucketXml::ChildText(parent, name);
  if (!text) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it on success, so an ERANGE left over from an
  // earlier call would make a good number look out of range.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  // The value is read as long long so that the 32-bit limits can be tested before narrowing.
  // "2147483648" parses without ERANGE but exceeds INT32_MAX and is refused; "abc" leaves end at
  // text and is refused; "-1" passes, as negative counts are not filtered here.
  if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    valid = false;
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

// Fills one inventory configuration from its element, for both the single result and the list
// result. Setters run only for elements that are present, so whatever the XML omits keeps the
// value out came in with.
void ReadInventory(const Element* c, InventoryConfiguration& out) {
  std::string text;
  if (BucketXml::ReadText(c, "Id", text)) out.setId(text);
  // The initial value is not a default for the configuration: setIsEnabled is called only if
  // ReadFlag reports success.
  bool flag = false;
  if (BucketXml::ReadFlag(c, "IsEnabled", flag)) out.setIsEnabled(flag);
  if (const Element* f = Child(c, "Filter"))
    if (const char* p = BucketXml::ChildText(f, "Prefix")) out.setFilter(InventoryFilter(p));
  if (const Element* d = Child(Child(c, "Destination"), "YORBBucketDestination")) {
    // The destination is built locally and handed over at the end, so out gets either no
    // destination at all or one holding everything that was read.
    InventoryBucketDestination dest;
    if (const char* v = BucketXml::ChildText(d, "Format")) dest.setFormat(ToInventoryFormatType(v));
    if (const char* v = BucketXml::ChildText(d, "AccountId")) dest.setAccountId(v);
    if (const char* v = BucketXml::ChildText(d, "RoleArn")) dest.setRoleArn(v);
    if (const char* v = BucketXml::ChildText(d, "Bucket")) dest.setBucket(ToInventoryBucketShortName(v));
    if (const char* v = BucketXml::ChildText(d, "Prefix")) dest.setPrefix(v);
    if (const Element* e = Child(d, "Encryption")) {
      InventoryEncryption encryption;
      if (const Element* kms = Child(e, "SSE-KMS")) {
        // The key is attached even without a KeyId, so the presence of SSE-KMS alone is enough to
        // record that kind of encryption.
        InventorySSEKMS key;
        if (const char* id = BucketXml::ChildText(kms, "KeyId")) key.setKeyId(id);
        encryption.setSSEKMS(key);
      }
      // Only the presence of this element matters; its content is not read.
      if (Child(e, "SSE-YORB")) encryption.setSSEYORB(InventorySSEYORB());
      dest.setEncryption(encryption);
    }
    out.setDestination(dest);
  }
  if (const char* v = BucketXml::ChildText(Child(c, "Schedule"), "Frequency"))
    out.setSchedule(ToInventoryFrequencyType(v));
  if (const char* v = BucketXml::ChildText(c, "IncludedObjectVersions"))
    out.setIncludedObjectVersions(ToInventoryIncludedObjectVersionsType(v));
  // An OptionalFields element without usable entries still sets an empty list, while a missing
  // element makes no call at all.
  if (const Element* fields = Child(c, "OptionalFields")) {
    InventoryOptionalFields list;
    for (const Element* e = fields->FirstChildElement("Field"); e; e = e->NextSiblingElement())
      if (const char* v = e->GetText()) list.push_back(ToInventoryOptionalFieldType(v));
    out.setOptionalFields(list);
  }
}

// Returns false if any day count in the rule was present but unusable. Reading does not stop
// there: the one valid flag is passed to every ReadDays call, and the remaining parts of the rule
// are still filled in.
bool ReadLifecycleRule(const Element* r, LifeCycleRule& rule) {
  bool valid = true;
  std::string text;
  if (BucketXml::ReadText(r, "ID", text)) rule.setID(text);
  if (BucketXml::ReadText(r, "Prefix", text)) rule.setPrefix(text);
  if (const char* v = BucketXml::ChildText(r, "Status")) rule.setStatus(ToRuleStatusType(v));
  if (const Element* e = Child(r, "Expiration")) {
    int32_t days = 0;
    if (ReadDays(e, "Days", valid, days)) rule.Expiration().setDays(days);
    if (const char* v = BucketXml::ChildText(e, "CreatedBeforeDate")) rule.Expiration().setCreatedBeforeDate(v);
    bool marker = false;
    // The marker flag is nested in the Expiration element but stored on the rule itself, not in
    // its expiration object.
    if (BucketXml::ReadFlag(e, "ExpiredObjectDeleteMarker", marker)) rule.setExpiredObjectDeleteMarker(marker);
  }
  for (const Element* e = r->FirstChildElement("Transition"); e; e = e->NextSiblingElement("Transition")) {
    // A fresh object for each element is needed because only the values found are set; a reused
    // one would carry the days or storage class of the previous transition into the next.
    LifeCycleTransition t;
    int32_t days = 0;
    if (ReadDays(e, "Days", valid, days)) t.Expiration().setDays(days);
    if (const char* v = BucketXml::ChildText(e, "CreatedBeforeDate")) t.Expiration().setCreatedBeforeDate(v);
    if (const char* v = BucketXml::ChildText(e, "StorageClass")) t.setStorageClass(ToStorageClassType(v));
    rule.addTransition(t);
  }
  if (const Element* e = Child(r, "AbortMultipartUpload")) {
    int32_t days = 0;
    if (ReadDays(e, "Days", valid, days)) rule.AbortMultipartUpload().setDays(days);
    if (const char* v = BucketXml::ChildText(e, "CreatedBeforeDate"))
      rule.AbortMultipartUpload().setCreatedBeforeDate(v);
  }
  for (const Element* e = r->FirstChildElement("Tag"); e; e = e->NextSiblingElement("Tag")) {
    const char* k = BucketXml::ChildText(e, "Key");
    const char* v = BucketXml::ChildText(e, "Value");
    // A std::string must not be built from a null pointer, so a missing Key or Value becomes an
    // empty string and the tag is still added.
    rule.addTag(NimbusCloud::YORB::Tag(k ? k : "", v ? v : ""));
  }
  if (const Element* e = Child(r, "NoncurrentVersionExpiration")) {
    int32_t days = 0;
    // Noncurrent rules name their count NoncurrentDays, but it lands in the same days field that
    // Days fills elsewhere.
    if (ReadDays(e, "NoncurrentDays", valid, days)) rule.NoncurrentVersionExpiration().setDays(days);
  }
  for (const Element* e = r->FirstChildElement("NoncurrentVersionTransition"); e;
       e = e->NextSiblingElement("NoncurrentVersionTransition")) {
    // Noncurrent transitions reuse LifeCycleTransition, with the count held in its Expiration. No
    // date is read for them.
    LifeCycleTransition t;
    int32_t days = 0;
    if (ReadDays(e, "NoncurrentDays", valid, days)) t.Expiration().setDays(days);
    if (const char* v = BucketXml::ChildText(e, "StorageClass")) t.setStorageClass(ToStorageClassType(v));
    rule.addNoncurrentVersionTransition(t);
  }
  return valid;
}

bool SameExpiration(const LifeCycleExpiration& a, const LifeCycleExpiration& b) {
  return a.Days() == b.Days() && a.CreatedBeforeDate() == b.CreatedBeforeDate();
}

// Compares by position, so the same transitions in a different order count as different. The size
// test comes first because the loop indexes b with the bounds of a.
bool SameTransitions(const LifeCycleTransitionList& a, const LifeCycleTransitionList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SameExpiration(a[i].Expiration(), b[i].Expiration()) || a[i].StorageClass() != b[i].StorageClass())
      return false;
  return true;
}
}  // namespace

// Two rules are equal when every field compared here matches, including the order of transitions
// and tags: tags {a, b} and {b, a} make unequal rules. A field added to the rule has to be added
// here too, or rules differing only in it will compare equal.
bool LifeCycleRule::operator==(const LifeCycleRule& o) const {
  if (id_ != o.id_ || prefix_ != o.prefix_ || status_ != o.status_) return false;
  if (!SameExpiration(expiration_, o.expiration_)) return false;
  if (!SameExpiration(abort_multipart_upload_, o.abort_multipart_upload_)) return false;
  if (!SameTransitions(transitions_, o.transitions_)) return false;
  if (tags_.size() != o.tags_.size()) return false;
  for (size_t i = 0; i < tags_.size(); ++i)
    if (tags_[i].Key() != o.tags_[i].Key() || tags_[i].Value() != o.tags_[i].Value()) return false;
  return expired_object_delete_marker_ == o.expired_object_delete_marker_ &&
         SameExpiration(noncurrent_expiration_, o.noncurrent_expiration_) &&
         SameTransitions(noncurrent_transitions_, o.noncurrent_transitions_);
}

// The same for the results that read by assignment.
#define VELA_YORB_XML_RESULT_ASSIGNED(Name)                  \
  Name::Name(const std::string& text) { *this = text; }      \
  Name::Name(const IOStreamPtr& body) {                      \
    std::string text;                                        \
    if (BucketXml::BodyText(body, text)) *this = text;                  \
  }

VELA_YORB_XML_RESULT_READERS(GetBucketLocationResult)
void GetBucketLocationResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "LocationConstraint");
  if (!root) return;
  // GetText is null for an empty element such as <LocationConstraint/>. location_ then keeps its
  // value and the result still counts as parsed.
  if (const char* v = root->GetText()) location_ = v;
  parse_done_ = true;
}

VELA_YORB_XML_RESULT_READERS(GetBucketLoggingResult)
void GetBucketLoggingResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "BucketLoggingStatus");
  if (!root) return;
  // A status without LoggingEnabled is a valid answer: both targets stay untouched and parsing
  // still completes.
  if (const Element* e = Child(root, "LoggingEnabled")) {
    BucketXml::ReadText(e, "TargetBucket", target_bucket_);
    BucketXml::ReadText(e, "TargetPrefix", target_prefix_);
  }
  parse_done_ = true;
}

VELA_YORB_XML_RESULT_READERS(GetBucketPaymentResult)
void GetBucketPaymentResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "RequestPaymentConfiguration");
  if (!root) return;
  if (const char* v = BucketXml::ChildText(root, "Payer")) payer_ = ToRequestPayer(v);
  parse_done_ = true;
}

// The policy text is stored as it stands, with no XML reading or check of its content, so this
// constructor marks even an empty text as done.
GetBucketPolicyResult::GetBucketPolicyResult(const std::string& text) : policy_(text) { parse_done_ = true; }
GetBucketPolicyResult::GetBucketPolicyResult(const IOStreamPtr& body) {
  // Here parse_done_ depends on whether the body could be read, not on what it says.
  if (BucketXml::BodyText(body, policy_)) parse_done_ = true;
}

VELA_YORB_XML_RESULT_READERS(GetBucketQosInfoResult)
void GetBucketQosInfoResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "QoSConfiguration");
  if (!root) return;
  // The index ties each element name to its slot in qos_, so kNames and the slots behind at() must
  // keep the same order, and the bound must match both.
  for (int i = 0; i < 9; ++i) BucketXml::ReadInt64(root, QosConfiguration::kNames[i], qos_.at(i));
  parse_done_ = true;
}

VELA_YORB_XML_RESULT_READERS(GetBucketRefererResult)
void GetBucketRefererResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "RefererConfiguration");
  if (!root) return;
  BucketXml::ReadFlag(root, "AllowEmptyReferer", allow_empty_);
  if (const Element* list = Child(root, "RefererList"))
    for (const Element* e = list->FirstChildElement("Referer"); e; e = e->NextSiblingElement())
      if (const char* v = e->GetText()) referers_.push_back(v);
  parse_done_ = true;
}

VELA_YORB_XML_RESULT_READERS(GetBucketStatResult)
void GetBucketStatResult::Parse(const std::string& text) {
  // The position of a name is its slot in v_: "StandardStorage" is entry 5 and fills v_[5].
  // Inserting or reordering names moves values to other slots, so whatever reads v_ by index must
  // change with it.
  static const char* const kNames[13] = {"Storage",
                                         "ObjectCount",
                                         "MultipartUploadCount",
                                         "LiveChannelCount",
                                         "LastModifiedTime",
                                         "StandardStorage",
                                         "StandardObjectCount",
                                         "InfrequentAccessStorage",
                                         "InfrequentAccessObjectCount",
                                         "ArchiveStorage",
                                         "ArchiveObjectCount",
                                         "ColdArchiveStorage",
                                         "ColdArchiveObjectCount"};
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "BucketStat");
  if (!root) return;
  for (int i = 0; i < 13; ++i) BucketXml::ReadInt64(root, kNames[i], v_[i]);
  parse_done_ = true;
}

VELA_YORB_XML_RESULT_READERS(GetBucketEncryptionResult)
void GetBucketEncryptionResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "ServerSideEncryptionRule");
  if (!root) return;
  // The algorithm and key sit one level deeper here than in the bucket info answer, where they are
  // direct children of ServerSideEncryptionRule.
  if (const Element* e = Child(root, "ApplyServerSideEncryptionByDefault")) {
    if (const char* v = BucketXml::ChildText(e, "SSEAlgorithm")) algorithm_ = ToSSEAlgorithm(v);
    BucketXml::ReadText(e, "KMSMasterKeyID", kms_key_id_);
  }
  parse_done_ = true;
}

VELA_YORB_XML_RESULT_READERS(GetBucketAclResult)
void GetBucketAclResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "AccessControlPolicy");
  if (!root) return;
  owner_ = BucketXml::ReadOwner(root);
  // The return value is dropped on purpose of the flow: without a grant acl_ stays as it was, and
  // the result is still parsed.
  ReadGrant(root, acl_);
  parse_done_ = true;
}

VELA_YORB_XML_RESULT_READERS(GetBucketCorsResult)
void GetBucketCorsResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "CORSConfiguration");
  if (!root) return;
  for (const Element* r = root->FirstChildElement("CORSRule"); r; r = r->NextSiblingElement("CORSRule")) {
    CORSRule rule;
    // One pass over all children collects repeated elements in document order, so several origins
    // or methods in a rule each add an entry.
    for (const Element* e = r->FirstChildElement(); e; e = e->NextSiblingElement()) {
      const char* v = e->GetText();
      // Empty elements have null text and are skipped before the value reaches any setter or
      // strtol.
      if (!v) continue;
      const char* name = e->Name();
      if (BucketXml::NameBegins(name, "AllowedOrigin"))
        rule.addAllowedOrigin(v);
      else if (BucketXml::NameBegins(name, "AllowedMethod"))
        rule.addAllowedMethod(v);
      else if (BucketXml::NameBegins(name, "AllowedHeader"))
        rule.addAllowedHeader(v);
      else if (BucketXml::NameBegins(name, "ExposeHeader"))
        rule.addExposeHeader(v);
      else if (BucketXml::NameBegins(name, "MaxAgeSeconds"))
        rule.setMaxAgeSeconds(static_cast<int32_t>(std::strtol(v, nullptr, 10)));
    }
    rules_.push_back(rule);
  }
  parse_done_ = true;
}

VELA_YORB_XML_RESULT_READERS(GetBucketInfoResult)
void GetBucketInfoResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "BucketInfo");
  if (!root) return;
  // Set before the Bucket lookup, so an accepted root without a Bucket counts as parsed, with the
  // other members left untouched.
  parse_done_ = true;
  const Element* b = Child(root, "Bucket");
  if (!b) return;
  BucketXml::ReadText(b, "CreationDate", creation_date_);
  BucketXml::ReadText(b, "ExtranetEndpoint", extranet_endpoint_);
  BucketXml::ReadText(b, "IntranetEndpoint", intranet_endpoint_);
  BucketXml::ReadText(b, "Location", location_);
  BucketXml::ReadText(b, "Name", name_);
  BucketXml::ReadText(b, "Comment", comment_);
  if (const char* v = BucketXml::ChildText(b, "StorageClass")) storage_class_ = ToStorageClassType(v);
  // Owner and grant are read from the Bucket element, not the root, because this answer nests them
  // one level down.
  owner_ = BucketXml::ReadOwner(b);
  ReadGrant(b, acl_);
  if (const char* v = BucketXml::ChildText(b, "DataRedundancyType")) redundancy_ = ToDataRedundancyType(v);
  if (const Element* e = Child(b, "ServerSideEncryptionRule")) {
    if (const char* v = BucketXml::ChildText(e, "SSEAlgorithm")) algorithm_ = ToSSEAlgorithm(v);
    BucketXml::ReadText(e, "KMSMasterKeyID", kms_key_id_);
  }
  if (const char* v = BucketXml::ChildText(b, "Versioning")) versioning_ = ToVersioningStatusType(v);
}

VELA_YORB_XML_RESULT_READERS(GetBucketLifecycleResult)
void GetBucketLifecycleResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "LifecycleConfiguration");
  if (!root) return;
  bool valid = true;
  for (const Element* r = root->FirstChildElement("Rule"); r; r = r->NextSiblingElement("Rule")) {
    LifeCycleRule rule;
    // The call must stay on the left of &&. With valid first, one bad rule would short-circuit the
    // rest and push them unread. For rules with Days "30", "abc" and "7", all three are read and
    // stored, and valid ends up false.
    valid = ReadLifecycleRule(r, rule) && valid;
    rules_.push_back(rule);
  }
  // A bad day count leaves the rules in place but the result not marked as parsed, so callers need
  // parse_done_ to tell a complete reading from a partial one.
  parse_done_ = valid;
}

VELA_YORB_XML_RESULT_READERS(GetBucketInventoryConfigurationResult)
void GetBucketInventoryConfigurationResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "InventoryConfiguration");
  if (!root) return;
  ReadInventory(root, configuration_);
  parse_done_ = true;
}

VELA_YORB_XML_RESULT_READERS(ListBucketInventoryConfigurationsResult)
void ListBucketInventoryConfigurationsResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "ListInventoryConfigurationsResult");
  if (!root) return;
  for (const Element* c = root->FirstChildElement("InventoryConfiguration"); c;
       c = c->NextSiblingElement("InventoryConfiguration")) {
    // Declared inside the loop because ReadInventory leaves absent fields alone; a shared object
    // would leak values from one entry into the next.
    NimbusCloud::YORB::InventoryConfiguration configuration;
    ReadInventory(c, configuration);
    list_.push_back(configuration);
  }
  // The paging fields sit beside the entries under the root, so they are read even when the page
  // holds no configurations.
  BucketXml::ReadFlag(root, "IsTruncated", truncated_);
  BucketXml::ReadText(root, "NextContinuationToken", next_token_);
  parse_done_ = true;
}

// The macro supplies constructors from text and from a stream, and both go through the operator=
// below. If the stream yields no text, the operator is not called and parse_done_ is not set by
// it.
VELA_YORB_XML_RESULT_ASSIGNED(GetBucketStorageCapacityResult)
GetBucketStorageCapacityResult& GetBucketStorageCapacityResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "BucketUserQos");
  if (!root) return *this;
  BucketXml::ReadInt64(root, "StorageCapacity", capacity_);
  parse_done_ = true;
  return *this;
}

VELA_YORB_XML_RESULT_ASSIGNED(GetBucketTaggingResult)
GetBucketTaggingResult& GetBucketTaggingResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "Tagging");
  if (!root) return *this;
  if (const Element* set = Child(root, "TagSet"))
    for (const Element* e = set->FirstChildElement("Tag"); e; e = e->NextSiblingElement("Tag")) {
      const char* k = BucketXml::ChildText(e, "Key");
      const char* v = BucketXml::ChildText(e, "Value");
      // As with lifecycle tags, a null Key or Value is replaced by an empty string and the tag is
      // kept.
      tags_.emplace_back(k ? k : "", v ? v : "");
    }
  parse_done_ = true;
  return *this;
}

VELA_YORB_XML_RESULT_ASSIGNED(GetBucketVersioningResult)
GetBucketVersioningResult& GetBucketVersioningResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "VersioningConfiguration");
  if (!root) return *this;
  // A configuration without Status leaves status_ alone yet still completes, so parse_done_ does
  // not show that a status was given.
  if (const char* v = BucketXml::ChildText(root, "Status")) status_ = ToVersioningStatusType(v);
  parse_done_ = true;
  return *this;
}

VELA_YORB_XML_RESULT_ASSIGNED(GetBucketWebsiteResult)
GetBucketWebsiteResult& GetBucketWebsiteResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "WebsiteConfiguration");
  if (!root) return *this;
  // Either document may be absent on its own; Child then gives null and ReadText receives a null
  // parent.
  BucketXml::ReadText(Child(root, "IndexDocument"), "Suffix", index_document_);
  BucketXml::ReadText(Child(root, "ErrorDocument"), "Key", error_document_);
  parse_done_ = true;
  return *this;
}

VELA_YORB_XML_RESULT_ASSIGNED(GetBucketWormResult)
GetBucketWormResult& GetBucketWormResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "WormConfiguration");
  if (!root) return *this;
  BucketXml::ReadText(root, "WormId", worm_id_);
  BucketXml::ReadText(root, "CreationDate", creation_date_);
  BucketXml::ReadText(root, "State", state_);
  BucketXml::ReadUInt32(root, "RetentionPeriodInDays", days_);
  parse_done_ = true;
  return *this;
}

// Adds the plain text and stream constructors; the one written out below also passes the response
// headers to the base, which the macro cannot do.
VELA_YORB_XML_RESULT_ASSIGNED(GetObjectAclResult)
GetObjectAclResult::GetObjectAclResult(const HeaderCollection& headers, const IOStreamPtr& body)
    : YorbObjectResult(headers) {
  std::string text;
  // The base has already taken the headers by now, so a body that cannot be read still leaves an
  // object built from them, only without the ACL.
  if (BucketXml::BodyText(body, text)) *this = text;
}

// Expects the same root and layout as the bucket ACL answer, and likewise keeps the old acl_ when
// there is no grant.
GetObjectAclResult& GetObjectAclResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const Element* root = BucketXml::AcceptedRoot(doc, text, "AccessControlPolicy");
  if (!root) return *this;
  owner_ = BucketXml::ReadOwner(root);
  ReadGrant(root, acl_);
  parse_done_ = true;
  return *this;
}

#undef VELA_YORB_XML_RESULT_ASSIGNED

// The id comes from a header alone, so no document is involved. parse_done_ is set whether or not
// the header was there; a missing one shows only in worm_id_ keeping its initial value.
InitiateBucketWormResult::InitiateBucketWormResult(const HeaderCollection& headers) : YorbResult(headers) {
  if (auto it = headers.find("x-yorb-worm-id"); it != headers.end()) worm_id_ = it->second;
  parse_done_ = true;
}

}  // namespace NimbusCloud::YORB
