// The object-store client's own error statuses, outside the HTTP range. A
// failure carrying one has the code "ClientError:" and the status in decimal
// (ClientErrorCode). Constants only; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace NimbusCloud::YORB {

// A transfer's CRC-64 differs from the server's.
inline constexpr int32_t kClientErrorCrc64Mismatch = 100001;
// The client's requests are disabled (YorbClient::DisableRequest).
inline constexpr int32_t kClientErrorRequestsDisabled = 100002;
// The executor of an asynchronous call dropped it unrun.
inline constexpr int32_t kClientErrorExecutorShutDown = 100003;
// A resumable download could not write its temporary file.
inline constexpr int32_t kClientErrorTempFileWrite = 100004;
// An answer passed the bytes its result may hold and was cut off there; not
// retried.
inline constexpr int32_t kClientErrorAnswerTooLarge = 100005;

// "ClientError:" and `status`.
inline std::string ClientErrorCode(int32_t status) { return "ClientError:" + std::to_string(status); }

}  // namespace NimbusCloud::YORB
