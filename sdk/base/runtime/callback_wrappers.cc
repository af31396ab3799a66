/*
 * Wraps callbacks so that calling the wrapper posts the real call instead of running it in place.
 * The logged wrappers post through SdkThread::Post2App under a name, the failure and error
 * wrappers through SdkThread::Post with a location. Wrappers that take no argument or an exception
 * give up their callback on use, while those taking text can be called repeatedly. An empty
 * callback turns the call into a no-op.
 */
#include "sdk/base/runtime/callback_wrappers.h"

#include <mutex>
#include <utility>

#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {

// The callback lives inside the lambda, so each copy of the returned function has its own: two
// copies made before the first call can post twice.
std::function<void()> WrapLoggedCallback(std::string name, std::function<void()> callback) {
  return [name = std::move(name), callback = std::move(callback)]() mutable {
    if (!callback) return;
    std::function<void()> call = std::move(callback);
    // A moved-from std::function is left in an unspecified state; nulling it makes the next call
    // stop at the check above.
    callback = nullptr;
    SdkThread::Post2App(name, [call = std::move(call)]() { call(); });
  };
}

std::function<void(std::unique_ptr<Exception>)> WrapLoggedCallback(
    std::string name,
    std::function<void(std::unique_ptr<Exception>)> callback) {
  return [name = std::move(name),
          callback = std::move(callback)](std::unique_ptr<Exception> exception) mutable {
    if (!callback) return;
    std::function<void(std::unique_ptr<Exception>)> call = std::move(callback);
    callback = nullptr;
    // Owning the exception makes this lambda move-only, and it is mutable so that the exception
    // can be moved on into the callback.
    SdkThread::Post2App(name, [call = std::move(call), exception = std::move(exception)]() mutable {
      call(std::move(exception));
    });
  };
}

std::function<void(const std::string&)> WrapLoggedCallback(
    std::string name,
    std::function<void(const std::string&)> callback) {
  return [name = std::move(name), callback = std::move(callback)](const std::string& text) {
    if (callback) SdkThread::Post2App(name, callback, text);
  };
}

std::function<void(int32_t, const std::string&)> WrapLoggedCallback(
    std::string name,
    std::function<void(int32_t, const std::string&)> callback) {
  return [name = std::move(name), callback = std::move(callback)](int32_t code,
                                                                  const std::string& text) {
    if (callback) SdkThread::Post2App(name, callback, code, text);
  };
}

namespace {

// The callback of a once-only wrapper, shared by the wrapper's copies (a
// layer may keep one copy for the transport's answer and one for a timer).
struct OnceTarget {
  std::mutex mutex;
  std::function<void()> callback;

  // The first caller gets the callback; later or concurrent ones get an empty function.
  std::function<void()> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::function<void()> taken = std::move(callback);
    callback = nullptr;
    return taken;
  }
};

}  // namespace

// Copies share one target, so if two of them fire, the callback is posted once.
std::function<void()> WrapFailureCallback(const rtc::Location& from,
                                          std::function<void()> callback) {
  auto target = std::make_shared<OnceTarget>();
  target->callback = std::move(callback);
  return [from, target = std::move(target)] {
    // Without the SDK thread the callback stays with the wrapper.
    if (SdkThread::thread() == nullptr) return;
    std::function<void()> call = target->Take();
    if (!call) return;
    SdkThread::Post(from, [call = std::move(call)] { call(); });
  };
}

std::function<void(int32_t, const std::string&)> WrapErrorCallback(
    const rtc::Location& from,
    std::function<void(int32_t, const std::string&)> callback) {
  return [from, callback = std::move(callback)](int32_t code, const std::string& text) {
    if (!callback) return;
    // Captures text by value, because the caller's reference may be gone when the task runs.
    SdkThread::Post(from, [callback, code, text] { callback(code, text); });
  };
}

}  // namespace zuv::base
