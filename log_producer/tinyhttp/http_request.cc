#include "log_producer/tinyhttp/http_request.h"

#include <curl/curl.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace tinyhttp {

namespace {

std::mutex g_settings_mutex;
TransportSettings g_settings;
std::atomic<int> g_active_transfers{0};
// Set once the process exits: transfers stop at their next progress call
// and none starts.
std::atomic<bool> g_exiting{false};
// The process the transfer threads run in: a forked child inherits the
// count but none of the threads, and has nothing to wait for.
std::atomic<pid_t> g_transfers_pid{0};

// The transfer threads not joined yet, each with the flag it sets as its
// transfer ends. A thread goes on after that: OpenSSL's per-thread clean-up
// takes and releases its global lock as the thread exits, so only a join
// orders that before OpenSSL's exit clean-up, which frees the lock. Made
// once, never destroyed (the exit handler reads it after the statics').
struct TransferThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};
std::mutex g_threads_mutex;
std::vector<TransferThread>* g_threads = new std::vector<TransferThread>();  // guarded by g_threads_mutex

// Joins the threads whose transfer ended (every thread when `all`, once no
// transfer runs); not the calling thread, which may be one of them.
void JoinEndedTransfers(bool all) {
  std::vector<TransferThread> ended;
  {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    if (g_transfers_pid.load() != getpid()) {
      // None yet, or a forked child's: the threads are its parent's, and
      // their handles are left as they are, neither joined nor detached.
      if (!g_threads->empty())
        g_threads = new std::vector<TransferThread>();
      return;
    }
    std::vector<TransferThread> kept;
    for (auto& t : *g_threads) {
      const bool join = (all || t.ended->load()) && t.thread.get_id() != std::this_thread::get_id();
      (join ? ended : kept).push_back(std::move(t));
    }
    g_threads->swap(kept);
  }
  for (auto& t : ended)
    t.thread.join();
}

// The process's exit must not destroy what the transfers still use (these
// settings, libcurl's and OpenSSL's state) under them: it stops them, waits
// for them (at most kExitWaitMs) and joins their threads. A thread still
// transferring then is left running.
void EndTransfersAtExit() {
  g_exiting.store(true);
  if (g_transfers_pid.load() != getpid())
    return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
  while (g_active_transfers.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  JoinEndedTransfers(g_active_transfers.load() == 0);
}

}  // namespace

void Init() {
  static std::once_flag once;
  // After curl_global_init, which initialises OpenSSL: exit handlers run in
  // reverse order, so this one runs before OpenSSL's clean-up, and before
  // the destructors of the statics made before the first request.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    atexit(EndTransfersAtExit);
  });
}

