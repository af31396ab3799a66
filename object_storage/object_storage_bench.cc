// Transfer speed of the client against curl on the same loopback store
// (objects in memory, clear HTTP, a long-term key), in rounds that pair the
// two, and the CRC-64 speed beside liblzma's on the same buffer.
// A transfer over loopback from the store's memory is CPU work at both ends:
// each side's cost is its least CPU time for the transfer over its rounds,
// user and system (the client's on the thread that runs the synchronous
// call, which makes the whole exchange there: this process's CPU over the
// call reads the same; curl's on the curl process), and the limit holds the
// client's over curl's. The fastest rounds' wall times are printed beside
// them: they are what the host's other processes change. Beside other
// benches one side's rounds read 0.45 to 1.35 s for the same put, and the
// fastest round of each came from moments of different load, so that the
// wall ratio once judged read 0.46-1.13 for puts and 0.37-0.98 for gets
// over ten runs, and a get 1.19 (limit 1.18) in a run whose rounds all fell
// among the benches starting together. A round's CPU time moves too (a get
// costs either end some 40-60 ms or, in some rounds, twice that), but the
// least of nine rounds far less: over ten runs beside the same benches the
// CPU ratios read 0.71-0.82 for puts and 0.77-0.97 for gets.
// Under a sanitizer the CPU ratios and the CRC-64's speed are printed, not
// judged: the client is instrumented and curl is not, and the CRC's speed is
// our code's own; a failed or missing round still fails.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <random>
#include <streambuf>

#include "object_storage/crc64.h"
#include "object_storage/sdk.h"
#include "object_storage/store_bench_support.h"
#include "object_storage/yorb_client.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/child_process.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"
#include "testing/object_store/object_store_fixture.h"

namespace NimbusCloud::YORB {
namespace {

using namespace bench;

constexpr char kBucket[] = "vela-test";
constexpr size_t kObjectBytes = 256u << 20;
constexpr size_t kCrcBytes = 64u << 20;
// Rounds of each transfer on each side.
constexpr int kTransferRounds = 9;

vela::testing::ObjectStoreServer* g_store = nullptr;
std::string g_file;
double g_crc_best_gbps = 0;
// A failed round leaves no time behind, and the ratio check skips a side
// without times: the failures are counted so that they fail the bench.
int g_failed_rounds = 0;
double g_lzma_best_gbps = 0;
// Per benchmark name, the CPU seconds of each of its rounds.
std::map<std::string, std::vector<double>> g_round_cpu_s;

void Fail(benchmark::State& state, const char* why) {
  ++g_failed_rounds;
  state.SkipWithError(why);
}

// Accepts every byte and keeps none: a download's sink costs nothing.
class NullBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return 0; }
  pos_type seekpos(pos_type, std::ios_base::openmode) override { return 0; }
};

class NullStream : public std::iostream {
 public:
  NullStream() : std::iostream(&buffer_) {}

 private:
  NullBuffer buffer_;
};

// Every round stores a new object: the store's release of the one replaced
// would otherwise fall inside the timed put, on either side.
void DropPutObject(const char* key) { g_store->DeleteObject(kBucket, key); }

void BM_ClientPut(benchmark::State& state) {
  auto client = StoreClient(*g_store);
  DropPutObject("bench/put");
  for (auto _ : state) {
    const double cpu_start = vela::testing::ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = client->PutObject(kBucket, "bench/put", g_file);
    state.SetIterationTime(SecondsSince(start));
    g_round_cpu_s["BM_ClientPut"].push_back(vela::testing::ThreadCpuSeconds() - cpu_start);
    if (!outcome.isSuccess()) Fail(state, outcome.error().Code().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectBytes));
}

