/*
 * Wraps one dlopen handle: Load or LoadSelf fills handle_, GetFunctionPointer looks symbols up in
 * it and Unload closes it. Both loads drop the earlier handle before they try the new one, so a
 * failed attempt leaves the object empty. Error text comes from dlerror, which is cleared ahead of
 * each dlopen and dlsym so that a message left by an earlier call is not reported.
 */
#include "media_engine/rtc_base/dynamic_load_lib.h"

#include <dlfcn.h>

#include "rtc_base/logging.h"

namespace vela::base {
namespace {

std::string LoaderError() {
  const char* text = dlerror();
  return text ? text : "unknown";
}

}  // namespace

DynamicLoadLib::DynamicLoadLib() { RTC_LOG(LS_INFO) << "DynamicLoadLib:ctor"; }

DynamicLoadLib::~DynamicLoadLib() {
  RTC_LOG(LS_INFO) << "DynamicLoadLib:dtor";
  // Unload logs an error on an empty object, so it is called only when there is a handle.
  if (handle_) Unload();
}

bool DynamicLoadLib::Load(const std::string& path) {
  if (handle_) Unload();
  if (path.empty() || path.front() != '/') {
    // A bare name would go through the loader's search path: only a folder
    // the application named may provide code.
    RTC_LOG(LS_ERROR) << "DynamicLoadLib: refused path \"" << path << "\": not absolute";
    return false;
  }
  dlerror();
  // With lazy binding, a function that the library itself needs but cannot find shows up at its
  // first call, not here.
  handle_ = dlopen(path.c_str(), RTLD_LAZY);
  if (!handle_) {
    RTC_LOG(LS_ERROR) << "DynamicLoadLib: Load module: " << path << " failed, error: " << LoaderError();
    return false;
  }
  path_ = path;
  RTC_LOG(LS_INFO) << "DynamicLoadLib: Load module: " << path << " success";
  return true;
}

bool DynamicLoadLib::LoadSelf() {
  if (handle_) Unload();
  dlerror();
  handle_ = dlopen(nullptr, RTLD_LAZY);
  if (!handle_) {
    RTC_LOG(LS_ERROR) << "DynamicLoadLib: Load module: (process) failed, error: " << LoaderError();
    return false;
  }
  // Stays empty while loaded() is true, so an empty path does not mean that nothing is open.
  path_.clear();
  RTC_LOG(LS_INFO) << "DynamicLoadLib: Load module: (process) success";
  return true;
}

void* DynamicLoadLib::GetFunctionPointer(const std::string& name) const {
  if (!handle_) {
    RTC_LOG(LS_ERROR) << "GetFunctionPointer: current not load any library";
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(handle_, name.c_str());
  if (!symbol) {
    RTC_LOG(LS_ERROR) << "GetFunctionPointer: Load function : " << name << " failed, error: " << LoaderError();
    return nullptr;
  }
  RTC_LOG(LS_INFO) << "GetFunctionPointer: Load function : " << name << " success";
  return symbol;
}

std::string DynamicLoadLib::FileInFolder(const std::string& folder, const std::string& name, const char* what,
                                         std::string* why) {
  why->clear();
  if (folder.empty()) {
    *why = std::string(what) + " folder not set";
    return std::string();
  }
  if (folder.front() != '/') {
    *why = std::string(what) + " folder \"" + folder + "\" not absolute";
    return std::string();
  }
  // One leading slash is dropped so that the join adds just one: folder "/opt/x/" and name "/a.so"
  // give "/opt/x/a.so".
  const std::string file = !name.empty() && name.front() == '/' ? name.substr(1) : name;
  return folder.back() == '/' ? folder + file : folder + "/" + file;
}

void DynamicLoadLib::Unload() {
  if (!handle_) {
    RTC_LOG(LS_ERROR) << "Unload: not load any library now";
    return;
  }
  dlclose(handle_);
  handle_ = nullptr;
  path_.clear();
}

}  // namespace vela::base
