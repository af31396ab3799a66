// Results of the bucket configuration readers, the bucket and object ACL,
// information, lifecycle, inventory and WORM results. Each reads the XML
// answer (root accepted when its name begins with the expected one; a field
// changes only when its element has text) and sets the parse-done flag once
// the root is accepted. Fields the answer leaves out keep fixed defaults: 0,
// false, empty text, or the enumeration's unknown value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object_storage/model/bucket_config.h"
#include "object_storage/model/bucket_request.h"
#include "object_storage/model/list_buckets.h"
#include "object_storage/model/outcome.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// Carries the typed answers of the bucket and object configuration calls: a constructor reads the
// body, the headers or both, and const getters hand out what was read. This macro gives the
// classes that read a body their three constructors: empty, from text and from a stream. A result
// whose root was refused holds the same values as one read from an empty document, so ParseDone()
// has to be checked before the getters are relied on. The constructors are explicit, so a string
// or stream never turns into a result silently. At the end each class is paired with YorbError in
// an Outcome.
#define VELA_YORB_XML_RESULT_CONSTRUCTORS(Name) \
  Name() = default;                             \
  explicit Name(const std::string& text);       \
  explicit Name(const IOStreamPtr& body)

// The location is the text of the root element itself, not of a child: a LocationConstraint root
// holding vxq-local makes Location() return vxq-local.
class GetBucketLocationResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketLocationResult);
  // Returns a reference into the result, so it must not outlive it: bound to a name from a
  // temporary result, it dangles as soon as that statement ends. The other getters that return
  // references follow the same rule.
  const std::string& Location() const { return location_; }

 private:
  // Private, so a document is read only while the result is being constructed; reading another one
  // takes a new object.
  void Parse(const std::string& text);
  std::string location_;
};

// Both values sit inside a LoggingEnabled element. An answer without that element and one with it
// empty both leave two empty strings, and the getters do not tell the two apart.
class GetBucketLoggingResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketLoggingResult);
  const std::string& TargetBucket() const { return target_bucket_; }
  const std::string& TargetPrefix() const { return target_prefix_; }

 private:
  void Parse(const std::string& text);
  std::string target_bucket_;
  std::string target_prefix_;
};

class GetBucketPaymentResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketPaymentResult);
  RequestPayer Payer() const { return payer_; }

 private:
  void Parse(const std::string& text);
  // Stays for a missing or empty Payer. Names are compared without case, so bucketowner is
  // recognised.
  RequestPayer payer_ = RequestPayer::NotSet;
};

// The policy document exactly as sent; any text is one.
class GetBucketPolicyResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketPolicyResult);
  const std::string& Policy() const { return policy_; }

 private:
  std::string policy_;
};

// The getters forward to one QosConfiguration, whose nine limits start at -1 and not at 0. A limit
// the answer leaves out can therefore be told from a limit of 0.
class GetBucketQosInfoResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketQosInfoResult);
  int64_t TotalUploadBandwidth() const { return qos_.TotalUploadBandwidth(); }
  int64_t IntranetUploadBandwidth() const { return qos_.IntranetUploadBandwidth(); }
  int64_t ExtranetUploadBandwidth() const { return qos_.ExtranetUploadBandwidth(); }
  int64_t TotalDownloadBandwidth() const { return qos_.TotalDownloadBandwidth(); }
  int64_t IntranetDownloadBandwidth() const { return qos_.IntranetDownloadBandwidth(); }
  int64_t ExtranetDownloadBandwidth() const { return qos_.ExtranetDownloadBandwidth(); }
  int64_t TotalQps() const { return qos_.TotalQps(); }
  int64_t IntranetQps() const { return qos_.IntranetQps(); }
  int64_t ExtranetQps() const { return qos_.ExtranetQps(); }
  const QosConfiguration& QosInfo() const { return qos_; }

 private:
  void Parse(const std::string& text);
  QosConfiguration qos_;
};

class GetBucketRefererResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketRefererResult);
  // The type is written with its namespace because the getter has the same name: inside the class
  // the bare RefererList means the function. Other getters named after their type do the same.
  const NimbusCloud::YORB::RefererList& RefererList() const { return referers_; }
  bool AllowEmptyReferer() const { return allow_empty_; }

 private:
  void Parse(const std::string& text);
  NimbusCloud::YORB::RefererList referers_;
  // Becomes true only for text beginning with lower-case true. True, TRUE, 1 and an empty element
  // leave it false.
  bool allow_empty_ = false;
};

class GetBucketStatResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketStatResult);
  int64_t Storage() const { return v_[0]; }
  int64_t ObjectCount() const { return v_[1]; }
  int64_t MultipartUploadCount() const { return v_[2]; }
  int64_t LiveChannelCount() const { return v_[3]; }
  int64_t LastModifiedTime() const { return v_[4]; }
  int64_t StandardStorage() const { return v_[5]; }
  int64_t StandardObjectCount() const { return v_[6]; }
  int64_t InfrequentAccessStorage() const { return v_[7]; }
  int64_t InfrequentAccessObjectCount() const { return v_[8]; }
  int64_t ArchiveStorage() const { return v_[9]; }
  int64_t ArchiveObjectCount() const { return v_[10]; }
  int64_t ColdArchiveStorage() const { return v_[11]; }
  int64_t ColdArchiveObjectCount() const { return v_[12]; }

 private:
  void Parse(const std::string& text);
  // One slot per getter, indexes 0 to 12, zeroed by the empty braces. The getters know their
  // counter only by its index, so the reader has to fill the slots in exactly this numbering; a
  // counter inserted in the middle shifts all later ones and needs a larger array.
  int64_t v_[13] = {};
};

// The algorithm is read from inside ApplyServerSideEncryptionByDefault, one level deeper than in
// GetBucketInfoResult, where it sits directly in the encryption rule.
class GetBucketEncryptionResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketEncryptionResult);
  NimbusCloud::YORB::SSEAlgorithm SSEAlgorithm() const { return algorithm_; }
  const std::string& KMSMasterKeyID() const { return kms_key_id_; }

 private:
  void Parse(const std::string& text);
  // NotSet does not prove that the bucket has no encryption rule, because the same value stays
  // when the algorithm element is present but empty.
  NimbusCloud::YORB::SSEAlgorithm algorithm_ = NimbusCloud::YORB::SSEAlgorithm::NotSet;
  std::string kms_key_id_;
};

// The access right is one canned name, the text of Grant inside AccessControlList, compared
// without case.
class GetBucketAclResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketAclResult);
  const NimbusCloud::YORB::Owner& Owner() const { return owner_; }
  CannedAccessControlList Acl() const { return acl_; }

 private:
  void Parse(const std::string& text);
  NimbusCloud::YORB::Owner owner_;
  CannedAccessControlList acl_ = CannedAccessControlList::Default;
};

// Each CORSRule element adds a rule in document order, even an empty one, whose lists are then
// empty and whose maximum age is -1.
class GetBucketCorsResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketCorsResult);
  const CORSRuleList& CORSRules() const { return rules_; }

 private:
  void Parse(const std::string& text);
  CORSRuleList rules_;
};

// The fields are read from a Bucket element inside the root, with the owner, the grant and the
// encryption rule nested one level further down. A root without Bucket is still accepted and
// leaves every field at its default.
class GetBucketInfoResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketInfoResult);
  const std::string& Location() const { return location_; }
  const std::string& Name() const { return name_; }
  const std::string& CreationDate() const { return creation_date_; }
  const std::string& IntranetEndpoint() const { return intranet_endpoint_; }
  const std::string& ExtranetEndpoint() const { return extranet_endpoint_; }
  NimbusCloud::YORB::StorageClass StorageClass() const { return storage_class_; }
  CannedAccessControlList Acl() const { return acl_; }
  const NimbusCloud::YORB::Owner& Owner() const { return owner_; }
  NimbusCloud::YORB::DataRedundancyType DataRedundancyType() const { return redundancy_; }
  const std::string& Comment() const { return comment_; }
  NimbusCloud::YORB::SSEAlgorithm SSEAlgorithm() const { return algorithm_; }
  const std::string& KMSMasterKeyID() const { return kms_key_id_; }
  NimbusCloud::YORB::VersioningStatus VersioningStatus() const { return versioning_; }

 private:
  void Parse(const std::string& text);
  std::string location_;
  std::string name_;
  std::string creation_date_;
  std::string intranet_endpoint_;
  std::string extranet_endpoint_;
  // Starts at Standard and not at an unknown value, so an answer without a storage class cannot be
  // told from one that names Standard.
  NimbusCloud::YORB::StorageClass storage_class_ = NimbusCloud::YORB::StorageClass::Standard;
  CannedAccessControlList acl_ = CannedAccessControlList::Default;
  NimbusCloud::YORB::Owner owner_;
  NimbusCloud::YORB::DataRedundancyType redundancy_ = NimbusCloud::YORB::DataRedundancyType::NotSet;
  std::string comment_;
  NimbusCloud::YORB::SSEAlgorithm algorithm_ = NimbusCloud::YORB::SSEAlgorithm::NotSet;
  std::string kms_key_id_;
  NimbusCloud::YORB::VersioningStatus versioning_ = NimbusCloud::YORB::VersioningStatus::NotSet;
};

