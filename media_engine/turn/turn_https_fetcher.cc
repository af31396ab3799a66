#include "media_engine/turn/turn_https_fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace vela::media {
namespace {

struct Transfer {
  std::string ip;
  std::string body;
  bool too_long = false;
  CURL* easy = nullptr;
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > kMaxTurnAnswerBytes) {
    t->too_long = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

double InfoDouble(CURL* easy, CURLINFO info) {
  double v = 0;
  curl_easy_getinfo(easy, info, &v);
  return v;
}

// Key exchange groups offered, in order.
constexpr char kTurnTlsGroups[] = "X25519:P-256:P-384:P-521";

// libcurl's global state, set up once for the process.
void InitCurlOnce() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string InfoText(CURL* easy, CURLINFO info) {
  char* v = nullptr;
  curl_easy_getinfo(easy, info, &v);
  return v ? v : "";
}

}  // namespace

std::vector<TurnResponse> FetchTurnBatch(const TurnRequestBatch& batch, const TurnHttpsOptions& options) {
  InitCurlOnce();
  std::vector<TurnResponse> responses;

  curl_slist* headers = nullptr;
  for (const std::string& h : {std::string("Content-Type: application/json"), std::string("Accept: application/json"),
                               "Authorization: " + batch.authorization}) {
    curl_slist* next = curl_slist_append(headers, h.c_str());
    if (!next) {
      curl_slist_free_all(headers);
      return responses;
    }
    headers = next;
  }
  CURLM* const own_multi = options.multi ? nullptr : curl_multi_init();
  CURLM* const multi = options.multi ? static_cast<CURLM*>(options.multi) : own_multi;
  if (!multi) {
    curl_slist_free_all(headers);
    return responses;
  }
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (const auto& ip : batch.ips) {
    auto t = std::make_unique<Transfer>();
    t->ip = ip;
    t->easy = curl_easy_init();
    if (!t->easy) continue;
    CURL* e = t->easy;
    const std::string interface = "host!" + ip;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, batch.url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_INTERFACE, interface.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PRIVATE, t.get()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, batch.body.c_str()) == CURLE_OK;
    // An empty proxy also keeps libcurl from the environment's proxy variables.
    ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, batch.proxy_url.c_str()) == CURLE_OK;
    // libcurl otherwise swaps the process's SIGPIPE disposition around every
    // step of the transfer (an embedding JVM reports its handler as
    // modified); writes to a closed peer then fail with EPIPE all the same.
    ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    if (ok && !batch.proxy_url.empty() && !batch.proxy_username.empty()) {
      ok = curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, batch.proxy_username.c_str()) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, batch.proxy_password.c_str()) == CURLE_OK;
    }
    if (ok && options.share) ok = curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(options.share)) == CURLE_OK;
    // The key exchange X25519 first: a configuration that puts P-384 first
    // (no fast implementation in the TLS library) costs every handshake
    // milliseconds of this one thread, and a batch's handshakes run in turn.
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, kTurnTlsGroups) == CURLE_OK;
    // Anchors from one file only (no directory): libcurl then parses them
    // once per multi handle instead of once per connection.
    ok = ok && curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr) == CURLE_OK;
    // An HTTPS proxy is verified against the same anchors as the service.
    if (ok && !options.ca_file.empty()) {
      ok = curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, options.ca_file.c_str()) == CURLE_OK;
    }
    if (ok && batch.timeout_ms > 0) {
      // The connect time-out too: without it a stalled connect held the thread.
      ok = curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(batch.timeout_ms)) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(batch.timeout_ms)) == CURLE_OK;
    }
    if (!ok || curl_multi_add_handle(multi, e) != CURLM_OK) {
      curl_easy_cleanup(e);
      continue;
    }
    transfers.push_back(std::move(t));
  }

  int running = 0;
  do {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      VELA_LOG(ERROR) << "curl_multi_poll() failed, code " << mc;
      break;
    }
    if (running == 0 || (batch.stop && batch.stop->load())) break;
    // Short slices, so that a stop is seen soon; libcurl is still woken at
    // least every 1000 ms.
    mc = curl_multi_poll(multi, nullptr, 0, std::min(options.poll_slice_ms, 1000), nullptr);
    if (mc != CURLM_OK) {
      VELA_LOG(ERROR) << "curl_multi_poll() failed, code " << mc;
      break;
    }
  } while (running > 0);
  if (!(batch.stop && batch.stop->load())) curl_multi_wait(multi, nullptr, 0, running > 0 ? 200 : 0, nullptr);

  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    if (curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t)) != CURLE_OK || !t) {
      continue;
    }
    TurnResponse r;
    r.ip = t->ip;
    if (t->too_long) {
      VELA_LOG(WARNING) << "TURN answer over " << kMaxTurnAnswerBytes << " bytes, transfer ended, ip: " << t->ip;
      responses.push_back(r);
      continue;
    }
    long code = 0;
    if (curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) {
      CURL* e = msg->easy_handle;
      r.code = code;
      r.data = t->body;
      r.namelookup = InfoDouble(e, CURLINFO_NAMELOOKUP_TIME);
      r.time_connect = InfoDouble(e, CURLINFO_CONNECT_TIME);
      r.time_appconnect = InfoDouble(e, CURLINFO_APPCONNECT_TIME);
      r.time_redirect = InfoDouble(e, CURLINFO_REDIRECT_TIME);
      r.time_pretransfer = InfoDouble(e, CURLINFO_PRETRANSFER_TIME);
      r.time_starttransfer = InfoDouble(e, CURLINFO_STARTTRANSFER_TIME);
      r.time_total = InfoDouble(e, CURLINFO_TOTAL_TIME);
      r.time_offset = TurnAnswerTimeOffset(r.time_pretransfer, r.time_starttransfer, r.time_total);
      r.local_ip = InfoText(e, CURLINFO_LOCAL_IP);
      r.primary_ip = InfoText(e, CURLINFO_PRIMARY_IP);
    }
    responses.push_back(r);
  }
  // Every transfer is removed and freed, finished or not.
  for (auto& t : transfers) {
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
  }
  if (own_multi) curl_multi_cleanup(own_multi);
  curl_slist_free_all(headers);
  return responses;
}

