// The producer's sustained rate over HTTPS against curl on the same log
// service in the same run. The producer is fed records at a steady rate for
// 30 s; the rate is the highest found (from a saturated probe, up in steps
// of 7% while runs stay clean, down when the first fails) at which every
// record arrives, "qlsseq" without a gap, and the producer keeps up; its
// groups/s are compared with curl posting the same signed bodies, captured
// from the probe, in one invocation with a new connection per post (the
// service closes each), run before and after (the faster run counts).
// Exit status 1 when the producer's groups/s fall below 0.8 of curl's posts/s.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log_producer/tinyhttp/http_request.h"
#include "log_producer/wrapper/qls_http.h"
#include "log_producer/wrapper/qls_sdk.h"
#include "testing/https_server/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using vela::testing::HttpsTestServer;
using vela::testing::LogKeySet;

std::atomic<long> g_delivered{0};
void Observe(const char*, int result, int, int, void*) {
  if (result == 0)
    g_delivered.fetch_add(1);
}

std::string Expiration(int seconds) {
  time_t t = time(nullptr) + seconds;
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Adds records at `rate` per second for `seconds`; 0: as fast as possible.
void Feed(QlsClient* handle, double rate, double seconds, long* count) {
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long n = 0;
  std::string pad(180, 'p');  // a record of the reporter's size
  while (Clock::now() < end) {
    if (rate > 0) {
      auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate));
      if (due > Clock::now())
        std::this_thread::sleep_until(due);
    }
    std::string number = std::to_string(n);
    const char* kv[] = {"event", "bench", "n", number.c_str(), "attr_pad", pad.c_str(), nullptr};
    qls_sdk_add_log(handle, kv);
    ++n;
    if (rate <= 0 && n % 64 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  *count = n;
}

void WaitQuiet(int quiet_ms, int limit_ms) {
  long last = g_delivered.load();
  auto last_change = Clock::now();
  auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long now = g_delivered.load();
    if (now != last) {
      last = now;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > std::chrono::milliseconds(quiet_ms)) {
      return;
    }
  }
}

}  // namespace

