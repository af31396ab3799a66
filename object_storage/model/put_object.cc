#include "object_storage/model/put_object.h"

#include <cstdlib>
#include <istream>

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

PutObjectRequest::PutObjectRequest(const std::string& bucket, const std::string& key, const IOStreamPtr& content)
    : YorbObjectRequest(bucket, key), content_(content) {
  setFlags(Flags() | REQUEST_FLAG_CHECK_CRC64);
}

PutObjectRequest::PutObjectRequest(const std::string& bucket, const std::string& key, const IOStreamPtr& content,
                                   const ObjectMetaData& metaData)
    : YorbObjectRequest(bucket, key), content_(content), meta_(metaData) {
  setFlags(Flags() | REQUEST_FLAG_CHECK_CRC64);
}

int32_t PutObjectRequest::Validate() const {
  if (int32_t code = YorbObjectRequest::Validate()) return code;
  if (!content_) return 101016;
  if (content_->bad()) return 101018;
  if (content_->fail()) return 101017;
  return 0;
}

void PutObjectRequest::setCallback(const std::string& callback, const std::string& callbackVar) {
  meta_.removeHeader("x-yorb-callback");
  meta_.removeHeader("x-yorb-callback-var");
  if (!callback.empty()) meta_.addHeader("x-yorb-callback", callback);
  if (!callbackVar.empty()) meta_.addHeader("x-yorb-callback-var", callbackVar);
}

HeaderCollection PutObjectRequest::ExtraHeaders() const {
  HeaderCollection headers = meta_.toHeaderCollection();
  if (!headers.count("Content-Type")) headers["Content-Type"] = LookupMimetype(key());
  for (const auto& [k, v] : YorbObjectRequest::ExtraHeaders()) headers.emplace(k, v);
  return headers;
}

PutObjectByUrlRequest::PutObjectByUrlRequest(const std::string& url, const IOStreamPtr& content)
    : PutObjectByUrlRequest(url, content, ObjectMetaData()) {}

PutObjectByUrlRequest::PutObjectByUrlRequest(const std::string& url, const IOStreamPtr& content,
                                             const ObjectMetaData& metaData)
    : content_(content), meta_(metaData) {
  setPath(url);
  setFlags(Flags() | REQUEST_FLAG_PARAM_IN_PATH | REQUEST_FLAG_CHECK_CRC64);
}

HeaderCollection PutObjectByUrlRequest::Headers() const {
  HeaderCollection headers = meta_.toHeaderCollection();
  if (!headers.count("Date")) headers["Date"] = "";
  return headers;
}

PutObjectResult::PutObjectResult(const HeaderCollection& headers) : PutObjectResult(headers, nullptr) {}

PutObjectResult::PutObjectResult(const HeaderCollection& headers, const IOStreamPtr& content)
    : YorbObjectResult(headers) {
  if (auto it = headers.find("ETag"); it != headers.end()) etag_ = TrimQuotes(it->second.c_str());
  if (auto it = headers.find("x-yorb-hash-crc64ecma"); it != headers.end())
    crc64_ = std::strtoull(it->second.c_str(), nullptr, 10);
  if (content && content->peek() != std::char_traits<char>::eof()) content_ = content;
  if (content) content->clear();
}

}  // namespace NimbusCloud::YORB
