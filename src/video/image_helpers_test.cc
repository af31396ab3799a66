/*
 * Tests the exported image helpers from two sides: accepted calls must give exactly what libyuv
 * gives, and refused calls must return -1, log the helper's name and leave the output alone. The
 * comparison test runs both implementations on the same seeded noise and compares whole buffers,
 * padding included. The refusal test walks a table of bad calls over shared buffers. The remaining
 * tests use tiny images with known values to pin down flipping, byte order, rotation direction and
 * the limits.
 */
#include "src/video/image_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "include/vela/rtc_image_helpers.h"
#include "libyuv/convert_from.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"
#include "media_engine/rtc_base/log.h"

namespace vela::rtc {
namespace {

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Only the low byte
// of each generated number is kept.
std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// An I420 image with padded rows, planes in separate buffers.
struct I420 {
  // The plane sizes are computed from the strides, so the strides must be initialized first. With
  // w 7, h 5 and pad 3, stride_y is 10 and stride_c is 7, giving 50 bytes of Y and 21 each of U
  // and V. The three seeds differ so that swapped planes would show up as a mismatch. Height must
  // be positive here; callers pass the absolute value.
  I420(int w, int h, int pad, uint32_t seed)
      : stride_y(w + pad),
        stride_c((w + 1) / 2 + pad),
        y(Noise(static_cast<size_t>(stride_y) * h, seed)),
        u(Noise(static_cast<size_t>(stride_c) * ((h + 1) / 2), seed + 1)),
        v(Noise(static_cast<size_t>(stride_c) * ((h + 1) / 2), seed + 2)) {}
  // Members are initialized in declaration order, so both strides have to stay above the vectors
  // that use them.
  int stride_y;
  int stride_c;
  std::vector<uint8_t> y, u, v;
};

struct Size {
  int width;
  int height;  // negative: the source is read bottom-up
  int pad;     // bytes beyond each row
};

// Odd sides, a single row and column, flipped images and padded rows.
const Size kSizes[] = {{1, 1, 0},   {2, 2, 0},   {7, 5, 3},    {16, 9, 0},
                       {33, 17, 5}, {64, -6, 0}, {13, -11, 2}, {640, 480, 16}};

// Libyuv is called directly as the reference, with the same arguments and an identical copy of the
// destination. The return values are compared as well as the pixels.
TEST(ImageHelpersTest, ConversionsMatchLibyuv) {
  for (const Size& s : kSizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    // Buffers are sized by the absolute height, while the signed height goes to the calls, where
    // it selects flipping.
    const int h = std::abs(s.height);
    // Chroma sides round up, so a 1x1 image still has one chroma sample and 7x5 has 4x3.
    const int cw = (s.width + 1) / 2, ch = (h + 1) / 2;
    const int argb_stride = s.width * 4 + s.pad;
    const std::vector<uint8_t> argb = Noise(static_cast<size_t>(argb_stride) * h, 11);
    const I420 src(s.width, h, s.pad, 21);

    {  // ARGB to NV12
      const int sy = s.width + s.pad, suv = cw * 2 + s.pad;
      // The reference buffers are copied from the filled ones, so both sides start with the same
      // bytes. Comparing the full vectors then also catches a write into the row padding made by
      // one side only. For 7x5 with pad 3, the strides are 10 and 11, and uv holds 33 bytes.
      std::vector<uint8_t> y(sy * h, 0xAA), uv(suv * ch, 0xAA), ry = y, ruv = uv;
      EXPECT_EQ(
          RtcARGBToNV12(argb.data(), argb_stride, y.data(), sy, uv.data(), suv, s.width, s.height),
          libyuv::ARGBToNV12(argb.data(), argb_stride, ry.data(), sy, ruv.data(), suv, s.width,
                             s.height));
      EXPECT_EQ(y, ry);
      EXPECT_EQ(uv, ruv);
    }
    {  // ARGB to ABGR
      // Source and destination share one stride, so argb.size() is also the right size for the
      // output.
      std::vector<uint8_t> out(argb.size(), 0xAA), ref = out;
      EXPECT_EQ(
          RtcARGBToABGR(argb.data(), argb_stride, out.data(), argb_stride, s.width, s.height),
          libyuv::ARGBToABGR(argb.data(), argb_stride, ref.data(), argb_stride, s.width, s.height));
      EXPECT_EQ(out, ref);
    }
    {  // I420 to NV21
      // The VU rows are packed with no padding even when the source rows have some, so the source
      // and destination strides are independent.
      const int suv = cw * 2;
      std::vector<uint8_t> y(src.stride_y * h, 0xAA), vu(suv * ch, 0xAA), ry = y, rvu = vu;
      EXPECT_EQ(
          RtcI420ToNV21(src.y.data(), src.stride_y, src.u.data(), src.stride_c, src.v.data(),
                        src.stride_c, y.data(), src.stride_y, vu.data(), suv, s.width, s.height),
          libyuv::I420ToNV21(src.y.data(), src.stride_y, src.u.data(), src.stride_c, src.v.data(),
                             src.stride_c, ry.data(), src.stride_y, rvu.data(), suv, s.width,
                             s.height));
      EXPECT_EQ(y, ry);
      EXPECT_EQ(vu, rvu);
    }
    {  // I420 copy
      // The destination starts as noise from a different seed than the source, so a copy that did
      // nothing would not pass as correct pixels by matching the source. Copying out into ref
      // gives both sides the same starting bytes.
      I420 out(s.width, h, s.pad, 0), ref = out;
      EXPECT_EQ(
          RtcI420Copy(src.y.data(), src.stride_y, src.u.data(), src.stride_c, src.v.data(),
                      src.stride_c, out.y.data(), out.stride_y, out.u.data(), out.stride_c,
                      out.v.data(), out.stride_c, s.width, s.height),
          libyuv::I420Copy(src.y.data(), src.stride_y, src.u.data(), src.stride_c, src.v.data(),
                           src.stride_c, ref.y.data(), ref.stride_y, ref.u.data(), ref.stride_c,
                           ref.v.data(), ref.stride_c, s.width, s.height));
      EXPECT_EQ(out.y, ref.y);
      EXPECT_EQ(out.u, ref.u);
      EXPECT_EQ(out.v, ref.v);
    }
    for (int mode : {0, 90, 180, 270}) {
      SCOPED_TRACE(mode);
      const bool swap = mode == 90 || mode == 270;
      // A quarter turn swaps the sides: 7x5 becomes 5x7, and 64 x -6 becomes 6x64. The absolute
      // height is used because a destination has no sign.
      const int dw = swap ? h : s.width, dh = swap ? s.width : h;
      // The padding is a fixed 1 rather than the source's, which keeps the destination stride from
      // being taken for the source stride in many of the sizes.
      I420 out(dw, dh, 1, 0), ref = out;
      EXPECT_EQ(RtcI420Rotate(src.y.data(), src.stride_y, src.u.data(), src.stride_c, src.v.data(),
                              src.stride_c, out.y.data(), out.stride_y, out.u.data(), out.stride_c,
                              out.v.data(), out.stride_c, s.width, s.height, mode),
                libyuv::I420Rotate(src.y.data(), src.stride_y, src.u.data(), src.stride_c,
                                   src.v.data(), src.stride_c, ref.y.data(), ref.stride_y,
                                   ref.u.data(), ref.stride_c, ref.v.data(), ref.stride_c, s.width,
                                   s.height, static_cast<libyuv::RotationMode>(mode)));
      EXPECT_EQ(out.y, ref.y);
      EXPECT_EQ(out.u, ref.u);
      EXPECT_EQ(out.v, ref.v);
    }
  }
}

// Every refused call answers -1, writes nothing and logs which helper refused.
TEST(ImageHelpersTest, RefusalsWriteNothingAndLog) {
  // The base image is 8x4. Every buffer has 128 bytes, enough for its largest use as an ARGB
  // image, so the same few buffers can stand for any plane.
  const int w = 8, h = 4;
  const std::vector<uint8_t> src = Noise(w * h * 4, 3);
  std::vector<uint8_t> d1(w * h * 4, 0x5A), d2(w * h * 4, 0x5A), d3(w * h * 4, 0x5A);
  // Short names keep the table readable: s serves as every source plane, and a, b and c are the
  // destinations.
  const uint8_t* s = src.data();
  uint8_t* a = d1.data();
  uint8_t* b = d2.data();
  uint8_t* c = d3.data();
  // Minimum stride of a separate U or V plane for width 8, that is 4.
  const int cs = w / 2;
  // The text is the helper's name expected in the log. The lambdas capture locals by reference, so
  // the calls must run inside this test.
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  // Valid strides for this image are 32 for ARGB, 8 for Y and interleaved chroma, and 4 for
  // separate chroma. Cases step just outside a limit where there is one: 31 for 32, 7 for 8, 16385
  // for 16384. At 90 degrees the destination limits become 4 and 2, so 3 and 1 are the failing
  // values. When adding a case, keep the other arguments valid, or an earlier check may refuse the
  // call and hide the one under test.
  const Case cases[] = {
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(nullptr, w * 4, a, w, b, w, w, h); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4, nullptr, w, b, w, w, h); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4, a, w, nullptr, w, w, h); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4, a, w, b, w, 0, h); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4, a, w, b, w, -8, h); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4, a, w, b, w, w, 0); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4, a, w, b, w, 16385, 1); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4, a, w, b, w, 1, 16385); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4, a, w, b, w, 1, -16385); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4 - 1, a, w, b, w, w, h); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, -w * 4, a, w, b, w, w, h); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4, a, w - 1, b, w, w, h); }},
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, w * 4, a, w, b, w - 1, w, h); }},
      // An odd width still needs a whole U V pair for its last column.
      {"RtcARGBToNV12", [&] { return RtcARGBToNV12(s, 28, a, 7, b, 7, 7, h); }},
      {"RtcARGBToABGR", [&] { return RtcARGBToABGR(s, w * 4, nullptr, w * 4, w, h); }},
      {"RtcARGBToABGR", [&] { return RtcARGBToABGR(nullptr, w * 4, a, w * 4, w, h); }},
      {"RtcARGBToABGR", [&] { return RtcARGBToABGR(s, w * 4, a, w * 4 - 4, w, h); }},
      {"RtcARGBToABGR", [&] { return RtcARGBToABGR(s, w * 4, a, w * 4, w, 0); }},
      {"RtcI420ToNV21", [&] { return RtcI420ToNV21(s, w, s, cs, nullptr, cs, a, w, b, w, w, h); }},
      {"RtcI420ToNV21", [&] { return RtcI420ToNV21(s, w, s, cs, s, cs, a, w, nullptr, w, w, h); }},
      {"RtcI420ToNV21", [&] { return RtcI420ToNV21(s, w, s, cs - 1, s, cs, a, w, b, w, w, h); }},
      {"RtcI420ToNV21", [&] { return RtcI420ToNV21(s, w, s, cs, s, cs, a, w, b, w - 1, w, h); }},
      {"RtcI420ToNV21", [&] { return RtcI420ToNV21(s, w, s, cs, s, cs, a, w, b, w, -1, h); }},
      {"RtcI420Rotate",
       [&] { return RtcI420Rotate(s, w, s, cs, s, cs, a, w, b, cs, c, cs, w, h, 45); }},
      {"RtcI420Rotate",
       [&] { return RtcI420Rotate(s, w, s, cs, s, cs, a, w, b, cs, c, cs, w, h, -90); }},
      {"RtcI420Rotate",
       [&] { return RtcI420Rotate(s, w, s, cs, s, cs, a, w, b, cs, nullptr, cs, w, h, 90); }},
      {"RtcI420Rotate",
       [&] { return RtcI420Rotate(nullptr, w, s, cs, s, cs, a, w, b, cs, c, cs, w, h, 0); }},
      // For 90 and 270 the destination rows are |height| wide.
      {"RtcI420Rotate",
       [&] { return RtcI420Rotate(s, w, s, cs, s, cs, a, h - 1, b, h / 2, c, h / 2, w, h, 90); }},
      {"RtcI420Rotate",
       [&] { return RtcI420Rotate(s, w, s, cs, s, cs, a, h, b, h / 2 - 1, c, h / 2, w, h, 270); }},
      {"RtcI420Rotate",
       [&] { return RtcI420Rotate(s, w, s, cs, s, cs, a, w - 1, b, cs, c, cs, w, h, 180); }},
      {"RtcI420Copy",
       [&] { return RtcI420Copy(nullptr, w, s, cs, s, cs, a, w, b, cs, c, cs, w, h); }},
      {"RtcI420Copy",
       [&] { return RtcI420Copy(s, w, s, cs, s, cs, a, w, nullptr, cs, c, cs, w, h); }},
      {"RtcI420Copy",
       [&] { return RtcI420Copy(s, w, nullptr, cs, s, cs, a, w, b, cs, c, cs, w, h); }},
      {"RtcI420Copy",
       [&] { return RtcI420Copy(s, w, s, cs, s, cs, a, w - 1, b, cs, c, cs, w, h); }},
      {"RtcI420Copy",
       [&] { return RtcI420Copy(s, w, s, cs, s, cs, nullptr, 0, b, cs, c, cs - 1, w, h); }},
      {"RtcI420Copy", [&] { return RtcI420Copy(s, w, s, cs, s, cs, a, w, b, cs, c, cs, w, 0); }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // A fresh sink for each case means a message from an earlier case cannot satisfy this one. It
    // is declared before the scoped registration, so it is destroyed after it.
    base::CapturingLogSink log;
    base::ScopedLogSink scoped(&log, base::LogSeverity::kInfo);
    EXPECT_EQ(cases[i].call(), -1);
    // Matches the start of the line that Check::Passed writes; changing that wording breaks this
    // test.
    EXPECT_TRUE(log.Contains(std::string(cases[i].what) + " refused"));
    // Counting the fill byte over the whole buffer detects a write at any position. The buffers
    // are not refilled between cases, so one stray write also fails the cases after it.
    for (const auto* d : {&d1, &d2, &d3})
      EXPECT_EQ(std::count(d->begin(), d->end(), 0x5A), static_cast<long>(d->size()));
  }
}

