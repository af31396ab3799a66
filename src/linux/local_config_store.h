// LocalConfigStore: small texts kept across runs, one file per key beside the
// running executable ("<executable dir>/<key>.json"). The store has no state
// of its own; every owner makes its own instance.
#pragma once

#include <string>

namespace vela::rtc {

class LocalConfigStore {
 public:
  // Files beside the running executable.
  LocalConfigStore() = default;
  // Files in `directory` instead (tests, tools). An empty text means the
  // executable's directory.
  explicit LocalConfigStore(std::string directory) : directory_(std::move(directory)) {}
  virtual ~LocalConfigStore() = default;

  // Replaces the file of `key` with `text`, byte for byte. False (and an
  // error line) when the file cannot be opened or not every byte was written.
  bool Save(const std::string& key, const std::string& text) const;
  // The whole file of `key`; empty (and an error line) when it cannot be
  // opened.
  std::string Load(const std::string& key) const;

  // Path of the file of `key`.
  std::string PathOf(const std::string& key) const;

  // Directory of "/proc/self/exe" (without the final slash), or "." when the
  // link cannot be read (so paths become "./<key>.json").
  static std::string ExecutableDirectory();

 private:
  std::string directory_;
};

}  // namespace vela::rtc
