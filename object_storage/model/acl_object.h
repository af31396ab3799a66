// An object's access control list: reading it and setting a canned one.
#pragma once

#include <string>

#include "object_storage/model/enums.h"
#include "object_storage/model/outcome.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

class GetObjectAclRequest : public YorbObjectRequest {
 public:
  GetObjectAclRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}

 protected:
  ParameterCollection ExtraParameters() const override;
};

class SetObjectAclRequest : public YorbObjectRequest {
 public:
  SetObjectAclRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}
  SetObjectAclRequest(const std::string& bucket, const std::string& key, CannedAccessControlList acl)
      : YorbObjectRequest(bucket, key), acl_(acl) {}
  void setAcl(CannedAccessControlList acl) { acl_ = acl; }
  CannedAccessControlList Acl() const { return acl_; }

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  // "default": the object follows its bucket's ACL.
  CannedAccessControlList acl_ = CannedAccessControlList::Default;
};

class SetObjectAclResult : public YorbObjectResult {
 public:
  SetObjectAclResult() = default;
  explicit SetObjectAclResult(const HeaderCollection& headers) : YorbObjectResult(headers) {}
};

using SetObjectAclOutcome = Outcome<YorbError, SetObjectAclResult>;

}  // namespace NimbusCloud::YORB
