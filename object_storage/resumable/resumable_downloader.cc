/*
 * Downloads an object in numbered parts on several threads and picks up where an earlier run
 * stopped. Download() opens the temporary file before anything else, because
 * CollectPartsToDownload() checks the recorded parts against it and queues only the rest. The
 * threads in PartLoop() take parts from that queue and add finished ones to downloaded_ under
 * `lock`, while a recorder thread writes snapshots of that list to the checkpoint without holding
 * it. When the threads are done, Download() checks the part count and, where the store's value is
 * available for a whole object, the CRC-64. It then syncs, renames and removes the checkpoint, in
 * that order.
 */
#include "object_storage/resumable/resumable_downloader.h"

#include <fcntl.h>
#include <json/value.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "object_storage/client_error_codes.h"
#include "object_storage/crc64.h"
#include "object_storage/log_utils.h"
#include "object_storage/model/model_error.h"
#include "object_storage/resumable/checkpoint_file.h"
#include "object_storage/resumable/part_file_stream.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr const char* kDownloadOp = "ResumableDownload";

Json::Value DownloadRecordJson(const DownloadRecord& r, bool withRange) {
  Json::Value root(Json::objectValue);
  root["opType"] = r.opType;
  root["bucket"] = r.bucket;
  root["key"] = r.key;
  root["filePath"] = r.filePath;
  root["mtime"] = r.mtime;
  root["size"] = Json::UInt64(r.size);
  root["partSize"] = Json::UInt64(r.partSize);
  Json::Value parts(Json::arrayValue);
  // A part's offset is not stored, since its number and partSize give its place; parts read back
  // from a record therefore have offset 0.
  for (const DownloadPartRecord& p : r.parts) {
    Json::Value part(Json::objectValue);
    part["partNumber"] = p.partNumber;
    part["size"] = Json::Int64(p.size);
    part["crc64"] = Json::UInt64(p.crc64);
    parts.append(part);
  }
  root["parts"] = parts;
  if (withRange) {
    root["rangeStart"] = Json::Int64(r.rangeStart);
    root["rangeEnd"] = Json::Int64(r.rangeEnd);
  }
  return root;
}

// Repeats the sync when a signal interrupts it; another error gives false, which stops Download()
// before the rename.
bool SyncFd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}
}  // namespace

std::string DownloadRecordText(const DownloadRecord& record, bool withDigest) {
  // One rule for writing and checking: the digest covers every member but
  // "md5Sum", the range members whenever the record has them.
  return CheckpointRecordText(DownloadRecordJson(record, record.hasRange), withDigest);
}

// Fills a local record and moves it to `out` at the very end, so a text that is refused leaves
// `out` as it was. The digest is only read here; ValidateRecord() compares it.
int ParseDownloadRecord(const std::string& text, DownloadRecord* out) {
  Json::Value root;
  if (!ParseCheckpointJson(text, &root)) return 101041;
  DownloadRecord r;
  if (!ReadRecordText(root, "opType", &r.opType) || !ReadRecordText(root, "bucket", &r.bucket) ||
      !ReadRecordText(root, "key", &r.key) || !ReadRecordText(root, "filePath", &r.filePath) ||
      !ReadRecordText(root, "mtime", &r.mtime) || !ReadRecordUInt64(root, "size", &r.size) ||
      !ReadRecordUInt64(root, "partSize", &r.partSize) || !ReadRecordText(root, "md5Sum", &r.md5Sum))
    return 101041;
  if (r.partSize == 0) return 101041;
  const Json::Value& parts = root["parts"];
  // A missing "parts" is null with size 0, so it reads as a record with no finished part.
  if (!parts.isNull() && !parts.isArray()) return 101041;
  for (Json::ArrayIndex i = 0; i < parts.size(); ++i) {
    if (!parts[i].isObject()) return 101041;
    DownloadPartRecord p;
    if (!ReadRecordInt32(parts[i], "partNumber", &p.partNumber) || !ReadRecordInt64(parts[i], "size", &p.size) ||
        !ReadRecordUInt64(parts[i], "crc64", &p.crc64))
      return 101041;
    r.parts.push_back(p);
  }
  // With neither member the defaults 0 and -1 stay, the same values ValidateRecord() expects for a
  // download without a range.
  const bool hasStart = !root["rangeStart"].isNull();
  const bool hasEnd = !root["rangeEnd"].isNull();
  if (hasStart != hasEnd) return 101042;
  if (hasStart) {
    if (!ReadRecordInt64(root, "rangeStart", &r.rangeStart) || !ReadRecordInt64(root, "rangeEnd", &r.rangeEnd))
      return 101041;
    r.hasRange = true;
  }
  *out = std::move(r);
  return 0;
}

