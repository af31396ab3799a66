// The resumable transfers without a network: the part-size rule, the order in
// which a worker treats its checkpoint, the record texts and their digests,
// the checkpoint files on disk, and the requests' own checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "object_storage/crc64.h"
#include "object_storage/model/model_error.h"
#include "object_storage/resumable/checkpoint_file.h"
#include "object_storage/resumable/part_file_stream.h"
#include "object_storage/resumable/resumable_base_worker.h"
#include "object_storage/resumable/resumable_copier.h"
#include "object_storage/resumable/resumable_downloader.h"
#include "object_storage/resumable/resumable_request.h"
#include "object_storage/resumable/resumable_uploader.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes it with everything in it when the test's scope
// ends, also when an ASSERT returns early. Paths are built below it, so tests do not meet each
// other's files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X's in place, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/vela-resumable-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // Without owner write permission the entries could not be removed. Only the top directory is
    // reset here, so a test that narrows a subdirectory restores it itself. The error_code forms
    // keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A missing file reads as an empty string, so a comparison with non-empty text also proves that
// the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios_base::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the old content, and follows a link at the path. The stream closes on return, so the
// bytes are in the file before the test's next step.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
  out << text;
}

// A worker whose transfer-specific steps only record that they ran.
class ScriptedWorker final : public ResumableBaseWorker {
 public:
  ScriptedWorker(uint64_t objectSize, uint64_t partSize) : ResumableBaseWorker(objectSize, partSize) {}

  std::string path;       // the record path GenRecordPath gives
  int loadResult = 0;     // what LoadRecord returns
  bool adopt = false;     // LoadRecord adopts a record (with this part size)
  // Kept apart from the constructor's part size so that a test can tell an adopted size from the
  // configured one.
  uint64_t adoptedPartSize = 0;
  int validateResult = 0;
  int prepareResult = 0;
  // The steps in the order the base class ran them; compared whole, so an extra, absent or swapped
  // step fails the test.
  std::vector<std::string> calls;

 protected:
  void GenRecordPath() override {
    calls.push_back("gen");
    // An unset path leaves recordPath empty, which stands for a transfer without a checkpoint
    // directory: Validate then goes on to Prepare without loading.
    recordPath = path;
  }
  int LoadRecord() override {
    calls.push_back("load");
    // Returning 0 without adopting plays the part of an absent file: nothing went wrong, yet there
    // is no record to check, so Validate goes straight to Prepare.
    if (loadResult == 0 && adopt) {
      hasRecord = true;
      // Overwrites the configured size as soon as the record loads, before ValidateRecord has
      // judged it. Validate therefore has to put the old size back when the record is rejected.
      partSize = adoptedPartSize;
    }
    return loadResult;
  }
  int Prepare(YorbError& error) override {
    calls.push_back("prepare");
    // The error is filled only on failure, so the test can see that Validate hands this very error
    // on to its caller.
    if (prepareResult != 0) error = YorbError("InitiateFailed", "refused");
    return prepareResult;
  }
  int ValidateRecord() override {
    calls.push_back("check");
    return validateResult;
  }
  void RemoveRecordFile() override {
    calls.push_back("remove");
    // The base class still does the deletion; recording the call alone would leave the file there
    // and the check of the disk would fail.
    ResumableBaseWorker::RemoveRecordFile();
  }
};

// The size is doubled, never set to an exact quotient. 1073741824 bytes at 102400 would be 10486
// parts, so one doubling gives 204800 and 5243 parts. For 5497558138880 bytes twelve doublings
// still leave 13108 parts; the thirteenth gives 838860800 and 6554.
TEST(ResumableWorker, PartSizeDoublesUntilAtMostTenThousandParts) {
  struct Case {
    uint64_t object;
    uint64_t part;
    uint64_t expected;
  };
  const Case cases[] = {
      {1073741824ull, 102400, 204800},           // 5243 parts
      {1024000000ull, 102400, 102400},           // exactly 10000 parts
      {1024000001ull, 102400, 204800},           // 10001 would be one too many
      {5497558138880ull, 102400, 838860800},     // doubled several times: 6554 parts
      {1, 102400, 102400},
      {8388608ull * 10000, 8388608, 8388608},
      {8388608ull * 10000 + 1, 8388608, 16777216},
  };
  for (const Case& c : cases) {
    ScriptedWorker w(c.object, c.part);
    w.DeterminePartSize();
    EXPECT_EQ(w.PartSize(), c.expected) << c.object;
    // Rounds the part count up without adding to the object size, so the sum cannot overflow. It
    // needs an object of at least one byte, since 0 - 1 would wrap.
    EXPECT_LE((c.object - 1) / w.PartSize() + 1, 10000u) << c.object;
  }
}

