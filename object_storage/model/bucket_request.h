// Requests addressed to a bucket as a whole: creation and deletion, the
// readers, setters and deleters of its configurations (each one sub-resource
// query key), and its write-once-read-many configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object_storage/model/bucket_config.h"
#include "object_storage/model/yorb_request.h"

namespace NimbusCloud::YORB {

// A bucket request that adds one sub-resource key with an empty value.
class BucketSubResourceRequest : public YorbBucketRequest {
 public:
  // The key is kept as a bare pointer and read again whenever the parameters are built, so the
  // characters behind subResource must outlive the request. The classes generated below pass
  // string literals, which last as long as the program; a pointer taken from a temporary
  // std::string would dangle.
  BucketSubResourceRequest(const std::string& bucket, const char* subResource)
      : YorbBucketRequest(bucket), sub_resource_(subResource) {}

 protected:
  ParameterCollection ExtraParameters() const override { return {{sub_resource_, ""}}; }

 private:
  const char* sub_resource_;
};

// Defines a whole class that differs from its siblings only in name and key. The definition ends
// without a semicolon, so the use supplies it. The macro is undefined after the last use to keep
// it out of files that include this header.
#define VELA_YORB_SUB_RESOURCE_REQUEST(Name, key)                                           \
  class Name : public BucketSubResourceRequest {                                            \
   public:                                                                                  \
    explicit Name(const std::string& bucket) : BucketSubResourceRequest(bucket, key) {} \
  }

// Readers.
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketAclRequest, "acl");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketCorsRequest, "cors");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketInfoRequest, "bucketInfo");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketLifecycleRequest, "lifecycle");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketLocationRequest, "location");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketLoggingRequest, "logging");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketRefererRequest, "referer");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketStatRequest, "stat");
// "qos" is the storage capacity key, shared with SetBucketStorageCapacityRequest. The limits of
// GetBucketQosInfoRequest use the separate key "qosInfo"; swapping the two addresses a different
// configuration.
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketStorageCapacityRequest, "qos");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketWebsiteRequest, "website");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketPolicyRequest, "policy");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketPaymentRequest, "requestPayment");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketEncryptionRequest, "encryption");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketTaggingRequest, "tagging");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketQosInfoRequest, "qosInfo");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketVersioningRequest, "versioning");
VELA_YORB_SUB_RESOURCE_REQUEST(GetBucketWormRequest, "worm");
// Deleters.
VELA_YORB_SUB_RESOURCE_REQUEST(DeleteBucketCorsRequest, "cors");
// A deleter sends the same key as the reader of that configuration, so the two classes have the
// same content and are told apart by their type alone.
VELA_YORB_SUB_RESOURCE_REQUEST(DeleteBucketLifecycleRequest, "lifecycle");
VELA_YORB_SUB_RESOURCE_REQUEST(DeleteBucketLoggingRequest, "logging");
VELA_YORB_SUB_RESOURCE_REQUEST(DeleteBucketWebsiteRequest, "website");
VELA_YORB_SUB_RESOURCE_REQUEST(DeleteBucketPolicyRequest, "policy");
VELA_YORB_SUB_RESOURCE_REQUEST(DeleteBucketEncryptionRequest, "encryption");
VELA_YORB_SUB_RESOURCE_REQUEST(DeleteBucketTaggingRequest, "tagging");
VELA_YORB_SUB_RESOURCE_REQUEST(DeleteBucketQosInfoRequest, "qosInfo");
VELA_YORB_SUB_RESOURCE_REQUEST(AbortBucketWormRequest, "worm");

#undef VELA_YORB_SUB_RESOURCE_REQUEST

// The account's own limits: sent to the service root, valid without a bucket.
class GetUserQosInfoRequest : public YorbRequest {
 public:
  GetUserQosInfoRequest() = default;

 protected:
  // Same key as GetBucketQosInfoRequest; what separates the account's limits from a bucket's is
  // the missing bucket, not the query.
  ParameterCollection ExtraParameters() const override { return {{"qosInfo", ""}}; }
};

// Adds no key, header or body of its own: the bucket name alone says what is deleted, whereas a
// key such as "cors" would aim at one configuration.
class DeleteBucketRequest : public YorbBucketRequest {
 public:
  explicit DeleteBucketRequest(const std::string& bucket) : YorbBucketRequest(bucket) {}
};

