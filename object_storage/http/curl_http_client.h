// The libcurl transport: a bounded pool of reusable easy handles, bodies
// streamed through the caller's streams, progress, speed caps, CRC-64.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "object_storage/client_configuration.h"
#include "object_storage/http/http_client.h"

namespace NimbusCloud::YORB {

class CurlHandleContainer {
 public:
  CurlHandleContainer(unsigned maxSize, int64_t requestTimeoutMs, int64_t connectTimeoutMs,
                      int64_t deadlineMs = 0);
  ~CurlHandleContainer();
  void* Acquire();
  void Release(void* handle, bool failed);
  unsigned PoolSize();

 private:
  void Grow();
  void SetBaseOptions(void* handle) const;

  std::vector<void*> idle_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  unsigned max_size_;
  int64_t request_timeout_ms_;
  int64_t connect_timeout_ms_;
  int64_t deadline_ms_;
  unsigned pool_size_ = 0;
  std::mutex grow_mutex_;
};

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(const ClientConfiguration& configuration);
  ~CurlHttpClient() override;

  static int GlobalInit();
  static void GlobalCleanup();

  std::shared_ptr<HttpResponse> makeRequest(const std::shared_ptr<HttpRequest>& request) override;
  // Handles created and not destroyed.
  unsigned PoolSize() { return handles_.PoolSize(); }

  struct TransferState;

 private:
  CurlHandleContainer handles_;
  std::string user_agent_;
  HttpScheme proxy_scheme_;
  std::string proxy_host_;
  unsigned proxy_port_;
  std::string proxy_user_name_;
  std::string proxy_password_;
  bool verify_ssl_;
  std::string ca_path_;
  std::string ca_file_;
  std::string network_interface_;
  std::shared_ptr<RateLimiter> send_rate_limiter_;
  std::shared_ptr<RateLimiter> recv_rate_limiter_;

  friend struct TransferState;
};

// Header text with the values of credentials and signatures masked: what the
// transport's trace may write.
std::string MaskSecrets(const std::string& text);

}  // namespace NimbusCloud::YORB
