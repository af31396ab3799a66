/*
 * Builds the heap-allocated Exception that failure callbacks receive, from type and message.
 */
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

std::unique_ptr<Exception> MakeException(int32_t type, const std::string& message) {
  return std::make_unique<Exception>(ExceptionType{type}, message);
}

}  // namespace zuv::conference
