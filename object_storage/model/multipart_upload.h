// Starting, feeding and abandoning a multipart upload: the initiate, part
// and abort requests, and what the initiation answers.
#pragma once

#include <cstdint>
#include <string>

#include "object_storage/model/object_meta_data.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// POST "?uploads": opens an upload for the object the metadata describes.
class InitiateMultipartUploadRequest : public YorbObjectRequest {
 public:
  InitiateMultipartUploadRequest(const std::string& bucket, const std::string& key);
  InitiateMultipartUploadRequest(const std::string& bucket, const std::string& key, const ObjectMetaData& metaData);

  ObjectMetaData& MetaData() { return meta_; }
  const ObjectMetaData& MetaData() const { return meta_; }
  void setCacheControl(const std::string& v) { meta_.addHeader("Cache-Control", v); }
  void setContentDisposition(const std::string& v) { meta_.addHeader("Content-Disposition", v); }
  void setContentEncoding(const std::string& v) { meta_.addHeader("Content-Encoding", v); }
  void setExpires(const std::string& v) { meta_.addHeader("Expires", v); }
  void setTagging(const std::string& v) { meta_.addHeader("x-yorb-tagging", v); }
  void setEncodingType(const std::string& v) {
    encoding_type_ = v;
    encoding_type_set_ = true;
  }
  const std::string& EncodingType() const { return encoding_type_; }
  void setSequential(bool v) { sequential_ = v; }
  bool Sequential() const { return sequential_; }

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  ObjectMetaData meta_;
  std::string encoding_type_;
  bool encoding_type_set_ = false;
  bool sequential_ = false;
};

// PUT "?partNumber=N&uploadId=U" with the part's bytes. A copy of the
// request shares the content stream.
class UploadPartRequest : public YorbObjectRequest {
 public:
  UploadPartRequest(const std::string& bucket, const std::string& key, const IOStreamPtr& content);
  UploadPartRequest(const std::string& bucket, const std::string& key, int32_t partNumber,
                    const std::string& uploadId, const IOStreamPtr& content);

  IOStreamPtr Body() const override { return content_; }
  int32_t Validate() const override;

  void setPartNumber(int32_t v) { part_number_ = v; }
  int32_t PartNumber() const { return part_number_; }
  void setUploadId(const std::string& v) { upload_id_ = v; }
  const std::string& UploadId() const { return upload_id_; }
  void setContent(const IOStreamPtr& v) { content_ = v; }
  const IOStreamPtr& Content() const { return content_; }
  void setContentLength(uint64_t v) {
    content_length_ = v;
    content_length_set_ = true;
  }
  uint64_t ContentLength() const { return content_length_; }
  bool hasContentLength() const { return content_length_set_; }
  void setTrafficLimit(uint64_t v) { traffic_limit_ = v; }
  uint64_t TrafficLimit() const { return traffic_limit_; }
  void setUserAgent(const std::string& v) { user_agent_ = v; }
  const std::string& UserAgent() const { return user_agent_; }
  void setContentMd5(const std::string& v) {
    content_md5_ = v;
    content_md5_set_ = true;
  }
  const std::string& ContentMd5() const { return content_md5_; }

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  int32_t part_number_ = 0;
  std::string upload_id_;
  IOStreamPtr content_;
  uint64_t content_length_ = 0;
  bool content_length_set_ = false;
  uint64_t traffic_limit_ = 0;
  std::string user_agent_;
  std::string content_md5_;
  bool content_md5_set_ = false;
};

// DELETE "?uploadId=U": drops an unfinished upload and its parts.
class AbortMultipartUploadRequest : public YorbObjectRequest {
 public:
  AbortMultipartUploadRequest(const std::string& bucket, const std::string& key, const std::string& uploadId)
      : YorbObjectRequest(bucket, key), upload_id_(uploadId) {}
  void setUploadId(const std::string& v) { upload_id_ = v; }
  const std::string& UploadId() const { return upload_id_; }

 protected:
  ParameterCollection ExtraParameters() const override;

 private:
  std::string upload_id_;
};

// The "InitiateMultipartUploadResult" document.
class InitiateMultipartUploadResult : public YorbResult {
 public:
  InitiateMultipartUploadResult() = default;
  explicit InitiateMultipartUploadResult(const std::string& text);
  explicit InitiateMultipartUploadResult(const IOStreamPtr& body);

  const std::string& Bucket() const { return bucket_; }
  const std::string& Key() const { return key_; }
  const std::string& UploadId() const { return upload_id_; }
  const std::string& EncodingType() const { return encoding_type_; }

 private:
  void Parse(const std::string& text);
  std::string bucket_;
  std::string key_;
  std::string upload_id_;
  std::string encoding_type_;
};

}  // namespace NimbusCloud::YORB
