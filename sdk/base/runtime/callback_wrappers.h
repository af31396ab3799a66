// Wrappers that keep a completion callback from running inside the operation
// that received it: the wrapped callback, when called, posts the caller's
// callback as a task, either to "zuv-sdk-app-observer-queue" (the
// application's callbacks) or to "zuv-sdk-main" (callbacks between the SDK's
// own layers). An empty callback is never posted, and a post to a queue or
// thread that does not exist is dropped (its arguments released). Wrapped
// callbacks may be called on any thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/exception.h"

namespace zuv::base {

// On the application-observer queue: the task logs "SdkThread::Post2App
// from:" `name` and calls the callback with the arguments of the call.
//
// Without arguments and with an Exception (the conference client's forms),
// each copy of the wrapper delivers at most once.
std::function<void()> WrapLoggedCallback(std::string name, std::function<void()> callback);
std::function<void(std::unique_ptr<Exception>)> WrapLoggedCallback(
    std::string name,
    std::function<void(std::unique_ptr<Exception>)> callback);
// With one text (a success that carries a value) and with a code and a text
// (a failure), every call posts a task with copies of its arguments.
std::function<void(const std::string&)> WrapLoggedCallback(
    std::string name,
    std::function<void(const std::string&)> callback);
std::function<void(int32_t, const std::string&)> WrapLoggedCallback(
    std::string name,
    std::function<void(int32_t, const std::string&)> callback);

// On the SDK thread. `from` names the wrapper (the callback's qualified name
// and a file, e.g. rtc::Location("DialogManager::MakeCall->OnSuccess",
// "Wrapped")) and is the location the post carries; its texts must outlive
// the wrapper (literals).
//
// The first call of the wrapper or of any of its copies while the SDK thread
// exists hands the callback over to the post, so it runs at most once; later
// calls do nothing.
std::function<void()> WrapFailureCallback(const rtc::Location& from,
                                          std::function<void()> callback);
// Every call posts a copy of the callback with the code and the text, so it
// may run more than once.
std::function<void(int32_t, const std::string&)> WrapErrorCallback(
    const rtc::Location& from,
    std::function<void(int32_t, const std::string&)> callback);

}  // namespace zuv::base