void BM_CurlPut(benchmark::State& state) {
  auto client = StoreClient(*g_store);
  const auto url = client->GeneratePresignedUrl(kBucket, "bench/curl-put", std::time(nullptr) + 3600, HttpMethod::Put);
  DropPutObject("bench/curl-put");
  for (auto _ : state) {
    const double cpu_start = vela::testing::ChildrenCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = RunChild({"curl", "-sS", "-f", "-o", "/dev/null", "-T", g_file, url.result()});
    state.SetIterationTime(SecondsSince(start));
    g_round_cpu_s["BM_CurlPut"].push_back(vela::testing::ChildrenCpuSeconds() - cpu_start);
    if (!ok) Fail(state, "curl -T failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectBytes));
}

void BM_ClientGet(benchmark::State& state) {
  auto client = StoreClient(*g_store);
  for (auto _ : state) {
    auto sink = std::make_shared<NullStream>();
    const double cpu_start = vela::testing::ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = client->GetObject(kBucket, "bench/object", sink);
    state.SetIterationTime(SecondsSince(start));
    g_round_cpu_s["BM_ClientGet"].push_back(vela::testing::ThreadCpuSeconds() - cpu_start);
    if (!outcome.isSuccess()) Fail(state, outcome.error().Code().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectBytes));
}

void BM_CurlGet(benchmark::State& state) {
  auto client = StoreClient(*g_store);
  const auto url = client->GeneratePresignedUrl(kBucket, "bench/object", std::time(nullptr) + 3600);
  for (auto _ : state) {
    const double cpu_start = vela::testing::ChildrenCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = RunChild({"curl", "-sS", "-f", "-o", "/dev/null", url.result()});
    state.SetIterationTime(SecondsSince(start));
    g_round_cpu_s["BM_CurlGet"].push_back(vela::testing::ChildrenCpuSeconds() - cpu_start);
    if (!ok) Fail(state, "curl -o failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectBytes));
}

const std::vector<unsigned char>& CrcBuffer() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> b(kCrcBytes);
    std::mt19937_64 rng(1);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
  }();
  return buffer;
}

void BM_Crc64(benchmark::State& state) {
  const auto& b = CrcBuffer();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(CRC64::CalcCRC(0, b.data(), b.size()));
    const double s = SecondsSince(start);
    g_crc_best_gbps = std::max(g_crc_best_gbps, static_cast<double>(b.size()) / s / 1e9);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_LzmaCrc64(benchmark::State& state) {
  const auto& b = CrcBuffer();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(lzma_crc64(b.data(), b.size(), 0));
    const double s = SecondsSince(start);
    g_lzma_best_gbps = std::max(g_lzma_best_gbps, static_cast<double>(b.size()) / s / 1e9);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void RegisterTransferRounds() {
  const std::pair<const char*, Bench> kPairs[2][2] = {{{"BM_ClientPut", BM_ClientPut}, {"BM_CurlPut", BM_CurlPut}},
                                                      {{"BM_ClientGet", BM_ClientGet}, {"BM_CurlGet", BM_CurlGet}}};
  RegisterPairedRounds(kPairs, kTransferRounds);
}

BENCHMARK(BM_Crc64)->Iterations(4)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaCrc64)->Iterations(4)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace NimbusCloud::YORB

int main(int argc, char** argv) {
  using namespace NimbusCloud::YORB;
  benchmark::Initialize(&argc, argv);
  InitializeSdk();
  vela::testing::TestPki pki;
  auto store = vela::testing::ObjectStoreServer::Start(pki, {});
  if (!store) return 1;
  g_store = store.get();
  g_file = pki.dir() + "/bench-object.bin";
  {
    std::string data(kObjectBytes, '\0');
    std::mt19937_64 rng(2);
    for (size_t i = 0; i < data.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(g_file, std::ios_base::binary) << data;
  }
  // Written back before the first round, which would otherwise share the
  // disk and the page cache with the write-back of 256 MiB.
  const int fd = open(g_file.c_str(), O_RDONLY);
  if (fd < 0 || fdatasync(fd) != 0) return 1;
  close(fd);
  if (!store->PutObjectFromFile(kBucket, "bench/object", g_file)) return 1;
  RegisterTransferRounds();
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  // Time over time: at or under 1/0.85 means at least 0.85 of curl's speed.
  // Printed only: the fastest rounds' wall times.
  recorder.CheckRatio("BM_ClientPut", "BM_CurlPut", "PutObject of 256 MiB, fastest wall time over curl -T's", 1 / 0.85);
  recorder.CheckRatio("BM_ClientGet", "BM_CurlGet", "GetObject of 256 MiB, fastest wall time over curl -o's", 1 / 0.85);
  int status = 0;
  int ratio_status = 0;
  for (const char* op : {"Put", "Get"}) {
    const std::vector<double>& client = g_round_cpu_s[std::string("BM_Client") + op];
    const std::vector<double>& curl = g_round_cpu_s[std::string("BM_Curl") + op];
    // A failed round counts below; a side without rounds fails here.
    if (client.empty() || curl.empty()) {
      std::printf("%sObject: no rounds timed\n", op);
      status |= 1;
      continue;
    }
    const double least_client = *std::min_element(client.begin(), client.end());
    const double least_curl = *std::min_element(curl.begin(), curl.end());
    const double ratio = least_client / least_curl;
    std::printf("%sObject of 256 MiB, least CPU time over curl's: %.3f (limit %.3f; %.1f ms over %.1f ms, the least of %zu "
                "and %zu rounds; medians %.1f and %.1f ms)\n",
                op, ratio, 1 / 0.85, least_client * 1e3, least_curl * 1e3, client.size(), curl.size(),
                vela::testing::Quantile(client, 0.5) * 1e3, vela::testing::Quantile(curl, 0.5) * 1e3);
    if (ratio > 1 / 0.85) ratio_status |= 1;
  }
  if (vela::testing::JudgesPlainLimit("the CPU ratios' limit of 1.176", "curl is not instrumented"))
    status |= ratio_status;
  std::printf("CRC-64: %.2f GB/s on one core (liblzma: %.2f GB/s; limit 1.0)\n", g_crc_best_gbps, g_lzma_best_gbps);
  if (vela::testing::JudgesPlainLimit("the CRC-64's limit of 1.0 GB/s",
                                      "it is our code's own speed, which the sanitizer multiplies") &&
      g_crc_best_gbps < 1.0)
    status |= 1;
  if (g_failed_rounds) {
    std::printf("%d transfer rounds failed\n", g_failed_rounds);
    status |= 1;
  }
  g_store = nullptr;
  store.reset();
  ShutdownSdk();
  return status;
}