namespace {

// A curl share of TLS sessions, locked per kind of data: the transfers that
// hold it resume each other's sessions. curl resumes a session only under
// the same TLS settings (CA, verification) it was made with. Null `get()`
// when curl cannot share sessions.
class SslSessionShare {
 public:
  SslSessionShare() : share_(curl_share_init()) {
    if (!share_)
      return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SslSessionShare::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SslSessionShare::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  ~SslSessionShare() {
    if (share_)
      curl_share_cleanup(share_);
  }
  SslSessionShare(const SslSessionShare&) = delete;
  SslSessionShare& operator=(const SslSessionShare&) = delete;

  CURLSH* get() const { return share_; }

  // The process's share, for transfers that verify with what curl loads
  // itself (each request has a handle of its own). Lives as long as the
  // process: transfers may still run while statics are destroyed.
  static CURLSH* Process() {
    static SslSessionShare* share = new SslSessionShare();
    return share->get();
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SslSessionShare*>(self)->Mutex(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SslSessionShare*>(self)->Mutex(data).unlock();
  }
  std::mutex& Mutex(curl_lock_data data) {
    return mutexes_[data >= 0 && data < CURL_LOCK_DATA_LAST ? data : CURL_LOCK_DATA_NONE];
  }

  CURLSH* share_;
  std::mutex mutexes_[CURL_LOCK_DATA_LAST];
};

// What transfers trust: the certificates of one CA file, parsed once and
// shared by every transfer while the file stays the same (curl would read
// and parse the whole file again for each handle, every request having one
// of its own), and the TLS sessions made under them, so that a session
// verified under one set of certificates is never resumed under another.
// Each transfer holds its trust until its handle is cleaned up; a changed
// file gets a trust of its own and the old one ends with its last transfer.
class Trust {
 public:
  ~Trust() { X509_STORE_free(store_); }
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  // The trust of the CA file at `path` as it is now; null when it cannot be
  // read or holds no certificate (the transfer then leaves the file to curl).
  static std::shared_ptr<Trust> Of(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
      return nullptr;
    const FileId id{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    static std::mutex* mutex = new std::mutex();
    static auto* kept = new std::map<std::string, std::pair<FileId, std::shared_ptr<Trust>>>();
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = kept->find(path);
    if (it != kept->end() && it->second.first == id)
      return it->second.second;
    std::shared_ptr<Trust> trust(new Trust());
    if (!trust->Load(path))
      return nullptr;
    (*kept)[path] = {id, trust};
    return trust;
  }

  CURLSH* share() const { return sessions_.get(); }
  // CURLOPT_SSL_CTX_FUNCTION: each TLS context of the transfer verifies
  // against the shared store.
  static CURLcode Install(CURL*, void* ssl_ctx, void* self) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<Trust*>(self)->store_);
    return CURLE_OK;
  }

 private:
  struct FileId {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t mtime_s;
    long mtime_ns;
    bool operator==(const FileId&) const = default;
  };

  Trust() = default;

  bool Load(const std::string& path) {
    store_ = X509_STORE_new();
    if (!store_ || X509_STORE_load_file(store_, path.c_str()) != 1) {
      ERR_clear_error();
      return false;
    }
    // As curl sets up its own store.
    X509_STORE_set_flags(store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return true;
  }

  X509_STORE* store_ = nullptr;
  // The sessions made under this trust only.
  SslSessionShare sessions_;
};

// scheme://host[:port]rest, split for a request to an address under a name.
struct UrlParts {
  std::string scheme;
  std::string host;  // brackets kept for IPv6 literals
  std::string port;
  std::string rest;  // path, query and fragment
};

bool SplitUrl(const std::string& url, UrlParts* parts) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return false;
  parts->scheme = url.substr(0, scheme_end);
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos)
    end = url.size();
  std::string authority = url.substr(start, end - start);
  parts->rest = url.substr(end);
  if (authority.find('@') != std::string::npos)
    return false;
  size_t colon;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos)
      return false;
    parts->host = authority.substr(0, close + 1);
    colon = authority.size() > close + 1 && authority[close + 1] == ':' ? close + 1 : std::string::npos;
  } else {
    colon = authority.find(':');
    parts->host = authority.substr(0, colon);
  }
  if (colon != std::string::npos)
    parts->port = authority.substr(colon + 1);
  if (parts->port.empty())
    parts->port = parts->scheme == "https" ? "443" : "80";
  return !parts->host.empty();
}

int32_t PhaseMs(curl_off_t end_us, curl_off_t start_us) {
  if (end_us <= 0)
    return -1;
  curl_off_t d = end_us - (start_us > 0 ? start_us : 0);
  return static_cast<int32_t>(d < 0 ? 0 : d / 1000);
}

}  // namespace

struct HttpRequest::State {
  // Handlers run under this lock; the destructor takes it to withdraw them.
  // Recursive: a handler may destroy its own request.
  std::recursive_mutex mutex;
  std::atomic<bool> cancelled{false};
  bool opened = false;

  int timeout_ms = 15000;
  bool follow_redirects = true;
  bool body_too_long = false;
  std::vector<std::string> headers;
  std::string server_name;
  ResponseHandler on_response;
  ErrorHandler on_error;

  mutable std::mutex timing_mutex;
  TimingInfo timing;
  int response_status = 0;
  Headers last_headers;

  // Transfer outputs.
  std::string body;
  Headers response_headers;

