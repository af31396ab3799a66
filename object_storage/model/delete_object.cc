#include "object_storage/model/delete_object.h"

#include <tinyxml2.h>

#include <cstring>
#include <istream>

#include "object_storage/model/bucket_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
// Walks the "Deleted" entries of a "DeleteResult" answer; false when the text is no XML.
template <typename Visit>
bool ReadDeleteResult(const std::string& text, Visit visit) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root || std::strncmp(root->Name(), "DeleteResult", 12) != 0) return true;
  bool decode = false;
  if (const char* enc = BucketXml::ChildText(root, "EncodingType")) decode = BucketXml::DecodesKeys(enc);
  for (const tinyxml2::XMLElement* e = root->FirstChildElement("Deleted"); e; e = e->NextSiblingElement("Deleted"))
    visit(e, decode);
  return true;
}
}  // namespace

DeleteObjectResult::DeleteObjectResult(const HeaderCollection& headers) : YorbObjectResult(headers) {
  delete_marker_ = headers.count("x-yorb-delete-marker") != 0;
}

MultiDeleteRequestBase::MultiDeleteRequestBase(const std::string& bucket) : YorbBucketRequest(bucket) {
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

std::string MultiDeleteRequestBase::BuildPayload(const ObjectVersionList& objects, bool withVersions) const {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete>\n  <Quiet>";
  s += quiet_ ? "true" : "false";
  s += "</Quiet>\n";
  for (const auto& o : objects) {
    s += "  <Object>\n    <Key>" + XmlEscape(o.Key()) + "</Key>\n";
    if (withVersions && !o.VersionId().empty()) s += "    <VersionId>" + o.VersionId() + "</VersionId>\n";
    s += "  </Object>\n";
  }
  s += "</Delete>\n";
  return s;
}

HeaderCollection MultiDeleteRequestBase::ExtraHeaders() const {
  HeaderCollection headers;
  if (payer_ == NimbusCloud::YORB::RequestPayer::Requester)
    headers["x-yorb-request-payer"] = ToLower(ToRequestPayerName(payer_));
  return headers;
}

ParameterCollection MultiDeleteRequestBase::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["delete"] = "";
  if (!encoding_type_.empty()) parameters["encoding-type"] = encoding_type_;
  return parameters;
}

std::string DeleteObjectsRequest::Payload() const {
  ObjectVersionList objects;
  for (const auto& k : keys_) objects.emplace_back(k);
  return BuildPayload(objects, false);
}

std::string DeleteObjectVersionsRequest::Payload() const { return BuildPayload(objects_, true); }

VELA_YORB_XML_RESULT_READERS(DeleteObjectsResult)

void DeleteObjectsResult::Parse(const std::string& text) {
  if (text.empty()) {
    quiet_ = true;
    parse_done_ = true;
    return;
  }
  parse_done_ = ReadDeleteResult(text, [this](const tinyxml2::XMLElement* e, bool decode) {
    if (const char* key = BucketXml::ChildText(e, "Key")) keys_.push_back(decode ? UrlDecode(key) : std::string(key));
  });
}

VELA_YORB_XML_RESULT_READERS(DeleteObjectVersionsResult)

void DeleteObjectVersionsResult::Parse(const std::string& text) {
  if (text.empty()) {
    quiet_ = true;
    parse_done_ = true;
    return;
  }
  parse_done_ = ReadDeleteResult(text, [this](const tinyxml2::XMLElement* e, bool decode) {
    DeletedEntry entry;
    if (const char* key = BucketXml::ChildText(e, "Key")) entry.key = decode ? UrlDecode(key) : std::string(key);
    if (const char* v = BucketXml::ChildText(e, "VersionId")) entry.version_id = v;
    if (const char* v = BucketXml::ChildText(e, "DeleteMarker")) entry.delete_marker = std::strncmp(v, "true", 4) == 0;
    if (const char* v = BucketXml::ChildText(e, "DeleteMarkerVersionId")) entry.marker_version_id = v;
    entries_.push_back(entry);
  });
}

}  // namespace NimbusCloud::YORB
