/*
 * Writes tags as an XML body or as header text, and reads tag and QoS answers back from XML. A set
 * request checks its tags in Validate() and renders them in Payload(), while the three tagging
 * requests share the "tagging" parameter. Results built from a body, whether text or stream, end
 * in operator=(const std::string&), which sets parse_done_ once the root element is accepted.
 * Check ParseDone() to tell an empty answer from one that was refused.
 */
#include "object_storage/model/tagging_object.h"

#include <tinyxml2.h>

#include <cstdlib>
#include <cstring>

#include "object_storage/model/bucket_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

std::string Tagging::toQueryParameters() const {
  std::string out;
  for (const Tag& tag : tags_) {
    // After the first pair out is never empty, because "=" is added even for an empty key, so the
    // separator goes between pairs only.
    if (!out.empty()) out += "&";
    out += UrlEncode(tag.Key()) + "=" + UrlEncode(tag.Value());
  }
  return out;
}

std::string Tagging::toXml() const {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tagging>\n<TagSet>\n";
  for (const Tag& tag : tags_) {
    s += "<Tag>\n<Key>" + XmlEscape(tag.Key()) + "</Key>\n<Value>" + XmlEscape(tag.Value()) + "</Value>\n</Tag>\n";
  }
  s += "</TagSet>\n</Tagging>\n";
  return s;
}

int32_t Tagging::Validate() const {
  // The count is checked before the texts, and the key before the value of each tag, so the first
  // failure decides the code. Ten tags pass, eleven give 101065.
  if (tags_.size() > 10) return 101065;
  for (const Tag& tag : tags_) {
    if (!IsValidTagKey(tag.Key())) return 101066;
    if (!IsValidTagValue(tag.Value())) return 101067;
  }
  return 0;
}

bool ReadTagSet(const std::string& text, TagSet& tags) {
  tinyxml2::XMLDocument doc;
  // Longer root names such as "TaggingResult" are accepted too. The document owns its nodes, so
  // doc has to outlive root and everything reached from it.
  const tinyxml2::XMLElement* root = BucketXml::AcceptedRoot(doc, text, "Tagging");
  if (!root) return false;
  const tinyxml2::XMLElement* set = root->FirstChildElement("TagSet");
  // A root without a TagSet yields no tags and still counts as read. Children with other names are
  // skipped.
  for (const tinyxml2::XMLElement* e = set ? set->FirstChildElement("Tag") : nullptr; e;
       e = e->NextSiblingElement("Tag")) {
    const char* key = BucketXml::ChildText(e, "Key");
    const char* value = BucketXml::ChildText(e, "Value");
    // ChildText may give null, which must not reach std::string; a tag without children becomes a
    // pair of empty strings.
    tags.emplace_back(key ? key : "", value ? value : "");
  }
  return true;
}

SetObjectTaggingRequest::SetObjectTaggingRequest(const std::string& bucket, const std::string& key)
    : YorbObjectRequest(bucket, key) {
  // ORed in, so that flags already set by a base constructor survive.
  setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
}

SetObjectTaggingRequest::SetObjectTaggingRequest(const std::string& bucket, const std::string& key,
                                                 const NimbusCloud::YORB::Tagging& tagging)
    : SetObjectTaggingRequest(bucket, key) {
  // Assigned in the body because a delegating constructor can have no member initializers;
  // delegating is what sets the MD5 flag here as well.
  tagging_ = tagging;
}

int32_t SetObjectTaggingRequest::Validate() const {
  if (int32_t code = YorbObjectRequest::Validate()) return code;
  return tagging_.Validate();
}

// Never empty, as toXml() writes the frame even without tags, so Body() gives a stream for an
// empty set too.
std::string SetObjectTaggingRequest::Payload() const { return tagging_.toXml(); }

ParameterCollection SetObjectTaggingRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["tagging"] = "";
  return parameters;
}

ParameterCollection GetObjectTaggingRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["tagging"] = "";
  return parameters;
}

ParameterCollection DeleteObjectTaggingRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["tagging"] = "";
  return parameters;
}

GetObjectTaggingResult::GetObjectTaggingResult(const std::string& text) { *this = text; }
GetObjectTaggingResult::GetObjectTaggingResult(const IOStreamPtr& body) { Read(body); }
GetObjectTaggingResult::GetObjectTaggingResult(const HeaderCollection& headers, const IOStreamPtr& body)
    : YorbObjectResult(headers) {
  Read(body);
}

void GetObjectTaggingResult::Read(const IOStreamPtr& body) {
  std::string text;
  // A body over the size limit is not parsed at all. A null body reads as empty text, which the
  // parser then refuses.
  if (ReadStreamText(body, text)) *this = text;
}

GetObjectTaggingResult& GetObjectTaggingResult::operator=(const std::string& text) {
  if (ReadTagSet(text, tags_)) parse_done_ = true;
  return *this;
}

GetUserQosInfoResult::GetUserQosInfoResult(const std::string& text) { *this = text; }
GetUserQosInfoResult::GetUserQosInfoResult(const IOStreamPtr& body) {
  std::string text;
  if (ReadStreamText(body, text)) *this = text;
}

GetUserQosInfoResult& GetUserQosInfoResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const tinyxml2::XMLElement* root = BucketXml::AcceptedRoot(doc, text, "QoSConfiguration");
  if (!root) return *this;
  if (const char* t = BucketXml::ChildText(root, "Region")) region_ = t;
  // A missing element, or one without text, leaves the field at -1; "12abc" gives 12 and text
  // without digits gives 0.
  BucketXml::ReadInt64(root, "TotalUploadBandwidth", total_upload_bw_);
  BucketXml::ReadInt64(root, "IntranetUploadBandwidth", intranet_upload_bw_);
  BucketXml::ReadInt64(root, "ExtranetUploadBandwidth", extranet_upload_bw_);
  BucketXml::ReadInt64(root, "TotalDownloadBandwidth", total_download_bw_);
  BucketXml::ReadInt64(root, "IntranetDownloadBandwidth", intranet_download_bw_);
  BucketXml::ReadInt64(root, "ExtranetDownloadBandwidth", extranet_download_bw_);
  BucketXml::ReadInt64(root, "TotalQps", total_qps_);
  BucketXml::ReadInt64(root, "IntranetQps", intranet_qps_);
  BucketXml::ReadInt64(root, "ExtranetQps", extranet_qps_);
  // The accepted root is enough: this is set even when none of the limits was present.
  parse_done_ = true;
  return *this;
}

}  // namespace NimbusCloud::YORB
