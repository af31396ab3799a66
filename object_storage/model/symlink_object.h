// Symbolic-link objects: creating one and reading its target.
#pragma once

#include <string>

#include "object_storage/model/object_meta_data.h"
#include "object_storage/model/outcome.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// Request for a link at key() pointing to target_. No constructor takes the target, so
// setSymlinkTarget() must be called before Validate() can return 0.
class CreateSymlinkRequest : public YorbObjectRequest {
 public:
  CreateSymlinkRequest(const std::string& bucket, const std::string& key);
  CreateSymlinkRequest(const std::string& bucket, const std::string& key, const ObjectMetaData& meta);
  // Stored as given and put into the header unencoded: "dir/target key" keeps its space.
  void setSymlinkTarget(const std::string& target) { target_ = target; }
  const std::string& SymlinkTarget() const { return target_; }
  // The "k=v&k2=v2" tag text stored with the link.
  void setTagging(const std::string& tagging) { tagging_ = tagging; }
  // Mutable access: what is added here is merged in when ExtraHeaders() runs, so changes count
  // until the headers are built.
  ObjectMetaData& MetaData() { return meta_; }
  const ObjectMetaData& MetaData() const { return meta_; }
  // The object checks, then the target must be a valid key (101002).
  int32_t Validate() const override;

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  ObjectMetaData meta_;
  std::string target_;
  std::string tagging_;
};

// Adds just the "symlink" parameter; the version id and the payer header come from
// YorbObjectRequest.
class GetSymlinkRequest : public YorbObjectRequest {
 public:
  GetSymlinkRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}

 protected:
  ParameterCollection ExtraParameters() const override;
};

// The ETag is stored without its quotes and stays empty when the answer has no such header.
// Request and version ids are kept by the base classes.
class CreateSymlinkResult : public YorbObjectResult {
 public:
  CreateSymlinkResult() = default;
  explicit CreateSymlinkResult(const std::string& etag);
  explicit CreateSymlinkResult(const HeaderCollection& headers);
  const std::string& ETag() const { return etag_; }

 private:
  std::string etag_;
};

// A header missing from the answer leaves its field empty rather than failing.
class GetSymlinkResult : public YorbObjectResult {
 public:
  GetSymlinkResult() = default;
  GetSymlinkResult(const std::string& symlinkTarget, const std::string& etag);
  explicit GetSymlinkResult(const HeaderCollection& headers);
  const std::string& SymlinkTarget() const { return target_; }
  const std::string& ETag() const { return etag_; }

 private:
  // Kept as received, not percent-decoded: "t%2Fx" stays "t%2Fx".
  std::string target_;
  std::string etag_;
};

using CreateSymlinkOutcome = Outcome<YorbError, CreateSymlinkResult>;
using GetSymlinkOutcome = Outcome<YorbError, GetSymlinkResult>;

}  // namespace NimbusCloud::YORB
