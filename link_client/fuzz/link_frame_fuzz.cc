// Fuzz target: the link frame decoder over a byte stream cut into pieces by
// the input itself; every decoded frame must encode back to a frame that
// decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link_client/link_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 17;
  mvx::link::FrameDecoder decoder;
  vela::link::Frame frame;
  size_t fed = 0;
  for (size_t at = 1; at < size; at += step) {
    const size_t n = std::min(step, size - at);
    decoder.Feed(data + at, n);
    fed += n;
    for (;;) {
      const auto r = decoder.Next(&frame);
      if (r == mvx::link::FrameDecoder::Result::kNeedMore) break;
      if (r == mvx::link::FrameDecoder::Result::kError) {
        if (!decoder.failed() || decoder.error().empty() || decoder.buffered() != 0) abort();
        return 0;
      }
      if (frame.body_case() == vela::link::Frame::BODY_NOT_SET) abort();
      const std::string again = mvx::link::EncodeFrame(frame);
      if (again.empty()) abort();
      mvx::link::FrameDecoder check;
      check.Feed(again.data(), again.size());
      vela::link::Frame back;
      if (check.Next(&back) != mvx::link::FrameDecoder::Result::kFrame) abort();
      if (back.SerializeAsString() != frame.SerializeAsString()) abort();
    }
    if (decoder.buffered() > fed) abort();
  }
  return 0;
}