TEST(ResumableWorker, ValidateTreatsTheCheckpointInItsOrder) {
  TempDir dir;
  // The first fields script the worker, and those from calls onward are what must hold after
  // Validate. check is what ValidateRecord returns; any of load, check and prepare is a failure
  // when it is not 0.
  struct Case {
    const char* name;
    bool withPath;
    bool fileExists;
    int load;
    bool adopt;
    int check;
    int prepare;
    std::vector<std::string> calls;
    int result;
    bool fileAfter;
    bool hasRecordAfter;
    uint64_t partSizeAfter;
  };
  const Case cases[] = {
      {"no directory", false, false, 0, false, 0, 0, {"gen", "prepare"}, 0, false, false, 102400},
      {"no file", true, false, 0, false, 0, 0, {"gen", "load", "prepare"}, 0, false, false, 102400},
      {"valid record", true, true, 0, true, 0, 0, {"gen", "load", "check"}, 0, true, true, 409600},
      // A fresh start takes nothing of a record it set aside, its part size neither.
      {"rejected record", true, true, 0, true, 101033, 0, {"gen", "load", "check", "remove", "prepare"}, 0, false,
       true, 102400},
      {"unparsable record", true, true, 101032, false, 0, 0, {"gen", "load", "remove", "prepare"}, 0, false, false,
       102400},
      {"prepare fails", true, false, 0, false, 0, -1, {"gen", "load", "prepare"}, -1, false, false, 102400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = dir.file("record");
    // The rows share one directory and the valid-record row leaves its file behind, so each row
    // starts by clearing it. Removing an absent file is no error.
    fs::remove(record);
    // The content is never parsed, since LoadRecord is scripted; only the file's presence matters,
    // to show whether it was removed or kept.
    if (c.fileExists) WriteText(record, "{}");
    // 1048576 bytes at 102400 make 11 parts, far below the limit, so the doubling rule leaves the
    // size alone. A part size of 409600 afterwards can come only from the adopted record.
    ScriptedWorker w(1 << 20, 102400);
    if (c.withPath) w.path = record;
    w.loadResult = c.load;
    w.adopt = c.adopt;
    w.adoptedPartSize = 409600;
    w.validateResult = c.check;
    w.prepareResult = c.prepare;
    YorbError error;
    EXPECT_EQ(w.Validate(error), c.result);
    EXPECT_EQ(w.calls, c.calls);
    EXPECT_EQ(fs::exists(record), c.fileAfter);
    // In the rejected row this stays true although the file is gone and the part size is back at
    // 102400, so the flag alone does not tell that a checkpoint is being resumed.
    EXPECT_EQ(w.HasRecord(), c.hasRecordAfter);
    EXPECT_EQ(w.PartSize(), c.partSizeAfter);
    if (c.result != 0) {
      EXPECT_EQ(error.Code(), "InitiateFailed");
    }
  }
}

// The interval is the part count divided by 64, rounded up: 64 parts give 1, 65 give 2, and 10000
// give 157 (156.25 rounded up). One rewrite per interval thus means at most 64 rewrites, however
// many parts there are.
TEST(ResumableWorker, RecordIntervalBoundsCheckpointRewrites) {
  const std::pair<uint64_t, uint64_t> cases[] = {{1, 1}, {64, 1}, {65, 2}, {128, 2}, {129, 3}, {10000, 157}};
  for (const auto& [parts, k] : cases) EXPECT_EQ(ResumableDownloader::RecordInterval(parts), k) << parts;
}

// The record texts are jsoncpp's styled form, and the digest is the MD5 of the
// record without "md5Sum" in upper-case hex.
TEST(ResumableRecord, TextsAndDigestsHaveTheirFixedForm) {
  UploadRecord u;
  u.opType = "ResumableUpload";
  u.uploadID = "U1";
  u.filePath = "/tmp/a b";
  u.bucket = "vela-test";
  u.key = "k/\xC3\xA9";
  u.mtime = "10-5.000000007";
  // The largest 64-bit unsigned value, which a signed integer or a double on the way to the text
  // and back would not keep.
  u.size = 18446744073709551615ull;
  u.partSize = 102400;
  // Members stand in name order and not in the order they were set. The digest covers these exact
  // bytes, so a changed tab, space or order would make records already on disk fail their check.
  const std::string body =
      "{\n\t\"bucket\" : \"vela-test\",\n\t\"filePath\" : \"/tmp/a b\",\n\t\"key\" : \"k/\\u00e9\",\n"
      "\t\"mtime\" : \"10-5.000000007\",\n\t\"opType\" : \"ResumableUpload\",\n\t\"partSize\" : 102400,\n"
      "\t\"size\" : 18446744073709551615,\n\t\"uploadID\" : \"U1\"\n}";
  EXPECT_EQ(UploadRecordText(u, false), body);
  const std::string digest = ComputeContentETag(body);
  ASSERT_EQ(digest.size(), 32u);
  for (char ch : digest) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F'));
  const std::string full = UploadRecordText(u, true);
  // md5Sum sorts between key and mtime, hence the comma after it. Its value is the digest of the
  // text without this member, as a record cannot contain its own digest.
  EXPECT_NE(full.find("\t\"md5Sum\" : \"" + digest + "\",\n"), std::string::npos) << full;
  UploadRecord back;
  ASSERT_EQ(ParseUploadRecord(full, &back), 0);
  EXPECT_EQ(back.md5Sum, digest);
  EXPECT_EQ(back.size, u.size);
  EXPECT_EQ(back.key, u.key);

  DownloadRecord d;
  d.opType = "ResumableDownload";
  d.bucket = "b";
  d.key = "k";
  d.filePath = "/f";
  d.size = 300;
  d.partSize = 102400;
  // Each entry gives part number, a value that does not appear in the record text, size and
  // CRC-64. Part 2 stands before part 1 on purpose: the text keeps the order of the list and does
  // not sort it.
  d.parts = {{2, 0, 102400, 7}, {1, 0, 102400, 18446744073709551615ull}};
  const std::string plain = DownloadRecordText(d, false);
  EXPECT_EQ(plain,
            "{\n\t\"bucket\" : \"b\",\n\t\"filePath\" : \"/f\",\n\t\"key\" : \"k\",\n\t\"mtime\" : \"\",\n"
            "\t\"opType\" : \"ResumableDownload\",\n\t\"partSize\" : 102400,\n\t\"parts\" : \n\t[\n\t\t{\n"
            "\t\t\t\"crc64\" : 7,\n\t\t\t\"partNumber\" : 2,\n\t\t\t\"size\" : 102400\n\t\t},\n\t\t{\n"
            "\t\t\t\"crc64\" : 18446744073709551615,\n\t\t\t\"partNumber\" : 1,\n\t\t\t\"size\" : 102400\n"
            "\t\t}\n\t],\n\t\"size\" : 300\n}");
  // Range members take part in the digest, so a ranged record verifies too.
  DownloadRecord ranged = d;
  ranged.hasRange = true;
  ranged.rangeStart = 100;
  ranged.rangeEnd = 299;
  const std::string rangedText = DownloadRecordText(ranged, true);
  DownloadRecord loaded;
  ASSERT_EQ(ParseDownloadRecord(rangedText, &loaded), 0);
  EXPECT_TRUE(loaded.hasRange);
  EXPECT_EQ(loaded.rangeStart, 100);
  EXPECT_EQ(loaded.rangeEnd, 299);
  // This is how a record is verified: render the parsed record again without its digest and
  // compare the result with the md5Sum it carried. It works only if parsing loses nothing that the
  // text holds.
  EXPECT_EQ(ComputeContentETag(DownloadRecordText(loaded, false)), loaded.md5Sum);
  // The same record without its range gives another digest, so a range that was added, dropped or
  // altered shows up.
  EXPECT_NE(ComputeContentETag(DownloadRecordText(d, false)), loaded.md5Sum);
  ASSERT_EQ(loaded.parts.size(), 2u);
  EXPECT_EQ(loaded.parts[0].partNumber, 2);
  EXPECT_EQ(loaded.parts[1].crc64, 18446744073709551615ull);

  CopyRecord c;
  c.opType = "ResumableCopy";
  c.srcBucket = "src";
  c.srcKey = "s";
  c.bucket = "dst";
  c.key = "t";
  c.uploadID = "U2";
  c.size = 5;
  c.partSize = 102400;
  CopyRecord cback;
  // The full path of a copy record: text with digest, parsed back, rendered again without it and
  // hashed to the same value.
  ASSERT_EQ(ParseCopyRecord(CopyRecordText(c, true), &cback), 0);
  EXPECT_EQ(ComputeContentETag(CopyRecordText(cback, false)), cback.md5Sum);
  EXPECT_EQ(cback.srcKey, "s");
}

TEST(ResumableRecord, UnusableTextsAreRefusedNotTrusted) {
  UploadRecord u;
  u.opType = "ResumableUpload";
  u.uploadID = "U";
  u.size = 1000;
  u.partSize = 102400;
  // The cases below each spoil this one text, so a refusal can be traced to a single changed
  // member.
  const std::string good = UploadRecordText(u, true);
  // `text` with its first `from` made `to`.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    // If the record's layout changes and the searched text is no longer found, the case would run
    // on the unspoilt record; this names the search text that went stale.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The number cases sit at the edges of an unsigned 64-bit size: -1 is below it, and
  // 18446744073709551616 is one above its maximum. A type that JSON could convert, such as true or
  // 1000.5, is refused as well and not rounded or cast.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"not an object", "[1,2]"},
      {"size as text", with(good, "\"size\" : 1000", "\"size\" : \"x\"")},
      {"negative size", with(good, "\"size\" : 1000", "\"size\" : -1")},
      {"size too large", with(good, "\"size\" : 1000", "\"size\" : 18446744073709551616")},
      {"fractional size", with(good, "\"size\" : 1000", "\"size\" : 1000.5")},
      {"boolean size", with(good, "\"size\" : 1000", "\"size\" : true")},
      {"part size 0", with(good, "\"partSize\" : 102400", "\"partSize\" : 0")},
      {"upload id an array", with(good, "\"uploadID\" : \"U\"", "\"uploadID\" : [\"U\"]")},
      {"key an object", with(good, "\"key\" : \"\"", "\"key\" : {}")},
  };
  for (const Case& c : cases) {
    UploadRecord r;
    // Both parsers read the same upload text, and each reports with its own code, so the caller
    // can tell which kind of record failed.
    EXPECT_EQ(ParseUploadRecord(c.text, &r), 101032) << c.name;
    CopyRecord cr;
    EXPECT_EQ(ParseCopyRecord(c.text, &cr), 101035) << c.name;
  }

  DownloadRecord d;
  d.opType = "ResumableDownload";
  d.size = 1000;
  d.partSize = 102400;
  d.parts = {{1, 0, 1000, 5}};
  const std::string dgood = DownloadRecordText(d, true);
  // The code is given per row because a download record fails in two ways: 101041 for text that
  // cannot be parsed, 101042 for a range with only one of its ends.
  struct DCase {
    const char* name;
    std::string text;
    int code;
  };
  // 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, a part number that looks right. A
  // lone rangeEnd of -1 is refused too, so the range is judged by which members are present and
  // not by their values.
  const DCase dcases[] = {
      {"truncated", dgood.substr(0, dgood.size() - 3), 101041},
      {"parts an object", with(dgood, "\"parts\" : \n\t[", "\"parts\" : {\"a\":[") + "", 101041},
      {"part number as text", with(dgood, "\"partNumber\" : 1", "\"partNumber\" : \"1\""), 101041},
      {"part number beyond 32 bits", with(dgood, "\"partNumber\" : 1", "\"partNumber\" : 4294967297"), 101041},
      {"crc negative", with(dgood, "\"crc64\" : 5", "\"crc64\" : -5"), 101041},
      {"only a range start", with(dgood, "\"partSize\" : 102400", "\"partSize\" : 102400, \"rangeStart\" : 0"), 101042},
      {"only a range end", with(dgood, "\"partSize\" : 102400", "\"partSize\" : 102400, \"rangeEnd\" : -1"), 101042},
  };
  for (const DCase& c : dcases) {
    DownloadRecord r;
    EXPECT_EQ(ParseDownloadRecord(c.text, &r), c.code) << c.name;
  }
}

