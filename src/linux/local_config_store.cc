#include "src/linux/local_config_store.h"

#include <stdio.h>
#include <unistd.h>

#include "media_engine/rtc_base/log.h"

namespace vela::rtc {

std::string LocalConfigStore::ExecutableDirectory() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  // A link that fills the whole buffer may have been cut short.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof(buffer)))
    return ".";
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash != std::string::npos)
    path.resize(slash);
  return path;
}

std::string LocalConfigStore::PathOf(const std::string& key) const {
  const std::string& dir = directory_.empty() ? ExecutableDirectory() : directory_;
  return dir + "/" + key + ".json";
}

bool LocalConfigStore::Save(const std::string& key, const std::string& text) const {
  std::string path = PathOf(key);
  FILE* file = fopen(path.c_str(), "w");
  if (!file) {
    VELA_LOG(ERROR) << "fopen failed, file_path:" << path;
    return false;
  }
  size_t written = text.empty() ? 0 : fwrite(text.data(), 1, text.size(), file);
  bool ok = written == text.size();
  // A short write may also show only when the buffer is flushed.
  if (fclose(file) != 0)
    ok = false;
  if (!ok)
    VELA_LOG(ERROR) << "Write failed";
  return ok;
}

std::string LocalConfigStore::Load(const std::string& key) const {
  std::string path = PathOf(key);
  FILE* file = fopen(path.c_str(), "r");
  if (!file) {
    VELA_LOG(ERROR) << "fopen failed, file_path:" << path;
    return std::string();
  }
  std::string text;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), file)) > 0)
    text.append(block, n);
  fclose(file);
  return text;
}

}  // namespace vela::rtc
