// Flat C API of libVelaRTC.
#pragma once

#if defined(VELA_RTC_BUILDING)
#define VELA_RTC_API __attribute__((visibility("default")))
#else
#define VELA_RTC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Version text of the library, valid for the life of the process.
VELA_RTC_API const char* VelaRtc_GetSDKVersion(void);

#ifdef __cplusplus
}
#endif
