// The resumable transfers against curl on the same loopback store (objects in
// memory, clear HTTP, a long-term key), files in a temporary folder on the
// disk: a 1 GiB upload on four threads against four parallel `curl -T` of
// 256 MiB, a 1 GiB download to a file against `curl -o` to a file, the four
// timed in turn, round after round, each pair's order alternating, and each
// ratio the median of ratios over two rounds, one of each order (a change of
// the machine's load between rounds moves both halves of a pair alike; the
// side that runs first reads up to 20 % slower); and the checkpoint bytes
// a 10,000-part download writes, counted. Under a sanitizer the ratios to
// curl are printed, not judged (the client is instrumented, curl is not); a
// failed transfer and the checkpoint bytes still are. Each upload round also
// prints how long the store's connections waited between our requests (curl
// sends one request a connection): between a part's answer and the next
// part's request lie two wake-ups, which a loaded machine delays at every
// part.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "object_storage/resumable/checkpoint_file.h"
#include "object_storage/sdk.h"
#include "object_storage/store_bench_support.h"
#include "object_storage/yorb_client.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"
#include "testing/common/child_process.h"
#include "testing/object_store/object_store_fixture.h"

namespace NimbusCloud::YORB {
namespace {

using namespace bench;

constexpr char kBucket[] = "vela-test";
constexpr uint64_t kBig = 1ull << 30;
constexpr uint64_t kQuarter = kBig / 4;
constexpr uint64_t kPartSize = 8u << 20;
constexpr int kRounds = 10;  // five ratios of two rounds each

vela::testing::ObjectStoreServer* g_store = nullptr;
std::string g_dir;
std::string g_big;      // 1 GiB file
std::string g_quarter;  // 256 MiB file

int64_t g_seen_seq = 0;  // the store's requests up to here are accounted for
std::string g_round_note;

// Over the connections that carried our upload's parts: the time each
// waited between an answer and its next request, their mean, from the
// store's records since the last call.
void NoteStoreWaits(const std::string& key) {
  struct Connection {
    int64_t last_end = -1, waited = 0;
    int parts = 0;
  };
  std::map<int, Connection> connections;
  for (const vela::testing::ObjectStoreRequest& r : g_store->Requests(g_seen_seq)) {
    g_seen_seq = std::max(g_seen_seq, r.seq);
    if (r.key != key) continue;
    Connection& c = connections[r.connection];
    if (c.last_end >= 0) c.waited += r.arrival_ms - c.last_end;
    c.last_end = r.end_ms;
    if (r.op == "upload-part") ++c.parts;
  }
  int64_t waited = 0;
  int used = 0, parts = 0;
  for (const auto& [id, c] : connections) {
    if (c.parts == 0) continue;
    waited += c.waited;
    parts += c.parts;
    ++used;
  }
  char note[160];
  std::snprintf(note, sizeof note, "  our %d parts on %d connections: each waited %lld ms between its requests\n",
                parts, used, static_cast<long long>(used ? waited / used : 0));
  g_round_note = note;
}

// Each returns the transfer's wall seconds, or a negative value when it failed.
double ResumableUpload() {
  auto client = StoreClient(*g_store);
  g_store->DeleteObject(kBucket, "bench/resumable-up");
  UploadObjectRequest request(kBucket, "bench/resumable-up", g_big, g_dir + "/cp", kPartSize, 4);
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = client->ResumableUploadObject(request);
  const double seconds = SecondsSince(start);
  NoteStoreWaits("bench/resumable-up");
  if (!outcome.isSuccess()) std::printf("resumable upload failed: %s\n", outcome.error().Code().c_str());
  return outcome.isSuccess() ? seconds : -1;
}

double CurlPut4() {
  auto client = StoreClient(*g_store);
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    const std::string key = "bench/curl-up-" + std::to_string(i);
    g_store->DeleteObject(kBucket, key);
    urls.push_back(client->GeneratePresignedUrl(kBucket, key, std::time(nullptr) + 3600, HttpMethod::Put).result());
  }
  std::vector<pid_t> pids;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& url : urls) {
    pid_t pid = -1;
    if (vela::testing::SpawnChild({"curl", "-sS", "-f", "-o", "/dev/null", "-T", g_quarter, url}, {}, &pid))
      pids.push_back(pid);
  }
  const bool ok = WaitAll(pids) && pids.size() == 4;
  const double seconds = SecondsSince(start);
  if (!ok) std::printf("curl -T failed\n");
  return ok ? seconds : -1;
}

