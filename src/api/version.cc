/*
 * Gives out the SDK version and build texts, to C++ through RtcEngine and to C through a function
 * that forwards to it.
 */
#include <string>

#include "include/vela/rtc_engine.h"
#include "include/vela/vela_rtc_c.h"

namespace {
constexpr char kSdkVersion[] = "3.9.0";
constexpr char kSdkRevision[] = "5876ab8b";
}  // namespace

namespace vela::rtc {

const char* RtcEngine::GetSDKVersion() { return kSdkVersion; }

const char* RtcEngine::GetSDKBuild() {
  // Static, so the pointer returned stays valid after the call; joined once, on first use.
  static const std::string build = std::string(kSdkVersion) + "." + kSdkRevision;
  return build.c_str();
}

}  // namespace vela::rtc

extern "C" const char* VelaRtc_GetSDKVersion(void) { return vela::rtc::RtcEngine::GetSDKVersion(); }
