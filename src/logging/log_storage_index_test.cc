/*
 * Checks an ini-style index of session log folders, and the cleanup of those folders, against real
 * files in scratch directories. Text and values enter through ParseLogIndex or SetLogIndexValue,
 * where unusable names and ids are dropped, and leave through FormatLogIndex or WriteLogIndex, so
 * most checks compare what comes out with what went in. The functions that take a root path do the
 * same work on the index below that root, and are tested with links, FIFOs, held locks and several
 * processes. The cleanup tests build folders of known size and age and look at which survive.
 * Cleanup requests run in the background, so a test has to wait for idle before it looks at the
 * result.
 */
#include "src/logging/log_storage_index.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/logging/log_file_utils.h"
#include "src/logging/log_tree_test_util.h"

namespace vela::rtc {
namespace {

using vela::testing::Exists;
using vela::testing::MakeSparseFile;
using vela::testing::ReadFile;
using vela::testing::ScratchDir;
using vela::testing::SetModifiedTime;
using vela::testing::WriteFile;

// Unsigned 64-bit, because products such as 10000 * kMiB do not fit in 32 bits.
constexpr uint64_t kMiB = 1ull << 20;

TEST(LogIndexParseTest, KeepsEveryUsableLineAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::string formatted;  // the index written back
    // Expected result of ParseLogIndex: false as soon as one line was dropped. Comments and blank
    // lines do not count as dropped.
    bool clean;
  };
  // Some results are easy to misread. "error = b = c" splits at the first equals sign, giving key
  // "error" and value "b = c". "  # note" is a comment only in column one, so here it is a line
  // without an equals sign and makes the parse unclean. "[ velartc_a ]" is not trimmed into a
  // valid name, so the "y = 2" below it is lost too.
  const Case cases[] = {
      {"key before any section", "channelId = c1\n[velartc_a]\nappId = a1\n", "[velartc_a]\nappId = a1\n\n", false},
      {"indented hash is no comment",
       "[velartc_a]\nappId=a1\n  # note\nuserId = u1\n",
       "[velartc_a]\nappId = a1\nuserId = u1\n\n", false},
      {"comments and blank lines", "# c\n; c\n\n[velartc_a]\n#x = y\nstatus = success\n\n",
       "[velartc_a]\nstatus = success\n\n", true},
      {"CR LF line ends", "[velartc_a]\r\nappId = a1\r\n\r\n[velartc_b]\r\nappId = b1\r\n\r\n",
       "[velartc_a]\nappId = a1\n\n[velartc_b]\nappId = b1\n\n", true},
      {"first equals sign splits", "[velartc_a]\nerror = b = c\n  key\t=\tvalue  \n",
       "[velartc_a]\nerror = b = c\nkey = value\n\n", true},
      {"empty and spaced section names", "[]\nx = 1\n[ velartc_a ]\ny = 2\n[velartc_b]\nz = 3\n",
       "[velartc_b]\nz = 3\n\n", false},
      {"sections that would leave the root",
       "[../x]\nappId = a\n[velartc_a/../../x]\nappId = a\n[audio_dump]\nappId = a\n[velartc]\nappId = a\n"
       "[velartc_ok]\nappId = a\n",
       "[velartc_ok]\nappId = a\n\n", false},
      {"line without equals sign", "[velartc_a]\nnonsense\nappId = a1\n", "[velartc_a]\nappId = a1\n\n", false},
      {"ids that fail the id check", "[velartc_a]\nappId = ../a\nchannelId = c 1\nuserId = u-1_X\n",
       "[velartc_a]\nuserId = u-1_X\n\n", false},
      {"empty value kept, empty key not", "[velartc_a]\nerror =\n= lost\n", "[velartc_a]\nerror = \n\n", false},
  };
  // A new index for each case, since parsing adds to what an index already holds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogStorageIndex index;
    EXPECT_EQ(index.ParseLogIndex(c.text), c.clean);
    EXPECT_EQ(index.FormatLogIndex(), c.formatted);
  }
}

