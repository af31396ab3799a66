// Frame codec of the link protocol: a 4-byte big-endian length, then a
// serialized vela.link.Frame of 1 byte to 16 MiB.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "proto/transport.pb.h"

namespace mvx::link {

constexpr size_t kFrameHeaderSize = 4;
constexpr size_t kMaxFrameSize = size_t{16} << 20;

// Channels of Bind and BindAck.
constexpr uint32_t kChannelSignal = 1;
constexpr uint32_t kChannelDataSync = 2;
constexpr uint32_t kProtocolVersion = 1;

// The frame with its length prefix; empty when the frame has no body or
// does not fit.
std::string EncodeFrame(const vela::link::Frame& frame);

// Decodes a byte stream into frames. Bytes may arrive in any pieces; a
// partial frame stays buffered until the rest comes. The first protocol
// error is final: every later call reports it again.
class FrameDecoder {
 public:
  enum class Result { kFrame, kNeedMore, kError };

  void Feed(const void* data, size_t size);
  // Takes the next complete frame out of the buffer.
  Result Next(vela::link::Frame* frame);

  size_t buffered() const { return buffer_.size() - offset_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  Result Fail(std::string why);

  std::string buffer_;
  size_t offset_ = 0;
  bool failed_ = false;
  std::string error_;
};

// A short text naming the frame's kind ("hello", "rpc", ...), for logs.
const char* FrameKind(const vela::link::Frame& frame);

}  // namespace mvx::link
