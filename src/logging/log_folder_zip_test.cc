/*
 * Zips small session folders below a scratch root and judges the archives from outside: python3's
 * zipfile and unzip read them back, and lstat and the neighbouring files show what was replaced or
 * left alone. The fixture's Compress uses a new CompressImpl per call, so no stop carries over
 * from one call to the next. Where the age of a file decides, the tests set the times themselves
 * instead of relying on the clock. Runs that could hang go to another thread with a 10 s wait, and
 * write errors are provoked in a forked child so that the size limit does not reach the test
 * process.
 */
#include "src/logging/log_folder_zip.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/logging/log_file_utils.h"
#include "src/logging/log_tree_test_util.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"

namespace vela::rtc {
namespace {

using vela::testing::CommandResult;
using vela::testing::Exists;
using vela::testing::ReadFile;
using vela::testing::RunCommand;
using vela::testing::ScratchDir;
using vela::testing::SetModifiedTime;
using vela::testing::WriteFile;

// What python3's zipfile reads from an archive, by entry name:
// "method|Y-M-D h:m:s|ok|size|extra bytes", ok when its data and CRC check
// out.
std::map<std::string, std::string> ReadWithPython(const std::string& archive) {
  ScratchDir scripts;
  WriteFile(scripts / "read_zip.py",
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "for i in z.infolist():\n"
            "    try:\n"
            "        data, ok = z.read(i.filename), 'ok'\n"
            "    except Exception:\n"
            "        data, ok = b'', 'bad'\n"
            "    print('%s|%d|%04d-%02d-%02d %02d:%02d:%02d|%s|%d|%d' % ((i.filename, i.compress_type) + i.date_time\n"
            "          + (ok, len(data), len(i.extra))))\n");
  CommandResult result = RunCommand("python3 '" + (scripts / "read_zip.py") + "' '" + archive + "'");
  // A script that fails shows its output here, which tells a broken archive from a missing
  // python3.
  EXPECT_EQ(result.status, 0) << result.output;
  std::map<std::string, std::string> entries;
  size_t at = 0;
  while (at < result.output.size()) {
    // On a last line without a line break `end` is npos: substr then takes the rest, and `at`
    // moves to the end of the output and ends the loop.
    size_t end = result.output.find('\n', at);
    std::string line = result.output.substr(at, end - at);
    at = end == std::string::npos ? result.output.size() : end + 1;
    size_t bar = line.find('|');
    // The name ends at the first bar and the remaining fields stay one string, so a test can
    // compare them in one go.
    if (bar != std::string::npos) entries[line.substr(0, bar)] = line.substr(bar + 1);
  }
  return entries;
}

std::set<std::string> Names(const std::map<std::string, std::string>& entries) {
  std::set<std::string> names;
  for (const auto& [name, info] : entries) names.insert(name);
  return names;
}

bool UnzipTestPasses(const std::string& archive) {
  // -t unpacks the entries in memory and checks their CRCs; unzip exits with 0 only when it found
  // nothing to complain about.
  return RunCommand("unzip -tq '" + archive + "' >/dev/null 2>&1").status == 0;
}

// The time a ZIP entry should show for `t` in the current zone. DOS times count seconds in steps
// of two, so the lowest bit is cleared: 37 becomes 36.
std::string LocalDosTime(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char text[64];
  snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec & ~1);
  return text;
}

class LogFolderZipTest : public ::testing::Test {
 protected:
  // A session folder below the scratch root.
  std::string Folder(const std::string& name = "velartc_2024-05-01T093005042") {
    const std::string folder = root_ / name;
    mkdir(folder.c_str(), 0700);
    return folder;
  }
  bool Compress(const std::string& folder) {
    CompressImpl compress;
    // The archive lands beside the folder, as root_/N.zip, and not inside it, where the next
    // listing would pick it up.
    compress.SetSource(folder, GetFileName(folder) + ".zip");
    return compress.Compress();
  }

