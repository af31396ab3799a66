// Process-wide lookups of the conference SDK: the optional protocol features
// a conference server supports (by its version number) and the text names of
// audio codecs, video codecs and capture resolutions.
//
// Threads: any. The tables are immutable after their first use (built once,
// thread-safely).
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>

namespace zuv::base {

// The feature name of servers that serve several transports.
inline constexpr char kFeatureMultiTransport[] = "multi_transport";
inline constexpr int32_t kMultiTransportMinVersion = 4020923;

// Answers of AudioCodecFromName and VideoCodecFromName for unlisted names.
inline constexpr int32_t kUnknownAudioCodec = 10;
inline constexpr int32_t kUnknownVideoCodec = 6;

// Clears `features`, then fills it with every feature of the entries whose
// minimum version is not above `server_version`; logs
// "Features supported by server(v:<version>): name,...".
void GetServerFeatures(int32_t server_version, std::set<std::string>* features);

// Exact, case-sensitive lookups.
int32_t AudioCodecFromName(const std::string& name);
int32_t VideoCodecFromName(const std::string& name);

// "cif", "vga", "hd720p", "hd1080p" to width x height.
const std::map<std::string, std::pair<int32_t, int32_t>>& ResolutionTable();

}  // namespace zuv::base
