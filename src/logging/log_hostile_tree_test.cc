// Hostile log roots, one table: each case plants its trap below a log root
// and beside it, then the whole folder road runs over the root (the index
// operations, the search for waiting folders, their compression and the
// disk check) under a 10 s watchdog. Whatever the trap, nothing outside the
// root is read into an archive, changed or deleted, and only session
// folders with valid ids are ever offered for upload.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "src/logging/log_file_utils.h"
#include "src/logging/log_folder_zip.h"
#include "src/logging/log_storage_index.h"
#include "src/logging/log_tree_test_util.h"
#include "src/scheduling/engine_utilities.h"

namespace vela::rtc {
namespace {

using vela::testing::CommandResult;
using vela::testing::Exists;
using vela::testing::ReadFile;
using vela::testing::RunCommand;
using vela::testing::ScratchDir;
using vela::testing::SetModifiedTime;
using vela::testing::WriteFile;

// Every file outside the root carries it; no archive may.
constexpr const char* kMarker = "OUTSIDE-SECRET-7f3a";

// A scratch folder holding the log root "logs" and, beside it, "x", the
// outside a trap points at (so that "../x" from the root reaches it).
struct Tree {
  // Declared first because the two paths below are built from it, and members are initialized in
  // this order.
  ScratchDir top;
  std::string root = top / "logs";
  std::string outside = top / "x";

  std::string Root(const std::string& relative) const { return root + "/" + relative; }
  std::string Outside(const std::string& relative) const { return outside + "/" + relative; }
  // Makes a folder the road should offer: a log file to zip and an index section with three valid
  // ids.
  void SessionFolder(const std::string& name) const {
    WriteFile(Root(name + "/rtc.log"), "joined channel c1\n");
    WriteLogSessionInfo(root, name, {"c1", "a1", "u1"});
  }
};

// Path to content (links by their target) of everything below `dir`.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  // The error_code forms do not throw: a folder that cannot be opened gives an empty map. Links to
  // directories are listed but not entered, which is this iterator's default.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    // Asked before is_regular_file, which follows links and would have the target's content read
    // in the link's place.
    if (it->is_symlink()) {
      files[path] = "-> " + std::filesystem::read_symlink(it->path(), error).string();
    } else if (it->is_regular_file()) {
      files[path] = ReadFile(path);
    } else {
      // A FIFO is noted and not read, since reading it would block.
      files[path] = it->is_directory() ? "<dir>" : "<special>";
    }
  }
  return files;
}

// What the road did.
struct Road {
  std::vector<std::string> offered;  // folders found waiting, in order
  std::set<std::string> archives;    // archive files written
};

// Finds, zips and marks uploaded every waiting folder, then runs the disk
// check with a budget every folder exceeds.
Road RunFolderRoad(const std::string& root) {
  Road road;
  std::string folder;
  LogSessionInfo info;
  // A folder that stayed waiting would be offered again and again. The cases plant at most six, so
  // ten rounds are enough, and a repeat shows up in `offered`.
  for (int i = 0; i < 10 && FindLogFolderToUpload(root, &folder, &info); ++i) {
    road.offered.push_back(folder);
    EXPECT_TRUE(IsLogFolderName(folder)) << folder;
    for (const std::string* id : {&info.channelId, &info.appId, &info.userId}) {
      EXPECT_TRUE(IsValidIdString(*id)) << *id;
    }
    const std::string path = root + "/" + folder;
    // Its scope is one round: it covers the zipping and both status updates and ends before the
    // disk check.
    LogFolderLock lock;
    EXPECT_TRUE(lock.TryLock(path));
    CompressImpl compress;
    compress.SetSource(path, folder + ".zip");
    if (compress.Compress()) road.archives.insert(compress.ArchivePath());
    MarkLogUploadStarted(root, folder);
    // Reported as a success even when Compress failed, so that the search moves on to the next
    // folder.
    UpdateLogUploadStatus(root, folder, true);
  }
  // Runs after the loop, when the offered folders are already marked as uploaded.
  CleanupLogFolders(root, 1, 0);
  return road;
}

