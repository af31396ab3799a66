/*
 * Turns frames into length-prefixed byte strings and cuts a received byte stream back into frames.
 * Feed appends bytes to one buffer, and Next reads from offset_ and moves it past each complete
 * frame. Consumed bytes are removed later, in Feed or when the buffer runs empty. A bad length or
 * body goes through Fail, after which Feed ignores its input and Next keeps returning kError.
 */
#include "link_client/link_frame.h"

namespace mvx::link {

std::string EncodeFrame(const vela::link::Frame& frame) {
  if (frame.body_case() == vela::link::Frame::BODY_NOT_SET) return {};
  const size_t size = frame.ByteSizeLong();
  if (size == 0 || size > kMaxFrameSize) return {};
  std::string out(kFrameHeaderSize + size, '\0');
  // Highest byte first: a size of 300 is written as 0, 0, 1, 44, and the result is 304 bytes long.
  out[0] = static_cast<char>(size >> 24);
  out[1] = static_cast<char>(size >> 16);
  out[2] = static_cast<char>(size >> 8);
  out[3] = static_cast<char>(size);
  if (!frame.SerializeToArray(out.data() + kFrameHeaderSize, static_cast<int>(size))) return {};
  return out;
}

void FrameDecoder::Feed(const void* data, size_t size) {
  if (failed_ || size == 0) return;
  // Drop what was consumed before the buffer grows again.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    // Waiting until about half is consumed keeps the copying cheap: at offset 600 of 1000 only 400
    // bytes move, while at offset 100 nothing does.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(static_cast<const char*>(data), size);
}

FrameDecoder::Result FrameDecoder::Fail(std::string why) {
  failed_ = true;
  error_ = std::move(why);
  buffer_.clear();
  offset_ = 0;
  return Result::kError;
}

FrameDecoder::Result FrameDecoder::Next(vela::link::Frame* frame) {
  if (failed_) return Result::kError;
  const size_t available = buffer_.size() - offset_;
  if (available < kFrameHeaderSize) return Result::kNeedMore;
  const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + offset_);
  // The bytes are read as unsigned and widened before shifting, so values of 128 and above do not
  // turn negative.
  const size_t size = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
  // The length is checked before waiting for the body, so a bad prefix fails at once instead of
  // buffering up to 4 GiB.
  if (size == 0) return Fail("zero frame length");
  if (size > kMaxFrameSize) return Fail("frame length " + std::to_string(size) + " over the limit");
  // Nothing is consumed here; the next call reads the same header again.
  if (available < kFrameHeaderSize + size) return Result::kNeedMore;
  frame->Clear();
  if (!frame->ParseFromArray(p + kFrameHeaderSize, static_cast<int>(size))) return Fail("bad frame body");
  if (frame->body_case() == vela::link::Frame::BODY_NOT_SET) return Fail("frame without a body");
  offset_ += kFrameHeaderSize + size;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return Result::kFrame;
}

const char* FrameKind(const vela::link::Frame& frame) {
  switch (frame.body_case()) {
    case vela::link::Frame::kHello: return "hello";
    case vela::link::Frame::kHelloAck: return "hello_ack";
    case vela::link::Frame::kBind: return "bind";
    case vela::link::Frame::kBindAck: return "bind_ack";
    case vela::link::Frame::kPing: return "ping";
    case vela::link::Frame::kPong: return "pong";
    case vela::link::Frame::kClose: return "close";
    case vela::link::Frame::kRpc: return "rpc";
    case vela::link::Frame::kData: return "data";
    default: return "none";
  }
}

}  // namespace mvx::link
