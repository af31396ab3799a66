// The running system as the signalling and statistics messages describe it
// (SDK kind and revision, operating system, media runtime), and the base64
// alphabet test of join tokens. Stateless; any thread.
#pragma once

#include <sys/utsname.h>

#include <string>
#include <utility>

namespace zuv::base {

// Build revisions, fixed at build time: "unknown+" and eight hex digits.
inline constexpr char kSdkRevision[] = "unknown+005d6c92";
inline constexpr char kWebRtcRevision[] = "unknown+3c445bc8";

struct SysInfo {
  using TextPair = std::pair<std::string, std::string>;

  SysInfo(TextPair sdk_pair, TextPair os_pair, TextPair runtime_pair)
      : sdk(std::move(sdk_pair)), os(std::move(os_pair)), runtime(std::move(runtime_pair)) {}

  TextPair sdk;      // type ("C++"), version
  TextPair os;       // name, version (uname's sysname and release)
  TextPair runtime;  // name ("WebRTC"), version
};

// Reads uname on every call; "Unknown" for the os texts when it fails.
SysInfo GetSysInfo();
// The same with the uname function given (tests).
SysInfo GetSysInfo(int (*uname_function)(struct utsname*));

// Every character is an ASCII letter, a digit, '+', '/' or '=' (anywhere);
// true for the empty text. Length and padding are not checked.
bool IsBase64String(const std::string& text);

}  // namespace zuv::base
