/*
 * Turns a host name into IPv4 addresses by sending signed POST requests to HTTP-DNS servers and
 * merging the answers into one cache entry per host. ResolveSync and ResolveAsync lead to
 * ResolveHost, which starts one detached thread per URL, waits on the entry's condition variable
 * and copies the result out. The server addresses come from the discovered service list, or from
 * the resolver list while that is empty. A refresh thread repeats discovery and then resolves the
 * known hosts again. Three locks split the state: one for discovery, one for the host table and
 * one for the refresh thread. Blocking requests run with none of them held.
 */
#include "src/scheduling/http_dns_client.h"

#include <arpa/inet.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include <json/json.h>

#include "log_producer/tinyhttp/http_request.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/message_digest.h"
#include "src/scheduling/gslb_client_support.h"
#include "src/scheduling/http_dns_client_internal.h"

namespace vela::rtc {

namespace {

// Shared by all clients in the process, so LiveThreads cannot tell one client's threads from
// another's.
std::atomic<int> g_http_dns_threads{0};

std::mutex g_instance_mutex;
HttpDnsSettings* g_instance_settings = nullptr;   // guarded by g_instance_mutex
std::shared_ptr<HttpDnsClient>* g_instance = nullptr;  // never released

// The built-in signing key, kept in three pieces that are joined only when
// a request is signed.
constexpr char kKeyPart1[] = "5f2b8c1d9e0";
constexpr char kKeyPart2[] = "a47c3b6e2d1f0";
constexpr char kKeyPart3[] = "9a8b7c6d";
// sizeof counts the closing NUL, hence the minus one. The lengths 11, 13 and 8 add up to the 32
// characters that a signing key has.
static_assert(sizeof(kKeyPart1) - 1 == 11 && sizeof(kKeyPart2) - 1 == 13 && sizeof(kKeyPart3) - 1 == 8);

uint64_t NowUnixMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void ParseUrl(const std::string& url, std::string* host, std::string* port) {
  size_t start = url.find("//");
  start = start == std::string::npos ? 0 : start + 2;
  size_t end = url.find('/', start);
  std::string host_part = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t colon = host_part.find(':');
  if (colon == std::string::npos) {
    if (host)
      *host = host_part;
    return;
  }
  if (host)
    *host = host_part.substr(0, colon);
  if (port)
    *port = host_part.substr(colon + 1);
}

std::vector<std::string> HttpDnsSettings::DefaultResolverList() {
  // Deployment values of the HTTP-DNS service's entry points.
  return {"203.0.113.31", "203.0.113.32", "198.51.100.31", "198.51.100.32", "httpdns.velartc.example"};
}

std::string HttpDnsSettings::DefaultAccountId() {
  return "139450";
}

// The lock is held while Create reads both stored documents, so concurrent first callers wait and
// then get the same pointer. Settings are copied from ConfigureInstance if it was called,
// otherwise defaults apply.
HttpDnsClient* HttpDnsClient::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (!g_instance) {
    HttpDnsSettings settings = g_instance_settings ? *g_instance_settings : HttpDnsSettings();
    g_instance = new std::shared_ptr<HttpDnsClient>(Create(std::move(settings)));
  }
  return g_instance->get();
}

// Until the instance exists, a later call replaces the settings of an earlier one. Afterwards
// nothing would read them, so the call is refused.
bool HttpDnsClient::ConfigureInstance(HttpDnsSettings settings) {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_instance)
    return false;
  delete g_instance_settings;
  g_instance_settings = new HttpDnsSettings(std::move(settings));
  return true;
}

// The client must be owned by a shared_ptr from the start, because its methods call
// shared_from_this and weak_from_this. Both caches are loaded before the pointer is handed out, so
// no other thread can see them half filled.
std::shared_ptr<HttpDnsClient> HttpDnsClient::Create(HttpDnsSettings settings) {
  std::shared_ptr<HttpDnsClient> client(new HttpDnsClient(std::move(settings)));
  client->LoadServiceIps();
  client->LoadHostCache();
  return client;
}

