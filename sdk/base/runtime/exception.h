// Exception: the error value of the conference SDK. Failing asynchronous
// operations do not throw; they hand an exclusively owned Exception with a
// type code and a message to their failure callback.
#pragma once

#include <stdint.h>

#include <string>

namespace zuv::base {

// Error class of an Exception, chosen by the raising operation and grouped by
// thousands (1000s conference and signalling clients, 3000s invalid requests
// and channel failures, 4000s peer connection channel, 5000s publish and
// subscribe, 6000s SDP and ICE, 9000s transports). Any 32-bit value is
// accepted: ExceptionType{3001}.
enum class ExceptionType : int32_t {};

class Exception {
 public:
  Exception(const ExceptionType& type, const std::string& message);
  virtual ~Exception();

  ExceptionType Type() const { return type_; }
  std::string Message() const { return message_; }

 private:
  const ExceptionType type_;
  const std::string message_;
};

}  // namespace zuv::base
