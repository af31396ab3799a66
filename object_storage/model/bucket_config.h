// Value records of bucket configurations: CORS rules, lifecycle rules,
// inventory configurations and QoS limits, as requests send them and
// results read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object_storage/model/enums.h"
#include "object_storage/model/tagging_object.h"

namespace NimbusCloud::YORB {

using CORSAllowedList = std::vector<std::string>;

class CORSRule {
 public:
  CORSRule() = default;
  void addAllowedOrigin(const std::string& v) { allowed_origins_.push_back(v); }
  void addAllowedMethod(const std::string& v) { allowed_methods_.push_back(v); }
  void addAllowedHeader(const std::string& v) { allowed_headers_.push_back(v); }
  void addExposeHeader(const std::string& v) { expose_headers_.push_back(v); }
  void setMaxAgeSeconds(int32_t v) { max_age_seconds_ = v; }
  const CORSAllowedList& AllowedOrigins() const { return allowed_origins_; }
  const CORSAllowedList& AllowedMethods() const { return allowed_methods_; }
  const CORSAllowedList& AllowedHeaders() const { return allowed_headers_; }
  const CORSAllowedList& ExposeHeaders() const { return expose_headers_; }
  int32_t MaxAgeSeconds() const { return max_age_seconds_; }

 private:
  CORSAllowedList allowed_origins_;
  CORSAllowedList allowed_methods_;
  CORSAllowedList allowed_headers_;
  CORSAllowedList expose_headers_;
  int32_t max_age_seconds_ = -1;  // not set
};
using CORSRuleList = std::vector<CORSRule>;

// A time limit as a day count or as a date; setting one clears the other.
class LifeCycleExpiration {
 public:
  LifeCycleExpiration() = default;
  explicit LifeCycleExpiration(int32_t days) : days_(days) {}
  explicit LifeCycleExpiration(const std::string& createdBeforeDate) : created_before_date_(createdBeforeDate) {}
  void setDays(int32_t days) {
    days_ = days;
    created_before_date_.clear();
  }
  void setCreatedBeforeDate(const std::string& date) {
    created_before_date_ = date;
    days_ = 0;
  }
  int32_t Days() const { return days_; }
  const std::string& CreatedBeforeDate() const { return created_before_date_; }

 private:
  int32_t days_ = 0;
  std::string created_before_date_;
};

class LifeCycleTransition {
 public:
  LifeCycleTransition() = default;
  LifeCycleTransition(const LifeCycleExpiration& expiration, NimbusCloud::YORB::StorageClass storageClass)
      : expiration_(expiration), storage_class_(storageClass) {}
  void setExpiration(const LifeCycleExpiration& e) { expiration_ = e; }
  void setStorageClass(NimbusCloud::YORB::StorageClass v) { storage_class_ = v; }
  const LifeCycleExpiration& Expiration() const { return expiration_; }
  LifeCycleExpiration& Expiration() { return expiration_; }
  NimbusCloud::YORB::StorageClass StorageClass() const { return storage_class_; }

 private:
  LifeCycleExpiration expiration_;
  // A transition read without "StorageClass" stays Standard.
  NimbusCloud::YORB::StorageClass storage_class_ = NimbusCloud::YORB::StorageClass::Standard;
};
using LifeCycleTransitionList = std::vector<LifeCycleTransition>;

class LifeCycleRule {
 public:
  LifeCycleRule() = default;
  void setID(const std::string& v) { id_ = v; }
  void setPrefix(const std::string& v) { prefix_ = v; }
  void setStatus(RuleStatus v) { status_ = v; }
  void setExpiration(const LifeCycleExpiration& v) { expiration_ = v; }
  void addTransition(const LifeCycleTransition& v) { transitions_.push_back(v); }
  void setTransitionList(const LifeCycleTransitionList& v) { transitions_ = v; }
  void setAbortMultipartUpload(const LifeCycleExpiration& v) { abort_multipart_upload_ = v; }
  void addTag(const Tag& v) { tags_.push_back(v); }
  void setTags(const TagSet& v) { tags_ = v; }
  void setExpiredObjectDeleteMarker(bool v) { expired_object_delete_marker_ = v; }
  void setNoncurrentVersionExpiration(const LifeCycleExpiration& v) { noncurrent_expiration_ = v; }
  void addNoncurrentVersionTransition(const LifeCycleTransition& v) { noncurrent_transitions_.push_back(v); }
  void setNoncurrentVersionTransitionList(const LifeCycleTransitionList& v) { noncurrent_transitions_ = v; }

