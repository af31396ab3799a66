/*
 * Exported C entry points that check their arguments before handing an image to the conversion
 * code behind them. Each one builds a Check on its own stack, feeds it the size, the planes and
 * the strides, and asks Passed once. A refusal logs one line and returns -1 before any pixel is
 * read or written; otherwise the result of the conversion is returned unchanged. The first fault
 * found sticks, so the order of the chained calls decides which one the log names. Buffer lengths
 * are not arguments, so the caller must supply planes that hold stride times rows.
 */
#include "src/video/image_helpers.h"

#include <cstdlib>

#include "include/vela/rtc_image_helpers.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_utils.h"

namespace vela::rtc::image {

// Both limits are inclusive: 16384 passes and 16385 does not. A negative height is accepted down
// to -16384 because it means a flipped image, while a width has no such meaning. Comparing with
// -kMaxSide avoids taking the absolute value of the smallest int, which would overflow.
const char* SizeFault(int width, int height) {
  if (width <= 0 || width > kMaxSide) return "width out of range";
  if (height == 0 || height > kMaxSide || height < -kMaxSide) return "height out of range";
  return nullptr;
}

namespace {

// Collects the faults of one call; the first one is logged.
class Check {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the object; the callers pass string
  // literals.
  explicit Check(const char* function) : function_(function) {}

  // Called first in each chain, so that an impossible size is reported rather than the strides
  // that look wrong because of it.
  Check& Size(int width, int height) {
    if (!fault_) fault_ = SizeFault(width, height);
    return *this;
  }
  // Compares the pointer only and never reads through it. The name is stored just when this check
  // is the one that fails.
  Check& Plane(const void* plane, const char* name) {
    if (!fault_ && plane == nullptr) {
      fault_ = "null plane";
      name_ = name;
    }
    return *this;
  }
  // The row length is 64-bit because the caller computes it even when Size has already failed: a
  // width near the int limit times 4 would overflow an int. For a positive width, a negative
  // stride is always below the row and is refused, so flipping is asked for through the height
  // alone.
  Check& Stride(int stride, int64_t row, const char* name) {
    if (!fault_ && stride < row) {
      fault_ = "stride below the row";
      name_ = name;
    }
    return *this;
  }
  // Exact values only: -90 and 360 are refused, not normalized.
  Check& Mode(int mode) {
    if (!fault_ && mode != 0 && mode != 90 && mode != 180 && mode != 270)
      fault_ = "rotation not 0, 90, 180 or 270";
    return *this;
  }
  // True when nothing is wrong; else logs the fault and answers false.
  bool Passed(int width, int height) const {
    // Call it after the last check and before touching any plane, as the checks themselves only
    // record.
    if (!fault_) return true;
    // Size and rotation faults carry no plane name, so the separating space is left out together
    // with the name.
    VELA_LOG(ERROR) << function_ << " refused: " << fault_ << (name_ ? " " : "")
                    << (name_ ? name_ : "") << ", width:" << width << ", height:" << height;
    return false;
  }

 private:
  const char* function_;
  // Null means no fault so far; each check tests this before it writes, which is what keeps the
  // first fault.
  const char* fault_ = nullptr;
  const char* name_ = nullptr;
};

}  // namespace
}  // namespace vela::rtc::image

using vela::rtc::image::Check;
using vela::rtc::image::ChromaRowBytes;
using vela::rtc::image::RowBytes;

