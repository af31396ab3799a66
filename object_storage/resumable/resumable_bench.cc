// The resumable transfers against curl on the same loopback store (objects in
// memory, clear HTTP, a long-term key), in paired rounds: a 1 GiB upload on
// four threads against four parallel `curl -T` of 256 MiB, a 1 GiB download
// to a file against `curl -o` to a file; and the checkpoint bytes a
// 10,000-part download writes, counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "object_storage/resumable/checkpoint_file.h"
#include "object_storage/sdk.h"
#include "object_storage/store_bench_support.h"
#include "object_storage/yorb_client.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/child_process.h"
#include "testing/object_store/object_store_fixture.h"

namespace NimbusCloud::YORB {
namespace {

using namespace bench;

constexpr char kBucket[] = "vela-test";
constexpr uint64_t kBig = 1ull << 30;
constexpr uint64_t kQuarter = kBig / 4;
constexpr uint64_t kPartSize = 8u << 20;
constexpr int kRounds = 2;

vela::testing::ObjectStoreServer* g_store = nullptr;
std::string g_dir;
std::string g_big;      // 1 GiB file
std::string g_quarter;  // 256 MiB file
int g_failed = 0;

void Fail(benchmark::State& state, const std::string& why) {
  ++g_failed;
  state.SkipWithError(why.c_str());
}

void BM_ResumableUpload(benchmark::State& state) {
  auto client = StoreClient(*g_store);
  for (auto _ : state) {
    g_store->DeleteObject(kBucket, "bench/resumable-up");
    UploadObjectRequest request(kBucket, "bench/resumable-up", g_big, g_dir + "/cp", kPartSize, 4);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = client->ResumableUploadObject(request);
    state.SetIterationTime(SecondsSince(start));
    if (!outcome.isSuccess()) Fail(state, outcome.error().Code());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_CurlPut4(benchmark::State& state) {
  auto client = StoreClient(*g_store);
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    const std::string key = "bench/curl-up-" + std::to_string(i);
    urls.push_back(client->GeneratePresignedUrl(kBucket, key, std::time(nullptr) + 3600, HttpMethod::Put).result());
  }
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) g_store->DeleteObject(kBucket, "bench/curl-up-" + std::to_string(i));
    std::vector<pid_t> pids;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& url : urls) {
      pid_t pid = -1;
      if (vela::testing::SpawnChild({"curl", "-sS", "-f", "-o", "/dev/null", "-T", g_quarter, url}, {}, &pid))
        pids.push_back(pid);
    }
    const bool ok = WaitAll(pids) && pids.size() == 4;
    state.SetIterationTime(SecondsSince(start));
    if (!ok) Fail(state, "curl -T failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_ResumableDownload(benchmark::State& state) {
  auto client = StoreClient(*g_store);
  const std::string file = g_dir + "/down.bin";
  for (auto _ : state) {
    std::filesystem::remove(file);
    DownloadObjectRequest request(kBucket, "bench/object", file, g_dir + "/cp", kPartSize, 4);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = client->ResumableDownloadObject(request);
    state.SetIterationTime(SecondsSince(start));
    if (!outcome.isSuccess()) Fail(state, outcome.error().Code());
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_CurlGet(benchmark::State& state) {
  auto client = StoreClient(*g_store);
  const std::string file = g_dir + "/curl-down.bin";
  const auto url = client->GeneratePresignedUrl(kBucket, "bench/object", std::time(nullptr) + 3600);
  for (auto _ : state) {
    std::filesystem::remove(file);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = RunChild({"curl", "-sS", "-f", "-o", file, url.result()});
    state.SetIterationTime(SecondsSince(start));
    if (!ok) Fail(state, "curl -o failed");
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

bool WriteGenerated(const std::string& path, uint64_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block((1u << 20) / 8);
  std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
  for (uint64_t done = 0; done < size;) {
    for (auto& v : block) v = rng();
    const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  out.close();
  const int fd = open(path.c_str(), O_RDONLY);
  const bool ok = fd >= 0 && fdatasync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok && out.good();
}

// 10,000 parts of 102400 bytes, the most a download has: the bytes of
// checkpoint text it writes, counted.
bool CheckpointCost(uint64_t* bytes) {
  const std::string source = g_dir + "/parts.bin";
  constexpr uint64_t kParts = 10000, kSmall = 102400;
  if (!WriteGenerated(source, kParts * kSmall, 5)) return false;
  if (!g_store->PutObjectFromFile(kBucket, "bench/parts", source)) return false;
  std::filesystem::remove(source);
  auto client = StoreClient(*g_store);
  const std::string file = g_dir + "/parts-down.bin";
  DownloadObjectRequest request(kBucket, "bench/parts", file, g_dir + "/cp", kSmall, 8);
  const uint64_t before = CheckpointBytesWritten();
  const auto outcome = client->ResumableDownloadObject(request);
  *bytes = CheckpointBytesWritten() - before;
  std::filesystem::remove(file);
  g_store->DeleteObject(kBucket, "bench/parts");
  return outcome.isSuccess();
}

void RegisterRounds() {
  const std::pair<const char*, Bench> kPairs[2][2] = {
      {{"BM_ResumableUpload", BM_ResumableUpload}, {"BM_CurlPut4", BM_CurlPut4}},
      {{"BM_ResumableDownload", BM_ResumableDownload}, {"BM_CurlGet", BM_CurlGet}}};
  RegisterPairedRounds(kPairs, kRounds);
}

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
  // Files on tmpfs where there is one. Our download fdatasyncs each part
  // before it records it and the temporary file before the rename (a
  // checkpoint must not name bytes a crash can lose); curl -o never syncs.
  // On a disk the pair would weigh a synced write against the page cache's
  // write-back. On tmpfs a sync costs nothing, so both sides write files on
  // the same filesystem in the same run and the ratio compares the
  // transfers, as the store's objects are in memory too (VELA_BENCH_DIR
  // names another place).
  const char* base = std::getenv("VELA_BENCH_DIR");
  const std::string root = base ? base : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : pki.dir();
  g_dir = root + "/vela-resumable-bench-" + std::to_string(getpid());
  std::printf("files in %s (our download syncs its parts, curl -o does not)\n", root.c_str());
  std::filesystem::create_directories(g_dir + "/cp");
  g_big = g_dir + "/big.bin";
  g_quarter = g_dir + "/quarter.bin";
  if (!WriteGenerated(g_big, kBig, 1) || !WriteGenerated(g_quarter, kQuarter, 2)) return 1;
  if (!store->PutObjectFromFile(kBucket, "bench/object", g_big)) return 1;
  RegisterRounds();
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  // Time over time: at or under 1/0.8 means at least 0.8 of the four curls' aggregate.
  int status = recorder.CheckRatio("BM_ResumableUpload", "BM_CurlPut4",
                                   "resumable upload of 1 GiB (4 threads), time over 4 x curl -T 256 MiB", 1 / 0.8);
  status |= recorder.CheckRatio("BM_ResumableDownload", "BM_CurlGet",
                                "resumable download of 1 GiB to a file, time over curl -o's", 1.0);
  std::filesystem::remove(g_big);
  std::filesystem::remove(g_quarter);
  store->DeleteObject(kBucket, "bench/object");
  uint64_t bytes = 0;
  if (!CheckpointCost(&bytes)) {
    std::printf("the 10,000-part download failed\n");
    status |= 1;
  }
  std::printf("checkpoint bytes of a 10,000-part download: %llu (limit 50000000)\n",
              static_cast<unsigned long long>(bytes));
  if (bytes > 50000000ull) status |= 1;
  if (g_failed) {
    std::printf("%d rounds failed\n", g_failed);
    status |= 1;
  }
  g_store = nullptr;
  store.reset();
  std::filesystem::remove_all(g_dir);
  ShutdownSdk();
  return status;
}
