#include "object_storage/model/multipart_complete.h"

#include "object_storage/model/multipart_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

CompleteMultipartUploadRequest::CompleteMultipartUploadRequest(const std::string& bucket, const std::string& key)
    : CompleteMultipartUploadRequest(bucket, key, {}, "") {}

CompleteMultipartUploadRequest::CompleteMultipartUploadRequest(const std::string& bucket, const std::string& key,
                                                               const NimbusCloud::YORB::PartList& partList)
    : CompleteMultipartUploadRequest(bucket, key, partList, "") {}

CompleteMultipartUploadRequest::CompleteMultipartUploadRequest(const std::string& bucket, const std::string& key,
                                                               const NimbusCloud::YORB::PartList& partList,
                                                               const std::string& uploadId)
    : YorbObjectRequest(bucket, key), part_list_(partList), upload_id_(uploadId) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

int32_t CompleteMultipartUploadRequest::Validate() const {
  if (int32_t code = YorbObjectRequest::Validate()) return code;
  if (part_list_.empty()) return 101019;
  return 0;
}

void CompleteMultipartUploadRequest::setAcl(CannedAccessControlList acl) {
  meta_.addHeader("x-yorb-object-acl", ToAclName(acl));
}

void CompleteMultipartUploadRequest::setCallback(const std::string& callback, const std::string& callbackVar) {
  meta_.removeHeader("x-yorb-callback");
  meta_.removeHeader("x-yorb-callback-var");
  if (!callback.empty()) meta_.addHeader("x-yorb-callback", callback);
  if (!callbackVar.empty()) meta_.addHeader("x-yorb-callback-var", callbackVar);
}

// In list order, neither sorted nor deduplicated; ETags are escaped so that
// one holding "&" or "<" cannot break the document.
std::string CompleteMultipartUploadRequest::Payload() const {
  std::string body = "<CompleteMultipartUpload>\n";
  for (const ListedPart& part : part_list_) {
    body += "<Part>\n  <PartNumber>";
    body += std::to_string(part.PartNumber());
    body += "</PartNumber>\n  <ETag>";
    body += XmlEscape(part.ETag());
    body += "</ETag>\n</Part>";
  }
  body += "</CompleteMultipartUpload>";
  return body;
}

HeaderCollection CompleteMultipartUploadRequest::ExtraHeaders() const {
  HeaderCollection headers = meta_.toHeaderCollection();
  for (const auto& [k, v] : YorbObjectRequest::ExtraHeaders()) headers.emplace(k, v);
  return headers;
}

ParameterCollection CompleteMultipartUploadRequest::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["uploadId"] = upload_id_;
  if (encoding_type_set_) parameters["encoding-type"] = encoding_type_;
  return parameters;
}

CompleteMultipartUploadResult::CompleteMultipartUploadResult(const std::string& text) { Parse(text); }

CompleteMultipartUploadResult::CompleteMultipartUploadResult(const IOStreamPtr& body, const HeaderCollection& headers)
    : YorbObjectResult(headers) {
  const auto type = headers.find("Content-Type");
  if (type != headers.end() && ToLower(type->second.c_str()) == "application/json") {
    // A callback's answer: handed over unread.
    content_ = body;
    parse_done_ = true;
  } else {
    std::string text;
    if (ReadStreamText(body, text)) Parse(text);
  }
  if (auto it = headers.find("x-yorb-hash-crc64ecma"); it != headers.end())
    crc64_ = std::strtoull(it->second.c_str(), nullptr, 10);
  if (etag_.empty()) {
    if (auto it = headers.find("ETag"); it != headers.end()) etag_ = TrimQuotes(it->second.c_str());
  }
}

void CompleteMultipartUploadResult::Parse(const std::string& text) {
  namespace x = multipart_xml;
  if (text.empty()) {
    parse_done_ = true;
    return;
  }
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return;
  const tinyxml2::XMLElement* root = x::Root(doc, "CompleteMultipartUploadResult");
  if (!root) return;
  x::ReadText(root, "EncodingType", encoding_type_);
  const bool decode = x::DecodesKeys(encoding_type_);
  x::ReadText(root, "Bucket", bucket_);
  x::ReadKey(root, "Location", decode, location_);
  x::ReadKey(root, "Key", decode, key_);
  x::ReadText(root, "ETag", etag_);
  parse_done_ = true;
}

}  // namespace NimbusCloud::YORB
