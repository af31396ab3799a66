#include "object_storage/model/multipart_copy.h"

#include "object_storage/model/multipart_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr uint64_t kMaxCopyPartBytes = 5ull * 1024 * 1024 * 1024;
}  // namespace

UploadPartCopyRequest::UploadPartCopyRequest(const std::string& bucket, const std::string& key)
    : YorbObjectRequest(bucket, key) {}

UploadPartCopyRequest::UploadPartCopyRequest(const std::string& bucket, const std::string& key,
                                             const std::string& srcBucket, const std::string& srcKey)
    : YorbObjectRequest(bucket, key), source_bucket_(srcBucket), source_key_(srcKey) {}

UploadPartCopyRequest::UploadPartCopyRequest(const std::string& bucket, const std::string& key,
                                             const std::string& srcBucket, const std::string& srcKey,
                                             const std::string& uploadId, int32_t partNumber)
    : YorbObjectRequest(bucket, key),
      upload_id_(uploadId),
      source_bucket_(srcBucket),
      source_key_(srcKey),
      part_number_(partNumber) {}

UploadPartCopyRequest::UploadPartCopyRequest(const std::string& bucket, const std::string& key,
                                             const std::string& srcBucket, const std::string& srcKey,
                                             const std::string& uploadId, int32_t partNumber,
                                             const std::string& sourceIfMatchETag,
                                             const std::string& sourceIfNotMatchETag,
                                             const std::string& sourceIfModifiedSince,
                                             const std::string& sourceIfUnModifiedSince)
    : UploadPartCopyRequest(bucket, key, srcBucket, srcKey, uploadId, partNumber) {
  if (!sourceIfMatchETag.empty()) Set(if_match_, sourceIfMatchETag);
  if (!sourceIfNotMatchETag.empty()) Set(if_none_match_, sourceIfNotMatchETag);
  if (!sourceIfModifiedSince.empty()) Set(if_modified_since_, sourceIfModifiedSince);
  if (!sourceIfUnModifiedSince.empty()) Set(if_unmodified_since_, sourceIfUnModifiedSince);
}

int32_t UploadPartCopyRequest::Validate() const {
  if (int32_t code = YorbObjectRequest::Validate()) return code;
  if (!IsValidBucketName(source_bucket_)) return 101001;
  if (!IsValidObjectKey(source_key_)) return 101002;
  if (range_set_ && (range_end_ < range_start_ || range_end_ - range_start_ >= kMaxCopyPartBytes)) return 101020;
  if (part_number_ < 1 || part_number_ > 10000) return 101021;
  return 0;
}

HeaderCollection UploadPartCopyRequest::ExtraHeaders() const {
  HeaderCollection headers = YorbObjectRequest::ExtraHeaders();
  std::string source = "/" + source_bucket_ + "/" + UrlEncode(source_key_);
  if (!VersionId().empty()) source += "?versionId=" + VersionId();
  headers["x-yorb-copy-source"] = source;
  // The end is always written: "bytes=N-" would copy to the source's end.
  if (range_set_)
    headers["x-yorb-copy-source-range"] = "bytes=" + std::to_string(range_start_) + "-" + std::to_string(range_end_);
  if (if_match_.set) headers["x-yorb-copy-source-if-match"] = if_match_.value;
  if (if_none_match_.set) headers["x-yorb-copy-source-if-none-match"] = if_none_match_.value;
  if (if_modified_since_.set) headers["x-yorb-copy-source-if-modified-since"] = if_modified_since_.value;
  if (if_unmodified_since_.set) headers["x-yorb-copy-source-if-unmodified-since"] = if_unmodified_since_.value;
  if (traffic_limit_ != 0) headers["x-yorb-traffic-limit"] = std::to_string(traffic_limit_);
  return headers;
}

ParameterCollection UploadPartCopyRequest::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["partNumber"] = std::to_string(part_number_);
  parameters["uploadId"] = upload_id_;
  return parameters;
}

UploadPartCopyResult::UploadPartCopyResult(const std::string& text) { Parse(text); }

UploadPartCopyResult::UploadPartCopyResult(const IOStreamPtr& body, const HeaderCollection& headers)
    : YorbObjectResult(headers) {
  if (auto it = headers.find("x-yorb-copy-source-version-id"); it != headers.end()) source_version_id_ = it->second;
  std::string text;
  if (ReadStreamText(body, text)) Parse(text);
}

void UploadPartCopyResult::Parse(const std::string& text) {
  namespace x = multipart_xml;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return;
  const tinyxml2::XMLElement* root = x::Root(doc, "CopyPartResult");
  if (!root) return;
  x::ReadText(root, "LastModified", last_modified_);
  if (const char* t = x::ChildText(root, "ETag")) etag_ = TrimQuotes(t);
  parse_done_ = true;
}

}  // namespace NimbusCloud::YORB
