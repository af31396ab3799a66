// Object tags (requests and results), the tag record shared with bucket
// tagging, and the account's QoS limits, read the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object_storage/model/outcome.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

class Tag {
 public:
  Tag() = default;
  Tag(const std::string& key, const std::string& value) : key_(key), value_(value) {}
  const std::string& Key() const { return key_; }
  const std::string& Value() const { return value_; }
  void setKey(const std::string& v) { key_ = v; }
  void setValue(const std::string& v) { value_ = v; }

 private:
  std::string key_;
  std::string value_;
};
using TagSet = std::vector<Tag>;

// A set of tags as the service takes it: the XML document of a tagging
// body, or the "k=v&k2=v2" text of the "x-yorb-tagging" header.
class Tagging {
 public:
  Tagging() = default;
  explicit Tagging(const TagSet& tags) : tags_(tags) {}
  void addTag(const Tag& tag) { tags_.push_back(tag); }
  void setTags(const TagSet& tags) { tags_ = tags; }
  const TagSet& Tags() const { return tags_; }
  void clear() { tags_.clear(); }
  // The "x-yorb-tagging" header form, keys and values percent-encoded.
  std::string toQueryParameters() const;
  // The tagging document, every text XML-escaped.
  std::string toXml() const;
  // 0, or 101065 (more than 10 tags), 101066 (key), 101067 (value).
  int32_t Validate() const;

 private:
  TagSet tags_;
};

// Reads the "TagSet" of a "Tagging" document; false when the text is no XML
// or its root is not "Tagging". Shared with the bucket tagging result.
bool ReadTagSet(const std::string& text, TagSet& tags);

class SetObjectTaggingRequest : public YorbObjectRequest {
 public:
  SetObjectTaggingRequest(const std::string& bucket, const std::string& key);
  SetObjectTaggingRequest(const std::string& bucket, const std::string& key,
                          const NimbusCloud::YORB::Tagging& tagging);
  void setTagging(const NimbusCloud::YORB::Tagging& tagging) { tagging_ = tagging; }
  const NimbusCloud::YORB::Tagging& Tagging() const { return tagging_; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  NimbusCloud::YORB::Tagging tagging_;
};

class GetObjectTaggingRequest : public YorbObjectRequest {
 public:
  GetObjectTaggingRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}

 protected:
  ParameterCollection ExtraParameters() const override;
};

class DeleteObjectTaggingRequest : public YorbObjectRequest {
 public:
  DeleteObjectTaggingRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}

 protected:
  ParameterCollection ExtraParameters() const override;
};

class SetObjectTaggingResult : public YorbObjectResult {
 public:
  SetObjectTaggingResult() = default;
  explicit SetObjectTaggingResult(const HeaderCollection& headers) : YorbObjectResult(headers) {}
};

class DeleteObjectTaggingResult : public YorbObjectResult {
 public:
  DeleteObjectTaggingResult() = default;
  explicit DeleteObjectTaggingResult(const HeaderCollection& headers) : YorbObjectResult(headers) {}
};

class GetObjectTaggingResult : public YorbObjectResult {
 public:
  GetObjectTaggingResult() = default;
  explicit GetObjectTaggingResult(const std::string& text);
  explicit GetObjectTaggingResult(const IOStreamPtr& body);
  GetObjectTaggingResult(const HeaderCollection& headers, const IOStreamPtr& body);
  GetObjectTaggingResult& operator=(const std::string& text);
  const TagSet& TagList() const { return tags_; }

 private:
  void Read(const IOStreamPtr& body);
  TagSet tags_;
};

// The account-wide limits; -1 for a value the answer did not give.
class GetUserQosInfoResult : public YorbResult {
 public:
  GetUserQosInfoResult() = default;
  explicit GetUserQosInfoResult(const std::string& text);
  explicit GetUserQosInfoResult(const IOStreamPtr& body);
  GetUserQosInfoResult& operator=(const std::string& text);
  const std::string& Region() const { return region_; }
  int64_t TotalUploadBandwidth() const { return total_upload_bw_; }
  int64_t IntranetUploadBandwidth() const { return intranet_upload_bw_; }
  int64_t ExtranetUploadBandwidth() const { return extranet_upload_bw_; }
  int64_t TotalDownloadBandwidth() const { return total_download_bw_; }
  int64_t IntranetDownloadBandwidth() const { return intranet_download_bw_; }
  int64_t ExtranetDownloadBandwidth() const { return extranet_download_bw_; }
  int64_t TotalQps() const { return total_qps_; }
  int64_t IntranetQps() const { return intranet_qps_; }
  int64_t ExtranetQps() const { return extranet_qps_; }

 private:
  std::string region_;
  int64_t total_upload_bw_ = -1;
  int64_t intranet_upload_bw_ = -1;
  int64_t extranet_upload_bw_ = -1;
  int64_t total_download_bw_ = -1;
  int64_t intranet_download_bw_ = -1;
  int64_t extranet_download_bw_ = -1;
  int64_t total_qps_ = -1;
  int64_t intranet_qps_ = -1;
  int64_t extranet_qps_ = -1;
};

using SetObjectTaggingOutcome = Outcome<YorbError, SetObjectTaggingResult>;
using GetObjectTaggingOutcome = Outcome<YorbError, GetObjectTaggingResult>;
using DeleteObjectTaggingOutcome = Outcome<YorbError, DeleteObjectTaggingResult>;

}  // namespace NimbusCloud::YORB
