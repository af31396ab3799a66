// The recursive lock that older code calls rtc::CriticalSection.
#pragma once

#include "rtc_base/deprecated/recursive_critical_section.h"

namespace rtc {
using CriticalSection = RecursiveCriticalSection;
}  // namespace rtc
