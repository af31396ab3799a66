// The listings of multipart uploads: the parts one upload holds, and the
// unfinished uploads of a bucket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// One stored part as a listing reports it (and as a completion names it).
class ListedPart {
 public:
  ListedPart() = default;
  ListedPart(int32_t partNumber, const std::string& eTag) : part_number_(partNumber), etag_(eTag) {}
  ListedPart(int32_t partNumber, int64_t size, uint64_t crc64, const std::string& eTag)
      : part_number_(partNumber), size_(size), crc64_(crc64), etag_(eTag) {}

  int32_t PartNumber() const { return part_number_; }
  int64_t Size() const { return size_; }
  uint64_t CRC64() const { return crc64_; }
  const std::string& LastModified() const { return last_modified_; }
  const std::string& ETag() const { return etag_; }
  void setPartNumber(int32_t v) { part_number_ = v; }
  void setSize(int64_t v) { size_ = v; }
  void setCRC64(uint64_t v) { crc64_ = v; }
  void setLastModified(const std::string& v) { last_modified_ = v; }
  void setETag(const std::string& v) { etag_ = v; }

 private:
  int32_t part_number_ = 0;
  int64_t size_ = 0;
  uint64_t crc64_ = 0;
  std::string last_modified_;
  std::string etag_;
};
using PartList = std::vector<ListedPart>;

// The CRC-64 of the object that the parts make in list order (each part's
// size and CRC-64 as listed).
uint64_t CombinedPartCrc64(const PartList& parts);

class ListedUpload {
 public:
  const std::string& Key() const { return key_; }
  const std::string& UploadId() const { return upload_id_; }
  const std::string& Initiated() const { return initiated_; }
  void setKey(const std::string& v) { key_ = v; }
  void setUploadId(const std::string& v) { upload_id_ = v; }
  void setInitiated(const std::string& v) { initiated_ = v; }

 private:
  std::string key_;
  std::string upload_id_;
  std::string initiated_;
};
using ListedUploadList = std::vector<ListedUpload>;

// GET "?uploadId=U", paged by max-parts and part-number-marker.
class ListPartsRequest : public YorbObjectRequest {
 public:
  ListPartsRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}
  ListPartsRequest(const std::string& bucket, const std::string& key, const std::string& uploadId)
      : YorbObjectRequest(bucket, key), upload_id_(uploadId) {}

  void setUploadId(const std::string& v) { upload_id_ = v; }
  const std::string& UploadId() const { return upload_id_; }
  // At most 1000 parts a page.
  void setMaxParts(uint32_t v) {
    max_parts_ = v < 1000 ? v : 1000;
    max_parts_set_ = true;
  }
  uint32_t MaxParts() const { return max_parts_; }
  void setPartNumberMarker(uint32_t v) {
    part_number_marker_ = v;
    part_number_marker_set_ = true;
  }
  uint32_t PartNumberMarker() const { return part_number_marker_; }
  void setEncodingType(const std::string& v) {
    encoding_type_ = v;
    encoding_type_set_ = true;
  }
  const std::string& EncodingType() const { return encoding_type_; }

 protected:
  ParameterCollection ExtraParameters() const override;

 private:
  std::string upload_id_;
  uint32_t max_parts_ = 0;
  bool max_parts_set_ = false;
  uint32_t part_number_marker_ = 0;
  bool part_number_marker_set_ = false;
  std::string encoding_type_;
  bool encoding_type_set_ = false;
};

// GET "?uploads" on a bucket, paged by key-marker and upload-id-marker.
class ListMultipartUploadsRequest : public YorbBucketRequest {
 public:
  explicit ListMultipartUploadsRequest(const std::string& bucket) : YorbBucketRequest(bucket) {}

