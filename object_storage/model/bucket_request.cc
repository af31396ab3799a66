#include "object_storage/model/bucket_request.h"

#include <mutex>
#include <set>

#include "object_storage/model/bucket_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
HeaderCollection AclHeader(CannedAccessControlList acl) {
  if (acl == CannedAccessControlList::Default) return {};
  return {{"x-yorb-acl", ToAclName(acl)}};
}

bool IsHtmlDocument(const std::string& name) {
  return name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0;
}

void AppendExpirationChildren(std::string& s, int indent, const LifeCycleExpiration& e) {
  if (!e.CreatedBeforeDate().empty())
    s += BucketXml::Line(indent, "CreatedBeforeDate", e.CreatedBeforeDate());
  else
    s += BucketXml::Line(indent, "Days", static_cast<int64_t>(e.Days()));
}

int32_t ValidateCorsRule(const CORSRule& rule) {
  static std::once_flag once;
  static const std::set<std::string>* methods = nullptr;
  std::call_once(once, [] { methods = new std::set<std::string>{"GET", "PUT", "DELETE", "POST", "HEAD"}; });
  auto stars = [](const CORSAllowedList& list) {
    size_t n = 0;
    for (const auto& v : list) n += v == "*";
    return n;
  };
  if (rule.AllowedOrigins().empty()) return 101004;
  if (stars(rule.AllowedOrigins()) > 1) return 101005;
  if (rule.AllowedMethods().empty()) return 101006;
  for (const auto& m : rule.AllowedMethods())
    if (!methods->count(Trim(m.c_str()))) return 101007;
  if (stars(rule.AllowedHeaders()) > 1) return 101008;
  if (stars(rule.ExposeHeaders()) > 0) return 101009;
  if (rule.MaxAgeSeconds() < -1 || rule.MaxAgeSeconds() > 999999999) return 101010;
  return 0;
}
}  // namespace

// Creation.

std::string CreateBucketRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<CreateBucketConfiguration>\n";
  s += BucketXml::Line(0, "StorageClass", ToStorageClassName(storage_class_));
  if (redundancy_ != NimbusCloud::YORB::DataRedundancyType::NotSet)
    s += BucketXml::Line(0, "DataRedundancyType", ToDataRedundancyTypeName(redundancy_));
  s += "</CreateBucketConfiguration>";
  return s;
}

HeaderCollection CreateBucketRequest::ExtraHeaders() const { return AclHeader(acl_); }

HeaderCollection SetBucketAclRequest::ExtraHeaders() const { return AclHeader(acl_); }

// CORS.

int32_t SetBucketCorsRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  if (rules_.size() > 10) return 101003;
  for (const auto& rule : rules_)
    if (int32_t code = ValidateCorsRule(rule)) return code;
  return 0;
}

std::string SetBucketCorsRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<CORSConfiguration>\n";
  for (const auto& rule : rules_) {
    s += BucketXml::Tag(2, "<CORSRule>");
    for (const auto& v : rule.AllowedOrigins()) s += BucketXml::Line(4, "AllowedOrigin", v);
    for (const auto& v : rule.AllowedMethods()) s += BucketXml::Line(4, "AllowedMethod", v);
    for (const auto& v : rule.AllowedHeaders()) s += BucketXml::Line(4, "AllowedHeader", v);
    for (const auto& v : rule.ExposeHeaders()) s += BucketXml::Line(4, "ExposeHeader", v);
    if (rule.MaxAgeSeconds() > 0) s += BucketXml::Line(4, "MaxAgeSeconds", static_cast<int64_t>(rule.MaxAgeSeconds()));
    s += BucketXml::Tag(2, "</CORSRule>");
  }
  s += "</CORSConfiguration>\n";
  return s;
}

// Logging.

SetBucketLoggingRequest::SetBucketLoggingRequest(const std::string& bucket) : YorbBucketRequest(bucket) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

SetBucketLoggingRequest::SetBucketLoggingRequest(const std::string& bucket, const std::string& targetBucket,
                                                 const std::string& targetPrefix)
    : SetBucketLoggingRequest(bucket) {
  target_bucket_ = targetBucket;
  target_prefix_ = targetPrefix;
}

