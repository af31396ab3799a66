// Shared pieces of the log manager's tests: a temporary log root, a
// recording listener, file helpers and the manager's reset between cases.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/runtime/log_sinks.h"
#include "src/logging/log_line_relay.h"
#include "src/logging/log_manager.h"
#include "src/logging/log_tree_test_util.h"
#include "src/logging/log_upload_queue.h"
#include "testing/common/wait_until.h"

namespace vela::rtc::log_testing {

using vela::testing::ReadFile;
using vela::testing::ScratchDir;

class RecordingListener : public LogRecordListener {
 public:
  void AddLogRecord(const std::map<std::string, std::string>& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  std::vector<std::map<std::string, std::string>> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::map<std::string, std::string>> records_;
};

// The text of every regular file below `dir`, this process's buffered log
// lines written out first.
inline std::string ReadTree(const std::string& dir) {
  zuv::base::Logging::FlushFileSinks();
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file())
      all += ReadFile(it->path().string());
  }
  return all;
}

// Names of the "velartc_" directories directly below `root`, sorted.
inline std::vector<std::string> SessionFolders(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name.rfind("velartc_", 0) == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

inline int Mode(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Every case starts from the manager's initial values and an empty buffer.
class LogManagerCase : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTesting();
    ClearLogBufferForTesting();
  }
  void TearDown() override {
    CancelLogUploads(true);
    ResetLogManagerForTesting();
    ClearLogBufferForTesting();
    SetLogManagerClockForTesting(nullptr);
    SetLogCleanupStarterForTesting(nullptr);
    WaitForLogCleanupIdle();
  }
  std::string Folder() { return CurrentLogFolder(); }

  ScratchDir root_;
};

}  // namespace vela::rtc::log_testing