  ScratchDir root_;
};

TEST_F(LogFolderZipTest, ArchiveHoldsTheVisibleFilesUnderTheFolderName) {
  const std::string folder = Folder();
  const std::string name = GetFileName(folder);
  std::string log_text;
  // About 199 KB of near-identical lines, so that deflate has something to gain: the size check
  // below wants less than a fifth, some 39.8 KB.
  for (int i = 0; i < 5000; ++i) log_text += "(rtc_engine.cc:" + std::to_string(i) + "): joined channel c1\n";
  WriteFile(folder + "/rtc.log", log_text);
  WriteFile(folder + "/s/f", "nested");
  WriteFile(folder + "/s/t/deep.log", "deeper");
  WriteFile(folder + "/empty.log", "");
  // Hidden names in three places: a file at the top, a whole folder, and a file inside a visible
  // folder. None may show up in the archive.
  WriteFile(folder + "/.hidden", "secret");
  WriteFile(folder + "/.hdir/inside.log", "secret");
  WriteFile(folder + "/s/.dot", "secret");
  ASSERT_EQ(mkdir((folder + "/empty_dir").c_str(), 0700), 0);
  // Summer and winter: the entry times are local times, whatever the zone.
  setenv("TZ", "Europe/Berlin", 1);
  // localtime_r need not look at TZ again by itself, so the new zone is loaded here.
  tzset();
  const time_t summer = 1719835200;  // 2024-07-01 12:00:00 UTC
  const time_t winter = 1705320000;  // 2024-01-15 12:00:00 UTC
  SetModifiedTime(folder + "/rtc.log", summer);
  SetModifiedTime(folder + "/s/f", winter);

  ASSERT_TRUE(Compress(folder));
  // "/" binds tighter than "+", so the suffix is added to the finished path.
  const std::string archive = root_ / name + ".zip";
  EXPECT_FALSE(Exists(root_ / name + ".tmp"));
  struct stat info;
  ASSERT_EQ(lstat(archive.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_LT(info.st_size, static_cast<off_t>(log_text.size() / 5)) << "deflated";

  auto entries = ReadWithPython(archive);
  // The exact set also shows that folders get no entries of their own, so empty_dir leaves no
  // trace.
  EXPECT_EQ(Names(entries), (std::set<std::string>{name + "/rtc.log", name + "/s/f", name + "/s/t/deep.log",
                                                   name + "/empty.log"}));
  // Reads "8|2024-07-01 14:00:00|ok|198890|0": method 8 is deflate, and the final 0 means no extra
  // field.
  EXPECT_EQ(entries[name + "/rtc.log"], "8|" + LocalDosTime(summer) + "|ok|" + std::to_string(log_text.size()) + "|0");
  EXPECT_EQ(entries[name + "/s/f"], "8|" + LocalDosTime(winter) + "|ok|6|0");
  // Pins the helper itself. Berlin is two hours ahead of UTC in summer and one in winter; without
  // the zone's data, helper and archive could agree on the same wrong time.
  EXPECT_EQ(LocalDosTime(summer), "2024-07-01 14:00:00");
  EXPECT_EQ(LocalDosTime(winter), "2024-01-15 13:00:00");
  EXPECT_TRUE(UnzipTestPasses(archive));
  // Unpacked, the tree is the folder's.
  ScratchDir out;
  ASSERT_EQ(RunCommand("cd '" + out.path() + "' && unzip -q '" + archive + "'").status, 0);
  EXPECT_EQ(ReadFile(out / name + "/rtc.log"), log_text);
  EXPECT_EQ(ReadFile(out / name + "/s/t/deep.log"), "deeper");
  // The zone belongs to the whole process, so it is cleared for the tests that run after this one.
  unsetenv("TZ");
  tzset();
}

TEST_F(LogFolderZipTest, RefusesWhatHasNothingToZip) {
  const std::string hidden = Folder("velartc_hidden");
  WriteFile(hidden + "/.only", "x");
  ASSERT_EQ(mkdir((hidden + "/empty").c_str(), 0700), 0);
  WriteFile(root_ / "audio_dump/mic.pcm", "pcm");
  WriteFile(root_ / "velartc/debug/frame.yuv", "yuv");
  ScratchDir outside;
  WriteFile(outside / "secret.log", "secret");
  ASSERT_EQ(symlink(outside.path().c_str(), (root_ / "velartc_link").c_str()), 0);

  // One refused pair of arguments for SetSource.
  struct Case {
    std::string folder;
    std::string archive_name;
  };
  const Case cases[] = {
      {hidden, "velartc_hidden.zip"},          // only hidden files and empty folders
      {root_ / "velartc_missing", "velartc_missing.zip"},
      {root_ / "velartc_link", "velartc_link.zip"},  // a link to an outside folder
      {root_ / "audio_dump", "audio_dump.zip"},      // not a session folder
      {root_ / "velartc", "velartc.zip"},
      {root_ / "velartc/debug", "debug.zip"},
      {"", "x.zip"},
      {hidden, ""},
      {Folder("velartc_ok"), "../escape.zip"},
  };
  // The table above already created this folder through Folder(). With a file in it, there is
  // something to zip, and the archive name \"../escape.zip\" is what has to be refused.
  WriteFile(root_ / "velartc_ok/rtc.log", "x");
  vela::testing::LineRecorder lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.archive_name);
    CompressImpl compress;
    compress.SetSource(c.folder, c.archive_name);
    EXPECT_FALSE(compress.Compress());
  }
  // Its diagnostics go to the engine log.
  EXPECT_EQ(lines.Count("CompressImpl: Error recurse path:" + hidden), 1u);
  // The two cases with an empty string: no folder, and no archive name.
  EXPECT_EQ(lines.Count("CompressImpl: Error not set source:"), 2u);
  CommandResult listing = RunCommand("ls -a '" + root_.path() + "' '" + outside.path() + "'");
  EXPECT_EQ(listing.output.find(".zip"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find(".tmp"), std::string::npos) << listing.output;
}

TEST_F(LogFolderZipTest, ReusesOnlyAFreshRegularArchive) {
  const std::string folder = Folder();
  const std::string archive = folder + ".zip";
  WriteFile(folder + "/a.log", "first");
  SetModifiedTime(folder + "/a.log", 1700000000, 100);
  ASSERT_TRUE(Compress(folder));
  // The archive just written carries the current time; this puts it 100 ns after a.log, within the
  // same second.
  SetModifiedTime(archive, 1700000000, 200);
  struct stat before;
  ASSERT_EQ(lstat(archive.c_str(), &before), 0);
  vela::testing::LineRecorder lines;
  ASSERT_TRUE(Compress(folder));
  EXPECT_EQ(lines.Count("CompressImpl: Already compress this folder:" + folder), 1u);
  struct stat after;
  ASSERT_EQ(lstat(archive.c_str(), &after), 0);
  // A rebuild renames a new file into place while the old one still exists, so it would show
  // another inode number.
  EXPECT_EQ(after.st_ino, before.st_ino) << "newer than every file: kept";

  // A file a nanosecond newer than the archive makes it stale.
  WriteFile(folder + "/b.log", "second");
  // 201 against the archive's 200. Together with the 100 ns step above this needs the nanoseconds:
  // whole seconds look equal in both cases, yet one must keep the archive and the other rebuild
  // it.
  SetModifiedTime(folder + "/b.log", 1700000000, 201);
  ASSERT_TRUE(Compress(folder));
  EXPECT_EQ(Names(ReadWithPython(archive)).count(GetFileName(folder) + "/b.log"), 1u) << "rebuilt";

  // Links planted at the archive and the temp path: replaced, never
  // written through.
  ScratchDir outside;
  WriteFile(outside / "zip_target", "outside zip");
  WriteFile(outside / "tmp_target", "outside tmp");
  // symlink fails on a name that exists, so the real archive makes room for the planted link.
  ASSERT_EQ(unlink(archive.c_str()), 0);
  ASSERT_EQ(symlink((outside / "zip_target").c_str(), archive.c_str()), 0);
  ASSERT_EQ(symlink((outside / "tmp_target").c_str(), (folder + ".tmp").c_str()), 0);
  // O_EXCL refuses a name that is already taken, even by a link, so success means the planted temp
  // was removed first. The rename then replaces the link at the archive's path, not its target.
  ASSERT_TRUE(Compress(folder));
  EXPECT_EQ(ReadFile(outside / "zip_target"), "outside zip");
  EXPECT_EQ(ReadFile(outside / "tmp_target"), "outside tmp");
  struct stat link_replaced;
  // lstat looks at the name itself; stat would follow a surviving link and report its regular
  // target.
  ASSERT_EQ(lstat(archive.c_str(), &link_replaced), 0);
  EXPECT_TRUE(S_ISREG(link_replaced.st_mode));
  EXPECT_TRUE(UnzipTestPasses(archive));
  EXPECT_FALSE(Exists(folder + ".tmp"));
}

TEST_F(LogFolderZipTest, HostileEntriesAreSkippedWithoutHanging) {
  const std::string folder = Folder();
  const std::string name = GetFileName(folder);
  ScratchDir outside;
  WriteFile(outside / "secret.log", "SECRET-OUTSIDE");
  WriteFile(outside / "dir/also.log", "SECRET-OUTSIDE");
  WriteFile(folder + "/rtc.log", "inside");
  ASSERT_EQ(symlink((outside / "secret.log").c_str(), (folder + "/link.log").c_str()), 0);
  ASSERT_EQ(symlink((outside / "dir").c_str(), (folder + "/link_dir").c_str()), 0);
  // A plain open for reading would wait here for a writer that never comes.
  ASSERT_EQ(mkfifo((folder + "/pipe.log").c_str(), 0600), 0);

  std::vector<std::string> listed;
  ListFilesRecursively(folder, listed);
  EXPECT_EQ(listed, std::vector<std::string>{folder + "/rtc.log"});

  // Also when the list names them (swapped in after the listing), and a
  // file that disappeared since, which keeps an empty entry.
  const std::vector<std::string> files = {folder + "/rtc.log", folder + "/link.log", folder + "/pipe.log",
                                          folder + "/link_dir", folder + "/gone.log"};
  CompressImpl compress;
  auto written = std::async(std::launch::async, [&] {
    // Called directly, without SetSource or a listing, so the checks made when a file is opened
    // have to stand alone.
    return compress.CompressFiles(root_ / "direct.zip", folder, name, files);
  });
  ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a FIFO hangs the zip";
  ASSERT_TRUE(written.get());
  auto direct = ReadWithPython(root_ / "direct.zip");
  EXPECT_EQ(Names(direct), (std::set<std::string>{name + "/rtc.log", name + "/gone.log"}));
  // Size 0 and no extra bytes; the method and the time before them are left open.
  EXPECT_TRUE(direct[name + "/gone.log"].ends_with("|ok|0|0")) << direct[name + "/gone.log"];

  auto whole = std::async(std::launch::async, [&] { return Compress(folder); });
  ASSERT_EQ(whole.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a FIFO hangs the zip";
  ASSERT_TRUE(whole.get());
  auto entries = ReadWithPython(folder + ".zip");
  EXPECT_EQ(Names(entries), std::set<std::string>{name + "/rtc.log"});
  EXPECT_EQ(ReadFile(folder + ".zip").find("SECRET-OUTSIDE"), std::string::npos);
}

// Runs `body` in a child process whose files may not grow beyond `limit`
// bytes, and returns its exit status.
template <typename Body>
int WithFileSizeLimit(rlim_t limit, Body&& body) {
  pid_t child = fork();
  if (child == 0) {
    // SIGXFSZ would kill the child by default. Ignored, the write over the limit fails with EFBIG,
    // an error Compress can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    // _exit leaves out the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or print twice.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // -1 for a child killed by a signal, which matches no status the test expects, so a crash does
  // not pass as a refusal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LogFolderZipTest, AFailedWriteCloseOrRenameFailsTheArchive) {
  const std::string folder = Folder();
  std::mt19937 random(7);
  // Random bytes hardly shrink, so the archive stays near 200 KB, far above the 4096 byte limit.
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  WriteFile(folder + "/noise.bin", noise);
  WriteFile(folder + "/rtc.log", "tail\n");
  ASSERT_TRUE(Compress(folder));
  struct stat complete;
  ASSERT_EQ(stat((folder + ".zip").c_str(), &complete), 0);
  // This first run only measured the full size. Left in place, the archive would be reused and the
  // limited runs would write nothing.
  ASSERT_EQ(unlink((folder + ".zip").c_str()), 0);

  // Too small for the data; big enough for all but the central directory's
  // end, which is written when the archive is closed.
  for (rlim_t limit : {rlim_t{4096}, static_cast<rlim_t>(complete.st_size - 10)}) {
    SCOPED_TRACE(limit);
    // Status 0 stands for a refused archive here. The closing record is 22 bytes long without a
    // comment, so a limit 10 bytes short of the full size cuts into it.
    EXPECT_EQ(WithFileSizeLimit(limit, [&] { return Compress(folder) ? 1 : 0; }), 0);
    EXPECT_FALSE(Exists(folder + ".zip"));
    EXPECT_FALSE(Exists(folder + ".tmp"));
  }
  // The counterpart, with 0 for success: the same run passes at the exact size, so the failures
  // above come from the limit.
  EXPECT_EQ(WithFileSizeLimit(complete.st_size, [&] { return Compress(folder) ? 0 : 1; }), 0) << "just enough";
  // The child wrote to the same disk, so its archive is here for the parent to remove.
  ASSERT_EQ(unlink((folder + ".zip").c_str()), 0);

  // The rename: a non-empty directory holds the archive's name.
  WriteFile(folder + ".zip/occupied", "x");
  // A file cannot be renamed over a directory, so the archive is written in full and fails at its
  // last step.
  EXPECT_FALSE(Compress(folder));
  EXPECT_FALSE(Exists(folder + ".tmp"));
  EXPECT_EQ(ReadFile(folder + ".zip/occupied"), "x");
}

TEST_F(LogFolderZipTest, AStopLeavesNeitherArchiveNorTemp) {
  const std::string folder = Folder();
  std::mt19937 random(11);
  // Eight files of 4 MiB that hardly compress, 32 MiB in all, keep the writer busy long enough for
  // the stop to arrive in the middle.
  std::string noise(4 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (int i = 0; i < 8; ++i) WriteFile(folder + "/part" + std::to_string(i) + ".bin", noise);

  // Stopped while it writes.
  CompressImpl compress;
  compress.SetSource(folder, GetFileName(folder) + ".zip");
  auto result = std::async(std::launch::async, [&] { return compress.Compress(); });
  // The temp's appearance shows that writing has begun; an earlier Stop would test the second case
  // instead.
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return Exists(folder + ".tmp"); }, 10000));
  compress.Stop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(Exists(folder + ".zip"));
  EXPECT_FALSE(Exists(folder + ".tmp"));

  // Stopped before it ran (a cancel before the worker started); a new
  // source clears the stop.
  CompressImpl early;
  early.SetSource(folder, GetFileName(folder) + ".zip");
  // Has to follow SetSource, which would clear it.
  early.Stop();
  EXPECT_FALSE(early.Compress());
  EXPECT_FALSE(Exists(folder + ".zip"));
  early.SetSource(folder, GetFileName(folder) + ".zip");
  EXPECT_TRUE(early.Compress());
  EXPECT_TRUE(UnzipTestPasses(folder + ".zip"));
}

}  // namespace
}  // namespace vela::rtc