int main() {
  vela::testing::TestPki pki;
  if (!pki.ok() || !pki.MakeLeaf("ip", {"localhost"}, {"127.0.0.1"}))
    return 2;
  HttpsTestServer::Options options;
  options.listeners = {{"ip"}};
  auto server = HttpsTestServer::Start(pki, options);
  if (!server)
    return 2;
  tinyhttp::TransportSettings settings;
  settings.ca_file = pki.ca_file();
  settings.direct = true;
  tinyhttp::SetTransportSettings(settings);
  LogKeySet keys;
  keys.project = "proj";
  keys.log_store = "app-events";
  keys.access_key_id = "AKID-bench";
  keys.access_key_secret = "secret-" + qls_random_string(20);
  keys.security_token = "token-" + qls_random_string(20);
  if (!server->AddLogKeys(&keys))
    return 2;
  qls_testing::SetSendObserver(Observe, nullptr);
  QlsClient* handle = qls_sdk_create();
  qls_sdk_set_keys(handle, server->address(0).c_str(), keys.project.c_str(), keys.log_store.c_str(),
                   keys.access_key_id.c_str(), keys.access_key_secret.c_str(), keys.security_token.c_str(),
                   Expiration(3600).c_str());

  // Probe: saturated for 5 s; what the producer delivers then bounds the rate.
  long fed = 0;
  long before = g_delivered.load();
  Feed(handle, 0, 5.0, &fed);
  double saturated = (g_delivered.load() - before) / 5.0;
  WaitQuiet(1500, 10000);
  std::vector<vela::testing::RecordedRequest> captured = server->Requests("/logstores/");
  printf("probe: %ld records fed, %.1f groups/s delivered saturated, %zu posts captured\n", fed, saturated,
         captured.size());
  if (captured.size() < 50 || saturated <= 0)
    return 2;

  // curl: the same signed bodies, one invocation, a new connection each.
  size_t curl_posts = std::min<size_t>(captured.size(), 600);
  std::string dir = pki.dir();
  std::string config_path = dir + "/curl.cfg";
  {
    std::ofstream config(config_path);
    for (size_t i = 0; i < curl_posts; ++i) {
      const auto& r = captured[i];
      std::string body_path = dir + "/body" + std::to_string(i);
      std::ofstream(body_path, std::ios::binary) << r.body;
      if (i > 0)
        config << "next\n";
      config << "url = \"https://" << server->address(0) << r.path << "\"\n";
      config << "cacert = \"" << pki.ca_file() << "\"\n";
      config << "noproxy = \"*\"\nsilent\noutput = \"/dev/null\"\n";
      config << "data-binary = \"@" << body_path << "\"\n";
      for (const auto& h : r.headers) {
        if (h.first == "Content-Length" || h.first == "Accept" || h.first == "User-Agent" ||
            h.first == "Connection")
          continue;
        config << "header = \"" << h.first << ": " << h.second << "\"\n";
      }
    }
  }
  // Run once before the producer's runs and once after; the faster run
  // counts (load from other processes only ever slows a run down).
  auto run_curl = [&](const char* when) {
    int accepted_before = server->LogCounts().accepted;
    auto curl_start = Clock::now();
    int rc = system(("curl --config " + config_path + " >/dev/null 2>&1").c_str());
    double curl_s = std::chrono::duration<double>(Clock::now() - curl_start).count();
    int curl_accepted = server->LogCounts().accepted - accepted_before;
    printf("curl %s: %zu posts in %.2f s, %.1f posts/s, %d accepted (exit %d)\n", when, curl_posts, curl_s,
           curl_posts / curl_s, curl_accepted, rc);
    return rc == 0 && curl_accepted == static_cast<int>(curl_posts) ? curl_posts / curl_s : -1.0;
  };
  double curl_rate = run_curl("before");
  if (curl_rate <= 0)
    return 2;

  // The transport alone: the same posts one after another through the
  // producer's blocking request (where the producer's time goes).
  auto own_start = Clock::now();
  for (size_t i = 0; i < curl_posts; ++i) {
    const auto& r = captured[i];
    std::vector<std::string> texts;
    for (const auto& h : r.headers)
      if (h.first != "Accept" && h.first != "User-Agent" && h.first != "Connection" && h.first != "Expect")
        texts.push_back(h.first + ":" + h.second);
    std::vector<const char*> pointers;
    for (const auto& t : texts)
      pointers.push_back(t.c_str());
    char answer[2047];
    int status = 0;
    std::string url = "https://" + server->address(0) + r.path;
    qls_http_request(1, url.c_str(), pointers.data(), static_cast<int>(pointers.size()),
                     reinterpret_cast<const unsigned char*>(r.body.data()), static_cast<int>(r.body.size()), answer,
                     sizeof(answer), "bench", 3000, &status);
  }
  double own_s = std::chrono::duration<double>(Clock::now() - own_start).count();
  printf("blocking request: %zu posts in %.2f s, %.1f posts/s\n", curl_posts, own_s, curl_posts / own_s);

  // Sustained: 30 s at a steady rate, lowered until no record is lost.
  // The saturated probe shares its cores with a feeder at full speed, so
  // the search starts a little above it.
  double rate = saturated * 10 * 1.05;
  double groups_per_s = 0;  // of the fastest clean run
  bool clean = false;
  bool going_up = true;
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->Clear();
    server->AddLogKeys(&keys);
    auto run_start = Clock::now();
    Feed(handle, rate, 30.0, &fed);
    WaitQuiet(3000, 15000);
    vela::testing::LogFieldSummary seq = server->LogField("qlsseq");
    vela::testing::LogServiceCounts counts = server->LogCounts();
    // Groups of the run's records over the feeding time; a tail longer than
    // a few seconds means the producer fell behind.
    double tail_s = std::chrono::duration<double>(Clock::now() - run_start).count() - 30.0 - 3.0;
    double run_groups = counts.accepted / 30.0;
    bool run_clean = seq.gaps == 0 && seq.duplicates == 0 && seq.missing == 0 && counts.logs >= fed &&
                     counts.refused_signature == 0 && counts.refused_group == 0 && tail_s <= 4.0;
    printf("run %d: %.0f records/s for 30 s, %ld fed, %lld logs arrived, qlsseq gaps %lld, %.1f groups/s, "
           "tail %.1f s%s\n",
           attempt, rate, fed, static_cast<long long>(counts.logs), static_cast<long long>(seq.gaps), run_groups,
           tail_s, run_clean ? "" : " (fell behind)");
    if (run_clean) {
      clean = true;
      groups_per_s = std::max(groups_per_s, run_groups);
      if (!going_up)
        break;  // the highest clean rate below one that failed
      rate *= 1.07;
    } else {
      if (clean)
        break;  // a faster rate failed after a clean one
      going_up = false;
      rate *= 0.93;
    }
  }
  qls_sdk_destroy(handle);
  qls_testing::SetSendObserver(nullptr, nullptr);
  if (!clean)
    return 1;
  server->Clear();
  server->AddLogKeys(&keys);
  curl_rate = std::max(curl_rate, run_curl("after"));
  double ratio = groups_per_s / curl_rate;
  printf("producer groups/s over curl posts/s: %.2f (limit 0.8)\n", ratio);
  return ratio >= 0.8 ? 0 : 1;
}
