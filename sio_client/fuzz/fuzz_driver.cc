// Bounded random-input driver for the fuzz target where libFuzzer is not
// available: mutates the seed inputs with a fixed seed for a fixed count.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR RUNS\n", argv[0]);
    return 2;
  }
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An empty list has to stop here, because the loop takes rng() % seeds.size(), a division by
  // zero with no seeds.
  if (seeds.empty()) return 2;
  const long runs = std::atol(argv[2]);
  std::mt19937 rng(12345);
  const char interesting[] = "0123456789-,/[]{}\":_placeholdernum\x04\xff";
  for (long i = 0; i < runs; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    // Gives 1 to 8 edits, as rng() % 8 is 0 to 7.
    int edits = 1 + rng() % 8;
    for (int e = 0; e < edits; ++e) {
      // The position may equal s.size(), so the insert cases can append; the overwrite and erase
      // cases check for that value, because no byte stands there.
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
          break;
        case 1:
          // The modulus leaves out the array's terminating NUL, so a zero byte never comes from
          // this case.
          s.insert(s.begin() + pos, interesting[rng() % (sizeof(interesting) - 1)]);
          break;
        case 2:
          if (pos < s.size()) s.erase(pos, 1 + rng() % 4);
          break;
        default:
          // Splices in at most the first 16 bytes of a random seed, which can be the same seed s
          // started from.
          s.insert(pos, seeds[rng() % seeds.size()].substr(0, 16));
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::printf("%ld inputs run\n", runs);
  return 0;
}
