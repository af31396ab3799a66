// Server-side copy and append.
#pragma once

#include "object_storage/model/object_meta_data.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

class CopyObjectRequest : public YorbObjectRequest {
 public:
  CopyObjectRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}
  CopyObjectRequest(const std::string& bucket, const std::string& key, const ObjectMetaData& metaData)
      : YorbObjectRequest(bucket, key), meta_(metaData) {}

  void setCopySource(const std::string& srcBucket, const std::string& srcKey) {
    source_bucket_ = srcBucket;
    source_key_ = srcKey;
  }
  void setCopySourceIfMatch(const std::string& v) { meta_.addHeader("x-yorb-copy-source-if-match", v); }
  void setCopySourceIfNoneMatch(const std::string& v) { meta_.addHeader("x-yorb-copy-source-if-none-match", v); }
  void setCopySourceIfUnmodifiedSince(const std::string& v) {
    meta_.addHeader("x-yorb-copy-source-if-unmodified-since", v);
  }
  void setCopySourceIfModifiedSince(const std::string& v) {
    meta_.addHeader("x-yorb-copy-source-if-modified-since", v);
  }
  void setMetadataDirective(MetadataDirective d);
  void setAcl(CannedAccessControlList acl);
  void setTagging(const std::string& v) { meta_.addHeader("x-yorb-tagging", v); }
  void setTaggingDirective(MetadataDirective d);
  void setTrafficLimit(uint64_t v) { meta_.addHeader("x-yorb-traffic-limit", std::to_string(v)); }

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override { return {}; }

 private:
  std::string source_bucket_;
  std::string source_key_;
  ObjectMetaData meta_;
};

class CopyObjectResult : public YorbObjectResult {
 public:
  CopyObjectResult() = default;
  explicit CopyObjectResult(const std::string& text);
  explicit CopyObjectResult(const IOStreamPtr& body);
  CopyObjectResult(const HeaderCollection& headers, const IOStreamPtr& body);
  const std::string& ETag() const { return etag_; }
  const std::string& LastModified() const { return last_modified_; }
  const std::string& CopySourceVersionId() const { return source_version_id_; }

 private:
  void Parse(const std::string& text);
  std::string etag_;
  std::string last_modified_;
  std::string source_version_id_;
};

// Appends the content at `position` of an appendable object ("append" and
// "position" query keys, the object's headers from the metadata).
class AppendObjectRequest : public YorbObjectRequest {
 public:
  AppendObjectRequest(const std::string& bucket, const std::string& key, const IOStreamPtr& content);
  AppendObjectRequest(const std::string& bucket, const std::string& key, const IOStreamPtr& content,
                      const ObjectMetaData& metaData);
  void setPosition(uint64_t position) { position_ = position; }
  uint64_t Position() const { return position_; }
  void setTrafficLimit(uint64_t v) { meta_.addHeader("x-yorb-traffic-limit", std::to_string(v)); }
  ObjectMetaData& MetaData() { return meta_; }
  IOStreamPtr Body() const override { return content_; }
  int32_t Validate() const override;

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  uint64_t position_ = 0;
  IOStreamPtr content_;
  ObjectMetaData meta_;
};

class AppendObjectResult : public YorbObjectResult {
 public:
  AppendObjectResult() = default;
  explicit AppendObjectResult(const HeaderCollection& headers);
  uint64_t NextAppendPosition() const { return next_position_; }
  uint64_t CRC64() const { return crc64_; }

 private:
  uint64_t next_position_ = 0;
  uint64_t crc64_ = 0;
};

}  // namespace NimbusCloud::YORB
