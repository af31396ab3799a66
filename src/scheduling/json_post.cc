#include "src/scheduling/json_post.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "log_producer/tinyhttp/http_request.h"
#include "src/scheduling/engine_utilities.h"
#include "src/scheduling/gslb_client_support.h"

namespace vela::rtc {
namespace {

constexpr int kTimeoutSeconds = 15;
constexpr int kReservedOptionValue = 65535;
constexpr char kBlocked[] = "CLIENT_ERROR_BLOCK_BY_SERVICE";
constexpr char kErrorPrefix[] = "server returns error. body=";

std::atomic<int> g_threads{0};
std::atomic<double> g_wait_scale{1.0};

// The completion the waiting thread sleeps on; set and notified under its
// mutex, so the waiter cannot wake before the handler has written.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

// Runs one request with the given handlers and returns once one has run.
// The request is destroyed before returning, which withdraws the handlers.
void RunRequest(const std::string& url, const std::string& body, const std::string& authorization,
                std::function<void(int, const std::string&)> on_answer,
                std::function<void(int, const std::string&)> on_error) {
  Completion completion;
  {
    tinyhttp::HttpRequest request;
    int timeout = kTimeoutSeconds;
    request.setOption(tinyhttp::kOptionTimeout, &timeout, sizeof(timeout));
    int reserved = kReservedOptionValue;
    request.setOption(tinyhttp::kOptionReserved, &reserved, sizeof(reserved));
    request.setRequestHeader("Content-Type", "application/json");
    if (!authorization.empty())
      request.setRequestHeader("Authorization", authorization);
    request.setOnResponse([&](int status, const tinyhttp::Headers&, const std::string& answer) {
      on_answer(status, answer);
      completion.Finish();
    });
    request.setOnError([&](int code, const std::string& message) {
      on_error(code, message);
      completion.Finish();
    });
    request.open("POST", url, body);
    completion.Wait();
  }
}

void Call(const JsonPostCallback& callback, int code, const std::string& text) {
  if (callback)
    callback(code, text);
}

}  // namespace

void PostJsonAsync(const std::string& url, const std::string& body, const std::string& authorization,
                   JsonPostCallback on_success, JsonPostCallback on_failure) {
  DetachCounted(g_threads, "PostJsonAsync", [url, body, authorization, on_success = std::move(on_success),
                                             on_failure = std::move(on_failure)] {
    RunRequest(
        url, body, authorization,
        [&](int status, const std::string& answer) {
          if (status == 200)
            Call(on_success, 200, answer);
          else
            Call(on_failure, status, kErrorPrefix + answer);
        },
        [&](int code, const std::string& message) { Call(on_failure, code, message); });
  });
}

bool PostJsonSync(const std::string& url, const std::string& body, const std::string& authorization,
                  std::string* answer, int* code, std::string* error) {
  bool ok = false;
  RunRequest(
      url, body, authorization,
      [&](int status, const std::string& text) {
        ok = status == 200;
        if (answer)
          *answer = text;
        if (code)
          *code = status;
        if (!ok && error)
          *error = kErrorPrefix + text;
      },
      [&](int status, const std::string& text) {
        if (code)
          *code = status;
        if (error)
          *error = text;
      });
  return ok;
}

void PostJsonWithRetryAsync(const std::string& url, const std::string& body, const std::string& authorization,
                            int attempts, const std::vector<int32_t>& delays_s, JsonPostCallback on_success,
                            JsonPostCallback on_failure) {
  DetachCounted(g_threads, "PostJsonWithRetryAsync",
                [url, body, authorization, attempts, delays_s, on_success = std::move(on_success),
                 on_failure = std::move(on_failure)] {
                  int code = -1;
                  std::string answer;
                  std::string error;
                  bool ok = false;
                  for (int i = 0; i < attempts; ++i) {
                    ok = PostJsonSync(url, body, authorization, &answer, &code, &error);
                    if (ParseErrorCode(answer) != kBlocked)
                      break;
                    if (static_cast<size_t>(i) < delays_s.size() && delays_s[i] > 0)
                      SleepMs(static_cast<int64_t>(delays_s[i] * 1000.0 * g_wait_scale.load()));
                  }
                  if (ok)
                    Call(on_success, code, answer);
                  else
                    Call(on_failure, code, error);
                });
}

std::string ParseErrorCode(const std::string& answer) { return GetJsonCode(answer); }

int JsonPostThreads() { return g_threads.load(); }

void SetJsonPostWaitScaleForTesting(double scale) { g_wait_scale.store(scale > 0 ? scale : 1.0); }

}  // namespace vela::rtc