// The choices travel in two places: storage class and redundancy type in the XML body, the canned
// ACL in the x-yorb-acl header. An ACL of Default sends no such header.
class CreateBucketRequest : public YorbBucketRequest {
 public:
  CreateBucketRequest(const std::string& bucket, NimbusCloud::YORB::StorageClass storageClass)
      : YorbBucketRequest(bucket), storage_class_(storageClass) {}
  CreateBucketRequest(const std::string& bucket, NimbusCloud::YORB::StorageClass storageClass,
                      CannedAccessControlList acl)
      : YorbBucketRequest(bucket), storage_class_(storageClass), acl_(acl) {}
  void setStorageClass(NimbusCloud::YORB::StorageClass v) { storage_class_ = v; }
  void setAcl(CannedAccessControlList v) { acl_ = v; }
  void setDataRedundancyType(NimbusCloud::YORB::DataRedundancyType v) { redundancy_ = v; }

 protected:
  std::string Payload() const override;
  HeaderCollection ExtraHeaders() const override;

 private:
  NimbusCloud::YORB::StorageClass storage_class_;
  CannedAccessControlList acl_ = CannedAccessControlList::Default;
  // NotSet keeps the DataRedundancyType element out of the body. No constructor takes this value,
  // so setDataRedundancyType is the way to have it written.
  NimbusCloud::YORB::DataRedundancyType redundancy_ = NimbusCloud::YORB::DataRedundancyType::NotSet;
};

// Has no body: the new ACL is the x-yorb-acl header, and the "acl" key marks the request as an ACL
// change.
class SetBucketAclRequest : public YorbBucketRequest {
 public:
  SetBucketAclRequest(const std::string& bucket, CannedAccessControlList acl) : YorbBucketRequest(bucket), acl_(acl) {}
  void setAcl(CannedAccessControlList v) { acl_ = v; }
  CannedAccessControlList Acl() const { return acl_; }

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override { return {{"acl", ""}}; }

 private:
  CannedAccessControlList acl_;
};

// Rules are collected unchecked and judged later by Validate(). Ten rules pass and an eleventh
// gives 101003; an empty list also passes and yields an empty CORSConfiguration element.
class SetBucketCorsRequest : public YorbBucketRequest {
 public:
  explicit SetBucketCorsRequest(const std::string& bucket) : YorbBucketRequest(bucket) {}
  void addCORSRule(const CORSRule& rule) { rules_.push_back(rule); }
  void setCORSRules(const CORSRuleList& rules) {
    // CORSRules() returns a reference to rules_, so a caller can hand the request its own list.
    // The address check turns that into a no-op instead of assigning the vector to itself.
    if (&rules != &rules_) rules_ = rules;
  }
  const CORSRuleList& CORSRules() const { return rules_; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"cors", ""}}; }

 private:
  CORSRuleList rules_;
};

// The target bucket is required: a request built from the bucket alone fails with 101001, the code
// also used for a bad bucket name. The prefix is optional, and an empty one is still written as an
// empty TargetPrefix element.
class SetBucketLoggingRequest : public YorbBucketRequest {
 public:
  explicit SetBucketLoggingRequest(const std::string& bucket);
  SetBucketLoggingRequest(const std::string& bucket, const std::string& targetBucket,
                          const std::string& targetPrefix);
  void setTargetBucket(const std::string& v) { target_bucket_ = v; }
  // Up to 32 characters and no digit first, else Validate() gives 101011: "a" followed by 31
  // letters passes, followed by 32 it fails, and "1a" fails on its first character.
  void setTargetPrefix(const std::string& v) { target_prefix_ = v; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"logging", ""}}; }

 private:
  std::string target_bucket_;
  std::string target_prefix_;
};

using RefererList = std::vector<std::string>;

class SetBucketRefererRequest : public YorbBucketRequest {
 public:
  explicit SetBucketRefererRequest(const std::string& bucket);
  SetBucketRefererRequest(const std::string& bucket, const RefererList& referers);
  SetBucketRefererRequest(const std::string& bucket, const RefererList& referers, bool allowEmptyReferer);
  void setAllowEmptyReferer(bool v) { allow_empty_ = v; }
  void addReferer(const std::string& v) { referers_.push_back(v); }
  void setRefererList(const RefererList& v) { referers_ = v; }

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"referer", ""}}; }

 private:
  // Written to the body even when nobody set it, so the default matters: a request built from the
  // bucket alone sends AllowEmptyReferer as true.
  bool allow_empty_ = true;
  RefererList referers_;
};

class SetBucketStorageCapacityRequest : public YorbBucketRequest {
 public:
  // Zero is accepted, -1 is refused by Validate() with 101012. Because the type is signed, a
  // negative value reaches that check instead of wrapping to a huge capacity.
  SetBucketStorageCapacityRequest(const std::string& bucket, int64_t storageCapacity);
  void setStorageCapacity(int64_t v) { capacity_ = v; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"qos", ""}}; }

 private:
  int64_t capacity_;
};

