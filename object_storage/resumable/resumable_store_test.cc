// The resumable transfers against the loopback object store: whole and ranged
// downloads, resumes from checkpoints that are intact, damaged or stale, and
// temporary files that were changed between runs; uploads and copies with
// their faults.
#include <iostream>

#include "object_storage/resumable/part_file_stream.h"
#include "object_storage/resumable/resumable_test_support.h"

namespace NimbusCloud::YORB {
namespace {

using namespace resumable_testing;

// Ten full parts and a tail of 12345 bytes make eleven part GETs over four threads. The test
// checks the file, the progress, the reported metadata and what is left on disk after one
// undisturbed run.
TEST_F(ResumableStoreTest, DownloadInPartsEqualsTheObject) {
  const std::string data = RandomData(10 * kPart + 12345, 7);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/whole", data));
  const std::string file = path("whole.bin");
  DownloadObjectRequest request = Download("dl/whole", file, 4);
  Progress progress;
  request.setTransferProgress({&OnProgress, &progress});
  const uint64_t buffers_before = PartWriteBuffersMade();
  const auto outcome = Client()->ResumableDownloadObject(request);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  // The parts' write buffers are reused: at most one for each thread.
  EXPECT_LE(PartWriteBuffersMade() - buffers_before, 4u);
  EXPECT_EQ(FileText(file), data);
  // After success neither the temporary file nor a checkpoint may remain: a leftover record would
  // offer the next run something to resume.
  EXPECT_FALSE(fs::exists(file + ".temp"));
  EXPECT_TRUE(CheckpointFiles().empty());
  EXPECT_EQ(progress.sum, data.size());
  EXPECT_EQ(progress.last, static_cast<int64_t>(data.size()));
  EXPECT_EQ(progress.total, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(progress.rising);
  // The result has to describe the whole object although it was fetched in parts: the length is
  // 1036345 and not the 102400 or 12345 of one part, there is no Content-Range of a single part,
  // and the header with the client's own CRC must not show.
  const ObjectMetaData& meta = outcome.result().Metadata();
  EXPECT_EQ(meta.ContentLength(), static_cast<int64_t>(data.size()));
  EXPECT_FALSE(meta.hasHeader("Content-Range"));
  EXPECT_FALSE(meta.hasHeader("x-yorb-hash-crc64ecma-by-client"));
  EXPECT_EQ(meta.CRC64(), LzmaCrc(data));
  const auto gets = PartGets();
  ASSERT_EQ(gets.size(), 11u);
  // Each part GET must name the stored version's ETag in If-Match, which is what makes the store
  // refuse a part once the object is replaced. Quotes are trimmed because the header may carry
  // them and the stored value does not.
  const auto stored = store_->Object(kBucket, "dl/whole");
  ASSERT_TRUE(stored.has_value());
  for (const auto& g : gets) EXPECT_EQ(TrimQuotes(g.Header("If-Match").c_str()), stored->etag);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 is the mode Validate() gives a temporary file that it
  // creates, and the finished file still has it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A store that answers without the object's CRC-64: the download is taken
// as a plain GET takes it, on the client's own CRCs of the parts.
TEST_F(ResumableStoreTest, AnObjectWithoutACrcDownloadsWhole) {
  const std::string data = RandomData(4 * kPart + 77, 53);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/nocrc", data));
  ObjectStoreFault missing;
  missing.times = -1;
  missing.crc = "missing";
  ASSERT_TRUE(store_->AddFault(Match("GET", "dl/nocrc"), {missing}));
  const std::string file = path("nocrc.bin");
  // The plain GET sets the standard: it succeeds under the same fault, so the download in parts
  // has to succeed as well.
  ASSERT_TRUE(Client()->GetObject(kBucket, "dl/nocrc").isSuccess());
  const auto outcome = Client()->ResumableDownloadObject(Download("dl/nocrc", file));
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  EXPECT_EQ(FileText(file), data);
  EXPECT_TRUE(CheckpointFiles().empty());
  EXPECT_EQ(PartGets().size(), 5u);
}

// An object of at least one part size is fetched by part GETs, a smaller one by a plain GET. With
// parts of 102400 bytes, an object of 102400 takes one part GET, one of 102399 a plain GET and one
// of 102401 two part GETs, the second for a single byte.
TEST_F(ResumableStoreTest, PartSizeDecidesBetweenOneRequestAndParts) {
  struct Case {
    size_t size;
    int partGets;
    int plainGets;
  };
  const Case cases[] = {{kPart, 1, 0}, {kPart - 1, 0, 1}, {kPart + 1, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    store_->ClearRequests();
    const std::string data = RandomData(c.size, c.size);
    ASSERT_TRUE(store_->PutObject(kBucket, "dl/edge", data));
    const std::string file = path("edge.bin");
    const auto outcome = Client()->ResumableDownloadObject(Download("dl/edge", file));
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
    EXPECT_EQ(FileText(file), data);
    EXPECT_EQ(static_cast<int>(PartGets().size()), c.partGets);
    EXPECT_EQ(PlainGets(), c.plainGets);
    EXPECT_FALSE(fs::exists(file + ".temp"));
    EXPECT_EQ(outcome.result().Content(), nullptr);
    EXPECT_TRUE(CheckpointFiles().empty());
  }
}

// 60000 bytes are less than one part, so this covers the path with a single GET, cut off after
// 20000 bytes on each try. An older file at the destination must come through unharmed.
TEST_F(ResumableStoreTest, OneRequestPathFailingMidBodyLeavesTheDestination) {
  const std::string data = RandomData(60000, 3);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/small", data));
  const std::string file = path("small.bin");
  WriteText(file, "the old content");
  ObjectStoreFault drop;
  // -1 keeps the connection dropping on retries too; a single drop could be made good by a second
  // try, and the download would succeed.
  drop.times = -1;
  drop.drop_response_after = 20000;
  ASSERT_TRUE(store_->AddFault(Match("GET", "dl/small"), {drop}));
  const auto outcome = Client()->ResumableDownloadObject(Download("dl/small", file));
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(FileText(file), "the old content");
  // Neither the temporary file of the request nor the one of this path is left.
  std::vector<std::string> left;
  // A listing of the whole directory also catches temporary files whose names the test does not
  // know. It is sorted because directory_iterator promises no order; cp is the checkpoint
  // directory.
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"cp", "small.bin"}));
  store_->ClearFaults();
  ASSERT_TRUE(Client()->ResumableDownloadObject(Download("dl/small", file)).isSuccess());
  EXPECT_EQ(FileText(file), data);
}

// Validate() can open the pipe for writing, so the request passes its checks and the failure comes
// only when a part is written at an offset, which a pipe does not support. That separates this
// error from 101044, where the temporary file cannot be opened at all.
TEST_F(ResumableStoreTest, APartTheTemporaryFileCannotTakeIsATemporaryFileWriteFailure) {
  const std::string data = RandomData(3 * kPart, 19);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/unwritable", data));
  const std::string file = path("unwritable.bin");
  WriteText(file, "the old content");
  // A pipe opens like the file (with a reader held, it opens for writing at
  // once) but takes no positioned write.
  ASSERT_EQ(::mkfifo((file + ".temp").c_str(), 0600), 0);
  // O_NONBLOCK lets this open return although nobody writes yet; without it the test would wait
  // here for a writer that comes only later.
  const int reader = ::open((file + ".temp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto outcome = Client()->ResumableDownloadObject(Download("dl/unwritable", file));
  ::close(reader);
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "ClientError:100004");
  EXPECT_EQ(outcome.error().Message(), "The part was not written whole to the temp file.");
  EXPECT_EQ(FileText(file), "the old content");
}

// Each case breaks a ranged download after its first part and runs it again. Ranges of 250000 and
// 299000 bytes both make three parts of up to 102400 bytes, so the rerun has two left to fetch.
TEST_F(ResumableStoreTest, RangedDownloadsResumeFromTheirCheckpoint) {
  const std::string data = RandomData(300000, 11);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/ranged", data));
  struct Case {
    int64_t start, end;
    std::string expected;
    std::string contentRange;
  };
  // Both ends are inclusive: 250099 - 100 + 1 = 250000 bytes. An open end and an end of 900000
  // both stop at the last byte, 299999, and so give the same Content-Range.
  const Case cases[] = {
      {100, 250099, data.substr(100, 250000), "bytes 100-250099/300000"},
      {1000, -1, data.substr(1000), "bytes 1000-299999/300000"},
      {1000, 900000, data.substr(1000), "bytes 1000-299999/300000"},  // end clipped to the object
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentRange + " from " + std::to_string(c.end));
    const std::string file = path("ranged.bin");
    // Both runs need the same range, since a record whose range does not match is set aside. One
    // thread makes the break exact: part 1 is finished and part 2 refused before another could
    // start.
    auto request = [&] {
      DownloadObjectRequest r = Download("dl/ranged", file, 1);
      r.setRange(c.start, c.end);
      return r;
    };
    store_->ClearFaults();
    ASSERT_TRUE(store_->AddFault(Match("GET", "dl/ranged"), PassThenRefuse(1)));
    ASSERT_FALSE(Client()->ResumableDownloadObject(request()).isSuccess());
    ASSERT_EQ(CheckpointFiles().size(), 1u);
    store_->ClearFaults();
    store_->ClearRequests();
    const auto outcome = Client()->ResumableDownloadObject(request());
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
    EXPECT_EQ(FileText(file), c.expected);
    EXPECT_EQ(PartGets().size(), 2u);  // the first part came from the checkpoint
    EXPECT_EQ(outcome.result().Metadata().HttpMetaData().at("Content-Range"), c.contentRange);
    EXPECT_EQ(outcome.result().Metadata().ContentLength(), static_cast<int64_t>(c.expected.size()));
    EXPECT_TRUE(CheckpointFiles().empty());
    EXPECT_FALSE(fs::exists(file + ".temp"));
  }
  // A start past the object names nothing.
  DownloadObjectRequest beyond = Download("dl/ranged", path("beyond.bin"));
  // The last byte is at 299999, so 300000 is the first start that names nothing. Validate()
  // accepts the pair as it does not know the size; the refusal with the same code comes once the
  // size is known, and the temporary file that Validate() created has to be gone afterwards.
  beyond.setRange(300000, -1);
  const auto outcome = Client()->ResumableDownloadObject(beyond);
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "ValidateError");
  EXPECT_EQ(outcome.error().Message(), GetModelErrorMsg(101038));
  EXPECT_FALSE(fs::exists(path("beyond.bin.temp")));
}

// What a rerun makes of a checkpoint of four finished parts (of ten), changed
// in one way each: resumed (six part GETs) or set aside for a fresh start (ten).
TEST_F(ResumableStoreTest, CheckpointTable) {
  const std::string data = RandomData(10 * kPart, 5);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/table", data));
  const std::string file = path("table.bin");
  // Changes the raw JSON and leaves the old digest in place. The assertion makes the case fail
  // when the text is not found, as after a change of the record's format; otherwise the record
  // would go in unedited.
  auto edit = [](const std::string& from, const std::string& to) {
    return [from, to](std::string& text, DownloadRecord&) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
  };
  // Changes of values with the digest made to fit: only the value checks stand.
  auto value = [](std::function<void(DownloadRecord&)> change) {
    return [change](std::string& text, DownloadRecord& record) {
      change(record);
      record.md5Sum.clear();
      text = DownloadRecordText(record, true);
    };
  };
  struct Case {
    const char* name;
    std::function<void(std::string&, DownloadRecord&)> change;
    size_t partGets;
  };
  // Ten parts less the four recorded make 6 GETs; a part whose recorded CRC does not fit its bytes
  // is fetched again by itself, hence 7; anything that puts the record as a whole in doubt gives
  // 10. In the md5Sum case, + 11 steps over the six letters and the five characters between name
  // and value to the digest's first character, and ^= 1 changes it to another one.
  const Case cases[] = {
      {"unchanged", [](std::string&, DownloadRecord&) {}, 6},
      {"digest recomputed, nothing else", value([](DownloadRecord&) {}), 6},
      {"truncated JSON", [](std::string& t, DownloadRecord&) { t.resize(t.size() / 2); }, 10},
      {"edited md5Sum", [](std::string& t, DownloadRecord&) { t[t.find("md5Sum") + 11] ^= 1; }, 10},
      {"size as text", edit("\"size\" : 1024000", "\"size\" : \"x\""), 10},
      {"negative size", edit("\"size\" : 1024000", "\"size\" : -1024000"), 10},
      {"partSize 0", edit("\"partSize\" : 102400", "\"partSize\" : 0"), 10},
      {"part number beyond the count", value([](DownloadRecord& r) { r.parts[0].partNumber = 11; }), 10},
      {"part number 0", value([](DownloadRecord& r) { r.parts[0].partNumber = 0; }), 10},
      {"part number repeated", value([](DownloadRecord& r) { r.parts[1].partNumber = r.parts[0].partNumber; }), 10},
      {"size off the grid", value([](DownloadRecord& r) { r.parts[0].size -= 1; }), 10},
      {"part size off the grid", value([](DownloadRecord& r) { r.partSize = 204800; }), 10},
      {"part size below the least", value([](DownloadRecord& r) { r.partSize = 1024; }), 10},
      {"object size changed", value([](DownloadRecord& r) { r.size += 1; }), 10},
      {"range added", value([](DownloadRecord& r) { r.hasRange = true; }), 10},
      {"wrong crc of a part", value([](DownloadRecord& r) { r.parts[2].crc64 ^= 1; }), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file + ".temp");
    Interrupt("dl/table", file, 4);
    const std::string record = CheckpointFiles()[0];
    std::string text = FileText(record);
    DownloadRecord parsed;
    // The untouched record has to parse, so that a refusal later comes from the edit and from
    // nothing else. The parsed form is also what the value changes start from.
    ASSERT_EQ(ParseDownloadRecord(text, &parsed), 0);
    c.change(text, parsed);
    WriteText(record, text);
    const auto outcome = Client()->ResumableDownloadObject(Download("dl/table", file, 2));
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
    EXPECT_EQ(FileText(file), data);
    EXPECT_EQ(PartGets().size(), c.partGets);
    EXPECT_TRUE(CheckpointFiles().empty());
    EXPECT_FALSE(fs::exists(file + ".temp"));
  }
}

TEST_F(ResumableStoreTest, CheckpointFilesStayInTheirDirectoryAndPrivate) {
  const std::string data = RandomData(10 * kPart, 9);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/files", data));
  const std::string file = path("files.bin");
  Interrupt("dl/files", file, 3);
  const std::string record = CheckpointFiles()[0];
  EXPECT_EQ(fs::path(record).filename().string(),
            ComputeContentETag(std::string("yorb://") + kBucket + "/dl/files") + "--" + ComputeContentETag(file));
  struct stat st {};
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((file + ".temp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link at the record path: not followed, its target unchanged.
  const std::string victim = path("victim.txt");
  WriteText(victim, "do not touch");
  // The record gives way to a link, so the rerun finds no usable record and fetches all ten parts,
  // the three finished ones included. Nothing it writes as its own record may go through the link.
  fs::remove(record);
  ASSERT_EQ(::symlink(victim.c_str(), record.c_str()), 0);
  store_->ClearRequests();
  ASSERT_TRUE(Client()->ResumableDownloadObject(Download("dl/files", file)).isSuccess());
  EXPECT_EQ(FileText(victim), "do not touch");
  EXPECT_EQ(FileText(file), data);
  EXPECT_EQ(PartGets().size(), 10u);
  EXPECT_TRUE(CheckpointFiles().empty());

  // A directory that refuses the record: the download still succeeds, with one warning.
  ClearLog();
  const auto outcome = Client()->ResumableDownloadObject(
      DownloadObjectRequest(kBucket, "dl/files", path("ro.bin"), RefusingCheckpointDir(), kPart, 3));
  // The permissions come back before any assertion, because a failing ASSERT leaves the test at
  // once and the directory would stay locked.
  fs::permissions(cp(), fs::perms::owner_all);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
  EXPECT_EQ(FileText(path("ro.bin")), data);
  // One warning for the whole run, though there are ten parts after which a record could be
  // written.
  EXPECT_EQ(RecordWriteWarnings(), 1u) << g_log;
}

TEST_F(ResumableStoreTest, TheTemporaryFileIsCheckedNotTrusted) {
  const std::string data = RandomData(10 * kPart, 13);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/temp", data));
  const std::string file = path("temp.bin");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    size_t partGets;
  };
  // A deleted file loses all four parts: 10 GETs. Cut to 204810 bytes it still holds parts 1 and
  // 2, with 10 bytes of part 3: 8 GETs. The changed byte at 102477 lies in part 2, so parts 1, 3
  // and 4 stay: 7 GETs.
  const Case cases[] = {
      {"deleted", [](const std::string& t) { fs::remove(t); }, 10},
      {"truncated in part 3", [](const std::string& t) { fs::resize_file(t, 2 * kPart + 10); }, 8},
      {"one byte changed in part 2",
       [](const std::string& t) {
         std::fstream f(t, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
         f.seekg(kPart + 77);
         const char ch = static_cast<char>(f.get());
         // get() has moved the position on by one, so it is set back to the same byte; a file
         // stream also needs a seek between reading and writing.
         f.seekp(kPart + 77);
         f.put(static_cast<char>(ch ^ 0x20));
       },
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file + ".temp");
    Interrupt("dl/temp", file, 4);
    c.change(file + ".temp");
    const auto outcome = Client()->ResumableDownloadObject(Download("dl/temp", file));
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
    EXPECT_EQ(FileText(file), data);
    EXPECT_EQ(PartGets().size(), c.partGets);
  }
  // A longer leftover temporary file: the result is exactly the object.
  WriteText(file + ".temp", RandomData(data.size() + 5000, 1));
  // The last run removed its checkpoint, so the leftover bytes belong to no record. The 5000 bytes
  // beyond the object's end must be cut off, or the file would be longer than the object.
  ASSERT_TRUE(Client()->ResumableDownloadObject(Download("dl/temp", file)).isSuccess());
  EXPECT_EQ(FileText(file), data);
}

// Unlike a refused part, a CRC mismatch removes both the checkpoint and the temporary file. Kept
// parts would be taken up again by the next run, which could then fail in the same way.
TEST_F(ResumableStoreTest, CrcMismatchStartsTheNextRunAfresh) {
  const std::string data = RandomData(5 * kPart, 17);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/crc", data));
  const std::string file = path("crc.bin");
  WriteText(file, "before");
  ObjectStoreFault wrong;
  wrong.times = -1;
  wrong.crc = "wrong";
  ASSERT_TRUE(store_->AddFault(Match("GET", "dl/crc"), {wrong}));
  const auto outcome = Client()->ResumableDownloadObject(Download("dl/crc", file));
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "CrcCheckError");
  EXPECT_EQ(outcome.error().Message(), "ResumableDownload object CRC checksum fail.");
  EXPECT_TRUE(CheckpointFiles().empty());
  EXPECT_FALSE(fs::exists(file + ".temp"));
  EXPECT_EQ(FileText(file), "before");
  store_->ClearFaults();
  store_->ClearRequests();
  ASSERT_TRUE(Client()->ResumableDownloadObject(Download("dl/crc", file)).isSuccess());
  EXPECT_EQ(FileText(file), data);
  EXPECT_EQ(PartGets().size(), 5u);
}

// Replaces the object after about three of eight parts. The If-Match of the next part GET then no
// longer holds, and the download has to fail rather than join parts of two versions.
TEST_F(ResumableStoreTest, AnObjectReplacedMidDownloadIsNeverMixed) {
  const std::string first = RandomData(8 * kPart, 19);
  const std::string second = RandomData(8 * kPart, 23);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/replaced", first));
  const std::string file = path("replaced.bin");
  DownloadObjectRequest request = Download("dl/replaced", file, 1);
  Progress progress;
  std::atomic<bool> replaced{false};
  progress.hook = [&](int64_t transferred) {
    // Progress is reported many times; exchange() lets only the first call past the threshold
    // replace the object.
    if (transferred >= static_cast<int64_t>(3 * kPart) && !replaced.exchange(true)) {
      EXPECT_TRUE(store_->ReplaceObject(kBucket, "dl/replaced", second));
    }
  };
  request.setTransferProgress({&OnProgress, &progress});
  const auto outcome = Client()->ResumableDownloadObject(request);
  ASSERT_TRUE(replaced);
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "PreconditionFailed");
  EXPECT_FALSE(fs::exists(file));
  // The rerun finds another version: nothing of the first is kept.
  store_->ClearRequests();
  const auto again = Client()->ResumableDownloadObject(Download("dl/replaced", file));
  ASSERT_TRUE(again.isSuccess()) << again.error().Code();
  EXPECT_EQ(FileText(file), second);
  EXPECT_EQ(PartGets().size(), 8u);
}

TEST_F(ResumableStoreTest, AnObjectReplacedBetweenRunsByOneOfEqualSizeIsFetchedWhole) {
  // Equal sizes take away the simplest sign of a change; the ETags, checked below to differ, must
  // give it.
  const std::string first = RandomData(10 * kPart, 113);
  const std::string second = RandomData(10 * kPart, 127);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/swapped", first));
  const std::string file = path("swapped.bin");
  Interrupt("dl/swapped", file, 4);
  const std::string old_etag = store_->Object(kBucket, "dl/swapped")->etag;
  ASSERT_TRUE(store_->ReplaceObject(kBucket, "dl/swapped", second));
  const std::string new_etag = store_->Object(kBucket, "dl/swapped")->etag;
  ASSERT_NE(old_etag, new_etag);
  // The record names the first version: none of its four parts is kept, and
  // every part GET is bound to the version the run started with.
  const auto outcome = Client()->ResumableDownloadObject(Download("dl/swapped", file));
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
  // Compared through EXPECT_TRUE so that a failure does not print two strings of about a megabyte
  // each.
  EXPECT_TRUE(FileText(file) == second);
  const auto gets = PartGets();
  EXPECT_EQ(gets.size(), 10u);
  for (const auto& r : gets) {
    std::string condition = r.Header("If-Match");
    condition.erase(std::remove(condition.begin(), condition.end(), '"'), condition.end());
    EXPECT_EQ(condition, new_etag) << r.Header("Range");
  }
  EXPECT_TRUE(CheckpointFiles().empty());
  EXPECT_FALSE(fs::exists(file + ".temp"));
}

TEST_F(ResumableStoreTest, DisabledMidDownloadStopsAndTheRerunResumes) {
  const std::string data = RandomData(12 * kPart, 29);
  ASSERT_TRUE(store_->PutObject(kBucket, "dl/disabled", data));
  const std::string file = path("disabled.bin");
  auto client = Client();
  ObjectStoreFault slow;
  slow.times = -1;
  // 204800 bytes per second, or half a second for a part, gives the stop something to interrupt in
  // the middle of a part.
  slow.throttle_bytes_per_s = 2 * kPart;
  ASSERT_TRUE(store_->AddFault(Match("GET", "dl/disabled"), {slow}));
  DownloadObjectRequest request = Download("dl/disabled", file, 2);
  Progress progress;
  DisableAfter stop;
  // Armed before the run, since it works through the progress callback. The request holds the
  // address of progress, so progress has to live until the transfer returns.
  stop.Arm(progress, *client, static_cast<int64_t>(4 * kPart));
  request.setTransferProgress({&OnProgress, &progress});
  const auto outcome = client->ResumableDownloadObject(request);
  ASSERT_TRUE(stop.disabled);
  const auto ms = stop.MsSinceDisabled();
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "ClientError:100002");
  // At once: a throttled part takes half a second, the rest of the object three.
  EXPECT_LT(ms, 400) << ms;
  ASSERT_EQ(CheckpointFiles().size(), 1u);
  DownloadRecord record;
  ASSERT_EQ(ParseDownloadRecord(FileText(CheckpointFiles()[0]), &record), 0);
  // Two threads have at most two parts under way, so of four parts' worth of bytes at least two
  // parts are finished. The exact number can vary from run to run, which is why the last check
  // subtracts what the record holds.
  EXPECT_GE(record.parts.size(), 2u);
  client->EnableRequest();
  store_->ClearFaults();
  store_->ClearRequests();
  ASSERT_TRUE(client->ResumableDownloadObject(Download("dl/disabled", file)).isSuccess());
  EXPECT_EQ(FileText(file), data);
  EXPECT_EQ(PartGets().size(), 12u - record.parts.size());
}


