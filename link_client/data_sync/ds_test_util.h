// Test helpers of the data-sync client: a log capture that installs itself
// as the data-sync sink for the life of a test, and protoc's raw decoder.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "link_client/data_sync/ds_logger.h"

namespace velaRtc_ds::testing {

struct LogLine {
  std::string tag;
  int level = 0;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(int level = 4) : savedLevel_(dsLogLevel()) {
    dsSetLogLevel(level);
    dsSetLogCallback([this](const char* tag, int lvl, const char* text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({tag, lvl, text});
    });
  }
  ~LogCapture() {
    dsSetLogCallback({});
    dsSetLogLevel(savedLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Lines whose text contains `part` (at `level` when it is not 0).
  int count(const std::string& part, int level = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& l) {
      return l.text.find(part) != std::string::npos && (level == 0 || l.level == level);
    }));
  }
  bool has(const std::string& part, int level = 0) const { return count(part, level) > 0; }
  // The text of the first line containing `part`, or empty.
  std::string find(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.text.find(part) != std::string::npos) return l.text;
    return {};
  }

 private:
  const int savedLevel_;
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Whether protoc can be run.
inline bool HaveProtoc() { return system("protoc --version > /dev/null 2>&1") == 0; }

// protoc --decode_raw over the bytes (it knows nothing of our schema);
// empty when protoc cannot be run.
inline std::string DecodeRaw(const std::string& bytes) {
  char path[] = "/tmp/ds_wire_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    unlink(path);
    return {};
  }
  close(fd);
  const std::string cmd = std::string("protoc --decode_raw < ") + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

}  // namespace velaRtc_ds::testing