int32_t SetBucketLoggingRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  if (!IsValidBucketName(target_bucket_)) return 101001;
  if (!IsValidLoggingPrefix(target_prefix_)) return 101011;
  return 0;
}

std::string SetBucketLoggingRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<BucketLoggingStatus>\n<LoggingEnabled>\n";
  s += BucketXml::Line(0, "TargetBucket", target_bucket_);
  s += BucketXml::Line(0, "TargetPrefix", target_prefix_);
  s += "</LoggingEnabled>\n</BucketLoggingStatus>\n";
  return s;
}

// Referer.

SetBucketRefererRequest::SetBucketRefererRequest(const std::string& bucket) : YorbBucketRequest(bucket) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

SetBucketRefererRequest::SetBucketRefererRequest(const std::string& bucket, const RefererList& referers)
    : SetBucketRefererRequest(bucket) {
  referers_ = referers;
}

SetBucketRefererRequest::SetBucketRefererRequest(const std::string& bucket, const RefererList& referers,
                                                 bool allowEmptyReferer)
    : SetBucketRefererRequest(bucket, referers) {
  allow_empty_ = allowEmptyReferer;
}

std::string SetBucketRefererRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<RefererConfiguration>\n";
  s += BucketXml::Line(2, "AllowEmptyReferer", allow_empty_ ? "true" : "false");
  s += BucketXml::Tag(2, "<RefererList>");
  for (const auto& r : referers_) s += BucketXml::Line(4, "Referer", r);
  s += BucketXml::Tag(2, "</RefererList>");
  s += "</RefererConfiguration>\n";
  return s;
}

// Storage capacity.

SetBucketStorageCapacityRequest::SetBucketStorageCapacityRequest(const std::string& bucket, int64_t storageCapacity)
    : YorbBucketRequest(bucket), capacity_(storageCapacity) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

int32_t SetBucketStorageCapacityRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  return capacity_ < 0 ? 101012 : 0;
}

std::string SetBucketStorageCapacityRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<BucketUserQos>\n";
  s += BucketXml::Line(2, "StorageCapacity", capacity_);
  s += "</BucketUserQos>\n";
  return s;
}

// Website.

SetBucketWebsiteRequest::SetBucketWebsiteRequest(const std::string& bucket) : YorbBucketRequest(bucket) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

int32_t SetBucketWebsiteRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  if (index_document_.empty()) return 101013;
  if (!IsHtmlDocument(index_document_)) return 101014;
  if (error_document_set_ && !IsHtmlDocument(error_document_)) return 101015;
  return 0;
}

std::string SetBucketWebsiteRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<WebsiteConfiguration>\n";
  s += BucketXml::Tag(2, "<IndexDocument>");
  s += BucketXml::Line(4, "Suffix", index_document_);
  s += BucketXml::Tag(2, "</IndexDocument>");
  if (error_document_set_) {
    s += BucketXml::Tag(2, "<ErrorDocument>");
    s += BucketXml::Line(4, "Key", error_document_);
    s += BucketXml::Tag(2, "</ErrorDocument>");
  }
  s += "</WebsiteConfiguration>\n";
  return s;
}

// Lifecycle.

SetBucketLifecycleRequest::SetBucketLifecycleRequest(const std::string& bucket) : YorbBucketRequest(bucket) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

int32_t SetBucketLifecycleRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  if (rules_.empty()) return 101023;
  if (rules_.size() > 1000) return 101022;
  for (const auto& rule : rules_) {
    // A rule for the whole bucket cannot stand beside rules for prefixes.
    if (rule.Prefix().empty() && rules_.size() > 1) return 101025;
    if (!rule.hasExpiration() && !rule.hasTransitionList() && !rule.hasAbortMultipartUpload() &&
        !rule.hasNoncurrentVersionExpiration() && !rule.hasNoncurrentVersionTransitionList())
      return 101026;
  }
  return 0;
}