extern "C" {

// For width 7 the smallest strides are 28 for ARGB, 7 for Y and 8 for UV: the odd last column
// still takes a full pair of chroma bytes, (7 + 1) / 2 * 2.
VELA_RTC_API int RtcARGBToNV12(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y,
                               int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv, int width,
                               int height) {
  Check check("RtcARGBToNV12");
  check.Size(width, height)
      .Plane(src_argb, "src_argb")
      .Plane(dst_y, "dst_y")
      .Plane(dst_uv, "dst_uv")
      .Stride(src_stride_argb, RowBytes(width, 4), "src_stride_argb")
      .Stride(dst_stride_y, RowBytes(width, 1), "dst_stride_y")
      .Stride(dst_stride_uv, ChromaRowBytes(width, true), "dst_stride_uv");
  if (!check.Passed(width, height)) return -1;
  return zuv::base::ARGBToNV12(src_argb, src_stride_argb, dst_y, dst_stride_y, dst_uv,
                               dst_stride_uv, width, height);
}

// Both formats use four bytes per pixel, so source and destination have the same minimum stride.
VELA_RTC_API int RtcARGBToABGR(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_abgr,
                               int dst_stride_abgr, int width, int height) {
  Check check("RtcARGBToABGR");
  check.Size(width, height)
      .Plane(src_argb, "src_argb")
      .Plane(dst_abgr, "dst_abgr")
      .Stride(src_stride_argb, RowBytes(width, 4), "src_stride_argb")
      .Stride(dst_stride_abgr, RowBytes(width, 4), "dst_stride_abgr");
  if (!check.Passed(width, height)) return -1;
  return zuv::base::ARGBToABGR(src_argb, src_stride_argb, dst_abgr, dst_stride_abgr, width, height);
}

// Source chroma lies in two planes and the destination's in one interleaved plane, so their
// minimum strides differ: for width 7, 4 bytes each for U and V but 8 for VU.
VELA_RTC_API int RtcI420ToNV21(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                               int src_stride_u, const uint8_t* src_v, int src_stride_v,
                               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_vu, int dst_stride_vu,
                               int width, int height) {
  Check check("RtcI420ToNV21");
  check.Size(width, height)
      .Plane(src_y, "src_y")
      .Plane(src_u, "src_u")
      .Plane(src_v, "src_v")
      .Plane(dst_y, "dst_y")
      .Plane(dst_vu, "dst_vu")
      .Stride(src_stride_y, RowBytes(width, 1), "src_stride_y")
      .Stride(src_stride_u, ChromaRowBytes(width, false), "src_stride_u")
      .Stride(src_stride_v, ChromaRowBytes(width, false), "src_stride_v")
      .Stride(dst_stride_y, RowBytes(width, 1), "dst_stride_y")
      .Stride(dst_stride_vu, ChromaRowBytes(width, true), "dst_stride_vu");
  if (!check.Passed(width, height)) return -1;
  return zuv::base::I420ToNV21(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_y,
                               dst_stride_y, dst_vu, dst_stride_vu, width, height);
}

VELA_RTC_API int RtcI420Rotate(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                               int src_stride_u, const uint8_t* src_v, int src_stride_v,
                               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u,
                               uint8_t* dst_v, int dst_stride_v, int width, int height, int mode) {
  // The destination's rows are as wide as the source is high for 90 and 270.
  const int dst_width = (mode == 90 || mode == 270) ? std::abs(height) : width;
  Check check("RtcI420Rotate");
  // Source strides are measured against width and destination strides against dst_width. For 640 x
  // -480 at 90 degrees the source needs 640 and 320, the destination 480 and 240. An unknown mode
  // leaves dst_width at width, which does no harm because Mode records its fault ahead of the
  // planes and strides.
  check.Size(width, height)
      .Mode(mode)
      .Plane(src_y, "src_y")
      .Plane(src_u, "src_u")
      .Plane(src_v, "src_v")
      .Plane(dst_y, "dst_y")
      .Plane(dst_u, "dst_u")
      .Plane(dst_v, "dst_v")
      .Stride(src_stride_y, RowBytes(width, 1), "src_stride_y")
      .Stride(src_stride_u, ChromaRowBytes(width, false), "src_stride_u")
      .Stride(src_stride_v, ChromaRowBytes(width, false), "src_stride_v")
      .Stride(dst_stride_y, RowBytes(dst_width, 1), "dst_stride_y")
      .Stride(dst_stride_u, ChromaRowBytes(dst_width, false), "dst_stride_u")
      .Stride(dst_stride_v, ChromaRowBytes(dst_width, false), "dst_stride_v");
  if (!check.Passed(width, height)) return -1;
  return zuv::base::I420Rotate(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_y,
                               dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v, width,
                               height, mode);
}

VELA_RTC_API int RtcI420Copy(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                             int src_stride_u, const uint8_t* src_v, int src_stride_v,
                             uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u,
                             uint8_t* dst_v, int dst_stride_v, int width, int height) {
  Check check("RtcI420Copy");
  // The chain is split into statements here because the Y checks depend on dst_y; the Check object
  // carries an earlier fault across them.
  check.Size(width, height);
  // Without dst_y the Y plane is left alone, and its source is not read.
  if (dst_y != nullptr) {
    check.Plane(src_y, "src_y")
        .Stride(src_stride_y, RowBytes(width, 1), "src_stride_y")
        .Stride(dst_stride_y, RowBytes(width, 1), "dst_stride_y");
  }
  // Chroma has no such option: all four U and V pointers are required even when Y is skipped.
  check.Plane(src_u, "src_u")
      .Plane(src_v, "src_v")
      .Plane(dst_u, "dst_u")
      .Plane(dst_v, "dst_v")
      .Stride(src_stride_u, ChromaRowBytes(width, false), "src_stride_u")
      .Stride(src_stride_v, ChromaRowBytes(width, false), "src_stride_v")
      .Stride(dst_stride_u, ChromaRowBytes(width, false), "dst_stride_u")
      .Stride(dst_stride_v, ChromaRowBytes(width, false), "dst_stride_v");
  if (!check.Passed(width, height)) return -1;
  return zuv::base::I420Copy(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_y,
                             dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v, width, height);
}

}  // extern "C"
