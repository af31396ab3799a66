// Remote-channel benches with same-run references: the data-sync coding of
// 4 and 64 KiB payloads against zlib's raw deflate and inflate alone (limit
// 1.1x), and the dual channel's merge fed from two threads (at least 1 M
// messages a second; a bare mutex-guarded counter from two threads is
// printed beside it).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/rmcc/ds_wire.h"
#include "sdk/base/rmcc/dual_remote_channel.h"
#include "testing/common/bench_ratio.h"

namespace zuv::base {
namespace {

std::vector<uint8_t> Payload(size_t size) {
  std::mt19937 random(11);
  static const char kWords[][8] = {"cursor ", "moved ", "to ", "left ", "right ", "x=12 ", "y=340 "};
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const char* w = kWords[random() % 7];
    out.insert(out.end(), w, w + strlen(w));
  }
  out.resize(size);
  return out;
}

void BM_Encode(benchmark::State& state) {
  const std::vector<uint8_t> payload = Payload(state.range(0));
  std::string out;
  for (auto _ : state) {
    EncodeDsMessage(kCursorStatusKey, 1, payload.data(), payload.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
}

// zlib alone: the same stream settings into a buffer of the bound.
void BM_ZlibDeflate(benchmark::State& state) {
  const std::vector<uint8_t> payload = Payload(state.range(0));
  std::vector<uint8_t> out(compressBound(payload.size()) + 64);
  for (auto _ : state) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = const_cast<Bytef*>(payload.data());
    stream.avail_in = payload.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Decode(benchmark::State& state) {
  const std::vector<uint8_t> payload = Payload(state.range(0));
  std::string message;
  EncodeDsMessage(kCursorStatusKey, 1, payload.data(), payload.size(), &message);
  std::string out;
  for (auto _ : state) {
    DsMessageView view;
    ParseDsMessage(kCursorStatusKey, reinterpret_cast<const uint8_t*>(message.data()), message.size(), &view);
    InflateRaw(view.body, view.body_size, kDsInflateLimit, &out);
    benchmark::DoNotOptimize(out.data());
  }
}

// zlib alone into a buffer of the known size.
void BM_ZlibInflate(benchmark::State& state) {
  const std::vector<uint8_t> payload = Payload(state.range(0));
  std::string deflated;
  DeflateRaw(payload.data(), payload.size(), &deflated);
  std::vector<uint8_t> out(payload.size());
  for (auto _ : state) {
    z_stream stream{};
    inflateInit2(&stream, -15);
    stream.next_in = reinterpret_cast<Bytef*>(deflated.data());
    stream.avail_in = deflated.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_Encode)->Arg(4096)->Arg(65536)->Repetitions(9);
BENCHMARK(BM_ZlibDeflate)->Arg(4096)->Arg(65536)->Repetitions(9);
BENCHMARK(BM_Decode)->Arg(4096)->Arg(65536)->Repetitions(9);
BENCHMARK(BM_ZlibInflate)->Arg(4096)->Arg(65536)->Repetitions(9);

class CountingObserver : public RemoteChannelObserver {
 public:
  void OnMessage(const std::string&, const uint8_t*, size_t) override { ++delivered; }
  uint64_t delivered = 0;  // under the merge lock
};

// Messages a second through the merge: each path's thread delivers the same
// numbers, as the two paths do.
double MergeRate(int per_thread) {
  auto dual = std::make_unique<DualRemoteChannel>(
      std::make_unique<QuixRemoteChannel>(nullptr),
      std::make_unique<DSRemoteChannel>(nullptr, std::weak_ptr<DataSyncService>(), "sharer", false));
  CountingObserver observer;
  dual->SetObserver(&observer);
  std::atomic<int> ready{0};
  auto run = [&](bool data_sync) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    uint8_t header[4];
    for (int32_t seq = 1; seq <= per_thread; ++seq) {
      // Through each path's real entry: the signalling child's wire form,
      // the data-sync child's session callback.
      if (data_sync) {
        char message[7] = {0, 2, char(seq >> 24), char(seq >> 16), char(seq >> 8), char(seq), 1};
        dual->ds()->OnReceive("sharer", true, std::string(message, 7));
      } else {
        memcpy(header, &seq, 4);
        dual->OnReceiveBroadcastMessage(kCursorPositionKey, "sharer", header, 4);
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread a(run, false), b(run, true);
  a.join();
  b.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  dual->SetObserver(nullptr);
  if (observer.delivered == 0)
    return 0;
  return 2.0 * per_thread / seconds;
}

double MutexRate(int per_thread) {
  std::mutex mutex;
  uint64_t counter = 0;
  auto run = [&] {
    for (int i = 0; i < per_thread; ++i) {
      std::lock_guard<std::mutex> lock(mutex);
      ++counter;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread a(run), b(run);
  a.join();
  b.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 2.0 * per_thread / seconds;
}

}  // namespace
}  // namespace zuv::base

int main(int argc, char** argv) {
  using namespace zuv::base;
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  // zlib's streams take a few hundred KiB each: from the heap, not fresh
  // mappings, so that page faults do not decide which side is faster.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  int status = 0;
  status |= recorder.CheckRatio("BM_Encode/4096", "BM_ZlibDeflate/4096", "encode 4 KiB over zlib deflate", 1.1);
  status |= recorder.CheckRatio("BM_Encode/65536", "BM_ZlibDeflate/65536", "encode 64 KiB over zlib deflate", 1.1);
  status |= recorder.CheckRatio("BM_Decode/4096", "BM_ZlibInflate/4096", "decode 4 KiB over zlib inflate", 1.1);
  status |= recorder.CheckRatio("BM_Decode/65536", "BM_ZlibInflate/65536", "decode 64 KiB over zlib inflate", 1.1);

  constexpr int kPerThread = 500000;
  double merge = 0, mutex = 0;
  for (int run = 0; run < 5; ++run) {
    merge = std::max(merge, MergeRate(kPerThread));
    mutex = std::max(mutex, MutexRate(kPerThread));
  }
  std::printf("dual merge from two threads: %.2f M messages/s (limit >= 1); bare mutex counter: %.2f M/s\n",
              merge / 1e6, mutex / 1e6);
  if (merge < 1e6)
    status = 1;
  benchmark::Shutdown();
  return status;
}
