// Completing a multipart upload: the request that names the parts in order,
// and what the service answers (an XML document, or a callback's JSON).
#pragma once

#include <cstdint>
#include <string>

#include "object_storage/model/multipart_list.h"
#include "object_storage/model/object_meta_data.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// POST "?uploadId=U" with the part numbers and ETags, sent with its MD5.
class CompleteMultipartUploadRequest : public YorbObjectRequest {
 public:
  CompleteMultipartUploadRequest(const std::string& bucket, const std::string& key);
  CompleteMultipartUploadRequest(const std::string& bucket, const std::string& key, const PartList& partList);
  CompleteMultipartUploadRequest(const std::string& bucket, const std::string& key, const PartList& partList,
                                 const std::string& uploadId);

  int32_t Validate() const override;

  void setUploadId(const std::string& v) { upload_id_ = v; }
  const std::string& UploadId() const { return upload_id_; }
  void setPartList(const NimbusCloud::YORB::PartList& v) { part_list_ = v; }
  const NimbusCloud::YORB::PartList& PartList() const { return part_list_; }
  void setEncodingType(const std::string& v) {
    encoding_type_ = v;
    encoding_type_set_ = true;
  }
  const std::string& EncodingType() const { return encoding_type_; }
  ObjectMetaData& MetaData() { return meta_; }
  const ObjectMetaData& MetaData() const { return meta_; }
  void setAcl(CannedAccessControlList acl);
  void setCallback(const std::string& callback, const std::string& callbackVar = "");

 protected:
  std::string Payload() const override;
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  NimbusCloud::YORB::PartList part_list_;
  std::string upload_id_;
  std::string encoding_type_;
  bool encoding_type_set_ = false;
  ObjectMetaData meta_;
};

class CompleteMultipartUploadResult : public YorbObjectResult {
 public:
  CompleteMultipartUploadResult() = default;
  explicit CompleteMultipartUploadResult(const std::string& text);
  CompleteMultipartUploadResult(const IOStreamPtr& body, const HeaderCollection& headers);

  const std::string& Location() const { return location_; }
  const std::string& Bucket() const { return bucket_; }
  const std::string& Key() const { return key_; }
  const std::string& ETag() const { return etag_; }
  const std::string& EncodingType() const { return encoding_type_; }
  uint64_t CRC64() const { return crc64_; }
  // The callback's answer ("application/json"), unread; null otherwise.
  const IOStreamPtr& Content() const { return content_; }

 private:
  void Parse(const std::string& text);
  std::string location_;
  std::string bucket_;
  std::string key_;
  std::string etag_;
  std::string encoding_type_;
  uint64_t crc64_ = 0;
  IOStreamPtr content_;
};

}  // namespace NimbusCloud::YORB
