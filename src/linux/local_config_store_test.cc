/*
 * Checks the store against real files: each fixture test gets a fresh temporary directory, which
 * is removed afterwards. The tests save and load through the public methods, then look at the
 * bytes, modes and number of files left on disk. Failures are provoked with a missing directory
 * and a file size limit, and the log lines are caught by a sink. Environment variables and process
 * limits are shared by the whole process, so the tests that change them put the old values back.
 */
#include "src/linux/local_config_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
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
    // mkdtemp replaces the X characters in the array itself, so pattern must be writable and holds
    // the real name afterwards.
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // A null value unsets the variable. The name is kept as a pointer, so it must outlive the
  // object, as a literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // tells a variable that was unset from one that was empty, so the destructor restores either
    // state.
    if (had_)
      old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST_F(LocalConfigStoreTest, SaveThenLoadGivesTheSameBytes) {
  LocalConfigStore store(dir_);
  // The third text holds a zero byte and a byte that is not valid UTF-8, so a C string copy would
  // cut it at 3 of 8 bytes. The last one needs three reads of Load's 4096-byte block: 4096, 4096
  // and 1808.
  const std::string texts[] = {"{\"a\":1}", "not json at all\n", std::string("bin\0ary\xff", 8), "",
                               std::string(10000, 'x')};
  for (const std::string& text : texts) {
    ASSERT_TRUE(store.Save("key", text));
    EXPECT_EQ(store.Load("key"), text);
    // The same key is used for every text, so a shorter one after a longer one also shows that
    // nothing of the old file is left.
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/key.json"), text.size());
  }
  // Only the target file remains: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(LocalConfigStoreTest, FileIsPrivateToTheUser) {
  // This mask would let an ordinarily created file be read by others (0644), so the 0600 below
  // must come from the store.
  umask(022);
  ASSERT_TRUE(LocalConfigStore(dir_).Save("rtc_config", "{}"));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/rtc_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocalConfigStoreTest, SecretsAreNotStored) {
  // The two user names differ by their siblings: the one beside "credential" is removed, while
  // "userName" at the top level stays, since no member there is named exactly credential, password
  // or passwd.
  const std::string server = R"({
    "iceServers": [{"urls": ["turn:127.0.0.1:3478"], "username": "turn-user", "credential": "turn-pass"}],
    "linkConfig": {"privateKey": "PRIVATE-KEY-TEXT", "host": "127.0.0.1"},
    "token": "TOKEN-TEXT", "mvxToken": "MVX-TOKEN", "accessKeySecret": "AKS", "accessKeyId": "AKI",
    "statsConfig": {"level": 3}, "userName": "kept-display-name"})";
  LocalConfigStore store(dir_);
  ASSERT_TRUE(store.Save("rtc_config", server));
  std::string stored = store.Load("rtc_config");
  for (const char* secret : {"turn-user", "turn-pass", "PRIVATE-KEY-TEXT", "TOKEN-TEXT", "MVX-TOKEN", "AKS", "AKI"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(stored, root));
  EXPECT_EQ(root["statsConfig"]["level"].asInt(), 3);
  EXPECT_EQ(root["iceServers"][0]["urls"][0].asString(), "turn:127.0.0.1:3478");
  EXPECT_EQ(root["linkConfig"]["host"].asString(), "127.0.0.1");
  EXPECT_EQ(root["userName"].asString(), "kept-display-name");
}

TEST(LocalConfigSecretsTest, MaskForLog) {
  std::string masked = MaskSecretsForLog(R"({"a":{"securityToken":"S3CR3T","n":1},"password":"pw"})");
  EXPECT_EQ(masked.find("S3CR3T"), std::string::npos);
  EXPECT_EQ(masked.find("\"pw\""), std::string::npos);
  EXPECT_NE(masked.find("******"), std::string::npos);
  // Without a secret the text must come back unchanged, not written anew with tabs.
  EXPECT_EQ(MaskSecretsForLog(R"({"a":1})"), R"({"a":1})");
  // This text does not parse, so the result gives only its size: "<text of 18 bytes, not JSON>".
  EXPECT_EQ(MaskSecretsForLog("token=abc not json").find("abc"), std::string::npos);
  EXPECT_EQ(MaskSecretsForLog(""), "");
}