double ResumableDownload() {
  auto client = StoreClient(*g_store);
  const std::string file = g_dir + "/down.bin";
  std::filesystem::remove(file);
  DownloadObjectRequest request(kBucket, "bench/object", file, g_dir + "/cp", kPartSize, 4);
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = client->ResumableDownloadObject(request);
  const double seconds = SecondsSince(start);
  std::filesystem::remove(file);
  if (!outcome.isSuccess()) std::printf("resumable download failed: %s\n", outcome.error().Code().c_str());
  return outcome.isSuccess() ? seconds : -1;
}

double CurlGet() {
  auto client = StoreClient(*g_store);
  const std::string file = g_dir + "/curl-down.bin";
  const auto url = client->GeneratePresignedUrl(kBucket, "bench/object", std::time(nullptr) + 3600);
  std::filesystem::remove(file);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = RunChild({"curl", "-sS", "-f", "-o", file, url.result()});
  const double seconds = SecondsSince(start);
  std::filesystem::remove(file);
  if (!ok) std::printf("curl -o failed\n");
  return ok ? seconds : -1;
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

}  // namespace
}  // namespace NimbusCloud::YORB

int main(int argc, char** argv) {
  using namespace NimbusCloud::YORB;
  (void)argc;
  (void)argv;
  InitializeSdk();
  vela::testing::TestPki pki;
  auto store = vela::testing::ObjectStoreServer::Start(pki, {});
  if (!store) return 1;
  g_store = store.get();
  // Files in memory by default. Our download syncs the temporary file before
  // the rename, curl -o never syncs: on a disk the limit would measure the
  // disk's write speed instead of the transfer. VELA_BENCH_DIR=/var/tmp times
  // it on the disk.
  const char* base = std::getenv("VELA_BENCH_DIR");
  const std::string root = base ? base : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : pki.dir();
  g_dir = root + "/vela-resumable-bench-" + std::to_string(getpid());
  std::printf("files in %s (our download syncs the file before its rename, curl -o does not)\n", root.c_str());
  std::filesystem::create_directories(g_dir + "/cp");
  g_big = g_dir + "/big.bin";
  g_quarter = g_dir + "/quarter.bin";
  int status = 0;
  if (!WriteGenerated(g_big, kBig, 1) || !WriteGenerated(g_quarter, kQuarter, 2) ||
      !store->PutObjectFromFile(kBucket, "bench/object", g_big)) {
    std::printf("the bench's files could not be made\n");
    status = 1;
  }
  struct Pair {
    const char* label;
    double (*ours)();
    double (*curl)();
    double limit;
    std::vector<double> tops, bottoms;
  } pairs[] = {
      // Time over time: at or under 1/0.8 means at least 0.8 of the four curls' aggregate.
      {"resumable upload of 1 GiB (4 threads), time over 4 x curl -T 256 MiB", ResumableUpload, CurlPut4, 1 / 0.8,
       {}, {}},
      {"resumable download of 1 GiB to a file, time over curl -o's", ResumableDownload, CurlGet, 1.0, {}, {}},
  };
  // A first round of each side is not counted: caches and the store warm up.
  for (int round = -1; round < kRounds && status == 0; ++round) {
    for (Pair& p : pairs) {
      double ours, curl;
      if (round % 2 == 0) {
        ours = p.ours();
        curl = p.curl();
      } else {
        curl = p.curl();
        ours = p.ours();
      }
      if (ours < 0 || curl < 0) {
        status = 1;
        break;
      }
      std::printf("round %d: %s: %.0f ms over %.0f ms\n%s", round, p.label, ours * 1e3, curl * 1e3,
                  g_round_note.c_str());
      g_round_note.clear();
      if (round < 0) continue;
      p.tops.push_back(ours);
      p.bottoms.push_back(curl);
    }
  }
  if (status == 0) {
    int over = 0;
    for (const Pair& p : pairs) {
      over |= vela::testing::CheckPairedRatio(p.label, vela::testing::SummarizeOrderBalancedPairs(p.tops, p.bottoms, 1),
                                            p.limit);
    }
    if (vela::testing::JudgesPlainLimit("each ratio's limit", "curl is not instrumented")) status |= over;
  } else {
    std::printf("a transfer failed\n");
  }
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
  g_store = nullptr;
  store.reset();
  std::filesystem::remove_all(g_dir);
  ShutdownSdk();
  return status;
}
