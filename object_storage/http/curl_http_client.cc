/*
 * Runs each HTTP request synchronously on a libcurl easy handle borrowed from a bounded pool that
 * threads share. makeRequest turns the request into handle options and starts the transfer;
 * libcurl then calls back to store headers, move body bytes between streams, count them, update
 * checksums and follow the rate limiters. These callbacks share one TransferState, which lives on
 * makeRequest's stack. Afterwards the outcome is written to the response, the handle is reset and
 * returned, and the streams are repositioned where needed. Trace text passes through MaskSecrets
 * before it is logged.
 */
#include "object_storage/http/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "object_storage/client_error_codes.h"
#include "object_storage/crc64.h"
#include "object_storage/log_utils.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr const char* kTag = "CurlHttpClient";
// A non-2xx answer keeps this much of its body; the rest is read and dropped.
constexpr int64_t kErrorBodyLimit = 1 << 20;

CURL* Handle(void* h) { return static_cast<CURL*>(h); }

// Compared in place: this runs for every header of every request.
bool SameName(const std::string& a, const char* b) { return curl_strequal(a.c_str(), b) != 0; }
}  // namespace

// One exists per makeRequest call, and the callbacks reach it by raw pointer. They run on the
// thread inside curl_easy_perform, so the fields need no lock; the pointers must be gone from the
// handle before another transfer uses it.
struct CurlHttpClient::TransferState {
  CurlHttpClient* client = nullptr;
  CURL* handle = nullptr;
  HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  int64_t transferred = 0;
  // Starts as the request's Content-Length, or -1 without one. HeaderCallback replaces it with the
  // answer's length if the answer gives one.
  int64_t total = -1;
  bool first_write = true;
  // Where the answer begins in the stream that receives it, which need not be zero. It stays -1
  // until a 2xx body starts, which tells makeRequest whether there is a partial answer to rewind.
  int64_t body_start = -1;
  ProgressHandler handler;
  void* user_data = nullptr;
  bool crc64 = false;
  uint64_t send_crc64 = 0;
  uint64_t recv_crc64 = 0;
  // The caps last given to libcurl, in units of 1024 bytes per second, so that XferInfoCallback
  // sets the option again only after a change.
  int32_t send_limit = 0;
  int32_t recv_limit = 0;
  bool error_body = false;
  int64_t error_body_bytes = 0;
  // Zero means no bound.
  int64_t body_limit = 0;
  int64_t body_bytes = 0;
  int64_t announced = -1;  // the answer's Content-Length, -1 when it gave none
  // libcurl reports a refused write the same way whatever the cause; this flag lets makeRequest
  // tell the size bound from a broken stream.
  bool over_limit = false;
  std::shared_ptr<RateLimiter> send_limiter;
  std::shared_ptr<RateLimiter> recv_limiter;
};

// ---------------------------------------------------------------------------
// Handle pool.

CurlHandleContainer::CurlHandleContainer(unsigned maxSize, int64_t requestTimeoutMs, int64_t connectTimeoutMs,
                                         int64_t deadlineMs)
    : max_size_(maxSize == 0 ? 1 : maxSize),
      request_timeout_ms_(requestTimeoutMs),
      connect_timeout_ms_(connectTimeoutMs),
      deadline_ms_(std::max<int64_t>(0, deadlineMs)) {}

// Blocks until every handle the pool created is idle again, since a running transfer still uses
// its own. The handles are swapped out and cleaned up after the lock is dropped, because cleanup
// may have to close connections.
CurlHandleContainer::~CurlHandleContainer() {
  std::vector<void*> handles;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    shutting_down_ = true;
    cv_.wait(lock, [this] { return idle_.size() >= pool_size_; });
    handles.swap(idle_);
  }
  for (void* h : handles) curl_easy_cleanup(Handle(h));
}

// Has to run again after each curl_easy_reset, which clears all options. A deadline of zero means
// no overall limit to libcurl; the constructor has already raised negative ones to zero.
void CurlHandleContainer::SetBaseOptions(void* h) const {
  CURL* c = Handle(h);
  // Keeps libcurl from using signals for its timeouts, which does not work with transfers on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_NETRC, 0L);
  // The whole attempt's bound: the stall check below passes a trickle.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_ms_));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_ms_));
  // A transfer is given up when it averages under one byte per second for the time set below. A
  // timeout of 2500 ms gives 2 seconds, and 500 ms divides to 0 and is raised to 1.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // At least one second: 0 would switch the stall check off.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(request_timeout_ms_ / 1000)));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
}

