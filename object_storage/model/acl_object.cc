#include "object_storage/model/acl_object.h"

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

ParameterCollection GetObjectAclRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["acl"] = "";
  return parameters;
}

HeaderCollection SetObjectAclRequest::ExtraHeaders() const {
  HeaderCollection headers = YorbObjectRequest::ExtraHeaders();
  headers["x-yorb-object-acl"] = ToAclName(acl_);
  return headers;
}

ParameterCollection SetObjectAclRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["acl"] = "";
  return parameters;
}

}  // namespace NimbusCloud::YORB
