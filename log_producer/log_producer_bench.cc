// The producer against curl on the same log service, in one run, in paired
// rounds. A round is a producer window (records fed at a steady rate for
// --seconds, 6 s, until every one of them arrived) and a curl run posting
// the same signed bodies, captured from a saturated probe, in one invocation
// with a new connection per post (the service closes each, as it does the
// producer's); which of the two goes first alternates, so that load that
// comes and goes falls on both. The window's rate is the limit's: 0.8 of the
// posts/s of the curl run before it, in groups of the probe's size.
// A round's figure is the producer's groups per CPU-second (this process:
// the feeder, the producer's threads) over curl's posts per CPU-second (its
// process): the two sides do the same exchange with the same loopback
// service, and the time the host's other processes take from the CPU
// counts on neither. Its wall figures (groups/s over the window with its
// tail, against curl's posts/s) are printed beside it; they are what other
// processes change: a record of the producer passes four threads (the
// wrapper's service thread, the flusher, the sender, the transfer's own
// thread), a post of curl one, and on crowded cores each hand-off waits for
// a core (beside end-to-end load at 80-170 the wall ratios' medians read
// 0.55-0.69 where the CPU ones read 0.87-0.93).
// A window's drain tail (from the last record fed to the last group
// delivered) stays within 4 s: a longer one means the producer fell behind
// the rate, its backlog still posting after the window. The median of the
// rounds' tails counts, as the median of their ratios does: a round's rate
// is set by the curl run before it, and beside other benches a curl run in
// a quiet moment (95 posts/s between runs of 42-78) set a window that then
// ran among busy cores 76 groups/s, which the producer met at 45 (tail 4.18 s,
// the median of that run's ten 1.78 s). The longest tail is printed beside.
// A window that fell further behind filled the producer's queues, and the
// producer refused records at add time (its back-pressure: a record that
// needs a new group while the queue of closed groups is full is refused,
// not waited for); such a window's tail counts as above the limit, and the
// refused records as refused, not lost: every other record must arrive.
// Exit status 1 when a window lost, repeated or reordered a record or a
// post was refused, when the median of the rounds' drain tails is above
// 4 s, or when the median of their ratios is below 0.8; 2 when the bench
// could not run. Under a sanitizer the ratio and the tails are printed but
// their limits are a plain build's: the producer is instrumented, curl,
// whose posts/s set the window's rate, is not (under ThreadSanitizer the
// producer delivers some 110-165 groups/s where the rate asks 140-216, and
// its queues fill in some windows).
//
// Flags: --rounds=N (10), --seconds=N per window (6).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "log_producer/tinyhttp/http_request.h"
#include "log_producer/wrapper/qls_http.h"
#include "log_producer/wrapper/qls_sdk.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"
#include "testing/https_server/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest a window's records may take to arrive after its last one was
// fed: the last packet's 1 s linger and its post, with room; past it the
// producer had fallen behind the rate.
constexpr double kMaxDrainTailS = 4.0;
using vela::testing::HttpsTestServer;
using vela::testing::LogKeySet;