// A day count without digits, or outside the signed 32-bit range, leaves the
// parse-done flag clear: the rules read are not the configuration sent.
class GetBucketLifecycleResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketLifecycleResult);
  const LifecycleRuleList& LifecycleRules() const { return rules_; }

 private:
  void Parse(const std::string& text);
  // Kept in document order. A day count such as 2147483648 clears the flag whatever else was read,
  // so a list with rules in it is no proof of success.
  LifecycleRuleList rules_;
};

// Here the root is itself the InventoryConfiguration element; in the listing below, elements of
// that name are children of the root.
class GetBucketInventoryConfigurationResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketInventoryConfigurationResult);
  const NimbusCloud::YORB::InventoryConfiguration& InventoryConfiguration() const { return configuration_; }

 private:
  void Parse(const std::string& text);
  NimbusCloud::YORB::InventoryConfiguration configuration_;
};

// One page of configurations. The two paging fields are read independently: a token can be present
// while IsTruncated() is false, so a loop over pages should end on the flag and not on an empty
// token.
class ListBucketInventoryConfigurationsResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(ListBucketInventoryConfigurationsResult);
  const NimbusCloud::YORB::InventoryConfigurationList& InventoryConfigurationList() const { return list_; }
  bool IsTruncated() const { return truncated_; }
  const std::string& NextContinuationToken() const { return next_token_; }

 private:
  void Parse(const std::string& text);
  NimbusCloud::YORB::InventoryConfigurationList list_;
  bool truncated_ = false;
  std::string next_token_;
};

// The results below also read a text by assignment, into the result as it
// stands.
class GetBucketStorageCapacityResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketStorageCapacityResult);
  // Lets a plain string be assigned, which the explicit constructors alone would not allow.
  // Nothing is cleared first: a text without a capacity keeps the earlier number.
  GetBucketStorageCapacityResult& operator=(const std::string& text);
  int64_t StorageCapacity() const { return capacity_; }

 private:
  // Starts at -1, so 0 always comes from the answer's text. Text without digits, such as abc, also
  // gives 0.
  int64_t capacity_ = -1;
};

// Each Tag element inside TagSet adds an entry, even an empty one or one without a Key, so callers
// must expect empty keys.
class GetBucketTaggingResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketTaggingResult);
  // Adds to the tags already held: assigning a second document with one tag to a result holding
  // one leaves two. Replacing the set takes a new object.
  GetBucketTaggingResult& operator=(const std::string& text);
  const TagSet& TagList() const { return tags_; }

 private:
  TagSet tags_;
};

class GetBucketVersioningResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketVersioningResult);
  GetBucketVersioningResult& operator=(const std::string& text);
  VersioningStatus Status() const { return status_; }

 private:
  // Enabled and Suspended are recognised without regard to case. A document without a Status also
  // leaves NotSet and still counts as read.
  VersioningStatus status_ = VersioningStatus::NotSet;
};

// The index document is the text of Suffix inside IndexDocument. It and the error document are
// read independently, so either may be empty alone.
class GetBucketWebsiteResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketWebsiteResult);
  GetBucketWebsiteResult& operator=(const std::string& text);
  const std::string& IndexDocument() const { return index_document_; }
  const std::string& ErrorDocument() const { return error_document_; }

 private:
  std::string index_document_;
  std::string error_document_;
};