// The request is copied, but the client is only pointed to and must outlive this object.
// contentLength starts as the whole object's size and is narrowed to the range in
// CollectPartsToDownload().
ResumableDownloader::ResumableDownloader(const DownloadObjectRequest& request, const YorbClientImpl* client,
                                         uint64_t objectSize)
    : ResumableBaseWorker(objectSize, request.PartSize()),
      request(request),
      client(client),
      contentLength(static_cast<int64_t>(objectSize)) {}

// Covers the ways out of Download() that skip its own cleanup: destroying a thread that is still
// joinable would end the process, and early returns leave the temporary file open.
ResumableDownloader::~ResumableDownloader() {
  if (recorder_.joinable()) {
    {
      // The flag is set under `lock` so that it cannot change between the recorder's test of its
      // condition and its going to sleep, which would lose the notification.
      std::lock_guard<std::mutex> guard(lock);
      recorderStop_ = true;
    }
    recordWanted_.notify_all();
    recorder_.join();
  }
  if (tempFd_ >= 0) ::close(tempFd_);
}

void ResumableDownloader::GenRecordPath() {
  recordPath.clear();
  recordPathW.clear();
  if (!request.hasCheckpointDir()) return;
  // The name joins a digest of the source, version id included, with a digest of the destination
  // path, so one object downloaded to two places keeps two records. Without a checkpoint directory
  // both paths stay empty.
  std::string source = "yorb://" + request.Bucket() + "/" + request.Key();
  if (!request.VersionId().empty()) source += "?versionId=" + request.VersionId();
  const std::string name = ComputeContentETag(source) + "--" + ComputeContentETag(request.FilePath());
  recordPath = request.CheckpointDir() + "/" + name;
}

int ResumableDownloader::LoadRecord() { return LoadRecordFile(record, 101041, &ParseDownloadRecord); }

int64_t ResumableDownloader::FirstByte() const { return request.RangeIsSet() ? request.RangeStart() : 0; }

// The last byte is inclusive. For an object of 1000 bytes, a range 200 to -1 and a range 200 to
// 5000 both give 999; an empty object without a range gives -1, hence a length of 0.
int64_t ResumableDownloader::LastByte() const {
  const int64_t last = static_cast<int64_t>(objectSize) - 1;
  if (!request.RangeIsSet() || request.RangeEnd() == -1) return last;
  return std::min(request.RangeEnd(), last);  // clipped to the object
}

// Returns 0 only when the record fits the current object and request, its parts fit the grid and
// its digest agrees. The digest also covers what is not compared one by one, such as the bucket,
// the key and the parts' CRC-64 values.
int ResumableDownloader::ValidateRecord() {
  if (record.size != objectSize) return 101040;
  if (record.mtime != request.ObjectMtime()) return 101040;
  // A ranged record never serves a whole download, nor the reverse.
  const bool wanted = request.RangeIsSet();
  const int64_t start = wanted ? request.RangeStart() : 0;
  // The range end is compared as requested, not clipped to the object, because FillRecord() stores
  // it that way.
  const int64_t end = wanted ? request.RangeEnd() : -1;
  if (record.hasRange != wanted || record.rangeStart != start || record.rangeEnd != end) return 101043;
  if (record.partSize < kResumableMinPartSize) return 101041;
  // Every part on the grid of this download, each once.
  const int64_t length = LastByte() - FirstByte() + 1;
  if (length <= 0) return 101041;
  // Rounds up without adding partSize to the length, which could overflow: 250 bytes in parts of
  // 100 give 249 / 100 + 1 = 3.
  const uint64_t count = (static_cast<uint64_t>(length) - 1) / record.partSize + 1;
  if (count > kResumableMaxParts) return 101041;
  std::set<int32_t> seen;
  for (const DownloadPartRecord& p : record.parts) {
    // A part listed twice would be counted twice in downloaded_, and the count could then reach
    // totalParts_ with another part still absent. The upper bound also keeps the offset below
    // inside the download.
    if (p.partNumber < 1 || static_cast<uint64_t>(p.partNumber) > count || !seen.insert(p.partNumber).second)
      return 101041;
    const int64_t offset = static_cast<int64_t>(p.partNumber - 1) * static_cast<int64_t>(record.partSize);
    // Only the last part may be shorter: with 250 bytes in parts of 100, part 3 starts at 200 and
    // must be 50 long.
    const int64_t grid = std::min<int64_t>(static_cast<int64_t>(record.partSize), length - offset);
    if (p.size != grid) return 101041;
  }
  return ComputeContentETag(DownloadRecordText(record, false)) == record.md5Sum ? 0 : -1;
}

