// The engine class of the public C++ API: its static entry points.
#pragma once

#include "rtc_engine_defines.h"
#include "rtc_engine_listeners.h"
#include "rtc_engine_types.h"
#include "vela_rtc_export.h"

namespace vela {
namespace rtc {

class VELA_RTC_API RtcEngine {
 public:
  // Version text, for example "3.9.0"; lives as long as the process.
  static const char* GetSDKVersion();
  // Version text, "." and the source revision; the same pointer every call.
  static const char* GetSDKBuild();
  // Description of an engine error code; "" (never null) for a code without
  // one. The text belongs to the library and lives as long as the process.
  static const char* GetErrorDescription(int code);

 protected:
  // Engines are released through the library, never deleted by the caller.
  virtual ~RtcEngine() {}
};

}  // namespace rtc
}  // namespace vela
