/*
 * Builds the text that a request's signature covers and stores it in canonical_string_, replacing
 * the previous one. The HTTP form admits only parameters named in a shared set, while the RTMP
 * form takes them all. Both follow the iteration order of the collections passed in, so that order
 * is part of the result.
 */
#include "object_storage/sign_utils.h"

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

const std::set<std::string>& SignedSubResources() {
  static const std::set<std::string> kSet = {
      "acl", "location", "bucketInfo", "stat", "referer", "cors", "website", "restore", "logging", "symlink",
      "qos", "uploadId", "uploads", "partNumber", "response-content-type", "response-content-language",
      "response-expires", "response-cache-control", "response-content-disposition", "response-content-encoding",
      "append", "position", "lifecycle", "delete", "live", "status", "comp", "vod", "startTime", "endTime",
      "x-yorb-process", "security-token", "objectMeta", "callback", "callback-var", "tagging", "policy",
      "requestPayment", "x-yorb-traffic-limit", "encryption", "qosInfo", "versioning", "versionId", "versions",
      "x-yorb-request-payer", "sequential", "inventory", "inventoryId", "continuation-token", "worm", "wormId",
      "wormExtend", "regionList"};
  return kSet;
}

namespace {
// Builds the set during static initialisation, so the first signed request does not have to.
[[maybe_unused]] const bool kSubResourcesReady = !SignedSubResources().empty();
}

void SignUtils::BuildCanonicalString(const std::string& method, const std::string& resource, const std::string& date,
                                     const HeaderCollection& headers, const ParameterCollection& parameters) {
  std::string s = method + "\n";
  // An absent header still leaves its empty line, which keeps the later fields in their places.
  if (auto it = headers.find("Content-MD5"); it != headers.end()) s += it->second;
  s += "\n";
  if (auto it = headers.find("Content-Type"); it != headers.end()) s += it->second;
  s += "\n";
  s += date + "\n";
  for (const auto& [name, value] : headers) {
    const std::string key = Trim(ToLower(name.c_str()).c_str());
    if (key.compare(0, 7, "x-yorb-") == 0) s += key + ":" + Trim(value.c_str()) + "\n";
  }
  s += resource;
  const auto& signed_set = SignedSubResources();
  char sep = '?';
  for (const auto& [key, value] : parameters) {
    if (!signed_set.count(key)) continue;
    s += sep;
    s += key;
    // A parameter without a value appears as its bare name: acl with no value and partNumber 2
    // give ?acl&partNumber=2 after the resource.
    if (!value.empty()) s += "=" + value;
    sep = '&';
  }
  canonical_string_ = std::move(s);
}

void SignUtils::BuildRtmpCanonicalString(const std::string& expires, const std::string& resource,
                                         const ParameterCollection& parameters) {
  std::string s = expires + "\n";
  for (const auto& [key, value] : parameters) s += key + ":" + value + "\n";
  s += resource;
  canonical_string_ = std::move(s);
}

}  // namespace NimbusCloud::YORB
