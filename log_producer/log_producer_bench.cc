// The producer's sustained rate over HTTPS against curl on the same log
// service in the same run. The producer is fed records at a steady rate for
// 30 s; the rate is the highest found (up in steps of 7% while runs stay
// clean, down when the first fails) at which every record arrives, "qlsseq"
// without a gap, and the producer keeps up; its groups/s are compared with
// curl posting the same signed bodies, captured from a saturated probe, in
// one invocation with a new connection per post (the service closes each).
// curl runs before the first producer run and after each one, so that each
// run is compared with the curl runs on either side of it (the faster of the
// two counts: load from other processes only ever slows a run down) and
// load that comes and goes falls on both. The search starts at the higher
// of the probe's rate and the rate the limit asks for against the first
// curl run: the probe shares its cores with a feeder at full speed, and on a
// loaded host it read a third below the producer's clean rate, so that five
// runs up from it never reached the limit's rate.
// Exit status 1 when the best clean run's groups/s fall below 0.8 of curl's
// posts/s around it.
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
  WaitQuiet(1500, 60000);  // the probe's backlog drains first: curl's posts are counted by the service
  const vela::testing::LogServiceCounts probe_counts = server->LogCounts();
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
  // The curl posts/s of one run, or -1 when a post failed.
  auto run_curl = [&](const std::string& when) {
    int accepted_before = server->LogCounts().accepted;
    auto curl_start = Clock::now();
    int rc = system(("curl --config " + config_path + " >/dev/null 2>&1").c_str());
    double curl_s = std::chrono::duration<double>(Clock::now() - curl_start).count();
    int curl_accepted = server->LogCounts().accepted - accepted_before;
    printf("curl %s: %zu posts in %.2f s, %.1f posts/s, %d accepted (exit %d)\n", when.c_str(), curl_posts, curl_s,
           curl_posts / curl_s, curl_accepted, rc);
    return rc == 0 && curl_accepted == static_cast<int>(curl_posts) ? curl_posts / curl_s : -1.0;
  };
  double curl_before = run_curl("before run 0");
  if (curl_before <= 0)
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

  // Sustained: 30 s at a steady rate, lowered until no record is lost. The
  // records a group carries, from the probe's accepted groups.
  const double records_per_group =
      probe_counts.accepted > 0 ? static_cast<double>(probe_counts.logs) / probe_counts.accepted : 1.0;
  double rate = std::max(saturated * records_per_group * 1.05, 0.8 * curl_before * records_per_group);
  printf("search from %.0f records/s (%.1f records a group)\n", rate, records_per_group);
  double best_ratio = -1;  // of the clean runs, over the curl runs around each
  double best_groups = 0, best_curl = 0;
  std::vector<double> ratios;  // every clean run's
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
    // A run that fell behind still posts: its groups must not count as curl's.
    if (!run_clean)
      WaitQuiet(1500, 60000);
    double curl_after = run_curl("after run " + std::to_string(attempt));
    if (curl_after <= 0)
      return 2;
    const double curl_around = std::max(curl_before, curl_after);
    const double run_ratio = run_groups / curl_around;
    printf("run %d: %.0f records/s for 30 s, %ld fed, %lld logs arrived, qlsseq gaps %lld, %.1f groups/s, "
           "tail %.1f s, %.2f of curl's %.1f posts/s around it%s\n",
           attempt, rate, fed, static_cast<long long>(counts.logs), static_cast<long long>(seq.gaps), run_groups,
           tail_s, run_ratio, curl_around, run_clean ? "" : " (fell behind)");
    curl_before = curl_after;
    if (run_clean) {
      clean = true;
      ratios.push_back(run_ratio);
      if (run_ratio > best_ratio) {
        best_ratio = run_ratio;
        best_groups = run_groups;
        best_curl = curl_around;
      }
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
  std::sort(ratios.begin(), ratios.end());
  printf("producer groups/s over curl posts/s: %.2f (limit 0.8; %.1f groups/s against %.1f posts/s around it; "
         "clean runs %.2f-%.2f)\n",
         best_ratio, best_groups, best_curl, ratios.front(), ratios.back());
  return best_ratio >= 0.8 ? 0 : 1;
}