// The other members are derived from settings_, which therefore has to stay the first one
// declared. resolver_list_ is not changed after construction, which is why later code reads it
// without the request lock.
HttpDnsClient::HttpDnsClient(HttpDnsSettings settings)
    : settings_(std::move(settings)),
      signing_key_(settings_.signingKey),
      account_id_(settings_.accountId.empty() ? HttpDnsSettings::DefaultAccountId() : settings_.accountId),
      resolver_list_(settings_.resolverList.empty() ? HttpDnsSettings::DefaultResolverList()
                                                    : settings_.resolverList),
      store_(settings_.store ? settings_.store : std::make_shared<LocalConfigStore>()) {}

HttpDnsClient::~HttpDnsClient() {
  // Declared outside the locked block so that the thread is released after refresh_mutex_ is free;
  // a refresh task may be waiting for that mutex.
  std::shared_ptr<SchedulingThread> old;
  {
    std::lock_guard<std::mutex> lock(refresh_mutex_);
    old = std::move(refresh_thread_);
  }
  if (old)
    old->Clear();
}

// The first part is the host for a resolution and the nonce for a discovery. The method reads
// nothing that changes after construction, so it needs no lock.
std::string HttpDnsClient::SignRequest(const std::string& first, const std::string& t) const {
  std::string text = first + "-";
  if (signing_key_.empty())
    text += std::string(kKeyPart1) + kKeyPart2 + kKeyPart3;
  else
    text += signing_key_;
  text += "-" + t;
  return ::rtc::ComputeDigest(::rtc::DIGEST_MD5, text);
}

// Makes the callback interface of the request blocking: the callbacks fill the results and set
// done, and the caller sleeps until then. On failure status and body hold the error code and
// message instead of a response.
bool HttpDnsClient::PostRequest(const std::string& url, int* status, std::string* body) const {
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool ok = false;
  {
    // The inner scope destroys the request before the mutex, condition variable and flags that its
    // callbacks refer to.
    tinyhttp::HttpRequest request;
    int timeout_s = 15;
    request.setOption(tinyhttp::kOptionTimeout, &timeout_s, sizeof(timeout_s));
    // The 15 second option is set in any case; a millisecond timeout follows only when the setting
    // differs. The default 15000 equals 15 * 1000 and skips this call, while 5000 makes it.
    if (settings_.requestTimeoutMs != timeout_s * 1000)
      request.setTimeoutMs(settings_.requestTimeoutMs);
    request.setRequestHeader("Content-Type", "application/json");
    request.setOnResponse([&](int code, const tinyhttp::Headers&, const std::string& text) {
      std::lock_guard<std::mutex> lock(done_mutex);
      *status = code;
      *body = text;
      ok = true;
      done = true;
      done_cv.notify_all();
    });
    request.setOnError([&](int code, const std::string& message) {
      std::lock_guard<std::mutex> lock(done_mutex);
      *status = code;
      *body = message;
      ok = false;
      done = true;
      done_cv.notify_all();
    });
    // Called before done_mutex is taken, since both callbacks take it. If one has already run by
    // the time the wait starts, the predicate sees done and the wait ends at once.
    request.open("POST", url, std::string());
    std::unique_lock<std::mutex> lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
  }
  return ok;
}

// Keeps the order of the answer and skips elements that are not strings, so ["a",1,null,{},"b"]
// gives "a" and "b". An unusable body gives an empty list, which callers treat as no answer.
std::vector<std::string> HttpDnsClient::ParseIps(const std::string& body) {
  std::vector<std::string> ips;
  Json::Value root;
  if (body.empty() || !ParseJsonText(body, &root) || !root.isObject())
    return ips;
  const Json::Value& list = root["ips"];
  if (!list.isArray())
    return ips;
  for (const Json::Value& item : list) {
    if (item.isString())
      ips.push_back(item.asString());
  }
  return ips;
}

// Gives two URLs per address, so two addresses make four requests and no addresses make none. An
// address with a port uses that same port for both schemes. Callers recognise the https ones by
// their prefix.
std::vector<std::string> HttpDnsClient::BuildUrls(const std::vector<std::string>& addresses,
                                                  const std::string& target) const {
  std::vector<std::string> urls;
  for (const std::string& address : addresses) {
    urls.push_back("https://" + address + target);
    urls.push_back("http://" + address + target);
  }
  return urls;
}