  const std::string& ID() const { return id_; }
  const std::string& Prefix() const { return prefix_; }
  RuleStatus Status() const { return status_; }
  const LifeCycleExpiration& Expiration() const { return expiration_; }
  LifeCycleExpiration& Expiration() { return expiration_; }
  const LifeCycleTransitionList& TransitionList() const { return transitions_; }
  const LifeCycleExpiration& AbortMultipartUpload() const { return abort_multipart_upload_; }
  LifeCycleExpiration& AbortMultipartUpload() { return abort_multipart_upload_; }
  const TagSet& Tags() const { return tags_; }
  bool ExpiredObjectDeleteMarker() const { return expired_object_delete_marker_; }
  const LifeCycleExpiration& NoncurrentVersionExpiration() const { return noncurrent_expiration_; }
  LifeCycleExpiration& NoncurrentVersionExpiration() { return noncurrent_expiration_; }
  const LifeCycleTransitionList& NoncurrentVersionTransitionList() const { return noncurrent_transitions_; }

  bool hasExpiration() const {
    return expiration_.Days() != 0 || !expiration_.CreatedBeforeDate().empty() || expired_object_delete_marker_;
  }
  bool hasTransitionList() const { return !transitions_.empty(); }
  bool hasAbortMultipartUpload() const {
    return abort_multipart_upload_.Days() != 0 || !abort_multipart_upload_.CreatedBeforeDate().empty();
  }
  bool hasNoncurrentVersionExpiration() const { return noncurrent_expiration_.Days() != 0; }
  bool hasNoncurrentVersionTransitionList() const { return !noncurrent_transitions_.empty(); }
  bool operator==(const LifeCycleRule& other) const;
  bool operator!=(const LifeCycleRule& other) const { return !(*this == other); }

 private:
  std::string id_;
  std::string prefix_;
  RuleStatus status_ = RuleStatus::Enabled;
  LifeCycleExpiration expiration_;
  LifeCycleTransitionList transitions_;
  LifeCycleExpiration abort_multipart_upload_;
  TagSet tags_;
  bool expired_object_delete_marker_ = false;
  LifeCycleExpiration noncurrent_expiration_;
  LifeCycleTransitionList noncurrent_transitions_;
};
using LifecycleRuleList = std::vector<LifeCycleRule>;

class InventoryFilter {
 public:
  InventoryFilter() = default;
  explicit InventoryFilter(const std::string& prefix) : prefix_(prefix) {}
  void setPrefix(const std::string& v) { prefix_ = v; }
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

// Its presence stands for "SSE-YORB" encryption of the inventory files.
class InventorySSEYORB {
 public:
  InventorySSEYORB() = default;
};

class InventorySSEKMS {
 public:
  InventorySSEKMS() = default;
  explicit InventorySSEKMS(const std::string& keyId) : key_id_(keyId) {}
  void setKeyId(const std::string& v) { key_id_ = v; }
  const std::string& KeyId() const { return key_id_; }

 private:
  std::string key_id_;
};

class InventoryEncryption {
 public:
  InventoryEncryption() = default;
  explicit InventoryEncryption(const InventorySSEYORB& v) : sse_yorb_(v), has_sse_yorb_(true) {}
  explicit InventoryEncryption(const InventorySSEKMS& v) : sse_kms_(v), has_sse_kms_(true) {}
  void setSSEYORB(const InventorySSEYORB& v) {
    sse_yorb_ = v;
    has_sse_yorb_ = true;
  }
  void setSSEKMS(const InventorySSEKMS& v) {
    sse_kms_ = v;
    has_sse_kms_ = true;
  }
  const InventorySSEYORB& SSEYORB() const { return sse_yorb_; }
  const InventorySSEKMS& SSEKMS() const { return sse_kms_; }
  bool hasSSEYORB() const { return has_sse_yorb_; }
  bool hasSSEKMS() const { return has_sse_kms_; }

