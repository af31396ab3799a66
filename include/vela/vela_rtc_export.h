/* Export marker of libVelaRTC's public API (C and C++ headers alike). */
#pragma once

#ifndef VELA_RTC_API
#if defined(VELA_RTC_BUILDING)
#define VELA_RTC_API __attribute__((visibility("default")))
#else
#define VELA_RTC_API
#endif
#endif
