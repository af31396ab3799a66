#include "speech/minflate.h"

#include <zlib.h>

#include <exception>

namespace vela::speech {
namespace {

// Closes the inflate stream however the call leaves.
struct InflateStream {
  z_stream z{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&z);
  }
};

}  // namespace

std::string minflate(const uint8_t* data, uint64_t length, const MinflateLimits& limits) {
  if (length == 0) return {};
  try {
    InflateStream s;
    // 15: a 32 KiB window; +32: a zlib or a gzip header, told apart.
    if (inflateInit2(&s.z, 15 + 32) != Z_OK) return {};
    s.open = true;
    if (length > limits.max_input || length > limits.max_output / 2) return {};
    const uint64_t chunk = 2 * length;
    s.z.next_in = const_cast<Bytef*>(data);
    // zlib counts in 32 bits: an input above 4 GiB is beyond the limits.
    if (length > 0xffffffffu || chunk > 0xffffffffu) return {};
    s.z.avail_in = static_cast<uInt>(length);
    std::string out;
    uint64_t produced = 0;
    for (;;) {
      out.resize(produced + chunk);
      s.z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      s.z.avail_out = static_cast<uInt>(chunk);
      const int rc = inflate(&s.z, Z_FINISH);
      if (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) return {};
      produced += chunk - s.z.avail_out;
      if (rc == Z_STREAM_END) {
        out.resize(produced);
        return out;
      }
      // Room left without the stream's end: the block stops short.
      if (s.z.avail_out != 0) return {};
      if (produced + chunk > limits.max_output) return {};
    }
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace vela::speech
