/*
 * Gives C callers the SDK version, a static string they must not free.
 */
#include "include/vela/vela_rtc_c.h"

namespace {
constexpr char kSdkVersion[] = "3.9.0";
}

extern "C" const char* VelaRtc_GetSDKVersion(void) { return kSdkVersion; }
