// Listings of a bucket's contents: by marker, by continuation token, and its
// object versions with delete markers. Keys, prefixes and markers are
// percent-decoded when the answer's encoding type is url.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object_storage/model/list_buckets.h"
#include "object_storage/model/outcome.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// The filters every bucket listing takes, each sent only when set.
class BucketListingRequest : public YorbBucketRequest {
 public:
  // Each setter records that it was called, so setDelimiter("") sends an empty delimiter while no
  // call sends none. The setters below keep the same pairing; assigning a value without its flag
  // would leave it unsent.
  void setDelimiter(const std::string& v) {
    delimiter_ = v;
    delimiter_set_ = true;
  }
  void setMaxKeys(int32_t v) {
    max_keys_ = v;
    max_keys_set_ = true;
  }
  void setPrefix(const std::string& v) {
    prefix_ = v;
    prefix_set_ = true;
  }
  // Asks for an encoding but does not control decoding: the result decodes by the encoding type
  // named in the answer.
  void setEncodingType(const std::string& v) {
    encoding_type_ = v;
    encoding_type_set_ = true;
  }
  const std::string& Delimiter() const { return delimiter_; }
  // Returns 0 both when nothing was set and when 0 was set; the flag that tells them apart is not
  // exposed.
  int32_t MaxKeys() const { return max_keys_; }
  const std::string& Prefix() const { return prefix_; }
  const std::string& EncodingType() const { return encoding_type_; }

 protected:
  // Protected, so the class serves only as a base; a concrete listing supplies its own paging
  // parameters.
  explicit BucketListingRequest(const std::string& bucket) : YorbBucketRequest(bucket) {}
  // Adds the filters that were set to `p`.
  void AddFilters(ParameterCollection& p) const;

 private:
  std::string delimiter_;
  // Private, like the other flags, so subclasses reach the filters only through the setters and
  // AddFilters().
  bool delimiter_set_ = false;
  int32_t max_keys_ = 0;
  bool max_keys_set_ = false;
  std::string prefix_;
  bool prefix_set_ = false;
  std::string encoding_type_;
  bool encoding_type_set_ = false;
};

// Pages by marker: the caller repeats the request with the previous answer's NextMarker() while
// that answer is truncated.
class ListObjectsRequest : public BucketListingRequest {
 public:
  explicit ListObjectsRequest(const std::string& bucket) : BucketListingRequest(bucket) {}
  void setMarker(const std::string& v) {
    marker_ = v;
    marker_set_ = true;
  }
  // Takes effect only for Requester; BucketOwner and NotSet send no header.
  void setRequestPayer(NimbusCloud::YORB::RequestPayer p) { payer_ = p; }
  const std::string& Marker() const { return marker_; }
  // The return type is spelled out because this method's name hides the RequestPayer enum within
  // the class.
  NimbusCloud::YORB::RequestPayer RequestPayer() const { return payer_; }

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  std::string marker_;
  bool marker_set_ = false;
  NimbusCloud::YORB::RequestPayer payer_ = NimbusCloud::YORB::RequestPayer::NotSet;
};

// The token-paged listing: "list-type=2" always, the rest only when set.
class ListObjectsV2Request : public BucketListingRequest {
 public:
  explicit ListObjectsV2Request(const std::string& bucket) : BucketListingRequest(bucket) {}
  // Names a key to begin after, unlike the continuation token, which comes from an earlier answer.
  // Nothing here stops a caller from setting both; each is then sent.
  void setStartAfter(const std::string& v) {
    start_after_ = v;
    start_after_set_ = true;
  }
  // Expects the previous answer's NextContinuationToken(), passed on as received.
  void setContinuationToken(const std::string& v) {
    continuation_token_ = v;
    continuation_token_set_ = true;
  }
  void setFetchOwner(bool v) {
    fetch_owner_ = v;
    fetch_owner_set_ = true;
  }
  void setRequestPayer(NimbusCloud::YORB::RequestPayer p) { payer_ = p; }
  const std::string& ContinuationToken() const { return continuation_token_; }

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  std::string start_after_;
  bool start_after_set_ = false;
  std::string continuation_token_;
  bool continuation_token_set_ = false;
  bool fetch_owner_ = false;
  // Makes fetch_owner_ a three-way choice; without it, an explicit false could not be told from a
  // value never given.
  bool fetch_owner_set_ = false;
  NimbusCloud::YORB::RequestPayer payer_ = NimbusCloud::YORB::RequestPayer::NotSet;
};