// grow_mutex_ lets one thread grow the pool at a time, so the size read here stays true until the
// loop adds to it. mutex_ is taken only briefly, so other threads can still take and return
// handles while new ones are created.
void CurlHandleContainer::Grow() {
  std::lock_guard<std::mutex> grow(grow_mutex_);
  unsigned size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size = pool_size_;
  }
  if (size >= max_size_) return;
  // The first growth adds two handles and later ones add twice the current size, up to the
  // maximum. With a maximum of 16 the pool goes from 0 to 2, 6 and 16.
  const unsigned add = std::min(size == 0 ? 2u : size * 2u, max_size_ - size);
  unsigned created = 0;
  for (; created < add; ++created) {
    CURL* c = curl_easy_init();
    if (!c) break;
    SetBaseOptions(c);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(c);
      ++pool_size_;
    }
    // Signalled per handle, so a waiting thread can start before the whole batch exists.
    cv_.notify_one();
  }
}

// Returns an idle handle, growing the pool first if none is idle and otherwise waiting for a
// Release. The caller must give it back through Release, or the destructor waits forever.
void* CurlHandleContainer::Acquire() {
  bool available;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    available = !idle_.empty() && !shutting_down_;
  }
  if (!available) Grow();
  std::unique_lock<std::mutex> lock(mutex_);
  // Checked again under the lock, since another thread may have taken the new handles after Grow
  // added them.
  cv_.wait(lock, [this] { return !idle_.empty() || shutting_down_; });
  if (idle_.empty()) return nullptr;
  // The handle returned last goes out first, as its connection is the likeliest to be still open.
  void* h = idle_.back();
  idle_.pop_back();
  return h;
}

void CurlHandleContainer::Release(void* h, bool failed) {
  // Reset drops the options, and with them the pointers into the finished call's stack, but keeps
  // live connections and the DNS cache for reuse.
  curl_easy_reset(Handle(h));
  if (failed) {
    // A failed transfer never leaves its connection in the pool.
    if (CURL* fresh = curl_easy_init()) {
      // The old handle is destroyed only once its replacement exists, so one handle goes back in
      // either case and pool_size_ stays right.
      curl_easy_cleanup(Handle(h));
      h = fresh;
    }
  }
  SetBaseOptions(h);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(h);
  }
  // Acquire and the destructor wait on the same condition variable for different things; waking
  // just one could pick the thread that cannot proceed.
  cv_.notify_all();
}

unsigned CurlHandleContainer::PoolSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pool_size_;
}

// ---------------------------------------------------------------------------
// Masking of secrets in trace text.