std::string SetBucketLifecycleRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<LifecycleConfiguration>\n";
  for (const auto& rule : rules_) {
    s += BucketXml::Tag(2, "<Rule>");
    s += BucketXml::Line(4, "ID", rule.ID());
    s += BucketXml::Line(4, "Prefix", rule.Prefix());
    for (const auto& tag : rule.Tags()) {
      s += BucketXml::Tag(4, "<Tag>");
      s += BucketXml::Line(6, "Key", tag.Key());
      s += BucketXml::Line(6, "Value", tag.Value());
      s += BucketXml::Tag(4, "</Tag>");
    }
    s += BucketXml::Line(4, "Status", ToRuleStatusName(rule.Status()));
    if (rule.hasExpiration()) {
      s += BucketXml::Tag(4, "<Expiration>");
      if (rule.ExpiredObjectDeleteMarker())
        s += BucketXml::Line(6, "ExpiredObjectDeleteMarker", "true");
      else
        AppendExpirationChildren(s, 6, rule.Expiration());
      s += BucketXml::Tag(4, "</Expiration>");
    }
    for (const auto& t : rule.TransitionList()) {
      s += BucketXml::Tag(4, "<Transition>");
      AppendExpirationChildren(s, 6, t.Expiration());
      s += BucketXml::Line(6, "StorageClass", ToStorageClassName(t.StorageClass()));
      s += BucketXml::Tag(4, "</Transition>");
    }
    if (rule.hasAbortMultipartUpload()) {
      s += BucketXml::Tag(4, "<AbortMultipartUpload>");
      AppendExpirationChildren(s, 6, rule.AbortMultipartUpload());
      s += BucketXml::Tag(4, "</AbortMultipartUpload>");
    }
    if (rule.hasNoncurrentVersionExpiration()) {
      s += BucketXml::Tag(4, "<NoncurrentVersionExpiration>");
      s += BucketXml::Line(6, "NoncurrentDays", static_cast<int64_t>(rule.NoncurrentVersionExpiration().Days()));
      s += BucketXml::Tag(4, "</NoncurrentVersionExpiration>");
    }
    for (const auto& t : rule.NoncurrentVersionTransitionList()) {
      s += BucketXml::Tag(4, "<NoncurrentVersionTransition>");
      s += BucketXml::Line(6, "NoncurrentDays", static_cast<int64_t>(t.Expiration().Days()));
      s += BucketXml::Line(6, "StorageClass", ToStorageClassName(t.StorageClass()));
      s += BucketXml::Tag(4, "</NoncurrentVersionTransition>");
    }
    s += BucketXml::Tag(2, "</Rule>");
  }
  s += "</LifecycleConfiguration>\n";
  return s;
}

// Payment.

SetBucketPaymentRequest::SetBucketPaymentRequest(const std::string& bucket, NimbusCloud::YORB::RequestPayer payer)
    : YorbBucketRequest(bucket), payer_(payer) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

int32_t SetBucketPaymentRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  return payer_ == NimbusCloud::YORB::RequestPayer::NotSet ? 101000 : 0;
}

std::string SetBucketPaymentRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<RequestPaymentConfiguration>\n";
  s += BucketXml::Line(2, "Payer", ToRequestPayerName(payer_));
  s += "</RequestPaymentConfiguration>\n";
  return s;
}

// Encryption.

SetBucketEncryptionRequest::SetBucketEncryptionRequest(const std::string& bucket,
                                                       NimbusCloud::YORB::SSEAlgorithm algorithm,
                                                       const std::string& kmsMasterKeyId)
    : YorbBucketRequest(bucket), algorithm_(algorithm), kms_key_id_(kmsMasterKeyId) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

int32_t SetBucketEncryptionRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  return algorithm_ == NimbusCloud::YORB::SSEAlgorithm::NotSet ? 101000 : 0;
}