TEST_F(LocalConfigStoreTest, MissingFileLoadsEmptyAndLogs) {
  base::CapturingLogSink sink;
  // Declared after the sink and so destroyed before it; the sink is still alive when the scope
  // ends.
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kWarning);
  LocalConfigStore store(dir_);
  EXPECT_EQ(store.Load("never"), "");
  EXPECT_TRUE(sink.Contains("fopen failed, file_path:" + dir_ + "/never.json"));
}

TEST_F(LocalConfigStoreTest, UnwritableDirectoryFailsToSave) {
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kError);
  // A directory passed to the constructor is not created by Save, so making the temporary file
  // fails.
  LocalConfigStore store(dir_ + "/missing-dir");
  EXPECT_FALSE(store.Save("k", "v"));
  EXPECT_TRUE(sink.Contains("fopen failed, file_path:" + dir_ + "/missing-dir/k.json"));
}

TEST_F(LocalConfigStoreTest, FailedWriteKeepsTheOldFile) {
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kError);
  LocalConfigStore store(dir_);
  ASSERT_TRUE(store.Save("cfg", "{\"old\":true}"));
  // A file size limit makes the large write fail part way.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 100000-byte
  // text no longer fits, while the old file is far below the limit.
  limit.rlim_cur = 4096;
  // By default SIGXFSZ ends the process; with the signal ignored, write returns an error that Save
  // can handle.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  bool saved = store.Save("cfg", std::string(100000, 'y'));
  // Limit and handler are restored before the checks, so a failing check cannot leave them changed
  // and later file writes are not cut.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved);
  EXPECT_TRUE(sink.Contains("Write failed"));
  EXPECT_EQ(store.Load("cfg"), "{\"old\":true}");
  // One entry means that the partly written temporary file was removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(LocalConfigStoreTest, DefaultPathIsInTheUserStateDirectory) {
  std::string app = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(LocalConfigStore::ApplicationName(), app);
  {
    // Set before the store is used, since the path is read from the environment at each call. The
    // block's end restores the variable for the next case.
    ScopedEnv xdg("XDG_STATE_HOME", dir_.c_str());
    EXPECT_EQ(LocalConfigStore().PathOf("rtc_config"), dir_ + "/velartc/" + app + "/rtc_config.json");
    // The first save creates the directory, private to the user.
    ASSERT_TRUE(LocalConfigStore().Save("rtc_config", "{\"a\":1}"));
    EXPECT_EQ(LocalConfigStore().Load("rtc_config"), "{\"a\":1}");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/velartc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    // A relative XDG_STATE_HOME is ignored; HOME is used.
    ScopedEnv xdg("XDG_STATE_HOME", "relative/dir");
    // HOME points into the test directory, so the fallback path is predictable and does not depend
    // on the real user.
    ScopedEnv home("HOME", dir_.c_str());
    EXPECT_EQ(LocalConfigStore().PathOf("k"), dir_ + "/.local/state/velartc/" + app + "/k.json");
  }
}

TEST(LocalConfigStoreNameTest, LinkReadResults) {
  // The path has 15 characters and the array adds the terminator, so 15 is the longest length
  // accepted for a capacity of 16.
  char buffer[16] = "/opt/app/bin/rt";
  struct Case {
    ssize_t length;
    size_t capacity;
    const char* name;
  } cases[] = {
      {-1, 16, "default"},   // read failed
      {0, 16, "default"},    // nothing read
      {16, 16, "default"},   // filled the buffer: the path may be cut
      {15, 16, "rt"},
      {12, 16, "bin"},       // "/opt/app/bin"
  };
  for (const Case& c : cases)
    EXPECT_EQ(LocalConfigStore::ApplicationNameFromLink(buffer, c.length, c.capacity), c.name) << c.length;
  const char deleted[] = "/usr/bin/tool (deleted)";
  // The terminator is left out of the length, as a link read does not count one. "tool (deleted)"
  // loses its 10-character suffix and "tool" remains.
  EXPECT_EQ(LocalConfigStore::ApplicationNameFromLink(deleted, sizeof(deleted) - 1, 4096), "tool");
}

}  // namespace
}  // namespace vela::rtc