TurnFetcher MakeTurnHttpsFetcher(TurnHttpsOptions options) {
  InitCurlOnce();
  // The fetcher runs on its manager's request thread, one batch at a time;
  // a batch's lanes share the TLS session cache under its locks, each lane
  // its multi handle. The multi handles go first: their idle connections
  // used the share.
  struct Handles {
    CURLSH* share = curl_share_init();
    std::vector<CURLM*> multis;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    ~Handles() {
      for (CURLM* m : multis) {
        if (m) curl_multi_cleanup(m);
      }
      if (share) curl_share_cleanup(share);
    }
  };
  auto handles = std::make_shared<Handles>();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  handles->multis.resize(std::min<size_t>(kTurnFetchLanes, cores), nullptr);
  for (CURLM*& m : handles->multis) m = curl_multi_init();
  if (handles->share) {
    curl_share_setopt(handles->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handles->share, CURLSHOPT_USERDATA, handles.get());
    curl_share_setopt(handles->share, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                        static_cast<Handles*>(user)->locks[data].lock();
                      });
    curl_share_setopt(handles->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<Handles*>(user)->locks[data].unlock();
    });
  }
  return [options, handles](const TurnRequestBatch& batch) {
    auto lane_options = [&](size_t lane) {
      TurnHttpsOptions o = options;
      o.share = handles->share;
      o.multi = handles->multis[lane];
      return o;
    };
    const size_t lanes = std::min(batch.ips.size(), handles->multis.size());
    if (lanes <= 1) return FetchTurnBatch(batch, lane_options(0));
    // The addresses dealt in turn to the lanes; lane 0 runs on this thread.
    std::vector<std::vector<TurnResponse>> results(lanes);
    auto run = [&](size_t lane) {
      TurnRequestBatch part = batch;
      part.ips.clear();
      for (size_t i = lane; i < batch.ips.size(); i += lanes) part.ips.push_back(batch.ips[i]);
      results[lane] = FetchTurnBatch(part, lane_options(lane));
    };
    std::vector<std::thread> threads;
    for (size_t lane = 1; lane < lanes; ++lane) threads.emplace_back(run, lane);
    run(0);
    for (std::thread& t : threads) t.join();
    std::vector<TurnResponse> responses;
    for (auto& part : results) {
      for (auto& r : part) responses.push_back(std::move(r));
    }
    return responses;
  };
}

}  // namespace vela::media