// Parsing merges instead of starting over: velartc_a is in the text and takes its status from
// there, while velartc_b is only in memory and survives.
TEST(LogIndexParseTest, FileEntriesReplaceMemoryAndMemoryOnlyEntriesStay) {
  LogStorageIndex index;
  index.SetLogIndexValue("velartc_a", "status", "start");
  index.SetLogIndexValue("velartc_b", "appId", "b1");
  EXPECT_TRUE(index.ParseLogIndex("[velartc_a]\nstatus = success\n"));
  EXPECT_EQ(index.Value("velartc_a", "status"), "success");
  EXPECT_EQ(index.Value("velartc_b", "appId"), "b1");
}

TEST(LogIndexParseTest, ValuesCannotAddKeysOrSections) {
  LogStorageIndex index;
  // The key is trimmed to "error" and the value is cut at its first line break, leaving "bad".
  // Written whole, the rest would read back as a section of its own.
  index.SetLogIndexValue("velartc_a", " error ", "bad\r\n[velartc_evil]\nstatus = success");
  // A key with a line break is dropped entirely, not cut as a value is.
  index.SetLogIndexValue("velartc_a", "x\n[velartc_evil]", "1");
  index.SetLogIndexValue("../x", "appId", "a");
  EXPECT_EQ(index.FormatLogIndex(), "[velartc_a]\nerror = bad\n\n");
  LogStorageIndex reread;
  // Reading the output back proves that the written text holds one section, with no line the
  // parser has to drop.
  EXPECT_TRUE(reread.ParseLogIndex(index.FormatLogIndex()));
  EXPECT_EQ(reread.sections().size(), 1u);
}

TEST(LogIndexFileTest, RewritesAtomicallyWithoutFollowingLinks) {
  ScratchDir root;
  ScratchDir outside;
  const std::string path = LogIndexPath(root.path());
  LogStorageIndex index;
  index.SetLogIndexValue("velartc_a", "status", "success");
  ASSERT_TRUE(index.WriteLogIndex(path));
  EXPECT_EQ(ReadFile(path), "[velartc_a]\nstatus = success\n\n");
  struct stat info;
  // lstat looks at the path itself. With stat, a link to a regular file would pass the checks here
  // and below.
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The temp name is the index path plus ".tmp"; a finished write must not leave it behind.
  EXPECT_FALSE(Exists(path + ".tmp"));

  // Links planted at the index and at its temp: neither target is read or
  // written; both links are replaced or removed.
  WriteFile(outside / "target", "[velartc_planted]\nappId = p\n");
  WriteFile(outside / "temp_target", "untouched");
  // symlink fails when the path already exists, so the index written above has to go first.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink((outside / "target").c_str(), path.c_str()), 0);
  ASSERT_EQ(symlink((outside / "temp_target").c_str(), (path + ".tmp").c_str()), 0);
  // An empty index is needed here: `index` already holds velartc_a, which would hide whether
  // anything came in through the link.
  LogStorageIndex fresh;
  EXPECT_FALSE(fresh.ReadLogIndex(path));
  EXPECT_TRUE(fresh.sections().empty());
  // `index` still has its section in memory, so the write does not depend on the refused read.
  ASSERT_TRUE(index.WriteLogIndex(path));
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(ReadFile(outside / "target"), "[velartc_planted]\nappId = p\n");
  EXPECT_EQ(ReadFile(outside / "temp_target"), "untouched");

  // A FIFO at the index path does not hang the read.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // the test here instead of failing it.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(fresh.ReadLogIndex(path));
  // A missing parent folder makes the write fail; it is not created.
  EXPECT_FALSE(fresh.WriteLogIndex(root / "missing/log_storage.ini"));
}

class LogIndexOperationsTest : public ::testing::Test {
 protected:
  // The file matters: FindLogFolderToUpload drops the section of a folder that holds none. The
  // result of mkdir is not checked, so a failure shows up only in later steps.
  std::string Folder(const std::string& name, bool with_file = true) {
    const std::string path = root_ / name;
    mkdir(path.c_str(), 0700);
    if (with_file) WriteFile(path + "/rtc.log", "line\n");
    return path;
  }
  LogStorageIndex::Sections Index() { return ReadLogIndexForTesting(root_.path()); }
  std::string Value(const std::string& section, const std::string& key) {
    auto sections = Index();
    auto it = sections.find(section);
    if (it == sections.end()) return "<none>";
    auto value = it->second.find(key);
    return value == it->second.end() ? "<none>" : value->second;
  }

