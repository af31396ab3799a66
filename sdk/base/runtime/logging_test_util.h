// Helpers of the SDK logging tests: a temporary directory removed at the end,
// reading the files a rotating stream wrote, and capturing standard error.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media_engine/rtc_base/stderr_capture_test_util.h"

namespace zuv::base::test {

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/vela_log_test_XXXXXX";
    const char* made = mkdtemp(templ);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Names (without directory) of the files in |dir| that begin with |prefix|, sorted.
inline std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Everything in the files of |dir| beginning with |prefix|.
inline std::string ReadAllWithPrefix(const std::string& dir, const std::string& prefix) {
  std::string all;
  for (const std::string& name : FilesWithPrefix(dir, prefix)) all += ReadFile(dir + "/" + name);
  return all;
}

using vela::test::CountOf;
using vela::test::StderrCapture;

}  // namespace zuv::base::test
