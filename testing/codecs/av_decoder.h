// AvDecoder: an independent H.264 or H.265 decoder (libavcodec) for tests
// that check what an encoder produced or what the far end of a call
// reassembled. One thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"

namespace vela::testing {

class AvDecoder {
 public:
  enum class Codec { kH264, kH265 };

  explicit AvDecoder(Codec codec);
  ~AvDecoder();
  AvDecoder(const AvDecoder&) = delete;
  AvDecoder& operator=(const AvDecoder&) = delete;

  // False when libavcodec has no such decoder.
  bool ok() const;

  struct Picture {
    int width = 0;
    int height = 0;
    rtc::scoped_refptr<webrtc::I420Buffer> i420;  // null unless planar 4:2:0
  };
  // The pictures one access unit completed (normally one, none while the
  // decoder waits for more); nullopt on a decoding error.
  std::optional<std::vector<Picture>> Decode(const uint8_t* data, size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vela::testing
