/*
 * Settles whether a transfer resumes from its checkpoint or starts anew, and does the part
 * arithmetic for both. Validate comes first and fixes partSize; PartCount and GridPartSize work
 * from its current value, so changing it moves the part boundaries. TakeListedParts then gathers
 * what the service already holds and AddMissingParts queues the rest, with CollectOrStartAfresh
 * repeating the collection once on a new upload if the recorded one is gone. Nothing here takes
 * the lock, so this bookkeeping has to be finished before RunOnThreads starts threads that share
 * it.
 */
#include "object_storage/resumable/resumable_base_worker.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "object_storage/log_utils.h"
#include "object_storage/resumable/checkpoint_file.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

// The requested size is kept apart because loading a record overwrites partSize, and a fresh start
// must go back to it.
ResumableBaseWorker::ResumableBaseWorker(uint64_t objectSize, uint64_t partSize)
    : objectSize(objectSize), partSize(partSize), requestPartSize_(partSize) {}

int ResumableBaseWorker::Validate(YorbError& error) {
  GenRecordPath();
  if (HasRecordPath() && LoadRecord() != 0) RemoveRecordFile();
  // hasRecord stays true when the record fails its check and Prepare replaces the upload, so after
  // Validate it means a record was loaded, not that it is being resumed.
  if (hasRecord) {
    if (ValidateRecord() == 0) return 0;
    RemoveRecordFile();
    // A record set aside lends the fresh start nothing, its part size neither.
    partSize = requestPartSize_;
  }
  return Prepare(error) != 0 ? -1 : 0;
}

void ResumableBaseWorker::DeterminePartSize() {
  // For example, 100 GiB at 1 MiB would be 102400 parts; four doublings give 16 MiB and 6400
  // parts.
  uint64_t size = partSize;
  while ((objectSize - 1) / size + 1 > kResumableMaxParts) size *= 2;
  partSize = size;
}

bool ResumableBaseWorker::HasRecordPath() const { return !recordPath.empty() || !recordPathW.empty(); }

void ResumableBaseWorker::RemoveRecordFile() {
  if (recordPath.empty()) return;
  RemoveFile(recordPath);
  RemoveFile(CheckpointScratchPath(recordPath));  // a write a killed run left unfinished
}

uint64_t ResumableBaseWorker::PartCount() const {
  // Without this check a zero objectSize would wrap around in the subtraction below. The division
  // rounds up: 250 bytes at 100 make 249 / 100 + 1 = 3 parts, 200 bytes make 2.
  if (objectSize == 0 || partSize == 0) return 0;
  return (objectSize - 1) / partSize + 1;
}

int64_t ResumableBaseWorker::GridPartSize(int64_t number) const {
  const int64_t count = static_cast<int64_t>(PartCount());
  return number == count ? static_cast<int64_t>(objectSize - partSize * static_cast<uint64_t>(count - 1))
                         : static_cast<int64_t>(partSize);
}

int ResumableBaseWorker::TakeListedParts(ListPartsRequest& list,
                                         const std::function<ListPartsOutcome(const ListPartsRequest&)>& listParts,
                                         const std::function<bool(const ListedPart&)>& accept,
                                         std::set<int32_t>& have, PartList& done, YorbError& error) {
  const int64_t count = static_cast<int64_t>(PartCount());
  // Holds the numbers of refused parts too, so that a page of parts that are not ours still counts
  // as progress.
  std::set<int64_t> listed;
  uint32_t marker = 0;
  for (;;) {
    list.setPartNumberMarker(marker);
    const ListPartsOutcome outcome = listParts(list);
    if (!outcome.isSuccess()) {
      error = outcome.error();
      return error.Code() == "NoSuchUpload" ? 1 : -1;
    }
    bool fresh = false;
    for (const ListedPart& part : outcome.result().PartList()) {
      const int64_t n = part.PartNumber();
      // The insert stands first so that it runs for every part, even once fresh is true.
      fresh = listed.insert(n).second || fresh;
      // The range check comes before accept, which may therefore rely on a number within the grid.
      if (n < 1 || n > count || have.count(part.PartNumber()) || !accept(part)) continue;
      have.insert(part.PartNumber());
      done.push_back(part);
      consumedSize += static_cast<uint64_t>(part.Size());
    }
    const uint32_t next = outcome.result().NextPartNumberMarker();
    // A marker that does not advance is taken as the end of the listing; parts not seen by then
    // are simply transferred again.
    if (!outcome.result().IsTruncated() || next <= marker) return 0;
    // A store that claims more for ever would keep this loop going: a page
    // must bring a part not seen before, and the listing cannot go on past
    // the upload's own parts.
    if (!fresh || next > count) {
      error = YorbError("ListPartsError", "The store's parts listing does not end: after part-number-marker " +
                                              std::to_string(marker) + " it answered truncated with next marker " +
                                              std::to_string(next) +
                                              (fresh ? ", past the upload's " + std::to_string(count) + " parts."
                                                     : " and no part not listed before."));
      return -1;
    }
    marker = next;
  }
}

int ResumableBaseWorker::CollectOrStartAfresh(YorbError& error, const std::string& uploadId, PartList& done,
                                              PartList& todo,
                                              const std::function<int(YorbError&, PartList&, PartList&)>& collect,
                                              const std::function<void(const std::string&)>& abort) {
  const int collected = collect(error, done, todo);
  if (collected != 1) return collected;
  // The service no longer knows the recorded upload: start afresh.
  RemoveRecordFile();
  const std::string stale = uploadId;  // Prepare replaces it
  hasRecord = false;
  // Earlier pages of the failed listing may already have been counted.
  consumedSize = 0;
  done.clear();
  todo.clear();
  partSize = requestPartSize_;
  if (Prepare(error) != 0) return -1;
  // The stale upload is aborted only once its replacement exists; if Prepare fails, it is left
  // alone.
  abort(stale);
  return collect(error, done, todo);
}

void ResumableBaseWorker::AddMissingParts(const std::set<int32_t>& have, PartList& todo) const {
  const int64_t count = static_cast<int64_t>(PartCount());
  for (int64_t i = 1; i <= count; ++i) {
    if (have.count(static_cast<int32_t>(i))) continue;
    ListedPart part;
    part.setPartNumber(static_cast<int32_t>(i));
    part.setSize(GridPartSize(i));
    todo.push_back(part);
  }
}

void ResumableBaseWorker::RunOnThreads(int32_t threads, const std::function<void()>& loop) {
  const int32_t n = std::max<int32_t>(1, threads);
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) workers.emplace_back(loop);
  for (std::thread& t : workers) t.join();
}

bool ResumableBaseWorker::WriteRecordText(const std::string& text) {
  if (recordPath.empty()) return false;
  if (WriteCheckpointFile(recordPath, text)) return true;
  if (!warnedRecordWrite_) {
    warnedRecordWrite_ = true;
    YORB_LOG(LogWarn, "ResumableWorker", "checkpoint %s cannot be written; this run cannot be resumed",
             recordPath.c_str());
  }
  return false;
}

}  // namespace NimbusCloud::YORB