 private:
  InventorySSEYORB sse_yorb_;
  bool has_sse_yorb_ = false;
  InventorySSEKMS sse_kms_;
  bool has_sse_kms_ = false;
};

class InventoryBucketDestination {
 public:
  InventoryBucketDestination() = default;
  void setFormat(InventoryFormat v) { format_ = v; }
  void setAccountId(const std::string& v) { account_id_ = v; }
  void setRoleArn(const std::string& v) { role_arn_ = v; }
  // The bucket's name, without the resource-name prefix.
  void setBucket(const std::string& v) { bucket_ = v; }
  void setPrefix(const std::string& v) { prefix_ = v; }
  void setEncryption(const InventoryEncryption& v) { encryption_ = v; }
  InventoryFormat Format() const { return format_; }
  const std::string& AccountId() const { return account_id_; }
  const std::string& RoleArn() const { return role_arn_; }
  const std::string& Bucket() const { return bucket_; }
  const std::string& Prefix() const { return prefix_; }
  const InventoryEncryption& Encryption() const { return encryption_; }

 private:
  InventoryFormat format_ = InventoryFormat::NotSet;
  std::string account_id_;
  std::string role_arn_;
  std::string bucket_;
  std::string prefix_;
  InventoryEncryption encryption_;
};

using InventoryOptionalFields = std::vector<InventoryOptionalField>;

class InventoryConfiguration {
 public:
  InventoryConfiguration() = default;
  void setId(const std::string& v) { id_ = v; }
  void setIsEnabled(bool v) { enabled_ = v; }
  void setFilter(const InventoryFilter& v) { filter_ = v; }
  void setDestination(const InventoryBucketDestination& v) { destination_ = v; }
  void setSchedule(InventoryFrequency v) { schedule_ = v; }
  void setIncludedObjectVersions(InventoryIncludedObjectVersions v) { included_ = v; }
  void setOptionalFields(const InventoryOptionalFields& v) { fields_ = v; }
  const std::string& Id() const { return id_; }
  bool IsEnabled() const { return enabled_; }
  const InventoryFilter& Filter() const { return filter_; }
  const InventoryBucketDestination& Destination() const { return destination_; }
  InventoryFrequency Schedule() const { return schedule_; }
  InventoryIncludedObjectVersions IncludedObjectVersions() const { return included_; }
  const InventoryOptionalFields& OptionalFields() const { return fields_; }

 private:
  std::string id_;
  bool enabled_ = false;
  InventoryFilter filter_;
  InventoryBucketDestination destination_;
  InventoryFrequency schedule_ = InventoryFrequency::NotSet;
  InventoryIncludedObjectVersions included_ = InventoryIncludedObjectVersions::NotSet;
  InventoryOptionalFields fields_;
};
using InventoryConfigurationList = std::vector<InventoryConfiguration>;

// A bucket's bandwidth and request-rate limits; -1 for one not given.
class QosConfiguration {
 public:
  int64_t TotalUploadBandwidth() const { return v_[0]; }
  int64_t IntranetUploadBandwidth() const { return v_[1]; }
  int64_t ExtranetUploadBandwidth() const { return v_[2]; }
  int64_t TotalDownloadBandwidth() const { return v_[3]; }
  int64_t IntranetDownloadBandwidth() const { return v_[4]; }
  int64_t ExtranetDownloadBandwidth() const { return v_[5]; }
  int64_t TotalQps() const { return v_[6]; }
  int64_t IntranetQps() const { return v_[7]; }
  int64_t ExtranetQps() const { return v_[8]; }
  void setTotalUploadBandwidth(int64_t v) { v_[0] = v; }
  void setIntranetUploadBandwidth(int64_t v) { v_[1] = v; }
  void setExtranetUploadBandwidth(int64_t v) { v_[2] = v; }
  void setTotalDownloadBandwidth(int64_t v) { v_[3] = v; }
  void setIntranetDownloadBandwidth(int64_t v) { v_[4] = v; }
  void setExtranetDownloadBandwidth(int64_t v) { v_[5] = v; }
  void setTotalQps(int64_t v) { v_[6] = v; }
  void setIntranetQps(int64_t v) { v_[7] = v; }
  void setExtranetQps(int64_t v) { v_[8] = v; }

  // The element names, in the order of the values.
  static const char* const kNames[9];
  int64_t& at(int i) { return v_[i]; }
  int64_t at(int i) const { return v_[i]; }

 private:
  int64_t v_[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
};

}  // namespace NimbusCloud::YORB