std::set<std::string> EntryNames(const std::string& archive) {
  // -Z1 prints the bare entry names, one to a line.
  CommandResult listing = RunCommand("unzip -Z1 '" + archive + "'");
  std::set<std::string> names;
  size_t at = 0;
  while (at < listing.output.size()) {
    size_t end = listing.output.find('\n', at);
    // Lets a last line without a line break count like the others.
    if (end == std::string::npos) end = listing.output.size();
    if (end > at) names.insert(listing.output.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// One trap. `plant` runs on a fresh tree before the outside is recorded, so it may add files
// there; `check` runs last, after the checks shared by the cases. The letters and digits of `name`
// become the test's name and must differ between cases.
struct HostileCase {
  const char* name;
  std::function<void(const Tree&)> plant;
  std::function<void(const Tree&, const Road&)> check;
};

const HostileCase kCases[] = {
    {"a link to an outside file is not zipped",
     [](const Tree& t) {
       t.SessionFolder("velartc_1");
       // The folder itself is genuine and must still be offered; only the link inside it has to
       // stay out of the archive.
       ASSERT_EQ(symlink(t.Outside("secret.log").c_str(), t.Root("velartc_1/link.log").c_str()), 0);
     },
     [](const Tree& t, const Road& road) {
       EXPECT_EQ(road.offered, std::vector<std::string>{"velartc_1"});
       EXPECT_EQ(EntryNames(t.Root("velartc_1.zip")), std::set<std::string>{"velartc_1/rtc.log"});
     }},
    {"an error text with a line break and a section adds nothing",
     [](const Tree& t) {
       t.SessionFolder("velartc_1");
       // Written out as it stands, this text would open a section of its own in the index, and the
       // next one would set velartc_1 to success, so that it would no longer be offered.
       RecordLogUploadError(t.root, "velartc_1", "denied\r\n[velartc_evil]\nappId = evil\n");
       RecordLogUploadError(t.root, "velartc_1", "again\n[velartc_1]\nstatus = success");
     },
     [](const Tree& t, const Road& road) {
       EXPECT_EQ(road.offered, std::vector<std::string>{"velartc_1"}) << "still waiting after the errors";
       auto sections = ReadLogIndexForTesting(t.root);
       // Still the one section from SessionFolder, so neither text started another.
       EXPECT_EQ(sections.size(), 1u);
       EXPECT_EQ(sections["velartc_1"].count("error"), 0u) << "removed by the success";
       EXPECT_EQ(ReadFile(LogIndexPath(t.root)).find("evil"), std::string::npos);
     }},
    {"a velartc_x link to an outside folder leaves it whole",
     [](const Tree& t) {
       for (int i = 1; i <= 6; ++i) t.SessionFolder("velartc_" + std::to_string(i));
       ASSERT_EQ(symlink(t.outside.c_str(), t.Root("velartc_x").c_str()), 0);
       // With valid ids in the index, being a link is the one thing that speaks against velartc_x.
       WriteLogSessionInfo(t.root, "velartc_x", {"c1", "a1", "u1"});
       // A time in 1970 makes it look older than the six real folders, so a cleanup that goes by
       // age would reach for it first.
       SetModifiedTime(t.Root("velartc_x"), 1000);
     },
     [](const Tree& t, const Road& road) {
       EXPECT_EQ(road.offered.size(), 6u);
       EXPECT_EQ(std::count(road.offered.begin(), road.offered.end(), "velartc_x"), 0);
       EXPECT_EQ(ReadLogIndexForTesting(t.root).count("velartc_x"), 0u) << "dropped: it holds no files";
       // The link itself survives too; the shared check compares the folder behind it.
       EXPECT_TRUE(Exists(t.Root("velartc_x")));
       EXPECT_FALSE(Exists(t.Root("velartc_x.zip")));
     }},
    {"a FIFO is skipped without hanging",
     [](const Tree& t) {
       t.SessionFolder("velartc_1");
       // It has no writer, so a blocking open would wait until the watchdog reports the hang.
       ASSERT_EQ(mkfifo(t.Root("velartc_1/pipe.log").c_str(), 0600), 0);
     },
     [](const Tree& t, const Road& road) {
       EXPECT_EQ(EntryNames(t.Root("velartc_1.zip")), std::set<std::string>{"velartc_1/rtc.log"});
     }},
    {"sections leaving the root and invalid ids reach nothing",
     [](const Tree& t) {
       // Both folders exist and hold a log, so bad ids are what keeps them from being offered.
       WriteFile(t.Root("velartc_a/rtc.log"), "a\n");
       WriteFile(t.Root("velartc_b/rtc.log"), "b\n");
       // The second name starts like a session folder, but root/velartc_a/../../x climbs out of
       // velartc_a, then out of the root, and ends at the outside folder. The ids are bad in three
       // ways: a path, a space and a slash.
       WriteFile(LogIndexPath(t.root),
                 "[../x]\nchannelId = c1\nappId = a1\nuserId = u1\n\n"
                 "[velartc_a/../../x]\nchannelId = c1\nappId = a1\nuserId = u1\n\n"
                 "[velartc_b]\nchannelId = ../../x\nappId = a1\nuserId = u1\n\n"
                 "[velartc_a]\nchannelId = c 1\nappId = a/1\nuserId = u1\n\n");
     },
     [](const Tree& t, const Road& road) {
       EXPECT_TRUE(road.offered.empty());
       EXPECT_TRUE(road.archives.empty());
       auto sections = ReadLogIndexForTesting(t.root);
       EXPECT_EQ(sections.count("../x") + sections.count("velartc_a/../../x"), 0u);
       // The id with the path is already dropped when the index is read.
       EXPECT_EQ(sections["velartc_b"].count("channelId"), 0u);
       // Nothing was offered, so the file may still stand as planted. Recording an error rewrites
       // it, and the bad names and ids must not be written back.
       RecordLogUploadError(t.root, "velartc_b", "denied");
       const std::string text = ReadFile(LogIndexPath(t.root));
       EXPECT_EQ(text.find(".."), std::string::npos) << "dropped at the write-back: " << text;
       EXPECT_EQ(text.find("a/1"), std::string::npos) << text;
     }},
    {"a CR LF index keeps all its sections",
     [](const Tree& t) {
       WriteFile(t.Root("velartc_1/rtc.log"), "1\n");
       WriteFile(t.Root("velartc_2/rtc.log"), "2\n");
       WriteFile(t.Root("velartc_3/rtc.log"), "3\n");
       // A reader that kept the carriage return would see it at the end of the names and ids and
       // could lose sections; the check wants the three folders in index order.
       WriteFile(LogIndexPath(t.root),
                 "[velartc_1]\r\nchannelId = c1\r\nappId = a1\r\nuserId = u1\r\n\r\n"
                 "[velartc_2]\r\nchannelId = c2\r\nappId = a2\r\nuserId = u2\r\n\r\n"
                 "[velartc_3]\r\nchannelId = c3\r\nappId = a3\r\nuserId = u3\r\n\r\n");
     },
     [](const Tree& t, const Road& road) {
       EXPECT_EQ(road.offered, (std::vector<std::string>{"velartc_1", "velartc_2", "velartc_3"}));
       EXPECT_EQ(road.archives.size(), 3u);
     }},
    {"a stale archive is rebuilt",
     [](const Tree& t) {
       t.SessionFolder("velartc_1");
       // Not an archive at all, so keeping it would fail the unzip test below.
       WriteFile(t.Root("velartc_1.zip"), "not a zip");
       SetModifiedTime(t.Root("velartc_1.zip"), 1700000000);
       // One nanosecond newer than the archive, the smallest step that makes it stale.
       SetModifiedTime(t.Root("velartc_1/rtc.log"), 1700000000, 1);
     },
     [](const Tree& t, const Road& road) {
       EXPECT_EQ(RunCommand("unzip -tq '" + t.Root("velartc_1.zip") + "'").status, 0);
       EXPECT_EQ(EntryNames(t.Root("velartc_1.zip")), std::set<std::string>{"velartc_1/rtc.log"});
     }},
    {"links at the index, temp and archive paths are not followed",
     [](const Tree& t) {
       WriteFile(t.Root("velartc_1/rtc.log"), "1\n");
       // Name in the log root, then the outside file it links to: the index with its temp and its
       // lock, and the archive with its temp.
       const std::pair<const char*, const char*> links[] = {{"log_storage.ini", "ini"},
                                                            {"log_storage.ini.tmp", "ini_tmp"},
                                                            {"log_storage.lock", "lock"},
                                                            {"velartc_1.zip", "zip"},
                                                            {"velartc_1.tmp", "zip_tmp"}};
       for (const auto& [at, target] : links) {
         // The targets carry the marker, so their content would be noticed in an archive.
         WriteFile(t.Outside(target), std::string(kMarker) + " " + target);
         ASSERT_EQ(symlink(t.Outside(target).c_str(), t.Root(at).c_str()), 0);
       }
       // Comes after the links, so this first write of the index already meets three of them.
       WriteLogSessionInfo(t.root, "velartc_1", {"c1", "a1", "u1"});
     },
     [](const Tree& t, const Road& road) {
       EXPECT_EQ(road.offered, std::vector<std::string>{"velartc_1"});
       struct stat info;
       // lstat shows the name itself: both links must have given way to regular files.
       for (const char* at : {"log_storage.ini", "velartc_1.zip"}) {
         ASSERT_EQ(lstat(t.Root(at).c_str(), &info), 0) << at;
         EXPECT_TRUE(S_ISREG(info.st_mode)) << at;
       }
       EXPECT_EQ(RunCommand("unzip -tq '" + t.Root("velartc_1.zip") + "'").status, 0);
     }},
    {"the audio dump and video debug folders are never zipped or deleted",
     [](const Tree& t) {
       WriteFile(t.Root("audio_dump/mic.pcm"), "pcm");
       WriteFile(t.Root("velartc/debug/frame.yuv"), "yuv");
       for (int i = 1; i <= 6; ++i) t.SessionFolder("velartc_" + std::to_string(i));
       // Old times, as for a cleanup that goes by age, put these two ahead of the six session
       // folders.
       for (const char* name : {"audio_dump", "velartc"}) SetModifiedTime(t.Root(name), 1000);
       // Appended to the present text, so the six real sections stay and the index now vouches for
       // both foreign folders as well.
       std::string index = ReadFile(LogIndexPath(t.root));
       index += "[audio_dump]\nchannelId = c1\nappId = a1\nuserId = u1\n\n"
                "[velartc]\nchannelId = c1\nappId = a1\nuserId = u1\n\n";
       WriteFile(LogIndexPath(t.root), index);
     },
     [](const Tree& t, const Road& road) {
       EXPECT_EQ(road.offered.size(), 6u);
       for (const char* name : {"audio_dump", "velartc", "velartc/debug"}) {
         // Asks the compressor directly, past the index and the search, so its own check of the
         // folder has to refuse.
         CompressImpl compress;
         compress.SetSource(t.Root(name), GetFileName(name) + std::string(".zip"));
         EXPECT_FALSE(compress.Compress()) << name;
       }
       EXPECT_FALSE(Exists(t.Root("audio_dump.zip")));
       EXPECT_FALSE(Exists(t.Root("velartc.zip")));
       EXPECT_FALSE(Exists(t.Root("velartc/debug.zip")));
       EXPECT_EQ(ReadFile(t.Root("audio_dump/mic.pcm")), "pcm");
       EXPECT_EQ(ReadFile(t.Root("velartc/debug/frame.yuv")), "yuv");
       int kept = 0;
       for (int i = 1; i <= 6; ++i) kept += Exists(t.Root("velartc_" + std::to_string(i)));
       // One of six was deleted. Had the disk check done nothing, the survival of the two other
       // folders would prove nothing.
       EXPECT_EQ(kept, 5) << "the disk check ran";
     }},
};

// googletest finds this by its name and argument and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileTreeTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTreeTest, NothingOutsideTheRootIsReadChangedOrDeleted) {
  const HostileCase& c = GetParam();
  Tree tree;
  ASSERT_EQ(mkdir(tree.root.c_str(), 0700), 0);
  // The marker lies at two depths, so following a link to the folder or to a file inside it would
  // both bring it into an archive.
  WriteFile(tree.Outside("secret.log"), kMarker);
  WriteFile(tree.Outside("deep/er.log"), kMarker);
  c.plant(tree);
  // A failed ASSERT in `plant` returns from that lambda alone, so the test has to stop here
  // itself.
  if (::testing::Test::HasFatalFailure()) return;
  // Taken after planting, because some traps put their own files outside.
  const auto outside_before = Snapshot(tree.outside);

  auto run = std::async(std::launch::async, [&] { return RunFolderRoad(tree.root); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the folder road hangs";
  const Road road = run.get();

  // Comparing whole maps finds added, deleted and changed entries alike.
  EXPECT_EQ(Snapshot(tree.outside), outside_before);
  for (const std::string& archive : road.archives) {
    EXPECT_EQ(RunCommand("unzip -tq '" + archive + "'").status, 0) << archive;
    // -p writes the unpacked contents to the pipe, so compression cannot hide the marker; grep -c
    // prints the number of matching lines, here 0.
    EXPECT_EQ(RunCommand("unzip -p '" + archive + "' | grep -c " + kMarker).output, "0\n") << archive;
    // rfind with position 0 can match at the start only, so this tests that the archive lies below
    // the root.
    EXPECT_EQ(archive.rfind(tree.root + "/", 0), 0u) << archive;
  }
  // Regular files only, so a planted link with such a name does not count; targets like
  // \"ini_tmp\" do not end in \".tmp\".
  CommandResult strays = RunCommand("find '" + tree.top.path() + "' -name '*.tmp' -type f");
  EXPECT_EQ(strays.output, "") << "temps left behind";
  // Last, because some of these checks write to the index or start another compression.
  c.check(tree, road);
}

INSTANTIATE_TEST_SUITE_P(Traps, HostileTreeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           // Test names allow no spaces or punctuation, so \"a FIFO is skipped
                           // without hanging\" becomes \"aFIFOisskippedwithouthanging\".
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // isalnum is undefined for negative values, which a plain char may
                             // hold, hence the cast.
                             if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace vela::rtc
