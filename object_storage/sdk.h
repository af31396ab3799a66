// Process-wide set-up of the object-store client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "object_storage/log_utils.h"

namespace NimbusCloud::YORB {

// libcurl's result of its global initialisation (0 on success; 0 when
// already initialised).
int InitializeSdk();
void ShutdownSdk();
bool IsSdkInitialized();
void SetSdkLogLevel(LogLevel level);
void SetSdkLogCallback(LogCallback callback);
uint64_t ComputeCRC64(uint64_t crc, const void* data, size_t size);
uint64_t CombineCRC64(uint64_t crc1, uint64_t crc2, uint64_t size2);

}  // namespace NimbusCloud::YORB