void ResumableDownloader::FillRecord() {
  record.opType = kDownloadOp;
  record.bucket = request.Bucket();
  record.key = request.Key();
  record.filePath = request.FilePath();
  record.mtime = request.ObjectMtime();
  record.size = objectSize;
  record.partSize = partSize;
  record.hasRange = request.RangeIsSet();
  record.rangeStart = request.RangeIsSet() ? request.RangeStart() : 0;
  record.rangeEnd = request.RangeIsSet() ? request.RangeEnd() : -1;
}

// Starts a record with no finished parts and writes it before the first part is fetched. The part
// size has to be settled first, since FillRecord() copies it.
int ResumableDownloader::Prepare(YorbError&) {
  DeterminePartSize();
  record.parts.clear();
  if (HasRecordPath()) {
    FillRecord();
    WriteRecordText(DownloadRecordText(record, true));
  }
  return 0;
}

// Reads the part back from its place in the temporary file and compares its CRC-64. Parts finish
// in any order, so a part that never arrived may be a hole that reads as zeros; the file's length
// alone would not show that.
bool ResumableDownloader::PartIntact(const DownloadPartRecord& part) const {
  const int64_t position = static_cast<int64_t>(part.partNumber - 1) * static_cast<int64_t>(partSize);
  uint64_t crc = 0;
  char buffer[1 << 16];
  int64_t left = part.size;
  int64_t at = position;
  while (left > 0) {
    const ssize_t n = ::pread(tempFd_, buffer, static_cast<size_t>(std::min<int64_t>(left, sizeof(buffer))), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the temporary file is shorter than the record says
    crc = CRC64::CalcCRC(crc, buffer, static_cast<size_t>(n));
    left -= n;
    at += n;
  }
  return crc == part.crc64;
}

int ResumableDownloader::CollectPartsToDownload(std::vector<DownloadPartRecord>& parts) {
  std::set<int32_t> done;
  // The checkpoint is trusted only as far as the temporary file bears it out:
  // a recorded part whose bytes are gone or changed is fetched again.
  std::vector<DownloadPartRecord> kept;
  for (const DownloadPartRecord& p : record.parts) {
    if (!PartIntact(p)) continue;
    done.insert(p.partNumber);
    // Parts already in the file count as consumed, so progress continues from them instead of from
    // zero.
    consumedSize += static_cast<uint64_t>(p.size);
    kept.push_back(p);
  }
  record.parts = kept;
  const int64_t start = FirstByte();
  const int64_t end = LastByte();
  contentLength = end - start + 1;
  int32_t n = 1;
  // Numbers follow the position within the download, not within the object. For bytes 1000 to 1249
  // in parts of 100, the parts start at 1000, 1100 and 1200 with sizes 100, 100 and 50, and the
  // loop ends with n = 4, so totalParts_ is 3.
  for (int64_t offset = start; offset <= end; offset += static_cast<int64_t>(partSize), ++n) {
    const int64_t size = offset + static_cast<int64_t>(partSize) <= end ? static_cast<int64_t>(partSize)
                                                                       : end - offset + 1;
    if (!done.count(n)) parts.push_back({n, offset, size, 0});
  }
  totalParts_ = static_cast<uint64_t>(n - 1);
  return 0;
}

GetObjectOutcome ResumableDownloader::CallGetObject(const GetObjectRequest& r) const { return client->GetObject(r); }

void ResumableDownloader::ReportPartProgress(size_t, int64_t transferred, int64_t, void* userData) {
  auto* state = static_cast<PartProgressState*>(userData);
  // Only growth beyond the highest count seen is added, so a count that starts over is not added
  // twice: after 300, a report of 100 adds 0 and a later 450 adds 150.
  const int64_t delta = std::max<int64_t>(0, transferred - state->highest);
  state->highest = std::max(state->highest, transferred);
  ResumableDownloader* d = state->downloader;
  // The caller's handler runs under `lock`, so its calls come one at a time, and a slow handler
  // holds up the other parts' threads.
  std::lock_guard<std::mutex> guard(d->lock);
  d->consumedSize += static_cast<uint64_t>(delta);
  const auto& progress = d->request.TransferProgress();
  if (progress.Handler)
    progress.Handler(static_cast<size_t>(delta), static_cast<int64_t>(d->consumedSize), d->contentLength,
                     progress.UserData);
}

bool ResumableDownloader::TakeRecordLocked(std::vector<DownloadPartRecord>* parts, uint64_t* number) {
  // Without new parts the number is not advanced. Numbers start at 1, which leaves 0 free to mean
  // that nothing is pending.
  if (!HasRecordPath() || finishedSinceRecord_ == 0) return false;
  *parts = downloaded_;
  *number = ++recordsTaken_;
  finishedSinceRecord_ = 0;
  return true;
}

void ResumableDownloader::WriteRecord(std::vector<DownloadPartRecord> parts, uint64_t number) {
  std::lock_guard<std::mutex> guard(recordLock_);
  // downloaded_ only grows, so a higher number holds everything a lower one does, and a late older
  // snapshot can be dropped.
  if (number <= recordsWritten_) return;
  // Every part taken was written whole before it was handed in. The bytes
  // are not synced first: a resume checks each recorded part's CRC-64
  // against the temporary file and fetches again what a crash lost.
  record.parts = std::move(parts);
  WriteRecordText(DownloadRecordText(record, true));
  recordsWritten_ = number;
}

void ResumableDownloader::RecorderLoop() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    recordWanted_.wait(guard, [this] { return recorderStop_ || pendingNumber_ != 0; });
    // Tested after the wait and apart from the stop flag, so a snapshot handed in just before the
    // stop is still written.
    if (pendingNumber_ == 0) return;  // stopped, nothing left
    std::vector<DownloadPartRecord> parts = std::move(pendingParts_);
    const uint64_t number = pendingNumber_;
    const size_t count = parts.size();
    pendingNumber_ = 0;
    // Released for the disk write, so the parts' threads can take and hand in parts meanwhile; a
    // snapshot they leave in that time is picked up by the next wait, which returns at once.
    guard.unlock();
    WriteRecord(std::move(parts), number);
    guard.lock();
    // Written or not (a record that cannot be written was warned of), the
    // parts' threads go on.
    recordedCount_ = std::max(recordedCount_, count);
    recordCaughtUp_.notify_all();
  }
}

