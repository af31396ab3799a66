// The canonical text that a request signature covers.
#pragma once

#include <set>
#include <string>

#include "object_storage/http/http_types.h"

namespace NimbusCloud::YORB {

// Query keys that take part in the canonical resource.
const std::set<std::string>& SignedSubResources();

class SignUtils {
 public:
  explicit SignUtils(const std::string& version) : version_(version) {}
  void BuildCanonicalString(const std::string& method, const std::string& resource, const std::string& date,
                            const HeaderCollection& headers, const ParameterCollection& parameters);
  void BuildRtmpCanonicalString(const std::string& expires, const std::string& resource,
                                const ParameterCollection& parameters);
  const std::string& CanonicalString() const { return canonical_string_; }

 private:
  std::string version_;
  std::string canonical_string_;
};

}  // namespace NimbusCloud::YORB