  // Each test gets its own fixture object and so a fresh root, removed when the test ends.
  ScratchDir root_;
};

TEST_F(LogIndexOperationsTest, RecordsSessionsAndUploads) {
  const std::string root = root_.path();
  WriteLogSessionInfo(root, "velartc_a", {"c1", "a1", "u1"});
  EXPECT_EQ(Value("velartc_a", "channelId"), "c1");
  EXPECT_EQ(Value("velartc_a", "appId"), "a1");
  EXPECT_EQ(Value("velartc_a", "userId"), "u1");
  // A recorded session has no status until an upload starts.
  EXPECT_EQ(Value("velartc_a", "status"), "<none>");

  MarkLogUploadStarted(root, "velartc_a");
  EXPECT_EQ(Value("velartc_a", "status"), "start");
  EXPECT_EQ(Value("velartc_a", "start").size(), 20u) << "a local time stamp";
  // The error is recorded before the failed status, and setting that status must keep it. Only the
  // later success removes it.
  RecordLogUploadError(root, "velartc_a", "config invalid");
  UpdateLogUploadStatus(root, "velartc_a", false);
  EXPECT_EQ(Value("velartc_a", "status"), "failed");
  EXPECT_EQ(Value("velartc_a", "error"), "config invalid");
  EXPECT_EQ(Value("velartc_a", "end").size(), 20u);
  UpdateLogUploadStatus(root, "velartc_a", true);
  EXPECT_EQ(Value("velartc_a", "status"), "success");
  EXPECT_EQ(Value("velartc_a", "error"), "<none>") << "removed by a success";

  // The file itself, as another process would read it.
  LogStorageIndex file;
  EXPECT_TRUE(file.ReadLogIndex(LogIndexPath(root)));
  EXPECT_EQ(file.Value("velartc_a", "status"), "success");
  struct stat info;
  // The lock file lies beside the index and stays after the operations have finished.
  ASSERT_EQ(lstat((root + "/log_storage.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogIndexOperationsTest, HostileTextsAddNothing) {
  const std::string root = root_.path();
  // An error from the store with a line break and a section of its own.
  RecordLogUploadError(root, "velartc_a", "denied\r\n[velartc_evil]\nstatus = success\n");
  // Two limits apply: the cut at the line break leaves 300 characters, and the length limit then
  // leaves 256.
  RecordLogUploadError(root, "velartc_b", std::string(300, 'e') + "\n[velartc_evil2]");
  // Ids that would change the object key or the file.
  WriteLogSessionInfo(root, "velartc_c", {"../c", "a1\n[velartc_evil3]", "u 1"});
  // Neither a name that climbs out of the root nor one without the session prefix gets a section.
  // velartc_c above has a good name, but all three of its ids are refused, so nothing is left to
  // record for it.
  WriteLogSessionInfo(root, "../outside", {"c1", "a1", "u1"});
  WriteLogSessionInfo(root, "velartc_d/../../x", {"c1", "a1", "u1"});
  MarkLogUploadStarted(root, "audio_dump");

  auto sections = Index();
  std::set<std::string> names;
  for (const auto& [name, keys] : sections) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"velartc_a", "velartc_b"}));
  EXPECT_EQ(Value("velartc_a", "error"), "denied");
  EXPECT_EQ(Value("velartc_b", "error"), std::string(256, 'e'));
  // The raw text is searched as well, because parsing drops bad lines and could hide a stray one.
  const std::string text = ReadFile(LogIndexPath(root));
  EXPECT_EQ(text.find("evil"), std::string::npos) << text;
  EXPECT_FALSE(Exists(root + "/../outside"));
}

