/*
 * Writes log groups in protobuf wire format by hand. Logs and tags are encoded into the builder's
 * byte buffers as they are added, while topic and source wait as strings until Message joins
 * everything. Serialising copies, so the builder stays usable and must still be freed. Logs come
 * first and carry their time in a fixed width, which lets loggroup_rewrite_time patch a finished,
 * uncompressed message in place.
 */
#include "log_producer/log_builder.h"

#include <lz4.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>

// Each byte carries seven bits: 127 takes one byte, 128 and 300 take two, and 0 still takes one.
size_t loggroup_varint_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

namespace {

// Growth as a plain vector would not: the first allocation takes four
// times the first addition, later ones double (or fit the addition).
void Reserve(log_buffer* buffer, size_t n) {
  std::string& b = buffer->bytes;
  if (b.capacity() >= b.size() + n)
    return;
  // An empty std::string may report a nonzero capacity for its built-in storage, so emptiness is
  // tested as well. A first addition of 100 bytes reserves 400.
  if (b.capacity() == 0 || b.empty())
    b.reserve(std::max<size_t>(4 * n, b.size() + n));
  else
    b.reserve(std::max<size_t>(2 * b.capacity(), b.size() + n));
}

// Low seven bits first, with the top bit set on every byte but the last: 300 becomes AC 02.
void PutVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// Writes five bytes whatever the value, so a time can be replaced without moving the bytes after
// it or changing any length. 1700000000 becomes 80 E2 CF AA 06.
void PutTime(char* out, uint32_t t) {
  out[0] = static_cast<char>((t & 0x7F) | 0x80);
  out[1] = static_cast<char>(((t >> 7) & 0x7F) | 0x80);
  out[2] = static_cast<char>(((t >> 14) & 0x7F) | 0x80);
  out[3] = static_cast<char>(((t >> 21) & 0x7F) | 0x80);
  out[4] = static_cast<char>(t >> 28);
}

void PutField(std::string* out, char tag, const char* data, size_t length) {
  out->push_back(tag);
  PutVarint(out, length);
  out->append(data, length);
}

// Must count exactly what PutField writes, because enclosing lengths are computed from it before
// the content exists. Three bytes of data take five.
size_t FieldSize(size_t length) {
  return 1 + loggroup_varint_size(length) + length;
}

}  // namespace

loggroup_builder* loggroup_new() {
  auto* builder = new loggroup_builder();
  builder->create_time = static_cast<uint32_t>(time(nullptr));
  return builder;
}

void loggroup_free(loggroup_builder* builder) {
  if (!builder)
    return;
  delete builder->source;
  delete builder->topic;
  delete builder;
}

// Lengths precede content in this format, so a first pass adds up the sizes and a second one
// writes. One pair "k", "v" gives c = 6, d = 6 + 8 = 14 and e = 16 bytes in all.
void loggroup_add_log(loggroup_builder* builder, uint32_t time, size_t pair_count, const char* const* keys,
                      const size_t* key_lengths, const char* const* values, const size_t* value_lengths) {
  // Earlier times are raised to the minimum, the same bound below which loggroup_rewrite_time
  // refuses a new time.
  uint32_t t = std::max(time, kLogGroupMinTime);
  // The time field: one tag byte and the five bytes from PutTime.
  size_t d = 6;
  for (size_t i = 0; i < pair_count; ++i) {
    size_t c = FieldSize(key_lengths[i]) + FieldSize(value_lengths[i]);
    d += FieldSize(c);
  }
  size_t e = FieldSize(d);
  Reserve(&builder->logs, e);
  std::string& out = builder->logs.bytes;
  out.push_back(0x0A);
  PutVarint(&out, d);
  out.push_back(0x08);
  char time_bytes[5];
  PutTime(time_bytes, t);
  out.append(time_bytes, 5);
  for (size_t i = 0; i < pair_count; ++i) {
    // Must stay the same formula as in the first pass, or the length already written no longer
    // matches the content.
    size_t c = FieldSize(key_lengths[i]) + FieldSize(value_lengths[i]);
    out.push_back(0x12);
    PutVarint(&out, c);
    PutField(&out, 0x0A, keys[i], key_lengths[i]);
    PutField(&out, 0x12, values[i], value_lengths[i]);
  }
  builder->size_count += e;
  builder->log_count += 1;
}

void loggroup_set_topic(loggroup_builder* builder, const char* topic, size_t length) {
  delete builder->topic;
  builder->topic = new std::string(topic, length);
  builder->size_count += FieldSize(length);
}

