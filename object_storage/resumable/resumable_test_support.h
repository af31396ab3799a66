// Shared by the resumable transfers' store tests: the loopback store started
// once per suite, a client on it over HTTP, a directory per test with a
// checkpoint directory inside, and counts of what the store received.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "object_storage/model/model_error.h"
#include "object_storage/resumable/checkpoint_file.h"
#include "object_storage/resumable/resumable_downloader.h"
#include "object_storage/sdk.h"
#include "object_storage/utils.h"
#include "object_storage/yorb_client.h"
#include "object_storage/store_test_support.h"
#include "testing/object_store/object_store_fixture.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace NimbusCloud::YORB::resumable_testing {

namespace fs = std::filesystem;
using vela::testing::ObjectStoreFault;
using vela::testing::ObjectStoreMatch;
using vela::testing::ObjectStoreRequest;
using vela::testing::ObjectStoreServer;

inline ObjectStoreMatch Match(const std::string& method, const std::string& key, const std::string& op = "",
                              int part = 0) {
  ObjectStoreMatch m;
  m.method = method;
  m.key = key;
  m.op = op;
  m.part = part;
  return m;
}

inline constexpr uint64_t kPart = 102400;

inline std::string RandomData(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios_base::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios_base::binary | std::ios_base::trunc) << text;
}

inline std::mutex g_log_mutex;
inline std::string g_log;
inline void CollectLog(LogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log += line;
}

// The first `passes` matching requests go through; every later one is
// refused with 403.
inline std::vector<ObjectStoreFault> PassThenRefuse(int passes) {
  ObjectStoreFault pass;
  pass.times = passes;
  ObjectStoreFault refuse;
  refuse.times = -1;
  refuse.status = 403;
  return {pass, refuse};
}

struct Progress {
  std::mutex mutex;
  uint64_t sum = 0;
  int64_t last = 0;
  int64_t total = 0;
  bool rising = true;
  bool within = true;
  std::function<void(int64_t)> hook;
};

inline void OnProgress(size_t increment, int64_t transferred, int64_t total, void* user) {
  auto* p = static_cast<Progress*>(user);
  std::function<void(int64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->sum += increment;
    p->rising = p->rising && transferred >= p->last;
    p->within = p->within && transferred <= total;
    p->last = transferred;
    p->total = total;
    hook = p->hook;
  }
  if (hook) hook(transferred);
}

// Disables a client's requests from the progress hook once `bytes` have
// moved, noting the moment.
struct DisableAfter {
  void Arm(Progress& progress, YorbClient& client, int64_t bytes) {
    progress.hook = [this, &client, bytes](int64_t transferred) {
      if (transferred >= bytes && !disabled.exchange(true)) {
        at = std::chrono::steady_clock::now();
        client.DisableRequest();
      }
    };
  }
  int64_t MsSinceDisabled() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
  }

  std::atomic<bool> disabled{false};
  std::chrono::steady_clock::time_point at;
};

class ResumableStoreTest : public StoreSuiteTest {
 protected:

  void SetUp() override {
    StoreSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = pki_->dir() + "/r-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/cp");
    SetSdkLogLevel(LogWarn);
    SetSdkLogCallback(&CollectLog);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ + "/cp", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
    SetSdkLogLevel(LogOff);
  }

  std::unique_ptr<YorbClient> Client() {
    const auto& c = store_->long_term();
    ClientConfiguration config;
    // The core's three retries as in production, with waits of 10, 20 and
    // 40 ms instead of 300, 600 and 1200.
    config.retryStrategy = std::make_shared<DefaultRetryStrategy>(3, 10);
    return std::make_unique<YorbClient>(store_->http_endpoint(), c.id, c.secret, config);
  }
  std::string cp() const { return dir_ + "/cp"; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> CheckpointFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cp())) out.push_back(e.path().string());
    return out;
  }
  // A checkpoint directory in which no record can be made: this test's own,
  // made read-only, or for root (whom modes do not stop) /proc.
  std::string RefusingCheckpointDir() {
    if (::geteuid() == 0) return "/proc";
    fs::permissions(cp(), fs::perms::owner_read | fs::perms::owner_exec);
    return cp();
  }
  static size_t RecordWriteWarnings() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    size_t warnings = 0;
    for (size_t at = g_log.find("cannot be written"); at != std::string::npos;
         at = g_log.find("cannot be written", at + 1))
      ++warnings;
    return warnings;
  }
  static void ClearLog() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  // The part GETs the store answered since the last ClearRequests.
  std::vector<ObjectStoreRequest> PartGets() {
    std::vector<ObjectStoreRequest> out;
    for (auto& r : store_->Requests())
      if (r.op == "get" && r.HasHeader("Range")) out.push_back(r);
    return out;
  }
  int PlainGets() {
    int n = 0;
    for (auto& r : store_->Requests()) n += r.op == "get" && !r.HasHeader("Range");
    return n;
  }

  DownloadObjectRequest Download(const std::string& key, const std::string& file, int threads = 3,
                                 bool checkpoint = true) {
    return DownloadObjectRequest(kBucket, key, file, checkpoint ? cp() : std::string(), kPart, threads);
  }

  // A download of `key` (10 parts) into `file` that stops after `parts` parts
  // with a refused part: its checkpoint lists exactly those parts.
  void Interrupt(const std::string& key, const std::string& file, int parts) {
    store_->ClearFaults();
    ASSERT_TRUE(store_->AddFault(Match("GET", key), PassThenRefuse(parts)));
    const auto outcome = Client()->ResumableDownloadObject(Download(key, file, 1));
    ASSERT_FALSE(outcome.isSuccess());
    ASSERT_EQ(outcome.error().Code(), "AccessDenied");
    store_->ClearFaults();
    store_->ClearRequests();
    ASSERT_EQ(CheckpointFiles().size(), 1u);
    DownloadRecord record;
    ASSERT_EQ(ParseDownloadRecord(FileText(CheckpointFiles()[0]), &record), 0);
    ASSERT_EQ(record.parts.size(), static_cast<size_t>(parts));
  }

  std::string dir_;
};

}  // namespace NimbusCloud::YORB::resumable_testing
