// Writes a remote stream's snapshot record (I420, YV12 or BGRA as the
// stream's snapshot sink builds it) as a JPEG file. Threads: any.
#pragma once

#include <string>

namespace zuv::base {
struct VideoFrame;
}

namespace vela::rtc {

// False for an unsupported or inconsistent record or when the file cannot
// be written (a partial file is removed).
bool WriteSnapshotJpeg(const std::string& path, const zuv::base::VideoFrame& frame);

}  // namespace vela::rtc
