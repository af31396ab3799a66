/*
 * Turns symlink requests into headers and query parameters, and symlink answers into results. The
 * create request puts the target, tags and metadata into headers, and both request kinds are
 * marked by a "symlink" parameter. Results are filled from the response headers alone, since
 * nothing here parses a body.
 */
#include "object_storage/model/symlink_object.h"

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

CreateSymlinkRequest::CreateSymlinkRequest(const std::string& bucket, const std::string& key)
    : YorbObjectRequest(bucket, key) {}

CreateSymlinkRequest::CreateSymlinkRequest(const std::string& bucket, const std::string& key,
                                           const ObjectMetaData& meta)
    : YorbObjectRequest(bucket, key), meta_(meta) {}

int32_t CreateSymlinkRequest::Validate() const {
  if (int32_t code = YorbObjectRequest::Validate()) return code;
  // A link whose target was never set fails here, with the same code as a bad object key.
  return IsValidObjectKey(target_) ? 0 : 101002;
}

HeaderCollection CreateSymlinkRequest::ExtraHeaders() const {
  HeaderCollection headers = meta_.toHeaderCollection();
  // Base headers overwrite metadata of the same name, so a metadata entry cannot replace
  // x-yorb-request-payer. The target and a non-empty tagging are written last and win over both.
  for (const auto& [name, value] : YorbObjectRequest::ExtraHeaders()) headers[name] = value;
  headers["x-yorb-symlink-target"] = target_;
  if (!tagging_.empty()) headers["x-yorb-tagging"] = tagging_;
  return headers;
}

ParameterCollection CreateSymlinkRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["symlink"] = "";
  return parameters;
}

ParameterCollection GetSymlinkRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["symlink"] = "";
  return parameters;
}

CreateSymlinkResult::CreateSymlinkResult(const std::string& etag) : etag_(TrimQuotes(etag.c_str())) {}

CreateSymlinkResult::CreateSymlinkResult(const HeaderCollection& headers) : YorbObjectResult(headers) {
  if (auto it = headers.find("ETag"); it != headers.end()) etag_ = TrimQuotes(it->second.c_str());
}

// Keeps the ETag as given, quotes included, unlike the header constructor below.
GetSymlinkResult::GetSymlinkResult(const std::string& symlinkTarget, const std::string& etag)
    : target_(symlinkTarget), etag_(etag) {}

GetSymlinkResult::GetSymlinkResult(const HeaderCollection& headers) : YorbObjectResult(headers) {
  if (auto it = headers.find("x-yorb-symlink-target"); it != headers.end()) target_ = it->second;
  if (auto it = headers.find("ETag"); it != headers.end()) etag_ = TrimQuotes(it->second.c_str());
}

}  // namespace NimbusCloud::YORB
