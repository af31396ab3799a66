// The flat C functions: the VRTC_ aliases answer what the RtcEngine statics
// answer, VRTC_WriteLog by level and minimum severity, the UTIL_ image
// functions against libyuv and the refusals of the Rtc* helpers, and the
// first frame of a video file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_private.h"
#include "include/vela/rtc_image_helpers.h"
#include "libyuv/convert_from.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"
#include "media_engine/rtc_base/log.h"
#include "src/private/first_frame.h"

namespace vela::rtc::priv {
namespace {

// Calls each alias next to its static and compares the answers, so no version, build or error text
// is fixed here. The log folder and the log level are process-wide state that both paths share,
// which is why the order of the calls below matters.
TEST(VrtcFunctionsTest, EngineAliasesAnswerWhatTheEngineStaticsAnswer) {
  EXPECT_STREQ(VRTC_GetSDKVersion(), RtcEngine::GetSDKVersion());
  EXPECT_STREQ(VRTC_GetSDKBuild(), RtcEngine::GetSDKBuild());
  for (int code : {0, -1, 1, 2, 1001, 5004, 6001, 16, 999999}) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(VRTC_GetErrorDescription(code), RtcEngine::GetErrorDescription(code));
  }
  // A null engine is answered before the cast to the wrapper type, so nothing is dereferenced.
  EXPECT_EQ(VRTC_GetRtcPrivateInterface(nullptr), nullptr);
  VRTC_DestroyEngine(nullptr);  // as RtcEngine::Destroy(nullptr): nothing