void HttpDnsClient::Sleep(int ms) const {
  if (settings_.sleep)
    settings_.sleep(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Static, so the new thread holds no client by itself. An fn that uses the client has to capture a
// shared pointer to it, which keeps it alive until the thread ends.
void HttpDnsClient::Detach(std::function<void()> fn) {
  DetachCounted(g_http_dns_threads, "http dns", std::move(fn));
}

int HttpDnsClient::LiveThreads() {
  return g_http_dns_threads.load();
}

// The returned entry stays valid without the lock, but its changing fields may be touched only
// under host_mutex_. Creating an entry also registers the host for the periodic refresh.
std::shared_ptr<HttpDnsClient::HostCacheEntry> HttpDnsClient::GetOrCreateHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(host_mutex_);
  std::shared_ptr<HostCacheEntry>& entry = hosts_[host];
  if (!entry)
    entry = std::make_shared<HostCacheEntry>(host);
  return entry;
}

// Runs one resolution and blocks until every request has reported or two different addresses are
// known. At most one run per host is active; a second caller gets whatever the active run has
// gathered so far, possibly nothing.
void HttpDnsClient::ResolveHost(const std::string& url, const std::vector<std::string>& addresses,
                                std::set<std::string>* out) {
  std::string host;
  ParseUrl(url, &host, nullptr);
  std::shared_ptr<HostCacheEntry> entry = GetOrCreateHost(host);
  {
    std::lock_guard<std::mutex> lock(host_mutex_);
    if (entry->running) {
      *out = entry->ipv4;
      VELA_LOG(WARNING) << "host: " << host << " is running, use last cache, size:" << out->size()
                        << ", time:" << entry->time;
      return;
    }
    // Saves the current values before clearing them. An empty ipv4 with time 0 then means that
    // this run has no address yet, and the saved pair serves cache readers and the fallback after
    // a failure.
    entry->running = true;
    entry->last_time = entry->time;
    entry->last_ipv4 = entry->ipv4;
    entry->time = 0;
    entry->ipv4.clear();
    entry->finish_task_num = 0;
  }
  // The signed time lies one hour ahead: a clock reading of 1700000000 sends t=1700003600. The
  // same text goes into the signature and the query, so the two must not be computed separately.
  std::string t = std::to_string(static_cast<int64_t>(::time(nullptr)) + 3600);
  std::string s = SignRequest(host, t);
  std::string target = "/" + account_id_ + "/sign_d?host=" + host + "&t=" + t + "&s=" + s;
  std::vector<std::string> urls = BuildUrls(addresses, target);
  {
    // The total must be in place before any request thread starts, since each one compares its
    // finish count with it. With no URLs no thread would ever clear running, so it is cleared
    // here, and the wait below ends at once because 0 equals 0.
    std::lock_guard<std::mutex> lock(host_mutex_);
    entry->task_num = static_cast<int>(urls.size());
    if (urls.empty())
      entry->running = false;
  }
  VELA_LOG(INFO) << "start host: " << host << ", task num:" << urls.size();
  auto self = shared_from_this();
  for (const std::string& request_url : urls) {
    bool verified = request_url.rfind("https://", 0) == 0;
    Detach([self, request_url, verified, entry] { self->HostRequestTask(request_url, verified, entry); });
  }

  std::unique_lock<std::mutex> lock(host_mutex_);
  entry->cv.wait(lock, [&] { return entry->finish_task_num == entry->task_num || entry->ipv4.size() > 1; });
  // Reached empty only when every request has finished, so no thread of this run can still write
  // the entry while the saved values are put back.
  if (entry->ipv4.empty()) {
    entry->time = entry->last_time;
    entry->ipv4 = entry->last_ipv4;
    VELA_LOG(WARNING) << "host: " << host << " resolve failed, use last cache, size:" << entry->ipv4.size()
                      << ", time:" << entry->time;
  } else {
    VELA_LOG(INFO) << "host: " << host << " resolve success, size:" << entry->ipv4.size()
                   << ", time:" << entry->time;
  }
  *out = entry->ipv4;
  VELA_LOG(INFO) << "===== host:" << host << ", ip size:" << out->size() << " =====";
  for (const std::string& ip : *out)
    VELA_LOG(INFO) << "ip:" << ip;
}

void HttpDnsClient::HostRequestTask(const std::string& url, bool verified, std::shared_ptr<HostCacheEntry> entry) {
  int status = 0;
  std::string body;
  bool ok = PostRequest(url, &status, &body);
  // Taken after the blocking request, so a slow server does not hold up readers of the host table.
  std::lock_guard<std::mutex> lock(host_mutex_);
  // Answers in clear are counted but never used.
  if (ok && status == 200 && verified) {
    std::vector<std::string> ips = ParseIps(body);
    if (!ips.empty()) {
      // Only the first usable answer of a run sets the time; later answers add addresses without
      // moving it.
      if (entry->ipv4.empty())
        entry->time = NowUnixMs();
      entry->ipv4.insert(ips.begin(), ips.end());
    }
  }
  ++entry->finish_task_num;
  // The last request ends the run and decides about storing. A failed run still has time 0 here,
  // which is not above last_time, so the stored document stays as it was.
  if (entry->finish_task_num == entry->task_num) {
    entry->running = false;
    if (entry->time > entry->last_time)
      SaveHostCacheLocked();
  }
  VELA_LOG(INFO) << "host: " << entry->host << ", finish task num:" << entry->finish_task_num
                 << ", running: " << (entry->running ? 1 : 0);
  // Sent after every request, because the waiting run looks at both the finish count and the
  // number of addresses.
  entry->cv.notify_all();
}

// The list is copied and the lock released first, since FetchServiceIps takes the same
// non-recursive mutex. The discovery runs in the background, so this resolution still uses the
// resolver list and a later one can use the result.
std::vector<std::string> HttpDnsClient::AddressesForResolution() {
  std::vector<std::string> addresses;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    addresses = service_list_;
  }
  if (addresses.empty()) {
    addresses = resolver_list_;
    FetchServiceIps(resolver_list_, nullptr);
  }
  return addresses;
}

