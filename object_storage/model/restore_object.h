// Restoring an archived object for a number of days.
#pragma once

#include <cstdint>
#include <string>

#include "object_storage/model/enums.h"
#include "object_storage/model/outcome.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// Without a tier the request has no body, and the days are not sent either.
class RestoreObjectRequest : public YorbObjectRequest {
 public:
  RestoreObjectRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}
  void setDays(uint32_t days) { days_ = days; }
  uint32_t Days() const { return days_; }
  void setTier(TierType tier) {
    tier_ = tier;
    tier_set_ = true;
  }
  TierType Tier() const { return tier_; }
  bool TierIsSet() const { return tier_set_; }

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  uint32_t days_ = 1;
  TierType tier_ = TierType::Standard;
  bool tier_set_ = false;
};

class RestoreObjectResult : public YorbObjectResult {
 public:
  RestoreObjectResult() = default;
  explicit RestoreObjectResult(const HeaderCollection& headers) : YorbObjectResult(headers) {}
};

using RestoreObjectOutcome = Outcome<YorbError, RestoreObjectResult>;

}  // namespace NimbusCloud::YORB
