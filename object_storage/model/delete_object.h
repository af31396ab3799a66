// Deleting one object, many objects, and many object versions.
#pragma once

#include <list>
#include <vector>

#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// Carries no state, parameters or headers of its own; what is sent comes from the base class,
// built from this bucket and key.
class DeleteObjectRequest : public YorbObjectRequest {
 public:
  DeleteObjectRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}
};

class DeleteObjectResult : public YorbObjectResult {
 public:
  DeleteObjectResult() = default;
  // Takes the response headers rather than a body, since the outcome of a single delete is
  // described there.
  explicit DeleteObjectResult(const HeaderCollection& headers);
  bool DeleteMarker() const { return delete_marker_; }

 private:
  // False on a default-built result. The class has no setter, so a true value can come only from
  // the constructor that takes headers.
  bool delete_marker_ = false;
};

// Pairs a key with an optional version. There is no separate flag for a missing version:
// ObjectVersionKey("a") and ObjectVersionKey("a", "") are the same, both with an empty
// VersionId().
class ObjectVersionKey {
 public:
  explicit ObjectVersionKey(const std::string& key, const std::string& versionId = "")
      : key_(key), version_id_(versionId) {}
  const std::string& Key() const { return key_; }
  const std::string& VersionId() const { return version_id_; }

 private:
  std::string key_;
  std::string version_id_;
};
using ObjectVersionList = std::vector<ObjectVersionKey>;
using DeletedKeyList = std::list<std::string>;

// The shared body, parameters and headers of the two multi-object deletes.
class MultiDeleteRequestBase : public YorbBucketRequest {
 public:
  explicit MultiDeleteRequestBase(const std::string& bucket);
  void setQuiet(bool quiet) { quiet_ = quiet; }
  bool Quiet() const { return quiet_; }
  void setEncodingType(const std::string& v) { encoding_type_ = v; }
  const std::string& EncodingType() const { return encoding_type_; }
  void setRequestPayer(NimbusCloud::YORB::RequestPayer p) { payer_ = p; }

 protected:
  // Works on the versioned list for both kinds of delete. Plain keys fit the same shape as entries
  // with an empty version id, and withVersions tells the two forms apart.
  std::string BuildPayload(const ObjectVersionList& objects, bool withVersions) const;
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  bool quiet_ = false;
  // Has no companion flag, so an encoding type never set and one set to "" look the same.
  std::string encoding_type_;
  NimbusCloud::YORB::RequestPayer payer_ = NimbusCloud::YORB::RequestPayer::NotSet;
};

// Keeps keys in the order they were added and does not remove duplicates, so adding "a" twice
// leaves two entries in KeyList().
class DeleteObjectsRequest : public MultiDeleteRequestBase {
 public:
  explicit DeleteObjectsRequest(const std::string& bucket) : MultiDeleteRequestBase(bucket) {}
  void addKey(const std::string& key) { keys_.push_back(key); }
  // Replaces the whole list, dropping keys added earlier; call addKey afterwards to extend it.
  void setKeyList(const DeletedKeyList& keys) { keys_ = keys; }
  void clearKeyList() { keys_.clear(); }
  const DeletedKeyList& KeyList() const { return keys_; }

 protected:
  std::string Payload() const override;

 private:
  DeletedKeyList keys_;
};

// The versioned counterpart of DeleteObjectsRequest: one key may appear several times with
// different version ids, and each pair is its own entry.
class DeleteObjectVersionsRequest : public MultiDeleteRequestBase {
 public:
  explicit DeleteObjectVersionsRequest(const std::string& bucket) : MultiDeleteRequestBase(bucket) {}
  void addObject(const ObjectVersionKey& o) { objects_.push_back(o); }
  void setObjects(const ObjectVersionList& list) { objects_ = list; }
  void clearObjects() { objects_.clear(); }
  const ObjectVersionList& ObjectList() const { return objects_; }

 protected:
  std::string Payload() const override;

 private:
  ObjectVersionList objects_;
};

// Fields are public, so a parser can fill them without friendship; callers of
// DeleteObjectVersionsResult still get them read-only, through a const vector.
class DeletedEntry {
 public:
  const std::string& Key() const { return key; }
  const std::string& VersionId() const { return version_id; }
  const std::string& DeleteMarkerVersionId() const { return marker_version_id; }
  bool DeleteMarker() const { return delete_marker; }

  std::string key;
  std::string version_id;
  std::string marker_version_id;
  bool delete_marker = false;
};

// A default-built result has an empty key list and Quiet() false, which looks the same as an
// answer that listed nothing.
class DeleteObjectsResult : public YorbResult {
 public:
  DeleteObjectsResult() = default;
  explicit DeleteObjectsResult(const std::string& text);
  explicit DeleteObjectsResult(const IOStreamPtr& body);
  bool Quiet() const { return quiet_; }
  const DeletedKeyList& KeyList() const { return keys_; }

 private:
  void Parse(const std::string& text);
  bool quiet_ = false;
  DeletedKeyList keys_;
};

class DeleteObjectVersionsResult : public YorbResult {
 public:
  DeleteObjectVersionsResult() = default;
  explicit DeleteObjectVersionsResult(const std::string& text);
  explicit DeleteObjectVersionsResult(const IOStreamPtr& body);
  bool Quiet() const { return quiet_; }
  const std::vector<DeletedEntry>& DeletedEntries() const { return entries_; }

 private:
  // Private because it fills the object in place; callers supply text or a stream through a
  // constructor instead.
  void Parse(const std::string& text);
  bool quiet_ = false;
  std::vector<DeletedEntry> entries_;
};

}  // namespace NimbusCloud::YORB
