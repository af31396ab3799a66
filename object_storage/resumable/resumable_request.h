// The requests of the resumable transfers: upload of a local file, download
// to a local file, and server-side copy. None is sent itself; the client and
// the workers copy their values into the requests that are.
#pragma once

#include <string>
#include <vector>

#include "object_storage/model/object_meta_data.h"
#include "object_storage/model/yorb_request.h"

namespace NimbusCloud::YORB {

// An upload from a local file. Apart from the encoding type, the options set here are kept as
// headers in meta_, so setAcl(), setCallback(), setTagging() and the caller's own metadata share
// one set and are read back through MetaData().
class UploadObjectRequest : public YorbResumableBaseRequest {
 public:
  UploadObjectRequest(const std::string& bucket, const std::string& key, const std::string& filePath);
  UploadObjectRequest(const std::string& bucket, const std::string& key, const std::string& filePath,
                      const std::string& checkpointDir);
  UploadObjectRequest(const std::string& bucket, const std::string& key, const std::string& filePath,
                      const std::string& checkpointDir, uint64_t partSize, int32_t threadNum);
  UploadObjectRequest(const std::string& bucket, const std::string& key, const std::string& filePath,
                      const std::string& checkpointDir, uint64_t partSize, int32_t threadNum,
                      const ObjectMetaData& metaData);

  const std::string& FilePath() const { return file_path_; }
  const std::wstring& FilePathW() const { return file_path_w_; }
  ObjectMetaData& MetaData() { return meta_; }
  const ObjectMetaData& MetaData() const { return meta_; }
  void setEncodingType(const std::string& v) { encoding_type_ = v; }
  const std::string& EncodingType() const { return encoding_type_; }
  void setAcl(CannedAccessControlList acl);
  // Leaving out callbackVar also drops the variables given by an earlier call.
  void setCallback(const std::string& callback, const std::string& callbackVar = "");
  void setTagging(const std::string& v) { meta_.addHeader("x-yorb-tagging", v); }

  // Base checks, then a file path that names a readable regular file.
  int32_t Validate() const override;

 private:
  std::string file_path_;
  std::wstring file_path_w_;
  ObjectMetaData meta_;
  std::string encoding_type_;
};

// A download to a local file by way of a temporary file beside it. The path is either narrow or
// wide, never both: the constructor used decides which pair of paths is filled, and the other pair
// stays empty.
class DownloadObjectRequest : public YorbResumableBaseRequest {
 public:
  DownloadObjectRequest(const std::string& bucket, const std::string& key, const std::string& filePath);
  DownloadObjectRequest(const std::string& bucket, const std::string& key, const std::string& filePath,
                        const std::string& checkpointDir);
  DownloadObjectRequest(const std::string& bucket, const std::string& key, const std::string& filePath,
                        const std::string& checkpointDir, uint64_t partSize, int32_t threadNum);
  // Requests built with wide paths are refused by Validate() with 101068.
  DownloadObjectRequest(const std::string& bucket, const std::string& key, const std::wstring& filePath);
  DownloadObjectRequest(const std::string& bucket, const std::string& key, const std::wstring& filePath,
                        const std::wstring& checkpointDir);
  DownloadObjectRequest(const std::string& bucket, const std::string& key, const std::wstring& filePath,
                        const std::wstring& checkpointDir, uint64_t partSize, int32_t threadNum);

  // Both ends are inclusive offsets, so (100, 250099) asks for 250000 bytes, and an end of -1
  // means up to the object's last byte. The values are stored as given; Validate() refuses a bad
  // pair with 101038.
  void setRange(int64_t start, int64_t end) {
    range_is_set_ = true;
    range_start_ = start;
    range_end_ = end;
  }
  // Tells a request without a range from one with setRange(0, -1), since the offsets of both read
  // 0 and -1.
  bool RangeIsSet() const { return range_is_set_; }
  int64_t RangeStart() const { return range_start_; }
  int64_t RangeEnd() const { return range_end_; }
  void setModifiedSinceConstraint(const std::string& v) { modified_since_ = v; }
  const std::string& ModifiedSinceConstraint() const { return modified_since_; }
  void setUnmodifiedSinceConstraint(const std::string& v) { unmodified_since_ = v; }
  const std::string& UnmodifiedSinceConstraint() const { return unmodified_since_; }
  // Replaces the whole list; entries do not add up over several calls.
  void setMatchingETagConstraints(const std::vector<std::string>& v) { matching_ = v; }
  const std::vector<std::string>& MatchingETagsConstraint() const { return matching_; }
  void setNonmatchingETagConstraints(const std::vector<std::string>& v) { nonmatching_ = v; }
  const std::vector<std::string>& NonmatchingETagsConstraint() const { return nonmatching_; }
  void addResponseHeaders(RequestResponseHeader header, const std::string& value);
  // The keys are query parameter names such as response-content-type, not the header names
  // themselves.
  const ParameterCollection& ResponseHeaderParameters() const { return response_headers_; }
  const std::string& FilePath() const { return file_path_; }
  // Parts are collected here first, which is why a failed download leaves an older file at
  // FilePath() as it was.
  const std::string& TempFilePath() const { return temp_file_path_; }
  const std::wstring& FilePathW() const { return file_path_w_; }
  const std::wstring& TempFilePathW() const { return temp_file_path_w_; }

