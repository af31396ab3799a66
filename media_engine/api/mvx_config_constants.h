// Built-in text constants of the media engine: the default field-trial list
// and its lookup, the packet-loss-concealment library names, the TURN manager
// constants and the video dumper's path separator.
#pragma once

#include <string>
#include <string_view>

namespace vela::media {

// "Name/Value/Name/Value/..." pairs that every media object sees by default.
extern const std::string kBuiltInFieldTrials;

// The active field-trial text becomes |trials| followed directly by the
// built-in list (|trials| must end with "/"); null means the built-in list alone.
void InitMediaFieldTrials(const char* trials);
// Value of the first pair named |name| in the active text, or "".
std::string FindMediaFieldTrial(std::string_view name);
// The same lookup over any trial text.
std::string FindFieldTrialIn(std::string_view trials, std::string_view name);

// Packet-loss-concealment library, appended to the client audio dplc_path.
extern const std::string kDplcLibraryFileName;
extern const std::string kDplcCreateEntry;
extern const std::string kDplcDestroyEntry;
extern const std::string kDplcSetLogCallbackEntry;
extern const std::string kDplcSetLogLevelEntry;

// TURN manager.
extern const std::string kTurnSelectTimeoutErrorCode;
extern const std::string kIpv4AnyAddress;
extern const std::string kIpv6AnyAddress;

// Video dumper.
extern const std::string kVideoDumpPathSeparator;

}  // namespace vela::media