// Pages by a pair of markers, since one key can have several versions and a key alone may not mark
// the place. It has no payer setting, so unlike the other two listings it does not override
// ExtraHeaders().
class ListObjectVersionsRequest : public BucketListingRequest {
 public:
  explicit ListObjectVersionsRequest(const std::string& bucket) : BucketListingRequest(bucket) {}
  void setKeyMarker(const std::string& v) {
    key_marker_ = v;
    key_marker_set_ = true;
  }
  // Independent of setKeyMarker: each marker is sent if its own setter was called, and nothing
  // checks that they were set together.
  void setVersionIdMarker(const std::string& v) {
    version_id_marker_ = v;
    version_id_marker_set_ = true;
  }

 protected:
  ParameterCollection ExtraParameters() const override;

 private:
  std::string key_marker_;
  bool key_marker_set_ = false;
  std::string version_id_marker_;
  bool version_id_marker_set_ = false;
};

// Listed entries carry the same owner record as listed buckets.
using ObjectOwner = Owner;

// One "Contents" entry of a listing. There are no setters; ListingReader fills the fields, and
// callers see the finished record through const accessors.
class ListedObject {
 public:
  const std::string& Key() const { return key_; }
  const std::string& ETag() const { return etag_; }
  int64_t Size() const { return size_; }
  const std::string& LastModified() const { return last_modified_; }
  // Kept as the answer's text, not converted to the enum as Bucket does, so a class name the enum
  // lacks is still preserved.
  const std::string& StorageClass() const { return storage_class_; }
  const std::string& Type() const { return type_; }
  // Uses the alias ObjectOwner because a method called Owner hides the class of that name here.
  const ObjectOwner& Owner() const { return owner_; }
  const std::string& RestoreInfo() const { return restore_info_; }

 private:
  // Refers to the ListingReader of this namespace. Moving that class into an unnamed namespace
  // would make it a different class and cut off its access.
  friend class ListingReader;
  std::string key_;
  std::string etag_;
  int64_t size_ = 0;
  std::string last_modified_;
  std::string storage_class_;
  std::string type_;
  ObjectOwner owner_;
  std::string restore_info_;
};

// One version of an object. The same key may fill several records that differ in version id, so
// the key alone does not identify an entry.
class ListedObjectVersion {
 public:
  const std::string& Key() const { return key_; }
  const std::string& VersionId() const { return version_id_; }
  const std::string& ETag() const { return etag_; }
  const std::string& LastModified() const { return last_modified_; }
  const std::string& StorageClass() const { return storage_class_; }
  const std::string& Type() const { return type_; }
  int64_t Size() const { return size_; }
  bool IsLatest() const { return is_latest_; }
  const ObjectOwner& Owner() const { return owner_; }

 private:
  friend class ListingReader;
  std::string key_;
  std::string version_id_;
  std::string etag_;
  std::string last_modified_;
  std::string storage_class_;
  std::string type_;
  int64_t size_ = 0;
  bool is_latest_ = false;
  ObjectOwner owner_;
};

// Records a deletion rather than stored content, so it has no ETag, size, type or storage class.
// Its version id is what tells apart several markers on one key.
class ListedDeleteMarker {
 public:
  const std::string& Key() const { return key_; }
  const std::string& VersionId() const { return version_id_; }
  const std::string& LastModified() const { return last_modified_; }
  bool IsLatest() const { return is_latest_; }
  const ObjectOwner& Owner() const { return owner_; }

 private:
  friend class ListingReader;
  std::string key_;
  std::string version_id_;
  std::string last_modified_;
  bool is_latest_ = false;
  ObjectOwner owner_;
};

using CommonPrefixeList = std::vector<std::string>;
using ObjectSummaryList = std::vector<ListedObject>;
using ObjectVersionSummaryList = std::vector<ListedObjectVersion>;
using DeleteMarkerSummaryList = std::vector<ListedDeleteMarker>;

// What every listing answer has: the bucket, the filters it applied, the
// truncation and the common prefixes.
class BucketListingResult : public YorbResult {
 public:
  const std::string& Name() const { return name_; }
  // Holds the prefix reported by the answer, after decoding, and not the one set on the request
  // object.
  const std::string& Prefix() const { return prefix_; }
  const std::string& Delimiter() const { return delimiter_; }
  const std::string& EncodingType() const { return encoding_type_; }
  bool IsTruncated() const { return truncated_; }
  int32_t MaxKeys() const { return max_keys_; }
  const CommonPrefixeList& CommonPrefixes() const { return common_prefixes_; }

