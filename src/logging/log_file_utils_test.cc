#include "src/logging/log_file_utils.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "src/logging/log_tree_test_util.h"
#include "testing/common/log_lines.h"

namespace vela::rtc {
namespace {

using vela::testing::Exists;
using vela::testing::MakeSparseFile;
using vela::testing::ReadFile;
using vela::testing::ScratchDir;
using vela::testing::SetModifiedTime;
using vela::testing::WriteFile;

TEST(LogPathTest, SplitsAndJoinsPaths) {
  struct Case {
    const char* path;
    const char* split_dir;
    const char* split_name;
    const char* file_name;
    const char* parent;
  };
  const Case cases[] = {
      {"/a/b/c.jpg", "/a/b", "c.jpg", "c.jpg", "/a/b"},
      {"c.jpg", "", "c.jpg", "c.jpg", ""},
      {"a\\b", "a", "b", "b", "a"},
      {"/x/y/z.log", "/x/y", "z.log", "z.log", "/x/y"},
      {"/x/y/", "/x/y", "", "y", "/x"},
      {"/abc", "", "abc", "abc", ""},
      {"abc", "", "abc", "abc", ""},
      {"", "", "", "", ""},
      {"/", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [dir, name] = SplitPath(c.path);
    EXPECT_EQ(dir, c.split_dir);
    EXPECT_EQ(name, c.split_name);
    EXPECT_EQ(GetFileName(c.path), c.file_name);
    EXPECT_EQ(GetParentDirectory(c.path), c.parent);
  }
  EXPECT_EQ(ArchiveTempPath("/var/log/s1"), "/var/log/s1.tmp");
  EXPECT_EQ(ArchivePath("/var/log/s1", "s1.zip"), "/var/log/s1.zip");
  EXPECT_EQ(ArchivePath("/logs", "logs.zip"), "/logs.zip") << "a folder below the root";
}

TEST(LogPathTest, RelativePaths) {
  struct Case {
    const char* base;
    const char* full;
    const char* relative;
  };
  const Case cases[] = {
      {"/logs", "/logs/s1/x.log", "s1/x.log"},
      {"/logs", "/other/x", "/other/x"},
      {"/logs", "/logs", ""},
      {"", "/logs/x", "/logs/x"},
      {"/logs", "/logs\\x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetRelativePath(c.base, c.full), c.relative) << c.base << " " << c.full;
}

TEST(LogPathTest, SessionFolderNames) {
  const std::pair<std::string, bool> cases[] = {
      {"velartc_2024-05-01T093005042", true},
      {"velartc_a", true},
      {"velartc_" + std::string(40, '9'), true},
      {"velartc_" + std::string(41, '9'), false},
      {"velartc_", false},
      {"velartc", false},
      {"velartc_x.zip", false},
      {"velartc_a/../../x", false},
      {"../x", false},
      {"velartc_a b", false},
      {"velartc_a_b", false},
      {"audio_dump", false},
      {"Velartc_a", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(IsLogFolderName(name), valid) << name;
}

TEST(CreateDirectoryRecursivelyTest, MakesEveryComponentOrFails) {
  ScratchDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    int result;
    std::string made;  // a directory that must exist afterwards
  };
  const Case cases[] = {
      {dir / "a/b/c", 0, dir / "a/b/c"},
      {dir / "a/b/c", 0, dir / "a/b/c"},  // existing
      {dir / "t1/t2/", 0, dir / "t1/t2"},
      {dir / "s1//s2///s3", 0, dir / "s1/s2/s3"},
      {dir.path() + "\\w1\\w2", 0, dir / "w1/w2"},
      {dir / "file/sub", -1, ""},
      {dir / "file", -1, ""},
      {dir / "dangling/sub", -1, ""},
      {"", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CreateDirectoryRecursively(c.path.c_str()), c.result);
    if (!c.made.empty()) {
      struct stat info;
      ASSERT_EQ(stat(c.made.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
    }
  }
  EXPECT_EQ(CreateDirectoryRecursively(nullptr), -1);
  EXPECT_FALSE(Exists(dir / "nowhere")) << "a dangling link is not a directory to make";
  // The last component gets the session folder's mode, whatever the umask.
  mode_t old_mask = umask(0);
  EXPECT_EQ(CreateDirectoryRecursively((dir / "p/velartc_x").c_str(), 0700), 0);
  umask(old_mask);
  struct stat leaf, parent;
  ASSERT_EQ(stat((dir / "p/velartc_x").c_str(), &leaf), 0);
  ASSERT_EQ(stat((dir / "p").c_str(), &parent), 0);
  EXPECT_EQ(leaf.st_mode & 0777, 0700u);
  EXPECT_EQ(parent.st_mode & 0777, 0755u);
}

TEST(ListDirectoryTest, ListsEntriesWithoutFollowingLinks) {
  ScratchDir dir;
  ScratchDir outside;
  WriteFile(dir / "f.log", std::string(1234, 'x'));
  WriteFile(dir / "sub/g.log", "g");
  WriteFile(outside / "big", std::string(5000, 'y'));
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "link_dir").c_str()), 0);
  SetModifiedTime(dir / "f.log", 1700000000, 500000000);

  std::vector<FileEntry> entries;
  ASSERT_TRUE(ListDirectory(dir.path(), entries));
  std::map<std::string, FileEntry> by_name;
  for (const FileEntry& e : entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 3u) << "no . or ..";
  EXPECT_FALSE(by_name["f.log"].is_directory);
  EXPECT_EQ(by_name["f.log"].size, 1234);
  EXPECT_EQ(by_name["f.log"].modified_time, 1700000000);
  EXPECT_TRUE(by_name["sub"].is_directory);
  EXPECT_FALSE(by_name["link_dir"].is_directory) << "a link to a directory is no directory";

  std::vector<FileEntry> empty;
  ScratchDir nothing;
  EXPECT_TRUE(ListDirectory(nothing.path(), empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(ListDirectory(dir / "missing", empty));
  EXPECT_FALSE(ListDirectory(dir / "link_dir", empty)) << "a link is not listed through";
  EXPECT_FALSE(ListDirectory(dir / "f.log", empty));
}

TEST(GetDirectorySizeTest, SumsFilesBelowWithoutFollowingLinks) {
  ScratchDir dir;
  ScratchDir outside;
  WriteFile(dir / "s/a", std::string(307200, 'a'));
  WriteFile(dir / "s/b", std::string(307200, 'b'));
  uint64_t size = 7;
  ASSERT_TRUE(GetDirectorySize(dir.path(), size));
  EXPECT_EQ(size, 614400u);

  MakeSparseFile(outside / "huge", 1ull << 30);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "s/link_dir").c_str()), 0);
  ASSERT_EQ(symlink((outside / "huge").c_str(), (dir / "link_file").c_str()), 0);
  ASSERT_TRUE(GetDirectorySize(dir.path(), size));
  EXPECT_LT(size, 614400u + 4096) << "links count as themselves";

  MakeSparseFile(dir / "deep/er/sparse", 100ull << 20);
  ASSERT_TRUE(GetDirectorySize(dir / "deep", size));
  EXPECT_EQ(size, 100ull << 20) << "the apparent size";

  ScratchDir nothing;
  ASSERT_TRUE(GetDirectorySize(nothing.path(), size));
  EXPECT_EQ(size, 0u);
  size = 42;
  EXPECT_FALSE(GetDirectorySize(dir / "missing", size));
  EXPECT_FALSE(GetDirectorySize(dir / "link_file", size));
  EXPECT_EQ(size, 42u) << "untouched on failure";
}

TEST(RemoveDirectoryRecursivelyTest, RemovesTreesAndOnlyUnlinksLinks) {
  ScratchDir dir;
  ScratchDir outside;
  WriteFile(outside / "keep/me.log", "precious");
  WriteFile(dir / "t/a.log", "a");
  WriteFile(dir / "t/s/b.log", "b");
  WriteFile(dir / "t/s/.hidden", "h");
  ASSERT_EQ(mkdir((dir / "t/empty").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir / "t/s/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "t/s/link_dir").c_str()), 0);
  ASSERT_EQ(symlink((outside / "keep/me.log").c_str(), (dir / "t/link_file").c_str()), 0);

  EXPECT_TRUE(RemoveDirectoryRecursively(dir / "t"));
  EXPECT_FALSE(Exists(dir / "t"));
  EXPECT_EQ(ReadFile(outside / "keep/me.log"), "precious");

  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "velartc_x").c_str()), 0);
  EXPECT_FALSE(RemoveDirectoryRecursively(dir / "velartc_x")) << "the folder itself a link";
  EXPECT_TRUE(Exists(dir / "velartc_x"));
  EXPECT_EQ(ReadFile(outside / "keep/me.log"), "precious");
  EXPECT_FALSE(RemoveDirectoryRecursively(dir / "missing"));
}

TEST(LogFolderLockTest, ExcludesOtherHoldersInThisAndOtherProcesses) {
  ScratchDir dir;
  const std::string folder = dir / "velartc_a";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_FALSE(LogFolderLock::IsLocked(folder));
  {
    LogFolderLock lock;
    ASSERT_TRUE(lock.TryLock(folder));
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(LogFolderLock::IsLocked(folder));
    LogFolderLock second;
    EXPECT_FALSE(second.TryLock(folder)) << "a second holder in the same process";
    LogFolderLock moved = std::move(lock);
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(LogFolderLock::IsLocked(folder)) << "moving keeps it";
  }
  EXPECT_FALSE(LogFolderLock::IsLocked(folder)) << "released by the destructor";

  // Held by a child process until the parent lets it go.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LogFolderLock lock;
    char byte = lock.TryLock(folder) ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_TRUE(LogFolderLock::IsLocked(folder));
  LogFolderLock mine;
  EXPECT_FALSE(mine.TryLock(folder));
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(LogFolderLock::IsLocked(folder)) << "released when the holder exits";
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  ScratchDir outside;
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "velartc_link").c_str()), 0);
  LogFolderLock link_lock;
  EXPECT_FALSE(link_lock.TryLock(dir / "velartc_link")) << "a link is never locked";
  EXPECT_FALSE(LogFolderLock::IsLocked(dir / "missing"));
}

TEST(FileOpsCheckTest, StopsWithoutADocumentDirectory) {
  EXPECT_EQ(GetDocumentDirectory(), "");
  vela::testing::LineRecorder lines;
  ut_verify_file_ops();
  EXPECT_EQ(lines.Count("[ut] ut_verify_file_ops.."), 1u);
  EXPECT_EQ(lines.Count("[ut] GetDocumentDirectory failed"), 1u);
  EXPECT_FALSE(Exists("/__vela_rtc_ut__"));
}

}  // namespace
}  // namespace vela::rtc
