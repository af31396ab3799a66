/*
 * Runs the readers of Kaldi's text and binary stream format over one table of inputs, and checks
 * separately how many bytes a stream has left. Each table row picks a reader through an enum, and
 * a single parameterised body makes that one call. A row then follows one of two paths: it either
 * matches the reported Error by function and message, or compares the value read and the bytes
 * still in the stream. Checking the leftover catches a reader that takes a separator too many or
 * too few, which the value alone would not show.
 */
#include "speech/kaldi_io.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using test::ErrorOf;
using test::IsToolkitError;

// Takes ints so that bytes such as 0xff need no cast in the table, and keeps zero bytes, at which
// a plain C string would end: Bin({4, 0x2a, 0, 0, 0, 'x'}) is 6 bytes long.
std::string Bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// One reader call on a stream: what it reads, what it leaves, or its Error.
struct ReaderCase {
  // Becomes the gtest case name, so it must be unique in the table and hold only letters, digits
  // and underscores.
  const char* name;
  std::string input;
  bool binary;
  enum { kToken, kExpect, kInt, kFloat, kVector } reader;
  std::string result;    // the token, the number or the elements, blank-separated
  std::string left;      // what the stream still holds afterwards
  // Rows for successful reads stop before this member, and aggregate initialization then makes it
  // null.
  const char* function;  // the Error's function; null when the read succeeds
  std::string message;
};

class KaldiReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(KaldiReaderTest, ReadsOrReports) {
  const ReaderCase& c = GetParam();
  std::istringstream is(c.input);
  std::string result;
  // The value is copied to result as the last step, so a reader that throws leaves result empty.
  const std::string error = ErrorOf([&] {
    std::ostringstream os;
    switch (c.reader) {
      case ReaderCase::kToken: {
        std::string t;
        ReadToken(is, c.binary, t);
        os << t;
        break;
      }
      case ReaderCase::kExpect:
        ExpectToken(is, c.binary, "<Splice>");
        break;
      case ReaderCase::kInt: {
        int32_t v = 0;
        ReadBasicType(is, c.binary, v);
        os << v;
        break;
      }
      case ReaderCase::kFloat: {
        float v = 0;
        ReadBasicType(is, c.binary, v);
        // Default stream precision is six digits, so a float row needs a value that prints
        // exactly, as 1.5 does.
        os << v;
        break;
      }
      case ReaderCase::kVector: {
        // Starts non-empty so that a reader which appends, or leaves the vector alone for an empty
        // list, is caught: BinaryVectorEmpty would then give "99" instead of "".
        std::vector<int32_t> v = {99};
        ReadIntegerVector(is, c.binary, v);
        for (size_t i = 0; i < v.size(); ++i) os << (i ? " " : "") << v[i];
        break;
      }
    }
    result = os.str();
  });
  // Failure rows end here: their result and left are not compared, whatever the reader consumed.
  if (c.function) {
    EXPECT_TRUE(IsToolkitError(error, c.function, c.message));
    return;
  }
  ASSERT_EQ(error, "");
  EXPECT_EQ(result, c.result);
  is.clear();
  // Stream buffer iterators skip no blanks, so whitespace counts: TextInt must leave " rest" with
  // its leading blank.
  const std::string left((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, c.left);
}

const char kLater[] = ".  You can change this code to successfully read it later, if needed.";

// Binary rows are a size byte followed by little-endian data: {4, 0, 0, 0xc0, 0x3f} is 0x3fc00000,
// or 1.5. The size byte is signed, so 0xf0 is reported as -16. A vector has one size byte, a
// 4-byte count and then bare elements; in BinaryVectorCountPastTheEnd the count is 2147483647 with
// 4 bytes behind it. The 52 in TextVectorNoBracket is the character code of '4'.
INSTANTIATE_TEST_SUITE_P(
    Cases, KaldiReaderTest,
    ::testing::Values(
        ReaderCase{"ExpectSkipsSpaceAndOneSeparator", "\n  <Splice> 3", false, ReaderCase::kExpect, "", "3"},
        ReaderCase{"ExpectWrongToken", "<AddShift> 3", false, ReaderCase::kExpect, "", "", "ExpectToken",
                   "Expected token \"<Splice>\", got instead \"<AddShift>\"."},
        ReaderCase{"ExpectAtEnd", "", false, ReaderCase::kExpect, "", "", "ExpectToken",
                   "Failed to read token [started at file position 0], expected <Splice>"},
        ReaderCase{"TokenAndOneBlank", "<Nnet>  x", true, ReaderCase::kToken, "<Nnet>", " x"},
        ReaderCase{"TokenWithoutSeparator", "<Nnet>", true, ReaderCase::kToken, "", "", "ReadToken",
                   "ReadToken, expected space after token, saw instead "},
        ReaderCase{"TokenOnEmptyStream", "", true, ReaderCase::kToken, "", "", "ReadToken",
                   "ReadToken, failed to read token at file position -1"},
        ReaderCase{"BinaryInt", Bin({4, 0x2a, 0, 0, 0, 'x'}), true, ReaderCase::kInt, "42", "x"},
        ReaderCase{"BinaryNegativeInt", Bin({4, 0xff, 0xff, 0xff, 0xff}), true, ReaderCase::kInt, "-1", ""},
        ReaderCase{"BinaryFloat", Bin({4, 0, 0, 0xc0, 0x3f}), true, ReaderCase::kFloat, "1.5", ""},
        ReaderCase{"BinaryWrongSize", Bin({8, 0, 0, 0, 0}), true, ReaderCase::kFloat, "", "", "ReadBasicType",
                   std::string("ReadBasicType: did not get expected integer type, 8 vs. 4") + kLater},
        ReaderCase{"BinaryNegativeSizeByte", Bin({0xf0}), true, ReaderCase::kInt, "", "", "ReadBasicType",
                   "did not get expected integer type, -16 vs. 4."},
        ReaderCase{"BinaryEmpty", "", true, ReaderCase::kInt, "", "", "ReadBasicType",
                   "ReadBasicType: encountered end of stream."},
        ReaderCase{"BinaryCutValue", Bin({4, 1, 2}), true, ReaderCase::kInt, "", "", "ReadBasicType",
                   "Read failure in ReadBasicType, file position is -1, next char is -1"},
        ReaderCase{"TextNotANumber", "abc", false, ReaderCase::kFloat, "", "", "ReadBasicType",
                   "Read failure in ReadBasicType, file position is -1, next char is -1"},
        ReaderCase{"TextInt", " -17 rest", false, ReaderCase::kInt, "-17", " rest"},
        ReaderCase{"BinaryVectorEmpty", Bin({4, 0, 0, 0, 0, 'x'}), true, ReaderCase::kVector, "", "x"},
        ReaderCase{"BinaryVector", Bin({4, 2, 0, 0, 0, 5, 0, 0, 0, 0xfa, 0xff, 0xff, 0xff}), true,
                   ReaderCase::kVector, "5 -6", ""},
        ReaderCase{"BinaryVectorNegativeCount", Bin({4, 0xff, 0xff, 0xff, 0xff}), true, ReaderCase::kVector, "", "",
                   "ReadIntegerVector", "ReadIntegerVector: read failure at file position"},
        ReaderCase{"BinaryVectorWrongSizeByte", Bin({2, 0, 0, 0, 0}), true, ReaderCase::kVector, "", "",
                   "ReadIntegerVector", "ReadIntegerVector: expected to see type of size 4, saw instead 2, at file position 0"},
        // A count the stream cannot hold is refused before memory is taken.
        ReaderCase{"BinaryVectorCountPastTheEnd", Bin({4, 0xff, 0xff, 0xff, 0x7f, 1, 0, 0, 0}), true,
                   ReaderCase::kVector, "", "", "ReadIntegerVector", "needs more than the 4 bytes left"},
        ReaderCase{"TextVector", "[ 4 5 6 ] x", false, ReaderCase::kVector, "4 5 6", " x"},
        ReaderCase{"TextVectorEmpty", "  [ ]", false, ReaderCase::kVector, "", ""},
        ReaderCase{"TextVectorNoBracket", "4 5", false, ReaderCase::kVector, "", "", "ReadIntegerVector",
                   "ReadIntegerVector: expected to see [, saw 52, at file position"},
        // A list cut short ends with a report instead of a loop.
        ReaderCase{"TextVectorCut", "[ 4 5", false, ReaderCase::kVector, "", "", "ReadIntegerVector",
                   "ReadIntegerVector: read failure at file position"},
        ReaderCase{"TextVectorNotANumber", "[ 4 x ]", false, ReaderCase::kVector, "", "", "ReadIntegerVector",
                   "ReadIntegerVector: read failure at file position"}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

TEST(StreamBytesLeftTest, CountsFromThePosition) {
  std::istringstream is("abcdef");
  EXPECT_EQ(StreamBytesLeft(is), 6u);
  is.get();
  is.get();
  EXPECT_EQ(StreamBytesLeft(is), 4u);
  EXPECT_EQ(is.get(), 'c');  // the position is kept
  std::string rest;
  is >> rest;
  // Extracting "def" ran into the end and set eofbit, after which tellg reports -1; the count must
  // still come out as 0.
  EXPECT_EQ(StreamBytesLeft(is), 0u);
}

}  // namespace
}  // namespace vela::speech
