#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

std::unique_ptr<Exception> MakeException(int32_t type, const std::string& message) {
  return std::make_unique<Exception>(ExceptionType{type}, message);
}

SuccessCallback WrapLoggedCallback(std::string name, SuccessCallback callback) {
  return [name = std::move(name), callback = std::move(callback)]() mutable {
    if (!callback) return;
    SuccessCallback call = std::move(callback);
    callback = nullptr;
    zuv::base::SdkThread::Post2App(name, [call = std::move(call)]() { call(); });
  };
}

FailureCallback WrapLoggedCallback(std::string name, FailureCallback callback) {
  return [name = std::move(name),
          callback = std::move(callback)](std::unique_ptr<Exception> exception) mutable {
    if (!callback) return;
    FailureCallback call = std::move(callback);
    callback = nullptr;
    zuv::base::SdkThread::Post2App(
        name, [call = std::move(call), exception = std::move(exception)]() mutable {
          call(std::move(exception));
        });
  };
}

}  // namespace zuv::conference
