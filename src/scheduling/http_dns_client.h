// HttpDnsClient: resolves service host names to IPv4 addresses through a
// signed HTTP-DNS service instead of the system resolver, keeps the answers
// in a per-host cache that is refreshed in the background and stored on
// disk, and discovers the HTTP-DNS service's own addresses.
//
// Every run asks each server address over https and over http at the same
// time. Only answers that came over https are used: an http answer counts as
// a finished request and is otherwise ignored (its addresses are neither
// cached, stored nor handed out, and a discovery over http never replaces
// the service list), so plain-text answers never decide where the scheduling
// client sends the application's token.
//
// One process-wide instance (GetInstance), never destroyed; Create makes
// separate instances with their own settings (tests).
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/scheduling/gslb_client_thread.h"
#include "src/linux/local_config_store.h"

namespace vela::rtc {

// Host and port of a URL, with or without scheme and path. `port` is written
// only when the host part holds a ":".
void ParseUrl(const std::string& url, std::string* host, std::string* port);

struct HttpDnsSettings {
  // Addresses of the HTTP-DNS service (addresses or names, with an optional
  // ":port"); empty: the built-in list.
  std::vector<std::string> resolverList;
  // Decimal account identifier, the first path segment; empty: built-in.
  std::string accountId;
  // 32 lower-case hexadecimal characters; empty: built-in. Never logged.
  std::string signingKey;
  // Store of the two cache documents; null: beside the executable.
  std::shared_ptr<LocalConfigStore> store;

  int requestTimeoutMs = 15000;
  // Background resolution after ResolveSync found nothing.
  int emptyRetryDelayMs = 2000;
  // First refresh pass after StartRefresh, then one per interval.
  int firstRefreshDelayMs = 60000;
  int refreshIntervalMs = 900000;
  // Sleeps of the detached threads; null: the real clock.
  std::function<void(int ms)> sleep;
  // Refresh thread; null: MakeSchedulingThread.
  SchedulingThreadFactory threadFactory;

  static std::vector<std::string> DefaultResolverList();
  static std::string DefaultAccountId();
};

class HttpDnsClient : public std::enable_shared_from_this<HttpDnsClient> {
 public:
  using ResolveCallback = std::function<void(const std::set<std::string>& addresses)>;
  using ServiceCallback = std::function<void(const std::vector<std::string>& ipv4, const std::vector<std::string>& ipv6)>;

  // Keys of the two stored documents.
  static constexpr const char* kServiceIpKey = "vela-rtc-dns-service-ip-store";
  static constexpr const char* kHostCacheKey = "vela-rtc-dns-host-ip-store";

  // The process-wide instance, created (with both caches restored) on the
  // first call, once also under concurrent first calls.
  static HttpDnsClient* GetInstance();
  // Settings for the process-wide instance; false (and no effect) once it
  // exists.
  static bool ConfigureInstance(HttpDnsSettings settings);
  // A separate instance (restores its caches from its store).
  static std::shared_ptr<HttpDnsClient> Create(HttpDnsSettings settings);

  virtual ~HttpDnsClient();
  HttpDnsClient(const HttpDnsClient&) = delete;
  HttpDnsClient& operator=(const HttpDnsClient&) = delete;

  // Addresses of the host of `url` into `out` (replaced). Without
  // `force_parse`: from the cache at once, and an empty answer schedules a
  // background resolution; with it: one resolution run on the caller's thread.
  void ResolveSync(const std::string& url, bool force_parse, std::set<std::string>* out);
  // One resolution on another thread; `callback` (may be empty) gets the
  // addresses there.
  void ResolveAsync(const std::string& url, ResolveCallback callback);

  // Periodic refresh on the thread "vela-rtc-http-dns-thread": a discovery
  // and a resolution of every known host, first after one minute, then every
  // 15 minutes. StartRefresh restarts it; StopRefresh ends it.
  void StartRefresh();
  void StopRefresh();

  // Discovery of the service's own addresses over `addresses` (see
  // http_dns_client_discovery.cc).
  void FetchServiceIps(const std::vector<std::string>& addresses, ServiceCallback callback);

  // md5(first + "-" + key + "-" + t) in lower-case hexadecimal.
  std::string SignRequest(const std::string& first, const std::string& t) const;
  // Blocking POST with an empty body; true for a status from 200 to 299.
  bool PostRequest(const std::string& url, int* status, std::string* body) const;

  static std::vector<std::string> ParseIps(const std::string& body);
  static void ParseServiceIps(const std::string& body, std::vector<std::string>* ipv4,
                              std::vector<std::string>* ipv6);
  // Ten decimal digits, never starting with 0.
  static std::string MakeNonce();

  // Stored documents.
  void LoadServiceIps();
  void SaveServiceIps();
  void LoadHostCache();
  void SaveHostCache();

  // Views for tests and diagnostics.
  struct HostView {
    bool known = false;
    bool running = false;
    uint64_t time = 0;
    std::set<std::string> ipv4;
    uint64_t last_time = 0;
    std::set<std::string> last_ipv4;
    int task_num = 0;
    int finish_task_num = 0;
  };
  HostView GetHost(const std::string& host) const;
  std::vector<std::string> HostNames() const;
  std::vector<std::string> ServiceList() const;
  bool RefreshRunning() const;
  // Detached threads of all instances that have not ended yet.
  static int LiveThreads();

 private:
  struct HostCacheEntry;
  struct Batch;

  explicit HttpDnsClient(HttpDnsSettings settings);

  std::shared_ptr<HostCacheEntry> GetOrCreateHost(const std::string& host);
  void ResolveHost(const std::string& url, const std::vector<std::string>& addresses, std::set<std::string>* out);
  void HostRequestTask(const std::string& url, bool verified, std::shared_ptr<HostCacheEntry> entry);
  // The service list, or the resolver list (with a discovery started over
  // it) when the service list is empty.
  std::vector<std::string> AddressesForResolution();
  void StartScheduledRefresh();
  void DoScheduledRefresh();
  void RefreshAllHosts();
  void RunBatch(std::shared_ptr<Batch> batch);
  void DiscoveryTask(const std::string& url, bool verified, std::shared_ptr<Batch> batch);
  std::vector<std::string> BuildUrls(const std::vector<std::string>& addresses, const std::string& target) const;
  void Sleep(int ms) const;
  // Runs `fn` on a new detached thread counted by LiveThreads().
  static void Detach(std::function<void()> fn);
  void SaveServiceIpsLocked();
  void SaveHostCacheLocked();

  const HttpDnsSettings settings_;
  const std::string signing_key_;
  const std::string account_id_;

  // Request lock: running batches, the service list, batch state.
  mutable std::mutex request_mutex_;
  std::set<uint64_t> running_requests_;
  uint64_t next_batch_id_ = 1;
  std::vector<std::string> resolver_list_;
  std::vector<std::string> service_list_;

  // Host lock: the host table and every entry's fields.
  mutable std::mutex host_mutex_;
  std::map<std::string, std::shared_ptr<HostCacheEntry>> hosts_;

  mutable std::mutex refresh_mutex_;
  std::shared_ptr<SchedulingThread> refresh_thread_;

  std::shared_ptr<LocalConfigStore> store_;
};

}  // namespace vela::rtc
