/*
 * Sets up and tears down logging and libcurl behind one process-wide flag, so a repeated call does
 * nothing. The log and CRC-64 functions forward directly and do not look at that flag.
 */
#include "object_storage/sdk.h"

#include "object_storage/crc64.h"
#include "object_storage/http/curl_http_client.h"

namespace NimbusCloud::YORB {

namespace {
bool g_initialized = false;
}

int InitializeSdk() {
  if (g_initialized) return 0;
  // Comes first, so the log level and callback are in place when libcurl's global set-up runs.
  LogUtils::InitFromEnvironment();
  const int rc = CurlHttpClient::GlobalInit();
  g_initialized = true;
  return rc;
}

void ShutdownSdk() {
  if (!g_initialized) return;
  CurlHttpClient::GlobalCleanup();
  LogUtils::Reset();
  g_initialized = false;
}

bool IsSdkInitialized() { return g_initialized; }
void SetSdkLogLevel(LogLevel level) { LogUtils::SetLogLevel(level); }
void SetSdkLogCallback(LogCallback callback) { LogUtils::SetLogCallback(callback); }
uint64_t ComputeCRC64(uint64_t crc, const void* data, size_t size) { return CRC64::CalcCRC(crc, data, size); }
uint64_t CombineCRC64(uint64_t crc1, uint64_t crc2, uint64_t size2) { return CRC64::Combine(crc1, crc2, size2); }

}  // namespace NimbusCloud::YORB