void loggroup_set_source(loggroup_builder* builder, const char* source, size_t length) {
  delete builder->source;
  builder->source = new std::string(source, length);
  builder->size_count += FieldSize(length);
}

// Tags have a buffer of their own, so they may be added between logs without breaking up the run
// of log fields.
void loggroup_add_tag(loggroup_builder* builder, const char* key, size_t key_length, const char* value,
                      size_t value_length) {
  size_t b = FieldSize(key_length) + FieldSize(value_length);
  Reserve(&builder->tags, FieldSize(b));
  std::string& out = builder->tags.bytes;
  out.push_back(0x32);
  PutVarint(&out, b);
  PutField(&out, 0x0A, key, key_length);
  PutField(&out, 0x12, value, value_length);
  builder->size_count += FieldSize(b);
}

void loggroup_add_pack_id(loggroup_builder* builder, const char* prefix, size_t prefix_length, uint32_t index) {
  char value[128];
  // The precision bounds the read, so prefix needs no terminating zero. "ab" with index 255 gives
  // "ab-FF".
  int n = snprintf(value, 127, "%.*s-%X", static_cast<int>(prefix_length), prefix, index);
  if (n < 0)
    return;
  // snprintf returns the length the full text would have had; 126 is what fits beside the
  // terminator.
  if (n > 126)
    n = 126;
  static const char kKey[] = "__pack_id__";
  loggroup_add_tag(builder, kKey, sizeof(kKey) - 1, value, static_cast<size_t>(n));
}

namespace {

std::string Message(loggroup_builder* builder) {
  std::string& out = builder->logs.bytes;
  if (out.capacity() < builder->size_count)
    out.reserve(builder->size_count);
  // Copied, so later additions to the builder do not touch this message. The logs must stay in
  // front, as loggroup_rewrite_time stops at the first other field.
  std::string message = out;
  if (builder->topic)
    PutField(&message, 0x1A, builder->topic->data(), builder->topic->size());
  if (builder->source)
    PutField(&message, 0x22, builder->source->data(), builder->source->size());
  message.append(builder->tags.bytes);
  return message;
}

}  // namespace

loggroup_buffer* loggroup_serialize(loggroup_builder* builder) {
  auto* buffer = new loggroup_buffer();
  buffer->data = Message(builder);
  buffer->raw_length = buffer->compressed_length = buffer->data.size();
  return buffer;
}

// Returns null when LZ4 rejects the size or fails to compress, so callers must check before using
// the buffer.
loggroup_buffer* loggroup_serialize_lz4(loggroup_builder* builder) {
  std::string message = Message(builder);
  int bound = LZ4_compressBound(static_cast<int>(message.size()));
  std::string compressed(static_cast<size_t>(bound > 0 ? bound : 0), '\0');
  int n = bound > 0 ? LZ4_compress_default(message.data(), compressed.data(), static_cast<int>(message.size()), bound)
                    : 0;
  if (n <= 0)
    return nullptr;
  // The string was sized for the worst case; this cuts it to the bytes written.
  compressed.resize(static_cast<size_t>(n));
  auto* buffer = new loggroup_buffer();
  buffer->data = std::move(compressed);
  buffer->compressed_length = static_cast<uint64_t>(n);
  buffer->raw_length = message.size();
  return buffer;
}

void loggroup_buffer_free(loggroup_buffer* buffer) {
  delete buffer;
}

// Works on the output of loggroup_serialize, not on LZ4 data. It hops from log to log and stops at
// the first tag other than 0x0A.
void loggroup_rewrite_time(char* data, size_t length, uint32_t new_time) {
  if (new_time < kLogGroupMinTime)
    return;
  size_t pos = 0;
  while (pos < length && static_cast<unsigned char>(data[pos]) == 0x0A) {
    size_t p = pos + 1;
    uint64_t field_length = 0;
    // Reads a length of up to five bytes and leaves p at the first byte of the log's body.
    for (int shift = 0; shift < 35 && p < length; shift += 7) {
      unsigned char byte = static_cast<unsigned char>(data[p++]);
      field_length |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80))
        break;
    }
    // The tag and all five time bytes must lie inside the data before anything is overwritten.
    if (p < length && static_cast<unsigned char>(data[p]) == 0x08 && p + 6 <= length)
      PutTime(data + p + 1, new_time);
    // Lands on the next field's tag: for the 16-byte log of one short pair, 2 + 14 = 16.
    pos = p + field_length;
  }
}
