#include "object_storage/http/http_message.h"

#include <cctype>
#include <sstream>

namespace NimbusCloud::YORB {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

const char* HttpMethodToString(HttpMethod method) {
  static const char* const kNames[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "PATCH", "TRACE"};
  const auto i = static_cast<int32_t>(method);
  return i >= 0 && i < 9 ? kNames[i] : "GET";
}

const char* HttpSchemeToString(HttpScheme scheme) { return scheme == HttpScheme::HTTPS ? "https" : "http"; }

namespace Http {
const char* const ACCEPT = "Accept";
const char* const ACCEPT_CHARSET = "Accept-Charset";
const char* const ACCEPT_ENCODING = "Accept-Encoding";
const char* const ACCEPT_LANGUAGE = "Accept-Language";
const char* const AUTHORIZATION = "Authorization";
const char* const CACHE_CONTROL = "Cache-Control";
const char* const CONTENT_DISPOSITION = "Content-Disposition";
const char* const CONTENT_ENCODING = "Content-Encoding";
const char* const CONTENT_LENGTH = "Content-Length";
const char* const CONTENT_MD5 = "Content-MD5";
const char* const CONTENT_RANGE = "Content-Range";
const char* const CONTENT_TYPE = "Content-Type";
const char* const DATE = "Date";
const char* const ETAG = "ETag";
const char* const EXPECT = "Expect";
const char* const EXPIRES = "Expires";
const char* const LAST_MODIFIED = "Last-Modified";
const char* const RANGE = "Range";
const char* const USER_AGENT = "User-Agent";
}  // namespace Http

std::string HttpMessage::Header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

void HttpMessage::addHeader(const std::string& name, const std::string& value) {
  auto it = headers_.find(name);
  if (it != headers_.end())
    it->second = value;
  else
    headers_.emplace(name, value);
}

ServiceRequest::ServiceRequest() : response_stream_factory_(DefaultResponseStreamFactory()) {}

IOStreamFactory DefaultResponseStreamFactory() {
  return [] { return std::make_shared<std::stringstream>(std::ios_base::in | std::ios_base::out | std::ios_base::binary); };
}

}  // namespace NimbusCloud::YORB