namespace {

// The URL names an IPv4 address or a bracketed IPv6 address rather than a
// host name.
bool NamesAnAddress(const std::string& url) {
  size_t start = url.find("//");
  start = start == std::string::npos ? 0 : start + 2;
  std::string host = url.substr(start, url.find('/', start) == std::string::npos ? std::string::npos
                                                                                 : url.find('/', start) - start);
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  unsigned char buffer[sizeof(struct in6_addr)];
  return !host.empty() &&
         (inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1);
}

}  // namespace

void HttpDnsClient::ResolveSync(const std::string& url, bool force_parse, std::set<std::string>* out) {
  VELA_LOG(INFO) << "sync, url: " << url << ", force_parse:" << (force_parse ? 1 : 0);
  out->clear();
  if (force_parse) {
    ResolveHost(url, AddressesForResolution(), out);
    return;
  }
  std::string host;
  ParseUrl(url, &host, nullptr);
  if (NamesAnAddress(url)) {
    // An address needs no name service: nothing to look up, now or later.
    VELA_LOG(INFO) << "sync result, url: " << url << ", an address, not resolved";
    return;
  }
  if (!host.empty()) {
    // Creates the entry even on a miss, so the next refresh includes this host. While a run has no
    // address yet, the addresses from before it are returned.
    std::shared_ptr<HostCacheEntry> entry = GetOrCreateHost(host);
    std::lock_guard<std::mutex> lock(host_mutex_);
    *out = !entry->ipv4.empty() ? entry->ipv4 : entry->last_ipv4;
  }
  VELA_LOG(INFO) << "sync result, url: " << url << ", ip size:" << out->size();
  // The delay is spent on a detached thread, so the caller returns at once. Each empty answer
  // schedules its own retry; there is no check for one already pending.
  if (out->empty() && !host.empty()) {
    auto self = shared_from_this();
    Detach([self, url] {
      self->Sleep(self->settings_.emptyRetryDelayMs);
      self->ResolveAsync(url, nullptr);
    });
  }
}

void HttpDnsClient::ResolveAsync(const std::string& url, ResolveCallback callback) {
  VELA_LOG(INFO) << "async, url: " << url;
  if (url.empty()) {
    // Even an empty URL is answered from another thread, so the callback never runs inside the
    // caller's own call.
    Detach([callback] {
      if (callback)
        callback(std::set<std::string>());
    });
    return;
  }
  auto self = shared_from_this();
  Detach([self, url, callback] {
    std::set<std::string> addresses;
    self->ResolveHost(url, self->AddressesForResolution(), &addresses);
    if (callback)
      callback(addresses);
  });
}

