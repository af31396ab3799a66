// The codes' cost against the independent implementations, in one run with
// the repetitions interleaved: the Cauchy code's encode (8+2, 16+4, 20+20,
// 64+16) and its decode of 16+4 with 4 losses at 1,200-byte blocks against
// Debian's libcm256cc, with the kernel set the processor gets (limited) and
// the portable one (reported); the Vandermonde code's encode of one group
// against Debian's zfec (one call per group, timed in its own process); the
// receiver per packet against the release's FlexfecReceiver
// (rsfec_receiver_bench.cc). Exits 1 when a limit fails.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <cm256cc/cm256.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "media_engine/fec/cauchy_code.h"
#include "media_engine/fec/gf256.h"
#include "media_engine/fec/vandermonde_code.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::fec {

// rsfec_receiver_bench.cc: the receiver against the release's FlexfecReceiver.
void RegisterReceiverBenchmarks();

namespace {

constexpr int kBlockBytes = 1200;

struct Shape {
  int k, m;
};
constexpr Shape kEncodeShapes[] = {{8, 2}, {16, 4}, {20, 20}, {64, 16}};

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

CM256& Oracle() {
  static CM256* cm = new CM256();
  return *cm;
}

std::string Name(const char* what, const char* side, Shape s) {
  return std::string(what) + "_" + side + "_" + std::to_string(s.k) + "_" + std::to_string(s.m);
}

void CauchyEncodeOurs(benchmark::State& state, Shape s, const Gf256Kernels* kernels) {
  SetKernelsForTesting(kernels);
  const auto data = RandomBytes(static_cast<size_t>(s.k) * kBlockBytes, 1);
  std::vector<uint8_t> parity(static_cast<size_t>(s.m) * kBlockBytes);
  std::vector<CauchyBlock> originals(s.k);
  for (int i = 0; i < s.k; ++i)
    originals[i] = {const_cast<uint8_t*>(data.data()) + i * kBlockBytes, static_cast<uint8_t>(i)};
  std::vector<uint8_t*> out(s.m);
  for (int j = 0; j < s.m; ++j) out[j] = parity.data() + j * kBlockBytes;
  for (auto _ : state) {
    CauchyEncode({s.k, s.m, kBlockBytes}, originals.data(), out.data());
    benchmark::DoNotOptimize(parity.data());
  }
  SetKernelsForTesting(nullptr);
  state.SetBytesProcessed(state.iterations() * s.k * kBlockBytes);
}

void CauchyEncodeCm256(benchmark::State& state, Shape s) {
  const auto data = RandomBytes(static_cast<size_t>(s.k) * kBlockBytes, 1);
  std::vector<uint8_t> parity(static_cast<size_t>(s.m) * kBlockBytes);
  CM256::cm256_encoder_params params{s.k, s.m, kBlockBytes};
  std::vector<CM256::cm256_block> originals(s.k);
  for (int i = 0; i < s.k; ++i) {
    originals[i].Block = const_cast<uint8_t*>(data.data()) + i * kBlockBytes;
    originals[i].Index = static_cast<unsigned char>(i);
  }
  for (auto _ : state) {
    Oracle().cm256_encode(params, originals.data(), parity.data());
    benchmark::DoNotOptimize(parity.data());
  }
  state.SetBytesProcessed(state.iterations() * s.k * kBlockBytes);
}

// 16 + 4, data rows 2, 5, 9 and 13 lost; the received parity is put back
// before each decode, on both sides.
constexpr Shape kDecodeShape{16, 4};
constexpr int kLost[4] = {2, 5, 9, 13};

struct DecodeInput {
  std::vector<uint8_t> data, parity;
  DecodeInput() : data(RandomBytes(16 * kBlockBytes, 2)), parity(4 * kBlockBytes) {
    CauchyBlock originals[16];
    for (int i = 0; i < 16; ++i) originals[i] = {data.data() + i * kBlockBytes, static_cast<uint8_t>(i)};
    uint8_t* out[4];
    for (int j = 0; j < 4; ++j) out[j] = parity.data() + j * kBlockBytes;
    CauchyEncode({16, 4, kBlockBytes}, originals, out);
  }
};

void CauchyDecodeOurs(benchmark::State& state, const Gf256Kernels* kernels) {
  SetKernelsForTesting(kernels);
  DecodeInput in;
  std::vector<uint8_t> work = in.parity;
  for (auto _ : state) {
    memcpy(work.data(), in.parity.data(), work.size());
    CauchyBlock blocks[16];
    int lost = 0;
    for (int i = 0; i < 16; ++i) {
      if (lost < 4 && kLost[lost] == i) {
        blocks[i] = {work.data() + lost * kBlockBytes, static_cast<uint8_t>(16 + lost)};
        ++lost;
      } else {
        blocks[i] = {in.data.data() + i * kBlockBytes, static_cast<uint8_t>(i)};
      }
    }
    if (CauchyDecode({16, 4, kBlockBytes}, blocks) != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(work.data());
  }
  SetKernelsForTesting(nullptr);
}

void CauchyDecodeCm256(benchmark::State& state) {
  DecodeInput in;
  std::vector<uint8_t> work = in.parity;
  CM256::cm256_encoder_params params{16, 4, kBlockBytes};
  for (auto _ : state) {
    memcpy(work.data(), in.parity.data(), work.size());
    CM256::cm256_block blocks[16];
    int lost = 0;
    for (int i = 0; i < 16; ++i) {
      if (lost < 4 && kLost[lost] == i) {
        blocks[i].Block = work.data() + lost * kBlockBytes;
        blocks[i].Index = static_cast<unsigned char>(16 + lost);
        ++lost;
      } else {
        blocks[i].Block = in.data.data() + i * kBlockBytes;
        blocks[i].Index = static_cast<unsigned char>(i);
      }
    }
    if (Oracle().cm256_decode(params, blocks) != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(work.data());
  }
}

// The Vandermonde code, one group per iteration.
void VandermondeEncodeOurs(benchmark::State& state, Shape s) {
  AcquireRsModels();
  auto model = GetRsModel(s.k, s.k + s.m);
  const auto data = RandomBytes(static_cast<size_t>(s.k) * kBlockBytes, 3);
  std::vector<uint8_t> parity(static_cast<size_t>(s.m) * kBlockBytes);
  std::vector<const uint8_t*> in(s.k);
  std::vector<size_t> lengths(s.k, kBlockBytes);
  for (int i = 0; i < s.k; ++i) in[i] = data.data() + i * kBlockBytes;
  std::vector<uint8_t*> out(s.m);
  for (int j = 0; j < s.m; ++j) out[j] = parity.data() + j * kBlockBytes;
  for (auto _ : state) {
    EncodeProtectionPackets(*model, in.data(), lengths.data(), out.data());
    benchmark::DoNotOptimize(parity.data());
  }
  ReleaseRsModels();
}

// zfec's seconds per group, from its own process (manual time).
void VandermondeEncodeZfec(benchmark::State& state, Shape s) {
  for (auto _ : state) {
    const std::string command = std::string("/usr/bin/python3 ") + VELA_FEC_TESTDATA "/zfec_time.py " +
                                std::to_string(s.k) + " " + std::to_string(s.k + s.m) + " " +
                                std::to_string(kBlockBytes) + " 200";
    FILE* p = popen(command.c_str(), "r");
    double seconds = 0;
    if (!p || fscanf(p, "%lf", &seconds) != 1 || pclose(p) != 0 || seconds <= 0) {
      state.SkipWithError("zfec timing failed (python3-zfec missing?)");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

constexpr Shape kVandermondeShapes[] = {{16, 4}, {64, 16}};

void Register() {
  const Gf256Kernels* chosen = &ActiveKernels();
  for (Shape s : kEncodeShapes) {
    benchmark::RegisterBenchmark(Name("CauchyEncode", "ours", s).c_str(), CauchyEncodeOurs, s, chosen);
    if (chosen != &PortableKernels())
      benchmark::RegisterBenchmark(Name("CauchyEncode", "portable", s).c_str(), CauchyEncodeOurs, s,
                                   &PortableKernels());
    benchmark::RegisterBenchmark(Name("CauchyEncode", "cm256", s).c_str(), CauchyEncodeCm256, s);
  }
  benchmark::RegisterBenchmark(Name("CauchyDecode", "ours", kDecodeShape).c_str(), CauchyDecodeOurs, chosen);
  if (chosen != &PortableKernels())
    benchmark::RegisterBenchmark(Name("CauchyDecode", "portable", kDecodeShape).c_str(), CauchyDecodeOurs,
                                 &PortableKernels());
  benchmark::RegisterBenchmark(Name("CauchyDecode", "cm256", kDecodeShape).c_str(), CauchyDecodeCm256);
  for (Shape s : kVandermondeShapes) {
    benchmark::RegisterBenchmark(Name("VandermondeEncode", "ours", s).c_str(), VandermondeEncodeOurs, s);
    benchmark::RegisterBenchmark(Name("VandermondeEncode", "zfec", s).c_str(), VandermondeEncodeZfec, s)
        ->UseManualTime()
        ->Iterations(1);
  }
}

// Keeps every run under both clocks. The Cauchy rows are one thread of this
// process against libcm256cc in the same thread, so they compare CPU time:
// on a loaded host the real time of a 0.05 s repetition grows by whatever
// share of it the thread spent preempted, which is not the code's cost and
// lands on one side's repetitions and not the other's (beside one to four
// busy loops on its core, their number changing every 50-300 ms, the decode
// row read 0.45-1.31 in real time, 5 of 20 runs over 1, and 0.84-0.91 in
// CPU time). zfec's rows are another process's seconds (manual
// time) and the receiver's rows keep the real clock they were judged by.
class BothClocks : public benchmark::BenchmarkReporter {
 public:
  BothClocks() : cpu(vela::testing::RatioRecorder::Clock::kCpu), silent_(nullptr) {
    cpu.SetOutputStream(&silent_);
    cpu.SetErrorStream(&silent_);
  }
  bool ReportContext(const Context& context) override {
    real.SetOutputStream(&GetOutputStream());
    real.SetErrorStream(&GetErrorStream());
    cpu.ReportContext(context);
    return real.ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    real.ReportRuns(runs);
    cpu.ReportRuns(runs);
  }
  void Finalize() override { real.Finalize(); }

  vela::testing::RatioRecorder real;
  vela::testing::RatioRecorder cpu;

 private:
  std::ostream silent_;
};

}  // namespace
}  // namespace vela::fec

int main(int argc, char** argv) {
  using namespace vela::fec;
  if (CauchyCodeInit(2) != 0 || !Oracle().isInitialized()) {
    std::printf("code initialisation failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Register();
  RegisterReceiverBenchmarks();
  BothClocks clocks;
  const vela::testing::RatioRecorder& recorder = clocks.real;
  const vela::testing::RatioRecorder& cpu = clocks.cpu;
  benchmark::RunSpecifiedBenchmarks(&clocks);
  benchmark::Shutdown();
  std::printf("kernels: %s\n", ActiveKernels().name);
  int status = 0;
  // Time over time: at or under 1 means at least the other's throughput.
  for (Shape s : kEncodeShapes) {
    const std::string label = "Cauchy encode " + std::to_string(s.k) + "+" + std::to_string(s.m) + ", ours over libcm256cc";
    status |= cpu.CheckRatio(Name("CauchyEncode", "ours", s), Name("CauchyEncode", "cm256", s), label.c_str(), 1.0);
    cpu.CheckRatio(Name("CauchyEncode", "portable", s), Name("CauchyEncode", "cm256", s),
                        (label + ", portable kernels (reported)").c_str(), 1e9);
  }
  status |= cpu.CheckRatio(Name("CauchyDecode", "ours", kDecodeShape), Name("CauchyDecode", "cm256", kDecodeShape),
                                "Cauchy decode 16+4 of 4 losses, ours over libcm256cc", 1.0);
  cpu.CheckRatio(Name("CauchyDecode", "portable", kDecodeShape), Name("CauchyDecode", "cm256", kDecodeShape),
                      "Cauchy decode 16+4 of 4 losses, portable kernels over libcm256cc (reported)", 1e9);
  for (Shape s : kVandermondeShapes) {
    const std::string label =
        "Vandermonde encode " + std::to_string(s.k) + "+" + std::to_string(s.m) + ", ours over zfec, per group";
    status |= recorder.CheckRatio(Name("VandermondeEncode", "ours", s), Name("VandermondeEncode", "zfec", s),
                                  label.c_str(), 1.0);
  }
  status |= recorder.CheckRatio("ReceiverPerPacket_ours", "ReceiverPerPacket_release",
                                "RsFEC receiver per packet over the release's FlexfecReceiver, same media sequence", 2.0);
  status |= recorder.CheckRatio("ReceiverPerPacket_rsflexfec", "ReceiverPerPacket_release",
                                "RS FlexFEC receiver per packet over the release's FlexfecReceiver, same media sequence",
                                2.0);
  // Every reference is code the sanitizer does not instrument (libcm256cc,
  // zfec's process, the archive's FlexfecReceiver) while ours is: under
  // AddressSanitizer the Cauchy rows read 3.4-4.8 against 1.
  if (!vela::testing::JudgesPlainLimit("each limit against a reference",
                                       "our code is instrumented, libcm256cc, zfec and the archive are not")) {
    return 0;
  }
  return status;
}
