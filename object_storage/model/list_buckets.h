// The account's bucket listing: its request (filters and paging as query
// keys), the `Bucket` and `Owner` records, and the result read from
// "ListAllMyBucketsResult".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object_storage/model/outcome.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// Also used for listed objects, versions and delete markers, under the alias ObjectOwner, so a
// change here reaches those records too.
class Owner {
 public:
  Owner() = default;
  Owner(const std::string& id, const std::string& displayName) : id_(id), display_name_(displayName) {}
  const std::string& Id() const { return id_; }
  const std::string& DisplayName() const { return display_name_; }
  void setId(const std::string& v) { id_ = v; }
  void setDisplayName(const std::string& v) { display_name_ = v; }

 private:
  std::string id_;
  std::string display_name_;
};

// Read-only to callers: there are no setters, and ListBucketsResult fills the private fields as a
// friend. A default-built bucket has empty strings and storage class Standard.
class Bucket {
 public:
  Bucket() = default;
  const std::string& Location() const { return location_; }
  const std::string& Name() const { return name_; }
  const std::string& CreationDate() const { return creation_date_; }
  const std::string& IntranetEndpoint() const { return intranet_endpoint_; }
  const std::string& ExtranetEndpoint() const { return extranet_endpoint_; }
  // The return type is written in full because the method has the enum's name and hides it inside
  // this class. Owner() below needs the same.
  NimbusCloud::YORB::StorageClass StorageClass() const { return storage_class_; }
  const NimbusCloud::YORB::Owner& Owner() const { return owner_; }

 private:
  friend class ListBucketsResult;
  std::string location_;
  std::string name_;
  std::string creation_date_;
  std::string intranet_endpoint_;
  std::string extranet_endpoint_;
  NimbusCloud::YORB::StorageClass storage_class_ = NimbusCloud::YORB::StorageClass::Standard;
  NimbusCloud::YORB::Owner owner_;
};
using BucketList = std::vector<Bucket>;

// Sent to the service root: it names no bucket, and every request is valid.
class ListBucketsRequest : public YorbRequest {
 public:
  ListBucketsRequest() = default;
  ListBucketsRequest(const std::string& prefix, const std::string& marker, int32_t maxKeys);
  // The flag separates a prefix set to "" from one never set; the first is sent as an empty
  // parameter, the second is left out. Marker and max keys follow the same rule.
  void setPrefix(const std::string& v) {
    prefix_ = v;
    prefix_set_ = true;
  }
  void setMarker(const std::string& v) {
    marker_ = v;
    marker_set_ = true;
  }
  void setMaxKeys(int32_t v) {
    max_keys_ = v;
    max_keys_set_ = true;
  }
  // Sets the flag even for an empty key; ExtraParameters() tests the key again and then sends no
  // tag.
  void setTag(const std::string& key, const std::string& value) {
    tag_key_ = key;
    tag_value_ = value;
    tag_set_ = true;
  }
  // A plain switch: false leaves the parameter out rather than sending a negative value.
  void setRegionList(bool wanted) { region_list_ = wanted; }

 protected:
  ParameterCollection ExtraParameters() const override;

 private:
  std::string prefix_;
  bool prefix_set_ = false;
  std::string marker_;
  bool marker_set_ = false;
  // Zero is only a placeholder until max_keys_set_ is true; a caller who sets 0 does send "0".
  int32_t max_keys_ = 0;
  bool max_keys_set_ = false;
  std::string tag_key_;
  std::string tag_value_;
  bool tag_set_ = false;
  bool region_list_ = false;
};

// Filled during construction. If the text can't be read, the getters return defaults: empty
// strings, 0, false and no buckets.
class ListBucketsResult : public YorbResult {
 public:
  ListBucketsResult() = default;
  explicit ListBucketsResult(const std::string& text);
  explicit ListBucketsResult(const IOStreamPtr& body);
  const std::string& Prefix() const { return prefix_; }
  const std::string& Marker() const { return marker_; }
  // While IsTruncated() is true, a caller passes this to setMarker on the next request to continue
  // the listing.
  const std::string& NextMarker() const { return next_marker_; }
  bool IsTruncated() const { return truncated_; }
  int32_t MaxKeys() const { return max_keys_; }
  // Qualified for the same reason as in Bucket: the method name hides the alias BucketList.
  const NimbusCloud::YORB::BucketList& BucketList() const { return buckets_; }

 private:
  // Appends to buckets_ without clearing it, so it relies on running once, on a freshly built
  // object.
  void Parse(const std::string& text);
  std::string prefix_;
  std::string marker_;
  std::string next_marker_;
  bool truncated_ = false;
  int32_t max_keys_ = 0;
  NimbusCloud::YORB::BucketList buckets_;
};

using ListBucketsOutcome = Outcome<YorbError, ListBucketsResult>;
using CreateBucketOutcome = Outcome<YorbError, Bucket>;

}  // namespace NimbusCloud::YORB
