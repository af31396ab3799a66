// One log group being filled: logs are encoded at once as protobuf LogGroup
// fields, so closing the group only appends its topic, source and tags.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct log_producer_manager;

// Logs carry at least this time, so every time takes exactly 5 varint bytes.
constexpr uint32_t kLogGroupMinTime = 1263563523;

struct log_buffer {
  std::string bytes;
};

struct loggroup_builder {
  std::string* source = nullptr;
  std::string* topic = nullptr;
  log_buffer tags;
  log_buffer logs;
  uint64_t log_count = 0;
  uint64_t size_count = 104;  // estimate of the serialised size
  log_producer_manager* manager = nullptr;
  uint32_t create_time = 0;
};

// A serialised group on its way to the sender.
struct loggroup_buffer {
  uint64_t compressed_length = 0;
  uint64_t raw_length = 0;
  std::string data;  // compressed_length bytes
};

loggroup_builder* loggroup_new();
void loggroup_free(loggroup_builder* builder);
void loggroup_add_log(loggroup_builder* builder, uint32_t time, size_t pair_count, const char* const* keys,
                      const size_t* key_lengths, const char* const* values, const size_t* value_lengths);
void loggroup_set_topic(loggroup_builder* builder, const char* topic, size_t length);
void loggroup_set_source(loggroup_builder* builder, const char* source, size_t length);
void loggroup_add_tag(loggroup_builder* builder, const char* key, size_t key_length, const char* value,
                      size_t value_length);
// The tag "__pack_id__" = prefix "-" index in upper-case hexadecimal.
void loggroup_add_pack_id(loggroup_builder* builder, const char* prefix, size_t prefix_length, uint32_t index);
loggroup_buffer* loggroup_serialize(loggroup_builder* builder);
// Null when compression fails.
loggroup_buffer* loggroup_serialize_lz4(loggroup_builder* builder);
void loggroup_buffer_free(loggroup_buffer* buffer);
// Overwrites every log time of serialised (uncompressed) group bytes in place.
void loggroup_rewrite_time(char* data, size_t length, uint32_t new_time);

// Varint helpers, shared with the tests.
size_t loggroup_varint_size(uint64_t value);