// Uploads.

class ResumableUploadTest : public ResumableStoreTest {
 protected:
  UploadObjectRequest Upload(const std::string& key, const std::string& file, int threads = 3) {
    return UploadObjectRequest(kBucket, key, file, cp(), kPart, threads);
  }
  // Sorted, since threads send in no fixed order. Repeats are kept, so a retried part shows twice,
  // as in {1, 2, 3, 3, 4}.
  std::vector<int> SentParts() {
    std::vector<int> out;
    for (auto& r : store_->Requests())
      if (r.op == "upload-part") out.push_back(r.part_number);
    std::sort(out.begin(), out.end());
    return out;
  }
  int Count(const std::string& op) {
    int n = 0;
    for (auto& r : store_->Requests()) n += r.op == op;
    return n;
  }
  // Looks at uploads that are still open; a completed one is no longer listed, so an empty result
  // after success shows that none was left behind.
  std::vector<int> StoredParts(const std::string& key) {
    std::vector<int> out;
    for (const auto& u : store_->Uploads(kBucket))
      if (u.key == key)
        for (const auto& p : u.parts) out.push_back(p.number);
    return out;
  }
  // An upload of `key` that stops after `parts` parts (one thread): the
  // store holds those, and the checkpoint names the upload.
  void Interrupt(const std::string& key, const std::string& file, int parts) {
    store_->ClearFaults();
    // With one thread the parts pass in order until the refusal, so exactly the first ones, from
    // part 1 on, are stored.
    ASSERT_TRUE(store_->AddFault(Match("PUT", key, "upload-part"), PassThenRefuse(parts)));
    const auto outcome = Client()->ResumableUploadObject(Upload(key, file, 1));
    // An ASSERT in a helper ends only the helper. A test that must not go on after a failed set-up
    // has to ask HasFatalFailure() itself.
    ASSERT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.error().Code(), "AccessDenied");
    store_->ClearFaults();
    store_->ClearRequests();
    ASSERT_EQ(CheckpointFiles().size(), 1u);
    ASSERT_EQ(StoredParts(key).size(), static_cast<size_t>(parts));
  }
  void ExpectStored(const std::string& key, const std::string& data) {
    const auto object = store_->Object(kBucket, key, true);
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->crc64, LzmaCrc(data));
    EXPECT_TRUE(object->data == data);
  }
};

