#include "src/linux/local_config_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media_engine/rtc_base/log.h"

namespace vela::rtc {
namespace {

class LocalConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vela-store-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LocalConfigStoreTest, SaveThenLoadGivesTheSameBytes) {
  LocalConfigStore store(dir_);
  const std::string texts[] = {"{\"a\":1}", "not json at all\n", std::string("bin\0ary\xff", 8), "",
                               std::string(10000, 'x')};
  for (const std::string& text : texts) {
    ASSERT_TRUE(store.Save("key", text));
    EXPECT_EQ(store.Load("key"), text);
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/key.json"), text.size());
  }
}

TEST_F(LocalConfigStoreTest, MissingFileLoadsEmptyAndLogs) {
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kError);
  LocalConfigStore store(dir_);
  EXPECT_EQ(store.Load("never"), "");
  EXPECT_TRUE(sink.Contains("fopen failed, file_path:" + dir_ + "/never.json"));
}

TEST_F(LocalConfigStoreTest, UnwritableDirectoryFailsToSave) {
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kError);
  LocalConfigStore store(dir_ + "/missing-dir");
  EXPECT_FALSE(store.Save("k", "v"));
  EXPECT_TRUE(sink.Contains("fopen failed, file_path:" + dir_ + "/missing-dir/k.json"));
}

TEST_F(LocalConfigStoreTest, ShortWriteIsReported) {
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kError);
  std::filesystem::create_symlink("/dev/full", dir_ + "/full.json");
  EXPECT_FALSE(LocalConfigStore(dir_).Save("full", std::string(100000, 'y')));
  EXPECT_TRUE(sink.Contains("Write failed"));
}

TEST_F(LocalConfigStoreTest, DefaultPathIsBesideTheExecutable) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string dir = exe.substr(0, exe.rfind('/'));
  EXPECT_EQ(LocalConfigStore::ExecutableDirectory(), dir);
  EXPECT_EQ(LocalConfigStore().PathOf("rtc_config"), dir + "/rtc_config.json");
}

}  // namespace
}  // namespace vela::rtc