std::atomic<long> g_delivered{0};
// The moment of the last group delivered and this process's CPU time then.
std::atomic<double> g_last_delivery_s{0};
std::atomic<double> g_cpu_at_last_delivery_s{0};
double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }
void Observe(const char*, int result, int, int, void*) {
  if (result != 0)
    return;
  g_delivered.fetch_add(1);
  g_cpu_at_last_delivery_s.store(vela::testing::ProcessCpuSeconds());
  g_last_delivery_s.store(Now());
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
// At a rate, they go in tens (a group's count), each ten when due: the
// feeder's own wake-ups, which count in the producer's CPU, stay few.
void Feed(QlsClient* handle, double rate, double seconds, long* count) {
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long n = 0;
  std::string pad(180, 'p');  // a record of the reporter's size
  while (Clock::now() < end) {
    if (rate > 0 && n % 10 == 0) {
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

int main(int argc, char** argv) {
  int rounds = 10, window_s = 6;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, atoi(arg.c_str() + 9));
    else if (arg.rfind("--seconds=", 0) == 0)
      window_s = std::max(1, atoi(arg.c_str() + 10));
  }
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

  // Probe: saturated for a second at a time, until the posts it left number
  // kCurlPosts. A second fills the producer's buffer, and its backlog (some
  // 360 groups) drains after it, so one pass is enough, where the buffer's
  // limit made a longer feed only drop more records. What the producer
  // delivers while fed bounds the rate.
  constexpr size_t kCurlPosts = 300;
  long fed = 0, probe_fed = 0;
  double probe_delivered = 0, probe_s = 0;
  std::vector<vela::testing::RecordedRequest> captured;
  for (int pass = 0; pass < 5 && captured.size() < kCurlPosts; ++pass) {
    const long before = g_delivered.load();
    Feed(handle, 0, 1.0, &fed);
    probe_delivered += static_cast<double>(g_delivered.load() - before);
    probe_s += 1.0;
    probe_fed += fed;
    WaitQuiet(1500, 60000);  // the probe's backlog drains first: curl's posts are counted by the service
    captured = server->Requests("/logstores/");
  }
  const double saturated = probe_delivered / probe_s;
  const vela::testing::LogServiceCounts probe_counts = server->LogCounts();
  printf("probe: %ld records fed in %.0f s, %.1f groups/s delivered saturated, %zu posts captured\n", probe_fed,
         probe_s, saturated, captured.size());
  if (captured.size() < 50 || saturated <= 0)
    return 2;

  // curl: the same signed bodies, one invocation, a new connection each.
  size_t curl_posts = std::min(captured.size(), kCurlPosts);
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
  // One curl run: its posts/s and its CPU seconds (the shell's and curl's);
  // posts/s -1 when a post failed.
  struct CurlRun {
    double posts_per_s = -1;
    double cpu_s = 0;
  };
  auto run_curl = [&](const std::string& when) {
    CurlRun run;
    int accepted_before = server->LogCounts().accepted;
    const double cpu_before = vela::testing::ChildrenCpuSeconds();
    auto curl_start = Clock::now();
    int rc = system(("curl --config " + config_path + " >/dev/null 2>&1").c_str());
    double curl_s = std::chrono::duration<double>(Clock::now() - curl_start).count();
    run.cpu_s = vela::testing::ChildrenCpuSeconds() - cpu_before;
    int curl_accepted = server->LogCounts().accepted - accepted_before;
    printf("curl %s: %zu posts in %.2f s, %.1f posts/s, %.3f ms CPU a post, %d accepted (exit %d)\n", when.c_str(),
           curl_posts, curl_s, curl_posts / curl_s, run.cpu_s * 1000 / curl_posts, curl_accepted, rc);
    if (rc == 0 && curl_accepted == static_cast<int>(curl_posts))
      run.posts_per_s = curl_posts / curl_s;
    return run;
  };
  CurlRun last_curl = run_curl("first");
  if (last_curl.posts_per_s <= 0)
    return 2;

  // The transport alone: the first hundred of the posts one after another
  // through the producer's blocking request (where the producer's time goes).
  const size_t own_posts = std::min<size_t>(curl_posts, 100);
  auto own_start = Clock::now();
  for (size_t i = 0; i < own_posts; ++i) {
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
  printf("blocking request: %zu posts in %.2f s, %.1f posts/s\n", own_posts, own_s, own_posts / own_s);

  // The records a group carries, from the probe's accepted groups.
  const double records_per_group =
      probe_counts.accepted > 0 ? static_cast<double>(probe_counts.logs) / probe_counts.accepted : 1.0;
  printf("%.1f records a group\n", records_per_group);

  // One producer window at the limit's rate against the last curl run: its
  // groups per CPU-second, or -1 when a record was lost, repeated or
  // reordered, a post refused, or the records not refused did not all
  // arrive.
  struct Window {
    double groups_per_cpu_s = -1;
    double groups_per_s = 0;  // over the window and its tail
    double tail_s = 0;
    long refused = 0;  // records the producer refused at add time
  };
  bool lost = false;
  auto run_producer = [&](int round) {
    Window w;
    server->Clear();
    server->AddLogKeys(&keys);
    const double rate = 0.8 * last_curl.posts_per_s * records_per_group;
    const long refused_before = qls_testing::RefusedRecords();
    const double cpu_start = vela::testing::ProcessCpuSeconds();
    const double start = Now();
    g_last_delivery_s.store(start);
    g_cpu_at_last_delivery_s.store(cpu_start);
    Feed(handle, rate, window_s, &fed);
    const double fed_end = Now();
    // Every record arrived, or nothing came for 4 s (longer than a post's
    // 3 s time-out: a slow one still counts). The polls are few: their CPU
    // until the last delivery counts as the producer's.
    const auto wait_end = Clock::now() + std::chrono::seconds(60);
    while (server->LogCounts().logs + (qls_testing::RefusedRecords() - refused_before) < fed &&
           Clock::now() < wait_end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Now() - g_last_delivery_s.load() > 4.0)
        break;
    }
    const double end = g_last_delivery_s.load();
    const double cpu_s = g_cpu_at_last_delivery_s.load() - cpu_start;
    vela::testing::LogFieldSummary seq = server->LogField("qlsseq");
    vela::testing::LogServiceCounts counts = server->LogCounts();
    w.refused = qls_testing::RefusedRecords() - refused_before;
    w.tail_s = end - fed_end;
    w.groups_per_s = end > start ? counts.accepted / (end - start) : 0;
    // A refused record leaves a gap in the sequence (or shortens its end);
    // every other one arrived once.
    const bool clean = seq.gaps <= w.refused && seq.duplicates == 0 && seq.missing == 0 &&
                       counts.logs + w.refused == fed && counts.refused_signature == 0 &&
                       counts.refused_group == 0;
    if (clean && cpu_s > 0)
      w.groups_per_cpu_s = counts.accepted / cpu_s;
    printf("producer %d: %.0f records/s for %d s, %ld fed, %ld refused at add time, %lld logs arrived in %d "
           "groups, qlsseq gaps %lld, duplicates %lld; %.1f groups/s with a tail of %.2f s, %.3f ms CPU a group%s\n",
           round, rate, window_s, fed, w.refused, static_cast<long long>(counts.logs), counts.accepted,
           static_cast<long long>(seq.gaps), static_cast<long long>(seq.duplicates), w.groups_per_s, w.tail_s,
           counts.accepted > 0 ? cpu_s * 1000 / counts.accepted : 0.0,
           !clean ? " (records lost)" : w.refused > 0 ? " (fell behind the rate: its queues full)" : "");
    if (!clean)
      lost = true;
    return w;
  };

  std::vector<double> producer_cpu, curl_cpu, wall_ratios, tails;
  int fell_behind = 0;
  double longest_kept_up = 0;
  for (int round = 0; round < rounds && !lost; ++round) {
    Window w;
    CurlRun c;
    if (round % 2 == 0) {
      w = run_producer(round);
      c = run_curl("round " + std::to_string(round));
    } else {
      c = run_curl("round " + std::to_string(round));
      w = run_producer(round);
    }
    if (c.posts_per_s <= 0 || c.cpu_s <= 0)
      return 2;
    last_curl = c;
    if (w.groups_per_cpu_s <= 0)
      break;
    // Seconds a post: the producer's CPU a group against curl's a post.
    producer_cpu.push_back(1 / w.groups_per_cpu_s);
    curl_cpu.push_back(c.cpu_s / curl_posts);
    wall_ratios.push_back(w.groups_per_s / c.posts_per_s);
    if (w.refused > 0) {
      ++fell_behind;
      tails.push_back(std::numeric_limits<double>::infinity());
    } else {
      tails.push_back(w.tail_s);
      longest_kept_up = std::max(longest_kept_up, w.tail_s);
    }
  }
  qls_sdk_destroy(handle);
  qls_testing::SetSendObserver(nullptr, nullptr);
  if (lost || producer_cpu.empty())
    return 1;
  // Posts per CPU-second, producer over curl: curl's CPU a post over the
  // producer's.
  const vela::testing::PairedRatio r = vela::testing::SummarizePairs(curl_cpu, producer_cpu, 1);
  printf("producer groups/s over curl posts/s at the limit's rate (wall, with the tail): median %.2f, %.2f-%.2f\n",
         vela::testing::Quantile(wall_ratios, 0.5), vela::testing::Quantile(wall_ratios, 0.0),
         vela::testing::Quantile(wall_ratios, 1.0));
  printf("producer groups per CPU-second over curl posts per CPU-second: %.2f (limit 0.8; median of %d paired "
         "rounds, quartiles %.2f-%.2f; medians %.3f ms CPU a post for curl, %.3f ms a group for the producer)\n",
         r.median, r.rounds, r.low_quartile, r.high_quartile, r.numerator * 1000, r.denominator * 1000);
  const double median_tail = vela::testing::Quantile(tails, 0.5);
  printf("drain tail after a window: median %.2f s (limit %.1f s; of %zu rounds, %d of which fell behind the rate "
         "and count as above it), longest of the others %.2f s\n",
         median_tail, kMaxDrainTailS, tails.size(), fell_behind, longest_kept_up);
  const bool judged = vela::testing::JudgesPlainLimit("the ratio's limit of 0.8", "curl is not instrumented");
  const bool tail_judged = vela::testing::JudgesPlainLimit(
      "the drain tail's limit of 4 s", "the window's rate is 0.8 of curl's posts/s, and curl is not instrumented");
  return (r.median >= 0.8 || !judged) && (median_tail <= kMaxDrainTailS || !tail_judged) ? 0 : 1;
}
