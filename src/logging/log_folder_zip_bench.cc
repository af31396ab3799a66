// Zipping a session folder of 50 MiB of log text: CompressImpl against
// Info-ZIP's `zip -r -6` on the same folder in the same run, in alternating
// rounds so that both meet the same load. Fails when CompressImpl takes more
// than 1.5 times zip's time, or its archive differs from zip's by more than
// 5 % in size.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "src/logging/log_folder_zip.h"
#include "testing/common/bench_ratio.h"

// Handed to posix_spawnp so that zip runs with this process's environment; POSIX leaves this
// declaration to the program.
extern char** environ;

namespace {

constexpr size_t kFolderBytes = 50u << 20;
constexpr int kRounds = 3;
constexpr const char* kFolderName = "velartc_2024-05-01T093005042";

// main fills in both paths before it runs the benchmarks, which read them from here.
std::string g_root;
std::string g_folder;
int g_failed = 0;
// Archive sizes left by the latest run of either side for main to compare: -1 when stat failed, 0
// when that benchmark did not run.
off_t g_ours_size = 0;
off_t g_zip_size = 0;

// Lines like the engine's: time, level, thread, source location, a message
// with ids and numbers; rotated files of about 8 MiB.
void WriteLogText(const std::string& folder) {
  static const char* kLevels[] = {"INFO", "WARNING", "ERROR", "VERBOSE"};
  static const char* kFiles[] = {"engine_impl.cc", "conference_client.cc", "peer_connection.cc", "audio_device.cc",
                                 "video_track_unit.cc", "signal_client.cc", "log_manager.cc"};
  static const char* kMessages[] = {
      "joined channel, uid:", "stats: rtt=", "send bitrate changed to ", "remote stream added, trackId:",
      "ice candidate pair selected, local port ", "keyframe requested by ssrc ", "audio level ",
      "publish state 2 -> 3, stream ", "socket.io reconnect attempt ", "jitter buffer delay ms: "};
  // The fixed seed makes repeated runs of one build zip the same text, so their times and sizes
  // stay comparable.
  std::mt19937 engine(42);
  auto random = [&] { return static_cast<unsigned>(engine()); };
  std::filesystem::create_directories(folder);
  size_t written = 0;
  // Six files reach 8 MiB and a seventh takes the remaining 2 MiB or so. The total passes 50 MiB
  // by less than one line.
  for (int file = 0; written < kFolderBytes; ++file) {
    std::ofstream out(folder + "/rtc_" + std::to_string(file) + ".log", std::ios::binary);
    std::string text;
    while (text.size() < (8u << 20) && written + text.size() < kFolderBytes) {
      char line[256];
      // A millisecond of the day: 34205042 prints as 09:30:05.042.
      unsigned ms = random() % 86400000;
      int n = snprintf(line, sizeof(line), "(%02u:%02u:%02u.%03u) [%s] [thread:%u] (%s:%u): %s%u, ctx=%08x\n",
                       ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, kLevels[random() % 4],
                       1000 + random() % 40, kFiles[random() % 7], random() % 3000, kMessages[random() % 10],
                       random() % 100000, random());
      // The longest possible line is far below 256 bytes, so n is its whole length, without the
      // terminator.
      text.append(line, static_cast<size_t>(n));
    }
    out << text;
    written += text.size();
  }
}

off_t FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

void BM_CompressImpl(benchmark::State& state) {
  const std::string archive = g_folder + ".zip";
  for (auto _ : state) {
    // An archive left from an earlier run would be newer than the logs; Compress would keep it and
    // return at once, and the time would say nothing about zipping.
    unlink(archive.c_str());
    vela::rtc::CompressImpl compress;
    compress.SetSource(g_folder, std::string(kFolderName) + ".zip");
    const auto start = std::chrono::steady_clock::now();
    const bool ok = compress.Compress();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      ++g_failed;
      state.SkipWithError("Compress failed");
    }
  }
  g_ours_size = FileSize(archive);
  unlink(archive.c_str());
}

void BM_InfoZip(benchmark::State& state) {
  const std::string archive = g_root + "/infozip.zip";
  for (auto _ : state) {
    // zip updates an archive it finds instead of starting a new one, so the old one has to go
    // first.
    unlink(archive.c_str());
    const char* argv[] = {"zip", "-r", "-6", "-q", archive.c_str(), kFolderName, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // zip's time includes starting the process and waiting for its end; CompressImpl's covers the
    // Compress call alone.
    const auto start = std::chrono::steady_clock::now();
    // zip names its entries after the arguments: run it in the root.
    std::filesystem::current_path(g_root);
    pid_t pid = 0;
    // Stays -1 when the spawn fails, which WIFEXITED does not take for a normal exit, so a missing
    // zip counts as a failed run.
    int status = -1;
    if (posix_spawnp(&pid, "zip", &actions, nullptr, const_cast<char**>(argv), environ) == 0)
      waitpid(pid, &status, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++g_failed;
      state.SkipWithError("zip failed");
    }
  }
  g_zip_size = FileSize(archive);
  unlink(archive.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // mkdtemp writes the folder's final name over the six X's, so this must be a writable array.
  char pattern[] = "/tmp/vela_zip_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  g_root = pattern;
  g_folder = g_root + "/" + kFolderName;
  WriteLogText(g_folder);
  // Rounds 0 and 2 run CompressImpl first, round 1 runs zip first. The registered names must match
  // those given to CheckRatio.
  for (int round = 0; round < kRounds; ++round) {
    auto* first = benchmark::RegisterBenchmark(round % 2 ? "BM_InfoZip" : "BM_CompressImpl",
                                               round % 2 ? BM_InfoZip : BM_CompressImpl);
    auto* second = benchmark::RegisterBenchmark(round % 2 ? "BM_CompressImpl" : "BM_InfoZip",
                                                round % 2 ? BM_CompressImpl : BM_InfoZip);
    for (auto* bench : {first, second}) bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  vela::testing::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  // BM_InfoZip made the root the working directory; step out of it before it is deleted.
  std::filesystem::current_path("/");
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);

  int status = recorder.CheckRatio("BM_CompressImpl", "BM_InfoZip", "zip of 50 MiB log text, time over zip -r -6's",
                                   1.5);
  const double size_ratio = g_zip_size > 0 ? static_cast<double>(g_ours_size) / static_cast<double>(g_zip_size) : 0;
  std::printf("archive size: %lld bytes, zip -r -6: %lld bytes, ratio %.4f (limit 1 +/- 0.05)\n",
              static_cast<long long>(g_ours_size), static_cast<long long>(g_zip_size), size_ratio);
  // 5.2 MB against 5.0 MB gives 1.04 and passes, 5.3 MB gives 1.06 and fails. Without both sizes,
  // as when a filter leaves one benchmark out, there is nothing to compare.
  if (g_ours_size > 0 && g_zip_size > 0 && std::fabs(size_ratio - 1.0) > 0.05) status |= 1;
  if (g_failed) {
    std::printf("%d runs failed\n", g_failed);
    status |= 1;
  }
  return status;
}
