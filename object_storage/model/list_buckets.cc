/*
 * Builds the query of a bucket listing and reads the XML answer into Bucket records. Filters
 * travel only when their flags are set, and the parser marks the result as read once the text is
 * well-formed XML that is not an error document. The listing's owner is read once and copied into
 * each bucket.
 */
#include "object_storage/model/list_buckets.h"

#include "object_storage/model/bucket_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

// Turns on all three flags whatever the values, so an empty prefix or marker is still sent, as an
// empty parameter.
ListBucketsRequest::ListBucketsRequest(const std::string& prefix, const std::string& marker, int32_t maxKeys)
    : prefix_(prefix), prefix_set_(true), marker_(marker), marker_set_(true), max_keys_(maxKeys), max_keys_set_(true) {}

ParameterCollection ListBucketsRequest::ExtraParameters() const {
  ParameterCollection parameters;
  if (prefix_set_) parameters["prefix"] = prefix_;
  if (marker_set_) parameters["marker"] = marker_;
  if (max_keys_set_) parameters["max-keys"] = std::to_string(max_keys_);
  // A tag value means nothing without its key: ("", "x") sends neither parameter, while ("env",
  // "") sends only "tag-key".
  if (tag_set_ && !tag_key_.empty()) {
    parameters["tag-key"] = tag_key_;
    if (!tag_value_.empty()) parameters["tag-value"] = tag_value_;
  }
  if (region_list_) parameters["regionList"] = "";
  return parameters;
}

VELA_YORB_XML_RESULT_READERS(ListBucketsResult)

void ListBucketsResult::Parse(const std::string& text) {
  tinyxml2::XMLDocument doc;
  // Returning here leaves parse_done_ unset, which is how a failed read differs from an empty
  // listing.
  if (!BucketXml::Parse(doc, text) || BucketXml::IsErrorRoot(doc)) return;
  // Any other well-formed answer is read; only the right root fills fields.
  parse_done_ = true;
  const tinyxml2::XMLElement* root = BucketXml::Root(doc, "ListAllMyBucketsResult");
  if (!root) return;
  BucketXml::ReadText(root, "Prefix", prefix_);
  BucketXml::ReadText(root, "Marker", marker_);
  BucketXml::ReadText(root, "NextMarker", next_marker_);
  BucketXml::ReadInt32(root, "MaxKeys", max_keys_);
  BucketXml::ReadFlag(root, "IsTruncated", truncated_);
  const NimbusCloud::YORB::Owner owner = BucketXml::ReadOwner(root);
  const tinyxml2::XMLElement* list = root->FirstChildElement("Buckets");
  // A missing "Buckets" element makes the loop run zero times, leaving the list empty.
  for (const tinyxml2::XMLElement* e = list ? list->FirstChildElement("Bucket") : nullptr; e;
       e = e->NextSiblingElement()) {
    Bucket b;
    BucketXml::ReadText(e, "CreationDate", b.creation_date_);
    BucketXml::ReadText(e, "ExtranetEndpoint", b.extranet_endpoint_);
    BucketXml::ReadText(e, "IntranetEndpoint", b.intranet_endpoint_);
    BucketXml::ReadText(e, "Location", b.location_);
    BucketXml::ReadText(e, "Name", b.name_);
    // Without this text the bucket keeps its default, Standard.
    if (const char* sc = BucketXml::ChildText(e, "StorageClass")) b.storage_class_ = ToStorageClassType(sc);
    b.owner_ = owner;
    buckets_.push_back(std::move(b));
  }
}

}  // namespace NimbusCloud::YORB
