// Inflation of one zlib- or gzip-wrapped block held in memory (the
// compressed configuration, net, prior and transform files).
#pragma once

#include <stdint.h>

#include <string>

namespace vela::speech {

struct MinflateLimits {
  // Inputs above this many bytes are refused before anything is inflated
  // (twice the input, the first chunk, must stay within the output limit).
  uint64_t max_input = 500'000'000;
  // An output that would pass this many bytes is refused.
  uint64_t max_output = 1'000'000'000;
};

// The bytes the block encodes, or an empty string on any failure: no zlib or
// gzip header, corrupt data, a block that ends before its stream does (a cut
// block gives nothing, never a part), a preset dictionary, either limit.
// Bytes after the end of the stream are ignored (of several gzip members only
// the first is inflated). Never raises.
std::string minflate(const uint8_t* data, uint64_t length, const MinflateLimits& limits = {});

}  // namespace vela::speech