  // Creates the temporary file (kept when it exists) as a side effect.
  int32_t Validate() const override;

 private:
  bool range_is_set_ = false;
  int64_t range_start_ = 0;
  int64_t range_end_ = -1;
  std::string modified_since_;
  std::string unmodified_since_;
  std::vector<std::string> matching_;
  std::vector<std::string> nonmatching_;
  std::string file_path_;
  // For a narrow path this is file_path_ plus .temp. Neither has a setter, so the two cannot drift
  // apart.
  std::string temp_file_path_;
  ParameterCollection response_headers_;
  std::wstring file_path_w_;
  std::wstring temp_file_path_w_;
};

// A copy between two objects of the store. Conditions on the source, the metadata directive and
// the ACL are held as headers in meta_, and the getters of the conditions read them from there, so
// each condition is kept in one place.
class MultiCopyObjectRequest : public YorbResumableBaseRequest {
 public:
  // The destination comes first and the source second. All four are strings, so a call that swaps
  // them still compiles.
  MultiCopyObjectRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                         const std::string& srcKey);
  MultiCopyObjectRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                         const std::string& srcKey, const std::string& checkpointDir);
  MultiCopyObjectRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                         const std::string& srcKey, const std::string& checkpointDir, uint64_t partSize,
                         int32_t threadNum);
  MultiCopyObjectRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                         const std::string& srcKey, const std::string& checkpointDir,
                         const ObjectMetaData& metaData);
  MultiCopyObjectRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                         const std::string& srcKey, const std::string& checkpointDir, uint64_t partSize,
                         int32_t threadNum, const ObjectMetaData& metaData);
  MultiCopyObjectRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                         const std::string& srcKey, const std::wstring& checkpointDir);
  MultiCopyObjectRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                         const std::string& srcKey, const std::wstring& checkpointDir, uint64_t partSize,
                         int32_t threadNum);
  MultiCopyObjectRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                         const std::string& srcKey, const std::wstring& checkpointDir,
                         const ObjectMetaData& metaData);
  MultiCopyObjectRequest(const std::string& bucket, const std::string& key, const std::string& srcBucket,
                         const std::string& srcKey, const std::wstring& checkpointDir, uint64_t partSize,
                         int32_t threadNum, const ObjectMetaData& metaData);

  const std::string& SrcBucket() const { return src_bucket_; }
  const std::string& SrcKey() const { return src_key_; }
  const std::string& EncodingType() const { return encoding_type_; }
  void setEncodingType(const std::string& v) { encoding_type_ = v; }
  const ObjectMetaData& MetaData() const { return meta_; }

  void setCopySource(const std::string& srcBucket, const std::string& srcKey);
  // The four source conditions are stored under the names that the getters below pass to Option().
  // A name changed in a setter has to change in its getter as well, or the getter would return an
  // empty string.
  void setSourceIfMatchETag(const std::string& v) { meta_.addHeader("x-yorb-copy-source-if-match", v); }
  void setSourceIfNotMatchETag(const std::string& v) { meta_.addHeader("x-yorb-copy-source-if-none-match", v); }
  void setSourceIfModifiedSince(const std::string& v) { meta_.addHeader("x-yorb-copy-source-if-modified-since", v); }
  void setSourceIfUnModifiedSince(const std::string& v) {
    meta_.addHeader("x-yorb-copy-source-if-unmodified-since", v);
  }
  // Decides whose user metadata the target gets: with Replace that of this request, with no
  // directive that of the source.
  void setMetadataDirective(MetadataDirective directive);
  void setAcl(CannedAccessControlList acl);
  // An unset condition and one set to an empty text look the same here: both come back as an empty
  // string.
  const std::string& SourceIfMatchETag() const { return Option("x-yorb-copy-source-if-match"); }
  const std::string& SourceIfNotMatchETag() const { return Option("x-yorb-copy-source-if-none-match"); }
  const std::string& SourceIfModifiedSince() const { return Option("x-yorb-copy-source-if-modified-since"); }
  const std::string& SourceIfUnModifiedSince() const { return Option("x-yorb-copy-source-if-unmodified-since"); }

  // Runs the base checks alone, as a copy opens or creates no local file.
  int32_t Validate() const override;

 private:
  // The result refers to the stored header, or to a shared empty string when there is none. Copy
  // it if it has to outlast a later change of that header.
  const std::string& Option(const char* header) const;

  std::string src_bucket_;
  std::string src_key_;
  std::string encoding_type_;
  ObjectMetaData meta_;
};

}  // namespace NimbusCloud::YORB