std::string SetBucketEncryptionRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<ServerSideEncryptionRule>\n";
  s += BucketXml::Tag(2, "<ApplyServerSideEncryptionByDefault>");
  s += BucketXml::Line(4, "SSEAlgorithm", ToSSEAlgorithmName(algorithm_));
  if (algorithm_ == NimbusCloud::YORB::SSEAlgorithm::KMS && !kms_key_id_.empty())
    s += BucketXml::Line(4, "KMSMasterKeyID", kms_key_id_);
  s += BucketXml::Tag(2, "</ApplyServerSideEncryptionByDefault>");
  s += "</ServerSideEncryptionRule>\n";
  return s;
}

// Tagging.

SetBucketTaggingRequest::SetBucketTaggingRequest(const std::string& bucket) : YorbBucketRequest(bucket) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

SetBucketTaggingRequest::SetBucketTaggingRequest(const std::string& bucket, const NimbusCloud::YORB::Tagging& tagging)
    : SetBucketTaggingRequest(bucket) {
  tagging_ = tagging;
}

int32_t SetBucketTaggingRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  return tagging_.Validate();
}

std::string SetBucketTaggingRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<Tagging>\n";
  s += BucketXml::Tag(2, "<TagSet>");
  for (const auto& tag : tagging_.Tags()) {
    s += BucketXml::Tag(4, "<Tag>");
    s += BucketXml::Line(6, "Key", tag.Key());
    s += BucketXml::Line(6, "Value", tag.Value());
    s += BucketXml::Tag(4, "</Tag>");
  }
  s += BucketXml::Tag(2, "</TagSet>");
  s += "</Tagging>\n";
  return s;
}

// QoS.

SetBucketQosInfoRequest::SetBucketQosInfoRequest(const std::string& bucket) : YorbBucketRequest(bucket) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

SetBucketQosInfoRequest::SetBucketQosInfoRequest(const std::string& bucket, const QosConfiguration& qos)
    : SetBucketQosInfoRequest(bucket) {
  qos_ = qos;
}

std::string SetBucketQosInfoRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<QoSConfiguration>\n";
  for (int i = 0; i < 9; ++i)
    if (qos_.at(i) != -1) s += BucketXml::Line(2, QosConfiguration::kNames[i], qos_.at(i));
  s += "</QoSConfiguration>\n";
  return s;
}

const char* const QosConfiguration::kNames[9] = {
    "TotalUploadBandwidth",      "IntranetUploadBandwidth",   "ExtranetUploadBandwidth",
    "TotalDownloadBandwidth",    "IntranetDownloadBandwidth", "ExtranetDownloadBandwidth",
    "TotalQps",                  "IntranetQps",               "ExtranetQps"};

// Versioning.

SetBucketVersioningRequest::SetBucketVersioningRequest(const std::string& bucket, VersioningStatus status)
    : YorbBucketRequest(bucket), status_(status) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

int32_t SetBucketVersioningRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  return status_ == VersioningStatus::NotSet ? 101000 : 0;
}

std::string SetBucketVersioningRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<VersioningConfiguration>\n";
  s += BucketXml::Line(2, "Status", ToVersioningStatusName(status_));
  s += "</VersioningConfiguration>\n";
  return s;
}

// Inventory.

SetBucketInventoryConfigurationRequest::SetBucketInventoryConfigurationRequest(const std::string& bucket)
    : YorbBucketRequest(bucket) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

SetBucketInventoryConfigurationRequest::SetBucketInventoryConfigurationRequest(
    const std::string& bucket, const NimbusCloud::YORB::InventoryConfiguration& c)
    : SetBucketInventoryConfigurationRequest(bucket) {
  configuration_ = c;
}

int32_t SetBucketInventoryConfigurationRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  return configuration_.Id().empty() ? 101000 : 0;
}

ParameterCollection SetBucketInventoryConfigurationRequest::ExtraParameters() const {
  return {{"inventory", ""}, {"inventoryId", configuration_.Id()}};
}

