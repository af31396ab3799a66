#include "object_storage/model/restore_object.h"

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

std::string RestoreObjectRequest::Payload() const {
  if (!tier_set_) return {};
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RestoreRequest>\n<Days>" + std::to_string(days_) +
         "</Days>\n<JobParameters><Tier>" + ToTierTypeName(tier_) + "</Tier></JobParameters>\n</RestoreRequest>\n";
}

ParameterCollection RestoreObjectRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["restore"] = "";
  return parameters;
}

}  // namespace NimbusCloud::YORB
