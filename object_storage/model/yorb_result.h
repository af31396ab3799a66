// What one exchange produced, and the bases of the typed results.
#pragma once

#include <string>

#include "object_storage/http/http_types.h"

namespace NimbusCloud::YORB {

class ServiceResult {
 public:
  virtual ~ServiceResult() = default;
  const std::string& RequestId() const { return request_id_; }
  void setRequestId(const std::string& v) { request_id_ = v; }
  const IOStreamPtr& payload() const { return payload_; }
  void setPlayload(const IOStreamPtr& v) { payload_ = v; }
  void setPayload(const IOStreamPtr& v) { payload_ = v; }
  const HeaderCollection& headerCollection() const { return headers_; }
  void setHeaderCollection(const HeaderCollection& v) { headers_ = v; }
  int32_t responseCode() const { return response_code_; }
  void setResponseCode(int32_t v) { response_code_ = v; }

 private:
  std::string request_id_;
  IOStreamPtr payload_;
  HeaderCollection headers_;
  int32_t response_code_ = 0;
};

class YorbResult {
 public:
  YorbResult() = default;
  explicit YorbResult(const HeaderCollection& headers);
  virtual ~YorbResult() = default;
  const std::string& RequestId() const { return request_id_; }
  void setRequestId(const std::string& v) { request_id_ = v; }
  bool ParseDone() const { return parse_done_; }

 protected:
  bool parse_done_ = false;

 private:
  std::string request_id_;
};

class YorbObjectResult : public YorbResult {
 public:
  YorbObjectResult() = default;
  explicit YorbObjectResult(const HeaderCollection& headers);
  const std::string& VersionId() const { return version_id_; }

 private:
  std::string version_id_;
};

class VoidResult : public YorbResult {
 public:
  VoidResult() = default;
};

// The most bytes an XML answer may hold; the transport cuts a longer one off
// while it arrives.
inline constexpr size_t kXmlAnswerLimit = 16u << 20;

// Reads a whole stream into text (results read their XML body this way).
// Bodies over `limit` bytes give false: XML answers are bounded.
bool ReadStreamText(const IOStreamPtr& stream, std::string& out, size_t limit = kXmlAnswerLimit);

}  // namespace NimbusCloud::YORB