std::string MaskSecrets(const std::string& text) {
  // Kept in lower case, because the name found in the line is lowered before it is compared.
  static const char* const kHeaderNames[] = {"authorization", "x-yorb-security-token", "proxy-authorization"};
  // Found anywhere in a line and with case respected, so "security-token=" also matches the end of
  // a longer parameter name.
  static const char* const kParams[] = {"Signature=", "security-token="};
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(pos, next - pos);
    const size_t colon = line.find(':');
    bool masked = false;
    if (colon != std::string::npos) {
      const std::string name = ToLower(Trim(line.substr(0, colon).c_str()).c_str());
      for (const char* secret : kHeaderNames) {
        if (name == secret) {
          std::string eol;
          // The line keeps its own ending: "Authorization: abc\r\n" becomes "Authorization:
          // ******\r\n", and a last line without a newline gets none.
          if (!line.empty() && line.back() == '\n') eol = line.size() > 1 && line[line.size() - 2] == '\r' ? "\r\n" : "\n";
          line = line.substr(0, colon) + ": ******" + eol;
          masked = true;
          break;
        }
      }
    }
    if (!masked) {
      for (const char* param : kParams) {
        size_t at = 0;
        const size_t plen = std::strlen(param);
        while ((at = line.find(param, at)) != std::string::npos) {
          const size_t vstart = at + plen;
          // The value runs to the next separator or the end of the line, so "?Signature=abc&x=1"
          // becomes "?Signature=******&x=1".
          size_t vend = line.find_first_of("& \r\n#", vstart);
          if (vend == std::string::npos) vend = line.size();
          line.replace(vstart, vend - vstart, "******");
          // Continues after the six asterisks, so a parameter that occurs more than once is masked
          // each time and the search moves forward.
          at = vstart + 6;
        }
      }
    }
    out += line;
    pos = next;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Callbacks.

namespace {

// libcurl passes one complete header line per call, without a terminating NUL, and takes any
// return value other than n as an error. Lines that are not understood are therefore skipped by
// returning n.
size_t HeaderCallback(char* data, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<CurlHttpClient::TransferState*>(userdata);
  const size_t n = size * count;
  if (!state || !state->response) return n;
  std::string line(data, n);
  // The empty line ends a header block, the first moment at which the announced length is settled.
  if (line == "\r\n" || line == "\n") {
    if (state->response->hasHeader("Content-Length")) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(state->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        state->total = static_cast<int64_t>(length);
    }
    return n;
  }
  // A new status line (an interim answer) starts a new header block.
  if (line.compare(0, 5, "HTTP/") == 0) {
    state->response->Headers().clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  const std::string name = line.substr(0, colon);
  // Cuts the blanks before the value and the line ending after it: "Content-Length: 42\r\n" is
  // stored with the value "42".
  size_t start = colon + 1;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  size_t end = line.size();
  while (end > start && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  state->response->addHeader(name, line.substr(start, end - start));
  return n;
}

// Returning n + 1 is how this refuses data: a count other than n makes libcurl stop with
// CURLE_WRITE_ERROR, which makeRequest then explains from the state and the stream.
size_t WriteCallback(char* data, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<CurlHttpClient::TransferState*>(userdata);
  const size_t n = size * count;
  if (!state || n == 0 || !state->response) return n + 1;
  // The target is chosen at the first body bytes, when the status is known. The request's own
  // stream factory is used for 2xx answers alone, so an error document does not end up in the
  // caller's stream.
  if (state->first_write) {
    state->first_write = false;
    long code = 0;
    curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &code);
    IOStreamPtr stream;
    if (code >= 200 && code <= 299) {
      const auto& factory = state->request->ResponseStreamFactory();
      stream = factory ? factory() : DefaultResponseStreamFactory()();
      curl_off_t announced = -1;
      if (curl_easy_getinfo(state->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK)
        state->announced = static_cast<int64_t>(announced);
      // A bounded answer held in memory gets its room at once: a buffer that
      // doubled as it filled would leave the halves it outgrew behind.
      auto* memory = dynamic_cast<std::stringstream*>(stream.get());
      // The buffer is swapped only while the write position is zero, as str() would discard what
      // the stream already holds. With a limit of 1000, an announced 100 reserves 100, while an
      // unknown or larger length reserves 1000.
      if (memory && state->body_limit > 0 && memory->tellp() == std::streampos(0)) {
        std::string room;
        room.reserve(static_cast<size_t>(state->announced >= 0 ? std::min(state->announced, state->body_limit)
                                                               : state->body_limit));
        memory->str(std::move(room));
      }
      if (stream) {
        const std::streampos p = stream->tellp();
        state->body_start = p == std::streampos(-1) ? 0 : static_cast<int64_t>(p);
      }
      YORB_LOG(LogDebug, kTag, "request(%p) setResponseBody, recvBodyPos:%lld", static_cast<void*>(state->request),
               static_cast<long long>(state->body_start));
    } else {
      stream = DefaultResponseStreamFactory()();
      state->error_body = true;
    }
    // Set even when the factory gave no stream: the check below then stops the transfer, and
    // makeRequest can report the missing content.
    state->response->setBody(stream);
  }
  const IOStreamPtr stream = state->response->Body();
  if (!stream || stream->fail() || stream->bad()) return n + 1;
  if (state->error_body) {
    // The error document is kept up to the cap; the rest is drained.
    const int64_t room = kErrorBodyLimit - state->error_body_bytes;
    // With 1048000 bytes counted and 16384 arriving, 576 are written. Accepting the rest lets the
    // transfer end normally, so the caller gets the HTTP status and not a write error.
    if (room > 0) stream->write(data, static_cast<std::streamsize>(std::min<int64_t>(room, static_cast<int64_t>(n))));
    state->error_body_bytes += static_cast<int64_t>(n);
  } else {
    // A bounded answer ends as soon as it (or its announced length) passes
    // the bound: nothing beyond it is held.
    if (state->body_limit > 0 && (state->body_bytes + static_cast<int64_t>(n) > state->body_limit ||
                                  state->announced > state->body_limit)) {
      // The chunk that would cross the bound is refused whole: with a limit of 100 and 90 bytes
      // stored, 20 more store nothing.
      state->over_limit = true;
      return n + 1;
    }
    state->body_bytes += static_cast<int64_t>(n);
    stream->write(data, static_cast<std::streamsize>(n));
  }
  if (stream->bad()) return n + 1;
  state->transferred += static_cast<int64_t>(n);
  if (state->handler) state->handler(n, state->transferred, state->total, state->user_data);
  // The running CRC is carried from call to call, so the result does not depend on how libcurl
  // cuts the data.
  if (state->crc64) state->recv_crc64 = CRC64::CalcCRC(state->recv_crc64, data, n);
  return n;
}

// Fills libcurl's buffer from the request body; returning 0 tells libcurl that the body has ended.
size_t ReadCallback(char* buffer, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<CurlHttpClient::TransferState*>(userdata);
  if (!state || !state->request) return 0;
  size_t n = size * count;
  size_t got = 0;
  const IOStreamPtr body = state->request->Body();
  if (n > 0 && body) {
    // Never reads past the announced length, even if the stream holds more: with a total of 10, 8
    // already sent and room for 16, it reads 2.
    if (state->total > 0 && static_cast<int64_t>(n) > state->total - state->transferred)
      n = static_cast<size_t>(std::max<int64_t>(0, state->total - state->transferred));
    if (n > 0) {
      body->read(buffer, static_cast<std::streamsize>(n));
      got = static_cast<size_t>(body->gcount());
    }
  }
  state->transferred += static_cast<int64_t>(got);
  if (state->handler) state->handler(got, state->transferred, state->total, state->user_data);
  if (state->crc64 && got) state->send_crc64 = CRC64::CalcCRC(state->send_crc64, buffer, got);
  return got;
}

// A non-zero return makes libcurl abort, so disabling the client also ends transfers already under
// way.
int ProgressCallback(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<CurlHttpClient::TransferState*>(userdata);
  if (!state || !state->client) return 0;
  return state->client->isEnable() ? 0 : 1;
}

// Logs libcurl's messages and the headers, not body data. The text has no terminating NUL, so its
// length is passed along, and masking is done only if the level is enabled.
int DebugCallback(CURL* handle, curl_infotype kind, char* text, size_t length, void*) {
  const void* h = handle;
  switch (kind) {
    case CURLINFO_TEXT:
      if (LogUtils::Enabled(LogInfo)) {
        const std::string masked = MaskSecrets(std::string(text, length));
        LogUtils::WriteLog(LogInfo, kTag, "handle(%p)=> Info: %.*s", h, static_cast<int>(masked.size()),
                           masked.data());
      }
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT:
      if (LogUtils::Enabled(LogDebug)) {
        const std::string masked = MaskSecrets(std::string(text, length));
        LogUtils::WriteLog(LogDebug, kTag, kind == CURLINFO_HEADER_IN ? "handle(%p)=> Recv header: %.*s"
                                                                      : "handle(%p)=> Send header: %.*s",
                           h, static_cast<int>(masked.size()), masked.data());
      }
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

// The speed caps follow the limiters while a transfer runs.
static int XferInfoCallback(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                            curl_off_t ulnow) {
  auto* state = static_cast<CurlHttpClient::TransferState*>(userdata);
  if (ProgressCallback(userdata, dltotal, dlnow, ultotal, ulnow)) return 1;
  if (!state) return 0;
  if (state->send_limiter) {
    // A rate of 100 becomes 102400 bytes per second; libcurl takes 0 as no cap.
    const int32_t rate = state->send_limiter->Rate();
    if (rate != state->send_limit) {
      state->send_limit = rate;
      curl_easy_setopt(state->handle, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(rate) * 1024);
    }
  }
  if (state->recv_limiter) {
    const int32_t rate = state->recv_limiter->Rate();
    if (rate != state->recv_limit) {
      state->recv_limit = rate;
      curl_easy_setopt(state->handle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(rate) * 1024);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------

int CurlHttpClient::GlobalInit() { return static_cast<int>(curl_global_init(CURL_GLOBAL_ALL)); }
void CurlHttpClient::GlobalCleanup() { curl_global_cleanup(); }

// No handle is created here; the pool grows at the first request.
CurlHttpClient::CurlHttpClient(const ClientConfiguration& c)
    : handles_(c.maxConnections, c.requestTimeoutMs, c.connectTimeoutMs, c.requestDeadlineMs),
      user_agent_(c.userAgent),
      proxy_scheme_(c.proxyScheme),
      proxy_host_(c.proxyHost),
      proxy_port_(c.proxyPort),
      proxy_user_name_(c.proxyUserName),
      proxy_password_(c.proxyPassword),
      verify_ssl_(c.verifySsl),
      ca_path_(c.caPath),
      ca_file_(c.caFile),
      network_interface_(c.networkInterface),
      send_rate_limiter_(c.sendRateLimiter),
      recv_rate_limiter_(c.recvRateLimiter) {}

// Destroying handles_ waits for the transfers that still hold a handle.
CurlHttpClient::~CurlHttpClient() = default;

std::shared_ptr<HttpResponse> CurlHttpClient::makeRequest(const std::shared_ptr<HttpRequest>& request) {
  const void* req = request.get();
  YORB_LOG(LogDebug, kTag, "request(%p) enter makeRequest", req);
  const HttpMethod method = request->method();
  const bool sends_body = method == HttpMethod::Put || method == HttpMethod::Post;

  // libcurl keeps a pointer to this list without copying it, so it is freed only after the
  // transfer.
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request->Headers()) {
    // The length goes to libcurl, which writes the header itself: never
    // together with chunked encoding.
    if (sends_body && SameName(name, "Content-Length")) continue;
    if (value.empty()) {
      // An empty content type is sent as such, so libcurl adds none of its own.
      if (SameName(name, "Content-Type"))
        headers = curl_slist_append(headers, (name + ";").c_str());
      continue;
    }
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // A name without a value removes the header libcurl would add by itself, so an upload does not
  // pause for a 100 Continue answer.
  headers = curl_slist_append(headers, "Expect:");

  auto response = std::make_shared<HttpResponse>(request);
  const IOStreamPtr body = request->Body();
  // Remembered so that the body can be put back at the end and the same request sent again.
  std::streampos body_pos = -1;
  if (body) body_pos = body->tellg();

  void* h = handles_.Acquire();
  YORB_LOG(LogDebug, kTag, "request(%p) acquire curl handle:%p", req, h);
  CURL* curl = Handle(h);

  TransferState state;
  state.client = this;
  state.handle = curl;
  state.request = request.get();
  state.response = response.get();
  state.handler = request->TransferProgress().Handler;
  state.user_data = request->TransferProgress().UserData;
  state.crc64 = request->checkCrc64();
  state.send_limiter = send_rate_limiter_;
  state.body_limit = request->responseBodyLimit();
  state.recv_limiter = recv_rate_limiter_;
  if (request->hasHeader("Content-Length"))
    state.total = std::strtoll(request->Header("Content-Length").c_str(), nullptr, 10);

  const std::string url = request->url().toString();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as an ordinary answer with its 3xx status.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // What is signed is what is sent: no dot-segment folding.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // A Content-Length without a body counts as zero here, so libcurl does not expect bytes that
  // ReadCallback cannot supply.
  const curl_off_t length = body && state.total > 0 ? static_cast<curl_off_t>(state.total) : 0;
  switch (method) {
    case HttpMethod::Head:
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Post:
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, length);
      break;
    case HttpMethod::Put:
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, length);
      break;
    case HttpMethod::Delete:
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    default:
      break;
  }
  // Larger chunks than libcurl's defaults: fewer callbacks and system calls
  // per byte on fast links.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(curl, CURLOPT_READDATA, &state);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadCallback);
  // Peers are always verified, with their host name.
  if (!verify_ssl_) YORB_LOG(LogWarn, kTag, "request(%p) verifySsl off is ignored: TLS peers are verified", req);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const TransportSettings transport = GetTransportSettings();
  if (!ca_path_.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, ca_path_.c_str());
  // The client's own CA file takes precedence over the transport settings' one.
  const std::string& ca_file = !ca_file_.empty() ? ca_file_ : transport.ca_file;
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  struct curl_slist* resolve = nullptr;
  for (const std::string& entry : transport.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  std::string proxy;
  if (!proxy_host_.empty()) {
    proxy = std::string(HttpSchemeToString(proxy_scheme_)) + "://" + proxy_host_;
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy_port_));
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy_user_name_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy_password_.c_str());
  } else if (transport.direct) {
    // An empty proxy string also makes libcurl ignore the proxy environment variables.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  if (!network_interface_.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, network_interface_.c_str());
  if (LogUtils::Enabled(LogInfo)) {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, DebugCallback);
  }
  char error_buffer[CURL_ERROR_SIZE];
  // libcurl may fail without writing a message, so the buffer must already be a valid empty string
  // when it is appended below.
  error_buffer[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, XferInfoCallback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  // Progress is off by default, and XferInfoCallback would then not be called at all.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (send_rate_limiter_) {
    state.send_limit = send_rate_limiter_->Rate();
    curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(state.send_limit) * 1024);
  }
  if (recv_rate_limiter_) {
    state.recv_limit = recv_rate_limiter_->Rate();
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(state.recv_limit) * 1024);
  }

  const CURLcode rc = curl_easy_perform(curl);
  long http_code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_code);
  const bool failed = rc != CURLE_OK;
  if (!failed) {
    // A transfer that completed is no failure here, whatever its HTTP status: a 404 is stored as
    // 404.
    response->setStatusCode(static_cast<int32_t>(http_code));
  } else if (state.over_limit) {
    response->setStatusCode(kClientErrorAnswerTooLarge);
    response->setStatusMsg("The answer passed the " + std::to_string(state.body_limit) +
                           " bytes its result may hold; the transfer was cut there.");
  } else {
    // libcurl's code is moved out of the range of HTTP statuses: a timeout, code 28, becomes
    // 200028.
    response->setStatusCode(200000 + static_cast<int32_t>(rc));
    std::string message = curl_easy_strerror(rc);
    if (rc == CURLE_WRITE_ERROR) {
      const IOStreamPtr s = response->Body();
      if (!s)
        message += ". Caused by content is null.";
      else if (s->bad())
        message += ". Caused by content is in bad state(Read/writing error on i/o operation).";
      else if (s->fail())
        message += ". Caused by content is in fail state(Logical error on i/o operation).";
    } else {
      message += ".";
      message += error_buffer;
    }
    response->setStatusMsg(message);
  }
  request->setCrc64Result(sends_body ? state.send_crc64 : state.recv_crc64);
  request->setTransferredBytes(state.transferred);
  // Released before the lists are freed, since the reset inside removes the handle's pointers to
  // them and to state.
  handles_.Release(h, failed);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);

  // An answer without body bytes still gets an empty stream, so callers find a body in every case.
  if (!response->Body()) {
    response->setBody(DefaultResponseStreamFactory()());
  } else {
    const IOStreamPtr s = response->Body();
    s->flush();
    if (failed && state.body_start >= 0) {
      YORB_LOG(LogDebug, kTag, "request(%p) setResponseBody, tellp:%lld, recvBodyPos:%lld", req,
               static_cast<long long>(s->tellp()), static_cast<long long>(state.body_start));
      // The flags are cleared first because seekp does nothing on a failed stream. Going back to
      // body_start lets a repeated attempt write over the partial answer.
      s->clear();
      s->seekp(state.body_start, std::ios_base::beg);
    }
  }
  // Reading to the end leaves the end-of-file flag set, so it is cleared before the seek. A body
  // that could not tell its position is left where it stands.
  if (body && body_pos != std::streampos(-1)) {
    body->clear();
    body->seekg(body_pos, std::ios_base::beg);
  }
  YORB_LOG(LogDebug, kTag, "request(%p) leave makeRequest, CURLcode:%d, ResponseCode:%d", req, static_cast<int>(rc),
           static_cast<int>(http_code));
  return response;
}

}  // namespace NimbusCloud::YORB
