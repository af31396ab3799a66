#include "src/video/snapshot_jpeg.h"

#include <vector>

#include "libyuv/convert_argb.h"
#include "libyuv/convert_from_argb.h"
#include "sdk/base/runtime/video_frame.h"
#include "src/video/jpeg_writer.h"

namespace vela::rtc {

namespace {

constexpr int64_t kMaxSide = 16384;

// R, G, B, A bytes of the record, or empty.
std::vector<uint8_t> ToRgba(const zuv::base::VideoFrame& frame) {
  const int width = static_cast<int>(frame.width);
  const int height = static_cast<int>(frame.height);
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  int result = -1;
  if (frame.format == 1 || frame.format == 2) {
    // 2 is YV12: the same planes with V before U. The sink fills no plane
    // fields for it, so the planes lie packed after each other.
    const int chroma_w = (width + 1) / 2;
    const int chroma_h = (height + 1) / 2;
    const uint8_t* y = frame.data + frame.y_offset;
    const int y_stride = frame.y_stride > 0 ? static_cast<int>(frame.y_stride) : width;
    const uint8_t* first = frame.u_stride > 0 ? frame.data + frame.u_offset : frame.data + width * height;
    const uint8_t* second = frame.v_stride > 0 ? frame.data + frame.v_offset : first + chroma_w * chroma_h;
    const int u_stride = frame.u_stride > 0 ? static_cast<int>(frame.u_stride) : chroma_w;
    const int v_stride = frame.v_stride > 0 ? static_cast<int>(frame.v_stride) : chroma_w;
    const uint8_t* u = frame.format == 1 ? first : second;
    const uint8_t* v = frame.format == 1 ? second : first;
    // libyuv's ABGR is R, G, B, A in memory.
    result = libyuv::I420ToABGR(y, y_stride, u, u_stride, v, v_stride, rgba.data(), width * 4, width, height);
  } else if (frame.format == 3) {
    // libyuv's BGRA is A, R, G, B in memory.
    std::vector<uint8_t> argb(rgba.size());
    result = libyuv::BGRAToARGB(frame.data, width * 4, argb.data(), width * 4, width, height);
    if (result == 0) result = libyuv::ARGBToABGR(argb.data(), width * 4, rgba.data(), width * 4, width, height);
  }
  if (result != 0) return {};
  return rgba;
}

}  // namespace

bool WriteSnapshotJpeg(const std::string& path, const zuv::base::VideoFrame& frame) {
  if (path.empty() || !frame.data || frame.width <= 0 || frame.height <= 0 || frame.width > kMaxSide ||
      frame.height > kMaxSide) {
    return false;
  }
  const std::vector<uint8_t> rgba = ToRgba(frame);
  if (rgba.empty()) return false;
  return SaveRgbaAsJpeg(path, rgba.data(), static_cast<int>(frame.width), static_cast<int>(frame.height));
}

}  // namespace vela::rtc
