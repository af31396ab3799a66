/* Flat C API of libVelaRTC. */
#pragma once

#include "vela_rtc_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version text of the library, valid for the life of the process. */
VELA_RTC_API const char* VelaRtc_GetSDKVersion(void);

/* Description of an engine error code; "" (never NULL) for a code without
 * one. The text belongs to the library and lives as long as the process. */
VELA_RTC_API const char* VelaRtc_GetErrorDescription(int code);

#ifdef __cplusplus
}
#endif
