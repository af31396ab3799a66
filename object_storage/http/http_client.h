// The transport: one request in, one response out; a switch that stops all
// traffic at once, and a retry wait that the switch cuts short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "object_storage/http/http_message.h"

namespace NimbusCloud::YORB {

class HttpClient {
 public:
  HttpClient() = default;
  virtual ~HttpClient() = default;
  virtual std::shared_ptr<HttpResponse> makeRequest(const std::shared_ptr<HttpRequest>& request) = 0;

  bool isEnable() const { return !disabled_.load(); }
  void disable();
  void enable() { disabled_.store(false); }
  void waitForRetry(int64_t milliseconds);

 private:
  std::atomic<bool> disabled_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace NimbusCloud::YORB
