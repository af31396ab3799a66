// Filling one part of a multipart upload from a stored object (or a byte
// range of it) instead of sent bytes.
#pragma once

#include <cstdint>
#include <string>

#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// PUT "?partNumber=N&uploadId=U" with "x-yorb-copy-source". Bucket and key
// name the target; the base's version id picks the source's version and
// travels only inside the copy-source header.
class UploadPartCopyRequest : public YorbObjectRequest {
 public:
  UploadPartCopyRequest(const std::string& bucket, const std::string& key);
  UploadPartCopyRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                        const std::string& srcKey);
  UploadPartCopyRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                        const std::string& srcKey, const std::string& uploadId, int32_t partNumber);
  // Empty condition texts are left unset.
  UploadPartCopyRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                        const std::string& srcKey, const std::string& uploadId, int32_t partNumber,
                        const std::string& sourceIfMatchETag, const std::string& sourceIfNotMatchETag,
                        const std::string& sourceIfModifiedSince, const std::string& sourceIfUnModifiedSince);

  int32_t Validate() const override;

  void setPartNumber(int32_t v) { part_number_ = v; }
  int32_t PartNumber() const { return part_number_; }
  void setUploadId(const std::string& v) { upload_id_ = v; }
  const std::string& UploadId() const { return upload_id_; }
  void setCopySource(const std::string& srcBucket, const std::string& srcKey) {
    source_bucket_ = srcBucket;
    source_key_ = srcKey;
  }
  const std::string& SourceBucket() const { return source_bucket_; }
  const std::string& SourceKey() const { return source_key_; }
  // Bytes start..end of the source, both inclusive.
  void setCopySourceRange(uint64_t start, uint64_t end) {
    range_start_ = start;
    range_end_ = end;
    range_set_ = true;
  }
  void setSourceIfMatchETag(const std::string& v) { Set(if_match_, v); }
  void setSourceIfNotMatchETag(const std::string& v) { Set(if_none_match_, v); }
  void setSourceIfModifiedSince(const std::string& v) { Set(if_modified_since_, v); }
  void setSourceIfUnModifiedSince(const std::string& v) { Set(if_unmodified_since_, v); }
  void setTrafficLimit(uint64_t v) { traffic_limit_ = v; }
  uint64_t TrafficLimit() const { return traffic_limit_; }

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  struct Condition {
    std::string value;
    bool set = false;
  };
  static void Set(Condition& c, const std::string& v) {
    c.value = v;
    c.set = true;
  }
  std::string upload_id_;
  std::string source_bucket_;
  std::string source_key_;
  int32_t part_number_ = 0;
  uint64_t range_start_ = 0;
  uint64_t range_end_ = 0;
  bool range_set_ = false;
  Condition if_match_;
  Condition if_none_match_;
  Condition if_modified_since_;
  Condition if_unmodified_since_;
  uint64_t traffic_limit_ = 0;
};

// The "CopyPartResult" document and the source version header.
class UploadPartCopyResult : public YorbObjectResult {
 public:
  UploadPartCopyResult() = default;
  explicit UploadPartCopyResult(const std::string& text);
  UploadPartCopyResult(const IOStreamPtr& body, const HeaderCollection& headers);

  const std::string& LastModified() const { return last_modified_; }
  const std::string& ETag() const { return etag_; }
  const std::string& SourceVersionId() const { return source_version_id_; }

 private:
  void Parse(const std::string& text);
  std::string last_modified_;
  std::string etag_;
  std::string source_version_id_;
};

}  // namespace NimbusCloud::YORB