std::string SetBucketInventoryConfigurationRequest::Payload() const {
  const auto& c = configuration_;
  const auto& d = c.Destination();
  std::string s = BucketXml::kDeclaration;
  s += "<InventoryConfiguration>\n";
  s += BucketXml::Line(2, "Id", c.Id());
  s += BucketXml::Line(2, "IsEnabled", c.IsEnabled() ? "true" : "false");
  if (!c.Filter().Prefix().empty()) {
    s += BucketXml::Tag(2, "<Filter>");
    s += BucketXml::Line(4, "Prefix", c.Filter().Prefix());
    s += BucketXml::Tag(2, "</Filter>");
  }
  s += BucketXml::Tag(2, "<Destination>");
  s += BucketXml::Tag(4, "<YORBBucketDestination>");
  s += BucketXml::Line(6, "Format", ToInventoryFormatName(d.Format()));
  s += BucketXml::Line(6, "AccountId", d.AccountId());
  s += BucketXml::Line(6, "RoleArn", d.RoleArn());
  s += BucketXml::Line(6, "Bucket", ToInventoryBucketFullName(d.Bucket()));
  if (!d.Prefix().empty()) s += BucketXml::Line(6, "Prefix", d.Prefix());
  if (d.Encryption().hasSSEYORB() || d.Encryption().hasSSEKMS()) {
    s += BucketXml::Tag(6, "<Encryption>");
    if (d.Encryption().hasSSEYORB()) s += BucketXml::Tag(8, "<SSE-YORB></SSE-YORB>");
    if (d.Encryption().hasSSEKMS()) {
      s += BucketXml::Tag(8, "<SSE-KMS>");
      s += BucketXml::Line(10, "KeyId", d.Encryption().SSEKMS().KeyId());
      s += BucketXml::Tag(8, "</SSE-KMS>");
    }
    s += BucketXml::Tag(6, "</Encryption>");
  }
  s += BucketXml::Tag(4, "</YORBBucketDestination>");
  s += BucketXml::Tag(2, "</Destination>");
  s += BucketXml::Tag(2, "<Schedule>");
  s += BucketXml::Line(4, "Frequency", ToInventoryFrequencyName(c.Schedule()));
  s += BucketXml::Tag(2, "</Schedule>");
  s += BucketXml::Line(2, "IncludedObjectVersions", ToInventoryIncludedObjectVersionsName(c.IncludedObjectVersions()));
  if (!c.OptionalFields().empty()) {
    s += BucketXml::Tag(2, "<OptionalFields>");
    for (auto f : c.OptionalFields()) s += BucketXml::Line(4, "Field", ToInventoryOptionalFieldName(f));
    s += BucketXml::Tag(2, "</OptionalFields>");
  }
  s += "</InventoryConfiguration>\n";
  return s;
}

int32_t BucketInventoryRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  return id_.empty() ? 101000 : 0;
}

ParameterCollection ListBucketInventoryConfigurationsRequest::ExtraParameters() const {
  ParameterCollection p{{"inventory", ""}};
  if (!token_.empty()) p["continuation-token"] = token_;
  return p;
}

// WORM.

InitiateBucketWormRequest::InitiateBucketWormRequest(const std::string& bucket, uint32_t retentionPeriodInDays)
    : YorbBucketRequest(bucket), days_(retentionPeriodInDays) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

std::string InitiateBucketWormRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<InitiateWormConfiguration>\n";
  s += BucketXml::Line(2, "RetentionPeriodInDays", static_cast<int64_t>(days_));
  s += "</InitiateWormConfiguration>\n";
  return s;
}

int32_t CompleteBucketWormRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  return worm_id_.empty() ? 101000 : 0;
}

ExtendBucketWormRequest::ExtendBucketWormRequest(const std::string& bucket, const std::string& wormId,
                                                 uint32_t retentionPeriodInDays)
    : YorbBucketRequest(bucket), worm_id_(wormId), days_(retentionPeriodInDays) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

int32_t ExtendBucketWormRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  return worm_id_.empty() ? 101000 : 0;
}

std::string ExtendBucketWormRequest::Payload() const {
  std::string s = BucketXml::kDeclaration;
  s += "<ExtendWormConfiguration>\n";
  s += BucketXml::Line(2, "RetentionPeriodInDays", static_cast<int64_t>(days_));
  s += "</ExtendWormConfiguration>\n";
  return s;
}

}  // namespace NimbusCloud::YORB
