// Test support: temporary folders, the dump files in them and numpy's
// reading of a WAV file (testdata/wav_info.py, through /usr/bin/python3;
// the including test defines VELA_APM_STAGES_TESTDATA).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vela::media::apm::test {

// Owns one uniquely named directory for its lifetime and deletes it with its contents at the end.
// A copy would hold the same path, and the first one destroyed would remove the directory for
// both.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/apm_dump_XXXXXX";
    // mkdtemp replaces the X's inside `pattern`, so the array then holds the real name. On failure
    // the path stays empty.
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports filesystem failures without throwing out of the destructor.
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// The files in `dir` whose names end in `suffix`.
inline std::vector<std::string> Files(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  // With `ec`, a directory that can't be opened yields an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // The length test comes first because the unsigned subtraction would wrap for a name shorter
    // than the suffix.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(e.path().string());
    }
  }
  // Directory iteration order is unspecified; sorting lets callers index the result.
  std::sort(out.begin(), out.end());
  return out;
}

// numpy's reading of a WAV file (testdata/wav_info.py).
struct WavInfo {
  bool ok = false;
  uint64_t riff_size = 0, rate = 0, channels = 0, bits = 0, data_bytes = 0, frames = 0;
  std::vector<int64_t> sums, magnitudes;
};

inline WavInfo ReadWav(const std::string& path) {
  WavInfo info;
  const std::string command = "/usr/bin/python3 " VELA_APM_STAGES_TESTDATA "/wav_info.py " + path;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return info;
  std::string text;
  char chunk[4096];
  // Reading to end of file before pclose keeps the script from blocking on a full pipe.
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), p)) > 0;) text.append(chunk, n);
  const int status = pclose(p);
  std::istringstream in(text);
  in >> info.riff_size >> info.rate >> info.channels >> info.bits >> info.data_bytes >> info.frames;
  // Empty output leaves channels at 0, so the loop is skipped and `ok` becomes false below.
  for (uint64_t ch = 0; ch < info.channels; ++ch) {
    int64_t s = 0, m = 0;
    in >> s >> m;
    info.sums.push_back(s);
    info.magnitudes.push_back(m);
  }
  info.ok = status == 0 && static_cast<bool>(in);
  return info;
}

// Returns the raw bytes, or an empty vector when the file can't be opened.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vela::media::apm::test
