// Shared state of one host's resolutions (under the client's host lock).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <set>
#include <string>

#include "src/scheduling/http_dns_client.h"

namespace vela::rtc {

struct HttpDnsClient::HostCacheEntry {
  explicit HostCacheEntry(std::string name) : host(std::move(name)) {}
  const std::string host;
  // Requests started by the current or latest run, and those finished.
  int task_num = 0;
  int finish_task_num = 0;
  bool running = false;
  std::condition_variable cv;
  // Unix ms of the first address of the latest successful run (0 while a run
  // has none yet) and the current addresses.
  uint64_t time = 0;
  std::set<std::string> ipv4;
  // The values when the current run started ("last cache").
  uint64_t last_time = 0;
  std::set<std::string> last_ipv4;
};

}  // namespace vela::rtc
