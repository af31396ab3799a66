// The request loop: build, send, judge, retry as the strategy says, with
// waits that disabling the client cuts short; corrects the clock offset on a
// skew refusal.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "object_storage/client_configuration.h"
#include "object_storage/http/http_client.h"
#include "object_storage/model/service_request.h"

namespace NimbusCloud::YORB {

class Client {
 public:
  using Error = RetryError;

  class ClientOutcome {
   public:
    ClientOutcome() = default;
    explicit ClientOutcome(const std::shared_ptr<HttpResponse>& r) : success_(true), response_(r) {}
    explicit ClientOutcome(const Error& e) : success_(false), error_(e) {}
    bool isSuccess() const { return success_; }
    const Error& error() const { return error_; }
    const std::shared_ptr<HttpResponse>& result() const { return response_; }

   private:
    bool success_ = false;
    Error error_;
    std::shared_ptr<HttpResponse> response_;
  };

  Client(const std::string& serviceName, const ClientConfiguration& configuration);
  virtual ~Client();

  const ClientConfiguration& configuration() const { return configuration_; }
  void disableRequest() { httpClient_->disable(); }
  void enableRequest() { httpClient_->enable(); }
  bool isEnableRequest() const { return httpClient_->isEnable(); }
  int64_t requestDateOffset() const { return dateOffset_.load(); }
  void setRequestDateOffset(int64_t offset) { dateOffset_.store(offset); }
  const std::shared_ptr<HttpClient>& httpClient() const { return httpClient_; }

  // `answerLimit` bounds a 2xx answer body (0: none): a longer one fails
  // the attempt with status 100005, which is not retried.
  ClientOutcome AttemptRequest(const std::string& endpoint, const ServiceRequest& request, HttpMethod method,
                               int64_t answerLimit = 0) const;
  ClientOutcome AttemptOnceRequest(const std::string& endpoint, const ServiceRequest& request, HttpMethod method,
                                   int64_t answerLimit = 0) const;
  Error buildError(const std::shared_ptr<HttpResponse>& response) const;
  static std::string parseServerTime(const std::string& message);

 protected:
  virtual std::shared_ptr<HttpRequest> buildHttpRequest(const std::string& endpoint, const ServiceRequest& request,
                                                        HttpMethod method) const = 0;
  virtual bool hasResponseError(const std::shared_ptr<HttpResponse>& response) const;

 private:
  mutable std::atomic<int64_t> dateOffset_{0};
  std::string serviceName_;
  ClientConfiguration configuration_;
  std::shared_ptr<HttpClient> httpClient_;
};

}  // namespace NimbusCloud::YORB