void HttpDnsClient::StartRefresh() {
  std::shared_ptr<SchedulingThread> old;
  {
    std::lock_guard<std::mutex> lock(refresh_mutex_);
    old = std::move(refresh_thread_);
    if (old)
      old->Clear();
    refresh_thread_ = settings_.threadFactory ? settings_.threadFactory("vela-rtc-http-dns-thread")
                                              : MakeSchedulingThread("vela-rtc-http-dns-thread");
    StartScheduledRefresh();
  }
  // Releasing joins the old thread, whose task may wait for the lock.
  old.reset();
}

// Needs refresh_mutex_ held and refresh_thread_ set, as StartRefresh does. The task holds a weak
// pointer because the client owns the thread; a strong one would let a queued task keep its own
// client alive.
void HttpDnsClient::StartScheduledRefresh() {
  std::weak_ptr<HttpDnsClient> weak = weak_from_this();
  refresh_thread_->PostDelayed(
      RTC_FROM_HERE,
      [weak] {
        if (auto self = weak.lock())
          self->DoScheduledRefresh();
      },
      settings_.firstRefreshDelayMs);
}

void HttpDnsClient::DoScheduledRefresh() {
  VELA_LOG(INFO) << "do refresh";
  std::weak_ptr<HttpDnsClient> weak = weak_from_this();
  // Returns at once, and the callback runs whether or not the discovery succeeded, so hosts are
  // refreshed in both cases. A new service list is already in place by then.
  FetchServiceIps(resolver_list_, [weak](const std::vector<std::string>&, const std::vector<std::string>&) {
    if (auto self = weak.lock())
      self->RefreshAllHosts();
  });
  std::lock_guard<std::mutex> lock(refresh_mutex_);
  // StopRefresh leaves this pointer null, so a pass that was under way at that moment posts no
  // successor.
  if (refresh_thread_) {
    refresh_thread_->PostDelayed(
        RTC_FROM_HERE,
        [weak] {
          if (auto self = weak.lock())
            self->DoScheduledRefresh();
        },
        settings_.refreshIntervalMs);
  }
}

// Works on a copy of the names, as the started resolutions need the host lock. A bare name is
// accepted as a URL by ParseUrl.
void HttpDnsClient::RefreshAllHosts() {
  for (const std::string& host : HostNames())
    ResolveAsync(host, nullptr);
}

void HttpDnsClient::StopRefresh() {
  VELA_LOG(INFO) << "stop refresh";
  std::shared_ptr<SchedulingThread> old;
  {
    std::lock_guard<std::mutex> lock(refresh_mutex_);
    old = std::move(refresh_thread_);
    if (old)
      old->Clear();
  }
  old.reset();
}

// Copies all fields under one lock, so the view is consistent. Looks the host up with find, which
// unlike GetOrCreateHost adds no entry.
HttpDnsClient::HostView HttpDnsClient::GetHost(const std::string& host) const {
  HostView view;
  std::lock_guard<std::mutex> lock(host_mutex_);
  auto it = hosts_.find(host);
  if (it == hosts_.end())
    return view;
  const HostCacheEntry& e = *it->second;
  view.known = true;
  view.running = e.running;
  view.time = e.time;
  view.ipv4 = e.ipv4;
  view.last_time = e.last_time;
  view.last_ipv4 = e.last_ipv4;
  view.task_num = e.task_num;
  view.finish_task_num = e.finish_task_num;
  return view;
}

std::vector<std::string> HttpDnsClient::HostNames() const {
  std::lock_guard<std::mutex> lock(host_mutex_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : hosts_)
    names.push_back(name);
  return names;
}

std::vector<std::string> HttpDnsClient::ServiceList() const {
  std::lock_guard<std::mutex> lock(request_mutex_);
  return service_list_;
}

bool HttpDnsClient::RefreshRunning() const {
  std::lock_guard<std::mutex> lock(refresh_mutex_);
  return refresh_thread_ != nullptr;
}

}  // namespace vela::rtc
