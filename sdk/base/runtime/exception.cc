#include "sdk/base/runtime/exception.h"

namespace zuv::base {

Exception::Exception(const ExceptionType& type, const std::string& message)
    : type_(type), message_(message) {}

Exception::~Exception() = default;

}  // namespace zuv::base