TEST_F(ResumableUploadTest, UploadInPartsMatchesTheFile) {
  const std::string data = RandomData(10 * kPart + 4321, 31);
  const std::string file = path("up.bin");
  WriteText(file, data);
  UploadObjectRequest request = Upload("up/whole", file, 4);
  Progress progress;
  request.setTransferProgress({&OnProgress, &progress});
  const auto outcome = Client()->ResumableUploadObject(request);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  ExpectStored("up/whole", data);
  EXPECT_EQ(outcome.result().CRC64(), LzmaCrc(data));
  EXPECT_EQ(progress.sum, data.size());
  EXPECT_EQ(progress.last, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(progress.rising && progress.within);
  EXPECT_EQ(SentParts(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_TRUE(CheckpointFiles().empty());
  EXPECT_TRUE(StoredParts("up/whole").empty());
}

// 1 GiB in parts of 8 MiB makes 128 parts. The data is too large to hold and compare as a string,
// so size and CRC stand for the contents.
TEST_F(ResumableUploadTest, UploadOfOneGiBInEightMiBPartsOnFourThreads) {
  constexpr uint64_t kSize = 1ull << 30;
  const std::string file = path("gib.bin");
  uint64_t crc = 0;
  {
    // Generated, a different mebibyte each time, so that a misplaced part shows.
    std::ofstream out(file, std::ios_base::binary);
    std::string block = RandomData(1u << 20, 3);
    for (uint64_t at = 0; at < kSize; at += block.size()) {
      // The first eight bytes of the block take its offset, so no two mebibytes are alike; with
      // equal blocks, swapped parts would give the same CRC and pass unseen.
      std::memcpy(&block[0], &at, sizeof(at));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      // The CRC is carried from block to block, which gives that of the whole file with only one
      // block in memory.
      crc = lzma_crc64(reinterpret_cast<const uint8_t*>(block.data()), block.size(), crc);
    }
  }
  UploadObjectRequest request(kBucket, "up/gib", file, cp(), 8u << 20, 4);
  Progress progress;
  request.setTransferProgress({&OnProgress, &progress});
  const auto outcome = Client()->ResumableUploadObject(request);
  // Removed before the assertions, so that a failed one does not leave a gibibyte on the disk.
  fs::remove(file);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  EXPECT_EQ(outcome.result().CRC64(), crc);
  const auto object = store_->Object(kBucket, "up/gib");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->size, static_cast<int64_t>(kSize));
  EXPECT_EQ(object->crc64, crc);
  EXPECT_EQ(progress.sum, kSize);
  EXPECT_EQ(progress.last, static_cast<int64_t>(kSize));
  EXPECT_EQ(progress.total, static_cast<int64_t>(kSize));
  EXPECT_TRUE(progress.rising && progress.within);
  EXPECT_EQ(SentParts().size(), 128u);
  store_->DeleteObject(kBucket, "up/gib");
}

// The limit lies one byte higher than for downloads and copies: a file of exactly one part still
// goes in a single PUT, and 102401 bytes are the first to be split, into 102400 and 1. An empty
// file is a single PUT too.
TEST_F(ResumableUploadTest, AFileOfOnePartGoesInOnePut) {
  struct Case {
    size_t size;
    int puts;
    std::vector<int> parts;
  };
  const Case cases[] = {{kPart, 1, {}}, {kPart + 1, 0, {1, 2}}, {0, 1, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    store_->ClearRequests();
    const std::string data = RandomData(c.size, c.size + 1);
    const std::string file = path("one.bin");
    WriteText(file, data);
    const auto outcome = Client()->ResumableUploadObject(Upload("up/one", file));
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
    ExpectStored("up/one", data);
    EXPECT_EQ(Count("put"), c.puts);
    EXPECT_EQ(SentParts(), c.parts);
    if (!c.parts.empty()) {
      int64_t last = -1;
      for (auto& r : store_->Requests())
        if (r.op == "upload-part" && r.part_number == 2) last = r.body_bytes;
      EXPECT_EQ(last, 1);
    }
    EXPECT_TRUE(CheckpointFiles().empty());
  }
}

// The connection breaks after 50000 of the 102400 bytes of part 3. Only that part goes out again,
// which is why 3 appears twice below.
TEST_F(ResumableUploadTest, ADroppedPartIsRetriedAndTheObjectIsWhole) {
  const std::string data = RandomData(6 * kPart, 37);
  const std::string file = path("drop.bin");
  WriteText(file, data);
  ObjectStoreFault drop;
  drop.drop_request_after = 50000;
  ASSERT_TRUE(store_->AddFault(Match("PUT", "up/drop", "upload-part", 3), {drop}));
  const auto outcome = Client()->ResumableUploadObject(Upload("up/drop", file));
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
  ExpectStored("up/drop", data);
  EXPECT_EQ(SentParts(), (std::vector<int>{1, 2, 3, 3, 4, 5, 6}));
}

TEST_F(ResumableUploadTest, APartFailingForGoodKeepsTheCheckpointAndTheRerunSendsTheRest) {
  const std::string data = RandomData(8 * kPart, 41);
  const std::string file = path("fail.bin");
  WriteText(file, data);
  ObjectStoreFault unavailable;
  // Four refusals use up the first try and three retries of part 3, so the part fails for good;
  // with one refusal fewer the last retry would succeed.
  unavailable.times = 4;
  unavailable.status = 503;
  ASSERT_TRUE(store_->AddFault(Match("PUT", "up/fail", "upload-part", 3), {unavailable}));
  const auto outcome = Client()->ResumableUploadObject(Upload("up/fail", file, 1));
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "ServiceUnavailable");
  // No part started after part 3 failed for good.
  EXPECT_EQ(SentParts(), (std::vector<int>{1, 2, 3, 3, 3, 3}));
  EXPECT_EQ(CheckpointFiles().size(), 1u);
  EXPECT_FALSE(store_->Object(kBucket, "up/fail").has_value());
  store_->ClearRequests();
  ASSERT_TRUE(Client()->ResumableUploadObject(Upload("up/fail", file)).isSuccess());
  ExpectStored("up/fail", data);
  // The rerun sends part 3 and those after it. No initiate is seen because it goes on with the
  // upload named in the checkpoint, where parts 1 and 2 are stored.
  EXPECT_EQ(SentParts(), (std::vector<int>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Count("initiate"), 0);
  EXPECT_TRUE(CheckpointFiles().empty());
}

// A store whose parts listing claims more for ever: the resume stops at the
// first page that brings no new part or whose marker passes the upload's
// parts, fails naming the answer, keeps its checkpoint, and a rerun against
// an honest store finishes.
TEST_F(ResumableUploadTest, AResumeEndsAPartsListingThatNeverEnds) {
  // Four parts, two of them stored before the resume, so an honest listing leaves parts 3 and 4 to
  // send.
  const std::string data = RandomData(4 * kPart, 43);
  const std::string file = path("endless.bin");
  WriteText(file, data);
  const struct {
    const char* listing;
    int most_lists;
  } cases[] = {{"stale", 2}, {"climbing", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    const std::string key = std::string("up/endless-") + c.listing;
    Interrupt(key, file, 2);
    // Interrupt() asserts inside a helper, which does not end this test; without the check the
    // loop would go on with no checkpoint to resume.
    if (HasFatalFailure()) return;
    ObjectStoreFault endless;
    endless.times = 2000;  // a bound for a client that would not stop
    endless.parts_listing = c.listing;
    ASSERT_TRUE(store_->AddFault(Match("GET", key, "list-parts"), {endless}));
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = Client()->ResumableUploadObject(Upload(key, file));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << c.listing << " parts listing: " << Count("list-parts") << " requests, " << ms << " ms\n";
    ASSERT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.error().Code(), "ListPartsError");
    EXPECT_NE(outcome.error().Message().find("truncated"), std::string::npos) << outcome.error().Message();
    EXPECT_EQ(Count("list-parts"), c.most_lists);
    // No part goes out before the listing is settled, since it decides which parts are missing.
    EXPECT_TRUE(SentParts().empty());
    EXPECT_EQ(CheckpointFiles().size(), 1u);
    store_->ClearFaults();
    store_->ClearRequests();
    ASSERT_TRUE(Client()->ResumableUploadObject(Upload(key, file)).isSuccess());
    ExpectStored(key, data);
    EXPECT_EQ(SentParts(), (std::vector<int>{3, 4}));
  }
}

// A store that answers parts without their CRC-64: the client's own CRCs of
// the parts make the object's, which the store's whole-object CRC (when it
// gives one) must match.
TEST_F(ResumableUploadTest, PartsWithoutACrcAreCheckedByTheClientsOwn) {
  const std::string data = RandomData(5 * kPart + 999, 47);
  const std::string file = path("nocrc.bin");
  WriteText(file, data);
  ObjectStoreFault missing;
  missing.times = -1;
  missing.crc = "missing";
  ObjectStoreFault wrong = missing;
  wrong.crc = "wrong";
  const struct {
    const char* name;
    std::vector<ObjectStoreFault> complete;  // the complete's CRC header: as stored, or faulted
    std::string code;                        // "" for success
  } cases[] = {
      {"the object's CRC given", {}, ""},
      {"no CRC at all", {missing}, ""},
      {"a wrong object CRC", {wrong}, "CrcCheckError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("up/nocrc-") + c.name;
    store_->ClearFaults();
    ASSERT_TRUE(store_->AddFault(Match("PUT", key, "upload-part"), {missing}));
    if (!c.complete.empty()) {
      ASSERT_TRUE(store_->AddFault(Match("POST", key, "complete"), c.complete));
    }
    const auto outcome = Client()->ResumableUploadObject(Upload(key, file));
    if (!c.code.empty()) {
      ASSERT_FALSE(outcome.isSuccess());
      EXPECT_EQ(outcome.error().Code(), c.code);
      // The failing case ends here, and as the last one in the table it cannot disturb another
      // with what it leaves.
      continue;
    }
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
    ExpectStored(key, data);
    EXPECT_TRUE(CheckpointFiles().empty());
  }
}

// Like the download test, but the store may go on working on parts after the client has given up,
// which the counts at the end have to allow for.
TEST_F(ResumableUploadTest, DisabledMidUploadFailsAtOnceAndTheRerunResumes) {
  const std::string data = RandomData(12 * kPart, 43);
  const std::string file = path("disabled.bin");
  WriteText(file, data);
  auto client = Client();
  ObjectStoreFault slow;
  slow.times = -1;
  slow.delay_ms = 150;
  ASSERT_TRUE(store_->AddFault(Match("PUT", "up/disabled", "upload-part"), {slow}));
  UploadObjectRequest request = Upload("up/disabled", file, 2);
  Progress progress;
  DisableAfter stop;
  stop.Arm(progress, *client, static_cast<int64_t>(4 * kPart));
  request.setTransferProgress({&OnProgress, &progress});
  const auto outcome = client->ResumableUploadObject(request);
  ASSERT_TRUE(stop.disabled);
  const auto ms = stop.MsSinceDisabled();
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "ClientError:100002");
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(CheckpointFiles().size(), 1u);
  client->EnableRequest();
  store_->ClearFaults();
  // The wait is twice the store's delay of 150 ms. Listing the stored parts earlier could miss
  // one, and the sum below would then not come to 12.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // parts the store still held in its delay
  const std::vector<int> stored = StoredParts("up/disabled");
  store_->ClearRequests();
  ASSERT_TRUE(client->ResumableUploadObject(Upload("up/disabled", file)).isSuccess());
  ExpectStored("up/disabled", data);
  const std::vector<int> sent = SentParts();
  // The sum of 12, with no number on both sides, shows that the rerun sent each missing part once
  // and no stored part again.
  EXPECT_EQ(sent.size() + stored.size(), 12u);
  for (int n : stored) EXPECT_EQ(std::count(sent.begin(), sent.end(), n), 0) << n;
}

// The edit keeps the size, and the old times are put back, so the file's version looks unchanged.
// Only comparing the parts' contents can show the difference.
TEST_F(ResumableUploadTest, AFileEditedBetweenRunsHasItsChangedPartsSentAgain) {
  std::string data = RandomData(8 * kPart, 47);
  const std::string file = path("edited.bin");
  WriteText(file, data);
  Interrupt("up/edited", file, 4);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Offset 102405 lies in part 2, which spans 102400 to 204799; a XOR with a non-zero value is
  // sure to change the byte.
  data[kPart + 5] ^= 0x55;  // part 2
  WriteText(file, data);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto outcome = Client()->ResumableUploadObject(Upload("up/edited", file));
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
  ExpectStored("up/edited", data);
  EXPECT_EQ(SentParts(), (std::vector<int>{2, 5, 6, 7, 8}));
}

// The file changes after two of eight parts, in the first byte of part 8, which the single thread
// has not yet reached. The object would mix two versions of the file, so the upload has to end
// without a complete.
TEST_F(ResumableUploadTest, AFileModifiedDuringTheUploadGivesNoObject) {
  const std::string data = RandomData(8 * kPart, 53);
  const std::string file = path("moving.bin");
  WriteText(file, data);
  UploadObjectRequest request = Upload("up/moving", file, 1);
  Progress progress;
  std::atomic<bool> touched{false};
  progress.hook = [&](int64_t transferred) {
    if (transferred >= static_cast<int64_t>(2 * kPart) && !touched.exchange(true)) {
      std::fstream f(file, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
      f.seekp(7 * kPart);
      f.put('x');
    }
  };
  request.setTransferProgress({&OnProgress, &progress});
  const auto outcome = Client()->ResumableUploadObject(request);
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Message(), GetModelErrorMsg(101033));
  EXPECT_FALSE(store_->Object(kBucket, "up/moving").has_value());
  EXPECT_EQ(Count("complete"), 0);
}

// In the first case the record is sound but the store no longer knows its upload; in the second
// the digest no longer fits the record. Both must lead to a single new upload that sends all six
// parts.
TEST_F(ResumableUploadTest, AStaleOrEditedRecordGivesAFreshUpload) {
  const std::string data = RandomData(6 * kPart, 59);
  const std::string file = path("stale.bin");
  WriteText(file, data);
  struct Case {
    const char* name;
    std::function<void(const std::string& record)> change;
  };
  const Case cases[] = {
      {"upload forgotten by the store", [](const std::string&) { store_->ForgetUploads(kBucket, "up/stale"); }},
      {"md5Sum edited",
       [](const std::string& record) {
         std::string text = FileText(record);
         text[text.find("md5Sum") + 11] ^= 1;
         WriteText(record, text);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Interrupt("up/stale", file, 3);
    c.change(CheckpointFiles()[0]);
    const auto outcome = Client()->ResumableUploadObject(Upload("up/stale", file));
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
    ExpectStored("up/stale", data);
    EXPECT_EQ(Count("initiate"), 1);
    EXPECT_EQ(SentParts(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // The set-aside upload does not linger on the store.
    for (const auto& u : store_->Uploads(kBucket)) EXPECT_NE(u.key, "up/stale") << u.upload_id;
    EXPECT_TRUE(CheckpointFiles().empty());
  }
}

// The ACL and the callback are set on the upload request, and have to reach the request that
// completes the object.
TEST_F(ResumableUploadTest, TheCompleteCarriesTheAclAndCallbackOfTheRequest) {
  const std::string data = RandomData(3 * kPart + 9, 137);
  const std::string file = path("callback.bin");
  WriteText(file, data);
  UploadObjectRequest request = Upload("up/callback", file);
  request.setAcl(CannedAccessControlList::PublicRead);
  const std::string callback = Base64Encode("{\"callbackUrl\":\"127.0.0.1:9/cb\",\"callbackBody\":\"b\"}");
  request.setCallback(callback);
  const auto outcome = Client()->ResumableUploadObject(request);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  ExpectStored("up/callback", data);
  int completes = 0;
  for (auto& r : store_->Requests()) {
    if (r.op != "complete") continue;
    ++completes;
    EXPECT_EQ(r.Header("x-yorb-object-acl"), "public-read");
    EXPECT_EQ(r.Header("x-yorb-callback"), callback);
  }
  // Also catches the case of no complete at all, in which the loop above would check nothing.
  EXPECT_EQ(completes, 1);
  // The callback's answer is the result's content.
  ASSERT_NE(outcome.result().Content(), nullptr);
  // The braces stand for the end-of-stream iterator, so the answer is read to its end.
  const std::string answer(std::istreambuf_iterator<char>(*outcome.result().Content()), {});
  EXPECT_NE(answer.find("\"Status\""), std::string::npos) << answer;
}

// The store carries out the complete but each answer is lost, so retries do not help. The client
// has to look at the target object, recognise it as the result, and still report its CRC.
TEST_F(ResumableUploadTest, ACompleteWhoseAnswerIsLostSucceedsAfterTheTargetCheck) {
  const std::string data = RandomData(5 * kPart, 61);
  const std::string file = path("lost.bin");
  WriteText(file, data);
  ObjectStoreFault lost;
  lost.times = -1;
  lost.drop_answer = true;
  ASSERT_TRUE(store_->AddFault(Match("POST", "up/lost", "complete"), {lost}));
  const auto outcome = Client()->ResumableUploadObject(Upload("up/lost", file));
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  ExpectStored("up/lost", data);
  EXPECT_EQ(outcome.result().CRC64(), LzmaCrc(data));
  EXPECT_GE(Count("complete"), 1);
  EXPECT_TRUE(CheckpointFiles().empty());
}

// The same rule as for downloads: a checkpoint that cannot be written costs only the ability to
// resume. Five parts still give a single warning.
TEST_F(ResumableUploadTest, ARefusingCheckpointDirectoryCostsTheCheckpointNotTheUpload) {
  const std::string data = RandomData(4 * kPart + 3, 103);
  const std::string file = path("ro.bin");
  WriteText(file, data);
  ClearLog();
  const auto outcome = Client()->ResumableUploadObject(
      UploadObjectRequest(kBucket, "up/ro", file, RefusingCheckpointDir(), kPart, 3));
  fs::permissions(cp(), fs::perms::owner_all);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
  ExpectStored("up/ro", data);
  EXPECT_TRUE(CheckpointFiles().empty());
  EXPECT_EQ(RecordWriteWarnings(), 1u) << g_log;
}

TEST_F(ResumableUploadTest, ACheckpointOfAnotherFileVersionIsSetAside) {
  // Same size, other contents and modification time: the listing's parts are
  // not this file's, and the record's version text says so first.
  const std::string data = RandomData(6 * kPart, 107);
  const std::string file = path("version.bin");
  WriteText(file, RandomData(6 * kPart, 109));
  Interrupt("up/version", file, 3);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  WriteText(file, data);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // One nanosecond is enough to make another version. The remainder keeps the value in the range 0
  // to 999999999 that utimensat() accepts: 999999999 becomes 0, which still differs.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(Client()->ResumableUploadObject(Upload("up/version", file)).isSuccess());
  ExpectStored("up/version", data);
  // Unlike a file with unchanged times, whose parts are compared one by one, this one starts a new
  // upload and sends all six parts.
  EXPECT_EQ(Count("initiate"), 1);
  EXPECT_EQ(SentParts(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// Copies.

class ResumableCopyTest : public ResumableUploadTest {
 protected:
  // Takes the source first, whereas the constructor takes the destination first.
  MultiCopyObjectRequest CopyRequest(const std::string& src, const std::string& dst, int threads = 3) {
    return MultiCopyObjectRequest(kBucket, dst, kBucket, src, cp(), kPart, threads);
  }
  std::vector<int> CopiedParts() {
    std::vector<int> out;
    for (auto& r : store_->Requests())
      if (r.op == "part-copy") out.push_back(r.part_number);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Six parts: five of 102400 bytes and one of 999. Besides the target object, the headers of the
// initiate, the part copies and the complete are checked.
TEST_F(ResumableCopyTest, CopyInPartsEqualsTheSource) {
  const std::string data = RandomData(5 * kPart + 999, 67);
  ASSERT_TRUE(store_->PutObject(kBucket, "cp/src", data, {{"x-yorb-meta-owner", "vela"}}));
  MultiCopyObjectRequest request = CopyRequest("cp/src", "cp/dst");
  request.setAcl(CannedAccessControlList::Private);
  const auto outcome = Client()->ResumableCopyObject(request);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  ExpectStored("cp/dst", data);
  EXPECT_EQ(store_->Object(kBucket, "cp/dst")->Header("x-yorb-meta-owner"), "vela");
  EXPECT_FALSE(outcome.result().ETag().empty());
  EXPECT_FALSE(outcome.result().LastModified().empty());
  EXPECT_EQ(CopiedParts(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  int completes = 0;
  for (auto& r : store_->Requests()) {
    if (r.op != "complete") continue;
    ++completes;
    EXPECT_EQ(r.Header("x-yorb-object-acl"), "private");  // the ACL reaches the complete too
  }
  EXPECT_EQ(completes, 1);
  const auto source = store_->Object(kBucket, "cp/src");
  for (auto& r : store_->Requests()) {
    if (r.op == "part-copy") {
      EXPECT_EQ(TrimQuotes(r.Header("x-yorb-copy-source-if-match").c_str()), source->etag);
      const int64_t first = (r.part_number - 1) * static_cast<int64_t>(kPart);
      // The last part is clipped to the source: part 1 covers bytes 0-102399, part 6 covers
      // 512000-512998.
      const int64_t last = std::min<int64_t>(first + kPart, data.size()) - 1;
      EXPECT_EQ(r.Header("x-yorb-copy-source-range"), "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    }
    if (r.op == "initiate") {
      // The source headers belong to the part copies; the initiate only opens the target's upload.
      // rfind() with position 0 is a test for the prefix, made in lower case because header names
      // ignore case.
      for (const auto& [name, value] : r.headers)
        EXPECT_NE(ToLower(name.c_str()).rfind("x-yorb-copy-source", 0), 0u) << name;
    }
  }
  EXPECT_TRUE(CheckpointFiles().empty());
}

// An upload in parts does not take over the source's metadata by itself, so without a directive
// the client reads it with one head request. With REPLACE the request's own metadata is used and
// that head request is saved.
TEST_F(ResumableCopyTest, TheDirectiveDecidesWhoseUserMetadataTheTargetGets) {
  const std::string data = RandomData(3 * kPart, 113);
  ASSERT_TRUE(store_->PutObject(kBucket, "cp/meta-src", data, {{"x-yorb-meta-from", "source"}}));
  struct Case {
    const char* name;
    bool replace;
    std::string from;  // the target's x-yorb-meta-from
    int heads;         // head requests on the source before the initiate
  };
  const Case cases[] = {{"no directive", false, "source", 1}, {"REPLACE", true, "request", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->ClearRequests();
    ObjectMetaData meta;
    meta.addUserHeader("from", "request");
    MultiCopyObjectRequest request(kBucket, "cp/meta-dst", kBucket, "cp/meta-src", cp(), kPart, 2, meta);
    if (c.replace) request.setMetadataDirective(MetadataDirective::Replace);
    const auto outcome = Client()->ResumableCopyObject(request);
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
    ExpectStored("cp/meta-dst", data);
    EXPECT_EQ(store_->Object(kBucket, "cp/meta-dst")->Header("x-yorb-meta-from"), c.from);
    int heads = 0;
    for (auto& r : store_->Requests()) heads += r.op == "head" && r.key == "cp/meta-src";
    EXPECT_EQ(heads, c.heads);
  }
}

// The copy's counterpart to the lost answer of an upload. The ETag in the result must be that of
// the stored target, although no answer to the complete brought it.
TEST_F(ResumableCopyTest, ACompleteWhoseAnswerIsLostSucceedsAfterTheTargetCheck) {
  const std::string data = RandomData(4 * kPart + 17, 127);
  ASSERT_TRUE(store_->PutObject(kBucket, "cp/lost-src", data));
  ObjectStoreFault lost;
  lost.times = -1;
  lost.drop_answer = true;
  ASSERT_TRUE(store_->AddFault(Match("POST", "cp/lost-dst", "complete"), {lost}));
  const auto outcome = Client()->ResumableCopyObject(CopyRequest("cp/lost-src", "cp/lost-dst"));
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  ExpectStored("cp/lost-dst", data);
  EXPECT_EQ(TrimQuotes(outcome.result().ETag().c_str()), store_->Object(kBucket, "cp/lost-dst")->etag);
  EXPECT_TRUE(CheckpointFiles().empty());
}

// Transfers that end before any part: a refused request sends nothing, a
// missing source ends with the metadata query, and neither touches the target.
TEST_F(ResumableCopyTest, TransfersThatEndBeforeAnyPart) {
  const std::string file = path("target.bin");
  WriteText(file, "untouched");
  const std::string up = path("up.bin");
  WriteText(up, RandomData(3 * kPart, 131));
  auto client = Client();
  struct Case {
    const char* name;
    std::function<YorbError()> run;
    // An empty code means that any error will do, as long as it has a code; the message is then
    // not compared either.
    std::string code;
    std::string message;
    size_t requests;
  };
  // 102399 is one byte below the 102400 that other tests use as a valid part size. The refused
  // requests send nothing; the missing object and the missing source each cost a single request,
  // answered with 404.
  const Case cases[] = {
      {"download with a small part size",
       [&] { return client->ResumableDownloadObject(DownloadObjectRequest(kBucket, "k", file, "", 102399, 1)).error(); },
       "ValidateError", GetModelErrorMsg(101029), 0},
      {"upload of a missing file",
       [&] { return client->ResumableUploadObject(UploadObjectRequest(kBucket, "k", path("none"))).error(); },
       "ValidateError", GetModelErrorMsg(101028), 0},
      {"upload with a missing checkpoint directory",
       [&] { return client->ResumableUploadObject(UploadObjectRequest(kBucket, "k", up, path("no-dir"), kPart, 1)).error(); },
       "ValidateError", GetModelErrorMsg(101031), 0},
      {"copy to an invalid bucket",
       [&] { return client->ResumableCopyObject(MultiCopyObjectRequest("Bad_Bucket", "k", kBucket, "src")).error(); },
       "ValidateError", GetModelErrorMsg(101001), 0},
      {"download of a missing object",
       [&] { return client->ResumableDownloadObject(Download("missing/object", file)).error(); }, "", "", 1},
      {"copy of a missing source",
       [&] { return client->ResumableCopyObject(CopyRequest("missing/object", "cp/none")).error(); }, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->ClearRequests();
    const YorbError error = c.run();
    EXPECT_FALSE(error.Code().empty());
    if (!c.code.empty()) {
      EXPECT_EQ(error.Code(), c.code);
      EXPECT_EQ(error.Message(), c.message);
    }
    const auto requests = store_->Requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) EXPECT_EQ(r.status, 404) << r.op;
    EXPECT_EQ(FileText(file), "untouched");
    EXPECT_FALSE(store_->Object(kBucket, "cp/none").has_value());
    EXPECT_TRUE(CheckpointFiles().empty());
  }
}

// Copies divide like downloads: a source of exactly one part is copied as part 1 of an upload, and
// one that is a byte shorter in a single copy.
TEST_F(ResumableCopyTest, SourceSizeDecidesBetweenOneCopyAndParts) {
  struct Case {
    size_t size;
    int copies;
    std::vector<int> parts;
  };
  const Case cases[] = {{kPart, 0, {1}}, {kPart - 1, 1, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    store_->ClearRequests();
    const std::string data = RandomData(c.size, c.size + 3);
    ASSERT_TRUE(store_->PutObject(kBucket, "cp/edge", data));
    const auto outcome = Client()->ResumableCopyObject(CopyRequest("cp/edge", "cp/edge-copy"));
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code();
    ExpectStored("cp/edge-copy", data);
    EXPECT_EQ(Count("copy"), c.copies);
    EXPECT_EQ(CopiedParts(), c.parts);
  }
}

// Each part copy names the source's ETag, so after the replacement the next one is refused. Parts
// 1 and 2 succeed and part 3 is the refused one; with one thread no part after it is started.
TEST_F(ResumableCopyTest, ASourceReplacedMidCopyFailsItsPartsCondition) {
  const std::string data = RandomData(8 * kPart, 71);
  ASSERT_TRUE(store_->PutObject(kBucket, "cp/moving", data));
  MultiCopyObjectRequest request = CopyRequest("cp/moving", "cp/moving-copy", 1);
  Progress progress;
  std::atomic<bool> replaced{false};
  progress.hook = [&](int64_t transferred) {
    if (transferred >= static_cast<int64_t>(2 * kPart) && !replaced.exchange(true)) {
      EXPECT_TRUE(store_->ReplaceObject(kBucket, "cp/moving", RandomData(8 * kPart, 73)));
    }
  };
  request.setTransferProgress({&OnProgress, &progress});
  const auto outcome = Client()->ResumableCopyObject(request);
  ASSERT_TRUE(replaced);
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "PreconditionFailed");
  EXPECT_FALSE(store_->Object(kBucket, "cp/moving-copy").has_value());
  EXPECT_EQ(CopiedParts(), (std::vector<int>{1, 2, 3}));
}

// Seven full parts and 5 bytes make eight parts. The first run copies 1 to 3 before a refusal, and
// the second, on the default three threads, copies 4 to 8.
TEST_F(ResumableCopyTest, AResumedCopyCopiesOnlyTheMissingParts) {
  const std::string data = RandomData(7 * kPart + 5, 79);
  ASSERT_TRUE(store_->PutObject(kBucket, "cp/resume", data));
  ASSERT_TRUE(store_->AddFault(Match("PUT", "cp/resume-copy", "part-copy"), PassThenRefuse(3)));
  ASSERT_FALSE(Client()->ResumableCopyObject(CopyRequest("cp/resume", "cp/resume-copy", 1)).isSuccess());
  ASSERT_EQ(CheckpointFiles().size(), 1u);
  store_->ClearFaults();
  store_->ClearRequests();
  ASSERT_TRUE(Client()->ResumableCopyObject(CopyRequest("cp/resume", "cp/resume-copy")).isSuccess());
  ExpectStored("cp/resume-copy", data);
  EXPECT_EQ(CopiedParts(), (std::vector<int>{4, 5, 6, 7, 8}));
  EXPECT_TRUE(CheckpointFiles().empty());
}

}  // namespace
}  // namespace NimbusCloud::YORB
