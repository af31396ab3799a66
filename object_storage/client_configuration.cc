/*
 * Holds the process-wide transport settings and the default client and retry policy. The settings
 * are copied in and out under one mutex, so a reader gets a consistent snapshot that later changes
 * do not touch.
 */
#include "object_storage/client_configuration.h"

#include <mutex>

namespace NimbusCloud::YORB {

namespace {
std::mutex g_transport_mutex;
TransportSettings g_transport;
}  // namespace

void SetTransportSettings(const TransportSettings& settings) {
  std::lock_guard<std::mutex> lock(g_transport_mutex);
  g_transport = settings;
}

TransportSettings GetTransportSettings() {
  std::lock_guard<std::mutex> lock(g_transport_mutex);
  return g_transport;
}

std::string ComputeUserAgent() { return "kumo-sdk-cpp/1.9.2 (Linux)"; }

ClientConfiguration::ClientConfiguration()
    : userAgent(ComputeUserAgent()), retryStrategy(std::make_shared<DefaultRetryStrategy>(3, 300)) {}

bool DefaultRetryStrategy::shouldRetry(const RetryError& error, long attemptedRetries) const {
  if (attemptedRetries >= maxRetries_) return false;
  const int64_t status = error.status;
  // A 403 is retried only for clock skew, where the request loop may just have corrected the
  // offset; other refusals would simply repeat.
  if (status == 403) return error.message.find("RequestTimeTooSkewed") != std::string::npos;
  if (status >= 500 && status <= 598) return true;
  // Transport failures carry 200000 plus the curl code, so 200028 selects case 28. The client's
  // own 100005 goes negative and is not retried.
  switch (status - 200000) {
    case 7:   // couldn't connect
    case 18:  // partial file
    case 23:  // write error
    case 28:  // timed out
    case 52:  // got nothing
    case 55:  // send error
    case 56:  // recv error
    case 65:  // send fail rewind
      return status > 200000;
    default:
      return false;
  }
}

long DefaultRetryStrategy::calcDelayTimeMs(const RetryError&, long attemptedRetries) const {
  // The delay doubles each time: with a scale of 300 it is 300, 600, then 1200 ms. The modulo
  // keeps the shift below the 32-bit width.
  const uint32_t factor = 1u << (static_cast<uint32_t>(attemptedRetries) % 32);
  return static_cast<long>(factor * scaleFactor_);
}

}  // namespace NimbusCloud::YORB
