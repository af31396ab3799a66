#include "sdk/base/sdp_utils/sys_info.h"

namespace zuv::base {

SysInfo GetSysInfo() {
  return GetSysInfo(&::uname);
}

SysInfo GetSysInfo(int (*uname_function)(struct utsname*)) {
  struct utsname name {};
  const bool ok = uname_function && uname_function(&name) == 0;
  return SysInfo({"C++", kSdkRevision}, {ok ? name.sysname : "Unknown", ok ? name.release : "Unknown"},
                 {"WebRTC", kWebRtcRevision});
}

bool IsBase64String(const std::string& text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zuv::base