// Flipping is tested without libyuv as the reference: the helper is compared with itself on rows
// reordered by hand.
TEST(ImageHelpersTest, NegativeHeightConvertsFlippedImage) {
  // Two ARGB rows: with height -2 the result equals converting them swapped.
  const int w = 4;
  const std::vector<uint8_t> rows = Noise(w * 4 * 2, 5);
  // Each row is 16 bytes; the second row is taken first and the first is appended after it.
  std::vector<uint8_t> swapped(rows.begin() + w * 4, rows.end());
  swapped.insert(swapped.end(), rows.begin(), rows.begin() + w * 4);
  std::vector<uint8_t> y(w * 2), uv(w), fy(w * 2), fuv(w);
  // ASSERT rather than EXPECT, because comparing the outputs means nothing if a conversion failed.
  ASSERT_EQ(RtcARGBToNV12(rows.data(), w * 4, fy.data(), w, fuv.data(), w, w, -2), 0);
  ASSERT_EQ(RtcARGBToNV12(swapped.data(), w * 4, y.data(), w, uv.data(), w, w, 2), 0);
  EXPECT_EQ(fy, y);
  EXPECT_EQ(fuv, uv);
  // Guards the test itself: if both Y rows were equal, a helper that ignored the sign of the
  // height would pass too.
  EXPECT_NE(std::vector<uint8_t>(fy.begin(), fy.begin() + w),
            std::vector<uint8_t>(fy.begin() + w, fy.end()));
}

