// Test support of the video dump's call tests: what a dump directory holds
// and a dumped file's bytes. Header-only.
#pragma once

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vela::media::dump_test {

// The names in `dir`, hidden ones aside, in the directory's order.
inline std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// The whole file at `path`; empty when it cannot be read.
inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vela::media::dump_test
