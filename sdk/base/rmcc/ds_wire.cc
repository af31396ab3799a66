#include "sdk/base/rmcc/ds_wire.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "sdk/base/rmcc/remote_channel.h"

namespace zuv::base {

namespace {

void PutBigEndian32(uint32_t v, char* p) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// zlib counts in uInt; larger inputs never reach the channel.
constexpr size_t kMaxZlibChunk = 1u << 30;

}  // namespace

size_t DsHeaderSize(const std::string& key) {
  if (key == kCursorPositionKey)
    return 6;
  if (key == kCursorStatusKey)
    return 5;
  return 1;
}

namespace {

// Deflates into `out` after its first `offset` bytes.
bool DeflateInto(const uint8_t* data, size_t size, size_t offset, std::string* out) {
  if (size > kMaxZlibChunk)
    return false;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // One pass into a buffer of the bound: the bytes are the same as in any
  // number of smaller steps.
  const size_t bound = deflateBound(&stream, static_cast<uLong>(size));
  out->resize(offset + bound);
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out->data() + offset);
  stream.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&stream, Z_FINISH);
  const size_t produced = bound - stream.avail_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END)
    return false;
  out->resize(offset + produced);
  return true;
}

}  // namespace

bool DeflateRaw(const uint8_t* data, size_t size, std::string* out) {
  out->clear();
  if (DeflateInto(data, size, 0, out))
    return true;
  out->clear();
  return false;
}

InflateResult InflateRaw(const uint8_t* data, size_t size, size_t limit, std::string* out) {
  if (size > kMaxZlibChunk || limit > kMaxZlibChunk) {
    out->clear();
    return InflateResult::kFailed;
  }
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) {
    out->clear();
    return InflateResult::kInitFailed;
  }
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  // One byte beyond the limit tells a body of exactly `limit` from a longer
  // one; the buffer grows geometrically up to there. A reused `out` keeps
  // its size as the first guess: growing it again refills it with zeros, and
  // output that does not fit at once sends zlib through its window copy.
  const size_t capacity = limit + 1;
  size_t produced = 0;
  out->resize(std::min(capacity, std::max({size_t{4096}, size * 4, out->size()})));
  int rc = Z_OK;
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(out->data() + produced);
    stream.avail_out = static_cast<uInt>(out->size() - produced);
    // Z_FINISH: when the output fits, zlib keeps no window copy of it.
    rc = inflate(&stream, Z_FINISH);
    produced = out->size() - stream.avail_out;
    if (rc == Z_STREAM_END || produced > limit)
      break;
    // Z_BUF_ERROR with room left: the input ended before the stream did.
    if (rc != Z_BUF_ERROR || stream.avail_out != 0 || out->size() >= capacity)
      break;
    out->resize(std::min(capacity, out->size() * 2));
  }
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0 && produced <= limit;
  inflateEnd(&stream);
  if (!whole) {
    out->clear();
    out->shrink_to_fit();
    return InflateResult::kFailed;
  }
  out->resize(produced);
  return InflateResult::kOk;
}

bool EncodeDsMessage(const std::string& key, int32_t sequence, const uint8_t* data, size_t size, std::string* out) {
  const size_t header = DsHeaderSize(key);
  const bool compress = size > kDsCompressThreshold;
  if (compress) {
    if (!DeflateInto(data, size, header, out)) {
      out->clear();
      return false;
    }
  } else {
    out->resize(header + size);
    if (size > 0)
      memcpy(out->data() + header, data, size);
  }
  (*out)[0] = compress ? 1 : 0;
  if (header == 6) {
    (*out)[1] = static_cast<char>(kDsPositionKind);
    PutBigEndian32(static_cast<uint32_t>(sequence), out->data() + 2);
  } else if (header == 5) {
    PutBigEndian32(static_cast<uint32_t>(sequence), out->data() + 1);
  }
  return true;
}

bool ParseDsMessage(const std::string& key, const uint8_t* data, size_t size, DsMessageView* view) {
  const size_t header = DsHeaderSize(key);
  if (!data || size < header)
    return false;
  view->compressed = (data[0] & 0x0f) == 1;
  if (header == 6)
    view->sequence = static_cast<int32_t>(GetBigEndian32(data + 2));
  else if (header == 5)
    view->sequence = static_cast<int32_t>(GetBigEndian32(data + 1));
  else
    view->sequence = 0;
  view->body = data + header;
  view->body_size = size - header;
  return true;
}

}  // namespace zuv::base
