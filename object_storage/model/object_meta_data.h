// An object's HTTP headers and its user metadata ("x-yorb-meta-" headers).
#pragma once

#include <cstdint>
#include <string>

#include "object_storage/http/http_types.h"

namespace NimbusCloud::YORB {

class ObjectMetaData {
 public:
  ObjectMetaData() = default;
  ObjectMetaData(const HeaderCollection& headers) { *this = headers; }  // NOLINT: converts answers
  ObjectMetaData& operator=(const HeaderCollection& headers);

  const std::string& LastModified() const { return Get("Last-Modified"); }
  const std::string& ExpirationTime() const { return Get("Expires"); }
  int64_t ContentLength() const;
  const std::string& ContentType() const { return Get("Content-Type"); }
  const std::string& ContentEncoding() const { return Get("Content-Encoding"); }
  const std::string& CacheControl() const { return Get("Cache-Control"); }
  const std::string& ContentDisposition() const { return Get("Content-Disposition"); }
  const std::string& ETag() const { return Get("ETag"); }
  const std::string& ContentMd5() const { return Get("Content-MD5"); }
  uint64_t CRC64() const;
  const std::string& ObjectType() const { return Get("x-yorb-object-type"); }
  const std::string& VersionId() const { return Get("x-yorb-version-id"); }

  void setExpirationTime(const std::string& v) { addHeader("Expires", v); }
  void setContentLength(int64_t v) { addHeader("Content-Length", std::to_string(v)); }
  void setContentType(const std::string& v) { addHeader("Content-Type", v); }
  void setContentEncoding(const std::string& v) { addHeader("Content-Encoding", v); }
  void setCacheControl(const std::string& v) { addHeader("Cache-Control", v); }
  void setContentDisposition(const std::string& v) { addHeader("Content-Disposition", v); }
  void setETag(const std::string& v) { addHeader("ETag", v); }
  void setContentMd5(const std::string& v) { addHeader("Content-MD5", v); }
  void setCrc64(uint64_t v) { addHeader("x-yorb-hash-crc64ecma", std::to_string(v)); }

  void addHeader(const std::string& key, const std::string& value);
  void removeHeader(const std::string& key) { http_.erase(key); }
  bool hasHeader(const std::string& key) const { return http_.count(key) != 0; }
  void addUserHeader(const std::string& key, const std::string& value);
  void removeUserHeader(const std::string& key) { user_.erase(key); }
  bool hasUserHeader(const std::string& key) const { return user_.count(key) != 0; }

  HeaderCollection& HttpMetaData() { return http_; }
  const HeaderCollection& HttpMetaData() const { return http_; }
  HeaderCollection& UserMetaData() { return user_; }
  const HeaderCollection& UserMetaData() const { return user_; }

  HeaderCollection toHeaderCollection() const;

 private:
  const std::string& Get(const char* name) const;
  HeaderCollection user_;
  HeaderCollection http_;
};

}  // namespace NimbusCloud::YORB
