// The signed POST of one serialised log group to the log service.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string>

#include "log_producer/log_builder.h"

struct log_post_option {
  const char* interface = nullptr;  // carried, not applied
  const char* remote_address = nullptr;  // carried, not applied
  int connect_timeout = 0;  // carried, not applied
  int operation_timeout = 0;  // carried, not applied
  int compress_type = 1;
  int using_https = 1;
  int timeout_ms = 3000;  // of the whole request
  const std::atomic<int>* cancel = nullptr;  // ends a post in flight
};

struct post_log_result {
  int statusCode = -1;  // the answer's status; 0 when none arrived
  std::string* requestID = nullptr;
  std::string* errorMessage = nullptr;
  int retryAfterMs = -1;  // the answer's Retry-After in ms, -1 when it gave none
};

post_log_result* post_log_group(const char* endpoint, const char* access_key_id, const char* access_key_secret,
                                const char* security_token, const char* project, const char* logstore,
                                const loggroup_buffer* buffer, const log_post_option* option);
void post_log_result_free(post_log_result* result);
int log_http_global_init();  // nothing to set up; 0

// A Retry-After value (delta seconds or an HTTP date) in ms from `now`, -1
// when it is neither; at most INT32_MAX.
int log_retry_after_ms(const std::string& value, time_t now);

// Pieces of the signature, exposed for tests.
std::string log_http_date(time_t t);  // IMF-fixdate
std::string log_md5_upper_hex(const void* data, size_t length);
std::string log_hmac_sha1_base64(const std::string& key, const std::string& text);
std::string log_string_to_sign(const std::string& content_md5, const std::string& date, const char* security_token,
                               uint64_t raw_length, bool compressed, const std::string& logstore);
