// JSON bodies posted over the tiny HTTP client: one request on a thread of
// its own with two outcome callbacks, one request waited for, and a retrying
// form that repeats while the service answers that the client is blocked.
//
// Threads: the asynchronous forms return before any network work; their
// callbacks run on other threads (the client's transfer thread, or the
// retrying form's own thread), so they may touch only state that stays
// valid and is guarded for that thread. Nothing is logged here.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace vela::rtc {

// (code, text): the HTTP status or the transport's error number, and the
// answer body or error text.
using JsonPostCallback = std::function<void(int code, const std::string& text)>;

// One POST with "Content-Type: application/json" and, when `authorization`
// is not empty, "Authorization" after it; 15 s time-out. Status 200 calls
// `on_success` (200, body); 201-299 call `on_failure` (status, "server
// returns error. body=" + body); other statuses and transport failures call
// `on_failure` (code, body). An empty callback is not called.
void PostJsonAsync(const std::string& url, const std::string& body, const std::string& authorization,
                   JsonPostCallback on_success, JsonPostCallback on_failure);

// The same request, waited for. True for status 200; `*code` gets the
// status or error number, `*error` the error text; `*answer` the answer
// body of an answered request (unchanged after a transport failure).
bool PostJsonSync(const std::string& url, const std::string& body, const std::string& authorization,
                  std::string* answer, int* code, std::string* error);

// Up to `attempts` PostJsonSync calls on a thread of its own, another one
// only after an answer that blocks the client ("code"
// "CLIENT_ERROR_BLOCK_BY_SERVICE"), each such answer followed by a wait of
// `delays_s[i]` seconds (when given and above 0), the last one too. Then
// `on_success` (code, answer) when the last attempt gave 200, else
// `on_failure` (code, error text). No attempts: `on_failure` (-1, "").
void PostJsonWithRetryAsync(const std::string& url, const std::string& body, const std::string& authorization,
                            int attempts, const std::vector<int32_t>& delays_s, JsonPostCallback on_success,
                            JsonPostCallback on_failure);

// The top-level "code" of an answer when it is a JSON object whose "code"
// is a string; "" otherwise.
std::string ParseErrorCode(const std::string& answer);

// Threads of the asynchronous forms that have not ended yet.
int JsonPostThreads();

// Multiplies the retrying form's waits (tests). Default 1.
void SetJsonPostWaitScaleForTesting(double scale);

}  // namespace vela::rtc
