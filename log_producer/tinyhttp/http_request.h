// tinyhttp::HttpRequest: one asynchronous HTTP(S) request over libcurl.
//
//   tinyhttp::HttpRequest request;
//   int timeout_s = 15;
//   request.setOption(tinyhttp::kOptionTimeout, &timeout_s, sizeof(timeout_s));
//   request.setRequestHeader("Content-Type", "application/json");
//   request.setOnResponse([](int status, const tinyhttp::Headers& h, const std::string& body) {...});
//   request.setOnError([](int code, const std::string& message) {...});
//   request.open("POST", "https://example.net/path", body);
//
// open() runs the transfer on a new thread and returns at once. The
// transfer ends within the time-out and then calls exactly one handler, on
// the transfer thread: the response handler for a status from 200 to 299,
// the error handler otherwise (the status; 302 when it stopped on too many
// redirects; else the operating system's error number of the failed
// transfer, 0 when there is none; EMSGSIZE for a body over 1 MiB, where the
// transfer stops; the message is the response body). HTTPS
// always verifies the server certificate. Destroying the request withdraws
// its handlers: once the destructor has returned none runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tinyhttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

// setOption() options (each takes a 4-byte int).
constexpr int kOptionTimeout = 0;  // total transfer time-out in seconds
constexpr int kOptionReserved = 1;  // accepted, no effect

// Phases of the last transfer in ms; -1 when a phase was not reached.
struct TimingInfo {
  int32_t name_lookup_ms = -1;
  int32_t connect_ms = -1;
  int32_t secure_connect_ms = -1;  // TLS handshake
};

class HttpRequest {
 public:
  using ResponseHandler =
      std::function<void(int status, const Headers& headers, const std::string& body)>;
  using ErrorHandler = std::function<void(int code, const std::string& message)>;

  HttpRequest();
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // 0 on success, -1 for an unknown option or a value that is not a 4-byte int.
  int setOption(int option, const void* value, size_t size);
  // Total time-out in ms (15000 unless set).
  void setTimeoutMs(int timeout_ms);
  // Adds "name: value"; lines go out in the order they were added, except
  // "Host", which takes the place of the transport's own Host line (the
  // first after the request line, as HTTP asks).
  void setRequestHeader(const std::string& name, const std::string& value);
  // For https: connect to the URL's host and port but present and verify the
  // certificate for `server_name` (a request to an address for a named
  // service). Empty: the URL's host.
  void setServerName(const std::string& server_name);
  void setOnResponse(ResponseHandler handler);
  void setOnError(ErrorHandler handler);

  // Redirects are followed (at most 5) unless turned off; then a 3xx answer
  // goes to the error handler with its status.
  void setFollowRedirects(bool follow);

  // Starts the transfer; the body is sent for "POST" (and other methods
  // except "GET" and "HEAD"). Call once.
  void open(const std::string& method, const std::string& url, const std::string& body);

  // Timing of the last finished transfer (recorded before its handler runs).
  TimingInfo getTimingInfo() const;
  // Status of the last answer received (also one the error handler gets),
  // 0 when none arrived; recorded with the timing.
  int getResponseStatus() const;
  // A header of that answer (the name compared without regard to case), ""
  // when it had none; recorded with the status.
  std::string getResponseHeader(const std::string& name) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Largest response body kept; a longer one ends the transfer (EMSGSIZE).
constexpr size_t kMaxResponseBody = 1 << 20;

// Process-wide transport settings. Tests point the client at their own CA
// and loopback servers; production leaves them at their defaults.
struct TransportSettings {
  // PEM bundle of trusted CAs; empty: the system's store.
  std::string ca_file;
  // curl "host:port:address" entries that bypass name resolution.
  std::vector<std::string> resolve;
  // Ignore proxy environment variables.
  bool direct = false;
};
void SetTransportSettings(const TransportSettings& settings);
TransportSettings GetTransportSettings();

// Transfers whose thread has not finished yet (tests wait for 0).
int ActiveTransfers();

// Initialises libcurl once and registers the exit handler (open() calls it
// too). At process exit every transfer still running is stopped at its next
// progress call and waited for, at most kExitWaitMs, and the threads of the
// ended transfers are joined (each open() joins those ended before it),
// before the statics made before the first Init are destroyed and before
// OpenSSL's exit clean-up; a request opened later fails at
// once with ECANCELED. A user whose own exit handler must run before this
// one (it ends transfers its own way) calls Init before registering it.
void Init();
constexpr int kExitWaitMs = 2000;

}  // namespace tinyhttp
