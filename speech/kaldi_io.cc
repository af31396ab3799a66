/*
 * Reads tokens, numbers and integer vectors straight off a stream, with the read position and the
 * stream's error flags as the only state passed between calls. Callers must therefore ask for
 * items in the order they were written. A token read takes exactly one separator with it, which
 * leaves the stream on the size byte of a binary number that follows. Failed extractions are not
 * reported by the stream itself but found by testing its flags and raised through SPEECH_FAIL.
 */
#include "speech/kaldi_io.h"

#include <cctype>

#include "speech/byte_stream.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

// A character taken as a C char, printed as a signed number.
int SignedChar(int c) { return c == std::char_traits<char>::eof() ? -1 : static_cast<signed char>(c); }

// Yields -1 once the stream has failed, so a useful position must be taken before the failing
// read.
long long Position(std::istream& is) { return static_cast<long long>(is.tellg()); }

template <typename T>
void ReadBasic(std::istream& is, bool binary, T& value) {
  if (binary) {
    const int c = is.get();
    if (c == std::char_traits<char>::eof()) SPEECH_FAIL("ReadBasicType", "ReadBasicType: encountered end of stream.");
    // The size byte gives width, not type: int32_t and float both carry 4, so reading one as the
    // other passes here. An eight-byte value marked 8 is refused.
    if (c != 4)
      SPEECH_FAIL("ReadBasicType", "ReadBasicType: did not get expected integer type, "
                                       << SignedChar(c) << " vs. " << 4
                                       << ".  You can change this code to successfully read it later, if needed.");
    // The bytes go into the value in the host's byte order; a short read sets the fail flag tested
    // below.
    is.read(reinterpret_cast<char*>(&value), 4);
  } else {
    is >> value;
  }
  if (is.fail()) {
    const long long pos = Position(is);
    const int next = is.peek();
    SPEECH_FAIL("ReadBasicType", "Read failure in ReadBasicType, file position is "
                                     << pos << ", next char is " << SignedChar(next));
  }
}

}  // namespace

void ReadToken(std::istream& is, bool binary, std::string& token) {
  if (!binary) is >> std::ws;
  is >> token;
  if (is.fail()) {
    SPEECH_FAIL("ReadToken", "ReadToken, failed to read token at file position " << Position(is));
  }
  const int c = is.peek();
  // A token that runs to the end of the stream is refused too, since nothing separates it from
  // what should follow.
  if (c == std::char_traits<char>::eof() || !std::isspace(static_cast<unsigned char>(c))) {
    const long long pos = Position(is);
    SPEECH_FAIL("ReadToken", "ReadToken, expected space after token, saw instead "
                                 << static_cast<char>(c) << ", at file position " << pos);
  }
  // Just one character is taken: in binary mode the next byte is data and may itself equal a
  // white-space code such as 10.
  is.get();
}

void ExpectToken(std::istream& is, bool binary, const char* expected) {
  // Noted before reading, while the stream can still tell where it is.
  const long long pos = Position(is);
  if (!binary) is >> std::ws;
  std::string token;
  is >> token;
  // Comes before the fail test, so a matching token with nothing after it is also reported as a
  // read failure.
  is.get();
  if (is.fail()) {
    SPEECH_FAIL("ExpectToken", "Failed to read token [started at file position "
                                   << static_cast<int32_t>(pos) << "], expected " << expected);
  }
  if (token != expected)
    SPEECH_FAIL("ExpectToken", "Expected token \"" << expected << "\", got instead \"" << token << "\".");
}

void ReadBasicType(std::istream& is, bool binary, int32_t& value) { ReadBasic(is, binary, value); }
void ReadBasicType(std::istream& is, bool binary, float& value) { ReadBasic(is, binary, value); }

void ReadIntegerVector(std::istream& is, bool binary, std::vector<int32_t>& v) {
  if (binary) {
    // Peeking leaves a wrong byte unread, so the reported position is that of the byte itself.
    const int c = is.peek();
    if (c != 4)
      SPEECH_FAIL("ReadIntegerVector", "ReadIntegerVector: expected to see type of size "
                                           << 4 << ", saw instead " << SignedChar(c) << ", at file position "
                                           << Position(is));
    is.get();
    int32_t count = 0;
    is.read(reinterpret_cast<char*>(&count), 4);
    if (is.fail() || count < 0)
      SPEECH_FAIL("ReadIntegerVector", "ReadIntegerVector: read failure at file position " << Position(is));
    // Must precede the resize: a count of 1000 needs 4000 bytes, and with 100 left it is refused
    // before memory is taken.
    CheckCountFits("ReadIntegerVector", "integer vector", count, 1, 4, StreamBytesLeft(is));
    v.resize(count);
    if (count > 0) is.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count) * 4);
  } else {
    is >> std::ws;
    const int c = is.peek();
    if (c != '[')
      SPEECH_FAIL("ReadIntegerVector", "ReadIntegerVector: expected to see [, saw "
                                           << SignedChar(c) << ", at file position " << Position(is));
    is.get();
    is >> std::ws;
    // Gathered aside so that a bad number leaves the caller's vector as it was.
    std::vector<int32_t> collected;
    // "[ ]" gives an empty vector. If the bracket is missing, the extraction fails at the end of
    // the stream, which ends the loop with an error.
    while (is.peek() != ']') {
      int32_t x;
      is >> x;
      if (is.fail())
        SPEECH_FAIL("ReadIntegerVector", "ReadIntegerVector: read failure at file position " << Position(is));
      is >> std::ws;
      collected.push_back(x);
    }
    is.get();
    v = std::move(collected);
  }
  // In binary mode this catches elements cut short.
  if (is.fail())
    SPEECH_FAIL("ReadIntegerVector", "ReadIntegerVector: read failure at file position " << Position(is));
}

uint64_t StreamBytesLeft(std::istream& is) {
  if (!is.good()) return 0;
  const std::istream::pos_type here = is.tellg();
  if (here == std::istream::pos_type(-1)) return 0;
  is.seekg(0, std::ios::end);
  const std::istream::pos_type end = is.tellg();
  // Puts the caller back where it was: at byte 10 of 50 the result is 40 and the next read still
  // starts at 10.
  is.seekg(here);
  if (end == std::istream::pos_type(-1) || end < here) return 0;
  return static_cast<uint64_t>(end - here);
}

}  // namespace vela::speech
