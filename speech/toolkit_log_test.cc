/*
 * Checks how reports are worded, routed and raised, then how the byte writer, byte reader and
 * count check treat exact bytes and the end of input. ErrorOf runs a callable and gives back the
 * text of the error it raised, which IsToolkitError matches by function and message. SinkCapture
 * collects the lines that reach the sink; a test without one sees the standard error path.
 */
#include "speech/toolkit_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/byte_stream.h"
#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using test::ErrorOf;
using test::IsToolkitError;
using test::SinkCapture;

TEST(ToolkitLoggerTest, EachSeverityReportsAsItShould) {
  SinkCapture capture;
  // An Error raises with the whole text and writes nothing.
  const std::string error = ErrorOf([] { ToolkitLogger("Error", "loadNetStream", "speech/x.cc", 7) << "bad " << 3; });
  EXPECT_EQ(error, "loadNetStream speech/x.cc 7 bad 3");
  EXPECT_TRUE(IsToolkitError(error, "loadNetStream", "bad 3"));
  // Each report is a temporary that ends with its own statement, so the lines arrive in statement
  // order.
  ToolkitLogger("Warning", "RecomputeBacktraces", "src/fe/frontend_component_waveform2pitch", 12) << "x";
  ToolkitLogger("Information", "loadNetFile", "speech/y.cc", 9) << "plain " << 1.5;
  ToolkitLogger("Verbose", "loadNetFile", "speech/y.cc", 9) << "never shown";
  ToolkitLogger("Notice", "f", "speech/y.cc", 9) << "other words print like Information";
  // Four reports leave three lines: the Verbose one is dropped, and only the Warning carries
  // function, path and line.
  EXPECT_EQ(capture.lines, (std::vector<std::string>{
                               "Warning: RecomputeBacktraces src/fe/frontend_component_waveform2pitch 12 x",
                               "plain 1.5", "other words print like Information"}));
}

TEST(ToolkitLoggerTest, WarningsGoToStandardErrorAndNothingToStandardOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // No capture is installed here, so Emit falls back to standard error and adds the line breaks
  // itself.
  ToolkitLogger("Warning", "RecomputeBacktraces", "src/fe/frontend_component_waveform2pitch", 12) << "x";
  ToolkitLogger("Information", "f", "speech/y.cc", 1) << "info";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: RecomputeBacktraces src/fe/frontend_component_waveform2pitch 12 x\ninfo\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ToolkitLoggerTest, AnErrorDuringUnwindingDoesNotTerminate) {
  // The report made by a destructor while another exception unwinds gives
  // way to that exception instead of ending the process.
  struct ReportsOnExit {
    // Destructors are noexcept by default, so an exception leaving this one would call
    // std::terminate.
    ~ReportsOnExit() { ToolkitLogger("Error", "f", "speech/x.cc", 1) << "second"; }
  };
  const std::string text = ErrorOf([] {
    // Constructed before the failure, so that unwinding runs its destructor while the first
    // exception is in flight.
    ReportsOnExit r;
    SPEECH_FAIL("first", "the first report");
  });
  EXPECT_TRUE(IsToolkitError(text, "first", "the first report"));
}

TEST(ToolkitLoggerTest, FailAndAssertRaise) {
  EXPECT_TRUE(IsToolkitError(ErrorOf([] { SPEECH_FAIL("Reserve", "#rows are mismatch, " << 3 << " vs. " << 2); }),
                             "Reserve", "#rows are mismatch, 3 vs. 2"));
  // The recorded path is the tree's, from speech/ on.
  EXPECT_NE(ErrorOf([] { SPEECH_FAIL("f", "m"); }).find(" speech/toolkit_log_test.cc "), std::string::npos);
  // This text is fixed, with no function or line number, so it can be compared whole.
  EXPECT_EQ(ErrorOf([] { ToolkitAssert(false); }), "error: speech/toolkit_log.h");
  EXPECT_EQ(ErrorOf([] { ToolkitAssert(true); }), "");
}

TEST(BinaryStreamTest, WriterAppendsHostOrderBytes) {
  BinaryWriter w;
  w.WriteInt32(1);
  w.WriteByte(7);
  // Nothing pads the values: four bytes, low one first as on a little-endian host, then the single
  // byte.
  EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{1, 0, 0, 0, 7}));
  w.WriteInt32(1.0f);
  w.WriteInt64(int64_t{-2});
  w.WriteInt64(0.5);
  // Skips the five bytes checked above and leaves 4 + 8 + 8: the bits of 1.0f (0x3f800000), -2 in
  // two's complement, and the bits of 0.5 (0x3fe0000000000000).
  const std::vector<uint8_t> tail(w.bytes().begin() + 5, w.bytes().end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3f, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0,
                                        0, 0, 0, 0, 0xe0, 0x3f}));
}

TEST(BinaryStreamTest, ReaderRefusesToPassTheEnd) {
  const uint8_t bytes[] = {1, 0, 0, 0, 0, 0, 0x80, 0x3f, 2, 0, 0, 0, 9};
  BinaryReader r(bytes, sizeof bytes);
  EXPECT_EQ(r.ReadInt32(), 1);
  int32_t pair[2];
  ReadInt32Pair(pair, r);
  // The pair is read as raw bits: these four bytes are 1.0f seen as an integer.
  EXPECT_EQ(pair[0], 0x3f800000);
  EXPECT_EQ(pair[1], 2);
  EXPECT_EQ(r.position(), 12u);
  // One of the 13 bytes is left, too few for a four-byte read but enough for the ReadByte below.
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { r.ReadInt32(); }), "BinaryReader::Read", "passes the end"));
  EXPECT_EQ(r.position(), 12u);  // the refused read moved nothing
  EXPECT_EQ(r.ReadByte(), 9);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { r.ReadByte(); }), "BinaryReader::Read", "passes the end"));
}

TEST(BinaryStreamTest, CountsMustFitTheBytesLeft) {
  // Each row asks whether count * a * element bytes fit in `left`: 3 * 2 * 4 = 24 passes with 24
  // left and fails with 23. In plain 64-bit arithmetic the INT64_MAX row would wrap to 8 and the
  // 1LL << 62 row to 0, and both would seem to fit. A zero factor needs no bytes, so it passes
  // even with none left.
  struct Case {
    int64_t count;
    uint64_t a, element, left;
    const char* error;  // null: accepted
  } cases[] = {
      {0, 5, 4, 0, nullptr},
      {3, 2, 4, 24, nullptr},
      {3, 2, 4, 23, "needs more than the 23 bytes left"},
      {-1, 1, 4, 100, "count -1 is negative"},
      // Products that wrap 64 bits must still be refused.
      {INT64_MAX, UINT64_MAX, 8, UINT64_MAX, "needs more than"},
      {1LL << 62, 4, 1, UINT64_MAX, "needs more than"},
      {5, 0, 4, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string text = ErrorOf([&] { CheckCountFits("Matrix::Read", "matrix", c.count, c.a, c.element, c.left); });
    if (c.error)
      EXPECT_TRUE(IsToolkitError(text, "Matrix::Read", c.error));
    else
      EXPECT_EQ(text, "");
  }
}

}  // namespace
}  // namespace vela::speech
