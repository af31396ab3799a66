// The two stored documents of the HTTP-DNS caches in the local
// configuration store: the service list and the host table.
#include <charconv>

#include "src/scheduling/gslb_client_support.h"
#include "src/scheduling/http_dns_client.h"
#include "src/scheduling/http_dns_client_internal.h"

namespace vela::rtc {

// Appends to service_list_, so it relies on the list being empty, as it is when Create calls it. A
// missing or malformed document leaves the list empty, and resolution then falls back to the
// resolver list.
void HttpDnsClient::LoadServiceIps() {
  std::string text = store_->Load(kServiceIpKey);
  if (text.empty())
    return;
  Json::Value root;
  if (!ParseJsonText(text, &root) || !root.isObject() || !root["service_ipv4"].isArray())
    return;
  std::lock_guard<std::mutex> lock(request_mutex_);
  for (const Json::Value& item : root["service_ipv4"]) {
    if (item.isString())
      service_list_.push_back(item.asString());
  }
}

void HttpDnsClient::LoadHostCache() {
  std::string text = store_->Load(kHostCacheKey);
  if (text.empty())
    return;
  Json::Value root;
  if (!ParseJsonText(text, &root) || !root.isObject() || !root["http_dns"].isArray())
    return;
  std::lock_guard<std::mutex> lock(host_mutex_);
  for (const Json::Value& item : root["http_dns"]) {
    // One bad element is skipped without giving up the others; only the host name is required.
    if (!item.isObject() || !item["host"].isString())
      continue;
    auto entry = std::make_shared<HostCacheEntry>(item["host"].asString());
    const Json::Value& time = item["time"];
    if (time.isString()) {
      // A text that is not a whole unsigned decimal number leaves time 0.
      std::string digits = time.asString();
      uint64_t value = 0;
      // "12x" stops before the end and 18446744073709551616 is out of range, so both keep time 0.
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty())
        entry->time = value;
    }
    const Json::Value& ipv4 = item["ipv4"];
    if (ipv4.isArray()) {
      for (const Json::Value& ip : ipv4) {
        if (ip.isString())
          entry->ipv4.insert(ip.asString());
      }
    }
    // When a host appears twice, the later element replaces the earlier one completely.
    hosts_[entry->host] = entry;
  }
}

void HttpDnsClient::SaveServiceIps() {
  std::lock_guard<std::mutex> lock(request_mutex_);
  SaveServiceIpsLocked();
}

// Needs request_mutex_ held. RunBatch calls it directly because the public variant would lock the
// mutex a second time.
void HttpDnsClient::SaveServiceIpsLocked() {
  Json::Value root(Json::objectValue);
  root["service_ipv4"] = Json::Value(Json::arrayValue);
  for (const std::string& ip : service_list_)
    root["service_ipv4"].append(ip);
  store_->Save(kServiceIpKey, CompactJsonText(root, true));
}

void HttpDnsClient::SaveHostCache() {
  std::lock_guard<std::mutex> lock(host_mutex_);
  SaveHostCacheLocked();
}

// Needs host_mutex_ held, as in HostRequestTask. The map and the address sets are sorted, so equal
// tables give equal text.
void HttpDnsClient::SaveHostCacheLocked() {
  Json::Value root(Json::objectValue);
  root["http_dns"] = Json::Value(Json::arrayValue);
  for (const auto& [name, entry] : hosts_) {
    Json::Value item(Json::objectValue);
    item["host"] = name;
    // Written as text, because LoadHostCache ignores a time that is a JSON number.
    item["time"] = std::to_string(entry->time);
    item["ipv4"] = Json::Value(Json::arrayValue);
    for (const std::string& ip : entry->ipv4)
      item["ipv4"].append(ip);
    root["http_dns"].append(item);
  }
  store_->Save(kHostCacheKey, CompactJsonText(root, true));
}

}  // namespace vela::rtc
