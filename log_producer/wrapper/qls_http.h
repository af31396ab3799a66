// The producer's blocking HTTP request over tinyhttp and its log formatter.
#pragma once

#include <atomic>
#include <string>

// Level kinds: 2 fatal, 3 error, 4 warning, 5 information, 6 debug.
extern int qls_log_level;  // initially 4

// Formats "[LEVEL] [file:line] message" (at most 1019 characters) into the
// engine's log. Call sites test the level first (QLS_LOG does).
void qls_log_print(int kind, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define QLS_LOG(kind, ...)                                                 \
  do {                                                                     \
    if (qls_log_level >= (kind))                                           \
      qls_log_print((kind), __FILE__, __LINE__, __func__, __VA_ARGS__);    \
  } while (0)

// Posts (post != 0) or gets `url` and blocks until the answer. True for a
// 2xx answer. `*status` is the answer's status (a failed answer's too), 0
// when none arrived, -1 before the outcome is known. The response buffer
// gets at most size - 1 body bytes and a terminating zero (2xx only).
// Headers are "name:value" texts; malformed ones are skipped. Redirects are
// not followed. A non-null `cancel` that becomes true ends the wait within
// about 50 ms with the result false and the status 0; no handler runs after.
// A non-null `retry_after` gets a failed answer's Retry-After ("" for none).
bool qls_http_request(int post, const char* url, const char* const* headers, int header_count,
                      const unsigned char* body, int body_length, char* response, int response_size,
                      const char* user_agent, int timeout_ms, int* status,
                      const std::atomic<int>* cancel = nullptr, std::string* retry_after = nullptr);
