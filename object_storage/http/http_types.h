// Header and parameter maps, methods and schemes of the object-store HTTP layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

namespace NimbusCloud::YORB {

// Header names compare byte by byte after tolower: one key for any case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

using HeaderCollection = std::map<std::string, std::string, CaseInsensitiveLess>;
using ParameterCollection = std::map<std::string, std::string>;

// Bodies are shared read/write streams: a request and its caller hold the same one.
using IOStreamPtr = std::shared_ptr<std::iostream>;

enum class HttpMethod : int32_t { Get = 0, Head, Post, Put, Delete, Connect, Options, Patch, Trace };
enum class HttpScheme : int32_t { HTTP = 0, HTTPS = 1 };

const char* HttpMethodToString(HttpMethod method);
const char* HttpSchemeToString(HttpScheme scheme);

namespace Http {
extern const char* const ACCEPT;
extern const char* const ACCEPT_CHARSET;
extern const char* const ACCEPT_ENCODING;
extern const char* const ACCEPT_LANGUAGE;
extern const char* const AUTHORIZATION;
extern const char* const CACHE_CONTROL;
extern const char* const CONTENT_DISPOSITION;
extern const char* const CONTENT_ENCODING;
extern const char* const CONTENT_LENGTH;
extern const char* const CONTENT_MD5;
extern const char* const CONTENT_RANGE;
extern const char* const CONTENT_TYPE;
extern const char* const DATE;
extern const char* const ETAG;
extern const char* const EXPECT;
extern const char* const EXPIRES;
extern const char* const LAST_MODIFIED;
extern const char* const RANGE;
extern const char* const USER_AGENT;
}  // namespace Http

}  // namespace NimbusCloud::YORB
