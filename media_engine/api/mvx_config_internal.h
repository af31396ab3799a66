// Helpers private to the configuration module.
#pragma once

#include <string>

// The record writers (mvx_config_writers*.cc) are built into the library when
// present; log lines that embed a record's text use them through this macro.
#if defined(VELA_MVX_HAS_WRITERS)
#define VELA_MVX_RECORD_TEXT(record) (record).ToString()
#else
#define VELA_MVX_RECORD_TEXT(record) std::string()
#endif

#include <vector>

namespace vela::media {

// The keys that the server update and the preload update visit, in order.
std::vector<std::string> MvxConfigServerUpdateKeys();
std::vector<std::string> MvxConfigPreloadKeys();
// |text| with the values of "password", "username", "privateKey" and
// "credential" members replaced by "******" (also in text that is not JSON).
std::string MaskSecrets(const std::string& text);

}  // namespace vela::media