TEST(CheckpointFile, WrittenWholeAndPrivateThroughARename) {
  TempDir dir;
  const std::string path = dir.file("record");
  // The counter runs on across writes, so the test compares differences. Both writes count in
  // full, 5 and 14 bytes, though the second replaced the first.
  const uint64_t before = CheckpointBytesWritten();
  ASSERT_TRUE(WriteCheckpointFile(path, "first"));
  ASSERT_TRUE(WriteCheckpointFile(path, "second, longer"));
  EXPECT_EQ(CheckpointBytesWritten() - before, 5u + 14u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves only the permission bits: the owner may read and write, and group and others
  // get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text;
  ASSERT_EQ(ReadCheckpointFile(path, &text), CheckpointRead::kRead);
  EXPECT_EQ(text, "second, longer");
  // Nothing but the record is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(CheckpointScratchPath(path)));
  // An absent file has its own result, apart from kUnusable, since having no checkpoint is the
  // normal state of a first run.
  EXPECT_EQ(ReadCheckpointFile(dir.file("absent"), &text), CheckpointRead::kAbsent);
  // What a writer killed mid-write left is cleared by the next write, even a
  // link there (not followed).
  WriteText(CheckpointScratchPath(path), "torn");
  ASSERT_TRUE(WriteCheckpointFile(path, "third"));
  const std::string victim = dir.file("victim");
  WriteText(victim, "kept");
  // The scratch name now leads to another file. Opening it for writing through the link would
  // overwrite that file, so the write has to clear the link first; the victim's unchanged text
  // proves that it did.
  ASSERT_EQ(::symlink(victim.c_str(), CheckpointScratchPath(path).c_str()), 0);
  ASSERT_TRUE(WriteCheckpointFile(path, "fourth"));
  EXPECT_EQ(ReadAll(victim), "kept");
  EXPECT_EQ(ReadAll(path), "fourth");
  EXPECT_FALSE(fs::exists(CheckpointScratchPath(path)));
}

TEST(CheckpointFile, ALinkAtTheRecordPathIsNeitherReadNorWrittenThrough) {
  TempDir dir;
  const std::string target = dir.file("victim");
  WriteText(target, "precious");
  const std::string path = dir.file("record");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  std::string text;
  // A link counts as unusable even though its target is a readable regular file.
  EXPECT_EQ(ReadCheckpointFile(path, &text), CheckpointRead::kUnusable);
  // The rename puts the new file in the link's own place, so the target keeps its text and the
  // record path becomes a regular file.
  ASSERT_TRUE(WriteCheckpointFile(path, "record text"));
  EXPECT_EQ(ReadAll(target), "precious");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadAll(path), "record text");
}

