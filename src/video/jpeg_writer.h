// Still-image output of the engine's snapshots: an RGBA picture written as a
// JPEG file.
//
// Threads: any; no shared state.
#pragma once

#include <stdint.h>

#include <string>

namespace vela::rtc {

// libjpeg's 1-100 scale; at 80 its defaults sample chroma 4:2:0.
inline constexpr int kDefaultJpegQuality = 80;

// Writes `rgba` (4 bytes per pixel in R, G, B, A order, `stride` bytes per
// row; 0 means width × 4) to `path`; the alpha byte is dropped. False for
// missing data, sides outside 1-16384, a short stride or a file that
// cannot be written (no partial file is left behind).
bool SaveRgbaAsJpeg(const std::string& path, const uint8_t* rgba, int width, int height, int stride = 0,
                    int quality = kDefaultJpegQuality);

}  // namespace vela::rtc