  void Run(std::string method, std::string url, std::string request_body);
  void Finish(bool ok, int code, const Headers& headers, const std::string& text);
};

namespace {

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HttpRequest::State*>(user);
  if (state->body.size() + size * count > kMaxResponseBody) {
    // An endless or oversized answer ends here instead of filling memory.
    state->body_too_long = true;
    return 0;
  }
  state->body.append(data, size * count);
  return size * count;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HttpRequest::State*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (a redirect or an interim one): keep only the last.
    state->response_headers.clear();
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0)
    return size * count;
  size_t value_start = line.find_first_not_of(" \t", colon + 1);
  std::string value = value_start == std::string::npos ? std::string() : line.substr(value_start);
  state->response_headers.emplace_back(line.substr(0, colon), value);
  return size * count;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A withdrawn request stops its transfer at the next progress call, and
  // so does every transfer once the process exits.
  return static_cast<HttpRequest::State*>(user)->cancelled.load() || g_exiting.load() ? 1 : 0;
}

}  // namespace

void HttpRequest::State::Finish(bool ok, int code, const Headers& headers, const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (cancelled.load())
    return;
  if (ok) {
    if (on_response)
      on_response(code, headers, text);
  } else if (on_error) {
    on_error(code, text);
  }
}

void HttpRequest::State::Run(std::string method, std::string url, std::string request_body) {
  TransportSettings settings = GetTransportSettings();
  CURL* curl = curl_easy_init();
  if (!curl) {
    VELA_LOG(WARNING) << "tinyhttp: transfer set-up failed, url:" << url;
    Finish(false, 0, {}, std::string());
    return;
  }
  std::string effective_url = url;
  struct curl_slist* connect_to = nullptr;
  if (!server_name.empty()) {
    UrlParts parts;
    if (SplitUrl(url, &parts) && parts.host != server_name) {
      effective_url = parts.scheme + "://" + server_name + ":" + parts.port + parts.rest;
      std::string entry = server_name + ":" + parts.port + ":" + parts.host + ":" + parts.port;
      connect_to = curl_slist_append(connect_to, entry.c_str());
    }
  }
  struct curl_slist* header_list = nullptr;
  for (const std::string& line : headers)
    header_list = curl_slist_append(header_list, line.c_str());
  struct curl_slist* resolve = nullptr;
  for (const std::string& entry : settings.resolve)
    resolve = curl_slist_append(resolve, entry.c_str());

  bool is_https = effective_url.rfind("https://", 0) == 0;
  curl_easy_setopt(curl, CURLOPT_URL, effective_url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // A request that started on TLS never continues in clear.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, is_https ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The configured CA file, else curl's own bundle.
  std::string ca_file = settings.ca_file;
#if LIBCURL_VERSION_NUM >= 0x075400
  if (ca_file.empty()) {
    char* bundle = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle)
      ca_file = bundle;
  }
#endif
  std::shared_ptr<Trust> trust = is_https ? Trust::Of(ca_file) : nullptr;
  if (trust && curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Trust::Install) == CURLE_OK) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, trust.get());
    // Nothing for curl to load itself.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (trust->share())
      curl_easy_setopt(curl, CURLOPT_SHARE, trust->share());
  } else {
    trust.reset();
    if (CURLSH* share = SslSessionShare::Process())
      curl_easy_setopt(curl, CURLOPT_SHARE, share);
    if (!settings.ca_file.empty())
      curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  }
  if (settings.direct)
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (resolve)
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  if (connect_to)
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  if (header_list)
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
    if (method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

  CURLcode result = curl_easy_perform(curl);

  long status = 0;
  long os_errno = 0;
  curl_off_t lookup_us = 0, connect_us = 0, secure_us = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME_T, &lookup_us);
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &secure_us);
  {
    std::lock_guard<std::mutex> lock(timing_mutex);
    timing.name_lookup_ms = PhaseMs(lookup_us, 0);
    timing.connect_ms = PhaseMs(connect_us, lookup_us);
    timing.secure_connect_ms = PhaseMs(secure_us, connect_us);
    response_status = static_cast<int>(status);
    last_headers = response_headers;
  }
  curl_easy_cleanup(curl);
  trust.reset();
  curl_slist_free_all(header_list);
  curl_slist_free_all(resolve);
  curl_slist_free_all(connect_to);

  if (result == CURLE_OK) {
    if (status >= 200 && status <= 299)
      Finish(true, static_cast<int>(status), response_headers, body);
    else
      Finish(false, static_cast<int>(status), {}, body);
    return;
  }
  int code;
  if (result == CURLE_TOO_MANY_REDIRECTS) {
    code = 302;
  } else if (body_too_long) {
    code = EMSGSIZE;
  } else if (os_errno != 0) {
    code = static_cast<int>(os_errno);
  } else if (result == CURLE_OPERATION_TIMEDOUT) {
    code = ETIMEDOUT;
  } else {
    code = 0;
  }
  if (!cancelled.load())
    VELA_LOG(INFO) << "tinyhttp: transfer failed, url:" << url << ", curl:" << static_cast<int>(result)
                   << " (" << curl_easy_strerror(result) << "), code:" << code;
  Finish(false, code, {}, body);
}

