// Errors and outcomes: every operation returns one, none throws.
#pragma once

#include <string>
#include <utility>

namespace NimbusCloud::YORB {

class YorbError {
 public:
  YorbError() = default;
  YorbError(const std::string& code, const std::string& message) : code_(code), message_(message) {}

  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::string& RequestId() const { return request_id_; }
  const std::string& Host() const { return host_; }
  void setCode(const std::string& v) { code_ = v; }
  void setMessage(const std::string& v) { message_ = v; }
  void setRequestId(const std::string& v) { request_id_ = v; }
  void setHost(const std::string& v) { host_ = v; }

 private:
  std::string code_;
  std::string message_;
  std::string request_id_;
  std::string host_;
};

template <typename E, typename R>
class Outcome {
 public:
  Outcome() : success_(true) {}
  explicit Outcome(const E& e) : success_(false), e_(e) {}
  explicit Outcome(E&& e) : success_(false), e_(std::move(e)) {}
  explicit Outcome(const R& r) : success_(true), r_(r) {}
  explicit Outcome(R&& r) : success_(true), r_(std::move(r)) {}

  bool isSuccess() const { return success_; }
  const E& error() const { return e_; }
  E& error() { return e_; }
  const R& result() const { return r_; }
  R& result() { return r_; }

 private:
  bool success_;
  E e_;
  R r_;
};

}  // namespace NimbusCloud::YORB
