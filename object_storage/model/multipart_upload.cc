#include "object_storage/model/multipart_upload.h"

#include <istream>

#include "object_storage/model/multipart_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
// The largest part the service takes: 5 GiB.
constexpr uint64_t kMaxPartBytes = 5ull * 1024 * 1024 * 1024;
}  // namespace

InitiateMultipartUploadRequest::InitiateMultipartUploadRequest(const std::string& bucket, const std::string& key)
    : YorbObjectRequest(bucket, key) {}

InitiateMultipartUploadRequest::InitiateMultipartUploadRequest(const std::string& bucket, const std::string& key,
                                                               const ObjectMetaData& metaData)
    : YorbObjectRequest(bucket, key), meta_(metaData) {}

HeaderCollection InitiateMultipartUploadRequest::ExtraHeaders() const {
  HeaderCollection headers = meta_.toHeaderCollection();
  if (!headers.count("Content-Type")) headers["Content-Type"] = LookupMimetype(key());
  for (const auto& [k, v] : YorbObjectRequest::ExtraHeaders()) headers.emplace(k, v);
  return headers;
}

// Built afresh: the base's version id is not part of these requests.
ParameterCollection InitiateMultipartUploadRequest::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["uploads"] = "";
  if (encoding_type_set_) parameters["encoding-type"] = encoding_type_;
  if (sequential_) parameters["sequential"] = "";
  return parameters;
}

UploadPartRequest::UploadPartRequest(const std::string& bucket, const std::string& key, const IOStreamPtr& content)
    : UploadPartRequest(bucket, key, 0, "", content) {}

UploadPartRequest::UploadPartRequest(const std::string& bucket, const std::string& key, int32_t partNumber,
                                     const std::string& uploadId, const IOStreamPtr& content)
    : YorbObjectRequest(bucket, key), part_number_(partNumber), upload_id_(uploadId), content_(content) {
  setFlags(Flags() | REQUEST_FLAG_CHECK_CRC64);
}

int32_t UploadPartRequest::Validate() const {
  if (int32_t code = YorbObjectRequest::Validate()) return code;
  if (!content_) return 101016;
  if (content_->bad()) return 101018;
  if (content_->fail()) return 101017;
  if (part_number_ < 1 || part_number_ > 10000) return 101021;
  // A stream that cannot tell its length reads as -1, far above the bound.
  const uint64_t size = content_length_set_
                            ? content_length_
                            : static_cast<uint64_t>(static_cast<int64_t>(GetIOStreamLength(*content_)));
  if (size > kMaxPartBytes) return 101020;
  return 0;
}

HeaderCollection UploadPartRequest::ExtraHeaders() const {
  HeaderCollection headers = YorbObjectRequest::ExtraHeaders();
  // Present and empty, so the default "application/xml" never applies.
  headers["Content-Type"] = "";
  if (content_length_set_) headers["Content-Length"] = std::to_string(content_length_);
  if (traffic_limit_ != 0) headers["x-yorb-traffic-limit"] = std::to_string(traffic_limit_);
  if (!user_agent_.empty()) headers["User-Agent"] = user_agent_;
  if (content_md5_set_) headers["Content-MD5"] = content_md5_;
  return headers;
}

ParameterCollection UploadPartRequest::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["partNumber"] = std::to_string(part_number_);
  parameters["uploadId"] = upload_id_;
  return parameters;
}

ParameterCollection AbortMultipartUploadRequest::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["uploadId"] = upload_id_;
  return parameters;
}

InitiateMultipartUploadResult::InitiateMultipartUploadResult(const std::string& text) { Parse(text); }

InitiateMultipartUploadResult::InitiateMultipartUploadResult(const IOStreamPtr& body) {
  std::string text;
  if (ReadStreamText(body, text)) Parse(text);
}

void InitiateMultipartUploadResult::Parse(const std::string& text) {
  namespace x = multipart_xml;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return;
  const tinyxml2::XMLElement* root = x::Root(doc, "InitiateMultipartUploadResult");
  if (!root) return;
  x::ReadText(root, "EncodingType", encoding_type_);
  x::ReadText(root, "Bucket", bucket_);
  x::ReadKey(root, "Key", x::DecodesKeys(encoding_type_), key_);
  x::ReadText(root, "UploadId", upload_id_);
  parse_done_ = true;
}

}  // namespace NimbusCloud::YORB
