#include "object_storage/model/copy_object.h"

#include <tinyxml2.h>

#include <cstdlib>
#include <cstring>
#include <istream>

#include "object_storage/model/bucket_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

void CopyObjectRequest::setMetadataDirective(MetadataDirective d) {
  meta_.addHeader("x-yorb-metadata-directive", ToMetadataDirectiveName(d));
}
void CopyObjectRequest::setAcl(CannedAccessControlList acl) { meta_.addHeader("x-yorb-object-acl", ToAclName(acl)); }
void CopyObjectRequest::setTaggingDirective(MetadataDirective d) {
  meta_.addHeader("x-yorb-tagging-directive", ToMetadataDirectiveName(d));
}

HeaderCollection CopyObjectRequest::ExtraHeaders() const {
  HeaderCollection headers = meta_.toHeaderCollection();
  if (!headers.count("Content-Type")) headers["Content-Type"] = LookupMimetype(key());
  std::string source = "/" + source_bucket_ + "/" + UrlEncode(source_key_);
  if (!VersionId().empty()) source += "?versionId=" + VersionId();
  headers["x-yorb-copy-source"] = source;
  for (const auto& [k, v] : YorbObjectRequest::ExtraHeaders()) headers.emplace(k, v);
  return headers;
}

VELA_YORB_XML_RESULT_READERS(CopyObjectResult)
CopyObjectResult::CopyObjectResult(const HeaderCollection& headers, const IOStreamPtr& body)
    : YorbObjectResult(headers) {
  if (auto it = headers.find("x-yorb-copy-source-version-id"); it != headers.end()) source_version_id_ = it->second;
  std::string text;
  if (ReadStreamText(body, text)) Parse(text);
}

void CopyObjectResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return;
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root || std::strncmp(root->Name(), "CopyObjectResult", 16) != 0) return;
  if (const auto* e = root->FirstChildElement("LastModified"); e && e->GetText()) last_modified_ = e->GetText();
  if (const auto* e = root->FirstChildElement("ETag"); e && e->GetText()) etag_ = TrimQuotes(e->GetText());
  parse_done_ = true;
}

AppendObjectRequest::AppendObjectRequest(const std::string& bucket, const std::string& key,
                                         const IOStreamPtr& content)
    : YorbObjectRequest(bucket, key), content_(content) {}

AppendObjectRequest::AppendObjectRequest(const std::string& bucket, const std::string& key,
                                         const IOStreamPtr& content, const ObjectMetaData& metaData)
    : YorbObjectRequest(bucket, key), content_(content), meta_(metaData) {}

int32_t AppendObjectRequest::Validate() const {
  if (int32_t code = YorbObjectRequest::Validate()) return code;
  if (!content_) return 101016;
  if (content_->bad()) return 101018;
  if (content_->fail()) return 101017;
  return 0;
}

HeaderCollection AppendObjectRequest::ExtraHeaders() const {
  HeaderCollection headers = meta_.toHeaderCollection();
  if (!headers.count("Content-Type")) headers["Content-Type"] = LookupMimetype(key());
  for (const auto& [k, v] : YorbObjectRequest::ExtraHeaders()) headers.emplace(k, v);
  return headers;
}

ParameterCollection AppendObjectRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["append"] = "";
  parameters["position"] = std::to_string(position_);
  return parameters;
}

AppendObjectResult::AppendObjectResult(const HeaderCollection& headers) : YorbObjectResult(headers) {
  if (auto it = headers.find("x-yorb-next-append-position"); it != headers.end()) {
    next_position_ = std::strtoull(it->second.c_str(), nullptr, 10);
    parse_done_ = true;
  }
  if (auto it = headers.find("x-yorb-hash-crc64ecma"); it != headers.end())
    crc64_ = std::strtoull(it->second.c_str(), nullptr, 10);
}

}  // namespace NimbusCloud::YORB
