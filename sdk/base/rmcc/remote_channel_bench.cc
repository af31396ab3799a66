// Remote-channel benches with same-run references: the data-sync coding of
// 4 and 64 KiB payloads against zlib's raw deflate and inflate alone (limit
// 1.1x), and the dual channel's merge fed from two threads (at least 1 M
// messages a second; a bare mutex-guarded counter from two threads is
// printed beside it). Under a sanitizer the figures are printed but not
// judged: the coding is ours, instrumented, against the system's zlib, which
// is not, and the merge rate is our code's own speed; a merge that delivers
// nothing still fails.
//
// The coding limits are checked on paired rounds in the thread's CPU time
// (see PairedRatio), not on the benchmarks' table: those time each side in
// wall time over its own stretch of the run, and on a loaded host the share
// of the CPU the bench got differed from one stretch to the next by more
// than the limit's margin.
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
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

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

// The four sides over one payload size, each call one message; the
// benchmarks and the paired check run the same code.
class Coding {
 public:
  explicit Coding(size_t size) : payload_(Payload(size)), deflate_out_(compressBound(size) + 64), inflate_out_(size) {
    EncodeDsMessage(kCursorStatusKey, 1, payload_.data(), payload_.size(), &message_);
    DeflateRaw(payload_.data(), payload_.size(), &deflated_);
  }

  void Encode() {
    EncodeDsMessage(kCursorStatusKey, 1, payload_.data(), payload_.size(), &encoded_);
    benchmark::DoNotOptimize(encoded_.data());
  }

  // zlib alone: the same stream settings into a buffer of the bound.
  void ZlibDeflate() {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = const_cast<Bytef*>(payload_.data());
    stream.avail_in = payload_.size();
    stream.next_out = deflate_out_.data();
    stream.avail_out = deflate_out_.size();
    deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    benchmark::DoNotOptimize(deflate_out_.data());
  }

  void Decode() {
    DsMessageView view;
    ParseDsMessage(kCursorStatusKey, reinterpret_cast<const uint8_t*>(message_.data()), message_.size(), &view);
    InflateRaw(view.body, view.body_size, kDsInflateLimit, &decoded_);
    benchmark::DoNotOptimize(decoded_.data());
  }

  // zlib alone into a buffer of the known size.
  void ZlibInflate() {
    z_stream stream{};
    inflateInit2(&stream, -15);
    stream.next_in = reinterpret_cast<Bytef*>(deflated_.data());
    stream.avail_in = deflated_.size();
    stream.next_out = inflate_out_.data();
    stream.avail_out = inflate_out_.size();
    inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    benchmark::DoNotOptimize(inflate_out_.data());
  }

 private:
  const std::vector<uint8_t> payload_;
  std::string message_, deflated_, encoded_, decoded_;
  std::vector<uint8_t> deflate_out_, inflate_out_;
};

template <void (Coding::*side)()>
void BM_Coding(benchmark::State& state) {
  Coding coding(static_cast<size_t>(state.range(0)));
  for (auto _ : state) (coding.*side)();
}
void BM_Encode(benchmark::State& state) { BM_Coding<&Coding::Encode>(state); }
void BM_ZlibDeflate(benchmark::State& state) { BM_Coding<&Coding::ZlibDeflate>(state); }
void BM_Decode(benchmark::State& state) { BM_Coding<&Coding::Decode>(state); }
void BM_ZlibInflate(benchmark::State& state) { BM_Coding<&Coding::ZlibInflate>(state); }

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
  benchmark::RunSpecifiedBenchmarks();
  int coding_status = 0;
  // About a millisecond a side a round, or one call where one takes longer
  // (deflating 4 KiB takes some 50 us, inflating it 5 us; 64 KiB 2 ms and
  // 75 us).
  struct Sizes {
    size_t bytes;
    int encode_calls;
    int decode_calls;
  };
  for (const Sizes& s : {Sizes{4096, 25, 250}, Sizes{65536, 1, 16}}) {
    Coding coding(s.bytes);
    const std::string kib = std::to_string(s.bytes >> 10) + " KiB";
    constexpr int kRounds = 201;
    coding_status |= vela::testing::CheckPairedRatio(
        ("encode " + kib + " over zlib deflate").c_str(),
        vela::testing::MeasurePairedRatio(
            kRounds, s.encode_calls, [&] { coding.Encode(); }, [&] { coding.ZlibDeflate(); }),
        1.1);
    coding_status |= vela::testing::CheckPairedRatio(
        ("decode " + kib + " over zlib inflate").c_str(),
        vela::testing::MeasurePairedRatio(
            kRounds, s.decode_calls, [&] { coding.Decode(); }, [&] { coding.ZlibInflate(); }),
        1.1);
  }

  constexpr int kPerThread = 500000;
  double merge = 0, mutex = 0;
  for (int run = 0; run < 5; ++run) {
    merge = std::max(merge, MergeRate(kPerThread));
    mutex = std::max(mutex, MutexRate(kPerThread));
  }
  std::printf("dual merge from two threads: %.2f M messages/s (limit >= 1); bare mutex counter: %.2f M/s\n",
              merge / 1e6, mutex / 1e6);
  int status = 0;
  if (vela::testing::JudgesPlainLimit("the coding ratios' limit of 1.1", "zlib is not instrumented"))
    status |= coding_status;
  // A merge that delivered nothing reads 0 and fails in every build.
  const bool judged = vela::testing::JudgesPlainLimit("the merge rate's limit of 1 M messages/s",
                                                      "it is our code's own speed, which the sanitizer multiplies");
  if (merge < (judged ? 1e6 : 1))
    status = 1;
  benchmark::Shutdown();
  return status;
}
