/*
 * Turns tinyhttp's callback-style request into a blocking call and writes the producer's formatted
 * lines into the engine's log. A request is set up, opened and then waited for on a condition
 * variable; a handler records the outcome under a mutex and wakes the caller. Handlers and caller
 * share local variables, so the order in which these are built, unlocked and destroyed matters.
 */
#include "log_producer/wrapper/qls_http.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "log_producer/tinyhttp/http_request.h"
#include "media_engine/rtc_base/log.h"

int qls_log_level = 4;

namespace {

const char* const kLevelNames[] = {"NONE", "NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// Server texts in lines are cut: an answer can be long and is not ours.
std::string Cut(const std::string& text) {
  return text.size() > 256 ? text.substr(0, 256) : text;
}

}  // namespace

void qls_log_print(int kind, const char* file, int line, const char* function, const char* format, ...) {
  char buffer[1020];
  const char* name = kind >= 0 && kind < 8 ? kLevelNames[kind] : "NONE";
  // snprintf returns the length the whole prefix needs, so a very long path can give n >= 1020;
  // the message is then left out and the cut prefix is logged alone.
  int n = snprintf(buffer, sizeof(buffer), "[%s] [%s:%d] ", name, file ? file : "", line);
  if (n < 0)
    return;
  if (n < static_cast<int>(sizeof(buffer))) {
    va_list args;
    va_start(args, format);
    vsnprintf(buffer + n, sizeof(buffer) - n, format, args);
    va_end(args);
  }
  size_t length = strlen(buffer);
  while (length > 0 && buffer[length - 1] == '\n')
    buffer[--length] = '\0';
  // The producer's lines join the engine's log (never standard output).
  if (kind <= 3)
    VELA_LOG(ERROR) << buffer;
  else if (kind == 4)
    VELA_LOG(WARNING) << buffer;
  else if (kind == 5)
    VELA_LOG(INFO) << buffer;
  else
    VELA_LOG(VERBOSE) << buffer;
}

bool qls_http_request(int post, const char* url, const char* const* headers, int header_count,
                      const unsigned char* body, int body_length, char* response, int response_size,
                      const char* user_agent, int timeout_ms, int* status, const std::atomic<int>* cancel,
                      std::string* retry_after) {
  *status = -1;
  // Declared outside the block below so that they outlive the request, whose handlers hold
  // references to them.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  {
    tinyhttp::HttpRequest request;
    // The division drops the fraction: 1500 ms gives 1 and 500 ms gives 0, so such times are
    // passed again in full below.
    int timeout_s = timeout_ms / 1000;
    int reserved = 65535;
    request.setOption(tinyhttp::kOptionTimeout, &timeout_s, sizeof(timeout_s));
    request.setOption(tinyhttp::kOptionReserved, &reserved, sizeof(reserved));
    if (timeout_ms % 1000 != 0 && timeout_ms > 0)
      request.setTimeoutMs(timeout_ms);  // a scaled time-out keeps its milliseconds
    // A signed post goes to the address it signed for, nowhere else.
    request.setFollowRedirects(false);
    for (int i = 0; i < header_count; ++i) {
      const char* entry = headers[i];
      if (!entry)
        continue;
      const char* colon = strchr(entry, ':');
      // The first colon splits, so "a:b:c" gives the value "b:c"; "name:" and ":value" are
      // skipped.
      if (!colon || colon == entry || colon[1] == '\0')
        continue;
      request.setRequestHeader(std::string(entry, colon - entry), std::string(colon + 1));
    }
    request.setOnResponse([&](int code, const tinyhttp::Headers&, const std::string& text) {
      QLS_LOG(6, "tinyhttp onResponse: status=%d, body=%s", code, Cut(text).c_str());
      // One byte is kept for the terminating zero, so response_size must be at least 1; with 8, a
      // 20-byte body is cut to 7.
      int copy = static_cast<int>(text.size()) < response_size - 1 ? static_cast<int>(text.size()) : response_size - 1;
      memcpy(response, text.data(), static_cast<size_t>(copy));
      memset(response + copy, 0, static_cast<size_t>(response_size - copy));
      std::lock_guard<std::mutex> lock(mutex);
      ok = true;
      *status = code;
      done = true;
      cv.notify_all();
    });
    request.setOnError([&](int code, const std::string& text) {
      QLS_LOG(3, "access channel service failed: errCode=%d errMsg=%s\n", code, Cut(text).c_str());
      int answer = request.getResponseStatus();
      std::string wait = retry_after ? request.getResponseHeader("Retry-After") : std::string();
      std::lock_guard<std::mutex> lock(mutex);
      *status = answer;
      if (retry_after)
        *retry_after = wait;
      done = true;
      cv.notify_all();
    });
    std::string payload;
    if (body_length > 0)
      payload.assign(reinterpret_cast<const char*>(body), static_cast<size_t>(body_length));
    request.open(post ? "POST" : "GET", url, payload);
    std::unique_lock<std::mutex> lock(mutex);
    // A handler may have finished before the lock was taken; done is then already true and nothing
    // waits.
    while (!done) {
      if (cancel) {
        // Setting cancel does not signal cv, so the flag is polled between short waits. An answer
        // that came meanwhile wins over it.
        cv.wait_for(lock, std::chrono::milliseconds(50));
        if (!done && cancel->load()) {
          *status = 0;
          break;
        }
      } else {
        cv.wait(lock);
      }
    }
    // A running handler needs this mutex to finish and the destructor waits for that handler, so
    // keeping the lock would deadlock.
    lock.unlock();
    // The destructor withdraws the handlers; a running one is waited for.
  }
  return ok;
}