HttpRequest::HttpRequest() : state_(std::make_shared<State>()) {}

HttpRequest::~HttpRequest() {
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  state_->cancelled.store(true);
}

int HttpRequest::setOption(int option, const void* value, size_t size) {
  if (!value || size != 4)
    return -1;
  int v = *static_cast<const int32_t*>(value);
  switch (option) {
    case kOptionTimeout:
      state_->timeout_ms = v > 0 ? v * 1000 : 0;
      return 0;
    case kOptionReserved:
      return 0;
    default:
      return -1;
  }
}

void HttpRequest::setTimeoutMs(int timeout_ms) {
  state_->timeout_ms = timeout_ms;
}

void HttpRequest::setRequestHeader(const std::string& name, const std::string& value) {
  state_->headers.push_back(name + ": " + value);
}

void HttpRequest::setServerName(const std::string& server_name) {
  state_->server_name = server_name;
}

void HttpRequest::setOnResponse(ResponseHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  state_->on_response = std::move(handler);
}

void HttpRequest::setOnError(ErrorHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  state_->on_error = std::move(handler);
}

void HttpRequest::open(const std::string& method, const std::string& url, const std::string& body) {
  Init();
  if (state_->opened) {
    VELA_LOG(WARNING) << "tinyhttp: request opened twice, url:" << url;
    return;
  }
  state_->opened = true;
  std::shared_ptr<State> state = state_;
  if (g_exiting.load()) {
    state->Finish(false, ECANCELED, {}, std::string());
    return;
  }
  // The threads of transfers that ended since the last open go first.
  JoinEndedTransfers(false);
  g_active_transfers.fetch_add(1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    g_transfers_pid.store(getpid());
    g_threads->push_back({std::thread([state, method, url, body, ended] {
                            state->Run(method, url, body);
                            g_active_transfers.fetch_sub(1);
                            ended->store(true);
                          }),
                          ended});
  } catch (const std::system_error&) {
    g_active_transfers.fetch_sub(1);
    VELA_LOG(WARNING) << "tinyhttp: no transfer thread, url:" << url;
    state->Finish(false, 0, {}, std::string());
  }
}

TimingInfo HttpRequest::getTimingInfo() const {
  std::lock_guard<std::mutex> lock(state_->timing_mutex);
  return state_->timing;
}

int HttpRequest::getResponseStatus() const {
  std::lock_guard<std::mutex> lock(state_->timing_mutex);
  return state_->response_status;
}

std::string HttpRequest::getResponseHeader(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->timing_mutex);
  for (const auto& [key, value] : state_->last_headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0)
      return value;
  return std::string();
}

void HttpRequest::setFollowRedirects(bool follow) {
  state_->follow_redirects = follow;
}

void SetTransportSettings(const TransportSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_settings = settings;
}

TransportSettings GetTransportSettings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_settings;
}

int ActiveTransfers() {
  return g_active_transfers.load();
}

}  // namespace tinyhttp
