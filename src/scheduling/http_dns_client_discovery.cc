// HTTP-DNS service discovery: asks every given address, over https and http
// at once, for the service's own server addresses; the first usable https
// answer replaces the service list and is stored.
#include <time.h>

#include <random>

#include "media_engine/rtc_base/log.h"
#include "src/scheduling/gslb_client_support.h"
#include "src/scheduling/http_dns_client.h"

namespace vela::rtc {

// State of one discovery, shared by RunBatch and its request threads. The shared pointer lets late
// requests finish after RunBatch has returned. The fields from id to callback are filled before
// the first thread starts and only read afterwards.
struct HttpDnsClient::Batch {
  uint64_t id = 0;
  std::string t;
  std::vector<std::string> addresses;
  ServiceCallback callback;
  // Under the request lock.
  int task_num = 0;
  int finish_task_num = 0;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  std::condition_variable cv;
};

std::string HttpDnsClient::MakeNonce() {
  // Both bounds are inclusive and have ten digits, so no padding is needed. The upper one exceeds
  // 32 bits, hence the 64-bit type.
  std::random_device source;
  std::mt19937 generator(source());
  std::uniform_int_distribution<uint64_t> digits(1000000000ULL, 9999999999ULL);
  return std::to_string(digits(generator));
}

// Both outputs are cleared first, so an unusable body leaves them empty rather than stale. The
// answer names its IPv4 list "service_ip", whereas the stored document uses "service_ipv4".
void HttpDnsClient::ParseServiceIps(const std::string& body, std::vector<std::string>* ipv4,
                                    std::vector<std::string>* ipv6) {
  ipv4->clear();
  ipv6->clear();
  Json::Value root;
  if (!ParseJsonText(body, &root) || !root.isObject())
    return;
  const std::pair<const char*, std::vector<std::string>*> lists[] = {{"service_ip", ipv4}, {"service_ipv6", ipv6}};
  for (const auto& [key, out] : lists) {
    const Json::Value& list = root[key];
    if (!list.isArray())
      continue;
    for (const Json::Value& item : list) {
      if (item.isString())
        out->push_back(item.asString());
    }
  }
}

void HttpDnsClient::FetchServiceIps(const std::vector<std::string>& addresses, ServiceCallback callback) {
  auto batch = std::make_shared<Batch>();
  batch->t = std::to_string(static_cast<int64_t>(::time(nullptr)));
  batch->addresses = addresses;
  batch->callback = std::move(callback);
  {
    // The id is registered before any thread starts, since DiscoveryTask drops answers of
    // unregistered batches. The id identifies the batch because t counts seconds and two batches
    // may share it.
    std::lock_guard<std::mutex> lock(request_mutex_);
    batch->id = next_batch_id_++;
    running_requests_.insert(batch->id);
  }
  auto self = shared_from_this();
  Detach([self, batch] { self->RunBatch(batch); });
}

void HttpDnsClient::RunBatch(std::shared_ptr<Batch> batch) {
  std::string nonce = MakeNonce();
  std::string s = SignRequest(nonce, batch->t);
  std::string target = "/" + account_id_ + "/ss?region=global&n=" + nonce + "&t=" + batch->t + "&s=" + s;
  std::vector<std::string> urls = BuildUrls(batch->addresses, target);
  {
    // Set before the requests start, so none compares its count with an unset total. Without
    // addresses the total is 0, the wait ends at once and the callback gets two empty lists.
    std::lock_guard<std::mutex> lock(request_mutex_);
    batch->task_num = static_cast<int>(urls.size());
  }
  VELA_LOG(INFO) << "start requestId:" << batch->t << ", task num:" << urls.size();
  auto self = shared_from_this();
  for (const std::string& url : urls) {
    bool verified = url.rfind("https://", 0) == 0;
    Detach([self, url, verified, batch] { self->DiscoveryTask(url, verified, batch); });
  }

  std::unique_lock<std::mutex> lock(request_mutex_);
  batch->cv.wait(lock, [&] { return batch->finish_task_num == batch->task_num || !batch->ipv4.empty(); });
  // Every request has reported or one has won: the batch is over.
  running_requests_.erase(batch->id);
  // Without an IPv4 address the old service list and its stored copy stay. The callback still
  // runs, which the periodic refresh relies on.
  if (batch->ipv4.empty()) {
    if (batch->callback)
      batch->callback(batch->ipv4, batch->ipv6);
    return;
  }
  service_list_ = batch->ipv4;
  VELA_LOG(INFO) << "===== service ip, size:" << service_list_.size() << " =====";
  for (const std::string& ip : service_list_)
    VELA_LOG(INFO) << ip;
  // Runs with the request lock held, so the callback must not call anything that takes this lock,
  // such as ServiceList. RefreshAllHosts fits, as it takes only the host lock and leaves the rest
  // to new threads.
  if (batch->callback)
    batch->callback(batch->ipv4, batch->ipv6);
  SaveServiceIpsLocked();
}

void HttpDnsClient::DiscoveryTask(const std::string& url, bool verified, std::shared_ptr<Batch> batch) {
  int status = 0;
  std::string body;
  bool ok = PostRequest(url, &status, &body);
  std::lock_guard<std::mutex> lock(request_mutex_);
  // An answer that arrives after the batch was decided is neither counted nor used.
  if (!running_requests_.count(batch->id))
    return;
  ++batch->finish_task_num;
  VELA_LOG(INFO) << "requestId:" << batch->t << ", finish task num:" << batch->finish_task_num;
  std::vector<std::string> ipv4, ipv6;
  // Answers in clear are counted but never used.
  if (ok && status == 200 && !body.empty() && verified)
    ParseServiceIps(body, &ipv4, &ipv6);
  // An answer with IPv6 addresses alone does not win. Removing the id under the same lock shuts
  // out other answers that arrive before RunBatch wakes up.
  if (!ipv4.empty()) {
    batch->ipv4 = std::move(ipv4);
    batch->ipv6 = std::move(ipv6);
    running_requests_.erase(batch->id);
    VELA_LOG(INFO) << "requestId:" << batch->t << ", active response body: " << body;
  } else if (batch->finish_task_num == batch->task_num) {
    VELA_LOG(INFO) << "requestId:" << batch->t << ", all task failed, last one request success:" << (ok ? 1 : 0)
                   << ", response status:" << status << ", response body:" << body;
  }
  batch->cv.notify_all();
}

}  // namespace vela::rtc