TEST(CheckpointFile, BoundsAndDirectoriesThatRefuse) {
  TempDir dir;
  std::string text;
  const std::string big = dir.file("big");
  {
    std::ofstream out(big, std::ios_base::binary);
    // One byte above the limit. The inner scope closes the stream, so the file has its full size
    // before it is read.
    out << std::string(kCheckpointReadLimit + 1, ' ');
  }
  EXPECT_EQ(ReadCheckpointFile(big, &text), CheckpointRead::kUnusable);
  // A refused read leaves no partial content in the caller's string.
  EXPECT_TRUE(text.empty());
  fs::create_directory(dir.file("sub"));
  EXPECT_EQ(ReadCheckpointFile(dir.file("sub"), &text), CheckpointRead::kUnusable);
  // A directory that takes no file: read-only, or for root (whom modes do not
  // stop) /proc.
  std::string ro = "/proc";
  if (::geteuid() != 0) {
    ro = dir.file("ro");
    fs::create_directory(ro);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(WriteCheckpointFile(ro + "/vela-record", "x"));
  EXPECT_FALSE(fs::exists(ro + "/vela-record"));
  // A failed write must leave neither the record nor the file it would have been renamed from.
  EXPECT_FALSE(fs::exists(ro + "/vela-record.new"));
  // Gives back write permission for the clean-up, as TempDir resets only its top directory. /proc
  // is not the test's own and is left as it is.
  if (ro != "/proc") fs::permissions(ro, fs::perms::owner_all);
}

TEST(ResumableRequests, DownloadDefaultsAndChecks) {
  TempDir dir;
  const std::string file = dir.file("out.bin");
  DownloadObjectRequest plain("vela-test", "key", file);
  EXPECT_EQ(plain.PartSize(), 8388608u);
  EXPECT_EQ(plain.ThreadNum(), 3);
  EXPECT_FALSE(plain.hasCheckpointDir());
  EXPECT_EQ(plain.TempFilePath(), file + ".temp");
  // Zero threads are raised to 1 at construction, while a negative count is kept and refused by
  // Validate with 101030, as a case below shows.
  EXPECT_EQ(DownloadObjectRequest("vela-test", "key", file, "", 102400, 0).ThreadNum(), 1);

  struct Case {
    const char* name;
    DownloadObjectRequest request;
    int32_t code;
  };
  // Both ends belong to the range, so 10 to 10 is one byte, and an end of -1 means up to the
  // object's end. Other ends below the start are refused.
  auto ranged = [&](int64_t s, int64_t e) {
    DownloadObjectRequest r("vela-test", "key", file, "", 102400, 2);
    r.setRange(s, e);
    return r;
  };
  const Case cases[] = {
      {"whole", ranged(0, -1), 0},
      {"one byte", ranged(10, 10), 0},
      {"end before start", ranged(5, 4), 101038},
      {"negative start", ranged(-1, 10), 101038},
      {"end below -1", ranged(0, -2), 101038},
      {"small part", DownloadObjectRequest("vela-test", "key", file, "", 102399, 2), 101029},
      {"negative threads", DownloadObjectRequest("vela-test", "key", file, "", 102400, -1), 101030},
      {"missing checkpoint dir", DownloadObjectRequest("vela-test", "key", file, dir.file("none"), 102400, 1),
       101031},
      {"bad bucket", DownloadObjectRequest("Bad_Bucket", "key", file), 101001},
      {"empty path", DownloadObjectRequest("vela-test", "key", std::string()), 101039},
      {"missing directory", DownloadObjectRequest("vela-test", "key", dir.file("none/out")), 101044},
      {"wide path", DownloadObjectRequest("vela-test", "key", std::wstring(L"/tmp/w")), 101068},
  };
  for (const Case& c : cases) EXPECT_EQ(c.request.Validate(), c.code) << c.name;
  // Validation reports a missing directory and does not create it.
  EXPECT_FALSE(fs::exists(dir.file("none")));

  // Validation makes the temporary file and keeps what it holds.
  WriteText(file + ".temp", "kept");
  // Called twice, because the second call finds the temporary file already there and must accept
  // it just as well.
  EXPECT_EQ(plain.Validate(), 0);
  EXPECT_EQ(plain.Validate(), 0);
  EXPECT_EQ(ReadAll(file + ".temp"), "kept");
  const std::string link = dir.file("linked");
  // A link to a file that does not exist: creating the temporary file through it would make that
  // file elsewhere. The request has to fail, and the link's target must still be absent.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), (link + ".temp").c_str()), 0);
  EXPECT_EQ(DownloadObjectRequest("vela-test", "key", link).Validate(), 101044);
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));

  DownloadObjectRequest headers("vela-test", "key", file);
  headers.addResponseHeaders(RequestResponseHeader::ContentType, "a");
  headers.addResponseHeaders(RequestResponseHeader::ContentType, "b");
  headers.addResponseHeaders(RequestResponseHeader::ContentDisposition, "c");
  EXPECT_EQ(headers.ResponseHeaderParameters(),
            (ParameterCollection{{"response-content-disposition", "c"}, {"response-content-type", "b"}}));
}