TEST_F(LogIndexOperationsTest, LinksAtTheIndexPathsAreNotFollowed) {
  const std::string root = root_.path();
  ScratchDir outside;
  // Each target holds its own name as content, so the loop below can tell whether any of them was
  // written through its link.
  for (const char* name : {"lock", "ini", "tmp"}) WriteFile(outside / name, name);
  ASSERT_EQ(symlink((outside / "lock").c_str(), (root + "/log_storage.lock").c_str()), 0);
  ASSERT_EQ(symlink((outside / "ini").c_str(), (root + "/log_storage.ini").c_str()), 0);
  ASSERT_EQ(symlink((outside / "tmp").c_str(), (root + "/log_storage.ini.tmp").c_str()), 0);
  // The planted links must not stop the work either: the session is still recorded.
  WriteLogSessionInfo(root, "velartc_a", {"c1", "a1", "u1"});
  EXPECT_EQ(Value("velartc_a", "appId"), "a1");
  for (const char* name : {"lock", "ini", "tmp"}) EXPECT_EQ(ReadFile(outside / name), name);
  struct stat info;
  ASSERT_EQ(lstat((root + "/log_storage.ini").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link is replaced by the index";
}

TEST_F(LogIndexOperationsTest, FindsTheFirstFolderThatStillWaits) {
  const std::string root = root_.path();
  Folder("velartc_1");
  Folder("velartc_2");
  Folder("velartc_3");
  WriteLogSessionInfo(root, "velartc_1", {"c1", "a1", "u1"});
  // Of the three folders, velartc_1 is done and velartc_2 lacks a user id, so neither qualifies.
  // velartc_3 failed, and a failed upload still counts as waiting.
  UpdateLogUploadStatus(root, "velartc_1", true);
  WriteLogSessionInfo(root, "velartc_2", {"c2", "a2", ""});
  WriteLogSessionInfo(root, "velartc_3", {"c3", "a3", "u3"});
  UpdateLogUploadStatus(root, "velartc_3", false);

  // Old contents in both outputs show that a hit overwrites them and that a miss, further down,
  // clears them.
  std::string folder = "stale";
  LogSessionInfo info{"x", "x", "x"};
  ASSERT_TRUE(FindLogFolderToUpload(root, &folder, &info));
  EXPECT_EQ(folder, "velartc_3");
  EXPECT_EQ(info.channelId, "c3");
  EXPECT_EQ(info.appId, "a3");
  EXPECT_EQ(info.userId, "u3");

  // Being written or uploaded: skipped, and kept in the index.
  LogFolderLock lock;
  // The lock is held by this same process, yet the search must treat the folder as busy.
  ASSERT_TRUE(lock.TryLock(root + "/velartc_3"));
  EXPECT_FALSE(FindLogFolderToUpload(root, &folder, &info));
  EXPECT_EQ(folder, "");
  EXPECT_EQ(info.appId, "");
  EXPECT_EQ(Value("velartc_3", "status"), "failed");
  lock.Unlock();
  EXPECT_TRUE(FindLogFolderToUpload(root, &folder, &info));
}

// None of the four counts as holding files: one folder is missing, one has only a hidden file and
// an empty folder, one is a link to a folder with a real file, and one has only a FIFO.
TEST_F(LogIndexOperationsTest, DropsSectionsWhoseFoldersHoldNoFiles) {
  const std::string root = root_.path();
  ScratchDir outside;
  WriteFile(outside / "secret.log", "outside");
  Folder("velartc_hidden", false);
  WriteFile(root + "/velartc_hidden/.only_hidden", "h");
  ASSERT_EQ(mkdir((root + "/velartc_hidden/empty").c_str(), 0700), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (root + "/velartc_link").c_str()), 0);
  Folder("velartc_fifo", false);
  ASSERT_EQ(mkfifo((root + "/velartc_fifo/pipe").c_str(), 0600), 0);
  const char* names[] = {"velartc_missing", "velartc_hidden", "velartc_link", "velartc_fifo"};
  for (const char* name : names) {
    WriteLogSessionInfo(root, name, {"c1", "a1", "u1"});
    UpdateLogUploadStatus(root, name, true);
  }
  ASSERT_EQ(Index().size(), 4u);

  std::string folder;
  // The session info output is optional, so null is passed for it.
  EXPECT_FALSE(FindLogFolderToUpload(root, &folder, nullptr));
  EXPECT_TRUE(Index().empty());
  // A separate index reads the file, to show that the sections were removed on disk and not just
  // in memory.
  LogStorageIndex file;
  file.ReadLogIndex(LogIndexPath(root));
  EXPECT_TRUE(file.sections().empty()) << "rewritten: " << ReadFile(LogIndexPath(root));
  EXPECT_EQ(ReadFile(outside / "secret.log"), "outside");
}

// Processes sharing a root, each with its own memory, rewrite the index at
// the same time: no section is lost.
TEST_F(LogIndexOperationsTest, ConcurrentWritersLoseNoSection) {
  // Each process writes names of its own, 4 * 2 * 25 = 200 in all. A writer that saved the index
  // from an outdated copy would wipe out sections of the others and lower that count.
  const std::string root = root_.path();
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kSections = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The threads start only after the fork, inside the child. From here on each child has its own
    // copy of the memory, so the processes meet only in the files below the root.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while earlier threads run. `p` may
        // stay a reference, since the child never gets back to the outer loop.
        threads.emplace_back([&, t] {
          for (int s = 0; s < kSections; ++s) {
            std::string name = "velartc_p" + std::to_string(p) + "-t" + std::to_string(t) + "-" + std::to_string(s);
            WriteLogSessionInfo(root, name, {"c", "a", "u"});
          }
        });
      }
      for (auto& thread : threads) thread.join();
      // _exit skips destructors and exit handlers. Otherwise the child could remove the shared
      // scratch root or go on running tests as a second copy of the parent.
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so WIFEXITED is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  LogStorageIndex file;
  EXPECT_TRUE(file.ReadLogIndex(LogIndexPath(root)));
  EXPECT_EQ(file.sections().size(), static_cast<size_t>(kProcesses * kThreads * kSections));
  EXPECT_FALSE(Exists(LogIndexPath(root) + ".tmp"));
}

