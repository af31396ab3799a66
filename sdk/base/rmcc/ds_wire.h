// Data-sync wire form of a remote-control message: a flags byte (low four
// bits 1 when the body is raw-deflated), for "CursorPosition" the kind byte 2
// and a big-endian uint32 sequence, for "CursorStatus" a big-endian uint32
// sequence, then the body. Payloads above 1000 bytes are deflated. Pure
// functions, any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zuv::base {

// Payloads longer than this are deflated.
inline constexpr size_t kDsCompressThreshold = 1000;
// Inflated bodies longer than this are refused (a deflate bomb stops here).
inline constexpr size_t kDsInflateLimit = 1 << 20;
// Kind byte of an encoded "CursorPosition".
inline constexpr uint8_t kDsPositionKind = 2;

// Header length of `key`: 6 position, 5 status, 1 other.
size_t DsHeaderSize(const std::string& key);

// Header and body of one message. False only when deflating failed.
bool EncodeDsMessage(const std::string& key, int32_t sequence, const uint8_t* data, size_t size, std::string* out);

// The parts of a received message; `body` points into the input.
struct DsMessageView {
  int32_t sequence = 0;
  bool compressed = false;
  const uint8_t* body = nullptr;
  size_t body_size = 0;
};
// False when the message is shorter than its key's header.
bool ParseDsMessage(const std::string& key, const uint8_t* data, size_t size, DsMessageView* view);

// Raw deflate (window bits -15, default level, memory level 8, default
// strategy).
bool DeflateRaw(const uint8_t* data, size_t size, std::string* out);

enum class InflateResult {
  kOk,
  kInitFailed,
  // Corrupt, truncated, trailing bytes, or inflating past the limit.
  kFailed,
};
InflateResult InflateRaw(const uint8_t* data, size_t size, size_t limit, std::string* out);

}  // namespace zuv::base