TEST(ResumableRequests, CopyOptionsLiveInTheMetadata) {
  MultiCopyObjectRequest plain("dst-bucket", "t", "src-bucket", "a b/\xC3\xA9");
  EXPECT_EQ(plain.PartSize(), 8388608u);
  EXPECT_EQ(plain.ThreadNum(), 3);
  // The source key goes into the header as raw bytes, with the blank and the accented letter not
  // percent-encoded.
  EXPECT_EQ(plain.MetaData().HttpMetaData(), (HeaderCollection{{"x-yorb-copy-source", "/src-bucket/a b/\xC3\xA9"}}));
  EXPECT_TRUE(plain.MetaData().UserMetaData().empty());
  EXPECT_EQ(plain.SourceIfMatchETag(), "");
  // The getter returns an empty string both for an absent condition and for an empty one; only
  // hasHeader tells them apart. Setting the empty value still creates the header.
  plain.setSourceIfMatchETag("");
  EXPECT_EQ(plain.SourceIfMatchETag(), "");
  EXPECT_TRUE(plain.MetaData().hasHeader("x-yorb-copy-source-if-match"));
  plain.setMetadataDirective(MetadataDirective::Replace);
  plain.setMetadataDirective(MetadataDirective::Copy);
  EXPECT_EQ(plain.MetaData().HttpMetaData().at("x-yorb-metadata-directive"), "COPY");
  plain.setAcl(CannedAccessControlList::PublicRead);
  // Found under an upper-case name, so the header collection ignores letter case in its lookup.
  EXPECT_EQ(plain.MetaData().HttpMetaData().at("X-YORB-OBJECT-ACL"), "public-read");

  ObjectMetaData meta;
  meta.setContentType("text/plain");
  MultiCopyObjectRequest withMeta("dst-bucket", "t", "src-bucket", "s", "", meta);
  // Metadata handed in by the caller is held as it came: the copy-source header is not among its
  // entries here.
  EXPECT_EQ(withMeta.MetaData().HttpMetaData(), (HeaderCollection{{"Content-Type", "text/plain"}}));

  // Validate looks at the destination's bucket name only; a malformed source name passes at this
  // stage.
  EXPECT_EQ(MultiCopyObjectRequest("dst-bucket", "t", "Bad_Src", "s").Validate(), 0);
  EXPECT_EQ(MultiCopyObjectRequest("Bad_Dst", "t", "src-bucket", "s").Validate(), 101001);
  EXPECT_EQ(MultiCopyObjectRequest("dst-bucket", "t", "src-bucket", "s", "", 102399, 1).Validate(), 101029);
  EXPECT_EQ(MultiCopyObjectRequest("dst-bucket", "t", "src-bucket", "s", "", 102400, 1).Validate(), 0);
  EXPECT_EQ(MultiCopyObjectRequest("dst-bucket", "t", "src-bucket", "s", "", 102400, 0).ThreadNum(), 1);
  EXPECT_EQ(MultiCopyObjectRequest("dst-bucket", "t", "src-bucket", "s", "", 102400, -2).Validate(), 101030);
  EXPECT_EQ(MultiCopyObjectRequest("dst-bucket", "t", "src-bucket", "s", std::wstring(L"/tmp")).Validate(), 101068);
}