void ResumableDownloader::PartLoop() {
  for (;;) {
    DownloadPartRecord part;
    {
      std::unique_lock<std::mutex> guard(lock);
      // No part starts while the record on the disk is a whole interval
      // behind: on a disk that stalls its writes the recorder falls behind
      // the parts, and a kill then would lose every part since its last record.
      if (recorder_.joinable()) {
        const uint64_t interval = RecordInterval(totalParts_);
        // With 200 parts the interval is (200 + 63) / 64 = 4: if the last record holds 12 parts, a
        // thread may start another while 15 are finished but waits at 16.
        recordCaughtUp_.wait(guard, [&] { return downloaded_.size() < recordedCount_ + interval; });
      }
      if (queueNext_ >= queue_.size()) return;
      part = queue_[queueNext_++];
    }
    // The part just taken is given up without an outcome; Download() notices through the part
    // count and returns the disabled error.
    if (!client->isEnableRequest()) return;
    std::vector<std::string> matching = request.MatchingETagsConstraint();
    const bool callerCondition = !matching.empty() || !request.NonmatchingETagsConstraint().empty() ||
                                 !request.ModifiedSinceConstraint().empty() ||
                                 !request.UnmodifiedSinceConstraint().empty();
    if (!callerCondition && !sourceETag_.empty()) matching.push_back(sourceETag_);
    GetObjectRequest get(request.Bucket(), request.Key(), request.ModifiedSinceConstraint(),
                         request.UnmodifiedSinceConstraint(), matching, request.NonmatchingETagsConstraint(),
                         request.ResponseHeaderParameters());
    const int fd = tempFd_;
    // The temporary file begins at the first byte of the range, so the place in it differs from
    // part.offset: for a range from 1000 in parts of 100, part 3 is fetched from 1200 and written
    // at 200.
    const int64_t position = static_cast<int64_t>(part.partNumber - 1) * static_cast<int64_t>(partSize);
    std::mutex* partWriteLock = &writeLock_;
    std::shared_ptr<PartBufferPool> pool = partBuffers_;
    // Each call makes a new stream at the part's start. It captures values and a shared pointer to
    // the pool rather than `this`, so the pool lives as long as a stream or the factory holds it.
    get.setResponseStreamFactory([fd, position, partWriteLock, pool]() -> IOStreamPtr {
      return std::make_shared<PartFileStream>(fd, position, partWriteLock, pool);
    });
    get.setRange(part.offset, part.offset + part.size - 1);
    // The stream that writes the part computes its CRC-64; the core's own
    // pass over the same bytes would only repeat it (it compares no ranges).
    get.setFlags(get.Flags() & ~(REQUEST_FLAG_CHECK_CRC64 | REQUEST_FLAG_SAVE_CLIENT_CRC64));
    PartProgressState state{0, this};
    if (request.TransferProgress().Handler) {
      struct TransferProgress progress;
      progress.Handler = &ResumableDownloader::ReportPartProgress;
      progress.UserData = &state;
      get.setTransferProgress(progress);
    }
    if (request.RequestPayer() == RequestPayer::Requester) get.setRequestPayer(RequestPayer::Requester);
    if (request.TrafficLimit() != 0) get.setTrafficLimit(request.TrafficLimit());
    if (!request.VersionId().empty()) get.setVersionId(request.VersionId());

    GetObjectOutcome outcome = CallGetObject(get);
    if (outcome.isSuccess()) {
      // What reached the file, not what the answer announced, is recorded.
      auto* stream = dynamic_cast<PartFileStream*>(outcome.result().Content().get());
      if (stream) stream->Finish();
      // A successful answer with a short body, a failed write or another stream type becomes an
      // error here, so the part is neither recorded nor counted.
      if (!stream || stream->buffer().failed() || stream->buffer().written() != part.size) {
        outcome = GetObjectOutcome(
            YorbError(ClientErrorCode(kClientErrorTempFileWrite), "The part was not written whole to the temp file."));
      } else {
        part.crc64 = stream->buffer().crc64();
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    if (outcome.isSuccess()) {
      // Added before the snapshot is taken, so the snapshot includes this part. As each snapshot
      // is the full list, replacing one still pending loses nothing.
      downloaded_.push_back(part);
      // To the recorder; one it has not taken yet is replaced by this later one.
      if (++finishedSinceRecord_ >= RecordInterval(totalParts_) && recorder_.joinable() &&
          TakeRecordLocked(&pendingParts_, &pendingNumber_)) {
        recordWanted_.notify_one();
      }
    }
    outcomes_.push_back(std::move(outcome));
  }
}

void ResumableDownloader::DiscardTransfer() {
  RemoveRecordFile();
  if (tempFd_ >= 0) {
    ::close(tempFd_);
    tempFd_ = -1;
  }
  RemoveFile(request.TempFilePath());
}

GetObjectOutcome ResumableDownloader::Download() {
  // Opened without truncation, because the bytes of an earlier run are what a resume builds on. A
  // symbolic link at this path makes the open fail.
  tempFd_ = ::open(request.TempFilePath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (tempFd_ < 0) return GetObjectOutcome(YorbError("ValidateError", GetModelErrorMsg(101044)));
  YorbError error;
  if (Validate(error) != 0) return GetObjectOutcome(error);
  CollectPartsToDownload(queue_);
  // Starts with the parts that passed the check, so new records and the final count include them.
  downloaded_ = record.parts;
  recordedCount_ = downloaded_.size();

  if (HasRecordPath()) recorder_ = std::thread([this] { RecorderLoop(); });
  RunOnThreads(request.ThreadNum(), [this] { PartLoop(); });
  if (recorder_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      recorderStop_ = true;
    }
    recordWanted_.notify_all();
    // Joined before the outcomes are looked at, so no record is being written while the code below
    // writes the last one or removes the file.
    recorder_.join();
  }

  // Every run ends with a record of what it fetched.
  auto keepRecord = [this] {
    std::vector<DownloadPartRecord> parts;
    uint64_t number = 0;
    bool due;
    {
      std::lock_guard<std::mutex> guard(lock);
      // The recorder is handed a snapshot only at full intervals: with an interval of 4 and 10
      // parts finished, this one adds the last 2.
      due = TakeRecordLocked(&parts, &number);
    }
    if (due) WriteRecord(std::move(parts), number);
  };
  for (const GetObjectOutcome& o : outcomes_) {
    if (!o.isSuccess()) {
      keepRecord();
      return GetObjectOutcome(o.error());
    }
  }
  if (!client->isEnableRequest() || downloaded_.size() != totalParts_) {
    keepRecord();
    return GetObjectOutcome(DisabledError());
  }
  // Parts were added as they finished, but combining CRC-64 values depends on their order in the
  // object.
  std::sort(downloaded_.begin(), downloaded_.end(),
            [](const DownloadPartRecord& a, const DownloadPartRecord& b) { return a.partNumber < b.partNumber; });

  ObjectMetaData meta;
  // No outcome means that every part was already in the temporary file, so no answer brought the
  // object's metadata and a HEAD request fetches it.
  if (outcomes_.empty()) {
    HeadObjectRequest head(request.Bucket(), request.Key());
    if (request.RequestPayer() == RequestPayer::Requester) head.setRequestPayer(RequestPayer::Requester);
    if (!request.VersionId().empty()) head.setVersionId(request.VersionId());
    ObjectMetaDataOutcome headOutcome = client->HeadObject(head);
    if (!headOutcome.isSuccess()) return GetObjectOutcome(headOutcome.error());
    meta = headOutcome.result();
  } else {
    meta = outcomes_.front().result().Metadata();
  }
  outcomes_.clear();  // releases the part streams
  meta.setContentLength(contentLength);
  if (request.RangeIsSet()) {
    meta.addHeader("Content-Range", "bytes " + std::to_string(FirstByte()) + "-" + std::to_string(LastByte()) + "/" +
                                        std::to_string(objectSize));
  } else {
    // Without the store's CRC-64 of the object the parts stand as a plain
    // GET's body does.
    if (client->configuration().enableCrc64Check && meta.HttpMetaData().count("x-yorb-hash-crc64ecma")) {
      // Each step joins the CRC-64 of the bytes so far with the next part's, using that part's
      // length, so the file need not be read again.
      uint64_t crc = downloaded_.front().crc64;
      for (size_t i = 1; i < downloaded_.size(); ++i)
        crc = CRC64::Combine(crc, downloaded_[i].crc64, static_cast<uint64_t>(downloaded_[i].size));
      if (crc != meta.CRC64()) {
        // A mismatch would repeat on every resume: start afresh next time.
        DiscardTransfer();
        return GetObjectOutcome(YorbError("CrcCheckError", "ResumableDownload object CRC checksum fail."));
      }
    }
    meta.removeHeader("Content-Range");
  }
  meta.removeHeader("x-yorb-hash-crc64ecma-by-client");

  // A longer leftover temporary file is cut to what was downloaded; the bytes
  // are on the disk before the name changes.
  bool ok = ::ftruncate(tempFd_, contentLength) == 0 && SyncFd(tempFd_);
  // close() stands first so that it runs even after a failed sync; setting tempFd_ to -1 keeps the
  // destructor from closing the descriptor again.
  ok = ::close(tempFd_) == 0 && ok;
  tempFd_ = -1;
  if (!ok) return GetObjectOutcome(YorbError(ClientErrorCode(kClientErrorTempFileWrite), "Writing the temp file failed."));
  // A failure here or just above leaves the checkpoint in place for the next run.
  if (!RenameFile(request.TempFilePath(), request.FilePath()))
    return GetObjectOutcome(YorbError("RenameError", "rename temp file failed"));
  // Removed only after the rename. If the process dies in between, the record is left without its
  // temporary file, and PartIntact() rejects its parts against the new, empty one.
  RemoveRecordFile();
  return GetObjectOutcome(GetObjectResult(request.Bucket(), request.Key(), meta));
}

}  // namespace NimbusCloud::YORB
