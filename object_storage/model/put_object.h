// Put requests (by bucket and key, and to a signed URL) and their result.
#pragma once

#include "object_storage/model/object_meta_data.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

class PutObjectRequest : public YorbObjectRequest {
 public:
  PutObjectRequest(const std::string& bucket, const std::string& key, const IOStreamPtr& content);
  PutObjectRequest(const std::string& bucket, const std::string& key, const IOStreamPtr& content,
                   const ObjectMetaData& metaData);

  IOStreamPtr Body() const override { return content_; }
  int32_t Validate() const override;

  ObjectMetaData& MetaData() { return meta_; }
  const ObjectMetaData& MetaData() const { return meta_; }
  void setCacheControl(const std::string& v) { meta_.addHeader("Cache-Control", v); }
  void setContentDisposition(const std::string& v) { meta_.addHeader("Content-Disposition", v); }
  void setContentEncoding(const std::string& v) { meta_.addHeader("Content-Encoding", v); }
  void setContentMd5(const std::string& v) { meta_.addHeader("Content-MD5", v); }
  void setExpires(const std::string& v) { meta_.addHeader("Expires", v); }
  void setTagging(const std::string& v) { meta_.addHeader("x-yorb-tagging", v); }
  void setTrafficLimit(uint64_t v) { meta_.addHeader("x-yorb-traffic-limit", std::to_string(v)); }
  void setCallback(const std::string& callback, const std::string& callbackVar = "");

 protected:
  HeaderCollection ExtraHeaders() const override;

 private:
  IOStreamPtr content_;
  ObjectMetaData meta_;
};

class PutObjectByUrlRequest : public ServiceRequest {
 public:
  PutObjectByUrlRequest(const std::string& url, const IOStreamPtr& content);
  PutObjectByUrlRequest(const std::string& url, const IOStreamPtr& content, const ObjectMetaData& metaData);
  HeaderCollection Headers() const override;
  ParameterCollection Parameters() const override { return {}; }
  IOStreamPtr Body() const override { return content_; }

 private:
  IOStreamPtr content_;
  ObjectMetaData meta_;
};

class PutObjectResult : public YorbObjectResult {
 public:
  PutObjectResult() = default;
  explicit PutObjectResult(const HeaderCollection& headers);
  PutObjectResult(const HeaderCollection& headers, const IOStreamPtr& content);
  const std::string& ETag() const { return etag_; }
  uint64_t CRC64() const { return crc64_; }
  const IOStreamPtr& Content() const { return content_; }

 private:
  std::string etag_;
  uint64_t crc64_ = 0;
  IOStreamPtr content_;
};

}  // namespace NimbusCloud::YORB
