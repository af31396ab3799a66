// Kaldi-style stream primitives of the model readers. Each works in binary
// mode (the nnet1 binary encoding: a size byte 4 before every number) or in
// text mode (white-space separated tokens and numbers), as the caller
// chooses per call. Every failure is an Error through ToolkitLogger.
#pragma once

#include <stdint.h>

#include <istream>
#include <string>
#include <vector>

namespace vela::speech {

// One white-space-delimited token and the one white-space character after it.
void ReadToken(std::istream& is, bool binary, std::string& token);
// A token that must be `expected`.
void ExpectToken(std::istream& is, bool binary, const char* expected);
void ReadBasicType(std::istream& is, bool binary, int32_t& value);
void ReadBasicType(std::istream& is, bool binary, float& value);
// Binary: size byte 4, a signed 32-bit count, the elements; text: "[ a b ]".
// A binary count must fit in the bytes the stream has left.
void ReadIntegerVector(std::istream& is, bool binary, std::vector<int32_t>& v);

// Bytes between the stream's read position and its end (0 when the stream
// cannot tell), for refusing counts before memory is taken for them.
uint64_t StreamBytesLeft(std::istream& is);

}  // namespace vela::speech
