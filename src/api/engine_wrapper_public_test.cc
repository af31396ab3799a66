// The engine's static entry points as an application sees them: the public
// headers and the shared library's exported symbols only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vela/rtc_engine.h"

namespace {

using vela::rtc::RtcEngine;

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class LogSettingsTest : public ::testing::Test {
 protected:
  // The log settings are static and outlive a test, so the level is set both here and in TearDown.
  // LevelSixSwitchesLoggingOffAndForgetsTheFolder, for one, ends at the warning level.
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/vela-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    RtcEngine::SetLogLevel(vela::rtc::RtcEngineLogLevelInfo);
  }
  void TearDown() override {
    RtcEngine::SetLogLevel(vela::rtc::RtcEngineLogLevelInfo);
    std::string command = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  std::string root_;
};

// The session folder the log manager made below `directory`: its path as
// GetLogDirPath answers it ("" when none).
std::string SessionFolder() {
  char buffer[512] = {0};
  return RtcEngine::GetLogDirPath(buffer, sizeof(buffer)) == 1 ? std::string(buffer) : std::string();
}

bool IsSessionFolderOf(const std::string& folder, const std::string& directory) {
  const std::string prefix = directory + "/velartc_";
  // The name must be the prefix plus exactly 20 characters without a slash. For "/tmp/x/logs" the
  // prefix has 20 characters, so a matching folder path has 40.
  return folder.compare(0, prefix.size(), prefix) == 0 && folder.size() == prefix.size() + 20 &&
         folder.find('/', prefix.size()) == std::string::npos;
}

TEST_F(LogSettingsTest, DirectoryWithMissingParentsGetsASessionFolderThatIsReadBack) {
  std::string directory = root_ + "/a/b/logs";
  ASSERT_EQ(RtcEngine::SetLogDirPath(directory.c_str()), 0);
  EXPECT_TRUE(IsDirectory(directory));
  char buffer[256];
  // With the buffer full of 'x', the text read back ends where the call wrote its terminator and
  // not at a zero that was there before.
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(RtcEngine::GetLogDirPath(buffer, sizeof(buffer)), 1);
  const std::string folder(buffer);
  EXPECT_TRUE(IsSessionFolderOf(folder, directory)) << folder;
  EXPECT_TRUE(IsDirectory(folder));
  struct stat info;
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner has full access, group
  // and others have none.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(buffer[folder.size()], '\0');
}

TEST_F(LogSettingsTest, ABufferWithoutRoomForTheTerminatorGetsAnEmptyText) {
  std::string directory = root_ + "/exact";
  ASSERT_EQ(RtcEngine::SetLogDirPath(directory.c_str()), 0);
  const std::string folder = SessionFolder();
  ASSERT_TRUE(IsSessionFolderOf(folder, directory)) << folder;
  // Room for the characters but not for the terminator. The call must answer 0 and clear the first
  // byte rather than return a shortened path; one byte more, as in longer, is enough.
  std::string buffer(folder.size(), 'x');
  EXPECT_EQ(RtcEngine::GetLogDirPath(buffer.data(), static_cast<int>(buffer.size())), 0);
  EXPECT_EQ(buffer[0], '\0');
  std::string longer(folder.size() + 1, 'x');
  EXPECT_EQ(RtcEngine::GetLogDirPath(longer.data(), static_cast<int>(longer.size())), 1);
  // Goes through c_str() because longer counts the terminator in its own size and would not
  // compare equal to folder.
  EXPECT_EQ(std::string(longer.c_str()), folder);
}

TEST_F(LogSettingsTest, UnusablePathsAreRefusedAndKeepTheFolder) {
  std::string directory = root_ + "/kept";
  ASSERT_EQ(RtcEngine::SetLogDirPath(directory.c_str()), 0);
  const std::string folder = SessionFolder();
  ASSERT_TRUE(IsSessionFolderOf(folder, directory)) << folder;
  std::string file = root_ + "/plain-file";
  // A regular file cannot be a log directory or the parent of one, which gives two paths that fail
  // even for a privileged user.
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(RtcEngine::SetLogDirPath(nullptr), 16974086);
  EXPECT_EQ(RtcEngine::SetLogDirPath(""), 16974086);
  EXPECT_EQ(RtcEngine::SetLogDirPath((file + "/below").c_str()), 16974086);
  EXPECT_EQ(RtcEngine::SetLogDirPath(file.c_str()), 16974086);
  EXPECT_EQ(SessionFolder(), folder);
}

TEST_F(LogSettingsTest, LevelSixSwitchesLoggingOffAndForgetsTheFolder) {
  ASSERT_EQ(RtcEngine::SetLogDirPath((root_ + "/on").c_str()), 0);
  RtcEngine::SetLogLevel(vela::rtc::RtcEngineLogLevelNone);
  // Starts with text, so a call that returned 0 without touching the buffer would be noticed.
  char buffer[256] = "unchanged";
  EXPECT_EQ(RtcEngine::GetLogDirPath(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(buffer[0], '\0');
  // Switched-off logging answers -1, unlike the code for an unusable path, and must return before
  // it creates the directory.
  EXPECT_EQ(RtcEngine::SetLogDirPath((root_ + "/off").c_str()), -1);
  EXPECT_FALSE(IsDirectory(root_ + "/off"));
  RtcEngine::SetLogLevel(vela::rtc::RtcEngineLogLevelWarning);
  EXPECT_EQ(RtcEngine::SetLogDirPath((root_ + "/again").c_str()), 0);
  EXPECT_TRUE(IsSessionFolderOf(SessionFolder(), root_ + "/again")) << SessionFolder();
}

TEST(EngineEntryPointsTest, DestroyOfNullDoesNothing) {
  RtcEngine::Destroy(nullptr);
  EXPECT_STREQ(RtcEngine::GetSDKBuild(), "3.9.0.5876ab8b");
}

}  // namespace