// The index document is required (101013 without one). It must end in lower-case .html with
// something in front: a.html passes, while .html and index.HTML give 101014. An error document
// such as oops.htm gives 101015.
class SetBucketWebsiteRequest : public YorbBucketRequest {
 public:
  explicit SetBucketWebsiteRequest(const std::string& bucket);
  void setIndexDocument(const std::string& v) { index_document_ = v; }
  // Also records that a value was given, because an empty error_document_ could not tell unset
  // from set to empty. An unset document is neither validated nor written. No method here clears
  // the flag again.
  void setErrorDocument(const std::string& v) {
    error_document_ = v;
    error_document_set_ = true;
  }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"website", ""}}; }

 private:
  std::string index_document_;
  std::string error_document_;
  bool error_document_set_ = false;
};

// Validate() judges the list as well as its rules: no rule gives 101023, 1001 rules give 101022, a
// rule with an empty prefix beside one with a prefix 101025, and a rule without an action 101026.
class SetBucketLifecycleRequest : public YorbBucketRequest {
 public:
  explicit SetBucketLifecycleRequest(const std::string& bucket);
  void addLifecycleRule(const LifeCycleRule& rule) { rules_.push_back(rule); }
  void setLifecycleRules(const LifecycleRuleList& rules) { rules_ = rules; }
  const LifecycleRuleList& LifecycleRules() const { return rules_; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"lifecycle", ""}}; }

 private:
  LifecycleRuleList rules_;
};

// The policy document travels as it is given (JSON, not XML).
class SetBucketPolicyRequest : public YorbBucketRequest {
 public:
  SetBucketPolicyRequest(const std::string& bucket, const std::string& policy)
      : YorbBucketRequest(bucket), policy_(policy) {}
  void setPolicy(const std::string& v) { policy_ = v; }
  const std::string& Policy() const { return policy_; }

 protected:
  // Returned byte for byte, without XML declaration or escaping: ampersands and angle brackets
  // inside JSON strings must arrive unchanged for the document to keep its meaning.
  std::string Payload() const override { return policy_; }
  HeaderCollection ExtraHeaders() const override { return {{"Content-Type", "application/json"}}; }
  ParameterCollection ExtraParameters() const override { return {{"policy", ""}}; }

 private:
  std::string policy_;
};

// NotSet is a value the enum can hold but not one that may be sent; Validate() answers it with
// 101000.
class SetBucketPaymentRequest : public YorbBucketRequest {
 public:
  SetBucketPaymentRequest(const std::string& bucket, NimbusCloud::YORB::RequestPayer payer);
  void setRequestPayer(NimbusCloud::YORB::RequestPayer v) { payer_ = v; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"requestPayment", ""}}; }

 private:
  NimbusCloud::YORB::RequestPayer payer_;
};

// An algorithm of NotSet is refused with 101000. The key id is written for KMS; with AES256 it is
// left out even when given.
class SetBucketEncryptionRequest : public YorbBucketRequest {
 public:
  SetBucketEncryptionRequest(const std::string& bucket, NimbusCloud::YORB::SSEAlgorithm algorithm,
                             const std::string& kmsMasterKeyId = "");
  void setSSEAlgorithm(NimbusCloud::YORB::SSEAlgorithm v) { algorithm_ = v; }
  void setKMSMasterKeyID(const std::string& v) { kms_key_id_ = v; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"encryption", ""}}; }

 private:
  NimbusCloud::YORB::SSEAlgorithm algorithm_;
  std::string kms_key_id_;
};

// Eleven tags are refused with 101065 and a tag with an empty key with 101066. An empty tag value
// is written as an empty Value element.
class SetBucketTaggingRequest : public YorbBucketRequest {
 public:
  explicit SetBucketTaggingRequest(const std::string& bucket);
  SetBucketTaggingRequest(const std::string& bucket, const NimbusCloud::YORB::Tagging& tagging);
  void setTagging(const NimbusCloud::YORB::Tagging& v) { tagging_ = v; }
  // The accessor has the same name as the type, so inside this class plain Tagging means the
  // function. That is why the type is spelled with its namespace here; InventoryConfiguration
  // below has the same need.
  const NimbusCloud::YORB::Tagging& Tagging() const { return tagging_; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"tagging", ""}}; }

 private:
  NimbusCloud::YORB::Tagging tagging_;
};

// Limits that were not set stay out of the body, and a limit set to 0 is written as 0. A request
// built from the bucket alone therefore sends an empty QoSConfiguration element.
class SetBucketQosInfoRequest : public YorbBucketRequest {
 public:
  explicit SetBucketQosInfoRequest(const std::string& bucket);
  SetBucketQosInfoRequest(const std::string& bucket, const QosConfiguration& qos);
  void setQosInfo(const QosConfiguration& v) { qos_ = v; }
  const QosConfiguration& QosInfo() const { return qos_; }

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"qosInfo", ""}}; }

 private:
  QosConfiguration qos_;
};

