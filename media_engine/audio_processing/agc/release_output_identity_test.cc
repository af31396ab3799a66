// The release's module gives the same bytes linked to the derived archive
// as linked to the installed one: the patched gain-control members change
// nothing while nothing calls what they add.
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vela::media::apm {
namespace {

// Runs a writer; returns its exit status, its output and the module's log
// lines in `text`.
int RunWriter(const std::string& program, const std::string& out, std::string& text) {
  const std::string command = program + " " + VELA_AEC4_SIGNALS_DIR + " " + out + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[256];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ReleaseOutputIdentityTest, DerivedArchiveWritesTheInstalledArchivesBytes) {
  const std::string dir = ::testing::TempDir();
  const std::string installed_out = dir + "/release_output_installed.bin";
  const std::string derived_out = dir + "/release_output_derived.bin";
  std::string installed_text, derived_text;
  ASSERT_EQ(RunWriter(VELA_RELEASE_OUTPUT_INSTALLED, installed_out, installed_text), 0) << installed_text;
  ASSERT_EQ(RunWriter(VELA_RELEASE_OUTPUT_DERIVED, derived_out, derived_text), 0) << derived_text;
  // The second really runs the patched members; the first has none of them.
  EXPECT_NE(derived_text.find("derived archive: patched gain control"), std::string::npos) << derived_text;
  EXPECT_EQ(installed_text.find("derived archive"), std::string::npos) << installed_text;

  const std::vector<char> installed = ReadFile(installed_out);
  const std::vector<char> derived = ReadFile(derived_out);
  // Three settings of 2000 frames: the level (int32) and 480 samples each.
  constexpr size_t kRecord = 4 + 480 * 2;
  constexpr size_t kFrames = 2000;
  ASSERT_EQ(installed.size(), 3 * kFrames * kRecord);
  ASSERT_EQ(derived.size(), installed.size());
  for (size_t i = 0; i < installed.size(); ++i) {
    if (installed[i] != derived[i]) {
      FAIL() << "first difference in setting " << i / (kFrames * kRecord) << ", frame "
             << i % (kFrames * kRecord) / kRecord << ", byte " << i % kRecord;
    }
  }

  // The signal kept the gain controls at work: the two analog settings
  // moved the level, every setting wrote sound.
  for (size_t setting = 0; setting < 3; ++setting) {
    SCOPED_TRACE(setting);
    std::set<int32_t> levels;
    double energy = 0;
    for (size_t f = 0; f < kFrames; ++f) {
      const char* record = installed.data() + (setting * kFrames + f) * kRecord;
      int32_t level;
      std::memcpy(&level, record, sizeof(level));
      levels.insert(level);
      for (size_t i = 0; i < 480; ++i) {
        int16_t sample;
        std::memcpy(&sample, record + 4 + 2 * i, sizeof(sample));
        energy += static_cast<double>(sample) * sample;
      }
    }
    if (setting < 2) {
      EXPECT_GT(levels.size(), 3u);
    }
    EXPECT_GT(energy / (kFrames * 480), 100.0 * 100.0);
  }
}

}  // namespace
}  // namespace vela::media::apm
