// HTTP request and response of one attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "object_storage/http/http_types.h"
#include "object_storage/http/url.h"
#include "object_storage/model/service_request.h"

namespace NimbusCloud::YORB {

class HttpMessage {
 public:
  HttpMessage() = default;
  HttpMessage(const HttpMessage&) = default;
  HttpMessage(HttpMessage&&) = default;
  HttpMessage& operator=(const HttpMessage&) = default;
  HttpMessage& operator=(HttpMessage&&) = default;
  virtual ~HttpMessage() = default;

  bool hasHeader(const std::string& name) const { return headers_.count(name) != 0; }
  std::string Header(const std::string& name) const;
  const HeaderCollection& Headers() const { return headers_; }
  HeaderCollection& Headers() { return headers_; }
  void addHeader(const std::string& name, const std::string& value);
  void removeHeader(const std::string& name) { headers_.erase(name); }
  IOStreamPtr Body() const { return body_; }
  void setBody(const IOStreamPtr& body) { body_ = body; }

 private:
  HeaderCollection headers_;
  IOStreamPtr body_;
};

class HttpRequest : public HttpMessage {
 public:
  explicit HttpRequest(HttpMethod method = HttpMethod::Get) : method_(method) {}
  ~HttpRequest() override = default;

  HttpMethod method() const { return method_; }
  void setMethod(HttpMethod m) { method_ = m; }
  Url url() const { return url_; }
  void setUrl(const Url& url) { url_ = url; }
  const IOStreamFactory& ResponseStreamFactory() const { return response_stream_factory_; }
  void setResponseStreamFactory(const IOStreamFactory& f) { response_stream_factory_ = f; }
  const struct TransferProgress& TransferProgress() const { return transfer_progress_; }
  void setTransferProgress(const struct TransferProgress& p) { transfer_progress_ = p; }
  void setCheckCrc64(bool on) { check_crc64_ = on; }
  bool checkCrc64() const { return check_crc64_; }
  void setCrc64Result(uint64_t v) { crc64_result_ = v; }
  uint64_t crc64Result() const { return crc64_result_; }
  void setTransferedBytes(int64_t v) { transferred_bytes_ = v; }
  void setTransferredBytes(int64_t v) { transferred_bytes_ = v; }
  int64_t transferredBytes() const { return transferred_bytes_; }
  // A 2xx answer body longer than this ends the transfer with status 100005
  // (0: no bound). Set for answers that are read whole into memory.
  void setResponseBodyLimit(int64_t bytes) { response_body_limit_ = bytes; }
  int64_t responseBodyLimit() const { return response_body_limit_; }

 private:
  HttpMethod method_;
  Url url_;
  IOStreamFactory response_stream_factory_;
  struct TransferProgress transfer_progress_;
  bool check_crc64_ = false;
  uint64_t crc64_result_ = 0;
  int64_t transferred_bytes_ = 0;
  int64_t response_body_limit_ = 0;
};

class HttpResponse : public HttpMessage {
 public:
  explicit HttpResponse(const std::shared_ptr<HttpRequest>& request) : request_(request) {}
  ~HttpResponse() override = default;

  const HttpRequest& request() const { return *request_; }
  int32_t statusCode() const { return status_code_; }
  void setStatusCode(int32_t code) { status_code_ = code; }
  std::string statusMsg() const { return status_msg_; }
  void setStatusMsg(const std::string& msg) { status_msg_ = msg; }
  void setStatusMsg(const char* msg) { status_msg_ = msg ? msg : ""; }

 private:
  std::shared_ptr<HttpRequest> request_;
  int32_t status_code_ = -1;
  std::string status_msg_;
};

}  // namespace NimbusCloud::YORB