  char dir_template[] = "/tmp/vrtc-logdir-XXXXXX";
  // mkdtemp writes the generated name over the X characters in place, so the array must be
  // writable and is copied only afterwards.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The order in which the two arguments are evaluated is unspecified. Both set the same folder,
  // so either order leaves the same state.
  EXPECT_EQ(VRTC_SetLogDirPath(dir.c_str()), RtcEngine::SetLogDirPath(dir.c_str()));
  EXPECT_EQ(VRTC_SetLogDirPath(nullptr), RtcEngine::SetLogDirPath(nullptr));
  // Sets the folder again after the null calls, so that the getters below have a known folder to
  // report.
  ASSERT_EQ(RtcEngine::SetLogDirPath(dir.c_str()), VRTC_SetLogDirPath(dir.c_str()));
  char mine[256] = {};
  char theirs[256] = {};
  EXPECT_EQ(VRTC_GetLogDirPath(mine, sizeof(mine)), RtcEngine::GetLogDirPath(theirs, sizeof(theirs)));
  EXPECT_STREQ(mine, theirs);
  // Too short a buffer and none at all, as the static answers them.
  char short_mine[4] = {'x', 'x', 'x', 'x'};
  // Neither array has a terminator to begin with, so they are compared with memcmp over four
  // bytes. A string comparison could run past the end if the call left them untouched.
  char short_theirs[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(VRTC_GetLogDirPath(short_mine, 4), RtcEngine::GetLogDirPath(short_theirs, 4));
  EXPECT_EQ(memcmp(short_mine, short_theirs, 4), 0);
  EXPECT_EQ(VRTC_GetLogDirPath(nullptr, 16), RtcEngine::GetLogDirPath(nullptr, 16));

  // Level "none" makes the folder refused; back to information.
  VRTC_SetLogLevel(RtcEngineLogLevelNone);
  EXPECT_EQ(RtcEngine::SetLogDirPath(dir.c_str()), -1);
  // Restores a level at which the folder can be set, for the check below and for tests that run
  // later in the same process.
  VRTC_SetLogLevel(RtcEngineLogLevelInfo);
  EXPECT_EQ(RtcEngine::SetLogDirPath(dir.c_str()), VRTC_SetLogDirPath(dir.c_str()));
  rmdir(dir.c_str());
}

TEST(VrtcFunctionsTest, WriteLogByLevelAndMinimumSeverity) {
  // Only our sink decides the minimum severity.
  const base::LogSeverity console = base::GetConsoleSeverity();
  base::SetConsoleSeverity(base::LogSeverity::kNone);
  struct Row {
    // The threshold given to the scoped sink. A line whose severity lies below it must not be
    // captured.
    base::LogSeverity minimum;
    // Per level 0..6 and an unknown one (42): the letter of the line, or
    // '-' for none.
    const char* letters;
  };
  // In the kWarning row, levels 0 to 3 map to information and are filtered out, 4 gives W, 5 gives
  // E and 6 writes nothing at any threshold. The last place is level 42, which also maps to
  // information and so is filtered.
  const Row rows[] = {
      {base::LogSeverity::kVerbose, "IIIIWE-I"},
      {base::LogSeverity::kInfo, "IIIIWE-I"},
      {base::LogSeverity::kWarning, "----WE--"},
      {base::LogSeverity::kError, "-----E--"},
  };
  // Paired with `letters` by index, not by value: index 7 is level 42.
  const int levels[] = {0, 1, 2, 3, 4, 5, 6, 42};
  for (const Row& row : rows) {
    base::CapturingLogSink sink;
    // Declared after the sink, so it is destroyed first and the sink is no longer registered when
    // it goes away.
    base::ScopedLogSink scoped(&sink, row.minimum);
    for (size_t i = 0; i < 8; ++i) {
      // The " at " after the number keeps level 4 from matching the text of level 42 in the search
      // below.
      const std::string message = "vrtc line " + std::to_string(levels[i]) + " at " + row.letters;
      // The second argument is ignored, so any pointer will do.
      VRTC_WriteLog(message.c_str(), &sink, levels[i]);
      std::vector<base::LogRecord> records;
      // Picks out the records holding this message, since the sink keeps those of earlier levels
      // and may capture lines from other code.
      for (const base::LogRecord& r : sink.records())
        if (r.message.find(message) != std::string::npos) records.push_back(r);
      SCOPED_TRACE(message);
      if (row.letters[i] == '-') {
        EXPECT_TRUE(records.empty());
        continue;
      }
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(base::SeverityLetter(records[0].severity), row.letters[i]);
      EXPECT_EQ(records[0].message, message) << "the message is the line's only text";
      // The function logs under a name with a directory path; the record keeps only the last
      // component.
      EXPECT_EQ(records[0].file, "engine_private_impl");
    }
  }
  // Puts back the console threshold saved at the start, so that later tests log as before.
  base::SetConsoleSeverity(console);
}

// ---- UTIL_ image functions ---------------------------------------------------

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  // The standard fixes mt19937's output for a given seed, so the bytes are the same on each run
  // and a failure can be reproduced.
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// A source image whose strides are wider than its rows. At 7x5 the luma stride is 10 and the
// chroma stride 9, so Y takes 50 bytes and U and V take 27 each.
struct I420 {
  int w, h, sy, sc;
  std::vector<uint8_t> y, u, v;
  I420(int width, int height, uint32_t seed)
      : w(width), h(height), sy(width + 3), sc((width + 1) / 2 + 5) {
    // The padding is random too, so a conversion that took the width for the stride would read
    // different bytes and fail the comparison.
    y = Random(static_cast<size_t>(sy) * h, seed);
    u = Random(static_cast<size_t>(sc) * ((h + 1) / 2), seed + 1);
    v = Random(static_cast<size_t>(sc) * ((h + 1) / 2), seed + 2);
  }
};

TEST(UtilFunctionsTest, ConversionsAreByteEqualToLibyuv) {
  // 16x9 is odd in height only, while 7x5 and 33x17 are odd both ways, so the rounding of chroma
  // is exercised in each dimension.
  const int sizes[][2] = {{2, 2}, {7, 5}, {16, 9}, {33, 17}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    {
      std::vector<uint8_t> argb = Random(static_cast<size_t>(w) * 4 * h, 7);
      // Both destinations start with the same fill, so a byte written by only one of the two
      // functions shows as a difference unless it happens to equal the fill.
      std::vector<uint8_t> y1(w * h, 0xAA), uv1(cw * 2 * ch, 0xAA), y2 = y1, uv2 = uv1;
      ASSERT_EQ(UTIL_ARGBToNV12(argb.data(), w * 4, y1.data(), w, uv1.data(), cw * 2, w, h), 0);
      ASSERT_EQ(libyuv::ARGBToNV12(argb.data(), w * 4, y2.data(), w, uv2.data(), cw * 2, w, h), 0);
      EXPECT_EQ(y1, y2);
      EXPECT_EQ(uv1, uv2);
    }
    const I420 src(w, h, 11);
    {
      std::vector<uint8_t> y1(w * h, 0x55), vu1(cw * 2 * ch, 0x55), y2 = y1, vu2 = vu1;
      ASSERT_EQ(UTIL_I420ToNV21(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y1.data(), w,
                                vu1.data(), cw * 2, w, h),
                0);
      ASSERT_EQ(libyuv::I420ToNV21(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y2.data(), w,
                                   vu2.data(), cw * 2, w, h),
                0);
      EXPECT_EQ(y1, y2);
      EXPECT_EQ(vu1, vu2);
    }
    {
      // Each plane has its own fill value, and all three are compared separately, so a mix-up of U
      // and V is caught.
      std::vector<uint8_t> y1(w * h, 1), u1(cw * ch, 2), v1(cw * ch, 3), y2 = y1, u2 = u1, v2 = v1;
      ASSERT_EQ(UTIL_I420Copy(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y1.data(), w,
                              u1.data(), cw, v1.data(), cw, w, h),
                0);
      ASSERT_EQ(libyuv::I420Copy(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y2.data(), w,
                                 u2.data(), cw, v2.data(), cw, w, h),
                0);
      EXPECT_EQ(y1, y2);
      EXPECT_EQ(u1, u2);
      EXPECT_EQ(v1, v2);
    }
    for (int mode : {0, 90, 180, 270}) {
      SCOPED_TRACE(mode);
      const bool turned = mode == 90 || mode == 270;
      // A quarter turn swaps the sides: 7x5 becomes 5x7, with chroma planes of 3x4 instead of 4x3.
      const int dw = turned ? h : w, dh = turned ? w : h;
      const int dcw = (dw + 1) / 2, dch = (dh + 1) / 2;
      std::vector<uint8_t> y1(dw * dh, 9), u1(dcw * dch, 8), v1(dcw * dch, 7), y2 = y1, u2 = u1, v2 = v1;
      // The destination strides follow the turned size, while the width and height passed are
      // those of the source.
      ASSERT_EQ(UTIL_I420Rotate(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y1.data(), dw,
                                u1.data(), dcw, v1.data(), dcw, w, h, mode),
                0);
      // libyuv's rotation enumerators have their degrees as values, so the cast selects the same
      // turn.
      ASSERT_EQ(libyuv::I420Rotate(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y2.data(), dw,
                                   u2.data(), dcw, v2.data(), dcw, w, h, static_cast<libyuv::RotationMode>(mode)),
                0);
      EXPECT_EQ(y1, y2);
      EXPECT_EQ(u1, u2);
      EXPECT_EQ(v1, v2);
    }
  }
}

// Each row breaks one argument and leaves the others usable, so the refusal can come only from
// that argument. The UTIL_ function and its Rtc* helper each get the same bad call.
TEST(UtilFunctionsTest, RefuseWhatTheRtcHelpersRefuseAndWriteNothing) {
  const I420 src(8, 8, 3);
  std::vector<uint8_t> argb = Random(8 * 4 * 8, 5);
  struct Row {
    const char* name;
    // The interleaved conversions use c1 for both chroma channels and ignore c2; the planar ones
    // take c1 as U and c2 as V.
    std::function<int(uint8_t* y, uint8_t* c1, uint8_t* c2)> util;
    std::function<int(uint8_t* y, uint8_t* c1, uint8_t* c2)> rtc;
  };
  // A stride of 31 is one byte short of the 8 * 4 = 32 that an ARGB row needs. The height of 16385
  // is one past the limit while the planes hold 8 rows, so the refusal must come before any pixel
  // is read.
  const Row rows[] = {
      {"ARGBToNV12 null source",
       [&](uint8_t* y, uint8_t* uv, uint8_t*) { return UTIL_ARGBToNV12(nullptr, 32, y, 8, uv, 8, 8, 8); },
       [&](uint8_t* y, uint8_t* uv, uint8_t*) { return RtcARGBToNV12(nullptr, 32, y, 8, uv, 8, 8, 8); }},
      {"ARGBToNV12 width 0",
       [&](uint8_t* y, uint8_t* uv, uint8_t*) { return UTIL_ARGBToNV12(argb.data(), 32, y, 8, uv, 8, 0, 8); },
       [&](uint8_t* y, uint8_t* uv, uint8_t*) { return RtcARGBToNV12(argb.data(), 32, y, 8, uv, 8, 0, 8); }},
      {"ARGBToNV12 short stride",
       [&](uint8_t* y, uint8_t* uv, uint8_t*) { return UTIL_ARGBToNV12(argb.data(), 31, y, 8, uv, 8, 8, 8); },
       [&](uint8_t* y, uint8_t* uv, uint8_t*) { return RtcARGBToNV12(argb.data(), 31, y, 8, uv, 8, 8, 8); }},
      {"I420ToNV21 null destination",
       [&](uint8_t* y, uint8_t*, uint8_t*) {
         // The luma destination is valid here, so writing luma before checking the chroma pointer
         // would change `y` and fail the test.
         return UTIL_I420ToNV21(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y, 8, nullptr, 8,
                                8, 8);
       },
       [&](uint8_t* y, uint8_t*, uint8_t*) {
         return RtcI420ToNV21(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y, 8, nullptr, 8, 8,
                              8);
       }},
      {"I420Rotate mode 45",
       [&](uint8_t* y, uint8_t* u, uint8_t* v) {
         return UTIL_I420Rotate(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y, 8, u, 4, v, 4, 8,
                                8, 45);
       },
       [&](uint8_t* y, uint8_t* u, uint8_t* v) {
         return RtcI420Rotate(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y, 8, u, 4, v, 4, 8,
                              8, 45);
       }},
      {"I420Rotate null plane",
       [&](uint8_t* y, uint8_t* u, uint8_t* v) {
         // Mode 90 is valid, which leaves the null luma source as the only reason to refuse.
         return UTIL_I420Rotate(nullptr, src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y, 8, u, 4, v, 4, 8, 8,
                                90);
       },
       [&](uint8_t* y, uint8_t* u, uint8_t* v) {
         return RtcI420Rotate(nullptr, src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y, 8, u, 4, v, 4, 8, 8, 90);
       }},
      {"I420Copy height beyond 16384",
       [&](uint8_t* y, uint8_t* u, uint8_t* v) {
         return UTIL_I420Copy(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y, 8, u, 4, v, 4, 8,
                              16385);
       },
       [&](uint8_t* y, uint8_t* u, uint8_t* v) {
         return RtcI420Copy(src.y.data(), src.sy, src.u.data(), src.sc, src.v.data(), src.sc, y, 8, u, 4, v, 4, 8,
                            16385);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 64 bytes hold an 8x8 luma plane and are more than enough for either chroma layout.
    std::vector<uint8_t> y(64, 0xEE), c1(64, 0xEE), c2(64, 0xEE);
    const std::vector<uint8_t> untouched(64, 0xEE);
    EXPECT_EQ(row.util(y.data(), c1.data(), c2.data()), -1);
    EXPECT_EQ(row.rtc(y.data(), c1.data(), c2.data()), -1);
    // A refusal must come before the first write, so all three buffers still hold their fill.
    EXPECT_EQ(y, untouched);
    EXPECT_EQ(c1, untouched);
    EXPECT_EQ(c2, untouched);
  }
}

TEST(UtilFunctionsTest, FirstFrameOfAVideoIsNoneOnLinuxAndTheBufferStaysUntouched) {
  // Allocated on the heap because the structure holds a megabyte of data, a lot for a stack frame.
  auto buffer = std::make_unique<FirstFrameBuffer>();
  memset(buffer->data, 0x5A, sizeof(buffer->data));
  buffer->size = 1234;
  for (const char* path : {"/nonexistent.mp4", "", "/dev/null"}) {
    EXPECT_EQ(UTIL_GetFirstFrameOfVideo(path, buffer.get()), -1) << path;
  }
  // A null path gets the same answer as a real one, because the path is not examined. The null
  // buffer below is refused as well.
  EXPECT_EQ(UTIL_GetFirstFrameOfVideo(nullptr, buffer.get()), -1);
  EXPECT_EQ(UTIL_GetFirstFrameOfVideo("/nonexistent.mp4", nullptr), -1);
  EXPECT_EQ(buffer->size, 1234);
  // Samples 256 places instead of checking each byte. The step is slightly more than 4096, so the
  // samples fall at shifting offsets within the pages.
  for (size_t i = 0; i < sizeof(buffer->data); i += 4099) ASSERT_EQ(buffer->data[i], 0x5A) << i;
  // The last byte is checked separately because the loop's final sample is at index 1045245.
  EXPECT_EQ(buffer->data[sizeof(buffer->data) - 1], 0x5A);
}

TEST(UtilFunctionsTest, FirstFrameCopyTable) {
  struct Row {
    const char* name;
    // Empty means that no frame was extracted, which is an error. A size of 0 is a frame without
    // bytes, which succeeds.
    std::optional<size_t> frame_size;
    int result;
  };
  // 1048576 is the capacity of `data`, and a frame of exactly that size is accepted. One byte more
  // is refused whole, not cut short.
  const Row rows[] = {
      {"no frame", std::nullopt, -1},
      {"three bytes", 3, 0},
      {"empty frame", 0, 0},
      {"exactly the buffer", 1048576, 0},
      {"one byte too many", 1048577, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto buffer = std::make_unique<FirstFrameBuffer>();
    memset(buffer->data, 0x11, sizeof(buffer->data));
    // No successful copy can store a negative size, so -7 surviving shows that the field was not
    // written.
    buffer->size = -7;
    std::optional<std::vector<uint8_t>> frame;
    if (row.frame_size) frame = std::vector<uint8_t>(*row.frame_size, 0xC3);
    ASSERT_EQ(FillFirstFrameBuffer(frame, buffer.get()), row.result);
    if (row.result == 0) {
      EXPECT_EQ(buffer->size, static_cast<int32_t>(*row.frame_size));
      EXPECT_TRUE(std::equal(frame->begin(), frame->end(), buffer->data));
      // The byte after the copied frame must keep its fill. A frame that fills the buffer has no
      // such byte, hence the condition; for the empty frame this checks byte 0.
      if (frame->size() < sizeof(buffer->data)) {
        EXPECT_EQ(buffer->data[frame->size()], 0x11);
      }
    } else {
      // On refusal the size and both ends of the data keep their old values, so a caller's earlier
      // contents survive a failed call.
      EXPECT_EQ(buffer->size, -7);
      EXPECT_EQ(buffer->data[0], 0x11);
      EXPECT_EQ(buffer->data[sizeof(buffer->data) - 1], 0x11);
    }
  }
}

}  // namespace
}  // namespace vela::rtc::priv