// A status of NotSet is refused by Validate() with 101000.
class SetBucketVersioningRequest : public YorbBucketRequest {
 public:
  SetBucketVersioningRequest(const std::string& bucket, VersioningStatus status);
  void setStatus(VersioningStatus v) { status_ = v; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"versioning", ""}}; }

 private:
  VersioningStatus status_;
};

class SetBucketInventoryConfigurationRequest : public YorbBucketRequest {
 public:
  explicit SetBucketInventoryConfigurationRequest(const std::string& bucket);
  SetBucketInventoryConfigurationRequest(const std::string& bucket, const NimbusCloud::YORB::InventoryConfiguration& c);
  void setInventoryConfiguration(const NimbusCloud::YORB::InventoryConfiguration& v) { configuration_ = v; }
  const NimbusCloud::YORB::InventoryConfiguration& InventoryConfiguration() const { return configuration_; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  // inventoryId is read from configuration_, so replacing the configuration changes the query
  // along with the body. An id of report&1 stands as it is in the query collection, while the body
  // escapes it.
  ParameterCollection ExtraParameters() const override;

 private:
  NimbusCloud::YORB::InventoryConfiguration configuration_;
};

// One inventory configuration by its id: "inventory" and "inventoryId".
class BucketInventoryRequest : public YorbBucketRequest {
 public:
  BucketInventoryRequest(const std::string& bucket, const std::string& id) : YorbBucketRequest(bucket), id_(id) {}
  void setId(const std::string& v) { id_ = v; }
  const std::string& Id() const { return id_; }
  // An empty id gives 101000. Without its id the request would name no configuration, and
  // "inventory" alone is the query of the listing below.
  int32_t Validate() const override;

 protected:
  ParameterCollection ExtraParameters() const override { return {{"inventory", ""}, {"inventoryId", id_}}; }

 private:
  std::string id_;
};

class GetBucketInventoryConfigurationRequest : public BucketInventoryRequest {
 public:
  GetBucketInventoryConfigurationRequest(const std::string& bucket, const std::string& id)
      : BucketInventoryRequest(bucket, id) {}
};

class DeleteBucketInventoryConfigurationRequest : public BucketInventoryRequest {
 public:
  DeleteBucketInventoryConfigurationRequest(const std::string& bucket, const std::string& id)
      : BucketInventoryRequest(bucket, id) {}
};

class ListBucketInventoryConfigurationsRequest : public YorbBucketRequest {
 public:
  explicit ListBucketInventoryConfigurationsRequest(const std::string& bucket) : YorbBucketRequest(bucket) {}
  void setContinuationToken(const std::string& v) { token_ = v; }
  const std::string& ContinuationToken() const { return token_; }

 protected:
  ParameterCollection ExtraParameters() const override;

 private:
  std::string token_;
};

// The period travels in the body as RetentionPeriodInDays and the query holds just "worm". No id
// is passed, whereas completing or extending takes a wormId.
class InitiateBucketWormRequest : public YorbBucketRequest {
 public:
  InitiateBucketWormRequest(const std::string& bucket, uint32_t retentionPeriodInDays);
  void setRetentionPeriodInDays(uint32_t v) { days_ = v; }

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override { return {{"worm", ""}}; }

 private:
  uint32_t days_;
};

// Sends the id as its one query key, with neither "worm" nor a body. An empty id is refused with
// 101000.
class CompleteBucketWormRequest : public YorbBucketRequest {
 public:
  CompleteBucketWormRequest(const std::string& bucket, const std::string& wormId)
      : YorbBucketRequest(bucket), worm_id_(wormId) {}
  void setWormId(const std::string& v) { worm_id_ = v; }
  int32_t Validate() const override;

 protected:
  ParameterCollection ExtraParameters() const override { return {{"wormId", worm_id_}}; }

 private:
  std::string worm_id_;
};

class ExtendBucketWormRequest : public YorbBucketRequest {
 public:
  ExtendBucketWormRequest(const std::string& bucket, const std::string& wormId, uint32_t retentionPeriodInDays);
  void setWormId(const std::string& v) { worm_id_ = v; }
  void setRetentionPeriodInDays(uint32_t v) { days_ = v; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  // wormExtend marks the operation and wormId names the configuration. With wormId alone the query
  // would equal that of CompleteBucketWormRequest.
  ParameterCollection ExtraParameters() const override { return {{"wormExtend", ""}, {"wormId", worm_id_}}; }

 private:
  std::string worm_id_;
  uint32_t days_;
};

}  // namespace NimbusCloud::YORB
