#include "object_storage/model/presigned_url.h"

#include <ctime>
#include <istream>

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
const char* const kResponseHeaderParams[] = {
    "response-content-type",          "response-content-language",   "response-expires",
    "response-cache-control",         "response-content-disposition", "response-content-encoding"};
}

GeneratePresignedUrlRequest::GeneratePresignedUrlRequest(const std::string& bucket, const std::string& key)
    : GeneratePresignedUrlRequest(bucket, key, HttpMethod::Get) {}

GeneratePresignedUrlRequest::GeneratePresignedUrlRequest(const std::string& bucket, const std::string& key,
                                                         HttpMethod method)
    : bucket_(bucket), key_(key), method_(method) {
  setExpires(static_cast<int64_t>(std::time(nullptr)) + 900);
}

void GeneratePresignedUrlRequest::setRequestPayer(RequestPayer payer) {
  if (payer == RequestPayer::Requester) parameters_["x-yorb-request-payer"] = ToLower(ToRequestPayerName(payer));
}

void GeneratePresignedUrlRequest::addResponseHeaders(RequestResponseHeader header, const std::string& value) {
  const auto i = static_cast<int32_t>(header);
  if (i < 0 || i > 5) return;
  parameters_[kResponseHeaderParams[i]] = value;
}

ParameterCollection GenerateRTMPSignedUrlRequest::Parameters() const {
  ParameterCollection parameters;
  if (!playlist_.empty()) parameters["playlistName"] = playlist_;
  return parameters;
}

}  // namespace NimbusCloud::YORB