class GetBucketWormResult : public YorbResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetBucketWormResult);
  GetBucketWormResult& operator=(const std::string& text);
  const std::string& WormId() const { return worm_id_; }
  const std::string& CreationDate() const { return creation_date_; }
  // Kept as sent, for example Locked, and not turned into an enumeration, so a caller comparing it
  // has to match the case.
  const std::string& State() const { return state_; }
  uint32_t RetentionPeriodInDays() const { return days_; }

 private:
  std::string worm_id_;
  std::string creation_date_;
  std::string state_;
  // 0 means not given or no digits. The value keeps only the low 32 bits of the number read: -1
  // becomes 4294967295 and 4294967296 becomes 0.
  uint32_t days_ = 0;
};

// Reads the same document as GetBucketAclResult, but has the object result as its base.
class GetObjectAclResult : public YorbObjectResult {
 public:
  VELA_YORB_XML_RESULT_CONSTRUCTORS(GetObjectAclResult);
  // The request and version ids travel in the headers, so this is the constructor that fills them
  // along with the ACL; the ones from text or stream see the body alone.
  GetObjectAclResult(const HeaderCollection& headers, const IOStreamPtr& body);
  GetObjectAclResult& operator=(const std::string& text);
  const NimbusCloud::YORB::Owner& Owner() const { return owner_; }
  CannedAccessControlList Acl() const { return acl_; }

 private:
  NimbusCloud::YORB::Owner owner_;
  CannedAccessControlList acl_ = CannedAccessControlList::Default;
};

#undef VELA_YORB_XML_RESULT_CONSTRUCTORS

// Read from the answer headers alone; never fails.
class InitiateBucketWormResult : public YorbResult {
 public:
  // Leaves the parse-done flag clear, unlike the constructor below, so an untouched result is not
  // taken for an answer.
  InitiateBucketWormResult() = default;
  // Sets the flag even when the worm id header is missing, which leaves WormId() empty. A caller
  // that needs the id has to test the string.
  explicit InitiateBucketWormResult(const HeaderCollection& headers);
  const std::string& WormId() const { return worm_id_; }

 private:
  std::string worm_id_;
};

using VoidOutcome = Outcome<YorbError, VoidResult>;
using GetBucketAclOutcome = Outcome<YorbError, GetBucketAclResult>;
using GetBucketLocationOutcome = Outcome<YorbError, GetBucketLocationResult>;
using GetBucketInfoOutcome = Outcome<YorbError, GetBucketInfoResult>;
using GetBucketLoggingOutcome = Outcome<YorbError, GetBucketLoggingResult>;
using GetBucketWebsiteOutcome = Outcome<YorbError, GetBucketWebsiteResult>;
using GetBucketRefererOutcome = Outcome<YorbError, GetBucketRefererResult>;
using GetBucketLifecycleOutcome = Outcome<YorbError, GetBucketLifecycleResult>;
using GetBucketStatOutcome = Outcome<YorbError, GetBucketStatResult>;
using GetBucketCorsOutcome = Outcome<YorbError, GetBucketCorsResult>;
using GetBucketStorageCapacityOutcome = Outcome<YorbError, GetBucketStorageCapacityResult>;
using GetBucketPolicyOutcome = Outcome<YorbError, GetBucketPolicyResult>;
using GetBucketPaymentOutcome = Outcome<YorbError, GetBucketPaymentResult>;
using GetBucketEncryptionOutcome = Outcome<YorbError, GetBucketEncryptionResult>;
using GetBucketTaggingOutcome = Outcome<YorbError, GetBucketTaggingResult>;
using GetBucketQosInfoOutcome = Outcome<YorbError, GetBucketQosInfoResult>;
using GetUserQosInfoOutcome = Outcome<YorbError, GetUserQosInfoResult>;
using GetBucketVersioningOutcome = Outcome<YorbError, GetBucketVersioningResult>;
using GetBucketInventoryConfigurationOutcome = Outcome<YorbError, GetBucketInventoryConfigurationResult>;
using ListBucketInventoryConfigurationsOutcome = Outcome<YorbError, ListBucketInventoryConfigurationsResult>;
using InitiateBucketWormOutcome = Outcome<YorbError, InitiateBucketWormResult>;
using GetBucketWormOutcome = Outcome<YorbError, GetBucketWormResult>;
using GetObjectAclOutcome = Outcome<YorbError, GetObjectAclResult>;

}  // namespace NimbusCloud::YORB
