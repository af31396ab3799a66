// The fake camera's pattern: drawing and reading back.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "testing/fake_v4l2/fake_v4l2.h"

namespace vela::testing {
namespace {

// The 16 counter bits are drawn twice across the top of the luma plane, one cell a bit, first
// plain and then inverted. The read-back wants the two to be exact complements, so a misread bit
// shows.
constexpr int kCounterBits = 16;
constexpr int kBars = 8;
constexpr uint8_t kOne = 235;
constexpr uint8_t kZero = 16;
constexpr uint8_t kBarU = 90;
constexpr uint8_t kBarV = 170;
// Bars tolerate this much error in their mean luma; neighbouring levels
// differ by 30, so a wrong shift fails.
constexpr int kBarTolerance = 14;
constexpr int kChromaTolerance = 25;

// Levels run from 20 for bar 0 to 230 for bar 7, so the sum fits a byte.
uint8_t BarLevel(int k) { return static_cast<uint8_t>(20 + 30 * k); }

// Rows of each counter band; the bars fill the rest.
int BandRows(int height) { return std::max(2, height / 10); }

// Fraction of the width the bars are shifted by in frame `counter`: one bar
// per frame, so bars of a neighbouring frame fail the check.
double Shift(uint32_t counter) { return static_cast<double>(counter % kBars) / kBars; }

// Counter 3 shifts by 3/8: at x 0.75 the sum 1.125 wraps to 0.125, which is bar 1. The min catches
// a product that rounds up to kBars.
int BarAt(double x_fraction, uint32_t counter) {
  double p = x_fraction + Shift(counter);
  p -= std::floor(p);
  return std::min(kBars - 1, static_cast<int>(p * kBars));
}

// Mean of a w x h box of a plane, clipped to the plane.
double BoxMean(const uint8_t* plane, int stride, int plane_w, int plane_h, int cx, int cy, int w,
               int h) {
  // The clamps keep at least one column and one row, so the division below never sees an empty
  // box.
  int x0 = std::clamp(cx - w / 2, 0, plane_w - 1), x1 = std::clamp(cx + (w + 1) / 2, x0 + 1, plane_w);
  int y0 = std::clamp(cy - h / 2, 0, plane_h - 1), y1 = std::clamp(cy + (h + 1) / 2, y0 + 1, plane_h);
  long sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += plane[static_cast<long>(y) * stride + x];
  return static_cast<double>(sum) / ((x1 - x0) * (y1 - y0));
}

}  // namespace

void RenderFakeCameraFrame(uint32_t counter, int width, int height, uint8_t* y, int stride_y,
                           uint8_t* u, int stride_u, uint8_t* v, int stride_v) {
  const int band = BandRows(height);
  // Only the low 16 bits are drawn. As 65536 is a multiple of kBars, those bits alone still give
  // the reader the same shift.
  const uint32_t value = counter & 0xffff;
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<long>(row) * stride_y;
    if (row < 2 * band) {
      const uint32_t bits = row < band ? value : (~value & 0xffff);
      for (int x = 0; x < width; ++x) {
        // The highest bit is leftmost. At width 640 a cell is 40 columns, so x 600 to 639 is cell
        // 15, the lowest bit.
        int cell = std::min(kCounterBits - 1, x * kCounterBits / width);
        line[x] = (bits >> (kCounterBits - 1 - cell)) & 1 ? kOne : kZero;
      }
    } else {
      for (int x = 0; x < width; ++x) line[x] = BarLevel(BarAt((x + 0.5) / width, counter));
    }
  }
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (int row = 0; row < ch; ++row) {
    // A chroma row covers two luma rows, so it is doubled before the comparison. The counter bands
    // stay neutral at 128.
    const bool bars = row * 2 >= 2 * band;
    std::fill_n(u + static_cast<long>(row) * stride_u, cw, bars ? kBarU : 128);
    std::fill_n(v + static_cast<long>(row) * stride_v, cw, bars ? kBarV : 128);
  }
}

FakeCameraPattern DecodeFakeCameraFrame(const uint8_t* y, int stride_y, const uint8_t* u,
                                        int stride_u, const uint8_t* v, int stride_v, int width,
                                        int height) {
  FakeCameraPattern out;
  // Below 16 columns a counter bit would have no column of its own. The caller gets the
  // default-constructed result.
  if (!y || width < kCounterBits || height < 16) return out;
  const int band = BandRows(height);
  // Sampling the middle half of a cell keeps edges blurred by scaling out of the mean; at width
  // 640 that is 20 of 40 columns.
  const int cell_w = std::max(1, width / kCounterBits / 2);
  const int cell_h = std::max(1, band / 2);
  uint32_t bits = 0, inverted = 0;
  for (int i = 0; i < kCounterBits; ++i) {
    int cx = static_cast<int>((i + 0.5) * width / kCounterBits);
    // The threshold 125 lies about midway between kZero and kOne.
    bits = (bits << 1) | (BoxMean(y, stride_y, width, height, cx, band / 2, cell_w, cell_h) > 125);
    inverted = (inverted << 1) |
               (BoxMean(y, stride_y, width, height, cx, band + band / 2, cell_w, cell_h) > 125);
  }
  out.counter = bits;
  const bool counter_ok = (bits ^ inverted) == 0xffff;
  const int bars_top = 2 * band, bars_rows = height - bars_top;
  const int cy = bars_top + bars_rows / 2;
  const int box_w = std::max(1, width / (kBars * 4)), box_h = std::max(1, bars_rows / 3);
  int chroma_good = 0;
  for (int k = 0; k < kBars; ++k) {
    // This inverts BarAt: for counter 3, the centre of bar 1 is 0.1875 - 0.375, which wraps to
    // 0.8125, or column 520 of 640.
    double x = (k + 0.5) / kBars - Shift(bits);
    x -= std::floor(x);
    int cx = static_cast<int>(x * width);
    double mean = BoxMean(y, stride_y, width, height, cx, cy, box_w, box_h);
    if (std::abs(mean - BarLevel(k)) <= kBarTolerance) ++out.bars_matched;
    if (u && v) {
      int cw = (width + 1) / 2, ch = (height + 1) / 2;
      double mu = BoxMean(u, stride_u, cw, ch, cx / 2, cy / 2, std::max(1, box_w / 2),
                          std::max(1, box_h / 2));
      double mv = BoxMean(v, stride_v, cw, ch, cx / 2, cy / 2, std::max(1, box_w / 2),
                          std::max(1, box_h / 2));
      if (std::abs(mu - kBarU) <= kChromaTolerance && std::abs(mv - kBarV) <= kChromaTolerance)
        ++chroma_good;
    }
  }
  out.chroma_ok = u && v && chroma_good == kBars;
  // Chroma has no part in valid; callers check chroma_ok separately.
  out.valid = counter_ok && out.bars_matched == kBars;
  return out;
}

}  // namespace vela::testing