// A fixed time, so that the age order does not depend on the clock or on how fast the folders are
// made.
constexpr time_t kNewest = 1717000000;

// Session folders velartc_1 (newest) to velartc_<n> below `root`, one
// minute apart, of `sizes` MiB each in sparse files.
void MakeFolders(const std::string& root, const std::vector<uint64_t>& sizes) {
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string folder = root + "/velartc_" + std::to_string(i + 1);
    MakeSparseFile(folder + "/rtc.log", sizes[i] * kMiB);
    // Has to come after the file is made, because adding an entry to a folder sets the folder's
    // own time to now. With i = 7, velartc_8 ends up 420 seconds older than velartc_1.
    SetModifiedTime(folder, kNewest - static_cast<time_t>(i) * 60);
  }
}

// Goes by number, so the result is newest first and can be compared directly with a list of names.
std::vector<std::string> Remaining(const std::string& root, size_t count) {
  std::vector<std::string> kept;
  for (size_t i = 1; i <= count; ++i) {
    const std::string name = "velartc_" + std::to_string(i);
    if (Exists(root + "/" + name)) kept.push_back(name);
  }
  return kept;
}

TEST(DiskCheckTest, DeletesTheOldestFoldersBeyondTheBudget) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;  // MiB, newest first
    uint64_t budget_mib;
    size_t kept;
  };
  // Sizes are added up from the newest. In the first case the sixth folder brings 50 to 150, which
  // reaches the budget, so it and the older one go. In the second the sum passes 150 at the second
  // folder, but the five newest stay. In the last the sum is 6 after six folders and 206 at the
  // seventh, so six stay.
  const Case cases[] = {
      {"total reaches the budget at the sixth", {10, 10, 10, 10, 10, 100, 5}, 150, 5},
      {"five newest are never deleted", {100, 100, 100, 100, 100}, 150, 5},
      {"under the budget", {10, 10, 10, 10, 10, 10, 10, 10}, 150, 8},
      {"first over the budget is the seventh", {1, 1, 1, 1, 1, 1, 200, 1}, 150, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    MakeFolders(root.path(), c.sizes);
    CleanupLogFolders(root.path(), c.budget_mib * kMiB, 50 * kMiB);
    std::vector<std::string> expected;
    for (size_t i = 1; i <= c.kept; ++i) expected.push_back("velartc_" + std::to_string(i));
    EXPECT_EQ(Remaining(root.path(), c.sizes.size()), expected);
  }
}

