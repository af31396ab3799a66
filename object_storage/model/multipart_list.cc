#include "object_storage/model/multipart_list.h"

#include "object_storage/crc64.h"
#include "object_storage/model/multipart_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

uint64_t CombinedPartCrc64(const PartList& parts) {
  uint64_t crc = 0;
  for (const ListedPart& part : parts) crc = CRC64::Combine(crc, part.CRC64(), static_cast<uint64_t>(part.Size()));
  return crc;
}

// Built afresh: the base's version id is not part of the request.
ParameterCollection ListPartsRequest::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["uploadId"] = upload_id_;
  if (max_parts_set_) parameters["max-parts"] = std::to_string(max_parts_);
  if (part_number_marker_set_) parameters["part-number-marker"] = std::to_string(part_number_marker_);
  if (encoding_type_set_) parameters["encoding-type"] = encoding_type_;
  return parameters;
}

HeaderCollection ListMultipartUploadsRequest::ExtraHeaders() const {
  HeaderCollection headers;
  if (payer_ == NimbusCloud::YORB::RequestPayer::Requester)
    headers["x-yorb-request-payer"] = ToLower(ToRequestPayerName(payer_));
  return headers;
}

ParameterCollection ListMultipartUploadsRequest::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["uploads"] = "";
  if (delimiter_.set) parameters["delimiter"] = delimiter_.value;
  if (key_marker_.set) parameters["key-marker"] = key_marker_.value;
  if (prefix_.set) parameters["prefix"] = prefix_.value;
  if (upload_id_marker_.set) parameters["upload-id-marker"] = upload_id_marker_.value;
  if (encoding_type_.set) parameters["encoding-type"] = encoding_type_.value;
  if (max_uploads_set_) parameters["max-uploads"] = std::to_string(max_uploads_);
  return parameters;
}

ListPartsResult::ListPartsResult(const std::string& text) { Parse(text); }

ListPartsResult::ListPartsResult(const IOStreamPtr& body) {
  std::string text;
  if (ReadStreamText(body, text)) Parse(text);
}

void ListPartsResult::Parse(const std::string& text) {
  namespace x = multipart_xml;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return;
  // Any well-formed answer counts as read; only a matching root fills fields.
  if (const tinyxml2::XMLElement* root = x::Root(doc, "ListPartsResult")) {
    x::ReadText(root, "EncodingType", encoding_type_);
    const bool decode = x::DecodesKeys(encoding_type_);
    x::ReadText(root, "Bucket", bucket_);
    x::ReadKey(root, "Key", decode, key_);
    x::ReadText(root, "UploadId", upload_id_);
    x::ReadUInt32(root, "PartNumberMarker", part_number_marker_);
    x::ReadUInt32(root, "NextPartNumberMarker", next_part_number_marker_);
    x::ReadUInt32(root, "MaxParts", max_parts_);
    x::ReadBool(root, "IsTruncated", is_truncated_);
    for (const tinyxml2::XMLElement* e = root->FirstChildElement("Part"); e; e = e->NextSiblingElement("Part")) {
      ListedPart part;
      if (const char* t = x::ChildText(e, "PartNumber")) part.setPartNumber(static_cast<int32_t>(std::strtol(t, nullptr, 10)));
      if (const char* t = x::ChildText(e, "Size")) part.setSize(static_cast<int64_t>(std::strtoll(t, nullptr, 10)));
      if (const char* t = x::ChildText(e, "HashCrc64ecma")) part.setCRC64(std::strtoull(t, nullptr, 10));
      if (const char* t = x::ChildText(e, "LastModified")) part.setLastModified(t);
      if (const char* t = x::ChildText(e, "ETag")) part.setETag(TrimQuotes(t));
      part_list_.push_back(std::move(part));
    }
  }
  parse_done_ = true;
}

ListMultipartUploadsResult::ListMultipartUploadsResult(const std::string& text) { Parse(text); }

ListMultipartUploadsResult::ListMultipartUploadsResult(const IOStreamPtr& body) {
  std::string text;
  if (ReadStreamText(body, text)) Parse(text);
}

void ListMultipartUploadsResult::Parse(const std::string& text) {
  namespace x = multipart_xml;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return;
  const tinyxml2::XMLElement* root = x::Root(doc, "ListMultipartUploadsResult");
  if (!root) return;
  x::ReadText(root, "Bucket", bucket_);
  x::ReadText(root, "EncodingType", encoding_type_);
  const bool decode = x::DecodesKeys(encoding_type_);
  x::ReadKey(root, "KeyMarker", decode, key_marker_);
  x::ReadText(root, "UploadIdMarker", upload_id_marker_);
  x::ReadKey(root, "NextKeyMarker", decode, next_key_marker_);
  x::ReadText(root, "NextUploadIdMarker", next_upload_id_marker_);
  x::ReadUInt32(root, "MaxUploads", max_uploads_);
  for (const tinyxml2::XMLElement* e = root->FirstChildElement("CommonPrefixes"); e;
       e = e->NextSiblingElement("CommonPrefixes")) {
    if (const char* t = x::ChildText(e, "Prefix")) common_prefixes_.push_back(decode ? UrlDecode(t) : std::string(t));
  }
  x::ReadBool(root, "IsTruncated", is_truncated_);
  for (const tinyxml2::XMLElement* e = root->FirstChildElement("Upload"); e; e = e->NextSiblingElement("Upload")) {
    ListedUpload upload;
    if (const char* t = x::ChildText(e, "Key")) upload.setKey(decode ? UrlDecode(t) : std::string(t));
    if (const char* t = x::ChildText(e, "UploadId")) upload.setUploadId(t);
    if (const char* t = x::ChildText(e, "Initiated")) upload.setInitiated(t);
    uploads_.push_back(std::move(upload));
  }
  parse_done_ = true;
}

}  // namespace NimbusCloud::YORB
