// Settings a client copies whole at construction, and the retry policy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "object_storage/http/http_types.h"

namespace NimbusCloud::YORB {

class Executor;
class HttpClient;

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual void setRate(int rate) = 0;
  // Current limit in kilobytes per second.
  virtual int Rate() const = 0;
};

// The loop's record of a failed attempt.
struct RetryError {
  int64_t status = 0;
  std::string code;
  std::string message;
  HeaderCollection headers;
};

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  virtual bool shouldRetry(const RetryError& error, long attemptedRetries) const = 0;
  virtual long calcDelayTimeMs(const RetryError& error, long attemptedRetries) const = 0;
};

class DefaultRetryStrategy : public RetryStrategy {
 public:
  explicit DefaultRetryStrategy(long maxRetries = 3, long scaleFactor = 300)
      : scaleFactor_(scaleFactor), maxRetries_(maxRetries) {}
  bool shouldRetry(const RetryError& error, long attemptedRetries) const override;
  long calcDelayTimeMs(const RetryError& error, long attemptedRetries) const override;

 private:
  int64_t scaleFactor_;
  int64_t maxRetries_;
};

std::string ComputeUserAgent();

// The default of ClientConfiguration::requestDeadlineMs: the largest part
// (5 GiB) at a slow but honest 64 KiB/s, after a connect of the default 5 s.
inline constexpr int64_t kDefaultRequestDeadlineMs = (int64_t{5} << 30) / (64 << 10) * 1000 + 5000;

class ClientConfiguration {
 public:
  ClientConfiguration();

  std::string userAgent;
  HttpScheme scheme = HttpScheme::HTTP;
  unsigned maxConnections = 16;
  int64_t requestTimeoutMs = 10000;
  int64_t connectTimeoutMs = 5000;
  std::shared_ptr<RetryStrategy> retryStrategy;
  HttpScheme proxyScheme = HttpScheme::HTTP;
  std::string proxyHost;
  unsigned proxyPort = 0;
  std::string proxyUserName;
  std::string proxyPassword;
  bool verifySsl = true;
  std::string caPath;
  std::string caFile;
  bool useCustomDomain = false;
  bool enableCrc64Check = true;
  bool adjustClockSkew = true;
  std::shared_ptr<RateLimiter> sendRateLimiter;
  std::shared_ptr<RateLimiter> recvRateLimiter;
  std::string networkInterface;
  std::shared_ptr<Executor> executor;
  std::shared_ptr<HttpClient> httpClient;
  bool usePathStyle = false;
  bool strictObjectKeyCheck = true;
  // The most one attempt may last, connect to last byte (0: no bound): a
  // store that keeps a transfer alive with a trickle fails it with a time-out
  // (ClientError:200028). requestTimeoutMs only ends a transfer that stalls.
  int64_t requestDeadlineMs = kDefaultRequestDeadlineMs;
};

// A process-wide transport setting for tests and end-to-end runs: reach a
// loopback store by name and trust its CA. Empty by default; never set in
// production.
struct TransportSettings {
  // PEM bundle of trusted CAs, added to the configuration's choice.
  std::string ca_file;
  // curl "host:port:address" entries that bypass name resolution.
  std::vector<std::string> resolve;
  // Ignore proxy environment variables.
  bool direct = false;
};
void SetTransportSettings(const TransportSettings& settings);
TransportSettings GetTransportSettings();

}  // namespace NimbusCloud::YORB