// Comparing with libyuv does not state which byte goes where, so the orders are written out here
// as literal values.
TEST(ImageHelpersTest, PlaneOrderAndChannelOrder) {
  // NV21 puts V before U in every pair.
  const uint8_t y[4] = {16, 17, 18, 19};
  // A 2x2 image has a single chroma sample per plane, so vu is exactly one pair and U and V are
  // told apart by value.
  const uint8_t u[1] = {100};
  const uint8_t v[1] = {200};
  uint8_t dy[4] = {}, vu[2] = {};
  ASSERT_EQ(RtcI420ToNV21(y, 2, u, 1, v, 1, dy, 2, vu, 2, 2, 2), 0);
  EXPECT_EQ(vu[0], 200);
  EXPECT_EQ(vu[1], 100);
  // The last Y byte is the second pixel of the second row, so it shows that the copy reached the
  // end of the plane.
  EXPECT_EQ(dy[3], 19);

  // ARGB is B G R A in memory; ABGR is R G B A.
  const uint8_t argb[4] = {1, 2, 3, 4};
  uint8_t abgr[4] = {};
  // Going from 1 2 3 4 to 3 2 1 4 swaps the first and third bytes; green and alpha stay in place.
  ASSERT_EQ(RtcARGBToABGR(argb, 4, abgr, 4, 1, 1), 0);
  EXPECT_EQ(abgr[0], 3);
  EXPECT_EQ(abgr[1], 2);
  EXPECT_EQ(abgr[2], 1);
  EXPECT_EQ(abgr[3], 4);
}