  void setDelimiter(const std::string& v) { Set(delimiter_, v); }
  void setKeyMarker(const std::string& v) { Set(key_marker_, v); }
  void setPrefix(const std::string& v) { Set(prefix_, v); }
  void setUploadIdMarker(const std::string& v) { Set(upload_id_marker_, v); }
  void setEncodingType(const std::string& v) { Set(encoding_type_, v); }
  // At most 1000 uploads a page.
  void setMaxUploads(uint32_t v) {
    max_uploads_ = v < 1000 ? v : 1000;
    max_uploads_set_ = true;
  }
  void setRequestPayer(NimbusCloud::YORB::RequestPayer p) { payer_ = p; }
  NimbusCloud::YORB::RequestPayer RequestPayer() const { return payer_; }
  const std::string& Delimiter() const { return delimiter_.value; }
  const std::string& KeyMarker() const { return key_marker_.value; }
  const std::string& Prefix() const { return prefix_.value; }
  const std::string& UploadIdMarker() const { return upload_id_marker_.value; }
  const std::string& EncodingType() const { return encoding_type_.value; }
  uint32_t MaxUploads() const { return max_uploads_; }

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  struct Field {
    std::string value;
    bool set = false;
  };
  static void Set(Field& f, const std::string& v) {
    f.value = v;
    f.set = true;
  }
  Field delimiter_;
  Field key_marker_;
  Field prefix_;
  Field upload_id_marker_;
  Field encoding_type_;
  uint32_t max_uploads_ = 0;
  bool max_uploads_set_ = false;
  NimbusCloud::YORB::RequestPayer payer_ = NimbusCloud::YORB::RequestPayer::NotSet;
};

// The "ListPartsResult" document.
class ListPartsResult : public YorbResult {
 public:
  ListPartsResult() = default;
  explicit ListPartsResult(const std::string& text);
  explicit ListPartsResult(const IOStreamPtr& body);

  const std::string& UploadId() const { return upload_id_; }
  uint32_t MaxParts() const { return max_parts_; }
  uint32_t PartNumberMarker() const { return part_number_marker_; }
  uint32_t NextPartNumberMarker() const { return next_part_number_marker_; }
  const std::string& EncodingType() const { return encoding_type_; }
  const std::string& Key() const { return key_; }
  const std::string& Bucket() const { return bucket_; }
  bool IsTruncated() const { return is_truncated_; }
  const NimbusCloud::YORB::PartList& PartList() const { return part_list_; }

 private:
  void Parse(const std::string& text);
  std::string upload_id_;
  uint32_t max_parts_ = 0;
  uint32_t part_number_marker_ = 0;
  uint32_t next_part_number_marker_ = 0;
  std::string encoding_type_;
  std::string key_;
  std::string bucket_;
  bool is_truncated_ = false;
  NimbusCloud::YORB::PartList part_list_;
};

// The "ListMultipartUploadsResult" document.
class ListMultipartUploadsResult : public YorbResult {
 public:
  ListMultipartUploadsResult() = default;
  explicit ListMultipartUploadsResult(const std::string& text);
  explicit ListMultipartUploadsResult(const IOStreamPtr& body);

  const std::string& Bucket() const { return bucket_; }
  const std::string& KeyMarker() const { return key_marker_; }
  const std::string& UploadIdMarker() const { return upload_id_marker_; }
  const std::string& EncodingType() const { return encoding_type_; }
  const std::string& NextKeyMarker() const { return next_key_marker_; }
  const std::string& NextUploadIdMarker() const { return next_upload_id_marker_; }
  uint32_t MaxUploads() const { return max_uploads_; }
  bool IsTruncated() const { return is_truncated_; }
  const std::vector<std::string>& CommonPrefixes() const { return common_prefixes_; }
  const ListedUploadList& MultipartUploadList() const { return uploads_; }

 private:
  void Parse(const std::string& text);
  std::string bucket_;
  std::string key_marker_;
  std::string upload_id_marker_;
  std::string encoding_type_;
  std::string next_key_marker_;
  std::string next_upload_id_marker_;
  uint32_t max_uploads_ = 0;
  bool is_truncated_ = false;
  std::vector<std::string> common_prefixes_;
  ListedUploadList uploads_;
};

}  // namespace NimbusCloud::YORB