TEST(ResumableRequests, UploadNeedsAReadableRegularFile) {
  TempDir dir;
  const std::string file = dir.file("in.bin");
  WriteText(file, "data");
  struct Case {
    const char* name;
    UploadObjectRequest request;
    int32_t code;
  };
  const Case cases[] = {
      {"file", UploadObjectRequest("vela-test", "k", file), 0},
      {"empty path", UploadObjectRequest("vela-test", "k", ""), 101027},
      {"missing file", UploadObjectRequest("vela-test", "k", dir.file("none")), 101028},
      {"directory", UploadObjectRequest("vela-test", "k", dir.path()), 101028},
      {"bad key", UploadObjectRequest("vela-test", "/k", file), 101002},
      {"small part", UploadObjectRequest("vela-test", "k", file, "", 1024, 1), 101029},
  };
  for (const Case& c : cases) EXPECT_EQ(c.request.Validate(), c.code) << c.name;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string version = FileVersionText(st);
  // The text starts with the file's size, 4 for the word written above, then a hyphen. rfind from
  // position 0 tests for a prefix.
  EXPECT_EQ(version.rfind("4-", 0), 0u) << version;
  EXPECT_EQ(version.size() - version.find('.') - 1, 9u) << version;  // nanoseconds, zero-padded
}

