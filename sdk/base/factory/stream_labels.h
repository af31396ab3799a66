// Labels of local media streams and their tracks: "MediaStream-", "AudioTrack-"
// or "VideoTrack-" and an identifier in the 8-4-4-4-12 layout whose first
// group is a process-wide counter (eight decimal digits, modulo 100000000)
// and whose last four groups are drawn once per process from OpenSSL's
// generator (version digit 4, variant bits 10); in the short form "MS-",
// "AT-" or "VT-" and a non-zero 32-bit random number. A label still in use in
// the process is never handed out again: the generator draws anew.
//
// Threads: any; the counter, the groups and the in-use set are process-wide
// and guarded.
#pragma once

#include <stdint.h>

#include <string>

namespace zuv::base {

// Label kinds.
inline constexpr int32_t kLabelMediaStream = 0;
inline constexpr int32_t kLabelAudioTrack = 1;
inline constexpr int32_t kLabelVideoTrack = 2;

// A fresh label of `kind` (another kind: the identifier alone), marked in use
// until ReleaseStreamLabel. `short_form`: the "MS-" form.
std::string CreateStreamLabel(int32_t kind, bool short_form);
// The label may be handed out again. Unknown labels are ignored.
void ReleaseStreamLabel(const std::string& label);

}  // namespace zuv::base