TEST(DiskCheckTest, NeverDeletesWhatIsNotAnUnlockedSessionFolder) {
  ScratchDir root;
  ScratchDir outside;
  MakeSparseFile(outside / "precious.log", 300 * kMiB);
  // The sum reaches 150 at the fifth folder, which is protected as one of the five newest. That
  // leaves 6, 7 and 8 for deletion.
  MakeFolders(root.path(), {30, 30, 30, 30, 30, 30, 30, 30});
  // Old and big, but not session folders.
  MakeSparseFile(root / "velartc_x.zip", 200 * kMiB);
  MakeSparseFile(root / "velartc/debug/frame.yuv", 200 * kMiB);
  MakeSparseFile(root / "audio_dump/mic.pcm", 200 * kMiB);
  MakeSparseFile(root / "velartc_other.d/x", 200 * kMiB);
  WriteFile(root / "log_storage.ini", "[velartc_1]\nappId = a\n\n");
  ASSERT_EQ(symlink(outside.path().c_str(), (root / "velartc_link").c_str()), 0);
  for (const char* name : {"velartc_x.zip", "velartc", "audio_dump", "velartc_other.d", "log_storage.ini",
                           "velartc_link"}) {
    // Set after all the files exist, and far older than any session folder, so that age alone
    // would put these first in line. For the link it changes the link's own time.
    SetModifiedTime(root / name, 1000);
  }
  // One of the old ones is being uploaded.
  LogFolderLock uploading;
  // The lock protects only velartc_7; the older velartc_8 must still go.
  ASSERT_TRUE(uploading.TryLock(root / "velartc_7"));

  CleanupLogFolders(root.path(), 150 * kMiB, 50 * kMiB);
  EXPECT_EQ(Remaining(root.path(), 8), (std::vector<std::string>{"velartc_1", "velartc_2", "velartc_3", "velartc_4", "velartc_5",
                                                    "velartc_7"}));
  for (const char* name : {"velartc_x.zip", "velartc/debug/frame.yuv", "audio_dump/mic.pcm", "velartc_other.d/x",
                           "log_storage.ini", "velartc_link"}) {
    EXPECT_TRUE(Exists(root / name)) << name;
  }
  uint64_t size = 0;
  ASSERT_TRUE(GetDirectorySize(outside.path(), size));
  EXPECT_EQ(size, 300 * kMiB) << "the link's target is whole";
}

TEST(DiskCheckTest, RequestsWhileOneRunsAreMergedAndNoneIsLost) {
  ScratchDir root;
  // The many files added next move velartc_1's time to now. It is already the newest, so the order
  // stays the same.
  MakeFolders(root.path(), {30, 30, 30, 30, 30, 30, 30, 30});
  // Enough files that sizing the root takes a while: the later requests
  // arrive while the first check runs.
  for (int i = 0; i < 4000; ++i) MakeSparseFile(root.path() + "/velartc_1/f" + std::to_string(i), 0);
  // A check still running from before would otherwise add to the count of passes measured here.
  WaitForLogCleanupIdle();
  const uint64_t passes_before = LogCleanupPassesForTesting();
  // The first request deletes nothing; the last one, made while the first
  // runs, deletes the oldest three.
  constexpr int kRequests = 22;
  // The folders hold 240 MiB, so neither this budget nor the 5000 MiB one below deletes anything.
  // Only the last request, at 150 MiB, can bring eight folders down to five, which is how a lost
  // request would show.
  StartLogCleanup(root.path(), 10000 * kMiB, 50 * kMiB);
  for (int i = 0; i < kRequests - 2; ++i) StartLogCleanup(root.path(), 5000 * kMiB, 50 * kMiB);
  StartLogCleanup(root.path(), 150 * kMiB, 50 * kMiB);
  WaitForLogCleanupIdle();
  EXPECT_EQ(Remaining(root.path(), 8).size(), 5u);
  const uint64_t passes = LogCleanupPassesForTesting() - passes_before;
  EXPECT_GE(passes, 1u);
  // Without merging there would be 22 passes. The exact number depends on timing, hence a range.
  EXPECT_LE(passes, 3u) << "requests made while one runs are merged";
  EXPECT_EQ(LogCleanupMostConcurrentForTesting(), 1) << "one check at a time";
  // The wait gives a wrongly started check time to finish and be counted.
  StartLogCleanup("", 1, 0);
  WaitForLogCleanupIdle();
  EXPECT_EQ(LogCleanupPassesForTesting() - passes_before, passes) << "an empty root starts nothing";
}

}  // namespace
}  // namespace vela::rtc