// A part's stream puts every byte handed in at its place in the file, in the
// order handed in, and its CRC-64 and count are of those bytes: pieces of
// the sizes a part GET's answer comes in (libcurl hands up to 256 KiB at a
// time), small and large mixed, around its 1 MiB write buffer, and a rewind
// that starts the part again.
TEST(PartFileStream, PiecesLandInPlaceWithTheirCrc) {
  // Each row is one part, given as the sizes of successive writes.
  struct Row {
    const char* name;
    std::vector<size_t> pieces;  // 0: a rewind to the part's start
  };
  constexpr size_t K = 1024;
  const Row rows[] = {
      {"small pieces past the buffer", std::vector<size_t>(300, 4 * K)},
      {"one large piece", {256 * K}},
      {"small, large, small", {5 * K, 256 * K, 3, 200 * K, 64 * K - 1, 64 * K, 7}},
      {"large pieces past the buffer", {256 * K, 256 * K, 256 * K, 256 * K, 256 * K}},
      {"a filled buffer, then large", {1000 * K, 30 * K, 100 * K, 1}},
      {"a rewind after a large piece", {4 * K, 300 * K, 0, 2 * K, 128 * K, 9}},
  };
  TempDir dir;
  std::mt19937 rng(7);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file("part.bin");
    // An odd offset, so code that rounds positions to a block or buffer boundary would put bytes
    // in the wrong place.
    constexpr int64_t kBase = 12345;
    constexpr size_t kRoom = 2 * 1024 * K;
    {
      // The file is filled with one known byte first, so any byte written outside the part's
      // range, or left out within it, differs from what is expected.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(kBase + kRoom, '\xEE');
    }
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string expected(kRoom, '\xEE');  // the part's range as it must end
    // Separate from expected because a rewind treats them differently: count and CRC start again
    // from nothing, while bytes already handed in stay in the file. In the last row 304 KiB are
    // written and then only 130 KiB and 9 bytes, so the tail of the first run is still expected.
    std::string since_rewind;
    size_t at = 0;
    {
      // Declared before the stream, so it outlives it; the stream holds a pointer to it.
      std::mutex lock;
      PartFileStream stream(fd, kBase, &lock);
      for (size_t size : row.pieces) {
        if (size == 0) {
          stream.seekp(0);
          at = 0;
          since_rewind.clear();
          continue;
        }
        std::string piece(size, '\0');
        for (char& c : piece) c = static_cast<char>(rng());
        stream.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        expected.replace(at, size, piece);
        since_rewind += piece;
        at += size;
      }
      // Small pieces may still be in the buffer, so they have to reach the file before the
      // counters and the content are judged.
      stream.flush();
      EXPECT_FALSE(stream.buffer().failed());
      EXPECT_EQ(stream.buffer().written(), static_cast<int64_t>(since_rewind.size()));
      EXPECT_EQ(stream.buffer().crc64(), CRC64::CalcCRC(0, since_rewind.data(), since_rewind.size()));
    }
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), kBase + kRoom);
    EXPECT_EQ(file.substr(0, kBase), std::string(kBase, '\xEE')) << "bytes before the part's base changed";
    // EXPECT_TRUE and not EXPECT_EQ, so a failure does not print two megabytes of random bytes.
    EXPECT_TRUE(file.substr(kBase) == expected) << "the part's bytes are not where they were handed in";
  }
}