 protected:
  // Protected, since a bare common part is of no use alone; Read() fills it through a reference to
  // the derived result.
  BucketListingResult() = default;

 private:
  friend class ListingReader;
  std::string name_;
  std::string prefix_;
  std::string delimiter_;
  // Stored as received. It also decides whether the keys, prefixes and markers of this same answer
  // were decoded.
  std::string encoding_type_;
  // False by default, so a result that could not be read looks like a complete, empty listing to a
  // caller who checks nothing else.
  bool truncated_ = false;
  int32_t max_keys_ = 0;
  CommonPrefixeList common_prefixes_;
};

class ListObjectsResult : public BucketListingResult {
 public:
  ListObjectsResult() = default;
  explicit ListObjectsResult(const std::string& text);
  explicit ListObjectsResult(const IOStreamPtr& body);
  const std::string& Marker() const { return marker_; }
  // Already decoded if the answer was url-encoded, so it can be passed to setMarker without
  // further work.
  const std::string& NextMarker() const { return next_marker_; }
  const ObjectSummaryList& ObjectSummarys() const { return objects_; }

 private:
  // Friendship is not inherited: the declaration in the base opens only the base's fields, so each
  // derived result repeats it for its own.
  friend class ListingReader;
  // Fills this object through ListingReader::ReadV1, which appends to the lists without clearing
  // them; it relies on running on a new object.
  void Parse(const std::string& text);
  std::string marker_;
  std::string next_marker_;
  ObjectSummaryList objects_;
};

// Holds the same object records as ListObjectsResult but pages by token, so it has no marker
// fields.
class ListObjectsV2Result : public BucketListingResult {
 public:
  ListObjectsV2Result() = default;
  explicit ListObjectsV2Result(const std::string& text);
  explicit ListObjectsV2Result(const IOStreamPtr& body);
  const std::string& StartAfter() const { return start_after_; }
  const std::string& ContinuationToken() const { return continuation_token_; }
  // Opaque and never decoded; give it to setContinuationToken as it is to fetch the next page.
  const std::string& NextContinuationToken() const { return next_continuation_token_; }
  // The count stated by the answer, not computed from ObjectSummarys(), so the two are not forced
  // to agree.
  int32_t KeyCount() const { return key_count_; }
  const ObjectSummaryList& ObjectSummarys() const { return objects_; }

 private:
  friend class ListingReader;
  void Parse(const std::string& text);
  std::string start_after_;
  std::string continuation_token_;
  std::string next_continuation_token_;
  int32_t key_count_ = 0;
  ObjectSummaryList objects_;
};

// Splits the answer into versions and delete markers. A caller who needs the full history of a key
// must look in both lists, as their original interleaving is not kept.
class ListObjectVersionsResult : public BucketListingResult {
 public:
  ListObjectVersionsResult() = default;
  explicit ListObjectVersionsResult(const std::string& text);
  explicit ListObjectVersionsResult(const IOStreamPtr& body);
  const std::string& KeyMarker() const { return key_marker_; }
  const std::string& NextKeyMarker() const { return next_key_marker_; }
  const std::string& VersionIdMarker() const { return version_id_marker_; }
  // Belongs with NextKeyMarker(): pass both to the next request, or the listing may not resume at
  // the right version of that key.
  const std::string& NextVersionIdMarker() const { return next_version_id_marker_; }
  const ObjectVersionSummaryList& ObjectVersionSummarys() const { return versions_; }
  const DeleteMarkerSummaryList& DeleteMarkerSummarys() const { return delete_markers_; }

 private:
  friend class ListingReader;
  void Parse(const std::string& text);
  std::string key_marker_;
  std::string next_key_marker_;
  // Left undecoded, unlike the key markers, because only keys are subject to the answer's url
  // encoding.
  std::string version_id_marker_;
  std::string next_version_id_marker_;
  ObjectVersionSummaryList versions_;
  DeleteMarkerSummaryList delete_markers_;
};

using ListObjectOutcome = Outcome<YorbError, ListObjectsResult>;
using ListObjectsOutcome = Outcome<YorbError, ListObjectsResult>;
using ListObjectsV2Outcome = Outcome<YorbError, ListObjectsV2Result>;
using ListObjectVersionsOutcome = Outcome<YorbError, ListObjectVersionsResult>;

}  // namespace NimbusCloud::YORB