// Covers the smallest rotation and the copy that skips Y, then the edges of the accepted size.
TEST(ImageHelpersTest, RotationAndCopyEdges) {
  // 90 degrees clockwise: a 2x1 row [a b] becomes the column [a; b].
  const uint8_t y[2] = {10, 20}, u[1] = {30}, v[1] = {40};
  uint8_t ry[2] = {}, ru[1] = {}, rv[1] = {};
  // The destination stride of 1 is accepted although the source is 2 wide, because at 90 degrees
  // the destination row is as long as the source height. Turning the other way would give 20 then
  // 10, so the two Y checks fix the direction.
  ASSERT_EQ(RtcI420Rotate(y, 2, u, 1, v, 1, ry, 1, ru, 1, rv, 1, 2, 1, 90), 0);
  EXPECT_EQ(ry[0], 10);
  EXPECT_EQ(ry[1], 20);
  EXPECT_EQ(ru[0], 30);
  EXPECT_EQ(rv[0], 40);

  // Without dst_y, the Y plane is left alone (and its source may be absent).
  uint8_t cu[1] = {}, cv[1] = {};
  // The Y strides of 0 would be refused for width 2 if they were checked, so success also shows
  // that the whole Y check is skipped. Chroma is still copied.
  EXPECT_EQ(RtcI420Copy(nullptr, 0, u, 1, v, 1, nullptr, 0, cu, 1, cv, 1, 2, 1), 0);
  EXPECT_EQ(cu[0], 30);
  EXPECT_EQ(cv[0], 40);

  // The largest size is accepted in both directions at once; the table of refused calls holds the
  // values one step beyond it.
  EXPECT_EQ(image::SizeFault(16384, -16384), nullptr);
  // Zero lies between the two accepted ranges of height and needs its own test.
  EXPECT_NE(image::SizeFault(1, 0), nullptr);
}

}  // namespace
}  // namespace vela::rtc