// A write the file refuses fails the stream, small piece or large: a part
// written short is never taken as whole.
TEST(PartFileStream, ARefusedWriteFailsTheStream) {
  TempDir dir;
  const std::string path = dir.file("part.bin");
  std::ofstream(path, std::ios::binary) << "x";
  for (size_t size : {size_t{100}, size_t{300} << 10}) {
    SCOPED_TRACE(size);
    // A descriptor opened for reading refuses writes for every user, root included, which file
    // modes would not do.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    PartFileStream stream(fd, 0);
    const std::string piece(size, 'a');
    stream.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    // A piece of 100 bytes may only sit in the buffer after write, and meets the refusal when it
    // is flushed. Without this step the small case could look successful.
    stream.flush();
    EXPECT_TRUE(stream.buffer().failed());
    EXPECT_LT(stream.buffer().written(), static_cast<int64_t>(size));
    ::close(fd);
  }
}

// Parts that share a pool hand one write buffer on: a part takes it at its
// first write and gives it back when finished (everything written out), and
// a write after that fails its stream instead of landing unbuffered.
TEST(PartFileStream, FinishedPartsHandTheirBufferOn) {
  TempDir dir;
  const std::string path = dir.file("parts.bin");
  constexpr size_t kPart = 300 << 10;
  std::ofstream(path, std::ios::binary) << std::string(3 * kPart, '\0');
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto pool = std::make_shared<PartBufferPool>();
  std::mutex lock;
  std::string expected;
  // The counter also holds buffers made by earlier tests, so only the growth from here on is
  // compared.
  const uint64_t made_before = PartWriteBuffersMade();
  for (int i = 0; i < 3; ++i) {
    PartFileStream stream(fd, static_cast<int64_t>(i * kPart), &lock, pool);
    const std::string piece(kPart, static_cast<char>('a' + i));
    stream.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    // Finish writes out what is left and returns the buffer to the pool, so the next round takes
    // it over and makes none of its own.
    EXPECT_TRUE(stream.Finish());
    EXPECT_EQ(stream.buffer().written(), static_cast<int64_t>(kPart));
    expected += piece;
    if (i == 2) {
      // Comes at the end of the last part, which is the end of the file. Had it landed, the file
      // would be 4 bytes longer than expected and the final comparison would fail too.
      stream.write("late", 4);
      EXPECT_TRUE(stream.buffer().failed()) << "a write after the part finished";
    }
  }
  EXPECT_EQ(PartWriteBuffersMade() - made_before, 1u) << "each part made its own buffer";
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(file == expected) << "a finished part's bytes are not all in the file";
}

}  // namespace
}  // namespace NimbusCloud::YORB
